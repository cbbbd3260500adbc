/*
 * Carries SQL text and values between the program and an ODBC driver, turning driver results into
 * text fields and driver errors into EODBCError. A connection is opened from a built connection
 * string, and queries register with it so that a disconnect can take away their statement handles.
 * A query allocates its handle on first use, runs the statement directly or as prepared with bound
 * parameters, describes the columns and then reads one row at a time. Column values are kept as
 * text and converted only when a field is asked for another type. The connection's Unicode switch
 * and its probe of the driver decide together which entry points and encoding the queries use.
 */
#include "db/odbcdb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>

#include "Components/Lib/Numbers.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/DynLib.h"

namespace odbcdb {

using namespace odbcapi;

namespace {

// Changes ASCII letters only, so the bytes of multi-byte characters pass through untouched.
// Parameter names are stored and looked up in this form, which makes them case-insensitive.
AnsiString Upper(std::string_view S) {
  AnsiString R(S);
  for (char& C : R)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 32);
  return R;
}

/// The first diagnostic record of Handle: state, native error, text.
void ReadDiag(SQLSMALLINT HandleType, SQLHANDLE Handle, bool Wide, std::string& State, SQLINTEGER& Native,
              std::string& Text) {
  // The outputs are emptied first, so after any early return the callers see an empty Text and use
  // their own message.
  State.clear();
  Text.clear();
  Native = 0;
  if (!Handle) return;
  SQLSMALLINT Len = 0;
  // The wide function is an optional pointer; without it the 8-bit call below serves even in
  // wide-character mode.
  if (Wide && SQLGetDiagRecW) {
    SQLWCHAR St[6] = {0};
    std::u16string Msg(1024, u'\0');
    const SQLRETURN R = SQLGetDiagRecW(HandleType, Handle, 1, St, &Native, Msg.data(),
                                       static_cast<SQLSMALLINT>(Msg.size()), &Len);
    if (!SQL_SUCCEEDED(R)) return;
    State = rtl::UTF8Encode(std::u16string_view(St, 5));
    // Len is the full length of the message and can exceed the buffer. A message of 1500 units is
    // cut to 1023, and a negative length counts as 0.
    Msg.resize(std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(Len, 0)), Msg.size() - 1));
    Text = rtl::UTF8Encode(Msg);
    return;
  }
  SQLCHAR St[6] = {0};
  std::string Msg(1024, '\0');
  const SQLRETURN R = SQLGetDiagRec(HandleType, Handle, 1, St, &Native, reinterpret_cast<SQLCHAR*>(Msg.data()),
                                    static_cast<SQLSMALLINT>(Msg.size()), &Len);
  if (!SQL_SUCCEEDED(R)) return;
  State.assign(reinterpret_cast<char*>(St), strnlen(reinterpret_cast<char*>(St), 5));
  Msg.resize(std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(Len, 0)), Msg.size() - 1));
  Text = Msg;
}

// Values are fetched as text or bytes whatever is chosen here; the field type decides how
// GetAsVariant presents them. Types not listed, the character types among them, become strings.
rtl::TFieldType FieldTypeOf(SQLSMALLINT T) {
  switch (T) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIT:
      return rtl::ftInteger;
    case SQL_BIGINT:
      return rtl::ftLargeint;
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE:
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      return rtl::ftFloat;
    case SQL_TYPE_DATE:
      return rtl::ftDate;
    case SQL_TYPE_TIME:
    case SQL_TIME:
      return rtl::ftTime;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
    case SQL_DATETIME:
      return rtl::ftDateTime;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return rtl::ftBlob;
    default:
      return rtl::ftString;
  }
}

/// 8-bit text as UTF-16 for the wide entry points: UTF-8 when it is valid
/// UTF-8, otherwise the system code page (nothing becomes a blank).
std::u16string ToWide(std::string_view S) {
  std::u16string W = rtl::UTF8Decode(S);
  // Invalid UTF-8 does not survive decoding and encoding again, so a difference from the input
  // shows that the text is in the system code page.
  if (rtl::UTF8Encode(W) != S) W = rtl::AnsiToWide(S);
  return W;
}

/// The text for the 8-bit entry points of a driver that takes UTF-8: valid
/// UTF-8 as it is, system-code-page text converted.
std::string ToUTF8(std::string_view S) { return rtl::UTF8Encode(ToWide(S)); }

