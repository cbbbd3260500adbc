/*
 * Keeps the accounts of a domain in memory and answers address lookups and walks from there. Such
 * a request goes through `GetDomainObject`, which finds or builds the domain's object and lets
 * `CheckCache` compare stamps; a moved stamp leads to a patch from the journal, or to a new
 * generation built aside and swapped in. The indexes point at account objects owned by the
 * generation's list, so an account must leave the indexes before it is freed. Lists and records
 * change under `tlAccountCache`, while store reads run outside it. A walk calls `First`, `Next`
 * and `Done` in that order, because `Done` gives back the hold that `First` took.
 */
#include "accounts/AccountListCache.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnit.h"
#include "accounts/AccountCacheSources.h"
#include "accounts/AccountPending.h"
#include "core/AccountNotificationUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "accounts/PatternUnit.h"
#include "core/CommandUnit.h"
#include "db/DBUnit.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/SysUtils.h"

namespace AccountUnit {

using AccountNotificationUnit::TAccountChangeInfo;
using AnsiStringsUnit::TAnsiStringList;
using CommandUnit::TThreadLockGuard;
using CommandUnit::tlAccountCache;
using ObjectCollection::THashObjectCollection;
using ObjectCollection::TObjectCollection;
using StructureUnit::MailServer;
using StructureUnit::TDomainConfig;
using StructureUnit::TUserSetting;

TAccountListCache* AccountCache = nullptr;

namespace {

// Owns the cache. `AccountCache` is a plain pointer to the same object, and the create and free
// functions below set and clear the two together.
std::unique_ptr<TAccountListCache> Instance;

/// The list of accounts of one user name.
class TAccountRefs : public rtl::TObject {
 public:
  // Borrowed pointers: the accounts belong to the `List` of the generation, so freeing this object
  // leaves them alone.
  std::vector<TAccountListAccount*> Items;
};

std::string Lower(std::string_view S) { return rtl::LowerCase(S); }

/// The ";"-separated items of S, empty items included.
std::vector<std::string> SplitItems(std::string_view S) {
  std::vector<std::string> R;
  // An empty text gives no items rather than one empty item. Otherwise "a;;b" gives "a", "" and
  // "b", and "a;" gives "a" and "", which is why the alias functions below skip empty items.
  if (S.empty()) return R;
  size_t Start = 0;
  for (;;) {
    const size_t End = S.find(';', Start);
    R.emplace_back(S.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
    if (End == std::string_view::npos) break;
    Start = End + 1;
  }
  return R;
}

// `IndexPtr` is a pointer field used as a plain number: the count of accounts a walk has delivered
// so far, which `Next` compares with `MaxCount`. It is not dereferenced here.
int32_t GetIndexPtr(const StructureUnit::TUserInfo& FInfo) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(FInfo.IndexPtr));
}
void SetIndexPtr(StructureUnit::TUserInfo& FInfo, int32_t V) {
  FInfo.IndexPtr = reinterpret_cast<void*>(static_cast<intptr_t>(V));
}

/// Puts one item of an alias text into the indexes of H: a plain alias
/// into the alias hash; a group reference expanded, its plain members into
/// the alias hash and its wildcard members into the wild list.
void AddAliasItem(TAccountListHandle& H, std::string_view Item, TAccountListAccount* Account) {
  if (Item.empty()) return;
  if (!PatternUnit::IsPattern(Item)) {
    H.Hash->Add(Lower(Item), Account);
    return;
  }
  for (const std::string& X : SplitItems(PatternUnit::ExpandPattern(Item, ';'))) {
    if (X.empty()) continue;
    if (StringUnit::ContainsWildcards(X))
      H.WildList->AddObject(Lower(X), Account);
    else
      H.Hash->Add(Lower(X), Account);
  }
}

/// Takes one item of an alias text out of the indexes of H, the way
/// `AddAliasItem` put it in.
void DeleteAliasItem(TAccountListHandle& H, std::string_view Item, TAccountListAccount* Account) {
  if (Item.empty()) return;
  if (!PatternUnit::IsPattern(Item)) {
    H.Hash->Delete(Lower(Item));
    return;
  }
  for (const std::string& X : SplitItems(PatternUnit::ExpandPattern(Item, ';'))) {
    if (X.empty()) continue;
    const std::string L = Lower(X);
    if (!StringUnit::ContainsWildcards(X)) {
      H.Hash->Delete(L);
      continue;
    }
    int Found = -1;
    // Several accounts can hold the same wildcard text, so the loop goes on past an equal text
    // until it meets the entry whose object is this account.
    for (int i = 0; i < H.WildList->Count(); ++i) {
      if (H.WildList->Strings(i) != L) continue;
      if (Found < 0) Found = i;
      if (H.WildList->Objects(i) == Account) {
        Found = i;
        break;
      }
    }
    if (Found >= 0) H.WildList->Delete(Found);
  }
}

/// Removes every index entry of H that still points at Account (entries
/// left by group files that changed after the account was indexed), so
/// that the account object can be freed.
void ForgetAccount(TAccountListHandle& H, TAccountListAccount* Account) {
  for (rtl::TObject* O = H.Hash->FindFirst(); O; O = H.Hash->FindNext())
    if (O == Account) H.Hash->FindDelete();
  // Runs from the end because a deletion moves the later entries down; an upward loop would step
  // over the entry that follows a deleted one.
  for (int i = H.WildList->Count() - 1; i >= 0; --i)
    if (H.WildList->Objects(i) == Account) H.WildList->Delete(i);
}

/// Indexes a freshly read account of a new generation.
void IndexAccount(TAccountListHandle& H, TAccountListAccount* Account) {
  for (const std::string& Item : SplitItems(Account->Data.Alias.View())) AddAliasItem(H, Item, Account);
  const std::string UserName(Account->Data.MailBox.View());
  // Accounts without a user name are left out, so they do not gather under one empty key.
  if (!UserName.empty()) H.UserNameHash.Add(UserName, Account);
}

/// The keys of a map in byte order.
std::vector<std::string> SortedKeys(THashObjectCollection& Hash) {
  std::vector<std::string> Keys;
  for (rtl::TObject* O = Hash.FindFirst(); O; O = Hash.FindNext()) Keys.push_back(Hash.FindKey());
  // Sorting gives the reports a fixed order that does not depend on how the hash walks its
  // entries.
  std::sort(Keys.begin(), Keys.end());
  return Keys;
}

/// Reads the domain's record from its store (not from this cache).
TDomainConfig ReadDomainRecord(std::string_view Domain) {
  TDomainConfig Data;
  // A read through the `AccountListCacheGetDomain` hook would lead back into the object being
  // refreshed, which still holds the record that is to be replaced.
  DomainUnit::GetDomain(Domain, Data, nullptr, false);
  return Data;
}

}  // namespace

