/*
 * Runs SQL through the bound client library and serves a stored result as fixed-size records.
 * TMySQLDatabase owns the connection handle and tracks its multi-statement mode; TMySQLDataset
 * borrows that handle through FMySQL(). Opening sends the statement, stores its result, and
 * derives field definitions and column sizes from it; GetRecord then copies rows into buffers that
 * GetFieldData reads back. The writer and the reader both walk FColumnSizes, so the record layout
 * has to change in both together. Failures leave as exceptions, while FStatementSent and
 * FBatchDone tell a caller how far the work had got.
 */
#include "db/mysqldb.h"

#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SocketState.h"

namespace mysqldb {

using namespace mysql41;

namespace {
// Applied after the port has been split off, and to a socket path as well, since both arrive in
// the host field.
constexpr size_t kMaxHostLength = 255;
/// The client library's number for "Server has gone away".
constexpr int kServerGoneError = 2006;

/// One reading of a statement text for `StatementJoinable`. Backslashes
/// escape the next byte inside '...' when SingleEscapes, inside "..." when
/// DoubleEscapes. True when the text is clean (see `StatementJoinable`);
/// BackslashQuoted is set when a backslash stood inside quotes.
bool ReadsAsOneStatement(std::string_view Text, bool SingleEscapes, bool DoubleEscapes, bool& BackslashQuoted) {
  // Holds the quote character that is open, or 0 outside quotes.
  char Quote = 0;
  // Stays false for a text of blanks alone, which is then refused because it would not count as a
  // statement in a batch.
  bool Content = false;
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    // DoQuery sends a text up to its first zero byte but ExecBatch sends the full size, so a text
    // with such a byte would mean different things in the two.
    if (C == '\0') return false;
    const bool Next = I + 1 < Text.size();
    if (Quote) {
      // A backslash inside backticks is an ordinary character in each mode and so does not call
      // for further readings.
      if (C == '\\' && Quote != '`') {
        BackslashQuoted = true;
        if ((Quote == '\'' && SingleEscapes) || (Quote == '"' && DoubleEscapes)) {
          if (!Next) return false;
          // The skip below would jump over the check at the top of the loop, so an escaped zero
          // byte is looked for here.
          if (Text[I + 1] == '\0') return false;
          ++I;
        }
      } else if (C == Quote) {
        if (Next && Text[I + 1] == Quote)
          ++I;  // a doubled quote stands for itself
        else
          Quote = 0;
      }
      continue;
    }
    switch (C) {
      case '\'':
      case '"':
      case '`': Quote = C; Content = true; break;
      case ';':
      // Comments are refused along with ";": in a batch, a comment left open could swallow the
      // statements joined after it.
      case '#': return false;
      case '-':
        // Refuses "--" even without a blank after it, so a text such as 5--3 is turned down too.
        // That costs a joined send, not a wrong one.
        if (Next && Text[I + 1] == '-') return false;
        Content = true;
        break;
      case '/':
        if (Next && Text[I + 1] == '*') return false;
        Content = true;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case '\f':
      case '\v': break;
      default: Content = true;
    }
  }
  // A quote still open at the end would run on into the next statement of the batch.
  return Quote == 0 && Content;
}

bool LogMaintenance() { return ErrorLogUnit::GetSQLLogType() == ErrorLogUnit::SQLLogMaintenance; }

/// The text before the first ":" of Source (all of it without one); Port
/// receives the number after that ":" (0 when absent or not a number).
AnsiString AddressWithoutPort(const AnsiString& Source, unsigned& Port) {
  // "db:3307" gives "db" and 3307, while "db:70000" gives "db" and 0 because the number is out of
  // range. Port 0 lets the client library pick its default.
  const size_t P = Source.find(':');
  Port = 0;
  if (P == AnsiString::npos) return Source;
  const int32_t N = Numbers::StrToNum(Source.substr(P + 1));
  Port = N > 0 && N <= 65535 ? static_cast<unsigned>(N) : 0;
  return Source.substr(0, P);
}

/// StrToInt of Count bytes at Index (1-based); EConvertError for bad text.
int Part(const AnsiString& S, int Index, int Count) { return static_cast<int>(rtl::StrToInt(rtl::Copy(S, Index, Count))); }

// Reads fixed positions of "2024-03-15": the year at 1, the month at 6, the day at 9; the
// separators are not looked at. A zero in any part, as in MySQL's "0000-00-00", gives 0 instead of
// an error, since no such date can be encoded.
rtl::TDateTime DatePart(const AnsiString& S) {
  const int Y = Part(S, 1, 4), M = Part(S, 6, 2), D = Part(S, 9, 2);
  if (Y == 0 || M == 0 || D == 0) return 0;
  rtl::TDateTime R = 0;
  if (!rtl::TryEncodeDate(Y, M, D, R)) throw rtl::EConvertError("Invalid argument to date encode");
  return R;
}

// With Start 12, "2024-03-15 10:20:30" is read at 12, 15 and 18. Anything after the seconds, such
// as a fraction, is ignored.
rtl::TDateTime TimePart(const AnsiString& S, int Start) {
  rtl::TDateTime R = 0;
  if (!rtl::TryEncodeTime(Part(S, Start, 2), Part(S, Start + 3, 2), Part(S, Start + 6, 2), 0, R))
    throw rtl::EConvertError("Invalid argument to time encode");
  return R;
}

// The bookmark sits right behind the column bytes. It is copied bytewise because the null flags
// make RecordSize any number, so the address need not be aligned for an int32_t.
void PutBookmark(rtl::TRecordBuffer Buffer, int RecordSize, const TMySQLDatasetBookmark& B) {
  std::memcpy(Buffer + RecordSize, &B.BookmarkData, 4);
  std::memcpy(Buffer + RecordSize + 4, &B.BookmarkFlag, 1);
}

TMySQLDatasetBookmark GetBookmark(rtl::TRecordBuffer Buffer, int RecordSize) {
  TMySQLDatasetBookmark B{};
  std::memcpy(&B.BookmarkData, Buffer + RecordSize, 4);
  std::memcpy(&B.BookmarkFlag, Buffer + RecordSize + 4, 1);
  return B;
}
}  // namespace

