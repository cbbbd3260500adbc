// Request URIs, addresses, branches, tags and dial-plan pattern matching.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Components/Lib/RegEx.h"
#include "voip/SIPUnit.h"

namespace voip_test {
namespace {

using namespace SIPUnit;

// Checks how request URIs and addresses are read, rewritten and matched, and how tags and branches
// are made from them. Most tests start from the INVITE below and change copies of it. A TSIPInfo
// ties together the message text, the URIAddress and the Host taken from that address; the
// routines that set a new target have to keep these in step, so the tests compare them after a
// call. Tests that use regular expressions initialise that library first.
const std::string Invite =
    "INVITE sip:+4930123@example.com;user=phone SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKabc\r\n"
    "From: \"Alice\" <sip:alice@example.com>;tag=11\r\n"
    "To: <sip:+4930123@example.com;user=phone>\r\n"
    "Call-ID: c1@192.0.2.10\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.10:5060>\r\n"
    "Content-Length: 0\r\n\r\n";

// The address is a parameter of its own and is not read from the message, so a test can pass one
// that differs and see whether a routine overwrites it. Host is derived last, from that address.
TSIPInfo InfoFor(const std::string& Data, const std::string& URIAddress) {
  TSIPInfo Info;
  Info.Data = Data;
  Info.URIAddress = URIAddress;
  SIPUpdateHost(Info);
  return Info;
}

// Length and alphabet are checked inside the loop, and uniqueness by the size of the set, which
// would fall below 200 with a single repeat.
TEST(SIPUnitURI, TagsAreRandomAndHex) {
  std::set<std::string> Seen;
  for (int I = 0; I < 200; ++I) {
    const std::string Tag = SIPGetTag();
    ASSERT_EQ(Tag.size(), 16u);
    ASSERT_EQ(Tag.find_first_not_of("0123456789abcdef"), std::string::npos) << Tag;
    Seen.insert(Tag);
  }
  // Calls within the same second never share a tag.
  EXPECT_EQ(Seen.size(), 200u);
}

// Works on a copy, so the shared INVITE stays intact. SIPSetResponse swaps the start line whatever
// it says, so it serves for requests as well.
std::string WithStartLine(const std::string& Data, const std::string& Line) {
  std::string D = Data;
  SIPSetResponse(D, Line);
  return D;
}

// The branch is computed from the request instead of being drawn at random, so a CANCEL sent later
// gets the branch of the INVITE it cancels without a stored value. Each fork has its own request
// URI and so gets its own branch.
TEST(SIPUnitURI, BranchPerForkAndReproducibleForItsCancel) {
  const std::string Fork1 = WithStartLine(Invite, "INVITE sip:bob@192.0.2.21:5062;transport=udp SIP/2.0");
  const std::string Fork2 = WithStartLine(Invite, "INVITE sip:bob@192.0.2.22 SIP/2.0");
  // Differs from the first fork in its method and lacks the ";transport=udp" parameter. Neither
  // may count, or the CANCEL would not match its INVITE.
  std::string Cancel1 = WithStartLine(Invite, "CANCEL sip:bob@192.0.2.21:5062 SIP/2.0");
  SIPReplaceHeader(Cancel1, "CSeq: ", "1 CANCEL", true, false);
  const std::string B1 = SIPGetBranchID(Fork1), B2 = SIPGetBranchID(Fork2);
  for (const std::string& B : {B1, B2}) {
    ASSERT_EQ(B.rfind("z9hG4bK", 0), 0u);
    // Seven characters for the prefix that RFC 3261 prescribes, then 32 hex digits, 39 in all.
    EXPECT_EQ(B.size(), 7u + 32u);
    EXPECT_EQ(B.find_first_not_of("0123456789abcdef", 7), std::string::npos) << B;
  }
  EXPECT_NE(B1, B2);
  EXPECT_NE(B1, "z9hG4bKabc");  // never the upstream branch itself
  EXPECT_EQ(SIPGetBranchID(Cancel1), B1);
  // The forking code names the fork's target for a text with another URI.
  EXPECT_EQ(SIPGetBranchID(Invite, "sip:bob@192.0.2.21:5062;transport=udp"), B1);
  // Angle brackets and the case of the user part make no difference to the branch.
  EXPECT_EQ(SIPGetBranchID(Invite, "<sip:BOB@192.0.2.22>"), B2);

  // Without an upstream branch: the dialog keys, the method of an INVITE
  // transaction counting as one.
  std::string Plain = Invite;
  // With its only Via line gone, the message has no upstream branch and the other keys must do.
  SIPRemoveHeader(Plain, "Via: ", false, false);
  std::string PlainAck = WithStartLine(Plain, "ACK sip:+4930123@example.com SIP/2.0");
  SIPReplaceHeader(PlainAck, "CSeq: ", "1 ACK", true, false);
  std::string PlainBye = Plain;
  SIPReplaceHeader(PlainBye, "CSeq: ", "2 BYE", true, false);
  // An ACK counts as INVITE here, both in the start line and in CSeq; the BYE below has another
  // method and number and must differ.
  EXPECT_EQ(SIPGetBranchID(Plain), SIPGetBranchID(PlainAck));
  EXPECT_NE(SIPGetBranchID(Plain), SIPGetBranchID(PlainBye));
  // Unrelated transactions do not collide (the digest is not summed).
  std::set<std::string> Branches;
  // These requests differ only in the CSeq number, so each branch has to depend on it.
  for (int I = 0; I < 2000; ++I) {
    std::string D = "OPTIONS sip:x@example.com SIP/2.0\r\nCSeq: " + std::to_string(I) + " OPTIONS\r\n\r\n";
    Branches.insert(SIPGetBranchID(D));
  }
  EXPECT_EQ(Branches.size(), 2000u);
  // Runs of blanks in the start line don't change the result.
  EXPECT_EQ(SIPGetBranchID("OPTIONS  sip:x  SIP/2.0\r\n\r\n"), SIPGetBranchID("OPTIONS sip:x SIP/2.0\r\n\r\n"));
}

// Statuses from 400 to 699 are errors. Schemes are recognised in lower case only, and a text that
// does not start with one gets "sip:" put in front.
TEST(SIPUnitURI, StatusSchemesAndFormats) {
  for (const int S : {400, 404, 599, 600, 699}) EXPECT_TRUE(SIPIsStatusError(S)) << S;
  for (const int S : {100, 200, 399, 700, 0, -400}) EXPECT_FALSE(SIPIsStatusError(S)) << S;
  EXPECT_TRUE(SIPIsProtocolURI("sip:a@b"));
  EXPECT_TRUE(SIPIsProtocolURI("sips:a@b"));
  EXPECT_FALSE(SIPIsProtocolURI("SIP:a@b"));
  EXPECT_FALSE(SIPIsProtocolURI("tel:+1"));
  EXPECT_EQ(SIPFormatURI("a@b", false), "sip:a@b");
  EXPECT_EQ(SIPFormatURI("sips:a@b", true), "<sips:a@b>");
  // The check looks at the very first characters, so a text that is already in brackets counts as
  // having no scheme. Callers should pass the bare address.
  EXPECT_EQ(SIPFormatURI("<sip:a@b>", true), "sip:<sip:a@b>");
  EXPECT_EQ(SIPFormatURI("SIP:a@b", false), "sip:SIP:a@b");
}

// RemoveProtocol also drops the port and what follows unless KeepPort is set; without
// RemoveProtocol the port stays, and FirstItem alone decides whether the parameters go. In
// "<sip:a@b" the bracket is never closed, so the text is not unwrapped, "<sip:" is not taken for a
// scheme, and the cut at the first colon leaves "<sip".
TEST(SIPUnitURI, FilterAddressCases) {
  struct {
    const char* Addr;
    bool RemoveProtocol, KeepPort, FirstItem;
    const char* Expected;
  } const Cases[] = {
      {"\"Bob\" <sip:bob@biloxi.com:5070;transport=tcp>", true, false, false, "bob@biloxi.com"},
      {"\"Bob\" <sip:bob@biloxi.com:5070;transport=tcp>", true, true, true, "bob@biloxi.com:5070"},
      {"\"Bob\" <sip:bob@biloxi.com:5070;transport=tcp>", false, false, false, "sip:bob@biloxi.com:5070;transport=tcp"},
      {"\"Bob\" <sip:bob@biloxi.com:5070;transport=tcp>", false, false, true, "sip:bob@biloxi.com:5070"},
      {"sips:carol@chicago.com;tag=5", true, true, true, "carol@chicago.com"},
      {"carol@chicago.com:5060;tag=5", true, false, false, "carol@chicago.com"},
      {"carol@chicago.com:5060;tag=5", false, false, false, "carol@chicago.com:5060;tag=5"},
      {"<sip:a@b", true, false, false, "<sip"},
      {"a > b <", false, false, false, "a > b <"},
      {"", true, true, true, ""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(SIPFilterAddress(C.Addr, C.RemoveProtocol, C.KeepPort, C.FirstItem), C.Expected) << C.Addr;
}

TEST(SIPUnitURI, UpdateURIRetargetsTheStartLine) {
  struct {
    const char* Target;
    bool KeepFlags;
    bool WithInfo;
    const char* URI;
    const char* URIAddress;
  } const Cases[] = {
      {"bob@biloxi.com:5080", true, true, "sips:bob@biloxi.com:5080;user=phone", "bob@biloxi.com"},
      {"sip:bob@biloxi.com;transport=tcp", true, true, "sip:bob@biloxi.com;transport=tcp", "bob@biloxi.com"},
      {"bob@biloxi.com", false, true, "sips:bob@biloxi.com", "bob@biloxi.com"},
      {"bob@biloxi.com", true, false, "sip:bob@biloxi.com;user=phone", "unchanged"},
  };
  for (const auto& C : Cases) {
    TSIPInfo Info = InfoFor(Invite, "unchanged");
    Info.SIP = "sips:";
    // A string apart from Info.Data, as the routine rewrites the text passed to it and uses Info
    // only for the scheme and the address. Without Info, URIAddress must still read "unchanged".
    std::string Data = Invite;
    EXPECT_EQ(SIPUpdateURI(Data, C.Target, C.KeepFlags, C.WithInfo ? &Info : nullptr), C.URI) << C.Target;
    EXPECT_EQ(Data.substr(0, Data.find("\r\n")), "INVITE " + std::string(C.URI) + " SIP/2.0") << C.Target;
    EXPECT_EQ(Info.URIAddress, C.URIAddress) << C.Target;
  }
  // The start line is put together anew, so repeated and trailing blanks are gone afterwards.
  std::string Spaced = "INVITE   sip:a@b;x=1    SIP/2.0  \r\n\r\n";
  EXPECT_EQ(SIPUpdateURI(Spaced, "c@d", true, nullptr), "sip:c@d;x=1");
  EXPECT_EQ(Spaced, "INVITE sip:c@d;x=1 SIP/2.0\r\n\r\n");
}

TEST(SIPUnitURI, UpdateContactHostAndDomain) {
  // The added contact is in compact form. Reading all Contact lines after the update shows a
  // single value, so both old ones were replaced.
  TSIPInfo Info = InfoFor(Invite + "m: <sip:second@x>\r\n", "+4930123@example.com");
  SIPUpdateContact(Info, "");
  EXPECT_EQ(SIPGetHeader(Info.Data, "Contact: ", false, false), "<sip:alice@example.com>\r\n");
  Info.Response = true;
  SIPUpdateContact(Info, "<sip:gw@10.0.0.1>");
  EXPECT_EQ(SIPGetHeader(Info.Data, "Contact: ", false, false), "<sip:gw@10.0.0.1>\r\n");
  Info.Data = "SIP/2.0 200 OK\r\nTo: <sip:bob@b;user=phone>;tag=5\r\n\r\n";
  SIPUpdateContact(Info, "");
  EXPECT_EQ(Info.Data, "SIP/2.0 200 OK\r\nTo: <sip:bob@b;user=phone>;tag=5\r\n\r\n");  // no Contact: untouched

  EXPECT_EQ(Info.Host, "example.com");
  // An address without "@" becomes the host as a whole.
  Info.URIAddress = "nobody";
  SIPUpdateHost(Info);
  EXPECT_EQ(Info.Host, "nobody");

  struct {
    const char* Address;
    bool WithInfo;
    const char* Domain;
    const char* Expected;
  } const Cases[] = {
      {"bob@gw@Example.ORG", false, "", "bob@Example.ORG"},
      {"bob@a@b@c.org", false, "", "bob@c.org"},
      {"200", true, "ignored", "200@example.com"},
      {"200", false, "pbx.local", "200@pbx.local"},
      {"bob@x.org", false, "pbx.local", "bob@x.org"},
      {"", false, "pbx.local", ""},
  };
  // The domain lent from here comes out as example.com, in lower case and without port or
  // parameters, while a domain the address already has keeps its case.
  TSIPInfo Upper = InfoFor(Invite, "sip:+4930123@EXAMPLE.com:5060;user=phone");
  for (const auto& C : Cases) {
    std::string A = C.Address;
    SIPCheckDomain(A, C.WithInfo ? &Upper : nullptr, C.Domain);
    EXPECT_EQ(A, C.Expected) << C.Address;
  }
  // A request URI with two "@" lends the domain after the last one, so the
  // completed address has one "@" (found by fuzzing).
  TSIPInfo Two = InfoFor(Invite, "sw@gw@example.org");
  std::string A = "0;9";
  SIPCheckDomain(A, &Two, "");
  EXPECT_EQ(A, "0;9@example.org");
}

// A rewrite has to show in four places: the return value, URIAddress, Host and the start line. Row
// by row, a replacement without a domain gets the old one, and $1 stands for the first group of
// the pattern.
TEST(SIPUnitURI, ReplaceAddressCases) {
  ASSERT_TRUE(RegEx::InitRegExLib());
  struct {
    const char* Name;
    const char* URIAddress;
    const char* Replace;
    const char* Pattern;
    TSIPRegex Regex;
    // Cuts as many characters as the pattern has, from the start or the end of the user part.
    // "0;9" has three, so 0301234 becomes 1234. A suffix as long as the user part is not cut,
    // which would leave nothing before the "@".
    bool StripNumber;
    const char* Expected;
  } const Cases[] = {
      {"strip the outside-line prefix", "0301234@example.com", "", "0", siprStarts, true, "301234@example.com"},
      {"strip a suffix of the user part", "301234@example.com", "", "34", siprEnds, true, "3012@example.com"},
      {"a suffix as long as the user part stays", "34@example.com", "", "34", siprEnds, true, "34@example.com"},
      {"a list counts whole", "0301234@example.com", "", "0;9", siprStarts, true, "1234@example.com"},
      {"plain replacement gets the domain", "100@example.com", "200", "100", siprEquals, false, "200@example.com"},
      {"groups", "0049301234@example.com", "+$1@gw.example.net", "^00([0-9]+)@", siprMatches, false,
       "+49301234@gw.example.net"},
      {"no match keeps the address", "100@example.com", "x$1", "^9(.*)", siprMatches, false, "100@example.com"},
      {"other modes cut nothing", "100@example.com", "", "1", siprContains, true, "100@example.com"},
  };
  for (const auto& C : Cases) {
    TSIPInfo Info = InfoFor(Invite, C.URIAddress);
    EXPECT_EQ(SIPReplaceAddress(Info, C.Replace, C.Pattern, C.Regex, C.StripNumber), C.Expected) << C.Name;
    EXPECT_EQ(Info.URIAddress, C.Expected) << C.Name;
    EXPECT_EQ(Info.Host, std::string(C.Expected).substr(std::string(C.Expected).find('@') + 1)) << C.Name;
    // Holds even when nothing matched: the INVITE names +4930123, yet the start line then carries
    // the row's own address, so it is written from URIAddress in each case.
    EXPECT_EQ(Info.Data.substr(0, Info.Data.find("\r\n")),
              "INVITE sip:" + std::string(C.Expected) + ";user=phone SIP/2.0")
        << C.Name;
  }
}

// The pattern is a list separated by semicolons, and one fitting element is enough. An element
// with "@" is compared with the whole address, one without it with the trimmed user part, and case
// counts. A regular expression sees the whole address, and one that doesn't compile matches
// nothing. An empty element can equal an empty user part but is no prefix of "123".
TEST(SIPUnitURI, URIMatchCases) {
  ASSERT_TRUE(RegEx::InitRegExLib());
  struct {
    const char* Item;
    const char* Pattern;
    TSIPRegex Regex;
    bool Expected;
  } const Cases[] = {
      {"123@example.com", "1234", siprEnds, false},
      {"123@example.com", "23", siprEnds, true},
      {"123@example.com", "100;123", siprEquals, true},
      {"123@example.com", "100;124", siprEquals, false},
      {"123@example.com", "123@example.com", siprEquals, true},
      {"123@example.com", "123@EXAMPLE.com", siprEquals, false},
      {"123@example.com", "12", siprStarts, true},
      {"123@example.com", "@example", siprContains, true},
      {"123@example.com", "example", siprContains, false},  // compared with the user part
      {"123@example.com", ";", siprStarts, false},
      {"@example.com", ";", siprEquals, true},  // an empty element equals an empty user part
      {"123@example.com", "", siprContains, false},
      {"123@example.com", "^1[0-9]{2}@", siprMatches, true},
      {"123@example.com", "^2", siprMatches, false},
      {"123@example.com", "([", siprMatches, false},
      {" 123 @example.com", "123", siprEquals, true},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(SIPURIMatch(C.Item, C.Pattern, C.Regex, false), C.Expected) << C.Item << " ~ " << C.Pattern;
  // Without a registrar nothing is registered.
  EXPECT_TRUE(SIPURIMatch("123@example.com", "123", siprEquals, true));
}

}  // namespace
}  // namespace voip_test
