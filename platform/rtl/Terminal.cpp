/*
 * Talks to the user through the raw descriptors of the process instead of stdio. Output goes to
 * descriptor 0 when that is a terminal, so a prompt still shows when standard output is
 * redirected. Line input switches the echo off for the length of one read and then puts the saved
 * settings back.
 */
#include "platform/rtl/Terminal.h"

#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace rtl {

namespace {

bool WriteAll(int Fd, std::string_view Text) {
  while (!Text.empty()) {
    const ssize_t N = write(Fd, Text.data(), Text.size());
    if (N < 0 && errno == EINTR) continue;
    // A write may take part of the text; the loop sends the rest, and 0 counts as failure so that
    // it cannot spin.
    if (N <= 0) return false;
    Text.remove_prefix(static_cast<size_t>(N));
  }
  return true;
}

}  // namespace

bool StdInIsTerminal() { return isatty(0) == 1; }

void WriteTerminal(std::string_view Text) {
  if (!(StdInIsTerminal() && WriteAll(0, Text))) WriteAll(2, Text);
}

bool ReadTerminalLine(std::string& Line, bool Echo) {
  Line.clear();
  termios Saved{};
  // Without saved settings there is nothing to restore, so the echo is left alone, as when input
  // comes from a pipe.
  const bool Restore = !Echo && tcgetattr(0, &Saved) == 0;
  if (Restore) {
    termios Quiet = Saved;
    Quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    tcsetattr(0, TCSANOW, &Quiet);
  }
  bool Ok = false;
  for (;;) {
    char C = 0;
    const ssize_t N = read(0, &C, 1);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;  // end of input: no line
    if (C == '\n') {
      Ok = true;
      break;
    }
    // Bytes past the limit are still read up to the line break, so they do not turn up as the next
    // line.
    if (Line.size() < MaxTerminalLine) Line += C;
  }
  if (Restore) {
    tcsetattr(0, TCSANOW, &Saved);
    WriteTerminal("\n");  // the line break the hidden input did not show
  }
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  return Ok;
}

void SecureZero(void* P, size_t Size) {
  if (P && Size) explicit_bzero(P, Size);
}

}  // namespace rtl
