// Disk scan waves, their journal, scan requests and the scan thread of the
// directory cache, over a temporary store and a real SQLite file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/CorePending.h"
#include "testsupport/IMAPQueueWatch.h"
#include "core/StructureUnit.h"
#include "db/DBInterface.h"
#include "db/DBUnit.h"
#include "db/DirectoryCacheUnit.h"
#include "platform/rtl/DB.h"
#include "platform/rtl/DateUtils.h"
#include "db/tests/FireBirdTestDatabase.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace DirectoryCacheUnit;
using DBInterface::TDBQuery;
using DBInterface::TDBQueryCache;
using StructureUnit::MailServer;

TEST(DirectoryCacheSpeed, PausesSpreadOverThreeHours) {
  struct {
    int64_t FCount;
    int32_t Count, Sleep;
  } const Cases[] = {
      {0, 1, 5},           {-5, 1, 5},         {1000, 1, 5},          {2000000, 1, 5},
      {10800000, 5, 5},    {21600000, 10, 5},  {500000000, 200, 5},   {2160000, 1, 5},
  };
  for (const auto& C : Cases) {
    int32_t Count = -1, Sleep = -1;
    ComputeSpeedParams(Count, Sleep, C.FCount);
    EXPECT_EQ(Count, C.Count) << C.FCount;
    EXPECT_EQ(Sleep, C.Sleep) << C.FCount;
  }
}

TEST(DirectoryCacheRequests, CoveringSet) {
  struct {
    std::vector<std::string> Paths, Do, Done;
  } const Cases[] = {
      {{"/m/d1/", "/m/d1/u1/", "/m/d2/"}, {"/m/d1/", "/m/d2/"}, {"/m/d1/u1/"}},
      {{"/m/d1/u1/", "/m/d1/", "/m/d2/", ""}, {""}, {"/m/d1/u1/", "/m/d2/", "/m/d1/"}},
      {{"/m/d1/", "/m/d1/"}, {"/m/d1/"}, {"/m/d1/"}},
      // The disk is case-sensitive: another folder, not a part of it.
      {{"/m/D1/", "/m/d1/u1/"}, {"/m/D1/", "/m/d1/u1/"}, {}},
      {{"/m/d1/", "/m/d10/"}, {"/m/d1/", "/m/d10/"}, {}},
  };
  for (const auto& C : Cases) {
    std::vector<std::string> Do, Done;
    ReduceToCoveringSet(C.Paths, Do, Done);
    EXPECT_EQ(Do, C.Do);
    EXPECT_EQ(std::multiset<std::string>(Done.begin(), Done.end()),
              std::multiset<std::string>(C.Done.begin(), C.Done.end()));
  }
}

TEST(DirectoryCacheWaveProgress, PerMilleOfNestedFolders) {
  TWaveProgress P;  // no cache: no journal
  EXPECT_EQ(P.WaveSafeCount, 200);
  EXPECT_EQ(P.WaveSleep, 5);
  P.CurrentDepth = 3;  // a, b, c
  P.AddDir(0, 1, "/m/a/");
  P.AddDir(0, 2, "/m/b/");
  EXPECT_EQ(P.Percentage, 667);
  P.CurrentDepth = 6;  // inside c, two subfolders
  P.AddDir(667, 1, "/m/c/x/");
  EXPECT_EQ(P.Percentage, 834);
  P.AddDir(667, 2, "/m/c/y/");
  EXPECT_EQ(P.Percentage, 1000);
  EXPECT_EQ(P.TotalDirs, 4);
  EXPECT_EQ(P.LastPath, "/m/c/y/");
}

// A server root with the mail root <root>/mail/, the directory cache on an
// SQLite file in it, and a clock that moves on by `Step` seconds at every
// look (so that waves never wait for the next second).
class DirectoryCacheScan : public ::testing::Test {
 public:
  /// The folder-change notices, taken from the process's update queue.
  testsupport::TIMAPQueueWatch IMAPQueue;

