// Distributed domains: the SMTP probe of their other servers against a real
// SMTP server (python3-aiosmtpd, with STARTTLS) and against hostile peers
// (silence, endless lines, wrong codes), the decision over a domain's
// server list, the cache under a clock of the test's own, and the server
// list from DNS (dnsmasq).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "accounts/tests/AccountTestFixture.h"
#include "core/DNSQueryUnit.h"
#include "core/SSLUnit.h"
#include "core/SSLUseUnit.h"
#include "core/tests/DnsTestServers.h"
#include "platform/rtl/DateUtils.h"
#include "smtp/SMTPUnitDistributed.h"
#include "testsupport/Files.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/TLSTestPeer.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using StructureUnit::MailServer;
using StructureUnit::TDomainConfig;

// Counted in days, as the steps of 599.0 / 86400 further down show. The variable is global and
// outlives a test, so SetUp puts it back to the same start value each time.
double FakeNow = 46000.5;
double ReadFakeNow() { return FakeNow; }

// An SMTP peer with its log of received lines.
struct TSMTPPeer {
  // The peer script gets the log path first, then the mode, then the extra options. Counter is
  // raised before use, so each peer of the run has its own log (peer-1.log, peer-2.log and so on)
  // and a test with two peers can tell their lines apart.
  TSMTPPeer(const std::string& Folder, const std::string& Mode, const std::vector<std::string>& Extra = {})
      : Log(Folder + "peer-" + std::to_string(++Counter) + ".log") {
    std::vector<std::string> Args = {Log, Mode};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    Peer = std::make_unique<testsupport::TPythonPeer>(testsupport::TestSupportFolder() + "smtp_probe_peer.py", Args);
  }
  // Reads the log afresh on each call, so the result holds what the peer has written up to that
  // moment. A log that can't be opened gives an empty list, which makes Received answer false.
  std::vector<std::string> Lines() const {
    std::vector<std::string> R;
    std::ifstream F(Log);
    for (std::string L; std::getline(F, L);) R.push_back(L);
    return R;
  }
  // Matches only at the start of a line, with case: rfind with position 0 can't look further
  // right. So "HELO" is not found in a line that begins with "EHLO", which the HELO-only check
  // relies on.
  bool Received(const std::string& Prefix) const {
    for (const auto& L : Lines())
      if (L.rfind(Prefix, 0) == 0) return true;
    return false;
  }
  std::string Log;
  std::unique_ptr<testsupport::TPythonPeer> Peer;
  static inline int Counter = 0;
};

const std::vector<std::string> Answers = {"--answer", "known@dist.test=250", "--answer", "gone@dist.test=550",
                                          "--answer", "busy@dist.test=451", "--answer", "maybe@dist.test=252"};

class DistributedTest : public accounts_test::AccountTest {
 protected:
  // The base fixture comes first, since the domains and server settings are set on top of it. The
  // cache is dropped here, so a test that wants one must call InitDistributedAccountCache itself.
  void SetUp() override {
    AccountTest::SetUp();
    SetDomains({"example.com", "dist.test", "backup.test"});
    // Two names separated by ";": the probes are expected to greet with the first one only, as
    // "EHLO mx.example.com".
    MailServer.Name.Assign("mx.example.com;other");
    ProbeSettings.ReadTimeoutMs = 5000;
    ProbeSettings.ProbeTimeoutMs = 15000;
    ProbeSettings.VerifyTLS = false;
    FakeNow = 46000.5;
    // The previous source is kept because TearDown has to hand it back; otherwise later tests in
    // the same process would go on reading FakeNow.
    OldClock = rtl::SetClockSource(ReadFakeNow);
    DoneDistributedAccountCache();
  }
  void TearDown() override {
    DoneDistributedAccountCache();
    rtl::SetClockSource(OldClock);
    ProbeSettings.ReadTimeoutMs = 300000;
    ProbeSettings.ProbeTimeoutMs = 600000;
    AccountTest::TearDown();
  }
  // Builds a domain whose server list is the text Servers, with entries separated by ";". snprintf
  // keeps the copy inside the fixed array and always terminated; a list longer than the array
  // would be cut.
  static TDomainConfig DomainWith(StructureUnit::TDomainType Type, StructureUnit::TDomainVerifyType Verify,
                                  const std::string& Servers) {
    TDomainConfig D = Domain(Type);
    D.Administrator.VerifyType = Verify;
    std::snprintf(D.Domainto_Long, sizeof D.Domainto_Long, "%s", Servers.c_str());
    return D;
  }
  rtl::TClockSource OldClock = nullptr;
};

