// Groupware transaction benchmark on SQLite: 10,000 session transactions of
// one contact-sized ContactItem insert each, through the engine's path
// (`TransactionLock`, `TransactionDoQuery`, `TransactionUnlock`: queue, then
// BEGIN / statement / COMMIT on the pooled groupware query), beside the
// same 10,000 BEGIN / insert / COMMIT runs with the bare sqlite3 C API
// (same statement texts, same pragmas) in the same run. Each benchmark
// starts from a fresh database file with the groupware schema.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BareSqliteBaseline.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWHelperUnit.h"

namespace {

constexpr int kTransactions = 10000;

std::filesystem::path BenchFile(const std::string& Name) {
  const auto Dir = std::filesystem::temp_directory_path() / ("zandrel-bench-gwtx-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  const auto P = Dir / Name;
  std::filesystem::remove(P);
  return P;
}

std::vector<std::string> Statements() {
  std::vector<std::string> R;
  R.reserve(kTransactions);
  for (int I = 0; I < kTransactions; ++I) R.push_back(benchbase::ContactInsert(I));
  return R;
}

void BM_EngineTransactions(benchmark::State& State) {
  const std::vector<std::string> SQL = Statements();
  CommandUnit::ProcessCriticalSections(true);
  for (auto _ : State) {
    State.PauseTiming();
    const std::string Path = BenchFile("engine.db").string();
    StructureUnit::MailServer.CalendarConnectionString.Assign(Path + ";;;;;3");
    StructureUnit::MailServer.CalendarCacheCount = 4;
    CalendarDB::DBDoneConnection();
    CalendarDB::CalendarDBType = DBTypes::dbtSQLite;
    CalendarDB::CalendarDBDetails = DBTypes::ProcessDBDetails(DBTypes::dbtSQLite);
    CalendarCore::InitGroupwareSQL(DBTypes::dbtSQLite);
    GWHelperUnit::InitGWHelperSQL(DBTypes::dbtSQLite);
    if (!CalendarCore::CreateGroupwareTables()) State.SkipWithError("schema");
    GWHelperUnit::TGWSessionObject* S = GWHelperUnit::CreateGWSessionObject(false);
    State.ResumeTiming();
    for (const std::string& Q : SQL) {
      GWHelperUnit::TransactionLock(*S);
      GWHelperUnit::TransactionDoQuery(*S, Q, false);
      if (!GWHelperUnit::TransactionUnlock(*S, false)) State.SkipWithError("commit failed");
    }
    State.PauseTiming();
    GWHelperUnit::DoneSessionObjects();
    CalendarDB::DBDoneConnection();
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * kTransactions);
}
BENCHMARK(BM_EngineTransactions)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareSqlite3Transactions(benchmark::State& State) {
  benchbase::RunBareSqlite3Transactions(State, Statements(), BenchFile("bare.db").string());
}
BENCHMARK(BM_BareSqlite3Transactions)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
