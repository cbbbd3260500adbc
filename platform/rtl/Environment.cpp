/*
 * Copies the environ array, up to its closing null pointer, into strings.
 */
#include "platform/rtl/Environment.h"

extern char** environ;

namespace rtl {

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> Entries;
  for (char** E = environ; E && *E; ++E) Entries.emplace_back(*E);
  return Entries;
}

}  // namespace rtl