// Length is the number of bytes up to and including the line end of the final reply line. In the
// second case three lines of 7 bytes give 21, and the following "extra" is left uncounted.
TEST(SMTPReplyReader, FinalLinesCodesAndLimits) {
  struct TCase {
    std::string Text;
    TReplyState State;
    int Code;
    std::size_t Length;
  } Cases[] = {
      {"250 OK\r\n", TReplyState::Complete, 250, 8},
      {"250-a\r\n250-b\r\n250 c\r\nextra", TReplyState::Complete, 250, 21},
      {"250\r\n", TReplyState::Complete, 250, 5},
      {"250-a\r\n", TReplyState::Incomplete, 0, 0},
      {"250 OK", TReplyState::Incomplete, 0, 0},
      {"250 OK\n", TReplyState::Incomplete, 0, 0},  // a bare LF does not end a reply line
      {"hello\r\n", TReplyState::Incomplete, 0, 0},
      {"55\r\n", TReplyState::Incomplete, 0, 0},
      {std::string(MaxProbeReplyLine + 1, 'x'), TReplyState::TooLong, 0, 0},
      {"220 " + std::string(MaxProbeReplyLine, 'x') + "\r\n", TReplyState::TooLong, 0, 0},
  };
  for (const auto& C : Cases) {
    // Start values that no complete case expects, so a parser that reports Complete without
    // setting them fails the test.
    int Code = -1;
    std::size_t Length = 99;
    EXPECT_EQ(ParseSMTPReply(C.Text, Code, Length), C.State) << C.Text.substr(0, 40);
    if (C.State == TReplyState::Complete) {
      EXPECT_EQ(Code, C.Code);
      EXPECT_EQ(Length, C.Length);
    }
  }
  // Exactly MaxProbeReplyLines continuation lines are still only incomplete; one more tips the
  // result to TooLong. This pins the limit from both sides.
  std::string Many;
  for (int i = 0; i < MaxProbeReplyLines; ++i) Many += "250-x\r\n";
  int Code;
  std::size_t Length;
  EXPECT_EQ(ParseSMTPReply(Many, Code, Length), TReplyState::Incomplete);
  EXPECT_EQ(ParseSMTPReply(Many + "250-x\r\n", Code, Length), TReplyState::TooLong);
}

