// The Vosper client against a Vosper server written in Python from the
// protocol's wire formats: the existence check over UDP (the first server
// answering code 5 wins, replies from a foreign port or naming another
// address, silence, bad credentials), the address-list query over TLS
// (inflated data, over-limit frames, a zlib bomb), the time window of the
// proof, and the distributed-domain decision through Vosper.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "accounts/tests/AccountTestFixture.h"
#include "smtp/SMTPUnitDistributed.h"
#include "Components/Lib/ZLibStreamUnit.h"
#include "smtp/VosperUnit.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/TLSTestPeer.h"

namespace smtp_test {
namespace {

using namespace VosperUnit;
using StructureUnit::MailServer;
using StructureUnit::TUserSetting;

// Client and peer must hold the same password, because the proof in each query is computed from
// it.
constexpr const char* Password = "s3cret:pw";

// One scripted server process with its own log file. Tests read the log to learn which queries
// reached the server, which the client's result alone does not tell.
struct TVosperPeer {
  // The counter gives each peer its own log name, so several peers under one Root do not mix their
  // lines. The script expects the log path first, then the password, then the options.
  TVosperPeer(const std::string& Folder, const std::vector<std::string>& Options)
      : Log(Folder + "vosper-" + std::to_string(++Counter) + ".log") {
    std::vector<std::string> Args = {Log, Password};
    Args.insert(Args.end(), Options.begin(), Options.end());
    Peer = std::make_unique<testsupport::TPythonPeer>(testsupport::TestSupportFolder() + "vosper_peer.py", Args);
  }
  // Counts the log lines that start with Prefix: rfind with position 0 can match only at the
  // start, and the comparison adds 0 or 1. A log that does not exist yet counts as 0.
  int Queries(const std::string& Prefix) const {
    int N = 0;
    std::ifstream F(Log);
    for (std::string L; std::getline(F, L);) N += L.rfind(Prefix, 0) == 0;
    return N;
  }
  std::string Log;
  std::unique_ptr<testsupport::TPythonPeer> Peer;
  static inline int Counter = 0;
};

// VosperSettings is shared by the whole process, so the timeouts changed here are set again after
// each test.
class VosperTest : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // Short enough for the silent-server cases to end soon, yet well above the 400 ms delay of the
    // slow peer below.
    VosperSettings.UDPTimeoutMs = 1500;
    VosperSettings.GALTimeoutMs = 10000;
    VosperSettings.VerifyTLS = false;
  }
  void TearDown() override {
    VosperSettings.UDPTimeoutMs = 0;
    VosperSettings.GALTimeoutMs = GALReceiveTimeoutMs;
    AccountTest::TearDown();
  }
};

TEST(VosperWire, ProofWindowsAndLogLines) {
  const int64_t T = 1765000000;  // inside a window
  // The proof depends on the salt for T, the address and the password; the checks below vary one
  // of these at a time.
  const std::string Dext = VosperSecurityHash(GetVosperDefaultIntSalt(T), "a@dist.test", "pw");
  EXPECT_EQ(Dext.size(), 40u);
  struct TCase {
    int64_t Offset;
    bool Valid;
  } Cases[] = {{0, true},
               {DextWindowSeconds, true},
               {-DextWindowSeconds, true},
               {2 * DextWindowSeconds + DextWindowSeconds, false},
               {-2 * DextWindowSeconds - 1, false}};
  // The proof must hold one window length before and after T. It must fail three lengths after T,
  // and two lengths and one second before it.
  for (const auto& C : Cases)
    EXPECT_EQ(VosperDextValid(Dext, "a@dist.test", "pw", T + C.Offset), C.Valid) << C.Offset;
  EXPECT_FALSE(VosperDextValid(Dext, "b@dist.test", "pw", T));
  EXPECT_FALSE(VosperDextValid(Dext, "a@dist.test", "other", T));
  // A negative time yields -1 instead of a salt.
  EXPECT_EQ(GetVosperDefaultIntSalt(-1), -1);

  const std::string Q = BuildExistenceQuery("a@dist.test", "pw", T);
  EXPECT_EQ(Q.rfind("a@dist.test d=", 0), 0u);
  // The query is built for the same T, so it must contain exactly the proof computed above.
  EXPECT_NE(Q.find(" dext=" + Dext), std::string::npos);
  EXPECT_EQ(BuildGALQuery("a@dist.test", "pw", T), "a@dist.test dext=" + Dext + " getgal=1 getadvancedgal=1");

  EXPECT_EQ(VosperLogLine("a@b 3"), "a@b 3");
  // The explicit length 11 covers the control characters. The log line keeps the text before the
  // first of them and counts the rest: \x01, \x02, y and z make 4 octets.
  EXPECT_EQ(VosperLogLine(std::string("a@b 5 x\x01\x02yz", 11)), "a@b 5 x (+ 4 octets)");
  int32_t Code = -1;
  EXPECT_TRUE(ParseExistenceReply("a@b 5 more", "a@b", Code));
  EXPECT_EQ(Code, 5);
  // The address is compared with case, so a reply that differs only in the capital A does not
  // match.
  EXPECT_FALSE(ParseExistenceReply("A@b 5", "a@b", Code));
  // A code that is not a number still counts as a reply, with code 0.
  EXPECT_TRUE(ParseExistenceReply("a@b x", "a@b", Code));
  EXPECT_EQ(Code, 0);
}

