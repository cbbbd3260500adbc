// Directory locks and named mutexes between real processes, the pool
// semaphore's gate and statistics, and the lock container.

#include "core/SystemSyncObjects.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/ControlTools.h"
#include "platform/rtl/DateUtils.h"

namespace fs = std::filesystem;
using namespace SystemSyncObjects;

namespace {

/// A fresh folder under the system's temporary folder, removed at the end.
struct TTempDir {
  std::string Path;
  TTempDir() {
    char Tmpl[] = "/tmp/locks_test_XXXXXX";
    Path = std::string(::mkdtemp(Tmpl)) + "/";
  }
  ~TTempDir() { fs::remove_all(Path); }
};

/// A child process running Body; it reports through a pipe and waits for a
/// byte from the parent on a second pipe when Body asks for it.
struct TChild {
  pid_t Pid = -1;
  int FromChild = -1;  // parent reads
  int ToChild = -1;    // parent writes

  explicit TChild(const std::function<void(int Out, int In)>& Body) {
    int Up[2], Down[2];
    if (::pipe(Up) != 0 || ::pipe(Down) != 0) std::abort();
    Pid = ::fork();
    if (Pid == 0) {
      ::close(Up[0]);
      ::close(Down[1]);
      Body(Up[1], Down[0]);
      ::_exit(0);
    }
    ::close(Up[1]);
    ::close(Down[0]);
    FromChild = Up[0];
    ToChild = Down[1];
  }
  ~TChild() {
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
    ::close(FromChild);
    ::close(ToChild);
  }
  /// Blocks for the child's next byte; 0 when the pipe closed.
  char Read() {
    char C = 0;
    return ::read(FromChild, &C, 1) == 1 ? C : 0;
  }
  /// The child's next byte when one is waiting now, else 0.
  char ReadNow() {
    pollfd P{FromChild, POLLIN, 0};
    return ::poll(&P, 1, 0) == 1 ? Read() : 0;
  }
  void Send(char C) { ASSERT_EQ(::write(ToChild, &C, 1), 1); }
  int Wait() {
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
    Pid = -1;
    return Status;
  }
};

void Put(int Fd, char C) {
  if (::write(Fd, &C, 1) != 1) ::_exit(3);
}
char Get(int Fd) {
  char C = 0;
  return ::read(Fd, &C, 1) == 1 ? C : 0;
}

}  // namespace

TEST(DirectoryLockTest, NamesTheLockFile) {
  EXPECT_EQ(TDirectoryLock("/x/", "", "n").LockFileName(), "/x/dir.lock");
  TDirectoryLock L("/x/", "a.lock", "name");
  EXPECT_EQ(L.LockFileName(), "/x/a.lock");
  EXPECT_EQ(L.LockName(), "name");
}

TEST(DirectoryLockTest, SecondProcessWaitsUntilTheFirstLeaves) {
  TTempDir Dir;
  TChild Child([&](int Out, int In) {
    TDirectoryLock L(Dir.Path, "", "");
    if (!L.Enter(true)) ::_exit(1);
    Put(Out, 'L');
    Get(In);         // hold until the parent says so
    Put(Out, 'U');   // about to leave
    L.Leave();
  });
  ASSERT_EQ(Child.Read(), 'L');
  TDirectoryLock Mine(Dir.Path, "", "");
  EXPECT_FALSE(Mine.Enter(false));  // held by the other process: fails at once
  EXPECT_TRUE(fs::exists(Dir.Path + "dir.lock"));

  Child.Send('g');
  ASSERT_TRUE(Mine.Enter(true));  // waits for the child
  EXPECT_EQ(Child.ReadNow(), 'U');  // the child had left before we got in
  EXPECT_TRUE(Mine.Held());
  Mine.Leave();
  EXPECT_FALSE(fs::exists(Dir.Path + "dir.lock"));  // Leave deletes the file
  EXPECT_EQ(Child.Wait(), 0);
}

TEST(DirectoryLockTest, LockFileOfAKilledProcessDoesNotBlock) {
  TTempDir Dir;
  TChild Child([&](int Out, int) {
    TDirectoryLock L(Dir.Path, "data.lock", "");
    if (!L.Enter(true)) ::_exit(1);
    Put(Out, 'L');
    for (;;) ::pause();
  });
  ASSERT_EQ(Child.Read(), 'L');
  TDirectoryLock Mine(Dir.Path, "data.lock", "");
  EXPECT_FALSE(Mine.Enter(false));
  ::kill(Child.Pid, SIGKILL);
  Child.Wait();
  EXPECT_TRUE(fs::exists(Dir.Path + "data.lock"));  // left behind
  EXPECT_TRUE(Mine.Enter(false));
  Mine.Leave();
}

