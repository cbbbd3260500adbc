#pragma once
// CalendarDB: the thin layer through which the groupware engine reaches its
// database.
//
// A fixed pool of ready queries on the groupware connection (the first
// `CalendarCacheCount` of `kCalendarQuerySlots` slots; each slot's query
// keeps its connection open between calls), one-call routines that open a
// SELECT or run a statement, a routine that turns a whole result into the
// groupware result text, and a record of the last error.
//
// Groupware result text: the first line is the header, every column name
// followed by "&"; every further line is one row, every column's value as
// UTF-8 text, URL-encoded (space as "%20") and followed by "&"; every line
// ends in CR LF. Example: columns ITM_ID and ItmTitle with one row 5 and
// "a b" give "ITM_ID&ItmTitle&\r\n5&a%20b&\r\n".
//
// No routine raises: errors become nullptr or false results and a
// "DB groupware ..." line in the error log; `DBGetErrorString` returns the
// last one.
//
// Also the process-wide dialect of the groupware database
// (`CalendarDBType`, `CalendarDBDetails`), which the groupware engine sets
// before the first groupware query runs and every pooled query takes.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "db/DBTypes.h"

namespace AnsiStringsUnit {
class TAnsiStringList;
}
namespace rtl {
class TObject;
}
namespace DBInterface {
class TDBQuery;
}

