// G.711 benchmark: encoding 20 ms frames with the codec's arithmetic
// encoders beside a 64 K lookup table (one code per 16-bit sample), and the
// jitter buffer's put and play-out of one frame.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/StructureUnit.h"
#include "voip/G711Codec.h"
#include "voip/JitterBufferUnit.h"
#include "voip/RTPUnit.h"
#include "voip/SIPRTPConference.h"

namespace {

// G.711 runs at 8,000 samples per second, so 20 ms are 160 samples, each encoded as one byte.
constexpr int kFrame = 160;

const std::vector<int16_t>& Samples() {
  static const std::vector<int16_t> S = [] {
    // The fixed seed gives the same samples in every run, so that results can be compared.
    std::mt19937 Rng(11);
    std::normal_distribution<double> Voice(0, 3000);
    std::vector<int16_t> V(kFrame * 64);
    // Clamped first, because converting a double outside the range of int16_t is undefined.
    for (auto& X : V) X = int16_t(std::max(-32768.0, std::min(32767.0, Voice(Rng))));
    return V;
  }();
  return S;
}

const std::array<uint8_t, 65536>& ULawTable() {
  static const std::array<uint8_t, 65536> T = [] {
    std::array<uint8_t, 65536> R{};
    // S is an int, since an int16_t could never reach 32768 and end the loop. The cast maps
    // negative samples to the upper half: -1 goes to index 65535 and -32768 to 32768.
    for (int S = -32768; S < 32768; ++S) R[uint16_t(S)] = G711Codec::linear2ulaw(int16_t(S));
    return R;
  }();
  return T;
}

void BM_ULawEncode(benchmark::State& state) {
  const auto& S = Samples();
  uint8_t Out[kFrame * 64];
  for (auto _ : state) {
    G711Codec::batch_linear2ulaw(Out, S.data(), int32_t(S.size()));
    benchmark::DoNotOptimize(Out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(S.size()));
}

void BM_ULawEncodeLookupTable(benchmark::State& state) {
  const auto& S = Samples();
  // Fetched ahead of the loop, so filling the table is not timed.
  const auto& T = ULawTable();
  uint8_t Out[kFrame * 64];
  for (auto _ : state) {
    for (size_t I = 0; I < S.size(); ++I) Out[I] = T[uint16_t(S[I])];
    benchmark::DoNotOptimize(Out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(S.size()));
}

void BM_ALawEncode(benchmark::State& state) {
  const auto& S = Samples();
  uint8_t Out[kFrame * 64];
  for (auto _ : state) {
    G711Codec::batch_linear2alaw(Out, S.data(), int32_t(S.size()));
    benchmark::DoNotOptimize(Out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(S.size()));
}

void BM_JitterBufferPutGet(benchmark::State& state) {
  // Keeps log output out of the figure.
  StructureUnit::MailServer.SIPLogging = StructureUnit::ltNo;
  // Declared before the buffer and so destroyed after it, which keeps the pointer given to B valid
  // for B's whole life.
  SIPRTPProxy::TRTPCallParty Party;
  JitterBufferUnit::TJitterBuffer B(&Party);
  RTPUnit::TRTPHeader H;
  H.Version = 2;
  std::vector<uint8_t> Codes(kFrame);
  G711Codec::batch_linear2ulaw(Codes.data(), Samples().data(), kFrame);
  uint16_t Seq = 0;
  for (auto _ : state) {
    // The 16-bit counter wraps from 65535 to 0, just as RTP sequence numbers do, so long runs need
    // no special case.
    H.Sequence = Seq++;
    std::string P = RTPUnit::RTPHeader_Out(H);
    P.append(Codes.begin(), Codes.end());
    B.Put(P);
    benchmark::DoNotOptimize(B.Get());
  }
  // Items are frames here, not samples as in the encoder benchmarks.
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_ULawEncode);
BENCHMARK(BM_ULawEncodeLookupTable);
BENCHMARK(BM_ALawEncode);
BENCHMARK(BM_JitterBufferPutGet);

}  // namespace

BENCHMARK_MAIN();
