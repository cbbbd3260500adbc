#pragma once
// IMUnitPrivacy: the records of XMPP privacy lists (XEP-0016): one rule and
// the loaded list of a session or of a service. The routines that load and
// apply them live with the active sessions.

#include <cstdint>
#include <string>
#include <vector>

namespace IMUnit {

/// What a rule matches on.
enum TPrivacyType : uint8_t { ptJID = 0, ptGroup = 1, ptSubscription = 2, ptAll = 3, ptNone = 4 };
/// What a matching rule does.
enum TPrivacyAction : uint8_t { paDeny = 0, paAllow = 1 };
/// The stanza kind a rule applies to.
enum TPrivacyCheck : uint8_t { pcMessage = 0, pcIQ = 1, pcPresenceIn = 2, pcPresenceOut = 3, pcAny = 4 };
inline constexpr int PrivacyCheckCount = 5;

/// One rule.
struct TPrivacyItem {
  TPrivacyType Type_ = ptAll;
  std::string Value;  ///< at most 255 bytes
  TPrivacyAction Action = paDeny;
  bool Source[PrivacyCheckCount] = {};  ///< the kinds the rule applies to; `pcAny` always true
  int32_t Order = 0;  ///< the rule's "order" attribute
};

/// A loaded privacy list.
struct TPrivacy {
  std::string Active;   ///< name of the active list
  std::string Default;  ///< name of the default list
  std::vector<TPrivacyItem> List;
};

}  // namespace IMUnit
