#pragma once
// SIPDialPlan: the parts of dial-plan evaluation that stand on their own:
// the time condition of a rule and the temporary rules that the server
// makes while it runs (bound to one call, and given an end of life).
//
// A time condition is one word of day names separated by "," (a name
// counts when it begins with "Sun", "Mon", ... "Sat", any case), a space,
// and a range "hh:mm-hh:mm" in local wall-clock time (so it follows
// daylight-saving changes). A range whose end is before its start crosses
// midnight: it holds on a named day from its start and on the following day
// until its end. A day named without a range holds the whole day.

#include <string_view>

#include "platform/rtl/DateUtils.h"
#include "voip/SIPRules.h"

namespace SIPUnit {

/// Whether the time condition Time holds at the local date-time Now. An
/// empty condition always holds.
bool SIPRuleTimeMatches(std::string_view Time, rtl::TDateTime Now);

/// How long a temporary rule lives when its maker names no end (an hour, as
/// a fraction of a day).
inline constexpr double TemporaryRuleLifetime = 1.0 / 24;

/// Appends a temporary rule to Rules (under the standard named lock) that
/// ends at Expires (Now + `TemporaryRuleLifetime` when 0); rules whose end
/// has passed are dropped at the same time.
void SIPAddTemporaryRule(TSIPRules& Rules, const TSIPRule& Rule, rtl::TDateTime Now, rtl::TDateTime Expires = 0);
/// Whether a temporary rule is still alive at Now.
bool SIPTemporaryRuleAlive(const TSIPRule& Rule, rtl::TDateTime Now);

}  // namespace SIPUnit
