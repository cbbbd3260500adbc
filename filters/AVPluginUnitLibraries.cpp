// The engine libraries behind the dispatcher: Kaspersky ("kavi32.so"),
// Avast ("aswengin.so") and the Symantec scan client ("symcsapi.so").

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <memory>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/ThreadTools.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "core/SystemSyncObjects.h"
#include "filters/AVPluginUnitEngines.h"
#include "filters/AVPluginUnitPrivate.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/DynLib.h"
#include "platform/rtl/Process.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Ticks.h"

namespace AVPluginUnit {

using StructureUnit::MailServer;

// A date that TryEncodeDate rejects gives an empty string and no exception, so callers can pass
// unchecked parts such as the -1 that Avast_GetDBInfo uses for a bad number. 2010, 3, 5 gives
// "2010-03-05".
std::string ShortDateText(int Year, int Month, int Day) {
  rtl::TDateTime D = 0;
  if (!rtl::TryEncodeDate(Year, Month, Day, D)) return {};
  return rtl::FormatDateTime("yyyy-mm-dd", D);
}

namespace {

// Keeps what follows the last slash: "/opt/app/server" gives "server". A path without a slash
// comes back whole, and one that ends in a slash gives an empty string.
std::string FileNamePart(std::string_view P) {
  const size_t S = P.find_last_of('/');
  return std::string(S == std::string_view::npos ? P : P.substr(S + 1));
}

void LogAV(std::string_view Text, StructureUnit::TLoggingType Level) {
  CommandUnit::DoLog(CommandUnit::ltAV, "SYSTEM", Text, Level);
}

/// Loads Folder + Library by its full path. Reports "LoadLibrary" when the
/// folder exists but the library does not load; a missing folder is an
/// engine that is not installed (no line).
rtl::HMODULE LoadEngineLibrary(const std::string& Folder, std::string_view Library) {
  // Plain concatenation, so Folder must already end with a separator; the callers pass it through
  // FormatDirectory first.
  const std::string Path = Folder + std::string(Library);
  rtl::HMODULE H = rtl::LoadLibrary(Path);
  if (!H && FileUnit::DirectoryExists(Folder, false))
    CommandUnit::SystemFunctionError("LoadLibrary", Path, false, 0);
  return H;
}

// A folder given by the caller wins; with an empty one the engine is looked for in Default below
// the install path.
std::string EngineFolder(std::string_view Folder, std::string_view Default) {
  if (!Folder.empty()) return SystemUnit::FormatDirectory(Folder, true, true);
  return SystemUnit::FormatDirectory(CommandUnit::InstallPath + std::string(Default), true, true);
}

// Fn is overwritten even when the symbol is missing, and is then null. In the && chains of the
// init functions the first missing name stops the binding, so later pointers keep their old values
// and must not be used until a full chain has succeeded. The type of Fn is taken on trust by the
// cast: a wrong alias compiles and fails only at the call.
template <typename F>
bool Bind(rtl::HMODULE H, F& Fn, const char* Name) {
  Fn = reinterpret_cast<F>(rtl::GetProcAddress(H, Name));
  return Fn != nullptr;
}

// ---- Kaspersky -----------------------------------------------------------------------

extern "C" {
using TScanner_Load = int (*)(const char*);
using TScanner_Init = int (*)(int, int, int, int, int, int, int, int);
using TScanner_ScanFile = int (*)(const char*, int, int, int, int, uint32_t*, char*);
using TScanner_GetDatabaseInfo = uint32_t (*)(void*);
using TScanner_GetVersion = void (*)(uint32_t*, uint32_t*);
using TScanner_Void = void (*)();
using TUpdater_Any = void* (*)();
}

// Engine state that changes under TAVLockGuard. The library handle tells whether the engine is
// loaded, while KAVI_ScannerInitialized tells whether Scanner_Init has succeeded since; loading
// does not imply initialization.
struct TKaspersky {
  rtl::HMODULE KasperskyLH = nullptr;
  std::string KAVIPath;
  // Atomic because Kaspersky_ScanFile tests it without the lock before it decides whether to call
  // Scanner_Initialize.
  std::atomic<bool> KAVI_ScannerInitialized{false};
  uint64_t LastKasperskyReinitialization = 0;  // tick count; 0 = never
  TScanner_Load Scanner_Load = nullptr;
  TScanner_Init Scanner_Init = nullptr;
  TScanner_ScanFile Scanner_ScanFile = nullptr;
  TScanner_GetDatabaseInfo Scanner_GetDatabaseInfo = nullptr;
  TScanner_GetVersion Scanner_GetVersion = nullptr;
  TScanner_Void Scanner_Uninit = nullptr, Scanner_Unload = nullptr, Scanner_ReloadDatabases = nullptr;
  TUpdater_Any Updater_Load = nullptr, Updater_Init = nullptr, Updater_GetCurrentVersion = nullptr,
               Updater_Download = nullptr, Updater_GetUpdateDate = nullptr, Updater_Uninit = nullptr,
               Updater_Unload = nullptr;
};
TKaspersky KAV;
// Set last in Kaspersky_Init, once the required pointers are bound and Scanner_Load has been
// called, because scans read this flag without taking the lock.
std::atomic<bool> KasperskyLoaded{false};

// In milliseconds, like the tick count: 15 * 60 * 1000 = 900000. The 64-bit literal keeps the
// arithmetic in the type of GetTickCount64.
constexpr uint64_t ReinitializationInterval = 15ull * 60 * 1000;

// The caller must hold TAVLockGuard and must have loaded the library, since Scanner_Init is called
// without a null check. The named mutex additionally keeps processes that use the same name from
// initializing at the same time. A result of 0 from the engine means success; any other leaves the
// flag false, so the next Scanner_Initialize tries again.
void Scanner_DoInit() {
  SystemSyncObjects::TSystemProcessMutex Mutex("Global\\KasperskyMutex");
  Mutex.Lock();
  const int R = KAV.Scanner_Init(0, 0, MailServer.KasperskyInprocMode ? 4 : 6, 0, 8, 0, 0, 1);
  KAV.KAVI_ScannerInitialized.store(R == 0);
  Mutex.Unlock();
}

// Runs the scanner initialization away from the caller's thread.
class TBackgroundInitThread : public ThreadTools::TSafeThread {
 public:
  TBackgroundInitThread() : TSafeThread(true) {}

