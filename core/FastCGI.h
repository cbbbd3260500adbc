#pragma once
// FastCGI: the process-wide tables of the FastCGI worker pools that the
// server's web front end keeps (one pool per application, one entry per
// worker process), the environment block every worker is started with, the
// release of the pools at close-down, and a small registry in which busy
// threads record that they are still alive. The code that starts workers
// and speaks the FastCGI protocol lives elsewhere; it and this module share
// the tables below.
//
// Workers are child processes of this process; an entry's process handle
// and id are the child's pid (0: none).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/SystemUnit.h"  // TProcessInformation
#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"

namespace SocketsUnit {
class TCustomWinSocket;
}

namespace FastCGI {

/// Built-in extra environment of the workers.
inline constexpr const char* DefaultFCGIEnvironment = "PHP_FCGI_MAX_REQUESTS=20000";
/// Pause between two attempts of `FCGI_CloseSessions`, ms.
inline constexpr uint32_t CloseSessionsRetryPause = 500;
/// Built-in bound of the close-down wait of `FCGI_CloseSessions`, ms.
inline constexpr uint32_t DefaultCloseSessionsTimeOut = 30000;
/// Entries of each worker-statistics counter array of a pool.
inline constexpr int WorkerStatEntries = 1441;

struct TFCGI_TablePermanent {
  int32_t Retired = 0;
  int32_t Broken = 0;
  int32_t Total = 0;
  int32_t TotalErr = 0;
};

/// The security attributes of a worker's creation (kept for the code that
/// starts workers; nothing here reads them).
struct TSecurityAttributes {
  uint32_t nLength = 0;
  void* lpSecurityDescriptor = nullptr;
  bool bInheritHandle = false;
};

/// The start-up information of a worker's creation (kept for the code that
/// starts workers; nothing here reads it). Handles are descriptors, -1: none.
struct TStartupInfo {
  uint32_t cb = 0;
  uint32_t dwFlags = 0;
  int hStdInput = -1;
  int hStdOutput = -1;
  int hStdError = -1;
};

/// One worker. Released entries are reset to these defaults ("zeroed").
struct TFCGI_TableProcess {
  TFCGI_TableProcess();
  ~TFCGI_TableProcess();
  TFCGI_TableProcess(const TFCGI_TableProcess&) = delete;
  TFCGI_TableProcess& operator=(const TFCGI_TableProcess&) = delete;
  TFCGI_TableProcess& operator=(TFCGI_TableProcess&&) noexcept;

