// Contact operations of the groupware interface: vCard import with its
// rights and error codes, rows and locations, lists, the private-contact
// rule, deletion, tags, attribute values and time-zone blocks.

#include <gtest/gtest.h>

#include <algorithm>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/Base64.h"
#include "Components/Lib/SystemUnit.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/tests/GWAPIContacts_fixture.h"

namespace {

using namespace contactstest;

// Builds a version 3.0 card with FN as both display name and surname, and Jo as the first name.
// The values go in unescaped, so a semicolon or line break in them would change the structure of
// the card. Extra has to consist of whole lines ending in CRLF, because END:VCARD follows it
// directly.
std::string Card(const std::string& FN, const std::string& Mail, const std::string& Extra = {}) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + FN + "\r\nN:" + FN + ";Jo;;;\r\nEMAIL;TYPE=INTERNET,PREF:" + Mail +
         "\r\n" + Extra + "END:VCARD\r\n";
}

// Carries the image bytes as base64 text. The closing CRLF lets the result be passed as Extra to
// Card, alone or joined with further property lines.
std::string PhotoLine(const std::string& Jpeg) {
  return "PHOTO;ENCODING=b;TYPE=JPEG:" + Base64::Base64Encode(Jpeg) + "\r\n";
}

// Adds a shorthand for creating contacts to the shared fixture, whose SetUp gives each test a
// fresh store.
class ContactOpsTest : public ContactsTest {
 protected:
  // Creates a contact because the item id passed on is empty; with an id the same call would
  // update that row. Without a Session it uses the fixture's folder session, which has all rights.
  // The result is the new id and is not checked here.
  std::string NewContact(const std::string& Params, const std::string& Session = {}) {
    return GWAPIUnit::AddContactInfo(Session.empty() ? FolderSession : Session, Params, "", "");
  }
};

// ---- AddvCard ---------------------------------------------------------------------

TEST_F(ContactOpsTest, AddvCardChecksRightsAndSetsLastError) {
  // These rights cover folder lookup and reading, so the import must stop with error 3 before a
  // row is written.
  const std::string ReadOnly = AddFolderSession("Contacts", "C", kReadOnly, false);
  EXPECT_EQ(GWAPIUnit::AddvCard(ReadOnly, Card("Ann", "ann@example.org"), "", ""), "");
  EXPECT_EQ(S->LastError, 3);
  EXPECT_EQ(Count("ContactItem"), 0);

  // Replacing needs Modify or ownership: a contact of another owner in the
  // group of another session's first group is refused.
  const std::string ID = GWAPIUnit::AddvCard(FolderSession, Card("Ann", "ann@example.org"), "", "");
  ASSERT_FALSE(ID.empty());
  // Changes owner and group directly in the database, so that neither of them gives the session a
  // claim to the contact any more.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE ContactItem SET ITMOWN_ID = '" + OtherOwnerID +
                                    "', ITMGRP_ID = 'othergroup' WHERE ITM_ID = '" + ID + "'"));
  // The read-only preset plus bit 0x2, the Write right without Modify. That is enough to add a
  // contact but not to replace this one.
  const std::string WriteOnly = AddFolderSession("Contacts", "C", 0x80000062u, false);
  EXPECT_EQ(GWAPIUnit::AddvCard(WriteOnly, Card("Ann B", "ann@example.org"), ID, ""), "");
  EXPECT_EQ(S->LastError, 3);
  // The refused card was named "Ann B", so the old name proves that the row was left alone.
  EXPECT_EQ(Value("SELECT ItmClassifyAs FROM ContactItem WHERE ITM_ID = '" + ID + "'"), "Ann");

  // This id does not belong to the session S, so just the empty result is checked. The next id
  // starts with the id of S but names no open group session, and there the failure shows up as
  // error 6 on S.
  EXPECT_EQ(GWAPIUnit::AddvCard("nosuchsession-1", Card("Ann", "a@b.c"), "", ""), "");
  EXPECT_EQ(GWAPIUnit::AddvCard(S->SessionID + "-notopen", Card("Ann", "a@b.c"), "", ""), "");
  EXPECT_EQ(S->LastError, 6);
}

