#include "platform/rtl/DateUtils.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <sys/time.h>

#include "platform/rtl/FileSystem.h"

namespace rtl {

namespace {

constexpr const char* kShortMonth[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonth[12] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kShortDay[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDay[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Days from 0001-01-01 to the given date (proleptic Gregorian), the
// run time's own count.
int64_t DaysFromCivil(int y, int m, int d) {
  static const int cum[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int64_t days = cum[m - 1] + d;
  if (m > 2 && IsLeapYear(y)) ++days;
  const int64_t py = y - 1;
  return py * 365 + py / 4 - py / 100 + py / 400 + days;
}

constexpr int64_t kDateDelta = 693594;  // the day count of 1899-12-30

// Splits into whole milliseconds of the day and the day number, with the
// run time's rule that negative dates keep a positive time fraction.
void SplitDateTime(TDateTime D, int64_t& Day, int64_t& MSecs) {
  if (!std::isfinite(D)) {
    Day = 0;
    MSecs = 0;
    return;
  }
  int64_t total = static_cast<int64_t>(std::llround(D * MSecsPerDay));
  Day = total / 86400000;
  MSecs = total % 86400000;
  if (MSecs < 0) MSecs = -MSecs;  // time part of a negative date counts forward
}

void Pad(std::string& out, int v, int width) {
  const std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) out.append(static_cast<size_t>(width) - s.size(), '0');
  out += s;
}

}  // namespace

bool IsLeapYear(int Year) { return (Year % 4 == 0) && ((Year % 100 != 0) || (Year % 400 == 0)); }

int DaysInAMonth(int Year, int Month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Month < 1 || Month > 12) return 0;
  return kDays[Month - 1] + (Month == 2 && IsLeapYear(Year) ? 1 : 0);
}

bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result) {
  Result = 0;
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > DaysInAMonth(Year, Month)) return false;
  Result = static_cast<double>(DaysFromCivil(Year, Month, Day) - kDateDelta);
  return true;
}

bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result) {
  Result = 0;
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 || MSec > 999) return false;
  Result = (Hour * 3600000.0 + Min * 60000.0 + Sec * 1000.0 + MSec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int Year, int Month, int Day) {
  TDateTime r;
  TryEncodeDate(Year, Month, Day, r);
  return r;
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec) {
  TDateTime r;
  TryEncodeTime(Hour, Min, Sec, MSec, r);
  return r;
}

void DecodeDate(TDateTime D, int& Year, int& Month, int& Day) {
  int64_t day, ms;
  SplitDateTime(D, day, ms);
  // Civil-from-days (H. Hinnant's algorithm) on days since 1970-01-01.
  int64_t z = day - 25569 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  Year = static_cast<int>(y);
  Month = static_cast<int>(m);
  Day = static_cast<int>(d);
}

void DecodeTime(TDateTime D, int& Hour, int& Min, int& Sec, int& MSec) {
  int64_t day, ms;
  SplitDateTime(D, day, ms);
  Hour = static_cast<int>(ms / 3600000);
  Min = static_cast<int>(ms / 60000 % 60);
  Sec = static_cast<int>(ms / 1000 % 60);
  MSec = static_cast<int>(ms % 1000);
}

