/*
 * Adds one packet and its size to the shared traffic record. SIP and RTP share the byte totals but
 * have separate packet counters; without a record both calls do nothing.
 */
#include "voip/SIPUnitStatistics.h"

namespace CommandUnit {

void CountSIPPacket(bool Incoming, int64_t Bytes) {
  // Loaded once, so the null test and the adds use the same record.
  TStatistics* S = SIPStat.load(std::memory_order_acquire);
  if (!S) return;
  if (Incoming) {
    S->ServerIn.fetch_add(Bytes, std::memory_order_relaxed);
    S->SIPPacketIn.fetch_add(1, std::memory_order_relaxed);
  } else {
    S->ServerOut.fetch_add(Bytes, std::memory_order_relaxed);
    S->SIPPacketOut.fetch_add(1, std::memory_order_relaxed);
  }
}

void CountRTPPacket(bool Incoming, int64_t Bytes) {
  TStatistics* S = SIPStat.load(std::memory_order_acquire);
  if (!S) return;
  if (Incoming) {
    S->ServerIn.fetch_add(Bytes, std::memory_order_relaxed);
    S->SIPRTPPacketIn.fetch_add(1, std::memory_order_relaxed);
  } else {
    S->ServerOut.fetch_add(Bytes, std::memory_order_relaxed);
    S->SIPRTPPacketOut.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace CommandUnit
