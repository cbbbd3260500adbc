// ODBC back end through the unixODBC driver manager, against the SQLite
// ODBC driver (a database file in a temporary folder) and the MariaDB ODBC
// driver (the test MariaDB server). The drivers are named in a private
// odbcinst.ini and the data sources in a private odbc.ini, both in a
// temporary folder that ODBCSYSINI and ODBCINI point to; each data source
// names only its driver, and the tests pass the database, server and
// character set as attributes of the connection string.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "Components/Lib/AnsiStringsUnit.h"
#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "db/QueryBuilderUnit.h"
#include "db/odbcapi.h"
#include "db/odbcdb.h"
#include "platform/rtl/DB.h"
#include "testsupport/MariaDBTestServer.h"

// The leak checker of the sanitizer build is told to pass over memory that
// the outside libraries these tests load (the ODBC driver manager and its
// drivers, the Firebird client with its engine and ICU) keep until the
// process ends; leaks of this system's own code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libodbc.so\nleak:libodbcinst.so\nleak:libmaodbc.so\nleak:libsqlite3odbc\n"
         "leak:libfbclient.so\nleak:libEngine12.so\nleak:libicuuc.so\nleak:libicui18n.so\n";
}

namespace {

namespace fs = std::filesystem;
using DBInterface::TDBConnection;
using DBInterface::TDBQuery;
using DBInterface::TDBQueryCache;
using odbcdb::EODBCError;
using testsupport::Env;

std::string FindDriver(const char* File) {
  for (const char* Dir : {"/usr/lib/x86_64-linux-gnu/odbc/", "/usr/lib/aarch64-linux-gnu/odbc/", "/usr/lib/odbc/",
                          "/usr/local/lib/odbc/"}) {
    const std::string P = std::string(Dir) + File;
    if (::access(P.c_str(), R_OK) == 0) return P;
  }
  return "";
}

/// The private ODBC configuration, made once per test program.
struct ODBCSetup {
  std::string Dir, SQLiteDriver, MariaDBDriver, Why;
  bool ManagerLoaded = false;

  ODBCSetup() {
    char Tmpl[] = "/tmp/odbc_test_XXXXXX";
    Dir = ::mkdtemp(Tmpl) ? Tmpl : "";
    SQLiteDriver = FindDriver("libsqlite3odbc.so");
    MariaDBDriver = FindDriver("libmaodbc.so");
    {
      std::ofstream Inst(Dir + "/odbcinst.ini");
      if (!SQLiteDriver.empty()) Inst << "[ZTest SQLite3]\nDriver=" << SQLiteDriver << "\n\n";
      if (!MariaDBDriver.empty()) Inst << "[ZTest MariaDB]\nDriver=" << MariaDBDriver << "\n\n";
      std::ofstream Ini(Dir + "/odbc.ini");
      Ini << "[zlite]\nDriver=ZTest SQLite3\n\n[zmaria]\nDriver=ZTest MariaDB\n\n";
    }
    ::setenv("ODBCSYSINI", Dir.c_str(), 1);
    ::setenv("ODBCINI", (Dir + "/odbc.ini").c_str(), 1);
    ManagerLoaded = odbcapi::ODBC_init_library();
    // The drivers stay loaded for the whole program (the driver manager
    // unloads a driver after its last connection), so that the sanitizer
    // build can still name them when it reports at the end.
    for (const std::string* D : {&SQLiteDriver, &MariaDBDriver})
      if (!D->empty()) ::dlopen(D->c_str(), RTLD_NOW | RTLD_NODELETE);
  }
  ~ODBCSetup() {
    std::error_code EC;
    if (!Dir.empty()) fs::remove_all(Dir, EC);
  }
};

ODBCSetup& ODBCConfig() {
  static ODBCSetup S;
  return S;
}

/// The driver manager reads its configuration once per process: it is made
/// before the first test of the program, whichever test that is.
class ODBCEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ODBCConfig(); }
};
::testing::Environment* const kODBCEnvironment = ::testing::AddGlobalTestEnvironment(new ODBCEnvironment);

// ---- Connection strings --------------------------------------------------------------