// Old "a;b;c" and new "b;d" give DeleteArr "a", "c" and AddArr "d". Because the comparison is
// exact, "Bob" changed to "bob" yields a deletion and an addition that share one lower-case key;
// the caller must therefore apply the deletions first, or the key would be lost.
void DifferenceAliases(std::string_view OldAliases, std::string_view NewAliases, std::vector<std::string>& DeleteArr,
                       std::vector<std::string>& AddArr) {
  DeleteArr.clear();
  AddArr.clear();
  const std::vector<std::string> Old = SplitItems(OldAliases);
  const std::vector<std::string> New = SplitItems(NewAliases);
  for (const std::string& O : Old)
    if (std::find(New.begin(), New.end(), O) == New.end()) DeleteArr.push_back(O);
  for (const std::string& N : New)
    if (std::find(Old.begin(), Old.end(), N) == Old.end()) AddArr.push_back(N);
}

// ---- TUserNameHash ---------------------------------------------------------------------------

TUserNameHash::TUserNameHash() : Hash(std::make_unique<THashObjectCollection>()) {}

// Frees the reference lists only; the accounts they point at belong to the generation.
TUserNameHash::~TUserNameHash() { Hash->ClearAndFree(); }

void TUserNameHash::Add(std::string_view UserName, TAccountListAccount* AccountPtr) {
  const std::string Key = Lower(UserName);
  auto* Refs = static_cast<TAccountRefs*>(Hash->Get(Key));
  if (!Refs) {
    Refs = new TAccountRefs;
    Hash->Add(Key, Refs);
  }
  // Keeps an account from being listed twice under one name, which would make `GetList` return its
  // record twice.
  if (std::find(Refs->Items.begin(), Refs->Items.end(), AccountPtr) == Refs->Items.end())
    Refs->Items.push_back(AccountPtr);
}

