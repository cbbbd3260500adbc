// The questions the server asks the directory cache, answered from the
// memory level, then the table, then the disk (declared in
// DirectoryCacheUnit.h).

#include "db/DirectoryCacheUnit.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "db/QueryBuilderUnit.h"
#include "platform/rtl/Ticks.h"

namespace DirectoryCacheUnit {

using DBInterface::TDBQuery;
using QueryBuilderUnit::TDBQueryBuilder;
using StructureUnit::MailServer;

namespace {

/// Pause between two looks at another thread's disk read of a folder.
constexpr uint32_t CScanMarkPollMs = 200;

using TCSGuard = rtl::TCriticalSectionScope;

// The path every read works on: normalised, in the platform's form.
std::string Normalised(std::string_view Path) { return MemoryKey(Path); }

void LogDebug(std::string_view What, std::string_view Path) {
  DCacheLog(std::string(What) + std::string(Path), StructureUnit::ltDebug);
}

void LogStatement(const std::string& SQL) {
  if (MailServer.DirectoryCacheLogging == StructureUnit::ltExtended) DCacheLog(SQL, StructureUnit::ltExtended);
}

}  // namespace

// ---- Folder questions ----------------------------------------------------------------------------

bool TDirectoryCache::GetFolderInfo(std::string_view FullPath, bool MemoryOnly, bool& FolderExists,
                                    int32_t& FolderFlags, bool& HasSubfolders) {
  // Asks the memory level, then the folder's own row, then the root's row. False means that the
  // cache cannot tell. True with FolderExists false means that the root is known but has no row
  // for this folder. On false the output arguments are not to be relied on.
  if (!DBCacheInit()) return false;
  const std::string Path = Normalised(FullPath);
  std::string BasePath, DirName;
  int32_t RootId = 0;
  if (!AnalyzeFolder(Path, BasePath, RootId, DirName)) return false;
  if (MemoryCache->GetFolderInfo(Path, FolderExists, FolderFlags, HasSubfolders)) {
    LogDebug("MEMORY: Got directory info for ", Path);
    return true;
  }
  // The caller wants no database access; a miss in memory is then reported as not known.
  if (MemoryOnly) return false;
  {
    std::unique_ptr<TDirectoryTree> Tree;
    bool Read;
    {
      CommandUnit::TDBLockGuard Guard;
      // The tree is read rather than the single row because HasSubdirs is answered from the nodes
      // below the folder, which DBGetDirectoryStats does not load.
      Read = DBGetDirectoryTree(nullptr, Path, Tree, 1);
    }
    // Only the folder's own row says that it exists; without one the
    // root's row decides below, as the memory level answers.
    if (Read && Tree && Tree->BaseNode->Real) {
      FolderExists = true;
      FolderFlags = Tree->BaseNode->FolderFlags;
      HasSubfolders = Tree->BaseNode->HasSubdirs();
      return true;
    }
  }
  TDirectoryNode Node("");
  bool RootKnown;
  {
    CommandUnit::TDBLockGuard Guard;
    // Here only the return value counts, not the node's numbers. If the root has no row either,
    // nothing can be said about its folders and the answer stays open.
    RootKnown = DBGetDirectoryStats(ComposeFolder("", RootId, ""), &Node);
  }
  if (!RootKnown) return false;
  FolderExists = false;
  FolderFlags = 0;
  HasSubfolders = false;
  return true;
}

bool TDirectoryCache::GetDirectoryStats(std::string_view FPath, int64_t& FStorage, int64_t& FMessage,
                                        bool NoSchedule) {
  FStorage = FMessage = 0;
  if (!DBCacheInit()) return false;
  const std::string Path = Normalised(FPath);
  TDirectoryNode Node("");
  bool Found;
  {
    CommandUnit::TDBLockGuard Guard;
    Found = DBGetDirectoryStats(Path, &Node);
  }
  bool Result;
  if (Found) {
    // The row keeps the folder's own files apart from those of its subfolders; the caller gets the
    // sum, so 300 own and 700 below give 1000.
    FStorage = Node.OwnSize + Node.ChildSize;
    FMessage = Node.OwnCount + Node.CHildCount;
    LogDebug("DB: Got directory stats for ", Path);
    Result = true;
  } else {
    // Without a row the totals come from the folder's stored statistics on disk, and a scan of the
    // path is scheduled unless the caller forbids it.
    Result = OldReadDirStats(Path, FStorage, FMessage);
    LogDebug("Disk: Got directory stats for ", Path);
    if (!NoSchedule) ScheduleWave(Path);
  }
  // Stored values change by added differences and can fall below zero for a time; callers are
  // never given a negative total.
  if (FStorage < 0) FStorage = 0;
  if (FMessage < 0) FMessage = 0;
  return Result;
}

// A read that succeeds but finds no row for the folder itself still builds a base node, so Real is
// tested as well. Null therefore means either a failed read or a folder the table does not hold. A
// returned tree belongs to the caller.
TDirectoryTree* TDirectoryCache::GetDirectoryTreeFromDB(std::string_view FullPath) {
  if (!DBCacheInit()) return nullptr;
  std::unique_ptr<TDirectoryTree> Tree;
  bool Read;
  {
    CommandUnit::TDBLockGuard Guard;
    Read = DBGetDirectoryTree(nullptr, Normalised(FullPath), Tree, 0);
  }
  if (!Read || !Tree || !Tree->BaseNode->Real) return nullptr;
  return Tree.release();  // the caller's reference
}

TDirectoryTree* TDirectoryCache::GetDirectoryTree(std::string_view FullPath) {
  if (!DBCacheInit()) return nullptr;
  // Memory is tried first, then the table, then the disk, and a tree from the latter two is put
  // into memory at the end. The scan mark keeps threads from reading the same folder at once, as
  // long as the wait limit lasts. Null is returned when the folder is neither in the table nor on
  // disk.
  const std::string Path = Normalised(FullPath);
  if (TDirectoryTree* Cached = MemoryCache->GetItem(Path)) {
    LogDebug("MEMORY: Got directory tree for ", Path);
    return Cached;
  }
  TDirectoryTree* Tree = GetDirectoryTreeFromDB(Path);
  if (Tree) {
    LogDebug("DATABASE: Got directory tree for ", Path);
  } else if (FileUnit::DirectoryExists(Path, true)) {
    std::string BasePath, DirName;
    int32_t RootId = 0;
    if (AnalyzeFolder(Path, BasePath, RootId, DirName)) {
      // Elapsed time is taken as an unsigned difference, so a wrap of the tick counter during the
      // wait does no harm.
      const uint32_t Start = rtl::GetTickCount();
      for (;;) {
        // After the wait limit the disk is read here too, without the mark:
        // rows the other reader inserted meanwhile are kept.
        const bool WaitedLongEnough = rtl::GetTickCount() - Start >= DiskScanWaitLimitMs;
        const bool Marked = StartScanDisk(Path);
        if (Marked) {
          // Another reader may have written the rows and removed its mark
          // between the first look and this one: take them.
          Tree = GetDirectoryTreeFromDB(Path);
          if (Tree) {
            StopScanDisk(Path);
            break;
          }
        }
        if (Marked || WaitedLongEnough) {
          // The tree is built apart from the table and handed out even when storing it throws: the
          // error is logged and the caller still gets what was read.
          auto Fresh = std::make_unique<TDirectoryTree>(BasePath, RootId, "");
          Fresh->BaseNode->Name = DirName;
          try {
            GetDiskDirectoryTree(*Fresh->BaseNode, Path);
            DBAddDirectoryTree(nullptr, *Fresh, false);
            ScheduleWave(Path);
          } catch (const std::exception& E) {
            DCacheLog("GetDirectoryTree: " + std::string(E.what()), StructureUnit::ltDebug);
          }
          // The mark is removed only by the thread that set it. A reader that came here after the
          // wait limit must leave the other thread's mark alone.
          if (Marked) StopScanDisk(Path);
          Tree = Fresh.release();
          break;
        }
        // Another thread reads this folder: wait until it is done, then take
        // what it wrote.
        while (DiskIsBeingScanned(Path) && rtl::GetTickCount() - Start < DiskScanWaitLimitMs)
          std::this_thread::sleep_for(std::chrono::milliseconds(CScanMarkPollMs));
        if (DiskIsBeingScanned(Path)) continue;  // the limit passed: read it here
        // The other reader may have finished without storing rows. The loop then starts again, and
        // this thread tries to set the mark and read the disk itself.
        Tree = GetDirectoryTreeFromDB(Path);
        if (Tree) break;
      }
    } else {
      // A folder under no root: read from the disk, never stored.
      auto Fresh = std::make_unique<TDirectoryTree>(Path, 0, "");
      // The base node stands for the whole path here, so it bears no name of its own.
      Fresh->BaseNode->Name.clear();
      GetDiskDirectoryTree(*Fresh->BaseNode, Path);
      Tree = Fresh.release();
    }
    if (Tree) LogDebug("DISK: Got directory tree for ", Path);
  }
  if (Tree) MemoryCache->SetItem(Path, Tree);
  return Tree;
}

// ---- Database reads --------------------------------------------------------------------------------

bool TDirectoryCache::DBGetDirectoryStats(std::string_view FullPath, TDirectoryNode* Node) {
  std::string BasePath, DirName;
  int32_t RootId = 0;
  // True means that a row was found and its numbers could be read; a missing row, an unknown root
  // and a database error all give false. Node may be null when only the existence matters. The
  // lock and the query are given back after an error too.
  if (!AnalyzeFolder(FullPath, BasePath, RootId, DirName)) return false;
  TDBQuery* Query = QueryCache ? QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str()) : nullptr;
  if (!Query) return false;
  bool Result = false;
  std::string SQL;
  LockQuery(*Query, false);
  try {
    TDBQueryBuilder B;
    B.Append("SELECT * FROM DirectoryCache WHERE (root_id=%s) ", {rtl::TVarRec(RootId)});
    // The search value goes through the same encoding as the stored column; the plain path would
    // miss folders whose names need encoding.
    B.AppendStringCondition(" AND ", "search_path", EncodeSearchPath(TDirectoryNode::ComposePath(BasePath, DirName)));
    OpenSelectQuery(B, *Query, &SQL);
    LogStatement(SQL);
    if (!Query->Eof()) {
      try {
        if (Node) {
          Node->OwnSize = Numbers::StrToNum64(Query->FieldUTF8ByName("ownsize"));
          Node->OwnCount = Numbers::StrToNum64(Query->FieldUTF8ByName("owncount"));
          Node->ChildSize = Numbers::StrToNum64(Query->FieldUTF8ByName("childrensize"));
          Node->CHildCount = Numbers::StrToNum64(Query->FieldUTF8ByName("childrencount"));
          Node->FolderFlags = Numbers::StrToLongint(Query->FieldUTF8ByName("flags"));
        }
        Result = true;
      } catch (const std::exception&) {
        Result = false;
      }
    }
    Query->Close();
  } catch (const std::exception& E) {
    WriteError(E.what(), SQL);
  }
  UnLockQuery(*Query, false);
  QueryCache->CloseQuery(Query);
  return Result;
}

