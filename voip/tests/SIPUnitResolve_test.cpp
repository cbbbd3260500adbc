// Next hops through DNS SRV records and numbers retargeted through ENUM,
// against a dnsmasq of the test, and the readers of the answer lines.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "Components/Lib/RegEx.h"
#include "core/DNSQueryUnit.h"
#include "core/StructureUnit.h"
#include "core/tests/DnsTestServers.h"
#include "voip/SIPUnit.h"

namespace voip_test {
namespace {

using namespace SIPUnit;
using StructureUnit::MailServer;

// The zone: SRV records per transport, A records of the targets and the
// ENUM records of a few numbers under both trees.
const char* const Zone =
    "srv-host=_sip._udp.voip.test,udp1.voip.test,5070,10,50\n"
    "srv-host=_sip._udp.voip.test,udp2.voip.test,5071,10,50\n"
    "srv-host=_sip._udp.voip.test,backup.voip.test,5099,20,100\n"
    "srv-host=_sip._tcp.voip.test,tcp.voip.test,5072,10,0\n"
    "srv-host=_sips._tcp.voip.test,tls.voip.test,5073,10,0\n"
    "srv-host=_sips._tls.voip.test,wrong.voip.test,5099,10,0\n"
    "srv-host=_sip._udp.closed.test,.,0,0,0\n"
    "address=/udp1.voip.test/192.0.2.71\n"
    "address=/plain.voip.test/192.0.2.80\n"
    // +49 30 123: another service first, then two SIP rules of which the
    // lower preference wins.
    "naptr-record=3.2.1.0.3.9.4.e164.arpa,100,10,\"u\",\"E2U+mailto\",\"!^.*$!mailto:x@voip.test!\",.\n"
    "naptr-record=3.2.1.0.3.9.4.e164.arpa,100,20,\"u\",\"E2U+sip\",\"!^.*$!sip:second@voip.test!\",.\n"
    "naptr-record=3.2.1.0.3.9.4.e164.arpa,100,10,\"u\",\"E2U+sip\",\"!^\\\\+49(.*)$!sip:\\\\1@gw.voip.test!\",.\n"
    // +1 555 0100: only under the second tree.
    "naptr-record=0.0.1.0.5.5.5.1.enum.test,10,10,\"U\",\"E2U+sip\",\"!^.*$!SIP:help@voip.test;user=phone!\",.\n"
    // +44 20 7946: a rewrite that is not a SIP URI, and one that would
    // break the start line.
    "naptr-record=6.4.9.7.0.2.4.4.e164.arpa,10,10,\"u\",\"E2U+sip\",\"!^.*$!tel:+44207946!\",.\n"
    "naptr-record=6.4.9.7.0.2.4.4.e164.arpa,10,20,\"u\",\"E2U+sip\",\"!^.*$!sip:a@b SIP/2.0!\",.\n";

// Gives each test a query setup that points at one dnsmasq shared by the whole suite. The lookups
// and the SIP routines read global settings, so SetUp saves the ones it or a test changes and
// TearDown puts them back. The parser tests at the end work on plain strings and do without this
// fixture.
class SIPResolveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Dns = std::make_unique<dnstest::TDnsmasq>(Zone); }
  // Destroys the server object right after the last test of the suite instead of leaving it to
  // static destruction at program exit.
  static void TearDownTestSuite() { Dns.reset(); }
  void SetUp() override {
    ASSERT_TRUE(Dns->Ok()) << Dns->Log();
    // ENUM rewrites run regular expressions, so the library must be ready before a test body
    // starts; the rewrite test further down does this for itself.
    ASSERT_TRUE(RegEx::InitRegExLib());
    DNSQueryUnit::ProcessTimeOut(true);
    auto* P = new DNSQueryUnit::TDNSQueryProperties();
    P->Retry = 1;
    P->Timeout = 2;
    P->Server[0] = Dns->Entry();
    P->ServerCount = 1;
    // Assigned only after the server entry and its count are filled in, since lookups take their
    // server from this global.
    DNSQueryUnit::GlobalDNSProperties = P;
    // The whole record is copied, so a test may change any of its fields and not only
    // SIPDNSEnabled.
    Saved = std::make_unique<StructureUnit::TMailServer>(MailServer);
    SavedTree = SIPENUMSecondTree;
    SIPENUMSecondTree = "enum.test";
  }
  void TearDown() override {
    DNSQueryUnit::DoneDNSQueryUnit();
    MailServer = *Saved;
    SIPENUMSecondTree = SavedTree;
    // Set back to a fixed value, not a saved one; the ENUM test turns it on at its end.
    SIPProxyOnly = false;
  }
  // Static because GoogleTest builds a new fixture object for each test, while the server has to
  // last for all of them.
  static std::unique_ptr<dnstest::TDnsmasq> Dns;
  std::unique_ptr<StructureUnit::TMailServer> Saved;
  std::string SavedTree;
};
std::unique_ptr<dnstest::TDnsmasq> SIPResolveTest::Dns;

