// Kestrova end to end with the real api.so: a server root made by
// zandrel-mkroot (two domains, user and list accounts, the groupware
// super-user), the program in <root>/bin, the library at <root>/api/api.so,
// a Roundcube database in Roundcube's own table layout (SQLite, and MariaDB
// when the test server is available), and the contacts checked in the rows
// of the SQLite groupware store.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlitedb.h"
#include "migration/tests/ProgramHarness.h"
#include "testsupport/MariaDBTestServer.h"
#include "testsupport/ServerRootFixture.h"

namespace {

using harness::TRun;
using harness::TSandbox;
using Lines = std::vector<std::string>;
using Rows = std::vector<std::vector<std::string>>;

// Filled into the third field of `Connection()`, so that the verbose test can search the program's
// output for it. It has to stay a text that occurs nowhere else in that output, such as in a path
// or a message.
const char kPassword[] = "Sup3rSecret";

// The FN value is what comes back from the store as ItmClassifyAs, so the name given here is the
// name that `Stored()` lists after the owner.
std::string Card(const std::string& Name, const std::string& Email) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + Name + "\r\nEMAIL;TYPE=INTERNET:" + Email + "\r\nEND:VCARD\r\n";
}
// Makes an SQL string literal by doubling single quotes: Ann's Two becomes 'Ann''s Two'. The CR LF
// of a card go in unchanged as real line breaks.
std::string Quote(const std::string& S) {
  std::string R = "'";
  for (char C : S) R += C == '\'' ? std::string("''") : std::string(1, C);
  return R + "'";
}

/// Roundcube's SQLite layout of the two tables Kestrova reads.
const char kRoundcubeSQLite[] =
    "CREATE TABLE users (user_id integer NOT NULL PRIMARY KEY, username varchar(128) NOT NULL default '', "
    "mail_host varchar(128) NOT NULL default '', created datetime NOT NULL default '0000-00-00 00:00:00', "
    "last_login datetime DEFAULT NULL, failed_login datetime DEFAULT NULL, failed_login_counter integer "
    "DEFAULT NULL, language varchar(16), preferences text NOT NULL default '');"
    "CREATE UNIQUE INDEX ix_users_username ON users(username, mail_host);"
    "CREATE TABLE contacts (contact_id integer NOT NULL PRIMARY KEY, user_id integer NOT NULL, changed "
    "datetime NOT NULL default '0000-00-00 00:00:00', del tinyint NOT NULL default '0', name varchar(128) NOT "
    "NULL default '', email text NOT NULL default '', firstname varchar(128) NOT NULL default '', surname "
    "varchar(128) NOT NULL default '', vcard text NOT NULL default '', words text NOT NULL default '');"
    "CREATE INDEX ix_contacts_user_id ON contacts(user_id, del);";

// Shared ground of the SQLite tests and, by inheritance, of the MariaDB ones. A test fills the
// Roundcube side first, then writes kestrova.ini with `Ini`, runs the program with `Run`, and
// reads the result back from the groupware store with `Stored`. The store is kept between runs
// inside one test, so later expectations include what earlier runs added.
class KestrovaE2ETest : public ::testing::Test {
 protected:
  KestrovaE2ETest() : Box("kestrova-e2e"), Server(Box.Root / "srv") {}

  void SetUp() override {
    // The accounts are chosen for their cases: norc has no Roundcube row and makes a "failed"
    // line, o'brien carries a quote through both databases, and dave sits in the second domain.
    // The list account never shows in the expected output, which proves that mask runs pass it
    // over. If the tool fails, the assertion ends the set-up and the test body is not run.
    ASSERT_TRUE(Server.Make({"--superuser", "admin", "gwpass", "--domain", "example.com", "--domain", "other.org",
                             "--user", "alice@example.com", "pw", "--list", "list@example.com", "--user",
                             "bob@example.com", "pw", "--user", "norc@example.com", "pw", "--user",
                             "o'brien@example.com", "pw", "--user", "dave@other.org", "pw"}))
        << Server.ToolOutput;
    Exe = Box.Install(KESTROVA_EXE);
    RoundcubeFile = (Box.Root / "roundcube.db").string();
  }

