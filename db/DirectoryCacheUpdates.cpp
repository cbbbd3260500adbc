// The write interface of the directory cache: file changes summed in the
// write queue, folder changes written at once in one transaction, and the
// statements behind them (declared in DirectoryCacheUnit.h).
//
// The statistics rule every operation keeps: a row's own values describe
// the files directly in the folder, its children values the sums of the
// own and children values of its direct subfolders. A change of a folder's
// own values therefore also goes to the children values of every ancestor
// up to the root folder.

#include "db/DirectoryCacheUnit.h"

#include <exception>
#include <functional>
#include <map>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "db/QueryBuilderUnit.h"

namespace DirectoryCacheUnit {

using DBInterface::TDBQuery;
using QueryBuilderUnit::TDBQueryBuilder;
using StructureUnit::MailServer;
using TBuilderList = std::vector<std::unique_ptr<TDBQueryBuilder>>;

namespace {

// The cast fixes the argument type to long long, because int64_t is plain long on some platforms
// and would then be a different type for overload resolution.
rtl::TVarRec Int64Value(int64_t V) { return rtl::TVarRec(static_cast<long long>(V)); }

// Splits a full file path into its folder (ending with "/") and its name.
void SplitFilePath(std::string_view FilePath, std::string& Folder, std::string& Name) {
  // Cuts at the last slash: "a/b/c.txt" gives the folder "a/b/" and the name "c.txt". Without a
  // slash the folder is empty and the whole text is the name; with a trailing slash the name is
  // empty.
  const size_t P = FilePath.rfind('/');
  if (P == std::string_view::npos) {
    Folder.clear();
    Name = FilePath;
  } else {
    Folder = FilePath.substr(0, P + 1);
    Name = FilePath.substr(P + 1);
  }
}

// The result points into the connection object, so it is good for as long as the query's
// connection is. A query without a connection yields null.
const DBTypes::TDBDetails* DetailsOf(TDBQuery& Query) {
  return Query.Connection ? &Query.Connection->DBDetails : nullptr;
}

DBTypes::TDBType TypeOf(TDBQuery& Query) {
  return Query.Connection ? Query.Connection->DBType : DBTypes::dbtDefault;
}

// A folder path analysed into its root and parts; Under is false for a
// folder under no root.
struct TFolder {
  bool Under = false;
  int32_t RootId = 0;
  std::string BasePath, DirName;
};

TFolder Analyze(std::string_view Path) {
  TFolder F;
  // An empty path skips the analysis and stays "under no root". Operations on a single folder rely
  // on this, as they pass "" for the second path.
  if (!Path.empty()) F.Under = TDirectoryCache::AnalyzeFolder(Path, F.BasePath, F.RootId, F.DirName);
  return F;
}

// The own and children values of a row read on Query (which sees the
// changes of its own transaction). False when the folder has no row.
bool ReadRow(TDirectoryCache& Cache, TDBQuery& Query, int32_t RootId, std::string_view SearchPath, int64_t& Size,
             int64_t& Count) {
  // Both results are cleared first, so a missing row and a failed read both leave zeros. A caller
  // that subtracts a value before and after a change can use them without checking the return
  // value.
  Size = Count = 0;
  TDBQueryBuilder B;
  B.Append("SELECT ownsize,owncount,childrensize,childrencount FROM DirectoryCache WHERE (root_id=%s) ",
           {rtl::TVarRec(RootId)});
  B.AppendStringCondition(" AND ", "search_path", TDirectoryCache::EncodeSearchPath(SearchPath));
  std::string SQL;
  bool Found = false;
  try {
    Cache.OpenSelectQuery(B, Query, &SQL);
    if (!Query.Eof()) {
      // Own and children values are added into one total for the whole subtree: own 3 files and
      // children 7 files give a Count of 10.
      Size = Numbers::StrToNum64(Query.FieldUTF8ByName("ownsize")) +
             Numbers::StrToNum64(Query.FieldUTF8ByName("childrensize"));
      Count = Numbers::StrToNum64(Query.FieldUTF8ByName("owncount")) +
              Numbers::StrToNum64(Query.FieldUTF8ByName("childrencount"));
      Found = true;
    }
    Query.Close();
  } catch (const std::exception& E) {
    TDirectoryCache::WriteError(E.what(), SQL);
  }
  return Found;
}

// The decoded search paths stored for the subtree of Tree. A failed read
// leaves Exist short: inserting a row that is there fails as a duplicate.
void ReadStoredPaths(TDirectoryCache& Cache, TDBQuery& Query, const TDirectoryTree& Tree,
                     TDirectoryCache::TExistHash& Exist) {
  std::string StartPath, SQL;
  auto Select = TDirectoryCache::InternalGetSearchSQL(Tree, 0, StartPath, DetailsOf(Query), TypeOf(Query));
  Cache.LockQuery(Query, false);
  try {
    Cache.OpenSelectQuery(*Select, Query, &SQL);
    while (!Query.Eof()) {
      // The decoded paths must have the same form as the results of ComposePath, because
      // InternalAddDirectorySQL and InternalCopyDirectory look up composed paths in this set.
      Exist.insert(
          SystemUnit::RemoveDoublePathDelim(TDirectoryCache::DBDecodeSearchPath(Query.FieldUTF8ByName("search_path"))));
      Query.Next();
    }
    Query.Close();
  } catch (const std::exception& E) {
    TDirectoryCache::WriteError(E.what(), SQL);
  }
  Cache.UnLockQuery(Query, false);
}

}  // namespace

// ---- Public file operations ---------------------------------------------------------------------

bool TDirectoryCache::AddFile(std::string_view Destname, int64_t SizeAdd, bool Replace) {
  if (!DBCacheInit()) return false;
  // A replacement that leaves the size as it was changes neither sum: the count ignores replaced
  // files and the size difference is 0. For a replacement, SizeAdd is therefore the difference in
  // size and not the new size.
  if (SizeAdd == 0 && Replace) return true;
  std::string Folder, Name;
  SplitFilePath(Destname, Folder, Name);
  TDirCacheFileList L;
  L.push_back(std::make_unique<TDirCacheFileInfo>(Name, SizeAdd, Replace, 0));
  return AddFiles(Folder, L);
}

bool TDirectoryCache::DeleteFile(std::string_view SourcePath, int64_t Size) {
  if (!DBCacheInit()) return false;
  std::string Folder, Name;
  SplitFilePath(SourcePath, Folder, Name);
  TDirCacheFileList L;
  // The replace flag is false so that InternalListInfo counts the file. DBFilesUpdateOperation
  // negates the sums, so the folder loses one file and Size bytes.
  L.push_back(std::make_unique<TDirCacheFileInfo>(Name, Size, false, 0));
  return DeleteFiles(Folder, L);
}

bool TDirectoryCache::MoveFile(std::string_view SourcePath, std::string_view DestPath, int64_t Size, bool Replace,
                               int64_t OrigSize) {
  if (!DBCacheInit()) return false;
  if (SourcePath == DestPath) return true;  // paths are case-sensitive
  std::string SourceFolder, SourceName, DestFolder, DestName;
  SplitFilePath(SourcePath, SourceFolder, SourceName);
  SplitFilePath(DestPath, DestFolder, DestName);
  TDirCacheFileList Source, Dest;
  // The replace flag and the overwritten size travel in the source entry, because
  // InternalMoveListInfo works out both sides of a move from the first list alone.
  Source.push_back(std::make_unique<TDirCacheFileInfo>(SourceName, Size, Replace, OrigSize));
  Dest.push_back(std::make_unique<TDirCacheFileInfo>(DestName, Size, false, 0));
  // The guard is taken here because this method calls DBFilesUpdateOperation directly. AddFile and
  // DeleteFile take none, since AddFiles and DeleteFiles do so for them.
  CommandUnit::TDBLockGuard Guard;
  return DBFilesUpdateOperation(SourceFolder, &Source, DestFolder, &Dest, cacheFilesMove);
}

bool TDirectoryCache::AddFiles(std::string_view DestPath, const TDirCacheFileList& FilesList) {
  if (!DBCacheInit()) return false;
  CommandUnit::TDBLockGuard Guard;
  return DBFilesUpdateOperation(DestPath, &FilesList, "", nullptr, cacheFilesAdd);
}

bool TDirectoryCache::DeleteFiles(std::string_view FPath, const TDirCacheFileList& DeletedFiles) {
  if (!DBCacheInit()) return false;
  CommandUnit::TDBLockGuard Guard;
  return DBFilesUpdateOperation(FPath, &DeletedFiles, "", nullptr, cacheFilesRemove);
}

bool TDirectoryCache::MoveFiles(const std::vector<std::string>& SourceFilesList, std::string_view DestPath,
                                const TDirCacheFileList& FilesList) {
  if (!DBCacheInit()) return false;
  if (SourceFilesList.size() != FilesList.size()) return false;
  // Grouped by source folder, in the order the folders first appear.
  std::vector<std::unique_ptr<TActionRec>> Records;
  // The map holds plain pointers to records owned by the vector. They stay valid while the vector
  // grows, because only the unique_ptr objects are moved and not the records they own.
  std::map<std::string, TActionRec*> ByFolder;
  for (size_t I = 0; I < SourceFilesList.size(); ++I) {
    std::string Folder, Name;
    SplitFilePath(SourceFilesList[I], Folder, Name);
    // The reference reaches into the map: for a folder seen for the first time the slot is null,
    // and setting Rec below fills the slot itself.
    TActionRec*& Rec = ByFolder[Folder];
    if (!Rec) {
      Records.push_back(std::make_unique<TActionRec>(Folder));
      Rec = Records.back().get();
    }
    Rec->SourceFiles.push_back(std::make_unique<TDirCacheFileInfo>(Name, FilesList[I]->Size, false, 0));
    Rec->DestFiles.push_back(std::make_unique<TDirCacheFileInfo>(*FilesList[I]));
  }
  bool Result = true;
  for (const auto& Rec : Records) {
    // The lock is taken anew for each source folder and released between them. A group that fails
    // does not stop the ones after it; it only turns the final result to false.
    CommandUnit::TDBLockGuard Guard;
    if (!DBFilesUpdateOperation(Rec->Path, &Rec->SourceFiles, DestPath, &Rec->DestFiles, cacheFilesMove))
      Result = false;
  }
  return Result;
}

// Applies a given change of size and count, which may be negative, to the ancestors of the folder.
// AddOwn decides whether the folder's own values change too; pass false when they already hold the
// change.
bool TDirectoryCache::UpdateDirStatsRecursively(std::string_view FPath, int64_t addFStorage, int64_t addFMessage,
                                                bool AddOwn) {
  if (!DBCacheInit()) return false;
  TDirectoryNode Info("");
  Info.OwnSize = addFStorage;
  Info.OwnCount = addFMessage;
  CommandUnit::TDBLockGuard Guard;
  return DBFilesUpdateOperation(FPath, nullptr, "", nullptr, cacheFilesLowLevel, &Info, AddOwn);
}

// ---- Public folder operations -------------------------------------------------------------------

bool TDirectoryCache::AddDirectory(std::string_view Source, uint32_t FolderFlags) {
  if (!DBCacheInit()) return false;
  TDirectoryNode Info("");
  Info.FolderFlags = static_cast<int32_t>(FolderFlags);
  CommandUnit::TDBLockGuard Guard;
  // Without flags no node is passed, and the insert then writes zeros for size, count and flags.
  return DBUpdateOperation(Source, "", cacheAdd, FolderFlags ? &Info : nullptr);
}

bool TDirectoryCache::DeleteDirectory(std::string_view Source) {
  if (!DBCacheInit()) return false;
  CommandUnit::TDBLockGuard Guard;
  return DBUpdateOperation(Source, "", cacheDelete, nullptr);
}

bool TDirectoryCache::CopyDirectory(std::string_view Source, std::string_view Dest, bool Recursive, bool Move) {
  if (!DBCacheInit()) return false;
  const std::string DestPath = FormatDirectoryWithExpand(Dest);
  const bool DestUnder = CommandUnit::IsServerDir(DestPath);
  // A copy to a place outside the roots changes nothing that is cached. A move goes on even then,
  // because its source may have rows that have to go.
  if (!Move && !DestUnder) return true;
  const TCacheOperation Oper = Move ? cacheMove : (Recursive ? cacheCopyRecursive : cacheCopy);
  // The inner block ends the lock before the counting below, where UpdateDirStatsRecursively takes
  // a guard of its own.
  bool Done;
  {
    CommandUnit::TDBLockGuard Guard;
    Done = DBUpdateOperation(Source, DestPath, Oper, nullptr);
  }
  // DBUpdateOperation returns false for a source under no root, but also when a statement fails.
  // The test of the source path separates the two, so a failed move between cached folders does
  // not start a count.
  if (!Done && DestUnder && !CommandUnit::IsServerDir(FormatDirectoryWithExpand(Source))) {
    // A folder brought in from outside the roots: count it at once.
    DoWave(DestPath, 1000, 0, "");
    int64_t Bytes = 0, Files = 0;
    GetDirectoryStats(DestPath, Bytes, Files, false);
    // AddOwn is false, so the folder's own values stay as they are and its total is added to the
    // children values of its ancestors.
    UpdateDirStatsRecursively(DestPath, Bytes, Files, false);
  }
  return true;
}

bool TDirectoryCache::SetDirectoryWrapper(std::string_view Source, bool Value, bool InvalidateMemoryCache) {
  if (!DBCacheInit()) return false;
  bool Result;
  {
    CommandUnit::TDBLockGuard Guard;
    // Both values are stored with the "known" bit. Clearing the wrapper thus leaves a row that
    // says "known, not a wrapper", which differs from a row with no flags.
    Result = DBUpdateOperation(Source, "", Value ? cacheSetWrapper : cacheUnsetWrapper, nullptr);
  }
  // The memory entry is dropped after the row has been written and the lock released. A failed
  // write leaves the entry alone.
  if (Result && InvalidateMemoryCache) MemoryCache->Invalidate(Source);
  return Result;
}

// ---- Folder operations ------------------------------------------------------------------------------

bool TDirectoryCache::DBUpdateOperation(std::string_view PathA, std::string_view PathB, TCacheOperation Oper,
                                        const TDirectoryNode* Info) {
  const TFolder A = Analyze(PathA);
  if (!A.Under) return false;
  const TFolder B = Analyze(PathB);
  ProcessWriteCache(true);  // the values read below include every queued change
  bool Result = true;
  TDBQuery* Query = QueryCache ? QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str()) : nullptr;
  if (!Query) return false;  // nothing was written: a rescan has to repair it
  // The return value tells whether a transaction has to be ended here; the commit at the end
  // depends on it.
  const bool InTransaction = BeginTransaction(*Query);
  // Catching the exception here lets control reach the commit and CloseQuery below, so the query
  // goes back to QueryCache after a failed step as well.
  try {
    switch (Oper) {
      case cacheAdd:
        Result = InternalAddDirectory(*Query, A.DirName, A.RootId, A.BasePath, nullptr, Info, true);
        break;
      case cacheCopy: {
        if (!B.Under) {
          Result = false;
          break;
        }
        TDirectoryNode Node("");
        Node.Name = B.DirName;  // as it stands, even when it looks like a path
        DBGetDirectoryStats(PathA, &Node);  // zeros when A has no row
        // A copy that is not recursive brings just the files directly in the folder, so the
        // subfolder sums of the source must not come along.
        Node.ChildSize = Node.CHildCount = 0;
        // A destination that has a row gets the copied files added to its own values and to its
        // ancestors in one call. Otherwise a row is inserted that holds them from the start, and
        // the last argument false keeps them from being added to it a second time.
        if (DBGetDirectoryStats(PathB, nullptr)) {
          Result = InternalUpdateDirStats(Query, Node.OwnCount, Node.OwnSize, B.RootId, B.BasePath, B.DirName,
                                          "DBUpdateOperation7", false, "", true);
        } else {
          // The new row holds the copied files; its ancestors count them too.
          Result = InternalAddDirectoryNode(*Query, Node, B.RootId, B.BasePath, nullptr, true);
          if (Result)
            Result = InternalUpdateDirStats(Query, Node.OwnCount, Node.OwnSize, B.RootId, B.BasePath, B.DirName,
                                            "DBUpdateOperation7", false, "", false);
        }
        break;
      }
      case cacheCopyRecursive: {
        if (!B.Under) {
          Result = false;
          break;
        }
        // The destination's total before and after the copy: its ancestors
        // change by the difference, so that rows which existed there
        // already are not counted twice.
        int64_t BeforeSize = 0, BeforeCount = 0, AfterSize = 0, AfterCount = 0;
        const std::string SearchB = TDirectoryNode::ComposePath(B.BasePath, B.DirName);
        ReadRow(*this, *Query, B.RootId, SearchB, BeforeSize, BeforeCount);
        Result = InternalCopyDirectory(*Query, PathA, PathB);
        if (!Result) break;
        ReadRow(*this, *Query, B.RootId, SearchB, AfterSize, AfterCount);
        // If the destination held 10 files before and 25 after, its ancestors grow by 15.
        // UpdateOwn is false because InternalCopyDirectory has already brought the destination's
        // own row up to date.
        Result = InternalUpdateDirStats(Query, AfterCount - BeforeCount, AfterSize - BeforeSize, B.RootId,
                                        B.BasePath, B.DirName, "DBUpdateOperation6", false, "", false);
        break;
      }
      case cacheMove: {
        int64_t Size = 0, Count = 0;
        // The total is read before anything is written, since the rows are deleted or given new
        // paths below and could no longer be found under PathA.
        GetDirectoryStats(PathA, Size, Count, true);
        if (!B.Under) {
          // A move out of the roots is a deletion for the cache. The update of the ancestors
          // stands before "&& Result" so that it runs even when the delete has failed.
          Result = InternalDeleteDirectory(*Query, A.DirName, A.RootId, A.BasePath);
          Result = InternalUpdateDirStats(Query, -Count, -Size, A.RootId, A.BasePath, A.DirName,
                                          "DBUpdateOperation1", false, "", false) &&
                   Result;
        } else if (A.RootId != B.RootId) {
          InternalRenameDirectory(*Query, PathA, PathB);
          // A move between roots has no shared ancestors, so one chain loses the full total and
          // the other gains it. The moved rows keep their own values, hence UpdateOwn false. Two
          // separate results make sure that both updates run.
          const bool R1 = InternalUpdateDirStats(Query, -Count, -Size, A.RootId, A.BasePath, A.DirName,
                                                 "DBUpdateOperation4", false, "", false);
          const bool R2 = InternalUpdateDirStats(Query, Count, Size, B.RootId, B.BasePath, B.DirName,
                                                 "DBUpdateOperation5", false, "", false);
          Result = R1 && R2;
        } else {
          bool Found = false;
          std::string Common;
          // Ancestors shared by both places lose and gain the same total, so they are left out of
          // both updates. Moving "a/b/" to "a/c/d/" changes "a/c/" but neither "a/" nor the root
          // folder.
          InternalCommonBase(A.BasePath, A.DirName, B.BasePath, B.DirName, Found, Common);
          InternalRenameDirectory(*Query, PathA, PathB);
          const bool R1 = InternalUpdateDirStats(Query, -Count, -Size, A.RootId, A.BasePath, A.DirName,
                                                 "DBUpdateOperation2", Found, Common, false);
          const bool R2 = InternalUpdateDirStats(Query, Count, Size, B.RootId, B.BasePath, B.DirName,
                                                 "DBUpdateOperation3", Found, Common, false);
          Result = R1 && R2;
        }
        break;
      }
      case cacheDelete:
        InternalDeleteDirectoryTree(*Query, PathA, A.DirName, A.RootId, A.BasePath);
        break;
      case cacheSetWrapper:
        // The flags value is replaced as a whole and not combined with the stored one.
        InternalUpdateDirectoryFlags(*Query, A.RootId, A.BasePath, A.DirName,
                                     CFolderFlagWrapperKnown | CFolderFlagWrapper);
        break;
      case cacheUnsetWrapper:
        InternalUpdateDirectoryFlags(*Query, A.RootId, A.BasePath, A.DirName, CFolderFlagWrapperKnown);
        break;
    }
  } catch (const std::exception& E) {
    WriteError(E.what(), "DBUpdateOperation");
    Result = false;
  }
  if (InTransaction) CommitTransaction(*Query);
  QueryCache->CloseQuery(Query);
  return Result;
}

