#include "platform/rtl/DynLib.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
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

HMODULE GetModuleHandle(std::string_view FileName) {
  if (FileName.empty() || FileName.find('/') != std::string_view::npos) return nullptr;
  struct TSearch {
    std::string_view Name, Stem;
    std::string Path, StemPath;
  } Search{FileName, {}, {}, {}};
  static constexpr auto StemOf = [](std::string_view N) {
    if (N.substr(0, 3) == "lib") N.remove_prefix(3);
    return N.substr(0, std::min(N.find('-'), N.find(".so")));
  };
  Search.Stem = StemOf(FileName);
  dl_iterate_phdr(
      [](dl_phdr_info* Info, size_t, void* Data) {
        auto* S = static_cast<TSearch*>(Data);
        const std::string_view Path = Info->dlpi_name ? Info->dlpi_name : "";
        const size_t Slash = Path.find_last_of('/');
        const std::string_view File = Path.substr(Slash == std::string_view::npos ? 0 : Slash + 1);
        if (File == S->Name) {
          S->Path = std::string(Path);
          return 1;
        }
        if (S->StemPath.empty() && !S->Stem.empty() && StemOf(File) == S->Stem) S->StemPath = std::string(Path);
        return 0;
      },
      &Search);
  if (Search.Path.empty()) Search.Path = Search.StemPath;
  if (Search.Path.empty()) return nullptr;
  return dlopen(Search.Path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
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
