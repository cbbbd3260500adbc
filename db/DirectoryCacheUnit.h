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
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/SysUtils.h"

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

/// The directory cache. The class-level operations below use no field of
/// the object and are called without an instance. They read the
/// configuration record and `CommandUnit::ExternalDirectories` without a
/// lock.
class TDirectoryCache {
 public:
  virtual ~TDirectoryCache() = default;

  /// Splits a full folder path into its root (RootId), the parent path below
  /// the root (BasePath, "dom/user/" or empty) and the folder's name
  /// (DirName; both empty for a root folder itself). Roots, first match
  /// wins: the mail root (1); the archive root (2) while
  /// `Config.EventLog.AutoArchive` is set; the external directories in their
  /// order (their `Id`). False (RootId 0) when no root holds the path or the
  /// matched id is below 1.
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

  /// Total byte size of the regular files under Path (recursively); 0 for
  /// a missing folder. True when the folder exists. Minimal form until the
  /// cache's reads are built: counted on the disk each time.
  virtual bool GetDirectoryStats(std::string_view Path, int64_t& Size);
};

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