 protected:
  void Execute() override {
    TAVLockGuard G;
    // Both flags are tested again under the lock: by the time the thread runs, a scan may already
    // have initialized the scanner, or Kaspersky_Done may have unloaded the library.
    if (KasperskyLoaded.load() && !KAV.KAVI_ScannerInitialized.load()) Scanner_DoInit();
  }
};

// Tells apart the database query errors that leave the scanner alone. For a code outside this list
// Kaspersky_GetDBInfo asks for a reinitialization.
bool IsKasperskyErrorCode(uint32_t Code) {
  switch (Code) {
    case KAV_E_QUEUE_OVERFLOW: case KAV_E_MOD_NOT_FOUND: case KAV_E_025C: case KAV_E_025D: case KAV_E_025E:
    case KAV_E_OUT_OF_SPACE: case KAV_E_ACCESS_DENIED: case KAV_E_MAILBOMB_SUSPICIOUS: case KAV_E_NEED_REBOOT:
      return true;
    default:
      return false;
  }
}

// ---- Avast ---------------------------------------------------------------------------

extern "C" {
using TAvastSignal = int (*)(const char*, uint32_t, uint32_t, int, void*, int*);
using TAvastMemory = int (*)(int, uint32_t, void*);
using TavworkInitialize = int (*)(int, int, int, int, int, TAvastSignal, TAvastMemory, int, void**);
using TavfilesScanReal = int (*)(void*, const char*, void*, int);
using TavscanGetVirusDetails = int (*)(void*, uint32_t, void*);
using TavscanGetVpsInformation = int (*)(void*);
using TavworkClose = int (*)(void*);
using TavworkCleanup = void (*)();

// Called by the engine during avfilesScanReal; User is the TScanData that Avast_ScanFile passed
// in, and it carries the findings back. The password flag is noted in either phase, but a virus
// counts only when Before is 0. Setting Stop ends the work at the first hit, so VirusID holds that
// hit for the later name lookup.
int AvastSignalCallback(const char*, uint32_t VirusID, uint32_t Error, int Before, void* User, int* Stop) {
  auto* D = static_cast<TScanData*>(User);
  if (!D) return 0;
  if (Error == AvastPasswordError) D->Flags |= AVFlagPassword;
  if (!Before && VirusID != 0) {
    if (Stop) *Stop = 1;
    D->Flags |= AVFlagInfected;
    D->VirusID = VirusID;
  }
  return 0;
}
// Answers 0 to a request above the limit and 1 to others; a request of exactly
// AvastMaxMemoryRequest still gets 1.
int AvastMemoryCallback(int, uint32_t Size, void*) { return Size > AvastMaxMemoryRequest ? 0 : 1; }
}

// FirstClaimed and AvastFirstHandle belong together: the first scan claims the slot under the
// lock, then stores its work handle there, and the handle stays open until Avast_Done.
struct TAvast {
  rtl::HMODULE AvastLibHandle = nullptr;
  std::atomic<bool> AvastInit{false};
  void* AvastFirstHandle = nullptr;
  bool FirstClaimed = false;
  TavworkInitialize avworkInitialize = nullptr;
  TavfilesScanReal avfilesScanReal = nullptr;
  TavscanGetVirusDetails avscanGetVirusDetails = nullptr;
  TavscanGetVpsInformation avscanGetVpsInformation = nullptr;
  TavworkClose avworkClose = nullptr;
  // Optional: Avast_Init accepts a library without it, so it needs a null check before the call.
  TavworkCleanup avworkCleanup = nullptr;
};
TAvast AV;

// ---- Symantec ------------------------------------------------------------------------

extern "C" {
using TScanClientStartUp = int (*)(void**, const char*);
using TScanClientScanFile = int (*)(void*, const char*, const char*, int, const char*, void**);
using TScanResultGetNumProblems = int (*)(void*, int*);
using TScanResultGetProblem = int (*)(void*, int, int, char*, int*);
using TScanResultsFree = int (*)(void*);
using TScanClientShutDown = int (*)(void*);
}

// Holds no client handle, because each scan starts and shuts down its own. SymantecConf outlives
// Symantec_Done.
struct TSymantec {
  rtl::HMODULE SymantecLibHandle = nullptr;
  std::atomic<bool> SymantecInit{false};
  std::string SymantecConf = "server:127.0.0.1:1344";
  TScanClientStartUp ScanClientStartUp = nullptr;
  TScanClientScanFile ScanClientScanFile = nullptr;
  TScanResultGetNumProblems ScanResultGetNumProblems = nullptr;
  TScanResultGetProblem ScanResultGetProblem = nullptr;
  TScanResultsFree ScanResultsFree = nullptr;
  TScanClientShutDown ScanClientShutDown = nullptr;
};
TSymantec SYM;
// Guards SymantecConf alone, so reading the configuration for a scan does not have to wait for
// TAVLockGuard.
std::mutex SymantecConfLock;

}  // namespace

// ==== Kaspersky =======================================================================

bool Kaspersky_Loaded() { return KasperskyLoaded.load(); }
// Returns a copy made under the lock. Kaspersky_Done does not clear the path, so the last folder
// is still reported after unloading.
std::string KasperskyPath() {
  TAVLockGuard G;
  return KAV.KAVIPath;
}

// Safe to repeat: a second call finds the handle and returns true without looking at Folder, so a
// change of folder needs Kaspersky_Done first. Loading does not initialize the scanner; that is
// left to Scanner_Initialize or the background thread.
bool Kaspersky_Init(std::string_view Folder) {
  TAVLockGuard G;
  if (KAV.KasperskyLH) return true;
  const std::string Dir = EngineFolder(Folder, "kaspersky/bin/");
  rtl::HMODULE H = LoadEngineLibrary(Dir, "kavi32.so");
  if (!H) return false;
  bool Ok = Bind(H, KAV.Scanner_Load, "Scanner_Load") && Bind(H, KAV.Scanner_Init, "Scanner_Init") &&
            Bind(H, KAV.Scanner_ScanFile, "Scanner_ScanFile") &&
            Bind(H, KAV.Scanner_GetDatabaseInfo, "Scanner_GetDatabaseInfo") &&
            Bind(H, KAV.Scanner_GetVersion, "Scanner_GetVersion") && Bind(H, KAV.Scanner_Uninit, "Scanner_Uninit") &&
            Bind(H, KAV.Scanner_Unload, "Scanner_Unload");
  // One missing required function rejects the whole library. KasperskyLH is still null here, so a
  // later call starts over from the load.
  if (!Ok) {
    CommandUnit::SystemFunctionError("GetProcAddress", Dir + "kavi32.so", false, 0);
    rtl::FreeLibrary(H);
    return false;
  }
  // Bound with the others; not called by these operations.
  Bind(H, KAV.Scanner_ReloadDatabases, "Scanner_ReloadDatabases");
  Bind(H, KAV.Updater_Load, "Updater_Load");
  Bind(H, KAV.Updater_Init, "Updater_Init");
  Bind(H, KAV.Updater_GetCurrentVersion, "Updater_GetCurrentVersion");
  Bind(H, KAV.Updater_Download, "Updater_Download");
  Bind(H, KAV.Updater_GetUpdateDate, "Updater_GetUpdateDate");
  Bind(H, KAV.Updater_Uninit, "Updater_Uninit");
  Bind(H, KAV.Updater_Unload, "Updater_Unload");
  KAV.KasperskyLH = H;
  KAV.KAVIPath = Dir;
  // The scanner is told its folder before the loaded flag is raised; otherwise another thread
  // could pass the flag test and scan before Scanner_Load had run.
  KAV.Scanner_Load(Dir.c_str());
  KasperskyLoaded.store(true);
  return true;
}

// Initializes on demand and reports the state, not just the outcome of this call: true also when
// another thread did the work earlier. The test is made under the lock, so threads that arrive
// together cause one initialization.
bool Scanner_Initialize() {
  TAVLockGuard G;
  if (!KasperskyLoaded.load()) return false;
  if (!KAV.KAVI_ScannerInitialized.load()) Scanner_DoInit();
  return KAV.KAVI_ScannerInitialized.load();
}

// A failed start is logged and otherwise ignored, because the first scan initializes the scanner
// itself through Scanner_Initialize.
void Kaspersky_InitScanner_Background() {
  try {
    auto* T = new TBackgroundInitThread();
    // Must be set before Resume. From then on the thread object frees itself at its end, so T may
    // not be touched after Resume.
    T->SetFreeOnTerminate(true);
    T->Resume();
  } catch (const std::exception& E) {
    LogAV(std::string("Kaspersky background start failed: ") + E.what(), StructureUnit::ltDebug);
  }
}

// Restarts the scanner at most once per interval, however many scans ask for it. True means that a
// restart was carried out, not that it succeeded; the outcome is in KAVI_ScannerInitialized.
bool Scanner_ReInitialize() {
  bool Done = false;
  {
    TAVLockGuard G;
    const uint64_t Now = rtl::GetTickCount64();
    if (KasperskyLoaded.load() &&
        (KAV.LastKasperskyReinitialization == 0 || Now - KAV.LastKasperskyReinitialization > ReinitializationInterval)) {
      // Cleared before the engine is taken down, so that scans starting now go to
      // Scanner_Initialize and wait there for the lock instead of using a scanner in mid-restart.
      KAV.KAVI_ScannerInitialized.store(false);
      KAV.Scanner_Uninit();
      Scanner_DoInit();
      // 0 is reserved for "never", so a tick count of exactly 0 is stored as 1.
      KAV.LastKasperskyReinitialization = Now ? Now : 1;
      Done = true;
    }
  }
  // Logged after the block has released the lock.
  if (Done) LogAV("Kaspersky reinitialization performed", StructureUnit::ltDebug);
  return Done;
}

// With the time back at "never", the next Scanner_ReInitialize runs without waiting for the
// interval.
void Kaspersky_ResetTimers() {
  TAVLockGuard G;
  KAV.LastKasperskyReinitialization = 0;
  ResetStartDelay();
}

// Returns true only for an infected file. False covers both a clean file and a failed scan, so
// callers that must tell them apart need pResultStatus, which may be null. Flags is only added to.
// The lock is not held during the engine call, so scans must have ended before Kaspersky_Done is
// called.
bool Kaspersky_ScanFile(std::string_view FileName, std::string& VirusName, int32_t& Flags, int32_t* pResultStatus,
                        int32_t Timeout) {
  auto Status = [&](int32_t V) {
    if (pResultStatus) *pResultStatus = V;
  };
  if (!KasperskyLoaded.load()) {
    Status(AVStatusNoEngine);
    return false;
  }
  if (!KAV.KAVI_ScannerInitialized.load() && !Scanner_Initialize()) {
    Status(AVStatusNoEngine);
    return false;
  }
  char Name[256];
  std::memset(Name, ' ', 255);
  // Guarantees a terminator at the end of the buffer, whatever the engine writes into the first
  // 255 bytes.
  Name[255] = 0;
  if (Timeout == 0) Timeout = 30000;
  uint32_t Code = 0;
  const std::string F(FileName);
  // The return value says whether the scan ran at all, while the verdict arrives in Code. A
  // non-zero return is reported as no engine and does not mark the scan as done.
  if (KAV.Scanner_ScanFile(F.c_str(), 4, 0x3043, 1, Timeout, &Code, Name) != 0) {
    Status(AVStatusNoEngine);
    return false;
  }
  MarkScanDone();
  bool Result = false;
  if (Code == 1 || Code == 3) {
    Result = true;
    Flags |= AVFlagInfected;
    VirusName.assign(Name, strnlen(Name, 255));
  }
  // Codes 0 to 10 are passed on as the status; a higher one leaves the caller's value as it was.
  if (pResultStatus && Code <= 10) {
    *pResultStatus = static_cast<int32_t>(Code);
    if (Code == 10) Flags |= AVFlagPassword;
  }
  // Comes after the result has been taken, so it affects later scans; this file is not scanned
  // again here.
  if (Code == 4) Scanner_ReInitialize();
  return Result;
}

// With Cache set, a non-empty cache file answers without the engine being loaded. Otherwise the
// engine is asked and the cache rewritten. A non-zero code from the engine still returns true,
// with Info left at its defaults.
bool Kaspersky_GetDBInfo(TAVDBInfo& Info, bool Cache) {
  Info = TAVDBInfo{};
  try {
    const std::string CacheFile = KasperskyPath() + "bases/avdbinfo.dat";
    if (Cache) {
      const std::string Data = SystemUnit::LoadFileToString(CacheFile);
      if (!Data.empty()) {
        // The smaller of the two sizes limits the copy: a short file fills only the start of Info
        // and leaves the rest at its defaults, and a long one is cut.
        std::memcpy(&Info, Data.data(), std::min(Data.size(), sizeof(Info)));
        return true;
      }
    }
    if (!KasperskyLoaded.load() || !Scanner_Initialize()) return false;
    // Removed before the query, so that a failed query does not leave old figures to be served as
    // current later.
    FileUnit::DeleteFileUTF8(CacheFile, false);
    KAV_DATABASES_INFO DB{};
    uint32_t Major = 0, Minor = 0;
    const uint32_t R = KAV.Scanner_GetDatabaseInfo(&DB);
    KAV.Scanner_GetVersion(&Major, &Minor);
    if (R == 0) {
      Info.Version.Assign(std::to_string(Major >> 16) + "." + std::to_string(Major & 0xFFFF) + "." +
                          std::to_string(Minor >> 16) + "." + std::to_string(Minor & 0xFFFF));
      Info.Size = DB.m_dwNumberOfViruses;
      if (DB.m_dwLastUpdateYear != 0) {
        const std::string D = ShortDateText(static_cast<int>(DB.m_dwLastUpdateYear),
                                            static_cast<int>(DB.m_dwLastUpdateMonth),
                                            static_cast<int>(DB.m_dwLastUpdateDay));
        if (D.empty())
          CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM",
                             "Control Anti-Virus Date conversion exception Invalid argument to date encode",
                             StructureUnit::ltDebug);
        Info.Date.Assign(D);
      } else {
        CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM",
                           "Control Anti-Virus DBInfo date error: year=" + std::to_string(DB.m_dwLastUpdateYear) +
                               ", month=" + std::to_string(DB.m_dwLastUpdateMonth) +
                               ", day=" + std::to_string(DB.m_dwLastUpdateDay),
                           StructureUnit::ltDebug);
      }
      // The cache is the raw memory of TAVDBInfo, so a change to that structure also changes how
      // existing cache files are read.
      SystemUnit::SaveStringToFile(std::string_view(reinterpret_cast<const char*>(&Info), sizeof(Info)), CacheFile);
    } else if (!IsKasperskyErrorCode(R)) {
      Scanner_ReInitialize();
    }
    return true;
  } catch (const std::exception& E) {
    CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM", std::string("Control Anti-Virus DBInfo ") + E.what(),
                       StructureUnit::ltDebug);
    return false;
  }
}

