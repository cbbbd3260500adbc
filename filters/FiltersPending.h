#pragma once
// FiltersPending: minimal forms of the content-filtering, antispam and
// antivirus services that other subsystems call and that have no code of
// their own yet. Each declaration carries the real module namespace, name
// and signature; its body is the least that keeps the callers' contracts.
// When the owning module is written, its declaration replaces the one here
// and the body is deleted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/ShortString.h"
// The system variables have their own module now; callers that took them
// from here still find them.
#include "filters/AntiSpamUnit.h"
#include "filters/SystemVariableUnit.h"
#include "filters/ContentFilterUnitRules.h"

namespace rtl {
struct TTextRec;
}
namespace SocketsUnit {
class TCustomWinSocket;
}
namespace SMTPUnit {
struct TSMTPConnection;
}

namespace SMTPUnit {
struct TSMTPConnection;
}

// pending: content filter actions
namespace ContentFilterUnit {
/// 2 when Folder is address ":" folder and the address (holding "@") is a
/// local account (Folder becomes the folder part, FUser the account); 1
/// when Folder is a full path; else 0.
int GetCopyFilterType(std::string& Folder, StructureUnit::TUserSetting& FUser);
/// Applies header actions to a new working copy of the message and points
/// the record to it (deleting the previous copy when FDelete). Minimal
/// form: header actions are not applied yet; the record keeps its file.
void ProcessMessageHeaderActions(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Headers, bool FDelete);
/// Runs the content filters on the message of the record: 1 when a filter
/// deleted it, 2 when one rejected it, otherwise it goes on (0). JunkFile
/// and JunkPlain receive the junk copy a filter asked for. Minimal form:
/// no filter is built yet; 0 (the message goes on unchanged).
int ContentFilter(SMTPUnit::TSMTPConnection& SMTPConnection, std::string& JunkFile, bool& JunkPlain);
}  // namespace ContentFilterUnit
// end pending: content filter actions

// pending: per-message filter record
namespace ContentFilterUnit {
/// The message parts prepared once for the body conditions of a rule set.
struct TContentFilterRecord {
  bool Bypass = false;
  bool Read = false;
  bool Global = false;
  const TContentFilterConditions* Conditions = nullptr;  ///< the current rule's conditions
  bool IsAttachment = false;
  bool IsBody = false;
  std::string Filters;   ///< the cache keys of the body conditions
  std::string BodyText;  ///< the readable body, when prepared
  bool Prepared = false;
};
/// Item := the cache key of a body condition (field, operator, attribute
/// bits and value on one line).
void AddContentFilterRecordItem(StructureUnit::THeaderType HeaderType, StructureUnit::TContainType ContainType,
                                std::string_view Value, std::string& Item, int32_t StringAttrib);
/// Fills CFR with the message parts its body conditions need, once per
/// message. Minimal form: the plain-text body (at most 1 MB, attachments
/// skipped).
void GetContentFilterRecordInfo(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::THeaderType HeaderType,
                                StructureUnit::TContainType ContainType, TContentFilterRecord& CFR);
/// The answer of a body or attachment condition, from the message parts
/// prepared in CFR. Minimal form: body text conditions (`htBody`,
/// `htBodyA`) over the plain-text body; the other kinds answer as when
/// nothing matched (true for the negative operators).
bool GetFilterBodyResult(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::THeaderType& HeaderType,
                         StructureUnit::TContainType& ContainType, uint8_t Flags, std::string_view Value,
                         TContentFilterRecord& CFR);
}  // namespace ContentFilterUnit
// end pending: per-message filter record

// The antivirus dispatcher and checks have their own modules now.
#include "filters/AVPluginUnit.h"
#include "filters/AntiVirusUnitChecks.h"








namespace SMTPUnit {
struct TExternalFilter;
}

// pending: external filters
namespace FiltersUnit {
/// Calls the extended filter procedure Proc ("LusenFilterProc2", C calling
/// convention: data buffer, result buffer, address of the result buffer's
/// size) with the message file of EF and, with a message record, its client
/// address, sender, relay host, trust flags, recipients and local address,
/// as items (16-bit tag, 16-bit length, the bytes and a zero byte, all
/// little-endian; tag 0 ends). Reads the reply items 500, 501 and 502 into
/// ResultStr when the procedure answers non-zero, and, with a record, adds
/// the 32-bit score of item 505 to `SpamHits` and `OtherScore` with the spam
/// reason 16 whatever it answers. The procedure's return value. Minimal
/// form: the score's effect on the spam action is left to the antispam
/// engine, which is not built yet.
int32_t CallLusenProc2(void* Proc, const SMTPUnit::TExternalFilter& EF, SMTPUnit::TSMTPConnection* SMTPStruct,
                       rtl::TShortString<255>& ResultStr);
}  // namespace FiltersUnit
namespace ContentFilterUnit {
/// The verdict of an external filter: a library (`eftStdCall`,
/// `eftCdecl`) through `SMTPUnit::ExecuteDLL`, a URL (`eftURL`) through
/// `SMTPUnit::ExecuteURL`. Minimal form: filter programs (`eftExecutable`)
/// are not started yet, their verdict is false.
bool CheckExternalContentFilterState(SMTPUnit::TSMTPConnection& SMTPConnection,
                                     StructureUnit::TExternalFilterType ExternalFilterType,
                                     std::string_view ExternalFilterFile);
}  // namespace ContentFilterUnit
// end pending: external filters


