// The directory cache's updates and reads over a temporary store, on a real
// SQLite file and on the throwaway MariaDB server: the own and children
// values that file and folder operations leave, the levels that answer a
// question, and statements that meet a locked database.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "core/SystemSyncObjects.h"
#include "db/DBInterface.h"
#include "db/sqlite3.h"
#include "db/DirectoryCacheUnit.h"
#include "db/tests/FireBirdTestDatabase.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace DirectoryCacheUnit;
using DBInterface::TDBQuery;
using DBInterface::TDBQueryCache;
using StructureUnit::MailServer;

enum class TBackEnd { SQLite, MariaDB, FireBird };

std::string BackEndName(const ::testing::TestParamInfo<TBackEnd>& I) {
  return I.param == TBackEnd::SQLite ? "SQLite" : I.param == TBackEnd::MariaDB ? "MariaDB" : "FireBird";
}

// A server root with the mail root <root>/mail/ and one external root
// <root>/ext/, a cache database made by the cache itself, and a clock the
// test moves. Folder rows are made with `AddDirectory`.
class DirCacheStore : public ::testing::TestWithParam<TBackEnd> {
 protected:
  void SetUp() override {
    Root = (fs::temp_directory_path() / ("zandrel-dcupd-" + std::to_string(::getpid()))).string() + "/";
    fs::remove_all(Root);
    fs::create_directories(Root + "mail");
    fs::create_directories(Root + "ext");
    fs::create_directories(Root + "locks");
    Saved = std::make_unique<StructureUnit::TMailServer>(MailServer);
    SavedInstall = CommandUnit::InstallPath;
    SavedMutexFolder = SystemSyncObjects::MutexFolder;
    SystemSyncObjects::MutexFolder = Root + "locks/";
    CommandUnit::InstallPath = Root;
    MailServer.MailPath.Assign("mail\\");
    MailServer.Config.EventLog.AutoArchive = false;
    MailServer.DirectoryCacheExclusiveLocking = false;
    CommandUnit::ExternalDirectories = {{Root + "ext/", 0}};
    Mail = Root + "mail/";
    Ext = Root + "ext/";
    if (GetParam() == TBackEnd::MariaDB) {
      bool SkipOnly = false;
      const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
      if (!Why.empty() && SkipOnly) GTEST_SKIP() << Why;
      ASSERT_EQ(Why, "");
      Conn = testsupport::MariaDBTestServer::ConnectionString();
      // A fresh schema once per run (its statements are slow); no folder
      // rows, requests or journal rows for every test.
      static bool SchemaMade = false;
      if (!SchemaMade) {
        TDirectoryCache::DropTables(Conn);
        SchemaMade = true;
      } else {
        auto Q = TDBQueryCache::GetQueryWithoutCache(Root, Conn);
        ASSERT_NE(Q, nullptr);
        std::string Err;
        for (const char* Table : {"DirectoryCache", "DirectoryCacheSchedule", "DirectoryCacheJournal"})
          ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(std::string("DELETE FROM ") + Table, Q.get(), Err)) << Err;
        TDBQueryCache::CloseQueryWithoutCache(Q);
      }
    } else if (GetParam() == TBackEnd::FireBird) {
      fbtest::FireBirdSetup& FB = fbtest::FB();
      if (!FB.Why.empty()) GTEST_SKIP() << FB.Why;
      static int Made = 0;
      Conn = FB.NewDatabase("dircache" + std::to_string(++Made));
    } else {
      Conn = Root + "dircache.db;;;;;3";
    }
    MailServer.DirectoryCacheConnectionString.Assign(Conn);
    NewCache();
    Other = TDBQueryCache::GetQueryWithoutCache(Root, Conn);
    ASSERT_NE(Other, nullptr);
  }
  void TearDown() override {
    Cache.reset();
    TDBQueryCache::CloseQueryWithoutCache(Other);
    if (Saved) std::memcpy(static_cast<void*>(&MailServer), Saved.get(), sizeof(StructureUnit::TMailServer));
    CommandUnit::InstallPath = SavedInstall;
    CommandUnit::ExternalDirectories.clear();
    SystemSyncObjects::MutexFolder = SavedMutexFolder;
    std::error_code EC;
    fs::remove_all(Root, EC);
  }

  void NewCache() {
    Cache.reset();
    Cache = std::make_unique<TDirectoryCache>([this] { return Clock; });
    ASSERT_TRUE(Cache->DBCacheInit());
  }
  void Advance(int Seconds) { Clock += Seconds / 86400.0; }

  // Rows for the given folders below the mail root ("" is the root itself).
  void Folders(std::initializer_list<const char*> Rel, const std::string& Base = "") {
    for (const char* R : Rel) {
      fs::create_directories((Base.empty() ? Mail : Base) + R);
      ASSERT_TRUE(Cache->AddDirectory((Base.empty() ? Mail : Base) + R, 0)) << R;
    }
  }
  void Run(const std::string& SQL) {
    std::string Err;
    ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(SQL, Other.get(), Err)) << Err;
  }
  // "ownsize,owncount/childrensize,childrencount" of a row; "-" when none.
  std::string Row(const std::string& SearchPath, int RootId = 1) {
    Other->SetSQL("SELECT ownsize, owncount, childrensize, childrencount FROM DirectoryCache WHERE root_id=" +
                  std::to_string(RootId) + " AND search_path='" + SearchPath + "'");
    Other->Open();
    std::string R = "-";
    if (!Other->Eof())
      R = Other->FieldUTF8ByIndex(0) + "," + Other->FieldUTF8ByIndex(1) + "/" + Other->FieldUTF8ByIndex(2) + "," +
          Other->FieldUTF8ByIndex(3);
    Other->Close();
    return R;
  }
  // Every row of a root as "search_path dirname depth", in path order.
  std::vector<std::string> Paths(int RootId = 1) {
    Other->SetSQL("SELECT search_path, dirname, depth FROM DirectoryCache WHERE root_id=" + std::to_string(RootId) +
                  " ORDER BY search_path");
    Other->Open();
    std::vector<std::string> R;
    for (; !Other->Eof(); Other->Next())
      R.push_back(Other->FieldUTF8ByIndex(0) + " " + Other->FieldUTF8ByIndex(1) + " " + Other->FieldUTF8ByIndex(2));
    Other->Close();
    return R;
  }
  int32_t ExtId() const { return CommandUnit::ExternalDirectories.at(0).Id; }
  // The folders waiting for a rescan.
  std::vector<std::string> Requests() {
    Other->SetSQL("SELECT full_path FROM DirectoryCacheSchedule ORDER BY full_path");
    Other->Open();
    std::vector<std::string> R;
    for (; !Other->Eof(); Other->Next()) R.push_back(TDirectoryCache::DBDecodeSearchPath(Other->FieldUTF8ByIndex(0)));
    Other->Close();
    return R;
  }

  std::string Root, Mail, Ext, Conn, SavedInstall, SavedMutexFolder;
  std::unique_ptr<StructureUnit::TMailServer> Saved;
  std::unique_ptr<TDBQuery> Other;
  std::unique_ptr<TDirectoryCache> Cache;
  rtl::TDateTime Clock = 46000.25;
};

