#pragma once
// sqlitedb: the SQLite back end of the database layer. `TSQLiteDatabase` is
// one open database file (in-process), `TSQLiteQuery` one prepared
// statement stepping forward through its rows, and `TVariantField` the field
// that holds the current row's value of one column as a variant. Statements
// are plain text, so callers escape the values they put into SQL; inside,
// the literals of data-changing statements are bound to a prepared
// statement kept per statement shape (`ExecSQL`). Every failure raises
// `ESQLiteException`. A database and its queries belong to one thread at a
// time.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "db/sqlite3.h"
#include "platform/rtl/DB.h"
#include "platform/rtl/Lists.h"

namespace sqlitedb {

using rtl::AnsiString;

/// The folder against which relative database paths are resolved (set by the
/// connection layer; empty means the running program's folder).
inline ErrorLogUnit::TSharedText SQLiteDefaultPath;

/// The exception class of this back end.
class ESQLiteException : public rtl::ExceptionClass<ESQLiteException> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "ESQLiteException";
};

/// The largest blob `UpdateBlob` stores: streams of 2^31 bytes or more are
/// refused.
inline constexpr int64_t MaxBlobSize = 0x7FFFFFFF;

/// Frees a memory block handed to the library with a blob (the release
/// routine of `UpdateBlob`'s binding); nullptr is accepted.
void DisposePointer(void* P);

class TSQLiteQuery;

/// One database file.
class TSQLiteDatabase : public rtl::TObject {
 public:
  /// Closed, no transaction; loads the library when it is not loaded yet
  /// (a failure shows at `Connect`).
  TSQLiteDatabase();
  /// `Disconnect` (errors are dropped).
  ~TSQLiteDatabase() override;
  TSQLiteDatabase(const TSQLiteDatabase&) = delete;
  TSQLiteDatabase& operator=(const TSQLiteDatabase&) = delete;

  /// Opens `Database` (nothing when already open). A path that is not a full
  /// path is completed with `SQLiteDefaultPath` (a "/" is put between when
  /// the folder lacks it), or the program's folder when that is empty; "\" in
  /// the path is taken as "/". A missing folder is created with its parents.
  /// Then: busy time-out 2000 ms, "PRAGMA synchronous = OFF;", "PRAGMA
  /// temp_store = MEMORY;", "PRAGMA read_uncommitted = 1;", "PRAGMA
  /// foreign_keys = ON;", and `Connected` = true. Raises ESQLiteException
  /// "Failed to load SQLite3 library", "Failed to open database "<path>" :
  /// <library message>" (or ": unknown error"), or a pragma's error; after a
  /// failure the database is closed. At SQL-log type 3 logs "SQLite Internal
  /// Connect (<Database>)". With `MustExist` nothing is created.
  void Connect();
  /// Rolls an open transaction back, closes the file ("SQLite Internal
  /// Disconnect (<Database>)" at SQL-log type 3); nothing when closed.
  void Disconnect();

  /// Runs one or more statements (no result rows); `AffectedRows` = the rows
  /// the last one changed. A single INSERT, REPLACE, UPDATE or DELETE runs
  /// as a prepared statement of its shape with its literals bound (see
  /// SQLiteStatementShape), kept for the next statement of the same shape;
  /// what is stored and what is reported are those of the text itself. On failure raises ESQLiteException "Error '<lib
  /// text>' occured while executing SQL statement "<SQL>" : <lib message>";
  /// when not connected "Database is not open "<SQL>" : No message".
  void ExecSQL(const AnsiString& SQL);
  /// Runs SQL, which holds one "?", with the whole of BlobData (read from
  /// position 0) bound to it as a blob. Raises (RaiseError) "SQL must include
  /// a ? parameter", "Could not prepare SQL statement", "Error, blob too
  /// large" (2^31 bytes or more), "Error binding blob to database", "Error
  /// executing SQL statement". The statement is always finalized.
  void UpdateBlob(const AnsiString& SQL, std::istream& BlobData);
  /// "BEGIN TRANSACTION;"; ESQLiteException "Transaction already open" when
  /// one is open.
  void BeginTransaction();
  /// "COMMIT;" / "ROLLBACK;" and the transaction flag is cleared.
  void Commit();
  void Rollback();
  /// The busy time-out in milliseconds (only while connected).
  void SetTimeout(int Value);
  /// The library's version text ("" when the library is not loaded).
  AnsiString Version() const;
  /// Raises ESQLiteException Msg + " "<SQL>" : " + the library's error
  /// message for the handle, or "No message" when it reports none.
  [[noreturn]] void RaiseError(const AnsiString& Msg, const AnsiString& SQL) const;

  int AffectedRows() const { return FAffectedRows; }
  bool IsTransactionOpen() const { return fInTrans; }

 private:
  friend class TSQLiteQuery;
  struct TStatementCache;
  /// Runs SQL through the statement cache; false when SQL is not one for the
  /// cache (nothing was run). Raises as `ExecSQL`.
  bool ExecCached(const AnsiString& SQL);
  /// Finalizes the cached statements (before the handle is closed).
  void ClearStatementCache();
  std::unique_ptr<TStatementCache> fCache;
  sqlite3::TSQLiteHandle* fDB = nullptr;
  bool fInTrans = false;
  int FAffectedRows = 0;

