// Kestrova and Pellomar runs close together into one groupware store, with
// the real api.so: eight processes started at once (four Kestrova runs of
// their own accounts, four Pellomar runs of CSV files of theirs), and forty
// runs back to back right after a large one, into the SQLite store of a
// server root and into a MySQL store named by the root's settings. Every
// contact must be stored: the runs draw their row ids from one server root
// and never clash.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "db/sqlitedb.h"
#include "groupware/CalendarCore.h"
#include "migration/tests/ProgramHarness.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/Process.h"
#include "testsupport/MariaDBTestServer.h"
#include "testsupport/ServerRootFixture.h"

namespace {

using harness::fs::path;

constexpr int kAccounts = 4;            // of each program in the parallel runs
constexpr int kContactsPerAccount = 200;
constexpr int kBackToBackRuns = 40;
constexpr int kContactsPerRun = 5;
// A run that needs more ids than one two-second step holds for a process
// (4,096) runs ahead of the clock; the runs after it start in its steps.
constexpr int kBigRunContacts = 2500;

std::string KAccount(int I) { return "k" + std::to_string(I) + "@example.com"; }
std::string PAccount(int I) { return "p" + std::to_string(I) + "@example.com"; }

std::string Card(const std::string& Name) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + Name + "\r\nN:" + Name + ";;;;\r\nEMAIL;TYPE=INTERNET:x@example.org" +
         "\r\nEND:VCARD\r\n";
}

class ConcurrentRunsTest : public ::testing::Test {
 protected:
  ConcurrentRunsTest() : Box("concurrent-runs"), Server(Box.Root / "srv") {}

  /// The server root (with Store as its groupware connection when given),
  /// both programs, the Roundcube database and the CSV files.
  void Prepare(const std::string& Store = {}) {
    std::vector<std::string> Args{"--superuser", "admin", "gwpass", "--domain", "example.com"};
    for (int I = 0; I <= kAccounts; ++I) Args.insert(Args.end(), {"--user", KAccount(I), "pw", "--user", PAccount(I), "pw"});
    Args.insert(Args.end(), {"--user", "big@example.com", "pw"});
    if (!Store.empty()) Args.insert(Args.end(), {"--groupware", Store});
    ASSERT_TRUE(Server.Make(Args)) << Server.ToolOutput;
    StoreConnection = Store.empty() ? Server.StoreConnection() : Store;
    Kestrova = Box.Install(KESTROVA_EXE);
    Pellomar = Box.Install(PELLOMAR_EXE);

    // Roundcube: accounts k1..k4 with kContactsPerAccount contacts each, k0
    // (the back-to-back account) with kContactsPerRun.
    const std::string RC = (Box.Root / "roundcube.db").string();
    sqlitedb::TSQLiteDatabase DB;
    DB.Database = RC;
    DB.Connect();
    DB.ExecSQL("CREATE TABLE users (user_id integer NOT NULL PRIMARY KEY, username varchar(128) NOT NULL, "
               "mail_host varchar(128) NOT NULL default '');"
               "CREATE TABLE contacts (contact_id integer NOT NULL PRIMARY KEY, user_id integer NOT NULL, del "
               "tinyint NOT NULL default '0', vcard text NOT NULL default '');");
    std::string SQL = "BEGIN;";
    for (int U = 0; U <= kAccounts; ++U) {
      SQL += "INSERT INTO users (user_id, username, mail_host) VALUES (" + std::to_string(U + 1) + ", '" +
             KAccount(U) + "', 'localhost');";
      const int N = U == 0 ? kContactsPerRun : kContactsPerAccount;
      for (int I = 0; I < N; ++I)
        SQL += "INSERT INTO contacts (user_id, vcard) VALUES (" + std::to_string(U + 1) + ", '" +
               Card("K" + std::to_string(U) + " Contact " + std::to_string(I)) + "');";
    }
    DB.ExecSQL(SQL + "COMMIT;");
    DB.Disconnect();
    harness::WriteWhole(Box.Bin / "kestrova.ini", RC + ";;;;;3\n\nAND del=0\n");

    for (int U = 0; U <= kAccounts; ++U) {
      std::string CSV = "Owner;Email;Given;Surname;Display\r\n";
      const int N = U == 0 ? kContactsPerRun : kContactsPerAccount;
      for (int I = 0; I < N; ++I)
        CSV += PAccount(U) + ";c" + std::to_string(I) + "@x.org;Pat;P" + std::to_string(U) + ";P" +
               std::to_string(U) + " Contact " + std::to_string(I) + "\r\n";
      harness::WriteWhole(CSVFile(U), CSV);
    }
  }
  path CSVFile(int U) const { return Box.Root / ("p" + std::to_string(U) + ".csv"); }
  /// A CSV file of Count contacts of big@example.com.
  path BigCSV(int Count) const {
    std::string CSV = "Owner;Email;Given;Surname;Display\r\n";
    for (int I = 0; I < Count; ++I)
      CSV += "big@example.com;b" + std::to_string(I) + "@x.org;Bo;Big;Big Contact " + std::to_string(I) + "\r\n";
    harness::WriteWhole(Box.Root / "big.csv", CSV);
    return Box.Root / "big.csv";
  }

