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

// pending: TStatistics
namespace CommandUnit {
/// The shared SIP statistics record.
struct TStatistics {
  std::atomic<int64_t> ServerIn{0};
  std::atomic<int64_t> ServerOut{0};
  std::atomic<uint32_t> SIPPacketIn{0};
  std::atomic<uint32_t> SIPPacketOut{0};
  std::atomic<uint32_t> SIPRTPPacketIn{0};
  std::atomic<uint32_t> SIPRTPPacketOut{0};
};
/// The record the SIP service counts into; none when it keeps none.
inline std::atomic<TStatistics*> SIPStat{nullptr};
}  // namespace CommandUnit
// end pending: TStatistics

namespace SIPUnit {

// pending: TSIPInfo
/// One target of a forked request.
struct TSIPCallTarget {
  int32_t LastStatus = 0;
  int32_t Rounds = 0;
  std::string Contact;
  std::string Route;
  std::string Transport;
  SIPGatewayUnit::TSIPGateway* Gateway = nullptr;
  bool Ignore = false;
};
/// The message in hand.
struct TSIPInfo {
  std::string Data;
  std::string RemoteAddress;  ///< at most 63 characters
  uint16_t RemotePort = 0;
  SocketsUnit::TCustomWinSocket* ClientSocket = nullptr;
  SIPServer::TSIPServer* Server = nullptr;
  bool Response = false;
  int32_t ResponseCode = 0;
  std::string Host;
  std::string URIAddress;
  std::string URI;
  std::string Command;
  std::string Version;
  std::string Transport;
  std::string SIP = "sip:";
  std::string Contact;
  std::string SIPReceived;
  std::vector<TSIPCallTarget> Targets;
  int32_t ResponseCallTarget = -1;
  SIPGatewayUnit::TSIPGateway* FromGateway = nullptr;
  std::string DestAddress;  ///< at most 63 characters
  uint16_t DestPort = 0;
  int32_t Recursive = 0;
};
// end pending: TSIPInfo

// pending: SIPGetHeader
/// The value of header Item: with First and MultiItem the first list
/// element; with First the first line's value; otherwise every line's
/// value, each followed by CR LF. Retried once under the compact name.
std::string SIPGetHeader(std::string_view Data, std::string_view Item, bool First, bool MultiItem);
// end pending: SIPGetHeader

// pending: SIPGetHeaderItem
/// The value of parameter Item inside a header value (Separator ";" or ",").
std::string SIPGetHeaderItem(std::string_view Header, std::string_view Item, char Separator);
// end pending: SIPGetHeaderItem

// pending: SIPSetResponse
/// Replaces the start line with the trimmed Response. Always true.
bool SIPSetResponse(std::string& Data, std::string_view Response);
// end pending: SIPSetResponse

// pending: SIPUpdateHost
/// Info.Host := Info.URIAddress after its first "@".
void SIPUpdateHost(TSIPInfo& Info);
// end pending: SIPUpdateHost

// pending: SIPGetBranchID
/// The branch of the first Via, or a new "z9hG4bK" branch made from Data.
std::string SIPGetBranchID(std::string_view Data, std::string_view ForkURI = {});
// end pending: SIPGetBranchID

// pending: SIPCheckDNSHost
/// The next hop of Host for transport Prot; Host unchanged here.
std::string SIPCheckDNSHost(std::string_view Host, std::string_view Prot);
// end pending: SIPCheckDNSHost

// pending: SIPGetPort
/// `SIPSSLPort` for "TLS", else `SIPPort`, in decimal.
std::string SIPGetPort(std::string_view Transport);
// end pending: SIPGetPort

// pending: SIPGetHost
/// What an own address is chosen for.
enum TSIPHostType { siphtDestination, siphtSource, siphtSDP };
/// The own address a peer must see; here `SIPLocalAccessHost`, else
/// "127.0.0.1".
std::string SIPGetHost(const TSIPInfo* Info, std::string_view Target, TSIPHostType HostType,
                       std::string_view SourceIP = {}, bool* bRoute = nullptr, bool Inverse = false);
// end pending: SIPGetHost

// pending: SIPSendTCPSocket
/// Writes Packet to an inbound connection from Address:Port on the TCP (TLS)
/// listener when there is one, else through an outgoing connection. True
/// only when the whole packet was written.
bool SIPSendTCPSocket(std::string& Packet, std::string_view Address, uint16_t Port, bool TLS);
// end pending: SIPSendTCPSocket

// pending: SIPServerSocket
/// The UDP socket of the SIP service, and its TCP and TLS listeners (set by
/// the hosting service).
inline std::atomic<SocketsUnit::TCustomWinSocket*> SIPServerSocket{nullptr};
inline std::atomic<SocketsUnit::TServerWinSocket*> SIPTCPSocket{nullptr};
inline std::atomic<SocketsUnit::TServerWinSocket*> SIPTLSSocket{nullptr};
/// The server acts as a plain proxy.
inline std::atomic<bool> SIPProxyOnly{false};
// end pending: SIPServerSocket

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
