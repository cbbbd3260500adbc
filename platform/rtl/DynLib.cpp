/*
 * Loads shared libraries by trying candidate paths in turn until dlopen accepts one. Each failed
 * attempt leaves its reason in a per-thread text, which LoadLibrary clears at its start and again
 * on success, so a miss in an early folder does not show after a later hit. The extra search
 * folder is shared by all threads and guarded by a mutex.
 */
#include "platform/rtl/DynLib.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/rtl/Process.h"

namespace rtl {

namespace {

std::mutex DirLock;
std::string ExtraDir;
thread_local std::string LastError;

HMODULE TryOpen(const std::string& Path) {
  // RTLD_NOW resolves the library's undefined symbols here, so a missing function fails the load
  // and not a later call; RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
  HMODULE H = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!H) {
    const char* E = dlerror();
    LastError = E ? E : ("cannot load " + Path);
  }
  return H;
}

/// True when a library search path (the ":"-separated folders of
/// LD_LIBRARY_PATH) has an empty or relative entry: the dynamic linker
/// takes those as the current folder (or relative to it).
bool SearchPathNamesCurrentFolder(std::string_view Path) {
  size_t Start = 0;
  // The test is <= so that an empty last entry is seen: "/a:" has length 3, the second round
  // starts at 3 and finds the empty entry. An empty Path counts the same way.
  while (Start <= Path.size()) {
    size_t End = Path.find_first_of(":;", Start);
    if (End == std::string_view::npos) End = Path.size();
    const std::string_view Entry = Path.substr(Start, End - Start);
    if (Entry.empty() || Entry.front() != '/') return true;
    Start = End + 1;
  }
  return false;
}

/// The folders of the system's own libraries: that of the C library (found
/// through one of its symbols), its twin below or outside "/usr", and the
/// standard ones.
std::vector<std::string> SystemLibraryFolders() {
  std::vector<std::string> Folders;
  // Takes absolute folders only, ends each with "/" and drops repeats, so the first mention fixes
  // a folder's place in the search order.
  auto Add = [&](std::string F) {
    if (F.empty() || F.front() != '/') return;
    if (F.back() != '/') F += '/';
    for (const std::string& Have : Folders)
      if (Have == F) return;
    Folders.push_back(F);
  };
  Dl_info Info{};
  if (dladdr(reinterpret_cast<void*>(&::dlerror), &Info) && Info.dli_fname) {
    std::string Own(Info.dli_fname);
    Own.erase(Own.rfind('/') + 1);
    Add(Own);
    // Cutting four characters turns "/usr/lib/x/" into "/lib/x/"; the other branch goes the
    // opposite way.
    if (Own.rfind("/usr/", 0) == 0)
      Add(Own.substr(4));
    else
      Add("/usr" + Own);
  }
  for (const char* F : {"/lib/", "/usr/lib/", "/usr/local/lib/"}) Add(F);
  return Folders;
}

/// A bare name by the system's search, without the current folder: when
/// LD_LIBRARY_PATH would take the dynamic linker there, its absolute
/// entries and then the system's library folders are searched here instead.
HMODULE OpenBySystemSearch(const std::string& File) {
  const char* Env = std::getenv("LD_LIBRARY_PATH");
  if (!Env || !SearchPathNamesCurrentFolder(Env)) return TryOpen(File);
  std::vector<std::string> Folders;
  const std::string_view Path(Env);
  size_t Start = 0;
  while (Start <= Path.size()) {
    size_t End = Path.find_first_of(":;", Start);
    if (End == std::string_view::npos) End = Path.size();
    std::string Entry(Path.substr(Start, End - Start));
    if (!Entry.empty() && Entry.front() == '/') Folders.push_back(Entry.back() == '/' ? Entry : Entry + '/');
    Start = End + 1;
  }
  for (const std::string& F : SystemLibraryFolders()) Folders.push_back(F);
  for (const std::string& F : Folders)
    if (HMODULE H = TryOpen(F + File)) return H;
  // Replaces the reason left by the last folder tried, which would speak of that folder alone.
  LastError = "cannot load " + File + " (the library search path names the current folder, which is not searched)";
  return nullptr;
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
  // The folder is copied under the lock and used after it, so dlopen, which may run the library's
  // own start-up code, never runs with DirLock held.
  std::string Extra;
  {
    std::lock_guard<std::mutex> G(DirLock);
    Extra = ExtraDir;
  }
  if (!Extra.empty()) {
    if (Extra.back() != '/') Extra += '/';
    if (HMODULE H = TryOpen(Extra + File)) return LastError.clear(), H;
  }
  HMODULE H = OpenBySystemSearch(File);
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
  // "libfoo-1.so" gives "foo". When "-" or ".so" is absent, find returns npos, the largest value,
  // so min picks the other one or leaves the whole rest.
  static constexpr auto StemOf = [](std::string_view N) {
    if (N.substr(0, 3) == "lib") N.remove_prefix(3);
    return N.substr(0, std::min(N.find('-'), N.find(".so")));
  };
  Search.Stem = StemOf(FileName);
  // An exact file name ends the walk at once by returning 1; a stem match is only remembered, the
  // first one winning, because an exact name may still follow.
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
  // RTLD_NOLOAD loads nothing: it gives a handle, with its reference counted, only if the library
  // is still in the process.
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
