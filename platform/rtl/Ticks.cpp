/*
 * Serves both tick counters from one 64-bit reading, taken from a replaceable source held in an
 * atomic pointer, or from the steady clock while that pointer is null.
 */
#include "platform/rtl/Ticks.h"

#include <atomic>
#include <chrono>

namespace rtl {

namespace {

std::atomic<TTickSource> TickSource{nullptr};

uint64_t MonotonicMilliseconds() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

uint64_t GetTickCount64() {
  // Loaded once, so the null test and the call see the same pointer even if another thread swaps
  // it.
  const TTickSource Source = TickSource.load();
  return Source ? Source() : MonotonicMilliseconds();
}

uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

TTickSource SetTickSource(TTickSource Source) { return TickSource.exchange(Source); }

}  // namespace rtl