// Order matters: uninitialize if needed, unload, lower the loaded flag, and free the library last,
// since the function pointers lead into it. Without a loaded library the call does nothing.
void Kaspersky_Done() {
  TAVLockGuard G;
  if (!KAV.KasperskyLH) return;
  if (KAV.KAVI_ScannerInitialized.load()) {
    LogAV("AV uninitialization called from " + FileNamePart(rtl::ProgramFileName()), StructureUnit::ltDebug);
    KAV.Scanner_Uninit();
  }
  KAV.Scanner_Unload();
  KasperskyLoaded.store(false);
  rtl::FreeLibrary(KAV.KasperskyLH);
  KAV.KasperskyLH = nullptr;
  KAV.KAVI_ScannerInitialized.store(false);
}

// ==== Avast ===========================================================================

bool Avast_Loaded() { return AV.AvastInit.load(); }

// Follows the same pattern as Kaspersky_Init: one load, all required functions or none, and
// AvastInit raised last because scans test it without the lock.
bool Avast_Init(std::string_view Folder) {
  TAVLockGuard G;
  if (AV.AvastLibHandle) return true;
  const std::string Dir = EngineFolder(Folder, "avast/");
  rtl::HMODULE H = LoadEngineLibrary(Dir, "aswengin.so");
  if (!H) return false;
  const bool Ok = Bind(H, AV.avworkInitialize, "avworkInitialize") && Bind(H, AV.avfilesScanReal, "avfilesScanReal") &&
                  Bind(H, AV.avscanGetVirusDetails, "avscanGetVirusDetails") &&
                  Bind(H, AV.avscanGetVpsInformation, "avscanGetVpsInformation") &&
                  Bind(H, AV.avworkClose, "avworkClose");
  if (!Ok) {
    CommandUnit::SystemFunctionError("GetProcAddress", Dir + "aswengin.so", false, 0);
    rtl::FreeLibrary(H);
    return false;
  }
  Bind(H, AV.avworkCleanup, "avworkCleanup");
  AV.AvastLibHandle = H;
  AV.AvastInit.store(true);
  return true;
}