// The text must read as one statement under each quoting mode the server may be in. Take the five
// characters 'a\'' as a sample: with escapes the backslash covers the second quote and the third
// closes the string, but without them the last two form a doubled quote and the string stays open,
// so the text is refused. With no backslash inside quotes the readings cannot differ and one is
// enough.
bool StatementJoinable(std::string_view Text) {
  bool BackslashQuoted = false;
  if (!ReadsAsOneStatement(Text, true, true, BackslashQuoted)) return false;
  if (!BackslashQuoted) return true;
  // The same text read as a server in NO_BACKSLASH_ESCAPES mode reads it,
  // and as one in ANSI_QUOTES mode reads its "..." names.
  bool Ignored = false;
  return ReadsAsOneStatement(Text, false, false, Ignored) && ReadsAsOneStatement(Text, true, false, Ignored);
}

// Throws on each path, so code after a call may rely on the tested condition. The library's text
// replaces the first "%s" and is read from the handle, which must therefore still be open.
void MySQlError(MYSQL* Handle, const AnsiString& Msg, rtl::TObject*) {
  if (!Handle) throw EMySQLError(Msg);
  const char* E = mysql_error ? mysql_error(Handle) : nullptr;
  AnsiString Text = Msg;
  const size_t P = Text.find("%s");
  if (P != AnsiString::npos) Text.replace(P, 2, E ? E : "");
  throw EMySQLError(Text);
}

// ---- TDatabase -----------------------------------------------------------------

TDatabase::TDatabase(rtl::TObject*) {}
TDatabase::~TDatabase() = default;

// FConnected changes after the work is done, so an exception from connecting or disconnecting
// leaves its old value.
void TDatabase::SetConnected(bool Value) {
  if (Value)
    DoInternalConnect();
  else
    DoInternalDisConnect();
  FConnected = Value;
}

// ---- TMySQLDatabase -----------------------------------------------------------

TMySQLDatabase::TMySQLDatabase(rtl::TObject* Owner) : TDatabase(Owner) {}

// Tests the handle and not FConnected: when SelectDatabase fails, the server connection is open
// although FConnected was never set.
TMySQLDatabase::~TMySQLDatabase() {
  if (FMYSQL) DoInternalDisConnect();
  FConnected = false;
}

