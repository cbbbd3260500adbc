// The directory cache object: path encoding, the write queue's statements,
// and its flushes and retries on a real SQLite file.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "core/SystemSyncObjects.h"
#include "db/DBInterface.h"
#include "db/DirectoryCacheUnit.h"
#include "db/QueryBuilderUnit.h"

namespace {

namespace fs = std::filesystem;
using namespace DirectoryCacheUnit;
using DBInterface::TDBQuery;
using DBInterface::TDBQueryCache;
using QueryBuilderUnit::TDBQueryBuilder;
using StructureUnit::MailServer;
using TBuilderList = std::vector<std::unique_ptr<TDBQueryBuilder>>;

// The match ignores where the lock text stands in the message and what surrounds it. This verdict
// decides whether a failed statement is kept for a later try.
TEST(DirectoryCacheErrors, LockedAndDuplicateTexts) {
  for (const char* Msg : {"Error 'database is locked' occured while executing SQL statement \"x\"",
                          "Error 'database schema is locked: main' occured", "database table is locked: t",
                          "Could not prepare SQL statement \"x\" : SQLite is Busy"})
    EXPECT_TRUE(TDirectoryCache::DatabaseIsLocked(Msg)) << Msg;
  EXPECT_FALSE(TDirectoryCache::DatabaseIsLocked("near \"UPDTE\": syntax error"));
  // Two wordings of a broken unique key are recognised, one naming the entry and one naming the
  // columns. A lock message must not pass for a duplicate.
  EXPECT_TRUE(TDirectoryCache::IsDuplicate("Duplicate entry '1-x' for key 'root_uniq'"));
  EXPECT_TRUE(TDirectoryCache::IsDuplicate("Error 'columns root_id, search_path are not unique' occured"));
  EXPECT_FALSE(TDirectoryCache::IsDuplicate("database is locked"));
}

TEST(DirectoryCacheEncoding, PathsInTextColumns) {
  // A byte that cannot be stored as it is becomes '=' and two lowercase hex digits, so byte E9 is
  // stored as "=e9". The '=' sign is itself encoded, as "=3d", because decoding could not
  // otherwise tell a real '=' from the start of a code.
  struct TCase {
    std::string Plain, Stored;
  } Cases[] = {
      {"dom/user/", "dom/user/"},
      {"a=b/", "a=3db/"},
      {"a?b/", "a=3fb/"},
      {"caf\xe9/", "caf=e9/"},
      {"tab\there/", "tab=09here/"},
      {"", ""},
  };
  for (const TCase& C : Cases) {
    // EncodingNeeded has to agree with EncodeSearchPath: it is true exactly for the cases whose
    // stored form differs from the plain one.
    EXPECT_EQ(TDirectoryCache::EncodingNeeded(C.Plain), C.Plain != C.Stored) << C.Plain;
    EXPECT_EQ(TDirectoryCache::EncodeSearchPath(C.Plain), C.Stored) << C.Plain;
    EXPECT_EQ(TDirectoryCache::DBDecodeSearchPath(C.Stored), C.Plain) << C.Stored;
  }
  // Blanks at either end of an encoded name come back.
  EXPECT_EQ(TDirectoryCache::DBDecodeSearchPath(TDirectoryCache::EncodeSearchPath(" a=b  ")), " a=b  ");

  // The last part of the path decides the blanks at the end of the name, in both directions:
  // "name" gains the two blanks of "dom/name  /", and "name   " loses its three when the path has
  // none.
  std::string Name = "name";
  TDirectoryCache::FixTrailingChars("dom/name  /", Name);
  EXPECT_EQ(Name, "name  ");
  Name = "name   ";
  TDirectoryCache::FixTrailingChars("dom/name/", Name);
  EXPECT_EQ(Name, "name");
  // An empty name is filled from the last part of the path, and the empty part between the two
  // slashes does no harm.
  Name.clear();
  TDirectoryCache::FixEmptyDirName("dom//user/", Name);
  EXPECT_EQ(Name, "user");
  // The escape character is in the set of characters to escape. Without that, the backslash at the
  // end of the text would act on whatever follows it in the pattern.
  EXPECT_EQ(TDirectoryCache::EscapeString("50%_a\\", "%\\_", '\\'), "50\\%\\_a\\\\");

  TDBQueryBuilder B;
  // The path is both encoded and escaped for LIKE, and the closing % is added unescaped as the
  // wildcard for everything below the folder. An unescaped '_' would match any single character,
  // so "d_m/" would also find "dxm/".
  TDirectoryCache::EncodeSearchPathForLike(B, "d_m/a=b/", nullptr, DBTypes::dbtSQLite);
  EXPECT_EQ(B.FormatSQL(DBTypes::ProcessDBDetails(DBTypes::dbtSQLite)),
            "search_path LIKE 'd\\_m/a=3db/%' " + DBTypes::GetDBLikeEscape(DBTypes::dbtSQLite));
}

std::vector<std::string> Texts(const TBuilderList& L, DBTypes::TDBType T) {
  std::vector<std::string> R;
  for (const auto& B : L) R.push_back(B->FormatSQL(DBTypes::ProcessDBDetails(T)));
  return R;
}

TEST(DirectoryCacheWriteQueue, SumsBecomeStatements) {
  TWriteCache W;
  EXPECT_TRUE(W.IsEmpty());
  // The arguments are size, count, root id and path. With true the amounts are the folder's own;
  // with false the path is a list of parent folders whose children totals change.
  W.AddItem(100, 1, 1, "dom/user/inbox/", true);
  W.AddItem(-100, -1, 1, "dom/user/inbox/", true);  // cancels out: no statement
  W.AddItem(7, 1, 1, "dom/a=b/", true);
  // A parent list holds URL-encoded paths with '&' before, between and after them. The encoding
  // keeps an '&' inside a folder name from splitting the list.
  const std::string Parents =
      "&" + MimeUnit::URLEncode("dom/") + "&" + MimeUnit::URLEncode("dom/user/") + "&";
  W.AddItem(10, 1, 1, Parents, false);
  W.AddItem(5, 1, 11, "&", false);  // only the root folder of root 11
  EXPECT_FALSE(W.IsEmpty());
  TBuilderList A, B, C;
  // The three lists take the own sums, the parent folders' sums and the root folders' sums, in
  // that order. The call also empties the queue, so the caller must run the statements or the
  // amounts are lost.
  EXPECT_TRUE(W.GetSQLLists(DBTypes::dbtSQLite, A, B, C));
  EXPECT_TRUE(W.IsEmpty());
  EXPECT_EQ(Texts(A, DBTypes::dbtSQLite),
            std::vector<std::string>{"UPDATE DirectoryCache SET ownsize=ownsize+(7),owncount=owncount+(1) WHERE "
                                     "root_id=1 AND  (search_path='dom/a=3db/') "});
  // Both parents get the same amounts, so they share one statement.
  EXPECT_EQ(Texts(B, DBTypes::dbtSQLite),
            std::vector<std::string>{"UPDATE DirectoryCache SET childrensize=childrensize+(10), "
                                     "childrencount=childrencount+(1) WHERE root_id=1 AND search_path in "
                                     "('dom/','dom/user/')"});
  // Each parent item also counts towards the root folder of its root, whose path is empty,
  // although the list does not name it. Sums are kept apart by root id: 10 for root 1 and 5 for
  // root 11.
  EXPECT_EQ(Texts(C, DBTypes::dbtSQLite),
            (std::vector<std::string>{
                "UPDATE DirectoryCache SET childrensize=childrensize+(10), childrencount=childrencount+(1) where "
                "(root_id=1)  AND  (search_path = '') ",
                "UPDATE DirectoryCache SET childrensize=childrensize+(5), childrencount=childrencount+(1) where "
                "(root_id=11)  AND  (search_path = '') "}));

  // The queue was emptied above, so the item is added again. For Oracle the same parents come out
  // as comparisons joined by OR instead of an IN list.
  W.AddItem(10, 1, 1, Parents, false);
  TBuilderList A2, B2, C2;
  W.GetSQLLists(DBTypes::dbtOracle, A2, B2, C2);
  EXPECT_EQ(Texts(B2, DBTypes::dbtOracle),
            std::vector<std::string>{"UPDATE DirectoryCache SET childrensize=childrensize+(10), "
                                     "childrencount=childrencount+(1) WHERE root_id=1 AND ((search_path = 'dom/') "
                                     "OR (search_path = 'dom/user/'))"});
}

// A directory cache on an SQLite file with three rows (root folder, dom/,
// dom/user/ of root 1) and a clock the test moves.
class DirectoryCacheDB : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("zandrel-dircache-db-" + std::to_string(::getpid()));
    fs::create_directories(Dir);
    // The install path and the connection string are shared by the whole process, so both are
    // saved here and put back in TearDown.
    SavedInstall = CommandUnit::InstallPath;
    CommandUnit::InstallPath = Dir.string() + "/";
    Conn = (Dir / "dircache.db").string() + ";;;;;3";
    SavedConn = MailServer.DirectoryCacheConnectionString.Str();
    MailServer.DirectoryCacheConnectionString.Assign(Conn);
    // This is a second connection beside the cache's own. The tests use it to hold a lock against
    // the cache and to read what really reached the file.
    Other = TDBQueryCache::GetQueryWithoutCache("", Conn);
    ASSERT_NE(Other, nullptr);
    // The rows must exist beforehand because the queue's statements are plain updates, which
    // change nothing when no row matches.
    for (const char* SQL :
         {"CREATE TABLE DirectoryCache (root_id INTEGER, search_path TEXT, ownsize INTEGER, owncount INTEGER, "
          "childrensize INTEGER, childrencount INTEGER)",
          "INSERT INTO DirectoryCache VALUES (1, '', 0, 0, 0, 0)",
          "INSERT INTO DirectoryCache VALUES (1, 'dom/', 0, 0, 0, 0)",
          "INSERT INTO DirectoryCache VALUES (1, 'dom/user/', 0, 0, 0, 0)"}) {
      std::string Err;
      ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(SQL, Other.get(), Err)) << Err;
    }
    Cache = std::make_unique<TDirectoryCache>([this] { return Clock; });
    Cache->QueryCache = std::make_unique<TDBQueryCache>(0, "");
    // The table was made by hand above, so the cache is marked as initialised instead of going
    // through DBCacheInit.
    Cache->dbInitialized = true;
  }
  void TearDown() override {
    // The cache and the second connection go before the directory that holds their database file
    // is removed.
    Cache.reset();
    TDBQueryCache::CloseQueryWithoutCache(Other);
    MailServer.DirectoryCacheConnectionString.Assign(SavedConn);
    CommandUnit::InstallPath = SavedInstall;
    std::error_code EC;
    fs::remove_all(Dir, EC);
  }
  // TDateTime counts in days, so 61 seconds add 61/86400, about 0.0007.
  void Advance(int Seconds) { Clock += Seconds / 86400.0; }
  // "ownsize,owncount,childrensize,childrencount" of a row.
  std::string Row(const std::string& Path) {
    // The path goes into the statement unchanged, so it must not contain a single quote.
    Other->SetSQL("SELECT ownsize, owncount, childrensize, childrencount FROM DirectoryCache WHERE root_id=1 AND "
                  "search_path='" + Path + "'");
    Other->Open();
    std::string R;
    for (int I = 0; I < 4; ++I) R += (I ? "," : "") + Other->FieldUTF8ByIndex(I);
    // Closing ends the read; an SQLite select left open could keep its shared lock and block the
    // cache's next write.
    Other->Close();
    return R;
  }

  fs::path Dir;
  std::string Conn, SavedConn, SavedInstall;
  std::unique_ptr<TDBQuery> Other;
  std::unique_ptr<TDirectoryCache> Cache;
  rtl::TDateTime Clock = 46000.25;
};