TEST(ODBCConnectString, AttributeValuesAreBraceQuotedWhenNeeded) {
  struct {
    const char* In;
    const char* Out;
  } Cases[] = {{"plain", "plain"},  {"", ""},           {"a;b", "{a;b}"},      {"a}b", "{a}}b}"},
               {"{x", "{{x}"},      {" lead", "{ lead}"}, {"tail ", "{tail }"}, {"a=b", "a=b"}};
  for (const auto& C : Cases) EXPECT_EQ(odbcdb::QuoteAttributeValue(C.In), C.Out) << C.In;

  AnsiStringsUnit::TAnsiStringList Attrs;
  Attrs.Add("CHARSET=utf8mb4");
  Attrs.Add("A=");
  Attrs.Add("");
  Attrs.Add("Flag");
  EXPECT_EQ(odbcdb::BuildConnectString("sales", "bob", "p;w}d", Attrs),
            "DSN=sales;UID=bob;PWD={p;w}}d};CHARSET=utf8mb4;A=;Flag=");
  AnsiStringsUnit::TAnsiStringList None;
  EXPECT_EQ(odbcdb::BuildConnectString("sales", "", "", None), "DSN=sales");
}

TEST(ODBCConnectString, DataSourceAttributesFromFieldZero) {
  TDBConnection C("", DBTypes::dbtDefault);
  C.SetConnectionString("sales?A=1&B=2&;u;p;;2");
  auto* H = dynamic_cast<odbcdb::THdbc*>(C.Instance());
  ASSERT_NE(H, nullptr);
  EXPECT_EQ(H->DataSource, "sales");
  EXPECT_EQ(H->UserName, "u");
  EXPECT_EQ(H->Password, "p");
  ASSERT_EQ(H->Attributes.Count(), 2);
  EXPECT_EQ(H->Attributes.Strings(0), "A=1");
  EXPECT_EQ(H->Attributes.Strings(1), "B=2");
  EXPECT_TRUE(H->UseCursorLibrary);  // MSSQL dialect

  C.SetConnectionString("sales?A=1;u;p;;3");
  ASSERT_EQ(H->Attributes.Count(), 1);
  EXPECT_EQ(H->Attributes.Strings(0), "A=");
  EXPECT_FALSE(H->UseCursorLibrary);  // MySQL dialect
  C.SetConnectionString("plain;u;p");
  EXPECT_EQ(H->DataSource, "plain");
  EXPECT_EQ(H->Attributes.Count(), 0);

  // The enciphered form of the password reaches the driver deciphered.
  C.SetConnectionString("plain;u;" + DBTypes::DBPassword("s3cret", true));
  EXPECT_EQ(H->Password, "s3cret");
}

TEST(ODBCConnection, MissingDataSourceRaisesTheDriverManagersError) {
  if (!ODBCConfig().ManagerLoaded) GTEST_SKIP() << "unixODBC (libodbc.so.2) is not installed";
  TDBConnection C("", DBTypes::dbtDefault);
  C.SetConnectionString("no_such_dsn;u;p");
  try {
    C.Open(true);
    ADD_FAILURE() << "opened a data source that does not exist";
  } catch (const EODBCError& E) {
    EXPECT_EQ(E.SqlState, "IM002") << E.Message();
    EXPECT_NE(std::string(E.Message()).find("not found"), std::string::npos) << E.Message();
  }
  EXPECT_FALSE(C.Connected());
  std::string Err;
  EXPECT_EQ(TDBQueryCache::GetQueryWithoutCache("", "no_such_dsn;u;p", &Err), nullptr);
  EXPECT_FALSE(Err.empty());
}

// ---- Both drivers through TDBQuery -------------------------------------------------

struct DriverCase {
  const char* Name;
  bool MariaDB;
  bool Unicode;
};

void PrintTo(const DriverCase& C, std::ostream* Os) { *Os << C.Name; }