// Each scan works on its own handle. The findings come through AvastSignalCallback into Data, not
// through the return value. A failed return with the infected flag set still counts as a hit, as
// the callback itself asks the engine to stop there.
bool Avast_ScanFile(std::string_view FileName, std::string& VirusName, int32_t& Flags) {
  if (!AV.AvastInit.load()) return false;
  bool Keep = false;
  {
    TAVLockGuard G;
    // Test and claim happen under one lock, so of several scans starting together exactly one
    // keeps its handle.
    if (!AV.FirstClaimed) {
      AV.FirstClaimed = true;
      Keep = true;
    }
  }
  void* Work = nullptr;
  if (Keep) {
    if (AV.avworkInitialize(0, -1, 0x80FD, 8519680, 0x20, AvastSignalCallback, AvastMemoryCallback, 0, &Work) != 0)
      return false;
    TAVLockGuard G;
    AV.AvastFirstHandle = Work;
  } else {
    if (AV.avworkInitialize(0, -1, 0x80FD, 8519680, 0x20, AvastSignalCallback, AvastMemoryCallback, 0, &Work) != 0)
      return false;
  }
  // Closes the handle on every return path below, after the virus name has been fetched through
  // it. The kept handle is left for Avast_Done.
  struct TCloser {
    void* W;
    bool Kept;
    ~TCloser() {
      if (!Kept && W) AV.avworkClose(W);
    }
  } Closer{Work, Keep};
  TScanData Data{};
  const std::string F(FileName);
  // A scan the engine reports as failed gave no verdict, whatever the
  // data holds: not scanned, never clean.
  if (AV.avfilesScanReal(Work, F.c_str(), &Data, 0) != 0 && !(Data.Flags & AVFlagInfected)) return false;
  MarkScanDone();
  if (Data.Flags & AVFlagInfected) {
    Flags |= AVFlagInfected;
    TVirusData V{};
    AV.avscanGetVirusDetails(Work, Data.VirusID, &V);
    VirusName = rtl::Trim(std::string_view(V.szName, strnlen(V.szName, sizeof(V.szName))));
    if (VirusName.empty()) VirusName = "Unknown Virus";
    return true;
  }
  // The password flag reaches the caller either way, but the file counts as a detection only when
  // AVPassword is switched on.
  if (Data.Flags & AVFlagPassword) {
    Flags |= AVFlagPassword;
    if (MailServer.AVPassword) {
      VirusName = "Password Protected";
      return true;
    }
  }
  return false;
}

