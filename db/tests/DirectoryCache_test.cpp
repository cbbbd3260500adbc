// The directory cache's path model, folder trees, reference counts and the
// memory level, over a temporary server root.

#include "db/DirectoryCacheUnit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "core/CommandUnitFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace DirectoryCacheUnit;
using StructureUnit::MailServer;

// A server root with mail root <root>/mail/, archive <root>/archive/ and
// one external root <root>/ext/ (id 11); the settings are put back after.
class DirectoryCache : public ::testing::Test {
 protected:
  // The process id in the folder name keeps two test programs that run at once apart. Root ends in
  // a slash because the tests build paths by plain concatenation, such as Root + "mail".
  void SetUp() override {
    Root = (fs::temp_directory_path() / ("zandrel-dircache-" + std::to_string(::getpid()))).string() + "/";
    fs::create_directories(Root + "mail");
    SavedInstall = CommandUnit::InstallPath;
    SavedMailPath = MailServer.MailPath.Str();
    SavedAutoArchive = MailServer.Config.EventLog.AutoArchive;
    CommandUnit::InstallPath = Root;
    // The mail path is set relative to the install path and with a backslash, yet the tests expect
    // it to name the same folder as Mail, which is absolute and uses slashes.
    MailServer.MailPath.Assign("mail\\");
    // With automatic archiving off, folders below the archive root belong to no root; the cases
    // that need that root switch the flag on themselves.
    MailServer.Config.EventLog.AutoArchive = false;
    CommandUnit::FullArchivePath = Root + "archive/";
    CommandUnit::ExternalDirectories = {{Root + "ext/", 11}};
    Mail = Root + "mail/";
  }
  void TearDown() override {
    CommandUnit::InstallPath = SavedInstall;
    MailServer.MailPath.Assign(SavedMailPath);
    MailServer.Config.EventLog.AutoArchive = SavedAutoArchive;
    // These two are emptied, not put back to earlier values, so a later test has to set the roots
    // it needs.
    CommandUnit::FullArchivePath.clear();
    CommandUnit::ExternalDirectories.clear();
    // The overload with an error code does not throw, so a folder that can't be deleted does not
    // fail the test.
    std::error_code EC;
    fs::remove_all(Root, EC);
  }

  std::string Root, Mail, SavedInstall, SavedMailPath;
  bool SavedAutoArchive = false;
};

// One row of the table: a path, the archive flag, and what AnalyzeFolder must return for them.
// BasePath and DirName are compared only where Result is true, while RootId is checked in each row
// and is 0 for a folder below no root.
struct TAnalyzeCase {
  std::string Rel;  // below the server root
  bool AutoArchive;
  bool Result;
  int32_t RootId;
  std::string BasePath, DirName;
};

TEST_F(DirectoryCache, AnalyzeFolderSplitsPathsByRoot) {
  const std::vector<TAnalyzeCase> Cases = {
      {"mail/", false, true, 1, "", ""},
      {"mail", false, true, 1, "", ""},
      {"mail/dom/", false, true, 1, "", "dom"},
      {"mail/dom/user/inbox/", false, true, 1, "dom/user/", "inbox"},
      {"mail/dom/X/../user//", false, true, 1, "dom/", "user"},
      {"mail\\dom\\user\\", false, true, 1, "dom/", "user"},
      {"mail/Dom Name/a=b?/", false, true, 1, "Dom Name/", "a=b?"},
      {"Mail/dom/", false, false, 0, "", ""},  // another folder on a case-sensitive disk
      {"archive/dom/", false, false, 0, "", ""},
      {"archive/dom/", true, true, 2, "", "dom"},
      {"ext/a/b/", false, true, 11, "a/", "b"},
      {"other/a/", false, false, 0, "", ""},
  };
  for (const TAnalyzeCase& C : Cases) {
    MailServer.Config.EventLog.AutoArchive = C.AutoArchive;
    // The outputs start with values that no row expects, so one that AnalyzeFolder leaves unset
    // shows up as a mismatch, even where the expected text is empty.
    std::string BasePath = "x", DirName = "x";
    int32_t RootId = -1;
    EXPECT_EQ(TDirectoryCache::AnalyzeFolder(Root + C.Rel, BasePath, RootId, DirName), C.Result) << C.Rel;
    EXPECT_EQ(RootId, C.RootId) << C.Rel;
    if (C.Result) {
      EXPECT_EQ(BasePath, C.BasePath) << C.Rel;
      EXPECT_EQ(DirName, C.DirName) << C.Rel;
      // Composing the parts again must give the folder's memory key. "mail/dom/user/inbox/" splits
      // into "dom/user/", 1 and "inbox", and comes back with the closing slash added to the name.
      // For the root itself the name is empty, and an added slash would double the one the root
      // ends with.
      EXPECT_EQ(TDirectoryCache::ComposeFolder(BasePath, RootId, DirName + (DirName.empty() ? "" : "/")),
                MemoryKey(Root + C.Rel))
          << C.Rel;
    }
  }
}

