/*
 * Checks an XML library at three levels: string functions that escape, unescape and strip markup,
 * a flat scanner that walks source text held in a TXMLType, and the TXMLObject tree, which is
 * built by calls or by parsing, searched by path and written back to text. Many tests are tables
 * of input and expected output, looped over with the input added to the failure message. Tree
 * tests often judge a tree by the text XML() returns, so a change in the writer also shows in
 * tests of parsing, copying and path creation. Values are stored escaped, which is why XMLValue
 * and Value() are compared separately. The round-trip test also needs files from the directory
 * named by TEST_DATA_DIR.
 */
#include "Components/Lib/XMLUnit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace XMLUnit;

namespace {

std::string DataFile(const std::string& Name) { return std::string(TEST_DATA_DIR) + "/" + Name; }

// Reads in binary mode so that CR LF pairs can be compared exactly. A file that cannot be opened
// gives an empty string, not an error.
std::string ReadBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// Owns a fresh directory for one test and deletes it with its contents at scope end. Path ends in
// a slash, so tests append a file name directly.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char Tmpl[] = "/tmp/xmlunit_XXXXXX";
    Path = mkdtemp(Tmpl) ? std::string(Tmpl) + "/" : std::string();
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which must not happen in
    // a destructor.
    std::error_code Ec;
    fs::remove_all(Path, Ec);
  }
  std::string Path;
};

/// Names of the element children of a node (text nodes as "#text").
std::vector<std::string> ChildNames(const TXMLObject& Node) {
  std::vector<std::string> R;
  // An empty XMLTagName is what marks a text node. Each slot is dereferenced, so this must not be
  // used on a tree that has had a child moved out.
  for (const auto& C : Node.Children) R.push_back(C->XMLTagName.empty() ? "#text" : C->XMLTagName);
  return R;
}

// ---- Escaping -------------------------------------------------------------------------

TEST(XMLUnitEscape, EncodeXMLString) {
  struct Case {
    std::string In;
    bool HTML;
    std::string Out;
  };
  // The HTML flag only changes the apostrophe, which stays as it is in HTML. Tab, LF and CR become
  // numeric references, other control bytes become a blank, and bytes from 0x80 up pass through
  // even if they are not valid UTF-8. The control byte 0x01 alone shows both rules in turn: it
  // becomes a blank, and as the value is then all blanks, that blank becomes reference 32.
  const Case Cases[] = {
      {"a<b>&\"'", false, "a&lt;b&gt;&amp;&quot;&apos;"},
      {"a<b>&\"'", true, "a&lt;b&gt;&amp;&quot;'"},
      {"x\ty\fz'", false, "x&#9;y z&apos;"},
      {"\n\r\x01\x1f", false, "&#10;&#13;  "},
      {"caf\xC3\xA9 \x80\xFF", false, "caf\xC3\xA9 \x80\xFF"},
      {"", false, ""},
      // A value of blanks alone keeps its first as a reference (blanks
      // alone between tags are layout to a reader).
      {"   ", false, "&#32;  "},
      {"\x01", false, "&#32;"},
      {" a ", false, " a "},
  };
  for (const Case& C : Cases) EXPECT_EQ(EncodeXMLString(C.In, xetXML, C.HTML), C.Out) << C.In;
  EXPECT_EQ(EncodeXMLString("<&\t", xetNone), "<&\t");
}

TEST(XMLUnitEscape, DecodeHTMLEntities) {
  // References are replaced from right to left, and this decides two rows. In "&lt&#59;" the
  // number 59 is a semicolon, so replacing it first completes "&lt;", which is then decoded too.
  // In "&amp;lt;" the text to the right has already been passed when the ampersand appears, so
  // "&lt;" stays. The basic XML names and nbsp match in either letter case, and nbsp gives a plain
  // blank.
  const std::pair<std::string, std::string> Cases[] = {
      {"&eacute;", "\xC3\xA9"},
      {"&#233;", "\xC3\xA9"},
      {"&Amp;&QUOT;&apos;&lt;&GT;", "&\"'<>"},
      {"&EACUTE;", "&EACUTE;"},     // Latin-1 names are case-sensitive
      {"&#xE9;", "&#xE9;"},         // no hexadecimal form
      {"a&nbsp;b&NBSP;c", "a b c"},
      {"&iexcl;&times;&yuml;&AElig;", "\xC2\xA1\xC3\x97\xC3\xBF\xC3\x86"},
      {"&abcdefgh;", "&abcdefgh;"},  // name longer than 7 bytes
      {"&frac14;", "\xC2\xBC"},
      {"&amp;lt;", "&lt;"},          // decoded text is not decoded again
      {"&;amp;", "&;amp;"},          // empty name does not count, next ";" gives an unknown name
      {"&amp", "&amp"},
      {"a & b; c", "a & b; c"},
      {"&#65;&#0;&#;&#6a;", "A&#0;&#;&#6a;"},
      {"&#128512;", "\xF0\x9F\x98\x80"},  // full code points, not cut to 16 bits
      {"&#55357;", "&#55357;"},           // a lone surrogate stays
      {"&lt&#59;", "<"},  // the reference to the right is replaced first
      {"x&", "x&"},
      {"", ""},
  };
  for (const auto& [In, Out] : Cases) EXPECT_EQ(DecodeHTMLEntities(In), Out) << In;
  EXPECT_EQ(DecodeXMLString("&lt;", xetNone), "&lt;");
  EXPECT_EQ(DecodeXMLString("&lt;", xetXML), "<");
}

TEST(XMLUnitEscape, EncodeDecodeRoundTrip) {
  // The sample already holds an escaped ampersand, so encoding has to escape that ampersand again.
  // If it were left alone, decoding would return one character in place of five.
  const std::string S = "Tab\tLF\nCR\r <a href=\"x\">'&amp;'</a> \xC3\xBC";
  EXPECT_EQ(DecodeXMLString(EncodeXMLString(S)), S);
  // A value of blanks, written into a document and read back, is still
  // there (it used to come back empty, and a second writing left it out).
  TXMLObject W;
  // The value is written as reference 32 and two blanks. Without the reference the parser would
  // take the text for layout and drop it.
  AddXMLValue(&W, "NOTE", "   ");
  TXMLObject R;
  ASSERT_TRUE(R.ParseXML(W.XML()));
  EXPECT_EQ(GetXMLValue(&R, "NOTE"), "   ");
  EXPECT_EQ(R.XML(), W.XML());
}

