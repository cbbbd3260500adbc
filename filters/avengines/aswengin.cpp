// Stand-in of the Avast engine library "aswengin.so" over libclamav: work
// handles, the signal and memory callbacks, virus details and the database
// information with the vendor names and arguments. The test switch (see
// StandIn.h) "fail" makes avworkInitialize fail, "password" reports every
// file as a password-protected archive.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "filters/avengines/StandIn.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
using TSignal = int (*)(const char*, uint32_t, uint32_t, int, void*, int*);
using TMemory = int (*)(int, uint32_t, void*);
}

namespace {
struct TWork {
  TSignal Signal;
  TMemory Memory;
  std::vector<std::string> Names;  // virus id N names Names[N - 1]
};
std::string Folder() { return StandIn::OwnFolder(reinterpret_cast<const void*>(&Folder)); }
constexpr uint32_t PasswordError = 42056;
}  // namespace

EXPORT int avworkInitialize(int, int, int, int, int, TSignal Signal, TMemory Memory, int, void** Handle) {
  if (!Handle) return 1;
  *Handle = nullptr;
  const std::string F = Folder();
  if (StandIn::TestSwitch(F) == "fail") return 2;
  if (!StandIn::Load(F)) return 3;
  *Handle = new TWork{Signal, Memory, {}};
  return 0;
}

EXPORT int avfilesScanReal(void* Handle, const char* FileName, void* Data, int) {
  auto* W = static_cast<TWork*>(Handle);
  if (!W || !FileName || !Data) return 1;
  int Stop = 0;
  if (StandIn::TestSwitch(Folder()) == "password") {
    if (W->Signal) W->Signal(FileName, 0, PasswordError, 1, Data, &Stop);
    return 0;
  }
  // The engine asks for its working memory first.
  if (W->Memory && !W->Memory(1, 1u << 20, Data)) return 1;
  const StandIn::TVerdict V = StandIn::Scan(FileName);
  if (V.Error) return 1;
  if (V.Encrypted && W->Signal) W->Signal(FileName, 0, PasswordError, 1, Data, &Stop);
  if (V.Infected && W->Signal) {
    W->Names.push_back(V.Name);
    W->Signal(FileName, static_cast<uint32_t>(W->Names.size()), 0, 0, Data, &Stop);
  }
  return 0;
}

EXPORT int avscanGetVirusDetails(void* Handle, uint32_t Id, void* Record) {
  auto* Data = static_cast<char*>(Record);
  auto* W = static_cast<TWork*>(Handle);
  if (!W || !Data || Id == 0 || Id > W->Names.size()) return 1;
  std::memset(Data, 0, 36);
  std::strncpy(Data, W->Names[Id - 1].c_str(), 30);  // zero padded, not terminated when full
  return 0;
}

EXPORT int avscanGetVpsInformation(void* Record) {
  auto* Info = static_cast<char*>(Record);
  if (!Info) return 1;
  std::memset(Info, 0, 23);
  const uint32_t Type = 1, Version = 0x1234AB, Size = StandIn::Signatures();
  std::memcpy(Info, &Type, 4);
  std::memcpy(Info + 4, &Version, 4);
  std::memcpy(Info + 8, &Size, 4);
  const time_t T = static_cast<time_t>(StandIn::DatabaseTime());
  tm U{};
  gmtime_r(&T, &U);
  char D[40];  // (room for any int the format could give)
  std::snprintf(D, sizeof(D), "%02d.%02d.%04d", U.tm_mday, U.tm_mon + 1, U.tm_year + 1900);
  std::memcpy(Info + 12, D, 10);
  return 0;
}

EXPORT int avworkClose(void* Handle) {
  delete static_cast<TWork*>(Handle);
  return 0;
}

EXPORT void avworkCleanup() { StandIn::Unload(); }