TEST_F(DirectoryCache, UnsetRootsHoldNothing) {
  // An archive root that was never set must not claim every folder.
  MailServer.Config.EventLog.AutoArchive = true;
  // An empty text is a prefix of every path, so a root test that only compared prefixes would
  // match here.
  CommandUnit::FullArchivePath.clear();
  std::string BasePath, DirName;
  int32_t RootId = -1;
  EXPECT_FALSE(TDirectoryCache::AnalyzeFolder("/somewhere/else/", BasePath, RootId, DirName));
  // The id is set to 0 even when no root is found; the -1 from above must not survive.
  EXPECT_EQ(RootId, 0);
  // An external entry with an id below 1 is no root either.
  CommandUnit::ExternalDirectories = {{Root + "ext/", 0}};
  EXPECT_FALSE(TDirectoryCache::AnalyzeFolder(Root + "ext/a/", BasePath, RootId, DirName));
}

TEST_F(DirectoryCache, ComposeFolderAndDepth) {
  // The third argument is appended as it stands: "user" comes out without a closing slash and "b/"
  // keeps its own.
  EXPECT_EQ(TDirectoryCache::ComposeFolder("", 1, ""), Mail);
  EXPECT_EQ(TDirectoryCache::ComposeFolder("dom/", 1, "user"), Mail + "dom/user");
  // The archive root is composed whatever the archive flag says.
  EXPECT_EQ(TDirectoryCache::ComposeFolder("", 2, ""), Root + "archive/");
  EXPECT_EQ(TDirectoryCache::ComposeFolder("a/", 11, "b/"), Root + "ext/a/b/");
  // No external root has the id 12, so the result is just the base path and the name, with no root
  // in front.
  EXPECT_EQ(TDirectoryCache::ComposeFolder("a/", 12, "b"), "a/b");
  // The depth of a relative path equals its number of folders, each closed by a slash: 0 for the
  // empty path, 3 for "dom/user/inbox/".
  EXPECT_EQ(TDirectoryCache::GetDepth(""), 0);
  EXPECT_EQ(TDirectoryCache::GetDepth("dom/"), 1);
  EXPECT_EQ(TDirectoryCache::GetDepth("dom/user/inbox/"), 3);
}

TEST(DirectoryCachePaths, MemoryKeysResolveDotsAndKeepCase) {
  // Backslashes, doubled slashes, ".." steps and a missing closing slash all lead to one key, so
  // each spelling of a folder finds the same cache entry. Letter case is kept, because y and Y can
  // be two folders.
  EXPECT_EQ(MemoryKey("/srv/mail/X/../Y"), "/srv/mail/Y/");
  EXPECT_EQ(MemoryKey("\\srv\\mail\\X\\..\\Y\\"), "/srv/mail/Y/");
  EXPECT_EQ(MemoryKey("/srv//mail/Y"), "/srv/mail/Y/");
  EXPECT_NE(MemoryKey("/srv/mail/Y/"), MemoryKey("/srv/mail/y/"));
  EXPECT_EQ(FormatDirectoryWithExpand(""), "");
}

