// Recurrence rules: reading, the normalised form and expansion.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "versit/VersitRRule.h"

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
