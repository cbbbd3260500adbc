#pragma once
// The SIP service's traffic counters: bytes and packets of SIP messages and
// of relayed media, counted by many threads at once.

#include <atomic>
#include <cstdint>

namespace CommandUnit {

/// Shared traffic counters of the SIP service.
struct TStatistics {
  std::atomic<int64_t> ServerIn{0};    ///< bytes received (SIP and RTP)
  std::atomic<int64_t> ServerOut{0};   ///< bytes sent (SIP and RTP)
  std::atomic<uint32_t> SIPPacketIn{0};
  std::atomic<uint32_t> SIPPacketOut{0};
  std::atomic<uint32_t> SIPRTPPacketIn{0};
  std::atomic<uint32_t> SIPRTPPacketOut{0};
};

/// The record the SIP service keeps, or null when it keeps none (not owned;
/// the hosting service sets it before its threads start).
inline std::atomic<TStatistics*> SIPStat{nullptr};

/// Adds one received (Incoming) or sent SIP message of Bytes bytes to
/// `SIPStat`, when there is one.
void CountSIPPacket(bool Incoming, int64_t Bytes);
/// The same for one relayed RTP packet.
void CountRTPPacket(bool Incoming, int64_t Bytes);

}  // namespace CommandUnit
