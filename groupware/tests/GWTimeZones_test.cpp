// The groupware's time-zone table over a "tz.ics" generated from tzdata.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWTimeZones.h"
#include "groupware/tests/tz_ics_fixture.h"
#include "platform/rtl/DateUtils.h"
#include "testsupport/ScopedZone.h"
#include "versit/tests/zone_cases.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitTypes.h"

namespace {

namespace fs = std::filesystem;
using namespace CalendarCore;

class GWTimeZonesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CommandUnit::InitCommandUnit();
    Dir = (fs::temp_directory_path() / ("gwtz-" + std::to_string(::getpid()))).string() + "/";
    fs::create_directories(Dir);
    Generated = gwtest::WriteZoneTable(Dir);
  }
  static void TearDownTestSuite() { fs::remove_all(Dir); }
  void SetUp() override {
    ASSERT_TRUE(Generated) << "scripts/gen-tz-ics.py failed";
    DoneTimeZones();
    OffsetList.clear();
    FullCalendarPath = Dir;
  }
  void TearDown() override {
    DoneTimeZones();
    OffsetList.clear();
    FullCalendarPath.clear();
  }
  static std::string LineOf(std::string_view TZID) {
    const std::string Needle = ";" + std::string(TZID) + "\r\n";
    const size_t P = TZOffsetsList.find(Needle);
    if (P == std::string::npos) return {};
    const size_t Start = TZOffsetsList.rfind('\n', P);
    return TZOffsetsList.substr(Start == std::string::npos ? 0 : Start + 1,
                                P + Needle.size() - 2 - (Start == std::string::npos ? 0 : Start + 1));
  }
  // The representative zone id of the group that TZID belongs to.
  static std::string GroupOf(std::string_view TZID) {
    VersitTypes::TvTimeZone Z;
    return GetTZID(TZID, &Z) ? Z.TZID : std::string();
  }
  static inline std::string Dir;
  static inline bool Generated = false;
};

TEST_F(GWTimeZonesTest, GroupsByRegionAndRuleAndListsOffsets) {
  ASSERT_NE(LoadTZICS(), nullptr);
  ASSERT_GT(LoadTZICS()->TimeZones.size(), 300u);
  // Same region, same offsets and rules: one group, both cities on its line.
  const std::string Central = GroupOf("Europe/Berlin");
  ASSERT_FALSE(Central.empty());
  EXPECT_EQ(GroupOf("Europe/Paris"), Central);
  const std::string Line = LineOf(Central);
  EXPECT_EQ(Line.rfind("(GMT+01:00) ", 0), 0u) << Line;
  EXPECT_NE(Line.find("Berlin"), std::string::npos) << Line;
  EXPECT_NE(Line.find("Paris"), std::string::npos) << Line;
  // Same offset, no daylight rule: another group.
  const std::string Lagos = GroupOf("Africa/Lagos");
  ASSERT_FALSE(Lagos.empty());
  EXPECT_NE(Lagos, Central);
  // Offset 0: "(GMT" directly followed by ") "; underscores read as spaces.
  const std::string London = LineOf(GroupOf("Europe/London"));
  EXPECT_EQ(London.rfind("(GMT) ", 0), 0u) << London;
  EXPECT_NE(LineOf(GroupOf("America/New_York")).find("New York"), std::string::npos);
  // +14 hours is not listed and not found.
  EXPECT_FALSE(GetTZID("Pacific/Kiritimati", nullptr));
  EXPECT_EQ(TZOffsetsList.find(";Pacific/Kiritimati\r\n"), std::string::npos);
  // Lines are sorted by standard offset.
  EXPECT_LT(TZOffsetsList.find("(GMT-10:00)"), TZOffsetsList.find("(GMT-05:00)"));
  EXPECT_LT(TZOffsetsList.find("(GMT-05:00)"), TZOffsetsList.find("(GMT) "));
  EXPECT_LT(TZOffsetsList.find("(GMT) "), TZOffsetsList.find("(GMT+05:30)"));
  // Zone ids match without regard to case.
  EXPECT_EQ(GroupOf("europe/berlin"), Central);
}

TEST_F(GWTimeZonesTest, UnknownAndEmptyIdsGiveTheLocalZone) {
  VersitTypes::TvTimeZone Z;
  Z.TZID = "stale";
  EXPECT_FALSE(GetTZID("Nowhere/Atlantis", &Z));
  EXPECT_NE(Z.TZID, "stale");
  EXPECT_TRUE(Z.Standard.Active);
  EXPECT_TRUE(GetTZID("", &Z));
}

TEST_F(GWTimeZonesTest, LabelsFromTheOffsetListNameTheGroup) {
  // The label of a group is looked up by its representative zone.
  const std::string Central = GroupOf("Europe/Berlin");
  ASSERT_FALSE(Central.empty());
  DoneTimeZones();
  OffsetList = {"Mitteleuropa;" + Central + ";Europe/Vienna", "Nothing here;Europe/Berlinx"};
  ASSERT_NE(LoadTZICS(), nullptr);
  std::string Label;
  ASSERT_TRUE(FindTZOffsetLabel("Europe/Vienna", Label));
  EXPECT_EQ(Label, "Mitteleuropa");
  EXPECT_FALSE(FindTZOffsetLabel("Europe/Berl", Label));
  EXPECT_NE(TZOffsetsList.find(") Mitteleuropa;" + Central + "\r\n"), std::string::npos) << TZOffsetsList;
  VersitTypes::TvTimeZone Z;
  ASSERT_TRUE(GetTZID("Mitteleuropa", &Z));
  EXPECT_EQ(Z.TZID, Central);
}

