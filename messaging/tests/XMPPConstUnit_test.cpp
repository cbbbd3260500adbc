// JIDs: the address form of RFC 7622 (its examples of valid and invalid
// addresses), their folded comparison, XEP-0106 escapes, and the two small
// address routines the other services use.

#include "messaging/XMPPConstUnit.h"

#include <gtest/gtest.h>

namespace {

using namespace XMPPConstUnit;

// One row of the table: Text goes into the parser and the other fields hold what must come out.
// Node and Domain are given in folded form, so they can differ from Text: "\xce\xa3" (capital
// sigma) is expected as "\xcf\x83" (small sigma). A row with Valid false leaves the four result
// fields blank, and the loop does not compare them.
struct TJIDCase {
  const char* Text;
  bool Valid;
  const char* Node;
  const char* Domain;
  const char* Resource;
  const char* Printed;
};

TEST(JIDParse, RFC7622Examples) {
  const TJIDCase Cases[] = {
      // RFC 7622 3.5 (valid)
      {"juliet@example.com", true, "juliet", "example.com", "", "juliet@example.com"},
      {"juliet@example.com/foo", true, "juliet", "example.com", "foo", "juliet@example.com/foo"},
      {"juliet@example.com/foo bar", true, "juliet", "example.com", "foo bar", "juliet@example.com/foo bar"},
      {"juliet@example.com/foo@bar", true, "juliet", "example.com", "foo@bar", "juliet@example.com/foo@bar"},
      {"foo\\20bar@example.com", true, "foo\\20bar", "example.com", "", "foo\\20bar@example.com"},
      {"fussball@example.com", true, "fussball", "example.com", "", "fussball@example.com"},
      {"fu\xc3\x9f" "ball@example.com", true, "fu\xc3\x9f" "ball", "example.com", "", "fu\xc3\x9f" "ball@example.com"},
      {"\xcf\x80@example.com", true, "\xcf\x80", "example.com", "", "\xcf\x80@example.com"},
      {"\xce\xa3@example.com/foo", true, "\xcf\x83", "example.com", "foo", "\xcf\x83@example.com/foo"},
      {"\xcf\x83@example.com/foo", true, "\xcf\x83", "example.com", "foo", "\xcf\x83@example.com/foo"},
      {"king@example.com/\xe2\x99\x9a", true, "king", "example.com", "\xe2\x99\x9a", "king@example.com/\xe2\x99\x9a"},
      {"example.com", true, "", "example.com", "", "example.com"},
      {"example.com/foobar", true, "", "example.com", "foobar", "example.com/foobar"},
      {"a.example.com/b@example.net", true, "", "a.example.com", "b@example.net", "a.example.com/b@example.net"},
      // resource holding "/" is cut at the first "/" only
      {"juliet@example.com/a/b", true, "juliet", "example.com", "a/b", "juliet@example.com/a/b"},
      // IP domains
      {"juliet@192.0.2.1/r", true, "juliet", "192.0.2.1", "r", "juliet@192.0.2.1/r"},
      {"juliet@[2001:db8::1]", true, "juliet", "[2001:db8::1]", "", "juliet@[2001:db8::1]"},
      {"[::1]/x", true, "", "[::1]", "x", "[::1]/x"},
      // case folded in node and domain, kept in the resource; a final dot dropped
      {"Juliet@Example.COM./Balcony", true, "juliet", "example.com", "Balcony", "juliet@example.com/Balcony"},
      // RFC 7622 3.5 (invalid)
      {"\"juliet\"@example.com", false, "", "", "", ""},
      {"foo bar@example.com", false, "", "", "", ""},
      {"juliet@example.com/ foo", true, "juliet", "example.com", " foo", "juliet@example.com/ foo"},
      {"@example.com/", false, "", "", "", ""},
      {"\xe2\x99\x9a@example.com", false, "", "", "", ""},
      {"caf\x65\xcc\x81@example.com", true, "caf\x65\xcc\x81", "example.com", "", "caf\x65\xcc\x81@example.com"},
      {"juliet@", false, "", "", "", ""},
      {"/foobar", false, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"juliet@example.com/", false, "", "", "", ""},
      {"jul<iet@example.com", false, "", "", "", ""},
      {"juliet@exa mple.com", false, "", "", "", ""},
      {"juliet@example..com", false, "", "", "", ""},
      {"juliet@[2001:db8::zz]", false, "", "", "", ""},
      {"juliet@[2001:db8::1", false, "", "", "", ""},
      {"juliet@example.com/r\x01", false, "", "", "", ""},
      {"jul\xff" "iet@example.com", false, "", "", "", ""},
  };
  for (const TJIDCase& C : Cases) {
    SCOPED_TRACE(C.Text);
    TJID J;
    // E starts as jeNone so that the check for a refused text proves that the parser itself set a
    // reason.
    TJIDError E = jeNone;
    EXPECT_EQ(ParseJID(C.Text, J, &E), C.Valid);
    if (!C.Valid) {
      EXPECT_NE(E, jeNone);
      // A refused text must also leave Domain empty, so a result without a domain can be told from
      // a real address.
      EXPECT_TRUE(J.Domain.empty());
      continue;
    }
    EXPECT_EQ(J.Node, C.Node);
    EXPECT_EQ(J.Domain, C.Domain);
    EXPECT_EQ(J.Resource, C.Resource);
    EXPECT_EQ(JIDToString(J), C.Printed);
    // What is printed parses back to the same address.
    TJID Again;
    // ASSERT, not EXPECT: the next line would mean nothing with an unparsed address. A failure
    // here ends the whole test, so later rows do not run.
    ASSERT_TRUE(ParseJID(JIDToString(J), Again));
    EXPECT_EQ(JIDToString(Again), C.Printed);
  }
}

TEST(JIDParse, PartLengths) {
  // 1023 bytes is the longest node or resource accepted and 1024 the first length refused, so the
  // two strings stand on either side of the limit.
  const std::string Node(1023, 'n'), Long(1024, 'n');
  TJID J;
  TJIDError E;
  EXPECT_TRUE(ParseJID(Node + "@example.com", J));
  EXPECT_FALSE(ParseJID(Long + "@example.com", J, &E));
  EXPECT_EQ(E, jeNodeTooLong);
  EXPECT_TRUE(ParseJID("example.com/" + Node, J));
  EXPECT_FALSE(ParseJID("example.com/" + Long, J, &E));
  EXPECT_EQ(E, jeResourceTooLong);
  // The label alone is at fault here: it has 64 bytes, one more than a label may have, while the
  // whole domain has just 76.
  EXPECT_FALSE(ParseJID(std::string(64, 'a') + ".example.com", J, &E));
  EXPECT_EQ(E, jeDomainLabel);
  // The limits hold for the folded parts, which are what is kept: U+023E
  // (2 bytes) folds to U+2C66 (3 bytes), the Kelvin sign (3 bytes) to "k".
  const std::string BigT = "\xC8\xBE", Kelvin = "\xE2\x84\xAA";
  EXPECT_FALSE(ParseJID(std::string(61, 'a') + BigT + ".example.com", J, &E));  // 63 bytes, 64 folded
  EXPECT_EQ(E, jeDomainLabel);
  // The accepted side of the same limit: 60 + 2 bytes are read and 60 + 3 = 63 are kept.
  EXPECT_TRUE(ParseJID(std::string(60, 'a') + BigT + ".example.com", J));
  EXPECT_EQ(J.Domain, std::string(60, 'a') + "\xE2\xB1\xA6.example.com");
  EXPECT_EQ(JIDToString(J), J.Domain);
  TJID Again;
  // The kept label is already at its limit, so folding it a second time must not lengthen it, or
  // an address printed by the program could no longer be read back.
  EXPECT_TRUE(ParseJID(JIDToString(J), Again));
  // 1021 + 2 = 1023 bytes would pass if the input were measured, but the folded node has 1021 + 3
  // = 1024.
  EXPECT_FALSE(ParseJID(std::string(1021, 'n') + BigT + "@example.com", J, &E));
  EXPECT_EQ(E, jeNodeTooLong);
  std::string Kelvins;
  for (int I = 0; I < 400; ++I) Kelvins += Kelvin;  // 1,200 bytes, 400 folded
  // The opposite case: the input is longer than 1023 bytes, so a length check made before folding
  // would wrongly refuse it.
  EXPECT_TRUE(ParseJID(Kelvins + "@example.com", J));
  EXPECT_EQ(J.Node, std::string(400, 'k'));
}

TEST(JIDCompare, NodeAndDomainFoldedResourceExact) {
  EXPECT_TRUE(SameJID("Juliet@Example.com/Balcony", "juliet@EXAMPLE.COM/Balcony"));
  EXPECT_FALSE(SameJID("juliet@example.com/Balcony", "juliet@example.com/balcony"));
  // An address without a resource is not the same full address as one with a resource, though both
  // name the same account.
  EXPECT_FALSE(SameJID("juliet@example.com", "juliet@example.com/balcony"));
  // The bare comparison leaves the resource out, also when just one side has one.
  EXPECT_TRUE(SameBareJID("juliet@example.com", "JULIET@example.com/balcony"));
  // Folding reaches beyond ASCII: capital and small sigma name the same node.
  EXPECT_TRUE(SameBareJID("\xce\xa3@example.com", "\xcf\x83@example.com"));
  EXPECT_FALSE(SameBareJID("romeo@example.com", "juliet@example.com"));
  EXPECT_EQ(JIDKey("Romeo@Example.NET/Orchard"), "romeo@example.net");
  EXPECT_EQ(JIDKey("Romeo@Example.NET."), "romeo@example.net");
  // A bad resource does not change the key of the bare address.
  EXPECT_EQ(JIDKey("Romeo@Example.NET./\xe2"), "romeo@example.net");
  // A text that is not an address still has one key.
  EXPECT_EQ(JIDKey("Bad Name@Example.com/x"), "bad name@example.com");
}

TEST(JIDEscapes, XEP0106) {
  // In these literals "\\" is one backslash. A backslash is escaped only where it would otherwise
  // read as the start of an escape: "c:\\net" keeps its own, but in "c:\\5commas" the characters
  // "\\5c" look like an escaped backslash, so the backslash itself becomes "\\5c" and the result
  // is "c\\3a\\5c5commas".
  const std::pair<const char*, const char*> Cases[] = {
      {"space cadet", "space\\20cadet"},
      {"call me \"ishmael\"", "call\\20me\\20\\22ishmael\\22"},
      {"at&t guy", "at\\26t\\20guy"},
      {"d'artagnan", "d\\27artagnan"},
      {"/.fanboy", "\\2f.fanboy"},
      {"::foo::", "\\3a\\3afoo\\3a\\3a"},
      {"<foo>", "\\3cfoo\\3e"},
      {"user@host", "user\\40host"},
      {"c:\\net", "c\\3a\\net"},
      {"c:\\\\net", "c\\3a\\\\net"},
      {"c:\\cool stuff", "c\\3a\\cool\\20stuff"},
      {"c:\\5commas", "c\\3a\\5c5commas"},
  };
  for (const auto& [Name, Escaped] : Cases) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(EscapeJIDNode(Name), Escaped);
    // The way back must give exactly the name, which fails if a backslash is escaped too seldom.
    EXPECT_EQ(UnescapeJIDNode(Escaped), Name);
    TJID J;
    // The escaped name has to be usable as a node; unescaped, a name with a space is refused by
    // the parser.
    EXPECT_TRUE(ParseJID(std::string(Escaped) + "@example.com", J));
  }
  // Upper-case hex digits are accepted on reading, although the escapes written above use lower
  // case.
  EXPECT_EQ(UnescapeJIDNode("\\2F\\3A"), "/:");
}

TEST(JIDText, BareStringAndXMPPURL) {
  // The cut is at the first "/", so a resource that itself holds a slash goes as a whole.
  EXPECT_EQ(GetJIDString("a@b.example/res/more"), "a@b.example");
  EXPECT_EQ(GetJIDString("b.example"), "b.example");
  EXPECT_TRUE(IsXMPPURL("xmpp:ann@im.example.com"));
  // The scheme may stand anywhere in the text, here after another address.
  EXPECT_TRUE(IsXMPPURL("<mailto:x> xmpp:ann@im.example.com"));
  // The scheme is matched in lower case only.
  EXPECT_FALSE(IsXMPPURL("XMPP:ann@im.example.com"));
  EXPECT_FALSE(IsXMPPURL("ann@im.example.com"));
}

}  // namespace
