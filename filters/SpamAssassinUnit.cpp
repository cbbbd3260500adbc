/*
 * Sets up and tears down the rule engine's shared state, whose working part is a hash of rule
 * names, filled in the constructor and asked by presence alone.
 */
#include "filters/SpamAssassinUnit.h"

#include "platform/rtl/DateUtils.h"

namespace SpamAssassinUnit {

std::string SA_XSpamHeader = "X-Spam-";
std::string SA_XSpamHeaderAll = "X-Spam";
std::unique_ptr<rtl::TCriticalSection> CS;
std::unique_ptr<TBrokenRules> BrokenRules;
double SAStart = 0;
std::vector<TSAFilter> SAFilters;
TSASettings SASettings;

namespace {
/// The value every key of the list carries (only presence counts).
class TMarker : public rtl::TObject {};
}  // namespace

TBrokenRules::TBrokenRules() : ShortenedBrokenList(std::make_unique<ObjectCollection::THashObjectCollection>()) {
  // Each key gets its own marker object, which the destructor has to release through ClearAndFree.
  for (const std::string_view Name : BROKEN_RULES_WHEN_SHORTENED_MAIL) ShortenedBrokenList->Add(Name, new TMarker);
}

TBrokenRules::~TBrokenRules() {
  if (ShortenedBrokenList) ShortenedBrokenList->ClearAndFree();
}

bool TBrokenRules::IsRuleBrokenWhenShortenedMail(std::string_view Name) {
  return ShortenedBrokenList && ShortenedBrokenList->Get(Name) != nullptr;
}

void InitSpamAssassinUnit() {
  // A repeated start-up keeps the existing lock and list but moves SAStart to the new time.
  if (!CS) CS = std::make_unique<rtl::TCriticalSection>();
  if (!BrokenRules) BrokenRules = std::make_unique<TBrokenRules>();
  SAStart = rtl::Now();
}

void DoneSpamAssassinUnit() {
  BrokenRules.reset();
  CS.reset();
  SAFilters.clear();
  SASettings = {};
  SA_XSpamHeader.clear();
  SA_XSpamHeaderAll.clear();
}

}  // namespace SpamAssassinUnit
