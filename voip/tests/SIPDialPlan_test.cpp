// Time conditions of dial-plan rules (days, ranges, ranges across midnight,
// whole days, daylight-saving days) and the life of temporary rules.

#include <gtest/gtest.h>

#include "platform/rtl/DateUtils.h"
#include "voip/SIPDialPlan.h"

using namespace SIPUnit;

namespace {

rtl::TDateTime At(int Y, int Mo, int D, int H, int Mi, int S = 0) {
  return rtl::EncodeDate(Y, Mo, D) + rtl::EncodeTime(H, Mi, S, 0);
}

TEST(SIPDialPlanTime, DaysAndRanges) {
  // 2026-12-14 is a Monday, 2026-12-18 a Friday, 2026-12-19 a Saturday.
  struct {
    const char* Time;
    rtl::TDateTime Now;
    bool Holds;
  } Cases[] = {
      {"", At(2026, 12, 15, 3, 0), true},
      {"Mon,Fri 08:00-17:00", At(2026, 12, 14, 17, 0, 59), true},
      {"Mon,Fri 08:00-17:00", At(2026, 12, 14, 17, 1), false},
      {"Mon,Fri 08:00-17:00", At(2026, 12, 18, 8, 0), true},
      {"Mon,Fri 08:00-17:00", At(2026, 12, 18, 7, 59), false},
      {"Mon,Fri 08:00-17:00", At(2026, 12, 15, 12, 0), false},  // Tuesday
      {"monday,FRIDAY 08:00 - 17:00", At(2026, 12, 14, 9, 30), true},
      {"Mo 08:00-17:00", At(2026, 12, 14, 9, 30), false},  // too short to name a day
      {"Mon,,Fri 08:00-17:00", At(2026, 12, 18, 9, 30), true},
      // Across midnight: Friday evening and the Saturday morning after it.
      {"Fri 22:00-06:00", At(2026, 12, 18, 23, 59), true},
      {"Fri 22:00-06:00", At(2026, 12, 19, 0, 0), true},
      {"Fri 22:00-06:00", At(2026, 12, 19, 6, 0), true},
      {"Fri 22:00-06:00", At(2026, 12, 19, 6, 1), false},
      {"Fri 22:00-06:00", At(2026, 12, 18, 5, 0), false},   // Friday morning: Thursday not named
      {"Fri 22:00-06:00", At(2026, 12, 19, 22, 30), false},  // Saturday evening
      {"Sat 22:00-06:00", At(2026, 12, 20, 1, 0), true},     // Sunday morning after Saturday
      // A day without hours: the whole day.
      {"Sat", At(2026, 12, 19, 0, 0), true},
      {"Sat", At(2026, 12, 19, 13, 45), true},
      {"Sat", At(2026, 12, 19, 23, 59, 59), true},
      {"Sat", At(2026, 12, 18, 13, 45), false},
      // Unreadable parts: start 00:00, end the start.
      {"Mon xx-01:00", At(2026, 12, 14, 0, 30), true},
      {"Mon 10:00-yy", At(2026, 12, 14, 10, 0), true},
      {"Mon 10:00-yy", At(2026, 12, 14, 10, 1), false},
      {"Mon 25:00-26:00", At(2026, 12, 14, 0, 0), true},
      {"08:00-17:00", At(2026, 12, 14, 9, 0), false},  // no day named
  };
  for (const auto& C : Cases) EXPECT_EQ(SIPRuleTimeMatches(C.Time, C.Now), C.Holds) << C.Time << " at " << C.Now;
}

// The condition reads local wall-clock time: on the days the clocks change
// an evening range still holds by the clock on the wall.
TEST(SIPDialPlanTime, DaylightSavingDaysFollowTheWallClock) {
  EXPECT_TRUE(SIPRuleTimeMatches("Sun 01:00-03:30", At(2026, 3, 29, 3, 15)));   // EU spring change
  EXPECT_TRUE(SIPRuleTimeMatches("Sat 23:00-02:30", At(2026, 10, 25, 2, 15)));  // EU autumn change, the morning after
  EXPECT_FALSE(SIPRuleTimeMatches("Sat 23:00-02:30", At(2026, 10, 25, 2, 31)));
}

TEST(SIPDialPlanTemporary, RulesExpire) {
  TSIPRules Rules;
  const rtl::TDateTime Now = At(2026, 12, 18, 10, 0);
  TSIPRule R;
  R.Number = ".*";
  R.CallID = "ring-1@host";
  SIPAddTemporaryRule(Rules, R, Now);
  ASSERT_EQ(Rules.Get()->TemporaryRules.size(), 1u);
  const TSIPRule& T = Rules.Get()->TemporaryRules[0];
  EXPECT_TRUE(SIPTemporaryRuleAlive(T, Now + TemporaryRuleLifetime / 2));
  EXPECT_FALSE(SIPTemporaryRuleAlive(T, Now + TemporaryRuleLifetime));
  // A later addition drops the rule whose life has ended.
  R.CallID = "ring-2@host";
  SIPAddTemporaryRule(Rules, R, Now + 2 * TemporaryRuleLifetime);
  ASSERT_EQ(Rules.Get()->TemporaryRules.size(), 1u);
  EXPECT_EQ(Rules.Get()->TemporaryRules[0].CallID, "ring-2@host");
  R.CallID = "ring-3@host";
  SIPAddTemporaryRule(Rules, R, Now + 2 * TemporaryRuleLifetime, Now + 3);
  EXPECT_EQ(Rules.Get()->TemporaryRules.size(), 2u);
}

}  // namespace
