#pragma once
// The bare-API baseline that the groupware benchmarks stand beside: the
// same statements run one per transaction through sqlite3_exec on a fresh
// file with the groupware schema, without any of this system's layers.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"

namespace benchbase {

/// One benchmark iteration loop: for each iteration a new database file at
/// Path (not timed), then every statement of SQL in its own transaction.
inline void RunBareSqlite3Transactions(benchmark::State& State, const std::vector<std::string>& SQL,
                                       const std::string& Path) {
  CalendarCore::InitGroupwareSQL(DBTypes::dbtSQLite);
  for (auto _ : State) {
    State.PauseTiming();
    std::remove(Path.c_str());
    sqlite3* DB = nullptr;
    if (sqlite3_open(Path.c_str(), &DB) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(DB, 2000);
    sqlite3_exec(DB,
                 "PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY; PRAGMA read_uncommitted = 1; "
                 "PRAGMA foreign_keys = ON;",
                 nullptr, nullptr, nullptr);
    for (const std::string& C : CalendarCore::SQLCreateTable) sqlite3_exec(DB, C.c_str(), nullptr, nullptr, nullptr);
    for (const std::string& C : CalendarCore::SQLCreateIndex) sqlite3_exec(DB, C.c_str(), nullptr, nullptr, nullptr);
    State.ResumeTiming();
    for (const std::string& Q : SQL) {
      sqlite3_exec(DB, "BEGIN", nullptr, nullptr, nullptr);
      if (sqlite3_exec(DB, Q.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) State.SkipWithError("insert");
      sqlite3_exec(DB, "COMMIT", nullptr, nullptr, nullptr);
    }
    State.PauseTiming();
    sqlite3_close(DB);
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * static_cast<int64_t>(SQL.size()));
}

}  // namespace benchbase
