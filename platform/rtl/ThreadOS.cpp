/*
 * Wraps the kernel calls for thread ids and nice values and hands errno back as a result.
 * Priorities change sign on the way in and out, because a lower nice value means more urgent: nice
 * 5 reads as -5.
 */
#include "platform/rtl/ThreadOS.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rtl {

uint32_t OSCurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// On Linux the first thread's kernel id equals the process id, which OSIsMainThread relies on.
uint32_t OSMainThreadId() { return static_cast<uint32_t>(::getpid()); }

bool OSIsMainThread() { return OSCurrentThreadId() == OSMainThreadId(); }

int OSGetThreadPriority(uint32_t Tid, int& Priority) {
  // -1 is also a valid nice value, so an error shows in errno alone, which must be cleared first.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(Tid));
  if (nice == -1 && errno != 0) return errno;
  Priority = -nice;
  return 0;
}

int OSSetThreadPriority(uint32_t Tid, int Priority) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(Tid), -Priority) != 0) return errno;
  return 0;
}

std::string OSErrorMessage(int ErrorCode) {
  char buf[256];
  buf[0] = '\0';
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = ::strerror_r(ErrorCode, buf, sizeof buf);
  return text ? std::string(text) : std::string();
}

}  // namespace rtl
