#pragma once
// SMTPUnit: bypass files and list-posting rights.
//
// A bypass file lists trusted parties for whom a protection (antispam,
// tarpitting, rule files, forwarding checks) is skipped: one entry a line,
// comments removed, compared in lower case. An entry is an IP item (an
// address, a mask, a "[group]" of IP items), an address or domain item
// (compared with the sender and every recipient; "*" and "?" wildcards,
// "[group]" expanded), "{file}" naming another bypass file, or one of the
// prefixed forms: "s:" sender only, "r:" recipients only, "p:" local port,
// "a:" host name resolved to its address, "f:" included file, "w:" DNS
// list zone, "l:" local sender domain, "t:" trusted message (local IP or
// authenticated); any other letter and ":" marks an IP item.
//
// `CheckMembers` decides whether the envelope sender may post to a list.
// It trusts the envelope sender as given, which any client can set: a
// members-only list is a convenience, not an access control.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace SMTPUnit {

struct TSMTPConnection;

/// Longest chain of bypass files included from one another; an include
/// beyond it is not read (its entry matches nothing).
inline constexpr std::size_t BypassNestingMax = 8;

/// False when the message matches the bypass file FFile (the protection is
/// to be bypassed); true otherwise, also when the file is missing, empty or
/// unreadable. With a non-empty Recipient only that recipient is compared;
/// otherwise every recipient of the record and then its `LastRecipient`.
/// ProcessedFiles is the ";"-separated chain of files being checked
/// (callers pass an empty text). A relative file name is taken below
/// `CommandUnit::ConfigPath`.
bool CheckBypassFile(TSMTPConnection& SMTPConnection, std::string_view FFile, std::string_view Recipient,
                     std::string_view ProcessedFiles = {});

/// True when Source matches Pattern by `StringUnit::MatchStrings`
/// (case-sensitive; wildcards "*" and "?"); a "[group]" Pattern is expanded
/// and true when any member matches. Both texts are expected in lower case.
bool MatchStringsUsingPattern(std::string_view Source, std::string_view Pattern);

/// `CheckBypassFile` for an address outside any message (sender and
/// recipient both FEmail): false when FEmail is listed in FFile; true when
/// it is not, and when the check fails with an error.
bool CheckLDAPBypass(std::string_view FEmail, std::string_view FFile);


/// True when the envelope sender of the record may post to the list User,
/// whose member source is chosen by `User.SendAllLists` (member file,
/// accounts of Recipient's domain, any account, domain administrators,
/// administrators, a database list). An SRS or BATV return path counts as
/// the address it stands for only when its signature verifies. False for
/// an empty sender, a missing member file and any failure.
bool CheckMembers(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& User, std::string_view Recipient);

}  // namespace SMTPUnit
