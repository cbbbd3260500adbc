#pragma once
// Services: the service host. A service-application object owns one or more
// service components; started with "INSTALL" or "UNINSTALL" it registers or
// removes them with the service control manager (platform/rtl/
// ServiceManager.h), otherwise it hands the service table to the control
// dispatcher and runs each started service on a thread of its own, which
// turns the control codes posted to it into calls of the service's
// handlers. Also the event logger and four routines the rest of the system
// uses to describe services, make the manager restart a failed service and
// tell whether a service's process has really ended.
//
// Threads: the main thread pumps the application's messages
// (`rtl::Application`); the start thread sits in the dispatcher, which
// calls `ServiceMain` on a thread per service and the control handler on
// the dispatcher's thread; each service works on its `TServiceThread`.
// Control codes reach the service thread only as thread messages, so the
// handlers `DoStop` ... `DoCustomControl` run on the service thread.
//
// On this platform a paused service's thread waits inside `DoPause` until
// the next control code is posted to it (the system cannot suspend a
// running thread from outside); message boxes go to standard error.

#include <array>
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "platform/rtl/EventLog.h"
#include "platform/rtl/Forms.h"
#include "platform/rtl/ServiceManager.h"

namespace Services {

/// The kinds of service this host installs (not the server's service kinds
/// of `ServicesFuncUnit`).
enum TServiceType : uint8_t { stWin32 = 0, stDevice = 1, stFileSystem = 2 };
enum TStartType : uint8_t { stBoot = 0, stSystem = 1, stAuto = 2, stManual = 3, stDisabled = 4 };
enum TErrorSeverity : uint8_t { esIgnore = 0, esNormal = 1, esSevere = 2, esCritical = 3 };
/// Reported as the system states 1 to 7 in this order.
enum TCurrentStatus : uint8_t {
  csStopped = 0, csStartPending = 1, csStopPending = 2, csRunning = 3,
  csContinuePending = 4, csPausePending = 5, csPaused = 6
};

/// The thread message that carries a control code (in WParam).
inline constexpr uint32_t CM_SERVICE_CONTROL_CODE = rtl::WM_USER + 1;

/// Action words of the control codes 1 to 5.
inline constexpr std::array<std::string_view, 5> ActionStr{"stop", "pause", "continue", "interrogate",
                                                           "shutdown"};

inline constexpr std::string_view SServiceFailed = "Service failed on %s: %s";
inline constexpr std::string_view SExecute = "execute";
inline constexpr std::string_view SCustomError = "Service failed in custom message(%d): %s";
inline constexpr std::string_view SServiceInstallOK = "Service installed successfully";
inline constexpr std::string_view SServiceInstallFailed = "Service \"%s\" failed to install with error: \"%s\"";
inline constexpr std::string_view SServiceUninstallOK = "Service uninstalled successfully";
inline constexpr std::string_view SServiceUninstallFailed =
    "Service \"%s\" failed to uninstall with error: \"%s\"";

class TService;

/// A service or group the service depends on.
class TDependency {
 public:
  std::string FName;
  bool FIsGroup = false;
  /// `FName` (empty when it is).
  std::string GetDisplayName() const { return FName; }
};

/// The dependencies of one service, owned by it.
class TDependencies {
 public:
  explicit TDependencies(TService* Owner) : FOwner(Owner) {}
  TDependency& Add(std::string_view Name, bool IsGroup = false);
  int Count() const { return static_cast<int>(FItems.size()); }
  TDependency& Items(int Index) { return *FItems.at(static_cast<size_t>(Index)); }
  TService* GetOwner() const { return FOwner; }

 private:
  TService* FOwner;
  std::vector<std::unique_ptr<TDependency>> FItems;
};

/// Writes events under one source name; the source is registered on first
/// use and deregistered when the logger is freed.
class TEventLogger {
 public:
  explicit TEventLogger(std::string_view Name) : FName(Name) {}
  ~TEventLogger();
  TEventLogger(const TEventLogger&) = delete;
  TEventLogger& operator=(const TEventLogger&) = delete;
  /// Reports one event with the one text Message.
  void LogMessage(std::string_view Message, uint16_t EventType = rtl::EVENTLOG_ERROR_TYPE,
                  uint16_t Category = 0, uint32_t ID = 0);
  std::string FName;
  rtl::HEVENTSOURCE FEventLog = nullptr;
};

/// The thread a started service works on, with its message queue.
class TServiceThread : public ThreadTools::TSafeThread {
 public:
  /// Created suspended; `TService::DoStart` resumes it.
  explicit TServiceThread(TService* Service);
  /// Takes the queued messages: a control request (`CM_SERVICE_CONTROL_CODE`)
  /// runs the service's handler, any other message is dropped (there are no
  /// windows to dispatch to). WaitForMessage: waits for messages until the
  /// thread is told to end (checked at least every 250 ms); otherwise leaves
  /// when none is queued.
  void ProcessRequests(bool WaitForMessage);
  /// Queues a message for the thread (from any thread); a paused thread
  /// goes on.
  void PostThreadMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam);
  /// Called on the thread itself: waits until a message is queued (or the
  /// thread is told to end and a message wakes it).
  void SuspendSelf();
  /// Whether the thread waits in `SuspendSelf`.
  bool SuspendedSelf() const;