bool Avast_GetDBInfo(TAVDBInfo& Info) {
  if (!AV.AvastInit.load()) return false;
  Info = TAVDBInfo{};
  TVpsInfo V{};
  AV.avscanGetVpsInformation(&V);
  // The length limit of 11 covers a date field that is not terminated.
  std::string Date = rtl::Trim(std::string_view(V.s_szCompilationDate, strnlen(V.s_szCompilationDate, 11)));
  if (!Date.empty()) {
    const size_t P1 = Date.find('.');
    const size_t P2 = P1 == std::string::npos ? std::string::npos : Date.find('.', P1 + 1);
    // Reads day.month.year: "5.3.2010" becomes "2010-03-05". A part that is not a number turns
    // into -1, ShortDateText then returns an empty string, and the engine's own text is kept.
    if (P2 != std::string::npos) {
      int D = 0, M = 0, Y = 0;
      D = static_cast<int>(rtl::StrToIntDef(Date.substr(0, P1), -1));
      M = static_cast<int>(rtl::StrToIntDef(Date.substr(P1 + 1, P2 - P1 - 1), -1));
      Y = static_cast<int>(rtl::StrToIntDef(Date.substr(P2 + 1), -1));
      {
        const std::string S = ShortDateText(Y, M, D);
        if (!S.empty()) Date = S;
      }
    }
  }
  Info.Date.Assign(Date);
  char Hex[32];
  // The low byte is the part after the dash, in hexadecimal: 0x12345 is shown as "123-45".
  std::snprintf(Hex, sizeof(Hex), "%X-%X", V.s_dwVersion >> 8, V.s_dwVersion & 0xFF);
  Info.Version.Assign(Hex);
  Info.Size = V.s_dwUncompressSize;
  return true;
}

