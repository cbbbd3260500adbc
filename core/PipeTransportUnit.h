#pragma once
// PipeTransportUnit: the byte transport between the server's processes.
// `TPipe` reads and writes raw bytes and length-prefixed strings on one
// pipe connection, each call blocking or bounded by the object's time-out;
// `TPipeClient` opens the client end of a service's pipe by name, and
// `TPipeServer` is the serving end that services listen on.
//
// A pipe named N is the Unix-domain socket `PipeSocketPath(N)`: the file N
// in the folder "pipes/" under the server root (`CommandUnit::InstallPath`),
// owner-only. The system this server was first written for also had an
// older anonymous-pipe form published through its registry; it has no
// counterpart here, so every pipe is a named pipe.
//
// Length-prefixed string, the frame of every reply:
//   offset 0, 4 bytes: N, signed 32-bit little-endian; 4, N bytes: the data.
//
// No operation raises: a failure is a false result with `piperrUnknown`
// or `piperrTimeout`. A pipe object is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace PipeTransportUnit {

/// The detail of one pipe operation. Every operation that takes a pointer
/// to it writes it only when the pointer is not null.
enum TPipeError : uint8_t { piperrNone = 0, piperrUnknown = 1, piperrTimeout = 2 };

/// Prefix of every pipe name as the pipe object records it (`FPipeName`).
inline constexpr std::string_view CPipePath = "\\\\.\\pipe\\";

/// Folder of the pipes' socket files under the server root.
inline constexpr std::string_view PipeFolderName = "pipes/";
/// Wait for a busy pipe when the client has no time-out of its own, ms.
inline constexpr uint32_t BusyPipeWait = 2000;
/// Largest length-prefixed string `ReadLenStr` takes (bytes); a longer
/// announced length fails before anything is allocated or read.
inline constexpr int32_t MaxLenStrLength = 256 * 1024 * 1024;
/// How long a serving end waits for the first byte of a client it has
/// accepted, when its pipes have no time-out of their own, ms.
inline constexpr uint32_t ClientFirstByteWait = 10000;

/// The socket file of the pipe AName: `CommandUnit::InstallPath` +
/// "pipes/" + AName, each byte of AName other than letters, digits, "-",
/// "_" and "." (and a leading ".") written as "_". Empty when AName is
/// empty or no server root is set.
std::string PipeSocketPath(std::string_view AName);

/// One read of up to Size bytes on Handle, waiting at most TimeOut ms
/// (0: blocking). True with Count > 0 and `piperrNone` when bytes came;
/// false with Count 0 and `piperrTimeout` when none came in time (nothing
/// is left pending), `piperrUnknown` on failure or when the peer closed.
bool ReadFileWithTimeout(int Handle, void* Buffer, uint32_t Size, uint32_t& Count, uint32_t TimeOut,
                         TPipeError* PipeError);
/// One write of up to Size bytes on Handle (it may write fewer), waiting
/// at most TimeOut ms (0: blocking) for the peer to take bytes; results
/// as `ReadFileWithTimeout`.
bool WriteFileWithTimeout(int Handle, const void* Buffer, uint32_t Size, uint32_t& Count, uint32_t TimeOut,
                          TPipeError* PipeError);

/// One end of a pipe connection. Owns its handle.
class TPipe {
 public:
  /// Not connected; every flag false, `TimeOut` := Tout.
  explicit TPipe(uint32_t Tout);
  /// Closes the handle when open.
  ~TPipe();
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;

  /// Takes over the open, connected Handle (a serving end's accepted
  /// client, or one end of a socket pair); a handle held before is closed.
  /// Server marks the serving end.
  void AttachHandle(int Handle, bool Server);

