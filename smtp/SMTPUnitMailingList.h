#pragma once
// SMTPUnit: delivery to a mailing-list account. The handler decides whether
// a message may go to the list (size limit, members only), applies
// moderation (the list password in the subject or an "X-Approved" header,
// or a hold on the server released by the owner), starts the list run and
// sends the copies that go back to the owner or the sender. It works on a
// private copy: the delivered message's own file is never edited.
//
// Held messages live in the list's hold folder (its mailbox folder), one
// file each, named by the unique file-name routine with a random part of
// the system's generator; the name is the identifier the owner's reply
// quotes between "$$msg-id:" and "$$". Only a bare name of that form held
// in that folder is ever released or deleted, and the folder is changed
// under the list-server lock. A release proves only its envelope sender
// (or the local account it came from), as any mail does.

#include <string>
#include <string_view>

#include "Components/Lib/AnsiStringsUnit.h"
#include "core/StructureUnit.h"

namespace SMTPUnit {

struct TSMTPConnection;

inline constexpr std::string_view stApprovalRequest = "Approval request for list: %s from user: %s";

/// Delivers the message to the list FUser (recipient address Recipient).
/// True when the message was dealt with (distributed, held, released,
/// rejected or answered); false when its list run could not be started, so
/// that the message stays queued. The record's `FileName` is as on entry.
bool HandleMailingList(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                       std::string_view Recipient);
/// Appends the list's current members (member entries) to Members; nothing
/// for a null list or a member source outside 0..5.
void GetMailingListMembers(StructureUnit::TUserSetting& User, std::string_view DomainStr,
                           AnsiStringsUnit::TAnsiStringList* Members);
/// Exports the members of a database list into a new temporary file and
/// returns its name (also when nothing was exported); the caller deletes it.
std::string GetODBCListMembers(StructureUnit::TUserSetting& User);
/// Sets "X-Priority: " of the record's working copy to Priority.
void SetPriority(TSMTPConnection& SMTPConnection, int Priority);
/// Whether Id is the name of a held message: a bare file name of letters,
/// digits, "_", "-" and "." ending in ".tmp", not starting with ".".
bool IsHeldMessageId(std::string_view Id);
/// The identifier quoted in a moderator's Subject: the text after the first
/// "$$msg-id:" (any case) up to the next "$$", trimmed; empty without one.
std::string GetHeldMessageId(std::string_view Subject);

}  // namespace SMTPUnit
