#pragma once
// SMTPPending: minimal forms of the delivery engine's services that other
// subsystems call and that have no code of their own yet. Each declaration
// carries the real module namespace, name and signature; its body is the
// least that keeps the callers' contracts. When the owning module is
// written, its declaration replaces the one here and the body is deleted.

#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace SMTPUnit {
struct TSMTPConnection;
}

// pending: forwarding to remote hosts
namespace SMTPUnit {
/// Recognises a source-routed address ("@host:mailbox", several hosts each
/// led by "@" and separated by ",", the whole maybe in angle brackets):
/// FHost := the first host (trimmed, "#" as ":", without "[" "]") and
/// XForward := what follows it. False, both unchanged, for any other
/// address.
bool CheckSourceRelay(std::string& XForward, std::string& FHost);
}  // namespace SMTPUnit
// end pending: forwarding to remote hosts

// pending: delivery status notices
namespace SMTPUnit {
/// Writes FName + ".dat": the number of recipients and the recipient list,
/// one line each; a file that cannot be created is skipped.
void SetTransIDRecipients(TSMTPConnection& SMTPConnection, std::string_view FName);
}  // namespace SMTPUnit
// end pending: delivery status notices

// pending: spam challenge-response
namespace SpamChallengeResponse {
/// Whether challenge-response applies to the recipient. Minimal form: no
/// account uses it yet, so false.
bool CheckChallengeUserMode(std::string& UserAddr, StructureUnit::TUserSetting* FUser, bool DoSearch);
/// The address that owns the challenge state for UserAddr, or empty.
/// Minimal form: empty.
std::string GetChallengeRecipient(std::string& UserAddr, StructureUnit::TUserSetting* FUser, bool DoSearch);
}  // namespace SpamChallengeResponse
// end pending: spam challenge-response
