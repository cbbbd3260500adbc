// Table migration between back ends: SQLite files in a temporary folder and
// the throwaway MariaDB server on loopback (scripts/mariadb-test-server.sh,
// or the one named by the ZANDREL_TEST_MYSQL_* variables). Values are
// compared byte for byte after a copy each way; the progress log is read
// back from its file.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "db/DBMigration.h"
#include "db/DBTypes.h"
#include "platform/rtl/DB.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

using namespace DBMigration;
using DBInterface::TDBConnection;
using DBInterface::TDBQuery;
using DBInterface::TDBQueryCache;

namespace fs = std::filesystem;

using Cell = std::optional<std::string>;  // nullopt is SQL null
using Row = std::vector<Cell>;

// Yields 255 bytes, 0x01 to 0xFF in order, with the zero byte left out. The counter is an int
// because an unsigned char could never reach 256 and the loop would not end.
std::string BinaryBytes() {
  std::string S;
  for (int C = 1; C < 256; ++C) S += static_cast<char>(C);
  return S;
}

/// The rows of the main table: id, name, note, data, n.
std::vector<Row> TrickyRows() {
  // Row 3 is null in every column but id, while row 4 holds empty strings, so a copy that mixes up
  // the two fails. The note of row 4 is 1,048,576 + 8 = 1,048,584 bytes long and ends in a quote.
  // The "+5" of row 5 comes back from an int column in MariaDB as "5", so tests that go through it
  // adjust that cell.
  return {
      {"1", "it's", "back\\slash \\' \\\\ end\\", BinaryBytes(), "42"},
      {"2", "four-byte \xF0\x9F\x98\x80 \xF0\x9D\x84\x9E", "  spaces around  ", "\xff\xfe\x80", "-7"},
      {"3", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"4", "", std::string(1 << 20, 'x') + "\xC3\xA9 tail'", "", "0"},
      {"5", "100% %s %d %VARCHAR% \r\n\t", "line\nbreak\rcr", std::string("x\x01y"), "+5"},
  };
}

// %VARCHAR% is a placeholder, not an SQL type, so a plain Exec of this text needs
// SQLTypesProcessing on, as Fill does.
const char* const kCreateContacts =
    "CREATE TABLE contacts (id int, name %VARCHAR%(255), note MEDIUMTEXT, data MEDIUMBLOB, n int)";
// The double space and the newline before the parenthesis are deliberate: the table name must
// still come out as "extra" in the log lines.
const char* const kCreateExtra = "CREATE TABLE  extra\n(id integer, added %VARCHAR%(20), cnt int)";

class TempDir {
 public:
  // mkdtemp replaces the six X's in place, so it needs a writable buffer. The pointer it returns
  // points into Tmpl, and the assignment copies the text before Tmpl goes away.
  TempDir() {
    std::string Tmpl = (fs::temp_directory_path() / "dbmigrXXXXXX").string();
    Path = ::mkdtemp(Tmpl.data());
  }
  // The error_code overload reports a failed removal through EC instead of throwing out of the
  // destructor; the result is ignored.
  ~TempDir() {
    std::error_code EC;
    fs::remove_all(Path, EC);
  }
  // Only joins the path; neither the file nor a folder within Name is made.
  std::string File(const std::string& Name) const { return (fs::path(Path) / Name).string(); }
  std::string Path;
};

// A connection string has six fields parted by semicolons, and the last selects the back end: 3
// here, 2 for MariaDB and 4 for Firebird in the tests below. SQLite needs just the first field,
// the file.
std::string SQLiteConn(const std::string& File) { return File + ";;;;;3"; }

// A failed connection is recorded but does not stop the caller, which gets a null pointer and must
// test it. A query from here is given back with CloseQueryWithoutCache.
std::unique_ptr<TDBQuery> Connect(const std::string& Conn) {
  auto Q = TDBQueryCache::GetQueryWithoutCache("", Conn);
  EXPECT_NE(Q, nullptr) << Conn;
  return Q;
}

// Errors are not caught here, so a caller that can live with a failing statement wraps the call
// itself.
void Exec(TDBQuery& Q, const std::string& SQL) {
  Q.SetSQL(SQL);
  Q.ExecSQL(false, false);
}

// Null becomes the bare word null; everything else is quoted, numbers too, so 42 is sent as '42'
// and the column type decides what is stored. Escaping follows the connection's own back end, so
// the literal must be built with the query that will run it.
std::string Literal(TDBQuery& Q, const Cell& V) {
  return V ? "'" + DBTypes::FormatDBString(*V, Q.Connection->DBDetails) + "'" : "null";
}