TEST(DirectoryCachePaths, OneOrderForNamesAndPaths) {
  // Sorted paths come out depth first: a folder's subtree before a sibling
  // whose name continues with a byte below "/".
  std::vector<std::string> Paths = {"a0/", "a-b/", "a/b/", "a/", "B/", "a/b/c/", "b/", "\xe9/", "a/a b/"};
  // In plain byte order "a-b/" would come before "a/", since "-" is 0x2D and "/" is 0x2F, and
  // would part "a/" from folders sorted near it. Here "/" ranks lowest, so "a/b/c/" still precedes
  // "a-b/". Bytes compare as unsigned, which puts "\xe9/" last.
  std::sort(Paths.begin(), Paths.end(), TCachePathLess());
  const std::vector<std::string> Want = {"B/", "a/", "a/a b/", "a/b/", "a/b/c/", "a-b/", "a0/", "b/", "\xe9/"};
  EXPECT_EQ(Paths, Want);
  EXPECT_EQ(CompareCachePaths("a", "a"), 0);
  EXPECT_LT(CompareCachePaths("a", "a/"), 0);
}

TEST_F(DirectoryCache, TreeAddKeepsValuesAndBuildsTheWay) {
  TDirectoryTree Tree("", 1, "dom");
  EXPECT_EQ(Tree.BaseNode->Name, "dom");
  EXPECT_EQ(Tree.RefCount, 1);
  // An empty path means the base node itself. Of the numbers, the first goes to OwnSize, the
  // second to OwnCount, the fourth to CHildCount and the last to FolderFlags.
  EXPECT_TRUE(Tree.Add("", "dom", 1, 2, 3, 4, 1));
  EXPECT_TRUE(Tree.BaseNode->Real);
  EXPECT_EQ(Tree.BaseNode->CHildCount, 4);
  // A deep folder first: the nodes on the way stay not real with zeros.
  EXPECT_TRUE(Tree.Add("user/inbox/", "inbox", 100, 2, 0, 0, 3));
  TDirectoryNode* User = Tree.GetNode("user/", "user");
  ASSERT_NE(User, nullptr);
  EXPECT_FALSE(User->Real);
  EXPECT_EQ(User->OwnSize, 0);
  TDirectoryNode* Inbox = Tree.GetNode("user/inbox/", "inbox");
  ASSERT_NE(Inbox, nullptr);
  EXPECT_TRUE(Inbox->Real);
  EXPECT_EQ(Inbox->OwnSize, 100);
  EXPECT_EQ(Inbox->OwnCount, 2);
  EXPECT_EQ(Inbox->FolderFlags, 3);
  // Adding an existing folder changes nothing.
  EXPECT_TRUE(Tree.Add("user/inbox/", "inbox", 999, 9, 9, 9, 0));
  EXPECT_EQ(Inbox->OwnSize, 100);
  // Case is kept: Inbox is another folder.
  EXPECT_TRUE(Tree.Add("user/Inbox/", "Inbox", 5, 1, 0, 0, 1));
  EXPECT_NE(Tree.GetNode("user/Inbox/", "Inbox"), Inbox);
  EXPECT_EQ(Tree.GetNode("user/INBOX/", "INBOX"), nullptr);
  // Paths without a delimiter name nothing.
  EXPECT_EQ(Tree.GetNode("user", "user"), nullptr);
  // A path has to end with a slash and must not begin with one; Add refuses both forms by
  // returning false.
  EXPECT_FALSE(Tree.Add("user", "user", 1, 1, 1, 1, 1));
  EXPECT_FALSE(Tree.Add("/x/", "x", 1, 1, 1, 1, 1));
  // The path "./" stands for the node that is asked.
  EXPECT_EQ(Tree.BaseNode->GetChildNode("./", "."), Tree.BaseNode.get());
  EXPECT_TRUE(User->HasSubdirs());
  EXPECT_FALSE(Inbox->HasSubdirs());
  // AddPlain hands back the child that already has this name and makes no second one.
  EXPECT_EQ(User->AddPlain("inbox"), Inbox);
  // Folder lines carry the base folder's name in front, which the paths given to Add leave out.
  // "user", a node that is not real, is listed too, and "Inbox" precedes "inbox" because "I" is
  // the lower byte.
  EXPECT_EQ(Tree.ConvertToString(), "1\r\ndom/\r\ndom/user/\r\ndom/user/Inbox/\r\ndom/user/inbox/\r\n");

  auto It = User->GetSubdirsIterator();
  EXPECT_EQ(It->Next()->Name, "Inbox");
  EXPECT_EQ(It->Next(), Inbox);
  EXPECT_EQ(It->Next(), nullptr);

  auto Copy = Inbox->Duplicate();
  EXPECT_EQ(Copy->Name, "inbox");
  EXPECT_TRUE(Copy->Real);
  EXPECT_EQ(Copy->OwnSize, 100);
  EXPECT_EQ(Copy->FolderFlags, 3);
  EXPECT_FALSE(Copy->HasSubdirs());
}