  /// The Roundcube database: users 1 alice, 2 bob, 3 o'brien, 4 dave, 5
  /// x')OR(... (an address that tries to widen the users query); alice has
  /// two live contacts and a deleted one, bob a live one and an empty vCard.
  void MakeRoundcube(int ExtraAliceContacts = 0, bool BadRows = false) {
    // Must run before the program does, once per test: the CREATE TABLE statements would fail on a
    // file that already has the tables.
    sqlitedb::TSQLiteDatabase DB;
    DB.Database = RoundcubeFile;
    DB.Connect();
    // A copy, because the replacement below edits it. The 30 there is the exact length of the
    // column text being swapped out, so the two must change together; if the text is no longer
    // found, replace throws std::out_of_range.
    std::string Layout = kRoundcubeSQLite;
    // The bad rows hold a NULL vcard, as the MySQL layout allows.
    if (BadRows) Layout.replace(Layout.find("vcard text NOT NULL default ''"), 30, "vcard text");
    DB.ExecSQL(Layout);
    // The user ids are fixed because the contact rows refer to them by number. There is no row for
    // norc, which is what the "failed" expectations rest on.
    DB.ExecSQL("INSERT INTO users (user_id, username, mail_host) VALUES (1, 'alice@example.com', 'localhost'), "
               "(2, 'bob@example.com', 'localhost'), (3, 'o''brien@example.com', 'localhost'), "
               "(4, 'dave@other.org', 'localhost')");
    // With BadRows the ordinary contacts are left out altogether, so ExtraAliceContacts has no
    // effect in this case.
    if (BadRows) {
      DB.ExecSQL(BadRowsInsert());
      DB.Disconnect();
      return;
    }
    // One transaction around the whole batch. Without it SQLite would commit after every INSERT,
    // which is slow for the 3000 extra contacts of the kill test.
    std::string SQL = "BEGIN;";
    // No contact_id is given, so SQLite numbers the rows from 1 in the order of the calls below:
    // Ann One is 1, Deleted Dan 2, Ann's Two 3, Ben One 4, the empty card 5. Tests expect ids 3
    // and 5 in messages, so new rows belong after the existing ones.
    auto Add = [&](int User, int Del, const std::string& Vcard) {
      SQL += "INSERT INTO contacts (user_id, del, vcard) VALUES (" + std::to_string(User) + ", " +
             std::to_string(Del) + ", " + Quote(Vcard) + ");";
    };
    Add(1, 0, Card("Ann One", "ann@x.org"));
    Add(1, 1, Card("Deleted Dan", "dan@x.org"));
    Add(1, 0, Card("Ann's Two", "ann2@x.org"));
    Add(2, 0, Card("Ben One", "ben@x.org"));
    Add(2, 0, "");
    Add(3, 0, Card("Obi One", "obi@x.org"));
    Add(4, 0, Card("Dee One", "dee@x.org"));
    // The extra contacts come last and so do not shift the ids above. With 3000 of them alice has
    // 3002 live contacts.
    for (int I = 0; I < ExtraAliceContacts; ++I) Add(1, 0, Card("Bulk " + std::to_string(I), "bulk@x.org"));
    DB.ExecSQL(SQL + "COMMIT;");
    DB.Disconnect();
  }
  /// Alice's contacts with an empty, a NULL and a non-vCard row between two
  /// good ones, and one good contact of bob: the rows that the database at
  /// Connection then holds (its users table as `MakeRoundcube` or the
  /// MariaDB set-up makes it, bob included).
  static std::string BadRowsInsert() {
    // Ids are written out so that the expected messages hold in both databases, whatever their
    // counters stand at. The email column is named and set to '' because the MariaDB layout has it
    // NOT NULL without a default.
    return "INSERT INTO contacts (contact_id, user_id, email, vcard) VALUES (101, 1, '', " +
           Quote(Card("Ann One", "ann@x.org")) + "), (102, 1, '', ''), (103, 1, '', NULL), (104, 1, '', " +
           Quote("Ann Four <ann4@x.org>") + "), (105, 1, '', " + Quote(Card("Ann Five", "ann5@x.org")) +
           "), (201, 2, '', " + Quote(Card("Ben One", "ben@x.org")) + ")";
  }
  /// One named account and a mask run over the rows of `BadRowsInsert`:
  /// every good contact stored, every bad one named by its contact_id with
  /// its cause, and both runs fail.
  void CheckBadRowsInTheMiddleOfAnAccount(const std::string& IniText) {
    // The caller has filled the database already; this only writes the configuration and runs the
    // program twice. The order of the two runs matters, since the second list of stored contacts
    // counts on the first run's.
    Ini(IniText);
    const std::string Causes =
        "Contact contact_id=102 of alice@example.com was not stored: the vcard column is empty\n"
        "Contact contact_id=103 of alice@example.com was not stored: the vcard column is empty\n"
        "Contact contact_id=104 of alice@example.com was not stored: no BEGIN:VCARD found\n";
    // For a named account a single contact that was not stored is enough for exit code 1, even
    // though the good rows on both sides of the bad ones, 101 and 105, went in.
    TRun R = Run({"alice@example.com"});
    EXPECT_EQ(R.Code, 1) << R.Out << R.Err;
    EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Migrating user alice@example.com", "Imported 2 Contacts",
                                "Migration Error (exit code 1) Imported 2 Contacts"}));
    EXPECT_EQ(R.Err, Causes + "3 contacts were not stored\n");
    EXPECT_EQ(Stored(), (Lines{"alice@example.com Ann Five", "alice@example.com Ann One"}));

    R = Run({"*@example.com"});
    // The mask run goes on to the other accounts after alice's bad rows and reports them at the
    // end with its own code, 5 instead of 1. For o'brien, who has a users row but no contacts
    // here, "Imported 0 Contacts" is a success and not a "failed".
    EXPECT_EQ(R.Code, 5) << R.Out << R.Err;
    EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Processing all users/domains, mask: *@example.com",
                                "Processing domain example.com", "Migrating user alice@example.com",
                                "Imported 2 Contacts", "Migrating user bob@example.com", "Imported 1 Contacts",
                                "Migrating user norc@example.com", "failed", "Migrating user o'brien@example.com",
                                "Imported 0 Contacts", "Processing domain other.org",
                                "Migration Error (exit code 5) 3 contacts were not stored"}));
    // The causes, and the account without Roundcube data (not counted).
    EXPECT_EQ(R.Err, Causes + "Roundcube has no users row for norc@example.com\n3 contacts were not stored\n");
    // Alice's two good contacts appear twice because nothing is matched against earlier imports:
    // one copy is from the named run and one from the mask run. Bob was reached by the mask run
    // only.
    EXPECT_EQ(Stored(), (Lines{"alice@example.com Ann Five", "alice@example.com Ann Five", "alice@example.com Ann One",
                               "alice@example.com Ann One", "bob@example.com Ben One"}));
  }

  // Fields are database, user, password, host:port, one left empty, and the database kind: 3 for
  // SQLite here, 2 for MariaDB below. For SQLite the database is the file path and the host stays
  // empty.
  std::string Connection() const { return RoundcubeFile + ";roundcube;" + kPassword + ";;;3"; }
  // Replaces the whole file. The connection string is on the first line; the condition that
  // narrows the contacts query goes on the third, which is why tests write two line feeds before
  // "AND".
  void Ini(const std::string& Text) { harness::WriteWhole(Box.Bin / "kestrova.ini", Text); }
  TRun Run(const std::vector<std::string>& Args) { return Box.Run(Exe, Args); }

  /// Stored contacts as "owner FN", sorted.
  Lines Stored() const {
    // Sorting makes the result independent of the order of import, and duplicates are kept so that
    // repeated runs can be counted. The order is by bytes: "Ann One" comes before "Ann's Two"
    // because a blank sorts before a quote.
    Lines R;
    for (const auto& Row : testsupport::QueryRows(
             Server.StoreConnection(),
             "SELECT o.OWN_Email, c.ItmClassifyAs FROM ContactItem c JOIN Owners o ON o.OWN_ID = c.ITMOWN_ID "
             "ORDER BY o.OWN_Email, c.ItmClassifyAs"))
      R.push_back(Row[0] + " " + Row[1]);
    return R;
  }

  // Box has to be declared before Server: members are built in this order, and the constructor
  // takes Server's directory from Box.Root. On destruction Server goes first, while the sandbox
  // still exists.
  TSandbox Box;
  testsupport::TServerRoot Server;
  harness::fs::path Exe;
  std::string RoundcubeFile;
};

