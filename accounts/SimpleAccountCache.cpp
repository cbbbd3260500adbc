/*
 * Keeps copies of account records in memory in two levels: a cache of domain parts, and in each
 * part two hashes leading to the same elements. The user-name hash owns the elements, while the
 * alias hash only points at them, so an element must leave both before it is freed. Every lookup
 * or add first passes through `GetDomainCache`, which compares the domain's stamp and empties an
 * outdated part. The cache lock is taken before a part's lock and never the other way round. Part
 * pointers are used after the cache lock is released, which holds because parts are freed only
 * with the cache.
 */
#include "accounts/SimpleAccountCache.h"

#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "accounts/AccountCacheSources.h"
#include "accounts/PatternUnit.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/SysUtils.h"

namespace AccountUnit {

using ObjectCollection::THashObjectCollection;
using StructureUnit::TUserSetting;

namespace {

/// One minute in days.
constexpr double OneMinute = 1.0 / (24 * 60);

/// The element with the alias keys it was stored under, so that removing it
/// takes away exactly those keys even when the group files changed since.
class TElement : public TSimpleAccountCacheElement {
 public:
  std::vector<std::string> AliasKeys;
};

std::unique_ptr<TSimpleAccountCache> Instance;

}  // namespace

TSimpleAccountCache* SimpleAccountCache = nullptr;

std::string UserNameKey(const TUserSetting& User) {
  std::string Key = rtl::LowerCase(User.MailBox.View());
  // The ";" keeps records without a mailbox apart from mailbox names: alias "Info" gives ";info",
  // while a mailbox "Info" gives "info".
  if (Key.empty()) Key = ";" + rtl::LowerCase(User.Alias.View());
  return Key;
}

// ---- TSimpleAccountCacheDomain -----------------------------------------------------------

TSimpleAccountCacheDomain::TSimpleAccountCacheDomain(int32_t ModSeq, int32_t ACapacity)
    : ModificationSequenceNumber(ModSeq),
      Capacity(ACapacity),
      LastCleanupTime(AccountCacheNow()),
      CS(std::make_unique<rtl::TCriticalSection>()),
      HashByAlias(std::make_unique<THashObjectCollection>()),
      HashByUserName(std::make_unique<THashObjectCollection>()) {}

TSimpleAccountCacheDomain::~TSimpleAccountCacheDomain() {
  // The alias hash goes first, so that it never holds pointers to elements already freed by the
  // next line.
  HashByAlias.reset();
  HashByUserName->ClearAndFree();
}

int32_t TSimpleAccountCacheDomain::Count() {
  rtl::TCriticalSectionScope L(*CS);
  return HashByUserName->Count();
}

void TSimpleAccountCacheDomain::InternalDelete(std::string_view UserName, TSimpleAccountCacheElement* Element) {
  if (!Element) Element = static_cast<TSimpleAccountCacheElement*>(HashByUserName->Get(UserName));
  if (!Element) return;
  auto* E = static_cast<TElement*>(Element);
  // Two records can list the same alias, so a key is removed only while it still leads to this
  // element; otherwise the other record would lose its entry.
  for (const std::string& Key : E->AliasKeys)
    if (HashByAlias->Get(Key) == E) HashByAlias->Delete(Key);
  const std::string Key = UserNameKey(E->Data);
  if (HashByUserName->Get(Key) == E) HashByUserName->Delete(Key);
  delete E;
}

void TSimpleAccountCacheDomain::Cleanup() {
  const double Now = AccountCacheNow();
  if (Now - LastCleanupTime <= OneMinute) return;
  // With Capacity 100 one pass frees at most 11 elements; the plus one lets a capacity below 10
  // free something too.
  const int32_t Most = Capacity / 10 + 1;
  // Stale elements are gathered first and deleted afterwards, because `InternalDelete` changes the
  // hash that FindFirst and FindNext walk.
  std::vector<TSimpleAccountCacheElement*> Stale;
  for (rtl::TObject* O = HashByUserName->FindFirst(); O && static_cast<int32_t>(Stale.size()) < Most;
       O = HashByUserName->FindNext()) {
    auto* E = static_cast<TSimpleAccountCacheElement*>(O);
    if (Now - E->TimeStamp > OneMinute) Stale.push_back(E);
  }
  for (TSimpleAccountCacheElement* E : Stale) InternalDelete({}, E);
  LastCleanupTime = Now;
}

void TSimpleAccountCacheDomain::AddAccount(const TUserSetting& User) {
  rtl::TCriticalSectionScope L(*CS);
  const std::string Key = UserNameKey(User);
  // The old record goes before the capacity test, so refreshing a record in a full part finds the
  // room it has just left.
  if (HashByUserName->Get(Key)) InternalDelete(Key, nullptr);
  if (HashByUserName->Count() >= Capacity) Cleanup();
  if (HashByUserName->Count() >= Capacity) return;

  auto E = std::make_unique<TElement>();
  E->TimeStamp = AccountCacheNow();
  E->Data = User;
  const std::string Aliases = rtl::LowerCase(PatternUnit::ExpandPatternList(User.Alias.View(), ';'));
  size_t Start = 0;
  while (Start <= Aliases.size()) {
    size_t End = Aliases.find(';', Start);
    if (End == std::string::npos) End = Aliases.size();
    std::string A = Aliases.substr(Start, End - Start);
    if (!A.empty()) E->AliasKeys.push_back(std::move(A));
    Start = End + 1;
  }
  // Ownership passes from the smart pointer to HashByUserName here; the alias entries added below
  // borrow the same pointer.
  TElement* P = E.release();
  HashByUserName->Add(Key, P);
  for (const std::string& A : P->AliasKeys) HashByAlias->Add(A, P);
}

bool TSimpleAccountCacheDomain::GetAccountByAlias(std::string_view Alias, TUserSetting& User) {
  rtl::TCriticalSectionScope L(*CS);
  auto* E = static_cast<TSimpleAccountCacheElement*>(HashByAlias->Get(Alias));
  if (!E) return false;
  User = E->Data;
  // Refreshing the stamp on each hit makes `Cleanup` measure idle time, not age.
  E->TimeStamp = AccountCacheNow();
  return true;
}

bool TSimpleAccountCacheDomain::GetAccountByUserName(std::string_view UserName, TUserSetting& User) {
  rtl::TCriticalSectionScope L(*CS);
  auto* E = static_cast<TSimpleAccountCacheElement*>(HashByUserName->Get(UserName));
  if (!E) return false;
  User = E->Data;
  E->TimeStamp = AccountCacheNow();
  return true;
}

void TSimpleAccountCacheDomain::Invalidate(int32_t ModSeq) {
  rtl::TCriticalSectionScope L(*CS);
  HashByAlias->Clear();
  HashByUserName->ClearAndFree();
  ModificationSequenceNumber = ModSeq;
}

// ---- TSimpleAccountCache -----------------------------------------------------------------

TSimpleAccountCache::TSimpleAccountCache()
    : CS(std::make_unique<rtl::TCriticalSection>()), HashByDomain(std::make_unique<THashObjectCollection>()) {}

TSimpleAccountCache::~TSimpleAccountCache() { HashByDomain->ClearAndFree(); }

TSimpleAccountCacheDomain* TSimpleAccountCache::GetDomainCache(std::string_view Domain, bool CreateIfNotExist) {
  rtl::TCriticalSectionScope L(*CS);
  auto* Part = static_cast<TSimpleAccountCacheDomain*>(HashByDomain->Get(Domain));
  if (Part) {
    // Any difference counts, not just a higher stamp. Domain is used as given for the key and the
    // stamp, so callers must spell it the same way each time.
    const int32_t Stamp = AccountChangeSource().GetDomainLastModified(Domain);
    if (Stamp != Part->ModificationSequenceNumber) Part->Invalidate(Stamp);
  } else if (CreateIfNotExist) {
    Part = new TSimpleAccountCacheDomain(AccountChangeSource().GetDomainLastModified(Domain),
                                         StructureUnit::MailServer.MaxAccountCache);
    HashByDomain->Add(Domain, Part);
  }
  return Part;
}

void TSimpleAccountCache::AddAccount(std::string_view Domain, const TUserSetting& User) {
  if (TSimpleAccountCacheDomain* Part = GetDomainCache(Domain, true)) Part->AddAccount(User);
}

bool TSimpleAccountCache::GetAccountByAlias(std::string_view Alias, std::string_view Domain, TUserSetting& User) {
  TSimpleAccountCacheDomain* Part = GetDomainCache(Domain, false);
  return Part && Part->GetAccountByAlias(Alias, User);
}

bool TSimpleAccountCache::GetAccountByUserName(std::string_view UserName, std::string_view Domain,
                                               TUserSetting& User) {
  TSimpleAccountCacheDomain* Part = GetDomainCache(Domain, false);
  return Part && Part->GetAccountByUserName(UserName, User);
}

void CreateSimpleAccountCache() {
  if (Instance) return;
  Instance = std::make_unique<TSimpleAccountCache>();
  SimpleAccountCache = Instance.get();
}

void FreeSimpleAccountCache() {
  // The public pointer is cleared first, so code that tests it finds null rather than an instance
  // being destroyed.
  SimpleAccountCache = nullptr;
  Instance.reset();
}

}  // namespace AccountUnit
