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

// pending: notification filters
namespace ContentFilterUnit {
/// Whether the single header condition (HeaderType, ContainType, Value)
/// holds for the message (Index: a recipient, or -1 for all).
bool GetFilterResult(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::THeaderType& HeaderType,
                     StructureUnit::TContainType& ContainType, std::string_view Value, int Index);
/// The same for a body or attachment condition, with the message parts
/// prepared in CFR.
bool GetFilterBodyResult(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::THeaderType& HeaderType,
                         StructureUnit::TContainType& ContainType, std::string_view Value, TContentFilterRecord& CFR);
}  // namespace ContentFilterUnit
// end pending: notification filters

namespace ObjectCollection {
class TObjectCollection;
}

// pending: attachment removal
namespace AntiVirusUnit {
/// What a caller decided for an attachment.
enum TAttachmentActionType : uint8_t { vtNone = 0, vtReject = 1, vtRemove = 2, vtDelete = 3 };
/// One attachment of a message file (an entry of an owning attachment
/// list).
class TAttachmentObject : public rtl::TObject {
 public:
  std::string AttachmentName;  ///< the part's file name (decoded, filtered)
  std::string AttachmentFile;  ///< the extracted file
  std::string ContentType;     ///< "Content-Type: " up to the first ";"
  std::string ContentID;       ///< "Content-ID: " with its angle brackets
  std::string Dravlink;
  rtl::TShortString<255> MailFile;  ///< the message file it belongs to
  int64_t Size = 0;
  bool NonBoundary = false;
  TAttachmentActionType ActionType = vtNone;
  bool Delete = false;
  std::string Data;
  std::string Ex;
  bool Replace = false;
  rtl::TShortString<255> ReplaceFile;
  bool Copy = false;
};
/// Most parts of one message the remover looks at.
inline constexpr int MaxRemovedAttachmentParts = 201;
/// Rewrites each message file of the list without its named parts marked
/// `vtRemove` (name compared without case, the Content-ID too with
/// MatchContentId; every named part with AllAttachments); with
/// RenameAttach ("*" stands for the old name) such parts are renamed in
/// their header instead and keep their content. sOldFile, when given, is
/// cleared and then receives the name (message file + ".tmp") the
/// unchanged message was moved to. Text parts without a name always stay.
/// False, with nothing changed, without a list, when no entry is
/// `vtRemove`, when one is `vtReject`, or when a message could not be read
/// or rewritten. Minimal form: removal is always silent (no notice part in
/// place of a removed one), over the MIME structure only (uuencoded blocks
/// are not looked for).
bool RemoveAttachments(ObjectCollection::TObjectCollection* Attachments, bool Silent, bool AllAttachments,
                       std::string_view RenameAttach, std::string* sOldFile, bool MatchContentId);
}  // namespace AntiVirusUnit
// end pending: attachment removal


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

// pending: content-filter rule files
namespace ContentFilterUnit {
/// One rule of a content-filter file: the conditions that must all hold.
struct TContentFilterItem {
  std::vector<TContentFilterCondition> Conditions;
};
/// A rule set: the rules of a file, in file order.
using TContentFilterRules = std::vector<TContentFilterItem>;
/// Empties CF and loads the content-filter file FileName into it (after
/// the server's own rules with System); true when a rule was read.
/// Minimal form: the rule-file reader is not built yet; a missing or empty
/// file gives no rule, any other file one rule without conditions, which
/// never matches.
bool LoadContentFilter(std::string_view FileName, TContentFilterRules& CF, bool System);
/// Whether the message meets every condition of one rule. Minimal form: a
/// rule without conditions never matches; others through
/// `CheckContentFilterState`.
bool CheckContentFilterConditions(SMTPUnit::TSMTPConnection& SMTPConnection,
                                  std::vector<TContentFilterCondition>& Conditions, TContentFilterRecord& CFR);
}  // namespace ContentFilterUnit
// end pending: content-filter rule files


// pending: CustomContentFilter
namespace XMLUnit {
class TXMLObject;
}
namespace ContentFilterUnit {
/// Runs a private rule file FilterFile (no system rules) over the message:
/// the final action (0 the message goes on, 1 delete it, 2 reject it).
/// *OKPtr (when given) tells whether the rules loaded; *AnyConditionMet
/// (when given) whether any rule matched. Minimal form: the rules of the
/// file are loaded and their conditions decided, but their actions are not
/// run yet (the result is 0); rules given as XML are not read yet (*OKPtr
/// false).
uint8_t CustomContentFilter(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view FilterFile, bool* OKPtr,
                            XMLUnit::TXMLObject* XML, bool* AnyConditionMet);
}  // namespace ContentFilterUnit
// end pending: CustomContentFilter
