// The serving end's frame reader, the parameter decoder and the reader of
// length-prefixed replies, fed arbitrary bytes over a socket pair whose
// writing end is closed after the bytes (so every read ends).

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/PipeUnit.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;  // fits a socket's buffer in one write

bool Feed(const uint8_t* Data, size_t Size, PipeTransportUnit::TPipe& Pipe) {
  int Pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0) return false;
  size_t Done = 0;
  while (Done < Size) {
    const ssize_t N = ::write(Pair[1], Data + Done, Size - Done);
    if (N <= 0) break;
    Done += static_cast<size_t>(N);
  }
  ::close(Pair[1]);
  Pipe.AttachHandle(Pair[0], true);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  {
    PipeTransportUnit::TPipe Pipe(0);
    if (!Feed(Data, Size, Pipe)) return 0;
    PipeUnit::TServicePipeRequest Request;
    size_t Taken = 0;
    while (PipeUnit::ReadServicePipeRequest(Pipe, Request, nullptr)) {
      Taken += Request.IsMessage() ? PipeUnit::MessageFrameSize : 8 + Request.Payload.size();
      if (Taken > Size) std::abort();
      std::array<std::string, PipeUnit::PipeParameterFields> Fields;
      if (!Request.IsMessage() && PipeUnit::DecodePipeParameters(Request.Payload, Fields))
        for (const std::string& F : Fields)
          if (F.size() > Request.Payload.size()) std::abort();
    }
  }
  {
    PipeTransportUnit::TPipe Pipe(0);
    if (!Feed(Data, Size, Pipe)) return 0;
    std::string S;
    size_t Taken = 0;
    while (Pipe.ReadLenStr(S, nullptr)) {
      Taken += 4 + S.size();
      if (Taken > Size) std::abort();
    }
  }
  return 0;
}
