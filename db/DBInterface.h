#pragma once
// DBInterface: the back-end-neutral face of the database layer.
//
// A database is named by one connection string: a primary half and, after
// the first "|", an optional backup half; each half is a list of fields
// separated by ";" (0 database, 1 user, 2 password, 3 host, 4 dialect,
// 5 driver + 1). `TDBConnection` parses the string, owns the back end's
// connection object, opens it (failing over once to the other half) and
// tells when a connection kept for reuse must be rebuilt. `TDBQuery` runs
// statements on a connection, retrying once after a lost connection, and
// hands out the fields of the result rows. `TDBQueryCache` keeps closed
// queries with their open connections for reuse and offers one-call
// routines and a small key/value table "MetaData".
//
// Back ends built here: MySQL (mysqldb), SQLite (sqlitedb), Firebird
// (fbdb) and ODBC in its 8-bit and wide-character forms (odbcdb, over the
// unixODBC driver manager; its header says how the data source, user,
// password and the attributes of field 0 after "?" make the driver's
// connection string). Oracle has no back end at all (`Open` only records
// the time, statements run nothing). Prepared statements with
// ":name" parameters run only on dialect Oracle over 8-bit ODBC.
//
// Every log line that shows a connection string shows it with the password
// field of each half emptied (`HidePasswords`).
//
// A connection and its queries belong to one thread at a time; a query
// cache may be shared between threads.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/DBTypes.h"
#include "platform/rtl/SysUtils.h"

namespace AnsiStringsUnit {
class TAnsiStringList;
}
namespace rtl {
class TObject;
class TField;
class TFields;
}  // namespace rtl
namespace fbdb {
class TFireBirdQuery;
}
namespace odbcdb {
class THdbc;
class TOEQuery;
}  // namespace odbcdb
namespace QueryBuilderUnit {
class TDBQueryBuilder;
}

namespace DBInterface {

using AnsiString = std::string;
using DBTypes::TDBDetails;
using DBTypes::TDBDriver;
using DBTypes::TDBType;

/// Raised by `TDBConnection::Open` and the queries for a connection whose
/// back-end object does not fit its driver.
class EDBBackEndNotAvailable : public rtl::ExceptionClass<EDBBackEndNotAvailable> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EDBBackEndNotAvailable";
};

/// Milliseconds a connection may stay on its backup half before
/// `ReloadNeeded` asks for a rebuild (so that it returns to the primary).
inline constexpr uint32_t kBackupConnectionMaxAge = 300000;
/// Capacity of a query cache created with a value below 1.
inline constexpr int kDefaultQueryCacheCapacity = 30;
/// Most bytes of statements `TDBQuery::ExecTransactionBatch` sends as one
/// text: below the smallest packet limit a MySQL server is set up with by
/// default (1 MiB), so that a batch is never refused for its size where
/// its statements one by one would pass.
inline constexpr size_t kMaxTransactionBatchBytes = 1000000;
/// Most stars in the duration line of the SQL log.
inline constexpr int kMaxDurationStars = 100;

/// The fields of a parsed connection string.
struct TDBConnectionString {
  AnsiString Name, User, Pass, Host;
  AnsiString BName, BUser, BPass, BHost;
  TDBDriver Driver = DBTypes::dbdODBC;
  TDBType Type_ = DBTypes::dbtDefault;
};

/// Splits Connection at its first "|" into the primary half Main and the
/// backup half Backup (empty when there is no "|"); in Backup every further
/// "|" becomes ";". Never raises.
void ParseConnectionString(std::string_view Connection, AnsiString& Main, AnsiString& Backup);

/// Field Index (from 0) of one half: the text between the Index-th and the
/// next ";", trimmed of bytes <= 32; empty when the half has fewer fields.
AnsiString ConnectionField(std::string_view Half, int Index);

