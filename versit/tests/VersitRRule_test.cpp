// Recurrence rules: reading, the normalised form and expansion.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "versit/VersitRRule.h"
#include "versit/VersitTypes.h"

namespace {

using namespace VersitRRule;

std::vector<double> Expand(const char* Rule, double Start, size_t Max = 100) {
  TRRule R;
  EXPECT_TRUE(ParseRRule(Rule, R)) << Rule;
  std::vector<double> Out;
  ExpandRRule(R, Start, RRuleUntil(R), 0, Max, [&](double D) {
    Out.push_back(D);
    return true;
  });
  return Out;
}

TEST(VersitRRule, NumbersWithSpacesAroundThemAreRead) {
  TRRule R;
  ASSERT_TRUE(ParseRRule("FREQ=DAILY;INTERVAL= 2 ;COUNT=3 ;BYHOUR= 9", R));
  EXPECT_EQ(R.Interval, 2);
  EXPECT_EQ(R.Count, 3);
  EXPECT_EQ(R.ByHour, std::vector<int>{9});
  EXPECT_FALSE(ParseRRule("FREQ=DAILY;INTERVAL= ", R));
}

TEST(VersitRRule, ListsAreKeptWholeInTheNormalisedForm) {
  TRRule R;
  ASSERT_TRUE(ParseRRule("byday=1MO,3MO;FREQ=MONTHLY;BYMONTH=1,7;WKST=SU;X-FOO=1", R));
  EXPECT_EQ(FormatRRule(R), "FREQ=MONTHLY;BYDAY=1MO,3MO;BYMONTH=1,7;WKST=SU;X-FOO=1");
}

TEST(VersitRRule, EveryListAndSetPositionIsExpanded) {
  // First and third Monday of January and July: 9 occurrences from 2024.
  const std::vector<double> M =
      Expand("FREQ=MONTHLY;BYMONTH=1,7;BYDAY=1MO,3MO;COUNT=9", rtl::EncodeDate(2024, 1, 1) + 10.0 / 24);
  ASSERT_EQ(M.size(), 9u);
  EXPECT_NEAR(M[1], rtl::EncodeDate(2024, 1, 15) + 10.0 / 24, 1e-6);
  EXPECT_NEAR(M[2], rtl::EncodeDate(2024, 7, 1) + 10.0 / 24, 1e-6);
  EXPECT_NEAR(M[8], rtl::EncodeDate(2026, 1, 5) + 10.0 / 24, 1e-6);
  // The last workday of each month.
  const std::vector<double> L =
      Expand("FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=3", rtl::EncodeDate(2024, 1, 1));
  ASSERT_EQ(L.size(), 3u);
  EXPECT_NEAR(L[0], rtl::EncodeDate(2024, 1, 31), 1e-6);
  EXPECT_NEAR(L[1], rtl::EncodeDate(2024, 2, 29), 1e-6);
  EXPECT_NEAR(L[2], rtl::EncodeDate(2024, 3, 29), 1e-6);
}

}  // namespace

// A zone whose daylight rule is hourly from 1981 (a fuzzer's find: the
// walk to 2023 took seconds per moment) answers at once: a walk looks at
// a bounded number of periods.
TEST(VersitRRule, AnHourlyZoneRuleEndsWithinBounds) {
  const std::string Zone =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/London\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0000\r\n"
      "RRULE:FREQ=HOURLY;BYMONTH=3;BYDAY=-1SU\r\nDTSTART:19810329T010000\r\nTZNAME:BST\r\nTZOFFSETTO:+0100\r\n"
      "END:DAYLIGHT\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0100\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
      "DTSTART:19961027T020000\r\nTZNAME:GMT\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  VersitTypes::TvTimeZone Z;
  ASSERT_TRUE(VersitTypes::VSetTimeZone(Zone, Z, VersitTypes::vf8bit));
  const auto Begin = std::chrono::steady_clock::now();
  for (double T : {45000.375, 45200.875, 80000.0}) {
    const double Offset = VersitTypes::VZoneOffsetAtUTC(Z, T);
    EXPECT_TRUE(std::fabs(Offset) <= 1.0 / 24 + 1e-9) << Offset;
    (void)VersitTypes::VZoneLocalToUTC(Z, T);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, std::chrono::seconds(20));
}

// The last occurrence of an hourly rule far from its start is still found
// when the walk starts near the moment asked for: a year back covers every
// BY-part of such a rule.
TEST(VersitRRule, LastOccurrenceOfAnHourlyRuleYearsAfterItsStart) {
  TRRule R;
  ASSERT_TRUE(ParseRRule("FREQ=HOURLY;BYMONTH=3;BYDAY=-1SU", R));
  const double Start = rtl::EncodeDate(1981, 3, 29) + 1.0 / 24;
  EXPECT_NEAR(LastOccurrenceAtOrBefore(R, Start, 0, rtl::EncodeDate(2024, 11, 1)),
              rtl::EncodeDate(2024, 3, 31) + 23.0 / 24, 1e-6);
  EXPECT_NEAR(LastOccurrenceAtOrBefore(R, Start, 0, rtl::EncodeDate(2024, 3, 31) + 5.5 / 24),
              rtl::EncodeDate(2024, 3, 31) + 5.0 / 24, 1e-6);
  EXPECT_NEAR(LastOccurrenceAtOrBefore(R, Start, 0, rtl::EncodeDate(2024, 2, 1)),
              rtl::EncodeDate(2023, 3, 26) + 23.0 / 24, 1e-6);
}
