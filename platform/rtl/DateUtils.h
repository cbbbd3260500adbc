#pragma once
// Run-time layer: `TDateTime` arithmetic. A date-time is a double counting
// days since 1899-12-30 00:00, the time of day as the fraction.

#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {

using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;
/// Days between 1899-12-30 and 1970-01-01.
constexpr double UnixDateDelta = 25569.0;

bool IsLeapYear(int Year);
int DaysInAMonth(int Year, int Month);
/// False (and Result 0) for an impossible date or time.
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result);
bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result);
/// Like the Try forms, returning 0 for impossible values (never raises).
TDateTime EncodeDate(int Year, int Month, int Day);
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);
void DecodeDate(TDateTime D, int& Year, int& Month, int& Day);
void DecodeTime(TDateTime D, int& Hour, int& Min, int& Sec, int& MSec);
/// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime D);

/// Local time now / the date part of it / UTC now. All three read the one
/// wall clock below.
TDateTime Now();
TDateTime Date();
TDateTime NowUTC();

/// A replacement wall clock: answers the UTC instant now.
using TClockSource = TDateTime (*)();
/// Puts Source behind `Now`, `Date` and `NowUTC` (local time is its UTC
/// instant plus the zone offset in force then); nullptr restores the system
/// clock. Returns the source in use before. For tests.
TClockSource SetClockSource(TClockSource Source);
/// `DateTimeToFileDate(Now())`, worked out once a second on the system
/// clock (each call on a replacement clock).
int32_t NowFileDate();
/// Offset of local time from UTC at the given local time, in minutes.
int LocalUTCOffsetMinutes(TDateTime Local);
/// Offset of local time from UTC in force at the UTC instant UTC, in minutes.
int UTCOffsetMinutesAt(TDateTime UTC);

TDateTime UnixToDateTime(int64_t Seconds);
int64_t DateTimeToUnix(TDateTime D);

/// The run-time date-time patterns: yyyy yy m mm mmm mmmm d dd ddd dddd
/// h hh n nn s ss z zzz am/pm a/p, "m" after an hour meaning minutes,
/// "/" and ":" as the date and time separators, quoted text copied as it is,
/// "c" for the short date and long time. Month and day names are English.
std::string FormatDateTime(std::string_view Pattern, TDateTime D);

}  // namespace rtl