std::unique_ptr<TDBQueryBuilder> TDirectoryCache::InternalGetSearchSQL(int32_t RootId, std::string_view BasePath,
                                                                       std::string_view DirName, int32_t Depth,
                                                                       std::string& StartPath,
                                                                       const DBTypes::TDBDetails* DBDetails,
                                                                       DBTypes::TDBType DBType) {
  auto B = std::make_unique<TDBQueryBuilder>();
  B->Append("SELECT * FROM DirectoryCache WHERE ");
  InternalGetSearchCondition(*B, RootId, BasePath, DirName, Depth, StartPath, false, DBDetails, DBType);
  // In ascending order a path comes before the longer paths that begin with it, so a folder's row
  // reaches TDirectoryTree::Add ahead of those below it.
  B->Append(" ORDER BY search_path ASC");
  return B;
}

std::unique_ptr<TDBQueryBuilder> TDirectoryCache::InternalGetSearchSQL(const TDirectoryTree& DirTree, int32_t Depth,
                                                                       std::string& StartPath,
                                                                       const DBTypes::TDBDetails* DBDetails,
                                                                       DBTypes::TDBType DBType) {
  return InternalGetSearchSQL(DirTree.RootId, DirTree.BasePath, DirTree.BaseNode->Name, Depth, StartPath, DBDetails,
                              DBType);
}

