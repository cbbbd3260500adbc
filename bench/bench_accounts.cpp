// Account benchmark: looking up one account among 100,000 in one domain's
// account file (first, middle, last record and a missing alias: the lookup
// reads the file sequentially up to the first match), and enumerating all of
// them with the account cursor; then the same lookups and walk through the
// account list cache, which holds the whole domain in memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/AccountListCache.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"

namespace {

// Also sets MaxAccountCache in UseListCache and the lookup positions: with 100000 records the
// middle argument is 50000 and the last is 99999.
constexpr int kAccounts = 100000;
const char* const kDomain = "bench.example";

/// A server root with one domain of kAccounts user accounts, written once.
struct TBenchRoot {
  // Ends in a slash, since paths such as the config path are built by plain concatenation.
  std::string Root;
  TBenchRoot() {
    CommandUnit::InitCommandUnit();
    char Tmpl[] = "/tmp/bench_accounts_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root + "config/";
    // Clears the whole global first, so this must stay ahead of the MailPath and DBSetting
    // assignments, which it would otherwise wipe out.
    std::memset(static_cast<void*>(&StructureUnit::MailServer), 0, sizeof StructureUnit::MailServer);
    StructureUnit::MailServer.MailPath.Assign("mail\\");
    StructureUnit::MailServer.Config.EventLog.DBSetting = StructureUnit::dbStandard;
    auto L = std::make_unique<DomainUnit::TDomainList>();
    L->push_back(DomainUnit::MakeDomainEntry(kDomain));
    DomainUnit::DomainList = std::move(L);
    DomainUnit::LoadDomainTables();
    std::filesystem::create_directories(CommandUnit::ConfigPath + kDomain);
    std::vector<StructureUnit::TUserSetting> Records(kAccounts);
    for (int i = 0; i < kAccounts; ++i) {
      auto& U = Records[static_cast<size_t>(i)];
      // Zeroes the record, padding included, because its raw bytes are encoded and written to disk
      // as they stand.
      std::memset(static_cast<void*>(&U), 0, sizeof U);
      U.Attribute = StructureUnit::aaUser;
      // Two names separated by a semicolon: record 7 gets "user7;alias7". The lookups search for
      // the second one.
      U.Alias.Assign("user" + std::to_string(i) + ";alias" + std::to_string(i));
      U.MailBox.Assign("user" + std::to_string(i));
      U.Password.Assign("pw" + std::to_string(i));
      // Must come after the last field is assigned, as it works on the whole record in place.
      StructureUnit::CryptData(&U, sizeof U, 0);
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any benchmark reads it. The domain directory must already exist, as ofstream
    // does not create it.
    std::ofstream(AccountUnit::GetAccountFileName(kDomain), std::ios::binary)
        .write(reinterpret_cast<const char*>(Records.data()),
               static_cast<std::streamsize>(Records.size() * sizeof(StructureUnit::TUserSetting)));
  }
  ~TBenchRoot() { std::filesystem::remove_all(Root); }
};

// The static is built on the first call and shared by all benchmarks, so repeated runs of a
// benchmark function don't write the file again. It is destroyed at program exit, which removes
// the directory.
TBenchRoot& Bench() {
  static TBenchRoot B;
  return B;
}

void BM_LookupAccount(benchmark::State& state) {
  Bench();
  const int64_t Which = state.range(0);
  const std::string Address =
      (Which < 0 ? std::string("nobody") : "alias" + std::to_string(Which)) + "@" + kDomain;
  StructureUnit::TUserSetting U;
  for (auto _ : state) benchmark::DoNotOptimize(AccountUnit::GetLocalAccount(Address, U, false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupAccount)->Arg(0)->Arg(kAccounts / 2)->Arg(kAccounts - 1)->Arg(-1)->Unit(benchmark::kMillisecond);

void BM_EnumerateAccounts(benchmark::State& state) {
  Bench();
  // Sums over all iterations, so three full walks report 300000 items and the rate is per account,
  // not per walk.
  int64_t Records = 0;
  for (auto _ : state) {
    StructureUnit::TUserInfo Info;
    AccountUnit::InitAccounts(kDomain, Info);
    while (!AccountUnit::NextAccount(Info)) ++Records;
    AccountUnit::DoneAccounts(Info);
  }
  state.SetItemsProcessed(Records);
}
BENCHMARK(BM_EnumerateAccounts)->Unit(benchmark::kMillisecond);

// ---- Through the account list cache (built once, at the first lookup) ----

void UseListCache() {
  Bench();
  // The cache stays in place once created, so the benchmarks that read the file are registered,
  // and by default run, before those that call this.
  if (AccountUnit::AccountCache) return;
  StructureUnit::MailServer.MaxAccountCache = kAccounts;
  AccountUnit::CreateAccountListCache();
  StructureUnit::TUserSetting U;
  // This untimed lookup triggers the build, keeping its cost out of the measured loops.
  AccountUnit::GetLocalAccount(std::string("user0@") + kDomain, U, false);
}

void BM_LookupAccountListCache(benchmark::State& state) {
  UseListCache();
  const int64_t Which = state.range(0);
  const std::string Address =
      (Which < 0 ? std::string("nobody") : "alias" + std::to_string(Which)) + "@" + kDomain;
  StructureUnit::TUserSetting U;
  for (auto _ : state) benchmark::DoNotOptimize(AccountUnit::GetLocalAccount(Address, U, false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupAccountListCache)->Arg(0)->Arg(kAccounts / 2)->Arg(kAccounts - 1)->Arg(-1);

void BM_EnumerateAccountsListCache(benchmark::State& state) {
  UseListCache();
  int64_t Records = 0;
  for (auto _ : state) {
    StructureUnit::TUserInfo Info;
    AccountUnit::InitAccounts(kDomain, Info);
    while (!AccountUnit::NextAccount(Info)) ++Records;
    AccountUnit::DoneAccounts(Info);
  }
  state.SetItemsProcessed(Records);
}
BENCHMARK(BM_EnumerateAccountsListCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
