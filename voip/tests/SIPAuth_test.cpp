// SIP authentication through the test host over UDP: digest answers computed
// by Python's hashlib (RFC 2617 / RFC 7616 with qop "auth"), accepted once
// and refused when the password is wrong, the nonce stale, forged or its
// count replayed, or the credentials missing; Basic only for devices and only
// when the settings allow it; requests from a registered contact trusted
// without a challenge. Also the nonce itself and the small shared classes.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "accounts/tests/AccountTestFixture.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/UdpTestPeer.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

namespace voip_test {
namespace {

using SIPUnit::TSIPInfo;

// Puts a SIP server under load from small UDP clients on loopback and checks whom it lets register
// and whose requests it accepts. The fixture writes a REGISTER, the first refusal hands back a
// nonce and an opaque value, and a Python script turns these and the password into the response
// that the next REGISTER carries. Replies are judged by their status line, and afterwards by the
// contacts in the host's location table, which is read under its lock. The contact test skips the
// network: it fills that table itself and asks the server's check directly. Settings and dial plan
// rules are process-wide, so what a test sets there is seen by the running host.
class TPhone {
 public:
  TPhone() {
    FHandle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port is kept because Register writes it into Via and Contact, so it has to be the one
    // this socket sends from. If the socket can't be opened, FHandle stays -1, FPort stays 0 and
    // the destructor closes nothing.
    if (FHandle >= 0) FPort = testsupport::BindLoopback(FHandle, false);
  }
  ~TPhone() {
    if (FHandle >= 0) close(FHandle);
  }
  uint16_t Port() const { return FPort; }
  // True when the whole text went out as one datagram. UDP gives no word on arrival, so a lost
  // request shows up later as an empty Receive. On a socket that failed to open, sendto returns -1
  // and the comparison gives false.
  bool SendTo(uint16_t Port, const std::string& Text) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(FHandle, Text.data(), Text.size(), 0, reinterpret_cast<sockaddr*>(&A), sizeof A) ==
           static_cast<ssize_t>(Text.size());
  }
  // Waits for one datagram and returns it whole, up to 8192 bytes; anything beyond that is cut
  // off. A timeout, an error and an empty datagram all give an empty string, which then fails the
  // status comparison in the test instead of blocking it.
  std::string Receive(int WaitMs = 5000) {
    pollfd P{FHandle, POLLIN, 0};
    if (poll(&P, 1, WaitMs) != 1) return {};
    char Buf[8192];
    const ssize_t N = recv(FHandle, Buf, sizeof Buf, 0);
    return N > 0 ? std::string(Buf, static_cast<size_t>(N)) : std::string();
  }

