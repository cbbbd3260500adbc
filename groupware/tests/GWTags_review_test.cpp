// Tags with awkward names: quotes, backslashes, percent signs and long
// names must be renamed and removed in every item that carries them.

#include <gtest/gtest.h>

#include "GWFolders_fixture.h"
#include "groupware/tests/gwapi_fixture.h"
#include "GWVersitContacts_fixture.h"
#include "db/CalendarDB.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWVersitUnit.h"

namespace {

using GWHelperUnit::TTag;
using GWHelperUnit::TTags;

// The tests write cards through the vCard import and read the effect back from the ItmCategory
// column and the TagLinks and Tags tables.
class TagNamesTest : public gwtest::ContactStoreTest {
 protected:
  // Index of the session's last group session, which the tag calls take beside the session. The
  // size is cast before the subtraction, so an empty list gives -1 and not a huge number.
  int FolderIndex() const { return static_cast<int>(Session->GroupSessions.size()) - 1; }
  // Returns the new item's id, which callers check for being empty. Categories goes into the card
  // unchanged: a comma separates two tags, and the caller must escape anything else.
  std::string NewContact(const std::string& Name, const std::string& Categories) {
    return GWVersitUnit::vCardToGW(FolderSession, "",
                                   "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + Name + "\r\nCATEGORIES:" + Categories +
                                       "\r\nEND:VCARD\r\n",
                                   "");
  }
};

// All passes share one store, so contacts of earlier passes are still there; each pass checks its
// own contact by id.
TEST_F(TagNamesTest, RenameAndDeleteReachItemsWhateverTheName) {
  const std::string Long(200, 'x');
  // Each name holds something that SQL text or a LIKE pattern may read differently: a closing
  // quote, an escape sign, a wildcard, or a doubled quote that could shrink to one. The last is
  // simply long.
  for (const std::string& Name : {std::string("O'Brien"), std::string("back\\slash"), std::string("50%"),
                                  std::string("two''quotes"), Long}) {
    SCOPED_TRACE(Name);
    // vCard text escapes a backslash by doubling it.
    std::string Card;
    // back\slash enters the card with two backslashes and must be found below under its plain name
    // with one.
    for (char C : Name) Card += C == '\\' ? std::string("\\\\") : std::string(1, C);
    const std::string A = NewContact("A", "Work, " + Card);
    ASSERT_FALSE(A.empty());
    // No Tags row is inserted here, so the lookup depends on the stored card. The contact must
    // therefore exist before these calls.
    TTags::Init(*Session);
    ASSERT_TRUE(TTags::ReleaseTags(*Session, GroupID));
    TTag* Tag = TTags::GetTag(*Session, FolderIndex(), Name);
    ASSERT_NE(Tag, nullptr);
    std::string ID;
    // ID goes in empty and must come back as the tag's own id: a rename keeps the tag and does not
    // make a second one.
    TTag::Save(*Session, FolderIndex(), Tag, Name + "2", "", ID);
    ASSERT_EQ(ID, Tag->TagID);
    // Only the matching entry changes: "Work, 50%" becomes "Work, 50%2".
    EXPECT_EQ(Item(A, "ItmCategory"), "Work, " + Name + "2");
    // The delete runs on a fresh object that has just the id and the new name, not on the pointer
    // from the lookup.
    TTag Renamed(ID, Name + "2");
    EXPECT_TRUE(Renamed.DeleteTag(*Session, FolderIndex()));
    // The separator goes with the name, so no comma is left behind "Work".
    EXPECT_EQ(Item(A, "ItmCategory"), "Work");
    EXPECT_EQ(gwtest::CountRows("TagLinks", "TGLTAG_ID = '" + ID + "'"), 0);
  }
}

TEST_F(TagNamesTest, DeletingATagLeavesAnotherGroupAlone) {
  const std::string A = NewContact("A", "Work");
  // The lower-case spelling shows that one tag covers both contacts whatever the letter case.
  const std::string B = NewContact("B", "work, Home");
  ASSERT_FALSE(A.empty());
  ASSERT_FALSE(B.empty());
  // Another group with a tag of the same name on one of its contacts.
  CalendarDB::DBDoQuery("INSERT INTO Tags (TAG_ID, TAGGRP_ID, TagName) VALUES ('t00000000009', 'g-other', 'Work')");
  // This item carries the same category text, so a delete that matched on the text alone would
  // empty it too.
  CalendarDB::DBDoQuery(
      "INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmCategory) VALUES ('i-other', 'g-other', "
      "'Contacts', 'Work')");
  CalendarDB::DBDoQuery("INSERT INTO TagLinks (TGL_ID, TGLITM_ID, TGLTAG_ID) VALUES ('l-other', 'i-other', "
                        "'t00000000009')");
  TTags::Init(*Session);
  // Both groups have a tag that matches WORK; the lookup must give the one of this session's
  // group.
  TTag* Work = TTags::GetTag(*Session, FolderIndex(), "WORK");
  ASSERT_NE(Work, nullptr);
  ASSERT_NE(Work->TagID, "t00000000009");
  EXPECT_TRUE(Work->DeleteTag(*Session, FolderIndex()));
  EXPECT_EQ(Item(A, "ItmCategory"), "");
  // "work, Home" loses its first entry together with the comma and the space after it.
  EXPECT_EQ(Item(B, "ItmCategory"), "Home");
  EXPECT_EQ(gwtest::ScalarQuery("SELECT ItmCategory FROM ContactItem WHERE ITM_ID = 'i-other'"), "Work");
  // The other group's link and tag row must both survive, not just its category text.
  EXPECT_EQ(gwtest::CountRows("TagLinks", "TGLTAG_ID = 't00000000009'"), 1);
  EXPECT_EQ(gwtest::CountRows("Tags", "TAG_ID = 't00000000009'"), 1);
}

}  // namespace

