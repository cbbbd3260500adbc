// Conference mixing: one 20 ms round of 8 parties (each hears the sum of the
// other seven), and the same round encoded to G.711 for every party.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/StructureUnit.h"
#include "voip/SIPRTPConference.h"

namespace {

// Times one mixing round for this many parties, alone and followed by encoding each party's mix.
// Frames() makes one packet of synthetic voice per party, and MergeData turns the packets into one
// output frame for each. Packets and buffers are set up before the loop, so only mixing and
// encoding are measured.
constexpr int kParties = 8;

std::vector<JitterBufferUnit::PPacket> Frames() {
  std::mt19937 Rng(5);
  std::normal_distribution<double> Voice(0, 3000);
  std::vector<JitterBufferUnit::PPacket> F;
  for (int P = 0; P < kParties; ++P) {
    auto Pkt = std::make_unique<RTPUnit::TRTPPacket>();
    Pkt->DataSize = SIPRTPProxy::cConfFrame;
    // Samples are spread around zero with a deviation of 3000. Clamping guards the conversion,
    // since a double outside the 16-bit range has no defined result.
    for (int I = 0; I < SIPRTPProxy::cConfFrame; ++I) Pkt->Data[I] = int16_t(std::clamp(Voice(Rng), -32767.0, 32767.0));
    F.push_back(std::move(Pkt));
  }
  return F;
}

void BM_MixEightParties(benchmark::State& State) {
  // This is a global setting, so it is switched off before the loop to keep echo detection out of
  // the timing.
  StructureUnit::MailServer.JitterBufferDetectEcho = false;
  const auto Packets = Frames();
  // One slot per packet, all null: the mix runs without real call parties.
  std::vector<SIPRTPProxy::TRTPCallParty*> Parties(kParties, nullptr);
  std::vector<std::array<int16_t, SIPRTPProxy::cConfFrame>> Merge;
  for (auto _ : State) {
    SIPRTPProxy::TRTPConference::MergeData(Packets, Merge, Parties);
    benchmark::DoNotOptimize(Merge.data());
  }
  // One item is a complete round for all eight parties, not a single frame.
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_MixEightParties);

void BM_MixAndEncodeEightParties(benchmark::State& State) {
  StructureUnit::MailServer.JitterBufferDetectEcho = false;
  const auto Packets = Frames();
  std::vector<SIPRTPProxy::TRTPCallParty*> Parties(kParties, nullptr);
  std::vector<std::array<int16_t, SIPRTPProxy::cConfFrame>> Merge;
  G711Codec::TG711Codec Codec;
  // G.711 stores one byte per sample, so the buffer needs as many bytes as the frame has samples.
  uint8_t Out[SIPRTPProxy::cConfFrame];
  for (auto _ : State) {
    SIPRTPProxy::TRTPConference::MergeData(Packets, Merge, Parties);
    for (auto& M : Merge) {
      int32_t Len = 0;
      // The input length is given in bytes, two for each 16-bit sample.
      Codec.Encode(M.data(), SIPRTPProxy::cConfFrame * 2, Out, Len);
      benchmark::DoNotOptimize(Out);
    }
  }
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_MixAndEncodeEightParties);

}  // namespace
BENCHMARK_MAIN();
