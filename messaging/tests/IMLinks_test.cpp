// Server-to-server links against a real remote server: prosody on
// loopback with STARTTLS and dialback, a slixmpp client logged in to it,
// dnsmasq answering the SRV records, and our side's dialback answers from
// the IM test host's receiving end.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/DNSQueryUnit.h"
#include "core/SSLOther.h"
#include "core/SSLUnit.h"
#include "core/SSLUseUnit.h"
#include "core/StructureUnit.h"
#include "core/tests/DnsTestServers.h"
#include "messaging/IMUnit.h"
#include "messaging/tests/IMLinkPeers.h"
#include "messaging/tests/IMTestFixture.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/TLSTestPeer.h"

using namespace IMUnit;
using StructureUnit::MailServer;

namespace {

const std::string Local = "local.test";
const std::string Remote = "remote.test";

// Polls every 20 ms. Done is tried before the clock is looked at, so it runs at least once, and a
// false result means the time ran out.
bool WaitUntil(const std::function<bool()>& Done, int MS = 20000) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(MS);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

/// What the peers of all tests share: started once.
struct TLinkPeers {
  std::string Dir;
  std::unique_ptr<imlink_test::TIMTestCerts> Certs;
  std::unique_ptr<dnstest::TDnsmasq> Dns;
  std::unique_ptr<imlink_test::TDialbackHost> Dialback;
  std::unique_ptr<imlink_test::TProsodyPeer> Prosody;
  std::unique_ptr<testsupport::TPeerProcess> Client;
  SSLUnit::nxt_SSL_CTX* Trusted = nullptr;  // our CA
  SSLUnit::nxt_SSL_CTX* Other = nullptr;    // a CA that signed nothing we meet
  // Empty until a step of Start fails with a reason to show. It also stays empty when the
  // temporary folder cannot be made, which is why Ok looks at Client as well.
  std::string Why;

