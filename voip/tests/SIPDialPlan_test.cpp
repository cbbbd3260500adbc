// Time conditions of dial-plan rules (days, ranges, ranges across midnight,
// whole days, daylight-saving days) and the life of temporary rules.

#include <gtest/gtest.h>

#include "platform/rtl/DateUtils.h"
#include "voip/SIPCalls.h"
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

TEST(SIPDialPlanRules, RuleTakenOnlyWhenEveryConditionHolds) {
  TSIPInfo Info;
  Info.URIAddress = "500@example.com";
  TSIPCall Call;
  Call.CallID = "c1@host";
  const rtl::TDateTime Monday = At(2026, 12, 14, 10, 0);
  TSIPRule R;
  R.Number = "^500@";
  EXPECT_TRUE(SIPRuleApplies(R, Info, &Call, Monday));
  R.Active = false;
  EXPECT_FALSE(SIPRuleApplies(R, Info, &Call, Monday));
  R.Active = true;
  R.Number = "^501@";
  EXPECT_FALSE(SIPRuleApplies(R, Info, &Call, Monday));
  R.Number = "^500@";
  R.Time = "Tue 08:00-17:00";
  EXPECT_FALSE(SIPRuleApplies(R, Info, &Call, Monday));
  R.Time = "Mon 08:00-17:00";
  EXPECT_TRUE(SIPRuleApplies(R, Info, &Call, Monday));
  R.CallID = "other@host";
  EXPECT_FALSE(SIPRuleApplies(R, Info, &Call, Monday));
  EXPECT_FALSE(SIPRuleApplies(R, Info, nullptr, Monday));
  R.CallID = "c1@host";
  EXPECT_TRUE(SIPRuleApplies(R, Info, &Call, Monday));
  R._Expires = Monday;  // a temporary rule whose life has ended
  EXPECT_FALSE(SIPRuleApplies(R, Info, &Call, Monday));
}

// Successive calls of a round-robin rule over three members start at the
// first, second and third member and then at the first again; one target
// remains in the request.
TEST(SIPDialPlanRoundRobin, SuccessiveCallsTakeTheNextMember) {
  TSIPRoundRobin RR;
  TSIPRule Rule;
  Rule.Number = "600";
  Rule.Type_ = srdRoundRobin;
  const char* Members[] = {"sip:101@example.com", "sip:102@example.com", "sip:103@example.com"};
  std::vector<std::string> Kept;
  for (int I = 0; I < 4; ++I) {
    TSIPCall Call;
    TSIPInfo Info;
    Info.Targets.emplace_back().Contact = "sip:earlier@example.com";  // before the rule ran
    for (const char* M : Members) Info.Targets.emplace_back().Contact = M;
    EXPECT_TRUE(RR.GetNextTarget(Rule, Call, Info, 1, false));
    ASSERT_EQ(Info.Targets.size(), 2u);
    EXPECT_EQ(Info.Targets[0].Contact, "sip:earlier@example.com");
    Kept.push_back(Info.Targets[1].Contact);
    EXPECT_TRUE(Call.RoundRobin);
    EXPECT_EQ(Call.RoundRobinLastGood, Call.RoundRobinLast);
  }
  EXPECT_EQ(Kept, (std::vector<std::string>{Members[0], Members[1], Members[2], Members[0]}));
  ASSERT_EQ(RR.Items.size(), 1u);

  // No target added by the rule: nothing changes.
  TSIPCall Call;
  TSIPInfo Info;
  Info.Targets.emplace_back().Contact = "sip:earlier@example.com";
  EXPECT_FALSE(RR.GetNextTarget(Rule, Call, Info, 1, false));
  EXPECT_FALSE(Call.RoundRobin);
}

TEST(SIPDialPlanRoundRobin, FailedChoiceFallsBackToTheLastGoodOne) {
  TSIPRoundRobin RR;
  TSIPRule Rule;
  Rule.Number = "700";
  auto Fill = [](TSIPInfo& Info) {
    Info.Targets.clear();
    for (const char* M : {"sip:201@example.com", "sip:202@example.com", "sip:203@example.com"})
      Info.Targets.emplace_back().Contact = M;
  };
  TSIPCall Call;
  Call.TargetRounds = 3;
  for (const char* M : {"sip:201@example.com", "sip:202@example.com"}) Call.Targets.emplace_back().Contact = M;
  Call.RoundRobinLast = 1;  // this call moved on to the second member
  Call.RoundRobinLastGood = 0;
  Call.Targets[1].LastStatus = 486;
  Call.Targets[0].Ignore = true;
  TSIPInfo Info;
  Fill(Info);
  EXPECT_FALSE(RR.GetNextTarget(Rule, Call, Info, 0, false));
  ASSERT_EQ(Info.Targets.size(), 1u);
  EXPECT_EQ(Info.Targets[0].Contact, "sip:201@example.com");
  EXPECT_EQ(Call.Targets[0].Rounds, 3);
  EXPECT_FALSE(Call.Targets[0].Ignore);

  // The good one failed as well: one target without contact is left.
  Call.Targets[0].LastStatus = 603;
  Call.RoundRobinLast = 1;
  Fill(Info);
  RR.GetNextTarget(Rule, Call, Info, 0, false);
  ASSERT_EQ(Info.Targets.size(), 1u);
  EXPECT_EQ(Info.Targets[0].Contact, "");
}

}  // namespace
