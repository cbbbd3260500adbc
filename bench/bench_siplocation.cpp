// Registrar look-ups among 10,000 accounts with one binding each: the
// location of an address (lock, lower-casing, table look-up), the location
// of a source address and port (a walk over every binding), beside a bare
// std::unordered_map look-up of the same lower-case keys.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "voip/SIPUnit.h"

namespace {

// Fills one location service with 10,000 accounts and times finding them by address and by source
// port, with a plain hash map as the yardstick. The service is built on first use and shared by
// both of its benchmarks. All three runs follow the same pre-drawn list of 4,096 account numbers,
// so they ask for the same accounts in the same order.
constexpr int kAccounts = 10000;

std::string Address(int I) { return "User" + std::to_string(I) + "@Example.com"; }

SIPUnit::TSIPLocationService& Service() {
  static SIPUnit::TSIPLocationService* S = [] {
    // Never deleted, so no destructor runs for it at exit.
    auto* Made = new SIPUnit::TSIPLocationService;
    for (int I = 0; I < kAccounts; ++I) {
      SIPUnit::TSIPInfo Info;
      // The bindings share one IP address and differ by port, 10000 to 19999, which fits the
      // 16-bit RemotePort.
      const std::string Port = std::to_string(10000 + I);
      Info.Data = "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:" + Port +
                  ";branch=z9hG4bK1\r\nCall-ID: c" + Port + "\r\nContact: <sip:user@10.0.0.1:" + Port +
                  ">\r\nExpires: 3600\r\n\r\n";
      Info.RemoteAddress = "10.0.0.1";
      Info.RemotePort = static_cast<uint16_t>(10000 + I);
      Info.Transport = "UDP";
      Made->Add(Info, "c" + Port, Address(I), "user" + std::to_string(I), "example.com", nullptr, false);
    }
    return Made;
  }();
  return *S;
}

const std::vector<int>& Order() {
  static const std::vector<int> V = [] {
    std::mt19937 Rng(3);
    // The size is a power of two, so the mask 4095 in the loops wraps the index: 4095 is followed
    // by 0.
    std::vector<int> Out(4096);
    for (int& X : Out) X = static_cast<int>(Rng() % kAccounts);
    return Out;
  }();
  return V;
}

void BM_FindByAddress(benchmark::State& State) {
  auto& S = Service();
  std::vector<std::string> Keys;
  for (int I : Order()) Keys.push_back(Address(I));
  std::size_t N = 0;
  for (auto _ : State) {
    // Taken inside the loop, so each look-up also pays for locking and unlocking.
    rtl::TCriticalSectionScope Guard(S.CS);
    benchmark::DoNotOptimize(S.Find(Keys[N++ & 4095]));
  }
}
BENCHMARK(BM_FindByAddress);

void BM_FindBySource(benchmark::State& State) {
  auto& S = Service();
  std::size_t N = 0;
  for (auto _ : State) benchmark::DoNotOptimize(S.FindIPPortURI("10.0.0.1", 10000 + Order()[N++ & 4095], nullptr));
}
BENCHMARK(BM_FindBySource);

void BM_BareUnorderedMap(benchmark::State& State) {
  std::unordered_map<std::string, int> Map;
  // Lower-casing is done here and for Keys before the timing, which leaves only the map's own work
  // in the loop.
  for (int I = 0; I < kAccounts; ++I) Map.emplace(rtl::LowerCase(Address(I)), I);
  std::vector<std::string> Keys;
  for (int I : Order()) Keys.push_back(rtl::LowerCase(Address(I)));
  std::size_t N = 0;
  for (auto _ : State) benchmark::DoNotOptimize(Map.find(Keys[N++ & 4095]));
}
BENCHMARK(BM_BareUnorderedMap);

}  // namespace

BENCHMARK_MAIN();
