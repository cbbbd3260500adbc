#pragma once
// VoIPPending: least forms of the routines and records of the VoIP
// subsystem that the built modules call and whose own modules are still to
// come. Each stands between "pending:" markers and keeps the contract the
// callers rely on; it leaves when the real one lands.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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


// pending: TSDPProxy
/// The media-relay rewrite of an SDP body; here nothing changes.
struct TSDPProxy {
  static bool Process(SIPServer::TSIPServer* Server, std::string& Packet, std::string_view Host);
};
// end pending: TSDPProxy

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
  bool Caller = false;     ///< made from the caller's SDP
  std::string DestIP;      ///< where this slot's packets go
  uint16_t DestPort = 0;
  int DestSock = -1;       ///< socket the slot sends from; -1 until paired
  std::string Conf;        ///< conference descriptor of the call
  bool PairSet = false;    ///< the sender of this slot's packets is latched
  int32_t Pair = -1;       ///< paired slot, -1 until paired
  bool IsMergeCall = false, IsBackground = false, IsConference = false;
  std::string ConfId;
};
// end pending: TRTPData

// pending: RTPData
/// The relay's slot table and its lock (guards every slot field).
inline constexpr int32_t RTPDataSize = 256;
extern std::array<TRTPData, RTPDataSize> RTPData;
extern std::recursive_mutex RTPCS;
// end pending: RTPData

// pending: RTPConferenceHooks
/// What the relay calls for conference slots (the conference side sets them):
/// a packet received on a conference slot and a slot being removed (both
/// under `RTPCS`), and the slot's conference flags derived from its `Conf`.
inline std::function<void(int32_t Slot, const char* Buf, int32_t Len)> RTPConferenceQueue;
inline std::function<void(int32_t Slot)> RTPConferenceRelease;
inline std::function<void(TRTPData& Slot)> RTPConferenceCacheConf;
// end pending: RTPConferenceHooks

// pending: TRTPData_CacheConf
/// Derives IsConference, IsMergeCall, IsBackground and ConfId from Conf
/// (through `RTPConferenceCacheConf` when set; else none of them).
void TRTPData_CacheConf(TRTPData& Slot);
// end pending: TRTPData_CacheConf


}  // namespace SIPRTPProxy
