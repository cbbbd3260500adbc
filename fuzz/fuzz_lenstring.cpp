// Length-prefixed strings from a peer: the fuzz bytes arrive on a connected
// stream socket and are read with ReceiveString until it refuses; nothing
// may be taken above the limit or past what was sent.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/SocketsUnit.h"

namespace {
constexpr size_t kMaxInput = 64 * 1024;
constexpr int32_t kSizeLimit = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  int Pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0) return 0;
  int Buffer = 256 * 1024;
  ::setsockopt(Pair[0], SOL_SOCKET, SO_SNDBUF, &Buffer, sizeof Buffer);
  size_t Sent = 0;
  while (Sent < Size) {
    const ssize_t N = ::send(Pair[0], Data + Sent, Size - Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (N <= 0) break;
    Sent += static_cast<size_t>(N);
  }
  ::shutdown(Pair[0], SHUT_WR);
  {
    SocketsUnit::TCustomWinSocket Socket(Pair[1]);
    Socket.SetFileSocket(true);
    size_t Taken = 0;
    std::string S;
    while (SocketsUnit::ReceiveString(S, &Socket, 1000, kSizeLimit)) {
      if (S.size() > static_cast<size_t>(kSizeLimit)) std::abort();
      Taken += 4 + S.size();
      if (Taken > Sent) std::abort();
    }
  }
  ::close(Pair[0]);
  return 0;
}