/// False when the driver of Dbc is a library without the wide entry points
/// (asked by its file name among the loaded libraries); true when it has
/// them or cannot be told.
bool DriverHasWideEntryPoints(SQLHDBC Dbc) {
  std::string Name(256, '\0');
  SQLSMALLINT Len = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(Dbc, SQL_DRIVER_NAME, Name.data(), SQLSMALLINT(Name.size()), &Len))) return true;
  Name.resize(std::min<size_t>(size_t(std::max<SQLSMALLINT>(Len, 0)), Name.size()));
  // Cuts the name at its first zero byte, in case the reported length takes in padding or a
  // terminator.
  Name.resize(std::strlen(Name.c_str()));
  rtl::HMODULE Driver = rtl::GetModuleHandle(Name);
  if (!Driver) return true;
  // This one function stands for the whole wide set: a driver that exports it is treated as having
  // all of them.
  const bool Wide = rtl::GetProcAddress(Driver, "SQLExecDirectW") != nullptr;
  rtl::FreeLibrary(Driver);
  return Wide;
}

bool IsBinary(SQLSMALLINT T) { return T == SQL_BINARY || T == SQL_VARBINARY || T == SQL_LONGVARBINARY; }

bool NeedsBraces(std::string_view V) {
  if (V.find_first_of(";{}") != std::string_view::npos) return true;
  // The empty test comes first because front and back must not be called on an empty view. Spaces
  // inside a value need no braces.
  return !V.empty() && (V.front() == ' ' || V.back() == ' ');
}

}  // namespace

// ---- Connection string ---------------------------------------------------------

AnsiString QuoteAttributeValue(std::string_view Value) {
  if (!NeedsBraces(Value)) return AnsiString(Value);
  AnsiString R = "{";
  for (char C : Value) {
    R += C;
    if (C == '}') R += '}';
  }
  return R + "}";
}

AnsiString BuildConnectString(std::string_view DataSource, std::string_view User, std::string_view Password,
                              const AnsiStringsUnit::TAnsiStringList& Attributes) {
  AnsiString R;
  // The separator goes before every attribute but the first, so the result has no leading or
  // trailing ";". Only the value is quoted; the name is written as given.
  auto Add = [&R](std::string_view Name, std::string_view Value) {
    if (!R.empty()) R += ';';
    R.append(Name);
    R += '=';
    R += QuoteAttributeValue(Value);
  };
  if (!DataSource.empty()) Add("DSN", DataSource);
  if (!User.empty()) Add("UID", User);
  if (!Password.empty()) Add("PWD", Password);
  for (int I = 0; I < Attributes.Count(); ++I) {
    const AnsiString Line = Attributes.Strings(I);
    if (Line.empty()) continue;
    // Only the first "=" splits the line, so "Opt=a=b" gives the name "Opt" and the value "a=b".
    // Values must be given without braces: "{x}" would be quoted again and become "{{x}}}".
    const size_t Eq = Line.find('=');
    if (Eq == AnsiString::npos)
      Add(Line, "");
    else
      Add(std::string_view(Line).substr(0, Eq), std::string_view(Line).substr(Eq + 1));
  }
  return R;
}

// ---- THdbc -------------------------------------------------------------------------

THdbc::~THdbc() {
  // An exception must not leave a destructor, so whatever Disconnect raises ends here.
  try {
    Disconnect();
  } catch (...) {
  }
  // Queries may outlive the connection. Clearing their pointer keeps their destructors from
  // calling Unregister on a destroyed object.
  for (TOEQuery* Q : FQueries) Q->FHdbc = nullptr;
  FQueries.clear();
}

// A query is listed once at most. The list does not own the queries; each takes itself out when it
// is destroyed or moved to another connection.
void THdbc::Register(TOEQuery* Q) {
  if (std::find(FQueries.begin(), FQueries.end(), Q) == FQueries.end()) FQueries.push_back(Q);
}

void THdbc::Unregister(TOEQuery* Q) { FQueries.erase(std::remove(FQueries.begin(), FQueries.end(), Q), FQueries.end()); }

// Must run before SQLDisconnect, which releases the statements itself and would leave the queries
// holding dead handles. The queries stay registered, and CheckStatement gives them a new handle
// after a reconnect, but they have to be prepared again.
void THdbc::ForgetStatements() {
  for (TOEQuery* Q : FQueries) {
    if (Q->FStmt) SQLFreeHandle(SQL_HANDLE_STMT, Q->FStmt);
    Q->FStmt = nullptr;
    Q->FCursorOpen = false;
    Q->FPrepared = false;
    Q->FEof = true;
  }
}