// The results are 2 for accepted, 0 for refused and 1 for temporary. By the Answers table, 250 and
// 252 lead to 2, 550 to 0 and 451 to 1. RCPT cases pass the address in angle brackets, VRFY cases
// without.
TEST_F(DistributedTest, ProbeAnswersOfARealServer) {
  TSMTPPeer P(Root, "aiosmtpd", Answers);
  ASSERT_TRUE(P.Peer->Ok());
  struct TCase {
    const char* Recipient;
    StructureUnit::TDomainVerifyType Verify;
    uint8_t Expected;
  } Cases[] = {
      {"<known@dist.test>", StructureUnit::dvtRCPT, 2}, {"<gone@dist.test>", StructureUnit::dvtRCPT, 0},
      {"<busy@dist.test>", StructureUnit::dvtRCPT, 1},  {"known@dist.test", StructureUnit::dvtVRFY, 2},
      {"gone@dist.test", StructureUnit::dvtDefault, 0}, {"busy@dist.test", StructureUnit::dvtVRFY, 1},
      {"maybe@dist.test", StructureUnit::dvtVRFY, 2},
  };
  for (const auto& C : Cases) {
    TProbeRequest R;
    R.Sender = "<>";
    R.VerifyType = C.Verify;
    EXPECT_EQ(CheckRecipientHost(C.Recipient, P.Peer->Entry(), R), C.Expected) << C.Recipient;
  }
  // The log has gathered the lines of all seven probes by now, so these checks show that each
  // command form was sent at least once, not by which probe.
  EXPECT_TRUE(P.Received("EHLO mx.example.com"));
  EXPECT_TRUE(P.Received("MAIL From:<>"));
  EXPECT_TRUE(P.Received("RCPT To: <known@dist.test>"));
  EXPECT_TRUE(P.Received("VRFY known@dist.test"));
  EXPECT_TRUE(P.Received("QUIT"));

  // With ESMTP denied: HELO only.
  MailServer.Config.System.DenyESMTP = 1;
  // A second peer is needed for its fresh log: the first one already holds EHLO lines, and the
  // check that none was sent would fail there.
  TSMTPPeer H(Root, "aiosmtpd", Answers);
  ASSERT_TRUE(H.Peer->Ok());
  TProbeRequest R;
  R.Sender = "<sender@example.com>";
  R.VerifyType = StructureUnit::dvtRCPT;
  EXPECT_EQ(CheckRecipientHost("<known@dist.test>", H.Peer->Entry(), R), 2);
  EXPECT_TRUE(H.Received("HELO mx.example.com"));
  EXPECT_FALSE(H.Received("EHLO"));
}

// Whatever the peer does wrong, the probe must answer 1: neither confirm nor refuse the recipient.
// In each mode the dialogue has to end before RCPT is sent.
TEST_F(DistributedTest, HostilePeersEndInATemporaryAnswerWithinBounds) {
  ProbeSettings.ReadTimeoutMs = 700;
  ProbeSettings.ProbeTimeoutMs = 3000;
  for (const char* Mode : {"silent", "endless", "manylines", "badgreeting", "garbage", "dropafterehlo"}) {
    TSMTPPeer P(Root, Mode);
    ASSERT_TRUE(P.Peer->Ok()) << Mode;
    TProbeRequest R;
    R.Sender = "<>";
    R.VerifyType = StructureUnit::dvtRCPT;
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckRecipientHost("<known@dist.test>", P.Peer->Entry(), R), 1) << Mode;
    // Far above the 3 seconds set for a whole probe, so a slow machine passes while a probe that
    // hangs does not.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20)) << Mode;
    EXPECT_FALSE(P.Received("RCPT")) << Mode;
  }
  // Nobody listening.
  TProbeRequest R;
  R.Sender = "<>";
  uint16_t Free = 0;
  // Port 0 lets the system pick a free port. Its number is read back and the socket closed, which
  // leaves an address where a connection is refused.
  const int H = dnstest::ListenTcp(0);
  sockaddr_in A{};
  socklen_t L = sizeof A;
  getsockname(H, reinterpret_cast<sockaddr*>(&A), &L);
  Free = ntohs(A.sin_port);
  close(H);
  EXPECT_EQ(CheckRecipientHost("<known@dist.test>", "127.0.0.1:" + std::to_string(Free), R), 1);
}

