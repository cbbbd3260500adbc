#include "db/CalendarDB.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "db/DBInterface.h"
#include "platform/rtl/DB.h"
#include "platform/rtl/SysUtils.h"

namespace CalendarDB {

using DBInterface::TDBConnection;
using DBInterface::TDBQuery;

DBTypes::TDBType CalendarDBType = DBTypes::dbtDefault;
DBTypes::TDBDetails CalendarDBDetails;

namespace {

struct TQuerySlot {
  std::unique_ptr<TDBQuery> Query;  // nullptr while the slot is empty
  bool Used = false;
};

/// The pool; guarded by the standard named lock.
std::array<TQuerySlot, kCalendarQuerySlots> QueryCache;

std::mutex ErrorLock;
AnsiString ErrorString;
AnsiString ErrorMessage;  ///< ErrorString's message of the database alone

/// The database's own message in Err, the error of running SQL: the text
/// after the quoted statement where the back end quotes it (SQLite: what it
/// was doing, "<statement as run>" : <message>), else Err without any copy
/// of the statement.
AnsiString DatabaseMessage(std::string_view Err, std::string_view SQL) {
  AnsiString Message(Err);
  if (!SQL.empty()) {
    const size_t At = Message.find(SQL);
    if (At != AnsiString::npos) {
      const size_t Quote = Message.find("\" : ", At + SQL.size());
      if (Quote != AnsiString::npos) return rtl::Trim(Message.substr(Quote + 4));
    }
    StringUnit::StrReplace(Message, SQL, "", true, true);
  }
  return rtl::Trim(Message);
}

/// Slots taking part: the configured count, at most the table size.
int PoolSize() {
  const int32_t Count = StructureUnit::MailServer.CalendarCacheCount;  // packed record: copy first
  return Count < 0 ? 0 : (Count > kCalendarQuerySlots ? kCalendarQuerySlots : Count);
}

/// A new query with its own connection for Conn (dialect and details of the
/// groupware database); Slot is recorded in the connection's `Cache`.
std::unique_ptr<TDBQuery> NewGroupwareQuery(std::string_view Conn, int Slot) {
  auto Query = std::make_unique<TDBQuery>();
  Query->OwnedConnection = std::make_unique<TDBConnection>(CommandUnit::InstallPath, CalendarDBType);
  Query->Connection = Query->OwnedConnection.get();
  Query->Connection->SetConnectionString(Conn);
  Query->Connection->DBDetails = CalendarDBDetails;
  Query->Connection->Cache = Slot;
  return Query;
}

/// Closes the query's connection and frees the query; errors ignored.
void FreeQuery(std::unique_ptr<TDBQuery>& Query) {
  if (!Query) return;
  try {
    Query->Close();
  } catch (...) {
  }
  try {
    if (Query->Connection) Query->Connection->Close();
  } catch (...) {
  }
  Query.reset();
}

/// The pool slot whose query Query is; -1 for a query outside the pool.
int PooledSlot(const TDBQuery* Query) {
  if (!Query || !Query->Connection) return -1;
  const int Slot = Query->Connection->Cache;
  if (Slot < 0 || Slot >= kCalendarQuerySlots) return -1;
  return QueryCache[Slot].Query.get() == Query ? Slot : -1;
}

/// Puts Text into the query as one statement line, so that line breaks
/// inside string literals reach the database byte for byte (the text of a
/// statement list is re-joined with CR LF when it is split into lines).
void SetStatement(TDBQuery& Query, std::string_view Text) {
  AnsiStringsUnit::TAnsiStringList& Lines = Query.GetStrings();
  Lines.Clear();
  Lines.Add(AnsiString(Text));
}

using CommandUnit::TDBLockGuard;

}  // namespace

void WriteError(std::string_view Err, std::string_view SQL) {
  if (Err.empty()) return;
  AnsiString Text = "DB groupware " + AnsiString(Err);
  if (!SQL.empty()) Text += ", SQL: " + AnsiString(SQL);
  {
    std::lock_guard<std::mutex> Lock(ErrorLock);
    ErrorString = Text;
    ErrorMessage = DatabaseMessage(Err, SQL);
  }
  CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM", Text, StructureUnit::ltDebug);
}

AnsiString DBGetErrorString() {
  std::lock_guard<std::mutex> Lock(ErrorLock);
  return ErrorString;
}

AnsiString DBGetErrorMessage() {
  std::lock_guard<std::mutex> Lock(ErrorLock);
  return ErrorMessage;
}

TDBQuery* CheckQuery(bool New, std::string_view Conn) {
  AnsiString Connection(Conn);
  if (Connection.empty()) Connection = StructureUnit::MailServer.CalendarConnectionString.Str();
  if (Connection.empty()) return nullptr;

  int Slot = -1;
  if (!New) {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "CalendarDB_119");
    const int Size = PoolSize();
    for (int I = 0; I < Size; ++I) {
      if (!QueryCache[I].Used) {
        QueryCache[I].Used = true;
        Slot = I;
        break;
      }
    }
  }

