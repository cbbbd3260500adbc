// Roster benchmark: a 1,000-item "roster.dat" loaded and saved (URL-encoded
// fields, duplicate check, the file's lock) beside a bare read and a bare
// write of the same file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "messaging/IMUnitRoster.h"

namespace {

// Four benchmarks share one fixture, built on first use, which writes a roster file under a fresh
// temporary directory and keeps a copy of its bytes. Loads and bare reads work on that file; saves
// and bare writes replace it, the latter with the kept bytes, so the file must stay whole from one
// benchmark to the next.
constexpr int kItems = 1000;

struct TBenchRoster {
  std::string Root, Path, File, Text;
  TBenchRoster() {
    CommandUnit::InitCommandUnit();
    // A writable array, because mkdtemp replaces the X's in place.
    char Tmpl[] = "/tmp/bench_roster_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root + "config/";
    // Must come before MailPath is assigned, or the path would be wiped too.
    std::memset(static_cast<void*>(&StructureUnit::MailServer), 0, sizeof StructureUnit::MailServer);
    StructureUnit::MailServer.MailPath.Assign("mail\\");
    Path = Root + "mail/bench.example/alice/~im/";
    File = Path + "roster.dat";
    IMUnit::TRoster R;
    for (int I = 0; I < kItems; ++I) {
      IMUnit::TRosterItem Item;
      Item.JID = "contact" + std::to_string(I) + "@example" + std::to_string(I % 17) + ".org";
      Item.Name = "Contact Number " + std::to_string(I);
      // Items 0, 3, 6 and so on get two groups, the others one.
      Item.Groups = I % 3 ? "Friends;;" : "Work;;Friends;;";
      Item.SubscriptionValue = I % 4;
      R.push_back(Item);
    }
    if (!IMUnit::SaveRoster(Path, R)) std::abort();
    // Read back in binary so that BM_BareWrite writes exactly as many bytes as SaveRoster
    // produced.
    std::ifstream In(File, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    Text = S.str();
  }
  ~TBenchRoster() { std::filesystem::remove_all(Root); }
};

TBenchRoster& Bench() {
  // Each benchmark calls this before its loop, so building the fixture is never timed; the
  // directory is removed at program exit.
  static TBenchRoster B;
  return B;
}

void BM_LoadRoster(benchmark::State& State) {
  TBenchRoster& B = Bench();
  IMUnit::TRoster R;
  for (auto _ : State) {
    IMUnit::LoadRoster(B.Path, R);
    benchmark::DoNotOptimize(R.data());
  }
  // R is reused by each load, so an exact count also shows that items don't pile up across
  // iterations.
  if (R.size() != kItems) State.SkipWithError("roster not read whole");
}
BENCHMARK(BM_LoadRoster);

void BM_BareRead(benchmark::State& State) {
  TBenchRoster& B = Bench();
  for (auto _ : State) {
    std::ifstream In(B.File, std::ios::binary);
    std::string S((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(S.data());
  }
}
BENCHMARK(BM_BareRead);

void BM_SaveRoster(benchmark::State& State) {
  TBenchRoster& B = Bench();
  IMUnit::TRoster R;
  IMUnit::LoadRoster(B.Path, R);
  for (auto _ : State) benchmark::DoNotOptimize(IMUnit::SaveRoster(B.Path, R));
}
BENCHMARK(BM_SaveRoster);

void BM_BareWrite(benchmark::State& State) {
  TBenchRoster& B = Bench();
  for (auto _ : State) {
    // The stream closes at the end of each iteration, so flushing to the file is timed too.
    std::ofstream Out(B.File, std::ios::binary | std::ios::trunc);
    Out << B.Text;
  }
}
BENCHMARK(BM_BareWrite);

}  // namespace

BENCHMARK_MAIN();
