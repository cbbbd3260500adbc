// The media relay over real UDP sockets on loopback: two parties of the
// test's own send RTP through the relay ports; the relay forwards both ways
// from the other side's port, learns where a party really sends from, drops
// a stranger's packets, relays RTCP on the next port and frees idle streams.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/StructureUnit.h"
#include "voip/SIPRTPProxy.h"

namespace voip_test {
namespace {

using namespace SIPRTPProxy;
using StructureUnit::MailServer;

struct TPeer {
  int Sock = -1;
  uint16_t Port = 0;
  std::string IP;
  explicit TPeer(const char* Addr = "127.0.0.1", uint16_t Want = 0) : IP(Addr) {
    Sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Want);
    ::inet_pton(AF_INET, Addr, &A.sin_addr);
    if (::bind(Sock, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0) {
      ::close(Sock);
      Sock = -1;
      return;
    }
    socklen_t L = sizeof(A);
    ::getsockname(Sock, reinterpret_cast<sockaddr*>(&A), &L);
    Port = ntohs(A.sin_port);
  }
  ~TPeer() {
    if (Sock >= 0) ::close(Sock);
  }
  void SendTo(uint16_t P, const std::string& Data) const {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(P);
    ::inet_pton(AF_INET, "127.0.0.1", &A.sin_addr);
    ::sendto(Sock, Data.data(), Data.size(), 0, reinterpret_cast<sockaddr*>(&A), sizeof(A));
  }
  /// The next datagram within TimeoutMs (empty when none); FromPort := its source port.
  std::string Receive(int TimeoutMs, uint16_t* FromPort = nullptr) const {
    pollfd P{Sock, POLLIN, 0};
    if (::poll(&P, 1, TimeoutMs) <= 0) return {};
    char Buf[2048];
    sockaddr_in A{};
    socklen_t L = sizeof(A);
    const ssize_t N = ::recvfrom(Sock, Buf, sizeof(Buf), 0, reinterpret_cast<sockaddr*>(&A), &L);
    if (FromPort) *FromPort = ntohs(A.sin_port);
    return N > 0 ? std::string(Buf, size_t(N)) : std::string();
  }
};

// An RTP packet: version 2, PCMU, the given sequence number, 160 payload bytes.
std::string RtpPacket(uint16_t Seq) {
  std::string P(12 + 160, char(0xFF));
  P[0] = char(0x80);
  P[1] = 0;
  P[2] = char(Seq >> 8);
  P[3] = char(Seq & 0xFF);
  const uint32_t Ts = uint32_t(Seq) * 160;
  for (int K = 0; K < 4; ++K) P[4 + K] = char(Ts >> (24 - 8 * K));
  P[8] = 0x12;
  P[9] = 0x34;
  P[10] = 0x56;
  P[11] = 0x78;
  P[12] = char(Seq & 0x7F);
  return P;
}

/// Sends Data from From to Port until To receives it (the relay may still
/// be rebuilding its socket set); the packet received, empty after the end.
std::string Relay(const TPeer& From, uint16_t Port, const TPeer& To, const std::string& Data,
                  uint16_t* FromPort = nullptr) {
  for (int K = 0; K < 20; ++K) {
    From.SendTo(Port, Data);
    std::string R = To.Receive(100, FromPort);
    if (!R.empty()) return R;
  }
  return {};
}

bool SlotsOf(const std::string& CallID) {
  std::lock_guard Lock(RTPCS);
  for (const auto& S : RTPData)
    if (S.TimeStamp > 0 && S.CallID == CallID) return true;
  return false;
}

class RTPRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Saved = std::make_unique<StructureUnit::TMailServer>(MailServer);
    // A range of its own per process, so that parallel test programs do not meet.
    MailServer.SIPRTPStart = 20000 + int32_t(::getpid() % 400) * 100;
    MailServer.SIPRTPMax = 64;
    MailServer.SIPRTPDisableProxy = false;
    SIPRTCP = false;
    SIPRTPDump = false;
    RTPIdleTimeout = 180000;
    RTPIdleScanInterval = 10000;
    RTP_Start(2);
  }
  void TearDown() override {
    RTP_Stop();
    SIPRTCP = false;
    RTPIdleTimeout = 180000;
    RTPIdleScanInterval = 10000;
    MailServer = *Saved;
  }
  bool InRange(uint16_t P) const {
    return P >= MailServer.SIPRTPStart && P < MailServer.SIPRTPStart + MailServer.SIPRTPMax;
  }
  // Both sides of one audio line; RA is announced to B (it reaches A), RB to A.
  void Call(const std::string& CallID, const TPeer& A, const TPeer& B, uint16_t& RA, uint16_t& RB,
            const std::string& RemoteB = "127.0.0.1", TRTPStreamMode Mode = rsmSendRecv) {
    ASSERT_TRUE(RTP_Add(CallID, "<sip:alice@atlanta.example.com>", "", true, 0, "audio", Mode, A.IP, A.Port,
                        "127.0.0.1", "127.0.0.1", RA));
    ASSERT_TRUE(RTP_Add(CallID, "<sip:bob@biloxi.example.com>", "", false, 0, "audio", Mode, B.IP, B.Port,
                        "127.0.0.1", RemoteB, RB));
  }
  std::unique_ptr<StructureUnit::TMailServer> Saved;
};