TEST_F(DistributedTest, AddressesWithLineBreaksAreNeverSent) {
  TSMTPPeer P(Root, "aiosmtpd", Answers);
  ASSERT_TRUE(P.Peer->Ok());
  TProbeRequest R;
  R.Sender = "<>";
  R.VerifyType = StructureUnit::dvtRCPT;
  // The last text needs its explicit length of 14: built from the literal alone, the string would
  // stop at the NUL after 12 characters and the case would be lost.
  for (const std::string& Bad : {std::string("<x@dist.test>\r\nRCPT To: <known@dist.test>"),
                                 std::string("<x@dist.test>\nDATA"), std::string("<x@dist.test\0>", 14)})
    EXPECT_EQ(CheckRecipientHost(Bad, P.Peer->Entry(), R), 0);
  // The recipient is now one the peer accepts, so the result 1 comes from the sender alone. A bad
  // recipient gives 0, a bad sender only a temporary answer.
  R.Sender = "<a@example.com>\r\nRSET";
  EXPECT_EQ(CheckRecipientHost("<known@dist.test>", P.Peer->Entry(), R), 1);
  TDomainConfig D = DomainWith(StructureUnit::dtDistributed, StructureUnit::dvtRCPT, P.Peer->Entry());
  std::string Host;
  EXPECT_EQ(CheckDistributedDomainInternal("", "<>", "<x@dist.test>\r\nQUIT", D, "dist.test", Host, nullptr), 0);
  // Checked after all the calls, since the log covers every one of them: without a greeting no
  // SMTP dialogue was begun at all.
  EXPECT_FALSE(P.Received("EHLO"));
  EXPECT_FALSE(P.Received("HELO"));
}

TEST_F(DistributedTest, ServerListDecisionAndCache) {
  InitDistributedAccountCache(600, 0);
  TSMTPPeer Busy(Root, "aiosmtpd", {"--answer", "known@dist.test=451", "--answer", "gone@dist.test=550"});
  TSMTPPeer Holder(Root, "aiosmtpd", Answers);
  ASSERT_TRUE(Busy.Peer->Ok() && Holder.Peer->Ok());
  const std::string List = Busy.Peer->Entry() + ";" + Holder.Peer->Entry();
  TDomainConfig D = DomainWith(StructureUnit::dtDistributed, StructureUnit::dvtRCPT, List);
  std::string Host;
  EXPECT_EQ(CheckDistributedDomainInternal("192.0.2.1", "<>", "<known@dist.test>", D, "dist.test", Host, nullptr), 2);
  EXPECT_EQ(Host, Holder.Peer->Entry());
  std::string Cached;
  // The key is the address without angle brackets, although the check was called with them. With
  // true as the last argument the call looks up and fills Cached.
  ASSERT_TRUE(ManageCacheDistributedAccount("known@dist.test", Cached, true));
  EXPECT_EQ(Cached, Holder.Peer->Entry());

  // Unknown on both: 0, and the negative answer is cached.
  Host.clear();
  EXPECT_EQ(CheckDistributedDomainInternal("192.0.2.1", "<>", "<gone@dist.test>", D, "dist.test", Host, nullptr), 0);
  // Temporary on one, unknown on the other: 1 for a distributed domain, 2 for a backup domain.
  EXPECT_EQ(CheckDistributedDomainInternal("192.0.2.1", "<>", "<busy@dist.test>", D, "dist.test", Host, nullptr), 1);
  // Same servers and same answers as for D; only the domain type differs, so the change from 1 to
  // 2 comes from it alone.
  TDomainConfig B = DomainWith(StructureUnit::dtBackup, StructureUnit::dvtRCPT, List);
  EXPECT_EQ(CheckDistributedDomainInternal("192.0.2.1", "<>", "<busy@dist.test>", B, "backup.test", Host, nullptr), 2);
  EXPECT_FALSE(ManageCacheDistributedAccount("busy@dist.test", Cached, true));  // temporary: not cached

  // With the servers gone the cache answers, until the entries expire.
  Busy.Peer->Stop();
  // With both peers stopped, a result of 2 or 0 for the distributed domain can only come from the
  // cache.
  Holder.Peer->Stop();
  Host.clear();
  // One second short of the 600 given to InitDistributedAccountCache, so both the positive and the
  // negative entry must still hold. The later step of 5 seconds makes 604 and puts them past their
  // end.
  FakeNow += 599.0 / 86400;
  EXPECT_EQ(CheckDistributedDomainInternal("192.0.2.1", "<>", "<known@dist.test>", D, "dist.test", Host, nullptr), 2);
  EXPECT_EQ(Host, Holder.Peer->Entry());
  EXPECT_EQ(CheckDistributedDomainInternal("192.0.2.1", "<>", "<gone@dist.test>", D, "dist.test", Host, nullptr), 0);
  FakeNow += 5.0 / 86400;
  EXPECT_FALSE(ManageCacheDistributedAccount("known@dist.test", Cached, true));
  // Now nobody answers: temporary for the distributed domain, accept for the backup domain.
  EXPECT_EQ(CheckDistributedDomainInternal("192.0.2.1", "<>", "<known@dist.test>", D, "dist.test", Host, nullptr), 1);
  EXPECT_EQ(CheckDistributedDomainInternal("192.0.2.1", "<>", "<known@dist.test>", B, "backup.test", Host, nullptr), 2);

  // Without a cache nothing is kept.
  DoneDistributedAccountCache();
  std::string Value = "x";
  EXPECT_FALSE(ManageCacheDistributedAccount("known@dist.test", Value, false));
  EXPECT_FALSE(ManageCacheDistributedAccount("known@dist.test", Value, true));
}