void THdbc::FreeHandles() {
  // The connection goes before its environment, since ODBC refuses to free an environment that
  // still has connections. After a failed Connect, FDbc is still null and only the environment is
  // freed here.
  if (FDbc) SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
  if (FEnv) SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
  FDbc = nullptr;
  FEnv = nullptr;
}

// HandleType must match Handle, because the diagnostic records belong to that one handle. They
// have to be read before another ODBC call on the handle replaces them.
void THdbc::RaiseDiag(SQLSMALLINT HandleType, SQLHANDLE Handle, std::string_view Fallback) const {
  std::string State, Text;
  SQLINTEGER Native = 0;
  ReadDiag(HandleType, Handle, Unicode, State, Native, Text);
  if (Text.empty()) Text = Fallback;
  throw EODBCError(Text, State, Native);
}

void THdbc::Check(SQLRETURN R, SQLSMALLINT HandleType, SQLHANDLE Handle, std::string_view What) const {
  // SQL_NO_DATA is an outcome, not an error; a caller that cares about it tests R itself.
  if (SQL_SUCCEEDED(R) || R == SQL_NO_DATA) return;
  // An invalid handle has no diagnostic records to read, so the message is made here with an empty
  // state.
  if (R == SQL_INVALID_HANDLE) throw EODBCError(std::string("Invalid ODBC Handle (") + std::string(What) + ")", "");
  RaiseDiag(HandleType, Handle, std::string(What) + " failed");
}

void THdbc::Connect() {
  if (FDbc) return;
  if (!ODBC_init_library()) throw EODBCError("Cannot load library: " + ODBCLibraryName, "IM003");
  SQLHENV Env = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, nullptr, &Env)))
    throw EODBCError("Cannot allocate an ODBC environment", "HY001");
  FEnv = Env;
  // The ODBC version has to be declared before a connection handle can be allocated from the
  // environment.
  SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  // The handle stays in a local until the connection stands, because Connected() and the guard at
  // the top of this method go by FDbc alone.
  SQLHDBC Dbc = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &Dbc))) {
    std::string State, Text;
    SQLINTEGER Native = 0;
    // No connection handle exists yet, so the error is recorded on the environment and must be
    // read before that is freed.
    ReadDiag(SQL_HANDLE_ENV, FEnv, false, State, Native, Text);
    FreeHandles();
    throw EODBCError(Text.empty() ? "Cannot allocate an ODBC connection" : Text, State, Native);
  }
  // The choice of cursor library has to be made before connecting. The result is not checked, so a
  // refusal does not stop the connection.
  SQLSetConnectAttr(Dbc, SQL_ATTR_ODBC_CURSORS,
                    reinterpret_cast<SQLPOINTER>(UseCursorLibrary ? SQL_CUR_USE_IF_NEEDED : SQL_CUR_USE_DRIVER),
                    SQL_IS_UINTEGER);
  const AnsiString Conn = BuildConnectString(DataSource, UserName, Password, Attributes);
  SQLRETURN R;
  SQLSMALLINT OutLen = 0;
  if (Unicode) {
    std::u16string W = ToWide(Conn);
    std::u16string Out(1024, u'\0');
    R = SQLDriverConnectW(Dbc, nullptr, W.data(), static_cast<SQLSMALLINT>(W.size()), Out.data(),
                          static_cast<SQLSMALLINT>(Out.size()), &OutLen, SQL_DRIVER_NOPROMPT);
  } else {
    std::string A = Conn;
    std::string Out(1024, '\0');
    R = SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(A.data()), static_cast<SQLSMALLINT>(A.size()),
                         reinterpret_cast<SQLCHAR*>(Out.data()), static_cast<SQLSMALLINT>(Out.size()), &OutLen,
                         SQL_DRIVER_NOPROMPT);
  }
  if (!SQL_SUCCEEDED(R)) {
    std::string State, Text;
    SQLINTEGER Native = 0;
    // The diagnostics vanish with the handle, so they are copied out before it is freed.
    ReadDiag(SQL_HANDLE_DBC, Dbc, Unicode, State, Native, Text);
    SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
    FreeHandles();
    throw EODBCError(Text.empty() ? "Cannot connect to the data source " + DataSource : Text, State, Native);
  }
  FDbc = Dbc;
  FInTransaction = false;
  // Asked only now because the driver is loaded during the connect and has no name to report
  // before it.
  FWideDriver = DriverHasWideEntryPoints(Dbc);
}

void THdbc::Disconnect() {
  if (!FDbc) return;
  // ODBC refuses to disconnect while a transaction is open, so it is rolled back first. The result
  // is ignored and the disconnect goes on.
  if (FInTransaction) {
    SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK);
    FInTransaction = false;
  }
  ForgetStatements();
  SQLDisconnect(FDbc);
  FreeHandles();
}

