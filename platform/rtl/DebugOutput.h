#pragma once
// Run-time layer: the system debug output. A text handed here goes to the
// system log (local syslog, priority debug) and to standard error, one line
// each. Never raises.

#include <string_view>

namespace rtl {

/// Writes Text (a trailing CR LF or LF is not repeated) to the system log and
/// to standard error.
void OutputDebugString(std::string_view Text) noexcept;

}  // namespace rtl
