#pragma once
// UserGroupsUnit: memberships of groups. A group is a list-type account
// (mailing list, list server, group or resource) whose member file names its
// members one per line; a member line may refer to another group or, in
// brackets without "@", to a whole local domain. The module lists a group's
// members (nested groups and domains expanded, each member line's rights
// carried along), tells whether an address belongs to a group or to a
// ";"-list of groups and addresses, finds the groups an address belongs to,
// and edits member files when an address changes or leaves.
//
// Member file: plain text, lines split at line feed, comments removed
// ("// ", "#", "/* */"), empty lines skipped. A line is the member (an
// address, "Name <address>", or a bracketed group reference), optionally
// followed by ";" and parameters (the member's rights). Files are read
// fresh for every call, through `SmallFilesCache` when it is set.
//
// Group references compared here ignore case; a group is expanded at most
// once per top-level call, so groups that refer to each other end (the
// repeat is logged to the maintenance log).

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/ObjectCollection.h"
#include "core/StructureUnit.h"

namespace SmallFilesCacheUnit {
class TSmallFilesCache;
}

namespace UserGroupsUnit {

/// Flags of an expansion (32-bit set).
inline constexpr uint32_t gfDropOwnParams = 1;     ///< with `gfGroupAccount`: members lose their parameters
inline constexpr uint32_t gfGroupAccount = 2;      ///< set while expanding a group or resource account
inline constexpr uint32_t gfNormalise = 4;         ///< member addresses lose their display names
inline constexpr uint32_t gfBareNames = 8;         ///< ";"-lists: names without "@" stay plain members
inline constexpr uint32_t gfLocalGroupMember = 16; ///< a local group without member file is a member itself
inline constexpr uint32_t gfFollowFiles = 32;      ///< nested references are followed through their files
inline constexpr uint32_t gfBracketsPlain = 64;    ///< bracketed lines are ordinary members

/// Which accounts of domains `GetDomainMembers` lists.
enum TDomainListUsers : uint8_t { dlDomain, dlAll, dlDomainAdmins, dlAdmins };

/// Deepest nesting of group references followed; deeper references end
/// the branch (logged). Each group is expanded once anyway; this caps the
/// chain of distinct groups.
inline constexpr int MaxGroupNesting = 64;

/// When set, member files are read and written through this cache (not
/// owned), otherwise from and to disk.
extern std::atomic<SmallFilesCacheUnit::TSmallFilesCache*> SmallFilesCache;

/// The hierarchy object attached to a listed member with GetGroupHierarchy:
/// the chain of group addresses through which it was reached, joined by
/// "\". Owned by the caller's list (free with `ClearAndFree`).
class TGroupHierarchy : public rtl::TObject {
 public:
  explicit TGroupHierarchy(std::string AValue) : Value(std::move(AValue)) {}
  std::string Value;
};

/// The text between the first "[" and the first "]" after it (to the end
/// when none); Group unchanged when it holds no "[".
std::string GetGroupName(std::string_view Group);
/// True when Member begins with "[" and ends with "]".
bool IsGroupName(std::string_view Member);
/// "[" + Group + "]".
std::string CreateGroupName(std::string_view Group);

/// The full path of the member file of the group account Group (brackets
/// allowed): its `MailingListFile` (a resource: `ResourceOrganizersFile`),
/// first ";"-item, resolved against the configuration folder. Empty when
/// Group is no local account of a member-file kind (mailing list, list
/// server, group, resource; a list whose `SendAllLists` is not 0 has none)
/// or names no file. Without UserSettingGiven the account is looked up into
/// User first; with it User is taken as the group's record.
std::string GetGroupFilename(std::string_view Group, StructureUnit::TUserSetting& User, bool UserSettingGiven);

/// Lists or checks the members of Group.
/// - Listing mode (CheckMember empty): appends the member lines to Members
///   (may be null) and returns true; a group without file lists nothing.
/// - Check mode (CheckMember given, lower case; it may hold "*" wildcards):
///   returns whether CheckMember is a member; *sRights (when given) gets the
///   rights of the line that matched.
/// GroupIsFile: Group is the member file's name. GroupRecursive: nested
/// group references are expanded (once each per top-level call, tracked in
/// ProcessedGroups, which may be null at the top). Flags: `gf...` bits.
/// DefaultRights (when set) replace each listed line's own rights.
/// UsersOnly: domain references list only enabled user accounts.
/// GetGroupHierarchy: each listed member carries a `TGroupHierarchy`
/// object, GroupHierarchy being the chain so far. ExcludeMask: members whose
/// `ExcludeFlags` share a bit with it are left out below the first level.
/// Never raises.
bool GetGroupMembers(std::string_view Group, AnsiStringsUnit::TAnsiStringList* Members, std::string_view CheckMember,
                     bool GroupIsFile, bool GroupRecursive, std::string* sRights, uint32_t Flags,
                     std::string_view DefaultRights, bool UsersOnly, ObjectCollection::THashObjectCollection* ProcessedGroups,
                     bool GetGroupHierarchy, std::string_view GroupHierarchy, uint8_t ExcludeMask, bool FirstLevel);

/// Appends the accounts of the domain (dlDomain) or of every listed domain
/// (the other kinds) to Members (may be null): main alias "@" domain, for a
/// named user "Name <address>" (the name quoted when it holds a character
/// outside the RFC 5322 atom set), then ";" DefaultRights when set.
/// UsersOnly: enabled user accounts only. Always true.
bool GetDomainMembers(std::string_view Domain, AnsiStringsUnit::TAnsiStringList* Members, TDomainListUsers List,
                      std::string_view DefaultRights, bool UsersOnly, uint32_t Flags, uint8_t ExcludeMask,
                      bool FirstLevel);

/// Whether User (display name removed, any case, an alias of an account
/// standing for the account's own address) is a member of Group; *sRights
/// (when given) gets the matching line's rights.
bool IsGroupMember(std::string_view User, std::string_view Group, bool GroupRecursive, std::string* sRights);

/// Members or membership of the items of Arr: bracketed items are groups
/// (or domains), items without "@" become domain references unless Flags
/// has `gfBareNames`, other items are plain members (compared exactly in
/// check mode). Check mode stops at the first hit.
bool GetGroupArrMembers(const AnsiStringsUnit::TAnsiStrings& Arr, AnsiStringsUnit::TAnsiStringList* Members,
                        std::string_view CheckMember, bool UsersOnly, uint32_t Flags, bool GetGroupHierarchy,
                        uint8_t ExcludeMask);
/// The same on the ";"-separated List.
bool GetGroupListMembers(std::string_view List, AnsiStringsUnit::TAnsiStringList* Members,
                         std::string_view CheckMember, bool UsersOnly, uint32_t Flags, bool GetGroupHierarchy,
                         uint8_t ExcludeMask);
/// Whether User (normalised, any case) belongs to the ";"-list List.
bool IsGroupListMember(std::string_view User, std::string_view List);

/// The groups (with Lists: the mailing lists) that have User as a direct
/// member: "group address;rights" lines joined by CR LF (nothing between
/// them with NoCRLF). When both AliasesList and DomainsList are given, each
/// hit's whole alias text and its domain are appended to them.
std::string GetUserGroups(std::string_view User, bool Lists, bool NoCRLF,
                          AnsiStringsUnit::TAnsiStringList* AliasesList = nullptr,
                          AnsiStringsUnit::TAnsiStringList* DomainsList = nullptr);

/// Edits the member file of Group: the lines whose member matches User (a
/// wildcard pattern, any case) are removed (Remove) or rewritten (member by
/// `ReplaceUser`, parameters merged with Rights); only the last match unless
/// Replace holds "*". Without a match, Remove false and Replace empty, a line
/// for User is appended. Then the file is written back and the group's
/// groupware counterpart updated. True when a line was written or removed;
/// false when the group has no member file or the write failed.
bool AddGroupMember(std::string_view User, std::string_view Group, bool Remove, std::string_view Replace,
                    std::string_view Rights);

/// True when Group is the bracketed own address of the account (main alias
/// of its `Alias`, "@", FDomain; any case).
bool CheckAccountSelfMember(const StructureUnit::TUserSetting& User, std::string_view FDomain,
                            std::string_view Group);

/// Replace itself, or User when Replace is empty; when Replace holds "*"
/// and User is not empty: the local part of User, "@", the domain of Replace.
std::string ReplaceUser(std::string_view User, std::string_view Replace);
/// The ";"-items of NewP replace those of OldP position by position, the
/// longer list's extra items kept; either one alone when the other is empty.
std::string MergeParams(std::string_view OldP, std::string_view NewP);
/// Appends User (bracketed when IsGroup), then ";" and Params when Params
/// is not empty. True.
bool AddItem(AnsiStringsUnit::TAnsiStrings& List, std::string_view User, std::string_view Params, bool IsGroup);

}  // namespace UserGroupsUnit
