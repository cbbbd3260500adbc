// zandrel-encipher: prints the enciphered form ("~#2...") of a database
// password, for the password field of a connection string (line 1 of
// kestrova.ini, zandrel-mkroot --groupware). The enciphered form holds only
// Base64 characters, so a password with ";" or "|" (which would split the
// connection string), spaces at either end (which the reader trims) or any
// other byte can be written there.
//
//   zandrel-encipher            reads the password from standard input
//
// The password is the first line of standard input, without its line break
// (a last line without one counts too); on a terminal it is asked for and
// not shown. It is never taken from the command line, where the process
// list would show it. Its bytes are enciphered as they are (UTF-8 stays
// UTF-8) with the database layer's password cipher and the installation's
// key (the built-in key, as the programs use it). Prints the enciphered form
// and a line break on standard output; exit code 0. Exit code 1 with a
// message on standard error for an argument, an empty or overlong password,
// or a cipher that cannot be used.

#include <cstdio>
#include <string>

#include "db/DBTypes.h"
#include "platform/rtl/Terminal.h"

namespace {

int Fail(const char* Message) {
  std::fprintf(stderr, "zandrel-encipher: %s\n", Message);
  return 1;
}

/// Clears the secrets held here when main returns.
struct TWipe {
  std::string& A;
  std::string& B;
  ~TWipe() {
    rtl::SecureZero(A.data(), A.size());
    rtl::SecureZero(B.data(), B.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1)
    return Fail(
        "usage: zandrel-encipher < FILE  (the password is read from standard input, never from the "
        "command line)");
  std::string Password, Enciphered;
  TWipe Wipe{Password, Enciphered};
  const bool Terminal = rtl::StdInIsTerminal();
  if (Terminal) rtl::WriteTerminal("Password: ");
  // False at the end of the input: a last line without a line break still
  // counts.
  rtl::ReadTerminalLine(Password, !Terminal);
  static_assert(rtl::MaxTerminalLine == 4096);
  if (Password.size() >= rtl::MaxTerminalLine) return Fail("the password is longer than 4095 bytes");
  if (Password.empty()) return Fail("no password on standard input");
  Enciphered = DBTypes::DBPassword(Password, true);
  if (Enciphered.size() <= DBTypes::kPasswordPrefix.size() || DBTypes::DBPassword(Enciphered, false) != Password)
    return Fail("the password cipher cannot be used");
  Enciphered += '\n';
  if (std::fwrite(Enciphered.data(), 1, Enciphered.size(), stdout) != Enciphered.size() || std::fflush(stdout) != 0)
    return Fail("cannot write to standard output");
  return 0;
}
