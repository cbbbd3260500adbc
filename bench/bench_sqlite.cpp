// Database-layer benchmark on SQLite: 100,000 rows inserted in one
// transaction and read back through `DBInterface::TDBQuery`, beside the
// same work done with the bare sqlite3 C API in the same run: once with the
// same statement texts (`sqlite3_exec` per row, as the layer runs text) and
// once with one prepared statement and bound values (the best case of the
// C API). Each iteration starts from an empty table in a file in a
// temporary folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "platform/rtl/DB.h"

namespace {

// Times the same job done three ways: empty a table, insert 100,000 rows in one transaction, then
// read them back and add up the text lengths. The layer and the bare exec run send identical
// statement texts, while the prepared run binds its values. Each benchmark opens its own database
// file before the timing and deletes the shared folder afterwards, so they have to run one after
// another.
constexpr int kRows = 100000;

std::filesystem::path BenchFile(const char* Name) {
  // The process id keeps two runs started at the same time out of each other's folder, and the
  // folder is made again whenever an earlier benchmark has removed it.
  const auto Dir = std::filesystem::temp_directory_path() / ("zandrel-bench-sqlite-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  return Dir / Name;
}

// The apostrophe would end an SQL literal early, so the statement texts rely on FormatDBString,
// while the bound values need no quoting.
std::string RowName(int I) { return "name " + std::to_string(I) + " it's"; }

std::string InsertText(int I) {
  return "INSERT INTO t (id, name, v) VALUES (" + std::to_string(I) + ", '" +
         DBTypes::FormatDBString(RowName(I), DBTypes::TDBDetails{}) + "', " + std::to_string(I * 7) + ")";
}

// The same pragmas as the layer's SQLite back end sets on connect.
void BareOpen(sqlite3** DB, const std::string& Path) {
  if (sqlite3_open(Path.c_str(), DB) != SQLITE_OK) std::abort();
  // Waits up to two seconds for a locked database before reporting it as busy.
  sqlite3_busy_timeout(*DB, 2000);
  // With synchronous off SQLite does not wait for the disk to confirm its writes, so the runs
  // compare code more than storage.
  sqlite3_exec(*DB,
               "PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY; PRAGMA read_uncommitted = 1; "
               "PRAGMA foreign_keys = ON;",
               nullptr, nullptr, nullptr);
}

void BareExec(sqlite3* DB, const std::string& SQL) {
  char* Err = nullptr;
  // The message text is allocated by SQLite and has to be released with sqlite3_free. A failed
  // statement ends the program, so no figure comes from a broken run.
  if (sqlite3_exec(DB, SQL.c_str(), nullptr, nullptr, &Err) != SQLITE_OK) {
    sqlite3_free(Err);
    std::abort();
  }
}

int64_t BareReadBack(sqlite3* DB) {
  sqlite3_stmt* S = nullptr;
  sqlite3_prepare_v2(DB, "SELECT id, name, v FROM t", -1, &S, nullptr);
  int64_t Sum = 0;
  while (sqlite3_step(S) == SQLITE_ROW) {
    // The column pointers are valid only until the next step, hence the copies. Building a string
    // from a null pointer is not allowed, but no column here is NULL because each insert sets all
    // three. SQLite converts the two integer columns to text.
    const std::string Id(reinterpret_cast<const char*>(sqlite3_column_text(S, 0)));
    const std::string Name(reinterpret_cast<const char*>(sqlite3_column_text(S, 1)));
    const std::string V(reinterpret_cast<const char*>(sqlite3_column_text(S, 2)));
    Sum += static_cast<int64_t>(Id.size() + Name.size() + V.size());
  }
  // Must come before the connection is closed, as sqlite3_close refuses while a statement is still
  // open.
  sqlite3_finalize(S);
  return Sum;
}

void BM_TDBQuery_InsertAndRead(benchmark::State& State) {
  const auto Path = BenchFile("layer.db");
  std::filesystem::remove(Path);
  auto Q = DBInterface::TDBQueryCache::GetQueryWithoutCache("", Path.string() + ";;;;;3");
  if (!Q) {
    State.SkipWithError("cannot open the database");
    return;
  }
  auto Exec = [&](const std::string& SQL) {
    Q->SetSQL(SQL);
    Q->ExecSQL(false, false);
  };
  // Created once, outside the loop. Each iteration then empties the table, and that deletion is
  // part of the measured time.
  Exec("CREATE TABLE t (id INTEGER, name TEXT, v INTEGER)");
  int64_t Sum = 0;
  for (auto _ : State) {
    Exec("DELETE FROM t");
    // Without a transaction around the loop each insert would be committed by itself, and the
    // commits would swamp the cost of the statements.
    Q->BeginTransaction();
    for (int I = 0; I < kRows; ++I) Exec(InsertText(I));
    Q->Commit();
    Q->SetSQL("SELECT id, name, v FROM t");
    Q->Open();
    for (; !Q->Eof(); Q->Next())
      Sum += static_cast<int64_t>(Q->FieldUTF8ByIndex(0).size() + Q->FieldUTF8ByIndex(1).size() +
                                  Q->FieldUTF8ByIndex(2).size());
    Q->Close();
  }
  benchmark::DoNotOptimize(Sum);
  // The query is given up before the folder with its database file is deleted.
  DBInterface::TDBQueryCache::CloseQueryWithoutCache(Q);
  std::filesystem::remove_all(Path.parent_path());
  State.SetItemsProcessed(State.iterations() * kRows);
}

void BM_BareExec_InsertAndRead(benchmark::State& State) {
  const auto Path = BenchFile("bare-exec.db");
  std::filesystem::remove(Path);
  sqlite3* DB = nullptr;
  BareOpen(&DB, Path.string());
  BareExec(DB, "CREATE TABLE t (id INTEGER, name TEXT, v INTEGER)");
  int64_t Sum = 0;
  for (auto _ : State) {
    BareExec(DB, "DELETE FROM t");
    BareExec(DB, "BEGIN");
    for (int I = 0; I < kRows; ++I) BareExec(DB, InsertText(I));
    BareExec(DB, "COMMIT");
    Sum += BareReadBack(DB);
  }
  benchmark::DoNotOptimize(Sum);
  sqlite3_close(DB);
  std::filesystem::remove_all(Path.parent_path());
  State.SetItemsProcessed(State.iterations() * kRows);
}

void BM_BarePrepared_InsertAndRead(benchmark::State& State) {
  const auto Path = BenchFile("bare-prepared.db");
  std::filesystem::remove(Path);
  sqlite3* DB = nullptr;
  BareOpen(&DB, Path.string());
  BareExec(DB, "CREATE TABLE t (id INTEGER, name TEXT, v INTEGER)");
  int64_t Sum = 0;
  for (auto _ : State) {
    BareExec(DB, "DELETE FROM t");
    BareExec(DB, "BEGIN");
    sqlite3_stmt* S = nullptr;
    // Prepared once per iteration, so its parsing cost is spread over 100,000 rows. Parameters are
    // numbered from 1.
    sqlite3_prepare_v2(DB, "INSERT INTO t (id, name, v) VALUES (?, ?, ?)", -1, &S, nullptr);
    for (int I = 0; I < kRows; ++I) {
      const std::string Name = RowName(I);
      sqlite3_bind_int(S, 1, I);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not
      // depend on Name, which dies at the end of each pass.
      sqlite3_bind_text(S, 2, Name.c_str(), static_cast<int>(Name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(S, 3, I * 7);
      if (sqlite3_step(S) != SQLITE_DONE) std::abort();
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(S);
    }
    sqlite3_finalize(S);
    BareExec(DB, "COMMIT");
    Sum += BareReadBack(DB);
  }
  benchmark::DoNotOptimize(Sum);
  sqlite3_close(DB);
  std::filesystem::remove_all(Path.parent_path());
  State.SetItemsProcessed(State.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_TDBQuery_InsertAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareExec_InsertAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePrepared_InsertAndRead)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
