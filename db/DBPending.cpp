#include "db/DBPending.h"

#include <filesystem>
#include <system_error>

#include "Components/Lib/SystemUnit.h"
#include "db/DirectoryCacheUnit.h"

namespace IMAPShared {

bool IsWrapperFolder(std::string_view Dir, DirectoryCacheUnit::TDirectoryNode* Node) {
  using DirectoryCacheUnit::CFolderFlagWrapper;
  using DirectoryCacheUnit::CFolderFlagWrapperKnown;
  if (Node && (Node->FolderFlags & CFolderFlagWrapperKnown)) return (Node->FolderFlags & CFolderFlagWrapper) != 0;
  std::error_code EC;
  const bool Result =
      std::filesystem::is_regular_file(SystemUnit::FormatDirectory(Dir) + "wrapper.dat", EC) && !EC;
  if (Node) Node->FolderFlags |= CFolderFlagWrapperKnown | (Result ? CFolderFlagWrapper : 0);
  return Result;
}

}  // namespace IMAPShared

// ---- Directory cache: updates and reads called by the disk scan waves ----
// Minimal forms until the cache's updates and reads are written:
// each runs the statements its callers rely on, with "/" paths kept as they
// stand.

#include <exception>

#include "Components/Lib/Numbers.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "db/DBInterface.h"
#include "platform/rtl/DB.h"
#include "db/DBTypes.h"
#include "db/QueryBuilderUnit.h"

