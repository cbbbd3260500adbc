// Body extraction from message files: the walk over nested multiparts, the
// transfer decodings, the limits and continued reading, and the two readers
// of the top-level header.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"

using namespace MimeUnit;
namespace fs = std::filesystem;

namespace {

const std::string kData = std::string(TEST_DATA_DIR) + "/mime/";

// Decoded bodies as Python's email package gives them, with this walker's
// line breaks (CR LF after each line, but the one before a delimiter line
// belongs to the delimiter) and dot-unstuffing.
const std::string kNestedPlain = "Caf\xc3\xa9 au lait, a long line that is soft broken here.\r\n.dotted";
const std::string kOddBase64Utf8 = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, line one\r\nand line two\r\n";

class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir_ = fs::path(::testing::TempDir()) / ("multipart_" + std::to_string(getpid()));
    fs::create_directories(Dir_);
  }
  void TearDown() override { fs::remove_all(Dir_); }
  std::string Write(const std::string& Name, const std::string& Text) {
    const std::string Path = (Dir_ / Name).string();
    std::ofstream(Path, std::ios::binary) << Text;
    return Path;
  }
  fs::path Dir_;
};

std::string Body(const std::string& File, std::string_view Type = {}, int* pLines = nullptr,
                 TMIMEPartInfo* pInfo = nullptr, bool* pStopped = nullptr) {
  std::string Out;
  int Lines = pLines ? *pLines : 0;
  const bool Stopped = GetBodyString(File, Out, 0, Lines, Type, pInfo);
  if (pLines) *pLines = Lines;
  if (pStopped) *pStopped = Stopped;
  return Out;
}

TEST(MultipartWalk, NestedAlternativeInsideMixed) {
  const std::string File = kData + "nested_crlf.eml";
  TMIMEPartInfo Info;
  bool Stopped = true;
  EXPECT_EQ(Body(File, {}, nullptr, &Info, &Stopped), kNestedPlain);
  EXPECT_FALSE(Stopped);
  EXPECT_EQ(Info.Part, "1.1");
  EXPECT_EQ(Info.Charset, "utf-8");
  EXPECT_TRUE(Info.Multipart);
  // The HTML part comes back as its source: the conversion ran at the
  // closing boundary before its data was added.
  EXPECT_EQ(Body(File, "text/html", nullptr, &Info), "<p>Hello <b>HTML</b></p>");
  EXPECT_EQ(Info.Part, "1.2");
}

TEST(MultipartWalk, Base64AttachmentAndUnmatchedSelection) {
  std::string Expected;
  for (int I = 0; I < 200; ++I) Expected += static_cast<char>(I);
  std::string Out = "keep:";
  int Lines = 0;
  std::string Name;
  TMIMEPartInfo Info;
  EXPECT_FALSE(GetBodyString(kData + "nested_crlf.eml", Out, 0, Lines, "text/*", &Info, 0, false, true, &Name));
  EXPECT_EQ(Out, "keep:" + Expected);
  EXPECT_EQ(Name, "doc.pdf");
  EXPECT_EQ(Info.Part, "2");
  // Parts with a file name are passed over when asked.
  Out.clear();
  EXPECT_FALSE(GetBodyString(kData + "nested_crlf.eml", Out, 0, Lines, "application/*", nullptr, 0, true));
  EXPECT_EQ(Out, "");
}

TEST(MultipartWalk, Base64LinesOfAnyLengthDecodeAsOneStream) {
  // Lines of 6, 11, 1, 23 and the rest characters; the text is ISO-8859-1.
  EXPECT_EQ(Body(kData + "base64_odd_lines_lf.eml"), kOddBase64Utf8);
}

TEST(MultipartWalk, EmbeddedMessageInUnclosedMultipart) {
  TMIMEPartInfo Info;
  bool Stopped = true;
  EXPECT_EQ(Body(kData + "rfc822_unclosed_lf.eml", {}, nullptr, &Info, &Stopped),
            "Embedded text\r\nsecond line\r\n");
  EXPECT_FALSE(Stopped);
  EXPECT_EQ(Info.Part, "2");
  EXPECT_EQ(Info.Charset, "us-ascii");
}

TEST(MultipartWalk, AllSuchPartsCollectsEveryWantedPart) {
  AnsiStringsUnit::TAnsiStringList Parts;
  std::string Out;
  int Lines = 0;
  GetBodyString(kData + "nested_crlf.eml", Out, 0, Lines, "text/*", nullptr, 0, false, false, nullptr, false, false,
                &Parts);
  ASSERT_EQ(Parts.Count(), 2);
  EXPECT_EQ(Parts.Strings(0), kNestedPlain);
  EXPECT_EQ(Parts.Strings(1), "<p>Hello <b>HTML</b></p>");
  EXPECT_EQ(Out, kNestedPlain);
}

