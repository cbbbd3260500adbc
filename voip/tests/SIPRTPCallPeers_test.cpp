// A call from a sipp UAC through the server to a sipp UAS with SDP on both
// sides: the server points each side at a relay port of its own, and RTP
// sent to the port announced to the caller comes back through the relay
// from the callee's echo unchanged. A four-party conference in the relay's
// mixer: each party hears the sum of the other three.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/StructureUnit.h"
#include "testsupport/RunTool.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/SIPTestPhones.h"
#include "testsupport/SippPeer.h"
#include "voip/SIPCalls.h"
#include "voip/SIPRTPConference.h"
#include "voip/SIPServer.h"

namespace voip_test {
namespace {

namespace fs = std::filesystem;
using namespace SIPUnit;
using testsupport::TSIPTestHost;

const char* const Head = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"call\">\n";
std::string Send(const std::string& Text) { return "<send><![CDATA[\n\n" + Text + "\n]]></send>\n"; }

std::string Sdp(const std::string& Port) {
  return "v=0\n"
         "o=user 53655765 2353687637 IN IP4 127.0.0.1\n"
         "s=-\n"
         "c=IN IP4 127.0.0.1\n"
         "t=0 0\n"
         "m=audio " + Port + " RTP/AVP 0\n"
         "a=rtpmap:0 PCMU/8000\n";
}

std::string UacRequest(const std::string& Method, int CSeq, bool PeerTag, const std::string& Body = {}) {
  return Method + " sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:alice@example.org>;tag=[pid]SIPpTag00[call_number]\n"
         "To: <sip:[service]@[remote_ip]:[remote_port]>" + std::string(PeerTag ? "[peer_tag_param]" : "") + "\n"
         "Call-ID: [call_id]\n"
         "CSeq: " + std::to_string(CSeq) + " " + Method + "\n"
         "Contact: <sip:alice@[local_ip]:[local_port]>\n"
         "Max-Forwards: 70\n" +
         (Body.empty() ? std::string("Content-Length: 0\n")
                       : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + Body);
}

std::string Answer(const std::string& Status, const std::string& CSeq, bool Tag, const std::string& Body = {}) {
  return "SIP/2.0 " + Status + "\n[last_Via:]\n[last_From:]\n[last_To:]" +
         (Tag ? ";tag=[pid]SIPpTag01[call_number]" : "") + "\n[last_Call-ID:]\n" + CSeq +
         "\nContact: <sip:svc@127.0.0.1:[local_port]>\n" +
         (Body.empty() ? std::string("Content-Length: 0\n")
                       : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + Body);
}

/// Caller offering audio on MediaPort; waits for the server's BYE.
std::string UacScenario(uint16_t MediaPort) {
  return Head + Send(UacRequest("INVITE", 1, false, Sdp(std::to_string(MediaPort)))) +
         "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
         "<recv response=\"200\" rrs=\"true\"/>\n" +
         Send(UacRequest("ACK", 1, true)) + "<recv request=\"BYE\"/>\n" +
         Send(Answer("200 OK", "[last_CSeq:]", false)) + "</scenario>\n";
}

/// Callee answering with its media port (where -rtp_echo listens).
std::string UasScenario() {
  return Head + std::string("<recv request=\"INVITE\"/>\n") + Send(Answer("180 Ringing", "[last_CSeq:]", true)) +
         Send(Answer("200 OK", "[last_CSeq:]", true, Sdp("[media_port]"))) + "<recv request=\"ACK\"/>\n" +
         "<recv request=\"BYE\"/>\n" + Send(Answer("200 OK", "[last_CSeq:]", false)) + "</scenario>\n";
}

/// The port of the first "m=audio " line after From in Text (0 if none).
uint16_t AudioPortAfter(const std::string& Text, std::size_t From) {
  const std::size_t P = Text.find("m=audio ", From);
  if (P == std::string::npos) return 0;
  return uint16_t(std::atoi(Text.c_str() + P + 8));
}

/// The packet the server logged as sent to 127.0.0.1:Port that starts with Start.
std::string SentTo(const std::string& Log, uint16_t Port, const std::string& Start) {
  const std::string Mark = " >>> Sent to 127.0.0.1:" + std::to_string(Port) + "(";
  for (std::size_t P = Log.find(Mark); P != std::string::npos; P = Log.find(Mark, P + 1)) {
    const std::size_t Eol = Log.find("\r\n", P);
    if (Eol == std::string::npos) break;
    if (Log.compare(Eol + 2, Start.size(), Start) != 0) continue;
    const std::size_t End = Log.find(" >>> ", Eol);
    const std::size_t End2 = Log.find(" <<< ", Eol);
    return Log.substr(Eol + 2, std::min(End, End2) - Eol - 2);
  }
  return {};
}

class SIPRTPCallPeers : public ::testing::Test {
 public:
  void SetUp() override {
    if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    FFolder = (fs::temp_directory_path() / ("siprtpcall-peers-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
    FHost = std::make_unique<TSIPTestHost>(FFolder + "/host");
    ASSERT_TRUE(FHost->Ok());
    auto& M = StructureUnit::MailServer;
    M.SIPCalls = true;
    M.SIPCallsFile.Assign(FFolder + "/calls.log");
    M.SIPRTPDisableProxy = false;
    M.SIPSDPDisableProxy = false;
    // The address the server announces for its relay ports (loopback is
    // not one of the local networks, so the remote access host is used).
    FRemoteHost = M.SIPRemoteAccessHost.Str();
    M.SIPRemoteAccessHost.Assign("127.0.0.1");
    // The relay's port range (none is configured by default).
    M.SIPRTPStart = 30000 + int32_t(::getpid() % 200) * 100;
    M.SIPRTPMax = 64;
  }
  void TearDown() override {
    for (auto& T : FThreads) T.join();
    FThreads.clear();
    if (FSock >= 0) close(FSock);
    FHost.reset();
    StructureUnit::MailServer.SIPRTPDisableProxy = true;
    StructureUnit::MailServer.SIPRemoteAccessHost.Assign(FRemoteHost);
    if (!FFolder.empty()) fs::remove_all(FFolder);
  }
  std::string Write(const std::string& Name, const std::string& Text) {
    const std::string Path = FFolder + "/" + Name;
    std::ofstream(Path, std::ios::binary) << Text;
    return Path;
  }
  std::string Diagnostics() {
    return "UAC:\n" + FUacOut.substr(0, 3000) + "\nUAS:\n" + FUasOut.substr(0, 3000) + "\nHOST:\n" +
           FHost->Log().substr(0, 16000);
  }

  std::string FFolder;
  std::unique_ptr<TSIPTestHost> FHost;
  std::vector<std::thread> FThreads;
  std::string FRemoteHost;
  int FSock = -1;
  int FUasCode = -1, FUacCode = -1;
  uint16_t FUacPort = 0;  ///< the caller's port, chosen when it starts
  std::string FUasOut, FUacOut;
};

TEST_F(SIPRTPCallPeers, MediaRelayedBothWays) {
  // The caller's media socket: the test's own RTP peer.
  FSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(FSock, 0);
  sockaddr_in Me{};
  Me.sin_family = AF_INET;
  Me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(FSock, reinterpret_cast<sockaddr*>(&Me), sizeof Me), 0);
  socklen_t L = sizeof Me;
  ASSERT_EQ(getsockname(FSock, reinterpret_cast<sockaddr*>(&Me), &L), 0);
  const uint16_t MyMedia = ntohs(Me.sin_port);

  uint16_t UasMedia = testsupport::FreeUdpTcpPort();
  while (UasMedia % 2) UasMedia = testsupport::FreeUdpTcpPort();
  const std::string UasFile = Write("uas.xml", UasScenario());
  const uint16_t UasPort =
      testsupport::StartSipp(FThreads,
                             {"-sf", UasFile, "-i", "127.0.0.1", "-mi", "127.0.0.1", "-mp", std::to_string(UasMedia),
                              "-rtp_echo", "-m", "1", "-timeout", "20s", "-timeout_error", "-nostdin"},
                             FUasCode, FUasOut);
  ASSERT_NE(UasPort, 0);
  testsupport::AddPhone(FHost->Locations(), UasPort);

  const std::string UacFile = Write("uac.xml", UacScenario(MyMedia));
  const std::string Server = "127.0.0.1:" + std::to_string(FHost->Port());
  FThreads.emplace_back([this, UacFile, Server] {
    FUacCode = testsupport::RunSipp({Server, "-sf", UacFile, "-s", "svc", "-i", "127.0.0.1", "-m", "1", "-t", "u1",
                                     "-timeout", "20s", "-timeout_error", "-nostdin"},
                                    &FUacOut, FUacPort);
  });
  // The call is up once the caller's ACK has gone on to the callee (a sent
  // request is logged after it went out; a BYE before it would fail the
  // callee's scenario).
  const std::string AckOut = " >>> Sent to 127.0.0.1:" + std::to_string(UasPort) + "(127.0.0.1:" +
                             std::to_string(UasPort) + ") UDP\r\nACK ";
  ASSERT_TRUE(FHost->WaitForLog(AckOut, 1, 20000)) << Diagnostics();

  // Each side was given a relay port in place of the other's.
  const std::string Log = FHost->Log();
  const std::string Invite = SentTo(Log, UasPort, "INVITE ");
  const std::string Ok = SentTo(Log, FUacPort, "SIP/2.0 200");
  const uint16_t ToCallee = AudioPortAfter(Invite, 0);
  const uint16_t ToCaller = AudioPortAfter(Ok, 0);
  ASSERT_NE(ToCallee, 0) << Diagnostics();
  ASSERT_NE(ToCaller, 0) << Diagnostics();
  EXPECT_NE(ToCallee, MyMedia);
  EXPECT_NE(ToCaller, UasMedia);
  EXPECT_NE(ToCallee, ToCaller);
  const int32_t First = StructureUnit::MailServer.SIPRTPStart, Count = StructureUnit::MailServer.SIPRTPMax;
  for (const int32_t P : {int32_t(ToCallee), int32_t(ToCaller)}) {
    EXPECT_GE(P, First);
    EXPECT_LT(P, First + Count);
  }
  EXPECT_NE(Invite.find("c=IN IP4 127.0.0.1"), std::string::npos) << Invite;
  EXPECT_NE(Ok.find("c=IN IP4 127.0.0.1"), std::string::npos) << Ok;

  // RTP to the caller's relay port reaches the callee's echo and comes back.
  sockaddr_in Relay{};
  Relay.sin_family = AF_INET;
  Relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Relay.sin_port = htons(ToCaller);
  uint16_t Seq = 65533;  // across the wrap
  uint32_t Ts = 0xFFFFFE00u;
  for (int K = 0; K < 6; ++K, ++Seq, Ts += 160) {
    unsigned char Pkt[12 + 160];
    Pkt[0] = 0x80;
    Pkt[1] = K == 0 ? 0x80 : 0x00;  // marker on the first, PCMU
    Pkt[2] = uint8_t(Seq >> 8);
    Pkt[3] = uint8_t(Seq);
    for (int B = 0; B < 4; ++B) Pkt[4 + B] = uint8_t(Ts >> (24 - 8 * B));
    const uint32_t Ssrc = 0x1234ABCDu;
    for (int B = 0; B < 4; ++B) Pkt[8 + B] = uint8_t(Ssrc >> (24 - 8 * B));
    for (int B = 0; B < 160; ++B) Pkt[12 + B] = uint8_t(B * 7 + K);
    ASSERT_EQ(sendto(FSock, Pkt, sizeof Pkt, 0, reinterpret_cast<sockaddr*>(&Relay), sizeof Relay),
              ssize_t(sizeof Pkt));
    pollfd P{FSock, POLLIN, 0};
    ASSERT_EQ(poll(&P, 1, 5000), 1) << "no echo for packet " << K << "\n" << Diagnostics();
    unsigned char Back[2048];
    sockaddr_in From{};
    socklen_t FL = sizeof From;
    const ssize_t N = recvfrom(FSock, Back, sizeof Back, 0, reinterpret_cast<sockaddr*>(&From), &FL);
    ASSERT_EQ(N, ssize_t(sizeof Pkt));
    EXPECT_EQ(std::memcmp(Back, Pkt, sizeof Pkt), 0) << "packet " << K;
    // The echo comes from the relay port the caller was given.
    EXPECT_EQ(ntohs(From.sin_port), ToCaller);
  }

  // Hang up both legs; the relay's slots of the call go.
  const std::string CallID = [] {
    TSIPCallsObject& Calls = *SIPCalls.load();
    rtl::TCriticalSectionScope G(Calls.CS);
    TSIPCall* C = Calls.FindMemberCall("", scsAnswered, "");
    return C ? C->CallID : std::string();
  }();
  ASSERT_FALSE(CallID.empty());
  EXPECT_TRUE(SIPCalls.load()->FinishCall(CallID, "", scsNone, 0, false, true, true));
  for (auto& T : FThreads) T.join();
  FThreads.clear();
  EXPECT_EQ(FUacCode, 0) << Diagnostics();
  EXPECT_EQ(FUasCode, 0) << Diagnostics();
}

// ---- four-party conference ------------------------------------------------

std::string RtpPacket(uint16_t Seq, std::string_view Payload) {
  RTPUnit::TRTPHeader H;
  H.Version = 2;
  H.Payload = 0;
  H.Sequence = Seq;
  H.TimeStamp = uint32_t(Seq) * 160;
  H.SSRC = 0x4242;
  return RTPUnit::RTPHeader_Out(H) + std::string(Payload);
}

class FourPartyConference : public ::testing::Test {
 protected:
  void SetUp() override {
    using StructureUnit::MailServer;
    Saved[0] = MailServer.JitterBufferDontDetectSilence;
    Saved[1] = MailServer.JitterBufferDontNormalizeVolume;
    Saved[2] = MailServer.JitterBufferDetectEcho;
    SavedLogging = MailServer.SIPLogging;
    MailServer.JitterBufferDontDetectSilence = true;
    MailServer.JitterBufferDontNormalizeVolume = true;
    MailServer.JitterBufferDetectEcho = true;
    MailServer.SIPLogging = StructureUnit::ltNo;
    SIPRTPProxy::ConferenceSecret = "meeting-secret";
    for (auto& D : SIPRTPProxy::RTPData) D = SIPRTPProxy::TRTPData();
    SIPRTPProxy::StartConferences();
  }
  void TearDown() override {
    using StructureUnit::MailServer;
    if (SIPRTPProxy::RTPConferences) { EXPECT_TRUE(SIPRTPProxy::RTPConferences->Shutdown(5000)); }
    SIPRTPProxy::StopConferences();
    for (int S : Sockets) ::close(S);
    for (auto& D : SIPRTPProxy::RTPData) D = SIPRTPProxy::TRTPData();
    SIPRTPProxy::ConferenceSecret.clear();
    MailServer.JitterBufferDontDetectSilence = Saved[0];
    MailServer.JitterBufferDontNormalizeVolume = Saved[1];
    MailServer.JitterBufferDetectEcho = Saved[2];
    MailServer.SIPLogging = SavedLogging;
  }
  int Udp(uint16_t& Port) {
    const int S = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    socklen_t L = sizeof A;
    ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
    Port = ntohs(A.sin_port);
    Sockets.push_back(S);
    return S;
  }
  /// Party P is received on slot P and sent to through slot P + 4; its phone
  /// listens on the returned socket.
  int Party(int P, const std::string& CallID, const std::string& Conf) {
    using namespace SIPRTPProxy;
    uint16_t PhonePort = 0, RelayPort = 0;
    const int Phone = Udp(PhonePort);
    const int Relay = Udp(RelayPort);
    TRTPData& In = RTPData[size_t(P)];
    In.CallID = CallID;
    In.Conf = Conf;
    In.PairSet = true;
    In.Pair = P + 4;
    TRTPData_CacheConf(In);
    TRTPData& Out = RTPData[size_t(P + 4)];
    Out.CallID = CallID;
    Out.Caller = true;
    Out.DestIP = "127.0.0.1";
    Out.DestPort = PhonePort;
    Out.DestSock = Relay;
    Out.Pair = P;
    return Phone;
  }
  /// First decoded sample of each packet the phone gets (up to Count).
  static std::vector<int> Heard(int Phone, int Count) {
    std::vector<int> R;
    while (int(R.size()) < Count) {
      pollfd F{Phone, POLLIN, 0};
      if (::poll(&F, 1, 3000) != 1) break;
      char B[2048];
      const ssize_t N = ::recv(Phone, B, sizeof B, 0);
      RTPUnit::TRTPDataInfo Info;
      if (N <= 0 || !RTPUnit::RTPData_In(std::string_view(B, size_t(N)), Info)) continue;
      R.push_back(G711Codec::ulaw2linear(uint8_t(B[Info.PayloadIndex - 1])));
    }
    return R;
  }
  bool Saved[3];
  StructureUnit::TLoggingType SavedLogging;
  std::vector<int> Sockets;
};

TEST_F(FourPartyConference, EachHearsTheSumOfTheOthers) {
  using namespace SIPRTPProxy;
  // Voices whose sums of three are all distinct from each other, from any
  // sum of two and from the sum of all four.
  const int16_t Voice[4] = {1000, 2000, 4000, 8000};
  int Phones[4];
  for (int P = 0; P < 4; ++P) {
    const std::string CallID = "call-" + std::to_string(P);
    Phones[P] = Party(P, CallID, "hash=" + ConferenceProof(CallID) + ",action=merge,id=meet4");
  }
  {
    std::lock_guard Relay(RTPCS);
    for (int P = 0; P < 4; ++P)
      RTPConferences->Queue(P, RtpPacket(1, std::string(160, char(G711Codec::linear2ulaw(Voice[P])))));
  }
  const auto Conf = RTPConferences->Find("meet4");
  ASSERT_TRUE(Conf);
  EXPECT_EQ(Conf->GetCallCount(), 4);
  {
    std::lock_guard Relay(RTPCS);
    for (uint16_t S = 2; S <= 30; ++S)
      for (int P = 0; P < 4; ++P)
        RTPConferences->Queue(P, RtpPacket(S, std::string(160, char(G711Codec::linear2ulaw(Voice[P])))));
  }
  auto Near = [](int V, int W) { return std::abs(V - W) <= W / 20 + 64; };
  for (int P = 0; P < 4; ++P) {
    const auto H = Heard(Phones[P], 20);
    ASSERT_FALSE(H.empty()) << "party " << P;
    int Others = 0;
    for (int Q = 0; Q < 4; ++Q)
      if (Q != P) Others += Voice[Q];
    EXPECT_TRUE(std::any_of(H.begin(), H.end(), [&](int V) { return Near(V, Others); }))
        << "party " << P << " never heard " << Others;
    // Never its own voice in the mix.
    EXPECT_FALSE(std::any_of(H.begin(), H.end(), [&](int V) { return Near(V, 15000); })) << "party " << P;
    for (int V : H)
      for (int Q = 0; Q < 4; ++Q)
        if (Q != P) {
          const int WithOwn = Others - Voice[Q] + Voice[P];
          EXPECT_FALSE(Near(V, WithOwn)) << "party " << P << " heard itself in " << V;
        }
  }
  {
    std::lock_guard Relay(RTPCS);
    for (int P = 0; P < 4; ++P) RTPConferences->Release(P);
  }
  EXPECT_FALSE(RTPConferences->Find("meet4"));
}

}  // namespace
}  // namespace voip_test
