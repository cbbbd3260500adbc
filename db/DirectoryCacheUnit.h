#pragma once
// DirectoryCacheUnit: the directory (storage usage) cache, which keeps the
// size and file count of every folder under the mail root, the archive root
// and the external roots. This header holds what the cache stands on: the
// path model (roots, root-relative parent paths, folder names), the folder
// tree the cache hands to callers (`TDirectoryTree` of `TDirectoryNode`) with
// its reference count, the per-file entry of batched updates
// (`TDirCacheFileInfo`) and the memory level (`TMemoryCache`), which keeps
// every tree handed out for one minute.
//
// Path policy of the whole cache:
// - "/" is the delimiter; a folder path ends with one "/"; a parent path
//   below a root ("domain/user/") ends with "/" or is empty.
// - No lower-casing: the file system is case-sensitive, so "Inbox" and
//   "inbox" are two folders, and every key (child names, memory keys) is the
//   path's own bytes.
// - One comparator, `CompareCachePaths`, orders both folder names and whole
//   paths: byte by byte, with "/" below every other byte, so that a sorted
//   list of paths is the depth-first order of the tree and a scan can resume
//   after the last path it finished.
// - Dot-files ("." and names beginning with ".") are hidden: the disk
//   readers of the cache skip them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/SysUtils.h"

namespace DBInterface {
class TDBQuery;
class TDBQueryCache;
}  // namespace DBInterface
namespace QueryBuilderUnit {
class TDBQueryBuilder;
}
namespace SystemSyncObjects {
class TSystemProcessMutex;
}
namespace StructureUnit {
enum TLoggingType : uint8_t;
}
namespace DBTypes {
enum TDBType : uint8_t;
struct TDBDetails;
}  // namespace DBTypes
namespace DBMigration {
struct TDBMigrationStatus;
}
namespace AccountNotificationUnit {
class TAccountChangeInfo;
}

namespace DirectoryCacheUnit {

/// One minute as a date-time: a memory item is valid this long.
constexpr double CMemoryCacheValidity = 1.0 / 1440;

/// Bits of `TDirectoryNode::FolderFlags`.
constexpr int32_t CFolderFlagWrapperKnown = 1;  ///< the wrapper state is known
constexpr int32_t CFolderFlagWrapper = 2;       ///< the folder is a wrapper folder

/// Orders two paths or names: byte by byte (unsigned), "/" below every
/// other byte, a prefix before the longer text. Returns <0, 0 or >0.
int CompareCachePaths(std::string_view A, std::string_view B) noexcept;

/// `CompareCachePaths` as an ordering for sorted containers.
struct TCachePathLess {
  using is_transparent = void;
  bool operator()(std::string_view A, std::string_view B) const noexcept { return CompareCachePaths(A, B) < 0; }
};

/// A folder path normalised: `SystemUnit::FormatDirectory` (one trailing "/",
/// doubled delimiters collapsed); when the result still holds ".." or a
/// doubled "/", it is made absolute with its dot segments resolved
/// (`rtl::ExpandFileName`) and given its trailing "/" again. Empty stays
/// empty.
rtl::AnsiString FormatDirectoryWithExpand(std::string_view Dir);

/// The memory key of a folder: `FormatDirectoryWithExpand` of the path in
/// the platform's path form (`CommandUnit::AnsiCheckPlatformPath`). The case
/// is kept.
rtl::AnsiString MemoryKey(std::string_view FullPath);

class TDirectoryNode;

/// Walks the children of a node in `CompareCachePaths` order of their names.
/// Valid while the node is unchanged.
class TSubdirsIterator {
 public:
  using TMap = std::map<std::string, std::unique_ptr<TDirectoryNode>, TCachePathLess>;
  explicit TSubdirsIterator(const TMap& Map) : FIt(Map.begin()), FEnd(Map.end()) {}
  /// The next child; nullptr after the last.
  TDirectoryNode* Next();

 private:
  TMap::const_iterator FIt, FEnd;
};

/// One folder of a tree: its own values, the values of all its subfolders
/// together, and its children, which it owns.
class TDirectoryNode : public rtl::TObject {
 public:
  /// A node without children or values. When DirName is a full path, `Name`
  /// is the folder name `TDirectoryCache::AnalyzeFolder` gives for it (empty
  /// for a root folder), or for a path under no root its last component
  /// (`CommandUnit::ParseDir`); otherwise `Name` is DirName.
  explicit TDirectoryNode(std::string_view DirName);
  ~TDirectoryNode() override;
  TDirectoryNode(const TDirectoryNode&) = delete;
  TDirectoryNode& operator=(const TDirectoryNode&) = delete;

  std::string Name;
  bool Flag = false;  ///< work marker of a comparison with a fresh listing
  bool Real = false;  ///< the node got its own values (not only created on the way)
  int32_t FolderFlags = 0;
  int64_t OwnSize = 0;     ///< bytes of the files directly in the folder
  int64_t OwnCount = 0;    ///< files directly in the folder
  int64_t ChildSize = 0;   ///< bytes of the files in all subfolders
  int64_t CHildCount = 0;  ///< files in all subfolders
  /// Children by their name (case kept).
  TSubdirsIterator::TMap SubDirs;

  /// The child named DirName; nullptr when there is none. Not owned.
  TDirectoryNode* GetNode(std::string_view DirName) const;
  bool NodeExist(std::string_view DirName) const { return GetNode(DirName) != nullptr; }
  /// An iterator over the children, in name order.
  std::unique_ptr<TSubdirsIterator> GetSubdirsIterator() const;
  bool HasSubdirs() const { return !SubDirs.empty(); }
  /// The child named DirName, created (with `TDirectoryNode(DirName)`) when
  /// missing. Never nullptr; owned by this node.
  TDirectoryNode* AddPlain(std::string_view DirName);

  /// The node of the folder RelPath/DirName below this one, where RelPath is
  /// the folder's path below this node ending with "/" ("inbox/2014/") and
  /// DirName its own name (which replaces RelPath's last component). "./"
  /// with "." is this node. nullptr when a component is missing or RelPath
  /// holds no "/".
  TDirectoryNode* GetChildNode(std::string_view RelPath, std::string_view DirName);
  /// Adds the folder RelPath/DirName below this node with the given values
  /// (the node is marked `Real`); nodes created on the way stay not real with
  /// zero values; an existing node keeps its values. False when RelPath
  /// holds no "/" (or begins with one); true otherwise.
  bool Add(std::string_view RelPath, std::string_view DirName, int64_t OwnSize, int64_t OwnCount,
           int64_t CHildSize, int64_t CHildCount, int32_t FolderFlags);

  /// BasePath + DirName + "/" when DirName is not empty, otherwise BasePath.
  static std::string ComposePath(std::string_view BasePath, std::string_view DirName);
  /// One line (CR LF) per folder of this subtree, depth first in name order:
  /// `ComposePath(RelPath, Name)` for this node, then its children's lines
  /// with that path as their RelPath.
  std::string ConvertToString(std::string_view RelPath) const;
  /// `FolderFlags` 3 when FullPath is a wrapper folder
  /// (`IMAPShared::IsWrapperFolder`), 1 otherwise.
  void DetectWrapper(std::string_view FullPath);
  /// A new node with this node's name, markers, flags and values and no
  /// children; the caller owns it.
  std::unique_ptr<TDirectoryNode> Duplicate() const;
};

/// A cached subtree, shared by reference count: its creator holds the first
/// reference; `TDirectoryCache::RetainDirectoryTree` adds one and
/// `TDirectoryCache::ReleaseDirectoryTree` gives one back and frees the tree
/// with the last. Nobody changes a tree once it has been handed out.
class TDirectoryTree : public rtl::TObject {
 public:
  /// A tree whose top folder is BasePath/DirName under root RootId (for root
  /// id 0, BasePath is the top folder's full path); `RefCount` 1.
  TDirectoryTree(std::string_view BasePath, int32_t RootId, std::string_view DirName);
  ~TDirectoryTree() override;
  TDirectoryTree(const TDirectoryTree&) = delete;
  TDirectoryTree& operator=(const TDirectoryTree&) = delete;