bool TDirectoryCache::DBGetDirectoryTree(TDBQuery* Query, std::string_view FullPath,
                                         std::unique_ptr<TDirectoryTree>& DirTree, int32_t Depth) {
  // With a null Query one is taken here and closed at the end; a query passed in stays the
  // caller's. DirTree may hold a partly filled tree when the result is false, so the result has to
  // be checked first. True does not mean that rows were found.
  DirTree.reset();
  std::string BasePath, DirName;
  int32_t RootId = 0;
  if (!AnalyzeFolder(FullPath, BasePath, RootId, DirName)) return false;
  TDBQuery* Own = nullptr;
  if (!Query) {
    Own = QueryCache ? QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str()) : nullptr;
    if (!Own) return false;
    Query = Own;
  }
  LockQuery(*Query, false);
  DirTree = std::make_unique<TDirectoryTree>(BasePath, RootId, "");
  DirTree->BaseNode->Name = DirName;
  bool Result = false;
  std::string SQL;
  try {
    std::string StartPath;
    const DBTypes::TDBDetails* Details = Query->Connection ? &Query->Connection->DBDetails : nullptr;
    const DBTypes::TDBType Type = Query->Connection ? Query->Connection->DBType : DBTypes::dbtDefault;
    auto B = InternalGetSearchSQL(*DirTree, Depth, StartPath, Details, Type);
    OpenSelectQuery(*B, *Query, &SQL);
    LogStatement(SQL);
    while (!Query->Eof()) {
      // Both columns are decoded before use. The name is then repaired from the full path, which
      // must still be whole, so the start path is cut off only afterwards.
      std::string Path =
          SystemUnit::RemoveDoublePathDelim(DBDecodeSearchPath(Query->FieldUTF8ByName("search_path")));
      std::string Name = DBDecodeSearchPath(Query->FieldUTF8ByName("dirname"));
      FixTrailingChars(Path, Name);
      FixEmptyDirName(Path, Name);
      // Makes the path relative to the tree's start: with StartPath "a/" the row "a/b/c/" is added
      // as "b/c/". The cut goes by length, without comparing the text.
      Path.erase(0, std::min(Path.size(), StartPath.size()));
      DirTree->Add(Path, Name, Numbers::StrToNum64(Query->FieldUTF8ByName("ownsize")),
                   Numbers::StrToNum64(Query->FieldUTF8ByName("owncount")),
                   Numbers::StrToNum64(Query->FieldUTF8ByName("childrensize")),
                   Numbers::StrToNum64(Query->FieldUTF8ByName("childrencount")),
                   Numbers::StrToLongint(Query->FieldUTF8ByName("flags")));
      Query->Next();
    }
    Query->Close();
    Result = true;
  } catch (const std::exception& E) {
    WriteError(E.what(), SQL);
  }
  UnLockQuery(*Query, false);
  if (Own) QueryCache->CloseQuery(Own);
  return Result;
}

