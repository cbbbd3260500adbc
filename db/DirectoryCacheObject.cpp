// The directory cache object: its statement plumbing, the queue of
// statements that met a locked database, the write queue, transactions and
// the system-wide lock, and the encoding of paths in text columns
// (declared in DirectoryCacheUnit.h).

#include "db/DirectoryCacheUnit.h"

#include <exception>
#include <map>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "core/SystemSyncObjects.h"
#include "db/DBTypes.h"
#include "db/DBInterface.h"
#include "db/QueryBuilderUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Ticks.h"

namespace DirectoryCacheUnit {

using DBInterface::TDBQuery;
using QueryBuilderUnit::TDBQueryBuilder;
using StructureUnit::MailServer;
using TBuilderList = std::vector<std::unique_ptr<TDBQueryBuilder>>;

namespace {

using TCSGuard = rtl::TCriticalSectionScope;

// Used by HandleQueryError for the two faults expected in normal running, a locked database and a
// duplicate row, which are reported only at these levels.
bool DetailedLogging() {
  return MailServer.DirectoryCacheLogging == StructureUnit::ltDebug ||
         MailServer.DirectoryCacheLogging == StructureUnit::ltExtended;
}

// Whether statements of Query's connection take the system-wide lock.
bool LockingApplies(TDBQuery& Query) {
  const bool SQLite = Query.Connection && Query.Connection->DBType == DBTypes::dbtSQLite;
  return SQLite || MailServer.DirectoryCacheExclusiveLocking;
}

}  // namespace

// Passes the bare program name as the log's second field: "/opt/mail/server" becomes "server", and
// a name without a slash is kept whole.
void DCacheLog(std::string_view Msg, StructureUnit::TLoggingType Level) {
  std::string Exe = SystemUnit::GetParamStr(0);
  const size_t P = Exe.rfind('/');
  if (P != std::string::npos) Exe.erase(0, P + 1);
  CommandUnit::DoLog(CommandUnit::ltDirectoryCache, Exe, Msg, Level, 1);
}

// ---- Object -------------------------------------------------------------------------------------

TDirectoryCache::TDirectoryCache(std::function<rtl::TDateTime()> Clock)
    : MemoryCache(std::make_unique<TMemoryCache>(Clock)),
      WriteCache(std::make_unique<TWriteCache>()),
      FClock(std::move(Clock)) {
  // Both timers start at construction, so the first unforced retry or flush waits a full interval.
  // Now() reads FClock, which is already set when this body runs.
  LastFailuresProcessed = Now();
  LastWriteCacheProcessed = LastFailuresProcessed;
}

TDirectoryCache::~TDirectoryCache() {
  // A scan thread works on this object: it is stopped first. It looks at
  // the stop request after every directory entry, so it ends well within
  // the bound; the wait goes on only while it is still finishing a
  // statement, and says so.
  while (!StopDiskCacheThread(CScanThreadStopTimeout))
    ErrorLogUnit::ErrorLog(rtl::AnsiString("Directory cache: waiting for the scan thread to stop"));
  Mutex.reset();
  WriteCache.reset();
  MemoryCache.reset();
  QueryCache.reset();
}

rtl::TDateTime TDirectoryCache::Now() const { return FClock ? FClock() : rtl::Now(); }

void TDirectoryCache::ClearConnections() {
  if (QueryCache) QueryCache->CloseConnections();
}

// ---- Path encoding -------------------------------------------------------------------------------

bool TDirectoryCache::EncodingNeeded(std::string_view S) noexcept {
  // Besides bytes outside 32 to 127, the marks of the encoding itself force encoding.
  // DBDecodeSearchPath takes a '=' as the sign of encoded text, so a folder "a=b" stored as it is
  // would be damaged on reading.
  for (char C : S) {
    const auto B = static_cast<unsigned char>(C);
    if (C == '=' || C == '?' || B < 32 || B > 127) return true;
  }
  return false;
}

std::string TDirectoryCache::EncodeSearchPath(std::string_view Val) {
  return EncodingNeeded(Val) ? MimeUnit::EncodeQuoted(Val, false, false, true) : std::string(Val);
}

std::string TDirectoryCache::DBDecodeSearchPath(std::string_view Val) {
  if (Val.find('=') == std::string_view::npos) return std::string(Val);
  std::string R = MimeUnit::DecodeQuoted(Val, false);
  // The decoder ends the text with a line break of its own; a blank or a
  // control byte that belongs to the name stays.
  if (R.size() >= 2 && R.compare(R.size() - 2, 2, "\r\n") == 0) R.resize(R.size() - 2);
  return R;
}

// Puts Escape before each byte found in Specials. Escape must itself be among them, or a backslash
// in the text would be read as an escape: with "%\_" the text "50%_a" becomes "50\%\_a".
std::string TDirectoryCache::EscapeString(std::string_view Val, std::string_view Specials, char Escape) {
  std::string R;
  R.reserve(Val.size());
  for (char C : Val) {
    if (Specials.find(C) != std::string_view::npos) R.push_back(Escape);
    R.push_back(C);
  }
  return R;
}

void TDirectoryCache::EncodeSearchPathForLike(TDBQueryBuilder& SQLBuilder, std::string_view Val,
                                              const DBTypes::TDBDetails*, DBTypes::TDBType DBType) {
  // The path is encoded first and escaped second, because the pattern has to match the stored,
  // encoded text. The closing "%" is added after escaping and so stays a wildcard: "a_b/" gives
  // "a\_b/%". For MSSQL the brackets and the caret are escaped as well.
  const std::string_view Specials = DBType == DBTypes::dbtMSSQL ? std::string_view("%\\_[]^") : "%\\_";
  const std::string Pattern = EscapeString(EncodeSearchPath(Val), Specials, '\\') + "%";
  SQLBuilder.Append("search_path LIKE %s " + DBTypes::GetDBLikeEscape(DBType), {rtl::TVarRec(Pattern)});
}

// Gives Dirname as many trailing blanks as the last folder of Path has. The last byte of Path is
// taken as the delimiter and not counted: with "x/ab  /" and "ab" the result is "ab" and two
// blanks. Blanks already on Dirname are removed first, so they are not doubled.
void TDirectoryCache::FixTrailingChars(std::string_view Path, std::string& Dirname) {
  if (Path.size() < 2) return;
  size_t Blanks = 0;
  for (size_t I = Path.size() - 1; I-- > 0 && Path[I] == ' ';) ++Blanks;
  while (!Dirname.empty() && Dirname.back() == ' ') Dirname.pop_back();
  Dirname.append(Blanks, ' ');
}

// Fills in a missing name from the last component of the formatted path. A name that is present is
// left alone, and an empty path leaves it empty.
void TDirectoryCache::FixEmptyDirName(std::string_view Path, std::string& Dirname) {
  if (!Dirname.empty() || Path.empty()) return;
  const std::string F = SystemUnit::FormatDirectory(Path, false, false, false, true);
  const size_t P = F.rfind('/');
  Dirname = P == std::string::npos ? F : F.substr(P + 1);
}

// ---- Locking and transactions -----------------------------------------------------------------------

void TDirectoryCache::Lock() {
  SystemSyncObjects::TSystemProcessMutex* M;
  {
    // CS covers only the creation of the mutex. The wait happens after it is released; otherwise a
    // thread waiting for another process would block every thread that needs CS for the queues or
    // the scan marks.
    TCSGuard Guard(CS);
    if (!Mutex) Mutex = std::make_unique<SystemSyncObjects::TSystemProcessMutex>(CDirectoryCacheMutexName);
    M = Mutex.get();
  }
  M->Lock();
}

void TDirectoryCache::Unlock() {
  if (Mutex) Mutex->Unlock();
}

void TDirectoryCache::LockQuery(TDBQuery& Query, bool Force) {
  if (!LockingApplies(Query)) return;
  // A statement inside a transaction runs under the lock BeginTransaction took, so it takes none.
  // Force serves the transaction's own begin and end, where the state of InTransaction must not
  // decide. UnLockQuery makes the same two tests and has to be called with the same Force.
  if (!Force && Query.InTransaction) return;
  const bool Perf = ErrorLogUnit::PerformanceLogEnabled(0);
  const uint32_t Start = Perf ? rtl::GetTickCount() : 0;
  DCacheLog("Directory Cache Waiting For Lock", StructureUnit::ltExtended);
  Lock();
  DCacheLog("Directory Cache Lock Obtained", StructureUnit::ltExtended);
  if (Perf) {
    TransactionStartTime = rtl::GetTickCount();
    ErrorLogUnit::PerformanceLogging(int64_t(TransactionStartTime - Start),
                                     "Directory Cache - Waiting for Begin Transaction Lock", false);
  }
}

void TDirectoryCache::UnLockQuery(TDBQuery& Query, bool Force) {
  if (!LockingApplies(Query)) return;
  if (!Force && Query.InTransaction) return;
  Unlock();
  DCacheLog("Directory Cache Lock Released", StructureUnit::ltExtended);
  if (ErrorLogUnit::PerformanceLogEnabled(0))
    ErrorLogUnit::PerformanceLogging(int64_t(rtl::GetTickCount() - TransactionStartTime),
                                     "Directory cache -  locking Duration", false);
}

// Takes the lock before the transaction starts and keeps it on success until CommitTransaction or
// RollbackTransaction. On failure, thrown or returned, the lock is released here and the caller
// must not end the transaction.
bool TDirectoryCache::BeginTransaction(TDBQuery& Query) {
  LockQuery(Query, true);
  bool Ok = false;
  try {
    Ok = Query.BeginTransaction();
  } catch (const std::exception&) {
    Ok = false;
  }
  if (!Ok) UnLockQuery(Query, true);
  return Ok;
}

// Ends the transaction in every case: a failed commit is rolled back here, and both ways release
// the lock once through FinishTransaction. A caller that gets false must not roll back again.
bool TDirectoryCache::CommitTransaction(TDBQuery& Query) {
  bool Ok = false;
  try {
    Ok = Query.Commit();
  } catch (const std::exception& E) {
    WriteError(E.what(), "COMMIT");
  }
  if (Ok)
    FinishTransaction(Query);
  else
    RollbackTransaction(Query);
  return Ok;
}

void TDirectoryCache::RequeueFailedSQL(std::vector<std::string> Statements) {
  if (Statements.empty()) return;
  TCSGuard Guard(CS);
  // Older than anything queued meanwhile: they go first.
  FailedSQL.insert(FailedSQL.begin(), std::make_move_iterator(Statements.begin()),
                   std::make_move_iterator(Statements.end()));
}

void TDirectoryCache::RollbackTransaction(TDBQuery& Query) {
  try {
    Query.Rollback();
  } catch (const std::exception& E) {
    WriteError(E.what(), "ROLLBACK");
  }
  FinishTransaction(Query);
}

void TDirectoryCache::FinishTransaction(TDBQuery& Query) { UnLockQuery(Query, true); }

// ---- Statements -----------------------------------------------------------------------------------

bool TDirectoryCache::OpenSelectQuery(TDBQueryBuilder& SQLBuilder, TDBQuery& Query, std::string* pSQL) {
  std::string Err;
  return SQLBuilder.ProcessQuery(Query, Err, true, pSQL, true);
}

bool TDirectoryCache::OpenSelectQuery(std::string_view SQL, rtl::TVarRecs Args, TDBQuery& Query, std::string* pSQL) {
  TDBQueryBuilder B;
  B.Append(SQL, Args);
  return OpenSelectQuery(B, Query, pSQL);
}

bool TDirectoryCache::ProcessQueryWithTemplate(TDBQueryBuilder& SQLBuilder, TDBQuery& Query, bool LogError, bool) {
  // Older statements that met a lock get their chance first, so that changes reach the table
  // roughly in the order they were made. The call does nothing inside a transaction or before the
  // retry interval has passed.
  ProcessFailedSQL(&Query, false);
  std::string Err;
  if (SQLBuilder.ProcessQuery(Query, Err, false, nullptr, false)) return true;
  std::string SQL;
  try {
    // HandleQueryError queues plain text, not the builder, so the arguments have to be worked into
    // the statement now. The builder's own text is the fallback when formatting throws.
    SQL = SQLBuilder.FormatSQL(Query);
  } catch (const std::exception&) {
    SQL = SQLBuilder.Text();
  }
  HandleQueryError(SQL, Err, LogError);
  return false;
}

bool TDirectoryCache::ProcessQueryWithTemplate(std::string_view SQL, rtl::TVarRecs Args, TDBQuery& Query,
                                               bool LogError, bool RetryIfNeeded) {
  TDBQueryBuilder B;
  B.Append(SQL, Args);
  return ProcessQueryWithTemplate(B, Query, LogError, RetryIfNeeded);
}

bool TDirectoryCache::ProcessQueryList(TBuilderList& SQLList, TDBQuery& Query, bool LogError, bool RetryIfNeeded) {
  // A failed statement does not end the run; the result only tells whether all of them succeeded.
  bool All = true;
  for (auto& B : SQLList)
    if (!ProcessQueryWithTemplate(*B, Query, LogError, RetryIfNeeded)) All = false;
  return All;
}

bool TDirectoryCache::DatabaseIsLocked(std::string_view Msg) noexcept {
  // A busy file, a table or schema lock held by another connection of the
  // shared cache, and a busy prepare all pass once the holder is done.
  for (std::string_view Text : {"database is locked", "database schema is locked", "database table is locked",
                                "SQLite is Busy"})
    if (Msg.find(Text) != std::string_view::npos) return true;
  return false;
}

bool TDirectoryCache::IsDuplicate(std::string_view Msg) noexcept {
  return Msg.find("'root_uniq'") != std::string_view::npos ||
         Msg.find("'columns root_id, search_path are not unique'") != std::string_view::npos ||
         Msg.find("Duplicate entry") != std::string_view::npos;
}

void TDirectoryCache::WriteError(std::string_view Msg, std::string_view SQL) {
  ErrorLogUnit::ErrorLog(std::string(Msg) + " " + std::string(SQL));
}

// Sorts a failure into three kinds. A locked database puts the statement in FailedSQL for a later
// retry, whatever LogError says. A duplicate row is dropped and reported only at the detailed
// levels. Any other error is dropped too and reported when LogError is set.
void TDirectoryCache::HandleQueryError(std::string_view SQL, std::string_view Err, bool LogError) {
  const std::string Text = std::string(Err) + " " + std::string(SQL);
  if (DatabaseIsLocked(Err)) {
    {
      TCSGuard Guard(CS);
      FailedSQL.emplace_back(SQL);
    }
    if (LogError && DetailedLogging()) {
      DCacheLog(Text, StructureUnit::ltDebug);
      WriteError(Err, SQL);
    }
  } else if (!IsDuplicate(Err)) {
    if (LogError) {
      DCacheLog(Text, StructureUnit::ltDebug);
      WriteError(Err, SQL);
    }
  } else if (DetailedLogging()) {
    DCacheLog(Text, StructureUnit::ltDebug);
    WriteError(Err, SQL);
  }
}

void TDirectoryCache::ProcessFailedSQL(TDBQuery* Query, bool Force) {
  // Not inside a caller's transaction: a failed commit there would roll the
  // retried statements back after they had left the queue.
  if (Query && Query->InTransaction) return;
  std::vector<std::string> Work;
  {
    TCSGuard Guard(CS);
    const rtl::TDateTime T = Now();
    if (!Force && T - LastFailuresProcessed <= CMemoryCacheValidity) return;
    LastFailuresProcessed = T;
    // The queue is emptied in one step under the lock and worked on outside it, so other threads
    // can go on adding failures while the statements run.
    Work.swap(FailedSQL);
  }
  if (Work.empty()) return;
  TDBQuery* Own = nullptr;
  bool OwnTransaction = false;
  if (!Query && QueryCache) {
    Own = QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str());
    if (Own) OwnTransaction = BeginTransaction(*Own);
    Query = Own;
  }
  size_t I = 0;
  for (; I < Work.size(); ++I) {
    if (!Query) break;
    std::string Err;
    if (DBInterface::TDBQueryCache::GeneralProcessQuery(Work[I], Query, Err)) continue;
    // The first lock met ends the round: this statement and those after it stay in order, and
    // RequeueFailedSQL puts them back ahead of newer ones. Without a query the loop stops at once
    // and everything goes back.
    if (DatabaseIsLocked(Err)) break;
    WriteError(Err, Work[I]);  // another fault: the statement is dropped
  }
  // What did not run waits for the next retry; when the own transaction's
  // commit fails, what ran was rolled back and waits too.
  size_t Keep = I;
  if (Own) {
    if (OwnTransaction && !CommitTransaction(*Own)) Keep = 0;
    QueryCache->CloseQuery(Own);
  }
  RequeueFailedSQL(std::vector<std::string>(Work.begin() + static_cast<std::ptrdiff_t>(Keep), Work.end()));
}