/// The connection string (one or both halves) with field 2, the password,
/// of each half emptied; the other fields as they are, the halves joined
/// with "|" when there is a backup half. What every log line shows.
AnsiString HidePasswords(std::string_view Connection);

/// Whether an error text means that the connection is lost: it starts with
/// "08" (SQLSTATE class 08) or contains " connection to ", " gone away" or
/// "Invalid ODBC Handle"; on `dbtOracle` also "ORA-03114", "ORA-12170",
/// "ORA-03135"; on `dbtMSSQL` also "Cannot open database requested",
/// "Unable to read from file buffer", "Fehler bei der Anmeldung",
/// "Undefinierter Fehler auf SQL Server". Case-sensitive. Never raises.
bool CheckFailedConn(std::string_view Msg, TDBType DBType);

/// Stores Path as the folder against which SQLite resolves relative
/// database paths (process-wide; the last writer wins).
void SetGlobalPath(std::string_view Path);

/// A back-end-neutral database connection. Not copyable.
class TDBConnection {
 public:
  /// DBType = DefaultDBType, DBDriver = `dbdODBC`, no back end, OpenTime 0;
  /// then `SetGlobalPath(BasePath)`.
  TDBConnection(std::string_view BasePath, TDBType DefaultDBType);
  /// Frees the back-end object (whose own destructor disconnects it).
  ~TDBConnection();
  TDBConnection(const TDBConnection&) = delete;
  TDBConnection& operator=(const TDBConnection&) = delete;

  /// The half in use: the backup half while `FBackup`, else the primary.
  const AnsiString& ConnectionString() const { return FBackup ? FBackupConnectionString : FConnectionString; }
  /// Parses Connection into the two halves, takes the driver from field 5
  /// of the primary half (empty, 0 or not a number keeps the driver),
  /// creates the back end's connection object when there is none yet (an
  /// existing one stays, even if the driver changed) and applies the
  /// primary half. Never raises.
  void SetConnectionString(std::string_view Connection);
  /// Makes the given half current: `FBackup` = Backup; fields 0-4 of the
  /// half; password deciphered (`DBTypes::DBPassword`); a non-zero field 4
  /// sets `DBType`, then MySQL, SQLite and Firebird drivers force their own
  /// dialect; `DBDetails` recomputed; the fields go into the back-end
  /// object (SQLite: the file path with "/" turned into "\"). Never raises.
  void ApplyConnectionString(bool Backup);

  /// Connects the back end of the current half and sets `OpenTime` = now.
  /// At SQL-log type 3 logs "Opening new connection (<string>)". When the
  /// back end raises and First is true, `CheckBackupConn` may switch to the
  /// other half and open that (its failure then propagates); otherwise the
  /// back end's exception propagates. Oracle: only `OpenTime` is set.
  /// ODBC works in wide-character mode for `dbdUnicodeODBC`, 8-bit mode
  /// for `dbdODBC`.
  void Open(bool First);
  /// Disconnects the back end (logging "Closing connection (<string>)" at
  /// SQL-log type 3); nothing without a back end. Errors propagate.
  void Close();
  /// The back end's own connected state; false without one.
  bool Connected() const;
  /// The fail-over step of `Open`: false unless First and the other half is
  /// not empty. Otherwise logs "Primary DB connection failed, trying the
  /// backup connection." (or "Backup DB connection failed, trying the
  /// primary connection.") to the error log and, at SQL-log type 3, to the
  /// SQL log; closes, applies the other half, `Open(false)` (whose failure
  /// propagates) and returns true.
  bool CheckBackupConn(bool First);
  /// Whether this connection must be rebuilt before it serves Connection:
  /// either half differs (exact comparison), or the backup half is in use
  /// and was opened more than `kBackupConnectionMaxAge` ms ago. Logs the
  /// reason at SQL-log type 3.
  bool ReloadNeeded(std::string_view Connection) const;
  /// 1 when the driver is MySQL, there is a back end and it reports error
  /// 1213 (deadlock) for the last statement; -1 otherwise.
  int ErrNo() const;
  /// The MySQL back end's own error number for the last statement (1062 is
  /// a duplicate key); 0 for other drivers or without a back end.
  int BackEndErrNo() const;
  /// True only for dialect `dbtOracle` on driver `dbdODBC`.
  bool IsPrepareSupported() const;
  /// Parses "yyyy-mm-dd hh:nn:ss.zzz" (any prefix of it): parts are
  /// separated by "-", "-", " ", ":", ":", "." in that order. Raises
  /// rtl::EConvertError when a part is out of range (e.g. no day).
  rtl::TDateTime SQLDateTimeToTDateTime(std::string_view SQLDate) const;
  /// Date-time text for a statement: "yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss" or
  /// "yyyy-mm-dd hh:nn:ss.zzz"; on `dbtMSSQL` "yyyymmdd",
  /// "yyyy-mm-ddThh:nn:ss" or "yyyy-mm-ddThh:nn:ss.zzz". Microseconds
  /// counts only with Time.
  AnsiString TDateTimeToSQLDateTime(rtl::TDateTime Date, bool Time, bool Microseconds) const;

