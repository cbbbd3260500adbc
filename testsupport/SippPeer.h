#pragma once
// What the SIP tests need to run sipp beside the server: whether it is
// installed, a loopback port free for both UDP and TCP (sipp binds both
// kinds, and a port that a connection of an earlier test left in TIME_WAIT
// is not free for TCP), and sipp run on such a port, in the foreground or
// in the background.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/FreePort.h"
#include "testsupport/RunTool.h"
#include "testsupport/UdpTestPeer.h"

namespace testsupport {

inline bool HaveSipp() {
  static const bool Have = std::system("command -v sipp >/dev/null 2>&1") == 0;
  return Have;
}

/// A port of 127.0.0.1 free for UDP and for TCP; 0 when none was found.
inline uint16_t FreeUdpTcpPort() { return FreeLoopbackPort(true); }

/// Whether UDP Port of 127.0.0.1 is held (binding it fails), within MS ms;
/// Ended, when given, stops the wait early once it is set.
inline bool WaitUdpBound(uint16_t Port, int MS = 10000, const std::atomic<bool>* Ended = nullptr) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MS);
  while (std::chrono::steady_clock::now() < Deadline && !(Ended && *Ended)) {
    if (!LoopbackPortFree(SOCK_DGRAM, Port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

/// Whether a sipp run ended because it could not bind its own port: another
/// program took it between its choice and sipp's start (with many tests at
/// once, every UDP client takes some free port of the same range).
inline bool SippCouldNotBind(int Code, const std::string& Output) {
  return Code != 0 && Output.find("Unable to bind main socket") != std::string::npos;
}

/// The command line of a sipp run: "sipp", Argv, then "-p" Port.
inline std::vector<std::string> SippCommand(const std::vector<std::string>& Argv, uint16_t Port) {
  std::vector<std::string> Run{"sipp"};
  Run.insert(Run.end(), Argv.begin(), Argv.end());
  Run.insert(Run.end(), {"-p", std::to_string(Port)});
  return Run;
}

/// Runs sipp with Argv (its options, without "sipp" and the local port)
/// and "-p" Port to its end and answers its exit code; Port 0 is chosen
/// free. A run that could not bind the port runs again on another free
/// one (up to five times), and Port says the one it ran on.
inline int RunSipp(const std::vector<std::string>& Argv, std::string* Output, uint16_t& Port) {
  std::string Own;
  std::string& Out = Output ? *Output : Own;
  int Code = -1;
  for (int Try = 0; Try < 5; ++Try) {
    if (Try > 0 || Port == 0) Port = FreeUdpTcpPort();
    Code = RunTool(SippCommand(Argv, Port), &Out);
    if (!SippCouldNotBind(Code, Out)) break;
  }
  return Code;
}

/// Starts sipp in the background, a thread put into Threads (the caller
/// joins it), with Argv (its options, without "sipp" and the local port)
/// and "-p" a free port; its exit code and output go to Code and Output when
/// it ends. Answers the port once sipp holds it (UDP); a sipp that ended
/// before (it could not bind the port) starts again on another one, up to
/// five times. 0 when no run came up within WaitMS.
inline uint16_t StartSipp(std::vector<std::thread>& Threads, const std::vector<std::string>& Argv, int& Code,
                          std::string& Output, int WaitMS = 10000) {
  for (int Try = 0; Try < 5; ++Try) {
    const uint16_t Port = FreeUdpTcpPort();
    auto Ended = std::make_shared<std::atomic<bool>>(false);
    Threads.emplace_back([Run = SippCommand(Argv, Port), Ended, &Code, &Output] {
      Code = RunTool(Run, &Output);
      *Ended = true;
    });
    // (Held and still running: a port that another program took keeps its
    // sipp only for the moment it takes to fail.)
    if (WaitUdpBound(Port, WaitMS, Ended.get())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!*Ended) return Port;
    }
    if (!*Ended) return 0;  // neither up nor ended: the caller's checks fail on it
    Threads.back().join();
    Threads.pop_back();
    if (!SippCouldNotBind(Code, Output)) return 0;
  }
  return 0;
}

}  // namespace testsupport
