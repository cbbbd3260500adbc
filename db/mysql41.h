#pragma once
// mysql41: the run-time binding of the MySQL client library (the MariaDB
// client library on this platform). The library is loaded by file name on
// the first connection and each entry point is bound by name to the
// procedure variable of that name (nullptr until bound, or when the library
// lacks the entry point: several of the old ones no longer exist and are
// bound only). The library's records are declared here as the library
// publishes them; connection and result handles stay opaque.

#include <cstdint>
#include <string>

#include "platform/rtl/DynLib.h"

namespace mysql41 {

struct st_mysql;
struct st_mysql_res;
using MYSQL = st_mysql;
using MYSQL_RES = st_mysql_res;
using MYSQL_ROW = char**;
using my_ulonglong = uint64_t;
using my_bool = char;
using MYSQL_ROW_OFFSET = void*;
using MYSQL_FIELD_OFFSET = unsigned int;

/// Column type codes (`enum_field_types`).
enum enum_field_types : int {
  MYSQL_TYPE_DECIMAL = 0, MYSQL_TYPE_TINY = 1, MYSQL_TYPE_SHORT = 2, MYSQL_TYPE_LONG = 3,
  MYSQL_TYPE_FLOAT = 4, MYSQL_TYPE_DOUBLE = 5, MYSQL_TYPE_NULL = 6, MYSQL_TYPE_TIMESTAMP = 7,
  MYSQL_TYPE_LONGLONG = 8, MYSQL_TYPE_INT24 = 9, MYSQL_TYPE_DATE = 10, MYSQL_TYPE_TIME = 11,
  MYSQL_TYPE_DATETIME = 12, MYSQL_TYPE_YEAR = 13, MYSQL_TYPE_NEWDATE = 14, MYSQL_TYPE_VARCHAR = 15,
  MYSQL_TYPE_BIT = 16, MYSQL_TYPE_NEWDECIMAL = 246, MYSQL_TYPE_ENUM = 247, MYSQL_TYPE_SET = 248,
  MYSQL_TYPE_TINY_BLOB = 249, MYSQL_TYPE_MEDIUM_BLOB = 250, MYSQL_TYPE_LONG_BLOB = 251,
  MYSQL_TYPE_BLOB = 252, MYSQL_TYPE_VAR_STRING = 253, MYSQL_TYPE_STRING = 254, MYSQL_TYPE_GEOMETRY = 255,
};

/// Options of `mysql_set_server_option` (`enum_mysql_set_option`).
inline constexpr int MYSQL_OPTION_MULTI_STATEMENTS_ON = 0;
inline constexpr int MYSQL_OPTION_MULTI_STATEMENTS_OFF = 1;

/// Column flag: the column is unsigned.
inline constexpr unsigned int UNSIGNED_FLAG = 32;

/// One column of a result (`st_mysql_field`), as the library lays it out.
struct MYSQL_FIELD {
  char* name;
  char* org_name;
  char* table;
  char* org_table;
  char* db;
  char* catalog;
  char* def;
  unsigned long length;
  unsigned long max_length;  ///< longest value of the column in a stored result
  unsigned int name_length;
  unsigned int org_name_length;
  unsigned int table_length;
  unsigned int org_table_length;
  unsigned int db_length;
  unsigned int catalog_length;
  unsigned int def_length;
  unsigned int flags;
  unsigned int decimals;
  unsigned int charsetnr;
  enum_field_types type;  ///< the published name is `type`; `ftype` in the record's old form
  void* extension;
};

/// The library file tried (three times, by the normal library search of
/// `rtl::LoadLibrary`).
inline std::string mysql_library_name = "libmariadb.so.3";

/// Module state: whether the library is loaded, and its handle.
inline bool mysql_isinit = false;
inline rtl::HMODULE ml = nullptr;

/// The character set every new connection is switched to right after it
/// connects (`mysql_set_character_set`, which also sets the client side used
/// by `mysql_real_escape_string`). "utf8mb4", so that four-byte UTF-8
/// characters reach the server whole ("utf8" is the three-byte set there).
inline std::string mysql_default_character_set = "utf8mb4";

// ---- Entry points, bound by name in this order --------------------------------
inline int (*mysql_server_init)(int argc, char** argv, char** groups) = nullptr;
inline void (*mysql_server_end)() = nullptr;
inline my_bool (*mysql_thread_init)() = nullptr;
inline void (*mysql_thread_end)() = nullptr;
inline my_ulonglong (*mysql_num_rows)(MYSQL_RES*) = nullptr;
inline unsigned int (*mysql_num_fields)(MYSQL_RES*) = nullptr;
inline my_bool (*mysql_eof)(MYSQL_RES*) = nullptr;
inline MYSQL_FIELD* (*mysql_fetch_field_direct)(MYSQL_RES*, unsigned int fieldnr) = nullptr;
inline MYSQL_FIELD* (*mysql_fetch_fields)(MYSQL_RES*) = nullptr;
inline MYSQL_ROW_OFFSET (*mysql_row_tell)(MYSQL_RES*) = nullptr;
inline MYSQL_FIELD_OFFSET (*mysql_field_tell)(MYSQL_RES*) = nullptr;
inline unsigned int (*mysql_field_count)(MYSQL*) = nullptr;
inline my_ulonglong (*mysql_affected_rows)(MYSQL*) = nullptr;
inline my_ulonglong (*mysql_insert_id)(MYSQL*) = nullptr;
inline unsigned int (*mysql_errno)(MYSQL*) = nullptr;
inline const char* (*mysql_error)(MYSQL*) = nullptr;
inline const char* (*mysql_info)(MYSQL*) = nullptr;
inline unsigned long (*mysql_thread_id)(MYSQL*) = nullptr;
inline const char* (*mysql_character_set_name)(MYSQL*) = nullptr;
inline int (*mysql_set_character_set)(MYSQL*, const char* csname) = nullptr;
inline MYSQL* (*mysql_init)(MYSQL*) = nullptr;
inline my_bool (*mysql_ssl_set)(MYSQL*, const char* key, const char* cert, const char* ca, const char* capath,
                                const char* cipher) = nullptr;
inline int (*mysql_ssl_clear)(MYSQL*) = nullptr;
inline my_bool (*mysql_change_user)(MYSQL*, const char* user, const char* passwd, const char* db) = nullptr;
inline MYSQL* (*mysql_real_connect)(MYSQL*, const char* host, const char* user, const char* passwd, const char* db,
                                    unsigned int port, const char* unix_socket, unsigned long clientflag) = nullptr;
inline void (*mysql_close)(MYSQL*) = nullptr;
inline int (*mysql_select_db)(MYSQL*, const char* db) = nullptr;
inline int (*mysql_query)(MYSQL*, const char* q) = nullptr;
inline int (*mysql_send_query)(MYSQL*, const char* q, unsigned long length) = nullptr;
inline int (*mysql_read_query_result)(MYSQL*) = nullptr;
/// Multi-statement results: whether another result follows the one just
/// read; the next one (0 read, -1 none left, > 0 its error).
inline my_bool (*mysql_more_results)(MYSQL*) = nullptr;
inline int (*mysql_next_result)(MYSQL*) = nullptr;
/// Switches a server option of the connection (one round trip); 0 on
/// success.
inline int (*mysql_set_server_option)(MYSQL*, int option) = nullptr;
inline int (*mysql_real_query)(MYSQL*, const char* q, unsigned long length) = nullptr;
inline int (*mysql_master_query)(MYSQL*, const char* q, unsigned long length) = nullptr;
inline int (*mysql_master_send_query)(MYSQL*, const char* q, unsigned long length) = nullptr;
inline int (*mysql_slave_query)(MYSQL*, const char* q, unsigned long length) = nullptr;
inline int (*mysql_slave_send_query)(MYSQL*, const char* q, unsigned long length) = nullptr;
inline void (*mysql_enable_rpl_parse)(MYSQL*) = nullptr;
inline void (*mysql_disable_rpl_parse)(MYSQL*) = nullptr;
inline int (*mysql_rpl_parse_enabled)(MYSQL*) = nullptr;
inline void (*mysql_enable_reads_from_master)(MYSQL*) = nullptr;
inline void (*mysql_disable_reads_from_master)(MYSQL*) = nullptr;
inline int (*mysql_reads_from_master_enabled)(MYSQL*) = nullptr;
inline int (*mysql_rpl_probe)(MYSQL*) = nullptr;
inline int (*mysql_set_master)(MYSQL*, const char* host, unsigned int port, const char* user,
                               const char* passwd) = nullptr;
inline int (*mysql_add_slave)(MYSQL*, const char* host, unsigned int port, const char* user,
                              const char* passwd) = nullptr;
inline int (*mysql_shutdown)(MYSQL*, int shutdown_level) = nullptr;
inline int (*mysql_dump_debug_info)(MYSQL*) = nullptr;
inline int (*mysql_refresh)(MYSQL*, unsigned int refresh_options) = nullptr;
inline int (*mysql_kill)(MYSQL*, unsigned long pid) = nullptr;
inline int (*mysql_ping)(MYSQL*) = nullptr;
/// The connection's socket (a file descriptor); -1 without one.
inline int (*mysql_get_socket)(MYSQL*) = nullptr;
inline const char* (*mysql_stat)(MYSQL*) = nullptr;
inline const char* (*mysql_get_server_info)(MYSQL*) = nullptr;
inline const char* (*mysql_get_client_info)() = nullptr;
inline const char* (*mysql_get_host_info)(MYSQL*) = nullptr;
inline unsigned int (*mysql_get_proto_info)(MYSQL*) = nullptr;
inline MYSQL_RES* (*mysql_list_dbs)(MYSQL*, const char* wild) = nullptr;
inline MYSQL_RES* (*mysql_list_tables)(MYSQL*, const char* wild) = nullptr;
inline MYSQL_RES* (*mysql_list_fields)(MYSQL*, const char* table, const char* wild) = nullptr;
inline MYSQL_RES* (*mysql_list_processes)(MYSQL*) = nullptr;
inline MYSQL_RES* (*mysql_store_result)(MYSQL*) = nullptr;
inline MYSQL_RES* (*mysql_use_result)(MYSQL*) = nullptr;
inline int (*mysql_options)(MYSQL*, int option, const void* arg) = nullptr;
inline void (*mysql_free_result)(MYSQL_RES*) = nullptr;
inline void (*mysql_data_seek)(MYSQL_RES*, my_ulonglong offset) = nullptr;
inline MYSQL_ROW_OFFSET (*mysql_row_seek)(MYSQL_RES*, MYSQL_ROW_OFFSET) = nullptr;
inline MYSQL_FIELD_OFFSET (*mysql_field_seek)(MYSQL_RES*, MYSQL_FIELD_OFFSET) = nullptr;
inline MYSQL_ROW (*mysql_fetch_row)(MYSQL_RES*) = nullptr;
inline unsigned long* (*mysql_fetch_lengths)(MYSQL_RES*) = nullptr;
inline MYSQL_FIELD* (*mysql_fetch_field)(MYSQL_RES*) = nullptr;
inline unsigned long (*mysql_escape_string)(char* to, const char* from, unsigned long from_length) = nullptr;
inline unsigned long (*mysql_real_escape_string)(MYSQL*, char* to, const char* from,
                                                 unsigned long length) = nullptr;
inline void (*mysql_debug)(const char* debug) = nullptr;
inline char* (*mysql_odbc_escape_string)(MYSQL*, char* to, unsigned long to_length, const char* from,
                                         unsigned long from_length, void* param,
                                         char* (*extend_buffer)(void*, char* to, unsigned long* length)) = nullptr;
inline void (*myodbc_remove_escape)(MYSQL*, char* name) = nullptr;
inline unsigned int (*mysql_thread_safe)() = nullptr;
inline void* (*mysql_manager_init)(void* con) = nullptr;
inline void* (*mysql_manager_connect)(void* con, const char* host, const char* user, const char* passwd,
                                      unsigned int port) = nullptr;
inline void (*mysql_manager_close)(void* con) = nullptr;
inline int (*mysql_manager_command)(void* con, const char* cmd, int cmd_len) = nullptr;
inline int (*mysql_manager_fetch_line)(void* con, char* res_buf, int res_buf_size) = nullptr;
inline int (*simple_command)(MYSQL*, int command, const char* arg, unsigned long length, my_bool skipp_check) = nullptr;
inline unsigned long (*net_safe_read)(MYSQL*) = nullptr;

/// Loads and binds the library once; true when it is loaded (now or
/// before). Tries `mysql_library_name` up to three times; on failure logs
/// "Cannot load one of libraries: <name>/<name>/<name>" to the error log and
/// returns false (a later call tries again). When loaded, every entry point
/// is bound and the library is initialised once (`mysql_server_init`) so
/// that connections of several threads may start together. Serialised by a
/// lock.
bool mysql_init_library();
/// When loaded: `mysql_server_end`, unloads the library and clears the
/// handle and the procedure variables. Safe to call when not loaded.
void mysql_done_library();

/// Close-down of the module: `mysql_done_library`.
void DoneMySQL41Unit();

}  // namespace mysql41