TEST_F(DistributedTest, MessageFromOneOfTheDomainsServersIsNotProbed) {
  TSMTPPeer P(Root, "aiosmtpd", Answers);
  ASSERT_TRUE(P.Peer->Ok());
  TDomainConfig D = DomainWith(StructureUnit::dtDistributed, StructureUnit::dvtRCPT, P.Peer->Entry());
  std::string Host;
  // The client address is that of the domain's only server. With RCPT that server is skipped,
  // nobody is left to confirm the recipient, and the result is 0 even though the peer would accept
  // it.
  EXPECT_EQ(CheckDistributedDomainInternal("127.0.0.1", "<>", "<known@dist.test>", D, "dist.test", Host, nullptr), 0);
  EXPECT_FALSE(P.Received("EHLO"));
  // With VRFY the sending server is asked all the same.
  D.Administrator.VerifyType = StructureUnit::dvtVRFY;
  EXPECT_EQ(CheckDistributedDomainInternal("127.0.0.1", "<>", "<known@dist.test>", D, "dist.test", Host, nullptr), 2);
}

TEST_F(DistributedTest, StartTLSWhenOfferedAndVerificationOnRequest) {
  testsupport::TTestCerts Certs;
  ASSERT_TRUE(Certs.Ok());
  MailServer.Config.Delivery.UseTLSSSL = 1;
  TSMTPPeer P(Root, "aiosmtpd",
              {"--answer", "known@dist.test=250", "--tls", Certs.File("server.pem"), Certs.File("server.key")});
  ASSERT_TRUE(P.Peer->Ok());
  SSLUnit::nxt_SSL_CTX* Plain = nullptr;
  SSLUnit::nxt_SSL_CTX* Trusting = nullptr;
  // Plain is set up without a CA file, Trusting with the test CA that the later verification
  // needs. Both are released at the end of the test, after the last probe that uses them.
  ASSERT_TRUE(SSLUseUnit::InitSSLClient(SSLUseUnit::smSSLv23_method, Plain, "", false, "", ""));
  ASSERT_TRUE(SSLUseUnit::InitSSLClient(SSLUseUnit::smSSLv23_method, Trusting, "", true, Certs.File("ca.pem"), ""));
  TProbeRequest R;
  R.Sender = "<>";
  R.VerifyType = StructureUnit::dvtVRFY;
  R.ctx_client = Plain;
  const std::string Host = "localhost:" + std::to_string(P.Peer->Port());
  EXPECT_EQ(CheckRecipientHost("known@dist.test", Host, R), 2);
  EXPECT_TRUE(P.Received("STARTTLS"));
  int Ehlo = 0;
  // Each comparison adds 0 or 1. The count has to be taken before the next probes, which add their
  // own EHLO lines to the same log.
  for (const auto& L : P.Lines()) Ehlo += L.rfind("EHLO", 0) == 0;
  EXPECT_EQ(Ehlo, 2);  // again after the handshake

  ProbeSettings.VerifyTLS = true;
  // Same peer and recipient as before, so only the failed certificate check can turn 2 into 1: a
  // TLS failure counts as temporary, not as a refusal.
  EXPECT_EQ(CheckRecipientHost("known@dist.test", Host, R), 1);  // the context trusts no one
  R.ctx_client = Trusting;
  EXPECT_EQ(CheckRecipientHost("known@dist.test", Host, R), 2);
  SSLUnit::nxf_SSL_CTX_free(Plain);
  SSLUnit::nxf_SSL_CTX_free(Trusting);
}

