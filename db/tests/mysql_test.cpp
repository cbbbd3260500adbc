// MySQL back end against a real MariaDB server. The server comes from the
// ZANDREL_TEST_MYSQL_* environment variables, or, when they are absent, is
// started through scripts/mariadb-test-server.sh on the first test that
// needs it and stopped when the test program ends.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "Components/Lib/ErrorLogUnit.h"
#include "db/mysql41.h"
#include "db/mysqldb.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

using mysqldb::EMySQLError;
using mysqldb::TMySQLDatabase;
using mysqldb::TMySQLDataset;

using testsupport::Env;
using MariaDBServer = testsupport::MariaDBTestServer;

/// Doubles nothing by hand: the client library escapes for the connection's
/// character set.
std::string Quote(TMySQLDatabase& DB, const std::string& V) {
  // Escaping can at most double each byte and the call also writes a closing NUL, hence twice the
  // size plus one. The four bytes of it's get a 9-byte buffer; the call returns 5, the escaped
  // length without the NUL.
  std::string To(V.size() * 2 + 1, '\0');
  const unsigned long N = mysql41::mysql_real_escape_string(DB.Handle(), To.data(), V.data(), V.size());
  // Cuts off the NUL and the unused tail, which would otherwise end up inside the SQL text.
  return "'" + To.substr(0, N) + "'";
}

// Fixture for the tests that need a server. They share one database on it, so a test that needs a
// table drops any leftover before creating its own.
class MySQLTest : public ::testing::Test {
 protected:
  // A reason with SkipOnly set skips the test; a reason without it fails the test. Both macros
  // return from SetUp, and the test body then does not run.
  void SetUp() override {
    bool SkipOnly = false;
    const std::string Why = MariaDBServer::Ensure(SkipOnly);
    if (SkipOnly) GTEST_SKIP() << Why;
    ASSERT_EQ(Why, "");
  }
  /// A connected database, over TCP ("host:port") or the local socket.
  std::unique_ptr<TMySQLDatabase> Connect(bool Socket = false, const std::string& Password = Env("ZANDREL_TEST_MYSQL_PASSWORD"),
                                          const std::string& Database = Env("ZANDREL_TEST_MYSQL_DB")) {
    // The default arguments are evaluated at each call, so they read the environment after SetUp
    // has made sure of the server. The settings must be in place before SetConnected(true), which
    // logs in and throws EMySQLError on failure.
    auto DB = std::make_unique<TMySQLDatabase>();
    DB->SetDatabaseName(Database);
    DB->SetUserName(Env("ZANDREL_TEST_MYSQL_USER"));
    DB->SetPassword(Password);
    DB->SetHostName(Socket ? Env("ZANDREL_TEST_MYSQL_SOCKET")
                           : Env("ZANDREL_TEST_MYSQL_HOST") + ":" + Env("ZANDREL_TEST_MYSQL_PORT"));
    DB->SetConnected(true);
    return DB;
  }
  // Runs one statement that yields no rows, on a dataset that lives only for this call. Errors
  // pass to the caller as exceptions.
  static void Exec(TMySQLDatabase& DB, const std::string& SQL) {
    TMySQLDataset Q;
    Q.SetDatabase(&DB);
    Q.SQL().SetText(SQL);
    Q.ExecSQL();
  }
  // The dataset is attached to DB by address, so DB has to outlive it; the tests declare the
  // database first for that reason.
  static std::unique_ptr<TMySQLDataset> Open(TMySQLDatabase& DB, const std::string& SQL) {
    auto Q = std::make_unique<TMySQLDataset>();
    Q->SetDatabase(&DB);
    Q->SQL().SetText(SQL);
    Q->Open();
    return Q;
  }
};