// ODBC has no call to begin a transaction: with automatic commit off, the next statement opens
// one. The flag is set only once the driver has accepted the change.
void THdbc::StartTransact() {
  if (!FDbc) throw EODBCError("Not connected to a data source", "08003");
  Check(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                          SQL_IS_UINTEGER),
        SQL_HANDLE_DBC, FDbc, "Starting the transaction");
  FInTransaction = true;
}

void THdbc::Commit() {
  if (!FDbc) throw EODBCError("Not connected to a data source", "08003");
  // When the commit fails this raises with FInTransaction still true, so the caller can still call
  // Rollback, and Disconnect would roll back as well.
  Check(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_HANDLE_DBC, FDbc, "Commit");
  // Cleared before automatic commit is switched on, because the transaction has ended even if that
  // second call raises.
  FInTransaction = false;
  Check(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                          SQL_IS_UINTEGER),
        SQL_HANDLE_DBC, FDbc, "Ending the transaction");
}

void THdbc::Rollback() {
  if (!FDbc) throw EODBCError("Not connected to a data source", "08003");
  Check(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK), SQL_HANDLE_DBC, FDbc, "Rollback");
  // As in Commit, the flag follows the end of the transaction and not the switch of automatic
  // commit after it.
  FInTransaction = false;
  Check(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                          SQL_IS_UINTEGER),
        SQL_HANDLE_DBC, FDbc, "Ending the transaction");
}

// ---- TOEField --------------------------------------------------------------------------

TOEField::TOEField(std::string FieldName, rtl::TFieldType DataType, int FieldNo, SQLSMALLINT SQLType)
    : TField(nullptr, std::move(FieldName), DataType, 0, FieldNo), FSQLType(SQLType) {}

int32_t TOEField::GetAsInteger() const { return FNull ? 0 : Numbers::StrToNum(FValue); }
int64_t TOEField::GetAsLargeInt() const { return FNull ? 0 : Numbers::StrToInt64(FValue); }

double TOEField::GetAsFloat() const {
  if (FNull || FValue.empty()) return 0;
  std::istringstream In(FValue);
  // The classic locale keeps "." as the decimal separator whatever global locale the program has
  // set.
  In.imbue(std::locale::classic());
  double D = 0;
  In >> D;
  if (In.fail()) throw rtl::EConvertError("'" + FValue + "' is not a valid floating point value");
  return D;
}

// Parses by hand, moving P through the text: an optional date, an optional separator, then an
// optional time. The third character tells the forms apart, as "12:30:00" has ":" there and
// "2024-03-05" has a digit.
rtl::TDateTime TOEField::GetAsDateTime() const {
  if (FNull || FValue.empty()) return 0;
  int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0, Ms = 0;
  const char* P = FValue.c_str();
  // Reads up to Digits digits and leaves P at the first character not taken. It fails only when
  // there is no digit at all, so "2024-3-5" is accepted too.
  auto Num = [&P](int Digits, int& Out) {
    int N = 0, K = 0;
    while (K < Digits && *P >= '0' && *P <= '9') N = N * 10 + (*P++ - '0'), ++K;
    Out = N;
    return K > 0;
  };
  bool Ok = true;
  rtl::TDateTime Date = 0, Time = 0;
  const bool TimeOnly = FValue.size() >= 3 && FValue[2] == ':';
  if (!TimeOnly) {
    // The chain stops at the first mismatch, so P is never read beyond the terminator of a text
    // that ends early.
    Ok = Num(4, Y) && *P++ == '-' && Num(2, Mo) && *P++ == '-' && Num(2, D) && rtl::TryEncodeDate(Y, Mo, D, Date);
    if (Ok && (*P == ' ' || *P == 'T')) ++P;
  }
  if (Ok && *P) {
    Ok = Num(2, H) && *P++ == ':' && Num(2, Mi) && *P++ == ':' && Num(2, S);
    if (Ok && *P == '.') {
      ++P;
      int Frac = 0, Digits = 0;
      while (*P >= '0' && *P <= '9') {
        // Only the first three digits count and the rest are skipped without rounding: ".123456"
        // gives 123 ms. The loop below fills up short fractions, so ".5" gives 500 ms.
        if (Digits < 3) Frac = Frac * 10 + (*P - '0'), ++Digits;
        ++P;
      }
      while (Digits < 3) Frac *= 10, ++Digits;
      Ms = Frac;
    }
    Ok = Ok && *P == '\0' && rtl::TryEncodeTime(H, Mi, S, Ms, Time);
  }
  if (!Ok) throw rtl::EConvertError("'" + FValue + "' is not a valid date and time");
  // A date-time value counts days, with the time as a fraction of a day. A part missing from the
  // text stays 0.
  return Date + Time;
}