// Leaves FMYSQL either connected or null. The library has to be loaded before mysql_init, whose
// variable is null until then.
void TMySQLDatabase::ConnectToServer() {
  const AnsiString HostField = HostName();
  unsigned Port = 0;
  AnsiString Host = AddressWithoutPort(HostField, Port).substr(0, kMaxHostLength);
  const AnsiString User = UserName();
  const AnsiString Pass = Password();
  // The place of the password is left empty in the log line.
  if (LogMaintenance()) ErrorLogUnit::SQLLog("Mysql Internal Connect (" + HostField + "," + User + ",)");
  if (!mysql_init_library()) MySQlError(nullptr, "MySQL client library not found");
  if (!FMYSQL) FMYSQL = mysql_init(nullptr);
  if (!FMYSQL) MySQlError(nullptr, "Server connect failed: out of memory");

  AnsiString Socket;
  // A slash of either kind marks the host as the path of a Unix socket: "\run\my.sock" becomes
  // "/run/my.sock", and the host is emptied so that it is passed as null.
  if (Host.find('\\') != AnsiString::npos || Host.find('/') != AnsiString::npos) {
    Socket = Host;
    for (char& C : Socket)
      if (C == '\\') C = '/';
    Host.clear();
  }
  // The database is passed as null because SelectDatabase chooses it afterwards and reports its
  // own error. The client flags are 0, so the connection starts with multi-statement mode off, as
  // FMultiStatements says.
  if (!mysql_real_connect(FMYSQL, Host.empty() ? nullptr : Host.c_str(), User.c_str(), Pass.c_str(), nullptr, Port,
                          Socket.empty() ? nullptr : Socket.c_str(), 0)) {
    // The error text belongs to the handle, so it is copied into Msg before the handle is closed.
    const char* E = mysql_error(FMYSQL);
    const AnsiString Msg = AnsiString("Server connect failed: ") + (E ? E : "");
    // A handle whose connect failed is not used again.
    mysql_close(FMYSQL);
    FMYSQL = nullptr;
    throw EMySQLError(Msg);
  }
  const char* S = mysql_get_server_info(FMYSQL);
  FServerInfo = S ? S : "";
  const char* H = mysql_get_host_info(FMYSQL);
  FHostInfo = H ? H : "";
  const std::string CharSet = mysql_default_character_set;
  if (!CharSet.empty() && mysql_set_character_set) mysql_set_character_set(FMYSQL, CharSet.c_str());
}

// Looks at the socket without a round trip to the server. The answer is kept because the library
// has not noticed the close yet, and ErrNo has to report it in the library's place.
bool TMySQLDatabase::PeerClosed() {
  FPeerClosed = FMYSQL && mysql_get_socket && rtl::SocketPeerClosed(mysql_get_socket(FMYSQL));
  return FPeerClosed;
}

void TMySQLDatabase::SelectDatabase() {
  if (!FMYSQL) return;
  if (mysql_select_db(FMYSQL, FDatabaseName.c_str()) != 0) MySQlError(FMYSQL, "failed to select database: %s");
}

// ExecBatch calls mysql_more_results and mysql_next_result without testing them, so this should be
// asked before a batch is sent.
bool TMySQLDatabase::MultiStatementsAvailable() {
  return mysql_isinit && mysql_set_server_option && mysql_more_results && mysql_next_result;
}

// In some multi-byte sets, such as sjis or gbk, the second byte of a character can equal a
// backslash, which would mislead a scan by bytes like ReadsAsOneStatement. The sets named here do
// not have this; an unknown name counts as not keeping ASCII.
bool TMySQLDatabase::CharacterSetKeepsASCII() const {
  const char* Name = FMYSQL && mysql_character_set_name ? mysql_character_set_name(FMYSQL) : nullptr;
  if (!Name) return false;
  const std::string_view N(Name);
  return N.starts_with("utf8") || N == "latin1" || N == "ascii";
}

