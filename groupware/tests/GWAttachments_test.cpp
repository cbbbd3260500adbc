// The attachment store: files and "~index.dat", names on disk, path
// refusals, deletes and moves, file requests, photo reduction when stored,
// and the file journal that undoes a failed transaction's files.

#include "groupware/GWAttachments.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Components/Lib/SystemUnit.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/GWAPIContacts_fixture.h"

namespace {

using namespace contactstest;
using GWAttachments::TAttachment;
using GWAttachments::TAttachments;

std::string ReadAll(const std::string& Path) { return SystemUnit::LoadFileToString(Path, false, true); }

// AttParams is encoded twice because it is itself a list of name=value pairs inside a name=value
// list: the inner encoding guards the MIME type, the outer one the whole "mimetype=..." pair. The
// store undoes only the outer layer for TAttachment::Params. An empty Desc falls back to Name,
// which is why "note.txt" shows up as its own description in the index.
std::string AddParams(const std::string& Name, const std::string& Type, const std::string& Mime = "text/plain",
                      const std::string& Desc = {}) {
  return "AttName=" + MimeUnit::URLEncode(Name) + "&AttType=" + Type + "&AttTime=1700000000&AttDesc=" +
         MimeUnit::URLEncode(Desc.empty() ? Name : Desc) + "&AttParams=" +
         MimeUnit::URLEncode("mimetype=" + MimeUnit::URLEncode(Mime)) + "&";
}

class AttachmentsTest : public ContactsTest {
 protected:
  GWHelperUnit::TGroupSession& G() { return Entry(FolderSession); }
  // Value is taken by copy, so whatever the store does to the data while saving it, the caller's
  // string keeps its original bytes. The photo tests rely on that when they compare the stored
  // file with what they passed in.
  std::string Add(const std::string& Item, const std::string& Params, std::string Value) {
    return GWAttachments::AddAttachmentObject(G(), GroupID, Item, Params, Value);
  }
};

TEST_F(AttachmentsTest, FilesAndIndexRoundTrip) {
  ASSERT_EQ(Add("item1", AddParams("note.txt", "F"), "hello"), "note.txt");
  // The space in the file name and a description that differs from the name show that both fields
  // are encoded in the index, while the returned name keeps its space.
  ASSERT_EQ(Add("item1", AddParams("b c.txt", "F", "text/plain", "Shown name"), "12345678"), "b c.txt");
  const std::string Dir = ItemDir("item1");
  EXPECT_EQ(ReadAll(Dir + "note.txt"), "hello");
  // Six fields, each followed by ";", text fields URL-encoded, CR LF.
  EXPECT_EQ(ReadAll(Dir + "~index.dat"),
            "note.txt;F;1700000000;5;note.txt;mimetype%3Dtext/plain;\r\n"
            "b%20c.txt;F;1700000000;8;Shown%20name;mimetype%3Dtext/plain;\r\n");
  TAttachments Att;
  ASSERT_TRUE(GWAttachments::LoadAttIndex(G(), GroupID, "item1", {}, Att));
  ASSERT_EQ(Att.size(), 2u);
  EXPECT_EQ(Att[1].Desc, "Shown name");
  EXPECT_EQ(Att[1].Params, "mimetype=text/plain");
  EXPECT_EQ(Att[1].Size, 8);
  // Replacing keeps one entry with the new size.
  ASSERT_EQ(Add("item1", AddParams("note.txt", "F"), "hello again"), "note.txt");
  // Att still holds the two entries of the first load, so a size of 2 shows both that the replaced
  // file has no second entry and that loading does not append to what the list held. "hello again"
  // has 11 bytes, and its entry keeps the first place.
  ASSERT_TRUE(GWAttachments::LoadAttIndex(G(), GroupID, "item1", {}, Att));
  EXPECT_EQ(Att.size(), 2u);
  EXPECT_EQ(Att[0].Size, 11);
  EXPECT_EQ(GWAttachments::GetAttachmentObject(G(), GroupID, "item1", {}, "note.txt"), "hello again");
  // The list as the API gives it, and one entry by name.
  EXPECT_EQ(GWAPIUnit::GetAttachmentList(FolderSession, "item1", "note.txt", ""),
            "AttName&AttType&AttTime&AttSize&AttDesc&AttParams&\r\n"
            "note.txt&F&1700000000&11&note.txt&mimetype%3Dtext/plain&\r\n");
  // An empty item ID gives an empty text without even the header line, and the cause is left in
  // LastError.
  EXPECT_EQ(GWAPIUnit::GetAttachmentList(FolderSession, "", "", ""), "");
  EXPECT_EQ(S->LastError, 5);
}

TEST_F(AttachmentsTest, IndexLinesWithEmptyFieldsAndLimits) {
  // The blank middle line yields no entry, and the spaces around the third line are dropped. A
  // time that is not a number becomes 0, whereas a size of -1 is a number and is kept as it
  // stands.
  TAttachments A = GWAttachments::ParseAttIndex("a.jpg;P;5;10;Photo;;\r\n\r\n  b;F;x;-1;;;  \n");
  ASSERT_EQ(A.size(), 2u);
  EXPECT_EQ(A[0].Params, "");
  EXPECT_EQ(A[0].Type_, "P");
  EXPECT_EQ(A[1].Time, 0);
  EXPECT_EQ(A[1].Size, -1);
  // Overlong fields are cut, not refused: a name of 300 characters keeps 255 and a type of 100
  // keeps 63.
  A = GWAttachments::ParseAttIndex(std::string(300, 'n') + ";" + std::string(100, 't') + ";0;0;;;");
  ASSERT_EQ(A.size(), 1u);
  EXPECT_EQ(A[0].Name.size(), 255u);
  EXPECT_EQ(A[0].Type_.size(), 63u);
  // An entry marked Delete is left out when the index is written; as it is the only one here, the
  // text is empty.
  A[0].Delete = true;
  EXPECT_EQ(GWAttachments::FormatAttIndex(A), "");
}

TEST_F(AttachmentsTest, NonAsciiNamesAreStoredEncoded) {
  const std::string Name = "Fr\xC3\xBChling.txt";
  ASSERT_EQ(Add("item1", AddParams(Name, "F"), "x"), "Fr%C3%BChling.txt");
  EXPECT_TRUE(fs::exists(ItemDir("item1") + "Fr%C3%BChling.txt"));
  // The lookup is given the plain UTF-8 name and encodes it the same way as storing did, so
  // callers need not know the name on disk.
  EXPECT_EQ(GWAttachments::GetAttachmentPath(G(), GroupID, "item1", {}, Name), ItemDir("item1") + "Fr%C3%BChling.txt");
  // An encoded name of 128 characters or more: its first 120 characters
  // before the extension, then the extension.
  std::string Long;
  for (int I = 0; I < 30; ++I) Long += "\xC3\xA4";  // 30 x "%C3%A4" = 180 characters
  // Each encoded letter takes 6 characters, so the cut at 120 falls after 20 whole letters and
  // splits no escape. With the 4 characters of ".pdf" the stored name has 124.
  const std::string Stored = Add("item1", AddParams(Long + ".pdf", "F"), "y");
  EXPECT_EQ(Stored.size(), 124u);
  EXPECT_EQ(Stored.substr(120), ".pdf");
  EXPECT_EQ(Stored.substr(0, 6), "%C3%A4");
  EXPECT_TRUE(fs::exists(ItemDir("item1") + Stored));
}

TEST_F(AttachmentsTest, NamesAndIdsNeverLeaveTheStore) {
  // The cases cover parent steps with either slash, absolute paths, subdirectories and embedded
  // NUL bytes, in the name and in the item ID. The strings with a NUL are built with an explicit
  // length, as a plain literal would end at the NUL. "~index.dat" is refused as a name because
  // such an attachment would take the place of the item's index.
  struct Case {
    std::string Item, Name;
  } Cases[] = {{"item1", "../escape.txt"}, {"item1", "/tmp/abs.txt"}, {"item1", ".."},
               {"item1", std::string("a\0b", 3)}, {"item1", "sub/x.txt"}, {"item1", "..\\x"},
               {"../item", "x.txt"}, {"/abs", "x.txt"}, {"..", "x.txt"}, {std::string("i\0d", 3), "x.txt"},
               {"item1", "~index.dat"}};
  for (const Case& C : Cases) {
    EXPECT_EQ(Add(C.Item, AddParams(C.Name, "F"), "data"), "") << C.Item << " / " << C.Name;
    // The index name is refused only for adding in this test; for the path lookup it is swapped
    // for "../x", so nothing is claimed here about looking up the index itself.
    EXPECT_EQ(GWAttachments::GetAttachmentPath(G(), GroupID, C.Item, {}, C.Name == "~index.dat" ? "../x" : C.Name), "")
        << C.Name;
  }
  EXPECT_EQ(GWAttachments::GetAttachmentObjectList(G(), GroupID, "../x", {}, {}), "");
  // The group and the last argument become parts of the path too, so they are checked in the same
  // way as the item and the name.
  EXPECT_EQ(GWAttachments::GetAttPath(G(), "..", "item1", {}), "");
  EXPECT_EQ(GWAttachments::GetAttPath(G(), GroupID, "item1", "../../r"), "");
  EXPECT_EQ(GWAPIUnit::GetAttachmentPath(FolderSession, "item1", "../../../groupware.db", ""), "");
  // The external form ("?" group "?" item) is only made for mapped folders.
  EXPECT_EQ(GWAPIUnit::GetAttachmentPath(FolderSession, "?/etc?passwd", "passwd", ""), "");
  EXPECT_EQ(GWAPIUnit::GetAttachmentList(FolderSession, "?/etc?passwd", "", ""), "");
  // An empty result alone would not prove that nothing was written, so the disk is checked as
  // well.
  EXPECT_TRUE(AttachmentFiles().empty());
  EXPECT_FALSE(fs::exists(Root / "escape.txt"));
  EXPECT_FALSE(fs::exists(Root / "attachments" / "item"));
}

TEST_F(AttachmentsTest, DeletingTheLastAttachmentRemovesTheItemDirectoryUnlessRevisionsExist) {
  Add("item1", AddParams("a.txt", "F"), "a");
  Add("item1", AddParams("b.txt", "F"), "b");
  Add("item1", AddParams("c.txt", "F"), "c");
  // KeepIDs keeps the names listed; the rest goes.
  EXPECT_TRUE(GWAttachments::DeleteAttachmentsObject(G(), GroupID, "item1", {}, "a.txt;c.txt"));
  EXPECT_FALSE(fs::exists(ItemDir("item1") + "b.txt"));
  EXPECT_TRUE(GWAttachments::DeleteAttachmentsObject(G(), GroupID, "item1", "a.txt", {}));
  // Deleting a name that is not in the index returns false and leaves the remaining files and the
  // directory alone.
  EXPECT_FALSE(GWAttachments::DeleteAttachmentsObject(G(), GroupID, "item1", "missing", {}));
  EXPECT_TRUE(fs::exists(ItemDir("item1")));
  // "c.txt" is the last entry, so the directory goes together with the index file in it.
  EXPECT_TRUE(GWAttachments::DeleteAttachmentsObject(G(), GroupID, "item1", "c.txt", {}));
  EXPECT_FALSE(fs::exists(ItemDir("item1")));

  Add("item2", AddParams("a.txt", "F"), "a");
  fs::create_directories(ItemDir("item2") + "~rev/r1");
  // With neither a name nor names to keep, all attachments of the item are deleted. The directory
  // must stay this time, because removing it would take the revisions below "~rev" with it.
  EXPECT_TRUE(GWAttachments::DeleteAttachmentsObject(G(), GroupID, "item2", {}, {}));
  EXPECT_TRUE(fs::exists(ItemDir("item2") + "~rev/r1"));
  EXPECT_FALSE(fs::exists(ItemDir("item2") + "a.txt"));
}

TEST_F(AttachmentsTest, ItemAttachmentsMoveToAnotherGroup) {
  Add("item1", AddParams("a.txt", "F"), "moved");
  std::string Other;
  ASSERT_TRUE(GWHelperUnit::AccountOwnerIDCreate("carl@example.com", nullptr, Other, 0));
  const std::string OtherGroup = GWHelperUnit::GetPrimaryGroup("carl@example.com", Other);
  CalendarCore::TGroupRights R;
  CalendarCore::ParseRights(R, kAllRights, true);
  GWHelperUnit::AddBlankGroup(*S, OtherGroup, Other, R);
  // The group was just added to the session's list, so its entry is taken to be the last one. FI
  // and FN are positions in that list, for the source and the target group.
  const int FN = static_cast<int>(S->GroupSessions.size()) - 1;
  const int FI = IndexOf(FolderSession);
  EXPECT_FALSE(GWAttachments::HaveSameStoragePath(S, FI, FN, GroupID, OtherGroup));
  TAttachments Att;
  // The two groups store under different paths, and in that case the list stays empty. The move
  // below is given this empty list and still has to bring the file across, under the new item ID.
  GWAttachments::LoadAttIndexIfNeeded(S, FI, FN, GroupID, "item1", Att);
  EXPECT_TRUE(Att.empty());
  ASSERT_TRUE(GWAttachments::MoveAttachmentEx(S, FI, FN, GroupID, OtherGroup, "item1", "item9", Att));
  EXPECT_FALSE(fs::exists(ItemDir("item1")));
  EXPECT_EQ(ReadAll((Root / "attachments" / OtherGroup / "item9" / "a.txt").string()), "moved");
}

TEST_F(AttachmentsTest, AttachmentsLiveInTheOwnersMailboxWhenConfigured) {
  StructureUnit::MailServer.CalendarAttachmentsMailboxPath = 1;
  const fs::path Mailbox = Root / "mail" / "jane";
  S->User.Attribute = StructureUnit::aaUser;
  S->User.MailBoxPath.Assign((Mailbox.string() + "/"));
  // A legacy directory of the group moves into the mailbox on first use.
  fs::create_directories(Root / "attachments" / GroupID / "old");
  // The unnamed stream is closed at the end of the statement, so the file is complete on disk
  // before the store moves the directory.
  std::ofstream(Root / "attachments" / GroupID / "old" / "x.txt") << "legacy";
  // Adding to another item is the first use that triggers the move, so the legacy directory has to
  // exist before this call. Afterwards the old and the new item lie side by side in the mailbox
  // and the group's former directory is gone.
  ASSERT_EQ(Add("item1", AddParams("a.txt", "F"), "boxed"), "a.txt");
  const fs::path Base = Mailbox / "~gw" / "attachments" / GroupID;
  EXPECT_EQ(ReadAll((Base / "item1" / "a.txt").string()), "boxed");
  EXPECT_EQ(ReadAll((Base / "old" / "x.txt").string()), "legacy");
  EXPECT_FALSE(fs::exists(Root / "attachments" / GroupID));
}

TEST_F(AttachmentsTest, LockAndUnlockRequests) {
  Add("item1", AddParams("a.txt", "F"), "abc");
  const int FI = IndexOf(FolderSession);
  // Without an earlier LOCK there is nothing to release, so UNLOCK answers with an empty string.
  // An empty command only asks for the path, and a file that does not exist has none.
  EXPECT_EQ(GWAttachments::ProcessAttachmentFile(S, FI, GroupID, "item1", "a.txt", "UNLOCK"), "");
  EXPECT_EQ(GWAttachments::ProcessAttachmentFile(S, FI, GroupID, "item1", "a.txt", ""), ItemDir("item1") + "a.txt");
  EXPECT_EQ(GWAttachments::ProcessAttachmentFile(S, FI, GroupID, "item1", "missing.txt", ""), "");
  const std::string Path = GWAttachments::ProcessAttachmentFile(S, FI, GroupID, "item1", "a.txt", "LOCK");
  ASSERT_EQ(Path, ItemDir("item1") + "a.txt");
  // The file is changed behind the store's back, as a program working on the locked path would do.
  // The unnamed stream closes at the end of the statement, so all 15 bytes are on disk before
  // UNLOCK looks at them.
  std::ofstream(Path, std::ios::binary) << "edited in place";
  // UNLOCK answers "1" and brings the index up to date: the size goes from 3 to 15. The lock is
  // used up by it, so a second UNLOCK gets an empty string again.
  EXPECT_EQ(GWAttachments::ProcessAttachmentFile(S, FI, GroupID, "item1", "a.txt", "UNLOCK"), "1");
  TAttachments Att;
  GWAttachments::LoadAttIndex(G(), GroupID, "item1", {}, Att);
  EXPECT_EQ(Att[0].Size, 15);
  EXPECT_EQ(GWAttachments::ProcessAttachmentFile(S, FI, GroupID, "item1", "a.txt", "UNLOCK"), "");
}

TEST_F(AttachmentsTest, MappedFilesFolderServesTheFileItself) {
  const fs::path Mapped = Root / "mapped";
  fs::create_directories(Mapped);
  std::ofstream(Mapped / "report.txt") << "twelve bytes";
  const std::string Files = AddFolderSession("Files", "F", kAllRights, true);
  // The mapping is set directly in the session's folder entry. No attachment is added in this
  // test: the event's title names the file, and the mapped directory says where it lies.
  Entry(Files).FolderFilesPath = true;
  Entry(Files).FolderFilesFullPath = Mapped.string();
  ASSERT_TRUE(CalendarDB::DBDoQuery("INSERT INTO Event (EVN_ID, EVNGRP_ID, EvnFolder, EvnTitle) VALUES ('ev1', '" +
                                    GroupID + "', 'Files', 'report.txt')"));
  const std::string List = GWAPIUnit::GetAttachmentList(Files, "ev1", "", "");
  // The leading CR LF shows that the entry begins a line of its own after the header. "&12&" is
  // the size of "twelve bytes", taken from the file on disk. The time is not compared, since it
  // depends on when the test runs.
  EXPECT_NE(List.find("\r\nreport.txt&F&"), std::string::npos) << List;
  EXPECT_NE(List.find("&12&report.txt&"), std::string::npos) << List;
  EXPECT_EQ(GWAPIUnit::GetAttachmentPath(Files, "ev1", "report.txt", ""), (Mapped / "report.txt").string());
  EXPECT_EQ(GWAPIUnit::GetAttachmentPath(Files, "ev1", "../groupware.db", ""), "");
  // A title that is not one file name is not served.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE Event SET EvnTitle = '../groupware.db' WHERE EVN_ID = 'ev1'"));
  EXPECT_EQ(GWAPIUnit::GetAttachmentList(Files, "ev1", "", ""), "AttName&AttType&AttTime&AttSize&AttDesc&AttParams&\r\n");
}

// ---- Photos --------------------------------------------------------------------------

TEST_F(AttachmentsTest, PhotoIsReducedOnlyAboveTheLimit) {
  std::string Photo = MakeJPEG(600, 400, true, 30);
  // The resize below must only add bytes. If the image were larger than 131072 bytes, it would be
  // cut instead and would no longer decode.
  ASSERT_LT(Photo.size(), 131072u) << "test image must be smaller than the limit";
  // Bytes after the end-of-image marker are ignored by decoders: pad the
  // photo to the sizes around the limit.
  Photo.resize(131072, '\0');
  std::string Value = Photo;
  ASSERT_EQ(Add("item1", AddParams("ContactPicture.jpg", "P", "image/jpeg"), Value), "ContactPicture.jpg");
  // Comparing inside EXPECT_TRUE keeps a failure from printing two binary strings of 128 KB each.
  EXPECT_TRUE(ReadAll(ItemDir("item1") + "ContactPicture.jpg") == Photo) << "a photo at the limit is kept";

  // One byte more, 131073 in all, puts the photo over the limit. The MIME type in capitals must be
  // recognised as well.
  Photo.push_back('\0');
  ASSERT_EQ(Add("item2", AddParams("ContactPicture.jpg", "P", "IMAGE/JPEG"), Photo), "ContactPicture.jpg");
  const std::string Stored = ReadAll(ItemDir("item2") + "ContactPicture.jpg");
  int W = 0, H = 0;
  ASSERT_TRUE(JPEGSize(Stored, W, H));
  // 600 by 400 becomes 300 by 200, so the proportions are kept. The upright image of the next test
  // goes from 400 by 600 to 200 by 300; in both the longer side ends at 300.
  EXPECT_EQ(W, 300);
  EXPECT_EQ(H, 200);
  EXPECT_LT(Stored.size(), Photo.size());
  TAttachments Att;
  GWAttachments::LoadAttIndex(G(), GroupID, "item2", {}, Att);
  ASSERT_EQ(Att.size(), 1u);
  // The index must give the size of the reduced file, not of the data handed in; otherwise the
  // list would disagree with the disk.
  EXPECT_EQ(Att[0].Size, static_cast<int32_t>(Stored.size()));
  EXPECT_EQ(Att[0].Params, "mimetype=image/jpeg");
}

TEST_F(AttachmentsTest, LargePngPhotoBecomesJpegAndCorruptPhotoIsKept) {
  // A limit of 1000 bytes lets a small generated image count as too large.
  StructureUnit::MailServer.MaxvCardPhotoSize = 1000;
  std::string Png = MakePNG(400, 600);
  ASSERT_GT(Png.size(), 1000u);
  ASSERT_EQ(Add("item1", AddParams("ContactPicture.jpg", "P", "image/png"), Png), "ContactPicture.jpg");
  int W = 0, H = 0;
  // The data went in as PNG, so a JPEG header in the stored file shows that it was converted as
  // well as reduced.
  ASSERT_TRUE(JPEGSize(ReadAll(ItemDir("item1") + "ContactPicture.jpg"), W, H));
  EXPECT_EQ(W, 200);
  EXPECT_EQ(H, 300);

  // The first three bytes are those of a JPEG and the rest is filler, so the data looks like a
  // photo by its start but fails to decode. At 5000 bytes it is above the limit, so reduction is
  // tried, and on failure the original bytes are stored.
  std::string Corrupt(5000, 'z');
  Corrupt[0] = static_cast<char>(0xFF);
  Corrupt[1] = static_cast<char>(0xD8);
  Corrupt[2] = static_cast<char>(0xFF);
  const std::string Original = Corrupt;
  ASSERT_EQ(Add("item2", AddParams("ContactPicture.jpg", "P", "image/jpeg"), Corrupt), "ContactPicture.jpg");
  EXPECT_TRUE(ReadAll(ItemDir("item2") + "ContactPicture.jpg") == Original) << "undecodable photo is kept";
  TAttachments Att;
  GWAttachments::LoadAttIndex(G(), GroupID, "item2", {}, Att);
  EXPECT_EQ(Att[0].Size, 5000);
  EXPECT_EQ(Att[0].Params, "mimetype=image/jpeg");
}

// ---- Journal -----------------------------------------------------------------------

TEST_F(AttachmentsTest, JournalPutsFilesBackAsTheyWere) {
  Add("kept", AddParams("old.txt", "F"), "old content");
  Add("kept", AddParams("gone.txt", "F"), "to be deleted");
  // Kept as text, so that the restored index can be compared byte for byte.
  const std::string IndexBefore = ReadAll(ItemDir("kept") + "~index.dat");
  {
    // The journal covers the three kinds of change: a file replaced, a file deleted and a file
    // created in a new directory. The files added above came before it, so they are the state that
    // Rollback has to bring back.
    GWAttachments::TFileJournal J(*S);
    Add("kept", AddParams("old.txt", "F"), "replaced");
    GWAttachments::DeleteAttachmentsObject(G(), GroupID, "kept", "gone.txt", {});
    Add("fresh", AddParams("new.txt", "F"), "new");
    EXPECT_TRUE(fs::exists(ItemDir("fresh") + "new.txt"));
    J.Rollback();
  }
  // Removing "new.txt" alone would leave an empty item directory behind; the rollback has to
  // remove the directory too.
  EXPECT_FALSE(fs::exists(ItemDir("fresh")));
  EXPECT_EQ(ReadAll(ItemDir("kept") + "old.txt"), "old content");
  EXPECT_EQ(ReadAll(ItemDir("kept") + "gone.txt"), "to be deleted");
  EXPECT_EQ(ReadAll(ItemDir("kept") + "~index.dat"), IndexBefore);
  {
    GWAttachments::TFileJournal J(*S);
    Add("fresh", AddParams("new.txt", "F"), "new");
    // After Commit the end of the block must not undo anything, so the file is read only once the
    // journal has been destroyed.
    J.Commit();
  }
  EXPECT_EQ(ReadAll(ItemDir("fresh") + "new.txt"), "new");
}

TEST_F(AttachmentsTest, FailedCommitLeavesNoRowsAndNoFiles) {
  // A contact row and its photo in one transaction whose commit fails.
  GWHelperUnit::TransactionLock(*S);
  // The journal starts before the row and the photo are written, so both fall inside the span that
  // is undone.
  GWAttachments::TFileJournal J(*S);
  const std::string ID = GWAPIUnit::AddContactInfo(FolderSession, "ItmClassifyAs=Jane", "", "");
  ASSERT_FALSE(ID.empty());
  std::string Photo = MakeJPEG(40, 40, false);
  Add(ID, AddParams("ContactPicture.jpg", "P", "image/jpeg"), Photo);
  // The table does not exist, so this statement fails and with it the whole transaction:
  // TransactionUnlock returns false.
  GWHelperUnit::TransactionDoQuery(*S, "INSERT INTO NoSuchTable (x) VALUES (1)", false);
  EXPECT_FALSE(GWHelperUnit::TransactionUnlock(*S, false));
  // The database takes back only its rows. The photo on disk is undone separately by the journal,
  // which is why a failed commit has to be followed by Rollback.
  J.Rollback();
  EXPECT_EQ(Count("ContactItem"), 0);
  EXPECT_TRUE(AttachmentFiles().empty());
  EXPECT_FALSE(fs::exists(ItemDir(ID)));
}

}  // namespace
