// Statement shapes, and the SQLite back end running data-changing texts as
// cached prepared statements: what is stored and what is reported must be
// exactly what running the text itself gives.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/SQLiteStatementShape.h"
#include "db/sqlite3.h"
#include "db/sqlitedb.h"

namespace {

using SQLiteStatementShape::MakeShape;
using SQLiteStatementShape::Reassemble;
using SQLiteStatementShape::TStatementShape;

/// The values of a shape as one text: texts quoted with <>, integers bare.
std::string ValuesOf(const TStatementShape& S) {
  std::string R;
  for (const auto& V : S.Values) {
    if (!R.empty()) R += ",";
    R += V.IsText ? "<" + std::string(V.Text) + ">" : std::to_string(V.Integer);
  }
  return R;
}

TEST(SQLiteStatementShape, TakesLiteralsOutOfDataChangingStatements) {
  struct TCase {
    const char* SQL;
    const char* Shape;
    const char* Values;
  };
  const TCase Cases[] = {
      {"INSERT INTO T (A, B) VALUES ('x', 12)", "INSERT INTO T (A, B) VALUES (?, ?)", "<x>,12"},
      {"Insert Into T (A,B) VALUES ('O''Brien''s','')", "Insert Into T (A,B) VALUES (?,?)", "<O'Brien's>,<>"},
      {"update T set A = -5, B='a;b' where C2 = 0;", "update T set A = -?, B=? where C2 = ?;", "5,<a;b>,0"},
      {"DELETE FROM T WHERE ID In (Select X From U Where Y = 'k')", "DELETE FROM T WHERE ID In (Select X From U Where Y = ?)",
       "<k>"},
      {"REPLACE INTO T VALUES ('\xC3\xA9t\xC3\xA9', 7)", "REPLACE INTO T VALUES (?, ?)", "<\xC3\xA9t\xC3\xA9>,7"},
      // Numbers that are not plain integers, blobs, quoted names and
      // comments stay as they are.
      {"INSERT INTO T VALUES (1.5, 1e3, .5, 0x1F, 007, X'00ff', 123456789012345678901)",
       "INSERT INTO T VALUES (1.5, 1e3, .5, 0x1F, 007, X'00ff', 123456789012345678901)", ""},
      {"INSERT INTO \"T 1\" ([a'b], `c`) VALUES ('v') -- 'note'\n",
       "INSERT INTO \"T 1\" ([a'b], `c`) VALUES (?) -- 'note'\n", "<v>"},
      {"UPDATE T SET Col9 = 9 /* '1' */", "UPDATE T SET Col9 = ? /* '1' */", "9"},
      // Numbers end where the library ends them: an "e" without digits
      // after it is no exponent, so "--" starts a comment there.
      {"DELETE FROM T WHERE A = .5e-- 'c'\n", "DELETE FROM T WHERE A = .5e-- 'c'\n", ""},
      {"UPDATE T SET A = 1e-5, B = 2E+3, C = 3", "UPDATE T SET A = 1e-5, B = 2E+3, C = ?", "3"},
  };
  for (const TCase& C : Cases) {
    TStatementShape S;
    ASSERT_TRUE(MakeShape(C.SQL, S)) << C.SQL;
    EXPECT_EQ(S.Shape, C.Shape) << C.SQL;
    EXPECT_EQ(ValuesOf(S), C.Values) << C.SQL;
    EXPECT_EQ(Reassemble(S), C.SQL);
  }
}

TEST(SQLiteStatementShape, LeavesAloneWhatAParameterCouldChange) {
  for (const char* SQL : {
           "SELECT * FROM T WHERE A = 'x'",  // not data-changing
           "CREATE TABLE T (A TEXT DEFAULT 'x')",
           "BEGIN TRANSACTION;",
           "INSERT INTO T VALUES ('a'); INSERT INTO T VALUES ('b')",  // two statements
           "INSERT INTO T SELECT A FROM U ORDER BY 1",                // 1 names a column
           "INSERT INTO T SELECT A, COUNT(*) FROM U GROUP  BY 1",
           "INSERT INTO T VALUES (?)",  // parameters of its own
           "INSERT INTO T VALUES (:a)",
           "UPDATE T SET A = @a",
           "UPDATE T SET A = $a",
           "INSERT INTO T VALUES ('open",  // unterminated
           "INSERT INTO T VALUES (1) /* open",
           "INSERT INTO \"T VALUES (1)",
           "",
           "  ;  ",
       }) {
    TStatementShape S;
    EXPECT_FALSE(MakeShape(SQL, S)) << SQL;
  }
  // A NUL byte where the library ends the text, with a literal after it
  // (a fuzz finding) or inside a part that stays in the shape; one inside
  // a text literal is a value's own.
  using namespace std::string_literals;
  for (const std::string& SQL : {"INSERT INTO \"T\" ([A]) VALUES('')\0\0'\0\0'"s, "INSERT INTO T VALUES (1)\0"s,
                                 "INSERT INTO T VALUES (X'0\0')"s, "INSERT INTO [T\0] VALUES ('a')"s}) {
    TStatementShape S;
    EXPECT_FALSE(MakeShape(SQL, S)) << SQL.size();
  }
  {
    const std::string SQL = "INSERT INTO T VALUES ('a\0b')"s;
    TStatementShape S;
    ASSERT_TRUE(MakeShape(SQL, S));
    ASSERT_EQ(S.Values.size(), 1u);
    EXPECT_EQ(S.Values[0].Text, "a\0b"s);
  }
  std::string Many = "INSERT INTO T VALUES (";
  for (size_t I = 0; I <= SQLiteStatementShape::kMaxShapeValues; ++I) Many += I ? ",1" : "1";
  TStatementShape S;
  EXPECT_FALSE(MakeShape(Many + ")", S));
}

class SQLiteCachedStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = std::filesystem::temp_directory_path() / ("zandrel-sqlshape-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directories(Dir);
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  std::unique_ptr<sqlitedb::TSQLiteDatabase> Open(const std::string& Name) {
    auto DB = std::make_unique<sqlitedb::TSQLiteDatabase>();
    DB->Database = (Dir / Name).string();
    DB->Connect();
    return DB;
  }
  /// Every row of T as "typeof:quote" pairs, in rowid order.
  static std::string Dump(const std::string& File) {
    sqlite3::TSQLiteHandle* H = nullptr;
    EXPECT_EQ(sqlite3::sqlite3_open(File.c_str(), &H), sqlite3::SQLITE_OK);
    char** Table = nullptr;
    int Rows = 0, Cols = 0;
    char* Err = nullptr;
    sqlite3::sqlite3_get_table(H,
                               "SELECT typeof(T1)||':'||quote(T1), typeof(N)||':'||quote(N), "
                               "typeof(I)||':'||quote(I), typeof(R)||':'||quote(R), typeof(X)||':'||quote(X) "
                               "FROM T ORDER BY rowid",
                               &Table, &Rows, &Cols, &Err);
    std::string R;
    for (int I = Cols; Table && I < (Rows + 1) * Cols; ++I) R += std::string(Table[I] ? Table[I] : "NULL") + "|";
    sqlite3::sqlite3_free_table(Table);
    if (Err) sqlite3::sqlite3_free(Err);
    sqlite3::sqlite3_close(H);
    return R;
  }
  std::filesystem::path Dir;
};

TEST_F(SQLiteCachedStatementTest, StoresExactlyWhatTheTextsStore) {
  const char* Schema = "CREATE TABLE T (ID INTEGER PRIMARY KEY, T1 TEXT, N NUMERIC, I INTEGER, R REAL, X)";
  // Each value into a column of each affinity: texts that look like
  // numbers, integers at the ends of the range, negatives, floats, blobs.
  const std::vector<std::string> Values = {
      "'abc'", "''", "'O''Brien'", "'0012'", "'12'", "'1e3'", "' 7 '", "'\xC3\xA9\xE2\x82\xAC'", "0", "42",
      "-42", "999999999999999999", "-999999999999999999", "9223372036854775807", "-9223372036854775808",
      "9223372036854775808", "1.5", "-0.0", "1e308", "X'00FF'", "NULL", "'-'||'5'", "12 + 30"};
  std::vector<std::string> Statements;
  for (const std::string& V : Values)
    Statements.push_back("INSERT INTO T (T1, N, I, R, X) VALUES (" + V + ", " + V + ", " + V + ", " + V + ", " + V +
                         ")");
  Statements.push_back("UPDATE T SET X = 'changed', I = -1 WHERE T1 = '12' OR N = 12");
  Statements.push_back("UPDATE T SET R = 2 WHERE I = '42'");
  Statements.push_back("DELETE FROM T WHERE T1 = 'abc'");

  auto Cached = Open("cached.db");
  Cached->ExecSQL(Schema);
  for (int Round = 0; Round < 2; ++Round)  // the second round reuses the cached statements
    for (const std::string& S : Statements) Cached->ExecSQL(S);
  Cached->Disconnect();

  sqlite3::TSQLiteHandle* H = nullptr;
  const std::string Plain = (Dir / "plain.db").string();
  ASSERT_EQ(sqlite3::sqlite3_open(Plain.c_str(), &H), sqlite3::SQLITE_OK);
  ASSERT_EQ(sqlite3::sqlite3_exec(H, Schema, nullptr, nullptr, nullptr), sqlite3::SQLITE_OK);
  for (int Round = 0; Round < 2; ++Round)
    for (const std::string& S : Statements)
      ASSERT_EQ(sqlite3::sqlite3_exec(H, S.c_str(), nullptr, nullptr, nullptr), sqlite3::SQLITE_OK) << S;
  sqlite3::sqlite3_close(H);

  const std::string Want = Dump(Plain);
  EXPECT_GT(Want.size(), 100u);
  EXPECT_EQ(Dump((Dir / "cached.db").string()), Want);
}

TEST_F(SQLiteCachedStatementTest, ReportsFailuresAndCountsAsTheTextDoes) {
  auto DB = Open("t.db");
  DB->ExecSQL("CREATE TABLE T (ID VARCHAR(24) PRIMARY KEY, V TEXT)");
  DB->ExecSQL("INSERT INTO T (ID, V) VALUES ('a', 'x')");
  DB->ExecSQL("INSERT INTO T (ID, V) VALUES ('b', 'x')");
  DB->ExecSQL("UPDATE T SET V = 'y' WHERE V = 'x'");
  EXPECT_EQ(DB->AffectedRows(), 2);
  DB->ExecSQL("DELETE FROM T WHERE ID = 'none'");
  EXPECT_EQ(DB->AffectedRows(), 0);
  // A clash, twice (the second time on the cached statement): the message
  // names the column, as the transaction layer expects.
  for (int I = 0; I < 2; ++I) {
    try {
      DB->ExecSQL("INSERT INTO T (ID, V) VALUES ('a', 'z')");
      ADD_FAILURE() << "no error";
    } catch (const sqlitedb::ESQLiteException& E) {
      EXPECT_EQ(std::string(E.what()),
                "Error 'UNIQUE constraint failed: T.ID' occured while executing SQL statement \"INSERT INTO T (ID, V) "
                "VALUES ('a', 'z')\" : UNIQUE constraint failed: T.ID");
    }
  }
  // A statement the library refuses is reported from the text itself.
  EXPECT_THROW(DB->ExecSQL("INSERT INTO Missing (A) VALUES ('a')"), sqlitedb::ESQLiteException);
  // A schema change under a cached statement: it is prepared again.
  DB->ExecSQL("ALTER TABLE T ADD COLUMN W TEXT DEFAULT 'w'");
  DB->ExecSQL("INSERT INTO T (ID, V) VALUES ('c', 'x')");
  DB->ExecSQL("UPDATE T SET V = 'q' WHERE W = 'w'");
  EXPECT_EQ(DB->AffectedRows(), 3);
  // A transaction rolled back takes the cached statements' rows with it.
  DB->BeginTransaction();
  DB->ExecSQL("INSERT INTO T (ID, V) VALUES ('d', 'x')");
  DB->Rollback();
  DB->ExecSQL("DELETE FROM T WHERE ID = 'd'");
  EXPECT_EQ(DB->AffectedRows(), 0);
  // Closing finalizes the cached statements: the file is free at once.
  DB->Disconnect();
  EXPECT_TRUE(std::filesystem::remove(Dir / "t.db"));
  EXPECT_FALSE(std::filesystem::exists(Dir / "t.db-journal"));
}

}  // namespace
