// Legacy holiday day files on arbitrary text: every holiday read is a real
// date of the year with its text in UTF-8, and its calendar text reads back
// with one event per holiday.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/StringUnit.h"
#include "groupware/GWHolidays.h"
#include "platform/rtl/DateUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2 || Size > 16384) return 0;
  // The first two bytes choose the year (including leap and odd years).
  const int32_t Year = 1 + (Data[0] << 8 | Data[1]) % 9999;
  const std::string Text(reinterpret_cast<const char*>(Data) + 2, Size - 2);
  const std::vector<CalendarServices::TLegacyHoliday> H = CalendarServices::ParseLegacyHolidays(Year, Text);
  rtl::TDateTime T;
  for (const auto& D : H) {
    if (D.Year != Year || !rtl::TryEncodeDate(D.Year, D.Month, D.Day, T)) std::abort();
    if (!StringUnit::IsValidUTF8(D.Text)) std::abort();
  }
  const std::string Cal = CalendarServices::LegacyHolidaysToICalendar("ID", H);
  size_t Events = 0;
  // Events begin at the start of a line.
  for (size_t P = Cal.find("\nBEGIN:VEVENT\r\n"); P != std::string::npos; P = Cal.find("\nBEGIN:VEVENT\r\n", P + 1))
    ++Events;
  // Each text is escaped, so no holiday can open an event of its own; the
  // last day of year 9999 has no next day and is left out.
  size_t Last = 0;
  for (const auto& D : H) Last += D.Year == 9999 && D.Month == 12 && D.Day == 31;
  if (Events + Last != H.size()) std::abort();
  return 0;
}
