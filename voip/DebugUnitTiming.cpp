/*
 * Measures short steps with the steady clock, carries log text to a debug log through a background
 * thread, and condenses processing times into one report line. TRTAnalyzer takes times from its
 * stop watch and, once enough are in, sends a report to the process-wide logger. The logger
 * appends text to a buffer in memory, and its thread takes the whole buffer out and passes it to
 * DebugUnit::Debug. Callers and thread share the buffer, the flags and the thread pointer under
 * one mutex, and the log is written outside that lock.
 */
#include "voip/DebugUnitTiming.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "Components/Lib/Numbers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/ThreadOS.h"
#include "voip/DebugUnit.h"

namespace DebugUnit {

// ---- TStopWatch ---------------------------------------------------------------

TStopWatch::TStopWatch(bool startOnCreate) {
  // The monotonic clock is the high-resolution counter here; its ticks are
  // nanoseconds.
  fIsHighResolution = std::chrono::steady_clock::is_steady;
  // Ticks per second, which must match the unit that Now returns, because the elapsed times divide
  // by it.
  fFrequency = fIsHighResolution ? 1000000000 : 1000;
  if (startOnCreate) Start();
}

int64_t TStopWatch::Now() const {
  const auto D = std::chrono::steady_clock::now().time_since_epoch();
  if (fIsHighResolution) return std::chrono::duration_cast<std::chrono::nanoseconds>(D).count();
  return std::chrono::duration_cast<std::chrono::milliseconds>(D).count();
}

// With a frequency of 1,000,000,000, a stamp of 2,500,000,000 ticks gives 2 * 1,000,000 for the
// whole seconds plus 500,000 for the rest, so 2,500,000 us.
int64_t TStopWatch::TicksToMicroseconds(int64_t Ticks) const {
  // Split so that the product cannot overflow for large stamps.
  return (Ticks / fFrequency) * 1000000 + (Ticks % fFrequency) * 1000000 / fFrequency;
}

void TStopWatch::Start() {
  fStartCount = Now();
  fIsRunning = true;
  fJournal.push_back("start  " + std::to_string(TicksToMicroseconds(fStartCount) % 1000000));
}

void TStopWatch::Restart() {
  fJournal.clear();
  Start();
}

void TStopWatch::Stop(std::string_view Lbl) {
  fStopCount = Now();
  fIsRunning = false;
  fJournal.push_back(std::string(Lbl) + " " + std::to_string(GetElapsedMicroseconds()));
}

void TStopWatch::MarkPoint(std::string_view Lbl) {
  const int64_t T = Now();
  fJournal.push_back(std::string(Lbl) + " " + std::to_string(TicksToMicroseconds(T) % 1000000) + " " +
                     std::to_string((T - fStartCount) * 1000000 / fFrequency));
}

int64_t TStopWatch::ActualMiliseconds() const { return (Now() - fStartCount) * 1000 / fFrequency; }

std::string TStopWatch::GetElapsed() const { return std::to_string(GetElapsedMiliseconds()) + " ms."; }

// ---- TRTLogger ------------------------------------------------------------------

TRTLoggerThread::TRTLoggerThread(TRTLogger* Logger, TDebugStruct* ds_)
    : TSafeThread(true), ParentLogger(Logger), ds(ds_) {}

void TRTLoggerThread::Execute() {
  while (!Terminated()) {
    const std::string Text = ParentLogger->PopWait();
    if (!Text.empty()) Debug(Text, ds, 2, 0);
  }
  // Lines put before the logger was stopped still reach the log.
  const std::string Rest = ParentLogger->Pop();
  if (!Rest.empty()) Debug(Rest, ds, 2, 0);
}

TRTLogger::TRTLogger(TDebugStruct* ds_) : ds(ds_) {}

TRTLogger::~TRTLogger() {
  ThreadTools::TSafeThreadPtr<TRTLoggerThread> Thread;
  {
    std::lock_guard<std::mutex> Lock(CS);
    Stopping = true;
    // The pointer is moved out so that WaitFor runs without the lock; the writer needs the same
    // lock in Pop, and waiting while holding it would deadlock.
    Thread = std::move(LogThread);
    if (Thread) Thread->Terminate();
  }
  // Wakes a writer sleeping in PopWait, which could otherwise delay the close-down by up to
  // cWaitMs.
  Changed.notify_all();
  if (Thread) {
    try {
      Thread->WaitFor();
    } catch (...) {
    }
    Thread.reset();
    // A writer stopped before its first round leaves the text to us.
    const std::string Rest = Pop();
    if (!Rest.empty()) DebugUnit::Debug(Rest, ds, 2, 0);
  }
}

bool TRTLogger::Debug(std::string_view sStr) {
  Put(sStr);
  return true;
}

void TRTLogger::Put(std::string_view sStr) {
  try {
    std::lock_guard<std::mutex> Lock(CS);
    if (Stopping) return;
    LogBuffer.append(sStr);
    if (!LogThread) {
      // Made under the lock, so two callers putting the first text together cannot start two
      // writers.
      LogThread = ThreadTools::MakeSafeThread<TRTLoggerThread>(this, ds);
      LogThread->Resume();
    }
    Event = true;
  } catch (...) {
    // A logger that cannot start its writer keeps the text for later.
  }
  Changed.notify_all();
}

std::string TRTLogger::Pop() {
  std::lock_guard<std::mutex> Lock(CS);
  std::string Text = std::move(LogBuffer);
  // A moved-from string has an unspecified value, so it is cleared before new text is appended.
  LogBuffer.clear();
  Event = false;
  return Text;
}

std::string TRTLogger::PopWait() {
  {
    std::unique_lock<std::mutex> Lock(CS);
    const bool Signalled =
        Changed.wait_for(Lock, std::chrono::milliseconds(cWaitMs), [this] { return Event || Stopping; });
    // The predicate ignores Event, so more text does not cut the batching pause short; only
    // stopping does. The lock's scope ends before Pop, because this mutex cannot be locked twice
    // by one thread.
    if (Signalled && !Stopping)
      Changed.wait_for(Lock, std::chrono::milliseconds(cBatchMs), [this] { return Stopping; });
  }
  return Pop();
}

bool TRTLogger::HasThread() {
  std::lock_guard<std::mutex> Lock(CS);
  return LogThread != nullptr;
}

// ---- TRTAnalyzer ----------------------------------------------------------------

TRTAnalyzer::TRTAnalyzer(int32_t OutlierCount, int32_t StatisticThreshold_)
    : StatisticThreshold(StatisticThreshold_),
      MaxHeap(OutlierCount, 0, Numbers::Int64Comparator),
      MinHeap(OutlierCount, 2147483647, Numbers::Int64ReverseComparator),
      StopWatch(false) {
  Clear();
}

void TRTAnalyzer::Stop() {
  StopWatch.Stop();
  AddTime(StopWatch.GetElapsedMicroseconds());
}

void TRTAnalyzer::AddTime(int64_t Time) {
  TimeSum += Time;
  SquareSum += Time * Time;
  ++ProcessedCount;
  MaxHeap.Add(Time);
  MinHeap.Add(Time);
  // The report comes with the first time beyond the threshold: at 1000, the 1001st time triggers
  // it, and a new round starts whether or not a logger exists.
  if (ProcessedCount <= StatisticThreshold) return;
  if (TRTLogger* Logger = SIPUnit::SIPRTPLogger.load())
    Logger->Debug(RTLogTime() + " RTP Processing Statistics:" + GenerateReport());
  Clear();
}

void TRTAnalyzer::Clear() {
  TimeSum = 0;
  SquareSum = 0;
  ProcessedCount = 0;
  MaxHeap.Clear();
  MinHeap.Clear();
}

std::string TRTAnalyzer::GenerateReport() const {
  const int64_t N = int64_t(MinHeap.Capacity()) + MaxHeap.Capacity();
  // There must be more times than both heaps hold, or nothing would be left after their sums are
  // taken off. With two outliers per end and the times 1, 10, 20, 30 and 100, N is 4, and 161 -
  // 130 - 11 leaves 20 as the mean of one time.
  if (ProcessedCount <= N) return {};
  const int64_t MaxSum = MaxHeap.GetSum(0, Numbers::IntSum);
  const int64_t MaxSquareSum = MaxHeap.GetSum(0, Numbers::IntSquareSum);
  const int64_t MinSum = MinHeap.GetSum(0, Numbers::IntSum);
  const int64_t MinSquareSum = MinHeap.GetSum(0, Numbers::IntSquareSum);
  const long double Count = static_cast<long double>(ProcessedCount - N);
  const long double Mean = static_cast<long double>(TimeSum - MaxSum - MinSum) / Count;
  long double Var = static_cast<long double>(SquareSum - MaxSquareSum - MinSquareSum) / Count - Mean * Mean;
  if (Var < 0) Var = 0;  // rounding of equal times
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.2f", static_cast<double>(Mean));
  std::string MeanText = Buf;
  std::snprintf(Buf, sizeof Buf, "%.2f", static_cast<double>(std::sqrt(Var)));
  return "[" + Numbers::DecToHexAligned(rtl::OSCurrentThreadId()) + "] Mean=" + MeanText + " us, Std=" + Buf +
         " us, robust max=" + std::to_string(MaxHeap.GetFirst());
}

std::string RTLogTime() {
  const rtl::TDateTime T = rtl::Now();
  std::string S = rtl::FormatDateTime("hh:nn:ss", T);
  // Milliseconds of the day, not padded.
  const double Frac = T - std::floor(T);
  // At 7 ms past noon the day holds 43,200,007 ms, and the remainder 7 is printed as ".7".
  const int64_t Ms = int64_t(std::llround(Frac * 86400000.0)) % 1000;
  return S + "." + std::to_string(Ms);
}

}  // namespace DebugUnit
