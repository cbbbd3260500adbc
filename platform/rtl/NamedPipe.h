#pragma once
// Run-time layer: named pipes between the server's processes, as stream
// Unix-domain sockets bound to a path. The serving end listens on the path
// (the socket file and the folder it creates are owner-only); a client
// connects to it and both ends then read and write bytes, each call either
// blocking or bounded by a time-out.
//
// Instances: a serving end takes a fixed number of waiting clients (the
// socket's queue of connections it has not yet accepted). A client that
// finds them all taken is told the pipe is busy and may wait and retry,
// as with the named pipes of the system this server was written for.
//
// Handles are file descriptors (-1 = none), close-on-exec. Nothing here
// raises, and no call raises SIGPIPE: a peer that has gone makes the call
// fail.

#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {

/// Outcome of one pipe call.
enum class TPipeStatus : uint8_t {
  psDone,      ///< the call did its work
  psFailed,    ///< error, or the peer closed its end
  psTimedOut,  ///< nothing happened within the time-out (the call was not started)
};

/// Outcome of opening the client end.
enum class TPipeOpen : uint8_t {
  poOpened,    ///< connected
  poNotFound,  ///< no pipe of that path (no socket file, or nobody serves it)
  poBusy,      ///< the pipe exists but every instance is taken
  poFailed,    ///< any other error (path too long, out of descriptors, ...)
};

/// Longest socket path the system takes, in bytes.
inline constexpr size_t MaxPipePathLength = 107;

/// Connects to the serving end at Path without waiting for a free instance.
/// Handle is the connected (blocking) descriptor on `poOpened`, else -1.
TPipeOpen PipeConnect(std::string_view Path, int& Handle);

/// Stands for waiting until an instance of the pipe at Path is free: false
/// at once when Path is not a socket file (the pipe is gone), else true
/// after a pause of at most WaitMs (and at most a few milliseconds), so
/// that the caller retries its open. The caller bounds its retries.
bool PipeWaitFree(std::string_view Path, uint32_t WaitMs);

/// True when Path is a socket file (a pipe has been created there; its
/// server may since have ended without removing it).
bool PipeExists(std::string_view Path);

/// Reads up to Size bytes (Size at least 1) with one call. TimeOutMs 0
/// blocks until data arrives or the peer closes; otherwise the call waits
/// at most TimeOutMs for data. Count is the bytes read (0 unless psDone).
/// A peer that has closed its end gives psFailed in both modes.
TPipeStatus PipeRead(int Handle, void* Buffer, uint32_t Size, uint32_t TimeOutMs, uint32_t& Count);

/// Writes up to Size bytes (Size at least 1) with one call; a call may
/// write fewer. TimeOutMs 0 blocks until the peer takes bytes; otherwise
/// the call waits at most TimeOutMs for room. Count is the bytes written
/// (0 unless psDone).
TPipeStatus PipeWrite(int Handle, const void* Buffer, uint32_t Size, uint32_t TimeOutMs, uint32_t& Count);

/// Closes Handle; nothing for -1.
void PipeClose(int Handle);

/// Creates the serving end of the pipe at Path: the folder of Path is
/// created when missing (mode 0700), and the socket file gets mode 0600.
/// Instances (at least 1) is the number of clients that may wait to be
/// accepted. A socket file left behind by an ended server is replaced; a
/// pipe that is still served, or a path that is not a socket file, is not
/// touched. Returns the listening handle, or -1 (errno: EADDRINUSE for a
/// pipe served by another end, ENAMETOOLONG, or the system's error).
/// FileId identifies the socket file made, for `PipeUnlisten`.
int PipeListen(std::string_view Path, uint32_t Instances, uint64_t& FileId);

/// Waits up to TimeOutMs (0 = no wait, just a look) for a client on the
/// listening Handle. psDone with Client set to the connected descriptor;
/// psTimedOut when none came; psFailed on error.
TPipeStatus PipeAccept(int Handle, uint32_t TimeOutMs, int& Client);

/// Closes the listening Handle and removes its socket file Path, when that
/// file is still the one `PipeListen` made (FileId): a pipe created there
/// since by another serving end stays.
void PipeUnlisten(int Handle, std::string_view Path, uint64_t FileId);

}  // namespace rtl
