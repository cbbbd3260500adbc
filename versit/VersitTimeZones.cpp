// Time zones of the versit module: VTIMEZONE blocks read with every
// observance and written back, and a zone's offset at a moment.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Components/Lib/Numbers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitTypes.h"

namespace VersitTypes {

namespace {

/// Offsets closer than this (days) are the same offset.
constexpr double kSameOffset = 1e-7;
/// Most observances and RDATEs one VTIMEZONE keeps.
constexpr size_t kMaxObservances = 2000;
constexpr size_t kMaxRDates = 5000;
constexpr double kNone = -std::numeric_limits<double>::infinity();
constexpr double kHalfSecond = 0.5 / 86400;

/// Day of the month of the Index-th (from 1) WeekDay (0 Sunday) of the
/// month; the last such day for an Index beyond the month, 0 or negative.
int WeekDayOfMonth(int Year, int Month, int WeekDay, int Index) {
  double First;
  if (!rtl::TryEncodeDate(Year, Month, 1, First)) return 0;
  int FirstDow = rtl::DayOfWeek(First) - 1;  // 0 Sunday
  int Day = 1 + (WeekDay - FirstDow + 7) % 7;
  int Last = rtl::DaysInAMonth(Year, Month);
  if (Index <= 0) Index = 5;
  int Result = Day + (Index - 1) * 7;
  while (Result > Last) Result -= 7;
  return Result;
}

int LowestDayBit(int32_t Day) {
  for (int i = 0; i < 7; ++i)
    if (Day & (1 << i)) return i;
  return 0;
}

/// The moment of a part's yearly switch in Year; false when it cannot be built.
bool SwitchMoment(const TvTimeZoneData& Part, int Year, double& Result) {
  const TvRecurrence& R = Part.Recurrence;
  int Day = WeekDayOfMonth(Year, R.Month, LowestDayBit(R.Day), R.Week);
  double D;
  if (Day <= 0 || !rtl::TryEncodeDate(Year, R.Month, Day, D)) return false;
  double T = std::fabs(Part.DTStart);
  Result = D + (T - std::floor(T));
  return true;
}

/// "+hhmm", or "+hhmmss" for an offset with seconds (local mean times).
AnsiString FormatOffset(double Offset) {
  long long Seconds = std::llround(Offset * 86400.0);
  char Sign = Seconds >= 0 ? '+' : '-';
  Seconds = std::llabs(Seconds);
  char B[32];
  if (Seconds % 60 != 0)
    std::snprintf(B, sizeof B, "%c%02lld%02lld%02lld", Sign, Seconds / 3600, Seconds / 60 % 60, Seconds % 60);
  else
    std::snprintf(B, sizeof B, "%c%02lld%02lld", Sign, Seconds / 3600, Seconds / 60 % 60);
  return B;
}

/// A UTC offset "+hhmm" or "+hhmmss" (older writers: a bare signed hhmm).
/// An offset of a day or more is none: 0, as an unreadable one (no "+hhmm"
/// could write it back).
double ReadOffset(std::string_view S) {
  const AnsiString T = rtl::Trim(S);
  size_t I = 0;
  bool Negative = false;
  if (I < T.size() && (T[I] == '+' || T[I] == '-')) Negative = T[I++] == '-';
  AnsiString Digits;
  for (; I < T.size() && T[I] >= '0' && T[I] <= '9'; ++I) Digits += T[I];
  if (Digits.size() != 6) {
    int32_t N = Numbers::StrToNum(S, false);
    const double V = (N / 100) / 24.0 + (N % 100) / 1440.0;
    return std::fabs(V) < 1 ? V : 0;
  }
  const int H = (Digits[0] - '0') * 10 + (Digits[1] - '0');
  const int M = (Digits[2] - '0') * 10 + (Digits[3] - '0');
  const int Sec = (Digits[4] - '0') * 10 + (Digits[5] - '0');
  const double V = H / 24.0 + M / 1440.0 + Sec / 86400.0;
  if (V >= 1) return 0;
  return Negative ? -V : V;
}


/// The offset by the two rules of a zone without observances, DT read as
/// the zone's wall-clock time.
double TwoRuleOffset(double DT, const TvTimeZone& TimeZone) {
  const TvTimeZoneData& Std = TimeZone.Standard;
  const TvTimeZoneData& Dl = TimeZone.Daylight;
  double Offset = Std.TZOffsetTo;
  if (Dl.Active && Std.Recurrence.Type_ != rtNone && Dl.Recurrence.Type_ != rtNone &&
      Std.Recurrence.Month >= 1 && Std.Recurrence.Month <= 12 && Dl.Recurrence.Month >= 1 &&
      Dl.Recurrence.Month <= 12) {
    int Year, Month, Day;
    double A = std::fabs(DT);
    rtl::DecodeDate(A < 1e7 ? A : 0, Year, Month, Day);
    double StdSwitch, DlSwitch;
    if (!SwitchMoment(Std, Year, StdSwitch) || !SwitchMoment(Dl, Year, DlSwitch))
      StdSwitch = DlSwitch = DT;
    bool InStandard = StdSwitch > DlSwitch ? (DT < DlSwitch || DT >= StdSwitch)
                                           : (DT >= StdSwitch && DT < DlSwitch);
    Offset = InStandard ? Std.TZOffsetTo : Dl.TZOffsetTo;
  }
  return Offset;
}


/// An observance's wall-clock date-time: the date-times of a zone's history
/// before 1900 are kept in 1900 (month, day and time as written), so that
/// they stay before every date the system stores.
double ReadObservanceTime(std::string_view Text) {
  AnsiString S;
  for (char C : Text)
    if (C != '-' && C != ':') S += C;
  S = rtl::Trim(S);
  if (S.size() < 8) return 0;
  const int Y = Numbers::StrToNum(std::string_view(S).substr(0, 4));
  int M = Numbers::StrToNum(std::string_view(S).substr(4, 2));
  int D = Numbers::StrToNum(std::string_view(S).substr(6, 2));
  int H = 0, Mi = 0, Sec = 0;
  const size_t T = S.find_first_of("Tt");
  if (T != AnsiString::npos && T + 7 <= S.size()) {
    H = Numbers::StrToNum(std::string_view(S).substr(T + 1, 2));
    Mi = Numbers::StrToNum(std::string_view(S).substr(T + 3, 2));
    Sec = Numbers::StrToNum(std::string_view(S).substr(T + 5, 2));
  }
  const int Year = std::max(Y, 1900);
  if (M == 2 && D == 29 && !rtl::IsLeapYear(Year)) M = 3, D = 1;
  double Date, Time;
  if (!rtl::TryEncodeDate(Year, M, D, Date) || !rtl::TryEncodeTime(H, Mi, std::min(Sec, 59), 0, Time)) return 0;
  return Date + Time;
}

/// The rule's UNTIL as the observance's wall clock (UTC in a VTIMEZONE);
/// 0 when none.
double RuleUntilWall(const TvTimeZoneObservance& O) {
  if (!O.HasRule || O.Rule.Until.empty()) return 0;
  bool UTC = false;
  double U = VersitRRule::RRuleUntil(O.Rule, &UTC);
  if (U == 0) return 0;
  return UTC ? U + O.TZOffsetFrom : U;
}

/// The observance's latest onset (as a UTC moment) at or before UTC;
/// kNone when it has none yet.
double LatestOnsetUTC(const TvTimeZoneObservance& O, double UTC) {
  // Half a second of slack: an onset at the very moment is in force.
  const double Wall = UTC + O.TZOffsetFrom + kHalfSecond;
  double Best = kNone;
  if (O.DTStart != 0 && O.DTStart <= Wall) Best = O.DTStart;
  if (O.HasRule && O.DTStart != 0 && O.DTStart <= Wall) {
    const double Last = VersitRRule::LastOccurrenceAtOrBefore(O.Rule, O.DTStart, RuleUntilWall(O), Wall);
    if (Last != 0) Best = std::max(Best, Last);
  }
  auto It = std::upper_bound(O.RDates.begin(), O.RDates.end(), Wall);
  if (It != O.RDates.begin()) Best = std::max(Best, *(It - 1));
  return Best == kNone ? kNone : Best - O.TZOffsetFrom;
}

/// The observance in force at UTC (its index) and its onset; -1 before
/// every onset.
int InForce(const TvTimeZone& Z, double UTC, double& Onset) {
  int Best = -1;
  Onset = kNone;
  for (size_t I = 0; I < Z.Observances.size(); ++I) {
    const double T = LatestOnsetUTC(Z.Observances[I], UTC);
    if (T != kNone && (Best < 0 || T >= Onset)) {
      Best = static_cast<int>(I);
      Onset = T;
    }
  }
  return Best;
}

/// The observance with the earliest first onset.
const TvTimeZoneObservance* FirstObservance(const TvTimeZone& Z) {
  const TvTimeZoneObservance* First = nullptr;
  double At = 0;
  for (const TvTimeZoneObservance& O : Z.Observances) {
    double T = O.DTStart;
    if (!O.RDates.empty() && (T == 0 || O.RDates.front() < T)) T = O.RDates.front();
    if (T == 0) continue;
    T -= O.TZOffsetFrom;
    if (!First || T < At) First = &O, At = T;
  }
  return First ? First : &Z.Observances.front();
}

/// Whether the observance has an onset after From (UTC) and at or before
/// To (UTC, 0: no end).
bool HasOnsetIn(const TvTimeZoneObservance& O, double From, double To) {
  const double FromWall = From + O.TZOffsetFrom;
  const double ToWall = To != 0 ? To + O.TZOffsetFrom : std::numeric_limits<double>::infinity();
  if (O.DTStart > FromWall && O.DTStart <= ToWall) return true;
  for (double R : O.RDates)
    if (R > FromWall && R <= ToWall) return true;
  if (!O.HasRule || O.DTStart == 0) return false;
  const double Until = RuleUntilWall(O);
  if (Until != 0 && Until <= FromWall) return false;
  if (O.Rule.Count == 0 && Until == 0 && To == 0) return true;
  double Bound = To != 0 ? ToWall : Until;
  if (Bound == 0) Bound = FromWall + 400 * 366;
  return VersitRRule::LastOccurrenceAtOrBefore(O.Rule, O.DTStart, Until, Bound) > FromWall;
}

/// The last onset of an observance as a wall-clock time (+infinity for an
/// open rule).
double LastOnsetWall(const TvTimeZoneObservance& O) {
  double Last = O.DTStart;
  if (!O.RDates.empty()) Last = std::max(Last, O.RDates.back());
  if (O.HasRule) {
    const double Until = RuleUntilWall(O);
    if (O.Rule.Count == 0 && Until == 0) return std::numeric_limits<double>::infinity();
    if (Until != 0) Last = std::max(Last, VersitRRule::LastOccurrenceAtOrBefore(O.Rule, O.DTStart, Until, Until));
    else {
      VersitRRule::ExpandRRule(O.Rule, O.DTStart, 0, 0, static_cast<size_t>(O.Rule.Count), [&](double V) {
        Last = std::max(Last, V);
        return true;
      });
    }
  }
  return Last;
}

/// Whether an open rule is one the two-rule parts hold as it is: every
/// year, a weekday of one month.
bool PlainYearlyRule(const TvTimeZoneObservance& O) {
  const VersitRRule::TRRule& R = O.Rule;
  return O.HasRule && O.DTStart != 0 && O.RDates.empty() && R.Freq == VersitRRule::frYearly && R.Count == 0 &&
         R.Until.empty() && R.Interval == 1 && R.ByMonth.size() == 1 && R.ByDay.size() == 1 && R.ByDay[0].Ordinal != 0 &&
         R.BySecond.empty() && R.ByMinute.empty() && R.ByHour.empty() && R.ByMonthDay.empty() &&
         R.ByYearDay.empty() && R.ByWeekNo.empty() && R.BySetPos.empty() && R.Other.empty() && R.RScale.empty();
}

/// The two-rule parts of a zone read with its observances (see TvTimeZone).
void SetTwoRuleParts(TvTimeZone& Z) {
  Z.Standard = TvTimeZoneData();
  Z.Daylight = TvTimeZoneData();
  Z.TwoRulesFrom = 0;
  if (Z.Observances.empty()) return;
  auto Part = [](const TvTimeZoneObservance& O, bool WithRule) {
    TvTimeZoneData P;
    P.Active = true;
    P.TZOffsetFrom = O.TZOffsetFrom;
    P.TZOffsetTo = O.TZOffsetTo;
    P.TZName = O.TZName;
    P.DTStart = O.DTStart;
    if (WithRule) P.Recurrence = VSetRecurrence(VersitRRule::FormatRRule(O.Rule), vf8bit);
    return P;
  };
  const TvTimeZoneObservance* OpenStd = nullptr;
  const TvTimeZoneObservance* OpenDl = nullptr;
  const TvTimeZoneObservance* Last = nullptr;
  double LastAt = kNone;
  for (const TvTimeZoneObservance& O : Z.Observances) {
    const double At = LastOnsetWall(O);
    if (At == std::numeric_limits<double>::infinity()) (O.Daylight ? OpenDl : OpenStd) = &O;
    const double AtUTC = At - O.TZOffsetFrom;
    if (!Last || AtUTC >= LastAt) Last = &O, LastAt = AtUTC;
  }
  if (OpenStd && OpenDl) {
    Z.Standard = Part(*OpenStd, true);
    Z.Daylight = Part(*OpenDl, true);
    // From a day past both rules' starts and every other onset, the two
    // rules alone give the offset.
    if (PlainYearlyRule(*OpenStd) && PlainYearlyRule(*OpenDl) && Z.Daylight.TZOffsetTo > Z.Standard.TZOffsetTo) {
      double From = std::max(OpenStd->DTStart, OpenDl->DTStart);
      for (const TvTimeZoneObservance& O : Z.Observances)
        if (&O != OpenStd && &O != OpenDl) From = std::max(From, LastOnsetWall(O));
      Z.TwoRulesFrom = From + 1;
    }
  } else if (Last) {
    Z.Standard = Part(*Last, false);
    Z.Standard.TZOffsetFrom = Z.Standard.TZOffsetTo;
  }
}

/// Whether Wall (the zone's wall clock) lies where the zone's two open
/// rules alone give the offset, as quickly as for a zone read without
/// observances (see TvTimeZone::TwoRulesFrom).
bool PlainTwoRulesAt(const TvTimeZone& Z, double Wall) { return Z.TwoRulesFrom != 0 && Wall >= Z.TwoRulesFrom; }

}  // namespace

double VZoneOffsetAtUTC(const TvTimeZone& TimeZone, double UTC) {
  const double Std = TimeZone.Standard.TZOffsetTo, Dl = TimeZone.Daylight.TZOffsetTo;
  if (!TimeZone.Observances.empty() && PlainTwoRulesAt(TimeZone, UTC + Std)) {
    // Daylight time from its onset on the standard clock to the return on
    // the daylight clock.
    const double At = UTC + kHalfSecond;  // an onset at the very moment is in force
    const bool Daylight = TwoRuleOffset(At + Std, TimeZone) == Dl && TwoRuleOffset(At + Dl, TimeZone) == Dl;
    return Daylight ? Dl : Std;
  }
  if (TimeZone.Observances.empty()) {
    // Two rules: the zone's wall clock is near UTC plus its standard offset.
    return TwoRuleOffset(UTC + TwoRuleOffset(UTC + Std, TimeZone), TimeZone);
  }
  double Onset;
  const int I = InForce(TimeZone, UTC, Onset);
  if (I < 0) return FirstObservance(TimeZone)->TZOffsetFrom;
  return TimeZone.Observances[static_cast<size_t>(I)].TZOffsetTo;
}

double VZoneLocalToUTC(const TvTimeZone& TimeZone, double Local) {
  const double Before = VZoneOffsetAtUTC(TimeZone, Local - 1);
  const double Candidates[3] = {Before, VZoneOffsetAtUTC(TimeZone, Local), VZoneOffsetAtUTC(TimeZone, Local + 1)};
  for (double Offset : Candidates) {
    const double U = Local - Offset;
    if (std::fabs(VZoneOffsetAtUTC(TimeZone, U) - Offset) < kSameOffset) return U;
  }
  return Local - Before;  // in the gap of a forward switch
}

double VGetTimeZoneDifference(double DT, const TvTimeZone& TimeZone, bool SkipLocal) {
  double Offset = TimeZone.Observances.empty() || PlainTwoRulesAt(TimeZone, DT)
                      ? TwoRuleOffset(DT, TimeZone)
                      : VZoneOffsetAtUTC(TimeZone, VZoneLocalToUTC(TimeZone, DT));
  if (!SkipLocal) Offset -= rtl::LocalUTCOffsetMinutes(DT) / 1440.0;
  return Offset;
}

void VTrimTimeZone(TvTimeZone& TimeZone, double From, double To) {
  if (TimeZone.Observances.empty()) return;
  double Onset;
  const int Force = InForce(TimeZone, From, Onset);
  if (Force < 0) return;
  std::vector<TvTimeZoneObservance> Kept;
  for (size_t I = 0; I < TimeZone.Observances.size(); ++I) {
    TvTimeZoneObservance O = TimeZone.Observances[I];
    const bool InForceNow = static_cast<int>(I) == Force;
    if (!InForceNow && !HasOnsetIn(O, From, To)) continue;
    const double FromWall = From + O.TZOffsetFrom;
    const double ToWall = To != 0 ? To + O.TZOffsetFrom : std::numeric_limits<double>::infinity();
    if (!O.HasRule) {
      std::vector<double> Onsets;
      if (O.DTStart != 0) Onsets.push_back(O.DTStart);
      Onsets.insert(Onsets.end(), O.RDates.begin(), O.RDates.end());
      std::sort(Onsets.begin(), Onsets.end());
      std::vector<double> Left;
      for (double T : Onsets)
        if (T <= ToWall && (T > FromWall || (InForceNow && std::fabs(T - (Onset + O.TZOffsetFrom)) < 1e-6)))
          Left.push_back(T);
      if (Left.empty()) continue;
      O.DTStart = Left.front();
      O.RDates.assign(Left.begin() + 1, Left.end());
    } else {
      std::erase_if(O.RDates, [&](double T) { return T > ToWall || T <= FromWall; });
    }
    Kept.push_back(std::move(O));
  }
  // A span in daylight time alone still keeps the zone's yearly standard
  // time: a zone of daylight time only is valid, but readers take it
  // wrongly (python's icalendar reads the summer event an hour off) or
  // refuse it.
  const auto IsStandard = [](const TvTimeZoneObservance& O) { return !O.Daylight; };
  if (std::none_of(Kept.begin(), Kept.end(), IsStandard))
    for (const TvTimeZoneObservance& O : TimeZone.Observances)
      if (!O.Daylight && O.HasRule && O.DTStart <= From + O.TZOffsetFrom) {
        Kept.push_back(O);
        Kept.back().RDates.clear();
        break;
      }
  TimeZone.Observances = std::move(Kept);
}

AnsiString VGetTimeZone(TvTimeZone& TimeZone, TVersitFormat FFormat) {
  TVersitParser P;
  P.Data.Format = FFormat;
  P.Data.ObjectType = "VTIMEZONE";
  P.AddItem("TZID", TimeZone.TZID);
  P.AddItem("TZURL", TimeZone.TZURL);
  auto AddBlock = [&](TVersitParser& B) {
    AnsiString Text = rtl::Trim(B.GetVersit());
    P.AddItem("BEGIN", Text.size() > 6 ? std::string_view(Text).substr(6) : std::string_view(), vePlain);
  };
  if (!TimeZone.Observances.empty()) {
    for (const TvTimeZoneObservance& O : TimeZone.Observances) {
      TVersitParser B;
      B.Data.Format = FFormat;
      B.Data.ObjectType = O.Daylight ? "DAYLIGHT" : "STANDARD";
      VGetDate(O.DTStart, vdtDateTime, tfFloating, nullptr, "DTSTART", &B);
      B.AddItem("TZOFFSETFROM", FormatOffset(O.TZOffsetFrom));
      B.AddItem("TZOFFSETTO", FormatOffset(O.TZOffsetTo));
      B.AddItem("TZNAME", O.TZName);
      if (O.HasRule) B.AddItem("RRULE", VersitRRule::FormatRRule(O.Rule), vePlain);
      AnsiString RDates;
      for (double R : O.RDates) RDates += (RDates.empty() ? "" : ",") + VGetDate(R, vdtDateTime, tfFloating);
      B.AddItem("RDATE", RDates, vePlain);
      AddBlock(B);
    }
    return P.GetVersit();
  }
  auto AddPart = [&](TvTimeZoneData& Part, const char* Type) {
    if (!Part.Active) return;
    TVersitParser B;
    B.Data.Format = FFormat;
    B.Data.ObjectType = Type;
    B.AddItem("TZOFFSETFROM", FormatOffset(Part.TZOffsetFrom));
    B.AddItem("TZOFFSETTO", FormatOffset(Part.TZOffsetTo));
    B.AddItem("TZNAME", Part.TZName);
    VGetDate(Part.DTStart, vdtDateTime, tfFloating, nullptr, "DTSTART", &B);
    if (Part.Recurrence.Type_ != rtNone)
      B.AddItem("RRULE", VGetRecurrence(Part.Recurrence, FFormat), vePlain);
    AddBlock(B);
  };
  AddPart(TimeZone.Standard, "STANDARD");
  AddPart(TimeZone.Daylight, "DAYLIGHT");
  return P.GetVersit();
}

bool VSetTimeZone(std::string_view Str, TvTimeZone& TimeZone, TVersitFormat FFormat) {
  TVersitParser P;
  P.Data.Format = FFormat;
  P.SetVersit(Str, true);
  TimeZone.TZID = P.GetItemValue("TZID");
  TimeZone.TZURL = P.GetItemValue("TZURL");
  TimeZone.Observances.clear();
  for (const TVersitItem& Item : P.Data.Items) {
    const AnsiString Name = rtl::UpperCase(Item.Name);
    if (Name != "STANDARD" && Name != "DAYLIGHT") continue;
    if (TimeZone.Observances.size() >= kMaxObservances) break;
    TVersitParser B;
    B.Data.Format = FFormat;
    B.SetVersit(Item.Value);
    TvTimeZoneObservance O;
    O.Daylight = Name == "DAYLIGHT";
    O.TZName = B.GetItemValue("TZNAME");
    O.TZOffsetFrom = ReadOffset(B.GetItemValue("TZOFFSETFROM"));
    O.TZOffsetTo = ReadOffset(B.GetItemValue("TZOFFSETTO"));
    O.DTStart = ReadObservanceTime(B.GetItemValue("DTSTART"));
    const AnsiString Rule = B.GetItemValue("RRULE");
    O.HasRule = !Rule.empty() && VersitRRule::ParseRRule(Rule, O.Rule);
    for (TVersitItem* R : B.FindItems("RDATE")) {
      size_t Pos = 0;
      const AnsiString& V = R->Value;
      while (Pos <= V.size() && O.RDates.size() < kMaxRDates) {
        size_t Comma = V.find(',', Pos);
        if (Comma == AnsiString::npos) Comma = V.size();
        // A period (start/end) switches at its start.
        AnsiString One = V.substr(Pos, Comma - Pos);
        One = One.substr(0, One.find('/'));
        const double T = ReadObservanceTime(One);
        if (T != 0) O.RDates.push_back(T);
        Pos = Comma + 1;
      }
    }
    std::sort(O.RDates.begin(), O.RDates.end());
    TimeZone.Observances.push_back(std::move(O));
  }
  SetTwoRuleParts(TimeZone);
  // A block that names nothing (no offsets at all) leaves a zone of none.
  if (TimeZone.Observances.size() == 1 && TimeZone.Observances[0].DTStart == 0 &&
      !TimeZone.Observances[0].HasRule && TimeZone.Observances[0].RDates.empty()) {
    // One block without a start: its offset holds at every moment.
    TimeZone.Observances[0].TZOffsetFrom = TimeZone.Observances[0].TZOffsetTo;
  }
  return true;
}

}  // namespace VersitTypes
