// Address benchmark: 100,000 JIDs parsed, checked and folded by the JID
// parser, beside a bare split of the same texts at "@" and "/" in the same
// run.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/XMPPConstUnit.h"

namespace {

constexpr int kJIDs = 100000;

// Addresses shaped like a server's traffic: most with node and resource,
// some bare, some with capitals, a few non-ASCII nodes.
const std::vector<std::string>& JIDs() {
  static const std::vector<std::string> List = [] {
    std::mt19937 Rng(7);
    std::vector<std::string> L;
    L.reserve(kJIDs);
    const char* Domains[] = {"example.com", "im.example.org", "Chat.Example.NET", "[2001:db8::1]"};
    for (int i = 0; i < kJIDs; ++i) {
      std::string J = (i % 10 == 0 ? "J\xc3\xbcrgen" : "user") + std::to_string(i) + "@" + Domains[Rng() % 4];
      if (i % 3 != 0) J += "/resource-" + std::to_string(Rng() % 1000);
      L.push_back(std::move(J));
    }
    return L;
  }();
  return List;
}

void BM_ParseJID(benchmark::State& State) {
  const auto& L = JIDs();
  XMPPConstUnit::TJID J;
  for (auto _ : State) {
    int Valid = 0;
    for (const std::string& S : L) Valid += XMPPConstUnit::ParseJID(S, J);
    benchmark::DoNotOptimize(Valid);
  }
  State.SetItemsProcessed(State.iterations() * kJIDs);
}

void BM_BareSplit(benchmark::State& State) {
  const auto& L = JIDs();
  for (auto _ : State) {
    std::size_t Total = 0;
    for (const std::string& S : L) {
      std::string_view V = S, Resource;
      if (const std::size_t Slash = V.find('/'); Slash != std::string_view::npos) {
        Resource = V.substr(Slash + 1);
        V = V.substr(0, Slash);
      }
      std::string_view Node;
      if (const std::size_t At = V.find('@'); At != std::string_view::npos) {
        Node = V.substr(0, At);
        V = V.substr(At + 1);
      }
      std::string N(Node), D(V), R(Resource);
      Total += N.size() + D.size() + R.size();
    }
    benchmark::DoNotOptimize(Total);
  }
  State.SetItemsProcessed(State.iterations() * kJIDs);
}

}  // namespace

BENCHMARK(BM_ParseJID)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSplit)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
