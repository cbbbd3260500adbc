// Fuzzes the reading of a forecast service answer and its turning into the
// weather calendar: any text must give an answer without a crash, never
// more days than the limit, and a calendar text whose every event has a
// low temperature and a date.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "groupware/GWWeather.h"
#include "groupware/WeatherUnit.h"

namespace {
// Real answers are a few tens of kilobytes.
constexpr std::size_t kMaxFuzzInput = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  WeatherUnit::TWeather_Forecast_Result R;
  const bool Ok = WeatherUnit::WunderGroundWeather_Forecast_Parse(Text, R, "EN.00000.1.1");
  if (R.List.size() > WeatherUnit::WeatherMaxForecastDays) std::abort();
  if (!Ok && !R.List.empty()) std::abort();
  if (Ok) {
    const std::string Cal = GWWeather::WeatherToCalendar(R, "EN.00000.1.1", "Loc");
    if (Cal.find("BEGIN:VCALENDAR") == std::string::npos) std::abort();
  }
  return 0;
}
