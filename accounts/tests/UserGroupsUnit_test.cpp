// User groups: expansion and membership of member files (nested groups,
// groups that refer to each other, whole domains), the groups of an
// address, and the edits of member files.

#include "accounts/UserGroupsUnit.h"

#include <algorithm>

#include "AccountTestFixture.h"
#include "Components/Lib/AnsiStringsUnit.h"
#include "core/SmallFilesCacheUnit.h"

namespace accounts_test {
namespace {

using namespace UserGroupsUnit;
using StructureUnit::aaGroup;
using StructureUnit::aaMailingList;
using StructureUnit::aaUser;

class UserGroupsTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    Save("example.com", MakeUser("bob;robert"));
    Save("example.com", MakeUser("alice"));
    Save("example.com", MakeUser("carol"));
    Save("example.com", MakeUser("dave"));
    TUserSetting Zed = MakeUser("zed");
    Zed.Name.Assign("Zed Zulu");
    Save("other.org", Zed);
    TUserSetting Yan = MakeUser("yan");
    Yan.Name.Assign("Yan");
    Save("other.org", Yan);
    TUserSetting Off = MakeUser("off");
    Off.AccountDisabled = StructureUnit::usDisabledReceive;
    Save("other.org", Off);

    Group("team", "team.txt",
          "bob@example.com;rw\n"
          "Alice Smith <alice@example.com>\n"
          "# a comment line\n"
          "\n"
          "[sub@example.com];r\n");
    Group("sub", "sub.txt", "carol@example.com;x\n[team@example.com]\n[sub@example.com]\n");
    Group("org", "org.txt", "[other.org];read\n");
    Group("ghost", "missing.txt", "");
    fs::remove(CommandUnit::ConfigPath + "missing.txt");
  }

  /// A group account whose member file File holds Lines.
  void Group(const std::string& Alias, const std::string& File, const std::string& Lines,
             StructureUnit::TAliasAttribute Kind = aaGroup) {
    TUserSetting G = MakeUser(Alias, "", Kind);
    G.MailingListFile.Assign(File);
    Save("example.com", G);
    WriteFile(File, Lines);
  }
  void WriteFile(const std::string& File, const std::string& Lines) {
    std::ofstream(CommandUnit::ConfigPath + File, std::ios::binary) << Lines;
  }

  std::vector<std::string> List(const std::string& Group, bool Recursive = true, uint32_t Flags = 0,
                                bool UsersOnly = false) {
    AnsiStringsUnit::TAnsiStringList L;
    EXPECT_TRUE(GetGroupMembers(Group, &L, "", false, Recursive, nullptr, Flags, "", UsersOnly, nullptr, false, "", 0,
                                true));
    std::vector<std::string> V;
    for (int I = 0; I < L.Count(); ++I) V.push_back(L.Get(I));
    return V;
  }
};

TEST_F(UserGroupsTest, MembershipTable) {
  struct Case {
    const char* User;
    const char* Group;
    bool Recursive;
    bool Member;
    const char* Rights;
  } Cases[] = {
      {"bob@example.com", "[team@example.com]", true, true, "rw"},
      {"BOB@Example.COM", "team@example.com", true, true, "rw"},
      {"Robert <robert@example.com>", "[team@example.com]", true, true, "rw"},  // an alias of bob
      {"alice@example.com", "[team@example.com]", true, true, ""},              // listed with a display name
      {"carol@example.com", "[team@example.com]", true, true, "r"},  // through sub: the referring line's rights
      {"carol@example.com", "[team@example.com]", false, false, ""},
      {"dave@example.com", "[team@example.com]", true, false, ""},
      {"bob@example.com", "[sub@example.com]", true, true, ""},  // sub -> team -> bob, team once
      {"zed@other.org", "[org@example.com]", true, true, "read"},
      {"zed@example.com", "[org@example.com]", true, false, ""},
      {"bob@example.com", "[ghost@example.com]", true, false, ""},  // member file missing
      {"bob@example.com", "[nobody@example.com]", true, false, ""},
      {"*@example.com", "[team@example.com]", true, true, "rw"},  // a pattern matches member lines
      {"sub*", "[team@example.com]", true, true, "r"},            // and references without expanding them
      {"*@nowhere.net", "[team@example.com]", true, false, ""},
  };
  for (const Case& C : Cases) {
    std::string Rights = "unset";
    EXPECT_EQ(IsGroupMember(C.User, C.Group, C.Recursive, &Rights), C.Member) << C.User << " in " << C.Group;
    EXPECT_EQ(Rights, C.Member ? C.Rights : "") << C.User << " in " << C.Group;
  }
}

