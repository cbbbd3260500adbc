#pragma once
// DBMigration: copies a set of tables from one database to another, which may
// be of another back end and dialect, row by row through the back-end-neutral
// layer. The destination tables are dropped and made again from CREATE TABLE
// texts the caller supplies, every source row becomes one INSERT with literal
// values, the indexes are created last. Progress goes to a log file (lines
// "hh:nn:ss message", CR LF, appended) and to a status record that another
// thread may watch.
//
// Values travel byte for byte: string columns are written as quoted literals
// escaped for the destination's dialect (never trimmed), SQL nulls stay null.
// A value that a statement cannot carry (a zero byte) fails its row with a
// logged error rather than being changed; a number column whose text is not
// a decimal number is written as null and the dropped text is logged.
//
// The copy runs on the caller's thread. Nothing raises to the caller of
// `DBMigrateDatabase`: every failure goes to the log and makes the result
// false.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/ShortString.h"

namespace DBMigration {

using AnsiString = std::string;

/// Progress of a copy, shared with the caller, who may read it from another
/// thread while the copy runs.
struct TDBMigrationStatus {
  /// The table being copied (set when its copy starts).
  rtl::TShortString<255> Table{};
  /// Free for the caller; not written here.
  rtl::TShortString<255> AdditionalInfo{};
  /// Rows written so far in the current table.
  std::atomic<int32_t> Current{0};
  /// Rows counted in the current source table.
  std::atomic<int32_t> Total{0};
};

/// Appends "hh:nn:ss" (local time), a space, Str and CR LF to LogFile
/// (created with its folders when missing). Nothing for an empty LogFile.
/// Never raises.
void DBMigrateDoLog(std::string_view LogFile, std::string_view Str);

/// The table name of a CREATE TABLE text: its third word (runs of spaces
/// count as one separator), cut at the first line feed, trimmed. Empty when
/// the text has fewer than three words.
AnsiString GetTableName(std::string_view CreateTable);

/// Drops TableName on Destination (a connection string) with a connection of
/// its own, type macros replaced. Logs "Table %s will be dropped". True when
/// the statement ran; false when the connection or the statement failed,
/// which is logged as "Table %s migration error: %s" unless IgnoreError.
/// Never raises.
bool DBDropTable(std::string_view Destination, std::string_view TableName, std::string_view BasePath,
                 std::string_view LogFile, bool IgnoreError);

/// Copies one table from Source to Destination (connection strings), each
/// through a connection of its own opened with fail-over. With Drop the
/// destination table is dropped first (errors ignored). CreateSQL, which may
/// use the type macros ("%VARCHAR%" ...), is run on the destination (an error
/// is logged and the copy goes on: the table may exist). The destination's
/// columns, typed by CreateSQL ("int"/"integer" numbers, all else strings),
/// are filled from the source columns of the same name; one the source lacks
/// gets '' (string) or null (number). All inserts run in one destination
/// transaction, committed at the end. Records receives the rows written.
/// FixUTF8 repairs string values that are not valid UTF-8 by reading their
/// stray bytes in the system code page (no byte is lost).
/// True when every row was written; false when a connection, the reading of
/// the source or any row failed, each failure logged as
/// "Table %s migration error: %s" (a row's failure names its 1-based row
/// number). pStatus (may be nullptr) gets Table, Total and, after each row,
/// Current = Records. Never raises.
bool DBMigrateTable(std::string_view Source, std::string_view Destination, std::string_view CreateSQL,
                    std::string_view TableName, int& Records, std::string_view LogFile, std::string_view BasePath,
                    bool FixUTF8, TDBMigrationStatus* pStatus, bool Drop);

/// Copies every table named by the CREATE TABLE texts of SQLCreateTable from
/// SourceDSN to DestinationDSN, then runs every statement of SQLCreateIndex on
/// the destination (errors ignored). False, with nothing done, when the two
/// connection strings are equal without regard to ASCII case. Otherwise the
/// log file is replaced and holds "The database migration process has
/// started", a "Table %s will be dropped" per table (in reverse order), for
/// each table "Table %s is being migrated" and either "Table %s migrated (%d
/// rows)" or "Table %s migrated with error (%d rows out of %d migrated)", and
/// "The database migration process has finished". True when every table was
/// copied whole. pStatus may be nullptr. Never raises.
bool DBMigrateDatabase(std::string_view SourceDSN, std::string_view DestinationDSN,
                       const std::vector<AnsiString>& SQLCreateTable, const std::vector<AnsiString>& SQLCreateIndex,
                       std::string_view LogFile, std::string_view BasePath, bool FixUTF8,
                       TDBMigrationStatus* pStatus);

}  // namespace DBMigration
