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

// pending: FindUser
/// The index of the first extension of the loaded dial plan (groups only
/// with Any) whose expanded numbers share an item with User; -1 when none.
int32_t FindUser(std::string_view User, bool Any);
// end pending: FindUser

// pending: SIPFindTarget
/// The index of the first target whose `Contact` equals Contact exactly;
/// -1 when none.
int32_t SIPFindTarget(std::string_view Contact, const std::vector<TSIPCallTarget>& Targets);
// end pending: SIPFindTarget

// pending: SIPAddTarget
/// The index of the target Target (Info's `SIP` prefix added without a SIP
/// scheme) in Info's targets, appended with Route when missing.
int32_t SIPAddTarget(TSIPInfo& Info, std::string_view Target, std::string_view Route);
// end pending: SIPAddTarget

// pending: SIPProcessTarget
/// Resolves Value (a ";" list of addresses) into targets of Info. Least
/// form: each non-empty item becomes a target with Route (no nested dial
/// plan, no trunks); true.
bool SIPProcessTarget(TSIPInfo& Info, int32_t Flags, std::string_view Value, std::string_view Route,
                      SIPGatewayUnit::TSIPGateway* DataP, int32_t StartIndex, double Offset);
// end pending: SIPProcessTarget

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
