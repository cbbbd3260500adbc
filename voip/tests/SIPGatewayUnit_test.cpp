// Trunks: the digest answers they write, the challenges they read, the
// rewrites of a call going out, and registration against sipp acting as the
// provider (digest challenge, refresh, refusals with a growing retry delay,
// a host name found through DNS SRV), and a call out with the trunk's
// credentials checked by sipp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "accounts/tests/AccountTestFixture.h"
#include "core/DNSQueryUnit.h"
#include "core/MD5.h"
#include "core/StructureUnit.h"
#include "core/tests/DnsTestServers.h"
#include "platform/rtl/SysUtils.h"
#include "testsupport/RunTool.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/SippPeer.h"
#include "testsupport/UdpTestPeer.h"
#include "voip/SIPGatewayUnit.h"
#include "voip/SIPLocation.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

namespace voip_test {
namespace {

using namespace SIPGatewayUnit;
using namespace SIPUnit;

// The digest formula hashes the text of inner hashes again, so their letter case changes the outer
// result. Lower-case hex is the form RFC 2617 prescribes, hence the conversion at every level.
std::string Md5(const std::string& S) { return rtl::LowerCase(MD5Unit::StrMD5(S, true)); }

/// A message of the tests parsed as the server would see it.
TSIPInfo Parse(const std::string& Data, const std::string& IP = "127.0.0.1", uint16_t Port = 0) {
  // A throwaway server does the parsing and only its Info is kept. No socket delivered the
  // message, so the sender's address and port are filled in afterwards. The trunk code is given
  // them as the origin of the request, which is how a test plays a registered phone or a stranger.
  SIPServer::TSIPServer S;
  S.ParseData(Data, nullptr, nullptr);
  TSIPInfo Info = S.Info;
  Info.RemoteAddress = IP;
  Info.RemotePort = Port;
  return Info;
}

// Checks the static builder first, then the trunk's own counting. A count of 0 is written as
// nc=00000001, while 26 is written as nc=0000001a, so the field is eight hex digits and a first
// answer needs no count from the caller.
TEST(SIPGatewayDigest, AnswersCarryBareQopAndHexCountsFromOne) {
  const std::string V =
      TSIPGateway::GetAuthorizationData("bob", "pw", "sip:p.test", "REGISTER", "abc", "op", "p.test", "auth", 0);
  EXPECT_NE(V.find(",nc=00000001,qop=auth"), std::string::npos) << V;
  // The cnonce is not an argument, so it has to be read back from the answer before the expected
  // response can be computed.
  const std::string CNonce = SIPGetHeaderItem(V, "cnonce", ',');
  ASSERT_EQ(CNonce.size(), 32u);
  // RFC 2617 3.2.2.1, computed here by hand.
  const std::string Expected = Md5(Md5("bob:p.test:pw") + ":abc:00000001:" + CNonce + ":auth:" + Md5("REGISTER:sip:p.test"));
  EXPECT_EQ(SIPGetHeaderItem(V, "response", ','), Expected);
  EXPECT_NE(TSIPGateway::GetAuthorizationData("b", "p", "u", "INVITE", "n", "", "r", "auth", 26).find("nc=0000001a"),
            std::string::npos);
  // Without qop: no cnonce, no count, the RFC 2069 form.
  const std::string Plain = TSIPGateway::GetAuthorizationData("bob", "pw", "sip:p.test", "INVITE", "abc", "", "r", "", 0);
  EXPECT_EQ(Plain.find("cnonce"), std::string::npos);
  EXPECT_EQ(SIPGetHeaderItem(Plain, "response", ','), Md5(Md5("bob:r:pw") + ":abc:" + Md5("INVITE:sip:p.test")));
  // An empty nonce means there is nothing to answer, and the result is an empty string rather than
  // a header with a useless response.
  EXPECT_EQ(TSIPGateway::GetAuthorizationData("bob", "pw", "u", "INVITE", "", "", "r", "auth", 0), "");
  // A quote read from a challenge stays inside its value.
  const std::string Odd =
      TSIPGateway::GetAuthorizationData("bob", "pw", "u", "INVITE", "a\",nc=1", "", "p,nc=2", "auth", 0);
  // The nonce a",nc=1 must come out as a\",nc=1 inside its quotes. Unescaped, its quote would end
  // the value early and the rest would read as a second nc parameter.
  EXPECT_NE(Odd.find("nonce=\"a\\\",nc=1\""), std::string::npos) << Odd;
  EXPECT_NE(Odd.find("realm=\"p,nc=2\""), std::string::npos) << Odd;
  // The last 21 characters are exactly ",nc=00000001,qop=auth" (12 for the count, 9 for the qop),
  // so the genuine count and qop still close the header after the odd values.
  EXPECT_EQ(Odd.substr(Odd.size() - 21), ",nc=00000001,qop=auth") << Odd;

  // The trunk counts answers to the same nonce, and starts again for a new one.
  TSIPGateway G;
  // Unlike the static builder, GetAuthorization takes the user and password from Struct and
  // remembers the nonce between calls: n1 gives counts 1 and 2, then n2 gives 1 again.
  G.Struct.User = "bob";
  G.Struct.Pass = "pw";
  EXPECT_NE(G.GetAuthorization("sip:x", "REGISTER", "n1", "", "r", "auth").find("nc=00000001"), std::string::npos);
  EXPECT_NE(G.GetAuthorization("sip:x", "REGISTER", "n1", "", "r", "auth").find("nc=00000002"), std::string::npos);
  EXPECT_NE(G.GetAuthorization("sip:x", "REGISTER", "n2", "", "r", "auth").find("nc=00000001"), std::string::npos);
}

// Runs one reader over both directions: challenges in 401 and 407 responses, and credentials in
// requests. A 403 is not accepted even with a challenge header in it, and a 401 without one yields
// false. An offer of "auth,auth-int" is reduced to "auth".
TEST(SIPGatewayDigest, ChallengesAndCredentialsAreRead) {
  TSIPGateway G;
  struct {
    const char* Text;
    bool Found, Proxy;
    const char* Header;
    const char* Nonce;
    const char* Qop;
  } const Cases[] = {
      {"SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"p\", nonce=\"n1\", opaque=\"o\", qop=\"auth,auth-int\"\r\n\r\n",
       true, false, "WWW-Authenticate: ", "n1", "auth"},
      {"SIP/2.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"p\",nonce=\"n2\"\r\n\r\n", true,
       true, "Proxy-Authenticate: ", "n2", ""},
      {"SIP/2.0 403 Forbidden\r\nWWW-Authenticate: Digest nonce=\"n3\"\r\n\r\n", false, false, "", "", ""},
      {"SIP/2.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false, false, "WWW-Authenticate: ", "", ""},
      {"INVITE sip:1@a SIP/2.0\r\nProxy-Authorization: Digest username=\"u\",nonce=\"n4\",qop=auth\r\n\r\n", true, true,
       "Proxy-Authorization: ", "n4", "auth"},
      {"INVITE sip:1@a SIP/2.0\r\nAuthorization: Digest username=\"u\",nonce=\"n5\"\r\n\r\n", true, false,
       "Authorization: ", "n5", ""},
  };
  for (const auto& C : Cases) {
    TSIPInfo Info = Parse(C.Text);
    bool Proxy = false;
    std::string Header, Nonce, Opaque, Realm, Qop;
    EXPECT_EQ(G.ProcessAuthorization(Info, Proxy, Header, Nonce, Opaque, Realm, Qop, {}), C.Found) << C.Text;
    // When nothing is found only the return value is compared, so the remaining columns of those
    // rows have no effect.
    if (!C.Found) continue;
    EXPECT_EQ(Proxy, C.Proxy) << C.Text;
    EXPECT_EQ(Header, C.Header) << C.Text;
    EXPECT_EQ(Nonce, C.Nonce) << C.Text;
    EXPECT_EQ(Qop, C.Qop) << C.Text;
  }
  TSIPInfo Info = Parse("SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"old\",nonce=\"n\"\r\n\r\n");
  bool Proxy = false;
  std::string Header, Nonce, Opaque, Realm, Qop;
  // A realm passed as the last argument is also written into the message itself: "old" becomes
  // "new.test" in Info.Data while the nonce beside it stays as it was.
  ASSERT_TRUE(G.ProcessAuthorization(Info, Proxy, Header, Nonce, Opaque, Realm, Qop, "new.test"));
  EXPECT_NE(Info.Data.find("WWW-Authenticate: Digest realm=\"new.test\",nonce=\"n\""), std::string::npos) << Info.Data;
}

// ------------------------------------------------------------ with accounts

/// A UDP socket of a test that sends and receives.
class TUdp {
 public:
  TUdp() {
    FH = socket(AF_INET, SOCK_DGRAM, 0);
    FPort = testsupport::BindLoopback(FH, false);
  }
  ~TUdp() { close(FH); }
  uint16_t Port() const { return FPort; }
  // Sends from the same socket that receives, so the source port equals Port(). That port is what
  // ties a request to the registration made by RegisterAlice.
  void SendTo(uint16_t Port, const std::string& Data) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(FH, Data.data(), Data.size(), 0, reinterpret_cast<sockaddr*>(&A), sizeof A);
  }
  // Gives nullopt on a timeout or a socket error. An empty datagram is a valid, empty string. A
  // datagram longer than 4096 bytes is cut to the buffer.
  std::optional<std::string> Receive(int WaitMs = 10000) {
    pollfd P{FH, POLLIN, 0};
    if (poll(&P, 1, WaitMs) != 1) return std::nullopt;
    char Buf[4096];
    const ssize_t N = recv(FH, Buf, sizeof Buf, 0);
    if (N < 0) return std::nullopt;
    return std::string(Buf, static_cast<size_t>(N));
  }
  /// The next final response (1xx skipped).
  std::optional<std::string> Final(int WaitMs = 10000) {
    // WaitMs applies to each message anew, so ten provisional responses can stretch the wait to
    // ten times that. A timeout is passed on as nullopt at once, and so is a tenth 1xx in a row.
    for (int I = 0; I < 10; ++I) {
      auto R = Receive(WaitMs);
      if (!R || R->compare(0, 9, "SIP/2.0 1") != 0) return R;
    }
    return std::nullopt;
  }

 private:
  int FH = -1;
  uint16_t FPort = 0;
};

// The bracketed words are sipp keywords: the [last_...] ones copy the header of the message just
// received, so the answer matches its transaction. The blank line before the end of the CDATA
// section closes the SIP headers.
const char* const Reply = R"(    <![CDATA[
      SIP/2.0 %STATUS%
      [last_Via:]
      [last_From:]
      [last_To:];tag=prov[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      %EXTRA%Content-Length: 0

    ]]>
)";

