#pragma once
// FiltersPending: minimal forms of the content-filtering, antispam and
// antivirus services that other subsystems call and that have no code of
// their own yet. Each declaration carries the real module namespace, name
// and signature; its body is the least that keeps the callers' contracts.
// When the owning module is written, its declaration replaces the one here
// and the body is deleted.

#include <string>

#include "core/StructureUnit.h"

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
/// yet, so it applies whenever the spam engine is on (`SpamEngine`).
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
