/*
 * Pins down the exact results of the run-time basics: strings, number parsing, Format, exceptions,
 * code pages, dates and time zones. The tests lean on edge values, where a rewrite would most
 * easily differ. They are independent of one another, but the clock and zone tests change state
 * outside themselves and must put it back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "testsupport/ScopedZone.h"

using namespace rtl;

TEST(Rtl, CopyDeleteInsertAreClamped) {
  EXPECT_EQ(Copy("abcdef", 2, 3), "bcd");
  // Index 0 counts as 1 and the count stays whole, so two bytes come back, not one.
  EXPECT_EQ(Copy("abcdef", 0, 2), "ab");
  EXPECT_EQ(Copy("abcdef", 5, 100), "ef");
  EXPECT_EQ(Copy("abcdef", 7, 1), "");
  EXPECT_EQ(Copy("abcdef", 2, -1), "");
  std::string s = "abcdef";
  Delete(s, 5, 10);
  EXPECT_EQ(s, "abcd");
  // Unlike Copy, Delete does not move an Index of 0 up to 1: nothing is removed.
  Delete(s, 0, 2);
  EXPECT_EQ(s, "abcd");
  Insert("XY", s, 3);
  EXPECT_EQ(s, "abXYcd");
  Insert("!", s, 99);
  EXPECT_EQ(s, "abXYcd!");
  EXPECT_EQ(Pos("cd", "abcdcd"), 3);
  // The search starts at 4, past the match at 3, yet the answer still counts from the start of the
  // string.
  EXPECT_EQ(Pos("cd", "abcdcd", 4), 5);
  EXPECT_EQ(Pos("", "abc"), 0);
}

TEST(Rtl, TrimRemovesControlBytesAndSpaces) {
  EXPECT_EQ(Trim(" \t\r\n a b \x01"), "a b");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a "), "  a");
  // Where char is signed, 0xA0 is negative, and a plain signed comparison with 32 would trim it.
  EXPECT_EQ(Trim("\xA0x\xA0"), "\xA0x\xA0");  // bytes above 32 stay
}

TEST(Rtl, ValNeverRaisesAndReportsPosition) {
  // On failure the value keeps what was read: "12a" gives 12 and position 3, while "-" ends too
  // early and gives its length plus one, 2. 9223372036854775808 is one above INT64_MAX, so its
  // 19th digit is reported and the first 18 remain; with a minus sign the same digits just fit.
  struct Case {
    const char* text;
    int64_t value;
    int code;
  } cases[] = {{"123", 123, 0},   {"-45", -45, 0},   {" 7", 7, 0},       {"$ff", 255, 0},
               {"0x10", 16, 0},   {"12a", 12, 3},    {"", 0, 1},         {"-", 0, 2},
               {"9223372036854775807", INT64_MAX, 0}, {"9223372036854775808", 922337203685477580, 19},
               {"-9223372036854775808", INT64_MIN, 0}};
  for (const auto& c : cases) {
    // Neither variable is initialised, so the checks also require Val to write both when it fails.
    int64_t v;
    int code;
    Val(c.text, v, code);
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  double d;
  int code;
  Val("1.5e2", d, code);
  EXPECT_EQ(code, 0);
  EXPECT_DOUBLE_EQ(d, 150.0);
  Val("1.5x", d, code);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(StrToIntDef("x", -1), -1);
  EXPECT_THROW(StrToInt("x"), EConvertError);
}

TEST(Rtl, IntAndFloatToStr) {
  EXPECT_EQ(IntToStr(-12), "-12");
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  // Digits is a minimum, not a cut: -1 shows all 16 digits of its 64-bit form.
  EXPECT_EQ(IntToHex(-1, 2), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(FloatToStr(1.5), "1.5");
  EXPECT_EQ(FloatToStr(100), "100");
  EXPECT_EQ(FloatToStr(0.1), "0.1");
  // 1e15 needs 16 digits, one more than the 15 significant ones, so the exponent form takes over.
  EXPECT_EQ(FloatToStr(1e15), "1E15");
  EXPECT_EQ(FloatToStr(1e-7), "1E-7");
  EXPECT_EQ(FloatToStr(-0.25), "-0.25");
  EXPECT_EQ(Round(2.5), 2);
  EXPECT_EQ(Round(3.5), 4);
  // A tie goes to the even neighbour on either side of zero: 2.5 gives 2, 3.5 gives 4 and -2.5
  // gives -2.
  EXPECT_EQ(Round(-2.5), -2);
}

TEST(Rtl, FormatTypes) {
  EXPECT_EQ(Format("%s=%d", {"a", 5}), "a=5");
  // Width pads with blanks, "-" moves them to the right, and for integers the precision is a
  // minimum number of digits filled with zeros.
  EXPECT_EQ(Format("%5d|%-5d|%.3d", {1, 2, 3}), "    1|2    |003");
  EXPECT_EQ(Format("%x %.4x", {255, 10}), "FF 000A");
  EXPECT_EQ(Format("%.2f %f", {3.14159, 2.0}), "3.14 2.00");
  EXPECT_EQ(Format("%g", {0.5}), "0.5");
  // Without a precision, "%e" writes 15 significant digits and at least three exponent digits,
  // unlike printf; "%f" above defaults to two decimals.
  EXPECT_EQ(Format("%e", {1000.0}), "1.00000000000000E+003");
  EXPECT_EQ(Format("%n", {1234567.891}), "1,234,567.89");
  EXPECT_EQ(Format("%1:s %0:s", {"a", "b"}), "b a");
  // The star consumes 4 as the width, and the value is then the next argument, 7.
  EXPECT_EQ(Format("%*d", {4, 7}), "   7");
  EXPECT_EQ(Format("%.2s", {"abcdef"}), "ab");
  EXPECT_EQ(Format("100%%", {}), "100%");
  EXPECT_EQ(Format("%s", {std::string("x")}), "x");
  // Written as a subtraction because 9223372036854775808 does not fit a long long literal.
  EXPECT_EQ(Format("%d", {-9223372036854775807LL - 1}), "-9223372036854775808");
  // An int argument is reinterpreted in 32 bits, so -1 becomes 2^32 - 1 and not 2^64 - 1.
  EXPECT_EQ(Format("%u", {-1}), "4294967295");
}

TEST(Rtl, FormatErrorsRaiseConvertError) {
  // The single argument is a string: "%d" meets the wrong kind, "%s %s" and "%5:s" ask for an
  // argument that is not there, "%z" has an unknown type, and "%" and "%." end before a type.
  for (const char* f : {"%d", "%s %s", "%z", "%", "%5:s", "%.", "%d"}) {
    EXPECT_THROW(Format(f, {"text"}), EConvertError) << f;
  }
  // Numbers are not converted to suit the specifier: an integer is refused for "%s" and even for
  // "%f".
  EXPECT_THROW(Format("%s", {1}), EConvertError);
  EXPECT_THROW(Format("%f", {1}), EConvertError);
  try {
    Format("%d", {"x"});
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "EConvertError");
    EXPECT_EQ(e.Message(), "Format '%d' invalid or incompatible with argument");
  }
}

TEST(Rtl, ExceptionClassNames) {
  Exception base("m");
  EXPECT_STREQ(base.ClassName(), "Exception");
  EInOutError io("disk");
  // Seen through the base, the name must come from the virtual override that ExceptionClass
  // supplies.
  const Exception& asBase = io;
  EXPECT_STREQ(asBase.ClassName(), "EInOutError");
  EXPECT_EQ(asBase.Message(), "disk");
}

TEST(Rtl, CodePageConversions) {
  // Windows-1252 specials and Latin-1 letters.
  EXPECT_EQ(AnsiToUTF8("\x80\xE9\x9F"), "\xE2\x82\xAC\xC3\xA9\xC5\xB8");
  EXPECT_EQ(UTF8ToAnsi("\xE2\x82\xAC\xC3\xA9\xC5\xB8"), "\x80\xE9\x9F");
  // One well-formed character of three bytes becomes one "?", whereas the encoded surrogate below
  // is malformed and gives one for each byte.
  EXPECT_EQ(UTF8ToAnsi("\xE4\xB8\xAD"), "?");       // not in the code page
  EXPECT_EQ(UTF8ToAnsi("a\xC3"), "a?");             // truncated sequence
  EXPECT_EQ(UTF8ToAnsi("\xED\xA0\x80"), "???");     // encoded surrogate
  EXPECT_EQ(AnsiToUTF8("\x81"), "\xC2\x81");        // undefined byte survives
  EXPECT_EQ(UTF8ToAnsi(AnsiToUTF8("\x81\x8D\x8F\x90\x9D")), "\x81\x8D\x8F\x90\x9D");
  // UTF-16 with surrogates.
  const std::u16string pile = u"a\U0001F4A9";
  // The surrogate pair joins into one code point of four bytes, not two sequences of three.
  EXPECT_EQ(UTF8Encode(pile), "a\xF0\x9F\x92\xA9");
  EXPECT_EQ(UTF8Decode("a\xF0\x9F\x92\xA9"), pile);
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(UTF8Decode("\xFF" "a"), u"\uFFFDa");
  // An unpaired surrogate has no UTF-8 form, so U+FFFD (EF BF BD) takes its place.
  EXPECT_EQ(UTF8Encode(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(WideToAnsi(u"\u20AC\u4E2D"), "\x80?");
  EXPECT_EQ(AnsiToWide("\x80"), u"\u20AC");
}

TEST(Rtl, LocaleComparisonFoldsCodePageCase) {
  EXPECT_EQ(AnsiCompareText("\xC9t\xE9", "\xE9T\xC9"), 0);  // ÉtÉ
  // By byte value "a" (97) comes after "B" (66); the order holds only after case folding.
  EXPECT_LT(AnsiCompareText("a", "B"), 0);
  EXPECT_GT(AnsiCompareText("b", "A"), 0);
  EXPECT_LT(AnsiCompareText("ab", "abc"), 0);
  EXPECT_TRUE(AnsiSameText("\x8A", "\x9A"));  // Š š
  // The capital of 0xFF sits at 0x9F in Windows-1252, so subtracting 32, as works for 0xE0, would
  // give 0xDF, a different letter.
  EXPECT_EQ(AnsiUpperCase("\xFF\xE0z"), "\x9F\xC0Z");
  EXPECT_EQ(WideLowerCase(u"\u00C9\u0410X"), u"\u00E9\u0430x");
}

TEST(Rtl, DateTimeBasics) {
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1970, 1, 1), 25569.0);
  // 2000 is a leap year: January 1 is day 36526, and 31 + 29 days more give 36586.
  EXPECT_DOUBLE_EQ(EncodeDate(2000, 3, 1), 36586.0);
  // The failure value 0.0 is also the valid date 1899-12-30, so a caller cannot tell the two apart
  // by the result.
  EXPECT_DOUBLE_EQ(EncodeDate(2023, 2, 29), 0.0);  // impossible date
  int y, m, d, h, n, s, ms;
  DecodeDate(36586.0, y, m, d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20000301);
  DecodeDate(-1.0, y, m, d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 18991229);
  DecodeTime(EncodeTime(13, 5, 9, 45), h, n, s, ms);
  // The parts are packed into one decimal number so that a single comparison covers them: 13, 5, 9
  // and 45 give 130509045.
  EXPECT_EQ(h * 10000000 + n * 100000 + s * 1000 + ms, 130509045);
  // Days count from Sunday as 1, which makes Wednesday 4.
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 16)), 4);  // a Wednesday
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(1700000000)), 1700000000);
  const TDateTime t = EncodeDate(2024, 2, 9) + EncodeTime(7, 3, 4, 5);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t), "2024-02-09 07:03:04.005");
  // "mm" after an hour means minutes, here 03, while "mmm" is the month name; quoted text is
  // copied as it stands.
  EXPECT_EQ(FormatDateTime("d mmm yy, h:mm 'at' dddd", t), "9 Feb 24, 7:03 at Friday");
  EXPECT_EQ(FormatDateTime("hh am/pm", EncodeTime(15, 0, 0, 0)), "03 pm");
}

TEST(Rtl, SettableClockDrivesNowDateAndNowUTC) {
  // Being static, Fixed can be read by the lambda without a capture, and a lambda with captures
  // would not convert to a function pointer.
  static const TDateTime Fixed = EncodeDate(2026, 7, 1) + EncodeTime(10, 30, 0, 0);  // UTC
  const TClockSource Before = SetClockSource([]() -> TDateTime { return Fixed; });
  EXPECT_EQ(NowUTC(), Fixed);
  // The offset is in minutes and a day has 1440 of them, so the quotient is a fraction of a day.
  const double Offset = UTCOffsetMinutesAt(Fixed) / 1440.0;
  EXPECT_DOUBLE_EQ(Now(), Fixed + Offset);
  EXPECT_EQ(Date(), std::floor(Fixed + Offset));
  // This call also puts the earlier clock back, so the next check and later tests depend on it.
  EXPECT_NE(SetClockSource(Before), nullptr) << "the fixed clock was in use";
  EXPECT_NE(NowUTC(), Fixed) << "the system clock again";
}

TEST(Rtl, LocalOffsetOfARepeatedOrSkippedHourIsTheSameEveryTime) {
  // New York: 2026-11-01 01:00-02:00 is lived twice (EDT, then EST);
  // 2026-03-08 02:00-03:00 not at all.
  const testsupport::ScopedZone Zone("America/New_York");
  const TDateTime Repeated = EncodeDate(2026, 11, 1) + EncodeTime(1, 30, 0, 0);
  const TDateTime Skipped = EncodeDate(2026, 3, 8) + EncodeTime(2, 30, 0, 0);
  // Whatever was asked before (a time of standard time, of daylight time),
  // the repeated hour is its first pass and the skipped one is read with
  // the offset before it.
  for (const TDateTime Asked : {EncodeDate(2026, 11, 1) + EncodeTime(3, 0, 0, 0), EncodeDate(2026, 7, 1),
                                EncodeDate(2026, 1, 1)}) {
    (void)LocalUTCOffsetMinutes(Asked);
    // Minutes east of UTC: -240 is daylight time (UTC-4) and -300 is standard time (UTC-5).
    EXPECT_EQ(LocalUTCOffsetMinutes(Repeated), -240);
    EXPECT_EQ(LocalUTCOffsetMinutes(Skipped), -300);
  }
  // These four times sit at the edges: 02:00 is the first minute after the repeated hour and 03:00
  // the first after the skipped one, so each already has the new offset.
  EXPECT_EQ(LocalUTCOffsetMinutes(EncodeDate(2026, 11, 1) + EncodeTime(2, 0, 0, 0)), -300);
  EXPECT_EQ(LocalUTCOffsetMinutes(EncodeDate(2026, 11, 1) + EncodeTime(0, 59, 0, 0)), -240);
  EXPECT_EQ(LocalUTCOffsetMinutes(EncodeDate(2026, 3, 8) + EncodeTime(3, 0, 0, 0)), -240);
  EXPECT_EQ(LocalUTCOffsetMinutes(EncodeDate(2026, 3, 8) + EncodeTime(1, 59, 0, 0)), -300);
  // Lord Howe Island moves its clocks by half an hour.
  const testsupport::ScopedZone Howe("Australia/Lord_Howe");
  // At 02:00 the clocks go back to 01:30, so 01:45 occurs twice and takes its first pass, 11 hours
  // (660); from 02:00 on it is 10.5 hours (630).
  EXPECT_EQ(LocalUTCOffsetMinutes(EncodeDate(2026, 4, 5) + EncodeTime(1, 45, 0, 0)), 660);
  EXPECT_EQ(LocalUTCOffsetMinutes(EncodeDate(2026, 4, 5) + EncodeTime(2, 0, 0, 0)), 630);
}