// ---- File operations -----------------------------------------------------------------------------

TEST_P(DirCacheStore, FileChangesReachTheFolderAndEveryAncestorOnTheQueueSchedule) {
  Folders({"", "dom/", "dom/a/", "dom/a/x/", "dom/b/"});
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/a/x/1.eml", 1000, false));
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/a/x/2.eml", 400, false));
  EXPECT_EQ(Row("dom/a/x/"), "0,0/0,0");  // queued for up to a minute
  Advance(61);
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/b/3.eml", 10, false));
  EXPECT_EQ(Row("dom/a/x/"), "1400,2/0,0");
  EXPECT_EQ(Row("dom/a/"), "0,0/1400,2");
  EXPECT_EQ(Row("dom/b/"), "10,1/0,0");
  EXPECT_EQ(Row("dom/"), "0,0/1410,3");
  EXPECT_EQ(Row(""), "0,0/1410,3");

  // A replaced file of 0 bytes is nothing; of 500 bytes adds no file.
  EXPECT_TRUE(Cache->AddFile(Mail + "dom/a/x/1.eml", 0, true));
  EXPECT_TRUE(Cache->WriteCache->IsEmpty());
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/a/x/1.eml", 500, true));
  ASSERT_TRUE(Cache->DeleteFile(Mail + "dom/b/3.eml", 10));
  Cache->FlushQueues();
  EXPECT_EQ(Row("dom/a/x/"), "1900,2/0,0");
  EXPECT_EQ(Row("dom/b/"), "0,0/0,0");
  EXPECT_EQ(Row(""), "0,0/1900,2");
}