// Extra is one or more header lines without a final line break. The break and indentation are
// added here so that Content-Length starts its own line. With an empty Extra the placeholder
// vanishes without leaving a blank line, which would end the headers too early.
std::string Answer(const std::string& Status, const std::string& Extra = {}) {
  std::string S = Reply;
  S.replace(S.find("%STATUS%"), 8, Status);
  S.replace(S.find("%EXTRA%"), 7, Extra.empty() ? "" : Extra + "\n      ");
  return "  <send>\n" + S + "  </send>\n";
}

const std::string Challenge401 =
    "WWW-Authenticate: Digest realm=\"provider.test\", nonce=\"4f2a9c\", opaque=\"5ccc\", qop=\"auth\", algorithm=MD5";
// sipp checks "Authorization: " only, so the INVITE is challenged with 401.
const std::string ChallengeInvite =
    "WWW-Authenticate: Digest realm=\"provider.test\", nonce=\"77ab01\", opaque=\"5ccc\", qop=\"auth\", algorithm=MD5";

/// Receives Method, checks its credentials as the trunk account's and
/// answers 200 when they hold, 403 when not.
std::string Verified(const std::string& Method, const std::string& Label, const std::string& Ok200Extra = {}) {
  // verifyauth stores its result in the variable ok plus Label, and the first nop jumps to the
  // good label when it is set. Otherwise the script falls through to the 403 and then jumps to
  // "end". Label names both a variable and a jump target, so it must differ for each use within
  // one scenario.
  return "  <recv request=\"" + Method +
         "\">\n    <action>\n      <verifyauth assign_to=\"ok" + Label +
         "\" username=\"trunkuser\" password=\"trunk secret\" />\n    </action>\n  </recv>\n"
         "  <nop hide=\"true\" test=\"ok" + Label + "\" next=\"good" + Label + "\" />\n" +
         Answer("403 Forbidden") + "  <nop hide=\"true\" next=\"end\" />\n  <label id=\"good" + Label + "\" />\n" +
         Answer("200 OK", Ok200Extra);
}