TEST_F(DirectoryCache, NodesNamedByFullPathAndWrapperState) {
  // The name is the last folder of a path. The mail root has none and gives an empty name, a path
  // below no root still gives its last part, and a text without slashes is taken whole.
  EXPECT_EQ(TDirectoryNode(Mail + "dom/user/").Name, "user");
  EXPECT_EQ(TDirectoryNode(Mail).Name, "");
  EXPECT_EQ(TDirectoryNode("/nowhere/a/b/").Name, "b");
  EXPECT_EQ(TDirectoryNode("plain").Name, "plain");

  fs::create_directories(Mail + "dom/wrap");
  fs::create_directories(Mail + "dom/plain");
  // The stream is a temporary that closes at the end of this statement, so the file is on disk
  // before DetectWrapper looks for it.
  std::ofstream(Mail + "dom/wrap/wrapper.dat") << "x";
  TDirectoryNode Node("wrap");
  Node.DetectWrapper(Mail + "dom/wrap");
  EXPECT_EQ(Node.FolderFlags, 3);
  // The same node is used again to show that the flags are worked out afresh: 3 with wrapper.dat
  // in the folder, back to 1 without it.
  Node.DetectWrapper(Mail + "dom/plain/");
  EXPECT_EQ(Node.FolderFlags, 1);

  TDirCacheFileInfo Info(Mail + "dom/a.eml", 10, true, 4);
  EXPECT_TRUE(Info.PathIsFull);
  TDirCacheFileInfo Copy(Info);
  EXPECT_EQ(Copy.Path, Info.Path);
  EXPECT_TRUE(Copy.ReplaceFlg);
  EXPECT_EQ(Copy.OrigSize, 4);
  EXPECT_EQ(Copy.Size, 10);
  EXPECT_FALSE(TDirCacheFileInfo("a.eml", 1, false, 0).PathIsFull);
}

// A tree that notes when it is freed.
class TWatchedTree : public TDirectoryTree {
 public:
  // Freed is kept by reference and written by the destructor, so the flag has to be declared
  // before a cache that may still hold the tree when it closes down.
  TWatchedTree(std::string_view Base, std::string_view Name, bool& Freed)
      : TDirectoryTree(Base, 1, Name), FFreed(Freed) {}
  ~TWatchedTree() override { FFreed = true; }

 private:
  bool& FFreed;
};

// A clock the test moves by hand.
struct TTestClock {
  rtl::TDateTime Now = 46000.5;
  // TDateTime counts days, so seconds are divided by the 86400 of a day; 59 seconds add about
  // 0.00068.
  void Advance(int Seconds) { Now += Seconds / 86400.0; }
};

