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



// pending: GetGatewaySequenceMapping
/// The CSeq mapping of Call for the trunk Trunk (a copy; none when unset),
/// and storing one (`TSIPCall.GetGatewaySequenceMapping`,
/// `SetGatewaySequenceMapping`).
class TSequenceMapping;
std::unique_ptr<TSequenceMapping> GetGatewaySequenceMapping(TSIPCall& Call, const void* Trunk);
void SetGatewaySequenceMapping(TSIPCall& Call, const void* Trunk, const TSequenceMapping& Mapping);
// end pending: GetGatewaySequenceMapping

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

