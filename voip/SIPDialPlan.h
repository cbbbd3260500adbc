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

#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "voip/SIPRules.h"

namespace SIPUnit {

struct TSIPCall;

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

/// Whether Rule is taken for the request in Info at Now (not counting what
/// its type then does): active, its pattern matches `Info.URIAddress`, a
/// Call-ID binding names Call, its time condition holds, and a temporary
/// rule is still alive.
bool SIPRuleApplies(const TSIPRule& Rule, const TSIPInfo& Info, const TSIPCall* Call, rtl::TDateTime Now);

/// The new target(s) of a rule from TargetText: empty without stripping
/// gives the address before the rule; one address goes through
/// `SIPReplaceAddress` (which also retargets the request); a ";" list gives
/// each item so, each followed by ";".
std::string SIPRuleTargetText(TSIPInfo& Info, std::string_view TargetText, const TSIPRule& Rule,
                              std::string_view AddressBefore);

/// One round-robin rule's shared start position.
struct TSIPRoundRobinItem {
  std::string Number;
  int32_t LastIndex = 0;
};

/// The start positions of the round-robin rules, shared by all calls
/// (guarded by the `tlQueue` named lock); items are added on first use.
class TSIPRoundRobin {
 public:
  /// Keeps one of the targets that Rule added to Info after TargetStart (a
  /// failed one gives way to the call's last good position, and when that
  /// failed too, to one target without contact, which is answered "404 Not
  /// Found"). True when the shared start position was taken in this call.
  bool GetNextTarget(const TSIPRule& Rule, TSIPCall& Call, TSIPInfo& Info, int32_t TargetStart, bool Last);
  std::vector<TSIPRoundRobinItem> Items;
};
inline TSIPRoundRobin SIPRoundRobin;

}  // namespace SIPUnit
