// The vCalendar values: dates and durations, recurrence rules, alarms, time
// zones, free/busy periods, attendee addresses, and the groupware's interval
// texts, read from arbitrary text and written back. What is written reads
// back to the same text: a stored value does not change each time it is
// saved.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzUnfolded.h"
#include "groupware/CalendarCore.h"
#include "versit/VersitTypes.h"

namespace {

constexpr size_t kMaxInput = 8192;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > kMaxInput) return 0;
  using namespace VersitTypes;
  const TVersitFormat Format = Data[0] & 1 ? vf7bit : vf8bit;
  const std::string_view S(reinterpret_cast<const char*>(Data) + 1, Size - 1);

  TvTimeZone Zone;
  (void)VSetTimeZone(S, Zone, Format);
  {
    // (Read and written once more before the comparison: the first writing
    // may put a value into the writer's form, a lone CR dropped.)
    TvTimeZone Again, Third;
    (void)VSetTimeZone(VGetTimeZone(Zone, Format), Again, Format);
    const AnsiString ZoneText = VGetTimeZone(Again, Format);
    (void)VSetTimeZone(ZoneText, Third, Format);
    // (Nor is a zone with an observance without a start, which every
    // observance has.)
    const bool NoStart = std::any_of(Again.Observances.begin(), Again.Observances.end(),
                                     [](const TvTimeZoneObservance& O) { return O.DTStart == 0; });
    if (!FuzzRuleWithBackslash(ZoneText) && !NoStart && VGetTimeZone(Third, Format) != ZoneText) std::abort();
  }
  for (TVersitDateType Type : {vdtDate, vdtDateTime, vdtDuration}) {
    TvTimeFormat TF = tfUTC;
    const double D = VSetDate(S, Type, &TF, &Zone);
    // (The form the text is read in is the reader's: a text it cannot read
    // a time of leaves TF as it was, so the first written text may change
    // form once; from then on it stays.)
    TvTimeFormat TF2 = tfUTC, TF3 = tfUTC;
    const double D2 = VSetDate(VGetDate(D, Type, TF, &Zone), Type, &TF2, &Zone);
    const AnsiString Written = VGetDate(D2, Type, TF2, &Zone);
    if (VGetDate(VSetDate(Written, Type, &TF3, &Zone), Type, TF3, &Zone) != Written) std::abort();
    (void)VGetDate(D, Type, tfFloating);
  }
  TvRecurrence R = VSetRecurrence(S, Format);
  const AnsiString Rule = VGetRecurrence(R, Format);
  TvRecurrence R2 = VSetRecurrence(Rule, Format);
  // (Only the iCalendar form is checked: the vCalendar 1.0 form has no
  // names for its numbers, so a record no 1.0 rule gives, such as a week
  // position on a rule by month day, writes words that read back as
  // others.)
  if (Format == vf8bit && VGetRecurrence(R2, Format) != Rule) std::abort();
  (void)VGetDayIndex(S, Data[0] & 2);
  const double Event = 45000.5;
  // (From the second writing on: the first may drop what a value cannot
  // hold, such as a description of control bytes only.)
  TvAlarm A = VSetAlarm(Event, Event + 1, S, Format, "VEVENT", Data[0] & 4);
  TvAlarm A2 = VSetAlarm(Event, Event + 1, VGetAlarm(Event, A, Format, "VEVENT", Data[0] & 4), Format, "VEVENT",
                         Data[0] & 4);
  const AnsiString Alarm = VGetAlarm(Event, A2, Format, "VEVENT", Data[0] & 4);
  TvAlarm A3 = VSetAlarm(Event, Event + 1, Alarm, Format, "VEVENT", Data[0] & 4);
  if (VGetAlarm(Event, A3, Format, "VEVENT", Data[0] & 4) != Alarm) std::abort();
  TvFreeBusy F = VSetFreeBusy(S);
  const AnsiString Period = VGetFreeBusy(F);
  TvFreeBusy F2 = VSetFreeBusy(Period);
  if (VGetFreeBusy(F2) != Period) std::abort();
  (void)VFilterMailTo(S);

  int32_t L = 0, E = 0, LT = 0, ET = 0;
  std::string TZName;
  CalendarCore::TIntervalParams P;
  CalendarCore::ParseInterval(S, L, E, LT, ET, &TZName, &P, Data[0] & 8 ? "" : std::string_view(S));
  (void)CalendarCore::IsEventInterval(L, E, LT, ET, L, E, LT, ET, "Z", S);
  return 0;
}
