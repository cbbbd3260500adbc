// Disk scan waves of the directory cache and their journal (declared in
// DirectoryCacheUnit.h): the walk that counts every folder's own files
// afresh and rewrites the rows of a subtree bottom-up, the progress object
// that paces it and records it in DirectoryCacheJournal, and the waves of
// the whole store.

#include "db/DirectoryCacheUnit.h"

#include <chrono>
#include <cmath>
#include <thread>
#include <exception>
#include <filesystem>
#include <system_error>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/CorePending.h"
#include "core/StructureUnit.h"
#include "db/DBInterface.h"
#include "db/QueryBuilderUnit.h"
#include "platform/rtl/DB.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/ThreadOS.h"

namespace DirectoryCacheUnit {

using DBInterface::TDBQuery;
using QueryBuilderUnit::TDBQueryBuilder;
using StructureUnit::MailServer;
namespace fs = std::filesystem;

namespace {

/// Longest folder path a wave walks: a longer one means a loop of links.
constexpr size_t CMaxWavePath = 400;
/// Seconds between two journal updates of a running wave.
constexpr double CJournalUpdateInterval = 20.0 / 86400;

// The cache's clock is preferred whenever there is a cache, so that start stamps, end stamps and
// the update interval of one wave are all measured on the same clock.
uint32_t UnixNow(const TDirectoryCache* Cache) {
  return SystemUnit::DateTimeToUnixTime(Cache ? Cache->CacheNow() : rtl::Now());
}

bool EndsWith(std::string_view S, std::string_view Suffix) {
  // The length test comes first because S.size() - Suffix.size() is unsigned and would wrap for a
  // name shorter than the suffix.
  return S.size() >= Suffix.size() && S.compare(S.size() - Suffix.size(), Suffix.size(), Suffix) == 0;
}

/// Whether Sub lies in Parent (both folder paths ending with "/"), compared
/// as the bytes stand; with NotEqual Sub must be strictly below Parent.
bool PathContains(std::string_view Parent, std::string_view Sub, bool NotEqual) {
  // The closing "/" of both paths makes a plain prefix test enough: "/m/a/" contains "/m/a/b/" but
  // not "/m/ab/". Without it, siblings with a common beginning would match.
  if (Sub.size() < Parent.size() || (NotEqual && Sub.size() == Parent.size())) return false;
  return Sub.compare(0, Parent.size(), Parent) == 0;
}

/// The lock of the wave synchronizer for a scope; nothing without one.
class TSyncGuard {
 public:
  explicit TSyncGuard(TWaveSynchronizer* S) : FS(S) {
    if (FS) FS->Lock();
  }
  ~TSyncGuard() {
    if (FS) FS->Unlock();
  }
  // Not copyable, since a copy would unlock the synchronizer a second time.
  TSyncGuard(const TSyncGuard&) = delete;
  TSyncGuard& operator=(const TSyncGuard&) = delete;