TEST_F(MySQLTest, ValuesRoundTripByteForByteOverTcpAndSocket) {
  auto DB = Connect();
  EXPECT_TRUE(DB->Connected());
  EXPECT_FALSE(DB->ServerInfo().empty());
  EXPECT_FALSE(DB->ClientInfo().empty());
  Exec(*DB, "DROP TABLE IF EXISTS rt");
  Exec(*DB, "CREATE TABLE rt (id INT AUTO_INCREMENT PRIMARY KEY, s VARCHAR(200), t TEXT, b BLOB) "
            "CHARACTER SET utf8mb4");
  // The elements are built from C strings, so none can hold a NUL byte. The one starting with \x01
  // is not valid UTF-8, and its first byte is how the loops recognise it.
  const std::string Values[] = {
      "it's", "back\\slash", "100% sure", "\x01\x02\x7f\x80\xfe\xff", "emoji \xF0\x9F\x98\x80 end", "\"q\"\r\n",
  };
  TMySQLDataset Ins;
  Ins.SetDatabase(DB.get());
  int64_t LastId = 0;
  for (const std::string& V : Values) {
    // Binary-ish bytes go to the BLOB only: text columns accept valid UTF-8.
    const bool Text = V[0] != '\x01';
    Ins.SQL().SetText("INSERT INTO rt (s, t, b) VALUES (" + (Text ? Quote(*DB, V) : "''") + ", " +
                      (Text ? Quote(*DB, V) : "''") + ", " + Quote(*DB, V) + ")");
    Ins.ExecSQL();
    EXPECT_EQ(Ins.AffectedRows(), 1);
    // LastId starts at 0, so the first id must be positive and later ones must rise. That is also
    // what lets ORDER BY id return the rows in array order below.
    EXPECT_GT(Ins.LastInsertID(), LastId);
    LastId = Ins.LastInsertID();
  }
  for (bool Socket : {false, true}) {
    auto DB2 = Connect(Socket);
    auto Q = Open(*DB2, "SELECT s, t, b FROM rt ORDER BY id");
    // For a SELECT this is the number of rows returned; it has to follow the size of Values.
    EXPECT_EQ(Q->AffectedRows(), 6);
    for (const std::string& V : Values) {
      ASSERT_FALSE(Q->Eof());
      const bool Text = V[0] != '\x01';
      EXPECT_EQ(Q->FieldByName("s")->AsString(), Text ? V : "");
      // The column is named t: field lookup ignores case.
      EXPECT_EQ(Q->FieldByName("T")->AsString(), Text ? V : "");
      EXPECT_EQ(Q->FieldByName("b")->AsString(), V);
      Q->Next();
    }
    EXPECT_TRUE(Q->Eof());
  }
  // The server reads statements in the first character set and sends results in the second. Both
  // must be utf8mb4 for the four-byte emoji to survive.
  auto C = Open(*DB, "SELECT @@character_set_client AS c, @@character_set_results AS r");
  EXPECT_EQ(C->FieldByName("c")->AsString(), "utf8mb4");
  EXPECT_EQ(C->FieldByName("r")->AsString(), "utf8mb4");
}

