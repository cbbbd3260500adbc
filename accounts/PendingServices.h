#pragma once
// PendingServices: minimal forms of services of other modules that the
// domain and address routines call and that have no code of their own yet.
//
// Each declaration carries the real module namespace, name and signature;
// its body here is the least that keeps the callers' contracts. When the
// owning module is written, its declaration replaces the one here and the
// body here is deleted. Nothing in this file is a feature of its own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"

#include "core/SmallFilesCacheUnit.h"  // the small-files cache the domain routines read through

// ---- Server core: paths, IP switch ------------------------------------------

namespace CommandUnit {


/// The once-computed virtual-domain-IP switch: whether it has been
/// computed, and its value.
extern bool FAlreadyDomainIPBind;
extern bool FDomainIPBind;

}  // namespace CommandUnit

// ---- Directory cache (database access) ---------------------------------------------------------

namespace DirectoryCacheUnit {

/// The directory (storage usage) cache. Minimal form: the size is counted
/// on the disk each time.
class TDirectoryCache {
 public:
  virtual ~TDirectoryCache() = default;
  /// Total byte size of the regular files under Path (recursively); 0 for
  /// a missing folder. True when the folder exists.
  virtual bool GetDirectoryStats(std::string_view Path, int64_t& Size);

  /// Notices of changes of the store (sent by the file operations of
  /// core/CommandUnitFiles.h). Minimal form: each is recorded in
  /// `Notices` and true is answered.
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

 private:
  void Record(TNotice N);
  std::mutex FNoticesLock;
  std::vector<TNotice> FNotices;
};

/// The process-wide instance (never null).
TDirectoryCache& GlobalDirectoryCache();
/// Puts Cache in place of the process-wide instance (nullptr restores the
/// built-in one); returns the one in use before. Not owned.
TDirectoryCache* SetGlobalDirectoryCache(TDirectoryCache* Cache);

}  // namespace DirectoryCacheUnit