 private:
  TWaveSynchronizer* FS;
};

TWaveSynchronizer* SynchronizerOf(TDirectoryCache& Cache) {
  // Gives null both when no synchronizer is set and when the object is of another type; callers
  // then walk without one.
  return dynamic_cast<TWaveSynchronizer*>(Cache.WaveSynchronizer);
}

enum class TEntryKind { File, Folder, Other };

/// What a listing entry is, with the entry's own type where the listing
/// gave it (no system call); Size gets a file's bytes (0 when unreadable).
/// A link counts as what it points to when that is a file; a link to a
/// folder (or to nothing) is `Other`.
TEntryKind EntryKind(const fs::directory_entry& E, int64_t& Size) {
  std::error_code EC;
  // symlink_status looks at the entry itself and not at its target, so a link to a folder cannot
  // pass for a real folder here. Only links are followed, two lines on, to tell files from the
  // rest.
  fs::file_type Type = E.symlink_status(EC).type();
  if (Type == fs::file_type::directory) return TEntryKind::Folder;
  if (Type == fs::file_type::symlink) Type = E.status(EC).type();
  if (Type == fs::file_type::directory || Type == fs::file_type::not_found) return TEntryKind::Other;
  const uintmax_t Bytes = E.file_size(EC);
  // On an error file_size returns the largest uintmax_t, which must not reach the sums; the file
  // is then counted with 0 bytes.
  Size = EC ? 0 : static_cast<int64_t>(Bytes);
  return TEntryKind::File;
}

/// Counts the files directly in FPath into Node's own values (without
/// pauses or subfolders): the own values of a folder that a resumed wave
/// does not walk again.
void CountOwnFiles(const std::string& FPath, TDirectoryNode& Node, bool Unlimited) {
  Node.OwnSize = 0;
  Node.OwnCount = 0;
  Node.DetectWrapper(FPath);
  // The own counts stay 0 here, just as PerformWave sets them to 0 at its end for an unlimited
  // folder, so a resumed wave stores the same values as a full one.
  if (Unlimited || CommandUnit::IsBlackHoleFolder(FPath, false)) return;
  std::error_code EC;
  for (fs::directory_iterator It(FPath, EC), End; !EC && It != End; It.increment(EC)) {
    const std::string Name = It->path().filename().string();
    // This has to stay the same filter as in the listing of PerformWave, or a folder's numbers
    // would depend on whether its wave was resumed.
    if (Name.empty() || Name[0] == '.' || EndsWith(Name, FileUnit::cCpSuffix)) continue;
    int64_t Size = 0;
    if (EntryKind(*It, Size) != TEntryKind::File) continue;
    Node.OwnSize += Size;
    ++Node.OwnCount;
  }
}

}  // namespace

// ---- TWaveProgress ------------------------------------------------------------------------------

TWaveProgress::TWaveProgress() { LastSavedProgress = rtl::Now(); }

// A count or pause of 0 selects the default, so 0 and 0 mean 5 ms after every 200 entries. With
// AutoJournal the object's lifetime is the journal entry: the constructor inserts the row and the
// destructor finishes it or leaves it open for a resume.
TWaveProgress::TWaveProgress(TDirectoryCache* Cache_, std::string_view Path_, bool AutoJournal_,
                             int32_t WaveSafeCount_, int32_t WaveSleep_)
    : WaveSafeCount(WaveSafeCount_ ? WaveSafeCount_ : 200),
      WaveSleep(WaveSleep_ ? WaveSleep_ : 5),
      Path(Path_),
      AutoJournal(AutoJournal_),
      Cache(Cache_) {
  // This second is also the key of the journal row: the update and stop statements find their row
  // by start_timestamp alone, so it must not change during the wave.
  StartTimeStamp = static_cast<int32_t>(UnixNow(Cache));
  LastSavedProgress = Cache ? Cache->CacheNow() : rtl::Now();
  if (AutoJournal && Cache) Cache->DBJournalOperation(*this, journalStart);
}

TWaveProgress::~TWaveProgress() {
  // Objects that only carry values read from the journal end here and write nothing.
  if (!AutoJournal || !Cache) return;
  if (Interrupted) {
    // The row stays unfinished: the next look for an interrupted wave
    // resumes after LastPath.
    Cache->DBJournalOperation(*this, journalUpdate);
    return;
  }
  // A wave that ends within its starting second waits up to a second, so that the next wave does
  // not get the same start_timestamp and write into this row.
  if (static_cast<int32_t>(UnixNow(Cache)) == StartTimeStamp) Cache->WavePause(1000);
  Cache->DBJournalOperation(*this, journalStop);
}

// Counts one listing entry and pauses after each WaveSafeCount of them. With 200 and 5, entries 1
// to 199 return at once and entry 200 resets the counter and waits 5 ms. A pause of 0 or less
// switches waiting off but not counting.
void TWaveProgress::AddFile() {
  ++TotalFiles;
  if (++CurrentFiles < WaveSafeCount) return;
  CurrentFiles = 0;
  if (WaveSleep <= 0) return;
  // WavePause is used where possible because a stop request wakes it, which a plain sleep would
  // sit out.
  if (Cache)
    Cache->WavePause(static_cast<uint32_t>(WaveSleep));
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(WaveSleep));
}

