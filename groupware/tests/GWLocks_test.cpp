// Item locks of Files folders: taken on the item row, honoured for every
// session of the holder and refused to other owners, kept after the
// holder's session ends, released by clearing the row; tickets act as
// their issuer. On SQLite and on the MariaDB test server.

#include "groupware/GWLocks.h"

#include <gtest/gtest.h>

#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/tests/GWAPIContacts_fixture.h"

namespace {

using namespace contactstest;

class LocksTest : public ContactsTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool UseMariaDB() const override { return GetParam(); }
  void SetUp() override {
    ContactsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StructureUnit::MailServer.GWSuperuser.Assign("gwadmin@example.com");
    StructureUnit::MailServer.GWSuperpass.Assign("Sup3r-Secret");
    GWAPIUnit::TicketSecret = "locks test ticket secret";
    Files = AddFolderSession("Files", "F", kAllRights, true);
    ASSERT_TRUE(Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass) VALUES ('doc1', '" +
                     GroupID + "', '" + OwnerID + "', 'Files', 'F')"));
    ASSERT_TRUE(Exec("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder, ItmClass) VALUES ('card1', '" +
                     GroupID + "', '" + OwnerID + "', 'Contacts', 'C')"));
  }
  void TearDown() override {
    GWAPIUnit::TicketSecret.clear();
    ContactsTest::TearDown();
  }
  static bool Exec(const std::string& SQL) { return CalendarDB::DBDoQuery(SQL); }
  /// Takes the lock of the document for Holder as a WebDAV client would.
  static void Lock(const std::string& Holder, const std::string& Token = "opaquelocktoken:1") {
    ASSERT_TRUE(Exec("UPDATE Event SET EvnLockOWN_ID = '" + Holder + "', EvnLockAppMask = 2, EvnLockHash = '" + Token +
                     "' WHERE EVN_ID = 'doc1'"));
  }
  static void Release() {
    ASSERT_TRUE(Exec("UPDATE Event SET EvnLockOWN_ID = '', EvnLockAppMask = 0, EvnLockHash = '' WHERE EVN_ID = 'doc1'"));
  }
  /// A second session, of the other owner (or of Owner), with the Files
  /// folder of the same group open.
  GWHelperUnit::TGWSessionObject* SecondSession(const std::string& Owner, const std::string& Mail, int& FI) {
    GWHelperUnit::TGWSessionObject* O = GWHelperUnit::CreateGWSessionObject(false);
    GWHelperUnit::TOwnerParams P;
    GWHelperUnit::SetSessionInfo(*O, Owner, Mail, StructureUnit::TUserSetting{}, P);
    CalendarCore::TGroupRights R;
    CalendarCore::ParseRights(R, kAllRights, false);
    GWHelperUnit::AddBlankGroup(*O, GroupID, OwnerID, R);
    O->GroupSessions.back().GroupType = GWHelperUnit::gtFolder;
    O->GroupSessions.back().GroupFolder = "Files";
    O->GroupSessions.back().FolderType = "F";
    FI = static_cast<int>(O->GroupSessions.size()) - 1;
    return O;
  }
  std::string Files;
};

