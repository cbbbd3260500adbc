// The weather forecast client against a stand-in forecast service on
// loopback (groupware/tests/weather_test_server.py), the forecast reader,
// and the weather calendar refresh whose file is then stored as events.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "core/HTTPUnit.h"
#include "groupware/GWVersitUnit.h"
#include "groupware/GWWeather.h"
#include "groupware/WeatherUnit.h"
#include "groupware/tests/GWAPIContacts_fixture.h"
#include "platform/rtl/DateUtils.h"
#include "testsupport/TLSTestPeer.h"
#include "versit/VersitCalendar.h"

namespace fs = std::filesystem;
using namespace WeatherUnit;

namespace {

// The test server gets this key at its start and the client sends it in the request path, so both
// sides must use the same constant.
constexpr char TestKey[] = "k3y-for-tests";
// The literal is split because a hex escape takes in all hex digits that follow. Written as one
// piece, "C" would be read as part of the escape after \xC2.
constexpr char DegC[] = "\xC2\xB0" "C";
// "F" is a hex digit too, so this literal needs the same split.
constexpr char DegF[] = "\xC2\xB0" "F";

// Reads in binary mode so that line ends stay as stored. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadAll(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

/// A private folder, removed afterwards.
struct TTempDir {
  TTempDir() {
    // The process id keeps parallel test runs apart and the counter keeps folders within one run
    // apart. Path ends in "/" because the tests append file names to it directly.
    Path = (fs::temp_directory_path() / ("gwweather-" + std::to_string(getpid()) + "-" +
                                         std::to_string(++Counter))).string() + "/";
    fs::create_directories(Path);
  }
  ~TTempDir() {
    // The overload with an error code reports failure without throwing, which matters in a
    // destructor, where an escaping exception would end the program.
    std::error_code EC;
    fs::remove_all(Path, EC);
  }
  std::string Path;
  static inline int Counter = 0;
};

// Key and address change together under the settings lock, so a reader that takes the same lock
// gets a matching pair. Both are global and outlive a test, so the suites set them back at their
// end.
void SetService(const std::string& Key, const std::string& Base) {
  std::lock_guard<std::mutex> Lock(WeatherSettingsLock);
  WundergroundAPIKey = Key;
  WundergroundBaseURL = Base;
}

// Names are matched in their exact letter case, so "Sunny" gives nothing, just like an unknown
// name. A name may also map to itself, as "partlysunny" does.
TEST(WeatherIcons, ServiceNamesMapToSystemNames) {
  const std::pair<const char*, const char*> Cases[] = {
      {"chancerain", "chance_of_rain"}, {"tstorms", "thunderstorm"}, {"weather_rain-40", "chance_of_rain"},
      {"partlysunny", "partlysunny"},   {"hazy", "haze"},            {"unknown", ""},
      {"Sunny", ""},                    {"", ""}};
  for (const auto& [In, Out] : Cases) EXPECT_EQ(WunderGround_GetIconName(In), Out) << In;
}

// The ID is the language, a dot and the text after "zmw:" in the link. A missing state drops out
// of the description together with its comma. Without "zmw:" the call fails and the ID is empty,
// yet the description is still filled in.
TEST(WeatherLocation, DescriptionAndID) {
  struct Case {
    const char* XML;
    bool Ok;
    const char* ID;
    const char* Desc;
  } Cases[] = {
      {"<location><city>Boston</city><state>MA</state><country_name>USA</country_name>"
       "<l>/q/zmw:02108.1.99999</l></location>",
       true, "EN.02108.1.99999", "Boston, MA, USA (EN)"},
      {"<location><city>Paris</city><country_name>France</country_name><l>/q/zmw:00000.1.07150</l></location>",
       true, "EN.00000.1.07150", "Paris, France (EN)"},
      {"<location><city>Paris</city><country_name>France</country_name><l>/q/other</l></location>", false, "",
       "Paris, France (EN)"},
  };
  for (const Case& C : Cases) {
    XMLUnit::TXMLObject Doc;
    Doc.ParseXML(C.XML);
    ASSERT_FALSE(Doc.Children.empty());
    std::string ID, Desc;
    EXPECT_EQ(GetLocationFromXML(Doc.Children[0].get(), "EN", ID, Desc), C.Ok) << C.XML;
    EXPECT_EQ(ID, C.ID);
    EXPECT_EQ(Desc, C.Desc);
  }
}

TEST(WeatherParse, DefensiveOnBadAnswers) {
  TWeather_Forecast_Result R;
  R.Location = "kept";
  // No root element, and a root without the list (the location is read still).
  EXPECT_FALSE(WunderGroundWeather_Forecast_Parse("just text", R, "EN.1"));
  // The engine name is set even though nothing could be parsed.
  EXPECT_EQ(R.Engine, "wunderground");
  // Emptied so that the location checked below can only come from the next call.
  R.Location.clear();
  EXPECT_FALSE(WunderGroundWeather_Forecast_Parse(
      "<response><location><city>X</city><country_name>Y</country_name><l>/q/zmw:1</l></location></response>", R,
      "EN.1"));
  EXPECT_EQ(R.Location, "X, Y (EN)");
  // Missing values give empty texts and day 0; a bad epoch gives day 0.
  ASSERT_TRUE(WunderGroundWeather_Forecast_Parse(
      "<r><forecast><simpleforecast><forecastdays><forecastday/><forecastday><date><epoch>-5</epoch></date>"
      "</forecastday></forecastdays></simpleforecast></forecast></r>",
      R, "EN.1"));
  // An empty forecastday element still makes an entry. Dropping unusable days is left to the
  // calendar step.
  ASSERT_EQ(R.List.size(), 2u);
  EXPECT_EQ(R.List[0].Day, 0);
  EXPECT_EQ(R.List[1].Day, 0);
  EXPECT_TRUE(R.List[0].C_Low.empty());
  // A list of many days is cut at the limit.
  std::string Many = "<r><forecast><simpleforecast><forecastdays>";
  for (size_t I = 0; I < WeatherMaxForecastDays + 10; ++I) Many += "<forecastday><low><celsius>1</celsius></low></forecastday>";
  Many += "</forecastdays></simpleforecast></forecast></r>";
  ASSERT_TRUE(WunderGroundWeather_Forecast_Parse(Many, R, "EN.1"));
  EXPECT_EQ(R.List.size(), WeatherMaxForecastDays);
  // A missing file, and one above the limit.
  TTempDir Dir;
  EXPECT_FALSE(WunderGroundWeather_Forecast_XML_Result(Dir.Path + "none.dat", R, "EN.1"));
  // The tags add 7 bytes to the padding, so the file is just above the limit. The temporary stream
  // closes at the end of this statement, so the data is on disk before the read below.
  std::ofstream(Dir.Path + "big.dat") << "<r>" << std::string(WeatherMaxResponseSize, ' ') << "</r>";
  EXPECT_FALSE(WunderGroundWeather_Forecast_XML_Result(Dir.Path + "big.dat", R, "EN.1"));
}

// Five forecast days go in and three events come out. The calendar text is parsed back with
// TvCalendar, so the checks look at what a reader of the file gets and not at its escaping.
TEST(WeatherCalendar, EventsOfForecastDays) {
  TWeather_Forecast_Result R;
  const double Day = rtl::EncodeDate(2026, 12, 18);
  // The added 0.5 is noon. The event must use the whole day only, or DTStart below would not
  // match.
  R.List.push_back({Day + 0.5, "5", "0", "41", "32", "chance_of_rain", "Bew\xC3\xB6lkt & Regen"});
  R.List.push_back({Day + 1.5, "", "-5", "", "23", "snow", "Schnee"});
  R.List.push_back({Day + 2.5, "10", "5", "50", "41", "", ""});
  R.List.push_back({Day + 3.5, "12", "", "54", "", "clear", "Klar"});  // no low: skipped
  R.List.push_back({0, "12", "3", "54", "40", "clear", "Klar"});       // no date: skipped
  VersitUnit::TvCalendar Cal;
  ASSERT_TRUE(Cal.SetVersit(GWWeather::WeatherToCalendar(R, "DL.00000.1.06660", "Z\xC3\xBCrich")));
  ASSERT_EQ(Cal.Objects.size(), 3u);
  const auto& A = *Cal.Objects[0];
  EXPECT_EQ(A.Summary, std::string("(Z\xC3\xBCrich) 5 ") + DegC + " / 41 " + DegF + ", Bew\xC3\xB6lkt & Regen");
  EXPECT_EQ(A.Categories, "Weather");
  // The forecast values travel in the location field as URL-encoded parameters. Characters beyond
  // ASCII take the %uXXXX form, so the o with two dots becomes %u00F6, and the "&" in the text
  // becomes %26 so that it does not end the value.
  EXPECT_EQ(A.Location,
            "type=weather&c_hi=5&c_lo=0&f_hi=41&f_lo=32&cond=Bew%u00F6lkt%20%26%20Regen&icon=chance_of_rain"
            "&loc=Z%u00FCrich");
  // The UID is built from the place and the date alone, so a later forecast for the same day
  // carries the same UID.
  EXPECT_EQ(A.UID, "H_DL.00000.1.06660_20261218");
  // Negative numbers are date-only values. The end is the following day, as the end date of a
  // whole-day event is exclusive.
  EXPECT_EQ(A.DTStart, -Day);
  EXPECT_EQ(A.DTEnd, -(Day + 1));
  // Without a high value the low temperatures show; without conditions no ", ".
  EXPECT_EQ(Cal.Objects[1]->Summary, std::string("(Z\xC3\xBCrich) -5 ") + DegC + " / 23 " + DegF + ", Schnee");
  EXPECT_EQ(Cal.Objects[2]->Summary, std::string("(Z\xC3\xBCrich) 10 ") + DegC + " / 50 " + DegF);
  // Slash, colon, star and question mark are dropped from the ID and letters become lower case, so
  // the name stays a single file inside the folder.
  EXPECT_EQ(GWWeather::WeatherCalendarFileName("DL.A/b:C*?.1"), "dl.abc.1.ics");
}

// The stand-in service for the rest of the suite.
class WeatherServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With a proxy set in the environment, requests to the loopback server could be sent to the
    // proxy instead.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    Server = std::make_unique<testsupport::TPeerProcess>();
    const std::string Root = ZANDREL_SOURCE_ROOT;
    // The server prints a line with its port once it is up, so waiting for the first line end also
    // waits for readiness. On failure Port stays 0 and SetUp skips the tests.
    if (!Server->Start({"python3", Root + "/groupware/tests/weather_test_server.py",
                        std::string(TEST_DATA_DIR) + "/weather/forecast.xml", TestKey}) ||
        !Server->WaitForOutput("\n", 15000))
      return;
    // The 5 is the length of "port=".
    const size_t P = Server->Output().find("port=");
    if (P != std::string::npos) Port = std::stoi(Server->Output().substr(P + 5));
  }
  static void TearDownTestSuite() {
    Server.reset();
    SetService("", "https://api.wunderground.com");
  }
  // Settings are renewed before each test because some tests put in a wrong or empty key.
  void SetUp() override {
    if (Port == 0) GTEST_SKIP() << "the forecast test server did not start";
    SetService(TestKey, Base());
  }
  static std::string Base() { return "http://127.0.0.1:" + std::to_string(Port); }
  // Returns the path of the service's last forecast request. The check that no request was sent
  // relies on this question not being recorded itself.
  static std::string LastPath() {
    std::string S;
    HTTPUnit::DownloadURLContent(Base() + "/last", false, "", S);
    return S;
  }

  static inline std::unique_ptr<testsupport::TPeerProcess> Server;
  static inline int Port = 0;
};