TEST_F(UserGroupsTest, GroupsThatReferToEachOtherAreExpandedOnceAndLogged) {
  const auto Team = List("team@example.com");
  EXPECT_EQ(Team, (std::vector<std::string>{"bob@example.com;rw", "Alice Smith <alice@example.com>",
                                            "carol@example.com;r;"}));
  const auto Sub = List("[sub@example.com]");
  EXPECT_EQ(Sub, (std::vector<std::string>{"carol@example.com;x", "bob@example.com;rw", "Alice Smith <alice@example.com>"}));
  const auto Log = LogLines(Root, "maintenance");
  EXPECT_TRUE(std::any_of(Log.begin(), Log.end(), [](const std::string& L) {
    return L.find("refer to each other") != std::string::npos && L.find("sub@example.com") != std::string::npos;
  }));
  // Without recursion the reference is listed as it stands.
  EXPECT_EQ(List("team@example.com", false).back(), "[sub@example.com];r");
}

TEST_F(UserGroupsTest, MemberFilesStayInTheConfigurationFolder) {
  // A full path inside the configuration folder is that file.
  Group("inside", "inside.txt", "bob@example.com\n");
  TUserSetting Inside;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("inside@example.com", Inside, false));
  Inside.MailingListFile.Assign(CommandUnit::ConfigPath + "inside.txt");
  int32_t InsideIndex = AccountUnit::GetAccountIndex("example.com", "inside");
  ASSERT_TRUE(AccountUnit::SaveAccount("example.com", Inside, InsideIndex, "test"));
  EXPECT_EQ(List("inside@example.com"), std::vector<std::string>{"bob@example.com"});
  EXPECT_TRUE(IsGroupMember("bob@example.com", "[inside@example.com]", true, nullptr));
  // A full path elsewhere, and a ".." step, name no member file: nothing is
  // read from there, and an edit writes nothing there.
  std::ofstream(Root + "outside.txt", std::ios::binary) << "bob@example.com\n";
  for (const std::string& File : {Root + "outside.txt", std::string("../outside.txt"),
                                  std::string("sub/../../outside.txt")}) {
    SCOPED_TRACE(File);
    TUserSetting G = MakeUser("away", "", aaGroup);
    G.MailingListFile.Assign(File);
    int32_t Index = AccountUnit::GetAccountIndex("example.com", "away");
    ASSERT_TRUE(AccountUnit::SaveAccount("example.com", G, Index, "test"));
    TUserSetting Stored;
    ASSERT_TRUE(AccountUnit::GetLocalAccount("away@example.com", Stored, false));
    EXPECT_EQ(GetGroupFilename("away@example.com", Stored, true), "");
    AnsiStringsUnit::TAnsiStringList Members;
    GetGroupMembers("away@example.com", &Members, "", false, true, nullptr, 0, "", false, nullptr, false, "", 0, true);
    EXPECT_EQ(Members.Count(), 0);
    EXPECT_FALSE(IsGroupMember("bob@example.com", "[away@example.com]", true, nullptr));
    AddGroupMember("carol@example.com", "away@example.com", false, "", "");
    EXPECT_EQ(ReadAll(Root + "outside.txt"), "bob@example.com\n");
  }
}

TEST_F(UserGroupsTest, ListingFlagsAndDomains) {
  // Group accounts listed with bit 1 drop their members' own parameters;
  // bit 4 removes display names.
  EXPECT_EQ(List("team@example.com", true, gfDropOwnParams | gfNormalise),
            (std::vector<std::string>{"bob@example.com", "alice@example.com", "carol@example.com;r;"}));
  // A domain reference lists the domain's accounts with their names (quoted
  // when they hold a blank) and the reference's rights.
  EXPECT_EQ(List("org@example.com"), (std::vector<std::string>{"\"Zed Zulu\" <zed@other.org>;read",
                                                               "Yan <yan@other.org>;read",
                                                               "\"Test User\" <off@other.org>;read"}));
  EXPECT_EQ(List("org@example.com", true, 0, true).size(), 2u);  // users only: the disabled one is left out
  // Bracketed lines as plain members.
  EXPECT_EQ(List("org@example.com", true, gfBracketsPlain), (std::vector<std::string>{"[other.org];read"}));
  // A group without member file counts as a member only with bit 16.
  EXPECT_TRUE(List("nobody@example.com").empty());
  EXPECT_EQ(List("nobody@example.com", true, gfLocalGroupMember), (std::vector<std::string>{"nobody@example.com"}));
}

