// The back-end-neutral connection, query and query cache, on real SQLite
// files in a temporary folder and on a throwaway MariaDB server on loopback
// (started by scripts/mariadb-test-server.sh, or the one named by the
// ZANDREL_TEST_MYSQL_* variables).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "db/DBInterface.h"
#include "db/odbcdb.h"
#include "db/DBTypes.h"
#include "db/mysqldb.h"
#include "db/sqlitedb.h"
#include "platform/rtl/DB.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Ticks.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

using namespace DBInterface;
using DBTypes::DBPassword;
using DBTypes::FormatDBString;

// ---- Log capture through the error-log hooks ---------------------------------

std::mutex gLogLock;
// Guarded by gLogLock, like gSQLLines. CaptureError appends here and LogCapture's constructor
// empties it; the destructor leaves the lines in place.
std::vector<std::string> gErrorLines;
std::vector<std::string> gSQLLines;
// A millisecond clock that stands still until CaptureSQL adds gTickStep to it. It is not set back
// between tests, which is harmless because a run's duration is the difference of two readings.
uint64_t gFakeTicks = 0;
uint64_t gTickStep = 0;

bool CaptureError(const char* Line) {
  std::lock_guard G(gLogLock);
  gErrorLines.emplace_back(Line);
  return true;
}
bool CaptureSQL(const char* Line) {
  std::lock_guard G(gLogLock);
  gSQLLines.emplace_back(Line);
  // The statement line is written between the two clock readings of a run:
  // moving the fake clock here makes the run take exactly gTickStep ms.
  if (std::string_view(Line).find(")->") != std::string_view::npos) gFakeTicks += gTickStep;
  return true;
}
// Handed to rtl::SetTickSource by DurationLineStars, so that a statement's measured time comes
// from gTickStep and not from the speed of the machine.
uint64_t FakeTicks() { return gFakeTicks; }

/// Installs the hooks for one test and removes them after.
class LogCapture {
 public:
  // SQLLogType selects which kinds of SQL log lines are written during the test. Both lists are
  // cleared first, so a test sees just the lines logged since this object was made.
  explicit LogCapture(int SQLLogType) {
    std::lock_guard G(gLogLock);
    gErrorLines.clear();
    gSQLLines.clear();
    ErrorLogUnit::LoggingProc = CaptureError;
    ErrorLogUnit::SQLLoggingProc = CaptureSQL;
    ErrorLogUnit::SQLLogType = SQLLogType;
  }
  // Resets the hooks to null and the log type to 0 instead of restoring earlier values, so two
  // LogCapture objects must not overlap: the one that ends first would switch off the other.
  ~LogCapture() {
    ErrorLogUnit::LoggingProc = nullptr;
    ErrorLogUnit::SQLLoggingProc = nullptr;
    ErrorLogUnit::SQLLogType = 0;
  }
  // Returns a copy taken under the lock, so a test can walk it while further statements log. The
  // copy does not grow: call again after the next step to see its lines.
  static std::vector<std::string> Errors() {
    std::lock_guard G(gLogLock);
    return gErrorLines;
  }
  static std::vector<std::string> SQL() {
    std::lock_guard G(gLogLock);
    return gSQLLines;
  }
  // Case-sensitive substring search. An empty list gives false, so a check that some text is
  // absent also passes when nothing was logged; such checks need a positive one beside them.
  static bool AnyContains(const std::vector<std::string>& Lines, std::string_view Text) {
    for (const auto& L : Lines)
      if (L.find(Text) != std::string::npos) return true;
    return false;
  }
};

// Binary mode keeps "\r\n" as written, which the CSV comparison depends on. A file that cannot be
// opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& P) {
  std::ifstream F(P, std::ios::binary);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

/// A loopback TCP port nobody listens on.
int DeadPort() {
  // Binds to a port picked by the system, reads its number back and closes the socket without ever
  // listening on it, so a connection attempt to that port finds no server.
  int S = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for any free port; getsockname below tells which one it chose.
  A.sin_port = 0;
  ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A);
  socklen_t L = sizeof A;
  ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
  const int Port = ntohs(A.sin_port);
  ::close(S);
  return Port;
}

// The values every back end must give back byte for byte.
const std::vector<std::string> kTrickyValues = {
    "it's",
    "back\\slash \\' \\\\",
    "100% %s %d",
    std::string("bytes \x01\x02\x7f\x80\xfe\xff end"),
    "four-byte \xF0\x9F\x98\x80 \xF0\x9D\x84\x9E",
    "",
};

// ---- Parsing and pure routines ----------------------------------------------

TEST(DBConnectionString, SplitsHalvesAndFields) {
  // The first '|' ends the main half, and later ones turn into ';' in the backup half: "a|b|c|d"
  // gives "a" and "b;c;d". With no '|' the backup is empty.
  struct Case {
    const char* In;
    const char* Main;
    const char* Backup;
  } Cases[] = {
      {"db;u;p;;3;2", "db;u;p;;3;2", ""},
      {"a|b|c", "a", "b;c"},
      {"a|b|c|d", "a", "b;c;d"},
      {"dsn;u;p;;2|dsn2;u;p", "dsn;u;p;;2", "dsn2;u;p"},
      {"", "", ""},
  };
  for (const auto& C : Cases) {
    // Both start non-empty to show that the parser overwrites them even when a half is missing:
    // "db;u;p;;3;2" must turn Backup from "y" into "".
    AnsiString Main = "x", Backup = "y";
    ParseConnectionString(C.In, Main, Backup);
    EXPECT_EQ(Main, C.Main) << C.In;
    EXPECT_EQ(Backup, C.Backup) << C.In;
  }
  // Fields count from 0 and lose the blanks around them. An index past the last field, such as 5
  // in "db", gives an empty string and no error.
  EXPECT_EQ(ConnectionField(" db ; user ;", 0), "db");
  EXPECT_EQ(ConnectionField(" db ; user ;", 1), "user");
  EXPECT_EQ(ConnectionField(" db ; user ;", 2), "");
  EXPECT_EQ(ConnectionField("db", 5), "");
}

TEST(DBConnectionString, PasswordsAreEmptiedForLogs) {
  // Field 2 is emptied but its semicolons stay, so the fields after it keep their positions in the
  // logged text: "host" is still field 3.
  EXPECT_EQ(HidePasswords("db;u;secret;host;3;2"), "db;u;;host;3;2");
  EXPECT_EQ(HidePasswords("db;u;secret|db2;u2;other;h"), "db;u;|db2;u2;;h");
  // With fewer than three fields there is nothing to empty, and no semicolon is added.
  EXPECT_EQ(HidePasswords("db;u"), "db;u");
  // The halves are split before hiding. The backup half becomes "b;c;d", its field 2 is "d", and
  // what remains is "b;c;" after the untouched "a|".
  EXPECT_EQ(HidePasswords("a|b|c|d"), "a|b;c;");
}

TEST(DBConnection, MySQLStringFillsTheBackEnd) {
  TDBConnection C("", DBTypes::dbtDefault);
  // The password holds a ';', which would cut the connection string in the wrong place if written
  // plainly. The encoded form, marked by "~#2", carries it through, and the back end gets "s3cr;t"
  // again.
  const AnsiString Cipher = DBPassword("s3cr;t", true);
  ASSERT_EQ(Cipher.substr(0, 3), "~#2");
  // The blanks around the encoded password test trimming: left in place, they would stand before
  // the "~#2" mark. Field 4 is 7 and field 5, the driver, is 2.
  C.SetConnectionString("db;u; " + Cipher + " ;myhost:3307;7;2");
  EXPECT_EQ(C.DBDriver, DBTypes::dbdMySQL);
  EXPECT_EQ(C.DBType, DBTypes::dbtMySQL);  // the driver overrides field 4
  EXPECT_TRUE(C.DBDetails.MagicQuotes);
  EXPECT_EQ(C.FBackupConnectionString, "");
  auto* DB = dynamic_cast<mysqldb::TMySQLDatabase*>(C.Instance());
  ASSERT_NE(DB, nullptr);
  EXPECT_EQ(DB->DatabaseName(), "db");
  EXPECT_EQ(DB->UserName(), "u");
  EXPECT_EQ(DB->Password(), "s3cr;t");
  EXPECT_EQ(DB->HostName(), "myhost:3307");
  EXPECT_TRUE(DB->KeepConnection());
  EXPECT_FALSE(DB->LoginPrompt());
  // Setting the string fills in the back-end object but opens nothing, so this test needs no
  // server, and ErrNo is still at its "no error" value of -1.
  EXPECT_FALSE(C.Connected());
  EXPECT_EQ(C.ErrNo(), -1);
}

