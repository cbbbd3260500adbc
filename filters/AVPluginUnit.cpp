// The antivirus dispatcher: engine start and stop, scans under the AV
// thread session with a time budget, database information.

#include "filters/AVPluginUnit.h"

#include <algorithm>
#include <atomic>

#include "Components/Lib/ErrorLogUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "filters/AVPluginUnitEngines.h"
#include "filters/AVPluginUnitPrivate.h"
#include "platform/rtl/Ticks.h"

namespace AVPluginUnit {

using StructureUnit::MailServer;

namespace {

// Read without the AV lock on the fast path of `AVInit`, but written only while the lock is held,
// in `AVInit` and `AVDone`.
std::atomic<bool> FAVInit{false};
// A failed start is retried after a growing delay (guarded by the AV lock).
uint64_t NextStartTry = 0;
// Current wait in ms; 0 means no failed start is pending, so `AVInit` may try at once.
uint32_t StartDelay = 0;
constexpr uint32_t FirstStartDelay = 1000;
constexpr uint32_t LongestStartDelay = 300000;

thread_local int32_t AVSessionCounter = 0;
// Scans finished on this thread during the current `AVScanFile` call. The engine bindings raise it
// through `MarkScanDone`, so it must stay per thread: parallel scans would otherwise vouch for
// each other.
thread_local int ScansDone = 0;

/// Holds a place of the AV thread session for its life.
class TAVPlace {
 public:
  explicit TAVPlace(uint32_t Timeout)
      : FHeld(CommandUnit::ProcessThreadSession(CommandUnit::AVThreadSession, true, AVSessionCounter,
                                                "AVThreadSession", Timeout)) {}
  ~TAVPlace() {
    // Only a place that was really obtained is given back; after a timed-out wait there is nothing
    // to release.
    if (FHeld) CommandUnit::ProcessThreadSession(CommandUnit::AVThreadSession, false, AVSessionCounter, {}, 0);
  }
  // A copy would release the same place a second time when destroyed.
  TAVPlace(const TAVPlace&) = delete;
  TAVPlace& operator=(const TAVPlace&) = delete;
  bool Held() const { return FHeld; }

