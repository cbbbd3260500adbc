#pragma once
// SystemSyncObjects: synchronisation objects beyond the named locks.
//
// - `TDirectoryLock` excludes threads of this process (its own gate)
//   and other processes (a lock file held open and locked) from one shared
//   resource, typically a folder or a data file.
// - `TPoolSemaphore` is a counting gate with a first-come first-served
//   queue of waiters and per-minute statistics of the longest wait; without
//   a limit it never blocks and only counts.
// - `TSystemProcessMutex` is a named, system-wide mutex: a lock file named
//   after the mutex in the server's lock folder.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"

namespace SystemSyncObjects {

/// Name of the lock file when `TDirectoryLock` is given none.
inline constexpr std::string_view DefaultLockFileName = "dir.lock";

/// A lock shared by threads and processes through a lock file.
class TDirectoryLock : public rtl::TObject {
 public:
  /// `LockFileName` = Path + LFile, or Path + "dir.lock" when LFile is
  /// empty (Path is used as given and should end with "/"); `LockName` =
  /// LName. Nothing is created on the disk yet.
  TDirectoryLock(std::string_view Path, std::string_view LFile, std::string_view LName);
  /// Frees the object. A lock still held is given up to other processes (its
  /// handle is closed) but its lock file is left on the disk.
  ~TDirectoryLock() override;
  TDirectoryLock(const TDirectoryLock&) = delete;
  TDirectoryLock& operator=(const TDirectoryLock&) = delete;

  /// Takes the lock. Threads of this process are excluded first (with Wait
  /// by waiting, else by one try: false when another thread holds it), then
  /// the lock file is created and locked: with Wait retried without limit,
  /// 100, 90, ... 30 ms apart and then every 20 ms (also when the file can
  /// never be created, e.g. its folder is missing); without Wait tried once.
  /// True when held. Not re-entrant: a thread that holds it and enters
  /// again gets false at once (it would otherwise wait for itself forever);
  /// another object for the same lock file excludes it like another
  /// process.
  bool Enter(bool Wait);
  /// Releases the lock taken by `Enter`: deletes the lock file, closes it
  /// and lets the next thread in. Any thread may call it (a lock taken by
  /// one request may be released by a later one); without a held lock it
  /// does nothing.
  void Leave();

  /// The lock file's full name.
  const std::string& LockFileName() const { return FLockFileName; }
  /// The caller's name for the lock.
  const std::string& LockName() const { return FLockName; }
  /// Whether this object holds the lock now.
  bool Held() const;

 private:
  // Excludes the threads of this process; not bound to the entering thread.
  mutable std::mutex FMutex;
  std::condition_variable FFree;
  bool FBusy = false;          // a thread of this process is inside or trying
  std::thread::id FHolder;     // the thread that entered
  int FLockFile = -1;          // handle of the held lock file, -1 when not held
  std::string FLockFileName;
  std::string FLockName;
};

/// Longest kept list of spare wait events of a `TPoolSemaphore`.
inline constexpr int MaxPooledEvents = 300;
/// Waits up to this many milliseconds are not recorded in the statistics.
inline constexpr int32_t MinRecordedWaitMs = 20;
/// Entries of the per-minute statistics (minutes of a day, plus one spare).
inline constexpr int MinuteEntries = 1441;

/// A counting gate: at most `Limit` threads inside, waiters served in
/// arrival order. All state is guarded by one critical section that is
/// never held while waiting.
class TPoolSemaphore : public rtl::TObject {
 public:
  /// A gate without limit (never blocks).
  TPoolSemaphore();
  /// Frees all wait events. No thread may be waiting.
  ~TPoolSemaphore() override;
  TPoolSemaphore(const TPoolSemaphore&) = delete;
  TPoolSemaphore& operator=(const TPoolSemaphore&) = delete;

  /// Sets the number of places to Limit, only when no limit was set before
  /// and Limit is at least 1; otherwise nothing changes. Always true.
  bool SetLimit(int32_t Limit);
  /// Enters the gate. TimeOut 0 waits without limit, else up to TimeOut ms.
  /// True when inside; false when the time-out passed (the thread is then
  /// not inside and must not call `Leave`).
  bool Enter(uint32_t TimeOut);
  /// Leaves the gate: the place passes straight to the longest waiter, or
  /// becomes free.
  void Leave();