  /// Starts the program with Args; its output goes to out-<Tag>.txt.
  int Start(const path& Exe, const std::vector<std::string>& Args, const std::string& Tag) {
    const path Out = Box.Root / ("out-" + Tag + ".txt");
    int Fd = ::open(Out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    std::vector<std::string> Argv{Exe.string()};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    rtl::TSpawnOptions Options;
    Options.StdOutFd = Fd;
    Options.StdErrFd = Fd;
    Options.NullStdIn = true;
    Options.WorkingDir = Box.Root.string();
    int Err = 0;
    const int Pid = rtl::SpawnProcess(Argv, Options, Err);
    rtl::CloseFd(Fd);
    EXPECT_GT(Pid, 0) << "cannot start " << Exe << ": errno " << Err;
    return Pid;
  }
  /// Waits for the run Pid started as Tag and checks that it succeeded.
  void Finish(int Pid, const std::string& Tag) {
    if (Pid <= 0) return;
    uint32_t Code = 255;
    ASSERT_EQ(rtl::WaitForProcess(Pid, 180000, Code), 1) << Tag << " did not end";
    EXPECT_EQ(Code, 0u) << Tag << ":\n" << harness::ReadWhole(Box.Root / ("out-" + Tag + ".txt")) << ServerLogs();
  }
  /// The server's log files, for a failure's cause.
  std::string ServerLogs() const {
    std::string Text;
    std::error_code EC;
    for (const auto& E : harness::fs::recursive_directory_iterator(Server.Root / "logs", EC))
      if (E.is_regular_file()) Text += "--- " + E.path().filename().string() + "\n" + harness::ReadWhole(E.path());
    return Text;
  }
  int Stored(const std::string& Account) const {
    const std::string N = testsupport::QueryScalar(
        StoreConnection, "SELECT COUNT(*) FROM ContactItem c JOIN Owners o ON o.OWN_ID = c.ITMOWN_ID WHERE "
                         "o.OWN_Email = '" + Account + "'");
    return N.empty() ? -1 : std::stoi(N);
  }
  int Count(const std::string& SQL) const {
    const std::string N = testsupport::QueryScalar(StoreConnection, SQL);
    return N.empty() ? -1 : std::stoi(N);
  }

  void EightRunsAtOnce() {
    std::vector<std::pair<int, std::string>> Runs;
    for (int U = 1; U <= kAccounts; ++U) {
      Runs.emplace_back(Start(Kestrova, {KAccount(U)}, "k" + std::to_string(U)), "k" + std::to_string(U));
      Runs.emplace_back(Start(Pellomar, {CSVFile(U).string()}, "p" + std::to_string(U)), "p" + std::to_string(U));
    }
    for (const auto& [Pid, Tag] : Runs) Finish(Pid, Tag);
    for (int U = 1; U <= kAccounts; ++U) {
      EXPECT_EQ(Stored(KAccount(U)), kContactsPerAccount) << KAccount(U);
      EXPECT_EQ(Stored(PAccount(U)), kContactsPerAccount) << PAccount(U);
    }
    // Each contact whole: its home location is there too.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ContactLocation"), 2 * kAccounts * kContactsPerAccount);
  }

  void RunsBackToBack() {
    Finish(Start(Pellomar, {BigCSV(kBigRunContacts).string()}, "big"), "big");
    EXPECT_EQ(Stored("big@example.com"), kBigRunContacts);
    for (int R = 0; R < kBackToBackRuns; ++R) {
      const bool K = R % 2 == 0;
      const std::string Tag = "b" + std::to_string(R);
      Finish(K ? Start(Kestrova, {KAccount(0)}, Tag) : Start(Pellomar, {CSVFile(0).string()}, Tag), Tag);
      if (HasFailure()) return;
    }
    // A second run adds every contact again.
    EXPECT_EQ(Stored(KAccount(0)), kBackToBackRuns / 2 * kContactsPerRun);
    EXPECT_EQ(Stored(PAccount(0)), kBackToBackRuns / 2 * kContactsPerRun);
  }

  harness::TSandbox Box;
  testsupport::TServerRoot Server;
  path Kestrova, Pellomar;
  std::string StoreConnection;
};

TEST_F(ConcurrentRunsTest, EightRunsAtOnceIntoTheSQLiteStoreStoreEveryContact) {
  Prepare();
  EightRunsAtOnce();
}

TEST_F(ConcurrentRunsTest, FortyRunsBackToBackIntoTheSQLiteStoreStoreEveryContact) {
  Prepare();
  RunsBackToBack();
}

// A row id that the server root's reservation file hands out next but that
// the store already holds (a store shared with another server, a reservation
// file lost while the clock went back): the run retries with fresh ids.
TEST_F(ConcurrentRunsTest, RowIdAlreadyInTheStoreIsRetriedWithAFreshOne) {
  Prepare();
  // Make the store (a run of the back-to-back account), then hand out a
  // future step from counter 2000 on, and take that step's first ids.
  Finish(Start(Pellomar, {CSVFile(0).string()}, "first"), "first");
  // The new account's owner, group and folders take some of the ids, its
  // first contact the next ones: three of them are taken.
  const uint32_t Step = static_cast<uint32_t>(rtl::DateTimeToFileDate(rtl::Now() + 1.0));
  auto ID = [Step](int I) {
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "%08x%04x", Step, 0x2000 + I);
    return std::string(Hex);
  };
  harness::WriteWhole(Server.Root / "temp" / "locks" / "groupware_ids", ID(0).substr(0, 8) + " 2000\n");
  sqlitedb::TSQLiteDatabase DB;
  DB.Database = (Server.Root / "calendar" / "groupware.db").string();
  DB.Connect();
  for (int I = 0; I < 3; ++I)
    DB.ExecSQL("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmClassifyAs) VALUES ('" + ID(I) +
               "', 'none', 'Contacts', 'Taken')");
  DB.Disconnect();
  Finish(Start(Kestrova, {KAccount(1)}, "k1"), "k1");
  EXPECT_EQ(Stored(KAccount(1)), kContactsPerAccount);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ContactItem WHERE ItmClassifyAs = 'Taken'"), 3);
  // The run's ids came from the reserved step.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ContactItem WHERE ITM_ID LIKE '" + ID(0).substr(0, 8) + "%'"),
            3 + kContactsPerAccount);
  // The clash did happen, and only the server's log shows it.
  EXPECT_NE(ServerLogs().find("UNIQUE constraint failed: ContactItem.ITM_ID"), std::string::npos);
}

