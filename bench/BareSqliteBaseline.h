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

/// Insert I of one contact row of about the size a migrated card gives
/// (distinct ids, the same values otherwise).
inline std::string ContactInsert(int I) {
  static const std::string Head =
      "INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmModifiedOWN_ID, Itm_EditCounter, Itm_Created, "
      "Itm_Modified, ItmFolder, ItmClass, ItmShareType, ItmCategory, ItmDescription, ItmDescFormat, "
      "ItmClassifyAs, ItmSortString, ItmGender, ItmNickName, ItmTitle, ItmSuffix, ItmSurname, ItmFirstName, "
      "ItmMiddleName, ItmBDate, ItmAnniversary, ItmJobTitle, ItmCompany, ItmDepartment) VALUES ('c";
  static const std::string Tail =
      "', '0123456789ab', 'ba9876543210', 'ba9876543210', 0, 1700000000, 1700000000, 'Contacts', 'C', 'U', "
      "'', 'Met at the conference; O''Brien''s colleague', 'text/plain', 'Jane Q. O''Brien', '', 0, 'Janie', "
      "'Dr.', '', 'O''Brien', 'Jane', 'Q.', 0, 0, 'Engineer', 'Example Widgets Ltd', 'Research')";
  return Head + std::to_string(100000000000LL + I) + Tail;
}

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