 protected:
  void SetUp() override {
    Root = (fs::temp_directory_path() / ("zandrel-dcscan-" + std::to_string(::getpid()))).string() + "/";
    Mail = Root + "mail/";
    fs::create_directories(Mail);
    SavedServer = std::make_unique<StructureUnit::TMailServer>(MailServer);
    SavedInstall = CommandUnit::InstallPath;
    CommandUnit::InstallPath = Root;
    MailServer.MailPath.Assign("mail\\");
    MailServer.Config.EventLog.AutoArchive = false;
    MailServer.WaveModeSafeCount = 0;
    MailServer.WaveModeSleep = 0;
    MailServer.DirectoryCacheLogging = StructureUnit::ltNo;
    CommandUnit::FullArchivePath.clear();
    CommandUnit::ExternalDirectories.clear();
    Conn = DatabaseConnection();
    if (Conn.empty()) GTEST_SKIP() << Why;
    MailServer.DirectoryCacheConnectionString.Assign(Conn);
    IMAPQueue.Take();
    Cache = MakeCache();
    ASSERT_TRUE(Cache->DBCacheInit());
    Other = TDBQueryCache::GetQueryWithoutCache("", Conn);
    ASSERT_NE(Other, nullptr);
  }
  void TearDown() override {
    Cache.reset();
    TDBQueryCache::CloseQueryWithoutCache(Other);
    if (!Conn.empty() && Conn.find(".db;") == std::string::npos) TDirectoryCache::DropTables(Conn);
    MailServer = *SavedServer;
    CommandUnit::InstallPath = SavedInstall;
    CommandUnit::ExternalDirectories.clear();
    std::error_code EC;
    fs::remove_all(Root, EC);
  }
  /// The cache's database; empty (with Why) when there is none to test on.
  virtual std::string DatabaseConnection() { return Root + "dircache.db;;;;;3"; }
  std::unique_ptr<TDirectoryCache> MakeCache() {
    return std::make_unique<TDirectoryCache>([this] {
      return 46000.25 + double(Ticks.fetch_add(Step.load())) / 86400.0;
    });
  }
  void Put(const std::string& Rel, size_t Bytes) {
    fs::create_directories(fs::path(Mail + Rel).parent_path());
    std::ofstream(Mail + Rel, std::ios::binary) << std::string(Bytes, 'x');
  }
  // The first row of SQL as "a,b,c"; "-" when there is none.
  // "" when the database is busy.
  std::string Query(const std::string& SQL) {
    std::string R = "-";
    try {
      Other->SetSQL(SQL);
      Other->Open();
      if (!Other->Eof()) {
        R.clear();
        for (int I = 0; I < Other->Fields().Count(); ++I) R += (I ? "," : "") + Other->FieldUTF8ByIndex(I);
      }
      Other->Close();
    } catch (const std::exception&) {
      R.clear();
    }
    return R;
  }
  // "ownsize,owncount,childrensize,childrencount" of a row of the mail root.
  std::string Row(const std::string& SearchPath) {
    return Query("SELECT ownsize, owncount, childrensize, childrencount FROM DirectoryCache WHERE root_id=1 AND "
                 "search_path='" + SearchPath + "'");
  }
  // -1 when the database is busy.
  int64_t Count(const std::string& SQL) {
    const std::string R = Query(SQL);
    return R.empty() || R == "-" ? -1 : std::stoll(R);
  }
  std::vector<std::string> Walked() {
    std::vector<std::string> R;
    for (const auto& U : IMAPQueue.Take()) R.push_back(U.Path.substr(Mail.size()));
    return R;
  }

  std::string Root, Mail, Conn, SavedInstall, Why;
  std::unique_ptr<StructureUnit::TMailServer> SavedServer;
  std::atomic<int64_t> Ticks{0};
  std::atomic<int64_t> Step{1};
  std::unique_ptr<TDirectoryCache> Cache;
  std::unique_ptr<TDBQuery> Other;
};