TEST(VosperWire, InflationStopsAtItsLimit) {
  std::string Plain(1 << 20, 'z');
  // compressBound gives the worst-case size for the buffer. compress then stores the real length
  // in Len, and the string is cut to it, since trailing zero bytes are not part of the stream.
  uLongf Len = compressBound(Plain.size());
  std::string Z(Len, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(Z.data()), &Len, reinterpret_cast<const Bytef*>(Plain.data()),
                     Plain.size()),
            Z_OK);
  Z.resize(Len);
  std::string Out;
  EXPECT_TRUE(ZLibStreamUnit::InflateLimited(Z, Plain.size(), Out));
  EXPECT_EQ(Out, Plain);
  // The limit is inclusive: 1048576 bytes pass with a limit of 1048576 and fail with 1048575. On
  // failure the output is emptied, so no partial data is left for a caller to use.
  EXPECT_FALSE(ZLibStreamUnit::InflateLimited(Z, Plain.size() - 1, Out));
  EXPECT_TRUE(Out.empty());
  EXPECT_FALSE(ZLibStreamUnit::InflateLimited(Z.substr(0, Z.size() / 2), Plain.size(), Out));  // cut short
  EXPECT_FALSE(ZLibStreamUnit::InflateLimited("not zlib", 100, Out));
  std::string Members;
  // A reply is the address, a space, the code, a space and then the raw zlib stream. Only code 5
  // carries a list; code 3 means unknown, while code 2 or another address is a failure.
  EXPECT_EQ(ParseGALReply("a@b 5 " + Z, "a@b", Members), TGALReply::Known);
  EXPECT_EQ(Members.size(), Plain.size());
  EXPECT_EQ(ParseGALReply("a@b 3 ", "a@b", Members), TGALReply::Unknown);
  EXPECT_EQ(ParseGALReply("a@b 2 ", "a@b", Members), TGALReply::Failure);
  EXPECT_EQ(ParseGALReply("x@b 5 " + Z, "a@b", Members), TGALReply::Failure);
}

TEST_F(VosperTest, FirstServerAnsweringKnownWinsAsWritten) {
  // The slow server stands first in the list but answers code 3 only after 400 ms, so the result
  // must follow the answers and not the list order.
  TVosperPeer Slow(Root, {"--udp", "unknown", "--delay", "400"});
  TVosperPeer Fast(Root, {"--udp", "known"});
  ASSERT_TRUE(Slow.Peer->Ok() && Fast.Peer->Ok());
  // Written with a host name on purpose: the client has to return the entry as the list spells it,
  // not a resolved address.
  const std::string Second = "localhost:" + std::to_string(Fast.Peer->Port());
  // Starts with the opposite of the expected value, so the check fails unless the client sets it.
  bool Permanent = true;
  int32_t Code = 0;
  const std::string Found =
      TVosperClient::QueryMultiple(Slow.Peer->Entry() + ";" + Second, "<Someone@dist.test>", Password, Permanent, Code);
  EXPECT_EQ(Found, Second);
  EXPECT_FALSE(Permanent);
  EXPECT_EQ(Code, 5);
  // At least one, because a datagram may be sent twice before the answer arrives.
  EXPECT_GE(Fast.Queries("udp Someone@dist.test d="), 1);  // the bare address, without brackets
}