 private:
  int FHandle = -1;
  uint16_t FPort = 0;
};

// The nine arguments are unpacked by position, so their order must stay the same as in the call in
// Answer; with fewer than nine the unpacking raises an error and nothing is printed. The result is
// MD5 over HA1, nonce, nc, cnonce, qop and HA2, worked out without the server's own hashing code.
const char* const DigestScript = R"(import hashlib, sys
user, realm, password, method, uri, nonce, nc, cnonce, qop = sys.argv[1:10]
h = lambda s: hashlib.md5(s.encode()).hexdigest()
ha1 = h(f"{user}:{realm}:{password}")
ha2 = h(f"{method}:{uri}")
print(h(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}"))
)";

// Gives each test one account, alice with the password "wonder land", and one device, Desk with
// desk-pass. The two differ in which kinds of login they may use, which the Basic test relies on.
class SIPAuthTest : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // The space in the password matters: the wrong password tried later is the same text without
    // it, so a server or script that dropped blanks would let "wonderland" in.
    Save("example.com", accounts_test::MakeUser("alice", "wonder land"));
    Script = Root + "digest.py";
    std::ofstream(Script) << DigestScript;
    // The login is spelled Desk here and desk in the requests, so the accepted Basic case also
    // depends on a comparison that ignores case.
    LoadRules("<RULES><DEVICE><TITLE>Desk</TITLE><LOGIN>Desk</LOGIN><PASS>desk-pass</PASS><NUMBER>100</NUMBER>"
              "</DEVICE></RULES>");
  }
  void TearDown() override {
    // SIPRules is a global that outlives the fixture. Loading an empty set keeps the Desk device
    // from being known to tests that run later in the same process.
    LoadRules("<RULES></RULES>");
    AccountTest::TearDown();
  }
  /// The dial plan read from a rules file of Text.
  void LoadRules(const std::string& Text) {
    const std::string File = Root + "siprules-test.dat";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load opens it. A named stream would still hold the text in its buffer at that
    // point.
    std::ofstream(File, std::ios::binary | std::ios::trunc) << Text;
    SIPUnit::TSIPRulesObject::Load(File, SIPUnit::SIPRules);
  }

  // Call-ID and CSeq together form the Via branch, for example z9hG4bKreg-a1, so a request that
  // changes either one is a new transaction and not a retransmission. The phone's own port goes
  // into Via and Contact, which is what makes two phones of the same user separate contacts.
  std::string Register(const TPhone& P, const std::string& User, const std::string& CallID, int CSeq,
                       const std::string& Authorization = {}) const {
    std::string R = "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(P.Port()) +
                    ";rport;branch=z9hG4bK" + CallID + std::to_string(CSeq) +
                    "\r\nMax-Forwards: 70\r\nFrom: <sip:" + User + "@example.com>;tag=9fxced76sl\r\nTo: <sip:" +
                    User + "@example.com>\r\nCall-ID: " + CallID + "\r\nCSeq: " + std::to_string(CSeq) +
                    " REGISTER\r\nContact: <sip:" + User + "@127.0.0.1:" + std::to_string(P.Port()) +
                    ">\r\nExpires: 3600\r\n";
    // With no credentials given, the header is left out altogether and not sent empty.
    if (!Authorization.empty()) R += "Authorization: " + Authorization + "\r\n";
    return R + "Content-Length: 0\r\n\r\n";
  }
  /// The digest answer Python computes for the challenge values.
  std::string Answer(const std::string& User, const std::string& Password, const std::string& Nonce,
                     const std::string& Opaque, const std::string& NC, const std::string& Realm = "example.com") {
    // The client nonce may stay constant, because the server's nonce and the count already change
    // the hash. It must be the same text in the hash and in the header built below.
    const std::string CNonce = "0a4f113b";
    // Method and URI are fixed to those of Register's request line, so the answer fits a REGISTER
    // for sip:example.com and nothing else. NC is passed as text because its eight characters are
    // hashed as written: "00000002" and "2" give different responses.
    const auto Lines = testsupport::PythonOutputLines(
        Script, {User, Realm, Password, "REGISTER", "sip:example.com", Nonce, NC, CNonce, "auth"});
    EXPECT_EQ(Lines.size(), 1u);
    // If the script printed nothing, the check above has already recorded the failure; the empty
    // response just avoids reading a missing line.
    const std::string Response = Lines.empty() ? std::string() : Lines[0];
    return "Digest username=\"" + User + "\",realm=\"" + Realm + "\",nonce=\"" + Nonce +
           "\",uri=\"sip:example.com\",response=\"" + Response + "\",algorithm=MD5,cnonce=\"" + CNonce +
           "\",opaque=\"" + Opaque + "\",qop=auth,nc=" + NC;
  }
  // Without a line end, find returns npos and the whole text comes back, so an empty reply gives
  // an empty status.
  static std::string Status(const std::string& Reply) { return Reply.substr(0, Reply.find("\r\n")); }
  // Picks one item out of the comma-separated challenge. Nonce and opaque taken this way go back
  // to the server unchanged through Answer.
  static std::string Challenge(const std::string& Reply, const char* Item) {
    return SIPUnit::SIPGetHeaderItem(SIPUnit::SIPGetHeader(Reply, "WWW-Authenticate: ", true, false), Item, ',');
  }
  std::string Script;
};

