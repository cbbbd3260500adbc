/*
 * Checks the quoted-printable, encoded-word, URL, address and uuencode functions in two ways:
 * against a fixture file of hex-coded vectors and against tables of literal cases. The fixture is
 * read once, on first use, and grouped by kind; a test asks for a kind and reports the fixture
 * line on a mismatch. DecodeQuoted is also compared with a simple reference decoder on random
 * texts. The last test feeds prefixes of awkward inputs to the decoders, where only the reads and
 * the reported end position matter, not the decoded text.
 */
#include "Components/Lib/MimeUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace MimeUnit;

namespace {

// ---- Fixture made with Python's quopri, email.header and urllib.parse -----

struct TVector {
  // Raw bytes, already decoded from the fixture's hex, so they may hold NUL, line breaks and
  // invalid UTF-8.
  std::string Input, Expected;
  // Counts from 1 and includes comment and blank lines, so it matches what an editor shows for the
  // fixture.
  int Line;
};

// Takes two digits per byte, so "C3A9" gives the bytes C3 and A9. A last unpaired character is
// ignored, and empty input gives an empty string. std::stoi throws if a pair does not start with
// something it can read as hex.
std::string FromHex(const std::string& Hex) {
  std::string Out;
  for (std::size_t i = 0; i + 1 < Hex.size(); i += 2) Out += static_cast<char>(std::stoi(Hex.substr(i, 2), nullptr, 16));
  return Out;
}

// The map is built by the first call and lives until the program ends, so references into it stay
// valid. If the fixture cannot be opened, the loop reads nothing and the map stays empty; the
// lookup in Vectors then fails the test.
const std::map<std::string, std::vector<TVector>>& PythonVectors() {
  static const std::map<std::string, std::vector<TVector>> Vectors = [] {
    std::map<std::string, std::vector<TVector>> V;
    std::ifstream F(std::string(TEST_DATA_DIR) + "/mime_python_vectors.txt");
    std::string L;
    int N = 0;
    while (std::getline(F, L)) {
      ++N;
      if (L.empty() || L[0] == '#') continue;
      // A data line is kind, tab, hex input, tab, hex output, and it needs both tabs. For
      // "k\t41\t42" the tabs are at 1 and 4, which cuts out "41" and "42".
      const auto T1 = L.find('\t'), T2 = L.find('\t', T1 + 1);
      V[L.substr(0, T1)].push_back({FromHex(L.substr(T1 + 1, T2 - T1 - 1)), FromHex(L.substr(T2 + 1)), N});
    }
    return V;
  }();
  return Vectors;
}

// A missing kind has to fail the test here, because the caller's loop over an empty vector would
// otherwise pass without checking anything. EXPECT is used since ASSERT cannot return from a
// function with a result. None is static because a reference to it is returned.
const std::vector<TVector>& Vectors(const std::string& Kind) {
  const auto& All = PythonVectors();
  const auto It = All.find(Kind);
  static const std::vector<TVector> None;
  EXPECT_NE(It, All.end()) << "fixture has no " << Kind << " cases";
  return It == All.end() ? None : It->second;
}

// Taking numbers avoids a trap of string literals, where a hex escape swallows any hex digits that
// follow it.
std::string Bytes(std::initializer_list<int> L) {
  std::string S;
  for (int c : L) S += static_cast<char>(c);
  return S;
}

}  // namespace

TEST(MimeUnitPython, QuotedPrintableMatchesQuopri) {
  for (const auto& V : Vectors("qp_encode")) {
    EXPECT_EQ(EncodeQuoted(V.Input), V.Expected) << "line " << V.Line;
    // The decoder ends a line with CRLF unless the text closes with a soft break. The encoded text
    // has none at its end, so the round trip gives the input plus "\r\n".
    EXPECT_EQ(DecodeQuoted(V.Expected), V.Input + "\r\n") << "line " << V.Line;
  }
  // Python's encoder folds with "=" LF and keeps LF line ends.
  for (const auto& V : Vectors("qp_decode")) EXPECT_EQ(DecodeQuoted(V.Input), V.Expected) << "line " << V.Line;
  // The second argument selects the header form, in which "_" stands for a blank.
  for (const auto& V : Vectors("qpm_decode")) EXPECT_EQ(DecodeQuoted(V.Input, true), V.Expected) << "line " << V.Line;
}

