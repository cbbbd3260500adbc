#pragma once
// SIPRTPProxy: the media relay. Each side of each relayed media line gets a
// UDP port of the server; what arrives there is forwarded, unparsed, to the
// other side from the other side's port (symmetric RTP). The relay learns
// where a party really sends from (latching) but only from the address the
// party announced or the one its signalling came from. Idle send-receive
// streams are freed, and a call whose last stream goes is finished.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "voip/RTPDumpUnit.h"

namespace SIPRTPProxy {

/// SDP direction announced by one side.
enum TRTPStreamMode { rsmSendRecv = 0, rsmSendOnly = 1, rsmRecvOnly = 2, rsmInactive = 3 };

class TRTPThread;

/// One slot of the relay table: one side of one media line, RTP or RTCP.
struct TRTPData {
  TRTPStreamMode Mode = rsmSendRecv;
  bool Caller = false;      ///< made from the caller's SDP
  std::string SourceIP;     ///< the server address announced for SourcePort
  std::string DestIP;       ///< where received packets go (the other party)
  uint16_t SourcePort = 0;  ///< the relay port
  uint16_t DestPort = 0;
  int SourceSock = -1;      ///< bound to SourcePort; -1 when free
  int DestSock = -1;        ///< the paired slot's SourceSock; -1 until paired
  std::string Conf;         ///< conference descriptor; empty for plain calls
  std::string ClientID;     ///< e.g. "<sip:alice@example.org>"
  std::string CallID;
  std::string RemoteIP;     ///< the side's signalling source
  double TimeStamp = 0;     ///< creation / last accepted packet; 0: free
  uint32_t Ticks = 0;       ///< tick count (ms) at creation
  int32_t Media_No = 0;     ///< media line; + 128 for RTCP
  bool PairSet = false;     ///< the sender of this slot's packets is latched
  int32_t Pair = -1;
  bool RTCP = false;
  std::unique_ptr<RTPDumpUnit::TPacketLogger> RTPDumpInput;
  std::unique_ptr<RTPDumpUnit::TPacketLogger> RTPDumpOutput;
  TRTPThread* RTPThread = nullptr;
  bool IsMergeCall = false;
  bool IsBackground = false;
  bool IsConference = false;
  std::string ConfId;
};

/// Size of the slot table.
inline constexpr int32_t RTPDataSize = 256;
/// Media_No offset of the RTCP slot of a media line.
inline constexpr int32_t RTCPMediaOffset = 128;

/// The slot table; every field is guarded by `RTPCS`.
extern std::array<TRTPData, RTPDataSize> RTPData;
/// The relay lock. Lock order: RTPCS, then the conference registry, a
/// conference, a party. Recursive: the conference hooks, called under it,
/// may take it again.
extern std::recursive_mutex RTPCS;

/// Switch: relay RTCP on the RTP port + 1.
inline std::atomic<bool> SIPRTCP{false};
/// Switch: capture relayed streams into rtpdump files.
inline std::atomic<bool> SIPRTPDump{false};
/// A send-receive RTP stream without an accepted packet for this long (ms) is freed.
inline std::atomic<int64_t> RTPIdleTimeout{180000};
/// How often (ms) a relay thread looks for idle streams.
inline std::atomic<int64_t> RTPIdleScanInterval{10000};

/// Conference side of the relay (set by the conference registry; called
/// under `RTPCS`). Queue takes a packet received on a conference slot;
/// Release is told that a slot is being cleared; CacheConf derives the
/// conference flags of a slot from its `Conf` (`TRTPData_CacheConf` of the
/// conference registry). Without a registry a slot is never a conference.
inline std::function<void(int32_t Slot, const char* Buffer, int32_t Len)> RTPConferenceQueue;
inline std::function<void(int32_t Slot)> RTPConferenceRelease;
inline std::function<void(TRTPData& Slot)> RTPConferenceCacheConf;
/// Derives IsConference, IsMergeCall, IsBackground and ConfId of Slot from
/// its `Conf` (through `RTPConferenceCacheConf` when set; else none of them).
void TRTPData_CacheConf(TRTPData& Slot);

/// One relay thread: serves the slots RTPDataStart .. RTPDataEnd.
class TRTPThread : public ThreadTools::TSafeThread {
 public:
  TRTPThread(bool CreateSuspended, int32_t FStart, int32_t FEnd);
  ~TRTPThread() override;
  /// Rebuilds the socket set from the served slots (call under RTPCS).
  void UpdateTable();
  /// Wakes the thread.
  void SetEvent();

  int32_t RTPDataStart;
  int32_t RTPDataEnd;
  std::vector<int> RTPFDSet;  ///< sockets of the served slots in use
  int RTPFDMax = -1;
  std::atomic<bool> RTPChanged{false};

 protected:
  void Execute() override;

 private:
  int EventFD = -1;
};

/// The relay threads (`RTP_Start` makes them).
extern std::vector<ThreadTools::TSafeThreadPtr<TRTPThread>> RTPThread;

/// Starts the relay: clears the table and starts Threads threads whose
/// ranges cover it. A running relay is stopped first.
void RTP_Start(int32_t Threads = 2);
/// Stops the threads and frees every slot (without finishing calls).
void RTP_Stop();

/// Creates or updates the slot of one side of one media line (and its RTCP
/// slot with `SIPRTCP`); InterfacePort := the relay port to announce (0 when
/// DestPort is 0). False when no port or slot was free.
bool RTP_Add(std::string_view CallID, std::string_view ClientID, std::string_view Conf, bool Caller,
             int32_t Media_No, std::string_view Media_Type, TRTPStreamMode Mode, std::string_view DestIP,
             uint16_t DestPort, std::string_view InterfaceIP, std::string_view RemoteIP,
             uint16_t& InterfacePort);
/// Removes the slots of a call (Media_No -1: all); true when any was
/// removed. When no slot of the call is left, the call is finished.
bool RTP_Remove(std::string_view CallID, int32_t Media_No);
/// The other slot of the same CallID and Media_No, or -1 (under RTPCS).
int32_t RTP_FindPair(int32_t Index);
/// Wakes every relay thread; true.
bool RTP_SetEvent();
/// A socket bound to a free port of the range (Port := it), or -1. The
/// search starts at a random port of the range. Even: an even port (RTP)
/// or an odd one; Last: any parity when RTCP is not relayed. lLastIndex:
/// the rotating index (null: the shared one).
int RTP_FindFreePort(uint16_t& Port, bool Even, bool Last, int32_t* lLastIndex = nullptr);
/// IPv4 UDP socket bound to Port on every local address, or -1.
int RTP_GetUDPSocket(uint16_t Port);
/// sendto the dotted IPv4 Address:Port; bytes sent or -1.
int WriteUDPSocket(int Socket, std::string_view Address, uint16_t Port, const void* Data, int32_t Len);

}  // namespace SIPRTPProxy

namespace SIPUnit {
using SIPRTPProxy::RTP_Remove;
}
