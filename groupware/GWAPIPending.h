#pragma once
// GWAPIPending: minimal forms of the services that the groupware sessions,
// group access and folder operations call and that have no code of their
// own yet: the directory mirror of public contact folders and the groupware
// background queue.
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

// Files folders mapped to directories.
#include "groupware/GWFilesSync.h"
