// The connection counter under contention: 8 threads taking and releasing
// connections of a few hundred addresses (the counter's `RequireConnection`
// and `ReleaseConnection`, which count through `TCountInfo::IncreaseCount`
// and `DecreaseCount`), beside a bare mutex and hash map doing the same
// counting in the same run.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "smtp/SMTPUnitIPCounter.h"

namespace {

constexpr int kAddresses = 256;

const std::vector<std::string>& Addresses() {
  static const std::vector<std::string> A = [] {
    std::vector<std::string> V;
    for (int i = 0; i < kAddresses; ++i) V.push_back("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200));
    return V;
  }();
  return A;
}

// Shared by all threads of a run. Thread 0 creates it before the loop and deletes it after; the
// library holds the threads at a barrier at both ends of the loop, so the others must touch it
// only inside.
IPConnectionCounterUnit::TIPConnectionCounter* Counter = nullptr;

void BM_IPConnectionCounter(benchmark::State& State) {
  if (State.thread_index() == 0) Counter = new IPConnectionCounterUnit::TIPConnectionCounter();
  const auto& A = Addresses();
  // Spreads the starting points: thread 1 begins at address 31, thread 7 at 217.
  std::size_t i = static_cast<std::size_t>(State.thread_index()) * 31;
  for (auto _ : State) {
    const std::string& IP = A[i++ % A.size()];
    benchmark::DoNotOptimize(Counter->RequireConnection(IP, 1000000));
    Counter->ReleaseConnection(IP);
  }
  State.SetItemsProcessed(State.iterations());
  if (State.thread_index() == 0) {
    delete Counter;
    Counter = nullptr;
  }
}
// Wall time, because a thread waiting for a lock uses hardly any processor time.
BENCHMARK(BM_IPConnectionCounter)->Threads(8)->UseRealTime();

std::mutex BareLock;
std::unordered_map<std::string, int>* BareCounts = nullptr;

void BM_BareMutexHashMap(benchmark::State& State) {
  if (State.thread_index() == 0) BareCounts = new std::unordered_map<std::string, int>();
  const auto& A = Addresses();
  std::size_t i = static_cast<std::size_t>(State.thread_index()) * 31;
  for (auto _ : State) {
    const std::string& IP = A[i++ % A.size()];
    {
      std::lock_guard<std::mutex> G(BareLock);
      // An address not yet in the map is inserted with count 0.
      int& C = (*BareCounts)[IP];
      benchmark::DoNotOptimize(C < 1000000);
      ++C;
    }
    {
      // Locked a second time, so other threads can get in between taking and releasing, as they
      // can between the two counter calls.
      std::lock_guard<std::mutex> G(BareLock);
      auto It = BareCounts->find(IP);
      // Erasing at zero keeps only addresses in use: at most 8 entries, one per thread.
      if (It != BareCounts->end() && --It->second == 0) BareCounts->erase(It);
    }
  }
  State.SetItemsProcessed(State.iterations());
  if (State.thread_index() == 0) {
    delete BareCounts;
    BareCounts = nullptr;
  }
}
BENCHMARK(BM_BareMutexHashMap)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