// Adds the "end" label that the refusal branch of Verified jumps to.
std::string Scenario(const std::string& Body) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"provider\">\n" + Body +
         "  <label id=\"end\" />\n</scenario>\n";
}

// Holds one account and at most one sipp run for a test. StartProvider has to come before
// AddTrunk, because AddTrunk copies FProviderPort into the trunk. Tests that need no provider set
// a port by hand instead.
class SIPGatewayPeers : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    Save("example.com", accounts_test::MakeUser("alice", "wonder land"));
  }
  /// Starts sipp as the provider on a free port of its own with Body.
  void StartProvider(const std::string& Body) {
    const std::string File = Root + "provider-" + std::to_string(++FRuns) + ".xml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before sipp opens it.
    std::ofstream(File) << Scenario(Body);
    // sipp plays the scenario for a single call (-m 1) and then exits. With -timeout and
    // -timeout_error, a scenario still waiting after 25 seconds ends as a failure, so a message
    // that never arrives shows up in the exit code instead of hanging the test.
    FProviderPort = testsupport::StartSipp(FSipp,
                                           {"-sf", File, "-t", "u1", "-i", "127.0.0.1", "-m", "1", "-timeout", "25s",
                                            "-timeout_error", "-nostdin", "-trace_err", "-error_file",
                                            Root + "provider-errors.log"},
                                           FSippCode, FSippOutput);
    EXPECT_NE(FProviderPort, 0);
  }
  // Joins first, because the exit code is complete only once the run has ended; this can block
  // until sipp's own timeout. A second call finds no threads and returns the same code, which lets
  // TearDown call it again. Without a run it returns -1.
  int StopProvider() {
    for (std::thread& T : FSipp) T.join();
    FSipp.clear();
    return FSippCode;
  }
  void TearDown() override {
    // A test that leaves early through a failed ASSERT has not joined sipp. Destroying a joinable
    // std::thread would terminate the whole test program.
    StopProvider();
    AccountTest::TearDown();
  }
  TSIPGateway& AddTrunk(testsupport::TSIPTestHost& Host) {
    auto G = std::make_unique<TSIPGateway>();
    G->Struct.Active = true;
    G->Struct.Server = "provider.test";
    G->Struct.User = "trunkuser";
    G->Struct.Pass = "trunk secret";
    G->Struct.Contact = "trunkuser@127.0.0.1:" + std::to_string(Host.Port());
    // The proxy is a numeric loopback address, so provider.test needs no name lookup unless a test
    // clears this field.
    G->Struct.Proxy = "127.0.0.1:" + std::to_string(FProviderPort);
    G->Struct.Expire = 600;
    // Taken before the move. The list then owns the trunk on the heap, and the reference stays
    // valid for as long as the list keeps that entry, even if the vector grows.
    TSIPGateway& Ref = *G;
    rtl::TCriticalSectionScope Guard(Host.Trunks().CS);
    Host.Trunks().List.push_back(std::move(G));
    return Ref;
  }
  template <typename F>
  static bool WaitFor(F Condition, int MS = 10000) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MS);
    while (std::chrono::steady_clock::now() < Deadline) {
      if (Condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so that a condition which came true during the final sleep
    // still counts. The condition runs without any lock held here and must take its own.
    return Condition();
  }
  uint16_t FProviderPort = 0;
  std::vector<std::thread> FSipp;  ///< the provider's run (StartSipp)
  int FSippCode = -1;
  std::string FSippOutput;
  int FRuns = 0;
};