TEST(XMLUnitEscape, RemoveXMLTags) {
  struct Case {
    std::string In;
    bool BRSpace, Decode;
    std::string Out;
  };
  // A "<" opens a tag only if a ">" comes before the next "<". In "a < b <i>c</i>" the first one
  // meets another "<" first and so stays as text, and in "<<b>>" only the inner tag goes, leaving
  // "<>". BRSpace turns a line break tag into a blank so that the words around it do not run
  // together.
  const Case Cases[] = {
      {"one<br>two", true, false, "one two"},
      {"one<BR/>two", true, false, "one two"},
      {"one<br>two", false, false, "onetwo"},
      {"<p class=\"x\">Hello</p> <b>world</b>", false, false, "Hello world"},
      {"a << b", false, false, "a << b"},
      {"a < b <i>c</i>", false, false, "a < b c"},
      {"<<b>>", false, false, "<>"},
      {"tail <", false, false, "tail <"},
      {"<p>&amp;&eacute;</p>", false, true, "&\xC3\xA9"},
      {"<p>&amp;</p>", false, false, "&amp;"},
  };
  for (const Case& C : Cases) EXPECT_EQ(RemoveXMLTags(C.In, false, C.BRSpace, C.Decode), C.Out) << C.In;
  // With the second argument set, the link target is added after the text, cut down to scheme and
  // host: the path "/x" does not appear in the result.
  EXPECT_EQ(RemoveXMLTags("see <a href=\"http://host.example/x\">x</a>", true), "see x http://host.example");
  EXPECT_EQ(RemoveXMLTags("<b>no link</b>", true), "no link");
}

// ---- Flat scanner ----------------------------------------------------------------------

TEST(XMLUnitScanner, NextTagWalk) {
  TXMLType X;
  XMLSetSource(X, "<?xml version=\"1.0\"?><a x=\"1\"><b/></a>");
  std::vector<std::string> Tags;
  std::string V;
  for (bool Ok = XMLGetFirstTag(X, V); Ok; Ok = XMLGetNextTag(X, V)) Tags.push_back(V);
  // The step after b still returns true but gives an empty name. A loop therefore has to stop on
  // the return value and not on an empty V.
  EXPECT_EQ(Tags, (std::vector<std::string>{"?xml", "a", "b", ""}));
  EXPECT_TRUE(V.empty());
  XMLSetSource(X, "no tags <here");
  EXPECT_FALSE(XMLGetFirstTag(X, V));
}

// XMLGetFirstItem searches the text, also inside other elements, and builds no tree. The value
// runs from the start tag to the first closing tag of that name, and IncludeTag adds the tags
// themselves.
TEST(XMLUnitScanner, ItemMatching) {
  struct Case {
    std::string Source, Item;
    bool IncludeTag;
    bool Ok;
    std::string Value;
  };
  const Case Cases[] = {
      {"<abc>1</abc><a>2</a>", "a", false, true, "2"},          // a does not match abc
      {"<a><a>x</a></a>", "a", false, true, "<a>x"},            // first closing tag ends it
      {"<r><a/></r>", "a", false, true, ""},                    // empty element
      {"<r><a k=\"1\"/></r>", "a", true, true, "<a k=\"1\"/>"},
      {"<r><a\tk=\"1\">v</a></r>", "a", false, true, "v"},
      {"<r><a>v</a></r>", "a", true, true, "<a>v</a>"},
      {"<a>&lt;x&gt;</a> ", "a", false, true, "<x>"},
      {"<r><a>open</r>", "a", false, false, ""},                // no closing tag
      {"<r><A>v</A></r>", "a", false, false, ""},               // exact case
  };
  for (const Case& C : Cases) {
    TXMLType X;
    XMLSetSource(X, C.Source);
    // Preset so that the rows expecting an empty value prove that the call clears V, also when it
    // finds nothing.
    std::string V = "junk";
    EXPECT_EQ(XMLGetFirstItem(X, C.Item, V, C.IncludeTag), C.Ok) << C.Source;
    EXPECT_EQ(V, C.Value) << C.Source;
  }
  TXMLType X;
  XMLSetSource(X, "<a>&lt;</a>");
  std::string V;
  EXPECT_TRUE(XMLGetFirstItem(X, "a", V, false, xetNone));
  EXPECT_EQ(V, "&lt;");
}

TEST(XMLUnitScanner, ChildAndChilds) {
  const std::string Src = "<l><i>1</i><i>2</i><i/><ix>no</ix><i>&amp;</i></l>";
  EXPECT_EQ(GetTagChild(Src, "i"), "1");
  EXPECT_EQ(GetTagChild(Src, "missing"), "");
  // Each item is followed by ";;", also an empty one: "1;;", "2;;", ";;" and "&;;" join to the
  // expected text. The element ix is skipped because the whole name has to match.
  EXPECT_EQ(GetTagChilds(Src, "i"), "1;;2;;;;&;;");
  // The last argument drops the separator after the final item. When no item is found there is
  // nothing to cut, and the result is empty, as the next check shows.
  EXPECT_EQ(GetTagChilds(Src, "i", false, xetNone, true), "1;;2;;;;&amp;");
  EXPECT_EQ(GetTagChilds(Src, "none", false, xetXML, true), "");
}

