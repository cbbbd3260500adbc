/*
 * Exercises the SystemUnit helpers against real files, real child processes and fixed tables:
 * loading and saving, exact block transfers, path and version text, program launching, date
 * conversion, bandwidth charging and command-line parsing. File tests work in a temporary folder
 * of their own, made before the test body and removed after it. Most cases check the returned
 * result together with a second channel, such as an error flag, an exit code or the pending I/O
 * result, because a helper can return empty text both for success and for failure. Tests that
 * change process-wide state (time zone, current folder, tick source, job hook) put it back
 * themselves.
 */
#include "Components/Lib/SystemUnit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/tests/file_size_limit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/DynLib.h"
#include "platform/rtl/Process.h"
#include "platform/rtl/Ticks.h"

namespace fs = std::filesystem;
using namespace SystemUnit;

namespace {

// Dir ends with a slash, so Write, Read and Exists join names by plain concatenation, and a test
// can pass Dir + name straight to the function it tests.
class SystemUnitFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char Tmpl[] = "/tmp/sysunit_XXXXXX";
    ASSERT_NE(mkdtemp(Tmpl), nullptr);
    Dir = std::string(Tmpl) + "/";
  }
  void TearDown() override {
    std::error_code Ec;
    // Gives the owner full rights on the top folder before removing it, since entries cannot be
    // deleted from a folder without write permission. Errors go into Ec, so a failed cleanup does
    // not throw out of TearDown.
    fs::permissions(Dir, fs::perms::owner_all, Ec);
    fs::remove_all(Dir, Ec);
  }
  void Write(const std::string& Name, const std::string& Bytes) {
    std::ofstream(Dir + Name, std::ios::binary) << Bytes;
  }
  // A file that cannot be opened reads as empty text, the same as an empty file, so tests that
  // care about the difference also call Exists.
  std::string Read(const std::string& Name) {
    std::ifstream In(Dir + Name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& Name) { return fs::exists(Dir + Name); }
  std::string Dir;
};

TEST_F(SystemUnitFiles, LoadFileToStringReportsEveryOutcome) {
  Write("bom", "\xEF\xBB\xBF");
  Write("bomtext", "\xEF\xBB\xBFkey=value\r\n");
  Write("empty", "");
  bool Err = false;
  // The flags after the name are: delete the file after reading, treat the name as UTF-8, strip a
  // leading byte order mark. A file holding just the mark therefore gives empty text with Err
  // false, while a missing file gives the same empty text with Err true.
  EXPECT_EQ(LoadFileToString(Dir + "bom", false, false, true, &Err), "");
  EXPECT_FALSE(Err);
  EXPECT_EQ(LoadFileToString(Dir + "bom", false, false, false, &Err), "\xEF\xBB\xBF");
  EXPECT_EQ(LoadFileToUTF8String(Dir + "bomtext", false, true, true, &Err), "key=value\r\n");
  EXPECT_EQ(LoadFileToString(Dir + "empty", false, false, false, &Err), "");
  EXPECT_FALSE(Err);
  EXPECT_EQ(LoadFileToString(Dir + "missing", false, false, false, &Err), "");
  EXPECT_TRUE(Err);
  EXPECT_EQ(LoadFileToString("", false, false, false, &Err), "");
  EXPECT_TRUE(Err);
  // A folder opens but cannot be read.
  EXPECT_EQ(LoadFileToString(Dir, false, false, false, &Err), "");
  EXPECT_TRUE(Err);
}

TEST_F(SystemUnitFiles, LoadFileToStringReadsLargeBinaryFilesAndDeletesOnRequest) {
  // Three full chunks plus 17 bytes make the reader cross chunk boundaries and finish on a partial
  // chunk. The fill pattern runs through all 256 byte values, because 7 is odd, so zero bytes and
  // line ends inside the data must survive too.
  std::string Big(3 * BlockChunkSize + 17, '\0');
  for (size_t I = 0; I < Big.size(); ++I) Big[I] = static_cast<char>(I * 7);
  Write("big.bin", Big);
  // Starts as true so that the check below proves a successful load clears the flag.
  bool Err = true;
  EXPECT_EQ(LoadFileToString(Dir + "big.bin", true, false, false, &Err), Big);
  EXPECT_FALSE(Err);
  EXPECT_FALSE(Exists("big.bin"));
  // UTF-8 and system code page names reach the same file.
  Write("caf\xC3\xA9.csv", "a;b");
  // The same letter is the two bytes C3 A9 in UTF-8 and the single byte E9 in the system code
  // page. The third argument chooses how the name is decoded.
  EXPECT_EQ(LoadFileToString(Dir + "caf\xC3\xA9.csv", false, true), "a;b");
  EXPECT_EQ(LoadFileToString(Dir + "caf\xE9.csv", false, false), "a;b");
}

