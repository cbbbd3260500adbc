#pragma once
// mysqldb: the MySQL back end of the database layer. `TMySQLDatabase` is
// one connection to a server (through the client library bound by
// `mysql41`); `TMySQLDataset` runs one statement on it and, for a statement
// with a result, fetches the whole result into client memory and walks it
// as a read-only data set of the framework in platform/rtl/DB.h, copying a
// row into its record buffer only when it is visited. Statements are plain
// text: callers escape the values they put into SQL. Text travels as
// utf8mb4 (see `mysql41::mysql_default_character_set`). Errors are raised
// as EMySQLError with the texts below (the connection layer reads
// them to recognise a lost connection: the client library's "... server has
// gone away" and "Lost connection to ..." texts); framework misuse ("No
// data for record", "Error database not attached") is rtl::EDatabaseError. One connection and its data sets belong to one
// thread at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "db/mysql41.h"
#include "platform/rtl/DB.h"

namespace mysqldb {

using rtl::AnsiString;

/// The exception class of this back end: errors the client library or the
/// server report (connect, select, statement, result and fetch errors) and
/// an oversized record. It is a data-set error (rtl::EDatabaseError), so
/// callers that catch data-set errors see it too.
class EMySQLError : public rtl::ExceptionClass<EMySQLError, rtl::EDatabaseError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EMySQLError";
};

/// The most bytes one row of a result may take in its record buffer; a
/// larger result raises EMySQLError "SQL Record size too high (<n>)! (Max.
/// is 65535)" (the text names the historical limit).
inline constexpr int64_t MaxRecordSize = 2147483647;

/// Whether Text may be joined with other statements into one text of
/// several statements: true only when, read by the server's rules ('...'
/// and "..." strings with backslash escapes and doubled quotes, `...`
/// names with doubled backticks), it holds at least one byte other than a
/// blank, no ";" and no comment ("--", "#", "/*") outside quotes, no zero
/// byte, and does not end inside quotes. A text with a backslash inside quotes must also pass read with
/// backslashes as plain bytes (a server in NO_BACKSLASH_ESCAPES or
/// ANSI_QUOTES mode), so that the answer holds in every mode. Never raises.
bool StatementJoinable(std::string_view Text);

/// Raises EMySQLError with Msg, in which "%s" is replaced by the
/// client library's error text for Handle; with a nil Handle Msg is used
/// unchanged. Component is not used.
[[noreturn]] void MySQlError(mysql41::MYSQL* Handle, const AnsiString& Msg, rtl::TObject* Component = nullptr);

/// Base of database components: a name, connection parameters as
/// name=value lines, and the connected state.
class TDatabase : public rtl::TObject {
 public:
  explicit TDatabase(rtl::TObject* Owner = nullptr);
  /// Derived components disconnect in their own destructors.
  ~TDatabase() override;
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;

  /// Value true connects (`DoInternalConnect`), false disconnects
  /// (`DoInternalDisConnect`); `Connected` follows once the call returned
  /// without raising.
  virtual void SetConnected(bool Value);
  bool Connected() const { return FConnected; }
  virtual void StartTransaction() = 0;
  virtual void EndTransaction() = 0;

  const AnsiString& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const AnsiString& Value) { FDatabaseName = Value; }
  bool LoginPrompt() const { return FLoginPrompt; }
  void SetLoginPrompt(bool Value) { FLoginPrompt = Value; }
  bool KeepConnection() const { return FKeepConnection; }
  void SetKeepConnection(bool Value) { FKeepConnection = Value; }

  /// Connection parameters ("UserName", "HostName", "Password" lines).
  AnsiStringsUnit::TAnsiStringList Params;

 protected:
  virtual void DoInternalConnect() {}
  virtual void DoInternalDisConnect() {}

  bool FLoginPrompt = false;
  bool FKeepConnection = true;
  AnsiString FDatabaseName;
  bool FConnected = false;
};

/// One connection to a MySQL server.
class TMySQLDatabase : public TDatabase {
 public:
  /// No handle; nothing is loaded yet.
  explicit TMySQLDatabase(rtl::TObject* Owner = nullptr);
  /// Disconnects when a handle exists.
  ~TMySQLDatabase() override;

