// The groupware database layer over a real SQLite file: the query pool,
// the result text, paging, and error records.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Components/Lib/AnsiStringsUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBInterface.h"

namespace {

using namespace CalendarDB;

class CalendarDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandUnit::InitCommandUnit();
    Dir = std::filesystem::temp_directory_path() / ("calendardb-" + std::to_string(::getpid()));
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directories(Dir);
    CalendarDBType = DBTypes::dbtSQLite;
    CalendarDBDetails = DBTypes::ProcessDBDetails(DBTypes::dbtSQLite);
    StructureUnit::MailServer.CalendarCacheCount = 2;
    StructureUnit::MailServer.CalendarConnectionString = (Dir / "gw.db").string() + ";;;;;3";
    ASSERT_TRUE(DBDoQuery("CREATE TABLE t (a INTEGER, b TEXT)"));
    for (const char* Row : {"(1, 'x y')", "(1, 'x y')", "(2, 'a&b=c%')", "(3, 'z')"})
      ASSERT_TRUE(DBDoQuery(std::string("INSERT INTO t VALUES ") + Row));
  }
  void TearDown() override {
    DoneCalendarDB();
    StructureUnit::MailServer.CalendarConnectionString = "";
    StructureUnit::MailServer.CalendarCacheCount = 0;
    std::filesystem::remove_all(Dir);
  }
  std::filesystem::path Dir;
};

TEST_F(CalendarDBTest, ResultTextAndDuplicates) {
  EXPECT_EQ(DBOpenQueryGetResult("SELECT a, b FROM t ORDER BY a"),
            "a&b&\r\n1&x%20y&\r\n1&x%20y&\r\n2&a%26b%3Dc%25&\r\n3&z&\r\n");
  EXPECT_EQ(DBOpenQueryGetResult("SELECT a, b FROM t ORDER BY a", nullptr, true),
            "a&b&\r\n1&x%20y&\r\n2&a%26b%3Dc%25&\r\n3&z&\r\n");
  EXPECT_EQ(DBOpenQueryGetResult("SELECT a FROM t WHERE a > 10"), "a&\r\n");

  // A caller's list keeps its lines; the callback may rewrite each row.
  AnsiStringsUnit::TAnsiStringList List;
  List.Add("before");
  TQueryData Data;
  Data.List = &List;
  Data.Callback = [](TQueryData&, DBInterface::TDBQuery&, std::string& Line) { Line = "[" + Line + "]"; };
  EXPECT_EQ(DBOpenQueryGetResult("SELECT a FROM t WHERE a = 3", nullptr, false, &Data), "before\r\na&\r\n[3&]\r\n");
}

TEST_F(CalendarDBTest, Paging) {
  TResultAttributes A;
  A.Order = "a desc";
  A.Index = 1;
  A.Limit = 2;  // done by the database on SQLite: " LIMIT 1,2"
  EXPECT_EQ(DBOpenQueryGetResult("SELECT a FROM t", &A), "a&\r\n2&\r\n1&\r\n");
  A.Limit = 0;  // no row count: rows before the first are skipped while walking
  A.Index = 3;
  EXPECT_EQ(DBOpenQueryGetResult("SELECT a FROM t", &A), "a&\r\n1&\r\n");
  A.Order = "a; drop table t";  // not a plain list: ordered by 1
  A.Index = 0;
  EXPECT_EQ(DBOpenQueryGetResult("SELECT a FROM t WHERE a = 3", &A), "a&\r\n3&\r\n");
  EXPECT_EQ(DBOpenQueryGetResult("SELECT count(*) AS n FROM t"), "n&\r\n4&\r\n");
}