// The provider's script is three REGISTERs: one challenged, one accepted with credentials, and one
// refresh accepted with credentials. sipp runs a single call, so the refresh must keep the Call-ID
// of the first registration to be matched to it.
TEST_F(SIPGatewayPeers, RegistersWithDigestAndKeepsTheRegistrationAlive) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  StartProvider("  <recv request=\"REGISTER\" />\n" + Answer("401 Unauthorized", Challenge401) +
                Verified("REGISTER", "1", "Contact: <sip:trunkuser@198.51.100.7:5062>;expires=600") +
                Verified("REGISTER", "2", "Contact: <sip:trunkuser@198.51.100.7:5062>;expires=600"));
  testsupport::TSIPTestHost Host(Root + "host");
  ASSERT_TRUE(Host.Ok());
  TSIPGateway& G = AddTrunk(Host);
  // From here the host's timer drives the registration on its own, which is why the trunk's fields
  // are read under its lock.
  Host.StartTrunkTimer(100);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::recursive_mutex> L(G.Lock);
    return G.Registered;
  })) << Host.Log().substr(0, 4000);
  {
    std::lock_guard<std::recursive_mutex> L(G.Lock);
    // The contact the provider saw is recognised from now on.
    EXPECT_EQ(G.Struct.Contact, "trunkuser@127.0.0.1:" + std::to_string(Host.Port()) + ";trunkuser@198.51.100.7");
    EXPECT_EQ(G.FailedRegister, 0);
  }
  EXPECT_EQ(Host.Trunks().Find("trunkuser@198.51.100.7", sgfContact), &G);
  EXPECT_EQ(Host.Trunks().Find(G.RCallID, sgfCall), &G);
  // Kept to recognise the refresh, which has to use a higher sequence number.
  const uint32_t Seq = G.RCSeq;
  // Nearly expired: refreshed with the nonce it holds, counted on.
  G.TimerAt(rtl::Now() + 590.0 / 86400);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::recursive_mutex> L(G.Lock);
    return G.RCSeq > Seq;
  }));
  // A risen sequence number only shows that the refresh was started. Joining sipp waits for the
  // rest of the exchange before the log is read.
  EXPECT_EQ(StopProvider(), 0) << FSippOutput.substr(0, 3000);
  const std::string Log = Host.Log();
  EXPECT_NE(Log.find("Authorization: Digest username=\"trunkuser\",realm=\"provider.test\",nonce=\"4f2a9c\""),
            std::string::npos);
  EXPECT_NE(Log.find("nc=00000001,qop=auth"), std::string::npos);
  EXPECT_NE(Log.find("nc=00000002,qop=auth"), std::string::npos) << "the refresh counts the nonce on";
  EXPECT_TRUE(G.Registered);
}