namespace gwfolders_test {
namespace {

using namespace GWFolders;

class RightsPrefixTest : public FolderStoreTest {};

// A folder whose name starts with another's does not inherit its rows, and
// the address of a row is matched without letter case.
TEST_P(RightsPrefixTest, PrefixPathsDoNotInherit) {
  std::string GroupID;
  MakeOwner("ann@example.org", 1, GroupID);
  TGWSessionObject* Viewer = Login("bob@example.org", "bob-owner");
  // The row with the empty path is what a folder falls back to when no closer row matches; it
  // gives right 0.
  AddRight(GroupID, "", "anyone", 0);
  AddRight(GroupID, "Top", "BOB@Example.ORG", 1);
  AddRight(GroupID, "a\\b", "Bob@example.org", 2);
  // "Topper" only shares letters with "Top", so it falls back to the empty path, while "Top\x"
  // lies below it and gets right 1. "a" is the parent of "a\b" and takes nothing from it: rights
  // pass down, not up.
  const struct {
    const char* Folder;
    const char* Actual;
    int Right;
  } Cases[] = {{"Topper", "", 0}, {"Top\\x", "Top", 1}, {"a\\bc", "", 0}, {"a\\b\\c", "a\\b", 2}, {"a", "", 0}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Folder);
    TGroupRights R;
    std::string Actual;
    // Actual receives the path of the folder whose row decided, which tells a fallback from a
    // match.
    ASSERT_TRUE(ProcessFolderRights(*Viewer, GroupID, C.Folder, R, &Actual));
    EXPECT_EQ(Actual, C.Actual);
    EXPECT_EQ(R.Value, CalendarCore::RightsValue(C.Right));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RightsPrefixTest, ::testing::Values(Backend::SQLite));

}  // namespace
}  // namespace gwfolders_test

namespace gwapitest {
namespace {

using namespace GWAPIUnit;

// The session list may not exist yet; that counts as no sessions.
int Sessions() { return GWHelperUnit::SessionObjects ? GWHelperUnit::SessionObjects->Count() : 0; }

TEST_F(GWAPITest, OddAddressesAndUnknownIds) {
  // Compared again after the failed logins and after the final logout, so neither may leave a
  // session behind.
  const int Before = Sessions();
  // Each failed login waits a moment on purpose: few cases.
  for (const std::string& Address : {std::string("jane@example.com\"'"),
                                     std::string(5000, 'j') + "@example.com"}) {
    SCOPED_TRACE(Address.substr(0, 40));
    EXPECT_EQ(LoginUser(Address, "wrong", "", "", nullptr), "");
  }
  EXPECT_EQ(LoginUser("jane@example.com", "", "", "", nullptr), "");
  EXPECT_EQ(Sessions(), Before);

  // Empty, half, made-up and overlong ids must all be answered with false.
  for (const std::string& ID : {std::string(), std::string("-"), std::string("abc-def"), std::string(4000, 'f')})
    EXPECT_FALSE(LogoutUser(ID)) << ID.substr(0, 20);

  // The super-user's session is used so that a refusal below comes from the address.
  const std::string SID = LoginUser(kSuper, kSuperPass, "", "", nullptr);
  ASSERT_FALSE(SID.empty());
  for (const std::string& Address : {std::string(), std::string("   "), std::string("'; drop table Owners; --")})
    EXPECT_FALSE(SubstituteUser(SID, Address)) << Address;
  EXPECT_TRUE(LogoutUser(SID));
  // The first logout ended the session, so the same id is now unknown.
  EXPECT_FALSE(LogoutUser(SID));
  EXPECT_EQ(Sessions(), Before);
}

// An owner made for an address with stray spaces is the owner that acting
// for the trimmed address finds: no second owner row.
TEST_F(GWAPITest, OwnerOfAPaddedAddressIsFoundAgain) {
  const std::string SID = LoginUser(kSuper, kSuperPass, "", "", nullptr);
  ASSERT_FALSE(SID.empty());
  // The address has spaces on both sides and capitals; the lookup below uses neither.
  const std::string Owner = CreateUser(SID, "  Odd@Nowhere.org ", 0);
  ASSERT_EQ(Owner.size(), 12u);
  ASSERT_TRUE(SubstituteUser(SID, "odd@nowhere.org"));
  EXPECT_EQ(Session(SID)->OwnerID, Owner);
  EXPECT_EQ(Count("Owners"), 1);
}

}  // namespace
}  // namespace gwapitest