class ODBCDriverTest : public ::testing::TestWithParam<DriverCase> {
 protected:
  void SetUp() override {
    ODBCSetup& S = ODBCConfig();
    if (!S.ManagerLoaded) GTEST_SKIP() << "unixODBC (libodbc.so.2) is not installed";
    if ((GetParam().MariaDB ? S.MariaDBDriver : S.SQLiteDriver).empty())
      GTEST_SKIP() << (GetParam().MariaDB ? "odbc-mariadb" : "libsqliteodbc") << " driver is not installed";
    const std::string DriverField = GetParam().Unicode ? "5" : "1";
    if (GetParam().MariaDB) {
      bool SkipOnly = false;
      const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
      if (SkipOnly) GTEST_SKIP() << Why;
      ASSERT_EQ(Why, "");
      Conn = "zmaria?SERVER=" + Env("ZANDREL_TEST_MYSQL_HOST") + "&PORT=" + Env("ZANDREL_TEST_MYSQL_PORT") +
             "&DATABASE=" + Env("ZANDREL_TEST_MYSQL_DB") + "&CHARSET=utf8mb4&;" + Env("ZANDREL_TEST_MYSQL_USER") + ";" +
             Env("ZANDREL_TEST_MYSQL_PASSWORD") + ";;3;" + DriverField;
      Table = std::string("odbc_t_") + (GetParam().Unicode ? "w" : "a");
    } else {
      std::string Base = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      for (char& C : Base)
        if (C == '/') C = '_';
      DBFile = S.Dir + "/" + Base + ".db";
      std::error_code EC;
      fs::remove(DBFile, EC);
      Conn = "zlite?Database=" + DBFile + "&;;;;7;" + DriverField;
      Table = "odbc_t";
    }
    Q = TDBQueryCache::GetQueryWithoutCache("", Conn, &OpenError);
    ASSERT_NE(Q, nullptr) << OpenError;
    Run("DROP TABLE IF EXISTS " + Table);
  }
  void TearDown() override {
    if (Q) {
      try {
        Run("DROP TABLE IF EXISTS " + Table);
      } catch (...) {
      }
      TDBQueryCache::CloseQueryWithoutCache(Q);
    }
  }
  void Run(const std::string& SQL) {
    Q->SetSQL(SQL);
    Q->ExecSQL(false, false);
  }
  std::string Literal(const std::string& V) {
    return "'" + DBTypes::FormatDBString(V, Q->Connection->DBDetails, false) + "'";
  }
  int64_t Count() {
    Q->SetSQL("SELECT COUNT(*) AS n FROM " + Table);
    Q->Open();
    const int64_t N = Q->FieldByName("n")->AsLargeInt();
    Q->Close();
    return N;
  }
  static std::string Hex(const std::string& B) {
    static const char* D = "0123456789ABCDEF";
    std::string R;
    for (unsigned char C : B) R += D[C >> 4], R += D[C & 15];
    return R;
  }

  std::string Conn, Table, DBFile, OpenError;
  std::unique_ptr<TDBQuery> Q;
};

TEST_P(ODBCDriverTest, RowsRoundTripByteForByte) {
  const std::string BlobType = GetParam().MariaDB ? "LONGBLOB" : "BLOB";
  Run("CREATE TABLE " + Table + " (id INTEGER, txt VARCHAR(200), bin " + BlobType + ")");
  std::string Bytes;
  for (int C = 1; C < 256; ++C) Bytes += static_cast<char>(C);  // every byte but NUL
  std::vector<std::string> Texts = {"it's", "back\\slash \\' both", "emoji \xF0\x9F\x98\x80 and \xE2\x82\xAC", "",
                                    "end \xF0\x90\x8D\x88"};
  // The SQLite driver has only the 8-bit entry points (the driver manager
  // would narrow every UTF-16 unit to one byte on the way to it): in the
  // wide form its text goes through those as UTF-8, whole.
  // SQLite keeps the bytes of a text as they are: a text of any bytes too
  // (but line breaks: the statement list ends its lines with CR LF).
  if (!GetParam().MariaDB && !GetParam().Unicode) {
    std::string Raw;
    for (char C : Bytes)
      if (C != '\r' && C != '\n') Raw += C;
    Texts.push_back(Raw);
  }
  for (size_t I = 0; I < Texts.size(); ++I)
    Run("INSERT INTO " + Table + " (id, txt, bin) VALUES (" + std::to_string(I) + ", " + Literal(Texts[I]) + ", X'" +
        Hex(Bytes.substr(I * 40)) + "')");
  Run("INSERT INTO " + Table + " (id, txt, bin) VALUES (99, NULL, NULL)");
  EXPECT_EQ(Q->AffectedRows(), 1);

  Q->SetSQL("SELECT id, txt, bin FROM " + Table + " ORDER BY id");
  Q->Open();
  ASSERT_EQ(Q->Fields().Count(), 3);
  for (size_t I = 0; I < Texts.size(); ++I) {
    ASSERT_FALSE(Q->Eof()) << I;
    EXPECT_EQ(Q->FieldByName("id")->AsInteger(), static_cast<int>(I));
    EXPECT_EQ(Q->FieldUTF8ByName("txt"), Texts[I]);
    EXPECT_EQ(Q->FieldUTF8ByIndex(2), Bytes.substr(I * 40)) << I;
    Q->Next();
  }
  ASSERT_FALSE(Q->Eof());
  EXPECT_TRUE(Q->FieldByName("txt")->IsNull());
  EXPECT_TRUE(Q->FieldByIndex(2)->IsNull());
  Q->Next();
  EXPECT_TRUE(Q->Eof());
  Q->Close();

  // Long text, read in several pieces.
  const std::string Long = std::string(20000, 'x') + "\xF0\x9F\x98\x80";
  Q->SetSQL("SELECT " + Literal(Long) + " AS l");
  Q->Open();
  EXPECT_EQ(Q->FieldUTF8ByName("l"), Long);
  Q->Close();

  if (GetParam().Unicode) {
    // Text that is not UTF-8 is read in the system code page (and goes to
    // the wide entry points, or to the 8-bit ones as UTF-8).
    Q->SetSQL("SELECT 'caf\xE9 \x80' AS c");
    Q->Open();
    EXPECT_EQ(Q->FieldUTF8ByName("c"), "caf\xC3\xA9 \xE2\x82\xAC");
    Q->Close();
  }

  Run("UPDATE " + Table + " SET txt = 'u' WHERE id < 3");
  EXPECT_EQ(Q->AffectedRows(), 3);
}

