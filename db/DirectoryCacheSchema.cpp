// The directory cache's tables: creation, removal, the steps that bring an
// older schema up to date, the copy to another database, the one-time
// initialisation of a running cache and its roots, and the readers of the
// per-folder files of the earlier file-based cache (declared in
// DirectoryCacheUnit.h).

#include "db/DirectoryCacheUnit.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "db/DBInterface.h"
#include "db/DBMigration.h"
#include "db/DBTypes.h"

namespace DirectoryCacheUnit {

using DBInterface::TDBQuery;
using DBInterface::TDBQueryCache;
using StructureUnit::MailServer;

namespace {

constexpr std::string_view SQLInsertRoot = "INSERT INTO DirectoryCacheRoots(root_id,root_path) values(%s,%s)";
// The three placeholders are filled by IndexStatement from its parallel arrays, in the order index
// name, table, column list.
constexpr std::string_view SQLCreateIndex = "CREATE INDEX %s ON %s (%s)";
constexpr std::string_view SQLSelectRoots = "SELECT * FROM DirectoryCacheRoots";

// Versions the upgrade steps compare with.
constexpr std::string_view VersionRecreate = "10.4.0 (2012-01-06)";
constexpr std::string_view VersionFlags = "10.4.0 (2012-03-04)";
// UpdateDB measures release candidates against this value and dated builds against the next one.
// Both lead to the same step, the creation of AccountCacheJournals.
constexpr std::string_view VersionAccountJournalRc = "10.4.0 RC7";
constexpr std::string_view VersionAccountJournal = "10.4.0 (2012-03-20)";
constexpr std::string_view VersionLastPath = "10.4.4 (2012-08-15)";
// Start of the window, ending at the next constant, in which a 10.5.0 version still needs
// last_path although it is already past 10.4.4.
constexpr std::string_view VersionLastPathBranchFrom = "10.5.0 (2012-01-01)";
constexpr std::string_view VersionLastPathBranchTo = "10.5.0 (2012-06-16)";
constexpr std::string_view VersionWidePaths = "11.0.0 (2013-07-26)";

// A private query on Conn with the type macros switched on; nullptr when
// no connection could be opened.
std::unique_ptr<TDBQuery> PrivateQuery(std::string_view Conn) {
  // An empty connection string gives nullptr here, which the table methods below turn into a plain
  // false.
  if (Conn.empty()) return nullptr;
  std::unique_ptr<TDBQuery> Q = TDBQueryCache::GetQueryWithoutCache(CommandUnit::InstallPath, Conn);
  // The statements run on this query contain macros such as %VARCHAR% and %ASCII_BINARY%. Left
  // unexpanded they would not be valid SQL on the server.
  if (Q) Q->SQLTypesProcessing = true;
  return Q;
}

// Runs one statement; an error goes to the error log when LogError.
bool Run(TDBQuery* Query, std::string_view SQL, bool LogError = true) {
  return TDBQueryCache::GeneralProcessQuery(SQL, Query, LogError);
}

// Path is stored exactly as passed, so the caller encodes it first. CreateTables does so for
// external directories and passes the two fixed names as they are.
bool InsertRoot(TDBQuery* Query, int32_t Id, std::string_view Path) {
  return TDBQueryCache::GeneralProcessQueryWithTemplate(SQLInsertRoot, {rtl::TVarRec(Id), rtl::TVarRec(std::string(Path))},
                                                        Query, true);
}

std::string IndexStatement(int I) {
  return StringUnit::SafeFormat(SQLCreateIndex, {rtl::TVarRec(std::string(DCIndexName[I])),
                                                 rtl::TVarRec(std::string(DCIndexTable[I])),
                                                 rtl::TVarRec(std::string(DCIndexFields[I]))});
}

// Below: the version one has is not at least the one named.
bool Below(std::string_view Have, std::string_view Version) { return !SystemUnit::CompareVersion(Have, Version, true); }

// The statements that widen the path columns to 510 characters, by
// dialect; none for the dialects whose text columns need no change.
std::vector<std::string_view> WidenPathStatements(DBTypes::TDBType T) {
  // UpdateDB runs the returned statements in list order. In the Firebird list each column change
  // must stay between the DROP and the ADD of its constraint.
  switch (T) {
    case DBTypes::dbtMSSQL:
      return {"ALTER TABLE DirectoryCache ALTER COLUMN search_path VARCHAR(510) %ASCII%;",
              "ALTER TABLE DirectoryCacheRoots ALTER COLUMN root_path VARCHAR(510)",
              "ALTER TABLE DirectoryCacheSchedule ALTER COLUMN full_path VARCHAR(510) %ASCII%",
              "ALTER TABLE DirectoryCacheJournal ALTER COLUMN full_path VARCHAR(510)",
              "ALTER TABLE DirectoryCacheJournal ALTER COLUMN last_path VARCHAR(510)"};
    case DBTypes::dbtOracle:
      return {"ALTER TABLE DirectoryCache MODIFY search_path VARCHAR2(510) %ASCII%;",
              "ALTER TABLE DirectoryCacheRoots MODIFY root_path VARCHAR2(510)",
              "ALTER TABLE DirectoryCacheSchedule MODIFY full_path VARCHAR2(510) %ASCII%",
              "ALTER TABLE DirectoryCacheJournal MODIFY full_path VARCHAR2(510)",
              "ALTER TABLE DirectoryCacheJournal MODIFY last_path VARCHAR2(510)"};
    case DBTypes::dbtInterBase:
    case DBTypes::dbtFireBird:
      // Firebird's own form (MODIFY COLUMN is MySQL's). Firebird changes no
      // column of a UNIQUE constraint: the constraint goes and comes back.
      return {"ALTER TABLE DirectoryCache DROP CONSTRAINT root_uniq",
              "ALTER TABLE DirectoryCache ALTER COLUMN search_path TYPE VARCHAR(510) %ASCII_BINARY%",
              "ALTER TABLE DirectoryCache ADD CONSTRAINT root_uniq UNIQUE(root_id,search_path)",
              "ALTER TABLE DirectoryCacheSchedule DROP CONSTRAINT full_path_uniq",
              "ALTER TABLE DirectoryCacheSchedule ALTER COLUMN full_path TYPE VARCHAR(510) %ASCII_BINARY%",
              "ALTER TABLE DirectoryCacheSchedule ADD CONSTRAINT full_path_uniq UNIQUE(full_path)",
              "ALTER TABLE DirectoryCacheRoots ALTER COLUMN root_path TYPE VARCHAR(510)",
              "ALTER TABLE DirectoryCacheJournal ALTER COLUMN full_path TYPE VARCHAR(510)",
              "ALTER TABLE DirectoryCacheJournal ALTER COLUMN last_path TYPE VARCHAR(510)"};
    case DBTypes::dbtMySQL:
      return {"ALTER TABLE DirectoryCache MODIFY COLUMN search_path VARCHAR(510) %ASCII_BINARY%;",
              "ALTER TABLE DirectoryCacheSchedule MODIFY COLUMN full_path VARCHAR(510) %ASCII_BINARY%",
              "ALTER TABLE DirectoryCacheRoots MODIFY COLUMN root_path VARCHAR(510)",
              "ALTER TABLE DirectoryCacheJournal MODIFY COLUMN full_path VARCHAR(510)",
              "ALTER TABLE DirectoryCacheJournal MODIFY COLUMN last_path VARCHAR(510)"};
    default:
      return {};
  }
}

}  // namespace

// ---- Tables and versions ---------------------------------------------------------------------------

bool TDirectoryCache::CreateTables(std::string_view Connection) {
  // Each run works on its own private query and closes it at the end, so it does not need the
  // QueryCache that DBCacheInit sets up.
  std::unique_ptr<TDBQuery> Query = PrivateQuery(Connection);
  if (!Query) return false;
  TDBQuery* Q = Query.get();
  // The roots table comes first because the inserts below write to it. In the lines that follow,
  // the call stands to the left of && Result, so a failed statement is remembered but the
  // remaining ones still run. Swapping the operands would skip everything after the first failure.
  bool Result = Run(Q, SQLCreateDirectoryCacheRoots);
  Result = InsertRoot(Q, 1, "Mail Dir") && Result;
  Result = InsertRoot(Q, 2, "Archive Dir") && Result;
  // Ids up to 10 are kept out of the numbering of external directories. MatchExternalDirs relies
  // on this, because it ignores ids from 3 to 10 when it reads the roots back.
  int32_t MaxRootId = 10;
  // The highest id in use is found before a new one is given out, so a new id cannot collide with
  // an entry further down the list. With ids 0, 14 and 0 the maximum becomes 14, and the two
  // unnumbered entries get 15 and 16.
  for (const CommandUnit::TExternalDirEntry& E : CommandUnit::ExternalDirectories) MaxRootId = std::max(MaxRootId, E.Id);
  for (CommandUnit::TExternalDirEntry& E : CommandUnit::ExternalDirectories) {
    // The id is written back into the shared ExternalDirectories entry, so DBInitRoots later sees
    // a nonzero id and does not insert the directory a second time.
    if (E.Id == 0) E.Id = ++MaxRootId;
    Result = InsertRoot(Q, E.Id, EncodeSearchPath(E.Path)) && Result;
  }
  for (std::string_view SQL : {SQLCreateDirectoryCache, SQLCreateDirectoryCacheSchedule, SQLCreateDirectoryCacheJournal,
                               SQLCreateAccountCacheJournals})
    Result = Run(Q, SQL) && Result;
  // Indexes can only be built once the tables they name exist, so this loop follows the table
  // loop.
  for (int I = 0; I < 2; ++I) Result = Run(Q, IndexStatement(I)) && Result;
  // The stored version is what UpdateDB reads to decide which steps a database still needs. Tables
  // made here have the current layout, so they are marked with the current version.
  Result = TDBQueryCache::GeneralDBSetMetaValue(CDirectoryCacheVersionKey, CDirectoryCacheVersion, Q) && Result;
  TDBQueryCache::CloseQueryWithoutCache(Query);
  return Result;
}

bool TDirectoryCache::DropTables(std::string_view Conn) {
  std::unique_ptr<TDBQuery> Query = PrivateQuery(Conn);
  if (!Query) return false;
  bool Result = true;
  // Every DROP is attempted even if an earlier one fails, for instance because a table is absent.
  // Result then reports the failure.
  for (std::string_view SQL : {"DROP TABLE DirectoryCacheSchedule", "DROP TABLE DirectoryCache",
                               "DROP TABLE DirectoryCacheRoots", "DROP TABLE DirectoryCacheJournal",
                               "DROP TABLE AccountCacheJournals"})
    Result = Run(Query.get(), SQL) && Result;
  Result = TDBQueryCache::GeneralDBSetMetaValue(CDirectoryCacheVersionKey, "", Query.get()) && Result;
  TDBQueryCache::CloseQueryWithoutCache(Query);
  return Result;
}

bool TDirectoryCache::UpdateDB(std::string_view Conn) {
  std::unique_ptr<TDBQuery> Query = PrivateQuery(Conn);
  if (!Query) return false;
  TDBQuery* Q = Query.get();
  rtl::AnsiString Previous;
  // When no stored version can be read, the tables are taken as not yet created. The query is
  // closed first because CreateTables opens its own on the same connection.
  if (!TDBQueryCache::GeneralDBGetMetaValue(CDirectoryCacheVersionKey, Previous, Q)) {
    TDBQueryCache::CloseQueryWithoutCache(Query);
    return CreateTables(Conn);
  }
  // Schemas older than this are not altered step by step but dropped and rebuilt, which discards
  // the cached rows. The outcome of DropTables is not used; the return value is that of
  // CreateTables.
  if (Below(Previous, VersionRecreate)) {
    TDBQueryCache::CloseQueryWithoutCache(Query);
    DropTables(Conn);
    return CreateTables(Conn);
  }
  bool Result = true;
  bool Changed = false;
  // The steps run from oldest to newest and each one tests the same Previous value, so an old
  // schema passes through all that apply in a single call. A new step belongs after these, with
  // its own version constant.
  if (Below(Previous, VersionFlags)) {
    Changed = true;
    Result = Run(Q, "ALTER TABLE DirectoryCache ADD flags INTEGER;") && Result;
  }
  // The threshold depends on the form of the stored version: a release candidate is compared with
  // RC7, a dated build with the date of 2012-03-20.
  if (Below(Previous, SystemUnit::IsRcVersion(Previous) ? VersionAccountJournalRc : VersionAccountJournal)) {
    Changed = true;
    Result = Run(Q, SQLCreateAccountCacheJournals) && Result;
    Result = Run(Q, IndexStatement(1)) && Result;
  }
  // Two version ranges lack last_path: everything below 10.4.4 (2012-08-15), and the 10.5.0 builds
  // from 2012-01-01 up to but not including 2012-06-16. A version of 10.5.0 (2012-03-01) is past
  // the first limit but falls in the second range, so it gets the column too.
  if (Below(Previous, VersionLastPath) ||
      (!Below(Previous, VersionLastPathBranchFrom) && Below(Previous, VersionLastPathBranchTo))) {
    Changed = true;
    // The false keeps a failure of this statement out of the error log; it still makes Result
    // false.
    Result = Run(Q, "ALTER TABLE DirectoryCacheJournal ADD last_path %VARCHAR%(510);", false) && Result;
  }
  if (Below(Previous, VersionWidePaths)) {
    Changed = true;
    // The dialect is read from the connection that the statements will run on, since each server
    // has its own syntax for changing a column.
    const DBTypes::TDBType T = Q->Connection ? Q->Connection->DBType : DBTypes::dbtDefault;
    for (std::string_view SQL : WidenPathStatements(T)) Result = Run(Q, SQL) && Result;
  }
  // When no step ran, the stored version is left as it is and nothing is written.
  if (Changed)
    Result = TDBQueryCache::GeneralDBSetMetaValue(CDirectoryCacheVersionKey, CDirectoryCacheVersion, Q) && Result;
  TDBQueryCache::CloseQueryWithoutCache(Query);
  return Result;
}

bool TDirectoryCache::MigrateDatabase(std::string_view SourceDSN, std::string_view DestinationDSN,
                                      std::string_view LogFile, DBMigration::TDBMigrationStatus* pStatus) {
  const std::vector<rtl::AnsiString> Tables = {
      std::string(SQLCreateDirectoryCacheRoots), std::string(SQLCreateDirectoryCache),
      std::string(SQLCreateDirectoryCacheSchedule), std::string(SQLCreateDirectoryCacheJournal),
      std::string(SQLCreateAccountCacheJournals)};
  // Both indexes are passed separately from the tables, built by the same helper as in
  // CreateTables, so the copy has the same indexes as a fresh database.
  const std::vector<rtl::AnsiString> Indexes = {IndexStatement(0), IndexStatement(1)};
  const bool Result = DBMigration::DBMigrateDatabase(SourceDSN, DestinationDSN, Tables, Indexes, LogFile,
                                                     CommandUnit::InstallPath,
                                                     MailServer.Config.System.DBMigrationFixUTF8, pStatus);
  // The schema version goes along with the tables. Without it, UpdateDB on the destination would
  // find no version and try to create the tables again.
  TDBQueryCache::GeneralDBCloneMetaValue(CDirectoryCacheVersionKey, CommandUnit::InstallPath, SourceDSN,
                                         DestinationDSN);
  return Result;
}

// ---- Initialisation and roots ------------------------------------------------------------------------

bool TDirectoryCache::DBCacheInit() {
  if (dbInitialized) return true;
  // The database session first, then the one-time lock: a thread that holds
  // the session and asks here must not wait for one that waits for the
  // session. `CS` is only taken briefly, never while waiting for the
  // database or the system-wide lock.
  CommandUnit::TDBLockGuard DBSession;
  std::lock_guard<std::mutex> Once(FInitLock);
  // Another thread may have completed the initialisation while this one waited for the locks, so
  // the flag is tested again.
  if (dbInitialized) return true;
  CS.Acquire();
  // A cache left from an earlier attempt that failed is reused. It must exist before DBInitRoots,
  // which returns false without it.
  if (!QueryCache)
    QueryCache = std::make_unique<TDBQueryCache>(MailServer.DBCacheCount / 2, CommandUnit::InstallPath);
  CS.Release();
  // The schema has to be current before the roots are read. Success of the whole initialisation is
  // judged by DBInitRoots alone.
  UpdateDB(MailServer.DirectoryCacheConnectionString.Str());
  const bool Result = DBInitRoots();
  // The flag is set only on success, so after a failure the next call tries again.
  if (Result) dbInitialized = true;
  return Result;
}

void TDirectoryCache::MatchExternalDirs(const std::vector<std::string>& Roots, int32_t& MaxRootId, bool& MailPresent,
                                        bool& ArchivePresent, std::vector<int32_t>* DeleteList) {
  MaxRootId = 0;
  MailPresent = false;
  ArchivePresent = false;
  for (const std::string& Line : Roots) {
    // Each line has the form id:path and is cut at the first colon only, because the path may
    // contain colons itself. "12:C:/Mail/" gives id 12 and path "C:/Mail/".
    const size_t Colon = Line.find(':');
    const int64_t Id64 = Numbers::StrToNum64(std::string_view(Line).substr(0, Colon));
    const std::string Path = Colon == std::string::npos ? std::string() : Line.substr(Colon + 1);
    if (Id64 == 1) {
      MailPresent = true;
      continue;
    }
    if (Id64 == 2) {
      ArchivePresent = true;
      continue;
    }
    // Ids 3 to 10, zero, negative numbers and values too large for int32_t are passed over: they
    // are neither matched nor put on the delete list. The check also makes the cast below
    // lossless.
    if (Id64 < 11 || Id64 > INT32_MAX) continue;
    const auto Id = static_cast<int32_t>(Id64);
    // Roots that end up on the delete list count as well, so DBInitRoots does not give a new
    // directory the id of one it is just removing.
    MaxRootId = std::max(MaxRootId, Id);
    // The comparison is exact, so a directory whose configured path changed in any character no
    // longer matches its old root and is treated as a different one.
    auto It = std::find_if(CommandUnit::ExternalDirectories.begin(), CommandUnit::ExternalDirectories.end(),
                           [&](const CommandUnit::TExternalDirEntry& E) { return E.Path == Path; });
    // A match takes over the stored id, which keeps the rows cached under that root_id valid. An
    // unmatched root is reported only if the caller passed a DeleteList.
    if (It != CommandUnit::ExternalDirectories.end())
      It->Id = Id;
    else if (DeleteList)
      DeleteList->push_back(Id);
  }
}

bool TDirectoryCache::DBInitRoots() {
  if (!QueryCache) return false;
  TDBQuery* Query = QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str());
  if (!Query) return false;
  // From here on the method must reach the UnLockQuery and CloseQuery at its end, which is why
  // errors while reading are caught instead of leaving the function.
  LockQuery(*Query, false);
  bool Result = false;
  std::vector<std::string> Lines;
  try {
    if (MailServer.DirectoryCacheLogging == StructureUnit::ltExtended)
      DCacheLog(SQLSelectRoots, StructureUnit::ltExtended);
    Result = OpenSelectQuery(SQLSelectRoots, {}, *Query);
    while (Result && !Query->Eof()) {
      // The rows are collected first because the same query object later runs the inserts and
      // deletes. The path is decoded so that it can be compared with the plain paths in
      // ExternalDirectories.
      Lines.push_back(Query->FieldUTF8ByName("root_id") + ":" + DBDecodeSearchPath(Query->FieldUTF8ByName("root_path")));
      Query->Next();
    }
    Query->Close();
  } catch (const std::exception& E) {
    WriteError(E.what(), SQLSelectRoots);
    // Close may throw again after a failed read. Swallowing that keeps the unlock and the return
    // of the query below reachable.
    try {
      Query->Close();
    } catch (...) {
    }
    Result = false;
  }
  // The roots are only reconciled after a successful read. A partial list would make existing
  // roots look missing and insert them again.
  if (Result) {
    int32_t MaxRootId = 0;
    bool MailPresent = false, ArchivePresent = false;
    std::vector<int32_t> DeleteList;
    MatchExternalDirs(Lines, MaxRootId, MailPresent, ArchivePresent, &DeleteList);
    if (!MailPresent) ProcessQueryWithTemplate(SQLInsertRoot, {rtl::TVarRec(1), rtl::TVarRec("Mail Dir")}, *Query, true, true);
    if (!ArchivePresent)
      ProcessQueryWithTemplate(SQLInsertRoot, {rtl::TVarRec(2), rtl::TVarRec("Archive Dir")}, *Query, true, true);
    // With no external roots stored, the maximum would be 0; raising it to 10 makes the first new
    // id 11, the lowest that MatchExternalDirs accepts.
    MaxRootId = std::max(MaxRootId, 10);
    for (int32_t Id : DeleteList) {
      // The folder rows go before their root. If the work stops in between, the root is still
      // listed and the next initialisation finds it again; in the other order the rows would be
      // left with no root pointing to them.
      ProcessQueryWithTemplate("DELETE FROM DirectoryCache WHERE root_id=%s;", {rtl::TVarRec(Id)}, *Query, true, true);
      ProcessQueryWithTemplate("DELETE FROM DirectoryCacheRoots WHERE root_id=%s", {rtl::TVarRec(Id)}, *Query, true,
                               true);
    }
    for (CommandUnit::TExternalDirEntry& E : CommandUnit::ExternalDirectories) {
      // A nonzero id means the entry was matched with a stored root or already inserted by
      // CreateTables.
      if (E.Id != 0) continue;
      E.Id = ++MaxRootId;
      ProcessQueryWithTemplate(SQLInsertRoot, {rtl::TVarRec(E.Id), rtl::TVarRec(EncodeSearchPath(E.Path))}, *Query,
                               true, true);
    }
  }
  UnLockQuery(*Query, false);
  QueryCache->CloseQuery(Query);
  return Result;
}

