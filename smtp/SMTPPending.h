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

// pending: no-reply senders
namespace SMTPUnit {
/// Sender (cut to 255) is a no-reply address: its local part is
/// "no-reply=" (case counts), a decimal N, "=" and an alias, where N is the
/// length of that alias + 1 + the length of the domain.
bool IsNoReplySender(std::string_view Sender);
}  // namespace SMTPUnit
// end pending: no-reply senders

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

// pending: list member entries
namespace MailingListUnit {
/// Rights := the second ";" item of Item; Item := its first item's main
/// alias, trimmed, normalised by `MimeUnit::ValidateEmail` (without
/// brackets) when FValidate.
void GetListItem(std::string& Item, std::string& Rights, bool FValidate);
/// The number in the trimmed Param; 0 gives Default; still 0 gives 3.
uint32_t GetListRights(std::string_view Param, uint32_t Default);
/// Whether GetListRights(Param, Default) and Val share a bit.
bool ListRights(std::string_view Param, uint32_t Val, uint32_t Default);
}  // namespace MailingListUnit
// end pending: list member entries
