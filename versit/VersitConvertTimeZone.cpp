// Time-zone conversions between the synchronisation structure, the versit
// record and the machine's zone from the system zone database.

#include "versit/VersitConvert.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace VersitConvertUnit {

using VersitTypes::TvTimeZone;
using VersitTypes::TvTimeZoneData;

namespace {

// ---- Wire form --------------------------------------------------------------

void PutU16(AnsiString& Out, uint16_t V) {
  // The low byte goes first whatever the byte order of the machine.
  Out += static_cast<char>(V & 0xFF);
  Out += static_cast<char>(V >> 8);
}

void PutI32(AnsiString& Out, int32_t V) {
  // Unsigned shifts give the two's complement bytes of a negative bias: -60 goes out as C4 FF FF
  // FF.
  const uint32_t U = static_cast<uint32_t>(V);
  for (int i = 0; i < 4; ++i) Out += static_cast<char>((U >> (8 * i)) & 0xFF);
}

void PutName(AnsiString& Out, const TEASTZNameArr& Name) {
  // The whole array is written, zeros included, so that the fields after a name keep their fixed
  // place.
  for (char16_t C : Name) PutU16(Out, static_cast<uint16_t>(C));
}

void PutSystemTime(AnsiString& Out, const TEASSystemTime& T) {
  // This order is the wire order, and TByteReader::SystemTime has to list the same fields in the
  // same order.
  for (uint16_t V : {T.wYear, T.wMonth, T.wDayOfWeek, T.wDay, T.wHour, T.wMinute, T.wSecond, T.wMilliseconds})
    PutU16(Out, V);
}

// Reads the fields in sequence by moving P on. It knows no end, so the caller must provide a
// buffer that holds every field it asks for.
struct TByteReader {
  const unsigned char* P;
  uint16_t U16() {
    const uint16_t V = static_cast<uint16_t>(P[0] | (P[1] << 8));
    P += 2;
    return V;
  }
  int32_t I32() {
    const uint32_t V = uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
    P += 4;
    return static_cast<int32_t>(V);
  }
  void Name(TEASTZNameArr& N) {
    for (char16_t& C : N) C = static_cast<char16_t>(U16());
  }
  void SystemTime(TEASSystemTime& T) {
    for (uint16_t* F : {&T.wYear, &T.wMonth, &T.wDayOfWeek, &T.wDay, &T.wHour, &T.wMinute, &T.wSecond,
                        &T.wMilliseconds})
      *F = U16();
  }
};

// ---- Versit record to structure -------------------------------------------------

/// Minus Offset (days) in minutes, rounded, kept inside the 32-bit field.
int32_t OffsetToBias(double Offset) {
  // A bias counts minutes from local time to UTC, hence the minus: one hour east, 1/24 of a day,
  // becomes -60.
  const double Minutes = -Offset * 1440.0;
  if (!std::isfinite(Minutes)) return 0;
  return static_cast<int32_t>(std::llround(std::clamp(Minutes, -2147483648.0, 2147483647.0)));
}

struct TSplitTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MSec = 0;
};

/// Splits D into T; a value the calendar cannot hold leaves T as it is.
void SplitDateTime(double D, TSplitTime& T) {
  // 0001-01-01 .. 9999-12-31 in days since 1899-12-30.
  if (!std::isfinite(D) || D < -693593.0 || D >= 2958466.0) return;
  rtl::DecodeDate(D, T.Year, T.Month, T.Day);
  rtl::DecodeTime(D, T.Hour, T.Minute, T.Second, T.MSec);
}

uint16_t Word(int32_t V) { return static_cast<uint16_t>(V); }

// ---- Structure to versit record -------------------------------------------------

[[noreturn]] void DateEncodeError() { throw rtl::EConvertError("Invalid argument to date encode"); }

// The milliseconds of T are not used. An hour, minute or second out of range raises EConvertError,
// which LocalTimeZoneTovTimeZone catches.
double EncodeTimeOrRaise(const TEASSystemTime& T) {
  double Time = 0;
  if (!rtl::TryEncodeTime(T.wHour, T.wMinute, T.wSecond, 0, Time))
    throw rtl::EConvertError("Invalid argument to time encode");
  return Time;
}