// Call this after the folder is finished, since Path_ becomes the resume point. Percentage is in
// thousandths: with CurrentDepth 4 and OldPercentage 0, Index 1 gives 250. If the second of those
// folders has 5 subfolders, CurrentDepth is 20 inside it, and its first one gives 1000 / 20 + 250
// = 300.
void TWaveProgress::AddDir(int32_t OldPercentage, int32_t Index, std::string_view Path_) {
  ++TotalDirs;
  if (CurrentDepth > 0)
    Percentage = static_cast<int32_t>(std::nearbyint(double(Index) * 1000.0 / double(CurrentDepth))) + OldPercentage;
  LastPath = Path_;
  const rtl::TDateTime T = Cache ? Cache->CacheNow() : rtl::Now();
  // The difference of two TDateTime values is in days, which is why the interval is divided by
  // 86400. Journal writes are thus limited by time and not by the number of folders.
  if (T - LastSavedProgress > CJournalUpdateInterval) {
    if (Cache) Cache->DBJournalOperation(*this, journalUpdate);
    LastSavedProgress = T;
  }
}

// ---- Waves ----------------------------------------------------------------------------------------

bool TDirectoryCache::DoWave(std::string_view FPath_, int32_t WaveSafeCount, int32_t WaveSleep,
                             std::string_view LastPath_) {
  DBCacheInit();
  const std::string FPath = FormatDirectoryWithExpand(FPath_);
  if (FPath.empty() || !FileUnit::DirectoryExists(FPath, true)) return false;
  TDirectoryNode Node(FPath);
  bool Result = false;
  bool Stopped = false;
  {
    // Progress lives in its own block, so its destructor has closed or saved the journal row
    // before ScheduleWave is called below. Interrupted must be set before the block ends, because
    // the destructor chooses by it.
    TWaveProgress Progress(this, FPath, true, WaveSafeCount, WaveSleep);
    std::string LastPath(LastPath_);
    // Callers hand the same resume point to each root they walk. A root that does not contain it
    // drops it here and is walked in full.
    if (!LastPath.empty() && !PathContains(FPath, LastPath, false)) LastPath.clear();
    if (!LastPath.empty()) {
      // A resumed wave records its resume point at once, so that a second
      // interruption before the first update resumes there too.
      Progress.LastPath = LastPath;
      DBJournalOperation(Progress, journalUpdate);
    }
    try {
      // Writes the rows of everything below FPath but only fills Node for FPath itself;
      // DBUpdateDirectory stores that last row afterwards.
      Result = PerformWave(FPath, Node, Progress, false, LastPath);
    } catch (const std::exception& E) {
      CommandUnit::DoLog(rtl::OSCurrentThreadId(), CommandUnit::ltError, "SYSTEM",
                         std::string("Directory Cache: DoWave:") + E.what() + " ", StructureUnit::ltDebug, 1);
      // The exception ends here, so the journal row is still written and the folder is requested
      // again, as with any other failure.
      Result = false;
    }
    // Read once, so that the journal entry and the return value follow the same answer even if a
    // stop request comes in between.
    Stopped = WavesStopped();
    if (Result && !Stopped) {
      // The database lock is held for this write only; holding it during the walk would block
      // other users for the length of the wave.
      CommandUnit::TDBLockGuard DB;
      Result = DBUpdateDirectory(FPath, Node);
      if (!Result)
        DCacheLog("Directory cache error - wave processing interrupted- Directory info could not be set" + FPath,
                  StructureUnit::ltSummary);
    }
    Progress.Interrupted = Stopped;
  }
  // A stopped wave needs no new request, as its unfinished journal row already holds the resume
  // point.
  if (Stopped) return false;
  if (!Result) ScheduleWave(FPath);
  return Result;
}

