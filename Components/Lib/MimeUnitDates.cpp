// MimeUnit: RFC 822 date texts and the machine's time zone.

#include "Components/Lib/MimeUnit.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace MimeUnit {

namespace {

// Turns date values into RFC 822 mail date texts and back, and shifts them between local time and
// UTC. Writing ends in GetRFC822DateString, which the other formatting functions feed; reading
// goes through ParseRFC822DateToDateTime, whose result the file-date functions convert further.
// Offsets going out come from GetZoneTime as a bias: the minutes to add to local time to reach
// UTC, negative east of Greenwich. A date value of 0 stands for "no date", or for "now" when
// asking for the zone.
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

SYSTEMTIME DateTimeToSystemTime(TDateTime D) {
  int Year, Month, Day, Hour, Min, Sec, MSec;
  rtl::DecodeDate(D, Year, Month, Day);
  rtl::DecodeTime(D, Hour, Min, Sec, MSec);
  SYSTEMTIME T;
  T.wYear = static_cast<uint16_t>(Year);
  T.wMonth = static_cast<uint16_t>(Month);
  T.wDay = static_cast<uint16_t>(Day);
  // rtl::DayOfWeek counts from 1 for Sunday, while wDayOfWeek and kDayNames count from 0.
  T.wDayOfWeek = static_cast<uint16_t>(rtl::DayOfWeek(D) - 1);
  T.wHour = static_cast<uint16_t>(Hour);
  T.wMinute = static_cast<uint16_t>(Min);
  T.wSecond = static_cast<uint16_t>(Sec);
  T.wMilliseconds = static_cast<uint16_t>(MSec);
  return T;
}

// The sign flips because a bias is the opposite of the printed offset: -330 gives "+0530", 300
// gives "-0500", and 0 gives "+0000".
AnsiString ZoneCodeOfBias(int Bias) {
  char Buf[16];
  const int Abs = std::abs(Bias);
  std::snprintf(Buf, sizeof Buf, "%c%.2d%.2d", Bias <= 0 ? '+' : '-', Abs / 60 % 100, Abs % 60);
  return Buf;
}

// Items of a date text split at single blanks, each trimmed; two blanks in
// a row give an empty item.
std::vector<AnsiString> SplitAtBlanks(std::string_view S) {
  std::vector<AnsiString> Items;
  std::size_t Pos = 0;
  while (true) {
    const std::size_t End = S.find(' ', Pos);
    Items.push_back(rtl::Trim(S.substr(Pos, End == std::string_view::npos ? std::string_view::npos : End - Pos)));
    if (End == std::string_view::npos) break;
    Pos = End + 1;
  }
  return Items;
}

}  // namespace

AnsiString GetRFC822DateString(const SYSTEMTIME& SysTime, bool NoZone, std::string_view ZoneString) {
  AnsiString Zone(ZoneString);
  if (!NoZone && Zone.empty()) {
    TDateTime Local = 0;
    // A date that cannot be encoded leaves Local at 0, so the zone in force now is used instead of
    // the one on that date.
    if (rtl::TryEncodeDate(SysTime.wYear, SysTime.wMonth, SysTime.wDay, Local)) {
      TDateTime Time = 0;
      rtl::TryEncodeTime(SysTime.wHour, SysTime.wMinute, SysTime.wSecond, 0, Time);
      Local += Time;
    }
    Zone = ZoneCodeOfBias(GetZoneTime(Local == 0 ? 0 : Local));
  }
  // Out-of-range day or month numbers print as empty names instead of indexing past the tables.
  const char* Day = SysTime.wDayOfWeek < 7 ? kDayNames[SysTime.wDayOfWeek] : "";
  const char* Month = SysTime.wMonth >= 1 && SysTime.wMonth <= 12 ? kMonthNames[SysTime.wMonth - 1] : "";
  char Buf[96];
  std::snprintf(Buf, sizeof Buf, "%s, %.2d %s %d %.2d:%.2d:%.2d ", Day, SysTime.wDay, Month, SysTime.wYear,
                SysTime.wHour, SysTime.wMinute, SysTime.wSecond);
  AnsiString Result = AnsiString(Buf) + Zone;
  // Buf ends with a blank, so the last blank is the one before the zone; cutting there drops both.
  if (NoZone) Result.resize(Result.rfind(' '));
  return Result;
}

AnsiString GetCurrentRFC822Date(bool NoZone, bool GMT) {
  // NoZone has no effect here: a GMT text carries its zone name.
  if (GMT) return GetRFC822DateString(DateTimeToSystemTime(rtl::NowUTC()), false, "GMT");
  return GetRFC822DateTime(rtl::Now(), NoZone);
}

AnsiString GetRFC822DateTime(TDateTime FDateTime, bool NoZone) {
  const AnsiString Zone = NoZone ? AnsiString() : ZoneCodeOfBias(GetZoneTime(FDateTime == 0 ? 0 : FDateTime));
  return GetRFC822DateString(DateTimeToSystemTime(FDateTime), NoZone, Zone);
}

AnsiString GetZoneCode() { return ZoneCodeOfBias(GetZoneTime(0)); }