// Importing the same card twice must give two ids and two rows: a card passed without an item id
// is not matched against stored contacts by name or address.
TEST_F(ContactOpsTest, AddvCardStoresEachCallAsANewContact) {
  const std::string A = GWAPIUnit::AddvCard(FolderSession, Card("Jane Roe", "jane.roe@example.org"), "", "");
  const std::string B = GWAPIUnit::AddvCard(FolderSession, Card("Jane Roe", "jane.roe@example.org"), "", "");
  ASSERT_FALSE(A.empty());
  ASSERT_FALSE(B.empty());
  EXPECT_NE(A, B);
  EXPECT_EQ(Count("ContactItem", "ItmClassifyAs = 'Jane Roe' AND ITMGRP_ID = '" + GroupID +
                                     "' AND ItmFolder = 'Contacts' AND ITMOWN_ID = '" + OwnerID + "'"),
            2);
  EXPECT_EQ(Count("ContactLocation", "LCTITM_ID = '" + A + "' AND LctEmail1 = 'jane.roe@example.org'"), 1);
  // The steps of the import itself do not count as edits, so a new contact starts at 0.
  EXPECT_EQ(Value("SELECT Itm_EditCounter FROM ContactItem WHERE ITM_ID = '" + A + "'"), "0");
}

TEST_F(ContactOpsTest, AddvCardReducesALargePhotoWhenStoringIt) {
  std::string Photo = MakeJPEG(600, 400, true, 30);
  // Forces the data to 200000 bytes, above the limit of 131072 that the fixture sets for card
  // photos. Zero bytes behind the end of a JPEG do not disturb decoding, so the picture stays
  // usable while its size calls for a reduction.
  Photo.resize(200000, '\0');
  const std::string ID =
      GWAPIUnit::AddvCard(FolderSession, Card("Pic Ture", "pic@example.org", PhotoLine(Photo)), "", "");
  ASSERT_FALSE(ID.empty());
  const std::string Stored = SystemUnit::LoadFileToString(ItemDir(ID) + "ContactPicture.jpg", false, true);
  int W = 0, H = 0;
  ASSERT_TRUE(JPEGSize(Stored, W, H));
  // 600 x 400 comes back as 300 x 200: both sides are halved and the 3:2 proportion is kept.
  EXPECT_EQ(W, 300);
  EXPECT_EQ(H, 200);
  const std::string List = GWAPIUnit::GetAttachmentList(FolderSession, ID, "ContactPicture.jpg", "");
  EXPECT_NE(List.find("ContactPicture.jpg&P&"), std::string::npos) << List;
  // The list must report the size of the reduced file on disk, not the 200000 bytes that came with
  // the card.
  EXPECT_NE(List.find("&" + std::to_string(Stored.size()) + "&"), std::string::npos) << List;
}

TEST_F(ContactOpsTest, AddvCardWhoseCommitFailsLeavesNoRowsAndNoFiles) {
  // The location insert fails inside the commit, so the whole batch rolls
  // back; the photo written meanwhile must go as well.
  ASSERT_TRUE(CalendarDB::DBDoQuery("DROP TABLE ContactLocation"));
  // A small picture below the size limit, so the commit is the step that fails here and not the
  // handling of the photo.
  std::string Photo = MakeJPEG(40, 40, false);
  EXPECT_EQ(GWAPIUnit::AddvCard(FolderSession, Card("Lost", "lost@example.org", PhotoLine(Photo)), "", ""), "");
  EXPECT_EQ(S->LastError, 10);
  EXPECT_EQ(Count("ContactItem"), 0);
  EXPECT_EQ(Count("ItemAttributes"), 0);
  EXPECT_TRUE(AttachmentFiles().empty());
  // AttachmentFiles reports regular files and would miss an empty folder. This check also fails
  // when the directory of the item or of its group is left behind.
  EXPECT_TRUE(fs::is_empty(Root / "attachments")) << "item directory left behind";
}

TEST_F(ContactOpsTest, ContactBeingCreatedCanBeCompletedWithTheWriteRightAlone) {
  // An import writes the row, then its tags and closing call, before the
  // commit; a session with the Write right but no Modify right may do so.
  const std::string WriteOnly = AddFolderSession("Contacts", "C", 0x80000062u, false);
  // Holds the transaction open across the next three calls, so the contact still counts as being
  // created while its tags are written.
  GWHelperUnit::TransactionLock(*S);
  const std::string ID = GWAPIUnit::AddContactInfo(WriteOnly, "ItmClassifyAs=New", "", "");
  ASSERT_FALSE(ID.empty());
  EXPECT_TRUE(GWAPIUnit::SetItemTags(WriteOnly, ID, "A, B", ";NOEDITCOUNTER"));
  // The closing call has an id but no columns. It must be accepted under the Write right alone and
  // return the same id.
  EXPECT_EQ(GWAPIUnit::AddContactInfo(WriteOnly, "", ID, ""), ID);
  ASSERT_TRUE(GWHelperUnit::TransactionUnlock(*S, false));
  EXPECT_EQ(Value("SELECT ItmCategory FROM ContactItem WHERE ITM_ID = '" + ID + "'"), "A, B");
  // Once stored, changing someone else's contact still needs Modify.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE ContactItem SET ITMOWN_ID = 'x', ITMGRP_ID = 'y'"));
  // The same session and the same contact as before, but the row is now committed and has a
  // foreign owner and group, so the Write right no longer suffices.
  EXPECT_EQ(GWAPIUnit::AddContactInfo(WriteOnly, "ItmNickName=N", ID, ""), "");
  EXPECT_EQ(S->LastError, 3);
}

