#pragma once
// ThreadTools: `TSafeThread`, the library's thread base class. Every
// background thread of the system derives from it and implements `Execute`.
//
// Its guarantees:
// - the body never starts before construction has finished: the thread is
//   created waiting at a start gate that only `AfterConstruction` (called by
//   `MakeSafeThread` once the derived constructors have run) or `Resume`
//   opens, whether the thread was created running or suspended;
// - an exception that escapes `Execute` is kept in `FatalException`, never
//   lost, and the thread still ends normally (`DoTerminate`, `OnTerminate`);
// - `Terminate`, `WaitFor` and destruction are safe on a thread that never
//   ran: it then ends without running `Execute`;
// - an owner can `Resume` a thread that frees itself at its end without
//   racing that destruction.
//
// Ownership: a thread is owned through `TSafeThreadPtr` (made by
// `MakeSafeThread`), whose deleter stops the thread (Terminate, let it pass
// the gate, WaitFor) before any destructor runs, so `Execute` never sees its
// object half destroyed. Owners that hold a thread otherwise must call
// `Terminate` and `WaitFor` before the object is destroyed. A thread with
// `FreeOnTerminate` is not owned: create it with `new`, start it, and do not
// touch the pointer after it may have ended.
//
// Termination is cooperative: `Execute` polls `Terminated()`.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/SysUtils.h"

namespace ThreadTools {

/// Raised on an operating-system failure of a thread call: "Thread creation
/// error: <message>" or "Thread Error: <message> (<code>)".
class EThread : public rtl::ExceptionClass<EThread> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EThread";
};

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

/// The system priority of each `TThreadPriority` (larger is more urgent).
inline constexpr int Priorities[] = {-15, -2, -1, 0, 1, 2, 15};

class TSafeThread;

using TThreadMethod = std::function<void()>;
/// Notification handler; receives the thread.
using TThreadNotifyEvent = std::function<void(TSafeThread& Sender)>;

class TSafeThread : public rtl::TObject {
 public:
  TSafeThread(const TSafeThread&) = delete;
  TSafeThread& operator=(const TSafeThread&) = delete;
  /// When the thread has not finished: `Terminate`, let it pass the gate if
  /// it never did, `WaitFor`. Never raises. See the ownership note above:
  /// by the time this base destructor runs, a derived part is gone.
  ~TSafeThread() override;

  /// Call once, right after the last constructor (`MakeSafeThread` does):
  /// unless created suspended, starts the thread; in every case opens the
  /// start gate.
  virtual void AfterConstruction();

  /// Asks the body to stop (sets the flag `Execute` polls).
  void Terminate() noexcept { FTerminated.store(true); }
  bool IsTerminated() const noexcept { return FTerminated.load(); }
  bool Terminated() const noexcept { return FTerminated.load(); }

  /// Lifts one suspension (and opens the start gate, construction being
  /// over by now); when the thread was suspended once, `Suspended` becomes
  /// false and it starts. Holds the free lock throughout, so a thread that
  /// frees itself cannot do so during the call.
  void Resume();
  /// Suspends a thread that has not started its body yet. A running thread
  /// cannot be suspended on this system: raises EThread "Thread Error:
  /// Operation not supported (95)", `Suspended` keeping its old value.
  void Suspend();
  /// `Suspend` or `Resume` when Value differs from `Suspended`.
  void SetSuspended(bool Value);
  bool Suspended() const noexcept { return FSuspended.load(); }

  /// Waits until the thread has ended and returns its exit code (the
  /// `ReturnValue` read after `Execute`). On the main thread it also runs
  /// the synchronisation queue while waiting, so a thread that calls
  /// `Synchronize` cannot deadlock with it. On a thread that never started:
  /// when terminated, lets it end without running `Execute`; otherwise
  /// raises EThread (it would wait for ever), as it does when called on the
  /// thread itself. Not for threads that free themselves.
  int32_t WaitFor();

  /// Runs AMethod on the main thread through the synchronisation queue and
  /// waits for it (directly when called on the main thread). An exception
  /// of AMethod is raised again in the caller. The main thread runs the
  /// queue in `WaitFor` and `CheckSynchronize`.
  static void Synchronize(const TThreadMethod& AMethod);
  /// Wakes a main thread waiting in `WaitFor` to look at the queue.
  static void SignalSyncEvent();