TEST_F(VosperTest, AnswersThatDoNotCount) {
  struct TCase {
    std::vector<std::string> Options;
    bool Permanent;
    int32_t Code;
  } Cases[] = {
      {{"--udp", "unknown"}, true, 3},
      {{"--udp", "foreign"}, true, 3},       // the code 5 from another port is ignored
      {{"--udp", "otheraddress"}, true, -1},  // answered, but about someone else
      {{"--udp", "empty"}, true, 3},
      {{"--udp", "silent"}, false, -1},
  };
  // Permanent tells the cases apart where the code cannot: a reply about someone else and silence
  // both leave -1, but only silence may be tried again later.
  for (const auto& C : Cases) {
    TVosperPeer P(Root, C.Options);
    ASSERT_TRUE(P.Peer->Ok());
    bool Permanent = !C.Permanent;
    int32_t Code = -1;
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(TVosperClient::QueryMultiple(P.Peer->Entry(), "a@dist.test", Password, Permanent, Code), "")
        << C.Options[1];
    EXPECT_EQ(Permanent, C.Permanent) << C.Options[1];
    EXPECT_EQ(Code, C.Code) << C.Options[1];
    // A loose bound that catches a client waiting without end, not a measure of its speed.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20));
    if (!C.Permanent) {
      EXPECT_EQ(P.Queries("udp a@dist.test d="), 2);  // each datagram goes out twice
    }
  }
  // Bad credentials: code 2.
  TVosperPeer P(Root, {"--udp", "known"});
  ASSERT_TRUE(P.Peer->Ok());
  bool Permanent = false;
  int32_t Code = 0;
  // The peer would answer "known", but the proof made from another password does not match its
  // own, so it sends code 2. This counts as a permanent result.
  EXPECT_EQ(TVosperClient::QueryMultiple(P.Peer->Entry(), "a@dist.test", "wrong", Permanent, Code), "");
  EXPECT_EQ(Code, 2);
  EXPECT_TRUE(Permanent);
}