TEST_F(DirectoryCacheScan, WaveRewritesRowsBottomUpAndKeepsItsJournal) {
  Put("dom/u1/f3", 10);
  Put("dom/u1/inbox/f1", 100);
  Put("dom/u1/inbox/f2", 50);
  Put("dom/u2/f", 5);
  Put("dom/u2/.hidden", 7);             // dot-files are hidden
  Put("dom/.secret/f", 9);              // and so are dot-folders
  Put("dom/u1/old.cpy", 1000);          // an unfinished copy: not counted
  Put("dom/u1/~webmail/~upload/up", 4);  // a black-hole folder: not counted
  fs::last_write_time(Mail + "dom/u1/old.cpy", fs::file_time_type::clock::now() - std::chrono::hours(48));
  fs::create_directory_symlink(Mail, Mail + "dom/u2/loop");  // a link round to the root: not followed

  ASSERT_TRUE(Cache->DoWave(Mail, 0, 0, ""));
  EXPECT_EQ(Row("dom/u1/inbox/"), "150,2,0,0");
  EXPECT_EQ(Row("dom/u1/~webmail/~upload/"), "0,0,0,0");
  EXPECT_EQ(Row("dom/u1/"), "10,1,150,2");
  EXPECT_EQ(Row("dom/u2/"), "5,1,0,0");
  EXPECT_EQ(Row("dom/"), "0,0,165,4");
  EXPECT_EQ(Row(""), "0,0,165,4");
  EXPECT_EQ(Row("dom/.secret/"), "-");
  EXPECT_EQ(Row("dom/u2/loop/"), "-");
  // A wave deletes no file it did not make.
  EXPECT_TRUE(fs::exists(Mail + "dom/u1/old.cpy"));
  // The journal row is finished, with the final counters.
  EXPECT_EQ(Query("SELECT full_path, sleeptime, safetime, permiles, totaldirs, end_timestamp>start_timestamp FROM "
                  "DirectoryCacheJournal"),
            Mail + ",5,200,1000,6,1");

  // A folder gone from the disk loses its row and its subtree's rows.
  fs::remove_all(Mail + "dom/u1");
  Put("dom/u2/g", 20);
  ASSERT_TRUE(Cache->DoWave(Mail + "dom/", 0, 0, ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCache WHERE search_path LIKE 'dom/u1/%'"), 0);
  EXPECT_EQ(Row("dom/u2/"), "25,2,0,0");
  EXPECT_EQ(Row("dom/"), "0,0,25,2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheJournal WHERE end_timestamp>0"), 2);
}

TEST_F(DirectoryCacheScan, WatcherSeesTheProgressAndSetsTheSpeed) {
  for (const char* F : {"d/a/f", "d/a/g", "d/b/f"}) Put(F, 1);
  TWaveSynchronizer Sync;
  Sync.Progres.WaveSafeCount = 1;
  Sync.Progres.WaveSleep = 1;
  Cache->SetWaveSynchronizer(&Sync);
  TWaveProgress P(Cache.get(), Mail + "d/", false, 0, 0);
  TDirectoryNode Node(Mail + "d/");
  ASSERT_TRUE(Cache->PerformWave(Mail + "d/", Node, P, false, ""));
  Cache->SetWaveSynchronizer(nullptr);
  EXPECT_EQ(P.WaveSafeCount, 1);  // taken from the watcher
  EXPECT_EQ(P.WaveSleep, 1);
  EXPECT_EQ(Sync.Progres.TotalFiles, 5);  // two folder entries and three files
  EXPECT_EQ(Sync.Progres.TotalDirs, 2);
  EXPECT_EQ(Sync.Progres.Percentage, 1000);
  EXPECT_EQ(Sync.Progres.LastPath, Mail + "d/b/");
}

TEST_F(DirectoryCacheScan, PathAbove400CharactersFailsTheWave) {
  // Folders below d/ until a path of exactly 400, then one of 401 characters.
  std::string Deep = Mail + "d/";
  while (Deep.size() + 101 <= 400) Deep += std::string(100, 'n') + "/";
  Deep += std::string(400 - Deep.size() - 1, 'k') + "/";
  ASSERT_EQ(Deep.size(), 400u);
  fs::create_directories(Deep);
  ASSERT_TRUE(Cache->DoWave(Mail + "d/", 0, 0, ""));
  fs::create_directories(Deep + "x/");  // 402 with the new folder's name and "/"
  EXPECT_FALSE(Cache->DoWave(Mail + "d/", 0, 0, ""));
  EXPECT_EQ(Query("SELECT full_path FROM DirectoryCacheSchedule"), Mail + "d/");  // requested again
}

TEST_F(DirectoryCacheScan, WaveOfAMissingFolderDoesNothing) {
  EXPECT_FALSE(Cache->DoWave(Mail + "nothere/", 0, 0, ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheJournal"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheSchedule"), 0);
}

TEST_F(DirectoryCacheScan, ResumeAfterLastPathSkipsFinishedFolders) {
  for (const char* F : {"d/a/x/f", "d/a/f", "d/b/f", "d/b/x/f", "d/b/y/f", "d/c/f"}) Put(F, 10);
  // A resume point outside the wave's folder is ignored.
  ASSERT_TRUE(Cache->DoWave(Mail + "d/", 0, 0, Root + "other/"));
  EXPECT_EQ(Walked(), (std::vector<std::string>{"d/*", "d/a/*", "d/a/x/*", "d/b/*", "d/b/x/*", "d/b/y/*", "d/c/*"}));

  Put("d/a/g", 5);  // the interrupted wave finished a/ before this
  Put("d/c/g", 5);
  ASSERT_TRUE(Cache->DoWave(Mail + "d/", 0, 0, Mail + "d/b/x/"));
  // a/ and b/x/ are not walked again; inside b/ the walk goes on after x/.
  EXPECT_EQ(Walked(), (std::vector<std::string>{"d/*", "d/b/*", "d/b/y/*", "d/c/*"}));
  // Skipped folders keep whole rows: their own files are counted again.
  EXPECT_EQ(Row("d/a/"), "15,2,10,1");
  EXPECT_EQ(Row("d/c/"), "15,2,0,0");
  EXPECT_EQ(Row("d/"), "0,0,70,8");
}

TEST_F(DirectoryCacheScan, KilledWaveResumesAfterItsLastPath) {
  for (const char* F : {"d/a/f", "d/b/f", "d/c/f", "d/e/f", "d/g/f", "d/h/f"}) Put(F, 10);
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // Another server process: journal updates after every folder, and a
    // pause after every entry long enough to be killed in.
    Step = 30;
    auto Mine = MakeCache();
    Mine->DoWave(Mail + "d/", 1, 150, "");
    ::_exit(3);
  }
  std::string Last;
  for (int I = 0; I < 2000 && Last.find("/d/b/") == std::string::npos; ++I) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Last = Query("SELECT last_path FROM DirectoryCacheJournal WHERE last_path IS NOT NULL");
  }
  ::kill(Child, SIGKILL);
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFSIGNALED(Status)) << "the wave ended before it could be killed";
  ASSERT_NE(Last.find(Mail + "d/"), std::string::npos) << Last;

  // The next look for an interrupted wave finds it and resumes after its
  // last path; the unfinished row is cleaned.
  TWaveProgress Interrupted;
  ASSERT_TRUE(Cache->DBJournalOperation(Interrupted, journalGet));
  EXPECT_EQ(Interrupted.Path, Mail + "d/");
  const std::string LastPath = Interrupted.LastPath;
  EXPECT_EQ(LastPath.rfind(Mail + "d/", 0), 0u);
  ASSERT_TRUE(Cache->DBJournalOperation(Interrupted, journalClean));
  IMAPQueue.Take();
  ASSERT_TRUE(Cache->DoWave(Interrupted.Path, 0, 0, LastPath));
  for (const std::string& W : Walked()) {
    if (W != "d/*") {
      EXPECT_GT(CompareCachePaths(Mail + W.substr(0, W.size() - 1), LastPath), 0) << W;
    }
  }
  EXPECT_EQ(Row("d/"), "0,0,60,6");
  for (const char* F : {"d/a/", "d/b/", "d/c/", "d/e/", "d/g/", "d/h/"}) EXPECT_EQ(Row(F), "10,1,0,0") << F;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheJournal WHERE end_timestamp IS NULL OR end_timestamp=0"), 0);
}

