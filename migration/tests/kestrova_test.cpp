// Kestrova end to end: the real program binary, a real Roundcube database
// (SQLite, Roundcube's own table layout) read through the database layer,
// and the test double of the server's API library (fakeapi/), which scripts
// the answers (misbehaving ones too). Every test checks the console lines,
// the exit code and the exact calls made through the library; the same
// road with the real api.so is kestrova_e2e_test.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sqlitedb.h"
#include "migration/tests/ProgramHarness.h"

namespace {

using harness::CallsStartingWith;
using harness::LogEscape;
using harness::TRun;
using harness::TSandbox;
using Lines = std::vector<std::string>;

// Part of each connection string that should work, and searched for in the output to prove that it
// is masked there.
const char kPassword[] = "Sup3rSecret";

// Most accounts stand for one case: list has type 1 and is passed over by a mask run, nomail has
// no mailbox, greg's contacts folder is not the default one, and carol, twice and zed differ in
// their Roundcube rows. The order of the lines is the order in which a mask run visits the
// accounts. Tests append answer or refuse lines to this text, so it must end with a line break.
const char kScript[] =
    "superuser admin gwpass\n"
    "domain example.com\n"
    "domain other.org\n"
    "account alice@example.com 0 /mail/alice/\n"
    "account list@example.com 1 /mail/list/\n"
    "account carol@example.com 0 /mail/carol/\n"
    "account nomail@example.com 0 -\n"
    "account bob@example.com 0 /mail/bob/\n"
    "account frank@example.com 0 /mail/frank/\n"
    "account greg@example.com 0 /mail/greg/\n"
    "account twice@example.com 0 /mail/twice/\n"
    "account o'brien@example.com 0 /mail/obrien/\n"
    "account zed')OR(username='alice@example.com 0 /mail/zed/\n"
    "account dave@other.org 0 /mail/dave/\n"
    "folder alice@example.com Contacts C 1\n"
    "folder alice@example.com Inbox M 1\n"
    "folder carol@example.com Contacts C 1\n"
    "folder bob@example.com Contacts C 1\n"
    "folder frank@example.com Contacts C 1\n"
    "folder greg@example.com OldContacts C 0\n"
    "folder twice@example.com Contacts C 1\n"
    "folder o'brien@example.com Contacts C 1\n"
    "folder zed')OR(username='alice@example.com Contacts C 1\n"
    "folder dave@other.org Contacts C 1\n";

// The same text is stored in the database and expected in the call log, there passed through
// LogEscape because a card may hold line breaks and the log's own separator.
std::string Card(const std::string& Name) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + Name + "\r\nEND:VCARD\r\n";
}

// SetUp leaves a complete setup in which a plain run for Alice succeeds: program, library, script,
// database and configuration file. A test then changes the one part it is about, so a different
// exit code can be traced to that change.
class KestrovaTest : public ::testing::Test {
 protected:
  KestrovaTest() : Box("kestrova") {}

  void SetUp() override {
    Exe = Box.Install(KESTROVA_EXE);
    Box.PlaceAPI("srv/api/api.so");  // the folder beside the program's
    Box.Script(kScript);
    // Must be set before the next two calls, since both CreateRoundcube and Connection use it.
    DBFile = (Box.Root / "roundcube.db").string();
    CreateRoundcube();
    Ini(Connection());
  }

  // For SQLite the first field is the path of the database file, the host field stays empty and
  // the last field, 3, selects the back end. The third field is the one the program masks in its
  // output.
  std::string Connection() const { return DBFile + ";roundcube;" + kPassword + ";;;3"; }
  std::string IniFile() const { return (Box.Bin / "kestrova.ini").string(); }
  void Ini(const std::string& Text) { harness::WriteWhole(IniFile(), Text); }