TEST(XMLUnitScanner, TagAttributes) {
  struct Case {
    std::string Tag;
    std::vector<std::pair<std::string, std::string>> Attr;
  };
  // Values need quotes of either kind, so c=3 is ignored. Blanks and line ends around an attribute
  // are accepted, and a slash ends the list, which is why b is missing in the row with "/ b".
  const Case Cases[] = {
      {"<t a=\"1\" b='x'>", {{"a", "1"}, {"b", "x"}}},
      {"<t c=3>", {}},
      {"<t a = \"1\"\nb=\"2\" />", {{"a", "1"}, {"b", "2"}}},
      {"<t\na=\"1\">", {}},  // only blanks and TABs end the tag name
      {"<t>", {}},
      {"<t a=\"x&amp;y\">", {{"a", "x&y"}}},
      {"<t a=\"1\"/ b=\"2\">", {{"a", "1"}}},
      {"<>", {}},
  };
  for (const Case& C : Cases) {
    TXMLAttributes A;
    // The result is true even when the tag has no attributes, so callers have to look at the list
    // to see whether anything was found.
    EXPECT_TRUE(XMLGetTagAttributes(C.Tag, A));
    std::vector<std::pair<std::string, std::string>> Got;
    for (const auto& Item : A) Got.emplace_back(Item.Item, Item.Value);
    EXPECT_EQ(Got, C.Attr) << C.Tag;
  }
  TXMLAttributes A;
  // The last argument keeps only attributes of that name, so both a entries are left out, and
  // xetNone leaves the value escaped.
  XMLGetTagAttributes("<t a=\"1\" b=\"&lt;\" a=\"3\">", A, xetNone, "b");
  ASSERT_EQ(A.size(), 1u);
  EXPECT_EQ(A[0].Value, "&lt;");
  // With a duplicate name the first attribute wins: 1 is returned, not 3.
  EXPECT_EQ(XMLGetTagAttribute("<t a=\"1\" b=\"&lt;\" a=\"3\">", "a"), "1");
  EXPECT_EQ(XMLGetTagAttribute("<t a=\"1\">", "A"), "");
  // Text before the "<" is skipped, but both brackets have to be there, otherwise the name is
  // empty.
  EXPECT_EQ(XMLGetTagName("x <abc def>"), "abc");
  EXPECT_EQ(XMLGetTagName("<abc/>"), "abc");
  EXPECT_EQ(XMLGetTagName("<abc"), "");
  EXPECT_EQ(XMLGetTagName("abc>"), "");
}

TEST(XMLUnitScanner, FileSource) {
  TempDir D;
  const std::string Path = D.Path + "src.xml";
  std::ofstream(Path, std::ios::binary) << "<a>1</a>";
  TXMLType X;
  // A leftover position from an earlier scan. Loading has to set it back to 0, or the next scan
  // would start in the middle of the new text.
  X.Pos = 5;
  ASSERT_TRUE(XMLGetFileSource(X, Path));
  EXPECT_EQ(X.Source, "<a>1</a>");
  EXPECT_EQ(X.Pos, 0);
  // A failed load also clears Source, so the text of the previous file cannot be scanned by
  // mistake.
  EXPECT_FALSE(XMLGetFileSource(X, D.Path + "missing.xml"));
  EXPECT_TRUE(X.Source.empty());
  EXPECT_TRUE(XMLFree(X));
}

// ---- Values -------------------------------------------------------------------------

TEST(XMLUnitValues, Booleans) {
  // Words match in any letter case and numbers count as true when they are not zero, negative ones
  // included. The word "on" is not accepted.
  for (const char* S : {"TRUE", "true", "Yes", "2", "-1"}) EXPECT_TRUE(GetXMLStringBoolean(S)) << S;
  for (const char* S : {"no", "0", "", "false", "on"}) EXPECT_FALSE(GetXMLStringBoolean(S)) << S;
  EXPECT_EQ(GetXMLBooleanString(true), "1");
  EXPECT_EQ(GetXMLBooleanString(false), "0");
}

TEST(XMLUnitValues, IsXMLValid) {
  // Names are checked byte by byte. 0xB7 may follow a first character but not start a name, while
  // 0xD7 and 0xF7, the multiplication and division signs of Latin-1, are refused. A UTF-8 e with
  // acute accent fails as well: its first byte 0xC3 would pass, but its second, 0xA9, does not.
  // The empty name is valid.
  for (const char* S : {"", "a", "_a:b", "a-b.c1", "\xC0x", "a\xB7", "Z\xFF"})
    EXPECT_TRUE(IsXMLValid(S)) << S;
  for (const char* S : {"-a", "1a", ".a", "a b", "\xB7", "a\xD7", "\xF7", "caf\xC3\xA9", "a/b"})
    EXPECT_FALSE(IsXMLValid(S)) << S;
}

TEST(XMLUnitValues, GetAndAddXMLValue) {
  TXMLObject R;
  // An empty value adds no child at all, while a single blank does. A null parent is ignored.
  AddXMLValue(&R, "empty", "");
  AddXMLValue(&R, "name", "A & B");
  AddXMLValue(&R, "blank", " ");
  AddXMLValue(nullptr, "x", "y");
  EXPECT_EQ(ChildNames(R), (std::vector<std::string>{"name", "blank"}));
  EXPECT_EQ(GetXMLValue(&R, "name"), "A & B");
  EXPECT_EQ(GetXMLValue(&R, "name", xetNone), "A &amp; B");
  EXPECT_EQ(GetXMLValue(&R, "missing", xetXML, "def"), "def");
  EXPECT_EQ(GetXMLValue(nullptr, "name", xetXML, "def"), "def");
  // A child that exists without a value is not the same as a missing one: the default is used for
  // it only when the last argument is true.
  R.AddChild("none");
  EXPECT_EQ(GetXMLValue(&R, "none", xetXML, "def"), "");
  EXPECT_EQ(GetXMLValue(&R, "none", xetXML, "def", true), "def");
}

// ---- Tree: building and reading ---------------------------------------------------------

