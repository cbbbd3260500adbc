#pragma once
// Run-time layer: the class library's component and application objects, as
// far as the service host and the programs' main blocks use them. A
// component owns the components created with it as owner and frees them
// (last created first) when it is freed. The application object keeps the
// program's forms and runs its message loop: posted messages are handled in
// order; the quit message (or `Terminate`) ends the loop, and so do SIGINT
// and SIGTERM while `TerminateOnSignal` is set (a console program's way of
// being closed).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"

namespace rtl {

inline constexpr uint32_t WM_QUIT = 0x12;
inline constexpr uint32_t WM_USER = 0x400;

/// A message: number and two parameters.
struct TMessage {
  uint32_t Msg = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
};

class TComponent : public TObject {
 public:
  /// Owner may be null; a non-null owner frees this component.
  explicit TComponent(TComponent* AOwner);
  /// Frees the owned components, then leaves the owner's list.
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(std::string_view Value) { FName = Value; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  /// The Index-th owned component (0-based, creation order); null outside.
  TComponent* Components(int Index) const;
  /// Frees every owned component (last created first).
  void DestroyComponents();
  /// Whether the component is being loaded from a stream (never on this
  /// platform unless set).
  bool Loading() const { return FLoading; }
  void SetLoading(bool Value) { FLoading = Value; }

 private:
  TComponent* FOwner;
  std::string FName;
  std::vector<TComponent*> FComponents;
  bool FLoading = false;
};

/// A handler of messages that are not the quit message.
using TMessageHandler = std::function<void(const TMessage&)>;
/// The application-wide exception handler.
using TExceptionEvent = std::function<void(const std::exception&)>;

class TApplication : public TComponent {
 public:
  explicit TApplication(TComponent* AOwner);
  ~TApplication() override;

  /// Prepares the object; nothing else to do on this platform.
  void Initialize() {}
  /// Creates a T with the application as owner and stores it in Reference;
  /// the first one becomes the main form.
  template <class T>
  void CreateForm(T*& Reference) {
    Reference = new T(this);
    if (!FMainForm) FMainForm = Reference;
  }
  TComponent* MainForm() const { return FMainForm; }

  /// Runs the message loop until terminated. Messages are handed to
  /// `OnMessage`; an exception out of it goes to `HandleException`.
  void Run();
  /// Handles every message that is queued; false once terminated.
  bool ProcessMessages();
  /// Queues a message (from any thread); WM_QUIT ends the loop once reached.
  void PostMessage(uint32_t Msg, uintptr_t WParam = 0, intptr_t LParam = 0);
  void Terminate();
  bool Terminated() const;
  /// `OnException` when set, else the message on standard error.
  void HandleException(const std::exception& E);

  bool ShowMainForm = true;
  bool ShowHint = true;
  bool TerminateOnSignal = true;
  std::string Title;
  TMessageHandler OnMessage;
  TExceptionEvent OnException;

 private:
  bool Dispatch(std::unique_lock<std::mutex>& G);
  mutable std::mutex FLock;
  std::condition_variable FPosted;
  std::deque<TMessage> FQueue;
  bool FTerminated = false;
  TComponent* FMainForm = nullptr;
};

/// The program's application object: made by `InitForms`, freed by
/// `DoneForms` (null outside that span).
extern std::unique_ptr<TApplication> Application;
void InitForms();
void DoneForms();

}  // namespace rtl