  // Fills the database through the same library the program reads it with. Users 1 to 8 and the
  // contact ids are fixed, because the tests compare them in queries and error lines.
  void CreateRoundcube() {
    sqlitedb::TSQLiteDatabase DB;
    DB.Database = DBFile;
    DB.Connect();
    // Roundcube's own layout of the two tables that are read.
    DB.ExecSQL(
        "CREATE TABLE users (user_id integer NOT NULL PRIMARY KEY, username varchar(128) NOT NULL default '', "
        "mail_host varchar(128) NOT NULL default '', created datetime NOT NULL default '0000-00-00 00:00:00', "
        "last_login datetime DEFAULT NULL, failed_login datetime DEFAULT NULL, failed_login_counter integer "
        "DEFAULT NULL, language varchar(16), preferences text NOT NULL default '');"
        "CREATE UNIQUE INDEX ix_users_username ON users(username, mail_host);"
        "CREATE TABLE contacts (contact_id integer NOT NULL PRIMARY KEY, user_id integer NOT NULL, changed "
        "datetime NOT NULL default '0000-00-00 00:00:00', del tinyint NOT NULL default '0', name varchar(128) NOT "
        "NULL default '', email text NOT NULL default '', firstname varchar(128) NOT NULL default '', surname "
        "varchar(128) NOT NULL default '', vcard text NOT NULL default '', words text NOT NULL default '');"
        "CREATE INDEX ix_contacts_user_id ON contacts(user_id, del);");
    DB.ExecSQL(
        "INSERT INTO users (user_id, username, mail_host) VALUES (1, 'alice@example.com', 'localhost'),"
        "(2, 'bob@example.com', 'localhost'), (3, 'frank@example.com', 'localhost'),"
        "(4, 'greg@example.com', 'localhost'), (5, 'twice@example.com', 'localhost'),"
        "(6, 'twice@example.com', 'imap.example.com'), (7, 'o''brien@example.com', 'localhost'),"
        "(8, 'dave@other.org', 'localhost')");
    // Doubles quotes as SQL wants it, so Ann's is written as Ann''s and stored with one quote
    // again. Ids are given explicitly rather than left to the database.
    auto Add = [&](int Id, int User, int Del, const std::string& Vcard) {
      std::string Quoted;
      for (char C : Vcard) Quoted += C == '\'' ? std::string("''") : std::string(1, C);
      DB.ExecSQL("INSERT INTO contacts (contact_id, user_id, del, vcard) VALUES (" + std::to_string(Id) + ", " +
                 std::to_string(User) + ", " + std::to_string(Del) + ", '" + Quoted + "')");
    };
    Add(1, 1, 0, Card("Ann One"));
    // The one row with del set. It is imported like any other unless the configuration suffix
    // excludes it, which makes Alice's count 3 without the suffix and 2 with it.
    Add(2, 1, 1, Card("Deleted Dan"));
    // The quote tests the way through SQL, the bar the escaping in the call log, where it
    // separates the fields.
    Add(3, 1, 0, Card("Ann's | Two"));
    // Ids 11 to 15, so the card Bob 4 is contact 14, the number expected when that card is
    // refused.
    for (int I = 1; I <= 5; ++I) Add(10 + I, 2, 0, Card("Bob " + std::to_string(I)));
    Add(20, 3, 0, Card("Frank One"));
    // The column is NOT NULL in this layout, so a missing card is an empty string here. It sits
    // between two good cards to show that the import goes on after it.
    Add(21, 3, 0, "");
    Add(22, 3, 0, Card("Frank Three"));
    Add(30, 4, 0, Card("Greg One"));
    Add(40, 7, 0, Card("Obrien One"));
    Add(50, 8, 0, Card("Dave One"));
    // The rows are written and the file is closed before the program, a separate process, opens
    // it.
    DB.Disconnect();
  }

  TRun Run(const std::vector<std::string>& Args) { return Box.Run(Exe, Args); }
  // The log grows over several runs until ClearCalls, so the result covers all runs since then.
  // Attempts are counted, including cards the server refused.
  Lines AddedCards() const {
    Lines R;
    for (const auto& C : CallsStartingWith(Box.Calls(), "gw1|FunctionCall|AddVCard|")) R.push_back(C);
    return R;
  }

  TSandbox Box;
  harness::fs::path Exe;
  std::string DBFile;
};

