// The two exports of api.so. Everything else in the library is hidden (see
// api.map), so that its copy of this system's code never mixes with the
// copy inside the program that loads it.

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "api/APIObjectsUnit.h"

namespace {

std::mutex CallLock;
/// Answers handed out and not yet given back; only these are freed.
std::unordered_set<const char*>& Outstanding() {
  static std::unordered_set<const char*> Set;
  return Set;
}

/// The library's own file as it was loaded (symbolic links kept).
std::string LibraryFile() {
  Dl_info Info{};
  if (::dladdr(reinterpret_cast<void*>(&LibraryFile), &Info) && Info.dli_fname) return Info.dli_fname;
  return {};
}

const char* Text(const char* P) { return P ? P : ""; }

}  // namespace

extern "C" {

/// Seven zero-terminated texts (object handle, method, parameters 1-5; a
/// null pointer reads as empty). Returns a text owned by the library, to be
/// given back with `zandrel_freeresult`, or null for no answer.
__attribute__((visibility("default"))) const char* zandrel_apiobjectcall(const char* Obj, const char* Method,
                                                                         const char* P1, const char* P2,
                                                                         const char* P3, const char* P4,
                                                                         const char* P5) {
  try {
    std::lock_guard<std::mutex> Guard(CallLock);
    const std::string_view Params[5] = {Text(P1), Text(P2), Text(P3), Text(P4), Text(P5)};
    bool Null = false;
    const std::string Answer = APIObjectsUnit::ObjectCall(Text(Obj), Text(Method), Params, LibraryFile(), Null);
    if (Null) return nullptr;
    char* R = new char[Answer.size() + 1];
    std::memcpy(R, Answer.c_str(), Answer.size() + 1);
    Outstanding().insert(R);
    return R;
  } catch (...) {
    return nullptr;
  }
}

/// Gives back an answer of `zandrel_apiobjectcall`; null and texts the
/// library did not hand out (or that were given back already) are ignored.
__attribute__((visibility("default"))) void zandrel_freeresult(const char* S) {
  if (!S) return;
  std::lock_guard<std::mutex> Guard(CallLock);
  if (Outstanding().erase(S)) delete[] S;
}

}  // extern "C"
