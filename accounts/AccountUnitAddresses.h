#pragma once
// AccountUnit, addresses: the primary-address part of the `AccountUnit`
// module. Turns account records and addresses into the forms other code
// needs: the primary address (as shown to others, cluster member domains
// folded to their master), the true address (in the domain that holds the
// account), the split of an alias list into e-mail and telephone aliases,
// the mailbox extension of an alias (alias, separator, folder name) and the
// given name and surname of an account.
//
// The account lookup, enumeration, authentication and saving of this
// module live in accounts/AccountUnit.h.

#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace AccountUnit {

/// Longest short-string result (true address, alias parts, name parts).
inline constexpr size_t AddressShortMax = 255;

/// True when Alias is made only of "0"-"9", "*", "+", "#" and "-" (an
/// empty alias counts as one).
bool IsPhoneAlias(std::string_view Alias);

/// Main alias of FUser + "@" + the master domain of the cluster of the
/// account's domain (list entry `TrueDomainIndex` - 1); with a non-empty
/// Recipient its mailbox extension is kept (`UpdateEmailExtension`).
std::string GetPrimaryEmail(const StructureUnit::TUserSetting& FUser, std::string_view Recipient = {});
/// The same for the account of Email (looked up with Recurrence, alias
/// domains and clusters followed); an address without a local account is
/// returned validated and normalised (`MimeUnit::ValidateEmail`).
std::string GetPrimaryEmail(std::string_view Email, std::string_view Recipient = {});

/// Main alias + "@" + the name of the account's own domain (no cluster
/// folding); at most 255 characters.
std::string GetTrueEmail(const StructureUnit::TUserSetting& FUser);
/// For an address with a domain part: its alias part + "@" + the domain of
/// its cluster that holds the account (`GetTrueDomainFromCluster`);
/// otherwise Email unchanged.
std::string GetTrueEmail(std::string_view Email);

/// When Recipient's alias part holds the mailbox separator
/// (`MailServer.MailboxSeparator`) and an extension, inserts the separator
/// and the extension into Email just before its "@" (at the end when Email
/// has none).
void UpdateEmailExtension(std::string& Email, std::string_view Recipient);

/// When Alias holds a double quote anywhere, its first and last characters
/// are dropped. When Alias then holds the mailbox separator: true,
/// *sExtension (when given) := the text after the first separator
/// (trimmed) and, unless NoAlias, Alias := the text before it (trimmed).
/// Otherwise false and nothing more changes.
bool GetAliasExtension(std::string& Alias, std::string* sExtension = nullptr, bool NoAlias = false);

/// Splits the ";"-list Alias (empty items skipped): the first item always
/// goes to EmailAlias, every further item to PhoneAlias when it is a
/// telephone alias, else to EmailAlias; each joined with ";". Always true.
bool GetAliasComponents(std::string_view Alias, std::string& EmailAlias, std::string& PhoneAlias);

/// Given name (fgiven) and surname (fsn) of the account: the first ";"-item
/// of its `Name` split by `CalendarCore::ParseFullName` (with the main
/// alias); each cut to 255 characters. The result is `ParseFullName`'s.
bool GetUserName(const StructureUnit::TUserSetting& User, std::string& fsn, std::string& fgiven);

}  // namespace AccountUnit
