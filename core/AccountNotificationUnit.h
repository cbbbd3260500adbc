#pragma once
// AccountNotificationUnit: the account-change journal. Every process that
// caches a domain's accounts can find out cheaply whether its cache is
// still current and what changed since. Each domain has a version stamp:
// the modification time of its domain.cfg in the configuration folder,
// moved forward on every change. Each change is also written, with the new
// stamp, as a row of the account-change journal table that the directory
// cache keeps in its database (`DirectoryCacheUnit::TDirectoryCache::
// InsertIntoAccountCacheJournal`, `GetAccountCacheJournal`; a call up into
// the database layer). A reader compares its stamp with the file's and,
// when they differ, asks the journal for the changes between the two.
//
// Stamps are 32-bit file date-time stamps (packed local date and time,
// even seconds). Every routine may be called from any thread; none raises.
// The routines hold no lock of their own: the small-files cache and the
// directory cache lock themselves.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"

namespace SmallFilesCacheUnit {
class TSmallFilesCache;
}

namespace AccountNotificationUnit {

/// The kind of an account change. The order is also the precedence when
/// changes of one account are merged (higher wins).
enum TAccountChangeType : uint8_t {
  accPropertyChanged = 0,
  accAliasChanged = 1,
  accPrimaryAliasChanged = 2,
  accAdded = 3,
  AccDeleted = 4,
  accDomainConfigChanged = 5
};

/// One change of the journal.
class TAccountChangeInfo : public rtl::TObject {
 public:
  TAccountChangeType ChangeType = accPropertyChanged;
  std::string Alias;      ///< the account's alias; empty for a change of the domain configuration
  int32_t TimeStamp = 0;  ///< the domain stamp the change got
};

/// A list of changes; it owns them.
using TAccountChangeList = std::vector<std::unique_ptr<TAccountChangeInfo>>;

/// The small-files cache through which file times are read and set, or
/// none (then the disk is used directly). Set by the host.
extern std::atomic<SmallFilesCacheUnit::TSmallFilesCache*> SmallFilesCache;

/// The journal's routines. Class-level only: the object has no state.
class TAccountNotification {
 public:
  /// Advances the domain stamp and, unless `DisableAcountChangeJournal` is
  /// set, writes the row (Alias, Operation, new stamp). Nothing is written
  /// when the stamp cannot be set (the caller's own save stands).
  static void AccountChanged(std::string_view DomainStr, std::string_view Alias, TAccountChangeType Operation);
  /// Advances the domain stamp from OldTimeStamp (0: from the file's
  /// present time) and, unless the journal is switched off, writes a row
  /// with an empty alias and `accDomainConfigChanged`.
  static void DomainChanged(std::string_view DomainStr, int32_t OldTimeStamp);
  /// The domain stamp: the modification time of the domain's domain.cfg
  /// (through `SmallFilesCache` when set); -1 when the file is missing or
  /// the domain name cannot name a folder.
  static int32_t GetDomainLastModified(std::string_view DomainStr);
  /// The changes of the domain whose stamp is after OldTimeStamp and not
  /// after NewTimeStamp, merged: a change of the domain configuration sets
  /// ConfigChanged and is dropped; a primary-alias change sets
  /// DangerousChanges; of the changes of one alias (ASCII case ignored) the
  /// one of the highest kind stays (of equal kinds the latest). List gets a
  /// new list, latest change first, that the caller owns. False (List
  /// none) when the journal could not be read.
  static bool GetDomainChanges(std::string_view DomainStr, int32_t OldTimeStamp, int32_t NewTimeStamp,
                               std::unique_ptr<TAccountChangeList>& List, bool& ConfigChanged,
                               bool& DangerousChanges);
  /// Advances the stamp of the domain's domain.cfg (`TouchFile`); when the
  /// accounts are kept by the storage library (`DBSetting` `dbDB`) it is
  /// told too (`DBTouchDomain`). The result of `TouchFile`; false for a
  /// domain name that cannot name a folder ("", ".", "..", separators,
  /// NUL).
  static bool SetDomainLastModified(std::string_view DomainStr, int32_t& NewTimeStamp, int32_t OldTimeStamp);
  /// Writes one row through the directory cache; its result.
  static bool InsertOneIntoJournal(std::string_view DomainStr, std::string_view Alias, TAccountChangeType Operation,
                                   int32_t TimeStamp);
  /// Moves the modification time of an existing file forward: from
  /// OldTimeStamp when it is not 0, else from the file's present time, by
  /// two seconds (stamps hold even seconds, so every change gives a later
  /// stamp); the present time when there is no usable stamp. NewTimeStamp
  /// gets it. False, NewTimeStamp unchanged, when the time cannot be set
  /// (a missing file is not created). With the small-files cache in use
  /// (`IMAPSmallFilesCacheSize` above 0) the other services are asked to
  /// drop the file from their caches.
  static bool TouchFile(std::string_view FileName, int32_t& NewTimeStamp, int32_t OldTimeStamp);
};

/// The module's one instance, made by the start-up section and freed by
/// the close-down section; none outside them. The routines are class-level
/// and need no instance.
extern TAccountNotification* globalAccountNotification;

/// Start-up: makes `globalAccountNotification` when none exists.
void InitAccountNotificationUnit();
/// Close-down: frees it and sets it to none.
void DoneAccountNotificationUnit();

}  // namespace AccountNotificationUnit
