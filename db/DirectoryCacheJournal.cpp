// The account-change journal table of the directory cache's database:
// writing a list of changes in one transaction, reading the changes between
// two domain stamps, and pruning old rows now and then (declared in
// DirectoryCacheUnit.h).

#include "db/DirectoryCacheUnit.h"

#include <exception>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/SystemUnit.h"
#include "core/AccountNotificationUnit.h"
#include "core/StructureUnit.h"
#include "db/DBInterface.h"
#include "platform/rtl/FileSystem.h"

namespace DirectoryCacheUnit {

using AccountNotificationUnit::TAccountChangeInfo;
using AccountNotificationUnit::TAccountChangeType;
using DBInterface::TDBQuery;
using DBInterface::TDBQueryCache;
using StructureUnit::MailServer;

namespace {

constexpr std::string_view SQLInsertChange =
    "INSERT INTO AccountCacheJournals (change_timestamp,domain,alias,operation) VALUES(%s,%s,%s,%s)";
// The window is open at the old stamp and closed at the new one, so consecutive reads neither
// overlap nor leave a gap: after a read up to 150, one from 150 to 200 starts past 150.
constexpr std::string_view SQLSelectChanges =
    "SELECT * FROM AccountCacheJournals WHERE domain=%s AND change_timestamp>%s AND change_timestamp<=%s";
// Limited to the domain whose read triggered it: the stamps of two domains
// move independently (a stamp advances from its own last value, not from
// the clock), so another domain's window says nothing about this one's rows.
constexpr std::string_view SQLPruneChanges =
    "DELETE FROM AccountCacheJournals WHERE domain=%s AND ((change_timestamp < %s) OR (change_timestamp > %s))";

// A file stamp as Unix time; a stamp that is not a valid date gives 0.
int64_t StampToUnix(int32_t Stamp) { return SystemUnit::FileDateToUnixTimeSafe(Stamp); }

}  // namespace

// A null or empty list counts as success and returns before a query is taken. Otherwise the
// changes go in one by one over a single query. They stand or fall together only when
// BeginTransaction succeeds; without it each insert takes effect by itself.
bool TDirectoryCache::InsertIntoAccountCacheJournal(std::string_view Domain, const TAccountChangeList* ChangesList) {
  if (!DBCacheInit()) return false;
  if (!ChangesList || ChangesList->empty()) return true;
  if (!QueryCache) return false;
  TDBQuery* Query = QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str());
  if (!Query) return false;
  bool Result = true;
  const bool InTransaction = BeginTransaction(*Query);
  const std::string DomainText(Domain);
  for (const std::unique_ptr<TAccountChangeInfo>& Item : *ChangesList) {
    if (!Item) continue;
    // The call stands left of &&, so one failed insert does not keep the later ones from being
    // tried, while Result stays false from then on.
    Result = TDBQueryCache::GeneralProcessQueryWithTemplate(
                 SQLInsertChange,
                 {rtl::TVarRec(static_cast<long long>(StampToUnix(Item->TimeStamp))), rtl::TVarRec(DomainText),
                  rtl::TVarRec(Item->Alias), rtl::TVarRec(static_cast<int32_t>(Item->ChangeType))},
                 Query, true) &&
             Result;
  }
  // Commit and rollback also release the system-wide lock taken by BeginTransaction. When that
  // returned false it had already given the lock back, so neither may be called.
  if (InTransaction) {
    if (Result)
      CommitTransaction(*Query);
    else
      RollbackTransaction(*Query);
  }
  QueryCache->CloseQuery(Query);
  return Result;
}

// On success ChangesList holds a list, possibly an empty one; on failure it is null, and rows read
// before the fault are discarded. The lock and the query are given back on both paths, which is
// why exceptions are caught here.
bool TDirectoryCache::GetAccountCacheJournal(std::string_view Domain, int32_t OldTimestamp, int32_t NewTimeStamp,
                                             std::unique_ptr<TAccountChangeList>& ChangesList) {
  ChangesList.reset();
  if (!DBCacheInit() || !QueryCache) return false;
  TDBQuery* Query = QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str());
  if (!Query) return false;
  LockQuery(*Query, false);
  bool Result = false;
  std::string SQL;
  try {
    const int64_t OldUnix = StampToUnix(OldTimestamp);
    const int64_t NewUnix = StampToUnix(NewTimeStamp);
    Result = OpenSelectQuery(SQLSelectChanges,
                             {rtl::TVarRec(std::string(Domain)), rtl::TVarRec(static_cast<long long>(OldUnix)),
                              rtl::TVarRec(static_cast<long long>(NewUnix))},
                             *Query, &SQL);
    if (MailServer.DirectoryCacheLogging == StructureUnit::ltExtended) DCacheLog(SQL, StructureUnit::ltExtended);
    ChangesList = std::make_unique<TAccountChangeList>();
    while (Result && !Query->Eof()) {
      auto Item = std::make_unique<TAccountChangeInfo>();
      Item->ChangeType = static_cast<TAccountChangeType>(Numbers::StrToNum64(Query->FieldUTF8ByName("operation")));
      Item->Alias = Query->FieldUTF8ByName("alias");
      const int64_t Unix = Numbers::StrToNum64(Query->FieldUTF8ByName("change_timestamp"));
      // The range is checked before the cast to 32 bits, which would otherwise wrap a negative or
      // oversized value into a wrong but plausible date.
      Item->TimeStamp =
          Unix > 0 && Unix <= UINT32_MAX
              ? rtl::DateTimeToFileDate(SystemUnit::UnixTimeToDateTimeSafe(static_cast<uint32_t>(Unix)))
              : 0;
      ChangesList->push_back(std::move(Item));
      Query->Next();
    }
    Query->Close();

    bool PruneDue = false;
    try {
      CS.Acquire();
      const uint32_t Now = TickSource ? TickSource() : SystemUnit::GetTick();
      auto It = AccountJournalCleared.find(std::string(Domain));
      // The first read of a domain only starts its timer. Later the unsigned difference stays
      // right when the tick counter wraps: from 0xFFFFFFF6 to 5 it gives 15. The new time is set
      // under the lock, so one thread gets the prune per interval.
      if (It == AccountJournalCleared.end()) {
        AccountJournalCleared.emplace(std::string(Domain), Now);
      } else if (static_cast<uint32_t>(Now - It->second) > CAccountJournalPruneInterval) {
        It->second = Now;
        PruneDue = true;
      }
      CS.Release();
    } catch (...) {
      CS.Release();
    }
    // Runs after the lock is released and the select is closed, since it reuses the same query.
    // With a margin of 100 seconds and a window from 1000 to 1200, rows below 900 or above 1300
    // go. A stamp below 1 would put the window at the wrong place.
    if (PruneDue && OldTimestamp >= 1 && NewTimeStamp >= 1) {
      TDBQueryCache::GeneralProcessQueryWithTemplate(
          SQLPruneChanges,
          {rtl::TVarRec(std::string(Domain)), rtl::TVarRec(static_cast<long long>(OldUnix - CAccountJournalKeepSeconds)),
           rtl::TVarRec(static_cast<long long>(NewUnix + CAccountJournalKeepSeconds))},
          Query, true);
    }
  } catch (const std::exception& E) {
    WriteError(E.what(), SQL.empty() ? std::string(SQLSelectChanges) : SQL);
    try {
      Query->Close();
    } catch (...) {
    }
    Result = false;
  }
  UnLockQuery(*Query, false);
  QueryCache->CloseQuery(Query);
  if (!Result) ChangesList.reset();
  return Result;
}

}  // namespace DirectoryCacheUnit