// ---- File operations -----------------------------------------------------------------------------

bool TDirectoryCache::DBFilesUpdateOperation(std::string_view DirPathA, const TDirCacheFileList* FilesListA,
                                             std::string_view DirPathB, const TDirCacheFileList*,
                                             TCacheFilesOperation Oper, const TDirectoryNode* OtherInfo,
                                             bool OtherOwn) {
  // File changes are queued here and not written by statements: each InternalUpdateDirStats call
  // gets a null query and so goes to WriteCache. The result is true even when the folder lies
  // under no root or is a black hole, where there is nothing to count.
  const TFolder A = Analyze(DirPathA);
  const TFolder B = Analyze(DirPathB);
  const bool BlackA = A.Under && CommandUnit::IsBlackHoleFolder(MemoryKey(DirPathA), false);
  const bool BlackB = B.Under && CommandUnit::IsBlackHoleFolder(MemoryKey(DirPathB), false);
  static const TDirCacheFileList NoFiles;
  const TDirCacheFileList& ListA = FilesListA ? *FilesListA : NoFiles;

  switch (Oper) {
    case cacheFilesAdd:
    case cacheFilesRemove: {
      if (!A.Under || BlackA) break;
      int64_t Count = 0, Size = 0;
      InternalListInfo(ListA, Count, Size);
      if (Oper == cacheFilesAdd)
        InternalUpdateDirStats(nullptr, Count, Size, A.RootId, A.BasePath, A.DirName, "DBFilesUpdateOperation2",
                               false, "", true);
      else
        InternalUpdateDirStats(nullptr, -Count, -Size, A.RootId, A.BasePath, A.DirName, "DBFilesUpdateOperation9",
                               false, "", true);
      break;
    }
    case cacheFilesMove: {
      if ((!A.Under && !B.Under) || (BlackA && BlackB)) break;
      int64_t SrcCount = 0, SrcSize = 0, DstCount = 0, DstSize = 0;
      // The source changes come out negative already, so they are passed on below without a minus
      // sign, unlike the sums of a plain removal.
      InternalMoveListInfo(ListA, SrcCount, SrcSize, DstCount, DstSize);
      if (A.Under && !B.Under) {
        if (!BlackA)
          InternalUpdateDirStats(nullptr, SrcCount, SrcSize, A.RootId, A.BasePath, A.DirName,
                                 "DBFilesUpdateOperation3", false, "", true);
      } else if (!A.Under && B.Under) {
        if (!BlackB)
          InternalUpdateDirStats(nullptr, DstCount, DstSize, B.RootId, B.BasePath, B.DirName,
                                 "DBFilesUpdateOperation4", false, "", true);
      } else if (A.RootId == B.RootId) {
        bool Found = false;
        std::string Common;
        InternalCommonBase(A.BasePath, A.DirName, B.BasePath, B.DirName, Found, Common);
        // A black-hole side counts nothing, so the shared ancestors change
        // by what the counted side changes.
        const int64_t NetCount = (BlackA ? 0 : SrcCount) + (BlackB ? 0 : DstCount);
        const int64_t NetSize = (BlackA ? 0 : SrcSize) + (BlackB ? 0 : DstSize);
        // Paths are compared in composed form. Renaming a file inside one folder nets to zero and
        // needs no queue entry, whereas a rename over another file still changes the sums and goes
        // on.
        const bool SameFolder = TDirectoryNode::ComposePath(A.BasePath, A.DirName) ==
                                TDirectoryNode::ComposePath(B.BasePath, B.DirName);
        if (NetCount == 0 && NetSize == 0 && SameFolder) break;
        // The shared ancestors get one entry with the net change in place of two that largely
        // cancel out. Moving 100 bytes over a file of 30 gives -1 file and -100 bytes at the
        // source, 0 files and +70 at the destination, so the shared ancestors change by -1 file
        // and -30 bytes.
        if ((NetCount != 0 || NetSize != 0) && Found) {
          std::string Parents;
          // Common is passed as the base path with an empty name, so the list holds the common
          // folder itself as well as everything above it: "a/" gives the root folder and "a/".
          InternalGetParentPaths(nullptr, Common, "", false, "", Parents);
          // InternalGetParentPaths returns nothing when both base path and name are empty. The
          // single separator is what it would write for the root folder, whose path is empty, so
          // the entry still reaches that row.
          if (Parents.empty()) Parents = "&";  // the root folder
          WriteCache->AddItem(NetSize, NetCount, A.RootId, Parents, false);
        }
        // With Found set, the ancestors up to Common are skipped, as the net entry above has
        // covered them. Each call then changes the folder's own values and the ancestors below the
        // common base.
        if (!BlackA)
          InternalUpdateDirStats(nullptr, SrcCount, SrcSize, A.RootId, A.BasePath, A.DirName,
                                 "DBFilesUpdateOperation5", Found, Common, true);
        if (!BlackB)
          InternalUpdateDirStats(nullptr, DstCount, DstSize, B.RootId, B.BasePath, B.DirName,
                                 "DBFilesUpdateOperation6", Found, Common, true);
      } else {
        if (!BlackA)
          InternalUpdateDirStats(nullptr, SrcCount, SrcSize, A.RootId, A.BasePath, A.DirName,
                                 "DBFilesUpdateOperation7", false, "", true);
        if (!BlackB)
          InternalUpdateDirStats(nullptr, DstCount, DstSize, B.RootId, B.BasePath, B.DirName,
                                 "DBFilesUpdateOperation8", false, "", true);
      }
      break;
    }
    case cacheFilesLowLevel:
      if (!A.Under || BlackA || !OtherInfo) break;
      InternalUpdateDirStats(nullptr, OtherInfo->OwnCount, OtherInfo->OwnSize, A.RootId, A.BasePath, A.DirName,
                             "DBFilesUpdateOperation1", false, "", OtherOwn);
      break;
  }
  // Runs after the switch, so it is reached with nothing queued as well.
  ProcessWriteCache(false);
  return true;
}