TEST_P(DirCacheStore, MovedFilesChangeOnlyTheFoldersBelowTheCommonBase) {
  Folders({"", "dom/", "dom/a/", "dom/a/x/", "dom/b/"});
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/a/x/1.eml", 1000, false));
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/a/x/2.eml", 300, false));
  Cache->FlushQueues();

  // Onto another file of the same folder: one file and 300 bytes fewer.
  ASSERT_TRUE(Cache->MoveFile(Mail + "dom/a/x/1.eml", Mail + "dom/a/x/2.eml", 1000, true, 300));
  Cache->FlushQueues();
  EXPECT_EQ(Row("dom/a/x/"), "1000,1/0,0");
  EXPECT_EQ(Row("dom/a/"), "0,0/1000,1");
  EXPECT_EQ(Row(""), "0,0/1000,1");

  // To a folder of another branch: the shared ancestors keep their values.
  const std::string DomBefore = Row("dom/"), RootBefore = Row("");
  ASSERT_TRUE(Cache->MoveFile(Mail + "dom/a/x/2.eml", Mail + "dom/b/2.eml", 1000, false, 0));
  Cache->FlushQueues();
  EXPECT_EQ(Row("dom/a/x/"), "0,0/0,0");
  EXPECT_EQ(Row("dom/a/"), "0,0/0,0");
  EXPECT_EQ(Row("dom/b/"), "1000,1/0,0");
  EXPECT_EQ(Row("dom/"), DomBefore);
  EXPECT_EQ(Row(""), RootBefore);
  EXPECT_TRUE(Cache->MoveFile(Mail + "dom/b/2.eml", Mail + "dom/b/2.eml", 1000, false, 0));  // nothing

  // Into the web client's upload folder, which is never counted: the file
  // leaves the source and every ancestor the two do not share.
  Folders({"dom/~webmail/", "dom/~webmail/~upload/"});
  ASSERT_TRUE(Cache->MoveFile(Mail + "dom/b/2.eml", Mail + "dom/~webmail/~upload/2.eml", 1000, false, 0));
  Cache->FlushQueues();
  EXPECT_EQ(Row("dom/b/"), "0,0/0,0");
  EXPECT_EQ(Row("dom/~webmail/~upload/"), "0,0/0,0");
  EXPECT_EQ(Row("dom/~webmail/"), "0,0/0,0");
  EXPECT_EQ(Row("dom/"), "0,0/0,0");
  EXPECT_EQ(Row(""), "0,0/0,0");
}

TEST_P(DirCacheStore, BatchedMovesAndMovesBetweenRoots) {
  Folders({"", "d/", "d/s1/", "d/s2/", "d/t/"});
  Folders({"", "in/"}, Ext);
  for (const char* F : {"d/s1/a", "d/s1/b", "d/s2/c"}) ASSERT_TRUE(Cache->AddFile(Mail + F, 100, false));
  TDirCacheFileList Entries;
  for (int I = 0; I < 3; ++I) Entries.push_back(std::make_unique<TDirCacheFileInfo>("n" + std::to_string(I), 100, false, 0));
  EXPECT_FALSE(Cache->MoveFiles({Mail + "d/s1/a"}, Mail + "d/t/", Entries));  // lists of two lengths
  ASSERT_TRUE(Cache->MoveFiles({Mail + "d/s1/a", Mail + "d/s2/c", Mail + "d/s1/b"}, Mail + "d/t/", Entries));
  Cache->FlushQueues();
  EXPECT_EQ(Row("d/s1/"), "0,0/0,0");
  EXPECT_EQ(Row("d/s2/"), "0,0/0,0");
  EXPECT_EQ(Row("d/t/"), "300,3/0,0");
  EXPECT_EQ(Row("d/"), "0,0/300,3");

  ASSERT_TRUE(Cache->MoveFile(Mail + "d/t/n0", Ext + "in/n0", 100, false, 0));
  Cache->FlushQueues();
  EXPECT_EQ(Row("d/t/"), "200,2/0,0");
  EXPECT_EQ(Row(""), "0,0/200,2");
  EXPECT_EQ(Row("in/", ExtId()), "100,1/0,0");
  EXPECT_EQ(Row("", ExtId()), "0,0/100,1");

  // Files of a folder under no root are no concern of the cache.
  EXPECT_TRUE(Cache->AddFile("/nowhere/else/f", 5, false));
  EXPECT_TRUE(Cache->WriteCache->IsEmpty());
}

// ---- Folder operations --------------------------------------------------------------------------