/// Makes Table from Create on Conn (dropped first) and fills it.
void Fill(const std::string& Conn, const std::string& Table, const std::string& Create, const std::vector<Row>& Rows) {
  auto Q = Connect(Conn);
  ASSERT_TRUE(Q);
  try {
    // Fails when the table does not exist yet, which is the normal case for a new file, so the
    // error is swallowed.
    Exec(*Q, "DROP TABLE " + Table);
  } catch (...) {
  }
  // Type processing is on for the CREATE statement alone. One of the test values contains the text
  // %VARCHAR%, which has to reach the table unchanged, so it is switched off again before the
  // inserts.
  Q->SQLTypesProcessing = true;
  Exec(*Q, Create);
  Q->SQLTypesProcessing = false;
  for (const Row& R : Rows) {
    std::string Values;
    // An empty Values marks the first cell, which works because Literal returns at least two
    // quotes or the word null. The cells 1 and null give '1',null.
    for (const Cell& C : R) Values += (Values.empty() ? "" : ",") + Literal(*Q, C);
    Exec(*Q, "INSERT INTO " + Table + " VALUES (" + Values + ")");
  }
  TDBQueryCache::CloseQueryWithoutCache(Q);
}

// An empty result can mean no rows or no connection; in the second case Connect has already
// recorded a failure.
std::vector<Row> ReadAll(const std::string& Conn, const std::string& SQL) {
  std::vector<Row> Out;
  auto Q = Connect(Conn);
  if (!Q) return Out;
  Q->SetSQL(SQL);
  Q->Open();
  for (; !Q->Eof(); Q->Next()) {
    Row R;
    rtl::TFields& F = Q->Fields();
    // IsNull is asked first so that SQL null becomes an empty optional and stays distinct from an
    // empty string.
    for (int I = 0; I < F.Count(); ++I) R.push_back(F[I]->IsNull() ? Cell() : Cell(F[I]->AsString()));
    Out.push_back(std::move(R));
  }
  TDBQueryCache::CloseQueryWithoutCache(Q);
  return Out;
}

/// The log file's messages (the "hh:nn:ss " prefix checked and removed).
std::vector<std::string> LogLines(const std::string& File) {
  std::ifstream In(File, std::ios::binary);
  std::stringstream SS;
  SS << In.rdbuf();
  const std::string All = SS.str();
  std::vector<std::string> Lines;
  size_t Pos = 0;
  while (Pos < All.size()) {
    const size_t End = All.find("\r\n", Pos);
    EXPECT_NE(End, std::string::npos) << "line without CR LF";
    // The EXPECT above does not leave the loop. Without this break, End + 2 would wrap around to 1
    // and the scan would start over near the beginning of the file.
    if (End == std::string::npos) break;
    const std::string Line = All.substr(Pos, End - Pos);
    // The prefix takes nine characters: in "12:34:56 text" the colons are at 2 and 5, the space is
    // at 8 and the message starts at 9. The digits themselves are not checked.
    EXPECT_GE(Line.size(), 9u);
    EXPECT_EQ(Line[2], ':');
    EXPECT_EQ(Line[5], ':');
    EXPECT_EQ(Line[8], ' ');
    Lines.push_back(Line.substr(9));
    Pos = End + 2;
  }
  return Lines;
}

// Matches any part of a line, so a test can look for the fixed words and leave out the back end's
// own error text.
bool Has(const std::vector<std::string>& Lines, const std::string& Text) {
  for (const auto& L : Lines)
    if (L.find(Text) != std::string::npos) return true;
  return false;
}

// The ASSERTs leave this function only; the calling test carries on. The size checks come first
// because the loops index Got by the bounds of Want.
void ExpectRowsEqual(const std::vector<Row>& Got, const std::vector<Row>& Want) {
  ASSERT_EQ(Got.size(), Want.size());
  for (size_t I = 0; I < Want.size(); ++I) {
    ASSERT_EQ(Got[I].size(), Want[I].size()) << "row " << I;
    for (size_t C = 0; C < Want[I].size(); ++C) {
      ASSERT_EQ(Got[I][C].has_value(), Want[I][C].has_value()) << "row " << I << " column " << C;
      if (!Want[I][C]) continue;
      const std::string& G = *Got[I][C];
      const std::string& V = *Want[I][C];
      // Ends at the first differing byte, or at the shorter length when one value is the beginning
      // of the other.
      size_t At = 0;
      while (At < G.size() && At < V.size() && G[At] == V[At]) ++At;
      // EXPECT_TRUE keeps a megabyte value out of the failure message, which shows 24 bytes from 8
      // before the difference: for At = 1000, bytes 992 to 1015. At never exceeds either length,
      // so substr cannot throw.
      EXPECT_TRUE(G == V) << "row " << I << " column " << C << ": " << G.size() << " bytes for " << V.size()
                          << ", first difference at " << At << ": "
                          << ::testing::PrintToString(G.substr(At > 8 ? At - 8 : 0, 24)) << " for "
                          << ::testing::PrintToString(V.substr(At > 8 ? At - 8 : 0, 24));
    }
  }
}

