// Scan requests of the directory cache and its scan thread (declared in
// DirectoryCacheUnit.h): requests live in DirectoryCacheSchedule until a
// scan thread has done them; the thread reduces them to a covering set,
// resumes an interrupted wave, rescans the whole store when its schedule is
// due, and paces its waves by the size of the store. At close-down the
// thread is asked to stop and ends within a bounded time.

#include "db/DirectoryCacheUnit.h"

#include <chrono>
#include <cmath>
#include <exception>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/ThreadTools.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/CorePending.h"
#include "core/StructureUnit.h"
#include "db/DBInterface.h"
#include "db/QueryBuilderUnit.h"
#include "platform/rtl/DB.h"
#include "platform/rtl/DateUtils.h"

namespace DirectoryCacheUnit {

using DBInterface::TDBQuery;
using QueryBuilderUnit::TDBQueryBuilder;
using StructureUnit::MailServer;

namespace {

bool PathContains(std::string_view Parent, std::string_view Sub) {
  // An empty Parent contains every path, which is how a request for the whole store covers all
  // others.
  return Sub.size() >= Parent.size() && Sub.compare(0, Parent.size(), Parent) == 0;
}

/// The normalised request path of Path (empty stays empty: the whole store).
std::string RequestPath(std::string_view Path) {
  std::string P(Path);
  CommandUnit::AnsiCheckPlatformPath(P);
  return FormatDirectoryWithExpand(P);
}

/// The scan thread: works through its paths and frees itself at its end.
class TDiskCacheThread : public ThreadTools::TSafeThread {
 public:
  /// Marks the cache's scan thread as running and starts.
  static void Start(TDirectoryCache& Cache, std::vector<std::string> Paths, std::string LastPath) {
    // Set before the thread exists, so that no later CheckDiskCache call can start a second one in
    // the meantime; the handler takes it back if the start fails.
    Cache.SetRunning(true);
    try {
      auto* T = new TDiskCacheThread(Cache, std::move(Paths), std::move(LastPath));
      // Has to come before Resume: once running, the thread may finish and delete itself at any
      // moment, so T is not touched after that.
      T->SetFreeOnTerminate(true);
      T->Resume();
    } catch (const std::exception& E) {
      // No thread: the requests stay for the next start.
      ErrorLogUnit::ErrorLog(std::string("Directory cache: scan thread not started: ") + E.what());
      Cache.SetRunning(false);
    }
  }

 protected:
  void Execute() override;

 private:
  TDiskCacheThread(TDirectoryCache& Cache, std::vector<std::string> Paths, std::string LastPath)
      : TSafeThread(true), FCache(Cache), BasePaths(std::move(Paths)), LastPath(std::move(LastPath)) {}
  void Run();
  void ObtainSpeedParams(std::string_view Path, int32_t& WaveModeSafeCount, int32_t& WaveModeSleep);
  int64_t GetTotalFilesCount();
  void Log(const std::string& Text);