TEST_F(SystemUnitFiles, SaveStringToFileModes) {
  EXPECT_FALSE(SaveStringToFile("x", ""));
  // Missing folders are created.
  EXPECT_TRUE(SaveStringToFile("one", Dir + "a/b/c/f.txt"));
  EXPECT_EQ(Read("a/b/c/f.txt"), "one");
  // The third argument is DeleteIfEmpty and the fourth appends; without the fourth, a save
  // replaces the whole content, as the next save shows.
  EXPECT_TRUE(SaveStringToFile("+two", Dir + "a/b/c/f.txt", false, true));
  EXPECT_EQ(Read("a/b/c/f.txt"), "one+two");
  EXPECT_TRUE(SaveStringToFile("new", Dir + "a/b/c/f.txt"));
  EXPECT_EQ(Read("a/b/c/f.txt"), "new");
  // Empty text: an empty file, or with DeleteIfEmpty no file at all.
  EXPECT_TRUE(SaveStringToFile("", Dir + "a/b/c/f.txt"));
  EXPECT_TRUE(Exists("a/b/c/f.txt"));
  EXPECT_EQ(Read("a/b/c/f.txt"), "");
  EXPECT_TRUE(SaveStringToFile("", Dir + "a/b/c/f.txt", true));
  EXPECT_FALSE(Exists("a/b/c/f.txt"));
  // With DeleteIfEmpty the result tells whether a file was deleted, so a second call, with nothing
  // left to delete, returns false.
  EXPECT_FALSE(SaveStringToFile("", Dir + "a/b/c/f.txt", true));
}

TEST_F(SystemUnitFiles, SafeSaveLeavesNoTemporary) {
  // The safe mode writes to the target name plus ".tmpmvx" and then moves that file over the
  // target. A leftover with longer content must be replaced completely: if it were not truncated,
  // its tail would follow "fresh".
  Write("cfg.tmpmvx", "stale content from an earlier run");
  EXPECT_TRUE(SaveStringToFile("fresh", Dir + "cfg", false, false, false, true));
  EXPECT_EQ(Read("cfg"), "fresh");
  EXPECT_FALSE(Exists("cfg.tmpmvx"));
  // The move fails when the target is a non-empty folder.
  fs::create_directories(Dir + "busy/inner");
  EXPECT_FALSE(SaveStringToFile("data", Dir + "busy", false, false, false, true));
  EXPECT_FALSE(Exists("busy.tmpmvx"));
  EXPECT_TRUE(fs::is_directory(Dir + "busy"));
}

TEST_F(SystemUnitFiles, SafeSaveKeepsTheOldFileWhenTheWriteFails) {
  const std::string Name = "caf\xC3\xA9.cfg";  // a UTF-8 name
  Write(Name, "old settings");
  // 200000 bytes against a limit of 65536, so the write starts normally and fails part way, not at
  // the opening of the file.
  const std::string Big(200000, 's');
  {
    // The disk fills up part way through the write.
    TFileSizeLimit Full(64 * 1024);
    if (!Full.Active) GTEST_SKIP() << "cannot limit the file size";
    EXPECT_FALSE(SaveStringToFile(Big, Dir + Name, false, false, true, true));
    EXPECT_EQ(Read(Name), "old settings");
    EXPECT_FALSE(Exists(Name + ".tmpmvx"));
    // Without Safe the same failure leaves a cut file: the fault is real.
    EXPECT_FALSE(SaveStringToFile(Big, Dir + "plain.cfg", false, false, true, false));
  }
  EXPECT_EQ(fs::file_size(Dir + "plain.cfg"), 64u * 1024u);
  // The temporary cannot be created (a folder holds its name): the old file
  // stays too, and the folder is not touched.
  fs::create_directories(Dir + Name + ".tmpmvx/inner");
  EXPECT_FALSE(SaveStringToFile("new", Dir + Name, false, false, true, true));
  EXPECT_EQ(Read(Name), "old settings");
  EXPECT_TRUE(fs::is_directory(Dir + Name + ".tmpmvx/inner"));
  // None of the failures may leave an I/O error pending, or the next unrelated file operation that
  // checks the result would report it as its own.
  EXPECT_EQ(IOResultKeep(), 0);
}

TEST_F(SystemUnitFiles, SaveWherePathCannotExistFails) {
  // "plain" is an ordinary file, so no folder can be created under that name. Each save mode has
  // to fail without damaging the file.
  Write("plain", "p");
  EXPECT_FALSE(SaveStringToFile("x", Dir + "plain/f"));
  EXPECT_FALSE(SaveStringToFile("x", Dir + "plain/sub/f", false, false, false, true));
  EXPECT_FALSE(SaveStringToFile("x", Dir + "plain/f", false, true));
  EXPECT_EQ(Read("plain"), "p");
  EXPECT_EQ(SystemUnit::IOResultKeep(), 0);
}

