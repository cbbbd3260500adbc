// The directory cache's tables and versions on SQLite files and on the
// throwaway MariaDB server, the one-time initialisation with its roots, the
// copy to another database, the files of the earlier file-based cache and
// the process-wide instance.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "db/DBInterface.h"
#include "db/DBMigration.h"
#include "db/DirectoryCacheUnit.h"
#include "db/tests/FireBirdTestDatabase.h"
#include "platform/rtl/DB.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace DirectoryCacheUnit;
using DBInterface::TDBQuery;
using DBInterface::TDBQueryCache;
using StructureUnit::MailServer;

using TRows = std::vector<std::vector<std::string>>;

// Runs on a connection of its own, outside the query cache. A thrown SQL error replaces any rows
// read so far with one row whose single cell starts with "error: ". An empty result therefore
// means the table exists and has no matching rows, provided the connection opened, which the
// EXPECT_NE reports separately.
TRows Select(const std::string& Conn, const std::string& SQL) {
  std::unique_ptr<TDBQuery> Q = TDBQueryCache::GetQueryWithoutCache("", Conn);
  EXPECT_NE(Q, nullptr);
  TRows R;
  if (!Q) return R;
  try {
    Q->SetSQL(SQL);
    Q->Open();
    while (!Q->Eof()) {
      std::vector<std::string> Row;
      for (int I = 0; I < Q->Fields().Count(); ++I) Row.push_back(Q->FieldUTF8ByIndex(I));
      R.push_back(Row);
      Q->Next();
    }
    Q->Close();
  } catch (const std::exception& E) {
    R = {{std::string("error: ") + E.what()}};
  }
  TDBQueryCache::CloseQueryWithoutCache(Q);
  return R;
}

// Returns false both for a connection that can't be had and for a statement that fails. The text
// in Err is dropped, so tests that expect a refusal must pass a statement that has just one
// possible reason to fail.
bool Exec(const std::string& Conn, const std::string& SQL) {
  std::unique_ptr<TDBQuery> Q = TDBQueryCache::GetQueryWithoutCache("", Conn);
  if (!Q) return false;
  // Set before the statement runs, because the tests pass table definitions with type placeholders
  // such as %VARCHAR%(510) and %BIGINT%.
  Q->SQLTypesProcessing = true;
  std::string Err;
  const bool Ok = TDBQueryCache::GeneralProcessQuery(SQL, Q.get(), Err);
  TDBQueryCache::CloseQueryWithoutCache(Q);
  return Ok;
}

std::string Version(const std::string& Conn) {
  std::unique_ptr<TDBQuery> Q = TDBQueryCache::GetQueryWithoutCache("", Conn);
  rtl::AnsiString V;
  if (Q && !TDBQueryCache::GeneralDBGetMetaValue(CDirectoryCacheVersionKey, V, Q.get())) V = "<none>";
  TDBQueryCache::CloseQueryWithoutCache(Q);
  return V;
}

std::vector<std::string> Column(const TRows& Rows, size_t I = 0) {
  std::vector<std::string> R;
  for (const auto& Row : Rows) R.push_back(I < Row.size() ? Row[I] : "<missing>");
  return R;
}

