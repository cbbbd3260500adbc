// Contact ids of another account's group must not be read or changed through
// a folder session of this one, whatever rights that folder grants.

#include <gtest/gtest.h>

#include <string>

#include "groupware/GWAPIUnit.h"
#include "groupware/tests/GWAPIContacts_fixture.h"

namespace {

using contactstest::ContactsTest;

// Adds to the inherited fixture one contact with a location row, in group 'bobgroup' and owned by
// OtherOwnerID. The tests pass its id together with FolderSession and then check two things: what
// the call answers and which rows are left in the tables.
class ForeignContactTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    // A skip or a fatal assertion in the base SetUp returns only from that function, so the state
    // has to be tested here. Otherwise the inserts would run on a fixture that was not finished.
    if (IsSkipped() || HasFatalFailure()) return;
    // Written by SQL, so that no session of the other account is needed. The doubled quote is SQL
    // escaping: the stored name is Bob's own.
    ASSERT_TRUE(CalendarDB::DBDoQuery(
        "INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder, ItmClass, ItmClassifyAs) VALUES "
        "('bobcontact', 'bobgroup', '" + OtherOwnerID + "', 'Contacts', 'C', 'Bob''s own')"));
    ASSERT_TRUE(CalendarDB::DBDoQuery(
        "INSERT INTO ContactLocation (LCT_ID, LCTITM_ID, LctCity) VALUES ('bobloc', 'bobcontact', 'Oslo')"));
  }
  static std::string BobName() { return Value("Select ItmClassifyAs From ContactItem Where ITM_ID = 'bobcontact'"); }
};

TEST_F(ForeignContactTest, WritesThroughOwnFolderLeaveAnotherGroupsContactAlone) {
  // Jane holds every right on her own folder; Bob's contact is in Bob's group.
  EXPECT_EQ(GWAPIUnit::AddContactInfo(FolderSession, "ItmClassifyAs=Hijacked", "bobcontact", ""), "");
  // An empty id alone would fit other failures too; the code 3 ties the result to the refusal, and
  // SetItemTags has to report the same one below.
  EXPECT_EQ(S->LastError, 3);
  EXPECT_EQ(GWAPIUnit::AddvCard(FolderSession, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:X\r\nN:X;;;;\r\nEND:VCARD\r\n",
                                "bobcontact", ""),
            "");
  EXPECT_EQ(GWAPIUnit::AddContactLocation(FolderSession, "bobcontact", "LctCity=Rome", ""), "");
  EXPECT_EQ(GWAPIUnit::AddItemAttribute(FolderSession, "bobcontact", "v", "AtrType=x"), "");
  EXPECT_FALSE(GWAPIUnit::DeleteContactLocations(FolderSession, "bobcontact", ""));
  EXPECT_FALSE(GWAPIUnit::DeleteContact(FolderSession, "bobcontact", false, ";NORECOVERY"));
  EXPECT_FALSE(GWAPIUnit::DeleteItem(FolderSession, "bobcontact", false, ";NORECOVERY"));
  ASSERT_TRUE(CalendarDB::DBDoQuery(
      "INSERT INTO TagLinks (TGL_ID, TGLITM_ID, TGLTAG_ID) VALUES ('boblink', 'bobcontact', 'bobtag')"));
  // The link inserted just above must survive: a count of 1 afterwards shows that the old link was
  // not cleared and that none was added for "Mine".
  EXPECT_FALSE(GWAPIUnit::SetItemTags(FolderSession, "bobcontact", "Mine", ""));
  EXPECT_EQ(S->LastError, 3);
  EXPECT_EQ(Count("TagLinks", "TGLITM_ID = 'bobcontact'"), 1);

  EXPECT_EQ(BobName(), "Bob's own");
  // Asking for id and group together also catches a write that keeps the contact but moves it to
  // another group.
  EXPECT_EQ(Count("ContactItem", "ITM_ID = 'bobcontact' And ITMGRP_ID = 'bobgroup'"), 1);
  EXPECT_EQ(Count("ContactLocation", "LCTITM_ID = 'bobcontact'"), 1);
  EXPECT_EQ(Value("Select LctCity From ContactLocation Where LCT_ID = 'bobloc'"), "Oslo");
}

TEST_F(ForeignContactTest, ReadsThroughOwnFolderGiveNothingOfAnotherGroup) {
  EXPECT_EQ(GWAPIUnit::GetContactLocations(FolderSession, "bobcontact", ""), "");
  EXPECT_EQ(GWAPIUnit::GetvCard(FolderSession, "bobcontact", ""), "");
  // Unlike the two reads above, this one may return some text, as long as nothing of Bob's name is
  // in it.
  EXPECT_EQ(GWAPIUnit::GetContactInfo(FolderSession, "bobcontact", "").find("Bob"), std::string::npos);
}

// The counterpart of the refusals: code that turned down every write would pass the first test but
// fail here.
TEST_F(ForeignContactTest, OwnContactsStayWritable) {
  const std::string ID = GWAPIUnit::AddContactInfo(FolderSession, "ItmClassifyAs=Mine", "", "");
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(GWAPIUnit::AddContactInfo(FolderSession, "ItmClassifyAs=Renamed", ID, ""), ID);
  EXPECT_FALSE(GWAPIUnit::AddContactLocation(FolderSession, ID, "LctCity=Bergen", "").empty());
  EXPECT_NE(GWAPIUnit::GetContactLocations(FolderSession, ID, "").find("Bergen"), std::string::npos);
  EXPECT_TRUE(GWAPIUnit::DeleteContactLocations(FolderSession, ID, ""));
  EXPECT_TRUE(GWAPIUnit::DeleteContact(FolderSession, ID, false, ";NORECOVERY"));
  EXPECT_EQ(Count("ContactItem", "ITM_ID = '" + ID + "'"), 0);
  // Lock/Unlock around an import: a contact queued in the transaction is the
  // session's own and its follow-up write passes.
  ASSERT_TRUE(GWAPIUnit::Lock(S->SessionID));
  const std::string Queued = GWAPIUnit::AddContactInfo(FolderSession, "ItmClassifyAs=Q", "", "");
  ASSERT_FALSE(Queued.empty());
  EXPECT_EQ(GWAPIUnit::AddContactInfo(FolderSession, "ItmNickName=N", Queued, ""), Queued);
  EXPECT_TRUE(GWAPIUnit::Unlock(S->SessionID));
  // Read from the table after Unlock, so it shows that the second write, made with the id of the
  // queued contact, reached the same row.
  EXPECT_EQ(Value("Select ItmNickName From ContactItem Where ITM_ID = '" + Queued + "'"), "N");
}

}  // namespace
