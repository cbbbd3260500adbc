#pragma once
// FastLoggingUnit: the process-wide fast logger. With the setting
// `FastFileLogging` the log writer (`CommandUnit::DoLog`) opens no log file
// itself: it hands every prepared line, with its time stamp and log kind, to
// `globalFastLogger()`. In every service but the control service the lines
// are collected in memory and a background thread (the shipping thread)
// sends them in batches to the control service with pipe command 4130; in
// the control service a background thread (the writing thread) writes the
// lines of all services into the daily log files every two seconds, sorted
// by time. So only one process writes the log files and no service waits
// for the disk.
//
// Lines stay in memory at least two seconds in the control service, so that
// lines arriving late from other services are still written in time order;
// each line goes to the file of the day of its own time stamp.
//
// Close-down: `Terminate` makes the logger refuse further lines and lets its
// thread hand on what it still holds before it ends: the writing thread
// writes every line left, the shipping thread offers its lines to the
// control service a few more times and, when they are not taken, writes
// them into the daily files itself. No wait here is without an end.
//
// Wire message (the single parameter of pipe command 4130), first byte the
// command:
// - 3, add lines: entries of a 13-byte header (offset 0, 8 bytes: the time
//   stamp, a little-endian IEEE double of days since 1899-12-30; offset 8,
//   1 byte: the log kind; offset 9, 4 bytes: Size, little-endian) followed
//   by Size bytes of line text (with its CR LF);
// - 4, delete a day's log: 10 bytes, the command, the log kind, the day as
//   a double.
// The control service answers "1" when it took the message.
//
// Lock order: `CS` (the caches) and `WriteCS` (the files) are never held
// together. `DoLog` calls `AddLine` under the named lock `tlLog`, so `CS`
// comes after `tlLog`; nothing here takes `tlLog`.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringBuilder.h"
#include "Components/Lib/ThreadTools.h"
#include "core/CommandUnit.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SyncObjs.h"

namespace FastLoggingUnit {

using CommandUnit::LogTypeCount;
using CommandUnit::TLogType;
using TDateTime = double;

/// Pipe command that carries fast-logger messages to the control service.
inline constexpr int32_t FastLoggingPipeCommand = 4130;
/// Wire commands (first byte of a message).
inline constexpr uint8_t FastLoggingCmdAdd = 3;
inline constexpr uint8_t FastLoggingCmdDelete = 4;
/// Size of the header of one line in an add message.
inline constexpr size_t FastLoggingAddHeaderSize = 13;
/// Size of a delete message.
inline constexpr size_t FastLoggingDeleteSize = 10;
/// Delay between two tries of the shipping thread, and after a batch was
/// taken (ms).
inline constexpr uint32_t FastLoggingRetryDelay = 100;
/// Period of the writing thread (ms).
inline constexpr uint32_t FastLoggingWritePeriod = 2000;
/// How long a line stays in memory in the control service before it is
/// written (seconds).
inline constexpr double FastLoggingHoldSeconds = 2.0;
/// Longest wait for the control service's answer to one message (ms); a
/// batch whose answer does not come is offered again.
inline constexpr uint32_t FastLoggingPipeTimeout = 10000;
/// Tries left to the shipping thread at close-down before it writes the
/// lines itself.
inline constexpr int FastLoggingFinalTries = 3;
/// Largest add message `ExportToString` makes (bytes, a line may pass it);
/// lines beyond it stay for the next message.
inline constexpr size_t FastLoggingMaxMessage = 16 * 1024 * 1024;
/// Most bytes of line text a service holds for the control service (the
/// lines of all kinds collected and not yet taken). While the control
/// service is down the lines beyond it are dropped and counted; the next
/// line of a kind that is taken again is preceded by a note of how many of
/// that kind were dropped. Not applied in the control service, whose lines
/// are written every two seconds. A variable so that tests can lower it.
inline int64_t FastLoggingMaxHeldBytes = 64 * 1024 * 1024;
/// The answer of the control service when it took a message.
inline constexpr std::string_view FastLoggingAccepted = "1";

/// The header of one line in an add message (13 bytes on the wire; this
/// struct is the decoded form).
struct TFastLogingCmdAddStruct {
  TDateTime FDate = 0;
  uint8_t LT = 0;
  int32_t Size = 0;
};

/// One collected line.
class TFastLoggerCacheItem : public rtl::TObject {
 public:
  TFastLoggerCacheItem(std::string_view ALine, TDateTime ADate) : FDate(ADate), Line(ALine) {}
  TDateTime FDate;  ///< the line's time stamp
  std::string Line; ///< the line with its CR LF

