/*
 * Gives callers one connection class and one query class over MySQL, SQLite, Firebird and ODBC
 * back ends, with Oracle as a driver value that has no back end of its own. A connection string is
 * split into a main and a backup half; the chosen half is copied into a back-end object, which is
 * connected later by Open. A query makes its matching statement object on first use, rewrites the
 * SQL for the database type, runs it and then serves rows and fields. When a statement meets a
 * lost connection, the query reopens it and either repeats the statement or reports the loss,
 * depending on transaction state and on whether the statement may already have changed data. The
 * query cache lends out queries that own their connections, keeps them open for reuse, and guards
 * its two containers with one lock. One-call helpers and a small key/value table are built on top
 * of the query class.
 */
#include "db/DBInterface.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "db/QueryBuilderUnit.h"
#include "db/fbdb.h"
#include "db/mysqldb.h"
#include "db/odbcdb.h"
#include "db/sqlitedb.h"
#include "platform/rtl/DB.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Ticks.h"


namespace DBInterface {

using namespace DBTypes;
using ErrorLogUnit::GetSQLLogType;
using ErrorLogUnit::SQLLog;
using StringUnit::SafeFormat;

namespace {

bool LogMaintenance() { return GetSQLLogType() == ErrorLogUnit::SQLLogMaintenance; }

// Statement texts and bound values are logged at two settings, whereas connection and cache events
// ask LogMaintenance and so appear at the maintenance setting alone.
bool LogStatements() {
  const int T = GetSQLLogType();
  return T == ErrorLogUnit::SQLLogEverything || T == ErrorLogUnit::SQLLogMaintenance;
}

void LogSQL(std::string_view Fmt, rtl::TVarRecs Args) { SQLLog(SafeFormat(Fmt, Args)); }

// Each of these casts gives null both for a null object and for an object of another class, so
// callers use them as a type test as well as a conversion.
mysqldb::TMySQLDatabase* AsMySQLDatabase(rtl::TObject* O) { return dynamic_cast<mysqldb::TMySQLDatabase*>(O); }
sqlitedb::TSQLiteDatabase* AsSQLiteDatabase(rtl::TObject* O) { return dynamic_cast<sqlitedb::TSQLiteDatabase*>(O); }
mysqldb::TMySQLDataset* AsMySQLDataset(rtl::TObject* O) { return dynamic_cast<mysqldb::TMySQLDataset*>(O); }
sqlitedb::TSQLiteQuery* AsSQLiteQuery(rtl::TObject* O) { return dynamic_cast<sqlitedb::TSQLiteQuery*>(O); }
odbcdb::THdbc* AsHdbc(rtl::TObject* O) { return dynamic_cast<odbcdb::THdbc*>(O); }
odbcdb::TOEQuery* AsOEQuery(rtl::TObject* O) { return dynamic_cast<odbcdb::TOEQuery*>(O); }
fbdb::TFireBirdDatabase* AsFireBirdDatabase(rtl::TObject* O) { return dynamic_cast<fbdb::TFireBirdDatabase*>(O); }
fbdb::TFireBirdQuery* AsFireBirdQuery(rtl::TObject* O) { return dynamic_cast<fbdb::TFireBirdQuery*>(O); }
bool IsODBC(TDBDriver D) { return D == dbdODBC || D == dbdUnicodeODBC; }

const char* DriverName(TDBDriver Driver) {
  switch (Driver) {
    case dbdODBC: return "ODBC";
    case dbdUnicodeODBC: return "Unicode ODBC";
    case dbdFireBird: return "Firebird";
    case dbdMySQL: return "MySQL";
    case dbdSQLite: return "SQLite";
    case dbdOracle: return "Oracle";
  }
  return "unknown";
}

// Reached when DBDriver and the class of the existing back-end object disagree. That can happen
// because SetConnectionString may change the driver but keeps a back end that was already made.
[[noreturn]] void RaiseMismatch(TDBDriver Driver) {
  throw EDBBackEndNotAvailable(std::string("The connection has no ") + DriverName(Driver) +
                               " back end (its driver was changed after the back end was made)");
}

// Empty fields are kept so that positions stay meaningful: "a;;c" gives three fields, the second
// one empty. Empty input still gives one empty field, so the result has at least one entry.
std::vector<AnsiString> SplitFields(std::string_view Half) {
  std::vector<AnsiString> Fields;
  size_t Start = 0;
  while (true) {
    const size_t P = Half.find(';', Start);
    if (P == std::string_view::npos) {
      Fields.emplace_back(Half.substr(Start));
      break;
    }
    Fields.emplace_back(Half.substr(Start, P - Start));
    Start = P + 1;
  }
  return Fields;
}

AnsiString HideHalfPassword(std::string_view Half) {
  std::vector<AnsiString> Fields = SplitFields(Half);
  // Index 2 is the field ApplyConnectionString reads as the password. Emptying it rather than
  // removing it keeps the later fields in place: "db;user;pw;host" becomes "db;user;;host".
  if (Fields.size() > 2) Fields[2].clear();
  AnsiString R;
  for (size_t I = 0; I < Fields.size(); ++I) {
    if (I) R += ';';
    R += Fields[I];
  }
  return R;
}

AnsiString ReplaceAll(std::string_view S, std::string_view Old, std::string_view New) {
  return StringUnit::StringReplaceEx(S, Old, New, StringUnit::rfReplaceAll);
}

/// The statement text without its final line break (for logs).
AnsiString StatementForLog(const AnsiStringsUnit::TAnsiStringList& SQL) {
  AnsiString T = SQL.Text();
  while (!T.empty() && (T.back() == '\n' || T.back() == '\r')) T.pop_back();
  return T;
}

// Atomic because queries can be created on several threads at once, and the cache uses the
// identity as its key in Used. Counting starts at 1, so the 0 that GetQuery logs as its result can
// only mean that no query was returned.
std::atomic<int64_t> gNextQueryIdentity{1};

}  // namespace

// ---- Connection strings -----------------------------------------------------

void ParseConnectionString(std::string_view Connection, AnsiString& Main, AnsiString& Backup) {
  // Only the first bar divides the halves; later bars become field separators of the backup half.
  // For example "a;b|c|d" gives the main half "a;b" and the backup half "c;d". Without a bar the
  // backup is empty, which CheckBackupConn takes as having none.
  const size_t P = Connection.find('|');
  if (P == std::string_view::npos) {
    Main.assign(Connection);
    Backup.clear();
    return;
  }
  Main.assign(Connection.substr(0, P));
  Backup.assign(Connection.substr(P + 1));
  std::replace(Backup.begin(), Backup.end(), '|', ';');
}

// Index counts from 0 and the field comes back trimmed. A missing field and a blank one both give
// an empty string: for "db;user; pw " index 2 gives "pw" and index 3 gives "".
AnsiString ConnectionField(std::string_view Half, int Index) {
  if (Index < 0) return {};
  size_t Start = 0;
  for (int I = 0; I < Index; ++I) {
    const size_t P = Half.find(';', Start);
    if (P == std::string_view::npos) return {};
    Start = P + 1;
  }
  const size_t End = Half.find(';', Start);
  return rtl::Trim(Half.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
}

// The halves are masked separately because each has its own password field. An empty backup drops
// the bar, and bars inside the backup come back as semicolons, so the result is meant for logs and
// not for parsing again.
AnsiString HidePasswords(std::string_view Connection) {
  AnsiString Main, Backup;
  ParseConnectionString(Connection, Main, Backup);
  AnsiString R = HideHalfPassword(Main);
  if (!Backup.empty()) R += "|" + HideHalfPassword(Backup);
  return R;
}

// Judges from the error text alone whether the connection was lost; ExecSQL and
// ExecTransactionBatch base their reopening on it. The comparisons respect letter case, and the
// Oracle and SQL Server phrases count only for their own database type.
bool CheckFailedConn(std::string_view Msg, TDBType DBType) {
  auto Has = [Msg](std::string_view T) { return Msg.find(T) != std::string_view::npos; };
  // For ODBC errors ExecSQL puts the SQLSTATE in front of the message, which is why this code is
  // looked for at the very start and not anywhere in the text.
  if (Msg.substr(0, 2) == "08") return true;
  if (DBType == dbtOracle && (Has("ORA-03114") || Has("ORA-12170") || Has("ORA-03135"))) return true;
  if (DBType == dbtMSSQL && (Has("Cannot open database requested") || Has("Unable to read from file buffer") ||
                             Has("Fehler bei der Anmeldung") || Has("Undefinierter Fehler auf SQL Server")))
    return true;
  return Has(" connection to ") || Has(" gone away") || Has("Invalid ODBC Handle");
}

// The path is one value for the whole process. The TDBConnection constructor sets it as well, so
// the connection created last decides it for all.
void SetGlobalPath(std::string_view Path) { sqlitedb::SQLiteDefaultPath = Path; }

// ---- TDBConnection -----------------------------------------------------------

TDBConnection::TDBConnection(std::string_view BasePath, TDBType DefaultDBType) : DBType(DefaultDBType) {
  DBDetails = ProcessDBDetails(DBType);
  SetGlobalPath(BasePath);
}

TDBConnection::~TDBConnection() = default;

// Stores both halves, picks the driver, makes the back-end object if there is none yet and loads
// the main half into it. Nothing is connected here. The driver is read from the main half only, so
// the backup half runs on the same driver.
void TDBConnection::SetConnectionString(std::string_view Connection) {
  ParseConnectionString(Connection, FConnectionString, FBackupConnectionString);
  const int64_t Driver = rtl::StrToIntDef(ConnectionField(FConnectionString, 5), 0);
  // The string holds the driver as its enum value plus one, so "3" selects the driver with value
  // 2. A missing, non-numeric or out-of-range field leaves DBDriver as it was.
  if (Driver >= 1 && Driver <= kDBDriverMax + 1) DBDriver = static_cast<TDBDriver>(Driver - 1);
  // The object is made once and kept for later strings, since query objects hold pointers to it.
  // If a later string names a driver of another class, Open raises the mismatch.
  if (!ConnectionInstance) {
    switch (DBDriver) {
      case dbdMySQL: {
        auto DB = std::make_unique<mysqldb::TMySQLDatabase>();
        DB->SetKeepConnection(true);
        DB->SetLoginPrompt(false);
        ConnectionInstance = std::move(DB);
        break;
      }
      case dbdSQLite:
        ConnectionInstance = std::make_unique<sqlitedb::TSQLiteDatabase>();
        break;
      case dbdODBC:
      case dbdUnicodeODBC:
        ConnectionInstance = std::make_unique<odbcdb::THdbc>();  // never prompts for login data
        break;
      case dbdFireBird:
        ConnectionInstance = std::make_unique<fbdb::TFireBirdDatabase>();
        break;
      case dbdOracle:
        break;  // no back end
    }
  }
  ApplyConnectionString(false);
}

// Copies the fields of one half into the back-end object and records in FBackup which half is in
// use. It is called for the main half by SetConnectionString and for the other half by
// CheckBackupConn, which then opens the connection itself.
void TDBConnection::ApplyConnectionString(bool Backup) {
  FBackup = Backup;
  const AnsiString Half = ConnectionString();
  const AnsiString Database = ConnectionField(Half, 0);
  const AnsiString User = ConnectionField(Half, 1);
  const AnsiString Password = DBPassword(ConnectionField(Half, 2), false);
  const AnsiString Host = ConnectionField(Half, 3);
  const int64_t Type_ = rtl::StrToIntDef(ConnectionField(Half, 4), 0);
  // Unlike the driver number, this one is the enum value itself without an offset. Zero, missing
  // or out-of-range input keeps the present type.
  if (Type_ >= 1 && Type_ <= kDBTypeMax) DBType = static_cast<TDBType>(Type_);
  // These three drivers each reach one kind of database, so they override whatever type the string
  // names. For ODBC the field matters, because the driver alone does not tell which SQL dialect is
  // needed.
  if (DBDriver == dbdMySQL) DBType = dbtMySQL;
  if (DBDriver == dbdSQLite) DBType = dbtSQLite;
  if (DBDriver == dbdFireBird) DBType = dbtFireBird;
  // The details depend on DBType, which the lines above may have changed, so they have to be
  // worked out again after them.
  DBDetails = ProcessDBDetails(DBType);

  if (IsODBC(DBDriver)) {
    if (auto* H = AsHdbc(ConnectionInstance.get())) {
      H->UseCursorLibrary = DBDetails.ODBCCursors;
      H->DataSource = Database;
      H->UserName = User;
      H->Password = Password;
      // The object outlives a change of string, so attributes from the previous half must go
      // before the new ones are added.
      H->Attributes.Clear();
      // A question mark in the database field separates the data source name from a list of
      // attributes joined by ampersands. Without one, the whole field stays the data source name
      // set above.
      const size_t Q = Database.find('?');
      if (Q != AnsiString::npos) {
        H->DataSource = Database.substr(0, Q);
        // The attributes run up to, not including, the field's last character.
        const AnsiString List = Database.size() >= Q + 2 ? Database.substr(Q + 1, Database.size() - Q - 2) : "";
        size_t Start = 0;
        while (true) {
          const size_t Amp = List.find('&', Start);
          H->Attributes.Add(List.substr(Start, Amp == AnsiString::npos ? AnsiString::npos : Amp - Start));
          if (Amp == AnsiString::npos) break;
          Start = Amp + 1;
        }
      }
    }
  } else if (DBDriver == dbdMySQL) {
    if (auto* DB = AsMySQLDatabase(ConnectionInstance.get())) {
      DB->SetDatabaseName(Database);
      DB->SetUserName(User);
      DB->SetPassword(Password);
      DB->SetHostName(Host);
    }
  } else if (DBDriver == dbdSQLite) {
    if (auto* DB = AsSQLiteDatabase(ConnectionInstance.get())) {
      AnsiString Path = Database;
      std::replace(Path.begin(), Path.end(), '/', '\\');
      DB->Database = Path;
    }
  } else if (DBDriver == dbdFireBird) {
    if (auto* DB = AsFireBirdDatabase(ConnectionInstance.get())) {
      AnsiString Path = Database;
      std::replace(Path.begin(), Path.end(), '/', '\\');
      DB->DBName = Path;
      DB->User = User;
      DB->Password = Password;
    }
  }
}

// First allows one attempt with the other half of the connection string. CheckBackupConn calls
// back with First false, so the recursion ends after a single switch.
void TDBConnection::Open(bool First) {
  if (LogMaintenance()) LogSQL("Opening new connection (%s)", {HidePasswords(ConnectionString())});
  // The class checks stand before the try block so that a mismatch goes straight to the caller
  // instead of being treated as a failed connection that the backup might cure. They also make the
  // unchecked casts below valid.
  switch (DBDriver) {
    case dbdODBC:
    case dbdUnicodeODBC:
      if (!AsHdbc(ConnectionInstance.get())) RaiseMismatch(DBDriver);
      break;
    case dbdFireBird:
      if (!AsFireBirdDatabase(ConnectionInstance.get())) RaiseMismatch(DBDriver);
      break;
    case dbdMySQL:
      if (!AsMySQLDatabase(ConnectionInstance.get())) RaiseMismatch(DBDriver);
      break;
    case dbdSQLite:
      if (!AsSQLiteDatabase(ConnectionInstance.get())) RaiseMismatch(DBDriver);
      break;
    case dbdOracle:
      break;
  }
  try {
    if (IsODBC(DBDriver)) {
      auto* H = AsHdbc(ConnectionInstance.get());
      // Set on each open because the driver may have moved between the two ODBC variants while the
      // same connection object was kept.
      H->Unicode = DBDriver == dbdUnicodeODBC;
      H->Connect();
    } else if (DBDriver == dbdFireBird) {
      AsFireBirdDatabase(ConnectionInstance.get())->Connect();
    } else if (DBDriver == dbdMySQL)
      AsMySQLDatabase(ConnectionInstance.get())->SetConnected(true);
    else if (DBDriver == dbdSQLite) {
      auto* Lite = AsSQLiteDatabase(ConnectionInstance.get());
      // Has to be passed on before Connect, as it governs how that call treats a database that
      // does not exist yet.
      Lite->MustExist = OpenExistingOnly;
      Lite->Connect();
    }
    // ReloadNeeded measures the age of a backup connection from this moment.
    OpenTime = rtl::Now();
  } catch (...) {
    // False means there was no other half to try, so the original error goes on. If the other half
    // fails too, its error leaves this handler in place of the first one.
    if (!CheckBackupConn(First)) throw;
  }
}

// Goes by the class of the object and not by DBDriver, so a connection is still closed after the
// driver value was changed under it. Without a back end it does nothing.
void TDBConnection::Close() {
  if (!ConnectionInstance) return;
  if (LogMaintenance()) LogSQL("Closing connection (%s)", {HidePasswords(ConnectionString())});
  if (auto* H = AsHdbc(ConnectionInstance.get()))
    H->Disconnect();
  else if (auto* FB = AsFireBirdDatabase(ConnectionInstance.get()))
    FB->Disconnect();
  else if (auto* My = AsMySQLDatabase(ConnectionInstance.get()))
    My->SetConnected(false);
  else if (auto* Lite = AsSQLiteDatabase(ConnectionInstance.get()))
    Lite->Disconnect();
}

bool TDBConnection::Connected() const {
  // Asked before every statement: the driver names the one instance type
  // to try first.
  rtl::TObject* I = ConnectionInstance.get();
  if (DBDriver == dbdSQLite)
    if (auto* Lite = AsSQLiteDatabase(I)) return Lite->Connected;
  // The remaining classes are tried in turn, so the answer stays right even when the driver value
  // no longer matches the object. Without a back end the answer is false.
  if (auto* H = AsHdbc(I)) return H->Connected();
  if (auto* FB = AsFireBirdDatabase(I)) return FB->Connected();
  if (auto* My = AsMySQLDatabase(I)) return My->Connected();
  if (auto* Lite = AsSQLiteDatabase(I)) return Lite->Connected;
  return false;
}

// Switches to whichever half is not in use, in either direction, and opens it. It returns false
// when no switch is allowed or the other half is empty, true once the other half is open, and
// raises if that opening fails.
bool TDBConnection::CheckBackupConn(bool First) {
  if (!First) return false;
  // Both the half and the message are chosen here because ApplyConnectionString flips FBackup
  // further down.
  const AnsiString& Other = FBackup ? FConnectionString : FBackupConnectionString;
  const char* Msg = FBackup ? "Backup DB connection failed, trying the primary connection."
                            : "Primary DB connection failed, trying the backup connection.";
  if (Other.empty()) return false;
  if (LogMaintenance()) SQLLog(Msg);
  ErrorLogUnit::ErrorLog(Msg);
  // Drops whatever the failed attempt left behind before the object receives the settings of the
  // other half.
  Close();
  ApplyConnectionString(!FBackup);
  Open(false);
  return true;
}

// Tells GetQuery whether a pooled query can serve this connection string. It cannot if either half
// differs as text, or if it has been running on the backup for too long; the replacement starts
// with the main half again.
bool TDBConnection::ReloadNeeded(std::string_view Connection) const {
  AnsiString Main, Backup;
  ParseConnectionString(Connection, Main, Backup);
  if (Main != FConnectionString || Backup != FBackupConnectionString) {
    if (LogMaintenance())
      LogSQL("Reload is needded because (%s<>%s) or (%s<>%s)",
             {HidePasswords(Main), HidePasswords(FConnectionString), HidePasswords(Backup),
              HidePasswords(FBackupConnectionString)});
    return true;
  }
  // Date values count days, so the factor turns the difference into milliseconds: half a day gives
  // 43200000. An OpenTime of zero is left out, since measured from there any connection would look
  // far too old.
  if (FBackup && OpenTime > 0 && (rtl::Now() - OpenTime) * 86400000.0 > kBackupConnectionMaxAge) {
    if (LogMaintenance())
      LogSQL("Reload is needded because backup connection was used longer than %u ms.", {kBackupConnectionMaxAge});
    return true;
  }
  return false;
}

// Gives 1 for the single MySQL error tested here and -1 for everything else, including other
// drivers and a missing back end. Callers that need the real number use BackEndErrNo.
int TDBConnection::ErrNo() const {
  if (DBDriver != dbdMySQL) return -1;
  auto* My = AsMySQLDatabase(ConnectionInstance.get());
  return My && My->ErrNo() == 1213 ? 1 : -1;
}

int TDBConnection::BackEndErrNo() const {
  if (DBDriver != dbdMySQL) return 0;
  auto* My = AsMySQLDatabase(ConnectionInstance.get());
  return My ? My->ErrNo() : 0;
}

// Prepare and the Bind methods raise for any other pairing, including Oracle through the Unicode
// ODBC driver.
bool TDBConnection::IsPrepareSupported() const { return DBType == dbtOracle && DBDriver == dbdODBC; }

// Reads the text character by character and closes a number whenever the next expected separator
// turns up. "2024-03-05 14:07:09.250" fills the parts 2024, 3, 5, 14, 7, 9 and 250. A date alone
// leaves the time parts at zero, while an empty text fails at the date check and raises
// EConvertError.
rtl::TDateTime TDBConnection::SQLDateTimeToTDateTime(std::string_view SQLDate) const {
  static constexpr std::string_view kSeparators = "-- ::.";
  int Parts[7] = {0, 0, 0, 0, 0, 0, 0};
  size_t Index = 0;
  AnsiString Current;
  for (char C : SQLDate) {
    if (Index < kSeparators.size() && C == kSeparators[Index]) {
      Parts[Index++] = Numbers::StrToInteger(Current);
      Current.clear();
    } else {
      Current += C;
    }
  }
  // The last number has no separator after it, so it is stored here. The bound on Index keeps the
  // write inside the seven parts.
  if (!Current.empty() && Index < 7) Parts[Index] = Numbers::StrToInteger(Current);
  rtl::TDateTime Date = 0, Time = 0;
  if (!rtl::TryEncodeDate(Parts[0], Parts[1], Parts[2], Date)) throw rtl::EConvertError("Invalid argument to date encode");
  if (!rtl::TryEncodeTime(Parts[3], Parts[4], Parts[5], Parts[6], Time))
    throw rtl::EConvertError("Invalid argument to time encode");
  return Date + Time;
}

// SQL Server gets the ISO forms that it reads the same under any language setting. For 5 March
// 2024, 14:07:09.250 these are "20240305" and "2024-03-05T14:07:09.250"; the other databases get
// "2024-03-05" and "2024-03-05 14:07:09.250". Microseconds adds three digits, so milliseconds, and
// is ignored when Time is false.
AnsiString TDBConnection::TDateTimeToSQLDateTime(rtl::TDateTime Date, bool Time, bool Microseconds) const {
  if (DBType == dbtMSSQL) {
    if (!Time) return rtl::FormatDateTime("yyyymmdd", Date);
    AnsiString R = rtl::FormatDateTime("yyyy-mm-dd", Date) + "T" + rtl::FormatDateTime("hh:nn:ss", Date);
    if (Microseconds) R += "." + rtl::FormatDateTime("zzz", Date);
    return R;
  }
  if (!Time) return rtl::FormatDateTime("yyyy-mm-dd", Date);
  return rtl::FormatDateTime(Microseconds ? "yyyy-mm-dd hh:nn:ss.zzz" : "yyyy-mm-dd hh:nn:ss", Date);
}

// ---- TDBQuery ------------------------------------------------------------------

TDBQuery::TDBQuery() : FIdentity(gNextQueryIdentity++) {}

// The statement object holds a pointer to the back-end connection, so it must be destroyed before
// the connection that owns that object.
TDBQuery::~TDBQuery() {
  QueryInstance.reset();
  OwnedConnection.reset();
}

void TDBQuery::CheckConnectionSet() const {
  if (!Connection) throw rtl::Exception("The query has no connection");
}

// Makes the statement object on first need and keeps it for the life of the query. It stays null
// when the driver has no back end or the connection object is of another class; callers find that
// out through a null cast and either raise or fall back.
void TDBQuery::CheckInstance() {
  if (QueryInstance) return;
  CheckConnectionSet();
  if (IsODBC(Connection->DBDriver)) {
    if (auto* H = AsHdbc(Connection->Instance())) {
      auto Q = std::make_unique<odbcdb::TOEQuery>();
      Q->SetHdbc(H);
      QueryInstance = std::move(Q);
    }
  } else if (Connection->DBDriver == dbdFireBird) {
    if (auto* DB = AsFireBirdDatabase(Connection->Instance())) {
      auto Q = std::make_unique<fbdb::TFireBirdQuery>();
      Q->SetDatabase(DB);
      QueryInstance = std::move(Q);
    }
  } else if (Connection->DBDriver == dbdMySQL) {
    if (auto* DB = AsMySQLDatabase(Connection->Instance())) {
      auto DS = std::make_unique<mysqldb::TMySQLDataset>();
      DS->SetDatabase(DB);
      QueryInstance = std::move(DS);
    }
  } else if (Connection->DBDriver == dbdSQLite) {
    if (auto* DB = AsSQLiteDatabase(Connection->Instance())) {
      auto Q = std::make_unique<sqlitedb::TSQLiteQuery>();
      Q->Connection = DB;
      QueryInstance = std::move(Q);
    }
  }
}

// Returns the statement list of the back end itself, so a change to the list is a change to what
// will run. References must not be kept beyond the life of the statement object.
AnsiStringsUnit::TAnsiStringList& TDBQuery::GetStrings() {
  CheckInstance();
  if (auto* Q = AsSQLiteQuery(QueryInstance.get())) return Q->SQL;
  if (auto* DS = AsMySQLDataset(QueryInstance.get())) return DS->SQL();
  if (auto* Q = AsOEQuery(QueryInstance.get())) return Q->SQL;
  if (auto* Q = AsFireBirdQuery(QueryInstance.get())) return Q->SQL;
  // Without a back end the text still needs a place, so that SetSQL and the text rewriting work;
  // it is kept in the query itself.
  if (!FOwnSQL) FOwnSQL = std::make_unique<AnsiStringsUnit::TAnsiStringList>();
  return *FOwnSQL;
}

namespace {

// The statement is kept as one item so that line breaks inside its string
// literals reach the back end as they are (a list split into lines would
// join them again with CR LF).
void SetStatementText(AnsiStringsUnit::TAnsiStringList& L, const AnsiString& Text) {
  // The one item of the statement before takes the new text in its place.
  if (!Text.empty() && L.Count() == 1 && !L.Sorted() && !L.Objects(0)) {
    L.Put(0, Text);
    return;
  }
  // Empty text leaves a list of zero items. BeginTransaction, Commit and Rollback rely on this, as
  // they read a count of zero as nothing to run.
  L.Clear();
  if (!Text.empty()) L.Add(Text);
}

// The statement text without the line break the list puts after its last item.
AnsiString StatementText(const AnsiStringsUnit::TAnsiStringList& L) {
  AnsiString Text = L.Text();
  if (Text.size() >= AnsiStringsUnit::sLineBreak.size() && Text.ends_with(AnsiStringsUnit::sLineBreak))
    Text.resize(Text.size() - AnsiStringsUnit::sLineBreak.size());
  return Text;
}

}  // namespace

void TDBQuery::SetSQL(std::string_view Text) { SetStatementText(GetStrings(), AnsiString(Text)); }

void TDBQuery::ProcessOracleSQL() {
  AnsiStringsUnit::TAnsiStringList& L = GetStrings();
  const AnsiString Text = StatementText(L);
  if (Text.find("= ''") == AnsiString::npos && Text.find("<> ''") == AnsiString::npos) return;
  SetStatementText(L, ReplaceAll(ReplaceAll(Text, "= ''", "IS NULL"), "<> ''", "IS NOT NULL"));
}

// Replaces type placeholders by the words of the connected database, so one statement can serve
// them all: "name %VARCHAR%(20)" becomes "name VARCHAR2(20)" on Oracle and "name VARCHAR(20)"
// elsewhere. Once replaced, no placeholder is left, so a second pass over the same text changes
// nothing.
void TDBQuery::ProcessTypesSQL() {
  CheckConnectionSet();
  const TDBType T = Connection->DBType;
  AnsiStringsUnit::TAnsiStringList& L = GetStrings();
  AnsiString Text = StatementText(L);
  Text = ReplaceAll(Text, "%VARCHAR%", T == dbtOracle ? "VARCHAR2" : "VARCHAR");
  Text = ReplaceAll(Text, "%BIGINT%", T == dbtOracle ? "NUMBER(19)" : "BIGINT");
  // The closing percent sign is part of the pattern, so this does not touch the longer
  // %ASCII_BINARY%. The same holds for %DATETIME% and %DATETIME_DEFAULT% below.
  Text = ReplaceAll(Text, "%ASCII%", T == dbtMySQL ? "ASCII" : "");
  // An ASCII column compared byte for byte (MySQL's ASCII columns ignore
  // case otherwise).
  // (On Firebird the one-byte ASCII set, whose collation is the byte
  // order: a 510-character key of the database's UTF8 would pass the index
  // key limit, and OCTETS columns do not match the statements' text
  // literals. The paths kept there are ASCII: other bytes are stored
  // encoded.)
  Text = ReplaceAll(Text, "%ASCII_BINARY%",
                    T == dbtMySQL                              ? "ASCII BINARY"
                    : (T == dbtFireBird || T == dbtInterBase) ? "CHARACTER SET ASCII"
                                                               : "");
  Text = ReplaceAll(Text, "%DATETIME%", (T == dbtOracle || T == dbtFireBird) ? "TIMESTAMP" : "DATETIME");
  // The two spellings match the ones TDateTimeToSQLDateTime produces for SQL Server and for the
  // other databases.
  Text = ReplaceAll(Text, "%DATETIME_DEFAULT%", T == dbtMSSQL ? "1970-01-01T00:00:00" : "1970-01-01 00:00:00");
  SetStatementText(L, Text);
}

// Runs the current text once, without any reconnecting; ExecSQL adds that around it. Open chooses
// between a statement with rows to read and one without. The statement object is checked against
// the driver first, since the driver may have changed after it was made.
void TDBQuery::DoExecSQL(bool Open) {
  switch (Connection->DBDriver) {
    case dbdMySQL: {
      auto* DS = AsMySQLDataset(QueryInstance.get());
      if (!DS) RaiseMismatch(dbdMySQL);
      if (Open) {
        DS->Close();  // a result still open would otherwise be read again
        DS->Open();
      } else {
        DS->ExecSQL();
      }
      FAffectedRows = DS->AffectedRows();
      break;
    }
    case dbdSQLite: {
      auto* Q = AsSQLiteQuery(QueryInstance.get());
      if (!Q) RaiseMismatch(dbdSQLite);
      if (Open)
        Q->Open();
      else
        Q->ExecSQL();
      FAffectedRows = Q->AffectedRows();
      break;
    }
    case dbdODBC:
    case dbdUnicodeODBC: {
      auto* Q = AsOEQuery(QueryInstance.get());
      if (!Q) RaiseMismatch(Connection->DBDriver);
      // The statement may run on a connection that was opened before the driver value switched
      // ODBC variant, so the flag is brought up to date here as well.
      if (Q->Hdbc()) Q->Hdbc()->Unicode = Connection->DBDriver == dbdUnicodeODBC;
      if (Open)
        Q->Open();
      else
        Q->ExecSQL();
      FAffectedRows = Q->RowsAffected();
      break;
    }
    case dbdFireBird: {
      auto* Q = AsFireBirdQuery(QueryInstance.get());
      if (!Q) RaiseMismatch(dbdFireBird);
      Q->ExecSQL();  // with or without a result alike
      FAffectedRows = Q->RowsAffected();
      break;
    }
    case dbdOracle:
      break;
  }
}

namespace {

/// The first word of Text (letters only, upper-cased) at Pos, after blanks
/// and opening brackets; Pos moves past it.
AnsiString NextWord(std::string_view Text, std::size_t& Pos) {
  // Opening brackets are skipped so that "(SELECT 1)" is still seen as a SELECT. Any other leading
  // character, such as that of a comment, gives an empty word, which matches no known statement.
  while (Pos < Text.size() &&
         (Text[Pos] == ' ' || Text[Pos] == '\t' || Text[Pos] == '\r' || Text[Pos] == '\n' || Text[Pos] == '('))
    ++Pos;
  AnsiString Word;
  // Clearing bit 0x20 turns an ASCII letter into upper case: 's' is 0x73 and becomes 0x53, 'S'.
  // Reading stops at the first other character, so "commit;" gives "COMMIT" and leaves Pos at the
  // semicolon.
  while (Pos < Text.size() && ((Text[Pos] >= 'A' && Text[Pos] <= 'Z') || (Text[Pos] >= 'a' && Text[Pos] <= 'z')))
    Word += static_cast<char>(Text[Pos++] & ~0x20);
  return Word;
}

/// True when Text holds Word as a word of its own (letter case ignored).
bool HoldsWord(std::string_view Text, std::string_view Word) {
  // Word has to be passed in upper case, since only Text is converted. With "INTO" the text
  // "into_id" does not match because the underscore continues the word. A match inside a string
  // literal does count, which merely makes StatementIsReplayable refuse a repeat.
  const AnsiString Upper = rtl::UpperCase(Text);
  auto InWord = [](char C) { return (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_'; };
  for (std::size_t P = Upper.find(Word); P != AnsiString::npos; P = Upper.find(Word, P + 1)) {
    const bool Before = P > 0 && InWord(Upper[P - 1]);
    const bool After = P + Word.size() < Upper.size() && InWord(Upper[P + Word.size()]);
    if (!Before && !After) return true;
  }
  return false;
}

/// True for a statement that changes nothing stored, so that running it a
/// second time on a new connection cannot double anything: a query
/// (SELECT without INTO, SHOW, DESCRIBE) or the start or roll-back of a
/// transaction. Anything else (a comment first, a statement of several
/// words this does not know) counts as one that changes data.
bool StatementIsReplayable(std::string_view Text) {
  std::size_t Pos = 0;
  const AnsiString First = NextWord(Text, Pos);
  if (First == "SELECT") return !HoldsWord(Text, "INTO");
  if (First == "SHOW" || First == "DESCRIBE" || First == "DESC") return true;
  // A semicolon counts as blank, so "BEGIN;" passes. Anything more means a form not known here:
  // "ROLLBACK TO x" has text left over and is therefore not repeated.
  auto RestIsEmpty = [&](std::size_t From) {
    for (std::size_t I = From; I < Text.size(); ++I)
      if (Text[I] != ' ' && Text[I] != '\t' && Text[I] != '\r' && Text[I] != '\n' && Text[I] != ';') return false;
    return true;
  };
  if (First == "START") return NextWord(Text, Pos) == "TRANSACTION" && RestIsEmpty(Pos);
  if (First == "BEGIN" || First == "ROLLBACK") {
    if (RestIsEmpty(Pos)) return true;
    return NextWord(Text, Pos) == "WORK" && RestIsEmpty(Pos);
  }
  return false;
}

constexpr std::string_view kTransactionLost =
    "the connection to the database was lost inside a transaction; the server rolled the transaction back";

}  // namespace

// Rewrites the text, runs it, deals with a lost connection and logs the duration. IsPrepared skips
// the rewriting for text that already went through it, as after Prepare or in
// ExecTransactionBatch. Errors are logged with the statement if logging asks for it and then
// passed on to the caller.
void TDBQuery::ExecSQL(bool Open, bool IsPrepared) {
  CheckConnectionSet();
  CheckInstance();
  if (!IsPrepared) {
    if (Connection->DBType == dbtOracle) ProcessOracleSQL();
    if (SQLTypesProcessing) ProcessTypesSQL();
  }
  // Both values describe the result about to be opened; they are gathered by Eof and Next and
  // reported when Close logs.
  NextCallCount = 0;
  NotEmpty = false;
  const bool LogSQLLines = LogStatements();
  const bool Perf = ErrorLogUnit::PerformanceLogEnabled(0);
  const uint32_t Start = (LogSQLLines || Perf) ? rtl::GetTickCount() : 0;
  try {
    const bool WasConnected = Connection->Connected();
    if (LogSQLLines) LogSQL("(%d)->%s", {FIdentity, StatementForLog(GetStrings())});
    // The rest of a transaction whose connection was lost never runs: on a
    // new connection it would run outside it, each statement on its own.
    if (InTransaction && FTransactionLost) throw rtl::EDatabaseError(AnsiString(kTransactionLost) + ": statement not run");
    // A connection closed after a lost connection whose reopening failed
    // then is opened again first.
    if (FReopenPending && !Connection->Connected()) Connection->Open(true);
    // Cleared only after the opening above went through. If that raises, the flag stays set and
    // the next statement tries again.
    FReopenPending = false;
    // The error is kept and handled after the catch blocks, so the four exception classes share
    // one recovery path. The stored pointer also lets the original exception be raised again with
    // its own type.
    std::exception_ptr LostError;
    std::string LostText;
    try {
      DoExecSQL(Open);
    } catch (const mysqldb::EMySQLError& E) {
      if (!CheckFailedConn(E.Message(), Connection->DBType)) throw;
      LostError = std::current_exception();
      LostText = E.Message();
    } catch (const rtl::EDatabaseError& E) {  // data-set errors
      if (!CheckFailedConn(E.Message(), Connection->DBType)) throw;
      LostError = std::current_exception();
      LostText = E.Message();
    } catch (const sqlitedb::ESQLiteException& E) {
      if (!CheckFailedConn(E.Message(), Connection->DBType)) throw;
      LostError = std::current_exception();
      LostText = E.Message();
    } catch (const odbcdb::EODBCError& E) {
      // The SQLSTATE goes in front because CheckFailedConn looks for its connection class at the
      // start of the text.
      if (!CheckFailedConn(E.SqlState + E.Message(), Connection->DBType)) throw;
      LostError = std::current_exception();
      LostText = E.SqlState + E.Message();
    }
    if (LostError) {
      // Without a connection before it the statement cannot have run; with
      // one, only the MySQL back end knows whether its text reached the
      // server, and elsewhere it may have run.
      const auto* DS = AsMySQLDataset(QueryInstance.get());
      const bool MayHaveRun = WasConnected && (DS ? DS->StatementSent() : true);
      const bool Replay = !MayHaveRun || StatementIsReplayable(StatementText(GetStrings()));
      Connection->Close();
      if (InTransaction) {
        // The server rolled the transaction back with the connection: what
        // ran of it is gone, so none of it may go on (`Commit` fails,
        // `Rollback` ends it).
        FTransactionLost = true;
        ReopenQuietly();
        std::size_t Pos = 0;
        const AnsiString Text = StatementText(GetStrings());
        // A COMMIT gets its own message because the server may have carried it out before the
        // answer was lost. For other statements the roll-back by the server is certain.
        if (MayHaveRun && NextWord(Text, Pos) == "COMMIT")
          throw rtl::EDatabaseError(LostText + " (the connection to the database was lost while the transaction "
                                               "was committed: whether the server committed it is not known)");
        throw rtl::EDatabaseError(LostText + " (" + AnsiString(kTransactionLost) + ")");
      }
      if (!Replay) {
        // The statement may have changed data before the answer was lost:
        // running it again could do so twice. The caller hears of it.
        ReopenQuietly();
        std::rethrow_exception(LostError);
      }
      Connection->Open(true);
      // This repeat stands outside the inner try block, so it happens once: a second loss goes to
      // the caller instead of starting another round.
      DoExecSQL(Open);
    }
    if (LogSQLLines || Perf) {
      // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
      // gives 0x20, which is 32 ms.
      const uint32_t Elapsed = rtl::GetTickCount() - Start;
      if (LogSQLLines) {
        // One star for each second, rounded and capped, makes slow statements stand out in the
        // log: 2600 ms gives three stars and 400 ms gives none.
        const int64_t Stars = std::min<int64_t>(rtl::Round(Elapsed / 1000.0), kMaxDurationStars);
        LogSQL("%s [%u ms]", {AnsiString(static_cast<size_t>(Stars), '*'), Elapsed});
      }
      if (Perf) ErrorLogUnit::PerformanceLogging(Elapsed, StatementForLog(GetStrings()), false);
    }
  } catch (const std::exception& E) {
    const int T = GetSQLLogType();
    if (T >= ErrorLogUnit::SQLLogEverything && T <= ErrorLogUnit::SQLLogMaintenance)
      SQLLog(AnsiString(E.what()) + " " + StatementForLog(GetStrings()));
    throw;
  }
}

// Used where the caller is about to raise the error of the lost connection, which a failed
// reopening must not replace. ExecSQL acts on the pending flag before its next statement, and
// ExecTransactionBatch declines to run while it is set.
void TDBQuery::ReopenQuietly() {
  try {
    Connection->Open(true);
  } catch (const std::exception& E) {
    // The next statement tries again; this one's error is the one to report.
    FReopenPending = true;
    LogSQL("Reopening the lost connection failed: %s", {E.what()});
  }
}

// Closes the open result and leaves the connection as it is, which is what lets the cache reuse
// the query. The counters are reset on success and on failure, so the next result starts from zero
// either way.
void TDBQuery::Close() {
  try {
    if (auto* DS = AsMySQLDataset(QueryInstance.get()))
      DS->Close();
    else if (auto* Q = AsSQLiteQuery(QueryInstance.get()))
      Q->Close();
    else if (auto* OQ = AsOEQuery(QueryInstance.get()))
      OQ->Close();
    else if (auto* FQ = AsFireBirdQuery(QueryInstance.get()))
      FQ->Close();
  } catch (const std::exception& E) {
    LogSQL("Query.Close(%d) (EXCEPTION %s, NEXT called %d times, SurelyNotEmpty=%d ),",
           {FIdentity, E.what(), NextCallCount, NotEmpty ? 1 : 0});
    NextCallCount = 0;
    NotEmpty = false;
    throw;
  }
  if (LogMaintenance())
    LogSQL("Query.Close(%d) (NEXT called %d times, SurelyNotEmpty=%d ),", {FIdentity, NextCallCount, NotEmpty ? 1 : 0});
  NextCallCount = 0;
  NotEmpty = false;
}

// Applies the same rewriting as ExecSQL and then hands the text to the driver. Run the statement
// afterwards with IsPrepared true, otherwise ExecSQL would process the text again.
void TDBQuery::Prepare() {
  CheckConnectionSet();
  if (Connection->DBType == dbtOracle) ProcessOracleSQL();
  if (SQLTypesProcessing) ProcessTypesSQL();
  if (!Connection->IsPrepareSupported()) throw rtl::Exception("Prepare is not supported");
  odbcdb::TOEQuery& Q = PreparedQuery();
  Q.ParamCheck = true;
  Q.Prepare();
}

// Gives the ODBC statement that Prepare and the Bind methods work on. It raises unless the
// connection supports preparing, so those methods need no check of their own.
odbcdb::TOEQuery& TDBQuery::PreparedQuery() {
  CheckConnectionSet();
  if (!Connection->IsPrepareSupported()) throw rtl::Exception("Prepare is not supported");
  CheckInstance();
  auto* Q = AsOEQuery(QueryInstance.get());
  if (!Q) RaiseMismatch(Connection->DBDriver);
  return *Q;
}

void TDBQuery::BindString(std::string_view Name, std::string_view Value) {
  if (LogStatements()) LogSQL("Bind(%s)->%s", {Name, Value});
  PreparedQuery().SetParamString(Name, Value);
}

void TDBQuery::BindInt(std::string_view Name, int32_t Value) {
  if (LogStatements()) LogSQL("Bind(%s)->%d", {Name, Value});
  PreparedQuery().SetParamInteger(Name, Value);
}

void TDBQuery::BindInt64(std::string_view Name, int64_t Value) {
  if (LogStatements()) LogSQL("Bind(%s)->%d", {Name, Value});
  // The number is bound as decimal text and not through the integer call used for 32-bit values:
  // 5000000000 is bound as "5000000000".
  PreparedQuery().SetParamString(Name, StringUnit::IntToStr(Value));
}

// Returns the field list of the back end itself. A query without a connection can still answer if
// its statement object exists; without one there is nothing to return, so it raises.
rtl::TFields& TDBQuery::GetFields() {
  if (Connection) CheckInstance();
  if (auto* DS = AsMySQLDataset(QueryInstance.get())) return DS->Fields();
  if (auto* Q = AsSQLiteQuery(QueryInstance.get())) return Q->Fields;
  if (auto* Q = AsOEQuery(QueryInstance.get())) return Q->Fields;
  if (auto* Q = AsFireBirdQuery(QueryInstance.get())) return Q->Fields;
  throw rtl::Exception("The query has no database back end");
}

rtl::TField* TDBQuery::FieldByIndex(int Index) { return GetFields().Fields(Index); }
rtl::TField* TDBQuery::FieldByName(std::string_view FieldName) { return GetFields().FieldByName(FieldName); }
AnsiString TDBQuery::FieldUTF8ByIndex(int Index) { return FieldByIndex(Index)->AsString(); }
AnsiString TDBQuery::FieldUTF8ByName(std::string_view FieldName) { return FieldByName(FieldName)->AsString(); }

// The database type decides how the value is read. Oracle, MySQL and Firebird fields convert
// themselves, SQL Server fields fall back to parsing the text when that conversion fails, and the
// remaining types, SQLite among them, are always parsed from text.
rtl::TDateTime TDBQuery::FieldDateTimeByName(std::string_view FieldName) {
  CheckConnectionSet();
  rtl::TField* F = FieldByName(FieldName);
  switch (Connection->DBType) {
    case dbtOracle:
    case dbtMySQL:
    case dbtFireBird:
      return F->AsDateTime();
    case dbtMSSQL:
      try {
        return F->AsDateTime();
      } catch (const rtl::EConvertError&) {
        return Connection->SQLDateTimeToTDateTime(F->AsString());
      }
    default:
      return Connection->SQLDateTimeToTDateTime(F->AsString());
  }
}

// Chooses by driver and not by database type as FieldDateTimeByName does. A MySQL column read
// through the MySQL driver is therefore parsed from its text here but converted by the field
// itself there.
rtl::TDateTime TDBQuery::FieldDateTimeByIndex(int Index) {
  CheckConnectionSet();
  rtl::TField* F = FieldByIndex(Index);
  if (Connection->DBDriver == dbdODBC || Connection->DBDriver == dbdUnicodeODBC) return F->AsDateTime();
  return Connection->SQLDateTimeToTDateTime(F->AsString());
}

// A query without a statement object reports the end, so reading loops stop at once. Seeing a row
// is remembered in NotEmpty, which Close writes to the log.
bool TDBQuery::Eof() {
  bool Result = true;
  if (auto* DS = AsMySQLDataset(QueryInstance.get()))
    Result = DS->Eof();
  else if (auto* Q = AsSQLiteQuery(QueryInstance.get()))
    Result = Q->Eof();
  else if (auto* OQ = AsOEQuery(QueryInstance.get()))
    Result = OQ->Eof();
  else if (auto* FQ = AsFireBirdQuery(QueryInstance.get()))
    Result = FQ->Eof();
  if (!Result) NotEmpty = true;
  return Result;
}

void TDBQuery::Next() {
  if (auto* DS = AsMySQLDataset(QueryInstance.get()))
    DS->Next();
  else if (auto* Q = AsSQLiteQuery(QueryInstance.get()))
    Q->Next();
  else if (auto* OQ = AsOEQuery(QueryInstance.get()))
    OQ->Next();
  else if (auto* FQ = AsFireBirdQuery(QueryInstance.get()))
    FQ->Next();
  ++NextCallCount;
}

// Counts from the current row to the end and leaves the query there, so the rows cannot be read
// afterwards without running the statement again.
int TDBQuery::CountToEnd() {
  int N = 0;
  if (auto* Q = AsSQLiteQuery(QueryInstance.get())) {
    if (!Q->Eof()) {
      NotEmpty = true;
      // The current row is the first one counted, and each successful Skip adds another: with
      // three rows left N goes 1, 2, 3 and the third Skip ends the loop.
      for (N = 1; Q->Skip();) ++N;
    }
    // Keeps the count reported by Close the same as in the loop below, which calls Next once for
    // each row.
    NextCallCount += N;
    return N;
  }
  for (; !Eof(); Next()) ++N;
  return N;
}

void TDBQuery::MoveBy(int Index) {
  if (auto* DS = AsMySQLDataset(QueryInstance.get()))
    DS->MoveBy(Index);
  else if (auto* Q = AsSQLiteQuery(QueryInstance.get()))
    Q->MoveBy(Index);
  else if (auto* OQ = AsOEQuery(QueryInstance.get()))
    OQ->MoveBy(Index);
  else if (auto* FQ = AsFireBirdQuery(QueryInstance.get()))
    FQ->MoveBy(Index);
}

namespace {
/// The statement of a transaction step for the driver; raises for drivers
/// without a back end here. Empty for Oracle (nothing runs).
AnsiString TransactionStatement(TDBDriver Driver, std::string_view MySQL, std::string_view SQLite) {
  // Only MySQL and SQLite run their transaction steps as SQL text. For ODBC and Firebird the
  // callers turn to the driver objects before they look at the text, so the empty result matters
  // only for Oracle.
  switch (Driver) {
    case dbdMySQL: return AnsiString(MySQL);
    case dbdSQLite: return AnsiString(SQLite);
    case dbdOracle:
    case dbdODBC:
    case dbdUnicodeODBC:
    case dbdFireBird:
      break;
  }
  return {};
}
}  // namespace

// Null means the driver is not ODBC, which lets the transaction methods use the result as their
// branch test. For an ODBC driver the result is not null, because a mismatch raises.
odbcdb::THdbc* TDBQuery::ODBCConnection() {
  CheckConnectionSet();
  if (!IsODBC(Connection->DBDriver)) return nullptr;
  auto* H = AsHdbc(Connection->Instance());
  if (!H) RaiseMismatch(Connection->DBDriver);
  return H;
}

// Works like ODBCConnection, but Firebird transactions are run through the statement object, so
// that object is created here if needed.
fbdb::TFireBirdQuery* TDBQuery::FireBirdQuery() {
  CheckConnectionSet();
  if (Connection->DBDriver != dbdFireBird) return nullptr;
  CheckInstance();
  auto* Q = AsFireBirdQuery(QueryInstance.get());
  if (!Q) RaiseMismatch(dbdFireBird);
  return Q;
}

// Starts a transaction by the means of the driver: a call on the ODBC connection, a call on the
// Firebird query, or an SQL statement. InTransaction is set only after the start succeeded. It
// replaces the current SQL text and returns false when the driver has no way to start one.
bool TDBQuery::BeginTransaction() {
  CheckConnectionSet();
  // A transaction lost with its connection and never rolled back is over.
  if (FTransactionLost) InTransaction = false;
  FTransactionLost = false;
  SetSQL(TransactionStatement(Connection->DBDriver, "START TRANSACTION", "BEGIN"));
  if (auto* H = ODBCConnection()) {
    H->StartTransact();
    InTransaction = true;
    return true;
  }
  if (auto* FQ = FireBirdQuery()) {
    FQ->StartTransaction();
    InTransaction = true;
    return true;
  }
  if (GetStrings().Count() < 1) return false;
  ExecSQL(false, false);
  InTransaction = true;
  return true;
}

// Follows the same three ways as BeginTransaction. After an ordinary failure InTransaction stays
// true, so the caller can and should still call Rollback.
bool TDBQuery::Commit() {
  CheckConnectionSet();
  // The loss is reported once and both flags are cleared, so the query is ready for a new
  // transaction afterwards.
  if (InTransaction && FTransactionLost) {
    InTransaction = false;
    FTransactionLost = false;
    throw rtl::EDatabaseError(AnsiString(kTransactionLost) + ": nothing of it was committed");
  }
  SetSQL(TransactionStatement(Connection->DBDriver, "COMMIT", "COMMIT"));
  if (auto* H = ODBCConnection()) {
    H->Commit();
    InTransaction = false;
    return true;
  }
  if (auto* FQ = FireBirdQuery()) {
    FQ->Commit();
    InTransaction = false;
    return true;
  }
  if (GetStrings().Count() < 1) return false;
  try {
    ExecSQL(false, false);
  } catch (const std::exception&) {
    // A commit that met a lost connection ends the transaction either way.
    if (FTransactionLost) {
      InTransaction = false;
      FTransactionLost = false;
    }
    throw;
  }
  InTransaction = false;
  return true;
}

// The flags are cleared first, so the transaction counts as over even if the roll-back fails. It
// also means ExecSQL sees no open transaction: if the connection is lost during ROLLBACK, the
// statement is simply repeated on a new connection.
void TDBQuery::Rollback() {
  const bool Lost = InTransaction && FTransactionLost;
  InTransaction = false;
  FTransactionLost = false;
  CheckConnectionSet();
  // The server rolled a transaction back when its connection went; the new
  // connection has none to roll back.
  if (Lost) return;
  SetSQL(TransactionStatement(Connection->DBDriver, "ROLLBACK", "ROLLBACK"));
  if (auto* H = ODBCConnection()) {
    H->Rollback();
    return;
  }
  if (auto* FQ = FireBirdQuery()) {
    FQ->Rollback();
    return;
  }
  if (GetStrings().Count() >= 1) ExecSQL(false, false);
}

namespace {
/// The server's error numbers of a statement that does not parse.
constexpr int kParseError = 1064;
constexpr int kSyntaxError = 1149;
}  // namespace

// Sends the start of the transaction, all statements and the COMMIT to MySQL in one go. True means
// all was committed. False means none of it ran and the caller has to run the statements one by
// one. On an exception Failed may tell which one failed: -1 the start or nothing known, 0 and up
// an index into Statements, and their count the COMMIT.
bool TDBQuery::ExecTransactionBatch(const std::vector<std::string_view>& Statements, std::ptrdiff_t& Failed) {
  Failed = -1;
  CheckConnectionSet();
  if (Connection->DBDriver != dbdMySQL || InTransaction || FTransactionLost || FReopenPending) return false;
  // Logs and timings are kept for each statement, which a joined run cannot supply, so the
  // one-by-one way is used while either is on.
  if (LogStatements() || ErrorLogUnit::PerformanceLogEnabled(0)) return false;
  auto* DB = AsMySQLDatabase(Connection->Instance());
  if (!DB || !DB->Handle() || !Connection->Connected() || !mysqldb::TMySQLDatabase::MultiStatementsAvailable() ||
      !DB->CharacterSetKeepsASCII())
    return false;
  CheckInstance();
  auto* DS = AsMySQLDataset(QueryInstance.get());
  if (!DS) return false;

  std::vector<AnsiString> Texts;
  Texts.reserve(Statements.size() + 2);
  Texts.push_back(TransactionStatement(dbdMySQL, "START TRANSACTION", "BEGIN"));
  size_t Bytes = 0;
  for (std::string_view S : Statements) {
    AnsiString Text(S);
    if (SQLTypesProcessing) {
      // The query's own statement list serves as workspace for the placeholder rewriting. The
      // current SQL text is therefore overwritten even when this method later returns false.
      SetSQL(S);
      ProcessTypesSQL();
      Text = StatementText(GetStrings());
    }
    Bytes += Text.size();
    // Tested while collecting, so an oversized or unsuitable batch is turned down before anything
    // is sent. The total leaves out the start and COMMIT texts added here.
    if (Bytes > kMaxTransactionBatchBytes || !mysqldb::StatementJoinable(Text)) return false;
    Texts.push_back(std::move(Text));
  }
  Texts.push_back(TransactionStatement(dbdMySQL, "COMMIT", "COMMIT"));

  NextCallCount = 0;
  NotEmpty = false;
  // At most two rounds: Again is true in the first and turns false when a lost connection has been
  // reopened and the loop continues.
  for (bool Again = true;; Again = false) {
    try {
      DS->ExecBatch(Texts);
      break;
    } catch (const rtl::EDatabaseError& E) {  // EMySQLError among them
      const bool Lost = CheckFailedConn(E.Message(), Connection->DBType);
      // If nothing was sent, repeating the whole batch cannot double anything. A connection lost
      // at this point is reopened and the batch tried once more; a second loss goes to the caller.
      if (!DS->StatementSent()) {
        // Nothing of it ran. A switch of the statement mode that failed for
        // another reason leaves the transaction to the one-by-one way.
        if (!Lost) return false;
        Connection->Close();
        if (!Again) {
          ReopenQuietly();
          throw;
        }
        Connection->Open(true);
        continue;
      }
      const size_t Done = DS->BatchDone();
      // Texts starts with START TRANSACTION, which shifts the positions by one. If three texts
      // were done, Texts[3] failed; that is Statements[2], and Failed becomes 2.
      Failed = static_cast<std::ptrdiff_t>(Done) - 1;
      // Makes the failing statement the current text, so that the log entry and the query show
      // what went wrong. The limit keeps the index valid when the whole batch was counted as done.
      SetSQL(Texts[std::min(Done, Texts.size() - 1)]);
      FAffectedRows = DS->AffectedRows();
      const int ErrNo = Connection->BackEndErrNo();
      if (!Lost && (ErrNo == kParseError || ErrNo == kSyntaxError) && Done < Texts.size()) {
        // The server's text of a syntax error quotes the statement from the
        // fault on, here with the statements after it: the statement alone
        // (which parses no better, so runs nothing) gives the text it gives
        // one by one.
        InTransaction = Done > 0;
        // The text has already been through ProcessTypesSQL, hence the true. ExecSQL normally
        // raises here with the cleaner message; the throw below applies only if it should not.
        ExecSQL(false, true);
        throw;
      }
      const int T = GetSQLLogType();
      if (T >= ErrorLogUnit::SQLLogEverything && T <= ErrorLogUnit::SQLLogMaintenance)
        SQLLog(AnsiString(E.what()) + " " + StatementForLog(GetStrings()));
      if (Lost) {
        // The COMMIT went with the rest: whether it ran is not known.
        Connection->Close();
        ReopenQuietly();
        InTransaction = false;
        throw rtl::EDatabaseError(E.Message() + " (the connection to the database was lost while the transaction was "
                                                "committed: whether the server committed it is not known)");
      }
      // Once START TRANSACTION has run, the server still holds the transaction open, so the caller
      // must end it with Rollback. If even the start failed, there is nothing to roll back.
      InTransaction = Done > 0;
      throw;
    }
  }
  // Leaves the query as a separate Commit would, with COMMIT as its current text.
  SetSQL(Texts.back());
  FAffectedRows = DS->AffectedRows();
  InTransaction = false;
  return true;
}

// Acts only on a statement object that already exists, so a call before the SQL text is first set
// has no effect. Other back ends are left alone and errors are ignored.
void TDBQuery::SetForwardOnlyCursorType() {
  try {
    if (auto* Q = AsOEQuery(QueryInstance.get())) Q->SetForwardOnlyCursorType();
  } catch (...) {
  }
}

// Writes from the current row to the end and leaves the query there. Without a row it returns
// false and creates no file. Every line, the heading included, ends with a separator before the
// line break, as in "id;name;". The whole text is built in memory before it is saved.
bool TDBQuery::ExportToCSV(std::string_view FileName, char Separator) {
  if (Eof()) return false;
  rtl::TFields& F = GetFields();
  AnsiString Out;
  for (int I = 0; I < F.Count(); ++I) Out += F.Fields(I)->FieldName() + Separator;
  Out += "\r\n";
  while (!Eof()) {
    for (int I = 0; I < F.Count(); ++I) Out += StringUnit::EscapeCSV(FieldUTF8ByIndex(I), Separator) + Separator;
    Out += "\r\n";
    Next();
  }
  return SystemUnit::SaveStringToFile(Out, FileName);
}

// ---- TDBQueryCache ---------------------------------------------------------------

TDBQueryCache::TDBQueryCache(int Capacity_, std::string_view BasePath_)
    : Capacity(Capacity_ < 1 ? kDefaultQueryCacheCapacity : Capacity_), BasePath(BasePath_) {}

// Frees the queries still listed as used too, so borrowers must be finished with them before the
// cache is destroyed.
TDBQueryCache::~TDBQueryCache() { CloseConnections(); }

int TDBQueryCache::AvailableCount() {
  std::lock_guard G(CS);
  return static_cast<int>(Available.size());
}

int TDBQueryCache::UsedCount() {
  std::lock_guard G(CS);
  return static_cast<int>(Used.size());
}

// Takes ownership and files the query under its identity. Lock is false for callers that already
// hold CS, such as GetQuery; the same meaning applies to IsUsed and PopUsed.
void TDBQueryCache::AddUsed(std::unique_ptr<TDBQuery> Query, bool Lock) {
  if (!Query) return;
  std::unique_lock G(CS, std::defer_lock);
  if (Lock) G.lock();
  const AnsiString Key = StringUnit::IntToStr(Query->Identity());
  Used[Key] = std::move(Query);
}

bool TDBQueryCache::IsUsed(const TDBQuery* Query, bool Lock) {
  if (!Query) return false;
  std::unique_lock G(CS, std::defer_lock);
  if (Lock) G.lock();
  return Used.count(StringUnit::IntToStr(Query->Identity())) > 0;
}

std::unique_ptr<TDBQuery> TDBQueryCache::PopUsed(const TDBQuery* Query, bool Lock) {
  if (!Query) return nullptr;
  std::unique_lock G(CS, std::defer_lock);
  if (Lock) G.lock();
  auto It = Used.find(StringUnit::IntToStr(Query->Identity()));
  // The pointer is compared as well as the identity, because the result transfers ownership. Null
  // tells the caller that the query is not tracked in Used.
  if (It == Used.end() || It->second.get() != Query) return nullptr;
  std::unique_ptr<TDBQuery> Result = std::move(It->second);
  Used.erase(It);
  return Result;
}

std::unique_ptr<TDBQuery> TDBQueryCache::NewQuery(std::string_view Conn) const { return NewQuery(BasePath, Conn); }

// Builds a query that owns its connection and has the settings loaded, but does not connect.
// Connection is a plain pointer to the owned object, so it is valid only as long as
// OwnedConnection is.
std::unique_ptr<TDBQuery> TDBQueryCache::NewQuery(std::string_view BasePath_, std::string_view Conn) {
  auto Query = std::make_unique<TDBQuery>();
  Query->OwnedConnection = std::make_unique<TDBConnection>(BasePath_, dbtDefault);
  Query->Connection = Query->OwnedConnection.get();
  Query->Connection->SetConnectionString(Conn);
  return Query;
}

void TDBQueryCache::FreeQuery(std::unique_ptr<TDBQuery>& Query) {
  if (!Query) return;
  // The back end's statement goes first, then its connection is closed:
  // a database closed under a live statement would stay open.
  std::unique_ptr<TDBConnection> Owned = std::move(Query->OwnedConnection);
  // Must be read before the query is destroyed. A query that merely borrows its connection has
  // that connection closed here as well, though not destroyed.
  TDBConnection* Conn = Owned ? Owned.get() : Query->Connection;
  Query.reset();
  if (Conn) {
    try {
      Conn->Close();
    } catch (...) {
    }
  }
  Owned.reset();
}

// Opens the connection if it is not open, with the backup half as second choice. Failures are
// logged and returned as false with the text in Error, not raised; a missing query or connection
// gives false without a text.
bool TDBQueryCache::CheckConnection(TDBQuery* Query, std::string_view Conn, AnsiString* Error) {
  if (Error) Error->clear();
  if (!Query || !Query->Connection) return false;
  try {
    if (!Query->Connection->Connected()) {
      if (LogMaintenance()) SQLLog("Opening Connection");
      Query->Connection->Open(true);
    }
  } catch (const std::exception& E) {
    ErrorLogUnit::ErrorLog(E.what());
    if (Error) *Error = E.what();
    if (LogMaintenance()) LogSQL("Error opening connection (%s)", {HidePasswords(Conn)});
    return false;
  }
  return true;
}

// Lends out a query whose connection is open, or null if the string is empty or no connection
// could be made. The caller does not own the result and has to return it through CloseQuery.
TDBQuery* TDBQueryCache::GetQuery(std::string_view Conn) {
  if (Conn.empty()) return nullptr;
  if (LogMaintenance()) LogSQL("GetQuery(%s),", {HidePasswords(Conn)});
  TDBQuery* Result = nullptr;
  bool Found = false;
  {
    // The lock covers only the bookkeeping. Opening and closing connections happens after it is
    // released, so a slow server does not hold up other threads using the cache.
    std::lock_guard G(CS);
    const int AvailableNow = static_cast<int>(Available.size());
    const int UsedNow = static_cast<int>(Used.size());
    std::unique_ptr<TDBQuery> Query;
    if (Available.empty()) {
      Query = NewQuery(Conn);
    } else {
      // CloseQuery appends at the back, so the query that has been idle longest is taken first.
      // Its connection string is not looked at yet; ReloadNeeded checks it below.
      Query = std::move(Available.front());
      Available.pop_front();
      Found = true;
    }
    Result = Query.get();
    // Capacity limits the tracked queries, not the number lent out. With a capacity of 10, an
    // eleventh query in use at the same time is still returned, but CloseQuery frees it instead of
    // pooling it.
    if (static_cast<int>(Used.size()) < Capacity)
      AddUsed(std::move(Query), false);
    else
      Query.release();  // untracked: released by CloseQuery
    if (LogMaintenance())
      LogSQL("Found = %d (available =%d, Used=%d, Free Capacity=%d, Result=%u)",
             {Found ? 1 : 0, AvailableNow, UsedNow, Capacity - static_cast<int>(Used.size()), Result->Identity()});
  }
  // Brings the query back under ownership whether it was tracked or not, so that FreeQuery can
  // destroy it. Without this step a tracked query would be freed while Used still owned it.
  auto TakeBack = [this](TDBQuery* Q) {
    std::unique_ptr<TDBQuery> Owned = PopUsed(Q, true);
    if (!Owned) Owned.reset(Q);  // it was untracked
    return Owned;
  };
  if (Found && Result->Connection->ReloadNeeded(Conn)) {
    if (LogMaintenance()) SQLLog("Reload Needed");
    std::unique_ptr<TDBQuery> Old = TakeBack(Result);
    FreeQuery(Old);
    std::unique_ptr<TDBQuery> Fresh = NewQuery(Conn);
    Result = Fresh.get();
    std::lock_guard G(CS);
    if (static_cast<int>(Used.size()) < Capacity)
      AddUsed(std::move(Fresh), false);
    else
      Fresh.release();  // untracked: released by CloseQuery
  }
  // Serves new and reused queries alike, so a pooled connection that has dropped in the meantime
  // is opened again. The error is only logged; the caller sees null.
  if (!CheckConnection(Result, Conn)) {
    std::unique_ptr<TDBQuery> Failed = TakeBack(Result);
    FreeQuery(Failed);
    Result = nullptr;
  }
  if (LogMaintenance()) LogSQL("GetQuery - Finished ( result= %d)", {Result ? Result->Identity() : int64_t(0)});
  return Result;
}

// Returns a query to the pool with its connection left open, or frees it if it was untracked. The
// caller's pointer is set to null, but other copies of that pointer may no longer be used.
void TDBQueryCache::CloseQuery(TDBQuery*& Query) {
  if (!Query) return;
  if (LogMaintenance()) LogSQL("CloseQuery(%d),", {Query->Identity()});
  try {
    Query->Close();
  } catch (...) {
    // An emptied connection string no longer matches what GetQuery is asked for, so ReloadNeeded
    // makes it replace this query instead of reusing one that failed to close. Untracked queries
    // are freed below and need no such mark.
    if (IsUsed(Query, true) && Query->Connection) Query->Connection->SetConnectionString("");
  }
  std::unique_ptr<TDBQuery> ToFree;
  {
    std::lock_guard G(CS);
    if (std::unique_ptr<TDBQuery> Q = PopUsed(Query, false)) {
      Available.push_back(std::move(Q));
    } else {
      // A query returned a second time is already owned by Available and must not be freed as if
      // it were untracked.
      const bool AlreadyAvailable = std::any_of(Available.begin(), Available.end(),
                                                [&](const std::unique_ptr<TDBQuery>& A) { return A.get() == Query; });
      if (!AlreadyAvailable) ToFree.reset(Query);
    }
  }
  FreeQuery(ToFree);
  Query = nullptr;
}

// Makes a query outside the cache that belongs to the caller, or returns null with the reason in
// Error. ExistingOnly has to be set before the connection is opened; for SQLite it is passed on as
// MustExist.
std::unique_ptr<TDBQuery> TDBQueryCache::GetQueryWithoutCache(std::string_view BasePath_, std::string_view Conn,
                                                              AnsiString* Error, bool ExistingOnly) {
  if (LogMaintenance()) LogSQL("GetQueryWithoutCache(%s),", {HidePasswords(Conn)});
  std::unique_ptr<TDBQuery> Query = NewQuery(BasePath_, Conn);
  if (Query && Query->Connection) Query->Connection->OpenExistingOnly = ExistingOnly;
  if (!CheckConnection(Query.get(), Conn, Error)) {
    FreeQuery(Query);
    return nullptr;
  }
  if (LogMaintenance()) LogSQL("GetQueryWithoutCache - Finished ( result= %d),", {Query->Identity()});
  return Query;
}

void TDBQueryCache::CloseQueryWithoutCache(std::unique_ptr<TDBQuery>& Query) {
  if (!Query) return;
  if (LogMaintenance()) LogSQL("CloseQueryWithoutCache(%d),", {Query->Identity()});
  FreeQuery(Query);
}

// Used is emptied as well as Available, so pointers still lent out become invalid. Queries beyond
// the capacity are not in either container and remain for their borrowers to return.
void TDBQueryCache::CloseConnections() {
  std::lock_guard G(CS);
  auto CloseAndFree = [](std::unique_ptr<TDBQuery>& Q) {
    if (!Q) return;
    try {
      Q->Close();
    } catch (...) {
    }
    FreeQuery(Q);
  };
  for (auto& Q : Available) CloseAndFree(Q);
  Available.clear();
  for (auto& Entry : Used) CloseAndFree(Entry.second);
  Used.clear();
}

// ---- One-call routines -------------------------------------------------------------

bool TDBQueryCache::GeneralProcessQuery(std::string_view SQL, TDBQuery* Query, AnsiString& Err) {
  // Turns exceptions, and a null query, into a false result with the text in Err, so callers need
  // no try block of their own.
  Err.clear();
  try {
    if (!Query) throw rtl::Exception("No query");
    Query->SetSQL(SQL);
    Query->ExecSQL(false, false);
    Query->Close();
    return true;
  } catch (const std::exception& E) {
    Err = E.what();
    return false;
  }
}

bool TDBQueryCache::GeneralProcessQuery(std::string_view SQL, TDBQuery* Query, bool LogError) {
  AnsiString Err;
  const bool Result = GeneralProcessQuery(SQL, Query, Err);
  if (!Result && LogError) ErrorLogUnit::ErrorLog(Err + " " + AnsiString(SQL));
  return Result;
}

// False stands for no row as well as for a failure; only the error log tells them apart, and only
// if LogError is set.
bool TDBQueryCache::GeneralProcessExistsQuery(std::string_view SQL, TDBQuery* Query, bool LogError) {
  try {
    if (!Query) throw rtl::Exception("No query");
    Query->SetSQL(SQL);
    Query->Open();
    const bool Result = !Query->Eof();
    Query->Close();
    return Result;
  } catch (const std::exception& E) {
    if (LogError) ErrorLogUnit::ErrorLog(AnsiString(E.what()) + " " + AnsiString(SQL));
    return false;
  }
}

// Reads the named field of the first row. The result 0 can mean a stored zero, no row or a
// failure, so callers that must know about a failure pass DoThrow.
int64_t TDBQueryCache::GeneralProcessIntegerQuery(std::string_view SQL, TDBQuery* Query, std::string_view FieldName,
                                                  bool LogError, bool DoThrow) {
  try {
    if (!Query) throw rtl::Exception("No query");
    Query->SetSQL(SQL);
    Query->Open();
    int64_t Result = 0;
    if (!Query->Eof()) Result = Numbers::StrToInt64(Query->FieldByName(FieldName)->AsString());
    Query->Close();
    return Result;
  } catch (const std::exception& E) {
    if (LogError) ErrorLogUnit::ErrorLog(AnsiString(E.what()) + " " + AnsiString(SQL));
    if (DoThrow) throw;
    return 0;
  }
}

bool TDBQueryCache::GeneralProcessExistsQueryWithTemplate(QueryBuilderUnit::TDBQueryBuilder& QueryBuilder,
                                                          TDBQuery* Query, bool LogError) {
  try {
    if (!Query) throw rtl::Exception("No query");
    AnsiString Err;
    QueryBuilder.ProcessQuery(*Query, Err, true, nullptr, true);
    const bool Result = !Query->Eof();
    Query->Close();
    return Result;
  } catch (const std::exception& E) {
    if (LogError) {
      AnsiString Statement;
      try {
        // Formatting may raise for the same reason the query failed. The unformatted text is then
        // logged, so the handler itself does not raise over it.
        Statement = Query ? QueryBuilder.FormatSQL(*Query) : QueryBuilder.Text();
      } catch (const std::exception&) {
        Statement = QueryBuilder.Text();
      }
      ErrorLogUnit::ErrorLog(AnsiString(E.what()) + " " + Statement);
    }
    return false;
  }
}

bool TDBQueryCache::GeneralProcessExistsQueryWithTemplate(std::string_view SQL, rtl::TVarRecs Arg, TDBQuery* Query,
                                                          bool LogError) {
  QueryBuilderUnit::TDBQueryBuilder Builder;
  try {
    Builder.Append(SQL, Arg);
  } catch (const std::exception& E) {
    if (LogError) ErrorLogUnit::ErrorLog(AnsiString(E.what()) + " " + AnsiString(SQL));
    return false;
  }
  return GeneralProcessExistsQueryWithTemplate(Builder, Query, LogError);
}

bool TDBQueryCache::GeneralProcessQueryWithTemplate(std::string_view SQL, rtl::TVarRecs Arg, TDBQuery* Query,
                                                    bool LogError) {
  QueryBuilderUnit::TDBQueryBuilder Builder;
  AnsiString Err;
  bool Result = false;
  try {
    if (!Query) throw rtl::Exception("No query");
    Builder.Append(SQL, Arg);
    // The builder can fail in two ways, by returning false with Err filled or by raising. Both end
    // in the same result and the same log line.
    Result = Builder.ProcessQuery(*Query, Err, false, nullptr, false);
  } catch (const std::exception& E) {
    Err = E.what();
    Result = false;
  }
  if (!Result && LogError) ErrorLogUnit::ErrorLog(Err + " " + AnsiString(SQL));
  return Result;
}

// ---- Key/value table -------------------------------------------------------------------

namespace {
// Formats a value by the rules of the query's database, or by default details when there is no
// connection. The statements that use it put the quotes around the result themselves.
AnsiString MetaLiteral(std::string_view V, const TDBQuery* Query) {
  const TDBDetails Details = Query && Query->Connection ? Query->Connection->DBDetails : TDBDetails{};
  return FormatDBString(V, Details, false);
}
}  // namespace

// Deletes the key and inserts it anew, which works on every database without an update-or-insert
// statement. The steps are separate statements, so a caller that needs them as one has to run them
// in its own transaction.
bool TDBQueryCache::GeneralDBSetMetaValue(std::string_view Id, std::string_view Value, TDBQuery* Query) {
  const AnsiString Key = MetaLiteral(Id, Query);
  const AnsiString Val = MetaLiteral(Value, Query);
  const AnsiString Insert =
      SafeFormat("INSERT INTO MetaData (item_key, item_value) VALUES ('%s','%s')", {Key, Val});
  // A failure here is not logged, since it is expected the first time, when the table does not
  // exist yet.
  bool Result = GeneralProcessQuery(SafeFormat("DELETE FROM MetaData WHERE item_key='%s'", {Key}), Query, false);
  if (Result) Result = GeneralProcessQuery(Insert, Query, true);
  if (!Result) {
    // Any failure above is taken as a missing table. On first use the sequence is a failed DELETE,
    // this CREATE and a second INSERT, and that last INSERT alone decides the result.
    GeneralProcessQuery("CREATE TABLE MetaData (item_key VARCHAR(128), item_value VARCHAR(128))", Query, true);
    Result = GeneralProcessQuery(Insert, Query, true);
  }
  return Result;
}

// True means a row was found, even if its value is empty; false covers both a missing key and an
// error, with Value left empty or holding what was read before the error.
bool TDBQueryCache::GeneralDBGetMetaValue(std::string_view Id, AnsiString& Value, TDBQuery* Query) {
  Value.clear();
  if (!Query) return false;
  try {
    Query->SetSQL(SafeFormat("SELECT item_value FROM MetaData WHERE item_key ='%s'", {MetaLiteral(Id, Query)}));
    Query->Open();
    bool Result = false;
    if (!Query->Eof()) {
      Value = Query->FieldUTF8ByIndex(0);
      Result = true;
    }
    Query->Close();
    return Result;
  } catch (const std::exception&) {
    try {
      // Closes the half-finished result so that the query can be used again. A second error at
      // this point is dropped, as the method already reports failure.
      Query->Close();
    } catch (...) {
    }
    return false;
  }
}

// Copies one value between two databases, with the source closed before the destination is opened,
// so both strings may name the same database. A missing or empty value returns false without
// touching the destination.
bool TDBQueryCache::GeneralDBCloneMetaValue(std::string_view Id, std::string_view BasePath_,
                                            std::string_view SourceDSN, std::string_view DestinationDSN) {
  AnsiString Value;
  {
    std::unique_ptr<TDBQuery> Source = GetQueryWithoutCache(BasePath_, SourceDSN);
    if (!Source) return false;
    GeneralDBGetMetaValue(Id, Value, Source.get());
    CloseQueryWithoutCache(Source);
  }
  if (Value.empty()) return false;
  std::unique_ptr<TDBQuery> Destination = GetQueryWithoutCache(BasePath_, DestinationDSN);
  if (!Destination) return false;
  const bool Result = GeneralDBSetMetaValue(Id, Value, Destination.get());
  CloseQueryWithoutCache(Destination);
  return Result;
}

}  // namespace DBInterface