  /// The back end's connection object (owned; nullptr for Oracle and before
  /// the string is first set): `mysqldb::TMySQLDatabase`,
  /// `sqlitedb::TSQLiteDatabase`, `odbcdb::THdbc` or
  /// `fbdb::TFireBirdDatabase`.
  rtl::TObject* Instance() const { return ConnectionInstance.get(); }

  /// True while the backup half is in use.
  bool FBackup = false;
  /// The primary half as parsed.
  AnsiString FConnectionString;
  /// The backup half as parsed (may be empty).
  AnsiString FBackupConnectionString;
  /// The moment of the last successful `Open`; 0 until then.
  rtl::TDateTime OpenTime = 0;
  /// Free for the owner (the groupware pool stores its slot here).
  int Cache = 0;
  TDBType DBType = DBTypes::dbtDefault;
  TDBDetails DBDetails;
  TDBDriver DBDriver = DBTypes::dbdODBC;
  /// SQLite: `Open` opens only a database file that exists and never makes
  /// one (`sqlitedb::TSQLiteDatabase::MustExist`). Other back ends ignore it.
  bool OpenExistingOnly = false;

 private:
  std::unique_ptr<rtl::TObject> ConnectionInstance;
};

/// One statement object over a connection, whatever the back end.
///
/// Ownership: the query owns its back-end query object. `Connection` is
/// borrowed unless the query was made by `TDBQueryCache::NewQuery`, which
/// gives it an owned connection (`OwnedConnection`, freed after the
/// back-end query object when the query is destroyed).
class TDBQuery {
 public:
  /// Empty query, no back-end object, no connection: set `Connection`.
  TDBQuery();
  /// Frees the back-end query object, then an owned connection.
  ~TDBQuery();
  TDBQuery(const TDBQuery&) = delete;
  TDBQuery& operator=(const TDBQuery&) = delete;

  /// Number unique among the queries of the process (shown in the SQL log).
  int64_t Identity() const { return FIdentity; }

  /// Creates the back end's query object for the connection's driver when
  /// there is none (MySQL: `TMySQLDataset`, SQLite: `TSQLiteQuery`, bound to
  /// the connection's back-end object; other drivers, and a connection whose
  /// back-end object does not fit its driver, get none). Raises
  /// rtl::Exception without `Connection`.
  void CheckInstance();
  /// The statement lines (`CheckInstance` first); callers replace the whole
  /// text before `Open` or `ExecSQL`. Without a back-end object (Oracle): a
  /// list of the query's own that runs nothing. Raises rtl::Exception "The
  /// query has no connection" when `Connection` is not set.
  AnsiStringsUnit::TAnsiStringList& GetStrings();
  AnsiStringsUnit::TAnsiStringList& SQL() { return GetStrings(); }
  /// Replaces the statement text.
  void SetSQL(std::string_view Text);

