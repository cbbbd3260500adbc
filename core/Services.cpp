/*
 * Runs the components of an application object as services under a service manager, and installs
 * or removes them on a command-line switch. A start thread hands the dispatcher a table of service
 * names; ServiceMain then finds the service by name, and its Main registers a control handler and
 * stays in DoStart until the service thread ends. Control codes reach that thread through a locked
 * queue, so the stop, pause and continue handlers run there and not on the caller of Controller.
 * SetStatus stores each new state and reports it to the manager.
 */
#include "core/Services.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "platform/rtl/Process.h"

namespace Services {

namespace {

// The transitional states; ReportStatus advances the check point only while one of them is
// repeated.
bool IsPending(TCurrentStatus S) {
  return S == csStartPending || S == csStopPending || S == csContinuePending || S == csPausePending;
}

std::string ExeFileName() {
  const std::string Path = rtl::ProgramFileName();
  const size_t Slash = Path.rfind('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

}  // namespace

// ---- TDependencies, TEventLogger ----

TDependency& TDependencies::Add(std::string_view Name, bool IsGroup) {
  // Each item is its own heap object, so the returned reference stays valid when the vector grows.
  FItems.push_back(std::make_unique<TDependency>());
  FItems.back()->FName = Name;
  FItems.back()->FIsGroup = IsGroup;
  return *FItems.back();
}

TEventLogger::~TEventLogger() {
  // Registration waits for the first message, so a logger that never wrote has nothing to release.
  if (FEventLog) rtl::DeregisterEventSource(FEventLog);
}

void TEventLogger::LogMessage(std::string_view Message, uint16_t EventType, uint16_t Category, uint32_t ID) {
  if (!FEventLog) FEventLog = rtl::RegisterEventSource(FName);
  rtl::ReportEvent(FEventLog, EventType, Category, ID, Message);
}

// ---- TServiceThread ----

TServiceThread::TServiceThread(TService* Service) : TSafeThread(true), FService(Service) {}

void TServiceThread::PostThreadMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam) {
  {
    std::lock_guard<std::mutex> G(FQueueLock);
    FQueue.push_back(rtl::TMessage{Msg, WParam, LParam});
  }
  // TakeMessage and SuspendSelf both wait on this condition. Notifying after the lock is released
  // spares the woken thread a wait for the mutex.
  FQueued.notify_all();
}

// Takes the oldest message, or returns false when there is none. With Wait it sleeps at most 250
// ms, so a termination that posts no message is still noticed by the loop in ProcessRequests.
bool TServiceThread::TakeMessage(rtl::TMessage& M, bool Wait) {
  std::unique_lock<std::mutex> G(FQueueLock);
  if (Wait && FQueue.empty())
    FQueued.wait_for(G, std::chrono::milliseconds(250), [&] { return !FQueue.empty() || Terminated(); });
  if (FQueue.empty()) return false;
  M = FQueue.front();
  FQueue.pop_front();
  return true;
}

// Parks the calling thread until a message is queued or the thread is terminated; the message
// stays queued for the next TakeMessage. The wait has no time limit, so ending a parked thread
// takes a wake-up as well as the flag.
void TServiceThread::SuspendSelf() {
  std::unique_lock<std::mutex> G(FQueueLock);
  FSuspendedSelf = true;
  FQueued.wait(G, [&] { return !FQueue.empty() || Terminated(); });
  FSuspendedSelf = false;
}

bool TServiceThread::SuspendedSelf() const {
  std::lock_guard<std::mutex> G(FQueueLock);
  return FSuspendedSelf;
}

// A start handler that clears Started ends the thread before csRunning is reported; DoStart then
// reports csStopped. Without an execute handler the thread just serves control messages until it
// is terminated.
void TServiceThread::Execute() {
  FService->SetStatus(csStartPending);
  bool Started = true;
  if (FService->FOnStart) FService->FOnStart(*FService, Started);
  if (!Started) return;
  try {
    FService->SetStatus(csRunning);
    if (FService->FOnExecute)
      FService->FOnExecute(*FService);
    else
      ProcessRequests(true);
    // Drains, without waiting, what is still queued when the handler or the waiting loop has
    // ended.
    ProcessRequests(false);
  } catch (const std::exception& E) {
    FService->LogMessage(StringUnit::SafeFormat(SServiceFailed, {SExecute, E.what()}));
  }
}

// Controller only queues the codes, so an execute handler that runs long must call this itself for
// them to take effect before it returns. With WaitForMessage the loop lasts until termination;
// without it, until the queue is empty.
void TServiceThread::ProcessRequests(bool WaitForMessage) {
  for (;;) {
    if (WaitForMessage && Terminated()) break;
    rtl::TMessage M;
    if (!TakeMessage(M, WaitForMessage)) {
      if (WaitForMessage) continue;
      break;
    }
    if (M.Msg != CM_SERVICE_CONTROL_CODE) continue;  // no window to dispatch to
    // Kept so that a refused request can be undone: a pause refused while running reports
    // csPausePending, then csRunning again.
    const TCurrentStatus OldStatus = FService->Status();
    const uint32_t Code = static_cast<uint32_t>(M.WParam);
    try {
      bool ActionOK = true;
      switch (Code) {
        case rtl::SERVICE_CONTROL_STOP: ActionOK = FService->DoStop(); break;
        case rtl::SERVICE_CONTROL_PAUSE: ActionOK = FService->DoPause(); break;
        case rtl::SERVICE_CONTROL_CONTINUE: ActionOK = FService->DoContinue(); break;
        case rtl::SERVICE_CONTROL_INTERROGATE: FService->DoInterrogate(); break;
        case rtl::SERVICE_CONTROL_SHUTDOWN: FService->DoShutdown(); break;
        default: ActionOK = FService->DoCustomControl(Code); break;
      }
      if (!ActionOK) FService->SetStatus(OldStatus);
    } catch (const std::exception& E) {
      if (Code != rtl::SERVICE_CONTROL_SHUTDOWN) FService->SetStatus(OldStatus);
      // Codes 1 to 5 have a name in ActionStr, which counts from 0, so code 1 reads entry 0. Other
      // codes are logged by number.
      if (Code >= 1 && Code <= 5)
        FService->LogMessage(StringUnit::SafeFormat(SServiceFailed, {ActionStr[Code - 1], E.what()}));
      else
        FService->LogMessage(StringUnit::SafeFormat(SCustomError, {static_cast<int64_t>(Code), E.what()}));
    }
  }
}

// ---- TService ----

TService::TService(rtl::TComponent* AOwner) : TComponent(AOwner) {}

TService::~TService() {
  std::lock_guard<std::mutex> G(FThreadLock);
  if (FServiceThread) {
    // A paused thread waits for a message: wake it so that it can end.
    FServiceThread->Terminate();
    FServiceThread->PostThreadMessage(0, 0, 0);
  }
  FServiceThread.reset();
}

// The lock guards the reading of the pointer, not the thread's lifetime afterwards. In a normal
// run the service thread itself can rely on the result, since DoStart frees the object only after
// WaitFor returns.
TServiceThread* TService::CurrentThread() const {
  std::lock_guard<std::mutex> G(FThreadLock);
  return FServiceThread.get();
}

TServiceThread* TService::ServiceThread() const { return CurrentThread(); }

// Setting a handler also allows the control: GeAccepted turns the flag into the accept bit that
// ReportStatus sends to the manager.
void TService::SetOnStop(TControlEvent Handler) {
  FOnStop = std::move(Handler);
  FAllowStop = true;
}

void TService::SetOnPause(TControlEvent Handler) {
  FOnPause = std::move(Handler);
  FAllowPause = true;
}

void TService::SetOnContinue(TControlEvent Handler) {
  FOnContinue = std::move(Handler);
  // Pause and continue share one flag because the manager has a single accept bit for both.
  FAllowPause = true;
}

std::string TService::GetParam(int Index) const {
  // An index out of range gives an empty string. Index 0 holds the service name when the start
  // came through DispatchServiceMain, which matches on it.
  if (Index < 0 || Index >= GetParamCount()) return {};
  return FParams[static_cast<size_t>(Index)];
}

bool TService::GetTerminated() const {
  TServiceThread* T = CurrentThread();
  return T != nullptr && T->Terminated();
}

std::string TService::GetDisplayName() const { return FDisplayName.empty() ? Name() : FDisplayName; }

uint32_t TService::GetNTServiceType() const {
  static constexpr uint32_t Types[] = {rtl::SERVICE_WIN32_OWN_PROCESS, rtl::SERVICE_KERNEL_DRIVER,
                                       rtl::SERVICE_FILE_SYSTEM_DRIVER};
  // A type beyond stFileSystem falls back to entry 0, a process of its own.
  uint32_t Result = Types[FServiceType <= stFileSystem ? FServiceType : 0];
  if (FServiceType == stWin32) {
    if (FInteractive) Result |= rtl::SERVICE_INTERACTIVE_PROCESS;
    const auto* App = dynamic_cast<const TServiceApplication*>(Owner());
    // Several services in one application share its process. The own-process bit is cleared first
    // because the two exclude each other; the interactive bit is kept.
    if (App && App->GetServiceCount() > 1)
      Result = (Result & ~rtl::SERVICE_WIN32_OWN_PROCESS) | rtl::SERVICE_WIN32_SHARE_PROCESS;
  }
  return Result;
}

uint32_t TService::GetNTStartType() const {
  uint32_t Result = FStartType <= stDisabled ? static_cast<uint32_t>(FStartType) : rtl::SERVICE_AUTO_START;
  // Boot and system start are kept for stDevice alone: a stWin32 service set to stBoot is
  // registered with automatic start.
  if ((FStartType == stBoot || FStartType == stSystem) && FServiceType != stDevice)
    Result = rtl::SERVICE_AUTO_START;
  return Result;
}

uint32_t TService::GeAccepted() const {
  uint32_t Result = rtl::SERVICE_ACCEPT_SHUTDOWN;
  if (FAllowStop) Result |= rtl::SERVICE_ACCEPT_STOP;
  if (FAllowPause) Result |= rtl::SERVICE_ACCEPT_PAUSE_CONTINUE;
  return Result;
}

// Builds the list form the manager expects: each name ends with a null, a group has a leading plus
// sign, and one more null closes the list. Service A and group G give A, null, +, G, null, null.
// Without dependencies the string stays empty, with no closing null.
std::u16string TService::GetNTDependencies() const {
  std::u16string Result;
  auto& Deps = const_cast<TDependencies&>(FDependencies);
  for (int I = 0; I < Deps.Count(); ++I) {
    const TDependency& D = Deps.Items(I);
    if (D.FIsGroup) Result += u'+';
    // The step through unsigned char keeps bytes above 127 from being sign-extended into wrong
    // 16-bit values.
    for (const char C : D.FName) Result += static_cast<char16_t>(static_cast<unsigned char>(C));
    Result += u'\0';
  }
  if (!Result.empty()) Result += u'\0';
  return Result;
}

void TService::LogMessage(std::string_view Message, uint16_t EventType, uint16_t Category, uint32_t ID) {
  if (!FEventLogger) FEventLogger = std::make_unique<TEventLogger>(Name());
  FEventLogger->LogMessage(Message, EventType, Category, ID);
}

void TService::ReportStatus() {
  bool Reported;
  {
    // Held across the report, so that reports from the service thread and
    // the start keep the order of their check points.
    std::lock_guard<std::mutex> G(FReportLock);
    rtl::SERVICE_STATUS S;
    S.dwWaitHint = FWaitHint;
    S.dwServiceType = GetNTServiceType();
    // A starting service announces no controls; the set from GeAccepted goes out with the first
    // report of another state.
    S.dwControlsAccepted = FStatus == csStartPending ? 0 : GeAccepted();
    // The check point shows progress within one pending state: a first report of csStopPending
    // after csRunning sends 0, a second 1, a third 2. A change of state or a steady state sets it
    // back to 0.
    if (IsPending(FStatus) && FStatus == FLastStatus)
      ++FCheckPoint;
    else
      FCheckPoint = 0;
    S.dwCheckPoint = FCheckPoint;
    FLastStatus = FStatus;
    // The enumeration lies one below the manager's state codes, so its order must stay the same as
    // theirs.
    S.dwCurrentState = static_cast<uint32_t>(FStatus) + 1;
    S.dwWin32ExitCode = FWin32ErrorCode;
    S.dwServiceSpecificExitCode = FErrCode;
    // The manager looks at the service-specific code only when the Win32 code has this value, so
    // it replaces FWin32ErrorCode.
    if (FErrCode != 0) S.dwWin32ExitCode = rtl::ERROR_SERVICE_SPECIFIC_ERROR;
    Reported = rtl::SetServiceStatus(FStatusHandle, S);
  }
  if (!Reported) LogMessage(rtl::ServiceErrorMessage(rtl::GetLastServiceError()));
}

TCurrentStatus TService::Status() const {
  std::lock_guard<std::mutex> G(FReportLock);
  return FStatus;
}

// The lock is released before ReportStatus, which takes the same non-recursive mutex and would
// otherwise deadlock. While the component is loading, the value is stored but not reported.
void TService::SetStatus(TCurrentStatus Value) {
  {
    std::lock_guard<std::mutex> G(FReportLock);
    FStatus = Value;
  }
  if (!Loading()) ReportStatus();
}

void TService::Main(uint32_t Argc, char** Argv) {
  // A null argument is kept as an empty string, so that the indexes of GetParam still match those
  // of Argv.
  for (uint32_t I = 0; I < Argc; ++I) FParams.emplace_back(Argv[I] ? Argv[I] : "");
  // Registration comes before DoStart because every status report needs the handle it returns;
  // without a handle the service is not started.
  FStatusHandle = rtl::RegisterServiceCtrlHandler(Name(), GetServiceController());
  if (FStatusHandle == nullptr)
    LogMessage(rtl::ServiceErrorMessage(rtl::GetLastServiceError()));
  else
    DoStart();
}

void TService::DoStart() {
  try {
    SetStatus(csStartPending);
    try {
      TServiceThread* Thread = nullptr;
      {
        std::lock_guard<std::mutex> G(FThreadLock);
        // The thread is made suspended and resumed only once the pointer is stored, so its own
        // calls of CurrentThread find it from the start.
        FServiceThread = ThreadTools::MakeSafeThread<TServiceThread>(this);
        Thread = FServiceThread.get();
      }
      // Run and awaited outside FThreadLock, which Controller and the service thread need in the
      // meantime.
      Thread->Resume();
      Thread->WaitFor();
    } catch (...) {
      // A thread that cannot be made or waited for ends the start.
    }
    {
      std::lock_guard<std::mutex> G(FThreadLock);
      FServiceThread.reset();
    }
    // Reached also when the start was refused or the thread could not be made, so the manager is
    // not left with a pending state.
    SetStatus(csStopped);
  } catch (const std::exception& E) {
    LogMessage(StringUnit::SafeFormat(SServiceFailed, {SExecute, E.what()}));
  }
}

// Only queues the code, so the caller is not held up by the service's handlers. A code that
// arrives while there is no thread is dropped.
void TService::Controller(uint32_t CtrlCode) {
  std::lock_guard<std::mutex> G(FThreadLock);
  if (FServiceThread) FServiceThread->PostThreadMessage(CM_SERVICE_CONTROL_CODE, CtrlCode, 0);
}

// Result starts as true, so a service without a handler agrees to stop. Agreeing only sets the
// terminate flag; csStopped follows from DoStart once the thread has ended. On a refusal
// ProcessRequests restores the earlier status.
bool TService::DoStop() {
  SetStatus(csStopPending);
  bool Result = true;
  if (FOnStop) FOnStop(*this, Result);
  if (Result)
    if (TServiceThread* T = CurrentThread()) T->Terminate();
  return Result;
}

bool TService::DoPause() {
  SetStatus(csPausePending);
  bool Result = true;
  if (FOnPause) FOnPause(*this, Result);
  if (Result) {
    // Reported before the thread parks itself, since it runs nothing more until it is woken. A
    // continue code that wakes it is still queued, and ProcessRequests passes it to DoContinue
    // next.
    SetStatus(csPaused);
    if (TServiceThread* T = CurrentThread()) T->SuspendSelf();
  }
  return Result;
}

bool TService::DoContinue() {
  SetStatus(csContinuePending);
  bool Result = true;
  if (FOnContinue) FOnContinue(*this, Result);
  if (Result) SetStatus(csRunning);
  return Result;
}

void TService::DoInterrogate() { ReportStatus(); }

// Unlike in DoStop, the handler cannot refuse: termination follows once it returns.
void TService::DoShutdown() {
  SetStatus(csStopPending);
  if (FOnShutdown) FOnShutdown(*this);
  if (TServiceThread* T = CurrentThread()) T->Terminate();
}

// Returning true lets an unknown code pass without effect; false would make ProcessRequests set
// the status again.
bool TService::DoCustomControl(uint32_t) { return true; }

// ---- TServiceStartThread ----

TServiceStartThread::TServiceStartThread(std::vector<rtl::SERVICE_TABLE_ENTRY> Table)
    : TSafeThread(false), FServiceStartTable(std::move(Table)) {}

// The return value carries the dispatcher's outcome, 0 or an error code, to
// TServiceApplication::Run through WaitFor.
void TServiceStartThread::Execute() {
  if (rtl::StartServiceCtrlDispatcher(FServiceStartTable.data()))
    SetReturnValue(0);
  else
    SetReturnValue(static_cast<int32_t>(rtl::GetLastServiceError()));
}

// Ends the message loop in TServiceApplication::Run when the dispatcher has returned, whether it
// succeeded or failed; that loop would otherwise keep waiting.
void TServiceStartThread::DoTerminate() {
  TSafeThread::DoTerminate();
  if (rtl::Application) rtl::Application->PostMessage(rtl::WM_QUIT);
}

// ---- TServiceApplication ----

std::unique_ptr<TServiceApplication> Application;

TServiceApplication::TServiceApplication(rtl::TComponent* AOwner)
    : TComponent(AOwner), FEventLogger(std::make_unique<TEventLogger>(ExeFileName())) {}

// Destroys the services here, while members of this class such as FEventLogger still exist; in the
// base destructor they would already be gone.
TServiceApplication::~TServiceApplication() { DestroyComponents(); }

int TServiceApplication::GetServiceCount() const {
  int Count = 0;
  for (int I = 0; I < ComponentCount(); ++I)
    if (dynamic_cast<TService*>(Components(I))) ++Count;
  return Count;
}

void TServiceApplication::Initialize() {
  rtl::InitForms();
  rtl::Application->ShowMainForm = false;
  rtl::Application->Initialize();
}

void TServiceApplication::DoHandleException(const std::exception& E) { FEventLogger->LogMessage(E.what()); }

void TServiceApplication::OnExceptionHandler(const std::exception& E) { DoHandleException(E); }

// Stays in the Main of the matching service until that service has ended. Without a name or a
// match nothing is started.
void TServiceApplication::DispatchServiceMain(uint32_t Argc, char** Argv) {
  if (Argc == 0 || !Argv || !Argv[0]) return;
  for (int I = 0; I < ComponentCount(); ++I) {
    auto* S = dynamic_cast<TService*>(Components(I));
    if (S && rtl::SameText(S->Name(), Argv[0])) {
      S->Main(Argc, Argv);
      break;
    }
  }
}

void TServiceApplication::InstallService(TService& Service, rtl::SC_HANDLE SvcMgr) {
  if (Service.FBeforeInstall) Service.FBeforeInstall(Service);
  // With a positive FTagID the manager gets a pointer to this copy, and the tag it leaves there is
  // stored back. With 0 the pointer is null and no tag is asked for.
  uint32_t TmpTagID = Service.FTagID;
  uint32_t* PTag = TmpTagID > 0 ? &TmpTagID : nullptr;
  const rtl::SC_HANDLE Svc = rtl::CreateService(
      SvcMgr, Service.Name(), Service.GetDisplayName(), rtl::SERVICE_ALL_ACCESS, Service.GetNTServiceType(),
      Service.GetNTStartType(), Service.GetNTErrorSeverity(), rtl::ProgramFileName(), Service.FLoadGroup, PTag,
      Service.GetNTDependencies(), Service.FServiceStartName, Service.FPassword);
  if (PTag) Service.FTagID = TmpTagID;
  if (!Svc) rtl::RaiseLastServiceError();
  try {
    SetServiceDescription(Service.Name(), Service.FDescription);
    if (Service.FRestartOnFailure) DoChangeServiceConfig2(Svc);
    if (Service.FAfterInstall) Service.FAfterInstall(Service);
  } catch (...) {
    // The handle is a plain value that nothing closes by itself, so this path needs its own close.
    // The exception goes on to RegisterServices, which turns to the next service.
    rtl::CloseServiceHandle(Svc);
    throw;
  }
  rtl::CloseServiceHandle(Svc);
}

void TServiceApplication::UninstallService(TService& Service, rtl::SC_HANDLE SvcMgr) {
  if (Service.FBeforeUninstall) Service.FBeforeUninstall(Service);
  const rtl::SC_HANDLE Svc = rtl::OpenService(SvcMgr, Service.Name(), rtl::SERVICE_ALL_ACCESS);
  if (!Svc) rtl::RaiseLastServiceError();
  try {
    rtl::SERVICE_STATUS Status;
    // The result is not checked: a service that is not running refuses the stop but is still to be
    // deleted.
    rtl::ControlService(Svc, rtl::SERVICE_CONTROL_STOP, Status);
    if (!rtl::DeleteService(Svc)) rtl::RaiseLastServiceError();
  } catch (...) {
    rtl::CloseServiceHandle(Svc);
    throw;
  }
  rtl::CloseServiceHandle(Svc);
  if (Service.FAfterUninstall) Service.FAfterUninstall(Service);
}

// A service that fails does not keep the others from being handled. Each failure has its own
// message, and the success message appears only when none failed; silent mode shows neither.
void TServiceApplication::RegisterServices(bool Install) {
  const rtl::SC_HANDLE SvcMgr = rtl::OpenSCManager(rtl::SC_MANAGER_ALL_ACCESS);
  if (!SvcMgr) rtl::RaiseLastServiceError();
  bool Success = true;
  for (int I = 0; I < ComponentCount(); ++I) {
    auto* S = dynamic_cast<TService*>(Components(I));
    if (!S) continue;
    try {
      if (Install)
        InstallService(*S, SvcMgr);
      else
        UninstallService(*S, SvcMgr);
    } catch (const std::exception& E) {
      Success = false;
      if (!FSilentMode)
        rtl::MessageBox(StringUnit::SafeFormat(Install ? SServiceInstallFailed : SServiceUninstallFailed,
                                               {S->GetDisplayName(), E.what()}),
                        FTitle, rtl::MB_OK | rtl::MB_ICONERROR);
    }
  }
  if (Success && !FSilentMode)
    rtl::MessageBox(Install ? SServiceInstallOK : SServiceUninstallOK, FTitle, rtl::MB_OK | rtl::MB_ICONINFORMATION);
  rtl::CloseServiceHandle(SvcMgr);
}

void TServiceApplication::Run() {
  static bool ExitStepRegistered = false;
  if (!ExitStepRegistered) {
    ExitStepRegistered = true;
    // Registered after the static Application pointer was set up, so at exit it runs before that
    // pointer is destroyed. The static flag keeps a second Run from registering it again.
    std::atexit(DoneServiceApplication);
  }
  // Read first, because RegisterServices already depends on FSilentMode.
  if (FindSwitch("SILENT")) FSilentMode = true;
  if (FindSwitch("INSTALL")) {
    RegisterServices(true);
    return;
  }
  if (FindSwitch("UNINSTALL")) {
    RegisterServices(false);
    return;
  }
  rtl::InitForms();
  rtl::Application->OnException = [this](const std::exception& E) { OnExceptionHandler(E); };
  // The manager controls this mode; signals keep their default meaning.
  rtl::Application->TerminateOnSignal = false;
  std::vector<rtl::SERVICE_TABLE_ENTRY> Table;
  // All entries share one entry function; the name passed in Argv[0] tells the services apart.
  for (int I = 0; I < ComponentCount(); ++I)
    if (auto* S = dynamic_cast<TService*>(Components(I))) Table.push_back({S->Name(), &ServiceMain});
  // The dispatcher takes no count, so an empty entry marks the end of the table.
  Table.push_back({});
  // The dispatcher gets a thread of its own while this one runs the message loop. The table moves
  // into the thread object, which keeps it alive during the dispatcher call.
  auto StartThread = ThreadTools::MakeSafeThread<TServiceStartThread>(std::move(Table));
  rtl::Application->Run();
  rtl::Application->Terminate();
  FLastDispatcherError = StartThread->WaitFor();
  if (FLastDispatcherError != 0)
    FEventLogger->LogMessage(rtl::ServiceErrorMessage(static_cast<uint32_t>(FLastDispatcherError)));
  StartThread.reset();
}

void InitApplication() {
  if (!Application) Application = std::make_unique<TServiceApplication>(nullptr);
}

void DoneApplication() { Application.reset(); }

// Destroys the components but leaves the Application object in place. Either application may be
// absent by then, hence the tests.
void DoneServiceApplication() {
  if (rtl::Application) {
    rtl::Application->ShowHint = false;
    rtl::Application->DestroyComponents();
  }
  if (Application) Application->DestroyComponents();
}

void ServiceMain(uint32_t Argc, char** Argv) {
  if (Application) Application->DispatchServiceMain(Argc, Argv);
}

// Starts at 1 to skip the program name. For INSTALL, both -install and /Install match, while
// install and --install do not, since exactly one leading character is removed.
bool FindSwitch(std::string_view Switch, const std::vector<std::string>& Args) {
  for (size_t I = 1; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    if (A.size() >= 2 && (A[0] == '-' || A[0] == '/') && rtl::SameText(std::string_view(A).substr(1), Switch))
      return true;
  }
  return false;
}

bool FindSwitch(std::string_view Switch) { return FindSwitch(Switch, rtl::ProcessArguments()); }

bool SetServiceDescription(std::string_view Name, std::string_view Description) {
  return rtl::SetServiceKeyValue(Name, "Description", Description);
}

void DoChangeServiceConfig2(rtl::SC_HANDLE Svc) {
  // The manager of this platform always has the entry; no library to load.
  const rtl::SC_ACTION Action{rtl::SC_ACTION_RESTART, 0};
  // One action, a restart with no delay; the manager repeats the last action for further failures.
  rtl::SERVICE_FAILURE_ACTIONS Actions;
  Actions.dwResetPeriod = 0;
  Actions.cActions = 1;
  Actions.lpsaActions = &Action;
  rtl::ChangeServiceConfig2(Svc, rtl::SERVICE_CONFIG_FAILURE_ACTIONS, &Actions);
}

uint32_t GetServiceProcessId(rtl::SC_HANDLE SvcHandle) {
  rtl::SERVICE_STATUS_PROCESS Status;
  if (!rtl::QueryServiceStatusEx(SvcHandle, Status)) {
    ErrorLogUnit::ErrorLog("GetServiceProcessId failure, err=" +
                           StringUnit::IntToStr(static_cast<int64_t>(rtl::GetLastServiceError())));
    return 0;
  }
  return Status.dwProcessId;
}

// Asks about the process itself, because a service can report that it has stopped while its
// process is still ending. False is returned only when the exit code could be read and is
// STILL_ACTIVE.
bool ServiceReallyStopped(uint32_t ProcID) {
  // Named privileges do not exist on this platform: any process may be
  // looked at, so there is nothing to enable first.
  uint32_t Error = rtl::OSOpenProcess(ProcID);
  if (Error == 0) {
    uint32_t ExitCode = 0;
    Error = rtl::OSGetProcessExitCode(ProcID, ExitCode);
    if (Error == 0) return ExitCode != rtl::STILL_ACTIVE;
    if (Error != rtl::ERROR_INVALID_PARAMETER)
      ErrorLogUnit::ErrorLog("ServiceReallyStopped - Error Getting Process Exit Code %u, err=%u", {ProcID, Error});
    return true;
  }
  // This error means that no process has the id any more, the expected case after a stop, so it is
  // not logged.
  if (Error != rtl::ERROR_INVALID_PARAMETER)
    ErrorLogUnit::ErrorLog("ServiceReallyStopped - Error opening Process %u, err=%u", {ProcID, Error});
  return true;
}

}  // namespace Services
