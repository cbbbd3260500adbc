#pragma once
// SMTPUnit: postmaster aliases of a domain, the no-reply envelope sender of
// the messages the engine re-sends on a user's behalf, and the warning that
// a mailbox or a domain is close to its quota.
//
// The account layer calls `IsPostmaster` and `WarnMailboxSpace` (its
// lookups and quota checks lean on them), so they are declared here, in a
// header of their own that it includes.
//
// A no-reply sender is "no-reply=" N "=" alias "@" domain, N being the
// length of alias + 1 + the length of the domain, at a local domain. Mail
// to such an address is dropped when a recipient list is built, so a
// bounce or reply to a re-sent message never starts a loop.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace SMTPUnit {

struct TSMTPConnection;

/// Default texts of the quota warnings (server strings).
inline constexpr std::string_view stWarningSpace = "Warning: mailbox close to quota";
inline constexpr std::string_view stWarningSpaceText =
    "Your mailbox is close to its quota. Please empty your mailbox or you will not be able to receive new "
    "messages.";
inline constexpr std::string_view stWarningDomainSpace = "Warning: domain close to quota";
inline constexpr std::string_view stWarningDomainText =
    "Domain %s is close to its quota. Please empty some mailboxes or this domain will not be able to receive "
    "new messages.";

/// True when the local part FAlias (no domain) is one of the domain's
/// postmaster aliases (`Administrator.PostMaster`, ";"-separated, compared
/// without case, entries not trimmed) and the domain has an administrator
/// address (`Administrator.AdminEmail`). An empty FAlias is never one.
/// With CheckExistence the main administrator address must also be
/// reachable: an address of a foreign domain is, one of a local domain
/// only when its account exists. Never raises.
bool IsPostmaster(const StructureUnit::TDomainConfig& DomainConfig, std::string_view FAlias, bool CheckExistence);

/// The no-reply sender for Sender (an address, with or without angle
/// brackets, without domain meaning the primary domain): its local part
/// at its own domain when that is local, else at the server domain of
/// LocalDomainIndex - 1 (the primary one for 0 or less); cut to 255 bytes.
std::string FormateNoReplySender(std::string_view Sender, int32_t LocalDomainIndex);

/// Whether Sender (cut to 255) has exactly the no-reply form: "no-reply"
/// (case counts) as the first "="-field of its local part, then a decimal
/// N equal to the length of the third field + 1 + the length of the
/// domain.
bool IsNoReplySender(std::string_view Sender);

/// Sends the quota warning to the ";"-separated ForwardTo, from the server
/// daemon of the primary domain, with the null envelope sender "<>" (so a
/// failed delivery of it gives no notice): a mailbox warning when Entity
/// (the account's address) is empty or holds "@", else a warning about the
/// domain Entity, whose name goes into the text. SMTPConnection, the
/// message that caused it, may be none; its recursion count is kept. Sends
/// nothing when the message file cannot be created in the server's
/// temporary folder. Entity, ForwardTo and the texts bring no CR or LF
/// into a header line or the one body line.
void WarnMailboxSpace(TSMTPConnection* SMTPConnection, std::string_view ForwardTo, std::string_view Entity);

}  // namespace SMTPUnit