TEST_F(DirectoryCache, MemoryItemsExpireAfterAMinute) {
  TTestClock Clock;
  bool Freed = false;
  TMemoryCache Cache([&] { return Clock.Now; });
  TDirectoryTree* Tree = new TWatchedTree("", "dom", Freed);
  // SetItem takes a reference of its own beside the one a new tree starts with, hence the count of
  // 2. The key is given without its closing slash and is found below in other spellings.
  Cache.SetItem(Mail + "dom", Tree);
  EXPECT_EQ(Tree->RefCount, 2);
  TDirectoryCache::ReleaseDirectoryTree(Tree);  // the memory cache's reference is left
  EXPECT_EQ(Tree, nullptr);
  EXPECT_FALSE(Freed);

  Clock.Advance(59);
  // GetItem adds a reference for its caller, who must release it; otherwise the tree would outlive
  // its removal from the cache.
  TDirectoryTree* Got = Cache.GetItem(Mail + "X/../dom/");
  ASSERT_NE(Got, nullptr);
  EXPECT_EQ(Got->RefCount, 2);
  TDirectoryCache::ReleaseDirectoryTree(Got);
  EXPECT_EQ(Cache.GetItem(Mail + "Dom/"), nullptr);

  Clock.Advance(61);
  // This is 120 seconds after SetItem and 61 after the last hit, so the item is over a minute old
  // by either measure. The lookup drops it, and with it the last reference.
  EXPECT_EQ(Cache.GetItem(Mail + "dom/"), nullptr);
  EXPECT_TRUE(Freed);
  EXPECT_EQ(Cache.Count(), 0u);
}

TEST_F(DirectoryCache, SweepAndReplaceReleaseTrees) {
  TTestClock Clock;
  // The flags outlive the cache, whose close-down frees the trees it holds.
  bool FreedA = false, FreedB = false, FreedC = false;
  TMemoryCache Cache([&] { return Clock.Now; });
  TDirectoryTree* A = new TWatchedTree("", "a", FreedA);
  TDirectoryTree* B = new TWatchedTree("", "a", FreedB);
  TDirectoryTree* C = new TWatchedTree("", "c", FreedC);
  Cache.SetItem(Mail + "a/", A);
  Cache.SetItem(Mail + "a/", B);  // replaces A
  // Replacing A took away only the cache's reference; the test's own kept the tree alive until
  // this release.
  TDirectoryCache::ReleaseDirectoryTree(A);
  EXPECT_TRUE(FreedA);
  TDirectoryCache::ReleaseDirectoryTree(B);
  Clock.Advance(30);
  Cache.SetItem(Mail + "c/", C);
  TDirectoryCache::ReleaseDirectoryTree(C);
  // A lookup of another folder after more than a minute sweeps the old item
  // only.
  Clock.Advance(40);
  // The clock stands at 70 seconds: B is 70 seconds old and goes, C was stored at 30 and is only
  // 40 seconds old.
  EXPECT_EQ(Cache.GetItem(Mail + "zzz/"), nullptr);
  EXPECT_TRUE(FreedB);
  EXPECT_FALSE(FreedC);
  EXPECT_EQ(Cache.Count(), 1u);
}

TEST_F(DirectoryCache, CallerReleaseFreesADroppedTree) {
  bool Freed = false;
  TMemoryCache Cache;
  TDirectoryTree* Tree = new TWatchedTree("", "dom", Freed);
  Cache.SetItem(Mail + "dom/", Tree);
  // Invalidate gives up the cache's reference only, so the count falls from 2 to 1 and a caller
  // still using the tree is not left with a freed one.
  Cache.Invalidate(Mail + "dom/");
  EXPECT_FALSE(Freed);
  EXPECT_EQ(Tree->RefCount, 1);
  TDirectoryCache::ReleaseDirectoryTree(Tree);
  EXPECT_TRUE(Freed);
}