// The calls of a successful start, in order: the API object, the superuser's name and password,
// then the groupware and account objects. They come before the configuration file is read, so a
// run that fails on that file still shows them.
const Lines kInitCalls = {
    "0||ZandrelServer.APIObject||||",   "api1|GetProperty|C_GW_SuperUser||||", "api1|GetProperty|C_GW_SuperPass||||",
    "0||ZandrelServer.Groupware||||",   "0||ZandrelServer.AccountObject||||",
};
// The release of the three objects, written as calls with nothing but the handle. A run that ends
// with an account's failure does not get this far.
const Lines kDoneCalls = {"api1||||||", "acc1||||||", "gw1||||||"};

// Puts lists together in the given order, so an expected log can be built from the fixed start,
// the calls under test and the fixed end.
Lines Join(std::initializer_list<Lines> Parts) {
  Lines R;
  for (const Lines& P : Parts) R.insert(R.end(), P.begin(), P.end());
  return R;
}

TEST_F(KestrovaTest, NoArgumentStopsWithCode2) {
  const TRun R = Run({});
  EXPECT_EQ(R.Code, 2);
  // The text after the exit code is the last log line, here Starting, which appears there although
  // the run is not verbose.
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Pass users email as a parameter or * for all users (exit code 2) Starting"}));
  // The arguments are checked before the library is used, so not even the API object is created.
  EXPECT_TRUE(Box.Calls().empty());
}

TEST_F(KestrovaTest, LibraryIsFoundAtEachLoadPlace) {
  // With no configuration file the run gets past the library to exit code 4.
  harness::fs::remove(IniFile());
  // SetUp put the library here. It has to go, or the case without any library would find it.
  harness::fs::remove(Box.Root / "srv/api/api.so");
  // Places are relative to the sandbox root. Code 3 means that the library was not found, code 4
  // that the run got as far as the configuration file.
  struct Case {
    const char* Place;
    int Code;
  } Cases[] = {{nullptr, 3}, {"srv/bin/api.so", 4}, {"srv/api/api.so", 4}, {"Lusen/api/api.so", 4}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Place ? C.Place : "nowhere");
    // All three places are emptied each time, so a case cannot pass with the library left by the
    // one before it.
    harness::fs::remove(Box.Root / "srv/bin/api.so");
    harness::fs::remove(Box.Root / "srv/api/api.so");
    harness::fs::remove(Box.Root / "Lusen/api/api.so");
    if (C.Place) Box.PlaceAPI(C.Place);
    const TRun R = Run({"alice@example.com"});
    EXPECT_EQ(R.Code, C.Code);
    if (C.Code == 3) {
      EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Zandrel API not detected (exit code 3) API init"}));
    }
  }
}

// Both answers count as no object. The single logged call shows that the superuser's properties
// are not asked through such a handle and that nothing is released.
TEST_F(KestrovaTest, InvalidAPIObjectHandleFailsBeforeTheGroupwareObject) {
  for (const char* Handle : {"0", "-"}) {
    SCOPED_TRACE(Handle);
    Box.ClearCalls();
    Box.Script(std::string(kScript) + "answer create:ZandrelServer.APIObject " + Handle + "\n");
    const TRun R = Run({"alice@example.com"});
    EXPECT_EQ(R.Code, 3);
    EXPECT_EQ(R.Lines().back(), "Zandrel API not detected (exit code 3) API init");
    EXPECT_EQ(Box.Calls(), (Lines{"0||ZandrelServer.APIObject||||"}));
  }
}

