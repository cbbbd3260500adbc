// The tag objects: item tag lists, the per-session tag cache, saving,
// renaming and deleting tags, link rows, on a real SQLite groupware store.

#include <gtest/gtest.h>

#include "GWVersitContacts_fixture.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWVersitUnit.h"

namespace {

using GWHelperUnit::TTag;
using GWHelperUnit::TTagNameList;
using GWHelperUnit::TTags;

// Each case starts from a fresh list and applies at most one edit; the first has no edit and
// checks only how the text is split and joined.
TEST(TagNameList, EditsKeepOrderAndIgnoreCase) {
  struct Case {
    const char* Text;
    const char* Op;  // "d" delete, "r" rename to "New", "a" add
    const char* Name;
    const char* Want;
  };
  // Blanks around names and empty entries disappear, and the rest is joined with ", ". A missing
  // name changes nothing, and adding "B" to "c, b" is ignored because "b" is already there.
  const Case Cases[] = {
      {"  One ,, Two,Three  ,", "", "", "One, Two, Three"},
      {"one, Two, three", "r", "TWO", "one, New, three"},
      {"b, a, c", "d", "C", "b, a"},
      {"c, b, a", "d", "b", "c, a"},
      {"c, b, a", "r", "missing", "c, b, a"},
      {"c, b, a", "d", "missing", "c, b, a"},
      {"c, b", "a", "B", "c, b"},
      {"c, b", "a", "z", "c, b, z"},
      {"", "a", "first", "first"},
  };
  for (const Case& C : Cases) {
    TTagNameList L(C.Text);
    if (std::string(C.Op) == "d") L.Delete(C.Name);
    if (std::string(C.Op) == "r") L.Rename(C.Name, "New");
    if (std::string(C.Op) == "a") L.Add(C.Name);
    EXPECT_EQ(L.GetText(), C.Want) << C.Text << " " << C.Op << " " << C.Name;
  }
}

class TagStoreTest : public gwtest::ContactStoreTest {
 protected:
  // Takes the last group session as the contact folder, so it holds as long as no test adds a
  // group session after that one.
  int FolderIndex() const { return static_cast<int>(Session->GroupSessions.size()) - 1; }
  // Imports a small vCard with an empty item id and returns the id of the new contact. The import
  // also stores its categories as tags, so the rename test can look up "Home" right away.
  std::string NewContact(const std::string& Name, const std::string& Categories) {
    return GWVersitUnit::vCardToGW(FolderSession, "",
                                   "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + Name + "\r\nCATEGORIES:" + Categories +
                                       "\r\nEND:VCARD\r\n",
                                   "");
  }
};

TEST_F(TagStoreTest, SaveNewAndExistingTags) {
  TTags::Init(*Session);
  std::string ID;
  // With no existing tag, Save inserts a row under the group of the given folder session and hands
  // back the new id in ID.
  TTag::Save(*Session, FolderIndex(), nullptr, "Blue", "", ID);
  ASSERT_EQ(ID.size(), 12u);
  EXPECT_EQ(gwtest::ScalarQuery("SELECT TagName FROM Tags WHERE TAG_ID = '" + ID + "'"), "Blue");
  EXPECT_EQ(gwtest::ScalarQuery("SELECT TAGGRP_ID FROM Tags WHERE TAG_ID = '" + ID + "'"), GroupID);

  TTag Existing(ID, "Blue");
  std::string Again;
  // With an existing tag, Save returns the same id and updates in place, so the table still holds
  // one row.
  TTag::Save(*Session, FolderIndex(), &Existing, "Blue", "", Again);
  EXPECT_EQ(Again, ID);
  EXPECT_EQ(gwtest::CountRows("Tags"), 1);

  std::string Bad;
  // 99 is beyond the group sessions: nothing is saved and the id stays empty.
  TTag::Save(*Session, 99, nullptr, "Red", "", Bad);
  EXPECT_EQ(Bad, "");
}

TEST_F(TagStoreTest, CacheLoadsOnceAndFollowsUpdates) {
  const std::string Item = NewContact("Tagged", "Work");
  ASSERT_FALSE(Item.empty());
  TTags::Init(*Session);
  std::string ID;
  TTags::GetTagID(*Session, FolderIndex(), ID, "work");
  ASSERT_EQ(ID.size(), 12u);

  // A tag added behind the cache's back is not seen until the group is
  // released.
  CalendarDB::DBDoQuery("INSERT INTO Tags (TAG_ID, TAGGRP_ID, TagName) VALUES ('t00000000001', '" + GroupID +
                        "', 'Late')");
  // The GetTagID call above has already loaded this group's tags, so the lookup is answered from
  // memory; after ReleaseTags the next one reads the table again.
  EXPECT_EQ(TTags::GetTag(*Session, FolderIndex(), "Late"), nullptr);
  EXPECT_TRUE(TTags::ReleaseTags(*Session, GroupID));
  ASSERT_NE(TTags::GetTag(*Session, FolderIndex(), "LATE"), nullptr);

  // The arguments are the new name, the id and the old name. The old name must stop matching, and
  // the new one must lead to the same object that was returned.
  TTag* Renamed = TTags::UpdateTag(*Session, FolderIndex(), "Office", ID, "Work");
  ASSERT_NE(Renamed, nullptr);
  EXPECT_EQ(TTags::GetTag(*Session, FolderIndex(), "Work"), nullptr);
  EXPECT_EQ(TTags::GetTag(*Session, FolderIndex(), "office"), Renamed);
  EXPECT_TRUE(TTags::DeleteTag(*Session, FolderIndex(), "Office"));
  EXPECT_FALSE(TTags::DeleteTag(*Session, FolderIndex(), "Office"));
  EXPECT_EQ(TTags::GetTag(*Session, 99, "Late"), nullptr);
}

TEST_F(TagStoreTest, RenameRewritesItemListsAndDeleteRemovesLinks) {
  const std::string A = NewContact("A", "Work, Home");
  const std::string B = NewContact("B", "home");
  const std::string C = NewContact("C", "Other");
  ASSERT_FALSE(A.empty());
  TTags::Init(*Session);
  TTag* Home = TTags::GetTag(*Session, FolderIndex(), "Home");
  ASSERT_NE(Home, nullptr);
  // Copied before the edits, so the later checks do not depend on the cached object.
  const std::string HomeID = Home->TagID;

  // A change of letter case alone still rewrites the items' lists.
  std::string ID;
  TTag::Save(*Session, FolderIndex(), Home, "HOME", "", ID);
  EXPECT_EQ(ID, HomeID);
  // The name is matched without regard to case and replaced where it stands: "Work, Home" becomes
  // "Work, HOME", and B's "home" changes as well.
  EXPECT_EQ(Item(A, "ItmCategory"), "Work, HOME");
  EXPECT_EQ(Item(B, "ItmCategory"), "HOME");
  EXPECT_EQ(Item(C, "ItmCategory"), "Other");
  EXPECT_EQ(gwtest::ScalarQuery("SELECT TagName FROM Tags WHERE TAG_ID = '" + HomeID + "'"), "HOME");

  // Sets every stamp to 1 as a marker; TouchItems must then move it only for items linked to the
  // tag, so C keeps its 1.
  CalendarDB::DBDoQuery("UPDATE ContactItem SET Itm_Modified = 1");
  TTag Stamp(HomeID, "HOME");
  EXPECT_TRUE(Stamp.TouchItems(*Session));
  EXPECT_NE(Item(A, "Itm_Modified"), "1");
  EXPECT_EQ(Item(C, "Itm_Modified"), "1");

  // Deleting the tag also takes its name out of the items' lists, so A keeps "Work" and B ends up
  // empty.
  EXPECT_TRUE(Stamp.DeleteTag(*Session, FolderIndex()));
  EXPECT_EQ(Item(A, "ItmCategory"), "Work");
  EXPECT_EQ(Item(B, "ItmCategory"), "");
  EXPECT_EQ(gwtest::CountRows("TagLinks", "TGLTAG_ID = '" + HomeID + "'"), 0);
  EXPECT_EQ(gwtest::CountRows("Tags", "TAG_ID = '" + HomeID + "'"), 0);

  EXPECT_TRUE(GWHelperUnit::DeleteItemTags(*Session, A));
  EXPECT_EQ(gwtest::CountRows("TagLinks", "TGLITM_ID = '" + A + "'"), 0);
  EXPECT_EQ(gwtest::CountRows("TagLinks", "TGLITM_ID = '" + C + "'"), 1);
  // No folder has this name, so C's link, the last one left, must stay. The quote in the name also
  // has to pass through the SQL intact.
  EXPECT_TRUE(GWHelperUnit::DeleteItemTagsForWholeFolder(*Session, GroupID, "Other's", false, ""));
  EXPECT_EQ(gwtest::CountRows("TagLinks"), 1);
  // The right folder plus an extra condition on the items: C meets both, and its link goes.
  EXPECT_TRUE(GWHelperUnit::DeleteItemTagsForWholeFolder(*Session, GroupID, "Contacts", false, "ItmClassifyAs = 'C'"));
  EXPECT_EQ(gwtest::CountRows("TagLinks"), 0);
}

}  // namespace
