// Directory cache scan benchmark: a wave over a store of 100,000 files in
// 5,000 folders (50 domains of 100 accounts, 20 files each), first into an
// empty table (every row inserted) and then again (every row updated),
// beside a bare `find` and `du` of the same tree in the same run. The waves
// run without pauses, so that the figures are the cost of the walk and of
// the statements.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "db/DirectoryCacheUnit.h"

namespace fs = std::filesystem;
using DirectoryCacheUnit::TDirectoryCache;
using StructureUnit::MailServer;

namespace {

constexpr int CDomains = 50, CAccounts = 100, CFiles = 20;

struct TStore {
  std::string Root, Mail;
};

const TStore& Store() {
  // Never destroyed: the handler that removes the folder runs after the
  // statics' destructors.
  static const TStore& S = *[] {
    auto* P = new TStore;
    TStore& R = *P;
    R.Root = (fs::temp_directory_path() / ("zandrel-bench-dcscan-" + std::to_string(::getpid()))).string() + "/";
    R.Mail = R.Root + "mail/";
    fs::remove_all(R.Root);
    const std::string Body(2048, 'm');
    for (int D = 0; D < CDomains; ++D)
      for (int A = 0; A < CAccounts; ++A) {
        const std::string Dir = R.Mail + "dom" + std::to_string(D) + ".test/user" + std::to_string(A) + "/";
        fs::create_directories(Dir);
        for (int F = 0; F < CFiles; ++F)
          std::ofstream(Dir + std::to_string(F) + ".imap", std::ios::binary) << Body;
      }
    CommandUnit::InstallPath = R.Root;
    MailServer.MailPath.Assign("mail\\");
    MailServer.DirectoryCacheConnectionString.Assign(R.Root + "dircache.db;;;;;3");
    MailServer.DirectoryCacheLogging = StructureUnit::ltNo;
    std::atexit([] { std::error_code EC; fs::remove_all(Store().Root, EC); });
    return P;
  }();
  return S;
}

// One wave of the mail root; a fresh table first unless Rescan.
void Wave(benchmark::State& State, bool Rescan) {
  const TStore& S = Store();
  for (auto _ : State) {
    State.PauseTiming();
    if (!Rescan) fs::remove(S.Root + "dircache.db");
    auto Cache = std::make_unique<TDirectoryCache>();
    if (!Cache->DBCacheInit()) {
      State.SkipWithError("the directory cache's database could not be made ready");
      return;
    }
    if (Rescan && !Cache->DoWave(S.Mail, 1 << 30, 1, "")) State.SkipWithError("first wave failed");
    State.ResumeTiming();
    if (!Cache->DoWave(S.Mail, 1 << 30, 1, "")) State.SkipWithError("wave failed");
    State.PauseTiming();
    Cache.reset();
    State.ResumeTiming();
  }
  State.counters["files"] = CDomains * CAccounts * CFiles;
  State.counters["folders"] = CDomains * CAccounts + CDomains;
}

void BM_WaveIntoEmptyTable(benchmark::State& State) { Wave(State, false); }
void BM_WaveOverStoredRows(benchmark::State& State) { Wave(State, true); }

void Command(benchmark::State& State, const std::string& Cmd) {
  const TStore& S = Store();
  for (auto _ : State) {
    if (std::system((Cmd + " '" + S.Mail + "' > /dev/null").c_str()) != 0) State.SkipWithError(Cmd.c_str());
  }
}

void BM_BareFind(benchmark::State& State) { Command(State, "find"); }
void BM_BareDu(benchmark::State& State) { Command(State, "du -s"); }

}  // namespace

BENCHMARK(BM_WaveIntoEmptyTable)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WaveOverStoredRows)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BareFind)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareDu)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