void TUserNameHash::Delete(std::string_view UserName, TAccountListAccount* AccountPtr) {
  const std::string Key = Lower(UserName);
  auto* Refs = static_cast<TAccountRefs*>(Hash->Get(Key));
  if (!Refs) return;
  Refs->Items.erase(std::remove(Refs->Items.begin(), Refs->Items.end(), AccountPtr), Refs->Items.end());
  // The hash entry is removed before the list is freed, so the hash does not keep a pointer to a
  // freed object.
  if (Refs->Items.empty()) {
    Hash->Delete(Key);
    delete Refs;
  }
}

void TUserNameHash::GetList(std::string_view UserName, std::vector<TUserSetting>& Arr) {
  Arr.clear();
  auto* Refs = static_cast<TAccountRefs*>(Hash->Get(Lower(UserName)));
  if (!Refs) return;
  for (TAccountListAccount* A : Refs->Items) Arr.push_back(A->Data);
}

std::string TUserNameHash::ReportStatus() {
  std::string R;
  for (const std::string& Key : SortedKeys(*Hash)) {
    R += Key + "->";
    for (TAccountListAccount* A : static_cast<TAccountRefs*>(Hash->Get(Key))->Items) R += GetPrimaryEmail(A->Data);
    R += "\r\n";
  }
  return R;
}

// ---- TAccountListHandle ----------------------------------------------------------------------

TAccountListHandle::TAccountListHandle()
    : Hash(std::make_unique<THashObjectCollection>()),
      List(std::make_unique<TObjectCollection>()),
      WildList(std::make_unique<TAnsiStringList>()) {}

// The indexes go before the accounts they point at, and `List` as the owner frees the accounts
// last. `UserNameHash` is destroyed after this body, but by then it frees only its own lists and
// does not follow the account pointers.
TAccountListHandle::~TAccountListHandle() {
  WildList.reset();
  Hash.reset();
  List->ClearAndFree();
}

// Takes no lock itself, so the caller must see to it that the generation neither changes nor goes
// away meanwhile. Wildcard aliases do not appear in the report.
std::string TAccountListHandle::GetTextReport() {
  std::string R = "Account List:\r\n";
  for (int i = 0; i < List->Count(); ++i)
    R += GetPrimaryEmail(static_cast<TAccountListAccount*>(List->Objects(i))->Data) + "\r\n";
  R += "\r\nAlias Hash:\r\n";
  for (const std::string& Key : SortedKeys(*Hash))
    R += Key + "->" + GetPrimaryEmail(static_cast<TAccountListAccount*>(Hash->Get(Key))->Data) + "\r\n";
  R += "\r\nUsername Hash:\r\n";
  R += UserNameHash.ReportStatus();
  return R;
}

// ---- TAccountListDomain ----------------------------------------------------------------------

TAccountListDomain::TAccountListDomain(std::string_view ADomain) : Domain(ADomain), Handle(new TAccountListHandle) {
  // `TimeStamp` is still -2, which `QuickRefreshCache` declines as a starting point, so the first
  // build reads the whole domain. If it fails, the empty generation made above stays in place and
  // a later check tries again.
  CheckCache();
}

// Does not look at `Instances`, so walks on the current generation must have ended. A replaced
// generation that a walk still holds is not reached from here; its last release frees it.
TAccountListDomain::~TAccountListDomain() { delete Handle; }

int32_t TAccountListDomain::AccountCount() {
  TThreadLockGuard L(tlAccountCache, "AccountUnit_901");
  return Handle->List->Count();
}

