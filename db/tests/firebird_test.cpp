// Firebird back end through the client library and its embedded engine
// (Debian's firebird3.0-server-core): the database file and the engine's
// lock folder live in a temporary folder made for the test program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "db/fbclient.h"
#include "db/fbdb.h"
#include "platform/rtl/DateUtils.h"

namespace {

namespace fs = std::filesystem;
using DBInterface::TDBQuery;
using DBInterface::TDBQueryCache;
using fbdb::EFireBirdError;

// Shared ground for the Firebird tests. Construction makes the temporary folder, points the
// engine's lock files into it and loads the client library. If the client or the engine is absent,
// `Why` says so and the tests skip; an empty `Why` means they can run. Destruction removes the
// folder with the databases in it.
struct FireBirdSetup {
  std::string Dir, Why;

  FireBirdSetup() {
    // `mkdtemp` writes the chosen name over the X's, so the template has to be a writable array,
    // not a pointer to a literal.
    char Tmpl[] = "/tmp/fb_test_XXXXXX";
    Dir = ::mkdtemp(Tmpl) ? Tmpl : "";
    // The lock folder and the variable naming it are set up before the client library is loaded,
    // so the engine finds them when it starts.
    fs::create_directories(Dir + "/lock");
    ::setenv("FIREBIRD_LOCK", (Dir + "/lock").c_str(), 1);
    if (!fbclient::FBClient_init_library()) {
      Why = "the Firebird client (libfbclient.so.2) is not installed";
      return;
    }
    // The client can load without the embedded engine, which is a separate plug-in file. One
    // readable copy, under the x86-64 or the ARM64 path, is enough.
    bool Engine = false;
    for (const char* P : {"/usr/lib/x86_64-linux-gnu/firebird/3.0/plugins/libEngine12.so",
                          "/usr/lib/aarch64-linux-gnu/firebird/3.0/plugins/libEngine12.so"})
      Engine = Engine || ::access(P, R_OK) == 0;
    if (!Engine) Why = "the embedded Firebird engine (firebird3.0-server-core) is not installed";
  }
  ~FireBirdSetup() {
    // With an error code `remove_all` reports a failure instead of throwing, which a destructor
    // must not do.
    std::error_code EC;
    if (!Dir.empty()) fs::remove_all(Dir, EC);
  }

  /// Makes an empty database file and returns its connection string.
  std::string NewDatabase(const std::string& Name) {
    const std::string Path = Dir + "/" + Name + ".fdb";
    const std::string SQL = "CREATE DATABASE '" + Path + "' USER 'SYSDBA' DEFAULT CHARACTER SET UTF8";
    fbclient::ISC_STATUS Status[fbclient::ISC_STATUS_LENGTH] = {0};
    fbclient::isc_db_handle DB = 0;
    fbclient::isc_tr_handle Tr = 0;
    // Both handles start at zero because no database exists yet; the statement itself creates one
    // and leaves it attached in `DB`. A non-zero result means failure, with the details in
    // `Status`.
    if (fbclient::isc_dsql_execute_immediate(Status, &DB, &Tr, static_cast<unsigned short>(SQL.size()), SQL.data(),
                                             fbclient::SQL_DIALECT_V6, nullptr))
      fbdb::RaiseStatus(Status);
    // Detached here so that the test reaches the file only through the connections it opens
    // itself.
    fbclient::isc_detach_database(Status, &DB);
    return Path + ";SYSDBA;masterkey;;;4";
  }
};

FireBirdSetup& FB() {
  // Built on the first call and destroyed at program exit, so all tests share one folder and one
  // check of the installation.
  static FireBirdSetup S;
  return S;
}

// Gives each test its own database, named after the test, and an open query `Q` on it.
class FireBirdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FB().Why.empty()) GTEST_SKIP() << FB().Why;
    Conn = FB().NewDatabase(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string Err;
    Q = TDBQueryCache::GetQueryWithoutCache("", Conn, &Err);
    ASSERT_NE(Q, nullptr) << Err;
    EXPECT_EQ(Q->Connection->DBType, DBTypes::dbtFireBird);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when `Q` is still null.
    if (Q) TDBQueryCache::CloseQueryWithoutCache(Q);
  }
  /// One statement in its own transaction (closing the query commits it).
  void Run(const std::string& SQL) {
    Q->SetSQL(SQL);
    Q->ExecSQL(false, false);
    Q->Close();
  }
  // Counts the rows as `On` sees them. The closing `Close` ends the transaction of `On`, so work
  // that must stay uncommitted is watched through a second connection.
  static int64_t Count(TDBQuery& On, const std::string& Table) {
    On.SetSQL("SELECT COUNT(*) AS n FROM " + Table);
    On.Open();
    const int64_t N = On.FieldByName("n")->AsLargeInt();
    On.Close();
    return N;
  }
  std::string Conn;
  std::unique_ptr<TDBQuery> Q;
};