int DayOfWeek(TDateTime D) {
  int64_t day, ms;
  SplitDateTime(D, day, ms);
  // 1899-12-30 was a Saturday (7).
  int64_t r = (day + 6) % 7;
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

TDateTime UnixToDateTime(int64_t Seconds) { return UnixDateDelta + static_cast<double>(Seconds) / SecsPerDay; }

int64_t DateTimeToUnix(TDateTime D) {
  return static_cast<int64_t>(std::llround((D - UnixDateDelta) * SecsPerDay));
}

namespace {
std::atomic<TClockSource> ClockSource{nullptr};
}

TClockSource SetClockSource(TClockSource Source) { return ClockSource.exchange(Source); }

TDateTime NowUTC() {
  if (const TClockSource Source = ClockSource.load()) return Source();
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return UnixDateDelta + (static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6) / SecsPerDay;
}

TDateTime Now() {
  if (const TClockSource Source = ClockSource.load()) {
    const TDateTime UTC = Source();
    return UTC + UTCOffsetMinutesAt(UTC) / 1440.0;
  }
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm lt{};
  time_t t = tv.tv_sec;
  localtime_r(&t, &lt);
  return UnixDateDelta + (static_cast<double>(tv.tv_sec + lt.tm_gmtoff) + tv.tv_usec / 1e6) / SecsPerDay;
}

TDateTime Date() { return std::floor(Now()); }

int32_t NowFileDate() {
  if (ClockSource.load()) return DateTimeToFileDate(Now());
  // The local time of one second of the system clock does not change.
  thread_local time_t Second = -1;
  thread_local int32_t Value = 0;
  const time_t S = ::time(nullptr);
  if (S != Second) {
    std::tm lt{};
    localtime_r(&S, &lt);
    Value = DateTimeToFileDate(UnixDateDelta + static_cast<double>(S + lt.tm_gmtoff) / SecsPerDay);
    Second = S;
  }
  return Value;
}

namespace {
/// Offset of local time from UTC in force at the Unix second T, in seconds
/// (0 when the time cannot be broken down).
int64_t OffsetSecondsAt(int64_t T) {
  const time_t t = static_cast<time_t>(T);
  std::tm lt{};
  return localtime_r(&t, &lt) ? static_cast<int64_t>(lt.tm_gmtoff) : int64_t(0);
}
}  // namespace

int LocalUTCOffsetMinutes(TDateTime Local) {
  // The moments whose local time is Local are found from the offsets in
  // force a day before and a day after (the zone's rules, read by
  // localtime_r; mktime would answer a repeated hour from the offset of
  // the time it was asked for last, so the same time could change its
  // moment from one call to the next). A local time the clocks go through
  // twice is the first of them, one they skip is read with the offset in
  // force before it, as calendars read them (RFC 5545, 3.3.5).
  const int64_t L = DateTimeToUnix(Local);  // (the wall time read as if it were UTC)
  // The offset in force a day before holds there unless the clocks moved
  // since; when they went back it is the first pass's. (Most times need
  // these two looks only.)
  const int64_t Before = OffsetSecondsAt(L - 86400);
  if (OffsetSecondsAt(L - Before) == Before) return static_cast<int>(Before / 60);
  // After a switch, the offset of the day after; a time the clocks skip
  // is read with the offset before it.
  int64_t Best = Before;
  bool Found = false;
  for (const int64_t O : {OffsetSecondsAt(L + 86400), OffsetSecondsAt(L - OffsetSecondsAt(L))}) {
    if (OffsetSecondsAt(L - O) != O || (Found && O <= Best)) continue;
    Best = O;  // (of two, the larger offset: the earlier moment)
    Found = true;
  }
  return static_cast<int>(Best / 60);
}

int UTCOffsetMinutesAt(TDateTime UTC) { return static_cast<int>(OffsetSecondsAt(DateTimeToUnix(UTC)) / 60); }

std::string FormatDateTime(std::string_view P, TDateTime D) {
  int y, mo, d, h, mi, s, ms;
  DecodeDate(D, y, mo, d);
  DecodeTime(D, h, mi, s, ms);
  std::string out;
  bool lastWasHour = false;
  // am/pm present anywhere switches hours to the 12-hour clock
  bool twelve = false;
  for (size_t k = 0; k + 1 < P.size(); ++k) {
    const char a = static_cast<char>(P[k] | 0x20);
    if ((a == 'a' && (P.substr(k, 5) == "am/pm" || P.substr(k, 5) == "AM/PM" || P.substr(k, 3) == "a/p" ||
                      P.substr(k, 3) == "A/P")))
      twelve = true;
  }
  size_t i = 0;
  auto run = [&](char c) {
    size_t n = 0;
    while (i + n < P.size() && (P[i + n] | 0x20) == c) ++n;
    return n;
  };
  while (i < P.size()) {
    const char c = P[i];
    const char lc = static_cast<char>(c | 0x20);
    if (c == '\'' || c == '"') {
      size_t e = P.find(c, i + 1);
      if (e == std::string_view::npos) e = P.size();
      out.append(P.substr(i + 1, e - i - 1));
      i = e + 1;
      continue;
    }
    if (lc == 'y') {
      const size_t n = run('y');
      if (n <= 2) Pad(out, y % 100, 2);
      else Pad(out, y, 4);
      i += n;
      lastWasHour = false;
    } else if (lc == 'm' && !(P.substr(i, 5) == "am/pm")) {
      const size_t n = run('m');
      if (lastWasHour && n <= 2) Pad(out, mi, static_cast<int>(n));
      else if (n <= 2) Pad(out, mo, static_cast<int>(n));
      else if (n == 3) out += kShortMonth[mo - 1];
      else out += kLongMonth[mo - 1];
      i += n;
      lastWasHour = false;
    } else if (lc == 'd') {
      const size_t n = run('d');
      if (n <= 2) Pad(out, d, static_cast<int>(n));
      else if (n == 3) out += kShortDay[DayOfWeek(D) - 1];
      else if (n == 4) out += kLongDay[DayOfWeek(D) - 1];
      else {
        Pad(out, mo, 2);
        out += '/';
        Pad(out, d, 2);
        out += '/';
        Pad(out, y, 4);
      }
      i += n;
      lastWasHour = false;
    } else if (lc == 'h') {
      const size_t n = run('h');
      int hh = h;
      if (twelve) {
        hh = h % 12;
        if (hh == 0) hh = 12;
      }
      Pad(out, hh, n >= 2 ? 2 : 1);
      i += n;
      lastWasHour = true;
    } else if (lc == 'n') {
      const size_t n = run('n');
      Pad(out, mi, n >= 2 ? 2 : 1);
      i += n;
      lastWasHour = false;
    } else if (lc == 's') {
      const size_t n = run('s');
      Pad(out, s, n >= 2 ? 2 : 1);
      i += n;
      lastWasHour = false;
    } else if (lc == 'z') {
      const size_t n = run('z');
      Pad(out, ms, n >= 3 ? 3 : 1);
      i += n;
      lastWasHour = false;
    } else if (lc == 'a' && (P.substr(i, 5) == "am/pm" || P.substr(i, 5) == "AM/PM")) {
      out += h < 12 ? "am" : "pm";
      if (P[i] == 'A') out = out.substr(0, out.size() - 2) + (h < 12 ? "AM" : "PM");
      i += 5;
    } else if (lc == 'a' && (P.substr(i, 3) == "a/p" || P.substr(i, 3) == "A/P")) {
      out += (h < 12 ? (P[i] == 'A' ? "A" : "a") : (P[i] == 'A' ? "P" : "p"));
      i += 3;
    } else if (lc == 'c' && P.size() - i >= 1 && (i + 1 >= P.size() || (P[i + 1] | 0x20) != 'c')) {
      Pad(out, mo, 1);
      out += '/';
      Pad(out, d, 1);
      out += '/';
      Pad(out, y, 4);
      if (h || mi || s) {
        out += ' ';
        Pad(out, h, 1);
        out += ':';
        Pad(out, mi, 2);
        out += ':';
        Pad(out, s, 2);
      }
      ++i;
    } else {
      out += c;  // "/" and ":" are the separators themselves here
      ++i;
    }
  }
  return out;
}

}  // namespace rtl