void TDirectoryCache::ProcessWriteCache(bool Force) {
  if (!dbInitialized) return;
  bool Due = false;
  {
    TCSGuard Guard(CS);
    const rtl::TDateTime T = Now();
    // The timer is moved on even when the queue is empty, so the next unforced look comes a full
    // interval later.
    if (Force || T - LastWriteCacheProcessed > CWriteCacheValidity) {
      LastWriteCacheProcessed = T;
      Due = !WriteCache->IsEmpty();
    }
  }
  if (!Due || !QueryCache) return;
  TDBQuery* Query = QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str());
  if (!Query) return;  // the queue stays for the next flush
  ProcessFailedSQL(Query, false);  // the older statements first, each on its own
  TBuilderList A, B, C;
  WriteCache->GetSQLLists(*Query, A, B, C);
  // Each list gets its own transaction, so the system-wide lock is free for others between them.
  // If a transaction cannot be started, the statements run singly.
  for (TBuilderList* List : {&A, &B, &C}) {
    if (List->empty()) continue;
    const bool InTransaction = BeginTransaction(*Query);
    // The statements that ran; a failed commit rolls them back, and then
    // they are queued for a retry like a statement that met a lock.
    std::vector<std::string> Done;
    for (auto& Builder : *List) {
      // The text is made before the run, because after a failed commit it is all that remains:
      // GetSQLLists has already emptied the write queue.
      std::string SQL;
      try {
        SQL = Builder->FormatSQL(*Query);
      } catch (const std::exception&) {
        SQL.clear();
      }
      if (ProcessQueryWithTemplate(*Builder, *Query, true, true) && !SQL.empty()) Done.push_back(std::move(SQL));
    }
    // Only statements that ran are in Done. One that met a lock was queued by HandleQueryError
    // already and would otherwise be applied twice, which matters because the updates add to the
    // stored values.
    if (InTransaction && !CommitTransaction(*Query)) RequeueFailedSQL(std::move(Done));
  }
  QueryCache->CloseQuery(Query);
}

