// A whole transaction in one round trip on the MySQL back end
// (TDBQuery::ExecTransactionBatch), against the MariaDB test server: what
// it stores and reports beside the statement-by-statement way, when it
// keeps to that way, and that a single statement never runs with
// multi-statement mode on. Round trips are counted at the client library's
// entry points.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "db/DBInterface.h"
#include "db/mysql41.h"
#include "db/mysqldb.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

using DBInterface::TDBConnection;
using DBInterface::TDBQuery;
using MariaDBServer = testsupport::MariaDBTestServer;

TEST(MySQLStatementJoinable, LexicalCases) {
  struct Case {
    std::string_view Text;
    bool Joinable;
  };
  const Case Cases[] = {
      {"INSERT INTO T VALUES (1, 'a;b', \"c;d\")", true},
      {"INSERT INTO T VALUES ('O''Neil;', 'back\\\\slash;', '\\\\')", true},
      // Read without backslash escapes (NO_BACKSLASH_ESCAPES) a string ends
      // at \' and a ";" after it stands outside.
      {"INSERT INTO T VALUES ('q\\';')", false},
      {"UPDATE `odd;``name` SET v = 'x' WHERE id = 1", true},
      {"SELECT 'a--b', 'c#d', '/*e*/'", true},
      {"SELECT 1 - -1", true},
      {"INSERT INTO T VALUES (1); DROP TABLE T", false},
      {"INSERT INTO T VALUES (1);", false},
      {"SELECT 1 -- comment", false},
      {"SELECT 1 --1", false},
      {"SELECT 1 # comment", false},
      {"SELECT /*! 1 */ 2", false},
      {"SELECT 'open", false},
      {"SELECT 'ends in escape\\", false},
      {"SELECT `open", false},
      {"SELECT 'a\\'; DROP TABLE T; SELECT '", false},
      {"SELECT \"a\\\"; DROP TABLE T; SELECT \"", false},
      {"", false},
      {" \r\n\t", false},
  };
  for (const Case& C : Cases) EXPECT_EQ(mysqldb::StatementJoinable(C.Text), C.Joinable) << C.Text;
  EXPECT_FALSE(mysqldb::StatementJoinable(std::string_view("SELECT '\0'", 10)));
}

/// Counts the statement texts and mode switches sent through the client
/// library for its lifetime.
class TRoundTrips {
 public:
  TRoundTrips() {
    RealSend = mysql41::mysql_send_query;
    RealSwitch = mysql41::mysql_set_server_option;
    mysql41::mysql_send_query = &Send;
    if (RealSwitch) mysql41::mysql_set_server_option = &Switch;
    Sends = Switches = 0;
  }
  ~TRoundTrips() {
    mysql41::mysql_send_query = RealSend;
    mysql41::mysql_set_server_option = RealSwitch;
  }
  TRoundTrips(const TRoundTrips&) = delete;
  TRoundTrips& operator=(const TRoundTrips&) = delete;
  static inline int Sends = 0;
  static inline int Switches = 0;
  static inline std::vector<int> Options;

 private:
  static int Send(mysql41::MYSQL* M, const char* Q, unsigned long L) {
    ++Sends;
    return RealSend(M, Q, L);
  }
  static int Switch(mysql41::MYSQL* M, int Option) {
    ++Switches;
    Options.push_back(Option);
    return RealSwitch(M, Option);
  }
  static inline decltype(mysql41::mysql_send_query) RealSend = nullptr;
  static inline decltype(mysql41::mysql_set_server_option) RealSwitch = nullptr;
};

class MySQLBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool SkipOnly = false;
    const std::string Why = MariaDBServer::Ensure(SkipOnly);
    if (SkipOnly) GTEST_SKIP() << Why;
    ASSERT_EQ(Why, "");
    C.SetConnectionString(MariaDBServer::ConnectionString());
    C.Open(true);
    Q.Connection = &C;
    for (const char* T : {"BatchA", "BatchB"}) {
      Exec(std::string("DROP TABLE IF EXISTS ") + T);
      Exec(std::string("CREATE TABLE ") + T + " (id INT PRIMARY KEY, v TEXT) ENGINE=InnoDB");
    }
  }
  void TearDown() override {
    if (!Q.Connection) return;
    for (const char* T : {"BatchA", "BatchB"}) Exec(std::string("DROP TABLE IF EXISTS ") + T);
  }
  void Exec(const std::string& SQL) {
    Q.SetSQL(SQL);
    Q.ExecSQL(false, false);
  }
  /// The rows of Table as "id=v" lines, in id order.
  std::string Rows(const std::string& Table) {
    Q.SetSQL("SELECT id, v FROM " + Table + " ORDER BY id");
    Q.Open();
    std::string R;
    for (; !Q.Eof(); Q.Next()) R += Q.FieldUTF8ByIndex(0) + "=" + Q.FieldUTF8ByIndex(1) + "\n";
    Q.Close();
    return R;
  }
  /// The statement-by-statement way on Table: "" when it committed, else the
  /// error text of the failing statement (rolled back).
  std::string OneByOne(const std::vector<std::string>& SQL) {
    Q.BeginTransaction();
    try {
      for (const std::string& S : SQL) Exec(S);
      Q.Commit();
      return "";
    } catch (const std::exception& E) {
      const std::string Msg = E.what();
      OneByOneErrNo = C.BackEndErrNo();
      Q.Rollback();
      return Msg;
    }
  }
  static std::vector<std::string> For(const std::string& Table, const std::vector<std::string>& Templates) {
    std::vector<std::string> R;
    for (std::string S : Templates) {
      S.replace(S.find("%T"), 2, Table);
      R.push_back(S);
    }
    return R;
  }
  static std::vector<std::string_view> Views(const std::vector<std::string>& SQL) {
    return {SQL.begin(), SQL.end()};
  }

  TDBConnection C{"", DBTypes::dbtDefault};
  TDBQuery Q;
  /// `BackEndErrNo` of the statement that failed in the last `OneByOne`.
  int OneByOneErrNo = 0;
};

// Values with ";", quotes of both kinds, doubled quotes, backslashes and line
// breaks: one round trip, and the rows the one-by-one way stores.
TEST_F(MySQLBatchTest, OneRoundTripStoresWhatOneByOneStores) {
  const std::vector<std::string> Templates = {
      "INSERT INTO %T (id, v) VALUES (1, 'N:Doe;John;;;')",
      "INSERT INTO %T (id, v) VALUES (2, 'O''Neil \\\\ \"quoted;\" `tick`')",
      "INSERT INTO %T (id, v) VALUES (3, \"dq;'\\\\n\")",
      "INSERT INTO %T (id, v) VALUES (4, 'line\r\nbreak -- # /* not a comment */')",
      "UPDATE %T SET v = CONCAT(v, ';x') WHERE id = 1",
  };
  ASSERT_EQ(OneByOne(For("BatchA", Templates)), "");
  const std::vector<std::string> SQL = For("BatchB", Templates);
  std::ptrdiff_t Failed = -7;
  {
    TRoundTrips Count;
    EXPECT_TRUE(Q.ExecTransactionBatch(Views(SQL), Failed));
    EXPECT_EQ(TRoundTrips::Sends, 1);
    EXPECT_EQ(TRoundTrips::Switches, 1);  // multi-statement mode on
    EXPECT_FALSE(Q.InTransaction);
    EXPECT_EQ(Q.AffectedRows(), 0);  // the COMMIT's, as after Commit
    // The next batch finds the mode on and switches nothing.
    const std::vector<std::string> More = For("BatchB", {"INSERT INTO %T (id, v) VALUES (5, 'five')"});
    EXPECT_TRUE(Q.ExecTransactionBatch(Views(More), Failed));
    EXPECT_EQ(TRoundTrips::Sends, 2);
    EXPECT_EQ(TRoundTrips::Switches, 1);
  }
  Exec("DELETE FROM BatchB WHERE id = 5");
  EXPECT_EQ(Rows("BatchB"), Rows("BatchA"));
  EXPECT_NE(Rows("BatchA").find("1=N:Doe;John;;;;x\n"), std::string::npos) << Rows("BatchA");
}