TEST(DBConnection, DialectAndDriverFields) {
  TDBConnection C("", DBTypes::dbtMSAccess);
  C.SetConnectionString("dsn;u;p;;x");  // not a number: default kept
  EXPECT_EQ(C.DBType, DBTypes::dbtMSAccess);
  EXPECT_EQ(C.DBDriver, DBTypes::dbdODBC);
  EXPECT_NE(dynamic_cast<odbcdb::THdbc*>(C.Instance()), nullptr);
  // Field 4 picks the dialect and field 5 the driver: here 2 gives MSSQL and 0 gives ODBC. The
  // backup half names dialect 5 and no driver.
  C.SetConnectionString("dsn;u;p;;2;0|dsn2;u;p;;5");
  EXPECT_EQ(C.DBType, DBTypes::dbtMSSQL);
  EXPECT_EQ(C.DBDriver, DBTypes::dbdODBC);
  // Switches to the backup half. ConnectionString() then returns that half alone, and the dialect
  // follows it from MSSQL to Oracle.
  C.ApplyConnectionString(true);
  EXPECT_TRUE(C.FBackup);
  EXPECT_EQ(C.ConnectionString(), "dsn2;u;p;;5");
  EXPECT_EQ(C.DBType, DBTypes::dbtOracle);
  EXPECT_TRUE(C.IsPrepareSupported());
  C.SetConnectionString("file;;;;2;9");  // no such driver: kept
  EXPECT_EQ(C.DBDriver, DBTypes::dbdODBC);

  TDBConnection L("", DBTypes::dbtDefault);
  L.SetConnectionString("/var/x/cache.db;;;;1;3");
  // Field 4 says 1, but driver 3 decides the dialect as well, as it does for MySQL.
  EXPECT_EQ(L.DBType, DBTypes::dbtSQLite);
  auto* DB = dynamic_cast<sqlitedb::TSQLiteDatabase*>(L.Instance());
  ASSERT_NE(DB, nullptr);
  // The SQLite object holds the path with back slashes, so code that compares it with the path
  // from the connection string must allow for that.
  EXPECT_EQ(DB->Database, "\\var\\x\\cache.db");
}

TEST(DBConnection, OracleHasNoBackEnd) {
  // Oracle: no back end; opening records the time only and statements run
  // nothing (without touching a missing object).
  auto Q = TDBQueryCache::NewQuery("", "ora;u;p;;5;6");
  EXPECT_EQ(Q->Connection->OpenTime, 0);
  Q->Connection->Open(true);
  EXPECT_GT(Q->Connection->OpenTime, 0);
  EXPECT_FALSE(Q->Connection->Connected());
  // Oracle stores an empty string as NULL, so a comparison with '' would match no row. Open
  // therefore rewrites "= ''" to IS NULL and "<> ''" to IS NOT NULL, and GetStrings shows the
  // rewritten text.
  Q->SetSQL("SELECT x FROM t WHERE a = '' AND b <> ''");
  Q->Open();
  EXPECT_TRUE(Q->Eof());
  EXPECT_EQ(Q->GetStrings().Text(), "SELECT x FROM t WHERE a IS NULL AND b IS NOT NULL\r\n");
  // With no back end there is no result set to take a field from, so asking for one throws instead
  // of touching a null object.
  EXPECT_THROW(Q->FieldByIndex(0), rtl::Exception);
  EXPECT_FALSE(Q->BeginTransaction());
}

TEST(DBConnection, ChangedDriverWithOldBackEndIsRefused) {
  TDBConnection C("", DBTypes::dbtDefault);
  // The first string creates the back-end object, and a later string with another driver does not
  // replace it. Open compares the two and throws, so that MySQL settings are never used on a
  // SQLite object.
  C.SetConnectionString("x.db;;;;;3");
  C.SetConnectionString("db;u;p;127.0.0.1;;2");  // the SQLite object stays
  EXPECT_EQ(C.DBDriver, DBTypes::dbdMySQL);
  EXPECT_THROW(C.Open(true), EDBBackEndNotAvailable);
}

TEST(DBConnection, LostConnectionTexts) {
  // The match is case-sensitive ("Lost Connection To server" is not recognised), and "08S01"
  // counts at the start of the text but not in "x08S01". Some texts count for one dialect:
  // ORA-03114 for Oracle but not MSSQL, "Cannot open database" for MSSQL but not MySQL.
  struct Case {
    const char* Msg;
    TDBType Type_;
    bool Lost;
  } Cases[] = {
      {"Lost connection to MySQL server during query", DBTypes::dbtMySQL, true},
      {"Error executing query: MySQL server has gone away", DBTypes::dbtMySQL, true},
      {"08S01 Communication link failure", DBTypes::dbtDefault, true},
      {"x08S01", DBTypes::dbtDefault, false},
      {"ORA-03114: not connected", DBTypes::dbtOracle, true},
      {"ORA-03114: not connected", DBTypes::dbtMSSQL, false},
      {"Cannot open database requested by the login", DBTypes::dbtMSSQL, true},
      {"Cannot open database requested by the login", DBTypes::dbtMySQL, false},
      {"[ODBC] Invalid ODBC Handle", DBTypes::dbtSQLite, true},
      {"Lost Connection To server", DBTypes::dbtMySQL, false},
      {"Table 't' doesn't exist", DBTypes::dbtMySQL, false},
  };
  for (const auto& C : Cases) EXPECT_EQ(CheckFailedConn(C.Msg, C.Type_), C.Lost) << C.Msg;
}

TEST(DBConnection, DateTimeTexts) {
  TDBConnection C("", DBTypes::dbtDefault);
  const rtl::TDateTime D = rtl::EncodeDate(2014, 1, 17) + rtl::EncodeTime(10, 20, 30, 250);
  // The fraction may be missing, and so may the whole time, which then counts as midnight. A text
  // too short for a full date, the empty one included, throws instead of giving a zero date.
  EXPECT_DOUBLE_EQ(C.SQLDateTimeToTDateTime("2014-01-17 10:20:30"),
                   rtl::EncodeDate(2014, 1, 17) + rtl::EncodeTime(10, 20, 30, 0));
  EXPECT_DOUBLE_EQ(C.SQLDateTimeToTDateTime("2014-01-17 10:20:30.250"), D);
  EXPECT_DOUBLE_EQ(C.SQLDateTimeToTDateTime("2014-01-17"), rtl::EncodeDate(2014, 1, 17));
  EXPECT_THROW(C.SQLDateTimeToTDateTime("2014-01"), rtl::EConvertError);
  EXPECT_THROW(C.SQLDateTimeToTDateTime(""), rtl::EConvertError);

  // The second argument asks for the time and the third for milliseconds. Without the time the
  // milliseconds are ignored, so this gives the date alone.
  EXPECT_EQ(C.TDateTimeToSQLDateTime(D, false, true), "2014-01-17");
  EXPECT_EQ(C.TDateTimeToSQLDateTime(D, true, false), "2014-01-17 10:20:30");
  EXPECT_EQ(C.TDateTimeToSQLDateTime(D, true, true), "2014-01-17 10:20:30.250");
  // Dialect 2 is MSSQL, whose texts have another form: a date alone loses its dashes ("20140117"),
  // and a 'T' replaces the blank between date and time.
  C.SetConnectionString("dsn;;;;2");
  EXPECT_EQ(C.TDateTimeToSQLDateTime(D, false, false), "20140117");
  EXPECT_EQ(C.TDateTimeToSQLDateTime(D, true, false), "2014-01-17T10:20:30");
  EXPECT_EQ(C.TDateTimeToSQLDateTime(D, true, true), "2014-01-17T10:20:30.250");
}