TEST_F(RTPRelayTest, ForwardsBothWaysFromTheOtherSidesPort) {
  TPeer A, B;
  uint16_t RA = 0, RB = 0;
  Call("fwd-1@atlanta.example.com", A, B, RA, RB);
  EXPECT_TRUE(InRange(RA));
  EXPECT_TRUE(InRange(RB));
  EXPECT_NE(RA, RB);
  EXPECT_EQ(RA % 2, 0);
  EXPECT_EQ(RB % 2, 0);

  uint16_t Src = 0;
  for (uint16_t Seq : {uint16_t(1), uint16_t(2), uint16_t(65535)}) {
    const std::string P = RtpPacket(Seq);
    EXPECT_EQ(Relay(B, RA, A, P, &Src), P);
    EXPECT_EQ(Src, RB);  // symmetric: A hears B from the port A sends to
    const std::string Q = RtpPacket(uint16_t(Seq + 100));
    EXPECT_EQ(Relay(A, RB, B, Q, &Src), Q);
    EXPECT_EQ(Src, RA);
  }
  // A re-INVITE with the same destination keeps the port.
  uint16_t Again = 0;
  EXPECT_TRUE(RTP_Add("fwd-1@atlanta.example.com", "<sip:alice@atlanta.example.com>", "", true, 0, "audio",
                      rsmSendRecv, A.IP, A.Port, "127.0.0.1", "127.0.0.1", Again));
  EXPECT_EQ(Again, RA);
  EXPECT_TRUE(RTP_Remove("fwd-1@atlanta.example.com", -1));
  EXPECT_FALSE(SlotsOf("fwd-1@atlanta.example.com"));
  EXPECT_FALSE(RTP_Remove("fwd-1@atlanta.example.com", -1));
}

TEST_F(RTPRelayTest, LearnsTheRealSourceAndDropsStrangers) {
  TPeer A, B;
  uint16_t RA = 0, RB = 0;
  // B's signalling came from 127.0.0.3; it announced 127.0.0.1.
  Call("latch-1@atlanta.example.com", A, B, RA, RB, "127.0.0.3");

  // A stranger's packets to A's relay port reach nobody, and do not take the stream.
  TPeer Stranger("127.0.0.2");
  ASSERT_GE(Stranger.Sock, 0);
  for (int K = 0; K < 5; ++K) Stranger.SendTo(RA, RtpPacket(uint16_t(900 + K)));
  EXPECT_TRUE(A.Receive(300).empty());

  // A sends from another port than announced (a NAT): B's answers follow it.
  TPeer ANat;
  const std::string P = RtpPacket(10);
  EXPECT_EQ(Relay(ANat, RB, B, P), P);
  const std::string Q = RtpPacket(11);
  EXPECT_EQ(Relay(B, RA, ANat, Q), Q);
  EXPECT_TRUE(A.Receive(100).empty());

  // Now latched on B's side too; B moves to its signalling source address.
  EXPECT_EQ(Relay(B, RA, ANat, RtpPacket(12)), RtpPacket(12));
  TPeer BSig("127.0.0.3");
  ASSERT_GE(BSig.Sock, 0);
  EXPECT_EQ(Relay(BSig, RA, ANat, RtpPacket(13)), RtpPacket(13));
  EXPECT_EQ(Relay(ANat, RB, BSig, RtpPacket(14)), RtpPacket(14));
  // The stranger is still dropped after latching.
  Stranger.SendTo(RA, RtpPacket(15));
  EXPECT_TRUE(ANat.Receive(300).empty());
}

TEST_F(RTPRelayTest, RelaysRTCPOnTheNextPort) {
  SIPRTCP = true;
  // Parties with an even RTP port and its RTCP port beside it.
  std::unique_ptr<TPeer> A, ARtcp, B, BRtcp;
  for (uint16_t Base = 47000; Base < 48000 && !(A && B); Base += 2) {
    auto R = std::make_unique<TPeer>("127.0.0.1", Base), C = std::make_unique<TPeer>("127.0.0.1", uint16_t(Base + 1));
    if (R->Sock < 0 || C->Sock < 0) continue;
    if (!A) {
      A = std::move(R);
      ARtcp = std::move(C);
    } else {
      B = std::move(R);
      BRtcp = std::move(C);
    }
  }
  ASSERT_TRUE(A && B);
  uint16_t RA = 0, RB = 0;
  Call("rtcp-1@atlanta.example.com", *A, *B, RA, RB);
  EXPECT_EQ(RA % 2, 0);
  const std::string Report = "\x81\xc9\x00\x07" + std::string(28, 'r');
  uint16_t Src = 0;
  EXPECT_EQ(Relay(*BRtcp, uint16_t(RA + 1), *ARtcp, Report, &Src), Report);
  EXPECT_EQ(Src, RB + 1);
  EXPECT_EQ(Relay(*A, RB, *B, RtpPacket(1)), RtpPacket(1));

  // One media line of two goes; the call's other line stays.
  uint16_t Video = 0;
  ASSERT_TRUE(RTP_Add("rtcp-1@atlanta.example.com", "<sip:alice@atlanta.example.com>", "", true, 1, "video",
                      rsmSendRecv, "127.0.0.1", 47990, "127.0.0.1", "127.0.0.1", Video));
  EXPECT_TRUE(RTP_Remove("rtcp-1@atlanta.example.com", 0));
  EXPECT_TRUE(SlotsOf("rtcp-1@atlanta.example.com"));
  EXPECT_TRUE(RTP_Remove("rtcp-1@atlanta.example.com", 1));
  EXPECT_FALSE(SlotsOf("rtcp-1@atlanta.example.com"));
}

