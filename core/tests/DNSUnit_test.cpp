#include "core/DNSUnit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnit.h"
#include "core/DNSQueryUnit.h"
#include "core/IPHelper.h"
#include "core/tests/DnsTestServers.h"

using namespace DNSUnit;

namespace {

/// dnsmasq with the test zone, published as the shared settings for the
/// whole suite.
class DNSUnitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dnsmasq = new dnstest::TDnsmasq(
        "local=/zt.test/\nlocal=/in-addr.arpa/\n"
        "host-record=mail.zt.test,192.0.2.10\n"
        "host-record=v6.zt.test,2001:db8::1\n"
        "cname=alias.zt.test,mail.zt.test\n"
        "mx-host=zt.test,mail.zt.test,10\n"
        "mx-host=zt.test,backup.zt.test,20\n"
        "txt-record=zt.test,\"v=spf1 -all\"\n"
        "ptr-record=1.0.32.172.in-addr.arpa,far.zt.test\n"
        "srv-host=_sip._udp.zt.test,sip.zt.test,5060,10,20\n"
        "naptr-record=zt.test,100,10,\"U\",\"E2U+sip\",\"!^.*$!sip:info@zt.test!\",.\n"
        // Block lists: 127.0.0.2 is listed everywhere, 127.0.0.3 only on
        // bl.zt.test (with the TXT reason), 127.0.0.4 answers 127.0.0.4.
        "host-record=2.0.0.127.bl.zt.test,127.0.0.2\n"
        "txt-record=2.0.0.127.bl.zt.test,\"listed: see bl\"\n"
        "host-record=3.0.0.127.bl.zt.test,127.0.0.2\n"
        "host-record=2.0.0.127.wl.zt.test,127.0.0.2\n"
        "host-record=2.0.0.127.other.zt.test,127.0.0.2\n"
        "host-record=4.0.0.127.bl.zt.test,127.0.0.4\n");
  }
  static void TearDownTestSuite() {
    delete Dnsmasq;
    Dnsmasq = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(Dnsmasq->Ok()) << Dnsmasq->Log();
    dnstest::PublishDNSSettings(Dnsmasq->Entry(), true);
  }
  void TearDown() override { DNSQueryUnit::DoneDNSQueryUnit(); }

  static dnstest::TDnsmasq* Dnsmasq;
};

dnstest::TDnsmasq* DNSUnitTest::Dnsmasq = nullptr;

std::string Query(const std::string& Host, int32_t Type) {
  std::string Result;
  DNSGetQuery(Host, Type, Result);
  return Result;
}

}  // namespace

TEST_F(DNSUnitTest, AnswersAsText) {
  EXPECT_EQ(Query("mail.zt.test", 1), "192.0.2.10\r\n");
  EXPECT_EQ(Query("v6.zt.test", 28), "2001:db8::1\r\n");
  EXPECT_EQ(Query("alias.zt.test", 1), "mail.zt.test\r\n192.0.2.10\r\n") << "each line shows its own record";
  const std::string MX = Query("zt.test", 15);
  EXPECT_NE(MX.find("10 mail.zt.test\r\n"), std::string::npos) << MX;
  EXPECT_NE(MX.find("20 backup.zt.test\r\n"), std::string::npos) << MX;
  EXPECT_EQ(Query("zt.test", 16), "v=spf1 -all\r\n");
  EXPECT_EQ(Query("172.32.0.1", 12), "far.zt.test\r\n");
  EXPECT_EQ(Query("_sip._udp.zt.test", 33), "10 20 5060 sip.zt.test\r\n");
  EXPECT_EQ(Query("zt.test", 35), "100 10 U E2U+sip !^.*$!sip:info@zt.test! \r\n");
  EXPECT_EQ(Query("nx.zt.test", 1), "") << "a name error";
  EXPECT_EQ(Query("", 1), "");
}