  /// The system priority of the thread mapped back through `Priorities`;
  /// `tpNormal` when no entry matches. Raises EThread on a system failure.
  TThreadPriority GetPriority() const;
  TThreadPriority Priority() const { return GetPriority(); }
  /// Sets the system priority from `Priorities`. Raising it above normal
  /// may need privileges; a refusal raises EThread.
  void SetPriority(TThreadPriority Value);

  int32_t ReturnValue() const noexcept { return FReturnValue.load(); }
  void SetReturnValue(int32_t Value) noexcept { FReturnValue.store(Value); }
  /// The exception that escaped `Execute` (or `OnTerminate`), null when none.
  /// Read it after `WaitFor`.
  std::exception_ptr FatalException() const;
  bool FreeOnTerminate() const noexcept { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool Value) noexcept { FFreeOnTerminate.store(Value); }
  /// True once `DoTerminate` has run.
  bool Finished() const noexcept { return FFinished.load(); }
  std::thread::native_handle_type Handle() { return FHandle.native_handle(); }
  /// The kernel id of the thread (known from construction on).
  uint32_t ThreadID() const noexcept { return FThreadID; }
  /// Handler run by `DoTerminate` on the ending thread. Set it before the
  /// thread starts: a handler set later may come too late to run.
  TThreadNotifyEvent OnTerminate() const;
  void SetOnTerminate(TThreadNotifyEvent Handler);

 protected:
  /// Creates the thread waiting at its start gate. CreateSuspended: it also
  /// waits for `Resume`. Raises EThread "Thread creation error: <message>"
  /// when the system cannot create it.
  explicit TSafeThread(bool CreateSuspended);

  /// The thread body.
  virtual void Execute() = 0;
  /// Calls `OnTerminate` on the ending thread when it is set.
  virtual void DoTerminate();
  void CallOnTerminate();

  /// A non-zero code raises EThread "Thread Error: <message> (<code>)".
  static void CheckThreadError(int ErrCode);
  /// False raises the same with the last system error (errno).
  static void CheckThreadError(bool Success);

 private:
  friend struct TSafeThreadDeleter;
  static void ThreadProc(TSafeThread* Thread);
  /// Whether the thread will pass (or has passed) the start gate. Needs FStateLock.
  bool WillStartLocked() const { return FPassedGate || (FGateOpen && FSuspendCount == 0); }
  /// Terminate, let the thread pass the gate, wait for it; never raises.
  void StopForDestroy() noexcept;

  std::thread FHandle;
  uint32_t FThreadID = 0;
  bool FCreateSuspended;

  // Start gate and suspension, guarded by FStateLock.
  mutable std::mutex FStateLock;
  std::condition_variable FStateChanged;
  bool FIdKnown = false;
  bool FGateOpen = false;   // the start gate, opened once construction is over
  int FSuspendCount = 1;    // the thread starts suspended once
  bool FPassedGate = false;
  bool FThreadDone = false; // the thread no longer touches the object
  int32_t FExitCode = 0;
  std::exception_ptr FFatalException;

  // Shared with a self-freeing thread's procedure, which frees it last.
  std::shared_ptr<rtl::TCriticalSection> FFreeLock;

  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FSuspended;
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<bool> FFinished{false};
  std::atomic<int32_t> FReturnValue{0};
  TThreadNotifyEvent FOnTerminate;  // guarded by FStateLock
};

/// Runs the queued `Synchronize` calls; only on the main thread (elsewhere
/// it does nothing). Returns whether any call ran.
bool CheckSynchronize();

/// Deleter of an owned thread: stops it (see `TSafeThread`), then deletes it.
struct TSafeThreadDeleter {
  void operator()(TSafeThread* Thread) const noexcept;
};

template <class T>
using TSafeThreadPtr = std::unique_ptr<T, TSafeThreadDeleter>;

/// Constructs a T with Args, then calls `AfterConstruction`, so a thread
/// created running starts only now. Not for threads that free themselves.
template <class T, class... Args>
TSafeThreadPtr<T> MakeSafeThread(Args&&... args) {
  TSafeThreadPtr<T> thread(new T(std::forward<Args>(args)...));
  thread->AfterConstruction();
  return thread;
}

}  // namespace ThreadTools