bool TOEField::GetAsBoolean() const {
  if (FNull) return false;
  // The words are tried in any ASCII case before the number, since drivers may deliver either form
  // for a boolean column.
  const AnsiString U = Upper(FValue);
  if (U == "TRUE") return true;
  if (U == "FALSE") return false;
  return Numbers::StrToInt64(FValue) != 0;
}

// Only integer columns become numbers. Float, date and binary columns are handed over as their
// text or bytes, so a decimal keeps the digits the driver delivered.
rtl::Variant TOEField::GetAsVariant() const {
  if (FNull) return rtl::Variant::Null();
  switch (DataType()) {
    case rtl::ftInteger:
    case rtl::ftLargeint:
      return rtl::Variant(Numbers::StrToInt64(FValue));
    default:
      return rtl::Variant(FValue);
  }
}

void TOEField::SetVarValue(const rtl::Variant& Value) { SetValue(Value.IsNull() || Value.IsEmpty(), Value.AsString()); }

// ---- TOEQuery ------------------------------------------------------------------------

TOEQuery::~TOEQuery() {
  if (FStmt) SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
  FStmt = nullptr;
  // FHdbc is null when the connection was destroyed first, and there is then no list to leave.
  if (FHdbc) FHdbc->Unregister(this);
}

void TOEQuery::SetHdbc(THdbc* Hdbc) {
  if (FHdbc == Hdbc) return;
  // A statement handle belongs to the connection it was allocated on, so it is freed while the
  // query still has the old one.
  if (FStmt) SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
  FStmt = nullptr;
  FPrepared = false;
  if (FHdbc) FHdbc->Unregister(this);
  FHdbc = Hdbc;
  if (FHdbc) FHdbc->Register(this);
}

// Drops the line breaks at the end of the list's text. Prepare and Run both use this form, so the
// comparison that decides on a prepared execution is made between like texts.
AnsiString TOEQuery::StatementText() const {
  AnsiString T = SQL.Text();
  while (!T.empty() && (T.back() == '\n' || T.back() == '\r')) T.pop_back();
  return T;
}

void TOEQuery::Check(SQLRETURN R, std::string_view What) const {
  if (SQL_SUCCEEDED(R) || R == SQL_NO_DATA) return;
  if (R == SQL_INVALID_HANDLE) throw EODBCError(std::string("Invalid ODBC Handle (") + std::string(What) + ")", "");
  FHdbc->RaiseDiag(SQL_HANDLE_STMT, FStmt, std::string(What) + " failed");
}

void TOEQuery::CheckStatement() {
  if (!FHdbc) throw EODBCError("The query has no ODBC connection", "08003");
  if (!FHdbc->Connected()) throw EODBCError("Not connected to a data source", "08003");
  // One handle serves run after run, which is what keeps a prepared statement and its attributes
  // alive between executions.
  if (FStmt) return;
  SQLHSTMT S = nullptr;
  const SQLRETURN R = SQLAllocHandle(SQL_HANDLE_STMT, FHdbc->Handle(), &S);
  if (!SQL_SUCCEEDED(R)) FHdbc->RaiseDiag(SQL_HANDLE_DBC, FHdbc->Handle(), "Cannot allocate a statement");
  FStmt = S;
}

// SQL_CLOSE discards the pending rows but keeps the handle and its prepared statement, so the
// query can be executed again at once.
void TOEQuery::Close() {
  if (FStmt && FCursorOpen) SQLFreeStmt(FStmt, SQL_CLOSE);
  FCursorOpen = false;
  FEof = true;
}

// The setting belongs to the handle: it applies to later runs, and a handle allocated after a
// reconnect or a change of connection does not have it.
void TOEQuery::SetForwardOnlyCursorType() {
  if (FStmt)
    SQLSetStmtAttr(FStmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), SQL_IS_UINTEGER);
}

