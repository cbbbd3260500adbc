#pragma once
// Run-time layer: loading shared libraries at run time (dlopen/dlsym).
// A library named "X.dll" is looked for as "X.so". A bare name (no "/") is
// looked for in the program's folder, then in the folder set with
// `SetDllDirectory`, then by the system's normal search; the current folder
// is not searched. (An empty or relative entry of LD_LIBRARY_PATH would take
// the system's search there: with such an entry the absolute entries and
// the system's library folders are searched instead.)

#include <string>
#include <string_view>

namespace rtl {

/// Handle of a loaded library; nullptr = none.
using HMODULE = void*;

/// The platform name of a library: a trailing ".dll" (any case) becomes
/// ".so"; any other name is returned as it is.
std::string PlatformLibraryName(std::string_view Name);

/// Loads the library (see the search rules above). Returns its handle, or
/// nullptr with the reason in `LastLibraryError`.
HMODULE LoadLibrary(std::string_view Name);
/// The address of an exported symbol; nullptr when absent or Module is null.
void* GetProcAddress(HMODULE Module, const char* Name);
/// A library already loaded into the process, found by its file name (the
/// part after the last "/"), or else by its stem: the name without a leading
/// "lib" and from the first "-" or ".so" on ("sqlite3odbc.so" finds
/// "libsqlite3odbc-0.9998.so"); nullptr when none is loaded. The handle
/// holds a reference of its own: release it with `FreeLibrary`.
HMODULE GetModuleHandle(std::string_view FileName);
/// Releases a handle from `LoadLibrary`; a null handle is ignored.
void FreeLibrary(HMODULE Module);
/// Sets the extra folder of the bare-name search; an empty text removes it.
/// Always true.
bool SetDllDirectory(std::string_view Path);
/// The reason the last `LoadLibrary` of the calling thread failed ("" after a
/// success).
std::string LastLibraryError();

}  // namespace rtl