// The kept handle is closed first, then the engine is cleaned up, and the library goes last
// because both calls run inside it. Resetting FirstClaimed lets the first scan after a new
// Avast_Init claim the slot again.
void Avast_Done() {
  TAVLockGuard G;
  if (!AV.AvastLibHandle) return;
  if (AV.AvastFirstHandle) AV.avworkClose(AV.AvastFirstHandle);
  if (AV.avworkCleanup) AV.avworkCleanup();
  AV.AvastInit.store(false);
  rtl::FreeLibrary(AV.AvastLibHandle);
  AV.AvastLibHandle = nullptr;
  AV.AvastFirstHandle = nullptr;
  AV.FirstClaimed = false;
}

// ==== Symantec ========================================================================

bool Symantec_Ready() { return SYM.SymantecInit.load(); }
std::string SymantecConfig() {
  std::lock_guard<std::mutex> L(SymantecConfLock);
  return SYM.SymantecConf;
}

// The folder is fixed below the install path. The configuration is read before SymantecInit is
// raised, so a scan that passes that flag already sees it.
bool Symantec_Init() {
  TAVLockGuard G;
  if (SYM.SymantecLibHandle) return true;
  const std::string Dir = SystemUnit::FormatDirectory(CommandUnit::InstallPath + "symcsapi/", true, true);
  rtl::HMODULE H = LoadEngineLibrary(Dir, "symcsapi.so");
  if (!H) return false;
  const bool Ok = Bind(H, SYM.ScanClientStartUp, "ScanClientStartUp") &&
                  Bind(H, SYM.ScanClientScanFile, "ScanClientScanFile") &&
                  Bind(H, SYM.ScanResultGetNumProblems, "ScanResultGetNumProblems") &&
                  Bind(H, SYM.ScanResultGetProblem, "ScanResultGetProblem") &&
                  Bind(H, SYM.ScanResultsFree, "ScanResultsFree") && Bind(H, SYM.ScanClientShutDown, "ScanClientShutDown");
  if (!Ok) {
    CommandUnit::SystemFunctionError("GetProcAddress", Dir + "symcsapi.so", false, 0);
    rtl::FreeLibrary(H);
    return false;
  }
  SYM.SymantecLibHandle = H;
  const std::string Conf = rtl::Trim(SystemUnit::LoadFileToString(Dir + "symcsapi.dat"));
  {
    std::lock_guard<std::mutex> L(SymantecConfLock);
    // A missing or blank file keeps the current value, which is the default or the text from an
    // earlier start.
    if (!Conf.empty()) SYM.SymantecConf = Conf;
  }
  SYM.SymantecInit.store(true);
  return true;
}

