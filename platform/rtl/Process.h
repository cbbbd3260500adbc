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

// Process calls in the shape of the Windows ones, with Windows error
// numbers: ERROR_ACCESS_DENIED (5) for EPERM and EACCES,
// ERROR_INVALID_PARAMETER (87) for a process id that no process has (ESRCH,
// 0, or an id beyond the pid range, which could otherwise name a process
// group), ERROR_GEN_FAILURE (31) for any other errno.

/// The exit code of a process that has not ended.
constexpr uint32_t STILL_ACTIVE = 259;

/// Whether a process Pid exists (an ended one not yet reaped counts): 0
/// when it does, even when this process may not signal it; else the error.
uint32_t OSOpenProcess(uint32_t Pid);
/// 0 and ExitCode: `STILL_ACTIVE` while Pid runs; when it has ended (not
/// reaped yet) its exit status is not readable by a process that is not its
/// parent, and ExitCode is 0. Else the error (87 when no such process).
uint32_t OSGetProcessExitCode(uint32_t Pid, uint32_t& ExitCode);
/// Ends Pid at once (SIGKILL): 0 when the signal was sent, else the error
/// (5 when this process may not end it).
uint32_t OSTerminateProcess(uint32_t Pid);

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