  AnsiString UserName() const { return Params.Values("UserName"); }
  void SetUserName(const AnsiString& Value) { Params.SetValue("UserName", Value); }
  /// "host", "host:port", or a local socket path (holding "/" or "\").
  AnsiString HostName() const { return Params.Values("HostName"); }
  void SetHostName(const AnsiString& Value) { Params.SetValue("HostName", Value); }
  AnsiString Password() const { return Params.Values("Password"); }
  void SetPassword(const AnsiString& Value) { Params.SetValue("Password", Value); }
  const AnsiString& ServerInfo() const { return FServerInfo; }
  const AnsiString& HostInfo() const { return FHostInfo; }
  AnsiString ClientInfo() const { return GetClientInfo(); }
  AnsiString ServerStatus() const { return GetServerStatus(); }

  /// Connects to the server, without selecting a database:
  /// 1. host = `HostName` before its first ":" (at most 255 characters),
  ///    port = the number after it (0, the library's default, when absent);
  /// 2. at SQL-log type 3 logs "Mysql Internal Connect (<host>,<user>,)";
  /// 3. loads the library, else raises "MySQL client library not found";
  /// 4. a host holding "/" or "\" is a local socket path ("\" read as "/")
  ///    and the host is then empty;
  /// 5. connects; on failure raises "Server connect failed: <library text>"
  ///    and releases the handle;
  /// 6. reads the server and host info and switches the connection to
  ///    `mysql41::mysql_default_character_set` (when it is not empty).
  void ConnectToServer();
  /// With a handle: selects `DatabaseName`; raises "failed to select
  /// database: <library text>".
  void SelectDatabase();
  /// The library's error number of the last call; -1 without a handle;
  /// 2006 (server gone) when the last statement was not sent because the
  /// server had closed the connection (`PeerClosed`).
  int ErrNo() const;
  /// The server's status text ("" without a handle).
  AnsiString GetServerStatus() const;
  /// The client library's version text ("" when it is not loaded).
  AnsiString GetClientInfo() const;
  /// Both do nothing: transactions are plain statements.
  void StartTransaction() override {}
  void EndTransaction() override {}
  /// The library's connection handle; nullptr when not connected.
  mysql41::MYSQL* Handle() const { return FMYSQL; }
  /// True when the server has closed the connection while it was idle (a
  /// KILL from another session, its wait timeout, a restart): a statement
  /// sent now would never run. False without a handle, while the
  /// connection is open, and when the library cannot name its socket. The
  /// answer stays in `ErrNo` until the next call or connect.
  bool PeerClosed();

  /// Whether the loaded library has the calls a multi-statement batch needs
  /// (`mysql_set_server_option`, `mysql_more_results`, `mysql_next_result`).
  static bool MultiStatementsAvailable();
  /// Whether the connection's character set (`mysql_character_set_name`)
  /// never puts a byte below 128 inside a character of several bytes
  /// (UTF-8, latin1, ASCII), so that quotes, backslashes and ";" of a text
  /// read byte by byte are the ones the server reads. False without a
  /// handle.
  bool CharacterSetKeepsASCII() const;
  /// Whether the server may run several statements of one text on this
  /// connection. Off after every connect; on only between a batch
  /// (`TMySQLDataset::ExecBatch`) and the next single statement, which
  /// switches it off before it is sent.
  bool MultiStatements() const { return FMultiStatements; }
  /// Switches multi-statement mode on or off (one round trip, none when it
  /// is already so). Raises EMySQLError "Error executing query: <library
  /// text>" without a handle or when the switch fails; the mode then
  /// counts as on, so that no single statement is sent before a switch
  /// off succeeded.
  void SetMultiStatements(bool On);

 protected:
  /// Disconnects an existing handle, then `ConnectToServer` and
  /// `SelectDatabase`.
  void DoInternalConnect() override;
  /// With a handle: logs "Mysql Internal Disconnect (<host>,<user>,)" at
  /// SQL-log type 3, closes it and clears the server and host info.
  void DoInternalDisConnect() override;

 private:
  mysql41::MYSQL* FMYSQL = nullptr;
  bool FPeerClosed = false;
  bool FMultiStatements = false;
  AnsiString FServerInfo;
  AnsiString FHostInfo;
};

