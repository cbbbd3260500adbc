// Backup archive packer benchmark: a tree of mixed files (many small mail
// texts, compressible logs, incompressible attachments and, from 256 MB on,
// files above the ZIP streaming limit) packed and restored with `AddData`
// and `RestoreData` in both formats, beside Info-ZIP `zip -r` and `unzip`
// of the same tree in the same run (same deflate level).
//
// The tree's size in MB comes from ZANDREL_BENCH_BACKUP_MB (default 16, so
// that CI stays fast); the tree is made once per run in a temporary folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "db/DataUnit.h"

namespace fs = std::filesystem;

namespace {

// Generates a reproducible file tree once per process and measures packing and restoring it,
// through the program's own functions and through external command-line tools. Tree() builds the
// data on first use and returns the same object to every benchmark, along with the byte total used
// for the rates. Pack and Restore carry the shared loops, and their flag selects the archive
// format. Archives and restored files live beside the source tree under one root, which main
// deletes after the last benchmark.
struct TTree {
  fs::path Root, Src;
  int64_t Bytes = 0;
};

// An unset variable, text that is not a number (atol gives 0), zero and negative values all fall
// back to 16.
int64_t TreeMB() {
  const char* E = std::getenv("ZANDREL_BENCH_BACKUP_MB");
  const long V = E ? std::atol(E) : 16;
  return V > 0 ? V : 16;
}

void WriteFile(const fs::path& P, const std::string& Data) {
  fs::create_directories(P.parent_path());
  std::ofstream(P, std::ios::binary).write(Data.data(), std::streamsize(Data.size()));
}

// The static initializer runs the lambda once. The fixed seed makes names, sizes and contents
// repeat between runs with the same target size.
const TTree& Tree() {
  static TTree T = [] {
    TTree R;
    R.Root = fs::temp_directory_path() / ("zandrel-bench-backup-" + std::to_string(::getpid()));
    R.Src = R.Root / "tree";
    // Clears anything left by an earlier process that had the same id.
    fs::remove_all(R.Root);
    const int64_t Target = TreeMB() << 20;
    std::mt19937_64 Gen(42);
    auto Text = [&](size_t N) {
      // The modulus in the loop below must stay equal to the number of entries here, which is 12.
      static const char* Words[] = {"mail ", "from ", "subject ", "the ", "server ", "account ", "folder\n",
                                    "Received: ", "by ", "message ", "2026 ", "id "};
      std::string S;
      while (S.size() < N) S += Words[Gen() % 12];
      // Whole words are appended until the length reaches N, so the surplus of the last one is cut
      // off.
      S.resize(N);
      return S;
    };
    auto Random = [&](size_t N) {
      std::string S(N, '\0');
      // Fills complete 8-byte groups only. A remainder stays zero: for N = 200005 the last 5 bytes
      // are zeros.
      for (size_t i = 0; i + 8 <= N; i += 8) {
        uint64_t V = Gen();
        std::memcpy(S.data() + i, &V, 8);
      }
      return S;
    };
    int64_t Made = 0;
    int N = 0;
    // From 256 MB on, two files above the ZIP streaming limit (64 MB each).
    if (Target >= (256ll << 20))
      for (int i = 0; i < 2; ++i) {
        // The first large file compresses well and the second hardly at all, so both cases are
        // covered at this size.
        std::string S = i ? Random(64 << 20) : Text(64 << 20);
        WriteFile(R.Src / "big" / ("large" + std::to_string(i) + ".bin"), S);
        Made += int64_t(S.size());
      }
    // Ends with the first file that reaches the target, so the tree can exceed it by less than one
    // file. The total kept for the rates is the real sum.
    while (Made < Target) {
      // Of every ten files, six are mail texts of 2000 to 21999 bytes, three are logs of 100000 to
      // 499999 and one is an attachment of 200000 to 999999.
      const int Kind = N % 10;
      std::string S = Kind < 6 ? Text(2000 + Gen() % 20000)       // mail texts
                      : Kind < 9 ? Text(100000 + Gen() % 400000)  // logs
                                 : Random(200000 + Gen() % 800000);  // attachments
      // The two remainders spread the files over up to 91 folders, and N keeps the names unique:
      // file 15 becomes domain1/user2/f15.eml.
      WriteFile(R.Src / ("domain" + std::to_string(N % 7)) / ("user" + std::to_string(N % 13)) /
                    ("f" + std::to_string(N) + ".eml"),
                S);
      Made += int64_t(S.size());
      ++N;
    }
    R.Bytes = Made;
    return R;
  }();
  return T;
}

void Pack(benchmark::State& State, bool Own) {
  const TTree& T = Tree();
  const fs::path Archive = T.Root / (Own ? "pack.dat" : "pack.zip");
  for (auto _ : State) {
    // Each pass starts without an archive, so nothing is added to or replaced in an old one. The
    // removal is timed too.
    fs::remove(Archive);
    if (!DataUnit::AddData(Archive.string(), T.Src.string(), false, "", "", true, 0, 0, false, "", Own,
                           ZLibStreamUnit::zcDefault, false, nullptr, nullptr, true))
      State.SkipWithError("AddData failed");
  }
  State.SetBytesProcessed(State.iterations() * T.Bytes);
  // Archive size divided by source size, read from the archive the last pass left; lower means
  // better compression.
  State.counters["ratio"] = double(fs::file_size(Archive)) / double(T.Bytes);
}

void Restore(benchmark::State& State, bool Own) {
  const TTree& T = Tree();
  const fs::path Archive = T.Root / (Own ? "restore.dat" : "restore.zip");
  // The archive has its own name and is made here if absent, so restoring does not depend on a
  // packing benchmark having run. This preparation is not timed.
  if (!fs::exists(Archive))
    DataUnit::AddData(Archive.string(), T.Src.string(), false, "", "", true, 0, 0, false, "", Own,
                      ZLibStreamUnit::zcDefault, false, nullptr, nullptr, true);
  const fs::path Out = T.Root / "out";
  for (auto _ : State) {
    // All restore benchmarks share the same output folder. It is emptied with the clock stopped,
    // so each pass writes into a clean place and the deletion costs nothing in the result.
    State.PauseTiming();
    fs::remove_all(Out);
    State.ResumeTiming();
    int32_t Err = 0;
    if (!DataUnit::RestoreData(Archive.string(), Out.string(), Err, true, "", "", "", true, nullptr, nullptr))
      State.SkipWithError("RestoreData failed");
  }
  State.SetBytesProcessed(State.iterations() * T.Bytes);
}

void BM_AddData_Own(benchmark::State& S) { Pack(S, true); }
void BM_RestoreData_Own(benchmark::State& S) { Restore(S, true); }
void BM_AddData_Zip(benchmark::State& S) { Pack(S, false); }
void BM_RestoreData_Zip(benchmark::State& S) { Restore(S, false); }

void BM_InfoZip_ZipR(benchmark::State& State) {
  const TTree& T = Tree();
  const fs::path Archive = T.Root / "infozip.zip";
  for (auto _ : State) {
    fs::remove(Archive);
    // Changing into the tree first makes the stored paths relative to it. The time includes
    // starting the shell and the tool.
    if (std::system(("cd " + T.Src.string() + " && zip -q -r -6 " + Archive.string() + " .").c_str()) != 0)
      State.SkipWithError("zip failed");
  }
  State.SetBytesProcessed(State.iterations() * T.Bytes);
  State.counters["ratio"] = double(fs::file_size(Archive)) / double(T.Bytes);
}

void BM_InfoZip_Unzip(benchmark::State& State) {
  const TTree& T = Tree();
  const fs::path Archive = T.Root / "infozip_restore.zip";
  if (!fs::exists(Archive))
    std::system(("cd " + T.Src.string() + " && zip -q -r -6 " + Archive.string() + " .").c_str());
  const fs::path Out = T.Root / "out";
  for (auto _ : State) {
    State.PauseTiming();
    fs::remove_all(Out);
    State.ResumeTiming();
    // The -o switch overwrites without asking, so the tool cannot stop to wait for an answer.
    if (std::system(("unzip -q -o " + Archive.string() + " -d " + Out.string()).c_str()) != 0)
      State.SkipWithError("unzip failed");
  }
  State.SetBytesProcessed(State.iterations() * T.Bytes);
}

// Wall time is needed because the external tools work in child processes, whose CPU time is not
// charged to the benchmark thread.
BENCHMARK(BM_AddData_Own)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddData_Zip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InfoZip_ZipR)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreData_Own)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreData_Zip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InfoZip_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Written out in place of the BENCHMARK_MAIN macro so that the tree can be removed after the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code Ec;
  // Rebuilds the root name from the process id and does not call Tree(), which would generate the
  // data if no benchmark had needed it. The error code overload keeps a failed removal from
  // throwing.
  fs::remove_all(fs::temp_directory_path() / ("zandrel-bench-backup-" + std::to_string(::getpid())), Ec);
  return 0;
}