TEST_F(CalendarDBTest, OpenQueryAndErrors) {
  DBInterface::TDBQuery* Q = DBOpenQuery("SELECT b FROM t WHERE a = 2");
  ASSERT_NE(Q, nullptr);
  EXPECT_EQ(Q->FieldUTF8ByIndex(0), "a&b=c%");
  EXPECT_EQ(PoolUsedCount(), 1);
  DBCloseQuery(Q);
  EXPECT_NE(Q, nullptr);  // a pooled query stays alive
  EXPECT_EQ(PoolUsedCount(), 0);

  EXPECT_EQ(DBOpenQuery("SELECT b FROM t WHERE a = 99"), nullptr);
  EXPECT_EQ(PoolUsedCount(), 0);

  EXPECT_EQ(DBOpenQuery("SELECT nothing FROM missing"), nullptr);
  const std::string Err = DBGetErrorString();
  EXPECT_EQ(Err.rfind("DB groupware ", 0), 0u) << Err;
  EXPECT_NE(Err.find(", SQL: SELECT nothing FROM missing"), std::string::npos) << Err;
  EXPECT_EQ(PoolUsedCount(), 0);
  EXPECT_EQ(DBOpenQueryGetResult("SELECT nothing FROM missing"), "");
  EXPECT_FALSE(DBDoQuery("INSERT INTO missing VALUES (1)"));
  // The database's own message, for a user: no statement in it.
  EXPECT_EQ(DBGetErrorMessage(), "no such table: missing");

  WriteError("", "ignored");
  EXPECT_NE(DBGetErrorString().find("INSERT INTO missing"), std::string::npos);
  WriteError("boom", "");
  EXPECT_EQ(DBGetErrorString(), "DB groupware boom");
  EXPECT_EQ(DBGetErrorMessage(), "boom");
  // The MySQL back end's message does not hold the statement.
  WriteError("Error executing query: Table 'gw.missing' doesn't exist", "INSERT INTO missing VALUES (1)");
  EXPECT_EQ(DBGetErrorMessage(), "Error executing query: Table 'gw.missing' doesn't exist");
  EXPECT_NE(DBGetErrorString().find(", SQL: INSERT INTO missing VALUES (1)"), std::string::npos);

  // No connection string at all: no query.
  StructureUnit::MailServer.CalendarConnectionString = "";
  EXPECT_EQ(DBGetQuery(), nullptr);
  EXPECT_FALSE(DBDoQuery("SELECT 1"));
  // An explicit connection on DBDoQuery uses a query outside the pool.
  EXPECT_TRUE(DBDoQuery("INSERT INTO t VALUES (4, 'w')", nullptr, (Dir / "gw.db").string() + ";;;;;3"));
}

TEST_F(CalendarDBTest, PoolOfTwoAndAThirdQueryOutside) {
  DBInterface::TDBQuery* Q1 = DBGetQuery();
  DBInterface::TDBQuery* Q2 = DBGetQuery();
  DBInterface::TDBQuery* Q3 = DBGetQuery();
  ASSERT_TRUE(Q1 && Q2 && Q3);
  EXPECT_EQ(Q1->Connection->Cache, 0);
  EXPECT_EQ(Q2->Connection->Cache, 1);
  EXPECT_EQ(Q3->Connection->Cache, -1);
  EXPECT_EQ(PoolUsedCount(), 2);
  DBCloseQuery(Q3);
  EXPECT_EQ(Q3, nullptr);  // freed with its connection
  DBCloseQuery(Q1);
  DBCloseQuery(Q2);
  EXPECT_EQ(PoolUsedCount(), 0);
  EXPECT_EQ(PoolQueryCount(), 2);

  // Slots are reused; with many threads every query works and all slots
  // come back.
  std::atomic<int> Rows{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 6; ++T)
    Threads.emplace_back([&Rows] {
      for (int I = 0; I < 10; ++I)
        if (DBOpenQueryGetResult("SELECT a FROM t WHERE a = 3") == "a&\r\n3&\r\n") ++Rows;
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Rows.load(), 60);
  EXPECT_EQ(PoolUsedCount(), 0);
  EXPECT_EQ(PoolQueryCount(), 2);

  // A changed connection string rebuilds the slot's query.
  const std::string Other = (Dir / "other.db").string() + ";;;;;3";
  DBInterface::TDBQuery* Q = CheckQuery(false, Other);
  ASSERT_NE(Q, nullptr);
  EXPECT_EQ(Q->Connection->ConnectionString(), Other);
  DBCloseQuery(Q);

  DBDoneConnection();
  EXPECT_EQ(PoolQueryCount(), 0);
}

}  // namespace
