#pragma once
// A GSM modem for tests: testsupport/sms_modem_sim.py on the far end of a
// pseudo-terminal pair that socat makes in a temporary folder. The driver
// opens `Device()`; the test steers the modem and reads what it received
// through `Control` (see the script for its control lines: store, mode, pin,
// commands, sent, stored). Every wait is bounded; the modem and socat are
// stopped when the peer goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/PythonPeer.h"

namespace testsupport {

class TModemTestPeer {
 public:
  TModemTestPeer() {
    const char* Tmp = std::getenv("TMPDIR");
    std::string Tmpl = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/zandrel-modem-XXXXXX";
    if (!::mkdtemp(Tmpl.data())) return;
    FFolder = Tmpl;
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
    std::vector<std::string> Argv = {SystemPython(), TestSupportFolder() + "sms_modem_sim.py", FFolder};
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
    const std::string Ready = ReadLine(30000);
    if (Ready.rfind("READY ", 0) == 0) FDevice = Ready.substr(6);
  }
  ~TModemTestPeer() { Stop(); }
  TModemTestPeer(const TModemTestPeer&) = delete;
  TModemTestPeer& operator=(const TModemTestPeer&) = delete;

  bool Ok() const { return !FDevice.empty(); }
  /// The path the driver opens (a symbolic link to the pseudo-terminal).
  const std::string& Device() const { return FDevice; }

  /// Sends one control line and answers the modem's one-line answer (empty
  /// after 10 s without one).
  std::string Control(const std::string& Line) {
    if (FIn < 0) return {};
    const std::string L = Line + "\n";
    if (::write(FIn, L.data(), L.size()) != static_cast<ssize_t>(L.size())) return {};
    return ReadLine(10000);
  }

  void Stop() {
    if (FIn >= 0) {
      const char Quit[] = "quit\n";
      [[maybe_unused]] auto N = ::write(FIn, Quit, sizeof Quit - 1);
      ::close(FIn);
    }
    FIn = -1;
    if (FPid > 0) {
      bool Done = false;
      for (int I = 0; I < 250 && !Done; ++I) {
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
    if (!FFolder.empty()) {
      std::error_code E;
      std::filesystem::remove_all(FFolder, E);
      FFolder.clear();
    }
  }

 private:
  std::string ReadLine(int TimeoutMs) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (FBuffered.find('\n') == std::string::npos) {
      const auto Left =
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
      if (Left <= 0 || FOut < 0) return {};
      pollfd Q{FOut, POLLIN, 0};
      if (::poll(&Q, 1, static_cast<int>(Left)) != 1) continue;
      char Buf[4096];
      const ssize_t N = ::read(FOut, Buf, sizeof Buf);
      if (N <= 0) return {};
      FBuffered.append(Buf, static_cast<size_t>(N));
    }
    const size_t Nl = FBuffered.find('\n');
    std::string Line = FBuffered.substr(0, Nl);
    FBuffered.erase(0, Nl + 1);
    return Line;
  }

  pid_t FPid = 0;
  int FIn = -1, FOut = -1;
  std::string FFolder, FDevice, FBuffered;
};

}  // namespace testsupport
