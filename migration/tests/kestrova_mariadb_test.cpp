// Kestrova against a Roundcube database on a real MariaDB server (the
// MySQL back end), with the test double of the server's API library
// (fakeapi/; kestrova_e2e_test.cpp runs it with the real api.so). The server
// comes from the ZANDREL_TEST_MYSQL_* environment variables or is started
// through scripts/mariadb-test-server.sh; without the server packages the
// tests are skipped.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "migration/tests/ProgramHarness.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

using harness::CallsStartingWith;
using harness::LogEscape;
using harness::TRun;
using harness::TSandbox;
using Lines = std::vector<std::string>;

using testsupport::Env;
using MariaDBServer = testsupport::MariaDBTestServer;

// The text goes into the contacts table and is looked for again in the call log, so both uses must
// build it here. Name is pasted in unescaped and lands inside an SQL literal in SetUp, so it must
// hold no quote or backslash.
std::string Card(const std::string& Name) { return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + Name + "\r\nEND:VCARD\r\n"; }

// SetUp rebuilds both tables and the sandbox script before a test, but writes no kestrova.ini: a
// test has to call Ini before it runs the program.
class KestrovaMariaDBTest : public ::testing::Test {
 protected:
  KestrovaMariaDBTest() : Box("kestrova-mariadb") {}
  void SetUp() override {
    bool SkipOnly = false;
    // An empty Why means the server is usable. SkipOnly separates a machine that cannot run these
    // tests, which skips, from a real failure, which fails the test with its reason.
    const std::string Why = MariaDBServer::Ensure(SkipOnly);
    if (SkipOnly) GTEST_SKIP() << Why;
    ASSERT_EQ(Why, "");
    // The fields are database, user, password, host:port, an empty one and the back end, where 2
    // is MySQL (the SQLite tests end in 3). Exec and the program share this string, so both work
    // on the same database.
    Conn = Env("ZANDREL_TEST_MYSQL_DB") + ";" + Env("ZANDREL_TEST_MYSQL_USER") + ";" +
           Env("ZANDREL_TEST_MYSQL_PASSWORD") + ";" + Env("ZANDREL_TEST_MYSQL_HOST") + ":" +
           Env("ZANDREL_TEST_MYSQL_PORT") + ";;2";
    // Roundcube's MySQL layout of the two tables that are read (vcard may
    // be NULL there).
    Exec("DROP TABLE IF EXISTS contacts");
    // Tables from an earlier test are still on the server. Dropping them also restarts
    // AUTO_INCREMENT, on which the contact ids below depend.
    Exec("DROP TABLE IF EXISTS users");
    Exec("CREATE TABLE users (user_id int(10) UNSIGNED NOT NULL AUTO_INCREMENT, username varchar(128) BINARY NOT "
         "NULL, mail_host varchar(128) NOT NULL, created datetime NOT NULL DEFAULT '1000-01-01 00:00:00', "
         "last_login datetime DEFAULT NULL, language varchar(16), preferences longtext, PRIMARY KEY(user_id), "
         "UNIQUE username (username, mail_host)) DEFAULT CHARSET utf8mb4");
    Exec("CREATE TABLE contacts (contact_id int(10) UNSIGNED NOT NULL AUTO_INCREMENT, changed datetime NOT NULL "
         "DEFAULT '1000-01-01 00:00:00', del tinyint(1) NOT NULL DEFAULT 0, name varchar(128) NOT NULL DEFAULT '', "
         "email text NOT NULL, firstname varchar(128) NOT NULL DEFAULT '', surname varchar(128) NOT NULL DEFAULT "
         "'', vcard longtext NULL, words text NULL, user_id int(10) UNSIGNED NOT NULL, PRIMARY KEY(contact_id), "
         "INDEX user_contacts_index (user_id, del)) DEFAULT CHARSET utf8mb4");
    // Two layers of escaping: the C++ literal yields o\\''b in the SQL text, which MySQL reads as
    // o\'b, one backslash and one quote.
    Exec("INSERT INTO users (user_id, username, mail_host) VALUES (1, 'alice@example.com', 'localhost'), "
         "(2, 'o\\\\''b@example.com', 'localhost')");
    // The ids are assigned in order: Alice gets contacts 1, 2 and 3, of which 2 has the NULL
    // vcard, and the second user gets 4.
    Exec("INSERT INTO contacts (user_id, email, vcard) VALUES (1, '', '" + Card("Ann One") + "'), (1, '', NULL), "
         "(1, '', '" + Card("Ann Three") + "'), (2, '', '" + Card("Ob One") + "')");

    Exe = Box.Install(KESTROVA_EXE);
    Box.PlaceAPI("srv/api/api.so");
    Box.Script(
        "superuser admin gwpass\n"
        "domain example.com\n"
        "account alice@example.com 0 /mail/alice/\n"
        "account o\\'b@example.com 0 /mail/ob/\n"
        "folder alice@example.com Contacts C 1\n"
        "folder o\\'b@example.com Contacts C 1\n");
  }
  // Opens and closes a connection of its own for the one statement. A statement that fails is
  // reported with the database's message.
  void Exec(const std::string& SQL) {
    std::unique_ptr<DBInterface::TDBQuery> Q = DBInterface::TDBQueryCache::GetQueryWithoutCache("", Conn);
    ASSERT_TRUE(Q);
    std::string Err;
    EXPECT_TRUE(DBInterface::TDBQueryCache::GeneralProcessQuery(SQL, Q.get(), Err)) << Err;
    DBInterface::TDBQueryCache::CloseQueryWithoutCache(Q);
  }
  void Ini(const std::string& Text) { harness::WriteWhole(Box.Bin / "kestrova.ini", Text); }

