#pragma once
// Run-time layer: talking to the user on the terminal of standard input
// (the console form of the library's small dialogs).

#include <cstddef>
#include <string>
#include <string_view>

namespace rtl {

/// Longest line read from the terminal; the rest of a longer line is
/// discarded.
constexpr size_t MaxTerminalLine = 4096;

/// True when standard input is a terminal.
bool StdInIsTerminal();
/// Writes Text to the terminal of standard input (standard error when that
/// cannot be written).
void WriteTerminal(std::string_view Text);
/// Reads one line from standard input without its line break; with Echo
/// false the terminal does not show what is typed. False at the end of the
/// input or on an error.
bool ReadTerminalLine(std::string& Line, bool Echo);
/// Clears Size bytes at P in a way the compiler cannot drop (for secrets).
void SecureZero(void* P, size_t Size);

/// Clears the bytes of a string that holds a secret when it goes out of
/// scope, so that no copy stays behind in freed memory.
struct TSecureWipe {
  std::string& S;
  ~TSecureWipe() { SecureZero(S.data(), S.size()); }
};

}  // namespace rtl
