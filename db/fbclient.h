#pragma once
// fbclient: the run-time binding of the Firebird client library
// ("libfbclient.so.2"), loaded by file name on first use, its entry points
// bound by name (nullptr until bound). Only the handles, records and
// constants this system uses are declared here, with the library's values
// and layouts (64-bit).

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rtl/DynLib.h"

namespace fbclient {

using ISC_STATUS = intptr_t;
using FB_API_HANDLE = unsigned int;
using isc_db_handle = FB_API_HANDLE;
using isc_tr_handle = FB_API_HANDLE;
using isc_stmt_handle = FB_API_HANDLE;
using isc_blob_handle = FB_API_HANDLE;
inline constexpr int ISC_STATUS_LENGTH = 20;

struct ISC_QUAD {
  int32_t gds_quad_high;
  uint32_t gds_quad_low;
};
struct ISC_TIMESTAMP {
  int32_t timestamp_date;   // days since 1858-11-17
  uint32_t timestamp_time;  // 1/10000 seconds since midnight
};

/// One column or parameter of a statement.
struct XSQLVAR {
  int16_t sqltype;
  int16_t sqlscale;
  int16_t sqlsubtype;
  int16_t sqllen;
  char* sqldata;
  int16_t* sqlind;
  int16_t sqlname_length;
  char sqlname[32];
  int16_t relname_length;
  char relname[32];
  int16_t ownname_length;
  char ownname[32];
  int16_t aliasname_length;
  char aliasname[32];
};
static_assert(sizeof(XSQLVAR) == 160);

struct XSQLDA {
  int16_t version;
  char sqldaid[8];
  int32_t sqldabc;
  int16_t sqln;
  int16_t sqld;
  XSQLVAR sqlvar[1];
};
static_assert(offsetof(XSQLDA, sqlvar) == 24);
inline constexpr size_t XSQLDA_LENGTH(int N) { return sizeof(XSQLDA) + static_cast<size_t>(N - 1) * sizeof(XSQLVAR); }
inline constexpr uint16_t SQLDA_VERSION1 = 1;
inline constexpr uint16_t SQL_DIALECT_V6 = 3;

/// One database of a transaction (`isc_start_multiple`).
struct ISC_TEB {
  isc_db_handle* db_ptr;
  int64_t tpb_len;
  const char* tpb_ptr;
};

// Column types (the low bit set: nullable).
inline constexpr int SQL_VARYING = 448;
inline constexpr int SQL_TEXT = 452;
inline constexpr int SQL_DOUBLE = 480;
inline constexpr int SQL_FLOAT = 482;
inline constexpr int SQL_LONG = 496;
inline constexpr int SQL_SHORT = 500;
inline constexpr int SQL_TIMESTAMP = 510;
inline constexpr int SQL_BLOB = 520;
inline constexpr int SQL_D_FLOAT = 530;
inline constexpr int SQL_TYPE_TIME = 560;
inline constexpr int SQL_TYPE_DATE = 570;
inline constexpr int SQL_INT64 = 580;
inline constexpr int SQL_BOOLEAN = 32764;
inline constexpr int SQL_NULL = 32766;

// Parameter-block items.
inline constexpr char isc_dpb_version1 = 1;
inline constexpr char isc_dpb_user_name = 28;
inline constexpr char isc_dpb_password = 29;
inline constexpr char isc_dpb_lc_ctype = 48;
inline constexpr char isc_tpb_version3 = 3;
inline constexpr char isc_tpb_wait = 6;
inline constexpr char isc_tpb_write = 9;
inline constexpr char isc_tpb_read_committed = 15;
inline constexpr char isc_tpb_rec_version = 17;
inline constexpr char isc_info_end = 1;
inline constexpr char isc_info_sql_stmt_type = 21;
inline constexpr char isc_info_sql_records = 23;
inline constexpr char isc_info_req_select_count = 13;
inline constexpr char isc_info_req_insert_count = 14;
inline constexpr char isc_info_req_update_count = 15;
inline constexpr char isc_info_req_delete_count = 16;
inline constexpr int isc_info_sql_stmt_select = 1;
inline constexpr int isc_info_sql_stmt_select_for_upd = 12;
inline constexpr uint16_t DSQL_close = 1;
inline constexpr uint16_t DSQL_drop = 2;
inline constexpr ISC_STATUS isc_segment = 335544366;
inline constexpr ISC_STATUS isc_segstr_eof = 335544367;

inline std::string FBClientLibraryName = "libfbclient.so.2";
inline rtl::HMODULE FBClient_handle = nullptr;

inline ISC_STATUS (*isc_attach_database)(ISC_STATUS*, short, const char*, isc_db_handle*, short, const char*) = nullptr;
inline ISC_STATUS (*isc_detach_database)(ISC_STATUS*, isc_db_handle*) = nullptr;
inline ISC_STATUS (*isc_start_multiple)(ISC_STATUS*, isc_tr_handle*, short, void*) = nullptr;
inline ISC_STATUS (*isc_commit_transaction)(ISC_STATUS*, isc_tr_handle*) = nullptr;
inline ISC_STATUS (*isc_rollback_transaction)(ISC_STATUS*, isc_tr_handle*) = nullptr;
inline ISC_STATUS (*isc_dsql_allocate_statement)(ISC_STATUS*, isc_db_handle*, isc_stmt_handle*) = nullptr;
inline ISC_STATUS (*isc_dsql_prepare)(ISC_STATUS*, isc_tr_handle*, isc_stmt_handle*, unsigned short, const char*,
                                      unsigned short, XSQLDA*) = nullptr;
inline ISC_STATUS (*isc_dsql_describe)(ISC_STATUS*, isc_stmt_handle*, unsigned short, XSQLDA*) = nullptr;
inline ISC_STATUS (*isc_dsql_execute)(ISC_STATUS*, isc_tr_handle*, isc_stmt_handle*, unsigned short,
                                      const XSQLDA*) = nullptr;
inline ISC_STATUS (*isc_dsql_fetch)(ISC_STATUS*, isc_stmt_handle*, unsigned short, const XSQLDA*) = nullptr;
inline ISC_STATUS (*isc_dsql_free_statement)(ISC_STATUS*, isc_stmt_handle*, unsigned short) = nullptr;
inline ISC_STATUS (*isc_dsql_sql_info)(ISC_STATUS*, isc_stmt_handle*, short, const char*, short, char*) = nullptr;
inline ISC_STATUS (*isc_dsql_execute_immediate)(ISC_STATUS*, isc_db_handle*, isc_tr_handle*, unsigned short,
                                                const char*, unsigned short, const XSQLDA*) = nullptr;
inline int (*fb_interpret)(char*, unsigned int, const ISC_STATUS**) = nullptr;
inline ISC_STATUS (*isc_open_blob2)(ISC_STATUS*, isc_db_handle*, isc_tr_handle*, isc_blob_handle*, ISC_QUAD*,
                                    unsigned short, const unsigned char*) = nullptr;
inline ISC_STATUS (*isc_get_segment)(ISC_STATUS*, isc_blob_handle*, unsigned short*, unsigned short, char*) = nullptr;
inline ISC_STATUS (*isc_close_blob)(ISC_STATUS*, isc_blob_handle*) = nullptr;

/// Loads and binds the library once; true when it is loaded and every entry
/// point above was found. Otherwise logs "Cannot load library: <name>" to
/// the error log and returns false (a later call tries again).
bool FBClient_init_library();

}  // namespace fbclient
