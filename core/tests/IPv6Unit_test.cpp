// IPv6 address records and texts: the text-to-address reader, the syntax
// test, reverse names, subnets and the system conversions.

#include "core/IPv6Unit.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <string>

#include "core/tests/DnsTestServers.h"

using namespace IPv6Unit;

namespace {

// Runs address texts through ConvertStringToIPv6 and compares the records field by field, then
// checks the functions that take or return such texts. Words prints the eight 16-bit fields in
// lower-case hexadecimal without shortening zero runs, so a misplaced gap shows in the failure
// text; ntohs is needed because the fields are in network byte order. The lookup test works
// through the global IPv6DNSServer, which decides what LookupIPv6NameAddress asks.
std::string Words(const TInAddr6& A) {
  std::string S;
  for (int I = 0; I < 8; ++I) {
    if (I) S += ':';
    char Buf[8];
    std::snprintf(Buf, sizeof Buf, "%x", ntohs(A.s_w[I]));
    S += Buf;
  }
  return S;
}

}  // namespace

// A double colon stands for as many zero fields as bring the total to eight: 1::2:3:4:5:6:7 names
// seven fields, so the gap is worth one.
TEST(IPv6Unit, TextToAddress) {
  const struct {
    const char* Text;
    const char* Words;
  } Cases[] = {
      {"fe80::1", "fe80:0:0:0:0:0:0:1"},
      {"::1", "0:0:0:0:0:0:0:1"},
      {"1::", "1:0:0:0:0:0:0:0"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"  2001:DB8::8:800:200C:417A ", "2001:db8:0:0:8:800:200c:417a"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1::2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7:8:9:10", "1:2:3:4:5:6:7:8"},  // fields past the eighth ignored
      {"1:zz:3", "1:0:3:0:0:0:0:0"},                 // not hexadecimal: 0, missing: 0
      {"12345::", "2345:0:0:0:0:0:0:0"},             // low 16 bits of a long field
      {"", "0:0:0:0:0:0:0:0"},
  };
  for (const auto& C : Cases) EXPECT_EQ(Words(ConvertStringToIPv6(C.Text)), C.Words) << C.Text;
}

TEST(IPv6Unit, IsIPv6AddressCountsColons) {
  EXPECT_TRUE(IsIPv6Address("::1"));
  // Two colons are enough, even though a:b:c is no complete address; the single colon of
  // mailhost:25 is not.
  EXPECT_TRUE(IsIPv6Address("a:b:c"));
  EXPECT_TRUE(IsIPv6Address("fe80::1%eth0"));
  EXPECT_FALSE(IsIPv6Address("10.0.0.1"));
  EXPECT_FALSE(IsIPv6Address("mailhost:25"));
  EXPECT_FALSE(IsIPv6Address(""));
}

TEST(IPv6Unit, ReverseNibbles) {
  EXPECT_EQ(ReverseIPv6(""), "");
  EXPECT_EQ(ReverseIPv6("fe80::1"), ReverseIPv6("fe80:0:0:0:0:0:0:1"));
  // Fields run from last to first, each padded to four digits: 8 is 0008, reversed 8.0.0.0.
  // Sixteen characters cover two fields, dots included.
  EXPECT_EQ(ReverseIPv6("1:2:3:4:5:6:7:8").substr(0, 16), "8.0.0.0.7.0.0.0.");
  EXPECT_EQ(ReverseIPv6("2001:db8::567:89ab"),
            "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2");
}

TEST(IPv6Unit, Subnets) {
  const struct {
    const char* IP;
    const char* Subnet;
    // Prefix length. The range starts at Subnet itself and ends where the bits after the prefix
    // are all ones, so 0 from ffff:: reaches only up from there.
    int Bits;
    bool Expected;
  } Cases[] = {
      {"fe80::5", "fe80::", 64, true},
      {"fe81::1", "fe80::", 64, false},
      {"fe80::ffff:ffff:ffff:ffff", "fe80::", 64, true},
      {"fe80:0:0:1::", "fe80::", 64, false},
      {"fe80::4", "fe80::5", 64, false},  // the pattern's address is the first of the range
      {"::1", "::1", 128, true},
      {"::2", "::1", 128, false},
      {"1::", "ffff::", 0, false},  // all ones from ffff:: on, no wrap
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff::", 0, true},
      {"::", "::", 0, true},
      {"::", "::", -3, true},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(IsIPv6Subnet(C.IP, C.Subnet, C.Bits), C.Expected) << C.IP << " in " << C.Subnet << "/" << C.Bits;
}

TEST(IPv6Unit, SystemConversions) {
  ASSERT_TRUE(InitIPv6Unit());
  EXPECT_TRUE(IPv6Init.load());
  EXPECT_EQ(ConvertAddrIn6ToString(ConvertStringToIPv6("fe80:0:0:0:0:0:0:1")), "fe80::1");
  EXPECT_EQ(ConvertAddrIn6ToString(ConvertStringToIPv6("::")), "::");
  TSockAddrIn6 SA{};
  SA.sin6_family = AF_INET6;
  // The port must not show up in the text, which holds the address alone.
  SA.sin6_port = htons(25);
  SA.sin6_addr = ConvertStringToIPv6("2001:db8::1");
  EXPECT_EQ(ConvertSockAddrIn6ToString(SA), "2001:db8::1");
  SA.sin6_family = 0;  // not an address the system can name
  EXPECT_EQ(ConvertSockAddrIn6ToString(SA), "");
}

TEST(IPv6Unit, NameLookupNeedsAServer) {
  const std::string Saved = IPv6DNSServer;
  // Without a server even localhost and a literal address are expected to give an empty text.
  IPv6DNSServer.clear();
  EXPECT_EQ(LookupIPv6NameAddress("localhost"), "");
  EXPECT_EQ(LookupIPv6NameAddress("::1"), "");
  // Only the first server is asked.
  dnstest::THostileResponder Server(dnstest::THostileMode::AAAA);
  ASSERT_TRUE(Server.Ok());
  IPv6DNSServer = Server.Entry() + ";10.0.0.1";
  EXPECT_EQ(LookupIPv6NameAddress("one.zt.test"), "::1");
  EXPECT_EQ(LookupIPv6NameAddress("zero.zt.test"), "");  // all zero counts as none
  IPv6DNSServer = Saved;
}
