// The media path's fixed heap, processing statistics, stop watch and the
// real-time log writer (which must never make its callers wait on the file).

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/NumbersFixedHeap.h"
#include "voip/DebugUnit.h"

namespace voip_test {
namespace {

namespace fs = std::filesystem;
using DebugUnit::TRTAnalyzer;
using DebugUnit::TRTLogger;
using Numbers::TFixedHeap;

TEST(FixedHeap, KeepsTheHighestValues) {
  TFixedHeap<int64_t> Heap(3, 0, Numbers::Int64Comparator);
  EXPECT_EQ(Heap.Capacity(), 3);
  // With room for three values, 1 is pushed out and 5, 7 and 9 remain. GetFirst returns the
  // smallest value kept, the one a newcomer has to beat, and the sum is 21.
  for (int64_t V : {5, 1, 9, 7}) Heap.Add(V);
  EXPECT_EQ(Heap.GetFirst(), 5);
  EXPECT_EQ(Heap.GetSum(0, Numbers::IntSum), 21);
  // Neither 0 nor -4 exceeds the smallest kept value, so both are turned away and the sums don't
  // change.
  Heap.Add(0);
  Heap.Add(-4);
  EXPECT_EQ(Heap.GetFirst(), 5);
  EXPECT_EQ(Heap.GetSum(0, Numbers::IntSum), 21);
  EXPECT_EQ(Heap.GetSum(0, Numbers::IntSquareSum), 25 + 81 + 49);
  Heap.Clear();
  EXPECT_EQ(Heap.GetSum(0, Numbers::IntSum), 0);

  // The reversed comparator keeps the lowest values, so the placeholder has to be larger than any
  // real entry to be displaced first.
  TFixedHeap<int64_t> Low(3, 2147483647, Numbers::Int64ReverseComparator);
  Low.Add(40);
  Low.Add(10);
  EXPECT_EQ(Low.GetSum(0, Numbers::IntSum), 2147483647LL + 50);  // placeholder included
  // Of 40, 10, 30, 20 and 50 the heap keeps 10, 20 and 30. GetFirst is now the largest value kept,
  // and the last placeholder no longer counts in the sum.
  for (int64_t V : {30, 20, 50}) Low.Add(V);
  EXPECT_EQ(Low.GetFirst(), 30);
  EXPECT_EQ(Low.GetSum(0, Numbers::IntSum), 60);

  // A long stream against a sorted reference.
  TFixedHeap<double> Energies(5, 0.0, Numbers::ExtendedComparator);
  std::vector<double> All;
  uint32_t X = 12345;
  for (int I = 0; I < 1000; ++I) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run and a
    // failure can be reproduced.
    X = X * 1103515245u + 12345u;
    All.push_back(double(X % 100000));
    Energies.Add(All.back());
  }
  std::sort(All.rbegin(), All.rend());
  // Sorting through reverse iterators gives descending order, so All[4] is the fifth highest value
  // and the smallest of the five kept.
  EXPECT_EQ(Energies.GetFirst(), All[4]);
  // A heap without capacity must ignore Add and go on answering with its placeholder.
  TFixedHeap<int64_t> None(0, 7, Numbers::Int64Comparator);
  None.Add(100);
  EXPECT_EQ(None.GetFirst(), 7);
}

class RTLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run at the same time out of each
    // other's directories.
    Dir = fs::temp_directory_path() /
          ("rtlogger-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(Dir);
  }
  void TearDown() override {
    // The global pointer is cleared before the structure behind the logger is released, which also
    // covers a test that ended before its own reset. The error_code form of remove_all reports
    // failures without throwing.
    SIPUnit::SIPRTPLogger = nullptr;
    DebugUnit::DoneDebugStruct(ds);
    std::error_code EC;
    fs::remove_all(Dir, EC);
  }
  fs::path Dir;
  DebugUnit::TDebugStruct ds;
};

// A file that can't be opened gives an empty string, so the caller's text expectations fail and
// show what was read.
std::string ReadFile(const fs::path& P) {
  std::string Text;
  if (std::FILE* F = std::fopen(P.c_str(), "rb")) {
    char Buf[4096];
    size_t N;
    while ((N = std::fread(Buf, 1, sizeof Buf, F)) > 0) Text.append(Buf, N);
    std::fclose(F);
  }
  return Text;
}

