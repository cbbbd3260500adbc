// Recurrence rules in full and their expansion (see VersitRRule.h).

#include "versit/VersitRRule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/rtl/SysUtils.h"

namespace VersitRRule {

namespace {

// Reads recurrence rule text into a TRRule, writes it back in full or in the shorter 1.0 form, and
// expands it into moments. For the expansion, MakePlan fills in what the rule takes from its
// start, PeriodOccurrences lists the occurrences of one period (a year, month, week, day or less),
// and Walk goes from period to period, applying the bounds and the count. ExpandRRule and
// LastOccurrenceAtOrBefore choose the period to begin with and call Walk. The arithmetic runs on
// whole days and seconds since 1899-12-30. The range checks in ParseRRule keep the list values fit
// for the table lookups later on.
constexpr const char* kDays[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
constexpr int64_t kSecondsPerDay = 86400;
/// Days from 1970-01-01 back to the date-time epoch 1899-12-30.
constexpr int64_t kEpochShift = 25569;

// ---- Civil calendar on day numbers (days since 1899-12-30) ----------------

int64_t DaysFromCivil(int64_t Y, int M, int D) {
  // January and February are counted as the last months of the year before, so a leap day falls at
  // the end of the shifted year and needs no special case.
  Y -= M <= 2;
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const int64_t YoE = Y - Era * 400;
  // (153 * m + 2) / 5 is the number of days before month m counted from March: April has m = 1 and
  // gives 155 / 5 = 31.
  const int64_t DoY = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const int64_t DoE = YoE * 365 + YoE / 4 - YoE / 100 + DoY;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 itself, Era is 4 and DoE 135080, so the sum is 584388 + 135080 - 719468 + 25569 =
  // 25569.
  return Era * 146097 + DoE - 719468 + kEpochShift;
}

// The inverse of DaysFromCivil, working through the same 400-year eras and years that begin in
// March.
void CivilFromDays(int64_t Z, int64_t& Y, int& M, int& D) {
  Z += 719468 - kEpochShift;
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const int64_t DoE = Z - Era * 146097;
  // The three corrections take out the leap days gathered so far within the era, so that the
  // division by 365 hits the right year also at its last day.
  const int64_t YoE = (DoE - DoE / 1460 + DoE / 36524 - DoE / 146096) / 365;
  const int64_t DoY = DoE - (365 * YoE + YoE / 4 - YoE / 100);
  const int64_t MP = (5 * DoY + 2) / 153;
  D = static_cast<int>(DoY - (153 * MP + 2) / 5 + 1);
  M = static_cast<int>(MP < 10 ? MP + 3 : MP - 9);
  // January and February were counted with the year before, so they get one year back.
  Y = YoE + Era * 400 + (M <= 2);
}

// Returns 0 for Sunday to 6 for Saturday, the index into kDays. 1970-01-01 was a Thursday, hence
// the 4; the second modulo keeps days before it from giving a negative result.
int WeekDay(int64_t Day) { return static_cast<int>(((Day - kEpochShift + 4) % 7 + 7) % 7); }

bool IsLeap(int64_t Y) { return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0; }

int MonthLength(int64_t Y, int M) {
  static const int L[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return M == 2 && IsLeap(Y) ? 29 : L[M - 1];
}

// C++ division cuts toward zero, which would put moments before the start into the wrong period:
// -1 / 7 is 0, while this gives -1. B must not be 0.
int64_t FloorDiv(int64_t A, int64_t B) { return A / B - ((A % B != 0) && ((A < 0) != (B < 0))); }

// The sign is dropped, so a value and its negative name the same moment. Rounding to the nearest
// second removes the small errors of day fractions, which would otherwise spoil the comparisons
// for equality and order.
int64_t ToSeconds(double DT) { return std::llround(std::fabs(DT) * kSecondsPerDay); }
double FromSeconds(int64_t S) { return static_cast<double>(S) / kSecondsPerDay; }

// ---- Reading ---------------------------------------------------------------

bool ReadInt(std::string_view Text, int& V) {
  const AnsiString Trimmed = rtl::Trim(Text);
  const std::string_view S(Trimmed);
  // At most ten characters, sign included, so the sum below cannot overflow 64 bits. The later
  // test against 1000000000 makes the result fit an int. V is left untouched on failure, which
  // RRuleUntil relies on for missing time parts.
  if (S.empty() || S.size() > 10) return false;
  size_t I = 0;
  bool Neg = false;
  if (S[0] == '+' || S[0] == '-') {
    Neg = S[0] == '-';
    ++I;
  }
  if (I >= S.size()) return false;
  int64_t N = 0;
  for (; I < S.size(); ++I) {
    if (S[I] < '0' || S[I] > '9') return false;
    N = N * 10 + (S[I] - '0');
  }
  if (N > 1000000000) return false;
  V = static_cast<int>(Neg ? -N : N);
  return true;
}

int DayIndex(std::string_view S) {
  for (int I = 0; I < 7; ++I)
    if (rtl::SameText(S, kDays[I])) return I;
  return -1;
}

std::vector<std::string_view> Split(std::string_view S, char Delim) {
  std::vector<std::string_view> Parts;
  size_t Pos = 0;
  // Running up to and including the size gives an empty text one empty part and keeps an empty
  // part after a trailing delimiter. The parts are views into S, so its text must outlive them.
  while (Pos <= S.size()) {
    size_t End = S.find(Delim, Pos);
    if (End == std::string_view::npos) End = S.size();
    Parts.push_back(S.substr(Pos, End - Pos));
    Pos = End + 1;
  }
  return Parts;
}

// Replaces List with the numbers of Value. Empty entries are skipped, so "1,,3" gives 1 and 3, and
// a value without numbers counts like an absent part. Low and High limit the size without the
// sign: with Low 1 a zero is refused, and -31 passes for a month day.
bool ReadList(std::string_view Value, std::vector<int>& List, int Low, int High, bool Signed) {
  List.clear();
  for (std::string_view P : Split(Value, ',')) {
    if (rtl::Trim(P).empty()) continue;
    int V = 0;
    if (!ReadInt(P, V)) return false;
    if (std::abs(V) < Low || std::abs(V) > High || (!Signed && V < 0)) return false;
    if (List.size() >= kMaxListEntries) return false;
    List.push_back(V);
  }
  return true;
}

// ---- Expansion ---------------------------------------------------------------

/// The rule with its defaults from DTSTART filled in.
struct TPlan {
  // A copy, because MakePlan writes defaults into the lists and the caller's rule must stay as it
  // was read.
  TRRule R;
  int64_t StartDay = 0;
  int StartSecond = 0;  // of the day
};

TPlan MakePlan(const TRRule& In, int64_t StartSeconds) {
  TPlan P;
  P.R = In;
  // PeriodIndexOf divides by the interval, so it must be at least 1 even for a rule that did not
  // come through ParseRRule.
  if (P.R.Interval < 1) P.R.Interval = 1;
  P.StartDay = FloorDiv(StartSeconds, kSecondsPerDay);
  P.StartSecond = static_cast<int>(StartSeconds - P.StartDay * kSecondsPerDay);
  int64_t Y;
  int M, D;
  CivilFromDays(P.StartDay, Y, M, D);
  TRRule& R = P.R;
  // Without a part that picks days, the start supplies them. A yearly rule with BYMONTH=3,9 that
  // starts on 15 January keeps its months and gets month day 15. A monthly rule that starts on the
  // 31st gets 31, so shorter months yield nothing.
  if (R.ByWeekNo.empty() && R.ByYearDay.empty() && R.ByMonthDay.empty() && R.ByDay.empty()) {
    if (R.Freq == frYearly) {
      if (R.ByMonth.empty()) R.ByMonth = {M};
      R.ByMonthDay = {D};
    } else if (R.Freq == frMonthly) {
      R.ByMonthDay = {D};
    } else if (R.Freq == frWeekly) {
      R.ByDay = {{0, WeekDay(P.StartDay)}};
    }
  }
  // Relies on TFrequency rising from secondly to yearly. A unit finer than the period comes from
  // the start: a daily rule from 09:30:00 (second 34200) gets hour 9, minute 30 and second 0. An
  // hourly or finer rule takes its hour from the period instead.
  if (R.ByHour.empty() && R.Freq > frHourly) R.ByHour = {P.StartSecond / 3600};
  if (R.ByMinute.empty() && R.Freq > frMinutely) R.ByMinute = {P.StartSecond / 60 % 60};
  if (R.BySecond.empty() && R.Freq > frSecondly) R.BySecond = {P.StartSecond % 60};
  return P;
}

bool InList(const std::vector<int>& L, int V) { return std::find(L.begin(), L.end(), V) != L.end(); }

/// Whether a signed list entry (1..N from the start, -1..-N from the end)
/// names position Pos (1-based) of Count.
bool SignedMatch(const std::vector<int>& L, int Pos, int Count) {
  // With a Count of 30, the entry -1 names position 30 - 1 + 1 = 30, the last one. A zero entry
  // matches nothing.
  for (int V : L)
    if ((V > 0 && V == Pos) || (V < 0 && Count + V + 1 == Pos)) return true;
  return false;
}

/// First day of week 1 of year Y for week start WkSt (the week holding at
/// least four days of Y).
int64_t WeekOneStart(int64_t Y, int WkSt) {
  const int64_t Jan1 = DaysFromCivil(Y, 1, 1);
  const int64_t Back = (WeekDay(Jan1) - WkSt + 7) % 7;
  int64_t Start = Jan1 - Back;
  // 2021-01-01 was a Friday; with weeks from Monday, Back is 4 and just 3 days of that week lie in
  // 2021, so week 1 starts on 4 January. For 2020, a Wednesday, Back is 2 and the week from 30
  // December 2019 counts.
  if (7 - Back < 4) Start += 7;
  return Start;
}

/// The week number (signed form tested by the caller) of Day in year Y, and
/// how many weeks Y has; false when Day is in no week of Y.
bool WeekNumber(int64_t Day, int64_t Y, int WkSt, int& Week, int& Weeks) {
  const int64_t S = WeekOneStart(Y, WkSt);
  const int64_t Next = WeekOneStart(Y + 1, WkSt);
  // Days at the turn of the year may belong to a week of the neighbouring year, so the year is
  // tested by its weeks and not by the calendar.
  if (Day < S || Day >= Next) return false;
  Week = static_cast<int>((Day - S) / 7) + 1;
  Weeks = static_cast<int>((Next - S) / 7);
  return true;
}

// Tests Day against the day-picking parts of the rule; a part that is absent lets the day pass,
// and those present must agree. PeriodYear serves the week numbers alone: 30 December 2019 lies in
// week 1 of 2020, though its own year, used for the other parts, is 2019.
bool DayMatches(const TPlan& P, int64_t Day, int64_t PeriodYear) {
  const TRRule& R = P.R;
  int64_t Y;
  int M, D;
  CivilFromDays(Day, Y, M, D);
  if (!R.ByMonth.empty() && !InList(R.ByMonth, M)) return false;
  if (!R.ByWeekNo.empty()) {
    int Week = 0, Weeks = 0;
    if (!WeekNumber(Day, PeriodYear, R.WeekStart, Week, Weeks) || !SignedMatch(R.ByWeekNo, Week, Weeks))
      return false;
  }
  const int YearLength = IsLeap(Y) ? 366 : 365;
  if (!R.ByYearDay.empty() &&
      !SignedMatch(R.ByYearDay, static_cast<int>(Day - DaysFromCivil(Y, 1, 1)) + 1, YearLength))
    return false;
  if (!R.ByMonthDay.empty() && !SignedMatch(R.ByMonthDay, D, MonthLength(Y, M))) return false;
  if (!R.ByDay.empty()) {
    const int WD = WeekDay(Day);
    // Ordinals count within the month of a monthly rule (or a yearly one
    // with months), else within the year; other rules ignore them.
    const bool InMonth = R.Freq == frMonthly || (R.Freq == frYearly && !R.ByMonth.empty());
    const bool InYear = R.Freq == frYearly && R.ByMonth.empty() && R.ByWeekNo.empty();
    bool Any = false;
    for (const TWeekDayNum& N : R.ByDay) {
      if (N.WeekDay != WD) continue;
      if (N.Ordinal == 0 || (!InMonth && !InYear)) {
        Any = true;
        break;
      }
      int Pos, Count;
      if (InMonth) {
        // Pos is which one of its weekday in the month the day is, and Count how many of them the
        // month has. The 15th of a 31-day month has Pos 14 / 7 + 1 = 3 and Count 16 / 7 + 3 = 5,
        // so the ordinals 3 and -3 both match it.
        Pos = (D - 1) / 7 + 1;
        Count = (MonthLength(Y, M) - D) / 7 + Pos;
      } else {
        // The same reckoning over the year, with a day number that starts at 0 for 1 January.
        const int YDay = static_cast<int>(Day - DaysFromCivil(Y, 1, 1));
        Pos = YDay / 7 + 1;
        Count = (YearLength - 1 - YDay) / 7 + Pos;
      }
      if ((N.Ordinal > 0 && N.Ordinal == Pos) || (N.Ordinal < 0 && Count + N.Ordinal + 1 == Pos)) {
        Any = true;
        break;
      }
    }
    if (!Any) return false;
  }
  return true;
}

/// The occurrences (seconds) of period K, sorted, BYSETPOS applied.
void PeriodOccurrences(const TPlan& P, int64_t K, std::vector<int64_t>& Out) {
  Out.clear();
  const TRRule& R = P.R;
  int64_t SY;
  int SM, SD;
  CivilFromDays(P.StartDay, SY, SM, SD);
  const int64_t Step = K * R.Interval;
  std::vector<int64_t> Days;
  // AddRange reads this by reference, so a case whose period lies in another year must set it
  // before adding days.
  int64_t PeriodYear = SY;
  int FixedHour = -1, FixedMinute = -1, FixedSecond = -1;
  auto AddRange = [&](int64_t From, int64_t To) {
    for (int64_t D = From; D <= To; ++D)
      if (DayMatches(P, D, PeriodYear)) Days.push_back(D);
  };
  switch (R.Freq) {
    case frYearly: {
      PeriodYear = SY + Step;
      // The weeks of a year may begin in the December before or end in the January after, so the
      // range follows the weeks; calendar months would miss those days.
      if (!R.ByWeekNo.empty()) {
        AddRange(WeekOneStart(PeriodYear, R.WeekStart), WeekOneStart(PeriodYear + 1, R.WeekStart) - 1);
      } else if (!R.ByMonth.empty()) {
        std::vector<int> Months = R.ByMonth;
        std::sort(Months.begin(), Months.end());
        Months.erase(std::unique(Months.begin(), Months.end()), Months.end());
        for (int M : Months)
          AddRange(DaysFromCivil(PeriodYear, M, 1), DaysFromCivil(PeriodYear, M, MonthLength(PeriodYear, M)));
      } else {
        AddRange(DaysFromCivil(PeriodYear, 1, 1), DaysFromCivil(PeriodYear, 12, 31));
      }
      break;
    }
    case frMonthly: {
      // Months are numbered through from year 0, so a step can cross years: November 2023 plus 3
      // months is 2023 * 12 + 10 + 3 = 24289, which is year 2024 with remainder 1, February.
      const int64_t Index = SY * 12 + (SM - 1) + Step;
      const int64_t Y = FloorDiv(Index, 12);
      const int M = static_cast<int>(Index - Y * 12) + 1;
      PeriodYear = Y;
      AddRange(DaysFromCivil(Y, M, 1), DaysFromCivil(Y, M, MonthLength(Y, M)));
      break;
    }
    case frWeekly: {
      // Goes back to the first day of the start's week: a Sunday start with weeks from Monday goes
      // back 6 days. With an interval above 1 this decides which weeks take part. PeriodIndexOf
      // must use the same origin.
      const int64_t WeekStart = P.StartDay - (WeekDay(P.StartDay) - R.WeekStart + 7) % 7 + 7 * Step;
      AddRange(WeekStart, WeekStart + 6);
      break;
    }
    case frDaily:
      AddRange(P.StartDay + Step, P.StartDay + Step);
      break;
    case frHourly:
    case frMinutely:
    case frSecondly: {
      const int64_t Unit = R.Freq == frHourly ? 3600 : R.Freq == frMinutely ? 60 : 1;
      // The start is cut down to its whole unit before stepping: an hourly rule from 09:30 steps
      // from 09:00, and the 30 comes back through ByMinute.
      const int64_t At = P.StartDay * kSecondsPerDay + (P.StartSecond / Unit) * Unit + Step * Unit;
      const int64_t Day = FloorDiv(At, kSecondsPerDay);
      const int64_t Sec = At - Day * kSecondsPerDay;
      AddRange(Day, Day);
      FixedHour = static_cast<int>(Sec / 3600);
      if (R.Freq != frHourly) FixedMinute = static_cast<int>(Sec / 60 % 60);
      if (R.Freq == frSecondly) FixedSecond = static_cast<int>(Sec % 60);
      break;
    }
    default:
      return;
  }
  std::vector<int> Hours, Minutes, Seconds;
  // A time part as coarse as the period or coarser can only rule the period out; a finer one
  // spreads it over several moments.
  if (FixedHour >= 0) {
    if (!R.ByHour.empty() && !InList(R.ByHour, FixedHour)) return;
    Hours = {FixedHour};
  } else {
    Hours = R.ByHour;
  }
  if (FixedMinute >= 0) {
    if (!R.ByMinute.empty() && !InList(R.ByMinute, FixedMinute)) return;
    Minutes = {FixedMinute};
  } else {
    Minutes = R.ByMinute;
  }
  if (FixedSecond >= 0) {
    if (!R.BySecond.empty() && !InList(R.BySecond, FixedSecond)) return;
    Seconds = {FixedSecond};
  } else {
    Seconds = R.BySecond;
  }
  // Second 60 is let through for leap seconds and written as 59, since the day numbers have no
  // place for it. A listed 59 and 60 then give the same moment, which is merged below.
  for (int64_t D : Days)
    for (int H : Hours)
      for (int M : Minutes)
        for (int S : Seconds)
          if (H >= 0 && H < 24 && M >= 0 && M < 60 && S >= 0 && S < 61)
            Out.push_back(D * kSecondsPerDay + H * 3600 + M * 60 + std::min(S, 59));
  // The rule's lists may stand in any order and repeat values. BYSETPOS counts positions and Walk
  // leaves at the first moment past the end, so both need a sorted list without duplicates.
  std::sort(Out.begin(), Out.end());
  Out.erase(std::unique(Out.begin(), Out.end()), Out.end());
  // Positions are counted over the whole period, including moments before the start, which Walk
  // drops later. Weekdays MO to FR in a monthly rule with BYSETPOS=-1 leave the last working day
  // of the month.
  if (!R.BySetPos.empty()) {
    std::vector<int64_t> Kept;
    const int N = static_cast<int>(Out.size());
    for (int I = 0; I < N; ++I)
      if (SignedMatch(R.BySetPos, I + 1, N)) Kept.push_back(Out[static_cast<size_t>(I)]);
    Out = std::move(Kept);
  }
}

/// The index of the period holding Seconds, counted in intervals from the
/// period of DTSTART (may be negative); only for rules whose periods are
/// fixed lengths or calendar units.
int64_t PeriodIndexOf(const TPlan& P, int64_t Seconds) {
  const TRRule& R = P.R;
  const int64_t Day = FloorDiv(Seconds, kSecondsPerDay);
  int64_t SY, Y;
  int SM, SD, M, D;
  CivilFromDays(P.StartDay, SY, SM, SD);
  CivilFromDays(Day, Y, M, D);
  int64_t Units = 0;
  switch (R.Freq) {
    case frYearly: Units = Y - SY; break;
    case frMonthly: Units = (Y * 12 + M) - (SY * 12 + SM); break;
    case frWeekly: {
      const int64_t W0 = P.StartDay - (WeekDay(P.StartDay) - R.WeekStart + 7) % 7;
      Units = FloorDiv(Day - W0, 7);
      break;
    }
    case frDaily: Units = Day - P.StartDay; break;
    case frHourly: Units = FloorDiv(Seconds - (P.StartDay * kSecondsPerDay + P.StartSecond / 3600 * 3600), 3600); break;
    case frMinutely: Units = FloorDiv(Seconds - (P.StartDay * kSecondsPerDay + P.StartSecond / 60 * 60), 60); break;
    case frSecondly: Units = Seconds - (P.StartDay * kSecondsPerDay + P.StartSecond); break;
    default: break;
  }
  // Rounds down also for negative distances. With an interval of 2, unit 5 belongs to index 2, the
  // last period that began before it, and unit -1 to index -1.
  return FloorDiv(Units, R.Interval);
}

/// Most occurrences before From one walk passes over (a rule with COUNT
/// is walked from its start).
constexpr int64_t kMaxPassedOver = 1000000;
/// Most periods one walk looks at (an hourly rule of a zone written from
/// its start decades back ends there instead of taking seconds).
constexpr int64_t kMaxWalkPeriods = 50000;

// Hands the occurrences to Emit period by period and returns how many were handed over; Emit ends
// the walk by returning false. Zero for Until, End or From means no such bound. FirstPeriod must
// be 0 for a rule with COUNT, because counting starts with the first period looked at.
size_t Walk(const TRRule& In, double Start, double Until, double End, size_t MaxOccurrences, int64_t FirstPeriod,
            double From, const std::function<bool(double)>& Emit) {
  if (In.Freq == frNone || MaxOccurrences == 0) return 0;
  const int64_t StartS = ToSeconds(Start);
  const TPlan P = MakePlan(In, StartS);
  const int64_t UntilS = Until != 0 ? ToSeconds(Until) : INT64_MAX;
  const int64_t EndS = End != 0 ? ToSeconds(End) : INT64_MAX;
  const int64_t FromS = From != 0 ? ToSeconds(From) : INT64_MIN;
  size_t Emitted = 0;
  int64_t Count = 0, Empty = 0, Passed = 0;
  std::vector<int64_t> Occ;
  for (int64_t K = FirstPeriod;; ++K) {
    if (K - FirstPeriod > kMaxWalkPeriods) return Emitted;
    PeriodOccurrences(P, K, Occ);
    bool Any = false;
    for (int64_t S : Occ) {
      // The period of the start may hold earlier moments; they are neither emitted nor counted.
      // The start itself comes out only when the rule yields it.
      if (S < StartS) continue;
      // Both bounds are inclusive: a moment equal to one of them is still emitted.
      if (S > UntilS || S > EndS) return Emitted;
      Any = true;
      ++Count;
      // Occurrences before From still use up COUNT: with COUNT=5 and three of them before From,
      // two are emitted.
      if (S < FromS) {
        if ((P.R.Count > 0 && Count >= P.R.Count) || ++Passed > kMaxPassedOver) return Emitted;
        continue;
      }
      ++Emitted;
      if (!Emit(FromSeconds(S))) return Emitted;
      if ((P.R.Count > 0 && Count >= P.R.Count) || Emitted >= MaxOccurrences) return Emitted;
    }
    // Ends rules that can never match, such as day 30 of February, even when no bound was given.
    Empty = Any ? 0 : Empty + 1;
    if (Empty > kMaxEmptyPeriods) return Emitted;
    // A period that begins past the end ends the walk.
    if (!Occ.empty() && Occ.front() > std::min(UntilS, EndS)) return Emitted;
    // An empty period has no moment to compare with the bound, so its index is compared instead.
    // The one period of slack is needed because the weeks of a year can begin in the December
    // before: a bound on 30 December 2019 has the index of 2019 but may lie in the weeks of 2020.
    if (Occ.empty() && (UntilS != INT64_MAX || EndS != INT64_MAX)) {
      const int64_t Bound = std::min(UntilS, EndS);
      if (K > PeriodIndexOf(P, Bound) + 1) return Emitted;
    }
  }
}

}  // namespace

// Takes the parts in whatever order they come, with names and keywords in either case. FREQ is
// required. On failure R may hold the parts read so far, so the caller should not use it.
bool ParseRRule(std::string_view Text, TRRule& R) {
  R = TRRule{};
  bool HasFreq = false;
  for (std::string_view Part : Split(Text, ';')) {
    const AnsiString PartT = rtl::Trim(Part);
    if (PartT.empty()) continue;
    const size_t Eq = PartT.find('=');
    if (Eq == AnsiString::npos) return false;
    const AnsiString Name = rtl::UpperCase(rtl::Trim(std::string_view(PartT).substr(0, Eq)));
    const AnsiString Value = rtl::Trim(std::string_view(PartT).substr(Eq + 1));
    const AnsiString Upper = rtl::UpperCase(Value);
    if (Name == "FREQ") {
      // The position in this table is the numeric value of TFrequency, as the cast below assumes.
      static const char* Names[] = {"", "SECONDLY", "MINUTELY", "HOURLY", "DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
      for (int I = 1; I < 8; ++I)
        if (Upper == Names[I]) R.Freq = static_cast<TFrequency>(I);
      if (R.Freq == frNone) return false;
      HasFreq = true;
    } else if (Name == "INTERVAL") {
      if (!ReadInt(Value, R.Interval) || R.Interval < 1) return false;
    } else if (Name == "COUNT") {
      if (!ReadInt(Value, R.Count) || R.Count < 1) return false;
    } else if (Name == "UNTIL") {
      // Kept as text, so FormatRRule can write it back as it came; RRuleUntil reads it when a
      // moment is needed.
      R.Until = Value;
    } else if (Name == "BYSECOND") {
      if (!ReadList(Value, R.BySecond, 0, 60, false)) return false;
    } else if (Name == "BYMINUTE") {
      if (!ReadList(Value, R.ByMinute, 0, 59, false)) return false;
    } else if (Name == "BYHOUR") {
      if (!ReadList(Value, R.ByHour, 0, 23, false)) return false;
    } else if (Name == "BYMONTHDAY") {
      if (!ReadList(Value, R.ByMonthDay, 1, 31, true)) return false;
    } else if (Name == "BYYEARDAY") {
      if (!ReadList(Value, R.ByYearDay, 1, 366, true)) return false;
    } else if (Name == "BYWEEKNO") {
      if (!ReadList(Value, R.ByWeekNo, 1, 53, true)) return false;
    } else if (Name == "BYMONTH") {
      if (!ReadList(Value, R.ByMonth, 1, 12, false)) return false;
    } else if (Name == "BYSETPOS") {
      if (!ReadList(Value, R.BySetPos, 1, 366, true)) return false;
    } else if (Name == "BYDAY") {
      R.ByDay.clear();
      for (std::string_view P : Split(Upper, ',')) {
        const AnsiString Item = rtl::Trim(P);
        if (Item.empty()) continue;
        if (Item.size() < 2 || R.ByDay.size() >= kMaxListEntries) return false;
        TWeekDayNum N;
        // The last two characters are the weekday and the rest is the ordinal: "-1FR" gives FR and
        // -1. A written 0 is refused below because 0 stands for a weekday without an ordinal.
        N.WeekDay = DayIndex(std::string_view(Item).substr(Item.size() - 2));
        if (N.WeekDay < 0) return false;
        if (Item.size() > 2 && (!ReadInt(std::string_view(Item).substr(0, Item.size() - 2), N.Ordinal) ||
                                N.Ordinal == 0 || std::abs(N.Ordinal) > 53))
          return false;
        R.ByDay.push_back(N);
      }
    } else if (Name == "WKST") {
      R.WeekStart = DayIndex(Upper);
      if (R.WeekStart < 0) return false;
      // Tells a WKST that was given from the default, so that FormatRRule writes it back only in
      // the first case.
      R.HasWeekStart = true;
    } else if (Name == "RSCALE") {
      R.RScale = Upper;
    } else if (Name == "SKIP") {
      R.Skip = Upper;
    } else {
      // Unknown parts are kept in their order, and FormatRRule appends them at the end.
      R.Other.emplace_back(Name, Value);
    }
  }
  return HasFreq;
}

// Writes the parts in a fixed order, so the text may differ from the one read though the rule is
// the same. An interval of 1 is the default and is left out. Weekday numbers must lie in 0 to 6,
// as they index kDays.
AnsiString FormatRRule(const TRRule& R) {
  static const char* Names[] = {"", "SECONDLY", "MINUTELY", "HOURLY", "DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  AnsiString S = AnsiString("FREQ=") + Names[R.Freq];
  auto List = [&](const char* Name, const std::vector<int>& L) {
    if (L.empty()) return;
    S += AnsiString(";") + Name + "=";
    for (size_t I = 0; I < L.size(); ++I) S += (I ? "," : "") + std::to_string(L[I]);
  };
  if (R.Interval > 1) S += ";INTERVAL=" + std::to_string(R.Interval);
  if (R.Count > 0) S += ";COUNT=" + std::to_string(R.Count);
  if (!R.Until.empty()) S += ";UNTIL=" + R.Until;
  List("BYSECOND", R.BySecond);
  List("BYMINUTE", R.ByMinute);
  List("BYHOUR", R.ByHour);
  if (!R.ByDay.empty()) {
    S += ";BYDAY=";
    for (size_t I = 0; I < R.ByDay.size(); ++I) {
      if (I) S += ",";
      if (R.ByDay[I].Ordinal != 0) S += std::to_string(R.ByDay[I].Ordinal);
      S += kDays[R.ByDay[I].WeekDay];
    }
  }
  List("BYMONTHDAY", R.ByMonthDay);
  List("BYYEARDAY", R.ByYearDay);
  List("BYWEEKNO", R.ByWeekNo);
  List("BYMONTH", R.ByMonth);
  List("BYSETPOS", R.BySetPos);
  if (R.HasWeekStart) S += AnsiString(";WKST=") + kDays[R.WeekStart];
  if (!R.RScale.empty()) S += ";RSCALE=" + R.RScale;
  if (!R.Skip.empty()) S += ";SKIP=" + R.Skip;
  for (const auto& [Name, Value] : R.Other) S += ";" + Name + "=" + Value;
  return S;
}

bool FormatRRule10(const TRRule& R, AnsiString& Text) {
  Text.clear();
  // These parts have no counterpart in the 1.0 form; refusing them is better than writing a rule
  // with other dates. After a false return Text may be partly filled and must not be used.
  if (!R.BySecond.empty() || !R.ByMinute.empty() || !R.ByHour.empty() || !R.BySetPos.empty() ||
      !R.ByWeekNo.empty() || !R.RScale.empty() || !R.Skip.empty() || !R.Other.empty() || R.Interval < 1)
    return false;
  // 1.0 weeks begin on Monday.
  if (R.HasWeekStart && R.WeekStart != 1 && R.Freq == frWeekly && R.Interval > 1) return false;
  const bool Days = !R.ByDay.empty(), MonthDays = !R.ByMonthDay.empty(), YearDays = !R.ByYearDay.empty(),
             Months = !R.ByMonth.empty();
  // The 1.0 form puts the sign behind the number: -1 becomes "1-" and 2 becomes "2+".
  const auto Signed = [](int V) { return std::to_string(std::abs(V)) + (V < 0 ? "-" : "+"); };
  const auto Interval = std::to_string(R.Interval);
  switch (R.Freq) {
    case frDaily:
      if (Days || MonthDays || YearDays || Months) return false;
      Text = "D" + Interval;
      break;
    case frWeekly:
      if (MonthDays || YearDays || Months) return false;
      Text = "W" + Interval;
      for (const TWeekDayNum& D : R.ByDay) {
        if (D.Ordinal != 0) return false;
        Text += AnsiString(" ") + kDays[D.WeekDay];
      }
      break;
    case frMonthly:
      if (YearDays || Months || (Days && MonthDays)) return false;
      if (Days) {
        Text = "MP" + Interval;
        int Last = 0;
        for (const TWeekDayNum& D : R.ByDay) {
          // The monthly form by position needs an ordinal for the weekdays, and a month has at
          // most five of one weekday.
          if (D.Ordinal == 0 || std::abs(D.Ordinal) > 5) return false;
          // Neighbouring days with the same ordinal share it: 1MO, 1TU, -1FR becomes "MP1 1+ MO TU
          // 1- FR". Starting Last at 0 makes the first day write its ordinal, as 0 was refused
          // above.
          if (D.Ordinal != Last) Text += " " + Signed(D.Ordinal);
          Last = D.Ordinal;
          Text += AnsiString(" ") + kDays[D.WeekDay];
        }
      } else {
        Text = "MD" + Interval;
        for (int V : R.ByMonthDay) Text += V < 0 ? " " + Signed(V) : " " + std::to_string(V);
      }
      break;
    case frYearly:
      if (Days || MonthDays || (Months && YearDays)) return false;
      if (YearDays) {
        Text = "YD" + Interval;
        for (int V : R.ByYearDay) Text += V < 0 ? " " + Signed(V) : " " + std::to_string(V);
      } else {
        Text = "YM" + Interval;
        for (int V : R.ByMonth) Text += " " + std::to_string(V);
      }
      break;
    default:
      return false;
  }
  // The end is either a date or a count, and the date wins when the rule has both. A rule with
  // neither gets "#0", which in vCalendar 1.0 means without end.
  if (!R.Until.empty()) {
    bool UTC = false, DateOnly = false;
    const double U = RRuleUntil(R, &UTC, &DateOnly);
    if (U == 0) return false;
    // The last moment of an UNTIL date.
    const int64_t S = ToSeconds(U);
    int64_t Y;
    int M, D;
    CivilFromDays(FloorDiv(S, kSecondsPerDay), Y, M, D);
    const int64_t Sec = S - FloorDiv(S, kSecondsPerDay) * kSecondsPerDay;
    char B[64];
    // An UNTIL of 20240131 comes out as 20240131T235959, without "Z" because a plain date is not
    // marked as UTC.
    std::snprintf(B, sizeof B, " %04lld%02d%02dT%02lld%02lld%02lld%s", static_cast<long long>(Y), M, D,
                  static_cast<long long>(Sec / 3600), static_cast<long long>(Sec / 60 % 60),
                  static_cast<long long>(Sec % 60), UTC ? "Z" : "");
    Text += B;
  } else {
    Text += " #" + std::to_string(R.Count);
  }
  return true;
}

double RRuleUntil(const TRRule& R, bool* UTC, bool* DateOnly) {
  if (UTC) *UTC = false;
  if (DateOnly) *DateOnly = false;
  AnsiString Digits;
  // Dropping the dashes and colons lets 2024-01-31T10:00:00 and 20240131T100000 be read by the
  // same fixed positions.
  for (char C : R.Until)
    if (C != '-' && C != ':') Digits += C;
  // 0 means that no usable end was found; FormatRRule10 refuses the rule on it.
  if (Digits.size() < 8) return 0;
  int Y = 0, M = 0, D = 0, H = 0, Mi = 0, S = 0;
  auto Num = [&](size_t From, size_t Len, int& V) {
    return From + Len <= Digits.size() && ReadInt(std::string_view(Digits).substr(From, Len), V);
  };
  if (!Num(0, 4, Y) || !Num(4, 2, M) || !Num(6, 2, D) || M < 1 || M > 12 || D < 1 || D > MonthLength(Y, M))
    return 0;
  const size_t T = Digits.find_first_of("Tt");
  if (T == AnsiString::npos) {
    if (DateOnly) *DateOnly = true;
    // A date alone includes its whole day, so the result is 23:59:59 and occurrences later that
    // day still fall within it.
    return static_cast<double>(DaysFromCivil(Y, M, D)) + (kSecondsPerDay - 1) / double(kSecondsPerDay);
  }
  // The results are ignored on purpose: a time part that is missing stays 0, so "T10" reads as
  // 10:00:00.
  Num(T + 1, 2, H);
  Num(T + 3, 2, Mi);
  Num(T + 5, 2, S);
  if (UTC) *UTC = Digits.find_first_of("Zz", T) != AnsiString::npos;
  return FromSeconds(DaysFromCivil(Y, M, D) * kSecondsPerDay + H * 3600 + Mi * 60 + S);
}

size_t ExpandRRule(const TRRule& R, double Start, double Until, double End, size_t MaxOccurrences,
                   const std::function<bool(double)>& Emit, double From) {
  int64_t First = 0;
  // With COUNT the walk must begin at the start, since the earlier occurrences have to be counted.
  // The magnitudes are compared because ToSeconds drops the sign as well.
  if (From != 0 && R.Count == 0 && R.Freq != frNone && std::fabs(From) > std::fabs(Start)) {
    // Periods are independent without COUNT: the walk starts just before
    // the period of From (one more back: a period's days may reach into
    // the next one, as weeks of a year do).
    const TPlan P = MakePlan(R, ToSeconds(Start));
    // A daily rule with From ten days after its start has index 10 and begins at period 8; Walk
    // then drops what lies before From. The lower limit of 0 keeps the walk from beginning before
    // the start's own period.
    First = std::max<int64_t>(0, PeriodIndexOf(P, ToSeconds(From)) - 2);
  }
  return Walk(R, Start, Until, End, MaxOccurrences, First, From, Emit);
}

// Returns 0 when no occurrence lies in the range. It walks forward toward Moment and remembers the
// latest one met, beginning near Moment when the rule has no COUNT and at the start when it has
// one.
double LastOccurrenceAtOrBefore(const TRRule& R, double Start, double Until, double Moment) {
  if (R.Freq == frNone || std::fabs(Moment) < std::fabs(Start)) return 0;
  int64_t First = 0;
  if (R.Count == 0 && R.Freq >= frDaily) {
    const TPlan P = MakePlan(R, ToSeconds(Start));
    // Two periods back: an occurrence of the period before may still be the last one.
    First = std::max<int64_t>(0, PeriodIndexOf(P, ToSeconds(Moment)) - 2);
  } else if (R.Count == 0) {
    // A rule of hours, minutes or seconds (a zone may carry one): its
    // BY-parts repeat within a year at most, so the walk starts a year and
    // two periods back instead of at the rule's start.
    const TPlan P = MakePlan(R, ToSeconds(Start));
    const int64_t Unit = R.Freq == frHourly ? 3600 : R.Freq == frMinutely ? 60 : 1;
    // The number of periods in 366 days: 31622400 / 3600 = 8784 for an hourly rule, or 4392 with
    // an interval of 2.
    const int64_t PerYear = 366 * kSecondsPerDay / (Unit * std::max<int64_t>(1, R.Interval));
    First = std::max<int64_t>(0, PeriodIndexOf(P, ToSeconds(Moment)) - PerYear - 2);
  }
  double Last = 0;
  // The nearer of the two bounds goes to Walk, which includes it, so an occurrence exactly at
  // Moment is found.
  const double Bound = Until != 0 ? std::min(std::fabs(Until), std::fabs(Moment)) : std::fabs(Moment);
  // Returning true keeps the walk going up to the bound; as moments arrive in rising order, the
  // last one stored is the latest.
  Walk(R, Start, Bound, 0, SIZE_MAX, First, 0, [&](double V) {
    Last = V;
    return true;
  });
  return Last;
}

}  // namespace VersitRRule
