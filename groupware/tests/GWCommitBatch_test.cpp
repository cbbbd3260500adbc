// The commit of a queued transaction on the MariaDB test server: one round
// trip where the statements can go together, and the same report as the
// statement-by-statement way when one of them fails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "db/mysql41.h"
#include "gw_helper_fixture.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

using namespace GWHelperUnit;
using MariaDBServer = testsupport::MariaDBTestServer;

/// Counts the statement texts sent through the client library.
struct TSends {
  TSends() {
    Real = mysql41::mysql_send_query;
    mysql41::mysql_send_query = &Send;
    Count = 0;
  }
  ~TSends() { mysql41::mysql_send_query = Real; }
  TSends(const TSends&) = delete;
  TSends& operator=(const TSends&) = delete;
  static int Send(mysql41::MYSQL* M, const char* Q, unsigned long L) {
    ++Count;
    return Real(M, Q, L);
  }
  static inline int Count = 0;
  static inline decltype(mysql41::mysql_send_query) Real = nullptr;
};

std::string Insert(const std::string& ID, const std::string& Note = {}) {
  return "INSERT INTO Tickets (TCK_ID, Tck_Params, Tck_Created, Tck_Accessed) VALUES ('" + ID + "', 'p;q', 1, 1)" +
         Note;
}

class GWCommitBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool Skip = false;
    const std::string Why = MariaDBServer::Ensure(Skip);
    if (Skip) GTEST_SKIP() << Why;
    ASSERT_EQ(Why, "");
    gwtest::CloseGroupwareDatabase();
    gwtest::DropGroupwareTablesOnMySQL(MariaDBServer::ConnectionString());
    ASSERT_TRUE(gwtest::OpenGroupwareDatabase(MariaDBServer::ConnectionString(), DBTypes::dbtMySQL))
        << CalendarDB::DBGetErrorString();
    Session = CreateGWSessionObject(false);
    ASSERT_NE(Session, nullptr);
  }
  void TearDown() override { gwtest::CloseGroupwareDatabase(); }

  /// Queues SQL and commits it; Sends receives the statement texts sent.
  bool Commit(const std::vector<std::string>& SQL, int& Sends, int& Attempts) {
    TransactionLock(*Session);
    for (const std::string& S : SQL) TransactionDoQuery(*Session, S, false);
    TSends Count;
    const bool Ok = PerformSQLCommit(*Session->Transaction, *Session, {}, &Attempts);
    Sends = TSends::Count;
    Session->Transaction->List.clear();
    TransactionUnlock(*Session, false);
    return Ok;
  }

  TGWSessionObject* Session = nullptr;
};

TEST_F(GWCommitBatchTest, TransactionGoesInOneRoundTrip) {
  int Sends = 0, Attempts = 0;
  ASSERT_TRUE(Commit({Insert("a"), Insert("b"), Insert("c")}, Sends, Attempts)) << CalendarDB::DBGetErrorString();
  EXPECT_EQ(Sends, 1);
  EXPECT_EQ(gwtest::CountRows("Tickets"), 3);
  EXPECT_EQ(gwtest::ScalarQuery("SELECT Tck_Params FROM Tickets WHERE TCK_ID = 'b'"), "p;q");
  // A comment in one statement: the whole transaction goes one by one.
  ASSERT_TRUE(Commit({Insert("d"), Insert("e", " /* note */")}, Sends, Attempts)) << CalendarDB::DBGetErrorString();
  EXPECT_EQ(Sends, 4);
  EXPECT_EQ(gwtest::CountRows("Tickets"), 5);
}

// A row id taken twice in the middle: the batch reports what the one-by-one
// way reports (the error text with that statement, the id clash), rolls
// back and runs nothing after it.
TEST_F(GWCommitBatchTest, IDClashInTheMiddleIsReportedAsOneByOne) {
  struct Way {
    std::string Note;  // a comment makes the transaction go one by one
    int Sends;
  };
  std::vector<std::string> Reports;
  for (const Way& W : {Way{"", 2}, Way{" /* one by one */", 4}}) {
    int Sends = 0, Attempts = 0;
    EXPECT_FALSE(Commit({Insert("x", W.Note), Insert("x"), Insert("after")}, Sends, Attempts));
    EXPECT_EQ(Sends, W.Sends);  // with the ROLLBACK
    EXPECT_EQ(Attempts, 1);
    EXPECT_TRUE(Session->Transaction->IDClash);
    Reports.push_back(CalendarDB::DBGetErrorString());
    EXPECT_EQ(gwtest::CountRows("Tickets"), 0);
  }
  EXPECT_EQ(Reports[0], Reports[1]);
  EXPECT_EQ(Reports[0], "DB groupware Error executing query: Duplicate entry 'x' for key 'PRIMARY', SQL: " + Insert("x"));
}

}  // namespace
