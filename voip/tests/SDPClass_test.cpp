// SDP bodies of relayed calls: offers in the forms of RFC 4317 and RFC 3264
// and of a browser, rewritten to the relay's address and ports and read back
// by a parser of our own in Python (voip/tests/data/sdp_read.py).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "accounts/tests/AccountTestFixture.h"
#include "core/StructureUnit.h"
#include "testsupport/PythonPeer.h"
#include "voip/SDPClass.h"
#include "voip/SIPCalls.h"
#include "voip/SIPGatewayUnit.h"
#include "voip/SIPRTPProxy.h"
#include "voip/SIPServer.h"

namespace voip_test {
namespace {

namespace fs = std::filesystem;
using SDPClass::TSDPAttribute;
using SDPClass::TSDPClass;
using StructureUnit::MailServer;

// Content-Length is computed from Body, so the message starts out consistent and a rewrite that
// changes the body's size has to change this header too. CallID is what the call table tests use
// to find the call again.
std::string Invite(const std::string& Body, const std::string& CallID, const std::string& Type = "application/sdp") {
  return "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK74bf9\r\n"
         "From: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
         "To: Bob <sip:bob@biloxi.example.com>\r\n"
         "Call-ID: " + CallID + "\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:alice@192.0.2.10:5060;transport=udp>\r\n"
         "Content-Type: " + Type + "\r\n"
         "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

// RFC 4317 section 2.1's offer, with addresses, an rtcp line, a video
// connection line of its own and two lines no reader knows.
const char* kOffer =
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 192.0.2.10\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "t=0 0\r\n"
    "zz=vendor extension\r\n"
    "m=audio 49170 RTP/AVP 0 8 97\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:97 iLBC/8000\r\n"
    "a=rtcp:49171 IN IP4 192.0.2.10\r\n"
    "a=rtcp-mux\r\n"
    "m=video 51372 RTP/AVP 31 32\r\n"
    "c=IN IP4 192.0.2.11\r\n"
    "a=rtpmap:31 H261/90000\r\n"
    "a=rtpmap:32 MPV/90000\r\n"
    "odd line without an equals sign\r\n";

// Sets up the relay settings and a Server that stands for the party sending the offer. The tests
// pass a message through TSDPProxy::Process, which edits it in place, and then read it back with
// the Python reader or with TSDPClass. MailServer and the relay's slots are shared by the process,
// so TearDown stops the relay and restores the settings.
class SDPRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the whole settings object, so a test may change further fields, as the one with
    // SIPRTPMax 0 does, without restoring them itself.
    Saved = std::make_unique<StructureUnit::TMailServer>(MailServer);
    // The process id picks one of 300 blocks of 100 ports, from 30000 to 59900. The 64 ports in
    // use fit in one block, so runs of this fixture with different remainders do not collide.
    MailServer.SIPRTPStart = 30000 + int32_t(::getpid() % 300) * 100;
    MailServer.SIPRTPMax = 64;
    MailServer.SIPRTPDisableProxy = false;
    // All three hosts are the loopback address, so the tests expect the same announced address
    // whichever one is chosen.
    MailServer.SIPLocalAccessHost = "127.0.0.1";
    MailServer.SIPRemoteAccessHost = "127.0.0.1";
    MailServer.SIPSDPRemoteAccessHost = "127.0.0.1";
    MailServer.SIPLocalNet = "10.0.0.0/8";
    MailServer.SIPDNSEnabled = false;
    SIPRTPProxy::SIPRTCP = false;
    Dir = fs::temp_directory_path() / ("sdp-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(Dir);
    Server.Info.Contact = "<sip:alice@192.0.2.10:5060;transport=udp>";
    Server.Info.RemoteAddress = "192.0.2.10";
    Server.Info.Response = false;
  }
  void TearDown() override {
    // The relay is stopped while MailServer still holds the settings it worked with.
    SIPRTPProxy::RTP_Stop();
    MailServer = *Saved;
    fs::remove_all(Dir);
  }
  // Our reader's view of a message.
  std::vector<std::string> Read(const std::string& Message) {
    const fs::path F = Dir / "message.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Python opens it. Binary mode keeps the CRLF line ends as they are.
    std::ofstream(F, std::ios::binary) << Message;
    return testsupport::PythonOutputLines(
        (fs::path(__FILE__).parent_path() / "data" / "sdp_read.py").string(), {F.string()});
  }
  // Compares whole lines and ignores their order.
  static bool Has(const std::vector<std::string>& L, const std::string& S) {
    return std::find(L.begin(), L.end(), S) != L.end();
  }
  // The end is exclusive: with 64 ports from 30000 the last one accepted is 30063. With SIPRTPMax
  // 0 no port is in range.
  bool InRange(int P) const { return P >= MailServer.SIPRTPStart && P < MailServer.SIPRTPStart + MailServer.SIPRTPMax; }
  std::unique_ptr<StructureUnit::TMailServer> Saved;
  fs::path Dir;
  SIPServer::TSIPServer Server;
};

TEST_F(SDPRewriteTest, RelayedOfferAnnouncesRelayPortsAndKeepsUnknownLines) {
  std::string Msg = Invite(kOffer, "a84b4c76e66710@pc33.atlanta.example.com");
  ASSERT_TRUE(SIPUnit::TSDPProxy::Process(&Server, Msg, "203.0.113.80:5060"));
  const auto L = Read(Msg);
  ASSERT_FALSE(L.empty()) << "python3 reader did not run";
  EXPECT_TRUE(Has(L, "length ok"));
  EXPECT_TRUE(Has(L, "origin 127.0.0.1"));
  EXPECT_TRUE(Has(L, "line zz=vendor extension"));
  EXPECT_TRUE(Has(L, "line odd line without an equals sign"));
  EXPECT_TRUE(Has(L, "line a=rtcp-mux"));
  EXPECT_TRUE(Has(L, "line a=rtpmap:97 iLBC/8000"));
  // Zero means that no such media line was found, and it fails the range check below.
  int Audio = 0, Video = 0;
  for (const auto& Line : L) {
    char T[16], A[64];
    int P = 0;
    // The widths 15 and 63 leave room for the closing zero in T and A. Lines that are not media
    // lines do not yield three values and are skipped.
    if (std::sscanf(Line.c_str(), "media %15s %d %63s", T, &P, A) == 3) {
      EXPECT_STREQ(A, "127.0.0.1") << Line;
      (std::string(T) == "audio" ? Audio : Video) = P;
    }
  }
  EXPECT_TRUE(InRange(Audio)) << Audio;
  EXPECT_TRUE(InRange(Video)) << Video;
  EXPECT_NE(Audio, Video);
  // The rtcp line points at the port beside the RTP one, on the relay.
  EXPECT_TRUE(Has(L, "rtcp rtcp:" + std::to_string(Audio + 1) + " IN IP4 127.0.0.1"));

  // The relay sends the audio to the party's own address and port.
  std::lock_guard Lock(SIPRTPProxy::RTPCS);
  bool Found = false;
  for (const auto& S : SIPRTPProxy::RTPData)
    if (S.TimeStamp > 0 && S.SourcePort == Audio) {
      Found = true;
      EXPECT_EQ(S.DestIP, "192.0.2.10");
      EXPECT_EQ(S.DestPort, 49170);
      // Compared with the Contact given in SetUp, the port and the transport parameter are gone.
      EXPECT_EQ(S.ClientID, "<sip:alice@192.0.2.10>");
      EXPECT_EQ(S.RemoteIP, "192.0.2.10");
      EXPECT_TRUE(S.Caller);
    } else if (S.TimeStamp > 0 && S.SourcePort == Video) {
      // The video has a connection line of its own, which takes precedence over the one of the
      // session.
      EXPECT_EQ(S.DestIP, "192.0.2.11");
    }
  // Without this check the test would pass even if no slot matched, since the loop would then
  // compare nothing.
  EXPECT_TRUE(Found);
}

TEST_F(SDPRewriteTest, SamePortLinesShareARelayPortAndDisabledLinesStayOff) {
  // RFC 3264 section 8.4 style: a stream turned off with port 0, then two
  // audio lines on one port.
  const std::string Body =
      "v=0\r\no=- 1 2 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
      "m=video 0 RTP/AVP 31\r\n"
      "m=audio 49170 RTP/AVP 0\r\n"
      "m=audio 49170 RTP/AVP 8\r\n";
  std::string Msg = Invite(Body, "same-port@atlanta.example.com");
  ASSERT_TRUE(SIPUnit::TSDPProxy::Process(&Server, Msg, "203.0.113.80:5060"));
  TSDPClass S;
  ASSERT_TRUE(S.PutFromSIP(Msg, false));
  ASSERT_EQ(S.Media.size(), 3u);
  // Port 0 marks a stream as turned off. Giving it a relay port would turn it on again.
  EXPECT_EQ(S.Media[0].Port, "0");
  EXPECT_TRUE(InRange(TSDPClass::GetMediaPort(S.Media[1])));
  // Both audio lines name port 49170, so they are one stream to the relay and must receive one
  // port between them.
  EXPECT_EQ(S.Media[1].Port, S.Media[2].Port);
}

TEST_F(SDPRewriteTest, StreamTheRelayCannotTakeKeepsAddressAndPort) {
  // With no ports to hand out, the streams must keep the party's own addresses, since announcing
  // the relay would send the media where nothing forwards it. The result of Process is not checked
  // here, just the message it leaves.
  MailServer.SIPRTPMax = 0;  // no relay port at all
  std::string Msg = Invite(kOffer, "full@atlanta.example.com");
  SIPUnit::TSDPProxy::Process(&Server, Msg, "203.0.113.80:5060");
  const auto L = Read(Msg);
  ASSERT_FALSE(L.empty());
  EXPECT_TRUE(Has(L, "length ok"));
  EXPECT_TRUE(Has(L, "media audio 49170 192.0.2.10"));
  EXPECT_TRUE(Has(L, "media video 51372 192.0.2.11"));
}

TEST_F(SDPRewriteTest, NotSDPOrNoMediaIsLeftAlone) {
  // The body is a valid offer, so it is the content type alone that makes Process refuse it.
  std::string Msg = Invite(kOffer, "x@atlanta.example.com", "text/plain");
  const std::string Copy = Msg;
  EXPECT_FALSE(SIPUnit::TSDPProxy::Process(&Server, Msg, "203.0.113.80:5060"));
  EXPECT_EQ(Msg, Copy);
  // This one has the right type but no m= line, so there is nothing to relay. In both cases the
  // message must stay the same byte for byte.
  std::string NoMedia = Invite("v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nt=0 0\r\n", "y@atlanta.example.com");
  const std::string Copy2 = NoMedia;
  EXPECT_FALSE(SIPUnit::TSDPProxy::Process(&Server, NoMedia, "203.0.113.80:5060"));
  EXPECT_EQ(NoMedia, Copy2);
}

// The call table decides whether a call's media are relayed, and the relay
// finishes the call when its last stream goes idle.
class SDPCallTableTest : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // The same scheme as in SDPRewriteTest, but from 33000. The highest block starts at 62900, so
    // its ports stay below 65536.
    MailServer.SIPRTPStart = 33000 + int32_t(::getpid() % 300) * 100;
    MailServer.SIPRTPMax = 64;
    MailServer.SIPRTPDisableProxy = false;
    MailServer.SIPLocalAccessHost = "127.0.0.1";
    MailServer.SIPRemoteAccessHost = "127.0.0.1";
    MailServer.SIPSDPRemoteAccessHost = "127.0.0.1";
    MailServer.SIPLocalNet = "10.0.0.0/8";
    MailServer.SIPDNSEnabled = false;
    // The global pointer refers to a member of this fixture, so TearDown must clear it before
    // Calls is destroyed.
    SIPUnit::SIPCalls = &Calls;
    Server.Info.Contact = "<sip:alice@192.0.2.10:5060>";
    Server.Info.RemoteAddress = "192.0.2.10";
  }
  void TearDown() override {
    // The relay goes first: it finishes calls through SIPCalls when their streams go idle, so it
    // must not be running when the table is taken away.
    SIPRTPProxy::RTP_Stop();
    // IdleRelayFinishesTheCall shortens both times, and they are static values that would carry
    // over into later tests. Both are in milliseconds.
    SIPRTPProxy::RTPIdleTimeout = 180000;
    SIPRTPProxy::RTPIdleScanInterval = 10000;
    SIPUnit::SIPCalls = nullptr;
    AccountTest::TearDown();
  }
  SIPUnit::TSIPCallsObject Calls{0};
  SIPServer::TSIPServer Server;
};

