// Server paths and the file operations of the mail store with the notices
// they send: to the directory cache (recorded by a cache that only keeps
// them), to the small-files cache and to the mailbox update queue.

#include "core/CommandUnitFiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "accounts/AccountPending.h"
#include "accounts/PendingServices.h"
#include "core/CommandUnitConfig.h"
#include "core/CorePending.h"
#include "testsupport/IMAPQueueWatch.h"
#include "core/SmallFilesCacheUnit.h"
#include "testsupport/Files.h"

namespace fs = std::filesystem;
using namespace CommandUnit;

namespace {

/// One notice the directory cache received: Kind is the entry point's name.
struct Notice {
  std::string Kind, Path, Dest;
  // Size is signed because an overwrite reports the difference: 30 bytes over 100 give -70.
  // OrigSize is the size of a file replaced by a move, and 0 if there was none.
  int64_t Size = 0, OrigSize = 0;
  bool Replace = false, Recursive = false, Move = false;
  uint32_t FolderFlags = 0;
};

/// A directory cache that records the notices of the store's file
/// operations in place of updating its tables.
class NoticeRecorder : public DirectoryCacheUnit::TDirectoryCache {
 public:
  bool AddFile(std::string_view Destname, int64_t SizeAdd, bool Replace) override {
    Notice N = Named("AddFile", Destname);
    N.Size = SizeAdd;
    N.Replace = Replace;
    return Record(std::move(N));
  }
  bool DeleteFile(std::string_view SourcePath, int64_t Size) override {
    Notice N = Named("DeleteFile", SourcePath);
    N.Size = Size;
    return Record(std::move(N));
  }
  bool MoveFile(std::string_view SourcePath, std::string_view DestPath, int64_t Size, bool Replace,
                int64_t OrigSize) override {
    Notice N = Named("MoveFile", SourcePath);
    N.Dest = DestPath;
    N.Size = Size;
    N.Replace = Replace;
    N.OrigSize = OrigSize;
    return Record(std::move(N));
  }
  bool AddDirectory(std::string_view Source, uint32_t FolderFlags) override {
    Notice N = Named("AddDirectory", Source);
    N.FolderFlags = FolderFlags;
    return Record(std::move(N));
  }
  bool DeleteDirectory(std::string_view Source) override { return Record(Named("DeleteDirectory", Source)); }
  bool CopyDirectory(std::string_view Source, std::string_view Dest, bool Recursive, bool Move) override {
    Notice N = Named("CopyDirectory", Source);
    N.Dest = Dest;
    N.Recursive = Recursive;
    N.Move = Move;
    return Record(std::move(N));
  }
  /// The notices since the last call, oldest first.
  std::vector<Notice> TakeNotices() {
    // Swapping under the lock empties the list in the same step, so a notice is handed out once
    // and none is lost between reading and clearing.
    std::lock_guard<std::mutex> G(FLock);
    std::vector<Notice> R;
    R.swap(FNotices);
    return R;
  }

 private:
  // Copies the path out of the view into the notice's own string, since the caller's buffer may be
  // gone when the test reads it.
  static Notice Named(std::string Kind, std::string_view Path) {
    Notice N;
    N.Kind = std::move(Kind);
    N.Path = Path;
    return N;
  }
  // Returns true for every notice, so the file operations see a cache that accepted the update.
  bool Record(Notice N) {
    std::lock_guard<std::mutex> G(FLock);
    FNotices.push_back(std::move(N));
    return true;
  }
  // Guards FNotices, both when Record appends and when TakeNotices empties it.
  std::mutex FLock;
  std::vector<Notice> FNotices;
};

std::string ReadAll(const std::string& F) { return testsupport::ReadFileBytes(F); }

// Writes behind the store's back, so no notice is sent. Many tests pass paths whose folders do not
// exist yet and rely on the helper to make them.
void WriteAll(const std::string& F, const std::string& Data) { testsupport::WriteFileBytes(F, Data); }

/// A notice as one readable line: kind, paths relative to the root, sizes.
std::string Line(const Notice& N, const std::string& Root) {
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  // Paths outside the root are left whole, which makes them stand out in a failed comparison.
  auto Rel = [&](const std::string& P) { return P.rfind(Root, 0) == 0 ? P.substr(Root.size()) : P; };
  std::string S = N.Kind + " " + Rel(N.Path);
  if (N.Kind == "AddFile") S += " " + std::to_string(N.Size) + (N.Replace ? " replace" : " new");
  if (N.Kind == "DeleteFile") S += " " + std::to_string(N.Size);
  // A move carries two sizes: "25 replace 40" means that a file of 25 bytes took the place of one
  // of 40.
  if (N.Kind == "MoveFile")
    S += " -> " + Rel(N.Dest) + " " + std::to_string(N.Size) + (N.Replace ? " replace " : " new ") +
         std::to_string(N.OrigSize);
  if (N.Kind == "CopyDirectory")
    S += " -> " + Rel(N.Dest) + (N.Recursive ? " recursive" : "") + (N.Move ? " move" : "");
  if (N.Kind == "AddDirectory") S += " " + std::to_string(N.FolderFlags);
  return S;
}

// Runs the real file operations below a temporary server root while the recorder stands in as the
// global directory cache. Notices and IMAPNotices both empty their source when called, so each
// expectation covers only what happened since the previous call, and a test that skips one sees
// the older notices in the next.
class StoreTest : public ::testing::Test {
 public:
  /// The folder-change notices, taken from the process's update queue.
  testsupport::TIMAPQueueWatch IMAPQueue;

