// The rule engine's tables (counts, order, generated domain tables) and the
// list of rules broken on shortened mail, through start-up and close-down.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "filters/Razor2Unit.h"
#include "filters/SpamAssassinProcessUnit.h"
#include "filters/SpamAssassinUnit.h"

namespace filters_ruleengine_test {
namespace {

using namespace SpamAssassinProcessUnit;

template <typename T>
bool Lower(const T& Table) {
  return std::all_of(Table.begin(), Table.end(), [](std::string_view S) {
    return !S.empty() && std::none_of(S.begin(), S.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  });
}
template <typename T>
bool Unique(const T& Table) {
  return std::set<std::string_view>(Table.begin(), Table.end()).size() == Table.size();
}

TEST(RuleEngineTables, CountsOrderAndForm) {
  EXPECT_EQ(AllEvalRules.front(), "check_bayes");
  EXPECT_EQ(AllEvalRules[7], "html_test");
  EXPECT_EQ(AllEvalRules.back(), "check_mime_multipart_ratio");
  EXPECT_TRUE(Unique(AllEvalRules));
  EXPECT_TRUE(std::is_sorted(USStates.begin(), USStates.end()));
  EXPECT_TRUE(Unique(USStates) && Lower(USStates));
  // Generated from the dated source: every name lower case and once; the
  // top-level list sorted; each registry domain has as many labels as its
  // table says (some lie below retired top-level domains, such as "tp").
  EXPECT_TRUE(std::is_sorted(TLDS.begin(), TLDS.end()));
  EXPECT_TRUE(Unique(TLDS) && Lower(TLDS) && Unique(TwoLevelDomains) && Lower(TwoLevelDomains));
  const std::set<std::string_view> Top(TLDS.begin(), TLDS.end());
  for (const auto& S : {"com", "de", "uk", "jp", "org"}) EXPECT_TRUE(Top.count(S)) << S;
  auto Check = [&](std::string_view D, int Labels) {
    EXPECT_EQ(std::count(D.begin(), D.end(), '.'), Labels - 1) << D;
  };
  for (std::string_view D : TwoLevelDomains) Check(D, 2);
  for (std::string_view D : ThreeLevelDomains) Check(D, 3);
  EXPECT_NE(std::find(TwoLevelDomains.begin(), TwoLevelDomains.end(), "co.uk"), TwoLevelDomains.end());
}

TEST(RuleEngineTables, BrokenRulesThroughStartUpAndCloseDown) {
  SpamAssassinUnit::InitSpamAssassinUnit();
  SpamAssassinProcessUnit::InitSpamAssassinProcessUnit();
  Razor2Unit::InitRazor2Unit();
  ASSERT_TRUE(SpamAssassinUnit::BrokenRules);
  EXPECT_GT(SpamAssassinUnit::SAStart, 0);
  EXPECT_TRUE(SpamAssassinUnit::BrokenRules->IsRuleBrokenWhenShortenedMail("html_tag_balance_body"));
  EXPECT_TRUE(SpamAssassinUnit::BrokenRules->IsRuleBrokenWhenShortenedMail("HTML_TAG_BALANCE_HEAD"));
  EXPECT_FALSE(SpamAssassinUnit::BrokenRules->IsRuleBrokenWhenShortenedMail("HTML_TAG_BALANCE"));
  EXPECT_EQ(SpamAssassinUnit::SA_XSpamHeader, "X-Spam-");
  EXPECT_TRUE(SpamAssassinProcessUnit::gCS);
  EXPECT_EQ(Razor2Unit::Razor2InitCount, 1);
  SpamAssassinProcessUnit::gUSStatesHash = std::make_unique<ObjectCollection::THashObjectCollection>();
  Razor2Unit::DoneRazor2Unit();
  SpamAssassinProcessUnit::DoneSpamAssassinProcessUnit();
  SpamAssassinUnit::DoneSpamAssassinUnit();
  EXPECT_FALSE(SpamAssassinUnit::BrokenRules);
  EXPECT_TRUE(SpamAssassinUnit::SA_XSpamHeader.empty());
  EXPECT_FALSE(SpamAssassinProcessUnit::gUSStatesHash);
  EXPECT_EQ(Razor2Unit::Razor2InitCount, 0);
  SpamAssassinUnit::SA_XSpamHeader = "X-Spam-";
  SpamAssassinUnit::SA_XSpamHeaderAll = "X-Spam";
}

}  // namespace
}  // namespace filters_ruleengine_test
