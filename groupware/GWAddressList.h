#pragma once
// GWAddressList: the global address list (GAL) of an account. A run builds
// the wanted state, the member table: one entry per folder path (relative to
// the GAL folder, parts joined by "\"; the empty path is the GAL folder
// itself), each keyed by lower-cased member address. Members come from the
// member files of the owner's user group, from the remote address list that
// the other servers of a distributed domain report (cached in the owner's
// mailbox folder as "remote-gal.vcf"), and, for member groups, as
// distribution-list entries. The synchronisation (`SyncItems` and its
// routines, GWAddressListSync.cpp) then brings the GAL contacts folder and
// its hierarchical address-book (HAB) subfolders in line with the table.
//
// Remote-list file: sections separated by "@@__VCARD_DELIM_HAB__@@"; in each
// section the text before the first "BEGIN:VCARD" (trimmed) is the HAB path,
// the rest is vCards each ending with "END:VCARD". Text from outside (the
// remote list, member files) never names a folder outside the GAL folder: a
// path part that is empty, "." or "..", or holds "/", a control byte or NUL
// is refused, and its members are kept in the GAL folder itself (logged).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"

namespace GWAddressList {

/// The remote-list marker between HAB sections.
inline constexpr std::string_view kHABDelimiter = "@@__VCARD_DELIM_HAB__@@";
/// The name of the cached remote list in the owner's mailbox folder.
inline constexpr std::string_view kRemoteGALFile = "remote-gal.vcf";
/// Longest remote list accepted (from the query or the cache file); a longer
/// one is refused as a whole (logged) and counts as a failed query.
inline constexpr size_t kMaxRemoteGALText = 64u << 20;
/// Most vCards read from one remote list; the rest are logged and skipped.
inline constexpr size_t kMaxRemoteGALCards = 100000;
/// Most parts of a HAB path; a deeper path is refused.
inline constexpr size_t kMaxHABPathParts = 32;
/// Longest HAB path part (bytes).
inline constexpr size_t kMaxHABPartLength = 255;

/// `GroupwareFlags` bits of the GAL owner.
inline constexpr uint8_t gfGALSync = 2;
inline constexpr uint8_t gfHAB = 32;
inline constexpr uint8_t gfNoDistributionLists = 64;

/// Case-insensitive order of folder keys (ASCII folding).
struct TFolderKeyLess {
  bool operator()(const std::string& A, const std::string& B) const;
};

/// The members of one folder, keyed by lower-cased address (owned).
class TFolderHashItem {
 public:
  bool Marked = false;
  std::map<std::string, std::unique_ptr<CalendarCore::TGroupUserSync>> Members;
};
/// The member table: folder path -> folder entry (owned).
using TMemberTable = std::map<std::string, std::unique_ptr<TFolderHashItem>, TFolderKeyLess>;

/// State of one synchronisation run, shared by the member-list and the
/// folder routines.
struct TSyncRun {
  std::string Owner;   ///< GAL owner address, lower case
  std::string Folder;  ///< requested GAL folder ("" = find or create)
  std::string SessionID, GroupSessionID;
  StructureUnit::TUserSetting User{};  ///< the owner's account record
  bool Resource = false;
  std::string ResourceCategory;
  TMemberTable Members;
  /// Bracketed names of the groups the remote list named.
  std::vector<std::string> RemoteGroups;
  /// Translations of path parts (`TranslatePath`).
  std::map<std::string, std::string, TFolderKeyLess> PathCache;
};

/// Fills Run.Members from the owner's account (Run.User is read here): a
/// resource gets itself; otherwise the owner's group (and, without HAB,
/// the group itself as a distribution list), its members of local domains
/// (in their HAB folders with HAB on), the remote members and the member
/// groups. Folder keys end as display paths. Never raises.
void GetMemberList(TSyncRun& Run);

/// Adds Email (an address, or with Group a bracketed group name) to the
/// folder Path (created empty when missing). Returns the new entry (owned
/// by the table), or nullptr when the folder already holds that address or
/// the address is empty (the first occurrence wins). A local member's name
/// and kind come from its account.
CalendarCore::TGroupUserSync* AddMember(TSyncRun& Run, std::string_view Email, std::string_view Path, bool Group,
                                        bool Remote);

/// Asks the distributed domain for the owner's remote list (`RemoteGALQuery`);
/// a successful answer is stored in the owner's mailbox folder (an empty one
/// removes the file), a failed query reads that file back. Adds the remote
/// members (with HAB off all in the GAL folder) and notes the remote group
/// names.
void ProcessRemoteGAL(TSyncRun& Run, std::string_view Owner, bool HAB);

/// Adds the bracketed GroupName as a group entry of the GAL folder unless
/// the remote list named that group.
void AddNonGALGroup(TSyncRun& Run, std::string_view GroupName);

/// Re-keys every folder by its display path and adds the missing parent
/// folders (empty). A path refused by `IsSafeHABPath` is merged into the GAL
/// folder (logged; its members are kept).
void NormalizeFoldersHash(TSyncRun& Run);

/// The display path of Path: each part naming a group account (bracketed or
/// not, with "@") becomes that account's address-book name
/// (`CalendarCore::GetNameForHAB`), other parts stay. Cache holds the
/// translated parts of the run.
std::string TranslatePath(std::map<std::string, std::string, TFolderKeyLess>& Cache, std::string_view Path);

/// Whether Path (relative, parts joined by "\") is fit to be a HAB folder:
/// empty, or at most `kMaxHABPathParts` parts, each non-empty, at most
/// `kMaxHABPartLength` bytes, not "." or "..", without "/", NUL or another
/// byte below 32.
bool IsSafeHABPath(std::string_view Path);

/// The address of a member line of a group listing: its first
/// ";"-separated field as a bare address, lower-cased; empty when that is
/// no address (no "@", nothing before or after it, or a blank, control
/// byte, double quote, backslash, bracket or angle bracket: a group
/// reference or a text that would break a card line).
std::string MemberLineAddress(std::string_view Line);

/// One vCard of a remote list.
struct TRemoteGALCard {
  std::string Path;  ///< the section's HAB path, trimmed
  std::string Text;  ///< the vCard text up to and with its "END:VCARD"
};
/// Splits a remote list into its cards (at most MaxCards; *Dropped, when
/// given, counts the rest). Sections without "BEGIN:VCARD" give nothing.
/// Never raises.
std::vector<TRemoteGALCard> SplitRemoteGAL(std::string_view Text, size_t MaxCards = kMaxRemoteGALCards,
                                           size_t* Dropped = nullptr);

/// A member read from a remote card.
struct TRemoteGALMember {
  bool Group = false;   ///< a group card: Email holds "[" + its UID + "]"
  std::string Email;    ///< first e-mail, bare and lower-cased
  std::string Name, sn, given;
};
/// Reads one remote card; false when it is unparsable, names neither a
/// group (with a UID) nor an e-mail address, or its address is not a valid
/// bare address. Never raises.
bool ReadRemoteGALCard(std::string_view Text, TRemoteGALMember& Member);

/// The remote-list query: GAL := the remote list of the local group Email;
/// false when it could not be obtained. Defaults to
/// `VosperUnit::GetLocalGroupRemoteGAL`; a host may set another transport.
using TRemoteGALQuery = bool (*)(std::string_view Email, std::string& GAL);
extern std::atomic<TRemoteGALQuery> RemoteGALQuery;

}  // namespace GWAddressList

namespace GWHelperUnit {

/// One synchronisation run of the GAL of the account Email into Folder (""
/// = its GAL folder, found or created), through a super-user session acting
/// for it. True on success; false when the login, the substitution or the
/// group fails. Started by the groupware queue (`gwqtSyncGroup`). Never
/// raises.
bool ProcessSyncGroupUsersContacts(std::string_view Email, std::string_view Folder);
/// Runs `ProcessSyncGroupUsersContacts` for every local account that owns a
/// GAL folder and has GAL synchronisation on (`GroupwareFlags` bit 2); the
/// last run's result (false when none ran). Started by the groupware queue
/// (`gwqtSyncAllGroups`). Never raises.
bool ProcessAllSyncGroups();

}  // namespace GWHelperUnit