void TDirectoryCache::FlushQueues() {
  if (!dbInitialized) return;
  // The write queue goes first, since its statements may end up in FailedSQL; the forced retry
  // after it then takes those along.
  ProcessWriteCache(true);
  ProcessFailedSQL(nullptr, true);
}

// ---- Write queue -------------------------------------------------------------------------------------

void TWriteCache::AddItem(int64_t Size, int64_t Count, int32_t RootId, std::string_view Key, bool Own) {
  TCSGuard Guard(CS);
  // Changes to the same key are summed into one item: +100 and -30 bytes for "5;inbox" leave a
  // single update of +70. The number before the first ';' is the root, and Split in GetSQLLists
  // relies on this form.
  std::unique_ptr<TWriteCacheItem>& Item = (Own ? OwnUpdates : CHildUpdates)[std::to_string(RootId) + ";" + std::string(Key)];
  if (!Item) Item = std::make_unique<TWriteCacheItem>();
  Item->Size += Size;
  Item->Count += Count;
}

bool TWriteCache::IsEmpty() {
  TCSGuard Guard(CS);
  return OwnUpdates.empty() && CHildUpdates.empty();
}

bool TWriteCache::GetSQLLists(TDBQuery& Query, TBuilderList& SQLListA, TBuilderList& SQLListB,
                              TBuilderList& SQLListC) {
  const DBTypes::TDBType T = Query.Connection ? Query.Connection->DBType : DBTypes::dbtDefault;
  return GetSQLLists(T, SQLListA, SQLListB, SQLListC);
}

