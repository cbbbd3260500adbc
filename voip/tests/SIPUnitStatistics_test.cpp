// The SIP service's traffic counters under many threads at once.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "voip/SIPUnitStatistics.h"

namespace voip_test {
namespace {

// Eight threads each count 10000 packets of every kind into one record, and the totals must be
// exact, so a lost update shows. They reach the record through the global SIPStat, which is set
// before they start and cleared after all have joined, because the record is local to the test.
TEST(SIPStatistics, CountsFromManyThreadsAddUp) {
  CommandUnit::CountSIPPacket(true, 100);  // no record: nothing to count into
  CommandUnit::TStatistics Stat;
  CommandUnit::SIPStat = &Stat;
  std::vector<std::thread> Threads;
  for (int T = 0; T < 8; ++T)
    Threads.emplace_back([] {
      for (int I = 0; I < 10000; ++I) {
        CommandUnit::CountSIPPacket(true, 3);
        CommandUnit::CountSIPPacket(false, 5);
        CommandUnit::CountRTPPacket(true, 172);
        CommandUnit::CountRTPPacket(false, 172);
      }
    });
  for (std::thread& T : Threads) T.join();
  CommandUnit::SIPStat = nullptr;
  EXPECT_EQ(Stat.SIPPacketIn, 80000u);
  EXPECT_EQ(Stat.SIPPacketOut, 80000u);
  EXPECT_EQ(Stat.SIPRTPPacketIn, 80000u);
  EXPECT_EQ(Stat.SIPRTPPacketOut, 80000u);
  // SIP and RTP bytes share one sum: 80000 * 175 = 14000000.
  EXPECT_EQ(Stat.ServerIn, 80000 * (3 + 172));
  EXPECT_EQ(Stat.ServerOut, 80000 * (5 + 172));
}

}  // namespace
}  // namespace voip_test