// Rewrites named parameters as the "?" markers ODBC knows and notes the names in marker order. "a
// = :id AND b = ':x'" becomes "a = ? AND b = ':x'" with the one name "id".
void TOEQuery::Prepare() {
  CheckStatement();
  Close();
  const AnsiString Text = StatementText();
  AnsiString Out;
  std::vector<AnsiString> Names;
  if (ParamCheck) {
    char Quote = 0;
    for (size_t I = 0; I < Text.size(); ++I) {
      const char C = Text[I];
      if (Quote) {
        Out += C;
        if (C == Quote) Quote = 0;  // a doubled quote closes and opens again
        continue;
      }
      if (C == '\'' || C == '"') {
        Quote = C;
        Out += C;
        continue;
      }
      auto IsNameChar = [](char Ch) {
        return (Ch >= 'a' && Ch <= 'z') || (Ch >= 'A' && Ch <= 'Z') || (Ch >= '0' && Ch <= '9') || Ch == '_';
      };
      // A colon next to another colon is plain text, so "x::int" passes unchanged: the first is
      // not followed by a name character and the second has a colon before it.
      if (C == ':' && I + 1 < Text.size() && IsNameChar(Text[I + 1]) && (I == 0 || Text[I - 1] != ':')) {
        size_t J = I + 1;
        while (J < Text.size() && IsNameChar(Text[J])) ++J;
        Names.push_back(Text.substr(I + 1, J - I - 1));
        Out += '?';
        // Stops on the last character of the name, because the loop's own increment then moves to
        // the character after it.
        I = J - 1;
        continue;
      }
      Out += C;
    }
  } else {
    Out = Text;
  }
  // Cleared before the driver is asked, so if preparing raises, the setters refuse parameters and
  // Run executes the text directly.
  FPrepared = false;
  SQLFreeStmt(FStmt, SQL_RESET_PARAMS);
  SQLRETURN R;
  if (Unicode()) {
    std::u16string W = ToWide(Out);
    R = SQLPrepareW(FStmt, W.data(), static_cast<SQLINTEGER>(W.size()));
  } else {
    if (NarrowUTF8()) Out = ToUTF8(Out);
    R = SQLPrepare(FStmt, reinterpret_cast<SQLCHAR*>(Out.data()), static_cast<SQLINTEGER>(Out.size()));
  }
  Check(R, "Prepare");
  FParamNames.clear();
  FParams.clear();
  for (const AnsiString& N : Names) {
    FParamNames.push_back(Upper(N));
    // Creates the entry without a value. A name used twice has two places in FParamNames but one
    // entry here, so setting it once fills both markers.
    FParams[Upper(N)];
  }
  // Keeps the text as written, with ":name" and not "?", because Run compares it with the current
  // SQL.
  FPreparedText = Text;
  FPrepared = true;
}

// The value is copied and kept until the next Prepare, so repeated executions need to set only the
// parameters that change.
void TOEQuery::SetParamString(std::string_view Name, std::string_view Value) {
  auto It = FParams.find(Upper(Name));
  if (!FPrepared || It == FParams.end())
    throw EODBCError("Parameter '" + std::string(Name) + "' not found", "07009");
  It->second.Set = true;
  It->second.IsInt = false;
  It->second.Text.assign(Value);
}

void TOEQuery::SetParamInteger(std::string_view Name, int32_t Value) {
  auto It = FParams.find(Upper(Name));
  if (!FPrepared || It == FParams.end())
    throw EODBCError("Parameter '" + std::string(Name) + "' not found", "07009");
  It->second.Set = true;
  It->second.IsInt = true;
  It->second.Int = Value;
}

// ODBC stores the addresses given here and reads them during SQLExecute. The buffers are therefore
// members, and they are sized for all parameters before the first is bound, since growing a vector
// later would move them.
void TOEQuery::BindParams() {
  SQLFreeStmt(FStmt, SQL_RESET_PARAMS);
  const size_t N = FParamNames.size();
  FBindText.assign(N, std::string());
  FBindWide.assign(N, std::u16string());
  FBindInt.assign(N, 0);
  FBindLen.assign(N, 0);
  for (size_t I = 0; I < N; ++I) {
    const TParam& P = FParams[FParamNames[I]];
    if (!P.Set) throw EODBCError("Parameter '" + FParamNames[I] + "' has no value", "07002");
    // ODBC numbers parameters from 1.
    const auto No = static_cast<SQLUSMALLINT>(I + 1);
    SQLRETURN R;
    if (P.IsInt) {
      FBindInt[I] = P.Int;
      FBindLen[I] = 0;
      R = SQLBindParameter(FStmt, No, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &FBindInt[I], 0, &FBindLen[I]);
    } else if (Unicode()) {
      FBindWide[I] = ToWide(P.Text);
      // The length is in bytes, not characters: "abc" gives 6.
      FBindLen[I] = static_cast<SQLLEN>(FBindWide[I].size() * sizeof(SQLWCHAR));
      // The column size is in characters and at least 1, because drivers may reject a size of 0
      // for an empty string.
      R = SQLBindParameter(FStmt, No, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                           std::max<SQLULEN>(FBindWide[I].size(), 1), 0, FBindWide[I].data(), FBindLen[I],
                           &FBindLen[I]);
    } else {
      FBindText[I] = NarrowUTF8() ? ToUTF8(P.Text) : P.Text;
      FBindLen[I] = static_cast<SQLLEN>(FBindText[I].size());
      R = SQLBindParameter(FStmt, No, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                           std::max<SQLULEN>(FBindText[I].size(), 1), 0, FBindText[I].data(), FBindLen[I],
                           &FBindLen[I]);
    }
    Check(R, "Binding parameter " + FParamNames[I]);
  }
}

