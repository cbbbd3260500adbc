// Migration benchmark: the real kestrova binary migrating N contacts of one
// account from an SQLite Roundcube database into the SQLite groupware store
// through the real api.so, for N = 10,000 and 50,000: contacts per second
// and the program's peak resident memory (which must not grow with N).
// Beside it, in the same run, N one-row-per-transaction inserts of
// contact-sized ContactItem rows with the bare sqlite3 C API (the pragmas of
// the database layer), the floor of any store that commits each contact.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"

namespace {

namespace fs = std::filesystem;

fs::path BenchDir(const std::string& Name) {
  const fs::path D = fs::temp_directory_path() / ("zandrel-bench-migration-" + std::to_string(::getpid())) / Name;
  fs::remove_all(D);
  fs::create_directories(D);
  return D;
}

/// Runs Argv with output to /dev/null; exit code, wall seconds and the
/// child's peak resident set in KiB.
int RunChild(const std::vector<std::string>& Argv, double& Seconds, long& PeakKiB) {
  const auto Start = std::chrono::steady_clock::now();
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    const int Null = ::open("/dev/null", O_WRONLY);
    ::dup2(Null, 1);
    ::dup2(Null, 2);
    std::vector<char*> A;
    for (const auto& S : Argv) A.push_back(const_cast<char*>(S.c_str()));
    A.push_back(nullptr);
    ::execv(A[0], A.data());
    ::_exit(127);
  }
  int Status = 0;
  struct rusage Usage {};
  ::wait4(Pid, &Status, 0, &Usage);
  Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  PeakKiB = Usage.ru_maxrss;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

bool Exec(sqlite3* DB, const std::string& SQL) {
  return sqlite3_exec(DB, SQL.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string Card(int I) {
  const std::string N = std::to_string(I);
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Contact" + N + ";Jane;Q.;Dr.;\r\nFN:Dr. Jane Q. Contact" + N +
         "\r\nEMAIL;TYPE=INTERNET:jane" + N + "@example.net\r\nTEL;TYPE=CELL:+1 555 " + N +
         "\r\nORG:Example Widgets Ltd;Research\r\nTITLE:Engineer\r\nNOTE:Met at the conference\r\nEND:VCARD\r\n";
}

/// A Roundcube database (its SQLite layout) with Count contacts of user 1.
bool MakeRoundcube(const std::string& File, int Count) {
  sqlite3* DB = nullptr;
  if (sqlite3_open(File.c_str(), &DB) != SQLITE_OK) return false;
  bool Ok = Exec(DB,
                 "CREATE TABLE users (user_id integer NOT NULL PRIMARY KEY, username varchar(128) NOT NULL "
                 "default '', mail_host varchar(128) NOT NULL default '', created datetime NOT NULL default "
                 "'0000-00-00 00:00:00', last_login datetime DEFAULT NULL, language varchar(16), preferences text "
                 "NOT NULL default '');"
                 "CREATE TABLE contacts (contact_id integer NOT NULL PRIMARY KEY, user_id integer NOT NULL, "
                 "changed datetime NOT NULL default '0000-00-00 00:00:00', del tinyint NOT NULL default '0', name "
                 "varchar(128) NOT NULL default '', email text NOT NULL default '', firstname varchar(128) NOT "
                 "NULL default '', surname varchar(128) NOT NULL default '', vcard text NOT NULL default '', words "
                 "text NOT NULL default '');"
                 "CREATE INDEX ix_contacts_user_id ON contacts(user_id, del);"
                 "INSERT INTO users (user_id, username, mail_host) VALUES (1, 'alice@example.com', 'localhost');"
                 "BEGIN;");
  sqlite3_stmt* St = nullptr;
  Ok = Ok && sqlite3_prepare_v2(DB, "INSERT INTO contacts (user_id, vcard) VALUES (1, ?)", -1, &St, nullptr) ==
                 SQLITE_OK;
  for (int I = 0; Ok && I < Count; ++I) {
    const std::string C = Card(I);
    sqlite3_bind_text(St, 1, C.c_str(), static_cast<int>(C.size()), SQLITE_TRANSIENT);
    Ok = sqlite3_step(St) == SQLITE_DONE;
    sqlite3_reset(St);
  }
  sqlite3_finalize(St);
  Ok = Ok && Exec(DB, "COMMIT;");
  sqlite3_close(DB);
  return Ok;
}

int CountRows(const std::string& File, const char* Table) {
  sqlite3* DB = nullptr;
  int N = -1;
  if (sqlite3_open(File.c_str(), &DB) == SQLITE_OK) {
    sqlite3_stmt* St = nullptr;
    if (sqlite3_prepare_v2(DB, (std::string("SELECT COUNT(*) FROM ") + Table).c_str(), -1, &St, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(St) == SQLITE_ROW)
      N = sqlite3_column_int(St, 0);
    sqlite3_finalize(St);
  }
  sqlite3_close(DB);
  return N;
}

void BM_KestrovaMigration(benchmark::State& State) {
  const int Count = static_cast<int>(State.range(0));
  for (auto _ : State) {
    const fs::path Root = BenchDir("kestrova-" + std::to_string(Count));
    double Seconds = 0;
    long PeakKiB = 0;
    if (RunChild({ZANDREL_MKROOT_EXE, Root.string(), "--superuser", "admin", "gwpass", "--domain", "example.com",
                  "--user", "alice@example.com", "pw"},
                 Seconds, PeakKiB) != 0) {
      State.SkipWithError("zandrel-mkroot failed");
      break;
    }
    fs::create_directories(Root / "bin");
    fs::create_directories(Root / "api");
    fs::copy_file(KESTROVA_EXE, Root / "bin" / "kestrova");
    fs::create_symlink(ZANDREL_API_SO, Root / "api" / "api.so");
    const std::string Roundcube = (Root / "roundcube.db").string();
    if (!MakeRoundcube(Roundcube, Count)) {
      State.SkipWithError("Roundcube database");
      break;
    }
    std::ofstream(Root / "bin" / "kestrova.ini") << Roundcube << ";roundcube;;;;3\n";
    const int Code = RunChild({(Root / "bin" / "kestrova").string(), "alice@example.com"}, Seconds, PeakKiB);
    const int Stored = CountRows((Root / "calendar" / "groupware.db").string(), "ContactItem");
    if (Code != 0 || Stored != Count) {
      State.SkipWithError(("kestrova exit " + std::to_string(Code) + ", stored " + std::to_string(Stored)).c_str());
      break;
    }
    State.SetIterationTime(Seconds);
    State.counters["contacts_per_s"] = Count / Seconds;
    State.counters["peak_rss_MiB"] = PeakKiB / 1024.0;
    fs::remove_all(Root);
  }
}
BENCHMARK(BM_KestrovaMigration)->Arg(10000)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareSqliteOneRowPerTransaction(benchmark::State& State) {
  const int Count = static_cast<int>(State.range(0));
  CalendarCore::InitGroupwareSQL(DBTypes::dbtSQLite);
  for (auto _ : State) {
    State.PauseTiming();
    const std::string File = (BenchDir("bare-" + std::to_string(Count)) / "bare.db").string();
    sqlite3* DB = nullptr;
    if (sqlite3_open(File.c_str(), &DB) != SQLITE_OK) std::abort();
    Exec(DB, "PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY; PRAGMA read_uncommitted = 1; "
             "PRAGMA foreign_keys = ON;");
    for (const std::string& C : CalendarCore::SQLCreateTable) Exec(DB, C);
    for (const std::string& C : CalendarCore::SQLCreateIndex) Exec(DB, C);
    State.ResumeTiming();
    for (int I = 0; I < Count; ++I) {
      // A contact-sized row, its own transaction (autocommit).
      const std::string ID = std::to_string(100000000000LL + I);
      const std::string N = std::to_string(I);
      if (!Exec(DB, "INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmModifiedOWN_ID, Itm_EditCounter, "
                    "Itm_Created, Itm_Modified, ItmFolder, ItmClass, ItmShareType, ItmDescription, ItmDescFormat, "
                    "ItmClassifyAs, ItmTitle, ItmSurname, ItmFirstName, ItmMiddleName, ItmJobTitle, ItmCompany, "
                    "ItmDepartment) VALUES ('" + ID + "', '0123456789ab', 'ba9876543210', 'ba9876543210', 0, "
                    "1700000000, 1700000000, 'Contacts', 'C', 'U', 'Met at the conference', 'text/plain', "
                    "'Dr. Jane Q. Contact" + N + "', 'Dr.', 'Contact" + N + "', 'Jane', 'Q.', 'Engineer', "
                    "'Example Widgets Ltd', 'Research')")) {
        State.SkipWithError("insert");
        break;
      }
    }
    State.PauseTiming();
    sqlite3_close(DB);
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * Count);
  State.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(State.iterations() * Count),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSqliteOneRowPerTransaction)->Arg(10000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