bool TWriteCache::GetSQLLists(DBTypes::TDBType DBType, TBuilderList& SQLListA, TBuilderList& SQLListB,
                              TBuilderList& SQLListC) {
  // Turns the queue into updates and empties it under one lock, so no change is lost or taken
  // twice; afterwards the builders are the only copy. List A gets the own values, B the values of
  // parent folders, C the totals per root.
  TCSGuard Guard(CS);
  auto Split = [](const std::string& Key, int32_t& RootId, std::string& Rest) {
    const size_t P = Key.find(';');
    RootId = static_cast<int32_t>(std::strtol(Key.substr(0, P).c_str(), nullptr, 10));
    Rest = P == std::string::npos ? std::string() : Key.substr(P + 1);
  };
  for (const auto& [Key, Item] : OwnUpdates) {
    // Changes that cancelled each other need no statement.
    if (Item->Size == 0 && Item->Count == 0) continue;
    int32_t RootId;
    std::string Path;
    Split(Key, RootId, Path);
    auto B = std::make_unique<TDBQueryBuilder>();
    B->Append("UPDATE DirectoryCache SET ownsize=ownsize+(%s),owncount=owncount+(%s) WHERE root_id=%s ",
              {rtl::TVarRec(static_cast<long long>(Item->Size)), rtl::TVarRec(static_cast<long long>(Item->Count)),
               rtl::TVarRec(RootId)});
    B->AppendStringCondition("AND ", "search_path", TDirectoryCache::EncodeSearchPath(Path));
    SQLListA.push_back(std::move(B));
  }
  OwnUpdates.clear();

  std::map<int32_t, TWriteCacheItem> RootTotals;
  const bool Oracle = DBType == DBTypes::dbtOracle;
  for (const auto& [Key, Item] : CHildUpdates) {
    if (Item->Size == 0 && Item->Count == 0) continue;
    int32_t RootId;
    std::string List;
    Split(Key, RootId, List);
    std::vector<std::string> Parts;
    // Cuts the key at each '&', keeping an empty part in front of one: "&a&a%2Fb" gives an empty
    // part, "a" and "a%2Fb". An empty rest at the end adds no part.
    for (size_t Start = 0;;) {
      const size_t P = List.find('&', Start);
      if (P == std::string::npos) {
        if (Start < List.size()) Parts.push_back(List.substr(Start));
        break;
      }
      Parts.push_back(List.substr(Start, P - Start));
      Start = P + 1;
    }
    TWriteCacheItem& Total = RootTotals[RootId];
    const rtl::TVarRecs Values = {rtl::TVarRec(static_cast<long long>(Item->Size)),
                                  rtl::TVarRec(static_cast<long long>(Item->Count)), rtl::TVarRec(RootId)};
    auto B = std::make_unique<TDBQueryBuilder>();
    B->Append(Oracle ? "UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) "
                       "WHERE root_id=%s AND ("
                     : "UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) "
                       "WHERE root_id=%s AND search_path in (",
              Values);
    int N = 0;
    for (const std::string& Part : Parts) {
      // An empty part is left out of the path list and summed per root instead. Two items of 100
      // and 50 bytes under one root thus lead to one update of 150 in list C.
      if (Part.empty()) {
        Total.Size += Item->Size;
        Total.Count += Item->Count;
        continue;
      }
      // Parts are URL-encoded so that a '&' in a folder name does not split it; they are decoded
      // here and then encoded the way the column stores them.
      const std::string Path = TDirectoryCache::EncodeSearchPath(MimeUnit::URLDecode(Part));
      if (Oracle)
        B->Append(N ? " OR (search_path = %s)" : "(search_path = %s)", {rtl::TVarRec(Path)});
      else
        B->Append(N ? ",%s" : "%s", {rtl::TVarRec(Path)});
      ++N;
    }
    // With no path added the statement would end in an empty list, which is not valid SQL, so the
    // builder is dropped.
    if (N == 0) continue;
    B->Append(")");
    SQLListB.push_back(std::move(B));
  }
  CHildUpdates.clear();

  for (const auto& [RootId, Total] : RootTotals) {
    if (Total.Size == 0 && Total.Count == 0) continue;
    auto B = std::make_unique<TDBQueryBuilder>();
    B->Append("UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) where "
              "(root_id=%s) ",
              {rtl::TVarRec(static_cast<long long>(Total.Size)), rtl::TVarRec(static_cast<long long>(Total.Count)),
               rtl::TVarRec(RootId)});
    B->AppendStringCondition(" AND ", "search_path", "");
    SQLListC.push_back(std::move(B));
  }
  return true;
}

}  // namespace DirectoryCacheUnit