  // Only a reference, so the cache must outlive the thread; StopDiskCacheThread is the way to wait
  // for that.
  TDirectoryCache& FCache;
  std::vector<std::string> BasePaths;
  std::string LastPath;
};

void TDiskCacheThread::Log(const std::string& Text) {
  CommandUnit::DoLog(ThreadID(), CommandUnit::ltControl, "SYSTEM", Text, StructureUnit::ltSummary, 0);
  DCacheLog(Text, StructureUnit::ltSummary);
}

void TDiskCacheThread::Execute() {
  // Whatever happens, the cache learns that no thread runs any more.
  try {
    Run();
  } catch (const std::exception& E) {
    CommandUnit::DoLog(ThreadID(), CommandUnit::ltError, "SYSTEM",
                       std::string("Directory Cache: scan thread:") + E.what(), StructureUnit::ltDebug, 1);
  }
  // The last use of FCache in the thread: as soon as Running is false, a waiting
  // StopDiskCacheThread returns.
  FCache.SetRunning(false);
}

// Reduces the requests, walks what is left and deletes the finished requests in one go at the end.
// If an exception breaks the loop, that delete is not reached and the requests are walked again
// later.
void TDiskCacheThread::Run() {
  if (!CommandUnit::DBInit(false)) return;
  std::vector<std::string> DoPaths, DonePaths;
  ReduceToCoveringSet(BasePaths, DoPaths, DonePaths);
  {
    CommandUnit::TDBLockGuard DB;
    // Covered requests can go before any walk, because the request that covers them stays in the
    // table until its own wave is done.
    FCache.DBDeleteSchedule(DonePaths);
  }
  DonePaths.clear();
  for (const std::string& P : DoPaths) {
    if (FCache.WavesStopped()) break;
    int32_t Count = 0, Sleep = 0;
    // The configured pace counts only when both values are set; if either is 0, both are computed
    // from the size of the store.
    if (MailServer.WaveModeSleep != 0 && MailServer.WaveModeSafeCount != 0) {
      Count = MailServer.WaveModeSafeCount;
      Sleep = MailServer.WaveModeSleep;
    } else {
      ObtainSpeedParams(P, Count, Sleep);
    }
    const std::string Info = P.empty() ? " ALL " : " " + P;
    Log(StringUnit::SafeFormat("Directory cache - Start count=%u sleep=%u",
                               {rtl::TVarRec(static_cast<uint32_t>(Count)), rtl::TVarRec(static_cast<uint32_t>(Sleep))}) +
        Info);
    // Stays true for a path outside the store or no longer on disk, so such a request is deleted
    // instead of coming back at each start.
    bool Done = true;
    if (!P.empty()) {
      if (CommandUnit::IsServerDir(P) && FileUnit::DirectoryExists(P, true))
        Done = FCache.DoWave(P, Count, Sleep, LastPath);
    } else {
      std::vector<std::string> Roots{CommandUnit::GetMailPath()};
      if (MailServer.Config.EventLog.AutoArchive) Roots.push_back(CommandUnit::FullArchivePath);
      for (const CommandUnit::TExternalDirEntry& E : CommandUnit::ExternalDirectories)
        Roots.push_back(FormatDirectoryWithExpand(E.Path));
      for (const std::string& Root : Roots) {
        if (FCache.WavesStopped()) break;
        // The result is not needed for Done: a root that fails is requested again by DoWave under
        // its own path, so the request for the whole store need not be repeated. A resume point
        // outside Root is dropped there as well.
        if (!Root.empty()) FCache.DoWave(Root, Count, Sleep, LastPath);
      }
    }
    // A stopped thread leaves its requests for the next start.
    if (FCache.WavesStopped()) Done = false;
    if (Done) DonePaths.push_back(P);
    Log("Directory cache - End" + Info);
  }
  CommandUnit::TDBLockGuard DB;
  FCache.DBDeleteSchedule(DonePaths);
}

// The path is ignored on purpose of the signature only: the pace depends on the file total of all
// roots, so a small subtree is walked as gently as the whole store.
void TDiskCacheThread::ObtainSpeedParams(std::string_view, int32_t& WaveModeSafeCount, int32_t& WaveModeSleep) {
  ComputeSpeedParams(WaveModeSafeCount, WaveModeSleep, GetTotalFilesCount());
}

int64_t TDiskCacheThread::GetTotalFilesCount() {
  std::vector<std::string> Roots{CommandUnit::GetMailPath()};
  if (MailServer.Config.EventLog.AutoArchive) Roots.push_back(CommandUnit::FullArchivePath);
  for (const CommandUnit::TExternalDirEntry& E : CommandUnit::ExternalDirectories)
    Roots.push_back(FormatDirectoryWithExpand(E.Path));
  int64_t Total = 0;
  for (const std::string& Root : Roots) {
    if (Root.empty()) continue;
    int64_t Bytes = 0, Files = 0;
    FCache.GetDirectoryStats(Root, Bytes, Files, true);
    Total += Files;
  }
  return Total;
}

}  // namespace

// ---- Covering set and speed ---------------------------------------------------------------------

void ReduceToCoveringSet(const std::vector<std::string>& Paths, std::vector<std::string>& DoPaths,
                         std::vector<std::string>& DonePaths) {
  // Splits Paths into folders to walk and requests answered by walking another one. For /m/a/b/,
  // /m/a/, /m/c/ the first is taken, the second replaces it and sends it to DonePaths, and the
  // third is added: DoPaths ends as /m/a/, /m/c/.
  for (const std::string& P : Paths) {
    bool Covered = false;
    for (size_t I = DoPaths.size(); I-- > 0;)
      if (PathContains(DoPaths[I], P)) {
        Covered = true;
        break;
      }
    if (Covered) {
      DonePaths.push_back(P);
      continue;
    }
    // Runs backwards because erase shifts only the elements behind I, which have been looked at
    // already.
    for (size_t I = DoPaths.size(); I-- > 0;)
      if (PathContains(P, DoPaths[I])) {
        DonePaths.push_back(DoPaths[I]);
        DoPaths.erase(DoPaths.begin() + static_cast<std::ptrdiff_t>(I));
      }
    DoPaths.push_back(P);
  }
}

// Chooses the pace so that the pauses of a full walk add up to about a quarter of 12 hours. For
// 10,000,000 files T is 200,000,000, and T / FS rounds from 4.63 to 5: 5 ms after every 5 files,
// or 10,000,000 ms in all, roughly 2.8 hours.
void ComputeSpeedParams(int32_t& WaveModeSafeCount, int32_t& WaveModeSleep, int64_t FCount) {
  constexpr int64_t FS = 43200000;  // milliseconds in 12 hours
  // Smaller stores are treated as 2,000,000 files, which leads to the else branch and 43200000 /
  // 8000000 = 5.4, rounded to 5 ms after each file. Without this floor 100,000 files would give
  // 108 ms.
  if (FCount < 2000000) FCount = 2000000;
  WaveModeSleep = 5;
  const int64_t T = 4 * int64_t(WaveModeSleep) * FCount;
  if (T / FS >= 1) {
    // The limit of 1e9 is applied while the value is still a double, so the cast to int32_t cannot
    // overflow.
    WaveModeSafeCount = static_cast<int32_t>(std::min<double>(std::nearbyint(double(T) / double(FS)), 1e9));
  } else {
    WaveModeSafeCount = 1;
    WaveModeSleep = static_cast<int32_t>(std::nearbyint(double(FS) / (4.0 * double(FCount))));
  }
  WaveModeSafeCount = std::clamp(WaveModeSafeCount, 1, 200);
  WaveModeSleep = std::clamp(WaveModeSleep, 5, 100);
}

// ---- Requests ---------------------------------------------------------------------------------------

bool TDirectoryCache::ScheduleWave(std::string_view Path_) {
  const std::string Path = RequestPath(Path_);
  // A folder outside the store needs no scan, so this counts as success and not as an error.
  if (!Path.empty() && !CommandUnit::IsServerDir(Path)) return true;
  if (!DBCacheInit()) return false;
  bool Result;
  {
    CommandUnit::TDBLockGuard DB;
    Result = DBScheduleWave(Path);
  }
  if (Result) DCacheLog("scheduled " + Path, StructureUnit::ltDebug);
  return Result;
}

// Expects a path already normalised and the database lock held, as ScheduleWave provides. An empty
// path requests the whole store and skips the folder checks.
bool TDirectoryCache::DBScheduleWave(std::string_view Path_) {
  const std::string Path(Path_);
  if (!Path.empty() && (!CommandUnit::IsServerDir(Path) || !FileUnit::DirectoryExists(Path, true))) return false;
  if (!QueryCache) return false;
  TDBQuery* Query = QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str());
  if (!Query) return false;
  bool Result;
  TDBQueryBuilder Exists;
  Exists.AppendStringCondition("SELECT * FROM DirectoryCacheSchedule WHERE ", "full_path", EncodeSearchPath(Path));
  // One row per path is enough: a request that is already waiting is reported as success and not
  // inserted again.
  if (DBInterface::TDBQueryCache::GeneralProcessExistsQueryWithTemplate(Exists, Query, true)) {
    Result = true;
  } else {
    Result = ProcessQueryWithTemplate("INSERT INTO DirectoryCacheSchedule (full_path) VALUES (%s)",
                                      {rtl::TVarRec(EncodeSearchPath(Path))}, *Query, true, true);
  }
  QueryCache->CloseQuery(Query);
  return Result;
}