// ---- Rows ---------------------------------------------------------------------------

TEST_F(ContactOpsTest, UpdatesCountEditsUnlessAskedNotTo) {
  // The NOW option replaces the clock, which makes the time columns predictable: the creation time
  // must be exactly 1000.
  const std::string ID = GWAPIUnit::AddContactInfo(FolderSession, "ItmClassifyAs=First", "", ";NOW=1000");
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Value("SELECT Itm_Created FROM ContactItem WHERE ITM_ID = '" + ID + "'"), "1000");
  // One update with the counter and modification time expected after it. The steps build on each
  // other: the first gives 1 and 2000, the second asks for no edit count and leaves both as they
  // were, and the third gives 2 and 4000. Reordering them breaks the expected values.
  struct Step {
    const char* Options;
    const char* Counter;
    const char* Modified;
  } Steps[] = {{";NOW=2000", "1", "2000"}, {";NOW=3000;NOEDITCOUNTER", "1", "2000"}, {";NOW=4000", "2", "4000"}};
  for (const Step& St : Steps) {
    EXPECT_EQ(GWAPIUnit::AddContactInfo(FolderSession, "ItmNickName=N", ID, St.Options), ID);
    EXPECT_EQ(Value("SELECT Itm_EditCounter FROM ContactItem WHERE ITM_ID = '" + ID + "'"), St.Counter) << St.Options;
    EXPECT_EQ(Value("SELECT Itm_Modified FROM ContactItem WHERE ITM_ID = '" + ID + "'"), St.Modified) << St.Options;
  }
  // ";XPARAMS=" supplies the extra columns instead of the edit counter.
  EXPECT_EQ(GWAPIUnit::AddContactInfo(FolderSession, "ItmNickName=X", ID,
                                      ";XPARAMS=" + MimeUnit::URLEncodePath("Itm_Deleted=77")),
            ID);
  // The counter stays at 2 from the last step while Itm_Deleted takes the value 77. The query
  // joins strings with ||, which works on the SQLite store used here; MySQL by default reads it as
  // a logical OR.
  EXPECT_EQ(Value("SELECT Itm_Deleted || '/' || Itm_EditCounter FROM ContactItem WHERE ITM_ID = '" + ID + "'"), "77/2");
  // ... but never the id, group or owner: those change only by a move.
  EXPECT_EQ(GWAPIUnit::AddContactInfo(FolderSession, "ItmNickName=Y", ID,
                                      ";XPARAMS=" + MimeUnit::URLEncodePath("ITMGRP_ID=elsewhere&itmown_id=x&"
                                                                            "Itm_Deleted=78&ITM_ID=other")),
            ID);
  // The three protected columns are dropped without failing the call, and Itm_Deleted=78 from the
  // same list is still applied. The lower-case itmown_id shows that the check ignores case.
  EXPECT_EQ(Value("SELECT ITMGRP_ID || '/' || ITMOWN_ID || '/' || Itm_Deleted FROM ContactItem WHERE ITM_ID = '" +
                  ID + "'"),
            GroupID + "/" + OwnerID + "/78");
  // Column names come from the schema only.
  EXPECT_EQ(GWAPIUnit::AddContactInfo(FolderSession, "NoSuchColumn=1", ID, ""), "");
  // An unknown column refuses the whole update with error 4 instead of being skipped.
  EXPECT_EQ(S->LastError, 4);
}

