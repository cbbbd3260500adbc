// SQLite back end on a real database file in a temporary folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "Components/Lib/ErrorLogUnit.h"
#include "db/sqlite3.h"
#include "db/sqlitedb.h"

namespace {

using sqlitedb::ESQLiteException;
using sqlitedb::TSQLiteDatabase;
using sqlitedb::TSQLiteQuery;

// Wraps V as an SQL string literal and doubles each single quote inside it, so it's becomes
// 'it''s'. Backslashes and percent signs pass through unchanged, because SQLite gives them no
// special meaning in a literal.
std::string Quote(const std::string& V) {
  std::string R = "'";
  for (char C : V) {
    if (C == '\'') R += '\'';
    R += C;
  }
  return R + "'";
}

// Gives each test its own folder and points the global default path at it, so relative database
// names land there. SetUp only removes the folder and does not create it; tests rely on Connect to
// do that.
class SQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel runs and neighbouring tests apart. A folder left by
    // a crashed run with the same id is removed below.
    Dir = std::filesystem::temp_directory_path() / ("zandrel-sqlite-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Dir);
    sqlitedb::SQLiteDefaultPath = Dir.string() + "/";
  }
  void TearDown() override {
    // The default path is a global that outlives the fixture, so it is reset before the folder it
    // names disappears.
    sqlitedb::SQLiteDefaultPath = "";
    std::filesystem::remove_all(Dir);
  }
  // Returns a connected database owned by the caller. A relative Name is resolved while
  // connecting, so SQLiteDefaultPath must be set before this call.
  std::unique_ptr<TSQLiteDatabase> OpenDB(const std::string& Name = "sub/test.db") {
    auto DB = std::make_unique<TSQLiteDatabase>();
    DB->Database = Name;
    DB->Connect();
    return DB;
  }
  std::filesystem::path Dir;
};

TEST_F(SQLiteTest, RelativePathResolvesAgainstDefaultFolderAndCreatesIt) {
  auto DB = OpenDB("sub/deeper/cache.db");
  EXPECT_TRUE(DB->Connected);
  // Connect writes the resolved path back into Database; the relative name given to OpenDB is gone
  // afterwards.
  EXPECT_EQ(DB->Database, Dir.string() + "/sub/deeper/cache.db");
  EXPECT_TRUE(std::filesystem::exists(Dir / "sub/deeper/cache.db"));
  EXPECT_FALSE(DB->Version().empty());
  DB->Disconnect();
  EXPECT_FALSE(DB->Connected);
}

TEST_F(SQLiteTest, MustExistOpensOnlyAFileThatIsThere) {
  TSQLiteDatabase Missing;
  Missing.Database = "gone/rc.db";
  Missing.MustExist = true;
  try {
    Missing.Connect();
    ADD_FAILURE() << "opened a file that is not there";
  } catch (const ESQLiteException& E) {
    // rfind with position 0 is a prefix test. The reason after the colon is left out of the
    // comparison and only printed on failure.
    EXPECT_EQ(E.Message().rfind("Failed to open database \"" + Dir.string() + "/gone/rc.db\" : ", 0), 0u)
        << E.Message();
  }
  EXPECT_FALSE(Missing.Connected);
  // The failed open must leave nothing behind, not even the parent folder that a normal Connect
  // would create.
  EXPECT_FALSE(std::filesystem::exists(Dir / "gone"));
  // A file that is there opens as ever.
  OpenDB("rc.db")->ExecSQL("CREATE TABLE users (a INTEGER)");
  TSQLiteDatabase There;
  There.Database = "rc.db";
  There.MustExist = true;
  There.Connect();
  EXPECT_TRUE(There.Connected);
  There.ExecSQL("INSERT INTO users VALUES (1)");
}