// Walks one folder depth first. The listing fills Node's own counts and collects the subfolders,
// each of these is walked in turn, and then their rows are written in one list update. The row of
// FPath itself is left to the caller, which holds Node. False means that some part of the subtree
// was not brought up to date.
bool TDirectoryCache::PerformWave(std::string_view FPath_, TDirectoryNode& Node, TWaveProgress& Progress,
                                  bool AlreadyUnlimited, std::string_view LastPath) {
  Node.OwnSize = 0;
  Node.OwnCount = 0;
  Node.DetectWrapper(FPath_);
  if (!DBCacheInit()) {
    DCacheLog("Directory cache error - wave processing interrupted- initialization Error" + std::string(FPath_),
              StructureUnit::ltSummary);
    return false;
  }
  const std::string FPath = FormatDirectoryWithExpand(FPath_);
  // Measured in bytes on the expanded path: 400 still passes, 401 ends this branch. The false
  // result travels up to DoWave, which requests the wave again.
  if (FPath.size() > CMaxWavePath) {
    const std::string Msg =
        "Directory cache error - wave processing interrupted- long path detected - possibility of a loop:" + FPath;
    ErrorLogUnit::ErrorLog(Msg);
    DCacheLog(Msg, StructureUnit::ltSummary);
    return false;
  }
  bool Result = true;
  TWaveSynchronizer* Sync = SynchronizerOf(*this);
  if (Sync) {
    // The pace is read anew for each folder, so a change made in the synchronizer takes effect in
    // the middle of a running wave.
    TSyncGuard G(Sync);
    Progress.WaveSafeCount = Sync->Progres.WaveSafeCount;
    Progress.WaveSleep = Sync->Progres.WaveSleep;
  }
  // The property is inherited: once a folder is unlimited, all folders below it are handled as
  // unlimited without asking again.
  const bool Unlimited = AlreadyUnlimited || CommandUnit::IsBlackHoleFolder(FPath, false);
  IMAPUnit::UpdateIMAPFile(FPath + "*", true);

  // The listing. Dot-files are hidden; ".cpy" temporaries of unfinished
  // copies are not counted, and left where they are: a wave deletes no file.
  TSubdirsIterator::TMap SubDirs;
  std::error_code EC;
  fs::directory_iterator It(FPath, EC);
  // An unreadable folder must not count as an empty one, because the list update would then delete
  // the rows of its subfolders.
  if (EC) return false;
  // On an error increment(EC) turns the iterator into the end iterator, so the loop simply stops;
  // only the test of EC after the loop tells a broken listing from a complete one.
  for (fs::directory_iterator End; It != End; It.increment(EC)) {
    if (WavesStopped()) return false;
    const std::string Name = It->path().filename().string();
    if (Name.empty() || Name[0] == '.') continue;
    int64_t Size = 0;
    switch (EntryKind(*It, Size)) {
      case TEntryKind::Folder:
        // Folders and links also advance the pacing counter, so TotalFiles in the journal is the
        // number of entries handled and can exceed the sum of the stored file counts.
        Progress.AddFile();
        if (!SubDirs.count(Name)) SubDirs.emplace(Name, std::make_unique<TDirectoryNode>(Name));
        break;
      case TEntryKind::Other:
        Progress.AddFile();  // a link to a folder is not followed (it may lead out of the store or round)
        break;
      case TEntryKind::File:
        if (EndsWith(Name, FileUnit::cCpSuffix)) break;
        Node.OwnSize += Size;
        ++Node.OwnCount;
        Progress.AddFile();
        break;
    }
    if (Sync) {
      TSyncGuard G(Sync);
      Sync->Progres.TotalFiles = Progress.TotalFiles;
    }
  }
  if (EC) return false;  // the listing broke off: its counts are not whole

  const int64_t OldDepth = Progress.CurrentDepth;
  // Each level multiplies by its number of subfolders, so that 1000 / CurrentDepth is the share of
  // one child in the whole wave. The old value is put back after the loop for the caller's next
  // child.
  Progress.CurrentDepth = OldDepth * static_cast<int64_t>(SubDirs.size());
  const int32_t OldPercentage = Progress.Percentage;
  int32_t I = 0;
  for (auto& [Name, Child] : SubDirs) {
    ++I;
    if (WavesStopped()) {
      Result = false;
      break;
    }
    const std::string ChildPath = FPath + Name + "/";
    // Resuming relies on the walk going in the order of CompareCachePaths. With children a, b, c
    // in that order and LastPath at b, a and b are only counted and c is walked. With LastPath at
    // b/x, b strictly contains it, so b is walked and the same test is applied to its children.
    if (!LastPath.empty() && !PathContains(ChildPath, LastPath, true) &&
        CompareCachePaths(ChildPath, LastPath) <= 0) {
      // Finished before the interruption: its subtree's rows are current;
      // only its own files are counted again, for its own row.
      CountOwnFiles(ChildPath, *Child, Unlimited);
    } else {
      // The call stands left of && on purpose: after one failed child the remaining ones are still
      // walked and get current rows.
      Result = PerformWave(ChildPath, *Child, Progress, Unlimited, LastPath) && Result;
      // A walk stopped half-way is not finished: it is not the resume point.
      if (WavesStopped()) {
        Result = false;
        break;
      }
    }
    Progress.AddDir(OldPercentage, I, ChildPath);
    if (Sync) {
      TSyncGuard G(Sync);
      Sync->Progres.Percentage = Progress.Percentage;
      Sync->Progres.LastPath = Progress.LastPath;
      Sync->Progres.TotalDirs = Progress.TotalDirs;
    }
  }
  Progress.CurrentDepth = OldDepth;

  // The rows of this level are written only when each subfolder succeeded. A failure further down
  // therefore leaves the stored rows of all levels above it unchanged until a later wave.
  if (Result && !WavesStopped()) {
    CommandUnit::TDBLockGuard DB;
    Result = DBUpdateDirectoryList(FPath, SubDirs, true);
    if (!Result)
      DCacheLog("Directory cache error - wave processing interrupted- could not update directory list:" + FPath,
                StructureUnit::ltSummary);
  } else {
    Result = false;
  }
  // Cleared only after the walk, so the files still counted for pacing and journal totals while
  // the stored row shows none.
  if (Unlimited) {
    Node.OwnSize = 0;
    Node.OwnCount = 0;
  }
  return Result;
}

