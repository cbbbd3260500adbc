/*
 * Runs a thread body behind a start gate and hands calls from other threads to the main thread
 * through one process-wide queue. The constructor starts ThreadProc, which publishes its id and
 * sleeps until the gate is open and the suspend count is zero; it then runs Execute (unless
 * already terminated) and DoTerminate, and either sets FThreadDone or deletes the object. WaitFor
 * waits for that flag, and on the main thread also serves the queue. FStateLock guards one
 * object's state and gSyncLock the queue; no function here takes one while holding the other.
 */
#include "Components/Lib/ThreadTools.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <system_error>

#include "platform/rtl/ThreadOS.h"

namespace ThreadTools {

namespace {

// The synchronisation queue: calls that threads hand to the main thread.
struct TSyncRequest {
  const TThreadMethod* Method;
  std::exception_ptr Error;
  bool Done = false;
};

std::mutex gSyncLock;
std::condition_variable gSyncEvent;  // the synchronisation event
std::condition_variable gSyncDone;   // a queued call has run
// Not owned: each entry points into the stack frame of a thread blocked in Synchronize.
std::deque<TSyncRequest*> gSyncQueue;
// Remembers a signal sent while the main thread was not waiting; guarded by gSyncLock.
bool gSyncSignalled = false;

// How long the main thread waits in one slice of `WaitFor`.
constexpr std::chrono::milliseconds kWaitSlice{1000};

}  // namespace

// ---- Synchronisation ------------------------------------------------------------

void TSafeThread::SignalSyncEvent() {
  {
    std::lock_guard<std::mutex> guard(gSyncLock);
    gSyncSignalled = true;
  }
  gSyncEvent.notify_all();
}

void TSafeThread::Synchronize(const TThreadMethod& AMethod) {
  if (!AMethod) return;
  if (rtl::OSIsMainThread()) {
    AMethod();
    return;
  }
  TSyncRequest request{&AMethod, nullptr, false};
  {
    std::unique_lock<std::mutex> lock(gSyncLock);
    gSyncQueue.push_back(&request);
    gSyncSignalled = true;
    gSyncEvent.notify_all();
    // The wait releases gSyncLock so that the main thread can take the queue. The request may live
    // on this stack because the wait ends only once Done is set.
    gSyncDone.wait(lock, [&] { return request.Done; });
  }
  if (request.Error) std::rethrow_exception(request.Error);
}

bool CheckSynchronize() {
  if (!rtl::OSIsMainThread()) return false;
  std::deque<TSyncRequest*> pending;
  {
    std::lock_guard<std::mutex> guard(gSyncLock);
    // Taking the whole batch lets the methods run without the lock; a call queued meanwhile waits
    // for the next CheckSynchronize.
    pending.swap(gSyncQueue);
  }
  for (TSyncRequest* request : pending) {
    std::exception_ptr error;
    try {
      (*request->Method)();
    } catch (...) {
      error = std::current_exception();
    }
    // Error is stored before Done under the lock. Once the lock is released the caller may return,
    // so the request must not be touched again.
    std::lock_guard<std::mutex> guard(gSyncLock);
    request->Error = error;
    request->Done = true;
  }
  if (!pending.empty()) gSyncDone.notify_all();
  return !pending.empty();
}

// ---- Errors -----------------------------------------------------------------------

void TSafeThread::CheckThreadError(int ErrCode) {
  if (ErrCode != 0)
    throw EThread(rtl::Format("Thread Error: %s (%d)", {rtl::OSErrorMessage(ErrCode), ErrCode}));
}

void TSafeThread::CheckThreadError(bool Success) {
  // A code of 0 would raise nothing, so EINVAL stands in when errno is not set.
  if (!Success) CheckThreadError(errno != 0 ? errno : EINVAL);
}

// ---- Life cycle -------------------------------------------------------------------

TSafeThread::TSafeThread(bool CreateSuspended)
    : FCreateSuspended(CreateSuspended),
      FFreeLock(std::make_shared<rtl::TCriticalSection>()),
      FSuspended(CreateSuspended) {
  try {
    FHandle = std::thread(&TSafeThread::ThreadProc, this);
  } catch (const std::system_error& e) {
    throw EThread(rtl::Format("Thread creation error: %s", {e.code().message()}));
  }
  // The thread reports its kernel id first thing, then waits at the gate.
  std::unique_lock<std::mutex> lock(FStateLock);
  // Waiting here lets ThreadID be read later without a lock.
  FStateChanged.wait(lock, [this] { return FIdKnown; });
}

void TSafeThread::AfterConstruction() {
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    // The count starts at 1: a thread created running drops to 0 and starts, one created suspended
    // stays at 1 until Resume.
    if (!FCreateSuspended && FSuspendCount > 0) --FSuspendCount;
    FGateOpen = true;
  }
  FStateChanged.notify_all();
}

