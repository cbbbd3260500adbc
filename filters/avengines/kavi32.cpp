// Stand-in of the Kaspersky engine library "kavi32.so" over libclamav:
// the scanner entry points with the vendor names and arguments.
// Result codes of Scanner_ScanFile: 0 clean, 1 infected, 10 password
// protected or encrypted; the test switch (see StandIn.h) may name any
// other code, or "fail" to make the call itself fail; a file that cannot
// be scanned also fails the call.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "filters/avengines/StandIn.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string Folder;
std::atomic<bool> Initialized{false};
std::atomic<int> InitCount{0};
}  // namespace

EXPORT int Scanner_Load(const char* Dir) {
  Folder = Dir ? Dir : "";
  if (Folder.empty()) Folder = StandIn::OwnFolder(reinterpret_cast<const void*>(&Scanner_Load));
  if (Folder.back() != '/') Folder += '/';
  return 0;
}

EXPORT int Scanner_Init(int, int, int, int, int, int, int, int) {
  InitCount.fetch_add(1);
  if (StandIn::TestSwitch(Folder) == "noinit") return 1;
  const bool Ok = StandIn::Load(Folder);
  Initialized.store(Ok);
  return Ok ? 0 : 1;
}

EXPORT int Scanner_ScanFile(const char* FileName, int, int, int, int, uint32_t* Result, char* Name) {
  if (!Initialized.load() || !FileName || !Result || !Name) return 1;
  const std::string Switch = StandIn::TestSwitch(Folder);
  if (Switch == "fail") return 1;
  if (!Switch.empty() && Switch[0] >= '0' && Switch[0] <= '9') {
    *Result = static_cast<uint32_t>(std::stoul(Switch));
    return 0;
  }
  const StandIn::TVerdict V = StandIn::Scan(FileName);
  if (V.Error) return 2;  // the file could not be scanned
  if (V.Infected) {
    *Result = 1;
    std::strncpy(Name, V.Name.c_str(), 254);
    Name[254] = 0;
  } else {
    *Result = V.Encrypted ? 10 : 0;
  }
  return 0;
}

EXPORT uint32_t Scanner_GetDatabaseInfo(void* Record) {
  auto* Info = static_cast<uint32_t*>(Record);
  if (!Initialized.load() || !Info) return 0x80040259u;
  std::memset(Info, 0, 28);
  Info[0] = StandIn::Signatures();
  const time_t T = static_cast<time_t>(StandIn::DatabaseTime());
  tm U{};
  gmtime_r(&T, &U);
  Info[1] = static_cast<uint32_t>(U.tm_year + 1900);
  Info[2] = static_cast<uint32_t>(U.tm_mon + 1);
  Info[3] = static_cast<uint32_t>(U.tm_mday);
  Info[4] = static_cast<uint32_t>(U.tm_hour);
  Info[5] = static_cast<uint32_t>(U.tm_min);
  Info[6] = static_cast<uint32_t>(U.tm_sec);
  return 0;
}

EXPORT void Scanner_GetVersion(uint32_t* Major, uint32_t* Minor) {
  if (Major) *Major = (8u << 16) | 1u;
  if (Minor) *Minor = (2u << 16) | 3u;
}

EXPORT void Scanner_Uninit() { Initialized.store(false); }
EXPORT void Scanner_Unload() { StandIn::Unload(); }
EXPORT void Scanner_ReloadDatabases() {}
EXPORT void* Updater_Load() { return nullptr; }
EXPORT void* Updater_Init() { return nullptr; }
EXPORT void* Updater_GetCurrentVersion() { return nullptr; }
EXPORT void* Updater_Download() { return nullptr; }
EXPORT void* Updater_GetUpdateDate() { return nullptr; }
EXPORT void* Updater_Uninit() { return nullptr; }
EXPORT void* Updater_Unload() { return nullptr; }

/// For tests: how often Scanner_Init ran.
EXPORT int StandIn_InitCount() { return InitCount.load(); }