TEST_P(ODBCDriverTest, TransactionsCommitAndRollBack) {
  Run("CREATE TABLE " + Table + " (id INTEGER)");
  ASSERT_TRUE(Q->BeginTransaction());
  EXPECT_TRUE(Q->InTransaction);
  Run("INSERT INTO " + Table + " (id) VALUES (1)");
  Q->Rollback();
  EXPECT_FALSE(Q->InTransaction);
  EXPECT_EQ(Count(), 0);

  ASSERT_TRUE(Q->BeginTransaction());
  Run("INSERT INTO " + Table + " (id) VALUES (2)");
  ASSERT_TRUE(Q->Commit());
  EXPECT_FALSE(Q->InTransaction);
  EXPECT_EQ(Count(), 1);

  // A second connection sees the committed row.
  std::string Err;
  auto Other = TDBQueryCache::GetQueryWithoutCache("", Conn, &Err);
  ASSERT_NE(Other, nullptr) << Err;
  Other->SetSQL("SELECT id FROM " + Table);
  Other->Open();
  ASSERT_FALSE(Other->Eof());
  EXPECT_EQ(Other->FieldByIndex(0)->AsInteger(), 2);
  Other->Close();
  TDBQueryCache::CloseQueryWithoutCache(Other);
}

TEST_P(ODBCDriverTest, StatementErrorCarriesTheServersText) {
  Q->SetSQL("SELECT * FROM no_such_table_here");
  try {
    Q->Open();
    ADD_FAILURE() << "no error";
  } catch (const EODBCError& E) {
    const std::string M = E.Message();
    EXPECT_TRUE(M.find("no such table") != std::string::npos || M.find("doesn't exist") != std::string::npos) << M;
    EXPECT_FALSE(E.SqlState.empty());
  }
  // The connection stays usable.
  Q->SetSQL("SELECT 1 AS one");
  Q->Open();
  EXPECT_EQ(Q->FieldByName("one")->AsInteger(), 1);
  EXPECT_THROW(Q->FieldByName("two"), rtl::EDatabaseError);
  Q->Close();
}

