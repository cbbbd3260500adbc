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
#include "voip/SIPUnitTypes.h"

namespace SocketsUnit {
class TCustomWinSocket;
class TServerWinSocket;
}  // namespace SocketsUnit
namespace SIPServer {
class TSIPServer;
}
namespace AccountUnit {
enum TAuthenticationType : uint8_t;
}
namespace SIPGatewayUnit {
class TSIPGateway;
}

namespace SIPUnit {

// pending: TSIPCall
/// A call of the call table, as far as the server core reads it.
struct TSIPCallParty {
  std::string Transport;
};
struct TSIPCall {
  std::string CallerIPPort;
  uint16_t CallerPort = 0;
  TSIPCallParty Caller;
};
// end pending: TSIPCall

// pending: ProcessCall
/// The call table.
class TSIPCallsObject {
 public:
  /// False when a failure response must not yet go back to the caller;
  /// here every message passes.
  bool ProcessCall(std::string& Packet, SIPServer::TSIPServer* SIP);
};
inline std::atomic<TSIPCallsObject*> SIPCalls{nullptr};
// end pending: ProcessCall

// pending: FindUser
/// The index of the first extension of the loaded dial plan (groups only
/// with Any) whose expanded numbers share an item with User; -1 when none.
int32_t FindUser(std::string_view User, bool Any);
// end pending: FindUser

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