// Shared path of ExecSQL and Open. The old cursor is closed and the fields are cleared first, so
// field pointers from an earlier Open must not be kept over a run.
void TOEQuery::Run(bool WithResult) {
  CheckStatement();
  Close();
  Fields.Clear();
  FRowsAffected = 0;
  FRowNo = 0;
  const AnsiString Text = StatementText();
  SQLRETURN R;
  // The prepared form is used only while the SQL text is unchanged. After an edit the new text
  // runs directly, with any ":name" in it sent to the driver as it stands.
  if (FPrepared && Text == FPreparedText) {
    BindParams();
    R = SQLExecute(FStmt);
  } else {
    FPrepared = false;
    // Bindings of an earlier prepared execution would otherwise still be attached to the handle.
    SQLFreeStmt(FStmt, SQL_RESET_PARAMS);
    if (Unicode()) {
      std::u16string W = ToWide(Text);
      R = SQLExecDirectW(FStmt, W.data(), static_cast<SQLINTEGER>(W.size()));
    } else {
      std::string A = NarrowUTF8() ? ToUTF8(Text) : Text;
      R = SQLExecDirect(FStmt, reinterpret_cast<SQLCHAR*>(A.data()), static_cast<SQLINTEGER>(A.size()));
    }
  }
  Check(R, "Executing the statement");
  // An update or delete that touches no row may return SQL_NO_DATA; the row count then stays 0 and
  // there are no columns to ask for.
  if (R != SQL_NO_DATA) {
    SQLLEN Rows = 0;
    // Drivers report -1 when the count is not known, as is common for a SELECT; it is stored as 0.
    if (SQL_SUCCEEDED(SQLRowCount(FStmt, &Rows))) FRowsAffected = Rows < 0 ? 0 : Rows;
  }
  SQLSMALLINT Cols = 0;
  if (R != SQL_NO_DATA) SQLNumResultCols(FStmt, &Cols);
  if (Cols > 0) {
    FCursorOpen = true;
    if (WithResult) {
      DescribeColumns();
      Fetch();
      return;
    }
    // ExecSQL on a statement that returns rows drops them, so that no open cursor blocks the next
    // use of the handle.
    Close();
  } else if (WithResult) {
    FEof = true;
  }
}

void TOEQuery::ExecSQL() { Run(false); }
void TOEQuery::Open() { Run(true); }

void TOEQuery::DescribeColumns() {
  SQLSMALLINT Cols = 0;
  Check(SQLNumResultCols(FStmt, &Cols), "Reading the result columns");
  // ODBC counts columns from 1 while Fields counts from 0; ReadColumn adds the 1 back. Fields must
  // be empty on entry, or the two would no longer line up.
  for (SQLSMALLINT C = 1; C <= Cols; ++C) {
    SQLSMALLINT NameLen = 0, Type = 0, Decimals = 0, Nullable = 0;
    SQLULEN Size = 0;
    std::string Name;
    if (Unicode()) {
      std::u16string W(256, u'\0');
      Check(SQLDescribeColW(FStmt, static_cast<SQLUSMALLINT>(C), W.data(), static_cast<SQLSMALLINT>(W.size()),
                            &NameLen, &Type, &Size, &Decimals, &Nullable),
            "Describing a column");
      // NameLen is the full length even when the name was cut to fit, so it is limited to the 255
      // units the buffer can hold beside the terminator.
      W.resize(std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(NameLen, 0)), W.size() - 1));
      Name = rtl::UTF8Encode(W);
    } else {
      std::string A(256, '\0');
      Check(SQLDescribeCol(FStmt, static_cast<SQLUSMALLINT>(C), reinterpret_cast<SQLCHAR*>(A.data()),
                           static_cast<SQLSMALLINT>(A.size()), &NameLen, &Type, &Size, &Decimals, &Nullable),
            "Describing a column");
      A.resize(std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(NameLen, 0)), A.size() - 1));
      Name = A;
    }
    Fields.Add(std::make_unique<TOEField>(Name, FieldTypeOf(Type), C, Type));
  }
}

