// FastCGI worker tables with real child processes: the environment block
// as a started worker sees it, release of workers and pools, the bounded
// close-down that ends workers and side programs, and the keep-alive
// registry.

#include "core/FastCGI.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/SocketsUnit.h"
#include "platform/rtl/Environment.h"
#include "platform/rtl/Process.h"
#include "platform/rtl/ThreadOS.h"

namespace {

using namespace FastCGI;

/// Starts Argv with the environment block Block (NUL-separated entries
/// ending in an empty one) and returns what it wrote to its output.
std::string RunWithBlock(const std::vector<std::string>& Argv, const std::string& Block) {
  std::vector<std::string> Entries;
  for (size_t At = 0; At < Block.size() && Block[At] != '\0';) {
    const size_t End = Block.find('\0', At);
    Entries.push_back(Block.substr(At, End - At));
    At = End + 1;
  }
  std::vector<char*> Env, Args;
  for (auto& E : Entries) Env.push_back(E.data());
  Env.push_back(nullptr);
  std::vector<std::string> ArgCopy = Argv;
  for (auto& A : ArgCopy) Args.push_back(A.data());
  Args.push_back(nullptr);
  int Out[2];
  if (::pipe(Out) != 0) return "<pipe>";
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    ::dup2(Out[1], 1);
    ::close(Out[0]);
    ::close(Out[1]);
    ::execve(Args[0], Args.data(), Env.data());
    ::_exit(127);
  }
  ::close(Out[1]);
  std::string Got;
  char Buf[256];
  for (ssize_t N; (N = ::read(Out[0], Buf, sizeof Buf)) > 0;) Got.append(Buf, static_cast<size_t>(N));
  ::close(Out[0]);
  ::waitpid(Pid, nullptr, 0);
  return Got;
}

bool ProcessGone(int Pid) { return ::kill(Pid, 0) != 0 && errno == ESRCH; }

int StartSleeper() {
  int Error = 0;
  return rtl::SpawnProcess({"/bin/sleep", "30"}, {}, Error);
}

class FastCGITest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFastCGI();
    SavedTimeOut = FCGICloseSessionsTimeOut;
  }
  void TearDown() override {
    FCGICloseSessionsTimeOut = 0;
    for (auto& Pool : FCGITable)
      for (auto& Entry : Pool->Table) Entry->Used = false;
    DoneFastCGI();
    FCGICloseSessionsTimeOut = SavedTimeOut;
    FCGI_Environment = DefaultFCGIEnvironment;
    FCGI_GlobalJobObject = 0;
  }
  /// A worker entry of a new child process, in use or not.
  std::unique_ptr<TFCGI_TableProcess> Worker(bool Used) {
    auto W = std::make_unique<TFCGI_TableProcess>();
    const int Pid = StartSleeper();
    EXPECT_GT(Pid, 0);
    W->Used = Used;
    W->PI.hProcess = Pid;
    W->PI.dwProcessId = static_cast<uint32_t>(Pid);
    return W;
  }
  uint32_t SavedTimeOut = 0;
};

TEST_F(FastCGITest, TheEnvironmentBlockReachesTheWorker) {
  ::setenv("FCGI_TEST_MARK", "inherited", 1);
  FCGI_Environment = DefaultFCGIEnvironment;
  ASSERT_TRUE(FCGI_SetEnvironment());
  std::string Inherited;
  for (const std::string& E : rtl::ProcessEnvironment()) Inherited += E + '\0';
  EXPECT_EQ(FCGIFullEnvironment, Inherited + std::string("PHP_FCGI_MAX_REQUESTS=20000\0\0", 29));
  EXPECT_EQ(FCGIEnvironment, FCGIFullEnvironment.data());
  EXPECT_EQ(RunWithBlock({"/bin/sh", "-c", "printf '%s|%s' \"$PHP_FCGI_MAX_REQUESTS\" \"$FCGI_TEST_MARK\""},
                         FCGIFullEnvironment),
            "20000|inherited");

  // Several configured lines, blanks around them trimmed; a name already
  // inherited is listed again after the inherited ones.
  FCGI_Environment = "  A=1\r\nFCGI_TEST_MARK=configured  ";
  ASSERT_TRUE(FCGI_SetEnvironment());
  EXPECT_EQ(FCGIFullEnvironment, Inherited + std::string("A=1\0FCGI_TEST_MARK=configured\0\0", 31));

  // No extra lines: no block, workers inherit the environment unchanged.
  FCGI_Environment.clear();
  ASSERT_TRUE(FCGI_SetEnvironment());
  EXPECT_EQ(FCGIEnvironment, nullptr);
  EXPECT_TRUE(FCGIFullEnvironment.empty());
  ::unsetenv("FCGI_TEST_MARK");
}