/// The date of the wDay-th weekday wDayOfWeek of Month 1970 (0 and counts
/// beyond the month's give the last one).
double RuleDate1970(const TEASSystemTime& T, uint16_t Month) {
  const uint16_t Index = T.wDay == 0 ? 5 : T.wDay;
  const int Day = MimeUnit::GetWeekDayIndex(1970, Month, T.wDayOfWeek, Index);
  double Date = 0;
  if (!rtl::TryEncodeDate(1970, Month, Day, Date)) DateEncodeError();
  return Date;
}

/// DTStart and the yearly rule of Part from a system time.
void ReadSwitch(const TEASSystemTime& T, TvTimeZoneData& Part) {
  // Cleared first, because the two early returns below describe a single date without a yearly
  // rule.
  Part.Recurrence.Type_ = VersitTypes::rtNone;
  // A year makes T a fixed date, with wDay as the day of the month; without one, wDay is the
  // number of the week in the month.
  if (T.wYear != 0) {
    double Date = 0;
    if (!rtl::TryEncodeDate(T.wYear, T.wMonth, T.wDay, Date)) DateEncodeError();
    Part.DTStart = Date + EncodeTimeOrRaise(T);
    return;
  }
  // Month 0 means that there is no switch; DTStart still needs a date, and January 1970 supplies
  // it.
  if (T.wMonth == 0) {
    Part.DTStart = RuleDate1970(T, 1) + EncodeTimeOrRaise(T);
    return;
  }
  Part.DTStart = RuleDate1970(T, T.wMonth) + EncodeTimeOrRaise(T);
  Part.Recurrence.Type_ = VersitTypes::rtYearDaily;
  Part.Recurrence.YearRepeat = 1;
  Part.Recurrence.Month = T.wMonth;
  // The record keeps weekdays as a bit mask: weekday 0 becomes 1 and weekday 3 becomes 8. A number
  // above 6 gives an empty mask.
  Part.Recurrence.Day = T.wDayOfWeek <= 6 ? (1 << T.wDayOfWeek) : 0;
  Part.Recurrence.Week = T.wDay;
}

AnsiString NameToUTF8(const TEASTZNameArr& Name) {
  // A name that fills the array has no closing zero, so the array size ends the search too.
  std::size_t Length = 0;
  while (Length < Name.size() && Name[Length] != 0) ++Length;
  return StringUnit::WideStringToUTF8(std::u16string_view(Name.data(), Length));
}

// ---- Zone database ----------------------------------------------------------------

struct TRuleCursor {
  std::string_view S;
  std::size_t Pos = 0;
  bool AtEnd() const { return Pos >= S.size(); }
  // The zero returned at the end matches no character of the grammar, so callers can test for one
  // without checking for the end first.
  char Peek() const { return AtEnd() ? '\0' : S[Pos]; }
  // The position moves only on a match, which lets callers try one alternative after another.
  bool Take(char C) {
    if (Peek() != C) return false;
    ++Pos;
    return true;
  }
  // Takes at most four digits, so V cannot overflow; a fifth digit is left for the next step of
  // the parser. It fails without a digit or above Max, and the digits read stay consumed.
  bool Number(int& V, int Max) {
    const std::size_t Start = Pos;
    V = 0;
    while (!AtEnd() && S[Pos] >= '0' && S[Pos] <= '9' && Pos - Start < 4) V = V * 10 + (S[Pos++] - '0');
    return Pos > Start && V <= Max;
  }
};

