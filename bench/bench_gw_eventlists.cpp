// Event list benchmarks on SQLite: the plain list of a folder of 10,000
// events (`GWHelperUnit::GetEventListCore`), and one year of occurrences of
// a folder of 1,000 recurring events (daily, weekly, monthly and yearly
// series; `GWHelperUnit::GetAllIntervalEventsCore`), beside bare baselines
// in the same run: the same SELECTs stepped through with the sqlite3 C API
// (every column read as text), without any of this system's layers.
// The store is made once per benchmark (not timed). Reported: rows per
// second (items_per_second) and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWHelperUnit.h"
#include "platform/rtl/DateUtils.h"

namespace {

constexpr int kEvents = 10000;
constexpr int kSeries = 1000;

// The process id keeps simultaneous runs out of each other's stores.
std::filesystem::path BenchDir() {
  return std::filesystem::temp_directory_path() / ("zandrel-bench-eventlists-" + std::to_string(::getpid()));
}

double MaxRSSMegabytes() {
  rusage U{};
  ::getrusage(RUSAGE_SELF, &U);
  // Linux reports ru_maxrss in kilobytes, so 204,800 becomes 200 MB. It is the peak of the whole
  // process so far: a later benchmark never shows less than an earlier one, so compare memory by
  // running one benchmark alone.
  return static_cast<double>(U.ru_maxrss) / 1024.0;
}

// Turns a date into a day number, so that dates can be moved by plain addition.
int32_t JD(int Y, int M, int D) { return SystemUnit::GregorianToJD(rtl::EncodeDate(Y, M, D)); }

// The stored rows, the session and the queries all have to use these same ids, or the lists come
// out empty.
const std::string kGroup = "0123456789ab", kOwner = "ba9876543210";

std::string EventInsert(int I, int32_t Day, const std::string& RCR) {
  // The large base keeps all ids equally long: I = 7 gives e100000000007.
  const std::string ID = "e" + std::to_string(100000000000LL + I);
  // Start times repeat every 20 events, from 480 to 1050 in steps of 30: I = 23 gives 480 + 3 * 30
  // = 570. The end is written as "570 + 60" and added up by SQLite.
  const std::string T = std::to_string(480 + (I % 20) * 30);
  return "INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EVNRCR_ID, EvnClass, EvnShareType, "
         "EvnTimeFormat, EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime, EvnTitle, EvnLocation, EvnFlags) "
         "VALUES ('" + ID + "', '" + kGroup + "', '" + kOwner + "', 'Calendar', '" + RCR + "', 'E', 'U', 'L', " +
         std::to_string(Day) + ", " + T + ", " + std::to_string(Day) + ", " + T + " + 60, 'Meeting " +
         std::to_string(I) + "', 'Room " + std::to_string(I % 40) + "', 0)";
}

/// A fresh store with kEvents single events, or kSeries recurring events
/// (a quarter each daily, weekly on two days, monthly on a day, yearly).
void MakeStore(const std::string& Path, bool Recurring) {
  std::filesystem::remove(Path);
  sqlite3* DB = nullptr;
  sqlite3_open(Path.c_str(), &DB);
  // Has to come before the loops over SQLCreateTable and SQLCreateIndex, so that they run the
  // statements for SQLite.
  CalendarCore::InitGroupwareSQL(DBTypes::dbtSQLite);
  // One transaction around everything; otherwise SQLite would commit each of the thousands of
  // inserts separately, and making the store would take far longer.
  sqlite3_exec(DB, "BEGIN", nullptr, nullptr, nullptr);
  for (const std::string& S : CalendarCore::SQLCreateTable) sqlite3_exec(DB, S.c_str(), nullptr, nullptr, nullptr);
  for (const std::string& S : CalendarCore::SQLCreateIndex) sqlite3_exec(DB, S.c_str(), nullptr, nullptr, nullptr);
  const int32_t First = JD(2025, 1, 1);
  for (int I = 0; I < (Recurring ? kSeries : kEvents); ++I) {
    if (!Recurring) {
      // Spreads the 10,000 events over the 365 days of 2025, 27 or 28 a day. The empty last
      // argument leaves the event without a recurrence.
      sqlite3_exec(DB, EventInsert(I, First + I % 365, "").c_str(), nullptr, nullptr, nullptr);
      continue;
    }
    // Numbered like the event, so each series has one EventRecurrence row of its own and the join
    // in the bare baseline yields one row per event.
    const std::string RCR = "r" + std::to_string(100000000000LL + I);
    std::string Fields;
    // The seven numbers fill the columns from RcrDayRepetition to RcrYearRepetition in the order
    // of the INSERT below. The first has two roles: a step of 1 day in the daily series, but the
    // day of the month, 15, in the monthly one, where the month repetition is 1.
    switch (I % 4) {
      case 0: Fields = "1, 0, 0, 0, 0, 0, 0"; break;   // daily
      case 1: Fields = "0, 10, 1, 0, 0, 0, 0"; break;  // Mondays and Wednesdays
      case 2: Fields = "15, 0, 0, 0, 1, 0, 0"; break;  // the 15th of each month
      default: Fields = "0, 0, 0, 0, 0, 0, 1"; break;  // yearly
    }
    const std::string R = "INSERT INTO EventRecurrence (RCR_ID, RcrEndDate, RcrCount, RcrDayRepetition, "
                          "RcrDayOfWeekNumber, RcrWeekRepetition, RcrWeekOfMonthNumber, RcrMonthRepetition, "
                          "RcrMonthOfYearNumber, RcrYearRepetition) VALUES ('" + RCR + "', 0, 0, " + Fields + ")";
    sqlite3_exec(DB, R.c_str(), nullptr, nullptr, nullptr);
    // The series start between 1 January and 30 December 2024, so every one has begun before the
    // year 2025 that is queried.
    sqlite3_exec(DB, EventInsert(I, JD(2024, 1, 1) + I % 365, RCR).c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(DB, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(DB);
}

/// The engine on the store, a session with a folder session on "Calendar".
GWHelperUnit::TGWSessionObject* OpenStore(const std::string& Path, std::string& Folder) {
  using StructureUnit::MailServer;
  CommandUnit::ProcessCriticalSections(true);
  MailServer.CalendarConnectionString.Assign(Path + ";;;;;3");
  MailServer.CalendarCacheCount = 4;
  MailServer.GroupwareState = 0;
  // Drops a connection left from an earlier benchmark, so that the next one is opened on this
  // store.
  CalendarDB::DBDoneConnection();
  CalendarDB::CalendarDBType = DBTypes::dbtSQLite;
  CalendarDB::CalendarDBDetails = DBTypes::ProcessDBDetails(DBTypes::dbtSQLite);
  CalendarCore::InitGroupwareSQL(DBTypes::dbtSQLite);
  GWHelperUnit::InitGWHelperSQL(DBTypes::dbtSQLite);
  GWHelperUnit::TGWSessionObject* S = GWHelperUnit::CreateGWSessionObject(false);
  if (!S) return nullptr;
  GWHelperUnit::SetSessionInfo(*S, kOwner, "", StructureUnit::TUserSetting{}, GWHelperUnit::TOwnerParams{});
  CalendarCore::TGroupRights R;
  CalendarCore::ParseRights(R, 0x800001FFu, true);
  GWHelperUnit::AddBlankGroup(*S, kGroup, kOwner, R);
  // back() is the group session that the call before has just added. The same group is added
  // twice, first as the primary session and then as the folder session whose id the caller gets.
  S->GroupSessions.back().GroupType = GWHelperUnit::gtPrimary;
  GWHelperUnit::AddBlankGroup(*S, kGroup, kOwner, R);
  GWHelperUnit::TGroupSession& F = S->GroupSessions.back();
  F.GroupType = GWHelperUnit::gtFolder;
  F.GroupFolder = "Calendar";
  F.FolderType = "E";
  // The event list is asked for by this id alone, while the year of occurrences is given the
  // session object itself.
  Folder = F.GroupSessionID;
  return S;
}

void CloseStore() {
  // Sessions go first, while the connection they may still use is open.
  GWHelperUnit::DoneSessionObjects();
  CalendarDB::DBDoneConnection();
}

/// Steps through a SELECT with the C API, every column read as text; the row count.
int64_t BareSelect(sqlite3* DB, const std::string& SQL) {
  sqlite3_stmt* St = nullptr;
  // Returns -1 when the statement cannot be prepared, which no caller's expected row count equals,
  // so the benchmark reports an error.
  if (sqlite3_prepare_v2(DB, SQL.c_str(), -1, &St, nullptr) != SQLITE_OK) return -1;
  int64_t Rows = 0;
  size_t Bytes = 0;
  // Any result other than a row ends the loop, an error included; the count is then short and the
  // caller's comparison catches it.
  while (sqlite3_step(St) == SQLITE_ROW) {
    for (int C = 0; C < sqlite3_column_count(St); ++C) {
      // The text has to be fetched before its size, because this call may convert a number to text
      // and sqlite3_column_bytes then gives the length of that text. A NULL column yields a null
      // pointer and counts as 0 bytes.
      const unsigned char* T = sqlite3_column_text(St, C);
      Bytes += T ? static_cast<size_t>(sqlite3_column_bytes(St, C)) : 0;
    }
    ++Rows;
  }
  sqlite3_finalize(St);
  // Uses the sum, so that the compiler cannot drop the work of adding up the sizes.
  benchmark::DoNotOptimize(Bytes);
  return Rows;
}

// A template with numbered places: %1:s stands where the bare SELECT has the group id, and %2:s
// where it has its folder condition.
const std::string kListSQL =
    "Select EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnShareType, EvnTimeFormat, EvnStartDate, "
    "EvnStartTime, EvnEndDate, EvnEndTime, EvnTitle, EvnLocation%0:s From Event Where EVNGRP_ID = '%1:s' %2:s";

void BM_EventListCore10k(benchmark::State& State) {
  const std::string Path = (BenchDir() / "list.db").string();
  MakeStore(Path, false);
  std::string Folder;
  if (!OpenStore(Path, Folder)) State.SkipWithError("session");
  size_t Lines = 0;
  for (auto _ : State) {
    const std::string R = GWHelperUnit::GetEventListCore(Folder, "", "", &kListSQL, "", false, 0);
    Lines = std::count(R.begin(), R.end(), '\n');
  }
  // The list has one line more than it has events, so 10,001 line ends are expected. The check
  // follows the loop and looks at the result of the last iteration.
  if (Lines != kEvents + 1) State.SkipWithError("row count");
  CloseStore();
  State.SetItemsProcessed(State.iterations() * kEvents);
  State.counters["max_rss_mb"] = MaxRSSMegabytes();
}
BENCHMARK(BM_EventListCore10k)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BareSelect10k(benchmark::State& State) {
  const std::string Path = (BenchDir() / "bare-list.db").string();
  MakeStore(Path, false);
  sqlite3* DB = nullptr;
  sqlite3_open(Path.c_str(), &DB);
  // Names the same columns as the template, and adds the folder condition itself because no folder
  // session does it here.
  const std::string SQL =
      "Select EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnShareType, EvnTimeFormat, EvnStartDate, "
      "EvnStartTime, EvnEndDate, EvnEndTime, EvnTitle, EvnLocation From Event Where EVNGRP_ID = '" + kGroup +
      "' And EvnFolder = 'Calendar'";
  for (auto _ : State)
    if (BareSelect(DB, SQL) != kEvents) State.SkipWithError("row count");
  sqlite3_close(DB);
  State.SetItemsProcessed(State.iterations() * kEvents);
  State.counters["max_rss_mb"] = MaxRSSMegabytes();
}
BENCHMARK(BM_BareSelect10k)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_YearOfOccurrences1k(benchmark::State& State) {
  const std::string Path = (BenchDir() / "series.db").string();
  MakeStore(Path, true);
  std::string Folder;
  GWHelperUnit::TGWSessionObject* S = OpenStore(Path, Folder);
  if (!S) State.SkipWithError("session");
  // First and last day as day numbers joined by a hyphen; the second is 364 higher than the first.
  const std::string Interval = std::to_string(JD(2025, 1, 1)) + "-" + std::to_string(JD(2025, 12, 31));
  int64_t Rows = 0;
  for (auto _ : State) {
    const std::string R =
        GWHelperUnit::GetAllIntervalEventsCore(kGroup, Interval, "And EvnFolder = 'Calendar'", "", S, 1, 1);
    // Leaves out the one line that is not an occurrence, as in the plain list.
    Rows = std::count(R.begin(), R.end(), '\n') - 1;
  }
  CloseStore();
  // Items are occurrences, not stored events. A daily series has 365 of them in the year where the
  // bare SELECT reads a single row, so the two rates do not count the same thing.
  State.SetItemsProcessed(State.iterations() * Rows);
  State.counters["occurrences"] = static_cast<double>(Rows);
  State.counters["max_rss_mb"] = MaxRSSMegabytes();
}
BENCHMARK(BM_YearOfOccurrences1k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BareSelectSeries1k(benchmark::State& State) {
  const std::string Path = (BenchDir() / "bare-series.db").string();
  MakeStore(Path, true);
  sqlite3* DB = nullptr;
  sqlite3_open(Path.c_str(), &DB);
  // Reads each event with its recurrence but expands nothing, so it shows the cost of fetching the
  // series alone.
  const std::string SQL =
      "Select * From Event, EventRecurrence Where EVNGRP_ID = '" + kGroup + "' And EVNRCR_ID = RCR_ID";
  for (auto _ : State)
    if (BareSelect(DB, SQL) != kSeries) State.SkipWithError("row count");
  sqlite3_close(DB);
  State.SetItemsProcessed(State.iterations() * kSeries);
  State.counters["max_rss_mb"] = MaxRSSMegabytes();
}
BENCHMARK(BM_BareSelectSeries1k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Written out instead of BENCHMARK_MAIN because the folder has to exist before the first store is
// made, as sqlite3_open creates no folders, and has to go after the last benchmark.
int main(int argc, char** argv) {
  std::filesystem::create_directories(BenchDir());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code EC;
  // The overload with an error code does not throw on a file system error, so a failed cleanup
  // does not turn a finished run into a crash.
  std::filesystem::remove_all(BenchDir(), EC);
  return 0;
}
