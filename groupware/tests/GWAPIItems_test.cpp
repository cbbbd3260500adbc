// Item operations of the groupware interface on contacts: deleting to the
// trash and out of it, emptying folders, rights, moving between folders and
// groups, and folder deletion taking its items along.

#include <gtest/gtest.h>

#include "Components/Lib/AnsiStringsUnit.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWFolders.h"
#include "groupware/tests/GWAPIContacts_fixture.h"

namespace {

using namespace contactstest;

// Runs deletions, moves and folder removal through the groupware functions, then reads the rows
// back with plain SQL, so the checks do not rest on the interface's own listing. The state
// followed is a contact's ItmFolder, ItmOriginalFolder, ITMGRP_ID and Itm_Deleted. Sessions live
// in the shared S, and each test adds further folder sessions with the rights it needs.
// GroupwareKeepDeletedItems is a global setting, so tests whose result depends on the trash set it
// before deleting.
class ItemOpsTest : public ContactsTest {
 protected:
  // Without a Session the contact is made through FolderSession and so lands in Contacts. Failure
  // shows as an empty ID.
  std::string NewContact(const std::string& Params, const std::string& Session = {}) {
    return GWAPIUnit::AddContactInfo(Session.empty() ? FolderSession : Session, Params, "", "");
  }
  std::string Column(const std::string& ID, const std::string& Col) {
    return Value("SELECT " + Col + " FROM ContactItem WHERE ITM_ID = '" + ID + "'");
  }
  std::string OpenTrash() { return GWAPIUnit::OpenFolder(PrimarySession(), "@@TRASH@@", false); }
  // Relies on the primary group being the first entry of S->GroupSessions, so other sessions have
  // to be added behind it.
  std::string PrimarySession() const { return S->GroupSessions[0].GroupSessionID; }
  // Only stores the folder's row and opens no session for it. A failed ASSERT_TRUE leaves just
  // this helper, and the calling test runs on.
  void AddFolderRow(const std::string& Group, const std::string& Folder, const std::string& Type) {
    ASSERT_TRUE(CalendarDB::DBDoQuery("INSERT INTO Folders (FDRGRP_ID, FDR_ID, FDR_PARENT, FdrType) VALUES ('" + Group +
                                      "', '" + Folder + "', '', '" + Type + "')"));
  }
};

TEST_F(ItemOpsTest, DeletedContactGoesToTheTrashAndIsRemovedFromThere) {
  StructureUnit::MailServer.GroupwareKeepDeletedItems = 1;
  // Stored contacts carry their class, which decides the kind in the trash.
  const std::string C = NewContact("ItmClassifyAs=Gone&ItmClass=C");
  ASSERT_FALSE(C.empty());
  // The location is a dependent row: it has to survive the move to the trash and vanish with the
  // final deletion.
  ASSERT_FALSE(GWAPIUnit::AddContactLocation(FolderSession, C, "LctType=H", "").empty());

  ASSERT_TRUE(GWAPIUnit::DeleteContact(FolderSession, C, false, ""));
  EXPECT_EQ(Column(C, "ItmFolder"), GWFolders::TrashFolder);
  EXPECT_EQ(Column(C, "ItmOriginalFolder"), "Contacts");
  // std::stoll throws on an empty string, so a deletion time that was never set fails the test as
  // well.
  EXPECT_GT(std::stoll(Column(C, "Itm_Deleted")), 0);
  EXPECT_EQ(Column(C, "ITMGRP_ID"), GroupID);
  EXPECT_EQ(Count("ContactLocation", "LCTITM_ID = '" + C + "'"), 1);

  const std::string Trash = OpenTrash();
  ASSERT_FALSE(Trash.empty());
  const auto IDs = GWAPIUnit::GetItemIdList(Trash, "", "", "", "C");
  ASSERT_EQ(IDs->Count(), 1);
  EXPECT_EQ(IDs->Strings(0), C);
  // The setting is still 1, but the session stands on the trash itself, so the same call now
  // removes the contact and its location.
  ASSERT_TRUE(GWAPIUnit::DeleteItem(Trash, C, false, ""));
  EXPECT_EQ(Count("ContactItem", "ITM_ID = '" + C + "'"), 0);
  EXPECT_EQ(Count("ContactLocation", "LCTITM_ID = '" + C + "'"), 0);
}

TEST_F(ItemOpsTest, EmptyingAFolderUsesTheTrashUnlessTold) {
  StructureUnit::MailServer.GroupwareKeepDeletedItems = 1;
  const std::string A = NewContact("ItmClassifyAs=A"), B = NewContact("ItmClassifyAs=B");
  const std::string Other = AddFolderSession("Clients", "C", kAllRights, true);
  AddFolderRow(GroupID, "Clients", "C");
  const std::string Kept = NewContact("ItmClassifyAs=K", Other);
  ASSERT_FALSE(Kept.empty());

  // An empty item ID means the whole folder of the session. A and B go to the trash, while the
  // contact in Clients must stay untouched.
  ASSERT_TRUE(GWAPIUnit::DeleteItem(FolderSession, "", false, ""));
  EXPECT_EQ(Count("ContactItem", "ItmFolder = '@@trash@@' AND ItmOriginalFolder = 'Contacts'"), 2);
  EXPECT_EQ(Count("ContactItem", "ItmFolder = 'Clients'"), 1);

  // Emptying the trash deletes for good.
  const std::string Trash = OpenTrash();
  // Of three stored contacts the two in the trash go, which leaves the one in Clients.
  ASSERT_TRUE(GWAPIUnit::DeleteItem(Trash, "", false, ""));
  EXPECT_EQ(Count("ContactItem"), 1);

  // ";NORECOVERY" deletes outright.
  ASSERT_TRUE(GWAPIUnit::DeleteItem(Other, "", false, ";NORECOVERY"));
  // A contact moved to the trash would still be counted here, so zero proves that its row is gone.
  EXPECT_EQ(Count("ContactItem"), 0);
  (void)A;
  (void)B;
}

TEST_F(ItemOpsTest, EmptyingAFolderNeedsTheDeleteRight) {
  StructureUnit::MailServer.GroupwareKeepDeletedItems = 1;
  NewContact("ItmClassifyAs=A");
  // A second session on the same folder, differing in its rights. The refusals below therefore
  // come from the session used, not from the folder.
  const std::string Reader = AddFolderSession("Contacts", "C", kReadOnly, false);
  EXPECT_FALSE(GWAPIUnit::DeleteItem(Reader, "", false, ""));
  EXPECT_EQ(S->LastError, 3);
  EXPECT_FALSE(GWAPIUnit::DeleteItem(Reader, "", false, ";NORECOVERY"));
  EXPECT_EQ(S->LastError, 3);
  EXPECT_EQ(Count("ContactItem", "ItmFolder = 'Contacts'"), 1);
  // Calls on a group session rather than a folder session are refused.
  EXPECT_FALSE(GWAPIUnit::DeleteItem(PrimarySession(), "", false, ""));
  EXPECT_EQ(GWAPIUnit::GetItemList(PrimarySession(), "", "", ""), "");
}

TEST_F(ItemOpsTest, MoveChecksTargetAndCondition) {
  const std::string C = NewContact("ItmClassifyAs=A");
  EXPECT_FALSE(GWAPIUnit::MoveItem(FolderSession, C, "Missing", false, nullptr, ""));
  // A target that does not exist gives error 7, an empty target name error 5.
  EXPECT_EQ(S->LastError, 7);
  EXPECT_FALSE(GWAPIUnit::MoveItem(FolderSession, C, "", false, nullptr, ""));
  EXPECT_EQ(S->LastError, 5);
  AddFolderRow(GroupID, "Clients", "C");
  // The condition carries a second statement. The move must be refused as a whole, and the count
  // of Owners further down shows that the DELETE never ran.
  EXPECT_FALSE(GWAPIUnit::MoveItem(FolderSession, "", "Clients", false, nullptr, "1=1; DELETE FROM Owners"));
  const std::string Reader = AddFolderSession("Contacts", "C", kReadOnly, false);
  // Gives the contact an owner and a group that are not the session's, so neither can speak for
  // the read-only session in the next move.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE ContactItem SET ITMOWN_ID = 'x', ITMGRP_ID = 'y' WHERE ITM_ID = '" + C + "'"));
  EXPECT_FALSE(GWAPIUnit::MoveItem(Reader, C, "Clients", false, nullptr, ""));
  EXPECT_EQ(S->LastError, 3);
  // Only the group is put back. The owner stays 'x', and the move through FolderSession still
  // succeeds.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE ContactItem SET ITMGRP_ID = '" + GroupID + "' WHERE ITM_ID = '" + C + "'"));
  EXPECT_EQ(Column(C, "ItmFolder"), "Contacts");
  EXPECT_GT(Count("Owners"), 0);

  // Inside the group: the folder changes, the group does not.
  ASSERT_TRUE(GWAPIUnit::MoveItem(FolderSession, C, "Clients", false, nullptr, ""));
  EXPECT_EQ(Column(C, "ItmFolder"), "Clients");
  EXPECT_EQ(Column(C, "ItmOriginalFolder"), "Contacts");
  EXPECT_EQ(Column(C, "ITMGRP_ID"), GroupID);
  // The folder session opened for the target is closed again.
  EXPECT_EQ(S->GroupSessions.size(), 3u);
}

TEST_F(ItemOpsTest, MoveOfAListMovesOnlyTheListedItems) {
  const std::string A = NewContact("ItmClassifyAs=A"), B = NewContact("ItmClassifyAs=B"),
                    C = NewContact("ItmClassifyAs=C");
  AddFolderRow(GroupID, "Clients", "C");
  const std::vector<std::string> List{A, C};
  // With an empty item ID the list alone chooses the items, so B, which it leaves out, stays in
  // Contacts.
  ASSERT_TRUE(GWAPIUnit::MoveItem(FolderSession, "", "Clients", false, &List, ""));
  EXPECT_EQ(Column(A, "ItmFolder"), "Clients");
  EXPECT_EQ(Column(B, "ItmFolder"), "Contacts");
  EXPECT_EQ(Column(C, "ItmFolder"), "Clients");
  const std::vector<std::string> None;
  // An empty list is a success that moves nothing. Were it taken for "no list given", B would end
  // up in Clients.
  ASSERT_TRUE(GWAPIUnit::MoveItem(FolderSession, "", "Clients", false, &None, ""));
  EXPECT_EQ(Column(B, "ItmFolder"), "Contacts");
}

TEST_F(ItemOpsTest, MoveIntoAnotherGroupSetsTheGroup) {
  const std::string C = NewContact("ItmClassifyAs=A");
  const std::string OtherGroup = GWHelperUnit::GetPrimaryGroup(OtherEmail, OtherOwnerID);
  ASSERT_FALSE(OtherGroup.empty());
  AddFolderRow(OtherGroup, "Shared", "C");
  CalendarCore::TGroupRights R;
  CalendarCore::ParseRights(R, kAllRights, true);
  // The other group must be open in this session, because the target path is looked up among its
  // groups by title.
  GWHelperUnit::AddBlankGroup(*S, OtherGroup, OtherOwnerID, R);
  // AddBlankGroup appends its entry, so back() is the group just added.
  S->GroupSessions.back().GroupType = GWHelperUnit::gtGroup;
  S->GroupSessions.back().GroupTitle = "~" + OtherEmail;

  // The target is the group's title, a single backslash and the folder's name.
  ASSERT_TRUE(GWAPIUnit::MoveItem(FolderSession, C, "~" + OtherEmail + "\\Shared", false, nullptr, ""));
  EXPECT_EQ(Column(C, "ITMGRP_ID"), OtherGroup);
  EXPECT_EQ(Column(C, "ItmFolder"), "Shared");
  EXPECT_EQ(Column(C, "ItmOriginalFolder"), "Contacts");
  // A move records the original folder just as a deletion does, but must not mark the contact as
  // deleted. Blank and "0" both count as unmarked.
  EXPECT_TRUE(Column(C, "Itm_Deleted").empty() || Column(C, "Itm_Deleted") == "0");
}

TEST_F(ItemOpsTest, DeletingAFolderTakesItsContacts) {
  for (const bool Keep : {true, false}) {
    SCOPED_TRACE(Keep);
    StructureUnit::MailServer.GroupwareKeepDeletedItems = Keep ? 1 : 0;
    // The first pass leaves its contact in the trash, which would spoil the count of zero in the
    // second.
    CalendarDB::DBDoQuery("DELETE FROM ContactItem");
    // Each pass deletes the folder, so its row has to be made anew.
    AddFolderRow(GroupID, "Clients", "C");
    const std::string Clients = AddFolderSession("Clients", "C", kAllRights, true);
    const std::string A = NewContact("ItmClassifyAs=A", Clients);
    ASSERT_FALSE(A.empty());
    GWAPIUnit::CloseFolder(Clients);

    ASSERT_TRUE(GWAPIUnit::DeleteFolder(PrimarySession(), "Clients", 0));
    EXPECT_EQ(Count("Folders", "FDR_ID = 'Clients'"), 0);
    if (Keep) {
      EXPECT_EQ(Column(A, "ItmFolder"), GWFolders::TrashFolder);
      EXPECT_EQ(Column(A, "ItmOriginalFolder"), "Clients");
    } else {
      EXPECT_EQ(Count("ContactItem"), 0);
    }
  }
}

TEST_F(ItemOpsTest, TrashRule) {
  const int I = IndexOf(FolderSession);
  // The first row is the one case that uses the trash. The others depart from it by the setting,
  // the parameter, the trash as current folder, or a folder mapped to files.
  struct Case {
    int Keep;
    const char* Params;
    const char* Folder;
    bool Mapped, Expected;
  } Cases[] = {
      {1, "", "Contacts", false, true},          {0, "", "Contacts", false, false},
      {1, ";NORECOVERY", "Contacts", false, false}, {1, "", "@@trash@@", false, false},
      {1, "", "Files", true, false},
  };
  for (const Case& C : Cases) {
    StructureUnit::MailServer.GroupwareKeepDeletedItems = C.Keep;
    // The open session is altered in place, so one index serves all cases without opening a folder
    // for each.
    S->GroupSessions[static_cast<size_t>(I)].GroupFolder = C.Folder;
    S->GroupSessions[static_cast<size_t>(I)].FolderFilesPath = C.Mapped;
    EXPECT_EQ(GWAPIUnit::TrashShouldBeUsed(*S, I, C.Params), C.Expected) << C.Folder << C.Params;
  }
  // An index beyond the open sessions answers false instead of reading past the list.
  EXPECT_FALSE(GWAPIUnit::TrashShouldBeUsed(*S, 99, ""));
}

}  // namespace