TEST_P(DirCacheStore, RenamedFolderRewritesItsSubtreeAndKeepsTheTotals) {
  Folders({"", "dom/", "dom/a/", "dom/a/in box/", "dom/a/in box/2014/", "dom/ab/"});
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/a/in box/2014/1", 70, false));
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/a/2", 30, false));
  Cache->FlushQueues();
  ASSERT_TRUE(Cache->CopyDirectory(Mail + "dom/a/", Mail + "dom/b=1/", false, true));
  EXPECT_EQ(Paths(), (std::vector<std::string>{"  0", "dom/ dom 1", "dom/ab/ ab 2", "dom/b=3d1/ b=3d1 2",
                                               "dom/b=3d1/in box/ in box 3", "dom/b=3d1/in box/2014/ 2014 4"}));
  EXPECT_EQ(Row("dom/b=3d1/"), "30,1/70,1");
  EXPECT_EQ(Row("dom/"), "0,0/100,2");
  EXPECT_EQ(Row(""), "0,0/100,2");

  // To another root: the totals leave one root and reach the other.
  Folders({""}, Ext);
  ASSERT_TRUE(Cache->CopyDirectory(Mail + "dom/b=1/", Ext + "moved/", false, true));
  EXPECT_EQ(Row("dom/"), "0,0/0,0");
  EXPECT_EQ(Row("moved/", ExtId()), "30,1/70,1");
  EXPECT_EQ(Row("moved/in box/2014/", ExtId()), "70,1/0,0");
  EXPECT_EQ(Row("", ExtId()), "0,0/100,2");

  // Out of every root: the rows go.
  ASSERT_TRUE(Cache->CopyDirectory(Ext + "moved/", Root + "outside/", false, true));
  EXPECT_EQ(Paths(ExtId()), std::vector<std::string>{"  0"});
  EXPECT_EQ(Row("", ExtId()), "0,0/0,0");
}

TEST_P(DirCacheStore, DeletedSubtreeLeavesItsAncestors) {
  Folders({"", "dom/", "dom/u/", "dom/u/sub/", "dom/v/"});
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/u/sub/1", 50, false));
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/u/2", 25, false));
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/v/3", 5, false));
  Cache->FlushQueues();
  ASSERT_TRUE(Cache->DeleteDirectory(Mail + "dom/u/"));
  EXPECT_EQ(Paths(), (std::vector<std::string>{"  0", "dom/ dom 1", "dom/v/ v 2"}));
  EXPECT_EQ(Row("dom/"), "0,0/5,1");
  EXPECT_EQ(Row(""), "0,0/5,1");
  EXPECT_TRUE(Cache->DeleteDirectory(Mail + "dom/never/"));  // no row: nothing changes
  EXPECT_EQ(Row(""), "0,0/5,1");
  EXPECT_FALSE(Cache->DeleteDirectory("/nowhere/else/"));

  // A database that cannot be reached is no success.
  MailServer.DirectoryCacheConnectionString.Assign(Root + "no/such/folder/x.db;;;;;3");
  EXPECT_FALSE(Cache->AddDirectory(Mail + "dom/w/", 0));
}

TEST_P(DirCacheStore, CopiesCountTheirFilesOnceAtTheDestination) {
  Folders({"", "src/", "src/s/", "dst/", "dst/old/", "dst/old/s/"});
  ASSERT_TRUE(Cache->AddFile(Mail + "src/1", 10, false));
  ASSERT_TRUE(Cache->AddFile(Mail + "src/s/2", 20, false));
  ASSERT_TRUE(Cache->AddFile(Mail + "dst/old/s/3", 3, false));
  Cache->FlushQueues();

  // Recursive onto a destination whose folders partly exist: the missing
  // rows are made, the others receive the copied files, and the
  // destination's ancestors gain the source's totals.
  ASSERT_TRUE(Cache->CopyDirectory(Mail + "src/", Mail + "dst/old/", true, false));
  EXPECT_EQ(Row("dst/old/s/"), "23,2/0,0");
  EXPECT_EQ(Row("dst/old/"), "10,1/23,2");
  EXPECT_EQ(Row("dst/"), "0,0/33,3");
  EXPECT_EQ(Row(""), "0,0/63,5");

  ASSERT_TRUE(Cache->CopyDirectory(Mail + "src/", Mail + "dst/new/", true, false));
  EXPECT_EQ(Row("dst/new/"), "10,1/20,1");
  EXPECT_EQ(Row("dst/new/s/"), "20,1/0,0");
  EXPECT_EQ(Row(""), "0,0/93,7");

  // Not recursive: the folder's own files only.
  ASSERT_TRUE(Cache->CopyDirectory(Mail + "src/", Mail + "flat/", false, false));
  EXPECT_EQ(Row("flat/"), "10,1/0,0");
  EXPECT_EQ(Row("flat/s/"), "-");
  EXPECT_EQ(Row(""), "0,0/103,8");
  ASSERT_TRUE(Cache->CopyDirectory(Mail + "src/", Mail + "flat/", false, false));  // onto its row
  EXPECT_EQ(Row("flat/"), "20,2/0,0");

  EXPECT_TRUE(Cache->CopyDirectory(Mail + "src/", Root + "outside/", true, false));  // nothing to do
  EXPECT_EQ(Row(""), "0,0/113,9");
  EXPECT_EQ(Row("src/"), "10,1/20,1");

  // A folder brought in from outside every root is counted on the disk.
  fs::create_directories(Mail + "brought/sub");
  std::ofstream(Mail + "brought/a", std::ios::binary) << "12345";
  std::ofstream(Mail + "brought/sub/b", std::ios::binary) << "1234567";
  ASSERT_TRUE(Cache->CopyDirectory(Root + "outside/", Mail + "brought/", true, false));
  Cache->FlushQueues();
  EXPECT_EQ(Row("brought/"), "5,1/7,1");
  EXPECT_EQ(Row("brought/sub/"), "7,1/0,0");
  EXPECT_EQ(Row(""), "0,0/125,11");
}