TEST(DirectoryLockTest, ThreadsOfOneProcessAndReentry) {
  TTempDir Dir;
  TDirectoryLock L(Dir.Path, "", "");
  ASSERT_TRUE(L.Enter(true));
  EXPECT_FALSE(L.Enter(false));  // not re-entrant
  EXPECT_FALSE(L.Enter(true));   // the holder never waits for itself
  EXPECT_FALSE(std::async(std::launch::async, [&] { return L.Enter(false); }).get());

  // Another object on the same file excludes like another process.
  TDirectoryLock Other(Dir.Path, "", "");
  EXPECT_FALSE(Other.Enter(false));

  std::atomic<bool> Got{false};
  std::thread T([&] {
    L.Enter(true);
    Got = true;
    L.Leave();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(Got);
  L.Leave();
  T.join();
  EXPECT_TRUE(Got);
  L.Leave();  // not held: nothing happens
}

TEST(DirectoryLockTest, MissingFolderFailsWithoutWait) {
  TDirectoryLock L("/nonexistent-folder-for-test/", "", "");
  EXPECT_FALSE(L.Enter(false));
  EXPECT_FALSE(L.Held());
}

TEST(SystemProcessMutexTest, ExcludesAnotherProcessAndIsReentrant) {
  TTempDir Dir;
  MutexFolder = Dir.Path + "mutexes";
  {
    TSystemProcessMutex Probe("Global\\cache/mutex");
    EXPECT_EQ(Probe.FileName(), Dir.Path + "mutexes/Global_cache_mutex.mutex");
    ASSERT_GE(Probe.Handle(), 0);
  }
  TChild Child([&](int Out, int In) {
    TSystemProcessMutex M("Global\\cache/mutex");
    M.Lock();
    M.Lock();  // re-entrant for the holding thread
    M.Unlock();
    Put(Out, 'L');
    Get(In);
    Put(Out, 'U');
    M.Unlock();
    Get(In);
  });
  ASSERT_EQ(Child.Read(), 'L');
  TSystemProcessMutex Mine("Global\\cache/mutex");
  std::atomic<bool> Got{false};
  std::thread T([&] {
    Mine.Lock();
    Got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(Got);  // still held by the child after one of its two unlocks
  Child.Send('g');
  T.join();
  EXPECT_EQ(Child.ReadNow(), 'U');
  Mine.Unlock();
  Child.Send('e');
  EXPECT_EQ(Child.Wait(), 0);
  MutexFolder.clear();
}

TEST(SystemProcessMutexTest, NoHandleMeansLockDoesNothing) {
  MutexFolder = "/proc/no-such-folder/";
  TSystemProcessMutex M("x");
  EXPECT_EQ(M.Handle(), -1);
  M.Lock();
  M.Unlock();
  MutexFolder.clear();
}

TEST(PoolSemaphoreTest, WithoutLimitNeverBlocks) {
  TPoolSemaphore S;
  EXPECT_TRUE(S.SetLimit(0));  // refused quietly
  EXPECT_EQ(S.Counter(), -1);
  for (int I = 0; I < 5; ++I) EXPECT_TRUE(S.Enter(1));
  EXPECT_EQ(S.InsideCounter(), 5);
  for (int I = 0; I < 5; ++I) S.Leave();
  EXPECT_EQ(S.ProcessedCounter(), 5);
  EXPECT_EQ(S.MaxConcurentCount(), 5);
}

TEST(PoolSemaphoreTest, LimitTwoQueuesTheThirdAndTimesOut) {
  TPoolSemaphore S;
  ASSERT_TRUE(S.SetLimit(2));
  S.SetLimit(5);  // only the first limit counts
  EXPECT_EQ(S.Counter(), 2);
  ASSERT_TRUE(S.Enter(0));
  ASSERT_TRUE(S.Enter(0));
  EXPECT_EQ(S.Counter(), 0);

  EXPECT_FALSE(S.Enter(50));  // full: times out
  EXPECT_EQ(S.InsideCounter(), 2);
  EXPECT_EQ(S.WaitingCount(), 0);
  EXPECT_EQ(S.Counter(), 0);

  std::atomic<bool> In{false};
  std::thread T([&] {
    if (S.Enter(0)) In = true;
  });
  while (S.WaitingCount() == 0) std::this_thread::yield();
  EXPECT_FALSE(In);
  S.Leave();  // the place passes straight to the waiter
  T.join();
  EXPECT_TRUE(In);
  EXPECT_EQ(S.Counter(), 0);
  S.Leave();
  S.Leave();
  EXPECT_EQ(S.Counter(), 2);
  EXPECT_EQ(S.InsideCounter(), 0);
  EXPECT_EQ(S.ProcessedCounter(), 3);
}

TEST(PoolSemaphoreTest, WaitersAreServedInArrivalOrder) {
  TPoolSemaphore S;
  S.SetLimit(1);
  ASSERT_TRUE(S.Enter(0));
  std::vector<int> Order;
  std::mutex OrderLock;
  std::vector<std::thread> Threads;
  for (int I = 0; I < 4; ++I) {
    Threads.emplace_back([&, I] {
      S.Enter(0);
      {
        std::lock_guard<std::mutex> G(OrderLock);
        Order.push_back(I);
      }
      S.Leave();
    });
    while (S.WaitingCount() != I + 1) std::this_thread::yield();
  }
  S.Leave();
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(PoolSemaphoreTest, WaitingStatisticsPerMinuteOfToday) {
  TPoolSemaphore S;
  const double Today = rtl::EncodeDate(2024, 1, 31);
  const double At1007 = Today + rtl::EncodeTime(10, 7, 30, 0);
  S.RecordWaitingTime(25, At1007 - 1);  // yesterday's 10:07
  S.RecordWaitingTime(15, At1007);      // too short to count
  EXPECT_EQ(S.GetMaxWaitingTimeAt(1, At1007), 0);
  S.RecordWaitingTime(25, At1007);
  S.RecordWaitingTime(21, At1007);
  EXPECT_EQ(S.GetMaxWaitingTimeAt(1, At1007), 25);
  EXPECT_EQ(S.GetMaxWaitingTimeAt(0, At1007), 0);
  const double At1009 = Today + rtl::EncodeTime(10, 9, 0, 0);
  EXPECT_EQ(S.GetWaitingTimeLogAt(3, At1009), "10:07=25ms. 10:08=0ms. 10:09=0ms. ");
  EXPECT_EQ(S.GetMaxWaitingTimeAt(3, At1009), 25);
  EXPECT_EQ(S.GetMaxWaitingTimeAt(2, At1009), 0);
  // A day later the entry for 10:07 belongs to another day.
  EXPECT_EQ(S.GetWaitingTimeLogAt(1, At1007 + 1), "10:07=0ms. ");
  // Minutes before midnight belong to the day before.
  S.RecordWaitingTime(40, Today - 1 + rtl::EncodeTime(23, 59, 0, 0));
  EXPECT_EQ(S.GetWaitingTimeLogAt(2, Today), "23:59=40ms. 00:00=0ms. ");
  EXPECT_EQ(S.GetWaitingTimeLogAt(0, Today), "");
}

TEST(DirLockContainerTest, LockUnlockById) {
  TTempDir Dir;
  const std::string SavedInstall = CommandUnit::InstallPath;
  const auto SavedTemp = StructureUnit::MailServer.TempPath;
  CommandUnit::InstallPath = Dir.Path;
  StructureUnit::MailServer.TempPath = "temp\\";
  fs::create_directories(Dir.Path + "temp");

  ControlTools::InitControlTools();
  auto& C = *ControlTools::gLockContainer;
  const std::string A = C.Lock("session1");
  const std::string B = C.Lock("../escape");
  EXPECT_NE(A, B);
  EXPECT_TRUE(fs::exists(Dir.Path + "temp/zandrel_php_lock_session1"));
  EXPECT_TRUE(fs::exists(Dir.Path + "temp/zandrel_php_lock_.._escape"));  // stays in the folder
  EXPECT_FALSE(C.UnLock("12345678"));  // never issued

  // A later request on another thread releases it; then the name is free.
  EXPECT_TRUE(std::async(std::launch::async, [&] { return C.UnLock(A); }).get());
  EXPECT_FALSE(C.UnLock(A));
  EXPECT_FALSE(fs::exists(Dir.Path + "temp/zandrel_php_lock_session1"));
  auto L = CommandUnit::CreatePHPLockObj("session1");
  EXPECT_EQ(L->LockName(), "session1");
  EXPECT_TRUE(L->Enter(false));
  L->Leave();
  EXPECT_TRUE(C.UnLock(B));
  ControlTools::DoneControlTools();

  CommandUnit::InstallPath = SavedInstall;
  StructureUnit::MailServer.TempPath = SavedTemp;
}
