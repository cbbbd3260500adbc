/*
 * Passes the account caches' questions about domain stamps, journal changes and the time to the
 * source or clock that is set, or to the journal and `rtl::Now` when none is.
 */
#include "accounts/AccountCacheSources.h"

#include "Components/Lib/ObjectCollection.h"
#include "core/AccountNotificationUnit.h"
#include "platform/rtl/DateUtils.h"

namespace AccountUnit {

namespace {
TAccountChangeSource JournalSource;
std::atomic<TAccountChangeSource*> CurrentSource{nullptr};
}  // namespace

int32_t TAccountChangeSource::GetDomainLastModified(std::string_view Domain) {
  return AccountNotificationUnit::TAccountNotification::GetDomainLastModified(Domain);
}

bool TAccountChangeSource::GetDomainChanges(std::string_view Domain, int32_t OldTimeStamp, int32_t NewTimeStamp,
                                            std::unique_ptr<AccountNotificationUnit::TAccountChangeList>& List,
                                            bool& ConfigChanged, bool& DangerousChanges) {
  return AccountNotificationUnit::TAccountNotification::GetDomainChanges(Domain, OldTimeStamp, NewTimeStamp, List,
                                                                             ConfigChanged, DangerousChanges);
}

TAccountChangeSource& AccountChangeSource() {
  // The pointer is loaded once, so a `SetAccountChangeSource` call on another thread between the
  // test and the return cannot lead to a null reference. A source that is replaced must stay alive
  // until callers that already hold the reference are done with it.
  TAccountChangeSource* S = CurrentSource.load();
  return S ? *S : JournalSource;
}

TAccountChangeSource* SetAccountChangeSource(TAccountChangeSource* Source) { return CurrentSource.exchange(Source); }

double AccountCacheNow() {
  const TAccountCacheClock C = AccountCacheClock.load();
  return C ? C() : rtl::Now();
}

}  // namespace AccountUnit