int GetZoneTime(TDateTime OnDate) {
  if (OnDate == 0) return -rtl::UTCOffsetMinutesAt(rtl::NowUTC());
  return -rtl::LocalUTCOffsetMinutes(OnDate);
}

TDateTime GetZoneDateTime(TDateTime OnDate) {
  const int Bias = GetZoneTime(OnDate);
  // Division and remainder both truncate toward zero and so share the sign: -330 becomes -5 hours
  // and -30 minutes.
  return (Bias / 60) / 24.0 + (Bias % 60) / 1440.0;
}

void DateTimeToGMTTime(TDateTime& D) {
  if (D == 0) return;
  D += GetZoneDateTime(D);
}

void DateTimeFromGMTTime(TDateTime& D) {
  if (D == 0) return;
  // D is in UTC here, so the offset is looked up by UTC instant and added as it is, without the
  // sign change of GetZoneTime.
  const int Offset = rtl::UTCOffsetMinutesAt(D);
  D += (Offset / 60) / 24.0 + (Offset % 60) / 1440.0;
}

// Day of the month of the Index-th WeekDay (0 is Sunday); an Index past the last one gives the
// last, and invalid input gives 1. In a 31-day month starting on Wednesday, the fifth Sunday
// computes as 1 + 4 + 28 = 33 and steps back to 26.
int GetWeekDayIndex(uint16_t Year, uint16_t Month, uint16_t WeekDay, uint16_t Index) {
  TDateTime First = 0;
  if (WeekDay > 6 || Index < 1 || !rtl::TryEncodeDate(Year, Month, 1, First)) return 1;
  const int FirstWeekDay = rtl::DayOfWeek(First) - 1;
  int Day = 1 + (WeekDay - FirstWeekDay + 7) % 7 + 7 * (std::min<int>(Index, 6) - 1);
  const int Last = rtl::DaysInAMonth(Year, Month);
  while (Day > Last) Day -= 7;
  return Day;
}

int GetMonthNumber(std::string_view Name, int Def) {
  for (int i = 0; i < 12; ++i)
    if (rtl::SameText(Name, kMonthNames[i])) return i + 1;
  return Def;
}

TDateTime ParseRFC822DateToDateTime(std::string_view S, bool ProcessTZ, bool ApplyServerTZ) {
  if (S.empty()) return 0;
  AnsiString Text(S);
  const std::size_t Comma = Text.find(',');
  // Drops the weekday, its comma and the blank after it, so the day number becomes item 0.
  if (Comma != AnsiString::npos) Text.erase(0, std::min(Comma + 2, Text.size()));
  const std::vector<AnsiString> Items = SplitAtBlanks(rtl::Trim(Text));
  auto ItemAt = [&](std::size_t i) -> std::string_view { return i < Items.size() ? Items[i] : std::string_view(); };
  const int Day = Numbers::StrToNum(ItemAt(0));
  const int Month = GetMonthNumber(ItemAt(1), 1);
  const int Year = Numbers::StrToNum(ItemAt(2));
  if (Day < 1 || Day > 32) return 0;
  TDateTime Result = 0;
  if (!rtl::TryEncodeDate(Year, Month, Day, Result)) return 0;
  const std::string_view Time = ItemAt(3);
  std::vector<AnsiString> Parts;
  for (std::size_t Pos = 0; Parts.size() < 3;) {
    const std::size_t End = Time.find(':', Pos);
    Parts.emplace_back(Time.substr(Pos, End == std::string_view::npos ? std::string_view::npos : End - Pos));
    if (End == std::string_view::npos) break;
    Pos = End + 1;
  }
  auto PartAt = [&](std::size_t i) { return i < Parts.size() ? Numbers::StrToNum(Parts[i]) : 0; };
  const int Hour = PartAt(0), Min = PartAt(1), Sec = PartAt(2);
  if (Hour > 23 || Min > 59 || Sec > 60) return 0;
  TDateTime TimeOfDay = 0;
  // A time that cannot be encoded leaves the bare date, with no zone shift applied.
  if (!rtl::TryEncodeTime(Hour, Min, Sec, 0, TimeOfDay)) return Result;
  Result += TimeOfDay;
  if (ProcessTZ) {
    const int Zone = Numbers::StrToNum(ItemAt(4));
    // Subtracting the zone yields UTC. For -530, the parts are -5 and -30, so 5 hours 30 minutes
    // are added.
    Result -= (Zone / 100) / 24.0;
    Result -= (Zone % 100) / 1440.0;
  }
  if (ApplyServerTZ) DateTimeFromGMTTime(Result);
  return Result;
}

int32_t ParseRFC822DateToFileDate(std::string_view S, bool ProcessTZ, bool ApplyServerTZ) {
  return rtl::DateTimeToFileDate(ParseRFC822DateToDateTime(S, ProcessTZ, ApplyServerTZ));
}

int32_t GetMessageDate(std::string_view FileName) {
  // The zone is applied first and the result then moved to this machine's local time; a missing
  // field or unreadable file yields an empty text, parsed as 0.
  return ParseRFC822DateToFileDate(GetFileHeaderExtString(FileName, "Date: ", fhsNormal), true, true);
}

}  // namespace MimeUnit