  std::string BasePath;
  std::unique_ptr<TDirectoryNode> BaseNode;
  int32_t RootId = 0;
  int32_t RefCount = 1;  ///< changed only by the retain and release routines

  /// The top node when RelativePath is empty and DirName is its name;
  /// otherwise `BaseNode->GetChildNode(RelativePath, DirName)`. Not owned.
  TDirectoryNode* GetNode(std::string_view RelativePath, std::string_view DirName);
  /// With an empty RelativePath and the top folder's name: the top node gets
  /// the values and is marked `Real`, true. Otherwise `BaseNode->Add`.
  bool Add(std::string_view RelativePath, std::string_view DirName, int64_t OwnSize, int64_t OwnCount,
           int64_t CHildSize, int64_t CHildCount, int32_t FolderFlags);
  /// The decimal root id, CR LF, then `BaseNode->ConvertToString(BasePath)`.
  std::string ConvertToString() const;
};

/// One file of a batched update.
class TDirCacheFileInfo : public rtl::TObject {
 public:
  TDirCacheFileInfo(std::string_view Path, int64_t Size, bool Replace, int64_t OrigSize);
  TDirCacheFileInfo(const TDirCacheFileInfo& Other) = default;

  std::string Path;         ///< file name, or a full path
  bool PathIsFull = false;  ///< `SystemUnit::IsFullPath(Path)`
  bool ReplaceFlg = false;  ///< the file replaced one of the same name
  int64_t OrigSize = 0;     ///< size of the replaced file
  int64_t Size = 0;
};

/// The entries of a batched file update; the list owns them.
using TDirCacheFileList = std::vector<std::unique_ptr<TDirCacheFileInfo>>;

/// The moved files of one source folder in a batched move.
class TActionRec : public rtl::TObject {
 public:
  explicit TActionRec(std::string_view Path) : Path(Path) {}
  TDirCacheFileList SourceFiles;
  TDirCacheFileList DestFiles;
  std::string Path;  ///< the source folder
};

/// Folder operations of `TDirectoryCache::DBUpdateOperation`.
enum TCacheOperation : uint8_t {
  cacheAdd = 0,
  cacheCopy = 1,
  cacheCopyRecursive = 2,
  cacheMove = 3,
  cacheDelete = 4,
  cacheSetWrapper = 5,
  cacheUnsetWrapper = 6
};

/// File operations of `TDirectoryCache::DBFilesUpdateOperation`.
enum TCacheFilesOperation : uint8_t { cacheFilesAdd = 0, cacheFilesRemove = 1, cacheFilesMove = 2, cacheFilesLowLevel = 3 };

class TMemoryCache;
class TWriteCache;

// ---- Disk scan waves and their journal --------------------------------------------------------

class TDirectoryCache;

/// The journal statements of a wave.
enum TJournalOperation : uint8_t {
  journalStart = 0,   ///< the wave's row is inserted
  journalStop = 1,    ///< the row gets its end time and final counters
  journalUpdate = 2,  ///< the row gets the counters and the resume point
  journalGet = 3,     ///< the newest unfinished row is read
  journalClean = 4,   ///< every unfinished row is deleted
};

/// The state of one wave. It belongs to the thread that runs the wave.
class TWaveProgress : public rtl::TObject {
 public:
  /// No path, no journal, default speed.
  TWaveProgress();
  /// A wave of Path with its speed (0 gives the defaults: 200 entries
  /// between pauses, pauses of 5 ms). With AutoJournal and a Cache the
  /// journal row is started now (`journalStart`) and finished by the
  /// destructor.
  TWaveProgress(TDirectoryCache* Cache, std::string_view Path, bool AutoJournal, int32_t WaveSafeCount,
                int32_t WaveSleep);
  /// With AutoJournal: a finished wave waits until the next second (so that
  /// two waves of one thread never share the journal's key) and writes its
  /// stop; an `Interrupted` wave writes its counters and resume point
  /// instead, so that its row stays unfinished and the wave resumes.
  ~TWaveProgress() override;
  TWaveProgress(const TWaveProgress&) = delete;
  TWaveProgress& operator=(const TWaveProgress&) = delete;

  /// One directory entry counted; pauses `WaveSleep` ms after every
  /// `WaveSafeCount` entries (a pause that ends early when the cache's
  /// waves are stopped).
  void AddFile();
  /// The Index-th (from 1) of the current folder's subfolders is done:
  /// `TotalDirs` + 1, `Percentage` = Index * 1000 / `CurrentDepth` +
  /// OldPercentage (rounded, halves to even), `LastPath` = Path; the
  /// journal row is updated when 20 seconds have passed since the last
  /// update.
  void AddDir(int32_t OldPercentage, int32_t Index, std::string_view Path);

  int32_t StartTimeStamp = 0;  ///< Unix time of creation; the journal's key
  int64_t TotalFiles = 0;      ///< directory entries counted
  int32_t CurrentFiles = 0;    ///< entries since the last pause
  int64_t TotalDirs = 0;       ///< folders finished
  int32_t Percentage = 0;      ///< per mille
  int64_t CurrentDepth = 1;    ///< equal parts of the wave at the level walked
  int32_t WaveSafeCount = 200;
  int32_t WaveSleep = 5;
  std::string Path;      ///< top folder of the wave
  std::string LastPath;  ///< last folder finished (full path)
  bool AutoJournal = false;
  rtl::TDateTime LastSavedProgress = 0;
  /// The wave was stopped before its end (set by the wave).
  bool Interrupted = false;
  /// The cache whose journal and clock the wave uses; not owned.
  TDirectoryCache* Cache = nullptr;
};

/// A wave's progress shared with a watcher, which may also change the
/// speed of the running wave. Both sides touch `Progres` only under `Lock`.
class TWaveSynchronizer : public rtl::TObject {
 public:
  void Lock() { CS.Acquire(); }
  void Unlock() { CS.Release(); }
  rtl::TCriticalSection CS;
  TWaveProgress Progres;
};

// ---- Scan requests and the scan thread ---------------------------------------------------------

/// A scan thread asked to stop at close-down ends within this many
/// milliseconds (it looks at the stop request after every directory entry,
/// and its pauses end at once).
constexpr uint32_t CScanThreadStopTimeout = 30000;

/// The paths of Paths reduced to a covering set: a path that lies in (or
/// equals) one kept already goes to DonePaths; otherwise every kept path
/// that lies in it moves to DonePaths and it is kept (DoPaths). The empty
/// path (the whole store) holds every path. Paths are compared as they
/// stand (case-sensitive).
void ReduceToCoveringSet(const std::vector<std::string>& Paths, std::vector<std::string>& DoPaths,
                         std::vector<std::string>& DonePaths);
/// Speed of a wave over a store of FCount files: pauses that add up to
/// about three hours for the whole store. FCount below 2,000,000 counts as
/// 2,000,000; count (entries between pauses) is clamped to 1..200, sleep
/// (ms) to 5..100.
void ComputeSpeedParams(int32_t& WaveModeSafeCount, int32_t& WaveModeSleep, int64_t FCount);

/// The directory cache. The class-level operations below use no field of
/// the object and are called without an instance. They read the
/// configuration record and `CommandUnit::ExternalDirectories` without a
/// lock.
///
/// Locking: `CS` guards `FailedSQL`, `ScannedHash`, `AccountJournalCleared`,
/// the two time stamps and the creation of `Mutex` and `QueryCache`; it is
/// never held while waiting for `Mutex` or the database session. The
/// one-time initialisation (`DBCacheInit`) takes the database session, then
/// a lock of its own, so that one thread initialises. `Mutex` is the
/// system-wide lock "Global\ZandrelDirectoryCacheMutex" (a lock file plus an
/// in-process re-entrant lock), which every select and transaction of the
/// cache holds when the database is SQLite or exclusive locking is set.
class TDirectoryCache {
 public:
  /// The clock of the cache (its memory level and its queues); `rtl::Now`
  /// unless Clock is given (tests).
  explicit TDirectoryCache(std::function<rtl::TDateTime()> Clock = {});
  /// Frees what the cache owns; the write queue is not flushed.
  virtual ~TDirectoryCache();
  TDirectoryCache(const TDirectoryCache&) = delete;
  TDirectoryCache& operator=(const TDirectoryCache&) = delete;

