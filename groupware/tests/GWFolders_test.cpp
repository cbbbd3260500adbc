// The folder store on a real groupware database: default folders, folder
// lists, folder rows and the path helpers.

#include "GWFolders_fixture.h"

namespace gwfolders_test {
namespace {

using namespace GWFolders;

// A new primary group gets its default folders when the owner is made, before any listing, so the
// count of six comes from MakeOwner alone. The second argument of MakeOwner picks the set: 0 gives
// all six, 1 gives none and 3 gives two.
TEST_P(FolderStoreTest, NewPrimaryGroupGetsTheSixDefaultFoldersOnce) {
  std::string GroupID;
  const std::string OwnerID = MakeOwner("ann@example.org", 0, GroupID);
  ASSERT_FALSE(GroupID.empty());
  EXPECT_EQ(Count("Folders"), 6);

  TGWSessionObject* S = Login("ann@example.org", OwnerID);
  // OpenEntry returns an index into the session's group entries, and the list functions take that
  // index together with the session. The rights value here is the marker plus the nine low bits.
  const int I = OpenEntry(*S, GroupID, gtPrimary, "", CalendarCore::RightsBitSetMarker | 0x1FF, true);
  const std::string List = GetGWFolderList(*S, I, true, "", "", "", "", nullptr, "U");
  // Comparing vectors checks the order too: rows come sorted by FDR_ID. The types below are read
  // by the same positions, so Calendar pairs with E and Files with F.
  EXPECT_EQ(ColumnOf(List, "FDR_ID"),
            (std::vector<std::string>{"Calendar", "Contacts", "Files", "Journal", "Notes", "Tasks"}));
  EXPECT_EQ(ColumnOf(List, "FdrType"), (std::vector<std::string>{"E", "C", "F", "J", "N", "T"}));
  // SetOf drops duplicates, so a set holding just "1" means that all six rows carry the flag.
  EXPECT_EQ(SetOf(ColumnOf(List, "Fdr_Default")), std::set<std::string>{"1"});
  EXPECT_EQ(SetOf(ColumnOf(List, "GrpShareType")), std::set<std::string>{"U"});
  EXPECT_EQ(SetOf(ColumnOf(List, "GrpLinkFolder")), std::set<std::string>{""});
  // Listing again neither repairs nor adds anything.
  EXPECT_EQ(GetGWFolderList(*S, I, true, "", "", "", "", nullptr, "U"), List);
  EXPECT_EQ(Count("Folders"), 6);

  // The flag variants: none, or only the calendar and the contacts.
  std::string G1, G3;
  MakeOwner("none@example.org", 1, G1);
  MakeOwner("two@example.org", 3, G3);
  // The first owner's six rows are still in the table, so these counts have to be limited to one
  // group.
  EXPECT_EQ(Count("Folders", "FDRGRP_ID = " + Q(G1)), 0);
  EXPECT_EQ(Count("Folders", "FDRGRP_ID = " + Q(G3) + " AND Fdr_Default = 1"), 2);
  EXPECT_TRUE(FolderExists(G3, "Calendar"));
  EXPECT_TRUE(FolderExists(G3, "Contacts"));
}

// The same empty group is listed by a stranger and then by its owner. The stranger has to come
// first: after the owner's listing the group is no longer empty and the zero count would prove
// nothing.
TEST_P(FolderStoreTest, OwnEmptyGroupIsFilledOnFirstListOtherGroupsAreNot) {
  std::string GroupID;
  const std::string OwnerID = MakeOwner("bob@example.org", 1, GroupID);
  ASSERT_EQ(Count("Folders"), 0);

  // Another account looking at the empty group creates nothing there.
  TGWSessionObject* Other = Login("eve@example.org", "someone");
  // This session's owner id, "someone", differs from the group's owner, and that keeps the listing
  // from filling the group.
  const int J = OpenEntry(*Other, GroupID, gtPrimary, "", CalendarCore::RightsValue(2));
  EXPECT_TRUE(CalendarCore::IsZeroRecords(GetGWFolderList(*Other, J, true, "", "", "", "", nullptr, "U")));
  EXPECT_EQ(Count("Folders"), 0);

  TGWSessionObject* S = Login("bob@example.org", OwnerID);
  const int I = OpenEntry(*S, GroupID, gtPrimary, "", CalendarCore::RightsBitSetMarker | 0x1FF, true);
  // The extra columns mix a usable name, an expression with parentheses and a column the list
  // already has. The expression is dropped without failing the call, and all six rows still come
  // back.
  const std::string List = GetGWFolderList(*S, I, true, "", "FdrDisplay, bogus(1), FDR_ID", "", "", nullptr, "U");
  ASSERT_EQ(ColumnOf(List, "FDR_ID").size(), 6u);
  const std::vector<std::string> Types = ColumnOf(List, "FdrType");
  const std::vector<std::string> Ids = ColumnOf(List, "FDR_ID");
  const std::vector<std::string> Defaults = ColumnOf(List, "Fdr_Default");
  // The three vectors are columns of one list, so index K means the same row in each. The row is
  // looked up by name, which keeps this check independent of the sort order.
  for (size_t K = 0; K < Ids.size(); ++K)
    if (Ids[K] == "Contacts") {
      EXPECT_EQ(Types[K], "C");
      EXPECT_EQ(Defaults[K], "1");
    }
  // Only plain extra columns are taken.
  EXPECT_EQ(List.find("bogus"), std::string::npos);
}

// Two contact folders exist and neither is the default, while the calendar already has one. The
// repair has to pick "Contacts" over "Friends", although "Friends" was added first, and must flag
// just one of them.
TEST_P(FolderStoreTest, MissingDefaultIsRepairedOncePerSession) {
  std::string GroupID;
  const std::string OwnerID = MakeOwner("cid@example.org", 1, GroupID);
  AddFolderRow(GroupID, "Friends", "C");
  AddFolderRow(GroupID, "Contacts", "C");
  AddFolderRow(GroupID, "Calendar", "E", 1);
  TGWSessionObject* S = Login("cid@example.org", OwnerID);
  const int I = OpenEntry(*S, GroupID, gtPrimary, "", CalendarCore::RightsBitSetMarker | 0x1FF, true);

  const std::string List = GetGWFolderList(*S, I, true, "", "", "", "", nullptr, "U");
  // This flag in the session is what limits the repair to one run; the second listing below
  // depends on it still being set.
  EXPECT_TRUE(S->DefaultsChecked);
  EXPECT_EQ(Count("Folders", "FdrType = 'C' AND Fdr_Default = 1"), 1);
  EXPECT_EQ(Count("Folders", "FDR_ID = 'Contacts' AND Fdr_Default = 1"), 1);
  // The list returned was read after the repair.
  const std::vector<std::string> Ids = ColumnOf(List, "FDR_ID"), Defaults = ColumnOf(List, "Fdr_Default");
  // Three rows, as before: the repair flags an existing folder and does not create the missing
  // kinds, such as Files. Sorted by name they are Calendar, Contacts, Friends, so index 1 is
  // Contacts.
  ASSERT_EQ(Ids.size(), 3u);
  EXPECT_EQ(Defaults[1], "1");  // Contacts

  // A second list of the same session does not repair again.
  Exec("UPDATE Folders SET Fdr_Default = 0 WHERE FdrType = 'C'");
  GetGWFolderList(*S, I, true, "", "", "", "", nullptr, "U");
  EXPECT_EQ(Count("Folders", "FdrType = 'C' AND Fdr_Default = 1"), 0);
  // RepairDefaultFolders itself refuses groups of other owners.
  S->OwnerID = "another";
  // No contact folder is flagged at this point, so there is something to repair and the false
  // result is a real refusal.
  EXPECT_FALSE(RepairDefaultFolders(*S, I, GetGWFolderList(*S, I, true, "", "", "", "", nullptr, "U")));
}

// The steps build on each other: the rows "A" and "A\B" made here serve the later checks for
// parameters, exact comparison, folder fields and lookup by address. Refused calls are followed by
// a count to show that they wrote nothing.
TEST_P(FolderStoreTest, AddChangeAndFindFolderRows) {
  std::string GroupID;
  const std::string OwnerID = MakeOwner("dan@example.org", 1, GroupID);
  TGWSessionObject* S = Login("dan@example.org", OwnerID);

  EXPECT_FALSE(AddGWFolder(S, GroupID, "A\\B", "C", "", false));  // no parent
  EXPECT_EQ(Count("Folders"), 0);
  EXPECT_FALSE(AddGWFolder(S, GroupID, "A", "", "", false));  // new without type
  // Each of these paths has an empty element: the whole path, the part before a leading backslash,
  // the part after a trailing one, or the part between two. A valid type is passed, so the path
  // alone causes the refusal.
  for (const char* Bad : {"", "\\A", "A\\", "A\\\\B"}) EXPECT_FALSE(AddGWFolder(S, GroupID, Bad, "C", "", false)) << Bad;
  EXPECT_EQ(Count("Folders"), 0);

  // The parameters are URL-encoded name=value pairs, decoded before they are stored:
  // "Shown%20name" becomes "Shown name".
  ASSERT_TRUE(AddGWFolder(S, GroupID, "A", "C", "FdrDisplay=Shown%20name", false));
  ASSERT_TRUE(AddGWFolder(S, GroupID, "A\\B", "E", "", false));
  // The parent column is derived from the path, "A\B" giving "A". Q builds the literal because
  // MariaDB by default reads a backslash in a string as an escape and SQLite does not.
  EXPECT_EQ(gwtest::ScalarQuery("SELECT FDR_PARENT FROM Folders WHERE FDR_ID = " + Q("A\\B")), "A");
  EXPECT_EQ(gwtest::ScalarQuery("SELECT FdrDisplay FROM Folders WHERE FDR_ID = 'A'"), "Shown name");
  EXPECT_FALSE(gwtest::ScalarQuery("SELECT Fdr_Created FROM Folders WHERE FDR_ID = 'A'").empty());

  // An existing folder with Default only gets the flag; the type stays.
  ASSERT_TRUE(AddGWFolder(S, GroupID, "A", "E", "", true));
  EXPECT_EQ(Count("Folders"), 2);
  EXPECT_EQ(gwtest::ScalarQuery("SELECT FdrType FROM Folders WHERE FDR_ID = 'A'"), "C");
  EXPECT_EQ(gwtest::ScalarQuery("SELECT Fdr_Default FROM Folders WHERE FDR_ID = 'A'"), "1");

  // Client parameters cannot move a folder to another group or reach other
  // columns; a folder-to-directory mapping needs an administrator.
  EXPECT_FALSE(AddGWFolder(S, GroupID, "A", "", "FDRGRP_ID=other&FdrParam=path%3D%2Ftmp&fdrparam=x", false));
  EXPECT_EQ(Count("Folders", "FDRGRP_ID = " + Q(GroupID)), 2);
  EXPECT_EQ(gwtest::ScalarQuery("SELECT FdrParam FROM Folders WHERE FDR_ID = 'A'"), "");
  S->Admin = true;
  // The same mapping now passes because the session is an administrator's. The inner "&" is
  // written as %26; unencoded it would end FdrParam after the path and make sync a parameter of
  // its own.
  ASSERT_TRUE(AddGWFolder(S, GroupID, "A", "", "FdrParam=path%3D%2Ftmp%26sync%3D1", false));
  EXPECT_EQ(gwtest::ScalarQuery("SELECT FdrParam FROM Folders WHERE FDR_ID = 'A'"), "path=/tmp&sync=1");

  // Quotes and backslashes in names are data.
  ASSERT_TRUE(AddGWFolder(S, GroupID, "O'Brien", "C", "", false));
  // The backslash makes this a child of "O'Brien", so that folder has to be added first. The rest
  // of the name would change the condition if it reached the statement unquoted.
  ASSERT_TRUE(AddGWFolder(S, GroupID, "O'Brien\\x' OR '1'='1", "C", "", false));
  EXPECT_TRUE(FolderExists(GroupID, "O'Brien\\x' OR '1'='1"));
  // Only the last element of the path is given, and that is no folder. Run as SQL, the OR part
  // would match every row and return true.
  EXPECT_FALSE(FolderExists(GroupID, "x' OR '1'='1"));

  // Paths are compared exactly, whatever the database's collation.
  EXPECT_TRUE(FolderExists(GroupID, "A"));
  EXPECT_FALSE(FolderExists(GroupID, "a"));
  // Common MariaDB collations ignore letter case and trailing spaces, so a plain comparison there
  // would find "A" for both "a" and "A ".
  EXPECT_FALSE(FolderExists(GroupID, "A "));
  EXPECT_FALSE(FolderExists("other-group", "A"));
  EXPECT_FALSE(AddGWFolder(S, GroupID, "a\\C", "C", "", false));  // parent "a" is not "A"

  // The row of the six info columns feeds the folder fields.
  std::string Line;
  // The order of these columns matters: UpdateFolderInfo reads the line by position, as created,
  // default, type, parameter, GAL and HAB.
  ASSERT_TRUE(FolderExists(GroupID, "A", "Fdr_Created,Fdr_Default,FdrType,FdrParam,FdrGAL,FdrHAB", &Line));
  TGroupSession G;
  G.GroupType = gtFolder;
  UpdateFolderInfo(G, Line);
  EXPECT_EQ(G.FolderType, "C");
  // The flag was set by the Default call on "A" further up, and the parameter below by the
  // administrator's call.
  EXPECT_TRUE(G.FolderDefault);
  EXPECT_GT(G.FolderCreated, 0);
  EXPECT_EQ(G.FolderParam, "path=/tmp&sync=1");
  EXPECT_FALSE(G.FolderFilesPath);  // only Files folders are mapped

  // The two special folders need no row: nobody added them, yet they are found. The line has a
  // fixed form with the type in third place, whatever columns are asked for.
  ASSERT_TRUE(FolderExists(GroupID, "@@trash@@", "x", &Line));
  EXPECT_EQ(Line, "&&U&&\r\n");
  ASSERT_TRUE(FolderExists(GroupID, "@@mycard@@", "x", &Line));
  EXPECT_EQ(Line, "&&C&&\r\n");

  // Another account's folders through its address.
  EXPECT_TRUE(UserFolderExists("dan@example.org\\A\\B"));
  EXPECT_TRUE(UserFolderExists("dan@example.org"));
  EXPECT_FALSE(UserFolderExists("dan@example.org\\Missing"));
  EXPECT_FALSE(UserFolderExists("nobody@example.org\\A"));
}

TEST_P(FolderStoreTest, FolderInfoOfMappedFilesFolder) {
  TGroupSession G;
  G.GroupType = gtFolder;
  // The path is encoded twice. Decoding the row's field once gives "path=...&sync=2", and decoding
  // the path value again gives "/srv/docs". Without the outer encoding the "&" before sync would
  // be taken as the end of the field.
  UpdateFolderInfo(G, "17&1&F&" + MimeUnit::URLEncode("path=" + MimeUnit::URLEncode("/srv/docs") + "&sync=2") +
                          "&1&0&\r\n");
  EXPECT_EQ(G.FolderCreated, 17);
  EXPECT_EQ(G.FolderType, "F");
  EXPECT_TRUE(G.FolderFilesPath);
  // A slash is added to the end of the mapped path, so "/srv/docs" becomes "/srv/docs/".
  EXPECT_EQ(G.FolderFilesFullPath, "/srv/docs/");
  EXPECT_EQ(G.FolderFilesSync, 2);
  EXPECT_TRUE(G.IsGAL);
  EXPECT_FALSE(G.IsHAB);
}

// Deleting "Top" has to take its whole subtree with the items, the rights and the linked group,
// and leave everything else in the same group.
TEST_P(FolderStoreTest, DeleteFolderTreeWithItemsAndRights) {
  std::string GroupID;
  const std::string OwnerID = MakeOwner("eli@example.org", 1, GroupID);
  // Not in the session table, so no folder session can be opened and the
  // items go by statement.
  TGWSessionObject S;
  S.SessionID = CalendarCore::GetNewSessionID();
  S.Email = "eli@example.org";
  S.OwnerID = OwnerID;
  const int I = OpenEntry(S, GroupID, gtPrimary, "", CalendarCore::RightsBitSetMarker | 0x1FF, true);
  // "Topper" begins with "Top" but is not below it; a prefix match without the backslash would
  // delete it too.
  for (const char* P : {"Top", "Top\\Mid", "Top\\Mid\\Low", "Topper", "Keep"}) AddFolderRow(GroupID, P, "C");
  // Adds one contact and one event to a folder. Four folders get a pair, two of them in the tree
  // of "Top", so two of each kind remain after the delete.
  auto Item = [&](const std::string& Folder) {
    Exec("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ItmFolder) VALUES (" + Q(CalendarCore::GetUniqueID()) + "," +
         Q(GroupID) + "," + Q(Folder) + ")");
    Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EvnFolder) VALUES (" + Q(CalendarCore::GetUniqueID()) + "," +
         Q(GroupID) + "," + Q(Folder) + ")");
  };
  for (const char* P : {"Top", "Top\\Mid\\Low", "Topper", "Keep"}) Item(P);
  AddRight(GroupID, "Top\\Mid", "anyone", 0);
  AddRight(GroupID, "Keep", "anyone", 0);
  // This group hangs on the subfolder "Top\Mid" through its link columns, so it has to go when the
  // folder above is deleted.
  Exec("INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpLink, GrpLinkFolder) VALUES ('sub1', 'x', " + Q(GroupID) +
       ", " + Q("Top\\Mid") + ")");

