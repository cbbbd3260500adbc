// The antivirus dispatcher scanning a 1 MB file through the libclamav
// stand-in of the Kaspersky engine library, beside a bare cl_scanfile call
// on the same file with the same signature database: the cost of the
// dispatcher, the thread-session place and the binding.
#include <benchmark/benchmark.h>
#include <clamav.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "filters/AVPluginUnit.h"

namespace {

namespace fs = std::filesystem;

// Builds a throwaway installation tree holding the engine library, a one-line signature database
// and a 1 MB file of generated text, then times two ways of scanning that file. Both benchmarks
// get the tree from one static fixture that is built on first use, so either can run first or
// alone. The fixture's destructor closes the dispatcher and then deletes the tree at process exit.
struct TSetting {
  std::string Root, File;
  TSetting() {
    char T[] = "/tmp/zandrel-avbench-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template has to be a writable array and
    // not a string literal.
    Root = std::string(::mkdtemp(T)) + "/";
    fs::create_directories(Root + "kaspersky/bin/db");
    fs::create_symlink(std::string(ZANDREL_AVENGINE_DIR) + "/kavi32.so", Root + "kaspersky/bin/kavi32.so");
    std::ofstream(Root + "kaspersky/bin/db/test.hdb") << "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n";
    File = Root + "clean.bin";
    std::mt19937 G(7);
    std::string Data(1 << 20, '\0');
    // Values run from 32 to 127, and the fixed seed gives the same file content on every run.
    for (char& C : Data) C = static_cast<char>(G() % 96 + 32);
    std::ofstream(File, std::ios::binary) << Data;
    CommandUnit::InstallPath = Root;
    CommandUnit::ProcessCriticalSections(true);
    StructureUnit::MailServer.KasperskyAV = 1;
  }
  ~TSetting() {
    // The dispatcher is shut down while its library and database still exist on disk; only then
    // are they removed.
    AVPluginUnit::AVDone();
    std::error_code EC;
    fs::remove_all(Root, EC);
  }
};
TSetting& Setting() {
  static TSetting S;
  return S;
}

void BM_DispatcherScan1MB(benchmark::State& State) {
  TSetting& S = Setting();
  std::string Name;
  int32_t Flags = 0, Status = 0;
  for (auto _ : State) {
    const bool Found = AVPluginUnit::AVScanFile(S.File, Name, Flags, 0, &Status, nullptr);
    // The file matches no signature, so a detection counts as a failure just like a nonzero
    // status.
    if (Found || Status != 0) State.SkipWithError("scan failed");
    benchmark::DoNotOptimize(Found);
  }
  State.SetBytesProcessed(State.iterations() * (1 << 20));
}
BENCHMARK(BM_DispatcherScan1MB)->Unit(benchmark::kMillisecond);

void BM_BareClScanFile1MB(benchmark::State& State) {
  TSetting& S = Setting();
  cl_init(CL_INIT_DEFAULT);
  cl_engine* E = cl_engine_new();
  unsigned int Sigs = 0;
  // Signatures must be loaded before the engine is compiled, and it must be compiled before it
  // scans. All of this happens ahead of the timed loop.
  cl_load((S.Root + "kaspersky/bin/db").c_str(), E, &Sigs, CL_DB_STDOPT);
  cl_engine_compile(E);
  cl_scan_options O{};
  O.general = CL_SCAN_GENERAL_HEURISTICS;
  // Setting every bit turns on all of the file format parsers.
  O.parse = ~0u;
  O.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
  for (auto _ : State) {
    const char* V = nullptr;
    unsigned long Scanned = 0;
    const cl_error_t R = cl_scanfile(S.File.c_str(), &V, &Scanned, E, &O);
    if (R != CL_CLEAN) State.SkipWithError("scan failed");
    benchmark::DoNotOptimize(R);
  }
  cl_engine_free(E);
  State.SetBytesProcessed(State.iterations() * (1 << 20));
}
BENCHMARK(BM_BareClScanFile1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