 protected:
  void SetUp() override {
    char Tmpl[] = "/tmp/storefiles_XXXXXX";
    Root = mkdtemp(Tmpl);
    Root += "/";
    SavedInstall = InstallPath;
    SavedRecord = StructureUnit::MailServer;
    InstallPath = Root;
    // Relative, in the record's backslash form. Resolved against InstallPath it gives the same
    // folder as Mail, which is how the operations recognise paths of the store.
    StructureUnit::MailServer.MailPath.Assign("mail\\");
    StructureUnit::MailServer.TempPath.Assign("temp\\");
    Mail = Root + "mail/";
    fs::create_directories(Mail);
    // The call returns the cache that was installed before, which TearDown needs to put back.
    PreviousCache = DirectoryCacheUnit::SetGlobalDirectoryCache(&Recorder);
    // Drops updates left in the process-wide queue by earlier code, so that a test sees only its
    // own.
    IMAPQueue.Take();
  }
  void TearDown() override {
    // Must happen before the fixture is destroyed, because the global would otherwise point at a
    // recorder that no longer exists.
    DirectoryCacheUnit::SetGlobalDirectoryCache(PreviousCache);
    // One test points this at a cache on its own stack, whose life ends with the test body.
    SmallFilesCache = nullptr;
    StructureUnit::MailServer = SavedRecord;
    InstallPath = SavedInstall;
    fs::remove_all(Root);
  }
  /// The directory-cache notices since the last call.
  std::vector<std::string> Notices() {
    std::vector<std::string> R;
    for (const Notice& N : Recorder.TakeNotices()) R.push_back(Line(N, Root));
    return R;
  }
  // The mailbox queue's counterpart of Notices: paths relative to the root, with " check" added
  // when the update asks for a check.
  std::vector<std::string> IMAPNotices() {
    std::vector<std::string> R;
    for (const auto& U : IMAPQueue.Take())
      R.push_back((U.Path.rfind(Root, 0) == 0 ? U.Path.substr(Root.size()) : U.Path) + (U.DoCheck ? " check" : ""));
    return R;
  }