// Reads a name of letters, or one in angle brackets that may also hold digits and signs. Both
// forms need at least three characters.
bool ReadZoneAbbreviation(TRuleCursor& C, AnsiString& Name) {
  const std::size_t Start = C.Pos;
  if (C.Take('<')) {
    while (!C.AtEnd() && C.Peek() != '>') {
      const char Ch = C.Peek();
      if (!std::isalnum(static_cast<unsigned char>(Ch)) && Ch != '+' && Ch != '-') return false;
      ++C.Pos;
    }
    if (!C.Take('>')) return false;
    // Pos is past the closing bracket here: for "<+03>" it is 5 after a Start of 0, so three
    // characters from index 1 give "+03".
    Name.assign(C.S.substr(Start + 1, C.Pos - Start - 2));
    return Name.size() >= 3;
  }
  while (std::isalpha(static_cast<unsigned char>(C.Peek()))) ++C.Pos;
  Name.assign(C.S.substr(Start, C.Pos - Start));
  return Name.size() >= 3;
}

/// [+-]hh[:mm[:ss]] in seconds; MaxHours bounds the hour.
bool ReadRuleTime(TRuleCursor& C, int& Seconds, int MaxHours) {
  int Sign = 1;
  if (C.Take('-')) Sign = -1;
  else C.Take('+');
  int H = 0, M = 0, S = 0;
  if (!C.Number(H, MaxHours)) return false;
  if (C.Take(':')) {
    if (!C.Number(M, 59)) return false;
    if (C.Take(':') && !C.Number(S, 59)) return false;
  }
  // The sign covers the minutes and seconds too: "-3:30" is -(10800 + 1800) = -12600. Seconds is
  // set only when the whole time has been read.
  Seconds = Sign * (H * 3600 + M * 60 + S);
  return true;
}

int CurrentYear() {
  int Y = 0, M = 0, D = 0;
  rtl::DecodeDate(rtl::Now(), Y, M, D);
  return Y;
}

/// One transition of a POSIX rule ("Mm.w.d[/time]", "Jn[/time]", "n[/time]").
bool ReadTransition(TRuleCursor& C, TEASSystemTime& T) {
  // The year stays 0 for the "M" form, and ReadSwitch takes that as a yearly rule.
  T = TEASSystemTime();
  // Day 0 is a valid zero-based day, so -1 marks a form that was not given.
  int Month = 0, Week = 0, WeekDay = 0, JulianDay = -1, ZeroBasedDay = -1;
  if (C.Take('M')) {
    // Week 5 stands for the last such weekday of the month.
    if (!C.Number(Month, 12) || Month < 1 || !C.Take('.') || !C.Number(Week, 5) || Week < 1 || !C.Take('.') ||
        !C.Number(WeekDay, 6))
      return false;
  } else if (C.Take('J')) {
    if (!C.Number(JulianDay, 365) || JulianDay < 1) return false;
  } else if (!C.Number(ZeroBasedDay, 365)) {
    return false;
  }
  // A transition without a time happens at 02:00 local time.
  int Seconds = 2 * 3600;
  if (C.Take('/') && !ReadRuleTime(C, Seconds, 167)) return false;
  // Rounding down keeps the time of day positive: "-1" is -3600 seconds, so the shift is -1 day
  // and InDay is 82800, 23:00 on the day before.
  const int DayShift = static_cast<int>(std::floor(Seconds / 86400.0));
  const int InDay = Seconds - DayShift * 86400;
  T.wHour = Word(InDay / 3600);
  T.wMinute = Word(InDay / 60 % 60);
  T.wSecond = Word(InDay % 60);
  if (Month != 0) {
    // The Windows rule has no day offset: the switch moves to the weekday
    // the time runs into.
    T.wMonth = Word(Month);
    T.wDay = Word(Week);
    // The added 7 corrects the negative remainder of C++: weekday 0 moved by -1 day becomes 6.
    T.wDayOfWeek = Word(((WeekDay + DayShift) % 7 + 7) % 7);
    return true;
  }
  // A fixed day of the year has no yearly form: it is given as this year's date.
  const int Year = CurrentYear();
  double Date = rtl::EncodeDate(Year, 1, 1);
  // The "J" form never counts 29 February, so J60 is 1 March in every year and needs one more day
  // in a leap year. The zero-based form counts it: day 59 is 29 February in a leap year.
  if (JulianDay > 0)
    Date += JulianDay - 1 + ((rtl::IsLeapYear(Year) && JulianDay >= 60) ? 1 : 0);
  else
    Date += ZeroBasedDay;
  Date += DayShift;
  int Y = 0, M = 0, D = 0;
  rtl::DecodeDate(Date, Y, M, D);
  // The year set here makes ReadSwitch treat the switch as one date without recurrence.
  T.wYear = Word(Y);
  T.wMonth = Word(M);
  T.wDay = Word(D);
  T.wDayOfWeek = Word(rtl::DayOfWeek(Date) - 1);
  return true;
}