TEST_F(DistributedTest, ServerListFromSettingsMXOrTheDomainsAddress) {
  // The "local" line makes dnsmasq answer for zt.test itself and forward nothing, so
  // nothing.zt.test gets a definite negative answer without any outside network.
  dnstest::TDnsmasq Dns(
      "local=/zt.test/\n"
      "mx-host=withmx.zt.test,mx1.zt.test,10\n"
      "mx-host=withmx.zt.test,mx2.zt.test,20\n"
      "host-record=mx1.zt.test,127.0.0.11\n"
      "host-record=mx2.zt.test,127.0.0.12\n"
      "host-record=nomx.zt.test,127.0.0.13\n");
  ASSERT_TRUE(Dns.Ok()) << Dns.Log();
  DNSQueryUnit::ProcessTimeOut(true);
  auto* P = new DNSQueryUnit::TDNSQueryProperties();
  P->Retry = 1;
  P->Timeout = 1;
  P->Server[0] = Dns.Entry();
  P->ServerCount = 1;
  P->CacheObject = new DNSQueryUnit::TDNSQueryCacheObject();
  P->UseCache = false;
  // Has to be in place before the first lookup below, as it directs the queries to the dnsmasq
  // started above.
  DNSQueryUnit::GlobalDNSProperties = P;

  std::string List;
  TDomainConfig D = DomainWith(StructureUnit::dtDistributed, StructureUnit::dvtRCPT, "a.example;b.example:2525");
  // The domain has MX records too, yet the configured list must come back unchanged: the settings
  // take precedence over DNS.
  GetDistributedDomainServers(D, "withmx.zt.test", List);
  EXPECT_EQ(List, "a.example;b.example:2525");
  D = DomainWith(StructureUnit::dtDistributed, StructureUnit::dvtRCPT, "");
  GetDistributedDomainServers(D, "withmx.zt.test", List);
  // In the order the answer holds them, each followed by ";".
  EXPECT_TRUE(List == "mx1.zt.test;mx2.zt.test;" || List == "mx2.zt.test;mx1.zt.test;") << List;
  // Without an MX record the domain's own address is used, here with no ";" after it. List still
  // holds the MX names from the call before, so the call must replace its content, not append.
  GetDistributedDomainServers(D, "nomx.zt.test", List);
  EXPECT_EQ(List, "127.0.0.13");
  GetDistributedDomainServers(D, "nothing.zt.test", List);
  EXPECT_EQ(List, "");
  std::string Host;
  // An empty server list refuses with 0, unlike a list whose servers don't answer, which gives 1.
  EXPECT_EQ(CheckDistributedDomainInternal("", "<>", "<a@nothing.zt.test>", D, "nothing.zt.test", Host, nullptr), 0);
  DNSQueryUnit::DoneDNSQueryUnit();
}

}  // namespace
}  // namespace smtp_test