bool TAccountListDomain::CacheIsActual() {
  if (Caching) return false;
  return AccountChangeSource().GetDomainLastModified(Domain) == TimeStamp;
}

TAccountListHandle* TAccountListDomain::Acquire() {
  TThreadLockGuard L(tlAccountCache, "AccountUnit_902");
  // Counted under the same lock as the swap in `CheckCache`, so the generation cannot be replaced
  // and freed between reading `Handle` and raising its count.
  ++Handle->Instances;
  return Handle;
}

void TAccountListDomain::Release(TAccountListHandle*& AHandle) {
  if (!AHandle) return;
  {
    TThreadLockGuard L(tlAccountCache, "AccountUnit_903");
    // Both conditions are needed: at zero holds the current generation stays for later requests,
    // and a replaced one stays while another walk still holds it.
    if (--AHandle->Instances <= 0 && AHandle->FreeObject) delete AHandle;
  }
  AHandle = nullptr;
}

bool TAccountListDomain::GetAccount(std::string_view Alias, TUserSetting& AData) {
  if (!IsCache) return false;
  CheckCache();
  // Tested again because `CheckCache` may just have found the domain too large and emptied its
  // list.
  if (!IsCache) return false;
  TThreadLockGuard L(tlAccountCache, "AccountUnit_904");
  // The alias is looked up as given and the keys are lower case, so the caller must pass lower
  // case. An exact alias wins over wildcards: with "sales" on one account and "s*" on another,
  // "sales" finds the first. Among wildcards the earliest match in the list wins.
  auto* A = static_cast<TAccountListAccount*>(Handle->Hash->Get(Alias));
  for (int i = 0; !A && i < Handle->WildList->Count(); ++i)
    if (StringUnit::MatchStrings(Alias, Handle->WildList->Strings(i), true))
      A = static_cast<TAccountListAccount*>(Handle->WildList->Objects(i));
  if (!A) return false;
  AData = A->Data;
  return true;
}

// Does not refresh; it answers from the current generation as it stands.
void TAccountListDomain::GetUserNameList(std::string_view UserName, std::vector<TUserSetting>& Arr) {
  TThreadLockGuard L(tlAccountCache, "AccountUnit_980");
  Handle->UserNameHash.GetList(UserName, Arr);
}