// The name is appended to the zone folder, so it must stay a relative path below it: no leading
// slash and no "." or ".." part, though a dot inside a part is allowed.
bool ValidZoneName(std::string_view Name) {
  if (Name.empty() || Name.size() > 255 || Name.front() == '/') return false;
  for (char C : Name)
    if (!std::isalnum(static_cast<unsigned char>(C)) && C != '/' && C != '_' && C != '-' && C != '+' && C != '.')
      return false;
  std::size_t Start = 0;
  // The comparison includes the end, so that a closing slash, as in "Europe/", yields an empty
  // last part and is refused.
  while (Start <= Name.size()) {
    std::size_t End = Name.find('/', Start);
    if (End == std::string_view::npos) End = Name.size();
    const std::string_view Part = Name.substr(Start, End - Start);
    if (Part.empty() || Part == "." || Part == "..") return false;
    Start = End + 1;
  }
  return true;
}

/// The POSIX rule in the footer of the zone file at Path.
bool ReadZoneFileRule(const std::string& Path, AnsiString& Rule) {
  std::ifstream F(Path, std::ios::binary);
  if (!F) return false;
  // One byte more than the limit is requested, so that a file that is too large shows by its size
  // without being read whole.
  AnsiString Data(kMaxZoneFileSize + 1, '\0');
  F.read(Data.data(), static_cast<std::streamsize>(Data.size()));
  Data.resize(static_cast<std::size_t>(F.gcount()));
  if (Data.size() > kMaxZoneFileSize || Data.size() < 46 || Data.compare(0, 4, "TZif") != 0) return false;
  // Version 1 files have no footer; from version 2 on, the rule stands between two line feeds at
  // the end of the file.
  if (Data[4] < '2' || Data.back() != '\n') return false;
  // The search starts before the final line feed and finds the one that opens the footer. For a
  // file ending in "\nUTC0\n", Open is size - 6 and the rule has 4 characters.
  const std::size_t Open = Data.rfind('\n', Data.size() - 2);
  if (Open == AnsiString::npos || Data.size() - Open - 2 > kMaxPosixRuleLength) return false;
  Rule = Data.substr(Open + 1, Data.size() - Open - 2);
  return !Rule.empty();
}

// An explicit folder wins over TZDIR, and an empty TZDIR counts as unset.
std::string ZoneFolder(std::string_view ZoneDir) {
  if (!ZoneDir.empty()) return std::string(ZoneDir);
  const char* Env = std::getenv("TZDIR");
  return Env && *Env ? std::string(Env) : std::string("/usr/share/zoneinfo");
}

TTimeZoneInformation UTCInformation() {
  TTimeZoneInformation TZI;
  UTF8ToWideArray("UTC", TZI.StandardName);
  return TZI;
}

// A switch written as 23:59 stands for the midnight that follows: weekday 6 at 23:59 becomes
// weekday 0 at 00:00.
void MoveLateSwitch(TEASSystemTime& T) {
  if (T.wHour != 23 || T.wMinute != 59) return;
  T.wDayOfWeek = Word((T.wDayOfWeek + 1) % 7);
  T.wHour = T.wMinute = T.wSecond = T.wMilliseconds = 0;
}

}  // namespace