TEST_F(SDPCallTableTest, TrunkThatIgnoresTheRelayKeepsTheBody) {
  std::string Msg = Invite(kOffer, "trunk@atlanta.example.com");
  // The call table gets its own copy, so the comparison below concerns just what Process does to
  // Msg.
  std::string ForTable = Msg;
  Calls.ProcessCall(ForTable, nullptr);
  SIPUnit::TSIPCall* C = Calls.FindCall("trunk@atlanta.example.com");
  ASSERT_NE(C, nullptr);
  SIPGatewayUnit::TSIPGateway Trunk;
  Trunk.Struct.IgnoreRTPProxy = true;
  C->FromGateway = &Trunk;
  const std::string Copy = Msg;
  EXPECT_FALSE(SIPUnit::TSDPProxy::Process(&Server, Msg, "203.0.113.80:5060"));
  EXPECT_EQ(Msg, Copy);
  // The decision is also recorded in the call, which Process finds by the message's Call-ID.
  EXPECT_EQ(C->RTP, SIPUnit::rtpsDisabled);
  // Trunk is a local object while the call lives on in Calls, so the pointer must not outlast this
  // test.
  C->FromGateway = nullptr;
}

TEST_F(SDPCallTableTest, IdleRelayFinishesTheCall) {
  // Both times are set before RTP_Start, so the relay runs with them from its first scan. No media
  // is ever sent, so the stream counts as idle soon after 200 ms, at one of the scans made every
  // 50 ms.
  SIPRTPProxy::RTPIdleTimeout = 200;
  SIPRTPProxy::RTPIdleScanInterval = 50;
  SIPRTPProxy::RTP_Start(1);
  const std::string Body =
      "v=0\r\no=- 1 2 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\nm=audio 49170 RTP/AVP 0\r\n";
  std::string Msg = Invite(Body, "idle-call@atlanta.example.com");
  std::string ForTable = Msg;
  Calls.ProcessCall(ForTable, nullptr);
  SIPUnit::TSIPCall* C = Calls.FindCall("idle-call@atlanta.example.com");
  ASSERT_NE(C, nullptr);
  ASSERT_TRUE(SIPUnit::TSDPProxy::Process(&Server, Msg, "203.0.113.80:5060"));
  EXPECT_EQ(C->RTP, SIPUnit::rtpsEnabled);
  // An upper limit for a slow machine. The loop normally ends much sooner, as soon as the call is
  // finished.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto IsFinished = [&] {
    // Finished is changed from outside this function while the test waits, so it is read under the
    // table's own lock.
    Calls.CS.Enter();
    const bool F = C->Finished;
    Calls.CS.Leave();
    return F;
  };
  while (!IsFinished() && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(IsFinished());
}

