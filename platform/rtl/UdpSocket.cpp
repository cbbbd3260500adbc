/*
 * Owns one socket descriptor, with -1 meaning closed. Open resolves the peer and connects, Send
 * relies on that stored peer, and Close or a move returns the handle to -1 so that it is closed
 * once.
 */
#include "platform/rtl/UdpSocket.h"

#include <cerrno>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace rtl {

TUdpSocket& TUdpSocket::operator=(TUdpSocket&& Other) noexcept {
  // Moving onto itself must skip Close, which would drop the very handle to be kept.
  if (this != &Other) {
    Close();
    FHandle = Other.FHandle;
    Other.FHandle = -1;
  }
  return *this;
}

bool TUdpSocket::Open(std::string_view Host, uint16_t Port) {
  Close();
  if (Host.empty() || Port == 0) return false;
  const std::string HostText(Host);
  const std::string PortText = std::to_string(Port);
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_DGRAM;
  Hints.ai_protocol = IPPROTO_UDP;
  Hints.ai_flags = AI_NUMERICSERV;
  addrinfo* List = nullptr;
  if (getaddrinfo(HostText.c_str(), PortText.c_str(), &Hints, &List) != 0 || !List) return false;
  for (addrinfo* A = List; A; A = A->ai_next) {
    const int H = socket(A->ai_family, A->ai_socktype | SOCK_CLOEXEC, A->ai_protocol);
    if (H < 0) continue;
    // Connecting a UDP socket sends nothing: it fixes the peer and fails when, for example, no
    // route exists, and then the next address is tried.
    if (connect(H, A->ai_addr, A->ai_addrlen) == 0) {
      FHandle = H;
      break;
    }
    ::close(H);
  }
  freeaddrinfo(List);
  // Close left FHandle at -1, so it is non-negative here only if an address connected.
  return FHandle >= 0;
}

long TUdpSocket::Send(std::string_view Data) {
  if (FHandle < 0) return -1;
  ssize_t N;
  do {
    // MSG_NOSIGNAL turns a possible SIGPIPE into an error return; a call interrupted before
    // sending is repeated.
    N = ::send(FHandle, Data.data(), Data.size(), MSG_NOSIGNAL);
  } while (N < 0 && errno == EINTR);
  return static_cast<long>(N);
}

void TUdpSocket::Close() {
  if (FHandle < 0) return;
  ::close(FHandle);
  FHandle = -1;
}

}  // namespace rtl