  /// Runs the statement: Open true expects a result set. Unless IsPrepared
  /// the text is rewritten (`ProcessOracleSQL` on Oracle, `ProcessTypesSQL`
  /// with `SQLTypesProcessing`). An error of the back end whose text means
  /// a lost connection (`CheckFailedConn`) closes the connection and
  /// reopens it; then:
  /// - outside a transaction, a statement that cannot have run (the
  ///   connection was not open before it, or the MySQL back end saw the
  ///   server gone before the text reached it) or that
  ///   changes nothing stored (SELECT without INTO, SHOW, DESCRIBE, START
  ///   TRANSACTION, BEGIN, ROLLBACK) runs once more on the new connection,
  ///   and an error of that second run propagates;
  /// - outside a transaction, any other statement may have run before its
  ///   answer was lost: it is not run again, and the back end's error
  ///   propagates;
  /// - inside a transaction (`InTransaction`) the server rolled the
  ///   transaction back with the connection: rtl::EDatabaseError with the
  ///   back end's text and "(the connection to the database was lost
  ///   inside a transaction; the server rolled the transaction back)" (for
  ///   a COMMIT whose answer was lost: that whether it was committed is not
  ///   known). Until `Rollback`, `Commit` or `BeginTransaction` every
  ///   further statement raises rtl::EDatabaseError without running, so
  ///   that no rest of the transaction runs outside it.
  /// A reopening that fails is tried again before the next statement. Any
  /// other error propagates as the back end raised it (mysqldb:
  /// rtl::EDatabaseError or EMySQLError; sqlitedb: ESQLiteException), after
  /// being logged at SQL-log types 1-3.
  void ExecSQL(bool Open, bool IsPrepared);
  /// `ExecSQL(true, false)`.
  void Open() { ExecSQL(true, false); }
  /// Closes the result and resets the row counters (nothing without a back
  /// end object). A back-end error is logged and propagates.
  void Close();

  /// Prepared statements: only where `IsPrepareSupported`; elsewhere
  /// `Prepare` raises rtl::Exception "Prepare is not supported". The Bind
  /// routines raise the same.
  void Prepare();
  void BindString(std::string_view Name, std::string_view Value);
  void BindInt(std::string_view Name, int32_t Value);
  void BindInt64(std::string_view Name, int64_t Value);

  /// "= ''" becomes "IS NULL" and "<> ''" "IS NOT NULL" in the text.
  void ProcessOracleSQL();
  /// Replaces the type macros "%VARCHAR%", "%BIGINT%", "%ASCII%", "%ASCII_BINARY%",
  /// "%DATETIME%", "%DATETIME_DEFAULT%" for the connection's dialect.
  void ProcessTypesSQL();

  /// The field of the current row (index from 0; name lookup as the back
  /// end does it, raising its error for an absent name). Never nullptr.
  rtl::TField* FieldByIndex(int Index);
  rtl::TField* FieldByName(std::string_view FieldName);
  /// The field's value as the back end delivers it (no code-page
  /// conversion: UTF-8 where the database holds UTF-8).
  AnsiString FieldUTF8ByIndex(int Index);
  AnsiString FieldUTF8ByName(std::string_view FieldName);
  /// The field's value as a date-time: the field's own value on Oracle,
  /// MySQL, Firebird and MSSQL (MSSQL falls back to parsing the text on a
  /// conversion error), the parsed text on other dialects.
  rtl::TDateTime FieldDateTimeByName(std::string_view FieldName);
  /// By driver: the field's own value for ODBC, the parsed text otherwise.
  rtl::TDateTime FieldDateTimeByIndex(int Index);
  /// The back end's fields of the current result. Raises rtl::Exception
  /// without a back-end object.
  rtl::TFields& GetFields();
  rtl::TFields& Fields() { return GetFields(); }

