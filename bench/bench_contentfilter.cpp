// Content-filter benchmark: a rule set of 100 rules with 4 header conditions
// each (subject word lists, sender and recipient tests, a custom header, the
// size), all decided for one message per iteration the way the delivery
// engine does (no rule matches, so every first condition of each rule runs
// and the OR-joined rest too), beside a bare loop of the same string tests on
// header texts read and lower-cased beforehand (so the baseline reads no
// file and decodes nothing). Counters give messages per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "filters/ContentFilterUnit.h"
#include "smtp/SMTPUnitRecord.h"

namespace {

using namespace ContentFilterUnit;
using namespace StructureUnit;

struct TBenchSet {
  std::string Root, File;
  std::unique_ptr<SMTPUnit::TSMTPConnection> R;
  TContentFilterRules Rules;
  TBenchSet() {
    CommandUnit::InitCommandUnit();
    char Tmpl[] = "/tmp/bench_contentfilter_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root;
    std::memset(static_cast<void*>(&StructureUnit::MailServer), 0, sizeof StructureUnit::MailServer);
    File = Root + "m.eml";
    std::ofstream(File, std::ios::binary)
        << "Received: from mx.example.net\r\n\tby mail.example.com; Thu, 17 Dec 2026 10:00:00 +0100\r\n"
           "From: =?ISO-8859-1?Q?J=F6rg_M=FCller?= <joerg@example.net>\r\n"
           "To: \"Jane Doe\" <jane@example.com>, Bob <bob@other.org>\r\n"
           "Subject: Quarterly report for the board meeting\r\n"
           "X-Mailer: Bench 1.0\r\nMessage-Id: <bench@example.net>\r\n\r\n"
        << std::string(20000, 'x') << "\r\n";
    R = SMTPUnit::NewSMTPConnection();
    R->FileName.Assign(File);
    R->From.Assign("<joerg@example.net>");
    R->Recipient = "<jane@example.com>;<bob@other.org>;";
    R->Recipients = 2;
    R->Size = 20400;
    for (int I = 0; I < 100; ++I) {
      TContentFilterItem& Rule = Rules.emplace_back();
      Rule.Active = true;
      Rule.Title = "rule " + std::to_string(I);
      auto Add = [&](THeaderType H, TContainType Op, std::string V, bool And) {
        TContentFilterCondition& C = Rule.Conditions.emplace_back();
        C.HeaderType = H;
        C.ContainType = Op;
        C.Contain = std::move(V);
        C.OperatorAnd = And;
      };
      const std::string N = std::to_string(I);
      Add(htSubject, ctContainList, "lottery" + N + ";casino" + N + ";winner" + N, false);
      Add(htFrom, ctContain, "spammer" + N + "@", false);
      Add(htCustom, ctIs, "X-Mailer: BulkMail " + N, false);
      Add(htSizeGreater, ctIs, std::to_string(1000000 + I), false);
    }
  }
  ~TBenchSet() {
    R.reset();
    std::error_code EC;
    std::filesystem::remove_all(Root, EC);
  }
};

void BM_RuleSetPerMessage(benchmark::State& State) {
  TBenchSet S;
  for (auto _ : State) {
    int Matches = 0;
    for (TContentFilterItem& Rule : S.Rules) {
      TContentFilterRecord CFR;
      Matches += CheckContentFilterConditions(*S.R, Rule.Conditions, CFR, Rule.Title);
    }
    benchmark::DoNotOptimize(Matches);
  }
  State.counters["messages/s"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RuleSetPerMessage)->Unit(benchmark::kMicrosecond);

void BM_BareStringTests(benchmark::State& State) {
  TBenchSet S;
  auto Lower = [](std::string V) {
    std::transform(V.begin(), V.end(), V.begin(), [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
    return V;
  };
  const std::string Subject = Lower("Quarterly report for the board meeting");
  const std::string From = Lower("Jörg Müller <joerg@example.net>");
  const std::string Mailer = Lower("Bench 1.0");
  const int32_t Size = S.R->Size;
  for (auto _ : State) {
    int Matches = 0;
    for (int I = 0; I < 100; ++I) {
      const std::string N = std::to_string(I);
      bool M = false;
      for (const std::string& W : {"lottery" + N, "casino" + N, "winner" + N}) M = M || Subject.find(W) != std::string::npos;
      M = M || From.find("spammer" + N + "@") != std::string::npos;
      M = M || Mailer == "bulkmail " + N;
      M = M || Size >= 1000000 + I;
      Matches += M;
    }
    benchmark::DoNotOptimize(Matches);
  }
  State.counters["messages/s"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareStringTests)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