bool TAccountListDomain::CheckCache() {
  // 1. Nothing to do while a refresh runs or when the stamp did not move.
  if (Caching) return false;
  // A cheap test without the lock, for the usual case that nothing changed. A caller that arrives
  // during a refresh returns above and goes on with the existing generation instead of waiting.
  if (AccountChangeSource().GetDomainLastModified(Domain) == TimeStamp) return false;
  // 2. Claim the refresh.
  int32_t OldTimeStamp = 0, OldAccountCount = 0, NewTimeStamp = 0;
  {
    TThreadLockGuard L(tlAccountCache, "AccountUnit_905");
    // Stamp and flag are tested again under the lock, so that of several threads that passed the
    // first test just one claims the refresh.
    NewTimeStamp = AccountChangeSource().GetDomainLastModified(Domain);
    if (NewTimeStamp == TimeStamp || Caching) return false;
    OldTimeStamp = TimeStamp;
    OldAccountCount = Handle->List->Count();
    // The new stamp is recorded before the store is read. With the list at 100 and the stamp at
    // 105, `TimeStamp` becomes 105; a change during the read that moves the stamp to 106 is then
    // seen by the next check. Recording it after the read could hide that change.
    TimeStamp = NewTimeStamp;
    Caching = true;
  }
  bool Result = false;
  TAccountListHandle* NewHandle = nullptr;
  try {
    // 3. Patch from the journal when it can be done.
    if (QuickRefreshCache(OldTimeStamp, OldAccountCount, NewTimeStamp)) {
      // `TimeStamp` keeps the new value, since the patched list now reflects it. The result is
      // false because the list was not read in full.
      Caching = false;
      return false;
    }
    // 4. Full rebuild, outside every lock.
    const TDomainConfig Record = ReadDomainRecord(Domain);
    {
      TThreadLockGuard L(tlAccountCache, "AccountUnit_906");
      Data = Record;
    }
    Result = true;
    if (IsCache) {
      StructureUnit::TUserInfo FInfo;
      if (InitAccounts(Domain, FInfo, "*", 0, false, 0, false)) {
        // A count equal to the limit is still cached: with a limit of 1000, 1000 accounts are held
        // and 1001 are not. `IsCache` is not set back to true here, so the choice lasts as long as
        // the object.
        if (MailServer.MaxAccountCache < FInfo.Count) {
          IsCache = false;
        } else {
          // Other threads cannot see this generation before the swap, so it is filled without the
          // lock and requests go on using the old one.
          auto Built = std::make_unique<TAccountListHandle>();
          try {
            // `NextAccount` returns false when it delivered an account and true at the end.
            while (!NextAccount(FInfo)) {
              auto* A = new TAccountListAccount;
              A->Data = FInfo.User;
              A->Index = FInfo.Index;
              Built->List->Add(A);
              IndexAccount(*Built, A);
            }
          } catch (...) {
            // Closes the store walk before the exception goes on to the outer handlers; `Built`
            // frees the accounts read so far.
            DoneAccounts(FInfo);
            throw;
          }
          NewHandle = Built.release();
        }
        DoneAccounts(FInfo);
      }
    }
  } catch (const std::exception& E) {
    CommandUnit::DoLog(CommandUnit::ltMaintenance, "SYSTEM", E, StructureUnit::ltDebug);
    delete NewHandle;
    // With no new generation the code below keeps the old list and puts the old stamp back.
    NewHandle = nullptr;
    Result = false;
  } catch (...) {
    delete NewHandle;
    NewHandle = nullptr;
    Result = false;
  }
  // A domain that is no longer cached keeps no list in memory.
  if (!NewHandle && !IsCache) NewHandle = new TAccountListHandle;
  // 5./6. Swap the generations (the old one stays while walks hold it).
  TThreadLockGuard L(tlAccountCache, "AccountUnit_907");
  if (NewHandle) {
    // The swap and the hold counts share one lock. Without holds the old generation is freed here;
    // otherwise it is marked, and the walk that releases it last frees it.
    if (Handle->Instances <= 0)
      delete Handle;
    else
      Handle->FreeObject = true;
    Handle = NewHandle;
  } else {
    TimeStamp = OldTimeStamp;  // the next check tries again
  }
  // Cleared after the swap and under the same lock, so that no other thread can claim a refresh
  // while `Handle` and `TimeStamp` are still being settled.
  Caching = false;
  return Result;
}

