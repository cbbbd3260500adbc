// The header routines of SIP message text: finding, adding, removing and
// replacing header lines, with list headers and compact names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "voip/SIPUnit.h"

namespace voip_test {
namespace {

using namespace SIPUnit;

// Checks edits to SIP message text mostly by comparing whole strings, so a header in the wrong
// place fails just like a wrong value. A table drives the replace routine, while the later tests
// call remove, add, list and compact-name lookup directly. The shared message stays const, and
// tests that edit it work on a copy. It combines the awkward inputs: two elements on one line, the
// same header in another case, a compact name, a comma inside quotes and a body that looks like a
// header.
const std::string Invite =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1, SIP/2.0/UDP b.example.com\r\n"
    "VIA: SIP/2.0/UDP c.example.com\r\n"
    "Max-Forwards: 70\r\n"
    "m: <sip:alice@a.example.com>\r\n"
    "From: \"Alice, A\" <sip:alice@example.com>;tag=1\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "Via:\r\n";

// One replace call and its outcome. Item carries the colon and the space, as in "Via: ", and
// Expected is the whole text afterwards, so a row with Result false also proves that the input was
// left untouched.
struct TCase {
  const char* Name;
  std::string Data;
  const char* Item;
  const char* Value;
  bool First, MultiItem;
  bool Result;
  std::string Expected;
};

TEST(SIPUnit, ReplaceHeaderCases) {
  // With First alone, a whole line is replaced: the Via row loses both a and b, and c stays.
  // Adding MultiItem drops just a; b and c are then rewritten one per line behind h0, before the
  // empty line. The From row has a single element, so nothing remains to rewrite and the new line
  // goes below the start line. A true result doesn't prove a removal: "S\r\nA: 1" keeps its
  // unterminated line and still gains "A: 2".
  const TCase Cases[] = {
      {"First moves the header to the top", Invite, "Max-Forwards: ", "69", true, false, true,
       "INVITE sip:bob@example.com SIP/2.0\r\nMax-Forwards: 69\r\n"
       "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1, SIP/2.0/UDP b.example.com\r\n"
       "VIA: SIP/2.0/UDP c.example.com\r\nm: <sip:alice@a.example.com>\r\n"
       "From: \"Alice, A\" <sip:alice@example.com>;tag=1\r\nContent-Length: 4\r\n\r\nVia:\r\n"},
      {"First goes in front of the remaining lines of the header", Invite, "Via: ", "SIP/2.0/TCP n", true, false, true,
       "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/TCP n\r\nVIA: SIP/2.0/UDP c.example.com\r\n"
       "Max-Forwards: 70\r\nm: <sip:alice@a.example.com>\r\n"
       "From: \"Alice, A\" <sip:alice@example.com>;tag=1\r\nContent-Length: 4\r\n\r\nVia:\r\n"},
      {"not First: every line goes (the body too) and the new one is last", Invite, "Via: ", "v9", false, false, true,
       "INVITE sip:bob@example.com SIP/2.0\r\nMax-Forwards: 70\r\nm: <sip:alice@a.example.com>\r\n"
       "From: \"Alice, A\" <sip:alice@example.com>;tag=1\r\nContent-Length: 4\r\nVia: v9\r\n\r\n"},
      {"First and MultiItem: the first element is replaced and heads the list", Invite, "Via: ", "h0", true, true, true,
       "INVITE sip:bob@example.com SIP/2.0\r\nMax-Forwards: 70\r\nm: <sip:alice@a.example.com>\r\n"
       "From: \"Alice, A\" <sip:alice@example.com>;tag=1\r\nContent-Length: 4\r\n"
       "Via: h0\r\nVia: SIP/2.0/UDP b.example.com\r\nVia: SIP/2.0/UDP c.example.com\r\n\r\n"},
      {"compact form removed under the long name; the add is long form", Invite, "Contact: ", "<sip:x@y>", true, false,
       true,
       "INVITE sip:bob@example.com SIP/2.0\r\nContact: <sip:x@y>\r\n"
       "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1, SIP/2.0/UDP b.example.com\r\n"
       "VIA: SIP/2.0/UDP c.example.com\r\nMax-Forwards: 70\r\n"
       "From: \"Alice, A\" <sip:alice@example.com>;tag=1\r\nContent-Length: 4\r\n\r\nVia:\r\n"},
      {"no compact mapping for a lower-case name; empty value only removes", Invite, "contact: ", "", true, false,
       false, Invite},
      {"empty value removes the line", "S\r\nA: 1\r\nB: 2\r\n\r\n", "A: ", "", true, false, true, "S\r\nB: 2\r\n\r\n"},
      {"a quoted comma stays inside its element", Invite, "From: ", "x", true, true, true,
       "INVITE sip:bob@example.com SIP/2.0\r\nFrom: x\r\n"
       "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1, SIP/2.0/UDP b.example.com\r\n"
       "VIA: SIP/2.0/UDP c.example.com\r\nMax-Forwards: 70\r\nm: <sip:alice@a.example.com>\r\n"
       "Content-Length: 4\r\n\r\nVia:\r\n"},
      {"a line without a line feed is neither removed nor found", "S\r\nA: 1", "A: ", "2", true, false, true,
       "S\r\nA: 2\r\nA: 1"},
      {"not First without an empty line appends", "S\r\nA: 1\r\n", "B: ", " 2 ", false, false, true,
       "S\r\nA: 1\r\nB: 2\r\n"},
      {"no line feed: First inserts at the very start", "S", "B: ", "2", true, false, true, "B: 2\r\nS"},
  };
  for (const TCase& C : Cases) {
    // The call edits its argument in place, so each row needs a fresh copy of the const table
    // entry.
    std::string Data = C.Data;
    EXPECT_EQ(SIPReplaceHeader(Data, C.Item, C.Value, C.First, C.MultiItem), C.Result) << C.Name;
    EXPECT_EQ(Data, C.Expected) << C.Name;
  }
}

TEST(SIPUnit, RemoveAndAddHeader) {
  std::string Data = Invite;
  EXPECT_TRUE(SIPRemoveHeader(Data, "Via: ", false, false));
  // This search is case-sensitive and would miss a leftover "VIA"; the failing removal that
  // follows covers that spelling.
  EXPECT_EQ(Data.find("Via"), std::string::npos);
  EXPECT_FALSE(SIPRemoveHeader(Data, "Via: ", true, false));
  EXPECT_FALSE(SIPRemoveHeader(Data, "Via: ", true, true));
  Data = "S\r\nm: <sip:a>\r\n\r\n";
  // The long name finds the "m" line, and since its one element is removed, the whole line goes.
  EXPECT_TRUE(SIPRemoveHeader(Data, "Contact: ", true, true));
  EXPECT_EQ(Data, "S\r\n\r\n");
  Data = "S\r\nA: 1\r\n\r\nbody";
  EXPECT_TRUE(SIPAddHeader(Data, "B: ", "2", false));
  // Adding never replaces: the old "A: 1" stays below the new "A: 0".
  EXPECT_TRUE(SIPAddHeader(Data, "A: ", "0", true));
  EXPECT_EQ(Data, "S\r\nA: 0\r\nA: 1\r\nB: 2\r\n\r\nbody");
  // A header name must follow a line feed and its colon must follow the
  // name directly.
  Data = "A: 1\r\nX-A : 2\r\n";
  // Here "A: 1" opens the text, where no line feed precedes it.
  EXPECT_FALSE(SIPRemoveHeader(Data, "A: ", true, false));
  EXPECT_FALSE(SIPRemoveHeader(Data, "X-A: ", true, false));
}

TEST(SIPUnit, HeadersAndCompactNames) {
  std::vector<std::string> V;
  EXPECT_TRUE(SIPGetHeaders(Invite, "Via: ", V));
  // Elements come back in message order across both lines, split at the comma, and the body's
  // "Via:" adds none.
  EXPECT_EQ(V, (std::vector<std::string>{"SIP/2.0/UDP a.example.com;branch=z9hG4bK1", "SIP/2.0/UDP b.example.com",
                                         "SIP/2.0/UDP c.example.com"}));
  EXPECT_TRUE(SIPGetHeaders(Invite, "From: ", V));
  // V still held three Via elements before this call, so a size of 1 shows that the list is
  // replaced, not extended.
  EXPECT_EQ(V.size(), 1u);
  std::string C;
  EXPECT_TRUE(SIPGetCompressedHeader("Supported: ", C));
  EXPECT_EQ(C, "k: ");
  // The lookup needs the exact key: a different case or a missing space after the colon finds
  // nothing, and a compact name isn't itself a key.
  EXPECT_FALSE(SIPGetCompressedHeader("supported: ", C));
  EXPECT_FALSE(SIPGetCompressedHeader("To:", C));
  EXPECT_FALSE(SIPGetCompressedHeader("m: ", C));
}

}  // namespace
}  // namespace voip_test
