#pragma once
// GeneralSyncUnit: external account-synchronisation libraries.
//
// An administrator may install shared libraries in the folder
// "externalsync/" of the server root, each of which authenticates users
// against an outside account source, edits its own configuration and lists
// the accounts of that source. An account whose authentication mode names
// such a library (mode value "library;value") is authenticated by calling
// it. A library named N is the file InstallPath + "externalsync/" + N +
// "32.dll" (on this system "32.so").
//
// Each library exports, with the C calling convention and zero-terminated
// 8-bit texts:
//   bool Initialize(TSyncLoggingProc Log, const char* InstallFolder);
//   bool Authenticate(const char* AuthModeValue, const char* Password);
//   bool EditConfiguration(const char* ConfFile);
//   char* GetAccountList(const char* ConfFile, int32_t StartIndex,
//                        int32_t PageSize, bool* Full);   // null = failure
//   void DestroyString(char* Text);                        // frees that text
// A library that lacks any of the five is not used (and is tried again at
// the next call). Loaded libraries stay loaded until the module's
// close-down; calls into them run outside every lock of this module, so a
// library must accept concurrent calls.
//
// Passwords are handed to the library and never logged.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Components/Lib/ObjectCollection.h"
#include "platform/rtl/DynLib.h"
#include "platform/rtl/SyncObjs.h"

namespace GeneralSyncUnit {

/// The logging callback handed to a library's "Initialize": message and
/// log detail level (`TLoggingType`).
extern "C" {
using TSyncLoggingProc = void (*)(const char* Msg, uint8_t Level);
using TSyncInitializeFunction = bool (*)(TSyncLoggingProc LoggingProc, const char* InstallFolder);
using TSyncAuthenticateFunction = bool (*)(const char* AuthModeValue, const char* Password);
using TSyncEditConfigurationFunction = bool (*)(const char* ConfFile);
using TSyncGetAccountListFunction = char* (*)(const char* ConfFile, int32_t StartIndex, int32_t PageSize,
                                              bool* Full);
using TSyncDestroyStringProcedure = void (*)(char* Text);
}

/// Folder of the libraries under the server root.
inline constexpr std::string_view ExternalSyncFolder = "externalsync/";

/// Writes Msg to the directory-synchronisation log (`ltADsync`) from
/// "SYSTEM" with Level as the detail level. Null Msg is ignored.
void LoggingProc(const char* Msg, uint8_t Level);

/// One loaded library.
class TSynchronizationLibrary : public rtl::TObject {
 public:
  TSynchronizationLibrary() = default;
  /// Unloads the library when loaded.
  ~TSynchronizationLibrary() override;
  TSynchronizationLibrary(const TSynchronizationLibrary&) = delete;
  TSynchronizationLibrary& operator=(const TSynchronizationLibrary&) = delete;

  /// Loads the library file DllPath and binds its five exports; only when
  /// all five exist calls its "Initialize" (logging callback, server root)
  /// and becomes initialised. True when initialised (at once when it
  /// already was); false otherwise, with nothing left loaded.
  bool Initialize(std::string_view DllPath);
  /// False when not initialised; otherwise the library's answer.
  bool Authenticate(std::string_view AuthModeValue, std::string_view Password);
  /// False when not initialised; otherwise the library's answer.
  bool EditConfiguration(std::string_view ConfFile);
  /// ResultData := the account list text of the library (a copy; the
  /// library's text is handed back to its "DestroyString"), Full := whether
  /// the list is complete. False (ResultData empty, a line logged) when not
  /// initialised or when the library returns no text.
  bool GetAccountList(std::string_view ConfFile, int32_t StartIndex, int32_t PageSize, bool& Full,
                      std::string& ResultData);

  rtl::HMODULE LB = nullptr;
  bool Initialized = false;
  TSyncDestroyStringProcedure DestroyStringProcedure = nullptr;
  TSyncAuthenticateFunction AuthenticateFunction = nullptr;
  TSyncEditConfigurationFunction EditConfigurationFunction = nullptr;
  TSyncGetAccountListFunction GetAccountListFunction = nullptr;
  TSyncInitializeFunction InitFunction = nullptr;
  std::string LibraryFile;

 private:
  void Unload();
};

/// The set of loaded libraries, keyed by lower-cased library name.
class TSynchronizationLibraries : public rtl::TObject {
 public:
  TSynchronizationLibraries() = default;
  /// Frees (and so unloads) every library.
  ~TSynchronizationLibraries() override;
  TSynchronizationLibraries(const TSynchronizationLibraries&) = delete;
  TSynchronizationLibraries& operator=(const TSynchronizationLibraries&) = delete;

  /// The loaded library of LibName (names differing only in case share
  /// one), loading it first when needed. Null when LibName is empty or
  /// holds a path ("/", "\" or ".."), or the library cannot be loaded or
  /// lacks an export; the next call tries again. Not owned by the caller.
  TSynchronizationLibrary* InitLibrary(std::string_view LibName);
  /// Number of loaded libraries.
  int32_t Count();

  rtl::TCriticalSection CS;
  ObjectCollection::THashObjectCollection Hash;
};

/// The process-wide set; created by `InitGeneralSyncUnit` (or on first use
/// when the host did not call it), freed by `DoneGeneralSyncUnit`.
extern std::unique_ptr<TSynchronizationLibraries> gSynchronizationLibraries;
/// Start-up and close-down of the module (the close-down unloads every
/// library). Both may be called again.
void InitGeneralSyncUnit();
void DoneGeneralSyncUnit();

/// LibName + "32.dll".
std::string TSynchronizationLibraries_GetDllName(std::string_view LibName);

/// True when the library named in AuthModeValue (the text before the first
/// ";"; the rest is handed to it as its value) accepts Pass. False when
/// the library cannot be loaded. Logs "Authenticating", then
/// "Authenticated" or "Could not authenticate", each with AuthModeValue.
bool TSynchronizationLibraries_Authenticate(std::string_view AuthModeValue, std::string_view Pass);

}  // namespace GeneralSyncUnit