TEST_F(UserGroupsTest, DomainListingKindsAndExclusion) {
  TUserSetting Admin = MakeUser("boss");
  Admin.Properties.Admin = 1;
  Admin.ExcludeFlags = 4;
  Save("other.org", Admin);
  TUserSetting DomAdmin = MakeUser("chief");
  DomAdmin.DomainAdminType = 1;
  Save("example.com", DomAdmin);
  auto Listed = [](std::string_view Domain, TDomainListUsers Kind, uint8_t Mask, bool FirstLevel) {
    AnsiStringsUnit::TAnsiStringList L;
    EXPECT_TRUE(GetDomainMembers(Domain, &L, Kind, "", true, gfNormalise, Mask, FirstLevel));
    std::vector<std::string> V;
    for (int I = 0; I < L.Count(); ++I) V.push_back(L.Get(I));
    return V;
  };
  EXPECT_EQ(Listed("", dlAdmins, 0, true), (std::vector<std::string>{"boss@other.org"}));
  EXPECT_EQ(Listed("", dlDomainAdmins, 0, true), (std::vector<std::string>{"chief@example.com"}));
  EXPECT_EQ(Listed("other.org", dlDomain, 0, true),
            (std::vector<std::string>{"zed@other.org", "yan@other.org", "boss@other.org"}));
  EXPECT_EQ(Listed("other.org", dlDomain, 4, true).size(), 3u);  // the first level keeps everyone
  EXPECT_EQ(Listed("other.org", dlDomain, 4, false), (std::vector<std::string>{"zed@other.org", "yan@other.org"}));
  EXPECT_EQ(Listed("", dlAll, 0, true).size(), 5u + 3u);  // users of both domains
  EXPECT_TRUE(Listed("nowhere.net", dlDomain, 0, true).empty());
}

TEST_F(UserGroupsTest, HierarchyOfListedMembers) {
  AnsiStringsUnit::TAnsiStringList L;
  ASSERT_TRUE(GetGroupMembers("team@example.com", &L, "", false, true, nullptr, 0, "", false, nullptr, true, "", 0,
                              true));
  ASSERT_EQ(L.Count(), 3);
  EXPECT_EQ(static_cast<TGroupHierarchy*>(L.Objects(0))->Value, "");
  EXPECT_EQ(static_cast<TGroupHierarchy*>(L.Objects(2))->Value, "sub@example.com");
  L.ClearAndFree();
}

TEST_F(UserGroupsTest, ListsOfGroupsAndAddresses) {
  EXPECT_TRUE(IsGroupListMember("carol@example.com", "x@y.net;[TEAM@example.com]"));
  EXPECT_TRUE(IsGroupListMember("X@Y.net", "x@y.net;[team@example.com]"));
  EXPECT_TRUE(IsGroupListMember("anyone@other.org", "other.org"));  // a bare name is a whole domain
  EXPECT_FALSE(IsGroupListMember("dave@example.com", "x@y.net;[team@example.com]"));
  AnsiStringsUnit::TAnsiStringList L;
  GetGroupListMembers("x@y.net;[sub@example.com]", &L, "", false, 0, false, 0);
  EXPECT_EQ(L.Count(), 4);
}

TEST_F(UserGroupsTest, GroupsOfAnAddress) {
  Group("news", "news.txt", "bob@example.com\n", aaMailingList);
  AnsiStringsUnit::TAnsiStringList Aliases, Domains;
  EXPECT_EQ(GetUserGroups("robert@example.com", false, false, &Aliases, &Domains), "team@example.com;rw\r\n");
  EXPECT_EQ(Aliases.Count(), 1);
  EXPECT_EQ(Domains.Get(0), "example.com");
  EXPECT_EQ(GetUserGroups("carol@example.com", false, true), "sub@example.com;x");  // direct members only
  EXPECT_EQ(GetUserGroups("bob@example.com", true, true), "news@example.com;");
}