  TLinkPeers() { Start(); }
  // Each step needs the ones before it: the TLS contexts and prosody read the certificates,
  // prosody is given the dialback listener's port, dnsmasq publishes prosody's port, and the
  // client logs in to prosody. The first failure returns and leaves the later pointers null.
  void Start() {
    char T[] = "/tmp/imlink-XXXXXX";
    if (!mkdtemp(T)) return;
    Dir = T;
    Certs = std::make_unique<imlink_test::TIMTestCerts>(Dir, Remote);
    if (!Certs->Ok()) return void(Why = "openssl could not make the certificates");
    if (!SSLUseUnit::SSLInit()) return void(Why = "TLS library not loaded");
    const auto Method = static_cast<SSLUseUnit::TSSLMethod>(SSLOther::SSLClientDefault);
    // The two contexts differ only in their CA file, so a test can make verification fail by
    // swapping one for the other.
    if (!SSLUseUnit::InitSSLClient(Method, Trusted, "", true, Certs->File("ca.pem"), "") ||
        !SSLUseUnit::InitSSLClient(Method, Other, "", true, Certs->File("other-ca.pem"), ""))
      return void(Why = "no TLS client context");
    Dialback = std::make_unique<imlink_test::TDialbackHost>(Local);
    if (!Dialback->Ok()) return void(Why = "no dialback listener");
    Prosody = std::make_unique<imlink_test::TProsodyPeer>(Dir, Remote, Certs->File("remote.crt"),
                                                          Certs->File("remote.key"), Local, Dialback->Port, "bob",
                                                          "pw-bob");
    if (!Prosody->Ok()) return void(Why = "prosody did not start: " + Prosody->Log());
    // The numbers after the port are priority and weight. For order.test the record with priority
    // 20 is listed before the one with 10, so a lookup that merely kept this order would be
    // noticed.
    Dns = std::make_unique<dnstest::TDnsmasq>(
        "srv-host=_xmpp-server._tcp." + Remote + ",xmpp." + Remote + "," + std::to_string(Prosody->S2S) +
        ",10,5\nhost-record=xmpp." + Remote + ",127.0.0.1\n"
        "srv-host=_xmpp-server._tcp.order.test,b.order.test,5002,20,0\n"
        "srv-host=_xmpp-server._tcp.order.test,a.order.test,5001,10,0\n");
    if (!Dns->Ok()) return void(Why = "dnsmasq did not start: " + Dns->Log());
    // Client is set before it has started, so a failed login leaves it non-null and only Why tells
    // of the failure.
    Client = std::make_unique<testsupport::TPeerProcess>();
    if (!Client->Start({testsupport::SystemPython(), std::string(TEST_DATA_DIR) + "/im_link_client.py",
                        "bob@" + Remote, "pw-bob", "127.0.0.1", std::to_string(Prosody->C2S)}) ||
        !Client->WaitForOutput("READY", 30000))
      return void(Why = "the XMPP client did not log in: " + Client->Output());
  }
  // Stops the client before the server it is logged in to, and every process before its folder is
  // deleted.
  ~TLinkPeers() {
    Client.reset();
    Prosody.reset();
    Dialback.reset();
    Dns.reset();
    if (Trusted) SSLUnit::nxf_SSL_CTX_free(Trusted);
    if (Other) SSLUnit::nxf_SSL_CTX_free(Other);
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not let out.
    std::error_code EC;
    if (!Dir.empty()) std::filesystem::remove_all(Dir, EC);
  }
  // Client comes last in Start, so a non-null Client with an empty Why means that every step
  // worked.
  bool Ok() const { return Why.empty() && Client; }
};

TLinkPeers* Peers = nullptr;

class IMLinkTest : public IMTest {
 protected:
  static void SetUpTestSuite() {
    // The object exists even when its start failed. SetUp can therefore read Peers without a null
    // check, and the tests can skip with its reason.
    if (!Peers) Peers = new TLinkPeers();
  }
  static void TearDownTestSuite() {
    delete Peers;
    Peers = nullptr;
  }
  void SetUp() override {
    IMTest::SetUp();
    // A copy of all the server settings, so a test may change any of them and TearDown puts back
    // the lot.
    Saved = std::make_unique<StructureUnit::TMailServer>(MailServer);
    MailServer.IMUntrustedHosts = false;
    MailServer.Config.Delivery.UseTLSSSL = true;
    MailServer.XMPPTimeout = 15000;
    SetDialbackSecret("0123456789abcdefghijklmno");
    // A tenth of a second instead of the 30 seconds TearDown restores, so a link that fails is
    // tried again within a test's wait.
    ServerLinkRetryMs = 100;
    SavedDns = DNSQueryUnit::GlobalDNSProperties;
    // Dns is null when Start gave up earlier, and the DNS settings are then left alone.
    if (Peers->Dns) {
      DNSQueryUnit::ProcessTimeOut(true);
      auto* P = new DNSQueryUnit::TDNSQueryProperties();
      P->Retry = 1;
      P->Timeout = 1;
      P->Server[0] = Peers->Dns->Entry();
      P->ServerCount = 1;
      P->CacheObject = new DNSQueryUnit::TDNSQueryCacheObject();
      // Without the cache a lookup has to go to dnsmasq and cannot be met by an answer from an
      // earlier test.
      P->UseCache = false;
      DNSQueryUnit::GlobalDNSProperties = P;
    }
    // Tests that need a failed verification replace this with Other before they queue anything.
    IMClientSSLContext = Peers->Trusted;
  }
  void TearDown() override {
    // The link threads use the TLS context and the limits below, so they must be gone before these
    // are changed.
    StopServerLinks();
    IMClientSSLContext = nullptr;
    ServerLinkRetryMs = 30000;
    ServerLinkQueueMaxAgeMs = 15 * 60 * 1000;
    ServerLinkQueueMaxBytes = 1024 * 1024;
    ServerLinkIdleMs = 10 * 60 * 1000;
    ServerLinkKeepAliveMs = 50000;
    if (Peers->Dns) DNSQueryUnit::DoneDNSQueryUnit();
    MailServer = *Saved;
    IMTest::TearDown();
  }
  void Trust(const std::string& Lines) { testsupport::WriteFileBytes(Host->ConfigPath() + "imhosts.dat", Lines); }