TEST(DirectoryCacheRoots, StoredRootsMatchTheConfiguredOnes) {
  const auto Saved = CommandUnit::ExternalDirectories;
  CommandUnit::ExternalDirectories = {{"/srv/ext/", 0}, {"/srv/Ext2/", 0}, {"/srv/a:b/", 0}};
  // The outputs start with values that differ from the expected ones, so each check proves that
  // the call wrote them.
  int32_t MaxRootId = -1;
  bool Mail = true, Archive = true;
  std::vector<int32_t> Delete;
  // Ids 12 and 15 match configured paths, while 13 and 14 match none and are listed for deletion.
  // "5:x" matches nothing either, yet is not listed. The maximum is 15, and both flags turn false
  // because no entry has id 1 or 2.
  TDirectoryCache::MatchExternalDirs({"12:/srv/ext/", "13:/srv/gone/", "5:x", "14:/srv/ext2/", "15:/srv/a:b/"}, MaxRootId,
                                     Mail, Archive, &Delete);
  EXPECT_EQ(MaxRootId, 15);
  EXPECT_FALSE(Mail);
  EXPECT_FALSE(Archive);
  EXPECT_EQ(CommandUnit::ExternalDirectories[0].Id, 12);
  // Another folder on a case-sensitive disk: not the stored root.
  EXPECT_EQ(CommandUnit::ExternalDirectories[1].Id, 0);
  EXPECT_EQ(CommandUnit::ExternalDirectories[2].Id, 15);  // the path may hold ":"
  EXPECT_EQ(Delete, (std::vector<int32_t>{13, 14}));

  // The same variables go in again, so the old maximum of 15 has to be reset. The mail and archive
  // entries set their flags but don't count towards the maximum, which ends at 0. The deletion
  // list is optional: nullptr is accepted.
  TDirectoryCache::MatchExternalDirs({"1:Mail Dir", "2:Archive Dir"}, MaxRootId, Mail, Archive, nullptr);
  EXPECT_EQ(MaxRootId, 0);
  EXPECT_TRUE(Mail);
  EXPECT_TRUE(Archive);
  // The list is process-wide, so the roots of this test would otherwise reach the tests that run
  // after it.
  CommandUnit::ExternalDirectories = Saved;
}

// A server root in a temporary folder with the cache's database in it.
class DirectoryCacheSchema : public ::testing::Test {
 protected:
  // The process-wide settings are saved before the first of them is changed, since TearDown writes
  // these copies back. The process id in Root keeps test processes that run side by side out of
  // each other's files.
  void SetUp() override {
    CommandUnit::InitCommandUnit();  // the named locks and sessions, as the start-up makes them
    Root = (fs::temp_directory_path() / ("zandrel-dcschema-" + std::to_string(::getpid()))).string() + "/";
    fs::create_directories(Root + "mail");
    SavedInstall = CommandUnit::InstallPath;
    SavedMailPath = MailServer.MailPath.Str();
    SavedConn = MailServer.DirectoryCacheConnectionString.Str();
    SavedExternal = CommandUnit::ExternalDirectories;
    CommandUnit::InstallPath = Root;
    MailServer.MailPath.Assign("mail\\");
    Conn = Root + "dircache.db;;;;;3";
    MailServer.DirectoryCacheConnectionString.Assign(Conn);
    CommandUnit::ExternalDirectories.clear();
  }
  void TearDown() override {
    CommandUnit::InstallPath = SavedInstall;
    MailServer.MailPath.Assign(SavedMailPath);
    MailServer.DirectoryCacheConnectionString.Assign(SavedConn);
    CommandUnit::ExternalDirectories = SavedExternal;
    // With an error code, remove_all reports a failed deletion there instead of throwing out of
    // TearDown.
    std::error_code EC;
    fs::remove_all(Root, EC);
  }
  // The tests compare whole row lists, so the order must not depend on how the database happens to
  // return the rows.
  TRows Roots(const std::string& C) { return Select(C, "SELECT root_id, root_path FROM DirectoryCacheRoots ORDER BY root_id"); }

  std::string Root, Conn, SavedInstall, SavedMailPath, SavedConn;
  std::vector<CommandUnit::TExternalDirEntry> SavedExternal;
};