TEST_F(UserGroupsTest, EditingMemberFiles) {
  Group("ren", "ren.txt", "a@old.org;1;2\nb@old.org\nkeep@else.net\n// a note\n");
  const std::string File = CommandUnit::ConfigPath + "ren.txt";
  // Replace "*" + domain rewrites every matching line to the new domain,
  // keeping the parameters.
  EXPECT_TRUE(AddGroupMember("*@old.org", "ren@example.com", false, "*@new.org", ""));
  EXPECT_EQ(ReadAll(File), "keep@else.net\r\n// a note\r\nb@new.org\r\na@new.org;1;2\r\n");
  // An ordinary Replace rewrites only the last matching line; rights merge.
  EXPECT_TRUE(AddGroupMember("*@new.org", "ren@example.com", false, "z@new.org", "9"));
  EXPECT_EQ(ReadAll(File), "keep@else.net\r\n// a note\r\nb@new.org\r\nz@new.org;9;2\r\n");
  // Remove, then add a new member (no parameters).
  EXPECT_TRUE(AddGroupMember("B@NEW.org", "[ren@example.com]", true, "", ""));
  EXPECT_TRUE(AddGroupMember("new@example.com", "ren@example.com", false, "", ""));
  EXPECT_EQ(ReadAll(File), "keep@else.net\r\n// a note\r\nz@new.org;9;2\r\nnew@example.com\r\n");
  // Removing someone who is not there writes nothing; a group without file
  // refuses.
  EXPECT_FALSE(AddGroupMember("nobody@x.net", "ren@example.com", true, "", ""));
  EXPECT_FALSE(AddGroupMember("a@b.c", "nobody@example.com", false, "", ""));
  // A bracketed member is rewritten as a group reference.
  WriteFile("ren.txt", "[old@example.com];r\n");
  EXPECT_TRUE(AddGroupMember("old@example.com", "ren@example.com", false, "fresh@example.com", ""));
  EXPECT_EQ(ReadAll(File), "[fresh@example.com];r\r\n");
}

/// A small-files cache whose reads fail, as a disk error would.
class TFailingReadCache : public SmallFilesCacheUnit::TSmallFilesCache {
 public:
  bool GetFile(std::string_view, std::string& Data, bool, bool* pErr) override {
    Data.clear();
    if (pErr) *pErr = true;
    return false;
  }
};

TEST_F(UserGroupsTest, AnEditNeverWritesBackAListItCouldNotRead) {
  const std::string File = CommandUnit::ConfigPath + "team.txt";
  const std::string Before = ReadAll(File);
  TFailingReadCache Cache;
  SmallFilesCache = &Cache;
  EXPECT_FALSE(AddGroupMember("dave@example.com", "team@example.com", false, "", ""));
  SmallFilesCache = nullptr;
  EXPECT_EQ(ReadAll(File), Before);
  // Read through a working cache, the edit goes through it.
  SmallFilesCacheUnit::TSmallFilesCache Working;
  SmallFilesCache = &Working;
  EXPECT_TRUE(AddGroupMember("dave@example.com", "team@example.com", false, "", ""));
  EXPECT_TRUE(IsGroupMember("dave@example.com", "[team@example.com]", true, nullptr));
  SmallFilesCache = nullptr;
  Working.Terminate();
  EXPECT_NE(ReadAll(File).find("dave@example.com"), std::string::npos);
}

TEST(UserGroupsHelpers, NamesAndParameters) {
  EXPECT_EQ(GetGroupName("[a@b.c]"), "a@b.c");
  EXPECT_EQ(GetGroupName("x[a]y]"), "a");
  EXPECT_EQ(GetGroupName("plain"), "plain");
  EXPECT_EQ(GetGroupName("[open"), "open");
  EXPECT_TRUE(IsGroupName("[a]"));
  EXPECT_FALSE(IsGroupName("[a"));
  EXPECT_FALSE(IsGroupName(""));
  EXPECT_EQ(CreateGroupName("g@d"), "[g@d]");
  EXPECT_EQ(ReplaceUser("joe@old.org", "*@new.org"), "joe@new.org");
  EXPECT_EQ(ReplaceUser("joe@old.org", ""), "joe@old.org");
  EXPECT_EQ(ReplaceUser("joe@old.org", "ann@x.y"), "ann@x.y");
  EXPECT_EQ(MergeParams("1;2;3", "a;b"), "a;b;3");
  EXPECT_EQ(MergeParams("1", "a;b"), "a;b");
  EXPECT_EQ(MergeParams("", "a"), "a");
  EXPECT_EQ(MergeParams("1", ""), "1");
  TUserSetting U = MakeUser("me;alias");
  EXPECT_TRUE(CheckAccountSelfMember(U, "example.com", "[ME@example.com]"));
  EXPECT_FALSE(CheckAccountSelfMember(U, "example.com", "[alias@example.com]"));
}

}  // namespace
}  // namespace accounts_test
