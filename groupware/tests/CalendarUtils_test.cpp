// Recurrence date tests: whether a date is an occurrence of a series, and
// the day of its n-th occurrence.

#include <gtest/gtest.h>

#include "Components/Lib/SystemUnit.h"
#include "groupware/CalendarUtils.h"
#include "platform/rtl/DateUtils.h"

namespace {

using CalendarUtils::GetDateRecurrenceEndDate;
using CalendarUtils::IsDateRecurrenceCore;

// Day number of the date plus the time of day as a fraction of a day: 10:00 adds 600 / 1440.0 =
// 0.4167. The divisor must be a double, since an integer division would turn every time below
// 24:00 into 0.
double D(int Y, int M, int Day, int H = 0, int Min = 0) {
  return rtl::EncodeDate(Y, M, Day) + (H * 60 + Min) / 1440.0;
}

// Weekday bits.
constexpr int32_t Sun = 1, Mon = 2, Tue = 4, Wed = 8, Thu = 16, Fri = 32, Sat = 64;

// One row of the occurrence table. Rows are filled by position and the loop hands the fields on in
// the same order as the parameters of IsDateRecurrenceCore, so moving or inserting a field
// silently changes the meaning of the rows.
struct Case {
  const char* Name;
  double Start, Check;
  // A 0 leaves a field unset. NDay has two uses: an interval in days when it stands alone, and a
  // day of the month once NMonth is set. NDayOfWeek is a mask of the weekday bits, or a negative
  // code for a single weekday, and NWeekOfMonth counts from the end of the month when negative.
  int32_t NDay, NDayOfWeek, NWeek, NWeekOfMonth, NMonth, NMonthOfYear, NYear;
  bool Expected;
};

TEST(CalendarUtils, OccurrenceTable) {
  // Some rows rest on arithmetic. From 10:00 on 1 January to midnight of the 3rd is 1.58 days, cut
  // to 1, so an interval of 2 misses; noon gives 2.08 and hits. Day 31 falls back to the last day
  // of shorter months. Weeks begin on Sunday: after Saturday 6 January, the 7th is already in the
  // skipped week and the 14th is in the next active one. Groups counted from the end take seven
  // days, so in May 2024 the last is 25 to 31 and the 24th belongs to the second-last.
  const Case Cases[] = {
      // Daily every 2 days from 10:00: the day difference is truncated.
      {"daily2 same day later", D(2024, 1, 1, 10), D(2024, 1, 1, 12), 2, 0, 0, 0, 0, 0, 0, true},
      {"daily2 midnight of day 2 is 1d14h", D(2024, 1, 1, 10), D(2024, 1, 3), 2, 0, 0, 0, 0, 0, 0, false},
      {"daily2 day 2 at noon", D(2024, 1, 1, 10), D(2024, 1, 3, 12), 2, 0, 0, 0, 0, 0, 0, true},
      {"daily2 day 3", D(2024, 1, 1, 10), D(2024, 1, 4, 12), 2, 0, 0, 0, 0, 0, 0, false},
      {"earlier on the start day", D(2024, 1, 1, 10), D(2024, 1, 1, 9), 1, 0, 0, 0, 0, 0, 0, false},
      {"before the start", D(2024, 1, 10), D(2024, 1, 1), 1, 0, 0, 0, 0, 0, 0, false},
      // Yearly on the event's date.
      {"yearly same date", D(2020, 3, 15), D(2027, 3, 15), 0, 0, 0, 0, 0, 0, 1, true},
      {"yearly other day", D(2020, 3, 15), D(2027, 3, 16), 0, 0, 0, 0, 0, 0, 1, false},
      {"yearly other month", D(2020, 3, 15), D(2027, 4, 15), 0, 0, 0, 0, 0, 0, 1, false},
      {"every 2 years odd year", D(2020, 3, 15), D(2021, 3, 15), 0, 0, 0, 0, 0, 0, 2, false},
      {"leap day yearly in a leap year", D(2020, 2, 29), D(2024, 2, 29), 0, 0, 0, 0, 0, 0, 1, true},
      // Monthly on day 31.
      {"day31 Jan", D(2024, 1, 31), D(2024, 1, 31), 31, 0, 0, 0, 1, 0, 0, true},
      {"day31 Feb leap", D(2024, 1, 31), D(2024, 2, 29), 31, 0, 0, 0, 1, 0, 0, true},
      {"day31 Feb 28 leap", D(2024, 1, 31), D(2024, 2, 28), 31, 0, 0, 0, 1, 0, 0, false},
      {"day31 Feb 28 common", D(2025, 1, 31), D(2025, 2, 28), 31, 0, 0, 0, 1, 0, 0, true},
      {"day31 Mar", D(2024, 1, 31), D(2024, 3, 31), 31, 0, 0, 0, 1, 0, 0, true},
      {"day31 Apr 30", D(2024, 1, 31), D(2024, 4, 30), 31, 0, 0, 0, 1, 0, 0, true},
      {"day31 Apr 29", D(2024, 1, 31), D(2024, 4, 29), 31, 0, 0, 0, 1, 0, 0, false},
      {"day31 Feb 1900 not leap", D(1900, 1, 31), D(1900, 2, 28), 31, 0, 0, 0, 1, 0, 0, true},
      {"every 3 months off month", D(2024, 1, 10), D(2024, 2, 10), 10, 0, 0, 0, 3, 0, 0, false},
      {"every 3 months across the year", D(2024, 11, 10), D(2025, 2, 10), 10, 0, 0, 0, 3, 0, 0, true},
      // Weekly on Mondays and Wednesdays every 2 weeks; 2024-01-01 is a Monday.
      {"wk2 first Monday", D(2024, 1, 1), D(2024, 1, 1), 0, Mon | Wed, 2, 0, 0, 0, 0, true},
      {"wk2 first Wednesday", D(2024, 1, 1), D(2024, 1, 3), 0, Mon | Wed, 2, 0, 0, 0, 0, true},
      {"wk2 Tuesday", D(2024, 1, 1), D(2024, 1, 2), 0, Mon | Wed, 2, 0, 0, 0, 0, false},
      {"wk2 off week Monday", D(2024, 1, 1), D(2024, 1, 8), 0, Mon | Wed, 2, 0, 0, 0, 0, false},
      {"wk2 third week Wednesday", D(2024, 1, 1), D(2024, 1, 17), 0, Mon | Wed, 2, 0, 0, 0, 0, true},
      {"weekly no days: start weekday", D(2024, 1, 3), D(2024, 1, 10), 0, 0, 1, 0, 0, 0, 0, true},
      {"weekly no days: other weekday", D(2024, 1, 3), D(2024, 1, 11), 0, 0, 1, 0, 0, 0, 0, false},
      {"weekly Sunday starts a new week", D(2024, 1, 6), D(2024, 1, 7), 0, Sat | Sun, 2, 0, 0, 0, 0, false},
      {"weekly Saturday+Sunday two weeks on", D(2024, 1, 6), D(2024, 1, 14), 0, Sat | Sun, 2, 0, 0, 0, 0, true},
      // Month groups: second Tuesday; last weekday group.
      {"2nd Tuesday", D(2024, 1, 1), D(2024, 3, 12), 0, Tue, 0, 2, 1, 0, 0, true},
      {"1st Tuesday is not 2nd", D(2024, 1, 1), D(2024, 3, 5), 0, Tue, 0, 2, 1, 0, 0, false},
      {"last Friday", D(2024, 1, 1), D(2024, 5, 31), 0, Fri, 0, -1, 1, 0, 0, true},
      {"second-last Friday", D(2024, 1, 1), D(2024, 5, 24), 0, Fri, 0, -2, 1, 0, 0, true},
      {"last weekday group Mon", D(2024, 1, 1), D(2024, 5, 27), 0, Mon | Tue | Wed | Thu | Fri, 0, -1, 1, 0, 0,
       true},
      {"last weekday group not the Saturday", D(2024, 1, 1), D(2024, 5, 25), 0, Mon | Tue | Wed | Thu | Fri, 0,
       -1, 1, 0, 0, false},
      {"before the last group", D(2024, 1, 1), D(2024, 5, 24), 0, Mon | Tue | Wed | Thu | Fri, 0, -1, 1, 0, 0,
       false},
      {"negative weekday as a month-group mask selects all", D(2024, 1, 1), D(2024, 5, 26), 0, -1, 0, -1, 1, 0, 0,
       true},
      {"3rd Thursday of November yearly", D(2020, 11, 19), D(2024, 11, 21), 0, Thu, 0, 3, 0, 11, 1, true},
      {"3rd Thursday in the wrong month", D(2020, 11, 19), D(2024, 10, 17), 0, Thu, 0, 3, 0, 11, 1, false},
      // Single weekday coded negatively; month coded negatively.
      {"weekday -6 is Monday", D(2024, 1, 1), D(2024, 1, 15), 0, -6, 0, 0, 0, 0, 0, true},
      {"weekday -6 not Tuesday", D(2024, 1, 1), D(2024, 1, 16), 0, -6, 0, 0, 0, 0, 0, false},
      {"month -12 is January", D(2020, 1, 5), D(2024, 1, 5), 5, 0, 0, 0, 1, -12, 1, true},
      {"month -12 not February", D(2020, 1, 5), D(2024, 2, 5), 5, 0, 0, 0, 1, -12, 1, false},
      // Plain defaults: the event's day and month.
      {"no fields: same day of month and month", D(2020, 6, 1), D(2023, 6, 1), 0, 0, 0, 0, 0, 0, 0, true},
      {"no fields: other month", D(2020, 6, 1), D(2023, 7, 1), 0, 0, 0, 0, 0, 0, 0, false},
      // Invalid dates.
      {"invalid check date", D(2020, 6, 1), 1e12, 1, 0, 0, 0, 0, 0, 0, false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const Case& C : Cases)
    EXPECT_EQ(IsDateRecurrenceCore(C.Start, C.Check, C.NDay, C.NDayOfWeek, C.NWeek, C.NWeekOfMonth, C.NMonth,
                                   C.NMonthOfYear, C.NYear),
              C.Expected)
        << C.Name;
}

// After the start, the end of the span and the wanted count come the same seven recurrence fields
// as in the table above, from NDay to NYear. The result is a day number without a time, so
// expected values can be built from midnight although some series start at 09:00.
TEST(CalendarUtils, EndDateOfOccurrenceCount) {
  // The daily series falls on 1, 2 and 3 January, so its third occurrence is this Wednesday. The
  // local name hides the weekday bit Wed inside this test, which is why the fortnightly case below
  // spells its mask as 2 | 8.
  const int32_t Wed = SystemUnit::GregorianToJD(D(2024, 1, 3));
  // Three occurrences of a daily event starting on Monday 2024-01-01.
  EXPECT_EQ(GetDateRecurrenceEndDate(D(2024, 1, 1, 9), D(2030, 1, 1), 3, 1, 0, 0, 0, 0, 0, 0), Wed);
  // 0 or less: the first occurrence.
  EXPECT_EQ(GetDateRecurrenceEndDate(D(2024, 1, 1, 9), D(2030, 1, 1), 0, 1, 0, 0, 0, 0, 0, 0),
            SystemUnit::GregorianToJD(D(2024, 1, 1)));
  // Fewer occurrences than asked inside the span: the end's day.
  EXPECT_EQ(GetDateRecurrenceEndDate(D(2024, 1, 1), D(2024, 1, 10), 30, 1, 0, 0, 0, 0, 0, 0),
            SystemUnit::GregorianToJD(D(2024, 1, 10)));
  // Fourth Monday/Wednesday of a fortnightly series: Mon 1, Wed 3, Mon 15, Wed 17.
  EXPECT_EQ(GetDateRecurrenceEndDate(D(2024, 1, 1), D(2025, 1, 1), 4, 0, 2 | 8, 2, 0, 0, 0, 0),
            SystemUnit::GregorianToJD(D(2024, 1, 17)));
  // Monthly on the 31st, 3 occurrences: Jan 31, Feb 29, Mar 31.
  EXPECT_EQ(GetDateRecurrenceEndDate(D(2024, 1, 31), D(2025, 1, 1), 3, 31, 0, 0, 0, 1, 0, 0),
            SystemUnit::GregorianToJD(D(2024, 3, 31)));
  // A span that ends in no valid date answers 0 rather than running on.
  EXPECT_EQ(GetDateRecurrenceEndDate(D(2024, 1, 1), 1e300, 3, 1, 0, 0, 0, 0, 0, 0), 0);
}

}  // namespace