TEST_F(KestrovaE2ETest, OneAccountWithTheSuffixLeavesDeletedContactsOut) {
  MakeRoundcube();
  // Alice has three rows and the suffix drops the one with del=1, which leaves the two expected
  // below.
  Ini(Connection() + "\n\nAND del=0\n");
  const TRun R = Run({"alice@example.com"});
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Migrating user alice@example.com", "Imported 2 Contacts", "Done."}));
  EXPECT_EQ(Stored(), (Lines{"alice@example.com Ann One", "alice@example.com Ann's Two"}));
  EXPECT_EQ(testsupport::QueryScalar(Server.StoreConnection(), "SELECT COUNT(*) FROM ContactLocation"), "2");
  // Without the suffix the deleted one comes too; a second run adds again.
  Ini(Connection() + "\n");
  // Index 2 is the "Imported" line, after the version and the "Migrating user" line. The three new
  // contacts join the two of the first run, hence five in the store.
  EXPECT_EQ(Run({"alice@example.com"}).Lines()[2], "Imported 3 Contacts");
  EXPECT_EQ(Stored().size(), 5u);
}

TEST_F(KestrovaE2ETest, MaskOverTwoDomains) {
  MakeRoundcube();
  // The second condition keeps bob's empty card out of the query, so that it cannot turn the run
  // into a failure.
  Ini(Connection() + "\n\nAND del=0 AND vcard<>''\n");
  const TRun R = Run({"*"});
  // The run still ends with 0 although norc is reported as "failed": in a mask run an account
  // without a Roundcube row does not change the exit code.
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Processing all users/domains, mask: *",
                              "Processing domain example.com", "Migrating user alice@example.com",
                              "Imported 2 Contacts", "Migrating user bob@example.com", "Imported 1 Contacts",
                              "Migrating user norc@example.com", "failed", "Migrating user o'brien@example.com",
                              "Imported 1 Contacts", "Processing domain other.org", "Migrating user dave@other.org",
                              "Imported 1 Contacts", "Done."}));
  EXPECT_EQ(Stored(), (Lines{"alice@example.com Ann One", "alice@example.com Ann's Two", "bob@example.com Ben One",
                             "dave@other.org Dee One", "o'brien@example.com Obi One"}));
  // A mask that matches nothing still walks the domains.
  const TRun None = Run({"*@nowhere.net"});
  EXPECT_EQ(None.Code, 0);
  EXPECT_EQ(None.Lines(), (Lines{"Kestrova 0.3", "Processing all users/domains, mask: *@nowhere.net",
                                 "Processing domain example.com", "Processing domain other.org", "Done."}));
}

