/*
 * Carries bytes between processes over Unix-domain stream sockets bound to a path. A server calls
 * PipeListen, takes clients with PipeAccept and ends with PipeUnlisten, handing back the FileId it
 * was given; a client calls PipeConnect, and may retry after PipeWaitFree when the pipe is busy.
 * Both ends then use PipeRead, PipeWrite and PipeClose on plain descriptors. The module holds no
 * state between calls, and time-outs are measured against deadlines on the monotonic clock, so an
 * interrupted wait resumes with the time that is left.
 */
#include "platform/rtl/NamedPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace rtl {

namespace {

/// Longest pause of `PipeWaitFree`, in milliseconds.
constexpr uint32_t WaitFreeSlice = 5;

// Fills Address, or returns false with errno ENAMETOOLONG for every refused path, including an
// empty one. An embedded zero byte is refused because it would cut the path short. The structure
// is zeroed first, and a path must be shorter than sun_path, so the copied bytes stay
// zero-terminated.
bool MakeAddress(std::string_view Path, sockaddr_un& Address) {
  std::memset(&Address, 0, sizeof(Address));
  Address.sun_family = AF_UNIX;
  if (Path.empty() || Path.size() > MaxPipePathLength || Path.size() >= sizeof(Address.sun_path) ||
      Path.find('\0') != std::string_view::npos) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(Address.sun_path, Path.data(), Path.size());
  return true;
}

int NewSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

uint64_t NowMs() {
  timespec T{};
  clock_gettime(CLOCK_MONOTONIC, &T);
  return static_cast<uint64_t>(T.tv_sec) * 1000u + static_cast<uint64_t>(T.tv_nsec) / 1000000u;
}

/// Waits up to TimeOutMs (0 = blocking) for Events on Handle. 1 ready,
/// 0 timed out, -1 error.
int WaitFor(int Handle, short Events, uint32_t TimeOutMs) {
  const uint64_t Deadline = NowMs() + TimeOutMs;
  for (;;) {
    pollfd P{Handle, Events, 0};
    int Wait = -1;
    if (TimeOutMs != 0) {
      const uint64_t Now = NowMs();
      // A time-out of 0 leaves Wait at -1, which poll takes as no limit. Otherwise the remaining
      // time is worked out anew after each EINTR, so signals cannot stretch the wait.
      Wait = Now >= Deadline ? 0 : static_cast<int>(Deadline - Now);
    }
    const int R = ::poll(&P, 1, Wait);
    if (R > 0) return 1;  // readable, writable, hung up or in error: the call itself tells which
    if (R == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool IsSocketFile(std::string_view Path, struct stat* Out = nullptr) {
  struct stat S {};
  const std::string P(Path);
  // lstat looks at the path itself, so a symbolic link to a socket does not count as a socket
  // file.
  if (::lstat(P.c_str(), &S) != 0 || !S_ISSOCK(S.st_mode)) return false;
  if (Out) *Out = S;
  return true;
}

/// Creates the folder of Path (one level) owner-only when missing; an
/// existing folder of ours is narrowed to owner-only.
bool PrepareFolder(std::string_view Path) {
  const size_t Slash = Path.rfind('/');
  if (Slash == std::string_view::npos || Slash == 0) return true;
  const std::string Folder(Path.substr(0, Slash));
  if (::mkdir(Folder.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat S {};
  if (::stat(Folder.c_str(), &S) != 0 || !S_ISDIR(S.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  // A folder owned by another user is accepted as it is; its mode is not touched.
  if (S.st_uid == ::geteuid() && (S.st_mode & 077) != 0) ::chmod(Folder.c_str(), 0700);
  return true;
}

}  // namespace

TPipeOpen PipeConnect(std::string_view Path, int& Handle) {
  Handle = -1;
  sockaddr_un Address;
  if (!MakeAddress(Path, Address)) return TPipeOpen::poFailed;
  // Non-blocking during the connect, so that a full queue at the serving end gives EAGAIN at once
  // instead of holding the caller.
  const int S = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (S < 0) return TPipeOpen::poFailed;
  int R;
  do R = ::connect(S, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address));
  while (R != 0 && errno == EINTR);
  if (R != 0) {
    const int E = errno;
    ::close(S);
    errno = E;
    if (E == EAGAIN) return TPipeOpen::poBusy;  // the serving end's queue is full
    // ECONNREFUSED is what a socket file without a listener gives, so a leftover file counts as no
    // pipe.
    if (E == ENOENT || E == ECONNREFUSED || E == ENOTDIR) return TPipeOpen::poNotFound;
    return TPipeOpen::poFailed;
  }
  // Back to blocking mode: PipeRead and PipeWrite with a time-out of 0 rely on the descriptor
  // itself to block.
  const int Flags = ::fcntl(S, F_GETFL);
  if (Flags < 0 || ::fcntl(S, F_SETFL, Flags & ~O_NONBLOCK) != 0) {
    ::close(S);
    return TPipeOpen::poFailed;
  }
  Handle = S;
  return TPipeOpen::poOpened;
}

bool PipeWaitFree(std::string_view Path, uint32_t WaitMs) {
  if (!IsSocketFile(Path)) return false;
  // WaitMs 100 pauses 5 ms, 3 pauses 3 ms, and 0 does not sleep. The path is checked again
  // afterwards, since the pipe may vanish during the pause.
  const uint32_t Pause = WaitMs < WaitFreeSlice ? WaitMs : WaitFreeSlice;
  if (Pause) std::this_thread::sleep_for(std::chrono::milliseconds(Pause));
  return IsSocketFile(Path);
}

bool PipeExists(std::string_view Path) { return IsSocketFile(Path); }

TPipeStatus PipeRead(int Handle, void* Buffer, uint32_t Size, uint32_t TimeOutMs, uint32_t& Count) {
  Count = 0;
  if (Handle < 0 || Size == 0) return TPipeStatus::psFailed;
  const uint64_t Deadline = NowMs() + TimeOutMs;
  for (;;) {
    int Flags = 0;
    if (TimeOutMs != 0) {
      const uint64_t Now = NowMs();
      // A deadline already passed becomes 1 ms, not 0, because WaitFor takes 0 as a wait without
      // limit.
      const int W = WaitFor(Handle, POLLIN, Now >= Deadline ? 1 : static_cast<uint32_t>(Deadline - Now));
      if (W == 0) return TPipeStatus::psTimedOut;
      if (W < 0) return TPipeStatus::psFailed;
      // Readiness can be gone by the time recv runs, for instance when another reader took the
      // bytes. The call then returns EAGAIN and the loop waits for the remaining time, where a
      // blocking recv could overrun the deadline.
      Flags = MSG_DONTWAIT;
    }
    const ssize_t N = ::recv(Handle, Buffer, Size, Flags);
    if (N > 0) {
      Count = static_cast<uint32_t>(N);
      return TPipeStatus::psDone;
    }
    if (N == 0) return TPipeStatus::psFailed;  // the peer closed its end
    if (errno == EINTR || (TimeOutMs != 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    return TPipeStatus::psFailed;
  }
}

TPipeStatus PipeWrite(int Handle, const void* Buffer, uint32_t Size, uint32_t TimeOutMs, uint32_t& Count) {
  Count = 0;
  if (Handle < 0 || Size == 0) return TPipeStatus::psFailed;
  const uint64_t Deadline = NowMs() + TimeOutMs;
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by default
    // ends the process.
    int Flags = MSG_NOSIGNAL;
    if (TimeOutMs != 0) {
      const uint64_t Now = NowMs();
      // As in PipeRead, 0 must not reach WaitFor once the deadline has passed.
      const int W = WaitFor(Handle, POLLOUT, Now >= Deadline ? 1 : static_cast<uint32_t>(Deadline - Now));
      if (W == 0) return TPipeStatus::psTimedOut;
      if (W < 0) return TPipeStatus::psFailed;
      Flags |= MSG_DONTWAIT;
    }
    const ssize_t N = ::send(Handle, Buffer, Size, Flags);
    if (N > 0) {
      Count = static_cast<uint32_t>(N);
      return TPipeStatus::psDone;
    }
    if (N < 0 && (errno == EINTR || (TimeOutMs != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
    return TPipeStatus::psFailed;
  }
}

void PipeClose(int Handle) {
  if (Handle >= 0) ::close(Handle);
}

int PipeListen(std::string_view Path, uint32_t Instances, uint64_t& FileId) {
  FileId = 0;
  sockaddr_un Address;
  if (!MakeAddress(Path, Address)) return -1;
  if (!PrepareFolder(Path)) return -1;
  const std::string P(Path);
  struct stat Old {};
  if (::lstat(P.c_str(), &Old) == 0) {
    if (!S_ISSOCK(Old.st_mode)) {
      errno = EEXIST;
      return -1;
    }
    // A socket file: still served, or left behind by an ended server.
    int Probe = -1;
    // Connecting tells the two apart: an opened or busy pipe has a listener, so its file is left
    // in place.
    const TPipeOpen O = PipeConnect(Path, Probe);
    if (O == TPipeOpen::poOpened || O == TPipeOpen::poBusy) {
      PipeClose(Probe);
      errno = EADDRINUSE;
      return -1;
    }
    ::unlink(P.c_str());
  }
  const int S = NewSocket();
  if (S < 0) return -1;
  if (::bind(S, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) != 0) {
    // close may overwrite errno, so the cause of the failure is kept and put back for the caller.
    const int E = errno;
    ::close(S);
    errno = E;
    return -1;
  }
  // The folder is owner-only, so nobody else reaches the file before this.
  struct stat Made {};
  if (::chmod(P.c_str(), 0600) != 0 || ::lstat(P.c_str(), &Made) != 0) {
    const int E = errno;
    ::close(S);
    ::unlink(P.c_str());
    errno = E;
    return -1;
  }
  // The queue holds one connection more than the backlog value.
  const int Backlog = Instances <= 1 ? 0 : static_cast<int>(Instances > 4096 ? 4095 : Instances - 1);
  // Listening starts after the mode is set; a connect before this point is refused. Instances 1
  // gives a backlog of 0, 8 gives 7, and anything above 4096 gives 4095.
  if (::listen(S, Backlog) != 0) {
    const int E = errno;
    ::close(S);
    ::unlink(P.c_str());
    errno = E;
    return -1;
  }
  FileId = static_cast<uint64_t>(Made.st_ino);
  return S;
}

TPipeStatus PipeAccept(int Handle, uint32_t TimeOutMs, int& Client) {
  Client = -1;
  if (Handle < 0) return TPipeStatus::psFailed;
  pollfd P{Handle, POLLIN, 0};
  const uint64_t Deadline = NowMs() + TimeOutMs;
  for (;;) {
    const uint64_t Now = NowMs();
    // Here a time-out of 0 makes poll return at once, unlike in PipeRead, where it blocks.
    const int R = ::poll(&P, 1, Now >= Deadline ? 0 : static_cast<int>(Deadline - Now));
    if (R == 0) return TPipeStatus::psTimedOut;
    if (R < 0) {
      if (errno == EINTR) continue;
      return TPipeStatus::psFailed;
    }
    const int C = ::accept4(Handle, nullptr, nullptr, SOCK_CLOEXEC);
    if (C >= 0) {
      Client = C;
      return TPipeStatus::psDone;
    }
    // ECONNABORTED means a client gave up before it was accepted. That is no fault of the
    // listener, so the wait goes on until the deadline.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
    return TPipeStatus::psFailed;
  }
}

void PipeUnlisten(int Handle, std::string_view Path, uint64_t FileId) {
  if (Handle < 0) return;
  ::close(Handle);
  struct stat S {};
  // The inode number must match the one PipeListen reported. FileId 0, its value when listening
  // failed, removes nothing.
  if (FileId != 0 && IsSocketFile(Path, &S) && static_cast<uint64_t>(S.st_ino) == FileId)
    ::unlink(std::string(Path).c_str());
}

}  // namespace rtl
