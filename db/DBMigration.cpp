/*
 * Copies a list of tables from one database to another and then builds their indexes.
 * DBMigrateDatabase drops the destination tables, hands each CREATE TABLE text to DBMigrateTable,
 * and runs the index statements last. DBMigrateTable creates one table, reads its columns back
 * from the destination, and turns each source row into an INSERT inside one transaction. Each step
 * opens its own connections through OpenQuery and gives them back through FreeQuery. Most failures
 * are written to the log and lower the returned result instead of stopping the run.
 */
#include "db/DBMigration.h"

#include <exception>
#include <memory>
#include <utility>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "platform/rtl/DB.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace DBMigration {

using DBInterface::TDBConnection;
using DBInterface::TDBQuery;
using DBTypes::TDBFieldType;

namespace {

/// Most bytes of a dropped value quoted in the log line that reports it.
constexpr size_t kMaxLoggedValue = 1024;

std::string ErrorText(const std::exception& E) {
  // The library's own exception type carries its text in Message(), so it is tried before the
  // standard what().
  if (const auto* R = dynamic_cast<const rtl::Exception*>(&E)) return R->Message();
  return E.what();
}

void LogError(std::string_view LogFile, std::string_view TableName, std::string_view Msg) {
  DBMigrateDoLog(LogFile, "Table " + std::string(TableName) + " migration error: " + std::string(Msg));
}

/// A query with a new connection of its own (dialect `dbtDefault`) to Conn,
/// opened with fail-over. Raises what the back end raises.
std::unique_ptr<TDBQuery> OpenQuery(std::string_view Conn, std::string_view BasePath) {
  auto Q = std::make_unique<TDBQuery>();
  // The query owns the connection, while Connection is a plain pointer to the same object and is
  // valid only as long as the query lives.
  Q->OwnedConnection = std::make_unique<TDBConnection>(BasePath, DBTypes::dbtDefault);
  Q->Connection = Q->OwnedConnection.get();
  Q->Connection->SetConnectionString(Conn);
  Q->Connection->Open(true);
  return Q;
}

/// Closes the query's result and connection and frees both; errors ignored.
void FreeQuery(std::unique_ptr<TDBQuery>& Q) {
  // The pointer is null when OpenQuery threw before the assignment, so callers can call this on
  // every path.
  if (!Q) return;
  try {
    Q->Close();
  } catch (...) {
  }
  // A separate try block, so that a failure to close the result does not leave the connection
  // open.
  try {
    if (Q->Connection) Q->Connection->Close();
  } catch (...) {
  }
  Q.reset();
}

// Errors pass through to the caller, which decides whether they are logged, counted or ignored.
void Exec(TDBQuery& Q, std::string_view SQL) {
  Q.SetSQL(SQL);
  Q.ExecSQL(false, false);
}

// One destination column. Name goes into the INSERT list and is looked up in the source row; Type
// decides between a bare and a quoted literal.
struct TColumn {
  AnsiString Name;
  TDBFieldType Type = DBTypes::ftString;
};

}  // namespace

// An empty LogFile turns logging off. Write failures are swallowed, so a full disk or a bad path
// cannot interrupt a migration.
void DBMigrateDoLog(std::string_view LogFile, std::string_view Str) {
  if (LogFile.empty()) return;
  try {
    // In this format string "nn" stands for minutes, as "mm" would mean the month.
    const std::string Line = rtl::FormatDateTime("hh:nn:ss", rtl::Now()) + " " + std::string(Str) + "\r\n";
    SystemUnit::SaveStringToFileInternal(Line, LogFile, true, false);
  } catch (...) {
  }
}