  // ---- Path model (class level) ----

  /// Splits a full folder path into its root (RootId), the parent path below
  /// the root (BasePath, "dom/user/" or empty) and the folder's name
  /// (DirName; both empty for a root folder itself). Roots, first match
  /// wins: the mail root (1); the archive root (2) while
  /// `Config.EventLog.AutoArchive` is set; the external directories in their
  /// order (their `Id`). A root whose folder is not set holds nothing. False
  /// (RootId 0) when no root holds the path or the matched id is below 1.
  static bool AnalyzeFolder(std::string_view FullPath, std::string& BasePath, int32_t& RootId,
                            std::string& DirName);
  /// The root folder of RootId (1 mail, 2 archive whatever the archive flag,
  /// otherwise the external directory of that id; empty when none), then
  /// BasePath and DirName, joined as they stand.
  static std::string ComposeFolder(std::string_view BasePath, int32_t RootId, std::string_view DirName);
  /// The number of "/" in BasePath.
  static int32_t GetDepth(std::string_view BasePath) noexcept;
  /// Adds one reference to DirTree (under the named lock of class
  /// `tlStandard`). Nothing for nullptr.
  static void RetainDirectoryTree(TDirectoryTree* DirTree);
  /// Gives back one reference (same lock), frees the tree with the last one,
  /// and sets DirTree to nullptr. Nothing for nullptr.
  static void ReleaseDirectoryTree(TDirectoryTree*& DirTree);

  // ---- Path encoding for text columns (class level) ----

  /// True when S holds "=", "?", a byte below 32 or above 127.
  static bool EncodingNeeded(std::string_view S) noexcept;
  /// Val in lower-case quoted-printable when `EncodingNeeded`, else as is;
  /// an encoded text always holds "=", a plain one never.
  static std::string EncodeSearchPath(std::string_view Val);
  /// The stored text decoded when it holds "=", else as is. Only the line
  /// break that the decoder adds is removed, so leading and trailing
  /// blanks of a name come back.
  static std::string DBDecodeSearchPath(std::string_view Val);
  /// Val with Escape put before every character of Specials.
  static std::string EscapeString(std::string_view Val, std::string_view Specials, char Escape);
  /// Appends "search_path LIKE %s " + the dialect's LIKE escape clause, with
  /// the value `EncodeSearchPath(Val)` ("%", "\" and "_" escaped with "\";
  /// on MS SQL also "[", "]" and "^") followed by "%". Details is not used.
  static void EncodeSearchPathForLike(QueryBuilderUnit::TDBQueryBuilder& SQLBuilder, std::string_view Val,
                                      const DBTypes::TDBDetails* Details, DBTypes::TDBType DBType);
  /// Gives Dirname as many trailing blanks as the last component of Path
  /// (a path ending with "/", at least 2 characters) has before that "/".
  static void FixTrailingChars(std::string_view Path, std::string& Dirname);
  /// An empty Dirname becomes the last component of a non-empty Path.
  static void FixEmptyDirName(std::string_view Path, std::string& Dirname);

  // ---- Locking and transactions ----

  /// Waits without a time limit for the system-wide lock (created on first
  /// use). The calling thread may take it again.
  void Lock();
  /// Releases one level of the lock; nothing when it was never created.
  void Unlock();
  /// Take and release the system-wide lock around a statement or a
  /// transaction: nothing unless the database is SQLite or exclusive
  /// locking is configured, and nothing without Force while Query is inside
  /// a transaction (which holds the lock already).
  void LockQuery(DBInterface::TDBQuery& Query, bool Force);
  void UnLockQuery(DBInterface::TDBQuery& Query, bool Force);
  /// Takes the lock and begins a transaction; false (lock released) when the
  /// transaction could not begin.
  bool BeginTransaction(DBInterface::TDBQuery& Query);
  /// Commits (or, on failure, rolls back) and releases the lock. False when
  /// the commit failed and the transaction's statements were rolled back.
  bool CommitTransaction(DBInterface::TDBQuery& Query);
  void RollbackTransaction(DBInterface::TDBQuery& Query);
  void FinishTransaction(DBInterface::TDBQuery& Query);

  // ---- Statements ----

  /// Opens the builder's statement for reading; *pSQL (when given) gets the
  /// statement text. Errors are raised to the caller.
  bool OpenSelectQuery(QueryBuilderUnit::TDBQueryBuilder& SQLBuilder, DBInterface::TDBQuery& Query,
                       std::string* pSQL = nullptr);
  bool OpenSelectQuery(std::string_view SQL, rtl::TVarRecs Args, DBInterface::TDBQuery& Query,
                       std::string* pSQL = nullptr);
  /// Retries due failed statements first, then runs the builder's statement
  /// without a result. False on failure, which `HandleQueryError` handles
  /// (a locked database queues the statement for a retry). RetryIfNeeded
  /// has no effect.
  bool ProcessQueryWithTemplate(QueryBuilderUnit::TDBQueryBuilder& SQLBuilder, DBInterface::TDBQuery& Query,
                                bool LogError, bool RetryIfNeeded);
  bool ProcessQueryWithTemplate(std::string_view SQL, rtl::TVarRecs Args, DBInterface::TDBQuery& Query,
                                bool LogError, bool RetryIfNeeded);
  /// Runs every builder in order; true when all succeeded.
  bool ProcessQueryList(std::vector<std::unique_ptr<QueryBuilderUnit::TDBQueryBuilder>>& SQLList,
                        DBInterface::TDBQuery& Query, bool LogError, bool RetryIfNeeded);
  /// A locked database queues SQL in `FailedSQL`; a duplicate row is logged
  /// only at the detailed levels; anything else is logged when LogError.
  void HandleQueryError(std::string_view SQL, std::string_view Err, bool LogError);
  /// Puts Statements (in their order) before the statements waiting for a
  /// retry: used when a commit failed and rolled them back.
  void RequeueFailedSQL(std::vector<std::string> Statements);
  /// Whether Msg reports a locked SQLite database: "database is locked"
  /// (quoted or not), a schema or table lock of another connection, or a
  /// busy prepare ("SQLite is Busy").
  static bool DatabaseIsLocked(std::string_view Msg) noexcept;
  /// The back ends' texts of a row that breaks the unique constraint.
  static bool IsDuplicate(std::string_view Msg) noexcept;
  /// The error log gets Msg, one space and SQL.
  static void WriteError(std::string_view Msg, std::string_view SQL);
  /// When forced or a minute after the last retry, runs the queued failed
  /// statements on Query (or, with nullptr, on a query of its own in a
  /// transaction). A statement that fails on a locked database is queued
  /// again with all after it; one failing otherwise is dropped. Nothing
  /// while Query is inside a transaction; when the own transaction's commit
  /// fails, its statements are queued again.
  void ProcessFailedSQL(DBInterface::TDBQuery* Query, bool Force);
  /// When forced or a minute after the last flush, and the cache is
  /// initialised, writes the write queue out: one transaction for the own
  /// values, one for the ancestors' values, one for the root folders.
  void ProcessWriteCache(bool Force);
  /// Forced flush of the write queue, then of the failed statements.
  void FlushQueues();

