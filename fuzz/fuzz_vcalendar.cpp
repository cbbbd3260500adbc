// The vCalendar values: dates and durations, recurrence rules, alarms, time
// zones, free/busy periods, attendee addresses, and the groupware's interval
// texts, read from arbitrary text and written back.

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
  (void)VGetTimeZone(Zone, Format);
  for (TVersitDateType Type : {vdtDate, vdtDateTime, vdtDuration}) {
    TvTimeFormat TF = tfUTC;
    const double D = VSetDate(S, Type, &TF, &Zone);
    (void)VGetDate(D, Type, TF, &Zone);
    (void)VGetDate(D, Type, tfFloating);
  }
  TvRecurrence R = VSetRecurrence(S, Format);
  (void)VGetRecurrence(R, Format);
  (void)VGetDayIndex(S, Data[0] & 2);
  const double Event = 45000.5;
  TvAlarm A = VSetAlarm(Event, Event + 1, S, Format, "VEVENT", Data[0] & 4);
  (void)VGetAlarm(Event, A, Format, "VEVENT", Data[0] & 4);
  TvFreeBusy F = VSetFreeBusy(S);
  (void)VGetFreeBusy(F);
  (void)VFilterMailTo(S);

  int32_t L = 0, E = 0, LT = 0, ET = 0;
  std::string TZName;
  CalendarCore::TIntervalParams P;
  CalendarCore::ParseInterval(S, L, E, LT, ET, &TZName, &P, Data[0] & 8 ? "" : std::string_view(S));
  (void)CalendarCore::IsEventInterval(L, E, LT, ET, L, E, LT, ET, "Z", S);
  return 0;
}