TEST(XMLTree, BuildingChildren) {
  TXMLObject R;
  TXMLObject* C = R.AddChild("x:item", "a<b");
  EXPECT_TRUE(C->XMLNSTag);
  EXPECT_EQ(C->XMLValue, "a&lt;b");
  EXPECT_EQ(R.AddChild("n", 42)->XMLValue, "42");
  // The number does not fit in 32 bits, so it would come out changed if it passed through an int
  // on the way.
  EXPECT_EQ(R.AddChild("n64", int64_t{-5000000000})->XMLValue, "-5000000000");
  EXPECT_EQ(R.AddChild("b", true)->XMLValue, "1");
  EXPECT_EQ(R.AddChild("raw", "<x/>", xetNone)->XMLValue, "<x/>");
  EXPECT_EQ(R.Child("item"), C);  // the local part of a prefixed name matches
  EXPECT_EQ(R.Child("x:item"), C);
  // Matching the local part means all the text after the colon, not just any ending of the name.
  EXPECT_EQ(R.Child("tem"), nullptr);

  // The list is split at ";;", each piece is trimmed, and pieces that are then empty are skipped.
  // Of the five pieces here, one is empty and one is all blanks, so three children are added.
  R.AddChilds("li", " one ;;;; two;;  ;;three");
  std::vector<std::string> Items;
  for (const auto& Ch : R.Children)
    if (Ch->XMLTagName == "li") Items.push_back(Ch->Value());
  EXPECT_EQ(Items, (std::vector<std::string>{"one", "two", "three"}));

  // SetChild writes into the existing child and does not replace it, so pointers to that child
  // stay valid. An empty value empties the node but keeps it, and a name not found is appended at
  // the end.
  TXMLObject* S = R.SetChild("n", "7");
  EXPECT_EQ(S, R.Child("n"));
  EXPECT_EQ(S->Value(), "7");
  R.SetChild("n", "");
  EXPECT_EQ(S->XMLValue, "");
  TXMLObject* New = R.SetChild("fresh", "v", xetXML, xdtCDATA);
  EXPECT_EQ(R.Children.back().get(), New);
  EXPECT_EQ(New->XMLDataType, xdtCDATA);

  auto Own = std::make_unique<TXMLObject>();
  Own->XMLTagName = "owned";
  // The pointer has to be taken before the move, as Own is null afterwards. The tree keeps the
  // very same object and does not copy it.
  TXMLObject* Raw = Own.get();
  EXPECT_EQ(R.AddChild(std::move(Own)), Raw);
  EXPECT_EQ(R.Children.back().get(), Raw);
}

TEST(XMLTree, NumbersAndCopies) {
  TXMLObject R;
  R.AddChild("n", "12");
  R.AddChild("z", "abc");
  EXPECT_EQ(R.Child("n")->AsInteger(), 12);
  EXPECT_TRUE(R.Child("n")->AsBoolean());
  // Text that is not a number reads as 0, and so also as false.
  EXPECT_EQ(R.Child("z")->AsInteger(), 0);
  EXPECT_FALSE(R.Child("z")->AsBoolean());

  R.Child("n")->AddAttribute("k", "v");
  // The copy must be deep: changing a value and an attribute in it may not show in the original.
  TXMLObject Copy(R);
  Copy.Child("n")->SetValue("99");
  Copy.Child("n")->AddAttribute("k", "w", xetXML, true);
  EXPECT_EQ(R.Child("n")->Value(), "12");
  EXPECT_EQ(R.Child("n")->Attribute("k"), "v");
  EXPECT_EQ(Copy.Child("n")->Attribute("k"), "w");
  TXMLObject Assigned;
  // The target starts with a child of its own, so the comparison fails if assignment appends to
  // old content and does not replace it.
  Assigned.AddChild("old");
  Assigned = R;
  EXPECT_EQ(Assigned.XML(), R.XML());

  R.XMLType = xtXMLDeclaration;
  R.Reset();
  EXPECT_TRUE(R.Children.empty());
  EXPECT_EQ(R.XMLType, xtXMLDeclaration);  // the flags stay
}

TEST(XMLTree, Attributes) {
  TXMLObject N;
  N.XMLTagName = "n";
  N.AddAttribute("a", "1");
  N.AddAttribute("b", "x&y");
  N.AddAttribute("c", "3");
  N.AddAttribute("skip", "");  // empty without Find: nothing
  // GetAttribute hands out the stored, escaped value, while Attribute decodes it unless told not
  // to.
  EXPECT_EQ(N.GetAttribute("b")->Value, "x&amp;y");
  EXPECT_EQ(N.Attribute("b"), "x&y");
  EXPECT_EQ(N.Attribute("b", xetNone), "x&amp;y");
  EXPECT_EQ(N.GetAttributeIndex("B"), -1);
  EXPECT_EQ(N.GetAttributeIndex("B", true), 1);
  EXPECT_EQ(N.GetAttribute("skip"), nullptr);

  N.AddAttribute("a", "", xetXML, true);  // removes; the last one takes its place
  // The list a, b, c has become c, b. Order is not kept and an index taken before a removal may
  // now belong to another attribute.
  ASSERT_EQ(N.Attributes.size(), 2u);
  EXPECT_EQ(N.Attributes[0].Item, "c");
  EXPECT_EQ(N.Attributes[1].Item, "b");
  // The stored name keeps its old spelling, which is why the exact lookup of "c" still finds it.
  N.AddAttribute("C", "30", xetXML, true, true);  // found ignoring case: value replaced
  EXPECT_EQ(N.Attributes.size(), 2u);
  EXPECT_EQ(N.Attribute("c"), "30");
  N.AddAttribute("new", "", xetXML, true);  // missing with Find: added empty
  ASSERT_EQ(N.Attributes.size(), 3u);
  EXPECT_EQ(N.Attributes[2].Value, "");
  N.AddAttribute("c", "dup");  // without Find: appended again
  EXPECT_EQ(N.Attributes.size(), 4u);
  // The duplicate is stored, but lookups return the first one, so the value added last stays
  // hidden.
  EXPECT_EQ(N.Attribute("c"), "30");

  TXMLObject P;
  // The parser leaves out attributes with an empty value, whereas AddAttribute with Find can store
  // one.
  P.ParseXML("<t a=\"\" b=\"1\"/>");
  ASSERT_EQ(P.Children.size(), 1u);
  EXPECT_EQ(P.Children[0]->GetAttribute("a"), nullptr);
  EXPECT_EQ(P.Children[0]->Attribute("b"), "1");
}