TEST(DBConnection, ReloadNeeded) {
  LogCapture Log(ErrorLogUnit::SQLLogMaintenance);
  const std::string S = "db;u;pw;h;;2|db2;u;pw2;h2";
  TDBConnection C("", DBTypes::dbtDefault);
  C.SetConnectionString(S);
  // The whole string is compared, case included and backup half too. "DB" for "db" asks for a
  // reload, and so does dropping the backup while the primary stays the same.
  EXPECT_FALSE(C.ReloadNeeded(S));
  EXPECT_TRUE(C.ReloadNeeded("DB;u;pw;h;;2|db2;u;pw2;h2"));
  EXPECT_TRUE(C.ReloadNeeded("db;u;pw;h;;2"));
  // The line names the new string first and then the current one, with passwords emptied.
  // "needded" is how the logged text spells it, so the expected text must match that.
  EXPECT_TRUE(LogCapture::AnyContains(LogCapture::SQL(), "Reload is needded because (DB;u;;h;;2<>db;u;;h;;2)"));
  EXPECT_FALSE(LogCapture::AnyContains(LogCapture::SQL(), "pw"));

  // TDateTime counts days, and a day has 86,400,000 ms, so this is one millisecond as a fraction
  // of a day.
  const double Ms = 1.0 / 86400000.0;
  C.OpenTime = rtl::Now() - 3600000 * Ms;  // the primary is never rebuilt for its age
  EXPECT_FALSE(C.ReloadNeeded(S));
  // From here on the connection counts as running on its backup half, which has an age limit of
  // 300000 ms so that the primary gets another try. 240000 ms is below the limit and 300001 ms
  // just above. OpenTime is set by hand, so no connection is opened and no time has to pass.
  C.ApplyConnectionString(true);
  C.OpenTime = rtl::Now() - 240000 * Ms;
  EXPECT_FALSE(C.ReloadNeeded(S));
  C.OpenTime = rtl::Now() - 300001 * Ms;
  EXPECT_TRUE(C.ReloadNeeded(S));
  EXPECT_TRUE(LogCapture::AnyContains(LogCapture::SQL(),
                                      "Reload is needded because backup connection was used longer than 300000 ms."));
}

// ---- SQLite through TDBQuery ------------------------------------------------------

class DBInterfaceSQLite : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time in separate folders. The
  // folder is removed first because an earlier run with the same id may have left one behind.
  void SetUp() override {
    Dir = std::filesystem::temp_directory_path() /
          ("zandrel-dbi-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directories(Dir);
  }
  void TearDown() override {
    // This setting is shared by the whole process. Clearing it keeps one test's base path from
    // changing how relative file names resolve in the next.
    sqlitedb::SQLiteDefaultPath = "";
    std::filesystem::remove_all(Dir);
  }
  // The five semicolons leave the user, password, host and dialect fields empty and put 3, the
  // SQLite driver, in field 5.
  std::string Conn(const std::string& File = "test.db") const { return (Dir / File).string() + ";;;;;3"; }
  // ASSERT macros cannot be used in a function that returns a value, so a failed connection is
  // recorded here and a null pointer is returned. Callers must check it before use.
  std::unique_ptr<TDBQuery> Open(const std::string& File = "test.db") const {
    auto Q = TDBQueryCache::GetQueryWithoutCache("", Conn(File));
    EXPECT_NE(Q, nullptr);
    return Q;
  }
  // Lets the back end's exception through, so tests can wrap the call in EXPECT_THROW or
  // EXPECT_NO_THROW.
  static void Exec(TDBQuery& Q, const std::string& SQL) {
    Q.SetSQL(SQL);
    Q.ExecSQL(false, false);
  }
  std::filesystem::path Dir;
};

TEST_F(DBInterfaceSQLite, ValuesRoundTripByteForByte) {
  auto Q = Open();
  ASSERT_TRUE(Q);
  EXPECT_TRUE(Q->Connection->Connected());
  Exec(*Q, "CREATE TABLE t (id INTEGER, v TEXT, d TEXT)");
  for (size_t I = 0; I < kTrickyValues.size(); ++I) {
    // The value is escaped for the dialect of this very connection, so the text that reaches the
    // file is the original one, quotes, back slashes and raw bytes included.
    Exec(*Q, "INSERT INTO t VALUES (" + std::to_string(I) + ", '" +
                 FormatDBString(kTrickyValues[I], Q->Connection->DBDetails) + "', '2014-01-17 10:20:30.250')");
    EXPECT_EQ(Q->AffectedRows(), 1);
  }
  Q->SetSQL("SELECT id, v, d FROM t ORDER BY id");
  Q->Open();
  size_t Row = 0;
  for (; !Q->Eof(); Q->Next(), ++Row) {
    // Stops the test before kTrickyValues is read past its end, should the query return more rows
    // than were inserted.
    ASSERT_LT(Row, kTrickyValues.size());
    // The column was created as "v": names are looked up without regard to case.
    EXPECT_EQ(Q->FieldUTF8ByName("V"), kTrickyValues[Row]) << Row;
    EXPECT_EQ(Q->FieldUTF8ByIndex(1), kTrickyValues[Row]);
    EXPECT_DOUBLE_EQ(Q->FieldDateTimeByName("d"), rtl::EncodeDate(2014, 1, 17) + rtl::EncodeTime(10, 20, 30, 250));
    EXPECT_DOUBLE_EQ(Q->FieldDateTimeByIndex(2), Q->FieldDateTimeByName("d"));
  }
  EXPECT_EQ(Row, kTrickyValues.size());
  // NextCallCount counts the calls of Next, so six rows give 6. It and NotEmpty keep their values
  // at the end of the rows; Close is what resets them.
  EXPECT_EQ(Q->NextCallCount, static_cast<int>(Row));
  EXPECT_TRUE(Q->NotEmpty);
  EXPECT_EQ(Q->GetFields().Count(), 3);
  EXPECT_THROW(Q->FieldByName("missing"), rtl::EDatabaseError);
  Q->Close();
  EXPECT_EQ(Q->NextCallCount, 0);
  EXPECT_FALSE(Q->NotEmpty);
  // Takes the pointer by reference and leaves it null, so the query cannot be used after it is
  // closed.
  TDBQueryCache::CloseQueryWithoutCache(Q);
  EXPECT_EQ(Q, nullptr);
}

TEST_F(DBInterfaceSQLite, StatementErrorIsTheBackEndsAndIsLogged) {
  LogCapture Log(ErrorLogUnit::SQLLogErrors);
  auto Q = Open();
  ASSERT_TRUE(Q);
  Q->SetSQL("SELECT * FROM missing_table");
  try {
    Q->Open();
    FAIL();
  } catch (const sqlitedb::ESQLiteException& E) {
    EXPECT_NE(std::string(E.Message()).find("no such table: missing_table"), std::string::npos) << E.Message();
  }
  const auto Lines = LogCapture::SQL();
  // One failed statement writes exactly one line, holding both the error and the statement. At
  // this log type neither the opening of the connection nor a successful statement adds another.
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_NE(Lines[0].find("no such table: missing_table"), std::string::npos);
  EXPECT_NE(Lines[0].find(" SELECT * FROM missing_table"), std::string::npos);
}

