/*
 * Loads the SQLite shared library at run time and fills the procedure variables of the header by
 * name. `SQLite3_init_library` is the way in: under a lock it looks for the library, stores the
 * handle, and has `BindAll` resolve the names through that handle. The process-wide settings come
 * last because they are called through variables that have just been bound.
 */
#include "db/sqlite3.h"

#include <mutex>

namespace sqlite3 {

namespace {
std::mutex LoadLock;

// The cast takes the type from the variable and nothing checks it against the library, so each
// declaration must match the C signature exactly.
template <class F>
void Bind(F& Proc, const char* Name) {
  Proc = reinterpret_cast<F>(rtl::GetProcAddress(SQLite3_handle, Name));
}

void BindAll() {
  Bind(sqlite3_open, "sqlite3_open");
  Bind(sqlite3_close, "sqlite3_close");
  Bind(sqlite3_exec, "sqlite3_exec");
  Bind(sqlite3_libversion, "sqlite3_libversion");
  Bind(sqlite3_errmsg, "sqlite3_errmsg");
  Bind(sqlite3_errcode, "sqlite3_errcode");
  Bind(sqlite3_free, "sqlite3_free");
  Bind(sqlite3_get_table, "sqlite3_get_table");
  Bind(sqlite3_enable_shared_cache, "sqlite3_enable_shared_cache");
  Bind(sqlite3_free_table, "sqlite3_free_table");
  Bind(sqlite3_complete, "sqlite3_complete");
  Bind(sqlite3_last_insert_rowid, "sqlite3_last_insert_rowid");
  Bind(sqlite3_interrupt, "sqlite3_interrupt");
  Bind(sqlite3_busy_handler, "sqlite3_busy_handler");
  Bind(sqlite3_busy_timeout, "sqlite3_busy_timeout");
  Bind(sqlite3_changes, "sqlite3_changes");
  Bind(sqlite3_total_changes, "sqlite3_total_changes");
  Bind(sqlite3_prepare, "sqlite3_prepare");
  Bind(sqlite3_column_count, "sqlite3_column_count");
  Bind(sqlite3_column_name, "sqlite3_column_name");
  Bind(sqlite3_column_decltype, "sqlite3_column_decltype");
  Bind(sqlite3_step, "sqlite3_step");
  Bind(sqlite3_data_count, "sqlite3_data_count");
  Bind(sqlite3_column_blob, "sqlite3_column_blob");
  Bind(sqlite3_column_bytes, "sqlite3_column_bytes");
  Bind(sqlite3_column_double, "sqlite3_column_double");
  Bind(sqlite3_column_int, "sqlite3_column_int");
  Bind(sqlite3_column_text, "sqlite3_column_text");
  Bind(sqlite3_column_type, "sqlite3_column_type");
  Bind(sqlite3_column_int64, "sqlite3_column_int64");
  Bind(sqlite3_finalize, "sqlite3_finalize");
  Bind(sqlite3_reset, "sqlite3_reset");
  Bind(sqlite3_bind_blob, "sqlite3_bind_blob");
  Bind(sqlite3_open_v2, "sqlite3_open_v2");
  Bind(sqlite3_prepare_v2, "sqlite3_prepare_v2");
  Bind(sqlite3_bind_text, "sqlite3_bind_text");
  Bind(sqlite3_bind_int64, "sqlite3_bind_int64");
  Bind(sqlite3_bind_parameter_count, "sqlite3_bind_parameter_count");
  Bind(sqlite3_clear_bindings, "sqlite3_clear_bindings");
  Bind(sqlite3_config, "sqlite3_config");
}
}  // namespace

bool SQLite3_init_library() {
  std::lock_guard<std::mutex> Guard(LoadLock);
  if (SQLite3_handle) return true;
  // Folder and name are joined as they stand: "/opt/app/" gives "/opt/app/libsqlite3.so.0", while
  // "/opt/app" would give "/opt/applibsqlite3.so.0".
  const std::string Name = SQLite3LibraryName;
  rtl::HMODULE H = rtl::LoadLibrary(Name);
  if (!H) {
    const std::string Folder = BaseSearchPath.Get();
    if (!Folder.empty()) H = rtl::LoadLibrary(Folder + Name);
  }
  if (!H) {
    ErrorLogUnit::ErrorLog("Cannot load library: " + Name);
    return false;
  }
  // Stored before `BindAll`, since `Bind` looks the names up through this handle.
  SQLite3_handle = H;
  BindAll();
  // Nothing here reads the library's memory statistics; keeping them costs
  // a lock around every allocation. Refused (and harmless) when the
  // library is already in use in this process.
  if (sqlite3_config) sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // The setting applies to connections opened after it, so it is made before this function reports
  // success.
  if (sqlite3_enable_shared_cache) sqlite3_enable_shared_cache(1);
  return true;
}

// The handle and the bound variables keep their values, so objects destroyed later can still
// finalize and close.
void DoneSQLite3Unit() { BaseSearchPath = ""; }

}  // namespace sqlite3
