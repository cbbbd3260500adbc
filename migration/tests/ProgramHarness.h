#pragma once
// Test harness for the migration programs: a sandbox folder in which a
// program binary is installed, the test double of the API library is put at
// one of the load places, and the program is run with its console output,
// exit code and the double's call log collected. The double (fakeapi/)
// scripts the API's answers, also ones the real api.so never gives; the
// end-to-end tests (*_e2e_test.cpp) use the real api.so through
// testsupport/ServerRootFixture.h.
//
// Build definitions: KESTROVA_EXE, PELLOMAR_EXE, FAKE_API_SO (paths).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtl/Process.h"

namespace harness {

namespace fs = std::filesystem;

inline std::string ReadWhole(const fs::path& P) {
  std::ifstream In(P, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

inline void WriteWhole(const fs::path& P, const std::string& Text) {
  fs::create_directories(P.parent_path());
  std::ofstream Out(P, std::ios::binary | std::ios::trunc);
  Out << Text;
}

/// True when this process can open P for reading (so also when it runs as
/// root and P has no read permission).
inline bool CanOpenForReading(const fs::path& P) {
  const int Fd = ::open(P.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  ::close(Fd);
  return true;
}

/// Text split at LF (a final LF adds no empty line).
inline std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> Lines;
  std::string Cur;
  for (char C : Text) {
    if (C == '\n') {
      Lines.push_back(Cur);
      Cur.clear();
    } else {
      Cur += C;
    }
  }
  if (!Cur.empty()) Lines.push_back(Cur);
  return Lines;
}

/// The outcome of one program run.
struct TRun {
  int Code = -1;
  std::string Out, Err;
  std::vector<std::string> Lines() const { return SplitLines(Out); }
};

/// One temporary folder per test: <root>/srv/bin holds the program.
class TSandbox {
 public:
  explicit TSandbox(const std::string& Tag) {
    const auto* Info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string Name = std::string(Info->test_suite_name()) + "-" + Info->name();
    for (char& C : Name)
      if (C == '/') C = '_';
    Root = fs::temp_directory_path() / ("zandrel-" + Tag + "-" + std::to_string(::getpid()) + "-" + Name);
    fs::remove_all(Root);
    Bin = Root / "srv" / "bin";
    fs::create_directories(Bin);
    ScriptFile = Root / "script.txt";
    LogFile = Root / "calls.log";
    WriteWhole(ScriptFile, "");
  }
  ~TSandbox() { fs::remove_all(Root); }
  TSandbox(const TSandbox&) = delete;
  TSandbox& operator=(const TSandbox&) = delete;

  /// Copies the program into bin/ and returns its path there.
  fs::path Install(const char* Exe) {
    const fs::path Target = Bin / fs::path(Exe).filename();
    fs::copy_file(Exe, Target, fs::copy_options::overwrite_existing);
    fs::permissions(Target, fs::perms::owner_all);
    return Target;
  }
  /// Puts the API double at Rel (relative to the sandbox root), e.g.
  /// "srv/api/api.so" (the folder beside the program's).
  void PlaceAPI(const fs::path& Rel) {
    fs::create_directories((Root / Rel).parent_path());
    fs::copy_file(FAKE_API_SO, Root / Rel, fs::copy_options::overwrite_existing);
  }
  void Script(const std::string& Text) { WriteWhole(ScriptFile, Text); }

  /// Runs Exe with Args; the double reads the sandbox's script and appends
  /// to its log.
  TRun Run(const fs::path& Exe, const std::vector<std::string>& Args) {
    ::setenv("ZANDREL_FAKE_API_SCRIPT", ScriptFile.c_str(), 1);
    ::setenv("ZANDREL_FAKE_API_LOG", LogFile.c_str(), 1);
    const fs::path OutFile = Root / "stdout.txt", ErrFile = Root / "stderr.txt";
    int OutFd = ::open(OutFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    int ErrFd = ::open(ErrFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    std::vector<std::string> Argv{Exe.string()};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    rtl::TSpawnOptions Options;
    Options.StdOutFd = OutFd;
    Options.StdErrFd = ErrFd;
    Options.NullStdIn = true;
    Options.WorkingDir = Root.string();
    int Err = 0;
    TRun R;
    const int Pid = rtl::SpawnProcess(Argv, Options, Err);
    rtl::CloseFd(OutFd);
    rtl::CloseFd(ErrFd);
    EXPECT_GT(Pid, 0) << "cannot start " << Exe << ": errno " << Err;
    if (Pid > 0) {
      uint32_t Code = 0;
      EXPECT_EQ(rtl::WaitForProcess(Pid, 120000, Code), 1) << "program did not end";
      R.Code = static_cast<int>(Code);
    }
    R.Out = ReadWhole(OutFile);
    R.Err = ReadWhole(ErrFile);
    return R;
  }
  /// The calls the double recorded so far, one per line.
  std::vector<std::string> Calls() const { return SplitLines(ReadWhole(LogFile)); }
  void ClearCalls() { fs::remove(LogFile); }

  fs::path Root, Bin, ScriptFile, LogFile;
};

/// Calls whose text starts with Prefix.
inline std::vector<std::string> CallsStartingWith(const std::vector<std::string>& Calls, const std::string& Prefix) {
  std::vector<std::string> R;
  for (const auto& C : Calls)
    if (C.rfind(Prefix, 0) == 0) R.push_back(C);
  return R;
}

/// How the double's log writes a text ("\" "|" CR LF escaped).
inline std::string LogEscape(const std::string& S) {
  std::string R;
  for (char C : S) {
    if (C == '\\') R += "\\\\";
    else if (C == '|') R += "\\|";
    else if (C == '\r') R += "\\r";
    else if (C == '\n') R += "\\n";
    else R += C;
  }
  return R;
}

}  // namespace harness
