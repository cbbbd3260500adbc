// Groupware counterparts of group and resource accounts: the conversation
// sent to a test groupware service listening on the groupware pipe.

#include "accounts/AccountUnitGroupware.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "AccountTestFixture.h"
#include "Components/Lib/MimeUnit.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "groupware/CalendarCore.h"
#include "testsupport/PipeTestService.h"

namespace accounts_test {
namespace {

using AccountUnit::UpdateGroupGroupware;

/// A groupware service on the groupware pipe, in a thread of the test
/// (answers "1" to the functions Replies does not name).
struct TTestGroupwareService : testsupport::TPipeTestService {
  explicit TTestGroupwareService(std::map<std::string, std::string> AReplies)
      : TPipeTestService(ServicesFuncUnit::stCalendar, std::move(AReplies)) {}
};

const std::string kFriend0 = std::to_string(static_cast<int32_t>(CalendarCore::RightsValue(0)));
const std::string kFriend3 = std::to_string(static_cast<int32_t>(CalendarCore::RightsValue(3)));

class GroupGroupwareTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    MailServer.GroupwareState = 0;
    MailServer.GWSuperuser.Assign("super@example.com");
    MailServer.GWSuperpass.Assign("pw");
    IMAPShared::IMAPSharedFolders.clear();
    fs::create_directories(CommandUnit::ConfigPath);  // where the shared-folder list is saved
  }
  void TearDown() override {
    IMAPShared::IMAPSharedFolders.clear();
    AccountTest::TearDown();
  }
  /// The shared-folder list as saved ("-" when no file was written).
  static std::string SharedFile() {
    const std::string Name = CommandUnit::ConfigPath + "sharedimap.dat";
    if (!fs::exists(Name)) return "-";
    std::ifstream In(Name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
  }
  static void ForgetSharedFile() { fs::remove(CommandUnit::ConfigPath + "sharedimap.dat"); }
  /// The publications of the list: "owner;shown name".
  static std::vector<std::string> Publications() {
    std::vector<std::string> R;
    for (const auto& P : IMAPShared::IMAPSharedFolders) R.push_back(P.OwnerEmail + ";" + P.FImaginaryMailbox);
    return R;
  }
  static std::map<std::string, std::string> Replies(const std::string& Users = "UsrEmail&UsrFriend&\r\n",
                                                    const std::string& FolderPath = "Old Name") {
    return {{"LoginUser", "sid"},
            {"OpenGroup", "sid-g"},
            {"GetGroupUsers", Users},
            {"OpenFolder", "sid-f"},
            {"GetFolderInfo", "FDR_ID&FdrType&\r\n" + MimeUnit::URLEncode(FolderPath) + "&E&\r\n"}};
  }
  static TUserSetting GroupAccount(uint8_t GroupwareFlags, const char* Name = "Team Room") {
    TUserSetting G = MakeUser("Team", "", StructureUnit::aaGroup);
    G.Name.Assign(Name);
    G.GroupwareFlags = GroupwareFlags;
    return G;
  }
  static TUserSetting ResourceAccount(const char* Name) {
    TUserSetting R = MakeUser("room1", "", StructureUnit::aaResource);
    R.Name.Assign(Name);
    return R;
  }
};

TEST_F(GroupGroupwareTest, GroupwareGroupIsCreatedWithItsMemberAndSharedFolder) {
  TTestGroupwareService Service(Replies());
  ASSERT_TRUE(Service.Ready());
  EXPECT_TRUE(UpdateGroupGroupware("example.com", GroupAccount(1 | 2), false, false, false));
  EXPECT_EQ(Service.Calls(),
            (std::vector<std::string>{
                "LoginUser(super@example.com|pw)", "CreateUser(sid|team@example.com|0)",
                "SubstituteUser(sid|team@example.com)", "OpenGroup(sid)",
                "AddGroup(sid-g|GrpTitle=Team%20Room&GrpGlobal=1&)", "GetGroupUsers(sid-g)",
                "AddGroupUser(sid-g|UsrEmail=%5Bteam%40example.com%5D&UsrFriend=" + kFriend0 + "&)",
                "SyncGroupUsersContacts(sid-g|team@example.com)", "LogoutUser(sid)"}));
  EXPECT_EQ(SharedFile(), "team@example.com/.;Team Room;;1\r\n");
  // The group's members may look into the published mailbox.
  EXPECT_EQ(ReadAll(AccountUnit::GetUserMailboxPath(AccountUnit::GetAccountMailboxPath("team@example.com", true)) +
                     "acl.dat"),
            "[team@example.com],.=lr\r\n");
}

TEST_F(GroupGroupwareTest, MemberAlreadyThereAndDisabledGroup) {
  TTestGroupwareService Service(Replies("UsrEmail&UsrFriend&\r\n%5BTeam%40example.com%5D&96&\r\n"));
  ASSERT_TRUE(Service.Ready());
  // The groupware flag was just cleared: the group is kept with GrpGlobal
  // 0 and its shared folder removed.
  EXPECT_TRUE(UpdateGroupGroupware("example.com", GroupAccount(0, ""), false, true, false));
  const auto Calls = Service.Calls();
  EXPECT_NE(std::find(Calls.begin(), Calls.end(), "AddGroup(sid-g|GrpTitle=team%40example.com&GrpGlobal=0&)"),
            Calls.end());
  for (const auto& C : Calls) EXPECT_EQ(C.find("AddGroupUser"), std::string::npos) << C;
  EXPECT_EQ(SharedFile(), "");  // withdrawn (it was not published): the list is saved empty
  // Without the flag and not disabled: nothing at all.
  const size_t Before = Service.Calls().size();
  ForgetSharedFile();
  EXPECT_TRUE(UpdateGroupGroupware("example.com", GroupAccount(0), false, false, false));
  EXPECT_EQ(Service.Calls().size(), Before);
  EXPECT_EQ(SharedFile(), "-");
}

TEST_F(GroupGroupwareTest, ResourceCalendarIsNamedAfterTheResource) {
  TTestGroupwareService Service(Replies());
  ASSERT_TRUE(Service.Ready());
  // First save (New): no reminder addresses; the calendar is renamed.
  EXPECT_TRUE(UpdateGroupGroupware("example.com", ResourceAccount("Room One"), false, false, true));
  EXPECT_EQ(Service.Calls(),
            (std::vector<std::string>{
                "LoginUser(super@example.com|pw)", "CreateUser(sid|room1@example.com|3)",
                "SubstituteUser(sid|room1@example.com)", "OpenGroup(sid)",
                "AddGroup(sid-g|GrpTitle=%40%40resources%40%40%5Croom1%40example.com&GrpGlobal=1&)",
                "GetGroupUsers(sid-g)",
                "AddGroupUser(sid-g|UsrEmail=%5Broom1%40example.com%5D&UsrFriend=" + kFriend3 + "&)",
                "OpenFolder(sid-g|@@DEFAULT@@#E)", "GetFolderInfo(sid-f)", "RenameFolder(sid-g|Old Name|Room One)",
                "SyncGroupUsersContacts(sid-g|room1@example.com)", "LogoutUser(sid)"}));
  EXPECT_EQ(SharedFile(), "-");  // resources have no shared folder
}

TEST_F(GroupGroupwareTest, ResourceResavedKeepsItsCalendarName) {
  TTestGroupwareService Service(Replies("UsrEmail&UsrFriend&\r\n", "Room One"));
  ASSERT_TRUE(Service.Ready());
  EXPECT_TRUE(UpdateGroupGroupware("example.com", ResourceAccount("Room One"), false, false, false));
  const auto Calls = Service.Calls();
  EXPECT_EQ(Calls[5], "AddGroup(sid-g|GrpReminderEmail=room1%40example.com&GrpDailyEventsEmail=room1%40example.com&)");
  for (const auto& C : Calls) EXPECT_EQ(C.find("RenameFolder"), std::string::npos) << C;
}

TEST_F(GroupGroupwareTest, DeleteOpenFailureAndUnreachableService) {
  {
    TTestGroupwareService Service(Replies());
    ASSERT_TRUE(Service.Ready());
    ASSERT_TRUE(IMAPShared::UpdateIMAPSharedFolder("team@example.com", "Team Room", false));
    ASSERT_TRUE(IMAPShared::UpdateIMAPSharedFolder("other@example.com", "Other", false));
    EXPECT_TRUE(UpdateGroupGroupware("example.com", GroupAccount(1), true, false, false));
    EXPECT_EQ(Service.Calls(), (std::vector<std::string>{"LoginUser(super@example.com|pw)",
                                                         "DeleteOwner(sid|team@example.com)", "LogoutUser(sid)"}));
    EXPECT_EQ(Publications(), (std::vector<std::string>{"other@example.com;Other"}));
    EXPECT_EQ(SharedFile(), "other@example.com/.;Other;;1\r\n");
  }
  {
    auto R = Replies();
    R["OpenGroup"] = "";
    TTestGroupwareService Service(R);
    ASSERT_TRUE(Service.Ready());
    EXPECT_FALSE(UpdateGroupGroupware("example.com", GroupAccount(1), false, false, false));
    EXPECT_EQ(Service.Calls().back(), "LogoutUser(sid)");
  }
  // No service: nothing changes in the groupware, true, the folder step runs.
  ForgetSharedFile();
  IMAPShared::IMAPSharedFolders.clear();
  EXPECT_TRUE(UpdateGroupGroupware("example.com", GroupAccount(1), false, false, false));
  EXPECT_EQ(Publications(), (std::vector<std::string>{"team@example.com;Team Room"}));
  // Groupware off: no conversation, only the shared folder.
  TTestGroupwareService Service(Replies());
  ASSERT_TRUE(Service.Ready());
  MailServer.GroupwareState = 1;
  EXPECT_TRUE(UpdateGroupGroupware("example.com", GroupAccount(1), false, false, false));
  EXPECT_TRUE(Service.Calls().empty());
  EXPECT_EQ(Publications(), (std::vector<std::string>{"team@example.com;Team Room"}));
  EXPECT_EQ(SharedFile(), "team@example.com/.;Team Room;;1\r\n");
}

TEST_F(GroupGroupwareTest, ANewMemberRefreshesTheGroupsItBelongsTo) {
  TUserSetting G = GroupAccount(1);
  G.MailingListFile.Assign("team.txt");
  Save("example.com", G);
  std::ofstream(CommandUnit::ConfigPath + "team.txt") << "newbie@example.com;rw\n";
  TTestGroupwareService Service(Replies());
  ASSERT_TRUE(Service.Ready());
  Save("example.com", MakeUser("newbie"));
  const auto Calls = Service.Calls();
  EXPECT_NE(std::find(Calls.begin(), Calls.end(), "SubstituteUser(sid|team@example.com)"), Calls.end());
}

TEST(IMAPFolderNames, ModifiedUTF7) {
  EXPECT_EQ(IMAPUnit::IMAPUTF7Encode(u"Team Room"), "Team Room");
  EXPECT_EQ(IMAPUnit::IMAPUTF7Encode(u"A&B"), "A&-B");
  EXPECT_EQ(IMAPUnit::IMAPUTF7Encode(u"Entw\u00fcrfe"), "Entw&APw-rfe");
  EXPECT_EQ(IMAPUnit::IMAPUTF7Encode(u"\u65e5\u672c\u8a9e"), "&ZeVnLIqe-");
}

}  // namespace
}  // namespace accounts_test
