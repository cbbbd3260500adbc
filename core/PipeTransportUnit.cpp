/*
 * Moves bytes and length-prefixed strings between processes over named sockets. A bare name
 * becomes a socket path, the rtl layer yields a connected handle, and AttachHandle gives that
 * handle to a TPipe, which owns it from then on. The string calls build on Read and Write, which
 * loop over single transfers; Finish turns each transfer's status into a result and an error code.
 * Accept takes one byte ahead, so Read has to hand that byte out before it touches the handle.
 */
#include "core/PipeTransportUnit.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/CommandUnitConfig.h"
#include "platform/rtl/NamedPipe.h"
#include "platform/rtl/Ticks.h"

namespace PipeTransportUnit {

namespace {

/// Longest pipe name the object records.
constexpr size_t MaxPipeNameLength = 255;
/// First piece of a length-prefixed string's buffer; it grows as the
/// bytes come, so that an announced length alone allocates little.
constexpr size_t LenStrFirstPiece = 64 * 1024;

void SetError(TPipeError* PipeError, TPipeError Value) {
  if (PipeError) *PipeError = Value;
}

// psFailed leaves the switch and shares the exit below with any status not listed, so an
// unexpected value counts as a failure.
bool Finish(rtl::TPipeStatus Status, TPipeError* PipeError) {
  switch (Status) {
    case rtl::TPipeStatus::psDone:
      SetError(PipeError, piperrNone);
      return true;
    case rtl::TPipeStatus::psTimedOut:
      SetError(PipeError, piperrTimeout);
      return false;
    case rtl::TPipeStatus::psFailed:
      break;
  }
  SetError(PipeError, piperrUnknown);
  return false;
}

// The prefix takes 9 characters, so at most 246 of the bare name are recorded. The cut affects
// this text alone: the socket path is built from the full name.
std::string RecordedName(std::string_view AName) {
  std::string Name(CPipePath);
  Name += AName;
  if (Name.size() > MaxPipeNameLength) Name.resize(MaxPipeNameLength);
  return Name;
}

}  // namespace

std::string PipeSocketPath(std::string_view AName) {
  const std::string& Root = CommandUnit::InstallPath;
  // Both constructors test for the empty result and then leave Success false without trying a
  // socket.
  if (AName.empty() || Root.empty()) return {};
  std::string Path = Root;
  if (Path.back() != '/') Path += '/';
  Path += PipeFolderName;
  for (size_t I = 0; I < AName.size(); ++I) {
    const char C = AName[I];
    // Replacing "/" keeps the name a single file in the pipe folder. With the root "/srv", "a/b"
    // gives "/srv/pipes/a_b" and "..x" gives "/srv/pipes/_.x".
    const bool Plain = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' ||
                       C == '_' || (C == '.' && I > 0);
    Path += Plain ? C : '_';
  }
  return Path;
}

bool ReadFileWithTimeout(int Handle, void* Buffer, uint32_t Size, uint32_t& Count, uint32_t TimeOut,
                         TPipeError* PipeError) {
  Count = 0;
  return Finish(rtl::PipeRead(Handle, Buffer, Size, TimeOut, Count), PipeError);
}

bool WriteFileWithTimeout(int Handle, const void* Buffer, uint32_t Size, uint32_t& Count, uint32_t TimeOut,
                          TPipeError* PipeError) {
  Count = 0;
  return Finish(rtl::PipeWrite(Handle, Buffer, Size, TimeOut, Count), PipeError);
}

// ---- TPipe ------------------------------------------------------------------------------------

TPipe::TPipe(uint32_t Tout) : TimeOut(Tout) {}

TPipe::~TPipe() { rtl::PipeClose(PipeHandle); }

// A byte read ahead belongs to the old connection, so FOneByte is reset too; code that reads ahead
// must set it after this call, as Accept does. Attaching the handle already held does not close
// it, and a negative Handle marks the pipe as not connected.
void TPipe::AttachHandle(int Handle, bool Server) {
  if (PipeHandle >= 0 && PipeHandle != Handle) rtl::PipeClose(PipeHandle);
  PipeHandle = Handle;
  Connected = Handle >= 0;
  FServer = Server;
  FOneByte = false;
}

bool TPipe::Read(void* Buf, uint32_t BufSize, uint32_t& BytesRead, bool FullBuffer, TPipeError* PipeError) {
  BytesRead = 0;
  auto* Pos = static_cast<uint8_t*>(Buf);
  // The held byte is handed out once. For a BufSize of 8 it fills Pos[0] and the loop asks for the
  // other 7 at offset 1; a BufSize of 0 leaves it held.
  if (FOneByte && BufSize > 0) {
    Pos[0] = FByteVal;
    BytesRead = 1;
    FOneByte = false;
  }
  bool Result = true;
  TPipeError Error = piperrNone;
  while (BytesRead < BufSize) {
    uint32_t Count = 0;
    Result = ReadFileWithTimeout(PipeHandle, Pos + BytesRead, BufSize - BytesRead, Count, TimeOut, &Error);
    // Added before the result is tested, so BytesRead also covers what came before a failure. Each
    // further transfer gets a fresh TimeOut, so a full read from a slow sender can last longer
    // than TimeOut in total.
    BytesRead += Count;
    if (!FullBuffer || !Result) break;
  }
  SetError(PipeError, Error);
  return Result;
}

bool TPipe::Write(const void* Buf, uint32_t BufSize, uint32_t& BytesWritten, TPipeError* PipeError) {
  BytesWritten = 0;
  const auto* Pos = static_cast<const uint8_t*>(Buf);
  bool Result = true;
  TPipeError Error = piperrNone;
  while (BytesWritten < BufSize) {
    uint32_t Count = 0;
    Result = WriteFileWithTimeout(PipeHandle, Pos + BytesWritten, BufSize - BytesWritten, Count, TimeOut, &Error);
    // Stopping on a zero count keeps the loop from spinning when a transfer reports success
    // without progress.
    if (!Result || Count < 1) break;
    BytesWritten += Count;
  }
  SetError(PipeError, Error);
  return Result;
}

bool TPipe::ReadStr(std::string& S, uint32_t MaxLen, bool FullBuffer, TPipeError* PipeError) {
  // S itself is the buffer, so MaxLen bytes are allocated even when the data turns out short.
  S.resize(MaxLen);
  uint32_t Count = 0;
  const bool Result = Read(S.data(), MaxLen, Count, FullBuffer, PipeError);
  S.resize(Count);
  return Result;
}

bool TPipe::WriteStr(std::string_view S, TPipeError* PipeError) {
  if (S.empty()) {
    SetError(PipeError, piperrNone);
    return true;
  }
  // Write takes a 32-bit size; without this test the cast below would drop the upper bits of a
  // longer one.
  if (S.size() > UINT32_MAX) {
    SetError(PipeError, piperrUnknown);
    return false;
  }
  uint32_t Count = 0;
  return Write(S.data(), static_cast<uint32_t>(S.size()), Count, PipeError);
}

bool TPipe::ReadLenStr(std::string& S, TPipeError* PipeError) {
  S.clear();
  // The four length bytes may come in pieces: all four are read.
  uint8_t Prefix[4];
  uint32_t Count = 0;
  if (!Read(Prefix, 4, Count, true, PipeError)) return false;
  const int32_t N = static_cast<int32_t>(static_cast<uint32_t>(Prefix[0]) | static_cast<uint32_t>(Prefix[1]) << 8 |
                                         static_cast<uint32_t>(Prefix[2]) << 16 |
                                         static_cast<uint32_t>(Prefix[3]) << 24);
  // The length is signed: the bytes FF FF FF FF mean -1 and end here, as 0 does.
  if (N <= 0) return true;
  if (N > MaxLenStrLength) {
    SetError(PipeError, piperrUnknown);
    return false;
  }
  const size_t Length = static_cast<size_t>(N);
  size_t Have = 0;
  bool Result = true;
  while (Have < Length) {
    // Grows just when the buffer is full, so the read below has room for at least one byte. A
    // length of 200000 gives buffers of 65536, 131072 and then 200000 bytes, the last step capped
    // by Length.
    if (S.size() == Have) S.resize(std::min(Length, std::max(Have * 2, LenStrFirstPiece)));
    Count = 0;
    Result = Read(S.data() + Have, static_cast<uint32_t>(S.size() - Have), Count, false, PipeError);
    Have += Count;
    if (!Result || Count == 0) break;
  }
  S.resize(Have);
  return Result && Have == Length;
}

bool TPipe::WriteLenStr(std::string_view S, TPipeError* PipeError) {
  if (S.size() > static_cast<size_t>(INT32_MAX)) {
    SetError(PipeError, piperrUnknown);
    return false;
  }
  const uint32_t N = static_cast<uint32_t>(S.size());
  // Prefix and data share one buffer so that they leave in one WriteStr call. A size of 300 is
  // 0x12C and gives the prefix 2C 01 00 00.
  std::string Frame(4 + S.size(), '\0');
  Frame[0] = static_cast<char>(N & 0xFF);
  Frame[1] = static_cast<char>((N >> 8) & 0xFF);
  Frame[2] = static_cast<char>((N >> 16) & 0xFF);
  Frame[3] = static_cast<char>((N >> 24) & 0xFF);
  if (!S.empty()) std::memcpy(Frame.data() + 4, S.data(), S.size());
  return WriteStr(Frame, PipeError);
}

// ---- TPipeClient ------------------------------------------------------------------------------

TPipeClient::TPipeClient(std::string_view AName, uint32_t Tout) : TPipe(Tout) {
  FServer = false;
  FPipeName = RecordedName(AName);
  const std::string Path = PipeSocketPath(AName);
  if (Path.empty()) return;
  int Handle = -1;
  rtl::TPipeOpen Open = rtl::PipeConnect(Path, Handle);
  if (Open == rtl::TPipeOpen::poBusy) {
    // Every instance is taken: wait and retry until the deadline (every
    // failed retry counts against it, so the wait always ends).
    const uint32_t Wait = TimeOut != 0 ? TimeOut : BusyPipeWait;
    const uint64_t Deadline = rtl::GetTickCount64() + Wait;
    while (rtl::PipeWaitFree(Path, Wait)) {
      Open = rtl::PipeConnect(Path, Handle);
      if (Open == rtl::TPipeOpen::poOpened) break;
      if (rtl::GetTickCount64() >= Deadline) break;
      // Another client may take the freed instance between the wait and the connect; the pause
      // keeps repeated losses from becoming a busy loop.
      if (Open == rtl::TPipeOpen::poBusy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (Open != rtl::TPipeOpen::poOpened) return;
  AttachHandle(Handle, false);
  Success = true;
}

// ---- TPipeServer ------------------------------------------------------------------------------

TPipeServer::TPipeServer(std::string_view AName, uint32_t Instances)
    : FPipeName(RecordedName(AName)), FPath(PipeSocketPath(AName)) {
  if (FPath.empty()) return;
  // The handle, the path and FFileId go together to PipeUnlisten in the destructor, so they must
  // stay unchanged until then.
  FHandle = rtl::PipeListen(FPath, Instances == 0 ? 1 : Instances, FFileId);
  Success = FHandle >= 0;
}

TPipeServer::~TPipeServer() { rtl::PipeUnlisten(FHandle, FPath, FFileId); }

std::unique_ptr<TPipe> TPipeServer::Accept(uint32_t WaitMs, uint32_t Tout) {
  int Client = -1;
  if (rtl::PipeAccept(FHandle, WaitMs, Client) != rtl::TPipeStatus::psDone) return nullptr;
  auto Pipe = std::make_unique<TPipe>(Tout);
  // The pipe owns the client handle from here on, so the early return below closes it through the
  // destructor.
  Pipe->AttachHandle(Client, true);
  Pipe->FPipeName = FPipeName;
  uint8_t First = 0;
  uint32_t Count = 0;
  if (!ReadFileWithTimeout(Client, &First, 1, Count, Tout != 0 ? Tout : ClientFirstByteWait, nullptr)) return nullptr;
  Pipe->FOneByte = true;
  Pipe->FByteVal = First;
  return Pipe;
}

}  // namespace PipeTransportUnit
