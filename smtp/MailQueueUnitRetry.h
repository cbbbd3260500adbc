#pragma once
// MailQueueUnit: retry folders of the outgoing queue. Queue files that are
// not to be sent at once (deferred delivery, retries) wait in dated folders
// under `CommandUnit::RetryPath`, one folder per minute of due time (GMT,
// "yyyy-mm-dd_hh-nn/"). A file moved there carries in its name the base
// time as a DOS file date and the attempt count ("-<date>_<count>" before
// its first "."). `TForwardingFilesCache` keeps folder listings for
// whoever walks the retry folders.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"

namespace MailQueueUnit {

using TDateTime = double;

/// The retry schedule: element n-1 is the wait (in days) before attempt n;
/// attempts beyond its length use the last element; an empty schedule
/// waits 0. Filled by the server's settings loader.
extern std::vector<double> DateTimeCount;

/// The retry folder of DT (local time, shown in GMT): `RetryPath` +
/// "yyyy-mm-dd_hh-nn" + "/"; with SHort only "yyyy-mm-dd_hh-nn".
std::string GetForwardDirName(TDateTime DT, bool SHort);
/// Renames FileName (in the text only) into its retry name: base time
/// DateTime (the current time when it has no DOS file date), attempt Count
/// (below 1 taken as 1). The folder is the file's own with PathRemain, else
/// the retry folder of the base time plus the schedule's wait for Count
/// (not earlier than now), which is created.
void SetForwardTimeCount(std::string& FileName, TDateTime DateTime, int Count, bool PathRemain);
/// The number of files (not folders) matching FPath + "*" + ".tmp"; with
/// Any the count stops at 1. 0 for a missing folder.
int GetForwardFilesTotal(std::string_view FPath, bool Any);

/// One cached folder listing.
class TForwardingFilesCacheRecord : public rtl::TObject {
 public:
  TDateTime TimeStamp = 0;
  std::vector<std::string> List;  ///< the folder's file names
};

/// Folder listings of the retry folders, by folder path, with a queue of
/// paths whose entries are to be dropped (safe from any thread).
class TForwardingFilesCache : public rtl::TObject {
 public:
  TForwardingFilesCache();
  ~TForwardingFilesCache() override;
  TForwardingFilesCache(const TForwardingFilesCache&) = delete;
  TForwardingFilesCache& operator=(const TForwardingFilesCache&) = delete;
  /// Queues Path for removal (under `QueueCS`).
  void AAddDelete(std::string_view Path);
  /// Under `QueueCS`: for each queued path in order, frees and removes its
  /// cache record when there is one, then drops it from the queue.
  void ProcessDelete();

  ObjectCollection::THashObjectCollection Cache;  ///< owns its records
  rtl::TCriticalSection QueueCS;
  std::vector<std::string> DeleteQueue;
};

/// The process-wide instance, made at module start, freed at module end.
extern std::unique_ptr<TForwardingFilesCache> gForwardingFilesCache;

}  // namespace MailQueueUnit
