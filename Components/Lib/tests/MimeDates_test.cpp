// RFC 822 date texts and time zones. Expected values come from Python's
// email.utils (parsedate_tz, format_datetime) and zoneinfo.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Components/Lib/MimeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"

using namespace MimeUnit;

namespace {

// Sets TZ for the lifetime of the object and restores it afterwards.
class TZoneGuard {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer from
  // getenv. tzset makes the C library take up the new zone.
  explicit TZoneGuard(const char* Zone) {
    if (const char* Old = std::getenv("TZ")) Old_ = Old;
    setenv("TZ", Zone, 1);
    tzset();
  }
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // not there is removed again rather than set to "".
  ~TZoneGuard() {
    if (Old_) setenv("TZ", Old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> Old_;
};

TDateTime At(int Y, int M, int D, int H = 0, int N = 0, int S = 0) {
  return rtl::EncodeDate(Y, M, D) + rtl::EncodeTime(H, N, S, 0);
}

// Dates are compared as text to whole seconds, because TDateTime is a floating-point day count and
// zone arithmetic can differ in the last bits. 0, the parser's result for unreadable input, gets
// its own text so that it cannot pass for a real date. In the format, "nn" is minutes, as "mm" is
// the month.
std::string Show(TDateTime D) {
  if (D == 0) return "0";
  return rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss", D);
}

TEST(MimeDates, FormatsSystemTime) {
  SYSTEMTIME T;
  // Weekdays count from Sunday as 0, so 2 is Tuesday.
  T.wYear = 2013, T.wMonth = 3, T.wDayOfWeek = 2, T.wDay = 5, T.wHour = 14, T.wMinute = 2, T.wSecond = 3;
  EXPECT_EQ(GetRFC822DateString(T, false, "+0100"), "Tue, 05 Mar 2013 14:02:03 +0100");
  // With the second argument true the zone is left out, whatever text is passed for it.
  EXPECT_EQ(GetRFC822DateString(T, true, "+0100"), "Tue, 05 Mar 2013 14:02:03");
  EXPECT_EQ(GetRFC822DateString(T, true, ""), "Tue, 05 Mar 2013 14:02:03");
  // A record with impossible month and weekday still formats.
  SYSTEMTIME Bad;
  // Weekday 0 reads as Sunday, while month 0 has no name and leaves nothing between its two
  // spaces: day "00", empty month, year "0".
  EXPECT_EQ(GetRFC822DateString(Bad, false, "GMT"), "Sun, 00  0 00:00:00 GMT");
}

TEST(MimeDates, CurrentDateInGMT) {
  const std::string S = GetCurrentRFC822Date(false, true);
  // Stops before the next line if the text is too short, since size() - 4 is unsigned and would
  // wrap around.
  ASSERT_GT(S.size(), 4u);
  EXPECT_EQ(S.substr(S.size() - 4), " GMT");
  EXPECT_NE(ParseRFC822DateToDateTime(S, true, false), 0);
}

TEST(MimeDates, ParsesDates) {
  // Times as parsedate_tz reads them, then moved to GMT by their offset.
  struct {
    const char* Text;
    TDateTime Local, GMT;
  } Cases[] = {
      {"Tue, 05 Mar 2013 14:02:03 +0100", At(2013, 3, 5, 14, 2, 3), At(2013, 3, 5, 13, 2, 3)},
      {"5 Mar 2013 14:02 +0000", At(2013, 3, 5, 14, 2), At(2013, 3, 5, 14, 2)},
      {"Tue,  05 Mar 2013 14:02:03 -0530", At(2013, 3, 5, 14, 2, 3), At(2013, 3, 5, 19, 32, 3)},
      {"Fri, 31 Dec 1999 23:59:59 -0800", At(1999, 12, 31, 23, 59, 59), At(2000, 1, 1, 7, 59, 59)},
      {"01 Jan 2000 00:00:00 +1345", At(2000, 1, 1), At(1999, 12, 31, 10, 15)},
      {"Sat, 29 Feb 2020 12:00:00 GMT", At(2020, 2, 29, 12), At(2020, 2, 29, 12)},
      // No zone names are known: "EST" counts 0 (Python would take -0500).
      {"Sat, 29 Feb 2020 12:00:00 EST", At(2020, 2, 29, 12), At(2020, 2, 29, 12)},
      // Unknown and full month names read as January.
      {"05 March 2013 10:00:00", At(2013, 1, 5, 10), At(2013, 1, 5, 10)},
      {"05 Xyz 2013 10:00:00", At(2013, 1, 5, 10), At(2013, 1, 5, 10)},
      // A second of 60 leaves the date alone, at midnight, without zone.
      {"05 Mar 2013 10:00:60 +0100", At(2013, 3, 5), At(2013, 3, 5)},
      {"05 Mar 2013", At(2013, 3, 5), At(2013, 3, 5)},
      {"05 Mar 2013 10:00:00 +0100 (CET)", At(2013, 3, 5, 10), At(2013, 3, 5, 9)},
  };
  // Each text is read twice. With the first flag false the clock time is returned as written; with
  // true the offset is subtracted, so 14:02:03 -0530 becomes 19:32:03, and 23:59:59 -0800 on 31
  // December moves into the next year.
  for (const auto& C : Cases) {
    EXPECT_EQ(Show(ParseRFC822DateToDateTime(C.Text, false, false)), Show(C.Local)) << C.Text;
    EXPECT_EQ(Show(ParseRFC822DateToDateTime(C.Text, true, false)), Show(C.GMT)) << C.Text;
  }
}

TEST(MimeDates, UnreadableDatesGiveZero) {
  // A doubled space is refused between day and month, although ParsesDates accepts one after the
  // weekday's comma. Hour 24, minute 60, year 0 and days outside the month make the whole date
  // unreadable, unlike a second of 60, which costs just the time.
  for (const char* Text : {"", "Tue, 05  Mar 2013 14:02:03 +0100", "31 Feb 2013 10:00:00", "05 Mar 2013 24:00:00",
                           "05 Mar 2013 10:60:00", "0 Mar 2013 10:00:00", "33 Mar 2013 10:00:00", "32 Mar 2013",
                           "05 Mar 0 10:00:00", "garbage", ",", "Tue,"}) {
    EXPECT_EQ(ParseRFC822DateToDateTime(Text, true, false), 0) << Text;
    EXPECT_EQ(ParseRFC822DateToFileDate(Text, true, false), 0) << Text;
  }
}

TEST(MimeDates, WeekDayIndexAndMonthNumbers) {
  // Arguments are year, month, weekday from Sunday as 0, and which occurrence; the result is the
  // day of the month. Occurrence 5 means the last one if there is no fifth: the Sundays of March
  // 2013 end on the 31st, the Fridays of February 2024 on the 23rd.
  EXPECT_EQ(GetWeekDayIndex(2013, 3, 0, 5), 31);
  EXPECT_EQ(GetWeekDayIndex(2013, 10, 0, 1), 6);
  EXPECT_EQ(GetWeekDayIndex(2024, 2, 4, 5), 29);  // 2024-02 has five Thursdays
  EXPECT_EQ(GetWeekDayIndex(2024, 2, 5, 5), 23);  // but four Fridays: the last
  // A month of 13, a weekday of 7 or an occurrence of 0 falls back to day 1.
  EXPECT_EQ(GetWeekDayIndex(2024, 13, 0, 1), 1);
  EXPECT_EQ(GetWeekDayIndex(2024, 1, 7, 1), 1);
  EXPECT_EQ(GetWeekDayIndex(2024, 1, 0, 0), 1);
  EXPECT_EQ(GetMonthNumber("dec", 0), 12);
  EXPECT_EQ(GetMonthNumber("JAN", 0), 1);
  // The second argument is returned when the name is not a three-letter month; case does not
  // matter, but a full name does not match.
  EXPECT_EQ(GetMonthNumber("December", 7), 7);
  EXPECT_EQ(GetMonthNumber("", 7), 7);
}

TEST(MimeDates, UTCWritesPlusZero) {
  TZoneGuard Zone("UTC");
  EXPECT_EQ(GetZoneCode(), "+0000");
  EXPECT_EQ(GetZoneTime(0), 0);
  EXPECT_EQ(GetRFC822DateTime(At(2024, 7, 1, 12)), "Mon, 01 Jul 2024 12:00:00 +0000");
  const std::string Now = GetCurrentRFC822Date(false, false);
  // Six characters: the separating space and the five of the offset.
  EXPECT_EQ(Now.substr(Now.size() - 6), " +0000");
}

// The zone written and applied is the one in force on the date itself,
// on both sides of each daylight-saving change.
TEST(MimeDates, ZoneInForceOnTheDate) {
  struct {
    const char* Zone;
    TDateTime Local;
    const char* Text;
    TDateTime GMT;
  } Cases[] = {
      {"Europe/Berlin", At(2024, 3, 31, 1, 30), "Sun, 31 Mar 2024 01:30:00 +0100", At(2024, 3, 31, 0, 30)},
      {"Europe/Berlin", At(2024, 3, 31, 3, 30), "Sun, 31 Mar 2024 03:30:00 +0200", At(2024, 3, 31, 1, 30)},
      {"Europe/Berlin", At(2024, 10, 27, 1, 30), "Sun, 27 Oct 2024 01:30:00 +0200", At(2024, 10, 26, 23, 30)},
      {"Europe/Berlin", At(2024, 10, 27, 3, 30), "Sun, 27 Oct 2024 03:30:00 +0100", At(2024, 10, 27, 2, 30)},
      {"Europe/Berlin", At(2024, 7, 1, 12), "Mon, 01 Jul 2024 12:00:00 +0200", At(2024, 7, 1, 10)},
      {"Europe/Berlin", At(2024, 12, 1, 12), "Sun, 01 Dec 2024 12:00:00 +0100", At(2024, 12, 1, 11)},
      {"America/New_York", At(2024, 3, 10, 1, 30), "Sun, 10 Mar 2024 01:30:00 -0500", At(2024, 3, 10, 6, 30)},
      {"America/New_York", At(2024, 3, 10, 3, 30), "Sun, 10 Mar 2024 03:30:00 -0400", At(2024, 3, 10, 7, 30)},
      {"America/New_York", At(2024, 11, 3, 0, 30), "Sun, 03 Nov 2024 00:30:00 -0400", At(2024, 11, 3, 4, 30)},
      {"America/New_York", At(2024, 11, 3, 2, 30), "Sun, 03 Nov 2024 02:30:00 -0500", At(2024, 11, 3, 7, 30)},
      {"America/New_York", At(2024, 7, 1, 12), "Mon, 01 Jul 2024 12:00:00 -0400", At(2024, 7, 1, 16)},
      {"Australia/Sydney", At(2024, 4, 7, 1, 30), "Sun, 07 Apr 2024 01:30:00 +1100", At(2024, 4, 6, 14, 30)},
      {"Australia/Sydney", At(2024, 4, 7, 3, 30), "Sun, 07 Apr 2024 03:30:00 +1000", At(2024, 4, 6, 17, 30)},
      {"Australia/Sydney", At(2024, 10, 6, 1, 30), "Sun, 06 Oct 2024 01:30:00 +1000", At(2024, 10, 5, 15, 30)},
      {"Australia/Sydney", At(2024, 10, 6, 3, 30), "Sun, 06 Oct 2024 03:30:00 +1100", At(2024, 10, 5, 16, 30)},
      {"Australia/Sydney", At(2024, 1, 15, 12), "Mon, 15 Jan 2024 12:00:00 +1100", At(2024, 1, 15, 1)},
      {"Australia/Sydney", At(2024, 7, 15, 12), "Mon, 15 Jul 2024 12:00:00 +1000", At(2024, 7, 15, 2)},
      {"UTC", At(2024, 7, 1, 12), "Mon, 01 Jul 2024 12:00:00 +0000", At(2024, 7, 1, 12)},
  };
  // Each case goes through formatting, conversion to GMT and back, and parsing with both settings
  // of the last flag, which turns the GMT result into local time. Berlin's 01:30 +0200 on 27
  // October is 23:30 GMT the day before. The local times stay clear of the hour that is skipped or
  // repeated at a change, where the way back would not be unique.
  for (const auto& C : Cases) {
    // Lives for one iteration, so the previous TZ is restored before the next case sets its own.
    TZoneGuard Zone(C.Zone);
    SCOPED_TRACE(std::string(C.Zone) + " " + C.Text);
    EXPECT_EQ(GetRFC822DateTime(C.Local), C.Text);
    TDateTime D = C.Local;
    // Both conversions change their argument in place, so the second starts from the result of the
    // first.
    DateTimeToGMTTime(D);
    EXPECT_EQ(Show(D), Show(C.GMT));
    DateTimeFromGMTTime(D);
    EXPECT_EQ(Show(D), Show(C.Local));
    EXPECT_EQ(Show(ParseRFC822DateToDateTime(C.Text, true, false)), Show(C.GMT));
    EXPECT_EQ(Show(ParseRFC822DateToDateTime(C.Text, true, true)), Show(C.Local));
  }
  // 0 stands for "no date" and must not be shifted by an offset in either direction, or it would
  // turn into a real moment.
  TDateTime Zero = 0;
  DateTimeToGMTTime(Zero);
  EXPECT_EQ(Zero, 0);
  DateTimeFromGMTTime(Zero);
  EXPECT_EQ(Zero, 0);
}

TEST(MimeDates, MessageDateIsLocalFileDate) {
  TZoneGuard Zone("Europe/Berlin");
  const std::string Name =
      (std::filesystem::temp_directory_path() / ("mimedates_" + std::to_string(getpid()) + ".eml")).string();
  {
    // The inner scope closes the stream, so the whole message is on disk before it is read.
    std::ofstream F(Name, std::ios::binary);
    F << "Subject: x\r\nDate: Mon, 01 Jul 2024 12:00:00 +0000\r\nDate: Sun, 01 Dec 2024 12:00:00 +0000\r\n\r\nb\r\n";
  }
  // The first Date header counts: 12:00 GMT on 1 July is 14:00 in Berlin's summer time. The second
  // header would have given 1 December.
  EXPECT_EQ(GetMessageDate(Name), rtl::DateTimeToFileDate(At(2024, 7, 1, 14)));
  std::filesystem::remove(Name);
  // A file that does not exist gives 0.
  EXPECT_EQ(GetMessageDate(Name), 0);
}

}  // namespace