TEST_F(DBInterfaceSQLite, LostConnectionTextReopensAndRerunsOnlyWhatCannotRunTwice) {
  LogCapture Log(ErrorLogUnit::SQLLogMaintenance);
  auto Q = Open();
  ASSERT_TRUE(Q);
  // A trigger makes every insert fail with a lost-connection text, after
  // it has written a row of its own (which the failure keeps).
  Exec(*Q, "CREATE TABLE t (a INTEGER)");
  Exec(*Q, "CREATE TABLE runs (a INTEGER)");
  Exec(*Q, "CREATE TRIGGER lost BEFORE INSERT ON t BEGIN INSERT INTO runs VALUES (1); "
           "SELECT RAISE(FAIL, 'Lost connection to server'); END");
  // Counts matching lines in the whole log since the start of the test, so the checks below
  // compare against an earlier count or expect a running total.
  auto Count = [](std::string_view Text) {
    int N = 0;
    for (const auto& L : LogCapture::SQL()) N += L.find(Text) != std::string::npos;
    return N;
  };
  // Open() above has already logged one opening; subtracting it leaves the ones caused by lost
  // connections.
  const int OpensBefore = Count("Opening new connection (");
  Q->SetSQL("INSERT INTO t VALUES (1)");
  // A write that may have run is not run again: the error reaches the
  // caller, the connection is opened again for the next statement.
  EXPECT_THROW(Q->ExecSQL(false, false), sqlitedb::ESQLiteException);
  EXPECT_EQ(Count("Opening new connection (") - OpensBefore, 1);
  EXPECT_EQ(Count("Closing connection ("), 1);
  EXPECT_TRUE(Q->Connection->Connected());
  // The row written by the trigger survives the failure, so it counts the runs: a second attempt
  // at the insert would have left 2 here.
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS c FROM runs", Q.get(), "c", false, true),
            1);  // it ran once

  // Not connected before the statement: it has not run, so it runs on the
  // connection opened for it.
  Exec(*Q, "CREATE TABLE u (a TEXT)");
  // Closing by hand gives the other case: the loss is known before the statement is sent, so
  // running it on a new connection cannot write it twice.
  Q->Connection->Close();
  Q->SetSQL("INSERT INTO u VALUES ('the connection to nowhere')");
  EXPECT_NO_THROW(Q->ExecSQL(false, false));
  EXPECT_TRUE(Q->Connection->Connected());
  EXPECT_EQ(Count("Opening new connection (") - OpensBefore, 2);
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS c FROM u", Q.get(), "c", false, true), 1);
}

TEST_F(DBInterfaceSQLite, TextRewrites) {
  auto Q = Open();
  ASSERT_TRUE(Q);
  // Without this switch the %...% macros would reach SQLite as they stand; with it they are
  // replaced before the statement runs.
  Q->SQLTypesProcessing = true;
  Exec(*Q,
       "CREATE TABLE t (a %VARCHAR%(10) %ASCII%, b %DATETIME% DEFAULT '%DATETIME_DEFAULT%', c %BIGINT%, e "
       "VARCHAR(5))");
  // %ASCII% has no counterpart on SQLite and turns into nothing, which leaves the blank before the
  // comma. Plain words such as VARCHAR(5) pass through unchanged.
  EXPECT_EQ(Q->GetStrings().Text(),
            "CREATE TABLE t (a VARCHAR(10) , b DATETIME DEFAULT '1970-01-01 00:00:00', c BIGINT, e VARCHAR(5))\r\n");
  // Oracle rewrites do not apply to other dialects.
  Exec(*Q, "INSERT INTO t (a, e) VALUES ('x', '')");
  Q->SetSQL("SELECT a FROM t WHERE e = ''");
  Q->Open();
  EXPECT_FALSE(Q->Eof());
  EXPECT_EQ(Q->GetStrings().Text(), "SELECT a FROM t WHERE e = ''\r\n");
  Q->Close();
  // Other dialects' macros, on connections that run nothing.
  struct Case {
    const char* Conn;
    const char* Expected;
  } Cases[] = {
      {"o;;;;5;6", "VARCHAR2 NUMBER(19)  TIMESTAMP 1970-01-01 00:00:00\r\n"},
      {"m;;;;2;6", "VARCHAR BIGINT  DATETIME 1970-01-01T00:00:00\r\n"},
  };
  for (const auto& C : Cases) {
    // NewQuery opens no connection and ProcessTypesSQL changes just the text, so the Oracle and
    // MSSQL forms can be checked without such a server.
    auto O = TDBQueryCache::NewQuery("", C.Conn);
    O->SetSQL("%VARCHAR% %BIGINT% %ASCII% %DATETIME% %DATETIME_DEFAULT%");
    O->ProcessTypesSQL();
    EXPECT_EQ(O->GetStrings().Text(), C.Expected) << C.Conn;
  }
  auto My = TDBQueryCache::NewQuery("", "db;;;;;2");
  My->SetSQL("%VARCHAR% %ASCII% %DATETIME%");
  My->ProcessTypesSQL();
  EXPECT_EQ(My->GetStrings().Text(), "VARCHAR ASCII DATETIME\r\n");
  // Unlike the Oracle connection over ODBC, whose IsPrepareSupported is true, this MySQL query
  // refuses Prepare with an exception.
  EXPECT_THROW(My->Prepare(), rtl::Exception);
}

TEST_F(DBInterfaceSQLite, DurationLineStars) {
  LogCapture Log(ErrorLogUnit::SQLLogEverything);
  auto Q = Open();
  ASSERT_TRUE(Q);
  // The former tick source is kept and put back at the end; otherwise later code in the process
  // would be left with a clock that stands still.
  const rtl::TTickSource Old = rtl::SetTickSource(FakeTicks);
  // One star stands for a second, rounded to the nearest, with halves going to the even number:
  // 500 ms gives none, 1500 and 2500 ms both give two, 2600 ms gives three. The row is capped at
  // 100, so 250000 ms gives 100 stars and not 250.
  struct Case {
    uint64_t Ms;
    const char* Line;
  } Cases[] = {{2400, "** [2400 ms]"}, {2600, "*** [2600 ms]"}, {250, " [250 ms]"},
               {500, " [500 ms]"},     {1500, "** [1500 ms]"},  {2500, "** [2500 ms]"},
               {250000, nullptr}};
  for (const auto& C : Cases) {
    gTickStep = C.Ms;
    Exec(*Q, "SELECT 1");
    // Back to 0, so that a statement outside the measured one would not move the clock.
    gTickStep = 0;
    const auto Lines = LogCapture::SQL();
    // A run writes two lines at this log type, the statement and then its duration, so the
    // duration is the last line and the statement the one before it.
    ASSERT_GE(Lines.size(), 2u);
    EXPECT_NE(Lines[Lines.size() - 2].find(")->SELECT 1"), std::string::npos);
    const std::string Expected = C.Line ? std::string(C.Line) : std::string(100, '*') + " [250000 ms]";
    const std::string& Last = Lines.back();
    // Without this check a shorter line would make the subtraction below wrap round and substr
    // throw.
    ASSERT_GE(Last.size(), Expected.size());
    EXPECT_EQ(Last.substr(Last.size() - Expected.size()), Expected) << C.Ms;
    // " [250 ms]" would also be the end of a line with stars before it, so the cases without stars
    // need a search of the whole line.
    if (C.Line && C.Line[0] == ' ') {
      EXPECT_EQ(Last.find('*'), std::string::npos);
    }
    EXPECT_EQ(Last.find(std::string(101, '*')), std::string::npos);
  }
  rtl::SetTickSource(Old);
}

TEST_F(DBInterfaceSQLite, Transactions) {
  auto Q = Open();
  ASSERT_TRUE(Q);
  Exec(*Q, "CREATE TABLE t (a INTEGER)");
  EXPECT_TRUE(Q->BeginTransaction());
  EXPECT_TRUE(Q->InTransaction);
  Exec(*Q, "INSERT INTO t VALUES (1)");
  Q->Rollback();
  EXPECT_FALSE(Q->InTransaction);
  EXPECT_TRUE(Q->BeginTransaction());
  Exec(*Q, "INSERT INTO t VALUES (2)");
  EXPECT_TRUE(Q->Commit());
  EXPECT_FALSE(Q->InTransaction);
  // The sum tells both outcomes at once: 2 means that the rolled-back 1 is gone and the committed
  // 2 is there, where 3 would mean that the rollback had no effect.
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT SUM(a) AS s FROM t", Q.get(), "s", false, false), 2);
}