TEST_F(RTLoggerTest, AnalyzerReportsPastItsThresholdAndStartsAfresh) {
  const fs::path Log = Dir / "rtp.log";
  DebugUnit::InitDebugStruct(ds, Log.string(), 0);
  {
    TRTAnalyzer A(10, 24);
    // The 25th value exceeds the threshold of 24 and resets the counter even though there is
    // nowhere to report to, so the count can't grow without end.
    for (int I = 0; I < 25; ++I) A.AddTime(100);  // no logger: cleared all the same
    EXPECT_EQ(A.ProcessedCount, 0);
  }
  {
    TRTLogger Logger(&ds);
    SIPUnit::SIPRTPLogger = &Logger;
    TRTAnalyzer A(10, 24);
    for (int I = 0; I < 24; ++I) A.AddTime(100);
    EXPECT_EQ(A.ProcessedCount, 24);
    // The logger starts its thread with its first line, and 24 values haven't produced one. The
    // report caused by the 25th value does.
    EXPECT_FALSE(Logger.HasThread());
    A.AddTime(100);  // the 25th passes the threshold
    EXPECT_EQ(A.ProcessedCount, 0);
    EXPECT_TRUE(Logger.HasThread());

    TRTAnalyzer B(10, 3000);
    // Exactly 3000 values still fit; only the next one triggers the report and the reset.
    for (int I = 0; I < 3000; ++I) B.AddTime(50);
    EXPECT_EQ(B.ProcessedCount, 3000);
    B.AddTime(50);
    EXPECT_EQ(B.ProcessedCount, 0);
    // The pointer is cleared while Logger still exists. Leaving the block then destroys the
    // logger, which writes its pending lines, so the file may only be read after that.
    SIPUnit::SIPRTPLogger = nullptr;
  }
  const std::string Text = ReadFile(Log);
  EXPECT_NE(Text.find(" RTP Processing Statistics:["), std::string::npos) << Text;
  EXPECT_NE(Text.find("] Mean=100.00 us, Std=0.00 us, robust max=100"), std::string::npos) << Text;
  EXPECT_NE(Text.find("] Mean=50.00 us, Std=0.00 us, robust max=50"), std::string::npos) << Text;

  // Outliers at both ends are left out of mean and spread.
  TRTAnalyzer C(2, 3000);
  EXPECT_EQ(C.GenerateReport(), "");
  // With two values set aside at each end, 1, 2, 500 and 900 drop out and four tens remain, hence
  // mean 10 and spread 0. The robust maximum is the smaller of the two highest values, 500.
  for (int64_t T : {1, 2, 10, 10, 10, 10, 500, 900}) C.AddTime(T);
  EXPECT_NE(C.GenerateReport().find("Mean=10.00 us, Std=0.00 us, robust max=500"), std::string::npos)
      << C.GenerateReport();
  TRTAnalyzer D(1, 3000);
  // One value is set aside at each end. The remaining 10 and 20 have mean 15 and lie 5 away from
  // it, and the robust maximum is the single highest value, 1000.
  for (int64_t T : {0, 10, 20, 1000}) D.AddTime(T);
  EXPECT_NE(D.GenerateReport().find("Mean=15.00 us, Std=5.00 us, robust max=1000"), std::string::npos)
      << D.GenerateReport();
}

TEST_F(RTLoggerTest, StopWatchJournal) {
  DebugUnit::TStopWatch W(true);
  EXPECT_TRUE(W.IsRunning());
  EXPECT_TRUE(W.IsHighResolution());
  W.MarkPoint("mark");
  W.Stop("done");
  EXPECT_FALSE(W.IsRunning());
  ASSERT_EQ(W.Journal().size(), 3u);
  // rfind with position 0 can only match at the beginning, which makes it a prefix test.
  EXPECT_EQ(W.Journal()[0].rfind("start  ", 0), 0u);
  EXPECT_EQ(W.Journal()[1].rfind("mark ", 0), 0u);
  // The elapsed time can be compared exactly because the watch has stopped and no longer advances.
  EXPECT_EQ(W.Journal()[2], "done " + std::to_string(W.GetElapsedMicroseconds()));
  EXPECT_GE(W.GetElapsedTicks(), 0);
  EXPECT_EQ(W.GetElapsed(), std::to_string(W.GetElapsedMiliseconds()) + " ms.");
  EXPECT_LE(W.GetStartStamp(), W.GetStopStamp());
  W.Restart();
  // Restart discards the earlier entries and records a new start, so one entry remains.
  EXPECT_EQ(W.Journal().size(), 1u);
}