TEST_F(ContactOpsTest, PrivateContactOfAnotherOwnerIsHiddenWithoutAdminRight) {
  const std::string Mine = NewContact("ItmClassifyAs=Mine&ItmShareType=P");
  const std::string Theirs = NewContact("ItmClassifyAs=Theirs&ItmShareType=C");
  const std::string Open = NewContact("ItmClassifyAs=Open&ItmShareType=U");
  // All three contacts were created under the fixture's owner. Handing two of them over in the
  // database leaves one private contact of the session's own, one restricted and one open contact
  // of somebody else.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE ContactItem SET ITMOWN_ID = '" + OtherOwnerID + "' WHERE ITM_ID IN ('" +
                                    Theirs + "', '" + Open + "')"));
  // This session has read and write bits but not the full set, and it is not marked as owner of
  // the group. It still runs under the fixture's owner id, which is why the private contact "Mine"
  // stays readable below.
  const std::string Reader = AddFolderSession("Contacts", "C", 0x80000072u, false);
  EXPECT_EQ(GWAPIUnit::GetContactInfo(Reader, Theirs, ""), "");
  EXPECT_EQ(S->LastError, 3);
  EXPECT_NE(GWAPIUnit::GetContactInfo(Reader, Open, "").find("Open"), std::string::npos);
  EXPECT_NE(GWAPIUnit::GetContactInfo(Reader, Mine, "").find("Mine"), std::string::npos);
  // The folder session has all rights, so the contact refused to the reader above is shown here.
  EXPECT_NE(GWAPIUnit::GetContactInfo(FolderSession, Theirs, "").find("Theirs"), std::string::npos);

  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE ContactItem SET ItmLockOWN_ID = '" + OtherOwnerID + "' WHERE ITM_ID = '" +
                                    Open + "'"));
  // The extended form appends a column with the address of the owner who holds the lock. Rows
  // separate fields with & and end in CRLF, and values are URL-encoded, so the @ of the address
  // appears as %40.
  const std::string Ext = GWAPIUnit::GetContactInfo(FolderSession, Open, "Revision_Extended=1");
  EXPECT_NE(Ext.find("&itmlockown_email&\r\n"), std::string::npos) << Ext;
  EXPECT_NE(Ext.find("&bob%40example.com&\r\n"), std::string::npos) << Ext;
}

TEST_F(ContactOpsTest, ListsAreLimitedToTheFolderAndRefuseBadFilters) {
  NewContact("ItmClassifyAs=Alpha&ItmCategory=x");
  NewContact("ItmClassifyAs=Beta");
  // A second folder in the same group. Its contact Gamma must not show up in lists of the Contacts
  // folder although both share the group.
  const std::string Other = AddFolderSession("Friends", "C", kAllRights, true);
  NewContact("ItmClassifyAs=Gamma", Other);
  const std::string L = GWAPIUnit::GetContactList(FolderSession, "", "ItmNickName, ItmFolder", "order=ItmClassifyAs desc");
  EXPECT_NE(L.find("Alpha"), std::string::npos);
  EXPECT_NE(L.find("Beta"), std::string::npos);
  EXPECT_EQ(L.find("Gamma"), std::string::npos);
  const std::string One = GWAPIUnit::GetContactList(FolderSession, "", "", "limit=1");
  // A list is one header line plus one line per contact: a limit of 1 gives two line ends, and the
  // two contacts of the folder give three.
  EXPECT_EQ(std::count(One.begin(), One.end(), '\n'), 2) << One;
  EXPECT_EQ(std::count(L.begin(), L.end(), '\n'), 3);
  // Descending order puts Beta first, so Alpha is found at the later position.
  EXPECT_GT(L.find("Alpha"), L.find("Beta")) << L;
  EXPECT_NE(L.substr(0, L.find('\n')).find("ItmNickName&"), std::string::npos);
  const std::string F = GWAPIUnit::GetContactDetailList(FolderSession, "ItmClassifyAs = 'Beta'", "", "");
  EXPECT_NE(F.find("Beta"), std::string::npos);
  EXPECT_EQ(F.find("Alpha"), std::string::npos);
  // A second statement, a UNION and an unclosed quote. Each must give an empty result without even
  // the header line, which sets a refused filter apart from one that matches nothing.
  for (const char* Bad : {"1=1; DROP TABLE ContactItem", "1=1 UNION SELECT * FROM Owners", "x = 'open"})
    EXPECT_EQ(GWAPIUnit::GetContactList(FolderSession, Bad, "", ""), "") << Bad;
  EXPECT_EQ(Count("ContactItem"), 3);
}