TEST_F(FastCGITest, AWorkerInUseBlocksItsPoolUntilItIsFreeOrEnded) {
  auto Pool = std::make_unique<TFCGI_Process>();
  Pool->Path = "/usr/bin/php-cgi";
  // Free, with an open connection.
  Pool->Table.push_back(Worker(false));
  int Pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
  Pool->Table[0]->Socket = std::make_unique<SocketsUnit::TCustomWinSocket>(Pair[0]);
  // In use, but its process has ended.
  Pool->Table.push_back(Worker(true));
  uint32_t Code = 0;
  rtl::TerminateProcess(Pool->Table[1]->PI.hProcess, 0, Code);
  // In use and running.
  Pool->Table.push_back(Worker(true));
  const int Free = Pool->Table[0]->PI.hProcess, Busy = Pool->Table[2]->PI.hProcess;

  EXPECT_TRUE(FCGI_IsRunningProcessTable(Pool->Table[2].get()));
  EXPECT_FALSE(FCGI_IsRunningProcessTable(Pool->Table[1].get()));
  EXPECT_FALSE(FCGI_IsRunningProcessTable(nullptr));
  TFCGI_TableProcess NoProcess;
  EXPECT_FALSE(FCGI_IsRunningProcessTable(&NoProcess));

  // The last worker is walked first and blocks the whole pool.
  EXPECT_FALSE(FCGI_DoneProcess(Pool.get()));
  EXPECT_EQ(Pool->Table.size(), 3u);
  EXPECT_FALSE(ProcessGone(Busy));

  Pool->Table[2]->Used = false;
  EXPECT_TRUE(FCGI_DoneProcess(Pool.get()));
  EXPECT_TRUE(Pool->Table.empty());
  EXPECT_TRUE(ProcessGone(Busy));
  EXPECT_TRUE(ProcessGone(Free));
  char C;
  EXPECT_EQ(::read(Pair[1], &C, 1), 0);  // the connection was closed
  ::close(Pair[1]);
  EXPECT_TRUE(FCGI_DoneProcess(Pool.get()));  // an empty table
}

TEST_F(FastCGITest, CloseDownIsBoundedAndEndsWorkersAndSidePrograms) {
  auto First = std::make_unique<TFCGI_Process>();
  First->Table.push_back(Worker(false));
  auto Last = std::make_unique<TFCGI_Process>();
  Last->Table.push_back(Worker(true));
  const int FreePid = First->Table[0]->PI.hProcess, BusyPid = Last->Table[0]->PI.hProcess;
  FCGITable.push_back(std::move(First));
  FCGITable.push_back(std::move(Last));
  const int Side = StartSleeper();
  ASSERT_GT(Side, 0);
  FCGI_GlobalJobObject = 1;
  FCGIURLJobItems.push_back({static_cast<uint32_t>(Side), "job"});

  FCGICloseSessionsTimeOut = 600;
  // The busy worker never becomes free: the bound passes, its process is
  // ended, and its entry stays for the thread that uses it.
  EXPECT_FALSE(FCGI_CloseSessions());
  EXPECT_TRUE(ProcessGone(BusyPid));
  EXPECT_EQ(FCGITable.size(), 2u);
  uint32_t SideCode = 0;
  EXPECT_EQ(rtl::WaitForProcess(Side, 5000, SideCode), 1);  // ended by the close-down
  EXPECT_EQ(SideCode, 128u + SIGKILL);
  EXPECT_TRUE(FCGIURLJobItems.empty());
  // Its process having ended, the next close-down releases everything.
  EXPECT_TRUE(FCGI_CloseSessions());
  EXPECT_TRUE(FCGITable.empty());
  EXPECT_TRUE(ProcessGone(FreePid));
}

TEST_F(FastCGITest, KeepAliveRecordsStrictlyLaterActivity) {
  ASSERT_NE(GKeepAliveService, nullptr);
  TKeepAliveService& S = *GKeepAliveService;
  const uint32_t Me = rtl::OSCurrentThreadId();
  EXPECT_FALSE(S.AmIAlive(Me, 0));
  S.KeepMeAlive(Me);
  const double At = static_cast<TKeepAliveInfo*>(S.Hash.Get(static_cast<int32_t>(Me)))->LastActivity;
  EXPECT_TRUE(S.AmIAlive(Me, At - 1.0 / 86400));
  EXPECT_FALSE(S.AmIAlive(Me, At));  // equal is not later
  EXPECT_FALSE(S.AmIAlive(Me + 1, 0));
  S.KeepMeAlive(Me);
  EXPECT_EQ(S.Hash.Count(), 1);
  S.Remove(Me);
  S.Remove(Me);
  EXPECT_FALSE(S.AmIAlive(Me, 0));
}

}  // namespace