/// A data set that runs on a `TMySQLDatabase`.
class TDBDataset : public rtl::TDataSet {
 public:
  TMySQLDatabase* Database() const { return FDatabase; }
  void SetDatabase(TMySQLDatabase* Value) { FDatabase = Value; }
  /// Raises rtl::EDatabaseError "Error database not attached" when
  /// `Database` is nil.
  virtual void CheckDatabase();

 protected:
  TMySQLDatabase* FDatabase = nullptr;
};

/// Position of a row in its record buffer, after the columns.
struct TMySQLDatasetBookmark {
  int32_t BookmarkData;  ///< the row number, from 0
  uint8_t BookmarkFlag;  ///< rtl::TBookmarkFlag
};

/// Read-only data set over one statement. Column types map to fields:
/// DECIMAL, FLOAT, DOUBLE (and NEWDECIMAL with decimals) -> float;
/// TINY/SHORT/LONG/INT24 -> integer (long word when unsigned); LONGLONG (and
/// NEWDECIMAL without decimals) -> large integer; DATE, TIME, TIMESTAMP,
/// DATETIME -> date/time/date-time; ENUM, SET, BLOB, VAR_STRING, STRING ->
/// string of the column's longest value; any other type gets no field. A
/// NULL reads as an empty text in string fields and as 0 in the others, and
/// only a NULL is null (`IsNull`): an empty string is not, so that a copy of
/// the value keeps it apart from NULL.
class TMySQLDataset : public TDBDataset {
 public:
  explicit TMySQLDataset(rtl::TObject* Owner = nullptr);
  /// Closes the data set.
  ~TMySQLDataset() override;

  /// The statement lines (joined with CR LF when run).
  AnsiStringsUnit::TAnsiStringList& SQL() { return FSQL; }
  /// Copies the lines and clears the field definitions.
  void SetSQL(const AnsiStringsUnit::TAnsiStrings& Value);
  /// Runs the statement without keeping a result (a result it gives is
  /// read and dropped); `AffectedRows` and `LastInsertID` follow. Raises
  /// "Error executing query: <library text>".
  void ExecSQL();
  /// Whether the text of the last statement (`ExecSQL` or `Open`) reached
  /// the server. False when it failed before: no handle, a connection the
  /// server had closed already (raised as "Error executing query: Server
  /// has gone away (closed by the server before the statement was sent)"),
  /// or a send the library could not complete; the statement then did not
  /// run. True once it was sent, whatever came back: a statement whose
  /// answer was lost may have run.
  bool StatementSent() const { return FStatementSent; }
  /// Runs Statements, in order, as one text of several statements in one
  /// round trip (multi-statement mode switched on first when it is off,
  /// and left on: see `TMySQLDatabase::MultiStatements`). The caller makes
  /// sure that every statement is `StatementJoinable`. The server stops at
  /// the first statement that fails: its error is raised as "Error
  /// executing query: <library text>", `BatchDone` tells how many ran
  /// before it, and the connection's error number is that statement's.
  /// Results are read and dropped; `AffectedRows` and `LastInsertID`
  /// follow the last statement that ran. `StatementSent` as for `ExecSQL`,
  /// for the whole text. A server that answers fewer results than
  /// statements raises "Error executing query: the server ran <n> of <m>
  /// statements".
  void ExecBatch(const std::vector<AnsiString>& Statements);
  /// Statements of the last `ExecBatch` that ran without an error.
  size_t BatchDone() const { return FBatchDone; }
  /// Rows changed by the last statement (rows of the result for SELECT).
  int64_t AffectedRows() const { return FAffectedRows; }
  /// The id of the last AUTO_INCREMENT insert (-1 before any statement).
  int64_t LastInsertID() const { return FLastInsertID; }

  bool GetFieldData(const rtl::TField* Field, void* Buffer) override;
  void SetFieldData(rtl::TField*, const void*) override {}