  // ---- Object ----

  /// Stores the shared rescan progress object (not owned).
  void SetWaveSynchronizer(rtl::TObject* Sync) { WaveSynchronizer = Sync; }
  /// Closes the query cache's connections.
  void ClearConnections();

  // ---- Schema, versions and legacy files ----
  //
  // The five tables live in the database of `DirectoryCacheConnectionString`
  // with the version text under "directorycache_version" in its `MetaData`
  // table. CreateTables, DropTables, UpdateDB and MigrateDatabase use
  // private queries and no cache state (administration and start-up);
  // statement errors go to the error log and make their result false while
  // the other statements still run.

  /// Creates the five tables, the root rows (1 "Mail Dir", 2 "Archive Dir",
  /// one per external directory: an entry whose `Id` is 0 gets the next id
  /// above the largest in use and above 10), the two indexes, and the
  /// current version. False when no connection could be opened or any
  /// statement failed.
  static bool CreateTables(std::string_view Connection);
  /// Drops the five tables (each tried whatever the others did) and empties
  /// the version. True when every statement succeeded.
  static bool DropTables(std::string_view Conn);
  /// Brings the tables of Conn to the current version: a database without
  /// a version is created from scratch, one older than "10.4.0 (2012-01-06)"
  /// is dropped and created again (its cached sizes are lost; a rescan
  /// rebuilds them), a later one gets the missing steps and the current
  /// version; one at the current version is left untouched. False for an
  /// empty Conn, no connection, or a failed statement.
  static bool UpdateDB(std::string_view Conn);
  /// Copies the five tables (and the version) from SourceDSN to
  /// DestinationDSN with the table migration (log in LogFile, progress in
  /// *pStatus when given). Its result.
  static bool MigrateDatabase(std::string_view SourceDSN, std::string_view DestinationDSN, std::string_view LogFile,
                              DBMigration::TDBMigrationStatus* pStatus);
  /// Makes the running cache ready once: its query cache, `UpdateDB` of
  /// the cache's database and `DBInitRoots`, under the server's database
  /// lock. True once that succeeded (later calls answer at once); false
  /// lets the next call try again. Every public operation calls it first.
  bool DBCacheInit();
  /// Reconciles `DirectoryCacheRoots` with the configured roots: missing
  /// mail and archive rows are added, stored external roots keep their ids
  /// (`MatchExternalDirs`), the rows and cached folders of roots no longer
  /// configured are deleted, and new external directories get fresh ids
  /// (above 10) and rows. False when no query was available or the roots
  /// could not be read; errors of the later statements are logged only.
  bool DBInitRoots();
  /// Reads stored roots, lines "<id>:<path>" (the path may hold ":"):
  /// id 1 sets MailPresent, id 2 ArchivePresent, other ids below 11 are
  /// ignored; an id of 11 or more raises MaxRootId and is given to the
  /// first external directory whose `Path` is the stored path (compared as
  /// they stand: the file system is case-sensitive), or, when none is,
  /// goes to *DeleteList (when given). MaxRootId starts at 0.
  static void MatchExternalDirs(const std::vector<std::string>& Roots, int32_t& MaxRootId, bool& MailPresent,
                                bool& ArchivePresent, std::vector<int32_t>* DeleteList);
  /// The lines of FPath + "subdirs.dat" (FPath normalised) in Subdirs,
  /// which is emptied first (a line ends at CR, LF or CR LF); a missing
  /// file gives none. Always true.
  static bool OldReadDirSubdirs(std::string_view FPath, std::vector<std::string>& Subdirs);
  /// Line 1 and line 2 of FPath + "size.dat" (FPath normalised) as decimal
  /// numbers: the total bytes and files of the folder and its subfolders;
  /// 0 and 0 when the file is missing. Always true.
  static bool OldReadDirStats(std::string_view FPath, int64_t& FStorage, int64_t& FMessage);
  /// FPath is normalised; the subfolders of a folder under a root that
  /// holds "subdirs.dat" come from that file, otherwise from the disk (the
  /// folders of FPath, without "." and names that begin with "."). Subdirs
  /// gets them appended.
  static void OldGetDirectorySubdirs(std::string& FPath, std::vector<std::string>& Subdirs);

  // ---- Account-change journal ----
  //
  // The rows of `AccountCacheJournals`: one per change of an account or of
  // a domain's configuration, with the domain stamp of the change as Unix
  // time (see core/AccountNotificationUnit.h).

  using TAccountChangeList = std::vector<std::unique_ptr<AccountNotificationUnit::TAccountChangeInfo>>;

  /// Writes one row per change of ChangesList for Domain (domain and alias
  /// as given), all in one transaction. True when every row was written; a
  /// failed row rolls the whole list back (false). A missing or empty list
  /// gives true and writes nothing. False when the cache cannot be
  /// initialised or no query is available. The list stays the caller's.
  bool InsertIntoAccountCacheJournal(std::string_view Domain, const TAccountChangeList* ChangesList);
  /// ChangesList gets a new list, owned by the caller, of the changes of
  /// Domain whose stamp lies after OldTimestamp and not after NewTimeStamp,
  /// in the order the database gives them. False (ChangesList none) when
  /// the cache cannot be initialised, no query is available or the select
  /// failed. Every ten hours per domain a read also prunes that domain's
  /// rows more than three days outside the two stamps (not with a stamp of
  /// 0); pruning errors are logged and do not change the result.
  bool GetAccountCacheJournal(std::string_view Domain, int32_t OldTimestamp, int32_t NewTimeStamp,
                              std::unique_ptr<TAccountChangeList>& ChangesList);
  /// Milliseconds between two prunings of a domain's journal rows.
  static constexpr uint32_t CAccountJournalPruneInterval = 36000000;
  /// Seconds kept on either side of the two stamps when pruning.
  static constexpr int64_t CAccountJournalKeepSeconds = 259200;
  /// The tick count the pruning clock reads; `SystemUnit::GetTick` unless
  /// set (tests).
  std::function<uint32_t()> TickSource;

  // ---- Updates (DirectoryCacheUpdates.cpp) ----
  //
  // Every public update first makes the cache ready (`DBCacheInit`) and
  // answers false without doing anything when that fails; it normalises its
  // paths and runs its database work under the server's database lock
  // (`CommandUnit::DBLock`). File changes are summed in the write queue and
  // written at most once a minute; folder changes are written at once, in
  // one transaction, after the queue has been flushed. A folder under no
  // root is never stored: file operations on it answer true, folder
  // operations false. True means the cache was updated (or had nothing to
  // do).

