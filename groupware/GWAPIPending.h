#pragma once
// GWAPIPending: minimal forms of the services that the groupware sessions,
// group access and folder operations call and that have no code of their
// own yet: the directory mirror of public contact folders, the groupware
// background queue and the Files folders mapped to directories.
//
// Each declaration carries the real module namespace, name and signature;
// its body is the least that keeps the callers' contracts. When the owning
// module is written, its declaration replaces the one here and the body here
// is deleted.

#include <cstdint>
#include <string>
#include <string_view>

namespace GWHelperUnit {
class TGWSessionObject;
}

// The directory mirror of public contact folders lives in its own module.
#include "groupware/GWLDAPUnit.h"

namespace GWHelperUnit {
/// Kinds of background jobs of the groupware queue.
enum TGWQueueType : uint8_t { gwatSyncFolders = 3 };
/// The groupware background queue.
class TGroupwareQueue {
 public:
  /// Queues a job (an equal pending job is not queued twice). Minimal form:
  /// no queue thread exists yet; nothing is queued; true.
  bool Add(TGWQueueType QueueType, std::string_view Param1, std::string_view Param2);
};
/// The process-wide queue; made by the server's groupware start-up, absent
/// (nullptr) in programs without it, when queueing does nothing.
extern TGroupwareQueue* GroupwareQueue;
}  // namespace GWHelperUnit

namespace GWFolders {
/// Files folders mapped to directories.
class TSyncFilesClass {
 public:
  /// Whether folder FDRID of the group is mapped to a directory: Path (with
  /// a trailing "/"), its `sync` value and its folder parameters. Reads the
  /// folder row; false when it does not exist or is not mapped.
  static bool IsFilesPathFolder(GWHelperUnit::TGWSessionObject& O, std::string_view GroupID, std::string_view FDRID,
                                std::string& Path, int32_t& Sync, std::string& FdrParam);
  /// Creates the directory with its missing parents. Minimal form: no
  /// directory is touched yet; false.
  static bool CreateFolder(std::string_view Path);
  /// Deletes the directory tree. Minimal form: no directory is touched yet;
  /// false.
  static bool DeleteFolder(std::string_view Path);
};
}  // namespace GWFolders
