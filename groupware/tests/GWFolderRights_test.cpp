// Folder rights (shared folder lists, rights of one folder) and change
// notices between the open sessions of the process.

#include "GWFolders_fixture.h"

namespace gwfolders_test {
namespace {

using namespace GWFolders;

constexpr uint32_t kNone = CalendarCore::RightsBitSetMarker;  // an explicit empty bit set

class FolderRightsTest : public FolderStoreTest {
 protected:
  void SetUp() override {
    FolderStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    OwnerID = MakeOwner("ann@example.org", 1, GroupID);
    Viewer = Login("bob@example.org", "bob-owner");
  }
  /// The FDR_ID column of Viewer's list of Ann's group opened as Entry.
  std::vector<std::string> Listed(int Entry, const std::string& Filter = {}, const std::string& Link = {},
                                  TPlaceHolderHash* Hash = nullptr) {
    return ColumnOf(GetGWFolderList(*Viewer, Entry, false, "~ann@example.org", "", Link, Filter, Hash, "S"),
                    "FDR_ID");
  }
  std::string OwnerID, GroupID;
  TGWSessionObject* Viewer = nullptr;
};

TEST_P(FolderRightsTest, SharedListShowsOnlyFoldersTheRightsGrant) {
  for (const char* P : {"Shared", "Shared\\Sub", "Private", "Hidden", "Mine", "Mine\\Child", "Mine\\Child\\Leaf"})
    AddFolderRow(GroupID, P, "C");
  AddRight(GroupID, "Shared", "anyone", 0);               // preset: lookup and read
  AddRight(GroupID, "Private", "anyone", 2);               // preset: everything
  AddRight(GroupID, "Private", "BOB@example.org", kNone);  // the user himself: nothing (wins)
  AddRight(GroupID, "Mine", "anyone", kNone);
  AddRight(GroupID, "Mine", "bob@example.org", 2);
  AddRight(GroupID, "Mine\\Child", "anyone", kNone | CalendarCore::RightFolderRead);  // own rows replace inherited

  // No rights on the group root: only what the folder rows grant, and the
  // subfolders without rows of their own inherit.
  const int E = OpenEntry(*Viewer, GroupID, gtGroup, "~ann@example.org", kNone);
  EXPECT_EQ(Listed(E), (std::vector<std::string>{"~ann@example.org\\Mine", "~ann@example.org\\Shared",
                                                  "~ann@example.org\\Shared\\Sub"}));
  // The row whose rights won is the one listed.
  const std::string List = GetGWFolderList(*Viewer, E, false, "~ann@example.org", "", "", "", nullptr, "S");
  EXPECT_EQ(ColumnOf(List, "FrtEmail")[0], "bob@example.org");
  EXPECT_EQ(ColumnOf(List, "GrpShareType")[0], "S");

  // Lookup on the root reaches the folders without rows; Mine\Child and its
  // leaf stay hidden (own rows without lookup).
  Viewer->GroupSessions[E].Rights.Value = CalendarCore::RightsValue(0);
  EXPECT_EQ(Listed(E), (std::vector<std::string>{"~ann@example.org\\Hidden", "~ann@example.org\\Mine",
                                                  "~ann@example.org\\Shared", "~ann@example.org\\Shared\\Sub"}));
}

TEST_P(FolderRightsTest, RootRowsLinkFolderAndFilter) {
  for (const char* P : {"Shared", "Shared\\Sub", "Shared\\Sub\\Deep", "Shared\\Subway", "Cal"}) AddFolderRow(GroupID, P, "C");
  Exec("UPDATE Folders SET FdrType = 'E' WHERE FDR_ID = 'Cal'");
  // The root's rights in a list are those of the group entry.
  const int E = OpenEntry(*Viewer, GroupID, gtGroup, "~ann@example.org", CalendarCore::RightsValue(0));
  TGroupSession& G = Viewer->GroupSessions[E];
  G.GroupSubscribed = true;
  G.GroupLinkFolder = "Shared\\Sub";

  // A subscription to one folder: placeholder rows up to the root, then the
  // folder and its subfolders only.
  const std::string List =
      GetGWFolderList(*Viewer, E, false, "~ann@example.org", "", "Shared\\Sub", "", nullptr, "S");
  EXPECT_EQ(ColumnOf(List, "FDR_ID"),
            (std::vector<std::string>{"~ann@example.org\\Shared", "~ann@example.org", "~ann@example.org\\Shared\\Sub",
                                      "~ann@example.org\\Shared\\Sub\\Deep"}));
  EXPECT_EQ(ColumnOf(List, "FdrType"), (std::vector<std::string>{"X", "S", "C", "C"}));
  EXPECT_EQ(ColumnOf(List, "GrpLinkFolder")[2], "~ann@example.org\\Shared\\Sub");

  // The hash keeps root rows from being listed twice across groups.
  G.GroupLinkFolder.clear();
  G.GroupGlobal = true;
  TPlaceHolderHash Hash;
  EXPECT_EQ(Listed(E, "", "", &Hash).front(), "~ann@example.org");
  EXPECT_EQ(Listed(E, "", "", &Hash).front(), "~ann@example.org\\Cal");
  // A type filter lists no root rows.
  EXPECT_EQ(Listed(E, "E"), (std::vector<std::string>{"~ann@example.org\\Cal"}));
}

TEST_P(FolderRightsTest, GroupFoldersJoinOpenedGroupsAndResourceCalendars) {
  AddFolderRow(GroupID, "Shared", "C");
  AddFolderRow(GroupID, "Cal", "E");
  OpenEntry(*Viewer, "bob-group", gtPrimary, "", kNone | 0x1FF, true);
  OpenEntry(*Viewer, GroupID, gtGroup, "~ann@example.org", CalendarCore::RightsValue(0));
  Viewer->GroupSessions[1].GroupGlobal = true;
  OpenEntry(*Viewer, GroupID, gtResource, "Rooms", CalendarCore::RightsValue(0));
  OpenEntry(*Viewer, GroupID, gtGroup, "", kNone);  // no title: not listed
  const std::string Rows = GetGroupFolders(*Viewer, "");
  const std::string Table = "FDR_ID&\r\n" + Rows;
  EXPECT_EQ(ColumnOf(Table, "FDR_ID"), (std::vector<std::string>{"~ann@example.org", "~ann@example.org\\Cal",
                                                                   "~ann@example.org\\Shared", "Resources\\Cal"}));
  MailServer.GWResourcesDisableCalendarFolders = 1;
  EXPECT_EQ(ColumnOf("FDR_ID&\r\n" + GetGroupFolders(*Viewer, ""), "FDR_ID").size(), 3u);
}

TEST_P(FolderRightsTest, RightsComeFromTheDeepestFolderWithRows) {
  AddRight(GroupID, "", "anyone", 0);
  AddRight(GroupID, "L1\\L2", "bob@example.org", 1);
  AddRight(GroupID, "L1\\L2", "anyone", 2);
  AddRight(GroupID, "l1\\l2\\l3", "bob@example.org", 2);  // another path by case
  TGroupRights R;
  std::string Actual;

  ASSERT_TRUE(ProcessFolderRights(*Viewer, GroupID, "L1\\L2\\L3", R, &Actual));
  EXPECT_EQ(Actual, "L1\\L2");
  EXPECT_EQ(R.Value, CalendarCore::RightsValue(1));  // the user himself beats "anyone"
  EXPECT_TRUE(R.Write);
  EXPECT_FALSE(R.Admin);

  ASSERT_TRUE(ProcessFolderRights(*Viewer, GroupID, "L1", R, &Actual));
  EXPECT_EQ(Actual, "");
  EXPECT_EQ(R.Value, CalendarCore::RightsValue(0));
  EXPECT_TRUE(R.FolderRead);
  EXPECT_FALSE(R.Write);

  // Rows of the deepest folder that do not match the user end the search:
  // the root's "anyone" does not apply below them.
  AddRight(GroupID, "Other", "carl@example.org", 2);
  EXPECT_FALSE(ProcessFolderRights(*Viewer, GroupID, "Other\\X", R, &Actual));
  EXPECT_EQ(R.Value, 0u);
  EXPECT_EQ(Actual, "");
  // With Owner the first row of that folder applies, whoever it names.
  ASSERT_TRUE(ProcessFolderRights(*Viewer, GroupID, "Other\\X", R, &Actual, true));
  EXPECT_EQ(Actual, "Other");
  EXPECT_EQ(R.Value, CalendarCore::RightsValue(2));

  // Hostile paths stay data.
  EXPECT_EQ(GetSQLFolderHiearchy("a\\b'c"), "FRTFDR_ID = '' OR FRTFDR_ID = '" + DBTypes::FormatDBString("a\\b'c", CalendarDB::CalendarDBDetails) +
                                               "' OR FRTFDR_ID = 'a'");
  ASSERT_TRUE(ProcessFolderRights(*Viewer, GroupID, "x') OR ('1'='1", R, &Actual));
  EXPECT_EQ(Actual, "");
  EXPECT_EQ(R.Value, CalendarCore::RightsValue(0));
  // No rows at all.
  EXPECT_FALSE(ProcessFolderRights(*Viewer, "no-such-group", "A", R, &Actual));
}

TEST_P(FolderRightsTest, NoticesReachTheOtherSessions) {
  TGWSessionObject* Ann1 = Login("ann@example.org", OwnerID);
  TGWSessionObject* Ann2 = Login("ANN@example.org", OwnerID);
  TGWSessionObject* Carl = Login("carl@example.org", "carl-owner");
  OpenEntry(*Ann1, GroupID, gtPrimary, "", kNone | 0x1FF, true);
  OpenEntry(*Ann2, "ann-other-group", gtGroup, "x", kNone);
  OpenEntry(*Viewer, GroupID, gtGroup, "~ann@example.org", kNone);
  OpenEntry(*Carl, "unrelated", gtPrimary, "", kNone);
  auto Kinds = [](TGWSessionObject* S) {
    std::vector<int> K;
    for (const TDeferredAction& A : S->DeferredActions) K.push_back(A.Kind);
    S->DeferredActions.clear();
    return K;
  };

  // A subscription: the user's other session subscribes; the viewer only
  // notes the change; the notifying session does nothing but note it.
  NotifyFolderChange(*Ann1, GroupID, nftSubscribe, "", "", false);
  EXPECT_EQ(Kinds(Ann2), std::vector<int>{datSubscribe});
  EXPECT_TRUE(Kinds(Ann1).empty());
  EXPECT_TRUE(Kinds(Viewer).empty());
  EXPECT_EQ(Ann1->FolderRefresh, 1);
  EXPECT_EQ(Ann2->FolderRefresh, 1);
  EXPECT_EQ(Viewer->FolderRefresh, 1);
  EXPECT_EQ(Carl->FolderRefresh, 0);

  // A folder change: the sessions with the group open note it.
  NotifyFolderChange(*Ann1, GroupID, nftFolder, "", "", false);
  EXPECT_EQ(Viewer->FolderRefresh, 2);
  EXPECT_EQ(Ann2->FolderRefresh, 1);

  // An access-list change for one address logs that address out only.
  NotifyFolderChange(*Ann1, GroupID, nftACL, "bob@example.org", "", false);
  EXPECT_EQ(Kinds(Viewer), std::vector<int>{datLogout});
  EXPECT_TRUE(Kinds(Carl).empty());
  EXPECT_TRUE(Kinds(Ann2).empty());
  NotifyFolderChange(*Ann1, GroupID, nftACL, "anyone", "Sub", true);
  EXPECT_EQ(Kinds(Viewer), std::vector<int>{datLogout});  // the group matches, a shared group
  EXPECT_TRUE(Kinds(Carl).empty());                          // its group does not match, a folder is named

  NotifyFolderChange(*Ann1, GroupID, nftTags, "", "", false);
  EXPECT_EQ(Kinds(Viewer), std::vector<int>{datTags});

  // Sessions that ignore deferred actions get none, but still note the change.
  Ann2->IgnoreDeferredActions = true;
  const int Before = Ann2->FolderRefresh;
  NotifyFolderChange(*Ann1, GroupID, nftHolidays, "", "", false);
  EXPECT_TRUE(Kinds(Ann2).empty());
  EXPECT_EQ(Ann2->FolderRefresh, Before + 1);
}

TEST_P(FolderRightsTest, RefreshLeavesCurrentFolderSessionsAlone) {
  const int E = OpenEntry(*Viewer, GroupID, gtFolder, "", kNone);
  Viewer->GroupSessions[E].GroupInitFolder = "@@DEFAULT@@#C";
  Viewer->GroupSessions[E].GroupFolderRefresh = 3;
  Viewer->FolderRefresh = 3;
  int Index = E;
  CheckGroupFolderRefresh(*Viewer, Index);
  EXPECT_EQ(Index, E);
  EXPECT_EQ(Viewer->GroupSessions.size(), 1u);
  Index = 7;
  CheckGroupFolderRefresh(*Viewer, Index);
  EXPECT_EQ(Index, 7);
}

INSTANTIATE_TEST_SUITE_P(Backends, FolderRightsTest, ::testing::Values(Backend::SQLite, Backend::MariaDB),
                         BackendName);

}  // namespace
}  // namespace gwfolders_test