TEST_F(WeatherServiceTest, ForecastFetchedAndRead) {
  TTempDir Dir;
  const std::string File = Dir.Path + "weather.dat";
  ASSERT_TRUE(WeatherWrapper_Forecast_XML("DL.00000.1.06660", File));
  // The ID is cut at its first dot: "DL" becomes the language and "00000.1.06660" the place.
  EXPECT_EQ(LastPath(), std::string("/api/") + TestKey + "/forecast/geolookup/lang:DL/q/zmw:00000.1.06660.xml");
  // Saved as UTF-8, converted from the charset the answer named.
  EXPECT_NE(ReadAll(File).find("Z\xC3\xBCrich"), std::string::npos);
  TWeather_Forecast_Result R;
  ASSERT_TRUE(WeatherWrapper_Forecast_XML_Result(File, R, "DL.00000.1.06660"));
  EXPECT_EQ(R.Engine, "wunderground");
  EXPECT_EQ(R.Location, "Z\xC3\xBCrich, Schweiz (DL)");
  ASSERT_EQ(R.List.size(), 4u);  // the day of the text forecast and the note are not days
  EXPECT_EQ(R.List[0].C_Hi, "5");
  EXPECT_EQ(R.List[0].F_Low, "32");
  EXPECT_EQ(R.List[0].Cond, "Bew\xC3\xB6lkt & Regen");
  EXPECT_EQ(R.List[0].Icon, "chance_of_rain");
  // 1797595200 seconds are 20805.5 days after 1970, which is 12:00 UTC on 18 December 2026.
  EXPECT_EQ(R.List[0].Day, SystemUnit::UnixTimeToDateTime(1797595200));
  // A missing temperature stays an empty text and is not turned into "0", which would be a valid
  // reading.
  EXPECT_EQ(R.List[1].C_Hi, "");
  EXPECT_EQ(R.List[2].Icon, "");
  EXPECT_EQ(R.List[3].C_Low, "");
}

