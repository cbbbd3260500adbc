// Files folders mapped to directories: a directory tree mirrored into
// folders and items both ways, an unavailable disk that keeps everything, and
// names or links that would lead out of the mapped directory.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "Components/Lib/MimeUnit.h"
#include "db/DBInterface.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWFilesSync.h"
#include "groupware/GWFolders.h"
#include "groupware/tests/GWMappedFiles_fixture.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace gwapitest;
using GWFolders::TSyncFilesClass;

constexpr char kJane[] = "jane@example.com";

// An MTime of 0 keeps the time the write itself gave the file. Otherwise the time is set after the
// temporary stream is gone and its data flushed, so that the write cannot replace it. Fixed times
// let a test tell a touched file from an untouched one.
void WriteFile(const std::string& Path, const std::string& Text, time_t MTime = 0) {
  std::ofstream(Path, std::ios::binary) << Text;
  if (MTime) {
    utimbuf T{MTime, MTime};
    ::utime(Path.c_str(), &T);
  }
}

enum class Backend { SQLite, MariaDB };

class FilesSyncTest : public MappedFilesTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override { SetUpMapped(GetParam() == Backend::MariaDB, "jane-files/"); }
  // Reads the class F rows straight from the Event table. The query names no folder, so a row
  // count covers the whole database, and the order by title lets tests address rows by index.
  static TTable Items() {
    return TTable(CalendarDB::DBOpenQueryGetResult(
        "Select EVN_ID, EvnTitle, EvnLocation, EvnComplete, Evn_Modified, EvnFolder From Event Where EvnClass = 'F' "
        "Order By EvnTitle"));
  }
  // Fetches the folder list anew on each call, so the sync starts from the current folder rows.
  // The result is dropped here; tests that care about it call SyncFilesFolders themselves.
  void SyncFolders() {
    GWFolders::SyncFilesFolders(GWAPIUnit::GetFolderList(Group, "", 0), kJane, false);
  }
  bool HasFolder(const std::string& ID) { return GWFolders::FolderExists(Entry(Group)->GroupID, ID); }

};

TEST_P(FilesSyncTest, FilesOnDiskBecomeItemsAndFollowEveryChange) {
  WriteFile(Dir + "report.txt", "12345", 1700000000);
  WriteFile(Dir + "old name.pdf", "abc", 1700000100);
  ASSERT_TRUE(MapDocs(1));
  // The test calls no sync directly: the checks below expect the files to be items once the folder
  // has been opened again.
  ASSERT_FALSE(Reopen().empty());
  ASSERT_TRUE(Entry(Folder)->FolderFilesPath);

  TTable T = Items();
  ASSERT_EQ(T.Lines.size(), 2u);
  EXPECT_EQ(T.Value(0, "EvnTitle"), "old name.pdf");
  EXPECT_EQ(T.Value(0, "EvnLocation"), "old name.pdf");
  EXPECT_EQ(T.Value(1, "EvnTitle"), "report.txt");
  // EvnComplete holds the file size in bytes: "12345" gives 5, and the file of 1000 characters
  // further down gives 1000.
  EXPECT_EQ(T.Value(1, "EvnComplete"), "5");
  EXPECT_EQ(T.Value(1, "Evn_Modified"), "1700000000");
  EXPECT_EQ(T.Value(1, "EvnFolder"), "Docs");
  // Kept to show later that a changed file updates its row under the same id instead of getting a
  // new one.
  const std::string ReportID = T.Value(1, "EVN_ID");

  // The item's attachment is the file itself.
  TTable Att(GWAPIUnit::GetAttachmentList(Folder, ReportID, "", ""));
  ASSERT_EQ(Att.Lines.size(), 1u);
  EXPECT_EQ(Att.Value(0, "AttName"), "report.txt");
  EXPECT_EQ(Att.Value(0, "AttSize"), "5");
  EXPECT_EQ(GWAPIUnit::GetAttachmentPath(Folder, ReportID, "report.txt", ""), Dir + "report.txt");

  // Nothing changed: the same items stay.
  Reopen();
  EXPECT_EQ(Items().Value(1, "EVN_ID"), ReportID);

  // Changed (touched, same size), renamed, deleted and added on disk.
  WriteFile(Dir + "report.txt", "54321", 1700000500);
  // Renaming changes neither content nor time, so only the name can tell the sync about it.
  fs::rename(Dir + "old name.pdf", Dir + "new name.pdf");
  WriteFile(Dir + "added.bin", std::string(1000, 'x'), 1700000900);
  Reopen();
  T = Items();
  // Three rows also show that the old name is gone: a leftover "old name.pdf" would make four.
  ASSERT_EQ(T.Lines.size(), 3u);
  EXPECT_EQ(T.Value(0, "EvnTitle"), "added.bin");
  EXPECT_EQ(T.Value(0, "EvnComplete"), "1000");
  EXPECT_EQ(T.Value(1, "EvnTitle"), "new name.pdf");
  EXPECT_EQ(T.Value(2, "EvnTitle"), "report.txt");
  EXPECT_EQ(T.Value(2, "EVN_ID"), ReportID);
  // The new text is again 5 bytes long, so the time alone, moved from 1700000000 to 1700000500,
  // reveals the change.
  EXPECT_EQ(T.Value(2, "Evn_Modified"), "1700000500");

  fs::remove(Dir + "report.txt");
  Reopen();
  T = Items();
  ASSERT_EQ(T.Lines.size(), 2u);
  EXPECT_EQ(T.Find("EvnTitle", "report.txt"), -1);
}