TEST_P(DirCacheStore, FoldersThatDifferOnlyInCaseAreTwoFolders) {
  Folders({"", "dom/", "dom/Inbox/", "dom/inbox/"});
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/Inbox/1", 10, false));
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/inbox/1", 3, false));
  Cache->FlushQueues();
  EXPECT_EQ(Row("dom/Inbox/"), "10,1/0,0");
  EXPECT_EQ(Row("dom/inbox/"), "3,1/0,0");
  ASSERT_TRUE(Cache->DeleteDirectory(Mail + "dom/inbox/"));
  EXPECT_EQ(Row("dom/Inbox/"), "10,1/0,0") << "deleting one leaves the other";
  EXPECT_EQ(Row("dom/inbox/"), "-");
}

// Long keys, non-ASCII names (stored encoded) and names holding the
// wildcards of LIKE: each is its own row, and deleting one subtree leaves
// the folders its pattern would match by a wildcard.
TEST_P(DirCacheStore, LongEncodedAndWildcardNamesAreExactKeys) {
  const std::string Long = "dom/" + std::string(250, 'n') + "/" + std::string(200, 'm') + "/";
  Folders({"", "dom/", "dom/a_b/", "dom/axb/", "dom/50%/", "dom/50x/", "dom/\xc3\x84rger/", "dom/\xc3\xa4rger/"});
  for (const std::string& P : {"dom/" + std::string(250, 'n') + "/", Long}) {
    fs::create_directories(Mail + P);
    ASSERT_TRUE(Cache->AddDirectory(Mail + P, 0));
  }
  ASSERT_TRUE(Cache->AddFile(Mail + Long + "1", 7, false));
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/\xc3\x84rger/1", 5, false));
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/axb/1", 3, false));
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/50x/1", 2, false));
  Cache->FlushQueues();
  EXPECT_EQ(Row(Long), "7,1/0,0");
  EXPECT_EQ(Row("dom/=c3=84rger/"), "5,1/0,0");
  EXPECT_EQ(Row("dom/=c3=a4rger/"), "0,0/0,0");
  EXPECT_EQ(Row("dom/"), "0,0/17,4");
  ASSERT_TRUE(Cache->DeleteDirectory(Mail + "dom/a_b/"));
  ASSERT_TRUE(Cache->DeleteDirectory(Mail + "dom/50%/"));
  ASSERT_TRUE(Cache->DeleteDirectory(Mail + "dom/\xc3\xa4rger/"));
  EXPECT_EQ(Row("dom/axb/"), "3,1/0,0");
  EXPECT_EQ(Row("dom/50x/"), "2,1/0,0");
  EXPECT_EQ(Row("dom/=c3=84rger/"), "5,1/0,0");
  EXPECT_EQ(Row("dom/a_b/"), "-");
  EXPECT_EQ(Row("dom/50%/"), "-");
  ASSERT_TRUE(Cache->DeleteDirectory(Mail + Long));
  EXPECT_EQ(Row(Long), "-");
  EXPECT_EQ(Row("dom/"), "0,0/10,3");
}

