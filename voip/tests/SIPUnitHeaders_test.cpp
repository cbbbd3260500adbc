// Reading headers and their parameters from SIP message text, the start
// line, and the messages of the RFC 4475 torture tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "voip/SIPUnit.h"

namespace voip_test {
namespace {

using namespace SIPUnit;
using namespace std::string_literals;

// Hands literal SIP messages to the SIPUnit header routines and compares the text they return, or
// leave in the message, byte for byte. The readers take a message and a header name that ends in
// colon and blank; a value read this way can go on to the parameter reader or the address filter,
// as the torture test does. The editing routines change the string they are given, so the table
// tests hand them a fresh copy for each row. The message below is shared by the first two tests.
// Its last line has no line feed, and the expectations for Subject depend on that.
const std::string TwoVias =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds, SIP/2.0/UDP p2.example.com\r\n"
    "via:SIP/2.0/TCP p3.example.com;received=10.1.1.1\r\n"
    "CONTACT:<sip:alice@pc33.atlanta.example.com>\r\n"
    "Contact : <sip:ignored@example.com>\r\n"
    "f: \"Alice, Smith\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Max-Forwards: 70\r\n"
    "Subject: no line feed follows";

// Names match in any case, so "via:" answers for "Via: ". The step from a long name to its compact
// form is stricter: "From: " finds the "f:" line, "from: " does not. No match and an unfinished
// line both give an empty string, so a caller can't tell them apart.
TEST(SIPUnitHeaders, GetHeaderCases) {
  struct {
    const char* Name;
    std::string Data;
    // The blank after the colon belongs to the name as asked for, but the message need not have
    // it: "Contact: " finds "CONTACT:<sip:...".
    const char* Item;
    // First stops at the first matching line and returns its value without a line end; otherwise
    // the values of the matching lines are joined, with CR LF after each. MultiItem cuts the value
    // at the first comma outside double quotes, so two Via hops become one while "Alice, Smith"
    // stays whole.
    bool First, MultiItem;
    const char* Expected;
  } const Cases[] = {
      {"first line value", TwoVias, "Via: ", true, false,
       "SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds, SIP/2.0/UDP p2.example.com"},
      {"first hop only", TwoVias, "Via: ", true, true, "SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds"},
      {"every line with CR LF", TwoVias, "Via: ", false, false,
       "SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds, SIP/2.0/UDP p2.example.com\r\n"
       "SIP/2.0/TCP p3.example.com;received=10.1.1.1\r\n"},
      {"capitals and no blank after the colon", TwoVias, "Contact: ", true, false,
       "<sip:alice@pc33.atlanta.example.com>"},
      {"a blank before the colon is another name", "S\r\nContact : <sip:a@b>\r\n\r\n", "Contact: ", true, false, ""},
      {"compact form under the long name", TwoVias, "From: ", true, false,
       "\"Alice, Smith\" <sip:alice@atlanta.example.com>;tag=1928301774"},
      {"compact mapping needs the exact long form", TwoVias, "from: ", true, false, ""},
      {"compact name asked directly", TwoVias, "f: ", true, true,
       "\"Alice, Smith\" <sip:alice@atlanta.example.com>;tag=1928301774"},
      {"a line without a line feed gives nothing", TwoVias, "Subject: ", true, false, ""},
      {"the start line never matches", TwoVias, "INVITE sip: ", true, false, ""},
      {"absent", TwoVias, "Route: ", true, false, ""},
      {"the body is searched too", "S\r\nA: 1\r\n\r\nline\nRoute: in-body\r\n", "Route: ", true, false, "in-body"},
      {"trailing blanks and tabs trimmed", "S\r\nA: \t x \t\r\n", "A: ", true, false, "x"},
      {"LF-only line ends", "S\nCall-ID: abc\nCSeq: 1 INVITE\n", "Call-ID: ", true, false, "abc"},
      {"the scan ends at a line without LF", "S\r\nA: 1\r\nA: 2", "A: ", false, false, "1\r\n"},
  };
  for (const auto& C : Cases) EXPECT_EQ(SIPGetHeader(C.Data, C.Item, C.First, C.MultiItem), C.Expected) << C.Name;
}

// Matching lines are taken in message order and each is split at its commas, so two Via lines give
// three hops. The result tells whether at least one item was found.
TEST(SIPUnitHeaders, GetHeadersSplitsListsOutsideQuotes) {
  std::vector<std::string> V;
  ASSERT_TRUE(SIPGetHeaders(TwoVias, "Via: ", V));
  EXPECT_EQ(V, (std::vector<std::string>{"SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds",
                                         "SIP/2.0/UDP p2.example.com", "SIP/2.0/TCP p3.example.com;received=10.1.1.1"}));
  // The vector still holds the three Via hops here. The four items expected next show that a call
  // replaces old content instead of appending to it. The empty item between the two commas is
  // dropped and the blanks before "<sip:b" are trimmed.
  ASSERT_TRUE(SIPGetHeaders("S\r\nRoute: <sip:a;lr>,,  <sip:b,c;lr>\r\nroute: \"x,y\" <sip:c>\r\n", "Route: ", V));
  // Angle brackets give no protection; double quotes do.
  EXPECT_EQ(V, (std::vector<std::string>{"<sip:a;lr>", "<sip:b", "c;lr>", "\"x,y\" <sip:c>"}));
  // The header is present but its list has only separators and blanks, which counts as nothing
  // found.
  EXPECT_FALSE(SIPGetHeaders("S\r\nRoute: , ,\r\n", "Route: ", V));
  // The four items of the call before must be gone even though this call returned false.
  EXPECT_TRUE(V.empty());
}

// The name is compared without regard to case but must be complete: neither "xbranch" nor "tagx"
// answers for the shorter name. Blanks around the equals sign and the value are dropped. An empty
// value and an absent parameter both come back as an empty string.
TEST(SIPUnitHeaders, HeaderItemCases) {
  struct {
    const char* Header;
    const char* Item;
    // Semicolon for address and Via parameters, comma for Digest fields. A separator inside double
    // quotes is part of the value, which is why the realm "biloxi, example" comes back whole. A
    // blank may also stand before a name, as in "Digest username=".
    char Separator;
    // Outer quotes are taken off, but an escaped quote inside keeps its backslash: b\"ob stays as
    // written. If the closing quote is absent, the value runs to the end of the text.
    const char* Expected;
  } const Cases[] = {
      {"\"Alice\" <sip:alice@a.example.com>;tag=1928301774", "tag", ';', "1928301774"},
      {"SIP/2.0/UDP h;branch=z9hG4bK1;rport", "BRANCH", ';', "z9hG4bK1"},
      {"SIP/2.0/UDP h;xbranch=1;branch=2", "branch", ';', "2"},
      {"SIP/2.0/UDP h;branch = z9 ;x=1", "branch", ';', "z9"},
      {"<sip:a@b>;expires=60;q=0.5", "q", ';', "0.5"},
      {"<sip:a@b>;tag=", "tag", ';', ""},
      {"<sip:a@b>;tagx=1", "tag", ';', ""},
      {"Digest username=\"bob\", realm=\"biloxi, example\",nonce=\"dcd98b\", uri=\"sip:bob@b\", qop=auth",
       "realm", ',', "biloxi, example"},
      {"Digest username=\"bob\",nonce=\"dcd98b\"", "nonce", ',', "dcd98b"},
      {"Digest username=\"bob\", qop=auth , nc=00000001", "qop", ',', "auth"},
      {"Digest username=\"b\\\"ob\", realm=r", "username", ',', "b\\\"ob"},
      {"Digest username=\"unterminated", "username", ',', "unterminated"},
      {"Digest response=abc", "Digest", ',', ""},
      {"", "tag", ';', ""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(SIPGetHeaderItem(C.Header, C.Item, C.Separator), C.Expected) << C.Header << " / " << C.Item;
  // A NUL byte is no separator before a name.
  EXPECT_EQ(SIPGetHeaderItem("x\0tag=1"s, "tag", ';'), "");
  // The s suffix makes a std::string that includes the NUL; a plain literal passed as a C string
  // would end there and the byte would never reach the routine.
  EXPECT_EQ(SIPGetHeaderItem("x;tag=1\0;y"s, "tag", ';'), "1");  // control bytes trimmed
}

// Exactly one separator goes with the removed parameter. From ";expires=3600;q=0.7" the text
// ";q=0.7" remains, and when the parameter is last its leading semicolon goes too. Unlike the
// reader, removal compares the name in exact case, so "Expires" stays when "expires" is asked for.
TEST(SIPUnitHeaders, RemoveHeaderItemKeepsTheNextParameter) {
  struct {
    const char* Header;
    const char* Item;
    const char* Expected;
  } const Cases[] = {
      {"<sip:a@b:5060>;expires=3600;q=0.7", "expires", "<sip:a@b:5060>;q=0.7"},
      {"<sip:a@b>;q=0.7;expires=3600", "expires", "<sip:a@b>;q=0.7"},
      {"<sip:a@b>;Expires=3600", "expires", "<sip:a@b>;Expires=3600"},
      {"<sip:a@b>;expiresx=1", "expires", "<sip:a@b>;expiresx=1"},
  };
  for (const auto& C : Cases) {
    // The routine edits its argument, so it needs a string of its own instead of the table's
    // literal.
    std::string H = C.Header;
    SIPRemoveHeaderItem(H, C.Item, ';');
    EXPECT_EQ(H, C.Expected) << C.Header;
  }
}

// The first half replaces start lines, the second replaces a header value while keeping its
// parameters. The given start line is trimmed, and the headers after it are untouched.
TEST(SIPUnitHeaders, SetResponseAndAttributes) {
  std::string Data = "INVITE sip:a@b SIP/2.0\r\nCSeq: 1 INVITE\r\n\r\n";
  EXPECT_TRUE(SIPSetResponse(Data, "  SIP/2.0 180 Ringing "));
  EXPECT_EQ(Data, "SIP/2.0 180 Ringing\r\nCSeq: 1 INVITE\r\n\r\n");
  Data = "no line feed";
  // Without a line feed there is no start line to take away, so the new one goes in front with its
  // own CR LF and the old text follows it.
  SIPSetResponse(Data, "SIP/2.0 200 OK");
  EXPECT_EQ(Data, "SIP/2.0 200 OK\r\nno line feed");

  struct {
    const char* Name;
    std::string Data;
    const char* Value;
    // Decides only about the display name; parameters after the closing bracket, such as
    // ";tag=77", are kept either way. Those inside the brackets belong to the old URI and go with
    // it, as ";user=phone" does. In a bare address there are no brackets to tell the two apart, so
    // all parameters from the first semicolon are kept.
    bool KeepName;
    std::string Expected;
  } const Cases[] = {
      {"name and parameters kept", "S\r\nTo: \"Bob B\" <sip:bob@b;user=phone>;tag=77\r\nX: 1\r\n\r\n", "<sip:carol@c>",
       true, "S\r\nX: 1\r\nTo: \"Bob B\" <sip:carol@c>;tag=77\r\n\r\n"},
      {"without KeepName the name goes", "S\r\nTo: \"Bob B\" <sip:bob@b>;tag=77\r\n\r\n", "<sip:carol@c>", false,
       "S\r\nTo: <sip:carol@c>;tag=77\r\n\r\n"},
      {"bare address: parameters from the start", "S\r\nTo: sip:bob@b;tag=9\r\n\r\n", "<sip:c@c>", true,
       "S\r\nTo: <sip:c@c>;tag=9\r\n\r\n"},
      {"compact form replaced, long form written", "S\r\nt: <sip:bob@b>;tag=1\r\n\r\n", "<sip:c@c>", true,
       "S\r\nTo: <sip:c@c>;tag=1\r\n\r\n"},
      {"absent header is added", "S\r\n\r\n", "<sip:c@c>", true, "S\r\nTo: <sip:c@c>\r\n\r\n"},
  };
  // The new line is written after the last header, not in the old place: in the first row To moves
  // behind "X: 1", still before the blank line that ends the headers.
  for (const auto& C : Cases) {
    std::string D = C.Data;
    SIPReplaceHeaderWithAttributes(D, "To: ", C.Value, C.KeepName);
    EXPECT_EQ(D, C.Expected) << C.Name;
  }
}

// Messages of RFC 4475 (section 3.1.1), reduced to the parts the toolkit
// reads: what each header routine gives for them.
TEST(SIPUnitHeaders, TortureMessages) {
  // 3.1.1.1 "wsinv": compact forms, odd spacing and case.
  const std::string Wsinv =
      "INVITE sip:vivekg@chair-dnrc.example.com;unknownparam SIP/2.0\r\n"
      "TO :\r\n sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\r\n"
      "from   : \"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>\r\n  ;\r\n  tag = 98asjd8\r\n"
      "MaX-fOrWaRdS: 0068\r\n"
      "Call-ID: wsinv.ndaksdj@192.0.2.1\r\n"
      "Content-Length   : 150\r\n"
      "cseq: 0009\r\n  INVITE\r\n"
      "Via  : SIP/2.0\r\n      /UDP\r\n    192.0.2.2;branch=390skdjuw\r\n"
      "s :\r\n"
      "NewFangledHeader:   newfangled value\r\n continued newfangled value\r\n"
      "UnknownHeaderWithUnusualValue: ;;,,;;,;\r\n"
      "Content-Type: application/sdp\r\n"
      "Route:\r\n <sip:services.example.com;lr;unknownwith=value;unknown-no-value>\r\n"
      "v:  SIP/2.0      / TCP     spindle.example.com   ;\r\n  branch  =   z9hG4bK9ikj8  ,\r\n"
      " SIP  /    2.0   / UDP  192.168.255.111   ; branch=\r\n z9hG4bK30239\r\n"
      "m:\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com> ; newparam =\r\n      newvalue ;\r\n"
      "  secondparam ; q = 0.33\r\n"
      "\r\n"
      "v=0\r\n";
  // No folding: a value is the rest of its own line only.
  EXPECT_EQ(SIPGetHeader(Wsinv, "Call-ID: ", true, false), "wsinv.ndaksdj@192.0.2.1");
  // The value is returned as text, with its leading zeros; turning it into a number is up to the
  // caller.
  EXPECT_EQ(SIPGetHeader(Wsinv, "Max-Forwards: ", true, false), "0068");
  // The URI stands on the continuation line, so the header's own line is empty and the result
  // looks like that of an absent header.
  EXPECT_EQ(SIPGetHeader(Wsinv, "Route: ", true, false), "");
  // "Via  :" is another name; the compact line answers.
  EXPECT_EQ(SIPGetHeader(Wsinv, "Via: ", true, false), "SIP/2.0      / TCP     spindle.example.com   ;");
  // The compact "m:" line answers for Contact. Its value stops where the line folds, so "newparam
  // =" ends without the value that follows on the next line.
  EXPECT_EQ(SIPGetHeader(Wsinv, "Contact: ", true, false), "\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com> ; newparam =");
  EXPECT_EQ(SIPGetHeader(Wsinv, "Content-Length: ", true, false), "");  // blanks before the colon
  std::vector<std::string> V;
  // Only commas split the list. ";;,,;;,;" falls into ";;", an empty item, ";;" and ";", and
  // dropping the empty one leaves three.
  EXPECT_TRUE(SIPGetHeaders(Wsinv, "UnknownHeaderWithUnusualValue: ", V));
  EXPECT_EQ(V, (std::vector<std::string>{";;", ";;", ";"}));

  // 3.1.1.5 "intmeth": an unknown method with escaped user and header names
  // full of punctuation.
  const std::string Intmeth =
      "!interesting-Method0123456789_*+`.%indeed'~ sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,"
      "weird!*pas$wo~d_too.(doesn't-it)@example.com SIP/2.0\r\n"
      "Via: SIP/2.0/TCP host1.example.com;branch=z9hG4bK-.!%66*_+`'~\r\n"
      "To: \"BEL:\\\x07 NUL:\\\x00 DEL:\\\x7F\" <sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*@example.com>\r\n"
      "Call-ID: intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{\r\n"
      "extensionHeader-!.%*+_`'~:\xEF\xBB\xBF\xE5\xA4\xA7\xE5\x81\x9C\xE9\x9B\xBB\r\n"
      "\r\n"s;
  // The two readers are chained: the first hop is cut out, then its branch is looked up. The
  // percent sign and the quote characters are ordinary bytes here, and nothing is unescaped.
  EXPECT_EQ(SIPGetHeaderItem(SIPGetHeader(Intmeth, "Via: ", true, true), "branch", ';'), "z9hG4bK-.!%66*_+`'~");
  EXPECT_EQ(SIPGetHeader(Intmeth, "Call-ID: ", true, false), "intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{");
  // The header name is compared literally, punctuation included, and the bytes above 0x7F in the
  // value pass through unchanged.
  EXPECT_EQ(SIPGetHeader(Intmeth, "extensionHeader-!.%*+_`'~: ", true, false),
            "\xEF\xBB\xBF\xE5\xA4\xA7\xE5\x81\x9C\xE9\x9B\xBB");
  // The display name before the bracket holds control bytes, including a NUL that the s suffix
  // keeps in the message. The address ends at the first semicolon, which here stands in the user
  // part, so no host follows in the result.
  EXPECT_EQ(SIPFilterAddress(SIPGetHeader(Intmeth, "To: ", true, false), true, false, true),
            "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/");

  // 3.1.1.6 "esc01": escaped user part; 3.1.1.12 "unreason": odd reason.
  const std::string Esc01 =
      "INVITE sip:sips%3Auser%40example.com@example.net SIP/2.0\r\n"
      "To: sip:%75se%72@example.com\r\n"
      "From: <sip:I%20have%20spaces@example.net>;tag=938\r\n"
      "Call-ID: esc01.239409asdfakjkn23onasd0-3234\r\n\r\n";
  TSIPInfo Info;
  Info.Data = Esc01;
  // The message text and the record that contains it are passed separately: the first gets the new
  // start line, the second the new URIAddress, which carries no scheme.
  EXPECT_EQ(SIPUpdateURI(Info.Data, "sip:bob@example.org", true, &Info), "sip:bob@example.org");
  EXPECT_EQ(Info.URIAddress, "bob@example.org");
  // Read from the unchanged constant, not from Info.Data. The tag stands after the closing
  // bracket, and the escaped blanks in the user part don't disturb the search.
  EXPECT_EQ(SIPGetHeaderItem(SIPGetHeader(Esc01, "From: ", true, false), "tag", ';'), "938");
  const std::string Unreason =
      "SIP/2.0 200 = 2**3 * 5**2 \xD0\xBD\xD0\xBE\r\nVia: SIP/2.0/UDP 192.0.2.198;branch=z9hG4bK1324923\r\n"
      "CSeq: 1999 \xD0\xBD\xD0\xBE\r\n\r\n";
  // The method isn't checked against known names, and its bytes come back as sent.
  EXPECT_EQ(SIPGetHeader(Unreason, "CSeq: ", true, false), "1999 \xD0\xBD\xD0\xBE");
}

}  // namespace
}  // namespace voip_test