TEST(MultipartWalk, MultiContentTypeList) {
  EXPECT_TRUE(MatchContentType("text/html", "image/*;text/html", true));
  EXPECT_FALSE(MatchContentType("text/html", "image/*; text/html", true));  // items are not trimmed
  EXPECT_FALSE(MatchContentType("text/html", "image/*;text/html", false));
  EXPECT_FALSE(MatchContentType("TEXT/html", "text/*", false));
}

TEST_F(MultipartTest, SinglePartBodies) {
  const std::string Plain = Write("plain.eml",
                                  "Subject: x\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                                  "one=\r\n two\r\n..x\r\nlast\r\n");
  EXPECT_EQ(Body(Plain), "one two\r\n.x\r\nlast\r\n");
  const std::string Html = Write("html.eml", "Content-Type: text/html\n\n<p>Hi</p>\n");
  EXPECT_EQ(Body(Html), "Hi");
  const std::string Dot = Write("dot.eml", "Subject: x\n\nfirst\n.\nafter\n");
  bool Stopped = true;
  EXPECT_EQ(Body(Dot, {}, nullptr, nullptr, &Stopped), "first\r\n");
  EXPECT_FALSE(Stopped);
  std::string Out = "same";
  int Lines = 0;
  EXPECT_FALSE(GetBodyString((Dir_ / "missing.eml").string(), Out, 0, Lines));
  EXPECT_EQ(Out, "same");
}

TEST_F(MultipartTest, LimitsAndContinuedReading) {
  std::string Text = "Subject: long\n\n";
  for (int I = 1; I <= 40; ++I) Text += "line " + std::to_string(I) + " with some words\n";
  const std::string File = Write("long.eml", Text);
  std::string Out;
  int Lines = 0;
  EXPECT_TRUE(GetBodyString(File, Out, 0, Lines, {}, nullptr, 5));
  EXPECT_EQ(Out, "line 1 with some words\r\nline 2 with some words\r\nline 3 with some words\r\n"
                 "line 4 with some words\r\n");
  Out.clear();
  Lines = 0;
  bool SizeHit = false;
  EXPECT_TRUE(GetBodyString(File, Out, 100, Lines, {}, nullptr, 0, false, false, nullptr, false, false, nullptr,
                            &SizeHit));
  EXPECT_TRUE(SizeHit);
  EXPECT_GE(Out.size(), 100u);
  EXPECT_LT(Out.size(), 130u);
  Lines = 3;
  const std::string Rest = Body(File, {}, &Lines);
  EXPECT_EQ(Rest.substr(0, 9), "line 4 wi");
  EXPECT_EQ(Lines, 40);
}

TEST_F(MultipartTest, DelimiterLinesMayCarryTransportPadding) {
  // Blanks and tabs after a delimiter are padding: "--b-- " closes the
  // multipart, and the epilogue after it is no part. A line that only
  // begins with the delimiter is body text.
  const std::string File = Write("blank.eml",
                                 "Content-Type: multipart/mixed; boundary=b\n\n--b \t\n\nfirst\n--bb\n"
                                 "--b\t\n\nsecond\n--b-- \n\nafter\n");
  AnsiStringsUnit::TAnsiStringList Parts;
  std::string Out;
  int Lines = 0;
  GetBodyString(File, Out, 0, Lines, {}, nullptr, 0, false, false, nullptr, false, false, &Parts);
  ASSERT_EQ(Parts.Count(), 2);
  EXPECT_EQ(Parts.Strings(0), "first\r\n--bb");
  EXPECT_EQ(Parts.Strings(1), "second");
}

TEST_F(MultipartTest, EachPartIsConvertedByItsOwnCharset) {
  // Latin-1 text before us-ascii HTML keeps its letters; a PNG before a
  // text part is not run through the converter; uuencoded parts are
  // decoded between their begin and end lines.
  const std::string Png = std::string("\x89PNG\r\n\x1a\n\0\xff\xfe", 11);
  const std::string File = Write(
      "charsets.eml",
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\nFr\xf6sche\r\n"
      "--b\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<p>x</p>\r\n"
      "--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
          Base64::Base64Encode(Png) +
          "\r\n"
          "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok\r\n"
          "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
          "text before\r\nbegin 644 a.bin\r\n#86)C\r\n`\r\nend\r\nafter end\r\n"
          "--b--\r\n");
  AnsiStringsUnit::TAnsiStringList Parts;
  std::string Out;
  int Lines = 0;
  GetBodyString(File, Out, 0, Lines, "*", nullptr, 0, false, false, nullptr, false, false, &Parts);
  ASSERT_EQ(Parts.Count(), 5);
  EXPECT_EQ(Parts.Strings(0), "Fr\xc3\xb6sche");
  EXPECT_EQ(Parts.Strings(1), "<p>x</p>");
  EXPECT_EQ(Parts.Strings(2), Png);
  EXPECT_EQ(Parts.Strings(3), "ok");
  EXPECT_EQ(Parts.Strings(4), "abc");
}

TEST_F(MultipartTest, DeepNestingEndsWithoutOverflow) {
  std::string Text;
  const int Depth = 20000;
  for (int I = 0; I < Depth; ++I)
    Text += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(I) + "\"\n\n--b" + std::to_string(I) +
            "\n";
  Text += "Content-Type: text/plain\n\ndeep text\n";
  const std::string File = Write("deep.eml", Text);
  std::string Out;
  int Lines = 0;
  EXPECT_FALSE(GetBodyString(File, Out, 0, Lines));
  EXPECT_EQ(Out, "");  // the text lies below the depth the walk goes into
  // Within the limit the text is found.
  Text.clear();
  for (int I = 0; I < kMaxMultipartDepth - 1; ++I)
    Text += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(I) + "\"\n\n--b" + std::to_string(I) +
            "\n";
  Text += "Content-Type: text/plain\n\ndeep text\n";
  Out.clear();
  EXPECT_FALSE(GetBodyString(Write("deep2.eml", Text), Out, 0, Lines));
  EXPECT_EQ(Out, "deep text\r\n");
}

TEST_F(MultipartTest, HeaderReaders) {
  EXPECT_EQ(GetMessageCharset(Write("c1.eml", "Subject: =?koi8-r?B?8NLJ18XU?=\nContent-Type: text/plain\n\nx\n")),
            "koi8-r");
  EXPECT_EQ(GetMessageCharset(Write("c2.eml", "Content-Type: text/plain; charset=\"ISO-8859-2\"\n\nx\n")),
            "ISO-8859-2");
  EXPECT_EQ(GetMessageCharset(Write("c3.eml", "Subject: plain\n\nx\n")), "");
  const struct {
    const char* Type;
    bool Signed;
  } Cases[] = {{"multipart/signed; protocol=x", true},
               {"application/pkcs7-mime", true},
               {"application/x-PKCS7-signature", true},
               {"text/plain", false},
               {"multipart/signedx", false}};
  for (const auto& C : Cases)
    EXPECT_EQ(IsSignedMail(Write("s.eml", std::string("Content-Type: ") + C.Type + "\n\nx\n")), C.Signed) << C.Type;
}

}  // namespace

