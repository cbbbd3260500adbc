/*
 * Checks a string builder that holds its text in one of two forms: a chain of blocks whose slots
 * collect pieces, or one joined string. Appending works in the piece form; reading the whole text
 * or editing it joins the pieces, and a later append puts the joined text back as the first piece.
 * The tests therefore look at slots and form flags at chosen moments, since a call to ToString in
 * between would change what they see.
 */
#include <gtest/gtest.h>

#include "Components/Lib/StringBuilder.h"

using StringBuilderUnit::ArgumentOutOfRangeException;
using StringBuilderUnit::MaxBlockCount;
using StringBuilderUnit::StringBuilder;
using StringBuilderUnit::TStringData;

TEST(StringBuilder, SingleCharactersPackFourToASlot) {
  StringBuilder sb;
  for (char c : std::string("abcde")) sb.Append(c);
  EXPECT_EQ(sb.GetLength(), 5);
  // The slots must be inspected before ToString, which joins them and leaves the piece form.
  const TStringData& data = sb.GetStringData();
  const auto* block = data.FirstBlock();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->Slots[0].Length, 4);
  EXPECT_EQ(std::string(block->Slots[0].Chars, 4), "abcd");
  EXPECT_EQ(block->Slots[1].Length, 1);
  EXPECT_EQ(block->Slots[1].Chars[0], 'e');
  EXPECT_EQ(block->Slots[2].Length, 0);
  EXPECT_EQ(sb.ToString(), "abcde");
  EXPECT_EQ(sb.GetLength(), 5);
}

TEST(StringBuilder, ShortPiecesAreCopiedAndTopUpWithCharacters) {
  TStringData data;
  // With no block allocated the index already stands at its limit, so the first append is forced
  // to create one.
  EXPECT_EQ(data.WriteIndex(), MaxBlockCount);
  EXPECT_FALSE(data.AppendToCurrentSlot('x'));  // no slot yet
  data.Append(std::string_view("ab"));
  EXPECT_TRUE(data.AppendToCurrentSlot('c'));
  data.Append('d');  // fills the slot to 4
  data.Append('e');  // a new slot
  data.Append(std::string_view("longer piece"));
  EXPECT_FALSE(data.AppendToCurrentSlot('!'));  // a referenced piece is not topped up
  // An empty piece takes no slot. The slots end up as "abcd", "e", "longer piece" and "f", hence a
  // write index of 4 and a length of 4 + 1 + 12 + 1 = 18.
  data.Append(std::string_view(""));
  data.Append(std::string_view("f"));  // one character behaves like Append(char)
  EXPECT_EQ(data.Data(), "abcdelonger piecef");
  EXPECT_EQ(data.Length(), 18);
  EXPECT_EQ(data.WriteIndex(), 4);
  data.Clear();
  EXPECT_EQ(data.Length(), 0);
  EXPECT_EQ(data.WriteIndex(), MaxBlockCount);
  EXPECT_EQ(data.FirstBlock(), nullptr);
  EXPECT_EQ(data.Data(), "");
}

TEST(StringBuilder, ManyPiecesSpanBlocksInOrder) {
  StringBuilder sb;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    char piece[11];
    std::snprintf(piece, sizeof piece, "%010d", i);
    // The temporary string dies at the end of this statement, so the builder has to keep the text
    // alive itself until it is joined.
    sb.Append(std::string(piece));
    expected += piece;
  }
  int blocks = 0;
  for (auto* b = sb.GetStringData().FirstBlock(); b; b = b->Next.get()) ++blocks;
  // Each ten-character piece takes a slot of its own, so a different MaxBlockCount could change
  // this number.
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(sb.GetLength(), 10000);
  EXPECT_EQ(sb.ToString(), expected);
}

TEST(StringBuilder, FormsSwitchWithoutLosingOrder) {
  StringBuilder sb("start ");
  sb.Append("middle");
  EXPECT_EQ(sb.ToString(), "start middle");
  EXPECT_FALSE(sb.UsesStringData());
  sb.Append(' ').Append("end");  // the whole text goes back as the first piece
  EXPECT_TRUE(sb.UsesStringData());
  EXPECT_EQ(sb.GetLength(), 16);
  EXPECT_EQ(sb.ToString(), "start middle end");
  sb.Clear();
  EXPECT_EQ(sb.ToString(), "");
  sb.Append("abc").Clear();  // clearing in buffer form
  EXPECT_EQ(sb.ToString(), "");
  sb.FromString("x");
  EXPECT_EQ(sb.ToString(), "x");
  // The argument is the builder's own text, so it must not be cleared before it has been taken
  // over.
  sb.FromString(sb.StringValue());  // its own text
  EXPECT_EQ(sb.ToString(), "x");
}