// Sums up a list for adding or removing. A replaced file adds its size but not a file: sizes 100
// (new) and 20 (replacing) give a size of 120 and a count of 1.
void TDirectoryCache::InternalListInfo(const TDirCacheFileList& FilesList, int64_t& FCount, int64_t& FSize) {
  FCount = FSize = 0;
  for (const auto& F : FilesList) {
    FSize += F->Size;
    if (!F->ReplaceFlg) ++FCount;
  }
}

// Each file leaves the source with its full size and a count of one. At the destination a
// replacement adds no file and just the difference to the overwritten one, which can be negative;
// any other file adds its full size and one to the count.
void TDirectoryCache::InternalMoveListInfo(const TDirCacheFileList& FilesList, int64_t& SourceCountChange,
                                           int64_t& SourceSizeChange, int64_t& DestCountChange,
                                           int64_t& DestSizeChange) {
  SourceCountChange = SourceSizeChange = DestCountChange = DestSizeChange = 0;
  for (const auto& F : FilesList) {
    --SourceCountChange;
    SourceSizeChange -= F->Size;
    if (F->ReplaceFlg) {
      DestSizeChange += F->Size - F->OrigSize;
    } else {
      ++DestCountChange;
      DestSizeChange += F->Size;
    }
  }
}

// ---- Statements of single rows -------------------------------------------------------------------