// A usable SRV record gives "target:port"; otherwise the host comes back as it was given. The
// transport name must be in capitals, so "udp" finds nothing, and an address literal is returned
// unchanged with or without a port. Port 5099 marks zone records that must not be chosen: the
// "_sips._tls" one and the backup with the higher priority number.
TEST_F(SIPResolveTest, NextHopThroughSRV) {
  struct {
    const char* Host;
    const char* Prot;
    const char* Expected;
  } const Cases[] = {
      {"voip.test", "TCP", "tcp.voip.test:5072"},
      {"voip.test", "TLS", "tls.voip.test:5073"},  // "_sips._tcp."
      {"voip.test", "SCTP", "voip.test"},
      {"voip.test", "udp", "voip.test"},
      {"none.voip.test", "UDP", "none.voip.test"},
      {"closed.test", "UDP", "closed.test"},  // the service is not offered
      {"192.0.2.5:5080", "UDP", "192.0.2.5:5080"},
      {"192.0.2.5", "TCP", "192.0.2.5"},
  };
  for (const auto& C : Cases) EXPECT_EQ(SIPCheckDNSHost(C.Host, C.Prot), C.Expected) << C.Host << " " << C.Prot;
  // Priority first; within it, by weight, so both records are used.
  std::set<std::string> Seen;
  // One draw shows only one of the two targets. With equal weights of 50, the chance that 200
  // draws all hit the same one is about 2 in 2 to the power of 200, and the loop ends as soon as
  // both were seen. Had the backup been drawn, it would be in the set and the comparison would
  // fail.
  for (int I = 0; I < 200 && Seen.size() < 2; ++I) Seen.insert(SIPCheckDNSHost("voip.test", "UDP"));
  EXPECT_EQ(Seen, (std::set<std::string>{"udp1.voip.test:5070", "udp2.voip.test:5071"}));
}

// The setting changes what kind of text comes back: an IP address, or nothing, with SRV lookups
// off, and a host name with them on.
TEST_F(SIPResolveTest, HostIPWithAndWithoutSRV) {
  MailServer.SIPDNSEnabled = false;
  EXPECT_EQ(SIPGetHostIP("plain.voip.test"), "192.0.2.80");
  EXPECT_EQ(SIPGetHostIP("192.0.2.9"), "192.0.2.9");
  EXPECT_EQ(SIPGetHostIP("none.voip.test"), "");
  MailServer.SIPDNSEnabled = true;
  // This name has an A record but no SRV record, so with the setting on it comes back unresolved.
  EXPECT_EQ(SIPGetHostIP("plain.voip.test"), "plain.voip.test");
  // Kept in a variable because each call may pick the other target; both comparisons must look at
  // the same draw. The port of the record, 5070 or 5071, is not part of the result.
  const std::string Hop = SIPGetHostIP("voip.test");
  EXPECT_TRUE(Hop == "udp1.voip.test" || Hop == "udp2.voip.test") << Hop;
}

