#pragma once
// Run-time layer: the service control manager. A small manager of our own
// that installs, starts, stops, pauses, continues and interrogates service
// processes, with the calls, records and numbers the service host expects.
//
// Everything lives in one service database folder (owner-only, `0700`):
//   <name>.service    the service's record ("Key=Value" lines, escaped);
//   <name>.pid        the id of the process that runs the service, while it
//                     is not stopped;
//   <name>.status     the last status the service reported;
//   <name>.statuslog  every status report since the service last started,
//                     one line each: the sink a test reads to follow the
//                     states and check points;
//   <name>.ctl        the control socket of the running service process
//                     (Unix-domain stream socket, owner-only).
// <name> is the service name in ASCII lower case (service names compare
// without regard to case); a name holding "/", "\", NUL or control bytes,
// "." or "..", or longer than `MaxServiceNameLength` is refused
// (ERROR_INVALID_NAME), so a name can never leave the folder.
//
// `StartService` starts the program of the record as a detached process
// (its own session, standard input and output on /dev/null, standard error
// inherited) with the environment variable `ServiceControllerVariable`
// naming the database folder; the program's `StartServiceCtrlDispatcher`
// then opens the control sockets of its services, and `StartService` hands
// the start request and its arguments through the socket. Control codes go
// the same way; the dispatcher thread calls the registered handler, which
// posts the code to the service's own thread.
//
// A record names a program that `StartService` runs, so the folder must be
// owned by this user (or root) and writable by nobody else: a folder that is
// not is made owner-only when it is ours, else refused (ERROR_ACCESS_DENIED);
// a record writable by others is not started (ERROR_ACCESS_DENIED). The
// program is run as a path, never through a shell.
//
// Every wait is bounded: a program that never opens its control socket, a
// service that never answers a control request and a dispatcher that never
// receives a start request give ERROR_SERVICE_REQUEST_TIMEOUT.
//
// Failures are returned (false / null) and the Windows error number is kept
// per thread for `GetLastServiceError`. Nothing here raises, except
// `RaiseLastServiceError`, which exists to raise.
//
// Not provided on this platform: running a service under another account
// (a record with a start name other than the local system account fails to
// start with ERROR_SERVICE_LOGON_FAILED); passwords are never stored.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace rtl {

// ---- Numbers ------------------------------------------------------------------

inline constexpr uint32_t SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr uint32_t SERVICE_FILE_SYSTEM_DRIVER = 0x2;
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;

inline constexpr uint32_t SERVICE_BOOT_START = 0;
inline constexpr uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;

inline constexpr uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFFu;

inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

/// Access rights; this manager checks none of them (the folder's owner-only
/// permissions are the check), they are kept for the callers' shape.
inline constexpr uint32_t SC_MANAGER_CONNECT = 0x1;
inline constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x2;
inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x1;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x2;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x4;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr uint32_t SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr uint32_t SERVICE_CONFIG_FAILURE_ACTIONS = 2;
inline constexpr uint32_t SC_ACTION_NONE = 0;
inline constexpr uint32_t SC_ACTION_RESTART = 1;

inline constexpr uint32_t NO_ERROR = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
inline constexpr uint32_t ERROR_SERVICE_LOGON_FAILED = 1069;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;

/// Environment variable that `StartService` gives the service process: the
/// service database folder. Without it `StartServiceCtrlDispatcher` fails
/// at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (a program started
/// by hand is not a service).
inline constexpr const char* ServiceControllerVariable = "ZANDREL_SERVICE_CONTROLLER";
/// Environment variable naming the service database folder of a process
/// that was not started by the manager; default "/var/lib/zandrel/services/".
inline constexpr const char* ServiceDatabaseVariable = "ZANDREL_SERVICE_DB";
inline constexpr size_t MaxServiceNameLength = 80;
/// Caps of a control request read from the control socket.
inline constexpr uint32_t MaxStartArguments = 64;
inline constexpr uint32_t MaxStartArgumentLength = 4096;

