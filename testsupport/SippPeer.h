#pragma once
// What the SIP tests need to run sipp beside the server: whether it is
// installed, and a loopback port free for both UDP and TCP (sipp binds both
// kinds, and a port that a connection of an earlier test left in TIME_WAIT
// is not free for TCP).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "testsupport/UdpTestPeer.h"

namespace testsupport {

inline bool HaveSipp() {
  static const bool Have = std::system("command -v sipp >/dev/null 2>&1") == 0;
  return Have;
}

/// A port of 127.0.0.1 free for UDP and for TCP; 0 when none was found.
inline uint16_t FreeUdpTcpPort() {
  for (int Try = 0; Try < 50; ++Try) {
    const int U = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const uint16_t Port = BindLoopback(U, false);
    const int T = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool TcpFree = bind(T, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
    close(U);
    close(T);
    if (Port != 0 && TcpFree) return Port;
  }
  return 0;
}

}  // namespace testsupport
