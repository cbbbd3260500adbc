#pragma once
// Runs a tool of a test (a program, python3 with a script) to its end and
// collects what it printed.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/rtl/Process.h"

namespace testsupport {

/// Runs Argv (program first) and returns its exit code; its output goes to
/// Output when given (standard output and error together).
inline int RunTool(const std::vector<std::string>& Argv, std::string* Output = nullptr) {
  // (A file of each run's own: tools run at once from threads of one test,
  // such as the two ends of a call, would truncate and remove each other's.)
  static std::atomic<unsigned> Runs{0};
  const std::filesystem::path Out = std::filesystem::temp_directory_path() /
                                    ("zandrel-tool-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(Runs.fetch_add(1)) + ".txt");
  int Fd = ::open(Out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  rtl::TSpawnOptions Options;
  Options.StdOutFd = Fd;
  Options.StdErrFd = Fd;
  Options.NullStdIn = true;
  int Err = 0;
  const int Pid = rtl::SpawnProcess(Argv, Options, Err);
  rtl::CloseFd(Fd);
  uint32_t Code = 255;
  if (Pid > 0 && rtl::WaitForProcess(Pid, 120000, Code) != 1) Code = 254;
  if (Output) {
    std::FILE* F = std::fopen(Out.c_str(), "rb");
    Output->clear();
    if (F) {
      char Buf[4096];
      size_t N;
      while ((N = std::fread(Buf, 1, sizeof Buf, F)) > 0) Output->append(Buf, N);
      std::fclose(F);
    }
  }
  std::filesystem::remove(Out);
  return static_cast<int>(Code);
}

}  // namespace testsupport
