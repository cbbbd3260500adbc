// SMS PDU benchmark: encoding and decoding 10,000 PDUs (7-bit, 8-bit and
// UCS-2, some with a concatenation header) beside a bare hex conversion of
// the same octets, the floor that every PDU pass has to pay.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "messaging/SMSClassUnitPDU.h"

namespace {

// Times encoding and decoding of 10,000 messages, each next to a plain hex conversion of the same
// data. The inputs form a chain: Messages() makes the objects, PDUs() encodes them once and
// Octets() turns those texts back into bytes. The last two are cached, while Messages() returns a
// new vector on each call. All of this is fetched before the timed loops.
constexpr int kMessages = 10000;

std::vector<SMSClassUnit::TGSMSMSClass> Messages() {
  std::vector<SMSClassUnit::TGSMSMSClass> V;
  V.reserve(kMessages);
  for (int I = 0; I < kMessages; ++I) {
    SMSClassUnit::TGSMSMSClass M;
    M.Number = "+4917" + std::to_string(10000000 + I);
    switch (I % 3) {
      case 0:
        M.DCS = 0;
        // Brackets and braces belong to the extension table of the GSM 7-bit alphabet, where each
        // costs two septets instead of one.
        M.Data = "Your code is " + std::to_string(I) + " [valid 10 min] - reply STOP to end {ref " +
                 std::to_string(I * 7) + "}";
        break;
      case 1:
        M.DCS = 4;
        M.Data = std::string(100, static_cast<char>(I));
        break;
      default:
        M.DCS = 8;
        // The emoji lies outside the 16-bit range and needs two UTF-16 units, while each umlaut
        // needs one.
        M.Data = "Grüße aus Köln, Termin " + std::to_string(I) + " bestätigt 😀";
        break;
    }
    // The explicit length 2 is needed because the first byte is zero and would otherwise end the
    // literal at once. As 3 and 4 share no factor, each of the three codings occurs with and
    // without this header.
    if (I % 4 == 0) M.UDH = std::string("\x00\x03", 2) + static_cast<char>(I) + "\x02\x01";
    V.push_back(std::move(M));
  }
  return V;
}

const std::vector<std::string>& PDUs() {
  static const std::vector<std::string> P = [] {
    std::vector<std::string> R;
    for (auto& M : Messages()) R.push_back(M.GetPDU());
    return R;
  }();
  return P;
}

const std::vector<std::string>& Octets() {
  static const std::vector<std::string> O = [] {
    std::vector<std::string> R;
    for (const auto& P : PDUs()) {
      std::string S;
      SMSClassUnit::HexToOctets(P, S);
      R.push_back(S);
    }
    return R;
  }();
  return O;
}

void SetItems(benchmark::State& state) { state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages); }

void BM_EncodePDUs(benchmark::State& state) {
  auto Msgs = Messages();
  for (auto _ : state)
    for (auto& M : Msgs) benchmark::DoNotOptimize(M.GetPDU());
  SetItems(state);
}

void BM_DecodePDUs(benchmark::State& state) {
  const auto& P = PDUs();
  // One object takes all the decodes, so its construction is not timed.
  SMSClassUnit::TGSMSMSClass M;
  for (auto _ : state)
    for (const auto& S : P) benchmark::DoNotOptimize(M.SetPDU(S));
  SetItems(state);
}

void BM_BareOctetsToHex(benchmark::State& state) {
  const auto& O = Octets();
  for (auto _ : state)
    for (const auto& S : O) benchmark::DoNotOptimize(SMSClassUnit::OctetsToHex(S));
  SetItems(state);
}

void BM_BareHexToOctets(benchmark::State& state) {
  const auto& P = PDUs();
  std::string Out;
  for (auto _ : state)
    for (const auto& S : P) benchmark::DoNotOptimize(SMSClassUnit::HexToOctets(S, Out));
  SetItems(state);
}

}  // namespace

BENCHMARK(BM_EncodePDUs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOctetsToHex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePDUs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareHexToOctets)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