TEST(XMLTree, XPathRead) {
  TXMLObject D;
  ASSERT_TRUE(D.ParseXML("<a><b id=\"1\"><c>one</c></b><b id=\"2\" t=\"x&amp;y\"><c>t&amp;o</c></b>"
                         "<b><k>v</k><c>three</c></b></a>"));
  struct Case {
    std::string Path, Value;
    bool Found;
  };
  // Steps are trimmed and empty ones skipped. A condition in brackets tests an attribute if it
  // starts with "@" and otherwise the value of a child, with optional quotes, so "a/b[k=v]/c"
  // picks the third b. Without a condition the first match is used. An attribute can be named
  // right after its element, before or after the condition, or as a step of its own.
  const Case Cases[] = {
      {"a/b[@id=\"2\"]/c", "t&o", true},
      {" a / b [@id=2] / c ", "t&o", true},
      {"a/b/c", "one", true},
      {"a/b@id", "1", true},
      {"a/b@t[@id=\"2\"]", "x&y", true},
      {"a/b[@id=\"2\"]/@t", "x&y", true},
      {"a/b[k=v]/c", "three", true},
      {"a/b@id[c=\"one\"]", "1", true},
      {"a/b[@id=\"3\"]/c", "", false},
      {"a/x", "", false},
      {"/a//b/c", "one", true},
  };
  for (const Case& C : Cases) {
    // Starting from a valid pointer shows that a failed search sets it to null. The pointer is how
    // callers tell a missing node from one with an empty value.
    TXMLObject* Node = &D;  // must be overwritten
    EXPECT_EQ(D.XPath(C.Path, xetXML, &Node), C.Value) << C.Path;
    EXPECT_EQ(Node != nullptr, C.Found) << C.Path;
  }
  EXPECT_EQ(D.XPath("a/b[@id=\"2\"]/c", xetNone), "t&amp;o");
  EXPECT_EQ(D.Children[0]->Child("b", "@id=2")->Child("c")->Value(), "t&o");
  EXPECT_EQ(D.Children[0]->Child("b", "k@z=1"), nullptr);
}

TEST(XMLTree, XPathCreate) {
  TXMLObject D;
  D.ParseXML("<a><b id=\"1\"><c>one</c></b></a>");
  TXMLObject* Node = nullptr;
  // The last argument creates what the path lacks. No b has id 2, so a new b is appended and given
  // that attribute to satisfy the condition, then c is added inside it. The result is empty
  // because the new c has no value yet, and Node gives access to fill it.
  EXPECT_EQ(D.XPath("a/b[@id=\"2\"]/c", xetXML, &Node, true), "");
  ASSERT_NE(Node, nullptr);
  Node->SetValue("two");
  EXPECT_EQ(D.XML(), "<a><b id=\"1\"><c>one</c></b><b id=\"2\"><c>two</c></b></a>");
  EXPECT_EQ(D.XPath("a/b[@id=\"2\"]/c"), "two");

  // A condition on a child creates that child, here k, ahead of c. Its value is given unescaped
  // and is escaped when stored.
  D.SetXPath("a/b[k=\"v&w\"]/c", "x<y");
  // This path already exists, so only the value changes and no second element appears.
  D.SetXPath("a/b[@id=\"1\"]/c", "uno");
  EXPECT_EQ(D.XML(),
            "<a><b id=\"1\"><c>uno</c></b><b id=\"2\"><c>two</c></b>"
            "<b><k>v&amp;w</k><c>x&lt;y</c></b></a>");
  D.SetXPath("new/path", "v");
  EXPECT_EQ(D.XPath("new/path"), "v");
}

// ---- Tree: parsing ---------------------------------------------------------------------

TEST(XMLTreeParse, MixedContent) {
  TXMLObject D;
  ASSERT_TRUE(D.ParseXML("<r>one <b>two</b> three &amp; more</r>"));
  const TXMLObject& R = *D.Children[0];
  EXPECT_EQ(ChildNames(R), (std::vector<std::string>{"#text", "b", "#text"}));
  // Once an element has child elements, its text lives in separate nodes between them and its own
  // XMLValue is empty. An element with text alone, like b, keeps it in XMLValue. Blanks at the
  // edges of text belong to the value.
  EXPECT_EQ(R.XMLValue, "");
  EXPECT_EQ(R.Children[0]->XMLValue, "one ");
  EXPECT_EQ(R.Children[1]->Value(), "two");
  EXPECT_EQ(R.Children[2]->Value(), " three & more");
  EXPECT_EQ(D.XML(), "<r>one <b>two</b> three &amp; more</r>");
}

TEST(XMLTreeParse, CDATA) {
  TXMLObject D;
  ASSERT_TRUE(D.ParseXML("<r><![CDATA[if a<b && c]]></r>"));
  const TXMLObject& R = *D.Children[0];
  EXPECT_EQ(R.XMLDataType, xdtCDATA);
  // Text from a CDATA section is escaped on the way in like other stored values, so Value() can
  // decode without asking where the text came from. XMLDataType remembers the section for the
  // writer.
  EXPECT_EQ(R.XMLValue, "if a&lt;b &amp;&amp; c");
  EXPECT_EQ(R.Value(), "if a<b && c");
  EXPECT_EQ(D.XML(), "<r><![CDATA[if a&lt;b &amp;&amp; c]]></r>");
  TXMLObject U;  // no closing "]]>": handled as a tag and dropped
  // The ">" after x ends the unclosed section, so only the text behind it remains.
  U.ParseXML("<r><![CDATA[x> y</r>");
  EXPECT_EQ(U.Children[0]->Value(), " y");
}

