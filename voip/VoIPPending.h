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

#include "platform/rtl/DateUtils.h"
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

struct TSIPCall;
struct TSIPCallTarget;


// pending: RTP_Remove
/// Drops the media relay slots of a call (Index -1: all of them).
void RTP_Remove(std::string_view CallID, int32_t Index);
// end pending: RTP_Remove

// pending: AuthenticateDevice
/// A dial-plan rule, as far as the built-in conference rule fills it.
enum TSIPRuleType { srdSimultaneous, srdRoundRobin, srdCallTransfer, srdRedial, srdCallPickup };
struct TSIPRule {
  bool Active = false;
  TSIPRuleType Type_ = srdSimultaneous;
  TSIPRegex Regex = siprEquals;
  bool StripNumber = false;
  bool URINotRegistered = false;
  std::string Title, Number, Owner, Time, Target;
};
/// A SIP phone that logs in with a login and password of its own.
struct TSIPDevice {
  std::string Name, Login, Pass, User, CallerID, Location, IP, Note;
  std::string _SIPURIFrom, _User;
  int32_t _UserIndex = -1;
  std::string _CallForwarding;
};
// pending: TSIPNumber
/// One dial-plan extension: a user (Email) or a group (Members).
enum TSIPNumberType { sntUser, sntGroup };
struct TSIPNumber {
  TSIPNumberType Type_ = sntUser;
  std::string Name, Number, Members, Email, Location, CallerID, CallForwarding;
};
// end pending: TSIPNumber
/// The dial plan, as far as the devices go.
struct TSIPRules {
  std::vector<TSIPRule> Rules;
  std::vector<TSIPDevice> Devices;
  std::vector<TSIPNumber> Extensions;  // pending: TSIPNumber
};
inline TSIPRules SIPRules;
class TSIPRulesObject {
 public:
  /// Reads the DEVICE elements of the rules file FileName into Rules (its
  /// devices replaced); true when at least one was read.
  static bool Load(std::string_view FileName, TSIPRules& Rules);
  /// Whether a device of SIPRules accepts the credentials Auth (Basic with
  /// gmPASS, a digest answer checked against Scheme with gmDIGESTMD5); every
  /// device that does registers the request's contacts. Here the devices of
  /// the record only (no meeting device).
  static bool AuthenticateDevice(TSIPRules& Rules, TSIPInfo& Info, std::string_view CallID, std::string_view Email,
                                 std::string_view Auth, std::string_view Scheme, bool IsProxy,
                                 AccountUnit::TAuthenticationType Meth);
  // pending: ExpandExtensionGroups
  /// Str with "[number]" references to group extensions replaced by their
  /// members (nested up to level 8); with NumberInterval a range
  /// "first-last" becomes every number of it, each followed by ";".
  static std::string ExpandExtensionGroups(TSIPRules& Rules, std::string_view Str, int32_t Flags, int32_t Level,
                                           bool NumberInterval);
  // end pending: ExpandExtensionGroups
  // pending: Process
  /// Runs the request through the dial plan (from rule StartIndex, -1 for
  /// all); false when it was answered here or must not be forwarded. Here
  /// no rule applies.
  static bool Process(TSIPInfo& Info, SIPServer::TSIPServer* Server, int32_t Flags, int32_t StartIndex,
                      rtl::TDateTime Offset);
  // end pending: Process
};
// end pending: AuthenticateDevice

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
// pending: TSIPGateways
namespace SIPGatewayUnit {
enum TSIPGatewayFind { sgfContact, sgfCall };
/// The settings of one trunk, as far as the response path reads them.
struct TSIPGatewayStruct {
  std::string Contact;
  bool SimulateInvite = false;
};
/// One trunk.
class TSIPGateway {
 public:
  TSIPGatewayStruct Struct;
  std::string RCallID;
  std::string realm;
  /// Edits a request about to be sent over the trunk.
  void PostProcessRequest(SIPUnit::TSIPInfo& PInfo, std::string_view URI, SIPUnit::TSIPCall* Call,
                          bool DontMapSequenceNumber);
  /// Edits a response on the callee side.
  void PostProcessResponse(SIPUnit::TSIPCall* Call, SIPUnit::TSIPInfo& PInfo);
  /// Reads a 401/407 challenge (or credentials) of Info; with ReplaceRealm
  /// the realm of the challenge header becomes it. True when one was found.
  bool ProcessAuthorization(SIPUnit::TSIPInfo& Info, bool& Proxy, std::string& Header, std::string& Nonce,
                            std::string& Opaque, std::string& realm_, std::string& qop, std::string_view ReplaceRealm);
  /// Re-sends the caller's INVITE with credentials.
  void SimulateInvite(SIPUnit::TSIPCall* Call, std::string_view FNonce, std::string_view FOpaque,
                      std::string_view FQop, bool ProxyAuth);
  /// CSeq translation of a response back to the caller's leg.
  void MapResponseSeq(SIPUnit::TSIPInfo& PInfo, SIPUnit::TSIPCall* Call);
  /// A response to the trunk's registration.
  void ProcessLocalResponse(SIPUnit::TSIPInfo& Info);
};
/// The trunk list; here empty.
class TSIPGateways {
 public:
  rtl::TCriticalSection CS;
  std::vector<TSIPGateway*> List;  // guarded by CS
  TSIPGateway* Find(std::string_view Item, TSIPGatewayFind Type_);
  TSIPGateway* GetGatewayFromPacket(const SIPUnit::TSIPInfo& PInfo);
  /// Trunk rules of the request in PInfo; false stops the pipeline.
  bool Check(SIPUnit::TSIPInfo& PInfo);
};
inline std::atomic<TSIPGateways*> SIPGateways{nullptr};
}  // namespace SIPGatewayUnit
// end pending: TSIPGateways

// pending: TSIPReferCalls
namespace SIPTools {
/// One Call Dialer dialog.
class TSIPReferItem {
 public:
  std::string CallID;
  /// A response of the dialog; here none is taken.
  bool ProcessResponse(SIPUnit::TSIPInfo& Info);
  /// A NOTIFY with a sipfrag body: answered "200 OK".
  void ProcessRequest(SIPUnit::TSIPInfo& Info);
};
/// The Call Dialer's dialogs.
class TSIPReferCalls {
 public:
  rtl::TCriticalSection CS;
  std::vector<TSIPReferItem*> List;  // guarded by CS
  /// The dialog whose CallID equals FCallID exactly; none otherwise.
  TSIPReferItem* Find(std::string_view FCallID);
};
inline std::atomic<TSIPReferCalls*> SIPReferCalls{nullptr};
}  // namespace SIPTools
// end pending: TSIPReferCalls