// No timer is started here; the test calls TimerAt with times of its choosing, so delays pass
// without real waiting. Each cycle makes two attempts, so two cycles use up the four refusals in
// the script.
TEST_F(SIPGatewayPeers, RefusedRegistrationsBackOffWithAGrowingDelay) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  std::string Body;
  for (int I = 0; I < 4; ++I) Body += "  <recv request=\"REGISTER\" />\n" + Answer("403 Forbidden");
  StartProvider(Body);
  testsupport::TSIPTestHost Host(Root + "host");
  ASSERT_TRUE(Host.Ok());
  TSIPGateway& G = AddTrunk(Host);
  const auto Cycles = [&] {
    std::lock_guard<std::recursive_mutex> L(G.Lock);
    return G.FailedCycles;
  };
  // One second as a fraction of a day, the unit TimerAt works in.
  const double Second = 1.0 / 86400;
  G.TimerAt(rtl::Now());
  ASSERT_TRUE(WaitFor([&] { return Cycles() == 1; })) << Host.Log().substr(0, 3000);
  const int32_t First = G.RetryDelay();
  EXPECT_EQ(First, SIPGatewayRetryBase.load());
  const uint32_t Seq = G.RCSeq;
  // Five seconds before the delay ends nothing may be sent, which shows as an unchanged sequence
  // number. One second after it, the second cycle starts.
  G.TimerAt(rtl::Now() + (First - 5) * Second);
  EXPECT_EQ(G.RCSeq, Seq) << "no attempt before the delay has passed";
  G.TimerAt(rtl::Now() + (First + 1) * Second);
  ASSERT_TRUE(WaitFor([&] { return Cycles() == 2; })) << Host.Log().substr(0, 3000);
  EXPECT_EQ(G.RetryDelay(), 2 * First);
  const uint32_t Seq2 = G.RCSeq;
  // The same moment that was late enough after the first failure is now too early: First + 1
  // seconds lies well inside the doubled delay of 2 * First.
  G.TimerAt(rtl::Now() + (First + 1) * Second);
  EXPECT_EQ(G.RCSeq, Seq2) << "the second delay is longer";
  EXPECT_EQ(StopProvider(), 0) << FSippOutput.substr(0, 3000);
  EXPECT_FALSE(G.Registered);
  EXPECT_EQ(testsupport::TSIPTestHost::Occurrences(Host.Log(), "REGISTER sip:provider.test SIP/2.0"), 4)
      << "two attempts per cycle";
}

TEST_F(SIPGatewayPeers, ProviderFoundThroughSRVRecord) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  StartProvider("  <recv request=\"REGISTER\" />\n" + Answer("200 OK"));
  // The provider must already be running, since its port goes into the SRV record. The fields
  // after the target are port, priority 10 and weight 0; the second line resolves that target to
  // loopback.
  dnstest::TDnsmasq Dns("srv-host=_sip._udp.provider.test,sip.provider.test," + std::to_string(FProviderPort) + ",10,0\naddress=/sip.provider.test/127.0.0.1\n");
  ASSERT_TRUE(Dns.Ok()) << Dns.Log();
  DNSQueryUnit::ProcessTimeOut(true);
  auto* P = new DNSQueryUnit::TDNSQueryProperties();
  P->Retry = 1;
  P->Timeout = 2;
  P->Server[0] = Dns.Entry();
  P->ServerCount = 1;
  DNSQueryUnit::GlobalDNSProperties = P;
  {
    // The inner block destroys the host, and with it the trunk, before DoneDNSQueryUnit shuts down
    // the resolver they use.
    testsupport::TSIPTestHost Host(Root + "host");
    ASSERT_TRUE(Host.Ok());
    StructureUnit::MailServer.SIPDNSEnabled = 1;
    TSIPGateway& G = AddTrunk(Host);
    // Without a proxy the trunk has only the name provider.test to go by and must look it up.
    G.Struct.Proxy.clear();
    G.TimerAt(rtl::Now());
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::recursive_mutex> L(G.Lock);
      return G.Registered;
    })) << Host.Log().substr(0, 3000) << "\n" << Dns.Log();
    // No setting of the trunk names this port, so it can only have come from the SRV record.
    EXPECT_EQ(G.RemotePort, FProviderPort);
    EXPECT_EQ(StopProvider(), 0) << FSippOutput.substr(0, 3000);
  }
  DNSQueryUnit::DoneDNSQueryUnit();
}

/// A phone of alice that registered with its credentials checked, at the
/// test's own UDP port.
void RegisterAlice(testsupport::TSIPTestHost& Host, uint16_t PhonePort) {
  // The registration goes straight into the host's location table; no REGISTER is sent over the
  // network. Contact and sender port are both PhonePort, so a later request from that port is
  // taken as alice's.
  TSIPInfo Info = Parse(
      "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(PhonePort) +
          ";branch=z9hG4bKa1\r\nFrom: <sip:alice@example.com>;tag=1\r\nTo: <sip:alice@example.com>\r\n"
          "Call-ID: reg-alice\r\nCSeq: 1 REGISTER\r\nContact: <sip:alice@127.0.0.1:" +
          std::to_string(PhonePort) + ">\r\nExpires: 600\r\nContent-Length: 0\r\n\r\n",
      "127.0.0.1", PhonePort);
  Info.Transport = "UDP";
  Host.Locations().Add(Info, "reg-alice", "alice@example.com", "alice", "example.com", nullptr, false);
}

