// The IMAP update queue: 10,000 message-file changes spread over 50
// mailbox folders, queued and written by the queue (one locked append per
// folder), beside a bare append of the same 10,000 lines to one file, one
// write each (what telling the IMAP service would cost without the queue).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/PipeTransportUnit.h"
#include "messaging/IMAPUnitQueue.h"

namespace {

namespace fs = std::filesystem;

constexpr int kChanges = 10000;
constexpr int kFolders = 50;

struct TFolders {
  TFolders() {
    Root = (fs::temp_directory_path() / ("zandrel-bench-imapq-" + std::to_string(::getpid()))).string() + "/";
    fs::remove_all(Root);
    for (int I = 0; I < kFolders; ++I) {
      Folders.push_back(Root + "f" + std::to_string(I) + "/");
      fs::create_directories(Folders.back());
      std::ofstream(Folders.back() + "flags.dat") << "";
    }
    for (int N = 0; N < kChanges; ++N) Names.push_back(Folders[N % kFolders] + "m" + std::to_string(N) + ".imap");
  }
  ~TFolders() {
    std::error_code EC;
    fs::remove_all(Root, EC);
  }
  std::string Root;
  std::vector<std::string> Folders, Names;
};

void BM_ChangesThroughTheQueue(benchmark::State& State) {
  TFolders F;
  auto Q = ThreadTools::MakeSafeThread<IMAPUnit::TIMAPUpdateQueue>(true);  // written here, not by its thread
  std::unique_ptr<PipeTransportUnit::TPipeClient> Pipe;
  for (auto _ : State) {
    for (const std::string& N : F.Names) Q->Add(N, true, 0);
    while (Q->DoOne(Pipe)) {
    }
  }
  State.SetItemsProcessed(State.iterations() * kChanges);
}
BENCHMARK(BM_ChangesThroughTheQueue)->Unit(benchmark::kMillisecond);

void BM_BareAppendToOneFile(benchmark::State& State) {
  TFolders F;
  const std::string File = F.Root + "flagsext.dat";
  for (auto _ : State) {
    for (const std::string& N : F.Names) {
      const int Fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      const std::string Line = N.substr(N.rfind('/') + 1) + "\r\n";
      if (Fd < 0 || ::write(Fd, Line.data(), Line.size()) != static_cast<ssize_t>(Line.size())) std::abort();
      ::close(Fd);
    }
  }
  State.SetItemsProcessed(State.iterations() * kChanges);
}
BENCHMARK(BM_BareAppendToOneFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
