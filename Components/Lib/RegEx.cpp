/*
 * Loads a regular expression library at run time and wraps its C functions for searching and
 * replacing. Matching calls go through InitRegExLib, which loads on first use, publishes the
 * function pointers and then the handle, and returns at once afterwards. The handle doubles as the
 * "loaded" flag for all threads. When the library or a function is unavailable, the wrappers
 * return 0, false or the unchanged source. Pattern handles come from regcomp and must be given
 * back with regfree before DoneRegExLib unloads the library.
 */
#include "Components/Lib/RegEx.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "platform/rtl/DynLib.h"

namespace RegEx {

// Joined to the library name as it stands, so it must end with a path separator. It is read only
// while loading; changing it after a successful load has no effect until the library is unloaded.
AnsiString BaseSearchPath;

namespace {

using TRecomp = int32_t (*)(const char*, int32_t);
using TRegexec = int32_t (*)(int32_t, const char*);
using TRegexecEx = int32_t (*)(int32_t, const char*, int32_t, int32_t, int32_t*, int32_t);
using TRegfree = void (*)(int32_t);

// Serialises loading and unloading only. Matching calls read the atomics without it, so none may
// be running during DoneRegExLib.
std::mutex LoadLock;
std::atomic<rtl::HMODULE> LibraryHandle{nullptr};
std::atomic<TRecomp> _regcomp{nullptr};
std::atomic<TRegexec> _regexec{nullptr};
std::atomic<TRegexecEx> _regexecex{nullptr};
std::atomic<TRegfree> _regfree{nullptr};

bool Loaded() { return LibraryHandle.load(std::memory_order_acquire) != nullptr; }

template <class T>
T Bind(rtl::HMODULE H, const char* Name) {
  return reinterpret_cast<T>(rtl::GetProcAddress(H, Name));
}

}  // namespace

bool InitRegExLib(std::string_view Path) {
  if (Loaded()) return true;
  std::lock_guard<std::mutex> Guard(LoadLock);
  // Checked again under the lock, because another thread may have finished loading while this one
  // waited.
  if (Loaded()) return true;
  std::string Name(Path);
  if (Name.empty()) {
    const char* Env = std::getenv("ZANDREL_REGEX_LIB");
    // An explicit Path wins, then a non-empty environment variable, then the built-in name. Once a
    // library is loaded, Path is ignored.
    Name = Env && *Env ? std::string(Env) : std::string(DefaultRegExLibrary);
  }
  rtl::HMODULE H = rtl::LoadLibrary(Name);
  std::string Reason = H ? std::string() : rtl::LastLibraryError();
  if (!H && !BaseSearchPath.empty()) {
    H = rtl::LoadLibrary(BaseSearchPath + Name);
    if (!H) Reason = rtl::LastLibraryError();
  }
  if (H) {
    const auto Comp = Bind<TRecomp>(H, "recomp");
    const auto Exec = Bind<TRegexec>(H, "regexec");
    const auto ExecEx = Bind<TRegexecEx>(H, "regexec_ex");
    const auto Free = Bind<TRegfree>(H, "regfree");
    // regexec_ex is optional: without it searching still works, the wrapper returns 0 and
    // regexreplace leaves the source unchanged.
    if (Comp && Exec && Free) {
      _regcomp = Comp;
      _regexec = Exec;
      _regexecex = ExecEx;
      _regfree = Free;
      // The handle is stored last with release order. A thread that sees it through Loaded() is
      // thus sure to see the function pointers as well.
      LibraryHandle.store(H, std::memory_order_release);
      return true;
    }
    rtl::FreeLibrary(H);
    Reason = "missing entry points";
  }
  // A failed load is not remembered, so each later call tries again and logs again.
  ErrorLogUnit::ErrorLog("Cannot load library: " + rtl::PlatformLibraryName(Name) +
                         (Reason.empty() ? std::string() : " (" + Reason + ")"));
  return false;
}

void DoneRegExLib() {
  std::lock_guard<std::mutex> Guard(LoadLock);
  rtl::HMODULE H = LibraryHandle.exchange(nullptr);
  _regcomp = nullptr;
  _regexec = nullptr;
  _regexecex = nullptr;
  _regfree = nullptr;
  rtl::FreeLibrary(H);
}

TRegExHandle regcomp(std::string_view Pattern, int32_t Flags) {
  if (!InitRegExLib()) return 0;
  const TRecomp F = _regcomp.load();
  // The view may not end in a zero byte, so it is copied. The temporary string lives until the
  // call returns.
  return F ? F(std::string(Pattern).c_str(), Flags) : 0;
}

int32_t regexec(TRegExHandle PatternHandle, std::string_view Str) {
  if (!InitRegExLib()) return 0;
  const TRegexec F = _regexec.load();
  return F ? F(PatternHandle, std::string(Str).c_str()) : 0;
}

int32_t regexec_ex(TRegExHandle PatternHandle, std::string_view Str, int32_t Pos, int32_t* Vector,
                   int32_t VecSize) {
  if (!InitRegExLib()) return 0;
  const TRegexecEx F = _regexecex.load();
  return F ? F(PatternHandle, std::string(Str).c_str(), Pos, -1, Vector, VecSize) : 0;
}

void regfree(TRegExHandle PatternHandle) {
  // Unlike the other wrappers this does not load the library, since without one there is no
  // compiled pattern to release.
  if (!Loaded()) return;
  const TRegfree F = _regfree.load();
  if (F) F(PatternHandle);
}

bool regexsearch(std::string_view Pattern, std::string_view Source, int32_t Flags) {
  // Checking here first means a failed load is attempted and logged once, not a second time inside
  // regcomp.
  if (!InitRegExLib()) return false;
  const TRegExHandle H = regcomp(Pattern, Flags);
  if (H == 0) return false;
  const bool Result = regexec(H, Source) >= 1;
  regfree(H);
  return Result;
}

AnsiString regexreplace(std::string_view Pattern, std::string_view Source, std::string_view Replace,
                        int32_t Flags) {
  AnsiString Result(Source);
  if (!InitRegExLib()) return Result;
  const TRegExHandle H = regcomp(Pattern, Flags);
  if (H == 0) return Result;
  // Each pair takes two entries, start and end offset, so the array is twice the count passed to
  // regexec_ex. Filling it with -1 makes pairs the library leaves untouched count as empty groups.
  int32_t Vector[2 * ReplaceVectorPairs];
  for (int32_t& V : Vector) V = -1;
  const int32_t Pairs = regexec_ex(H, Source, 0, Vector, ReplaceVectorPairs);
  if (Pairs > 0) {
    // The library answers offsets into the subject; anything outside it
    // counts as an empty group.
    auto Group = [&](int32_t I) -> std::string_view {
      const int32_t Start = Vector[2 * I], End = Vector[2 * I + 1];
      if (Start < 0 || End < Start || static_cast<size_t>(End) > Source.size()) return {};
      return Source.substr(static_cast<size_t>(Start), static_cast<size_t>(End - Start));
    };
    const int32_t Start = Vector[0], End = Vector[1];
    // Checked apart from Group, which returns the same empty view for a bad range as for an empty
    // match. Here a bad range must leave the source as it is.
    const bool WholeValid = Start >= 0 && End >= Start && static_cast<size_t>(End) <= Source.size();
    // Without a "$" only the matched part is exchanged: matching "a" in "xay" with Replace "-"
    // gives "x-y". With one, the expanded template is the entire result: "(a)" and "<$1>" give
    // "<a>", without the x and y.
    if (Replace.find('$') == std::string_view::npos) {
      if (WholeValid)
        Result = AnsiString(Source.substr(0, static_cast<size_t>(Start))) + AnsiString(Replace) +
                 AnsiString(Source.substr(static_cast<size_t>(End)));
    } else {
      Result = AnsiString(Replace);
      const int32_t Count = Pairs < ReplaceVectorPairs ? Pairs : ReplaceVectorPairs;
      for (int32_t I = 0; I < Count; ++I) {
        const std::string Token = "$" + std::to_string(I);
        // Replaces the first occurrence of each token; a repeated "$1" stays as text.
        const size_t P = Result.find(Token);
        if (P != std::string::npos) Result.replace(P, Token.size(), Group(I));
      }
    }
  }
  regfree(H);
  return Result;
}

// Returns the unit to its initial state. A later matching call would load the library again, this
// time without the search path.
void DoneRegExUnit() {
  DoneRegExLib();
  BaseSearchPath.clear();
}

}  // namespace RegEx