TEST_F(MySQLTest, ColumnTypesNullsAndZeroDates) {
  auto DB = Connect();
  // Stricter modes can refuse the zero date inserted below. The setting belongs to the session, so
  // the inserts must use this same connection.
  Exec(*DB, "SET SESSION sql_mode = ''");
  Exec(*DB, "DROP TABLE IF EXISTS ty");
  Exec(*DB, "CREATE TABLE ty (i INT, u INT UNSIGNED, big BIGINT, d DECIMAL(6,2), di DECIMAL(10,0), f DOUBLE, "
            "v VARCHAR(10), dt DATETIME, da DATE, tm TIME, y YEAR)");
  // 4294967295 is the largest unsigned 32-bit value, and -9000000000 is also beyond a signed
  // 32-bit integer, so both are read back with AsLargeInt.
  Exec(*DB, "INSERT INTO ty VALUES (-5, 4294967295, -9000000000, 3.25, 12345, 1.5e10, 'x', "
            "'2024-02-29 13:14:15', '2024-02-29', '13:14:15', 2024)");
  Exec(*DB, "INSERT INTO ty VALUES (NULL, NULL, NULL, NULL, NULL, NULL, '', '0000-00-00 00:00:00', NULL, NULL, NULL)");
  auto Q = Open(*DB, "SELECT * FROM ty");
  EXPECT_EQ(Q->FieldCount(), 10);  // YEAR gets no field
  EXPECT_EQ(Q->FindField("y"), nullptr);
  EXPECT_EQ(Q->FieldByName("i")->AsInteger(), -5);
  EXPECT_EQ(Q->FieldByName("u")->AsLargeInt(), 4294967295LL);
  EXPECT_EQ(Q->FieldByName("big")->AsLargeInt(), -9000000000LL);
  EXPECT_DOUBLE_EQ(Q->FieldByName("d")->AsFloat(), 3.25);
  EXPECT_EQ(Q->FieldByName("di")->AsLargeInt(), 12345);
  EXPECT_DOUBLE_EQ(Q->FieldByName("f")->AsFloat(), 1.5e10);
  EXPECT_EQ(Q->FieldByName("v")->AsString(), "x");
  EXPECT_EQ(Q->FieldByName("dt")->AsString(), "2024-02-29 13:14:15");
  EXPECT_EQ(Q->FieldByName("da")->AsString(), "2024-02-29");
  EXPECT_EQ(Q->FieldByName("tm")->AsString(), "13:14:15");
  Q->Next();
  ASSERT_FALSE(Q->Eof());
  EXPECT_FALSE(Q->FieldByName("v")->IsNull());  // '' is not NULL
  EXPECT_EQ(Q->FieldByName("v")->AsString(), "");
  EXPECT_TRUE(Q->FieldByName("i")->IsNull());  // NULL is null and reads as 0
  EXPECT_EQ(Q->FieldByName("i")->AsInteger(), 0);
  EXPECT_TRUE(Q->FieldByName("da")->IsNull());
  EXPECT_FALSE(Q->FieldByName("dt")->IsNull());
  // A zero date and a NULL date both read as 0.0; only IsNull tells them apart.
  EXPECT_EQ(Q->FieldByName("dt")->AsDateTime(), 0.0);
  EXPECT_EQ(Q->FieldByName("da")->AsDateTime(), 0.0);
}

TEST_F(MySQLTest, NavigationAndStringBuffers) {
  auto DB = Connect();
  Exec(*DB, "DROP TABLE IF EXISTS nav");
  Exec(*DB, "CREATE TABLE nav (n INT, t TEXT)");
  Exec(*DB, "INSERT INTO nav VALUES (1, REPEAT('a', 1000)), (2, 'short'), (3, REPEAT('b', 10))");
  auto Q = Open(*DB, "SELECT n, t FROM nav ORDER BY n");
  EXPECT_EQ(Q->FieldByName("t")->Size(), 1001);  // longest value + 1
  EXPECT_EQ(Q->RecordCount(), 3);
  EXPECT_EQ(Q->RecNo(), 1);
  EXPECT_EQ(Q->FieldByName("t")->AsString(), std::string(1000, 'a'));
  Q->Next();
  // A short value after one of 1000 bytes shows that nothing of the longer text remains in what is
  // read.
  EXPECT_EQ(Q->FieldByName("t")->AsString(), "short");
  Q->Next();
  EXPECT_EQ(Q->FieldByName("t")->AsString(), std::string(10, 'b'));
  Q->Next();
  EXPECT_TRUE(Q->Eof());
  // Stepping past the end sets Eof but stays on the last row, so the following Prior lands on row
  // 2, not row 3.
  EXPECT_EQ(Q->FieldByName("n")->AsInteger(), 3);
  Q->Prior();  // seeks back
  EXPECT_EQ(Q->FieldByName("n")->AsInteger(), 2);
  EXPECT_EQ(Q->RecNo(), 2);
  // From row 2 the first call reaches row 1; the second cannot move, sets Bof and leaves row 1
  // current.
  Q->Prior();
  Q->Prior();
  EXPECT_TRUE(Q->Bof());
  EXPECT_EQ(Q->FieldByName("n")->AsInteger(), 1);
  Q->Next();
  EXPECT_EQ(Q->FieldByName("n")->AsInteger(), 2);
  Q->SetRecNoValue(3);
  EXPECT_EQ(Q->FieldByName("n")->AsInteger(), 3);
  Q->First();
  EXPECT_EQ(Q->FieldByName("n")->AsInteger(), 1);
  Q->Last();
  EXPECT_EQ(Q->FieldByName("n")->AsInteger(), 3);
  Q->Close();

  // An empty result still has its fields; they read as null.
  auto E = Open(*DB, "SELECT n FROM nav WHERE n > 100");
  EXPECT_TRUE(E->Eof());
  EXPECT_TRUE(E->FieldByName("n")->IsNull());
}

