// The query builder: text assembly and literals without a connection, and
// hostile values end to end on SQLite and on a MariaDB test server.

#include "db/QueryBuilderUnit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "db/sqlitedb.h"
#include "platform/rtl/DB.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

using DBInterface::TDBQuery;
using DBInterface::TDBQueryCache;
using QueryBuilderUnit::TDBQueryBuilder;

// The details of a dialect are all FormatSQL needs, so the tests of text and literals run without
// a connection.
const DBTypes::TDBDetails kSQLite = DBTypes::ProcessDBDetails(DBTypes::dbtSQLite);
const DBTypes::TDBDetails kMySQL = DBTypes::ProcessDBDetails(DBTypes::dbtMySQL);

/// Values that break a statement that pastes them in unescaped.
const std::vector<std::string> kHostileAddresses = {
    "o'hara@example.net", "x' OR '1'='1", "x\\' OR 1=1 -- ", "a\\", "'; DROP TABLE users; --",
    "100%s@example.net", "\"dq\"@example.net", "plain@example.net",
};

// Returns the message of the exception F throws. The fixed text for no exception makes a missing
// throw fail the caller's comparison, and something not derived from std::exception passes
// through.
std::string MessageOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const std::exception& E) {
    return E.what();
  }
  return "(no exception)";
}

TEST(QueryBuilder, ValuesBecomeLiteralsOfTheDialect) {
  TDBQueryBuilder B;
  // Append keeps the text with its %s marks and stores the values apart; FormatSQL fills them in,
  // in order, across all Append calls. Integers are written bare, while strings are quoted with
  // inner quotes doubled, so x'y becomes 'x''y'.
  B.Append("SELECT * FROM t WHERE a=%s", {5});
  B.Append(" AND b=%s", {"x'y"});
  EXPECT_EQ(B.Text(), "SELECT * FROM t WHERE a=%s AND b=%s");
  EXPECT_EQ(B.FormatSQL(kSQLite), "SELECT * FROM t WHERE a=5 AND b='x''y'");

  TDBQueryBuilder M;
  M.Append("SELECT * FROM t WHERE a=%s AND b=%s", {5, "c:\\d"});
  // The value is c:\d. MySQL reads a backslash in a literal as an escape, so it is doubled there,
  // while SQLite takes it as an ordinary character. One builder can be formatted for both, as
  // formatting does not use up its values.
  EXPECT_EQ(M.FormatSQL(kMySQL), "SELECT * FROM t WHERE a=5 AND b='c:\\\\d'");
  EXPECT_EQ(M.FormatSQL(kSQLite), "SELECT * FROM t WHERE a=5 AND b='c:\\d'");

  // Int64, a percent sign in the text, and values that look like format
  // text are written as they are.
  TDBQueryBuilder P;
  const std::string Owned = "50%s";
  // "%%" in the text gives one percent sign, but the "%s" inside the value is not read as a mark.
  // The int64 is -(2^53 + 1), which a detour through a double would change.
  P.Append("UPDATE t SET r='100%%', n=%s, m=%s WHERE s=%s", {int64_t{-9007199254740993}, 7u, Owned});
  EXPECT_EQ(P.ValueCount(), 3);
  EXPECT_EQ(P.FormatSQL(kSQLite), "UPDATE t SET r='100%', n=-9007199254740993, m=7 WHERE s='50%s'");
}

TEST(QueryBuilder, BuilderKeepsItsOwnCopies) {
  TDBQueryBuilder B;
  {
    std::string Temp = "gone soon";
    B.Append("x=%s", {Temp});
    // Temp is overwritten and then destroyed before the text is formatted, so a builder that kept
    // only a pointer to it would not give "gone soon".
    Temp.assign(40, 'z');
  }
  EXPECT_EQ(B.FormatSQL(kSQLite), "x='gone soon'");
}

TEST(QueryBuilder, StringConditions) {
  TDBQueryBuilder Empty;
  // An empty value is compared with a literal '' and adds no value; other text gets a mark and one
  // value. The condition ends with a space, so more text can follow directly.
  Empty.AppendStringCondition(" WHERE", "Name", "");
  EXPECT_EQ(Empty.Text(), " WHERE (Name = '') ");
  EXPECT_EQ(Empty.ValueCount(), 0);

  TDBQueryBuilder Bob;
  Bob.AppendStringCondition(" WHERE", "Name", "bob");
  EXPECT_EQ(Bob.Text(), " WHERE (Name=%s) ");
  EXPECT_EQ(Bob.ValueCount(), 1);
  EXPECT_EQ(Bob.FormatSQL(kSQLite), " WHERE (Name='bob') ");
}