bool TDirectoryCache::DBGetSchedule(std::vector<std::string>& List) {
  List.clear();
  if (!QueryCache) return false;
  TDBQuery* Query = QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str());
  if (!Query) return false;
  bool Result = false;
  const std::string SQL = "SELECT * FROM DirectoryCacheSchedule";
  LockQuery(*Query, false);
  try {
    if (MailServer.DirectoryCacheLogging == StructureUnit::ltExtended) DCacheLog(SQL, StructureUnit::ltExtended);
    Result = OpenSelectQuery(SQL, {}, *Query);
    for (; !Query->Eof(); Query->Next()) {
      rtl::TField* F = Query->FieldByName("full_path");
      List.push_back(
          SystemUnit::RemoveDoublePathDelim(DBDecodeSearchPath(F->IsNull() ? std::string() : std::string(F->AsString()))));
    }
  } catch (const std::exception& E) {
    ErrorLogUnit::ErrorLog(std::string(E.what()) + " " + SQL);
    List.clear();  // no requested path is walked after a broken read
    Result = false;
  }
  // Close gets its own handler, so that an error in it cannot skip the unlock and the return of
  // the query below.
  try {
    Query->Close();
  } catch (const std::exception&) {
  }
  UnLockQuery(*Query, false);
  QueryCache->CloseQuery(Query);
  return Result;
}

