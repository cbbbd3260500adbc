#pragma once
// Run-time layer: starting, waiting for and stopping child processes, the
// pipes that carry their output, and what the process knows about itself
// (its file name, its folder, its argument vector). Written over POSIX:
// programs are started from an argument vector with posix_spawn, never
// through a shell.

#include <cstdint>
#include <string>
#include <vector>

namespace rtl {

/// Wait without limit.
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

/// What `SpawnProcess` gives the child.
struct TSpawnOptions {
  std::string WorkingDir;  ///< start folder; empty = the caller's current folder
  int StdOutFd = -1;       ///< descriptor for standard output; -1 = inherit
  int StdErrFd = -1;       ///< descriptor for standard error; -1 = inherit
  bool NullStdIn = false;  ///< standard input from /dev/null instead of inherited
};

/// Starts Argv[0] (looked up in PATH when it holds no "/") with the
/// arguments Argv. Only descriptors 0 to 2 reach the child. Returns the
/// child's pid, or -1 with ErrorNumber set (errno of the failed start, e.g.
/// ENOENT for a missing program or working folder). The caller must reap the
/// child with `WaitForProcess` or `TerminateProcess`.
int SpawnProcess(const std::vector<std::string>& Argv, const TSpawnOptions& Options,
                 int& ErrorNumber);

/// Waits up to TimeoutMs (INFINITE = no limit) for the child Pid to end.
/// Returns 1 when it ended (ExitCode is its exit status, or 128 + the signal
/// number when a signal ended it; the child is reaped), 0 on time-out, -1
/// when Pid is not a child of this process.
int WaitForProcess(int Pid, uint32_t TimeoutMs, uint32_t& ExitCode);

/// Stops the child Pid (SIGKILL) unless it has already ended, and reaps it.
/// ExitCode receives its exit status when it had ended on its own, else
/// KilledExitCode. False when Pid is not a child of this process.
bool TerminateProcess(int Pid, uint32_t KilledExitCode, uint32_t& ExitCode);

/// An anonymous pipe whose both ends are closed on exec. False with errno.
bool CreatePipe(int& ReadFd, int& WriteFd);
/// Waits up to TimeoutMs for Fd to become readable: 1 data is waiting, 0
/// time-out, -1 the other end was closed with nothing left, or an error.
int PollReadable(int Fd, int TimeoutMs);
/// read(2) that retries on EINTR: the count read, 0 at the end, -1 on error.
long ReadFd(int Fd, void* Buf, unsigned long Count);
/// Closes Fd when it is not -1 and sets it to -1.
void CloseFd(int& Fd);

/// The full file name of the running program ("" when unknown).
std::string ProgramFileName();
/// The program's folder with a trailing "/" ("" when unknown).
std::string ProgramFolder();
/// The process's own argument vector, as it was started.
std::vector<std::string> ProcessArguments();

}  // namespace rtl