// Brings the stored children of one folder in line with SubDirs: known names are updated and new
// ones added. With Full set, SubDirs must be the complete listing, since stored names missing from
// it are deleted.
bool TDirectoryCache::DBUpdateDirectoryList(std::string_view FPath_, TSubdirsIterator::TMap& SubDirs, bool Full) {
  const std::string FPath(FPath_);
  std::unique_ptr<TDirectoryTree> Tree;
  if (!DBGetDirectoryTree(nullptr, FPath, Tree, 1)) {
    DCacheLog("Directory cache error - wave processing interrupted- updateList - gettree:" + FPath,
              StructureUnit::ltSummary);
    return false;
  }
  if (!Tree) {
    DCacheLog("Directory cache error - wave processing interrupted- updateList - existingTree = NIl:" + FPath,
              StructureUnit::ltSummary);
    return false;
  }
  // Nothing to write and nothing to remove. An empty listing still goes on when Full is set and
  // stored subfolders exist, because these have to be deleted.
  if (SubDirs.empty() && (!Full || !Tree->BaseNode->HasSubdirs())) return true;
  TDBQuery* Query = QueryCache ? QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str()) : nullptr;
  if (!Query) {
    DCacheLog("Directory cache error - wave processing interrupted- Null query:" + FPath, StructureUnit::ltSummary);
    return false;
  }
  // Only the call that began the transaction ends it; otherwise commit or rollback is left to
  // whoever opened it.
  const bool InTransaction = BeginTransaction(*Query);
  bool Result = true;
  const std::string BasePath = TDirectoryNode::ComposePath(Tree->BasePath, Tree->BaseNode->Name);
  const int32_t RootId = Tree->RootId;
  try {
    for (auto& [Name, Node] : SubDirs) {
      if (TDirectoryNode* Stored = Tree->BaseNode->GetNode(Name)) {
        // Marks the stored row as found on disk; the rows still without the mark after this loop
        // are the ones that a full update deletes.
        Stored->Flag = true;
        if (!InternalUpdateDirectory(*Query, *Node, RootId, BasePath)) {
          DCacheLog("Directory cache error - wave processing interrupted- InternalUpdateDirectory:" + FPath,
                    StructureUnit::ltSummary);
          // The loop goes on after a failure, which logs further problems too, but one failure is
          // enough to roll back the whole list.
          Result = false;
        }
      } else if (!InternalAddDirectory(*Query, Node->Name, RootId, BasePath, nullptr, Node.get(), true)) {
        DCacheLog("Directory cache error - wave processing interrupted- InternalAddDirectory:" + FPath,
                  StructureUnit::ltSummary);
        Result = false;
      }
      if (!InternalUpdateChildrenSizes(*Query, *Node, RootId, BasePath)) Result = false;
    }
    if (Full) {
      // The names are gathered first, so the deletes do not run while SubDirs is being iterated.
      std::vector<std::string> Gone;
      for (const auto& [Name, Stored] : Tree->BaseNode->SubDirs)
        if (!Stored->Flag) Gone.push_back(Stored->Name);
      for (const std::string& Name : Gone)
        if (!InternalDeleteDirectory(*Query, Name, RootId, BasePath)) {
          DCacheLog("Directory cache error - wave processing interrupted- InternalDeleteDirectory:" + FPath,
                    StructureUnit::ltSummary);
          Result = false;
        }
    }
  } catch (const std::exception& E) {
    WriteError(E.what(), "DBUpdateDirectoryList " + FPath);
    Result = false;
  }
  if (InTransaction) {
    if (Result)
      CommitTransaction(*Query);
    else
      RollbackTransaction(*Query);
  }
  QueryCache->CloseQuery(Query);
  return Result;
}

