/*
 * Component ownership tree and a message loop driven by one mutex-guarded queue. PostMessage and
 * Terminate change the shared state under FLock and wake Run, which hands messages to OnMessage
 * through Dispatch, the same routine ProcessMessages uses. Nothing here clears FTerminated, so
 * once it is set a later Run returns without handling messages.
 */
#include "platform/rtl/Forms.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace rtl {

namespace {

// The handler does nothing but set this flag, as little else is allowed inside a signal handler;
// Run polls it.
volatile sig_atomic_t SignalSeen = 0;

void OnTerminateSignal(int) { SignalSeen = 1; }

// Installs the SIGINT and SIGTERM handlers for the loop's span and puts the
// old ones back after it.
class TSignalScope {
 public:
  explicit TSignalScope(bool Enabled) : FEnabled(Enabled) {
    if (!FEnabled) return;
    SignalSeen = 0;
    struct sigaction A {};
    A.sa_handler = OnTerminateSignal;
    sigemptyset(&A.sa_mask);
    sigaction(SIGINT, &A, &FOldInt);
    sigaction(SIGTERM, &A, &FOldTerm);
  }
  ~TSignalScope() {
    if (!FEnabled) return;
    sigaction(SIGINT, &FOldInt, nullptr);
    sigaction(SIGTERM, &FOldTerm, nullptr);
  }

 private:
  bool FEnabled;
  struct sigaction FOldInt {}, FOldTerm {};
};

}  // namespace

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
  if (FOwner) FOwner->FComponents.push_back(this);
}

// Children go first, while this object is still in its owner's list; removing itself is what lets
// the owner's DestroyComponents loop end.
TComponent::~TComponent() {
  DestroyComponents();
  if (FOwner) {
    auto& L = FOwner->FComponents;
    L.erase(std::remove(L.begin(), L.end(), this), L.end());
  }
}

TComponent* TComponent::Components(int Index) const {
  if (Index < 0 || Index >= ComponentCount()) return nullptr;
  return FComponents[static_cast<size_t>(Index)];
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) delete FComponents.back();  // each leaves the list itself
}

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner) {}

// Frees the forms here, while the queue, lock and handlers still exist; the base destructor would
// run after those members are gone.
TApplication::~TApplication() { DestroyComponents(); }

// Enter with G locked; it is locked again on return. The lock is released around each handler, so
// a handler may itself call PostMessage, Terminate or ProcessMessages without deadlock.
bool TApplication::Dispatch(std::unique_lock<std::mutex>& G) {
  while (!FQueue.empty() && !FTerminated) {
    const TMessage M = FQueue.front();
    FQueue.pop_front();
    if (M.Msg == WM_QUIT) {
      FTerminated = true;
      break;
    }
    // A copy, so a handler that reassigns OnMessage does not destroy the function being run.
    TMessageHandler Handler = OnMessage;
    G.unlock();
    try {
      if (Handler) Handler(M);
    } catch (const std::exception& E) {
      HandleException(E);
    }
    G.lock();
  }
  return !FTerminated;
}

void TApplication::Run() {
  TSignalScope Signals(TerminateOnSignal);
  std::unique_lock<std::mutex> G(FLock);
  for (;;) {
    if (!Dispatch(G)) break;
    if (SignalSeen) {
      FTerminated = true;
      break;
    }
    // Bounded, so that a signal is seen soon.
    FPosted.wait_for(G, std::chrono::milliseconds(100), [&] { return !FQueue.empty() || FTerminated; });
  }
}

bool TApplication::ProcessMessages() {
  std::unique_lock<std::mutex> G(FLock);
  return Dispatch(G);
}

void TApplication::PostMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam) {
  {
    std::lock_guard<std::mutex> G(FLock);
    FQueue.push_back(TMessage{Msg, WParam, LParam});
  }
  FPosted.notify_all();
}

void TApplication::Terminate() {
  {
    std::lock_guard<std::mutex> G(FLock);
    FTerminated = true;
  }
  FPosted.notify_all();
}

bool TApplication::Terminated() const {
  std::lock_guard<std::mutex> G(FLock);
  return FTerminated;
}

void TApplication::HandleException(const std::exception& E) {
  if (OnException) {
    // If OnException itself throws, that second exception is dropped and the original E is written
    // to standard error.
    try {
      OnException(E);
      return;
    } catch (...) {
    }
  }
  std::string Line = std::string(E.what()) + "\n";
  (void)!::write(STDERR_FILENO, Line.data(), Line.size());
}

std::unique_ptr<TApplication> Application;

void InitForms() {
  if (!Application) Application = std::make_unique<TApplication>(nullptr);
}

// reset nulls the pointer before deleting, so destructors run from here already see a null
// Application.
void DoneForms() { Application.reset(); }

}  // namespace rtl