// The order of these calls is the layout of the structure; EASTimeZoneFromBytes reads the fields
// back in the same order.
AnsiString EASTimeZoneToBytes(const TEASTimeZone& TZ) {
  AnsiString Out;
  Out.reserve(kEASTimeZoneSize);
  PutI32(Out, TZ.Bias);
  PutName(Out, TZ.StandardName);
  PutSystemTime(Out, TZ.StandardDate);
  PutI32(Out, TZ.StandardBias);
  PutName(Out, TZ.DaylightName);
  PutSystemTime(Out, TZ.DaylightDate);
  PutI32(Out, TZ.DaylightBias);
  return Out;
}

TEASTimeZone EASTimeZoneFromBytes(std::string_view Bytes) {
  // The zeroed buffer fills up input that is too short, so missing fields read as 0; bytes beyond
  // the structure are ignored.
  unsigned char Buf[kEASTimeZoneSize] = {};
  std::memcpy(Buf, Bytes.data(), std::min(Bytes.size(), kEASTimeZoneSize));
  TByteReader R{Buf};
  TEASTimeZone TZ;
  TZ.Bias = R.I32();
  R.Name(TZ.StandardName);
  R.SystemTime(TZ.StandardDate);
  TZ.StandardBias = R.I32();
  R.Name(TZ.DaylightName);
  R.SystemTime(TZ.DaylightDate);
  TZ.DaylightBias = R.I32();
  return TZ;
}

// Writes from the start of Dest and leaves the rest as it was, so Dest should come in zeroed. A
// longer name is cut at the array size and then has no closing zero.
void UTF8ToWideArray(std::string_view Str, TEASTZNameArr& Dest) {
  if (Str.empty()) return;
  const std::u16string Wide = StringUnit::UTF8ToWideString(Str);
  std::copy_n(Wide.begin(), std::min(Wide.size(), Dest.size()), Dest.begin());
}

AnsiString ConvertvTimeZoneToTimeZone(const TvTimeZone& TZ) {
  TEASTimeZone E;
  UTF8ToWideArray(TZ.Standard.TZName, E.StandardName);
  E.Bias = OffsetToBias(TZ.Standard.TZOffsetTo);
  // The whole standard offset is in Bias already, so nothing is left to add.
  E.StandardBias = 0;
  TSplitTime T;
  SplitDateTime(TZ.Standard.DTStart, T);
  // Without daylight time both switch dates keep their initial values.
  if (TZ.Daylight.Active) {
    const VersitTypes::TvRecurrence& SR = TZ.Standard.Recurrence;
    if (SR.Type_ == VersitTypes::rtNone) {
      E.StandardDate.wMonth = Word(T.Month);
      E.StandardDate.wDay = Word(T.Day);
    } else {
      E.StandardDate.wMonth = Word(SR.Month);
      E.StandardDate.wDay = Word(SR.Week);
      E.StandardDate.wDayOfWeek = Word(VersitTypes::VDayMaskIndex(SR.Day));
    }
    E.StandardDate.wHour = Word(T.Hour);
    E.StandardDate.wMinute = Word(T.Minute);

    UTF8ToWideArray(TZ.Daylight.TZName, E.DaylightName);
    // The daylight bias is relative to the standard one: +2 h against +1 h leaves 1/24 of a day,
    // which becomes -60.
    const double Difference = TZ.Daylight.TZOffsetTo - TZ.Standard.TZOffsetTo;
    E.DaylightBias = OffsetToBias(Difference);
    // T still holds the standard switch here, so a daylight DTStart that cannot be split leaves
    // the standard time of day in use.
    SplitDateTime(TZ.Daylight.DTStart, T);
    const VersitTypes::TvRecurrence& DR = TZ.Daylight.Recurrence;
    if (DR.Type_ == VersitTypes::rtNone) {
      E.DaylightDate.wMonth = Word(T.Month);
      E.DaylightDate.wDay = Word(T.Day);
    } else {
      E.DaylightDate.wMonth = Word(DR.Month != 0 ? DR.Month : (SR.Month + 6) % 12);
      E.DaylightDate.wDay = Word(DR.Week != 0 ? DR.Week : SR.Week);
      E.DaylightDate.wDayOfWeek = Word(VersitTypes::VDayMaskIndex(DR.Day));
    }
    E.DaylightDate.wHour = Word(T.Hour);
    E.DaylightDate.wMinute = Word(T.Minute);
  }
  return Base64::Base64Encode(EASTimeZoneToBytes(E));
}