bool TDirectoryCache::DBDeleteSchedule(const std::vector<std::string>& List) {
  if (!DBCacheInit() || !QueryCache) return false;
  if (List.empty()) return true;
  TDBQuery* Query = QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str());
  if (!Query) return false;
  bool Result = true;
  LockQuery(*Query, false);
  for (const std::string& P : List) {
    TDBQueryBuilder B;
    B.AppendStringCondition("DELETE FROM DirectoryCacheSchedule WHERE ", "full_path", EncodeSearchPath(P));
    // A failed delete does not stop the others; that request merely stays and is walked once more.
    if (!ProcessQueryWithTemplate(B, *Query, true, true)) Result = false;
  }
  UnLockQuery(*Query, false);
  QueryCache->CloseQuery(Query);
  return Result;
}

// ---- The scan thread ----------------------------------------------------------------------------------

void TDirectoryCache::CheckDiskCache() {
  // Decides whether a scan thread is needed and starts at most one. An interrupted wave goes
  // first, then the stored requests, and the scheduled scan of the whole store only when neither
  // exists.
  if (!DBCacheInit() || CommandUnit::FServerSlave || WavesStopped()) return;
  // Held until the thread is started, so two callers cannot both see Running as false and start
  // one each. The lock is only tried, so a caller never waits here.
  std::unique_lock<std::mutex> Deciding(FCheckLock, std::try_to_lock);
  if (!Deciding.owns_lock()) return;  // another thread is deciding right now
  {
    // FScanLock is released again before Start, because SetRunning takes it too and a std::mutex
    // must not be locked twice by one thread.
    std::lock_guard<std::mutex> G(FScanLock);
    if (Running) return;
  }
  TWaveProgress Interrupted;
  bool Found = false;
  // Only the first check looks for an interrupted wave. Later on, an unfinished row may belong to
  // a wave of this run, which must be neither resumed nor deleted.
  if (FirstRun) {
    {
      CommandUnit::TDBLockGuard DB;
      Found = DBJournalOperation(Interrupted, journalGet);
    }
    {
      CommandUnit::TDBLockGuard DB;
      DBJournalOperation(Interrupted, journalClean);
    }
    FirstRun = false;
  }
  std::vector<std::string> Paths;
  std::string LastPath;
  if (Found) {
    // The interrupted wave is walked alone; waiting requests stay in the table and are picked up
    // by a later call.
    Paths.push_back(Interrupted.Path);
    LastPath = Interrupted.LastPath;
  } else {
    CommandUnit::TDBLockGuard DB;
    DBGetSchedule(Paths);
  }
  if (!Paths.empty()) {
    TDiskCacheThread::Start(*this, std::move(Paths), std::move(LastPath));
  } else if (CommandUnit::CheckSchedule(LastSchedule, MailServer.DirectoryCacheSchedule)) {
    // The run is recorded, so that the schedule is due again only after its
    // next interval, not at every later call.
    LastSchedule = rtl::Now();
    TDiskCacheThread::Start(*this, {std::string()}, std::string());
  }
}

void TDirectoryCache::SetRunning(bool Value) {
  std::lock_guard<std::mutex> G(FScanLock);
  Running = Value;
  // The same condition variable serves pausing waves and the stop call, so all waiters are woken
  // and each tests its own condition.
  FScanChanged.notify_all();
}

// Waits up to Ms but returns early on a stop request; false tells the caller to stop. Wake-ups by
// SetRunning do not shorten the pause, as the predicate looks at the stop flag only.
bool TDirectoryCache::WavePause(uint32_t Ms) {
  std::unique_lock<std::mutex> G(FScanLock);
  FScanChanged.wait_for(G, std::chrono::milliseconds(Ms), [this] { return FStopWaves.load(); });
  return !FStopWaves.load();
}

// Returns false when the thread is still running after TimeoutMs; the cache must not be destroyed
// then. Without a running thread it returns true at once. The stop flag stays set afterwards.
bool TDirectoryCache::StopDiskCacheThread(uint32_t TimeoutMs) {
  std::unique_lock<std::mutex> G(FScanLock);
  // Set under the lock, so that a wave just about to pause cannot miss the notification between
  // testing the flag and falling asleep.
  FStopWaves.store(true);
  FScanChanged.notify_all();
  return FScanChanged.wait_for(G, std::chrono::milliseconds(TimeoutMs), [this] { return !Running; });
}

}  // namespace DirectoryCacheUnit