// Takes the name from a statement such as "CREATE TABLE Users (U_ID ...", giving "Users". The name
// must be followed by a space or a line feed, and a text of fewer than three words gives an empty
// string.
AnsiString GetTableName(std::string_view CreateTable) {
  // Third word, words separated by runs of spaces.
  size_t Pos = 0;
  for (int Word = 0; Word < 2; ++Word) {
    while (Pos < CreateTable.size() && CreateTable[Pos] == ' ') ++Pos;
    while (Pos < CreateTable.size() && CreateTable[Pos] != ' ') ++Pos;
  }
  while (Pos < CreateTable.size() && CreateTable[Pos] == ' ') ++Pos;
  size_t End = Pos;
  while (End < CreateTable.size() && CreateTable[End] != ' ') ++End;
  std::string_view Name = CreateTable.substr(Pos, End - Pos);
  // Only spaces separate words, so "Users\n(U_ID" arrives here as one word and is cut to "Users".
  // The final Trim removes a carriage return left before the line feed.
  const size_t LF = Name.find('\n');
  if (LF != std::string_view::npos) Name = Name.substr(0, LF);
  return rtl::Trim(Name);
}

// Returns true only when the DROP ran without an exception. IgnoreError silences the log line but
// the result is still false.
bool DBDropTable(std::string_view Destination, std::string_view TableName, std::string_view BasePath,
                 std::string_view LogFile, bool IgnoreError) {
  DBMigrateDoLog(LogFile, "Table " + std::string(TableName) + " will be dropped");
  bool Result = false;
  std::unique_ptr<TDBQuery> Q;
  try {
    Q = OpenQuery(Destination, BasePath);
    Q->SQLTypesProcessing = true;
    Exec(*Q, "DROP TABLE " + std::string(TableName));
    Result = true;
  } catch (const std::exception& E) {
    if (!IgnoreError) LogError(LogFile, TableName, ErrorText(E));
  }
  FreeQuery(Q);
  return Result;
}