 public:
  /// The database file; completed to a full path by `Connect`.
  AnsiString Database;
  bool Connected = false;
  /// When set, `Connect` opens only a file that exists: no folder and no
  /// file is made, and a missing file raises "Failed to open database
  /// "<path>" : <library message>". For databases that are only read.
  bool MustExist = false;
};

/// A field holding its value as a variant (the SQLite query's fields).
class TVariantField : public rtl::TField {
 public:
  explicit TVariantField(std::string FieldName, int FieldNo = 0);
  const rtl::Variant& Value() const { return FVariant; }
  /// Takes V as the field's value (the query's row reader: no copy).
  void Take(rtl::Variant&& V) { FVariant = std::move(V); }

 protected:
  bool GetIsNull() const override;
  rtl::Variant GetAsVariant() const override { return FVariant; }
  void SetVarValue(const rtl::Variant& Value) override { FVariant = Value; }
  /// The variant as 8-bit text (integers decimal, doubles `FloatToStr`).
  AnsiString GetAsString() const override { return FVariant.AsString(); }
  /// Strings: `StrToNum` (never raises; 0 for text that is not a number);
  /// other kinds: the variant's own integer conversion.
  int32_t GetAsInteger() const override;
  /// Strings: `StrToInt64` (never raises); other kinds as the variant.
  int64_t GetAsLargeInt() const override;
  double GetAsFloat() const override { return FVariant.AsDouble(); }
  bool GetAsBoolean() const override { return FVariant.AsBoolean(); }

 private:
  rtl::Variant FVariant;
};

/// One statement on a `TSQLiteDatabase`, stepped forward row by row.
class TSQLiteQuery : public rtl::TObject {
 public:
  TSQLiteQuery() = default;
  /// Closes (finalizes) the statement.
  ~TSQLiteQuery() override;
  TSQLiteQuery(const TSQLiteQuery&) = delete;
  TSQLiteQuery& operator=(const TSQLiteQuery&) = delete;

  /// Runs the text of `SQL` on the connection's `ExecSQL` (several
  /// statements allowed); `AffectedRows` follows. Nothing without a
  /// connection.
  void ExecSQL();
  /// Prepares the text of `SQL` (a statement still open is finalized
  /// first), makes one field per column and reads the first row (`Eof` when
  /// there is none). Raises (RaiseError) "Error executing SQL" or "Could not
  /// prepare SQL statement", and the errors of `Next`.
  void Open();
  /// Steps to the next row: true with the fields holding it; false at the
  /// end (and `Eof`), where further calls stay false. A field holds its
  /// value by the kind its column is declared with; a NULL value leaves the
  /// field empty (null, reading as 0 or ''). Raises
  /// ESQLiteException "Could not prepare SQL statement "<text>" : SQLite is
  /// Busy" when the database stayed locked past the busy time-out, and
  /// (RaiseError) "Could not retrieve data" on any other failure.
  bool Next();
  /// Steps to the next row as `Next` does, without reading it into the
  /// fields (they keep the last row read): for counting rows.
  bool Skip();
  /// Finalizes the statement; the fields keep the last row read.
  void Close();
  /// Restarts the statement and moves to row (rows read so far + Distance),
  /// counted from 1; a target of 1 or less gives the first row, a target
  /// past the end gives `Eof`.
  void MoveBy(int Distance);
  /// The field of the current row named FieldName (ASCII case ignored);
  /// rtl::EDatabaseError "Field '<name>' not found" when absent.
  rtl::TField* FieldByName(std::string_view FieldName) const { return Fields.FieldByName(FieldName); }
  /// True when the last step answered "done" (no current row).
  bool GetEOF() const { return iStepResult == sqlite3::SQLITE_DONE; }
  bool Eof() const { return GetEOF(); }
  /// Makes one `TVariantField` per column of the prepared statement, named by
  /// the library, with its kind from the declared type (exact upper-case
  /// match): "INTEGER"/"BOOLEAN" integer, "NUMERIC"/"FLOAT"/"DOUBLE"/"REAL"
  /// float, "BLOB" blob (all bytes), anything else text (up to a zero byte).
  void InitFields();
  /// One step: Read puts the row into the fields.
  bool Step(bool Read);
  int AffectedRows() const { return FAffectedRows; }
  /// Rows stepped since `Open` or the last restart.
  int RowCount() const { return fRowCount; }

  /// The database it runs on (not owned).
  TSQLiteDatabase* Connection = nullptr;
  /// The statement lines (joined with CR LF).
  AnsiStringsUnit::TAnsiStringList SQL;
  /// The fields of the current row (owned).
  rtl::TFields Fields;

 private:
  AnsiString StatementText() const;
  sqlite3::TSQLiteStmt* Stmt = nullptr;
  int fRowCount = 0;
  int iStepResult = 0;
  rtl::TList fResults;
  int FAffectedRows = 0;
  std::vector<int> ColTypes;
};

/// Close-down of the module: empties `SQLiteDefaultPath`.
void DoneSQLiteDBUnit();

}  // namespace sqlitedb