TEST_F(SystemUnitFiles, SaveIntoUnwritableFolderFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  fs::create_directories(Dir + "ro");
  // Read and execute without write: the folder can be listed and entered, but nothing can be
  // created in it.
  fs::permissions(Dir + "ro", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(SaveStringToFile("x", Dir + "ro/f"));
  EXPECT_FALSE(SaveStringToFile("x", Dir + "ro/f", false, false, false, true));
  EXPECT_FALSE(SaveStringToFile("x", Dir + "ro/sub/f"));
  EXPECT_EQ(SystemUnit::IOResultKeep(), 0);
}

TEST_F(SystemUnitFiles, BlockRoutinesCountAndRaise) {
  Write("b", std::string(10, 'z'));
  rtl::TFileRec F;
  FileUnit::AssignFileUTF8(F, Dir + "b", false);
  // The second argument is the open mode (0 reads, 1 writes, 2 does both) and the third is the
  // record size. A record size of 1 makes the block counts and seek positions below plain bytes.
  FileUnit::ResetFileUTF8(F, 2, 1, false);
  ASSERT_EQ(IOResultKeep(), 0);
  char Buf[32];
  int32_t Got = 0;
  EXPECT_EQ(BlockReadSafe(F, Buf, int32_t(4), Got), 4);
  int64_t Got64 = 0;
  // Only 6 of the 10 bytes remain after the first read of 4. The overload with a result parameter
  // reports such a short read through it and does not raise.
  BlockReadSafe(F, Buf, int64_t(20), Got64);
  EXPECT_EQ(Got64, 6);
  FileUnit::Seek64(F, 0);
  try {
    // Without a result parameter the count is a demand: 11 bytes from a 10-byte file raise error
    // 100.
    BlockReadSafe(F, Buf, uint32_t(11));
    ADD_FAILURE() << "no exception";
  } catch (const rtl::EInOutError& E) {
    EXPECT_EQ(E.ErrorCode, 100);
    EXPECT_EQ(E.Message(), "Read beyond end of file");
  }
  // Position 10 is the end of the file, so the three bytes are appended. The explicit seek is
  // needed because the failed read has moved the position.
  FileUnit::Seek64(F, 10);
  BlockWriteSafe(F, "abc", int32_t(3));
  rtl::CloseFile(F);
  EXPECT_EQ(Read("b"), "zzzzzzzzzzabc");
  // A file opened for reading only: the system error is raised.
  rtl::TFileRec R;
  FileUnit::AssignFileUTF8(R, Dir + "b", false);
  FileUnit::ResetFileUTF8(R, 0, 1, false);
  ASSERT_EQ(IOResultKeep(), 0);
  EXPECT_THROW(BlockWriteSafe(R, "abc", int32_t(3)), rtl::EInOutError);
  // Raising the exception also consumes the pending error, so a caller that catches it need not
  // clear the I/O result.
  EXPECT_EQ(IOResultKeep(), 0);
}

TEST(SystemUnitBlocks, ExactWriteToFullDiskRaisesDiskFull) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  rtl::TFileRec F;
  FileUnit::AssignFileUTF8(F, "/dev/full", false);
  FileUnit::ResetFileUTF8(F, 1, 1, false);
  ASSERT_EQ(IOResultKeep(), 0);
  // /dev/full answers ENOSPC: a system error with its own number.
  try {
    BlockWriteSafe(F, "abc", uint64_t(3));
    ADD_FAILURE() << "no exception";
  } catch (const rtl::EInOutError& E) {
    EXPECT_NE(E.ErrorCode, 0);
  }
  rtl::CloseFile(F);
  // Clears whatever error the close may leave, so that it cannot leak into a later test.
  IOResultReset();
}

