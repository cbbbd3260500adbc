// Calls per second: sipp's built-in UAC placing calls (INVITE, 180, 200,
// ACK, BYE, 200) through the server, which follows each in the call table
// and routes it to a sipp UAS, beside the same UAC calling the UAS
// directly. Each iteration places a batch of calls; the rate is calls per
// second of wall time. Packet log off, call log on.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/StructureUnit.h"
#include "testsupport/RunTool.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/SIPTestPhones.h"
#include "testsupport/TLSTestPeer.h"
#include "testsupport/UdpTestPeer.h"

namespace {

constexpr int kCalls = 1000;

uint16_t FreeUdp() {
  const int U = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const uint16_t P = testsupport::BindLoopback(U, false);
  close(U);
  return P;
}

/// Places kCalls calls from a UAC to Target; true when all succeeded.
bool RunUac(const std::string& Target) {
  std::string Out;
  return testsupport::RunTool({"sipp", Target, "-sn", "uac", "-s", "svc", "-i", "127.0.0.1", "-p",
                               std::to_string(FreeUdp()), "-m", std::to_string(kCalls), "-r", "5000", "-l", "100",
                               "-timeout", "60s", "-timeout_error", "-nostdin", "-d", "0"},
                              &Out) == 0;
}

void Run(benchmark::State& State, bool ThroughServer) {
  if (std::system("command -v sipp >/dev/null 2>&1") != 0) {
    State.SkipWithError("sipp is not installed");
    return;
  }
  const auto Folder = std::filesystem::temp_directory_path() / ("bench-sipcalls-" + std::to_string(::getpid()));
  testsupport::TSIPTestHostOptions Options;
  Options.TCP = false;
  Options.Logging = StructureUnit::ltNo;
  testsupport::TSIPTestHost Host(Folder.string(), Options);
  StructureUnit::MailServer.SIPRTPDisableProxy = true;
  StructureUnit::MailServer.SIPCalls = true;
  StructureUnit::MailServer.SIPCallsFile.Assign((Folder / "calls.log").string());
  const uint16_t UasPort = FreeUdp();
  testsupport::TPeerProcess Uas;
  Uas.Start({"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(UasPort), "-nostdin"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // sipp binds its port
  testsupport::AddPhone(Host.Locations(), UasPort);
  const std::string Target = "127.0.0.1:" + std::to_string(ThroughServer ? Host.Port() : UasPort);
  for (auto _ : State) {
    const auto Start = std::chrono::steady_clock::now();
    if (!RunUac(Target)) State.SkipWithError("a call failed");
    State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count());
  }
  State.SetItemsProcessed(State.iterations() * kCalls);
  Uas.Stop();
  std::error_code EC;
  std::filesystem::remove_all(Folder, EC);
}

void BM_CallsThroughServer(benchmark::State& State) { Run(State, true); }
void BM_CallsDirect(benchmark::State& State) { Run(State, false); }

BENCHMARK(BM_CallsThroughServer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallsDirect)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
