/*
 * Passes logins whose mode value names an outside library to that library, loading it on first use
 * and keeping it for later calls. A login splits the mode value at the first semicolon, asks the
 * process-wide set for the library, and calls it once the set's lock has been released. One mutex
 * covers creating and removing the set; the set's own critical section covers looking up and
 * loading libraries. The set owns the objects it hands out, so close-down must wait until the last
 * call into a library has returned.
 */
#include "accounts/GeneralSyncUnit.h"

#include <filesystem>
#include <mutex>
#include <string>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"

namespace GeneralSyncUnit {

using CommandUnit::DoLog;

std::unique_ptr<TSynchronizationLibraries> gSynchronizationLibraries;

namespace {

/// Guards the creation and release of `gSynchronizationLibraries`.
std::mutex InstanceLock;

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte
// characters pass through untouched: "Corp32" becomes "corp32".
std::string AsciiLower(std::string_view S) {
  std::string R(S);
  for (char& C : R)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return R;
}

// The number comes from a foreign library, so a value above the highest known level is lowered to
// ltExtended instead of being cast to an undefined enum value.
StructureUnit::TLoggingType LevelOf(uint8_t Level) {
  return Level <= StructureUnit::ltExtended ? static_cast<StructureUnit::TLoggingType>(Level)
                                            : StructureUnit::ltExtended;
}

void SyncLog(std::string_view Text, StructureUnit::TLoggingType Level) {
  DoLog(CommandUnit::ltADsync, "SYSTEM", Text, Level);
}

/// A library name that stays inside the libraries' folder.
bool IsPlainLibraryName(std::string_view LibName) {
  // The ".." test refuses the pair anywhere, so "a..b" fails too. A zero byte is refused because
  // it would cut the path short once it is passed on as a C text.
  return !LibName.empty() && LibName.find('/') == std::string_view::npos &&
         LibName.find('\\') == std::string_view::npos && LibName.find("..") == std::string_view::npos &&
         LibName.find('\0') == std::string_view::npos;
}

/// The file of Name in Folder: Name itself when it exists, else the one
/// entry whose name differs from it only in letter case (library names are
/// not case-sensitive); Name when there is none.
std::string FindLibraryFile(const std::string& Folder, const std::string& Name) {
  const std::string Exact = Folder + Name;
  std::error_code EC;
  // The error-code overload does not throw; a failed check counts as "not there" and falls through
  // to the scan.
  if (std::filesystem::exists(Exact, EC)) return Exact;
  const std::string Wanted = AsciiLower(Name);
  // If the folder is missing or a step fails, EC is set and the loop ends quietly, leaving the
  // exact path as the answer.
  for (std::filesystem::directory_iterator It(Folder, EC), End; !EC && It != End; It.increment(EC)) {
    const std::string Entry = It->path().filename().string();
    // The entry's own spelling is returned, because the file system may be case-sensitive. If
    // several entries match, the first one listed wins, and that order is not defined.
    if (AsciiLower(Entry) == Wanted) return Folder + Entry;
  }
  // Returning a path that may not exist lets the load fail later, so its log line shows the file
  // that was expected.
  return Exact;
}

TSynchronizationLibraries& Libraries() {
  // The lock covers only the creation. The reference is used after it is released, so no caller
  // may still hold it when DoneGeneralSyncUnit runs.
  std::lock_guard<std::mutex> G(InstanceLock);
  if (!gSynchronizationLibraries) gSynchronizationLibraries = std::make_unique<TSynchronizationLibraries>();
  return *gSynchronizationLibraries;
}

}  // namespace

void LoggingProc(const char* Msg, uint8_t Level) {
  if (!Msg) return;
  SyncLog(Msg, LevelOf(Level));
}

// ---- TSynchronizationLibrary ------------------------------------------------------

TSynchronizationLibrary::~TSynchronizationLibrary() { Unload(); }

// Shared by the destructor and a failed Initialize. The function pointers are cleared with the
// handle because they point into code that may no longer be mapped.
void TSynchronizationLibrary::Unload() {
  if (LB) rtl::FreeLibrary(LB);
  LB = nullptr;
  Initialized = false;
  DestroyStringProcedure = nullptr;
  AuthenticateFunction = nullptr;
  EditConfigurationFunction = nullptr;
  GetAccountListFunction = nullptr;
  InitFunction = nullptr;
}

bool TSynchronizationLibrary::Initialize(std::string_view DllPath) {
  // A second call keeps the library already bound and ignores DllPath.
  if (Initialized) return true;
  LB = rtl::LoadLibrary(DllPath);
  if (!LB) {
    SyncLog("Could not load external synchronization library " + std::string(DllPath) + " (" +
                rtl::LastLibraryError() + ")",
            StructureUnit::ltSummary);
    return false;
  }
  // The casts are unchecked: a library whose export has another signature still binds, so the
  // typedefs in the header must match the documented exports exactly.
  DestroyStringProcedure = reinterpret_cast<TSyncDestroyStringProcedure>(rtl::GetProcAddress(LB, "DestroyString"));
  AuthenticateFunction = reinterpret_cast<TSyncAuthenticateFunction>(rtl::GetProcAddress(LB, "Authenticate"));
  EditConfigurationFunction =
      reinterpret_cast<TSyncEditConfigurationFunction>(rtl::GetProcAddress(LB, "EditConfiguration"));
  GetAccountListFunction = reinterpret_cast<TSyncGetAccountListFunction>(rtl::GetProcAddress(LB, "GetAccountList"));
  InitFunction = reinterpret_cast<TSyncInitializeFunction>(rtl::GetProcAddress(LB, "Initialize"));
  if (DestroyStringProcedure && AuthenticateFunction && EditConfigurationFunction && GetAccountListFunction &&
      InitFunction) {
    InitFunction(LoggingProc, CommandUnit::InstallPath.c_str());
    Initialized = true;
    return true;
  }
  SyncLog("External synchronization library " + std::string(DllPath) + " lacks an entry point",
          StructureUnit::ltSummary);
  Unload();
  return false;
}

bool TSynchronizationLibrary::Authenticate(std::string_view AuthModeValue, std::string_view Password) {
  if (!Initialized) return false;
  // A string_view need not end in a zero, so the C call gets terminated copies.
  const std::string Value(AuthModeValue), Pass(Password);
  return AuthenticateFunction(Value.c_str(), Pass.c_str());
}

bool TSynchronizationLibrary::EditConfiguration(std::string_view ConfFile) {
  if (!Initialized) return false;
  const std::string File(ConfFile);
  return EditConfigurationFunction(File.c_str());
}

bool TSynchronizationLibrary::GetAccountList(std::string_view ConfFile, int32_t StartIndex, int32_t PageSize,
                                             bool& Full, std::string& ResultData) {
  ResultData.clear();
  if (!Initialized) {
    SyncLog("Could not get accounts list - dll not initialized", StructureUnit::ltSummary);
    return false;
  }
  const std::string File(ConfFile);
  // Starts as false, so a library that never writes the flag reports an incomplete list. Full is
  // set even when no text comes back, but stays untouched when the library is not initialised.
  bool LibFull = false;
  char* Text = GetAccountListFunction(File.c_str(), StartIndex, PageSize, &LibFull);
  Full = LibFull;
  if (!Text) {
    SyncLog("Could not get accounts list from external synchronization library", StructureUnit::ltSummary);
    return false;
  }
  ResultData = Text;
  // The text is copied first and then released by the library itself, whose heap may differ from
  // this program's.
  DestroyStringProcedure(Text);
  return true;
}

// ---- TSynchronizationLibraries ----------------------------------------------------

TSynchronizationLibraries::~TSynchronizationLibraries() { Hash.ClearAndFree(); }

int32_t TSynchronizationLibraries::Count() {
  rtl::TCriticalSectionScope G(CS);
  return Hash.Count();
}

TSynchronizationLibrary* TSynchronizationLibraries::InitLibrary(std::string_view LibName) {
  if (!IsPlainLibraryName(LibName)) {
    SyncLog("Invalid external synchronization library name " + std::string(LibName), StructureUnit::ltSummary);
    return nullptr;
  }
  // Held across lookup, load and insertion, so two threads asking for one name cannot load it
  // twice. Requests for other names wait meanwhile.
  rtl::TCriticalSectionScope G(CS);
  const std::string Key = AsciiLower(LibName);
  if (auto* Loaded = static_cast<TSynchronizationLibrary*>(Hash.Get(Key))) return Loaded;
  auto Lib = std::make_unique<TSynchronizationLibrary>();
  const std::string Folder = CommandUnit::InstallPath + std::string(ExternalSyncFolder);
  const std::string File =
      FindLibraryFile(Folder, rtl::PlatformLibraryName(TSynchronizationLibraries_GetDllName(LibName)));
  // On failure the unique_ptr destroys the object and nothing enters Hash, so no failed state is
  // remembered.
  if (!Lib->Initialize(File)) return nullptr;
  // Ownership passes to the collection here; the set's destructor frees the object through
  // ClearAndFree.
  TSynchronizationLibrary* Result = Lib.release();
  Hash.Add(Key, Result);
  return Result;
}

// ---- Module -------------------------------------------------------------------------

void InitGeneralSyncUnit() { Libraries(); }

void DoneGeneralSyncUnit() {
  // The set is moved out under the lock but destroyed at the end of the function, after the lock
  // is released, so unloading does not hold up InstanceLock. A later Libraries() call starts a
  // new, empty set.
  std::unique_ptr<TSynchronizationLibraries> Old;
  {
    std::lock_guard<std::mutex> G(InstanceLock);
    Old = std::move(gSynchronizationLibraries);
  }
}

std::string TSynchronizationLibraries_GetDllName(std::string_view LibName) { return std::string(LibName) + "32.dll"; }

bool TSynchronizationLibraries_Authenticate(std::string_view AuthModeValue, std::string_view Pass) {
  // "corp;ou=staff" gives library "corp" and value "ou=staff"; "corp;a;b" gives value "a;b".
  // Without a semicolon the whole text is the library name and the value is empty.
  const size_t P = AuthModeValue.find(';');
  const std::string_view LibName = AuthModeValue.substr(0, P);
  const std::string_view Value = P == std::string_view::npos ? std::string_view() : AuthModeValue.substr(P + 1);
  const std::string Shown(AuthModeValue);
  SyncLog("Authenticating " + Shown, StructureUnit::ltDebug);
  bool Result = false;
  try {
    if (TSynchronizationLibrary* Lib = Libraries().InitLibrary(LibName)) Result = Lib->Authenticate(Value, Pass);
  } catch (...) {
    Result = false;  // an internal failure refuses the login
  }
  if (Result)
    SyncLog("Authenticated " + Shown, StructureUnit::ltDebug);
  else
    SyncLog("Could not authenticate " + Shown, StructureUnit::ltSummary);
  return Result;
}

}  // namespace GeneralSyncUnit