// Edits the current generation in place, so walks already running on it see the patched records.
// Changes applied before a false result are not undone; the full rebuild that `CheckCache` then
// starts puts a new list in their place.
bool TAccountListDomain::QuickRefreshCache(int32_t OldTimeStamp, int32_t OldAccountCount, int32_t NewTimeStamp) {
  // A negative stamp means there is no earlier list to patch.
  if (OldTimeStamp < 0) return false;
  if (MailServer.DisableAcountChangeJournal) return false;
  if (MailServer.Config.EventLog.DBSetting != StructureUnit::dbDB) return false;
  std::unique_ptr<AccountNotificationUnit::TAccountChangeList> Changes;
  bool ConfigChanged = false, DangerousChanges = false;
  if (!AccountChangeSource().GetDomainChanges(Domain, OldTimeStamp, NewTimeStamp, Changes, ConfigChanged,
                                              DangerousChanges) ||
      !Changes)
    return false;
  if (DangerousChanges) return false;
  const int ChangeCount = static_cast<int>(Changes->size());
  // The stamp moved but the journal names no reason for it, so patching could miss a change.
  if (!ConfigChanged && ChangeCount == 0) return false;
  // Integer division sets the limit: with 10 accounts it is 3, so 3 changes are patched and 4
  // cause a rebuild. With fewer than 3 accounts it is 0, and a single change causes a rebuild; a
  // pure configuration change passes.
  if (ChangeCount > OldAccountCount / 3) return false;

  // 1. The domain record.
  const TDomainConfig Record = ReadDomainRecord(Domain);
  {
    TThreadLockGuard L(tlAccountCache, "AccountUnit_908");
    Data = Record;
  }
  // A domain that is not cached has no accounts to patch, so its fresh record is enough.
  if (ConfigChanged && !IsCache) return true;

  // 2. The changes, in list order.
  using namespace AccountNotificationUnit;
  const int32_t DomainIndex = DomainUnit::MailServerGetDomainIndex(Domain, false);
  bool Rebuild = false;
  for (int i = 0; i < ChangeCount && !Rebuild; ++i) {
    const TAccountChangeInfo* Change = (*Changes)[static_cast<size_t>(i)].get();
    const TAccountChangeType Type = Change->ChangeType;
    if (Type == accPrimaryAliasChanged || Type == accDomainConfigChanged) {
      Rebuild = true;
      break;
    }
    TUserSetting NewUser;
    // Zeroed because a deletion does not read the store: its new user name and alias text must be
    // empty for the comparisons below.
    std::memset(static_cast<void*>(&NewUser), 0, sizeof NewUser);
    int32_t Id = -1;
    if (Type == accPropertyChanged || Type == accAliasChanged || Type == accAdded) {
      bool Found = false;
      const std::string Address = Change->Alias + "@" + Domain;
      if (CommandUnit::DBInit(false)) {
        try {
          CommandUnit::TDBLockGuard DBL;
          // The first function also delivers the account's index. With the second it is looked up
          // separately, and just for an added account, because `Id` is used only when a new cache
          // entry is made.
          if (DBUnit::DBGetLocalUserEx) {
            Found = DBUnit::DBGetLocalUserEx(Address, NewUser, Id);
          } else if (DBUnit::DBGetLocalUser) {
            Found = DBUnit::DBGetLocalUser(Address, NewUser);
            if (Found && Type == accAdded && DBUnit::DBGetUsersIndex) Id = DBUnit::DBGetUsersIndex(Domain, Change->Alias);
          }
        } catch (...) {
          Found = false;
        }
      }
      // The journal names an account the store does not deliver, for example one added and deleted
      // again before this refresh. The list is then read in full instead of being guessed at.
      if (!Found) {
        Rebuild = true;
        break;
      }
      // Stored one higher than the index: domain index 4 becomes 5.
      NewUser.TrueDomainIndex = DomainIndex + 1;
    }
    try {
      // Taken anew for each change and after its database read, so lookups do not wait for the
      // database.
      TThreadLockGuard L(tlAccountCache, "AccountUnit_909");
      TAccountListHandle& H = *Handle;
      const std::string Key = Lower(Change->Alias);
      TUserSetting Old;
      std::memset(static_cast<void*>(&Old), 0, sizeof Old);
      auto* A = static_cast<TAccountListAccount*>(H.Hash->Get(Key));
      if (Type == accAdded) {
        // An added alias that is already indexed reuses its object, so the list does not get a
        // second entry for the same account.
        if (A) {
          Old = A->Data;
        } else {
          A = new TAccountListAccount;
          A->Index = Id;
          H.Hash->Add(Key, A);
          H.List->Add(A);
        }
        A->Data = NewUser;
      } else if (A) {
        // Copied before the record is overwritten, because the old name and alias text tell which
        // index entries have to go.
        Old = A->Data;
        if (Type != AccDeleted) A->Data = NewUser;
      }
      // Nothing is cached under this alias, so there is nothing to update.
      if (!A) continue;
      const std::string OldName(Old.MailBox.View()), NewName(NewUser.MailBox.View());
      if (!((Type == accAdded || Type == AccDeleted) && Lower(OldName) == Lower(NewName))) {
        if (Type != accAdded && !OldName.empty()) H.UserNameHash.Delete(OldName, A);
        if (Type != AccDeleted && !NewName.empty()) H.UserNameHash.Add(NewName, A);
      }
      if (Type == accAliasChanged || Type == accAdded || Type == AccDeleted) {
        std::vector<std::string> DeleteArr, AddArr;
        // An addition compares against an empty old text, so its whole alias text is added; a
        // deletion compares against an empty new text, so its whole alias text is removed.
        DifferenceAliases(Type == accAdded ? std::string_view() : Old.Alias.View(),
                          Type == AccDeleted ? std::string_view() : NewUser.Alias.View(), DeleteArr, AddArr);
        // Removals first, so that an alias the new text still reaches
        // another way (a plain alias that a dropped group also held) stays.
        for (const std::string& Item : DeleteArr) DeleteAliasItem(H, Item, A);
        for (const std::string& Item : AddArr) AddAliasItem(H, Item, A);
        if (Type == AccDeleted) {
          // The account is freed just below, so entries that the present group files no longer
          // lead to must be gone by then, or a later lookup would follow a dangling pointer.
          ForgetAccount(H, A);
          H.List->Delete(A);
          delete A;
        }
      }
    } catch (const std::exception& E) {
      CommandUnit::DoLog(CommandUnit::ltMaintenance, "SYSTEM", E, StructureUnit::ltDebug);
    }
  }
  return !Rebuild;
}