  /// True when there is no current row (also without a back-end object);
  /// a false answer sets `NotEmpty`.
  bool Eof();
  /// Next row; counted in `NextCallCount`.
  void Next();
  /// The rows from the current one to the end, as a loop of `Eof` and
  /// `Next` counts them, leaving the query at its end; the SQLite back end
  /// steps without reading the rows into the fields.
  int CountToEnd();
  /// Moves by Index rows.
  void MoveBy(int Index);

  /// Starts, commits or rolls back a transaction: MySQL "START TRANSACTION"
  /// / "COMMIT" / "ROLLBACK", SQLite "BEGIN" / "COMMIT" / "ROLLBACK" (the
  /// statement text is replaced); ODBC and Firebird empty the statement
  /// text and call the back end (ODBC: automatic commit off, then commit or
  /// roll back; Firebird: the query's own transaction). True when a
  /// statement or the back end's call ran. Errors propagate. `Rollback`
  /// always clears `InTransaction`. After a transaction was lost with its
  /// connection (see `ExecSQL`), `Commit` raises rtl::EDatabaseError ("...
  /// nothing of it was committed") and `Rollback` sends nothing; both end
  /// it, and so does a commit whose statement met the lost connection.
  bool BeginTransaction();
  bool Commit();
  void Rollback();
  /// Runs a whole transaction, START TRANSACTION, Statements in order and
  /// COMMIT, in one round trip where the back end can: only MySQL, whose
  /// library sends them as one text of several statements
  /// (`mysqldb::TMySQLDataset::ExecBatch`).
  ///
  /// Returns false, with nothing sent, when the transaction cannot go at
  /// once: another back end; a library without multi-statement calls; a
  /// connection that is not open, or whose character set is not
  /// `mysqldb::TMySQLDatabase::CharacterSetKeepsASCII`; a transaction
  /// already open; the SQL or performance log on (they list each statement
  /// with its time); a statement that is not `mysqldb::StatementJoinable`
  /// (after the type macros are replaced under `SQLTypesProcessing`); more
  /// than `kMaxTransactionBatchBytes` of statements. The caller then runs
  /// it statement by statement (`BeginTransaction`, `ExecSQL`, `Commit`).
  /// Returns true when the transaction was committed (`AffectedRows` then
  /// is the COMMIT's, as after `Commit`; after a failure, that of the last
  /// statement that ran).
  ///
  /// A statement that fails stops the batch: nothing after it runs. Its
  /// error is raised as `ExecSQL` of that statement alone raises it (the
  /// same text, the connection's `ErrNo` and `BackEndErrNo` are that
  /// statement's; one that does not parse is sent once more alone, which
  /// runs nothing, because the server's text of a syntax error quotes the
  /// statements after it), Failed is its index in Statements (-1 for START
  /// TRANSACTION, Statements.size() for COMMIT), and `InTransaction` is
  /// true when the transaction is open and must be rolled back.
  ///
  /// A lost connection: when the text never reached the server, the
  /// connection is reopened and the batch runs once more (an error of that
  /// second run propagates, with Failed -1). Once it was sent, any part of
  /// it may have run, the COMMIT too: the connection is reopened and
  /// rtl::EDatabaseError "<back end's text> (the connection to the database
  /// was lost while the transaction was committed: whether the server
  /// committed it is not known)" raised for the statement whose answer was
  /// awaited, with the transaction ended (`InTransaction` false).
  bool ExecTransactionBatch(const std::vector<std::string_view>& Statements, std::ptrdiff_t& Failed);
  /// ODBC only: the statement's cursor becomes forward-only when the
  /// statement exists; errors are ignored.
  void SetForwardOnlyCursorType();

  /// Writes the rest of the result to FileName: a line of the field names,
  /// each followed by Separator, then one line per row of every field's
  /// text (`EscapeCSV`) each followed by Separator; lines end with CR LF.
  /// False, and nothing written, when there is no current row; otherwise
  /// whether the file was written.
  bool ExportToCSV(std::string_view FileName, char Separator);