  /// For each of the last Mins minutes (the current one last): "hh:mm=" +
  /// the longest recorded wait of that minute today (0 when none or when
  /// the entry belongs to another day) + "ms. ", concatenated. Empty for
  /// Mins below 1; at most one day of minutes.
  std::string GetWaitingTimeLog(int32_t Mins);
  /// The longest recorded wait of the last Mins minutes; 0 when Mins < 1.
  int32_t GetMaxWaitingTime(int32_t Mins);
  /// The same, as of the local time Now_ (for tests and reports of a given
  /// moment).
  std::string GetWaitingTimeLogAt(int32_t Mins, double Now_);
  int32_t GetMaxWaitingTimeAt(int32_t Mins, double Now_);
  /// Records a wait of WaitMs milliseconds that ended at local time At; waits
  /// of `MinRecordedWaitMs` or less are not recorded. `Enter` calls it.
  void RecordWaitingTime(int32_t WaitMs, double At);

  /// -1 without limit, else the free places.
  int32_t Counter() const;
  /// Threads inside or waiting.
  int32_t InsideCounter() const;
  /// Threads that have left.
  int32_t ProcessedCounter() const;
  /// The highest `InsideCounter` seen.
  int32_t MaxConcurentCount() const;
  /// Threads waiting now.
  int32_t WaitingCount() const;

 private:
  struct TWaitEvent;
  std::unique_ptr<TWaitEvent> TakeEvent();             // under FCS
  void ReturnEvent(std::unique_ptr<TWaitEvent> Event);  // under FCS

  mutable rtl::TCriticalSection FCS;
  int32_t FCounter = -1;
  std::deque<TWaitEvent*> FList;  // waiting threads' events, oldest first (owned by the waiters)
  std::vector<std::unique_ptr<TWaitEvent>> FEventPool;
  int32_t FInsideCounter = 0;
  int32_t FProcessedCounter = 0;
  std::array<int32_t, MinuteEntries> FMaxWaitingTime{};
  std::array<int32_t, MinuteEntries> FMaxWaitingDay{};
  int32_t FMaxConcurentCount = 0;
};

/// Folder of the named mutexes' lock files; empty means the server's
/// temporary folder (`TempPath` under the server root) + "locks/". Set by
/// the host before the first mutex is made.
extern std::string MutexFolder;
/// The folder of the lock files of the server's processes, with a trailing
/// "/": `MutexFolder`, else the temporary folder + "locks/" (see above).
std::string LockFolder();

/// A named mutex shared by all processes of the server: the lock file
/// `MutexFolder` + the name (bytes other than letters, digits, "-", "_" and
/// "." written as "_") + ".mutex". Re-entrant for the thread that holds it,
/// like the system mutex it stands for.
class TSystemProcessMutex : public rtl::TObject {
 public:
  /// Opens (creating when missing, with its folder) the mutex's lock file,
  /// not locked. When that fails the object has no handle and `Lock` and
  /// `Unlock` do nothing.
  explicit TSystemProcessMutex(std::string_view Name);
  /// Closes the handle (a held lock is dropped).
  ~TSystemProcessMutex() override;
  TSystemProcessMutex(const TSystemProcessMutex&) = delete;
  TSystemProcessMutex& operator=(const TSystemProcessMutex&) = delete;

  /// Waits without limit until the calling thread holds the mutex.
  void Lock();
  /// Releases one level of the calling thread's hold; nothing when the
  /// calling thread does not hold it.
  void Unlock();
  /// The lock file's handle, -1 when none was obtained.
  int Handle() const { return FHandle; }
  /// The lock file's full name.
  const std::string& FileName() const { return FFileName; }

 private:
  rtl::TCriticalSection FCS;
  int FHandle = -1;
  int FDepth = 0;  // guarded by FCS
  std::string FFileName;
};

/// Holds the named mutex Name (see `TSystemProcessMutex`) for its own
/// lifetime: taken (waiting without limit) when made, released when gone.
class TSystemProcessLock {
 public:
  explicit TSystemProcessLock(std::string_view Name) : FMutex(Name) { FMutex.Lock(); }
  ~TSystemProcessLock() { FMutex.Unlock(); }
  TSystemProcessLock(const TSystemProcessLock&) = delete;
  TSystemProcessLock& operator=(const TSystemProcessLock&) = delete;

 private:
  TSystemProcessMutex FMutex;
};

}  // namespace SystemSyncObjects
