// Text-layer benchmark: the wildcard matcher and the case-insensitive search
// over 1 MB inputs, beside the C library's fnmatch and std::string::find /
// strcasestr in the same run.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <cstring>
#include <strings.h>

#include <random>
#include <string>

#include "Components/Lib/StringUnit.h"

namespace {

// Compares three StringUnit searches with their C and C++ library counterparts on one shared text
// of about 1 MB. The only match sits at the very end, so the searches have to get through the
// whole text. The text is built once, before the first timed loop, and the rates use its real
// size.
constexpr size_t kInputSize = 1 << 20;

// 1 MB of lower-case words and blanks, ending in a marker that the searches
// and patterns below must run to the end to find.
const std::string& Haystack() {
  static const std::string text = [] {
    // A fixed seed, so each run searches the same text.
    std::mt19937 rng(42);
    std::string s;
    s.reserve(kInputSize + 16);
    // The size is checked only between words of 1 to 9 letters, so the text ends slightly above 1
    // MB.
    while (s.size() < kInputSize) {
      const int len = 1 + static_cast<int>(rng() % 9);
      for (int i = 0; i < len; ++i) s += static_cast<char>('a' + rng() % 26);
      s += ' ';
    }
    // The words contain no dot, so even a search that ignores case cannot match earlier.
    s += "needle.TXT";
    return s;
  }();
  return text;
}

void BM_MatchStrings(benchmark::State& state) {
  const std::string& s = Haystack();
  for (auto _ : state) benchmark::DoNotOptimize(StringUnit::MatchStrings(s, "*nee?le.txt", false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

void BM_fnmatch(benchmark::State& state) {
  const std::string& s = Haystack();
  // The flag is needed because the pattern ends in lower-case txt and the text in TXT. The
  // question mark stands for the d.
  for (auto _ : state) benchmark::DoNotOptimize(fnmatch("*nee?le.txt", s.c_str(), FNM_CASEFOLD));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

void BM_StrIPos_CaseInsensitive(benchmark::State& state) {
  const std::string& s = Haystack();
  for (auto _ : state) benchmark::DoNotOptimize(StringUnit::StrIPos("NEEDLE.txt", s, 1, 0, false, true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

void BM_strcasestr(benchmark::State& state) {
  const std::string& s = Haystack();
  // Reads up to the terminating zero, which covers the whole text as it holds no zero byte.
  for (auto _ : state) benchmark::DoNotOptimize(strcasestr(s.c_str(), "NEEDLE.txt"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

void BM_StrIPos_CaseSensitive(benchmark::State& state) {
  const std::string& s = Haystack();
  for (auto _ : state) benchmark::DoNotOptimize(StringUnit::StrIPos("needle.TXT", s, 1, 0, false, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

void BM_string_find(benchmark::State& state) {
  const std::string& s = Haystack();
  // The match lies ten characters before the end.
  for (auto _ : state) benchmark::DoNotOptimize(s.find("needle.TXT"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

}  // namespace

// Benchmarks run in the order they are registered, so each figure is followed by its library
// counterpart.
BENCHMARK(BM_MatchStrings);
BENCHMARK(BM_fnmatch);
BENCHMARK(BM_StrIPos_CaseInsensitive);
BENCHMARK(BM_strcasestr);
BENCHMARK(BM_StrIPos_CaseSensitive);
BENCHMARK(BM_string_find);
BENCHMARK_MAIN();