void TSafeThread::ThreadProc(TSafeThread* Thread) {
  {
    std::unique_lock<std::mutex> lock(Thread->FStateLock);
    Thread->FThreadID = rtl::OSCurrentThreadId();
    Thread->FIdKnown = true;
    Thread->FStateChanged.notify_all();
    Thread->FStateChanged.wait(lock, [Thread] { return Thread->FGateOpen && Thread->FSuspendCount == 0; });
    Thread->FPassedGate = true;
  }
  std::exception_ptr fatal;
  if (!Thread->FTerminated.load()) {
    try {
      Thread->Execute();
    } catch (...) {
      fatal = std::current_exception();
    }
  }
  // Both values are read before DoTerminate, so a change made by the OnTerminate handler comes too
  // late to count.
  const bool freeIt = Thread->FFreeOnTerminate.load();
  const int32_t exitCode = Thread->FReturnValue.load();
  try {
    Thread->DoTerminate();
  } catch (...) {
    // An exception from Execute takes precedence over one from the handler.
    if (!fatal) fatal = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> guard(Thread->FStateLock);
    Thread->FFatalException = fatal;
  }
  Thread->FFinished.store(true);
  SignalSyncEvent();

  if (freeIt) {
    // The local reference keeps the lock alive after the object is gone; acquiring it waits for a
    // Resume still in progress.
    std::shared_ptr<rtl::TCriticalSection> freeLock = Thread->FFreeLock;
    freeLock->Acquire();
    delete Thread;
    freeLock->Release();
    return;  // freeLock goes with the last reference
  }
  {
    std::lock_guard<std::mutex> guard(Thread->FStateLock);
    // Stored before FThreadDone under the same lock, so a waiter that sees the flag reads the
    // final code.
    Thread->FExitCode = exitCode;
    Thread->FThreadDone = true;
    Thread->FStateChanged.notify_all();
  }
  SignalSyncEvent();  // a main thread in WaitFor looks at FThreadDone again
}

void TSafeThread::StopForDestroy() noexcept {
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    if (FThreadDone) return;
  }
  // Must come before the gate opens, or a thread that never started would run Execute now.
  Terminate();
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    if (!WillStartLocked()) {
      FGateOpen = true;
      FSuspendCount = 0;
      FSuspended.store(false);
    }
  }
  FStateChanged.notify_all();
  try {
    // Used before the join because on the main thread it serves the queue; a body blocked in
    // Synchronize could not end otherwise.
    WaitFor();
  } catch (...) {
    // Nothing can be done about a failed wait while destroying; the join
    // below still waits for the thread.
  }
}

TSafeThread::~TSafeThread() {
  if (!FHandle.joinable()) return;
  if (FHandle.get_id() == std::this_thread::get_id()) {
    // The thread frees its own object: it cannot wait for itself.
    FHandle.detach();
    return;
  }
  StopForDestroy();
  FHandle.join();
}

void TSafeThreadDeleter::operator()(TSafeThread* Thread) const noexcept {
  if (!Thread) return;
  if (Thread->FHandle.joinable() && Thread->FHandle.get_id() != std::this_thread::get_id())
    Thread->StopForDestroy();
  delete Thread;
}

// ---- Control ----------------------------------------------------------------------