  // Body goes into the XML as it stands and must already be escaped: "third &amp; last" reaches
  // the client as "third & last".
  static std::string Chat(const std::string& From, const std::string& To, const std::string& Body) {
    return "<message from=\"" + From + "\" to=\"" + To + "\" type=\"chat\" id=\"" + GetIMNextID() +
           "\"><body>" + Body + "</body></message>";
  }
  bool Queue(const std::string& Body, const std::string& To = "bob@" + Remote) {
    std::string X = Chat("alice@" + Local + "/pc", To, Body);
    return AddXMLToTrustedServer(X, To, Local, nullptr);
  }
  // Returns a shared pointer copied under the lock, so the node outlives a change to the list
  // after the lock is released. An index past the end gives null.
  std::shared_ptr<TServerNode> Node(std::size_t I = 0) {
    CommandUnit::TThreadLockGuard L(CommandUnit::tlStandard, "test");
    return I < ServerNodes.size() ? ServerNodes[I] : nullptr;
  }
  // Gives lrNone while there is no node or no thread, so it can be polled right from the start.
  TLinkResult Result(std::size_t I = 0) {
    auto N = Node(I);
    return N && N->Thread ? N->Thread->LastResult() : lrNone;
  }
  // The text is copied while the lock is held. Going through Node would not do, as its lock ends
  // before the buffer could be read.
  std::string Buffer(std::size_t I = 0) {
    CommandUnit::TThreadLockGuard L(CommandUnit::tlStandard, "test");
    return I < ServerNodes.size() ? ServerNodes[I]->Buffer : std::string();
  }

  /// The end of prosody's log, for failure messages.
  static std::string LogTail() {
    // A log of 5000 bytes is cut from position 1000; one of 4000 or less is returned whole.
    const std::string L = Peers->Prosody->Log();
    return L.substr(L.size() > 4000 ? L.size() - 4000 : 0);
  }

