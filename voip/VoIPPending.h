#pragma once
// VoIPPending: least forms of the routines and records of the VoIP
// subsystem that the built modules call and whose own modules are still to
// come. Each stands between "pending:" markers and keeps the contract the
// callers rely on; it leaves when the real one lands.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/SyncObjs.h"
#include "voip/DebugUnit.h"

namespace SocketsUnit {
class TCustomWinSocket;
class TServerWinSocket;
}  // namespace SocketsUnit
namespace SIPServer {
class TSIPServer;
}
namespace SIPGatewayUnit {
class TSIPGateway;
}

namespace SIPUnit {

struct TSIPCall;
struct TSIPCallTarget;

// pending: SIPSendRequestTargets
/// A new request (Command) to forked targets of Call: with Flags bit 1 to
/// the target with index Target only, otherwise to every target but that
/// one (bit 8: not to failed ones). To and From come from Packet or, with
/// bit 16, from the call's INVITE (bit 4: Packet's To unchanged); bit 2
/// leaves out the call-status header; bits 32 and 64 add Packet's first or
/// second Via below the new one. Targets: the list to use (none: the
/// call's own).
void SIPSendRequestTargets(int32_t Flags, SIPServer::TSIPServer* SIP, std::string_view Command, std::string_view Packet,
                           TSIPCall* Call, int32_t Target, const std::vector<TSIPCallTarget>* Targets);
// end pending: SIPSendRequestTargets

// pending: RTP_Remove
/// Drops the media relay slots of a call (Index -1: all of them).
void RTP_Remove(std::string_view CallID, int32_t Index);
// end pending: RTP_Remove

// pending: Find
/// One binding of a registered phone.
struct TSIPContact {
  std::string IP;
  int32_t Port = 0;
  std::string Transport;
};
struct TSIPLocation {
  std::string Email;
  std::vector<TSIPContact> Contacts;
};
/// The registrar's memory: here a list that the host fills.
class TSIPLocationService {
 public:
  /// The location of Email (exact, case-insensitive), or none. The result
  /// stays valid while the location is not removed.
  TSIPLocation* Find(std::string_view Email, std::string_view SessionHandle, std::string_view CallID);
  rtl::TCriticalSection CS;
  std::vector<std::unique_ptr<TSIPLocation>> Locations;  // guarded by CS
};
inline std::atomic<TSIPLocationService*> SIPLocationService{nullptr};
// end pending: Find

// pending: TSDPProxy
/// The media-relay rewrite of an SDP body; here nothing changes.
struct TSDPProxy {
  static bool Process(SIPServer::TSIPServer* Server, std::string& Packet, std::string_view Host);
};
// end pending: TSDPProxy

// pending: RTP_ManageMeetingRecordingInfo
/// Tells the media side that a meeting's recording starts or stops.
void RTP_ManageMeetingRecordingInfo(std::string_view MeetingId, std::string_view RecordingData);
// end pending: RTP_ManageMeetingRecordingInfo

}  // namespace SIPUnit
