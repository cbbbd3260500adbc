// Kestrova end to end with the real api.so when what it works on is not as
// expected: a server root whose settings or groupware store cannot be had,
// a Roundcube database that is missing or has another table layout. Every
// such run ends with its error line and code, and stores nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sqlitedb.h"
#include "migration/tests/ProgramHarness.h"
#include "testsupport/ServerRootFixture.h"

namespace {

using harness::TRun;
using harness::TSandbox;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Each test gets its own sandbox with a server root inside it. Box is declared before Server
// because members are built in declaration order and Server takes its path from Box.Root.
class KestrovaInputTest : public ::testing::Test {
 protected:
  KestrovaInputTest() : Box("kestrova-review"), Server(Box.Root / "srv") {}
  void SetUp() override {
    ASSERT_TRUE(Server.Make({"--superuser", "admin", "gwpass", "--domain", "example.com", "--user",
                             "alice@example.com", "pw"}))
        << Server.ToolOutput;
    Exe = Box.Install(KESTROVA_EXE);
    RoundcubeFile = (Box.Root / "roundcube.db").string();
    // The third field, pw, is the database password. The piece ";rc;pw;" is what the layout test
    // later searches for in the program's output.
    harness::WriteWhole(Box.Bin / "kestrova.ini", RoundcubeFile + ";rc;pw;;;3\n");
  }
  // Makes the database file if it is not there, so a test that never calls this leaves the program
  // without one.
  void Roundcube(const std::string& SQL) {
    sqlitedb::TSQLiteDatabase DB;
    DB.Database = RoundcubeFile;
    DB.Connect();
    DB.ExecSQL(SQL);
    DB.Disconnect();
  }
  // A run that stops early may leave no store file at all, so a missing file counts as "0", the
  // same text an empty table gives.
  std::string StoredCount() const {
    if (!fs::exists(Server.Root / "calendar" / "groupware.db")) return "0";
    return testsupport::QueryScalar(Server.StoreConnection(), "SELECT COUNT(*) FROM ContactItem");
  }

  TSandbox Box;
  testsupport::TServerRoot Server;
  fs::path Exe;
  std::string RoundcubeFile;
};

TEST_F(KestrovaInputTest, ServerRootWithoutSettingsOrStoreIsNoAPI) {
  // User and contact are valid here, so the two failing runs below can only be due to the server
  // root.
  Roundcube(
      "CREATE TABLE users (user_id integer PRIMARY KEY, username text);"
      "CREATE TABLE contacts (contact_id integer PRIMARY KEY, user_id integer, vcard text);"
      "INSERT INTO users VALUES (1, 'alice@example.com');"
      "INSERT INTO contacts VALUES (1, 1, 'BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEND:VCARD\r\n');");
  const std::string Exit = "Zandrel API not detected (exit code 3) API init";
  {
    SCOPED_TRACE("store folder taken by a file");
    std::error_code EC;
    fs::remove_all(Server.Root / "calendar", EC);
    // A plain file now holds the folder's name, so the store folder can be neither opened nor
    // created.
    harness::WriteWhole(Server.Root / "calendar", "not a folder");
    const TRun R = Box.Run(Exe, {"alice@example.com"});
    EXPECT_EQ(R.Code, 3) << R.Out << R.Err;
    ASSERT_FALSE(R.Lines().empty());
    EXPECT_EQ(R.Lines().back(), Exit);
    // Clears the name again, so that the later runs can have a store folder.
    fs::remove(Server.Root / "calendar");
  }
  {
    SCOPED_TRACE("settings file missing");
    const fs::path Settings = Server.Root / "config" / "settings.cfg", Away = Box.Root / "settings.away";
    ASSERT_TRUE(fs::exists(Settings));
    fs::rename(Settings, Away);
    const TRun R = Box.Run(Exe, {"alice@example.com"});
    // Moved back before the checks: a failed EXPECT lets the test go on, and the last run needs
    // the settings.
    fs::rename(Away, Settings);
    EXPECT_EQ(R.Code, 3) << R.Out << R.Err;
    ASSERT_FALSE(R.Lines().empty());
    EXPECT_EQ(R.Lines().back(), Exit);
  }
  EXPECT_EQ(StoredCount(), "0");
  // With both back the same run stores the contact.
  const TRun R = Box.Run(Exe, {"alice@example.com"});
  // The counter-check: same data and same arguments now succeed, which ties both earlier failures
  // to the damaged root.
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  EXPECT_EQ(StoredCount(), "1");
}

TEST_F(KestrovaInputTest, MissingOrOtherRoundcubeLayoutEndsWithCode9) {
  const struct {
    const char* Name;
    const char* SQL;  // nullptr: no database file
    const char* Error;
    // Rows with three values keep this default; only the mask row replaces it, with "*".
    const char* Arg = "alice@example.com";
  } Cases[] = {
      {"no database file", nullptr, "users"},
      // The error ends the run inside the walk of the domain's accounts.
      {"no database file, mask", nullptr, "users", "*"},
      {"users table without username",
       "CREATE TABLE users (user_id integer PRIMARY KEY, login text);"
       "INSERT INTO users VALUES (1, 'alice@example.com');",
       "username"},
      {"users table without user_id",
       "CREATE TABLE users (id integer PRIMARY KEY, username text);"
       "INSERT INTO users VALUES (1, 'alice@example.com');",
       "user_id"},
      {"contacts table without vcard",
       "CREATE TABLE users (user_id integer PRIMARY KEY, username text);"
       "CREATE TABLE contacts (contact_id integer PRIMARY KEY, user_id integer, card text);"
       "INSERT INTO users VALUES (1, 'alice@example.com');"
       "INSERT INTO contacts VALUES (1, 1, 'BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEND:VCARD\r\n');",
       "vcard"},
  };
  // The database is rebuilt for each case but the server root is shared, so the single count after
  // the loop covers all the runs.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::error_code EC;
    fs::remove(RoundcubeFile, EC);
    if (C.SQL) Roundcube(C.SQL);
    const TRun R = Box.Run(Exe, {C.Arg});
    EXPECT_EQ(R.Code, 9) << R.Out << R.Err;
    const Lines L = R.Lines();
    // Stops here on shorter output, since L[0] and L.back() must exist and be different lines.
    ASSERT_GE(L.size(), 2u) << R.Out;
    EXPECT_EQ(L[0], "Kestrova 0.3");
    EXPECT_NE(L.back().find("(exit code 9)"), std::string::npos) << L.back();
    // Only the name of the missing table or column is required, not the wording around it.
    EXPECT_NE(L.back().find(C.Error), std::string::npos) << L.back();
    EXPECT_EQ(R.Out.find("Done."), std::string::npos);
    EXPECT_EQ(R.Out.find(";rc;pw;"), std::string::npos);
  }
  EXPECT_EQ(StoredCount(), "0");
}

}  // namespace