TEST(SystemUnitPaths, RemoveDoublePathDelimAndFormatDirectory) {
  // A run of slashes at the start shrinks to two, which keeps a network path recognisable, while
  // runs further on shrink to one. A single leading slash stays single.
  EXPECT_EQ(RemoveDoublePathDelim("////srv//share///x"), "//srv/share/x");
  EXPECT_EQ(RemoveDoublePathDelim("a//b///c/"), "a/b/c/");
  EXPECT_EQ(RemoveDoublePathDelim("/a"), "/a");
  // Last asks for a trailing delimiter or its removal, Slash turns backslashes into slashes, and
  // Remove collapses doubled delimiters. A backslash at the end already counts as a delimiter, so
  // "a//b\" gains nothing. Empty text stays empty even with Last, since a lone "/" would mean the
  // root folder.
  struct Case {
    const char* Dir;
    bool Last, Slash, Remove;
    const char* Want;
  } Cases[] = {
      {"c:\\a\\\\b", false, true, true, "c:/a/b"},
      {"c:\\a\\\\b", true, true, true, "c:/a/b/"},
      {"mail", true, false, true, "mail/"},
      {"mail/", false, false, true, "mail"},
      {"a//b\\", true, false, false, "a//b\\"},
      {"a//b", true, false, true, "a/b/"},
      {"", true, true, true, ""},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(FormatDirectory(C.Dir, C.Last, C.Slash, false, C.Remove), C.Want) << C.Dir;
  // Here Slash is false and the fourth argument is true, and that argument converts the backslash
  // by itself.
  EXPECT_EQ(FormatDirectory("x\\y", true, false, true, true), "x/y/");
}

TEST(SystemUnitPaths, IsFullPath) {
  EXPECT_TRUE(IsFullPath("/etc"));
  EXPECT_TRUE(IsFullPath("\\x"));
  // A drive letter and colon are enough, even with no delimiter after them.
  EXPECT_TRUE(IsFullPath("c:x"));
  EXPECT_FALSE(IsFullPath("mail/x"));
  EXPECT_FALSE(IsFullPath(""));
}

TEST_F(SystemUnitFiles, CheckDirCreatesTheChain) {
  EXPECT_TRUE(CheckDir(Dir));
  EXPECT_TRUE(CheckDir(Dir + "x/y//z/"));
  EXPECT_TRUE(fs::is_directory(Dir + "x/y/z"));
  Write("file", "f");
  EXPECT_FALSE(CheckDir(Dir + "file/sub"));
  EXPECT_FALSE(CheckDir(""));
  // A relative path is created below the current folder.
  const fs::path Old = fs::current_path();
  fs::current_path(Dir);
  EXPECT_TRUE(CheckDir("rel/a"));
  fs::current_path(Old);
  EXPECT_TRUE(fs::is_directory(Dir + "rel/a"));
}

// Want is true when Have is at least Require, so equal versions pass. With NB the suffix counts:
// "11.0.0 RC3" is below "11.0.0", and a bracketed number ranks below rc, which ranks below beta.
// Without NB the RC suffix is ignored and the same pair compares as equal, but a dash number such
// as "-2" still counts.
TEST(SystemUnitVersions, CompareVersionTable) {
  struct Case {
    const char* Have;
    const char* Require;
    bool NB, Want;
  } Cases[] = {
      {"11.0.1", "11.0.0", false, true},
      {"11.0.0", "11.0.1", false, false},
      {"11.0.0 RC2", "11.0.0 RC3", true, false},
      {"11.0.0 RC3", "11.0.0 RC2", true, true},
      {"11.0.0", "11.0.0 RC3", true, true},
      {"11.0.0 RC3", "11.0.0", true, false},
      {"11.0.0 RC3", "11.0.0", false, true},
      {"11.0.50", "11.0.42", false, true},
      {"11.0.42", "11.0.50", false, false},
      {"11.0.3-2", "11.0.3-1", false, true},
      {"11.0.3-1", "11.0.3-2", false, false},
      {"10.99.99", "11", false, false},
      {"11.0.0 rc1", "11.0.0 (1234)", true, true},
      {"11.0.0 (1234)", "11.0.0 rc1", true, false},
      {"11.0.0 (1235)", "11.0.0 (1234)", true, true},
      {"11.0.0 (1233)", "11.0.0 (1234)", true, false},
      {"11.0.0 beta", "11.0.0 rc1", true, true},
      {"11.0.0 rc1", "11.0.0 beta", true, false},
      {"", "", false, true},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(CompareVersion(C.Have, C.Require, C.NB), C.Want) << C.Have << " vs " << C.Require;
  // Letter case does not matter, but the marker must follow a version: "rc1" alone is not
  // accepted.
  EXPECT_TRUE(IsRcVersion("11.0 Rc2"));
  EXPECT_FALSE(IsRcVersion("11.0 beta"));
  EXPECT_FALSE(IsRcVersion("rc1"));
}

// ---- Processes --------------------------------------------------------------

TEST(SystemUnitProcesses, ExecuteModalExitCodesAndFailures) {
  // The return value says whether the program was started; how it ended is in Code. A program that
  // cannot be started gives false and INFINITE, which cannot be confused with a real exit code of
  // 0.
  uint32_t Code = 0;
  EXPECT_TRUE(ExecuteModal("/bin/sh -c \"exit 3\"", Code));
  EXPECT_EQ(Code, 3u);
  // Arguments are passed as they are: no shell sees ";".
  EXPECT_TRUE(ExecuteModal("/bin/sh -c \"exit $#\" x a;b c", Code));
  EXPECT_EQ(Code, 2u);
  // Credentials are not supported: the program runs as the current user.
  EXPECT_TRUE(ExecuteModal("/bin/sh -c \"exit 4\"|user;domain;secret", Code));
  EXPECT_EQ(Code, 4u);
  Code = 0;
  EXPECT_FALSE(ExecuteModal("/nonexistent/program", Code));
  EXPECT_EQ(Code, INFINITE);
  EXPECT_FALSE(ExecuteModal("   ", Code));
  EXPECT_FALSE(ExecuteModal("true", Code, 0, INFINITE, false, false, nullptr, "/nonexistent/dir"));
  // "etc" is a relative name, so the exit code 9 appears only if the child really started in "/".
  EXPECT_TRUE(ExecuteModal("/bin/sh -c \"test -d etc && exit 9\"", Code, 0, INFINITE, false, false,
                           nullptr, "/"));
  EXPECT_EQ(Code, 9u);
}

// True while Pid names a process (a zombie would still count).
bool ProcessExists(uint32_t Pid) { return ::kill(static_cast<pid_t>(Pid), 0) == 0 || errno != ESRCH; }

TEST(SystemUnitProcesses, ExecuteModalTimeOutAndNoModal) {
  uint32_t Code = 0;
  TProcessInformation Timed;
  // The fourth argument is the wait limit in milliseconds. Running into it still returns true,
  // because the program did start; only Code shows that it did not finish by itself.
  EXPECT_TRUE(ExecuteModal("sleep 30", Code, 0, 100, false, false, &Timed));
  EXPECT_EQ(Code, INFINITE);  // no exit code: not reported as 0
  EXPECT_FALSE(ProcessExists(Timed.dwProcessId));  // killed and reaped
  // A child that ends in time gives its own code, also 0.
  EXPECT_TRUE(ExecuteModal("true", Code, 0, 10000));
  EXPECT_EQ(Code, 0u);
  TProcessInformation PI;
  EXPECT_TRUE(ExecuteModal("/bin/sh -c \"exit 5\"", Code, 0, INFINITE, true, false, &PI));
  EXPECT_EQ(Code, INFINITE);
  ASSERT_GT(PI.hProcess, 0);
  uint32_t Exit = 0;
  // In the no-wait mode ExecuteModal returns at once with INFINITE as the code, so the caller has
  // to collect the child through hProcess. The result 1 means that it ended, and Exit receives its
  // status.
  EXPECT_EQ(rtl::WaitForProcess(PI.hProcess, INFINITE, Exit), 1);
  EXPECT_EQ(Exit, 5u);
}

TEST(SystemUnitProcesses, ExecuteModalAddsToTheHostsJob) {
  // Static, so the lambda can write to it without a capture.
  static int32_t Seen = 0;
  SystemUnit_GlobalJobObject = [](int32_t Pid) { Seen = Pid; };
  uint32_t Code = 0;
  TProcessInformation PI;
  EXPECT_TRUE(ExecuteModal("true", Code, 0, INFINITE, false, true, &PI));
  // The hook is global: left in place, it would be called for children started by later tests.
  SystemUnit_GlobalJobObject = nullptr;
  EXPECT_EQ(Seen, PI.hProcess);
}

TEST(SystemUnitProcesses, ExecuteModalOutputCollectsEverything) {
  uint32_t Code = 99;
  AnsiString Out;
  EXPECT_TRUE(ExecuteModalOutput(
      "/bin/sh -c \"i=0; while [ $i -lt 800 ]; do echo line$i; i=$((i+1)); done; echo err >&2; exit 7\"",
      Code, 0, Out));
  std::string Want;
  for (int I = 0; I < 800; ++I) Want += "line" + std::to_string(I) + "\n";
  Want += "err\n";
  // The 800 lines take 60 + 630 + 5600 bytes and "err" adds 4, together 6294, so the output cannot
  // fit in a single 2048-byte read.
  EXPECT_GT(Want.size(), 2048u);
  EXPECT_EQ(Out, Want);
  EXPECT_EQ(Code, 7u);
  // Standard input is empty, not the caller's.
  EXPECT_TRUE(ExecuteModalOutput("cat", Code, 0, Out));
  EXPECT_EQ(Out, "");
  EXPECT_EQ(Code, 0u);
  Out = "old";
  EXPECT_FALSE(ExecuteModalOutput("/nonexistent/program", Code, 0, Out));
  EXPECT_EQ(Out, "");
}

TEST(SystemUnitProcesses, ExecuteArgvOutputPassesEachArgumentWhole) {
  uint32_t Code = 99;
  AnsiString Out;
  // The "sh" after the script becomes $0, so the loop prints the five arguments that follow it.
  // The empty one must still give "[]", and the quotes, the substitution and the line break must
  // arrive untouched.
  const std::vector<AnsiString> Argv = {"/bin/sh", "-c", "for a; do echo \"[$a]\"; done; echo err >&2; exit 4", "sh",
                                        "two words", "it's \"q\"", "$(id); `id`", "", "a\r\nb"};
  EXPECT_TRUE(ExecuteArgvOutput(Argv, Code, Out, 60000));
  EXPECT_EQ(Out, "[two words]\n[it's \"q\"]\n[$(id); `id`]\n[]\n[a\r\nb]\n") << "standard error is not collected";
  EXPECT_EQ(Code, 4u);
  // The time limit stops a program that does not end; the output cap
  // stops one that writes without end.
  const uint64_t Start = rtl::GetTickCount64();
  EXPECT_TRUE(ExecuteArgvOutput({"/bin/sleep", "30"}, Code, Out, 300));
  // The margin is wide enough for a slow machine yet well below the 30 seconds the child would
  // sleep if the limit did nothing.
  EXPECT_LT(rtl::GetTickCount64() - Start, 20000u);
  EXPECT_EQ(Code, TerminatedExitCode);
  // The last argument caps the output. The result is cut to exactly 10000 bytes, and the code is
  // the same as for a time-out.
  EXPECT_TRUE(ExecuteArgvOutput({"/usr/bin/yes"}, Code, Out, 60000, 10000));
  EXPECT_EQ(Out.size(), 10000u);
  EXPECT_EQ(Code, TerminatedExitCode);
  EXPECT_FALSE(ExecuteArgvOutput({}, Code, Out, 1000));
  EXPECT_FALSE(ExecuteArgvOutput({"/nonexistent/program"}, Code, Out, 1000));
}

TEST(SystemUnitProcesses, ExecuteModalOutputCollectsMoreThanAPipeHolds) {
  // Far more than the 64 KiB a pipe buffers, on standard output and error.
  auto Seq = [](int N) {
    std::string S;
    for (int I = 1; I <= N; ++I) S += std::to_string(I) + "\n";
    return S;
  };
  uint32_t Code = 99;
  AnsiString Out;
  EXPECT_TRUE(ExecuteModalOutput("/bin/sh -c \"seq 1 40000; seq 1 3000 >&2; exit 3\"", Code, 0, Out));
  // Seq(40000) is 228894 bytes and Seq(3000) is 13893, together 242787. The output has to be read
  // while the child runs, since a child facing a full pipe blocks and would never exit.
  const std::string Want = Seq(40000) + Seq(3000);
  ASSERT_GT(Want.size(), 3u * 65536u);
  EXPECT_EQ(Out.size(), Want.size());
  // Compared as a boolean so that a mismatch does not print two texts of over 200 KB.
  EXPECT_TRUE(Out == Want);
  EXPECT_EQ(Code, 3u);
  // The same under a generous time limit that is respected.
  EXPECT_TRUE(ExecuteModalOutput("seq 1 40000", Code, 0, Out, 60000, false, {}, false, true));
  EXPECT_TRUE(Out == Seq(40000));
  EXPECT_EQ(Code, 0u);
}

TEST(SystemUnitProcesses, ExecuteModalOutputStopsAtWaitWithRespectWait) {
  uint32_t Code = 0;
  AnsiString Out;
  // The last argument makes the 300 ms limit binding. Output received before the limit is kept, so
  // "early" is returned although the child is stopped during its sleep.
  EXPECT_TRUE(ExecuteModalOutput("/bin/sh -c \"echo early; sleep 5; echo late\"", Code, 0, Out, 300,
                                 false, {}, false, true));
  EXPECT_EQ(Out, "early\n");
  // A child stopped at the time limit has no exit code: not 0.
  EXPECT_EQ(Code, INFINITE);
}

TEST(SystemUnitProcesses, LogonAndPrivilegesAreNotSupported) {
  EXPECT_FALSE(IsLogonUser("user", "", "pass"));
  EXPECT_FALSE(SetPrivilege("SeBackupPrivilege", true));
}

TEST(SystemUnitProcesses, LoadSmartLibraryFindsLibrariesBesideTheProgram) {
  void* H = LoadSmartLibrary("regex.dll");  // the program's folder, ".dll" as ".so"
  ASSERT_NE(H, nullptr);
  EXPECT_NE(rtl::GetProcAddress(H, "recomp"), nullptr);
  rtl::FreeLibrary(H);
  EXPECT_EQ(LoadSmartLibrary("no_such_library.dll"), nullptr);
  EXPECT_EQ(LoadSmartLibrary(""), nullptr);
}

// ---- Folders and names ----------------------------------------------------------

TEST(SystemUnitFolders, SystemPaths) {
  const std::string Temp = GetWindowsTempPath();
  ASSERT_FALSE(Temp.empty());
  EXPECT_EQ(Temp.back(), '/');
  EXPECT_TRUE(fs::is_directory(Temp));
  EXPECT_EQ(GetWindowsPath(true), "");
  EXPECT_EQ(GetWindowsSystemPath(false), rtl::ProgramFolder());
  EXPECT_EQ(GetSysPath(spCSIDL, true, true, 26), "");
  EXPECT_GT(GetDiskTotal("/"), 0);
  EXPECT_GT(GetDiskTotal(""), 0);
  EXPECT_EQ(GetDiskTotal("/nonexistent/folder"), 0);
}

TEST(SystemUnitFolders, GetDomainNameAndFormatFileName) {
  // The scheme, the credentials and everything from the first slash on are dropped, while the port
  // stays. Text without "://" gives an empty result and is not taken for a host.
  EXPECT_EQ(GetDomainName("https://user:pw@mail.example.com:8443/a/b?c"), "mail.example.com:8443");
  EXPECT_EQ(GetDomainName("http://host"), "host");
  EXPECT_EQ(GetDomainName("mail.example.com/x"), "");
  EXPECT_EQ(FormatFileName("a/b\\c", true), "a\\b\\c");
  EXPECT_EQ(FormatFileName("a/b\\c", false), "a/b/c");
}

// ---- Dates and times --------------------------------------------------------------

TEST(SystemUnitTimes, JulianDayNumbers) {
  const TDateTime Epoch = rtl::EncodeDate(1970, 1, 1);
  EXPECT_EQ(GregorianToJD(Epoch), 2440588);
  EXPECT_EQ(JDToGregorian(2440588), Epoch);
  // Zero stands for "no date" in both directions, and day numbers below the valid range also give
  // 0.
  EXPECT_EQ(GregorianToJD(0), 0);
  EXPECT_EQ(JDToGregorian(0), 0);
  EXPECT_EQ(JDToGregorian(-5000000), 0);
  // 1900 and 2023 have no 29 February, 2000 and 2024 do. Stepping three days on from 28 February
  // crosses the month end in each year, and the day number must rise by exactly one each time.
  for (int Year : {1900, 2000, 2023, 2024}) {
    const TDateTime Feb28 = rtl::EncodeDate(Year, 2, 28);
    int32_t Last = GregorianToJD(Feb28);
    for (int Step = 1; Step <= 3; ++Step) {
      const int32_t Jd = GregorianToJD(Feb28 + Step);
      EXPECT_EQ(Jd, Last + 1) << Year;
      EXPECT_EQ(JDToGregorian(Jd), Feb28 + Step) << Year;
      Last = Jd;
    }
  }
}

class SystemUnitZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* Old = std::getenv("TZ");
    HadTZ = Old != nullptr;
    if (Old) OldTZ = Old;
    // A rule written out in full, so no installed zone data is needed. POSIX counts the offset
    // westwards, so CET-1 is one hour ahead of UTC; summer time adds another hour from the last
    // Sunday of March to the last Sunday of October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (HadTZ)
      setenv("TZ", OldTZ.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool HadTZ = false;
  std::string OldTZ;
};

TEST_F(SystemUnitZone, UnixTimeConversionsUseTheLocalZone) {
  const TDateTime Winter = rtl::EncodeDate(2014, 1, 17) + rtl::EncodeTime(12, 0, 0, 0);
  const TDateTime Summer = rtl::EncodeDate(2014, 7, 1) + rtl::EncodeTime(12, 0, 0, 0);
  EXPECT_EQ(DateTimeToUnixTime(Winter), 1389956400u);  // 11:00 UTC
  EXPECT_EQ(DateTimeToUnixTime(Summer), 1404208800u);  // 10:00 UTC
  // The date-time is a floating-point count of days, so the comparison allows 1e-9 of a day, which
  // is less than a tenth of a millisecond.
  EXPECT_NEAR(UnixTimeToDateTime(1389956400u), Winter, 1e-9);
  EXPECT_NEAR(UnixTimeToDateTimeSafe(1404208800u), Summer, 1e-9);
  EXPECT_EQ(DateTimeToUnixTime(0), 0u);
  EXPECT_EQ(UnixTimeToDateTime(0), 0);
  EXPECT_EQ(DateTimeToUnixTime(rtl::EncodeDate(1960, 1, 1)), 0u);
  // DOS date-times are local: 2014-01-17 12:00:00.
  const int32_t Dos = ((2014 - 1980) << 25) | (1 << 21) | (17 << 16) | (12 << 11);
  EXPECT_EQ(FileDateToUnixTime(Dos), 1389956400u);
  EXPECT_EQ(FileDateToUnixTimeSafe(Dos), 1389956400u);
  EXPECT_EQ(FileDateToDateTimeSafe(Dos), Winter);
  // Month 13 fits into its four bits but is no month. The plain conversion raises, while the Safe
  // variants turn it into 0, as they do for an empty value.
  const int32_t BadMonth = ((2014 - 1980) << 25) | (13 << 21) | (1 << 16);
  EXPECT_THROW(FileDateToUnixTime(BadMonth), rtl::EConvertError);
  EXPECT_EQ(FileDateToUnixTimeSafe(BadMonth), 0u);
  EXPECT_EQ(FileDateToUnixTimeSafe(0), 0u);
  EXPECT_EQ(FileDateToDateTimeSafe(BadMonth), 0);
  EXPECT_EQ(FileDateToDateTimeSafe(0), 0);
}

TEST(SystemUnitTimes, MyStrToDate) {
  const TDateTime Want = rtl::EncodeDate(2014, 1, 17);
  // The separators may be missing in whole or in part, and a time after the date is ignored, so
  // each form gives midnight of the same day.
  for (const char* S : {"2014/01/17", "2014/1/17 10:00", "20140117", "2014-01-17 17:00", "2014/0117"})
    EXPECT_EQ(MyStrToDate(S), Want) << S;
  for (const char* S : {"2014/13/01", "", "abc", "0000-01-01", "2014-02-30"})
    EXPECT_EQ(MyStrToDate(S), 0) << S;
}

// A hand-set clock that stands still during a call. The steps below are therefore arranged so that
// no wait is due.
uint64_t FakeTick = 0;
uint64_t FakeTickSource() { return FakeTick; }

TEST(SystemUnitBandwidth, ChargesEachTransferToTheNext) {
  FakeTick = 10000;
  const rtl::TTickSource Old = rtl::SetTickSource(FakeTickSource);
  TBandWidthInfo Info;
  // With Max at 1000 per second each byte costs one millisecond: 500 bytes at tick 10000 move Next
  // to 10500. The second call comes at 10600, after that point, so its 1999 are counted from the
  // current tick and not from the old Next.
  Info.Max = 1000;
  LimitBandwidth(500, Info);  // first call: no wait
  EXPECT_EQ(Info.Next, 10500u);
  FakeTick = 10600;  // the charge has passed: no wait
  LimitBandwidth(1999, Info);
  EXPECT_EQ(Info.Next, 10600u + 1999u);
  // With the default Max there is no limit, and Next is not touched.
  TBandWidthInfo Off;
  LimitBandwidth(500, Off);
  EXPECT_EQ(Off.Next, 0u);
  rtl::SetTickSource(Old);
}

// ---- Command line -----------------------------------------------------------------

TEST(SystemUnitCommandLine, ParametersFollowTheQuotingRules) {
  // Quotes group text and may begin inside a word, so x"y z  "end is one parameter with its inner
  // blanks kept. The lone "" is skipped and not counted, which leaves three parameters.
  const char* Line = "prog  \"a b\"c \"\"  x\"y z  \"end rest";
  EXPECT_EQ(GetParamCount(Line), 3);
  EXPECT_EQ(GetParamStr(1, Line), "a bc");
  EXPECT_EQ(GetParamStr(2, Line), "xy z  end");
  EXPECT_EQ(GetParamStr(3, Line), "rest");
  EXPECT_EQ(GetParamStr(4, Line), "");
  EXPECT_EQ(GetParamStr(-1, Line), "");
  // Parameter 0 is the real path of the running program, not the first word of the given line.
  EXPECT_EQ(GetParamStr(0, Line), rtl::ProgramFileName());
  EXPECT_EQ(GetParamStr(1, "p \"open quote runs on"), "open quote runs on");
  AnsiString P;
  // Control characters separate parameters just as blanks do. The returned pointer stands directly
  // behind the parameter, with the next blank still unread, so it can be passed in again.
  const char* Rest = GetParamPChar("\t\x01 one two", P);
  EXPECT_EQ(P, "one");
  EXPECT_STREQ(Rest, " two");
  EXPECT_EQ(GetParamCount(""), 0);
}

TEST(SystemUnitCommandLine, FindCmdLineSwitchValue) {
  // A switch starts with one or two dashes or slashes, and its value follows "=" or is the next
  // parameter. Only the first "=" splits, so "//db=a=b" gives "a=b". The whole name must match:
  // "-dbx", "-d" and a bare "db" do not count.
  struct Case {
    const char* Line;
    bool CaseSensitive, Found;
    const char* Value;
  } Cases[] = {
      {"p -db=x", false, true, "x"},
      {"p /DB x", false, true, "x"},
      {"p --db=x", false, true, "x"},
      {"p //db=a=b", false, true, "a=b"},
      {"p /DB x", true, false, ""},
      {"p -db", false, true, ""},
      {"p -dbx=1 db -d", false, false, ""},
      {"p -other=1 \"-db=a b\"", false, true, "a b"},
  };
  for (const Case& C : Cases) {
    // Preset so that the cases expecting an empty value prove that old content is cleared.
    AnsiString Value = "stale";
    EXPECT_EQ(FindCmdLineSwitchValue("db", Value, C.CaseSensitive, C.Line), C.Found) << C.Line;
    EXPECT_EQ(Value, C.Value) << C.Line;
  }
  // Without P the process's own command line is searched.
  AnsiString Value;
  EXPECT_FALSE(FindCmdLineSwitchValue("no-such-switch-here", Value));
  EXPECT_EQ(GetParamStr(GetParamCount() + 1), "");
}

TEST(SystemUnitMisc, StartUpAndSmallHelpers) {
  InitSystemUnit();
  EXPECT_FALSE(IsWindowsNT);
  EXPECT_TRUE(IsMultiThread);
  void* P = std::malloc(16);
  // The pointer is passed by reference, so the caller's variable itself becomes null and cannot be
  // freed twice by accident.
  FreeMemAndNil(P);
  EXPECT_EQ(P, nullptr);
  EXPECT_TRUE(IOResultReset());
  EXPECT_EQ(IOResultKeep(), 0);
}

}  // namespace
