#pragma once
// AccountListCache: every account record of a domain in memory, with an
// alias index and a user-name index, so that address lookups and account
// walks do not read the store each time.
//
// One `TAccountListDomain` per domain asked for (never removed) holds the
// current generation of its list, a `TAccountListHandle`. When the domain's
// last-modified stamp moves, the next access refreshes the list: a few
// changes are applied from the account-change journal to the current
// generation; anything else reads the whole domain again into a new
// generation, which replaces the old one. A walk (`First`/`Next`/`Done`)
// holds the generation it started on; a replaced generation is freed when
// its last walk ends, never before. A domain with more accounts than
// `MaxAccountCache` at a rebuild is not cached for the life of the process.
//
// Records are copied out under the named lock `tlAccountCache`; callers
// never hold a pointer into the cache. The process-wide instance
// `AccountCache` exists only where the hosting service made it
// (`CreateAccountListCache`); with none every caller reads the store.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"
#include "platform/rtl/Classes.h"

namespace ObjectCollection {
class TObjectCollection;
class THashObjectCollection;
}  // namespace ObjectCollection
namespace AnsiStringsUnit {
class TAnsiStringList;
}
namespace rtl {
class TCriticalSection;
}

namespace AccountUnit {

/// One cached account.
class TAccountListAccount : public rtl::TObject {
 public:
  StructureUnit::TUserSetting Data{};
  int32_t Index = 0;  ///< position (file) or database id of the account in the store
};

/// Lower-case user name to the accounts of that name (references, list
/// order, no duplicates). No lock of its own: guarded by `tlAccountCache`.
class TUserNameHash {
 public:
  TUserNameHash();
  ~TUserNameHash();
  TUserNameHash(const TUserNameHash&) = delete;
  TUserNameHash& operator=(const TUserNameHash&) = delete;

  void Add(std::string_view UserName, TAccountListAccount* AccountPtr);
  /// Removes AccountPtr from the name's list; an emptied list goes with its key.
  void Delete(std::string_view UserName, TAccountListAccount* AccountPtr);
  /// Copies of the records of the name's accounts in list order; empty when unknown.
  void GetList(std::string_view UserName, std::vector<StructureUnit::TUserSetting>& Arr);
  /// For each user name in sorted order: the name, "->", the primary
  /// addresses of its accounts one after the other, CR LF.
  std::string ReportStatus();

  std::unique_ptr<ObjectCollection::THashObjectCollection> Hash;  ///< owns its lists
};

/// One generation of a domain's account list.
class TAccountListHandle : public rtl::TObject {
 public:
  TAccountListHandle();
  ~TAccountListHandle() override;
  TAccountListHandle(const TAccountListHandle&) = delete;
  TAccountListHandle& operator=(const TAccountListHandle&) = delete;

  /// The diagnostic report: the account list, the alias hash and the
  /// user-name hash (see the module's report texts).
  std::string GetTextReport();

  bool FreeObject = false;  ///< replaced; the last `Release` frees it
  int32_t Instances = 0;    ///< walks holding this generation
  std::unique_ptr<ObjectCollection::THashObjectCollection> Hash;  ///< lower-case alias to account
  TUserNameHash UserNameHash;
  std::unique_ptr<ObjectCollection::TObjectCollection> List;  ///< owns the accounts, store order
  std::unique_ptr<AnsiStringsUnit::TAnsiStringList> WildList;  ///< wildcard aliases, account as object
};

/// The cached list of one domain.
class TAccountListDomain : public rtl::TObject {
 public:
  /// Builds the list at once (`CheckCache`).
  explicit TAccountListDomain(std::string_view ADomain);
  /// Frees the current generation.
  ~TAccountListDomain() override;
  TAccountListDomain(const TAccountListDomain&) = delete;
  TAccountListDomain& operator=(const TAccountListDomain&) = delete;