TvTimeZone EASTimeZoneTovTimeZone(const TEASTimeZone& TimeZone) {
  TvTimeZone TZ;
  TZ.TZID = "TZID";
  TZ.Standard.Active = true;
  TZ.Standard.TZName = NameToUTF8(TimeZone.StandardName);
  // The sum is made in 64 bits because two 32-bit biases could overflow. A Bias of -60 with no
  // extra gives 60 / 1440, one hour east as a part of a day.
  TZ.Standard.TZOffsetTo = -(int64_t(TimeZone.Bias) + TimeZone.StandardBias) / 1440.0;
  TZ.Standard.TZOffsetFrom = TZ.Standard.TZOffsetTo;
  ReadSwitch(TimeZone.StandardDate, TZ.Standard);
  // A daylight month of 0 marks a zone without daylight time.
  TZ.Daylight.Active = TimeZone.DaylightDate.wMonth != 0;
  if (TZ.Daylight.Active) {
    TZ.Daylight.TZName = NameToUTF8(TimeZone.DaylightName);
    TZ.Daylight.TZOffsetTo = -(int64_t(TimeZone.Bias) + TimeZone.DaylightBias) / 1440.0;
    // Each part starts from the offset of the other. The standard part was given its own offset
    // above, which stays only when there is no daylight time.
    TZ.Daylight.TZOffsetFrom = TZ.Standard.TZOffsetTo;
    TZ.Standard.TZOffsetFrom = TZ.Daylight.TZOffsetTo;
    ReadSwitch(TimeZone.DaylightDate, TZ.Daylight);
  }
  return TZ;
}

TvTimeZone ConvertTimeZoneTovTimeZone(std::string_view Str) {
  // An empty value stands for the zone of the machine, not for UTC.
  if (Str.empty()) return LocalTimeZoneTovTimeZone();
  return EASTimeZoneTovTimeZone(EASTimeZoneFromBytes(Base64::Base64Decode(Str)));
}

TEASTimeZone ConvertTimeZoneToEASTimeZone(TEASTimeZone& ETZ, const TTimeZoneInformation& TZ) {
  // The result goes both into ETZ and into the return value; the reset drops whatever ETZ held
  // before.
  ETZ = TEASTimeZone();
  ETZ.Bias = TZ.Bias;
  ETZ.StandardName = TZ.StandardName;
  ETZ.StandardDate = TZ.StandardDate;
  ETZ.StandardBias = TZ.StandardBias;
  ETZ.DaylightName = TZ.DaylightName;
  ETZ.DaylightDate = TZ.DaylightDate;
  ETZ.DaylightBias = TZ.DaylightBias;
  return ETZ;
}

