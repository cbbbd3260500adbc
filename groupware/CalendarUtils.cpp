// Recurrence date tests of groupware events.

#include "groupware/CalendarUtils.h"

#include <cmath>
#include <cstdlib>

#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/DateUtils.h"

namespace CalendarUtils {

namespace {

// Day numbers of 0001-01-01 and 9999-12-31: the range of valid dates.
constexpr double kFirstValidDate = -693593.0;
// The time of day may lie anywhere in this last day, so ValidDate tests against the next whole
// number instead of this one.
constexpr double kLastValidDate = 2958465.0;

// NaN and infinities are refused first, since the day-number routines called later need a real
// date.
bool ValidDate(double D) { return std::isfinite(D) && D >= kFirstValidDate && D < kLastValidDate + 1.0; }

// 0 Sunday .. 6 Saturday.
int WeekDay(double D) { return rtl::DayOfWeek(D) - 1; }

bool WeekDayIn(uint32_t Set, int WD) { return (Set >> WD) & 1u; }

// The month-group test: whether day CD of the month is a selected weekday
// of the |I|-th group (counted from the month's end for I < 0).
bool MonthGroupMatches(int CY, int CM, int CD, int32_t I, uint32_t Set) {
  // Example: a month begins on a Wednesday and Set holds Monday and Tuesday. Day 6 opens group 1,
  // day 7 belongs to it, and day 13, seven days after day 6, opens group 2. So day 7 matches I = 1
  // and day 13 matches I = 2.
  const int Last = rtl::DaysInAMonth(CY, CM);
  const double First = rtl::EncodeDate(CY, CM, 1);
  const int32_t Wanted = I < 0 ? -I : I;
  int32_t Count = 0;
  bool Due = true;
  int GroupStart = 0;
  const int Step = I > 0 ? 1 : -1;
  // The walk runs from the month's near end to CD and stops there, because days beyond CD cannot
  // change its group number.
  for (int D = I > 0 ? 1 : Last; I > 0 ? D <= CD : D >= CD; D += Step) {
    if (!WeekDayIn(Set, WeekDay(First + D - 1))) continue;
    if (!Due && std::abs(D - GroupStart) >= 7) Due = true;
    if (Due) {
      ++Count;
      GroupStart = D;
      Due = false;
    }
    // Unselected weekdays were skipped above, so CD must itself be a selected day to match. An
    // empty Set matches no day.
    if (D == CD && Count == Wanted) return true;
  }
  return false;
}

}  // namespace

bool IsDateRecurrenceCore(double EventStart, double DateCheck, int32_t NDay, int32_t NDayOfWeek, int32_t NWeek,
                          int32_t NWeekOfMonth, int32_t NMonth, int32_t NMonthOfYear, int32_t NYear) {
  if (!ValidDate(EventStart) || !ValidDate(DateCheck)) return false;
  bool CheckDay = true, CheckMonth = true;
  // A weekly rule without weekdays repeats on the event's own weekday.
  if (NWeek > 0 && NDayOfWeek == 0) NDayOfWeek = 1 << WeekDay(EventStart);
  if (EventStart > DateCheck) return false;
  bool B = true;
  int EY = 0, EM = 0, ED = 0, CY = 0, CM = 0, CD = 0;
  rtl::DecodeDate(EventStart, EY, EM, ED);
  rtl::DecodeDate(DateCheck, CY, CM, CD);
  const int EDW = WeekDay(EventStart), CDW = WeekDay(DateCheck);
  if (NYear > 0 && (CY - EY) % NYear != 0) B = false;
  if (NMonth > 0) {
    CheckMonth = false;
    // Example: November to February of the next year gives -9 + 12 = 3 months, which fits an
    // interval of 3 but not of 2.
    if (((CM - EM) + 12 * (CY - EY)) % NMonth != 0) B = false;
  }
  if (NMonthOfYear != 0) {
    CheckMonth = false;
    if (CM != (NMonthOfYear > 0 ? NMonthOfYear : NMonthOfYear + 13)) B = false;
  }
  if (NWeek > 0) {
    CheckMonth = false;
    // Taking off each date's weekday compares the Sundays of both weeks. From a Wednesday (3) to
    // the next Monday (1) is 5 days: 5 - 1 + 3 = 7, one week on.
    const int64_t Days = static_cast<int64_t>(std::trunc(DateCheck - EventStart - CDW + EDW));
    const uint16_t W = static_cast<uint16_t>(Days / 7);
    if (W % NWeek != 0) B = false;
  }
  const bool MonthGroup = NWeekOfMonth != 0;
  if (MonthGroup) {
    if (!MonthGroupMatches(CY, CM, CD, NWeekOfMonth, static_cast<uint32_t>(NDayOfWeek))) B = false;
    CheckDay = false;
    CheckMonth = false;
  }
  if (NDay > 0) {
    CheckDay = false;
    CheckMonth = false;
    if (NMonth == 0) {
      if (static_cast<int64_t>(std::trunc(DateCheck - EventStart)) % NDay != 0) B = false;
    } else {
      const int Last = rtl::DaysInAMonth(CY, CM);
      // With NDay 31, April matches on day 30.
      if (CD != (NDay > Last ? Last : NDay)) B = false;
    }
  }
  if (NDayOfWeek != 0 && !MonthGroup) {
    CheckDay = false;
    CheckMonth = false;
    if (NDayOfWeek > 0) {
      if (!WeekDayIn(static_cast<uint32_t>(NDayOfWeek) & 0x7Fu, CDW)) B = false;
    } else if (CDW != NDayOfWeek + 7) {
      B = false;
    }
  }
  // When no field has settled the day or month, the event's own must match. A purely monthly rule
  // from the 31st therefore skips shorter months, unlike NDay 31.
  if (CheckDay && ED != CD) B = false;
  if (CheckMonth && EM != CM) B = false;
  return B;
}

int32_t GetDateRecurrenceEndDate(double EventStart, double EventEnd, int32_t NOccurences, int32_t NDay,
                                 int32_t NDayOfWeek, int32_t NWeek, int32_t NWeekOfMonth, int32_t NMonth,
                                 int32_t NMonthOfYear, int32_t NYear) {
  if (!ValidDate(EventStart) || !ValidDate(EventEnd)) return 0;
  const int32_t Result = SystemUnit::GregorianToJD(EventEnd);
  const double First = std::trunc(EventStart);
  const double Last = std::trunc(EventEnd);
  int32_t Count = 0;
  for (double D = First; D <= Last; D += 1.0) {
    // The whole-day First is passed so that the event's time of day does not exclude its first
    // day.
    if (!IsDateRecurrenceCore(First, D, NDay, NDayOfWeek, NWeek, NWeekOfMonth, NMonth, NMonthOfYear, NYear))
      continue;
    // The count is raised before the test, so an NOccurences of 0 returns at the first match.
    ++Count;
    if (Count >= NOccurences) return SystemUnit::GregorianToJD(D);
  }
  return Result;
}

}  // namespace CalendarUtils