void TDirectoryCache::InternalAddDirectorySQL(const DBTypes::TDBDetails*, TBuilderList& SQLList,
                                              std::string_view DirName, int32_t RootId, std::string_view BasePath,
                                              const TExistHash* ExistHash, const TDirectoryNode* Info) {
  const std::string SearchPath = TDirectoryNode::ComposePath(BasePath, DirName);
  // A path already stored adds no statement. Passing null for ExistHash skips this check, and an
  // insert is then made in each case.
  if (ExistHash && ExistHash->count(SearchPath)) return;
  auto B = std::make_unique<TDBQueryBuilder>();
  // The children values are always inserted as 0, whatever the node holds. A caller that inserts a
  // folder with subfolders must recompute them afterwards, as the Merge step of
  // InternalCopyDirectory does.
  B->Append(
      "INSERT INTO DirectoryCache "
      "(root_id,search_path,dirname,depth,ownsize,owncount,childrensize,childrencount,flags) "
      "values(%s,%s,%s,%s,%s,%s,0,0,%s);",
      {rtl::TVarRec(RootId), rtl::TVarRec(EncodeSearchPath(SearchPath)), rtl::TVarRec(EncodeSearchPath(DirName)),
       rtl::TVarRec(GetDepth(SearchPath)), Int64Value(Info ? Info->OwnSize : 0),
       Int64Value(Info ? Info->OwnCount : 0), rtl::TVarRec(Info ? Info->FolderFlags : 0)});
  SQLList.push_back(std::move(B));
}

