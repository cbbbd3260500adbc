#pragma once
// IMModules: the IM module libraries. An IM service of "imservices.dat"
// declared with a module is served by a separately installed library
// (gateways to other networks and the like). It is loaded when the
// services file is read, started with its parameters and a callback, and
// talks to the server through that callback: stanzas for local users,
// settings and user data, log lines, the number of a user's resources, the
// server's own address and SOCKS calls.
//
// A library is opened by its full path only: a relative name is taken in
// the installation folder, and a name that would send the system's library
// search elsewhere is refused. A module's "settings" request gets a copy
// of the configuration record with its passwords and keys blanked, never
// the live record.
//
// Library interface (C calling convention on this platform; texts are
// zero-terminated 8-bit strings):
//   int32_t ModuleInit(const char* MID, const char* Params, TModuleCallBack CallBack);  // 0 = started
//   int32_t ModuleDone(const char* MID);
//   int32_t ModuleXML(const char* MID, const char* JID, void* SID, const char* Data, uint8_t Command);

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"

namespace IMModules {

/// The callback commands.
enum TIMModuleCommand : uint8_t {
  immcXML = 0,
  immcData = 1,
  immcLog = 2,
  immcLast = 3,
  immcLocalMasterIP = 4,
  immcSocksCall = 5,
  immcMaintenance = 6,
};

extern "C" {
using TModuleCallBack = intptr_t (*)(const char* MID, const char* JID, void* SID, const char* Data,
                                     uint8_t Command);
using TModuleInit = int32_t (*)(const char* MID, const char* Params, TModuleCallBack CallBack);
using TModuleDone = int32_t (*)(const char* MID);
using TModuleXML = int32_t (*)(const char* MID, const char* JID, void* SID, const char* Data, uint8_t Command);
}

/// One loaded (or tried) module.
struct TModule {
  std::string MID;            ///< the service name
  void* MHandle = nullptr;    ///< null when not loaded
  TModuleInit ModuleInit = nullptr;
  TModuleDone ModuleDone = nullptr;
  TModuleXML ModuleXML = nullptr;
  std::string Params;         ///< what `ModuleInit` was given
};

/// Every module that was loaded (a failed one stays without handle).
/// Changed under `tlStandard`.
extern std::vector<TModule> Modules;
/// Copies of the modules that see all traffic.
extern std::vector<TModule> FilterModules;
extern bool IsFilterModules;

/// Loads and starts one module library; true when its `ModuleInit`
/// returned 0. False for an empty name, an id already loaded, a library
/// that cannot be loaded or has no "ModuleInit", and a refused start (the
/// library is then freed).
bool LoadModule(std::string_view MID, std::string_view Module, std::string_view ModuleParams,
                std::string_view ModuleDesc, bool AddFilter);
/// Index in `Modules` (any case), or -1.
int GetModuleIndex(std::string_view MID);
/// The parameter text `ModuleInit` gets.
std::string BuildModuleParams(std::string_view ModuleDesc, std::string_view ModuleFile,
                              std::string_view ModuleParams);
/// The callback handed to the modules (see `TIMModuleCommand`).
extern "C" intptr_t ModuleCallBackFunc(const char* MID, const char* JID, void* SID, const char* Data,
                                       uint8_t Command);
/// A copy of the configuration record without its passwords and keys.
std::unique_ptr<StructureUnit::TMailServer> SettingsWithoutSecrets();

/// Close-down: empties both tables (the libraries stay loaded and are not
/// told).
void DoneIMModules();

}  // namespace IMModules
