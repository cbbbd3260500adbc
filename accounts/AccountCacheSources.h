#pragma once
// AccountCacheSources: what the two account caches read from outside
// themselves, in one replaceable place: the domain stamps and the
// account-change journal, and the clock of the simple cache's ageing.
//
// By default the stamps and the journal are those of the account-change
// journal (`AccountNotificationUnit::TAccountNotification`) and the
// clock is the local time. Tests put their own source or clock in place.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/AccountNotificationUnit.h"

namespace AccountUnit {

/// Domain stamps and journal changes as the caches see them.
class TAccountChangeSource {
 public:
  virtual ~TAccountChangeSource() = default;
  /// The domain's last-modified stamp (changes on every account or domain
  /// change).
  virtual int32_t GetDomainLastModified(std::string_view Domain);
  /// The journal's changes of Domain after OldTimeStamp up to NewTimeStamp
  /// (a list of `TAccountChangeInfo`, owned by the caller); false when the
  /// journal can not be read.
  virtual bool GetDomainChanges(std::string_view Domain, int32_t OldTimeStamp, int32_t NewTimeStamp,
                                std::unique_ptr<AccountNotificationUnit::TAccountChangeList>& List, bool& ConfigChanged,
                                bool& DangerousChanges);
};

/// The source in use (never null).
TAccountChangeSource& AccountChangeSource();
/// Puts Source in place of the journal (nullptr restores it); returns the
/// one set before (nullptr for the journal). Not owned.
TAccountChangeSource* SetAccountChangeSource(TAccountChangeSource* Source);

/// The clock of the caches (local date-time in days); none means `rtl::Now`.
using TAccountCacheClock = double (*)();
inline std::atomic<TAccountCacheClock> AccountCacheClock{nullptr};
/// The time now by that clock.
double AccountCacheNow();

}  // namespace AccountUnit