TEST_P(DirCacheStore, WrapperFlagsAndFolderInfo) {
  Folders({"", "dom/", "dom/w/"});
  ASSERT_TRUE(Cache->AddDirectory(Mail + "dom/flagged/", 3));
  bool Exists = false, Subs = false;
  int32_t Flags = -1;
  EXPECT_FALSE(Cache->GetFolderInfo(Mail + "dom/", true, Exists, Flags, Subs));  // nothing in memory
  EXPECT_FALSE(Cache->GetFolderInfo("/nowhere/else/", false, Exists, Flags, Subs));
  ASSERT_TRUE(Cache->GetFolderInfo(Mail + "dom/flagged/", false, Exists, Flags, Subs));
  EXPECT_TRUE(Exists);
  EXPECT_EQ(Flags, 3);
  ASSERT_TRUE(Cache->SetDirectoryWrapper(Mail + "dom/w/", true, true));
  ASSERT_TRUE(Cache->GetFolderInfo(Mail + "dom/w/", false, Exists, Flags, Subs));
  EXPECT_EQ(Flags, 3);
  EXPECT_FALSE(Subs);
  ASSERT_TRUE(Cache->SetDirectoryWrapper(Mail + "dom/w/", false, true));
  ASSERT_TRUE(Cache->GetFolderInfo(Mail + "dom/", false, Exists, Flags, Subs));
  EXPECT_TRUE(Exists);
  EXPECT_TRUE(Subs);
  // A folder without a row under a root the cache knows: it does not exist.
  ASSERT_TRUE(Cache->GetFolderInfo(Mail + "dom/unknown/", false, Exists, Flags, Subs));
  EXPECT_FALSE(Exists);
  TDirectoryTree* T = Cache->GetDirectoryTree(Mail + "dom/");
  ASSERT_NE(T, nullptr);
  ASSERT_TRUE(Cache->GetFolderInfo(Mail + "dom/w/", true, Exists, Flags, Subs));  // from memory now
  EXPECT_EQ(Flags, 1);
  TDirectoryCache::ReleaseDirectoryTree(T);
}

// ---- Reads ----------------------------------------------------------------------------------------

TEST_P(DirCacheStore, StatsAreOwnPlusChildrenAndNeverNegative) {
  Folders({"", "a/", "b/"});
  Run("UPDATE DirectoryCache SET ownsize=100, owncount=2, childrensize=900, childrencount=8 WHERE search_path='a/'");
  Run("UPDATE DirectoryCache SET ownsize=20, owncount=1, childrensize=-50, childrencount=-3 WHERE search_path='b/'");
  int64_t Bytes = -1, Files = -1;
  ASSERT_TRUE(Cache->GetDirectoryStats(Mail + "a", Bytes, Files));
  EXPECT_EQ(Bytes, 1000);
  EXPECT_EQ(Files, 10);
  ASSERT_TRUE(Cache->GetDirectoryStats(Mail + "b/", Bytes, Files));
  EXPECT_EQ(Bytes, 0);
  EXPECT_EQ(Files, 0);

  // Without a row: the folder's legacy size.dat, or 0 and 0.
  fs::create_directories(Mail + "old");
  std::ofstream(Mail + "old/size.dat", std::ios::binary) << "1234\r\n7\r\n";
  ASSERT_TRUE(Cache->GetDirectoryStats(Mail + "old/", Bytes, Files, true));
  EXPECT_EQ(Bytes, 1234);
  EXPECT_EQ(Files, 7);
  fs::create_directories(Mail + "none");
  ASSERT_TRUE(Cache->GetDirectoryStats(Mail + "none/", Bytes, Files));
  EXPECT_EQ(Bytes, 0);
  EXPECT_EQ(Files, 0);
  // Each disk answer asks for a rescan of its folder, unless told not to.
  EXPECT_EQ(Requests(), std::vector<std::string>{Mail + "none/"});
}

TEST_P(DirCacheStore, TreeFromTheDiskIsStoredThenAnsweredFromMemory) {
  Folders({""});
  fs::create_directories(Mail + "dom/u/inbox");
  fs::create_directories(Mail + "dom/u/.hidden");
  std::ofstream(Mail + "dom/u/size.dat", std::ios::binary) << "500\n5\n";
  std::ofstream(Mail + "dom/u/inbox/size.dat", std::ios::binary) << "200\n2\n";
  TDirectoryTree* T = Cache->GetDirectoryTree(Mail + "dom/");
  ASSERT_NE(T, nullptr);
  TDirectoryNode* U = T->GetNode("u/", "u");
  ASSERT_NE(U, nullptr);
  EXPECT_EQ(U->OwnSize, 300);
  EXPECT_EQ(U->ChildSize, 200);
  EXPECT_EQ(U->GetNode(".hidden"), nullptr);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"  0", "dom/ dom 1", "dom/u/ u 2", "dom/u/inbox/ inbox 3"}));
  EXPECT_EQ(Row("dom/u/"), "300,3/0,0");  // children follow with the rescan
  EXPECT_EQ(Requests(), std::vector<std::string>{Mail + "dom/"});
  TDirectoryTree* Again = Cache->GetDirectoryTree(Mail + "dom/");
  EXPECT_EQ(Again, T);
  TDirectoryCache::ReleaseDirectoryTree(Again);
  TDirectoryCache::ReleaseDirectoryTree(T);

  // A link back up and a damaged subdirs.dat neither loop nor leave the
  // subtree.
  fs::create_directories(Mail + "loop/a");
  fs::create_directory_symlink(Mail + "loop", Mail + "loop/a/back");
  std::ofstream(Mail + "loop/a/subdirs.dat", std::ios::binary) << "../../dom\nx/y\nback\n";
  T = Cache->GetDirectoryTree(Mail + "loop/");
  ASSERT_NE(T, nullptr);
  EXPECT_EQ(T->ConvertToString(), "1\r\nloop/\r\nloop/a/\r\n");
  TDirectoryCache::ReleaseDirectoryTree(T);

  EXPECT_EQ(Cache->GetDirectoryTree(Mail + "missing/"), nullptr);
  TDirectoryTree* Outside = Cache->GetDirectoryTree(Root + "locks/");  // under no root: never stored
  ASSERT_NE(Outside, nullptr);
  EXPECT_EQ(Outside->RootId, 0);
  TDirectoryCache::ReleaseDirectoryTree(Outside);
}