bool TDirectoryCache::InternalAddDirectory(TDBQuery& Query, std::string_view DirName, int32_t RootId,
                                           std::string_view BasePath, const TExistHash* ExistHash,
                                           const TDirectoryNode* Info, bool LogErrors) {
  TBuilderList List;
  InternalAddDirectorySQL(DetailsOf(Query), List, DirName, RootId, BasePath, ExistHash, Info);
  const bool Result = ProcessQueryList(List, Query, LogErrors, true);
  // The memory entry is dropped only after success, so that the next lookup can find the new row.
  if (Result) MemoryCache->Invalidate(ComposeFolder(BasePath, RootId, DirName));
  return Result;
}

// Sets the own values absolutely, in contrast to the increments of InternalUpdateDirStats. The
// children values are not touched and need a call of InternalUpdateChildrenSizes.
bool TDirectoryCache::InternalUpdateDirectory(TDBQuery& Query, const TDirectoryNode& DirInfo, int32_t RootId,
                                              std::string_view BasePath) {
  TDBQueryBuilder B;
  std::string SQL = "UPDATE DirectoryCache SET ownsize=%s, owncount=%s ";
  // Flags of 0 mean "leave the stored flags alone", so this method cannot clear them. The number
  // goes straight into the text, which keeps the order of the %s arguments the same in both forms.
  if (DirInfo.FolderFlags != 0) SQL += ", flags=" + std::to_string(DirInfo.FolderFlags);
  SQL += " where (root_id=%s) AND ";
  B.Append(SQL, {Int64Value(DirInfo.OwnSize), Int64Value(DirInfo.OwnCount), rtl::TVarRec(RootId)});
  B.AppendStringCondition("", "search_path", EncodeSearchPath(TDirectoryNode::ComposePath(BasePath, DirInfo.Name)));
  return ProcessQueryWithTemplate(B, Query, true, true);
}

bool TDirectoryCache::InternalUpdateDirectoryFlags(TDBQuery& Query, int32_t RootId, std::string_view BasePath,
                                                   std::string_view DirName, int32_t FolderFlags) {
  TDBQueryBuilder B;
  B.Append("UPDATE DirectoryCache SET flags=%s where (root_id=%s) ",
           {rtl::TVarRec(FolderFlags), rtl::TVarRec(RootId)});
  B.AppendStringCondition("AND ", "search_path", EncodeSearchPath(TDirectoryNode::ComposePath(BasePath, DirName)));
  return ProcessQueryWithTemplate(B, Query, true, true);
}

bool TDirectoryCache::InternalUpdateChildrenSizes(TDBQuery& Query, const TDirectoryNode& DirInfo, int32_t RootId,
                                                  std::string_view BasePath) {
  // Recomputes the children values from the rows of the direct subfolders. Those rows must be
  // right beforehand, so a tree has to be worked from the bottom up. Subfolders with own 5 and
  // children 10, and own 3 and children 0, give 18.
  int64_t SizeSum = 0, CountSum = 0;
  TDBQueryBuilder Select;
  Select.Append(
      "SELECT SUM(ownsize+childrensize) AS sizesum,SUM(owncount+childrencount) AS countsum  from DirectoryCache "
      "where ");
  std::string StartPath;
  // Depth 1 with Exact selects the direct subfolders alone. Deeper rows are already contained in
  // their children values and would be counted twice. StartPath comes back as the folder's own
  // path and selects the row to update below.
  InternalGetSearchCondition(Select, RootId, BasePath, DirInfo.Name, 1, StartPath, true, DetailsOf(Query),
                             TypeOf(Query));
  std::string SQL;
  LockQuery(Query, false);
  try {
    OpenSelectQuery(Select, Query, &SQL);
    if (!Query.Eof()) {
      SizeSum = Numbers::StrToNum64(Query.FieldUTF8ByName("sizesum"));
      CountSum = Numbers::StrToNum64(Query.FieldUTF8ByName("countsum"));
    }
    Query.Close();
  } catch (const std::exception& E) {
    WriteError(E.what(), SQL);
    UnLockQuery(Query, false);
    return false;  // the stored values stay rather than being zeroed
  }
  UnLockQuery(Query, false);
  // A negative sum, which increments on inconsistent rows can produce, is stored as 0.
  if (SizeSum < 0) SizeSum = 0;
  if (CountSum < 0) CountSum = 0;
  TDBQueryBuilder Update;
  Update.Append("UPDATE DirectoryCache SET childrensize= %s,childrencount=%s where (root_id=%s) ",
                {Int64Value(SizeSum), Int64Value(CountSum), rtl::TVarRec(RootId)});
  Update.AppendStringCondition(" AND ", "search_path", EncodeSearchPath(StartPath));
  return ProcessQueryWithTemplate(Update, Query, true, true);
}