  std::string Root, Mail, SavedInstall;
  StructureUnit::TMailServer SavedRecord;
  NoticeRecorder Recorder;
  DirectoryCacheUnit::TDirectoryCache* PreviousCache = nullptr;
};

using Lines = std::vector<std::string>;

// ---- File operations and their notices -----------------------------------------------------

TEST_F(StoreTest, SaveStringReportsNewOverwrittenAndAppendedSizes) {
  const std::string F = Mail + "dom/acc/note.txt";
  ASSERT_TRUE(SaveStringToFileWithUpdate(std::string(30, 'a'), F, false, false, false, false));
  // Neither folder existed, so each level made is told on its own, parents first, before the file
  // inside it.
  EXPECT_EQ(Notices(), (Lines{"AddDirectory mail/dom 0", "AddDirectory mail/dom/acc 0", "AddFile mail/dom/acc/note.txt 30 new"}));

  // Grows the file to 100 bytes without a notice, so the overwrite with 30 bytes must report 30 -
  // 100 = -70, taken from the size on disk.
  WriteAll(F, std::string(100, 'b'));
  ASSERT_TRUE(SaveStringToFileWithUpdate(std::string(30, 'c'), F, false, false, false, true));
  EXPECT_EQ(Notices(), (Lines{"AddFile mail/dom/acc/note.txt -70 replace"}));
  EXPECT_EQ(ReadAll(F), std::string(30, 'c'));

  // The fourth argument appends. The notice then holds the 10 added bytes, not the new total of
  // 40, and still says "replace" because the file existed.
  ASSERT_TRUE(SaveStringToFileWithUpdate("0123456789", F, false, true, false, false));
  EXPECT_EQ(Notices(), (Lines{"AddFile mail/dom/acc/note.txt 10 replace"}));
  EXPECT_EQ(ReadAll(F).size(), 40u);
  EXPECT_TRUE(IMAPNotices().empty());

  // With the third argument set, empty data removes the file instead of leaving an empty one, and
  // the notice gives back all 40 bytes.
  ASSERT_TRUE(SaveStringToFileWithUpdate("", F, true, false, false, false));
  EXPECT_FALSE(fs::exists(F));
  EXPECT_EQ(Notices(), (Lines{"DeleteFile mail/dom/acc/note.txt 40"}));
}

TEST_F(StoreTest, CopyReportsNewFileOrSizeDifferenceAndTellsTheMailboxQueue) {
  const std::string Src = Mail + "dom/a/src.eml", Dst = Mail + "dom/b/dst.eml";
  WriteAll(Src, std::string(120, 'x'));
  fs::create_directories(Mail + "dom/b");
  // The last argument asks for the mailbox notice, which names the destination only. The second
  // copy leaves it off and must queue nothing.
  ASSERT_TRUE(CopyFileWithUpdate(Src, Dst, false, false, false, true));
  EXPECT_EQ(Notices(), (Lines{"AddFile mail/dom/b/dst.eml 120 new"}));
  EXPECT_EQ(IMAPNotices(), (Lines{"mail/dom/b/dst.eml check"}));

  // The destination holds 120 bytes by now, so copying 50 over it reports 50 - 120 = -70.
  WriteAll(Src, std::string(50, 'y'));
  ASSERT_TRUE(CopyFileWithUpdate(Src, Dst, false, false, true, false));
  EXPECT_EQ(Notices(), (Lines{"AddFile mail/dom/b/dst.eml -70 replace"}));
  EXPECT_TRUE(IMAPNotices().empty());

  // Refused by fFailIfExists: nothing happens, nothing is told.
  EXPECT_FALSE(CopyFileWithUpdate(Src, Dst, true, false, false, true));
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(IMAPNotices().empty());
}

TEST_F(StoreTest, DeleteFileReportsTheSizeItFreed) {
  const std::string F = Mail + "dom/a/old.eml";
  WriteAll(F, std::string(77, 'z'));
  // The size must be read before the file is removed, or the notice could not report 77.
  ASSERT_TRUE(DeleteFileWithUpdate(F, false, true));
  EXPECT_FALSE(fs::exists(F));
  EXPECT_EQ(Notices(), (Lines{"DeleteFile mail/dom/a/old.eml 77"}));
  EXPECT_EQ(IMAPNotices(), (Lines{"mail/dom/a/old.eml check"}));
  // A missing file: the operation fails and sends nothing.
  EXPECT_FALSE(DeleteFileWithUpdate(F, false, true));
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(IMAPNotices().empty());
}

TEST_F(StoreTest, MoveReportsFilesWithReplacedSizeAndFoldersAsCopies) {
  const std::string A = Mail + "dom/a/m1.eml", B = Mail + "dom/b/m1.eml";
  WriteAll(A, std::string(40, 'a'));
  fs::create_directories(Mail + "dom/b");
  ASSERT_TRUE(MoveFileWithUpdate(A, B, false, true));
  EXPECT_EQ(Notices(), (Lines{"MoveFile mail/dom/a/m1.eml -> mail/dom/b/m1.eml 40 new 0"}));
  // Both ends of a move are queued, destination first and source second; the comparison depends on
  // that order.
  EXPECT_EQ(IMAPNotices(), (Lines{"mail/dom/b/m1.eml check", "mail/dom/a/m1.eml check"}));

  WriteAll(A, std::string(25, 'b'));
  ASSERT_TRUE(MoveFileWithUpdate(A, B, false, false));
  // The 40 bytes are the file left in the destination by the first move, so its size has to be
  // taken before it is replaced.
  EXPECT_EQ(Notices(), (Lines{"MoveFile mail/dom/a/m1.eml -> mail/dom/b/m1.eml 25 replace 40"}));

  ASSERT_TRUE(MoveFileWithUpdate(Mail + "dom/b/", Mail + "dom/c/", false, true));
  EXPECT_TRUE(fs::exists(Mail + "dom/c/m1.eml"));
  EXPECT_EQ(Notices(), (Lines{"CopyDirectory mail/dom/b/ -> mail/dom/c/ recursive move"}));
  // Covers both moves since the last check: the file move had the mailbox notice switched off, and
  // the folder move sends none although it was switched on.
  EXPECT_TRUE(IMAPNotices().empty());
}

TEST_F(StoreTest, DirectoryCopyDeleteAndCreateReportTheirFolders) {
  WriteAll(Mail + "dom/a/f1", "1");
  WriteAll(Mail + "dom/a/sub/f2", "22");
  WriteAll(Mail + "dom/a/.hidden/f3", "333");
  // The destination lies inside the source folder, but only the "a/" part is copied, so the copy
  // does not take in itself. The notice names the source with that part and the destination
  // without it.
  ASSERT_TRUE(CopyDirectoryRecWithUpdate(Mail + "dom/", Mail + "dom/copy/", "a/", true, false, false, nullptr, true));
  EXPECT_EQ(ReadAll(Mail + "dom/copy/a/sub/f2"), "22");
  EXPECT_EQ(Notices(), (Lines{"CopyDirectory mail/dom/a/ -> mail/dom/copy/ recursive"}));
  const Lines IMAP = IMAPNotices();
  // A set, because the order in which subfolders are visited is not part of the expectation. The
  // .hidden folder gets no entry.
  const std::set<std::string> Got(IMAP.begin(), IMAP.end());
  EXPECT_EQ(Got, (std::set<std::string>{"mail/dom/copy/* check", "mail/dom/copy/a/* check", "mail/dom/copy/a/sub/* check"}));

  ASSERT_TRUE(DeleteDirRecWithUpdate(Mail + "dom/copy", "", true, false));
  EXPECT_FALSE(fs::exists(Mail + "dom/copy"));
  // The whole tree is told in one notice, not folder by folder.
  EXPECT_EQ(Notices(), (Lines{"DeleteDirectory mail/dom/copy"}));

  ASSERT_TRUE(CheckDirWithUpdate(Mail + "dom/x/y/", false));
  // Only the levels that were missing are told; mail/dom exists already and is left out.
  EXPECT_EQ(Notices(), (Lines{"AddDirectory mail/dom/x 0", "AddDirectory mail/dom/x/y 0"}));
  ASSERT_TRUE(CheckDirWithUpdate(Mail + "dom/x/y", false));  // exists: nothing to tell
  EXPECT_TRUE(Notices().empty());
}

TEST_F(StoreTest, MadeFoldersAreListedAndAFileInTheWayMakesNone) {
  std::vector<std::string> Made;
  ASSERT_TRUE(CheckDirWithUpdate(Mail + "dom/p/q/r/", false, &Made));
  // Outermost folder first and without trailing delimiters, although the argument ended in one.
  EXPECT_EQ(Made, (std::vector<std::string>{Mail + "dom", Mail + "dom/p", Mail + "dom/p/q", Mail + "dom/p/q/r"}));
  // Cleared between calls, so each expectation shows only the folders of the call before it.
  Made.clear();
  ASSERT_TRUE(CheckDirWithUpdate(Mail + "dom/p/q/s", false, &Made));
  EXPECT_EQ(Made, (std::vector<std::string>{Mail + "dom/p/q/s"}));
  Made.clear();
  ASSERT_TRUE(CheckDirWithUpdate(Mail + "dom/p/q", false, &Made));
  EXPECT_TRUE(Made.empty());
  (void)Notices();
  WriteAll(Mail + "dom/file", "x");
  // The path exists but is a file, so it does not pass as a folder. The next call needs it as a
  // parent and must fail as well, with nothing made and the file's content kept.
  EXPECT_FALSE(CheckDirWithUpdate(Mail + "dom/file", false, &Made));
  EXPECT_FALSE(CheckDirWithUpdate(Mail + "dom/file/sub/", false, &Made));
  EXPECT_TRUE(Made.empty());
  EXPECT_EQ(ReadAll(Mail + "dom/file"), "x");
  EXPECT_TRUE(Notices().empty());
}

TEST_F(StoreTest, WithoutMailPathOnlyTheFolderAndSaveNoticesAreSent) {
  // Only the setting is emptied; the files stay in the same place on disk. The operations must
  // still succeed, but copy, move and delete no longer tell anyone.
  StructureUnit::MailServer.MailPath.Assign("");
  const std::string F = Mail + "dom/a/f.txt";
  WriteAll(F, "12345");
  EXPECT_TRUE(CopyFileWithUpdate(F, Mail + "dom/a/g.txt", false, false, false, true));
  EXPECT_TRUE(MoveFileWithUpdate(Mail + "dom/a/g.txt", Mail + "dom/a/h.txt", false, true));
  EXPECT_TRUE(DeleteFileWithUpdate(Mail + "dom/a/h.txt", false, true));
  EXPECT_TRUE(DeleteDirRecWithUpdate(Mail + "dom/a", "", true, false));
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(IMAPNotices().empty());
  EXPECT_TRUE(SaveStringToFileWithUpdate("abc", Mail + "dom/n/f.txt", false, false, false, false));
  // Removing dom/a left mail/dom in place, so just the new folder "n" is told, followed by the
  // file.
  EXPECT_EQ(Notices(), (Lines{"AddDirectory mail/dom/n 0", "AddFile mail/dom/n/f.txt 3 new"}));
}

TEST_F(StoreTest, FolderNoticesOnlyForFoldersOfTheStore) {
  const std::string Outside = Root + "elsewhere/";
  WriteAll(Outside + "d/f", "1");
  ASSERT_TRUE(DeleteDirRecWithUpdate(Outside + "d", "", true, false));
  // The source is in the store but the destination is not, and that is enough for no notice to be
  // sent.
  ASSERT_TRUE(CopyDirectoryRecWithUpdate(Mail, Outside, "", false, false, false, nullptr, false));
  EXPECT_TRUE(Notices().empty());
}

TEST_F(StoreTest, PathsThatStepOutOrHoldNulAreRefused) {
  WriteAll(Mail + "dom/a/f", "1");
  WriteAll(Root + "secret", "s");
  // The two steps up lead from mail/dom to the root, so this names the existing file "secret". A
  // refusal can therefore not be explained by a missing file.
  const std::string Up = Mail + "dom/../../secret";
  EXPECT_FALSE(DeleteFileWithUpdate(Up, false, false));
  EXPECT_FALSE(CopyFileWithUpdate(Mail + "dom/a/f", Up, false, false, false, false));
  EXPECT_FALSE(MoveFileWithUpdate(Up, Mail + "dom/a/g", false, false));
  EXPECT_FALSE(SaveStringToFileWithUpdate("x", Up, false, false, false, false));
  EXPECT_FALSE(DeleteDirRecWithUpdate(Mail + "dom/..", "", true, false));
  EXPECT_FALSE(CopyDirectoryRecWithUpdate(Mail, Root + "c/", "../", true, false, false, nullptr, false));
  EXPECT_FALSE(CheckDirWithUpdate(Mail + "dom/../../x", false));
  // The length of 12 keeps the NUL and the ".txt" behind it; a plain literal would end at "f" and
  // name a valid file.
  EXPECT_FALSE(SaveStringToFileWithUpdate("x", Mail + std::string("dom/a/f\0.txt", 12), false, false,
                                          false, false));
  EXPECT_EQ(ReadAll(Root + "secret"), "s");
  EXPECT_TRUE(fs::exists(Mail + "dom"));
  EXPECT_TRUE(Notices().empty());
  // A name that merely starts with dots is a plain name.
  EXPECT_TRUE(SaveStringToFileWithUpdate("x", Mail + "dom/..a", false, false, false, false));
}

TEST_F(StoreTest, ChangedFilesLeaveTheSmallFilesCache) {
  SmallFilesCacheUnit::TSmallFilesCache Cache;
  SmallFilesCache = &Cache;
  const std::string F = Mail + "dom/a/acl.dat", G = Mail + "dom/a/other.dat";
  WriteAll(F, "old");
  WriteAll(G, "new");
  std::string Data;
  // Reading through the cache is what puts the entry there, so each GetFile below prepares the
  // next removal.
  ASSERT_TRUE(Cache.GetFile(F, Data));
  ASSERT_EQ(Cache.GetCount(), 1);
  ASSERT_TRUE(CopyFileWithUpdate(G, F, false, false, false, false));
  EXPECT_EQ(Cache.GetCount(), 0);
  // Reads the file again after the copy. An entry left behind would still give "old".
  ASSERT_TRUE(Cache.GetFile(F, Data));
  EXPECT_EQ(Data, "new");
  ASSERT_TRUE(MoveFileWithUpdate(F, Mail + "dom/a/moved.dat", false, false));
  // A move has to drop the entry of its source, since no file is left at that path.
  EXPECT_EQ(Cache.GetCount(), 0);
  ASSERT_TRUE(Cache.GetFile(G, Data));
  // The cached file lies two levels below the deleted folder, so entries have to be dropped by
  // folder and not only by exact name.
  ASSERT_TRUE(DeleteDirRecWithUpdate(Mail + "dom", "", true, false));
  EXPECT_EQ(Cache.GetCount(), 0);
}

TEST_F(StoreTest, FileStatusCountsAMissingFile) {
  WriteAll(Mail + "f", std::string(9, 'q'));
  // Both start at -1, so the zeros below can only have been written by the call.
  int64_t Size = -1, Count = -1;
  EXPECT_TRUE(GetFileStatus(Mail + "f", Size, Count));
  EXPECT_EQ(Size, 9);
  EXPECT_EQ(Count, 0);
  // A missing file is not a failure: the call returns true with size 0 and counts it in the third
  // argument.
  EXPECT_TRUE(GetFileStatus(Mail + "none", Size, Count));
  EXPECT_EQ(Size, 0);
  EXPECT_EQ(Count, 1);
}

TEST_F(StoreTest, AnActiveUpdateMessageCountsTheUpdateOnce) {
  // The fixture restores InstallPath and the record but neither ConfigPath nor ConfigLoaded, so
  // this test saves both and puts them back at its end.
  const std::string SavedConfig = ConfigPath;
  ConfigPath = Root + "config/";
  // Counting an update saves the settings, and a record with an empty server name would not be
  // written.
  StructureUnit::MailServer.Name.Assign("mail.example.com");
  const bool SavedLoaded = ConfigLoaded;
  ConfigLoaded = true;
  // The record is packed: read its field by value.
  auto Id = [] { return static_cast<int32_t>(StructureUnit::MailServer.AVActiveUpdateID); };
  const int32_t Before = Id();
  const std::string Msg = Mail + "queue/1.eml", Other = Mail + "queue/2.eml";
  WriteAll(Msg, "Subject: ANTIVIRUS active update 2026\r\n\r\nbody\r\n");
  WriteAll(Other, "Subject: hello\r\n\r\nbody\r\n");
  // No control service runs here, so the message can not be posted.
  EXPECT_FALSE(CheckFileActiveUpdate(Msg));
  // The false result above concerns the posting only; the update is counted and saved all the
  // same.
  EXPECT_EQ(Id(), Before + 1);
  EXPECT_TRUE(fs::exists(ConfigPath + "settings.cfg"));
  EXPECT_FALSE(CheckFileActiveUpdate(Msg));  // the same file again: not counted
  EXPECT_EQ(Id(), Before + 1);
  EXPECT_FALSE(CheckFileActiveUpdate(Other));
  EXPECT_EQ(Id(), Before + 1);
  ConfigLoaded = SavedLoaded;
  ConfigPath = SavedConfig;
}

// ---- Paths ---------------------------------------------------------------------------------

TEST_F(StoreTest, MailboxPathsStayInsideTheDomainFolder) {
  auto& M = StructureUnit::MailServer;
  M.UseMailboxPathSorting = true;
  M.MailboxPathPrefix = 4;
  M.MailboxPathGroupChars = 2;
  // Only the alias before ";" is used, and the third argument takes the place of the domain name.
  // The 4-character prefix "john" is cut into groups of 2, giving "jo/hn/".
  EXPECT_EQ(CreateMailboxPath("example.com", "johnsmith;js", "example/"), "example/jo/hn/johnsmith/");
  M.UseMailboxPathSorting = false;
  struct Case {
    const char* Domain;
    std::string Alias;
    const char* Expected;
  };
  // Forbidden characters are dropped, a trailing dot becomes "_", and a reserved device name such
  // as "con" gets "@". Without its slashes "../../etc" is the single name "....etc". If nothing
  // usable or just ".." remains, the whole result is empty, not a shortened path.
  const Case Cases[] = {
      {"example.com", "john", "example.com/john/"},
      {"example.com", "jo*h?n", "example.com/john/"},
      {"example.com", "john.", "example.com/john_/"},
      {"example.com", "con", "example.com/con@/"},
      {"example.com", "../../etc", "example.com/....etc/"},
      {"example.com", "a/b\\c", "example.com/abc/"},
      {"example.com", std::string("ev\0il", 5), "example.com/evil/"},
      {"example.com", "..", ""},
      {"example.com", "/", ""},
      {"..", "john", ""},
      {"a/b", "john", "ab/john/"},
      {"example.com", "\"..\"", ""},  // the filtered characters do not make a ".." step
      {"\"..\"", "john", ""},
  };
  for (const Case& C : Cases) EXPECT_EQ(CreateMailboxPath(C.Domain, C.Alias, ""), C.Expected) << C.Alias;
  M.UseMailboxPathSorting = true;
  M.MailboxPathPrefix = 2;
  M.MailboxPathGroupChars = 0;
  // The slash is dropped, leaving "..x". Its first two characters form the prefix "..", whose
  // trailing dot becomes "_", so the folder is "._" and not a step up.
  EXPECT_EQ(CreateMailboxPath("d", "../x", ""), "d/._/..x/");
  M.MailboxPathPrefix = 7;
  M.MailboxPathGroupChars = 4;
  EXPECT_EQ(CreateMailboxPath("d", "\"..\"\"\"\"\"", ""), "");  // a prefix piece ".." refused
  EXPECT_EQ(CreateMailboxPath("d", "john", "\"..\"/"), "");
}

TEST(CommandUnitPaths, SeparatorsFiltersAndFolderTests) {
  EXPECT_EQ(FormatPlatformPath("a/b", StructureUnit::pWindows), "a\\b");
  EXPECT_EQ(FormatPlatformPath("a\\b", StructureUnit::pLinux), "a/b");
  std::string P = "x\\y\\z";
  CheckPlatformPath(P);
  EXPECT_EQ(P, "x/y/z");
  // A replacement of '\0' removes the character; any other replacement is put in its place, which
  // keeps the length.
  EXPECT_EQ(FilterSystemPath("a*b?c", '\0', ""), "abc");
  EXPECT_EQ(FilterSystemPath("a*b?c", '_', ""), "a_b_c");
  EXPECT_EQ(FilterSystemPath("a:b", '_', ":"), "a_b");
  // The blanks are trimmed first. Otherwise the blank at the end would hide the dot.
  EXPECT_EQ(FilterTrailingDot("  name. "), "name_");

  std::string Parent, Child;
  // The delimiter at the end is ignored when splitting, while the parent keeps its own. A name
  // without a delimiter has an empty parent, so the old value in Parent must be overwritten.
  ParseDir("/a/b/c/", Parent, Child);
  EXPECT_EQ(Parent, "/a/b/");
  EXPECT_EQ(Child, "c");
  ParseDir("single", Parent, Child);
  EXPECT_EQ(Parent, "");
  EXPECT_EQ(Child, "single");
  EXPECT_EQ(ParentDir("/a/b"), "/a/");

  // Case is ignored. A folder counts as below itself unless the third argument is true, and an
  // extra delimiter at the end does not make it a different folder.
  EXPECT_TRUE(IsSubDir("/Mail/", "/mail/dom/", false, false));
  EXPECT_TRUE(IsSubDir("/mail/", "/mail/", false, false));
  EXPECT_FALSE(IsSubDir("/mail/", "/mail/", true, false));
  EXPECT_FALSE(IsSubDir("/mail/", "/mail//", true, false));
  EXPECT_TRUE(IsSubDir(".", "anything", false, true));
  EXPECT_FALSE(IsSubDir(".", ".", true, true));
  EXPECT_FALSE(IsSubDir("/mail/", "/other/", false, false));
}

TEST_F(StoreTest, StoreMembershipAndConfigurationPaths) {
  EXPECT_TRUE(IsServerDir(Mail + "dom"));
  EXPECT_FALSE(IsServerDir(Root + "archive/x/"));
  // The archive counts as part of the server only once its path is set and archiving is on.
  // TearDown restores the switch with the record, but the path and the external folders are
  // globals that must be cleared here.
  FullArchivePath = Root + "archive/";
  StructureUnit::MailServer.Config.EventLog.AutoArchive = true;
  EXPECT_TRUE(IsServerDir(Root + "archive/x/"));
  FullArchivePath.clear();
  ExternalDirectories.push_back({Root + "ext/", 11});
  EXPECT_TRUE(IsServerDir(Root + "ext/a"));
  ExternalDirectories.clear();

  const std::string SavedConfig = ConfigPath;
  ConfigPath = "/srv/config/";
  // An empty name gives an empty path by default; with the fourth argument set, as in the next
  // line, the folder itself is returned.
  EXPECT_EQ(GetFilePath(""), "");
  EXPECT_EQ(GetFilePath("", "/p/", false, true), "/p/");
  // Relative names go below ConfigPath, or below the second argument when one is given. Absolute
  // names are kept as they are.
  EXPECT_EQ(GetFilePath("dom\\list.dat"), "/srv/config/dom/list.dat");
  EXPECT_EQ(GetFilePath("x.dat", "/p/"), "/p/x.dat");
  EXPECT_EQ(GetFilePath("/abs/x.dat", "/p/"), "/abs/x.dat");
  EXPECT_EQ(GetFileSubPath("sub/", "f.dat"), "/srv/config/sub/f.dat");
  // Each side of the ";" is resolved on its own, so one can be relative and the other absolute.
  EXPECT_EQ(GetDoubleFilePath("a.dat;/b.dat", "", false, false), "/srv/config/a.dat;/b.dat");
  ConfigPath = SavedConfig;
}

TEST_F(StoreTest, UniqueNamesDifferInTheCounter) {
  const std::string Temp = Root + "t/";
  const std::string A = GetFileName(Temp, ".tmp", false, "p");
  const std::string B = GetFileName(Temp, ".tmp", true, "p");
  EXPECT_TRUE(fs::is_directory(Temp));
  // The folder, the prefix "p", 14 characters, the 4 counter digits and the extension ".tmp". The
  // counter comes last, which is why the checks below cut off the final four characters.
  ASSERT_EQ(A.size(), Temp.size() + 1 + 14 + 4 + 4);
  EXPECT_NE(A, B);
  EXPECT_EQ(A.substr(0, Temp.size() + 1), Temp + "p");
  EXPECT_EQ(A.substr(A.size() - 4), ".tmp");
  // The counter part repeats after 10,000 names.
  FileCount = 4;
  const std::string C = GetFileName(Temp, "", true);
  FileCount = 10004;
  const std::string D = GetFileName(Temp, "", true);
  EXPECT_EQ(C.substr(C.size() - 4), "0005");
  EXPECT_EQ(C.substr(C.size() - 4), D.substr(D.size() - 4));

  // A name whose file exists already (made by another process counting the
  // same names in the same folder) is passed over.
  const std::string E = GetFileName(Temp, ".tmp", true);
  { std::ofstream(E) << "held"; }
  // Steps the counter back so that the next call arrives at the number of E again and has to skip
  // it because that file exists.
  --FileCount;
  const std::string F = GetFileName(Temp, ".tmp", true);
  EXPECT_NE(F, E);
  EXPECT_FALSE(fs::exists(F)) << F;

  // The service type selects the subfolder of the temp folder. It is reset before the check, so a
  // failure does not leave it set for other tests.
  ServicesFuncUnit::CurrentServiceType = ServicesFuncUnit::stSMTP;
  const std::string T = GetMailserverTempFileName(".x", false);
  ServicesFuncUnit::CurrentServiceType = ServicesFuncUnit::stNone;
  EXPECT_EQ(T.rfind(Root + "temp/" + ServicesFuncUnit::GetServiceName(ServicesFuncUnit::stSMTP) + "/", 0), 0u) << T;
}

// ---- Other routines ----------------------------------------------------------------------------

TEST(CommandUnitTexts, BracketsEvaluateStrictlyFromTheLeft) {
  const std::string T(1, BracketTrue), F(1, BracketFalse);
  struct Case {
    std::string Text;
    bool Expected;
  };
  // "&" and "|" have equal rank. In the fourth case, binding "&" first would give 1 | (0 & 0) = 1,
  // but reading from the left gives 0. The last case has 10,000 brackets that are never closed and
  // must simply end as false.
  const Case Cases[] = {
      {"", false},
      {T, true},
      {F, false},
      {T + "|" + F + "&" + F, false},  // (1 | 0) & 0
      {F + "&" + F + "|" + T, true},
      {T + "&(" + F + "|" + T + ")", true},
      {"(" + T + "&" + F + ")|" + F, false},
      {T + ")&" + F, true},  // an unmatched ")" ends the text
      {std::string(10000, '(') + T, false},
  };
  // Prints the length as the label, because the longest text has 10,001 characters.
  for (const Case& C : Cases) EXPECT_EQ(CheckBracketResult(C.Text), C.Expected) << C.Text.size();
  // The counts 2 and 1 become two opening brackets before the value and one closing bracket after
  // it. The last argument decides whether the operator is put in front.
  EXPECT_EQ(GetBracketString(true, true, 2, 1, true), "&((" + T + ")");
  EXPECT_EQ(GetBracketString(false, false, 0, 0, false), F);
  EXPECT_EQ(GetBracketString(false, false, 0, 0, true), "|" + F);
}

TEST(CommandUnitTexts, ReplyListsServerStringsAndRecordBackups) {
  // Only the last line of a multi-line reply is kept.
  std::string L = "250-A\n250-B\n250 C";
  GetEndOfCommandList(L);
  EXPECT_EQ(L, "250 C");

  GlobalServerString = "default";
  // Two entries share one address: the one flagged true supplies the host name and the other the
  // server string, which is cut from 200 to 127 characters. An address without an entry falls back
  // to GlobalServerString.
  ServerStrings = {{"10.0.0.1", "mail.example.com", true}, {"10.0.0.1", std::string(200, 'g'), false},
                   {"10.0.0.2", "other", false}};
  std::string S, D;
  GetServerString("10.0.0.1", S, D);
  EXPECT_EQ(D, "mail.example.com");
  EXPECT_EQ(S, std::string(127, 'g'));
  GetServerString("", S, D);
  EXPECT_EQ(S, "default");
  ServerStrings.clear();

  struct {
    int32_t A;
    char B[40];
  } Rec{42, "backed up"}, Back{};
  const std::string Text = StructBackupExport(&Rec, sizeof Rec);
  EXPECT_TRUE(StructBackupImport(Text, &Back, sizeof Back));
  EXPECT_EQ(Back.A, 42);
  EXPECT_STREQ(Back.B, "backed up");
  // Data that is not a zlib stream is taken as it is, cut to the buffer.
  char Small[4] = {};
  EXPECT_TRUE(StructBackupImport("QUJDREVG", Small, sizeof Small));  // "ABCDEF"
  // The text decodes to six bytes but the buffer holds four, with no room for a terminator, so the
  // string is built with an explicit length.
  EXPECT_EQ(std::string(Small, 4), "ABCD");
}

}  // namespace
