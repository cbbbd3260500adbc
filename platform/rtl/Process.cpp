/*
 * Starts, waits for and ends processes, and reads facts about the running program from /proc/self.
 * SpawnProcess, WaitForProcess and TerminateProcess deal with children and collect their status
 * through waitpid, which can be done once per child. The OS functions take a process id that need
 * not be a child, work through kill and /proc, and return Windows error numbers instead of errno.
 * The descriptor helpers retry calls broken off by a signal, and ReadFd also serves the /proc
 * lookup.
 */
#include "platform/rtl/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "platform/rtl/Ticks.h"

extern char** environ;

namespace rtl {

namespace {

// An exit with status 3 gives 3; an end by signal 9 gives 128 + 9 = 137.
uint32_t DecodeStatus(int Status) {
  if (WIFEXITED(Status)) return static_cast<uint32_t>(WEXITSTATUS(Status));
  if (WIFSIGNALED(Status)) return 128u + static_cast<uint32_t>(WTERMSIG(Status));
  return 0;
}

// 1 reaped, 0 still running, -1 not our child.
int TryReap(int Pid, uint32_t& ExitCode) {
  int Status = 0;
  for (;;) {
    // WNOHANG makes this a look without waiting. A successful call releases the pid, so asking
    // again for the same child gives -1.
    const pid_t R = waitpid(Pid, &Status, WNOHANG);
    if (R == Pid) {
      ExitCode = DecodeStatus(Status);
      return 1;
    }
    if (R == 0) return 0;
    if (errno == EINTR) continue;
    return -1;
  }
}

// A descriptor that becomes readable when the process ends; -1 when the
// kernel has no process descriptors.
int OpenProcessFd(int Pid) {
#ifdef SYS_pidfd_open
  // A kernel without this call makes syscall return -1, which sends WaitForProcess to its sleeping
  // loop.
  return static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
#else
  (void)Pid;
  return -1;
#endif
}

}  // namespace

int SpawnProcess(const std::vector<std::string>& Argv, const TSpawnOptions& Options,
                 int& ErrorNumber) {
  ErrorNumber = 0;
  if (Argv.empty() || Argv[0].empty()) {
    ErrorNumber = ENOENT;
    return -1;
  }
  // The array borrows the characters of Argv, which outlives the spawn call, and ends with the
  // null pointer that exec expects.
  std::vector<char*> Args;
  Args.reserve(Argv.size() + 1);
  for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
  Args.push_back(nullptr);

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  int Rc = 0;
  if (Options.NullStdIn) Rc = posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  if (Rc == 0 && Options.StdOutFd >= 0) Rc = posix_spawn_file_actions_adddup2(&Actions, Options.StdOutFd, 1);
  if (Rc == 0 && Options.StdErrFd >= 0) Rc = posix_spawn_file_actions_adddup2(&Actions, Options.StdErrFd, 2);
  // File actions run in the order they were added. Closing from 3 upwards must follow the dup2
  // steps, or the descriptors to be copied to 1 and 2 would be gone.
  if (Rc == 0) Rc = posix_spawn_file_actions_addclosefrom_np(&Actions, 3);
  // The folder changes before the program is executed, so a relative Argv[0] containing a slash is
  // looked up from WorkingDir.
  if (Rc == 0 && !Options.WorkingDir.empty())
    Rc = posix_spawn_file_actions_addchdir_np(&Actions, Options.WorkingDir.c_str());

  posix_spawnattr_t Attr;
  posix_spawnattr_init(&Attr);
  // The child starts with default signal handling and an empty signal mask,
  // whatever this process has set up.
  sigset_t Default, Empty;
  sigfillset(&Default);
  sigemptyset(&Empty);
  if (Rc == 0) Rc = posix_spawnattr_setsigdefault(&Attr, &Default);
  if (Rc == 0) Rc = posix_spawnattr_setsigmask(&Attr, &Empty);
  if (Rc == 0) Rc = posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t Pid = -1;
  if (Rc == 0) {
    const bool Search = Argv[0].find('/') == std::string::npos;
    Rc = Search ? posix_spawnp(&Pid, Args[0], &Actions, &Attr, Args.data(), environ)
                : posix_spawn(&Pid, Args[0], &Actions, &Attr, Args.data(), environ);
  }
  posix_spawnattr_destroy(&Attr);
  posix_spawn_file_actions_destroy(&Actions);
  if (Rc != 0) {
    // The posix_spawn calls return the error number themselves and do not report it through errno.
    ErrorNumber = Rc;
    return -1;
  }
  return Pid;
}

int WaitForProcess(int Pid, uint32_t TimeoutMs, uint32_t& ExitCode) {
  if (Pid <= 0) return -1;
  // A child that has already ended, or a pid that is no child, is answered here without opening a
  // descriptor.
  const int Reaped = TryReap(Pid, ExitCode);
  if (Reaped != 0) return Reaped;
  const uint64_t Start = GetTickCount64();
  auto Remaining = [&]() -> int {
    // -1 is poll's value for no limit, and the sleeping branch below also treats a negative value
    // that way.
    if (TimeoutMs == INFINITE) return -1;
    const uint64_t Elapsed = GetTickCount64() - Start;
    return Elapsed >= TimeoutMs ? 0 : static_cast<int>(TimeoutMs - Elapsed);
  };
  int Fd = OpenProcessFd(Pid);
  int Result = 0;
  for (;;) {
    const int Left = Remaining();
    if (Fd >= 0) {
      pollfd P{Fd, POLLIN, 0};
      const int Rc = poll(&P, 1, Left);
      // If poll fails for a reason other than a signal, the descriptor is dropped and the loop
      // goes on by sleeping.
      if (Rc < 0 && errno != EINTR) {
        close(Fd);
        Fd = -1;
      }
    } else {
      // Sleeps in steps of at most 10 ms: with 25 ms left the steps are about 10, 10 and 5.
      const int Step = Left < 0 || Left > 10 ? 10 : Left;
      std::this_thread::sleep_for(std::chrono::milliseconds(Step));
    }
    // Reaping is tried before the time is checked, so a child that ends right at the limit is
    // still reported as ended.
    Result = TryReap(Pid, ExitCode);
    if (Result != 0) break;
    if (Remaining() == 0) break;
  }
  if (Fd >= 0) close(Fd);
  return Result;
}

bool TerminateProcess(int Pid, uint32_t KilledExitCode, uint32_t& ExitCode) {
  if (Pid <= 0) return false;
  const int Reaped = TryReap(Pid, ExitCode);
  if (Reaped != 0) return Reaped > 0;
  // An ended child keeps its pid until it is reaped, so after the look above found it unreaped,
  // the signal cannot hit a stranger that was given the same number.
  kill(Pid, SIGKILL);
  int Status = 0;
  pid_t R;
  do {
    R = waitpid(Pid, &Status, 0);
  } while (R < 0 && errno == EINTR);
  if (R != Pid) return false;
  // A child that was already on its way out keeps its own exit status.
  ExitCode = (WIFSIGNALED(Status) && WTERMSIG(Status) == SIGKILL) ? KilledExitCode
                                                                  : DecodeStatus(Status);
  return true;
}

namespace {

uint32_t MapProcessErrno(int Errno) {
  if (Errno == EPERM || Errno == EACCES) return 5;
  if (Errno == ESRCH || Errno == EINVAL || Errno == ENOENT) return 87;
  return 31;
}

// A larger value would turn negative as a pid_t, and kill takes 0 and negative numbers as process
// groups.
bool ValidPid(uint32_t Pid) { return Pid > 0 && Pid <= 0x7FFFFFFFu; }

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); 0 when it
// cannot be read (Errno then tells why).
char ProcessStateLetter(uint32_t Pid, int& Errno) {
  const std::string Path = "/proc/" + std::to_string(Pid) + "/stat";
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    Errno = errno;
    return 0;
  }
  char Buf[512];
  const long N = ReadFd(Fd, Buf, sizeof(Buf) - 1);
  // Saved before close, which may change errno.
  Errno = errno;
  close(Fd);
  if (N <= 0) {
    if (N == 0) Errno = ESRCH;
    return 0;
  }
  const std::string_view Text(Buf, static_cast<size_t>(N));
  // The program name stands in parentheses and may itself contain spaces or ")", so the last one
  // is sought. In "12 (a) b) S 1" the state letter S is two places after it.
  const size_t Paren = Text.rfind(')');
  if (Paren == std::string_view::npos || Paren + 2 >= Text.size()) {
    Errno = EINVAL;
    return 0;
  }
  return Text[Paren + 2];
}

}  // namespace

