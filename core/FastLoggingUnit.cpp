/*
 * Gathers log lines in memory, one time-ordered cache per log type, and brings them into daily
 * files. In the control service a writing thread cuts out lines that have been held long enough
 * and writes them. In other services a processing thread packs lines into a binary message for the
 * control service; AddString reads such messages. The first line accepted starts the thread. CS
 * guards the caches, WriteCS the files and EventLock the wake-up flag; EventLock is taken inside
 * CS, not the reverse. On termination the remaining lines are handed on or written locally.
 */
#include "core/FastLoggingUnit.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"

namespace FastLoggingUnit {

using StructureUnit::MailServer;

namespace {

/// Range of time stamps taken from the wire: years 1 to 9999.
constexpr TDateTime MinWireDate = -693593.0;
// ValidDate excludes this bound, which is the day after 31 December 9999.
constexpr TDateTime MaxWireDate = 2958466.0;
constexpr TDateTime SecondsPerDay = 86400.0;

// Read at each call. The service type must be set before the first line is logged, because it
// decides which of the two threads is started.
bool IsControlService() {
  return ServicesFuncUnit::CurrentServiceType == ServicesFuncUnit::stControl;
}

// NaN and infinities are refused first, as they would upset the time order of the caches and the
// rounding to a day.
bool ValidDate(TDateTime D) { return std::isfinite(D) && D >= MinWireDate && D < MaxWireDate; }

void PutLE64(std::string& S, uint64_t V) {
  for (int I = 0; I < 8; ++I) S += static_cast<char>((V >> (8 * I)) & 0xFF);
}
// Bytes go out lowest first whatever the machine's own order: 258 is written as 2, 1, 0, 0.
void PutLE32(std::string& S, uint32_t V) {
  for (int I = 0; I < 4; ++I) S += static_cast<char>((V >> (8 * I)) & 0xFF);
}
// There is no range check here; the caller makes sure that eight bytes follow At. The cast to
// uint8_t keeps a byte above 127 from spreading its sign into the higher bits.
uint64_t GetLE64(std::string_view S, size_t At) {
  uint64_t V = 0;
  for (int I = 7; I >= 0; --I) V = (V << 8) | static_cast<uint8_t>(S[At + I]);
  return V;
}
uint32_t GetLE32(std::string_view S, size_t At) {
  uint32_t V = 0;
  for (int I = 3; I >= 0; --I) V = (V << 8) | static_cast<uint8_t>(S[At + I]);
  return V;
}

/// The default way to the control service: pipe command 4130 over a pipe
/// client kept between calls, freed after a failed exchange.
struct TPipeSender {
  // Held for the whole exchange, so threads that send at the same time take turns on the one pipe.
  std::mutex Lock;
  std::unique_ptr<PipeUnit::TPipeClient> Pipe;
  bool Send(const std::string& Data) {
    std::lock_guard<std::mutex> G(Lock);
    std::string Answer;
    const bool Ok = PipeUnit::SendServicePipeCommand(ServicesFuncUnit::stControl, FastLoggingPipeCommand, Answer, Data, "", "",
                                                     "", "", "", "", "", &Pipe, FastLoggingPipeTimeout, nullptr, true);
    // Any other answer counts as a failure too, so the caller keeps its data and offers it again.
    if (Ok && Answer == FastLoggingAccepted) return true;
    Pipe.reset();
    return false;
  }
};

TFastLoggingSender MakePipeSender() {
  // Copies of the returned sender share this object, and with it the pipe and its lock.
  auto S = std::make_shared<TPipeSender>();
  return [S](const std::string& Data) { return S->Send(Data); };
}

}  // namespace

// ============================================================================
// Items and caches
// ============================================================================

void TFastLoggerCacheItem::Serialize(StringBuilderUnit::StringBuilder& SBuilder, TLogType lt,
                                     std::string& SBuffer) const {
  // SBuffer is scratch space that the caller reuses from item to item. The header takes 8 + 1 + 4
  // = 13 bytes: time, type and text length, in the order in which ImportAdd reads them.
  SBuffer.clear();
  PutLE64(SBuffer, std::bit_cast<uint64_t>(FDate));
  SBuffer += static_cast<char>(lt);
  PutLE32(SBuffer, static_cast<uint32_t>(Line.size()));
  SBuilder.Append(std::string_view(SBuffer));
  SBuilder.Append(std::string_view(Line));
}

TFastLoggerCache::~TFastLoggerCache() { Clear(); }

// A line newer than the last goes to the end, and one not newer than the first goes to the front.
// What is left for SortIn lies between two existing items, so its search can count on at least
// two.
void TFastLoggerCache::EnlistLine(std::string_view Line, TDateTime FDate) {
  auto* New = new TFastLoggerCacheItem(Line, FDate);
  const int Count = OrderedList.Count();
  if (Count == 0 || New->IsNewerThan(*Item(Count - 1)))
    OrderedList.Add(New);
  else if (!New->IsNewerThan(*Item(0)))
    OrderedList.Insert(0, New);
  else
    SortIn(New);
  Len += static_cast<int64_t>(Line.size());
}

void TFastLoggerCache::SortIn(TFastLoggerCacheItem* New) {
  // Invariant: item(Low) is at or before New, item(High) after it.
  int Low = 0;
  int High = OrderedList.Count() - 1;
  // With the times 1, 3, 5, 7 and a new 4, the middle item 3 moves Low to 1, then 5 moves High to
  // 2, and the line goes in at index 2.
  while (High - Low > 1) {
    const int Middle = (Low + High) / 2;
    if (!New->IsNewerThan(*Item(Middle)))
      High = Middle;
    else
      Low = Middle;
  }
  OrderedList.Insert(Low + 1, New);
}

std::string TFastLoggerCache::CutString(TDateTime OlderThanDate) {
  std::string Result;
  int Count = 0;
  const int Total = OrderedList.Count();
  // Stopping at the first newer item is enough because the list is in time order.
  while (Count < Total && !Item(Count)->IsNewerThan(OlderThanDate)) {
    Result += Item(Count)->Line;
    ++Count;
  }
  // Items are dropped once the text is complete, so a failed allocation while joining leaves the
  // cache as it was.
  DropFirst(Count);
  return Result;
}

void TFastLoggerCache::DropFirst(int Count) {
  const int Total = OrderedList.Count();
  if (Count <= 0) return;
  if (Count >= Total) {
    Clear();
    return;
  }
  // The items to keep are set aside and put back after the list is emptied, so the list is rebuilt
  // once instead of shifting for each dropped item.
  std::vector<TFastLoggerCacheItem*> Rest;
  Rest.reserve(static_cast<size_t>(Total - Count));
  for (int I = 0; I < Total; ++I) {
    TFastLoggerCacheItem* It = Item(I);
    if (I < Count) {
      Len -= static_cast<int64_t>(It->Line.size());
      delete It;
    } else {
      Rest.push_back(It);
    }
  }
  OrderedList.Clear();
  for (TFastLoggerCacheItem* It : Rest) OrderedList.Add(It);
  if (Len < 0) Len = 0;
  // Positions have shifted, so a walk has to begin again with FindFirst.
  Iterator = 0;
}

void TFastLoggerCache::Clear() {
  OrderedList.ClearAndFree();
  Len = 0;
  Iterator = 0;
}

TFastLoggerCacheItem* TFastLoggerCache::FindFirst() {
  Iterator = 0;
  return FindNext();
}

// There is one position per cache, hence one walk at a time; the logger's walks hold CS
// throughout.
TFastLoggerCacheItem* TFastLoggerCache::FindNext() {
  if (Iterator >= OrderedList.Count()) return nullptr;
  return Item(Iterator++);
}

// ============================================================================
// Threads
// ============================================================================

TProcessingThread::~TProcessingThread() = default;

void TProcessingThread::Execute() {
  std::string Pending;
  while (!Terminated() && !ParentLogger.Terminated()) {
    if (Pending.empty()) {
      ParentLogger.WaitExport(Pending);
      if (Pending.empty()) continue;  // terminated
    }
    // Pending is no longer in the caches, so it is kept here until it has been taken. A refused
    // batch is offered again before newer lines are fetched.
    if (ParentLogger.SendToControl(Pending)) Pending.clear();
    ParentLogger.SleepUnlessTerminated(FastLoggingRetryDelay);
  }
  // Close-down: offer what is left a few more times; what the control
  // service does not take is written here, so that no line is lost.
  if (!Pending.empty()) {
    bool Taken = false;
    for (int Try = 0; Try < FastLoggingFinalTries && !Taken; ++Try) {
      if (Try > 0) std::this_thread::sleep_for(std::chrono::milliseconds(FastLoggingRetryDelay));
      Taken = ParentLogger.SendToControl(Pending);
    }
    if (!Taken) {
      // The forced import puts the batch back although the logger has terminated, and WriteAll
      // then writes it together with whatever the caches still hold.
      ParentLogger.ImportAdd(Pending, true);
      ParentLogger.WriteAll();
      return;
    }
  }
  ParentLogger.HandOnRest();
}

TWritingThread::~TWritingThread() = default;

void TWritingThread::Execute() {
  TDateTime LastDay = std::floor(CommandUnit::LogClockNow());
  while (!Terminated() && !ParentLogger.Terminated()) {
    ParentLogger.WritePass(CommandUnit::LogClockNow(), LastDay);
    if (ParentLogger.SleepUnlessTerminated(FastLoggingWritePeriod)) break;
  }
  // The last pass also writes the lines that are younger than the hold time.
  ParentLogger.WriteAll();
}

// ============================================================================
// The logger
// ============================================================================

TFastLogger::TFastLogger() : Sender(MakePipeSender()) {}

TFastLogger::~TFastLogger() {
  // Terminate takes ThreadLock itself, so it has to finish before the lock is taken below. It also
  // joins the thread, which uses this object, before the members go.
  Terminate(true);
  std::lock_guard<std::mutex> G(ThreadLock);
  ProcessingThread.reset();
  WritingThread.reset();
  CloseAllLogs();
  for (TFastLoggerCache& C : Caches) C.Clear();
}

bool TFastLogger::ProcessingThreadStarted() const {
  CS.Acquire();
  const bool R = FProcessingThreadStarted;
  CS.Release();
  return R;
}

void TFastLogger::SetSender(TFastLoggingSender ASender) {
  std::lock_guard<std::mutex> G(SenderLock);
  Sender = ASender ? std::move(ASender) : MakePipeSender();
}

bool TFastLogger::SendToControl(const std::string& Data) {
  TFastLoggingSender S;
  {
    std::lock_guard<std::mutex> G(SenderLock);
    // The sender is copied and then called without the lock, so a slow send does not hold up
    // SetSender.
    S = Sender;
  }
  try {
    return S(Data);
  } catch (...) {
    return false;
  }
}

bool TFastLogger::SleepUnlessTerminated(uint32_t Ms) {
  std::unique_lock<std::mutex> L(SleepLock);
  // The condition makes a stray wake-up go back to waiting and lets a termination that came
  // earlier end the pause at once.
  SleepChanged.wait_for(L, std::chrono::milliseconds(Ms), [this] { return FTerminated.load(); });
  return FTerminated.load();
}

void TFastLogger::Terminate(bool Waiting) {
  // Set under CS, so an Enlist that has already passed its check finishes storing its line first.
  // After this, unforced lines are refused.
  CS.Acquire();
  FTerminated.store(true);
  CS.Release();
  {
    std::lock_guard<std::mutex> L(EventLock);
    Event = true;
  }
  EventChanged.notify_all();
  {
    // Taking the lock for a moment waits out a sleeper that has tested FTerminated but is not yet
    // waiting. Without it the notification could be missed and the pause would run its full time.
    std::lock_guard<std::mutex> L(SleepLock);
  }
  SleepChanged.notify_all();

  std::lock_guard<std::mutex> G(ThreadLock);
  // StartThread makes one thread or the other, not both.
  ThreadTools::TSafeThread* Thread = ProcessingThread ? static_cast<ThreadTools::TSafeThread*>(ProcessingThread.get())
                                                      : static_cast<ThreadTools::TSafeThread*>(WritingThread.get());
  if (Thread) {
    Thread->Terminate();
    if (!Waiting) return;
    try {
      // ThreadLock is held during the join, so the threads must not take it. Their close-down
      // imports with Force, which bypasses AddLine and thus StartThread.
      Thread->WaitFor();
    } catch (...) {
    }
    ProcessingThread.reset();  // joined, so its end is seen by the close-down
    WritingThread.reset();
  }
  // A thread stopped before it ran, or none made: hand on here whatever is
  // still held (nothing when the thread did it).
  HandOnRest();
}

void TFastLogger::HandOnRest() {
  if (IsControlService()) {
    WriteAll();
    return;
  }
  std::string Rest;
  ExportToString(Rest);
  // One message holds a limited amount, so batches are drawn until the caches are empty. The first
  // batch that stays refused is put back and everything left is written locally, without trying
  // the later ones.
  while (!Rest.empty()) {
    bool Taken = false;
    for (int Try = 0; Try < FastLoggingFinalTries && !Taken; ++Try) {
      if (Try > 0) std::this_thread::sleep_for(std::chrono::milliseconds(FastLoggingRetryDelay));
      Taken = SendToControl(Rest);
    }
    if (!Taken) {
      ImportAdd(Rest, true);
      WriteAll();
      return;
    }
    ExportToString(Rest);
  }
}

bool TFastLogger::Enlist(TLogType lType, std::string_view Line, TDateTime FDate, bool Force, bool& Start) {
  // Start becomes true for the one caller that has to start the thread once CS is released.
  Start = false;
  if (static_cast<int>(lType) >= LogTypeCount) return false;
  if (!std::isfinite(FDate)) FDate = CommandUnit::LogClockNow();
  CS.Acquire();
  if (!Force && FTerminated.load()) {
    CS.Release();
    return false;
  }
  TFastLoggerCache& Cache = Caches[lType];
  const bool WasEmpty = Cache.IsEmpty();
  if (!Force && !IsControlService()) {
    // The control service is not taking the lines: memory stays bounded,
    // and what could not be kept is counted.
    int64_t Held = 0;
    for (const TFastLoggerCache& C : Caches) Held += C.Length();
    // The bound covers the text of all log types together. If it were 1000 bytes with 900 held, a
    // line of 100 would still fit and one of 101 would be dropped and counted.
    if (Held + static_cast<int64_t>(Line.size()) > FastLoggingMaxHeldBytes) {
      ++FDropped[lType];
      ++FDroppedTotal;
      CS.Release();
      return false;
    }
  }
  try {
    // The count goes in as a line of its own as soon as a line of this type is accepted again. It
    // is set to zero after that note is stored, so a failure keeps it.
    if (FDropped[lType] > 0) {
      Cache.EnlistLine(std::to_string(FDropped[lType]) +
                           " log lines dropped: the control service did not take them in time\r\n",
                       FDate);
      FDropped[lType] = 0;
    }
    Cache.EnlistLine(Line, FDate);
  } catch (...) {
    CS.Release();
    return false;
  }
  // The flag needs setting only when this cache was empty: ExportToString clears it solely after
  // finding all caches empty, so a line still waiting has left it set. The control service's
  // thread does not wait for it.
  if (WasEmpty && !IsControlService()) {
    std::lock_guard<std::mutex> L(EventLock);
    Event = true;
    EventChanged.notify_all();
  }
  // Forced lines come in at close-down, when no new thread may be started.
  if (!Force && !FProcessingThreadStarted) {
    FProcessingThreadStarted = true;
    Start = true;
  }
  CS.Release();
  return true;
}

bool TFastLogger::AddLine(TLogType lType, std::string_view Line, TDateTime FDate) noexcept {
  try {
    bool Start = false;
    if (!Enlist(lType, Line, FDate, false, Start)) return false;
    // Called after CS is released: StartThread takes CS while it holds ThreadLock, and Terminate
    // nests them the same way, so the opposite order could deadlock.
    if (Start) StartThread();
    return true;
  } catch (...) {
    return false;
  }
}

void TFastLogger::StartThread() {
  std::lock_guard<std::mutex> G(ThreadLock);
  // Terminate may have run since the line was stored. No thread is made then, because Terminate
  // itself hands on what the caches hold.
  if (FTerminated.load() || ProcessingThread || WritingThread) return;
  try {
    if (IsControlService())
      WritingThread = ThreadTools::MakeSafeThread<TWritingThread>(*this);
    else
      ProcessingThread = ThreadTools::MakeSafeThread<TProcessingThread>(*this);
  } catch (...) {
    // No thread: the next line tries again.
    CS.Acquire();
    FProcessingThreadStarted = false;
    CS.Release();
  }
}

bool TFastLogger::ImportAdd(std::string_view Data, bool Force) {
  if (Data.empty() || static_cast<uint8_t>(Data[0]) != FastLoggingCmdAdd) return false;
  bool Ok = true;
  size_t At = 1;
  // At does not pass the end of Data, so the subtraction cannot wrap. A message with one line of 4
  // bytes has 1 + 13 + 4 = 18 bytes, and At goes from 1 to 14 to 18.
  while (Data.size() - At >= FastLoggingAddHeaderSize) {
    TFastLogingCmdAddStruct H;
    H.FDate = std::bit_cast<TDateTime>(GetLE64(Data, At));
    H.LT = static_cast<uint8_t>(Data[At + 8]);
    H.Size = static_cast<int32_t>(GetLE32(Data, At + 9));
    At += FastLoggingAddHeaderSize;
    // The length is compared with what is left instead of being added to At first. A bad length
    // ends the import; the records before it stay stored.
    if (H.Size < 0 || static_cast<size_t>(H.Size) > Data.size() - At) return false;
    const std::string_view Text = Data.substr(At, static_cast<size_t>(H.Size));
    At += static_cast<size_t>(H.Size);
    // The text has been stepped over already, so a record of an unknown type is skipped without
    // spoiling the next one or the result.
    if (H.LT >= LogTypeCount) continue;
    if (!ValidDate(H.FDate)) H.FDate = CommandUnit::LogClockNow();
    const TLogType Kind = static_cast<TLogType>(H.LT);
    if (Force) {
      bool Start = false;
      Enlist(Kind, Text, H.FDate, true, Start);
    } else if (!AddLine(Kind, Text, H.FDate)) {
      Ok = false;
    }
  }
  // Bytes left over that are too few for another header also make the result false.
  return Ok && At == Data.size();
}

bool TFastLogger::AddString(std::string_view Data) noexcept {
  try {
    if (Data.empty()) return false;
    const uint8_t Cmd = static_cast<uint8_t>(Data[0]);
    if (Cmd == FastLoggingCmdAdd) return ImportAdd(Data, false);
    if (Cmd == FastLoggingCmdDelete) {
      // A delete message is the command byte, the type at offset 1 and the day as eight bytes from
      // offset 2, as DeleteLog builds it.
      if (Data.size() < FastLoggingDeleteSize) return false;
      const uint8_t LT = static_cast<uint8_t>(Data[1]);
      const TDateTime Day = std::bit_cast<TDateTime>(GetLE64(Data, 2));
      if (LT >= LogTypeCount || !ValidDate(Day)) return false;
      return DeleteLog(static_cast<TLogType>(LT), Day);
    }
    return false;
  } catch (...) {
    return false;
  }
}

void TFastLogger::ExportToString(std::string& Result) {
  Result.clear();
  StringBuilderUnit::StringBuilder SB(0);
  std::string SBuffer;
  // Starts at 1 for the command byte.
  size_t Bytes = 1;
  bool Any = false;
  CS.Acquire();
  try {
    for (int K = 0; K < LogTypeCount && Bytes < FastLoggingMaxMessage; ++K) {
      TFastLoggerCache& Cache = Caches[K];
      int Taken = 0;
      // The limit is tested before an item is added, so the last one may carry the message past
      // it. That also lets a line longer than the limit through instead of blocking the queue.
      for (TFastLoggerCacheItem* It = Cache.FindFirst(); It && Bytes < FastLoggingMaxMessage; It = Cache.FindNext()) {
        It->Serialize(SB, static_cast<TLogType>(K), SBuffer);
        Bytes += FastLoggingAddHeaderSize + It->Line.size();
        ++Taken;
      }
      if (Taken > 0) {
        Any = true;
        if (Taken >= Cache.Size())
          Cache.Clear();
        else
          Cache.DropFirst(Taken);
      }
    }
    // Enlist sets the flag while it holds CS, so clearing it under the same lock cannot wipe out
    // the signal of a line that has just arrived.
    if (!Any) {
      std::lock_guard<std::mutex> L(EventLock);
      Event = false;
    }
  } catch (...) {
    CS.Release();
    throw;
  }
  CS.Release();
  if (Any) {
    Result.reserve(Bytes);
    Result += static_cast<char>(FastLoggingCmdAdd);
    Result += SB.ToString();
  }
}

void TFastLogger::WaitExport(std::string& Result) {
  ExportToString(Result);
  while (Result.empty() && !FTerminated.load()) {
    {
      std::unique_lock<std::mutex> L(EventLock);
      // The flag may still be set after the caches were drained. The next export then finds
      // nothing, clears it, and the loop comes back here to wait.
      EventChanged.wait(L, [this] { return Event || FTerminated.load(); });
    }
    ExportToString(Result);
  }
}

bool TFastLogger::ExportToData(std::array<std::string, LogTypeCount>& Arr, TDateTime OlderThanTime) {
  bool Any = false;
  CS.Acquire();
  for (int K = 0; K < LogTypeCount; ++K) {
    Arr[K] = Caches[K].CutString(OlderThanTime);
    if (!Arr[K].empty()) Any = true;
  }
  if (!Any) {
    std::lock_guard<std::mutex> L(EventLock);
    Event = false;
  }
  CS.Release();
  return Any;
}

std::vector<TFastLogger::TDayText> TFastLogger::CutByDay(TDateTime OlderThanTime) {
  std::vector<TDayText> Result;
  CS.Acquire();
  try {
    for (int K = 0; K < LogTypeCount; ++K) {
      TFastLoggerCache& Cache = Caches[K];
      for (TFastLoggerCacheItem* First = Cache.FindFirst(); First && !First->IsNewerThan(OlderThanTime);
           First = Cache.FindFirst()) {
        const TDateTime Day = std::floor(First->FDate);
        // The cut ends at the next midnight, so one text belongs to one daily file. With lines at
        // 45000.9 and 45001.1 and the bound 45001.5, the first cut ends at 45001 and the second at
        // 45001.5.
        std::string Text = Cache.CutString(std::min(OlderThanTime, Day + 1));
        if (Text.empty()) break;  // cannot happen; guards the loop
        Result.push_back({static_cast<TLogType>(K), Day, std::move(Text)});
      }
    }
    if (Result.empty()) {
      std::lock_guard<std::mutex> L(EventLock);
      Event = false;
    }
  } catch (...) {
    CS.Release();
    throw;
  }
  CS.Release();
  return Result;
}

void TFastLogger::WriteDays(const std::vector<TDayText>& Days) {
  for (const TDayText& D : Days) WriteLog(D.Kind, D.Text, D.Day);
}

void TFastLogger::WritePass(TDateTime Now, TDateTime& LastDay) {
  // Time stamps count days, hence the division by the seconds of a day. Holding lines back for a
  // while lets late ones from other services still be sorted in.
  TDateTime Relevant = Now - FastLoggingHoldSeconds / SecondsPerDay;
  const TDateTime Day = std::floor(Relevant);
  const bool DayChange = Day != LastDay;
  // At a day change the cut is moved back to midnight, so the old day is written out before its
  // files are closed. With LastDay 45000 and Relevant 45001.2 it falls at 45001, and the new day's
  // lines wait for the next pass.
  if (DayChange) Relevant = Day;
  WriteDays(CutByDay(Relevant));
  if (DayChange) {
    CloseAllLogs();
    LastDay = Day;
  }
}

void TFastLogger::WriteAll() {
  // With an infinite bound no line is held back, and CutByDay still splits the text at midnight.
  WriteDays(CutByDay(std::numeric_limits<TDateTime>::infinity()));
  CloseAllLogs();
}

// ---- Files ------------------------------------------------------------------------

void TFastLogger::GetFreeLogName(TLogType LogType, std::string& FileName) {
  if (static_cast<int>(LogType) >= LogTypeCount) return;
  CommandUnit::GetFreeLogName(LogRotationIndices[LogType], FileName);
}

namespace {
/// The kind's daily file name of Day (without a rotation index).
std::string DailyName(TLogType lt, TDateTime Day) {
  // WriteLog and DeleteLog both take the name from here, so a deletion finds the file that was
  // written for that day.
  std::string Name;
  CommandUnit::GetLogTypePath(lt, Name, StructureUnit::ltNo, false, false, nullptr);
  Name += CommandUnit::LogFileDate(Day);
  Name += ".log";
  return Name;
}
}  // namespace

bool TFastLogger::WriteLog(TLogType lt, std::string_view Data, TDateTime FDate) noexcept {
  if (static_cast<int>(lt) >= LogTypeCount) return false;
  bool Result = false;
  WriteCS.Acquire();
  try {
    const TDateTime Day = std::floor(FDate);
    rtl::TFileRec& F = FileHandles[lt];
    // One file per type is open at a time, so text of another day closes it first.
    if (F.Mode != rtl::fmClosed && FileDays[lt] != Day) CloseLog(lt, false);
    if (F.Mode == rtl::fmClosed) {
      std::string Name = DailyName(lt, Day);
      if (int32_t{MailServer.LogRotation} > 0) GetFreeLogName(lt, Name);
      if (SystemUnit::OpenBinaryFile(F, Name, true, true)) {
        // Counting starts from what the file already holds, so the rotation limit includes text
        // from earlier openings.
        FileSizes[lt] = FileUnit::FileSize64(F);
        if (FileSizes[lt] < 0) FileSizes[lt] = 0;
        FileDays[lt] = Day;
      } else {
        // Clears the pending I/O error so that it is not reported by a later file operation.
        SystemUnit::IOResultReset();
        CloseLog(lt, false);
      }
    }
    if (F.Mode != rtl::fmClosed) {
      uint64_t Written = 0;
      SystemUnit::BlockWriteSafe(F, Data.data(), static_cast<uint64_t>(Data.size()), Written);
      FileSizes[lt] += static_cast<int64_t>(Written);
      Result = Written == Data.size();
      const int32_t Rotation = MailServer.LogRotation;
      // The limit is in units of 1024 bytes: at 100 a file of 102400 bytes stays open and one of
      // 103424 is closed. The test follows the write, so a text is not split between files, and
      // the next write looks for a free name.
      if (Rotation > 0 && FileSizes[lt] / 1024 > Rotation) CloseLog(lt, false);
    }
  } catch (...) {
    SystemUnit::IOResultReset();
    Result = false;
  }
  WriteCS.Release();
  return Result;
}

// DoLock is false for callers that already hold WriteCS.
void TFastLogger::CloseLog(TLogType lt, bool DoLock) {
  if (static_cast<int>(lt) >= LogTypeCount) return;
  if (DoLock) WriteCS.Acquire();
  rtl::TFileRec& F = FileHandles[lt];
  if (F.Mode != rtl::fmClosed) {
    try {
      rtl::CloseFile(F);
    } catch (...) {
    }
    SystemUnit::IOResultReset();
  }
  FileSizes[lt] = 0;
  if (DoLock) WriteCS.Release();
}

void TFastLogger::CloseAllLogs() {
  WriteCS.Acquire();
  for (int K = 0; K < LogTypeCount; ++K) CloseLog(static_cast<TLogType>(K), false);
  WriteCS.Release();
}

bool TFastLogger::DeleteLog(TLogType lt, TDateTime FDate) {
  if (static_cast<int>(lt) >= LogTypeCount || !ValidDate(FDate)) return false;
  // Other services leave the files to the control service and pass the request on; the result is
  // then that of the sending.
  if (!IsControlService()) {
    std::string Data;
    Data += static_cast<char>(FastLoggingCmdDelete);
    Data += static_cast<char>(lt);
    PutLE64(Data, std::bit_cast<uint64_t>(FDate));
    return SendToControl(Data);
  }
  const TDateTime Day = std::floor(FDate);
  const std::string Base = DailyName(lt, Day);
  bool Deleted = false;
  WriteCS.Acquire();
  try {
    // The open file may be the one deleted; the next write opens it again.
    CloseLog(lt, false);
    if (int32_t{MailServer.LogRotation} >= 1) {
      // Rotated files are numbered without gaps from 0, so the first missing name ends the loop. A
      // file that cannot be deleted does not stop it.
      for (int32_t Index = 0;; ++Index) {
        const std::string Name = CommandUnit::GetLogRotationName(Base, Index);
        if (!FileUnit::FileExistsUTF8(Name, true)) break;
        if (FileUnit::DeleteFileUTF8(Name, true)) Deleted = true;
      }
      LogRotationIndices[lt] = 0;
    } else {
      Deleted = FileUnit::DeleteFileUTF8(Base, true);
    }
  } catch (...) {
  }
  WriteCS.Release();
  return Deleted;
}

// ============================================================================
// The process-wide logger
// ============================================================================

namespace {
std::atomic<TFastLogger*> GlobalLogger{nullptr};
std::once_flag GlobalOnce;
}  // namespace

TFastLogger& globalFastLogger() {
  std::call_once(GlobalOnce, [] {
    // The logger is not deleted at exit, just terminated, so code that still logs during exit
    // finds a live object that refuses the line.
    GlobalLogger.store(new TFastLogger());
    std::atexit(&DoneFastLoggingUnit);
  });
  return *GlobalLogger.load();
}

void DoneFastLoggingUnit() {
  // The pointer is null when nothing was ever logged, and then there is nothing to stop.
  if (TFastLogger* L = GlobalLogger.load()) L->Terminate(true);
}

}  // namespace FastLoggingUnit