TEST_F(KestrovaTest, ConfigurationFileProblemsStopWithCode4) {
  const std::string NoValid = "No valid connection string found in configuration file (1st line)";
  const std::string Exit4 = "Can't load DB connection string (exit code 4) ";
  harness::fs::remove(IniFile());
  TRun R = Run({"alice@example.com"});
  EXPECT_EQ(R.Code, 4);
  // Without a file the last step is still the loading itself. In the cases below the file was
  // read, so the exit line ends with the string that was found.
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "File " + IniFile() + " not found", Exit4 + "load db connection string"}));

  // The last log line is then the (masked) connection string read.
  const struct {
    const char* Text;
    // What remains of the first line once byte-order mark, blanks and line end are cut off, with a
    // third field masked: "12;4;pw " becomes 12;4;*****. The last Text is split into two literals
    // because a hex escape takes in all hex digits that follow, so the 1 and 2 would otherwise
    // become part of \xBF.
    const char* Read;
  } Cases[] = {{"", ""},
               {"123456789\r\nAND 1=1\r\n", "123456789"},
               {"  \t\r\n", ""},
               {"\xEF\xBB\xBF" "12;4;pw \n", "12;4;*****"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    Ini(C.Text);
    R = Run({"alice@example.com"});
    EXPECT_EQ(R.Code, 4);
    EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", NoValid, Exit4 + "connection string=" + C.Read}));
  }
}

// A configuration file that is there but cannot be read says so and why,
// not "not found". A file without read permission stops only a user that is
// not root (root reads it anyway); a link that loops onto itself cannot be
// opened by anyone.
TEST_F(KestrovaTest, ConfigurationFileThatCannotBeOpenedSaysWhy) {
  const std::string Exit4 = "Can't load DB connection string (exit code 4) load db connection string";
  // The link can be created only when its name is free, so the file from SetUp goes first.
  harness::fs::remove(IniFile());
  // A relative target is resolved from the link's own folder, so kestrova.ini points to itself and
  // opening it ends with the system's error for too many links.
  harness::fs::create_symlink("kestrova.ini", IniFile());
  TRun R = Run({"alice@example.com"});
  EXPECT_EQ(R.Code, 4);
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "File " + IniFile() + " cannot be read: Too many levels of symbolic links",
                              Exit4}));
}

TEST_F(KestrovaTest, ConfigurationFileWithoutReadPermissionSaysSo) {
  const std::string Exit4 = "Can't load DB connection string (exit code 4) load db connection string";
  harness::fs::permissions(IniFile(), harness::fs::perms::none);
  // Tries to open the file instead of asking for the user id, so the choice of branch rests on
  // what this process can really do.
  if (harness::CanOpenForReading(IniFile())) {
    // Root: the file is read as any other, and the run goes on.
    const TRun R = Run({"alice@example.com"});
    // Read and write access is put back straight after the run, before the results are checked.
    harness::fs::permissions(IniFile(), harness::fs::perms::owner_read | harness::fs::perms::owner_write);
    EXPECT_EQ(R.Code, 0) << R.Out;
    // Comes after the check of the exit code, so the run as root is tested too before the test is
    // marked as skipped.
    GTEST_SKIP() << "running as root: a file without read permission is still read";
  }
  Box.ClearCalls();
  const TRun R = Run({"alice@example.com"});
  harness::fs::permissions(IniFile(), harness::fs::perms::owner_read | harness::fs::perms::owner_write);
  EXPECT_EQ(R.Code, 4);
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "File " + IniFile() + " cannot be read: Permission denied", Exit4}));
  // The start calls are there because the library is set up first. No release follows, as the run
  // ends at the configuration error.
  EXPECT_EQ(Box.Calls(), kInitCalls);  // no account was touched
}

