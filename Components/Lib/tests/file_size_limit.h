#pragma once
// Test helper: a disk that fills up. While a TFileSizeLimit lives, no file
// of this process may grow beyond Bytes: a write past it is cut short and
// the next one fails with EFBIG (SIGXFSZ is ignored meanwhile). Works for
// every user, root included, and on every file system.

#include <signal.h>
#include <sys/resource.h>

class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t Bytes) {
    getrlimit(RLIMIT_FSIZE, &Old);
    OldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit New = Old;
    New.rlim_cur = Bytes;
    Active = setrlimit(RLIMIT_FSIZE, &New) == 0;
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &Old);
    signal(SIGXFSZ, OldHandler);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
  /// False when the limit could not be set (the test should then skip).
  bool Active = false;

 private:
  rlimit Old{};
  sighandler_t OldHandler = SIG_DFL;
};