TEST(XMLTreeParse, CommentsAndDroppedConstructs) {
  struct Case {
    std::string In, Out;
  };
  // End tags close the innermost open element whatever their name: in "<a><b>1</a>" the tag closes
  // b, and a is ended by the end of the text. In "<a><b>1" no tag follows the 1, and it is lost. A
  // comment without its proper ending stops at the first ">".
  const Case Cases[] = {
      {"<!DOCTYPE a><a>x<!-- c -->y</a>", "<a>xy</a>"},  // text around a comment is kept whole
      {"<a><!-- a > b -->z</a>", "<a>z</a>"},
      {"<a><!-- a -- b >z</a>", "<a>z</a>"},
      {"<a><b/><!-- t --></a>", "<a><b/></a>"},
      {"<a>\r\n  <b>1</b>\r\n</a>", "<a><b>1</b></a>"},  // whitespace-only text is dropped
      {"<a><?php x ?><b/></a>", "<a><b/></a>"},
      {"<a><b>1</a>", "<a><b>1</b></a>"},     // the end tag's name is not compared
      {"<a><b>1", "<a><b/></a>"},             // missing end tags end the document
      {"<a>1</a></x><c/>", "<a>1</a>"},        // a stray end tag ends the document
      {"<a b=\"1\"", ""},                      // no ">" left
      {"<a><1b/><c/></a>", "<a><1b/><c/></a>"},
  };
  for (const Case& C : Cases) {
    TXMLObject D;
    // Malformed input still returns true, with whatever could be built. The result therefore does
    // not tell a caller that the text was well formed.
    EXPECT_TRUE(D.ParseXML(C.In)) << C.In;
    EXPECT_EQ(D.XML(), C.Out) << C.In;
  }
}

TEST(XMLTreeParse, Declarations) {
  const std::string Src = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a n=\"caf\xE9\">M\xFC</a>";
  TXMLObject D;
  ASSERT_TRUE(D.ParseXML(Src, true));
  EXPECT_EQ(ChildNames(D), (std::vector<std::string>{"xml", "a"}));
  EXPECT_EQ(D.Children[0]->XMLType, xtXMLDeclaration);
  EXPECT_EQ(D.Children[1]->Attribute("n"), "caf\xC3\xA9");
  EXPECT_EQ(D.Children[1]->Value(), "M\xC3\xBC");
  // The kept declaration now names the tree's encoding, so the written text
  // reads back to the same values.
  const std::string Written = D.XML();
  EXPECT_EQ(Written, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a n=\"caf\xC3\xA9\">M\xC3\xBC</a>");
  TXMLObject Again;
  ASSERT_TRUE(Again.ParseXML(Written, true));
  EXPECT_EQ(Again.XML(), Written);

  TXMLObject Plain;  // without ParseXMLDeclaration the declaration is dropped
  ASSERT_TRUE(Plain.ParseXML(Src));
  EXPECT_EQ(ChildNames(Plain), (std::vector<std::string>{"a"}));
  // The text is converted from its declared encoding even when the declaration itself is not kept
  // in the tree.
  EXPECT_EQ(Plain.Children[0]->Value(), "M\xC3\xBC");

  // The root follows the declaration once directly and once after a line end. In both forms the
  // declaration type must not carry over to the element behind it.
  for (const char* Short : {"<?xml version=\"1.0\"?><a>1</a>", "<?xml version=\"1.0\"?>\n<ab>1</ab>"}) {
    TXMLObject S;
    S.ParseXML(Short, true);
    ASSERT_EQ(S.Children.size(), 2u) << Short;
    EXPECT_EQ(S.Children[1]->XMLType, xtNone);
    EXPECT_EQ(S.Children[1]->Value(), "1");
  }
  TXMLObject Unknown;  // a charset the converter does not know leaves text and declaration
  Unknown.ParseXML("<?xml version=\"1.0\" encoding=\"x-no-such\"?><a>M\xFC</a>", true);
  EXPECT_EQ(Unknown.Children[0]->Attribute("encoding"), "x-no-such");
  EXPECT_EQ(Unknown.Children[1]->Value(), "M\xFC");
  // A declared UTF-8 text is not converted, under either name of the
  // charset: a stray byte in it is not dropped by a conversion.
  for (const char* Name : {"UTF-8", "utf8"}) {
    TXMLObject Utf;
    // The declaration is not asked for here, so the element a is the first child, unlike in the
    // case above.
    Utf.ParseXML("<?xml version=\"1.0\" encoding=\"" + std::string(Name) + "\"?><a>\xC3\xBC M\xFC</a>");
    EXPECT_EQ(Utf.Children[0]->Value(), "\xC3\xBC M\xFC") << Name;
  }
}

TEST(XMLTreeParse, Latin1File) {
  TXMLObject D;
  ASSERT_TRUE(D.ParseXMLFile(DataFile("xml_latin1.xml"), true));
  ASSERT_EQ(ChildNames(D), (std::vector<std::string>{"xml", "contacts"}));
  EXPECT_EQ(D.Children[0]->Attribute("encoding"), "UTF-8");
  EXPECT_EQ(D.XPath("contacts/contact@name"), "Ren\xC3\xA9 M\xC3\xBCller");
  EXPECT_EQ(D.XPath("contacts/contact@city"), "K\xC3\xB6ln");
  // The file is converted before it is searched, so values in a path condition have to be given in
  // UTF-8. The expected text below is split into two literals because the "e" after 0x9F would
  // otherwise be read as another hexadecimal digit.
  EXPECT_EQ(D.XPath("contacts/contact[@city=\"K\xC3\xB6ln\"]/note"),
            "Gr\xC3\xBC\xC3\x9F" "e & \xC2\xA9 2024");
}

