#pragma once
// SMTPUnit: dial-on-demand. After forwarding has queued files, the server
// may bring up its dial-up connection: when enough queue files wait (in the
// outgoing folder and the retry folder of the current minute), or when the
// header of a queued message holds a line listed in "dialheader.dat". The
// request is server message 1290 to the control service.

#include <string>
#include <string_view>

namespace SMTPUnit {

/// Name of the dial header list in `CommandUnit::ConfigPath`: one header
/// line per line, comments removed, empty lines ignored.
inline constexpr std::string_view DialHeaderFile = "dialheader.dat";
/// Server message asking the control service to dial.
inline constexpr int DialServerMessage = 1290;

/// True when a whole (trimmed) line of the message file's header block
/// equals, ignoring case, a line of the dial header list. False when the
/// list or the message is missing. The body is not read.
bool GetDialHeader(std::string_view FileName);
/// Decides on dialing and asks for it: with Force; else with
/// `DialOnDemandExceed` above 0 when at least that many queue files wait;
/// else, with `DialOnDemandHeader` and a FileName, when `GetDialHeader`.
/// True when dialing was requested (the message was posted).
bool ProceedDialFunction(std::string_view FileName, bool Force);

}  // namespace SMTPUnit