TEST_F(SIPAuthTest, DigestChallengeAnsweredAndTheFaultyAnswersRefused) {
  testsupport::TSIPTestHost Host(Root + "host", {.TCP = false});
  ASSERT_TRUE(Host.Ok());
  TPhone A;
  ASSERT_TRUE(A.SendTo(Host.Port(), Register(A, "alice", "reg-a", 1)));
  const std::string First = A.Receive();
  ASSERT_EQ(Status(First), "SIP/2.0 401 Unauthorized") << "missing credentials";
  const std::string Header = SIPUnit::SIPGetHeader(First, "WWW-Authenticate: ", true, false);
  // rfind with start position 0 can match at the beginning only, so this is a prefix test that
  // also fixes the order realm, qop, nonce.
  EXPECT_EQ(Header.rfind("Digest realm=\"example.com\",qop=\"auth\",nonce=\"", 0), 0u) << Header;
  EXPECT_NE(Header.find("\",algorithm=MD5"), std::string::npos);
  const std::string Nonce = Challenge(First, "nonce");
  const std::string Opaque = Challenge(First, "opaque");
  // The opaque value follows from the nonce alone. That is what lets the table further down build
  // a matching opaque for nonces that no challenge ever handed out.
  EXPECT_EQ(Opaque, SIPUnit::SIPNonceOpaque(Nonce));

  // Wrong password, then the right one.
  ASSERT_TRUE(A.SendTo(Host.Port(), Register(A, "alice", "reg-a", 2, Answer("alice", "wonderland", Nonce, Opaque, "00000001"))));
  EXPECT_EQ(Status(A.Receive()), "SIP/2.0 401 Unauthorized") << "wrong password";
  // The count moves on to 2 although the first answer was refused, so this step doesn't depend on
  // whether a refusal uses up a count.
  ASSERT_TRUE(A.SendTo(Host.Port(), Register(A, "alice", "reg-a", 3, Answer("alice", "wonder land", Nonce, Opaque, "00000002"))));
  const std::string Ok = A.Receive();
  ASSERT_EQ(Status(Ok), "SIP/2.0 200 OK") << Ok << Host.Log();
  EXPECT_NE(Ok.find("\r\nContact: <sip:alice@127.0.0.1:" + std::to_string(A.Port()) + ">;expires=3600\r\n"),
            std::string::npos)
      << Ok;
  // The reply must not echo the credentials of the request that it confirms.
  EXPECT_EQ(Ok.find("Authorization"), std::string::npos);

  // The same answer again, from another phone with a new Call-ID: the count
  // did not grow.
  TPhone B;
  // Built from the same inputs, this is character for character the answer just accepted. B's new
  // Call-ID and branch rule out that the server takes it for a repeated packet and simply resends
  // its old 200.
  const std::string Replayed = Answer("alice", "wonder land", Nonce, Opaque, "00000002");
  ASSERT_TRUE(B.SendTo(Host.Port(), Register(B, "alice", "reg-b", 1, Replayed)));
  EXPECT_EQ(Status(B.Receive()), "SIP/2.0 401 Unauthorized") << "replayed nc";
  // The response is correctly computed for count 1, so the count itself is the reason for the
  // refusal: 2 was already accepted for this nonce.
  ASSERT_TRUE(B.SendTo(Host.Port(), Register(B, "alice", "reg-b", 2, Answer("alice", "wonder land", Nonce, Opaque, "00000001"))));
  EXPECT_EQ(Status(B.Receive()), "SIP/2.0 401 Unauthorized") << "a lower nc";
  // 3 is above 2, so the nonce goes on working, even from another phone: the count belongs to the
  // nonce and not to the sender.
  ASSERT_TRUE(B.SendTo(Host.Port(), Register(B, "alice", "reg-b", 3, Answer("alice", "wonder land", Nonce, Opaque, "00000003"))));
  EXPECT_EQ(Status(B.Receive()), "SIP/2.0 200 OK");

  // A stale nonce (made 61 s ago by this process), a forged one (a time
  // stamp with a made-up signature), a wrong opaque value, another realm.
  const int64_t Now = static_cast<int64_t>(std::time(nullptr));
  // 61 seconds is past the nonce's lifetime. Stale carries a genuine signature, so its age is what
  // gets it refused.
  const std::string Stale = SIPUnit::SIPMakeNonce(Now - 61);
  // The time stamp is current and the row below adds the opaque that belongs to this text, so the
  // signature is what is left to refuse.
  const std::string Forged = Base64::Base64Encode(std::to_string(Now) + ";0123456789abcdef;" + std::string(32, 'x'));
  // Its age counts from Now, and it is used once more after the whole table. All the script runs
  // and exchanges in between have to fit into the nonce's lifetime.
  const std::string Fresh = SIPUnit::SIPMakeNonce(Now);
  // The first four rows each spoil one thing and keep the rest consistent. The realm row, for
  // instance, hashes other.org and also names it in the header, so the hash agrees with itself and
  // the realm has to be noticed as such.
  struct TBad {
    const char* Name;
    std::string Credentials;
  } Bad[] = {
      {"stale", Answer("alice", "wonder land", Stale, SIPUnit::SIPNonceOpaque(Stale), "00000001")},
      {"forged", Answer("alice", "wonder land", Forged, SIPUnit::SIPNonceOpaque(Forged), "00000001")},
      {"opaque", Answer("alice", "wonder land", Fresh, SIPUnit::SIPNonceOpaque(Stale), "00000001")},
      {"realm", Answer("alice", "wonder land", Fresh, SIPUnit::SIPNonceOpaque(Fresh), "00000001", "other.org")},
      {"no count", "Digest username=\"alice\",realm=\"example.com\",nonce=\"" + Fresh + "\",uri=\"sip:example.com\","
                   "response=\"00000000000000000000000000000000\",opaque=\"" + SIPUnit::SIPNonceOpaque(Fresh) + "\""},
  };
  int CSeq = 10;
  for (const auto& C : Bad) {
    // A new socket for each row means that a late reply to one request can't be read as the answer
    // to the next.
    TPhone P;
    ASSERT_TRUE(P.SendTo(Host.Port(), Register(P, "alice", std::string("bad-") + C.Name, ++CSeq, C.Credentials)));
    const std::string Reply = P.Receive();
    EXPECT_EQ(Status(Reply), "SIP/2.0 401 Unauthorized") << C.Name;
    // A refusal has to bring a new nonce, or a client with an outdated one could never recover.
    EXPECT_NE(Challenge(Reply, "nonce"), "") << "a fresh challenge: " << C.Name;
  }
  // The fresh nonce itself still works.
  TPhone P;
  // Count 1 was already sent with this nonce in the opaque and realm rows. It is accepted here
  // only if refused answers leave the count untouched; otherwise anyone could spoil a nonce for
  // its owner.
  ASSERT_TRUE(P.SendTo(Host.Port(), Register(P, "alice", "good", 1, Answer("alice", "wonder land", Fresh, SIPUnit::SIPNonceOpaque(Fresh), "00000001"))));
  EXPECT_EQ(Status(P.Receive()), "SIP/2.0 200 OK");

  // The host is still running, and Find returns a pointer into its table, so the lock must be held
  // for as long as L is used. Guard is declared after Host and therefore releases the lock before
  // the host is destroyed.
  rtl::TCriticalSectionScope Guard(Host.Locations().CS);
  SIPUnit::TSIPLocation* L = Host.Locations().Find("alice@example.com");
  ASSERT_NE(L, nullptr);
  // The phones of the refused rows used ports of their own, so any of them getting in would raise
  // this number.
  EXPECT_EQ(L->Contacts.size(), 3u) << "phones A, B and P";
}