TEST_P(DirCacheStore, SecondReaderTakesTheRowsTheFirstOneWrote) {
  Folders({""});
  fs::create_directories(Mail + "box/sub");
  const std::string Box = Mail + "box/";
  ASSERT_TRUE(Cache->StartScanDisk(Box));  // another thread is reading the folder
  auto Second = std::async(std::launch::async, [&] { return Cache->GetDirectoryTree(Box); });
  // What the first reader writes (values the disk would not give).
  TDirectoryTree Written("", 1, "");
  Written.BaseNode->Name = "box";
  Written.Add("", "box", 7, 1, 0, 0, 1);
  Written.Add("sub/", "sub", 9, 1, 0, 0, 1);
  ASSERT_TRUE(Cache->DBAddDirectoryTree(nullptr, Written, true));
  Cache->StopScanDisk(Box);
  TDirectoryTree* T = Second.get();
  ASSERT_NE(T, nullptr);
  EXPECT_EQ(T->BaseNode->OwnSize, 7);
  TDirectoryCache::ReleaseDirectoryTree(T);

  // A mark that is never removed does not hold a reader for ever.
  const std::string Stuck = Mail + "stuck/";
  fs::create_directories(Stuck);
  ASSERT_TRUE(Cache->StartScanDisk(Stuck));
  Cache->DiskScanWaitLimitMs = 0;
  T = Cache->GetDirectoryTree(Stuck);
  ASSERT_NE(T, nullptr);
  EXPECT_EQ(Row("stuck/"), "0,0/0,0");
  TDirectoryCache::ReleaseDirectoryTree(T);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DirCacheStore,
                         ::testing::Values(TBackEnd::SQLite, TBackEnd::MariaDB, TBackEnd::FireBird),
                         BackEndName);

// ---- A locked database -----------------------------------------------------------------------

class DirCacheSQLite : public DirCacheStore {};

TEST_P(DirCacheSQLite, FolderStatementsQueuedWhileLockedAreRetriedNotDropped) {
  Folders({"", "dom/"});
  Run("BEGIN EXCLUSIVE");
  EXPECT_FALSE(Cache->AddDirectory(Mail + "dom/late/", 0));
  EXPECT_FALSE(Cache->FailedSQL.empty());
  Run("COMMIT");
  EXPECT_EQ(Row("dom/late/"), "-");
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/1", 10, false));
  Advance(61);
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/2", 10, false));  // the flush runs the queued insert first
  EXPECT_TRUE(Cache->FailedSQL.empty());
  EXPECT_EQ(Row("dom/late/"), "0,0/0,0");
  EXPECT_EQ(Row("dom/"), "20,2/0,0");
}

