#pragma once
// LDAPSyncUnit: the directory (Active Directory and LDAP) account
// synchronisation. Here: the log procedure that every LDAP user of the
// server hands to the LDAP driver, so that all LDAP lines end up in the
// directory-synchronisation log.

#include <string_view>

namespace LDAPSyncUnit {

/// Writes Text to the directory-synchronisation log (`ltADsync`, "SYSTEM",
/// extended level).
void LDAPOnLogEvent(std::string_view Text);

}  // namespace LDAPSyncUnit
