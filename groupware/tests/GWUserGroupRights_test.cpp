// Folder rights given to a user group reach the group's members: the
// groupware asks the account model's member files.

#include <cstring>
#include <fstream>

#include "GWFolders_fixture.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnitConfig.h"

namespace gwfolders_test {
namespace {

using namespace GWFolders;

// The marker bit with no right beside it, so a row given kNone grants nothing. A plain 0 is
// different: it stands for the preset.
constexpr uint32_t kNone = CalendarCore::RightsBitSetMarker;

class UserGroupRightsTest : public FolderStoreTest {
 protected:
  void SetUp() override {
    FolderStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here. Configured then stays false and TearDown leaves the global settings alone.
    if (IsSkipped() || HasFatalFailure()) return;
    SavedConfig = CommandUnit::ConfigPath;
    SavedDBSetting = MailServer.Config.EventLog.DBSetting;
    MailServer.Config.EventLog.DBSetting = StructureUnit::dbStandard;
    Configured = true;
    // Process id plus counter keeps parallel runs and successive tests apart. The closing slash is
    // needed because file names are appended directly to ConfigPath.
    CommandUnit::ConfigPath = (std::filesystem::temp_directory_path() /
                               ("gwugr-" + std::to_string(::getpid()) + "-" + std::to_string(++ConfigCounter)))
                                  .string() +
                              "/";
    std::filesystem::create_directories(CommandUnit::ConfigPath + "example.org");
    auto L = std::make_unique<DomainUnit::TDomainList>();
    L->push_back(DomainUnit::MakeDomainEntry("example.org"));
    DomainUnit::DomainList = std::move(L);
    DomainUnit::LoadDomainTables();
    // Group "team" lists bob and, through "inner", carol; "inner" lists the
    // team again (the expansion ends).
    GroupAccount("team", "team.txt", "bob@example.org\n[inner@example.org]\n");
    GroupAccount("inner", "inner.txt", "carol@example.org\n[team@example.org]\n");

    OwnerID = MakeOwner("ann@example.org", 1, GroupID);
    for (const char* P : {"Shared", "Private"}) AddFolderRow(GroupID, P, "C");
    AddRight(GroupID, "Shared", "[team@example.org]", 0);  // preset: lookup and read
    // Bob's own row on Private grants nothing, so his expected list holds Shared alone.
    AddRight(GroupID, "Private", "bob@example.org", kNone);
  }
  void TearDown() override {
    if (Configured) {
      // Must come before ConfigPath is restored, or the saved directory would be deleted instead
      // of the temporary one.
      std::filesystem::remove_all(CommandUnit::ConfigPath);
      CommandUnit::ConfigPath = SavedConfig;
      MailServer.Config.EventLog.DBSetting = SavedDBSetting;
      DomainUnit::DomainList.reset();
      DomainUnit::LoadDomainTables();
    }
    FolderStoreTest::TearDown();
  }
  /// Appends a group account record to the domain's account file, and its
  /// member file.
  void GroupAccount(const std::string& Alias, const std::string& File, const std::string& Members) {
    StructureUnit::TUserSetting G;
    // Zeroes every field not set below, since the raw bytes of the whole record go to the file.
    std::memset(static_cast<void*>(&G), 0, sizeof G);
    G.Attribute = StructureUnit::aaGroup;
    G.Alias.Assign(Alias);
    G.MailingListFile.Assign(File);
    // Encodes the finished record in place, so fields have to be filled before this call.
    StructureUnit::CryptData(&G, sizeof G, 0);
    // Append mode lets "inner" follow "team" in the one account file. The temporary stream closes
    // at the end of the statement, so the record is written out before anything reads it.
    std::ofstream(AccountUnit::GetAccountFileName("example.org"), std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(&G), sizeof G);
    std::ofstream(CommandUnit::ConfigPath + File, std::ios::binary) << Members;
  }
  std::vector<std::string> SharedListOf(const std::string& Email) {
    TGWSessionObject* S = Login(Email, Email + "-owner");
    const int E = OpenEntry(*S, GroupID, gtGroup, "~ann@example.org", kNone);
    return ColumnOf(GetGWFolderList(*S, E, false, "~ann@example.org", "", "", "", nullptr, "S"), "FDR_ID");
  }

  std::string OwnerID, GroupID, SavedConfig;
  StructureUnit::TDBSetting SavedDBSetting{};
  bool Configured = false;
  // Static because gtest builds a new fixture object for each test; a plain member would restart
  // at 0 and repeat the path.
  static inline int ConfigCounter = 0;
};

TEST_P(UserGroupRightsTest, FolderRightOfAUserGroupReachesItsMembers) {
  const std::vector<std::string> Shared{"~ann@example.org\\Shared"};
  EXPECT_EQ(SharedListOf("bob@example.org"), Shared);
  EXPECT_EQ(SharedListOf("Carol@Example.org"), Shared);  // a member of a nested group
  EXPECT_TRUE(SharedListOf("eve@example.org").empty());  // not a member

  TGroupRights R;
  TGWSessionObject* Carol = Login("carol@example.org", "carol-owner");
  ASSERT_TRUE(ProcessFolderRights(*Carol, GroupID, "Shared", R));
  EXPECT_TRUE(R.FolderRead);
  EXPECT_FALSE(R.Write);
  TGWSessionObject* Eve = Login("eve@example.org", "eve-owner");
  EXPECT_FALSE(ProcessFolderRights(*Eve, GroupID, "Shared", R));
  // R still held Carol's FolderRead of true, so this also shows that a refused call clears the
  // earlier result.
  EXPECT_FALSE(R.FolderRead);

  // The user's own row beats the group's.
  AddRight(GroupID, "Shared", "bob@example.org", kNone);
  TGWSessionObject* Bob = Login("bob@example.org", "bob-owner");
  // True here means a row applied to Bob, even one that grants nothing; Eve, with no row, got
  // false.
  ASSERT_TRUE(ProcessFolderRights(*Bob, GroupID, "Shared", R));
  EXPECT_FALSE(R.FolderRead);
}

INSTANTIATE_TEST_SUITE_P(Backends, UserGroupRightsTest, ::testing::Values(Backend::SQLite, Backend::MariaDB),
                         BackendName);

}  // namespace
}  // namespace gwfolders_test