TEST_F(DBInterfaceSQLite, ExportToCSV) {
  auto Q = Open();
  ASSERT_TRUE(Q);
  Exec(*Q, "CREATE TABLE t (a TEXT, b TEXT)");
  Exec(*Q, "INSERT INTO t VALUES ('x', 'y')");
  Exec(*Q, "INSERT INTO t VALUES ('p;q', 'say \"hi\"')");
  Q->SetSQL("SELECT a, b FROM t ORDER BY rowid");
  Q->Open();
  // The folder "out" does not exist yet, so the export has to create it.
  const auto File = Dir / "out" / "export.csv";
  EXPECT_TRUE(Q->ExportToCSV(File.string(), ';'));
  // The header and both rows end in a separator before "\r\n". A value holding the separator or a
  // quote is put in quotes and its own quotes are doubled: say "hi" becomes "say ""hi""".
  EXPECT_EQ(ReadFile(File), "a;b;\r\nx;y;\r\n\"p;q\";\"say \"\"hi\"\"\";\r\n");
  Q->Close();
  Q->SetSQL("SELECT a FROM t WHERE 0");
  Q->Open();
  // A result without rows is reported as false and leaves no file behind, not even one with the
  // header.
  EXPECT_FALSE(Q->ExportToCSV((Dir / "empty.csv").string(), ';'));
  EXPECT_FALSE(std::filesystem::exists(Dir / "empty.csv"));
}

TEST_F(DBInterfaceSQLite, OneCallRoutinesAndMetaData) {
  LogCapture Log(ErrorLogUnit::SQLDoNotLog);
  auto Q = Open();
  ASSERT_TRUE(Q);
  AnsiString Err;
  // This overload hands the database's message back in Err and returns false, where ExecSQL would
  // throw.
  EXPECT_FALSE(TDBQueryCache::GeneralProcessQuery("DROP TABLE absent_table", Q.get(), Err));
  EXPECT_NE(Err.find("no such table"), std::string::npos) << Err;
  EXPECT_TRUE(TDBQueryCache::GeneralProcessQuery("CREATE TABLE t (n TEXT)", Q.get(), true));
  EXPECT_FALSE(TDBQueryCache::GeneralProcessExistsQuery("SELECT n FROM t", Q.get(), true));
  // No row gives 0, so a caller cannot tell an empty result from a stored zero by this value.
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT n FROM t", Q.get(), "n", false, false), 0);
  EXPECT_TRUE(TDBQueryCache::GeneralProcessQuery("INSERT INTO t VALUES ('42')", Q.get(), true));
  EXPECT_TRUE(TDBQueryCache::GeneralProcessExistsQuery("SELECT n FROM t", Q.get(), true));
  // The column is TEXT; the stored '42' is converted to a number on reading.
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT n FROM t", Q.get(), "n", false, false), 42);
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT n FROM gone", Q.get(), "n", true, false), 0);
  // With the last argument true the exception reaches the caller; in the call above, with false,
  // the same failure became 0.
  EXPECT_THROW(TDBQueryCache::GeneralProcessIntegerQuery("SELECT n FROM gone", Q.get(), "n", false, true),
               sqlitedb::ESQLiteException);
  EXPECT_TRUE(LogCapture::AnyContains(LogCapture::Errors(), "no such table: gone"));

  // Through the query builder: values become escaped literals.
  EXPECT_TRUE(TDBQueryCache::GeneralProcessQuery("CREATE TABLE p (a INTEGER, b TEXT)", Q.get(), true));
  // The template has no quotes round %s: the builder writes numbers bare and strings quoted and
  // escaped. Quotes added to a template by hand would double up.
  EXPECT_TRUE(TDBQueryCache::GeneralProcessQueryWithTemplate("INSERT INTO p VALUES (%s, %s)", {5, "x'y"}, Q.get(), true));
  EXPECT_TRUE(
      TDBQueryCache::GeneralProcessExistsQueryWithTemplate("SELECT a FROM p WHERE a=%s AND b=%s", {5, "x'y"}, Q.get(), true));
  // The whole text is compared as one value, so its OR is not part of the statement and the stored
  // row is not found.
  EXPECT_FALSE(TDBQueryCache::GeneralProcessExistsQueryWithTemplate("SELECT a FROM p WHERE b=%s", {"x' OR '1'='1"},
                                                                    Q.get(), true));
  // A floating-point value is not a kind the builder accepts. The call fails and logs the template
  // instead of writing a guessed literal.
  EXPECT_FALSE(TDBQueryCache::GeneralProcessQueryWithTemplate("INSERT INTO p VALUES (%s, 'f')", {1.5}, Q.get(), true));
  EXPECT_TRUE(LogCapture::AnyContains(LogCapture::Errors(), "incorrect call to querybuilder INSERT INTO p"));
  EXPECT_FALSE(TDBQueryCache::GeneralProcessExistsQueryWithTemplate("SELECT a FROM nowhere WHERE a=%s", {7}, Q.get(), true));
  EXPECT_TRUE(LogCapture::AnyContains(LogCapture::Errors(), "no such table: nowhere"));
  EXPECT_TRUE(LogCapture::AnyContains(LogCapture::Errors(), "SELECT a FROM nowhere WHERE a=7"));

  // Starts non-empty to show that a failed read clears the result, so no old value is left behind.
  AnsiString V = "stale";
  EXPECT_FALSE(TDBQueryCache::GeneralDBGetMetaValue("version", V, Q.get()));  // no table yet
  EXPECT_EQ(V, "");
  // The table does not exist yet: the first write creates it. The second write replaces the value,
  // and the row count further down stays at 1.
  EXPECT_TRUE(TDBQueryCache::GeneralDBSetMetaValue("version", "1.0", Q.get()));
  EXPECT_TRUE(TDBQueryCache::GeneralDBSetMetaValue("version", "2.0 'quoted'", Q.get()));
  EXPECT_TRUE(TDBQueryCache::GeneralDBGetMetaValue("version", V, Q.get()));
  EXPECT_EQ(V, "2.0 'quoted'");
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS c FROM MetaData", Q.get(), "c", false, true),
            1);
  TDBQueryCache::CloseQueryWithoutCache(Q);

  // Works from two connection strings and opens its own connections, which is why the query above
  // can be closed first. copy.db is new, so its MetaData table is created on the way.
  EXPECT_TRUE(TDBQueryCache::GeneralDBCloneMetaValue("version", "", Conn(), Conn("copy.db")));
  auto C = Open("copy.db");
  ASSERT_TRUE(C);
  EXPECT_TRUE(TDBQueryCache::GeneralDBGetMetaValue("version", V, C.get()));
  EXPECT_EQ(V, "2.0 'quoted'");
  EXPECT_FALSE(TDBQueryCache::GeneralDBCloneMetaValue("absent", "", Conn(), Conn("copy.db")));
}

TEST_F(DBInterfaceSQLite, FailOverToBackupHalfAndLogsWithoutPasswords) {
  LogCapture Log(ErrorLogUnit::SQLLogMaintenance);
  // The primary file lies under a regular file, so it cannot be created.
  std::ofstream(Dir / "blocker") << "x";
  const std::string Primary = (Dir / "blocker" / "no.db").string() + ";user;primarypw;;;3";
  // This half names no driver. After the switch the connection goes on with SQLite, the driver
  // already set by the primary half.
  const std::string Backup = (Dir / "backup.db").string() + ";user;backuppw";
  auto Q = TDBQueryCache::GetQueryWithoutCache("", Primary + "|" + Backup);
  ASSERT_TRUE(Q);
  EXPECT_TRUE(Q->Connection->FBackup);
  EXPECT_TRUE(Q->Connection->Connected());
  EXPECT_EQ(Q->Connection->DBDriver, DBTypes::dbdSQLite);
  EXPECT_TRUE(std::filesystem::exists(Dir / "backup.db"));
  const auto Errors = LogCapture::Errors();
  EXPECT_TRUE(LogCapture::AnyContains(Errors, "Primary DB connection failed, trying the backup connection."));
  const auto SQL = LogCapture::SQL();
  EXPECT_TRUE(LogCapture::AnyContains(SQL, "Primary DB connection failed, trying the backup connection."));
  // The opened string appears in the log with its password field empty and the other fields in
  // place.
  EXPECT_TRUE(LogCapture::AnyContains(SQL, "Opening new connection (" + (Dir / "blocker" / "no.db").string() +
                                               ";user;;;;3)"));
  EXPECT_TRUE(LogCapture::AnyContains(SQL, "GetQueryWithoutCache("));
  for (const auto& L : SQL) {
    EXPECT_EQ(L.find("primarypw"), std::string::npos) << L;
    EXPECT_EQ(L.find("backuppw"), std::string::npos) << L;
  }
  // Backup in use: the next reuse after five minutes goes back.
  EXPECT_FALSE(Q->Connection->ReloadNeeded(Primary + "|" + Backup));
  TDBQueryCache::CloseQueryWithoutCache(Q);

  // Both halves failing: nil, and the error reaches the error log.
  auto None = TDBQueryCache::GetQueryWithoutCache("", Primary + "|" + Primary);
  EXPECT_EQ(None, nullptr);
  EXPECT_TRUE(LogCapture::AnyContains(LogCapture::Errors(), "Failed to open database"));
  EXPECT_TRUE(LogCapture::AnyContains(LogCapture::SQL(), "Error opening connection ("));
}

