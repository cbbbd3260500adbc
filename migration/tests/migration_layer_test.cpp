// The migration layer in process, against the test double of the server's
// API library (fakeapi/, standing in until this system's own api.so
// exists): the folder routines' paths that the programs do not reach, the
// handling of null answers, and the texts that go into SQL and log lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "migration/GeneralMigrationUnit.h"
#include "migration/KestrovaUnit.h"
#include "migration/tests/ProgramHarness.h"
#include "platform/rtl/DynLib.h"

namespace {

namespace GMU = GeneralMigrationUnit;
using harness::CallsStartingWith;
using harness::TSandbox;
using Lines = std::vector<std::string>;

class MigrationLayerTest : public ::testing::Test {
 protected:
  MigrationLayerTest() : Box("layer") {}
  /// Binds the double with Script and logs in as alice (own group only).
  void Start(const std::string& Extra, bool Login = true) {
    Box.Script(
        "superuser admin pw\n"
        "domain example.com\n"
        "account alice@example.com 0 /mail/alice/\n" +
        Extra);
    ::setenv("ZANDREL_FAKE_API_SCRIPT", Box.ScriptFile.c_str(), 1);
    ::setenv("ZANDREL_FAKE_API_LOG", Box.LogFile.c_str(), 1);
    rtl::SetDllDirectory(harness::fs::path(FAKE_API_SO).parent_path().string());
    ASSERT_TRUE(GMU::APIInit());
    if (Login) {
      ASSERT_TRUE(GMU::GWLoginAs("alice@example.com", SID, GID, true));
    }
    Box.ClearCalls();
  }
  void TearDown() override {
    GMU::APIDone();
    GMU::DoneGeneralMigrationUnit();
    rtl::SetDllDirectory("");
  }
  TSandbox Box;
  std::string SID, GID;
};

TEST_F(MigrationLayerTest, DefaultFolderIsTheFirstDefaultRowOfTheType) {
  Start(
      "folder alice@example.com Mail M 1\n"
      "folder alice@example.com Old C 0\n"
      "folder alice@example.com First C 1\n"
      "folder alice@example.com Second C 1\n");
  std::string Name;
  GMU::GetDefaultFolderOfType(GID, "C", Name);
  EXPECT_EQ(Name, "First");
  GMU::GetDefaultFolderOfType(GID, "T", Name);
  EXPECT_EQ(Name, "");
  GMU::GetDefaultFolderOfType("unknown-gid", "C", Name);  // no table at all
  EXPECT_EQ(Name, "");
}

TEST_F(MigrationLayerTest, OpenGWFolderCreatesOnlyANamedFolder) {
  Start("folder alice@example.com Inbox M 1\n");
  std::string FID = "stale";
  // Without a name and without a default folder: nothing is created.
  EXPECT_FALSE(GMU::OpenGWFolder(GID, "C", FID, "", false));
  EXPECT_EQ(FID, "");
  EXPECT_TRUE(CallsStartingWith(Box.Calls(), "gw1|FunctionCall|AddFolder").empty());

  // A named mail folder that does not exist, with DoNotCreateInGW: success
  // without a folder session and without creating it.
  EXPECT_TRUE(GMU::OpenGWFolder(GID, "M", FID, "Archive", true));
  EXPECT_EQ(FID, "");
  EXPECT_TRUE(CallsStartingWith(Box.Calls(), "gw1|FunctionCall|AddFolder").empty());

  // A named contacts folder is created and opened.
  Box.ClearCalls();
  EXPECT_TRUE(GMU::OpenGWFolder(GID, "C", FID, "Imported", true));
  EXPECT_FALSE(FID.empty());
  EXPECT_EQ(Box.Calls(), (Lines{"gw1|FunctionCall|OpenFolder|" + GID + "|Imported||",
                                "gw1|FunctionCall|AddFolder|" + GID + "|Imported|C|",
                                "gw1|FunctionCall|OpenFolder|" + GID + "|Imported||"}));
  // The default mail folder opens by its type.
  EXPECT_TRUE(GMU::OpenGWFolder(GID, "M", FID, "", false));
  EXPECT_FALSE(FID.empty());
}

TEST_F(MigrationLayerTest, ErrorOfTheOpenCallCountsAsAFailedOpen) {
  Start("folder alice@example.com Contacts C 1\nanswer OpenFolder throw\nanswer AddFolder 0\n");
  std::string FID;
  EXPECT_FALSE(GMU::OpenGWFolder(GID, "C", FID, "", false));
  EXPECT_FALSE(GMU::OpenGWFolder(GID, "C", FID, "Contacts", false));
  EXPECT_EQ(FID, "");
}

TEST_F(MigrationLayerTest, NullAnswerReadsEmptyAndIsNotHandedBack) {
  Start("answer GetDomainList null\n");
  EXPECT_EQ(GMU::CallAPI(GMU::gAPIInstance, "GetDomainList"), "");
  EXPECT_EQ(GMU::CallAPI(GMU::gAPIInstance, "GetProperty", "C_GW_SuperUser"), "admin");
  GMU::APIDone();
  // The double logs BADFREE for a pointer it did not hand out.
  for (const auto& C : Box.Calls()) EXPECT_EQ(C.find("BADFREE"), std::string::npos);
}

TEST_F(MigrationLayerTest, LoginKeepsTheSessionOfAFailedLogin) {
  Start("answer opengroup -\n", false);
  std::string S, G;
  EXPECT_FALSE(GMU::GWLoginAs("alice@example.com", S, G, false));
  EXPECT_FALSE(S.empty());
  const auto Calls = Box.Calls();
  ASSERT_GE(Calls.size(), 2u);
  EXPECT_EQ(Calls[Calls.size() - 2], "gw1|FunctionCall|opengroup|" + S + "|*||");
  EXPECT_EQ(Calls.back(), "gw1|FunctionCall|GetLastError|" + S + "|||");  // why, for standard error
}

TEST(MigrationTexts, UsersQueryEscapesTheAddressForTheDialect) {
  GMU::DBSelectFromUserOptions = "AND mail_host='localhost'";
  EXPECT_EQ(GMU::UsersQuery("o'brien@x.org", "/tmp/rc.db;;;;;3"),
            "SELECT * FROM users WHERE (username='o''brien@x.org') AND mail_host='localhost'");
  // MySQL reads backslashes as escapes: they are doubled too.
  EXPECT_EQ(GMU::UsersQuery("a\\') OR 1=1 -- @x", "roundcube;u;p;localhost;;2"),
            "SELECT * FROM users WHERE (username='a\\\\'') OR 1=1 -- @x') AND mail_host='localhost'");
  GMU::DBSelectFromUserOptions.clear();
}

TEST(MigrationTexts, MaskedConnectionStringHidesEachPassword) {
  const struct {
    const char* In;
    const char* Out;
  } Cases[] = {
      {"roundcube;rc;secret;db.local:3306;;2", "roundcube;rc;*****;db.local:3306;;2"},
      {"main;u;p1;h1;;2|backup;u;p2;h2", "main;u;*****;h1;;2|backup;u;*****;h2"},
      {"/var/rc.db;;;;;3", "/var/rc.db;;;;;3"},
      {"dsn;user", "dsn;user"},
      {"", ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(KestrovaUnit::MaskConnectionString(C.In), C.Out) << C.In;
}

}  // namespace