TEST_F(ContactOpsTest, LocationsAreAddedListedAndDeleted) {
  const std::string C = NewContact("ItmClassifyAs=Loc");
  const std::string L1 = GWAPIUnit::AddContactLocation(FolderSession, C, "LctType=H&LctCity=Oslo", "");
  const std::string L2 = GWAPIUnit::AddContactLocation(FolderSession, C, "LctType=B&LctCity=Rome", "");
  // The third location is there for the counts further down: deleting one of three must leave two.
  GWAPIUnit::AddContactLocation(FolderSession, C, "LctType=O", "");
  ASSERT_FALSE(L1.empty());
  // Passing an existing location id changes that row and returns the same id instead of adding
  // another one.
  EXPECT_EQ(GWAPIUnit::AddContactLocation(FolderSession, C, "LctCity=Bergen", L1), L1);
  EXPECT_EQ(Value("SELECT LctCity FROM ContactLocation WHERE LCT_ID = '" + L1 + "'"), "Bergen");
  EXPECT_NE(GWAPIUnit::GetContactLocations(FolderSession, C, "LctType = 'B'").find("Rome"), std::string::npos);
  EXPECT_EQ(GWAPIUnit::GetContactLocations(FolderSession, C, "LctType = 'B'").find("Bergen"), std::string::npos);

  // Without a contact id the call is refused with error 5, so an empty id can't be taken to mean
  // every contact.
  EXPECT_FALSE(GWAPIUnit::DeleteContactLocations(FolderSession, "", ""));
  EXPECT_EQ(S->LastError, 5);
  const std::string Reader = AddFolderSession("Contacts", "C", kReadOnly, false);
  // Takes the contact away from the session's owner and group; otherwise ownership could allow the
  // change in spite of the read-only rights.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE ContactItem SET ITMOWN_ID = 'x', ITMGRP_ID = 'y' WHERE ITM_ID = '" + C + "'"));
  EXPECT_FALSE(GWAPIUnit::DeleteContactLocations(Reader, C, ""));
  EXPECT_EQ(S->LastError, 3);
  EXPECT_EQ(GWAPIUnit::AddContactLocation(Reader, C, "LctType=H", ""), "");
  // Back in the folder's group: only its own group's contacts can be changed.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE ContactItem SET ITMGRP_ID = '" + GroupID + "' WHERE ITM_ID = '" + C + "'"));

  EXPECT_TRUE(GWAPIUnit::DeleteContactLocations(FolderSession, C, L2));
  EXPECT_EQ(Count("ContactLocation", "LCTITM_ID = '" + C + "'"), 2);
  // With a contact id, an empty location id stands for all locations of that contact.
  EXPECT_TRUE(GWAPIUnit::DeleteContactLocations(FolderSession, C, ""));
  EXPECT_EQ(Count("ContactLocation"), 0);
}

TEST_F(ContactOpsTest, AttributeValuesNeedAnIdAndARight) {
  const std::string C = NewContact("ItmClassifyAs=Attr");
  EXPECT_EQ(GWAPIUnit::AddItemAttribute(FolderSession, "", "v", "AtrType=note"), "");
  EXPECT_EQ(S->LastError, 5);
  // The parameters are a URL-encoded list, so the equals sign inside the value has to be written
  // as %3D. It is stored decoded, as the last check shows.
  const std::string A = GWAPIUnit::AddItemAttribute(FolderSession, C, "a note", "AtrType=note&AtrParam=p%3D1");
  ASSERT_FALSE(A.empty());
  const std::string List = GWAPIUnit::GetItemAttributes(FolderSession, C, "", false);
  EXPECT_NE(List.find("a%20note"), std::string::npos) << List;
  // The last argument set to true leaves the values out of the list.
  EXPECT_EQ(GWAPIUnit::GetItemAttributes(FolderSession, C, "", true).find("a%20note"), std::string::npos);
  EXPECT_EQ(Value("SELECT AtrParam FROM ItemAttributes WHERE ATR_ID = '" + A + "'"), "p=1");
}

// ---- Deleting -------------------------------------------------------------------------

TEST_F(ContactOpsTest, DeleteRemovesTheContactWithEverythingThatBelongsToIt) {
  // The card brings a photo, a category and a note along with its address, so the contact owns
  // files, tag links and further rows that the deletion has to find.
  const std::string C = GWAPIUnit::AddvCard(FolderSession, Card("Del Me", "del@example.org",
                                                                PhotoLine(MakeJPEG(30, 30, false)) +
                                                                    "CATEGORIES:Work\r\nNOTE:remember\r\n"),
                                            "", "");
  ASSERT_FALSE(C.empty());
  const std::string Keep = NewContact("ItmClassifyAs=Keep");
  // Checked before deleting, since a missing folder or a count of 0 afterwards would otherwise
  // prove nothing.
  ASSERT_TRUE(fs::exists(ItemDir(C)));
  ASSERT_GT(Count("TagLinks", "TGLITM_ID = '" + C + "'"), 0);

  EXPECT_FALSE(GWAPIUnit::DeleteContact(FolderSession, "", false, ""));
  EXPECT_EQ(S->LastError, 5);
  const std::string Reader = AddFolderSession("Contacts", "C", kReadOnly, false);
  // Puts the second contact outside the reader's ownership and group, so the refusal below depends
  // on the missing right.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE ContactItem SET ITMOWN_ID = 'x', ITMGRP_ID = 'y' WHERE ITM_ID = '" + Keep + "'"));
  EXPECT_FALSE(GWAPIUnit::DeleteContact(Reader, Keep, false, ""));
  EXPECT_EQ(S->LastError, 3);

  EXPECT_TRUE(GWAPIUnit::DeleteContact(FolderSession, C, false, ";NORECOVERY"));
  EXPECT_EQ(Count("ContactItem", "ITM_ID = '" + C + "'"), 0);
  EXPECT_EQ(Count("ContactLocation", "LCTITM_ID = '" + C + "'"), 0);
  EXPECT_EQ(Count("ItemAttributes", "ATRITM_ID = '" + C + "'"), 0);
  EXPECT_EQ(Count("TagLinks", "TGLITM_ID = '" + C + "'"), 0);
  EXPECT_FALSE(fs::exists(ItemDir(C)));
  // The one row left is Keep, which also shows that the refused call did not delete it.
  EXPECT_EQ(Count("ContactItem"), 1);
}