TEST_F(FireBirdTest, RowsRoundTripByteForByte) {
  Run("CREATE TABLE t (id INTEGER, txt VARCHAR(200), bin VARCHAR(300) CHARACTER SET OCTETS, memo BLOB SUB_TYPE TEXT, "
      "ts TIMESTAMP, price NUMERIC(10,2))");
  const std::string Texts[] = {"it's", "back\\slash \\' both", "emoji \xF0\x9F\x98\x80 and \xE2\x82\xAC", ""};
  std::string Bytes, Hex;
  // Bytes 1 to 255 with their hex digits, high half first: 0xAB adds "AB". The OCTETS column must
  // return them without any character set conversion.
  for (int C = 1; C < 256; ++C) {
    Bytes += static_cast<char>(C);
    static const char* D = "0123456789ABCDEF";
    Hex += D[C >> 4];
    Hex += D[C & 15];
  }
  const DBTypes::TDBDetails Details = Q->Connection->DBDetails;
  for (int I = 0; I < 4; ++I) {
    const std::string Lit = "'" + DBTypes::FormatDBString(Texts[I], Details, false) + "'";
    Q->SetSQL("INSERT INTO t (id, txt, bin, memo, ts, price) VALUES (" + std::to_string(I) + ", " + Lit + ", x'" +
              Hex + "', " + Lit + ", '2014-01-17 10:20:30.250', 12.34)");
    Q->ExecSQL(false, false);
    EXPECT_EQ(Q->AffectedRows(), 1);
  }
  // Only `id` is set, so the other columns are null. Id 9 sorts after rows 0 to 3, and row 3 holds
  // an empty text, which must stay distinct from null.
  Q->SetSQL("INSERT INTO t (id) VALUES (9)");
  Q->ExecSQL(false, false);
  Q->Close();

  Q->SetSQL("SELECT id, txt, bin, memo, ts, price FROM t ORDER BY id");
  Q->Open();
  ASSERT_EQ(Q->Fields().Count(), 6);
  for (int I = 0; I < 4; ++I) {
    ASSERT_FALSE(Q->Eof());
    // Firebird folds unquoted names to upper case, so asking for "ID" here and "txt" below needs a
    // lookup that ignores case.
    EXPECT_EQ(Q->FieldByName("ID")->AsInteger(), I);
    EXPECT_EQ(Q->FieldUTF8ByName("txt"), Texts[I]);
    EXPECT_EQ(Q->FieldUTF8ByName("bin"), Bytes);
    EXPECT_EQ(Q->FieldUTF8ByName("memo"), Texts[I]);
    EXPECT_EQ(rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Q->FieldDateTimeByName("ts")), "2014-01-17 10:20:30.250");
    EXPECT_DOUBLE_EQ(Q->FieldByName("price")->AsFloat(), 12.34);
    Q->Next();
  }
  ASSERT_FALSE(Q->Eof());
  EXPECT_TRUE(Q->FieldByName("txt")->IsNull());
  EXPECT_TRUE(Q->FieldByName("memo")->IsNull());
  Q->Next();
  EXPECT_TRUE(Q->Eof());
  Q->Close();

  Run("UPDATE t SET txt = 'u' WHERE id < 3");
  // Ids 0, 1 and 2 match. The count must outlive the `Close` inside `Run`.
  EXPECT_EQ(Q->AffectedRows(), 3);
}

// `Q` makes the changes and `Other`, a separate connection, shows which of them are committed.
TEST_F(FireBirdTest, TransactionsCommitAndRollBack) {
  Run("CREATE TABLE t (id INTEGER)");
  std::string Err;
  auto Other = TDBQueryCache::GetQueryWithoutCache("", Conn, &Err);
  ASSERT_NE(Other, nullptr) << Err;

  ASSERT_TRUE(Q->BeginTransaction());
  Q->SetSQL("INSERT INTO t (id) VALUES (1)");
  Q->ExecSQL(false, false);
  Q->Rollback();
  EXPECT_FALSE(Q->InTransaction);
  EXPECT_EQ(Count(*Q, "t"), 0);

  ASSERT_TRUE(Q->BeginTransaction());
  Q->SetSQL("INSERT INTO t (id) VALUES (2)");
  Q->ExecSQL(false, false);
  EXPECT_EQ(Count(*Other, "t"), 0);  // not committed yet
  ASSERT_TRUE(Q->Commit());
  EXPECT_EQ(Count(*Other, "t"), 1);

  // Two statements without a Close run in one transaction; Close commits.
  Q->SetSQL("INSERT INTO t (id) VALUES (3)");
  Q->ExecSQL(false, false);
  Q->SetSQL("INSERT INTO t (id) VALUES (4)");
  Q->ExecSQL(false, false);
  EXPECT_EQ(Count(*Other, "t"), 1);
  Q->Close();
  // Rows 2, 3 and 4 are there; row 1 was rolled back.
  EXPECT_EQ(Count(*Other, "t"), 3);

  // Commit and roll-back without a running transaction do nothing.
  auto* FQ = dynamic_cast<fbdb::TFireBirdQuery*>(Q->Instance());
  ASSERT_NE(FQ, nullptr);
  // `FQ` is the back end's own query object, so these calls go to it directly and not through
  // `TDBQuery`.
  EXPECT_FALSE(FQ->InTransaction());
  EXPECT_NO_THROW(FQ->Commit());
  EXPECT_NO_THROW(FQ->Rollback());
  TDBQueryCache::CloseQueryWithoutCache(Other);
}

