// Recurrence rules of the versit module: the iCalendar RRULE form and the
// vCalendar 1.0 form ("W2 TU TH #5") of a TvRecurrence, and the weekday
// helpers both share.
#include "versit/VersitTypes.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace VersitTypes {

namespace {

/// Weekday names in mask bit order (bit 0 Sunday .. bit 6 Saturday).
constexpr const char* kWeekDays[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

/// The parts of S split at Delimiter, trimmed, empty ones left out.
std::vector<AnsiString> SplitTrimmed(std::string_view S, char Delimiter) {
  std::vector<AnsiString> Parts;
  std::size_t Start = 0;
  while (Start <= S.size()) {
    std::size_t End = S.find(Delimiter, Start);
    if (End == std::string_view::npos) End = S.size();
    AnsiString Part = rtl::Trim(S.substr(Start, End - Start));
    if (!Part.empty()) Parts.push_back(std::move(Part));
    Start = End + 1;
  }
  return Parts;
}

/// Only the characters of S that are digits or signs.
AnsiString DigitsAndSigns(std::string_view S) {
  AnsiString R;
  for (char C : S)
    if ((C >= '0' && C <= '9') || C == '+' || C == '-') R += C;
  return R;
}

/// Adds the weekday bits of a BYDAY-style list (already split) to R.Day;
/// a part longer than two characters carries its week position in front.
void ReadDayList(const std::vector<AnsiString>& Parts, bool SkipNumbers, TvRecurrence& R) {
  for (const AnsiString& Item : Parts) {
    AnsiString Part = Item;
    // Only a weekday name can carry a week position ("2MO", "-1SU").
    if (Part.size() > 2 && VGetDayIndex(std::string_view(Part).substr(Part.size() - 2), true)) {
      R.Week = Numbers::StrToNum(std::string_view(Part).substr(0, Part.size() - 2));
      Part = Part.substr(Part.size() - 2);
    }
    R.Day |= VGetDayIndex(Part, SkipNumbers);
  }
  if (R.Week == -1) R.Week = 5;
}

/// The end date of a rule as written: the date of Until_ at 23:59:59 local
/// time, as a UTC date-time.
AnsiString UntilText(double Until) {
  const double Day = std::trunc(std::fabs(Until));
  return VGetDate(Day + rtl::EncodeTime(23, 59, 59, 0), vdtDateTime, tfUTC);
}

TvRecurrence ReadRRule(std::string_view Str) {
  TvRecurrence R;
  // First part of each key wins; keys compared without regard to case.
  std::vector<std::pair<AnsiString, AnsiString>> Pairs;
  for (const AnsiString& Part : SplitTrimmed(Str, ';')) {
    const std::size_t Eq = Part.find('=');
    AnsiString Key = rtl::UpperCase(rtl::Trim(std::string_view(Part).substr(0, Eq)));
    AnsiString Value =
        Eq == AnsiString::npos ? AnsiString() : rtl::Trim(std::string_view(Part).substr(Eq + 1));
    bool Seen = false;
    for (const auto& P : Pairs) Seen = Seen || P.first == Key;
    if (!Seen) Pairs.emplace_back(std::move(Key), std::move(Value));
  }
  auto Has = [&](std::string_view Key) {
    for (const auto& P : Pairs)
      if (P.first == Key) return true;
    return false;
  };
  auto Get = [&](std::string_view Key) -> AnsiString {
    for (const auto& P : Pairs)
      if (P.first == Key) return P.second;
    return {};
  };

  if (Has("UNTIL")) R.Until_ = VSetDate(Get("UNTIL"), vdtDateTime);
  if (Has("COUNT")) R.Occurences = Numbers::StrToNum(Get("COUNT"));
  int32_t Interval = Numbers::StrToNum(Get("INTERVAL"));
  if (Interval == 0) Interval = 1;
  R.Month = Numbers::StrToNum(Get("BYMONTH"));
  ReadDayList(SplitTrimmed(Get("BYDAY"), ','), false, R);

  const bool HasMonthDay = Has("BYMONTHDAY");
  const std::vector<AnsiString> MonthDays = SplitTrimmed(Get("BYMONTHDAY"), ',');
  const int32_t FirstMonthDay = MonthDays.empty() ? 0 : Numbers::StrToNum(MonthDays[0]);
  if (R.Day != 0 && R.Week == 0 && HasMonthDay) {
    if (FirstMonthDay >= 1 && FirstMonthDay <= 31)
      R.Week = (FirstMonthDay - 1) / 7 + 1;
    else if (FirstMonthDay >= -7 && FirstMonthDay <= -1)
      R.Week = 5;  // the last seven days of the month: the last such weekday
  }
  int32_t SetPos = Numbers::StrToNum(Get("BYSETPOS"));
  if (SetPos == -1) SetPos = 5;  // the last, in the week-position convention

  const AnsiString Freq = Get("FREQ");
  if (Freq == "DAILY") {
    R.Type_ = rtDaily;
    R.DayRepeat = Interval;
  } else if (Freq == "WEEKLY") {
    R.Type_ = rtWeekly;
    R.WeekRepeat = Interval;
  } else if (Freq == "MONTHLY") {
    R.MonthRepeat = Interval;
    if (R.Day == 0) {
      R.Type_ = rtMonthPosition;
      R.DayRepeat = FirstMonthDay;
    } else {
      R.Type_ = rtMonthDaily;
      if (R.Week == 0) R.Week = SetPos;
    }
  } else if (Freq == "YEARLY") {
    R.YearRepeat = Interval;
    if (R.Day == 0) {
      R.Type_ = rtYearMonthly;
    } else {
      R.Type_ = rtYearDaily;
      if (R.Week == 0) R.Week = SetPos;
    }
  } else {
    R.Type_ = rtNone;
  }
  return R;
}

TvRecurrence ReadVCalRule(std::string_view Str) {
  TvRecurrence R;
  const std::size_t Space = Str.find(' ');
  const AnsiString First = rtl::Trim(Str.substr(0, Space));
  AnsiString Code;
  for (char C : First)
    if (C >= 'A' && C <= 'Z') Code += C;
  int32_t Interval = Numbers::StrToNum(DigitsAndSigns(First));
  if (Interval == 0) Interval = 1;

  AnsiString Rest = " ";
  if (Space != std::string_view::npos) Rest += AnsiString(Str.substr(Space + 1));
  const std::size_t Hash = Rest.find(" #");
  if (Hash != AnsiString::npos) {
    R.Occurences = Numbers::StrToNum(DigitsAndSigns(std::string_view(Rest).substr(Hash + 2)));
    Rest.erase(Hash);
  }
  // The last word is the end date when it is long enough for one; a word
  // that ends in a weekday name is a day of the list however long its
  // week position ("W1 123456MO"), as the writer wrote it.
  const std::size_t LastSpace = Rest.rfind(' ');
  const std::string_view LastWord =
      LastSpace == AnsiString::npos ? std::string_view() : std::string_view(Rest).substr(LastSpace + 1);
  if (LastWord.size() >= 8 && VGetDayIndex(LastWord.substr(LastWord.size() - 2), true) == 0) {
    R.Until_ = VSetDate(LastWord, vdtDateTime);
    Rest.erase(LastSpace);
  }
  const std::vector<AnsiString> Words = SplitTrimmed(Rest, ' ');
  // The first number of the list as the record holds one: a day of the
  // month or a month counted from the start ("15", "15+"); one counted from
  // the end ("1-", the last day) or none is 0, which takes it from the
  // start date. (A second number, MD1 1 15, is one the record cannot hold.)
  auto FirstNumber = [&]() -> int32_t {
    for (const AnsiString& W : Words) {
      const std::string_view V = std::string_view(W).substr(0, W.size() - (W.back() == '+' || W.back() == '-'));
      if (V.empty() || !std::all_of(V.begin(), V.end(), [](char C) { return C >= '0' && C <= '9'; })) continue;
      return W.back() == '-' ? 0 : Numbers::StrToNum(V);
    }
    return 0;
  };
  // The week of the weekdays of a rule by position ("2+ MO", "1- FR"): the
  // last is 5; one counted further from the end is taken from the start.
  auto FirstPosition = [&]() -> int32_t {
    for (const AnsiString& W : Words) {
      if (W.size() < 2 || (W.back() != '+' && W.back() != '-')) continue;
      const int32_t N = Numbers::StrToNum(std::string_view(W).substr(0, W.size() - 1));
      if (W.back() == '-') return N == 1 ? 5 : 0;
      return N >= 1 && N <= 5 ? N : 0;
    }
    return 0;
  };

  // vCalendar 1.0's codes as the record means them: MP (by position) the
  // n-th weekday of the month, MD (by day) a day of the month, YM (by
  // month) a date of the year; YD (by day of the year) is the start's date
  // of the year, which the record holds without a day of the year.
  if (Code == "D") {
    R.Type_ = rtDaily;
    R.DayRepeat = Interval;
  } else if (Code == "W") {
    R.Type_ = rtWeekly;
    R.WeekRepeat = Interval;
  } else if (Code == "MP" || Code == "M") {
    R.Type_ = rtMonthDaily;
    R.MonthRepeat = Interval;
    R.Week = FirstPosition();
  } else if (Code == "MD") {
    R.Type_ = rtMonthPosition;
    R.MonthRepeat = Interval;
    R.DayRepeat = FirstNumber();
  } else if (Code == "YM" || Code == "Y") {
    R.Type_ = rtYearMonthly;
    R.YearRepeat = Interval;
    R.Month = FirstNumber();
  } else if (Code == "YD") {
    R.Type_ = rtYearMonthly;
    R.YearRepeat = Interval;
  } else {
    R.Type_ = rtNone;
  }
  if (R.Type_ == rtDaily || R.Type_ == rtWeekly || R.Type_ == rtMonthDaily) ReadDayList(Words, true, R);
  return R;
}

AnsiString WriteRRule(const TvRecurrence& R) {
  const char* Freq = nullptr;
  int32_t Interval = 0;
  switch (R.Type_) {
    case rtDaily: Freq = "DAILY"; Interval = R.DayRepeat; break;
    case rtWeekly: Freq = "WEEKLY"; Interval = R.WeekRepeat; break;
    case rtMonthPosition:
    case rtMonthDaily: Freq = "MONTHLY"; Interval = R.MonthRepeat; break;
    case rtYearMonthly:
    case rtYearDaily: Freq = "YEARLY"; Interval = R.YearRepeat; break;
    default: break;
  }
  if (Freq == nullptr || Interval == 0) return {};
  AnsiString S = AnsiString("FREQ=") + Freq + ";INTERVAL=" + rtl::IntToStr(Interval);
  if (R.Month != 0) S += ";BYMONTH=" + rtl::IntToStr(R.Month);
  if (R.Type_ != rtDaily && R.DayRepeat != 0) S += ";BYMONTHDAY=" + rtl::IntToStr(R.DayRepeat);
  const AnsiString Days = VDayList(R.Day, R.Week);
  if (!Days.empty()) S += ";BYDAY=" + Days;
  if (R.Until_ != 0) S += ";UNTIL=" + UntilText(R.Until_);
  if (R.Occurences != 0) S += ";COUNT=" + rtl::IntToStr(R.Occurences);
  return S;
}

AnsiString WriteVCalRule(const TvRecurrence& R) {
  AnsiString S;
  // The weekday names of Day, and the week of a rule by position ("2+",
  // the last "1-") before them.
  auto Days = [&](int32_t Week) {
    if (Week >= 1 && Week <= 5) S += Week == 5 ? " 1-" : " " + rtl::IntToStr(Week) + "+";
    for (int I = 0; I < 7; ++I)
      if (R.Day & (1 << I)) S += AnsiString(" ") + kWeekDays[I];
  };
  auto WithNumber = [&](const char* Code, int32_t Interval, int32_t Number) {
    S = Code + rtl::IntToStr(Interval);
    if (Number >= 1) S += " " + rtl::IntToStr(Number);
  };
  switch (R.Type_) {
    case rtDaily:
      S = "D" + rtl::IntToStr(R.DayRepeat);
      Days(0);  // (the weekdays a daily rule keeps to)
      break;
    case rtWeekly:
      S = "W" + rtl::IntToStr(R.WeekRepeat);
      Days(0);
      break;
    case rtMonthPosition: WithNumber("MD", R.MonthRepeat, R.DayRepeat); break;
    case rtMonthDaily:
      S = "MP" + rtl::IntToStr(R.MonthRepeat);
      Days(R.Week);
      break;
    case rtYearMonthly: WithNumber("YM", R.YearRepeat, R.Month); break;
    case rtYearDaily:
      // The n-th weekday of a month each year: by position every twelve
      // months (1.0 has no yearly rule by position), from the start's month.
      S = "MP" + rtl::IntToStr(R.YearRepeat * 12);
      Days(R.Week);
      break;
    default: return {};
  }
  if (R.Until_ != 0)
    S += " " + UntilText(R.Until_);
  else
    S += " #" + rtl::IntToStr(R.Occurences);
  return S;
}

}  // namespace

TvRecurrence VSetRecurrence(std::string_view Str, TVersitFormat Format) {
  if (Str.empty()) return {};
  return Format == vf7bit ? ReadVCalRule(Str) : ReadRRule(Str);
}

AnsiString VGetRecurrence(TvRecurrence& R, TVersitFormat Format) {
  return Format == vf7bit ? WriteVCalRule(R) : WriteRRule(R);
}

int32_t VGetDayIndex(std::string_view S, bool SkipNumbers) {
  for (int I = 0; I < 7; ++I)
    if (S == kWeekDays[I]) return 1 << I;
  if (!SkipNumbers && !S.empty()) {
    bool Digits = true;
    for (char C : S) Digits = Digits && C >= '0' && C <= '9';
    if (Digits && S.size() <= 2) {
      const int N = Numbers::StrToNum(S);
      if (N >= 0 && N <= 6) return 1 << N;
    }
  }
  return 0;
}

AnsiString VDayList(int32_t Day, int32_t Index) {
  AnsiString S;
  const AnsiString Prefix = Index == 0 ? AnsiString() : rtl::IntToStr(Index == 5 ? -1 : Index);
  for (int I = 0; I < 7; ++I) {
    if ((Day & (1 << I)) == 0) continue;
    if (!S.empty()) S += ',';
    S += Prefix + kWeekDays[I];
  }
  return S;
}

TVStartParts VSplitStart(double Start) {
  // (The largest day number that splits into a date: 31 December 9999.)
  constexpr double kMaxSplitDate = 2958465;
  TVStartParts P;
  const double D = std::trunc(std::fabs(Start));
  if (!(D <= kMaxSplitDate)) return P;
  int Y, M, Day;
  rtl::DecodeDate(D, Y, M, Day);
  const int64_t N = static_cast<int64_t>(D);
  const int Weekday = static_cast<int>((N + 6) % 7) + 1;  // Sunday 1 .. Saturday 7; day 0 was a Saturday
  P.Day = Day;
  P.Month = M;
  P.WeekdayBit = 1 << (Weekday - 1);
  P.Week = (Day - 1) / 7 + 1;
  return P;
}

int32_t VDayMaskIndex(int32_t Day) {
  for (int I = 0; I < 7; ++I)
    if (Day & (1 << I)) return I;
  return 0;
}

}  // namespace VersitTypes
