/*
 * Keeps threads and processes from using one resource at the same time, in three separate ways. A
 * directory lock first claims a gate inside the process and only then tries for the lock file, so
 * one thread per object competes with other processes. The pool semaphore hands a freed place
 * straight to the oldest waiter through that waiter's own event and notes long waits in a table
 * with a slot per minute of the day. The process mutex puts a re-entrant critical section in front
 * of a file lock that is taken at the first level and dropped at the last.
 */
#include "core/SystemSyncObjects.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileLock.h"
#include "platform/rtl/Ticks.h"

namespace SystemSyncObjects {

namespace {

/// Holds a critical section for a scope.
class TCSGuard {
 public:
  explicit TCSGuard(rtl::TCriticalSection& CS) : FCS(CS) { FCS.Enter(); }
  ~TCSGuard() { FCS.Leave(); }
  TCSGuard(const TCSGuard&) = delete;
  TCSGuard& operator=(const TCSGuard&) = delete;

 private:
  rtl::TCriticalSection& FCS;
};

}  // namespace

// ---- TDirectoryLock -------------------------------------------------------------

namespace {

/// First pause between two attempts of a waiting `Enter`, the step it is
/// lowered by after each attempt, and the pause it settles at.
constexpr int FirstRetryDelayMs = 100;
constexpr int RetryDelayStepMs = 10;
constexpr int LastRetryDelayMs = 20;

}  // namespace

TDirectoryLock::TDirectoryLock(std::string_view Path, std::string_view LFile, std::string_view LName)
    : FLockFileName(std::string(Path) + std::string(LFile.empty() ? DefaultLockFileName : LFile)),
      FLockName(LName) {}

TDirectoryLock::~TDirectoryLock() {
  rtl::LockFileClose(FLockFile);
}

bool TDirectoryLock::Enter(bool Wait) {
  {
    std::unique_lock<std::mutex> G(FMutex);
    if (FBusy) {
      // Not re-entrant: the holding thread gets false at once instead of
      // waiting for itself forever.
      if (!Wait || FHolder == std::this_thread::get_id()) return false;
      FFree.wait(G, [this] { return !FBusy; });
    }
    FBusy = true;
    FHolder = std::this_thread::get_id();
  }
  int Delay = FirstRetryDelayMs;
  for (;;) {
    // FMutex is not held during attempts and pauses, so `Held` and `Leave` can still run on other
    // threads; FBusy alone keeps those threads from trying beside this one.
    const int Handle = rtl::LockFileTryCreate(FLockFileName);
    if (Handle >= 0) {
      std::lock_guard<std::mutex> G(FMutex);
      FLockFile = Handle;
      return true;
    }
    if (!Wait) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(Delay));
    if (Delay > LastRetryDelayMs) Delay -= RetryDelayStepMs;
  }
  std::lock_guard<std::mutex> G(FMutex);
  // Reached only when a single attempt failed. A thread may have queued on FFree meanwhile, so the
  // claim is withdrawn and one waiter woken, or it would sleep on with nobody inside.
  FBusy = false;
  FHolder = {};
  FFree.notify_one();
  return false;
}

void TDirectoryLock::Leave() {
  std::lock_guard<std::mutex> G(FMutex);
  // FBusy without a handle means a thread is still trying in `Enter`; clearing its claim here
  // would let a second one try beside it.
  if (!FBusy || FLockFile < 0) return;
  rtl::LockFileRelease(FLockFile, FLockFileName);
  FLockFile = -1;
  FBusy = false;
  FHolder = {};
  FFree.notify_one();
}

bool TDirectoryLock::Held() const {
  std::lock_guard<std::mutex> G(FMutex);
  return FLockFile >= 0;
}

// ---- TPoolSemaphore ----------------------------------------------------------------

/// One waiting thread's event: set once when a place is handed to it.
struct TPoolSemaphore::TWaitEvent {
  std::mutex M;
  std::condition_variable CV;
  bool Signaled = false;

