/*
 * Runs the file functions (copy, move, delete, search, times, untyped and text files) on real
 * files in a fresh folder under /tmp, and checks the results mostly through the standard library.
 * Many functions take a flag that says whether a name is UTF-8 or in the system code page, and the
 * tests use both forms. The Pascal-style calls leave an error code pending until IOResult hands it
 * out and clears it, so the fixture zeroes it before and after each test. Cases that need a second
 * file system or a file size limit are skipped where the host has none.
 */
#include "Components/Lib/FileUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/tests/file_size_limit.h"
#include "platform/rtl/DateUtils.h"

using namespace FileUnit;
namespace fs = std::filesystem;

namespace {

class FileUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/fileunit_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Dir = std::string(tmpl) + "/";
    rtl::InOutRes = 0;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw for file system errors, so a failed clean-up
    // cannot break the tear-down.
    fs::remove_all(Dir, ec);
    rtl::InOutRes = 0;
  }
  static void Put(const std::string& path, const std::string& bytes) {
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // whole content is on disk before the function under test runs.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string Dir;
};

// 2020-05-06 10:20:30 as a DOS date-time.
constexpr int32_t kDosTime = static_cast<int32_t>(((40u << 9 | 5u << 5 | 6u) << 16) | (10u << 11 | 20u << 5 | 15u));

}  // namespace