TEST_F(DirectoryCacheScan, InitialWaveResumesInTheInterruptedRoot) {
  const std::string Ext = Root + "ext/";
  for (const char* F : {"mail/d/f", "ext/a/f", "ext/b/f", "ext/c/f"}) {
    fs::create_directories(fs::path(Root + F).parent_path());
    std::ofstream(Root + F) << "x";
  }
  CommandUnit::ExternalDirectories = {{Ext, 0}};
  Cache = MakeCache();  // gives the external root its id
  ASSERT_TRUE(Cache->DBCacheInit());
  ASSERT_EQ(CommandUnit::ExternalDirectories[0].Id, 11);
  std::string Err;
  ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(
      "INSERT INTO DirectoryCacheJournal (start_timestamp, full_path, last_path) VALUES (5, '" + Ext + "', '" + Ext +
          "b/')",
      Other.get(), Err))
      << Err;
  IMAPQueue.Take();
  Cache->DoInitialWave(0, 0);
  std::vector<std::string> Walked;
  for (const auto& U : IMAPQueue.Take()) Walked.push_back(U.Path);
  // The mail root came before the interrupted root: not walked again.
  EXPECT_EQ(Walked, (std::vector<std::string>{Ext + "*", Ext + "c/*"}));
  EXPECT_EQ(Query("SELECT ownsize, owncount, childrensize, childrencount FROM DirectoryCache WHERE root_id=11 AND "
                  "search_path=''"),
            "0,0,3,3");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheJournal WHERE start_timestamp=5"), 0);
  CommandUnit::FServerSlave = true;  // a slave walks nothing
  Cache->DoInitialWave(0, 0);
  CommandUnit::FServerSlave = false;
  EXPECT_TRUE(IMAPQueue.Take().empty());
}