// Opens a client, scans and shuts the client down again within one call, so no connection state is
// shared between scans.
bool Symantec_ScanFile(std::string_view FileName, std::string& VirusName, int32_t& Flags) {
  if (!SYM.SymantecInit.load()) return false;
  void* Client = nullptr;
  const std::string Conf = SymantecConfig();
  if (SYM.ScanClientStartUp(&Client, Conf.c_str()) != 0) return false;
  // Shuts the client down on every return path; the results are freed further down, before this
  // destructor runs.
  struct TShut {
    void* C;
    ~TShut() { SYM.ScanClientShutDown(C); }
  } Shut{Client};
  void* Results = nullptr;
  const std::string F(FileName);
  const int R = SYM.ScanClientScanFile(Client, F.c_str(), F.c_str(), 0, "ScanOnly:1", &Results);
  const bool Infected = R == -3 || R == -1;
  // 0 is clean, -3 and -1 are infected. Any other result is no verdict: the function returns false
  // and the scan is not marked as done.
  if (R == 0 || Infected) MarkScanDone();
  if (Results) {
    if (Infected) {
      Flags |= AVFlagInfected;
      int Count = 0;
      SYM.ScanResultGetNumProblems(Results, &Count);
      char Buf[513] = {};
      // One byte less than the buffer, which leaves room for a terminator. The length the engine
      // returns is clamped to 0..512 before it is used, so 600 would read 512 bytes.
      int Len = 512;
      if (SYM.ScanResultGetProblem(Results, 0, 1, Buf, &Len) == 0)
        VirusName.assign(Buf, static_cast<size_t>(std::clamp(Len, 0, 512)));
      else
        VirusName = "Unknown Virus";
      VirusName = rtl::Trim(VirusName);
    }
    SYM.ScanResultsFree(Results);
  }
  return Infected;
}

// There is no client to close here, since scans shut down their own.
void Symantec_Done() {
  TAVLockGuard G;
  if (SYM.SymantecLibHandle) rtl::FreeLibrary(SYM.SymantecLibHandle);
  SYM.SymantecLibHandle = nullptr;
  SYM.SymantecInit.store(false);
  // The configuration string stays for the next start.
}

}  // namespace AVPluginUnit
