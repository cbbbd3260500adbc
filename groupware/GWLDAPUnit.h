#pragma once
// GWLDAPUnit: the contacts of public groupware folders mirrored to an LDAP
// directory. Each mirrored folder is one subtree ("cn=" folder title below
// the configured base), each contact one inetOrgPerson entry below it,
// found again by its `uid` (the groupware contact id). A change is written
// as a delete of the old entry and an add of the new one; a folder whose
// subtree is missing is exported whole; a folder rename moves the subtree.
//
// Settings: `CalendarLDAPActive`, `CalendarLDAPHost`, `CalendarLDAPBase`,
// `CalendarLDAPUser`, `CalendarLDAPPass` of the configuration record. Every
// call opens, binds and closes its own connection on the calling thread;
// failures never reach the groupware operation that caused them, only the
// result and the directory-synchronisation log.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/LDAPUnit.h"

namespace GWHelperUnit {
class TGWSessionObject;
}

namespace GWLDAPUnit {

/// Whether the contacts of the opened group or folder GroupIndex are
/// mirrored: mirroring is on, the group is public (`GroupRealGlobal`), and
/// the entry is the group itself or its default contacts folder, or is
/// flagged GAL or HAB. False for an index out of range.
bool IsLDAPSync(GWHelperUnit::TGWSessionObject& Session, int GroupIndex);
/// Mirrors one contact (Action `LDAPSyncUnit::lstAdd`, `lstModify` or
/// `lstDelete`), or the whole folder when its subtree does not exist yet.
/// True when the directory took the change (a delete: when an entry was
/// found and deleted); false without a driver, a connection or a bind
/// (never tried without the mirror's password `CalendarLDAPPass`), for
/// a contact without a formatted name, and when the directory refused.
bool SyncLDAPContact(GWHelperUnit::TGWSessionObject& Session, int32_t GroupIndex, std::string_view ContactID,
                     uint8_t Action);
/// Moves the subtree of the folder's current title to NewTitle. False when
/// the connection fails, the new folder entry cannot be made (it exists
/// already, for one) or the copy fails; the old subtree is deleted only
/// after a complete copy.
bool LDAPRenamePublicFolder(GWHelperUnit::TGWSessionObject& Session, int GroupIndex, std::string_view NewTitle);

/// The folder DN of the group's `GroupTitle` below Base ("cn=" + escaped
/// title + "," + Base; Base alone for an empty title).
std::string LDAPGroupDN(GWHelperUnit::TGWSessionObject& Session, int GroupIndex, std::string_view Base);
/// The mirror's base DN: `CalendarLDAPBase` with "%domain_dc%" as "dc=" and
/// "%domain%" removed.
std::string LDAPMirrorBase();
/// `LDAPRenamePublicFolder` below an explicit base, by titles.
bool LDAPRenameDN(std::string_view Base, std::string_view OldTitle, std::string_view NewTitle);
/// Connects to `CalendarLDAPHost` and binds simply with the mirror's user
/// and password. False (nothing logged, no handle left open) on failure.
bool GWLDAPInitBind(LDAPUnit::TLDAPHandle& ld);
/// Adds an inetOrgPerson entry DN with the given cn and sn (missing domain
/// components created). True on success.
bool CreateDN(LDAPUnit::TLDAPHandle ld, std::string_view DN, std::string_view cn, std::string_view sn);
/// Copies the entries below Source to below Destination, each by its first
/// RDN (with IncludeSubtree their own subtrees below the copies). True only
/// when every add and nested copy succeeded.
bool LDAPCopySubtree(LDAPUnit::TLDAPHandle ld, std::string_view Source, std::string_view Destination,
                     bool IncludeSubtree);
/// Deletes DN with everything below it; true when DN itself was deleted.
bool LDAPDeleteSubTree(LDAPUnit::TLDAPHandle ld, std::string_view DN);
/// A subtree search of DN (Filter "(cn=*)" when empty) split by
/// `CreateDNArray` (DNonly as given, the "dn: " prefix removed, the
/// searched entry skipped). False with an empty List when the search fails.
bool CreateDNArraySearch(std::vector<std::string>& List, LDAPUnit::TLDAPHandle ld, std::string_view DN,
                         std::string_view Filter, bool DNonly);
/// The trimmed lines of an LDIF text; with DNonly only its "dn: " lines
/// (without SkipSelfDN's very first line; with DeleteCNPrefix without the
/// "dn: "). A DN written in Base64 ("dn:: ") is decoded.
std::vector<std::string> CreateDNArray(std::string_view LDIF, bool DNonly, bool DeleteCNPrefix, bool SkipSelfDN);
/// The line begins with "dn: " (exact case).
bool IsDNprefix(std::string_view Line);
/// "cn=" + the escaped value; empty for an empty value.
std::string CN(std::string_view Value);
/// `CN` followed by ","; empty for an empty value.
std::string CNcom(std::string_view Value);

}  // namespace GWLDAPUnit
