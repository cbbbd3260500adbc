#include "Components/Lib/iconvunit.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"

using iconvunit::iconv;

namespace {

std::mutex LogLock;
std::vector<std::string> LogLines;

bool Capture(const char* Line) {
  std::lock_guard<std::mutex> G(LogLock);
  LogLines.emplace_back(Line);
  return true;
}

// Installs the capturing log hook for one test and restores the old one.
class IconvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Saved = ErrorLogUnit::LoggingProc.exchange(&Capture);
    std::lock_guard<std::mutex> G(LogLock);
    LogLines.clear();
  }
  void TearDown() override { ErrorLogUnit::LoggingProc = Saved; }
  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> G(LogLock);
    return LogLines;
  }
  static int Count(const std::string& Line) {
    int N = 0;
    for (const auto& L : Lines()) N += L == Line;
    return N;
  }
  ErrorLogUnit::TLoggingProc Saved = nullptr;
};

}  // namespace

TEST(IconvCharset, AliasTable) {
  struct {
    const char* In;
    const char* Out;
  } Cases[] = {{"GB2312", "gbk"},       {"gb18030", "gbk"},         {"X-GBK", "gbk"},
               {"Unicode", "ucs-2le"},  {"KS_C_5601-1987", "euc-kr"}, {"8859-1", "iso-8859-1"},
               {"BIG5", "big5-hkscs"},  {"UTF-8//IGNORE", "utf-8//ignore"}, {"Windows-1252", "windows-1252"}};
  for (const auto& C : Cases) {
    std::string S = C.In;
    iconvunit::checkcharset(S);
    EXPECT_EQ(S, C.Out) << C.In;
  }
}

