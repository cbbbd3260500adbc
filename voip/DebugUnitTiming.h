#pragma once
// DebugUnitTiming: the media path's timing and logging utilities: a stop
// watch over the monotonic high-resolution clock, a real-time log writer
// that collects debug lines in memory and hands them to a debug log from a
// thread of its own (so callers never wait on the file), and a collector of
// per-packet processing times that reports mean, spread and robust maximum.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/NumbersFixedHeap.h"
#include "Components/Lib/ThreadTools.h"

namespace DebugUnit {

struct TDebugStruct;

/// Times steps with the monotonic clock. Not thread-safe.
class TStopWatch {
 public:
  /// Queries the clock; starts at once with startOnCreate.
  explicit TStopWatch(bool startOnCreate = false);

  /// Start stamp := now; running; journal line "start  " and the
  /// microsecond part of the stamp (stamp in us modulo 1,000,000).
  void Start();
  /// Clears the journal, then `Start`.
  void Restart();
  /// Stop stamp := now; not running; journal line Lbl, " ", elapsed us.
  void Stop(std::string_view Lbl = {});
  /// Journal line Lbl, " ", the microsecond part of now, " ", the us since
  /// the start; keeps running.
  void MarkPoint(std::string_view Lbl);
  /// Milliseconds from the start to now, without stopping.
  int64_t ActualMiliseconds() const;

  int64_t GetElapsedTicks() const { return fStopCount - fStartCount; }
  int64_t GetElapsedMiliseconds() const { return GetElapsedTicks() * 1000 / fFrequency; }
  int64_t GetElapsedMicroseconds() const { return GetElapsedTicks() * 1000000 / fFrequency; }
  /// "%d ms." with the elapsed milliseconds.
  std::string GetElapsed() const;
  int64_t GetStartStamp() const { return TicksToMicroseconds(fStartCount); }
  int64_t GetStopStamp() const { return TicksToMicroseconds(fStopCount); }
  bool IsHighResolution() const { return fIsHighResolution; }
  bool IsRunning() const { return fIsRunning; }
  const std::vector<std::string>& Journal() const { return fJournal; }

  /// The current tick stamp.
  int64_t Now() const;

 private:
  int64_t TicksToMicroseconds(int64_t Ticks) const;

  int64_t fFrequency = 1000;
  bool fIsRunning = false;
  bool fIsHighResolution = false;
  int64_t fStartCount = 0;
  int64_t fStopCount = 0;
  std::vector<std::string> fJournal;
};

class TRTLogger;

/// Drains one logger into its debug log.
class TRTLoggerThread : public ThreadTools::TSafeThread {
 public:
  TRTLoggerThread(TRTLogger* Logger, TDebugStruct* ds_);
  TRTLogger* ParentLogger;
  TDebugStruct* ds;

 protected:
  /// Until terminated: `PopWait`, a non-empty text to `DebugUnit::Debug`
  /// (level 2, the descriptor's flags); at the end what is still pending.
  void Execute() override;
};

/// Collects debug text in memory; one writer thread (started with the first
/// line) hands it to the debug log ds in batches. Safe from any thread;
/// `Debug` never waits on the file.
class TRTLogger {
 public:
  /// Keeps ds_ (not owned; it must outlive the logger). No thread yet.
  explicit TRTLogger(TDebugStruct* ds_);
  /// Stops the writer (after it wrote what was pending), when there is one.
  ~TRTLogger();
  TRTLogger(const TRTLogger&) = delete;
  TRTLogger& operator=(const TRTLogger&) = delete;

  /// `Put(sStr)`; always true. No line break is added.
  bool Debug(std::string_view sStr);
  /// Appends the text, starts the writer when there is none, wakes it.
  /// Never raises.
  void Put(std::string_view sStr);
  /// Takes all pending text.
  std::string Pop();
  /// Waits up to `cWaitMs` for text; when some came, waits `cBatchMs` more
  /// (or until stopped) for further lines; then `Pop`.
  std::string PopWait();
  /// Whether the writer thread exists.
  bool HasThread();

  static constexpr int cWaitMs = 60000;
  static constexpr int cBatchMs = 100;

  TDebugStruct* ds;

 private:
  friend class TRTLoggerThread;
  std::mutex CS;
  std::condition_variable Changed;
  std::string LogBuffer;   // guarded by CS
  bool Event = false;      // guarded by CS: text is pending
  bool Stopping = false;   // guarded by CS
  ThreadTools::TSafeThreadPtr<TRTLoggerThread> LogThread;  // guarded by CS
};

/// Statistics of processing times (microseconds), the extremes at both
/// ends left out. Not thread-safe.
class TRTAnalyzer {
 public:
  TRTAnalyzer(int32_t OutlierCount, int32_t StatisticThreshold_);
  void Start() { StopWatch.Restart(); }
  /// Stops the watch and adds its elapsed microseconds.
  void Stop();
  /// Adds one time; past the threshold, reports to `SIPUnit::SIPRTPLogger`
  /// (when there is one) and clears.
  void AddTime(int64_t Time);
  void Clear();
  /// "[thread] Mean=%.2f us, Std=%.2f us, robust max=%d"; empty while no
  /// more times than both outlier counts were added.
  std::string GenerateReport() const;

  int64_t ProcessedCount = 0;
  int32_t StatisticThreshold;
  Numbers::TFixedHeap<int64_t> MaxHeap;
  Numbers::TFixedHeap<int64_t> MinHeap;
  int64_t TimeSum = 0;
  int64_t SquareSum = 0;
  TStopWatch StopWatch;
};

/// "hh:nn:ss.z" of the current local time (milliseconds not padded).
std::string RTLogTime();

}  // namespace DebugUnit

namespace SIPUnit {
/// The process-wide real-time logger of the media path; the hosting service
/// creates it (none: the media path logs nothing).
inline std::atomic<DebugUnit::TRTLogger*> SIPRTPLogger{nullptr};
}  // namespace SIPUnit