TEST_F(FireBirdTest, ClosingTheConnectionRollsBackWorkNotCommitted) {
  Run("CREATE TABLE t (id INTEGER)");
  Run("INSERT INTO t (id) VALUES (1)");
  Q->SetSQL("INSERT INTO t (id) VALUES (2)");
  Q->ExecSQL(false, false);  // no Close: still in the query's transaction
  TDBQueryCache::CloseQueryWithoutCache(Q);
  // Closing takes the query by reference and clears it, so a new one can be assigned below.
  EXPECT_EQ(Q, nullptr);
  std::string Err;
  Q = TDBQueryCache::GetQueryWithoutCache("", Conn, &Err);
  ASSERT_NE(Q, nullptr) << Err;
  EXPECT_EQ(Count(*Q, "t"), 1);
  // Closing the connection ends the running transaction before it detaches
  // (a detach with a running transaction would be refused).
  Q->SetSQL("INSERT INTO t (id) VALUES (3)");
  Q->ExecSQL(false, false);
  auto* FQ = dynamic_cast<fbdb::TFireBirdQuery*>(Q->Instance());
  ASSERT_NE(FQ, nullptr);
  EXPECT_TRUE(FQ->InTransaction());
  EXPECT_NO_THROW(Q->Connection->Close());
  EXPECT_FALSE(FQ->InTransaction());
  EXPECT_FALSE(Q->Connection->Connected());
  Q->Connection->Open(true);
  // Still only row 1: row 2 went with the first connection and row 3 with the second.
  EXPECT_EQ(Count(*Q, "t"), 1);
}

TEST_F(FireBirdTest, StatementErrorCarriesTheServersText) {
  Q->SetSQL("SELECT * FROM no_such_table");
  try {
    Q->Open();
    ADD_FAILURE() << "no error";
  } catch (const EFireBirdError& E) {
    EXPECT_NE(std::string(E.Message()).find("Table unknown"), std::string::npos) << E.Message();
    // The name appears in upper case because the statement did not quote it.
    EXPECT_NE(std::string(E.Message()).find("NO_SUCH_TABLE"), std::string::npos) << E.Message();
  }
  // After a failed `Open` the same query must work again. `rdb$database` is a system table with
  // exactly one row, which suits a constant select.
  Q->Close();
  Q->SetSQL("SELECT 1 AS one FROM rdb$database");
  Q->Open();
  EXPECT_EQ(Q->FieldByName("one")->AsInteger(), 1);
  Q->Close();
}

TEST(FireBirdConnection, MissingDatabaseIsReported) {
  // This test does not use the fixture, so it makes the skip check itself.
  if (!FB().Why.empty()) GTEST_SKIP() << FB().Why;
  std::string Err;
  EXPECT_EQ(TDBQueryCache::GetQueryWithoutCache("", FB().Dir + "/none.fdb;SYSDBA;x;;;4", &Err), nullptr);
  EXPECT_FALSE(Err.empty());
}

// Works on a field alone, without a database, so it runs even where Firebird is not installed.
// Text that is no number reads as 0 instead of throwing, and one field takes text, integer and
// date values in turn.
TEST(FireBirdField, IntegerOfText) {
  fbdb::TFireBirdField F("f", rtl::ftString, 1);
  F.SetAsString("12");
  EXPECT_EQ(F.AsInteger(), 12);
  F.SetAsString("x");
  EXPECT_EQ(F.AsInteger(), 0);
  F.SetAsInteger(7);
  EXPECT_EQ(F.AsString(), "7");
  F.SetAsDateTime(rtl::EncodeDate(2014, 1, 17));
  EXPECT_EQ(F.AsDateTime(), rtl::EncodeDate(2014, 1, 17));
}

}  // namespace