// ---- Pure routines -------------------------------------------------------------

TEST(DBMigration, GetTableName) {
  // The name ends at a space, a line feed, a carriage return or the end of the text, and a
  // statement without a name gives an empty string.
  const std::pair<const char*, const char*> Cases[] = {
      {"CREATE TABLE Foo (a int)", "Foo"},
      {"CREATE TABLE  Foo (a int)", "Foo"},
      {"CREATE TABLE Foo\n(a int)", "Foo"},
      {"CREATE TABLE Foo\r\n(a int)", "Foo"},
      {"  CREATE   TABLE   Bar", "Bar"},
      {"CREATE TABLE", ""},
  };
  for (const auto& [Text, Name] : Cases) EXPECT_EQ(GetTableName(Text), Name) << Text;
}

TEST(DBMigration, EqualStringsTouchNothing) {
  TempDir Dir;
  const std::string Log = Dir.File("migr.log");
  std::ofstream(Log) << "old\r\n";
  const std::string Src = SQLiteConn(Dir.File("a.db"));
  std::string Dst = Src;
  // The destination differs from the source in letter case only, and must still count as the same
  // database. The cast is needed because toupper is undefined for negative char values.
  for (char& C : Dst) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  EXPECT_FALSE(DBMigrateDatabase(Src, Dst, {kCreateContacts}, {}, Log, "", false, nullptr));
  EXPECT_FALSE(fs::exists(Dir.File("a.db")));
  EXPECT_FALSE(fs::exists(Dir.File("A.DB")));
  std::ifstream In(Log);
  std::string Line;
  std::getline(In, Line);
  // getline removes just the line feed, so the carriage return stays; the old log must not have
  // been rewritten.
  EXPECT_EQ(Line, "old\r");
}

// SQLite to SQLite: the cases that need no server.
TEST(DBMigration, SQLiteNumberTextAndCodePageText) {
  TempDir Dir;
  const std::string Src = SQLiteConn(Dir.File("src.db"));
  const std::string Dst = SQLiteConn(Dir.File("dst.db"));
  // Nothing in this test makes the "logs" folder, so the migration has to create it for the log to
  // be readable below.
  const std::string Log = Dir.File("logs/migr.log");
  // SQLite keeps '12abc' as text even in an int column, which is how the source can hold a value
  // that is not a number.
  Fill(Src, "contacts", kCreateContacts,
       {{"1", "ok", "a", "b", "1"},
        {"2", "not a number below", "", "", "12abc"},
        {"3", "cp1252 \xE9t\xE9", "", "", "3"}});
  TDBMigrationStatus Status;
  // A value that cannot be converted is logged and written as null, but the table still counts as
  // migrated and the result is true.
  EXPECT_TRUE(DBMigrateDatabase(Src, Dst, {kCreateContacts}, {}, Log, "", true, &Status));
  EXPECT_EQ(Status.Table, "contacts");
  EXPECT_EQ(Status.Current.load(), 3);
  EXPECT_EQ(Status.Total.load(), 3);
  // The lone byte E9 is not valid UTF-8 and arrives as C3 A9, the UTF-8 form of the same letter.
  ExpectRowsEqual(ReadAll(Dst, "SELECT id, name, n FROM contacts ORDER BY id"),
                  {{"1", "ok", "1"}, {"2", "not a number below", Cell()}, {"3", "cp1252 \xC3\xA9t\xC3\xA9", "3"}});
  const auto Lines = LogLines(Log);
  EXPECT_TRUE(Has(Lines, "Table contacts row 2 column n: the value '12abc' is not a number and is written as null"));
  EXPECT_TRUE(Has(Lines, "Table contacts migrated (3 rows)"));
}