// Collects a value of any length in pieces through one 4096-byte buffer. For 10000 bytes of 8-bit
// text the calls report 10000, 5905 and 1810 bytes left and add 4095, 4095 and 1810.
void TOEQuery::ReadColumn(TOEField& F, int Index) {
  const auto Col = static_cast<SQLUSMALLINT>(Index + 1);
  const bool Binary = IsBinary(F.SQLType());
  const bool Wide = !Binary && Unicode();
  const SQLSMALLINT CType = Binary ? SQL_C_BINARY : (Wide ? SQL_C_WCHAR : SQL_C_CHAR);
  // Each call fills the buffer; character data ends with a terminator that
  // takes one unit of it.
  const size_t Unit = Wide ? sizeof(SQLWCHAR) : 1;
  const size_t Term = Binary ? 0 : Unit;
  std::string Buf(4096, '\0');
  std::string Bytes;
  bool Null = false;
  while (true) {
    SQLLEN Ind = 0;
    const SQLRETURN R = SQLGetData(FStmt, Col, CType, Buf.data(), static_cast<SQLLEN>(Buf.size()), &Ind);
    // Returned once an earlier call has already delivered the whole value.
    if (R == SQL_NO_DATA) break;
    Check(R, "Reading column " + F.FieldName());
    // The null mark is a negative number, so it has to be tested before Ind is converted to an
    // unsigned size below.
    if (Ind == SQL_NULL_DATA) {
      Null = true;
      break;
    }
    size_t Got;
    // The driver may not know the total, and that mark is negative too, so it is tested before the
    // conversion. Binary data has no terminator, so exactly 4096 bytes still count as complete.
    if (Ind == SQL_NO_TOTAL || static_cast<size_t>(Ind) + Term > Buf.size())
      Got = Buf.size() - Term;  // a full buffer, more to come
    else
      Got = static_cast<size_t>(Ind);
    // Keeps whole UTF-16 units only, should the driver report an odd number of bytes.
    Got -= Got % Unit;
    Bytes.append(Buf.data(), Got);
    if (R == SQL_SUCCESS) break;  // SQL_SUCCESS_WITH_INFO: truncated, read on
  }
  if (Wide) {
    // The pieces are joined before conversion because a surrogate pair may be split between two of
    // them, and each half alone is not a character.
    std::u16string W(Bytes.size() / 2, u'\0');
    std::memcpy(W.data(), Bytes.data(), W.size() * 2);
    F.SetValue(Null, rtl::UTF8Encode(W));
  } else {
    F.SetValue(Null, std::move(Bytes));
  }
}

void TOEQuery::Fetch() {
  if (!FStmt || !FCursorOpen) {
    FEof = true;
    return;
  }
  const SQLRETURN R = SQLFetch(FStmt);
  if (R == SQL_NO_DATA) {
    FEof = true;
    // The fields themselves stay after the last row, so names and types can still be asked for.
    for (int I = 0; I < Fields.Count(); ++I) static_cast<TOEField*>(Fields.Fields(I))->SetValue(true, "");
    return;
  }
  Check(R, "Fetching a row");
  FEof = false;
  // Rows count from 1, so FRowNo is 1 after an Open that found a row. MoveBy relies on this.
  ++FRowNo;
  // Columns are read from left to right, the order many drivers demand of SQLGetData.
  for (int I = 0; I < Fields.Count(); ++I) ReadColumn(*static_cast<TOEField*>(Fields.Fields(I)), I);
}

void TOEQuery::Next() {
  if (FEof) return;
  Fetch();
}

void TOEQuery::MoveBy(int Distance) {
  if (Distance >= 0) {
    for (int I = 0; I < Distance && !FEof; ++I) Fetch();
    return;
  }
  // From row 5, a distance of -2 gives row 3: Open reads row 1 and the loop fetches two more. A
  // distance of -10 is held at row 1.
  const int Target = std::max(1, FRowNo + Distance);
  // Executes the statement again, so any side effects repeat and the rows may differ if the data
  // has changed meanwhile.
  Open();
  for (int I = 1; I < Target && !FEof; ++I) Fetch();
}

}  // namespace odbcdb