std::string Invite(uint16_t PhonePort, const std::string& From, const std::string& Extra, int CSeq) {
  // Call-ID and From tag are fixed, so calls with CSeq 1 and 2 belong to the same call, while the
  // branch includes CSeq and makes each a transaction of its own. Extra must consist of whole
  // header lines, each ending in CRLF.
  return "INVITE sip:+4930123@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(PhonePort) +
         ";branch=z9hG4bKcall" + std::to_string(CSeq) + "\r\nFrom: \"Alice\" <sip:" + From +
         ">;tag=a1\r\nTo: <sip:+4930123@example.com>\r\nCall-ID: out-call-1\r\nCSeq: " + std::to_string(CSeq) +
         " INVITE\r\nContact: <sip:alice@127.0.0.1:" + std::to_string(PhonePort) + ">\r\nMax-Forwards: 70\r\n" + Extra +
         "Content-Length: 0\r\n\r\n";
}

TEST_F(SIPGatewayPeers, CallsOutThroughTheTrunkWithItsCredentials) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  StartProvider("  <recv request=\"INVITE\" />\n" + Answer("401 Unauthorized", ChallengeInvite) +
                "  <recv request=\"ACK\" />\n" + Verified("INVITE", "1") + "  <recv request=\"ACK\" />\n");
  testsupport::TSIPTestHost Host(Root + "host");
  ASSERT_TRUE(Host.Ok());
  TUdp Phone;
  RegisterAlice(Host, Phone.Port());
  TSIPGateway& G = AddTrunk(Host);
  // The trunk is put into the registered state by hand, because the provider's script starts
  // directly with an INVITE.
  G.Registered = true;
  G.realm = "provider.test";  // as the registration left it
  G.Route = "sip:127.0.0.1:" + std::to_string(FProviderPort) + ";lr";
  G.Struct.ReplaceFrom = true;
  // The called number +4930123 starts with +49 and so matches this rule. The target expected below
  // is 004930123, with the plus written as 00.
  G.Struct.Rules.push_back(TSIPSearchRule{"Berlin", "+49", "", siprStarts, false, false});

  // The pipeline's trunk step on the phone's INVITE, then the edits of the
  // request as it leaves over the trunk; sent from the test's socket.
  const auto Leave = [&](const std::string& Text) {
    TSIPInfo Info = Parse(Text, "127.0.0.1", Phone.Port());
    EXPECT_TRUE(Host.Trunks().Check(Info));
    EXPECT_EQ(Info.Targets.size(), 1u);
    // EXPECT does not stop the lambda, and ASSERT cannot be used in one that returns a value, so
    // this guards the indexing that follows.
    if (Info.Targets.empty()) return Info;
    EXPECT_EQ(Info.Targets[0].Contact, "sip:004930123@provider.test");
    EXPECT_EQ(Info.Targets[0].Route, G.Route);
    // The request line has to carry the new target before PostProcessRequest signs, since the
    // digest covers the URI.
    SIPUpdateURI(Info.Data, Info.Targets[0].Contact, false, &Info);
    G.PostProcessRequest(Info, Info.Targets[0].Contact, nullptr, true);
    Phone.SendTo(FProviderPort, Info.Data);
    return Info;
  };
  TSIPInfo First = Leave(Invite(Phone.Port(), "alice@example.com", "", 1));
  // Only the address in From changes. The display name and the tag stay, as the tag identifies the
  // caller's side of the dialog.
  EXPECT_NE(First.Data.find("From: \"Alice\" <sip:trunkuser@provider.test>;tag=a1"), std::string::npos) << First.Data;
  auto R = Phone.Final();
  ASSERT_TRUE(R) << FSippOutput;
  ASSERT_EQ(R->compare(0, 11, "SIP/2.0 401"), 0) << *R;
  // Reuses the INVITE's lines from after the request line up to CSeq, so Via, From, To and Call-ID
  // are identical. The ACK to a refusal must carry the same branch and the same sequence number 1
  // as the INVITE it closes.
  Phone.SendTo(FProviderPort, "ACK sip:004930123@provider.test SIP/2.0\r\n" +
                                  First.Data.substr(First.Data.find("\r\n") + 2, First.Data.find("CSeq:") -
                                                                                     First.Data.find("\r\n") - 2) +
                                  "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
  // The phone answers the challenge with its own credentials; the trunk
  // puts its own in their place.
  const std::string Phones = "Authorization: Digest username=\"alice\",realm=\"provider.test\",nonce=\"77ab01\","
                             "uri=\"sip:+4930123@example.com\",response=\"00\",opaque=\"5ccc\",qop=auth,nc=00000001,"
                             "cnonce=\"c\"\r\n";
  // Same Call-ID with CSeq 2, so sipp continues its running call. It checks against the trunk's
  // password, and the phone's dummy response "00" would get a 403.
  TSIPInfo Second = Leave(Invite(Phone.Port(), "alice@example.com", Phones, 2));
  EXPECT_EQ(Second.Data.find("username=\"alice\""), std::string::npos);
  EXPECT_NE(Second.Data.find("Authorization: Digest username=\"trunkuser\""), std::string::npos);
  R = Phone.Final();
  ASSERT_TRUE(R) << FSippOutput;
  EXPECT_EQ(R->compare(0, 14, "SIP/2.0 200 OK"), 0) << *R << Second.Data;
  // The script's last step waits for this ACK; without it sipp would run into its timeout and
  // StopProvider would report a failure.
  Phone.SendTo(FProviderPort, "ACK sip:004930123@provider.test SIP/2.0\r\n" +
                                  Second.Data.substr(Second.Data.find("\r\n") + 2, Second.Data.find("CSeq:") -
                                                                                       Second.Data.find("\r\n") - 2) +
                                  "CSeq: 2 ACK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(StopProvider(), 0) << FSippOutput.substr(0, 3000);
}

TEST_F(SIPGatewayPeers, UnauthenticatedSendersAreNeitherRewrittenNorSigned) {
  testsupport::TSIPTestHost Host(Root + "host");
  ASSERT_TRUE(Host.Ok());
  // Only fills in the trunk's proxy address; nothing in this test waits for an answer from that
  // port.
  FProviderPort = 9;
  TSIPGateway& G = AddTrunk(Host);
  G.Struct.ReplaceFrom = true;
  const std::string Creds = "Proxy-Authorization: Digest username=\"mallory\",nonce=\"77ab01\",qop=auth\r\n";
  // A stranger claiming alice's address from an unregistered port.
  TSIPInfo Info = Parse(Invite(40000, "alice@example.com", Creds, 1), "127.0.0.1", 40000);
  // From names alice, but no registration exists for port 40000. The trunk therefore leaves From
  // alone and adds no credentials of its own, yet still strips the ones the sender supplied.
  G.PostProcessRequest(Info, "sip:004930123@provider.test", nullptr, true);
  EXPECT_EQ(Info.Data.find("trunkuser"), std::string::npos) << Info.Data;
  EXPECT_EQ(Info.Data.find("Proxy-Authorization: "), std::string::npos) << "the caller's credentials do not leave";
  EXPECT_NE(Info.Data.find("From: \"Alice\" <sip:alice@example.com>;tag=a1"), std::string::npos);

  // An OPTIONS from the provider is answered here and goes no further.
  G.Registered = true;
  G.Struct.Contact = "trunkuser@127.0.0.1";
  SIPServer::TSIPServer S;
  S.ParseData("OPTIONS sip:trunkuser@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKo\r\n"
              "From: <sip:p@provider.test>;tag=1\r\nTo: <sip:trunkuser@127.0.0.1>\r\nCall-ID: o1\r\nCSeq: 1 OPTIONS\r\n"
              "Content-Length: 0\r\n\r\n",
              nullptr, nullptr);
  // False means the request needs no further routing, unlike a call, for which Check returns true
  // and leaves a target. FromGateway is set all the same.
  EXPECT_FALSE(Host.Trunks().Check(S.Info));
  EXPECT_EQ(S.Info.FromGateway, &G);
}

}  // namespace
}  // namespace voip_test