// ---- Files of the earlier file-based cache -------------------------------------------------------------

bool TDirectoryCache::OldReadDirSubdirs(std::string_view FPath, std::vector<std::string>& Subdirs) {
  // The output is replaced here, while OldGetDirectorySubdirs adds to what its caller already has.
  Subdirs.clear();
  // The file name is appended directly, so the formatted directory has to end with a separator.
  const std::string Text = SystemUnit::LoadFileToString(FormatDirectoryWithExpand(FPath) + "subdirs.dat");
  // One name per line, as a string list reads its text.
  AnsiStringsUnit::TAnsiStringList Lines;
  Lines.SetTextStr(Text);
  for (int I = 0; I < Lines.Count(); ++I) Subdirs.push_back(Lines.Get(I));
  return true;
}

bool TDirectoryCache::OldReadDirStats(std::string_view FPath, int64_t& FStorage, int64_t& FMessage) {
  const std::string Text = SystemUnit::LoadFileToString(FormatDirectoryWithExpand(FPath) + "size.dat");
  // The first line of size.dat holds the storage size and the second the message count: "2048"
  // followed by "7" gives FStorage 2048 and FMessage 7.
  FStorage = Numbers::StrToNum64(StringUnit::StrIndex(Text, 0, '\n'));
  FMessage = Numbers::StrToNum64(StringUnit::StrIndex(Text, 1, '\n'));
  return true;
}