  /// A file of SizeAdd bytes was written at Destname (a full file path);
  /// with Replace it replaced a file (SizeAdd is then the size change, and
  /// no file is counted). True at once for 0 bytes with Replace.
  virtual bool AddFile(std::string_view Destname, int64_t SizeAdd, bool Replace);
  /// The file SourcePath of Size bytes was deleted.
  virtual bool DeleteFile(std::string_view SourcePath, int64_t Size);
  /// A file of Size bytes was moved; with Replace it replaced a file of
  /// OrigSize bytes at DestPath. True at once when both paths are equal.
  virtual bool MoveFile(std::string_view SourcePath, std::string_view DestPath, int64_t Size, bool Replace,
                        int64_t OrigSize);
  /// The files of FilesList were added to the folder DestPath.
  bool AddFiles(std::string_view DestPath, const TDirCacheFileList& FilesList);
  /// The files of DeletedFiles were removed from the folder FPath.
  bool DeleteFiles(std::string_view FPath, const TDirCacheFileList& DeletedFiles);
  /// The files SourceFilesList (full paths) were moved into the folder
  /// DestPath, FilesList holding their entries in the same order. False
  /// when the two lists differ in length.
  bool MoveFiles(const std::vector<std::string>& SourceFilesList, std::string_view DestPath,
                 const TDirCacheFileList& FilesList);
  /// Adds addFStorage bytes and addFMessage files to the ancestors of the
  /// folder FPath, and to its own values when AddOwn.
  bool UpdateDirStatsRecursively(std::string_view FPath, int64_t addFStorage, int64_t addFMessage, bool AddOwn);
  /// The folder Source was created (a row with zero values and FolderFlags).
  virtual bool AddDirectory(std::string_view Source, uint32_t FolderFlags);
  /// The folder Source and everything below it were deleted; its totals
  /// leave its ancestors. True also when the folder had no row.
  virtual bool DeleteDirectory(std::string_view Source);
  /// The folder Source was copied to Dest (with its subfolders when
  /// Recursive) or moved (Move). A copy to a folder under no root is
  /// nothing to do. When Dest is under a root but Source is not, Dest is
  /// rescanned at once and its totals added to its ancestors. True once
  /// the cache is ready.
  virtual bool CopyDirectory(std::string_view Source, std::string_view Dest, bool Recursive, bool Move);
  /// Records whether Source is a wrapper folder; on success with
  /// InvalidateMemoryCache the memory level drops the folder.
  bool SetDirectoryWrapper(std::string_view Source, bool Value, bool InvalidateMemoryCache);

  /// A folder operation on PathA (required under a root) and PathB in one
  /// transaction; Info (not owned, may be nullptr) carries the values of
  /// `cacheAdd`. False when PathA is under no root or no query could be
  /// had (nothing was written). The caller holds `DBLock`.
  bool DBUpdateOperation(std::string_view PathA, std::string_view PathB, TCacheOperation Oper,
                         const TDirectoryNode* Info);
  /// A file operation through the write queue (no statement runs, apart
  /// from the queue's own flush when its minute has passed). FilesListB is
  /// not read. OtherInfo carries the values of `cacheFilesLowLevel`, which
  /// change the own values only with OtherOwn. Black-hole folders are not
  /// counted.
  bool DBFilesUpdateOperation(std::string_view DirPathA, const TDirCacheFileList* FilesListA,
                              std::string_view DirPathB, const TDirCacheFileList* FilesListB,
                              TCacheFilesOperation Oper, const TDirectoryNode* OtherInfo = nullptr,
                              bool OtherOwn = false);
  /// Writes the folder FPath's own values and flags from Info (inserting
  /// its row when missing) and recomputes its children values from its
  /// direct subfolders' rows. Info's `Name` becomes the folder's name.
  /// False under no root, without a query, or when a statement failed.
  bool DBUpdateDirectory(std::string_view FPath, TDirectoryNode& Info);
  /// Inserts a row for every folder of ExistingTree that has none yet
  /// (children before parents; children values 0). With Query nullptr a
  /// query and a transaction of its own are used. True when every insert
  /// succeeded.
  bool DBAddDirectoryTree(DBInterface::TDBQuery* Query, const TDirectoryTree& ExistingTree, bool LogErrors);

  /// Search paths already stored (decoded), as `DBAddDirectoryTree` skips
  /// them.
  using TExistHash = std::set<std::string>;
  /// Appends the insert of the row of BasePath/DirName under RootId to
  /// SQLList, with Info's own values and flags (zeros without Info) and
  /// children values 0; nothing when ExistHash holds its search path.
  static void InternalAddDirectorySQL(const DBTypes::TDBDetails* DBDetails,
                                      std::vector<std::unique_ptr<QueryBuilderUnit::TDBQueryBuilder>>& SQLList,
                                      std::string_view DirName, int32_t RootId, std::string_view BasePath,
                                      const TExistHash* ExistHash, const TDirectoryNode* Info);
  /// Runs that insert; on success the memory level drops the folder and its
  /// ancestors. True when it ran (or had nothing to do).
  bool InternalAddDirectory(DBInterface::TDBQuery& Query, std::string_view DirName, int32_t RootId,
                            std::string_view BasePath, const TExistHash* ExistHash, const TDirectoryNode* Info,
                            bool LogErrors);
  /// Sets the own values (and the flags when not 0) of DirInfo's row.
  bool InternalUpdateDirectory(DBInterface::TDBQuery& Query, const TDirectoryNode& DirInfo, int32_t RootId,
                               std::string_view BasePath);
  bool InternalUpdateDirectoryFlags(DBInterface::TDBQuery& Query, int32_t RootId, std::string_view BasePath,
                                    std::string_view DirName, int32_t FolderFlags);
  /// Sets the children values of DirInfo's row to the sums of its direct
  /// subfolders' rows (a negative sum counts as 0).
  bool InternalUpdateChildrenSizes(DBInterface::TDBQuery& Query, const TDirectoryNode& DirInfo, int32_t RootId,
                                   std::string_view BasePath);
  /// Deletes the row of the folder and every row below it (a root folder:
  /// all rows of the root); the memory level drops the folder.
  bool InternalDeleteDirectory(DBInterface::TDBQuery& Query, std::string_view DirName, int32_t RootId,
                               std::string_view BasePath);
  /// When OldPath has a row: deletes its subtree and takes its totals off
  /// its ancestors.
  bool InternalDeleteDirectoryTree(DBInterface::TDBQuery& Query, std::string_view OldPath, std::string_view DirName,
                                   int32_t RootId, std::string_view BasePath);
  /// Inserts the rows of Node's subtree (children first) below
  /// ParentBasePath; the AND of all inserts.
  bool InternalAddDirectoryNode(DBInterface::TDBQuery& Query, const TDirectoryNode& Node, int32_t RootId,
                                std::string_view ParentBasePath, const TExistHash* ExistHash, bool LogErrors);
  /// Moves the rows of Node's subtree from OldParentBasePath (OldRootId) to
  /// NewParentBasePath (NewRootId); the top row is renamed NewDirName when
  /// that is not empty.
  bool InternalRenameDirectoryNode(DBInterface::TDBQuery& Query, const TDirectoryNode& Node, int32_t OldRootId,
                                   std::string_view OldParentBasePath, int32_t NewRootId,
                                   std::string_view NewParentBasePath, std::string_view NewDirName);
  /// Moves the stored subtree of OldPath to NewPath. False when OldPath has
  /// no row, NewPath is under no root or a statement failed.
  bool InternalRenameDirectory(DBInterface::TDBQuery& Query, std::string_view OldPath, std::string_view NewPath);
  /// Inserts a copy of the stored subtree of OldPath at NewPath; folders
  /// there that have rows keep them. False when OldPath has no row.
  bool InternalCopyDirectory(DBInterface::TDBQuery& Query, std::string_view OldPath, std::string_view NewPath);
  /// Adds FSize bytes and FCount files to the folder's own values (with
  /// UpdateOwn) and to the children values of its ancestors (with
  /// ProcessCommon only those below CommonBase): at once on Query, or
  /// through the write queue when Query is nullptr. True for queued
  /// changes and for nothing to do.
  bool InternalUpdateDirStats(DBInterface::TDBQuery* Query, int64_t FCount, int64_t FSize, int32_t RootId,
                              std::string_view BasePath, std::string_view DirName, std::string_view LogMsg,
                              bool ProcessCommon, std::string_view CommonBase, bool UpdateOwn);
  /// The ancestors of BasePath/DirName: the root folder, each leading part
  /// of BasePath, BasePath itself (with ProcessCommon only those longer
  /// than CommonBase). Result is their write-queue parent list (each
  /// URL-encoded, followed by "&"); with SQLBuilder each is also appended as
  /// an encoded string value, separated by ",". None for a root folder.
  static void InternalGetParentPaths(QueryBuilderUnit::TDBQueryBuilder* SQLBuilder, std::string_view BasePath,
                                     std::string_view DirName, bool ProcessCommon, std::string_view CommonBase,
                                     std::string& Result);
  /// The parent path the two folders share below their root (each
  /// component as written in BasePathA, followed by "/"); CommonBaseFound
  /// true when both folders lie below their root folder.
  static void InternalCommonBase(std::string_view BasePathA, std::string_view DirnameA, std::string_view BasePathB,
                                 std::string_view DirNameB, bool& CommonBaseFound, std::string& Result);
  /// Appends the condition on the rows of the subtree of BasePath/DirName
  /// (StartPath gets its search path): all of it, or with Exact the
  /// folders below it only; with Depth above 0 at most (Exact: exactly)
  /// Depth levels below the folder.
  static void InternalGetSearchCondition(QueryBuilderUnit::TDBQueryBuilder& SQLBuilder, int32_t RootId,
                                         std::string_view BasePath, std::string_view DirName, int32_t Depth,
                                         std::string& StartPath, bool Exact, const DBTypes::TDBDetails* DBDetails,
                                         DBTypes::TDBType DBType);
  /// FSize: the bytes of the list; FCount: its entries that replaced no
  /// file.
  static void InternalListInfo(const TDirCacheFileList& FilesList, int64_t& FCount, int64_t& FSize);
  /// The changes of a move of the listed files: the source loses each file
  /// and its bytes; the destination gains them, or for a replacing entry
  /// no file and `Size - OrigSize` bytes.
  static void InternalMoveListInfo(const TDirCacheFileList& FilesList, int64_t& SourceCountChange,
                                   int64_t& SourceSizeChange, int64_t& DestCountChange, int64_t& DestSizeChange);

