/*
 * Answers two questions about the host, one from the environment and one from statvfs, keeping no
 * state and reporting failure by a fallback value.
 */
#include "platform/rtl/SystemInfo.h"

#include <sys/statvfs.h>

#include <cstdlib>

namespace rtl {

std::string TempFolder() {
  const char* Env = std::getenv("TMPDIR");
  if (Env && *Env) return Env;
  return "/tmp";
}

int64_t DiskTotalBytes(const std::string& OSPathName) {
  struct statvfs S {};
  if (OSPathName.empty() || statvfs(OSPathName.c_str(), &S) != 0) return 0;
  // f_blocks counts units of f_frsize, not of f_bsize: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<int64_t>(S.f_blocks) * static_cast<int64_t>(S.f_frsize);
}

}  // namespace rtl