TEST(SDPClassTest, ContentTypeForms) {
  // Case is ignored and parameters after a semicolon are allowed, but the type must match as a
  // whole: application/sdpx begins with the right text and is still refused.
  struct {
    const char* Type;
    bool Sdp;
  } Cases[] = {{"application/sdp", true},
               {"Application/SDP", true},
               {"application/sdp; charset=utf-8", true},
               {"application/sdpx", false},
               {"multipart/mixed;boundary=unique-boundary-1", false}};
  for (const auto& C : Cases) EXPECT_EQ(TSDPClass::IsSDPInSIP(Invite("v=0\r\n", "c", C.Type)), C.Sdp) << C.Type;
  // The compact header form too.
  EXPECT_TRUE(TSDPClass::IsSDPInSIP("INVITE sip:b@x SIP/2.0\r\nc: application/sdp\r\n\r\nv=0\r\n"));
}

TEST(SDPClassTest, AttributeMatchingAndEditing) {
  TSDPClass S;
  ASSERT_TRUE(S.Put(kOffer));
  // A is a reference into S, so the deletion and the addition made through it appear in the text
  // from S.Get() below.
  auto& A = S.Media[0].Attributes;
  EXPECT_TRUE(TSDPClass::IsAttribute({"a", "rtcp"}, "rtcp", "a"));
  EXPECT_TRUE(TSDPClass::IsAttribute({"a", "rtcp:5001 IN IP4 10.0.0.1"}, "rtcp", "a"));
  // The name must be followed by a colon or by the end of the value. Matching the beginning alone
  // would take rtcp-mux for an rtcp line.
  EXPECT_FALSE(TSDPClass::IsAttribute({"a", "rtcp-mux"}, "rtcp", "a"));
  // The last argument picks one of several rtpmap lines by the text it contains. H261 belongs to
  // the video stream, so the search in the audio attributes finds nothing.
  EXPECT_EQ(TSDPClass::FindAttributeValue(A, "rtpmap", "a", "PCMA"), "8 PCMA/8000");
  EXPECT_EQ(TSDPClass::FindAttributeValue(A, "rtpmap", "a", "H261"), "");
  // An empty name matches by the line's type alone, which is how a c= line, having no attribute
  // name, is found.
  EXPECT_EQ(S.FindMediaAttributeValue(S.Media[1], "", "c"), "IN IP4 192.0.2.11");
  EXPECT_TRUE(TSDPClass::DeleteAttribute(A, "rtcp-mux", "a"));
  TSDPClass::AddAttribute(A, "ptime", "20", "a");
  const std::string Body = S.Get();
  EXPECT_EQ(Body.find("rtcp-mux"), std::string::npos);
  EXPECT_NE(Body.find("a=ptime:20\r\n"), std::string::npos);
  // This is the session's connection line; the video's own c= line does not affect it.
  EXPECT_EQ(S.GetConnectionIP(), "192.0.2.10");
  // A bare rtcp line gets the port after the RTP one.
  SDPClass::TSDPMediaStream M{"audio", "4000", "RTP/AVP", "0", {{"a", "rtcp"}}};
  TSDPClass::SetMediaPort(M, 10000);
  EXPECT_EQ(M.Port, "10000");
  // The line held no port, so 10000 + 1 is added to it. The space at the end is part of the
  // expected result.
  EXPECT_EQ(M.Attributes[0].Value, "rtcp:10001 ");
}