TEST_F(WeatherServiceTest, RefusedRequestsLeaveTheFile) {
  TTempDir Dir;
  const std::string File = Dir.Path + "weather.dat";
  std::ofstream(File) << "old";
  // An ID without "." asks for "zmw:" alone.
  ASSERT_TRUE(WeatherWrapper_Forecast_XML("EN", File));
  EXPECT_EQ(LastPath(), std::string("/api/") + TestKey + "/forecast/geolookup/lang:EN/q/zmw:.xml");
  std::ofstream(File) << "old";
  for (const char* ID : {"EN.empty", "EN.huge"}) {
    // The answer has to be accepted before the target file is touched, otherwise the last good
    // forecast would be gone.
    EXPECT_FALSE(WeatherWrapper_Forecast_XML(ID, File)) << ID;
    EXPECT_EQ(ReadAll(File), "old") << ID;
  }
  SetService("wrong", Base());
  EXPECT_FALSE(WeatherWrapper_Forecast_XML("EN.1", File));
  // No key: no request at all.
  SetService("", Base());
  // The path is compared before and after the call. A request for "EN.nokey" would have changed
  // it.
  const std::string Before = LastPath();
  EXPECT_FALSE(WeatherWrapper_Forecast_XML("EN.nokey", File));
  EXPECT_EQ(LastPath(), Before);
  EXPECT_EQ(ReadAll(File), "old");
}