// Walks the mail folder, the archive and the external roots in that order, continuing an
// interrupted wave. RootId tells which root the resume point belongs to, and roots before it are
// skipped as finished. With 3, for example, mail and archive are left out and the external roots
// with Id 3 and above are walked; with 0 all are.
void TDirectoryCache::DoInitialWave(int32_t WaveModeSafeCount, int32_t WaveModeSleep) {
  if (!DBCacheInit() || CommandUnit::FServerSlave) return;
  TWaveProgress Interrupted;
  bool Found = false;
  {
    CommandUnit::TDBLockGuard DB;
    Found = DBJournalOperation(Interrupted, journalGet);
    // Must follow the read, since it deletes all unfinished rows, including the one just found.
    // The resumed wave enters a row of its own.
    DBJournalOperation(Interrupted, journalClean);
  }
  std::string LastPath;
  int32_t RootId = 0;
  if (Found) {
    LastPath = Interrupted.LastPath;
    std::string BasePath, DirName;
    if (!AnalyzeFolder(LastPath, BasePath, RootId, DirName)) RootId = 0;
  }
  if (RootId < 2) DoWave(CommandUnit::GetMailPath(), WaveModeSafeCount, WaveModeSleep, LastPath);
  if (MailServer.Config.EventLog.AutoArchive && RootId <= 2 && !WavesStopped())
    DoWave(CommandUnit::FullArchivePath, WaveModeSafeCount, WaveModeSleep, LastPath);
  // A copy, because the waves below can take long and the loop must not depend on the shared list
  // staying unchanged meanwhile.
  const std::vector<CommandUnit::TExternalDirEntry> Roots = CommandUnit::ExternalDirectories;
  for (const CommandUnit::TExternalDirEntry& E : Roots) {
    if (WavesStopped()) break;
    if (E.Id >= RootId) DoWave(FormatDirectoryWithExpand(E.Path), WaveModeSafeCount, WaveModeSleep, LastPath);
  }
}

// ---- Journal --------------------------------------------------------------------------------------

namespace {

// NULL columns become empty text or 0; a wave that stopped before its first update has such a row,
// as the insert sets neither totals nor last_path. The start stamp is not read, so P describes the
// wave but cannot be used to update its row.
void ReadJournalRow(TDBQuery& Query, TWaveProgress& P) {
  auto Text = [&](const char* Name) {
    rtl::TField* F = Query.FieldByName(Name);
    return F->IsNull() ? std::string() : std::string(F->AsString());
  };
  auto Number = [&](const char* Name) -> int64_t {
    rtl::TField* F = Query.FieldByName(Name);
    return F->IsNull() ? 0 : Numbers::StrToNum64(F->AsString());
  };
  P.Path = SystemUnit::RemoveDoublePathDelim(TDirectoryCache::DBDecodeSearchPath(Text("full_path")));
  P.LastPath = SystemUnit::RemoveDoublePathDelim(TDirectoryCache::DBDecodeSearchPath(Text("last_path")));
  P.TotalFiles = Number("totalcount");
  P.TotalDirs = Number("totaldirs");
  P.Percentage = static_cast<int32_t>(Number("permiles"));
}

// The Or stands at the top level, so this text works as a whole WHERE clause; joined with a
// further And it would need brackets around it.
const char* const CUnfinishedCondition = "(end_timestamp is NULL) Or (end_timestamp=0)";

}  // namespace