TEST_F(IconvTest, ConvertsBetweenCharsets) {
  ASSERT_TRUE(iconvunit::iconv_init_library());
  const std::string Euro = "\xe2\x82\xac";
  struct {
    const char* From;
    const char* To;
    std::string In, Out;
  } Cases[] = {
      {"utf-8", "utf-16le", "a" + Euro, std::string("a\0\xac\x20", 4)},
      {"UTF-16LE", "utf-8", std::string("a\0\xac\x20", 4), "a" + Euro},
      {"utf-16", "utf-8", std::string("\xfe\xff\0a", 4), "a"},                 // byte-order mark read
      {"utf-8", "windows-1252", "caf\xc3\xa9 " + Euro, "caf\xe9 \x80"},
      {"cp1252", "utf-8", "\x80\x93x\x94", Euro + "\xe2\x80\x9cx\xe2\x80\x9d"},
      {"iso-8859-2", "utf-8", "\xb1\xe6\xea", "\xc4\x85\xc4\x87\xc4\x99"},     // ą ć ę
      {"KOI8-R", "utf-8", "\xf0\xd2\xc9\xd7\xc5\xd4", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"utf-8", "koi8-r", "\xd0\x9f\xd1\x80\xd0\xb8", "\xf0\xd2\xc9"},
      {"Shift_JIS", "utf-8", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},  // 日本
      {"GB2312", "utf-8", "\xc4\xe3\xba\xc3", "\xe4\xbd\xa0\xe5\xa5\xbd"},     // through gbk
      {"Unicode", "utf-8", std::string("h\0i\0", 4), "hi"},                    // ucs-2le
      {"iso-8859-1", "utf-8//ignore", "a\xe9z\xfc", "a\xc3\xa9z\xc3\xbc"},     // accents double, ASCII stays
      {"utf-8", "utf-8", "", ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(iconv(C.From, C.To, C.In), C.Out) << C.From << " -> " << C.To;
  EXPECT_TRUE(Lines().empty());
}

// Latin-1 to UTF-8 is converted without the converter: every byte value
// (and a long text, and one call after another on one thread) gives what
// the C library's own converter gives.
TEST_F(IconvTest, Latin1MatchesTheLibraryConverter) {
  ASSERT_TRUE(iconvunit::iconv_init_library());
  std::string All;
  for (int B = 0; B < 256; ++B) All += static_cast<char>(B);
  const std::string Long = std::string(5000, 'x') + All + All;
  for (const std::string* In : {static_cast<const std::string*>(&All), static_cast<const std::string*>(&Long)}) {
    ::iconv_t Cd = ::iconv_open("UTF-8", "ISO-8859-1");
    ASSERT_NE(Cd, reinterpret_cast<::iconv_t>(-1));
    std::string Want(In->size() * 2, '\0');
    char* Src = const_cast<char*>(In->data());
    char* Dst = Want.data();
    std::size_t SrcLeft = In->size(), DstLeft = Want.size();
    ASSERT_NE(::iconv(Cd, &Src, &SrcLeft, &Dst, &DstLeft), static_cast<std::size_t>(-1));
    Want.resize(Want.size() - DstLeft);
    ::iconv_close(Cd);
    for (const char* Name : {"ISO-8859-1", "iso8859-1", "Latin1", "8859-1"})
      EXPECT_EQ(iconv(Name, "UTF-8", *In), Want) << Name;
  }
  EXPECT_EQ(iconv("windows-1252", "utf-8", "\x80"), "\xe2\x82\xac");  // other charsets still convert
  EXPECT_EQ(iconv("iso-8859-1", "utf-8", "\xe9"), "\xc3\xa9");
  EXPECT_TRUE(Lines().empty());
}

// The conversion in the text's own room: every byte value in every place of
// texts of several lengths, with room for the longer text and without, is
// what iconv gives; other charsets go through iconv.
TEST_F(IconvTest, InPlaceMatchesTheCopy) {
  ASSERT_TRUE(iconvunit::iconv_init_library());
  for (const std::size_t Len : {1, 7, 8, 15, 16, 40})
    for (std::size_t At = 0; At < Len; ++At)
      for (int B = 0; B < 256; ++B)
        for (const bool Room : {false, true}) {
          std::string T(Len, 'a');
          T[At] = static_cast<char>(B);
          if (Len > 1) T[Len - 1] = '\xfc';
          std::string W = T;
          if (Room) W.reserve(2 * Len);
          iconvunit::iconvInPlace("ISO-8859-1", "utf-8", W);
          ASSERT_EQ(W, iconv("ISO-8859-1", "utf-8", T)) << Len << " " << At << " " << B << " " << Room;
        }
  for (const char* Name : {"iso8859-1", "Latin1", "8859-1"}) {
    std::string W = "x\xe9";
    iconvunit::iconvInPlace(Name, "UTF-8", W);
    EXPECT_EQ(W, "x\xc3\xa9") << Name;
  }
  std::string W = "\x80";
  iconvunit::iconvInPlace("windows-1252", "utf-8", W);
  EXPECT_EQ(W, "\xe2\x82\xac");
  W = "ab";
  iconvunit::iconvInPlace("no-such-charset", "utf-8", W);
  EXPECT_EQ(W, "ab");
}

TEST_F(IconvTest, InvalidSourceBytes) {
  struct {
    const char* From;
    const char* To;
    std::string In, Out;
  } Cases[] = {
      // Without "//ignore" a bad sequence gives the input back.
      {"utf-8", "utf-16le", "a\xffz", "a\xffz"},
      {"windows-1252", "utf-8", "a\x81z", "a\x81z"},  // 81 is undefined in the code page
      {"shift_jis", "utf-8", "\x93", "\x93"},         // incomplete
      // With it, invalid and unconvertible characters are dropped and the rest kept.
      {"utf-8", "utf-8//ignore", "a\xffz\xc3\xa9\xfe", "az\xc3\xa9"},
      {"utf-8", "iso-8859-1//IGNORE", "a\xe2\x82\xacz\xc3\xa9", "az\xe9"},
      {"utf-8", "koi8-r//ignore", "\xd0\x9f\xe6\x97\xa5!", "\xf0!"},
      // An incomplete sequence at the end is a failure even so.
      {"utf-8", "utf-8//ignore", "a\xe2\x82", "a\xe2\x82"},
  };
  for (const auto& C : Cases) EXPECT_EQ(iconv(C.From, C.To, C.In), C.Out) << C.From << " -> " << C.To;
  // Many bad bytes in a row, to cross the converter's internal buffers.
  std::string Mixed;
  for (int i = 0; i < 5000; ++i) Mixed += (i % 3 == 0) ? std::string("\xff") : std::string("\xc3\xa9");
  std::string Want;
  for (int i = 0; i < 5000; ++i)
    if (i % 3 != 0) Want += "\xe9";
  EXPECT_EQ(iconv("utf-8", "iso-8859-1//ignore", Mixed), Want);
}

TEST_F(IconvTest, OutputOfAnyLength) {
  // UTF-32 with its byte-order mark is eight bytes for one input byte.
  const std::string R = iconv("utf-8", "utf-32le", "ab");
  EXPECT_EQ(R, std::string("a\0\0\0b\0\0\0", 8));
  EXPECT_EQ(iconv("utf-32le", "utf-8", R), "ab");
  EXPECT_EQ(iconv("utf-8", "utf-32", "a").size(), 8u);
  // A stateful target is closed properly (back to ASCII at the end).
  const std::string J = iconv("utf-8", "iso-2022-jp", "\xe6\x97\xa5");
  EXPECT_EQ(J, "\x1b$BF|\x1b(B");
  EXPECT_EQ(iconv("iso-2022-jp", "utf-8", J), "\xe6\x97\xa5");
}

TEST_F(IconvTest, UnknownCharsetReturnsInputAndLogsOncePerPair) {
  const std::string Line = "iconv could not init conversion from 'no-such-cs' to 'utf-8'";
  const std::string Other = "iconv could not init conversion from 'utf-8' to 'no-such-cs'";
  EXPECT_EQ(iconv("No-Such-CS", "UTF-8", "abc\xe9"), "abc\xe9");
  EXPECT_EQ(iconv("no-such-cs", "utf-8", "x"), "x");
  EXPECT_EQ(Count(Line), 1);
  EXPECT_EQ(iconv("utf-8", "no-such-cs", "x"), "x");
  EXPECT_EQ(iconv("no-such-cs", "utf-8", "x"), "x");
  EXPECT_EQ(Count(Line), 2);
  EXPECT_EQ(Count(Other), 1);
  // A name with a NUL byte or of excessive length is not handed over.
  EXPECT_EQ(iconv(std::string("utf-8\0x", 7), "utf-16le", "a"), "a");
  EXPECT_EQ(iconv(std::string(200, 'a'), "utf-8", "a"), "a");
  EXPECT_EQ(Lines().size(), 5u);
  EXPECT_EQ(Lines().back().size(), std::string("iconv could not init conversion from '' to 'utf-8'").size() +
                                        iconvunit::kMaxLoggedNameLength);
}

// Converts with no loadable library; exits 0 when every call gave its input
// back and the logs are as they should be.
[[noreturn]] void ConvertWithoutLibrary() {
  ErrorLogUnit::LoggingProc = &Capture;
  iconvunit::LibraryNames = {"no-such-iconv-library.so"};
  const bool Ok = iconv("iso-8859-1", "utf-8", "caf\xe9") == "caf\xe9" && iconv("x", "y", "").empty() &&
                  !iconvunit::iconv_init_library();
  int Init = 0, Load = 0;
  for (const auto& L : LogLines) {
    Init += L == "iconv could not be initialized";
    Load += L == "Cannot load one of libraries: libiconv.dll/libiconv2.dll/iconv.dll";
  }
  std::exit(Ok && Init == 1 && Load == 3 ? 0 : 1);
}

TEST(IconvMissingLibrary, EveryCallReturnsInputAndLogsInitOnce) {
  // Runs in a fresh process, where no library has been loaded yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ConvertWithoutLibrary(), ::testing::ExitedWithCode(0), "");
}
