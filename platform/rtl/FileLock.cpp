#include "platform/rtl/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace rtl {

namespace {

/// Attempts made by `LockFileTryCreate` when the file keeps being replaced
/// under it; each one can only fail that way when another holder just
/// released the lock.
constexpr int MaxReplaceRetries = 100;

}  // namespace

int LockFileOpen(std::string_view FileName) {
  const std::string Name(FileName);
  int Handle;
  do {
    Handle = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (Handle < 0 && errno == EINTR);
  return Handle;
}

int LockFileOpenReadWrite(std::string_view FileName) {
  const std::string Name(FileName);
  int Handle;
  do {
    Handle = ::open(Name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (Handle < 0 && errno == EINTR);
  return Handle;
}

long LockFileRead(int Handle, char* Buffer, unsigned long Size) {
  if (Handle < 0) return -1;
  unsigned long Done = 0;
  while (Done < Size) {
    const ssize_t N = ::pread(Handle, Buffer + Done, Size - Done, static_cast<off_t>(Done));
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return -1;
    if (N == 0) break;
    Done += static_cast<unsigned long>(N);
  }
  return static_cast<long>(Done);
}

bool LockFileRewrite(int Handle, std::string_view Data) {
  if (Handle < 0) return false;
  size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t N = ::pwrite(Handle, Data.data() + Done, Data.size() - Done, static_cast<off_t>(Done));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Done += static_cast<size_t>(N);
  }
  return ::ftruncate(Handle, static_cast<off_t>(Data.size())) == 0;
}

bool LockFileLock(int Handle, bool Wait) {
  if (Handle < 0) return false;
  int R;
  do {
    R = ::flock(Handle, Wait ? LOCK_EX : (LOCK_EX | LOCK_NB));
  } while (R != 0 && errno == EINTR);
  return R == 0;
}

void LockFileUnlock(int Handle) {
  if (Handle >= 0) ::flock(Handle, LOCK_UN);
}

void LockFileClose(int Handle) {
  if (Handle >= 0) ::close(Handle);
}

int LockFileTryCreate(std::string_view FileName) {
  const std::string Name(FileName);
  for (int Attempt = 0; Attempt < MaxReplaceRetries; ++Attempt) {
    const int Handle = LockFileOpen(Name);
    if (Handle < 0) return -1;
    if (!LockFileLock(Handle, false)) {
      ::close(Handle);
      return -1;
    }
    // The holder before us deletes the file while holding its lock; when we
    // locked such a deleted file (or one replaced since), start over.
    struct stat Held {}, OnDisk {};
    if (::fstat(Handle, &Held) == 0 && ::stat(Name.c_str(), &OnDisk) == 0 &&
        Held.st_dev == OnDisk.st_dev && Held.st_ino == OnDisk.st_ino) {
      if (::ftruncate(Handle, 0) != 0) {
        // An unemptied lock file still works as a lock.
      }
      return Handle;
    }
    ::close(Handle);
  }
  return -1;
}

void LockFileRelease(int Handle, std::string_view FileName) {
  if (Handle < 0) return;
  ::unlink(std::string(FileName).c_str());
  ::close(Handle);
}

}  // namespace rtl
