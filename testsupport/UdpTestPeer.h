#pragma once
// A UDP peer for tests: a socket bound on an ephemeral port of the loop-back
// interface that receives the datagrams sent to it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

/// Binds the socket Fd to an ephemeral port of 127.0.0.1 (or ::1); the
/// port, or 0 when binding failed.
inline uint16_t BindLoopback(int Fd, bool IPv6) {
  sockaddr_storage SS{};
  socklen_t Len;
  if (IPv6) {
    auto* A = reinterpret_cast<sockaddr_in6*>(&SS);
    A->sin6_family = AF_INET6;
    A->sin6_addr = in6addr_loopback;
    Len = sizeof *A;
  } else {
    auto* A = reinterpret_cast<sockaddr_in*>(&SS);
    A->sin_family = AF_INET;
    A->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Len = sizeof *A;
  }
  if (bind(Fd, reinterpret_cast<sockaddr*>(&SS), Len) != 0 ||
      getsockname(Fd, reinterpret_cast<sockaddr*>(&SS), &Len) != 0)
    return 0;
  return ntohs(IPv6 ? reinterpret_cast<sockaddr_in6*>(&SS)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&SS)->sin_port);
}

/// A UDP receiver on an ephemeral port of 127.0.0.1 (or ::1).
class TPeer {
 public:
  explicit TPeer(bool IPv6 = false) {
    FHandle = socket(IPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (FHandle < 0) return;
    FPort = BindLoopback(FHandle, IPv6);
    if (FPort == 0) {
      close(FHandle);
      FHandle = -1;
      return;
    }
  }
  ~TPeer() {
    if (FHandle >= 0) close(FHandle);
  }
  bool Ok() const { return FHandle >= 0; }
  uint16_t Port() const { return FPort; }
  std::string Entry() const { return "127.0.0.1:" + std::to_string(FPort); }

  /// The next datagram, waiting up to WaitMs; none when nothing came.
  std::optional<std::string> Receive(int WaitMs = 5000) {
    pollfd P{FHandle, POLLIN, 0};
    if (poll(&P, 1, WaitMs) != 1) return std::nullopt;
    char Buf[2048];
    const ssize_t N = recv(FHandle, Buf, sizeof Buf, 0);
    if (N < 0) return std::nullopt;
    return std::string(Buf, static_cast<size_t>(N));
  }
  /// Whether nothing is waiting (loop-back datagrams arrive at once).
  bool Nothing() { return !Receive(100).has_value(); }

 private:
  int FHandle = -1;
  uint16_t FPort = 0;
};

}  // namespace testsupport
