#pragma once
// LDAPSyncUnit: the directory (Active Directory and LDAP) account
// synchronisation, in two directions:
// - Active Directory: the per-domain settings of "syncad.dat" in the
//   configuration folder, a connection bound with the domain's settings,
//   and the password change that writes an account's new password into the
//   domain's directory ("unicodePwd").
// - An LDAP address directory: every change of a user account (added,
//   changed, renamed, deleted) is mirrored as an `inetOrgPerson` entry,
//   into the server's own LDAP server (its "ldap/slapd.conf") or into the
//   directory the configuration names.
// It also holds the log procedure that every LDAP user of the server hands
// to the LDAP driver, so that all LDAP lines end up in the
// directory-synchronisation log.
//
// Every value placed into a DN or a search filter here is escaped
// (`LDAPUnit::ldap_escapednitem`, `ldap_escapefilteritem`), LDIF built from
// account data is written with `LDAPUnit::ldap_ldifline`, and no password
// reaches a log line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/LDAPUnit.h"
#include "core/StructureUnit.h"

namespace LDAPSyncUnit {

/// The action of a directory mirror request.
enum TLDAPSyncType : int32_t { lstAdd = 0, lstModify = 1, lstDelete = 2 };

/// One domain of "syncad.dat". The routines here use `Domain`, `Host`,
/// `User`, `Pass` and `DN`; the other fields are loaded and kept for the
/// server's directory-synchronisation engine.
struct TADDomain {
  std::string Domain;
  bool Active = false;
  std::string Host, User, Pass, SecHost;
  bool HostDomainActive = false;
  std::string HostDomain, DN;
  std::vector<std::string> Objects;
  bool UserNameFromCN = false, UserName_Prefere_SamAccountName = false, LDAPUserFromDN = false,
       ADUserNameToAlias = false, CreateGroupsForOUS = false;
  std::string GroupsForOUSRoot, GroupsForOUSRootName;
  bool UserNameFromADUserName = false;
  std::string UserNameFromSpecialField;
  bool DisplayNameFromADGivenName = false, AllDataDeletion = false, GroupSupportRemoteMembers = false;
  std::string vCardMap;
  bool SSOActive = false;
  std::string SSOServiceName;
  int32_t SSOAccountMatching = 0;
  bool ExternalSync = false;
  std::string ExternalSyncLibrary;
};

/// The account-mirror directory: base DN (may hold the placeholders of
/// `LDAPDN`), bind DN, bind password and server text.
struct TLDAPInfo {
  std::string Base, User, Pass, Server;
};

/// Writes Text to the directory-synchronisation log (`ltADsync`, "SYSTEM",
/// extended level).
void LDAPOnLogEvent(std::string_view Text);

/// Reads "syncad.dat" (FileName; empty: the one in the configuration
/// folder) into the domain list when its time stamp (or size) differs from
/// the one read last; a missing file is never parsed, and a file that goes
/// missing empties the list. True when the file was read anew. A parse
/// error keeps what was read up to it. Never raises.
bool ADLoadSettings(std::string_view FileName = {});
/// Index of the first domain entry whose `Domain` equals DomainStr lower-
/// cased (exactly), with a copy of it in AD; -1 and an empty AD when there
/// is none (always for an empty DomainStr: an entry whose domain was cleared
/// belongs to none). Loads the settings first when the list is empty.
int32_t ADFindDomain(std::string_view DomainStr, TADDomain& AD);
/// Fills in "User" and "Group" when Objects is empty; returns its count.
int32_t ADCheckObjects(std::vector<std::string>& Objects);
/// The search base of a domain: AD.DN when set, else "cn=Users" followed by
/// ",dc=" and each label of DomainStr (escaped).
std::string ADGetDN(const TADDomain& AD, std::string_view DomainStr);
/// A connection to Server (a server text: optional "ldaps://", host,
/// optional ":port") bound with AD.User and AD.Pass (NTLM when the
/// configuration asks for it and the driver has it, else a simple bind).
/// Null when the connection or the bind failed (both logged, without the
/// password). The caller unbinds it.
LDAPUnit::TLDAPHandle ADDoConnect(const TADDomain& AD, std::string_view Server);
/// NTLM bind of ld; a User of the form "name@domain" gives the user and the
/// domain. With Unbind the connection is closed either way. True on success.
bool NTLMBind(LDAPUnit::TLDAPHandle ld, std::string_view User, std::string_view Password, std::string_view Domain,
              bool Unbind);
/// Writes Password as the "unicodePwd" of the entry whose "mail" is Email
/// in the Active Directory of DomainStr. False when the domain has no
/// entry in "syncad.dat", no driver can be loaded, the connection fails,
/// no entry has that address, or the directory refuses the change.
bool ADChangeUserPassword(std::string_view DomainStr, std::string_view Email, std::string_view Password);

/// Base with every "%domain_dc%" replaced by "dc=" and the labels of
/// DomainStr joined by ",dc=" (a bare "dc=" for an empty domain), then
/// every "%domain%" by DomainStr; the values are DN-escaped. Alias is not
/// used.
std::string LDAPDN(std::string_view Base, std::string_view Alias, std::string_view DomainStr);
/// The two-valued RDN of an account entry: "cn=" full name "+mail=" first
/// alias "@" domain, both values DN-escaped.
std::string LDAPUserDNLeaf(std::string_view Aliases, std::string_view DomainStr, std::string_view FullName);
/// Reads "suffix", "rootdn" and "rootpw" of a slapd configuration into
/// Info.Base, User and Pass (Server: `CommandUnit::GetLocalServer`) when
/// the file's time stamp (or size) changed since the last read, and hands
/// out the values read last otherwise. True when the file was read anew; a
/// missing file gives an empty Info and false.
bool LoadAccountSlapd(std::string_view FileName, TLDAPInfo& Info);
/// The account-mirror directory: the configuration's `LDAPUserHost`,
/// `LDAPUserBase`, `LDAPUserUser` and `LDAPUserPass` when `LDAPUserHost` is
/// set, else the server's own "ldap/slapd.conf" below the installation
/// folder.
TLDAPInfo GetLDAPAccountInfo();
/// Mirrors a user account into the account-mirror directory: Action
/// `lstAdd` adds User's entry, `lstModify` renames OldUser's entry when the
/// RDN changed and updates it (adding it when it is missing; a given name
/// the account no longer has is removed from the entry), `lstDelete`
/// deletes OldUser's entry. Both records must be user accounts with a full
/// name (for `lstDelete` only OldUser; User may be empty or of another kind
/// now), else false without a log line. Accounts listed in
/// "ldapbypass.dat" are not mirrored. Serialised by the `tlQueue` lock;
/// logs the outcome to the maintenance log. True when the directory took
/// the change. Never raises.
bool LDAPSyncAccount(const StructureUnit::TUserSetting& OldUser, const StructureUnit::TUserSetting& User,
                     std::string_view DomainStr, TLDAPSyncType Action);

/// Forgets both configuration files read (their time stamps and values),
/// as at start-up; for tests and hosting programs that change folders.
void ResetLDAPSyncState();

}  // namespace LDAPSyncUnit