// Returns true only if the destination table could be read and no row or commit failed. A false
// result does not mean an empty table: rows accepted before or after a failing one are still
// committed, and Records counts them.
bool DBMigrateTable(std::string_view Source, std::string_view Destination, std::string_view CreateSQL,
                    std::string_view TableName, int& Records, std::string_view LogFile, std::string_view BasePath,
                    bool FixUTF8, TDBMigrationStatus* pStatus, bool Drop) {
  bool Result = false;
  Records = 0;
  const std::string Table(TableName);
  if (pStatus) {
    pStatus->Table = Table;
    pStatus->Current = 0;
    pStatus->Total = 0;
  }
  std::unique_ptr<TDBQuery> Src, Dst;
  try {
    Src = OpenQuery(Source, BasePath);
    Dst = OpenQuery(Destination, BasePath);
    Dst->SQLTypesProcessing = true;

    // The table may not exist yet, so a failed drop is ignored.
    if (Drop) {
      try {
        Exec(*Dst, "DROP TABLE " + Table);
      } catch (const std::exception&) {
      }
    }
    // A failed CREATE is only logged here. The SELECT below decides: if the table is there anyway,
    // the copy goes on, otherwise that SELECT raises and the outer handler ends the work on this
    // table.
    try {
      Exec(*Dst, CreateSQL);
    } catch (const std::exception& E) {
      LogError(LogFile, TableName, ErrorText(E));
    }
    // Only the table's definition holds type macros: row values travel as
    // they are, even when they look like one.
    Dst->SQLTypesProcessing = false;

    // The destination's columns, typed by the CREATE TABLE text.
    std::vector<TColumn> Columns;
    std::string ColumnList;
    Dst->SetSQL("SELECT * FROM " + Table);
    Dst->Open();
    {
      rtl::TFields& F = Dst->Fields();
      for (int I = 0; I < F.Count(); ++I) {
        TColumn C;
        C.Name = F[I]->FieldName();
        bool Found = false;
        // Every type other than number is treated as a string and written as a quoted literal.
        C.Type = DBTypes::GetFieldType(C.Name, CreateSQL, Found) == DBTypes::ftNumber ? DBTypes::ftNumber
                                                                                     : DBTypes::ftString;
        if (!ColumnList.empty()) ColumnList += ",";
        ColumnList += C.Name;
        Columns.push_back(std::move(C));
      }
    }
    Dst->Close();
    Result = true;

    // Every row is counted, whatever its first column holds.
    int32_t Total = 0;
    if (!Columns.empty()) {
      // The total serves progress and messages only, so a failed count leaves it at 0 and the copy
      // still runs.
      try {
        Src->SetSQL("SELECT Count(*) as ItmCount FROM " + Table);
        Src->Open();
        if (!Src->Eof()) Total = static_cast<int32_t>(Numbers::StrToInt64(Src->FieldUTF8ByIndex(0)));
        Src->Close();
      } catch (const std::exception&) {
        Total = 0;
      }
    }
    if (pStatus) pStatus->Total = Total;

    // Literals are formatted by the destination's rules, since that is where the INSERT runs.
    const DBTypes::TDBDetails Details = Dst->Connection->DBDetails;
    try {
      if (Src->Connection->DBDriver == DBTypes::dbdODBC || Src->Connection->DBDriver == DBTypes::dbdUnicodeODBC)
        Src->SetForwardOnlyCursorType();
      Src->SetSQL("SELECT * FROM " + Table);
      Src->Open();
      // Started after the source result is open, so a source table that cannot be read raises
      // before a transaction begins.
      Dst->BeginTransaction();
      int Row = 0;
      while (!Src->Eof()) {
        ++Row;
        std::string Values;
        std::string RowError;
        for (const TColumn& C : Columns) {
          bool IsNull = false;
          std::string V;
          try {
            // A column the source lacks gives '' (null for a number).
            if (rtl::TField* F = Src->Fields().FindField(C.Name)) {
              IsNull = F->IsNull();
              if (!IsNull) V = F->AsString();
            }
          } catch (const std::exception&) {
            // An unreadable value is handled like a missing column: '' for a string, null for a
            // number.
            V.clear();
            IsNull = false;
          }
          std::string Literal;
          if (C.Type == DBTypes::ftNumber) {
            // A number is written without quotes, so its text must be checked first. "12" goes out
            // as 12, "12a" is logged and becomes null, and an empty value becomes null without a
            // log line.
            if (!IsNull && !V.empty() && !Numbers::IsNumber(V)) {
              DBMigrateDoLog(LogFile, "Table " + Table + " row " + std::to_string(Row) + " column " + C.Name +
                                          ": the value '" + V.substr(0, kMaxLoggedValue) +
                                          "' is not a number and is written as null");
            }
            Literal = !IsNull && Numbers::IsNumber(V) ? V : "null";
          } else if (IsNull) {
            Literal = "null";
          } else {
            if (V.find('\0') != std::string::npos) {
              RowError = "row " + std::to_string(Row) + " column " + C.Name +
                         ": the value holds a zero byte, which a statement cannot carry";
              // Leaves the column loop only. The row is skipped as a whole and the next one is
              // still tried.
              break;
            }
            // The repair must come before the formatting, which works on the final text. Valid
            // UTF-8 is left untouched.
            if (FixUTF8 && !StringUnit::IsValidUTF8(V)) StringUnit::UTF8BadAnsiProc(V);
            Literal = "'" + DBTypes::FormatDBString(V, Details) + "'";
          }
          if (!Values.empty()) Values += ",";
          Values += Literal;
        }
        if (!RowError.empty()) {
          LogError(LogFile, TableName, RowError);
          Result = false;
        } else if (!Values.empty()) {
          try {
            // With a number column U_ID and a string column U_Name, a row of 7 and Ann ends in
            // "(U_ID,U_Name) VALUES (7,'Ann')". Both lists follow the order of Columns, so they
            // always match.
            Exec(*Dst, "INSERT INTO " + Table + " (" + ColumnList + ") VALUES (" + Values + ")");
            ++Records;
          } catch (const std::exception& E) {
            LogError(LogFile, TableName, "row " + std::to_string(Row) + ": " + ErrorText(E));
            Result = false;
          }
        }
        // Follows the rows written, not the rows read: 10 rows with 2 rejected end at 8.
        if (pStatus) pStatus->Current = Records;
        Src->Next();
      }
    } catch (const std::exception& E) {
      LogError(LogFile, TableName, ErrorText(E));
      Result = false;
    }
    try {
      // Reached after a read error in the loop as well, so the rows inserted up to that point are
      // kept.
      if (Dst->InTransaction) Dst->Commit();
    } catch (const std::exception& E) {
      // Nothing of the table was kept.
      LogError(LogFile, TableName, ErrorText(E));
      Result = false;
      Records = 0;
      if (pStatus) pStatus->Current = 0;
    }
    try {
      Src->Close();
    } catch (const std::exception&) {
    }
  } catch (const std::exception& E) {
    LogError(LogFile, TableName, ErrorText(E));
    Result = false;
  }
  FreeQuery(Src);
  FreeQuery(Dst);
  return Result;
}