  // ---- Reads (DirectoryCacheReads.cpp) ----
  //
  // Each question is answered from the memory level, then the table, then
  // the disk (whose answer is written into the table and followed by a
  // requested rescan). A failed `DBCacheInit` makes every read answer
  // false or nullptr.

  /// Whether the folder exists, its flags and whether it has subfolders.
  /// True when the cache could answer (the three results are set only
  /// then): from a tree of the memory level, from the folder's row, or,
  /// when the folder has no row but its root has, "does not exist". False
  /// for a folder under no root, with MemoryOnly when nothing is cached,
  /// and when the root itself has no row.
  bool GetFolderInfo(std::string_view FullPath, bool MemoryOnly, bool& FolderExists, int32_t& FolderFlags,
                     bool& HasSubfolders);
  /// The folder's total bytes (FStorage) and files (FMessage) with all its
  /// subfolders, never below 0. From its row; without one from its size.dat
  /// (0 and 0 when missing), and then a rescan is requested unless
  /// NoSchedule. False (totals 0) only when the cache is not ready.
  virtual bool GetDirectoryStats(std::string_view FPath, int64_t& FStorage, int64_t& FMessage,
                                 bool NoSchedule = false);
  /// The subtree of the folder with all values, or nullptr when the folder
  /// has no row and does not exist on the disk. The caller holds one
  /// reference and gives it back with `ReleaseDirectoryTree`. A subtree is
  /// read from the disk by one thread at a time; the others wait for it (at
  /// most `DiskScanWaitLimitMs`, then they read the disk themselves).
  TDirectoryTree* GetDirectoryTree(std::string_view FullPath);
  /// The stored subtree of the folder, or nullptr when the folder has no
  /// row; the caller holds one reference.
  TDirectoryTree* GetDirectoryTreeFromDB(std::string_view FullPath);
  /// True when the folder has a row; its values are copied into Node when
  /// given. Statement errors go to the error log and count as no row. The
  /// caller holds `DBLock`.
  bool DBGetDirectoryStats(std::string_view FullPath, TDirectoryNode* Node);
  /// Fills a new tree (owned by the caller, also on failure) with the rows
  /// of the folder's subtree down to Depth levels below it (0: all). Query
  /// nullptr: one of the query cache's. True when the read succeeded; the
  /// top node is `Real` when the folder has a row. The caller holds
  /// `DBLock`.
  bool DBGetDirectoryTree(DBInterface::TDBQuery* Query, std::string_view FullPath,
                          std::unique_ptr<TDirectoryTree>& DirTree, int32_t Depth);
  /// "SELECT * FROM DirectoryCache WHERE " + the subtree condition (not
  /// Exact) + " ORDER BY search_path ASC".
  static std::unique_ptr<QueryBuilderUnit::TDBQueryBuilder> InternalGetSearchSQL(
      int32_t RootId, std::string_view BasePath, std::string_view DirName, int32_t Depth, std::string& StartPath,
      const DBTypes::TDBDetails* DBDetails, DBTypes::TDBType DBType);
  static std::unique_ptr<QueryBuilderUnit::TDBQueryBuilder> InternalGetSearchSQL(
      const TDirectoryTree& DirTree, int32_t Depth, std::string& StartPath, const DBTypes::TDBDetails* DBDetails,
      DBTypes::TDBType DBType);
  /// Fills BaseNode's subtree from the disk below FullPath (subfolders from
  /// subdirs.dat or a listing, dot-folders skipped; totals from size.dat).
  /// Always true.
  bool GetDiskDirectoryTree(TDirectoryNode& BaseNode, std::string_view FullPath);
  /// Marks the folder as being read from the disk; false when it is marked
  /// already. `StopScanDisk` removes the mark.
  bool StartScanDisk(std::string_view FullPath);
  void StopScanDisk(std::string_view FullPath);
  bool DiskIsBeingScanned(std::string_view FullPath);
  /// Appends to List the mailbox folder of every user account (type 0)
  /// that is a full path lying under no root: from the account files of
  /// each domain, or, when accounts live in the accounts database, from its
  /// `users` table. The progress goes to the `WaveSynchronizer` when one is
  /// set: `Percentage` per mille of the domains (or accounts) walked,
  /// `TotalDirs` the domains, `TotalFiles` the accounts.
  void AnalyzeUserPaths(std::vector<std::string>& List);
  /// Fills ExtDirs (sorted, no repeats) with the folder two levels above
  /// each path of List (a mailbox folder's store folder).
  static void SuggestExternalDirs(const std::vector<std::string>& List, std::vector<std::string>& ExtDirs);
  /// Removes from List every path that is one of ExtDirs or lies below one.
  static void FilterUserPaths(std::vector<std::string>& List, const std::vector<std::string>& ExtDirs);
  /// A rescan thread is at work.
  bool IsRunning() const { return Running; }
  /// Progress gets the journal row of the rescan that has not ended; false
  /// when there is none.
  bool GetCurrentProgress(TWaveProgress& Progress) { return DBJournalOperation(Progress, journalGet); }