  void Set() {
    std::lock_guard<std::mutex> G(M);
    Signaled = true;
    CV.notify_one();
  }
  /// Waits up to TimeOut ms (0 = without limit); true when set.
  bool WaitFor(uint32_t TimeOut) {
    std::unique_lock<std::mutex> G(M);
    if (TimeOut == 0) {
      CV.wait(G, [this] { return Signaled; });
      return true;
    }
    // The result is the flag's value at the end, so a `Set` that arrives together with the
    // time-out still counts as set.
    return CV.wait_for(G, std::chrono::milliseconds(TimeOut), [this] { return Signaled; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> G(M);
    return Signaled;
  }
  void Reset() {
    std::lock_guard<std::mutex> G(M);
    Signaled = false;
  }
};

TPoolSemaphore::TPoolSemaphore() = default;
TPoolSemaphore::~TPoolSemaphore() = default;

bool TPoolSemaphore::SetLimit(int32_t Limit) {
  TCSGuard G(FCS);
  // -1 means no limit and 0 means all places taken: with a limit of 3 and three threads inside, a
  // later call still changes nothing.
  if (FCounter == -1 && Limit >= 1) FCounter = Limit;
  return true;
}

std::unique_ptr<TPoolSemaphore::TWaitEvent> TPoolSemaphore::TakeEvent() {
  if (!FEventPool.empty()) {
    std::unique_ptr<TWaitEvent> E = std::move(FEventPool.back());
    FEventPool.pop_back();
    return E;
  }
  return std::make_unique<TWaitEvent>();
}

void TPoolSemaphore::ReturnEvent(std::unique_ptr<TWaitEvent> Event) {
  if (static_cast<int>(FEventPool.size()) >= MaxPooledEvents) return;  // freed
  Event->Reset();
  FEventPool.push_back(std::move(Event));
}

bool TPoolSemaphore::Enter(uint32_t TimeOut) {
  std::unique_ptr<TWaitEvent> Event;
  {
    TCSGuard G(FCS);
    // Counted before it is known whether a place is free, so waiters are included: with a limit of
    // 2 and five callers, the counter and the maximum both reach 5.
    ++FInsideCounter;
    FMaxConcurentCount = std::max(FMaxConcurentCount, FInsideCounter);
    if (FCounter == -1) return true;
    if (FCounter > 0) {
      --FCounter;
      return true;
    }
    Event = TakeEvent();
    FList.push_back(Event.get());
  }
  const uint32_t Start = rtl::GetTickCount();
  if (!Event->WaitFor(TimeOut)) {
    TCSGuard G(FCS);
    // `Leave` unlists an event and sets it under FCS, so here it is either still listed and unset,
    // or unlisted and set. In the second case this thread already owns the place and has to report
    // success, or the place would be lost to the gate.
    if (!Event->IsSet()) {
      FList.erase(std::find(FList.begin(), FList.end(), Event.get()));
      ReturnEvent(std::move(Event));
      --FInsideCounter;
      return false;
    }
    // The place was handed over just as the wait ended.
  }
  // Unsigned subtraction stays right when the tick count wraps: from 4294967290 to 10 gives 16 ms.
  const int32_t Waited = static_cast<int32_t>(rtl::GetTickCount() - Start);
  RecordWaitingTime(Waited, rtl::Now());
  // `Leave` holds FCS during `Set`, so taking it here keeps the event from being pooled or freed
  // while that call still uses it.
  TCSGuard G(FCS);
  ReturnEvent(std::move(Event));
  return true;
}

void TPoolSemaphore::Leave() {
  TCSGuard G(FCS);
  --FInsideCounter;
  ++FProcessedCounter;
  if (FCounter == -1) return;
  // FCounter is not raised when a waiter takes over, otherwise a newcomer could grab the place
  // before the woken thread runs.
  if (!FList.empty()) {
    TWaitEvent* First = FList.front();
    FList.pop_front();
    First->Set();
  } else {
    ++FCounter;
  }
}

namespace {

/// Minute of the day (0..1439) and day number of a local date-time.
void SplitMinute(double At, int32_t& Minute, int32_t& Day) {
  const double Whole = std::floor(At);
  Day = static_cast<int32_t>(Whole);
  // The fraction of a whole minute may multiply out just below it, such as 619.99999999 for 10:20;
  // the small addition, about 6 microseconds, lifts it to 620 before rounding down.
  int32_t M = static_cast<int32_t>(std::floor((At - Whole) * 1440.0 + 1e-7));
  Minute = std::clamp(M, 0, 1439);
}

}  // namespace

void TPoolSemaphore::RecordWaitingTime(int32_t WaitMs, double At) {
  if (WaitMs <= MinRecordedWaitMs) return;
  int32_t Minute, Day;
  SplitMinute(At, Minute, Day);
  TCSGuard G(FCS);
  // Each slot is reused daily; a different day number marks its value as stale, so the maximum
  // starts again from 0.
  if (FMaxWaitingDay[Minute] != Day) {
    FMaxWaitingTime[Minute] = 0;
    FMaxWaitingDay[Minute] = Day;
  }
  FMaxWaitingTime[Minute] = std::max(FMaxWaitingTime[Minute], WaitMs);
}

std::string TPoolSemaphore::GetWaitingTimeLogAt(int32_t Mins, double Now_) {
  std::string Result;
  if (Mins < 1) return Result;
  Mins = std::min(Mins, 1440);
  int32_t Minute, Day;
  SplitMinute(Now_, Minute, Day);
  TCSGuard G(FCS);
  for (int32_t I = Mins - 1; I >= 0; --I) {
    // Minutes before midnight belong to the previous day: at 00:01 with I = 3, M is -2, which
    // becomes 1438, or 23:58 of day D - 1.
    int32_t M = Minute - I, D = Day;
    if (M < 0) {
      M += 1440;
      --D;
    }
    const int32_t Value = FMaxWaitingDay[M] == D ? FMaxWaitingTime[M] : 0;
    const int32_t H = M / 60, Mi = M % 60;
    Result += static_cast<char>('0' + H / 10);
    Result += static_cast<char>('0' + H % 10);
    Result += ':';
    Result += static_cast<char>('0' + Mi / 10);
    Result += static_cast<char>('0' + Mi % 10);
    Result += '=';
    Result += std::to_string(Value);
    Result += "ms. ";
  }
  return Result;
}

int32_t TPoolSemaphore::GetMaxWaitingTimeAt(int32_t Mins, double Now_) {
  if (Mins < 1) return 0;
  Mins = std::min(Mins, 1440);
  int32_t Minute, Day;
  SplitMinute(Now_, Minute, Day);
  int32_t Result = 0;
  TCSGuard G(FCS);
  for (int32_t I = 0; I < Mins; ++I) {
    int32_t M = Minute - I, D = Day;
    if (M < 0) {
      M += 1440;
      --D;
    }
    if (FMaxWaitingDay[M] == D) Result = std::max(Result, FMaxWaitingTime[M]);
  }
  return Result;
}

std::string TPoolSemaphore::GetWaitingTimeLog(int32_t Mins) { return GetWaitingTimeLogAt(Mins, rtl::Now()); }
int32_t TPoolSemaphore::GetMaxWaitingTime(int32_t Mins) { return GetMaxWaitingTimeAt(Mins, rtl::Now()); }

int32_t TPoolSemaphore::Counter() const {
  TCSGuard G(FCS);
  return FCounter;
}
int32_t TPoolSemaphore::InsideCounter() const {
  TCSGuard G(FCS);
  return FInsideCounter;
}
int32_t TPoolSemaphore::ProcessedCounter() const {
  TCSGuard G(FCS);
  return FProcessedCounter;
}
int32_t TPoolSemaphore::MaxConcurentCount() const {
  TCSGuard G(FCS);
  return FMaxConcurentCount;
}
int32_t TPoolSemaphore::WaitingCount() const {
  TCSGuard G(FCS);
  return static_cast<int32_t>(FList.size());
}

// ---- TSystemProcessMutex -------------------------------------------------------------

std::string MutexFolder;

namespace {

std::string MutexFolderPath() {
  std::string Folder = MutexFolder;
  if (Folder.empty()) {
    Folder = CommandUnit::GetServerRootPath(StructureUnit::MailServer.TempPath.Str());
    if (Folder.empty()) Folder = CommandUnit::InstallPath;
    if (!Folder.empty() && Folder.back() != '/') Folder += '/';
    Folder += "locks/";
  }
  if (Folder.back() != '/') Folder += '/';
  return Folder;
}

std::string MutexFileName(std::string_view Name) {
  std::string Result;
  for (char C : Name) {
    // Replacing "/" among others keeps the name a single file inside the folder: "a/b c" becomes
    // "a_b_c.mutex".
    const bool Keep = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' ||
                      C == '_' || C == '.';
    Result += Keep ? C : '_';
  }
  return Result + ".mutex";
}

}  // namespace

std::string LockFolder() { return MutexFolderPath(); }

TSystemProcessMutex::TSystemProcessMutex(std::string_view Name) {
  try {
    const std::string Folder = MutexFolderPath();
    FFileName = Folder + MutexFileName(Name);
    SystemUnit::CheckDir(Folder, true);
    FHandle = rtl::LockFileOpen(FFileName);
  } catch (...) {
    FHandle = -1;
  }
}

TSystemProcessMutex::~TSystemProcessMutex() { rtl::LockFileClose(FHandle); }

void TSystemProcessMutex::Lock() {
  if (FHandle < 0) return;
  FCS.Enter();
  // FCS is already held, so one thread at a time sees FDepth. Two nested calls bring it to 2 but
  // lock the file once, and the second `Unlock` frees it.
  if (FDepth == 0) rtl::LockFileLock(FHandle, true);
  ++FDepth;
}

void TSystemProcessMutex::Unlock() {
  // The holder test comes before FDepth is touched, so a stray call cannot lower another thread's
  // depth and drop the file lock under it.
  if (FHandle < 0 || !FCS.HeldByCurrentThread()) return;
  if (--FDepth == 0) rtl::LockFileUnlock(FHandle);
  FCS.Leave();
}

}  // namespace SystemSyncObjects