  /// Refreshes the list when the domain stamp moved and no refresh runs:
  /// patches it from the journal when it can, else rebuilds it. True when
  /// the whole list was read from the store again.
  bool CheckCache();
  /// Applies the journal's changes between the stamps to the current
  /// generation; false when a full rebuild is needed instead.
  bool QuickRefreshCache(int32_t OldTimeStamp, int32_t OldAccountCount, int32_t NewTimeStamp);
  /// The current generation with one more walk holding it.
  TAccountListHandle* Acquire();
  /// Gives back a walk's hold of Handle (freeing a replaced generation at
  /// its last hold); Handle := nullptr.
  void Release(TAccountListHandle*& Handle);
  /// True with a copy of the record of the lower-case Alias (the alias
  /// hash, then the wildcard aliases in order); false when absent or the
  /// domain is not cached. Refreshes first.
  bool GetAccount(std::string_view Alias, StructureUnit::TUserSetting& Data);
  /// Copies of the records whose user name is UserName (lower case).
  void GetUserNameList(std::string_view UserName, std::vector<StructureUnit::TUserSetting>& Arr);
  /// False while a refresh runs; else whether the list reflects the
  /// domain's present stamp.
  bool CacheIsActual();
  /// The number of accounts of the current generation.
  int32_t AccountCount();

  std::string Domain;
  StructureUnit::TDomainConfig Data{};
  std::atomic<bool> IsCache{true};   ///< false once the domain had more accounts than the limit
  std::atomic<bool> Caching{false};  ///< a refresh runs
  TAccountListHandle* Handle = nullptr;  ///< the current generation, owned
  std::atomic<int32_t> TimeStamp{-2};    ///< the domain stamp the list reflects; -2 before the first build
};

/// The per-domain lists of the process.
class TAccountListCache : public rtl::TObject {
 public:
  TAccountListCache();
  ~TAccountListCache() override;
  TAccountListCache(const TAccountListCache&) = delete;
  TAccountListCache& operator=(const TAccountListCache&) = delete;

  /// The domain's object. With NoRefresh false a missing one is made (its
  /// list built) and a cached one refreshed; with NoRefresh true it may be
  /// nullptr. The object lives as long as the cache.
  TAccountListDomain* GetDomainObject(std::string_view Domain, bool NoRefresh);
  /// True with a copy of the domain's record.
  bool GetDomain(std::string_view Domain, StructureUnit::TDomainConfig& Data);
  /// IsCache := whether the domain's accounts are held; true with a copy of
  /// the record of Alias (lower case) when it is held and found.
  bool GetAccount(std::string_view Alias, std::string_view Domain, StructureUnit::TUserSetting& Data,
                  bool& IsCache);
  /// Starts a walk over the domain's cached list. FInfo.IsCache says
  /// whether the domain is held; true when the walk holds a generation with
  /// at least one account (FPosition accounts skipped).
  bool First(std::string_view Domain, StructureUnit::TUserInfo& FInfo, int32_t FPosition);
  /// Delivers the next account of the held generation into FInfo.User and
  /// FInfo.Index and returns false; true when the walk is finished.
  bool Next(StructureUnit::TUserInfo& FInfo);
  /// Gives back the walk's generation (harmless without one).
  void Done(StructureUnit::TUserInfo& FInfo);

  int32_t LastCheck = 0;

 private:
  std::unique_ptr<ObjectCollection::THashObjectCollection> Domains;  ///< owns the domain objects
  std::unique_ptr<rtl::TCriticalSection> CS;
};

/// Splits both texts at ";" and returns, in order, the old items missing
/// from the new text (DeleteArr) and the new items missing from the old
/// (AddArr); items compared exactly.
void DifferenceAliases(std::string_view OldAliases, std::string_view NewAliases, std::vector<std::string>& DeleteArr,
                       std::vector<std::string>& AddArr);

/// The process-wide instance; null unless the hosting service made it.
extern TAccountListCache* AccountCache;
/// Makes the process-wide instance and lets the domain lookup read domain
/// records from it (a second call changes nothing).
void CreateAccountListCache();
/// Frees the process-wide instance (close-down; no lookup or walk may run).
void FreeAccountListCache();

}  // namespace AccountUnit