TEST(MimeUnitPython, EncodedWordsMatchEmailHeader) {
  for (const auto& V : Vectors("rfc2047_decode"))
    EXPECT_EQ(DecodeMIMELine(V.Input, dmUTF8), V.Expected) << "line " << V.Line;
  // Python writes the method letter in lower case.
  auto LowerLetter = [](std::string W, std::size_t At) {
    // At is the offset of the method letter: 8 after "=?utf-8?" and 13 after "=?iso-8859-1?". A
    // different charset name needs a different offset. The cast to unsigned char is needed because
    // std::tolower is undefined for negative values.
    W[At] = static_cast<char>(std::tolower(static_cast<unsigned char>(W[At])));
    return W;
  };
  for (const auto& V : Vectors("rfc2047_encode_b"))
    EXPECT_EQ(LowerLetter(EncodeMIMELine(V.Input, "utf-8", meBase64), 8), V.Expected) << "line " << V.Line;
  for (const auto& V : Vectors("rfc2047_encode_q"))
    EXPECT_EQ(LowerLetter(EncodeMIMELine(V.Input, "iso-8859-1", meQuoted), 13), V.Expected) << "line " << V.Line;
}

TEST(MimeUnitPython, RFC2231ValuesMatchEmailUtils) {
  // Tests two steps as a chain: the attribute value is first rewritten as an encoded word, then
  // that word is decoded to UTF-8.
  for (const auto& V : Vectors("rfc2231"))
    EXPECT_EQ(DecodeMIMELine(ConvertRFC2231AttributeToMIME(V.Input), dmUTF8), V.Expected) << "line " << V.Line;
}

TEST(MimeUnitPython, URLCodingMatchesUrllib) {
  for (const auto& V : Vectors("url_encode")) {
    EXPECT_EQ(URLEncode(V.Input, false), V.Expected) << "line " << V.Line;
    // The second argument of URLDecode is true here, so a "+" is left alone; blanks were written
    // as "%20". The plus form below passes false, so that "+" turns back into a blank.
    EXPECT_EQ(URLDecode(V.Expected, true), V.Input) << "line " << V.Line;
  }
  for (const auto& V : Vectors("url_encode_plus")) {
    EXPECT_EQ(URLEncode(V.Input, true), V.Expected) << "line " << V.Line;
    EXPECT_EQ(URLDecode(V.Expected, false), V.Input) << "line " << V.Line;
  }
  for (const auto& V : Vectors("url_decode")) EXPECT_EQ(URLDecode(V.Input, false), V.Expected) << "line " << V.Line;
}

// ---- Quoted-printable -----------------------------------------------------

TEST(MimeUnitQuoted, EncodeRules) {
  const std::string S = "a=b?c_d " + Bytes({0xE9});
  EXPECT_EQ(EncodeQuoted(S, false, false, false), "a=3Db=3Fc_d =E9");
  // In header mode a blank becomes "_", so a real "_" has to be written as "=5F" or the decoder
  // would read it as a blank.
  EXPECT_EQ(EncodeQuoted(S, true, false, false), "a=3Db=3Fc=5Fd_=E9");
  EXPECT_EQ(EncodeQuoted(Bytes({0xAB, 0xCD}), false, false, true), "=ab=cd");
  // Tab, CR and LF are encoded unless KeepLines; DEL and trailing blanks stay.
  EXPECT_EQ(EncodeQuoted("a\tb\r\nc \x7f "), "a=09b=0D=0Ac \x7f ");
  EXPECT_EQ(EncodeQuoted("a\r\nb", false, true), "a\r\nb");
}