// ---- TAccountListCache -----------------------------------------------------------------------

TAccountListCache::TAccountListCache()
    : Domains(std::make_unique<THashObjectCollection>()), CS(std::make_unique<rtl::TCriticalSection>()) {}

TAccountListCache::~TAccountListCache() { Domains->ClearAndFree(); }

TAccountListDomain* TAccountListCache::GetDomainObject(std::string_view Domain, bool NoRefresh) {
  TAccountListDomain* D = nullptr;
  {
    TThreadLockGuard L(tlAccountCache, "AccountUnit_910");
    D = static_cast<TAccountListDomain*>(Domains->Get(Domain));
  }
  if (NoRefresh) return D;
  if (!D) {
    // `CS` lets one thread at a time build a missing domain, while `tlAccountCache` is held only
    // for the map itself. Lookups of known domains thus go on during a long build. The order is
    // `CS` first, then `tlAccountCache`.
    rtl::TCriticalSectionScope C(*CS);
    {
      TThreadLockGuard L(tlAccountCache, "AccountUnit_911");
      D = static_cast<TAccountListDomain*>(Domains->Get(Domain));
    }
    // Another thread may have built the domain while this one waited for `CS`.
    if (!D) {
      D = new TAccountListDomain(Domain);
      TThreadLockGuard L(tlAccountCache, "AccountUnit_912");
      // Added after the constructor has finished its build attempt, so other threads do not meet
      // an object under construction.
      Domains->Add(Domain, D);
    }
  } else if (D->IsCache) {
    D->CheckCache();
  }
  return D;
}

bool TAccountListCache::GetDomain(std::string_view Domain, TDomainConfig& AData) {
  TAccountListDomain* D = GetDomainObject(Domain, false);
  TThreadLockGuard L(tlAccountCache, "AccountUnit_913");
  AData = D->Data;
  return true;
}

bool TAccountListCache::GetAccount(std::string_view Alias, std::string_view Domain, TUserSetting& AData,
                                   bool& IsCache) {
  IsCache = false;
  TAccountListDomain* D = GetDomainObject(Domain, false);
  if (!D->IsCache) return false;
  const bool Found = D->GetAccount(Alias, AData);
  // A refresh may just have found the domain too large: then the store answers.
  IsCache = D->IsCache;
  // False with IsCache true means the domain is held and has no such account; false with IsCache
  // false means the cache cannot tell and the store has to be asked.
  return Found && IsCache;
}