TEST_F(GWTimeZonesTest, EqualRulesGiveEqualKeysAcrossNamesAndStarts) {
  ASSERT_NE(LoadTZICS(), nullptr);
  VersitTypes::TvTimeZone Berlin, Rome, Lagos;
  for (const auto& Z : LoadTZICS()->TimeZones) {
    if (Z.TZID == "Europe/Berlin") Berlin = Z;
    if (Z.TZID == "Europe/Rome") Rome = Z;
    if (Z.TZID == "Africa/Lagos") Lagos = Z;
  }
  std::string KB, KR, KL;
  Rome.Standard.TZName = "other";
  Rome.Standard.DTStart += 400;
  TimeZoneToStr(Berlin, KB);
  TimeZoneToStr(Rome, KR);
  TimeZoneToStr(Lagos, KL);
  EXPECT_EQ(KB, KR);
  EXPECT_NE(KB, KL);
  // A week of 4 counts as the last week.
  VersitTypes::TvTimeZone Last = Berlin;
  Last.Daylight.Recurrence.Week = 4;
  Berlin.Daylight.Recurrence.Week = -1;
  TimeZoneToStr(Last, KR);
  TimeZoneToStr(Berlin, KB);
  EXPECT_EQ(KB, KR);
}

TEST_F(GWTimeZonesTest, OffsetsFollowTheDaylightSwitch) {
  VersitTypes::TvTimeZone Berlin;
  ASSERT_TRUE(GetTZID("Europe/Berlin", &Berlin));
  // The zone's own offset from UTC on both sides of the spring and autumn switches of 2024.
  const double Before = rtl::EncodeDate(2024, 3, 31) + 1.5 / 24, After = rtl::EncodeDate(2024, 3, 31) + 3.5 / 24;
  EXPECT_NEAR(VersitTypes::VGetTimeZoneDifference(Before, Berlin, true) * 24, 1.0, 1e-6);
  EXPECT_NEAR(VersitTypes::VGetTimeZoneDifference(After, Berlin, true) * 24, 2.0, 1e-6);
  const double Summer = rtl::EncodeDate(2024, 10, 27) + 1.5 / 24, Winter = rtl::EncodeDate(2024, 10, 27) + 3.5 / 24;
  EXPECT_NEAR(VersitTypes::VGetTimeZoneDifference(Summer, Berlin, true) * 24, 2.0, 1e-6);
  EXPECT_NEAR(VersitTypes::VGetTimeZoneDifference(Winter, Berlin, true) * 24, 1.0, 1e-6);
}

// The table holds each zone's history: a zone named by its TZID alone is
// reckoned by the rule in force on the date (New York kept winter time
// until 2 April in 2006 and changed on 11 March from 2007; Moscow was at
// +4 all year from 2011 to 2014), every hour around each change of the
// 18 zones of the versit fixtures as Python's zoneinfo reads them, and the
// two rules of today still answer as quickly where they hold alone.
TEST_F(GWTimeZonesTest, ZonesKeepTheirHistory) {
  VersitUnit::TvCalendar Cal;
  Cal.ZoneResolver = ResolveZoneName;
  auto Start = [&](const std::string& TZID, const std::string& Wall) {
    Cal.ClearObjects();
    EXPECT_TRUE(Cal.SetVersit("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:h\r\nDTSTART;TZID=" + TZID +
                              ":" + Wall + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"));
    // Hours after midnight of its day in UTC (the machine's zone).
    const double UTC = Cal.Objects.empty() ? 0 : Cal.Objects[0]->DTStart;
    return std::lround((UTC - std::floor(UTC)) * 24 * 60) / 60.0;
  };
  testsupport::ScopedZone Machine{"UTC"};
  EXPECT_EQ(Start("America/New_York", "20060320T100000"), 15.0);
  EXPECT_EQ(Start("America/New_York", "20070320T100000"), 14.0);
  EXPECT_EQ(Start("America/New_York", "20061101T100000"), 15.0);
  EXPECT_EQ(Start("America/New_York", "20071101T100000"), 14.0);
  EXPECT_EQ(Start("Europe/Moscow", "20120115T100000"), 6.0);
  EXPECT_EQ(Start("Europe/Moscow", "20100115T100000"), 7.0);
  EXPECT_EQ(Start("Europe/Moscow", "20150115T100000"), 7.0);

  const std::vector<versittest::TZoneCase> Cases = versittest::LoadCases();
  ASSERT_EQ(Cases.size(), 18u);
  for (const versittest::TZoneCase& C : Cases) {
    VersitTypes::TvTimeZone Z;
    ASSERT_TRUE(ResolveZoneName(C.TZID, Z)) << C.TZID;
    EXPECT_GT(versittest::CheckZone(Z, C, 1970, "tz.ics"), 0) << C.TZID;
  }
  VersitTypes::TvTimeZone NewYork;
  ASSERT_TRUE(ResolveZoneName("America/New_York", NewYork));
  EXPECT_GT(NewYork.Observances.size(), 2u);
  EXPECT_NEAR(NewYork.TwoRulesFrom, rtl::EncodeDate(2007, 11, 5) + 2.0 / 24, 1e-6);
}

TEST_F(GWTimeZonesTest, MissingFileGivesAnEmptyTable) {
  FullCalendarPath = Dir + "absent/";
  ASSERT_NE(LoadTZICS(), nullptr);
  EXPECT_TRUE(TZOffsetsList.empty());
  EXPECT_FALSE(GetTZID("Europe/Berlin", nullptr));
}

}  // namespace
