#pragma once
// IMUnitRoster: XMPP rosters (RFC 6121 contact lists with subscription
// states). An account's roster is "roster.dat" in its IM folder
// (`GetJIDPath`); a domain's shared roster is "roster.dat" in the domain's
// configuration folder (`GetSharedRosterPath`), seen by every account of the
// domain. A line may stand for a user group ("[name]"), which expands into
// the group's members with instant-messaging access.
//
// "roster.dat": one item a line (CR LF), seven ";"-separated fields, each
// URL-encoded except the subscription number: JID; name; groups (each
// followed by ";;"); ask; subscription value; type; extra XML.
//
// A change of a roster (read, change, write) runs under the roster file's
// own lock (`TRosterFileLock`), so that concurrent changes of one roster are
// never lost. Addresses compare with node and domain folded to lower case
// (`XMPPConstUnit::SameJID`).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"

namespace IMUnit {

/// Subscription bits of `TRosterItem::SubscriptionValue`.
inline constexpr int32_t rsTo = 1;      ///< the account receives the contact's presence
inline constexpr int32_t rsFrom = 2;    ///< the contact receives the account's presence
inline constexpr int32_t rsRemove = 4;  ///< the item is being removed

/// Name of a roster file inside its folder.
inline constexpr std::string_view RosterFileName = "roster.dat";

/// One roster item.
struct TRosterItem {
  std::string JID;     ///< the contact (bare for addresses with an at sign)
  std::string Name;    ///< display name
  std::string Groups;  ///< roster groups, each followed by ";;"
  std::string Ask;     ///< "subscribe" or empty
  std::string XTags;   ///< further child XML of the item, kept verbatim
  /// For an item expanded from a group line: that line as stored; else empty.
  std::string VirtualFromGroup;
  int32_t SubscriptionValue = 0;  ///< `rsTo` | `rsFrom` | `rsRemove`
  bool Remove = false;            ///< the item is to be removed
  std::string FType;              ///< "conference" marks a conference bookmark
};

using TRoster = std::vector<TRosterItem>;

/// An item of a gateway's list while it is compared with the stored roster.
class TRosterCacheItem {
 public:
  explicit TRosterCacheItem(const TRosterItem& AItem) : Item(AItem) {}
  bool Marked = false;
  TRosterItem Item;
};

/// Holds the lock of one roster file (Path + "roster.dat") of this process
/// for its lifetime. Re-entrant within a thread. Every routine below that
/// reads or writes a roster takes it; a caller that reads a roster, decides
/// and then changes it (a gateway's synchronisation) may hold it across.
class TRosterFileLock {
 public:
  explicit TRosterFileLock(std::string_view Path);
  ~TRosterFileLock();
  TRosterFileLock(const TRosterFileLock&) = delete;
  TRosterFileLock& operator=(const TRosterFileLock&) = delete;

 private:
  std::string Key;
};

/// The subscription word of V: "remove" when `rsRemove` is set, else
/// "both", "from", "to" or "none". FFrom := the `rsFrom` bit, FTo := the
/// `rsTo` bit.
std::string GetJIDSubscriptionString(int32_t V, bool& FFrom, bool& FTo);

/// Adds the items of roster text Text (the content of a "roster.dat") to
/// Roster, without expanding group lines (they are kept as items whose JID
/// is the group). FJID, FGroup, SharedRoster and FilterJID select and shape
/// the items as for `LoadRoster`. Returns the number of items added.
int32_t ParseRosterText(std::string_view Text, TRoster& Roster, std::string_view FJID = {},
                        std::string_view FGroup = {}, bool SharedRoster = false, bool FilterJID = false);
/// The text `SaveRoster` writes for Roster: a run of items expanded from
/// one group line is written back as that line, once.
std::string RosterToText(const TRoster& Roster);

/// Reads Path + "roster.dat" into Roster (emptied first unless
/// SharedRoster: a shared roster is appended). Group lines expand into one
/// item per member that is a local user account with instant-messaging
/// access in its domain (subscription "both"). FJID (reduced to its bare
/// JID), when given, keeps only that contact, or with FilterJID every
/// contact but that one; FGroup, when given, keeps only items in one of its
/// ";"-separated groups. The first line of a JID wins. A shared roster's
/// items are "both". True when at least one item was added. *pErr (when
/// given) is true only when the file exists but could not be read or
/// parsed; a missing file is an empty roster. False for an empty Path.
bool LoadRoster(std::string_view Path, TRoster& Roster, std::string_view FJID = {}, std::string_view FGroup = {},
                bool SharedRoster = false, bool FilterJID = false, bool* pErr = nullptr);
/// Writes Roster to Path + "roster.dat" (through `SmallFilesCache` when the
/// host installed one, else with an update notice) and tells the other
/// services to drop their copy. True when the write succeeded.
bool SaveRoster(std::string_view Path, const TRoster& Roster);
/// Appends a copy of Item.
void AddRosterItem(TRoster& Roster, const TRosterItem& Item);

/// Clears the subscription of JID in the roster of account FUser (no push
/// is sent). True when an item changed and the roster was saved.
bool RemoveRosterSubscription(const StructureUnit::TUserSetting& FUser, std::string_view JID);

/// Tells FTo that FFrom cancelled both subscriptions: the "unsubscribe" and
/// "unsubscribed" presences go to a local user's pending file (and, when FTo
/// is a local account listing FFrom, its item loses "from" and is pushed to
/// its sessions), or to a trusted remote domain's server link. Always true.
bool DoPresenceRemove(std::string_view FFrom, std::string_view FTo);

/// Applies the items of Roster (a roster set) to the roster stored at Path
/// and pushes them to the sessions of FJID (default ConnectionJID).
/// SetValue: the items' subscription values stand; otherwise the stored
/// value (or a shared-roster item's) replaces it, or with InnerSet is OR-ed
/// into it; RealSet takes the stored `Ask`; InnerSet fills an empty name or
/// groups from the stored item. An item with `Remove` is deleted (and the
/// contact told, `DoPresenceRemove`); others replace their stored item or
/// are appended. Roster is changed in place as pushed. False (nothing
/// changed, nothing pushed) when the stored roster could not be read; else
/// the save's result (pushes are sent even when the save failed).
bool ProcessRoster(std::string_view ConnectionJID, std::string_view Path, TRoster& Roster, bool SetValue,
                   std::string_view FJID, bool RealSet, bool InnerSet);

/// The changes that make the stored items of gateway ModuleDomain at Path
/// equal to the gateway's list RealRoster: stored items of that domain the
/// gateway does not list, with `Remove` set, then the gateway's items not
/// yet stored. ActionRoster is emptied first.
void SyncGatewayRoster(std::string_view ModuleDomain, std::string_view Path, const TRoster& RealRoster,
                       TRoster& ActionRoster);

}  // namespace IMUnit