// A part labelled UTF-8 that holds Latin-1 bytes (mail from a client that
// never converts) keeps every character: the stray bytes are read in the
// system code page, the well-formed sequences stay.
TEST_F(MultipartTest, TextLabelledUTF8ThatIsNotKeepsEveryByte) {
  const std::string File = Write("mislabelled.eml",
                                 "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                                 "--b\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                                 "Content-Transfer-Encoding: 8bit\r\n\r\n"
                                 "Fr\xf6sche und \xc3\xa9t\xe9 \x80\r\n--b--\r\n");
  EXPECT_EQ(Body(File), "Fr\xc3\xb6sche und \xc3\xa9t\xc3\xa9 \xe2\x82\xac");
}

// Parts whose bytes their charset does not have (8-bit text labelled
// us-ascii, as clients that never look write it; a stray UTF-8 line in
// ISO-2022-JP) keep every letter; the lines that do convert are converted.
TEST_F(MultipartTest, TextItsCharsetCannotHoldKeepsEveryLetter) {
  struct {
    const char* Charset;
    std::string Text, Want;
  } Cases[] = {
      {"us-ascii", "Caf\xe9 und Gr\xc3\xbc\xc3\x9f" "e\r\n", "Caf\xc3\xa9 und Gr\xc3\xbc\xc3\x9f" "e"},
      {"ISO-2022-JP", "\x1b$B$3$s$K$A$O\x1b(B\r\nR\xc3\xa9sum\xc3\xa9\r\n",
       "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\r\nR\xc3\xa9sum\xc3\xa9"},
      {"x-no-such-charset", "Fr\xf6sche\r\n", "Fr\xc3\xb6sche"},
  };
  for (const auto& C : Cases) {
    const std::string File = Write("held.eml", std::string("Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                                                           "--b\r\nContent-Type: text/plain; charset=") +
                                                   C.Charset + "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                                                   C.Text + "--b--\r\n");
    EXPECT_EQ(Body(File), C.Want) << C.Charset;
  }
}