TEST_F(SIPAuthTest, BasicOnlyForDevicesAndOnlyWhenAllowed) {
  testsupport::TSIPTestHost Host(Root + "host", {.TCP = false});
  ASSERT_TRUE(Host.Ok());
  auto& M = StructureUnit::MailServer;
  const std::string DeskBasic = "Basic " + Base64::Base64Encode("desk:desk-pass");
  // The last row is the accepted one, and each row before it differs from it in a single respect:
  // the setting, the ban on plain logins, the kind of user or the password.
  struct TCase {
    const char* Name;
    std::string User, Credentials;
    bool Basic, PlainDisable;
    const char* Status;
  } Cases[] = {
      {"not allowed", "desk", DeskBasic, false, false, "SIP/2.0 401 Unauthorized"},
      {"plain logins off", "desk", DeskBasic, true, true, "SIP/2.0 401 Unauthorized"},
      {"account", "alice", "Basic " + Base64::Base64Encode("alice:wonder land"), true, false, "SIP/2.0 401 Unauthorized"},
      {"wrong password", "desk", "Basic " + Base64::Base64Encode("desk:desk"), true, false, "SIP/2.0 401 Unauthorized"},
      {"allowed", "desk", DeskBasic, true, false, "SIP/2.0 200 OK"},
  };
  int N = 0;
  for (const auto& C : Cases) {
    // The running host reads these globals when it handles a request, so they are set before the
    // REGISTER goes out, and Receive ends the exchange before the next row changes them.
    M.SIPBasicAuth = C.Basic;
    M.AUTHPlainDisable = C.PlainDisable;
    TPhone P;
    ASSERT_TRUE(P.SendTo(Host.Port(), Register(P, C.User, "basic-" + std::to_string(++N), 1, C.Credentials)));
    EXPECT_EQ(Status(P.Receive()), C.Status) << C.Name;
  }
  rtl::TCriticalSectionScope Guard(Host.Locations().CS);
  EXPECT_NE(Host.Locations().Find("desk@" + DomainUnit::MailServerDomain(0)), nullptr);
  // A refused login must leave no location behind, not even an empty one.
  EXPECT_EQ(Host.Locations().Find("alice@example.com"), nullptr);
}

