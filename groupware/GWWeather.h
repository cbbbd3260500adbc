#pragma once
// GWWeather: the refresh step of the weather calendars. A weather calendar
// is a subfolder of "weather/" under the calendar data folder, one per
// location; at each weather import the location's forecast is fetched from
// the weather service (at most once an hour, kept in "weather.dat") and
// written as an iCalendar file of one all-day event per forecast day, which
// the holiday-calendar import then stores in the location's event folder.

#include <string>
#include <string_view>

#include "groupware/WeatherUnit.h"

namespace GWWeather {

using AnsiString = std::string;

/// The forecast answer kept in a location's subfolder.
inline constexpr char WeatherForecastFile[] = "weather.dat";
/// A forecast younger than this (in days) is not fetched again.
inline constexpr double WeatherRefreshInterval = 1.0 / 24;

/// The calendar file's name for location ID: the ID lower-cased, without
/// the characters a file name cannot hold (controls, \ / : * ? " < > |),
/// plus ".ics".
AnsiString WeatherCalendarFileName(std::string_view ID);

/// The iCalendar text of Forecast: one all-day event per day that has a
/// `C_Low` value and a date, in order (summary "(" ShortName ") " and the
/// temperatures, ", " and the conditions when there are any; categories
/// "Weather"; the location text "type=weather&c_hi=..."; UID "H_" + ID +
/// "_" + yyyymmdd).
AnsiString WeatherToCalendar(const WeatherUnit::TWeather_Forecast_Result& Forecast, std::string_view ID,
                             std::string_view ShortName);

/// The refresh of one weather calendar: Path is its subfolder (UTF-8, with
/// or without the final "/"), ID the location id, ShortName its display
/// name. True when a new calendar file was written. False, leaving the
/// folder as it is, when "weather.dat" is less than an hour old, or the
/// forecast cannot be fetched, read or written. Never raises.
bool ProcessWeather(std::string_view Path, std::string_view ID, std::string_view ShortName);

}  // namespace GWWeather