INSTANTIATE_TEST_SUITE_P(Drivers, ODBCDriverTest,
                         ::testing::Values(DriverCase{"SQLite", false, false}, DriverCase{"SQLiteUnicode", false, true},
                                           DriverCase{"MariaDB", true, false},
                                           DriverCase{"MariaDBUnicode", true, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A statement on a connection that the server dropped runs once more after
// the connection is opened again.
class ODBCServerTest : public ODBCDriverTest {};

TEST_P(ODBCServerTest, LostConnectionIsReopenedAndTheStatementRunAgain) {
  Q->SetSQL("SELECT CONNECTION_ID() AS id");
  Q->Open();
  const std::string Id = Q->FieldUTF8ByName("id");
  Q->Close();
  std::string Err;
  auto Killer = TDBQueryCache::GetQueryWithoutCache("", Conn, &Err);
  ASSERT_NE(Killer, nullptr) << Err;
  Killer->SetSQL("KILL " + Id);
  Killer->ExecSQL(false, false);
  TDBQueryCache::CloseQueryWithoutCache(Killer);

  // The driver reports the first write to the dropped connection as a
  // general error ("HY000 ... Write error"), which is not one of the texts
  // of a lost connection: it reaches the caller.
  const double Opened = Q->Connection->OpenTime;
  Q->SetSQL("SELECT CONNECTION_ID() AS id");
  EXPECT_THROW(Q->Open(), EODBCError);
  // The next statement is told that the connection is lost, opens
  // it again and runs once more.
  Q->SetSQL("SELECT CONNECTION_ID() AS id");
  Q->Open();
  EXPECT_GT(Q->Connection->OpenTime, Opened);
  ASSERT_FALSE(Q->Eof());
  EXPECT_NE(Q->FieldUTF8ByName("id"), Id);  // a new connection answered
  Q->Close();
}

INSTANTIATE_TEST_SUITE_P(Drivers, ODBCServerTest,
                         ::testing::Values(DriverCase{"MariaDB", true, false},
                                           DriverCase{"MariaDBUnicode", true, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---- The Oracle dialect's prepare-and-bind path --------------------------------------

TEST(ODBCOracleDialect, PreparedStatementsWithNamedParametersOnSQLite) {
  ODBCSetup& S = ODBCConfig();
  if (!S.ManagerLoaded) GTEST_SKIP() << "unixODBC (libodbc.so.2) is not installed";
  if (S.SQLiteDriver.empty()) GTEST_SKIP() << "libsqliteodbc driver is not installed";
  const std::string File = S.Dir + "/oracle.db";
  std::string Err;
  auto Q = TDBQueryCache::GetQueryWithoutCache("", "zlite?Database=" + File + "&;;;;5;1", &Err);
  ASSERT_NE(Q, nullptr) << Err;
  ASSERT_TRUE(Q->Connection->IsPrepareSupported());
  Q->SetSQL("CREATE TABLE t (id INTEGER, name VARCHAR(50), note VARCHAR(50), big VARCHAR(30))");
  Q->ExecSQL(false, false);

  const std::string Name = "O'Neil \\ \xF0\x9F\x98\x80 :notaparam";
  Q->SetSQL("INSERT INTO t (id, name, note, big) VALUES (:id, :name, ':kept', :big)");
  Q->Prepare();
  Q->BindInt("id", 7);
  Q->BindString("NAME", Name);
  Q->BindInt64("big", 9007199254740993LL);
  Q->ExecSQL(false, true);
  EXPECT_EQ(Q->AffectedRows(), 1);
  // Run again with other values, without preparing anew.
  Q->BindInt("id", 8);
  Q->BindString("name", "");
  Q->BindString("big", "0");
  Q->ExecSQL(false, true);

  Q->SetSQL("SELECT id, name, note, big FROM t WHERE id = :id");
  Q->Prepare();
  Q->BindInt("id", 7);
  Q->ExecSQL(true, true);
  ASSERT_FALSE(Q->Eof());
  EXPECT_EQ(Q->FieldUTF8ByName("name"), Name);
  EXPECT_EQ(Q->FieldUTF8ByName("note"), ":kept");
  EXPECT_EQ(Q->FieldByName("big")->AsLargeInt(), 9007199254740993LL);
  Q->Close();
  EXPECT_THROW(Q->BindString("nope", "x"), EODBCError);

  // Statements that are not prepared are rewritten for the dialect: the
  // empty text is NULL there.
  Q->SetSQL("UPDATE t SET note = NULL WHERE id = 8");
  Q->ExecSQL(false, false);
  Q->SetSQL("SELECT id FROM t WHERE note = ''");
  Q->Open();
  EXPECT_EQ(Q->GetStrings().Text(), "SELECT id FROM t WHERE note IS NULL\r\n");
  ASSERT_FALSE(Q->Eof());
  EXPECT_EQ(Q->FieldByIndex(0)->AsInteger(), 8);
  Q->Close();

  // The query builder binds its values on such a connection.
  QueryBuilderUnit::TDBQueryBuilder B;
  B.Append("SELECT name FROM t WHERE id=%s AND name=%s", {7, Name});
  std::string BErr;
  ASSERT_TRUE(B.ProcessQuery(*Q, BErr, true)) << BErr;
  ASSERT_FALSE(Q->Eof());
  EXPECT_EQ(Q->FieldUTF8ByIndex(0), Name);
  Q->Close();
  TDBQueryCache::CloseQueryWithoutCache(Q);
}

TEST(ODBCOracleDialect, PrepareElsewhereIsRefused) {
  TDBConnection C("", DBTypes::dbtDefault);
  C.SetConnectionString("zlite;;;;7;1");
  TDBQuery Q;
  Q.Connection = &C;
  Q.SetSQL("SELECT 1");
  try {
    Q.Prepare();
    ADD_FAILURE();
  } catch (const rtl::Exception& E) {
    EXPECT_EQ(std::string(E.Message()), "Prepare is not supported");
  }
}

}  // namespace