TEST_F(SIPAuthTest, RegisteredContactTrustedWithoutChallenge) {
  testsupport::TSIPTestHost Host(Root + "host", {.TCP = false});
  ASSERT_TRUE(Host.Ok());
  auto& Locations = Host.Locations();
  auto Bind = [&](const std::string& Email, uint16_t Port, bool Trusted) {
    TSIPInfo I;
    I.Data = "REGISTER sip:example.com SIP/2.0\r\nCall-ID: c" + std::to_string(Port) + "\r\nContact: <sip:x@127.0.0.1:" +
             std::to_string(Port) + ">\r\n\r\n";
    I.RemoteAddress = "127.0.0.1";
    I.RemotePort = Port;
    I.Transport = "UDP";
    // Email must contain an @. Without one, At + 1 would wrap round to 0 and the whole text would
    // be passed as the domain.
    const auto At = Email.find('@');
    if (Trusted)
      Locations.Add(I, "c" + std::to_string(Port), Email, Email.substr(0, At), Email.substr(At + 1), nullptr, false);
    else
      Locations.Update(I, "c" + std::to_string(Port), Email);
  };
  // The claimed sender and the source port are chosen independently, so a known name can be paired
  // with a foreign source and the other way round.
  auto Request = [](const std::string& From, uint16_t Port, const std::string& Contact = "<sip:x@127.0.0.1>") {
    TSIPInfo I;
    I.Data = "INVITE sip:bob@example.com SIP/2.0\r\nFrom: \"A\" <sip:" + From + ">;tag=1\r\nContact: " + Contact +
             "\r\n\r\n";
    I.RemoteAddress = "127.0.0.1";
    I.RemotePort = Port;
    I.Transport = "UDP";
    return I;
  };
  Bind("alice@example.com", 6000, true);
  SIPUnit::TSIPLocation* Loc = nullptr;
  TSIPInfo I = Request("alice@example.com", 6000);
  EXPECT_TRUE(SIPUnit::IsSIPAuthenticated(I, Loc));
  EXPECT_NE(Loc, nullptr);
  // Loc reports whether the sender in From has a location, and the return value whether it is
  // proven. Port 6001 therefore gives false with Loc set, so callers must not take a non-null Loc
  // as proof.
  I = Request("alice@example.com", 6001);
  EXPECT_FALSE(SIPUnit::IsSIPAuthenticated(I, Loc)) << "same From, another port";
  EXPECT_NE(Loc, nullptr);
  // The source is alice's, but the name is not: both have to belong to the same location. Loc
  // still points at alice's from the call before and has to be cleared.
  I = Request("carol@example.com", 6000);
  EXPECT_FALSE(SIPUnit::IsSIPAuthenticated(I, Loc));
  EXPECT_EQ(Loc, nullptr);

  // A contact that came in without credentials vouches for nobody.
  {
    TSIPInfo Extra;
    Extra.Data = "REGISTER sip:example.com SIP/2.0\r\nCall-ID: c6000\r\nContact: <sip:x@127.0.0.1:6000>\r\n"
                 "Contact: <sip:y@127.0.0.1:6000>\r\n\r\n";
    Extra.RemoteAddress = "127.0.0.1";
    Extra.RemotePort = 6000;
    Extra.Transport = "UDP";
    // The same Call-ID now lists x, already known with credentials, and y, which is new and
    // arrives without. x is recognised and keeps its mark, so the table holds two contacts and not
    // three.
    ASSERT_TRUE(Locations.Update(Extra, "c6000", "alice@example.com"));
    rtl::TCriticalSectionScope Guard(Locations.CS);
    ASSERT_EQ(Locations.Find("alice@example.com")->Contacts.size(), 2u);
  }
  I = Request("alice@example.com", 6000);
  EXPECT_TRUE(SIPUnit::IsSIPAuthenticated(I, Loc)) << "the credentialed binding from that source still counts";
  {
    // Only the untrusted one left from that source: no longer enough.
    rtl::TCriticalSectionScope Guard(Locations.CS);
    SIPUnit::TSIPLocation* L = Locations.Find("alice@example.com");
    // Runs from the end because removing an entry shifts those after it; with two contacts K is 1,
    // then 0. K is signed so that the loop can end at -1, where an unsigned index would wrap
    // round.
    for (int32_t K = static_cast<int32_t>(L->Contacts.size()) - 1; K >= 0; --K)
      if (L->Contacts[static_cast<std::size_t>(K)].Authenticated) Locations.RemoveContact(L, K);
  }
  EXPECT_FALSE(SIPUnit::IsSIPAuthenticated(I, Loc));

  // The meeting account: only from its registered contact's source.
  auto& M = StructureUnit::MailServer;
  M.MeetingActive = true;
  M.MeetingSIP = "meeting@example.com";
  Bind("meeting@example.com", 7000, true);
  I = Request("meeting@example.com", 7000);
  EXPECT_TRUE(SIPUnit::IsSIPAuthenticated(I, Loc));
  I = Request("meeting@example.com", 7001);
  EXPECT_FALSE(SIPUnit::IsSIPAuthenticated(I, Loc)) << "the From alone is no proof";
  // An address of the form meeting*4711 has no location of its own. It is judged by the binding of
  // the meeting account, so Loc comes back as that account's location, and port 7002 is refused
  // just like 7001.
  I = Request("meeting*4711@example.com", 7000);
  EXPECT_TRUE(SIPUnit::IsSIPAuthenticated(I, Loc)) << "conference participant from the meeting service";
  ASSERT_NE(Loc, nullptr);
  EXPECT_EQ(Loc->Email, "meeting@example.com");
  I = Request("meeting*4711@example.com", 7002);
  EXPECT_FALSE(SIPUnit::IsSIPAuthenticated(I, Loc));
  // Here the Contact names the meeting account while From is an unknown guest. That is enough from
  // port 7000, but the same Contact from port 7003 proves nothing.
  I = Request("guest@example.com", 7000, "<sip:meeting@example.com>");
  EXPECT_TRUE(SIPUnit::IsSIPAuthenticated(I, Loc));
  I = Request("guest@example.com", 7003, "<sip:meeting@example.com>");
  EXPECT_FALSE(SIPUnit::IsSIPAuthenticated(I, Loc));
  M.MeetingActive = false;
}

