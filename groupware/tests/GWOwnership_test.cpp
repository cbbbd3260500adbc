// Item ownership from a result row and by item id, on a real groupware
// store (SQLite file and the MariaDB test server): own items, another
// owner's, items of the session's first group, a shared folder of another
// group, a super-user session, the per-group-session cache and hostile ids.

#include <gtest/gtest.h>

#include <string>

#include "groupware/CalendarCore.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/tests/GWAPIContacts_fixture.h"

namespace {

using namespace GWHelperUnit;

class OwnershipTest : public contactstest::ContactsTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool UseMariaDB() const override { return GetParam(); }
  void SetUp() override {
    ContactsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    OtherGroupID = GetPrimaryGroup(OtherEmail, OtherOwnerID);
    ASSERT_FALSE(OtherGroupID.empty());
    Calendar = AddFolderSession("Calendar", "E", contactstest::kAllRights, true);
    // The other owner's calendar, shared with the session user.
    Shared = AddSharedFolder(*S, OtherGroupID, OtherOwnerID);
    AddEvent("e-own", GroupID, OwnerID);
    AddEvent("e-mate", GroupID, OtherOwnerID);
    AddEvent("s-other", OtherGroupID, OtherOwnerID);
    AddEvent("s-mine", OtherGroupID, OwnerID);
    AddEvent("s-blank", OtherGroupID, "");
    ASSERT_EQ(Count("Event"), 5) << CalendarDB::DBGetErrorString();
  }
  static std::string AddSharedFolder(TGWSessionObject& Session, const std::string& Group, const std::string& Owner) {
    CalendarCore::TGroupRights R;
    CalendarCore::ParseRights(R, contactstest::kReadOnly, false);
    AddBlankGroup(Session, Group, Owner, R);
    TGroupSession& F = Session.GroupSessions.back();
    F.GroupType = gtFolder;
    F.GroupFolder = "Calendar";
    F.FolderType = "E";
    return F.GroupSessionID;
  }
  static void AddEvent(const std::string& ID, const std::string& Group, const std::string& Owner) {
    CalendarDB::DBDoQuery("INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnTitle) VALUES ('" +
                          ID + "', '" + Group + "', '" + Owner + "', 'Calendar', 'E', 't')");
  }
  bool Match(const std::string& GroupSessionID, const std::string& ItemID) {
    return RecordOwnerIDMatch(*S, GroupSessionID, IndexOf(GroupSessionID), ItemID);
  }
  std::string OtherGroupID, Calendar, Shared;
};

TEST_P(OwnershipTest, RowOwnerOrFirstGroup) {
  CalendarCore::TResultFields EvnFields, ItmFields;
  CalendarCore::GetResultFields("EVN_ID&EVNOWN_ID&EVNGRP_ID&\r\n", EvnFields);
  CalendarCore::GetResultFields("ITM_ID&ITMOWN_ID&ITMGRP_ID&\r\n", ItmFields);
  const struct {
    const char* Name;
    std::string Line;
    bool Owned;
  } Cases[] = {
      {"own row", "1&" + OwnerID + "&" + OtherGroupID + "&", true},
      {"another owner in the first group", "2&" + OtherOwnerID + "&" + GroupID + "&", true},
      {"another owner in another group", "3&" + OtherOwnerID + "&" + OtherGroupID + "&", false},
      {"no owner, no group", "4&&&", false},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(IsItemOwner(*S, IndexOf(Calendar), C.Line, EvnFields), C.Owned) << C.Name;
    // The folder type chooses the columns: a contact folder reads ITM...
    EXPECT_FALSE(IsItemOwner(*S, IndexOf(FolderSession), C.Line, EvnFields)) << C.Name;
    EXPECT_EQ(IsItemOwner(*S, IndexOf(FolderSession), C.Line, ItmFields), C.Owned) << C.Name;
  }
  EXPECT_FALSE(IsItemOwner(*S, 99, "1&" + OwnerID + "&&", EvnFields));
  // A session without an owner id does not own rows without one.
  const std::string Saved = S->OwnerID;
  S->OwnerID.clear();
  EXPECT_FALSE(IsItemOwner(*S, IndexOf(Calendar), "4&&" + OtherGroupID + "&", EvnFields));
  S->OwnerID = Saved;
  S->Anonymous = true;
  EXPECT_FALSE(IsItemOwner(*S, IndexOf(Calendar), "1&" + OwnerID + "&&", EvnFields));
}