 private:
  bool FHeld;
};

void SetStatus(int32_t* P, int32_t V) {
  if (P) *P = V;
}

}  // namespace

void MarkScanDone() { ++ScansDone; }

// Both lock functions do nothing while the session has no critical section, so callers need not
// check for it.
void AVThreadLock() {
  if (rtl::TCriticalSection* CS = CommandUnit::AVThreadSession.CS) CS->Enter();
}
void AVThreadUnlock() {
  if (rtl::TCriticalSection* CS = CommandUnit::AVThreadSession.CS) CS->Leave();
}

bool AVInitialized() { return FAVInit.load(); }

bool AVInit(bool InitScanner) {
  if (FAVInit.load()) return true;
  // Tested before the lock and the retry delay, so a server with no engine enabled neither waits
  // nor builds up a delay.
  const bool Any = MailServer.AvastAV || MailServer.SymantecAV || MailServer.AVGAV || MailServer.KasperskyAV;
  if (!Any) return false;
  TAVLockGuard G;
  // Another thread may have started the engines while this one waited for the lock; without this
  // second look they would be started twice.
  if (FAVInit.load()) return true;
  const uint64_t Now = rtl::GetTickCount64();
  if (StartDelay && Now < NextStartTry) return false;
  bool Result = false;
  try {
    // Every enabled engine is tried, and one success is enough. If a start raises, the later
    // engines are skipped but an earlier success still counts.
    if (MailServer.AvastAV && Avast_Init("")) Result = true;
    if (MailServer.SymantecAV && Symantec_Init()) Result = true;
    if (MailServer.AVGAV && AVG_Init()) Result = true;
    if (MailServer.KasperskyAV && Kaspersky_Init("")) {
      Result = true;
      if (InitScanner) Kaspersky_InitScanner_Background();
    }
  } catch (...) {
  }
  if (Result) {
    FAVInit.store(true);
    StartDelay = 0;
  } else {
    // The first failure waits 1000 ms, then 2000, 4000 and so on up to 256000; the next doubling
    // would give 512000 and is cut to 300000, where it stays.
    StartDelay = StartDelay ? std::min(StartDelay * 2, LongestStartDelay) : FirstStartDelay;
    NextStartTry = Now + StartDelay;
  }
  return Result;
}

// Lets the next `AVInit` try again at once instead of waiting out the delay of an earlier failure.
void ResetStartDelay() {
  TAVLockGuard G;
  StartDelay = 0;
  NextStartTry = 0;
}

bool AVDone() {
  TAVLockGuard G;
  try {
    if (Avast_Loaded()) Avast_Done();
    if (Symantec_Ready()) Symantec_Done();
    if (AVG_Started()) AVG_Done();
    if (Kaspersky_Loaded()) Kaspersky_Done();
  } catch (...) {
  }
  // Cleared together with the delay, so a later `AVInit` starts the engines afresh without
  // waiting.
  FAVInit.store(false);
  StartDelay = 0;
  NextStartTry = 0;
  return true;
}

void DoneAVPluginUnit() {
  // The engines are stopped before the daemon settings are put back.
  AVDone();
  AVGHost = "127.0.0.1";
  AVGPort = 55555;
  AVGParm.clear();
}

bool AVScanFile(std::string_view FileName, std::string& VirusName, int32_t& Flags, int32_t Timeout,
                int32_t* pResultStatus, uint32_t* pPoolTime) {
  VirusName.clear();
  Flags = 0;
  bool Result = false;
  const uint32_t Start = Timeout != 0 ? rtl::GetTickCount() : 0;
  if (Timeout == 0 && pPoolTime) *pPoolTime = 0;
  // The engines are started before a scanning place is asked for, so a call without any engine
  // never occupies one.
  if (FileName.empty() || !AVInit(false)) {
    SetStatus(pResultStatus, AVStatusNoEngine);
    return false;
  }
  // A negative budget counts as no limit for the wait (as an unsigned wait
  // it would be endless anyway).
  TAVPlace Place(Timeout > 0 ? static_cast<uint32_t>(Timeout) : 0);
  if (!Place.Held()) {
    SetStatus(pResultStatus, AVStatusTimeout);
    if (pPoolTime) *pPoolTime = static_cast<uint32_t>(Timeout);
    return false;
  }
  const uint32_t Entered = rtl::GetTickCount();
  try {
    if (Timeout != 0) {
      // The tick difference is taken in 32 bits before widening, so it stays right when the tick
      // counter wraps between the two readings.
      const int64_t Waited = static_cast<int64_t>(Entered - Start);
      int64_t Rest = static_cast<int64_t>(Timeout) - Waited;
      if (pPoolTime) *pPoolTime = static_cast<uint32_t>(Waited);
      // Zero means "no limit" further down, so a budget used up exactly must become negative. With
      // 5000 ms, a wait of 1200 leaves 3800 for the scan, while a wait of 5000 gives 0, then -1,
      // and ends as a timeout.
      if (Rest == 0) Rest = -1;
      Timeout = static_cast<int32_t>(Rest);
    }
    if (Timeout < 0) {
      SetStatus(pResultStatus, AVStatusTimeout);
      return false;
    }
    // Reset for each call, since the thread keeps the count from its previous scan.
    ScansDone = 0;
    // Each engine runs only if it is started and none before it reported a virus. Only the
    // Kaspersky binding receives the remaining time and the status pointer.
    if (!Result && Avast_Loaded()) {
      Result = Avast_ScanFile(FileName, VirusName, Flags);
    }
    if (!Result && Symantec_Ready()) {
      Result = Symantec_ScanFile(FileName, VirusName, Flags);
    }
    if (!Result && AVG_Started()) {
      Result = AVG_ScanFile(FileName, VirusName, Flags);
    }
    if (!Result && Kaspersky_Loaded()) {
      Result = Kaspersky_ScanFile(FileName, VirusName, Flags, pResultStatus, Timeout);
    }
    // No engine gave a verdict: the file was not scanned, which is never
    // the same as clean.
    if (!Result && ScansDone == 0) SetStatus(pResultStatus, AVStatusNoEngine);
    // Measured from the moment the place was obtained, so the time spent waiting for it is not
    // included.
    ErrorLogUnit::PerformanceLogging(rtl::GetTickCount() - Entered, std::string("AVSCANFILE:") + std::string(FileName),
                                     false);
  } catch (...) {
  }
  return Result;
}

bool AVGetDBInfo(TAVDBInfo& Info, bool Cache) {
  // Cleared first, so the early return below leaves no old values with the caller.
  Info = TAVDBInfo{};
  bool Result = false;
  if (!AVInit(false)) return false;
  const uint32_t Start = rtl::GetTickCount();
  TAVPlace Place(0);
  try {
    // Each started engine replaces the result of the one before, so the order of these lines
    // decides whose answer the caller sees.
    if (Avast_Loaded()) Result = Avast_GetDBInfo(Info);
    if (AVG_Started()) Result = AVG_GetDBInfo(Info);
    if (Kaspersky_Loaded()) Result = Kaspersky_GetDBInfo(Info, Cache);
    ErrorLogUnit::PerformanceLogging(rtl::GetTickCount() - Start, "AVGetDBInfo", false);
  } catch (...) {
  }
  return Result;
}

}  // namespace AVPluginUnit
