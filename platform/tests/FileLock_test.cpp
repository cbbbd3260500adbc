// Lock files that hold a small shared state: read and rewritten whole under
// the lock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/rtl/FileLock.h"

namespace {

namespace fs = std::filesystem;

TEST(FileLockState, RewriteReplacesTheWholeContent) {
  const fs::path File = fs::temp_directory_path() / ("zandrel-lockstate-" + std::to_string(::getpid()));
  fs::remove(File);
  const int H = rtl::LockFileOpenReadWrite(File.string());
  ASSERT_GE(H, 0);
  ASSERT_TRUE(rtl::LockFileLock(H, true));
  char Buf[32];
  EXPECT_EQ(rtl::LockFileRead(H, Buf, sizeof Buf), 0);  // created empty
  ASSERT_TRUE(rtl::LockFileRewrite(H, "5d9124fa 1040\n"));
  ASSERT_TRUE(rtl::LockFileRewrite(H, "x"));  // shorter: the rest goes
  EXPECT_EQ(std::string(Buf, static_cast<size_t>(rtl::LockFileRead(H, Buf, sizeof Buf))), "x");
  rtl::LockFileUnlock(H);
  rtl::LockFileClose(H);
  // A second handle sees what the first wrote.
  const int H2 = rtl::LockFileOpenReadWrite(File.string());
  EXPECT_EQ(rtl::LockFileRead(H2, Buf, sizeof Buf), 1);
  rtl::LockFileClose(H2);
  EXPECT_EQ(rtl::LockFileRead(-1, Buf, sizeof Buf), -1);
  EXPECT_FALSE(rtl::LockFileRewrite(-1, "x"));
  fs::remove(File);
}

}  // namespace