void TMySQLDatabase::SetMultiStatements(bool On) {
  if (!FMYSQL) MySQlError(nullptr, "Error executing query: not connected");
  // Saves the round trip when nothing changes, so batches sent in a row switch the mode once.
  if (On == FMultiStatements) return;
  if (!mysql_set_server_option) MySQlError(nullptr, "Error executing query: the client library cannot switch multi-statement mode");
  // Until the server confirmed a switch off, the mode counts as on.
  FMultiStatements = true;
  if (mysql_set_server_option(FMYSQL, On ? MYSQL_OPTION_MULTI_STATEMENTS_ON : MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0)
    MySQlError(FMYSQL, "Error executing query: %s");
  // Not reached when the switch failed. The flag then stays true, and the next DoQuery tries again
  // to turn the mode off before it sends anything.
  FMultiStatements = On;
}

// Drops an old handle first and resets the flags that described it. If SelectDatabase throws, the
// new handle stays open until the next connect, a disconnect or the destructor.
void TMySQLDatabase::DoInternalConnect() {
  if (FMYSQL) DoInternalDisConnect();
  FPeerClosed = false;
  FMultiStatements = false;
  ConnectToServer();
  SelectDatabase();
}

void TMySQLDatabase::DoInternalDisConnect() {
  if (!FMYSQL) return;
  if (LogMaintenance()) ErrorLogUnit::SQLLog("Mysql Internal Disconnect (" + HostName() + "," + UserName() + ",)");
  mysql_close(FMYSQL);
  FMYSQL = nullptr;
  FMultiStatements = false;
  FServerInfo.clear();
  FHostInfo.clear();
}

// Gives -1 without a handle. A close seen by PeerClosed takes precedence over mysql_errno, which
// would still hold the outcome of the last call.
int TMySQLDatabase::ErrNo() const {
  if (!FMYSQL) return -1;
  return FPeerClosed ? kServerGoneError : static_cast<int>(mysql_errno(FMYSQL));
}

AnsiString TMySQLDatabase::GetServerStatus() const {
  const char* S = FMYSQL ? mysql_stat(FMYSQL) : nullptr;
  return S ? AnsiString(S) : AnsiString();
}

// Needs the library to be loaded but no connection, unlike GetServerStatus.
AnsiString TMySQLDatabase::GetClientInfo() const {
  const char* S = mysql_isinit && mysql_get_client_info ? mysql_get_client_info() : nullptr;
  return S ? AnsiString(S) : AnsiString();
}

// ---- TDBDataset ------------------------------------------------------------------

void TDBDataset::CheckDatabase() {
  if (!FDatabase) throw rtl::EDatabaseError("Error database not attached");
}

// ---- TMySQLDataset: conversions ----------------------------------------------------

double TMySQLDataset::InternalStrToFloat(const AnsiString& S) {
  // Covers SQL null too, as MySQLWriteFieldData hands it over as an empty text.
  if (S.empty()) return 0;
  AnsiString T = S;
  // Turns any other character into a point, so "3,14" is read as 3.14. With a thousands separator
  // "1,234.5" becomes "1.234.5", which Val refuses, and the exception quotes the original text.
  for (char& C : T)
    if (!((C >= '0' && C <= '9') || C == '+' || C == '-' || C == 'E' || C == 'e')) C = '.';
  double V = 0;
  int Code = 0;
  rtl::Val(T, V, Code);
  if (Code != 0) throw rtl::EConvertError("'" + S + "' is not a valid floating point value");
  return V;
}

rtl::TDateTime TMySQLDataset::InternalStrToDate(const AnsiString& S) { return S.empty() ? 0 : DatePart(S); }

rtl::TDateTime TMySQLDataset::InternalStrToTime(const AnsiString& S) { return S.empty() ? 0 : TimePart(S, 1); }

// The two parts add up because a TDateTime holds days in its whole part and the time of day in its
// fraction. A zero date thus leaves the time alone.
rtl::TDateTime TMySQLDataset::InternalStrToDateTime(const AnsiString& S) {
  return S.empty() ? 0 : DatePart(S) + TimePart(S, 12);
}

// The types sent to ftUnknown, YEAR among them, get no field definition and no bytes in the
// record. A type added here also needs a case in MySQLDataSize, MySQLWriteFieldData and
// GetFieldData if the defaults there do not fit it.
rtl::TFieldType TMySQLDataset::MySQLFieldToFieldType(const MYSQL_FIELD& F) {
  switch (F.type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return rtl::ftFloat;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24: return (F.flags & UNSIGNED_FLAG) ? rtl::ftLongWord : rtl::ftInteger;
    // Servers report every DECIMAL column as NEWDECIMAL: one with a fraction
    // is read as a float so that its decimals are kept.
    case MYSQL_TYPE_NEWDECIMAL: return F.decimals > 0 ? rtl::ftFloat : rtl::ftLargeint;
    case MYSQL_TYPE_LONGLONG: return rtl::ftLargeint;
    case MYSQL_TYPE_DATE: return rtl::ftDate;
    case MYSQL_TYPE_TIME: return rtl::ftTime;
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME: return rtl::ftDateTime;
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING: return rtl::ftString;
    default: return rtl::ftUnknown;
  }
}

// A string column takes its longest value plus a terminator: with "hello" as the longest, 6 bytes.
// The library fills max_length while it stores a result, so this relies on DoGetResult using
// mysql_store_result. Dates and times get 8 bytes although 4 are used.
int64_t TMySQLDataset::MySQLDataSize(const MYSQL_FIELD& F) {
  switch (MySQLFieldToFieldType(F)) {
    case rtl::ftString: return static_cast<int64_t>(F.max_length) + 1;
    case rtl::ftInteger:
    case rtl::ftLongWord: return 4;
    case rtl::ftUnknown: return 0;
    default: return 8;
  }
}

// Dest must have the room MySQLDataSize gives for F. A null Data is written as an empty value
// here; the caller marks it as null in the flag byte.
void TMySQLDataset::MySQLWriteFieldData(const MYSQL_FIELD& F, const char* Data, unsigned long Len, char* Dest) {
  const AnsiString Text = Data ? AnsiString(Data, Len) : AnsiString();
  switch (MySQLFieldToFieldType(F)) {
    case rtl::ftFloat: {
      const double V = InternalStrToFloat(Text);
      std::memcpy(Dest, &V, 8);
      break;
    }
    case rtl::ftInteger:
    case rtl::ftLongWord: {
      const int32_t V = Numbers::StrToNum(Text, (F.flags & UNSIGNED_FLAG) != 0);
      std::memcpy(Dest, &V, 4);
      break;
    }
    case rtl::ftLargeint: {
      const int64_t V = Numbers::StrToInt64(Text);
      std::memcpy(Dest, &V, 8);
      break;
    }
    case rtl::ftDate: {
      const int32_t V = rtl::DateTimeToNativeDate(InternalStrToDate(Text));
      std::memcpy(Dest, &V, 4);
      break;
    }
    case rtl::ftTime: {
      const int32_t V = rtl::DateTimeToNativeTime(InternalStrToTime(Text));
      std::memcpy(Dest, &V, 4);
      break;
    }
    case rtl::ftDateTime: {
      const double V = rtl::DateTimeToNativeDateTime(InternalStrToDateTime(Text));
      std::memcpy(Dest, &V, 8);
      break;
    }
    case rtl::ftString: {
      // Cut to max_length so that the terminator still falls inside the column's bytes.
      const size_t N = Len < F.max_length ? Len : F.max_length;
      if (Data && N) std::memcpy(Dest, Data, N);
      Dest[N] = '\0';
      break;
    }
    default: break;
  }
}

// ---- TMySQLDataset -----------------------------------------------------------------

TMySQLDataset::TMySQLDataset(rtl::TObject*) {}

// DoClose does nothing when no result is held any more.
TMySQLDataset::~TMySQLDataset() { CloseCursor(); DoClose(); }

MYSQL* TMySQLDataset::FMySQL() const { return FDatabase ? FDatabase->Handle() : nullptr; }

// The old definitions describe the columns of the previous statement.
void TMySQLDataset::SetSQL(const AnsiStringsUnit::TAnsiStrings& Value) {
  FSQL.Assign(Value);
  FieldDefs().clear();
}

// FStatementSent is false for a failure up to and including the send, and true once only the
// answer can fail. A caller may repeat the statement without doubt in the first case, but not in
// the second.
void TMySQLDataset::DoQuery() {
  FStatementSent = false;
  MYSQL* H = FMySQL();
  if (!H) throw EMySQLError("Error executing query: not connected");
  // The text is sent and its answer read in two steps, so that a caller can
  // tell a statement that never reached the server from one that may have
  // run when the connection breaks.
  if (FDatabase->PeerClosed())
    throw EMySQLError("Error executing query: Server has gone away (closed by the server before the statement was sent)");
  // A single statement never runs in multi-statement mode: a fault in the
  // escaping of its values could otherwise add a statement of its own.
  if (FDatabase->MultiStatements()) FDatabase->SetMultiStatements(false);
  const AnsiString Text = FSQL.Text();
  if (mysql_send_query(H, Text.c_str(), static_cast<unsigned long>(std::strlen(Text.c_str()))) != 0)
    MySQlError(H, "Error executing query: %s");
  FStatementSent = true;
  if (mysql_read_query_result(H) != 0) MySQlError(H, "Error executing query: %s");
  FAffectedRows = static_cast<int64_t>(mysql_affected_rows(H));
  FLastInsertID = static_cast<int64_t>(mysql_insert_id(H));
}

// Sends the statements in one packet and reads their answers in order. The server stops at the
// first statement that fails, so if the second of three fails, the exception leaves with
// FBatchDone at 1 and the third has not run. Multi-statement mode stays on afterwards, and the
// next DoQuery turns it off.
void TMySQLDataset::ExecBatch(const std::vector<AnsiString>& Statements) {
  FStatementSent = false;
  FBatchDone = 0;
  CheckDatabase();
  MYSQL* H = FMySQL();
  if (!H) throw EMySQLError("Error executing query: not connected");
  if (FDatabase->PeerClosed())
    throw EMySQLError("Error executing query: Server has gone away (closed by the server before the statement was sent)");
  // Each statement as a single one sends it (its text and a line break),
  // the next one after a ";".
  size_t Size = 0;
  // Three extra bytes for each statement leave room for the ";" and a line break of up to two. The
  // sum is used for reserve alone, so it need not be exact.
  for (const AnsiString& S : Statements) Size += S.size() + 3;
  AnsiString Text;
  Text.reserve(Size);
  for (const AnsiString& S : Statements) {
    if (!Text.empty()) Text += ';';
    Text += S;
    Text += AnsiStringsUnit::sLineBreak;
  }
  FDatabase->SetMultiStatements(true);
  if (mysql_send_query(H, Text.data(), static_cast<unsigned long>(Text.size())) != 0)
    MySQlError(H, "Error executing query: %s");
  FStatementSent = true;
  int Status = mysql_read_query_result(H);
  for (;;) {
    if (Status != 0) MySQlError(H, "Error executing query: %s");
    // Rows have to be fetched and freed before mysql_next_result, or the library reports commands
    // out of sync.
    if (mysql_field_count && mysql_field_count(H) > 0) {
      if (MYSQL_RES* R = mysql_store_result(H)) mysql_free_result(R);
    }
    // Overwritten for each statement, so after the batch both values are those of the last one.
    FAffectedRows = static_cast<int64_t>(mysql_affected_rows(H));
    FLastInsertID = static_cast<int64_t>(mysql_insert_id(H));
    ++FBatchDone;
    if (!mysql_more_results(H)) break;
    Status = mysql_next_result(H);
    // -1 means no result is left; a positive status goes back to the top of the loop and throws
    // there.
    if (Status == -1) break;
  }
  // The counts differ if an entry held more than one statement or if the server answered fewer.
  if (FBatchDone != Statements.size())
    throw EMySQLError("Error executing query: the server ran " + rtl::IntToStr(static_cast<int64_t>(FBatchDone)) +
                      " of " + rtl::IntToStr(static_cast<int64_t>(Statements.size())) + " statements");
}

// Fetches the whole result to the client, which the row count, the seeks in GetRecord and
// max_length all depend on.
void TMySQLDataset::DoGetResult() {
  MYSQL* H = FMySQL();
  FMYSQLRES = mysql_store_result(H);
  // Also taken for a statement that returns no result set, such as an UPDATE, so opening one ends
  // in this exception.
  if (!FMYSQLRES) MySQlError(H, "Error getting result set: %s");
  // For a SELECT the count is known once the rows are stored, so the value DoQuery took is
  // replaced.
  FAffectedRows = static_cast<int64_t>(mysql_affected_rows(H));
}

void TMySQLDataset::DoClose() {
  if (FMYSQLRES) mysql_free_result(FMYSQLRES);
  FMYSQLRES = nullptr;
}

void TMySQLDataset::ExecSQL() {
  CheckDatabase();
  DoQuery();
  // A statement that answers with rows would leave them pending and block
  // the connection's next statement: read and drop them.
  MYSQL* H = FMySQL();
  if (mysql_field_count && mysql_field_count(H) > 0) {
    if (MYSQL_RES* R = mysql_store_result(H)) mysql_free_result(R);
  }
  // Frees a result still held from an earlier open.
  DoClose();
}

void TMySQLDataset::InternalOpen() {
  CheckDatabase();
  DoQuery();
  DoGetResult();
  // -1 stands for the place before the first row. With both at -1, the first gmNext moves to row
  // 0, which equals FLastGetRecord + 1, and reads without a seek.
  FCurrentRecord = -1;
  FLastGetRecord = -1;
  InternalInitFieldDefs();
  DestroyFields();
  CreateFields();
  // Has to follow DoGetResult and come before any buffer is allocated, since it sets FBufferSize.
  CalculateSizes();
}

void TMySQLDataset::InternalInitFieldDefs() {
  // Stops a nested call, which would otherwise run the statement again.
  if (FLoadingFieldDefs) return;
  FLoadingFieldDefs = true;
  // Without an open result the statement is really executed just to learn its columns, including
  // any effect it has on the data.
  const bool Temporary = FMYSQLRES == nullptr;
  try {
    if (Temporary) {
      CheckDatabase();
      DoQuery();
      DoGetResult();
    }
    FieldDefs().clear();
    const unsigned N = mysql_num_fields(FMYSQLRES);
    for (unsigned i = 0; i < N; ++i) {
      const MYSQL_FIELD* F = mysql_fetch_field_direct(FMYSQLRES, i);
      if (!F) continue;
      const rtl::TFieldType T = MySQLFieldToFieldType(*F);
      if (T == rtl::ftUnknown) continue;
      rtl::TFieldDef D;
      D.Name = F->name ? F->name : "";
      D.DataType = T;
      D.Size = T == rtl::ftString ? static_cast<int>(MySQLDataSize(*F)) : 0;
      // Counts the columns of the result, not the definitions: if the second of three is of an
      // unknown type, the numbers are 1 and 3.
      D.FieldNo = static_cast<int>(i) + 1;
      FieldDefs().push_back(D);
    }
  } catch (...) {
    // The flag is lowered before the exception goes on; left set, it would turn each later call
    // into a no-op.
    if (Temporary) DoClose();
    FLoadingFieldDefs = false;
    throw;
  }
  if (Temporary) DoClose();
  FLoadingFieldDefs = false;
}

// Lays out the record as column bytes plus one flag byte each. An INT and a string whose longest
// value has 5 characters take 4 + 1 and 6 + 1 bytes, so FRecordSize is 12 and the bookmark starts
// at offset 12. An unknown column is kept as size 0 so that the index still matches the library's
// column number.
void TMySQLDataset::CalculateSizes() {
  FColumnSizes.clear();
  int64_t Sum = 0;
  const unsigned N = FMYSQLRES ? mysql_num_fields(FMYSQLRES) : 0;
  for (unsigned i = 0; i < N; ++i) {
    const MYSQL_FIELD* F = mysql_fetch_field_direct(FMYSQLRES, i);
    const int64_t Size = F ? MySQLDataSize(*F) : 0;
    FColumnSizes.push_back(Size);
    // A flag byte after each column's bytes tells a null from an empty value.
    Sum += Size > 0 ? Size + 1 : 0;
    // Checked after each column, with a 64-bit sum, so that very long text columns cannot overflow
    // the int sizes set below.
    if (Sum > MaxRecordSize - static_cast<int64_t>(sizeof(TMySQLDatasetBookmark)))
      throw EMySQLError("SQL Record size too high (" + rtl::IntToStr(Sum) + ")! (Max. is 65535)");
  }
  FRecordSize = static_cast<int>(Sum);
  FBufferSize = FRecordSize + static_cast<int>(sizeof(TMySQLDatasetBookmark));
}

rtl::TRecordBuffer TMySQLDataset::AllocRecordBuffer() {
  rtl::TRecordBuffer B = new char[static_cast<size_t>(FBufferSize)];
  // A zero flag byte means null, so a fresh buffer reads as a row of nulls.
  std::memset(B, 0, static_cast<size_t>(FBufferSize));
  return B;
}

void TMySQLDataset::FreeRecordBuffer(rtl::TRecordBuffer& Buffer) {
  delete[] Buffer;
  Buffer = nullptr;
}

void TMySQLDataset::GetBookmarkData(rtl::TRecordBuffer Buffer, void* Data) {
  // The bookmark is the zero-based row index, in 4 bytes.
  const int32_t N = GetBookmark(Buffer, FRecordSize).BookmarkData;
  std::memcpy(Data, &N, 4);
}

rtl::TBookmarkFlag TMySQLDataset::GetBookmarkFlag(rtl::TRecordBuffer Buffer) {
  return static_cast<rtl::TBookmarkFlag>(GetBookmark(Buffer, FRecordSize).BookmarkFlag);
}

void TMySQLDataset::SetBookmarkFlag(rtl::TRecordBuffer Buffer, rtl::TBookmarkFlag Value) {
  // Reads the whole bookmark back first so that the row index survives a change of the flag.
  TMySQLDatasetBookmark B = GetBookmark(Buffer, FRecordSize);
  B.BookmarkFlag = Value;
  PutBookmark(Buffer, FRecordSize, B);
}

void TMySQLDataset::SetBookmarkData(rtl::TRecordBuffer Buffer, const void* Data) {
  TMySQLDatasetBookmark B = GetBookmark(Buffer, FRecordSize);
  std::memcpy(&B.BookmarkData, Data, 4);
  PutBookmark(Buffer, FRecordSize, B);
}

// Moves the position without reading or checking it; GetRecord with gmCurrent tests the range and
// loads the row.
void TMySQLDataset::InternalGotoBookmark(void* Bookmark) {
  int32_t N;
  std::memcpy(&N, Bookmark, 4);
  FCurrentRecord = N;
}

void TMySQLDataset::InternalSetToRecord(rtl::TRecordBuffer Buffer) {
  FCurrentRecord = GetBookmark(Buffer, FRecordSize).BookmarkData;
}

void TMySQLDataset::InternalInitRecord(rtl::TRecordBuffer Buffer) {
  // Clears the columns and their flags but leaves the bookmark behind them as it was.
  std::memset(Buffer, 0, static_cast<size_t>(FRecordSize));
}

// One past the last row, so that a following gmPrior lands on it: with 5 rows the position is 5
// and then 4.
void TMySQLDataset::InternalLast() { FCurrentRecord = GetRecordCount(); }

int TMySQLDataset::GetRecordCount() {
  return FMYSQLRES ? static_cast<int>(mysql_num_rows(FMYSQLRES)) : 0;
}

int TMySQLDataset::GetRecNo() {
  // Before the first row, a result with rows reports 1 rather than 0.
  if (FCurrentRecord < 0) return GetRecordCount() > 0 ? 1 : 0;
  return FCurrentRecord + 1;
}

void TMySQLDataset::SetRecNo(int Value) {
  // A number outside 1 to the row count is ignored without an error.
  if (Value < 1 || Value > GetRecordCount()) return;
  FCurrentRecord = Value - 1;
  Resync();
}

// Moves FCurrentRecord as asked, then loads that row and stamps its bookmark. An empty result
// gives grEOF for each mode, gmPrior included.
rtl::TGetResult TMySQLDataset::GetRecord(rtl::TRecordBuffer Buffer, rtl::TGetMode GetMode, bool DoCheck) {
  const int Rows = GetRecordCount();
  if (Rows <= 0) return rtl::grEOF;
  rtl::TGetResult R = rtl::grOK;
  switch (GetMode) {
    case rtl::gmCurrent:
      if (FCurrentRecord < 0 || FCurrentRecord >= Rows) R = rtl::grError;
      break;
    case rtl::gmNext:
      // At the end the position stays on the last row, so a later gmPrior returns the row before
      // it.
      if (FCurrentRecord < Rows - 1) ++FCurrentRecord; else R = rtl::grEOF;
      break;
    case rtl::gmPrior:
      if (FCurrentRecord <= 0) {
        // Puts the position before the first row, so that the next gmNext returns row 0 again.
        FCurrentRecord = -1;
        R = rtl::grBOF;
      } else {
        --FCurrentRecord;
      }
      break;
  }
  if (R == rtl::grOK) {
    // Moving forward one row reads on; any other move seeks first.
    if (FCurrentRecord != FLastGetRecord + 1) mysql_data_seek(FMYSQLRES, static_cast<my_ulonglong>(FCurrentRecord));
    LoadBufferFromData(Buffer);
    // Must match the library's own row cursor, which the fetch has just moved on by one. Reading
    // row 4 twice compares 4 with 5 and seeks, as it has to.
    FLastGetRecord = FCurrentRecord;
    PutBookmark(Buffer, FRecordSize, {FCurrentRecord, static_cast<uint8_t>(rtl::bfCurrent)});
  } else if (R == rtl::grError && DoCheck) {
    throw rtl::EDatabaseError("No data for record");
  }
  return R;
}

void TMySQLDataset::LoadBufferFromData(rtl::TRecordBuffer Buffer) {
  MYSQL_ROW Row = mysql_fetch_row(FMYSQLRES);
  unsigned long* Lengths = Row ? mysql_fetch_lengths(FMYSQLRES) : nullptr;
  // FLastGetRecord becomes -2 on failure because -2 + 1 is -1, which no row index equals.
  if (!Row || !Lengths) {
    // The next read must seek again.
    FLastGetRecord = -2;
    MySQlError(FMySQL(), "Error fetching row data: %s");
  }
  size_t Offset = 0;
  for (size_t i = 0; i < FColumnSizes.size(); ++i) {
    if (FColumnSizes[i] > 0) {
      const MYSQL_FIELD* F = mysql_fetch_field_direct(FMYSQLRES, static_cast<unsigned>(i));
      MySQLWriteFieldData(*F, Row[i], Lengths[i], Buffer + Offset);
      // Written apart from the value, since a null and an empty string leave the same column
      // bytes.
      Buffer[Offset + static_cast<size_t>(FColumnSizes[i])] = Row[i] ? 1 : 0;
      Offset += static_cast<size_t>(FColumnSizes[i]) + 1;
    }
  }
}

// Finds the column by name and adds up the sizes before it, just as LoadBufferFromData laid them
// out; of two columns with one name the first is used. False means null, no such column or no
// active record. For a string, Buffer needs one byte more than the column size, because a
// terminator is added behind the copied bytes.
bool TMySQLDataset::GetFieldData(const rtl::TField* Field, void* Buffer) {
  const rtl::TRecordBuffer Rec = ActiveBuffer();
  if (!Rec || !Field || !FMYSQLRES) return false;
  size_t Offset = 0;
  for (size_t i = 0; i < FColumnSizes.size(); ++i) {
    const MYSQL_FIELD* F = mysql_fetch_field_direct(FMYSQLRES, static_cast<unsigned>(i));
    if (FColumnSizes[i] > 0 && F && F->name && Field->FieldName() == F->name) {
      const char* Src = Rec + Offset;
      const size_t N = static_cast<size_t>(FColumnSizes[i]);
      if (Src[N] == 0) return false;  // SQL null
      switch (Field->DataType()) {
        case rtl::ftString: {
          std::memcpy(Buffer, Src, N);
          static_cast<char*>(Buffer)[N] = '\0';
          return true;
        }
        case rtl::ftInteger:
        case rtl::ftLongWord:
        case rtl::ftDate:
        case rtl::ftTime: std::memcpy(Buffer, Src, 4); return true;
        default: std::memcpy(Buffer, Src, 8); return true;
      }
    }
    if (FColumnSizes[i] > 0) Offset += static_cast<size_t>(FColumnSizes[i]) + 1;
  }
  return false;
}

void TMySQLDataset::InternalClose() {
  // With the position reset and the result freed, GetRecordCount gives 0 and GetRecord answers
  // grEOF until the next open.
  FCurrentRecord = -1;
  DoClose();
  DestroyFields();
}

}  // namespace mysqldb