TEST_F(DirectoryCacheScan, Requests) {
  Put("dom/u1/f", 1);
  EXPECT_TRUE(Cache->ScheduleWave(Root + "elsewhere/"));  // under no root: nothing to do
  EXPECT_FALSE(Cache->ScheduleWave(Mail + "dom/missing/"));
  EXPECT_TRUE(Cache->ScheduleWave(Mail + "dom/u1"));
  EXPECT_TRUE(Cache->ScheduleWave(Mail + "dom/u1/"));
  EXPECT_TRUE(Cache->ScheduleWave(""));
  std::vector<std::string> List;
  ASSERT_TRUE(Cache->DBGetSchedule(List));
  EXPECT_EQ(std::set<std::string>(List.begin(), List.end()), (std::set<std::string>{"", Mail + "dom/u1/"}));
  EXPECT_TRUE(Cache->DBDeleteSchedule({Mail + "dom/u1/"}));
  ASSERT_TRUE(Cache->DBGetSchedule(List));
  EXPECT_EQ(List, std::vector<std::string>{""});
}

// The same waves and requests on a MariaDB server, whose statements select
// a subtree with LIKE.
class DirectoryCacheScanMySQL : public DirectoryCacheScan {
 protected:
  std::string DatabaseConnection() override {
    bool SkipOnly = false;
    Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
    if (!Why.empty()) {
      EXPECT_TRUE(SkipOnly) << Why;
      return {};
    }
    const std::string C = testsupport::MariaDBTestServer::ConnectionString();
    TDirectoryCache::DropTables(C);  // a run before may have left them
    return C;
  }
};