// ---- Disk reads --------------------------------------------------------------------------------------

bool TDirectoryCache::GetDiskDirectoryTree(TDirectoryNode& BaseNode, std::string_view FullPath) {
  // Fills the node from the bottom up: each subfolder is read completely before its sums are added
  // here, and the own values are derived last. Path has to end with a delimiter, because names are
  // appended to it directly.
  std::string Path = FormatDirectoryWithExpand(FullPath);
  std::vector<std::string> Subdirs;
  OldGetDirectorySubdirs(Path, Subdirs);
  int64_t AllSize = 0, AllCount = 0;
  OldReadDirStats(Path, AllSize, AllCount);
  BaseNode.ChildSize = 0;
  BaseNode.CHildCount = 0;
  for (const std::string& Name : Subdirs) {
    // Dot-folders are hidden. A name that is not one component (from a
    // damaged subdirs.dat) or a link to a folder elsewhere (maybe above this
    // one) would walk out of the subtree or round in a circle.
    if (Name.empty() || Name[0] == '.' || Name.find('/') != std::string::npos) continue;
    std::error_code EC;
    // The error code keeps a name that cannot be examined from throwing; it then counts as no link
    // and is read like the others.
    if (std::filesystem::is_symlink(Path + Name, EC)) continue;
    // A node that is already there is filled again instead of being added a second time, so a name
    // listed twice keeps one node.
    TDirectoryNode* Node = BaseNode.GetNode(Name);
    if (!Node) {
      auto Child = std::make_unique<TDirectoryNode>("");
      Child->Name = Name;
      Node = Child.get();
      BaseNode.SubDirs.emplace(Name, std::move(Child));
    }
    GetDiskDirectoryTree(*Node, Path + Name + "/");
    BaseNode.ChildSize += Node->OwnSize + Node->ChildSize;
    BaseNode.CHildCount += Node->OwnCount + Node->CHildCount;
  }
  // size.dat holds the totals with all subfolders; a missing or stale one
  // leaves the own values at 0 (never below) until the rescan counts them.
  BaseNode.OwnSize = std::max<int64_t>(0, AllSize - BaseNode.ChildSize);
  // Worked through: totals of 50 messages with 20 in subfolders leave 30 own ones, while a stale
  // total of 10 would give -10 and is held at 0.
  BaseNode.OwnCount = std::max<int64_t>(0, AllCount - BaseNode.CHildCount);
  BaseNode.DetectWrapper(Path);
  return true;
}

