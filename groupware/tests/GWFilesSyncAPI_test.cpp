// Files of a folder mapped to a directory, added and changed through the
// function interface: the file lands in the directory under the item's
// title, and the next synchronisation keeps one item per file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Components/Lib/MimeUnit.h"
#include "db/DBInterface.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWFilesSync.h"
#include "groupware/GWFolders.h"
#include "groupware/tests/GWMappedFiles_fixture.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace gwapitest;

std::string ReadAll(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

enum class Backend { SQLite, MariaDB };

class FilesSyncAPITest : public MappedFilesTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    SetUpMapped(GetParam() == Backend::MariaDB, "jane-files/");
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(MapDocs(1));
  }
  static TTable Items() {
    return TTable(CalendarDB::DBOpenQueryGetResult(
        "Select EVN_ID, EvnTitle, EvnComplete, Evn_Modified From Event Where EvnClass = 'F' Order By EvnTitle"));
  }
  // Writes Value as the attachment of the item, as the file services do.
  std::string AddAttachment(const std::string& ItemID, const std::string& Params, std::string Value) {
    GWHelperUnit::TGWSessionObject* O = nullptr;
    int FI = 0;
    if (!GWHelperUnit::GetGroupSession(Folder, O, FI)) return {};
    std::string GroupID = O->GroupSessions[FI].GroupID, ObjectID = ItemID;
    GWAttachments::ProcessGroupIDAndObjectID(O, FI, GroupID, ObjectID);
    return GWAttachments::AddAttachmentObject(O->GroupSessions[FI], GroupID, ObjectID, Params, Value);
  }
  std::string NewItem(const std::string& Title) {
    const std::string T = MimeUnit::URLEncode(Title);
    return GWAPIUnit::AddEventInfo(Folder, "EvnClass=F&EvnShareType=U&EvnRID=" + T + "&EvnTitle=" + T +
                                               "&EvnLocation=" + T + "&", "", "", "");
  }

};

TEST_P(FilesSyncAPITest, FileAddedThroughTheInterfaceStaysOneItem) {
  ASSERT_FALSE(Reopen().empty());
  const std::string ID = NewItem("new file.txt");
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(AddAttachment(ID, "AttName=new%20file.txt&AttType=F", "hello"), "new file.txt");
  EXPECT_EQ(ReadAll(Dir + "new file.txt"), "hello");

  TTable Att(GWAPIUnit::GetAttachmentList(Folder, ID, "", ""));
  ASSERT_EQ(Att.Lines.size(), 1u);
  EXPECT_EQ(Att.Value(0, "AttName"), "new file.txt");
  EXPECT_EQ(Att.Value(0, "AttSize"), "5");
  EXPECT_FALSE(fs::exists(Dir + "~index.dat"));

  // The synchronisation finds the item of the file and takes its size and
  // time from the disk.
  Reopen();
  TTable T = Items();
  ASSERT_EQ(T.Lines.size(), 1u);
  EXPECT_EQ(T.Value(0, "EVN_ID"), ID);
  EXPECT_EQ(T.Value(0, "EvnTitle"), "new file.txt");
  EXPECT_EQ(T.Value(0, "EvnComplete"), "5");
  Reopen();
  EXPECT_EQ(Items().Value(0, "EVN_ID"), ID);
  EXPECT_EQ(Items().Lines.size(), 1u);

  // A stored name never leads out of the mapped directory.
  for (const char* Bad : {"AttName=..%2Fescape.txt", "AttName=x&AttDesc=..", "AttName=a%2Fb", "AttName=x&AttDesc=%2Fetc"})
    EXPECT_EQ(AddAttachment(ID, Bad, "bad"), "") << Bad;
  EXPECT_FALSE(fs::exists(Root + "escape.txt"));
  Reopen();
  EXPECT_EQ(Items().Lines.size(), 1u);

  // An item's one file bears its title: another item's file cannot be
  // written over through it (that item's lock would be passed by).
  const std::string Other = NewItem("other.txt");
  ASSERT_FALSE(Other.empty());
  ASSERT_EQ(AddAttachment(Other, "AttName=other.txt", "mine"), "other.txt");
  EXPECT_EQ(AddAttachment(ID, "AttName=other.txt", "overwritten"), "");
  EXPECT_EQ(AddAttachment(ID, "AttName=x&AttDesc=other.txt", "overwritten"), "");
  EXPECT_EQ(ReadAll(Dir + "other.txt"), "mine");
}

TEST_P(FilesSyncAPITest, ItemWithoutAFileYetOutlivesTheSync) {
  ASSERT_FALSE(Reopen().empty());
  const std::string ID = NewItem("draft.txt");
  ASSERT_FALSE(ID.empty());
  Reopen();  // a synchronisation before the file is stored
  TTable T = Items();
  ASSERT_EQ(T.Lines.size(), 1u) << "the user's item was deleted";
  EXPECT_EQ(T.Value(0, "EVN_ID"), ID);
  EXPECT_EQ(AddAttachment(ID, "AttName=draft.txt&AttType=F", "later"), "draft.txt");
  Reopen();
  EXPECT_EQ(Items().Value(0, "EvnComplete"), "5");
  // Once it had its file, the item follows the file: gone from the disk, gone.
  fs::remove(Dir + "draft.txt");
  Reopen();
  EXPECT_EQ(Items().Lines.size(), 0u);
}