// Reads a standard name and offset, then optionally a daylight name, its offset and two switches,
// as in "CET-1CEST,M3.5.0,M10.5.0/3". Text left over makes the rule invalid.
bool PosixRuleToTimeZoneInformation(std::string_view Rule, TTimeZoneInformation& TZI) {
  if (Rule.empty() || Rule.size() > kMaxPosixRuleLength) return false;
  TRuleCursor C{Rule};
  AnsiString StdName, DstName;
  int StdOffset = 0;
  if (!ReadZoneAbbreviation(C, StdName) || !ReadRuleTime(C, StdOffset, 24)) return false;
  TTimeZoneInformation R;
  UTF8ToWideArray(StdName, R.StandardName);
  // POSIX offsets count positive to the west, as Bias does, so the sign stays: "CET-1" gives -3600
  // / 60 = -60. Seconds below a full minute are dropped.
  R.Bias = StdOffset / 60;
  if (!C.AtEnd()) {
    if (!ReadZoneAbbreviation(C, DstName)) return false;
    // Daylight time without an offset is one hour ahead of standard time: -3600 becomes -7200, and
    // the daylight bias below is -60.
    int DstOffset = StdOffset - 3600;
    if (!C.AtEnd() && C.Peek() != ',' && !ReadRuleTime(C, DstOffset, 24)) return false;
    // A daylight name without switches gets the second Sunday in March and the first Sunday in
    // November.
    TRuleCursor Default{"M3.2.0,M11.1.0"};
    TRuleCursor* Switches = &C;
    if (C.AtEnd()) Switches = &Default;
    else if (!C.Take(',')) return false;
    // The first switch of a rule starts daylight time and the second ends it, hence this order of
    // the two dates.
    if (!ReadTransition(*Switches, R.DaylightDate) || !Switches->Take(',') ||
        !ReadTransition(*Switches, R.StandardDate) || !Switches->AtEnd())
      return false;
    UTF8ToWideArray(DstName, R.DaylightName);
    R.DaylightBias = (DstOffset - StdOffset) / 60;
  }
  // TZI is written only after the whole rule was read. GetLocalTimeZoneInformation relies on this
  // to keep its UTC default when a rule fails.
  TZI = R;
  return true;
}

bool ZoneTimeZoneInformation(std::string_view ZoneName, TTimeZoneInformation& TZI, std::string_view ZoneDir) {
  if (!ValidZoneName(ZoneName)) return false;
  AnsiString Rule;
  return ReadZoneFileRule(ZoneFolder(ZoneDir) + "/" + std::string(ZoneName), Rule) &&
         PosixRuleToTimeZoneInformation(Rule, TZI);
}

bool GetLocalTimeZoneInformation(TTimeZoneInformation& TZI) {
  // Set before anything can fail, so that the caller has a usable zone even when the result is
  // false.
  TZI = UTCInformation();
  const char* Env = std::getenv("TZ");
  if (Env) {
    std::string_view Value(Env);
    if (Value.empty()) return true;  // an empty TZ is UTC
    // POSIX lets a colon precede an implementation-defined value; here the rest is handled like a
    // value without one.
    if (Value.front() == ':') Value.remove_prefix(1);
    // An absolute path names a zone file directly and does not go through the zone folder.
    if (!Value.empty() && Value.front() == '/') {
      AnsiString Rule;
      return ReadZoneFileRule(std::string(Value), Rule) && PosixRuleToTimeZoneInformation(Rule, TZI);
    }
    // The zone name is tried first, so "EST5EDT" uses a zone file of that name if there is one. A
    // rule with commas fails the name check and goes on to the rule parser.
    return ZoneTimeZoneInformation(Value, TZI) || PosixRuleToTimeZoneInformation(Value, TZI);
  }
  AnsiString Rule;
  return ReadZoneFileRule("/etc/localtime", Rule) && PosixRuleToTimeZoneInformation(Rule, TZI);
}

TvTimeZone TimeZoneInformationTovTimeZone(const TTimeZoneInformation& TZI) {
  // The switches are moved in a copy, and before the conversion, because ReadSwitch derives
  // DTStart and the recurrence from them.
  TTimeZoneInformation Moved = TZI;
  MoveLateSwitch(Moved.StandardDate);
  MoveLateSwitch(Moved.DaylightDate);
  TEASTimeZone ETZ;
  ConvertTimeZoneToEASTimeZone(ETZ, Moved);
  return EASTimeZoneTovTimeZone(ETZ);
}

TvTimeZone LocalTimeZoneTovTimeZone() {
  TTimeZoneInformation TZI;
  // The result can be ignored because a failure leaves UTC in TZI.
  GetLocalTimeZoneInformation(TZI);
  // A zone whose switch dates cannot be encoded raises EConvertError; the record then describes
  // UTC instead of passing the error on.
  try {
    return TimeZoneInformationTovTimeZone(TZI);
  } catch (const rtl::EConvertError&) {
    return TimeZoneInformationTovTimeZone(UTCInformation());
  }
}

}  // namespace VersitConvertUnit