// The test and the mark are one step under the lock, so of several threads only one gets true.
// That one must call StopScanDisk with the same spelling of the path, or later readers wait out
// their limit.
bool TDirectoryCache::StartScanDisk(std::string_view FullPath) {
  TCSGuard Guard(CS);
  return ScannedHash.insert(std::string(FullPath)).second;
}

void TDirectoryCache::StopScanDisk(std::string_view FullPath) {
  TCSGuard Guard(CS);
  ScannedHash.erase(std::string(FullPath));
}

bool TDirectoryCache::DiskIsBeingScanned(std::string_view FullPath) {
  TCSGuard Guard(CS);
  return ScannedHash.count(std::string(FullPath)) != 0;
}

// ---- External roots ------------------------------------------------------------------------------

void TDirectoryCache::AnalyzeUserPaths(std::vector<std::string>& List) {
  // The progress is optional: with no synchronizer, or one of another type, the cast gives null
  // and Report does nothing.
  TWaveSynchronizer* Sync = dynamic_cast<TWaveSynchronizer*>(WaveSynchronizer);
  // Runs Change on the shared progress under its lock.
  auto Report = [Sync](auto Change) {
    if (!Sync) return;
    Sync->Lock();
    Change(Sync->Progres);
    Sync->Unlock();
  };
  // Thousandths rounded to the nearest: 2 of 3 gives (2000 + 1) / 3 = 667. A total of zero or less
  // gives 0 rather than a division by zero.
  auto PerMille = [](int64_t Done, int64_t All) {
    return All > 0 ? static_cast<int32_t>((Done * 1000 + All / 2) / All) : 0;
  };
  Report([](TWaveProgress& P) {
    P.Percentage = 0;
    P.TotalFiles = 0;
    P.TotalDirs = 0;
  });
  // Only full paths outside the server's own directories are collected; relative and empty ones
  // are passed over.
  auto Outside = [](std::string_view Box) {
    return !Box.empty() && SystemUnit::IsFullPath(Box) && !CommandUnit::IsServerDir(Box);
  };
  // Accounts not kept in the database are walked domain by domain, with progress counted in
  // finished domains. Otherwise one select over the users table does the work. List is added to
  // and not cleared in either case.
  if (MailServer.Config.EventLog.DBSetting != StructureUnit::dbDB) {
    const int32_t Domains = DomainUnit::MailServerDomains();
    for (int32_t I = 0; I < Domains; ++I) {
      const std::string Domain = DomainUnit::MailServerDomain(I);
      StructureUnit::TUserInfo Info;
      int64_t Accounts = 0;
      if (AccountUnit::InitAccounts(Domain, Info, "U_Type = 0", 0, false, 0, true)) {
        // NextAccount gives true at the end of the list, hence the negation. DoneAccounts closes
        // the walk and is called only when InitAccounts succeeded.
        while (!AccountUnit::NextAccount(Info, false)) {
          ++Accounts;
          const std::string Box = Info.User.MailBoxPath.Str();
          if (Info.User.Attribute == StructureUnit::aaUser && Outside(Box)) List.push_back(Box);
        }
        AccountUnit::DoneAccounts(Info);
      }
      Report([&](TWaveProgress& P) {
        P.Percentage = PerMille(I + 1, Domains);
        ++P.TotalDirs;
        P.TotalFiles += Accounts;
      });
    }
    return;
  }
  std::unique_ptr<TDBQuery> Query = DBInterface::TDBQueryCache::GetQueryWithoutCache(
      CommandUnit::InstallPath, MailServer.Config.Firewall.ODBC.ConnectionString.Str());
  if (!Query) return;
  // The count serves only as the whole for the progress figure; the rows are read by the select
  // below.
  const int64_t Count = DBInterface::TDBQueryCache::GeneralProcessIntegerQuery(
      "Select Count(U_MailboxPath) as cnt from users where U_Type=0", Query.get(), "cnt", true, false);
  try {
    Query->SetSQL("Select U_MailboxPath from users where U_Type=0");
    Query->Open();
    int64_t N = 0;
    for (; !Query->Eof(); Query->Next()) {
      std::string Box = Query->FieldUTF8ByName("u_mailboxpath");
      if (Box.size() > 255) Box.resize(255);  // a mailbox path holds at most 255 bytes
      if (Outside(Box)) List.push_back(Box);
      // Progress is published on every hundredth row, so the shared lock is not taken for each
      // mailbox.
      if (++N % 100 == 0)
        Report([&](TWaveProgress& P) {
          P.Percentage = PerMille(N, Count);
          P.TotalFiles = N;
        });
    }
    Query->Close();
  } catch (const std::exception& E) {
    WriteError(E.what(), "Select U_MailboxPath from users where U_Type=0");
  }
  DBInterface::TDBQueryCache::CloseQueryWithoutCache(Query);
}