// Builds the condition for the rows below a folder. Depth 0 sets no limit. With Exact the folder
// itself is left out and the depth must match; without it the folder is included and rows down to
// that depth qualify. An empty StartPath, the root folder, adds no path condition, so then only
// root and depth limit the rows.
void TDirectoryCache::InternalGetSearchCondition(TDBQueryBuilder& SQLBuilder, int32_t RootId,
                                                 std::string_view BasePath, std::string_view DirName, int32_t Depth,
                                                 std::string& StartPath, bool Exact,
                                                 const DBTypes::TDBDetails* DBDetails, DBTypes::TDBType DBType) {
  SQLBuilder.Append(" root_id=%s", {rtl::TVarRec(RootId)});
  StartPath = TDirectoryNode::ComposePath(BasePath, DirName);
  if (!StartPath.empty()) {
    if (DBType == DBTypes::dbtMSAccess || DBType == DBTypes::dbtSQLite) {
      // Every path that begins with StartPath sorts below StartPath with
      // its final "/" replaced by the next byte.
      std::string EndPath = StartPath;
      // For "a/b/" the upper bound is "a/b0". "a/b/c/" lies between the two, while "a/bc/" sorts
      // above the bound and "a/b-x/" below the start. The replaced byte must be the final slash,
      // which is why an empty path is excluded above.
      EndPath.back() = static_cast<char>('/' + 1);
      SQLBuilder.Append(std::string(" AND search_path ") + (Exact ? ">" : ">=") + " %s AND search_path<%s",
                        {rtl::TVarRec(EncodeSearchPath(StartPath)), rtl::TVarRec(EncodeSearchPath(EndPath))});
    } else {
      SQLBuilder.Append(" AND (");
      EncodeSearchPathForLike(SQLBuilder, StartPath, DBDetails, DBType);
      SQLBuilder.Append(") ");
      // The LIKE pattern also matches the starting folder, so it has to be excluded by a condition
      // of its own; the range form above does this by using ">" instead of ">=".
      if (Exact) {
        SQLBuilder.Append(" AND ( ");
        SQLBuilder.AppendStringCondition(" NOT ", "search_path", EncodeSearchPath(StartPath));
        SQLBuilder.Append(" )");
      }
    }
  }
  if (Depth > 0)
    SQLBuilder.Append(std::string(" AND depth") + (Exact ? "=" : "<=") + "%s",
                      {rtl::TVarRec(GetDepth(StartPath) + Depth)});
}

// Deletes the folder's row and those of its whole subtree. The ancestors still count them
// afterwards, so the caller must subtract the total, as InternalDeleteDirectoryTree and the move
// out of the roots do.
bool TDirectoryCache::InternalDeleteDirectory(TDBQuery& Query, std::string_view DirName, int32_t RootId,
                                              std::string_view BasePath) {
  MemoryCache->Invalidate(ComposeFolder(BasePath, RootId, DirName));
  TDBQueryBuilder B;
  B.Append("DELETE FROM DirectoryCache  WHERE root_id=%s", {rtl::TVarRec(RootId)});
  const std::string StartPath = TDirectoryNode::ComposePath(BasePath, DirName);
  // For the root folder the path is empty and no condition is added: the statement then removes
  // all rows with this root id.
  if (!StartPath.empty()) {
    const DBTypes::TDBType DBType = TypeOf(Query);
    if (DBType == DBTypes::dbtMSAccess || DBType == DBTypes::dbtSQLite) {
      std::string EndPath = StartPath;
      EndPath.back() = static_cast<char>('/' + 1);
      B.Append(" AND search_path>=%s AND search_path<%s",
               {rtl::TVarRec(EncodeSearchPath(StartPath)), rtl::TVarRec(EncodeSearchPath(EndPath))});
    } else {
      B.Append(" AND (");
      EncodeSearchPathForLike(B, StartPath, DetailsOf(Query), DBType);
      B.Append(")");
    }
  }
  return ProcessQueryWithTemplate(B, Query, true, true);
}

bool TDirectoryCache::InternalDeleteDirectoryTree(TDBQuery& Query, std::string_view OldPath, std::string_view DirName,
                                                  int32_t RootId, std::string_view BasePath) {
  TDirectoryNode Node("");
  // The totals must be read before the rows go. A folder without a row has nothing to take away
  // from its ancestors, so this counts as success.
  if (!DBGetDirectoryStats(OldPath, &Node)) return true;  // nothing stored
  const bool Deleted = InternalDeleteDirectory(Query, DirName, RootId, BasePath);
  // The ancestors lose own plus children values: a folder with 3 files and 7 below it takes 10
  // from each. UpdateOwn is false as the row itself has just been deleted.
  const bool Updated = InternalUpdateDirStats(&Query, -(Node.OwnCount + Node.CHildCount),
                                              -(Node.OwnSize + Node.ChildSize), RootId, BasePath, DirName,
                                              "InternalDeleteDirectoryTree", false, "", false);
  return Deleted && Updated;
}

// ---- Subtrees --------------------------------------------------------------------------------------

bool TDirectoryCache::InternalAddDirectoryNode(TDBQuery& Query, const TDirectoryNode& Node, int32_t RootId,
                                               std::string_view ParentBasePath, const TExistHash* ExistHash,
                                               bool LogErrors) {
  bool Result = true;
  const std::string Own = TDirectoryNode::ComposePath(ParentBasePath, Node.Name);
  // Subfolders are inserted before the folder itself. A failed row does not stop its siblings or
  // parents; the result just reports that some insert failed.
  for (const auto& [Key, Child] : Node.SubDirs)
    if (!InternalAddDirectoryNode(Query, *Child, RootId, Own, ExistHash, LogErrors)) Result = false;
  if (!InternalAddDirectory(Query, Node.Name, RootId, ParentBasePath, ExistHash, &Node, LogErrors)) Result = false;
  return Result;
}

bool TDirectoryCache::DBAddDirectoryTree(TDBQuery* Query, const TDirectoryTree& ExistingTree, bool LogErrors) {
  // Own is set only when the caller gave no query. It marks what has to be committed and closed
  // here; a query passed in stays open, with its transaction left to the caller.
  TDBQuery* Own = nullptr;
  bool OwnTransaction = false;
  if (!Query) {
    if (!QueryCache) return false;
    Own = QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str());
    if (!Own) return false;
    OwnTransaction = BeginTransaction(*Own);
    Query = Own;
  }
  TExistHash Exist;
  // The stored paths are read once up front, so that the inserts below can skip rows that exist
  // without a query for each folder.
  ReadStoredPaths(*this, *Query, ExistingTree, Exist);
  bool Result = false;
  try {
    Result = InternalAddDirectoryNode(*Query, *ExistingTree.BaseNode, ExistingTree.RootId, ExistingTree.BasePath,
                                      &Exist, LogErrors);
  } catch (const std::exception& E) {
    WriteError(E.what(), "DBAddDirectoryTree");
  }
  if (Own) {
    if (OwnTransaction) CommitTransaction(*Own);
    QueryCache->CloseQuery(Own);
  }
  return Result;
}

