/*
 * Opens a file for appending, writes the buffer in as many calls as that takes, and reports a
 * failed open or an exception as an errno value.
 */
#include "platform/rtl/AppendFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace rtl {

int AppendToFile(std::string_view FileName, std::string_view Bytes, bool Create) noexcept {
  try {
    // open needs a terminating zero, which a string_view need not have.
    const std::string Name(FileName);
    int Flags = O_WRONLY | O_APPEND | O_CLOEXEC;
    if (Create) Flags |= O_CREAT;
    int Fd;
    do {
      Fd = ::open(Name.c_str(), Flags, 0666);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) return errno;
    const char* P = Bytes.data();
    size_t Left = Bytes.size();
    while (Left > 0) {
      const ssize_t N = ::write(Fd, P, Left);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) break;
      P += N;
      Left -= static_cast<size_t>(N);
    }
    ::close(Fd);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

}  // namespace rtl