// Builds a request whose start line and URIAddress name the same number. The parameter
// ";user=phone" is only in the start line, so a test can see whether it survives a new target.
// SIPUpdateHost derives Host from URIAddress and must therefore run after that is set.
TSIPInfo Request(const std::string& Number) {
  TSIPInfo Info;
  Info.URIAddress = Number + "@pbx.test";
  Info.Data = "INVITE sip:" + Info.URIAddress + ";user=phone SIP/2.0\r\nCall-ID: 1\r\n\r\n";
  SIPUpdateHost(Info);
  return Info;
}

TEST_F(SIPResolveTest, ENUMRetargetsANumber) {
  struct {
    const char* Number;
    bool Result;
    const char* URIAddress;
    // Null means the row doesn't state a start line. After a success only the address is then
    // checked; after a refusal the whole message is compared with its earlier text.
    const char* StartLine;
  } const Cases[] = {
      {"+4930123", true, "30123@gw.voip.test", "INVITE sip:30123@gw.voip.test;user=phone SIP/2.0"},
      {"004930123", true, "30123@gw.voip.test", "INVITE sip:30123@gw.voip.test;user=phone SIP/2.0"},
      {"+49-30-123", true, "30123@gw.voip.test", "INVITE sip:30123@gw.voip.test;user=phone SIP/2.0"},
      // The second tree; the replacement brings its own parameter.
      {"+15550100", true, "help@voip.test", "INVITE sip:help@voip.test;user=phone SIP/2.0"},
      {"04930123", false, "04930123@pbx.test", nullptr},
      {"+12", false, "+12@pbx.test", nullptr},
      {"+44207946", false, "+44207946@pbx.test", nullptr},  // no SIP URI comes out
      {"+49301x23", false, "+49301x23@pbx.test", nullptr},
      {"+49.30.123.", true, "30123@gw.voip.test", nullptr},
      {"+4930124", false, "+4930124@pbx.test", nullptr},
  };
  for (const auto& C : Cases) {
    TSIPInfo Info = Request(C.Number);
    // A refused number must leave the message exactly as it was, not just its start line.
    const std::string Before = Info.Data;
    EXPECT_EQ(SIPProcessENUM(Info), C.Result) << C.Number;
    EXPECT_EQ(Info.URIAddress, C.URIAddress) << C.Number;
    if (C.StartLine) {
      EXPECT_EQ(Info.Data.substr(0, Info.Data.find("\r\n")), C.StartLine) << C.Number;
    } else if (!C.Result) {
      EXPECT_EQ(Info.Data, Before) << C.Number;
    }
  }
  TSIPInfo Info = Request("+4930123");
  // The same number succeeded in the table, so the refusal comes from the lack of a domain alone.
  Info.URIAddress = "+4930123";  // no domain
  EXPECT_FALSE(SIPProcessENUM(Info));
  SIPProxyOnly = true;
  // Built anew because the address above lost its domain; with a complete request, only the
  // SIPProxyOnly flag can explain the refusal.
  Info = Request("+4930123");
  EXPECT_FALSE(SIPProcessENUM(Info));
}

