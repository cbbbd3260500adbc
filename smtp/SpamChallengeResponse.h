#pragma once
// SpamChallengeResponse: the challenge-response anti-spam mode, in which
// mail from senders not yet confirmed is held until the sender answers a
// challenge. This module decides whether the mode applies to a recipient,
// which mailbox owns the challenge state of a recipient address (the
// challenge recipient), and keeps the challenge database in step when an
// account's address changes.

#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace SpamChallengeResponse {

/// Whether challenge-response applies to the recipient UserAddr: the mode
/// of its domain (on for a domain that does not exist exactly when
/// `AntiSpam.SpamOutgoingRules` is `osrStandard`) and the account's part (a
/// user account opts out by bit 0x80 of `Properties.ServicesAccess`, other
/// accounts by bit 0x80 of `ServicesAccess` or through
/// `Mailinglist_Quarantine_Disable`; an address without an account is on
/// unless `AntiSpam.SpamBypassNonUsers`). When that gives false, whether
/// UserAddr is listed in `CRAccessGroup`. FUser, when given, is the
/// account; otherwise with DoSearch the account is looked up.
bool CheckChallengeUserMode(std::string& UserAddr, StructureUnit::TUserSetting* FUser, bool DoSearch);

/// The address that owns the challenge state for UserAddr (a source route
/// stripped first), or empty: the account's primary address; for a user
/// account disabled for receiving in a domain that forwards mail for
/// unknown users, the forward target's main alias + "@" + domain (when that
/// account exists); for an address without an account,
/// `GetDefaultDomainChallengeRecipient`.
std::string GetChallengeRecipient(std::string& UserAddr, StructureUnit::TUserSetting* FUser, bool DoSearch);

/// The owner for an address without an account in Domain: empty when the
/// domain does not exist; the address itself (normalised) in a backup or
/// distributed domain; the first forward target for unknown users, else
/// the domain administrator, as main alias + "@" + Domain when that account
/// exists; empty otherwise.
std::string GetDefaultDomainChallengeRecipient(std::string& Domain, std::string& Recipient);

/// Moves the challenge entries of Email to the address Value, or with
/// Delete removes them, through the storage library's
/// `DBChallengeUpdateUser` under the database lock. False when `SpamEngine`
/// is off, the storage library is not available, it has no such entry
/// point, or it fails; never raises.
bool ChallengeResponseUpdate(std::string_view Email, std::string_view Value, bool Delete);

}  // namespace SpamChallengeResponse