uint32_t OSOpenProcess(uint32_t Pid) {
  if (!ValidPid(Pid)) return 87;
  // Signal 0 checks for existence and permission without sending anything. EPERM proves that the
  // process exists.
  if (kill(static_cast<pid_t>(Pid), 0) == 0 || errno == EPERM) return 0;
  return MapProcessErrno(errno);
}

uint32_t OSGetProcessExitCode(uint32_t Pid, uint32_t& ExitCode) {
  ExitCode = 0;
  if (!ValidPid(Pid)) return 87;
  int Errno = 0;
  const char State = ProcessStateLetter(Pid, Errno);
  if (State == 0) return MapProcessErrno(Errno);
  // Z is a zombie, and X and x are dead states; other letters, stopped ones included, count as
  // running.
  ExitCode = (State == 'Z' || State == 'X' || State == 'x') ? 0 : STILL_ACTIVE;
  return 0;
}

uint32_t OSTerminateProcess(uint32_t Pid) {
  if (!ValidPid(Pid)) return 87;
  if (kill(static_cast<pid_t>(Pid), SIGKILL) == 0) return 0;
  return MapProcessErrno(errno);
}

bool CreatePipe(int& ReadFd, int& WriteFd) {
  int Fds[2];
  if (pipe2(Fds, O_CLOEXEC) != 0) return false;
  ReadFd = Fds[0];
  WriteFd = Fds[1];
  return true;
}