// Fixes the whole verbose output and the whole call log of one good run. A change to a log text or
// to the order of the steps shows up here first. The switch is a capital V here and a small v
// elsewhere, and both work.
TEST_F(KestrovaTest, OneAccountVerboseShowsEveryStepAndNoPassword) {
  // Byte-order mark, blanks and CR line ends around the lines; line 3 keeps
  // the deleted contact out.
  Ini("\xEF\xBB\xBF  " + Connection() + " \r\n\r\n\tAND del=0 \r\n");
  const TRun R = Run({"alice@example.com", "V"});
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  const std::string Masked = DBFile + ";roundcube;*****;;;3";
  // The query keeps a blank after the bracket even when no suffix follows, so the row count line
  // has two blanks before the arrow.
  const std::string Users = "SELECT * FROM users WHERE (username='alice@example.com') ";
  const std::string Contacts = "SELECT * FROM contacts WHERE (user_id=1) AND del=0";
  // Ids are built from the one they were opened under: session sid1, its group sid1-grp2, and the
  // folder in that group.
  const std::string FID = "sid1-grp2-fdr3";
  EXPECT_EQ(R.Lines(), (Lines{"Starting",
                              "Kestrova 0.3",
                              "API init",
                              "load db connection string",
                              "loading configuration from file " + IniFile(),
                              "connection string=" + Masked,
                              "migrate one alice@example.com",
                              "Migrating user alice@example.com",
                              "Open alice@example.com",
                              "Get property U_FullMailboxPath",
                              "Login as user alice@example.com",
                              "login superuser",
                              "substitute user",
                              "open group",
                              "Migrate user alice@example.com, dbcom=" + Masked + ", num=0",
                              Users,
                              Users + " => 1 row(s)",
                              "open gw folder gid=sid1-grp2, foldertype=C, fid=",
                              Contacts,
                              Contacts + " => 2 row(s)",
                              "Add vcard fid=" + FID,
                              "Add vcard fid=" + FID,
                              "MigrateUser done",
                              "logout user",
                              "done",
                              "Imported 2 Contacts",
                              "API done",
                              "Done."}));
  // The password is part of the connection string, which a verbose run prints twice, so this is
  // where a missing mask would show.
  EXPECT_EQ(R.Out.find(kPassword), std::string::npos);
  // The superuser logs in and then takes on Alice's identity, so the later calls work in her
  // session. The folder list is asked for before a folder is opened by name. The logout comes
  // before the three objects are released.
  EXPECT_EQ(Box.Calls(),
            Join({kInitCalls,
                  {"acc1|Open|alice@example.com||||", "acc1|GetProperty|U_FullMailboxPath||||",
                   "gw1|FunctionCall|loginuser|admin|gwpass||", "gw1|FunctionCall|substituteuser|sid1|alice@example.com||",
                   "gw1|FunctionCall|opengroup|sid1|*||", "gw1|FunctionCall|getfolderlist|sid1-grp2|||",
                   "gw1|FunctionCall|OpenFolder|sid1-grp2|Contacts||",
                   "gw1|FunctionCall|AddVCard|" + FID + "|" + LogEscape(Card("Ann One")) + "||",
                   "gw1|FunctionCall|AddVCard|" + FID + "|" + LogEscape(Card("Ann's | Two")) + "||",
                   "gw1|FunctionCall|LogoutUser|sid1|||"},
                  kDoneCalls}));
}

TEST_F(KestrovaTest, SuffixThatCannotBeCountedAsATableIsCountedRowByRow) {
  // The rows are counted by the database as a table of the query; a suffix
  // that ends the statement cannot stand inside one, so they are stepped
  // through instead, with the same count.
  Ini(Connection() + "\n\nAND del=0;\n");
  const TRun R = Run({"alice@example.com", "V"});
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  // The statement is logged with its semicolon, and the count is still 2: of Alice's three rows
  // the deleted one is filtered out.
  EXPECT_NE(R.Out.find("SELECT * FROM contacts WHERE (user_id=1) AND del=0; => 2 row(s)"), std::string::npos) << R.Out;
  // Counting must not use up the rows: both are still handed over afterwards.
  EXPECT_EQ(AddedCards().size(), 2u);
}

TEST_F(KestrovaTest, OneAccountQuietWithoutSuffixTakesDeletedRowsToo) {
  const TRun R = Run({"alice@example.com"});
  EXPECT_EQ(R.Code, 0);
  // Without a third line in the configuration file the query has no condition on del, so contacts
  // 1, 2 and 3 are all taken.
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Migrating user alice@example.com", "Imported 3 Contacts", "Done."}));
  EXPECT_EQ(AddedCards().size(), 3u);
  // Run twice: every contact is stored twice.
  EXPECT_EQ(Run({"alice@example.com"}).Code, 0);
  // The log was not cleared between the runs: three cards from the first and three from the
  // second.
  EXPECT_EQ(AddedCards().size(), 6u);
}