TEST_F(MySQLTest, ErrorsCarryTheServerMessage) {
  auto DB = Connect();
  try {
    Exec(*DB, "SELEC 1");
    FAIL();
  } catch (const EMySQLError& E) {
    EXPECT_STREQ(E.ClassName(), "EMySQLError");
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // text is the server's.
    EXPECT_EQ(E.Message().rfind("Error executing query: You have an error in your SQL syntax", 0), 0u) << E.Message();
  }
  // 1064 is the server's syntax error code. It is kept on the database object, since the dataset
  // that failed is already destroyed.
  EXPECT_EQ(DB->ErrNo(), 1064);
  EXPECT_THROW(Open(*DB, "SELECT * FROM no_such_table"), EMySQLError);

  struct Case { std::string Password, Database, Prefix; };
  // Each case breaks one step only: a wrong password fails at login, while an unknown database
  // fails after a good login.
  for (const Case& C : {Case{"wrong", Env("ZANDREL_TEST_MYSQL_DB"), "Server connect failed: Access denied"},
                        Case{Env("ZANDREL_TEST_MYSQL_PASSWORD"), "no_such_db", "failed to select database: "}}) {
    try {
      Connect(false, C.Password, C.Database);
      FAIL() << C.Prefix;
    } catch (const EMySQLError& E) {
      EXPECT_EQ(E.Message().rfind(C.Prefix, 0), 0u) << E.Message();
    }
  }
  TMySQLDataset Unattached;
  Unattached.SQL().SetText("SELECT 1");
  try {
    Unattached.Open();
    FAIL();
  } catch (const rtl::EDatabaseError& E) {
    EXPECT_EQ(E.Message(), "Error database not attached");
  }
}

TEST_F(MySQLTest, KilledSessionShowsAsLostConnection) {
  auto DB = Connect();
  auto Id = Open(*DB, "SELECT CONNECTION_ID() AS id");
  // The id must be read while the session is alive, as the KILL below needs it.
  const int64_t Thread = Id->FieldByName("id")->AsLargeInt();
  Id->Close();
  auto Killer = Connect();  // same account: a user may end its own sessions
  Exec(*Killer, "KILL " + std::to_string(Thread));
  // Stays empty if no exception comes, which makes the text check below fail.
  std::string Msg;
  try {
    Open(*DB, "SELECT 1");
  } catch (const EMySQLError& E) {
    Msg = E.Message();
  }
  // The texts the connection layer takes for a lost connection.
  EXPECT_TRUE(Msg.find(" gone away") != std::string::npos || Msg.find(" connection to ") != std::string::npos) << Msg;
  // 2006 is "server has gone away" and 2013 "lost connection during query"; which one arrives
  // depends on when the client notices the closed socket.
  EXPECT_TRUE(DB->ErrNo() == 2006 || DB->ErrNo() == 2013) << DB->ErrNo();
  // The dead connection is closed explicitly before the same object connects again with its stored
  // settings.
  DB->SetConnected(false);
  DB->SetConnected(true);
  EXPECT_EQ(Open(*DB, "SELECT 7 AS x")->FieldByName("x")->AsInteger(), 7);
}

