#pragma once
// Ports of 127.0.0.1 for test peers that are told their port before they
// start (prosody, dnsmasq, slapd, sipp, c-icap). They are taken below the range the
// system hands out for the local ends of outgoing connections: in that
// range, with many test programs at once, a port found free is often held
// again a moment later by a connection's end, or by one waiting out its
// close (TIME_WAIT), and the peer then cannot listen on it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>

#include "testsupport/UdpTestPeer.h"

namespace testsupport {

/// Whether a socket of Type (SOCK_DGRAM, SOCK_STREAM) can bind Port of
/// 127.0.0.1 now (the socket is closed again); Port 0 is never free.
inline bool LoopbackPortFree(int Type, uint16_t Port) {
  if (Port == 0) return false;
  const int H = socket(AF_INET, Type | SOCK_CLOEXEC, 0);
  if (H < 0) return false;
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool Free = bind(H, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
  close(H);
  return Free;
}

/// A port of 127.0.0.1 free now for TCP, and for UDP too with Udp; 0 when
/// none was found.
inline uint16_t FreeLoopbackPort(bool Udp = false) {
  static std::mutex Lock;
  static std::mt19937 Random(std::random_device{}());
  // The system's range for outgoing connections (Linux's default when it
  // cannot be read); the ports are taken from the 12,000 below it.
  static const unsigned Low = [] {
    unsigned L = 32768, H = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> L >> H;
    return L;
  }();
  const unsigned From = Low > 13024 ? Low - 12000 : 1024;
  const unsigned Count = Low > From ? Low - From : 0;
  auto Free = [Udp](uint16_t P) {
    return LoopbackPortFree(SOCK_STREAM, P) && (!Udp || LoopbackPortFree(SOCK_DGRAM, P));
  };
  for (int Try = 0; Count > 0 && Try < 200; ++Try) {
    uint16_t P;
    {
      std::lock_guard<std::mutex> G(Lock);
      P = static_cast<uint16_t>(From + Random() % Count);
    }
    if (Free(P)) return P;
  }
  // No room below the range: one the system picks.
  for (int Try = 0; Try < 50; ++Try) {
    const int H = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (H < 0) return 0;
    const uint16_t P = BindLoopback(H, false);
    close(H);
    if (P != 0 && Free(P)) return P;
  }
  return 0;
}

}  // namespace testsupport