TEST_F(DirectoryCacheDB, WriteQueueFlushedOnItsSchedule) {
  Cache->WriteCache->AddItem(100, 2, 1, "dom/user/", true);
  Cache->WriteCache->AddItem(100, 2, 1, "&" + MimeUnit::URLEncode("dom/") + "&", false);
  Cache->ProcessWriteCache(false);  // less than a minute since the cache was made
  EXPECT_EQ(Row("dom/user/"), "0,0,0,0");
  Advance(61);
  Cache->ProcessWriteCache(false);
  // The own amounts land on dom/user/, while the parent list adds the same 100 and 2 to the
  // children totals of dom/ and of the root folder.
  EXPECT_EQ(Row("dom/user/"), "100,2,0,0");
  EXPECT_EQ(Row("dom/"), "0,0,100,2");
  EXPECT_EQ(Row(""), "0,0,100,2");
  EXPECT_TRUE(Cache->WriteCache->IsEmpty());

  Cache->WriteCache->AddItem(-40, -1, 1, "dom/user/", true);
  Advance(30);
  Cache->ProcessWriteCache(false);  // written a minute ago at most once
  EXPECT_EQ(Row("dom/user/"), "100,2,0,0");
  // FlushQueues does not wait for the minute to pass: 100-40 leaves 60, and 2-1 leaves 1.
  Cache->FlushQueues();
  EXPECT_EQ(Row("dom/user/"), "60,1,0,0");
}