  /// How long `GetDirectoryTree` waits for another thread's disk read of
  /// the same folder before it reads the disk itself.
  uint32_t DiskScanWaitLimitMs = 60000;

  // ---- Disk scan waves and their journal ----

  /// One wave of FPath and its subtree, with its own journal row: every
  /// folder's own values are counted afresh on the disk and the rows of the
  /// subtree are rewritten bottom-up. A LastPath inside FPath resumes an
  /// interrupted wave after that folder. False when the folder does not
  /// exist (nothing done), and when the wave failed or was stopped; a
  /// failed wave is requested again (`ScheduleWave`), a stopped one keeps
  /// its unfinished journal row so that it resumes. Deletes no file.
  bool DoWave(std::string_view FPath, int32_t WaveSafeCount, int32_t WaveSleep, std::string_view LastPath);
  /// The walk of one folder: fills Node's own values (and flags) from the
  /// listing, walks the subfolders (skipping, with a LastPath, those that
  /// were finished before: only their own files are counted again) and
  /// writes their rows (`DBUpdateDirectoryList` with Full). Files of a
  /// black-hole folder (or one below it, AlreadyUnlimited) are not counted.
  /// Dot-files and ".cpy" temporaries are not counted. False on any
  /// failure, a path above 400 characters, or when the waves are stopped.
  bool PerformWave(std::string_view FPath, TDirectoryNode& Node, TWaveProgress& Progress, bool AlreadyUnlimited,
                   std::string_view LastPath);
  /// Writes the own values of FPath's subfolders (SubDirs, by name) in one
  /// transaction: an update for a stored row, an insert otherwise, then
  /// each subfolder's children values recomputed from its own subfolders'
  /// rows; with Full the rows of stored subfolders that are gone are
  /// deleted with their subtrees. False on any failure (the transaction is
  /// rolled back).
  bool DBUpdateDirectoryList(std::string_view FPath, TSubdirsIterator::TMap& SubDirs, bool Full);
  /// Waves of the whole store in the calling thread (mail root, archive
  /// root, external roots), resuming an interrupted wave from its journal
  /// row. Nothing on a cluster slave.
  void DoInitialWave(int32_t WaveModeSafeCount, int32_t WaveModeSleep);
  /// One journal statement for Progress (see `TJournalOperation`);
  /// `journalGet` fills Progress's path, resume point and counters from the
  /// newest unfinished row and is true only when there was one. Never
  /// raises.
  bool DBJournalOperation(TWaveProgress& Progress, TJournalOperation Operation);
  /// Appends one new progress object per journal row, newest first; true
  /// when there was a row.
  bool GetJournalList(std::vector<std::unique_ptr<TWaveProgress>>& List);
  /// The clock of the cache (`rtl::Now` unless the cache was given one).
  rtl::TDateTime CacheNow() const { return Now(); }

  // ---- Scan requests and the scan thread ----

  /// Requests a wave of the folder Path (empty: the whole store). True
  /// without writing for a folder under no root; false for a missing folder
  /// or when the request could not be written.
  bool ScheduleWave(std::string_view Path);
  /// Writes the request (once per path); see `ScheduleWave`.
  bool DBScheduleWave(std::string_view Path);
  /// List := the requested paths; false when they could not be read.
  bool DBGetSchedule(std::vector<std::string>& List);
  /// Removes the requests of the paths of List; true when all went (and for
  /// an empty list).
  bool DBDeleteSchedule(const std::vector<std::string>& List);
  /// Starts the scan thread when no thread runs and an interrupted wave,
  /// waiting requests or a due schedule ask for one. Nothing on a cluster
  /// slave or after `StopDiskCacheThread`.
  void CheckDiskCache();
  /// Asks a running scan thread (and every wave of this cache) to stop and
  /// waits until it has ended, at most TimeoutMs ms; true when no thread
  /// runs any more. Later `CheckDiskCache` calls start nothing.
  bool StopDiskCacheThread(uint32_t TimeoutMs = CScanThreadStopTimeout);
  /// Whether the waves of this cache have been asked to stop.
  bool WavesStopped() const noexcept { return FStopWaves.load(); }
  /// Pauses Ms milliseconds, less when the waves are asked to stop; false
  /// when they are.
  bool WavePause(uint32_t Ms);
  /// Marks a scan thread as started (true) or ended (false); wakes
  /// `StopDiskCacheThread`.
  void SetRunning(bool Value);

  rtl::TDateTime LastSchedule = 0;
  std::atomic<bool> Running{false};  ///< a scan thread is at work (set under FScanLock)
  bool FirstRun = true;
  std::atomic<bool> dbInitialized{false};  ///< `DBCacheInit` has succeeded
  rtl::TCriticalSection CS;
  /// Folders whose subtree is being read from the disk right now (their
  /// paths; guarded by CS).
  std::set<std::string, TCachePathLess> ScannedHash;
  std::vector<std::string> FailedSQL;  ///< statements waiting for a retry (guarded by CS)
  rtl::TDateTime LastFailuresProcessed = 0;
  rtl::TDateTime LastWriteCacheProcessed = 0;
  uint32_t TransactionStartTime = 0;
  rtl::TObject* WaveSynchronizer = nullptr;  ///< not owned
  /// Per domain (as passed), the tick count of the last pruning of the
  /// account-change journal that a read of the domain triggered (guarded
  /// by CS).
  std::map<std::string, uint32_t> AccountJournalCleared;
  std::unique_ptr<TMemoryCache> MemoryCache;
  std::unique_ptr<DBInterface::TDBQueryCache> QueryCache;
  std::unique_ptr<TWriteCache> WriteCache;
  std::unique_ptr<SystemSyncObjects::TSystemProcessMutex> Mutex;

 protected:
  rtl::TDateTime Now() const;

