// The response stream of the request/response client: arbitrary bytes read
// as length-prefixed frames over a socket pair whose writing end is closed
// after the bytes, each frame split into request id and answer and handed
// to an answer table that holds a few registered requests.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/FastServiceComunication.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;  // fits a socket's buffer in one write

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  int Pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0) return 0;
  size_t Done = 0;
  while (Done < Size) {
    const ssize_t N = ::write(Pair[1], Data + Done, Size - Done);
    if (N <= 0) break;
    Done += static_cast<size_t>(N);
  }
  ::close(Pair[1]);
  PipeTransportUnit::TPipe Pipe(0);
  Pipe.AttachHandle(Pair[0], false);

  FastServiceComunication::TResponseQueue Queue;
  for (const char* Id : {"1", "12", "123"}) Queue.InitWork(Id);
  std::string Frame, Id, Answer;
  size_t Taken = 0;
  while (Pipe.ReadLenStr(Frame, nullptr)) {
    Taken += 4 + Frame.size();
    if (Taken > Size) std::abort();
    if (!FastServiceComunication::SplitResponseFrame(Frame, Id, Answer)) continue;
    if (Id.empty() || Id.size() > Frame.size() || Answer.size() > Frame.size()) std::abort();
    if (Id.find('_') != std::string::npos || Answer.find('_') != std::string::npos) std::abort();
    Queue.FinishWork(Id, Answer);
  }
  return 0;
}