void TDirectoryCache::SuggestExternalDirs(const std::vector<std::string>& List, std::vector<std::string>& ExtDirs) {
  ExtDirs.clear();
  for (const std::string& P : List) {
    // Two steps up lead from a mailbox past its domain to the store: "/ext/mail/dom/user" suggests
    // "/ext/mail". Boxes of one store thus yield one entry. A path too short for this gives an
    // empty store and is skipped.
    const std::string Store = CommandUnit::ParentDir(CommandUnit::ParentDir(P));
    if (Store.empty()) continue;
    // ExtDirs is kept sorted by TCachePathLess while it grows, so the search finds either an equal
    // entry or the place to insert the new one.
    auto It = std::lower_bound(ExtDirs.begin(), ExtDirs.end(), Store, TCachePathLess());
    if (It == ExtDirs.end() || *It != Store) ExtDirs.insert(It, Store);
  }
}

void TDirectoryCache::FilterUserPaths(std::vector<std::string>& List, const std::vector<std::string>& ExtDirs) {
  // Removes the mailboxes that lie under one of the external directories and leaves the rest in
  // order. Going from the back keeps the indexes still to be visited valid after an erase.
  for (size_t I = List.size(); I-- > 0;) {
    for (const std::string& Ext : ExtDirs) {
      if (CommandUnit::IsSubDir(Ext, List[I], false, false)) {
        List.erase(List.begin() + static_cast<std::ptrdiff_t>(I));
        break;
      }
    }
  }
}

}  // namespace DirectoryCacheUnit