bool DBMigrateDatabase(std::string_view SourceDSN, std::string_view DestinationDSN,
                       const std::vector<AnsiString>& SQLCreateTable, const std::vector<AnsiString>& SQLCreateIndex,
                       std::string_view LogFile, std::string_view BasePath, bool FixUTF8,
                       TDBMigrationStatus* pStatus) {
  // The destination tables are dropped below, so equal strings, compared without regard to case,
  // are refused before anything is touched, the log included.
  if (rtl::SameText(SourceDSN, DestinationDSN)) return false;
  bool Result = true;
  // The failure message needs the counts even when the caller watches none.
  TDBMigrationStatus OwnStatus;
  TDBMigrationStatus* Status = pStatus ? pStatus : &OwnStatus;
  if (!LogFile.empty()) FileUnit::DeleteFileUTF8(LogFile, false);
  DBMigrateDoLog(LogFile, "The database migration process has started");

  // Goes from last to first, so a table that refers to an earlier one is dropped before it. The
  // test decrements the unsigned index: 3 entries give 2, 1, 0, and an empty list gives no pass.
  for (size_t I = SQLCreateTable.size(); I-- > 0;)
    DBDropTable(DestinationDSN, GetTableName(SQLCreateTable[I]), BasePath, LogFile, true);

  for (const AnsiString& Text : SQLCreateTable) {
    const AnsiString Name = GetTableName(Text);
    DBMigrateDoLog(LogFile, "Table " + Name + " is being migrated");
    int Records = 0;
    bool Ok = false;
    try {
      // Drop is false because the loop above has already tried to drop every table.
      Ok = DBMigrateTable(SourceDSN, DestinationDSN, Text, Name, Records, LogFile, BasePath, FixUTF8, Status, false);
    } catch (...) {
      Ok = false;
    }
    if (Ok) {
      DBMigrateDoLog(LogFile, "Table " + Name + " migrated (" + std::to_string(Records) + " rows)");
    } else {
      Result = false;
      DBMigrateDoLog(LogFile, "Table " + Name + " migrated with error (" + std::to_string(Status->Current.load()) +
                                  " rows out of " + std::to_string(Status->Total.load()) + " migrated)");
    }
  }

  // Indexes come after the rows, so the inserts do not have to maintain them. A failed index
  // statement is neither logged nor reflected in the result, and the next one still runs.
  try {
    std::unique_ptr<TDBQuery> Q = OpenQuery(DestinationDSN, BasePath);
    for (const AnsiString& SQL : SQLCreateIndex) {
      try {
        Exec(*Q, SQL);
      } catch (const std::exception&) {
      }
    }
    FreeQuery(Q);
  } catch (...) {
  }

  DBMigrateDoLog(LogFile, "The database migration process has finished");
  return Result;
}

}  // namespace DBMigration
