// Dial-plan evaluation of one request over 1,000 rules (the last one
// matches), beside a bare loop of the same pattern tests over the same
// patterns. The difference is what the dial plan adds around its pattern
// tests: the snapshot, the rule conditions and the forwarding.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "voip/SIPDialPlan.h"
#include "voip/SIPRules.h"
#include "voip/SIPUnit.h"

namespace {

constexpr int kRules = 1000;

std::shared_ptr<SIPUnit::TSIPRulesData> MakePlan() {
  auto D = std::make_shared<SIPUnit::TSIPRulesData>();
  for (int I = 0; I < kRules; ++I) {
    SIPUnit::TSIPRule R;
    R.Title = "rule " + std::to_string(I);
    R.Number = I + 1 < kRules ? "^9" + std::to_string(1000 + I) + "[0-9]*@" : "^5[0-9][0-9]@";
    R.Target = "101@example.com;102@example.com";
    D->Rules.push_back(R);
  }
  return D;
}

SIPUnit::TSIPInfo Request() {
  SIPUnit::TSIPInfo Info;
  Info.Data =
      "INVITE sip:500@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.9:5062;branch=z9hG4bKb1\r\n"
      "From: <sip:alice@example.com>;tag=a1\r\nTo: <sip:500@example.com>\r\nCall-ID: bench-1\r\n"
      "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  Info.Command = "INVITE";
  Info.URI = "sip:500@example.com";
  Info.URIAddress = "500@example.com";
  return Info;
}

void BM_DialPlanProcess(benchmark::State& State) {
  SIPUnit::SIPRules.Set(MakePlan());
  for (auto _ : State) {
    SIPUnit::TSIPInfo Info = Request();
    benchmark::DoNotOptimize(SIPUnit::TSIPRulesObject::Process(Info, nullptr, 1, -1, 0));
    if (Info.Targets.size() != 2) State.SkipWithError("the last rule did not forward");
  }
  SIPUnit::SIPRules.Set(nullptr);
  State.SetItemsProcessed(State.iterations() * kRules);
}
BENCHMARK(BM_DialPlanProcess)->Unit(benchmark::kMicrosecond);

void BM_BarePatternLoop(benchmark::State& State) {
  const auto Plan = MakePlan();
  const SIPUnit::TSIPInfo Info = Request();
  for (auto _ : State) {
    int Matches = 0;
    for (const SIPUnit::TSIPRule& R : Plan->Rules)
      Matches += SIPUnit::SIPURIMatch(Info.URIAddress, R.Number, R.Regex, R.URINotRegistered) ? 1 : 0;
    benchmark::DoNotOptimize(Matches);
  }
  State.SetItemsProcessed(State.iterations() * kRules);
}
BENCHMARK(BM_BarePatternLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
