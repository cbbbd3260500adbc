#pragma once
// sqlite3: the run-time binding of the SQLite 3 library. The library is
// loaded by file name on first use and its entry points are bound by name to
// the procedure variables below (nullptr until bound, or when the library
// lacks one). The C library's own handle types are opaque here: only
// pointers to them are passed around.

#include <cstdint>
#include <string>

#include "Components/Lib/ErrorLogUnit.h"
#include "platform/rtl/DynLib.h"

namespace sqlite3 {

/// The library's database connection and prepared statement (opaque).
struct TSQLiteHandle;
struct TSQLiteStmt;
using sqlite3_int64 = int64_t;
using sqlite3_callback = int (*)(void*, int, char**, char**);
using sqlite3_destructor_type = void (*)(void*);

/// Result codes of the library that this layer acts on.
inline constexpr int SQLITE_OK = 0;
inline constexpr int SQLITE_ERROR = 1;
inline constexpr int SQLITE_BUSY = 5;
inline constexpr int SQLITE_ROW = 100;
inline constexpr int SQLITE_DONE = 101;

/// The library file looked for first (by the normal library search of
/// `rtl::LoadLibrary`), then as `BaseSearchPath` followed by this name.
inline std::string SQLite3LibraryName = "libsqlite3.so.0";

/// The loaded library; nullptr until `SQLite3_init_library` succeeded.
inline rtl::HMODULE SQLite3_handle = nullptr;
/// A folder (ending with "/") tried when the library is not found by the
/// normal search; empty unless the hosting program sets it.
inline ErrorLogUnit::TSharedText BaseSearchPath;

// ---- Entry points, bound by name in this order ------------------------------
inline int (*sqlite3_open)(const char* filename, TSQLiteHandle** ppDb) = nullptr;
inline int (*sqlite3_close)(TSQLiteHandle*) = nullptr;
inline int (*sqlite3_exec)(TSQLiteHandle*, const char* sql, sqlite3_callback, void*, char** errmsg) = nullptr;
inline const char* (*sqlite3_libversion)() = nullptr;
inline const char* (*sqlite3_errmsg)(TSQLiteHandle*) = nullptr;
inline int (*sqlite3_errcode)(TSQLiteHandle*) = nullptr;
inline void (*sqlite3_free)(void*) = nullptr;
inline int (*sqlite3_get_table)(TSQLiteHandle*, const char* sql, char*** result, int* rows, int* columns,
                                char** errmsg) = nullptr;
inline int (*sqlite3_enable_shared_cache)(int) = nullptr;
inline void (*sqlite3_free_table)(char** result) = nullptr;
inline int (*sqlite3_complete)(const char* sql) = nullptr;
inline sqlite3_int64 (*sqlite3_last_insert_rowid)(TSQLiteHandle*) = nullptr;
inline void (*sqlite3_interrupt)(TSQLiteHandle*) = nullptr;
inline int (*sqlite3_busy_handler)(TSQLiteHandle*, int (*)(void*, int), void*) = nullptr;
inline int (*sqlite3_busy_timeout)(TSQLiteHandle*, int ms) = nullptr;
inline int (*sqlite3_changes)(TSQLiteHandle*) = nullptr;
inline int (*sqlite3_total_changes)(TSQLiteHandle*) = nullptr;
inline int (*sqlite3_prepare)(TSQLiteHandle*, const char* sql, int nByte, TSQLiteStmt** ppStmt,
                              const char** pzTail) = nullptr;
inline int (*sqlite3_column_count)(TSQLiteStmt*) = nullptr;
inline const char* (*sqlite3_column_name)(TSQLiteStmt*, int) = nullptr;
inline const char* (*sqlite3_column_decltype)(TSQLiteStmt*, int) = nullptr;
inline int (*sqlite3_step)(TSQLiteStmt*) = nullptr;
inline int (*sqlite3_data_count)(TSQLiteStmt*) = nullptr;
inline const void* (*sqlite3_column_blob)(TSQLiteStmt*, int) = nullptr;
inline int (*sqlite3_column_bytes)(TSQLiteStmt*, int) = nullptr;
inline double (*sqlite3_column_double)(TSQLiteStmt*, int) = nullptr;
inline int (*sqlite3_column_int)(TSQLiteStmt*, int) = nullptr;
inline const unsigned char* (*sqlite3_column_text)(TSQLiteStmt*, int) = nullptr;
inline int (*sqlite3_column_type)(TSQLiteStmt*, int) = nullptr;
inline sqlite3_int64 (*sqlite3_column_int64)(TSQLiteStmt*, int) = nullptr;
inline int (*sqlite3_finalize)(TSQLiteStmt*) = nullptr;
inline int (*sqlite3_reset)(TSQLiteStmt*) = nullptr;
inline int (*sqlite3_bind_blob)(TSQLiteStmt*, int, const void*, int n, sqlite3_destructor_type) = nullptr;
/// Bound after the list: opening with flags, for files that must exist.
inline int (*sqlite3_open_v2)(const char* filename, TSQLiteHandle** ppDb, int flags, const char* vfs) = nullptr;
/// Bound after the list: the prepared-statement calls of the statement
/// cache (statements that re-prepare themselves after a schema change).
inline int (*sqlite3_prepare_v2)(TSQLiteHandle*, const char* sql, int nByte, TSQLiteStmt** ppStmt,
                                 const char** pzTail) = nullptr;
inline int (*sqlite3_bind_text)(TSQLiteStmt*, int, const char*, int n, sqlite3_destructor_type) = nullptr;
inline int (*sqlite3_bind_int64)(TSQLiteStmt*, int, sqlite3_int64) = nullptr;
inline int (*sqlite3_bind_parameter_count)(TSQLiteStmt*) = nullptr;
inline int (*sqlite3_clear_bindings)(TSQLiteStmt*) = nullptr;
/// The library's start-up settings (before its first connection).
inline int (*sqlite3_config)(int, ...) = nullptr;
/// `sqlite3_config` option: whether the library keeps memory statistics.
inline constexpr int SQLITE_CONFIG_MEMSTATUS = 9;
/// Flags of `sqlite3_open_v2` (the library's values).
inline constexpr int SQLITE_OPEN_READWRITE = 0x00000002;

/// Loads and binds the library once: tries `SQLite3LibraryName` by the
/// normal search, then `BaseSearchPath` + that name when the folder is set.
/// When loaded, binds every entry point and switches the shared cache on
/// for all connections of the process (`sqlite3_enable_shared_cache(1)`).
/// Returns true when the library is loaded (now or before). Otherwise logs
/// "Cannot load library: <name>" to the error log and returns false; a
/// later call tries again. Serialised by a lock, so threads may call it
/// together.
bool SQLite3_init_library();

/// Close-down of the module: empties `BaseSearchPath`. The library itself
/// stays loaded until the process ends.
void DoneSQLite3Unit();

}  // namespace sqlite3