  /// Rows changed by the last statement.
  int64_t AffectedRows() const { return FAffectedRows; }

  /// Calls of `Next` since the statement ran.
  int NextCallCount = 0;
  /// Set when `Eof` answered false since the statement ran.
  bool NotEmpty = false;
  int64_t FAffectedRows = 0;
  /// Free for the owner.
  int Tag = 0;
  /// The connection the query runs on (see the class comment for
  /// ownership).
  TDBConnection* Connection = nullptr;
  /// True between a successful `BeginTransaction` and `Commit`/`Rollback`.
  bool InTransaction = false;
  /// When true the type macros are replaced before a statement runs.
  bool SQLTypesProcessing = false;
  /// The connection this query owns, if any (set by `NewQuery`).
  std::unique_ptr<TDBConnection> OwnedConnection;

  /// The back end's query object (owned; nullptr until first use).
  rtl::TObject* Instance() const { return QueryInstance.get(); }

 private:
  void DoExecSQL(bool Open);
  /// Opens the connection again after a lost one; a failure is logged and
  /// left to the next statement (`FReopenPending`).
  void ReopenQuietly();
  odbcdb::TOEQuery& PreparedQuery();
  odbcdb::THdbc* ODBCConnection();
  fbdb::TFireBirdQuery* FireBirdQuery();
  void CheckConnectionSet() const;
  std::unique_ptr<rtl::TObject> QueryInstance;
  std::unique_ptr<AnsiStringsUnit::TAnsiStringList> FOwnSQL;
  int64_t FIdentity;
  /// The open transaction was lost with its connection.
  bool FTransactionLost = false;
  /// The connection was closed after a lost one and could not be opened.
  bool FReopenPending = false;
};

/// Hands out queries, each with its own connection, and keeps closed ones
/// for reuse. Thread-safe.
///
/// Ownership: a query handed out by `GetQuery` and tracked in `Used`
/// belongs to the cache (`CloseConnections` and the destructor free it even
/// while a caller holds it); one that did not fit is released only by
/// `CloseQuery`. Either way the caller gives it back with `CloseQuery` and
/// never deletes it.
class TDBQueryCache {
 public:
  /// Capacity_ below 1 gives `kDefaultQueryCacheCapacity`.
  TDBQueryCache(int Capacity_, std::string_view BasePath_);
  /// `CloseConnections`.
  ~TDBQueryCache();
  TDBQueryCache(const TDBQueryCache&) = delete;
  TDBQueryCache& operator=(const TDBQueryCache&) = delete;

  /// A query with an open connection for Conn: the first available one
  /// (rebuilt when `ReloadNeeded(Conn)`), else a new one. nullptr for an
  /// empty Conn or when the connection cannot be opened.
  TDBQuery* GetQuery(std::string_view Conn);
  /// Closes the query's result and puts it back in `Available` when it was
  /// tracked, else frees it with its connection; Query becomes nullptr in
  /// both cases. nullptr is accepted. Never raises.
  void CloseQuery(TDBQuery*& Query);

  /// A private query with its own open connection, outside any cache;
  /// nullptr when the connection cannot be opened (the error goes to the
  /// error log, and to *Error when given: the back end's message, which
  /// never holds a password). With ExistingOnly an SQLite database file is
  /// only opened, never made (`TDBConnection::OpenExistingOnly`). Sets the
  /// SQLite default path to BasePath_.
  static std::unique_ptr<TDBQuery> GetQueryWithoutCache(std::string_view BasePath_, std::string_view Conn,
                                                        AnsiString* Error = nullptr, bool ExistingOnly = false);
  /// Closes and frees the query and its connection; nullptr accepted.
  static void CloseQueryWithoutCache(std::unique_ptr<TDBQuery>& Query);