// ---- The process-wide instance ---------------------------------------------------------------------

namespace DirectoryCacheUnit {

namespace {
std::mutex GlobalLock;
std::unique_ptr<TDirectoryCache> GlobalInstance;   // the module's own, guarded by GlobalLock
std::atomic<TDirectoryCache*> GlobalOverride{nullptr};
}  // namespace

TDirectoryCache& GlobalDirectoryCache() {
  // An instance set from outside wins and is read without the lock. Otherwise the module's own is
  // created on first use, under the lock, so two threads cannot build two.
  if (TDirectoryCache* C = GlobalOverride.load()) return *C;
  std::lock_guard<std::mutex> G(GlobalLock);
  if (!GlobalInstance) GlobalInstance = std::make_unique<TDirectoryCache>();
  return *GlobalInstance;
}

// Returns the previous override so that the caller can put it back. Ownership is not taken: Cache
// must outlive its use here, and null brings back the module's own instance.
TDirectoryCache* SetGlobalDirectoryCache(TDirectoryCache* Cache) { return GlobalOverride.exchange(Cache); }

void InitDirectoryCacheUnit() {
  std::lock_guard<std::mutex> G(GlobalLock);
  if (!GlobalInstance) GlobalInstance = std::make_unique<TDirectoryCache>();
}

void DoneDirectoryCacheUnit() {
  std::unique_ptr<TDirectoryCache> Old;
  {
    // Only the pointer is swapped under the lock; the object is destroyed after it is released.
    // Its destructor may wait long for the scan thread, and GlobalDirectoryCache would block all
    // that time. References handed out earlier are invalid afterwards.
    std::lock_guard<std::mutex> G(GlobalLock);
    Old.swap(GlobalInstance);
  }
}

}  // namespace DirectoryCacheUnit