void TDirectoryCache::OldGetDirectorySubdirs(std::string& FPath, std::vector<std::string>& Subdirs) {
  namespace fs = std::filesystem;
  // FPath is an in-out parameter: the caller gets the expanded form back.
  FPath = FormatDirectoryWithExpand(FPath);
  std::error_code EC;
  if (CommandUnit::IsServerDir(FPath) && fs::is_regular_file(FPath + "subdirs.dat", EC)) {
    // A separate list is needed because OldReadDirSubdirs clears its output, which would lose
    // entries already in Subdirs.
    std::vector<std::string> Names;
    OldReadDirSubdirs(FPath, Names);
    Subdirs.insert(Subdirs.end(), Names.begin(), Names.end());
    return;
  }
  // Both the opening and each increment report through EC, so an unreadable or missing directory
  // ends the scan without an exception, and names found until then are kept.
  for (fs::directory_iterator It(FPath, fs::directory_options::skip_permission_denied, EC), End; !EC && It != End;
       It.increment(EC)) {
    std::error_code TE;
    // The entry has its own error code, so one that cannot be examined is skipped without ending
    // the whole scan.
    if (!It->is_directory(TE) || TE) continue;
    std::string Name = It->path().filename().string();
    // Names that start with a dot are left out, so hidden folders do not appear as subfolders.
    if (Name.empty() || Name[0] == '.') continue;
    Subdirs.push_back(std::move(Name));
  }
}

}  // namespace DirectoryCacheUnit
