// Mailbox-name benchmark: resolving 10,000 folder names of one mailbox to
// their folders (general and specific stage, as delivery into a named
// folder does), own folders and the same folders reached by another user
// through the shared-account prefix, beside a bare stat of the same folders.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "messaging/IMAPShared.h"

namespace {

constexpr int kFolders = 10000;
// The addresses below spell this domain out, so a change here must be made there too.
const char* const kDomain = "bench.example";

/// A server root with two user accounts; the first has kFolders folders.
struct TBenchRoot {
  // Box is joined to folder names without a separator, so it has to end with one.
  std::string Root, Box;
  // Names relative to the mailbox, inbox/f0 to inbox/f9999, used both to create the folders and to
  // resolve them.
  std::vector<std::string> Names;
  StructureUnit::TUserSetting Owner{}, Viewer{};
  // The order matters: paths and cleared settings first, then the domain, then the accounts in it,
  // and last the folders under the owner's mailbox path.
  TBenchRoot() {
    CommandUnit::InitCommandUnit();
    char Tmpl[] = "/tmp/bench_mailboxinfo_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root + "config/";
    std::filesystem::create_directories(CommandUnit::ConfigPath + kDomain);
    std::memset(static_cast<void*>(&StructureUnit::MailServer), 0, sizeof StructureUnit::MailServer);
    StructureUnit::MailServer.MailPath.Assign("mail\\");
    StructureUnit::MailServer.Config.EventLog.DBSetting = StructureUnit::dbStandard;
    auto L = std::make_unique<DomainUnit::TDomainList>();
    L->push_back(DomainUnit::MakeDomainEntry(kDomain));
    DomainUnit::DomainList = std::move(L);
    DomainUnit::LoadDomainTables();
    for (const char* Alias : {"owner", "viewer"}) {
      StructureUnit::TUserSetting U;
      std::memset(static_cast<void*>(&U), 0, sizeof U);
      U.Attribute = StructureUnit::aaUser;
      U.Alias.Assign(Alias);
      U.MailBox.Assign(Alias);
      U.Password.Assign("pw");
      U.AccountType = StructureUnit::atIMAPPOP3;
      int32_t Index = -1;
      // There is no benchmark state here to report an error to, and without both accounts nothing
      // could be measured, so the program stops.
      if (!AccountUnit::SaveAccount(kDomain, U, Index, "bench")) std::abort();
    }
    // Read back by address, so the benchmarks work with the accounts as the lookup returns them,
    // not with the records filled in above.
    Owner = Lookup("owner@bench.example");
    Viewer = Lookup("viewer@bench.example");
    Box = AccountUnit::GetEmailMailboxPath("owner@bench.example", false);
    for (int I = 0; I < kFolders; ++I) {
      Names.push_back("inbox/f" + std::to_string(I));
      std::filesystem::create_directories(Box + Names.back());
    }
  }
  ~TBenchRoot() { std::filesystem::remove_all(Root); }
  // Zeroes the record before the lookup fills it; an unknown address ends the program.
  static StructureUnit::TUserSetting Lookup(const std::string& Email) {
    StructureUnit::TUserSetting U;
    std::memset(static_cast<void*>(&U), 0, sizeof U);
    if (!AccountUnit::GetLocalAccount(Email, U, true)) std::abort();
    return U;
  }
};

// One fixture for all three benchmarks, so the accounts and 10,000 folders are made once, outside
// the timed loops.
TBenchRoot& Fixture() {
  static TBenchRoot R;
  return R;
}

void BM_ResolveOwnFolders(benchmark::State& State) {
  TBenchRoot& R = Fixture();
  for (auto _ : State)
    for (const std::string& Name : R.Names) {
      // New for each name, so no result carries over from the one before.
      IMAPUnit::TMailboxInfo M;
      // The general stage fills M.General, which the specific stage takes as input; when the first
      // fails, the second is not called.
      if (!IMAPShared::GetGeneralMailboxInfo(R.Owner, "owner@bench.example", Name, M.General, false) ||
          !IMAPShared::GetSpecificMailboxInfo(M.General, M.Specific))
        State.SkipWithError("not resolved");
      benchmark::DoNotOptimize(M.Specific.FullFolderPath);
    }
  State.SetItemsProcessed(State.iterations() * kFolders);
}

void BM_ResolveUserShareFolders(benchmark::State& State) {
  TBenchRoot& R = Fixture();
  std::vector<std::string> Shared;
  for (const std::string& Name : R.Names) Shared.push_back("~owner@bench.example/" + Name);
  for (auto _ : State)
    for (const std::string& Name : Shared) {
      IMAPUnit::TMailboxInfo M;
      if (!IMAPShared::GetGeneralMailboxInfo(R.Viewer, "viewer@bench.example", Name, M.General, false) ||
          !IMAPShared::GetSpecificMailboxInfo(M.General, M.Specific))
        State.SkipWithError("not resolved");
      benchmark::DoNotOptimize(M.Specific.FullFolderPath);
    }
  State.SetItemsProcessed(State.iterations() * kFolders);
}

void BM_BareStat(benchmark::State& State) {
  TBenchRoot& R = Fixture();
  std::vector<std::string> Paths;
  // The trailing slash makes stat accept only a directory.
  for (const std::string& Name : R.Names) Paths.push_back(R.Box + Name + "/");
  for (auto _ : State)
    for (const std::string& P : Paths) {
      struct stat St;
      benchmark::DoNotOptimize(::stat(P.c_str(), &St));
    }
  // Counts folders, not passes: a pass shown as 20 ms means 2 microseconds per folder, in all
  // three benchmarks alike.
  State.SetItemsProcessed(State.iterations() * kFolders);
}

BENCHMARK(BM_ResolveOwnFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveUserShareFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareStat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
