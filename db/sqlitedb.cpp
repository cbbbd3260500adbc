/*
 * Runs SQL on a SQLite connection and reads result rows into variant fields.
 * `TSQLiteDatabase::ExecSQL` first offers a statement to `ExecCached`, which binds its literals to
 * a prepared statement kept by shape; what that declines goes to `sqlite3_exec` as plain text.
 * `TSQLiteQuery` prepares its own statement on the connection's handle, steps it row by row and
 * reports most failures through the connection's `RaiseError`. Queries have to be closed before
 * their connection disconnects, because the library refuses to close a handle that still has
 * unfinalized statements.
 */
#include "db/sqlitedb.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "db/SQLiteStatementShape.h"
#include "platform/rtl/Process.h"

namespace sqlitedb {

using namespace sqlite3;

namespace {
constexpr int kDefaultBusyTimeout = 2000;
// The numbers equal the library's storage class codes, but a column's kind is chosen from its
// declared type in `InitFields`, not from the value stored in a row.
constexpr int kKindInteger = 1, kKindFloat = 2, kKindText = 3, kKindBlob = 4;
/// The storage class the library reports for a NULL value.
constexpr int kStoredNull = 5;

// Asked before a log line is put together, so the text is not built when this log type is off.
bool LogMaintenance() { return ErrorLogUnit::GetSQLLogType() == ErrorLogUnit::SQLLogMaintenance; }

// Keeps the closing slash: "/data/db/a.db" gives "/data/db/", and a path without a slash gives an
// empty text.
AnsiString FolderOf(const AnsiString& Path) {
  const size_t P = Path.rfind('/');
  return P == AnsiString::npos ? AnsiString() : Path.substr(0, P + 1);
}
}  // namespace

// Pairs with the `malloc` in `UpdateBlob`; memory from `new` must not be handed to it.
void DisposePointer(void* P) { std::free(P); }

// ---- Statement cache ---------------------------------------------------------------

/// Prepared statements by shape, the least recently used dropped first.
struct TSQLiteDatabase::TStatementCache {
  // With 64 statements held, adding another shape first finalizes the one at the back of `Order`.
  static constexpr size_t kMaxStatements = 64;
  struct TEntry {
    std::string Shape;
    TSQLiteStmt* Stmt;
  };
  std::list<TEntry> Order;  // most recently used first
  // The keys are views of the `Shape` strings inside the list entries. List nodes do not move in
  // memory, so views and iterators stay valid while entries change places, but a key must be
  // erased before its entry is destroyed.
  std::unordered_map<std::string_view, std::list<TEntry>::iterator> ByShape;
  SQLiteStatementShape::TStatementShape Work;  // the statement being run

