/*
 * Keeps the tables of FastCGI worker pools, builds the environment text for the workers and
 * releases everything at close-down. FCGI_CloseSessions repeats passes over the pools; a pass
 * works from the back and stops at the first worker that is busy with a live process. FCGICS is
 * held for one pass and not for the pauses, so other threads can reach the tables in between.
 * InitFastCGI has to come first, because without FCGICS the table lock does nothing. The
 * keep-alive registry stands apart and has its own lock.
 */
#include "core/FastCGI.h"

#include <chrono>
#include <thread>

#include "core/ProcessUnit.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Environment.h"
#include "platform/rtl/Process.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Ticks.h"

namespace FastCGI {

std::vector<std::unique_ptr<TFCGI_Process>> FCGITable;
rtl::TCriticalSection* FCGICS = nullptr;
std::string FCGI_Environment = DefaultFCGIEnvironment;
std::string FCGIFullEnvironment;
const char* FCGIEnvironment = nullptr;
intptr_t FCGI_GlobalJobObject = 0;
std::vector<TFCGIURLJobItem> FCGIURLJobItems;
uint32_t FCGICloseSessionsTimeOut = DefaultCloseSessionsTimeOut;
TKeepAliveService* GKeepAliveService = nullptr;

namespace {

/// Holds `FCGICS` (when made) for one scope.
class TTableLock {
 public:
  // The pointer is copied, so the destructor leaves the same section that was entered here, even
  // if the global changes meanwhile.
  TTableLock() : FCS(FCGICS) {
    if (FCS) FCS->Enter();
  }
  ~TTableLock() {
    if (FCS) FCS->Leave();
  }
  TTableLock(const TTableLock&) = delete;
  TTableLock& operator=(const TTableLock&) = delete;

 private:
  rtl::TCriticalSection* FCS;
};

class TLockScope {
 public:
  explicit TLockScope(rtl::TCriticalSection& CS) : FCS(CS) { FCS.Enter(); }
  ~TLockScope() { FCS.Leave(); }
  TLockScope(const TLockScope&) = delete;
  TLockScope& operator=(const TLockScope&) = delete;