TEST_F(DirectoryCacheDB, LockedStatementQueuedAndRetried) {
  TDBQuery* Q = Cache->QueryCache->GetQuery(Conn);
  ASSERT_NE(Q, nullptr);
  std::string Err;
  // The exclusive transaction on the second connection makes the cache's next statement fail with
  // a lock error.
  ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("BEGIN EXCLUSIVE", Other.get(), Err)) << Err;
  // The call reports failure even though the statement is queued. The template has no quotes
  // around the path's %s, since formatting adds them.
  EXPECT_FALSE(Cache->ProcessQueryWithTemplate(
      "UPDATE DirectoryCache SET ownsize=ownsize+(%s) WHERE root_id=1 AND search_path=%s",
      {rtl::TVarRec(5), rtl::TVarRec("dom/")}, *Q, true, true));
  ASSERT_EQ(Cache->FailedSQL.size(), 1u);
  ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("COMMIT", Other.get(), Err)) << Err;

  // Within the minute the queue waits; after it, the next statement runs it first.
  EXPECT_TRUE(Cache->ProcessQueryWithTemplate("UPDATE DirectoryCache SET owncount=owncount+1 WHERE search_path=%s",
                                              {rtl::TVarRec("dom/")}, *Q, true, true));
  // The new statement ran and raised owncount to 1, but the queued +5 is still waiting, so ownsize
  // is 0.
  EXPECT_EQ(Cache->FailedSQL.size(), 1u);
  EXPECT_EQ(Row("dom/"), "0,1,0,0");
  Advance(61);
  EXPECT_TRUE(Cache->ProcessQueryWithTemplate("UPDATE DirectoryCache SET owncount=owncount+1 WHERE search_path=%s",
                                              {rtl::TVarRec("dom/")}, *Q, true, true));
  EXPECT_TRUE(Cache->FailedSQL.empty());
  EXPECT_EQ(Row("dom/"), "5,2,0,0");

  // Any other failure is not queued.
  EXPECT_FALSE(Cache->ProcessQueryWithTemplate("UPDATE NoSuchTable SET x=1", {}, *Q, false, true));
  EXPECT_TRUE(Cache->FailedSQL.empty());
  Cache->QueryCache->CloseQuery(Q);
}