TEST(StringBuilder, AppendOverloadsWriteTheirTexts) {
  StringBuilder sb;
  sb.Append(int32_t{-12}).Append(',').Append(uint32_t{4000000000u}).Append(',');
  sb.Append(int64_t{-9000000000}).Append(',').Append(uint64_t{18446744073709551615u}).Append(',');
  sb.Append(true).Append(false).Append(',').Append(1.5).Append(',');
  sb.Append('z', 3).Append('q', 0).Append(',');
  // Starts are zero-based and counts are clamped: "ell" from "hello", "ld" from "world" despite
  // the count of 100, and nothing from "abc" because 5 lies past its end.
  sb.Append("hello", 1, 3).Append(std::string("world"), 3, 100).Append("abc", 5, 2).Append(',');
  // Null pointers append nothing, so the expected text ends with the comma.
  sb.Append(static_cast<const char*>(nullptr)).Append(static_cast<const char*>(nullptr), 0, 3);
  EXPECT_EQ(sb.ToString(), "-12,4000000000,-9000000000,18446744073709551615,TrueFalse,1.5,zzz,ellld,");
  StringBuilder ranged("abcdef", 2, 3, 0);
  EXPECT_EQ(ranged.ToString(), "cde");
}

TEST(StringBuilder, EditsWorkOnTheJoinedText) {
  StringBuilder sb("abc");
  sb.Insert(0, 'x');
  EXPECT_EQ(sb.ToString(), "xabc");
  sb.FromString("abc").Remove(1, 1);
  EXPECT_EQ(sb.ToString(), "ac");
  // Positions outside the text are clamped: "abc" becomes "a---bc", then 99 puts the 7 at the end
  // and -5 puts "True" at the front.
  sb.FromString("abc").Insert(1, "-", 3).Insert(99, int32_t{7}).Insert(-5, true);
  EXPECT_EQ(sb.ToString(), "Truea---bc7");
  sb.FromString("Hello").Reverse();
  EXPECT_EQ(sb.ToString(), "olleH");
  sb.FromString("\xC9t\xE9 Ab").LowerCase();  // system code page letters too
  EXPECT_EQ(sb.ToString(), "\xE9t\xE9 ab");
  sb.UpperCase();
  EXPECT_EQ(sb.ToString(), "\xC9T\xC9 AB");
  sb.FromString("abc");
  EXPECT_EQ(sb.GetChars(1), 'b');
  sb.SetChars(1, 'B');
  sb.SetChars(10, 'Z');  // outside the text: ignored
  EXPECT_EQ(sb.GetChars(-1), '\0');
  EXPECT_EQ(sb.ToString(), "aBc");
  EXPECT_EQ(sb.ToString(1, 2), "aB");  // 1-based start, as the run-time copy
  EXPECT_EQ(sb.ToString(0, 2), "aB");
}

TEST(StringBuilder, ReplaceAndItsRangeChecks) {
  StringBuilder sb("aaaa");
  sb.Replace('a', 'b', 1, 2);
  EXPECT_EQ(sb.ToString(), "abba");
  // For a text of length 4: a range ending at 5, a negative start, a negative count, and a start
  // past the end, which is refused even with a count of 0.
  const std::pair<int, int> bad[] = {{3, 2}, {-1, 1}, {0, -1}, {5, 0}};
  for (auto [start, count] : bad) {
    EXPECT_THROW(sb.Replace('a', 'c', start, count), ArgumentOutOfRangeException) << start;
    EXPECT_THROW(sb.Replace("a", "c", start, count), ArgumentOutOfRangeException) << start;
  }
  EXPECT_EQ(sb.ToString(), "abba");  // nothing changed
  try {
    sb.Replace('a', 'c', 3, 2);
  } catch (const ArgumentOutOfRangeException& e) {
    EXPECT_STREQ(e.what(), "Argument out of range");
    EXPECT_STREQ(e.ClassName(), "ArgumentOutOfRangeException");
  }
  sb.Replace('a', 'x');
  EXPECT_EQ(sb.ToString(), "xbbx");
  sb.FromString("one two one two").Replace("one", "1");
  EXPECT_EQ(sb.ToString(), "1 two 1 two");
  sb.Replace("", "zz");
  EXPECT_EQ(sb.ToString(), "1 two 1 two");
  // The window covers indexes 2 to 4. It grows from "aXa" to "aaXaa", while "aX" before it and
  // "Xa" after it stay as they are.
  sb.FromString("aXaXaXa").Replace("a", "aa", 2, 3);  // only inside "aXa"
  EXPECT_EQ(sb.ToString(), "aXaaXaaXa");
  sb.FromString("aaa").Replace("aa", "a");  // no rescan of the new text
  EXPECT_EQ(sb.ToString(), "aa");
}

TEST(StringBuilder, EqualsAndCapacityQueries) {
  StringBuilder a("same"), b;
  // Built from two pieces on purpose: equality is about the text, not about how it is stored.
  b.Append("sa").Append("me");
  EXPECT_TRUE(a.Equals(&b));
  EXPECT_TRUE(a.Equals(&a));
  EXPECT_FALSE(a.Equals(nullptr));
  b.Append('!');
  EXPECT_FALSE(a.Equals(&b));
  // Capacity simply reports the current length, 5 for "same!", and asking for 1000 does not raise
  // it.
  EXPECT_EQ(b.GetCapacity(), 5);
  EXPECT_EQ(b.EnsureCapacity(1000), 5);
  b.SetCapacity(1000);
  EXPECT_EQ(b.GetMaxCapacity(), 2147483647);
  b.SetLength(0);  // only switches form
  EXPECT_FALSE(b.UsesStringData());
  EXPECT_EQ(b.ToString(), "same!");
}