  /// True when this item's time is at or after FDate_.
  bool IsNewerThan(TDateTime FDate_) const { return FDate >= FDate_; }
  bool IsNewerThan(const TFastLoggerCacheItem& Item) const { return FDate >= Item.FDate; }
  /// Appends the item's 13-byte header (kind lt) and its text to SBuilder.
  /// SBuffer is scratch space kept between calls.
  void Serialize(StringBuilderUnit::StringBuilder& SBuilder, TLogType lt, std::string& SBuffer) const;
};

/// The lines of one log kind, in ascending time; lines of equal time keep
/// their arrival order. Owns its items. Not locked: the logger's `CS`
/// guards it.
class TFastLoggerCache {
 public:
  TFastLoggerCache() = default;
  ~TFastLoggerCache();
  TFastLoggerCache(const TFastLoggerCache&) = delete;
  TFastLoggerCache& operator=(const TFastLoggerCache&) = delete;

  /// Takes a line: appended when at or after the last item's time (the
  /// common case), in front when before the first, else sorted in.
  void EnlistLine(std::string_view Line, TDateTime FDate);
  /// Inserts Item (taking it) after every item at or before its time; the
  /// list holds at least two items and Item lies between the first and last.
  void SortIn(TFastLoggerCacheItem* Item);
  /// The text of every item older than OlderThanDate (in order), those
  /// items removed and freed.
  std::string CutString(TDateTime OlderThanDate);
  /// Frees every item.
  void Clear();
  /// Frees the first Count items (all when Count >= `Size`).
  void DropFirst(int Count);
  /// Cursor over the items in order; null at the end.
  TFastLoggerCacheItem* FindFirst();
  TFastLoggerCacheItem* FindNext();
  bool IsEmpty() const { return Len == 0 && OrderedList.Count() == 0; }
  /// Number of items.
  int Size() const { return OrderedList.Count(); }
  /// Bytes of line text held.
  int64_t Length() const { return Len; }

 private:
  TFastLoggerCacheItem* Item(int Index) const {
    return static_cast<TFastLoggerCacheItem*>(OrderedList.Objects(Index));
  }
  int Iterator = 0;
  int64_t Len = 0;
  ObjectCollection::TObjectCollection OrderedList;
};

class TFastLogger;

/// Background thread outside the control service: ships the lines.
class TProcessingThread : public ThreadTools::TSafeThread {
 public:
  explicit TProcessingThread(TFastLogger& AParentLogger)
      : TSafeThread(false), ParentLogger(AParentLogger) {}
  ~TProcessingThread() override;

 protected:
  void Execute() override;

 private:
  TFastLogger& ParentLogger;
};

/// Background thread of the control service: writes the lines.
class TWritingThread : public ThreadTools::TSafeThread {
 public:
  explicit TWritingThread(TFastLogger& AParentLogger) : TSafeThread(false), ParentLogger(AParentLogger) {}
  ~TWritingThread() override;

 protected:
  void Execute() override;