TEST(QueryBuilder, WrongValueKindsRaise) {
  TDBQueryBuilder B;
  // Values are taken in before the text is added: 1 is stored, 2.5 raises, and the text never
  // arrives. After such an exception the builder holds a value that has no mark.
  EXPECT_EQ(MessageOf([&] { B.Append("a=%s b=%s", {1, 2.5}); }), "incorrect call to querybuilder");
  EXPECT_EQ(B.ValueCount(), 1);  // the value before it stays
  EXPECT_EQ(B.Text(), "");
  // The empty text shows that the kind of value alone raises. Booleans, wide strings and unsigned
  // 64-bit numbers are refused, although the unsigned 7u was accepted above.
  EXPECT_EQ(MessageOf([&] { B.Append("", {true}); }), "incorrect call to querybuilder");
  EXPECT_EQ(MessageOf([&] { B.Append("", {std::u16string(u"wide")}); }), "incorrect call to querybuilder");
  EXPECT_EQ(MessageOf([&] { B.Append("", {~0ull}); }), "incorrect call to querybuilder");

  TDBQueryBuilder V;
  // The shifted value, 1099511627776, does not fit in 32 bits and must come through whole.
  const std::vector<rtl::Variant> Good = {rtl::Variant(3), rtl::Variant(int64_t{1} << 40), rtl::Variant("s'")};
  V.AppendVariantArray("%s,%s,%s", Good);
  EXPECT_EQ(V.FormatSQL(kSQLite), "3,1099511627776,'s'''");
  for (const rtl::Variant& Bad : {rtl::Variant(1.5), rtl::Variant::Null(), rtl::Variant(), rtl::Variant(true)}) {
    const std::vector<rtl::Variant> One = {Bad};
    EXPECT_EQ(MessageOf([&] { V.AppendVariantArray("", One); }), "incorrect call to querybuilder");
  }

  EXPECT_EQ(MessageOf([] { TDBQueryBuilder::FirstVarRec({}); }), "incorrect call to querybuilder");
  EXPECT_EQ(TDBQueryBuilder::FirstVarRec({"a", 2}).VString, "a");
  EXPECT_EQ(TDBQueryBuilder::VariableName(12), "myvariable_12");
}

TEST(QueryBuilder, BadFormatTextIsLeftUnformatted) {
  TDBQueryBuilder Spec;
  // When marks and values do not match, FormatSQL returns the text as it was given instead of
  // raising. The value "1 OR 1=1" therefore never reaches the statement; the same holds for too
  // few values and for a lone percent sign at the end.
  Spec.Append("DELETE FROM t WHERE id=%d", {"1 OR 1=1"});
  EXPECT_EQ(Spec.FormatSQL(kSQLite), "DELETE FROM t WHERE id=%d");
  TDBQueryBuilder Few;
  Few.Append("a=%s AND b=%s", {"x"});
  EXPECT_EQ(Few.FormatSQL(kSQLite), "a=%s AND b=%s");
  TDBQueryBuilder Trailing;
  Trailing.Append("a=%s %", {"x"});
  EXPECT_EQ(Trailing.FormatSQL(kSQLite), "a=%s %");
}

TEST(QueryBuilder, PreparedConnectionGetsNamedParameters) {
  // Oracle over ODBC prepares; on a connection that is not open the
  // statement text is set and then preparing fails with the back end's
  // error.
  DBInterface::TDBConnection C("", DBTypes::dbtDefault);
  C.SetConnectionString("dsn;u;p;;5;1");
  // Without support for preparing, ProcessQuery would not take the path with named parameters that
  // this test checks.
  ASSERT_TRUE(C.IsPrepareSupported());
  TDBQuery Q;
  Q.Connection = &C;
  TDBQueryBuilder B;
  B.Append("SELECT * FROM t WHERE a=%s AND b=%s", {5, "x'y"});
  std::string SQL, Err;
  EXPECT_FALSE(B.ProcessQuery(Q, Err, true, &SQL, false));
  // Each %s turns into a parameter numbered from 1, and the values do not appear in the text. The
  // text is handed out even though the call failed.
  EXPECT_EQ(SQL, "SELECT * FROM t WHERE a=:myvariable_1 AND b=:myvariable_2\r\n");
  EXPECT_FALSE(Err.empty());
  EXPECT_THROW(B.ProcessQuery(Q, Err, true, nullptr, true), std::exception);
}

// ---- End to end -------------------------------------------------------------

