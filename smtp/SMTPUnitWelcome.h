#pragma once
// SMTPUnit: the welcome message of a new account.
//
// The welcome list ("messages.dat" in the configuration folder) holds one
// rule a line: a domain ("*": every domain), "=" (or the first blank) and
// the path of a complete message file, which may hold system variables
// ("%%...%%", "$$...$$"). Comments ("// ", "#", "/* ... */") and empty
// lines are skipped. The first line for the account's domain (or "*")
// gives the new account's welcome message, which is put straight into its
// mailbox: "inbox/welcome.imap" of an IMAP mailbox, "welcome.tmp" of a POP
// one. A message already stored under that name stays: the welcome message
// then takes a fresh name beside it.

#include <string_view>

#include "core/StructureUnit.h"

namespace SMTPUnit {

/// Stores the welcome message of the new account User of DomainStr, as the
/// welcome list MessageFile gives it. Nothing happens (and nothing is
/// reported) when DomainStr is empty, the list or the template cannot be
/// read, no line matches, or the mailbox folder cannot be written; a failed
/// expansion of the variables leaves the template's text. The message is
/// written under a work name and appears under its final name complete.
void SaveWelcome(std::string_view MessageFile, std::string_view DomainStr, StructureUnit::TUserSetting& User);

}  // namespace SMTPUnit
