/*
 * Reads a secret from a file, makes one from random bytes when the file is absent, and replaces
 * private files whole. Both public functions write a temporary file in the target's folder and
 * sync it before it gets its final name, so a reader of that name does not meet half-written
 * content. They differ in the last step: creating a secret uses link, which refuses a name that
 * exists, while WritePrivateFile uses rename, which replaces it.
 */
#include "platform/rtl/SecretFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace rtl {

namespace {

bool ReadSecret(const std::string& Name, std::string& Secret) {
  Secret.clear();
  const int Fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0) return false;
  // One byte above the limit: a longer file fills the buffer and is refused, while one of exactly
  // 4096 bytes is still accepted.
  char Buf[SecretFileReadMax + 1];
  size_t Got = 0;
  while (Got < sizeof Buf) {
    const ssize_t N = ::read(Fd, Buf + Got, sizeof Buf - Got);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Got += static_cast<size_t>(N);
  }
  ::close(Fd);
  if (Got == 0 || Got > SecretFileReadMax) return false;
  Secret.assign(Buf, Got);
  return true;
}

bool RandomHex(std::string& Out) {
  unsigned char Raw[SecretFileRandomBytes];
  size_t Got = 0;
  while (Got < sizeof Raw) {
    const ssize_t N = ::getrandom(Raw + Got, sizeof Raw - Got, 0);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Got += static_cast<size_t>(N);
  }
  static const char Digits[] = "0123456789abcdef";
  Out.clear();
  // Two digits per byte, high half first: 0xA7 becomes "a7", so 32 bytes give 64 characters.
  for (unsigned char C : Raw) {
    Out += Digits[C >> 4];
    Out += Digits[C & 15];
  }
  return true;
}

bool WriteAll(int Fd, std::string_view Data) {
  size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t N = ::write(Fd, Data.data() + Done, Data.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Done += static_cast<size_t>(N);
  }
  return true;
}

/// Writes Content into a new file of mode 0600 beside Name, named with Tag.
/// Its name, or empty (nothing left behind) when it cannot be written.
std::string WriteTempPrivate(const std::string& Name, std::string_view Content, std::string_view Tag) {
  const std::string Temp = Name + "." + std::to_string(::getpid()) + "." + std::string(Tag.substr(0, 8)) + ".tmp";
  const int Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Fd < 0) return {};
  // The umask can take bits away from the mode given to open, so fchmod sets 0600 exactly.
  bool Ok = ::fchmod(Fd, 0600) == 0 && WriteAll(Fd, Content) && ::fsync(Fd) == 0;
  // Close runs whatever came before, and its own failure counts too, as a late write error may
  // show up there.
  Ok = ::close(Fd) == 0 && Ok;
  if (Ok) return Temp;
  ::unlink(Temp.c_str());
  return {};
}

}  // namespace

bool ReadOrCreateSecretFile(std::string_view FileName, std::string& Secret) {
  const std::string Name(FileName);
  if (Name.empty()) return false;
  if (ReadSecret(Name, Secret)) return true;
  if (errno != ENOENT && ::access(Name.c_str(), F_OK) == 0) return false;  // there, but unreadable
  std::string Fresh;
  if (!RandomHex(Fresh)) return false;
  // Written whole under a name of its own, then linked into place: the
  // first link wins, and a loser reads the winner's secret.
  const std::string Temp = WriteTempPrivate(Name, Fresh, Fresh);
  if (Temp.empty()) return false;
  bool Ok = true;
  if (::link(Temp.c_str(), Name.c_str()) != 0 && errno != EEXIST) Ok = false;
  ::unlink(Temp.c_str());
  if (!Ok) return false;
  return ReadSecret(Name, Secret);
}

bool WritePrivateFile(std::string_view FileName, std::string_view Content) {
  const std::string Name(FileName);
  if (Name.empty()) return false;
  std::string Tag;
  if (!RandomHex(Tag)) return false;
  const std::string Temp = WriteTempPrivate(Name, Content, Tag);
  if (Temp.empty()) return false;
  if (::rename(Temp.c_str(), Name.c_str()) == 0) return true;
  ::unlink(Temp.c_str());
  return false;
}

}  // namespace rtl
