/*
 * Pins down a library of string helpers, mostly through tables of inputs and wanted results whose
 * failure text names the row. Search functions give 1-based positions with 0 for not found, while
 * item indexes count from 0. Bytes above 0x7F are expected to read in a single-byte system code
 * page where 0xE9 is e-acute and 0x80 the euro sign. The larger UTF-8 tests have no tables: they
 * run through many lengths, places and byte values and compare one helper with another. The log
 * hook and the Finalized flag are state of the whole process, so the tests that touch them put
 * them back.
 */
#include "Components/Lib/StringUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"

using namespace StringUnit;
using std::string;

// ---- Item picking ---------------------------------------------------------

TEST(StringUnitStrIndex, PicksItemsWithTrimOptions) {
  // The trim flags act at different stages. NoTrim leaves the outer blanks of the whole text,
  // NoValueTrim those of the picked item: "  a , b  " is first cut to "a , b", item 0 is then "a
  // ", and finally "a". Rest returns everything from the item onwards, so index 0 gives back the
  // whole text. An index outside the items gives an empty text.
  struct Case {
    const char* S;
    int Index;
    char Delim;
    bool Rest, NoTrim, NoValueTrim;
    const char* Want;
  } Cases[] = {
      {"  a , b  ", 0, ',', false, false, false, "a"},
      {"  a , b  ", 0, ',', false, false, true, "a "},
      {"  a , b  ", 0, ',', false, true, true, "  a "},
      {"  a , b  ", 1, ',', false, false, true, " b"},
      {"a; b ;c", 1, ';', false, false, false, "b"},
      {"a; b ;c", 2, ';', false, false, false, "c"},
      {"a; b ;c", 5, ';', false, false, false, ""},
      {"a;;c", 1, ';', false, false, false, ""},
      {"k=v=w", 1, '=', true, false, false, "v=w"},
      {"k=v=w", 0, '=', true, false, false, "k=v=w"},
      {"", 0, ',', false, false, false, ""},
      {"   ", 0, ',', false, false, false, ""},
      {"abc", -1, ',', false, false, false, ""},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(StrIndex(C.S, C.Index, C.Delim, C.Rest, C.NoTrim, C.NoValueTrim), C.Want)
        << C.S << " #" << C.Index;
}

TEST(StringUnitStrIndex, TrimIndexCollapsesDoubledDelimitersAndVarChangesText) {
  EXPECT_EQ(StrTrimIndex("a,,b", 1, ','), "b");
  EXPECT_EQ(StrIndex("a,,b", 1, ','), "");
  // Runs of delimiters shrink to one before items are counted, so this text is read as "a,b,c".
  EXPECT_EQ(StrTrimIndex("a,,,,b,,c", 2, ','), "c");

  AnsiString S = "  x;;;y  ";
  // The argument is changed by the call: callers that need the original text must copy it first or
  // pass the flags used below.
  EXPECT_EQ(StrIndexVar(S, 1, ';', SIV_TRIM), "y");
  EXPECT_EQ(S, "x;y");  // collapsed and trimmed in place
  AnsiString T = "  x;y  ";
  EXPECT_EQ(StrIndexVar(T, 0, ';', SIV_NOTRIM | SIV_NOVALUETRIM), "  x");
  EXPECT_EQ(T, "  x;y  ");
}

TEST(StringUnitStrIndex, CopyIndexIsInclusiveAndClamped) {
  EXPECT_EQ(CopyIndex("abcdef", 2, 4), "bcd");
  EXPECT_EQ(CopyIndex("abcdef", 4, 3), "");
  EXPECT_EQ(CopyIndex("abcdef", 5, 99), "ef");
  // The count is worked out before the start is clamped: 0 to 1 is two characters, so the result
  // is "ab" and not "a".
  EXPECT_EQ(CopyIndex("abcdef", 0, 1), "ab");  // start clamped to 1, count kept
}

// ---- Splitting and joining ------------------------------------------------

TEST(StringUnitSplit, ArrayCases) {
  struct Case {
    const char* S;
    bool Trim;
    bool Result;
    TAnsiStringArray Want;
  } Cases[] = {
      {"a,,b", false, true, {"a", "", "b"}},
      {"a,,b", true, true, {"a", "b"}},
      {"a,b,", false, true, {"a", "b"}},
      {",a", false, true, {"", "a"}},
      {"x;", false, true, {"x"}},
      {" a , b ", true, true, {"a", "b"}},
      {"", false, false, {}},
  };
  for (const Case& C : Cases) {
    // Old content shows that the array is emptied first, even for an empty text where the call
    // returns false.
    TAnsiStringArray Arr = {"stale"};
    // Picks the delimiter from the text, which spares the table a column; a row must not mix the
    // two.
    char Delim = string(C.S).find(';') != string::npos ? ';' : ',';
    EXPECT_EQ(CreateStringArray(C.S, Delim, Arr, C.Trim), C.Result) << C.S;
    // A delimiter at the end closes the last item without opening an empty one, while a leading
    // delimiter does give an empty first item. Trimming also drops the items that are empty.
    EXPECT_EQ(Arr, C.Want) << C.S;
  }
  TAnsiStringArray Arr;
  EXPECT_TRUE(CreateStringArray(";", ';', Arr, false));
  EXPECT_EQ(Arr, TAnsiStringArray{""});
  // With trimming, the only item vanishes, yet the result is still true: false goes with an empty
  // input, not with an empty array.
  EXPECT_TRUE(CreateStringArray(";", ';', Arr, true));
  EXPECT_TRUE(Arr.empty());
}

TEST(StringUnitSplit, WideOverloadConvertsToSystemCodePage) {
  TAnsiStringArray Arr;
  EXPECT_TRUE(CreateStringArray(std::u16string(u"caf\u00e9;b"), ';', Arr, false));
  // U+00E9 must arrive as the single byte 0xE9, not as its two UTF-8 bytes.
  EXPECT_EQ(Arr, (TAnsiStringArray{"caf\xe9", "b"}));
}

TEST(StringUnitSplit, ListIsCreatedWhenNullAndClearedOtherwise) {
  AnsiStringsUnit::TAnsiStringList* List = nullptr;
  EXPECT_TRUE(CreateStringList("a;b;c", ';', List, false));
  // A list created for a null pointer belongs to the caller, so it is put under an owner before
  // anything can fail.
  std::unique_ptr<AnsiStringsUnit::TAnsiStringList> Owner(List);
  ASSERT_NE(List, nullptr);
  ASSERT_EQ(List->GetCount(), 3);
  EXPECT_EQ(List->Get(2), "c");

  AnsiStringsUnit::TAnsiStringList* Same = List;
  EXPECT_FALSE(CreateStringPointer("", ';', List, false));
  // An existing list is reused, not replaced. If the pointer changed, Owner would be left holding
  // another list than the one in use.
  EXPECT_EQ(List, Same);
  EXPECT_EQ(List->GetCount(), 0);

  CreateStringList("x, y", ',', List, true);
  // The last argument drops the final delimiter; with false one follows each item, the last
  // included.
  EXPECT_EQ(GetListString(*List, "|", false), "x|y|");
  EXPECT_EQ(GetListString(*List, "<>", true), "x<>y");
}

TEST(StringUnitSplit, ArrayJoin) {
  EXPECT_EQ(GetArrayString({}, ",", true), "");
  EXPECT_EQ(GetArrayString({"a", "", "b"}, ", ", false), "a, , b, ");
  // Empty items keep their place, which gives two delimiters in a row, and only the closing one is
  // dropped.
  EXPECT_EQ(GetArrayString({"a", "", "b"}, ", ", true), "a, , b");
  EXPECT_EQ(GetArrayString({"a"}, "", true), "a");
}

// ---- Replacing and finding ------------------------------------------------

TEST(StringUnitReplace, FlagsAndEdgeCases) {
  EXPECT_EQ(StringReplaceEx("aXbxc", "x", "-", 0), "aXb-c");
  // Without rfReplaceAll only the first match goes. Ignoring case moves that first match from the
  // small x to the capital one.
  EXPECT_EQ(StringReplaceEx("aXbxc", "x", "-", rfIgnoreCase), "a-bxc");
  EXPECT_EQ(StringReplaceEx("aXbxc", "x", "-", rfIgnoreCase | rfReplaceAll), "a-b-c");
  EXPECT_EQ(StringReplaceEx("aaaa", "aa", "a", rfReplaceAll), "aa");  // no rescan of output
  EXPECT_EQ(StringReplaceEx("abc", "", "z", rfReplaceAll), "abc");
  EXPECT_EQ(StringReplaceEx("abc", "abc", "", rfReplaceAll), "");
  AnsiString Line = "One one ONE";
  StrReplace(Line, "one", "1", false, true);
  EXPECT_EQ(Line, "1 1 1");
  Line = "One one ONE";
  // The first flag asks for matching case, so only the middle word is replaced.
  StrReplace(Line, "one", "1", true, true);
  EXPECT_EQ(Line, "One 1 ONE");
}

TEST(StringUnitFind, StrIPosRangesAndCase) {
  // From and To are inclusive 1-based limits, and a To of 0 means no upper limit. The result
  // counts from the start of the text, not of the range: "ab" in "abab" from 2 is 3. With Whole
  // set, a match needs a boundary on both sides, so "cat" in "concat cat" is found at 8 and not at
  // 4.
  struct Case {
    const char* Str;
    const char* S;
    int From, To;
    bool Whole, CI;
    int Want;
  } Cases[] = {
      {"b", "abc", 0, 0, false, true, 2},
      {"B", "abc", 0, 0, false, true, 2},
      {"B", "abc", 0, 0, false, false, 0},
      {"", "abc", 0, 0, false, true, 0},
      {"a", "", 0, 0, false, true, 0},
      {"ab", "abab", 2, 0, false, true, 3},
      {"ab", "abab", 2, 3, false, true, 0},   // match would end past ToIndex
      {"ab", "abab", 2, 4, false, true, 3},
      {"ab", "abab", 3, 2, false, true, 0},   // ToIndex < FromIndex
      {"ab", "abab", -5, 99, false, true, 1},  // clamped to the whole text
      {"cd", "abc", 0, 0, false, true, 0},     // would run past the end
      {"cat", "concat cat", 0, 0, true, true, 8},
      {"cat", "concat cat", 0, 0, false, true, 4},
      {"cat", "cats cat", 0, 0, true, true, 6},
      {"cat", "xcat", 2, 0, true, true, 2},   // the start of the range is a boundary
      {"cat", "catx", 0, 3, true, true, 1},   // the end of the range is a boundary
      {"\xe9t", "A\xc9T", 0, 0, false, true, 0},  // only ASCII letters fold
      {"\xc9t", "A\xc9T", 0, 0, false, true, 2},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(StrIPos(C.Str, C.S, C.From, C.To, C.Whole, C.CI), C.Want)
        << C.Str << " in " << C.S << " [" << C.From << "," << C.To << "]";
  EXPECT_EQ(StrPosI("WORLD", "hello world"), 7);
}

TEST(StringUnitFind, LongInputCaseInsensitiveFindsAcrossBlockBoundaries) {
  // Every offset relative to the scan blocks, both cases.
  for (size_t Offset = 0; Offset < 70; ++Offset) {
    // Dots push the match through offsets 0 to 69. The letters n after it are decoys: they equal
    // the first letter of the needle, and the earlier match must still win.
    string S(Offset, '.');
    S += "NeEdLe";
    S += string(17, 'n');
    EXPECT_EQ(StrIPos("needle", S), static_cast<int>(Offset) + 1) << Offset;
    // The text has mixed case, so an exact search for capitals must fail at each offset too.
    EXPECT_EQ(StrIPos("NEEDLE", S, 0, 0, false, false), 0);
  }
  string Big(1 << 20, 'x');
  // Puts the match in the very last three bytes, where a scan by blocks has to finish the tail
  // without reading past the end.
  Big.replace(Big.size() - 3, 3, "YZq");
  EXPECT_EQ(StrIPos("yzQ", Big), static_cast<int>(Big.size()) - 2);
  EXPECT_EQ(StrIPos("@", Big), 0);
}

TEST(StringUnitFind, BackwardAndLastPositions) {
  EXPECT_EQ(StrIPosR("ab", "abXab"), 4);
  EXPECT_EQ(StrIPosR("AB", "abXab", 3), 1);
  EXPECT_EQ(StrIPosR("ab", "abXab", 5, 2), 4);  // start 5 would run past the end
  // The two limits bound where a match may start. Only positions 3 and 2 are tried here, giving
  // "Xa" and "bX", so nothing is found.
  EXPECT_EQ(StrIPosR("ab", "abXab", 3, 2), 0);
  EXPECT_EQ(StrIPosR("ab", "abXab", 2, 3), 0);  // lower above upper
  EXPECT_EQ(StrIPosR("AB", "abXab", 0, 0, false, false), 0);

  EXPECT_EQ(StrRPos("aa", "aaaa"), 3);  // overlapping occurrences count
  EXPECT_EQ(StrRPos("b", "abc"), 2);
  EXPECT_EQ(StrRPos("B", "abc"), 0);
  EXPECT_EQ(StrRPos("", "abc"), 0);

  EXPECT_EQ(RPos('a', "banana"), 6);
  // The start position itself is included and the search runs backwards: position 5 holds n, so
  // the a at 4 is found.
  EXPECT_EQ(RPos('a', "banana", 5), 4);
  EXPECT_EQ(RPos('a', "banana", 99), 6);
  EXPECT_EQ(RPos('z', "banana"), 0);
  EXPECT_EQ(RPos('a', ""), 0);

  EXPECT_EQ(CPos('a', "banana", 0), 2);
  // The third argument is the number of occurrences to skip, not a position. The letter stands at
  // 2, 4 and 6: skipping one gives 4, and skipping 5, more than there are, settles on the last at
  // 6. A negative number finds nothing.
  EXPECT_EQ(CPos('a', "banana", 1), 4);
  EXPECT_EQ(CPos('a', "banana", 5), 6);
  EXPECT_EQ(CPos('a', "banana", -1), 0);
  EXPECT_EQ(CPos('z', "banana", 0), 0);

  EXPECT_EQ(GetStringCharCount("banana", 'a'), 3);
}

TEST(StringUnitFind, PosList) {
  // Asks whether one of the listed items occurs in the text. Blanks around an item are removed
  // first, so " BAR " can match inside "xxbarxx" when case is ignored.
  EXPECT_TRUE(PosList("foo; BAR ;", "xxbarxx", false, false, ';'));
  EXPECT_FALSE(PosList("foo; BAR ;", "xxbarxx", true, false, ';'));
  EXPECT_FALSE(PosList("foo;bar", "xxbarxx", false, true, ';'));  // whole word
  EXPECT_TRUE(PosList("foo;bar", "xx bar xx", false, true, ';'));
  EXPECT_TRUE(PosList("Spam", "this is SPAM", false, false, ';'));  // no delimiter
  EXPECT_FALSE(PosList(";;", "anything", false, false, ';'));       // empty items
  EXPECT_FALSE(PosList("", "anything", false, false, ';'));
}

// ---- Wildcards and names --------------------------------------------------

TEST(StringUnitMatch, WildcardCases) {
  // A star may stand for nothing and a question mark needs exactly one character, so "*?*?*"
  // accepts texts of two characters or more: "ab" passes and "a" does not. An empty pattern
  // matches only an empty text.
  struct Case {
    const char* Source;
    const char* Pattern;
    bool CaseSensitive;
    bool Want;
  } Cases[] = {
      {"Report.TXT", "*.txt", false, true},
      {"Report.TXT", "*.txt", true, false},
      {"abc", "a*", true, true},
      {"", "*", true, true},
      {"a", "", true, false},
      {"", "", true, true},
      {"abc", "a?c", true, true},
      {"ac", "a?c", true, false},
      {"abcbd", "a*b?", true, true},
      {"abcbd", "a*c", true, false},
      {"user@example.com", "*@*.com", true, true},
      {"user@example.org", "*@*.com", true, false},
      {"a", "a**", true, true},
      {"", "**", true, true},
      {"ab", "*?*?*", true, true},
      {"a", "*?*?*", true, false},
      {"xxABCyy", "*abc*", false, true},
      {"xxABCyy", "*abc*", true, false},
      {"aXbXc", "a*x*c", false, true},
      {"abXabY", "*ab?", true, true},
      // without wildcards: exact, or the locale's case-insensitive comparison
      {"ABC", "abc", true, false},
      {"ABC", "abc", false, true},
      {"\xc9T\xc9", "\xe9t\xe9", false, true},
      {"\xc9T\xc9", "\xe9?\xe9", false, false},  // wildcards fold ASCII only
  };
  for (const Case& C : Cases)
    EXPECT_EQ(MatchStrings(C.Source, C.Pattern, C.CaseSensitive), C.Want)
        << "'" << C.Source << "' ~ '" << C.Pattern << "'";
  EXPECT_TRUE(ContainsWildcards("a?"));
  EXPECT_FALSE(ContainsWildcards("a.b"));
}

TEST(StringUnitMatch, LongInputsNeitherOverflowNorExplode) {
  // A million equal letters against 200 stars, with the mismatch at the end, is the worst case for
  // backtracking. A matcher that went back to each earlier star would not finish in reasonable
  // time; going back to the latest star is enough.
  string Source(1 << 20, 'a');
  string Pattern;
  for (int I = 0; I < 200; ++I) Pattern += "*a";
  Pattern += "*b";  // fails only at the very end
  EXPECT_FALSE(MatchStrings(Source, Pattern, true));
  // One changed letter at the end turns the same input into a match, so the failure above was not
  // an early refusal.
  Source.back() = 'b';
  EXPECT_TRUE(MatchStrings(Source, Pattern, true));
  // A long run of stars must not cost stack depth for each star.
  EXPECT_TRUE(MatchPattern(Source, string(5000, '*'), false));
}

TEST(StringUnitNames, ReservedNames) {
  // Four plain device names, CON, PRN, AUX and NUL, plus COM and LPT with the digits 1 to 9: 4 +
  // 18 = 22.
  EXPECT_EQ(ReservedNames.size(), 22u);
  EXPECT_TRUE(IsReservedName("Nul"));
  EXPECT_TRUE(IsReservedName("com9"));
  EXPECT_FALSE(IsReservedName("COM0"));
  EXPECT_FALSE(IsReservedName("console"));
  struct {
    const char* In;
    const char* Want;
  } Cases[] = {{"lpt1", "lpt1@"}, {"con", "con@"}, {"lpt10", "lpt10"}, {"console", "console"}, {"", ""}};
  for (const auto& C : Cases) {
    AnsiString S = C.In;
    // The whole name has to match, so "lpt10" and "console" stay unchanged although they begin
    // like reserved names.
    ReplaceReservedName(S);
    EXPECT_EQ(S, C.Want);
  }
}

TEST(StringUnitNames, PadString) {
  // Cuts the text into pieces of the given length and puts the prefix before and the suffix after
  // each of them, the short last one included.
  EXPECT_EQ(PadString("abcdefg", "", "/", 3, false, false), "abc/def/g/");
  // The last flag checks each piece by itself: "con" is harmless inside the full text but becomes
  // a reserved name once cut out.
  EXPECT_EQ(PadString("abcdcon", "", "/", 4, false, true), "abcd/con@/");
  EXPECT_EQ(PadString("", "<", ">", 3, false, false), "");
  EXPECT_EQ(PadString("abcdef", " ", "\r\n", 3, false, false), " abc\r\n def\r\n");
  // UTF-8: "ab" + e-acute (2 bytes) + "c": a 3-byte piece would split it.
  EXPECT_EQ(PadString("ab\xc3\xa9" "c", "", "|", 3, true, false), "ab|\xc3\xa9" "c|");
  // Without the UTF-8 flag the cut falls after three bytes and separates the two bytes of the
  // letter. With it the first piece shrinks to "ab" and the letter opens the next one.
  EXPECT_EQ(PadString("ab\xc3\xa9" "c", "", "|", 3, false, false), "ab\xc3|\xa9" "c|");
  // No boundary inside the piece: it keeps its full length.
  EXPECT_EQ(PadString("\xa9\xa9\xa9\xa9", "", "|", 2, true, false), "\xa9\xa9|\xa9\xa9|");
  // A length below 1 keeps the whole text as one piece instead of looping.
  EXPECT_EQ(PadString("abc", "[", "]", 0, false, false), "[abc]");
}

// ---- Filling, trimming and tests ------------------------------------------

TEST(StringUnitFill, FillAndTrim) {
  EXPECT_EQ(FillStr("7", 3, '0'), "007");
  // FillStr pads in front and FillStrBehind at the end. Longer texts are cut to their first
  // characters only when the last flag is set.
  EXPECT_EQ(FillStr("12345", 3, '0', true), "123");
  EXPECT_EQ(FillStr("12345", 3, '0', false), "12345");
  EXPECT_EQ(FillStrBehind("ab", 4, '.'), "ab..");
  EXPECT_EQ(FillStrBehind("abcdef", 4, '.', true), "abcd");
  EXPECT_EQ(FillStr("ab", -1, '.', true), "");

  const TCharSet Set{std::string_view("xy")};
  // Trimming works inwards from both ends and stops at the first character outside the set, so the
  // x between a and b survives.
  EXPECT_EQ(TrimSet("xyaxbyx", Set), "axb");
  EXPECT_EQ(TrimRightSet("xyaxbyx", Set), "xyaxb");
  EXPECT_EQ(TrimSet("xyx", Set), "");
  EXPECT_EQ(TrimWS("\t a b\r\n "), "a b");
  EXPECT_EQ(TrimWS(string("\x01" "a", 2)), "\x01" "a");  // not white space
  EXPECT_EQ(TrimRightWS(" a \n"), " a");
}

TEST(StringUnitTests, AboveAsciiAndBufferChecks) {
  EXPECT_FALSE(AboveASCII("", maBoth));
  // maAbove looks for characters above 0x7F, maBelow for control characters such as the tab, and
  // maBoth accepts either.
  EXPECT_TRUE(AboveASCII("a\xe9", maAbove));
  EXPECT_FALSE(AboveASCII("a\xe9", maBelow));
  EXPECT_TRUE(AboveASCII("a\tb", maBelow));
  EXPECT_TRUE(AboveASCII("a\tb", maBoth));
  EXPECT_FALSE(AboveASCII("plain", maBoth));
  EXPECT_TRUE(AboveASCII(std::u16string_view(u"a\u0100"), maAbove));
  EXPECT_FALSE(AboveASCII(std::u16string_view(u"a\u0100"), maBelow));

  const char Buf[] = "HELO there\r\n";
  // Leaves out the terminating zero; CheckString compares against the end of the buffer, which
  // must be the line feed.
  const int64_t Size = sizeof(Buf) - 1;
  EXPECT_TRUE(CheckString("\r\n", Buf, Size));
  EXPECT_FALSE(CheckString("x\r\n", Buf, Size));
  EXPECT_TRUE(CheckStringStart("HELO", Buf, Size));
  EXPECT_FALSE(CheckStringStart("HELO", Buf, 3));  // buffer shorter than the text
  EXPECT_FALSE(CheckString("\r\n", Buf, -1));
  const char Zeros[] = {'a', '\0', 'x'};
  // The comparison stops at a zero byte found in both, so the differing y and x behind it do not
  // count.
  EXPECT_TRUE(CheckStringStart(std::string_view("a\0y", 3), Zeros, 3));  // zero ends it
}

TEST(StringUnitTests, CompareStringItems) {
  struct {
    const char* A;
    const char* B;
    bool Want;
  } Cases[] = {
      {"Foo", "foo", true},
      {"foo ", "foo", false},  // no separator: plain, untrimmed equality
      {"a; B ;c", "x;b", true},
      {"a;b", "c;d", false},
      {"a", "x;A", true},
      {"  ", "a", false},
      {"a;;b", "c;;d", false},  // blank items are not a shared item
  };
  // The test is whether the two lists share an item, ignoring case and the blanks around it. Items
  // are only split and trimmed when a separator is present in at least one of the texts, which is
  // why "foo " and "foo" differ.
  for (const auto& C : Cases) EXPECT_EQ(CompareStringItems(C.A, C.B, ';'), C.Want) << C.A << " / " << C.B;
}

TEST(StringUnitTests, CommentString) {
  struct {
    const char* In;
    int Flags;
    const char* Want;
  } Cases[] = {
      {"x = 1 # note", 0, "x = 1"},
      {"a ## b", 0, "a # b"},
      {"a ## b # c", 0, "a # b"},
      {"url = http://host // remark", 0, "url = http://host"},
      {"//", 0, ""},
      {"x = 1 # note", 2, "x = 1 # note"},
      {"a /* inner */ b", 0, "a  b"},
      {"a /* inner */ b", 4, "a /* inner */ b"},
      {"keep /* unclosed", 0, "keep"},
      {"plain", 0, "plain"},
  };
  for (const auto& C : Cases) EXPECT_EQ(CommentString(C.In, C.Flags), C.Want) << C.In;
}

TEST(StringUnitTests, SmallHelpers) {
  EXPECT_EQ(DownCase('Q'), 'q');
  // Only ASCII letters are folded, so a capital letter of the code page comes back as it was.
  EXPECT_EQ(DownCase('\xc9'), '\xc9');
  EXPECT_EQ(LastChar(""), '\0');
  EXPECT_EQ(LastChar("ab"), 'b');
  std::string_view S = "abc";
  // The result points into the caller's text, so it is valid only as long as that text; an empty
  // text gives null.
  EXPECT_EQ(AnsiLastChar(S), S.data() + 2);
  EXPECT_EQ(AnsiLastChar(""), nullptr);
  EXPECT_TRUE(EmptyOrColumn(""));
  EXPECT_TRUE(EmptyOrColumn(";"));
  EXPECT_FALSE(EmptyOrColumn(";;"));
  EXPECT_EQ(LeftString("abcdef", 2), "ab");
  EXPECT_EQ(LeftString("abcdef", 99), "abcdef");
  EXPECT_EQ(LeftString("user@host", '@'), "user");
  // When the character is absent the whole text is returned, not an empty one.
  EXPECT_EQ(LeftString("user", '@'), "user");
  EXPECT_EQ(RightString("abcdef", 2), "ef");
  EXPECT_EQ(RightString("abcdef", 99), "abcdef");
  EXPECT_EQ(MidString("abcdef", 2, 3), "bcd");
  EXPECT_TRUE(LeftStringCompare("abc", "ab"));
  // Tests whether the first text begins with the second, with exact case. An empty beginning
  // counts as no match, unlike the usual prefix test.
  EXPECT_FALSE(LeftStringCompare("abc", ""));
  EXPECT_FALSE(LeftStringCompare("ab", "abc"));
  EXPECT_FALSE(LeftStringCompare("abc", "AB"));
  EXPECT_EQ(Bracketed("a@b"), "<a@b>");
  EXPECT_EQ(Bracketed("<a@b>"), "<a@b>");
  // One character cannot serve as both the opening and the closing bracket, so it is wrapped like
  // other text.
  EXPECT_EQ(Bracketed("<"), "<<>");
  EXPECT_EQ(Bracketed(""), "<>");
}

// ---- UTF-8 ----------------------------------------------------------------

TEST(StringUnitUTF8, SplitIndexAndStripEnd) {
  const string Two = "ab\xc3\xa9";
  // Finds the last place at or before the wanted one where a cut splits no letter. Three bytes
  // would end between the two bytes of e-acute, so it falls back to 2; past the end it gives the
  // length, 4.
  EXPECT_EQ(GetUTF8SplitIndex(Two, 3), 2);
  EXPECT_EQ(GetUTF8SplitIndex(Two, 4), 4);
  EXPECT_EQ(GetUTF8SplitIndex(Two, 10), 4);
  EXPECT_EQ(GetUTF8SplitIndex(Two, 0), 0);
  // Continuation bytes alone offer no place to cut, and 0 says so. PadString has to treat that
  // case apart, or its pieces would be empty.
  EXPECT_EQ(GetUTF8SplitIndex("\xa9\xa9", 2), 0);
  EXPECT_EQ(GetUTF8SplitIndex("a\xf0\x9f\x98\x80", 5), 5);
  // The cut would leave three of the four bytes of the letter, so it moves back to just after the
  // a.
  EXPECT_EQ(GetUTF8SplitIndex("a\xf0\x9f\x98\x80", 4), 1);

  EXPECT_EQ(StripInvalidUTF8End("abc\xe2\x82"), "abc");
  EXPECT_EQ(StripInvalidUTF8End("\x80"), "");
  // The same bytes with the third one present form a complete euro sign and must stay.
  EXPECT_EQ(StripInvalidUTF8End("abc\xe2\x82\xac"), "abc\xe2\x82\xac");
  AnsiString S = "x\xc3";
  StripInvalidUTF8EndProc(S);
  EXPECT_EQ(S, "x");
}

TEST(StringUnitUTF8, DecodeToUTF16) {
  EXPECT_EQ(UTF8ToWideString("A\xc3\xa9\xe2\x82\xac"), u"A\u00e9\u20ac");
  EXPECT_EQ(UTF8ToWideString("\xf0\x9f\x98\x80"), u"\U0001F600");  // surrogate pair
  // Incomplete sequences at the end give nothing and are never read past.
  EXPECT_EQ(UTF8ToWideString("ab\xe2\x82"), u"ab");
  EXPECT_EQ(UTF8ToWideString("ab\xf0\x9f\x98"), u"ab");
  EXPECT_EQ(UTF8ToWideString("\xc3"), u"");
  // The two surrogate units must be joined into one four-byte sequence; encoding each alone would
  // give invalid UTF-8.
  EXPECT_EQ(WideStringToUTF8(u"A\u00e9\U0001F600"), "A\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(UTF8ToWideString(WideStringToUTF8(u"\u4e2d\u6587")), u"\u4e2d\u6587");
}

TEST(StringUnitUTF8, ByteOrderUnits) {
  // The flag chooses the byte order: true puts the high byte of each unit first, false the low
  // byte.
  EXPECT_EQ(AnsiStringToWideString(string("\0A\0B", 4), true), u"AB");
  // The third byte is half a unit and is dropped.
  EXPECT_EQ(AnsiStringToWideString(string("A\0B", 3), false), u"A");
  EXPECT_EQ(WideStringToAnsiString(u"A\u20ac", true), string("\0A\x20\xac", 4));
  EXPECT_EQ(WideStringToAnsiString(u"A\u20ac", false), string("A\0\xac\x20", 4));
}

TEST(StringUnitUTF8, BadReplace) {
  struct {
    string In;
    string Want;
  } Cases[] = {
      {"\xc3\x28", " ("},
      {"\xed\xa0\x80", "   "},  // an encoded surrogate
      {"\xef\xbf\xbf", "   "},  // U+FFFF
      {"\xef\xbf\xbe", "   "},  // U+FFFE
      {"\xf4\x90\x80\x80", "    "},
      {"\xe0\x80\xaf", "   "},  // overlong
      {"\xc0\xaf", "  "},
      {"ok \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "ok \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"ab\xe2\x82", "ab  "},  // cut short at the end
      {"\xff", " "},
  };
  // Each bad byte is replaced by one character, so the length is kept: three bytes of an encoded
  // surrogate become three blanks. Only the bad bytes go; after 0xC3 the bracket remains.
  for (const auto& C : Cases) EXPECT_EQ(UTF8BadReplace(C.In, ' ', false), C.Want);
  // The last flag also replaces control characters, here the tab and the zero byte, but leaves
  // carriage return and line feed.
  EXPECT_EQ(UTF8BadReplace(string("a\tb\r\n\0", 6), '?', true), string("a?b\r\n?", 6));
  AnsiString In = "x\x80y";
  UTF8BadReplaceProc(In, '_', false);
  EXPECT_EQ(In, "x_y");
}

TEST(StringUnitUTF8, ValidityAndCodePageReading) {
  struct Case {
    string In;
    bool Valid;
    const char* Whole;  // UTF8OrAnsiProc
    const char* Bytes;  // UTF8BadAnsiProc
  };
  const Case Cases[] = {
      {"plain ascii text, longer than eight", true, "plain ascii text, longer than eight",
       "plain ascii text, longer than eight"},
      {"Zo\xc3\xab", true, "Zo\xc3\xab", "Zo\xc3\xab"},
      {"Zo\xeb", false, "Zo\xc3\xab", "Zo\xc3\xab"},
      {"12345678\x80", false, "12345678\xe2\x82\xac", "12345678\xe2\x82\xac"},  // past the 8-byte runs
      // Valid UTF-8 beside a stray byte: the whole value is read in the
      // code page, while the byte-wise repair keeps the valid letter.
      {"\xc3\xab\xeb", false, "\xc3\x83\xc2\xab\xc3\xab", "\xc3\xab\xc3\xab"},
      {"ab\xe2\x82", false, "ab\xc3\xa2\xe2\x80\x9a", "ab\xc3\xa2\xe2\x80\x9a"},  // cut short
      {"\xef\xbf\xbe", false, "\xc3\xaf\xc2\xbf\xc2\xbe", "\xc3\xaf\xc2\xbf\xc2\xbe"},  // U+FFFE
      {string("a\0b", 3), true, "", ""},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(IsValidUTF8(C.In), C.Valid) << C.In;
    // Valid rows end here. The last of them contains a zero byte, which the const char* columns
    // could not hold.
    if (C.Valid) continue;
    AnsiString W = C.In, B = C.In;
    UTF8OrAnsiProc(W);
    UTF8BadAnsiProc(B);
    EXPECT_EQ(W, C.Whole) << C.In;
    EXPECT_EQ(B, C.Bytes) << C.In;
    // Whichever way the text is read, the result must itself be valid UTF-8.
    EXPECT_TRUE(IsValidUTF8(W) && IsValidUTF8(B)) << C.In;
  }
}

TEST(StringUnitUTF8, ValidityAndCodePageReadingInEveryPlace) {
  // ASCII is skipped many bytes at a time and the code page reading copies
  // runs of it: every byte value in every place of texts of many lengths
  // (alone, and beside a valid sequence), against the byte-wise repair
  // (which leaves valid text as it is) and the whole-text reading.
  for (std::size_t Len = 1; Len <= 41; ++Len)
    for (std::size_t At = 0; At < Len; ++At)
      for (int B = 0; B < 256; ++B)
        for (const bool WithValid : {false, true}) {
          string T(Len, 'a');
          // Adds a real two-byte letter at the end. When At falls on one of its bytes, the next
          // line usually breaks it, which covers damaged sequences as well.
          if (WithValid && Len >= 4) T.replace(Len - 2, 2, "\xc3\xa9");
          T[At] = static_cast<char>(B);
          // The byte-wise repair is the reference: it changes nothing exactly when the text is
          // valid. The mark cannot hide a change, since a question mark is never a bad byte, and
          // control characters are left alone here.
          const bool Valid = UTF8BadReplace(T, '?', false) == T;
          ASSERT_EQ(IsValidUTF8(T), Valid) << Len << " " << At << " " << B;
          AnsiString W = T;
          UTF8OrAnsiProc(W);
          ASSERT_EQ(W, Valid ? T : rtl::AnsiToUTF8(T)) << Len << " " << At << " " << B;
        }
}

TEST(StringUnitUTF8, CodePageReadingInTheTextsOwnRoom) {
  // The reading is written in the text's own room when it holds it: every
  // byte value in every place, with the room and without, beside a byte
  // whose reading is three bytes long.
  for (const std::size_t Len : {1, 2, 9, 15, 16, 33})
    for (std::size_t At = 0; At < Len; ++At)
      for (int B = 0; B < 256; ++B)
        for (const std::size_t Room : {std::size_t(0), Len + 2, 3 * Len}) {
          string T(Len, 'a');
          // The euro byte grows from one byte to three right at the start, so a conversion in
          // place would overwrite bytes it has not read yet unless it allows for the growth.
          if (Len > 1) T[0] = '\x80';
          T[At] = static_cast<char>(B);
          AnsiString W = T;
          // Len + 2 is just enough for one euro among ASCII, and 3 * Len holds the case where each
          // byte becomes three. With 0 nothing extra is reserved.
          W.reserve(Room);
          UTF8OrAnsiProc(W);
          ASSERT_EQ(W, IsValidUTF8(T) ? T : rtl::AnsiToUTF8(T)) << Len << " " << At << " " << B << " " << Room;
        }
}

TEST(StringUnitUTF8, CodePageRepairOfAStrayByteAnywhere) {
  // ASCII is passed over many bytes at a time: a stray byte in every place
  // of texts of many lengths, beside a valid letter before or after it, is
  // the only thing read in the code page.
  AnsiString Stray = "\x80";
  UTF8OrAnsiProc(Stray);
  for (size_t Len = 1; Len <= 140; ++Len)
    for (size_t At = 0; At < Len; ++At)
      for (const size_t Letter : {size_t(0), Len / 2, Len - 1}) {
        // One place cannot hold both the letter and the stray byte.
        if (Letter == At) continue;
        string In(Len, 'a'), Want;
        for (size_t I = 0; I < Len; ++I)
          Want += I == At ? Stray : I == Letter ? string("\xc3\xab") : string("a");
        In.replace(Letter, 1, "\xc3\xab");
        // The letter has just grown from one byte to two, so places behind it have moved by one:
        // with the letter at 0, place 3 is now byte 4. The stray byte goes in afterwards for that
        // reason.
        In[At < Letter ? At : At + 1] = '\x80';
        AnsiString B = In;
        UTF8BadAnsiProc(B);
        ASSERT_EQ(B, Want) << Len << " " << At << " " << Letter;
        // Repaired text is valid, so a second pass must leave it as it is.
        AnsiString Valid = Want;
        UTF8BadAnsiProc(Valid);
        ASSERT_EQ(Valid, Want) << Len << " " << At << " " << Letter;
      }
}

TEST(StringUnitUTF8, CaseHelpers) {
  // Folds letters beyond ASCII too: capital O with umlaut becomes the small one, still in two
  // bytes.
  EXPECT_EQ(LowerCaseUTF8("J\xc3\x96RG@Example.COM"), "j\xc3\xb6rg@example.com");
  EXPECT_EQ(LowerCaseUTF8("plain"), "plain");
  EXPECT_EQ(LowerCaseOnWindows("C:/Mail/\xc9X"), "c:/mail/\xc9x");
}

// ---- CSV, numbers, formatting ---------------------------------------------

TEST(StringUnitCSV, EscapeAndStrip) {
  EXPECT_EQ(EscapeCSV("a;b", ';'), "\"a;b\"");
  EXPECT_EQ(EscapeCSV("say \"hi\"", ';'), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(EscapeCSV("plain", ';'), "plain");
  // A comma forces quotes even though the delimiter is a semicolon; quotes and line breaks inside
  // do so as well, and inner quotes are doubled.
  EXPECT_EQ(EscapeCSV("a,b", ';'), "\"a,b\"");
  EXPECT_EQ(EscapeCSV("line\nbreak", ';'), "\"line\nbreak\"");
  // Only the outer pair of quotes is removed. Doubled quotes inside stay doubled, so this does not
  // fully undo EscapeCSV.
  EXPECT_EQ(StripSpeech("\"a\"\"b\""), "a\"\"b");
  EXPECT_EQ(StripSpeech("\""), "\"");
  EXPECT_EQ(StripSpeech("\"a"), "\"a");
}

TEST(StringUnitNumbers, IntegerText) {
  EXPECT_EQ(IntToStr(int32_t{-42}), "-42");
  EXPECT_EQ(IntToStrA(int32_t{2147483647}), "2147483647");
  // Written as a subtraction because the positive number 9223372036854775808 does not fit a signed
  // 64-bit literal.
  EXPECT_EQ(IntToStr(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808");
  EXPECT_EQ(IntToStr(uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  // The second argument is a minimum width: short values get leading zeros, but a negative one
  // shows all eight digits of its 32 bits.
  EXPECT_EQ(IntToHex(-1, 2), "FFFFFFFF");
  EXPECT_EQ(IntToHex(0x1234, 2), "1234");
}

namespace {
// Shared by the whole process and filled by the hook below, so a test has to empty it before it
// counts lines.
std::vector<std::string> LoggedLines;
bool CaptureLog(const char* Line) {
  LoggedLines.emplace_back(Line);
  return true;
}
}  // namespace

TEST(StringUnitFormat, SafeFormatNeverRaisesAndLogsOnce) {
  EXPECT_EQ(SafeFormat("%s has %d", {"box", 3}), "box has 3");
  LoggedLines.clear();
  // The hook is in place for this one call only, so the count of one line belongs to it alone.
  ErrorLogUnit::LoggingProc = &CaptureLog;
  const AnsiString Result = SafeFormat("count: %d", {"text"});
  ErrorLogUnit::LoggingProc = nullptr;
  EXPECT_EQ(Result, "count: %d");
  ASSERT_EQ(LoggedLines.size(), 1u);
  // A reverse search limited to position 0 is a test for how the line begins.
  EXPECT_EQ(LoggedLines[0].rfind("Invalid variable in strings.dat -", 0), 0u);
  EXPECT_NE(LoggedLines[0].find("count: %d"), std::string::npos);
  // Too few arguments are handled like a wrong type: the format text comes back unfilled.
  EXPECT_EQ(SafeFormat("missing %s %s", {"one"}), "missing %s %s");
}

TEST(StringUnitFormat, QuickFormatDateTimeAndFinalize) {
  const rtl::TDateTime T = rtl::EncodeDate(2024, 3, 1) + rtl::EncodeTime(13, 5, 9, 45);
  // Twelve characters for the long form plus one guard byte. The fill character shows that neither
  // form writes a terminating zero or runs past its length.
  char Buf[13];
  std::memset(Buf, '#', sizeof Buf);
  QuickFormatDateTime(Buf, T, false);
  EXPECT_EQ(string(Buf, 9), "13:05:09#");
  QuickFormatDateTime(Buf, T, true);
  EXPECT_EQ(string(Buf, 13), "13:05:09:045#");
  // Milliseconds must not be rounded up, which would carry into the next day.
  QuickFormatDateTime(Buf, rtl::EncodeTime(23, 59, 59, 999), true);
  EXPECT_EQ(string(Buf, 12), "23:59:59:999");
  EXPECT_EQ(AnsiFormatDateTime("hh:nn", T), "13:05");

  // Once closed down, nothing is written; a second close-down is harmless.
  Initialize();
  Finalize();
  Finalize();
  std::memset(Buf, '#', sizeof Buf);
  QuickFormatDateTime(Buf, T, true);
  EXPECT_EQ(string(Buf, 12), string(12, '#'));
  Finalized = false;  // leave the process state as other tests expect it
}

TEST(TextLines, SplitsAtLineFeedsDroppingTheCarriageReturnBeforeThem) {
  struct Case {
    std::string Text;
    std::vector<std::string> Lines;
  };
  const Case Cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"a\rb\r\n", {"a\rb"}},  // a lone CR is text
      {"x\r\r\n", {"x\r"}},    // only the CR right before the LF goes
  };
  for (const Case& C : Cases) {
    // The views point into C.Text and are valid only while it lives; they are copied to strings
    // for the comparison.
    const std::vector<std::string_view> Got = StringUnit::TextLines(C.Text);
    EXPECT_EQ(std::vector<std::string>(Got.begin(), Got.end()), C.Lines) << C.Text;
  }
}