TEST_F(KestrovaE2ETest, BadRowsInTheMiddleOfAnAccountAreNamedAndTheRestIsStored) {
  // True selects the layout with the nullable vcard column, without which row 103 could not be
  // inserted.
  MakeRoundcube(0, true);
  CheckBadRowsInTheMiddleOfAnAccount(Connection() + "\n");
}

TEST_F(KestrovaE2ETest, FailuresOfTheNamedAccount) {
  MakeRoundcube();
  // This suffix filters deleted rows but not empty cards, so bob's contact 5 is still read and
  // refused.
  Ini(Connection() + "\n\nAND del=0\n");
  struct Case {
    const char* Address;
    Lines Out;
    std::string Cause;  // on standard error
  } Cases[] = {
      // No Roundcube row for the account.
      {"norc@example.com",
       {"Migrating user norc@example.com", "failed", "Migration Error (exit code 1) failed"},
       "Roundcube has no users row for norc@example.com"},
      // No such account: the Roundcube-looking address cannot widen the query.
      {"x')OR(username='alice@example.com",
       {"Migrating user x')OR(username='alice@example.com", "failed", "Migration Error (exit code 1) failed"},
       "No account x')OR(username='alice@example.com on the server"},
      // The empty vCard is not stored; the first contact was.
      {"bob@example.com",
       {"Migrating user bob@example.com", "Imported 1 Contacts", "Migration Error (exit code 1) Imported 1 Contacts"},
       "Contact contact_id=5 of bob@example.com was not stored: the vcard column is empty\n"
       "1 contact was not stored\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Address);
    const TRun R = Run({C.Address});
    EXPECT_EQ(R.Code, 1) << R.Out << R.Err;
    Lines Want{"Kestrova 0.3"};
    Want.insert(Want.end(), C.Out.begin(), C.Out.end());
    EXPECT_EQ(R.Lines(), Want);
    // A search instead of a comparison, so that further text on standard error does not matter
    // here; the exact text is checked in other tests.
    EXPECT_NE(R.Err.find(C.Cause), std::string::npos) << R.Err;
  }
  // One contact after three runs: bob's good one. Nothing of alice's arrived, so the address with
  // the SQL text in it imported nothing.
  EXPECT_EQ(Stored(), (Lines{"bob@example.com Ben One"}));
}

TEST_F(KestrovaE2ETest, ContactRefusedByTheStoreNamesTheStoresError) {
  MakeRoundcube();
  Ini(Connection() + "\n\nAND del=0\n");
  // The trigger below needs the ContactItem table to exist. O'brien is used for this first run so
  // that none of alice's contacts are in the store yet.
  ASSERT_EQ(Run({"o'brien@example.com"}).Code, 0);  // the store's tables now exist
  {
    // The block ends the lifetime of this database object before the program is started on the
    // same store.
    sqlitedb::TSQLiteDatabase Store;
    Store.Database = (Server.Root / "calendar" / "groupware.db").string();
    Store.Connect();
    // Fires for one name only. Ann One therefore still goes in and the run reports one import,
    // while Ann's Two, contact 3, is the one named as refused.
    Store.ExecSQL("CREATE TRIGGER refuse BEFORE INSERT ON ContactItem WHEN NEW.ItmClassifyAs = 'Ann''s Two' "
                  "BEGIN SELECT RAISE(ABORT, 'refused by the store for this test'); END");
  }
  const TRun R = Run({"alice@example.com"});
  EXPECT_EQ(R.Code, 1);
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Migrating user alice@example.com", "Imported 1 Contacts",
                              "Migration Error (exit code 1) Imported 1 Contacts"}));
  // The store's message once, not the statement it refused.
  EXPECT_EQ(R.Err,
            "Contact contact_id=3 of alice@example.com was not stored: groupware error 10 (the store did not "
            "commit): refused by the store for this test\n1 contact was not stored\n");
}