  int32_t Process = 0;  ///< the owning pool entry
  bool Used = false;    ///< serving a request
  uint16_t Port = 0;
  std::string Addr;
  int32_t Count = 0;
  int32_t ErrorCOunt = 0;
  std::unique_ptr<SocketsUnit::TCustomWinSocket> Socket;  ///< connection to the worker, owned
  double RequestStart = 0;
  double UtilizationTime = 0;
  double CreateTime = 0;
  std::string LastRequest;
  TFCGI_TablePermanent Permanent;
  TSecurityAttributes SA;
  TStartupInfo SI;
  SystemUnit::TProcessInformation PI;
};

/// One application pool.
struct TFCGI_Process {
  std::string Path;
  int32_t Next = 0;
  std::vector<std::unique_ptr<TFCGI_TableProcess>> Table;
  double StartTime = 0;
  int32_t ActiveCount = 0;
  std::array<int32_t, WorkerStatEntries> MaxActiveCount{};
  std::array<int32_t, WorkerStatEntries> MaxActiveDay{};
  double LastWorkerOptimizationTime = 0;
};

/// A side program started for a URL job; the rest of the record belongs to
/// the code that starts those programs.
struct TFCGIURLJobItem {
  uint32_t ProcessId = 0;
  std::string Info;
};

/// The pools, one per application (guarded by `FCGICS`).
extern std::vector<std::unique_ptr<TFCGI_Process>> FCGITable;
/// Guards `FCGITable` and `FCGIURLJobItems`; made by `InitFastCGI`.
extern rtl::TCriticalSection* FCGICS;
/// Extra environment lines (name=value, separated by CR LF).
extern std::string FCGI_Environment;
/// The environment block built by `FCGI_SetEnvironment`, and the address of
/// its first character (null when the block is not used).
extern std::string FCGIFullEnvironment;
extern const char* FCGIEnvironment;
/// The job that groups the started side programs; 0 when none.
extern intptr_t FCGI_GlobalJobObject;
/// Side programs started (guarded by `FCGICS`).
extern std::vector<TFCGIURLJobItem> FCGIURLJobItems;
/// Bound of the close-down wait of `FCGI_CloseSessions`, ms.
extern uint32_t FCGICloseSessionsTimeOut;

/// Builds the workers' environment block: empty `FCGI_Environment` leaves
/// the block empty and `FCGIEnvironment` null (workers inherit the process
/// environment). Otherwise the block is every entry of the process's own
/// environment followed by a NUL, then `FCGI_Environment` trimmed, each
/// line a NUL-terminated entry, then a final NUL. Always true.
bool FCGI_SetEnvironment();
/// True when the entry exists, has a process, and the process has not ended.
bool FCGI_IsRunningProcessTable(TFCGI_TableProcess* TableProcess);
/// Releases the worker when it is not in use or its process has ended:
/// closes and frees its socket, ends its process (exit code 0), and resets
/// the entry. Returns whether it was releasable.
bool FCGI_DoneProcessTable(TFCGI_TableProcess* TableProcess);
/// Releases the workers of the pool from the last to the first, removing
/// each; stops at the first that cannot be released (false). True for an
/// empty table.
bool FCGI_DoneProcess(TFCGI_Process* Process);
/// Releases every pool, trying again every `CloseSessionsRetryPause` ms while
/// a worker is in use, for at most `FCGICloseSessionsTimeOut` ms; then ends
/// the side programs (when a job is set). True when every pool was
/// released; false when the bound passed: the processes of the workers
/// still in use have then been ended, and their entries stay in the tables
/// for the threads that use them.
bool FCGI_CloseSessions();

/// When a busy thread last said it was alive.
class TKeepAliveInfo : public rtl::TObject {
 public:
  double LastActivity = 0;
};

/// Registry of busy threads' last signs of life.
class TKeepAliveService : public rtl::TObject {
 public:
  TKeepAliveService() = default;
  /// Frees every entry.
  ~TKeepAliveService() override;
  TKeepAliveService(const TKeepAliveService&) = delete;
  TKeepAliveService& operator=(const TKeepAliveService&) = delete;

  /// Records the present time for the thread (adding its entry when missing).
  void KeepMeAlive(uint32_t ThreadId);
  /// True when the thread has an entry whose time is strictly later than LastTime.
  bool AmIAlive(uint32_t ThreadId, double LastTime);
  /// Frees and removes the thread's entry when there is one.
  void Remove(uint32_t ThreadId);

  ObjectCollection::TIntHashObjectCollection Hash;  ///< thread id -> TKeepAliveInfo, owned
  rtl::TCriticalSection CS;
};

extern TKeepAliveService* GKeepAliveService;

/// Start-up: makes `FCGICS`, builds the environment block, makes
/// `GKeepAliveService` when not set.
void InitFastCGI();
/// Close-down: frees `GKeepAliveService` (the global cleared first), runs
/// `FCGI_CloseSessions`, frees `FCGICS`, releases the texts and tables.
void DoneFastCGI();

// ---- FastCGI protocol records (declared for the protocol code; unused here) ----

struct TFCGI_Header {
  uint8_t Version;
  uint8_t ReqType;
  uint8_t RequestIdB1;
  uint8_t RequestIdB0;
  uint8_t ContentLengthB1;
  uint8_t ContentLengthB0;
  uint8_t PaddingLength;
  uint8_t Reserved;
};
struct TFCGI_BeginRequestBody {
  uint8_t RoleB1;
  uint8_t RoleB0;
  uint8_t Flags;
  uint8_t Reserved[5];
};
struct TFCGI_EndRequestBody {
  uint8_t AppStatusB3;
  uint8_t AppStatusB2;
  uint8_t AppStatusB1;
  uint8_t AppStatusB0;
  uint8_t ProtocolStatus;
  uint8_t Reserved[3];
};
static_assert(sizeof(TFCGI_Header) == 8 && sizeof(TFCGI_BeginRequestBody) == 8 && sizeof(TFCGI_EndRequestBody) == 8);

}  // namespace FastCGI