bool TAccountListCache::First(std::string_view Domain, StructureUnit::TUserInfo& FInfo, int32_t FPosition) {
  TAccountListDomain* D = GetDomainObject(Domain, false);
  FInfo.IsCache = D->IsCache;
  if (!FInfo.IsCache) return false;
  TAccountListHandle* H = D->Acquire();
  FInfo.CacheHandle = H;
  FInfo.Open = true;
  // The copy is cut to 95 characters, and `Done` finds the domain object by this copy.
  FInfo.Domain.Assign(Domain.substr(0, 95));
  FInfo.CacheIndex = 0;
  {
    TThreadLockGuard L(tlAccountCache, "AccountUnit_914");
    FInfo.Count = H->List->Count();
  }
  if (FInfo.Count == 0) {
    // Gives the hold back at once, because a false result means no walk was started.
    Done(FInfo);
    return false;
  }
  if (FPosition > 0) {
    // Skipped accounts do not count against the limit.
    FPosition = std::min(FPosition, FInfo.Count);
    const int32_t SavedMax = FInfo.MaxCount;
    // With MaxCount 10, FPosition 50 and no query, `Next` would stop after 10 skips. Setting the
    // limit to 0 switches it off, so 50 accounts are passed; the counter then goes back to 0 and
    // the walk delivers the 10 accounts at positions 50 to 59.
    FInfo.MaxCount = 0;
    for (int32_t i = 0; i < FPosition; ++i)
      if (Next(FInfo)) break;
    FInfo.MaxCount = SavedMax;
    SetIndexPtr(FInfo, 0);
  }
  return true;
}

bool TAccountListCache::Next(StructureUnit::TUserInfo& FInfo) {
  auto* H = static_cast<TAccountListHandle*>(FInfo.CacheHandle);
  if (!H) return true;
  for (;;) {
    {
      TThreadLockGuard L(tlAccountCache, "AccountUnit_915");
      if (FInfo.CacheIndex < 0 || FInfo.CacheIndex >= H->List->Count()) return true;
      if (FInfo.MaxCount > 0 && GetIndexPtr(FInfo) >= FInfo.MaxCount) return true;
      // The position moves on before the query is asked, so a rejected account is not looked at
      // again.
      const auto* A = static_cast<TAccountListAccount*>(H->List->Objects(FInfo.CacheIndex++));
      FInfo.User = A->Data;
      FInfo.Index = A->Index;
    }
    // The query runs on the copy in FInfo, outside the lock. Rejected accounts do not count
    // against the limit: with MaxCount 2 and the second of three accounts rejected, the first and
    // third are delivered.
    if (!FInfo.Query.Empty() && CommandUnit::SearchQueryUser &&
        !CommandUnit::SearchQueryUser(FInfo.Query.View(), FInfo))
      continue;
    SetIndexPtr(FInfo, GetIndexPtr(FInfo) + 1);
    return false;
  }
}

void TAccountListCache::Done(StructureUnit::TUserInfo& FInfo) {
  auto* H = static_cast<TAccountListHandle*>(FInfo.CacheHandle);
  if (!H) return;
  // The generation is given back to its own domain object without a
  // refresh: a walk's end needs no rebuild.
  if (TAccountListDomain* D = GetDomainObject(FInfo.Domain.View(), true)) {
    D->Release(H);
  } else {
    // The hold is given back even when no domain object is found under the stored name; otherwise
    // a replaced generation would never be freed.
    TThreadLockGuard L(tlAccountCache, "AccountUnit_916");
    if (--H->Instances <= 0 && H->FreeObject) delete H;
  }
  // Makes a second `Done` harmless, and `Next` then reports the end of the walk.
  FInfo.CacheHandle = nullptr;
}

void CreateAccountListCache() {
  if (Instance) return;
  Instance = std::make_unique<TAccountListCache>();
  AccountCache = Instance.get();
  // The hook is set after the instance exists. It reads `AccountCache` at each call and returns
  // false when that is null.
  DomainUnit::AccountListCacheGetDomain = [](std::string_view Domain, TDomainConfig& Data) {
    TAccountListCache* C = AccountCache;
    return C && C->GetDomain(Domain, Data);
  };
}

void FreeAccountListCache() {
  // The hook and the pointer are cleared before the instance is destroyed, so later calls find no
  // cache. A call already inside it is not waited for.
  DomainUnit::AccountListCacheGetDomain = nullptr;
  AccountCache = nullptr;
  Instance.reset();
}

}  // namespace AccountUnit