TEST_F(KestrovaE2ETest, DatabaseFailuresCarryTheDatabasesMessage) {
  MakeRoundcube();
  const std::string Missing = (Box.Root / "no-such" / "roundcube.db").string();
  const std::string NotADatabase = (Box.Root / "notes.txt").string();
  // A full 4096 bytes without the SQLite header: the file can be opened, but its content is
  // rejected, which separates this case from the missing file.
  harness::WriteWhole(NotADatabase, std::string(4096, 'x'));
  struct Case {
    const char* Why;
    std::string IniText;
    std::string Says;
  } Cases[] = {
      {"unreachable server", "roundcube;rc;secret;127.0.0.1:1;;2\n", "Can't connect"},
      {"missing SQLite file", Missing + ";;secret;;;3\n", "Failed to open database \"" + Missing + "\""},
      {"file that is not a database", NotADatabase + ";;secret;;;3\n", "file is not a database"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    Ini(C.IniText);
    const TRun R = Run({"alice@example.com"});
    // All three causes share exit code 9, so only the database's own text in the last output line
    // tells them apart.
    EXPECT_EQ(R.Code, 9) << R.Out;
    ASSERT_FALSE(R.Lines().empty());
    const std::string Last = R.Lines().back();
    EXPECT_NE(Last.find(C.Says), std::string::npos) << Last;
    EXPECT_NE(Last.find("(exit code 9)"), std::string::npos) << Last;
    // Each of these connection strings has this word as its password field, so finding it would
    // mean that the error message repeats the password.
    EXPECT_EQ(R.Out.find("secret"), std::string::npos);
  }
  // The missing Roundcube file (and its folder) was not made.
  EXPECT_FALSE(harness::fs::exists(Missing));
  EXPECT_FALSE(harness::fs::exists(Box.Root / "no-such"));
}

TEST_F(KestrovaE2ETest, QuoteInTheAddressIsMatchedLiterally) {
  MakeRoundcube();
  Ini(Connection() + "\n");
  // The quote has to survive two steps: finding the users row in Roundcube and storing the contact
  // under the right owner, which `Stored` shows below.
  const TRun R = Run({"o'brien@example.com"});
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Migrating user o'brien@example.com", "Imported 1 Contacts", "Done."}));
  EXPECT_EQ(Stored(), (Lines{"o'brien@example.com Obi One"}));
}

TEST_F(KestrovaE2ETest, VerboseRunShowsNoDatabasePassword) {
  MakeRoundcube();
  Ini(Connection() + "\n\nAND del=0\n");
  // The second argument "v" turns on the verbose output, which prints the connection string; the
  // password field must then read as five stars with the other fields unchanged.
  const TRun R = Run({"alice@example.com", "v"});
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  EXPECT_EQ(R.Out.find(kPassword), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("connection string=" + RoundcubeFile + ";roundcube;*****;;;3"), std::string::npos);
  EXPECT_EQ(R.Lines().back(), "Done.");
}

TEST_F(KestrovaE2ETest, ErrorExits) {
  MakeRoundcube();
  const harness::fs::path API = Server.Root / "api/api.so", Away = Box.Root / "api.so.away";
  // An empty Last means that the final line holds text from the database client and cannot be
  // compared whole; the loop then looks for the fixed part of the message only.
  struct Case {
    const char* Why;
    std::vector<std::string> Args;
    const char* IniText;  // nullptr: no file
    bool API;
    int Code;
    std::string Last;
  } Cases[] = {
      {"no argument", {}, "", true, 2, "Pass users email as a parameter or * for all users (exit code 2) Starting"},
      {"library missing", {"alice@example.com"}, "", false, 3, "Zandrel API not detected (exit code 3) API init"},
      {"no configuration file", {"alice@example.com"}, nullptr, true, 4,
       "Can't load DB connection string (exit code 4) load db connection string"},
      {"nine bytes", {"alice@example.com"}, "123456789\n", true, 4,
       "Can't load DB connection string (exit code 4) connection string=123456789"},
      {"database unreachable", {"alice@example.com"}, "roundcube;rc;secret;127.0.0.1:1;;2\n", true, 9, ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    // The cases share one sandbox, so the previous case's file is removed first; otherwise the
    // case with nullptr would find a configuration.
    harness::fs::remove(Box.Bin / "kestrova.ini");
    if (C.IniText) Ini(C.IniText);
    if (!C.API) harness::fs::rename(API, Away);
    const TRun R = Run(C.Args);
    // Put back right after the run and before the checks: a failed ASSERT leaves the test at once,
    // and the later cases need the library.
    if (!C.API) harness::fs::rename(Away, API);
    EXPECT_EQ(R.Code, C.Code) << R.Out;
    ASSERT_FALSE(R.Lines().empty());
    if (!C.Last.empty()) {
      EXPECT_EQ(R.Lines().back(), C.Last);
    } else {
      EXPECT_NE(R.Out.find("DB connection problem (exit code 9)"), std::string::npos) << R.Out;
      EXPECT_EQ(R.Out.find("secret"), std::string::npos);
    }
  }
  EXPECT_TRUE(Stored().empty());
}

TEST_F(KestrovaE2ETest, KilledMidwayKeepsEveryReportedContactAndAnIntactStore) {
  // Enough contacts that the run is still busy when the kill comes after about 300 of them.
  MakeRoundcube(3000);
  Ini(Connection() + "\n\nAND del=0\n");
  const harness::fs::path OutFile = Box.Root / "killed.txt";
  // Output goes to a file instead of through `Run`, because the test has to read it while the
  // program is still running.
  int Fd = ::open(OutFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  rtl::TSpawnOptions Options;
  Options.StdOutFd = Fd;
  Options.StdErrFd = Fd;
  Options.NullStdIn = true;
  int Err = 0;
  const int Pid = rtl::SpawnProcess({Exe.string(), "alice@example.com", "v"}, Options, Err);
  // The child has its own copy of the descriptor, so the parent's can be closed at once, before
  // the assertion that might leave the test.
  rtl::CloseFd(Fd);
  ASSERT_GT(Pid, 0);
  // Reads the whole file again on each call and counts the lines that begin with the marker; rfind
  // with position 0 matches at the start of the line only.
  auto Added = [&] {
    int N = 0;
    for (const std::string& L : harness::SplitLines(harness::ReadWhole(OutFile)))
      if (L.rfind("Add vcard fid=", 0) == 0) ++N;
    return N;
  };
  // Wait until a good part of the contacts went in (or the run ended).
  for (int I = 0; I < 6000 && Added() < 300; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(Pid, SIGKILL);
  uint32_t Code = 0;
  // The store may be read only after the process is really gone, or the row count could still
  // change between the checks.
  ASSERT_EQ(rtl::WaitForProcess(Pid, 60000, Code), 1);
  const int Reported = Added();  // each line comes before its call: all but the last were stored
  ASSERT_GE(Reported, 300) << harness::ReadWhole(OutFile);
  // The run was cut short, not finished.
  ASSERT_EQ(harness::ReadWhole(OutFile).find("MigrateUser done"), std::string::npos);
  // Together with the missing "MigrateUser done" this shows that the kill came in the middle; a
  // finished run would have 3002 such lines.
  ASSERT_LT(Reported, 3000);
  const int Rows = std::stoi(testsupport::QueryScalar(Server.StoreConnection(), "SELECT COUNT(*) FROM ContactItem"));
  // With 300 reported lines the store must hold 299 or 300 rows: 299 if the kill came between the
  // last line and its commit, 300 if it came after. Fewer would mean that a reported contact was
  // lost.
  EXPECT_GE(Rows, Reported - 1);
  EXPECT_LE(Rows, Reported);
  EXPECT_EQ(testsupport::QueryScalar(Server.StoreConnection(), "PRAGMA integrity_check"), "ok");
  // Every stored contact is whole: one location row each.
  EXPECT_EQ(testsupport::QueryScalar(Server.StoreConnection(), "SELECT COUNT(*) FROM ContactLocation"),
            std::to_string(Rows));
}

// The same road with the Roundcube database on the MariaDB test server.
class KestrovaE2EMariaDBTest : public KestrovaE2ETest {
 protected:
  // Skipping comes before the base set-up, so no server root is made when the database server is
  // simply not available; any other problem with it fails the test.
  void SetUp() override {
    bool SkipOnly = false;
    const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
    if (SkipOnly) GTEST_SKIP() << Why;
    ASSERT_EQ(Why, "");
    KestrovaE2ETest::SetUp();
    using testsupport::Env;
    // The same field order as in `Connection()`, now with host and port in the fourth field and
    // kind 2.
    Conn = Env("ZANDREL_TEST_MYSQL_DB") + ";" + Env("ZANDREL_TEST_MYSQL_USER") + ";" +
           Env("ZANDREL_TEST_MYSQL_PASSWORD") + ";" + Env("ZANDREL_TEST_MYSQL_HOST") + ":" +
           Env("ZANDREL_TEST_MYSQL_PORT") + ";;2";
    // The tables are dropped first because the server's database outlives a single test. Bob gets
    // no users row here, so the mask run reports him as "failed"; the bad-rows test adds him
    // itself.
    for (const char* SQL :
         {"DROP TABLE IF EXISTS contacts", "DROP TABLE IF EXISTS users",
          "CREATE TABLE users (user_id int(10) UNSIGNED NOT NULL AUTO_INCREMENT, username varchar(128) BINARY NOT "
          "NULL, mail_host varchar(128) NOT NULL, created datetime NOT NULL DEFAULT '1000-01-01 00:00:00', "
          "last_login datetime DEFAULT NULL, language varchar(16), preferences longtext, PRIMARY KEY(user_id), "
          "UNIQUE username (username, mail_host)) DEFAULT CHARSET utf8mb4",
          "CREATE TABLE contacts (contact_id int(10) UNSIGNED NOT NULL AUTO_INCREMENT, changed datetime NOT NULL "
          "DEFAULT '1000-01-01 00:00:00', del tinyint(1) NOT NULL DEFAULT 0, name varchar(128) NOT NULL DEFAULT "
          "'', email text NOT NULL, firstname varchar(128) NOT NULL DEFAULT '', surname varchar(128) NOT NULL "
          "DEFAULT '', vcard longtext NULL, words text NULL, user_id int(10) UNSIGNED NOT NULL, PRIMARY "
          "KEY(contact_id), INDEX user_contacts_index (user_id, del)) DEFAULT CHARSET utf8mb4",
          "INSERT INTO users (user_id, username, mail_host) VALUES (1, 'alice@example.com', 'localhost'), "
          "(3, 'o''brien@example.com', 'localhost')"})
      Exec(SQL);
    // The table is new, so the ids count from 1 in this order: the NULL card is contact 2 and
    // Deleted Dan is 3.
    Exec("INSERT INTO contacts (user_id, email, del, vcard) VALUES (1, '', 0, " +
         Quote(Card("Ann One", "ann@x.org")) + "), (1, '', 0, NULL), (1, '', 1, " +
         Quote(Card("Deleted Dan", "dan@x.org")) + "), (1, '', 0, " + Quote(Card("Ann's Two", "ann2@x.org")) +
         "), (3, '', 0, " + Quote(Card("Obi One", "obi@x.org")) + ")");
  }
  // Opens and closes its own connection for the statement, outside the query cache. The fatal
  // assertion is allowed because the function returns void, but it leaves only this helper and not
  // the calling test.
  void Exec(const std::string& SQL) {
    std::unique_ptr<DBInterface::TDBQuery> Q = DBInterface::TDBQueryCache::GetQueryWithoutCache("", Conn);
    ASSERT_TRUE(Q);
    std::string Err;
    EXPECT_TRUE(DBInterface::TDBQueryCache::GeneralProcessQuery(SQL, Q.get(), Err)) << Err;
    DBInterface::TDBQueryCache::CloseQueryWithoutCache(Q);
  }
  std::string Conn;
};

TEST_F(KestrovaE2EMariaDBTest, NullVCardRefusedUnlessTheSuffixLeavesItOut) {
  // A wrong password says so in the database's words.
  std::string Wrong = Conn;
  const std::string Password = testsupport::Env("ZANDREL_TEST_MYSQL_PASSWORD");
  // Searching with both semicolons matches a whole field and not a part of another one; the +2
  // covers these two characters, which the new text brings along again.
  Wrong.replace(Wrong.find(";" + Password + ";"), Password.size() + 2, ";not-the-password;");
  Ini(Wrong + "\n");
  TRun R = Run({"alice@example.com"});
  EXPECT_EQ(R.Code, 9) << R.Out;
  EXPECT_NE(R.Out.find("Access denied"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("DB connection problem (exit code 9)"), std::string::npos) << R.Out;
  EXPECT_EQ(R.Out.find("not-the-password"), std::string::npos) << R.Out;

  // Without a suffix all four of alice's rows are read: three are stored, the deleted one among
  // them, and the NULL card makes the run end with 1.
  Ini(Conn + "\n");
  R = Run({"alice@example.com", "v"});
  EXPECT_EQ(R.Code, 1) << R.Out << R.Err;
  EXPECT_EQ(R.Lines().back(), "Migration Error (exit code 1) Imported 3 Contacts");
  EXPECT_EQ(R.Out.find(testsupport::Env("ZANDREL_TEST_MYSQL_PASSWORD")), std::string::npos);
  EXPECT_EQ(R.Err, "Contact contact_id=2 of alice@example.com was not stored: the vcard column is empty\n"
                   "1 contact was not stored\n");
  EXPECT_EQ(Stored(), (Lines{"alice@example.com Ann One", "alice@example.com Ann's Two",
                             "alice@example.com Deleted Dan"}));

  // The suffix now removes both the NULL card and the deleted contact. This run adds to the store
  // of the previous one, so alice's two live contacts end up twice and Deleted Dan once.
  Ini(Conn + "\n\nAND vcard IS NOT NULL AND del=0\n");
  R = Run({"*@example.com"});
  EXPECT_EQ(R.Code, 0) << R.Out;
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Processing all users/domains, mask: *@example.com",
                              "Processing domain example.com", "Migrating user alice@example.com",
                              "Imported 2 Contacts", "Migrating user bob@example.com", "failed",
                              "Migrating user norc@example.com", "failed", "Migrating user o'brien@example.com",
                              "Imported 1 Contacts", "Processing domain other.org", "Done."}));
  EXPECT_EQ(Stored(), (Lines{"alice@example.com Ann One", "alice@example.com Ann One", "alice@example.com Ann's Two",
                             "alice@example.com Ann's Two", "alice@example.com Deleted Dan",
                             "o'brien@example.com Obi One"}));
}

TEST_F(KestrovaE2EMariaDBTest, BadRowsInTheMiddleOfAnAccountAreNamedAndTheRestIsStored) {
  // Clears the rows of the set-up, which would otherwise be imported too and change the counts.
  // Bob's users row must be added as well, because the shared check expects one contact for him.
  Exec("DELETE FROM contacts");
  Exec("INSERT INTO users (user_id, username, mail_host) VALUES (2, 'bob@example.com', 'localhost')");
  Exec(BadRowsInsert());
  CheckBadRowsInTheMiddleOfAnAccount(Conn + "\n");
}

}  // namespace