TEST_F(DBInterfaceSQLite, QueryCacheReuse) {
  LogCapture Log(ErrorLogUnit::SQLLogMaintenance);
  // Room for one query. The base path ends in "/" and goes in front of relative file names.
  TDBQueryCache Cache(1, Dir.string() + "/");
  EXPECT_EQ(Cache.GetQuery(""), nullptr);
  const std::string A = "a.db;;;;;3";  // relative: resolved against the base path
  TDBQuery* Q1 = Cache.GetQuery(A);
  // The first query is still in use and the cache is full, so this one is made outside it. The
  // caller still hands it back through CloseQuery, which frees it.
  TDBQuery* Q2 = Cache.GetQuery(A);
  ASSERT_TRUE(Q1 && Q2);
  EXPECT_NE(Q1, Q2);
  EXPECT_TRUE(std::filesystem::exists(Dir / "a.db"));
  EXPECT_TRUE(Cache.IsUsed(Q1, true));
  EXPECT_FALSE(Cache.IsUsed(Q2, true));  // did not fit
  // CloseQuery sets the caller's pointer to null, so the address is kept here to recognise the
  // same object when the cache hands it out again.
  TDBQuery* Keep1 = Q1;
  Cache.CloseQuery(Q1);
  EXPECT_EQ(Q1, nullptr);
  EXPECT_EQ(Cache.AvailableCount(), 1);
  Cache.CloseQuery(Q2);  // untracked: freed
  EXPECT_EQ(Cache.AvailableCount(), 1);
  TDBQuery* Q3 = Cache.GetQuery(A);
  EXPECT_EQ(Q3, Keep1);
  // The figures describe the cache before the query is taken: one available, none in use, and so
  // no room left of the capacity of 1.
  EXPECT_TRUE(LogCapture::AnyContains(LogCapture::SQL(), "Found = 1 (available =1, Used=0, Free Capacity=0, Result="));
  Cache.CloseQuery(Q3);

  // Another string: the available query is rebuilt for it.
  const std::string B = "b.db;;;;;3";
  TDBQuery* Q4 = Cache.GetQuery(B);
  ASSERT_TRUE(Q4);
  // The cache was full with a query for a.db. Instead of making one outside the cache, it rebuilds
  // that query for the new string, so the count of available queries is 1 again after closing.
  EXPECT_EQ(Q4->Connection->ConnectionString(), "b.db;;;;;3");
  EXPECT_TRUE(LogCapture::AnyContains(LogCapture::SQL(), "Reload Needed"));
  Q4->SetSQL("CREATE TABLE t (a INTEGER)");
  Q4->ExecSQL(false, false);
  EXPECT_TRUE(std::filesystem::exists(Dir / "b.db"));
  Cache.CloseQuery(Q4);
  EXPECT_EQ(Cache.AvailableCount(), 1);
  Cache.CloseConnections();
  EXPECT_EQ(Cache.AvailableCount(), 0);
  EXPECT_EQ(Cache.UsedCount(), 0);

  // A connection that cannot be opened gives nil and tracks nothing.
  std::ofstream(Dir / "file") << "x";
  // An absolute path whose parent is a regular file, so the open must fail. The failed query must
  // not take up the cache's single place.
  EXPECT_EQ(Cache.GetQuery((Dir / "file" / "x.db").string() + ";;;;;3"), nullptr);
  EXPECT_EQ(Cache.UsedCount(), 0);
  EXPECT_EQ(Cache.AvailableCount(), 0);
}

// ---- MariaDB through TDBQuery -------------------------------------------------------

struct MySQLServer {
  bool Available = false;
  bool SkipOnly = false;  // the server packages are missing: skip, not fail
  std::string SkipReason;
  std::string Dir, Host, Port, User, Password, DB;
  /// A connection string to the server (TCP on loopback).
  std::string Conn(const std::string& Port_ = {}) const {
    return DB + ";" + User + ";" + Password + ";" + Host + ":" + (Port_.empty() ? Port : Port_) + ";;2";
  }
};

// A variable that is set but empty gives an empty string, not Default.
std::string EnvOr(const char* Name, const std::string& Default = {}) {
  const char* V = std::getenv(Name);
  return V ? V : Default;
}


class DBInterfaceMySQL : public ::testing::Test {
 protected:
  static MySQLServer* Server;

  static void SetUpTestSuite() {
    Server = new MySQLServer;
    bool SkipOnly = false;
    // Returns an empty text when a server is ready and the reason otherwise. The variables below
    // are read after it, in case it had to start a server first.
    const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
    if (!Why.empty()) {
      Server->SkipOnly = SkipOnly;
      Server->SkipReason = Why;
      return;
    }
    Server->Dir = EnvOr("ZANDREL_TEST_MYSQL_DIR");
    Server->Host = EnvOr("ZANDREL_TEST_MYSQL_HOST", "127.0.0.1");
    Server->Port = EnvOr("ZANDREL_TEST_MYSQL_PORT");
    Server->User = EnvOr("ZANDREL_TEST_MYSQL_USER");
    Server->Password = EnvOr("ZANDREL_TEST_MYSQL_PASSWORD");
    Server->DB = EnvOr("ZANDREL_TEST_MYSQL_DB");
    // The port is the one setting whose absence counts as having no server; the host has a
    // default.
    Server->Available = !Server->Port.empty();
    if (!Server->Available) Server->SkipReason = "no MariaDB test server";
  }

  // The server itself is stopped by the shared test environment.
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
  }

  void SetUp() override {
    // Missing server packages skip the test, while any other reason fails it below, so a server
    // that should have started does not go unnoticed.
    if (!Server->Available && Server->SkipOnly) GTEST_SKIP() << Server->SkipReason;
    ASSERT_TRUE(Server->Available) << Server->SkipReason;
  }

  static std::unique_ptr<TDBQuery> Connect() {
    auto Q = TDBQueryCache::GetQueryWithoutCache("", Server->Conn());
    EXPECT_NE(Q, nullptr);
    return Q;
  }
  static void Exec(TDBQuery& Q, const std::string& SQL) {
    Q.SetSQL(SQL);
    Q.ExecSQL(false, false);
  }
  // Runs a statement, so on a killed session it reconnects like any other query and returns the
  // new id. It therefore serves both to find the session to kill and to prove that it was
  // replaced.
  static int64_t SessionId(TDBQuery& Q) {
    return TDBQueryCache::GeneralProcessIntegerQuery("SELECT CONNECTION_ID() AS id", &Q, "id", false, true);
  }
};
MySQLServer* DBInterfaceMySQL::Server = nullptr;

