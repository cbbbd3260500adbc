#pragma once
// Test support: the test program started again as child processes, each
// running one test of its own (selected by a filter) with environment
// settings added or replaced and, when given, in a working folder of the
// test's choosing, so that a test can make several processes work on the
// same files at once, or run code in a process started with settings of its
// own. The child test skips itself without its setting.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

using TEnvironmentSettings = std::vector<std::pair<std::string, std::string>>;

/// Starts Count copies of the running test program with
/// "--gtest_filter=" + Test, the environment with Settings in place
/// (replacing variables of the same name) and, when WorkFolder is not
/// empty, that working folder. Returns their process ids (fewer when a
/// start failed).
inline std::vector<pid_t> StartSelfChildren(int Count, const std::string& Test, const TEnvironmentSettings& Settings,
                                            const std::string& WorkFolder = {}) {
  std::vector<std::string> Env;
  for (char** E = environ; *E; ++E) {
    const std::string Entry(*E);
    bool Replaced = false;
    for (const auto& [Name, Value] : Settings) Replaced |= Entry.rfind(Name + "=", 0) == 0;
    if (!Replaced) Env.push_back(Entry);
  }
  for (const auto& [Name, Value] : Settings) Env.push_back(Name + "=" + Value);
  std::vector<char*> EnvP;
  for (std::string& E : Env) EnvP.push_back(E.data());
  EnvP.push_back(nullptr);
  std::error_code EC;
  std::string Program = std::filesystem::read_symlink("/proc/self/exe", EC).string();
  std::string Filter = "--gtest_filter=" + Test;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  if (!WorkFolder.empty()) posix_spawn_file_actions_addchdir_np(&Actions, WorkFolder.c_str());
  std::vector<pid_t> Children;
  for (int C = 0; C < Count; ++C) {
    char* Argv[] = {Program.data(), Filter.data(), nullptr};
    pid_t Pid = -1;
    if (::posix_spawn(&Pid, Program.c_str(), &Actions, nullptr, Argv, EnvP.data()) == 0) Children.push_back(Pid);
  }
  posix_spawn_file_actions_destroy(&Actions);
  return Children;
}

/// Start barrier of the children, in a folder both sides know: a child
/// calls `ChildReadyWaitForGo` (marks itself ready, then waits up to 20 s
/// for the start file), the parent `GoWhenChildrenReady` (waits up to 20 s
/// for Count ready marks, then writes the start file), so that the
/// children's work overlaps.
inline void ChildReadyWaitForGo(const std::string& Folder) {
  namespace fs = std::filesystem;
  std::ofstream(Folder + "ready." + std::to_string(::getpid())) << "1";
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(Folder + "go") && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
inline void GoWhenChildrenReady(const std::string& Folder, int Count) {
  namespace fs = std::filesystem;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    int Ready = 0;
    std::error_code EC;
    for (auto& E : fs::directory_iterator(Folder, EC))
      if (E.path().filename().string().rfind("ready.", 0) == 0) ++Ready;
    if (Ready >= Count || std::chrono::steady_clock::now() >= Deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::ofstream(Folder + "go") << "1";
}

/// Waits for every child; true when each ended with exit code 0.
inline bool WaitSelfChildren(const std::vector<pid_t>& Children) {
  bool All = true;
  for (pid_t Pid : Children) {
    int Status = -1;
    if (::waitpid(Pid, &Status, 0) != Pid || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) All = false;
  }
  return All;
}

}  // namespace testsupport