TEST_P(DirCacheSQLite, QueuedWritesWhoseCommitFailsAreRetriedNotDropped) {
  Folders({"", "dom/"});
  ASSERT_TRUE(Cache->AddFile(Mail + "dom/1", 10, false));
  // A connection of its own (no shared cache) reads inside a transaction:
  // its lock on the file lets the updates run but makes the commit fail
  // once the busy wait is over.
  sqlite3::TSQLiteHandle* Reader = nullptr;
  ASSERT_EQ(sqlite3::sqlite3_open_v2((Root + "dircache.db").c_str(), &Reader,
                                     sqlite3::SQLITE_OPEN_READWRITE | 0x00040000 /* private cache */, nullptr),
            0);
  ASSERT_EQ(sqlite3::sqlite3_exec(Reader, "BEGIN; SELECT COUNT(*) FROM DirectoryCache;", nullptr, nullptr, nullptr),
            0);
  Cache->ProcessWriteCache(true);
  EXPECT_FALSE(Cache->FailedSQL.empty()) << "the rolled-back updates wait for a retry";
  sqlite3::sqlite3_exec(Reader, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3::sqlite3_close(Reader);
  EXPECT_EQ(Row("dom/"), "0,0/0,0");
  Cache->FlushQueues();
  EXPECT_TRUE(Cache->FailedSQL.empty());
  EXPECT_EQ(Row("dom/"), "10,1/0,0");
  EXPECT_EQ(Row(""), "0,0/10,1");
}

TEST_P(DirCacheSQLite, MailboxFoldersOutsideEveryRootFromTheAccountsDatabase) {
  const std::string Accounts = Root + "accounts.db;;;;;3";
  auto Q = TDBQueryCache::GetQueryWithoutCache(Root, Accounts);
  ASSERT_NE(Q, nullptr);
  std::string Err;
  for (const std::string& SQL : std::vector<std::string>{
           "CREATE TABLE users (U_MailboxPath TEXT, U_Type INTEGER)",
        "INSERT INTO users VALUES ('/srv/m/d1/u1/', 0)", "INSERT INTO users VALUES ('/srv/m/d1/list/', 1)",
        "INSERT INTO users VALUES ('" + Mail + "d/u2/', 0)", "INSERT INTO users VALUES ('d/u3/', 0)"})
    ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(SQL, Q.get(), Err)) << Err;
  TDBQueryCache::CloseQueryWithoutCache(Q);
  MailServer.Config.EventLog.DBSetting = StructureUnit::dbDB;
  MailServer.Config.Firewall.ODBC.ConnectionString.Assign(Accounts);
  TWaveSynchronizer Sync;
  Sync.Progres.Percentage = 77;
  Cache->SetWaveSynchronizer(&Sync);
  std::vector<std::string> List;
  Cache->AnalyzeUserPaths(List);
  Cache->SetWaveSynchronizer(nullptr);
  EXPECT_EQ(List, std::vector<std::string>{"/srv/m/d1/u1/"});
  EXPECT_EQ(Sync.Progres.Percentage, 0);  // reported every 100 accounts: none here
}

INSTANTIATE_TEST_SUITE_P(SQLiteFile, DirCacheSQLite, ::testing::Values(TBackEnd::SQLite), BackEndName);

// ---- Ancestors, common bases and external roots ------------------------------------------------------------

TEST(DirCacheParents, ParentListsAndCommonBases) {
  std::string R;
  TDirectoryCache::InternalGetParentPaths(nullptr, "dom/user/", "inbox", false, "", R);
  EXPECT_EQ(R, "&dom/&dom/user/&");
  TDirectoryCache::InternalGetParentPaths(nullptr, "dom/user/", "inbox", true, "dom/", R);
  EXPECT_EQ(R, "dom/user/&");
  TDirectoryCache::InternalGetParentPaths(nullptr, "", "", false, "", R);
  EXPECT_EQ(R, "");
  TDirectoryCache::InternalGetParentPaths(nullptr, "a b/", "c", false, "", R);
  EXPECT_EQ(R, "&a%20b/&");

  struct TCase {
    std::string BaseA, DirA, BaseB, DirB;
    bool Found;
    std::string Common;
  };
  for (const TCase& C : std::vector<TCase>{{"dom/a/", "x", "dom/", "b", true, "dom/"},
                                           {"dom/a/", "x", "dom/a/", "x", true, "dom/a/"},
                                           {"", "dom", "", "other", true, ""},
                                           {"Dom/", "x", "dom/", "x", true, ""},  // case counts
                                           {"", "", "dom/", "x", false, ""}}) {
    bool Found = !C.Found;
    TDirectoryCache::InternalCommonBase(C.BaseA, C.DirA, C.BaseB, C.DirB, Found, R);
    EXPECT_EQ(Found, C.Found) << C.BaseA << " " << C.BaseB;
    EXPECT_EQ(R, C.Common) << C.BaseA << " " << C.BaseB;
  }
}

TEST(DirCacheParents, SuggestedAndFilteredExternalRoots) {
  std::vector<std::string> Ext;
  TDirectoryCache::SuggestExternalDirs({"/x/m/d1/u1/", "/x/m/d1/u2/", "/y/n/d2/u3/"}, Ext);
  EXPECT_EQ(Ext, (std::vector<std::string>{"/x/m/", "/y/n/"}));
  std::vector<std::string> Users{"/x/m/d1/u1/", "/x/mail2/u/", "/x/m/"};
  TDirectoryCache::FilterUserPaths(Users, {"/x/m/"});
  EXPECT_EQ(Users, std::vector<std::string>{"/x/mail2/u/"});
}

}  // namespace
