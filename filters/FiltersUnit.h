#pragma once
// FiltersUnit: outside filters that a content-filter rule hands the message
// to: the second-generation filter procedure of a filter library (coded
// items in a data buffer, the answer in a result buffer), a filter program
// started for the message, and a web address; and the verdict a rule
// condition takes from them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"
#include "platform/rtl/ShortString.h"

namespace SMTPUnit {
struct TSMTPConnection;
struct TExternalFilter;
}  // namespace SMTPUnit

namespace FiltersUnit {

/// Size of the result buffer handed to a filter procedure; nothing beyond
/// it is ever read, whatever size or item lengths the procedure writes back.
inline constexpr std::size_t kResultBufferSize = 1024;
/// Longest text of one coded item (the item holds it and one zero byte).
inline constexpr std::size_t kMaxItemText = 65534;
/// How long a filter program may run (ms) before it is stopped; a program
/// stopped so gives no verdict (the condition does not hold) and is logged.
extern uint32_t ExternalFilterTimeOut;

/// Appends one coded item to Buffer: 16-bit code, 16-bit length (text
/// length + 1), the text (cut to `kMaxItemText`) and a zero byte, all
/// little-endian.
void AddItem(std::string& Buffer, uint16_t Code, std::string_view Text);
/// Reads item Code from a result buffer of `kResultBufferSize` bytes whose
/// reported size is Size: scans from the start until code 0, an item
/// reaching past the buffer, or the end. Found tells whether the item is
/// there; its data (up to its first zero byte, trimmed with DoTrim) cut to
/// 255 bytes. Nothing is found when Size is 0.
std::string GetItem(const unsigned char* Buffer, int32_t Size, uint16_t Code, bool DoTrim, bool& Found);

/// Calls the filter procedure Proc ("LusenFilterProc2": C convention, data
/// buffer, result buffer, address of the 32-bit result buffer size) with
/// the data items of EF (file name) and, with a message record, its client
/// address, sender, host name (twice), trust flags, recipients and local
/// address. When it answers non-zero, ResultStr := items 500, 501 and 502
/// joined by blanks (or "554 5.7.1 " + item 502 without 500), cut to 255.
/// With a record, the 32-bit score of item 505 (at least four bytes) is
/// added to `SpamHits` and `OtherScore`, the spam reason 16 is set and the
/// spam action re-decided, whatever the procedure answered. Returns the
/// procedure's answer; 0 (ResultStr empty) without Proc.
int32_t CallLusenProc2(void* Proc, const SMTPUnit::TExternalFilter& EF, SMTPUnit::TSMTPConnection* SMTPStruct,
                       rtl::TShortString<255>& ResultStr);

/// The argument vector of a filter program: with "%" in FilterFile its
/// items are split first and each one has its variables expanded on its
/// own (so no value the message brings can end an argument or add one);
/// else with "|" the items of the text before the first "|"; else the items
/// of FilterFile and then the message file name.
std::vector<std::string> ExternalFilterArguments(SMTPUnit::TSMTPConnection& SMTPConnection,
                                                 std::string_view FilterFile);

}  // namespace FiltersUnit

namespace ContentFilterUnit {
/// The verdict of an outside filter: a filter library (`eftStdCall`,
/// `eftCdecl`) by its full path (a bare name in the configuration folder;
/// false when no full path results) through `SMTPUnit::ExecuteDLL` (its
/// procedure answered not 0); a program (`eftExecutable`) started from `ExternalFilterArguments`
/// and waited for up to `ExternalFilterTimeOut`: its exit code is not 0
/// (logged "Executable %s Success [%s]"; a program that could not be
/// started, or was stopped at the time limit, gives false and is logged
/// "Executable %s Failure"); a URL (`eftURL`) through `SMTPUnit::ExecuteURL`.
/// False for any other type.
bool CheckExternalContentFilterState(SMTPUnit::TSMTPConnection& SMTPConnection,
                                     StructureUnit::TExternalFilterType ExternalFilterType,
                                     std::string_view ExternalFilterFile);
}  // namespace ContentFilterUnit