  TSandbox Box;
  harness::fs::path Exe;
  std::string Conn;
};

TEST_F(KestrovaMariaDBTest, NullVCardIsRefusedUnlessTheSuffixLeavesItOut) {
  Ini(Conn + "\n");
  TRun R = Box.Run(Exe, {"alice@example.com", "v"});
  EXPECT_EQ(R.Code, 1) << R.Out;
  // Three rows are selected and one is refused, so the count is 2 and the exit code 1, although
  // the rest was stored.
  EXPECT_EQ(R.Lines().back(), "Migration Error (exit code 1) Imported 2 Contacts");
  EXPECT_EQ(R.Out.find(Env("ZANDREL_TEST_MYSQL_PASSWORD")), std::string::npos);
  EXPECT_EQ(R.Err, "Contact contact_id=2 of alice@example.com was not stored: the vcard column is empty\n"
                   "1 contact was not stored\n");
  // The NULL card is not handed to the server; the one after it is.
  Lines Cards = CallsStartingWith(Box.Calls(), "gw1|FunctionCall|AddVCard|");
  ASSERT_EQ(Cards.size(), 2u);
  EXPECT_NE(Cards[0].find(LogEscape(Card("Ann One"))), std::string::npos);
  EXPECT_NE(Cards[1].find(LogEscape(Card("Ann Three"))), std::string::npos);

  Box.ClearCalls();
  // The third line of the file is appended to the contacts query. The NULL row is then not
  // selected at all, so nothing is refused and the same two cards end with code 0.
  Ini(Conn + "\n\nAND vcard IS NOT NULL AND del=0\n");
  R = Box.Run(Exe, {"alice@example.com"});
  EXPECT_EQ(R.Code, 0) << R.Out;
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Migrating user alice@example.com", "Imported 2 Contacts", "Done."}));
}

// Doubling the quote is not enough on MySQL, where a backslash escapes by default: o\''b would
// read as an escaped quote followed by the end of the string. The backslash has to be doubled too
// for user 2 and the one contact to be found.
TEST_F(KestrovaMariaDBTest, BackslashAndQuoteInTheAddressAreMatchedLiterally) {
  Ini(Conn + "\n");
  const TRun R = Box.Run(Exe, {"o\\'b@example.com"});
  EXPECT_EQ(R.Code, 0) << R.Out;
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Migrating user o\\'b@example.com", "Imported 1 Contacts", "Done."}));
}

}  // namespace
