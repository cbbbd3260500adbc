#pragma once
// A peer written in Python for tests: a script of testsupport/ run by the
// system's python3 (the one Debian's python3-* packages belong to) that
// prints "PORT <n>" once it listens and serves until its standard input
// closes. Every wait is bounded; the child is always stopped (stdin closed,
// then terminated, then killed) when the peer goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

/// The interpreter that sees Debian's python3 packages.
inline std::string SystemPython() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

/// The lines (line ends taken off) that SystemPython() Script prints when
/// run with Args, each argument quoted for the shell; none when it cannot
/// be started.
inline std::vector<std::string> PythonOutputLines(const std::string& Script, const std::vector<std::string>& Args) {
  auto Quoted = [](const std::string& S) {
    std::string Q = "'";
    for (const char c : S) Q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return Q + "'";
  };
  std::string Cmd = SystemPython() + " " + Quoted(Script);
  for (const auto& A : Args) Cmd += " " + Quoted(A);
  std::vector<std::string> Lines;
  std::FILE* P = ::popen(Cmd.c_str(), "r");
  if (!P) return Lines;
  std::string L;
  char Buf[8192];
  while (std::fgets(Buf, sizeof Buf, P)) {
    L += Buf;
    if (L.empty() || L.back() != '\n') continue;
    while (!L.empty() && (L.back() == '\n' || L.back() == '\r')) L.pop_back();
    Lines.push_back(L);
    L.clear();
  }
  if (!L.empty()) Lines.push_back(L);
  ::pclose(P);
  return Lines;
}

/// The folder of the test support scripts in this checkout.
inline std::string TestSupportFolder() {
  return (std::filesystem::path(__FILE__).parent_path()).string() + "/";
}

class TPythonPeer {
 public:
  /// Runs SystemPython() Script Args...; waits up to 30 s for "PORT <n>".
  TPythonPeer(const std::string& Script, const std::vector<std::string>& Args) {
    int In[2], Out[2];
    if (::pipe(In) != 0) return;
    if (::pipe(Out) != 0) {
      ::close(In[0]);
      ::close(In[1]);
      return;
    }
    posix_spawn_file_actions_t A;
    posix_spawn_file_actions_init(&A);
    posix_spawn_file_actions_adddup2(&A, In[0], 0);
    posix_spawn_file_actions_adddup2(&A, Out[1], 1);
    posix_spawn_file_actions_addclose(&A, In[1]);
    posix_spawn_file_actions_addclose(&A, Out[0]);
    std::vector<std::string> Argv = {SystemPython(), Script};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    std::vector<char*> P;
    for (auto& S : Argv) P.push_back(S.data());
    P.push_back(nullptr);
    const int Rc = posix_spawnp(&FPid, Argv[0].c_str(), &A, nullptr, P.data(), environ);
    posix_spawn_file_actions_destroy(&A);
    ::close(In[0]);
    ::close(Out[1]);
    FIn = In[1];
    FOut = Out[0];
    if (Rc != 0) {
      FPid = 0;
      return;
    }
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string Got;
    while (std::chrono::steady_clock::now() < Deadline && Got.find('\n') == std::string::npos) {
      pollfd Q{FOut, POLLIN, 0};
      if (::poll(&Q, 1, 100) != 1) continue;
      char Buf[256];
      const ssize_t N = ::read(FOut, Buf, sizeof Buf);
      if (N <= 0) break;
      Got.append(Buf, static_cast<std::size_t>(N));
    }
    if (Got.rfind("PORT ", 0) == 0) FPort = static_cast<uint16_t>(std::stoi(Got.substr(5)));
  }
  ~TPythonPeer() { Stop(); }
  TPythonPeer(const TPythonPeer&) = delete;
  TPythonPeer& operator=(const TPythonPeer&) = delete;

  bool Ok() const { return FPort != 0; }
  uint16_t Port() const { return FPort; }
  std::string Entry() const { return "127.0.0.1:" + std::to_string(FPort); }

  void Stop() {
    if (FIn >= 0) ::close(FIn);
    FIn = -1;
    if (FPid > 0) {
      bool Done = false;
      for (int I = 0; I < 250 && !Done; ++I) {  // at most 5 s, then terminated
        Done = ::waitpid(FPid, nullptr, WNOHANG) == FPid;
        if (!Done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!Done) {
        ::kill(FPid, SIGTERM);
        for (int I = 0; I < 100 && !Done; ++I) {
          Done = ::waitpid(FPid, nullptr, WNOHANG) == FPid;
          if (!Done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      if (!Done) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
      }
      FPid = 0;
    }
    if (FOut >= 0) ::close(FOut);
    FOut = -1;
  }

 private:
  pid_t FPid = 0;
  int FIn = -1, FOut = -1;
  uint16_t FPort = 0;
};

}  // namespace testsupport
