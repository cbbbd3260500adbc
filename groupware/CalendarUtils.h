#pragma once
// CalendarUtils: date tests of recurring groupware events over the numeric
// recurrence fields the event tables store. Both routines are pure
// functions of their arguments and never raise.
//
// Dates are date-time values (whole part the day, fraction the time of
// day). Weekdays are numbered 0 (Sunday) to 6 (Saturday); a weekday set is
// a bit mask, bit 0 Sunday up to bit 6 Saturday. Each recurrence field is 0
// when not used:
// - NDay: with a monthly interval the day of the month (a day beyond the
//   month's length is its last day), without one an interval in days;
// - NDayOfWeek: positive a weekday set; negative one weekday coded as
//   weekday - 7 (-7 Sunday .. -1 Saturday);
// - NWeek: interval in weeks (Sunday-based weeks);
// - NWeekOfMonth: n > 0 the n-th group of selected weekdays counted from the
//   start of the month, -n counted from its end (a group is a run of
//   selected weekdays spanning a selected day and the next six days);
// - NMonth: interval in months;
// - NMonthOfYear: 1..12 the month; negative the month coded as month - 13;
// - NYear: interval in years.

#include <cstdint>

namespace CalendarUtils {

/// Whether a recurrence of the event starting at EventStart falls on
/// DateCheck. False when DateCheck is earlier than EventStart (time of day
/// included) or either date is not a valid date.
bool IsDateRecurrenceCore(double EventStart, double DateCheck, int32_t NDay, int32_t NDayOfWeek, int32_t NWeek,
                          int32_t NWeekOfMonth, int32_t NMonth, int32_t NMonthOfYear, int32_t NYear);

/// Julian day number of the NOccurences-th occurrence counted day by day
/// from the day of EventStart to the day of EventEnd (NOccurences of 0 or
/// less: the first occurrence); the Julian day of EventEnd when the span
/// holds fewer occurrences.
int32_t GetDateRecurrenceEndDate(double EventStart, double EventEnd, int32_t NOccurences, int32_t NDay,
                                 int32_t NDayOfWeek, int32_t NWeek, int32_t NWeekOfMonth, int32_t NMonth,
                                 int32_t NMonthOfYear, int32_t NYear);

}  // namespace CalendarUtils