TEST_P(LocksTest, LockTakenRefusedToOthersKeptAndReleased) {
  const int FI = IndexOf(Files);
  int BobFI = 0;
  GWHelperUnit::TGWSessionObject* Bob = SecondSession(OtherOwnerID, OtherEmail, BobFI);
  EXPECT_TRUE(GWLocks::ItemCanBeEdited(*S, FI, "doc1"));
  EXPECT_TRUE(GWLocks::ItemCanBeEdited(*Bob, BobFI, "doc1"));
  EXPECT_FALSE(GWLocks::ItemCanBeEdited(*S, FI, ""));

  Lock(OwnerID);
  std::string Hash, Holder;
  int32_t Mask = -1;
  ASSERT_TRUE(GWLocks::GetLockItemInfo(*S, FI, "doc1", Hash, Mask, Holder));
  EXPECT_EQ(Holder, OwnerID);
  EXPECT_EQ(Mask, 2);
  EXPECT_EQ(Hash, "opaquelocktoken:1");
  // The holder edits and deletes; the other owner's session may do neither.
  EXPECT_TRUE(GWLocks::ItemCanBeEdited(*S, FI, "doc1"));
  EXPECT_TRUE(GWLocks::IsLockingActionPossible(*S, FI, Holder, GWLocks::raDelete));
  EXPECT_FALSE(GWLocks::ItemCanBeEdited(*Bob, BobFI, "doc1"));
  EXPECT_FALSE(GWLocks::IsLockingActionPossible(*Bob, BobFI, Holder, GWLocks::raDelete));
  EXPECT_TRUE(GWLocks::ItemCanBeDeleted(*S, FI, "doc1"));
  EXPECT_FALSE(GWLocks::ItemCanBeDeleted(*Bob, BobFI, "doc1"));
  EXPECT_FALSE(GWLocks::ItemCanBeDeleted(*S, FI, ""));
  EXPECT_FALSE(GWLocks::IsLockingActionPossible(*S, FI, "", static_cast<GWLocks::TRevisionAction>(7)));
  // The attachment store refuses the other owner's edit request with 12.
  std::string Value = "text";
  ASSERT_EQ(GWAttachments::AddAttachmentObject(Bob->GroupSessions[BobFI], GroupID, "doc1",
                                               "AttName=a.txt&AttType=F&", Value),
            "a.txt");
  EXPECT_EQ(GWAttachments::ProcessAttachmentFile(Bob, BobFI, GroupID, "doc1", "a.txt", "LOCK"), "");
  EXPECT_EQ(Bob->LastError, 12);
  EXPECT_NE(GWAttachments::ProcessAttachmentFile(S, FI, GroupID, "doc1", "a.txt", "LOCK"), "");

  // The lock belongs to the owner, not to the session: when the holder's
  // session has ended, a new session of the holder still edits and the
  // other owner is still refused.
  const std::string OldSession = S->SessionID;
  ASSERT_TRUE(GWHelperUnit::RemoveGWSessionObject(OldSession));
  S = nullptr;
  int JaneFI = 0;
  GWHelperUnit::TGWSessionObject* Jane = SecondSession(OwnerID, Email, JaneFI);
  EXPECT_TRUE(GWLocks::ItemCanBeEdited(*Jane, JaneFI, "doc1"));
  EXPECT_FALSE(GWLocks::ItemCanBeEdited(*Bob, BobFI, "doc1"));

  Release();
  EXPECT_TRUE(GWLocks::ItemCanBeEdited(*Bob, BobFI, "doc1"));
  ASSERT_TRUE(GWLocks::GetLockItemInfo(*Bob, BobFI, "doc1", Hash, Mask, Holder));
  EXPECT_EQ(Holder, "");
  EXPECT_EQ(Mask, 0);
}

TEST_P(LocksTest, LocksCountOnlyInFilesFolders) {
  ASSERT_TRUE(Exec("UPDATE ContactItem SET ItmLockOWN_ID = '" + OtherOwnerID + "', ItmLockAppMask = NULL WHERE ITM_ID = 'card1'"));
  const int FI = IndexOf(FolderSession);
  EXPECT_FALSE(GWLocks::IsLockingEnabled(*S, FI));
  EXPECT_TRUE(GWLocks::ItemCanBeEdited(*S, FI, "card1"));
  std::string Hash, Holder;
  int32_t Mask = -1;
  ASSERT_TRUE(GWLocks::GetLockItemInfo(*S, FI, "card1", Hash, Mask, Holder));
  EXPECT_EQ(Holder, OtherOwnerID);
  EXPECT_EQ(Mask, 0);  // not set
  // An unknown item counts as unlocked; a bad index reads nothing.
  EXPECT_FALSE(GWLocks::GetLockItemInfo(*S, IndexOf(Files), "nothing'--", Holder));
  EXPECT_EQ(Holder, "");
  EXPECT_TRUE(GWLocks::ItemCanBeEdited(*S, IndexOf(Files), "nothing"));
  EXPECT_FALSE(GWLocks::IsLockingEnabled(*S, 99));
  EXPECT_FALSE(GWLocks::GetLockItemInfo(*S, 99, "doc1", Holder));
}

TEST_P(LocksTest, TicketSessionActsAsItsIssuer) {
  Lock(OwnerID);
  const std::string Ticket = GWAPIUnit::CreateTicket(Files, "rights=2&id=doc1");
  ASSERT_NE(Ticket, "");
  const std::string TicketFolder = GWAPIUnit::OpenTicket(Ticket);
  ASSERT_NE(TicketFolder, "");
  GWHelperUnit::TGWSessionObject* T = nullptr;
  int TI = 0;
  ASSERT_TRUE(GWHelperUnit::GetGroupSession(TicketFolder, T, TI));
  ASSERT_TRUE(T->Anonymous);
  EXPECT_EQ(GWLocks::GetMyOwnerID(*T, TI), OwnerID);
  EXPECT_TRUE(GWLocks::ItemCanBeEdited(*T, TI, "doc1"));
  Lock(OtherOwnerID);
  EXPECT_FALSE(GWLocks::ItemCanBeEdited(*T, TI, "doc1"));
  // Without an issuer the group's owner is the acting owner.
  T->GroupSessions[TI].TicketIssuer.clear();
  EXPECT_EQ(GWLocks::GetMyOwnerID(*T, TI), OwnerID);
  EXPECT_EQ(T->LastError, 2);
}

INSTANTIATE_TEST_SUITE_P(Stores, LocksTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "MariaDB" : "SQLite"; });

}  // namespace