TEST_P(FilesSyncAPITest, FileChangedThroughTheInterfaceKeepsItsItem) {
  std::ofstream(Dir + "a.txt", std::ios::binary) << "abc";
  ASSERT_FALSE(Reopen().empty());
  ASSERT_EQ(Items().Lines.size(), 1u);
  const std::string ID = Items().Value(0, "EVN_ID");

  // Edited in place: the lock hands out the file itself.
  const std::string Path = GWAPIUnit::GetAttachmentPath(Folder, ID, "a.txt", "LOCK");
  ASSERT_EQ(Path, Dir + "a.txt");
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << "abcdef";
  EXPECT_EQ(GWAPIUnit::GetAttachmentPath(Folder, ID, "a.txt", "UNLOCK"), "1");
  // Another file of the directory is not an attachment of this item.
  std::ofstream(Dir + "b.txt", std::ios::binary) << "b";
  EXPECT_EQ(GWAPIUnit::GetAttachmentPath(Folder, ID, "b.txt", "LOCK"), "");
  EXPECT_EQ(GWAPIUnit::GetAttachmentPath(Folder, ID, "b.txt", ""), "");
  EXPECT_EQ(TTable(GWAPIUnit::GetAttachmentList(Folder, ID, "b.txt", "")).Lines.size(), 0u);
  fs::remove(Dir + "b.txt");
  Reopen();
  TTable T = Items();
  ASSERT_EQ(T.Lines.size(), 1u);
  EXPECT_EQ(T.Value(0, "EVN_ID"), ID);
  EXPECT_EQ(T.Value(0, "EvnComplete"), "6");

  // Stored again as the item's attachment: the file is replaced.
  EXPECT_EQ(AddAttachment(ID, "AttName=a.txt", std::string(100, 'z')), "a.txt");
  EXPECT_EQ(fs::file_size(Dir + "a.txt"), 100u);
  // The item's own fields change without touching the file.
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Folder, "EvnNote=checked&", ID, "", ""), ID);
  EXPECT_EQ(ReadAll(Dir + "a.txt"), std::string(100, 'z'));
  Reopen();
  T = Items();
  ASSERT_EQ(T.Lines.size(), 1u);
  EXPECT_EQ(T.Value(0, "EVN_ID"), ID);
  EXPECT_EQ(T.Value(0, "EvnComplete"), "100");
}

TEST_P(FilesSyncAPITest, NewTitleOfAMappedItemIsRefused) {
  // The interface has no file rename: a new title would part the item from
  // its file (the synchronisation would drop the item and its fields), so it
  // is refused and nothing changes; the same title and other fields are fine.
  std::ofstream(Dir + "old.txt", std::ios::binary) << "keep me";
  ASSERT_FALSE(Reopen().empty());
  const std::string ID = Items().Value(0, "EVN_ID");
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Folder, "EvnTitle=new.txt&EvnNote=lost&", ID, "", ""), "");
  EXPECT_EQ(GWAPIUnit::GetLastError(Folder), "3");
  EXPECT_FALSE(fs::exists(Dir + "new.txt"));
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Folder, "EvnTitle=old.txt&EvnNote=kept&", ID, "", ""), ID);
  Reopen();
  TTable T = Items();
  ASSERT_EQ(T.Lines.size(), 1u);
  EXPECT_EQ(T.Value(0, "EVN_ID"), ID);
  EXPECT_EQ(T.Value(0, "EvnTitle"), "old.txt");
  EXPECT_EQ(ReadAll(Dir + "old.txt"), "keep me");
}

TEST_P(FilesSyncAPITest, ItemMovedToAnotherMappedFolderTakesItsFile) {
  std::ofstream(Dir + "a.txt", std::ios::binary) << "moving";
  ASSERT_TRUE(GWAPIUnit::AddFolder(Group, "Docs\\Sub", "F", ""));
  ASSERT_TRUE(fs::is_directory(Dir + "Sub"));
  ASSERT_FALSE(Reopen().empty());
  const std::string ID = Items().Value(0, "EVN_ID");
  ASSERT_FALSE(ID.empty());
  ASSERT_TRUE(GWAPIUnit::MoveItem(Folder, ID, "Docs\\Sub", false, nullptr, ""));
  EXPECT_FALSE(fs::exists(Dir + "a.txt"));
  EXPECT_EQ(ReadAll(Dir + "Sub/a.txt"), "moving");

  const std::string Sub = GWAPIUnit::OpenFolder(Group, "Docs\\Sub", false);
  ASSERT_FALSE(Sub.empty());
  TTable T = Items();
  ASSERT_EQ(T.Lines.size(), 1u);
  EXPECT_EQ(T.Value(0, "EVN_ID"), ID);
  GWAPIUnit::CloseGroup(Sub);
  Reopen();
  EXPECT_EQ(Items().Lines.size(), 1u);
}

TEST_P(FilesSyncAPITest, StoringAFileMakesNoRevisionInTheMappedDirectory) {
  std::ofstream(Dir + "a.txt", std::ios::binary) << "abc";
  std::ofstream(Dir + "b.txt", std::ios::binary) << "other";
  ASSERT_FALSE(Reopen().empty());
  const std::string ID = Items().Value(0, "EVN_ID");
  ASSERT_FALSE(ID.empty());
  // The closing call after a write, and an explicit revision request.
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Folder, "", ID, "", ""), ID);
  GWAPIUnit::AddEventInfo(Folder, "forcerevision=1&", ID, "", "");
  for (const auto& E : fs::directory_iterator(Dir)) EXPECT_TRUE(E.is_regular_file()) << E.path();
  GWFolders::SyncFilesFolders(GWAPIUnit::GetFolderList(Group, "", 0), "jane@example.com", false);
  EXPECT_EQ(Count("Folders", "FDR_PARENT = 'Docs'"), 0);
  Reopen();
  EXPECT_EQ(Items().Lines.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, FilesSyncAPITest, ::testing::Values(Backend::SQLite, Backend::MariaDB),
                         [](const ::testing::TestParamInfo<Backend>& I) {
                           return I.param == Backend::SQLite ? "SQLite" : "MariaDB";
                         });

}  // namespace
