#pragma once
// CorePending: minimal forms of server-core globals and routines that other
// modules already call but whose own module has no code yet. Each keeps its
// real module namespace, name and signature; when the owning module is
// written, its declaration replaces the one here.

#include <string>
#include <string_view>

namespace CommandUnit {

/// The master server of the cluster when this server runs as a slave;
/// empty when it does not. Minimal form: nothing sets it yet (no cluster).
extern std::string FMasterHost;
/// The slave servers of the cluster, ";"-separated; empty outside a cluster.
/// Minimal form: nothing sets it yet.
extern std::string FSlaveHosts;

/// This server's own host name: the first ";"-separated item of
/// `StructureUnit::GetSystemBindIP()`, trimmed; "localhost" when that is
/// empty.
std::string GetLocalServer();

}  // namespace CommandUnit

// ---- Pattern groups (accounts) ---------------------------------------------------------

namespace PatternUnit {

/// True when FItem is a pattern-group reference: not empty, starts with
/// "[", ends with "]" and its second character is a letter A-Z or a-z.
bool IsPattern(std::string_view FItem);
/// True when FItem (or the address FIP) belongs to the group named by
/// FGroup of the server's pattern-group file. Minimal form: no group file
/// is read yet, so nothing belongs to a group (false).
bool IsInPattern(std::string FItem, std::string& FGroup, std::string& FIP, bool PatternFile, bool StringFile,
                 bool CaseSensitive, bool WholeWord, void* pPatternItem);

}  // namespace PatternUnit

// ---- Storage library binding (database access) ---------------------------------------------

namespace DBUnit {

/// True once the storage library is loaded and its entry points taken.
/// Minimal form: the library is never bound here.
extern bool DBInitialized;
/// Binds the storage library; true when it is bound. Minimal form: there
/// is no library to bind (false, `DBInitialized` stays false).
bool InitDBUnit();
/// Storage-library entries that configure it: the connection string and
/// the configuration folder. Null while the library is not bound.
using TDBSetConnection = void (*)(std::string_view Connection);
using TDBLoadConfig = void (*)(std::string_view ConfigFolder);
extern TDBSetConnection DBSetConnection;
extern TDBLoadConfig DBLoadConfig;

}  // namespace DBUnit