 private:
  std::mutex FInitLock;  // one thread runs the one-time initialisation
  std::function<rtl::TDateTime()> FClock;
  // Scan thread state: `Running` is changed under FScanLock.
  std::atomic<bool> FStopWaves{false};
  std::mutex FScanLock;
  std::condition_variable FScanChanged;
  std::mutex FCheckLock;  // one `CheckDiskCache` decides at a time
};

// ---- Schema ----

/// The version of the schema this code makes and upgrades to, and its key
/// in the `MetaData` table.
inline constexpr std::string_view CDirectoryCacheVersion = "11.0.0.0 (2014-01-17)";
inline constexpr std::string_view CDirectoryCacheVersionKey = "directorycache_version";
/// The statements of the five tables, in creation order of the migration:
/// roots, folders, rescan schedule, rescan journal, account-change journal.
inline constexpr std::string_view SQLCreateDirectoryCacheRoots =
    "CREATE TABLE DirectoryCacheRoots (root_id INTEGER PRIMARY KEY, root_path %VARCHAR%(510))";
inline constexpr std::string_view SQLCreateDirectoryCache =
    "CREATE TABLE DirectoryCache (root_id INTEGER NOT NULL REFERENCES DirectoryCacheRoots(root_id),search_path "
    "%VARCHAR%(510) %ASCII_BINARY%, dirname %VARCHAR%(255),depth INTEGER, ownsize %BIGINT%, owncount %BIGINT%, "
    "childrensize %BIGINT%, childrencount %BIGINT%, flags INTEGER, CONSTRAINT root_uniq "
    "UNIQUE(root_id,search_path) )";
inline constexpr std::string_view SQLCreateDirectoryCacheSchedule =
    "CREATE TABLE DirectoryCacheSchedule (full_path %VARCHAR%(510) %ASCII_BINARY%, CONSTRAINT full_path_uniq "
    "UNIQUE(full_path))";
inline constexpr std::string_view SQLCreateDirectoryCacheJournal =
    "CREATE TABLE DirectoryCacheJournal (start_timestamp INTEGER PRIMARY KEY, full_path %VARCHAR%(510), "
    "end_timestamp INTEGER, sleeptime INTEGER, safetime INTEGER, totalcount %BIGINT%,totaldirs "
    "%BIGINT%,permiles INTEGER, last_path %VARCHAR%(510))";
inline constexpr std::string_view SQLCreateAccountCacheJournals =
    "CREATE TABLE AccountCacheJournals (change_timestamp INTEGER , domain %VARCHAR%(255),alias %VARCHAR%(255), "
    "operation INTEGER)";
/// The two indexes: name, table and fields, made with "CREATE INDEX %s ON
/// %s (%s)".
inline constexpr std::string_view DCIndexName[2] = {"iroot_id", "iichange_timestamp"};
inline constexpr std::string_view DCIndexTable[2] = {"DirectoryCache", "AccountCacheJournals"};
inline constexpr std::string_view DCIndexFields[2] = {"root_id", "change_timestamp"};

// ---- The process-wide instance ----

/// The process-wide cache. `InitDirectoryCacheUnit` (the module's start-up)
/// creates it when none exists; `DoneDirectoryCacheUnit` (its close-down)
/// frees it. A call before the start-up or after the close-down gets a
/// fresh instance, which the next close-down frees, so the answer is never
/// a dangling object.
TDirectoryCache& GlobalDirectoryCache();
/// Puts Cache in place of the process-wide instance (nullptr: back to the
/// module's own); returns the one in use before. Not owned (tests).
TDirectoryCache* SetGlobalDirectoryCache(TDirectoryCache* Cache);
/// Start-up: creates the process-wide instance when it does not exist yet.
void InitDirectoryCacheUnit();
/// Close-down: frees the process-wide instance (its write queue is not
/// flushed) and sets it to none.
void DoneDirectoryCacheUnit();

/// Name of the system-wide lock of the cache.
inline constexpr std::string_view CDirectoryCacheMutexName = "Global\\ZandrelDirectoryCacheMutex";
/// One minute as a date-time: the write queue is flushed at most this often
/// unless forced.
constexpr double CWriteCacheValidity = 1.0 / 1440;

/// Sum of the changes queued for one folder or one list of ancestors.
class TWriteCacheItem : public rtl::TObject {
 public:
  int64_t Size = 0;   ///< bytes, may be negative
  int64_t Count = 0;  ///< files, may be negative
};

/// The write queue: size and count changes of single files summed per
/// folder (`OwnUpdates`, key "<root id>;<search path>") and per list of
/// ancestors (`CHildUpdates`, key "<root id>;" + each ancestor's search
/// path URL-encoded and followed by "&"; the root folder's path is empty,
/// so such a list starts with "&"). Every routine may be called from any
/// thread.
class TWriteCache : public rtl::TObject {
 public:
  using TItems = std::map<std::string, std::unique_ptr<TWriteCacheItem>, TCachePathLess>;

  /// Adds Size and Count to the item of RootId and Key.
  void AddItem(int64_t Size, int64_t Count, int32_t RootId, std::string_view Key, bool Own);
  bool IsEmpty();
  /// Turns the queue into statements for Query's dialect and empties it:
  /// A the own values, B the ancestors' values, C the root folders' rows.
  /// Items whose sums are both 0 give nothing. Always true.
  bool GetSQLLists(DBInterface::TDBQuery& Query, std::vector<std::unique_ptr<QueryBuilderUnit::TDBQueryBuilder>>& SQLListA,
                   std::vector<std::unique_ptr<QueryBuilderUnit::TDBQueryBuilder>>& SQLListB,
                   std::vector<std::unique_ptr<QueryBuilderUnit::TDBQueryBuilder>>& SQLListC);
  /// The same for a dialect (what the query's connection answers).
  bool GetSQLLists(DBTypes::TDBType DBType, std::vector<std::unique_ptr<QueryBuilderUnit::TDBQueryBuilder>>& SQLListA,
                   std::vector<std::unique_ptr<QueryBuilderUnit::TDBQueryBuilder>>& SQLListB,
                   std::vector<std::unique_ptr<QueryBuilderUnit::TDBQueryBuilder>>& SQLListC);

  rtl::TCriticalSection CS;
  TItems OwnUpdates;
  TItems CHildUpdates;
};

/// Writes Msg to the directory-cache log at Level.
void DCacheLog(std::string_view Msg, StructureUnit::TLoggingType Level);

/// One tree of the memory level.
class TMemoryCacheItem : public rtl::TObject {
 public:
  TDirectoryTree* DirTree = nullptr;  ///< one reference held by the item
  rtl::TDateTime TimeStamp = 0;       ///< when the tree was stored
  /// `TimeStamp` is later than Now minus `CMemoryCacheValidity`.
  bool IsValid(rtl::TDateTime Now) const { return TimeStamp > Now - CMemoryCacheValidity; }
};

/// The memory level: the trees handed out in the last minute, by the memory
/// key of their top folder. Every routine may be called from any thread.
class TMemoryCache : public rtl::TObject {
 public:
  /// The clock of the cache; `rtl::Now` unless Clock is given (tests).
  explicit TMemoryCache(std::function<rtl::TDateTime()> Clock = {});
  /// Drops every item (releasing its tree).
  ~TMemoryCache() override;
  TMemoryCache(const TMemoryCache&) = delete;
  TMemoryCache& operator=(const TMemoryCache&) = delete;

  /// The valid tree stored for FullPath, with one more reference that the
  /// caller gives back with `ReleaseDirectoryTree`; nullptr when there is
  /// none (an expired item is dropped). Sweeps expired items first when a
  /// minute has passed since the last sweep.
  TDirectoryTree* GetItem(std::string_view FullPath);
  /// Stores DirTree for FullPath with a reference of its own (the caller
  /// keeps its reference), replacing and releasing an older tree.
  void SetItem(std::string_view FullPath, TDirectoryTree* DirTree);
  /// Drops the trees of FullPath and of every folder above it.
  void Invalidate(std::string_view FullPath);
  /// Folder facts from the nearest tree held for FullPath or a folder above
  /// it (up to its root folder): true when a tree was found, then
  /// FolderExists, FolderFlags and HasSubfolders from the folder's node
  /// (false, 0, false when the tree does not hold it). False when no tree is
  /// held or the path is under no root.
  bool GetFolderInfo(std::string_view FullPath, bool& FolderExists, int32_t& FolderFlags, bool& HasSubfolders);
  /// Drops the expired items, or all with CleanAll. The caller holds `CS`.
  void PerformMaintenance(bool CleanAll);
  /// Number of items held (valid or not).
  size_t Count();

  rtl::TCriticalSection CS;
  rtl::TDateTime LastManagementTime = 0;

 private:
  rtl::TDateTime Now() const;
  void DropItem(std::map<std::string, std::unique_ptr<TMemoryCacheItem>, TCachePathLess>::iterator It);

  std::function<rtl::TDateTime()> FClock;
  std::map<std::string, std::unique_ptr<TMemoryCacheItem>, TCachePathLess> Hash;  // guarded by CS
};

}  // namespace DirectoryCacheUnit