TEST_F(DirectoryCacheSchema, CreateTablesGivesNewRootsFreshIds) {
  // An id of 0 marks a root that has none yet. The middle root brings 15, so numbering goes on
  // from there in list order: the first root gets 16 and the third 17, while 15 stays as it is.
  CommandUnit::ExternalDirectories = {{Root + "a/", 0}, {Root + "b=c/", 15}, {Root + "d/", 0}};
  ASSERT_TRUE(TDirectoryCache::CreateTables(Conn));
  EXPECT_EQ(CommandUnit::ExternalDirectories[0].Id, 16);
  EXPECT_EQ(CommandUnit::ExternalDirectories[2].Id, 17);
  // A root path is stored in encoded form, which changes "=", so the expected value for "b=c/" is
  // passed through EncodeSearchPath too.
  EXPECT_EQ(Roots(Conn), (TRows{{"1", "Mail Dir"},
                                {"2", "Archive Dir"},
                                {"15", TDirectoryCache::EncodeSearchPath(Root + "b=c/")},
                                {"16", Root + "a/"},
                                {"17", Root + "d/"}}));
  EXPECT_EQ(Version(Conn), CDirectoryCacheVersion);
  // The name filter leaves out the indexes SQLite creates by itself for unique constraints, as
  // their names start with "sqlite_autoindex_".
  EXPECT_EQ(Column(Select(Conn, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'i%' ORDER BY name")),
            (std::vector<std::string>{"iichange_timestamp", "iroot_id"}));
  // Every column the other parts of the cache write is there.
  EXPECT_TRUE(Exec(Conn, "INSERT INTO DirectoryCache (root_id,search_path,dirname,depth,ownsize,owncount,childrensize,"
                         "childrencount,flags) VALUES (1,'dom/','dom',1,1,1,0,0,1)"));
  EXPECT_FALSE(Exec(Conn, "INSERT INTO DirectoryCache (root_id,search_path) VALUES (1,'dom/')"));  // root_uniq
  EXPECT_TRUE(Exec(Conn, "INSERT INTO DirectoryCacheJournal (start_timestamp,full_path,last_path) VALUES (1,'a','b')"));
  // Without a column list, the insert works just when the table has exactly four columns. The next
  // insert checks the single column of DirectoryCacheSchedule in the same way.
  EXPECT_TRUE(Exec(Conn, "INSERT INTO AccountCacheJournals VALUES (1,'dom','joe',3)"));
  EXPECT_TRUE(Exec(Conn, "INSERT INTO DirectoryCacheSchedule VALUES ('x')"));
  // A second creation fails on the tables that exist, and says so.
  EXPECT_FALSE(TDirectoryCache::CreateTables(Conn));
  EXPECT_FALSE(TDirectoryCache::CreateTables(""));
}

// One database is taken through the versions in turn, and each step builds on the tables and rows
// the step before it left. The steps can't be reordered or run alone. Writing another version into
// MetaData is what selects the upgrade path.
TEST_F(DirectoryCacheSchema, UpdateDBFromEachVersion) {
  // No version: made from scratch.
  ASSERT_TRUE(TDirectoryCache::UpdateDB(Conn));
  EXPECT_EQ(Version(Conn), CDirectoryCacheVersion);
  EXPECT_EQ(Roots(Conn).size(), 2u);

  // At the current version nothing runs: a table removed behind its back
  // stays removed.
  ASSERT_TRUE(Exec(Conn, "DROP TABLE AccountCacheJournals"));
  EXPECT_TRUE(TDirectoryCache::UpdateDB(Conn));
  // Selecting from a missing table gives the error row of Select. Calling rfind with position 0
  // matches at the very start of the cell alone, so anything but npos means the text begins with
  // "error".
  EXPECT_NE(Select(Conn, "SELECT * FROM AccountCacheJournals")[0][0].rfind("error", 0), std::string::npos);

  // 10.4.0 of 2012-03-10: the account journal and the resume path are added.
  ASSERT_TRUE(Exec(Conn, "DROP TABLE DirectoryCacheJournal"));
  // This form lacks last_path, so the later insert that names the column succeeds only if UpdateDB
  // has added it. AccountCacheJournals is still missing from the step above, which gives the
  // upgrade both of its changes to make.
  ASSERT_TRUE(Exec(Conn, "CREATE TABLE DirectoryCacheJournal (start_timestamp INTEGER PRIMARY KEY, full_path "
                         "%VARCHAR%(510), end_timestamp INTEGER, sleeptime INTEGER, safetime INTEGER, totalcount "
                         "%BIGINT%,totaldirs %BIGINT%,permiles INTEGER)"));
  // This row tells an upgrade in place from a rebuild: it must still be there afterwards, whereas
  // dropping and recreating the tables would lose it.
  ASSERT_TRUE(Exec(Conn, "INSERT INTO DirectoryCache (root_id,search_path,dirname,depth) VALUES (1,'kept/','kept',1)"));
  ASSERT_TRUE(Exec(Conn, "UPDATE MetaData SET item_value='10.4.0 (2012-03-10)' WHERE item_key='directorycache_version'"));
  EXPECT_TRUE(TDirectoryCache::UpdateDB(Conn));
  EXPECT_EQ(Version(Conn), CDirectoryCacheVersion);
  // An empty result proves that the table is back, because a missing one would return an error
  // row.
  EXPECT_TRUE(Select(Conn, "SELECT * FROM AccountCacheJournals").empty());
  EXPECT_TRUE(Exec(Conn, "INSERT INTO DirectoryCacheJournal (start_timestamp,last_path) VALUES (5,'x/')"));
  EXPECT_EQ(Column(Select(Conn, "SELECT search_path FROM DirectoryCache")), std::vector<std::string>{"kept/"});

  // Older than 10.4.0 of 2012-01-06: dropped and made again, rows lost.
  ASSERT_TRUE(Exec(Conn, "UPDATE MetaData SET item_value='10.3.2' WHERE item_key='directorycache_version'"));
  EXPECT_TRUE(TDirectoryCache::UpdateDB(Conn));
  EXPECT_EQ(Version(Conn), CDirectoryCacheVersion);
  EXPECT_TRUE(Select(Conn, "SELECT * FROM DirectoryCache").empty());
  EXPECT_TRUE(Select(Conn, "SELECT * FROM DirectoryCacheJournal").empty());

  // Dropped tables leave an empty version, which counts as the oldest.
  EXPECT_TRUE(TDirectoryCache::DropTables(Conn));
  EXPECT_EQ(Version(Conn), "");
  EXPECT_FALSE(TDirectoryCache::DropTables(Conn));  // nothing left to drop
  EXPECT_TRUE(TDirectoryCache::UpdateDB(Conn));
  EXPECT_EQ(Roots(Conn).size(), 2u);
  EXPECT_FALSE(TDirectoryCache::UpdateDB(""));
}

TEST(DirectoryCacheSchemaFireBird, PathColumnsAreWidenedInFirebirdsOwnForm) {
  if (!fbtest::FB().Why.empty()) GTEST_SKIP() << fbtest::FB().Why;
  CommandUnit::InitCommandUnit();
  const std::string Conn = fbtest::FB().NewDatabase("dcwiden");
  // The tables as a version before the wide paths made them.
  auto Narrow = [](std::string_view SQL) {
    std::string S(SQL);
    for (size_t P; (P = S.find("(510)")) != std::string::npos;) S.replace(P, 5, "(255)");
    return S;
  };
  for (std::string_view SQL : {SQLCreateDirectoryCacheRoots, SQLCreateDirectoryCache, SQLCreateDirectoryCacheSchedule,
                               SQLCreateDirectoryCacheJournal, SQLCreateAccountCacheJournals})
    ASSERT_TRUE(Exec(Conn, Narrow(SQL))) << SQL;
  // The tables were made one by one instead of by CreateTables, so the test has to supply the root
  // row and, below, the version itself.
  ASSERT_TRUE(Exec(Conn, "INSERT INTO DirectoryCacheRoots (root_id, root_path) VALUES (1, 'Mail Dir')"));
  {
    std::unique_ptr<TDBQuery> Q = TDBQueryCache::GetQueryWithoutCache("", Conn);
    ASSERT_NE(Q, nullptr);
    ASSERT_TRUE(TDBQueryCache::GeneralDBSetMetaValue(CDirectoryCacheVersionKey, "11.0.0 (2013-07-01)", Q.get()));
    TDBQueryCache::CloseQueryWithoutCache(Q);
  }
  // 400 characters lie between the two widths, 255 and 510. The same insert must fail before the
  // upgrade and succeed after it, and the first failure also confirms that the narrow columns were
  // really in place.
  const std::string Long(400, 'p');
  EXPECT_FALSE(Exec(Conn, "INSERT INTO DirectoryCacheSchedule (full_path) VALUES ('" + Long + "')"));
  EXPECT_TRUE(TDirectoryCache::UpdateDB(Conn));
  EXPECT_EQ(Version(Conn), CDirectoryCacheVersion);
  EXPECT_TRUE(Exec(Conn, "INSERT INTO DirectoryCacheSchedule (full_path) VALUES ('" + Long + "')"));
  EXPECT_TRUE(Exec(Conn, "INSERT INTO DirectoryCache (root_id, search_path, dirname, depth) VALUES (1, '" + Long +
                             "', 'p', 1)"));
  // The unique constraints are back.
  EXPECT_FALSE(Exec(Conn, "INSERT INTO DirectoryCacheSchedule (full_path) VALUES ('" + Long + "')"));
  // Apart from dirname this repeats the insert accepted above, so the refusal can't be put down to
  // a missing column or a value that is too long.
  EXPECT_FALSE(Exec(Conn, "INSERT INTO DirectoryCache (root_id, search_path, dirname, depth) VALUES (1, '" + Long +
                              "', 'q', 1)"));
  EXPECT_TRUE(Exec(Conn, "INSERT INTO DirectoryCacheJournal (start_timestamp, full_path, last_path) VALUES (1, '" +
                             Long + "', '" + Long + "')"));
}

TEST_F(DirectoryCacheSchema, InitialisationReconcilesTheRoots) {
  CommandUnit::ExternalDirectories = {{Root + "ext/", 0}, {Root + "old/", 0}};
  {
    // The block destroys the first cache before the database is changed by hand, so that the
    // second cache below acts as a new start on stored data.
    TDirectoryCache Cache;
    ASSERT_TRUE(Cache.DBCacheInit());
    EXPECT_TRUE(Cache.dbInitialized);
    ASSERT_NE(Cache.QueryCache, nullptr);
    EXPECT_TRUE(Cache.DBCacheInit());  // once only
  }
  EXPECT_EQ(CommandUnit::ExternalDirectories[0].Id, 11);
  EXPECT_EQ(CommandUnit::ExternalDirectories[1].Id, 12);
  // One marker row is stored for each external root. After the next start the row of root 12 must
  // be gone with "old/", and the row of root 11 must remain with "ext/".
  ASSERT_TRUE(Exec(Conn, "INSERT INTO DirectoryCache (root_id,search_path,dirname,depth) VALUES (12,'x/','x',1)"));
  ASSERT_TRUE(Exec(Conn, "INSERT INTO DirectoryCache (root_id,search_path,dirname,depth) VALUES (11,'y/','y',1)"));
  ASSERT_TRUE(Exec(Conn, "DELETE FROM DirectoryCacheRoots WHERE root_id=2"));

  // The next start: "old" left the configuration and "new" came; the mail
  // and archive rows are put back when missing.
  CommandUnit::ExternalDirectories = {{Root + "new/", 0}, {Root + "ext/", 0}};
  // Both configured roots come in with id 0 and "ext/" has moved to second place, so its id 11 has
  // to be found by path and not by position. "new/" gets 13, one above the highest stored id,
  // although 12 is freed in the same start.
  TDirectoryCache Cache;
  ASSERT_TRUE(Cache.DBCacheInit());
  EXPECT_EQ(CommandUnit::ExternalDirectories[1].Id, 11);
  EXPECT_EQ(CommandUnit::ExternalDirectories[0].Id, 13);
  EXPECT_EQ(Roots(Conn), (TRows{{"1", "Mail Dir"}, {"2", "Archive Dir"}, {"11", Root + "ext/"}, {"13", Root + "new/"}}));
  EXPECT_EQ(Select(Conn, "SELECT root_id, search_path FROM DirectoryCache"), (TRows{{"11", "y/"}}));
}

TEST_F(DirectoryCacheSchema, FailedInitialisationIsTriedAgain) {
  MailServer.DirectoryCacheConnectionString.Assign("");
  // One object goes through all three attempts. The connection string is read again at each
  // DBCacheInit, and a failed attempt leaves dbInitialized false, so a corrected setting works
  // without a new cache.
  TDirectoryCache Cache;
  EXPECT_FALSE(Cache.DBCacheInit());
  EXPECT_FALSE(Cache.dbInitialized);
  std::ofstream(Root + "plain-file") << "x";  // no database can be made below a file
  MailServer.DirectoryCacheConnectionString.Assign(Root + "plain-file/x.db;;;;;3");
  EXPECT_FALSE(Cache.DBCacheInit());
  MailServer.DirectoryCacheConnectionString.Assign(Conn);
  EXPECT_TRUE(Cache.DBCacheInit());
  EXPECT_TRUE(Cache.dbInitialized);
}

TEST_F(DirectoryCacheSchema, MigrateDatabaseCopiesTablesAndVersion) {
  CommandUnit::ExternalDirectories = {{Root + "ext/", 0}};
  ASSERT_TRUE(TDirectoryCache::CreateTables(Conn));
  // The encoded path and the plain dirname must arrive unchanged. If the copy encoded or decoded
  // the path once more, "a=3db/" would no longer match.
  ASSERT_TRUE(Exec(Conn, "INSERT INTO DirectoryCache (root_id,search_path,dirname,depth,ownsize) VALUES "
                         "(11,'a=3db/','a=b',1,42)"));
  const std::string Dest = Root + "copy.db;;;;;3";
  DBMigration::TDBMigrationStatus Status;
  ASSERT_TRUE(TDirectoryCache::MigrateDatabase(Conn, Dest, Root + "migration.log", &Status));
  EXPECT_EQ(Version(Dest), CDirectoryCacheVersion);
  EXPECT_EQ(Roots(Dest), Roots(Conn));
  EXPECT_EQ(Select(Dest, "SELECT root_id, search_path, dirname, ownsize FROM DirectoryCache"),
            (TRows{{"11", "a=3db/", "a=b", "42"}}));
}

TEST_F(DirectoryCacheSchema, LegacyFiles) {
  const std::string Dom = Root + "mail/dom/";
  fs::create_directories(Dom + "inbox");
  fs::create_directories(Dom + ".hidden");
  fs::create_directories(Dom + "sent");
  std::ofstream(Dom + "file.txt") << "x";
  int64_t Size = -1, Count = -1;
  // Without a size.dat the call still succeeds and reports 0 and 0. Starting from -1 shows that
  // both values were written.
  EXPECT_TRUE(TDirectoryCache::OldReadDirStats(Dom, Size, Count));
  EXPECT_EQ(Size, 0);
  EXPECT_EQ(Count, 0);
  std::ofstream(Dom + "size.dat", std::ios::binary) << "1234\r\n7";
  // The folder mail/x doesn't exist, so the system could not open a path that leads through it.
  // The ".." has to be resolved in the text first, and the missing final "/" added. The file
  // itself mixes a CRLF with a last line that has no line end.
  EXPECT_TRUE(TDirectoryCache::OldReadDirStats(Root + "mail/x/../dom", Size, Count));
  EXPECT_EQ(Size, 1234);
  EXPECT_EQ(Count, 7);
  // The size is above 4294967295, so it would be cut off if it passed through a 32-bit number.
  std::ofstream(Dom + "size.dat", std::ios::binary) << "9000000000\n3\n";
  TDirectoryCache::OldReadDirStats(Dom, Size, Count);
  EXPECT_EQ(Size, 9000000000LL);
  EXPECT_EQ(Count, 3);

  // The old entry shows that the list is emptied even when there is no subdirs.dat, and that this
  // case still counts as success.
  std::vector<std::string> Subdirs = {"stale"};
  EXPECT_TRUE(TDirectoryCache::OldReadDirSubdirs(Dom, Subdirs));
  EXPECT_TRUE(Subdirs.empty());
  std::string Path = Root + "mail/dom";
  // Path is passed by reference and comes back with its final "/". As there is no subdirs.dat yet,
  // the names come from the disk, in no fixed order, hence the sort before the comparison.
  TDirectoryCache::OldGetDirectorySubdirs(Path, Subdirs);
  EXPECT_EQ(Path, Dom);
  std::sort(Subdirs.begin(), Subdirs.end());
  EXPECT_EQ(Subdirs, (std::vector<std::string>{"inbox", "sent"}));  // folders only, no dot-folders

  // From here the file takes precedence over the disk, where none of these three names exists. The
  // blank at the end of a name is kept, and the last line counts without a line end.
  std::ofstream(Dom + "subdirs.dat", std::ios::binary) << "Inbox\r\nname with blank \nlast";
  EXPECT_TRUE(TDirectoryCache::OldReadDirSubdirs(Dom, Subdirs));
  EXPECT_EQ(Subdirs, (std::vector<std::string>{"Inbox", "name with blank ", "last"}));
  Subdirs.clear();
  TDirectoryCache::OldGetDirectorySubdirs(Path, Subdirs);
  EXPECT_EQ(Subdirs, (std::vector<std::string>{"Inbox", "name with blank ", "last"}));
  // A lone CR ends a line too, as in every string list of the server.
  std::ofstream(Dom + "subdirs.dat", std::ios::binary | std::ios::trunc) << "4\r\b0";
  EXPECT_TRUE(TDirectoryCache::OldReadDirSubdirs(Dom, Subdirs));
  // The second name is a backspace character followed by "0": control characters other than line
  // ends stay part of the name.
  EXPECT_EQ(Subdirs, (std::vector<std::string>{"4", "\b0"}));

  // Outside every root the file is not trusted: the disk answers.
  const std::string Outside = Root + "outside/";
  // This folder lies beside the mail root, and SetUp has cleared the external directories, so no
  // configured root contains it.
  fs::create_directories(Outside + "one");
  std::ofstream(Outside + "subdirs.dat") << "ghost\n";
  std::string OutsidePath = Outside;
  Subdirs.clear();
  TDirectoryCache::OldGetDirectorySubdirs(OutsidePath, Subdirs);
  EXPECT_EQ(Subdirs, std::vector<std::string>{"one"});
}

TEST(DirectoryCacheInstance, CreatedAtStartUpFreedAtCloseDown) {
  InitDirectoryCacheUnit();
  TDirectoryCache& First = GlobalDirectoryCache();
  // The value marks this instance. After the close-down First refers to a freed object, so the
  // test then compares LastSchedule instead of addresses, which a new object might share with the
  // old one.
  First.LastSchedule = 5;
  InitDirectoryCacheUnit();  // exists already: kept
  EXPECT_EQ(&GlobalDirectoryCache(), &First);
  EXPECT_EQ(GlobalDirectoryCache().LastSchedule, 5);
  DoneDirectoryCacheUnit();
  // Asked after the close-down: a fresh instance, never the freed one.
  EXPECT_EQ(GlobalDirectoryCache().LastSchedule, 0);
  TDirectoryCache Mine;
  // Returns the pointer set before, which is null here although GlobalDirectoryCache has just
  // supplied an instance of its own.
  EXPECT_EQ(SetGlobalDirectoryCache(&Mine), nullptr);
  EXPECT_EQ(&GlobalDirectoryCache(), &Mine);
  // Mine is a local object, so it must be taken out before the test ends, or the process-wide
  // pointer would outlive it.
  EXPECT_EQ(SetGlobalDirectoryCache(nullptr), &Mine);
  DoneDirectoryCacheUnit();
}

// ---- On the MariaDB server -------------------------------------------------------------------------

class DirectoryCacheSchemaMySQL : public DirectoryCacheSchema {
 protected:
  void SetUp() override {
    // The base part runs first because TearDown also runs after a skip or a fatal failure here,
    // and it needs the saved settings to put back.
    DirectoryCacheSchema::SetUp();
    bool SkipOnly = false;
    const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
    // A reason with SkipOnly set skips the test. A reason without it fails the assertion below,
    // which also keeps the test body from running.
    if (!Why.empty() && SkipOnly) GTEST_SKIP() << Why;
    ASSERT_EQ(Why, "");
    MySQL = testsupport::MariaDBTestServer::ConnectionString();
    TDirectoryCache::DropTables(MySQL);  // a run before may have left them
    // DropTables leaves an empty version behind. Deleting the row as well makes UpdateDB find no
    // version at all, as on a new database.
    Exec(MySQL, "DELETE FROM MetaData WHERE item_key='directorycache_version'");
    MailServer.DirectoryCacheConnectionString.Assign(MySQL);
  }
  void TearDown() override {
    // MySQL is still empty when SetUp stopped before it had a server, and then there is nothing to
    // clean up there.
    if (!MySQL.empty()) {
      TDirectoryCache::DropTables(MySQL);
      Exec(MySQL, "DELETE FROM MetaData WHERE item_key='directorycache_version'");
    }
    DirectoryCacheSchema::TearDown();
  }
  std::string MySQL;
};

TEST_F(DirectoryCacheSchemaMySQL, CreatedUpgradedAndInitialised) {
  CommandUnit::ExternalDirectories = {{Root + "ext/", 0}};
  ASSERT_TRUE(TDirectoryCache::UpdateDB(MySQL));
  EXPECT_EQ(Version(MySQL), CDirectoryCacheVersion);
  EXPECT_EQ(Roots(MySQL), (TRows{{"1", "Mail Dir"}, {"2", "Archive Dir"}, {"11", Root + "ext/"}}));
  EXPECT_FALSE(Select(MySQL, "SHOW INDEX FROM AccountCacheJournals WHERE Key_name = 'iichange_timestamp'").empty());

  // From 10.4.0 of 2012-03-10 with the narrow columns of that time: the
  // account journal, the resume path and the wide path columns.
  ASSERT_TRUE(Exec(MySQL, "DROP TABLE AccountCacheJournals"));
  ASSERT_TRUE(Exec(MySQL, "ALTER TABLE DirectoryCacheJournal DROP COLUMN last_path"));
  // Narrowing this one column is enough to check the widening: the 400-character path inserted
  // after the upgrade would not fit into 255.
  ASSERT_TRUE(Exec(MySQL, "ALTER TABLE DirectoryCacheSchedule MODIFY COLUMN full_path VARCHAR(255)"));
  ASSERT_TRUE(Exec(MySQL, "UPDATE MetaData SET item_value='10.4.0 (2012-03-10)' WHERE item_key='directorycache_version'"));
  EXPECT_TRUE(TDirectoryCache::UpdateDB(MySQL));
  EXPECT_EQ(Version(MySQL), CDirectoryCacheVersion);
  EXPECT_TRUE(Exec(MySQL, "INSERT INTO AccountCacheJournals VALUES (1,'dom','joe',3)"));
  EXPECT_TRUE(Exec(MySQL, "INSERT INTO DirectoryCacheSchedule VALUES ('" + std::string(400, 'p') + "')"));
  EXPECT_TRUE(Exec(MySQL, "INSERT INTO DirectoryCacheJournal (start_timestamp,last_path) VALUES (5,'x/')"));

  // The cache takes its database from the MailServer setting, which SetUp pointed at the MariaDB
  // server, so this initialises on the tables just upgraded and must keep id 11 for "ext/".
  TDirectoryCache Cache;
  EXPECT_TRUE(Cache.DBCacheInit());
  EXPECT_EQ(CommandUnit::ExternalDirectories[0].Id, 11);
}

}  // namespace