// The accounts fail at different depths, yet the console shows the same lines for all of them.
// What tells them apart is the last library call.
TEST_F(KestrovaTest, FailedAccountStopsWithMigrationError) {
  struct Case {
    const char* Address;
    const char* Why;
    // Carol and twice get as far as the open group and then fail in the database, since exactly
    // one users row is required: zero is refused just as two are. Greg's folder list is fetched,
    // but his contacts folder is not marked as the default.
    const char* LastCall;  // the last call made for the account
  } Cases[] = {
      {"carol@example.com", "no Roundcube row", "gw1|FunctionCall|opengroup|sid1|*||"},
      {"twice@example.com", "two Roundcube rows", "gw1|FunctionCall|opengroup|sid1|*||"},
      {"nobody@example.com", "no account", "acc1|Open|nobody@example.com||||"},
      {"nomail@example.com", "no mailbox", "acc1|GetProperty|U_FullMailboxPath||||"},
      {"greg@example.com", "no default contacts folder", "gw1|FunctionCall|getfolderlist|sid1-grp2|||"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    Box.ClearCalls();
    const TRun R = Run({C.Address});
    EXPECT_EQ(R.Code, 1);
    EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", std::string("Migrating user ") + C.Address, "failed",
                                "Migration Error (exit code 1) failed"}));
    const Lines Calls = Box.Calls();
    // Needed before back(), which must not be called on an empty list.
    ASSERT_FALSE(Calls.empty());
    EXPECT_EQ(Calls.back(), C.LastCall);  // no folder created, no logout, no release
  }
}

TEST_F(KestrovaTest, SubstituteAnswerOtherThanOneFails) {
  // Only the answer 1 counts as success for this call, so a text that merely sounds like yes is
  // treated as a refusal.
  Box.Script(std::string(kScript) + "answer substituteuser true\n");
  const TRun R = Run({"alice@example.com", "v"});
  EXPECT_EQ(R.Code, 1);
  const Lines L = R.Lines();
  ASSERT_GE(L.size(), 4u);
  // A verbose run shows failed once more than a quiet one, before the exit line repeats it. The
  // size check above keeps end() - 4 inside the list.
  EXPECT_EQ(Lines(L.end() - 4, L.end()), (Lines{"substitute user", "failed", "failed", "Migration Error (exit code 1) failed"}));
  // Nothing after the refused step but the question why.
  const Lines Calls = Box.Calls();
  ASSERT_GE(Calls.size(), 2u);
  EXPECT_EQ(Calls[Calls.size() - 2], "gw1|FunctionCall|substituteuser|sid1|alice@example.com||");
  EXPECT_EQ(Calls.back(), "gw1|FunctionCall|GetLastError|sid1|||");
}

TEST_F(KestrovaTest, RefusedContactIsNamedAndTheRestOfTheAccountIsStillTried) {
  // The double refuses the card containing this text. Frank's cards do not contain it, so the same
  // script serves the second half of the test.
  Box.Script(std::string(kScript) + "refuse FN:Bob 4\r\n");
  TRun R = Run({"bob@example.com"});
  EXPECT_EQ(R.Code, 1);
  // Four of five cards are stored. The import line gives the number stored, and the exit code 1
  // says that something is missing.
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Migrating user bob@example.com", "Imported 4 Contacts",
                              "Migration Error (exit code 1) Imported 4 Contacts"}));
  EXPECT_EQ(AddedCards().size(), 5u);  // the fifth is tried too
  // A refused contact also ends the run before the logout, even though the remaining cards were
  // tried.
  EXPECT_TRUE(CallsStartingWith(Box.Calls(), "gw1|FunctionCall|LogoutUser").empty());
  // Named by its contact_id, with what the server said (this double keeps
  // no last error).
  EXPECT_EQ(R.Err,
            "Contact contact_id=14 of bob@example.com was not stored: groupware session unknown\n"
            "1 contact was not stored\n");

  // An empty stored vCard is not handed to the server at all.
  Box.ClearCalls();
  R = Run({"frank@example.com"});
  EXPECT_EQ(R.Code, 1);
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3", "Migrating user frank@example.com", "Imported 2 Contacts",
                              "Migration Error (exit code 1) Imported 2 Contacts"}));
  // Compared in full, so the gap between Frank One and Frank Three proves that contact 21 caused
  // no call.
  EXPECT_EQ(AddedCards(), (Lines{"gw1|FunctionCall|AddVCard|sid1-grp2-fdr3|" + LogEscape(Card("Frank One")) + "||",
                                 "gw1|FunctionCall|AddVCard|sid1-grp2-fdr3|" + LogEscape(Card("Frank Three")) + "||"}));
  EXPECT_EQ(R.Err,
            "Contact contact_id=21 of frank@example.com was not stored: the vcard column is empty\n"
            "1 contact was not stored\n");
}

