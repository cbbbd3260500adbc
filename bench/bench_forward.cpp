// Forwarding benchmark: 1,000 remote recipients in 100 domains turned into
// outgoing queue files (grouping, envelope lines, SRS return path, the
// write under a temporary name and the rename), beside a bare write of the
// same files (envelope text made once, then each file written and renamed
// the same way). Counters give queue files per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "smtp/SMTPUnit.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRecipients = 1000;
constexpr int kDomains = 100;
// Equals kRecipients / kDomains, so that the recipients of one domain fill exactly one queue file.
// The files/s counters assume kDomains files per iteration, so the three constants have to change
// together.
constexpr int kGroup = 10;

struct TBenchRoot {
  std::string Root, Spool, List, Message;
  TBenchRoot() {
    CommandUnit::InitCommandUnit();
    char Tmpl[] = "/tmp/bench_forward_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root + "config/";
    CommandUnit::OutgoingPath = Root + "outgoing/";
    CommandUnit::RetryPath = Root + "retry/";
    // Has to come before the assignments below, which it would otherwise wipe out.
    std::memset(static_cast<void*>(&StructureUnit::MailServer), 0, sizeof StructureUnit::MailServer);
    auto& M = StructureUnit::MailServer;
    M.MailPath.Assign("mail\\");
    M.LogPath.Assign("logs\\");
    M.Config.System.UseDNS = true;
    M.MaxMTARecipients = kGroup;
    M.SRS = true;
    M.SRSKey.Assign("bench-key");
    fs::create_directories(CommandUnit::ConfigPath);
    Message = "From: <sender@foreign.net>\r\nSubject: benchmark\r\n\r\n" + std::string(20000, 'x') + "\r\n";
    Spool = Root + "message.tmp";
    std::ofstream(Spool, std::ios::binary) << Message;
    // Recipient i goes to domain i % 100, so neighbours in the list never share a domain: r0@d0,
    // r1@d1 and so on, with r100@d0 a hundred entries later. Grouping has to gather each domain
    // from across the whole list.
    for (int i = 0; i < kRecipients; ++i)
      List += "r" + std::to_string(i) + "@d" + std::to_string(i % kDomains) + ".example;";
  }
  ~TBenchRoot() { fs::remove_all(Root); }
  // Also makes the outgoing folder the first time, as the constructor does not create it; both
  // benchmarks need this call before they write.
  void Clear() {
    fs::remove_all(CommandUnit::OutgoingPath);
    fs::create_directories(CommandUnit::OutgoingPath);
  }
};

TBenchRoot& Bench() {
  // Built on first use and destroyed at normal exit, when the destructor removes the folder.
  static TBenchRoot B;
  return B;
}

void BM_HandleForwards(benchmark::State& state) {
  TBenchRoot& B = Bench();
  for (auto _ : state) {
    state.PauseTiming();
    B.Clear();
    auto C = SMTPUnit::NewSMTPConnection();
    C->FileName = B.Spool;
    C->From = "<sender@foreign.net>";
    // Nothing was received over this connection, so the size is set by hand to match the spool
    // file.
    C->Size = static_cast<int32_t>(B.Message.size());
    state.ResumeTiming();
    benchmark::DoNotOptimize(SMTPUnit::HandleForwards(*C, B.List, "", false, true, false));
    // Resetting the connection is kept out of the timing, like clearing the folder and making the
    // connection.
    state.PauseTiming();
    SMTPUnit::ResetData(*C, true, true);
    state.ResumeTiming();
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(kDomains) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandleForwards)->Unit(benchmark::kMillisecond);

void BM_BareQueueFileWrite(benchmark::State& state) {
  TBenchRoot& B = Bench();
  std::vector<std::string> Envelopes;
  for (int d = 0; d < kDomains; ++d) {
    // A fixed text in the form of an SRS address, so the baseline computes no hash.
    std::string E = "From: <SRS0+0123456789abcdef=AA=foreign.net=sender@example.com>\r\n";
    // Steps through one domain's recipients: d = 7 gives r7, r107 and so on up to r907, ten in
    // all.
    for (int i = d; i < kRecipients; i += kDomains)
      E += "To: <r" + std::to_string(i) + "@d" + std::to_string(d) + ".example>\r\n";
    Envelopes.push_back(std::move(E));
  }
  for (auto _ : state) {
    state.PauseTiming();
    B.Clear();
    state.ResumeTiming();
    for (int d = 0; d < kDomains; ++d) {
      const std::string Name = CommandUnit::OutgoingPath + std::to_string(d);
      {
        // The inner block closes both streams before the rename, so the buffered text is in the
        // file when it gets its final name.
        std::ofstream Out(Name + ".tm$", std::ios::binary);
        std::ifstream In(B.Spool, std::ios::binary);
        Out << Envelopes[d] << In.rdbuf();
      }
      std::rename((Name + ".tm$").c_str(), (Name + ".tmp").c_str());
    }
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(kDomains) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareQueueFileWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