namespace DirectoryCacheUnit {

namespace {

using DBInterface::TDBQuery;
using QueryBuilderUnit::TDBQueryBuilder;

std::string CacheConnection() { return StructureUnit::MailServer.DirectoryCacheConnectionString.Str(); }

DBTypes::TDBType DialectOf(TDBQuery& Query) {
  return Query.Connection ? Query.Connection->DBType : DBTypes::dbtDefault;
}

// The rows of the subtree of BasePath + DirName under RootId: with Exact the
// folder itself is left out; Depth > 0 limits the levels below it.
void AppendSearchCondition(TDBQueryBuilder& B, int32_t RootId, std::string_view BasePath, std::string_view DirName,
                           int32_t Depth, bool Exact, DBTypes::TDBType DBType) {
  B.Append(" root_id=%s", {rtl::TVarRec(RootId)});
  const std::string StartPath = TDirectoryNode::ComposePath(BasePath, DirName);
  if (!StartPath.empty()) {
    if (DBType == DBTypes::dbtSQLite || DBType == DBTypes::dbtMSAccess) {
      std::string EndPath = StartPath;
      EndPath.back() = static_cast<char>(EndPath.back() + 1);
      B.Append(std::string(" AND search_path ") + (Exact ? ">" : ">=") + " %s AND search_path<%s",
               {rtl::TVarRec(TDirectoryCache::EncodeSearchPath(StartPath)),
                rtl::TVarRec(TDirectoryCache::EncodeSearchPath(EndPath))});
    } else {
      B.Append(" AND (");
      TDirectoryCache::EncodeSearchPathForLike(B, StartPath, nullptr, DBType);
      B.Append(") ");
      if (Exact) {
        B.Append(" AND ( ");
        B.AppendStringCondition(" NOT ", "search_path", TDirectoryCache::EncodeSearchPath(StartPath));
        B.Append(" )");
      }
    }
  }
  if (Depth > 0)
    B.Append(std::string(" AND depth") + (Exact ? "=" : "<=") + "%s",
             {rtl::TVarRec(TDirectoryCache::GetDepth(StartPath) + Depth)});
}

int64_t Num(TDBQuery& Q, const char* Name) {
  rtl::TField* F = Q.FieldByName(Name);
  return F->IsNull() ? 0 : Numbers::StrToNum64(F->AsString());
}

std::string Text(TDBQuery& Q, const char* Name) {
  rtl::TField* F = Q.FieldByName(Name);
  return F->IsNull() ? std::string() : std::string(F->AsString());
}

// Reads the row of FullPath into Node (when given); true when there is one.
bool ReadRow(TDirectoryCache& Cache, std::string_view FullPath, TDirectoryNode* Node) {
  std::string BasePath, DirName;
  int32_t RootId = 0;
  if (!TDirectoryCache::AnalyzeFolder(FullPath, BasePath, RootId, DirName) || !Cache.QueryCache) return false;
  TDBQuery* Query = Cache.QueryCache->GetQuery(CacheConnection());
  if (!Query) return false;
  bool Result = false;
  Cache.LockQuery(*Query, false);
  TDBQueryBuilder B;
  B.Append("SELECT * FROM DirectoryCache WHERE (root_id=%s) ", {rtl::TVarRec(RootId)});
  B.AppendStringCondition(" AND ", "search_path",
                          TDirectoryCache::EncodeSearchPath(TDirectoryNode::ComposePath(BasePath, DirName)));
  try {
    Cache.OpenSelectQuery(B, *Query);
    if (!Query->Eof()) {
      if (Node) {
        Node->OwnSize = Num(*Query, "ownsize");
        Node->OwnCount = Num(*Query, "owncount");
        Node->ChildSize = Num(*Query, "childrensize");
        Node->CHildCount = Num(*Query, "childrencount");
        Node->FolderFlags = static_cast<int32_t>(Num(*Query, "flags"));
      }
      Result = true;
    }
    Query->Close();
  } catch (const std::exception& E) {
    TDirectoryCache::WriteError(E.what(), B.Text());
  }
  Cache.UnLockQuery(*Query, false);
  Cache.QueryCache->CloseQuery(Query);
  return Result;
}

}  // namespace

bool TDirectoryCache::GetDirectoryStats(std::string_view FPath, int64_t& FStorage, int64_t& FMessage,
                                        bool NoSchedule) {
  FStorage = 0;
  FMessage = 0;
  if (!DBCacheInit()) return false;
  TDirectoryNode Node("");
  bool Found;
  {
    CommandUnit::TDBLockGuard DB;
    Found = ReadRow(*this, FPath, &Node);
  }
  if (Found) {
    FStorage = std::max<int64_t>(0, Node.OwnSize + Node.ChildSize);
    FMessage = std::max<int64_t>(0, Node.OwnCount + Node.CHildCount);
  } else if (!NoSchedule) {
    ScheduleWave(FPath);
  }
  return true;
}

bool TDirectoryCache::DBGetDirectoryTree(TDBQuery* Query, std::string_view FullPath, TDirectoryTree*& DirTree,
                                         int32_t Depth) {
  DirTree = nullptr;
  std::string BasePath, DirName;
  int32_t RootId = 0;
  if (!AnalyzeFolder(FullPath, BasePath, RootId, DirName)) return false;
  TDBQuery* Own = nullptr;
  if (!Query) {
    if (!QueryCache) return false;
    Query = Own = QueryCache->GetQuery(CacheConnection());
    if (!Query) return false;
  }
  bool Result = false;
  LockQuery(*Query, false);
  DirTree = new TDirectoryTree(BasePath, RootId, DirName);
  TDBQueryBuilder B;
  B.Append("SELECT * FROM DirectoryCache WHERE ");
  AppendSearchCondition(B, RootId, BasePath, DirName, Depth, false, DialectOf(*Query));
  B.Append(" ORDER BY search_path ASC");
  const std::string StartPath = TDirectoryNode::ComposePath(BasePath, DirName);
  try {
    OpenSelectQuery(B, *Query);
    for (; !Query->Eof(); Query->Next()) {
      std::string Path = SystemUnit::RemoveDoublePathDelim(DBDecodeSearchPath(Text(*Query, "search_path")));
      std::string Name = DBDecodeSearchPath(Text(*Query, "dirname"));
      FixEmptyDirName(Path, Name);
      Path.erase(0, std::min(Path.size(), StartPath.size()));
      DirTree->Add(Path, Name, Num(*Query, "ownsize"), Num(*Query, "owncount"), Num(*Query, "childrensize"),
                   Num(*Query, "childrencount"), static_cast<int32_t>(Num(*Query, "flags")));
    }
    Query->Close();
    Result = true;
  } catch (const std::exception& E) {
    WriteError(E.what(), B.Text());
  }
  UnLockQuery(*Query, false);
  if (Own) QueryCache->CloseQuery(Own);
  return Result;
}

bool TDirectoryCache::DBUpdateDirectory(std::string_view FPath, TDirectoryNode& Info) {
  std::string BasePath, DirName;
  int32_t RootId = 0;
  if (!AnalyzeFolder(FPath, BasePath, RootId, DirName) || !QueryCache) return false;
  Info.Name = DirName;
  const bool Exists = ReadRow(*this, FPath, nullptr);
  TDBQuery* Query = QueryCache->GetQuery(CacheConnection());
  if (!Query) return false;
  const bool InTransaction = BeginTransaction(*Query);
  bool Result = Exists ? InternalUpdateDirectory(*Query, Info, RootId, BasePath)
                       : InternalAddDirectory(*Query, DirName, RootId, BasePath, &Info, true);
  Result = InternalUpdateChildrenSizes(*Query, Info, RootId, BasePath) && Result;
  if (InTransaction) CommitTransaction(*Query);
  QueryCache->CloseQuery(Query);
  return Result;
}

bool TDirectoryCache::InternalUpdateDirectory(TDBQuery& Query, const TDirectoryNode& DirInfo, int32_t RootId,
                                              std::string_view BasePath) {
  TDBQueryBuilder B;
  B.Append("UPDATE DirectoryCache SET ownsize=%s, owncount=%s " +
               (DirInfo.FolderFlags ? ", flags=" + std::to_string(DirInfo.FolderFlags) : std::string()) +
               " where (root_id=%s) AND ",
           {rtl::TVarRec(static_cast<long long>(DirInfo.OwnSize)),
            rtl::TVarRec(static_cast<long long>(DirInfo.OwnCount)), rtl::TVarRec(RootId)});
  B.AppendStringCondition("", "search_path", EncodeSearchPath(TDirectoryNode::ComposePath(BasePath, DirInfo.Name)));
  return ProcessQueryWithTemplate(B, Query, true, true);
}

bool TDirectoryCache::InternalAddDirectory(TDBQuery& Query, std::string_view DirName, int32_t RootId,
                                           std::string_view BasePath, const TDirectoryNode* Info, bool LogErrors) {
  const std::string SearchPath = TDirectoryNode::ComposePath(BasePath, DirName);
  TDBQueryBuilder B;
  B.Append(
      "INSERT INTO DirectoryCache "
      "(root_id,search_path,dirname,depth,ownsize,owncount,childrensize,childrencount,flags) "
      "values(%s,%s,%s,%s,%s,%s,0,0,%s);",
      {rtl::TVarRec(RootId), rtl::TVarRec(EncodeSearchPath(SearchPath)), rtl::TVarRec(EncodeSearchPath(DirName)),
       rtl::TVarRec(GetDepth(SearchPath)), rtl::TVarRec(static_cast<long long>(Info ? Info->OwnSize : 0)),
       rtl::TVarRec(static_cast<long long>(Info ? Info->OwnCount : 0)), rtl::TVarRec(Info ? Info->FolderFlags : 0)});
  const bool Result = ProcessQueryWithTemplate(B, Query, LogErrors, true);
  if (Result) MemoryCache->Invalidate(ComposeFolder(BasePath, RootId, DirName));
  return Result;
}

bool TDirectoryCache::InternalUpdateChildrenSizes(TDBQuery& Query, const TDirectoryNode& DirInfo, int32_t RootId,
                                                  std::string_view BasePath) {
  int64_t Size = 0, Count = 0;
  TDBQueryBuilder S;
  S.Append(
      "SELECT SUM(ownsize+childrensize) AS sizesum,SUM(owncount+childrencount) AS countsum  from DirectoryCache "
      "where ");
  AppendSearchCondition(S, RootId, BasePath, DirInfo.Name, 1, true, DialectOf(Query));
  LockQuery(Query, false);
  try {
    OpenSelectQuery(S, Query);
    if (!Query.Eof()) {
      Size = std::max<int64_t>(0, Num(Query, "sizesum"));
      Count = std::max<int64_t>(0, Num(Query, "countsum"));
    }
    Query.Close();
  } catch (const std::exception& E) {
    WriteError(E.what(), S.Text());
    UnLockQuery(Query, false);
    return false;
  }
  UnLockQuery(Query, false);
  TDBQueryBuilder B;
  B.Append("UPDATE DirectoryCache SET childrensize= %s,childrencount=%s where (root_id=%s) ",
           {rtl::TVarRec(static_cast<long long>(Size)), rtl::TVarRec(static_cast<long long>(Count)),
            rtl::TVarRec(RootId)});
  B.AppendStringCondition(" AND ", "search_path",
                          EncodeSearchPath(TDirectoryNode::ComposePath(BasePath, DirInfo.Name)));
  return ProcessQueryWithTemplate(B, Query, true, true);
}

bool TDirectoryCache::InternalDeleteDirectory(TDBQuery& Query, std::string_view DirName, int32_t RootId,
                                              std::string_view BasePath) {
  MemoryCache->Invalidate(ComposeFolder(BasePath, RootId, DirName));
  TDBQueryBuilder B;
  B.Append("DELETE FROM DirectoryCache  WHERE");
  AppendSearchCondition(B, RootId, BasePath, DirName, 0, false, DialectOf(Query));
  return ProcessQueryWithTemplate(B, Query, true, true);
}

}  // namespace DirectoryCacheUnit
