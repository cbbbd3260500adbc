/*
 * Translates between absolute folder paths and the triple of root id, parent path and folder name,
 * and keeps recently used folder trees in memory. Paths are normalised to one form first, because
 * root matching and map lookups compare plain bytes. A tree is shared by reference count: the
 * memory map holds one reference per item, and each successful lookup hands the caller another to
 * give back. The map's critical section guards lookups, replacement and expiry, while the counts
 * have a lock of their own.
 */
#include "db/DirectoryCacheUnit.h"

#include <algorithm>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "core/CommandUnitFiles.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"

namespace DirectoryCacheUnit {

namespace {

// The folder of a root id, normalised; empty when the id has no folder.
// Honour the archive flag only when Matching (AnalyzeFolder), not when
// composing a path.
std::string RootFolder(int32_t RootId, bool Matching) {
  using StructureUnit::MailServer;
  switch (RootId) {
    case 1:
      return FormatDirectoryWithExpand(CommandUnit::GetServerRootPath(MailServer.MailPath.Str()));
    case 2:
      if (Matching && !MailServer.Config.EventLog.AutoArchive) return {};
      return FormatDirectoryWithExpand(CommandUnit::FullArchivePath);
    default:
      for (const CommandUnit::TExternalDirEntry& E : CommandUnit::ExternalDirectories)
        if (E.Id == RootId) return FormatDirectoryWithExpand(E.Path);
      return {};
  }
}

using TCSGuard = rtl::TCriticalSectionScope;

// A byte prefix is enough to test containment because normalised folders end with "/": "/mail/"
// does not match "/mailbox/".
bool StartsWith(std::string_view S, std::string_view Prefix) {
  return S.size() >= Prefix.size() && S.compare(0, Prefix.size(), Prefix) == 0;
}

}  // namespace

int CompareCachePaths(std::string_view A, std::string_view B) noexcept {
  const size_t N = std::min(A.size(), B.size());
  for (size_t I = 0; I < N; ++I) {
    if (A[I] == B[I]) continue;
    // "/" ranks below every other byte, so that a folder's subtree sorts
    // before its siblings whose names continue with a lower byte.
    const unsigned CA = A[I] == '/' ? 0u : static_cast<unsigned char>(A[I]) + 1u;
    // Adding 1 to the other bytes leaves rank 0 to "/" alone, so differing bytes never tie. "a/b"
    // sorts before "a-b" (0 against 46), although "-" is the lower byte in ASCII.
    const unsigned CB = B[I] == '/' ? 0u : static_cast<unsigned char>(B[I]) + 1u;
    return CA < CB ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

rtl::AnsiString FormatDirectoryWithExpand(std::string_view Dir) {
  std::string R = SystemUnit::FormatDirectory(Dir, true, false, false, true);
  if (R.find("..") != std::string::npos || R.find("//") != std::string::npos)
    R = SystemUnit::FormatDirectory(rtl::ExpandFileName(R), true, false, false, true);
  return R;
}

rtl::AnsiString MemoryKey(std::string_view FullPath) {
  // Delimiters first, so that dot segments written with "\" are resolved too.
  std::string P(FullPath);
  CommandUnit::AnsiCheckPlatformPath(P);
  return FormatDirectoryWithExpand(P);
}

// ---- TDirectoryCache: path model and reference counts -----------------------------------

bool TDirectoryCache::AnalyzeFolder(std::string_view FullPath, std::string& BasePath, int32_t& RootId,
                                    std::string& DirName) {
  RootId = 0;
  const std::string Path = MemoryKey(FullPath);
  if (Path.empty()) return false;
  std::string Root;
  // An unset root (empty folder) holds nothing: it would match every path.
  auto Try = [&](int32_t Id, std::string Folder) {
    // A nonzero RootId means that an earlier root matched, so the order of the Try calls below
    // decides between overlapping roots.
    if (RootId != 0 || Folder.empty() || !StartsWith(Path, Folder)) return;
    RootId = Id;
    Root = std::move(Folder);
  };
  Try(1, RootFolder(1, true));
  Try(2, RootFolder(2, true));
  for (const CommandUnit::TExternalDirEntry& E : CommandUnit::ExternalDirectories)
    Try(E.Id, FormatDirectoryWithExpand(E.Path));
  // A negative external id ends the search as a match but is reported here as no root.
  if (RootId < 1) {
    RootId = 0;
    return false;
  }
  // With root "/mail/" and path "/mail/dom/user/inbox/", Rel is "dom/user/inbox/", which splits
  // into "dom/user/" and "inbox".
  const std::string_view Rel = std::string_view(Path).substr(Root.size());
  CommandUnit::ParseDir(Rel, BasePath, DirName);
  return true;
}

std::string TDirectoryCache::ComposeFolder(std::string_view BasePath, int32_t RootId, std::string_view DirName) {
  std::string R = RootFolder(RootId, false);
  R.append(BasePath);
  R.append(DirName);
  return R;
}

int32_t TDirectoryCache::GetDepth(std::string_view BasePath) noexcept {
  return static_cast<int32_t>(std::count(BasePath.begin(), BasePath.end(), '/'));
}

void TDirectoryCache::RetainDirectoryTree(TDirectoryTree* DirTree) {
  if (!DirTree) return;
  // RefCount is a plain integer, so both retain and release change it under a tlStandard lock.
  CommandUnit::TThreadLockGuard Guard(CommandUnit::tlStandard, "Directorycache_1664");
  ++DirTree->RefCount;
}

void TDirectoryCache::ReleaseDirectoryTree(TDirectoryTree*& DirTree) {
  if (!DirTree) return;
  TDirectoryTree* Free = nullptr;
  {
    CommandUnit::TThreadLockGuard Guard(CommandUnit::tlStandard, "Directorycache_1645");
    if (--DirTree->RefCount <= 0) Free = DirTree;
  }
  // The tree is deleted after the guard's scope ends, so freeing a large subtree does not hold up
  // other users of the lock.
  delete Free;
  DirTree = nullptr;
}

// ---- TMemoryCache ---------------------------------------------------------------------------

TMemoryCache::TMemoryCache(std::function<rtl::TDateTime()> Clock) : FClock(std::move(Clock)) {
  LastManagementTime = Now();
}

TMemoryCache::~TMemoryCache() {
  TCSGuard Lock(CS);
  PerformMaintenance(true);
}

rtl::TDateTime TMemoryCache::Now() const { return FClock ? FClock() : rtl::Now(); }

void TMemoryCache::DropItem(std::map<std::string, std::unique_ptr<TMemoryCacheItem>, TCachePathLess>::iterator It) {
  // The item holds a raw pointer, so destroying it would not give back its reference; that is done
  // explicitly below. The caller holds CS, and its iterator is invalid afterwards.
  std::unique_ptr<TMemoryCacheItem> Item = std::move(It->second);
  Hash.erase(It);
  TDirectoryCache::ReleaseDirectoryTree(Item->DirTree);
}

TDirectoryTree* TMemoryCache::GetItem(std::string_view FullPath) {
  const std::string Key = MemoryKey(FullPath);
  TCSGuard Lock(CS);
  const rtl::TDateTime T = Now();
  if (T - LastManagementTime > CMemoryCacheValidity) PerformMaintenance(false);
  auto It = Hash.find(Key);
  if (It == Hash.end()) return nullptr;
  if (It->second->IsValid(T)) {
    // The reference is added while CS is still held; otherwise another thread could drop the item
    // and free the tree before the caller owns its share.
    TDirectoryCache::RetainDirectoryTree(It->second->DirTree);
    return It->second->DirTree;
  }
  // An expired item can outlive the sweep above: stored at second 10 and swept while valid at
  // second 30, it is 70 seconds old at second 80, when the next sweep is not yet due.
  DropItem(It);
  return nullptr;
}

void TMemoryCache::SetItem(std::string_view FullPath, TDirectoryTree* DirTree) {
  if (!DirTree) return;
  const std::string Key = MemoryKey(FullPath);
  // Retaining comes before releasing the old tree, so storing the same tree again changes its
  // count by +1 and -1 and cannot free it.
  TDirectoryCache::RetainDirectoryTree(DirTree);
  TCSGuard Lock(CS);
  std::unique_ptr<TMemoryCacheItem>& Item = Hash[Key];
  if (!Item)
    Item = std::make_unique<TMemoryCacheItem>();
  else
    TDirectoryCache::ReleaseDirectoryTree(Item->DirTree);
  Item->DirTree = DirTree;
  Item->TimeStamp = Now();
}

void TMemoryCache::Invalidate(std::string_view FullPath) {
  // Trees of parent folders contain this folder's values too, so they go stale with it. The climb
  // ends when ParentDir returns an empty path, and CS is taken anew for each step.
  for (std::string Path = MemoryKey(FullPath); !Path.empty(); Path = CommandUnit::ParentDir(Path)) {
    TCSGuard Lock(CS);
    auto It = Hash.find(Path);
    if (It != Hash.end()) DropItem(It);
  }
}

bool TMemoryCache::GetFolderInfo(std::string_view FullPath, bool& FolderExists, int32_t& FolderFlags,
                                 bool& HasSubfolders) {
  const std::string Start = MemoryKey(FullPath);
  std::string BasePath, DirName;
  int32_t RootId = 0;
  if (!TDirectoryCache::AnalyzeFolder(Start, BasePath, RootId, DirName)) return false;
  const std::string RootPath = TDirectoryCache::ComposeFolder("", RootId, "");
  for (std::string Current = Start; !Current.empty();) {
    if (TDirectoryTree* Tree = GetItem(Current)) {
      // For "/mail/dom/user/inbox/" found in the tree of "/mail/dom/", Rel is "user/inbox/". It is
      // empty when the tree is the folder's own.
      const std::string Rel = Start.substr(Current.size());
      if (TDirectoryNode* Node = Tree->GetNode(Rel, DirName)) {
        FolderExists = true;
        FolderFlags = Node->FolderFlags;
        HasSubfolders = Node->HasSubdirs();
      } else {
        // A tree that lacks the folder is a definite answer, so the search does not climb further.
        FolderExists = false;
        FolderFlags = 0;
        HasSubfolders = false;
      }
      TDirectoryCache::ReleaseDirectoryTree(Tree);
      return true;
    }
    Current = CommandUnit::ParentDir(Current);
    // Only a path shorter than the root's ends the climb, so the root folder's own tree is still
    // tried.
    if (Current.size() < RootPath.size()) break;
  }
  return false;
}

void TMemoryCache::PerformMaintenance(bool CleanAll) {
  const rtl::TDateTime T = Now();
  for (auto It = Hash.begin(); It != Hash.end();) {
    // The successor is taken first because DropItem erases It; erasing from a std::map leaves
    // other iterators valid.
    auto Next = std::next(It);
    if (CleanAll || !It->second->IsValid(T)) DropItem(It);
    It = Next;
  }
  LastManagementTime = T;
}

size_t TMemoryCache::Count() {
  TCSGuard Lock(CS);
  return Hash.size();
}

}  // namespace DirectoryCacheUnit