TEST_F(DirectoryCacheScanMySQL, WaveRewritesRowsAndDropsVanishedFolders) {
  Put("dom/u_1/inbox/f", 100);
  Put("dom/u_1/f", 10);
  Put("dom/u%2/f", 5);
  Put("dom/a=b/f", 1);  // a name stored encoded
  ASSERT_TRUE(Cache->DoWave(Mail, 0, 0, ""));
  EXPECT_EQ(Row("dom/u_1/"), "10,1,100,1");
  EXPECT_EQ(Row("dom/a=3db/"), "1,1,0,0");
  EXPECT_EQ(Row("dom/"), "0,0,116,4");
  EXPECT_EQ(Query("SELECT permiles, totaldirs FROM DirectoryCacheJournal WHERE end_timestamp>0"), "1000,5");
  fs::remove_all(Mail + "dom/u_1");
  ASSERT_TRUE(Cache->DoWave(Mail + "dom/", 0, 0, ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCache WHERE search_path LIKE 'dom/u\\_1/%'"), 0);
  EXPECT_EQ(Row("dom/u%2/"), "5,1,0,0");
  EXPECT_EQ(Row("dom/"), "0,0,6,2");
  EXPECT_TRUE(Cache->ScheduleWave(Mail + "dom/u%2/"));
  EXPECT_TRUE(Cache->ScheduleWave(Mail + "dom/u%2/"));
  std::vector<std::string> List;
  ASSERT_TRUE(Cache->DBGetSchedule(List));
  EXPECT_EQ(List, std::vector<std::string>{Mail + "dom/u%2/"});
  EXPECT_TRUE(Cache->DBDeleteSchedule(List));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheSchedule"), 0);
}

// A wave on the embedded Firebird engine: subtrees by LIKE with its escape
// clause, names that differ only in case, a name stored encoded.
class DirectoryCacheScanFireBird : public DirectoryCacheScan {
 protected:
  std::string DatabaseConnection() override {
    fbtest::FireBirdSetup& FB = fbtest::FB();
    Why = FB.Why;
    if (!Why.empty()) return {};
    static int Made = 0;
    return FB.NewDatabase("dcscan" + std::to_string(++Made));
  }
};

TEST_F(DirectoryCacheScanFireBird, WaveRewritesRowsAndDropsVanishedFolders) {
  Put("dom/u_1/inbox/f", 100);
  Put("dom/uX1/f", 10);
  Put("dom/Ux1/f", 5);
  Put("dom/a=b/f", 1);
  ASSERT_TRUE(Cache->DoWave(Mail, 0, 0, ""));
  EXPECT_EQ(Row("dom/u_1/"), "0,0,100,1");
  EXPECT_EQ(Row("dom/uX1/"), "10,1,0,0");
  EXPECT_EQ(Row("dom/Ux1/"), "5,1,0,0");
  EXPECT_EQ(Row("dom/a=3db/"), "1,1,0,0");
  EXPECT_EQ(Row("dom/"), "0,0,116,4");
  fs::remove_all(Mail + "dom/u_1");
  ASSERT_TRUE(Cache->DoWave(Mail + "dom/", 0, 0, ""));
  EXPECT_EQ(Row("dom/u_1/inbox/"), "-");
  EXPECT_EQ(Row("dom/uX1/"), "10,1,0,0");
  EXPECT_EQ(Row("dom/"), "0,0,16,3");
  EXPECT_TRUE(Cache->ScheduleWave(Mail + "dom/Ux1/"));
  EXPECT_TRUE(Cache->ScheduleWave(Mail + "dom/Ux1/"));
  std::vector<std::string> List;
  ASSERT_TRUE(Cache->DBGetSchedule(List));
  EXPECT_EQ(List, std::vector<std::string>{Mail + "dom/Ux1/"});
}

// The scan thread against our own storage library, bound from the server
// root.
class DirectoryCacheScanThread : public DirectoryCacheScan {
 protected:
  void SetUp() override {
    DirectoryCacheScan::SetUp();
    fs::copy_file(ZANDREL_DB_SO, Root + "db.so", fs::copy_options::overwrite_existing);
    MailServer.Config.Firewall.ODBC.ConnectionString.Assign(Root + "accounts.db;;;;;3");
  }
  void TearDown() override {
    DBUnit::DoneDBUnit();
    DirectoryCacheScan::TearDown();
  }
  // Waits (bounded) until the cache's scan thread has ended.
  bool Finished(TDirectoryCache& C) {
    for (int I = 0; I < 3000; ++I) {
      if (!C.Running) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(DirectoryCacheScanThread, WorksThroughTheCoveringRequestsAtTheComputedSpeed) {
  Put("d1/u1/f", 10);
  Put("d1/u2/f", 20);
  Put("d2/f", 30);
  ASSERT_TRUE(Cache->ScheduleWave(Mail + "d1/"));
  ASSERT_TRUE(Cache->ScheduleWave(Mail + "d1/u1/"));
  ASSERT_TRUE(Cache->ScheduleWave(Mail + "d2/"));
  Cache->CheckDiskCache();
  EXPECT_TRUE(Cache->Running);
  ASSERT_TRUE(Finished(*Cache));
  EXPECT_EQ(Row("d1/"), "0,0,30,2");
  EXPECT_EQ(Row("d1/u2/"), "20,1,0,0");
  EXPECT_EQ(Row("d2/"), "30,1,0,0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheSchedule"), 0);
  // Two waves (d1/ and d2/), paced for a small store: a pause of 5 ms after
  // every entry.
  EXPECT_EQ(Query("SELECT COUNT(*), MIN(sleeptime), MAX(safetime) FROM DirectoryCacheJournal"), "2,5,1");
  EXPECT_FALSE(Cache->Running);
  Cache->CheckDiskCache();  // nothing requested, no schedule due
  EXPECT_FALSE(Cache->Running);
}

TEST_F(DirectoryCacheScanThread, StopsAtCloseDownAndResumesLater) {
  for (const char* F : {"d/a/f1", "d/a/f2", "d/b/f1", "d/b/f2"}) Put(F, 10);
  // A minute's pause after the fifth entry: the folder entries a and b,
  // the two files of a, then the first file of b.
  MailServer.WaveModeSafeCount = 5;
  MailServer.WaveModeSleep = 60000;
  ASSERT_TRUE(Cache->ScheduleWave(Mail + "d/"));
  Cache->CheckDiskCache();
  for (int I = 0; I < 500 && Count("SELECT COUNT(*) FROM DirectoryCacheJournal") <= 0; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the pause (or not: the result is the same)
  EXPECT_TRUE(Cache->StopDiskCacheThread(5000));
  EXPECT_FALSE(Cache->Running);
  // The request stays and the journal row is left unfinished, resuming
  // after a/ at most: b/ was stopped half-way.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheSchedule"), 1);
  const std::string Last = Query("SELECT last_path FROM DirectoryCacheJournal WHERE end_timestamp IS NULL");
  EXPECT_TRUE(Last.empty() || Last == Mail + "d/a/") << Last;
  Cache->CheckDiskCache();  // a stopped cache starts nothing
  EXPECT_FALSE(Cache->Running);
  Cache.reset();

  // The next process resumes the wave and finishes it.
  MailServer.WaveModeSleep = 1;
  Cache = MakeCache();
  Cache->CheckDiskCache();
  ASSERT_TRUE(Finished(*Cache));
  EXPECT_EQ(Row("d/"), "0,0,40,4");
  EXPECT_EQ(Row("d/b/"), "20,2,0,0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheJournal WHERE end_timestamp IS NULL OR end_timestamp=0"), 0);
  // The request is taken up by the next thread.
  Cache->CheckDiskCache();
  ASSERT_TRUE(Finished(*Cache));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheSchedule"), 0);
}

TEST_F(DirectoryCacheScanThread, ScheduledRescanOfTheWholeStoreOncePerInterval) {
  Put("d/f", 10);
  StructureUnit::TSchedule& S = MailServer.DirectoryCacheSchedule;
  S = {};
  S.Count = 1;
  S.Item[0].ScheduleType = StructureUnit::stEvery;
  for (auto& Day : S.Item[0].WeekDays) Day = true;
  S.Item[0].WholeDay = true;
  S.Item[0].Every = 3600;
  Cache->LastSchedule = rtl::Now() - 2.0 / 24;  // the last run two hours ago
  Cache->CheckDiskCache();
  ASSERT_TRUE(Finished(*Cache));
  EXPECT_EQ(Row(""), "0,0,10,1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheJournal"), 1);
  // The run is recorded: not due again within the hour.
  Cache->CheckDiskCache();
  EXPECT_FALSE(Cache->Running);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheJournal"), 1);
}

TEST_F(DirectoryCacheScanThread, NoThreadOnAClusterSlave) {
  Put("d/f", 1);
  ASSERT_TRUE(Cache->ScheduleWave(Mail + "d/"));
  CommandUnit::FServerSlave = true;
  Cache->CheckDiskCache();
  CommandUnit::FServerSlave = false;
  EXPECT_FALSE(Cache->Running);
}

}  // namespace