 protected:
  void Execute() override;

 private:
  bool TakeMessage(rtl::TMessage& M, bool Wait);
  TService* FService;
  mutable std::mutex FQueueLock;
  std::condition_variable FQueued;
  std::deque<rtl::TMessage> FQueue;
  bool FSuspendedSelf = false;
};

using TServiceEvent = std::function<void(TService& Sender)>;
/// Stop, pause and continue handlers clear Allowed to refuse.
using TControlEvent = std::function<void(TService& Sender, bool& Allowed)>;
using TStartEvent = std::function<void(TService& Sender, bool& Started)>;

class TService : public rtl::TComponent {
 public:
  explicit TService(rtl::TComponent* AOwner);
  ~TService() override;

  /// The start: reports `csStartPending`, runs the service thread to its
  /// end, reports `csStopped`. A report that raises is logged as
  /// "Service failed on execute: <message>".
  virtual void DoStart();
  /// Handlers of the control codes, run on the service thread; false =
  /// refused.
  virtual bool DoStop();
  virtual bool DoPause();
  virtual bool DoContinue();
  virtual void DoInterrogate();
  virtual void DoShutdown();
  /// Accepts every code and does nothing.
  virtual bool DoCustomControl(uint32_t CtrlCode);
  /// The control handler the manager calls with each code: a concrete
  /// service returns a function that calls `Controller` of its instance.
  virtual rtl::LPHANDLER_FUNCTION GetServiceController() = 0;
  /// Posts CtrlCode to the service thread as `CM_SERVICE_CONTROL_CODE`
  /// (a paused thread goes on to handle it). Nothing when no thread runs.
  void Controller(uint32_t CtrlCode);

  /// The service's entry: keeps the arguments, registers the handler and
  /// runs `DoStart`; a failed registration is logged with its error text.
  void Main(uint32_t Argc, char** Argv);
  /// Reports the status to the manager (check points counted while the same
  /// pending status is reported again); a failure is logged.
  void ReportStatus();
  /// Stores Value and reports it, unless the component is being loaded.
  void SetStatus(TCurrentStatus Value);
  TCurrentStatus Status() const;
  /// Logs through the service's event logger (source: the service's Name).
  void LogMessage(std::string_view Message, uint16_t EventType = rtl::EVENTLOG_ERROR_TYPE,
                  uint16_t Category = 0, uint32_t ID = 0);
  int GetParamCount() const { return static_cast<int>(FParams.size()); }
  /// The Index-th start argument (0 = the service name); "" outside.
  std::string GetParam(int Index) const;
  /// True when the service thread exists and has been told to end.
  bool GetTerminated() const;
  /// `FDisplayName`, or `Name` when it is empty.
  std::string GetDisplayName() const;
  uint32_t GetNTServiceType() const;
  uint32_t GetNTStartType() const;
  uint32_t GetNTErrorSeverity() const { return FErrorSeverity; }
  /// The controls accepted: shutdown, plus stop and pause/continue as allowed.
  uint32_t GeAccepted() const;
  /// For each dependency "+" when it is a group, its name and a NUL; then a
  /// further NUL. Empty for none.
  std::u16string GetNTDependencies() const;
  TServiceThread* ServiceThread() const;

  void SetOnStop(TControlEvent Handler);
  void SetOnPause(TControlEvent Handler);
  void SetOnContinue(TControlEvent Handler);

  bool FRestartOnFailure = true;
  bool FAllowStop = true;
  bool FAllowPause = true;
  TDependencies FDependencies{this};
  std::string FDisplayName;
  std::string FDescription;
  uint32_t FErrCode = 0;
  TErrorSeverity FErrorSeverity = esNormal;
  bool FInteractive = false;
  std::string FLoadGroup;
  std::string FPassword;
  std::string FServiceStartName;
  TServiceType FServiceType = stWin32;
  TStartType FStartType = stAuto;
  rtl::SERVICE_STATUS_HANDLE FStatusHandle = nullptr;
  uint32_t FTagID = 0;
  uint32_t FWaitHint = 5000;
  uint32_t FWin32ErrorCode = 0;

