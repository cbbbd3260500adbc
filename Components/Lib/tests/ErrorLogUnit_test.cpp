/*
 * Tests the error, SQL and performance log hooks and the analyzer that adds up time per rule name.
 * The hooks are plain function pointers in globals, so the capture functions store what they get
 * in vectors at namespace level, and one fixture clears hooks, levels and vectors around each
 * test. The analyzer tests replace the tick source with a clock that moves only when a test sets
 * FakeNow, which makes the reported times exact.
 */
#include "Components/Lib/ErrorLogUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/Numbers.h"
#include "platform/rtl/Ticks.h"

namespace {

using namespace ErrorLogUnit;

std::vector<std::string> ErrorLines, SQLLines, PerfLines;
uint64_t FakeNow = 0;

bool TakeError(const char* S) { ErrorLines.emplace_back(S); return true; }
bool TakeSQL(const char* S) { SQLLines.emplace_back(S); return true; }
bool TakePerf(const char* S) { PerfLines.emplace_back(S); return true; }
bool Refuse(const char*) { return false; }
uint64_t FakeClock() { return FakeNow; }

class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    LoggingProc = nullptr;
    SQLLoggingProc = nullptr;
    PerformanceLoggingProc = nullptr;
    SQLLogType = SQLDoNotLog;
    PerformanceThreshold = 0;
    PerfLevel = 0;
    CurrentServiceName = "";
    ErrorLines.clear();
    SQLLines.clear();
    PerfLines.clear();
  }
};

TEST_F(ErrorLogTest, WithoutHooksEveryReportIsDroppedAndFalse) {
  EXPECT_FALSE(ErrorLog("x"));
  EXPECT_FALSE(ErrorLog("n=%d", {5}));
  EXPECT_FALSE(SQLLog("select 1"));
  EXPECT_FALSE(PerformanceLog("p"));
  // Level 0 would pass a PerfLevel of 0, as level 3 passes a PerfLevel of 3 further down, so here
  // it is the absent hook that gives false.
  EXPECT_FALSE(PerformanceLogEnabled(0));
  PerformanceLogging(10, "d", true);  // must not crash with no hook
  EXPECT_TRUE(ErrorLines.empty() && SQLLines.empty() && PerfLines.empty());
}

TEST_F(ErrorLogTest, HooksReceiveFormattedLines) {
  LoggingProc = TakeError;
  SQLLoggingProc = TakeSQL;
  CurrentServiceName = "SMTP";
  EXPECT_TRUE(ErrorLog("plain"));
  EXPECT_TRUE(ErrorLog("%s has %d", {"box", 3}));
  EXPECT_TRUE(ErrorLog("bad %d", {"text"}));  // a bad format never raises
  EXPECT_TRUE(SQLLog("select 1"));
  // The bad format is reported by the formatter, then logged as it stands.
  ASSERT_EQ(ErrorLines.size(), 4u);
  EXPECT_EQ(ErrorLines[0], "plain");
  EXPECT_EQ(ErrorLines[1], "box has 3");
  // Searching backwards from position 0 can match only there, so this is a test for a prefix.
  EXPECT_EQ(ErrorLines[2].rfind("Invalid variable in strings.dat", 0), 0u);
  EXPECT_EQ(ErrorLines[3], "bad %d");
  EXPECT_EQ(SQLLines, std::vector<std::string>{"SMTP select 1"});
  LoggingProc = Refuse;
  EXPECT_FALSE(ErrorLog("refused"));
  SQLLogType = SQLLogErrors;
  EXPECT_EQ(GetSQLLogType(), SQLLogErrors);
}

TEST_F(ErrorLogTest, LogExceptionWithoutTraceIsMsgSpaceMessage) {
  LoggingProc = TakeError;
  LogException("Open failed:", rtl::EInOutError("disk full"), "10.0.0.1");
  EXPECT_EQ(ErrorLines, std::vector<std::string>{"Open failed: disk full"});
}

TEST_F(ErrorLogTest, PerformanceLoggingThresholdAndForce) {
  PerformanceLoggingProc = TakePerf;
  CurrentServiceName = "IMAP";
  PerformanceThreshold = 2;
  // The threshold is in seconds and must be exceeded: with 2, a time of 2000 ms is not logged and
  // 2001 ms is.
  EXPECT_FALSE(ShouldLogPerformance(2000));
  EXPECT_TRUE(ShouldLogPerformance(2001));
  PerformanceLogging(2000, "quiet", false);
  PerformanceLogging(2001, "slow", false);
  PerformanceLogging(5, "forced", true);
  PerformanceLogging(2500, "even", false);  // 2.5 s rounds half to even
  EXPECT_EQ(PerfLines, (std::vector<std::string>{"IMAP: :2 s.  slow", "IMAP: :5 ms.  forced",
                                                 "IMAP: :2 s.  even"}));
  PerfLevel = 3;
  EXPECT_TRUE(PerformanceLogEnabled(3));
  EXPECT_FALSE(PerformanceLogEnabled(4));
}

TEST_F(ErrorLogTest, CloseDownEmptiesServiceName) {
  InitErrorLogUnit();
  CurrentServiceName = "POP3";
  DoneErrorLogUnit();
  EXPECT_EQ(CurrentServiceName.Get(), "");
}

class AnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override { Previous = rtl::SetTickSource(FakeClock); }
  void TearDown() override { rtl::SetTickSource(Previous); }
  // The tick source is shared by the whole process, so the one found at set-up is put back
  // afterwards.
  rtl::TTickSource Previous = nullptr;
};

TEST_F(AnalyzerTest, ReportsSlowestFirstAndResets) {
  FakeNow = 1000;
  // A name given to the constructor starts timing at once, here at tick 1000. Start("b") at 1030
  // books 30 to "a", and Stop at 1080 books 50 to "b".
  TPerformenceAnalyzer A("a");
  FakeNow += 30;
  A.Start("b");
  FakeNow += 50;
  A.Stop();
  ASSERT_EQ(A.RulesTimes().GetCount(), 2);
  EXPECT_EQ(A.RulesTimes().Get(0), "a");
  EXPECT_EQ(static_cast<Numbers::TInt64Object*>(A.RulesTimes().GetObject(0))->Val, 30);
  EXPECT_EQ(A.Report(), "b:50ms.;a:30ms.;");
  EXPECT_EQ(A.Report(), "");
}

TEST_F(AnalyzerTest, StopKeepsStartTickAndReportHonoursN) {
  FakeNow = 0;
  TPerformenceAnalyzer A;
  EXPECT_EQ(A.Report(), "");
  A.Start("x");
  FakeNow = 10;
  A.Stop();
  FakeNow = 15;
  A.Stop();  // adds 15 more: counted again from the same start
  EXPECT_EQ(A.StartTick(), 0u);
  A.Start("y");
  FakeNow = 40;
  A.Start("z");
  FakeNow = 65;
  A.Stop();
  // x got 10, then 15, then 15 again when y started: 40; y = 25, z = 25,
  // and of the tied two the earlier comes first.
  EXPECT_EQ(A.Report(2), "x:40ms.;y:25ms.;");
  EXPECT_EQ(A.Report(), "z:25ms.;");
}

TEST_F(AnalyzerTest, TickWrapIsCountedAsElapsedTime) {
  FakeNow = 0xFFFFFFF0u;
  TPerformenceAnalyzer A("wrap");
  // The low 32 bits wrap from 0xFFFFFFF0 to 0x10, and the elapsed time is still 0x20, or 32 ms.
  FakeNow = 0x100000010ull;
  A.Stop();
  EXPECT_EQ(A.Report(), "wrap:32ms.;");
}

}  // namespace