TEST_P(OwnershipTest, ByIdOwnItemsFirstGroupAndSharedFolder) {
  EXPECT_TRUE(Match(Calendar, "e-own"));
  EXPECT_TRUE(Match(Calendar, "e-mate"));       // the session's first group
  EXPECT_FALSE(Match(Calendar, "s-other"));     // not in this folder's group
  EXPECT_FALSE(Match(Shared, "s-other"));       // the other owner's item
  EXPECT_TRUE(Match(Shared, "s-mine"));         // put there by the session user
  EXPECT_FALSE(Match(Shared, "s-blank"));
  EXPECT_FALSE(Match(Shared, "missing"));
  EXPECT_FALSE(Match(Shared, ""));
  EXPECT_FALSE(RecordOwnerIDMatch(*S, Shared, 99, "s-mine"));
  // The caller's error code stays as it was.
  S->LastError = 3;
  EXPECT_FALSE(Match(Shared, "s-blank2"));
  EXPECT_EQ(S->LastError, 3);

  // Contacts: the ITM columns of the contact folder.
  CalendarDB::DBDoQuery("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder, ItmClass) VALUES "
                        "('c-own', '" + GroupID + "', '" + OwnerID + "', 'Contacts', 'C')");
  EXPECT_TRUE(Match(FolderSession, "c-own"));
  EXPECT_FALSE(Match(FolderSession, "e-own"));

  S->Anonymous = true;
  EXPECT_FALSE(Match(Shared, "s-mine"));
}

TEST_P(OwnershipTest, SuperUserSessionOwnsOnlyByItsGroups) {
  TGWSessionObject* Admin = CreateGWSessionObject(false);
  ASSERT_NE(Admin, nullptr);
  Admin->Super = Admin->Admin = true;  // the super-user, no account taken over: no owner id
  CalendarCore::TGroupRights R;
  CalendarCore::ParseRights(R, contactstest::kAllRights, true);
  AddBlankGroup(*Admin, GroupID, OwnerID, R);
  const std::string Other = AddSharedFolder(*Admin, OtherGroupID, OtherOwnerID);
  int Index = -1;
  ASSERT_TRUE(Admin->FindGroup(Other, Index));
  EXPECT_FALSE(RecordOwnerIDMatch(*Admin, Other, Index, "s-blank"));
  EXPECT_FALSE(RecordOwnerIDMatch(*Admin, Other, Index, "s-other"));
}

TEST_P(OwnershipTest, CacheOfOneEntryPerGroupSession) {
  const int Index = IndexOf(Calendar);
  EXPECT_TRUE(Match(Calendar, "e-own"));
  EXPECT_EQ(S->GroupSessions[static_cast<size_t>(Index)].OwnerItemCacheID, "e-own");
  // The row changes hands: the same id is answered from the cache.
  CalendarDB::DBDoQuery("UPDATE Event SET EVNOWN_ID = '" + OtherOwnerID + "', EVNGRP_ID = '" + OtherGroupID +
                        "' WHERE EVN_ID = 'e-own'");
  EXPECT_TRUE(Match(Calendar, "e-own"));
  // Another group session has a cache of its own and asks the store.
  const std::string Second = AddFolderSession("Calendar", "E", contactstest::kAllRights, true);
  EXPECT_FALSE(Match(Second, "e-own"));
  // Another id replaces the entry; the first id is then asked again.
  EXPECT_TRUE(Match(Calendar, "e-mate"));
  EXPECT_EQ(S->GroupSessions[static_cast<size_t>(Index)].OwnerItemCacheID, "e-mate");
  EXPECT_FALSE(Match(Calendar, "e-own"));
}

TEST_P(OwnershipTest, HostileIdsCannotChangeTheQuery) {
  for (const std::string ID :
       {"x' Or '1'='1", "x' Or EVNOWN_ID <> '", "x\\' Or 1=1 Or EVN_ID = \\'", "e-own' --", "e-own'; DROP TABLE Event; --",
        "') Or ('a'='a"}) {
    EXPECT_FALSE(Match(Calendar, ID)) << ID;
    EXPECT_FALSE(Match(Shared, ID)) << ID;
  }
  EXPECT_EQ(Count("Event"), 5);
  // A real id holding a quote is still found.
  AddEvent("q''uote", GroupID, OwnerID);
  EXPECT_TRUE(Match(Calendar, "q'uote"));
}

INSTANTIATE_TEST_SUITE_P(Stores, OwnershipTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "MariaDB" : "SQLite"; });

}  // namespace