// The age of weather.dat decides about a new download, not the calendar file. The test therefore
// sets the time of weather.dat back by two hours to make a refresh due.
TEST_F(WeatherServiceTest, RefreshAtMostHourly) {
  TTempDir Dir;
  const std::string ID = "DL.00000.1.06660";
  const std::string Ics = Dir.Path + "dl.00000.1.06660.ics";
  ASSERT_TRUE(GWWeather::ProcessWeather(Dir.Path, ID, "ZH"));
  ASSERT_TRUE(fs::exists(Ics));
  // Within the hour nothing is fetched and the file stays.
  fs::remove(Ics);
  // False means that nothing was refreshed. A deleted calendar file does not bring the download
  // forward.
  EXPECT_FALSE(GWWeather::ProcessWeather(Dir.Path, ID, "ZH"));
  EXPECT_FALSE(fs::exists(Ics));
  // An older forecast is fetched again.
  fs::last_write_time(Dir.Path + "weather.dat", fs::file_time_type::clock::now() - std::chrono::hours(2));
  // The folder is passed without its final "/" here, and the file must still land inside it.
  EXPECT_TRUE(GWWeather::ProcessWeather(Dir.Path.substr(0, Dir.Path.size() - 1), ID, "ZH"));
  EXPECT_TRUE(fs::exists(Ics));
  // A failing service leaves the old calendar file.
  fs::last_write_time(Dir.Path + "weather.dat", fs::file_time_type::clock::now() - std::chrono::hours(2));
  SetService("", Base());
  const std::string Old = ReadAll(Ics);
  EXPECT_FALSE(GWWeather::ProcessWeather(Dir.Path, ID, "ZH"));
  EXPECT_EQ(ReadAll(Ics), Old);
}