// Runs one journal statement for Progress. Start, stop and update write from it, get fills it, and
// clean ignores it. False covers both a failed statement and, for get, no unfinished row.
bool TDirectoryCache::DBJournalOperation(TWaveProgress& Progress, TJournalOperation Operation) {
  if (!DBCacheInit() || !QueryCache) return false;
  TDBQuery* Query = QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str());
  if (!Query) return false;
  bool Result = false;
  LockQuery(*Query, false);
  try {
    TDBQueryBuilder B;
    const auto Int64 = [](int64_t V) { return rtl::TVarRec(static_cast<long long>(V)); };
    switch (Operation) {
      case journalStart:
        // end_timestamp is left out, and that alone marks the wave as unfinished until journalStop
        // sets it.
        B.Append("INSERT INTO DirectoryCacheJournal (start_timestamp,sleeptime,safetime,full_path) VALUES(%s,%s,%s,%s)",
                 {rtl::TVarRec(Progress.StartTimeStamp), rtl::TVarRec(Progress.WaveSleep),
                  rtl::TVarRec(Progress.WaveSafeCount), rtl::TVarRec(EncodeSearchPath(Progress.Path))});
        Result = ProcessQueryWithTemplate(B, *Query, true, true);
        break;
      case journalStop:
        B.Append("UPDATE DirectoryCacheJournal SET end_timestamp=%s,totalcount=%s,totaldirs=%s,permiles=%s where "
                 "start_timestamp=%s",
                 {Int64(UnixNow(this)), Int64(Progress.TotalFiles), Int64(Progress.TotalDirs),
                  rtl::TVarRec(Progress.Percentage), rtl::TVarRec(Progress.StartTimeStamp)});
        Result = ProcessQueryWithTemplate(B, *Query, true, true);
        break;
      case journalUpdate:
        B.Append("UPDATE DirectoryCacheJournal SET totalcount=%s,totaldirs=%s,permiles=%s, last_path =%s where "
                 "start_timestamp=%s",
                 {Int64(Progress.TotalFiles), Int64(Progress.TotalDirs), rtl::TVarRec(Progress.Percentage),
                  rtl::TVarRec(EncodeSearchPath(Progress.LastPath)), rtl::TVarRec(Progress.StartTimeStamp)});
        Result = ProcessQueryWithTemplate(B, *Query, true, true);
        break;
      case journalGet: {
        B.Append(std::string("SELECT * FROM DirectoryCacheJournal WHERE ") + CUnfinishedCondition +
                 " ORDER BY start_timestamp DESC");
        std::string SQL;
        OpenSelectQuery(B, *Query, &SQL);
        if (MailServer.DirectoryCacheLogging == StructureUnit::ltExtended) DCacheLog(SQL, StructureUnit::ltExtended);
        // Only the newest unfinished wave is taken; older rows are passed over.
        if (!Query->Eof()) {
          ReadJournalRow(*Query, Progress);
          Result = true;
        }
        Query->Close();
        break;
      }
      case journalClean:
        B.Append(std::string("DELETE FROM DirectoryCacheJournal WHERE ") + CUnfinishedCondition + " ;");
        Result = ProcessQueryWithTemplate(B, *Query, true, true);
        break;
    }
  } catch (const std::exception&) {
    Result = false;
  }
  // Reached after an exception too, as the handler above only clears Result, so the query is
  // unlocked and given back either way.
  UnLockQuery(*Query, false);
  QueryCache->CloseQuery(Query);
  return Result;
}

// Appends the journal to List, newest wave first, without clearing it. The result is true as soon
// as one row was read, so an empty journal gives false, and rows read before an error stay in the
// list.
bool TDirectoryCache::GetJournalList(std::vector<std::unique_ptr<TWaveProgress>>& List) {
  if (!DBCacheInit() || !QueryCache) return false;
  TDBQuery* Query = QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str());
  if (!Query) return false;
  bool Result = false;
  LockQuery(*Query, false);
  try {
    OpenSelectQuery("SELECT * FROM DirectoryCacheJournal ORDER BY start_timestamp DESC", {}, *Query);
    for (; !Query->Eof(); Query->Next()) {
      auto P = std::make_unique<TWaveProgress>();
      ReadJournalRow(*Query, *P);
      List.push_back(std::move(P));
      Result = true;
    }
    Query->Close();
  } catch (const std::exception& E) {
    WriteError(E.what(), "SELECT * FROM DirectoryCacheJournal ORDER BY start_timestamp DESC");
  }
  UnLockQuery(*Query, false);
  QueryCache->CloseQuery(Query);
  return Result;
}

}  // namespace DirectoryCacheUnit
