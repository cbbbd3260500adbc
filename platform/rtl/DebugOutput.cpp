/*
 * Sends a debug text to the system log first and then, with one newline added, to standard error.
 */
#include "platform/rtl/DebugOutput.h"

#include <syslog.h>
#include <unistd.h>

#include <string>

namespace rtl {

void OutputDebugString(std::string_view Text) noexcept {
  try {
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.remove_suffix(1);
    ::syslog(LOG_DEBUG, "%.*s", static_cast<int>(Text.size()), Text.data());
    std::string Line(Text);
    Line += '\n';
    const char* P = Line.data();
    size_t Left = Line.size();
    // write may take only part of the line, so the loop goes on from P.
    while (Left > 0) {
      const ssize_t N = ::write(STDERR_FILENO, P, Left);
      if (N <= 0) break;
      P += N;
      Left -= static_cast<size_t>(N);
    }
  } catch (...) {
  }
}

}  // namespace rtl