  /// Reads up to BufSize bytes into Buf. A byte read ahead comes first.
  /// With FullBuffer the reads go on until BufSize bytes are in or a read
  /// fails; without it one read is made (none when the byte read ahead
  /// fills Buf). BytesRead: all bytes stored. Result and *PipeError: those
  /// of the last read (true, `piperrNone` when no read was needed).
  bool Read(void* Buf, uint32_t BufSize, uint32_t& BytesRead, bool FullBuffer, TPipeError* PipeError);
  /// Writes all BufSize bytes, looping over partial writes. BytesWritten:
  /// the bytes written. True when all went (also for BufSize 0).
  bool Write(const void* Buf, uint32_t BufSize, uint32_t& BytesWritten, TPipeError* PipeError);
  /// `Read` of up to MaxLen bytes into S; S is cut to the bytes read, also
  /// on failure.
  bool ReadStr(std::string& S, uint32_t MaxLen, bool FullBuffer, TPipeError* PipeError);
  /// `Write` of the bytes of S; an empty S writes nothing and is true.
  bool WriteStr(std::string_view S, TPipeError* PipeError);
  /// Reads one length-prefixed string into S. A length of 0 or below gives
  /// an empty S and true. A length above `MaxLenStrLength` fails
  /// (`piperrUnknown`) with nothing more read. A read that fails half-way
  /// fails; S then holds what came and is to be discarded.
  bool ReadLenStr(std::string& S, TPipeError* PipeError);
  /// Writes S as one length-prefixed string in a single write request.
  /// Fails for an S longer than the 32-bit length can say.
  bool WriteLenStr(std::string_view S, TPipeError* PipeError);

  /// The pipe's name as given at opening (`CPipePath` + the bare name),
  /// at most 255 characters; empty for a pipe made from a handle.
  const std::string& PipeName() const { return FPipeName; }

  /// Milliseconds each call may wait; 0: plain blocking calls.
  uint32_t TimeOut;
  /// The connection's handle, -1 when not open.
  int PipeHandle = -1;
  /// True while a connection is held.
  bool Connected = false;

 protected:
  std::string FPipeName;
  bool FServer = false;
  /// A byte was read ahead and goes first into the next `Read`.
  bool FOneByte = false;
  uint8_t FByteVal = 0;

  friend class TPipeServer;
};

/// The client end of a service's pipe. Test `Success` before use; a failed
/// client is still an object to be freed.
class TPipeClient : public TPipe {
 public:
  /// Opens the pipe AName (a bare name such as "ZandrelSMTP"). A pipe that
  /// does not exist fails at once. A busy pipe is retried until it is free,
  /// for up to Tout ms (`BusyPipeWait` when Tout is 0).
  TPipeClient(std::string_view AName, uint32_t Tout);
  /// True when the open gave a connection.
  bool Success = false;
};

/// The serving end of a pipe: listens on the pipe's socket file from its
/// creation until it is destroyed (which removes the file).
class TPipeServer {
 public:
  /// Creates the pipe AName (`PipeSocketPath`) with room for Instances
  /// waiting clients. `Success` tells whether it was made; it fails when
  /// another serving end holds the name.
  explicit TPipeServer(std::string_view AName, uint32_t Instances = 1);
  ~TPipeServer();
  TPipeServer(const TPipeServer&) = delete;
  TPipeServer& operator=(const TPipeServer&) = delete;

  /// Waits up to WaitMs (0: a look only) for a client, then reads its
  /// first byte ahead (waiting Tout ms, or `ClientFirstByteWait` when Tout
  /// is 0) so that a client that gave up before it was taken is dropped.
  /// Returns the serving end of the connection with time-out Tout, or null
  /// when no client came (or it closed or sent nothing in time).
  std::unique_ptr<TPipe> Accept(uint32_t WaitMs, uint32_t Tout);

  bool Success = false;
  /// The socket file's path.
  const std::string& Path() const { return FPath; }

 private:
  std::string FPipeName;
  std::string FPath;
  int FHandle = -1;
  uint64_t FFileId = 0;
};

}  // namespace PipeTransportUnit