  /// Closes and frees every cached query and its connection.
  void CloseConnections();

  /// A new query with a new connection (dialect `dbtDefault`, the base
  /// path) whose string is set to Conn; not opened.
  std::unique_ptr<TDBQuery> NewQuery(std::string_view Conn) const;
  static std::unique_ptr<TDBQuery> NewQuery(std::string_view BasePath_, std::string_view Conn);
  /// Closes the query's connection and frees the query (with its owned
  /// connection); errors ignored; nullptr accepted; Query becomes nullptr.
  static void FreeQuery(std::unique_ptr<TDBQuery>& Query);

  /// Membership in `Used`; Lock true takes the lock for the call.
  /// `AddUsed` takes ownership of Query; `PopUsed` gives it back (nullptr
  /// when Query was not in `Used`).
  void AddUsed(std::unique_ptr<TDBQuery> Query, bool Lock);
  bool IsUsed(const TDBQuery* Query, bool Lock);
  std::unique_ptr<TDBQuery> PopUsed(const TDBQuery* Query, bool Lock);
  /// Opens the query's connection when it is not connected; false (error
  /// logged) when that raised.
  static bool CheckConnection(TDBQuery* Query, std::string_view Conn, AnsiString* Error = nullptr);

  /// Runs SQL without a result; false with Err = the error message.
  static bool GeneralProcessQuery(std::string_view SQL, TDBQuery* Query, AnsiString& Err);
  /// As above; on failure with LogError the error log gets "<Err> <SQL>".
  static bool GeneralProcessQuery(std::string_view SQL, TDBQuery* Query, bool LogError);
  /// Whether SQL gives at least one row; false on an error.
  static bool GeneralProcessExistsQuery(std::string_view SQL, TDBQuery* Query, bool LogError);
  /// The field FieldName of the first row as a number (`StrToInt64`); 0
  /// without a row or on an error (DoThrow raises the error instead).
  static int64_t GeneralProcessIntegerQuery(std::string_view SQL, TDBQuery* Query, std::string_view FieldName,
                                            bool LogError, bool DoThrow);
  /// Whether the builder's statement gives a row; false on an error.
  static bool GeneralProcessExistsQueryWithTemplate(QueryBuilderUnit::TDBQueryBuilder& QueryBuilder,
                                                    TDBQuery* Query, bool LogError);
  static bool GeneralProcessExistsQueryWithTemplate(std::string_view SQL, rtl::TVarRecs Arg, TDBQuery* Query,
                                                    bool LogError);
  /// Runs the builder's statement without a result; false on an error.
  static bool GeneralProcessQueryWithTemplate(std::string_view SQL, rtl::TVarRecs Arg, TDBQuery* Query,
                                              bool LogError);

  /// Stores Value under Id in the table MetaData (created when missing).
  /// Id and Value are escaped as string literals for the dialect.
  static bool GeneralDBSetMetaValue(std::string_view Id, std::string_view Value, TDBQuery* Query);
  /// Value = the value stored under Id; false when there is none or on an
  /// error (the table may not exist).
  static bool GeneralDBGetMetaValue(std::string_view Id, AnsiString& Value, TDBQuery* Query);
  /// Copies the value of Id from SourceDSN to DestinationDSN (private
  /// queries); true when a non-empty value was read and written.
  static bool GeneralDBCloneMetaValue(std::string_view Id, std::string_view BasePath_, std::string_view SourceDSN,
                                      std::string_view DestinationDSN);

  int Capacity;
  /// Passed to every connection the cache creates.
  AnsiString BasePath;

  /// Counts, for tests and logs.
  int AvailableCount();
  int UsedCount();

 private:
  std::recursive_mutex CS;
  std::deque<std::unique_ptr<TDBQuery>> Available;
  std::unordered_map<AnsiString, std::unique_ptr<TDBQuery>> Used;
};

}  // namespace DBInterface
