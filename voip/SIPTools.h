#pragma once
// SIPTools: the Call Dialer (click to call). The server sends an INVITE to
// a user's phone; when the phone answers, the server acknowledges and sends
// a REFER that makes the phone call the wanted number; the phone's NOTIFY
// reports how that call went, and on failure the server hangs up its own
// dialog with a BYE. Each such dialog is a `TSIPReferItem` of
// `SIPReferCalls`. Responses and NOTIFY requests of one dialog may arrive on
// different threads: each item is locked while one of them changes it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "voip/SIPUnitTypes.h"

namespace SIPTools {

enum TSIPReferState : int32_t {
  srsInviteReq = 0,
  srsInviteResp = 1,
  srsAckResp = 2,
  srsAckReq = 3,
  srsReferReq = 4,
  srsReferResp = 5,
  srsByeReq = 6,
  srsDone = 7,
};

/// The local part and display name of the server's side of a dialog.
inline constexpr std::string_view SIPReferDialerAlias = "calldialer";
inline constexpr std::string_view SIPReferDialerName = "\"Call Dialer\"";
inline std::atomic<bool> SIPRTPDumpNew{true};

class TSIPReferItem {
 public:
  std::string Nonce, Opaque, realm, Qop;
  std::string Contact;
  int32_t NC = 0;
  std::string Username, Password;
  bool Proxy = false;
  uint32_t CSeq = 0;
  std::string CallID;
  std::string Target;
  std::string Owner;
  std::string Number;
  std::string Host;
  std::string Domain;  ///< at most 255 characters
  std::string From, FromName;
  std::string FromTag, ToTag;
  rtl::TDateTime TimeStamp = 0;
  TSIPReferState State = srsInviteReq;
  /// The branch of the INVITE last sent: the ACK of a failure answer is
  /// part of that transaction and carries it too.
  std::string InviteBranch;
  /// The ACK being built answers a failure of the INVITE.
  bool AckOfFailure = false;
  /// Held while a response or NOTIFY changes the dialog.
  std::recursive_mutex Lock;

  /// Builds and sends the request of the current state and moves on.
  bool ProcessState(bool AllowBye);
  /// A response of the dialog; true (it is taken).
  bool ProcessResponse(SIPUnit::TSIPInfo& Info);
  /// A NOTIFY with a sipfrag body.
  void ProcessRequest(SIPUnit::TSIPInfo& Info);
  bool SendPacket(std::string_view Packet);
  /// The request ProcessState would send in the current state ("" when
  /// none) and the state it moves to; Branch is the Via branch used.
  std::string BuildRequest(bool AllowBye, TSIPReferState& Next, std::string& Branch);
};

/// The status class (status / 100) of a sipfrag body's status line
/// ("SIP/2.0 200 OK" -> 2); 0 when its second word is missing or not a
/// three-digit status.
int32_t SIPReferStatusClass(std::string_view Body);

class TSIPReferCalls {
 public:
  /// The dialog whose Call-ID is FCallID, or none.
  TSIPReferItem* Find(std::string_view FCallID);
  void Add(std::unique_ptr<TSIPReferItem> Item);
  bool Remove(TSIPReferItem* Item);
  std::mutex CS;
  std::vector<std::unique_ptr<TSIPReferItem>> Items;  // guarded by CS
};

/// The dialog list of the process (made and freed by the hosting service).
inline std::atomic<TSIPReferCalls*> SIPReferCalls{nullptr};

}  // namespace SIPTools