  std::unique_ptr<StructureUnit::TMailServer> Saved;
  DNSQueryUnit::TDNSQueryProperties* SavedDns = nullptr;
};

/// The links' own files and keys: no peers needed.
class IMLinkFilesTest : public IMTest {
 protected:
  void SetUp() override {
    IMTest::SetUp();
    Saved = std::make_unique<StructureUnit::TMailServer>(MailServer);
    // With this off, only domains named in the trusted hosts file count as trusted, which is what
    // these tests look at.
    MailServer.IMUntrustedHosts = false;
    SetDialbackSecret("0123456789abcdefghijklmno");
  }
  void TearDown() override {
    MailServer = *Saved;
    IMTest::TearDown();
  }
  void Trust(const std::string& Lines) { testsupport::WriteFileBytes(Host->ConfigPath() + "imhosts.dat", Lines); }
  std::unique_ptr<StructureUnit::TMailServer> Saved;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. In a
// helper it would end the helper and the test would go on.
#define NEED_PEERS() \
  if (!Peers->Ok()) GTEST_SKIP() << Peers->Why

TEST_F(IMLinkTest, MessageReachesTheRemoteClientOverSRVStartTLSAndDialbackAndTheReplyComesBack) {
  NEED_PEERS();
  StartWith("");
  // Nothing after the equals sign: the domain is trusted, but its address has to come from the SRV
  // record.
  Trust(Remote + "=\r\n");
  ASSERT_TRUE(Queue("hello over the link"));
  ASSERT_TRUE(Peers->Client->WaitForOutput("GOT alice@" + Local + " hello over the link", 30000))
      << Peers->Client->Output() << "\n" << LogTail();
  EXPECT_EQ(Result(), lrConnected);
  EXPECT_TRUE(Node()->Thread->Secure());  // STARTTLS with the remote domain's certificate
  // Prosody asks this listener whether the key it was given is genuine. The count runs on through
  // all tests that share the peers, hence at least one and not exactly one.
  EXPECT_GE(Peers->Dialback->Verifies.load(), 1);
  EXPECT_TRUE(Peers->Dialback->WaitForStanza("reply: hello over the link", 30000));

  // Two more stanzas on the open link.
  ASSERT_TRUE(Queue("second"));
  ASSERT_TRUE(Queue("third &amp; last"));
  EXPECT_TRUE(Peers->Client->WaitForOutput("GOT alice@" + Local + " third & last", 30000));
  // The later stanzas went over the node already there.
  EXPECT_EQ(ServerNodes.size(), 1u);
}

TEST_F(IMLinkTest, TLSFromTheStartWhenTheTrustedHostsFileSaysSSL) {
  NEED_PEERS();
  StartWith("");
  // STARTTLS is switched off here, so a secure link can only come from the SSL mark in the file.
  MailServer.Config.Delivery.UseTLSSSL = false;
  Trust(Remote + "=127.0.0.1:" + std::to_string(Peers->Prosody->S2STLS) + ";SSL\r\n");
  ASSERT_TRUE(Queue("over direct TLS"));
  ASSERT_TRUE(Peers->Client->WaitForOutput("GOT alice@" + Local + " over direct TLS", 30000))
      << "link " << int(Result()) << "\n" << LogTail();
  EXPECT_TRUE(Node()->Thread->Secure());

  // The same with a certificate that does not verify: nothing, and no
  // second try in plain text.
  StopServerLinks();
  IMClientSSLContext = Peers->Other;
  // A minute between tries is longer than the wait below, so the failed result is not overwritten
  // by a new attempt.
  ServerLinkRetryMs = 60000;
  ASSERT_TRUE(Queue("not over a bad certificate"));
  ASSERT_TRUE(WaitUntil([&] { return Result() == lrTLSFailed; }));
  // The stanza is still queued, so it was neither sent nor dropped.
  EXPECT_NE(Buffer().find("not over a bad certificate"), std::string::npos);
}

TEST_F(IMLinkTest, UntrustedDomainGetsNothing) {
  NEED_PEERS();
  StartWith("");
  EXPECT_FALSE(IsTrustedHost("bob@" + Remote));
  EXPECT_FALSE(Queue("not for you"));
  EXPECT_TRUE(ServerNodes.empty());  // no link was made at all
  Trust("other.test=\r\n");
  // A file that names a different domain does not open the way for this one.
  EXPECT_FALSE(Queue("not for you either"));
  EXPECT_TRUE(ServerNodes.empty());
}

TEST_F(IMLinkTest, RefusedDialbackKeepsTheStanzasUntilAValidAnswer) {
  NEED_PEERS();
  StartWith("");
  Trust(Remote + "=\r\n");
  // The listener now denies the key when prosody asks, so prosody refuses our side of the link.
  Peers->Dialback->AcceptKeys = false;
  ServerLinkRetryMs = 300;
  ASSERT_TRUE(Queue("held back"));
  ASSERT_TRUE(WaitUntil([&] { return Result() == lrDialbackRefused; }, 30000))
      << "link " << int(Result()) << "\n" << LogTail();
  EXPECT_NE(Buffer().find("held back"), std::string::npos);  // not sent, not dropped

  Peers->Dialback->AcceptKeys = true;
  ASSERT_TRUE(Queue("after the refusal"));
  EXPECT_TRUE(Peers->Client->WaitForOutput("GOT alice@" + Local + " after the refusal", 30000))
      << "link " << int(Result()) << "\n" << LogTail();
  // No wait is needed: this stanza was queued before the one that has just arrived, so it must
  // already be in the output.
  EXPECT_NE(Peers->Client->Output().find("GOT alice@" + Local + " held back"), std::string::npos);
}

TEST_F(IMLinkTest, FailedHandshakeIsNotRetriedInPlainText) {
  NEED_PEERS();
  StartWith("");
  Trust(Remote + "=\r\n");
  IMClientSSLContext = Peers->Other;  // the peer's certificate does not verify
  // Keeps the link at its first failure for the whole 30 second wait.
  ServerLinkRetryMs = 60000;
  ASSERT_TRUE(Queue("never in the clear"));
  ASSERT_TRUE(WaitUntil([&] { return Result() == lrTLSFailed; }, 30000));
  EXPECT_NE(Buffer().find("never in the clear"), std::string::npos);
  EXPECT_FALSE(Node()->Thread->Secure());
  // The peer offers plain streams too; the stanza still waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The second look, after the pause, would catch a plain text attempt made just after the failed
  // handshake.
  EXPECT_NE(Buffer().find("never in the clear"), std::string::npos);
}

TEST_F(IMLinkTest, StanzasForAnUnreachableLinkAreBouncedAndIdleLinksRetired) {
  NEED_PEERS();
  StartWith("", true);
  // Nothing listens on this port, so a connection to either domain fails at once.
  const uint16_t Closed = imlink_test::FreePort();
  Trust("dead.test=127.0.0.1:" + std::to_string(Closed) + "\r\nsecond.test=127.0.0.1:" + std::to_string(Closed) +
        "\r\n");
  // With an age limit of zero a stanza is too old as soon as the link has failed to deliver it, so
  // it is bounced instead of kept for a retry.
  ServerLinkQueueMaxAgeMs = 0;
  ServerLinkIdleMs = 100;
  ServerLinkKeepAliveMs = 50;
  ASSERT_TRUE(Queue("to nowhere", "bob@dead.test"));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& S : Host->Sent())
      if (S.Stanza.find("remote-server-timeout") != std::string::npos) return true;
    return false;
  }));
  // Kept as a copy, so the checks below all look at the same list.
  const auto Sent = Host->Sent();
  ASSERT_FALSE(Sent.empty());
  // The error goes back to the full address, resource included, that the stanza came from.
  EXPECT_EQ(Sent.back().Recipient, "alice@" + Local + "/pc");
  EXPECT_NE(Sent.back().Stanza.find("type=\"error\""), std::string::npos);
  EXPECT_NE(Sent.back().Stanza.find("to nowhere"), std::string::npos);
  EXPECT_EQ(Result(), lrNoTarget);

  // Retired when idle; the next link takes its node.
  ASSERT_TRUE(WaitUntil([&] { return Node() && Node()->Retired && Node()->Thread->Finished(); }));
  // Any stanza is longer than 16 bytes. Queue therefore fails, but only after the retired node was
  // given to second.test, as the next two checks show.
  ServerLinkQueueMaxBytes = 16;
  EXPECT_FALSE(Queue("far too long for the queue", "bob@second.test"));
  EXPECT_EQ(ServerNodes.size(), 1u);
  EXPECT_EQ(Node()->ToNode, "second.test");
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& S : Host->Sent())
      if (S.Stanza.find("resource-constraint") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(IMLinkTest, AnOlderPeerGetsTheDialbackWithoutFeaturesAndOneWithoutDialbackNothing) {
  StartWith("");
  // This test brings its own peer at a fixed address, so it needs neither prosody nor dnsmasq and
  // does not skip without them.
  imlink_test::TDialbackHost Old("old.test");
  ASSERT_TRUE(Old.Ok());
  Old.Version1 = false;
  Trust("old.test=127.0.0.1:" + std::to_string(Old.Port) + "\r\n");
  ASSERT_TRUE(Queue("to an older server", "bob@old.test"));
  ASSERT_TRUE(Old.WaitForStanza("to an older server", 20000));
  EXPECT_EQ(Result(), lrConnected);
  EXPECT_FALSE(Node()->Thread->Secure());  // no features, so no STARTTLS offered
  StopServerLinks();

  // Changed only after the links were stopped, so the next stanza has to open a new stream and
  // meets the new answer.
  Old.OfferDialback = false;
  ServerLinkRetryMs = 60000;
  ASSERT_TRUE(Queue("not without dialback", "bob@old.test"));
  ASSERT_TRUE(WaitUntil([&] { return Result() == lrNoDialback; }));
  EXPECT_NE(Buffer().find("not without dialback"), std::string::npos);
  // A short wait is enough, since the link has already given up and will not try again for a
  // minute.
  EXPECT_FALSE(Old.WaitForStanza("not without dialback", 200));
}

TEST_F(IMLinkTest, TargetsComeFromSRVByPriorityOrFromTheDomain) {
  NEED_PEERS();
  // Ordered by priority, 10 before 20, though the records were given the other way round.
  EXPECT_EQ(GetServerTargets("order.test"), (std::vector<std::string>{"a.order.test:5001", "b.order.test:5002"}));
  // No SRV record exists for this name, so the domain itself is used with 5269, the standard
  // server-to-server port.
  EXPECT_EQ(GetServerTargets("plain.test"), (std::vector<std::string>{"plain.test:5269"}));
}

TEST_F(IMLinkFilesTest, TrustedHostsFile) {
  StartWith("");
  // Covers a blank line, two domains sharing a line, a value with the SSL mark, one with a
  // different mark, and a second entry for b.test.
  Trust("\r\na.test;B.test=\r\nssl.test=Host.Example:5999;SSL\r\nplain.test=10.0.0.1;tls\r\nb.test=late\r\n");
  struct {
    const char* Domain;
    bool Found;
    const char* Host;
    bool SSL;
  } const Cases[] = {
      {"b.test", true, "a.test;B.test", false},
      {"A.TEST", true, "a.test;B.test", false},
      {"ssl.test", true, "Host.Example:5999", true},
      {"plain.test", true, "10.0.0.1", false},
      {"c.test", false, "", false},
  };
  for (const auto& C : Cases) {
    std::string H;
    bool S = false;
    EXPECT_EQ(ParseTrustedFile(C.Domain, H, S), C.Found) << C.Domain;
    // For a domain that is not found, host and flag are not looked at.
    if (!C.Found) continue;
    EXPECT_EQ(H, C.Host) << C.Domain;
    EXPECT_EQ(S, C.SSL) << C.Domain;
  }
  std::string H;
  // Starts as true to show that the call clears it. H likewise receives the domain itself although
  // the result is false.
  bool S = true;
  EXPECT_FALSE(GetTrustedHostDetails("c.test", H, S));
  EXPECT_EQ(H, "c.test");
  EXPECT_FALSE(S);
  MailServer.IMUntrustedHosts = true;
  // With untrusted hosts allowed, the same unlisted domain is accepted.
  EXPECT_TRUE(GetTrustedHostDetails("c.test", H, S));
  EXPECT_TRUE(IsTrustedHost("x@c.test"));
}

TEST_F(IMLinkFilesTest, DialbackKeyIsTheHMACOfXEP0220) {
  StartWith("");
  // The number is written as four hex digits and put before the secret, which gives the
  // "0ABC0123..." passed to Python below.
  RandomKeyID = 0xABC;  // "0ABC"
  const std::string Key = GetDialBackKey("example.net", "example.com", "D60000229F");
  // The same from Python's hashlib and hmac.
  const auto Lines = testsupport::PythonOutputLines(
      std::string(TEST_DATA_DIR) + "/dialback_key.py",
      {"0ABC0123456789abcdefghijklmno", "example.net", "example.com", "D60000229F"});
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Key, Lines[0]);
  // SHA-256 yields 32 bytes, which are 64 hex digits.
  EXPECT_EQ(Key.size(), 64u);
  // The stream id is part of the key, so a key for one stream does not fit another.
  EXPECT_NE(GetDialBackKey("example.net", "example.com", "other"), Key);
}