 private:
  TFastLogger& ParentLogger;
};

/// Sends one wire message to the control service; true when it answered
/// "1". The default sends pipe command 4130 (single form, time-out
/// `FastLoggingPipeTimeout`) over a pipe client kept between calls.
using TFastLoggingSender = std::function<bool(const std::string& Data)>;

class TFastLogger {
 public:
  TFastLogger();
  /// `Terminate(true)`, then frees the caches.
  ~TFastLogger();
  TFastLogger(const TFastLogger&) = delete;
  TFastLogger& operator=(const TFastLogger&) = delete;

  /// Stops taking lines and ends the thread (waking it); with Waiting, waits
  /// until it has ended. The thread hands on what it holds before it ends
  /// (see the module note); when no thread was started, that is done here.
  /// A second call only waits when asked to.
  void Terminate(bool Waiting);

  /// Enlists one line of kind lType (Line with its CR LF). The first line
  /// starts the thread: the writing thread in the control service
  /// (`CurrentServiceType` = control), else the shipping thread. False
  /// (line not taken) after `Terminate` or for a kind outside the
  /// enumeration. Never raises.
  bool AddLine(TLogType lType, std::string_view Line, TDateTime FDate) noexcept;
  /// Control service: carries out a received wire message. Add: every entry
  /// with its own kind and time stamp; a time stamp that is not a finite
  /// date of years 1 to 9999 takes the time of arrival; an entry of an
  /// unknown kind is skipped. Delete: `DeleteLog` of the kind and day,
  /// whose result is returned. Returns false for a malformed message (empty,
  /// unknown command, a delete shorter than 10 bytes or of an unknown kind
  /// or no date, an entry whose size is negative or runs past the end, a
  /// tail shorter than a header: the entries before it are kept) and when
  /// lines were refused after `Terminate`. Never raises.
  bool AddString(std::string_view Data) noexcept;

  /// The add message of everything collected, kind by kind in ordinal order
  /// and in time order within a kind; the caches are emptied. A message
  /// stops once it has reached `FastLoggingMaxMessage` bytes: the lines not
  /// in it stay for the next one. Empty (and `Event` reset) when nothing
  /// was collected.
  void ExportToString(std::string& Result);
  /// The same, waiting for lines when there are none; returns empty only
  /// when the logger is terminated.
  void WaitExport(std::string& Result);
  /// Per kind, the text of all lines older than OlderThanTime, removed from
  /// the caches. True when any kind had such lines (else `Event` is reset).
  bool ExportToData(std::array<std::string, LogTypeCount>& Arr, TDateTime OlderThanTime);

  /// Writes Data to the kind's file of the day of FDate (opened on the first
  /// write: `GetLogTypePath` + "yyyymmdd" + ".log", through `GetFreeLogName`
  /// with `LogRotation` > 0; a file of another day open for the kind is
  /// closed first). With `LogRotation` > 0 the file is closed once its size
  /// in whole KiB exceeds `LogRotation`, so the next write opens the next
  /// name. True when every byte was written. Never raises.
  bool WriteLog(TLogType lt, std::string_view Data, TDateTime FDate) noexcept;
  /// Closes the kind's file when it is open (under `WriteCS` with DoLock).
  void CloseLog(TLogType lt, bool DoLock);
  /// Closes every open file.
  void CloseAllLogs();
  /// Replaces a dated file name by the rotation name in use, on this
  /// logger's own rotation indexes. Call under `WriteCS`.
  void GetFreeLogName(TLogType LogType, std::string& FileName);
  /// Deletes the kind's log files of the day of FDate. Control service: the
  /// kind's open file is closed first; with `LogRotation` >= 1 the rotation
  /// names of index 0, 1, 2 ... are deleted until one does not exist, else
  /// the base name; true when a file was deleted. Other services: sends the
  /// delete message to the control service; true when it answered "1".
  bool DeleteLog(TLogType lt, TDateTime FDate);