// Decoding goes from right to left over the text with CRLF appended. In "=4=41" the right-hand
// escape gives "A" first, which leaves "=4A", and that is "J" (0x4A). In "a==" the last "="
// removes the CRLF, and the other one then has nothing after it and is dropped.
TEST(MimeUnitQuoted, DecodeRules) {
  struct {
    std::string In;
    bool MIME;
    std::string Out;
  } Cases[] = {
      {"abc=", false, "abc"},
      {"abc", false, "abc\r\n"},
      {"=41=4a", false, "AJ\r\n"},
      {"=G1", false, Bytes({0x01}) + "\r\n"},
      {"a= b", false, "a\r\n b\r\n"},
      {"a=\r\nb", false, "ab\r\n"},
      {"a=\nbc", false, "abc\r\n"},          // an LF-only soft break keeps the next byte
      {"a=\rbc", false, "abc\r\n"},
      {"x=%y=", false, "x=%y"},               // malformed escape copied
      {"=4", false, "=4\r\n"},                // second digit missing
      {"=4=41", false, "J\r\n"},              // worked from the end
      {"a==", false, "a"},
      {"=", false, ""},
      {"", false, "\r\n"},
      {"a_b=5F=00c", true, "a b_ c\r\n"},
  };
  for (const auto& C : Cases) EXPECT_EQ(DecodeQuoted(C.In, C.MIME), C.Out) << C.In;
}