TEST(XMPPStreamReader, ReadsHeaderAndStanzasAsTheyArriveAndRefusesWhatIsNotAStream) {
  const std::string Stream =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:server' xmlns:stream='http://etherx.jabber.org/streams'"
      " xmlns:db='jabber:server:dialback' id='abc' version='1.0'>"
      "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls></stream:features>"
      "<db:result from='r.test' to='l.test' type='valid'/>"
      "<message to='a@b'><body>x &amp; y<b>bold</b> tail</body></message></stream:stream>";
  TXMPPStreamReader R;
  // One byte at a time puts a break at every possible place, inside tags, attributes and entities
  // too.
  for (char C : Stream) ASSERT_TRUE(R.Feed(std::string_view(&C, 1))) << R.Error();
  ASSERT_TRUE(R.HasHeader());
  EXPECT_EQ(R.Header().Attribute("id"), "abc");
  EXPECT_EQ(R.Header().Attribute("xmlns:db"), "jabber:server:dialback");
  auto F = R.NextStanza();
  ASSERT_TRUE(F);
  EXPECT_EQ(F->XMLTagName, "stream:features");
  ASSERT_TRUE(F->Child("starttls"));
  EXPECT_TRUE(F->Child("starttls")->Child("required"));
  auto D = R.NextStanza();
  ASSERT_TRUE(D);
  EXPECT_EQ(D->Attribute("type"), "valid");
  auto M = R.NextStanza();
  ASSERT_TRUE(M);
  // Only the text before the nested element is compared; how the rest of the mixed content is
  // joined is left open.
  EXPECT_EQ(M->Child("body")->Value().substr(0, 6), "x & y");
  EXPECT_TRUE(R.Closed());

  // In turn: a wrong root element, a document type with an entity, tags that do not match, and a
  // stanza that passes the size limit without ever ending.
  for (const std::string& Bad :
       {std::string("<html>"), std::string("<!DOCTYPE x [<!ENTITY a 'b'>]><stream:stream>"),
        std::string("<stream:stream xmlns:stream='s'><a></b>"),
        std::string("<stream:stream xmlns:stream='s'><a>") + std::string(XMPPStanzaMaxBytes + 10, 'x')}) {
    // Each case gets a new reader, so a failure cannot carry over from the one before.
    TXMPPStreamReader B;
    EXPECT_FALSE(B.Feed(Bad)) << Bad.substr(0, 40);
    EXPECT_TRUE(B.Failed());
  }
}

}  // namespace
