/*
 * Turns a location's weather forecast into an iCalendar file of all-day events. ProcessWeather
 * drives one refresh: it tests the age of the stored answer, fetches a new one into that file,
 * parses it and saves the text that WeatherToCalendar builds from it. The stored answer's
 * last-write time is what limits the fetches, so its age has to be tested before the fetch.
 */
#include "groupware/GWWeather.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "groupware/CalendarCore.h"
#include "platform/rtl/DateUtils.h"
#include "versit/VersitCalendar.h"

namespace fs = std::filesystem;

namespace GWWeather {

namespace {

// The degree sign is spelled as its two UTF-8 bytes. The letter is a separate literal because a
// hex escape swallows the hex digits after it, and C and F are both hex digits.
constexpr char DegreeC[] = "\xC2\xB0" "C";
constexpr char DegreeF[] = "\xC2\xB0" "F";

AnsiString Temperatures(const AnsiString& C, const AnsiString& F) {
  return C + " " + DegreeC + " / " + F + " " + DegreeF;
}

AnsiString JoinPath(std::string_view Path, std::string_view Name) {
  AnsiString S(Path);
  if (!S.empty() && S.back() != '/') S += '/';
  return S + AnsiString(Name);
}

/// The file's last write is less than the refresh interval ago.
bool IsFresh(const AnsiString& FileName) {
  std::error_code EC;
  const auto Written = fs::last_write_time(FileName, EC);
  // A file that is missing or cannot be queried counts as stale, which leads to a fetch.
  if (EC) return false;
  const auto Age = fs::file_time_type::clock::now() - Written;
  // 1/24 of an 86400-second day makes the limit 3600 seconds.
  return Age < std::chrono::duration_cast<fs::file_time_type::duration>(
                   std::chrono::duration<double, std::ratio<86400>>(WeatherRefreshInterval));
}

}  // namespace

AnsiString WeatherCalendarFileName(std::string_view ID) {
  AnsiString S;
  for (const char C : ID) {
    // The unsigned value keeps UTF-8 bytes from 128 up out of the control range where char is
    // signed.
    const unsigned char U = static_cast<unsigned char>(C);
    if (U < 32 || C == '\\' || C == '/' || C == ':' || C == '*' || C == '?' || C == '"' || C == '<' ||
        C == '>' || C == '|')
      continue;
    // ASCII letters alone are folded; "AB/12" ends as "ab12.ics".
    S += (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
  }
  return S + ".ics";
}

AnsiString WeatherToCalendar(const WeatherUnit::TWeather_Forecast_Result& Forecast, std::string_view ID,
                             std::string_view ShortName) {
  VersitUnit::TvCalendar Cal;
  const AnsiString Short(ShortName);
  for (const auto& D : Forecast.List) {
    // C_Low decides whether a day is used; C_Hi may be empty, and the summary then shows the low
    // pair.
    if (D.C_Low.empty()) continue;
    // A day without a date cannot be placed in the calendar.
    const double Day = std::trunc(D.Day);
    if (Day <= 0) continue;
    auto O = std::make_unique<VersitUnit::TvCalendarObject>(&Cal);
    O->Type_ = VersitTypes::vctEvent;
    O->Summary = "(" + Short + ") " + (!D.C_Hi.empty() ? Temperatures(D.C_Hi, D.F_Hi) : Temperatures(D.C_Low, D.F_Low));
    if (!D.Cond.empty()) O->Summary += ", " + D.Cond;
    O->Categories = CalendarCore::WeatherCategory;
    O->Location = "type=weather&c_hi=" + D.C_Hi + "&c_lo=" + D.C_Low + "&f_hi=" + D.F_Hi + "&f_lo=" + D.F_Low +
                  "&cond=" + MimeUnit::URLEncodeUnicode(D.Cond) + "&icon=" + D.Icon +
                  "&loc=" + MimeUnit::URLEncodeUnicode(Short);
    // Negative values are all-day dates.
    O->DTStart = -Day;
    // The end of an all-day event is exclusive: day 45000 gives -45000 and -45001.
    O->DTEnd = -(Day + 1);
    O->UID = "H_" + AnsiString(ID) + "_" + rtl::FormatDateTime("yyyymmdd", Day);
    Cal.Objects.push_back(std::move(O));
  }
  return Cal.GetVersit();
}

bool ProcessWeather(std::string_view Path, std::string_view ID, std::string_view ShortName) {
  try {
    const AnsiString DataFile = JoinPath(Path, WeatherForecastFile);
    if (IsFresh(DataFile)) return false;
    if (!WeatherUnit::WeatherWrapper_Forecast_XML(ID, DataFile)) return false;
    WeatherUnit::TWeather_Forecast_Result Forecast;
    if (!WeatherUnit::WeatherWrapper_Forecast_XML_Result(DataFile, Forecast, ID)) return false;
    const AnsiString Text = WeatherToCalendar(Forecast, ID, ShortName);
    return SystemUnit::SaveStringToFile(Text, JoinPath(Path, WeatherCalendarFileName(ID)), false, false, true,
                                        true);
  } catch (...) {
    return false;
  }
}

}  // namespace GWWeather