TEST_F(SQLiteTest, ValuesRoundTripByteForByte) {
  auto DB = OpenDB();
  DB->ExecSQL("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, b BLOB, r REAL, n bigint)");
  const std::string Values[] = {
      "it's", "back\\slash", "100% sure", "\x01\x02\x7f\x80\xfe\xff bytes", "emoji \xF0\x9F\x98\x80 end", "",
  };
  for (const std::string& V : Values)
    DB->ExecSQL("INSERT INTO t (s, r, n) VALUES (" + Quote(V) + ", 3.25, 42)");
  // Counts the rows of the last statement only: six inserts have run, yet the result is 1.
  EXPECT_EQ(DB->AffectedRows(), 1);

  TSQLiteQuery Q;
  Q.Connection = DB.get();
  // The expr column is computed, so SQLite reports no declared type for it. Its text must still
  // come back identical to s.
  Q.SQL.SetText("SELECT id, s, r, n, s || '' AS expr FROM t ORDER BY id");
  Q.Open();
  for (const std::string& V : Values) {
    ASSERT_FALSE(Q.Eof());
    EXPECT_EQ(Q.FieldByName("s")->AsString(), V);
    EXPECT_EQ(Q.FieldByName("EXPR")->AsString(), V);  // names ignore case
    EXPECT_DOUBLE_EQ(Q.FieldByName("r")->AsFloat(), 3.25);
    // Only the exact declared types pick a kind: "bigint" reads as text.
    EXPECT_EQ(int(Q.FieldByName("n")->AsVariant().VarType()), int(rtl::varString));
    // The value is held as text here, so this checks the conversion from "42" to a number.
    EXPECT_EQ(Q.FieldByName("n")->AsInteger(), 42);
    EXPECT_EQ(int(Q.FieldByName("id")->AsVariant().VarType()), int(rtl::varInt64));
    Q.Next();
  }
  EXPECT_TRUE(Q.Eof());
  EXPECT_FALSE(Q.Next());  // stays at the end, does not start over
  EXPECT_TRUE(Q.Eof());
  EXPECT_THROW(Q.FieldByName("missing"), rtl::EDatabaseError);
}

TEST_F(SQLiteTest, BlobKeepsZeroBytesTextStopsAtFirstZero) {
  auto DB = OpenDB();
  DB->ExecSQL("CREATE TABLE t (b BLOB, s TEXT)");
  // The length 5 is needed: without it the string would end at the first zero byte and hold just
  // "a".
  const std::string Blob("a\0b\0\xff", 5);
  std::istringstream In(Blob);
  DB->UpdateBlob("INSERT INTO t (b, s) VALUES (?, 'x')", In);
  DB->ExecSQL("UPDATE t SET s = CAST(b AS TEXT)");
  TSQLiteQuery Q;
  Q.Connection = DB.get();
  Q.SQL.SetText("SELECT b, s FROM t");
  Q.Open();
  ASSERT_FALSE(Q.Eof());
  EXPECT_EQ(Q.FieldByName("b")->AsString(), Blob);
  // The cast copies all five bytes into s, but reading a text column ends at the first zero,
  // leaving "a".
  EXPECT_EQ(Q.FieldByName("s")->AsString(), "a");

  std::istringstream In2("z");
  try {
    DB->UpdateBlob("INSERT INTO t (b) VALUES (1)", In2);
    FAIL();
  } catch (const ESQLiteException& E) {
    EXPECT_STREQ(E.ClassName(), "ESQLiteException");
    EXPECT_EQ(E.Message(), "SQL must include a ? parameter \"INSERT INTO t (b) VALUES (1)\" : No message");
  }
  // This statement has its ? parameter, so it passes the check above and fails on the unknown
  // table instead.
  EXPECT_THROW(DB->UpdateBlob("INSERT INTO nosuch (b) VALUES (?)", In2), ESQLiteException);
}

TEST_F(SQLiteTest, StatementErrorCarriesLibraryMessage) {
  auto DB = OpenDB();
  try {
    DB->ExecSQL("SELEC 1");
    FAIL();
  } catch (const ESQLiteException& E) {
    EXPECT_STREQ(E.ClassName(), "ESQLiteException");
    EXPECT_EQ(E.Message(), "Error 'near \"SELEC\": syntax error' occured while executing SQL statement \"SELEC 1\" : "
                           "near \"SELEC\": syntax error");
  }
  TSQLiteQuery Q;
  Q.Connection = DB.get();
  Q.SQL.SetText("SELECT * FROM nosuch");
  try {
    Q.Open();
    FAIL();
  } catch (const ESQLiteException& E) {
    // The line break inside the quotes comes from SQL.SetText: the query's text ends with CR LF
    // although none was passed in.
    EXPECT_EQ(E.Message(), "Error executing SQL \"SELECT * FROM nosuch\r\n\" : no such table: nosuch");
  }
}

