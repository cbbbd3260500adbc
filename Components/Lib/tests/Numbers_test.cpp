/*
 * Tests number parsing, hex conversion, size formatting, wrapping arithmetic, bit operations,
 * comparator callbacks and the boxed value types. Most tests walk a table of inputs and expected
 * results and print the input on a mismatch. The cases cluster around limits, such as the largest
 * integer, the step from one unit to the next and shift counts beyond the word size, since the
 * functions are expected to give a defined result there instead of an error.
 */
#include "Components/Lib/Numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace {

using namespace Numbers;

// Parsing keeps the longest valid start of the text. For "2147483648" the value is 214748364 when
// the last digit would pass the maximum, so that digit is left out. Hex may fill 32 bits, so
// "$FFFFFFFF" is -1, and a ninth digit is left out. The three functions must agree on each case.
TEST(NumbersParse, StrToNumFollowsValAndNeverRaises) {
  struct Case { const char* S; int32_t Want; } Cases[] = {
      {"12abc", 12}, {"", 0}, {"$1F", 31}, {"x1f", 31}, {"0X1F", 31}, {"  -12", -12},
      {"+7", 7}, {"-", 0}, {"abc", 0}, {"1 2", 1}, {"$FFFFFFFF", -1}, {"-$10", -16},
      {"2147483647", 2147483647}, {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"2147483648", 214748364},  // stops before the digit that overflows
      {"99999999999999999999", 999999999}, {"$1FFFFFFFF", 0x1FFFFFFF}};
  for (const Case& C : Cases) {
    EXPECT_EQ(StrToNum(C.S), C.Want) << C.S;
    EXPECT_EQ(StrToInteger(C.S), C.Want) << C.S;
    EXPECT_EQ(StrToNumNative(C.S), C.Want) << C.S;
  }
  EXPECT_EQ(static_cast<uint32_t>(StrToNum("4294967295", true)), 0xFFFFFFFFu);
  // With true the text is read as 64 bits and then cut: 4294967297 is 2^32 + 1, which leaves 1.
  EXPECT_EQ(StrToNum("4294967297", true), 1);  // low 32 bits of the 64-bit value
  EXPECT_EQ(StrToNum("4294967295", false), 429496729);
}

