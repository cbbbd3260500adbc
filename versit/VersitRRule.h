#pragma once
// VersitRRule: a recurrence rule in full (every part of an iCalendar RRULE:
// FREQ, INTERVAL, COUNT, UNTIL, the BYxxx lists, WKST, RSCALE, SKIP) and its
// expansion into occurrences as RFC 5545 section 3.3.10 defines it. The
// `TvRecurrence` record of the versit objects holds only what the event
// rows hold; this module is what a kept rule (and a time-zone observance)
// is expanded with.
//
// Times are wall-clock date-times (days since 1899-12-30, seconds kept) of
// one zone; the expansion knows nothing of zones: the caller converts.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace VersitRRule {

using AnsiString = std::string;

/// Most periods (years, months, ... seconds) one expansion walks without
/// finding an occurrence before it gives up (a rule that can never match,
/// BYMONTHDAY=31;BYMONTH=2, ends there).
inline constexpr int64_t kMaxEmptyPeriods = 100000;
/// Most list entries one BYxxx part keeps.
inline constexpr size_t kMaxListEntries = 400;

enum TFrequency : uint8_t { frNone, frSecondly, frMinutely, frHourly, frDaily, frWeekly, frMonthly, frYearly };

/// One weekday of BYDAY: Ordinal 0 for every such weekday, else the n-th
/// (negative: from the end); WeekDay 0 Sunday .. 6 Saturday.
struct TWeekDayNum {
  int Ordinal = 0;
  int WeekDay = 0;
  bool operator==(const TWeekDayNum&) const = default;
};

/// A rule as read; parts not given are empty (Count 0, Until empty).
struct TRRule {
  TFrequency Freq = frNone;
  int32_t Interval = 1;
  int32_t Count = 0;
  AnsiString Until;  ///< the UNTIL value as written (a date or date-time)
  std::vector<int> BySecond, ByMinute, ByHour, ByMonthDay, ByYearDay, ByWeekNo, ByMonth, BySetPos;
  std::vector<TWeekDayNum> ByDay;
  int WeekStart = 1;  ///< WKST, 0 Sunday .. 6 Saturday (Monday when absent)
  bool HasWeekStart = false;
  AnsiString RScale, Skip;
  /// Parts no other field holds (X-NAME=value), upper-case names, in order.
  std::vector<std::pair<AnsiString, AnsiString>> Other;
};

/// Reads RRULE text (parts separated by ';', names without regard to
/// case). False, with R left as far as it was read, when FREQ is missing or
/// unknown or a number or weekday cannot be read.
bool ParseRRule(std::string_view Text, TRRule& R);
/// The rule in a normalised form: FREQ first, then INTERVAL (only when not
/// 1), COUNT, UNTIL, BYSECOND .. BYSETPOS in the order of RFC 5545, WKST
/// (only when given), RSCALE, SKIP and the other parts; lists as read.
AnsiString FormatRRule(const TRRule& R);

/// The rule in the vCalendar 1.0 form ("D1 #0", "W2 TU TH #5", "MP1 1+ MO
/// 3+ MO 20240630T000000Z", "MD1 1 15 1-", "YM1 1 7 #4", "YD1 100 #0") where
/// that grammar can say it (one list of the frequency's own kind, no
/// times, set positions, week numbers or other parts); false otherwise.
bool FormatRRule10(const TRRule& R, AnsiString& Text);

/// The UNTIL value as a wall-clock date-time; *UTC set when it ends in Z,
/// *DateOnly when it is a date (the end of that day is meant). 0 when
/// absent or unreadable.
double RRuleUntil(const TRRule& R, bool* UTC = nullptr, bool* DateOnly = nullptr);

/// Calls Emit for every occurrence of R from Start (the rule's DTSTART,
/// wall-clock, itself the first occurrence when it matches the rule) in
/// ascending order, until COUNT is reached, past Until (inclusive; 0 for
/// none, already in Start's wall clock), past End (0 for none: then COUNT
/// or Until must bound the rule, or MaxOccurrences does), or until Emit
/// answers false. Start counts for COUNT as RFC 5545 says: only when it
/// matches the rule. Occurrences before From (wall clock; 0 for none) are
/// not emitted and do not count for MaxOccurrences (they do for COUNT); a
/// rule without COUNT starts its walk near From, so a far From is quick.
/// Answers the number of occurrences emitted.
size_t ExpandRRule(const TRRule& R, double Start, double Until, double End, size_t MaxOccurrences,
                   const std::function<bool(double)>& Emit, double From = 0);

/// The last occurrence of R from Start that is at or before Moment (wall
/// clock; 0 when none); a yearly, monthly, weekly or daily rule without
/// COUNT starts its walk near Moment, so the answer is fast for far dates.
double LastOccurrenceAtOrBefore(const TRRule& R, double Start, double Until, double Moment);

}  // namespace VersitRRule