 private:
  rtl::TCriticalSection& FCS;
};

/// One pass over the pools from the last down; true when all were released.
bool ReleasePools() {
  TTableLock L;
  while (!FCGITable.empty()) {
    TFCGI_Process* Pool = FCGITable.back().get();
    // Workers and pools released before a busy one was met stay released, so the next pass has
    // less to do.
    if (!FCGI_DoneProcess(Pool)) return false;
    Pool->Path.clear();
    FCGITable.pop_back();
  }
  return true;
}

/// Ends the processes of the workers still in use; their entries stay.
void EndBusyWorkers() {
  TTableLock L;
  for (auto& Pool : FCGITable)
    for (auto& Entry : Pool->Table)
      if (Entry && Entry->PI.hProcess != 0) {
        uint32_t ExitCode = 0;
        rtl::TerminateProcess(Entry->PI.hProcess, 0, ExitCode);
      }
}

}  // namespace

// These are defaulted here and not in the header, where TCustomWinSocket is only declared: the
// unique_ptr to it needs the complete type to destroy the socket.
TFCGI_TableProcess::TFCGI_TableProcess() = default;
TFCGI_TableProcess::~TFCGI_TableProcess() = default;
TFCGI_TableProcess& TFCGI_TableProcess::operator=(TFCGI_TableProcess&&) noexcept = default;

bool FCGI_SetEnvironment() {
  if (FCGI_Environment.empty()) {
    FCGIEnvironment = nullptr;
    FCGIFullEnvironment.clear();
    return true;
  }
  std::string Block;
  for (const std::string& Entry : rtl::ProcessEnvironment()) {
    Block += Entry;
    Block += '\0';
  }
  // Trimming and then adding one CR LF gives the last line its terminator whether or not the
  // setting ended with one. With A=1 in the process and X=2 as the extra line, the block is A=1,
  // NUL, X=2, NUL, NUL.
  std::string Extra = rtl::Trim(FCGI_Environment) + "\r\n";
  for (size_t At = 0; (At = Extra.find("\r\n", At)) != std::string::npos;) Extra.replace(At, 2, 1, '\0');
  Block += Extra;
  Block += '\0';
  FCGIFullEnvironment = std::move(Block);
  // The pointer aims into FCGIFullEnvironment, so it is taken after the move and must be renewed
  // whenever that string changes.
  FCGIEnvironment = FCGIFullEnvironment.data();
  return true;
}

bool FCGI_IsRunningProcessTable(TFCGI_TableProcess* TableProcess) {
  if (!TableProcess || TableProcess->PI.hProcess == 0) return false;
  uint32_t ExitCode = 0;
  // 0: the wait timed out, the worker runs; 1: it has ended (now reaped);
  // -1: no child of that id (ended and reaped before).
  return rtl::WaitForProcess(TableProcess->PI.hProcess, 0, ExitCode) == 0;
}

bool FCGI_DoneProcessTable(TFCGI_TableProcess* TableProcess) {
  if (!TableProcess) return true;
  // An idle worker may go even while its process runs; a used one has to wait until its process
  // has ended. A used entry without a process counts as ended.
  const bool Releasable = !TableProcess->Used || !FCGI_IsRunningProcessTable(TableProcess);
  if (!Releasable) return false;
  if (TableProcess->Socket) {
    TableProcess->Socket->Close();
    TableProcess->Socket.reset();
  }
  if (TableProcess->PI.hProcess != 0) {
    uint32_t ExitCode = 0;
    rtl::TerminateProcess(TableProcess->PI.hProcess, 0, ExitCode);
  }
  *TableProcess = TFCGI_TableProcess();
  return true;
}

bool FCGI_DoneProcess(TFCGI_Process* Process) {
  if (!Process) return true;
  while (!Process->Table.empty()) {
    // An entry is removed after its release succeeded, and from the back, so the remaining workers
    // keep their index.
    if (!FCGI_DoneProcessTable(Process->Table.back().get())) return false;
    Process->Table.pop_back();
  }
  return true;
}

bool FCGI_CloseSessions() {
  const uint32_t Start = rtl::GetTickCount();
  bool Released = ReleasePools();
  // The unsigned difference stays right when the 32-bit tick counter wraps: from 4294967290 to 10
  // it gives 16 ms.
  while (!Released && rtl::GetTickCount() - Start < FCGICloseSessionsTimeOut) {
    std::this_thread::sleep_for(std::chrono::milliseconds(CloseSessionsRetryPause));
    Released = ReleasePools();
  }
  if (!Released) EndBusyWorkers();
  if (FCGI_GlobalJobObject != 0) {
    TTableLock L;
    for (const TFCGIURLJobItem& Item : FCGIURLJobItems) ProcessUnit::kill(Item.ProcessId, 0);
    FCGIURLJobItems.clear();
  }
  return Released;
}

// ---- Keep-alive registry ---------------------------------------------------------------------------

TKeepAliveService::~TKeepAliveService() { Hash.ClearAndFree(); }

void TKeepAliveService::KeepMeAlive(uint32_t ThreadId) {
  // The lock spans the look-up and the update, so Remove cannot free the entry in between.
  TLockScope L(CS);
  auto* Info = static_cast<TKeepAliveInfo*>(Hash.Get(static_cast<int32_t>(ThreadId)));
  if (!Info) {
    Info = new TKeepAliveInfo;
    Hash.Add(static_cast<int32_t>(ThreadId), Info);
  }
  Info->LastActivity = rtl::Now();
}

bool TKeepAliveService::AmIAlive(uint32_t ThreadId, double LastTime) {
  TLockScope L(CS);
  auto* Info = static_cast<TKeepAliveInfo*>(Hash.Get(static_cast<int32_t>(ThreadId)));
  return Info && Info->LastActivity > LastTime;
}

void TKeepAliveService::Remove(uint32_t ThreadId) {
  TLockScope L(CS);
  auto* Info = static_cast<TKeepAliveInfo*>(Hash.Get(static_cast<int32_t>(ThreadId)));
  if (!Info) return;
  // The entry leaves the table before it is freed, so the table does not hold a dangling pointer.
  Hash.Delete(static_cast<int32_t>(ThreadId));
  delete Info;
}

// ---- Start-up and close-down -----------------------------------------------------------------------

void InitFastCGI() {
  if (!FCGICS) FCGICS = new rtl::TCriticalSection;
  FCGI_SetEnvironment();
  if (!GKeepAliveService) GKeepAliveService = new TKeepAliveService;
}

void DoneFastCGI() {
  TKeepAliveService* Service = GKeepAliveService;
  GKeepAliveService = nullptr;
  delete Service;
  // This has to run while FCGICS still exists, since its passes lock the tables through it.
  FCGI_CloseSessions();
  delete FCGICS;
  FCGICS = nullptr;
  FCGI_Environment.clear();
  // Entries that were left for busy workers are freed here, so by now no thread may still be using
  // one.
  FCGITable.clear();
  FCGIURLJobItems.clear();
  FCGIFullEnvironment.clear();
  FCGIEnvironment = nullptr;
}

}  // namespace FastCGI