namespace voip_test {
namespace {

TEST_F(SIPGatewayPeers, IncomingCallsToTheSeenContactReachTheTargetUsers) {
  testsupport::TSIPTestHost Host(Root + "host");
  ASSERT_TRUE(Host.Ok());
  FProviderPort = 9;
  RegisterAlice(Host, 40100);
  TSIPGateway& G = AddTrunk(Host);
  G.Registered = true;
  // Stored without a port, while the INVITE below is addressed to port 5062; the trunk must still
  // recognise it as its own.
  G.Struct.Contact += ";trunkuser@198.51.100.7";  // as a 200 OK of the provider added it
  G.Struct.TargetUsers = "alice@example.com";
  const std::string Text =
      "INVITE sip:trunkuser@198.51.100.7:5062 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKin\r\n"
      "From: <sip:+4930999@provider.test>;tag=p1\r\nTo: <sip:trunkuser@provider.test>\r\nCall-ID: in-1\r\n"
      "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  TSIPInfo Info = Parse(Text, "127.0.0.1", 9);
  EXPECT_TRUE(Host.Trunks().Check(Info));
  EXPECT_EQ(Info.FromGateway, &G);
  ASSERT_EQ(Info.Targets.size(), 1u);
  // The user in TargetUsers is replaced by the contact that RegisterAlice stored, including its
  // port 40100.
  EXPECT_EQ(Info.Targets[0].Contact, "sip:alice@127.0.0.1:40100");
  // Nobody to ring: an empty target, which ends in "404 Not Found".
  G.Struct.TargetUsers = "nobody@example.com";
  TSIPInfo None = Parse(Text, "127.0.0.1", 9);
  EXPECT_TRUE(Host.Trunks().Check(None));
  // An unreachable user still yields one target, with an empty contact, not an empty list. Code
  // that walks Targets has to expect this.
  ASSERT_EQ(None.Targets.size(), 1u);
  EXPECT_EQ(None.Targets[0].Contact, "");
}

}  // namespace
}  // namespace voip_test

