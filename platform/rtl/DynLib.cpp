#include "platform/rtl/DynLib.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/rtl/Process.h"

namespace rtl {

namespace {

std::mutex DirLock;
std::string ExtraDir;
thread_local std::string LastError;

HMODULE TryOpen(const std::string& Path) {
  HMODULE H = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!H) {
    const char* E = dlerror();
    LastError = E ? E : ("cannot load " + Path);
  }
  return H;
}

}  // namespace

std::string PlatformLibraryName(std::string_view Name) {
  std::string Result(Name);
  if (Result.size() >= 4) {
    std::string Tail = Result.substr(Result.size() - 4);
    for (char& C : Tail) C = static_cast<char>(C >= 'A' && C <= 'Z' ? C + 32 : C);
    if (Tail == ".dll") Result.replace(Result.size() - 4, 4, ".so");
  }
  return Result;
}

HMODULE LoadLibrary(std::string_view Name) {
  LastError.clear();
  const std::string File = PlatformLibraryName(Name);
  if (File.empty()) {
    LastError = "empty library name";
    return nullptr;
  }
  if (File.find('/') != std::string::npos) return TryOpen(File);
  const std::string Own = ProgramFolder();
  if (!Own.empty())
    if (HMODULE H = TryOpen(Own + File)) return LastError.clear(), H;
  std::string Extra;
  {
    std::lock_guard<std::mutex> G(DirLock);
    Extra = ExtraDir;
  }
  if (!Extra.empty()) {
    if (Extra.back() != '/') Extra += '/';
    if (HMODULE H = TryOpen(Extra + File)) return LastError.clear(), H;
  }
  HMODULE H = TryOpen(File);
  if (H) LastError.clear();
  return H;
}

void* GetProcAddress(HMODULE Module, const char* Name) {
  if (!Module || !Name) return nullptr;
  return dlsym(Module, Name);
}

void FreeLibrary(HMODULE Module) {
  if (Module) dlclose(Module);
}

bool SetDllDirectory(std::string_view Path) {
  std::lock_guard<std::mutex> G(DirLock);
  ExtraDir = std::string(Path);
  return true;
}

std::string LastLibraryError() { return LastError; }

}  // namespace rtl