TEST_F(RTPRelayTest, ConferenceSlotsGoToTheMixer) {
  std::vector<std::pair<int32_t, std::string>> Queued;
  RTPConferenceCacheConf = [](TRTPData& S) {
    S.IsConference = !S.Conf.empty();
    S.ConfId = S.Conf;
  };
  RTPConferenceQueue = [&](int32_t Slot, const char* Buf, int32_t Len) { Queued.emplace_back(Slot, std::string(Buf, size_t(Len))); };
  std::vector<int32_t> Released;
  RTPConferenceRelease = [&](int32_t Slot) { Released.push_back(Slot); };
  TPeer A, B;
  uint16_t RA = 0, RB = 0;
  ASSERT_TRUE(RTP_Add("conf@x", "<sip:alice@x>", "room1", true, 0, "audio", rsmSendRecv, A.IP, A.Port, "127.0.0.1",
                      "127.0.0.1", RA));
  ASSERT_TRUE(RTP_Add("conf@x", "<sip:bob@x>", "", false, 0, "audio", rsmSendRecv, B.IP, B.Port, "127.0.0.1",
                      "127.0.0.1", RB));
  const std::string P = RtpPacket(7);
  size_t Seen = 0;
  for (int K = 0; K < 20 && Seen == 0; ++K) {
    B.SendTo(RA, P);
    EXPECT_TRUE(A.Receive(100).empty());  // not forwarded: the mixer sends
    std::lock_guard Lock(RTPCS);
    Seen = Queued.size();
  }
  {
    std::lock_guard Lock(RTPCS);
    ASSERT_FALSE(Queued.empty());
    EXPECT_EQ(Queued[0].second, P);
    EXPECT_TRUE(RTPData[size_t(Queued[0].first)].IsConference);
  }
  EXPECT_TRUE(RTP_Remove("conf@x", -1));
  EXPECT_EQ(Released.size(), 2u);
  RTPConferenceQueue = nullptr;
  RTPConferenceRelease = nullptr;
  RTPConferenceCacheConf = nullptr;
}

TEST_F(RTPRelayTest, DisabledStreamAnnouncesPortZero) {
  uint16_t Port = 1234;
  EXPECT_TRUE(RTP_Add("zero@atlanta.example.com", "<sip:alice@atlanta.example.com>", "", true, 0, "audio",
                      rsmSendRecv, "127.0.0.1", 0, "127.0.0.1", "127.0.0.1", Port));
  EXPECT_EQ(Port, 0);
  EXPECT_TRUE(SlotsOf("zero@atlanta.example.com"));
}

TEST_F(RTPRelayTest, NoFreePortFailsAndLeavesNothing) {
  MailServer.SIPRTPMax = 2;
  TPeer Busy0("0.0.0.0", uint16_t(MailServer.SIPRTPStart)), Busy1("0.0.0.0", uint16_t(MailServer.SIPRTPStart + 1));
  if (Busy0.Sock < 0 || Busy1.Sock < 0) GTEST_SKIP() << "range in use";
  uint16_t Port = 0;
  EXPECT_FALSE(RTP_Add("full@atlanta.example.com", "<sip:alice@atlanta.example.com>", "", true, 0, "audio",
                       rsmSendRecv, "127.0.0.1", 4000, "127.0.0.1", "127.0.0.1", Port));
  EXPECT_FALSE(SlotsOf("full@atlanta.example.com"));
}

TEST_F(RTPRelayTest, IdleStreamsAreFreedHoldStreamsKept) {
  RTPIdleTimeout = 300;
  RTPIdleScanInterval = 50;
  TPeer A, B, C, D;
  uint16_t R1 = 0, R2 = 0, R3 = 0, R4 = 0;
  Call("hold@atlanta.example.com", C, D, R3, R4, "127.0.0.1", rsmSendOnly);
  Call("idle@atlanta.example.com", A, B, R1, R2);
  RTP_SetEvent();
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (SlotsOf("idle@atlanta.example.com") && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(SlotsOf("idle@atlanta.example.com"));
  EXPECT_TRUE(SlotsOf("hold@atlanta.example.com"));
  // The freed ports can be bound again.
  TPeer Again("0.0.0.0", R1);
  EXPECT_GE(Again.Sock, 0);
}

}  // namespace
}  // namespace voip_test