TEST_F(ContactOpsTest, WholeFolderDeleteHonoursTheCondition) {
  const std::string A = NewContact("ItmClassifyAs=A&ItmNickName=go");
  const std::string B = NewContact("ItmClassifyAs=B&ItmNickName=stay");
  GWAPIUnit::AddContactLocation(FolderSession, A, "LctType=H", "");
  GWAPIUnit::AddContactLocation(FolderSession, B, "LctType=H", "");
  std::string V = "x";
  // Gives the first contact an attachment, so that the check for its folder at the end has
  // something to detect.
  GWAttachments::AddAttachmentObject(Entry(FolderSession), GroupID, A, "AttName=a.txt&AttType=F&", V);
  AnsiStringsUnit::TAnsiStringList Items;
  Items.Add(A);
  // A condition that carries a second statement must stop the call before anything is deleted,
  // hence both contacts are still counted.
  EXPECT_FALSE(GWAPIUnit::DeleteContactsFromWholeFolder(FolderSession, "Contacts", Items, false, ";NORECOVERY",
                                                        "1=1; DELETE FROM Owners"));
  EXPECT_EQ(Count("ContactItem"), 2);
  EXPECT_TRUE(GWAPIUnit::DeleteContactsFromWholeFolder(FolderSession, "Contacts", Items, false, ";NORECOVERY",
                                                       "ItmNickName = 'go'"));
  EXPECT_EQ(Count("ContactItem"), 1);
  EXPECT_EQ(Count("ContactLocation", "LCTITM_ID = '" + B + "'"), 1);
  // Together with the line above, this shows that the one remaining location belongs to the
  // contact that did not match and that the other one's location went with its contact.
  EXPECT_EQ(Count("ContactLocation"), 1);
  EXPECT_FALSE(fs::exists(ItemDir(A)));
}

// ---- Tags -------------------------------------------------------------------------------

TEST_F(ContactOpsTest, ItemTagsAreLinkedCreatedAndMirrored) {
  const std::string C = NewContact("ItmClassifyAs=Tagged");
  EXPECT_TRUE(GWAPIUnit::SetItemTags(FolderSession, C, "Work, Family", ""));
  EXPECT_EQ(Count("Tags", "TAGGRP_ID = '" + GroupID + "' AND TagName IN ('Work', 'Family')"), 2);
  EXPECT_EQ(Count("TagLinks", "TGLITM_ID = '" + C + "'"), 2);
  // The tag names are also kept as text on the contact, in the order given, and must follow each
  // change of the links.
  EXPECT_EQ(Value("SELECT ItmCategory FROM ContactItem WHERE ITM_ID = '" + C + "'"), "Work, Family");
  // An existing tag is reused.
  EXPECT_TRUE(GWAPIUnit::SetItemTags(FolderSession, C, "Work", ""));
  EXPECT_EQ(Count("Tags"), 2);
  // Setting tags replaces the earlier links instead of adding to them. The link to Family is gone,
  // but the tag itself remains, so the table still holds two tags.
  EXPECT_EQ(Count("TagLinks", "TGLITM_ID = '" + C + "'"), 1);
  // Empty tags remove every link and empty the mirror column.
  EXPECT_TRUE(GWAPIUnit::SetItemTags(FolderSession, C, "", ""));
  EXPECT_EQ(Count("TagLinks"), 0);
  EXPECT_EQ(Value("SELECT ItmCategory FROM ContactItem WHERE ITM_ID = '" + C + "'"), "");
  const std::string List = GWAPIUnit::GetTagList(FolderSession, "", "", true);
  // A tag without any linked contact is still listed.
  EXPECT_NE(List.find("Family"), std::string::npos) << List;
}

