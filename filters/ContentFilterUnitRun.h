#pragma once
// ContentFilterUnit: running a rule set over one message. Each active rule
// whose conditions hold performs its actions in a fixed order (delete,
// spam, external filter, reject, reply text, accept, repair, forward,
// append, notification, automatic reply, header edits, header and footer,
// extraction, stripping, archive flag, download links, tarpit, recipient
// flags and folders, score, copy, database, archive); a rule that does not
// let processing go on ends the run.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"
#include "filters/ContentFilterUnitRecord.h"
#include "filters/ContentFilterUnitRules.h"

namespace ErrorLogUnit {
class TPerformenceAnalyzer;
}
namespace SMTPUnit {
struct TSMTPConnection;
}
namespace XMLUnit {
class TXMLObject;
}

namespace ContentFilterUnit {

/// Final action of a run.
inline constexpr uint8_t cfaNone = 0;    ///< nothing special, or accepted
inline constexpr uint8_t cfaDelete = 1;  ///< delete the message
inline constexpr uint8_t cfaReject = 2;  ///< reject the message

/// The spam-reason bit every content-filter action records ("ContentFilter").
inline constexpr uint16_t ContentFilterReason = 32;

/// Runs the rule set CF over the message of the record. ContentFilter
/// receives the reply text of the last matching rule, PlainMessage whether
/// it is a complete SMTP reply. FCFR is the caller's filter record (none: a
/// fresh global one for this run). AnyConditionMet (when given) tells
/// whether any rule matched; PerformanceAnalyzer (when given) is told the
/// start of each active rule. OriginalMessageFlags are the flags the message
/// already had (folder copies keep them). Result: `cfaNone`, `cfaDelete` or
/// `cfaReject`.
uint8_t ContentFilter(SMTPUnit::TSMTPConnection& SMTPConnection, std::string& ContentFilter, bool& PlainMessage,
                      const TContentFilterRules& CF, TContentFilterRecord* FCFR = nullptr,
                      bool* AnyConditionMet = nullptr,
                      ErrorLogUnit::TPerformenceAnalyzer* PerformanceAnalyzer = nullptr,
                      int32_t OriginalMessageFlags = 0);

/// Runs a private rule file (or the rules of XML when given) over the
/// message, with a filter record of its own. OKPtr (when given) tells
/// whether the rules could be loaded; without rules the result is 0 and the
/// message is untouched.
uint8_t CustomContentFilter(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view FilterFile,
                            bool* OKPtr = nullptr, const XMLUnit::TXMLObject* XML = nullptr,
                            bool* AnyConditionMet = nullptr);

/// 2 when Folder is written address ":" folder and the address (holding
/// "@") is a local account (Folder becomes the folder part, trimmed, FUser
/// the account); otherwise 1 when Folder is a full path, else 0.
int GetCopyFilterType(std::string& Folder, StructureUnit::TUserSetting& FUser);

/// Applies the header edit text Headers (one edit a line: digit "0" set or
/// "1" remove, the header name, optionally "^" in front for a
/// regular-expression edit, ":" and the value, or pattern "||" replacement)
/// to the record's message file. Each edit writes a new file; the first
/// deletes the file it replaces only with FDelete, the later ones always.
void ProcessMessageHeaderActions(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Headers,
                                 bool FDelete);

/// One header edit line taken apart (exposed for tests and fuzzing).
struct THeaderEdit {
  char Action = 0;        ///< '0' set, '1' remove, anything else: nothing
  bool RegEx = false;     ///< "^" before the name
  std::string Item;       ///< the name with ": "
  std::string Value;      ///< the value, or the pattern of a regex edit
  std::string Replace;    ///< the replacement of a regex edit ("||" given)
  bool HasReplace = false;
};
/// Splits one non-empty edit line; false for an empty line.
bool ParseHeaderEdit(std::string_view Line, THeaderEdit& Edit);

}  // namespace ContentFilterUnit