TEST(DBMigration, UnreachableSourceFailsEveryTable) {
  TempDir Dir;
  const std::string Log = Dir.File("migr.log");
  const std::string Src = Dir.File("nofolder/missing.db") + ";;;;;3";
  // A source file that cannot be made: its folder is a file.
  std::ofstream(Dir.File("nofolder")) << "x";
  const std::string Dst = SQLiteConn(Dir.File("dst.db"));
  EXPECT_FALSE(DBMigrateDatabase(Src, Dst, {kCreateContacts, kCreateExtra}, {}, Log, "", false, nullptr));
  const auto Lines = LogLines(Log);
  ASSERT_FALSE(Lines.empty());
  EXPECT_EQ(Lines.front(), "The database migration process has started");
  EXPECT_EQ(Lines.back(), "The database migration process has finished");
  // Both tables must have their own line, so the failure of the first does not end the run. The
  // total is 0 because no rows could be counted.
  EXPECT_TRUE(Has(Lines, "Table contacts migrated with error (0 rows out of 0 migrated)"));
  EXPECT_TRUE(Has(Lines, "Table extra migrated with error (0 rows out of 0 migrated)"));
  EXPECT_TRUE(Has(Lines, "Table contacts migration error: "));
}

// ---- With the MariaDB server ------------------------------------------------------

class DBMigrationMySQL : public ::testing::Test {
 protected:
  // An empty Why means the server can be used. Otherwise SkipOnly decides whether the test is
  // skipped or fails at the ASSERT.
  void SetUp() override {
    bool SkipOnly = false;
    const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
    if (!Why.empty() && SkipOnly) GTEST_SKIP() << Why;
    ASSERT_EQ(Why, "");
    using testsupport::Env;
    MySQL = Env("ZANDREL_TEST_MYSQL_DB") + ";" + Env("ZANDREL_TEST_MYSQL_USER") + ";" +
            Env("ZANDREL_TEST_MYSQL_PASSWORD") + ";" + Env("ZANDREL_TEST_MYSQL_HOST") + ":" +
            Env("ZANDREL_TEST_MYSQL_PORT") + ";;2";
  }
  std::string MySQL;
  // Each test has its own fixture object and so its own folder, but the server database is shared,
  // and tables from one test may still be there in the next.
  TempDir Dir;
};

TEST_F(DBMigrationMySQL, SQLiteToMariaDBAndBackByteForByte) {
  const std::string Src = SQLiteConn(Dir.File("src.db"));
  const std::string Back = SQLiteConn(Dir.File("back.db"));
  const std::string Log = Dir.File("migr.log");
  const auto Rows = TrickyRows();
  Fill(Src, "contacts", kCreateContacts, Rows);
  // The source lacks "added": '' for the string column, null for "cnt".
  Fill(Src, "extra", "CREATE TABLE extra (id integer, cnt int)", {{"1", "10"}, {"2", std::nullopt}});
  {
    // A table left over at the destination is dropped first.
    auto Q = Connect(MySQL);
    ASSERT_TRUE(Q);
    try {
      // Fails if an earlier run left a contacts table behind, which serves just as well: all that
      // matters is that one is there to be dropped.
      Exec(*Q, "CREATE TABLE contacts (stale int)");
    } catch (...) {
    }
    TDBQueryCache::CloseQueryWithoutCache(Q);
  }
  const std::vector<std::string> Tables = {kCreateContacts, kCreateExtra};
  // The second index names a table that does not exist. The migration must still return true, and
  // the exact log comparison below shows that this failure leaves no line there.
  const std::vector<std::string> Indexes = {"CREATE INDEX contacts_id ON contacts (id)", "CREATE INDEX bad ON nothing (x)"};
  TDBMigrationStatus Status;
  ASSERT_TRUE(DBMigrateDatabase(Src, MySQL, Tables, Indexes, Log, "", false, &Status));
  // After the run the status still describes the last table, not a sum: 2 rows for extra, without
  // the 5 of contacts.
  EXPECT_EQ(Status.Table, "extra");
  EXPECT_EQ(Status.Current.load(), 2);
  EXPECT_EQ(Status.Total.load(), 2);

  ExpectRowsEqual(ReadAll(MySQL, "SELECT id, name, note, data, n FROM contacts ORDER BY id"),
                  [&] {
                    auto W = Rows;
                    W[4][4] = "5";  // "+5" as the number it is
                    return W;
                  }());
  ExpectRowsEqual(ReadAll(MySQL, "SELECT id, added, cnt FROM extra ORDER BY id"),
                  {{"1", "", "10"}, {"2", "", Cell()}});
  EXPECT_FALSE(ReadAll(MySQL, "SHOW INDEX FROM contacts WHERE Key_name = 'contacts_id'").empty());

  // The whole log is compared, so order counts: tables are dropped in reverse list order, all of
  // them before the first copy begins.
  const std::vector<std::string> Want = {
      "The database migration process has started",
      "Table extra will be dropped",
      "Table contacts will be dropped",
      "Table contacts is being migrated",
      "Table contacts migrated (5 rows)",
      "Table extra is being migrated",
      "Table extra migrated (2 rows)",
      "The database migration process has finished",
  };
  EXPECT_EQ(LogLines(Log), Want);

  // And back into a new SQLite file.
  ASSERT_TRUE(DBMigrateDatabase(MySQL, Back, Tables, {}, Log, "", false, nullptr));
  auto W = Rows;
  W[4][4] = "5";
  ExpectRowsEqual(ReadAll(Back, "SELECT id, name, note, data, n FROM contacts ORDER BY id"), W);
  ExpectRowsEqual(ReadAll(Back, "SELECT id, added, cnt FROM extra ORDER BY id"), {{"1", "", "10"}, {"2", "", Cell()}});
  EXPECT_EQ(LogLines(Log).front(), "The database migration process has started");  // a new log
}