TEST(NumbersParse, SixtyFourBit) {
  EXPECT_EQ(StrToNum64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(StrToInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  // One above the maximum, so the last digit is dropped here too.
  EXPECT_EQ(StrToInt64("9223372036854775808"), 922337203685477580);
  EXPECT_EQ(StrToNum64("$FFFFFFFFFFFFFFFF"), -1);
  EXPECT_EQ(StrToInt64("0x100000000z"), int64_t(1) << 32);
  EXPECT_EQ(StrToInt64(""), 0);
}

TEST(NumbersParse, StrToReal) {
  // Comma and point both work as the decimal sign, but the whole text must be a number. "1.5x" and
  // "1,234.5" therefore give 0, where integer parsing would keep the leading part.
  struct Case { const char* S; double Want; } Cases[] = {
      {"2,25", 2.25}, {"1.5", 1.5}, {"x", 0}, {"", 0}, {"1,234.5", 0}, {" -3.5 ", -3.5}, {"1.5x", 0}};
  for (const Case& C : Cases) EXPECT_DOUBLE_EQ(StrToReal(C.S), C.Want) << C.S;
}

TEST(NumbersHex, HexToDecAndStrHex) {
  EXPECT_EQ(HexToDec(""), 0u);
  EXPECT_EQ(HexToDec("ff"), 255u);
  EXPECT_EQ(HexToDec("1g"), 16u);  // a non-digit counts as 0
  EXPECT_EQ(HexToDec("FFFFFFFF1"), 0xFFFFFFF1u);  // wraps
  // The second argument is the number of digits per byte. The leftover "1" does not fill a pair
  // and is dropped; a width of 0 or less gives an empty result.
  EXPECT_EQ(StrHex("0AFF1", 2), std::string("\x0A\xFF", 2));
  EXPECT_EQ(StrHex("00ff", 2), std::string("\0\xFF", 2));
  EXPECT_EQ(StrHex("123", 1), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(StrHex("0AFF", 0), "");
  EXPECT_EQ(StrHex("0AFF", -1), "");
}

TEST(NumbersHex, NumberToHexText) {
  // With false the text is filled to an even number of digits, so 0x123 becomes "0123"; with true
  // there are no leading zeros.
  EXPECT_EQ(DecToHex(10, false), "0A");
  EXPECT_EQ(DecToHex(10, true), "A");
  EXPECT_EQ(DecToHex(0, false), "00");
  EXPECT_EQ(DecToHex(0, true), "0");
  EXPECT_EQ(DecToHex(0x123, false), "0123");
  EXPECT_EQ(DecToHex(0xFFFFFFFFu, false), "FFFFFFFF");
  EXPECT_EQ(DecToHex8(10), "0000000A");
  EXPECT_EQ(DecToHex8(-1), "FFFFFFFF");
  // The width is 4, 8 or 16 digits, whichever is the first that holds the value, so 65536 jumps
  // from 4 to 8.
  struct Case { uint64_t V; const char* Want; } Aligned[] = {
      {0, "0000"}, {65535, "FFFF"}, {65536, "00010000"}, {0xFFFFFFFFull, "FFFFFFFF"},
      {uint64_t(1) << 32, "0000000100000000"}, {~uint64_t(0), "FFFFFFFFFFFFFFFF"}};
  for (const Case& C : Aligned) EXPECT_EQ(DecToHexAligned(C.V), C.Want) << C.V;
  EXPECT_EQ(HexStr(std::string("\x0A\xFF", 2), false), "0aff");
  EXPECT_EQ(HexStr(std::string("\x0A\xFF", 2), true), "0AFF");
  EXPECT_EQ(HexStr("", true), "");
}

TEST(NumbersFormat, RoundRealAndFormatGBNumber) {
  // Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. A negative number of decimals
  // acts like 0 here.
  EXPECT_EQ(RoundReal(2.5, 0), "2");
  EXPECT_EQ(RoundReal(3.5, -1), "4");
  EXPECT_EQ(RoundReal(1.5, 2), "1.50");
  EXPECT_EQ(RoundReal(1e300, 0), "0");  // outside the integer range: no undefined conversion
  // A unit is used up to and including 512 of it: 536870912 bytes are 512 MB, and one byte more is
  // shown as 0.50 GB. Bytes allows the plain "B" form for small values. Without it 512 bytes are
  // 0.5 kB, which rounds to the even 0.
  struct Case { int64_t L; bool Bytes; const char* Want; } Cases[] = {
      {536870912, false, "512.00 MB"}, {536870913, false, "0.50 GB"}, {512, true, "512 B"},
      {512, false, "0 kB"}, {513, true, "1 kB"}, {-5, true, "-5 B"}, {524288, false, "512 kB"},
      {524289, false, "0.50 MB"}, {int64_t(3) << 30, false, "3.00 GB"}};
  for (const Case& C : Cases) EXPECT_EQ(FormatGBNumber(C.L, C.Bytes), C.Want) << C.L;
}

TEST(NumbersArithmetic, PowerMaxMin) {
  EXPECT_EQ(PowerNumber(2, 0), 1);
  EXPECT_EQ(PowerNumber(3, 4), 81);
  // A negative exponent gives 1, the same as exponent 0.
  EXPECT_EQ(PowerNumber(5, -3), 1);
  EXPECT_EQ(PowerNumber(2, 31), std::numeric_limits<int32_t>::min());  // wraps, no UB
  EXPECT_EQ(PowerNumber(2, 32), 0);
  EXPECT_EQ(PowerNumber(-3, 3), -27);
  // MaxValue treats its second argument as an upper limit and so returns the smaller number;
  // MinValue treats it as a lower limit and returns the larger.
  EXPECT_EQ(MaxValue(5, 3), 3);
  EXPECT_EQ(MaxValue(int64_t(1) << 40, int64_t(7)), 7);
  EXPECT_EQ(MaxValue64(-1, 0), -1);
  EXPECT_EQ(MinValue(5, 3), 5);
  EXPECT_EQ(MinValue(-5, 3), 3);
}

TEST(NumbersBits, RotationAndByteOrder) {
  // static_assert also requires that both rotations can be evaluated at compile time.
  static_assert(ROL(0x80000001u, 1) == 0x00000003u);
  static_assert(ROR(0x00000003u, 1) == 0x80000001u);
  EXPECT_EQ(ROL(0x12345678u, 0), 0x12345678u);
  // The count is taken modulo 32, so 32 changes nothing and 36 acts like 4. A plain C++ shift by
  // 32 would be undefined.
  EXPECT_EQ(ROL(0x12345678u, 32), 0x12345678u);
  EXPECT_EQ(ROL(0x12345678u, 36), 0x23456781u);
  EXPECT_EQ(ROR(0x12345678u, 4), 0x81234567u);
  EXPECT_EQ(ROR(0x12345678u, 68), 0x81234567u);
  EXPECT_EQ(SwapDWORD(0x11223344u), 0x44332211u);
  EXPECT_EQ(Endian(0xA1B2C3D4u), 0xD4C3B2A1u);
  EXPECT_EQ(SwapInteger(0x000000FF), static_cast<int32_t>(0xFF000000u));
  EXPECT_EQ(SwapInteger(SwapInteger(-123456)), -123456);
}

TEST(NumbersBits, IsNumber) {
  // A sign is accepted in first place only, and a sign alone counts as a number. Hex mode allows
  // the letters A to F but no "0x" prefix, because "x" is not a digit.
  struct Case { const char* S; bool Hex; bool Want; } Cases[] = {
      {"-", false, true}, {"+12", false, true}, {"1-2", false, false}, {"ff", true, true},
      {"ff", false, false}, {"", false, false}, {"12", false, true}, {"+-1", false, false},
      {" 1", false, false}, {"0x1", true, false}};
  for (const Case& C : Cases) EXPECT_EQ(IsNumber(C.S, C.Hex), C.Want) << C.S;
}

TEST(NumbersCallbacks, ComparatorsAndAccumulators) {
  const int64_t Min = std::numeric_limits<int64_t>::min(), Max = std::numeric_limits<int64_t>::max();
  const int64_t Three = 3, Five = 5;
  EXPECT_EQ(Int64Comparator(&Five, &Three), 1);
  EXPECT_EQ(Int64Comparator(&Three, &Five), -1);
  EXPECT_EQ(Int64Comparator(&Five, &Five), 0);
  EXPECT_EQ(Int64Comparator(&Min, &Max), -1);  // difference would overflow
  EXPECT_EQ(Int64Comparator(&Max, &Min), 1);
  EXPECT_EQ(Int64ReverseComparator(&Five, &Three), -1);
  const Extended A = 1.25, B = 2.5;
  EXPECT_EQ(ExtendedComparator(&A, &B), -1);
  EXPECT_EQ(ExtendedComparator(&B, &A), 1);
  EXPECT_EQ(ExtendedComparator(&A, &A), 0);
  int64_t Sum = 10;
  IntSum(&Sum, &Five);
  EXPECT_EQ(Sum, 15);
  IntSquareSum(&Sum, &Three);
  // 15 + 3 * 3 = 24; the accumulator is changed in place through the first pointer.
  EXPECT_EQ(Sum, 24);
  int64_t Big = Max;
  IntSum(&Big, &Three);  // wraps, no UB
  // The first step past the maximum lands on the minimum, and the other two steps go on from
  // there.
  EXPECT_EQ(Big, Min + 2);
}

TEST(NumbersBoxes, VarRecObjectKeepsTheRecord) {
  const std::string Text = "abc";
  TVarRecObject Box{rtl::TVarRec(Text)};
  EXPECT_EQ(Box.Val.VType, rtl::TVarRec::Kind::String);
  EXPECT_EQ(Box.Val.VString, "abc");
  EXPECT_EQ(TInt64Object(-7).Val, -7);
  // The box holds its own copies: the strings a record was made from may
  // change or go (as a temporary does at the end of its statement).
  auto Src = std::make_unique<std::string>(64, 'n');
  auto WideSrc = std::make_unique<std::u16string>(64, u'w');
  TVarRecObject Narrow{rtl::TVarRec(*Src)};
  TVarRecObject Wide{rtl::TVarRec(*WideSrc)};
  // Overwriting the sources before freeing them makes a shared buffer show up as wrong text, not
  // just as a read of freed memory.
  std::fill(Src->begin(), Src->end(), 'x');
  std::fill(WideSrc->begin(), WideSrc->end(), u'x');
  EXPECT_EQ(Narrow.Val.VString, std::string(64, 'n'));
  EXPECT_EQ(Wide.Val.VWideString, std::u16string(64, u'w'));
  Src.reset();
  WideSrc.reset();
  // The string passed in is gone at the end of this statement, so the next line can find the text
  // only in the box's own copy.
  auto Temp = std::make_unique<TVarRecObject>(rtl::TVarRec(std::string(32, 't')));
  EXPECT_EQ(Temp->Val.VString, std::string(32, 't'));
  EXPECT_EQ(TVarRecObject(rtl::TVarRec(5)).Val.VInteger, 5);
}

}  // namespace