namespace voip_test {
namespace {

// The trunk answers the challenge itself by sending the stored INVITE again with a higher CSeq.
// The caller knows nothing of that extra request, so from then on the numbers of the two sides
// differ and must be mapped in both directions.
TEST_F(SIPGatewayPeers, SimulatedInviteMapsTheCSeqOnceAndAnswersGoBack) {
  testsupport::TSIPTestHost Host(Root + "host");
  ASSERT_TRUE(Host.Ok());
  FProviderPort = 9;
  TUdp Phone;
  RegisterAlice(Host, Phone.Port());
  TSIPGateway& G = AddTrunk(Host);
  G.Struct.SimulateInvite = true;
  SIPUnit::TSIPCall Call;
  Call.CallID = "out-call-1";
  // Address and port match the registration made above; this is what entitles the call to the
  // trunk's credentials.
  Call.CallerIPPort = "127.0.0.1:" + std::to_string(Phone.Port());
  Call.CallerPort = Phone.Port();
  Call.Caller.Transport = "UDP";
  Call.INVITERequest = Invite(Phone.Port(), "alice@example.com", "", 1);
  G.SimulateInvite(&Call, "77ab01", "5ccc", "auth", true);
  auto Mapping = Call.GetGatewaySequenceMapping(&G);
  ASSERT_TRUE(Mapping);
  // Source is the number used towards the provider (2), Target the caller's own (1). Their
  // difference of 1 is the shift applied to later requests and responses.
  EXPECT_EQ(Mapping->Source, 2);
  EXPECT_EQ(Mapping->Target, 1);
  // A second challenge to the same stored INVITE starts nothing new.
  G.SimulateInvite(&Call, "77ab02", "5ccc", "auth", true);
  Mapping = Call.GetGatewaySequenceMapping(&G);
  EXPECT_EQ(Mapping->Source, 2);
  EXPECT_EQ(Mapping->Target, 1);
  // The provider's leg counts on from the re-sent INVITE; answers go back
  // under the caller's numbers.
  TSIPInfo Bye = Parse("BYE sip:x@provider.test SIP/2.0\r\nCall-ID: out-call-1\r\nCSeq: 2 BYE\r\n\r\n");
  // The caller's BYE with 2 leaves as 3, because 2 was already used for the re-sent INVITE.
  G.MapRequestSeq(Bye, &Call);
  EXPECT_NE(Bye.Data.find("CSeq: 3 BYE\r\n"), std::string::npos) << Bye.Data;
  TSIPInfo Ok = Parse("SIP/2.0 200 OK\r\nCall-ID: out-call-1\r\nCSeq: 3 BYE\r\n\r\n");
  // The reverse step: the provider's answer to 3 reaches the caller as 2, the number it sent.
  G.MapResponseSeq(Ok, &Call);
  EXPECT_NE(Ok.Data.find("CSeq: 2 BYE\r\n"), std::string::npos) << Ok.Data;

  // A stranger's call is never signed in the trunk's name.
  SIPUnit::TSIPCall Other;
  Other.CallID = "out-call-2";
  // From again claims alice, but port 40999 has no registration. The missing mapping shows that no
  // INVITE was re-sent for this call.
  Other.CallerIPPort = "127.0.0.1:40999";
  Other.CallerPort = 40999;
  Other.INVITERequest = Invite(40999, "alice@example.com", "", 1);
  G.SimulateInvite(&Other, "77ab01", "5ccc", "auth", true);
  EXPECT_FALSE(Other.GetGatewaySequenceMapping(&G));

  // With From replaced, the answered call's responses show the trunk's
  // address in To.
  G.Struct.ReplaceFrom = true;
  // The To rewriting is checked on a call in the answered state, so the status is set by hand;
  // name and tag must survive it.
  Call.Status = SIPUnit::scsAnswered;
  TSIPInfo Answer = Parse("SIP/2.0 200 OK\r\nTo: \"Alice\" <sip:alice@example.com>;tag=x\r\nCSeq: 1 INVITE\r\n\r\n");
  G.PostProcessResponse(&Call, Answer);
  EXPECT_NE(Answer.Data.find("To: \"Alice\" <sip:trunkuser@provider.test>;tag=x\r\n"), std::string::npos) << Answer.Data;
}

}  // namespace
}  // namespace voip_test