TEST_F(DirectoryCacheDB, FailedStatementsKeptWhileTheDatabaseStaysLocked) {
  // The middle statement can never succeed. It must neither hold up the one behind it nor stay in
  // the queue once the lock is gone.
  Cache->FailedSQL = {"UPDATE DirectoryCache SET ownsize=ownsize+1 WHERE search_path='dom/'",
                      "UPDATE NoSuchTable SET x=1",
                      "UPDATE DirectoryCache SET ownsize=ownsize+2 WHERE search_path='dom/'"};
  std::string Err;
  ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("BEGIN EXCLUSIVE", Other.get(), Err)) << Err;
  Cache->ProcessFailedSQL(nullptr, true);
  EXPECT_EQ(Cache->FailedSQL.size(), 3u);  // nothing ran, nothing dropped
  ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("COMMIT", Other.get(), Err)) << Err;
  Cache->ProcessFailedSQL(nullptr, true);
  EXPECT_TRUE(Cache->FailedSQL.empty());
  // Both good statements ran exactly once, 1+2=3, and the bad one was dropped.
  EXPECT_EQ(Row("dom/"), "3,0,0,0");
}

TEST(DirectoryCacheLocking, SystemLockOnlyForSQLiteOrExclusiveLocking) {
  const fs::path Locks = fs::temp_directory_path() / ("zandrel-dircache-locks-" + std::to_string(::getpid()));
  // Lock files go to a folder of this test, so the setting has to change before the cache takes a
  // lock.
  const std::string SavedFolder = SystemSyncObjects::MutexFolder;
  SystemSyncObjects::MutexFolder = Locks.string() + "/";
  const bool SavedExclusive = MailServer.DirectoryCacheExclusiveLocking;
  MailServer.DirectoryCacheExclusiveLocking = false;
  TDirectoryCache Cache;
  DBInterface::TDBConnection MySQL("", DBTypes::dbtMySQL), SQLite("", DBTypes::dbtSQLite);
  TDBQuery Q;
  Q.Connection = &MySQL;
  Cache.LockQuery(Q, true);
  EXPECT_EQ(Cache.Mutex, nullptr);  // nothing waited for
  Cache.UnLockQuery(Q, true);
  // With exclusive locking switched on, a MySQL query takes the system lock too, and the mutex
  // object is created when first needed.
  MailServer.DirectoryCacheExclusiveLocking = true;
  Cache.LockQuery(Q, true);
  EXPECT_NE(Cache.Mutex, nullptr);
  Cache.UnLockQuery(Q, true);
  MailServer.DirectoryCacheExclusiveLocking = false;
  Q.Connection = &SQLite;
  Q.InTransaction = true;
  Cache.LockQuery(Q, false);  // the transaction holds the lock already: no second level
  Cache.UnLockQuery(Q, false);
  Q.InTransaction = false;
  Q.Connection = nullptr;
  MailServer.DirectoryCacheExclusiveLocking = SavedExclusive;
  // The mutex is released by hand because the cache object outlives the lock folder removed below.
  Cache.Mutex.reset();
  SystemSyncObjects::MutexFolder = SavedFolder;
  std::error_code EC;
  fs::remove_all(Locks, EC);
}

TEST_F(DirectoryCacheDB, TwoProcessesSerialisedOnTheCacheLock) {
  const std::string Marks = (Dir / "marks.txt").string();
  // The lock is taken before the fork; otherwise the child could get it first and the order would
  // prove nothing.
  Cache->Lock();
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // A cache of its own, as in another server process.
    TDirectoryCache Mine;
    Mine.Lock();
    // The temporary stream is closed at the end of this statement, so the mark is in the file
    // before the lock is released. The child then leaves through _exit, which skips the fixture's
    // clean-up that belongs to the parent.
    std::ofstream(Marks, std::ios::app) << "C";
    Mine.Unlock();
    ::_exit(0);
  }
  // Give the child every chance to take the lock early (the order, not the
  // time, is checked).
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // This mark is written while the lock is still held. A child that had not been kept waiting
  // would have written first, giving "CP".
  std::ofstream(Marks, std::ios::app) << "P";
  Cache->Unlock();
  int Status = 0;
  // Waiting for the child ensures that its mark is written before the file is read.
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  std::ifstream In(Marks);
  std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Text, "PC");
}

}  // namespace
