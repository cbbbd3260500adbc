#include "Components/Lib/RegEx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"

using namespace RegEx;

namespace {

constexpr int32_t Extended = 256;
constexpr int32_t Caseless = 1;

TEST(RegEx, SearchHonoursTheFlags) {
  ASSERT_TRUE(InitRegExLib());
  EXPECT_TRUE(regexsearch("b+c", "aabbbcd", Extended));
  EXPECT_FALSE(regexsearch("^b", "abc", Extended));
  EXPECT_FALSE(regexsearch("ABC", "xabcx", Extended));
  EXPECT_TRUE(regexsearch("ABC", "xabcx", Extended | Caseless));
  // Basic syntax without flag 256: "+" is an ordinary character.
  EXPECT_TRUE(regexsearch("a+", "xa+", 0));
  EXPECT_FALSE(regexsearch("a+", "xaa", 0));
  // A rejected pattern is no match.
  EXPECT_FALSE(regexsearch("(unclosed", "(unclosed", Extended));
  EXPECT_EQ(regcomp("(unclosed", Extended), 0);
}

TEST(RegEx, RawCallsGiveOffsetsFromAStartPosition) {
  const TRegExHandle H = regcomp("([a-z]+)([0-9]*)", Extended);
  ASSERT_NE(H, 0);
  EXPECT_EQ(regexec(H, "12 ab34"), 1);
  EXPECT_EQ(regexec(H, "1234"), 0);
  int32_t V[8] = {};
  EXPECT_EQ(regexec_ex(H, "ab12 cd", 0, V, 4), 3);
  EXPECT_EQ(std::vector<int32_t>(V, V + 6), (std::vector<int32_t>{0, 4, 0, 2, 2, 4}));
  EXPECT_EQ(regexec_ex(H, "ab12 cd", 3, V, 4), 3);
  EXPECT_EQ(std::vector<int32_t>(V, V + 6), (std::vector<int32_t>{5, 7, 5, 7, 7, 7}));
  EXPECT_EQ(regexec_ex(H, "ab12 cd", 99, V, 4), 0);
  regfree(H);
  EXPECT_EQ(regexec(H, "ab"), 0);  // a freed handle matches nothing
  // "^" belongs to the start of the subject, not to the start position.
  const TRegExHandle A = regcomp("^c", Extended);
  EXPECT_EQ(regexec_ex(A, "abc", 2, V, 4), 0);
  regfree(A);
}

TEST(RegEx, ReplaceTable) {
  struct Case {
    const char* Pattern;
    const char* Source;
    const char* Replace;
    const char* Want;
  } Cases[] = {
      {"b", "abcabc", "X", "aXcabc"},
      {"a(b)c", "xxabcxx", "[$1]", "[b]"},
      {"a(b)c", "xxabcxx", "<$0|$1|$0>", "<abc|b|$0>"},
      {"(1)(2)(3)(4)(5)(6)(7)(8)(9)(x)", "123456789x", "$10", "10"},
      {"z", "abc", "$0!", "abc"},
      {"z", "abc", "X", "abc"},
      {"(a)|(b)", "b", "[$1][$2]", "[][b]"},
      {"(unclosed", "abc", "X", "abc"},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(regexreplace(C.Pattern, C.Source, C.Replace, Extended), C.Want) << C.Pattern;
}

TEST(RegEx, PatternsThatWouldTakeGigabytesToCompileAreRefused) {
  // Repeated parts are built once per copy, and repetitions multiply; the
  // optional copies cost memory by pairs. Such a pattern is refused like
  // one that cannot be read: no handle, no match, the subject unchanged.
  ASSERT_TRUE(InitRegExLib());
  struct Case {
    std::string Pattern;
    int32_t Flags;
    bool Compiles;
  } Cases[] = {
      // Patterns as rules are written, and large but cheap ones.
      {"^(\\+|00)?[0-9]{6,15}$", Extended, true},
      {"^.{1000,}$", Extended, true},
      {"a{30000}", Extended, true},
      {"(a?){20}b", Extended, true},
      {"[[:digit:]]{3}-[0-9]{4}|[^{}]+", Extended, true},
      {"x\\{1\\}", Extended, true},  // braces as characters
      {"\\(ab\\)\\{1,50\\}\\+", 0, true},
      {"a{2}{3}{4}", 0, true},  // basic syntax: braces are characters
      // Stacked repetitions: 2^40 copies.
      {"a" + std::string(40, '+'), Extended, false},
      {"((a{99}){99}){99}", Extended, false},
      {"(a{1,20}){1,20}{1,20}{1,20}", Extended, false},
      {"(a{,99}){,99}{,99}", Extended, false},
      {"\\(a\\{1,99\\}\\)\\{1,99\\}\\{1,99\\}", 0, false},
      {"a\\+\\+\\+\\+\\+\\+\\+\\+\\+\\+\\+\\+\\+\\+\\+\\+\\+\\+\\+\\+", 0, false},
      // Optional copies by the thousand (about 2 GB for 5,000).
      {"(a?){5000}", Extended, false},
      {".{0,5000}", Extended, false},
      {"(x|y|.*){2000}", Extended, false},
      {"(a|){5000}", Extended, false},  // a group that can match nothing
      {"(a*){1001}", Extended, false},
      {"(a|b){1,20}(c*){10}", Extended, true},
      // Still counted inside a group left open, or behind a bracket.
      {"([a]{1,99}){1,99}{1,99}(", Extended, false},
      // Repetitions of a part that can already match nothing, nested: each
      // layer multiplies the compile time (a fuzzed SIP rule of 36 '?' and
      // 7 '+' after one character took minutes). Six layers compile at
      // once; seven and more are refused.
      {"(((((((r?)+)+)+)+)+)+)", Extended, true},
      {"r?++++++", Extended, true},
      {"^(\\+?(00)?)?[0-9]*$", Extended, true},
      {"((((((((r?)?)+)+)+)+)+)+)", Extended, false},
      {"r" + std::string(36, '?') + std::string(7, '+'), Extended, false},
      {"r?+++++++", Extended, false},
      {"((r?)*)*((s*)+)+((((t?)?)?)?)++++", Extended, false},
      {"((r?)*)*((s*)+)+", Extended, true},
      {"\\(\\(\\(\\(\\(\\(\\(r*\\)*\\)*\\)*\\)*\\)*\\)*\\)*", 0, false},
  };
  for (const Case& C : Cases) {
    const TRegExHandle H = regcomp(C.Pattern, C.Flags);
    EXPECT_EQ(H != 0, C.Compiles) << C.Pattern;
    if (H) regfree(H);
  }
  const std::string Huge = "a" + std::string(60, '+');
  EXPECT_FALSE(regexsearch(Huge, "aaa", Extended));
  EXPECT_EQ(regexreplace(Huge, "sip:123$@example.org", "X", Extended), "sip:123$@example.org");
}

std::vector<std::string> Logged;
bool Capture(const char* Line) {
  Logged.emplace_back(Line);
  return true;
}

class RegExMissing : public ::testing::Test {
 protected:
  void SetUp() override {
    DoneRegExLib();
    ErrorLogUnit::LoggingProc = Capture;
    Logged.clear();
  }
  void TearDown() override {
    unsetenv("ZANDREL_REGEX_LIB");
    ErrorLogUnit::LoggingProc = nullptr;
    DoneRegExUnit();
  }
};

TEST_F(RegExMissing, AbsentLibraryMeansNoMatchAndIsReportedEachTime) {
  setenv("ZANDREL_REGEX_LIB", "/nonexistent/regex.dll", 1);
  EXPECT_FALSE(regexsearch(".*", "anything", Extended));
  EXPECT_EQ(regexreplace("a", "abc", "X", Extended), "abc");
  EXPECT_EQ(regcomp("a", Extended), 0);
  int32_t V[2];
  EXPECT_EQ(regexec_ex(1, "a", 0, V, 1), 0);
  regfree(1);
  ASSERT_EQ(Logged.size(), 4u);
  EXPECT_EQ(Logged[0].rfind("Cannot load library: /nonexistent/regex.so", 0), 0u) << Logged[0];
  // BaseSearchPath is tried second.
  BaseSearchPath = "/also/missing/";
  EXPECT_FALSE(InitRegExLib("no_regex.dll"));
  EXPECT_NE(Logged.back().find("no_regex.so"), std::string::npos);
  // Once the library is there again, the next use loads it.
  unsetenv("ZANDREL_REGEX_LIB");
  EXPECT_TRUE(regexsearch("b", "abc", Extended));
}

TEST_F(RegExMissing, LibraryWithoutTheEntryPointsIsRejected) {
  // The C library exports "regexec" and "regfree" but no "recomp".
  EXPECT_FALSE(InitRegExLib("libc.so.6"));
  ASSERT_EQ(Logged.size(), 1u);
  EXPECT_NE(Logged[0].find("libc.so.6"), std::string::npos);
  EXPECT_TRUE(InitRegExLib());
}

}  // namespace