  /// One pass of the writing thread at time Now: the lines older than Now
  /// minus two seconds are written (each to the file of its own day). When
  /// the day of that time differs from LastDay, the pass is a day change:
  /// only lines before the new day's start are written, every file is
  /// closed afterwards and LastDay becomes the new day. Used by the thread;
  /// callable directly.
  void WritePass(TDateTime Now, TDateTime& LastDay);
  /// Writes every line still collected, each to the file of its own day,
  /// and closes the files. The writing thread's last step; also the
  /// shipping thread's when the control service did not take its lines.
  void WriteAll();

  /// Puts Sender in place of the pipe to the control service (tests, and
  /// hosts that carry the messages otherwise); an empty one restores the
  /// pipe. Set it before the first line.
  void SetSender(TFastLoggingSender Sender);
  /// Sends Data with the sender in use.
  bool SendToControl(const std::string& Data);

  bool Terminated() const { return FTerminated.load(); }
  /// Lines dropped so far because `FastLoggingMaxHeldBytes` was reached.
  int64_t DroppedLines() const { return FDroppedTotal.load(); }
  /// Whether one of the threads has been started.
  bool ProcessingThreadStarted() const;

 private:
  friend class TProcessingThread;
  friend class TWritingThread;
  /// After the thread: writes (control service) or ships, and when not
  /// taken writes, every line still held.
  void HandOnRest();
  /// Sleeps Ms or until `Terminate`; true when terminated.
  bool SleepUnlessTerminated(uint32_t Ms);
  /// Imports an add message into the caches whatever the state (the
  /// shipping thread's own batch at close-down).
  bool ImportAdd(std::string_view Data, bool Force);
  /// Enlists under CS (Force: also after `Terminate`, and starts no
  /// thread); sets Event outside the control service when the cache was
  /// empty. Answers whether the line was taken; Start whether the caller
  /// must start the thread.
  bool Enlist(TLogType lType, std::string_view Line, TDateTime FDate, bool Force, bool& Start);
  void StartThread();
  /// Cuts, per kind and per day, the lines older than OlderThanTime.
  struct TDayText {
    TLogType Kind;
    TDateTime Day;
    std::string Text;
  };
  std::vector<TDayText> CutByDay(TDateTime OlderThanTime);
  void WriteDays(const std::vector<TDayText>& Days);

  std::array<TFastLoggerCache, LogTypeCount> Caches;
  mutable rtl::TCriticalSection CS;
  rtl::TCriticalSection WriteCS;

  // `Event`: set when a cache turns non-empty outside the control service
  // and by `Terminate`; guarded by EventLock.
  std::mutex EventLock;
  std::condition_variable EventChanged;
  bool Event = false;
  // Wakes the threads' sleeps at `Terminate`.
  std::mutex SleepLock;
  std::condition_variable SleepChanged;

  std::mutex ThreadLock;  // guards the two thread pointers and their start
  ThreadTools::TSafeThreadPtr<TProcessingThread> ProcessingThread;
  ThreadTools::TSafeThreadPtr<TWritingThread> WritingThread;
  bool FProcessingThreadStarted = false;  // under CS

  std::array<rtl::TFileRec, LogTypeCount> FileHandles;  // under WriteCS
  std::array<int64_t, LogTypeCount> FileSizes{};
  std::array<TDateTime, LogTypeCount> FileDays{};
  std::array<int32_t, LogTypeCount> LogRotationIndices{};

  std::mutex SenderLock;
  TFastLoggingSender Sender;
  std::atomic<bool> FTerminated{false};
  // Lines dropped per kind since the last note of them (under CS), and in all.
  std::array<int64_t, LogTypeCount> FDropped{};
  std::atomic<int64_t> FDroppedTotal{0};
};

/// The process-wide fast logger: made on first use and kept to the end of
/// the process, whose exit lets it hand on what it holds (`Terminate(true)`).
TFastLogger& globalFastLogger();

/// Close-down: `Terminate(true)` of the process-wide logger when it was
/// made. Later lines of `DoLog` go to the files directly.
void DoneFastLoggingUnit();

}  // namespace FastLoggingUnit
