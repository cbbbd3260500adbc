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

// pending: Vosper address-verification client
namespace VosperUnit {
/// GAL := the remote address-list data of the member groups of the local
/// group Email that live on other servers of its distributed domain. True
/// with GAL empty when the domain cannot be read, is not distributed or
/// does not verify through Vosper. Minimal form: for a distributed Vosper
/// domain no remote server can be asked yet, so the answer is false (a
/// failed query; callers fall back to their stored copy).
bool GetLocalGroupRemoteGAL(std::string_view Email, std::string& GAL);
}  // namespace VosperUnit
// end pending: Vosper address-verification client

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