// A duplicate primary key and a statement that is not SQL: the same error
// text and numbers as the statement alone gives, nothing after it runs, the
// transaction is left open for the caller's roll-back.
TEST_F(MySQLBatchTest, FailingStatementStopsTheBatch) {
  const std::vector<std::vector<std::string>> Cases = {
      {"INSERT INTO %T (id, v) VALUES (1, 'a')", "INSERT INTO %T (id, v) VALUES (1, 'again')",
       "INSERT INTO %T (id, v) VALUES (3, 'after')"},
      {"INSERT INTO %T (id, v) VALUES (1, 'a')", "INSERT INTO %T (id, v) VALUS (2, 'b')",
       "INSERT INTO %T (id, v) VALUES (3, 'after')"},
  };
  for (const auto& Templates : Cases) {
    const std::string Expected = OneByOne(For("BatchA", Templates));
    ASSERT_NE(Expected, "");
    const int ExpectedErrNo = OneByOneErrNo;
    ASSERT_NE(ExpectedErrNo, 0);
    const std::vector<std::string> SQL = For("BatchB", Templates);
    std::ptrdiff_t Failed = -7;
    std::string Msg;
    try {
      Q.ExecTransactionBatch(Views(SQL), Failed);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& E) {
      Msg = E.what();
    }
    EXPECT_EQ(Msg, Expected);
    EXPECT_EQ(Failed, 1);
    EXPECT_EQ(C.BackEndErrNo(), ExpectedErrNo);
    EXPECT_TRUE(Q.InTransaction);
    Q.Rollback();
    EXPECT_EQ(Rows("BatchB"), "");
    EXPECT_EQ(Rows("BatchA"), "");
  }
  EXPECT_EQ(OneByOne(For("BatchA", {"INSERT INTO %T (id, v) VALUES (1, 'a')"})), "");
  // A clash with a committed row: the duplicate key (1062) on PRIMARY.
  const std::vector<std::string> SQL = For("BatchB", {"INSERT INTO %T SELECT * FROM BatchA", "INSERT INTO %T (id, v) VALUES (1, 'b')"});
  std::ptrdiff_t Failed = -7;
  try {
    Q.ExecTransactionBatch(Views(SQL), Failed);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& E) {
    EXPECT_NE(std::string(E.what()).find("for key 'PRIMARY'"), std::string::npos) << E.what();
  }
  EXPECT_EQ(Failed, 1);
  EXPECT_EQ(C.BackEndErrNo(), 1062);
  Q.Rollback();
  EXPECT_EQ(Rows("BatchB"), "");
}

// A statement the lexical check does not pass, a library without the
// multi-statement calls, a transaction already open: nothing is sent, the
// caller goes one by one.
TEST_F(MySQLBatchTest, KeepsToOneByOneWhereItCannotJoin) {
  std::ptrdiff_t Failed = 0;
  TRoundTrips Count;
  for (const char* S : {"INSERT INTO BatchB (id, v) VALUES (1, 'a') -- note",
                        "INSERT INTO BatchB (id, v) VALUES (1, 'a') /* note */",
                        "INSERT INTO BatchB (id, v) VALUES (1, 'a'); INSERT INTO BatchB (id, v) VALUES (2, 'b')"}) {
    const std::vector<std::string_view> SQL = {"INSERT INTO BatchB (id, v) VALUES (9, 'fine')", S};
    EXPECT_FALSE(Q.ExecTransactionBatch(SQL, Failed)) << S;
  }
  const std::vector<std::string_view> Fine = {"INSERT INTO BatchB (id, v) VALUES (9, 'fine')"};
  const auto NextResult = mysql41::mysql_next_result;
  mysql41::mysql_next_result = nullptr;
  EXPECT_FALSE(Q.ExecTransactionBatch(Fine, Failed));
  mysql41::mysql_next_result = NextResult;
  Q.BeginTransaction();
  const int AfterBegin = TRoundTrips::Sends;
  EXPECT_FALSE(Q.ExecTransactionBatch(Fine, Failed));
  EXPECT_EQ(TRoundTrips::Sends, AfterBegin);
  Q.Rollback();
  EXPECT_EQ(TRoundTrips::Switches, 0);
  EXPECT_EQ(TRoundTrips::Sends, 2);  // only the BEGIN and the ROLLBACK
  EXPECT_EQ(Rows("BatchB"), "");
}

// After a batch the next single statement switches the mode off first: two
// statements in its text are refused by the server as before any batch.
TEST_F(MySQLBatchTest, SingleStatementRunsWithMultiStatementModeOff) {
  auto Refused = [&] {
    try {
      Exec("INSERT INTO BatchB (id, v) VALUES (7, 'x'); INSERT INTO BatchB (id, v) VALUES (8, 'y')");
    } catch (const std::exception& E) {
      return std::string(E.what());
    }
    return std::string();
  };
  const std::string Before = Refused();
  ASSERT_NE(Before.find("You have an error in your SQL syntax"), std::string::npos) << Before;
  std::ptrdiff_t Failed = 0;
  const std::vector<std::string_view> SQL = {"INSERT INTO BatchB (id, v) VALUES (1, 'a')"};
  TRoundTrips Count;
  TRoundTrips::Options.clear();
  ASSERT_TRUE(Q.ExecTransactionBatch(SQL, Failed));
  EXPECT_EQ(Refused(), Before);
  EXPECT_EQ(TRoundTrips::Options, (std::vector<int>{mysql41::MYSQL_OPTION_MULTI_STATEMENTS_ON,
                                                    mysql41::MYSQL_OPTION_MULTI_STATEMENTS_OFF}));
  EXPECT_EQ(Rows("BatchB"), "1=a\n");
}