TEST_F(VosperTest, AddressListOverTLS) {
  testsupport::TTestCerts Certs;
  ASSERT_TRUE(Certs.Ok());
  const std::vector<std::string> TLS = {"--tls", Certs.File("server.pem"), Certs.File("server.key")};
  // Takes the options by value and appends the certificate arguments to that copy, so each peer
  // gets its own full list.
  auto With = [&](std::vector<std::string> O) {
    O.insert(O.end(), TLS.begin(), TLS.end());
    return O;
  };
  const std::string Card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Remote Member\r\nEND:VCARD\r\n";
  TVosperPeer Known(Root, With({"--gal", "known", "--gal-text", Card}));
  TVosperPeer Unknown(Root, With({"--gal", "unknown"}));
  TVosperPeer Later(Root, With({"--gal", "known", "--gal-text", "later"}));
  ASSERT_TRUE(Known.Peer->Ok() && Unknown.Peer->Ok() && Later.Peer->Ok());
  std::string Members;
  // The servers are asked in order: the first says unknown, so the second is tried, and its list
  // ends the search before the third.
  EXPECT_EQ(TVosperClient::QueryGALMembers(Unknown.Peer->Entry() + ";" + Known.Peer->Entry() + ";" +
                                               Later.Peer->Entry(),
                                           "group@dist.test", Password, Members),
            mNoError);
  EXPECT_EQ(Members, Card);
  EXPECT_EQ(Later.Queries("tls "), 0);  // the loop stopped at the first code 5
  EXPECT_EQ(Known.Queries("tls group@dist.test dext="), 1);

  // Members still holds the card from the call above, so the check after this one proves that a
  // refusal clears it.
  EXPECT_EQ(TVosperClient::QueryGALMembers(Unknown.Peer->Entry(), "group@dist.test", Password, Members), mPermError);
  EXPECT_TRUE(Members.empty());

  for (const char* Mode : {"oversize", "bomb", "otheraddress"}) {
    TVosperPeer Bad(Root, With({"--gal", Mode}));
    ASSERT_TRUE(Bad.Peer->Ok());
    const auto Start = std::chrono::steady_clock::now();
    // The second server's "unknown" would alone be a permanent error. After a broken answer from
    // the first, the result has to stay temporary, since that server might know the group.
    EXPECT_EQ(TVosperClient::QueryGALMembers(Bad.Peer->Entry() + ";" + Unknown.Peer->Entry(), "group@dist.test",
                                             Password, Members),
              mTempError)
        << Mode;
    EXPECT_TRUE(Members.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(30)) << Mode;
  }

  // A server that cannot be reached is a temporary failure.
  EXPECT_EQ(TVosperClient::QueryGALMembers("127.0.0.1:1", "group@dist.test", Password, Members), mTempError);

  // Verification on request: the CA of the test certificates is trusted.
  VosperSettings.VerifyTLS = true;
  // The same server is asked twice and only the CA file changes, so the certificate check alone
  // decides between the temporary error and success.
  VosperSettings.CAFile = Certs.File("rogue.pem");
  EXPECT_EQ(TVosperClient::QueryGALMembers("localhost:" + std::to_string(Known.Peer->Port()), "group@dist.test",
                                           Password, Members),
            mTempError);
  VosperSettings.CAFile = Certs.File("ca.pem");
  EXPECT_EQ(TVosperClient::QueryGALMembers("localhost:" + std::to_string(Known.Peer->Port()), "group@dist.test",
                                           Password, Members),
            mNoError);
  // TearDown does not touch these two fields, so the test sets them back itself.
  VosperSettings.VerifyTLS = false;
  VosperSettings.CAFile.clear();
}

TEST_F(VosperTest, DistributedDomainDecidesThroughVosper) {
  // The checks below store their results in this cache, which is closed again at the end of the
  // test.
  SMTPUnit::InitDistributedAccountCache(600, 0);
  TVosperPeer Known(Root, {"--udp", "known"});
  TVosperPeer Unknown(Root, {"--udp", "unknown"});
  ASSERT_TRUE(Known.Peer->Ok() && Unknown.Peer->Ok());
  StructureUnit::TDomainConfig D = Domain(StructureUnit::dtDistributed);
  D.Administrator.VerifyType = StructureUnit::dvtVosper;
  D.VosperPassword.Assign(Password);
  // The target field is a fixed character array holding the server list, separated by semicolons;
  // snprintf cuts a longer list and still ends it with a zero.
  std::snprintf(D.Domainto_Long, sizeof D.Domainto_Long, "%s;%s", Unknown.Peer->Entry().c_str(),
                Known.Peer->Entry().c_str());
  std::string Host;
  // The result is 2 when the address is accepted, 0 when it is unknown and 1 for a temporary
  // failure. Host receives the server that answered code 5, here the second in the list.
  EXPECT_EQ(SMTPUnit::CheckDistributedDomainInternal("", "<>", "<a@dist.test>", D, "dist.test", Host, nullptr), 2);
  EXPECT_EQ(Host, Known.Peer->Entry());
  std::snprintf(D.Domainto_Long, sizeof D.Domainto_Long, "%s", Unknown.Peer->Entry().c_str());
  EXPECT_EQ(SMTPUnit::CheckDistributedDomainInternal("", "<>", "<b@dist.test>", D, "dist.test", Host, nullptr), 0);
  std::string Cached = "x";
  // A refusal is cached too, as an entry with an empty host: the lookup succeeds and replaces the
  // "x".
  EXPECT_TRUE(SMTPUnit::ManageCacheDistributedAccount("b@dist.test", Cached, true));
  EXPECT_EQ(Cached, "");
  // Nobody answers: temporary for a distributed domain, accepted for a backup domain.
  VosperSettings.UDPTimeoutMs = 300;
  std::snprintf(D.Domainto_Long, sizeof D.Domainto_Long, "127.0.0.1:9");
  EXPECT_EQ(SMTPUnit::CheckDistributedDomainInternal("", "<>", "<c@dist.test>", D, "dist.test", Host, nullptr), 1);
  D.DomainType = StructureUnit::dtBackup;
  EXPECT_EQ(SMTPUnit::CheckDistributedDomainInternal("", "<>", "<c@dist.test>", D, "dist.test", Host, nullptr), 2);
  SMTPUnit::DoneDistributedAccountCache();
}

