/*
 * Loads the Firebird client library on first use and fills the function pointers through which the
 * database layer calls it. LoadLock makes concurrent first calls take turns, and FBClient_handle
 * is set last, once every requested name was found, so a non-null handle means a complete binding
 * and later calls return at once.
 */
#include "db/fbclient.h"

#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"

namespace fbclient {

namespace {
std::mutex LoadLock;

// The looked-up address is cast to the declared type of Proc without a check, so each declaration
// must match the library's real signature. Missing keeps the first name not found, and one is
// enough for the caller to reject the library.
template <class F>
void Bind(rtl::HMODULE H, F& Proc, const char* Name, std::string& Missing) {
  Proc = reinterpret_cast<F>(rtl::GetProcAddress(H, Name));
  if (!Proc && Missing.empty()) Missing = Name;
}
}  // namespace

bool FBClient_init_library() {
  std::lock_guard<std::mutex> Guard(LoadLock);
  if (FBClient_handle) return true;
  const std::string Name = FBClientLibraryName;
  rtl::HMODULE H = rtl::LoadLibrary(Name);
  if (!H) {
    ErrorLogUnit::ErrorLog("Cannot load library: " + Name);
    return false;
  }
  std::string Missing;
  Bind(H, isc_attach_database, "isc_attach_database", Missing);
  Bind(H, isc_detach_database, "isc_detach_database", Missing);
  Bind(H, isc_start_multiple, "isc_start_multiple", Missing);
  Bind(H, isc_commit_transaction, "isc_commit_transaction", Missing);
  Bind(H, isc_rollback_transaction, "isc_rollback_transaction", Missing);
  Bind(H, isc_dsql_allocate_statement, "isc_dsql_allocate_statement", Missing);
  Bind(H, isc_dsql_prepare, "isc_dsql_prepare", Missing);
  Bind(H, isc_dsql_describe, "isc_dsql_describe", Missing);
  Bind(H, isc_dsql_execute, "isc_dsql_execute", Missing);
  Bind(H, isc_dsql_fetch, "isc_dsql_fetch", Missing);
  Bind(H, isc_dsql_free_statement, "isc_dsql_free_statement", Missing);
  Bind(H, isc_dsql_sql_info, "isc_dsql_sql_info", Missing);
  Bind(H, isc_dsql_execute_immediate, "isc_dsql_execute_immediate", Missing);
  Bind(H, fb_interpret, "fb_interpret", Missing);
  Bind(H, isc_open_blob2, "isc_open_blob2", Missing);
  Bind(H, isc_get_segment, "isc_get_segment", Missing);
  Bind(H, isc_close_blob, "isc_close_blob", Missing);
  if (!Missing.empty()) {
    ErrorLogUnit::ErrorLog("Cannot load library: " + Name + " (no entry point " + Missing + ")");
    rtl::FreeLibrary(H);
    return false;
  }
  FBClient_handle = H;
  return true;
}

}  // namespace fbclient
