#pragma once
// Error-log facade: lets low-level modules (files, sockets, DNS, the database
// layer, library loaders, formatting) report errors, SQL statements and slow
// operations without knowing the server's log writer. The hosting program
// installs up to three hooks; every report is formatted here and handed to
// the matching hook. With no hook installed a report is dropped and the call
// returns false. No routine here raises on its own.
//
// Also holds `TPerformenceAnalyzer`, a small stopwatch that times named
// stages of one operation and reports the slowest ones.

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <memory>
#include <string_view>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace AnsiStringsUnit {
class TAnsiStringList;
}

namespace ErrorLogUnit {

/// A log hook: receives one zero-terminated 8-bit line and answers whether it
/// took the line. A hook must accept calls from any thread.
using TLoggingProc = bool (*)(const char*);

/// Values of `SQLLogType`: which SQL statements the database layer reports.
inline constexpr int32_t SQLDoNotLog = 0;
inline constexpr int32_t SQLLogEverything = 1;
inline constexpr int32_t SQLLogErrors = 2;
inline constexpr int32_t SQLLogMaintenance = 3;

/// A text setting that the host may set while other threads read it: a
/// copy is taken under a lock on every read and write.
class TSharedText {
 public:
  TSharedText& operator=(std::string_view Value);
  /// A copy of the current text.
  rtl::AnsiString Get() const;
  operator rtl::AnsiString() const { return Get(); }

 private:
  mutable std::mutex FLock;
  rtl::AnsiString FValue;
};

// Module settings; all start empty, zero or null and are set by the host.
/// Receives error lines.
inline std::atomic<TLoggingProc> LoggingProc{nullptr};
/// Receives SQL lines.
inline std::atomic<TLoggingProc> SQLLoggingProc{nullptr};
/// One of SQLDoNotLog, SQLLogEverything, SQLLogErrors, SQLLogMaintenance.
inline std::atomic<int32_t> SQLLogType{0};
/// Receives performance lines.
inline std::atomic<TLoggingProc> PerformanceLoggingProc{nullptr};
/// Seconds; durations above it are reported by `PerformanceLogging`.
inline std::atomic<int32_t> PerformanceThreshold{0};
/// Configured performance-log detail level.
inline std::atomic<uint8_t> PerfLevel{0};
/// Name put in front of SQL and performance lines.
inline TSharedText CurrentServiceName;

/// Hands msg to `LoggingProc`. Returns the hook's answer; false when no hook
/// is installed. Never raises (an exception out of the hook counts as false).
bool ErrorLog(const rtl::AnsiString& msg);
/// Formats msg with Args through `StringUnit::SafeFormat` (never raises for a
/// bad format), then as `ErrorLog(msg)`.
bool ErrorLog(std::string_view msg, rtl::TVarRecs Args);

/// Reports Msg, one space and the exception's message through `ErrorLog`
/// (an exception carrying a stack trace would add CR LF and the trace; the
/// exceptions of this library carry none). RemoteAddr is not used.
void LogException(std::string_view Msg, const std::exception& E,
                  std::string_view RemoteAddr = {});

/// Hands `CurrentServiceName`, a space and msg to `SQLLoggingProc`; false
/// when none is installed.
bool SQLLog(std::string_view msg);
/// The current `SQLLogType`.
int32_t GetSQLLogType();

/// Hands msg to `PerformanceLoggingProc`; false when none is installed.
bool PerformanceLog(std::string_view msg);
/// True when `PerformanceLoggingProc` is installed and `PerfLevel` >= Level.
bool PerformanceLogEnabled(int Level);
/// True when Duration (milliseconds) / 1000 is greater than
/// `PerformanceThreshold` (seconds): 2000 ms is not above 2 s, 2001 ms is.
bool ShouldLogPerformance(int64_t Duration);
/// When performance logging is enabled (level 0) and, without Force, the
/// duration is above the threshold, sends the line
/// `CurrentServiceName` ": " ":" duration Desc to `PerformanceLog`, where the
/// duration is "<ms> ms.  " with Force and "<whole seconds> s.  " without
/// (seconds rounded half to even).
void PerformanceLogging(int64_t Duration, std::string_view Desc, bool Force);

/// Start-up and close-down of the module: the start-up counts its calls, the
/// close-down empties `CurrentServiceName`.
void InitErrorLogUnit();
void DoneErrorLogUnit();

/// Times named stages of one operation. Each stage accumulates the
/// milliseconds between its `Mark` and the next. Belongs to one thread.
class TPerformenceAnalyzer : public rtl::TObject {
 public:
  /// An empty stage list; a non-empty InitialDesc starts that stage.
  explicit TPerformenceAnalyzer(std::string_view InitialDesc = {});
  /// Frees the stage list and its time boxes.
  ~TPerformenceAnalyzer() override;
  TPerformenceAnalyzer(const TPerformenceAnalyzer&) = delete;
  TPerformenceAnalyzer& operator=(const TPerformenceAnalyzer&) = delete;

  /// `Mark(RuleDesc, false)`: closes the current stage and opens RuleDesc.
  void Start(std::string_view RuleDesc);
  /// `Mark("", true)`: adds the time since `StartTick` to the last stage
  /// without opening a new one and without moving `StartTick`.
  void Stop();
  /// Adds now - `StartTick` to the last stage (when there is one); unless
  /// StopOnly, appends stage RuleDesc with time 0 and sets `StartTick` to now.
  void Mark(std::string_view RuleDesc, bool StopOnly);
  /// Up to N stages (0 = all), slowest first (the earlier one on a tie),
  /// each as name ":" milliseconds "ms." ";"; stages with time 0 are left
  /// out. Every reported stage is reset to 0, so a second report right after
  /// is empty.
  rtl::AnsiString Report(int N = 0);

  /// The stages in order: each item a stage name, its object a
  /// `Numbers::TInt64Object` holding the accumulated milliseconds (owned by
  /// the analyzer).
  const AnsiStringsUnit::TAnsiStringList& RulesTimes() const { return *FRulesTimes; }
  /// Tick count (ms) at which the current stage started.
  uint32_t StartTick() const { return FStartTick; }

 private:
  std::unique_ptr<AnsiStringsUnit::TAnsiStringList> FRulesTimes;
  uint32_t FStartTick = 0;
};

}  // namespace ErrorLogUnit
