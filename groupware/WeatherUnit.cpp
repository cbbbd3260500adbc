/*
 * Fetches a weather forecast as XML into a file and turns such a file, or a text in memory, into a
 * list of forecast days. Download and reading are separate steps joined only by the file: the
 * first strips the HTTP header and converts the body to UTF-8, the second parses what was saved.
 * Both take the same location ID, which SplitID cuts into language and key. Failures are reported
 * as false, with exceptions caught inside the download, file and parse routines. The service
 * settings are shared and copied under their mutex.
 */
#include "groupware/WeatherUnit.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "core/HTTPUnit.h"
#include "platform/rtl/SysUtils.h"

namespace fs = std::filesystem;

namespace WeatherUnit {

// The two tables are paired by index: "weather_rain-40" at index 8 maps to "chance_of_rain" at
// index 8 below. A new name needs its partner at the same place and a higher WeatherIconCount. A
// count above the number of entries leaves null pointers, which the comparison in
// WunderGround_GetIconName cannot take.
const char* const WunderGroundIcons[WeatherIconCount] = {
    "chancerain",       "sunny",           "partlycloudy",        "mostlycloudy",         "cloudy",
    "rain",             "tstorms",         "chancetstorms",       "weather_rain-40",      "mostlysunny",
    "chancesnow",       "sleet",           "weather_drizzle-40",  "weather_heavysnow-40", "snow",
    "weather_icy-40",   "weather_dust-40", "fog",                 "weather_smoke-40",     "weather_windy-40",
    "hazy",             "flurries",        "chanceflurries",      "chancesleet",          "clear",
    "partlysunny"};
const char* const WeatherIcons[WeatherIconCount] = {
    "chance_of_rain", "sunny",  "partly_cloudy",  "mostly_cloudy",  "cloudy",          "rain",
    "thunderstorm",   "chance_of_tstorm", "chance_of_rain", "mostly_sunny", "chance_of_snow", "sleet",
    "mist",           "storm",  "snow",           "icy",            "dust",            "fog",
    "smoke",          "chance_of_storm", "haze",  "flurries",       "chanceflurries",  "chancesleet",
    "clear",          "partlysunny"};

namespace {

constexpr char EngineName[] = "wunderground";
constexpr std::string_view ZmwPrefix = "/q/zmw:";

// Cuts at the first dot only, because the key may contain dots: "EN.94101.1.99999" gives "EN" and
// "94101.1.99999". Without a dot the whole text is the language and the key is empty. Both results
// are views into ID and must not outlive it.
void SplitID(std::string_view ID, std::string_view& Language, std::string_view& Key) {
  const size_t Dot = ID.find('.');
  if (Dot == std::string_view::npos) {
    Language = ID;
    Key = {};
  } else {
    Language = ID.substr(0, Dot);
    Key = ID.substr(Dot + 1);
  }
}

/// The first element at the top of a parsed document; nullptr when none.
const XMLUnit::TXMLObject* RootElement(const XMLUnit::TXMLObject& Doc) {
  // Entries without a tag name or of another XMLType are passed over, so they are not mistaken for
  // the root. The pointer returned is owned by Doc.
  for (const auto& C : Doc.Children)
    if (C && !C->XMLTagName.empty() && C->XMLType == XMLUnit::xtNone) return C.get();
  return nullptr;
}

/// A Unix time text to a local date-time; 0 for a missing, bad or
/// out-of-range value.
double EpochToDay(std::string_view S) {
  S = std::string_view(S.data(), S.size());
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  // Read as 64 bits so that a value too large for the 32-bit conversion is seen and refused;
  // narrowed directly, 4294967297 would turn into 1.
  uint64_t V = 0;
  const auto [End, Err] = std::from_chars(S.data(), S.data() + S.size(), V);
  // The number must fill the whole trimmed text, so "123abc" gives 0 rather than 123.
  if (S.empty() || Err != std::errc() || End != S.data() + S.size() || V == 0 || V > UINT32_MAX) return 0;
  return SystemUnit::UnixTimeToDateTimeSafe(static_cast<uint32_t>(V));
}

}  // namespace

bool WeatherWrapper_Forecast_XML(std::string_view ID, std::string_view FileName) {
  return WunderGroundWeather_Forecast_XML(ID, FileName);
}

bool WeatherWrapper_Forecast_XML_Result(std::string_view FileName, TWeather_Forecast_Result& Result,
                                        std::string_view ID) {
  return WunderGroundWeather_Forecast_XML_Result(FileName, Result, ID);
}

bool WunderGroundWeather_Forecast_XML(std::string_view ID, std::string_view FileName) {
  try {
    std::string_view Language, Key;
    SplitID(ID, Language, Key);
    AnsiString APIKey, Base;
    {
      // The lock covers just the two copies; holding it through the download would block anyone
      // setting or reading the settings.
      std::lock_guard<std::mutex> Lock(WeatherSettingsLock);
      APIKey = WundergroundAPIKey;
      Base = WundergroundBaseURL;
    }
    if (APIKey.empty() || FileName.empty()) return false;
    // Every part goes into the path encoded, so that neither the key nor the
    // location can change the request beyond its own path step.
    const AnsiString URL = Base + "/api/" + MimeUnit::URLEncodePath(APIKey) + "/forecast/geolookup/lang:" +
                           MimeUnit::URLEncodePath(Language) + "/q/zmw:" + MimeUnit::URLEncodePath(Key) +
                           ".xml";
    // The answer lands in a file first, so that its size is known before it
    // is read into memory.
    int Error = 0;
    // Temp is the path of a file that this routine has to delete, both when the size is refused
    // and after loading.
    const AnsiString Temp = HTTPUnit::DownloadURLFile(URL, true, {}, {}, 0, {}, nullptr, false, &Error);
    if (Temp.empty()) return false;
    std::error_code EC;
    const uintmax_t Size = fs::file_size(Temp, EC);
    // The file holds the header block as well as the body, so the limit here allows for both. The
    // body is measured again on its own once it has been split off.
    if (EC || Size > WeatherMaxResponseSize + HTTPUnit::HTTPMaxHeaderSize) {
      fs::remove(Temp, EC);
      return false;
    }
    const AnsiString Content = SystemUnit::LoadFileToString(Temp, true, true);
    fs::remove(Temp, EC);
    // The blank line ends the HTTP header. Block keeps it and Body starts 4 characters later; if
    // there is none, the whole content counts as body and no charset is found.
    const size_t End = Content.find("\r\n\r\n");
    const std::string Block = End == std::string::npos ? std::string() : Content.substr(0, End + 4);
    std::string Body = End == std::string::npos ? Content : Content.substr(End + 4);
    if (Body.size() > WeatherMaxResponseSize) return false;
    const std::string Charset =
        MimeUnit::GetHeaderItemItem("charset", MimeUnit::GetHTTPParam(Block, "Content-Type: "));
    // Without a charset in the header the bytes are kept as they came.
    if (!Charset.empty()) Body = MimeUnit::CharsetTextToUTF8(Charset, Body);
    Body = rtl::Trim(Body);
    if (Body.empty()) return false;
    return SystemUnit::SaveStringToFile(Body, FileName, false, false, true, true);
  } catch (...) {
    return false;
  }
}

bool WunderGroundWeather_Forecast_XML_Result(std::string_view FileName, TWeather_Forecast_Result& Result,
                                             std::string_view ID) {
  // Emptied before anything can fail, so a false result does not leave the days of an earlier call
  // in the list.
  Result.List.clear();
  Result.Engine = EngineName;
  try {
    std::error_code EC;
    const uintmax_t Size = fs::file_size(fs::path(std::string(FileName)), EC);
    // Checked before loading, so an oversized file is not read into memory. With the error-code
    // overload a missing file sets EC instead of raising.
    if (EC || Size == 0 || Size > WeatherMaxResponseSize) return false;
    bool Failed = false;
    // Failed separates a file that could not be read from one whose text is merely empty.
    const AnsiString Text = SystemUnit::LoadFileToUTF8String(FileName, false, true, true, &Failed);
    if (Failed) return false;
    return WunderGroundWeather_Forecast_Parse(Text, Result, ID);
  } catch (...) {
    return false;
  }
}

bool WunderGroundWeather_Forecast_Parse(std::string_view XML, TWeather_Forecast_Result& Result,
                                        std::string_view ID) {
  // Reset and size check are repeated here because this routine can also be called directly with a
  // text that did not come through the file reader.
  Result.List.clear();
  Result.Engine = EngineName;
  if (XML.size() > WeatherMaxResponseSize) return false;
  try {
    XMLUnit::TXMLObject Doc;
    Doc.ParseXML(XML);
    const XMLUnit::TXMLObject* Root = RootElement(Doc);
    if (!Root) return false;
    std::string_view Language, Key;
    SplitID(ID, Language, Key);
    if (const XMLUnit::TXMLObject* Loc = Root->Child("location")) {
      AnsiString LocID, Desc;
      // Only the description is wanted, so LocID is dropped. Without a usable key the call returns
      // false and Result.Location keeps its value.
      if (GetLocationFromXML(Loc, Language, LocID, Desc)) Result.Location = Desc;
    }
    // Starts as null so that a path that is not found can be recognised below. It points into
    // Doc's tree and is valid only while Doc lives.
    XMLUnit::TXMLObject* Days = nullptr;
    const_cast<XMLUnit::TXMLObject*>(Root)->XPath("/forecast/simpleforecast/forecastdays", XMLUnit::xetXML, &Days);
    if (!Days) return false;
    for (const auto& C : Days->Children) {
      if (!C || C->XMLTagName != "forecastday") continue;
      // Tested after the tag name, so other elements do not count towards the limit; the 65th
      // "forecastday" ends the loop and the result is still true.
      if (Result.List.size() >= WeatherMaxForecastDays) break;
      TWeather_Forecast_Item Item;
      // The paths start at this "forecastday" element, not at the document's root.
      Item.Day = EpochToDay(C->XPath("/date/epoch"));
      Item.F_Hi = C->XPath("/high/fahrenheit");
      Item.C_Hi = C->XPath("/high/celsius");
      Item.F_Low = C->XPath("/low/fahrenheit");
      Item.C_Low = C->XPath("/low/celsius");
      Item.Icon = WunderGround_GetIconName(C->XPath("/icon"));
      Item.Cond = C->XPath("/conditions");
      Result.List.push_back(std::move(Item));
    }
    return true;
  } catch (...) {
    // An exception in the middle of the loop would otherwise leave a partly filled list beside a
    // false result.
    Result.List.clear();
    return false;
  }
}

// With "l" = "/q/zmw:94101.1.99999", city "San Francisco", state "CA", country "USA" and Language
// "EN", Description becomes "San Francisco, CA, USA (EN)" and ID "EN.94101.1.99999", which SplitID
// takes apart again. An "l" with another prefix still yields a description, but the result is
// false and ID stays as it was.
bool GetLocationFromXML(const XMLUnit::TXMLObject* Location, std::string_view Language, AnsiString& ID,
                        AnsiString& Description) {
  Description.clear();
  if (!Location) return false;
  const AnsiString L = XMLUnit::GetXMLValue(Location, "l");
  bool HasKey = false;
  AnsiString Key;
  if (std::string_view(L).starts_with(ZmwPrefix)) {
    HasKey = true;
    Key = L.substr(ZmwPrefix.size());
  }
  Description = XMLUnit::GetXMLValue(Location, "city");
  const AnsiString State = XMLUnit::GetXMLValue(Location, "state");
  if (!State.empty()) Description += ", " + State;
  Description += ", " + XMLUnit::GetXMLValue(Location, "country_name") + " (" + AnsiString(Language) + ")";
  if (!HasKey || rtl::Trim(Description).empty()) return false;
  ID = AnsiString(Language) + "." + Key;
  return true;
}

// The comparison is exact, including case: "tstorms" gives "thunderstorm", "TStorms" gives an
// empty text, and the parser then stores the day with no icon.
AnsiString WunderGround_GetIconName(std::string_view Name) {
  for (int I = 0; I < WeatherIconCount; ++I)
    if (Name == WunderGroundIcons[I]) return WeatherIcons[I];
  return {};
}

}  // namespace WeatherUnit