TEST(SIPAuthNonce, MadeAndReadBackOnlyWithItsSignature) {
  // The fixed time shows that SIPReadNonce checks form and signature and hands the time back
  // without judging its age. The limit on age has to be applied by its caller.
  const std::string Nonce = SIPUnit::SIPMakeNonce(1766030400);
  int64_t Time = 0;
  ASSERT_TRUE(SIPUnit::SIPReadNonce(Nonce, Time));
  EXPECT_EQ(Time, 1766030400);
  EXPECT_NE(SIPUnit::SIPMakeNonce(1766030400), Nonce) << "each nonce is new";
  std::string Text = Base64::Base64Decode(Nonce);
  // Flips the lowest bit of one byte, which keeps the length. In the layout used for the forged
  // nonce above, byte 0 is the first of the ten time digits ('1' becomes '0'), byte 12 lies behind
  // them and the last byte belongs to the signature.
  for (std::size_t I : {std::size_t{0}, std::size_t{12}, Text.size() - 1}) {
    std::string Changed = Text;
    Changed[I] ^= 1;
    EXPECT_FALSE(SIPUnit::SIPReadNonce(Base64::Base64Encode(Changed), Time)) << I;
  }
  // This text comes from the client's header, so whatever is not a signed nonce must end in false
  // and never in an exception or a read past the end.
  for (const std::string& Bad : std::vector<std::string>{"", "!!!!", "MTIzNDU2", std::string(200, 'A'), "MTc2NjAzMDQwMDs="})
    EXPECT_FALSE(SIPUnit::SIPReadNonce(Bad, Time)) << Bad;

  // A signed time of 19 digits is refused, not read into an overflowing number.
  EXPECT_FALSE(SIPUnit::SIPReadNonce(SIPUnit::SIPMakeNonce(9223372036854775807), Time));
  // Eighteen nines is the largest time accepted. It lies below the int64_t limit of
  // 9223372036854775807, so no number of up to 18 digits can overflow.
  EXPECT_TRUE(SIPUnit::SIPReadNonce(SIPUnit::SIPMakeNonce(999999999999999999), Time));
  EXPECT_EQ(Time, 999999999999999999);

  // Counts grow per nonce; an ended nonce is forgotten.
  const std::string N2 = SIPUnit::SIPMakeNonce(1000);
  EXPECT_TRUE(SIPUnit::SIPAcceptNonceCount(N2, 1000, "00000001", 1000));
  EXPECT_FALSE(SIPUnit::SIPAcceptNonceCount(N2, 1000, "00000001", 1001));
  // Counts are hexadecimal: 0000000A is 10 and follows 1, with the gap allowed. The 9 sent next is
  // refused because it lies below 10.
  EXPECT_TRUE(SIPUnit::SIPAcceptNonceCount(N2, 1000, "0000000A", 1002));
  EXPECT_FALSE(SIPUnit::SIPAcceptNonceCount(N2, 1000, "00000009", 1003));
  // The nonce stands at 10 by now. "1" and "00000000" are both below that, and g is not a
  // hexadecimal digit.
  EXPECT_FALSE(SIPUnit::SIPAcceptNonceCount(N2, 1000, "1", 1003));
  EXPECT_FALSE(SIPUnit::SIPAcceptNonceCount(N2, 1000, "00000000", 1003));
  EXPECT_FALSE(SIPUnit::SIPAcceptNonceCount(N2, 1000, "0000000g", 1003));
}