TEST_F(VosperTest, LocalGroupsCollectTheirRemoteMemberGroups) {
  testsupport::TTestCerts Certs;
  ASSERT_TRUE(Certs.Ok());
  SetDomains({"example.com", "dist.test"});
  const std::string Card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Far Team\r\nEND:VCARD\r\n";
  TVosperPeer Peer(Root, {"--udp", "unknown", "--gal", "known", "--gal-text", Card, "--tls", Certs.File("server.pem"),
                          Certs.File("server.key")});
  ASSERT_TRUE(Peer.Peer->Ok());
  StructureUnit::TDomainConfig D = Domain(StructureUnit::dtDistributed);
  D.Administrator.VerifyType = StructureUnit::dvtVosper;
  D.VosperPassword.Assign(Password);
  std::snprintf(D.Domainto_Long, sizeof D.Domainto_Long, "%s", Peer.Peer->Entry().c_str());
  WriteDomain("dist.test", D);
  // jane is the one member with an account here, which lets the checks below tell a local address
  // from a remote one in the same domain.
  Save("dist.test", accounts_test::MakeUser("jane"));
  TUserSetting G = accounts_test::MakeUser("team", "", StructureUnit::aaGroup);
  G.MailingListFile.Assign("team.txt");
  Save("dist.test", G);
  // The entries in brackets are groups. The first lies in the distributed domain itself, the
  // second in a foreign one that must not be asked.
  std::ofstream(CommandUnit::ConfigPath + "team.txt", std::ios::binary)
      << "jane@dist.test\n[far@dist.test]\n[elsewhere@other.org]\n";

  EXPECT_TRUE(IsLocalDomainUser("jane@dist.test"));
  EXPECT_FALSE(IsLocalDomainUser("far@dist.test"));  // a distributed domain: only accounts held here
  EXPECT_TRUE(IsLocalDomainUser("dist.test"));
  EXPECT_FALSE(IsLocalDomainUser("a@nowhere.test"));
  std::string Host;
  // The results differ by where the address belongs: 1 for an account held here, 0 for a domain
  // that is not set up, 3 when the remote server does not know it.
  EXPECT_EQ(RemoteDistributedDomainUser("jane@dist.test", Host), 1);
  EXPECT_EQ(RemoteDistributedDomainUser("a@nowhere.test", Host), 0);
  EXPECT_EQ(RemoteDistributedDomainUser("far@dist.test", Host), 3);  // the peer answers code 3

  std::string GAL;
  EXPECT_EQ(GetRemoteDistributedGALContents("jane@dist.test", GAL), 1);
  EXPECT_EQ(GetRemoteDistributedGALContents("far@dist.test", GAL), 2);
  EXPECT_EQ(GAL, Card);
  ASSERT_TRUE(GetLocalGroupRemoteGAL("team@dist.test", GAL));
  EXPECT_EQ(GAL, Card);  // only the remote group of the same domain
  // GAL still holds the card from the previous call, so the empty string below shows that it is
  // cleared even when there is nothing to fetch.
  EXPECT_TRUE(GetLocalGroupRemoteGAL("someone@example.com", GAL));  // not distributed: nothing to fetch
  EXPECT_EQ(GAL, "");
}

}  // namespace
}  // namespace smtp_test