  ~TStatementCache() { Clear(); }
  void Clear() {
    for (TEntry& E : Order)
      if (sqlite3_finalize) sqlite3_finalize(E.Stmt);
    // The map goes first because its keys point into strings the list owns.
    ByShape.clear();
    Order.clear();
  }
  // A hit moves the entry to the front. Splicing keeps its iterator valid, so the map needs no
  // update.
  TSQLiteStmt* Find(const std::string& Shape) {
    const auto It = ByShape.find(Shape);
    if (It == ByShape.end()) return nullptr;
    Order.splice(Order.begin(), Order, It->second);
    return It->second->Stmt;
  }
  // Takes over `Stmt`. The shape must not be in the cache yet, which `ExecCached` ensures by
  // calling `Find` first.
  void Add(std::string Shape, TSQLiteStmt* Stmt) {
    if (Order.size() >= kMaxStatements) {
      ByShape.erase(Order.back().Shape);
      sqlite3_finalize(Order.back().Stmt);
      Order.pop_back();
    }
    Order.push_front({std::move(Shape), Stmt});
    // The key is taken from the stored entry, as the parameter's own text has been moved away and
    // ends with this call.
    ByShape[Order.front().Shape] = Order.begin();
  }
};

void TSQLiteDatabase::ClearStatementCache() {
  if (fCache) fCache->Clear();
}

// Each return of false comes before the first step, so `ExecSQL` can run the same text again
// without doing the work twice. Once stepping or binding has begun, the result is either true or
// an exception.
bool TSQLiteDatabase::ExecCached(const AnsiString& SQL) {
  if (!sqlite3_prepare_v2 || !sqlite3_bind_text || !sqlite3_bind_int64 || !sqlite3_bind_parameter_count ||
      !sqlite3_reset || !sqlite3_step)
    return false;
  if (!fCache) fCache = std::make_unique<TStatementCache>();
  SQLiteStatementShape::TStatementShape& W = fCache->Work;
  if (!SQLiteStatementShape::MakeShape(SQL, W)) return false;
  TSQLiteStmt* S = fCache->Find(W.Shape);
  if (!S) {
    const char* Tail = nullptr;
    if (sqlite3_prepare_v2(fDB, W.Shape.c_str(), static_cast<int>(W.Shape.size()), &S, &Tail) != SQLITE_OK || !S) {
      // The text itself is run, and reports its own error.
      if (S) sqlite3_finalize(S);
      return false;
    }
    // `Tail` is where the library stopped reading. Only white space may follow, since a prepared
    // statement covers just the first statement of a text.
    const char* End = W.Shape.c_str() + W.Shape.size();
    while (Tail && Tail < End && std::isspace(static_cast<unsigned char>(*Tail))) ++Tail;
    // Text left over, or a placeholder count that differs from the number of literals, means the
    // shape cannot stand for the SQL; the plain path takes over.
    if ((Tail && Tail != End) || sqlite3_bind_parameter_count(S) != static_cast<int>(W.Values.size())) {
      sqlite3_finalize(S);
      return false;
    }
    // The shape is copied, not moved, because bound texts may point into the work shape during
    // this run.
    fCache->Add(W.Shape, S);
  }
  int R = SQLITE_OK;
  for (size_t I = 0; I < W.Values.size() && R == SQLITE_OK; ++I) {
    const SQLiteStatementShape::TShapeValue& V = W.Values[I];
    // Parameters count from 1, so `Values[0]` goes to parameter 1. The null destructor tells the
    // library that the text is not copied and must stay in place while bound.
    const int P = static_cast<int>(I) + 1;
    R = V.IsText ? sqlite3_bind_text(S, P, V.Text.data(), static_cast<int>(V.Text.size()), nullptr)
                 : sqlite3_bind_int64(S, P, V.Integer);
  }
  // Rows a statement may return are stepped over and dropped.
  if (R == SQLITE_OK) {
    do R = sqlite3_step(S);
    while (R == SQLITE_ROW);
  }
  // The bound texts point into SQL and into the work shape: unbound before
  // the statement waits for its next use.
  if (R == SQLITE_DONE) {
    FAffectedRows = sqlite3_changes(fDB);
    // Needed before the next use: the library refuses new bindings on a statement that was stepped
    // but not reset.
    sqlite3_reset(S);
    if (sqlite3_clear_bindings) sqlite3_clear_bindings(S);
    return true;
  }
  // Copied before the reset, because later library calls may overwrite the message buffer.
  const char* M = sqlite3_errmsg ? sqlite3_errmsg(fDB) : nullptr;
  const AnsiString Text = M ? M : "";
  sqlite3_reset(S);
  if (sqlite3_clear_bindings) sqlite3_clear_bindings(S);
  FAffectedRows = sqlite3_changes(fDB);
  // The wording is the same as in `ExecSQL`, so callers see one message whichever path ran; change
  // both together.
  RaiseError("Error '" + Text + "' occured while executing SQL statement", SQL);
}

// ---- TSQLiteDatabase ------------------------------------------------------------

TSQLiteDatabase::TSQLiteDatabase() {
  if (!SQLite3_handle) SQLite3_init_library();
}

TSQLiteDatabase::~TSQLiteDatabase() {
  // A destructor is `noexcept` by default, so an exception from the rollback would end the process
  // if it got out.
  try {
    Disconnect();
  } catch (...) {
  }
}

void TSQLiteDatabase::Connect() {
  if (fDB) return;
  // Logged before the path is completed, so the line shows `Database` as the caller set it.
  if (LogMaintenance()) ErrorLogUnit::SQLLog("SQLite Internal Connect (" + Database + ")");
  if (!SQLite3_handle || !sqlite3_open) throw ESQLiteException("Failed to load SQLite3 library");

  AnsiString Path = Database;
  for (char& C : Path)
    if (C == '\\') C = '/';
  if (!SystemUnit::IsFullPath(rtl::Copy(Path, 1, 255))) {
    // With the default folder "/srv/data" and `Database` "sub\a.db", the path becomes
    // "/srv/data/sub/a.db".
    AnsiString Folder = SQLiteDefaultPath.Get();
    for (char& C : Folder)
      if (C == '\\') C = '/';
    if (Folder.empty()) Folder = rtl::ProgramFolder();
    if (!Folder.empty() && Folder.back() != '/') Folder += '/';
    Path = Folder + Path;
  }
  // Kept for the next `Connect`, which then opens the same file even if the default folder has
  // changed since.
  Database = Path;
  if (!MustExist && !FileUnit::FileExistsUTF8(Path, true)) {
    const AnsiString Folder = FolderOf(Path);
    if (!Folder.empty()) SystemUnit::CheckDir(Folder, true);
  }

  TSQLiteHandle* H = nullptr;
  // Starts as an error for the case where no branch below opens anything: `MustExist` is set,
  // `sqlite3_open_v2` is not bound and the file is absent. `H` is then null and the message says
  // "no such file".
  int Opened = SQLITE_ERROR;
  if (!MustExist) {
    Opened = sqlite3_open(Path.c_str(), &H);
  } else if (sqlite3_open_v2) {
    // Without the create flag the library fails on a missing file, whereas `sqlite3_open` would
    // make one.
    Opened = sqlite3_open_v2(Path.c_str(), &H, sqlite3::SQLITE_OPEN_READWRITE, nullptr);
  } else if (FileUnit::FileExistsUTF8(Path, true)) {
    Opened = sqlite3_open(Path.c_str(), &H);
  }
  if (Opened != SQLITE_OK || !H) {
    AnsiString Msg = "Failed to open database \"" + Path + "\" : ";
    // The library usually hands back a handle even when opening fails. It carries the message,
    // which is copied before the handle is closed.
    if (H) {
      const char* M = sqlite3_errmsg(H);
      Msg += M ? M : "";
      sqlite3_close(H);
    } else {
      Msg += MustExist ? "no such file" : "unknown error";
    }
    throw ESQLiteException(Msg);
  }
  fDB = H;
  try {
    sqlite3_busy_timeout(fDB, kDefaultBusyTimeout);
    // Writes are not flushed to disk: faster, but a power loss can damage the file.
    ExecSQL("PRAGMA synchronous = OFF;");
    ExecSQL("PRAGMA temp_store = MEMORY;");
    // Has an effect only between connections sharing a cache, which `SQLite3_init_library`
    // switches on; such readers then do not wait for table locks.
    ExecSQL("PRAGMA read_uncommitted = 1;");
    // This setting belongs to the connection and is not stored in the file, so it is made at every
    // connect.
    ExecSQL("PRAGMA foreign_keys = ON;");
  } catch (...) {
    sqlite3_close(fDB);
    fDB = nullptr;
    throw;
  }
  Connected = true;
}

void TSQLiteDatabase::Disconnect() {
  if (fInTrans && fDB) {
    // Cleared first, so if the rollback raises, the next `Disconnect` skips it and goes on to
    // close the file.
    fInTrans = false;
    ExecSQL("ROLLBACK;");
  }
  fInTrans = false;
  if (!fDB) return;
  if (LogMaintenance()) ErrorLogUnit::SQLLog("SQLite Internal Disconnect (" + Database + ")");
  // Cached statements left unfinalized would make the library refuse to close the handle.
  ClearStatementCache();
  sqlite3_close(fDB);
  Connected = false;
  fDB = nullptr;
}

void TSQLiteDatabase::ExecSQL(const AnsiString& SQL) {
  if (!fDB) throw ESQLiteException("Database is not open \"" + SQL + "\" : No message");
  if (ExecCached(SQL)) return;
  char* ErrText = nullptr;
  const int R = sqlite3_exec(fDB, SQL.c_str(), nullptr, nullptr, &ErrText);
  // Read before the result is checked, so the count is updated after a failure too.
  FAffectedRows = sqlite3_changes(fDB);
  if (R != SQLITE_OK) {
    // The library allocated this text. It is copied and released here because `RaiseError` does
    // not return.
    const AnsiString Text = ErrText ? ErrText : "";
    if (ErrText) sqlite3_free(ErrText);
    RaiseError("Error '" + Text + "' occured while executing SQL statement", SQL);
  }
  if (ErrText) sqlite3_free(ErrText);
}

// Works on a closed database as well: without a handle the code counts as OK and the text ends in
// "No message".
void TSQLiteDatabase::RaiseError(const AnsiString& Msg, const AnsiString& SQL) const {
  AnsiString M;
  // "Row" and "done" are the results of the last step, not errors.
  const int Code = fDB && sqlite3_errcode ? sqlite3_errcode(fDB) : SQLITE_OK;
  if (Code != SQLITE_OK && Code != SQLITE_ROW && Code != SQLITE_DONE) {
    const char* P = sqlite3_errmsg(fDB);
    if (P) M = P;
  }
  throw ESQLiteException(Msg + " \"" + SQL + "\" : " + (M.empty() ? AnsiString("No message") : M));
}

void TSQLiteDatabase::UpdateBlob(const AnsiString& SQL, std::istream& BlobData) {
  if (SQL.find('?') == AnsiString::npos) RaiseError("SQL must include a ? parameter", SQL);
  if (!fDB) RaiseError("Could not prepare SQL statement", SQL);
  TSQLiteStmt* S = nullptr;
  // A length of -1 means the text is read up to its terminating zero.
  if (sqlite3_prepare(fDB, SQL.c_str(), -1, &S, nullptr) != SQLITE_OK || !S) {
    if (S) sqlite3_finalize(S);
    RaiseError("Could not prepare SQL statement", SQL);
  }
  // Finalizes the statement on every way out (after the error text is made).
  std::unique_ptr<TSQLiteStmt, int (*)(TSQLiteStmt*)> Guard(S, sqlite3_finalize);

  std::string Data;
  // The first `clear` lets the seek work on a stream already read to its end; the second lets the
  // loop read even if the stream could not seek.
  BlobData.clear();
  BlobData.seekg(0, std::ios::beg);
  BlobData.clear();
  char Chunk[65536];
  while (BlobData) {
    BlobData.read(Chunk, sizeof Chunk);
    const std::streamsize N = BlobData.gcount();
    if (N <= 0) break;
    // Tested before appending, so the total also fits the `int` length passed to the binding. With
    // 2147483600 bytes held, 46 more are accepted and 47 are refused.
    if (static_cast<int64_t>(Data.size()) + N > MaxBlobSize - 1) RaiseError("Error, blob too large", SQL);
    Data.append(Chunk, static_cast<size_t>(N));
  }
  // An empty stream still gets a block of one byte, because a null pointer would bind NULL instead
  // of a blob of length zero.
  void* Block = std::malloc(Data.empty() ? 1 : Data.size());
  if (!Block) RaiseError("Error, blob too large", SQL);
  if (!Data.empty()) std::memcpy(Block, Data.data(), Data.size());
  // The library releases Block with DisposePointer, also when binding fails.
  if (sqlite3_bind_blob(S, 1, Block, static_cast<int>(Data.size()), DisposePointer) != SQLITE_OK)
    RaiseError("Error binding blob to database", SQL);
  // A single step must finish the statement; one that returns a row counts as an error.
  if (sqlite3_step(S) != SQLITE_DONE) RaiseError("Error executing SQL statement", SQL);
  FAffectedRows = sqlite3_changes(fDB);
}

void TSQLiteDatabase::BeginTransaction() {
  if (fInTrans) throw ESQLiteException("Transaction already open");
  ExecSQL("BEGIN TRANSACTION;");
  // Set only after BEGIN succeeded, so a failed start leaves nothing for `Disconnect` to roll
  // back.
  fInTrans = true;
}

// The flag stays set when COMMIT raises, so the caller can try again or call `Rollback`.
void TSQLiteDatabase::Commit() {
  ExecSQL("COMMIT;");
  fInTrans = false;
}

// The flag is cleared first: after some errors the library has already rolled back by itself and
// ROLLBACK fails, yet a new transaction can be started.
void TSQLiteDatabase::Rollback() {
  fInTrans = false;
  ExecSQL("ROLLBACK;");
}

// The value is not remembered; the next `Connect` starts again with the default.
void TSQLiteDatabase::SetTimeout(int Value) {
  if (fDB) sqlite3_busy_timeout(fDB, Value);
}

AnsiString TSQLiteDatabase::Version() const {
  const char* V = sqlite3_libversion ? sqlite3_libversion() : nullptr;
  return V ? AnsiString(V) : AnsiString();
}

// ---- TVariantField -----------------------------------------------------------------

TVariantField::TVariantField(std::string FieldName, int FieldNo)
    : rtl::TField(nullptr, std::move(FieldName), rtl::ftVariant, 0, FieldNo) {}

bool TVariantField::GetIsNull() const { return FVariant.IsNull() || FVariant.IsEmpty(); }

int32_t TVariantField::GetAsInteger() const {
  if (FVariant.VarType() == rtl::varString) return Numbers::StrToNum(FVariant.AsString());
  // Keeps the low 32 bits: 4294967297 reads as 1. Use `GetAsLargeInt` for values that may be
  // larger.
  return static_cast<int32_t>(FVariant.AsInt64());
}

int64_t TVariantField::GetAsLargeInt() const {
  if (FVariant.VarType() == rtl::varString) return Numbers::StrToInt64(FVariant.AsString());
  return FVariant.AsInt64();
}

// ---- TSQLiteQuery -------------------------------------------------------------------

TSQLiteQuery::~TSQLiteQuery() { Close(); }

// Built from the lines at each call, so an error raised while stepping quotes `SQL` as it is then,
// even if it was edited after `Open`.
AnsiString TSQLiteQuery::StatementText() const { return SQL.Text(); }

void TSQLiteQuery::ExecSQL() {
  if (!Connection) return;
  Connection->ExecSQL(StatementText());
  FAffectedRows = Connection->FAffectedRows;
}

void TSQLiteQuery::Open() {
  fRowCount = 0;
  iStepResult = 0;
  if (!Connection) return;
  Close();
  const AnsiString Text = StatementText();
  if (!Connection->fDB) Connection->RaiseError("Could not prepare SQL statement", Text);
  TSQLiteStmt* S = nullptr;
  if (sqlite3_prepare(Connection->fDB, Text.c_str(), -1, &S, nullptr) != SQLITE_OK) {
    if (S) sqlite3_finalize(S);
    Connection->RaiseError("Error executing SQL", Text);
  }
  // The library reports success but gives no statement when the text is empty or holds only
  // comments.
  if (!S) Connection->RaiseError("Could not prepare SQL statement", Text);
  Stmt = S;
  InitFields();
  // The first row is already loaded when `Open` returns, so a loop handles the row before it calls
  // `Next`.
  Next();
}

// `Fields` and `ColTypes` are filled in step, so one index serves both in `Step`.
void TSQLiteQuery::InitFields() {
  Fields.Clear();
  ColTypes.clear();
  if (!Stmt) return;
  const int N = sqlite3_column_count(Stmt);
  for (int i = 0; i < N; ++i) {
    // Null for an expression. A `COUNT(*)` of 7 is therefore held as the text "7", which
    // `GetAsInteger` turns back into a number.
    const char* D = sqlite3_column_decltype(Stmt, i);
    const std::string_view T = D ? std::string_view(D) : std::string_view();
    int Kind = kKindText;
    if (T == "INTEGER" || T == "BOOLEAN")
      Kind = kKindInteger;
    else if (T == "NUMERIC" || T == "FLOAT" || T == "DOUBLE" || T == "REAL")
      Kind = kKindFloat;
    else if (T == "BLOB")
      Kind = kKindBlob;
    ColTypes.push_back(Kind);
    const char* Name = sqlite3_column_name(Stmt, i);
    Fields.Add(std::make_unique<TVariantField>(Name ? Name : "", i + 1));
  }
}

bool TSQLiteQuery::Next() { return Step(true); }

bool TSQLiteQuery::Skip() { return Step(false); }

bool TSQLiteQuery::Step(bool Read) {
  // A finished statement is not stepped again: the library would start it
  // over from the first row.
  if (!Stmt || iStepResult == SQLITE_DONE) return false;
  iStepResult = sqlite3_step(Stmt);
  switch (iStepResult) {
    case SQLITE_DONE: return false;
    case SQLITE_ROW: {
      // Rows passed by `Skip` count too, which keeps the position right for `MoveBy`.
      ++fRowCount;
      if (!Read) return true;
      const int N = static_cast<int>(ColTypes.size());
      for (int i = 0; i < N && i < Fields.Count(); ++i) {
        // The fields are the query's own (InitFields): values are moved in.
        auto* F = static_cast<TVariantField*>(Fields.Fields(i));
        rtl::Variant V;  // a NULL stays empty: null, reading as 0 or ''
        // Asked before the value is read, since the type is no longer defined once a column call
        // has converted the value.
        if (sqlite3_column_type && sqlite3_column_type(Stmt, i) == kStoredNull) {
          F->Take(std::move(V));
          continue;
        }
        // The library converts to the kind asked for: the text 'abc' stored in an INTEGER column
        // reads as 0.
        switch (ColTypes[static_cast<size_t>(i)]) {
          case kKindInteger: V = rtl::Variant(static_cast<int64_t>(sqlite3_column_int64(Stmt, i))); break;
          case kKindFloat: V = rtl::Variant(sqlite3_column_double(Stmt, i)); break;
          case kKindBlob: {
            const void* P = sqlite3_column_blob(Stmt, i);
            // The length is asked after the blob pointer, the order in which both describe the
            // same bytes. They are copied because the pointer does not outlast the next step.
            const int Len = sqlite3_column_bytes(Stmt, i);
            V = rtl::Variant(P && Len > 0 ? AnsiString(static_cast<const char*>(P), static_cast<size_t>(Len))
                                          : AnsiString());
            break;
          }
          default: {
            const unsigned char* P = sqlite3_column_text(Stmt, i);
            V = rtl::Variant(P ? AnsiString(reinterpret_cast<const char*>(P)) : AnsiString());
            break;
          }
        }
        F->Take(std::move(V));
      }
      return true;
    }
    // `iStepResult` is not "done" here, so `Next` may be called again to retry.
    case SQLITE_BUSY:
      throw ESQLiteException("Could not prepare SQL statement \"" + StatementText() + "\" : SQLite is Busy");
    default:
      if (Connection) Connection->RaiseError("Could not retrieve data", StatementText());
      // Reached only without a connection, as `RaiseError` does not return.
      throw ESQLiteException("Could not retrieve data \"" + StatementText() + "\" : No message");
  }
}

// May be called repeatedly. `iStepResult` is kept, so `Eof` still gives its last answer, while
// `Next` returns false.
void TSQLiteQuery::Close() {
  if (Stmt) sqlite3_finalize(Stmt);
  Stmt = nullptr;
}

// The library only steps forward, so this runs the query again from its start. After 5 rows, a
// distance of -2 gives target 3: the loop passes rows 1 and 2, and `Next` reads row 3. The cost
// grows with the target row.
void TSQLiteQuery::MoveBy(int Distance) {
  if (!Stmt) return;
  // Added in 64 bits so that a large distance cannot overflow.
  const int64_t Target = static_cast<int64_t>(fRowCount) + Distance;
  sqlite3_reset(Stmt);
  fRowCount = 0;
  // Without this, `Next` would refuse to step a query that had reached its end.
  iStepResult = 0;
  for (int64_t i = 1; i < Target; ++i) {
    iStepResult = sqlite3_step(Stmt);
    // At the end `iStepResult` stays "done", so `Eof` is true, and the fields keep the last row
    // that was read.
    if (iStepResult != SQLITE_ROW) {
      // Past the end (or a failure): report it through Next's handling.
      if (iStepResult == SQLITE_DONE) return;
      const int Failed = iStepResult;
      iStepResult = 0;
      if (Failed == SQLITE_BUSY)
        throw ESQLiteException("Could not prepare SQL statement \"" + StatementText() + "\" : SQLite is Busy");
      if (Connection) Connection->RaiseError("Could not retrieve data", StatementText());
      throw ESQLiteException("Could not retrieve data \"" + StatementText() + "\" : No message");
    }
    ++fRowCount;
  }
  Next();
}

// A relative path connected after this resolves against the program's folder.
void DoneSQLiteDBUnit() { SQLiteDefaultPath = ""; }

}  // namespace sqlitedb