TEST_F(RTLoggerTest, ALoggerWithoutLinesHasNoThread) {
  DebugUnit::InitDebugStruct(ds, (Dir / "rtp.log").string(), 0);
  TRTLogger Logger(&ds);
  EXPECT_FALSE(Logger.HasThread());
}

// Sixteen threads log while the writer is stuck opening the log (a FIFO
// with no reader): none of them waits, and every line arrives once the
// file can be written.
TEST_F(RTLoggerTest, SixteenWritersNeverWaitOnTheFile) {
  const fs::path Fifo = Dir / "rtp.fifo";
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  DebugUnit::InitDebugStruct(ds, Fifo.string(), 0);
  constexpr int cThreads = 16, cLines = 500;
  std::string Received;
  {
    TRTLogger Logger(&ds);
    // The writers run behind a future so that the test thread can limit its wait; joining them
    // directly would hang the test if a Debug call blocked.
    auto Writers = std::async(std::launch::async, [&] {
      std::vector<std::thread> Threads;
      for (int T = 0; T < cThreads; ++T)
        Threads.emplace_back([&Logger, T] {
          for (int I = 0; I < cLines; ++I)
            Logger.Debug("t" + std::to_string(T) + " line " + std::to_string(I) + "\r\n");
        });
      for (auto& Th : Threads) Th.join();
    });
    // No reader has opened the FIFO yet, so the log can't be opened for writing during this wait.
    // The writers can only finish if Debug queues its line and returns.
    ASSERT_EQ(Writers.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a writer waited on the blocked log file";
    // Now let the writer through and collect everything.
    const int Fd = ::open(Fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(Fd, 0);
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t Lines = 0;
    // The loop expects 16 * 500 = 8000 lines, and the deadline ends it if some never arrive.
    while (Lines < size_t(cThreads * cLines) && std::chrono::steady_clock::now() < Deadline) {
      pollfd P{Fd, POLLIN, 0};
      ::poll(&P, 1, 50);
      char Buf[65536];
      const ssize_t N = ::read(Fd, Buf, sizeof Buf);
      if (N > 0) {
        Received.append(Buf, size_t(N));
        // The whole text is counted again after each read, because a read may end in the middle of
        // a line.
        Lines = size_t(std::count(Received.begin(), Received.end(), '\n'));
      } else {
        // A read of 0 or -1 can just mean that the logger hasn't opened the FIFO yet or has
        // nothing ready, so it leads to another try and doesn't end the loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ::close(Fd);
  }
  for (int T = 0; T < cThreads; ++T) {
    // The first and last line of each thread are looked up separately, as the order between
    // threads isn't fixed.
    EXPECT_NE(Received.find("t" + std::to_string(T) + " line 0\r\n"), std::string::npos);
    EXPECT_NE(Received.find("t" + std::to_string(T) + " line " + std::to_string(cLines - 1) + "\r\n"),
              std::string::npos);
  }
  // A lower bound is used, so further lines in the log wouldn't fail the test.
  EXPECT_GE(std::count(Received.begin(), Received.end(), '\n'), cThreads * cLines);
}

TEST_F(RTLoggerTest, LinesPendingAtTheEndAreWritten) {
  const fs::path Log = Dir / "rtp.log";
  DebugUnit::InitDebugStruct(ds, Log.string(), 0);
  {
    TRTLogger Logger(&ds);
    // Nothing waits for the file here; leaving the block right after the second line makes the
    // logger's destructor responsible for writing both.
    Logger.Debug("first\r\n");
    Logger.Debug("second\r\n");
  }
  const std::string Text = ReadFile(Log);
  // Searching for both lines as one string also proves their order and that nothing was put
  // between them.
  EXPECT_NE(Text.find("first\r\nsecond\r\n"), std::string::npos) << Text;
}

}  // namespace
}  // namespace voip_test