// ---- Settings -----------------------------------------------------------------

/// The service database folder with a trailing "/": the one set by
/// `SetServiceDatabasePath`, else `ServiceControllerVariable`, else
/// `ServiceDatabaseVariable`, else the default.
std::string ServiceDatabasePath();
/// Sets the folder (empty = back to the environment and default).
void SetServiceDatabasePath(std::string_view Path);
/// Bounds of the waits, in milliseconds (defaults 30,000 each): how long
/// `StartService` waits for the program to open its control socket and a
/// dispatcher waits for its first start request, and how long a control
/// request waits for the service process's answer.
void SetServiceTimeouts(uint32_t StartMs, uint32_t ControlMs);

/// The Windows error number of the last failed call on this thread.
uint32_t GetLastServiceError();
void SetLastServiceError(uint32_t Code);
/// A short English text for a Windows error number of this layer (and of
/// the process calls); "error <n>" for others.
std::string ServiceErrorMessage(uint32_t Code);
/// The Windows number for an errno value: ENOENT 2, EPERM/EACCES 5, ENOMEM 8,
/// ESRCH/EINVAL 87, ENAMETOOLONG 206, anything else ERROR_GEN_FAILURE (31).
uint32_t ErrnoToServiceError(int Errno);

/// A system error: message "System Error.  Code: <n>.\n<text>".
class EOSError : public ExceptionClass<EOSError> {
 public:
  explicit EOSError(uint32_t Code);
  static constexpr const char* kClassName = "EOSError";
  uint32_t ErrorCode = 0;
};
/// Raises EOSError with `GetLastServiceError`.
[[noreturn]] void RaiseLastServiceError();

// ---- Records and status -------------------------------------------------------

struct SERVICE_STATUS {
  uint32_t dwServiceType = 0;
  uint32_t dwCurrentState = 0;
  uint32_t dwControlsAccepted = 0;
  uint32_t dwWin32ExitCode = 0;
  uint32_t dwServiceSpecificExitCode = 0;
  uint32_t dwCheckPoint = 0;
  uint32_t dwWaitHint = 0;
};

struct SERVICE_STATUS_PROCESS : SERVICE_STATUS {
  uint32_t dwProcessId = 0;  ///< 0 while the service is stopped
};

/// A service's configuration as `QueryServiceConfig` gives it.
struct TServiceConfig {
  std::string ServiceName;  ///< as it was created
  std::string DisplayName;
  uint32_t ServiceType = 0;
  uint32_t StartType = 0;
  uint32_t ErrorControl = 0;
  std::string BinaryPathName;
  std::string LoadOrderGroup;
  uint32_t TagId = 0;
  /// The 16-bit dependency list as given ("+" marks a group; each name ends
  /// in NUL, the list in a further NUL); empty for none.
  std::u16string Dependencies;
  std::string ServiceStartName;
  std::string Description;
  /// Failure actions: reset period and one (type, delay) pair per action.
  uint32_t ResetPeriod = 0;
  std::vector<std::pair<uint32_t, uint32_t>> FailureActions;
};

struct SERVICE_DESCRIPTION {
  const char* lpDescription = nullptr;
};
struct SC_ACTION {
  uint32_t Type = SC_ACTION_NONE;
  uint32_t Delay = 0;
};
struct SERVICE_FAILURE_ACTIONS {
  uint32_t dwResetPeriod = 0;
  const char* lpRebootMsg = nullptr;
  const char* lpCommand = nullptr;
  uint32_t cActions = 0;
  const SC_ACTION* lpsaActions = nullptr;
};

// ---- The controlling side -----------------------------------------------------

struct TServiceHandle;
/// A handle of the manager or of one service; free with `CloseServiceHandle`.
using SC_HANDLE = TServiceHandle*;

