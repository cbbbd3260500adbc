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

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

class TMemoryCache;
class TWriteCache;

/// The directory cache. The class-level operations below use no field of
/// the object and are called without an instance. They read the
/// configuration record and `CommandUnit::ExternalDirectories` without a
/// lock.
///
/// Locking: `CS` guards `FailedSQL`, the two time stamps and the creation of
/// `Mutex`; it is never held while waiting for `Mutex`. `Mutex` is the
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
  /// Commits (or, on failure, rolls back) and releases the lock.
  void CommitTransaction(DBInterface::TDBQuery& Query);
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
  /// again with all after it; one failing otherwise is dropped.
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

  /// Total byte size of the regular files under Path (recursively); 0 for
  /// a missing folder. True when the folder exists. Minimal form until the
  /// cache's reads are built: counted on the disk each time.
  virtual bool GetDirectoryStats(std::string_view Path, int64_t& Size);

  /// Notices of changes of the store (sent by the file operations of
  /// core/CommandUnitFiles.h). Minimal form until the cache's updates are
  /// built: each is recorded in `Notices` and true is answered.
  virtual bool AddFile(std::string_view Destname, int64_t SizeAdd, bool Replace);
  virtual bool DeleteFile(std::string_view SourcePath, int64_t Size);
  virtual bool MoveFile(std::string_view SourcePath, std::string_view DestPath, int64_t Size, bool Replace,
                        int64_t OrigSize);
  virtual bool AddDirectory(std::string_view Source, uint32_t FolderFlags);
  virtual bool DeleteDirectory(std::string_view Source);
  virtual bool CopyDirectory(std::string_view Source, std::string_view Dest, bool Recursive, bool Move);

  /// One recorded notice: Kind is the entry point's name.
  struct TNotice {
    std::string Kind, Path, Dest;
    int64_t Size = 0, OrigSize = 0;
    bool Replace = false, Recursive = false, Move = false;
    uint32_t FolderFlags = 0;
  };
  /// The notices recorded since the last call, oldest first; the list is
  /// emptied.
  std::vector<TNotice> TakeNotices();

  rtl::TDateTime LastSchedule = 0;
  bool Running = false;
  bool FirstRun = true;
  bool dbInitialized = false;
  rtl::TCriticalSection CS;
  std::vector<std::string> FailedSQL;  ///< statements waiting for a retry (guarded by CS)
  rtl::TDateTime LastFailuresProcessed = 0;
  rtl::TDateTime LastWriteCacheProcessed = 0;
  uint32_t TransactionStartTime = 0;
  rtl::TObject* WaveSynchronizer = nullptr;  ///< not owned
  std::unique_ptr<TMemoryCache> MemoryCache;
  std::unique_ptr<DBInterface::TDBQueryCache> QueryCache;
  std::unique_ptr<TWriteCache> WriteCache;
  std::unique_ptr<SystemSyncObjects::TSystemProcessMutex> Mutex;

 protected:
  rtl::TDateTime Now() const;

 private:
  void Record(TNotice N);
  std::function<rtl::TDateTime()> FClock;
  std::mutex FNoticesLock;
  std::vector<TNotice> FNotices;
};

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