TEST(MimeUnitQuoted, DecodingMatchesTheReadingOfAReversedText) {
  // The decoder works from the last byte with the worked part in front of
  // it; a straightforward form of that reading (a reversed string) must
  // agree on random texts of the bytes that matter, in both modes.
  auto Reference = [](std::string_view S, bool MIME) {
    auto Alnum = [](unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // Letters beyond F count as 0 instead of making the escape invalid, so "=G1" is 0 * 16 + 1 =
    // 0x01.
    auto Digit = [](unsigned char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return 0;
    };
    std::string W(S);
    W += "\r\n";
    // Holds the finished part backwards, so its last character is the one that follows the current
    // position in the text. Looking ahead, removing and inserting are then cheap operations at the
    // end of the string.
    std::string Rev;
    for (std::size_t k = W.size(); k-- > 0;) {
      const char c = W[k];
      if (c != '=') {
        // "_" is kept as NUL until the end, because a blank at this point would make "=_" look
        // like "= " and insert a line break. With NUL the "=" falls through to the last branch and
        // is copied.
        Rev += (MIME && c == '_') ? '\0' : c;
        continue;
      }
      const std::size_t Avail = Rev.size();
      // Nothing follows the "=", which happens once an earlier soft break has used up the appended
      // CRLF.
      if (Avail == 0) continue;
      const unsigned char n1 = static_cast<unsigned char>(Rev[Avail - 1]);
      const unsigned char n2 = Avail >= 2 ? static_cast<unsigned char>(Rev[Avail - 2]) : 0;
      if (n1 == '\r') {
        Rev.pop_back();
        if (Avail >= 2 && n2 == '\n') Rev.pop_back();
      } else if (n1 == '\n') {
        Rev.pop_back();
      } else if (n1 == ' ') {
        // Pushed in reverse order, so the text reads CR, LF and then the blank. The "=" itself
        // disappears.
        Rev += '\n';
        Rev += '\r';
      } else if (Alnum(n1) && Avail >= 2 && Alnum(n2)) {
        const int v = Digit(n1) * 16 + Digit(n2);
        Rev.pop_back();
        Rev.pop_back();
        // The decoded byte goes back into Rev, where an "=" further left can use it as a digit. A
        // decoded "=" is not looked at again, since the loop has moved past it: "=3D41" gives
        // "=41".
        Rev += static_cast<char>(v);
      } else {
        Rev += '=';
      }
    }
    std::reverse(Rev.begin(), Rev.end());
    // Besides the marked underscores this also turns literal NUL bytes and decoded "=00" into
    // blanks.
    if (MIME) std::replace(Rev.begin(), Rev.end(), '\0', ' ');
    return Rev;
  };
  // Four of the 19 characters are "=", so escapes and soft breaks turn up often; "g" and "z" are
  // letters without a hex value. NUL is added separately because it would end the literal.
  const std::string Alphabet = std::string("==== \r\n_09AFafgz?") + '\0' + "\xE9";
  // The seed is fixed and the standard defines the sequence of std::mt19937, so a failing text
  // comes up again on the next run.
  std::mt19937 Rng(67);
  for (int N = 0; N < 20000; ++N) {
    std::string T(Rng() % 40, ' ');
    for (char& C : T) C = Alphabet[Rng() % Alphabet.size()];
    // ASSERT stops at the first difference; EXPECT could print thousands of them.
    ASSERT_EQ(DecodeQuoted(T, false), Reference(T, false)) << T;
    ASSERT_EQ(DecodeQuoted(T, true), Reference(T, true)) << T;
  }
  // A long text, and one that is all "= " (the reading that grows most).
  std::string Long;
  for (int i = 0; i < 20000; ++i) Long += Alphabet[Rng() % Alphabet.size()];
  EXPECT_EQ(DecodeQuoted(Long, false), Reference(Long, false));
  std::string Grows;
  // Each pair of bytes becomes three, so 10000 bytes decode to 15002 with the final CRLF. The
  // output outgrows its input here.
  for (int i = 0; i < 5000; ++i) Grows += "= ";
  EXPECT_EQ(DecodeQuoted(Grows, false), Reference(Grows, false));
}

TEST(MimeUnitQuoted, WrapQuotedLine) {
  const std::string T77(77, 'x');
  // A line carries at most 76 characters of text, and the "=" of the soft break comes on top of
  // that.
  EXPECT_EQ(WrapQuotedLine(T77), std::string(76, 'x') + "=\r\nx");
  EXPECT_EQ(WrapQuotedLine("x"), "x");
  EXPECT_EQ(WrapQuotedLine(""), "");
  // An escape is never cut: it moves to the next line whole.
  const std::string Esc = std::string(74, 'a') + "=E9b";
  // Cutting after 76 characters would leave "=E" on the first line, so the break moves back to 74.
  EXPECT_EQ(WrapQuotedLine(Esc), std::string(74, 'a') + "=\r\n=E9b");
  const std::string Esc2 = std::string(75, 'a') + "=E9b";
  EXPECT_EQ(WrapQuotedLine(Esc2), std::string(75, 'a') + "=\r\n=E9b");
  // Dot-stuffing: a line starting with "." gets another, a final lone dot too.
  EXPECT_EQ(WrapQuotedLine(".", true), "..");
  // The added dot counts towards the 76 characters, which leaves room for 74 of the 76 "y". The
  // final dot does not start a line, so it is not doubled.
  EXPECT_EQ(WrapQuotedLine("." + std::string(76, 'y') + ".", true),
            ".." + std::string(74, 'y') + "=\r\nyy.");
  // Every line decodes back to the text.
  std::string Long;
  // 300 bytes cover the 256 byte values, with the first 44 repeated, and are long enough to need
  // several soft breaks.
  for (int i = 0; i < 300; ++i) Long += static_cast<char>(i % 256);
  const std::string Wrapped = WrapQuotedLine(EncodeQuoted(Long));
  EXPECT_EQ(DecodeQuoted(Wrapped), Long + "\r\n");
}

// Base64 lines are filled with blanks to a multiple of three bytes, so the output has no "="
// padding. When decoding, 7bit puts the CRLF back, while a quoted line that ends in a soft break
// gets none.
TEST(MimeUnitLines, DecodeAndEncodeLine) {
  EXPECT_EQ(EncodeLine(meBase64, "abcd"), "YWJjZCAg");  // "abcd" and two blanks
  EXPECT_EQ(EncodeLine(meBase64, "abc"), "YWJj");
  EXPECT_EQ(EncodeLine(meQuoted, "a=b"), "a=3Db");
  EXPECT_EQ(EncodeLine(me7bit, "a=b"), "a=b");
  EXPECT_EQ(DecodeLine(meBase64, "YWJj\r\n"), "abc");
  EXPECT_EQ(DecodeLine(me7bit, "abc"), "abc\r\n");
  EXPECT_EQ(DecodeLine(meQuoted, "a=3Db="), "a=b");
  // A uuencoded line as uudecode reads it: its first character counts the
  // bytes, "`" and the blank are 0, missing characters too.
  EXPECT_EQ(DecodeLine(meUuencode, "#86)C"), "abc");
  // The count is the character code minus 32: "#" is 3 and the double quote is 2. "86)C" stands
  // for 24, 22, 9 and 35, whose 24 bits are "abc", and the count cuts that to "ab".
  EXPECT_EQ(DecodeLine(meUuencode, "\"86)C"), "ab");
  // The two missing characters count as 0, so the second byte keeps only its upper bits (0x60, a
  // backquote) and the third is NUL. The explicit length keeps that NUL in the expected string.
  EXPECT_EQ(DecodeLine(meUuencode, "#86"), std::string("a`\0", 3));
  EXPECT_EQ(DecodeLine(meUuencode, "`"), "");
  // Text before the begin line is skipped, and the data line after "end" is not decoded.
  EXPECT_EQ(UUDecode("junk\nbegin 644 x\n#86)C\n#86)C\n`\nend\n#86)C\n"), "abcabc");
  EXPECT_EQ(UUDecode("#86)C\n"), "");  // no begin line
}

// ---- Encoded words ----------------------------------------------------------

TEST(MimeUnitWords, EncodeMIMELineAndHeader) {
  // An empty charset is written as utf-8. A method without a letter, such as me7bit below, leaves
  // its field empty.
  EXPECT_EQ(EncodeMIMELine("a b", "", meQuoted), "=?utf-8?Q?a_b?=");
  EXPECT_EQ(EncodeMIMELine("abc", "x", meBase64), "=?x?B?YWJj?=");
  EXPECT_EQ(EncodeMIMELine("text", "utf-8", me7bit), "=?utf-8??text?=");
  // EncodeHeader returns plain ASCII as it is and builds an encoded word once the text has 8-bit
  // characters.
  EXPECT_EQ(EncodeHeader("plain ascii", "utf-8", meQuoted), "plain ascii");
  EXPECT_EQ(EncodeHeader("caf\xc3\xa9", "utf-8", meQuoted), "=?utf-8?Q?caf=C3=A9?=");
}

// A single blank or a folded line break between two encoded words is dropped, but two blanks are
// kept. Dropping needs a complete second word: in "y?= =?utf-8?Q?z" the second word is not closed,
// so the blank stays. dmNone hands back the bytes in the word's own charset, so "6Q==" stays 0xE9
// there and becomes C3 A9 with dmUTF8.
TEST(MimeUnitWords, DecodeMIMELine) {
  struct {
    std::string In;
    TDecodeMode Mode;
    std::string Out;
  } Cases[] = {
      {"=?utf-8?Q?a?= =?utf-8?Q?b?=", dmUTF8, "ab"},
      {"=?utf-8?Q?a?=  =?utf-8?Q?b?=", dmUTF8, "a  b"},
      {"=?utf-8?Q?a?=\r\n =?utf-8?Q?b?=", dmUTF8, "ab"},
      {"=?iso-8859-1?B?6Q==?=", dmUTF8, "\xc3\xa9"},
      {"=?iso-8859-1?B?6Q==?=", dmNone, "\xe9"},
      {"=?iso-8859-1?B?6Q==?=", dmWideString, "\xe9"},
      {"=?ISO-8859-1?q?caf=E9?= ok", dmUTF8, "caf\xc3\xa9 ok"},
      {"Re: =?utf-8?Q?x_?=", dmUTF8, "Re: x"},                       // Q words lose trailing blanks
      {"=?utf-8?X?raw?=", dmUTF8, "raw"},                            // unknown method: undecoded
      {"=?no-such-charset?Q?=41?=", dmUTF8, "A"},                    // unsupported charset: unconverted
      {"a =?utf-8?Q?b", dmUTF8, "a =?utf-8?Q?b"},                    // no closing "?="
      {"=?utf-8?Q?b?c?= d", dmUTF8, "=?utf-8?Q?b?c?= d"},            // third "?" not followed by "="
      {"x =?utf-8?Q?y?= =?utf-8?Q?z", dmUTF8, "x y =?utf-8?Q?z"},
      {"  \t\r\n", dmUTF8, ""},
      // Text that is not UTF-8 is read in the code page (Windows-1252),
      // never blanked: raw 8-bit header text, and a word labelled UTF-8
      // that holds Latin-1, with its well-formed sequences kept.
      {"caf\xe9", dmUTF8, "caf\xc3\xa9"},
      {"\x80 5 \xc3\xa9", dmUTF8, "\xe2\x82\xac 5 \xc3\xa9"},
      {"=?utf-8?Q?caf=E9_=C3=A9?=", dmUTF8, "caf\xc3\xa9 \xc3\xa9"},
      {"=?UTF8?B?Y2Fm6Q==?= x", dmUTF8, "caf\xc3\xa9 x"},
      {"=?utf-8?Q?caf=E9?=", dmWideString, "caf\xe9"},
      {"=?utf-8?Q?caf=E9?=", dmNone, "caf\xe9"},
      {"=?gb2312?B?xOO6ww==?=", dmUTF8, "\xe4\xbd\xa0\xe5\xa5\xbd"},  // gb2312 through the gbk converter
      // Bytes the named charset does not have are not dropped either.
      {"=?us-ascii?Q?caf=E9?=", dmUTF8, "caf\xc3\xa9"},
      {"=?iso-2022-jp?Q?R=C3=A9sum=C3=A9?=", dmUTF8, "R\xc3\xa9sum\xc3\xa9"},
  };
  for (const auto& C : Cases) EXPECT_EQ(DecodeMIMELine(C.In, C.Mode), C.Out) << C.In;

  EXPECT_EQ(DecodeMIMELine("Caf\xe9", dmUTF8, true, "iso-8859-1"), "Caf\xc3\xa9");
  EXPECT_EQ(DecodeMIMELine("Caf\xe9", dmUTF8, false, "iso-8859-1"), "Caf\xc3\xa9");
  // The named charset is utf-8 but the lone E9 is not valid in it, so that byte is read as
  // Windows-1252, while the well-formed C3 A9 is kept.
  EXPECT_EQ(DecodeMIMELine("Caf\xe9 \xc3\xa9", dmUTF8, true, "utf-8"), "Caf\xc3\xa9 \xc3\xa9");
  // A file name in raw UTF-8 in a message whose text is us-ascii.
  EXPECT_EQ(DecodeMIMELine("R\xc3\xa9sum\xc3\xa9 M\xc3\xbcller.pdf", dmUTF8, true, "us-ascii"),
            "R\xc3\xa9sum\xc3\xa9 M\xc3\xbcller.pdf");
}

// Words beyond the limit are copied undecoded, not dropped, so the last two show up as they were
// written.
TEST(MimeUnitWords, DecodeMIMELineStopsAtWordLimit) {
  std::string S;
  for (int i = 0; i < kMaxEncodedWords + 2; ++i) S += "=?utf-8?Q?a?=";
  const std::string R = DecodeMIMELine(S, dmNone);
  EXPECT_EQ(R, std::string(kMaxEncodedWords, 'a') + "=?utf-8?Q?a?==?utf-8?Q?a?=");
}

// The form is charset'language'value. The language is discarded, and a value without the quotes is
// returned unchanged.
TEST(MimeUnitWords, RFC2231) {
  EXPECT_EQ(ConvertRFC2231AttributeToMIME("utf-8'en'a%20b"), "=?utf-8?Q?a_b?=");
  EXPECT_EQ(ConvertRFC2231AttributeToMIME("''a+b"), "=?utf-8?Q?a_b?=");  // "+" is a blank, empty charset
  EXPECT_EQ(ConvertRFC2231AttributeToMIME("plain.txt"), "plain.txt");
}

// ---- URL encoding -----------------------------------------------------------

TEST(MimeUnitURL, EncodeForms) {
  EXPECT_EQ(URLEncode("a b/~", true), "a+b/%7E");
  EXPECT_EQ(URLEncode("a b:~", false), "a%20b%3A%7E");
  EXPECT_EQ(URLEncodePath("a b/~"), "a%20b%2F%7E");
  EXPECT_EQ(URLEncodeUnicode("a\xc3\xa9 /\xe2\x82\xac"), "a%u00E9%20/%u20AC");
  // U+1F600 does not fit in 16 bits and is written as a surrogate pair: 0x1F600 - 0x10000 =
  // 0xF600, whose upper bits give D83D and lower ten bits DE00.
  EXPECT_EQ(URLEncodeUnicode("\xf0\x9f\x98\x80"), "%uD83D%uDE00");
}

TEST(MimeUnitURL, DecodeEscapes) {
  // NoPlus decides whether "+" stays or becomes a blank. A broken escape is mostly copied as text,
  // but "%u12" loses its "%".
  struct {
    std::string In;
    bool NoPlus;
    std::string Out;
  } Cases[] = {
      {"%41%zz%u00e9+", false, "A%zz\xc3\xa9 "},
      {"a+b", true, "a+b"},
      {"%u12", false, "u12"},          // "%u" cut short: the "%" goes
      {"%u", false, "%u"},             // fewer than two bytes after "%"
      {"%uzzzz", false, "%uzzzz"},
      {"%U00e9", false, "%U00e9"},     // only lower-case "u"
      {"%", false, "%"},
      {"%4", false, "%4"},
      {"%u20AC%u0041", false, "\xe2\x82\xac" "A"},
      {"%uD83D%uDE00", false, "\xf0\x9f\x98\x80"},  // a surrogate pair is one character
      {"%uD83Dx", false, "\xed\xa0\xbdx"},           // a lone one keeps its value
  };
  for (const auto& C : Cases) EXPECT_EQ(URLDecode(C.In, C.NoPlus), C.Out) << C.In;
  // Round trip of the result-table encoding for every byte.
  std::string All;
  for (int c = 0; c < 256; ++c) All += static_cast<char>(c);
  const std::string Enc = URLEncode(All, false);
  // None of these may appear bare, since "&" and "=" separate fields and a "+" would come back as
  // a blank in the next check.
  EXPECT_EQ(Enc.find_first_of("&= \r\n+"), std::string::npos);
  EXPECT_EQ(URLDecode(Enc, false), All);
  EXPECT_EQ(URLDecode(URLEncodeUnicode("\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"), false), "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80");
}

TEST(MimeUnitURL, GetURLServer) {
  int End = -1;
  EXPECT_EQ(GetURLServer("see HTTP://Example.com:8080/path?x", "", 0, false, &End), "HTTP://Example.com:8080");
  // The server starts at offset 4 and is 23 characters long, so 27 is the offset of the "/" after
  // it. The scheme is matched without regard to case and returned as written.
  EXPECT_EQ(End, 27);
  EXPECT_EQ(GetURLServer("<a href=\"http://h/p%20q\">x</a>", "", 0, true), "http://h/p q");
  EXPECT_EQ(GetURLServer("go https://a.b c", "https://"), "https://a.b");
  // The "f" of "ftp" is the fourth character of the text, and a start of 4 still finds it.
  EXPECT_EQ(GetURLServer("xx ftp://host/f", "ftp://", 4), "ftp://host");
  EXPECT_EQ(GetURLServer("http://end", ""), "http://end");
  EXPECT_EQ(GetURLServer("no address", "", 0, false, &End), "");
  // A failed search sets End to 0, so the 27 from the first call does not survive.
  EXPECT_EQ(End, 0);
}

// ---- Addresses --------------------------------------------------------------

TEST(MimeUnitAddress, RemoveRoundBrackets) {
  // Brackets do not nest: removal runs from "(" to the next ")", which leaves " d) e" behind. An
  // unclosed "(" takes just one character with it, so "a(bc(de" becomes "ace".
  EXPECT_EQ(RemoveRoundBrackets("a (b (c) d) e"), "a  d) e");
  EXPECT_EQ(RemoveRoundBrackets("x(y"), "x");
  EXPECT_EQ(RemoveRoundBrackets("a(bc(de"), "ace");
  EXPECT_EQ(RemoveRoundBrackets(") (a)"), ") (a)");
  EXPECT_EQ(RemoveRoundBrackets("john@x.org (John Doe)", true), "john@x.org");
  EXPECT_EQ(RemoveRoundBrackets("(", false), "");
}

// The result is put in angle brackets unless the second argument is true, so empty input gives
// "<>". With several bracketed parts the last one is taken and trimmed. The further arguments
// strip round-bracket comments, strip invalid characters, and name characters that are exempt from
// that.
TEST(MimeUnitAddress, ValidateEmail) {
  EXPECT_EQ(ValidateEmail("John Doe <john@example.com>"), "<john@example.com>");
  EXPECT_EQ(ValidateEmail("a <b@c> d < e@f >", true), "e@f");
  EXPECT_EQ(ValidateEmail("<open", true), "");
  EXPECT_EQ(ValidateEmail("john@example.com (John)", true, true), "john@example.com");
  EXPECT_EQ(ValidateEmail("john@example.com.", true), "john@example.com");
  EXPECT_EQ(ValidateEmail(""), "<>");
  EXPECT_EQ(ValidateEmail("Jo\"hn[1]@ex\xe9.com", true, false, true), "John1@ex.com");
  EXPECT_EQ(ValidateEmail("a[b]@c", true, false, true, "[]"), "a[b]@c");
  // NUL is removed first and the rest is cut to 254 characters: "ab" and 252 of the 300 "x".
  EXPECT_EQ(RemoveEmailInvalidChars(std::string("a\0b", 3) + std::string(300, 'x')), "ab" + std::string(252, 'x'));
}

TEST(MimeUnitAddress, EmailCharTable) {
  std::string Kept;
  // Collecting in ascending order lets one comparison catch both a missing and an extra character.
  for (int c = 0; c < 256; ++c)
    if (EmailChars[c]) Kept += static_cast<char>(c);
  EXPECT_EQ(Kept,
            "!#$%&'*+-./0123456789=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz{|}~");
}

TEST(MimeUnitUuencode, BeginLine) {
  std::string Name = "unchanged";
  EXPECT_TRUE(GetUuencodeString("begin 644 file.txt", Name));
  EXPECT_EQ(Name, "file.txt");
  EXPECT_TRUE(GetUuencodeString("BEGIN 600 my file.txt", Name));
  EXPECT_EQ(Name, "my");
  // The mode must be three octal digits, so "0644" and "648" are refused. Name may be overwritten
  // even on failure, as here with "0644", so the return value has to be checked before using it.
  EXPECT_FALSE(GetUuencodeString("begin 0644 file.txt", Name));
  EXPECT_EQ(Name, "0644");
  EXPECT_FALSE(GetUuencodeString("begin 648 file.txt", Name));
  Name = "keep";
  EXPECT_FALSE(GetUuencodeString("begin 644", Name));
  EXPECT_FALSE(GetUuencodeString("hello world, begin", Name));
  EXPECT_EQ(Name, "keep");
}

// Every prefix of tricky inputs, each in a buffer of exactly its size, so the
// sanitizer build catches a read past the end.
TEST(MimeUnitBounds, DecodersStayInsideTheirInput) {
  const std::string Inputs[] = {
      "=?utf-8?Q?a=C3=A9_b?= =?iso-8859-1?B?6Q==?=\r\n =?x?Q?=4",
      "a=\r\n=4=41=\n= =",
      "%u00e9%uD83D%uDE00%4%%u1+%zz%41",
      "begin 644 file.txt ",
      "Name (c (d) <a@b.c> (x",
      "see http://h:1/p \"http://",
  };
  for (const std::string& In : Inputs) {
    // Both ends are included, so the empty input and the complete text are tried as well.
    for (std::size_t n = 0; n <= In.size(); ++n) {
      // A vector has no terminating NUL behind its data, unlike std::string, so reading one byte
      // too far leaves the allocation.
      const std::vector<char> Buf(In.begin(), In.begin() + static_cast<std::ptrdiff_t>(n));
      const std::string_view V(Buf.data(), Buf.size());
      std::string Name;
      int End = 0;
      (void)DecodeMIMELine(V, dmUTF8);
      (void)DecodeMIMELine(V, dmNone, true, "iso-8859-1");
      (void)DecodeQuoted(V, true);
      (void)DecodeQuoted(V, false);
      (void)URLDecode(V, false);
      (void)ConvertRFC2231AttributeToMIME(V);
      (void)ValidateEmail(V, false, true, true);
      (void)GetUuencodeString(V, Name);
      (void)GetURLServer(V, "", 0, true, &End);
      EXPECT_LE(End, static_cast<int>(n));
      (void)WrapQuotedLine(V, true);
    }
  }
}
