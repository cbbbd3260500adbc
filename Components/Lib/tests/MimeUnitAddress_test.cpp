/*
 * Checks how MimeUnit splits, builds, normalizes and encodes address lists, takes URLs and
 * parameter lists apart, and turns HTML and RTF into plain text. Expected results are fixed
 * strings, mostly in tables whose loops report one input after another. The address tests go
 * through a helper that joins the parser's two output lists into pairs, so one comparison covers
 * count, order and content. The header builder is also tested against the parser: what it writes
 * for a hostile name must read back as one entry.
 */
#include "Components/Lib/MimeUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"

using namespace MimeUnit;

namespace {

using TPair = std::pair<std::string, std::string>;  // name, address

// Entries of an address list as (name, address text).
std::vector<TPair> Parse(const std::string& Header, bool StripQuotes, bool Validate = false,
                         bool MIMEDecode = false) {
  // The lists run in step: index i in one belongs to index i in the other, and an address without
  // a display name still adds an empty name.
  AnsiStringsUnit::TAnsiStringList Emails, Names;
  ParseToHeader(Header, &Emails, &Names, StripQuotes, Validate, MIMEDecode);
  EXPECT_EQ(Emails.Count(), Names.Count());
  std::vector<TPair> Out;
  for (int i = 0; i < Emails.Count(); ++i) Out.emplace_back(Names.Strings(i), Emails.Strings(i));
  return Out;
}

// ---- Address lists ------------------------------------------------------------------

// Expected values made once with Python 3.11's email.utils.getaddresses
// (name, address) for lists where the splitting rules agree: "," between
// entries, quoted names with separators and escapes, empty entries.
struct TGetAddressesCase {
  std::string Header;
  std::vector<TPair> Entries;
};
const TGetAddressesCase kGetAddressesCases[] = {
    {"John Doe <j@x.com>", {{"John Doe", "j@x.com"}}},
    {"\"Doe, John\" <j@x.com>, bare@y.org", {{"Doe, John", "j@x.com"}, {"", "bare@y.org"}}},
    {"\"say \\\"hi\\\"\" <q@x.com>", {{"say \"hi\"", "q@x.com"}}},
    {"<only@x.com>", {{"", "only@x.com"}}},
    {"x@y.z,", {{"", "x@y.z"}}},
    {"A <a@x>, B <b@x>", {{"A", "a@x"}, {"B", "b@x"}}},
    {"a@b.c, , d@e.f", {{"", "a@b.c"}, {"", ""}, {"", "d@e.f"}}},
    {"  spaced@x.org  ,  \"Name With  Spaces\"   <n@x.org>  ",
     {{"", "spaced@x.org"}, {"Name With  Spaces", "n@x.org"}}},
    {"\"a,b;c\" <abc@x>", {{"a,b;c", "abc@x"}}},
    {"Bob <bob@x.org>, \"Eve\" <eve@y.org>, carol@z.org",
     {{"Bob", "bob@x.org"}, {"Eve", "eve@y.org"}, {"", "carol@z.org"}}},
    {"\"\" <empty@x>", {{"", "empty@x"}}},
    {"'single quoted' <sq@x>", {{"'single quoted'", "sq@x"}}},
    {"first.last+tag@sub.example.com", {{"", "first.last+tag@sub.example.com"}}},
    {"\"back\\\\slash\" <bs@x>", {{"back\\slash", "bs@x"}}},
    {"Mary Smith <mary@x.net>,", {{"Mary Smith", "mary@x.net"}}},
    {"\"Last, First\" <lf@x>,\"Other, One\" <oo@x>", {{"Last, First", "lf@x"}, {"Other, One", "oo@x"}}},
};

TEST(MimeAddressList, AgreesWithPythonGetAddresses) {
  for (const TGetAddressesCase& C : kGetAddressesCases) {
    std::vector<TPair> Expected;
    for (const auto& [Name, Address] : C.Entries) Expected.emplace_back(Name, "<" + Address + ">");
    EXPECT_EQ(Parse(C.Header, true, true), Expected) << C.Header;
  }
}

TEST(MimeAddressList, RawEntriesAndOptions) {
  // Without StripQuotes the name keeps its quotes; without Validate the
  // address text runs from the last "<" to the end.
  EXPECT_EQ(Parse("\"Doe, John\" <j@x.com> trailer, bare@y.org", false),
            (std::vector<TPair>{{"\"Doe, John\"", "<j@x.com> trailer"}, {"", "bare@y.org"}}));
  // ";" separates as "," does; a comment is no display name; the last "<"
  // decides.
  EXPECT_EQ(Parse("a@x;b@y", false), (std::vector<TPair>{{"", "a@x"}, {"", "b@y"}}));
  EXPECT_EQ(Parse("joe@x.org (Joe)", true), (std::vector<TPair>{{"", "joe@x.org (Joe)"}}));
  // The "<" inside the quotes belongs to the name; a search for the first one would cut the entry
  // after "a".
  EXPECT_EQ(Parse("\"a<b\" <c@d>", true), (std::vector<TPair>{{"a<b", "<c@d>"}}));
  // An unquoted name has its escapes undone too; a lone quote empties.
  EXPECT_EQ(Parse("O\\'Neil <o@x>", true), (std::vector<TPair>{{"O'Neil", "<o@x>"}}));
  EXPECT_EQ(Parse("\" <q@x>", true)[0].first, "");
  // Encoded words are decoded per entry, so a decoded comma does not split.
  EXPECT_EQ(Parse("=?utf-8?Q?J=C3=B6rg=2C_K?= <j@x.de>, b@y", true, false, true),
            (std::vector<TPair>{{"J\xC3\xB6rg, K", "<j@x.de>"}, {"", "b@y"}}));
  EXPECT_TRUE(Parse("", true).empty());

  // Lists are appended to, and either may be left out.
  AnsiStringsUnit::TAnsiStringList Emails;
  // One entry beforehand makes the count tell: 1 + 2 = 3 when the call appends, 2 if it cleared
  // the list first.
  Emails.Add("kept");
  ParseToHeader("A <a@x>, b@y", &Emails, nullptr, false, true, false);
  ASSERT_EQ(Emails.Count(), 3);
  EXPECT_EQ(Emails.Strings(0), "kept");
  EXPECT_EQ(Emails.Strings(2), "<b@y>");
  ParseToHeader("A <a@x>", nullptr, nullptr, true, true, true);
}

TEST(MimeAddressList, EmailComponents) {
  std::string Email, Name;
  ParseEmailComponents("\"Doe, J\" <j@x.com>", Email, Name, true);
  EXPECT_EQ(Email, "j@x.com");
  EXPECT_EQ(Name, "Doe, J");
  // Several addresses: the last bracketed address, the first entry's name.
  ParseEmailComponents("First <f@x>, Second <s@x>", Email, Name, false);
  EXPECT_EQ(Email, "s@x");
  EXPECT_EQ(Name, "First");
  ParseEmailComponents("plain@x", Email, Name, false);
  EXPECT_EQ(Email, "plain@x");
  EXPECT_EQ(Name, "");
  ParseEmailComponents("", Email, Name, false);
  EXPECT_EQ(Email, "");
  EXPECT_EQ(Name, "");
}

TEST(MimeAddressList, CreateToHeader) {
  EXPECT_EQ(CreateToHeader("John Doe", "j@x.com"), "\"John Doe\" <j@x.com>");
  EXPECT_EQ(CreateToHeader("John Doe", "Other <j@x.com>", true), "\"John Doe\" <j@x.com>");
  EXPECT_EQ(CreateToHeader("", "Other <j@x.com>", true), "j@x.com");
  EXPECT_EQ(CreateToHeader("", "j@x.com"), "<j@x.com>");
  EXPECT_EQ(CreateToHeader("", ""), "<>");

  // A quote or backslash in the name cannot end the quoted string: the
  // header holds one entry and reads back as the name given.
  for (const std::string Name : {"Doe, \"J\"", "a\", evil@x.org, \"b", "back\\slash\\"}) {
    const std::string H = CreateToHeader(Name, "real@x.org");
    EXPECT_EQ(Parse(H, true), (std::vector<TPair>{{Name, "<real@x.org>"}})) << H;
  }
  // Line breaks in the name or the address are folded, never a new line.
  EXPECT_EQ(CreateToHeader("a\r\nBcc: evil@x.org", "r@x"), "\"a\r\n Bcc: evil@x.org\" <r@x>");
  // A run of breaks and the blanks around it shrink to one fold, so all that stands between "a"
  // and "b" becomes CR LF and one blank. The lone CR at the end becomes a fold too.
  EXPECT_EQ(CreateToHeader("a \n\r\n\tb\r", "r@x"), "\"a\r\n b\r\n \" <r@x>");
  EXPECT_EQ(CreateToHeader("", "r@x\nBcc: e@x"), "<r@x\r\n Bcc: e@x>");
  // The first name holds an empty line, which would end a message header, and the second a line of
  // a single dot, which ends the data in SMTP.
  for (const std::string& H : {CreateToHeader("x\r\n\r\nBody", "r@x"), CreateToHeader("x\n.\n", "r@x")}) {
    for (std::size_t P = H.find('\n'); P != std::string::npos; P = H.find('\n', P + 1)) {
      ASSERT_LT(P + 1, H.size()) << H;
      EXPECT_EQ(H[P + 1], ' ') << H;
      EXPECT_EQ(H[P - 1], '\r') << H;
    }
  }
}

TEST(MimeAddressList, NormalizeAndEncode) {
  EXPECT_EQ(NormalizeRecipientHeader("a@x.org", ", "), " <a@x.org>");
  // Parentheses are dropped from the address but the character between them stays, so j(x) becomes
  // jx. The closing ";" adds no entry, and the blank after the ";" in the result comes from the
  // empty name of b@y.
  EXPECT_EQ(NormalizeRecipientHeader(" \"Doe, J\"  <j(x)@x.org> , b@y;", ";"), "\"Doe, J\" <jx@x.org>; <b@y>");
  EXPECT_EQ(NormalizeRecipientHeader("", ", "), "");

  EXPECT_EQ(EncodeRecipientHeader("A <a@x>, b@y", meQuoted, "utf-8", ""), "A <a@x>, b@y");
  EXPECT_EQ(EncodeRecipientHeader("A <a@x>;b@y", meQuoted, "utf-8", ""), "A <a@x>, <b@y>");
  EXPECT_EQ(EncodeRecipientHeader("J\xC3\xB6rg <j@x>; b@y", meQuoted, "utf-8", ""),
            "=?utf-8?Q?J=C3=B6rg?= <j@x>, <b@y>");
  EXPECT_EQ(EncodeRecipientHeader("\"J\xC3\xB6rg\" <j@x>", meBase64, "utf-8", ""), "=?utf-8?B?IkrDtnJnIg==?= <j@x>");
  // IgnoredChars are kept in the address, other invalid bytes go.
  EXPECT_EQ(EncodeRecipientHeader("a <x[1]\xE9@y>", meQuoted, "iso-8859-1", "[]"), "a <x[1]@y>");
}

TEST(MimeAddressList, DomainAndAlias) {
  struct Case {
    std::string In, Domain, Alias;
  };
  // The split is at the first "@", so user@Host@Other gives user and host@other. The domain is put
  // in lower case and loses a final dot; the alias keeps its case. Text without "@" is all alias.
  const Case Cases[] = {
      {"John <John.Doe@Example.COM>", "example.com", "John.Doe"},
      {"user@Host@Other", "host@other", "user"},
      {"nodomain", "", "nodomain"},
      {"<>", "", ""},
      {"trailing@dot.org.", "dot.org", "trailing"},
      {"@only.domain", "only.domain", ""},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(ExtractDomain(C.In), C.Domain) << C.In;
    EXPECT_EQ(ExtractAlias(C.In), C.Alias) << C.In;
  }
}

// ---- URLs and parameter lists ---------------------------------------------------------

TEST(MimeURL, DomainAndRelativePath) {
  const std::pair<std::string, std::string> Domains[] = {
      {"https://Mail.Example.com:8443/webmail/?x=1", "Mail.Example.com:8443"},
      {"mail.example.com/path", "mail.example.com"},
      {"ftp://host", "host"},
      {"", ""},
      {"a/b://c/d", "c"},
  };
  for (const auto& [In, Out] : Domains) EXPECT_EQ(GetDomainFromURL(In), Out) << In;

  // Steps above the root are dropped, as in "/a/b/../../../c", where the third has nothing left to
  // remove. In "..././x", cutting out the inner "../" joins the rest to "../x", a new step that
  // must be resolved as well.
  const std::pair<std::string, std::string> Paths[] = {
      {"/a/b/../c", "/a/c"},
      {"/a/../c", "/c"},
      {"../x", "x"},
      {"/a/b/c/../../d", "/a/d"},
      {"http://host/dir/sub/../page.html", "http://host/dir/page.html"},
      {"/a/b/../../../c", "/c"},
      {"a/../b", "b"},  // the first item of a relative path goes with the step
      {"/../x", "/x"},
      {"a/b/../../c", "c"},
      {"..\\x", "x"},
      {"no/steps", "no/steps"},
      {"", ""},
      {"..././x", "x"},
  };
  for (const auto& [In, Out] : Paths) EXPECT_EQ(ExpandRelativePath(In), Out) << In;
}

TEST(MimeURL, CanonizeURI) {
  // Items come out from last to first, and of those with the same name the last one wins:
  // "a=1&b=2&a=3" gives a=3, then b=2, and a=1 is passed over. Names compare without regard to
  // case or the blanks around them.
  const std::pair<std::string, std::string> Cases[] = {
      {"a=1&b=2&a=3", "a=3&b=2"},
      {"x=1&X=2", "X=2"},
      {"maxmsgs=1&user=a& user =b", " user =b&maxmsgs=1"},
      {"a=1&", "a=1"},
      {"flag&flag=1&b", "b&flag=1"},
      {"", ""},
  };
  for (const auto& [In, Out] : Cases) EXPECT_EQ(CanonizeURI(In), Out) << In;
}

TEST(MimeURL, GetURIValueString) {
  struct Case {
    std::string Item, Value;
    bool Replace;
    std::string NewVal;
    bool CaseInsensitive;
    std::string Out;
    bool Found;
  };
  // Reading decodes "+" and %21, and the last of two equal names wins. Writing encodes, a blank as
  // %20. Removing an item takes the separator before it along, so the first one leaves its
  // following "&" behind: "a=1&b=2" becomes "&b=2".
  const Case Cases[] = {
      // Reading.
      {"b", "a=1&b=hello+world%21", false, "", false, "hello world!", true},
      {"a", "a=1&a=2", false, "", false, "2", true},
      {"a", "a=1&b=2", false, "", false, "1", true},
      {"A", "a=1&b=2", false, "", false, "1", true},  // the start ignores case
      {"B", "a=1&b=2", false, "", false, "", false},
      {"B", "a=1&b=2", false, "", true, "2", true},
      {"c", "a=1&b=2", false, "", false, "", false},
      {"a", "a", false, "", false, "", false},
      {"", "=v&x=1", false, "", false, "v", true},
      // Replacing, removing, adding.
      {"c", "a=1", true, "x/y", false, "a=1&c=x%2Fy", false},
      {"b", "a=1&b=2&c=3", true, "n w", false, "a=1&b=n%20w&c=3", true},
      {"b", "a=1&b=2&c=3", true, "", false, "a=1&c=3", true},
      {"a", "a=1&b=2", true, "", false, "&b=2", true},
      {"a", "a=1&b=2", true, "9", false, "a=9&b=2", true},
      {"c", "a=1&", true, "3", false, "a=1&c=3", false},
      {"c", "", true, "3", false, "c=3", false},
      {"c", "a=1", true, "", false, "a=1&c=", false},
  };
  for (const Case& C : Cases) {
    // Starting from the opposite of the expected value proves that the call sets the flag.
    bool Found = !C.Found;
    EXPECT_EQ(GetURIValueString(C.Item, C.Value, '&', C.Replace, C.NewVal, C.CaseInsensitive, &Found), C.Out)
        << C.Item << " in " << C.Value;
    EXPECT_EQ(Found, C.Found) << C.Item << " in " << C.Value;
  }
  bool Untouched = false;
  EXPECT_EQ(GetURIValueString("a", "", '&', true, "", false, &Untouched), "");
  EXPECT_FALSE(Untouched);
  EXPECT_EQ(GetURIValueString("http", "ftp=f;http=proxy:80", ';'), "proxy:80");
}

TEST(MimeURL, GetHTTPParam) {
  // Field names match in any case, the first of two Via fields wins, and the CR before the LF is
  // not part of the value.
  const std::string Block = "HTTP/1.1 200 OK\r\ncontent-length: 42\r\nX-Empty:\r\nVia: a\r\nVia: b\r\nTail: t";
  EXPECT_EQ(GetHTTPParam(Block, "Content-Length: "), "42");
  EXPECT_EQ(GetHTTPParam(Block, "Via: "), "a");
  EXPECT_EQ(GetHTTPParam(Block, "X-Empty: "), "");
  EXPECT_EQ(GetHTTPParam(Block, "Tail: "), "");  // no LF after it
  EXPECT_EQ(GetHTTPParam(Block, "Missing: "), "");
  EXPECT_EQ(GetHTTPParam("To: <sip:a@b>\nFrom: x\n", "to: "), "<sip:a@b>");
  EXPECT_EQ(GetHTTPParam("To: ", "To: "), "");
  // The value starts after the name given, with or without its blank.
  EXPECT_EQ(GetHTTPParam("X\nLen:7\n", "Len:"), "7");
  EXPECT_EQ(GetHTTPParam("Len:7\n", "Len:"), "7");
}

TEST(MimeText, IMAPEscapeSpeech) {
  EXPECT_EQ(IMAPEscapeSpeech("say \"hi\" \\ now", true), "\"say \\\"hi\\\" \\\\ now\"");
  // Four characters become six, one backslash added for the backslash and one for the quote.
  // Escaping the quotes first and the backslashes afterwards would double the added backslash too.
  EXPECT_EQ(IMAPEscapeSpeech("a\\\"b", false), "a\\\\\\\"b");
  EXPECT_EQ(IMAPEscapeSpeech("", true), "\"\"");
}

// ---- Text conversions -------------------------------------------------------------------

TEST(MimeText, ConvertHTMLToText) {
  // CR LF in the source becomes a blank while a lone LF stays. Table cells join without a gap;
  // only the row end breaks the line. Blanks and &nbsp; in a row shrink to one blank, an unknown
  // entity stays as written, and a "<" followed by a blank is no tag.
  const std::pair<std::string, std::string> Cases[] = {
      {"<p>a<br>b&amp;c</p>", "a\r\nb&c"},
      {"", ""},
      {"line\r\none<BR/>two<Br />three", "line one\r\ntwo\r\nthree"},
      {"<table><tr><td>1</td><td>2</td></TR><tr><td>3</td></tr></table>", "12\r\n3\r\n"},
      {"a &nbsp;&nbsp; b   c&NBSP;d", "a b c d"},
      {"x &lt;y&gt; &eacute; &#233; &unknown;", "x <y> \xC3\xA9 \xC3\xA9 &unknown;"},
      {"keep\nlone LF", "keep\nlone LF"},
      {"1 < 2 <<b>>", "1 < 2 <>"},
  };
  for (const auto& [In, Out] : Cases) EXPECT_EQ(ConvertHTMLToText(In, ""), Out) << In;
  EXPECT_EQ(ConvertHTMLToText("<b>caf\xE9</b> &eacute;", "iso-8859-1"), "caf\xC3\xA9 \xC3\xA9");
  // A byte that is not valid UTF-8 is taken as a code point of its own, E9 giving C3 A9 and FF
  // below giving C3 BF, while the valid pair stays as it is.
  EXPECT_EQ(ConvertHTMLToText("<b>caf\xE9</b> \xC3\xA9", "UTF-8"), "caf\xC3\xA9 \xC3\xA9");
  EXPECT_EQ(ConvertHTMLToText("caf\xC3\xA9 \xFF", "utf-8"), "caf\xC3\xA9 \xC3\xBF");
}

TEST(MimeText, Rtf2Txt) {
  const std::pair<std::string, std::string> Cases[] = {
      {"{\\rtf1\\ansi Hello\\par World}", "Hello\r\nWorld"},
      {"plain", "plain"},
      {"{\\rtf0 not rtf1}", "{\\rtf0 not rtf1}"},
      {"{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 caf\\'e9 au lait\\par}", "caf\xC3\xA9 au lait\r\n"},
      {"{\\rtf1\r\n\\pard Text}", "\r\n Text"},
      {"{\\rtf1 a\\{b\\}c\\\\d}", "a"},
      {"{\\rtf1 \\u8364?\\u-3913?}", "\xE2\x82\xAC\xEF\x82\xB7"},
      {"{\\rtf1 \\u55357?\\u56832?}", "\xF0\x9F\x98\x80"},
      {"{\\rtf1 caf\\u233?s au lait\\u8364}", "caf\xC3\xA9s au lait\xE2\x82\xAC"},
      {"{\\rtf1 \\uc1\\ul\\b bold\\b0}", "bold"},
      // A fallback written as an escape of its own is no character.
      {"{\\rtf1 \\u8364\\'80 \\u1078\\'3f\\'e9}", "\xE2\x82\xAC \xD0\xB6\xC3\xA9"},
      {"{\\rtf1 {\\field{\\*\\fldinst{HYPERLINK \"http://x\"}}{\\fldrslt link}}}", "link"},
      {"{\\rtf1 \\'zz\\'4}", std::string("\0", 1)},
      {"{\\rtf1 caf\xE9 \\par}", "caf\xC3\xA9 \r\n"},
      {"{\\rtf1\\ansi caf\xE9 x}", "caf\xC3\xA9 x"},
      {"{\\rtf1 end} after", "end"},  // nothing after the document
      // A document cut short keeps the text after its last control word.
      {"{\\rtf1\\ansi Hello\\par World", "Hello\r\nWorld"},
      {"{\\rtf1 {\\b bold}\\par tail", "bold\r\ntail"},
      {"{\\rtf1 a\\} b", "ab"},
  };
  for (const auto& [In, Out] : Cases) EXPECT_EQ(Rtf2Txt(In), Out) << In;
}

}  // namespace
