/*
 * Loads the ODBC driver manager at run time and fills the function pointers declared in the
 * header. ODBC_init_library holds the lock for the whole load, lets BindAll look up the entry
 * points through Bind, and publishes the handle only when no name was missing. Calls through the
 * pointers need a successful ODBC_init_library first.
 */
#include "db/odbcapi.h"

#include <mutex>

namespace odbcapi {

namespace {
std::mutex LoadLock;

// F is deduced from the pointer variable, so the address takes the signature declared there;
// nothing checks it against the library.
template <class F>
bool Bind(rtl::HMODULE H, F& Proc, const char* Name, std::string& Missing) {
  Proc = reinterpret_cast<F>(rtl::GetProcAddress(H, Name));
  // Keeps the first absent name: with SQLFetch and SQLGetData both absent, Missing stays
  // "SQLFetch".
  if (!Proc && Missing.empty()) Missing = Name;
  return Proc != nullptr;
}

// An empty result means that all lookups succeeded; a failed one does not stop those after it.
std::string BindAll(rtl::HMODULE H) {
  std::string Missing;
  Bind(H, SQLAllocHandle, "SQLAllocHandle", Missing);
  Bind(H, SQLFreeHandle, "SQLFreeHandle", Missing);
  Bind(H, SQLSetEnvAttr, "SQLSetEnvAttr", Missing);
  Bind(H, SQLSetConnectAttr, "SQLSetConnectAttr", Missing);
  Bind(H, SQLDriverConnect, "SQLDriverConnect", Missing);
  Bind(H, SQLDriverConnectW, "SQLDriverConnectW", Missing);
  Bind(H, SQLDisconnect, "SQLDisconnect", Missing);
  Bind(H, SQLEndTran, "SQLEndTran", Missing);
  Bind(H, SQLExecDirect, "SQLExecDirect", Missing);
  Bind(H, SQLExecDirectW, "SQLExecDirectW", Missing);
  Bind(H, SQLPrepare, "SQLPrepare", Missing);
  Bind(H, SQLPrepareW, "SQLPrepareW", Missing);
  Bind(H, SQLExecute, "SQLExecute", Missing);
  Bind(H, SQLBindParameter, "SQLBindParameter", Missing);
  Bind(H, SQLNumResultCols, "SQLNumResultCols", Missing);
  Bind(H, SQLDescribeCol, "SQLDescribeCol", Missing);
  Bind(H, SQLDescribeColW, "SQLDescribeColW", Missing);
  Bind(H, SQLFetch, "SQLFetch", Missing);
  Bind(H, SQLGetData, "SQLGetData", Missing);
  Bind(H, SQLRowCount, "SQLRowCount", Missing);
  Bind(H, SQLGetInfo, "SQLGetInfo", Missing);
  Bind(H, SQLFreeStmt, "SQLFreeStmt", Missing);
  Bind(H, SQLCloseCursor, "SQLCloseCursor", Missing);
  Bind(H, SQLSetStmtAttr, "SQLSetStmtAttr", Missing);
  Bind(H, SQLGetDiagRec, "SQLGetDiagRec", Missing);
  Bind(H, SQLGetDiagRecW, "SQLGetDiagRecW", Missing);
  return Missing;
}
}  // namespace

bool ODBC_init_library() {
  std::lock_guard<std::mutex> Guard(LoadLock);
  if (ODBC_handle) return true;
  const std::string Name = ODBCLibraryName;
  rtl::HMODULE H = rtl::LoadLibrary(Name);
  if (!H) {
    ErrorLogUnit::ErrorLog("Cannot load library: " + Name);
    return false;
  }
  const std::string Missing = BindAll(H);
  if (!Missing.empty()) {
    ErrorLogUnit::ErrorLog("Cannot load library: " + Name + " (no entry point " + Missing + ")");
    rtl::FreeLibrary(H);
    return false;
  }
  // Set last, under the lock, because the early return above takes a non-null handle as proof of a
  // complete binding.
  ODBC_handle = H;
  return true;
}

}  // namespace odbcapi