  // The value 4 leaves bits 0 and 1 clear, so rights rows and folder rows are deleted along with
  // the items.
  ASSERT_TRUE(DeleteGWFolder(S, I, "Top", 4));
  EXPECT_EQ(SetOf(ColumnOf(CalendarDB::DBOpenQueryGetResult("SELECT FDR_ID FROM Folders"), "FDR_ID")),
            (std::set<std::string>{"Topper", "Keep"}));
  EXPECT_EQ(Count("ContactItem"), 2);
  EXPECT_EQ(Count("Event"), 2);
  EXPECT_EQ(Count("FolderRights"), 1);
  EXPECT_EQ(Count("EventGroup", "GRP_ID = 'sub1'"), 0);
  EXPECT_EQ(S.Transaction->Index, 0);

  // Bits 0 and 1 keep the rights rows and the folder rows.
  ASSERT_TRUE(DeleteGWFolder(S, I, "Keep", 1 | 2 | 4));
  EXPECT_EQ(Count("Folders", "FDR_ID = 'Keep'"), 1);
  EXPECT_EQ(Count("FolderRights"), 1);
  EXPECT_EQ(Count("ContactItem", "ItmFolder = 'Keep'"), 0);
  // An empty path is refused rather than taken as the whole group, and so is an index without an
  // entry.
  EXPECT_FALSE(DeleteGWFolder(S, I, "", 4));
  EXPECT_FALSE(DeleteGWFolder(S, 5, "Keep", 4));
}

TEST_P(FolderStoreTest, ResourcesRowFollowsTheHeader) {
  TGWSessionObject* S = Login("fay@example.org", "own");
  const int I = OpenEntry(*S, "res-group", gtResource, "Rooms", 0);
  // The header decides which fields the added row has and in what order. FDR_ID gets "Resources",
  // FDRGRP_ID the entry's group, FdrType "C", and Fdr_Default stays empty but keeps its separator.
  std::string Data = "FDR_ID&FDRGRP_ID&FdrType&Fdr_Default&\r\n";
  ASSERT_TRUE(GetResourcesFolder(*S, I, Data));
  EXPECT_EQ(Data, "FDR_ID&FDRGRP_ID&FdrType&Fdr_Default&\r\nResources&res-group&C&&\r\n");
  EXPECT_FALSE(GetResourcesFolder(*S, 9, Data));
}

// Each TEST_P above runs once per backend; the path tests below are plain tests and run once.
INSTANTIATE_TEST_SUITE_P(Backends, FolderStoreTest, ::testing::Values(Backend::SQLite, Backend::MariaDB),
                         BackendName);

// ---- Path helpers (no database) --------------------------------------------------------

TEST(FolderPaths, ParentLastAndPatch) {
  struct {
    const char* Path;
    const char* Parent;
    const char* Last;
  } const Cases[] = {{"A\\B\\C", "A\\B", "C"}, {"A", "", "A"}, {"", "", ""}, {"A\\", "A", ""}};
  // Both helpers split at the last backslash. "A\" therefore has the parent "A" and an empty last
  // element, while "A" has no parent and is its own last element.
  for (const auto& C : Cases) {
    EXPECT_EQ(GetParentFolder(C.Path), C.Parent) << C.Path;
    EXPECT_EQ(GetLastFolderElement(C.Path), C.Last) << C.Path;
  }
  // PatchFolder changes its argument in place. The trash name is matched in full capitals only, so
  // "@@Trash@@" stays as it is.
  for (auto [In, Out] : {std::pair{".", ""}, {"@@TRASH@@", "@@trash@@"}, {"@@Trash@@", "@@Trash@@"}, {"A", "A"}}) {
    std::string F = In;
    PatchFolder(F);
    EXPECT_EQ(F, Out);
  }
  std::string F = "~ann@example.org\\Contacts", SF;
  EXPECT_TRUE(IsSharedAccountFolder(F, SF));
  EXPECT_EQ(SF, "ann@example.org\\Contacts");
  F = "Contacts";
  EXPECT_FALSE(IsSharedAccountFolder(F, SF));
  // A tilde with nothing after it names no account and is not a shared folder.
  F = "~";
  EXPECT_FALSE(IsSharedAccountFolder(F, SF));
}

TEST(FolderPaths, GroupFolderPicksTheLongestTitleOrTheLink) {
  TGWSessionObject S;
  // The index of each entry is its place in the calls below, from 0 for the primary group to 5 for
  // the folder, and the expected results use these numbers.
  auto Add = [&](TGroupType T, const char* Title, const char* Link) {
    TGroupSession G;
    G.GroupType = T;
    G.GroupTitle = Title;
    G.GroupLinkFolder = Link;
    S.GroupSessions.push_back(G);
  };
  Add(gtPrimary, "", "");
  Add(gtGroup, "Team", "");
  Add(gtGroup, "Team2", "");
  Add(gtResource, "Rooms", "");
  Add(gtGroup, "Team", "Docs");
  Add(gtFolder, "Team2\\X", "");

  std::string F = "Team2\\X\\Y";
  // Entry 5 has the longer matching title "Team2\X", but folder entries are not considered. Of
  // "Team" and "Team2" the longer one wins, and its title and the backslash are cut from F.
  EXPECT_EQ(GetGroupFolder(S, F, false), 2);
  EXPECT_EQ(F, "X\\Y");
  F = "Team\\A";
  EXPECT_EQ(GetGroupFolder(S, F, false), 1);  // first of equal length
  EXPECT_EQ(F, "A");
  F = "Team\\A";
  // Entries 1 and 4 share the title "Team"; the link "Docs" selects the second.
  EXPECT_EQ(GetGroupFolder(S, F, false, "Docs"), 4);
  F = "Team\\A";
  EXPECT_EQ(GetGroupFolder(S, F, false, "", true), 1);  // link matching with an empty link
  F = "Team\\A";
  // With true as the third argument only the resource entry is found. A failed search leaves F
  // unchanged, so the caller can go on using it.
  EXPECT_EQ(GetGroupFolder(S, F, true), -1);
  EXPECT_EQ(F, "Team\\A");
  F = "Rooms";
  EXPECT_EQ(GetGroupFolder(S, F, true), 3);
  EXPECT_EQ(F, "");
  F = "team\\A";
  EXPECT_EQ(GetGroupFolder(S, F, false), -1);
  F = "";
  EXPECT_EQ(GetGroupFolder(S, F, false), -1);

  std::vector<TGroupFolderMatch> All;
  // Unlike GetGroupFolder, this collects every match and compares titles as bare prefixes. "Team"
  // thus matches "Team2\X" with the rest "2\X", while "Team2" leaves "X" without the backslash.
  GetAllGroupFolders(S, "Team2\\X", All);
  ASSERT_EQ(All.size(), 3u);
  EXPECT_EQ(All[0].GroupIndex, 1);
  EXPECT_EQ(All[0].Folder, "2\\X");
  EXPECT_EQ(All[1].GroupIndex, 2);
  EXPECT_EQ(All[1].Folder, "X");

  // This is the way back from an entry and a folder to a full path. The primary group adds
  // nothing, a group adds its title, a resource group adds the fixed name "Resources" instead of
  // "Rooms", and an unknown index returns the folder unchanged.
  EXPECT_EQ(GetFullGroupFolder(S, 0, "A"), "A");
  EXPECT_EQ(GetFullGroupFolder(S, 1, "A"), "Team\\A");
  EXPECT_EQ(GetFullGroupFolder(S, 1, ""), "Team");
  EXPECT_EQ(GetFullGroupFolder(S, 3, "A"), "Resources\\A");
  EXPECT_EQ(GetFullGroupFolder(S, 99, "A"), "A");
}

}  // namespace
}  // namespace gwfolders_test
