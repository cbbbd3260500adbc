#pragma once
// FiltersPending: minimal forms of the content-filtering, antispam and
// antivirus services that other subsystems call and that have no code of
// their own yet. Each declaration carries the real module namespace, name
// and signature; its body is the least that keeps the callers' contracts.
// When the owning module is written, its declaration replaces the one here
// and the body is deleted.

#include <string>
#include <string_view>

#include "core/StructureUnit.h"
#include "platform/rtl/ShortString.h"
// The system variables have their own module now; callers that took them
// from here still find them.
#include "filters/AntiSpamUnit.h"
#include "filters/SystemVariableUnit.h"

namespace rtl {
struct TTextRec;
}
namespace SocketsUnit {
class TCustomWinSocket;
}
namespace SMTPUnit {
struct TSMTPConnection;
}

// pending: antispam account settings
namespace AntiSpamUnit {
/// Whether antispam processing applies to the address (its account's and
/// domain's antispam settings; the account is searched when DoSearch).
/// Minimal form: no antispam engine is present, so false.
bool CheckASUserMode(std::string& UserAddr, StructureUnit::TUserSetting* FUser, bool DoSearch);
}  // namespace AntiSpamUnit
// end pending: antispam account settings

namespace SMTPUnit {
struct TSMTPConnection;
}

// pending: antispam decisions per recipient
namespace AntiSpamUnit {
/// Whether spam handling applies to the (current) recipient's account.
/// Minimal form: the account's and domain's antispam settings are not read
/// yet, so it applies whenever the spam engine is on (`SpamEngine`), unless
/// the recipient's antispam decision was already made and cached as "does
/// not apply" (`saASSupport` 1).
bool CheckASMode(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting* FUser, bool AllRecipients,
                 bool LastRecipient);
/// Writes a copy of the message with the spam tag in its Subject and gives
/// its name in NewFileName. Minimal form: no copy is made (NewFileName
/// empty), so recipients get the message untagged.
void ProcessSubjectChange(SMTPUnit::TSMTPConnection& SMTPConnection, std::string& NewFileName, bool Delete);
}  // namespace AntiSpamUnit
// end pending: antispam decisions per recipient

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


// pending: antivirus database information
namespace AVPluginUnit {
#pragma pack(push, 1)
/// What the antivirus engines tell of their database.
struct TAVDBInfo {
  rtl::TShortString<31> Date;
  rtl::TShortString<63> Version;
  uint32_t Size;
};
#pragma pack(pop)
static_assert(sizeof(TAVDBInfo) == 100);
/// Fills Info from the engines (Cache: an engine may answer from its cache
/// file). Minimal form: no engine is bound yet; false.
bool AVGetDBInfo(TAVDBInfo& Info, bool Cache);
}  // namespace AVPluginUnit
// end pending: antivirus database information


// pending: attachment names
namespace AntiVirusUnit {
/// The names of the message's attachments joined by ", ". Minimal form:
/// the attachment walk is not written yet; empty.
std::string GetAttachmentNames(std::string_view FileName);
}  // namespace AntiVirusUnit
// end pending: attachment names

// pending: content-filter conditions
namespace ContentFilterUnit {
/// What a rule condition tests; the black and white rule files use
/// `sreHeader` only.
enum TSearchRuleExpression : uint8_t { sreHeader = 0 };
/// One condition of a rule.
struct TContentFilterCondition {
  TSearchRuleExpression Expression = sreHeader;
  StructureUnit::THeaderType HeaderType = StructureUnit::htCustom;
  StructureUnit::TContainType ContainType = StructureUnit::ctContainList;
  std::string Contain;
  int32_t StringAttrib = 0;  ///< bit 1 case-sensitive, bit 2 tags removed, bit 4 whole words
};
/// The message parts prepared once for the body conditions of a rule set.
struct TContentFilterRecord {
  bool Bypass = false;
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
/// Whether the condition holds for the message (AccountIndex: a recipient,
/// or -1 for all). Minimal form: the envelope (sender, recipients), the
/// client (IP address, host name, PTR names, DNS block lists as
/// "zones;answer"), trust flags (authenticated, local IP), spam state,
/// size, header fields, the whole header block and the plain-text body,
/// with the operators is, starts, ends, contains, contains-list, regular
/// expression and pattern file (and their negative forms); other fields
/// give false.
bool CheckContentFilterState(SMTPUnit::TSMTPConnection& SMTPConnection, TContentFilterCondition& Condition,
                             TContentFilterRecord& CFR, int AccountIndex);
}  // namespace ContentFilterUnit
// end pending: content-filter conditions