TEST_F(DirectoryCache, InvalidateDropsTheFolderAndItsAncestors) {
  TMemoryCache Cache;
  const std::vector<std::string> Folders = {"", "dom/", "dom/user/", "dom/user/inbox/", "dom/other/", "dom2/"};
  for (const std::string& F : Folders) {
    TDirectoryTree* T = new TDirectoryTree("", 1, "x");
    Cache.SetItem(Mail + F, T);
    TDirectoryCache::ReleaseDirectoryTree(T);
  }
  // Dropped are the folder, "dom/" and the mail root, whose trees would also contain the changed
  // folder. The subfolder and the sibling stay, and "dom2/" shows that names are compared whole,
  // not as prefixes.
  Cache.Invalidate(Mail + "dom/user/");
  for (const std::string& F : Folders) {
    TDirectoryTree* T = Cache.GetItem(Mail + F);
    const bool Kept = F == "dom/user/inbox/" || F == "dom/other/" || F == "dom2/";
    EXPECT_EQ(T != nullptr, Kept) << F;
    // T is null for the dropped folders, so this loop relies on the release accepting null.
    TDirectoryCache::ReleaseDirectoryTree(T);
  }
}

TEST_F(DirectoryCache, FolderInfoFromTheNearestTree) {
  TMemoryCache Cache;
  bool Exists = true, Sub = true;
  int32_t Flags = -1;
  // A false result means that no cached tree covers the folder, so nothing is known about it. That
  // differs from true with Exists false, where a tree covers the place and the folder is not in
  // it.
  EXPECT_FALSE(Cache.GetFolderInfo(Mail + "dom/user/inbox/", Exists, Flags, Sub));

  TDirectoryTree* Tree = new TDirectoryTree("", 1, "dom");
  Tree->Add("", "dom", 0, 0, 0, 0, 1);
  Tree->Add("user/", "user", 0, 0, 0, 0, 1);
  Tree->Add("user/inbox/", "inbox", 10, 1, 0, 0, 3);
  Tree->Add("user/inbox/2014/", "2014", 10, 1, 0, 0, 1);
  Cache.SetItem(Mail + "dom/", Tree);
  TDirectoryCache::ReleaseDirectoryTree(Tree);

  // Only "dom/" is cached, so the answer comes from that tree through the rest of the path,
  // "user/inbox/". Sub is true because of "2014" below it.
  EXPECT_TRUE(Cache.GetFolderInfo(Mail + "dom/user/inbox", Exists, Flags, Sub));
  EXPECT_TRUE(Exists);
  EXPECT_EQ(Flags, 3);
  EXPECT_TRUE(Sub);
  EXPECT_TRUE(Cache.GetFolderInfo(Mail + "dom/", Exists, Flags, Sub));
  EXPECT_TRUE(Exists);
  EXPECT_EQ(Flags, 1);
  EXPECT_TRUE(Cache.GetFolderInfo(Mail + "dom/user/missing/", Exists, Flags, Sub));
  EXPECT_FALSE(Exists);
  EXPECT_EQ(Flags, 0);
  EXPECT_FALSE(Sub);
  EXPECT_FALSE(Cache.GetFolderInfo(Mail + "dom2/user/", Exists, Flags, Sub));
  EXPECT_FALSE(Cache.GetFolderInfo("/nowhere/dom/", Exists, Flags, Sub));
}

TEST_F(DirectoryCache, SharedTreesCountedAcrossThreads) {
  CommandUnit::ProcessCriticalSections(true);  // the named locks, as the server's start-up makes them
  bool Freed = false;
  TMemoryCache Cache;
  TDirectoryTree* Tree = new TWatchedTree("", "dom", Freed);
  Cache.SetItem(Mail + "dom/", Tree);
  std::atomic<int> Misses{0};
  std::vector<std::thread> Threads;
  // Four threads make 500 pairs of GetItem and release each. If one of these 2000 pairs lost an
  // update, the count would not come back to 2.
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&] {
      for (int I = 0; I < 500; ++I) {
        TDirectoryTree* Got = Cache.GetItem(Mail + "dom/");
        if (!Got) ++Misses;
        TDirectoryCache::ReleaseDirectoryTree(Got);
      }
    });
  // All threads must have ended before the count is read, since each changes it while it runs.
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(Misses, 0);
  EXPECT_EQ(Tree->RefCount, 2);
  TDirectoryCache::ReleaseDirectoryTree(Tree);
  EXPECT_FALSE(Freed);
  Cache.Invalidate(Mail + "dom/");
  EXPECT_TRUE(Freed);
}

}  // namespace