// A session the server ended while idle: the batch never reached it, so it
// runs on a new connection (whose mode starts off).
TEST_F(MySQLBatchTest, BatchOnAClosedConnectionRunsOnANewOne) {
  std::ptrdiff_t Failed = 0;
  const std::vector<std::string_view> First = {"INSERT INTO BatchB (id, v) VALUES (1, 'a')"};
  ASSERT_TRUE(Q.ExecTransactionBatch(First, Failed));
  Q.SetSQL("SELECT CONNECTION_ID()");
  Q.Open();
  const std::string Thread = Q.FieldUTF8ByIndex(0);
  Q.Close();
  {
    TDBConnection Other("", DBTypes::dbtDefault);
    Other.SetConnectionString(MariaDBServer::ConnectionString());
    Other.Open(true);
    TDBQuery K;
    K.Connection = &Other;
    K.SetSQL("KILL " + Thread);
    K.ExecSQL(false, false);
  }
  const std::vector<std::string_view> Second = {"INSERT INTO BatchB (id, v) VALUES (2, 'b')",
                                                "INSERT INTO BatchB (id, v) VALUES (3, 'c')"};
  bool Done = false;
  for (int I = 0; I < 200 && !Done; ++I) {
    // The KILL's close may reach the socket a moment later; before that the
    // text is sent and its answer lost, which the test cannot tell apart.
    auto* DB = dynamic_cast<mysqldb::TMySQLDatabase*>(C.Instance());
    if (DB && DB->PeerClosed()) Done = true;
    else ::usleep(10000);
  }
  ASSERT_TRUE(Done);
  EXPECT_TRUE(Q.ExecTransactionBatch(Second, Failed));
  EXPECT_EQ(Rows("BatchB"), "1=a\n2=b\n3=c\n");
  const std::string Refused = [&] {
    try {
      Exec("SELECT 1; SELECT 2");
    } catch (const std::exception& E) {
      return std::string(E.what());
    }
    return std::string();
  }();
  EXPECT_NE(Refused.find("SQL syntax"), std::string::npos) << Refused;
}

// The session is ended while the batch waits for a row lock: it was sent,
// so any part of it may have run. No second run; the transaction counts as
// ended and the next statement gets a new connection.
TEST_F(MySQLBatchTest, ConnectionLostAfterTheBatchWasSentIsNotRunAgain) {
  Exec("INSERT INTO BatchA (id, v) VALUES (1, 'held')");
  Q.SetSQL("SELECT CONNECTION_ID()");
  Q.Open();
  const std::string Thread = Q.FieldUTF8ByIndex(0);
  Q.Close();
  TDBConnection Other("", DBTypes::dbtDefault);
  Other.SetConnectionString(MariaDBServer::ConnectionString());
  Other.Open(true);
  TDBQuery O;
  O.Connection = &Other;
  auto Run = [&](const std::string& SQL) {
    O.SetSQL(SQL);
    O.ExecSQL(false, false);
  };
  Run("START TRANSACTION");
  Run("UPDATE BatchA SET v = 'other' WHERE id = 1");
  bool Killed = false;
  std::thread Killer([&] {
    // Until the batch is seen waiting (at most two seconds), then end it.
    TDBConnection K("", DBTypes::dbtDefault);
    K.SetConnectionString(MariaDBServer::ConnectionString());
    K.Open(true);
    TDBQuery KQ;
    KQ.Connection = &K;
    for (int I = 0; I < 200 && !Killed; ++I) {
      KQ.SetSQL("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + Thread +
                " AND COMMAND = 'Query' AND TIME_MS > 100");
      KQ.Open();
      const bool Waiting = KQ.FieldUTF8ByIndex(0) == "1";
      KQ.Close();
      if (Waiting) {
        KQ.SetSQL("KILL " + Thread);
        KQ.ExecSQL(false, false);
        Killed = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!Killed) Run("ROLLBACK");  // lets the batch go on: the test fails below
  });
  const std::vector<std::string_view> SQL = {"INSERT INTO BatchB (id, v) VALUES (1, 'a')",
                                             "UPDATE BatchA SET v = 'mine' WHERE id = 1"};
  std::ptrdiff_t Failed = -7;
  std::string Msg;
  try {
    Q.ExecTransactionBatch(SQL, Failed);
  } catch (const std::exception& E) {
    Msg = E.what();
  }
  Killer.join();
  ASSERT_TRUE(Killed);
  Run("ROLLBACK");
  EXPECT_NE(Msg.find("whether the server committed it is not known"), std::string::npos) << Msg;
  EXPECT_EQ(Failed, 1);
  EXPECT_FALSE(Q.InTransaction);
  EXPECT_EQ(Rows("BatchB"), "");
  EXPECT_EQ(Rows("BatchA"), "1=held\n");
}

}  // namespace