TEST_F(DNSUnitTest, BlockListsHitsAndMisses) {
  ASSERT_TRUE(RegEx::InitRegExLib());
  std::string Server;
  // A miss on every zone.
  EXPECT_TRUE(CheckDNSBL("127.0.0.9", Server, "bl.zt.test\nother.zt.test\n", "", ""));
  EXPECT_EQ(Server, "");
  // A hit: the entry, or its note.
  EXPECT_FALSE(CheckDNSBL("127.0.0.3", Server, "# our lists\nother.zt.test\n\n bl.zt.test \n", "", ""));
  EXPECT_EQ(Server, "bl.zt.test");
  EXPECT_FALSE(CheckDNSBL("127.0.0.3", Server, "2:bl.zt.test;Listed by our own list\n", "", ""));
  EXPECT_EQ(Server, "Listed by our own list");
  // A TXT zone without a note reports the TXT text.
  EXPECT_FALSE(CheckDNSBL("127.0.0.2", Server, "bl.zt.test,1\n", "", ""));
  EXPECT_EQ(Server, "listed: see bl");
  // A TXT zone lists only what it has TXT records for.
  EXPECT_TRUE(CheckDNSBL("127.0.0.3", Server, "bl.zt.test,1\n", "", ""));
  // A white-list zone that lists the address ends the check.
  Server.clear();
  EXPECT_TRUE(CheckDNSBL("127.0.0.2", Server, "1:wl.zt.test\nbl.zt.test\n", "", ""));
  EXPECT_EQ(Server, "");
  // The answer must match MatchServer when it is given.
  EXPECT_TRUE(CheckDNSBL("127.0.0.4", Server, "bl.zt.test\n", "", "^127\\.0\\.0\\.2$"));
  EXPECT_FALSE(CheckDNSBL("127.0.0.2", Server, "bl.zt.test\n", "", "^127\\.0\\.0\\.2$"));
  // One zone to check, answered in the same sense: false when it lists the
  // address, true when not.
  EXPECT_FALSE(CheckDNSBL("127.0.0.2", Server, "", "other.zt.test", ""));
  EXPECT_TRUE(CheckDNSBL("127.0.0.3", Server, "", "other.zt.test", ""));
  EXPECT_FALSE(CheckDNSBL("127.0.0.3", Server, "", "bl.zt.test", ""));
  EXPECT_TRUE(CheckDNSBL("127.0.0.9", Server, "", "bl.zt.test", ""));
  EXPECT_TRUE(CheckDNSBL("", Server, "bl.zt.test", "", ""));
}

TEST_F(DNSUnitTest, ReverseNamesAndHostAddresses) {
  std::string PTR;
  // Private and loop-back addresses are answered without a query (the
  // server has no names for them).
  for (const char* IP : {"10.1.2.3", "127.0.0.1", "192.168.7.1", "172.16.0.1", "172.31.255.1"}) {
    EXPECT_TRUE(GetPTR(IP, PTR)) << IP;
    EXPECT_EQ(PTR, IP);
  }
  EXPECT_TRUE(GetPTR("172.32.0.1", PTR));
  EXPECT_EQ(PTR, "far.zt.test");
  EXPECT_FALSE(GetPTR("172.32.0.2", PTR)) << "a name error is a definite no";
  EXPECT_EQ(PTR, "");
  EXPECT_FALSE(GetPTR("", PTR));
  // No server answers: true with an empty name.
  DNSQueryUnit::GlobalDNSProperties->ServerCount = 0;
  DNSQueryUnit::GlobalDNSProperties->UseCache = false;
  EXPECT_TRUE(GetPTR("172.32.0.1", PTR));
  EXPECT_EQ(PTR, "");
  DNSQueryUnit::GlobalDNSProperties->ServerCount = 1;

  EXPECT_EQ(GetHostIP("mail.zt.test"), "192.0.2.10");
  EXPECT_EQ(GetHostIP("alias.zt.test"), "192.0.2.10");
  EXPECT_EQ(GetHostIP("nx.zt.test"), "");
  EXPECT_EQ(GetHostIP("localhost"), "127.0.0.1") << "from the hosts file";

  EXPECT_FALSE(IsLocalHost(""));
  EXPECT_FALSE(IsLocalHost("127.0.0.1")) << "loop-back is no adapter address";
  EXPECT_FALSE(IsLocalHost("mail.zt.test"));
  const std::string Own = StringUnit::StrIndex(IPHelper::GetLocalIPs(), 0, ';');
  if (!Own.empty()) {
    EXPECT_TRUE(IsLocalHost(Own));
  }
}