  std::unique_ptr<TDBQuery> Outside;
  try {
    TDBQuery* Query;
    if (Slot >= 0) {
      // The slot belongs to this thread until it is given back.
      std::unique_ptr<TDBQuery>& Pooled = QueryCache[Slot].Query;
      if (Pooled && Pooled->Connection->ReloadNeeded(Connection)) FreeQuery(Pooled);
      if (!Pooled) Pooled = NewGroupwareQuery(Connection, Slot);
      Query = Pooled.get();
    } else {
      Outside = NewGroupwareQuery(Connection, -1);
      Query = Outside.get();
    }
    if (!Query->Connection->Connected()) Query->Connection->Open(true);
    if (Outside) return Outside.release();  // freed by DBCloseQuery
    return Query;
  } catch (const std::exception& E) {
    WriteError(E.what(), "");
  } catch (...) {
    WriteError("unknown error", "");
  }
  FreeQuery(Outside);
  if (Slot >= 0) {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "CalendarDB_181");
    QueryCache[Slot].Used = false;
  }
  return nullptr;
}

TDBQuery* DBGetQuery() { return CheckQuery(false, ""); }

void DBCloseQuery(TDBQuery*& Query) {
  if (!Query) return;
  int Slot;
  {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "CalendarDB_207");
    Slot = PooledSlot(Query);
  }
  try {
    Query->Close();
  } catch (...) {
    if (Slot >= 0) {
      // Rebuilt on its next use.
      Query->Connection->FConnectionString.clear();
      Query->Connection->FBackupConnectionString.clear();
    }
  }
  if (Slot >= 0) {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "CalendarDB_207");
    QueryCache[Slot].Used = false;
    return;
  }
  std::unique_ptr<TDBQuery> Owned(Query);
  Query = nullptr;
  FreeQuery(Owned);
}

TDBQuery* DBOpenQuery(std::string_view QueryStr, TDBQuery* FQuery) {
  TDBQuery* Query = FQuery ? FQuery : DBGetQuery();
  if (!Query) return nullptr;
  bool HasRows = false;
  try {
    SetStatement(*Query, QueryStr);
    Query->Open();
    HasRows = !Query->Eof();
  } catch (const std::exception& E) {
    WriteError(E.what(), QueryStr);
  }
  if (FQuery) return FQuery;
  if (HasRows) return Query;
  DBCloseQuery(Query);
  return nullptr;
}

bool DBDoQuery(std::string_view QueryStr, TDBQuery* FQuery, std::string_view Conn) {
  TDBLockGuard Lock;
  TDBQuery* Query = FQuery;
  if (!Query) Query = Conn.empty() ? DBGetQuery() : CheckQuery(true, Conn);
  if (!Query) return false;
  bool Result = false;
  try {
    SetStatement(*Query, QueryStr);
    Query->ExecSQL(false, false);
    Result = true;
  } catch (const std::exception& E) {
    WriteError(E.what(), QueryStr);
  }
  if (Query != FQuery) DBCloseQuery(Query);
  return Result;
}