TEST_F(DBMigrationMySQL, InsertFailingPartWayNamesTableAndRow) {
  const std::string Src = SQLiteConn(Dir.File("src.db"));
  const std::string Log = Dir.File("migr.log");
  std::vector<Row> Rows;
  // The ids run 1, 2, 3, 4, 4, 6 to 10. The source table has no key and accepts the repeated 4;
  // the primary key at the destination refuses it.
  for (int I = 1; I <= 10; ++I) Rows.push_back({std::to_string(I == 5 ? 4 : I), "v" + std::to_string(I)});
  Fill(Src, "t", "CREATE TABLE t (id int, v %VARCHAR%(20))", Rows);
  const std::string Create = "CREATE TABLE t (id int PRIMARY KEY, v %VARCHAR%(20))";
  TDBMigrationStatus Status;
  EXPECT_FALSE(DBMigrateDatabase(Src, MySQL, {Create}, {}, Log, "", false, &Status));
  // Nine of ten rows means that the copy goes on after the failing row and still brings over rows
  // 6 to 10.
  EXPECT_EQ(ReadAll(MySQL, "SELECT id FROM t").size(), 9u);
  const auto Lines = LogLines(Log);
  // The number is the row's position in the copy; its id is 4, as the server's message shows.
  EXPECT_TRUE(Has(Lines, "Table t migration error: row 5: ")) << ::testing::PrintToString(Lines);
  EXPECT_TRUE(Has(Lines, "Duplicate entry '4'"));
  EXPECT_TRUE(Has(Lines, "Table t migrated with error (9 rows out of 10 migrated)"));
  EXPECT_EQ(Lines.back(), "The database migration process has finished");
}

TEST_F(DBMigrationMySQL, MariaDBToFirebird) {
  const std::string Fdb = Dir.File("dest.fdb") + ";SYSDBA;masterkey;;;4";
  // A trial connection: only a missing back end skips the test, any other error is left for the
  // migration itself to show.
  try {
    TDBConnection C("", DBTypes::dbtDefault);
    C.SetConnectionString(Fdb);
    C.Open(true);
    C.Close();
  } catch (const DBInterface::EDBBackEndNotAvailable& E) {
    GTEST_SKIP() << "the Firebird back end is not available: " << E.Message();
  } catch (const std::exception&) {
    // Opening may need the table copy to make the file; the copy below tells.
  }
  const std::string Log = Dir.File("migr.log");
  const auto Rows = TrickyRows();
  Fill(MySQL, "contacts", kCreateContacts, Rows);
  // Firebird has no MEDIUMTEXT or MEDIUMBLOB, so the destination uses its own blob types under the
  // same column names.
  const std::string Create =
      "CREATE TABLE contacts (id int, name %VARCHAR%(255), note BLOB SUB_TYPE TEXT, data BLOB, n int)";
  ASSERT_TRUE(DBMigrateDatabase(MySQL, Fdb, {Create}, {}, Log, "", false, nullptr))
      << ::testing::PrintToString(LogLines(Log));
  auto W = Rows;
  W[4][4] = "5";
  ExpectRowsEqual(ReadAll(Fdb, "SELECT id, name, note, data, n FROM contacts ORDER BY id"), W);
  EXPECT_TRUE(Has(LogLines(Log), "Table contacts migrated (5 rows)"));
}

}  // namespace
