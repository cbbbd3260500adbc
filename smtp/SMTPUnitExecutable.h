#pragma once
// SMTPUnit, accounts that keep no mail for a reader: ETRN accounts store
// each message with its envelope for a remote domain that fetches it
// later; executable accounts hand each message to a program, a filter
// library or a web address the administrator configured.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"

namespace SMTPUnit {

struct TSMTPConnection;

/// How long a program of an executable account may run before it is
/// stopped (ms). A variable so that a host (or a test) can shorten it.
inline uint32_t ExecutableTimeOut = 10 * 60 * 1000;

/// The folder (absolute, ending in "/") that keeps messages an executable
/// account could not hand on: "bad/" beside the incoming queue folder, or
/// in the server's temporary folder when no queue folder is set.
std::string BadMailPath();

/// Stores the message for the ETRN account FUser: "From: " + envelope
/// sender + CR LF + "To: " + Recipient + CR LF, then the message file as
/// received, written under a temporary name in the account's mailbox
/// folder and renamed to a new unique ".tmp" name only when complete.
/// Then the account's forward list (`ForwardTo`, the remote address) gets
/// its copy unless the sender is "<>", and the copy list `Copies.MailIn`
/// its copies. False, with nothing stored or forwarded, when the file
/// could not be written or the envelope sender holds CR or LF (refused
/// and logged); the message then stays with the caller.
bool HandleETRN(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient);

/// The argument vector of an executable account's program: the full path
/// of `Application`, then each item of the `Parameters` template (split
/// first, by the command-line rules of `SystemUnit::GetParamPChar`) with
/// its system variables expanded on its own, so a value from the message
/// stays one argument whatever it holds.
std::vector<std::string> ExecutableArguments(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser);

/// Hands the message to the executable account FUser. With a subject
/// password (`ExecPass`) the decoded Subject must begin with it (compared
/// in constant time; never logged): otherwise nothing is run and the
/// result is true. Then the password is taken off the subject of a working
/// copy, the target runs (the program with `ExecutableArguments`, stopped
/// after `ExecutableTimeOut`; the filter library; or the URL
/// `Application` + `Parameters`), and `ExecForwardCopy` gets its copy
/// unless the sender is "<>". A run that could not be started, was
/// stopped at the time-out or whose library or URL call failed is logged
/// and the message is kept in `BadMailPath`. True unless that copy could
/// not be written (then the message stays with the caller).
bool HandleExecutable(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                      std::string_view Recipient);

/// Whether Text begins with Prefix, in a time that depends on the length
/// of Prefix only (not on where the first difference lies).
bool ConstantTimeStartsWith(std::string_view Text, std::string_view Prefix);

}  // namespace SMTPUnit