/// Creates users(id, addr), fills it with the hostile addresses through the
/// builder, then checks that each address finds exactly its own row.
void CheckAddressesFindTheirOwnRows(TDBQuery& Q) {
  std::string Err;
  // The MariaDB server is shared and may still hold the table from an earlier run, so it is
  // dropped before it is created.
  for (const char* Stmt : {"DROP TABLE IF EXISTS users", "CREATE TABLE users (id INT, addr VARCHAR(100))"}) {
    TDBQueryBuilder B;
    B.Append(Stmt);
    ASSERT_TRUE(B.ProcessQuery(Q, Err, false)) << Err;
  }
  for (size_t I = 0; I < kHostileAddresses.size(); ++I) {
    TDBQueryBuilder B;
    // The index serves as the row's id, so a row that is read back shows which address it was
    // stored for.
    B.Append("INSERT INTO users (id, addr) VALUES (%s, %s)", {static_cast<int>(I), kHostileAddresses[I]});
    std::string Ran;
    ASSERT_TRUE(B.ProcessQuery(Q, Err, false, &Ran)) << Err << " " << Ran;
  }
  for (size_t I = 0; I < kHostileAddresses.size(); ++I) {
    TDBQueryBuilder B;
    B.Append("SELECT id, addr FROM users WHERE");
    B.AppendStringCondition("", "addr", kHostileAddresses[I]);
    ASSERT_TRUE(B.ProcessQuery(Q, Err, true)) << Err;
    std::vector<std::string> Rows;
    while (!Q.Eof()) {
      Rows.push_back(Q.FieldUTF8ByName("id") + "|" + Q.FieldUTF8ByName("addr"));
      Q.Next();
    }
    Q.Close();
    // A quote that ended the literal early would let "x' OR '1'='1" match all eight rows, and a
    // wrong escape would match none.
    ASSERT_EQ(Rows.size(), 1u) << kHostileAddresses[I];
    EXPECT_EQ(Rows[0], std::to_string(I) + "|" + kHostileAddresses[I]);
  }
  // The full count at the end shows that the table is still there and that the address containing
  // DROP TABLE was stored as mere text.
  TDBQueryBuilder Count;
  Count.Append("SELECT COUNT(*) AS n FROM users");
  ASSERT_TRUE(Count.ProcessQuery(Q, Err, true)) << Err;
  EXPECT_EQ(Q.FieldUTF8ByName("n"), std::to_string(kHostileAddresses.size()));
  Q.Close();
}

class QueryBuilderSQLite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name give each test its own database, even when several run at
    // once, and the folder is emptied first in case an old one was left.
    Dir = std::filesystem::temp_directory_path() /
          ("zandrel-qb-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directories(Dir);
    Q = TDBQueryCache::GetQueryWithoutCache("", (Dir / "qb.db").string() + ";;;;;3");
    ASSERT_NE(Q, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, so Q may be null. The query is closed before its
    // database file is deleted.
    if (Q) TDBQueryCache::CloseQueryWithoutCache(Q);
    sqlitedb::SQLiteDefaultPath = "";
    std::filesystem::remove_all(Dir);
  }
  std::filesystem::path Dir;
  std::unique_ptr<TDBQuery> Q;
};

TEST_F(QueryBuilderSQLite, HostileAddressesFindOnlyTheirOwnRow) { CheckAddressesFindTheirOwnRows(*Q); }

TEST_F(QueryBuilderSQLite, StatementErrorsGoToErrOrAreRaised) {
  TDBQueryBuilder B;
  B.Append("SELECT * FROM missing WHERE a=%s", {1});
  std::string Err, SQL;
  // The last argument chooses between returning false with the message in Err and raising the back
  // end's own exception. The statement's text is handed out in spite of the failure.
  EXPECT_FALSE(B.ProcessQuery(*Q, Err, true, &SQL, false));
  EXPECT_NE(Err.find("missing"), std::string::npos) << Err;
  EXPECT_EQ(SQL, "SELECT * FROM missing WHERE a=1");
  EXPECT_THROW(B.ProcessQuery(*Q, Err, true, nullptr, true), sqlitedb::ESQLiteException);
  // A query with no connection fails without touching one.
  TDBQuery Bare;
  EXPECT_FALSE(B.ProcessQuery(Bare, Err, true));
  EXPECT_FALSE(Err.empty());
}

// MariaDB: the shared throwaway test server (or the one the
// ZANDREL_TEST_MYSQL_* variables name); skipped only when the server
// packages are missing.
class QueryBuilderMySQL : public ::testing::Test {
 protected:
  void SetUp() override {
    bool SkipOnly = false;
    const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
    // Missing server packages only skip the test; any other reason in Why fails it at the next
    // check.
    if (SkipOnly) GTEST_SKIP() << Why;
    ASSERT_EQ(Why, "");
    Q = TDBQueryCache::GetQueryWithoutCache("", testsupport::MariaDBTestServer::ConnectionString());
    ASSERT_NE(Q, nullptr);
  }
  void TearDown() override {
    if (Q) TDBQueryCache::CloseQueryWithoutCache(Q);
  }
  std::unique_ptr<TDBQuery> Q;
};

TEST_F(QueryBuilderMySQL, HostileAddressesFindOnlyTheirOwnRow) {
  // The hostile values include a\, whose backslash would escape the closing quote if it were not
  // doubled, so the flag is checked before any statement runs.
  ASSERT_TRUE(Q->Connection->DBDetails.MagicQuotes);
  CheckAddressesFindTheirOwnRows(*Q);
}

}  // namespace
