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

// pending: account variables
namespace SystemVariableUnit {
/// Line with message and account variables expanded. Minimal form: no
/// variable is known yet; Line unchanged.
std::string HandleAccountResponseString(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& User,
                                        std::string_view Line);
}  // namespace SystemVariableUnit
// end pending: account variables
// pending: system variables
namespace SystemVariableUnit {
/// Line with the system variables of the message expanded. Minimal form:
/// the message variables "%%from%%", "%%to%%", "%%subject%%" (the headers
/// of the record's file, decoded to UTF-8), "%%from_email%%" (the From
/// header's bare address), "%%message-id%%", "%%recipient%%" (the stored
/// recipient list), "%%recipient_email%%" (its first address) and
/// "%%current_recipient%%" (the recipient at `CurrentRecipient`), both
/// without brackets, in any letter case; then "%%\" becomes "%%" and the
/// first "$$set" item is taken out. Every item of Line is expanded once:
/// text that a value brings in is never expanded again. Functions and other
/// variables stay as written; "%%exec", "%%include", "%%include_base64"
/// and "%%installpath%%" are never run, whatever SafeMode says. With
/// URLEncode every inserted value is percent-encoded.
std::string HandleResponseString(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Line, bool SafeMode,
                                 bool URLEncode);
/// The same for one line written to an output file: FLine := whether the
/// caller is still to write the result (false when Line held a "$$set"
/// item). P is that file, or none.
std::string HandleResponseStringExt(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Line, bool& FLine,
                                    rtl::TTextRec* P, bool SafeMode, bool URLEncode);
/// Applies the header-setting commands of the body source (the file
/// FileName when it is not empty, else the text *P), then writes the
/// standard header block of a composed message (`SMTPUnit::WriteHeader`
/// with a Message-Id) to F. Minimal form: the header-setting commands are
/// not applied yet (their "$$set" items are still taken out of the body
/// lines by the expansion); the standard block is written with FFrom, FTo
/// and FSubject as given.
void WriteHeaderSetProc(SMTPUnit::TSMTPConnection& SMTPConnection, rtl::TShortString<255>& FileName,
                        const std::string* P, rtl::TTextRec& F, std::string_view FFrom, std::string_view FTo,
                        std::string_view FSubject, SocketsUnit::TCustomWinSocket* ClientSocket, bool NoSubject,
                        bool SafeMode, bool ContentType, bool SmartFromEvaluation);
}  // namespace SystemVariableUnit
// end pending: system variables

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

// pending: header-set commands
namespace SystemVariableUnit {
/// Applies the "$$set..." commands of a generated message to its header.
/// Minimal form: the command lines are taken out of Data unapplied, so
/// that none reaches a recipient.
void ProcessSetFile(std::string& Data, SMTPUnit::TSMTPConnection& SMTPConnection);
}  // namespace SystemVariableUnit
// end pending: header-set commands