TEST_F(KestrovaTest, AddressWithQuoteIsMatchedLiterally) {
  TRun R = Run({"o'brien@example.com", "v"});
  EXPECT_EQ(R.Code, 0) << R.Out;
  // The quote appears doubled in the logged query, and the one row found shows that the database
  // reads it back as a single quote.
  EXPECT_NE(R.Out.find("SELECT * FROM users WHERE (username='o''brien@example.com')  => 1 row(s)"), std::string::npos)
      << R.Out;
  EXPECT_EQ(R.Lines().back(), "Done.");
  // An address that would widen the query when pasted in as it stands.
  Box.ClearCalls();
  R = Run({"zed')OR(username='alice@example.com"});
  EXPECT_EQ(R.Code, 1);
  // Index 2 is the line after the version and the name of the account.
  EXPECT_EQ(R.Lines()[2], "failed");
  // Shows that none of Alice's contacts were stored in the other account.
  EXPECT_TRUE(AddedCards().empty());
}

TEST_F(KestrovaTest, MaskOverTwoDomains) {
  Ini(Connection() + "\n\nAND del=0\n");
  const TRun R = Run({"*"});
  EXPECT_EQ(R.Code, 5);
  EXPECT_EQ(R.Lines(), (Lines{"Kestrova 0.3",
                              "Processing all users/domains, mask: *",
                              "Processing domain example.com",
                              "Migrating user alice@example.com",
                              "Imported 2 Contacts",
                              "Migrating user carol@example.com",
                              "failed",
                              "Migrating user nomail@example.com",
                              "failed",
                              "Migrating user bob@example.com",
                              "Imported 5 Contacts",
                              "Migrating user frank@example.com",
                              "Imported 2 Contacts",
                              "Migrating user greg@example.com",
                              "failed",
                              "Migrating user twice@example.com",
                              "failed",
                              "Migrating user o'brien@example.com",
                              "Imported 1 Contacts",
                              "Migrating user zed')OR(username='alice@example.com",
                              "failed",
                              "Processing domain other.org",
                              "Migrating user dave@other.org",
                              "Imported 1 Contacts",
                              "Migration Error (exit code 5) 1 contact was not stored"}));
  // Frank's empty card: named, and the run fails once every account was
  // tried.
  EXPECT_NE(R.Err.find("Contact contact_id=21 of frank@example.com was not stored: the vcard column is empty\n"),
            std::string::npos)
      << R.Err;
  // The expected line is 25 characters long with its line break, so this compares exactly the end
  // of the error output.
  EXPECT_EQ(R.Err.substr(R.Err.size() - 25), "1 contact was not stored\n");
  // The enumeration of the second domain, with the migration in between.
  const Lines Calls = Box.Calls();
  // Collects the calls on the account object from the start of the second domain, leaving out the
  // groupware calls in between.
  Lines Other;
  bool In = false;
  for (const auto& C : Calls) {
    // Set before the next test, so that the findinit call itself is collected too.
    if (C == "acc1|findinit|other.org||||") In = true;
    if (In && C.rfind("acc1|", 0) == 0) Other.push_back(C);
  }
  // The migration opens Dave's account on the same object that is enumerating the domain, and
  // findnext still goes on from there. That second findnext finds nothing more, so finddone
  // follows, and the last entry is the release of the object.
  EXPECT_EQ(Other, (Lines{"acc1|findinit|other.org||||", "acc1|findnext|other.org||||", "acc1|getproperty|u_type||||",
                          "acc1|EmailAddress|||||", "acc1|Open|dave@other.org||||",
                          "acc1|GetProperty|U_FullMailboxPath||||", "acc1|findnext|other.org||||",
                          "acc1|finddone|||||", "acc1||||||"}));
}

