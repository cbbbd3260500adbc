#pragma once
// WeatherUnit: the groupware's client of the Weather Underground forecast
// web service. It downloads the forecast of one location as XML into a file
// and reads such a file into a forecast record of a few days (temperatures,
// an icon name of the system and the condition text). The weather calendars
// call the two wrapper routines; the wrappers call the Weather Underground
// implementation, the only engine.
//
// A location ID is a language code, ".", and the service's location key
// ("zmw"): the part before the first "." is the language, the rest the key.
//
// The service key and base address are settings the hosting program
// assigns; there is no built-in key, and while it is empty no request is
// made. The key travels in the request path: it is never written to a log.
// What the service answers is bounded by `WeatherMaxResponseSize` (a longer
// answer is refused, nothing is saved) and a forecast file by the same
// limit and `WeatherMaxForecastDays` days.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace XMLUnit {
class TXMLObject;
}

namespace WeatherUnit {

using AnsiString = std::string;

/// One forecast day.
struct TWeather_Forecast_Item {
  double Day = 0;  ///< local date-time of the day; 0 when the answer gave none
  AnsiString C_Hi, C_Low, F_Hi, F_Low;  ///< temperatures as the service writes them
  AnsiString Icon;  ///< the system's icon name (empty for an unknown one)
  AnsiString Cond;  ///< the condition as the service words it
};

struct TWeather_Forecast_Result {
  AnsiString Location;  ///< the location's description
  AnsiString Engine;    ///< "wunderground"
  std::vector<TWeather_Forecast_Item> List;
};

// ---- Settings -----------------------------------------------------------------

/// The service key; empty (no requests) until the hosting program sets it.
/// Read and set under `WeatherSettingsLock`.
inline AnsiString WundergroundAPIKey;
/// The service's base address (scheme, host and optional port, no "/" at
/// the end). Read and set under `WeatherSettingsLock`.
inline AnsiString WundergroundBaseURL = "https://api.wunderground.com";
inline std::mutex WeatherSettingsLock;

// ---- Limits -------------------------------------------------------------------

/// Largest service answer saved, and largest forecast file read.
inline constexpr size_t WeatherMaxResponseSize = 1024 * 1024;
/// Most forecast days taken from one answer; later ones are skipped.
inline constexpr size_t WeatherMaxForecastDays = 64;
/// Wait for the service in ms.
inline constexpr int WeatherRequestTimeout = 30000;

/// The icon tables, paired by position.
inline constexpr int WeatherIconCount = 26;
extern const char* const WunderGroundIcons[WeatherIconCount];
extern const char* const WeatherIcons[WeatherIconCount];

// ---- Wrappers -----------------------------------------------------------------

/// `WunderGroundWeather_Forecast_XML`.
bool WeatherWrapper_Forecast_XML(std::string_view ID, std::string_view FileName);
/// `WunderGroundWeather_Forecast_XML_Result`.
bool WeatherWrapper_Forecast_XML_Result(std::string_view FileName, TWeather_Forecast_Result& Result,
                                        std::string_view ID);

// ---- Weather Underground --------------------------------------------------------

/// Downloads the forecast of ID ("<base>/api/<key>/forecast/geolookup/
/// lang:<language>/q/zmw:<location key>.xml"; the body converted to UTF-8 by
/// the charset of the reply) and saves it into FileName (UTF-8 path),
/// replacing the file. False, and the file untouched, with an empty key, a
/// failed download, an empty body, an answer above `WeatherMaxResponseSize`
/// or a failed save. Never raises.
bool WunderGroundWeather_Forecast_XML(std::string_view ID, std::string_view FileName);
/// Reads a saved answer (UTF-8 path) into Result: the list is emptied and
/// Engine := "wunderground"; Location from the root's "location" element
/// (with ID's language); one item per "forecastday" child of
/// "forecast/simpleforecast/forecastdays", at most `WeatherMaxForecastDays`.
/// True when that list element was found; false for a missing, empty or
/// oversized file, a text without a root element, or no list (Location may
/// be filled then). Missing values give empty texts and day 0. Never raises.
bool WunderGroundWeather_Forecast_XML_Result(std::string_view FileName, TWeather_Forecast_Result& Result,
                                             std::string_view ID);
/// The same reading over an XML text already in memory.
bool WunderGroundWeather_Forecast_Parse(std::string_view XML, TWeather_Forecast_Result& Result,
                                        std::string_view ID);
/// From a "location" element: ID := Language + "." + the key after "/q/zmw:"
/// of its "l" child; Description := city[, state], country_name
/// (Language). The description is set always; true when there is a key and
/// the trimmed description is not empty (ID untouched otherwise).
bool GetLocationFromXML(const XMLUnit::TXMLObject* Location, std::string_view Language, AnsiString& ID,
                        AnsiString& Description);
/// The system icon paired with the first service icon equal to Name; empty
/// when none matches.
AnsiString WunderGround_GetIconName(std::string_view Name);

}  // namespace WeatherUnit