TEST_P(FilesSyncTest, SubdirectoriesBecomeFoldersBothWays) {
  ASSERT_TRUE(MapDocs(1));
  // Both levels appear at once, so a single sync has to create the parent folder and the one below
  // it.
  fs::create_directories(Dir + "Sub/Deep");
  SyncFolders();
  ASSERT_TRUE(HasFolder("Docs\\Sub"));
  ASSERT_TRUE(HasFolder("Docs\\Sub\\Deep"));
  std::string Path, Param;
  int32_t Sync = 0;
  // The folder path below the mapped root is turned into a directory: Docs\Sub\Deep gives Dir plus
  // "Sub/Deep/", with forward slashes and one at the end. Sync is 2 for such a subfolder, while
  // the root was mapped with 1.
  ASSERT_TRUE(TSyncFilesClass::IsFilesPathFolder(*Session(SID), Entry(Group)->GroupID, "Docs\\Sub\\Deep", Path,
                                                 Sync, Param));
  EXPECT_EQ(Path, Dir + "Sub/Deep/");
  EXPECT_EQ(Sync, 2);

  // A file in a subfolder is an item of that folder.
  WriteFile(Dir + "Sub/Deep/note.txt", "hi");
  const std::string Deep = GWAPIUnit::OpenFolder(Group, "Docs\\Sub\\Deep", false);
  ASSERT_FALSE(Deep.empty());
  TTable T = Items();
  // One row in the whole database: the file belongs to the deepest folder only and is not repeated
  // as an item of Docs or Docs\Sub.
  ASSERT_EQ(T.Lines.size(), 1u);
  EXPECT_EQ(T.Value(0, "EvnFolder"), "Docs\\Sub\\Deep");
  GWAPIUnit::CloseGroup(Deep);

  // A directory removed on disk loses its folders; the root stays.
  fs::remove_all(Dir + "Sub");
  SyncFolders();
  EXPECT_FALSE(HasFolder("Docs\\Sub"));
  EXPECT_FALSE(HasFolder("Docs\\Sub\\Deep"));
  EXPECT_TRUE(HasFolder("Docs"));

  // Through the interface: a new subfolder makes its directory, deleting it
  // removes the directory; the root of the tree cannot be deleted.
  ASSERT_TRUE(GWAPIUnit::AddFolder(Group, "Docs\\Made", "F", ""));
  EXPECT_TRUE(fs::is_directory(Dir + "Made"));
  ASSERT_TRUE(TSyncFilesClass::IsFilesPathFolder(*Session(SID), Entry(Group)->GroupID, "Docs\\Made", Path, Sync,
                                                 Param));
  EXPECT_EQ(Path, Dir + "Made/");
  EXPECT_EQ(Sync, 2);
  // A folder made through the interface must survive the next sync. It would be dropped like
  // Docs\Sub above if its directory did not exist.
  SyncFolders();
  EXPECT_TRUE(HasFolder("Docs\\Made"));
  ASSERT_TRUE(GWAPIUnit::DeleteFolder(Group, "Docs\\Made", 0));
  EXPECT_FALSE(fs::exists(Dir + "Made"));
  EXPECT_FALSE(GWAPIUnit::DeleteFolder(Group, "Docs", 0));
  EXPECT_TRUE(fs::is_directory(Dir));
}

TEST_P(FilesSyncTest, UnavailableDirectoryKeepsFoldersAndItems) {
  WriteFile(Dir + "keep.txt", "k");
  fs::create_directories(Dir + "Sub");
  ASSERT_TRUE(MapDocs(1));
  SyncFolders();
  ASSERT_TRUE(HasFolder("Docs\\Sub"));
  ASSERT_FALSE(Reopen().empty());
  ASSERT_EQ(Items().Lines.size(), 1u);

  // Moves the whole mapped directory away. A missing subdirectory means its folder was deleted,
  // but a missing root must not be read as an emptied tree, or one unmounted disk would wipe the
  // stored folders and items.
  fs::rename(Root + "jane-files", Root + "jane-files-away");
  Reopen();
  EXPECT_EQ(Items().Lines.size(), 1u);
  // The sync reports false here, and the check after it shows that it left the folder rows alone.
  EXPECT_FALSE(GWFolders::SyncFilesFolders(GWAPIUnit::GetFolderList(Group, "", 0), kJane, false));
  EXPECT_TRUE(HasFolder("Docs\\Sub"));
}

