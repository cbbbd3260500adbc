// Migration benchmark: the real kestrova binary migrating N contacts of one
// account from an SQLite Roundcube database into the SQLite groupware store
// through the real api.so: contacts per second and the program's peak
// resident memory (which must not grow with N), on two corpora (short cards,
// and real-shaped cards with photos: bench/ContactCorpus.h).
// Beside it, in the same run, two baselines with the bare client library:
// - same rows: the rows and attachment files that the migration left in the
//   store, written again contact by contact into a fresh store with the
//   same schema and pragmas, prepared statements with bound values, one
//   transaction per contact (bench/SameRowsBaseline.h);
// - one row: N one-row-per-transaction inserts of a contact-sized
//   ContactItem row (the floor of any store that commits each contact).
// The same for a MySQL groupware store on a throwaway MariaDB server
// (scripts/mariadb-test-server.sh, or the server that the
// ZANDREL_TEST_MYSQL_* variables name), with libmariadb as the bare client.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sqlite3.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/ContactCorpus.h"
#include "bench/SameRowsBaseline.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"

namespace {

namespace fs = std::filesystem;

/// This run's scratch folder, removed when the program ends.
const fs::path& BenchBase() {
  // Never destroyed: the handler that removes it runs after the statics'
  // destructors.
  static const fs::path& Base = *[] {
    static constexpr std::string_view Prefix = "zandrel-bench-migration-";
    // A run that was killed leaves its folder behind (hundreds of MB on the
    // real-shaped corpus): remove those whose process is gone.
    std::error_code EC;
    for (const fs::directory_entry& E : fs::directory_iterator(fs::temp_directory_path(), EC)) {
      const std::string Name = E.path().filename().string();
      if (Name.compare(0, Prefix.size(), Prefix) != 0) continue;
      const std::string Pid = Name.substr(Prefix.size());
      if (Pid.empty() || Pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (::kill(static_cast<pid_t>(std::stol(Pid)), 0) != 0 && errno == ESRCH) fs::remove_all(E.path(), EC);
    }
    auto* B = new fs::path(fs::temp_directory_path() / (std::string(Prefix) + std::to_string(::getpid())));
    std::atexit([] { std::error_code EC; fs::remove_all(BenchBase(), EC); });
    return B;
  }();
  return Base;
}

fs::path BenchDir(const std::string& Name) {
  const fs::path D = BenchBase() / Name;
  fs::remove_all(D);
  fs::create_directories(D);
  return D;
}

/// Processor time in user and in system mode, in seconds, and the page
/// faults served without a read.
struct TCpu {
  double User = 0, System = 0;
  long MinorFaults = 0;
};

TCpu CpuOf(const struct rusage& U) {
  return {static_cast<double>(U.ru_utime.tv_sec) + U.ru_utime.tv_usec / 1e6,
          static_cast<double>(U.ru_stime.tv_sec) + U.ru_stime.tv_usec / 1e6, U.ru_minflt};
}

TCpu OwnCpu() {
  struct rusage U {};
  ::getrusage(RUSAGE_SELF, &U);
  return CpuOf(U);
}

/// The user and system microseconds a contact took, as counters.
void CpuCounters(benchmark::State& State, const TCpu& Cpu, int Count) {
  State.counters["user_us_per_contact"] = Cpu.User * 1e6 / Count;
  State.counters["sys_us_per_contact"] = Cpu.System * 1e6 / Count;
  State.counters["minflt_per_contact"] = static_cast<double>(Cpu.MinorFaults) / Count;
}

/// Runs Argv with output to /dev/null; exit code, wall seconds and the
/// child's peak resident set in KiB (and its processor time in Cpu).
int RunChild(const std::vector<std::string>& Argv, double& Seconds, long& PeakKiB, TCpu* Cpu = nullptr) {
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
  if (Cpu) *Cpu = CpuOf(Usage);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

bool Exec(sqlite3* DB, const std::string& SQL) {
  return sqlite3_exec(DB, SQL.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

/// The insert of a contact-sized ContactItem row I (the baselines' row).
std::string ContactRow(int I) {
  const std::string ID = std::to_string(100000000000LL + I);
  const std::string N = std::to_string(I);
  return "INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmModifiedOWN_ID, Itm_EditCounter, "
         "Itm_Created, Itm_Modified, ItmFolder, ItmClass, ItmShareType, ItmDescription, ItmDescFormat, "
         "ItmClassifyAs, ItmTitle, ItmSurname, ItmFirstName, ItmMiddleName, ItmJobTitle, ItmCompany, "
         "ItmDepartment) VALUES ('" + ID + "', '0123456789ab', 'ba9876543210', 'ba9876543210', 0, "
         "1700000000, 1700000000, 'Contacts', 'C', 'U', 'Met at the conference', 'text/plain', "
         "'Dr. Jane Q. Contact" + N + "', 'Dr.', 'Contact" + N + "', 'Jane', 'Q.', 'Engineer', "
         "'Example Widgets Ltd', 'Research')";
}

/// A Roundcube database (its SQLite layout) with Count contacts of user 1
/// from Corpus.
bool MakeRoundcube(const std::string& File, int Count, int Corpus) {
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
    const std::string C = benchcorpus::CorpusCard(Corpus, I);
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

// ---- MySQL store --------------------------------------------------------------

/// The MariaDB server of the MySQL runs: the ZANDREL_TEST_MYSQL_* variables,
/// else a throwaway one started here (stopped when this program ends).
/// False with Why set when there is none.
bool EnsureMariaDB(std::string& Why) {
  static bool Tried = false, Ok = false;
  static std::string Failure;
  if (Tried) {
    Why = Failure;
    return Ok;
  }
  Tried = true;
  if (const char* U = std::getenv("ZANDREL_TEST_MYSQL_USER"); U && *U) return Ok = true;
  ::setenv("ZANDREL_TEST_MYSQL_OWNER_PID", std::to_string(::getpid()).c_str(), 1);
  FILE* P = ::popen("bash '" ZANDREL_SOURCE_ROOT "/scripts/mariadb-test-server.sh' start", "r");
  if (!P) {
    Why = Failure = "cannot run the test-server script";
    return false;
  }
  std::string Out;
  char Buf[512];
  while (std::fgets(Buf, sizeof Buf, P)) Out += Buf;
  if (::pclose(P) != 0) {
    Why = Failure = "no MariaDB server: " + Out;
    return false;
  }
  size_t Pos = 0;
  while (Pos < Out.size()) {
    size_t End = Out.find('\n', Pos);
    if (End == std::string::npos) End = Out.size();
    const std::string Line = Out.substr(Pos, End - Pos);
    Pos = End + 1;
    const size_t Eq = Line.find('=');
    if (Line.rfind("export ", 0) != 0 || Eq == std::string::npos) continue;
    std::string Value = Line.substr(Eq + 1);
    if (Value.size() >= 2 && Value.front() == '\'') Value = Value.substr(1, Value.size() - 2);
    ::setenv(Line.substr(7, Eq - 7).c_str(), Value.c_str(), 1);
  }
  return Ok = true;
}

std::string EnvText(const char* Name) {
  const char* V = std::getenv(Name);
  return V ? V : "";
}

/// The groupware connection string of the MySQL store (driver 2).
std::string MySQLStore() {
  return EnvText("ZANDREL_TEST_MYSQL_DB") + ";" + EnvText("ZANDREL_TEST_MYSQL_USER") + ";" +
         EnvText("ZANDREL_TEST_MYSQL_PASSWORD") + ";" + EnvText("ZANDREL_TEST_MYSQL_HOST") + ":" +
         EnvText("ZANDREL_TEST_MYSQL_PORT") + ";;2";
}

/// A client connection to the MySQL store's database; null on failure.
MYSQL* MySQLConnect() {
  MYSQL* M = mysql_init(nullptr);
  if (!M) return nullptr;
  if (!mysql_real_connect(M, EnvText("ZANDREL_TEST_MYSQL_HOST").c_str(), EnvText("ZANDREL_TEST_MYSQL_USER").c_str(),
                          EnvText("ZANDREL_TEST_MYSQL_PASSWORD").c_str(), EnvText("ZANDREL_TEST_MYSQL_DB").c_str(),
                          static_cast<unsigned>(std::atoi(EnvText("ZANDREL_TEST_MYSQL_PORT").c_str())), nullptr, 0)) {
    mysql_close(M);
    return nullptr;
  }
  mysql_set_character_set(M, "utf8mb4");
  return M;
}

/// Drops the groupware tables of the MySQL store (missing ones are fine).
void DropMySQLTables(MYSQL* M) {
  CalendarCore::InitGroupwareSQL(DBTypes::dbtMySQL);
  for (const std::string& Drop : CalendarCore::SQLDropTable) mysql_query(M, Drop.c_str());
}

/// Rows of Table in the MySQL store; -1 on failure.
int CountMySQLRows(MYSQL* M, const char* Table) {
  if (mysql_query(M, (std::string("SELECT COUNT(*) FROM ") + Table).c_str()) != 0) return -1;
  MYSQL_RES* R = mysql_store_result(M);
  if (!R) return -1;
  MYSQL_ROW Row = mysql_fetch_row(R);
  const int N = Row && Row[0] ? std::atoi(Row[0]) : -1;
  mysql_free_result(R);
  return N;
}

// ---- Kestrova runs --------------------------------------------------------------------

/// The attachment folder of the account's groupware under a server root.
fs::path AttachmentRoot(const fs::path& Root) {
  std::error_code EC;
  for (const auto& E : fs::recursive_directory_iterator(Root, EC))
    if (E.is_directory() && E.path().filename() == "attachments" && E.path().parent_path().filename() == "~gw")
      return E.path();
  return Root / "mail" / "example.com" / "alice" / "~gw" / "attachments";
}

/// The server roots of the SQLite Kestrova runs, kept until the program
/// ends for the same-rows baselines, by (corpus, count). A child forked from
/// this process starts with this process's resident pages, so a capture is
/// read only for its baseline and its memory handed back to the system
/// after it (`TReleaseAfter`), before the next Kestrova run.
std::map<std::pair<int, int>, fs::path>& KeptStores() {
  static std::map<std::pair<int, int>, fs::path> M;
  return M;
}

/// A server root with an SQLite Roundcube database of Count cards of
/// Corpus, Kestrova installed; Store "" = the root's SQLite groupware
/// store. Empty with Why set on failure.
fs::path PrepareRoot(const std::string& Tag, int Count, int Corpus, const std::string& Store, std::string& Why) {
  const fs::path Root = BenchDir(Tag + "-" + benchcorpus::CorpusName(Corpus) + "-" + std::to_string(Count));
  double Seconds = 0;
  long PeakKiB = 0;
  std::vector<std::string> Make{ZANDREL_MKROOT_EXE, Root.string(), "--superuser", "admin", "gwpass", "--domain",
                                "example.com", "--user", "alice@example.com", "pw"};
  if (!Store.empty()) Make.insert(Make.end(), {"--groupware", Store});
  if (RunChild(Make, Seconds, PeakKiB) != 0) {
    Why = "zandrel-mkroot failed";
    return {};
  }
  fs::create_directories(Root / "bin");
  fs::create_directories(Root / "api");
  fs::create_symlink(ZANDREL_API_SO, Root / "api" / "api.so");
  if (Corpus == benchcorpus::kCSVLines) {
    fs::copy_file(PELLOMAR_EXE, Root / "bin" / "pellomar");
    std::ofstream(Root / "contacts.csv", std::ios::binary) << benchcorpus::CSVFile(Count);
    return Root;
  }
  fs::copy_file(KESTROVA_EXE, Root / "bin" / "kestrova");
  const std::string Roundcube = (Root / "roundcube.db").string();
  if (!MakeRoundcube(Roundcube, Count, Corpus)) {
    Why = "Roundcube database";
    return {};
  }
  std::ofstream(Root / "bin" / "kestrova.ini") << Roundcube << ";roundcube;;;;3\n";
  return Root;
}

/// The program run of a prepared root: Pellomar on the CSV corpus, else
/// Kestrova for the account.
std::vector<std::string> ProgramArgs(const fs::path& Root, int Corpus) {
  if (Corpus == benchcorpus::kCSVLines) return {(Root / "bin" / "pellomar").string(), (Root / "contacts.csv").string()};
  return {(Root / "bin" / "kestrova").string(), "alice@example.com"};
}

/// What the migration of Count cards of Corpus left in the SQLite store:
/// read from the kept root of the Kestrova run, else from a migration run
/// made here (not timed, kept for the next baseline).
samerows::TCapture CaptureOf(int Count, int Corpus) {
  samerows::TCapture C;
  const auto Key = std::make_pair(Corpus, Count);
  if (!KeptStores().count(Key)) {
    std::string Why;
    const fs::path Root = PrepareRoot("capture", Count, Corpus, "", Why);
    double Seconds = 0;
    long PeakKiB = 0;
    if (Root.empty()) {
      C.Error = Why;
      return C;
    }
    if (RunChild(ProgramArgs(Root, Corpus), Seconds, PeakKiB) != 0) {
      C.Error = "the program failed";
      return C;
    }
    KeptStores()[Key] = Root;
  }
  const fs::path& Root = KeptStores()[Key];
  C = samerows::Capture(Root / "calendar" / "groupware.db", AttachmentRoot(Root));
  if (C.Error.empty() && static_cast<int>(C.Contacts.size()) != Count) C.Error = "contacts missing";
  return C;
}

/// One program run (Kestrova, or Pellomar on the CSV corpus) of
/// State.range(0) cards of corpus State.range(1) into
/// the store Store ("" = the root's SQLite store); the stored rows are
/// counted by StoredRows. An SQLite run leaves its capture for the
/// same-rows baseline.
template <typename TCount>
void RunKestrova(benchmark::State& State, const std::string& Tag, const std::string& Store, TCount StoredRows) {
  const int Count = static_cast<int>(State.range(0));
  const int Corpus = static_cast<int>(State.range(1));
  State.SetLabel(benchcorpus::CorpusName(Corpus));
  for (auto _ : State) {
    std::string Why;
    const fs::path Root = PrepareRoot(Tag, Count, Corpus, Store, Why);
    if (Root.empty()) {
      State.SkipWithError(Why.c_str());
      break;
    }
    double Seconds = 0;
    long PeakKiB = 0;
    TCpu Cpu;
    const int Code = RunChild(ProgramArgs(Root, Corpus), Seconds, PeakKiB, &Cpu);
    const int Stored = StoredRows(Root);
    if (Code != 0 || Stored != Count) {
      State.SkipWithError(("program exit " + std::to_string(Code) + ", stored " + std::to_string(Stored)).c_str());
      break;
    }
    State.SetIterationTime(Seconds);
    State.counters["contacts_per_s"] = Count / Seconds;
    State.counters["peak_rss_MiB"] = PeakKiB / 1024.0;
    CpuCounters(State, Cpu, Count);
    if (Store.empty() && !KeptStores().count({Corpus, Count}))
      KeptStores()[{Corpus, Count}] = Root;
    else
      fs::remove_all(Root);
  }
}

/// Pellomar importing State.range(0) contacts of a CSV file into the SQLite
/// store (the root's), timed and measured as Kestrova.
void BM_PellomarImport(benchmark::State& State) {
  RunKestrova(State, "pellomar", "", [](const fs::path& Root) {
    return CountRows((Root / "calendar" / "groupware.db").string(), "ContactItem");
  });
}

void BM_KestrovaMigration(benchmark::State& State) {
  RunKestrova(State, "kestrova", "", [](const fs::path& Root) {
    return CountRows((Root / "calendar" / "groupware.db").string(), "ContactItem");
  });
}

/// Hands the memory freed by a baseline (its capture) back to the system
/// when it goes out of scope.
struct TReleaseAfter {
  ~TReleaseAfter() { ::malloc_trim(0); }
};

/// Sets the counters of a same-rows run of Count contacts in Seconds (its
/// processor time Cpu).
void SameRowsCounters(benchmark::State& State, const samerows::TCapture& C, int Count, double Seconds,
                      const TCpu& Cpu) {
  State.SetIterationTime(Seconds);
  CpuCounters(State, Cpu, Count);
  State.counters["contacts_per_s"] = Count / Seconds;
  State.counters["rows_per_contact"] = static_cast<double>(C.ContactRows) / Count;
  State.counters["files_per_contact"] = static_cast<double>(C.Files) / Count;
}

/// The capture that a same-rows baseline writes again, labelled with its
/// corpus; false (the benchmark skipped) when it could not be made.
bool SameRowsCaptureOrSkip(benchmark::State& State, samerows::TCapture& C) {
  const int Corpus = static_cast<int>(State.range(1));
  State.SetLabel(benchcorpus::CorpusName(Corpus));
  C = CaptureOf(static_cast<int>(State.range(0)), Corpus);
  if (C.Error.empty()) return true;
  State.SkipWithError(C.Error.c_str());
  return false;
}

inline const char* ErrorText(const char* E) { return E; }
inline const char* ErrorText(const std::string& E) { return E.c_str(); }

/// Writes the captured contacts again with the bare writer R (into Dir),
/// timed, and sets the counters; false (the benchmark skipped) on an error.
template <class TReplay>
bool WriteSameRows(benchmark::State& State, TReplay& R, const samerows::TCapture& C, int Count,
                   const fs::path& Dir) {
  if (!R.Ready()) {
    State.SkipWithError(ErrorText(R.Error()));
    return false;
  }
  const TCpu Before = OwnCpu();
  const auto Start = std::chrono::steady_clock::now();
  for (const samerows::TContact& K : C.Contacts)
    if (!R.WriteContact(K, Dir / "attachments")) {
      State.SkipWithError(ErrorText(R.Error()));
      return false;
    }
  const TCpu After = OwnCpu();
  SameRowsCounters(State, C, Count, std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(),
                   {After.User - Before.User, After.System - Before.System, After.MinorFaults - Before.MinorFaults});
  return true;
}

void BM_SameRowsSqlite(benchmark::State& State) {
  const int Count = static_cast<int>(State.range(0));
  const int Corpus = static_cast<int>(State.range(1));
  const TReleaseAfter Release;
  samerows::TCapture C;
  if (!SameRowsCaptureOrSkip(State, C)) return;
  for (auto _ : State) {
    const fs::path Dir = BenchDir(std::string("same-rows-") + benchcorpus::CorpusName(Corpus) + "-" +
                                  std::to_string(Count));
    samerows::TSqliteReplay R(C, (Dir / "groupware.db").string());
    if (!WriteSameRows(State, R, C, Count, Dir)) break;
    fs::remove_all(Dir);
  }
}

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
      if (!Exec(DB, ContactRow(I))) {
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

/// A connection to the MariaDB test server, or nullptr with the benchmark
/// skipped and the reason given.
MYSQL* ConnectOrSkip(benchmark::State& State) {
  std::string Why;
  if (!EnsureMariaDB(Why)) {
    State.SkipWithError(Why.c_str());
    return nullptr;
  }
  MYSQL* M = MySQLConnect();
  if (!M) State.SkipWithError("cannot connect to the MariaDB server");
  return M;
}

void BM_KestrovaMigrationMySQLStore(benchmark::State& State) {
  MYSQL* M = ConnectOrSkip(State);
  if (!M) return;
  DropMySQLTables(M);
  RunKestrova(State, "kestrova-mysql", MySQLStore(),
              [M](const fs::path&) { return CountMySQLRows(M, "ContactItem"); });
  DropMySQLTables(M);
  mysql_close(M);
}

void BM_SameRowsMySQL(benchmark::State& State) {
  const int Count = static_cast<int>(State.range(0));
  const int Corpus = static_cast<int>(State.range(1));
  const TReleaseAfter Release;
  samerows::TCapture C;
  if (!SameRowsCaptureOrSkip(State, C)) return;
  MYSQL* M = ConnectOrSkip(State);
  if (!M) return;
  CalendarCore::InitGroupwareSQL(DBTypes::dbtMySQL);
  const std::vector<std::string> Create(CalendarCore::SQLCreateTable.begin(), CalendarCore::SQLCreateTable.end());
  for (auto _ : State) {
    DropMySQLTables(M);
    const fs::path Dir = BenchDir(std::string("same-rows-mysql-") + benchcorpus::CorpusName(Corpus) + "-" +
                                  std::to_string(Count));
    samerows::TMySQLReplay R(C, M, Create);
    if (!WriteSameRows(State, R, C, Count, Dir)) break;
    fs::remove_all(Dir);
  }
  DropMySQLTables(M);
  mysql_close(M);
}

void BM_BareMySQLOneRowPerTransaction(benchmark::State& State) {
  const int Count = static_cast<int>(State.range(0));
  MYSQL* M = ConnectOrSkip(State);
  if (!M) return;
  for (auto _ : State) {
    State.PauseTiming();
    DropMySQLTables(M);
    for (const std::string& C : CalendarCore::SQLCreateTable) mysql_query(M, C.c_str());
    State.ResumeTiming();
    for (int I = 0; I < Count; ++I)
      // A contact-sized row, its own transaction (autocommit).
      if (mysql_query(M, ContactRow(I).c_str()) != 0) {
        State.SkipWithError(mysql_error(M));
        break;
      }
  }
  DropMySQLTables(M);
  mysql_close(M);
  State.SetItemsProcessed(State.iterations() * Count);
  State.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(State.iterations() * Count),
                                                    benchmark::Counter::kIsRate);
}

// Each program run is followed by its same-rows baseline, real-shaped cards
// first: both sides of a pair then find the file system as the run before
// left it (a store's rollback journal is a new file for every transaction,
// and the file system takes longer to find a free inode for a while after
// many were deleted).
#define PAIR(Program, Baseline, Count, Corpus)                                                               \
  BENCHMARK(Program)->Args({Count, Corpus})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond); \
  BENCHMARK(Baseline)->Args({Count, Corpus})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
PAIR(BM_KestrovaMigration, BM_SameRowsSqlite, 5000, benchcorpus::kRealCards);
PAIR(BM_KestrovaMigration, BM_SameRowsSqlite, 10000, benchcorpus::kShortCards);
PAIR(BM_KestrovaMigration, BM_SameRowsSqlite, 50000, benchcorpus::kShortCards);
PAIR(BM_PellomarImport, BM_SameRowsSqlite, 10000, benchcorpus::kCSVLines);
PAIR(BM_KestrovaMigrationMySQLStore, BM_SameRowsMySQL, 5000, benchcorpus::kRealCards);
PAIR(BM_KestrovaMigrationMySQLStore, BM_SameRowsMySQL, 10000, benchcorpus::kShortCards);
#undef PAIR
BENCHMARK(BM_BareSqliteOneRowPerTransaction)->Arg(10000)->Arg(50000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMySQLOneRowPerTransaction)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