  // ---- Conversions of the text values the library delivers ---------------
  /// Every byte other than a digit, "+", "-", "E", "e" is taken as the
  /// decimal separator; "" gives 0; other bad text raises EConvertError.
  static double InternalStrToFloat(const AnsiString& S);
  /// "yyyy-mm-dd": 0 when year, month or day is 0 (or the text is empty).
  static rtl::TDateTime InternalStrToDate(const AnsiString& S);
  /// "hh:nn:ss" ("" gives 0).
  static rtl::TDateTime InternalStrToTime(const AnsiString& S);
  /// "yyyy-mm-dd hh:nn:ss": the date as above plus the time.
  static rtl::TDateTime InternalStrToDateTime(const AnsiString& S);
  /// The field type a column becomes; ftUnknown when it gets no field.
  static rtl::TFieldType MySQLFieldToFieldType(const mysql41::MYSQL_FIELD& Field);
  /// The bytes a column takes in the record buffer (0 for no field).
  static int64_t MySQLDataSize(const mysql41::MYSQL_FIELD& Field);
  /// Stores one value (Data, Len bytes; Data may be nil for NULL) of a column
  /// into Dest as the column's field type expects.
  static void MySQLWriteFieldData(const mysql41::MYSQL_FIELD& Field, const char* Data, unsigned long Len, char* Dest);

 protected:
  rtl::TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(rtl::TRecordBuffer& Buffer) override;
  void GetBookmarkData(rtl::TRecordBuffer Buffer, void* Data) override;
  rtl::TBookmarkFlag GetBookmarkFlag(rtl::TRecordBuffer Buffer) override;
  /// Moves the row cursor (see the class comment in the .cpp); "No data for
  /// record" (EDatabaseError) for a bad current row when DoCheck.
  rtl::TGetResult GetRecord(rtl::TRecordBuffer Buffer, rtl::TGetMode GetMode, bool DoCheck) override;
  int GetRecordSize() override { return FRecordSize; }
  void InternalAddRecord(void*, bool) override {}
  void InternalClose() override;
  void InternalDelete() override {}
  void InternalFirst() override { FCurrentRecord = -1; }
  void InternalGotoBookmark(void* Bookmark) override;
  void InternalHandleException() override {}
  void InternalInitFieldDefs() override;
  void InternalInitRecord(rtl::TRecordBuffer Buffer) override;
  void InternalLast() override;
  /// Runs the statement and stores its whole result; raises "Error getting
  /// result set: <library text>" when there is none.
  void InternalOpen() override;
  void InternalPost() override {}
  void InternalSetToRecord(rtl::TRecordBuffer Buffer) override;
  bool IsCursorOpen() const override { return FMYSQLRES != nullptr; }
  void SetBookmarkFlag(rtl::TRecordBuffer Buffer, rtl::TBookmarkFlag Value) override;
  void SetBookmarkData(rtl::TRecordBuffer Buffer, const void* Data) override;
  bool GetCanModify() override { return false; }
  int GetRecordCount() override;
  /// Current row + 1 (1 before the first row of a non-empty result).
  int GetRecNo() override;
  /// Accepts 1 .. RecordCount and reads that row.
  void SetRecNo(int Value) override;

  /// Sums the buffer bytes of the columns (EMySQLError past MaxRecordSize).
  void CalculateSizes();
  /// Fetches the next row of the result and stores it into Buffer; raises
  /// "Error fetching row data: <library text>".
  void LoadBufferFromData(rtl::TRecordBuffer Buffer);
  /// Runs the statement text (multi-statement mode switched off first when
  /// a batch left it on); raises "Error executing query: <text>".
  void DoQuery();
  void DoGetResult();
  /// Frees the stored result.
  void DoClose();
  mysql41::MYSQL* FMySQL() const;

 private:
  AnsiStringsUnit::TAnsiStringList FSQL;
  int FRecordSize = 0;
  int FBufferSize = 0;
  mysql41::MYSQL_RES* FMYSQLRES = nullptr;
  int FCurrentRecord = -1;
  int FLastGetRecord = -1;
  int64_t FAffectedRows = 0;
  int64_t FLastInsertID = -1;
  bool FStatementSent = false;
  size_t FBatchDone = 0;
  bool FLoadingFieldDefs = false;
  std::vector<int64_t> FColumnSizes;
};

}  // namespace mysqldb
