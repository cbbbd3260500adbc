/*
 * Turns reports into single lines and hands them to hooks that the host keeps in atomic globals.
 * Each logging call loads its hook once, builds the text, and sends it through one wrapper that
 * turns an exception from the hook into false. Performance lines first pass a level check and,
 * unless forced, a duration threshold. The stopwatch class at the end keeps a list of stage names
 * with a time box each, fills the boxes from tick differences and empties them again as it
 * reports.
 */
#include "Components/Lib/ErrorLogUnit.h"

#include <atomic>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "platform/rtl/Ticks.h"

namespace ErrorLogUnit {

namespace {

std::atomic<int> InitCount{0};

// Calls a hook with one line; a hook that throws counts as not taking it.
bool CallHook(TLoggingProc Proc, const std::string& Line) noexcept {
  if (!Proc) return false;
  try {
    return Proc(Line.c_str());
  } catch (...) {
    return false;
  }
}

// The time box of stage Index.
Numbers::TInt64Object& StageTime(const AnsiStringsUnit::TAnsiStringList& List, int Index) {
  return *static_cast<Numbers::TInt64Object*>(List.GetObject(Index));
}

}  // namespace

TSharedText& TSharedText::operator=(std::string_view Value) {
  // The copy is made before the lock is taken, and the old text, swapped into Copy, is freed after
  // the lock is released. The lock thus covers just the swap.
  std::string Copy(Value);
  std::lock_guard<std::mutex> Guard(FLock);
  FValue.swap(Copy);
  return *this;
}

rtl::AnsiString TSharedText::Get() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FValue;
}

bool ErrorLog(const rtl::AnsiString& msg) { return CallHook(LoggingProc.load(), msg); }

bool ErrorLog(std::string_view msg, rtl::TVarRecs Args) {
  // One load serves both the test and the call, so a host that changes the hook meanwhile cannot
  // slip a null in between. Without a hook the formatting is skipped too.
  TLoggingProc Proc = LoggingProc.load();
  if (!Proc) return false;
  try {
    return CallHook(Proc, StringUnit::SafeFormat(msg, Args));
  } catch (...) {
    return false;  // only a failed allocation gets here
  }
}

void LogException(std::string_view Msg, const std::exception& E, std::string_view) {
  try {
    rtl::AnsiString Line(Msg);
    Line += ' ';
    Line += E.what();
    ErrorLog(Line);
  } catch (...) {
  }
}

bool SQLLog(std::string_view msg) {
  TLoggingProc Proc = SQLLoggingProc.load();
  if (!Proc) return false;
  try {
    rtl::AnsiString Line = CurrentServiceName.Get();
    Line += ' ';
    Line += msg;
    return CallHook(Proc, Line);
  } catch (...) {
    return false;
  }
}

int32_t GetSQLLogType() { return SQLLogType.load(); }

bool PerformanceLog(std::string_view msg) {
  TLoggingProc Proc = PerformanceLoggingProc.load();
  if (!Proc) return false;
  try {
    return CallHook(Proc, std::string(msg));
  } catch (...) {
    return false;
  }
}

bool PerformanceLogEnabled(int Level) {
  return PerformanceLoggingProc.load() != nullptr && static_cast<int>(PerfLevel.load()) >= Level;
}

bool ShouldLogPerformance(int64_t Duration) {
  return static_cast<double>(Duration) / 1000.0 > static_cast<double>(PerformanceThreshold.load());
}

void PerformanceLogging(int64_t Duration, std::string_view Desc, bool Force) {
  if (!PerformanceLogEnabled(0)) return;
  if (!Force && !ShouldLogPerformance(Duration)) return;
  try {
    rtl::AnsiString Line = CurrentServiceName.Get();
    Line += ": :";
    if (Force) {
      Line += rtl::IntToStr(Duration);
      Line += " ms.  ";
    } else {
      // Half seconds go to the even side: 2500 ms prints as 2 s and 3500 ms as 4 s.
      Line += rtl::IntToStr(rtl::Round(static_cast<double>(Duration) / 1000.0));
      Line += " s.  ";
    }
    Line += Desc;
    PerformanceLog(Line);
  } catch (...) {
  }
}

void InitErrorLogUnit() { InitCount.fetch_add(1); }

void DoneErrorLogUnit() {
  if (InitCount.load() > 0) InitCount.fetch_sub(1);
  CurrentServiceName = "";
}

TPerformenceAnalyzer::TPerformenceAnalyzer(std::string_view InitialDesc)
    : FRulesTimes(std::make_unique<AnsiStringsUnit::TAnsiStringList>()) {
  if (!InitialDesc.empty()) Start(InitialDesc);
}

TPerformenceAnalyzer::~TPerformenceAnalyzer() { FRulesTimes->ClearAndFree(); }

void TPerformenceAnalyzer::Start(std::string_view RuleDesc) { Mark(RuleDesc, false); }

void TPerformenceAnalyzer::Stop() { Mark("", true); }

void TPerformenceAnalyzer::Mark(std::string_view RuleDesc, bool StopOnly) {
  // One reading ends the old stage and starts the new one, so no time falls between them. With a
  // start of 0xFFFFFFF0 and a reading of 5, the difference below is 21 ms.
  const uint32_t Now = rtl::GetTickCount();
  const int Count = FRulesTimes->GetCount();
  // Unsigned 32-bit difference: right across one wrap of the tick counter.
  if (Count > 0) StageTime(*FRulesTimes, Count - 1).Val += static_cast<uint32_t>(Now - FStartTick);
  if (!StopOnly) {
    // The unique_ptr owns the box until AddObject has returned, so an exception while adding does
    // not leak it.
    auto Time = std::make_unique<Numbers::TInt64Object>(0);
    FRulesTimes->AddObject(rtl::AnsiString(RuleDesc), Time.get());
    Time.release();  // the list now holds it; freed in the destructor
    FStartTick = Now;
  }
}

rtl::AnsiString TPerformenceAnalyzer::Report(int N) {
  rtl::AnsiString Result;
  const int Count = FRulesTimes->GetCount();
  if (N <= 0) N = Count;
  // Each round scans for the largest remaining time and then zeroes it, which removes that stage
  // from later rounds. Times 30, 50, 50 come out as second, third, first.
  for (int Round = 0; Round < N; ++Round) {
    int Slowest = -1;
    for (int I = 0; I < Count; ++I) {
      const int64_t Time = StageTime(*FRulesTimes, I).Val;
      if (Time > 0 && (Slowest < 0 || Time > StageTime(*FRulesTimes, Slowest).Val)) Slowest = I;
    }
    if (Slowest < 0) break;
    Numbers::TInt64Object& Time = StageTime(*FRulesTimes, Slowest);
    Result += FRulesTimes->Get(Slowest);
    Result += ':';
    Result += rtl::IntToStr(Time.Val);
    Result += "ms.;";
    Time.Val = 0;
  }
  return Result;
}

}  // namespace ErrorLogUnit
