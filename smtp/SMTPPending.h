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

// pending: bypass files
namespace SMTPUnit {
/// False when the message (its client, sender or recipients; with a
/// Recipient only that one) matches a line of the bypass file FFile, true
/// otherwise, also when the file does not exist. ProcessedFiles is the
/// ";"-separated chain of files already being checked. Minimal form: no
/// bypass file is read yet, so nothing matches (true).
bool CheckBypassFile(TSMTPConnection& SMTPConnection, std::string_view FFile, std::string_view Recipient,
                     std::string_view ProcessedFiles);
}  // namespace SMTPUnit
// end pending: bypass files

// pending: domain signing of outgoing mail
namespace DomainKeysUnit {
/// Signs the record's message; true when its `FileName` now names a signed
/// file. Minimal form: no domain signs yet, so false (message unchanged).
bool ProcessDomainKey(SMTPUnit::TSMTPConnection& SMTPConnection);
}  // namespace DomainKeysUnit
// end pending: domain signing of outgoing mail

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