void TSafeThread::Resume() {
  // A local reference: a self-freeing thread may free the object (never
  // the lock) as soon as the lock is released.
  std::shared_ptr<rtl::TCriticalSection> freeLock = FFreeLock;
  freeLock->Acquire();
  try {
    int previous;
    {
      std::lock_guard<std::mutex> guard(FStateLock);
      previous = FSuspendCount;
      if (FSuspendCount > 0) --FSuspendCount;
      FGateOpen = true;
    }
    FStateChanged.notify_all();
    // With a count of 2, the first Resume leaves 1 and Suspended stays true; the second starts the
    // thread.
    if (previous == 1) FSuspended.store(false);
  } catch (...) {
    freeLock->Release();
    throw;
  }
  freeLock->Release();
}

void TSafeThread::Suspend() {
  const bool old = FSuspended.exchange(true);
  int error = 0;
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    // The count is tested only at the gate, so raising it later would have no effect.
    if (FPassedGate || FThreadDone)
      error = ENOTSUP;
    else
      ++FSuspendCount;
  }
  if (error != 0) {
    FSuspended.store(old);
    CheckThreadError(error);
  }
}

void TSafeThread::SetSuspended(bool Value) {
  if (Value == FSuspended.load()) return;
  if (Value)
    Suspend();
  else
    Resume();
}

int32_t TSafeThread::WaitFor() {
  if (FHandle.get_id() == std::this_thread::get_id()) CheckThreadError(EDEADLK);
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    if (!WillStartLocked()) {
      // Nobody will start this thread: waiting would never end.
      if (!FTerminated.load()) CheckThreadError(EDEADLK);
      FGateOpen = true;
      FSuspendCount = 0;
      FSuspended.store(false);
    }
  }
  FStateChanged.notify_all();

  if (rtl::OSIsMainThread()) {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(FStateLock);
        if (FThreadDone) break;
      }
      {
        std::unique_lock<std::mutex> lock(gSyncLock);
        gSyncEvent.wait_for(lock, kWaitSlice, [] { return gSyncSignalled; });
        // Cleared before the queue is run, so a call queued during the run sets it again and the
        // next wait returns at once.
        gSyncSignalled = false;
      }
      CheckSynchronize();
    }
  } else {
    std::unique_lock<std::mutex> lock(FStateLock);
    FStateChanged.wait(lock, [this] { return FThreadDone; });
  }
  std::lock_guard<std::mutex> guard(FStateLock);
  return FExitCode;
}

std::exception_ptr TSafeThread::FatalException() const {
  std::lock_guard<std::mutex> guard(FStateLock);
  return FFatalException;
}

TThreadNotifyEvent TSafeThread::OnTerminate() const {
  std::lock_guard<std::mutex> guard(FStateLock);
  return FOnTerminate;
}

void TSafeThread::SetOnTerminate(TThreadNotifyEvent Handler) {
  std::lock_guard<std::mutex> guard(FStateLock);
  FOnTerminate = std::move(Handler);
}

void TSafeThread::DoTerminate() {
  if (OnTerminate()) CallOnTerminate();
}

void TSafeThread::CallOnTerminate() {
  // Works on a copy, so the handler runs without FStateLock and may itself call methods that take
  // it.
  TThreadNotifyEvent handler = OnTerminate();
  if (handler) handler(*this);
}

// ---- Priority ---------------------------------------------------------------------

TThreadPriority TSafeThread::GetPriority() const {
  int value = 0;
  CheckThreadError(rtl::OSGetThreadPriority(FThreadID, value));
  // A system value of 2 gives tpHighest; a value of 5 matches no entry and gives tpNormal.
  for (int p = tpIdle; p <= tpTimeCritical; ++p)
    if (Priorities[p] == value) return static_cast<TThreadPriority>(p);
  return tpNormal;
}

void TSafeThread::SetPriority(TThreadPriority Value) {
  CheckThreadError(rtl::OSSetThreadPriority(FThreadID, Priorities[Value]));
}

}  // namespace ThreadTools
