#pragma once
// Run-time layer: the critical section, a re-entrant lock that knows which
// thread holds it. Every lock object of the library that the code calls a
// critical section is one of these.

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/rtl/Classes.h"

namespace rtl {

/// A re-entrant mutual-exclusion lock: the holding thread may acquire it
/// again and must release it as often. `Acquire` and `Release` are virtual so
/// that holders built on it can be locked through a base reference.
class TCriticalSection : public TObject {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  /// Waits without limit until the calling thread holds the section.
  virtual void Acquire();
  /// Gives up one level of the calling thread's hold. Returns false and does
  /// nothing when the calling thread does not hold the section.
  virtual bool Release();
  /// Same as `Acquire` / `Release`.
  void Enter() { Acquire(); }
  bool Leave() { return Release(); }
  /// Takes the section when it is free or already held by the calling
  /// thread; false (and nothing taken) when another thread holds it.
  bool TryEnter();
  /// Whether the calling thread holds the section.
  bool HeldByCurrentThread() const noexcept;

 private:
  std::recursive_mutex FMutex;
  std::atomic<std::thread::id> FOwner{};
  int FDepth = 0;  // guarded by FMutex
};

/// Holds a critical section for one scope.
class TCriticalSectionScope {
 public:
  explicit TCriticalSectionScope(TCriticalSection& CS) : FCS(CS) { FCS.Enter(); }
  ~TCriticalSectionScope() { FCS.Leave(); }
  TCriticalSectionScope(const TCriticalSectionScope&) = delete;
  TCriticalSectionScope& operator=(const TCriticalSectionScope&) = delete;

 private:
  TCriticalSection& FCS;
};

}  // namespace rtl