  TServiceEvent FBeforeInstall, FAfterInstall, FBeforeUninstall, FAfterUninstall;
  TControlEvent FOnContinue, FOnPause, FOnStop;
  TServiceEvent FOnExecute, FOnShutdown;
  TStartEvent FOnStart;

 private:
  TServiceThread* CurrentThread() const;
  std::vector<std::string> FParams;
  std::unique_ptr<TEventLogger> FEventLogger;
  mutable std::mutex FThreadLock;
  ThreadTools::TSafeThreadPtr<TServiceThread> FServiceThread;
  TCurrentStatus FStatus = csStopped;
  mutable std::mutex FReportLock;  // guards FStatus and the check point
  TCurrentStatus FLastStatus = csStopped;
  uint32_t FCheckPoint = 0;
};

/// Runs the dispatcher with a private copy of the service table; its return
/// value is 0 when the dispatcher ended normally, else the error number.
/// Its end posts the quit message to `rtl::Application`.
class TServiceStartThread : public ThreadTools::TSafeThread {
 public:
  explicit TServiceStartThread(std::vector<rtl::SERVICE_TABLE_ENTRY> Table);

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  std::vector<rtl::SERVICE_TABLE_ENTRY> FServiceStartTable;
};

class TServiceApplication : public rtl::TComponent {
 public:
  explicit TServiceApplication(rtl::TComponent* AOwner);
  ~TServiceApplication() override;

  /// A class derived from `TService` is made with this object as owner;
  /// any other class goes to `rtl::Application`.
  template <class T>
  void CreateForm(T*& Reference) {
    if constexpr (std::is_base_of_v<TService, T>) {
      Reference = new T(this);
    } else {
      rtl::InitForms();
      rtl::Application->CreateForm(Reference);
    }
  }
  /// Makes `rtl::Application` when missing, tells it not to show a main
  /// form and initialises it.
  void Initialize();
  /// "SILENT" sets the silent mode; "INSTALL" / "UNINSTALL" register or
  /// remove the services and return; otherwise the services run under the
  /// dispatcher until all have stopped (the return then follows the quit
  /// message of the start thread). A dispatcher error is logged with its
  /// text. Raises `rtl::EOSError` when the manager cannot be opened for an
  /// install.
  void Run();
  /// Installs or removes every owned service; failures are shown (unless
  /// silent) and the others go on. Raises when the manager cannot be opened.
  void RegisterServices(bool Install);
  /// Calls `Main` of the owned service named Argv[0] (without regard to case).
  void DispatchServiceMain(uint32_t Argc, char** Argv);
  int GetServiceCount() const;
  /// Writes the exception's message to the application's event log.
  void DoHandleException(const std::exception& E);
  void OnExceptionHandler(const std::exception& E);
  /// The dispatcher's result of the last `Run` (0 when it ended normally).
  int32_t LastDispatcherError() const { return FLastDispatcherError; }

  bool FSilentMode = false;
  std::unique_ptr<TEventLogger> FEventLogger;
  std::string FTitle;

 private:
  void InstallService(TService& Service, rtl::SC_HANDLE SvcMgr);
  void UninstallService(TService& Service, rtl::SC_HANDLE SvcMgr);
  int32_t FLastDispatcherError = 0;
};

/// The single service application: made by `InitApplication`, freed by
/// `DoneApplication`.
extern std::unique_ptr<TServiceApplication> Application;
void InitApplication();
void DoneApplication();
/// The exit step `Run` registers: turns off `rtl::Application`'s hints and
/// frees the components of both application objects.
void DoneServiceApplication();

/// The entry of every service in the table: `Application->DispatchServiceMain`.
void ServiceMain(uint32_t Argc, char** Argv);

/// True when the process's command line (after the program name) holds
/// Switch introduced by "-" or "/", compared without regard to case.
bool FindSwitch(std::string_view Switch);
/// The same over Args (Args[0] is the program and is not looked at).
bool FindSwitch(std::string_view Switch, const std::vector<std::string>& Args);

/// Writes the value "Description" of the service's key. False on failure.
bool SetServiceDescription(std::string_view Name, std::string_view Description);
/// Makes the manager restart the service at once after a failure (reset
/// period 0, one restart action after 0 ms).
void DoChangeServiceConfig2(rtl::SC_HANDLE Svc);
/// The id of the service's process; 0 (reported "GetServiceProcessId
/// failure, err=<n>") when its status cannot be queried; 0 also while it
/// is stopped.
uint32_t GetServiceProcessId(rtl::SC_HANDLE SvcHandle);
/// False only while process ProcID runs. A process id not in use gives True
/// and no report; other failures are reported and give True.
bool ServiceReallyStopped(uint32_t ProcID);

}  // namespace Services
