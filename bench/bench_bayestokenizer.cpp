// Tokenizer benchmark: a 1 MB mail message through the Bayesian word list
// (MIME walk, quoted-printable and Base64 decoding, HTML stripping, token
// rules), with the built-in limits and without them, and the same text
// through LoadWordList, beside a bare whitespace splitter over the same
// bytes.
#include <benchmark/benchmark.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "filters/BayesianUnit.h"

namespace {

// Measures how fast mail text is turned into a word list, with a plain splitter as the lower
// bound. Text() generates the words once, and MessageFile() wraps them in a multipart message on
// disk, so file and in-memory benchmarks share one vocabulary. The word limits are global
// variables: the benchmark that lifts them puts them back, which keeps the results independent of
// run order.
constexpr std::size_t kSize = 1 << 20;

/// Words of mail-like text, lines of about 70 bytes.
const std::string& Text() {
  static const std::string T = [] {
    static const char* Words[] = {"Limited", "offer", "genuine", "pharmaceuticals", "shipped", "worldwide",
                                  "tonight", "invoice", "meeting", "3.50", "--free--", "john.doe@example.com",
                                  "re:", "Visit", "http://promo.example.com/buy", "and", "the", "quarterly"};
    std::mt19937 Rng(7);
    std::string S;
    std::size_t Line = 0;
    // Half the size is enough because the message carries the text twice. With the Base64 copy
    // growing by a third plus line ends, the file comes to about 1.2 MB.
    while (S.size() < kSize / 2) {
      const std::string W = Words[Rng() % (sizeof Words / sizeof *Words)];
      S += W;
      // The extra 1 counts the separating space, and the line is closed by the word that takes the
      // count past 70.
      Line += W.size() + 1;
      if (Line > 70) {
        S += "\r\n";
        Line = 0;
      } else {
        S += ' ';
      }
    }
    return S;
  }();
  return T;
}

/// A two-part message of about 1 MB: the text plain, and again in Base64.
const std::string& MessageFile() {
  static const std::string F = [] {
    const std::string Path = (std::filesystem::temp_directory_path() / "bench_bayestokenizer.eml").string();
    std::string B64 = Base64::Base64Encode(Text());
    std::string Folded;
    for (std::size_t I = 0; I < B64.size(); I += 76) Folded += B64.substr(I, 76) + "\r\n";
    // The temporary stream closes at the end of the statement, so the message is complete on disk
    // before its path is returned.
    std::ofstream(Path, std::ios::binary)
        << "From: a@example.com\r\nSubject: bench\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\n"
           "Content-Type: text/plain\r\n\r\n"
        << Text() << "\r\n--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        << Folded << "--b--\r\n";
    return Path;
  }();
  return F;
}

void SetBytes(benchmark::State& State, std::size_t N) {
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(N));
}

void BM_LoadFileWordList_NoLimits(benchmark::State& State) {
  // Saved so that the limits can be restored after the loop; otherwise later benchmarks in this
  // process would run without them.
  const int W = BayesianUnit::VMaxFileWords, L = BayesianUnit::VMaxLineWords;
  BayesianUnit::VMaxFileWords = INT_MAX;
  BayesianUnit::VMaxLineWords = INT_MAX;
  const std::string& F = MessageFile();
  for (auto _ : State) {
    // A new list for each pass keeps counts from accumulating. Its construction and destruction
    // are timed.
    BayesianUnit::TWordList List;
    List.LoadFileWordList(F, false);
    benchmark::DoNotOptimize(List.List.GetCount());
  }
  BayesianUnit::VMaxFileWords = W;
  BayesianUnit::VMaxLineWords = L;
  // Uses the real file size, since headers, boundaries and encoding make it differ from kSize.
  SetBytes(State, std::filesystem::file_size(F));
}

// Reports only the time per message. With word limits in force, the file size would not tell how
// much text was tokenized.
void BM_LoadFileWordList_BuiltInLimits(benchmark::State& State) {
  const std::string& F = MessageFile();
  for (auto _ : State) {
    BayesianUnit::TWordList List;
    List.LoadFileWordList(F, false);
    benchmark::DoNotOptimize(List.List.GetCount());
  }
}

void BM_LoadWordList(benchmark::State& State) {
  for (auto _ : State) {
    BayesianUnit::TWordList List;
    benchmark::DoNotOptimize(List.LoadWordList(Text()));
  }
  SetBytes(State, Text().size());
}

void BM_BareWhitespaceSplit(benchmark::State& State) {
  const std::string& T = Text();
  for (auto _ : State) {
    std::vector<std::string> Out;
    std::size_t Start = 0;
    // Runs one position past the end so that a final word without a separator is still stored. The
    // end test comes first in the condition below.
    for (std::size_t I = 0; I <= T.size(); ++I)
      if (I == T.size() || T[I] == ' ' || T[I] == '\r' || T[I] == '\n') {
        // Skips empty pieces, such as the one between CR and LF: "a\r\nb" yields just "a" and "b".
        if (I > Start) Out.emplace_back(T, Start, I - Start);
        Start = I + 1;
      }
    benchmark::DoNotOptimize(Out.size());
  }
  SetBytes(State, T.size());
}

}  // namespace

BENCHMARK(BM_LoadFileWordList_NoLimits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFileWordList_BuiltInLimits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadWordList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWhitespaceSplit)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
