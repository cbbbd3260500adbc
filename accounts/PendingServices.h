#pragma once
// PendingServices: minimal forms of services of other modules that the
// domain and address routines call and that have no code of their own yet.
//
// Each declaration carries the real module namespace, name and signature;
// its body here is the least that keeps the callers' contracts. When the
// owning module is written, its declaration replaces the one here and the
// body here is deleted. Nothing in this file is a feature of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"
#include "db/DirectoryCacheUnit.h"

// ---- Small-files cache (server core) ----------------------------------------------------

namespace SmallFilesCacheUnit {

/// Cache of small configuration files. Minimal form: no caching, every read
/// goes to the disk. Derive to put a real cache (or a test double) in place.
class TSmallFilesCache {
 public:
  virtual ~TSmallFilesCache() = default;
  /// True and the file's whole content; false (Data empty, *pErr true)
  /// when it can not be read. BelieveNonExistence is not used here.
  virtual bool GetFile(std::string_view FileName, std::string& Data, bool BelieveNonExistence = false,
                       bool* pErr = nullptr);
};

}  // namespace SmallFilesCacheUnit

// ---- Server core: storage binding, paths, IP switch ------------------------------------------

namespace CommandUnit {

/// Whether the user database (the storage library) is available. Minimal
/// form: true only when the storage library's domain entry
/// (`DBUnit::DBGetDomain`) has been bound; Force is not used.
bool DBInit(bool Force);

/// FileName made absolute: a relative name is taken from Path, or from the
/// configuration folder (`ConfigPath`) when Path is empty; "\" becomes "/".
/// An empty FileName gives an empty result with IgnoreBlank, else Path (or
/// `ConfigPath`) itself.
std::string GetFilePath(std::string_view FileName, std::string_view Path = {}, bool SkipPlatformCheck = false,
                        bool IgnoreBlank = false);

/// The once-computed virtual-domain-IP switch: whether it has been
/// computed, and its value.
extern bool FAlreadyDomainIPBind;
extern bool FDomainIPBind;

}  // namespace CommandUnit

// ---- Storage library binding (database access) ------------------------------------------------

namespace DBUnit {

/// Storage-library entry: true and the domain's record when the database
/// holds the domain. Null while the storage library is not bound (the
/// minimal form never binds it).
using TDBGetDomain = bool (*)(std::string_view DomainName, StructureUnit::TDomainConfig& Domain);
extern TDBGetDomain DBGetDomain;

}  // namespace DBUnit

// ---- Directory cache (database access) ---------------------------------------------------------

namespace DirectoryCacheUnit {

/// The process-wide instance (never null).
TDirectoryCache& GlobalDirectoryCache();
/// Puts Cache in place of the process-wide instance (nullptr restores the
/// built-in one); returns the one in use before. Not owned.
TDirectoryCache* SetGlobalDirectoryCache(TDirectoryCache* Cache);

}  // namespace DirectoryCacheUnit

// ---- Address patterns -----------------------------------------------------------------------------

namespace PatternUnit {

/// Str with every group reference among its Delim-separated items replaced
/// by the group's members. Minimal form: no groups are known, Str is
/// returned unchanged.
std::string ExpandPatternList(std::string_view Str, char Delim);

}  // namespace PatternUnit