TEST(SIPSmallClasses, SequenceMappingSDPAndConferenceRule) {
  SIPUnit::TSequenceMapping Map;
  // Pairs request number 1 with 100. From there upwards the distance stays the same, but below the
  // pair one number is skipped: 0 becomes 98, where a plain offset of 99 would give 99.
  Map.Source = 100;
  Map.Target = 1;
  EXPECT_EQ(Map.MapRequestSequence(1), 100);
  EXPECT_EQ(Map.MapRequestSequence(0), 98);
  EXPECT_EQ(Map.MapResponseSequence(100), 1);
  EXPECT_EQ(Map.MapResponseSequence(98), 0);
  // The two directions must undo each other on both sides of the pair, negative numbers included,
  // or a response would come back with a CSeq that its sender never used.
  for (int32_t X : {-5, 0, 1, 2, 77, 1000})
    EXPECT_EQ(Map.MapResponseSequence(Map.MapRequestSequence(X)), X) << X;

  SIPUnit::TGatewaySequenceMapping Calls;
  // The table is keyed by address, so the two integers serve merely as distinct addresses and
  // their values play no part.
  int TrunkA = 0, TrunkB = 0;
  EXPECT_EQ(Calls.GetMapping(&TrunkA), nullptr);
  Calls.SetMapping(&TrunkA, Map);
  // Map is changed after it was stored for TrunkA. The 100 read back below shows that SetMapping
  // keeps a copy of its own.
  Map.Source = 7;
  Calls.SetMapping(&TrunkB, Map);
  auto A = Calls.GetMapping(&TrunkA);
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->Source, 100);
  A->Source = 1;
  EXPECT_EQ(Calls.GetMapping(&TrunkA)->Source, 100) << "a copy";
  EXPECT_EQ(Calls.GetMapping(&TrunkB)->Source, 7);

  SIPUnit::TSIPSDPClass SDP;
  // Both identifiers are numbers held as text, hence the conversion before they are compared.
  EXPECT_EQ(std::stoll(SDP.VersionID), std::stoll(SDP.SessionID) + 8);
  SDP.IP = "192.0.2.1";
  // The v=9 given here does not come back: Get_ writes v=0 and fills the other lines from the
  // object's own values, with IP appearing in both the o= and the c= line.
  SDP.Set_("v=9");
  EXPECT_EQ(SDP.Get_(), "v=0\r\no=- " + SDP.SessionID + " " + SDP.VersionID +
                            " IN IP4 192.0.2.1\r\ns=Zandrel SIP 11.0.0.0 (2014-01-17)\r\nc=IN IP4 192.0.2.1\r\n"
                            "t=0 0\r\nm=audio 8000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                            "a=sendrecv\r\n");

  // Keeps the whole global settings object and puts it back at the end. Only EXPECT checks stand
  // in between; an ASSERT would return early and leave the conference settings to the tests that
  // follow.
  auto Saved = std::make_unique<StructureUnit::TMailServer>(StructureUnit::MailServer);
  StructureUnit::MailServer.MeetingSIP = "conf@example.com";
  StructureUnit::MailServer.MeetingActive = false;
  EXPECT_FALSE(SIPUnit::IsMeetingEnabled());
  StructureUnit::MailServer.MeetingActive = true;
  EXPECT_TRUE(SIPUnit::IsMeetingEnabled());
  SIPUnit::TSIPRule Rule;
  SIPUnit::CreateConferenceRule(Rule);
  EXPECT_EQ(Rule.Number, "^conf\\*.*@example.com$");
  EXPECT_EQ(Rule.Title, "built in conference");
  EXPECT_EQ(Rule.Target, "conf@example.com");
  EXPECT_TRUE(Rule.Active);
  EXPECT_TRUE(SIPUnit::SIPURIMatch("conf*12@example.com", Rule.Number, Rule.Regex, false));
  EXPECT_FALSE(SIPUnit::SIPURIMatch("conf12@example.com", Rule.Number, Rule.Regex, false));
  StructureUnit::MailServer = *Saved;
}

}  // namespace
}  // namespace voip_test