// Fields are separated by single blanks, so two in a row mean empty flags, while the expression
// runs to its closing delimiter and may hold blanks itself. A line whose order is no number, or
// which ends too early, is skipped without ending the scan. The last line counts even without a
// line feed.
TEST(SIPUnitAnswers, NAPTRLines) {
  const auto R = ParseNAPTRLines(
      "100 10 u E2U+sip !^.*$!sip:a b@c! .\r\n"
      "100 20  E2U+sip !x!y! next.example.\r\n"
      "x 10 u E2U+sip !a!b! .\r\n"
      "100 10 u E2U+sip\r\n"
      "\r\n"
      "7 8 U e2u+SIP /a/b/ .");
  ASSERT_EQ(R.size(), 3u);
  EXPECT_EQ(R[0].RegExp, "!^.*$!sip:a b@c!");
  EXPECT_EQ(R[0].Replacement, ".");
  EXPECT_EQ(R[1].Flags, "");
  EXPECT_EQ(R[1].Preference, 20);
  EXPECT_EQ(R[1].Replacement, "next.example.");
  EXPECT_EQ(R[2].Order, 7);
  // The survivors are sorted by order, so the record with 7 comes before the one with 100 although
  // it was read last. The flag and the service name match in either case.
  const auto Sel = SelectENUMRecords(R);
  ASSERT_EQ(Sel.size(), 2u);  // the one without the terminal flag goes
  EXPECT_EQ(Sel[0].Order, 7);
  EXPECT_EQ(Sel[1].Order, 100);

  std::string Many;
  for (int I = 0; I < 1000; ++I) Many += "1 1 u E2U+sip !a!b! .\n";
  // All 1000 lines are well formed, so only the cap can make the list shorter.
  EXPECT_EQ(ParseNAPTRLines(Many).size(), kMaxNAPTRRecords);
}

// The first character of the expression is its delimiter and must occur three times. A digit can't
// serve as one, the pattern must not be empty, and after the last delimiter "i" is accepted while
// "junk" is refused.
TEST(SIPUnitAnswers, NAPTRRegExpAndRewrite) {
  ASSERT_TRUE(RegEx::InitRegExLib());
  struct {
    const char* RegExp;
    bool Ok;
    const char* Pattern;
    const char* Replacement;
  } const Splits[] = {
      {"!^.*$!sip:info@example.com!", true, "^.*$", "sip:info@example.com"},
      {"/^\\+(.*)$/sip:\\1@example.com/i", true, "^\\+(.*)$", "sip:\\1@example.com"},
      {"!^.*$!sip:x!junk", false, "", ""},
      {"1^.*1sip:x1", false, "", ""},
      {"!^.*$!sip:x", false, "", ""},
      {"!!sip:x!", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& C : Splits) {
    std::string P, Rp;
    EXPECT_EQ(SplitNAPTRRegExp(C.RegExp, P, Rp), C.Ok) << C.RegExp;
    // The output strings are compared only after a success; this test promises nothing about them
    // after a refusal.
    if (C.Ok) {
      EXPECT_EQ(P, C.Pattern) << C.RegExp;
      EXPECT_EQ(Rp, C.Replacement) << C.RegExp;
    }
  }
  // For +4930123 the first rule captures "30123" and puts it in place of \1. The scheme is written
  // in lower case. An empty result stands for no match, for another scheme, and for a rewrite with
  // a blank, a control byte or angle brackets, since the text would end up in a start line.
  struct {
    const char* RegExp;
    const char* Expected;
  } const Rewrites[] = {
      {"!^\\+49(.*)$!sip:\\1@gw.example!", "sip:30123@gw.example"},
      {"!^.*$!SIPS:bob@example.com!", "sips:bob@example.com"},
      {"!^.*$!mailto:bob@example.com!", ""},
      {"!^\\+1!sip:x@y!", ""},
      {"!^.*$!sip:<bob>@example.com!", ""},
      {"!^.*$!sip:bob@example.com\x01!", ""},
      {"!^.*$!sip:bob@example.com x!", ""},
  };
  for (const auto& C : Rewrites) {
    TNAPTRRecord R;
    R.RegExp = C.RegExp;
    EXPECT_EQ(ApplyENUMRecord(R, "+4930123"), C.Expected) << C.RegExp;
  }
  // Takes the digits without the plus sign, reverses them and puts a dot after each one, ahead of
  // the tree's name.
  EXPECT_EQ(ENUMDomain("4930123", "e164.arpa"), "3.2.1.0.3.9.4.e164.arpa");
}

}  // namespace
}  // namespace voip_test
