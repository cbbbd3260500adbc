// Time zones read from VTIMEZONE text against Python's zoneinfo: 18 zones
// of different histories, in the full-history form (today's rules first,
// every earlier change after them as RDATEs) and in the compact form of
// today's rules alone, at every hour from three hours before to three hours
// after each change from 1970 to 2037 (fixtures written once by
// scripts/make-zone-fixtures.py).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "testsupport/ScopedZone.h"
#include "versit/tests/zone_cases.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitTypes.h"

using namespace VersitTypes;

using namespace versittest;

namespace {

std::string LoadZone(const std::string& Name) {
  std::ifstream F(std::string(TEST_DATA_DIR) + "/zones/" + Name, std::ios::binary);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

}  // namespace

TEST(VersitTimeZones, EveryHourAroundEachChangeMatchesZoneinfo) {
  const std::vector<TZoneCase> Cases = LoadCases();
  ASSERT_EQ(Cases.size(), 18u);
  for (const TZoneCase& C : Cases) {
    std::string Base = C.TZID;
    for (char& Ch : Base)
      if (Ch == '/') Ch = '_';
    TvTimeZone Full, Compact;
    VSetTimeZone(LoadZone(Base + ".full.ics"), Full, vf8bit);
    VSetTimeZone(LoadZone(Base + ".compact.ics"), Compact, vf8bit);
    EXPECT_EQ(Full.TZID, C.TZID);
    EXPECT_GT(CheckZone(Full, C, 1970, "full"), 0) << C.TZID;
    CheckZone(Compact, C, C.CompactFrom, "compact");
    // Written back and read again, the zone reckons the same.
    TvTimeZone Again;
    VSetTimeZone(VGetTimeZone(Full, vf8bit), Again, vf8bit);
    CheckZone(Again, C, 1970, "rewritten");
    // Trimmed to a period, it still reckons that period.
    TvTimeZone Trimmed = Full;
    const double From = rtl::EncodeDate(2000, 1, 1), To = rtl::EncodeDate(2030, 1, 1);
    VTrimTimeZone(Trimmed, From, To);
    EXPECT_LE(Trimmed.Observances.size(), Full.Observances.size());
    for (const TChange& Ch : C.Changes)
      for (int K = 0; K < 7; ++K) {
        const double UTC = UnixToDateTime(Ch.At + 3600 * (K - 3));
        if (UTC < From || UTC > To) continue;
        EXPECT_EQ(std::lround(VZoneOffsetAtUTC(Trimmed, UTC) * 86400), Ch.Offset[K]) << C.TZID << " trimmed";
      }
  }
}

// The readers and writers of date-times take a zone's history into account:
// a one-hour London meeting of 1990 stays one hour long, a Tokyo time of
// 1990 is nine hours ahead of UTC, and 20 March 2006 is still winter time in
// New York (summer time began on 2 April that year).
TEST(VersitTimeZones, DateTimesOfAFullHistoryZone) {
  testsupport::ScopedZone Machine{"UTC"};
  for (const char* Name : {"Europe_London", "Asia_Tokyo", "America_New_York"}) {
    VersitUnit::TvCalendar Cal;
    const std::string TZID = std::string(Name) == "Asia_Tokyo"         ? "Asia/Tokyo"
                             : std::string(Name) == "Europe_London"    ? "Europe/London"
                                                                        : "America/New_York";
    ASSERT_TRUE(Cal.SetVersit("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + LoadZone(std::string(Name) + ".full.ics") +
                              "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=" + TZID +
                              ":19900615T100000\r\nDTEND;TZID=" + TZID +
                              ":19900615T110000\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:b\r\nDTSTART;TZID=" + TZID +
                              ":20060320T100000\r\nDTEND;TZID=" + TZID + ":20060320T113000\r\nEND:VEVENT\r\n"
                              "END:VCALENDAR\r\n"));
    ASSERT_EQ(Cal.Objects.size(), 2u);
    const auto& A = *Cal.Objects[0];
    EXPECT_NEAR(A.DTEnd - A.DTStart, 1.0 / 24, 1e-6) << Name;
    const double Expect1990 = std::string(Name) == "Asia_Tokyo" ? 1.0 : std::string(Name) == "Europe_London" ? 9.0 : 14.0;
    EXPECT_NEAR(A.DTStart, rtl::EncodeDate(1990, 6, 15) + Expect1990 / 24, 1e-6) << Name;
    const auto& B = *Cal.Objects[1];
    const double Expect2006 = std::string(Name) == "Asia_Tokyo" ? 1.0 : std::string(Name) == "Europe_London" ? 10.0 : 15.0;
    EXPECT_NEAR(B.DTStart, rtl::EncodeDate(2006, 3, 20) + Expect2006 / 24, 1e-6) << Name;
    // Written back in the zone with the wall-clock times they were read with.
    Cal.Objects[0]->TimeZoneIndex = 0;
    Cal.Objects[1]->TimeZoneIndex = 0;
    const std::string Out = Cal.GetVersit(true);
    EXPECT_NE(Out.find("DTSTART;TZID=" + TZID + ":19900615T100000"), std::string::npos) << Out;
    EXPECT_NE(Out.find("DTEND;TZID=" + TZID + ":20060320T113000"), std::string::npos) << Out;
    // The zone is written with its rules and history.
    EXPECT_NE(Out.find(std::string(Name) == "Asia_Tokyo" ? "RDATE:" : "RRULE:FREQ=YEARLY"), std::string::npos) << Name;
  }
}

TEST(VersitTimeZones, AnEndInTheHourTheClocksRepeatKeepsItsMoment) {
  // 00:07 EDT plus 135 minutes is 01:22 EST, a wall time New York gives
  // twice: read back in the zone it would be the first one, an hour early.
  // Such an end is written in UTC; the start of a recurring event in that
  // hour keeps its zone (its rule counts in wall time).
  testsupport::ScopedZone Machine{"UTC"};
  for (const bool Recurring : {false, true}) {
    VersitUnit::TvCalendar Cal;
    ASSERT_TRUE(Cal.SetVersit("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + LoadZone("America_New_York.full.ics") +
                              "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=America/New_York:20261101T000700\r\n"
                              "DURATION:PT135M\r\n" + (Recurring ? "RRULE:FREQ=DAILY;COUNT=2\r\n" : "") +
                              "END:VEVENT\r\nEND:VCALENDAR\r\n"));
    auto& E = *Cal.Objects[0];
    EXPECT_NEAR(E.DTEnd - E.DTStart, 135.0 / 1440, 1e-6);
    E.TimeZoneIndex = 0;
    const std::string Out = Cal.GetVersit(true);
    EXPECT_NE(Out.find("DTSTART;TZID=America/New_York:20261101T000700\r\n"), std::string::npos) << Out;
    EXPECT_NE(Out.find("DTEND:20261101T062200Z\r\n"), std::string::npos) << Out;
    VersitUnit::TvCalendar Back;
    ASSERT_TRUE(Back.SetVersit(Out));
    EXPECT_NEAR(Back.Objects[0]->DTEnd - Back.Objects[0]->DTStart, 135.0 / 1440, 1e-6) << Out;
  }
  // The start itself in the repeated hour, of a single event: UTC as well.
  VersitUnit::TvCalendar Cal;
  ASSERT_TRUE(Cal.SetVersit("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + LoadZone("America_New_York.full.ics") +
                            "BEGIN:VEVENT\r\nUID:b\r\nDTSTART:20261101T061500Z\r\nDURATION:PT60M\r\n"
                            "END:VEVENT\r\nEND:VCALENDAR\r\n"));
  Cal.Objects[0]->TimeFormat = tfTZ;
  Cal.Objects[0]->TimeZoneIndex = 0;
  const std::string Out = Cal.GetVersit(true);
  EXPECT_NE(Out.find("DTSTART:20261101T061500Z\r\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("DTEND;TZID=America/New_York:20261101T021500\r\n"), std::string::npos) << Out;
}

TEST(VersitTimeZones, MomentsJustBeforeTheMachinesOwnSwitchKeepTheirOffset) {
  // On a machine in New York, 06:51 UTC on 9 March 2031 is 01:51 EST, nine
  // minutes before the clocks skip to 03:00: not 02:51, a time that does
  // not exist there.
  testsupport::ScopedZone Machine{"America/New_York"};
  VersitUnit::TvCalendar Cal;
  ASSERT_TRUE(Cal.SetVersit("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20310309T005100Z\r\n"
                            "DTEND:20310309T065100Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"));
  const auto& E = *Cal.Objects[0];
  EXPECT_NEAR(E.DTEnd, rtl::EncodeDate(2031, 3, 9) + (1 + 51.0 / 60) / 24, 1e-6);
  EXPECT_NEAR(E.DTEnd - E.DTStart, 6.0 / 24, 1e-6);
}

TEST(VersitTimeZones, ADurationAcrossTheMachinesSwitchIsElapsedTime) {
  // Six hours from 20:51 EST on the eve of New York's spring switch end at
  // 03:51 EDT, not at 02:51, which the machine's clock skips; a day is the
  // same wall time a day on.
  testsupport::ScopedZone Machine{"America/New_York"};
  VersitUnit::TvCalendar Cal;
  ASSERT_TRUE(Cal.SetVersit("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250309T015100Z\r\n"
                            "DURATION:PT360M\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:b\r\nDTSTART:20250309T015100Z\r\n"
                            "DURATION:P1D\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"));
  EXPECT_NEAR(Cal.Objects[0]->DTEnd, rtl::EncodeDate(2025, 3, 9) + (3 + 51.0 / 60) / 24, 1e-6);
  EXPECT_NEAR(Cal.Objects[1]->DTEnd, rtl::EncodeDate(2025, 3, 9) + (20 + 51.0 / 60) / 24, 1e-6);
}

// A zone trimmed to a span in daylight time keeps its yearly standard time
// too (a zone of daylight time alone reads wrongly in other readers); one
// trimmed to a span in standard time stays as it was trimmed.
TEST(VersitTimeZones, ASpanInDaylightTimeKeepsTheStandardTime) {
  const struct {
    const char* File;
    int Month;  // a month of daylight time
  } Cases[] = {{"Europe_Berlin.full.ics", 7}, {"Europe_Berlin.compact.ics", 7}, {"America_New_York.full.ics", 7},
               {"Australia_Sydney.full.ics", 1}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.File);
    TvTimeZone Zone;
    VSetTimeZone(LoadZone(C.File), Zone, vf8bit);
    const double Summer = rtl::EncodeDate(2027, C.Month, 10), Winter = rtl::EncodeDate(2027, C.Month == 7 ? 12 : 7, 10);
    TvTimeZone Trimmed = Zone;
    VTrimTimeZone(Trimmed, Summer, Summer + 1);
    bool Standard = false, Daylight = false;
    for (const TvTimeZoneObservance& O : Trimmed.Observances) (O.Daylight ? Daylight : Standard) = true;
    EXPECT_TRUE(Daylight);
    EXPECT_TRUE(Standard);
    EXPECT_EQ(VZoneOffsetAtUTC(Trimmed, Summer + 0.5), VZoneOffsetAtUTC(Zone, Summer + 0.5));
    EXPECT_EQ(VZoneOffsetAtUTC(Trimmed, Winter), VZoneOffsetAtUTC(Zone, Winter));
    TvTimeZone Cold = Zone;
    const double ColdDay = rtl::EncodeDate(2027, C.Month == 7 ? 1 : 7, 10);
    VTrimTimeZone(Cold, ColdDay, ColdDay + 1);
    for (const TvTimeZoneObservance& O : Cold.Observances) EXPECT_FALSE(O.Daylight);
  }
}