TEST_F(MySQLTest, MissingLibraryIsReportedByName) {
  // Static, because a lambda turned into a plain function pointer cannot capture a local variable.
  static std::string Logged;
  ErrorLogUnit::LoggingProc = +[](const char* L) { Logged = L; return true; };
  // The library is released first, so that the next connection has to load it by the changed name.
  mysql41::mysql_done_library();
  const std::string Saved = mysql41::mysql_library_name;
  mysql41::mysql_library_name = "libzandrel-nosuch-client.so.3";
  try {
    Connect();
    ADD_FAILURE();
  } catch (const EMySQLError& E) {
    EXPECT_EQ(E.Message(), "MySQL client library not found");
  }
  // The name and the log hook are global; they are put back before the remaining checks so that
  // later connections find the real library.
  mysql41::mysql_library_name = Saved;
  ErrorLogUnit::LoggingProc = nullptr;
  EXPECT_EQ(Logged, "Cannot load one of libraries: libzandrel-nosuch-client.so.3/libzandrel-nosuch-client.so.3/"
                    "libzandrel-nosuch-client.so.3");
  EXPECT_TRUE(Connect()->Connected());  // loads again
}

TEST(MySQLConversions, TextValues) {
  EXPECT_DOUBLE_EQ(TMySQLDataset::InternalStrToFloat("3.25"), 3.25);
  // A comma is accepted as the decimal separator as well as a point.
  EXPECT_DOUBLE_EQ(TMySQLDataset::InternalStrToFloat("3,25"), 3.25);
  EXPECT_DOUBLE_EQ(TMySQLDataset::InternalStrToFloat("-1.5e3"), -1500);
  EXPECT_EQ(TMySQLDataset::InternalStrToFloat(""), 0);
  EXPECT_THROW(TMySQLDataset::InternalStrToFloat("1..2"), rtl::EConvertError);
  EXPECT_EQ(TMySQLDataset::InternalStrToDate("0000-00-00"), 0);
  EXPECT_EQ(TMySQLDataset::InternalStrToDateTime("0000-00-00 00:00:00"), 0);
  // Dates count days from 1899-12-30, so 1900-01-01 is day 2. Times are fractions of a day: below,
  // 1899-12-31 06:00 is 1 + 6/24 = 1.25.
  EXPECT_DOUBLE_EQ(TMySQLDataset::InternalStrToDate("1900-01-01"), 2);
  EXPECT_DOUBLE_EQ(TMySQLDataset::InternalStrToTime("12:00:00"), 0.5);
  EXPECT_DOUBLE_EQ(TMySQLDataset::InternalStrToDateTime("1899-12-31 06:00:00"), 1.25);
  EXPECT_THROW(TMySQLDataset::InternalStrToDate("20x4-01-01"), rtl::EConvertError);

  mysql41::MYSQL_FIELD F{};
  F.type = mysql41::MYSQL_TYPE_BLOB;
  F.max_length = 1000;
  EXPECT_EQ(TMySQLDataset::MySQLDataSize(F), 1001);
  // Sized to match MySQLDataSize: 1000 bytes plus the NUL. The array is uninitialised, so the
  // terminator that EXPECT_STREQ relies on must come from MySQLWriteFieldData.
  char Buf[1001];
  TMySQLDataset::MySQLWriteFieldData(F, "abc", 3, Buf);
  EXPECT_STREQ(Buf, "abc");
  F.type = mysql41::MYSQL_TYPE_YEAR;
  EXPECT_EQ(TMySQLDataset::MySQLDataSize(F), 0);
}

}  // namespace