TEST_F(KestrovaTest, MaskMatchingNothingEndsNormally) {
  // Case-sensitive mask; an empty item of the domain list is kept and tried.
  Box.Script(std::string(kScript) + "answer GetDomainList example.com;;other.org;\n");
  const TRun R = Run({"*@OTHER.ORG", "v"});
  EXPECT_EQ(R.Code, 0);
  Lines Shown;
  // A verbose run prints much more, so the list is cut down to the lines that show which domains
  // and accounts were taken up.
  for (const auto& L : R.Lines())
    if (L.rfind("Processing", 0) == 0 || L == "Done." || L.rfind("Migrating", 0) == 0) Shown.push_back(L);
  EXPECT_EQ(Shown, (Lines{"Processing all users/domains, mask: *@OTHER.ORG", "Processing domain example.com",
                          "Processing domain ", "Processing domain other.org", "Done."}));
  // The accounts are enumerated but none matches the capital letters of the mask, so none is
  // opened, and an empty result still ends with code 0.
  EXPECT_TRUE(CallsStartingWith(Box.Calls(), "acc1|Open").empty());
  EXPECT_EQ(CallsStartingWith(Box.Calls(), "acc1|findinit|").size(), 3u);
  EXPECT_EQ(CallsStartingWith(Box.Calls(), "acc1|finddone").size(), 2u);  // not for the unknown ""
}

TEST_F(KestrovaTest, ErrorsDuringTheRunStopWithCode9) {
  struct Case {
    // Written to the configuration file as it stands. Both strings are well formed, so the run
    // gets past the checks that end with code 4 and fails at the database.
    std::string Ini;
    std::string Message;  // start of the exit line
  } Cases[] = {
      // A MySQL server that is not there.
      {"roundcube;rc;" + std::string(kPassword) + ";127.0.0.1:1;;2", "Exception: Server connect failed: "},
      // A database without the Roundcube tables (an empty file).
      {(Box.Root / "empty.db").string() + ";rc;" + kPassword + ";;;3", "ESQLiteException: Error executing SQL"},
  };
  // SQLite takes an empty file for a database without tables, so connecting works and the error
  // comes with the first query.
  harness::WriteWhole(Box.Root / "empty.db", "");
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Ini);
    Ini(C.Ini);
    const TRun R = Run({"alice@example.com", "v"});
    EXPECT_EQ(R.Code, 9);
    // The back end's message may span lines (it quotes the statement).
    const Lines L = R.Lines();
    ASSERT_GE(L.size(), 2u);
    // The leading line break ties the message to the start of a line.
    EXPECT_NE(R.Out.find("\n" + C.Message), std::string::npos) << R.Out;
    // A message may take several lines, so the last one is compared from the exit code on. The
    // step named there is the users query, as it was logged before the database was asked.
    EXPECT_EQ(L.back().substr(L.back().find("(exit code 9)")),
              "(exit code 9) SELECT * FROM users WHERE (username='alice@example.com') ");
    EXPECT_EQ(R.Out.find(kPassword), std::string::npos) << R.Out;
  }
  // An error raised inside a library call.
  Ini(Connection());
  // The double raises an exception in this call. By then the users row has been found, so the step
  // named in the exit line is the opening of the contacts folder, even though the run is not
  // verbose.
  Box.Script(std::string(kScript) + "answer getfolderlist throw\n");
  const TRun R = Run({"alice@example.com"});
  EXPECT_EQ(R.Code, 9);
  EXPECT_EQ(R.Lines().back(), "Exception: fake API failure (exit code 9) open gw folder gid=sid1-grp2, foldertype=C, fid=");
}

}  // namespace