TEST_F(ContactOpsTest, RenamingATagKeepsItsIdAndRewritesItems) {
  const std::string C = NewContact("ItmClassifyAs=R&Itm_Modified=5");
  ASSERT_TRUE(GWAPIUnit::SetItemTags(FolderSession, C, "Old", ""));
  const std::string OldID = Value("SELECT TAG_ID FROM Tags WHERE TagName = 'Old'");
  // Tagging may have changed the time, so it is set back to a known value. The check below can
  // then tell that renaming the tag touched the contact.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE ContactItem SET Itm_Modified = 5"));
  // The second argument is the new name and the third the present one. Getting the old id back
  // shows that the tag was renamed in place, so existing links stay valid.
  EXPECT_EQ(GWAPIUnit::AddTag(FolderSession, "New", "Old", ""), OldID);
  EXPECT_EQ(Value("SELECT TagName FROM Tags WHERE TAG_ID = '" + OldID + "'"), "New");
  EXPECT_EQ(Value("SELECT ItmCategory FROM ContactItem WHERE ITM_ID = '" + C + "'"), "New");
  EXPECT_NE(Value("SELECT Itm_Modified FROM ContactItem WHERE ITM_ID = '" + C + "'"), "5");
  // An empty name is refused and adds no tag, as the count shows.
  EXPECT_EQ(GWAPIUnit::AddTag(FolderSession, "", "", ""), "");
  EXPECT_EQ(Count("Tags"), 1);
}

TEST_F(ContactOpsTest, TagListOfAForeignGroupIncludesTheSessionsOwnTags) {
  const std::string C = NewContact("ItmClassifyAs=T");
  GWAPIUnit::SetItemTags(FolderSession, C, "Mine", "");
  std::string OtherGroup = GWHelperUnit::GetPrimaryGroup(OtherEmail, OtherOwnerID);
  // Written directly to the database because the session has no group session for the other
  // owner's group yet.
  ASSERT_TRUE(CalendarDB::DBDoQuery("INSERT INTO Tags (TAG_ID, TAGGRP_ID, TagName) VALUES ('t2', '" + OtherGroup +
                                    "', 'Theirs')"));
  CalendarCore::TGroupRights R;
  CalendarCore::ParseRights(R, kReadOnly, false);
  GWHelperUnit::AddBlankGroup(*S, OtherGroup, OtherOwnerID, R);
  // AddBlankGroup appends to the list, so the new entry has to be read from the end before another
  // group is added.
  const std::string Foreign = S->GroupSessions.back().GroupSessionID;
  const std::string L = GWAPIUnit::GetTagList(Foreign, "", "", false);
  EXPECT_NE(L.find("Theirs"), std::string::npos) << L;
  EXPECT_NE(L.find("Mine"), std::string::npos) << L;
  // The counting form follows the same rule as the list: one foreign tag and one of the session's
  // own make 2, given as a header line and a value line.
  EXPECT_EQ(GWAPIUnit::DoGetTagList(Foreign, "", "", false, GWAPIUnit::tltCount), "Count_&\r\n2&\r\n");
}

// ---- Both database back ends --------------------------------------------------------

class ContactBackendTest : public ContactOpsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // SetUp of the fixture asks this before opening the store, so the parameter decides which
  // database the whole test runs on.
  bool UseMariaDB() const override { return GetParam(); }
};

// The queries in this test have to work on both databases, so they avoid || and write a quote
// inside a string by doubling it. The apostrophe in the name and the backslash in the note
// exercise the escaping, as MySQL by default treats a backslash in a string as an escape
// character.
TEST_P(ContactBackendTest, ImportListTagDeleteAndFailedCommit) {
  const std::string A = GWAPIUnit::AddvCard(FolderSession, Card("O'Hara", "o.hara@example.org",
                                                                "CATEGORIES:Work, Home\r\nNOTE:back\\slash\r\n"),
                                            "", "");
  const std::string B = GWAPIUnit::AddvCard(FolderSession, Card("O'Hara", "o.hara@example.org"), "", "");
  ASSERT_FALSE(A.empty());
  ASSERT_FALSE(B.empty());
  EXPECT_EQ(Count("ContactItem", "ItmClassifyAs = 'O''Hara' AND ItmFolder = 'Contacts'"), 2);
  EXPECT_EQ(Count("TagLinks", "TGLITM_ID = '" + A + "'"), 2);
  const std::string L = GWAPIUnit::GetContactList(FolderSession, "ItmClassifyAs = 'O''Hara'", "ItmNickName", "");
  // One header line and two contacts of the same name.
  EXPECT_EQ(std::count(L.begin(), L.end(), '\n'), 3) << L;
  EXPECT_NE(GWAPIUnit::GetTagList(FolderSession, "", "", true).find("Home"), std::string::npos);
  EXPECT_TRUE(GWAPIUnit::DeleteContact(FolderSession, A, false, ";NORECOVERY"));
  EXPECT_EQ(Count("ContactItem"), 1);
  EXPECT_EQ(Count("ContactLocation", "LCTITM_ID = '" + A + "'"), 0);
  // The second card had no categories, so removing the first contact must leave no tag link at
  // all.
  EXPECT_EQ(Count("TagLinks"), 0);

  // From here on a contact can't be stored completely. The count of 1 below is the second contact,
  // which was committed earlier and must survive the rollback.
  ASSERT_TRUE(CalendarDB::DBDoQuery("DROP TABLE ContactLocation"));
  EXPECT_EQ(GWAPIUnit::AddvCard(FolderSession, Card("Lost", "lost@example.org", PhotoLine(MakeJPEG(20, 20, false))),
                                "", ""),
            "");
  EXPECT_EQ(S->LastError, 10);
  EXPECT_EQ(Count("ContactItem"), 1);
  EXPECT_TRUE(AttachmentFiles().empty());
}

