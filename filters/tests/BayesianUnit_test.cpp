// The Bayesian tokenizer: token rules on texts, CJK character pairs, and
// whole messages as mail clients write them (multipart with quoted-
// printable, Base64 and HTML parts, attachments, an enclosed message,
// encoded headers, skipped charsets), with the line and word limits.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filters/BayesianUnit.h"
#include "testsupport/Files.h"

namespace filters_test {
namespace {

namespace fs = std::filesystem;
using BayesianUnit::TWordList;

// Copies the list out by index, so a test can compare the whole result with one vector: order,
// duplicates and missing tokens all show up in a failure.
std::vector<std::string> Tokens(const TWordList& L) {
  std::vector<std::string> R;
  for (int I = 0; I < L.List.GetCount(); ++I) R.push_back(L.List.Get(I));
  return R;
}

// Exact, case-sensitive match of a whole token; part of a longer token does not count.
bool Has(const std::vector<std::string>& T, const std::string& W) {
  return std::find(T.begin(), T.end(), W) != T.end();
}

/// Settings back to their built-in values after each test.
class BayesianTest : public ::testing::Test {
 protected:
  // The process id and the test name in the path keep tests that run at the same time in different
  // processes apart. Anything left under the same name is removed first, so a test starts from an
  // empty directory.
  void SetUp() override {
    Dir = fs::temp_directory_path() /
          ("cf-bayes-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  // The settings are namespace-level variables, so a change made in one test would carry over into
  // the next one in the same process. A test that changes a further setting needs a line for it
  // here.
  void TearDown() override {
    BayesianUnit::EnableAsianBayesian = false;
    BayesianUnit::StopList = "fw;re";
    BayesianUnit::VMaxFileWords = 1024;
    BayesianUnit::VMaxLineWords = 1000;
    // With an error code, remove_all reports a file system failure through EC instead of throwing,
    // so failed cleanup does not fail the test.
    std::error_code EC;
    fs::remove_all(Dir, EC);
  }
  std::string Write(const std::string& Name, const std::string& Text) {
    const std::string F = (Dir / Name).string();
    testsupport::WriteFileBytes(F, Text);
    return F;
  }
  fs::path Dir;
};

// The expected lists pin whole results. In the path case the colon separates, so the drive letter
// falls away and the backslashes stay. Literals such as "\x9F" "e" are split because a hex escape
// takes in every hex digit that follows, and the letter e is one.
TEST_F(BayesianTest, TextTokens) {
  const struct {
    const char* Text;
    std::vector<std::string> Want;
  } Cases[] = {
      {"Buy cheap meds now!!!", {"Buy", "cheap", "meds", "now"}},
      {"3.50 1,000 x1", {}},
      {"--free-- -a- ./path/.", {"free", "path"}},
      {"mail john.doe@example.com today", {"mail", "john.doe@example.com", "today"}},
      {"C:\\temp\\x $100.00 US$50", {"\\temp\\x", "$100.00", "US$50"}},
      {"fw: re: fwd RE", {"fwd"}},
      {"spam spam SPAM", {"spam", "spam", "SPAM"}},  // in the order found, duplicates kept
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}},
      {"Gr\xC3\xBC\xC3\x9F" "e M\xC3\xBCnchen", {"Gr\xC3\xBC\xC3\x9F" "e", "M\xC3\xBCnchen"}},
      {"", {}},
  };
  // The return value must equal the number of tokens stored. Each text gets a new TWordList, so
  // nothing from the case before can be counted.
  for (const auto& T : Cases) {
    TWordList L;
    EXPECT_EQ(L.LoadWordList(T.Text), static_cast<int>(T.Want.size())) << T.Text;
    EXPECT_EQ(Tokens(L), T.Want) << T.Text;
  }
  // One object is loaded twice on purpose: the flag is false after pure ASCII and turns true once
  // a text holds bytes above 127, here the two UTF-8 bytes of the accented letter.
  TWordList L;
  L.LoadWordList("plain words");
  EXPECT_FALSE(L.CharactersHigher);
  L.LoadWordList("caf\xC3\xA9");
  EXPECT_TRUE(L.CharactersHigher);
  // Entries are separated by semicolons and match without regard to case: "Cheap" removes "CHEAP",
  // and "viagra" removes "Viagra".
  BayesianUnit::StopList = "Cheap;viagra";
  TWordList S;
  S.LoadWordList("buy CHEAP Viagra");
  EXPECT_EQ(Tokens(S), std::vector<std::string>{"buy"});
  EXPECT_EQ(L.HeaderList, (std::vector<std::string>{"Subject:", "From:"}));
}

TEST_F(BayesianTest, HelpersAsTabled) {
  const struct {
    const char* In;
    const char* Tail;
    const char* Rest;
  } Ends[] = {{"", "", ""},
              {"hello wor", "wor", "hello"},
              {"hello ", "", "hello "},
              {"nosep", "", "nosep"},
              {"a,b,c", "c", "a,b"}};
  // GetBinaryLineEnd changes its argument: it cuts off the unfinished word after the last
  // separator and returns it. "hello wor" gives "wor" and leaves "hello", without the space. If
  // the text ends in a separator or has none, the tail is empty and the text stays whole.
  for (const auto& T : Ends) {
    std::string S = T.In;
    EXPECT_EQ(BayesianUnit::GetBinaryLineEnd(S), T.Tail) << T.In;
    EXPECT_EQ(S, T.Rest) << T.In;
  }
  // Trimming takes punctuation off both ends but stops at one character, so "..." becomes "." and
  // not an empty string.
  EXPECT_EQ(BayesianUnit::FilterToken("--free--"), "free");
  EXPECT_EQ(BayesianUnit::FilterToken("-a-"), "a");
  EXPECT_EQ(BayesianUnit::FilterToken("..."), ".");
  EXPECT_TRUE(BayesianUnit::IsTokenNumber("3.50"));
  EXPECT_FALSE(BayesianUnit::IsTokenNumber("3x50"));
  // Covers every byte value. Letters, digits and the five special characters belong to words;
  // other ASCII bytes, control characters included, separate them. Bytes from 128 up must not
  // separate, or UTF-8 characters would be torn apart.
  for (int C = 0; C < 256; ++C) {
    const bool Kept = std::isalnum(C) && C < 128;
    const bool Special = C == '\\' || C == '-' || C == '$' || C == '.' || C == '@';
    EXPECT_EQ(BayesianUnit::IsBayesianSpaceCharacter(static_cast<unsigned char>(C)), C < 128 && !Kept && !Special)
        << C;
  }
}

// Three characters in a row give two overlapping pairs, and a lone character stands for itself. In
// mixed text the pairs come first, then the Latin letters from both sides joined: "abc" and "xyz"
// become "abcxyz".
TEST_F(BayesianTest, AsianCharacterPairs) {
  BayesianUnit::EnableAsianBayesian = true;
  const struct {
    const char* Text;
    std::vector<std::string> Want;
  } Cases[] = {
      {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", {"\xE4\xB8\xAD\xE6\x96\x87", "\xE6\x96\x87\xE5\xAD\x97"}},
      {"\xE4\xB8\xAD", {"\xE4\xB8\xAD"}},
      {"abc\xE4\xB8\xAD\xE6\x96\x87xyz", {"\xE4\xB8\xAD\xE6\x96\x87", "abcxyz"}},
      {"latin only", {"latin", "only"}},
  };
  for (const auto& T : Cases) {
    TWordList L;
    EXPECT_EQ(L.LoadWordList(T.Text), static_cast<int>(T.Want.size())) << T.Text;
    EXPECT_EQ(Tokens(L), T.Want) << T.Text;
  }
  // A CJK message body in Base64: its lines are buffered three at a time.
  const std::string File = Write("cjk.eml",
                                 "From: shop@example.cn\r\nSubject: offer\r\nMIME-Version: 1.0\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "Content-Transfer-Encoding: base64\r\n\r\n"
                                 "5oiR5Lus55qE5Lqn5ZOB6LSo6YeP5b6I5aW9IHF1YWxpdHkg5LyY5oOg\r\n");
  TWordList M;
  ASSERT_TRUE(M.LoadFileWordList(File, false));
  const auto T = Tokens(M);
  EXPECT_TRUE(Has(T, "\xE6\x88\x91\xE4\xBB\xAC")) << "the first pair";
  EXPECT_TRUE(Has(T, "quality"));
  EXPECT_TRUE(Has(T, "\xE4\xBC\x98\xE6\x83\xA0")) << "the last pair, at the end of the part";
}

// The range includes both ends, 4E00 and 9FFF, and the neighbour on each side is outside. For
// empty text "contains only" is true and "contains" is false, so one is not the negation of the
// other.
TEST(AsianBayes, RangesAndRunLengths) {
  EXPECT_TRUE(AsianBayes::IsAsianCharacter(u'\u4E00'));
  EXPECT_TRUE(AsianBayes::IsAsianCharacter(u'\u9FFF'));
  EXPECT_FALSE(AsianBayes::IsAsianCharacter(u'\u4DFF'));
  EXPECT_FALSE(AsianBayes::IsAsianCharacter(u'\uA000'));
  EXPECT_TRUE(AsianBayes::ContainsOnlyAsianCharacters(u""));
  EXPECT_FALSE(AsianBayes::ContainsAsianCharacter(u""));
  std::u16string A, O;
  AsianBayes::SplitAsian(u"a\u4E2Db\u6587c", A, O);
  EXPECT_EQ(A, u"\u4E2D\u6587");
  EXPECT_EQ(O, u"abc");
  // A run of four characters has 4 - n + 1 pieces of length n, so lengths 1 to 3 give 4 + 3 + 2 =
  // 9. If even the shortest length exceeds the run, one token results; a length of 0 gives none.
  const struct {
    uint32_t Min, Max;
    std::size_t Count;
  } Cases[] = {{2, 2, 3}, {1, 1, 4}, {1, 3, 4 + 3 + 2}, {3, 3, 2}, {5, 6, 1}, {0, 0, 0}};
  for (const auto& T : Cases) {
    std::vector<std::string> Tokens;
    EXPECT_EQ(AsianBayes::TokenizeAsian(u"\u4E00\u4E01\u4E02\u4E03", {T.Min, T.Max}, Tokens),
              static_cast<int>(T.Count))
        << T.Min << "-" << T.Max;
    EXPECT_EQ(Tokens.size(), T.Count);
  }
  // The same call without the cap yields nine tokens; the last argument stops it at two, and the
  // return value is the capped count.
  std::vector<std::string> Capped;
  EXPECT_EQ(AsianBayes::TokenizeAsian(u"\u4E00\u4E01\u4E02\u4E03", {1, 3}, Capped, 2), 2);
}

// The outer multipart holds five parts, the first of them a multipart of its own. Marker words in
// the parts, and in the text before the first and after the last boundary, show which sections
// were read. Changing one means changing the word lists in MultipartMessage too.
constexpr const char* Multipart =
    "From: \"Shop\" <offers@shop.example>\r\n"
    "To: ann@example.com\r\n"
    "Subject: =?utf-8?b?R3LDvMOfZSBhdXMgTcO8bmNoZW4=?=\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "This is a multi-part message in MIME format. preambleword\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Sch=F6ne Gr=FC=DFe and a long=\r\n"
    "word splitted\r\n"
    "--inner\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "PGh0bWw+PGJvZHk+PHA+VmlzaXQgPGI+Y2FzaW5vPC9iPiBqYWNrcG90JmFtcDt3aW5uaW5nczwvcD4NCjxwPkNsYWltIG5vdzwvcD48L2JvZHk+PC9odG1sPg0K\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "TGltaXRlZCBvZmZlcjog\r\n"
    "Z2VudWluZSBwaGFybWFj\r\n"
    "ZXV0aWNhbHMgc2hpcHBl\r\n"
    "ZCB3b3JsZHdpZGUgdG9u\r\n"
    "aWdodA0K\r\n"
    "--outer\r\n"
    "Content-Type: image/png\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgppbWFnZWJ5dGVzIHNlY3JldHdvcmQ=\r\n"
    "--outer\r\n"
    "Content-Type: text/plain; name=\"notes.txt\"\r\n"
    "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
    "\r\n"
    "attachedword inside a named part\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "From: inner@example.org\r\n"
    "Subject: forwarded\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "enclosedword from the forwarded message\r\n"
    "--outer--\r\n"
    "epilogueword\r\n";

TEST_F(BayesianTest, MultipartMessage) {
  const std::string File = Write("multi.eml", Multipart);
  TWordList L;
  ASSERT_TRUE(L.LoadFileWordList(File, false));
  const auto T = Tokens(L);
  // "long=" at a line end is a quoted-printable soft break, so the next line joins on and gives
  // "longword". The Latin-1 byte F6 must arrive as the UTF-8 bytes C3 B6.
  for (const char* W : {"Gr\xC3\xBC\xC3\x9F" "e", "M\xC3\xBCnchen", "Shop", "offers@shop.example",  // headers
                        "Sch\xC3\xB6ne", "longword", "splitted",  // quoted-printable, Latin-1 to UTF-8
                        "Visit", "casino", "jackpot", "winnings", "Claim",  // HTML in Base64
                        "Limited", "genuine", "pharmaceuticals", "shipped", "worldwide", "tonight",
                        "enclosedword", "forwarded"})
    EXPECT_TRUE(Has(T, W)) << W;
  // These words stand in places that must give no tokens: the image, the named attachment, the
  // text around the boundaries, HTML tags, boundary names and header names.
  for (const char* W : {"secretword", "imagebytes", "attachedword", "preambleword", "epilogueword", "html",
                        "body", "outer", "Content-Type"})
    EXPECT_FALSE(Has(T, W)) << W;
  // The quoted-printable part with 8-bit letters names its charset, so the flag stays false.
  EXPECT_FALSE(L.MissingCharsetHigher);

  // Plain: every line, markup and all.
  TWordList P;
  // With true as second argument the same file is not taken apart as MIME, so words rejected above
  // now appear.
  ASSERT_TRUE(P.LoadFileWordList(File, true));
  EXPECT_TRUE(Has(Tokens(P), "preambleword"));
  EXPECT_TRUE(Has(Tokens(P), "Content-Type"));

  // A file that does not exist and an empty name both come back as false, not as an exception.
  TWordList Missing;
  EXPECT_FALSE(Missing.LoadFileWordList((Dir / "none.eml").string(), false));
  EXPECT_FALSE(Missing.LoadFileWordList("", false));
}

TEST_F(BayesianTest, SkippedCharsetAndMissingCharset) {
  const std::string Gb = Write("gb.eml",
                               "From: a@example.cn\r\nSubject: hello there\r\n"
                               "Content-Type: text/plain; charset=GB2312\r\n\r\n"
                               "\xC4\xE3\xBA\xC3 visit http://promo.example.cn/buy now please\r\n"
                               "no link on this line\r\n");
  // For this charset only the host name of the link survives. The path "/buy", the ASCII words
  // around the link, the subject and the sender all give no token, which the comparison of the
  // whole list proves.
  TWordList L;
  ASSERT_TRUE(L.LoadFileWordList(Gb, false));
  EXPECT_TRUE(L.URLOnly);
  EXPECT_EQ(Tokens(L), std::vector<std::string>{"promo.example.cn"});

  // The bytes E9 and E8 are not valid UTF-8 here and no header names a charset, so they cannot be
  // converted reliably; the flag records this.
  const std::string Raw = Write("raw.eml", "Subject: x\r\n\r\ncaf\xE9 cr\xE8me\r\n");
  TWordList R;
  ASSERT_TRUE(R.LoadFileWordList(Raw, false));
  EXPECT_TRUE(R.MissingCharsetHigher);
  EXPECT_TRUE(Has(Tokens(R), "caf\xE9")) << "8-bit text without a charset is kept as it is";
}

// Both limits are at their built-in values. The first message has one word per line and gives 1001
// tokens, below the word limit of 1024, so the line limit of 1000 is what stops it. Counting
// starts at 0, so line999word is the last one read.
TEST_F(BayesianTest, LineAndWordLimits) {
  std::string Body;
  for (int I = 0; I < 1500; ++I) Body += "line" + std::to_string(I) + "word\r\n";
  const std::string Lines = Write("lines.eml", "Subject: limits\r\n\r\n" + Body);
  TWordList L;
  ASSERT_TRUE(L.LoadFileWordList(Lines, false));
  const auto T = Tokens(L);
  EXPECT_EQ(T.size(), 1u + 1000u) << "the subject word and 1000 lines";
  EXPECT_TRUE(Has(T, "line999word"));
  EXPECT_FALSE(Has(T, "line1000word"));

  // All 5000 words stand on one line, so the line limit plays no part and the word limit cuts in
  // the middle of that line. The line holding "after" adds nothing.
  std::string Long;
  for (int I = 0; I < 5000; ++I) Long += "tok" + std::to_string(I) + " ";
  const std::string Words = Write("words.eml", "Subject: many words here\r\n\r\n" + Long + "\r\nafter\r\n");
  TWordList W;
  ASSERT_TRUE(W.LoadFileWordList(Words, false));
  EXPECT_EQ(W.List.GetCount(), 1024) << "header tokens count toward the word limit";
  EXPECT_FALSE(Has(Tokens(W), "after"));
}

}  // namespace
}  // namespace filters_test
