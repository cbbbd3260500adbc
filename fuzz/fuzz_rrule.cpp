// Recurrence rules in full and time-zone observances: RRULE text read,
// written back and expanded (bounded), a VTIMEZONE's offsets at moments,
// read back from wall-clock times and trimmed to a period, and the
// recurrence set of a calendar object. A rule read and written reads
// again, and writes the same text the second time: a stored rule does not
// change each time it is saved.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "versit/VersitCalendar.h"
#include "versit/VersitRRule.h"
#include "versit/VersitTypes.h"

namespace {

constexpr size_t kMaxInput = 8192;
constexpr double kStart = 45000.375;  // 2023-03-15 09:00

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > kMaxInput) return 0;
  const std::string_view S(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  const int Mode = Data[0] % 3;
  if (Mode == 0) {
    VersitRRule::TRRule R;
    if (VersitRRule::ParseRRule(S, R)) {
      VersitRRule::TRRule Again;
      const std::string Written = VersitRRule::FormatRRule(R);
      if (!VersitRRule::ParseRRule(Written, Again)) std::abort();
      if (VersitRRule::FormatRRule(Again) != Written) std::abort();
      (void)VersitRRule::RRuleUntil(R);
      size_t N = 0;
      VersitRRule::ExpandRRule(R, kStart, 0, kStart + 3 * 366, 500, [&](double) { return ++N < 500; });
      (void)VersitRRule::LastOccurrenceAtOrBefore(R, kStart, 0, kStart + 400);
    }
  } else if (Mode == 1) {
    VersitTypes::TvTimeZone Z;
    VersitTypes::VSetTimeZone(S, Z, VersitTypes::vf8bit);
    for (double T : {kStart, kStart + 200.5, 1.0, 80000.0}) {
      (void)VersitTypes::VZoneOffsetAtUTC(Z, T);
      (void)VersitTypes::VZoneLocalToUTC(Z, T);
    }
    VersitTypes::VTrimTimeZone(Z, kStart, kStart + 800);
    (void)VersitTypes::VGetTimeZone(Z, VersitTypes::vf8bit);
  } else {
    VersitUnit::TvCalendar Cal;
    Cal.SetVersit(std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n") + std::string(S) + "\r\nEND:VCALENDAR\r\n");
    for (auto& O : Cal.Objects) (void)O->Occurrences(std::fabs(O->DTStart) + 800, 2000);
  }
  return 0;
}