TEST_F(DBInterfaceMySQL, ValuesRoundTripAndStatementErrors) {
  auto Q = Connect();
  ASSERT_TRUE(Q);
  EXPECT_EQ(Q->Connection->DBType, DBTypes::dbtMySQL);
  // The server can outlive a test run, unlike the SQLite folder, so a table left from an earlier
  // run is dropped first.
  Exec(*Q, "DROP TABLE IF EXISTS rt");
  Exec(*Q, "CREATE TABLE rt (id INT, t TEXT, b BLOB) CHARACTER SET utf8mb4");
  for (size_t I = 0; I < kTrickyValues.size(); ++I) {
    const std::string Lit = FormatDBString(kTrickyValues[I], Q->Connection->DBDetails);
    // Row 3 holds bytes that are not valid UTF-8, which a utf8mb4 text column cannot store, so it
    // goes into t as an empty string and just the BLOB column gets the real value. The read-back
    // skips t for that row.
    Exec(*Q, "INSERT INTO rt VALUES (" + std::to_string(I) + ", '" + (I == 3 ? std::string() : Lit) + "', '" + Lit +
                 "')");
    EXPECT_EQ(Q->AffectedRows(), 1);
  }
  Q->SetSQL("SELECT id, t, b FROM rt ORDER BY id");
  Q->Open();
  size_t Row = 0;
  for (; !Q->Eof(); Q->Next(), ++Row) {
    ASSERT_LT(Row, kTrickyValues.size());
    EXPECT_EQ(Q->FieldUTF8ByName("b"), kTrickyValues[Row]) << Row;
    if (Row != 3) {
      EXPECT_EQ(Q->FieldUTF8ByName("T"), kTrickyValues[Row]) << Row;
    }
  }
  EXPECT_EQ(Row, kTrickyValues.size());
  Q->Close();

  // A statement error: the back end's exception with the server's text.
  Q->SetSQL("SELECT * FROM missing_table");
  try {
    Q->Open();
    FAIL();
  } catch (const rtl::EDatabaseError& E) {
    EXPECT_NE(std::string(E.Message()).find("missing_table' doesn't exist"), std::string::npos) << E.Message();
  }
  EXPECT_EQ(Q->Connection->ErrNo(), -1);  // 1146, not a deadlock
  // The connection is still usable.
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS c FROM rt", Q.get(), "c", false, true),
            static_cast<int64_t>(kTrickyValues.size()));
  // Back slash and quote both need escaping in MySQL literals, so this value shows that the
  // routine escapes for the dialect in use.
  EXPECT_TRUE(TDBQueryCache::GeneralDBSetMetaValue("ver", "a\\b'c", Q.get()));
  AnsiString V;
  EXPECT_TRUE(TDBQueryCache::GeneralDBGetMetaValue("ver", V, Q.get()));
  EXPECT_EQ(V, "a\\b'c");
  TDBQueryCache::CloseQueryWithoutCache(Q);
}

TEST_F(DBInterfaceMySQL, KilledSessionIsRetriedOnce) {
  LogCapture Log(ErrorLogUnit::SQLLogEverything);
  auto Q = Connect();
  auto Killer = Connect();
  ASSERT_TRUE(Q && Killer);
  const int64_t Before = SessionId(*Q);
  Exec(*Killer, "KILL " + std::to_string(Before));
  // The statement meets the dead session, reconnects and runs again.
  const int64_t After = SessionId(*Q);
  EXPECT_NE(After, Before);
  EXPECT_GT(After, 0);
  EXPECT_TRUE(Q->Connection->Connected());

  TDBQueryCache::CloseQueryWithoutCache(Q);
  TDBQueryCache::CloseQueryWithoutCache(Killer);
}

TEST_F(DBInterfaceMySQL, KilledSessionBeforeAStatementWithoutResult) {
  LogCapture Log(ErrorLogUnit::SQLLogEverything);
  auto Q = Connect();
  auto Killer = Connect();
  ASSERT_TRUE(Q && Killer);
  Exec(*Q, "CREATE TABLE IF NOT EXISTS killed_rows (n INTEGER)");
  Exec(*Q, "DELETE FROM killed_rows");
  // The second round shows that a query which has already reconnected can lose its session again
  // and recover. The id is read anew in the loop because the first recovery changed it.
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE(Round);
    Exec(*Killer, "KILL " + std::to_string(SessionId(*Q)));
    EXPECT_NO_THROW(Exec(*Q, "INSERT INTO killed_rows VALUES (" + std::to_string(Round) + ")"));
  }
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS c FROM killed_rows", Q.get(), "c", false,
                                                      true),
            2);
  Exec(*Q, "DROP TABLE killed_rows");
  TDBQueryCache::CloseQueryWithoutCache(Q);
  TDBQueryCache::CloseQueryWithoutCache(Killer);
}

/// The id of the session (other than Killer's) whose statement holding
/// Marker waits for a user lock; 0 when none did within 20 s.
int64_t WaitForLockedSession(TDBQuery& Killer, const std::string& Marker, int64_t Not = 0) {
  // Unsigned subtraction stays right when the tick counter wraps: a start at 0xFFFFFFF0 and a
  // reading of 0x10 give 0x20, or 32 ms.
  const uint32_t Start = rtl::GetTickCount();
  while (rtl::GetTickCount() - Start < 20000) {
    const int64_t Id = TDBQueryCache::GeneralProcessIntegerQuery(
        "SELECT ID AS id FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' AND INFO LIKE '%" + Marker +
            "%' AND ID <> CONNECTION_ID() AND ID <> " + std::to_string(Not),
        &Killer, "id", false, true);
    if (Id > 0) return Id;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

/// Kills session Id from Killer and waits (20 s at most) until the server
/// has let it go.
void KillSession(TDBQuery& Killer, int64_t Id) {
  Killer.SetSQL("KILL CONNECTION " + std::to_string(Id));
  Killer.ExecSQL(false, false);
  const uint32_t Start = rtl::GetTickCount();
  while (rtl::GetTickCount() - Start < 20000 &&
         TDBQueryCache::GeneralProcessIntegerQuery(
             "SELECT COUNT(*) AS c FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(Id), &Killer,
             "c", false, true) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(DBInterfaceMySQL, LostConnectionRunsAgainOnlyWhatCannotRunTwice) {
  auto Q = Connect();
  auto Killer = Connect();
  ASSERT_TRUE(Q && Killer);
  // Counts through Killer, so that checking the table neither reconnects Q nor uses its session.
  auto Rows = [&] {
    return TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS c FROM lost_once", Killer.get(), "c",
                                                     false, true);
  };
  Exec(*Q, "DROP TABLE IF EXISTS lost_once");
  // Not transactional, and every insert waits in its trigger for a lock the
  // other session holds: a statement killed there has written its row.
  Exec(*Q, "CREATE TABLE lost_once (n INT) ENGINE=MyISAM");
  // With the lock free, the trigger takes and releases it at once and inserts run normally. While
  // Killer holds it, an insert stops here with its row already written, for 30 seconds at most.
  Exec(*Q, "CREATE TRIGGER lost_once_wait AFTER INSERT ON lost_once FOR EACH ROW "
           "SET @gate = IF(GET_LOCK('zandrel_lost_once', 30), RELEASE_LOCK('zandrel_lost_once'), 0)");

  // Killed between statements: the insert never reached the server, so it
  // runs on a new connection, once.
  KillSession(*Killer, SessionId(*Q));
  EXPECT_NO_THROW(Exec(*Q, "INSERT INTO lost_once VALUES (1)"));
  EXPECT_EQ(Rows(), 1);

  // Killed while the insert runs: it may have written (here it has), so it
  // is not run again and the caller hears of the lost connection.
  ASSERT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT GET_LOCK('zandrel_lost_once', 10) AS g", Killer.get(),
                                                      "g", false, true),
            1);
  std::string Error;
  // The insert blocks in its trigger, so it needs a thread of its own while this one finds and
  // kills the session. The exception is caught inside, since one that leaves a thread ends the
  // program; Error is read after join.
  std::thread Writer([&] {
    try {
      Exec(*Q, "INSERT INTO lost_once VALUES (2)");
    } catch (const std::exception& E) {
      Error = E.what();
    }
  });
  // The insert's own text does not hold the lock's name; the trigger's SET statement, which is
  // what the session is waiting in, does.
  const int64_t Victim = WaitForLockedSession(*Killer, "zandrel_lost_once");
  EXPECT_GT(Victim, 0);
  if (Victim > 0) KillSession(*Killer, Victim);
  // Released before the join: if no session was found and killed, the insert is still waiting and
  // can now finish.
  Exec(*Killer, "DO RELEASE_LOCK('zandrel_lost_once')");
  Writer.join();
  EXPECT_NE(Error.find("Lost connection"), std::string::npos) << Error;
  EXPECT_EQ(Rows(), 2);  // the row of the killed insert, never a second one
  // The query works on again, on a new connection.
  EXPECT_NE(SessionId(*Q), Victim);
  EXPECT_NO_THROW(Exec(*Q, "INSERT INTO lost_once VALUES (3)"));
  EXPECT_EQ(Rows(), 3);

  // Killed while a query runs: a query changes nothing, so it runs again.
  ASSERT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT GET_LOCK('zandrel_lost_once', 10) AS g", Killer.get(),
                                                      "g", false, true),
            1);
  // No count can be -1, so this value at the end would show that the query gave no result.
  int64_t Count = -1;
  Error.clear();
  std::thread Reader([&] {
    try {
      // GET_LOCK in the condition makes a plain SELECT wait as the trigger did. Once the lock is
      // granted, the condition holds and the three rows are counted.
      Count = TDBQueryCache::GeneralProcessIntegerQuery(
          "SELECT COUNT(*) AS c FROM lost_once WHERE GET_LOCK('zandrel_lost_once', 30) >= 0", Q.get(), "c", false,
          true);
    } catch (const std::exception& E) {
      Error = E.what();
    }
  });
  const int64_t First = WaitForLockedSession(*Killer, "zandrel_lost_once");
  EXPECT_GT(First, 0);
  if (First > 0) KillSession(*Killer, First);
  // The second run waits for the same lock, on its new connection.
  const int64_t Second = WaitForLockedSession(*Killer, "zandrel_lost_once", First);
  EXPECT_GT(Second, 0);
  EXPECT_NE(Second, First);
  Exec(*Killer, "DO RELEASE_LOCK('zandrel_lost_once')");
  Reader.join();
  EXPECT_EQ(Error, "");
  EXPECT_EQ(Count, 3);

  Exec(*Q, "DROP TABLE lost_once");
  TDBQueryCache::CloseQueryWithoutCache(Q);
  TDBQueryCache::CloseQueryWithoutCache(Killer);
}