int DBQueryGetFields(TDBQuery& Query, AnsiStringsUnit::TAnsiStringList* List) {
  rtl::TFields& Fields = Query.Fields();
  const int Count = Fields.Count();
  if (Count <= 0) return 0;
  AnsiString Line;
  for (int I = 0; I < Count; ++I) Line += Fields.Fields(I)->FieldName() + "&";
  if (List) List->Add(Line);
  return Count;
}

bool DBQueryGetLine(TDBQuery& Query, AnsiStringsUnit::TAnsiStringList* List, int FieldCount, TQueryData* Data,
                    AnsiString* sStr, bool RemoveDuplicates) {
  if (FieldCount <= 0) return true;
  AnsiString Line;
  for (int I = 0; I < FieldCount; ++I) {
    Line += MimeUnit::URLEncode(Query.FieldUTF8ByIndex(I));
    Line += '&';
  }
  if (Data && Data->Callback) Data->Callback(*Data, Query, Line);
  if (List) {
    const int Count = List->Count();
    if (!(RemoveDuplicates && Count > 0 && List->Get(Count - 1) == Line)) List->Add(Line);
  }
  if (sStr) *sStr = Line;
  return true;
}

AnsiString DBOpenQueryGetResult(std::string_view QueryStr, const TResultAttributes* pAttrb, bool RemoveDuplicates,
                                TQueryData* Data) {
  std::unique_ptr<AnsiStringsUnit::TAnsiStringList> OwnList;
  AnsiStringsUnit::TAnsiStringList* List = Data ? Data->List : nullptr;
  if (!List) {
    OwnList = std::make_unique<AnsiStringsUnit::TAnsiStringList>();
    List = OwnList.get();
  }
  {
    TDBLockGuard Lock;
    TDBQuery* Query = DBGetQuery();
    if (!Query) return List->GetTextStr();
    AnsiString SQL(QueryStr);
    bool Paging = pAttrb != nullptr;
    int32_t First = 0, Count = 0;
    if (pAttrb) {
      AnsiString Order = pAttrb->Order;
      // The ORDER BY text goes into the statement as it is: only a plain list.
      if (!Order.empty() && DBTypes::SanitizeDBSQL(Order, Query->Connection->DBType, CalendarDBDetails, false, true) &&
          !Order.empty())
        SQL += " ORDER BY " + Order;
      First = std::max<int32_t>(pAttrb->Index, 0);
      Count = std::max<int32_t>(pAttrb->Limit, 0);
      const DBTypes::TDBType T = Query->Connection->DBType;
      if (Count > 0 && (T == DBTypes::dbtMySQL || T == DBTypes::dbtSQLite)) {
        SQL += " LIMIT " + std::to_string(First) + "," + std::to_string(Count);
        Paging = false;
      }
    }
    try {
      SetStatement(*Query, SQL);
      Query->Open();
      const int FieldCount = DBQueryGetFields(*Query, List);
      int32_t Row = 0, Added = 0;
      while (!Query->Eof()) {
        if (Paging) {
          if (Row < First) {
            ++Row;
            Query->Next();
            continue;
          }
          if (Count > 0 && Added >= Count) break;
        }
        DBQueryGetLine(*Query, List, FieldCount, Data, nullptr, RemoveDuplicates);
        ++Added;
        ++Row;
        Query->Next();
      }
    } catch (const std::exception& E) {
      WriteError(E.what(), SQL);
    }
    DBCloseQuery(Query);
  }
  return List->GetTextStr();
}

void DBDoneConnection() {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "CalendarDB_241");
  for (TQuerySlot& Slot : QueryCache) {
    FreeQuery(Slot.Query);
    Slot.Used = false;
  }
}

void DoneCalendarDB() {
  DBDoneConnection();
  std::lock_guard<std::mutex> Lock(ErrorLock);
  ErrorString.clear();
  ErrorString.shrink_to_fit();
  ErrorMessage.clear();
}

int PoolQueryCount() {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "CalendarDB_119");
  int N = 0;
  for (const TQuerySlot& Slot : QueryCache) N += Slot.Query ? 1 : 0;
  return N;
}

int PoolUsedCount() {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "CalendarDB_119");
  int N = 0;
  for (const TQuerySlot& Slot : QueryCache) N += Slot.Used ? 1 : 0;
  return N;
}

}  // namespace CalendarDB