TEST(SDPClassTest, BrowserOfferReducedToPlainRTP) {
  const std::string Browser =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0\r\na=msid-semantic: WMS\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
      "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Vq2u\r\na=ice-pwd:9H0sSGSoWx2eCnr8uXfHPIrM\r\na=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35\r\n"
      "a=setup:actpass\r\na=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
      "a=candidate:1 1 udp 2122260223 192.0.2.44 54400 typ host generation 0\r\n";
  TSDPClass S;
  ASSERT_TRUE(S.Put(Browser));
  ASSERT_TRUE(TSDPClass::IsSRTP(S.Media[0].Transport));
  // Of the offered payloads just 0 and 8 are kept, and 101 is added for telephone events. The ICE,
  // fingerprint, setup and rtcp lines go, as does the all-zero connection line, while port 9 stays
  // for a later step to replace.
  TSDPClass::TransformMediaTransport("RTP/AVP", S, 0);
  const std::string Out = S.Get();
  // The whole body is compared, so a leftover line or a changed order would fail as well. The
  // origin and session name are replaced too, and the connection line now stands at session level.
  EXPECT_EQ(Out,
            "v=0\r\no=- 2000 1000 IN IP4 127.0.0.1\r\ns=session\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio 9 RTP/AVP 0 8 101\r\n"
            "a=fmtp:101 0-15\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
            "a=rtpmap:101 telephone-event/8000\r\n");
}

}  // namespace
}  // namespace voip_test