bool TDirectoryCache::InternalRenameDirectoryNode(TDBQuery& Query, const TDirectoryNode& Node, int32_t OldRootId,
                                                  std::string_view OldParentBasePath, int32_t NewRootId,
                                                  std::string_view NewParentBasePath, std::string_view NewDirName) {
  // NewDirName is given for the top folder only. The recursion passes "" so that subfolders keep
  // their names and change just the path above them: with "a/b/" renamed to "x/c/", "a/b/d/"
  // becomes "x/c/d/".
  const std::string NewPath =
      TDirectoryNode::ComposePath(NewParentBasePath, NewDirName.empty() ? std::string_view(Node.Name) : NewDirName);
  const std::string OldPath = TDirectoryNode::ComposePath(OldParentBasePath, Node.Name);
  bool Result = true;
  for (const auto& [Key, Child] : Node.SubDirs)
    if (!InternalRenameDirectoryNode(Query, *Child, OldRootId, OldPath, NewRootId, NewPath, "")) Result = false;
  TDBQueryBuilder B;
  // Each row needs its own statement because path and depth are stored in full in every row. The
  // size and count columns are not mentioned, so the sums move along with the rows.
  B.Append("UPDATE DirectoryCache SET search_path =%s, depth=%s ",
           {rtl::TVarRec(EncodeSearchPath(NewPath)), rtl::TVarRec(GetDepth(NewPath))});
  if (NewRootId != OldRootId) B.Append(", root_id=%s", {rtl::TVarRec(NewRootId)});
  if (!NewDirName.empty()) B.Append(", dirname=%s", {rtl::TVarRec(EncodeSearchPath(NewDirName))});
  B.Append(" WHERE root_id=%s", {rtl::TVarRec(OldRootId)});
  // The row is found by its old root and old path, both taken from the tree read beforehand, so
  // the order in which the rows are renamed does not matter for finding them.
  B.AppendStringCondition(" and ", "search_path", EncodeSearchPath(OldPath));
  if (!ProcessQueryWithTemplate(B, Query, true, true)) Result = false;
  return Result;
}

bool TDirectoryCache::InternalRenameDirectory(TDBQuery& Query, std::string_view OldPath, std::string_view NewPath) {
  const TFolder New = Analyze(NewPath);
  if (!New.Under) return false;
  std::unique_ptr<TDirectoryTree> Tree;
  // Depth 0 asks for the tree without a depth limit. Rows left out of it would keep their old
  // paths, since the rename touches just the nodes of the tree.
  if (!DBGetDirectoryTree(&Query, OldPath, Tree, 0) || !Tree || !Tree->BaseNode->Real) return false;
  const bool Result = InternalRenameDirectoryNode(Query, *Tree->BaseNode, Tree->RootId, Tree->BasePath, New.RootId,
                                                  New.BasePath, New.DirName);
  if (Result) {
    // Both names are dropped from memory: the old one no longer has the row, and the new one may
    // be remembered as it was before.
    MemoryCache->Invalidate(NewPath);
    MemoryCache->Invalidate(OldPath);
  }
  return Result;
}

bool TDirectoryCache::InternalCopyDirectory(TDBQuery& Query, std::string_view OldPath, std::string_view NewPath) {
  const TFolder New = Analyze(NewPath);
  if (!New.Under) return false;
  std::unique_ptr<TDirectoryTree> Tree;
  if (!DBGetDirectoryTree(&Query, OldPath, Tree, 0) || !Tree || !Tree->BaseNode->Real) return false;
  // Turns the tree read from the source into a description of the destination. Changing base path,
  // root and top name is enough, as the paths of all nodes are composed from these on the way
  // down.
  Tree->BasePath = New.BasePath;
  Tree->RootId = New.RootId;
  Tree->BaseNode->Name = New.DirName;
  TExistHash Exist;
  // This must happen after the tree has been retargeted and before the inserts. Read later, the
  // set would also hold the new rows, and Merge would add the copied files to them a second time.
  ReadStoredPaths(*this, Query, *Tree, Exist);
  bool Result = InternalAddDirectoryNode(Query, *Tree->BaseNode, Tree->RootId, Tree->BasePath, &Exist, true);
  // A folder that has a row already receives the copied files in its own
  // values. Inserted rows start with children values 0: they are
  // recomputed bottom-up, so that every folder's total holds its subfolders.
  std::function<bool(const TDirectoryNode&, const std::string&)> Merge = [&](const TDirectoryNode& Node,
                                                                             const std::string& ParentBase) {
    bool R = true;
    const std::string Own = TDirectoryNode::ComposePath(ParentBase, Node.Name);
    // Subfolders come first, because the recomputation of a folder's children values reads the
    // finished rows of its subfolders.
    for (const auto& [Key, Child] : Node.SubDirs)
      if (!Merge(*Child, Own)) R = false;
    // Own serves as the common base here. Every ancestor's path is shorter than it, so all are
    // skipped and only the own values change; the ancestors inside the copy are recomputed below,
    // and those above it are left to the caller.
    if (Exist.count(Own) && !InternalUpdateDirStats(&Query, Node.OwnCount, Node.OwnSize, New.RootId, ParentBase,
                                                    Node.Name, "InternalCopyDirectory", true, Own, true))
      R = false;
    // The sums are taken from the stored rows and not from the tree, so subfolders that the
    // destination had before the copy are included. A folder without copied subfolders keeps its
    // children values.
    if (Node.HasSubdirs() && !InternalUpdateChildrenSizes(Query, Node, New.RootId, ParentBase)) R = false;
    return R;
  };
  if (!Merge(*Tree->BaseNode, Tree->BasePath)) Result = false;
  return Result;
}

// ---- Ancestors ------------------------------------------------------------------------------------