TEST(XMLTreeParse, DeepNestingIsAnError) {
  const int Depth = 100000;
  std::string Src;
  for (int I = 0; I < Depth; ++I) Src += "<a>";
  for (int I = 0; I < Depth; ++I) Src += "</a>";
  TXMLObject D;
  // Going past the limit is reported as false, but the levels built up to that point stay in the
  // tree, as the count below shows.
  EXPECT_FALSE(D.ParseXML(Src));
  int Levels = 0;
  // Follows the first child of each node in a loop, since recursion could run out of stack on a
  // deep tree. The document node D itself is not counted.
  for (const TXMLObject* N = &D; !N->Children.empty(); N = N->Children[0].get()) ++Levels;
  EXPECT_EQ(Levels, XMLMaxDepth);

  // One start tag fewer than the limit plus the self-closing element makes exactly XMLMaxDepth
  // levels, which still has to pass.
  std::string Ok;  // exactly at the limit, with a self-closing innermost element
  for (int I = 1; I < XMLMaxDepth; ++I) Ok += "<a>";
  Ok += "<a/>";
  for (int I = 1; I < XMLMaxDepth; ++I) Ok += "</a>";
  TXMLObject D2;
  EXPECT_TRUE(D2.ParseXML(Ok));
  EXPECT_EQ(D2.XML(), Ok);

  TXMLObject Built;  // a hand-built deep tree is copied and freed without recursion
  TXMLObject* N = &Built;
  // AddChild returns the new child, so each round goes one level deeper. The parser's limit does
  // not apply to trees built this way, and a recursive copy or destructor could overflow the stack
  // here.
  for (int I = 0; I < Depth; ++I) N = N->AddChild("d");
  TXMLObject Copy(Built);
  EXPECT_EQ(Copy.Children.size(), 1u);
}

TEST(XMLTreeParse, FileErrors) {
  TempDir Dir;
  TXMLObject D;
  EXPECT_FALSE(D.ParseXMLFile(Dir.Path + "missing.xml"));
  std::ofstream(Dir.Path + "empty.xml", std::ios::binary) << "";
  // An empty file counts as a failure, just like a missing one.
  EXPECT_FALSE(D.ParseXMLFile(Dir.Path + "empty.xml"));
  // The three bytes are the UTF-8 byte order mark, which must not end up as text before the root.
  std::ofstream(Dir.Path + "bom.xml", std::ios::binary) << "\xEF\xBB\xBF<a>1</a>";
  EXPECT_TRUE(D.ParseXMLFile(Dir.Path + "bom.xml"));
  EXPECT_EQ(D.XML(), "<a>1</a>");
}

// ---- Tree: writing and sanitizing -------------------------------------------------------

