// Contact import benchmark on SQLite: 10,000 varied vCards, each stored with
// one `GWAPIUnit::AddvCard` call (parse, rows, locations, attributes, tags,
// a small photo now and then, one session transaction and commit per card),
// beside the bare-API baseline of bench_gwtx (10,000 BEGIN / one contact
// insert / COMMIT runs with the sqlite3 C API, same pragmas) in the same
// run. Each benchmark starts from a fresh database file with the groupware
// schema. Reported: contacts per second (items_per_second) and the
// process's peak resident memory after the run (max_rss_mb, getrusage).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BareSqliteBaseline.h"
#include "Components/Lib/Base64.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"

namespace {

constexpr int kContacts = 10000;

std::filesystem::path BenchDir() {
  return std::filesystem::temp_directory_path() / ("zandrel-bench-addvcard-" + std::to_string(::getpid()));
}

std::filesystem::path BenchFile(const std::string& Name) {
  const auto Dir = BenchDir();
  std::filesystem::create_directories(Dir);
  const auto P = Dir / Name;
  std::filesystem::remove(P);
  return P;
}

double MaxRSSMegabytes() {
  rusage U{};
  ::getrusage(RUSAGE_SELF, &U);
  return static_cast<double>(U.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

/// A small JPEG-like payload (stored as it is: below the photo limit).
const std::string& SmallPhoto() {
  static const std::string P = [] {
    std::string S("\xFF\xD8\xFF\xE0", 4);
    for (int I = 0; I < 3000; ++I) S.push_back(static_cast<char>(I * 7));
    return S + std::string("\xFF\xD9", 2);
  }();
  return P;
}

/// Card I: names, addresses, phones, e-mail, categories, notes and now and
/// then a photo vary with I.
std::string MakeCard(int I) {
  static const char* First[] = {"Jane", "Omar", "Li", "Zoë", "Pádraig", "Anna-Lena", "Kwame", "Søren"};
  static const char* Last[] = {"O'Brien", "Nguyen", "Müller", "Smith", "García", "Kowalski", "Ito", "Haddad"};
  const std::string F = First[I % 8], L = Last[(I / 8) % 8];
  const std::string N = std::to_string(I);
  std::string C = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + F + " " + L + " " + N + "\r\nN:" + L + ";" + F + ";;;\r\n";
  C += "EMAIL;TYPE=INTERNET,PREF:" + F.substr(0, 2) + N + "@example.org\r\n";
  if (I % 2) C += "EMAIL;TYPE=INTERNET,WORK:w" + N + "@corp.example\r\n";
  C += "TEL;TYPE=CELL:+47 900 " + N + "\r\n";
  if (I % 3 == 0) C += "TEL;TYPE=WORK:+1 555 " + N + "\r\nORG:Example Widgets Ltd;Research\r\nTITLE:Engineer\r\n";
  if (I % 4 == 0) C += "ADR;TYPE=HOME:;;" + N + " Main Street;Springfield;IL;6270" + std::to_string(I % 10) + ";USA\r\n";
  if (I % 5 == 0) C += "CATEGORIES:Friends,Work\r\n";
  if (I % 7 == 0) C += "NOTE:Met at the conference\\; colleague of " + L + "\r\n";
  if (I % 11 == 0) C += "BDAY:1980-0" + std::to_string(1 + I % 9) + "-1" + std::to_string(I % 10) + "\r\n";
  if (I % 50 == 0) C += "PHOTO;ENCODING=b;TYPE=JPEG:" + Base64::Base64Encode(SmallPhoto()) + "\r\n";
  return C + "END:VCARD\r\n";
}

/// The groupware engine on a fresh SQLite file; a session with its own
/// group and a "Contacts" folder session. Returns the folder session id.
std::string OpenStore(benchmark::State& State, const std::string& Path) {
  using StructureUnit::MailServer;
  CommandUnit::ProcessCriticalSections(true);
  MailServer.CalendarConnectionString.Assign(Path + ";;;;;3");
  MailServer.CalendarCacheCount = 4;
  MailServer.CalendarAttachmentsMailboxPath = 0;
  MailServer.GroupwareState = 0;
  CalendarCore::FullCalendarAttachmentsPath = (BenchDir() / "attachments").string() + "/";
  CalendarDB::DBDoneConnection();
  CalendarDB::CalendarDBType = DBTypes::dbtSQLite;
  CalendarDB::CalendarDBDetails = DBTypes::ProcessDBDetails(DBTypes::dbtSQLite);
  CalendarCore::InitGroupwareSQL(DBTypes::dbtSQLite);
  GWHelperUnit::InitGWHelperSQL(DBTypes::dbtSQLite);
  if (!CalendarCore::CreateGroupwareTables()) State.SkipWithError("schema");
  GWHelperUnit::TGWSessionObject* S = GWHelperUnit::CreateGWSessionObject(false);
  std::string OwnerID;
  const std::string Email = "bench@example.com";
  if (!S || !GWHelperUnit::AccountOwnerIDCreate(Email, S, OwnerID, 0)) {
    State.SkipWithError("owner");
    return {};
  }
  const std::string GroupID = GWHelperUnit::GetPrimaryGroup(Email, OwnerID);
  GWHelperUnit::SetSessionInfo(*S, OwnerID, Email, StructureUnit::TUserSetting{}, GWHelperUnit::TOwnerParams{});
  CalendarCore::TGroupRights R;
  CalendarCore::ParseRights(R, 0x800001FFu, true);
  GWHelperUnit::AddBlankGroup(*S, GroupID, OwnerID, R);
  S->GroupSessions.back().GroupType = GWHelperUnit::gtPrimary;
  GWHelperUnit::AddBlankGroup(*S, GroupID, OwnerID, R);
  GWHelperUnit::TGroupSession& F = S->GroupSessions.back();
  F.GroupType = GWHelperUnit::gtFolder;
  F.GroupFolder = "Contacts";
  F.FolderType = "C";
  return F.GroupSessionID;
}

void BM_AddvCard(benchmark::State& State) {
  std::vector<std::string> Cards;
  Cards.reserve(kContacts);
  for (int I = 0; I < kContacts; ++I) Cards.push_back(MakeCard(I));
  for (auto _ : State) {
    State.PauseTiming();
    std::filesystem::remove_all(BenchDir() / "attachments");
    const std::string Folder = OpenStore(State, BenchFile("addvcard.db").string());
    State.ResumeTiming();
    for (const std::string& C : Cards)
      if (GWAPIUnit::AddvCard(Folder, C, "", "").empty()) {
        State.SkipWithError("AddvCard failed");
        break;
      }
    State.PauseTiming();
    GWHelperUnit::DoneSessionObjects();
    CalendarDB::DBDoneConnection();
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * kContacts);
  State.counters["max_rss_mb"] = MaxRSSMegabytes();
}
BENCHMARK(BM_AddvCard)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareSqlite3Transactions(benchmark::State& State) {
  std::vector<std::string> SQL;
  SQL.reserve(kContacts);
  for (int I = 0; I < kContacts; ++I) SQL.push_back(benchbase::ContactInsert(I));
  benchbase::RunBareSqlite3Transactions(State, SQL, BenchFile("bare.db").string());
  State.counters["max_rss_mb"] = MaxRSSMegabytes();
}
BENCHMARK(BM_BareSqlite3Transactions)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code EC;
  std::filesystem::remove_all(BenchDir(), EC);
  return 0;
}