// A hostile server's names never bring a line break of their own into a
// caller's text (a Received header, a log line).
TEST_F(DNSUnitTest, ControlBytesOfAPeerAreEscaped) {
  dnstest::THostileResponder Evil(dnstest::THostileMode::ControlBytes);
  ASSERT_TRUE(Evil.Ok());
  DNSQueryUnit::GlobalDNSProperties->Server[0] = Evil.Entry();
  DNSQueryUnit::GlobalDNSProperties->UseCache = false;
  std::string PTR;
  EXPECT_TRUE(GetPTR("172.32.0.9", PTR));
  EXPECT_EQ(PTR, "evil\\013\\010X-Bad: 1.zt.test");
  EXPECT_EQ(Query("172.32.0.9", 12), "evil\\013\\010X-Bad: 1.zt.test\r\n");
  EXPECT_EQ(EscapeControlBytes(std::string("a\0b\x7f\x1f\x80 \\", 8)), "a\\000b\\127\\031\x80 \\");
}

TEST_F(DNSUnitTest, SRVRecordsByPriorityAndWeight) {
  dnstest::THostileResponder Server(dnstest::THostileMode::SRVSet);
  ASSERT_TRUE(Server.Ok());
  DNSQueryUnit::GlobalDNSProperties->Server[0] = Server.Entry();
  const std::string Lines = Query("_x._tcp.zt.test", 33);
  EXPECT_EQ(Lines, "20 100 2020 late.zt.test\r\n10 0 1000 first.zt.test\r\n30 0 3030 \r\n");
  const std::vector<TSRVRecord> Records = ParseSRVLines(Lines);
  ASSERT_EQ(Records.size(), 2u) << "a line without a target has too few fields";
  for (uint64_t R : {0ull, 1ull, 99ull, 12345678ull}) EXPECT_EQ(SelectSRVRecord(Records, R), 1) << R;

  // Of one priority, each record in proportion to its weight: weight 0
  // first, then the running sums (here 0, 30 and 40, of 41 values).
  const std::vector<TSRVRecord> Same = {{5, 30, 1, "c"}, {5, 0, 1, "a"}, {5, 10, 1, "b"}, {9, 99, 1, "z"}};
  struct {
    uint64_t Random;
    int Expected;
  } const Picks[] = {{0, 1}, {1, 0}, {30, 0}, {31, 2}, {40, 2}, {41, 1}, {72, 2}};
  for (const auto& P : Picks) EXPECT_EQ(SelectSRVRecord(Same, P.Random), P.Expected) << P.Random;
  // The root target alone says the service is not offered.
  EXPECT_EQ(SelectSRVRecord(ParseSRVLines("0 0 0 .\r\n"), 0), -1);
  EXPECT_EQ(SelectSRVRecord({}, 0), -1);
}

TEST(IPHelper, SystemDNSServersFromTheResolverFile) {
  const std::string Path = std::filesystem::temp_directory_path() / ("resolv" + std::to_string(getpid()));
  {
    std::ofstream F(Path);
    F << "# generated\nsearch zt.test\nnameserver 192.0.2.53\n; old\nnameserver\t::1 # local\n"
         "options ndots:2\nnameserver 192.0.2.54\n";
  }
  const std::string Saved = IPHelper::ResolvConfFileName;
  IPHelper::ResolvConfFileName = Path;
  EXPECT_TRUE(IPHelper::CheckIPHelper());
  EXPECT_EQ(IPHelper::GetSystemDNS(), "192.0.2.53;::1;192.0.2.54");
  IPHelper::ResolvConfFileName = Path + ".missing";
  EXPECT_EQ(IPHelper::GetSystemDNS(), "");
  IPHelper::ResolvConfFileName = Saved;
  std::filesystem::remove(Path);

  const std::string Local = IPHelper::GetLocalIPs();
  EXPECT_TRUE(Local.empty() || Local.back() == ';');
  EXPECT_EQ(Local.find("127.0.0.1;"), std::string::npos);
}
