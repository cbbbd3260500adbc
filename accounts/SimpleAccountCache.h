#pragma once
// SimpleAccountCache: a small per-domain cache of recently used account
// records, keyed by alias and by user name.
//
// Account lookup asks it before reading the store and adds what it read.
// It never loads a whole domain: each domain part holds at most `Capacity`
// records; when full it drops records unused for a minute (at most a tenth
// of the capacity plus one, at most once a minute), and it empties a domain
// part at the first access after the domain's last-modified stamp moved.
// Records are copied in and out; callers never see an element.
//
// The process-wide instance `SimpleAccountCache` exists only where the
// hosting service made it (`CreateSimpleAccountCache`); with none, lookups
// go to the store.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"
#include "platform/rtl/Classes.h"

namespace ObjectCollection {
class THashObjectCollection;
}
namespace rtl {
class TCriticalSection;
}

namespace AccountUnit {

/// One cached record.
class TSimpleAccountCacheElement : public rtl::TObject {
 public:
  double TimeStamp = 0;  ///< last use (creation at first), local date-time
  StructureUnit::TUserSetting Data{};
};

/// The cached records of one domain.
class TSimpleAccountCacheDomain : public rtl::TObject {
 public:
  /// An empty part holding the domain stamp ModSeq and at most Capacity
  /// records; its last cleanup counts from now.
  TSimpleAccountCacheDomain(int32_t ModSeq, int32_t Capacity);
  ~TSimpleAccountCacheDomain() override;
  TSimpleAccountCacheDomain(const TSimpleAccountCacheDomain&) = delete;
  TSimpleAccountCacheDomain& operator=(const TSimpleAccountCacheDomain&) = delete;

  /// Stores a copy of User under its user-name key (replacing the element
  /// of that key and its aliases) and under each of its aliases, group
  /// references expanded. When the part is full and a cleanup frees no
  /// room, nothing is stored.
  void AddAccount(const StructureUnit::TUserSetting& User);
  /// True with a copy of the record of the lower-case Alias (its use time
  /// set to now); false when absent.
  bool GetAccountByAlias(std::string_view Alias, StructureUnit::TUserSetting& User);
  /// The same by user-name key (see `UserNameKey`).
  bool GetAccountByUserName(std::string_view UserName, StructureUnit::TUserSetting& User);
  /// Drops every element and takes ModSeq as the part's stamp.
  void Invalidate(int32_t ModSeq);

  /// The number of elements held.
  int32_t Count();
  int32_t ModificationSequenceNumber;
  int32_t Capacity;
  double LastCleanupTime;

 private:
  /// With CS held: removes Element (or, when none, the element of
  /// UserName) from both hashes and frees it.
  void InternalDelete(std::string_view UserName, TSimpleAccountCacheElement* Element);
  /// With CS held: at most once a minute, frees up to Capacity / 10 + 1
  /// elements unused for more than a minute.
  void Cleanup();

  std::unique_ptr<rtl::TCriticalSection> CS;
  std::unique_ptr<ObjectCollection::THashObjectCollection> HashByAlias;     ///< not owning
  std::unique_ptr<ObjectCollection::THashObjectCollection> HashByUserName;  ///< owns the elements
};

/// The per-domain parts.
class TSimpleAccountCache : public rtl::TObject {
 public:
  TSimpleAccountCache();
  ~TSimpleAccountCache() override;
  TSimpleAccountCache(const TSimpleAccountCache&) = delete;
  TSimpleAccountCache& operator=(const TSimpleAccountCache&) = delete;

  /// The part of Domain, emptied first when the domain's stamp moved; with
  /// CreateIfNotExist a missing part is made (stamp now, capacity
  /// `MaxAccountCache`). nullptr when missing and not made. The part lives
  /// as long as the cache.
  TSimpleAccountCacheDomain* GetDomainCache(std::string_view Domain, bool CreateIfNotExist);
  /// Adds a copy of User to the part of Domain (made when needed).
  void AddAccount(std::string_view Domain, const StructureUnit::TUserSetting& User);
  /// True with a copy of the record of Alias in Domain (both lower case);
  /// false, without making a part, when the domain has none.
  bool GetAccountByAlias(std::string_view Alias, std::string_view Domain, StructureUnit::TUserSetting& User);
  /// The same by user name (lower case).
  bool GetAccountByUserName(std::string_view UserName, std::string_view Domain, StructureUnit::TUserSetting& User);

 private:
  std::unique_ptr<rtl::TCriticalSection> CS;
  std::unique_ptr<ObjectCollection::THashObjectCollection> HashByDomain;  ///< owns the parts
};

/// The user-name key of a record: the lower-case `MailBox`; when that is
/// empty, ";" and the lower-case alias text.
std::string UserNameKey(const StructureUnit::TUserSetting& User);

/// The process-wide instance; null unless the hosting service made it.
extern TSimpleAccountCache* SimpleAccountCache;
/// Makes the process-wide instance (a second call changes nothing).
void CreateSimpleAccountCache();
/// Frees the process-wide instance (close-down; no lookup may run).
void FreeSimpleAccountCache();

}  // namespace AccountUnit
