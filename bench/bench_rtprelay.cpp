// Relay forwarding: one RTP packet from a party through the relay to the
// other party on loopback, beside a bare recvfrom/sendto forwarder thread
// doing the same hop with nothing else.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/StructureUnit.h"
#include "voip/SIPRTPProxy.h"

namespace {

// Both benchmarks send one datagram at a time from socket B through a forwarding hop to socket A
// and wait for it before sending the next, so they time a single hop and not throughput under
// load. Sockets are bound to loopback with port 0, which lets the kernel choose, and the chosen
// port is passed back through the reference for use as a destination.
int Bound(uint16_t& Port) {
  const int S = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof(A));
  socklen_t L = sizeof(A);
  ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
  Port = ntohs(A.sin_port);
  return S;
}

void SendTo(int S, uint16_t Port, const std::string& P) {
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  ::sendto(S, P.data(), P.size(), 0, reinterpret_cast<sockaddr*>(&A), sizeof(A));
}

// Waits at most one second, so a lost packet gives false instead of a hang. Buf must hold 2048
// bytes.
bool Receive(int S, char* Buf) {
  pollfd P{S, POLLIN, 0};
  if (::poll(&P, 1, 1000) <= 0) return false;
  return ::recv(S, Buf, 2048, 0) > 0;
}

const std::string kPacket = "\x80\x00\x00\x01" + std::string(168, 'x');

void BM_RelayForward(benchmark::State& State) {
  // These settings are made before RTP_Start so that they are in place when the relay starts.
  StructureUnit::MailServer.SIPRTPStart = 52000;
  StructureUnit::MailServer.SIPRTPMax = 200;
  SIPRTPProxy::RTP_Start(1);
  uint16_t PA = 0, PB = 0, RA = 0, RB = 0;
  const int A = Bound(PA), B = Bound(PB);
  // Both parties are added under the same first argument, and RA, 0 until this call, is the port B
  // sends to below.
  SIPRTPProxy::RTP_Add("bench@x", "<sip:a@x>", "", true, 0, "audio", SIPRTPProxy::rsmSendRecv, "127.0.0.1", PA,
                       "127.0.0.1", "127.0.0.1", RA);
  SIPRTPProxy::RTP_Add("bench@x", "<sip:b@x>", "", false, 0, "audio", SIPRTPProxy::rsmSendRecv, "127.0.0.1", PB,
                       "127.0.0.1", "127.0.0.1", RB);
  char Buf[2048];
  while (!Receive(A, Buf)) SendTo(B, RA, kPacket);  // until the relay serves the ports
  for (auto _ : State) {
    SendTo(B, RA, kPacket);
    if (!Receive(A, Buf)) State.SkipWithError("lost");
  }
  SIPRTPProxy::RTP_Stop();
  ::close(A);
  ::close(B);
}
BENCHMARK(BM_RelayForward);

void BM_BareForward(benchmark::State& State) {
  uint16_t PA = 0, PB = 0, PF = 0;
  const int A = Bound(PA), B = Bound(PB), F = Bound(PF);
  std::atomic<bool> Stop{false};
  std::thread Forwarder([&] {
    char Buf[4096];
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    To.sin_port = htons(PA);
    while (!Stop) {
      pollfd P{F, POLLIN, 0};
      // The 100 ms limit lets the thread see Stop when no packet comes; with an endless wait, join
      // could block forever.
      if (::poll(&P, 1, 100) <= 0) continue;
      sockaddr_in From{};
      socklen_t L = sizeof(From);
      const ssize_t N = ::recvfrom(F, Buf, sizeof(Buf), 0, reinterpret_cast<sockaddr*>(&From), &L);
      if (N > 0) ::sendto(F, Buf, size_t(N), 0, reinterpret_cast<sockaddr*>(&To), sizeof(To));
    }
  });
  char Buf[2048];
  for (auto _ : State) {
    SendTo(B, PF, kPacket);
    if (!Receive(A, Buf)) State.SkipWithError("lost");
  }
  // Stop, then join, then close: the thread uses F and this function's locals until it ends.
  Stop = true;
  Forwarder.join();
  ::close(A);
  ::close(B);
  ::close(F);
}
BENCHMARK(BM_BareForward);

}  // namespace
BENCHMARK_MAIN();
