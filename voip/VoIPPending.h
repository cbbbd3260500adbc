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

namespace RTPUnit {
class TRTPPacket;
}

namespace SIPRTPProxy {

// pending: TRTPData
/// One slot of the relay table, as far as the rtpdump captures read it.
struct TRTPData {
  std::string SourceIP;    ///< dotted IPv4 address of the slot's side
  uint16_t SourcePort = 0;
  double TimeStamp = 0;    ///< creation time, local date-time
  uint32_t Ticks = 0;      ///< tick count (ms) at creation
  std::string CallID;
  int32_t Media_No = 0;    ///< media line of the SDP body
  std::string ClientID;    ///< the side's address, e.g. "<sip:alice@example.org>"
};
// end pending: TRTPData

// pending: TRTPCallParty
/// A participant of a mixed conference, as far as its jitter buffer uses it.
class TRTPCallParty {
 public:
  /// Decodes the payload of the RTP packet buffer (Len bytes) into Packet:
  /// `Info` := the parsed header; payload types other than 0 and 8, or a
  /// packet that does not parse, decode nothing; otherwise the payload (at
  /// most `RTP_MaxSamples` bytes) with the law of its type, `DataSize` :=
  /// the number of samples.
  void DecodePacket(std::string_view buffer, int32_t Len, RTPUnit::TRTPPacket& Packet);
};
// end pending: TRTPCallParty

}  // namespace SIPRTPProxy
