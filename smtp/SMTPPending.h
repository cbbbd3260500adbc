#pragma once
// SMTPPending: minimal forms of the delivery engine's services that other
// subsystems call and that have no code of their own yet. Each declaration
// carries the real module namespace, name and signature; its body is the
// least that keeps the callers' contracts. When the owning module is
// written, its declaration replaces the one here and the body is deleted.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// pending: no-reply senders
namespace SMTPUnit {
/// Sender (cut to 255) is a no-reply address: its local part is
/// "no-reply=" (case counts), a decimal N, "=" and an alias, where N is the
/// length of that alias + 1 + the length of the domain.
bool IsNoReplySender(std::string_view Sender);
}  // namespace SMTPUnit
// end pending: no-reply senders

// pending: mail to instant messages and SMS
namespace SMTPUnit {
/// Sends the message as an instant message to FTo. Minimal form: false
/// with instant messaging disabled, and false (nothing sent, the file
/// left in place) while this build has no instant-messaging service.
bool DoSendIMFromEmail(TSMTPConnection& SMTPConnection, std::string& FTo, std::string_view FFrom, bool DeleteFile);
/// Sends the message as an SMS to FTo. Minimal form: nothing is sent
/// (with the gateway off that is the contract; with it on there is no
/// gateway client in this build yet).
void DoSendSMSFromEmail(TSMTPConnection& SMTPConnection, std::string_view FTo);
}  // namespace SMTPUnit
// end pending: mail to instant messages and SMS

// pending: delivery driver
namespace SMTPUnit {
/// What was handed to `FinishAll`: the record's fields that delivery reads,
/// the message file's bytes at the hand-over, and the arguments.
struct TFinishAllHandOver {
  std::string FileName, Content, From, Recipient, MsgID, RemoteAddress, Sender;
  uint16_t Recipients = 0, RecurseCount = 0;
  bool IsLocalIP = false, DeleteFile = false, Reset = false, FinalDelivery = false, PerformFileChanges = false,
       LogIt = false;
};
/// Every hand-over so far, under `FinishAllHandOversLock`.
extern std::vector<TFinishAllHandOver> FinishAllHandOvers;
extern std::mutex FinishAllHandOversLock;
/// Delivers the record's message to its recipients. Minimal form: the
/// delivery driver is not built yet, so the hand-over is recorded, the
/// file and the record are left as they are, and the answer is false
/// (nothing was delivered).
bool FinishAll(TSMTPConnection& SMTPConnection, bool DeleteFile, bool Reset, std::string_view Sender,
               bool FinalDelivery, bool PerformFileChanges, bool LogIt);
}  // namespace SMTPUnit
// end pending: delivery driver