/// Opens the manager. With the create right (SC_MANAGER_CREATE_SERVICE, in
/// SC_MANAGER_ALL_ACCESS) it makes the database folder (owner-only) when
/// missing, and is null when that cannot be made or used; otherwise it
/// touches nothing (a missing folder is an empty database).
SC_HANDLE OpenSCManager(uint32_t DesiredAccess);
/// Opens an installed service. Null: ERROR_INVALID_HANDLE (not a manager
/// handle), ERROR_INVALID_NAME, ERROR_SERVICE_DOES_NOT_EXIST.
SC_HANDLE OpenService(SC_HANDLE SCManager, std::string_view ServiceName, uint32_t DesiredAccess);
/// Installs a service. TagId (may be null): when given, receives the next
/// free tag. Dependencies as in `TServiceConfig`. A Password is accepted and
/// never stored. Null: ERROR_SERVICE_EXISTS, ERROR_INVALID_NAME,
/// ERROR_INVALID_PARAMETER (empty program path), a file error.
SC_HANDLE CreateService(SC_HANDLE SCManager, std::string_view ServiceName, std::string_view DisplayName,
                        uint32_t DesiredAccess, uint32_t ServiceType, uint32_t StartType,
                        uint32_t ErrorControl, std::string_view BinaryPathName,
                        std::string_view LoadOrderGroup, uint32_t* TagId, std::u16string_view Dependencies,
                        std::string_view ServiceStartName, std::string_view Password);
/// Removes the service's record (a running service runs on until it stops).
bool DeleteService(SC_HANDLE Service);
/// Frees a handle; false (ERROR_INVALID_HANDLE) for null.
bool CloseServiceHandle(SC_HANDLE Handle);

/// Starts the service with Args (its `ServiceMain` receives the service
/// name, then Args). Starts the program when no process serves the service
/// yet; a running process whose table holds the service gets the request
/// directly. True when the service's `ServiceMain` has been called. False:
/// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED,
/// ERROR_SERVICE_LOGON_FAILED, ERROR_ACCESS_DENIED (folder or record
/// writable by others), ERROR_FILE_NOT_FOUND (no program),
/// ERROR_SERVICE_REQUEST_TIMEOUT (the program did not open the service's
/// control socket in time; it is then killed).
bool StartService(SC_HANDLE Service, const std::vector<std::string>& Args = {});
/// Sends a control code and gives the status the service last reported.
/// False: ERROR_SERVICE_NOT_ACTIVE (not running; Status is then the stopped
/// status), ERROR_INVALID_SERVICE_CONTROL (a code the service does not
/// accept), ERROR_SERVICE_CANNOT_ACCEPT_CTRL (start or stop pending),
/// ERROR_SERVICE_REQUEST_TIMEOUT.
bool ControlService(SC_HANDLE Service, uint32_t Control, SERVICE_STATUS& Status);
/// The status the service last reported. A service whose process has ended
/// without reporting `SERVICE_STOPPED` is stopped with exit code
/// ERROR_PROCESS_ABORTED.
bool QueryServiceStatus(SC_HANDLE Service, SERVICE_STATUS& Status);
/// The same with the process id (0 while stopped).
bool QueryServiceStatusEx(SC_HANDLE Service, SERVICE_STATUS_PROCESS& Status);
bool QueryServiceConfig(SC_HANDLE Service, TServiceConfig& Config);
/// Changes the given parts of the configuration: numbers equal to
/// SERVICE_NO_CHANGE and null texts stay as they are.
bool ChangeServiceConfig(SC_HANDLE Service, uint32_t ServiceType, uint32_t StartType, uint32_t ErrorControl,
                         const char* BinaryPathName, const char* LoadOrderGroup, uint32_t* TagId,
                         const char16_t* Dependencies, const char* ServiceStartName, const char* Password,
                         const char* DisplayName);
