/*
 * Checks that a time zone keeps its meaning as it passes between the Base64 EAS structure, the
 * versit record, system zone information, POSIX rule strings and VTIMEZONE text. Most structure
 * tests start from the CentralEurope record, change a few fields, convert it and look at the
 * decoded bytes or at the record read back. The zone tests start from a zone name or a rule string
 * and follow the same path. Offsets change sign and unit on the way: records hold days east of
 * UTC, structures hold minutes to add to local time to get UTC.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "Components/Lib/Base64.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitConvert.h"
#include "testsupport/ScopedZone.h"

using namespace VersitConvertUnit;
using namespace VersitTypes;

namespace {

// Record offsets and dates count in days, so one hour is a fraction of 1.
constexpr double kHour = 1.0 / 24;

// Sums of 1/24 are not exact in binary, so times are compared within 1e-9 day, under 0.1 ms.
bool Near(double A, double B) { return std::fabs(A - B) < 1e-9; }

// Leaves wYear at its default, which marks a yearly rule: wDay is then the week of the month, with
// 5 for the last one, and weekday 0 is Sunday. Rule(10, 0, 5, 3) is the last Sunday of October at
// 3:00.
TEASSystemTime Rule(uint16_t Month, uint16_t WeekDay, uint16_t Week, uint16_t Hour, uint16_t Minute = 0) {
  TEASSystemTime T;
  T.wMonth = Month;
  T.wDayOfWeek = WeekDay;
  T.wDay = Week;
  T.wHour = Hour;
  T.wMinute = Minute;
  return T;
}

bool SameTime(const TEASSystemTime& A, const TEASSystemTime& B) {
  // The year and weekday count too, so a yearly rule does not equal an absolute date with the same
  // month, day and hour.
  return A.wYear == B.wYear && A.wMonth == B.wMonth && A.wDayOfWeek == B.wDayOfWeek && A.wDay == B.wDay &&
         A.wHour == B.wHour && A.wMinute == B.wMinute && A.wSecond == B.wSecond &&
         A.wMilliseconds == B.wMilliseconds;
}

std::u16string Name(const TEASTZNameArr& N) {
  std::u16string S;
  // The array bound ends the loop as well as a zero does, because a name that fills all its units
  // has no terminator.
  for (char16_t C : N) {
    if (C == 0) break;
    S += C;
  }
  return S;
}

/// Central European time as a versit record with yearly rules.
TvTimeZone CentralEurope() {
  TvTimeZone TZ;
  TZ.TZID = "Europe/Prague";
  TZ.Standard.Active = true;
  TZ.Standard.TZName = "CET";
  // TZOffsetFrom is the offset in force before the switch and TZOffsetTo the one after it, so each
  // part's From equals the other's To.
  TZ.Standard.TZOffsetFrom = 2 * kHour;
  TZ.Standard.TZOffsetTo = 1 * kHour;
  // The start is local wall time before the switch, 3:00 summer time here. 25 October 1970 was the
  // last Sunday of its month and so agrees with the recurrence below.
  TZ.Standard.DTStart = rtl::EncodeDate(1970, 10, 25) + 3 * kHour;
  TZ.Standard.Recurrence.Type_ = rtYearDaily;
  TZ.Standard.Recurrence.Month = 10;
  TZ.Standard.Recurrence.Week = 5;
  // Day is a weekday bit, not a number: Sunday is 1 and Friday is 32.
  TZ.Standard.Recurrence.Day = 1;
  TZ.Standard.Recurrence.YearRepeat = 1;
  // The copy carries over Active and the recurrence's type, week, weekday and repeat; what differs
  // in summer is overwritten below, so Standard has to be complete first.
  TZ.Daylight = TZ.Standard;
  TZ.Daylight.TZName = "CEST";
  TZ.Daylight.TZOffsetFrom = 1 * kHour;
  TZ.Daylight.TZOffsetTo = 2 * kHour;
  TZ.Daylight.DTStart = rtl::EncodeDate(1970, 3, 29) + 2 * kHour;
  TZ.Daylight.Recurrence.Month = 3;
  return TZ;
}

using TZVariable = testsupport::ScopedZone;

TEST(VersitConvertTimeZone, CentralEuropeToStructureByteExact) {
  const AnsiString Blob = ConvertvTimeZoneToTimeZone(CentralEurope());
  // 172 bytes make 58 groups of three, the last one padded, and 58 * 4 = 232 characters.
  ASSERT_EQ(Blob.size(), 232u);
  const std::string Bytes = Base64::Base64Decode(Blob);
  ASSERT_EQ(Bytes.size(), kEASTimeZoneSize);
  // Built field by field at the offsets of the wire layout.
  std::string Expected(kEASTimeZoneSize, '\0');
  // Numbers are little-endian: the low byte goes first.
  auto Put16 = [&](std::size_t At, uint16_t V) {
    Expected[At] = char(V & 0xFF);
    Expected[At + 1] = char(V >> 8);
  };
  // The cast to unsigned keeps the two's complement bits: -60 is 0xFFFFFFC4, written as the halves
  // 0xFFC4 and 0xFFFF.
  auto Put32 = [&](std::size_t At, int32_t V) {
    Put16(At, uint16_t(uint32_t(V) & 0xFFFF));
    Put16(At + 2, uint16_t(uint32_t(V) >> 16));
  };
  Put32(0, -60);
  // A name takes 32 UTF-16 units, 64 bytes. From offset 4 it therefore runs to 68, where the
  // 16-byte date starts, followed by a 4-byte bias at 84; the daylight part repeats this from 88
  // to 172.
  Put16(4, 'C'), Put16(6, 'E'), Put16(8, 'T');
  // Within a date the month is at +2, the weekday at +4, the week at +6 and the hour at +8; the
  // year at +0 stays zero.
  Put16(68 + 2, 10), Put16(68 + 4, 0), Put16(68 + 6, 5), Put16(68 + 8, 3);
  Put32(84, 0);
  Put16(88, 'C'), Put16(90, 'E'), Put16(92, 'S'), Put16(94, 'T');
  Put16(152 + 2, 3), Put16(152 + 4, 0), Put16(152 + 6, 5), Put16(152 + 8, 2);
  // DaylightBias is added to Bias: -60 and -60 give -120, which is UTC+2.
  Put32(168, -60);
  EXPECT_EQ(Bytes, Expected);
  EXPECT_EQ(Blob, Base64::Base64Encode(Expected));

  const TvTimeZone Back = ConvertTimeZoneTovTimeZone(Blob);
  // The structure has no field for a zone id, so "Europe/Prague" is lost and a fixed id stands in
  // its place.
  EXPECT_EQ(Back.TZID, "TZID");
  EXPECT_EQ(Back.Standard.TZName, "CET");
  EXPECT_EQ(Back.Daylight.TZName, "CEST");
  EXPECT_TRUE(Back.Standard.Active);
  EXPECT_TRUE(Back.Daylight.Active);
  EXPECT_TRUE(Near(Back.Standard.TZOffsetTo, kHour));
  EXPECT_TRUE(Near(Back.Standard.TZOffsetFrom, 2 * kHour));
  EXPECT_TRUE(Near(Back.Daylight.TZOffsetTo, 2 * kHour));
  EXPECT_TRUE(Near(Back.Daylight.TZOffsetFrom, kHour));
  // The structure holds only the rule, so the start is worked out anew as the rule's day in 1970.
  EXPECT_TRUE(Near(Back.Standard.DTStart, rtl::EncodeDate(1970, 10, 25) + 3 * kHour));
  EXPECT_TRUE(Near(Back.Daylight.DTStart, rtl::EncodeDate(1970, 3, 29) + 2 * kHour));
  for (const TvTimeZoneData* P : {&Back.Standard, &Back.Daylight}) {
    EXPECT_EQ(P->Recurrence.Type_, rtYearDaily);
    EXPECT_EQ(P->Recurrence.Week, 5);
    EXPECT_EQ(P->Recurrence.Day, 1);
    EXPECT_EQ(P->Recurrence.YearRepeat, 1);
  }
  EXPECT_EQ(Back.Standard.Recurrence.Month, 10);
  EXPECT_EQ(Back.Daylight.Recurrence.Month, 3);
  // The record read back gives the same structure again.
  EXPECT_EQ(ConvertvTimeZoneToTimeZone(Back), Blob);
}

TEST(VersitConvertTimeZone, StructureEdgeForms) {
  // Without daylight time only Bias and StandardName are set.
  TvTimeZone Plain = CentralEurope();
  // The standard rule is still filled in, yet its date must stay zero in the bytes: without
  // daylight time there is no switch to describe.
  Plain.Daylight.Active = false;
  std::string Expected(kEASTimeZoneSize, '\0');
  Expected[0] = char(0xC4), Expected[1] = Expected[2] = Expected[3] = char(0xFF);  // -60
  Expected[4] = 'C', Expected[6] = 'E', Expected[8] = 'T';
  EXPECT_EQ(Base64::Base64Decode(ConvertvTimeZoneToTimeZone(Plain)), Expected);

  // A daylight rule without a month takes the standard month plus six.
  TvTimeZone NoMonth = CentralEurope();
  // 10 + 6 = 16 wraps past December to month 4. The missing week comes out as 5, the last one.
  NoMonth.Daylight.Recurrence.Month = 0;
  NoMonth.Daylight.Recurrence.Week = 0;
  const TEASTimeZone E = EASTimeZoneFromBytes(Base64::Base64Decode(ConvertvTimeZoneToTimeZone(NoMonth)));
  EXPECT_EQ(E.DaylightDate.wMonth, 4);
  EXPECT_EQ(E.DaylightDate.wDay, 5);

  // Rules without a yearly form take month and day from the start.
  TvTimeZone Fixed = CentralEurope();
  Fixed.Standard.Recurrence.Type_ = rtNone;
  Fixed.Daylight.Recurrence.Type_ = rtNone;
  const TEASTimeZone F = EASTimeZoneFromBytes(Base64::Base64Decode(ConvertvTimeZoneToTimeZone(Fixed)));
  // wDay now holds the day of the month, 25, where the yearly form has the week, 5.
  EXPECT_TRUE(SameTime(F.StandardDate, Rule(10, 0, 25, 3)));
  EXPECT_TRUE(SameTime(F.DaylightDate, Rule(3, 0, 29, 2)));

  // Offsets and starts that no calendar holds do not break the structure.
  TvTimeZone Wild = CentralEurope();
  // Converting a double that is out of range or not a number to an integer is undefined in C++, so
  // such values have to be caught before the cast. Only the length is checked, not the numbers
  // that result.
  Wild.Standard.TZOffsetTo = 1e300;
  Wild.Daylight.TZOffsetTo = std::nan("");
  Wild.Standard.DTStart = -1e300;
  EXPECT_EQ(ConvertvTimeZoneToTimeZone(Wild).size(), 232u);

  // Names are cut at 32 code units.
  TvTimeZone Long = CentralEurope();
  Long.Standard.TZName = std::string(40, 'x');
  const TEASTimeZone L = EASTimeZoneFromBytes(Base64::Base64Decode(ConvertvTimeZoneToTimeZone(Long)));
  EXPECT_EQ(Name(L.StandardName), std::u16string(32, u'x'));
  // An overlong standard name must not spill into the fields behind it.
  EXPECT_EQ(Name(L.DaylightName), u"CEST");
}

TEST(VersitConvertTimeZone, BlobReadingEdgeForms) {
  // A short blob reads as if zero-filled; bytes past 172 are ignored.
  std::string Bytes = EASTimeZoneToBytes(EASTimeZoneFromBytes(
      Base64::Base64Decode(ConvertvTimeZoneToTimeZone(CentralEurope()))));
  // 100 bytes reach past the standard part and into the daylight name, but not to the daylight
  // date at 152. Its month then reads as zero, which means no daylight time.
  const TvTimeZone Short = ConvertTimeZoneTovTimeZone(Base64::Base64Encode(Bytes.substr(0, 100)));
  EXPECT_EQ(Short.Standard.TZName, "CET");
  EXPECT_FALSE(Short.Daylight.Active);
  EXPECT_TRUE(Near(Short.Standard.DTStart, rtl::EncodeDate(1970, 10, 25) + 3 * kHour));
  EXPECT_TRUE(Near(Short.Standard.TZOffsetTo, kHour));
  const TvTimeZone Longer = ConvertTimeZoneTovTimeZone(Base64::Base64Encode(Bytes + "trailing bytes"));
  EXPECT_EQ(Longer.Daylight.TZName, "CEST");

  // Only padding decodes to nothing: UTC without daylight time.
  const TvTimeZone Nothing = ConvertTimeZoneTovTimeZone("====");
  EXPECT_TRUE(Near(Nothing.Standard.TZOffsetTo, 0));
  EXPECT_FALSE(Nothing.Daylight.Active);
  // Month 0 is taken as January and week 0 as the last week, and the last Sunday of January 1970
  // was the 25th.
  EXPECT_TRUE(Near(Nothing.Standard.DTStart, rtl::EncodeDate(1970, 1, 25)));  // all-zero system time

  // An absolute date that is no date raises the date library's error.
  TEASTimeZone Bad;
  // A year other than zero makes this a calendar date, so month 13 cannot be read as a rule.
  Bad.StandardDate.wYear = 2020;
  Bad.StandardDate.wMonth = 13;
  Bad.StandardDate.wDay = 1;
  EXPECT_THROW(EASTimeZoneTovTimeZone(Bad), rtl::EConvertError);
  TEASTimeZone BadHour;
  // The hour is checked in a yearly rule too.
  BadHour.DaylightDate = Rule(3, 0, 5, 25);
  EXPECT_THROW(EASTimeZoneTovTimeZone(BadHour), rtl::EConvertError);
  TEASTimeZone Absolute;
  Absolute.StandardDate.wYear = 2024;
  Absolute.StandardDate.wMonth = 2;
  Absolute.StandardDate.wDay = 29;
  Absolute.StandardDate.wHour = 4;
  const TvTimeZone A = EASTimeZoneTovTimeZone(Absolute);
  EXPECT_TRUE(Near(A.Standard.DTStart, rtl::EncodeDate(2024, 2, 29) + 4 * kHour));
  // An absolute date happens once, so it gets no recurrence.
  EXPECT_EQ(A.Standard.Recurrence.Type_, rtNone);
}

TEST(VersitConvertTimeZone, ZonesFromTheZoneDatabase) {
  struct ZoneCase {
    const char* Zone;
    int32_t Bias, DaylightBias;
    TEASSystemTime StandardDate, DaylightDate;
    const char16_t* StdName;
    const char16_t* DstName;
  };
  // Lord Howe covers two rarer cases: a daylight shift of 30 minutes (-630 - 30 = -660, UTC+11)
  // and southern seasons, where standard time starts in April.
  const ZoneCase Cases[] = {
      {"UTC", 0, 0, {}, {}, u"UTC", u""},
      {"Europe/Prague", -60, -60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2), u"CET", u"CEST"},
      {"America/New_York", 300, -60, Rule(11, 0, 1, 2), Rule(3, 0, 2, 2), u"EST", u"EDT"},
      {"Australia/Lord_Howe", -630, -30, Rule(4, 0, 1, 2), Rule(10, 0, 1, 2), u"+1030", u"+11"},
  };
  for (const ZoneCase& C : Cases) {
    SCOPED_TRACE(C.Zone);
    TTimeZoneInformation TZI;
    ASSERT_TRUE(ZoneTimeZoneInformation(C.Zone, TZI));
    EXPECT_EQ(TZI.Bias, C.Bias);
    EXPECT_EQ(TZI.StandardBias, 0);
    EXPECT_EQ(TZI.DaylightBias, C.DaylightBias);
    EXPECT_TRUE(SameTime(TZI.StandardDate, C.StandardDate));
    EXPECT_TRUE(SameTime(TZI.DaylightDate, C.DaylightDate));
    EXPECT_EQ(Name(TZI.StandardName), C.StdName);
    EXPECT_EQ(Name(TZI.DaylightName), C.DstName);

    // Zone -> versit record -> structure -> record keeps every field.
    const TvTimeZone V = TimeZoneInformationTovTimeZone(TZI);
    // 1440 minutes make a day, and the sign turns: New York's 300 becomes -300 / 1440, five hours
    // west.
    EXPECT_TRUE(Near(V.Standard.TZOffsetTo, -C.Bias / 1440.0));
    EXPECT_EQ(V.Daylight.Active, C.DaylightDate.wMonth != 0);
    const AnsiString Blob = ConvertvTimeZoneToTimeZone(V);
    const TEASTimeZone E = EASTimeZoneFromBytes(Base64::Base64Decode(Blob));
    EXPECT_EQ(E.Bias, C.Bias);
    // Without daylight time the structure carries neither dates nor DaylightBias, so there is
    // nothing to compare.
    if (V.Daylight.Active) {
      EXPECT_EQ(E.DaylightBias, C.DaylightBias);
      EXPECT_TRUE(SameTime(E.StandardDate, C.StandardDate));
      EXPECT_TRUE(SameTime(E.DaylightDate, C.DaylightDate));
    }
    const TvTimeZone Again = ConvertTimeZoneTovTimeZone(Blob);
    EXPECT_TRUE(Near(Again.Standard.TZOffsetTo, V.Standard.TZOffsetTo));
    EXPECT_TRUE(Near(Again.Daylight.TZOffsetTo, V.Daylight.TZOffsetTo));
    EXPECT_TRUE(Near(Again.Standard.DTStart, V.Standard.DTStart));
    EXPECT_TRUE(Near(Again.Daylight.DTStart, V.Daylight.DTStart));
    EXPECT_EQ(Again.Daylight.TZName, V.Daylight.TZName);

    // As VTIMEZONE text and back.
    TvTimeZone Record = V;
    const AnsiString Text = VGetTimeZone(Record, vf8bit);
    EXPECT_NE(Text.find("BEGIN:VTIMEZONE"), std::string::npos);
    TvTimeZone Parsed;
    ASSERT_TRUE(VSetTimeZone(Text, Parsed, vf8bit)) << Text;
    // Comparing the blobs covers every field the structure holds at once, but not the TZID.
    EXPECT_EQ(ConvertvTimeZoneToTimeZone(Parsed), Blob) << Text;
  }
  TTimeZoneInformation TZI;
  // A name has to be a plain relative path to a zone file. "Europe/../UTC" is refused although it
  // would lead to a real zone, and "Europe" is only a folder.
  for (const char* Bad : {"", "../../etc/passwd", "/etc/localtime", "Europe/../UTC", "No/Such_Zone", "Europe"})
    EXPECT_FALSE(ZoneTimeZoneInformation(Bad, TZI)) << Bad;
}

TEST(VersitConvertTimeZone, PosixRuleForms) {
  struct RuleCase {
    const char* Rule;
    int32_t Bias, DaylightBias;
    TEASSystemTime StandardDate, DaylightDate;
  };
  // POSIX offsets count west as positive, like Bias. An hour of -1 on the last Sunday is Saturday
  // 23:00, and hour 26 on a Thursday is Friday 2:00. Left out, the switch time is 2:00, the
  // daylight shift one hour and the rules those of the United States; YYY-3 against XXX-1 states a
  // shift of two hours.
  const RuleCase Cases[] = {
      // Times before midnight and past the day move the weekday.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 120, -60, Rule(10, 0, 5, 0), Rule(3, 6, 5, 23)},
      {"IST-2IDT,M3.4.4/26,M10.5.0", -120, -60, Rule(10, 0, 5, 2), Rule(3, 5, 4, 2)},
      {"EST5EDT", 300, -60, Rule(11, 0, 1, 2), Rule(3, 0, 2, 2)},
      {"NST3:30NDT,M3.2.0/0:01,M11.1.0/0:01", 210, -60, Rule(11, 0, 1, 0, 1), Rule(3, 0, 2, 0, 1)},
      {"XXX-1YYY-3,M4.1.0,M9.5.0", -60, -120, Rule(9, 0, 5, 2), Rule(4, 0, 1, 2)},
  };
  for (const RuleCase& C : Cases) {
    SCOPED_TRACE(C.Rule);
    TTimeZoneInformation TZI;
    ASSERT_TRUE(PosixRuleToTimeZoneInformation(C.Rule, TZI));
    EXPECT_EQ(TZI.Bias, C.Bias);
    EXPECT_EQ(TZI.DaylightBias, C.DaylightBias);
    EXPECT_TRUE(SameTime(TZI.StandardDate, C.StandardDate));
    EXPECT_TRUE(SameTime(TZI.DaylightDate, C.DaylightDate));
  }
  // A day of the year has no yearly form: this year's date.
  TTimeZoneInformation J;
  // The J form does not count 29 February, so day 60 is 31 + 28 + 1, 1 March in leap years too.
  ASSERT_TRUE(PosixRuleToTimeZoneInformation("AAA0BBB,J60/2,J300/2", J));
  EXPECT_NE(J.DaylightDate.wYear, 0);
  EXPECT_EQ(J.DaylightDate.wMonth, 3);
  EXPECT_EQ(J.DaylightDate.wDay, 1);
  // One variable serves all the refused rules. Several fail only after a valid offset of -1, so a
  // Bias stored before the whole rule was accepted would show up as -60 below.
  TTimeZoneInformation Untouched;
  for (const char* Bad : {"", "CE", "CET", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.5.0", "CET-1CEST,M3.5.7,M10.5.0",
                          "CET-1CEST,M3.5.0,M10.5.0/200", "<CET-1", "CET-1CEST,M3.5.0,M10.5.0junk"}) {
    EXPECT_FALSE(PosixRuleToTimeZoneInformation(Bad, Untouched)) << Bad;
  }
  EXPECT_EQ(Untouched.Bias, 0);
}

TEST(VersitConvertTimeZone, LocalZone) {
  {
    // Each zone has its own block, so that its object is destroyed before the next one is made.
    TZVariable Zone("Europe/Prague");
    TTimeZoneInformation TZI;
    ASSERT_TRUE(GetLocalTimeZoneInformation(TZI));
    EXPECT_EQ(TZI.Bias, -60);
    const TvTimeZone Local = LocalTimeZoneTovTimeZone();
    EXPECT_EQ(Local.Standard.TZName, "CET");
    EXPECT_TRUE(Near(Local.Daylight.TZOffsetTo, 2 * kHour));
    // An empty blob is the machine's zone.
    EXPECT_EQ(ConvertvTimeZoneToTimeZone(ConvertTimeZoneTovTimeZone("")), ConvertvTimeZoneToTimeZone(Local));
  }
  {
    // A leading colon before a zone name is accepted and dropped.
    TZVariable Zone(":America/New_York");
    EXPECT_EQ(LocalTimeZoneTovTimeZone().Daylight.TZName, "EDT");
  }
  {
    // The value may also be a POSIX rule instead of a zone name; -5 there means five hours east.
    TZVariable Zone("ABC-5DEF,M3.5.0/2,M10.5.0/3");
    EXPECT_TRUE(Near(LocalTimeZoneTovTimeZone().Standard.TZOffsetTo, 5 * kHour));
  }
  {
    // An empty value means UTC, not the system's default zone.
    TZVariable Zone("");
    const TvTimeZone Local = LocalTimeZoneTovTimeZone();
    EXPECT_TRUE(Near(Local.Standard.TZOffsetTo, 0));
    EXPECT_FALSE(Local.Daylight.Active);
  }
  // A switch at 23:59 moves to midnight of the next weekday.
  TTimeZoneInformation Late;
  Late.Bias = -120;
  // Saturday 6 moves on to 7, which wraps to Sunday 0 and gives bit 1; Thursday 4 below becomes
  // Friday 5, bit 1 << 5 = 32.
  Late.StandardDate = Rule(10, 6, 5, 23, 59);
  Late.StandardDate.wSecond = 59;
  Late.DaylightDate = Rule(3, 4, 5, 23, 59);
  Late.DaylightBias = -60;
  const TvTimeZone V = TimeZoneInformationTovTimeZone(Late);
  EXPECT_EQ(V.Standard.Recurrence.Day, 1);  // Sunday
  EXPECT_EQ(V.Daylight.Recurrence.Day, 32);  // Friday
  EXPECT_EQ(V.Standard.Recurrence.Week, 5);
  // The start falls on the moved day at midnight, with no fraction left from 23:59:59.
  EXPECT_TRUE(Near(V.Standard.DTStart, rtl::EncodeDate(1970, 10, 25)));
}

}  // namespace