int PollReadable(int Fd, int TimeoutMs) {
  pollfd P{Fd, POLLIN, 0};
  int Rc;
  do {
    Rc = poll(&P, 1, TimeoutMs);
  } while (Rc < 0 && errno == EINTR);
  if (Rc < 0) return -1;
  if (Rc == 0) return 0;
  // When the writer has closed but bytes remain, poll reports both data and hang-up. Testing
  // POLLIN first lets the caller drain those bytes before it sees -1.
  if (P.revents & POLLIN) return 1;
  return -1;
}

long ReadFd(int Fd, void* Buf, unsigned long Count) {
  ssize_t N;
  do {
    N = read(Fd, Buf, Count);
  } while (N < 0 && errno == EINTR);
  return static_cast<long>(N);
}

void CloseFd(int& Fd) {
  if (Fd >= 0) close(Fd);
  Fd = -1;
}

std::string ProgramFileName() {
  std::string Buf(4096, '\0');
  const ssize_t N = readlink("/proc/self/exe", Buf.data(), Buf.size());
  if (N <= 0) return {};
  // readlink gives a length and no terminator, so the buffer is cut to the bytes written.
  Buf.resize(static_cast<size_t>(N));
  return Buf;
}

std::string ProgramFolder() {
  const std::string Name = ProgramFileName();
  const size_t P = Name.rfind('/');
  return P == std::string::npos ? std::string() : Name.substr(0, P + 1);
}

std::vector<std::string> ProcessArguments() {
  std::ifstream In("/proc/self/cmdline", std::ios::binary);
  const std::string All((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::vector<std::string> Result;
  size_t Start = 0;
  // Arguments are separated by zero bytes, and empty ones are kept: a, 0, 0, b, 0 yields "a", ""
  // and "b". A last piece without a zero byte is taken up to the end.
  while (Start < All.size()) {
    size_t End = All.find('\0', Start);
    if (End == std::string::npos) End = All.size();
    Result.push_back(All.substr(Start, End - Start));
    Start = End + 1;
  }
  return Result;
}

}  // namespace rtl