// A path lies under a parent if it is the same path or goes on after a separator, without regard
// to case. So "mailbox" is not under "mail", a separator at the end of the parent changes nothing,
// and an empty parent or "." takes in relative paths. The calls without a third argument use the
// slash.
TEST(FileUnit, IsSubFolder) {
  struct Case {
    const char* parent;
    const char* sub;
    bool expected;
  } cases[] = {
      {"c:\\mail", "C:\\MAIL\\sub", true}, {"c:\\mail", "c:\\mailbox", false}, {"c:\\mail\\", "c:\\mail", true},
      {"", "anything", true},              {".", "x\\y", true},               {"c:\\mail", "c:\\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSubFolder(c.parent, c.sub, '\\'), c.expected) << c.parent << " " << c.sub;
  EXPECT_TRUE(IsSubFolder("/var/Mail", "/var/mail/a/b"));
  EXPECT_FALSE(IsSubFolder("/var/mail", "/var/mailbox"));
}

TEST_F(FileUnitTest, CopyFileKeepsContentAndTimeAndHonoursFailIfExists) {
  // The length is given because the data holds a zero byte, at which a plain C string would end:
  // four letters, the zero and 0xFF make 6.
  Put(Dir + "a", std::string("data\0\xff", 6));
  // DOS times count years from 1980 and seconds in steps of two, so kDosTime holds 40 for 2020 and
  // 15 for 30 seconds. An even second is needed for the time to come back equal.
  ASSERT_TRUE(SetFileTime(Dir + "a", kDosTime, true));
  EXPECT_TRUE(CopyFile(Dir + "a", Dir + "b", true, true));
  EXPECT_EQ(Get(Dir + "b"), std::string("data\0\xff", 6));
  EXPECT_EQ(FileAgeUTF8(Dir + "b", true), kDosTime);
  Put(Dir + "c", "old");
  EXPECT_FALSE(CopyFile(Dir + "a", Dir + "c", true, true));
  EXPECT_EQ(Get(Dir + "c"), "old");
  EXPECT_TRUE(CopyFile(Dir + "a", Dir + "c", false, true));
  EXPECT_EQ(Get(Dir + "c"), std::string("data\0\xff", 6));
  EXPECT_FALSE(CopyFile(Dir + "missing", Dir + "d", false, true));
  // A file copied onto itself is not truncated.
  EXPECT_FALSE(CopyFile(Dir + "a", Dir + "a", false, true));
  EXPECT_EQ(Get(Dir + "a").size(), 6u);
}

// With the last argument true the data first goes to the target name plus ".cpy", which is then
// moved over the target. The old target therefore stays whole until the copy is complete, and each
// failure here must leave neither a changed target nor a ".cpy" file.
TEST_F(FileUnitTest, CopyFileThroughTemporary) {
  Put(Dir + "src", "new");
  Put(Dir + "dst", "old");
  // Fail-if-exists on an existing target: nothing happens, no temporary.
  EXPECT_FALSE(CopyFile(Dir + "src", Dir + "dst", true, false, true));
  EXPECT_FALSE(fs::exists(Dir + "dst.cpy"));
  EXPECT_EQ(Get(Dir + "dst"), "old");
  // Replacing through the temporary, a stale temporary overwritten.
  Put(Dir + "dst.cpy", "stale stale stale");
  EXPECT_TRUE(CopyFile(Dir + "src", Dir + "dst", false, false, true));
  EXPECT_EQ(Get(Dir + "dst"), "new");
  EXPECT_FALSE(fs::exists(Dir + "dst.cpy"));
  // The final move fails (the target is a folder that holds a file): the
  // temporary is deleted.
  fs::create_directory(Dir + "folder");
  Put(Dir + "folder/x", "x");
  EXPECT_FALSE(CopyFile(Dir + "src", Dir + "folder", false, false, true));
  EXPECT_FALSE(fs::exists(Dir + "folder.cpy"));
  EXPECT_TRUE(fs::is_directory(Dir + "folder"));
  // The copy is cut short by a full disk: no partial temporary is left and
  // the old target stays.
  Put(Dir + "big", std::string(256 * 1024, 'b'));
  {
    // The source of 256 KiB is four times the limit, so the copy has to fail before it is
    // complete.
    TFileSizeLimit full(64 * 1024);
    if (!full.Active) GTEST_SKIP() << "no file size limit";
    EXPECT_FALSE(CopyFile(Dir + "big", Dir + "dst", false, false, true));
  }
  EXPECT_FALSE(fs::exists(Dir + "dst.cpy"));
  EXPECT_EQ(Get(Dir + "dst"), "new");
}

// Unlike MoveFile, this move treats anything at the target name as an obstacle. It returns false
// with EEXIST in errno and leaves source and target as they were.
TEST_F(FileUnitTest, MoveFileNoReplaceNeverReplaces) {
  Put(Dir + "a", "A");
  EXPECT_TRUE(MoveFileNoReplace(Dir + "a", Dir + "b", false));
  EXPECT_EQ(Get(Dir + "b"), "A");
  EXPECT_FALSE(fs::exists(Dir + "a"));
  // A file, a link (even a dangling one) or a folder at the target: both
  // stay as they were.
  Put(Dir + "c", "C");
  fs::create_symlink(Dir + "nowhere", Dir + "link");
  fs::create_directory(Dir + "folder");
  for (const std::string Target : {"b", "link", "folder"}) {
    // errno is cleared on each round, so a value left by the round before cannot satisfy the check
    // below.
    errno = 0;
    EXPECT_FALSE(MoveFileNoReplace(Dir + "c", Dir + Target, false)) << Target;
    EXPECT_EQ(errno, EEXIST) << Target;
    EXPECT_EQ(Get(Dir + "c"), "C");
  }
  EXPECT_EQ(Get(Dir + "b"), "A");
  EXPECT_TRUE(fs::is_symlink(Dir + "link"));
  EXPECT_FALSE(MoveFileNoReplace(Dir + "missing", Dir + "d", false));
  EXPECT_FALSE(fs::exists(Dir + "d"));
  // Copying through a temporary with fail-if-exists ends the same way.
  EXPECT_FALSE(CopyFile(Dir + "c", Dir + "b", true, false, true));
  EXPECT_EQ(Get(Dir + "b"), "A");
  EXPECT_FALSE(fs::exists(Dir + "b.cpy"));
  // Across file systems: copied, then the source goes.
  const std::string Other = "/dev/shm/";
  struct stat A{}, B{};
  // Different device numbers mean that a plain rename cannot work between the two folders, which
  // is what forces the way through a copy.
  if (::stat(Other.c_str(), &A) != 0 || ::stat(Dir.c_str(), &B) != 0 || A.st_dev == B.st_dev)
    GTEST_SKIP() << "no second file system";
  // This file lies outside the fixture's folder, so the tear-down does not remove it and the test
  // does so itself. The process id keeps runs at the same time apart.
  const std::string Far = Other + "fileunit_noreplace_" + std::to_string(::getpid());
  EXPECT_TRUE(MoveFileNoReplace(Dir + "c", Far, false));
  EXPECT_EQ(Get(Far), "C");
  EXPECT_FALSE(fs::exists(Dir + "c"));
  Put(Dir + "e", "E");
  EXPECT_FALSE(MoveFileNoReplace(Dir + "e", Far, false));
  EXPECT_EQ(Get(Far), "C");
  EXPECT_EQ(Get(Dir + "e"), "E");
  // The refused move across file systems must not leave its temporary beside the target either.
  EXPECT_FALSE(fs::exists(Far + ".cpy"));
  fs::remove(Far);
}

TEST_F(FileUnitTest, MoveFileReplacesTarget) {
  Put(Dir + "a", "A");
  Put(Dir + "b", "B");
  EXPECT_TRUE(MoveFile(Dir + "a", Dir + "b", false));
  EXPECT_EQ(Get(Dir + "b"), "A");
  EXPECT_FALSE(fs::exists(Dir + "a"));
  EXPECT_TRUE(MoveFileQuick(Dir + "b", Dir + "c", false));
  EXPECT_EQ(Get(Dir + "c"), "A");
  // "a" was moved away by the first call, so it serves here as a source that does not exist.
  EXPECT_FALSE(MoveFile(Dir + "a", Dir + "d", false));
}

TEST_F(FileUnitTest, MoveFileAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  char tmpl[] = "/dev/shm/fileunit_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string shm = std::string(tmpl) + "/";
  // The second folder is out of reach of the fixture's tear-down. A destructor also runs when an
  // ASSERT or GTEST_SKIP returns early, so the folder goes on those paths too.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{shm};
  struct stat a, b;
  ASSERT_EQ(::stat(shm.c_str(), &a), 0);
  ASSERT_EQ(::stat(Dir.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and " << Dir << " are one file system";
  std::string content(300000, '\0');
  // i * 31 alone would repeat every 256 bytes. Adding i / 251 makes neighbouring blocks of that
  // size differ, so a block written twice or in the wrong place shows in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 251);
  // A UTF-8 name, over an existing target; content and time arrive whole.
  Put(shm + "m\xC3\xA9.bin", content);
  ASSERT_TRUE(SetFileTime(shm + "m\xC3\xA9.bin", kDosTime, true));
  Put(Dir + "t\xC3\xA9.bin", "old");
  EXPECT_TRUE(MoveFile(shm + "m\xC3\xA9.bin", Dir + "t\xC3\xA9.bin", true));
  EXPECT_EQ(Get(Dir + "t\xC3\xA9.bin"), content);
  EXPECT_EQ(FileAgeUTF8(Dir + "t\xC3\xA9.bin", true), kDosTime);
  EXPECT_FALSE(fs::exists(shm + "m\xC3\xA9.bin"));

  // The copy fails part way (the disk fills up): the source stays, the old
  // target stays as it was, and no partial copy is left.
  Put(shm + "big", content);
  Put(Dir + "kept", "old");
  {
    // The limit of 65,536 bytes is well below the 300,000 bytes of content, so both moves run out
    // of room during the copy, one with an existing target and one without.
    TFileSizeLimit full(64 * 1024);
    if (!full.Active) GTEST_SKIP() << "cannot limit the file size";
    EXPECT_FALSE(MoveFileQuick(shm + "big", Dir + "kept", false));
    EXPECT_FALSE(MoveFile(shm + "big", Dir + "new", false));
  }
  EXPECT_EQ(Get(shm + "big"), content);
  EXPECT_EQ(Get(Dir + "kept"), "old");
  EXPECT_FALSE(fs::exists(Dir + "new"));
  // The two entries are the file moved first and "kept". Counting them finds a leftover copy under
  // any name, not just an expected one.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(Dir), fs::directory_iterator()).size(), 2u);
}

TEST_F(FileUnitTest, MoveFileReportsToPerformanceLogAtLevel6) {
  // The hook is a plain function pointer, so the lambda below cannot capture anything. The vector
  // is static for that reason, and is cleared because it would keep its lines if the test ran
  // again in the same process.
  static std::vector<std::string> lines;
  lines.clear();
  ErrorLogUnit::PerformanceLoggingProc = +[](const char* s) {
    lines.emplace_back(s);
    return true;
  };
  ErrorLogUnit::PerfLevel = 6;
  // A time is logged only when it is above the threshold, and a small rename may take 0 ms. With
  // -1 even that is reported.
  ErrorLogUnit::PerformanceThreshold = -1;
  Put(Dir + "a", "A");
  EXPECT_TRUE(MoveFile(Dir + "a", Dir + "b", false));
  // The globals are put back before the first ASSERT, which would otherwise return with the hook
  // still set for later tests.
  ErrorLogUnit::PerformanceLoggingProc = nullptr;
  ErrorLogUnit::PerfLevel = 0;
  ErrorLogUnit::PerformanceThreshold = 0;
  ASSERT_EQ(lines.size(), 1u);
  // The service name and the time come before the message, so it is searched for inside the line
  // and not at its start.
  EXPECT_NE(lines[0].find("MoveFile " + Dir + "a," + Dir + "b "), std::string::npos) << lines[0];
}

TEST_F(FileUnitTest, FilesFoldersTimesAndSizes) {
  Put(Dir + "f", "12345");
  fs::create_directory(Dir + "d");
  EXPECT_TRUE(FileExistsUTF8(Dir + "f", true));
  EXPECT_FALSE(FileExistsUTF8(Dir + "d", true));
  EXPECT_FALSE(FileExistsUTF8(Dir + "none", true));
  EXPECT_TRUE(DirectoryExists(Dir + "d", false));
  EXPECT_FALSE(DirectoryExists(Dir + "f", false));
  // The age function treats a folder as not found and gives -1, although GetFileTimeUTF8 can give
  // a folder's time when its flag is set.
  EXPECT_EQ(FileAgeUTF8(Dir + "d", true), -1);

  EXPECT_EQ(GetFileSize(Dir + "f", false), 5);
  EXPECT_EQ(GetFileSizeUTF8(Dir + "f", true), 5);
  EXPECT_EQ(GetFileSize(Dir + "none", true), -1);
  // A folder counts as size 0, which sets it apart from a missing name with -1.
  EXPECT_EQ(GetFileSize(Dir + "d", true), 0);

  ASSERT_TRUE(SetFileTime(Dir + "f", kDosTime, false));
  EXPECT_EQ(FileAgeUTF8(Dir + "f", false), kDosTime);
  EXPECT_EQ(GetFileTime(Dir + "f", true), kDosTime);
  EXPECT_EQ(GetFileTime(Dir + "f", false), kDosTime);
  // The UTF-8 form finds folders and gives 0 for nothing; the other -1.
  EXPECT_NE(GetFileTimeUTF8(Dir + "d", true), 0);
  EXPECT_EQ(GetFileTimeUTF8(Dir + "d", false), -1);
  EXPECT_EQ(GetFileTime(Dir + "none", true), 0);
  EXPECT_EQ(GetFileTime(Dir + "none", false), -1);
  // Month 0 is no DOS date; a missing file cannot be opened.
  EXPECT_FALSE(SetFileTime(Dir + "f", static_cast<int32_t>((40u << 9 | 0u << 5 | 6u) << 16), false));
  // The refused date must not have touched the file, so the time set before is still there.
  EXPECT_EQ(FileAgeUTF8(Dir + "f", false), kDosTime);
  EXPECT_FALSE(SetFileTime(Dir + "none", kDosTime, false));

  EXPECT_TRUE(CreateDirUTF8(Dir + "e", false));
  EXPECT_FALSE(CreateDirUTF8(Dir + "e", false));
  EXPECT_TRUE(RemoveDirUTF8(Dir + "e", false));
  EXPECT_TRUE(DeleteFileUTF8(Dir + "f", false));
  EXPECT_FALSE(DeleteFileUTF8(Dir + "f", false));
  EXPECT_FALSE(DeleteFileUTF8(Dir + "d", false));
}

TEST_F(FileUnitTest, CodePagePathsAndUTF8PathsNameTheSameFile) {
  // "\xE9" is e-acute in the system code page, "\xC3\xA9" in UTF-8.
  Put(Dir + "caf\xC3\xA9", "x");
  EXPECT_TRUE(FileExistsUTF8(Dir + "caf\xE9", false));
  EXPECT_TRUE(FileExistsUTF8(Dir + "caf\xC3\xA9", true));
  // A lone 0xE9 byte is not converted when the name is said to be UTF-8, so it names a file that
  // is not on disk.
  EXPECT_FALSE(FileExistsUTF8(Dir + "caf\xE9", true));

  TSearchRecUTF8 u;
  ASSERT_EQ(FindFirstUTF8(Dir + "caf*", faAnyFile, u), 0);
  EXPECT_EQ(u.Name, "caf\xC3\xA9");
  FindCloseUTF8(u);
  rtl::TSearchRec a;
  ASSERT_EQ(rtl::FindFirst(Dir + "caf*", faAnyFile, a), 0);
  // Both searches find the same directory entry. The UTF-8 one returns the name's two bytes for
  // the accented letter, this one the single byte of the code page.
  EXPECT_EQ(a.Name, "caf\xE9");
  rtl::FindClose(a);
}

TEST_F(FileUnitTest, FindFirstUTF8FiltersByAttributesAndPattern) {
  Put(Dir + "a.txt", "1");
  Put(Dir + "B.TXT", "22");
  Put(Dir + "c.log", "333");
  fs::create_directory(Dir + "sub.txt");
  // Gathers the names of one search. Any result other than 0 ends the loop, and ENOENT is the
  // normal end, not a failure. The search is closed in either case, and the names are sorted
  // because a directory has no fixed order; capitals come first in byte order.
  auto names = [&](const std::string& pattern, int attr) {
    std::vector<std::string> out;
    TSearchRecUTF8 sr;
    int r = FindFirstUTF8(Dir + pattern, attr, sr);
    while (r == 0) {
      out.push_back(sr.Name);
      r = FindNextUTF8(sr);
    }
    EXPECT_EQ(r, ENOENT);
    FindCloseUTF8(sr);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Attribute 0 leaves out folders, so "sub.txt" appears only with faAnyFile. The pattern ignores
  // case and so finds "B.TXT".
  EXPECT_EQ(names("*.txt", 0), (std::vector<std::string>{"B.TXT", "a.txt"}));
  EXPECT_EQ(names("*.txt", faAnyFile), (std::vector<std::string>{"B.TXT", "a.txt", "sub.txt"}));
  EXPECT_EQ(names("*.*", 0), (std::vector<std::string>{"B.TXT", "a.txt", "c.log"}));
  EXPECT_EQ(names("?.log", 0), (std::vector<std::string>{"c.log"}));
  TSearchRecUTF8 sr;
  EXPECT_EQ(FindFirstUTF8(Dir + "*.none", faAnyFile, sr), ENOENT);
  ASSERT_EQ(FindFirstUTF8(Dir + "c.log", faAnyFile, sr), 0);
  EXPECT_EQ(sr.Size, 3);
  EXPECT_EQ(FindSize64(sr), 3);
  EXPECT_EQ(sr.Attr & faDirectory, 0);
  EXPECT_EQ(GetSearchRecTime(sr), FileAgeUTF8(Dir + "c.log", true));
  FindCloseUTF8(sr);
  EXPECT_FALSE(sr.FindHandle);
}

// Text between two separators is a date pattern and is replaced together with them; text outside
// stays. In the fourth case hh and nn are hour and minute, so 04:05:06 gives "0405". In the last
// one the separator is the letter e, and "mmm" between two of them becomes "Dec", whose own e must
// not start another pattern.
TEST(FileUnit, FileNameTimeFormat) {
  const rtl::TDateTime when = rtl::EncodeDate(2024, 12, 3) + rtl::EncodeTime(4, 5, 6, 0);
  struct Case {
    const char* templ;
    char sep;
    const char* expected;
  } cases[] = {
      {"log%yyyymmdd%.txt", '%', "log20241203.txt"},
      {"x%yyyy%-%mm%", '%', "x2024-12"},
      {"plain.txt", '%', "plain.txt"},
      {"a% hhnn %b", '%', "a0405b"},  // blanks around the pattern go with it
      {"emmme", 'e', "Dec"},          // expanded text is not scanned again
  };
  for (const auto& c : cases) EXPECT_EQ(FileNameTimeFormat(c.templ, when, c.sep), c.expected) << c.templ;
  // FNow 0 means now: the year comes out as four digits.
  EXPECT_EQ(FileNameTimeFormat("%yyyy%", 0, '%').size(), 4u);
}

TEST_F(FileUnitTest, DeleteDirRecRemovesTreeButNotLinkTargets) {
  const std::string outside = Dir + "outside/";
  fs::create_directories(outside);
  Put(outside + "keep", "k");
  const std::string tree = Dir + "tree";
  fs::create_directories(tree + "/sub/deeper");
  Put(tree + "/a", "a");
  Put(tree + "/sub/b", "b");
  Put(tree + "/sub/deeper/c", "c");
  fs::create_directory_symlink(outside, tree + "/sub/link");
  EXPECT_TRUE(DeleteDirRec(tree, "", true, false));
  EXPECT_FALSE(fs::exists(tree));
  // The link inside the tree is removed as a link. Following it would have emptied this outside
  // folder.
  EXPECT_EQ(Get(outside + "keep"), "k");

  EXPECT_FALSE(DeleteDirRec("", "", true, false));

  // Names the system code page cannot hold are still reached without UTF8.
  fs::create_directories(tree + "/\xD0\x96/\xD0\x97");
  Put(tree + "/\xD0\x96/\xD0\x97/f", "f");
  // A slash at the end and the mask "*.*" must remove the tree just as the bare name with an empty
  // mask did above.
  EXPECT_TRUE(DeleteDirRec(tree + "/", "*.*", true, false));
  EXPECT_FALSE(fs::exists(tree));
}

TEST_F(FileUnitTest, DeleteDirRecMaskAndSubfoldersOnly) {
  const std::string tree = Dir + "t/";
  fs::create_directories(tree + "sub");
  Put(tree + "a.txt", "a");
  Put(tree + "b.dat", "b");
  Put(tree + "sub/c.dat", "c");
  // Only matching entries are visited; the folder keeps b.dat and stays.
  EXPECT_FALSE(DeleteDirRecUTF8(tree, "*.txt", true, true));
  EXPECT_FALSE(fs::exists(tree + "a.txt"));
  EXPECT_TRUE(fs::exists(tree + "b.dat"));
  EXPECT_TRUE(fs::exists(tree + "sub/c.dat"));
  // Everything inside goes, the folder itself stays.
  EXPECT_TRUE(DeleteDirRec(tree, "*.*", true, false, true));
  EXPECT_TRUE(fs::is_directory(tree));
  EXPECT_TRUE(fs::is_empty(tree));
}

TEST_F(FileUnitTest, CopyDirectoryRecCopiesMovesAndCollectsFailures) {
  const std::string src = Dir + "src/";
  const std::string dst = Dir + "dst/";
  fs::create_directories(src + "sub/deep");
  Put(src + "a", "A");
  Put(src + "sub/b", "B");
  Put(src + "sub/deep/c", "C");
  // The link is copied as a link, and only its stored target is compared, so it does not matter
  // whether the host has that file.
  fs::create_symlink("/etc/hostname", src + "link");
  EXPECT_TRUE(CopyDirectoryRec(src, dst, "", true, false, false));
  EXPECT_EQ(Get(dst + "a"), "A");
  EXPECT_EQ(Get(dst + "sub/deep/c"), "C");
  EXPECT_TRUE(fs::is_symlink(dst + "link"));
  EXPECT_EQ(fs::read_symlink(dst + "link"), "/etc/hostname");
  EXPECT_TRUE(fs::exists(src + "a"));

  // Not recursive and DontReplace: existing targets are kept.
  Put(src + "a", "A2");
  Put(src + "new", "N");
  Put(src + "sub/b", "B2");
  // Two rules are at work here: "a" keeps its old content because existing targets are not
  // replaced, and "sub/b" because subfolders are not entered.
  EXPECT_TRUE(CopyDirectoryRec(src, dst, "", false, false, false, nullptr, true));
  EXPECT_EQ(Get(dst + "a"), "A");
  EXPECT_EQ(Get(dst + "new"), "N");
  EXPECT_EQ(Get(dst + "sub/b"), "B");

  // A target that is a folder cannot take a file: logged, the walk goes on.
  fs::create_directories(dst + "sub/f/x");
  std::string log;
  Put(src + "sub/f", "F");
  Put(src + "sub/e", "E");
  // The third argument is a path below both roots, and the walk starts there. The log names the
  // failed entry with that path in front, hence "sub/f", and ends each line with CR LF.
  EXPECT_FALSE(CopyDirectoryRec(src, dst, "sub/", false, false, false, &log));
  EXPECT_EQ(Get(dst + "sub/e"), "E");
  EXPECT_EQ(log.rfind("sub/f: ", 0), 0u) << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  // The UTF-8 form reports through its result only.
  log.clear();
  EXPECT_FALSE(CopyDirectoryRecUTF8(src, dst, "sub/", false, false, true, &log));
  EXPECT_TRUE(log.empty());

  // Move into a fresh folder tree.
  const std::string moved = Dir + "moved/";
  // The fifth argument turns the copy into a move. Missing target folders are made on the way, and
  // files leave the source while its folders remain.
  EXPECT_TRUE(CopyDirectoryRec(src, moved, "", true, true, false));
  EXPECT_EQ(Get(moved + "sub/deep/c"), "C");
  EXPECT_FALSE(fs::exists(src + "sub/deep/c"));
  EXPECT_TRUE(fs::is_directory(src + "sub/deep"));  // folders themselves stay
}

TEST_F(FileUnitTest, UntypedFileOpenSizePositionAndSeek) {
  TFileRec f;
  AssignFileUTF8(f, Dir + "missing", false);
  ResetFileUTF8(f, 2, 1, false);
  EXPECT_EQ(rtl::IOResult(), ENOENT);
  EXPECT_EQ(f.Mode, rtl::fmClosed);

  for (const char* name : {"plain.bin", "\xC3\xBC.bin"}) {
    AssignFileUTF8(f, Dir + name, true);
    // The record size is 4, and counts and positions below are in records, not bytes. The 12 bytes
    // written are 3 records, and seeking to 1 lands on byte 4, where "bbbb" starts.
    RewriteFileUTF8(f, 4, true);
    ASSERT_EQ(rtl::IOResult(), 0) << name;
    int64_t n = 0;
    rtl::BlockWrite(f, "aaaabbbbcccc", 3, n);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(FileSize64(f), 3);
    EXPECT_EQ(FilePos64(f), 3);
    Seek64(f, 1);
    EXPECT_EQ(FilePos64(f), 1);
    char buf[4];
    rtl::BlockRead(f, buf, 1, n);
    EXPECT_EQ(std::string(buf, 4), "bbbb");
    rtl::CloseFile(f);
    EXPECT_EQ(rtl::IOResult(), 0);
    EXPECT_EQ(f.Mode, rtl::fmClosed);
  }
  EXPECT_EQ(Get(Dir + "\xC3\xBC.bin"), "aaaabbbbcccc");

  // Mode 1 opens for writing only, an existing file only.
  OpenFileUTF8(f, 1, 1, true);
  // The record still has the last name assigned in the loop, since closing a file does not clear
  // it; so it could be opened again without a new assignment.
  EXPECT_EQ(rtl::IOResult(), 0);
  EXPECT_EQ(f.Mode, rtl::fmOutput);
  rtl::CloseFile(f);
  AssignFileUTF8(f, Dir + "nope", true);
  // The failed open still returns 0. The error is found only through IOResult, unlike
  // OpenTextUTF8, which also returns it.
  EXPECT_EQ(OpenFileUTF8(f, 1, 1, true), 0);
  EXPECT_EQ(rtl::IOResult(), ENOENT);
  FileSize64(f);
  EXPECT_NE(rtl::IOResult(), 0);
}

TEST_F(FileUnitTest, TextFilesWriteAndReadBytesUnconverted) {
  // A mix of a single 0xE9, a UTF-8 pair and 0x80: a conversion in either direction would change
  // at least one of them.
  const std::string bytes = "caf\xE9 \xC3\xA9 \x80";
  for (const bool utf8Name : {false, true}) {
    const std::string name = Dir + (utf8Name ? "t\xC3\xA9.txt" : "t.txt");
    TTextRec t;
    AssignTextUTF8(t, name, true);
    RewriteTextUTF8(t, true);
    ASSERT_EQ(rtl::IOResult(), 0);
    SafeWriteln(t, bytes);
    SafeWrite(t, std::string(300, 'x'));  // more than one buffer
    SafeWriteln(t, "");
    SafeWrite(t, "last");
    rtl::CloseFile(t);
    ASSERT_EQ(rtl::IOResult(), 0);
    EXPECT_EQ(Get(name), bytes + "\r\n" + std::string(300, 'x') + "\r\nlast");

    AssignTextUTF8(t, name, true);
    rtl::Reset(t);
    ASSERT_EQ(rtl::IOResult(), 0);
    std::string line;
    SafeReadLn(t, line);
    EXPECT_EQ(line, bytes);
    // A limit cuts the line but still consumes all of it: 10 of the 300 characters are returned,
    // the other 290 are dropped, and the next read starts at "last".
    SafeReadLn(t, line, 10);
    EXPECT_EQ(line, std::string(10, 'x'));
    SafeReadLn(t, line);
    EXPECT_EQ(line, "last");
    EXPECT_TRUE(rtl::Eof(t));
    rtl::CloseFile(t);
  }
  // Reading a closed record raises an I/O exception and clears the error.
  TTextRec t;
  AssignTextUTF8(t, Dir + "t.txt", false);
  std::string line;
  EXPECT_THROW(SafeReadLn(t, line), rtl::EInOutError);
  EXPECT_EQ(rtl::InOutRes, 0);
  // The short-string form stops at 255 bytes.
  Put(Dir + "long.txt", std::string(400, 'y'));
  AssignTextUTF8(t, Dir + "long.txt", false);
  rtl::Reset(t);
  SafeReadLn(t, line, 1000);
  EXPECT_EQ(line.size(), 255u);
  rtl::CloseFile(t);
}

TEST_F(FileUnitTest, AppendCutsAtEndOfFileMark) {
  for (const bool utf8Name : {false, true}) {
    const std::string name = Dir + (utf8Name ? "\xC3\xA4pp.txt" : "app.txt");
    // The mark 0x1A is at offset 204, after 200 letters and "tail". Appending starts at that
    // place, so neither the mark nor "junk" is in the result.
    Put(name, std::string(200, 'a') + "tail\x1A" + "junk");
    TTextRec t;
    AssignTextUTF8(t, name, true);
    AppendUTF8(t, true);
    ASSERT_EQ(rtl::IOResult(), 0);
    SafeWrite(t, "+more");
    rtl::CloseFile(t);
    EXPECT_EQ(Get(name), std::string(200, 'a') + "tail+more");
    // Without the mark the text goes to the end.
    AppendUTF8(t, true);
    SafeWriteln(t, "!");
    rtl::CloseFile(t);
    EXPECT_EQ(Get(name), std::string(200, 'a') + "tail+more!\r\n");
  }
  TTextRec t;
  AssignTextUTF8(t, Dir + "\xC3\xA4missing", true);
  AppendUTF8(t, true);
  EXPECT_EQ(rtl::IOResult(), ENOENT);
  EXPECT_EQ(t.Mode, rtl::fmClosed);
  // This call both returns the error and leaves it pending, so IOResult has to be read as well to
  // clear it.
  EXPECT_EQ(OpenTextUTF8(t, rtl::fmInput, true), ENOENT);
  EXPECT_EQ(rtl::IOResult(), ENOENT);
}

TEST_F(FileUnitTest, WriteTextDirectFlushesTheBufferFirst) {
  TTextRec t;
  AssignTextUTF8(t, Dir + "d\xC3\xA9.txt", true);
  ASSERT_EQ(OpenTextUTF8(t, rtl::fmOutput, true), 0);
  SafeWrite(t, "buffered ");
  // The direct write goes past the text buffer. If the buffer were not flushed first, "direct"
  // would reach the file ahead of "buffered ".
  EXPECT_TRUE(WriteTextDirect(t, "direct"));
  // The file is read while the text record is still open, so the check does not depend on closing
  // to flush anything.
  EXPECT_EQ(Get(Dir + "d\xC3\xA9.txt"), "buffered direct");
  EXPECT_EQ(_TextClose(t), 0);
  EXPECT_EQ(t.Mode, rtl::fmClosed);
}
