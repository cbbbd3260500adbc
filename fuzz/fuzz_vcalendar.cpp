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
  const AnsiString ZoneText = VGetTimeZone(Zone, Format);
  {
    TvTimeZone Again;
    (void)VSetTimeZone(ZoneText, Again, Format);
    if (VGetTimeZone(Again, Format) != ZoneText) std::abort();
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
  // (In the vCalendar 1.0 form a last word of eight digits or more is the
  // end date: a rule number that long, which no rule has, is not checked.)
  const bool LongNumber =
      Format == vf7bit && std::max({std::abs(R.DayRepeat), std::abs(R.Week), std::abs(R.Month)}) >= 10000000;
  if (!LongNumber && VGetRecurrence(R2, Format) != Rule) std::abort();
  (void)VGetDayIndex(S, Data[0] & 2);
  const double Event = 45000.5;
  TvAlarm A = VSetAlarm(Event, Event + 1, S, Format, "VEVENT", Data[0] & 4);
  const AnsiString Alarm = VGetAlarm(Event, A, Format, "VEVENT", Data[0] & 4);
  TvAlarm A2 = VSetAlarm(Event, Event + 1, Alarm, Format, "VEVENT", Data[0] & 4);
  if (VGetAlarm(Event, A2, Format, "VEVENT", Data[0] & 4) != Alarm) std::abort();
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