TEST_P(FilesSyncTest, UnsynchronisedMappingIsLeftAlone) {
  fs::create_directories(Dir + "Sub");
  // With 0 the path is mapped but not synchronised: the list counts as having no mapping, the sync
  // returns false, and the existing directory Sub gets no folder.
  ASSERT_TRUE(MapDocs(0));
  const std::string List = GWAPIUnit::GetFolderList(Group, "", 0);
  EXPECT_FALSE(GWFolders::FilesDirectoryMappingPresent(List));
  EXPECT_FALSE(GWFolders::SyncFilesFolders(List, kJane, false));
  EXPECT_FALSE(HasFolder("Docs\\Sub"));
}

TEST_P(FilesSyncTest, NamesAndLinksNeverLeadOutOfTheMappedDirectory) {
  const std::string Outside = Root + "outside/";
  fs::create_directories(Outside + "secret-dir");
  WriteFile(Outside + "secret.txt", "s");
  // Both link targets exist, so the links are left out for being links and not because they lead
  // nowhere.
  fs::create_symlink(Outside + "secret.txt", Dir + "link.txt");
  fs::create_symlink(Outside + "secret-dir", Dir + "linkdir");
  // A backslash is legal in a file name on Linux but separates levels in folder paths, so this
  // name could be taken for a subfolder. The byte 0xff in the next name is never valid in UTF-8.
  WriteFile(Dir + "back\\slash.txt", "b");
  WriteFile(Dir + std::string("bad\xff.txt"), "b");
  WriteFile(Dir + "plain.txt", "p");
  ASSERT_TRUE(MapDocs(1));
  ASSERT_FALSE(Reopen().empty());
  TTable T = Items();
  // The directory has five entries: two links, two files with unusable names, and plain.txt, the
  // only one to become an item.
  ASSERT_EQ(T.Lines.size(), 1u);
  EXPECT_EQ(T.Value(0, "EvnTitle"), "plain.txt");
  SyncFolders();
  EXPECT_FALSE(HasFolder("Docs\\linkdir"));

  // The first two names end up at Root plus "escape", the second after going down into a and up
  // twice. "./x" stays inside but is refused too. The last string is given its length of 5 so that
  // the zero byte and the x are kept; without it the name would end at "nul", a valid one.
  for (const std::string& Bad : {Dir + "../escape", Dir + "a/../../escape", Dir + "./x", Dir + "linkdir",
                                 Dir + std::string("nul\0x", 5)})
    EXPECT_FALSE(TSyncFilesClass::CreateFolder(Bad)) << Bad;
  EXPECT_FALSE(fs::exists(Root + "escape"));
  // Deleting through the link must be refused as well, or the directory it points to outside the
  // tree could be removed.
  EXPECT_FALSE(TSyncFilesClass::DeleteFolder(Dir + "linkdir"));
  EXPECT_TRUE(fs::exists(Outside + "secret-dir"));
  EXPECT_FALSE(TSyncFilesClass::DeleteFolder(Dir + "../outside"));
  EXPECT_FALSE(TSyncFilesClass::RenameFolder(Dir + "linkdir", Dir + "moved"));
  EXPECT_FALSE(TSyncFilesClass::RenameFolder(Dir + "plain", Dir + "../moved"));
  EXPECT_TRUE(fs::exists(Outside + "secret.txt"));

  // A client's folder name that would climb gets no directory: the folder
  // stays unmapped.
  GWAPIUnit::AddFolder(Group, "Docs\\..", "F", "");
  std::string Path, Param;
  int32_t Sync = 0;
  EXPECT_FALSE(TSyncFilesClass::IsFilesPathFolder(*Session(SID), Entry(Group)->GroupID, "Docs\\..", Path, Sync,
                                                  Param));

  // Renaming inside the tree works.
  ASSERT_TRUE(TSyncFilesClass::CreateFolder(Dir + "one/two"));
  // The subdirectory made above moves along with its parent, and paths ending in a slash are
  // accepted.
  EXPECT_TRUE(TSyncFilesClass::RenameFolder(Dir + "one/", Dir + "uno/"));
  EXPECT_TRUE(fs::is_directory(Dir + "uno/two"));
}

INSTANTIATE_TEST_SUITE_P(Backends, FilesSyncTest, ::testing::Values(Backend::SQLite, Backend::MariaDB),
                         [](const ::testing::TestParamInfo<Backend>& I) {
                           return I.param == Backend::SQLite ? "SQLite" : "MariaDB";
                         });

// The first call is due and is remembered, so the second one, which differs only in letter case,
// is not. A different first argument is due on its own, even for the same address. The passing of
// the half hour itself is not waited for.
TEST(FilesSynchronizationInfo, OwnerIsDueOnceEveryHalfHour) {
  EXPECT_TRUE(GWHelperUnit::TFilesSynchronizationInfo::ShouldSync("FILESYNC-G1", "a@example.com"));
  EXPECT_FALSE(GWHelperUnit::TFilesSynchronizationInfo::ShouldSync("filesync-g1", "a@example.com"));
  EXPECT_TRUE(GWHelperUnit::TFilesSynchronizationInfo::ShouldSync("filesync-g2", "a@example.com"));
}

}  // namespace
