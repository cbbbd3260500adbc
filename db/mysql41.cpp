/*
 * Loads the MySQL client library at run time and fills the procedure variables that the rest of
 * the program calls through. The handle ml, the flag mysql_isinit and those variables are shared
 * by the whole process, and loading and unloading change them under one lock. Loading stores the
 * handle first, binds the names from it, runs the library's own set-up and raises the flag last;
 * unloading ends the library, frees it and then resets the same state. Code that calls through the
 * variables has to load first and must have closed its connections and results before the unload.
 */
#include "db/mysql41.h"

#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"

namespace mysql41 {

namespace {
// Held for the whole of a load or an unload, so two threads that connect at once cannot both load,
// and no load can begin while an unload is halfway through.
std::mutex LoadLock;
// The failure message in mysql_init_library spells the library name three times to match this
// count, so the two have to change together.
constexpr int kLoadAttempts = 3;

// F is deduced from the variable itself, so the cast takes the signature declared in the header
// and nothing checks it against the library. Reads ml, which therefore has to be set before the
// first call.
template <class F>
void Bind(F& Proc, const char* Name) {
  Proc = reinterpret_cast<F>(rtl::GetProcAddress(ml, Name));
}

// A name the library lacks does not stop the binding: its variable stays null and the load still
// succeeds. Callers of entry points that may be absent test the variable first, as
// mysql_init_library does with mysql_server_init.
void BindAll() {
  Bind(mysql_server_init, "mysql_server_init");
  Bind(mysql_server_end, "mysql_server_end");
  Bind(mysql_thread_init, "mysql_thread_init");
  Bind(mysql_thread_end, "mysql_thread_end");
  Bind(mysql_num_rows, "mysql_num_rows");
  Bind(mysql_num_fields, "mysql_num_fields");
  Bind(mysql_eof, "mysql_eof");
  Bind(mysql_fetch_field_direct, "mysql_fetch_field_direct");
  Bind(mysql_fetch_fields, "mysql_fetch_fields");
  Bind(mysql_row_tell, "mysql_row_tell");
  Bind(mysql_field_tell, "mysql_field_tell");
  Bind(mysql_field_count, "mysql_field_count");
  Bind(mysql_affected_rows, "mysql_affected_rows");
  Bind(mysql_insert_id, "mysql_insert_id");
  Bind(mysql_errno, "mysql_errno");
  Bind(mysql_error, "mysql_error");
  Bind(mysql_info, "mysql_info");
  Bind(mysql_thread_id, "mysql_thread_id");
  Bind(mysql_character_set_name, "mysql_character_set_name");
  Bind(mysql_set_character_set, "mysql_set_character_set");
  Bind(mysql_init, "mysql_init");
  Bind(mysql_ssl_set, "mysql_ssl_set");
  Bind(mysql_ssl_clear, "mysql_ssl_clear");
  Bind(mysql_change_user, "mysql_change_user");
  Bind(mysql_real_connect, "mysql_real_connect");
  Bind(mysql_close, "mysql_close");
  Bind(mysql_select_db, "mysql_select_db");
  Bind(mysql_query, "mysql_query");
  Bind(mysql_send_query, "mysql_send_query");
  Bind(mysql_read_query_result, "mysql_read_query_result");
  Bind(mysql_more_results, "mysql_more_results");
  Bind(mysql_next_result, "mysql_next_result");
  Bind(mysql_set_server_option, "mysql_set_server_option");
  Bind(mysql_real_query, "mysql_real_query");
  Bind(mysql_master_query, "mysql_master_query");
  Bind(mysql_master_send_query, "mysql_master_send_query");
  Bind(mysql_slave_query, "mysql_slave_query");
  Bind(mysql_slave_send_query, "mysql_slave_send_query");
  Bind(mysql_enable_rpl_parse, "mysql_enable_rpl_parse");
  Bind(mysql_disable_rpl_parse, "mysql_disable_rpl_parse");
  Bind(mysql_rpl_parse_enabled, "mysql_rpl_parse_enabled");
  Bind(mysql_enable_reads_from_master, "mysql_enable_reads_from_master");
  Bind(mysql_disable_reads_from_master, "mysql_disable_reads_from_master");
  Bind(mysql_reads_from_master_enabled, "mysql_reads_from_master_enabled");
  Bind(mysql_rpl_probe, "mysql_rpl_probe");
  Bind(mysql_set_master, "mysql_set_master");
  Bind(mysql_add_slave, "mysql_add_slave");
  Bind(mysql_shutdown, "mysql_shutdown");
  Bind(mysql_dump_debug_info, "mysql_dump_debug_info");
  Bind(mysql_refresh, "mysql_refresh");
  Bind(mysql_kill, "mysql_kill");
  Bind(mysql_ping, "mysql_ping");
  Bind(mysql_get_socket, "mysql_get_socket");
  Bind(mysql_stat, "mysql_stat");
  Bind(mysql_get_server_info, "mysql_get_server_info");
  Bind(mysql_get_client_info, "mysql_get_client_info");
  Bind(mysql_get_host_info, "mysql_get_host_info");
  Bind(mysql_get_proto_info, "mysql_get_proto_info");
  Bind(mysql_list_dbs, "mysql_list_dbs");
  Bind(mysql_list_tables, "mysql_list_tables");
  Bind(mysql_list_fields, "mysql_list_fields");
  Bind(mysql_list_processes, "mysql_list_processes");
  Bind(mysql_store_result, "mysql_store_result");
  Bind(mysql_use_result, "mysql_use_result");
  Bind(mysql_options, "mysql_options");
  Bind(mysql_free_result, "mysql_free_result");
  Bind(mysql_data_seek, "mysql_data_seek");
  Bind(mysql_row_seek, "mysql_row_seek");
  Bind(mysql_field_seek, "mysql_field_seek");
  Bind(mysql_fetch_row, "mysql_fetch_row");
  Bind(mysql_fetch_lengths, "mysql_fetch_lengths");
  Bind(mysql_fetch_field, "mysql_fetch_field");
  Bind(mysql_escape_string, "mysql_escape_string");
  Bind(mysql_real_escape_string, "mysql_real_escape_string");
  Bind(mysql_debug, "mysql_debug");
  Bind(mysql_odbc_escape_string, "mysql_odbc_escape_string");
  Bind(myodbc_remove_escape, "myodbc_remove_escape");
  Bind(mysql_thread_safe, "mysql_thread_safe");
  Bind(mysql_manager_init, "mysql_manager_init");
  Bind(mysql_manager_connect, "mysql_manager_connect");
  Bind(mysql_manager_close, "mysql_manager_close");
  Bind(mysql_manager_command, "mysql_manager_command");
  Bind(mysql_manager_fetch_line, "mysql_manager_fetch_line");
  Bind(simple_command, "simple_command");
  Bind(net_safe_read, "net_safe_read");
}

// Has to name the same variables as BindAll. One that is bound but not cleared here would keep an
// address inside the unloaded library, and a null test on it would wrongly pass.
void ClearAll() {
  mysql_server_init = nullptr;
  mysql_server_end = nullptr;
  mysql_thread_init = nullptr;
  mysql_thread_end = nullptr;
  mysql_num_rows = nullptr;
  mysql_num_fields = nullptr;
  mysql_eof = nullptr;
  mysql_fetch_field_direct = nullptr;
  mysql_fetch_fields = nullptr;
  mysql_row_tell = nullptr;
  mysql_field_tell = nullptr;
  mysql_field_count = nullptr;
  mysql_affected_rows = nullptr;
  mysql_insert_id = nullptr;
  mysql_errno = nullptr;
  mysql_error = nullptr;
  mysql_info = nullptr;
  mysql_thread_id = nullptr;
  mysql_character_set_name = nullptr;
  mysql_set_character_set = nullptr;
  mysql_init = nullptr;
  mysql_ssl_set = nullptr;
  mysql_ssl_clear = nullptr;
  mysql_change_user = nullptr;
  mysql_real_connect = nullptr;
  mysql_close = nullptr;
  mysql_select_db = nullptr;
  mysql_query = nullptr;
  mysql_send_query = nullptr;
  mysql_read_query_result = nullptr;
  mysql_more_results = nullptr;
  mysql_next_result = nullptr;
  mysql_set_server_option = nullptr;
  mysql_real_query = nullptr;
  mysql_master_query = nullptr;
  mysql_master_send_query = nullptr;
  mysql_slave_query = nullptr;
  mysql_slave_send_query = nullptr;
  mysql_enable_rpl_parse = nullptr;
  mysql_disable_rpl_parse = nullptr;
  mysql_rpl_parse_enabled = nullptr;
  mysql_enable_reads_from_master = nullptr;
  mysql_disable_reads_from_master = nullptr;
  mysql_reads_from_master_enabled = nullptr;
  mysql_rpl_probe = nullptr;
  mysql_set_master = nullptr;
  mysql_add_slave = nullptr;
  mysql_shutdown = nullptr;
  mysql_dump_debug_info = nullptr;
  mysql_refresh = nullptr;
  mysql_kill = nullptr;
  mysql_ping = nullptr;
  mysql_get_socket = nullptr;
  mysql_stat = nullptr;
  mysql_get_server_info = nullptr;
  mysql_get_client_info = nullptr;
  mysql_get_host_info = nullptr;
  mysql_get_proto_info = nullptr;
  mysql_list_dbs = nullptr;
  mysql_list_tables = nullptr;
  mysql_list_fields = nullptr;
  mysql_list_processes = nullptr;
  mysql_store_result = nullptr;
  mysql_use_result = nullptr;
  mysql_options = nullptr;
  mysql_free_result = nullptr;
  mysql_data_seek = nullptr;
  mysql_row_seek = nullptr;
  mysql_field_seek = nullptr;
  mysql_fetch_row = nullptr;
  mysql_fetch_lengths = nullptr;
  mysql_fetch_field = nullptr;
  mysql_escape_string = nullptr;
  mysql_real_escape_string = nullptr;
  mysql_debug = nullptr;
  mysql_odbc_escape_string = nullptr;
  myodbc_remove_escape = nullptr;
  mysql_thread_safe = nullptr;
  mysql_manager_init = nullptr;
  mysql_manager_connect = nullptr;
  mysql_manager_close = nullptr;
  mysql_manager_command = nullptr;
  mysql_manager_fetch_line = nullptr;
  simple_command = nullptr;
  net_safe_read = nullptr;
}
}  // namespace

// Gives the same answer to each thread: the first caller loads while the others wait on the lock,
// and these then find mysql_isinit set and return at once. After a failure neither ml nor the flag
// has changed, so the next call starts afresh.
bool mysql_init_library() {
  std::lock_guard<std::mutex> Guard(LoadLock);
  if (mysql_isinit) return true;
  const std::string Name = mysql_library_name;
  rtl::HMODULE H = nullptr;
  // Stops at the first handle that is not null. If two attempts fail and the third succeeds, the
  // loop ends with i at 3 and H set; if the third fails too, H is still null and the call reports
  // failure.
  for (int i = 0; i < kLoadAttempts && !H; ++i) H = rtl::LoadLibrary(Name);
  if (!H) {
    ErrorLogUnit::ErrorLog("Cannot load one of libraries: " + Name + "/" + Name + "/" + Name);
    return false;
  }
  // Must come before BindAll, because Bind looks its names up through ml and not through the local
  // H.
  ml = H;
  BindAll();
  // The library's one-time set-up is not safe to race; do it here, under
  // the lock, instead of inside the first mysql_init of some thread.
  if (mysql_server_init) mysql_server_init(0, nullptr, nullptr);
  // Set after binding and set-up, since other code takes this flag as the sign that the variables
  // have been filled.
  mysql_isinit = true;
  return true;
}

// Open connections and result sets have to be released before this call: afterwards mysql_close
// and mysql_free_result are null, and closing a leftover handle would call through a null pointer.
void mysql_done_library() {
  std::lock_guard<std::mutex> Guard(LoadLock);
  // Makes a second call do nothing, so mysql_server_end and FreeLibrary run once for each
  // successful load.
  if (!mysql_isinit) return;
  // Has to run while the library is still mapped, because its code lives there.
  if (mysql_server_end) mysql_server_end();
  rtl::FreeLibrary(ml);
  ml = nullptr;
  ClearAll();
  // Lowered under the same lock, which lets a later mysql_init_library load and bind everything
  // again.
  mysql_isinit = false;
}

// Needs no check of its own, as mysql_done_library returns early when nothing is loaded.
void DoneMySQL41Unit() { mysql_done_library(); }

}  // namespace mysql41