TEST_F(DBInterfaceMySQL, LostConnectionInsideATransactionIsReportedNeverFinishedOutsideIt) {
  auto Q = Connect();
  auto Killer = Connect();
  ASSERT_TRUE(Q && Killer);
  auto Rows = [&] {
    return TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS c FROM lost_tx", Killer.get(), "c", false,
                                                     true);
  };
  // Returns the text of the database error, or an empty string when the statement ran, so that a
  // test can check for either.
  auto Fails = [&](const std::string& SQL) {
    try {
      Exec(*Q, SQL);
    } catch (const rtl::EDatabaseError& E) {
      return std::string(E.Message());
    }
    return std::string();
  };
  Exec(*Q, "DROP TABLE IF EXISTS lost_tx");
  // InnoDB, so that the server undoes the open transaction when its session is killed; a table
  // without transactions would keep the first row.
  Exec(*Q, "CREATE TABLE lost_tx (n INT) ENGINE=InnoDB");

  // Killed between two statements of a transaction, then committed.
  ASSERT_TRUE(Q->BeginTransaction());
  Exec(*Q, "INSERT INTO lost_tx VALUES (1)");
  KillSession(*Killer, SessionId(*Q));
  std::string Error = Fails("INSERT INTO lost_tx VALUES (2)");
  EXPECT_NE(Error.find("lost inside a transaction"), std::string::npos) << Error;
  // The rest of the transaction does not run on the new connection.
  Error = Fails("INSERT INTO lost_tx VALUES (3)");
  EXPECT_NE(Error.find("statement not run"), std::string::npos) << Error;
  // The loss does not end the transaction for the caller. The flag stays set until Commit or
  // Rollback, which keeps the remaining statements blocked.
  EXPECT_TRUE(Q->InTransaction);
  try {
    Q->Commit();
    ADD_FAILURE() << "a lost transaction was committed";
  } catch (const rtl::EDatabaseError& E) {
    EXPECT_NE(std::string(E.Message()).find("nothing of it was committed"), std::string::npos) << E.Message();
  }
  EXPECT_FALSE(Q->InTransaction);
  EXPECT_EQ(Rows(), 0);  // neither the first insert nor any later one

  // Killed, then the transaction's COMMIT: reported, nothing committed; then
  // a rolled-back one, and the query serves the next transaction.
  ASSERT_TRUE(Q->BeginTransaction());
  Exec(*Q, "INSERT INTO lost_tx VALUES (4)");
  KillSession(*Killer, SessionId(*Q));
  // Here Commit itself is the first to meet the dead session. It must not reconnect and run COMMIT
  // there, as that would succeed without having saved anything.
  EXPECT_THROW(Q->Commit(), rtl::EDatabaseError);
  EXPECT_FALSE(Q->InTransaction);
  EXPECT_EQ(Rows(), 0);
  ASSERT_TRUE(Q->BeginTransaction());
  Exec(*Q, "INSERT INTO lost_tx VALUES (5)");
  KillSession(*Killer, SessionId(*Q));
  EXPECT_NE(Fails("UPDATE lost_tx SET n = 6"), "");
  // Rollback does not throw: the server has already dropped the work, so the result the caller
  // asked for is reached.
  EXPECT_NO_THROW(Q->Rollback());
  EXPECT_FALSE(Q->InTransaction);
  ASSERT_TRUE(Q->BeginTransaction());
  Exec(*Q, "INSERT INTO lost_tx VALUES (7)");
  EXPECT_TRUE(Q->Commit());
  // Row 7 is the sole survivor: 1, 4 and 5 went with their sessions, and 2, 3 and the update never
  // took effect.
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT MAX(n) AS n FROM lost_tx", Killer.get(), "n", false,
                                                      true),
            7);
  // Outside a transaction again: a statement after a kill runs.
  KillSession(*Killer, SessionId(*Q));
  // With no transaction open, a statement that meets a killed session may reconnect and run again,
  // so the refusals above have left nothing behind.
  EXPECT_EQ(Fails("INSERT INTO lost_tx VALUES (8)"), "");
  EXPECT_EQ(Rows(), 2);

  Exec(*Q, "DROP TABLE lost_tx");
  TDBQueryCache::CloseQueryWithoutCache(Q);
  TDBQueryCache::CloseQueryWithoutCache(Killer);
}

TEST_F(DBInterfaceMySQL, FailOverAndUnreachableServer) {
  LogCapture Log(ErrorLogUnit::SQLLogMaintenance);
  const std::string Dead = std::to_string(DeadPort());
  // The primary half points at a port without a server and the backup half at the real one, so the
  // connection succeeds only by switching over.
  const std::string Conn = Server->Conn(Dead) + "|" + Server->Conn();
  auto Q = TDBQueryCache::GetQueryWithoutCache("", Conn);
  ASSERT_TRUE(Q);
  EXPECT_TRUE(Q->Connection->FBackup);
  EXPECT_EQ(Q->Connection->DBDriver, DBTypes::dbdMySQL);
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT 7 AS n", Q.get(), "n", false, true), 7);
  EXPECT_TRUE(LogCapture::AnyContains(LogCapture::Errors(),
                                      "Primary DB connection failed, trying the backup connection."));
  const auto SQL = LogCapture::SQL();
  EXPECT_TRUE(LogCapture::AnyContains(SQL, "Primary DB connection failed, trying the backup connection."));
  EXPECT_TRUE(LogCapture::AnyContains(
      SQL, "Opening new connection (" + Server->DB + ";" + Server->User + ";;" + Server->Host + ":" + Dead + ";;2)"));
  // The test account needs a non-empty password: an empty one would be found at the start of any
  // line and fail this check.
  for (const auto& L : SQL) EXPECT_EQ(L.find(Server->Password), std::string::npos) << L;
  TDBQueryCache::CloseQueryWithoutCache(Q);

  // Nothing listens on either half: nil, the reason in the error log.
  auto None = TDBQueryCache::GetQueryWithoutCache("", Server->Conn(Dead));
  EXPECT_EQ(None, nullptr);
  EXPECT_TRUE(LogCapture::AnyContains(LogCapture::Errors(), "Server connect failed"));
  for (const auto& L : LogCapture::Errors()) EXPECT_EQ(L.find(Server->Password), std::string::npos) << L;
}

}  // namespace