namespace CalendarDB {

using AnsiString = std::string;

/// Number of slots of the query pool; a `CalendarCacheCount` above it is
/// taken as this many.
inline constexpr int kCalendarQuerySlots = 1024;

/// The SQL dialect of the groupware database and its details. Set by the
/// groupware engine's start-up before the first groupware query runs (not
/// guarded: write them while no groupware query runs). Every connection the
/// pool creates takes `CalendarDBType` as its dialect and every query
/// `CalendarDBDetails`.
extern DBTypes::TDBType CalendarDBType;
extern DBTypes::TDBDetails CalendarDBDetails;

/// Paging and ordering of a result (`DBOpenQueryGetResult`).
struct TResultAttributes {
  int32_t Index = 0;      ///< first row wanted, counted from 0
  int32_t Limit = 0;      ///< rows wanted; 0 = no limit
  AnsiString Order;       ///< ORDER BY text (already vetted by the caller)
  bool TZHandling = false;
  bool PrivateBusy = false;
};

/// The caller's folder context, kept for the row callback's use.
struct TTrueFolder {
  bool Active = false;
  bool Init = false;
  int32_t GRPIndex = 0;
  int32_t FDRIndex = 0;
};

struct TQueryData;
/// Called for each row with the query data, the open query (positioned on
/// the row) and the row's line, which it may rewrite (an empty line is
/// still stored).
using TQueryCallback = std::function<void(TQueryData& Data, DBInterface::TDBQuery& Query, AnsiString& Line)>;

/// Per-call record handed to `DBOpenQueryGetResult` and `DBQueryGetLine`.
struct TQueryData {
  /// Receives the result lines when set (borrowed); nullptr for none.
  AnsiStringsUnit::TAnsiStringList* List = nullptr;
  /// The caller's groupware session (borrowed, opaque here).
  rtl::TObject* Session = nullptr;
  int32_t GroupIndex = 0;
  /// nullptr/empty for none.
  TQueryCallback Callback;
  TTrueFolder TrueFolder;
};

/// A ready query. Conn empty means the default groupware connection
/// (`MailServer.CalendarConnectionString`); still empty gives nullptr.
/// Unless New, the first free slot of the pool is taken; a slot's query is
/// created on first use and rebuilt when its connection says
/// `ReloadNeeded(Conn)`. With New, or when every slot is taken, a query
/// outside the pool is made. The connection is opened (with fail-over) when
/// it is not connected. On any error the error is recorded (`WriteError`),
/// a pooled slot is freed again and the result is nullptr. The caller gives
/// the query back with `DBCloseQuery` and never deletes it.
DBInterface::TDBQuery* CheckQuery(bool New, std::string_view Conn);
/// `CheckQuery(false, "")`.
DBInterface::TDBQuery* DBGetQuery();
/// Gives a query back: closes its result (when that fails on a pooled
/// query, its connection string is emptied so that the next use rebuilds
/// it); a pooled query gets its slot freed and stays alive and referenced
/// by Query; any other query is freed with its connection and Query becomes
/// nullptr. nullptr is accepted.
void DBCloseQuery(DBInterface::TDBQuery*& Query);
/// Runs the SELECT QueryStr on FQuery, or on a pooled query when FQuery is
/// nullptr. With FQuery the result is FQuery (on error too). Otherwise the
/// pooled query when the statement gave at least one row (the caller gives
/// it back with `DBCloseQuery`), else nullptr (the query is given back).
/// An error is recorded with `WriteError(message, QueryStr)`.
DBInterface::TDBQuery* DBOpenQuery(std::string_view QueryStr, DBInterface::TDBQuery* FQuery = nullptr);
/// Runs a statement without a result set, under the central database lock,
/// on FQuery, or (Conn not empty) a fresh query on that connection outside
/// the pool, or a pooled query. True when it ran; false (error recorded)
/// otherwise.
bool DBDoQuery(std::string_view QueryStr, DBInterface::TDBQuery* FQuery = nullptr, std::string_view Conn = {});
/// Adds the header line (every column name followed by "&") to List;
/// returns the column count (0 adds nothing). Errors propagate.
int DBQueryGetFields(DBInterface::TDBQuery& Query, AnsiStringsUnit::TAnsiStringList* List);
/// Builds the current row's line: for every column 0 .. FieldCount - 1 its
/// URL-encoded UTF-8 text followed by "&" (nothing for FieldCount <= 0);
/// Data's callback may rewrite it; when List is given the line is appended,
/// unless RemoveDuplicates and the list's last line equals it; sStr, when
/// given, receives the line. Always true. Field errors propagate.
bool DBQueryGetLine(DBInterface::TDBQuery& Query, AnsiStringsUnit::TAnsiStringList* List, int FieldCount,
                    TQueryData* Data, AnsiString* sStr, bool RemoveDuplicates);
/// Runs a SELECT under the central database lock and returns the header
/// line and all rows as result text (the text of Data's list when given,
/// which keeps the lines it held before). With paging data a non-empty
/// Order is appended as " ORDER BY " + Order; with Limit > 0 on MySQL and
/// SQLite " LIMIT " + Index + "," + Limit is appended; on other dialects
/// rows before Index are skipped and the walk stops after Limit rows.
/// With RemoveDuplicates a row equal to the line before is not added.
/// Failure (no query, or an error, recorded with `WriteError`) gives the
/// lines collected so far: empty when nothing was read.
AnsiString DBOpenQueryGetResult(std::string_view QueryStr, const TResultAttributes* pAttrb = nullptr,
                                bool RemoveDuplicates = false, TQueryData* Data = nullptr);
/// Closes and frees the queries of every slot and empties the pool.
void DBDoneConnection();
/// The last error text ("" when none since start-up).
AnsiString DBGetErrorString();
/// The database's own message of the last error, without the statement
/// that was run (which `DBGetErrorString` holds, for the error log): what
/// a program shows its user. "" when none since start-up.
AnsiString DBGetErrorMessage();
/// Nothing for an empty Err; otherwise the last error becomes
/// "DB groupware " + Err, followed by ", SQL: " + SQL when SQL is not
/// empty, and goes to the error log.
void WriteError(std::string_view Err, std::string_view SQL);

/// Close-down of the module: `DBDoneConnection` and the error text released.
void DoneCalendarDB();

/// For tests and logs: how many slots of the pool hold a query, and how
/// many are taken right now.
int PoolQueryCount();
int PoolUsedCount();

}  // namespace CalendarDB