TEST_F(SQLiteTest, TransactionsAndNesting) {
  auto DB = OpenDB();
  DB->ExecSQL("CREATE TABLE t (a INTEGER)");
  DB->BeginTransaction();
  EXPECT_TRUE(DB->IsTransactionOpen());
  try {
    DB->BeginTransaction();
    FAIL();
  } catch (const ESQLiteException& E) {
    EXPECT_EQ(E.Message(), "Transaction already open");
  }
  DB->ExecSQL("INSERT INTO t VALUES (1)");
  DB->Rollback();
  DB->BeginTransaction();
  // One ExecSQL call runs both statements, and both belong to the open transaction.
  DB->ExecSQL("INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)");
  DB->Commit();
  EXPECT_FALSE(DB->IsTransactionOpen());
  // An open transaction is rolled back by Disconnect.
  DB->BeginTransaction();
  DB->ExecSQL("INSERT INTO t VALUES (4)");
  DB->Disconnect();
  DB->Connect();
  TSQLiteQuery Q;
  Q.Connection = DB.get();
  Q.SQL.SetText("SELECT group_concat(a) AS l FROM t");
  Q.Open();
  // Row 1 went with the explicit Rollback and row 4 with Disconnect, so just the committed pair
  // remains.
  EXPECT_EQ(Q.FieldByName("l")->AsString(), "2,3");
}

TEST_F(SQLiteTest, MoveByRestartsAndCountsRows) {
  auto DB = OpenDB();
  DB->ExecSQL("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1),(2),(3),(4)");
  TSQLiteQuery Q;
  Q.Connection = DB.get();
  Q.SQL.SetText("SELECT a FROM t ORDER BY a");
  Q.Open();
  // The cases run in sequence on one cursor, each starting where the previous one stopped.
  // Expected is ignored when Eof is true, hence the 0 in the last case.
  struct Case { int Distance; int64_t Expected; bool Eof; };
  // From row 1: +2 -> row 3; -5 -> first row; +1 -> 2; +10 -> past the end.
  for (const Case& C : {Case{2, 3, false}, Case{-5, 1, false}, Case{1, 2, false}, Case{10, 0, true}}) {
    Q.MoveBy(C.Distance);
    EXPECT_EQ(Q.Eof(), C.Eof) << C.Distance;
    if (!C.Eof) {
      EXPECT_EQ(Q.FieldByName("a")->AsLargeInt(), C.Expected) << C.Distance;
    }
  }
}

TEST_F(SQLiteTest, BusyDatabaseRaisesAfterTimeout) {
  auto A = OpenDB("busy.db");
  A->ExecSQL("CREATE TABLE t (a INTEGER)");
  // A second connection outside the shared cache (absolute path, own handle)
  sqlitedb::SQLiteDefaultPath = "";
  auto B = std::make_unique<TSQLiteDatabase>();
  B->Database = (Dir / "busy.db").string();
  B->Connect();
  // A short wait in milliseconds keeps the expected failure below quick.
  B->SetTimeout(50);
  // The exclusive lock stays held after this call returns, until A commits.
  A->ExecSQL("BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)");
  EXPECT_THROW(B->ExecSQL("INSERT INTO t VALUES (2)"), ESQLiteException);
  A->ExecSQL("COMMIT");
  // The same connection must work again once the lock is released; the earlier timeout leaves it
  // usable.
  EXPECT_NO_THROW(B->ExecSQL("INSERT INTO t VALUES (2)"));
}

TEST(SQLiteLibrary, MissingLibraryIsReportedByName) {
  // The block runs in a child process, so the globals it overwrites stay intact for other tests.
  // The result travels back as the exit code, 0 meaning every check held.
  EXPECT_EXIT(
      {
        static std::string Logged;
        ErrorLogUnit::LoggingProc = +[](const char* L) { Logged = L; return true; };
        // Earlier tests of this program may have loaded the real library:
        // this child forgets it (it ends here anyway).
        sqlite3::SQLite3_handle = nullptr;
        sqlite3::SQLite3LibraryName = "libzandrel-nosuch-sqlite.so.0";
        const bool Loaded = sqlite3::SQLite3_init_library();
        TSQLiteDatabase DB;
        DB.Database = "/tmp/never.db";
        std::string Msg;
        try {
          DB.Connect();
        } catch (const ESQLiteException& E) {
          Msg = E.Message();
        }
        const bool Ok = !Loaded && Logged == "Cannot load library: libzandrel-nosuch-sqlite.so.0" &&
                        Msg == "Failed to load SQLite3 library";
        std::_Exit(Ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