// Runs the test once per database and names the runs after them. Where the MariaDB server can't be
// provided, SetUp may skip that run instead of failing it.
INSTANTIATE_TEST_SUITE_P(Backends, ContactBackendTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "MariaDB" : "SQLite"; });

// ---- Time zones ---------------------------------------------------------------------------

TEST_F(ContactOpsTest, UnknownTimeZoneGivesTheLocalZone) {
  const std::string Z = GWAPIUnit::GetTZIDVTIMEZONE("No/Such_Zone");
  EXPECT_NE(Z.find("BEGIN:VTIMEZONE"), std::string::npos) << Z;
  // An unknown name and an empty one must give the same block, that of the local zone, rather than
  // an empty result.
  EXPECT_EQ(Z, GWAPIUnit::GetTZIDVTIMEZONE(""));
}

}  // namespace

namespace {

using namespace contactstest;

// A card edge is a line of its own: a value that holds the text of one (a
// CSV field or a note quoting a card) stays inside its contact.
TEST_F(ContactsTest, EmailAddressesComeBackInTheCardsOrder) {
  // The first address of a card is the one clients use first: whether the
  // lines come back from the columns or from the card's own lines (here the
  // first lacks the preferred mark the column would give it), their order
  // stays.
  const std::string ID = GWAPIUnit::AddvCard(FolderSession,
                                             "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nN:Lee;Ann;;;\r\n"
                                             "EMAIL;TYPE=INTERNET:ann@x.test\r\nEMAIL;TYPE=INTERNET:ann2@x.test\r\n"
                                             "EMAIL;TYPE=INTERNET;TYPE=WORK:ann3@x.test\r\nEND:VCARD\r\n",
                                             "", "");
  ASSERT_FALSE(ID.empty());
  const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, "");
  // The leading colon ties each match to the start of a value, and the digit before the @ keeps
  // the three addresses apart.
  const size_t A = Out.find(":ann@x.test"), B = Out.find(":ann2@x.test"), C = Out.find(":ann3@x.test");
  // These must hold before the positions are compared: npos is the largest value, so a missing
  // last address would otherwise pass as being in order.
  ASSERT_NE(A, std::string::npos) << Out;
  ASSERT_NE(B, std::string::npos) << Out;
  ASSERT_NE(C, std::string::npos) << Out;
  EXPECT_LT(A, B) << Out;
  EXPECT_LT(B, C) << Out;
}

TEST_F(ContactsTest, AValueHoldingCardLinesStaysOneContact) {
  // In the card text, \n inside N is an escaped line break and not a real one, so the edge lines
  // belong to the surname. FN ends in an escaped backslash right before its line end, which must
  // not swallow the line that follows. The last line has no CRLF.
  const std::string Card =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Trail\\\\\r\n"
      "N:Line\\nEND:VCARD\\nBEGIN:VCARD\\nFN:Injected;Ann;;\r\n"
      "EMAIL;TYPE=INTERNET,PREF:a2@x.org\r\nEND:VCARD";
  const std::string ID = GWAPIUnit::AddvCard(FolderSession, Card, "", "");
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Count("ContactItem"), 1);
  // The escaped breaks are stored as CRLF. The surname runs up to the first semicolon, after
  // "Injected", and what follows it is the first name Ann.
  EXPECT_EQ(Value("SELECT ItmSurname FROM ContactItem WHERE ITM_ID = '" + ID + "'"),
            "Line\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:Injected");
  EXPECT_EQ(Value("SELECT ItmFirstName FROM ContactItem WHERE ITM_ID = '" + ID + "'"), "Ann");
  // The two backslashes of the card stand for a single one. The name also shows that the FN text
  // inside the surname did not replace the real display name.
  EXPECT_EQ(Value("SELECT ItmClassifyAs FROM ContactItem WHERE ITM_ID = '" + ID + "'"), "Trail\\");
  EXPECT_EQ(Value("SELECT LctEmail1 FROM ContactLocation WHERE LCTITM_ID = '" + ID + "'"), "a2@x.org");
}

}  // namespace