// The refreshed calendar file stored as events of a calendar folder.
class WeatherImportTest : public contactstest::ContactsTest {};

TEST_F(WeatherImportTest, ForecastStoredAsEvents) {
  testsupport::TPeerProcess Peer;
  ASSERT_TRUE(Peer.Start({"python3", std::string(ZANDREL_SOURCE_ROOT) + "/groupware/tests/weather_test_server.py",
                          std::string(TEST_DATA_DIR) + "/weather/forecast.xml", TestKey}));
  ASSERT_TRUE(Peer.WaitForOutput("\n", 15000));
  const int Port = std::stoi(Peer.Output().substr(Peer.Output().find("port=") + 5));
  SetService(TestKey, "http://127.0.0.1:" + std::to_string(Port));
  TTempDir Dir;
  const bool Written = GWWeather::ProcessWeather(Dir.Path, "DL.00000.1.06660", "ZH");
  // Settings are put back before the assertion, since a failing ASSERT leaves the test at once and
  // would leave the global address pointing at this server.
  SetService("", "https://api.wunderground.com");
  ASSERT_TRUE(Written);

  const std::string Events = AddFolderSession("Weather", "E", contactstest::kAllRights, true);
  CalendarDB::DBDoQuery("INSERT INTO Folders (FDRGRP_ID, FDR_ID, FDR_PARENT, FdrType, Fdr_Default) VALUES ('" +
                        GroupID + "', 'Weather', '', 'E', 0)");
  // The result is the text of the stored event IDs, so an empty one means that nothing was stored.
  ASSERT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", ReadAll(Dir.Path + "dl.00000.1.06660.ics"), "", false).empty());
  // Three days have a low value; the fourth is left out.
  EXPECT_EQ(Count("Event", "EvnUID LIKE 'H_DL.00000.1.06660_%'"), 3);
  const std::string ID = Value("SELECT EVN_ID FROM Event WHERE EvnUID = 'H_DL.00000.1.06660_20261219'");
  ASSERT_FALSE(ID.empty());
  VersitUnit::TvCalendar Cal;
  // Reads the event back out of the database as calendar text, which covers both directions of the
  // conversion.
  ASSERT_TRUE(Cal.SetVersit(GWVersitUnit::GWTovCalendar(Events, ID, "")));
  ASSERT_EQ(Cal.Objects.size(), 1u);
  EXPECT_EQ(Cal.Objects[0]->Summary, std::string("(ZH) -5 ") + DegC + " / 23 " + DegF + ", Schnee");
  EXPECT_EQ(Cal.Objects[0]->Categories, "Weather");
  // Empty high values keep their names in the parameter text, so a reader finds each field.
  EXPECT_EQ(Cal.Objects[0]->Location, "type=weather&c_hi=&c_lo=-5&f_hi=&f_lo=23&cond=Schnee&icon=snow&loc=ZH");
  EXPECT_EQ(Cal.Objects[0]->DTStart, -rtl::EncodeDate(2026, 12, 19));
}

}  // namespace