void TDirectoryCache::InternalGetParentPaths(TDBQueryBuilder* SQLBuilder, std::string_view BasePath,
                                             std::string_view DirName, bool ProcessCommon,
                                             std::string_view CommonBase, std::string& Result) {
  Result.clear();
  if (BasePath.empty() && DirName.empty()) return;  // a root folder has no ancestors
  std::vector<std::string_view> Ancestors{std::string_view()};
  for (size_t P = BasePath.find('/'); P != std::string_view::npos; P = BasePath.find('/', P + 1))
    Ancestors.push_back(BasePath.substr(0, P + 1));
  int N = 0;
  for (std::string_view A : Ancestors) {
    // Comparing lengths is enough, since the common base is itself a prefix of BasePath. With the
    // base "a/" the root folder and "a/" are skipped and "a/b/" stays; with an empty base just the
    // root folder is skipped.
    if (ProcessCommon && A.size() <= CommonBase.size()) continue;
    if (SQLBuilder) SQLBuilder->Append(N ? ",%s" : "%s", {rtl::TVarRec(EncodeSearchPath(A))});
    // Encoding keeps an "&" inside a folder name from being taken for the separator. The root
    // folder contributes the separator alone, so Result is empty only when no ancestor is left.
    Result += MimeUnit::URLEncode(A) + "&";
    ++N;
  }
}

void TDirectoryCache::InternalCommonBase(std::string_view BasePathA, std::string_view DirnameA,
                                         std::string_view BasePathB, std::string_view DirNameB,
                                         bool& CommonBaseFound, std::string& Result) {
  Result.clear();
  CommonBaseFound = false;
  // A root folder has no ancestors and so shares none. The other side must then update its full
  // chain, the root folder's children values included.
  if ((BasePathA.empty() && DirnameA.empty()) || (BasePathB.empty() && DirNameB.empty())) return;
  // The components of "/" + BasePath: the leading empty one stands for the
  // root folder, which both share.
  auto Split = [](std::string_view S) {
    std::vector<std::string_view> R{std::string_view()};
    for (size_t Start = 0; Start < S.size();) {
      const size_t P = S.find('/', Start);
      R.push_back(S.substr(Start, P == std::string_view::npos ? std::string_view::npos : P - Start));
      if (P == std::string_view::npos) break;
      Start = P + 1;
    }
    return R;
  };
  // Only the base paths are compared and not the names, since the ancestors of a folder are
  // exactly its base path and the prefixes of it. "a/b/" and "a/c/" share "a/"; "x/" and "y/"
  // share just the root folder, giving Found true with an empty Result.
  const auto PartsA = Split(BasePathA), PartsB = Split(BasePathB);
  for (size_t I = 0; I < PartsA.size() && I < PartsB.size() && PartsA[I] == PartsB[I]; ++I) {
    CommonBaseFound = true;
    if (!PartsA[I].empty()) {
      Result.append(PartsA[I]);
      Result.push_back('/');
    }
  }
}

// Adds a change to the ancestors' children values and, with UpdateOwn, to the folder's own values.
// With a query the statements run at once; with null the change goes to WriteCache. Count comes
// before size here, while WriteCache->AddItem takes size first, so mind the order when adding
// calls.
bool TDirectoryCache::InternalUpdateDirStats(TDBQuery* Query, int64_t FCount, int64_t FSize, int32_t RootId,
                                             std::string_view BasePath, std::string_view DirName,
                                             std::string_view LogMsg, bool ProcessCommon,
                                             std::string_view CommonBase, bool UpdateOwn) {
  if (FSize == 0 && FCount == 0) return true;
  if (MailServer.DirectoryCacheLogging == StructureUnit::ltExtended)
    DCacheLog("InternalUpdateDirStats (" + std::string(LogMsg) + "," + std::string(BasePath) + "," +
                  std::string(DirName) + "," + std::to_string(FSize) + "," + std::to_string(FCount) + ")",
              StructureUnit::ltExtended);
  bool Result = true;
  const std::string SearchPath = TDirectoryNode::ComposePath(BasePath, DirName);
  if (UpdateOwn) {
    if (Query) {
      TDBQueryBuilder B;
      // The change is applied as an increment, so no earlier read is needed. The parentheses keep
      // a negative number valid, as in ownsize+(-5).
      B.Append("UPDATE DirectoryCache SET ownsize=ownsize+(%s),owncount=owncount+(%s) WHERE root_id=%s",
               {Int64Value(FSize), Int64Value(FCount), rtl::TVarRec(RootId)});
      B.AppendStringCondition(" AND ", "search_path", EncodeSearchPath(SearchPath));
      if (!ProcessQueryWithTemplate(B, *Query, true, true)) Result = false;
    } else {
      // An entry for own values carries one plain path, while the entry for children values
      // further down carries the encoded list; the last argument tells them apart.
      WriteCache->AddItem(FSize, FCount, RootId, SearchPath, true);
    }
  }
  std::string Parents;
  if (Query) {
    TDBQueryBuilder B;
    B.Append(
        "UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) WHERE "
        "root_id=%s AND search_path in (",
        {Int64Value(FSize), Int64Value(FCount), rtl::TVarRec(RootId)});
    InternalGetParentPaths(&B, BasePath, DirName, ProcessCommon, CommonBase, Parents);
    B.Append(");");
    // When no ancestor is left, the IN list is empty and the statement would be invalid, so it is
    // dropped. This happens for a root folder, or when the common base covers the whole chain.
    if (!Parents.empty() && !ProcessQueryWithTemplate(B, *Query, true, true)) Result = false;
  } else {
    InternalGetParentPaths(nullptr, BasePath, DirName, ProcessCommon, CommonBase, Parents);
    if (!Parents.empty()) WriteCache->AddItem(FSize, FCount, RootId, Parents, false);
  }
  return Result;
}

// ---- Rescans' writer ---------------------------------------------------------------------------------

bool TDirectoryCache::DBUpdateDirectory(std::string_view FPath, TDirectoryNode& Info) {
  // Writes the own values found by a scan and recomputes the children values from the stored
  // subfolder rows. Subfolders should therefore be written before their parent. The ancestors are
  // not changed here.
  const TFolder F = Analyze(FPath);
  if (!F.Under) return false;
  // The helpers below build the row's path from Info.Name, so the caller's value is overwritten
  // with the name from FPath.
  Info.Name = F.DirName;
  const bool HasRow = DBGetDirectoryStats(FPath, nullptr);
  TDBQuery* Query = QueryCache ? QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str()) : nullptr;
  if (!Query) return false;
  const bool InTransaction = BeginTransaction(*Query);
  bool Result = false;
  try {
    // Update and recomputation have separate results, so the children values are refreshed even
    // when writing the own values has failed. For a new row this step also replaces the zeros from
    // the insert.
    const bool Written = HasRow ? InternalUpdateDirectory(*Query, Info, F.RootId, F.BasePath)
                                : InternalAddDirectory(*Query, F.DirName, F.RootId, F.BasePath, nullptr, &Info, true);
    const bool Children = InternalUpdateChildrenSizes(*Query, Info, F.RootId, F.BasePath);
    Result = Written && Children;
  } catch (const std::exception& E) {
    WriteError(E.what(), "DBUpdateDirectory");
  }
  if (InTransaction) CommitTransaction(*Query);
  QueryCache->CloseQuery(Query);
  return Result;
}

}  // namespace DirectoryCacheUnit