TEST(XMLTreeWrite, FormatAndTypes) {
  TXMLObject Root;
  Root.XMLTagName = "root";
  TXMLObject* A = Root.AddChild("a");
  A->AddChild("b")->AddChild("c", "1");
  Root.AddChild("d", "v");
  Root.AddChild("e")->AddAttribute("k", "1");
  // Lines end in CR LF. Children of the written element start at column 0 and each level below
  // adds two blanks, while an element with only a value stays on one line.
  EXPECT_EQ(Root.XML(true),
            "<root>\r\n<a>\r\n  <b>\r\n    <c>1</c>\r\n  </b>\r\n</a>\r\n<d>v</d>\r\n<e k=\"1\"/>\r\n"
            "</root>\r\n");
  EXPECT_EQ(Root.XML(), "<root><a><b><c>1</c></b></a><d>v</d><e k=\"1\"/></root>");
  // The declaration brings its own line end, even when the rest is written without formatting.
  EXPECT_EQ(A->XML(false, true), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a><b><c>1</c></b></a>");

  TXMLObject T;
  T.XMLTagName = "t";
  // XMLType picks the written form of the node: an end tag, a start tag left open, or a
  // declaration with its question marks.
  T.XMLType = xtEndTag;
  EXPECT_EQ(T.XML(), "</t>");
  T.XMLType = xtPartTag;
  EXPECT_EQ(T.XML(), "<t>");
  T.XMLType = xtXMLDeclaration;
  T.AddAttribute("v", "1");
  EXPECT_EQ(T.XML(), "<?t v=\"1\"?>");

  TXMLObject Q;  // a double quote read from an apostrophe-quoted value is written escaped
  Q.ParseXML("<a t='say \"hi\"'/>");
  EXPECT_EQ(Q.XML(), "<a t=\"say &quot;hi&quot;\"/>");
  EXPECT_EQ(Q.Children[0]->Attribute("t"), "say \"hi\"");
}

TEST(XMLTreeWrite, SaveToFile) {
  TempDir Dir;
  TXMLObject Root;
  Root.XMLTagName = "r";
  Root.AddChild("x", "1");
  // The directory "sub" does not exist yet, so the call has to create it before writing.
  ASSERT_TRUE(Root.SaveToFile(Dir.Path + "sub/out.xml", true, true, true));
  EXPECT_EQ(ReadBytes(Dir.Path + "sub/out.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r>\r\n<x>1</x>\r\n</r>\r\n");
  TXMLObject Empty;
  // A node without name or content gives no text to write. That is a failure, and no empty file
  // may be left behind.
  EXPECT_FALSE(Empty.SaveToFile(Dir.Path + "empty.xml"));
  EXPECT_FALSE(fs::exists(Dir.Path + "empty.xml"));
}

TEST(XMLTreeWrite, Sanitize) {
  TXMLObject D;
  TXMLObject* R = D.AddChild("r");
  R->AddChild("ok");
  // Adjacent on purpose: a loop that removes one child and then moves on would skip the second.
  R->AddChild("1x");  // two adjacent invalid children
  R->AddChild("-x");
  TXMLObject* Y = R->AddChild("y");
  Y->AddAttribute("a", "1");
  Y->AddChild("z\xD7");  // an invalid grandchild
  Y->AddChild("w");
  TXMLObject Copy(D);
  // With false the tree is only checked. The copy taken before proves that nothing was removed.
  EXPECT_FALSE(D.Sanitize(false));
  EXPECT_EQ(D.XML(), Copy.XML());
  // R and Y are read afterwards, so removing their invalid children must leave the nodes
  // themselves in place.
  EXPECT_TRUE(D.Sanitize(true));
  EXPECT_EQ(ChildNames(*R), (std::vector<std::string>{"ok", "y"}));
  EXPECT_EQ(ChildNames(*Y), (std::vector<std::string>{"w"}));
  EXPECT_TRUE(D.Sanitize(false));

  TXMLObject E;
  TXMLObject* N = E.AddChild("n");
  N->AddAttribute("a", "", xetXML, true);  // an attribute with an empty value is invalid
  // A node cannot remove itself, so cleaning from N fails, while the same call on its parent
  // succeeds by dropping N. The whole element goes, not just the bad attribute.
  EXPECT_FALSE(N->Sanitize(true));
  EXPECT_TRUE(E.Sanitize(true));
  EXPECT_TRUE(E.Children.empty());
  TXMLObject Decl;
  Decl.ParseXML("<?xml version=\"1.0\"?><a/>", true);
  EXPECT_TRUE(Decl.Sanitize(false));
}

// ---- Round trip against another XML reader --------------------------------------------

/// The sample tree whose written form is stored in xml_roundtrip.xml.
void BuildSampleTree(TXMLObject& Root) {
  // Both stored files depend on this tree, so any change to it means that the output file and its
  // listing have to be made again.
  Root.XMLTagName = "config";
  Root.AddAttribute("version", "2");
  Root.AddAttribute("note", "a \"quoted\" & <odd> 'text'");
  TXMLObject* U = Root.AddChild("user");
  U->AddAttribute("name", "J\xC3\xBCrgen M\xC3\xBCller");
  // Tab and line feed have to be written as references here, because an XML reader turns the plain
  // characters in an attribute into blanks.
  U->AddAttribute("tabbed", "a\tb\nc");
  U->AddChild("email", "j@example.com");
  U->AddChild("limit", 25);
  U->AddChild("active", true);
  U->AddChild("sig", "Tab\there\nline2 & <b> \xE2\x82\xAC");
  Root.AddChild("empty");
  Root.AddChild("ns.name_x-1", "dots and dashes");
  Root.AddChild("list")->AddChilds("item", "one;; two ;;;;three");
  Root.SetXPath("paths/path[@id=\"7\"]/name", "seven");
  // Shares the "paths" element with the call before, but no path has id 8 yet, so a second one is
  // added.
  Root.SetXPath("paths/path[@id=\"8\"]/name", "eight");
  TXMLObject* M = Root.AddChild("mixed");
  // A node with a value and no tag name is a text node. It has to be built by hand and handed
  // over, since the other AddChild forms used here take a name.
  auto Text = std::make_unique<TXMLObject>();
  Text->SetValue("before ");
  M->AddChild(std::move(Text));
  M->AddChild("em", "middle");
}

// Keeps a listing entry on one line. The backslash is doubled so that a backslash followed by t in
// the text cannot be confused with a real tab.
std::string EscapeListing(const std::string& S) {
  std::string R;
  for (char C : S) {
    if (C == '\\')
      R += "\\\\";
    else if (C == '\t')
      R += "\\t";
    else if (C == '\n')
      R += "\\n";
    else if (C == '\r')
      R += "\\r";
    else
      R += C;
  }
  return R;
}

/// One line per element: depth, tag, attributes in order, and the text of
/// elements without children.
void ListElements(const TXMLObject& Node, int Depth, std::string& Out) {
  // The document node has no name and prints nothing, but its children are still visited.
  if (!Node.XMLTagName.empty()) {
    Out += std::to_string(Depth) + "|" + Node.XMLTagName;
    // Attribute values are read straight from the list and so are still escaped, while Value()
    // below decodes by itself.
    for (const TXMLAttribute& A : Node.Attributes)
      Out += "|" + A.Item + "=" + EscapeListing(DecodeXMLString(A.Value));
    // Text beside child elements is not listed, so the "before " in mixed is covered by the byte
    // comparison and not by the listing.
    if (Node.Children.empty()) Out += "|text=" + EscapeListing(Node.Value());
    Out += "\n";
  }
  for (const auto& C : Node.Children)
    if (!C->XMLTagName.empty()) ListElements(*C, Depth + 1, Out);
}

TEST(XMLTreeRoundTrip, MatchesStoredOutputAndOtherReader) {
  TXMLObject Root;
  BuildSampleTree(Root);
  // The stored file is this tree's output; the listing beside it is what an
  // independent XML reader made of that file.
  EXPECT_EQ(Root.XML(true, true), ReadBytes(DataFile("xml_roundtrip.xml")));
  TXMLObject D;
  // Read without asking for the declaration, which would otherwise add a line of its own to the
  // listing.
  ASSERT_TRUE(D.ParseXMLFile(DataFile("xml_roundtrip.xml")));
  std::string Listing;
  // Starting at -1 gives the unnamed document node that depth and the root element depth 0.
  ListElements(D, -1, Listing);
  EXPECT_EQ(Listing, ReadBytes(DataFile("xml_roundtrip_listing.txt")));
  // Unformatted output parses back to the same output.
  TXMLObject Again;
  ASSERT_TRUE(Again.ParseXML(Root.XML()));
  EXPECT_EQ(Again.XML(), Root.XML());
}

}  // namespace

// A caller may take a child out of the tree (its slot left empty); freeing
// or resetting the tree afterwards must not touch the empty slot.
TEST(XMLUnitTree, ChildMovedOutLeavesTheTreeFreeable) {
  auto Root = std::make_unique<XMLUnit::TXMLObject>();
  XMLUnit::TXMLObject* A = Root->AddChild("a", "1");
  A->AddChild("b", "2");
  Root->AddChild("c", "3");
  // The move leaves a null pointer in slot 0 and the vector keeps its two slots, so code that
  // walks the children meets it.
  std::unique_ptr<XMLUnit::TXMLObject> Taken = std::move(Root->Children[0]);
  ASSERT_NE(Taken, nullptr);
  EXPECT_EQ(Taken->XMLTagName, "a");
  Root->Reset();
  EXPECT_TRUE(Root->Children.empty());
  Root->AddChild("d", "4");
  // Frees the child but keeps its slot, this time for the destructor and not for Reset.
  Root->Children[0].reset();
  Root.reset();  // the destructor meets the empty slot too
  // The child b belongs to the node taken out, so it outlives the tree it came from.
  EXPECT_EQ(Taken->Children.size(), 1u);
}