// The same runs into a MySQL store on the MariaDB test server.
class ConcurrentRunsMySQLTest : public ConcurrentRunsTest {
 protected:
  void SetUp() override {
    bool SkipOnly = false;
    const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
    if (SkipOnly) GTEST_SKIP() << Why;
    ASSERT_EQ(Why, "");
    // A fresh store: the tables of earlier tests go.
    const std::string Conn = testsupport::MariaDBTestServer::ConnectionString();
    CalendarCore::InitGroupwareSQL(DBTypes::dbtMySQL);
    std::unique_ptr<DBInterface::TDBQuery> Q = DBInterface::TDBQueryCache::GetQueryWithoutCache("", Conn);
    ASSERT_TRUE(Q);
    for (const std::string& Drop : CalendarCore::SQLDropTable) {
      try {
        Q->SetSQL(Drop);
        Q->ExecSQL(false, false);
      } catch (const std::exception&) {
        // Not there yet.
      }
    }
    DBInterface::TDBQueryCache::CloseQueryWithoutCache(Q);
    Prepare(Conn);
  }
};

TEST_F(ConcurrentRunsMySQLTest, EightRunsAtOnceStoreEveryContact) { EightRunsAtOnce(); }
TEST_F(ConcurrentRunsMySQLTest, FortyRunsBackToBackStoreEveryContact) { RunsBackToBack(); }

}  // namespace