/// Level SERVICE_CONFIG_DESCRIPTION (Info: SERVICE_DESCRIPTION) or
/// SERVICE_CONFIG_FAILURE_ACTIONS (Info: SERVICE_FAILURE_ACTIONS; the reboot
/// message and command are not kept). Other levels: ERROR_INVALID_PARAMETER.
bool ChangeServiceConfig2(SC_HANDLE Service, uint32_t InfoLevel, const void* Info);

/// Writes a value of the service's key (its record), creating the record
/// when missing; false on a bad name or a file error.
bool SetServiceKeyValue(std::string_view ServiceName, std::string_view ValueName, std::string_view Value);
/// A value of the service's key; empty when missing.
std::string GetServiceKeyValue(std::string_view ServiceName, std::string_view ValueName);

// ---- The service process's side -----------------------------------------------

using LPSERVICE_MAIN_FUNCTION = void (*)(uint32_t Argc, char** Argv);
using LPHANDLER_FUNCTION = void (*)(uint32_t Control);

/// One service of a process's table; the table ends with an entry whose
/// name is empty and whose entry is null.
struct SERVICE_TABLE_ENTRY {
  std::string ServiceName;
  LPSERVICE_MAIN_FUNCTION ServiceProc = nullptr;
};

/// Serves the control sockets of the table's services, calls a service's
/// entry on a thread of its own for each start request, and returns when
/// every started service has reported `SERVICE_STOPPED`: true then. False:
/// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (not started by the manager),
/// ERROR_INVALID_PARAMETER (an empty table), ERROR_SERVICE_REQUEST_TIMEOUT
/// (no start request came in time), ERROR_SERVICE_ALREADY_RUNNING (another
/// dispatcher of this process runs), a socket error.
bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* ServiceTable);

struct TServiceStatusHandle;
using SERVICE_STATUS_HANDLE = TServiceStatusHandle*;
/// Registers the control handler of a service of the running dispatcher;
/// the handler is called on the dispatcher's thread. Null:
/// ERROR_SERVICE_DOES_NOT_EXIST (no such service in a running table).
/// The handle stays valid until the dispatcher returns.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(std::string_view ServiceName, LPHANDLER_FUNCTION Handler);
/// Records a status report: the status file and one line of the status
/// log; `SERVICE_STOPPED` also removes the pid file and, for the last
/// running service, ends the dispatcher. False: ERROR_INVALID_HANDLE,
/// ERROR_INVALID_PARAMETER (a state outside 1 to 7), a file error.
bool SetServiceStatus(SERVICE_STATUS_HANDLE Handle, const SERVICE_STATUS& Status);

/// One line of the status log: "state=<n> checkpoint=<n> accepted=<n>
/// win32=<n> specific=<n> waithint=<n> type=<n>"; `ParseStatusLine` reads
/// it back (false for a line that is not one).
std::string FormatStatusLine(const SERVICE_STATUS& Status);
bool ParseStatusLine(std::string_view Line, SERVICE_STATUS& Status);

/// A control request as it travels over a control socket: kind 1 start
/// (with Args) or 2 control (with Code). Encoded as 32-bit little-endian
/// kind, code and argument count, then each argument as a 32-bit length and
/// its bytes. `DecodeControlRequest` answers 1 for a whole request (Used =
/// its byte count), 0 when more bytes are needed, -1 for a request that
/// breaks a cap or has an unknown kind.
struct TControlRequest {
  uint32_t Kind = 0;
  uint32_t Code = 0;
  std::vector<std::string> Args;
};
std::string EncodeControlRequest(const TControlRequest& Request);
int DecodeControlRequest(std::string_view Bytes, TControlRequest& Request, size_t& Used);

/// Reads a service record ("Key=Value" lines, values escaped with "%XX"
/// for "%", CR, LF and NUL) into Config; unknown keys are kept in Extra.
/// Lines without "=" are skipped. Never raises.
void ParseServiceRecord(std::string_view Text, TServiceConfig& Config,
                        std::vector<std::pair<std::string, std::string>>& Extra);

}  // namespace rtl
