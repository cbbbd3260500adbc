#pragma once
// odbcapi: the run-time binding of the ODBC driver manager (unixODBC,
// "libodbc.so.2"). The library is loaded by file name on first use and the
// entry points below are bound by name (nullptr until bound, or when the
// library lacks one). Only the handles, types and constants this system
// uses are declared here; the values are those of the ODBC interface.
// Text entry points come in two forms: the 8-bit one and the wide one
// (suffix W) whose characters are UTF-16 code units.

#include <cstdint>
#include <string>

#include "Components/Lib/ErrorLogUnit.h"
#include "platform/rtl/DynLib.h"

namespace odbcapi {

using SQLHANDLE = void*;
using SQLHENV = SQLHANDLE;
using SQLHDBC = SQLHANDLE;
using SQLHSTMT = SQLHANDLE;
using SQLHWND = void*;
using SQLPOINTER = void*;
using SQLRETURN = int16_t;
using SQLSMALLINT = int16_t;
using SQLUSMALLINT = uint16_t;
using SQLINTEGER = int32_t;
using SQLLEN = int64_t;
using SQLULEN = uint64_t;
using SQLCHAR = unsigned char;
using SQLWCHAR = char16_t;

inline constexpr SQLSMALLINT SQL_HANDLE_ENV = 1;
inline constexpr SQLSMALLINT SQL_HANDLE_DBC = 2;
inline constexpr SQLSMALLINT SQL_HANDLE_STMT = 3;

inline constexpr SQLRETURN SQL_SUCCESS = 0;
inline constexpr SQLRETURN SQL_SUCCESS_WITH_INFO = 1;
inline constexpr SQLRETURN SQL_NO_DATA = 100;
inline constexpr SQLRETURN SQL_ERROR = -1;
inline constexpr SQLRETURN SQL_INVALID_HANDLE = -2;
inline bool SQL_SUCCEEDED(SQLRETURN R) { return R == SQL_SUCCESS || R == SQL_SUCCESS_WITH_INFO; }

inline constexpr SQLINTEGER SQL_ATTR_ODBC_VERSION = 200;
inline constexpr intptr_t SQL_OV_ODBC3 = 3;
inline constexpr SQLINTEGER SQL_ATTR_AUTOCOMMIT = 102;
inline constexpr intptr_t SQL_AUTOCOMMIT_OFF = 0;
inline constexpr intptr_t SQL_AUTOCOMMIT_ON = 1;
inline constexpr SQLINTEGER SQL_ATTR_ODBC_CURSORS = 110;
inline constexpr intptr_t SQL_CUR_USE_IF_NEEDED = 0;
inline constexpr intptr_t SQL_CUR_USE_ODBC = 1;
inline constexpr intptr_t SQL_CUR_USE_DRIVER = 2;
inline constexpr SQLINTEGER SQL_ATTR_CURSOR_TYPE = 6;
inline constexpr intptr_t SQL_CURSOR_FORWARD_ONLY = 0;
inline constexpr SQLINTEGER SQL_IS_UINTEGER = -5;
inline constexpr SQLUSMALLINT SQL_DRIVER_NOPROMPT = 0;
inline constexpr SQLUSMALLINT SQL_DRIVER_NAME = 6;

inline constexpr SQLINTEGER SQL_NTS = -3;
inline constexpr SQLLEN SQL_NULL_DATA = -1;
inline constexpr SQLLEN SQL_NO_TOTAL = -4;
inline constexpr SQLSMALLINT SQL_COMMIT = 0;
inline constexpr SQLSMALLINT SQL_ROLLBACK = 1;
inline constexpr SQLUSMALLINT SQL_CLOSE = 0;
inline constexpr SQLUSMALLINT SQL_UNBIND = 2;
inline constexpr SQLUSMALLINT SQL_RESET_PARAMS = 3;
inline constexpr SQLSMALLINT SQL_PARAM_INPUT = 1;

// C data types.
inline constexpr SQLSMALLINT SQL_C_CHAR = 1;
inline constexpr SQLSMALLINT SQL_C_WCHAR = -8;
inline constexpr SQLSMALLINT SQL_C_BINARY = -2;
inline constexpr SQLSMALLINT SQL_C_SLONG = -16;

// SQL data types.
inline constexpr SQLSMALLINT SQL_CHAR = 1;
inline constexpr SQLSMALLINT SQL_NUMERIC = 2;
inline constexpr SQLSMALLINT SQL_DECIMAL = 3;
inline constexpr SQLSMALLINT SQL_INTEGER = 4;
inline constexpr SQLSMALLINT SQL_SMALLINT = 5;
inline constexpr SQLSMALLINT SQL_FLOAT = 6;
inline constexpr SQLSMALLINT SQL_REAL = 7;
inline constexpr SQLSMALLINT SQL_DOUBLE = 8;
inline constexpr SQLSMALLINT SQL_DATETIME = 9;
inline constexpr SQLSMALLINT SQL_TIME = 10;
inline constexpr SQLSMALLINT SQL_TIMESTAMP = 11;
inline constexpr SQLSMALLINT SQL_VARCHAR = 12;
inline constexpr SQLSMALLINT SQL_TYPE_DATE = 91;
inline constexpr SQLSMALLINT SQL_TYPE_TIME = 92;
inline constexpr SQLSMALLINT SQL_TYPE_TIMESTAMP = 93;
inline constexpr SQLSMALLINT SQL_LONGVARCHAR = -1;
inline constexpr SQLSMALLINT SQL_BINARY = -2;
inline constexpr SQLSMALLINT SQL_VARBINARY = -3;
inline constexpr SQLSMALLINT SQL_LONGVARBINARY = -4;
inline constexpr SQLSMALLINT SQL_BIGINT = -5;
inline constexpr SQLSMALLINT SQL_TINYINT = -6;
inline constexpr SQLSMALLINT SQL_BIT = -7;
inline constexpr SQLSMALLINT SQL_WCHAR = -8;
inline constexpr SQLSMALLINT SQL_WVARCHAR = -9;
inline constexpr SQLSMALLINT SQL_WLONGVARCHAR = -10;

/// The library file looked for (by the normal search of `rtl::LoadLibrary`).
inline std::string ODBCLibraryName = "libodbc.so.2";
/// The loaded library; nullptr until `ODBC_init_library` succeeded.
inline rtl::HMODULE ODBC_handle = nullptr;

// ---- Entry points -----------------------------------------------------------
inline SQLRETURN (*SQLAllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*) = nullptr;
inline SQLRETURN (*SQLFreeHandle)(SQLSMALLINT, SQLHANDLE) = nullptr;
inline SQLRETURN (*SQLSetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
inline SQLRETURN (*SQLSetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
inline SQLRETURN (*SQLDriverConnect)(SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*,
                                     SQLUSMALLINT) = nullptr;
inline SQLRETURN (*SQLDriverConnectW)(SQLHDBC, SQLHWND, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*,
                                      SQLUSMALLINT) = nullptr;
inline SQLRETURN (*SQLDisconnect)(SQLHDBC) = nullptr;
inline SQLRETURN (*SQLEndTran)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT) = nullptr;
inline SQLRETURN (*SQLExecDirect)(SQLHSTMT, SQLCHAR*, SQLINTEGER) = nullptr;
inline SQLRETURN (*SQLExecDirectW)(SQLHSTMT, SQLWCHAR*, SQLINTEGER) = nullptr;
inline SQLRETURN (*SQLPrepare)(SQLHSTMT, SQLCHAR*, SQLINTEGER) = nullptr;
inline SQLRETURN (*SQLPrepareW)(SQLHSTMT, SQLWCHAR*, SQLINTEGER) = nullptr;
inline SQLRETURN (*SQLExecute)(SQLHSTMT) = nullptr;
inline SQLRETURN (*SQLBindParameter)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN,
                                     SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) = nullptr;
inline SQLRETURN (*SQLNumResultCols)(SQLHSTMT, SQLSMALLINT*) = nullptr;
inline SQLRETURN (*SQLDescribeCol)(SQLHSTMT, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,
                                   SQLULEN*, SQLSMALLINT*, SQLSMALLINT*) = nullptr;
inline SQLRETURN (*SQLDescribeColW)(SQLHSTMT, SQLUSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,
                                    SQLULEN*, SQLSMALLINT*, SQLSMALLINT*) = nullptr;
inline SQLRETURN (*SQLFetch)(SQLHSTMT) = nullptr;
inline SQLRETURN (*SQLGetData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) = nullptr;
inline SQLRETURN (*SQLRowCount)(SQLHSTMT, SQLLEN*) = nullptr;
inline SQLRETURN (*SQLGetInfo)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*) = nullptr;
inline SQLRETURN (*SQLFreeStmt)(SQLHSTMT, SQLUSMALLINT) = nullptr;
inline SQLRETURN (*SQLCloseCursor)(SQLHSTMT) = nullptr;
inline SQLRETURN (*SQLSetStmtAttr)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
inline SQLRETURN (*SQLGetDiagRec)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*, SQLCHAR*, SQLSMALLINT,
                                  SQLSMALLINT*) = nullptr;
inline SQLRETURN (*SQLGetDiagRecW)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLWCHAR*, SQLINTEGER*, SQLWCHAR*,
                                   SQLSMALLINT, SQLSMALLINT*) = nullptr;

/// Loads and binds the library once. True when it is loaded (now or
/// before) and every entry point above was found; otherwise logs "Cannot
/// load library: <name>" (or the missing entry point) to the error log and
/// returns false; a later call tries again. Serialised by a lock.
bool ODBC_init_library();

}  // namespace odbcapi
