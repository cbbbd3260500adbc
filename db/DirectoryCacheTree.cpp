// The folder tree of the directory cache: nodes, trees and the per-file
// entry of batched updates (declared in DirectoryCacheUnit.h).

#include "db/DirectoryCacheUnit.h"

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitFiles.h"
#include "messaging/IMAPSharedFolders.h"

namespace DirectoryCacheUnit {

namespace {

// Splits RelPath at its first "/": A before it, B after it; without a "/"
// A is empty and B is all of RelPath.
void SplitFirst(std::string_view RelPath, std::string_view& A, std::string_view& B) {
  // Folder paths here end with a slash, so an empty B marks the last component. "a/b/" gives A "a"
  // and B "b/", and "b/" then gives A "b" and an empty B.
  const size_t P = RelPath.find('/');
  if (P == std::string_view::npos) {
    A = {};
    B = RelPath;
  } else {
    A = RelPath.substr(0, P);
    B = RelPath.substr(P + 1);
  }
}

}  // namespace

// Returns nullptr after the last child. The pointer is only borrowed; the parent's SubDirs keeps
// ownership.
TDirectoryNode* TSubdirsIterator::Next() {
  if (FIt == FEnd) return nullptr;
  return (FIt++)->second.get();
}

TDirectoryNode::TDirectoryNode(std::string_view DirName) {
  // A full path is reduced to a node name: the folder part from AnalyzeFolder if it recognises the
  // path, otherwise the last part split off by ParseDir. Any other text becomes the name
  // unchanged.
  if (SystemUnit::IsFullPath(DirName)) {
    std::string BasePath, Dir, Parent;
    int32_t RootId = 0;
    if (TDirectoryCache::AnalyzeFolder(DirName, BasePath, RootId, Dir))
      Name = std::move(Dir);
    else
      CommandUnit::ParseDir(DirName, Parent, Name);
  } else {
    Name = std::string(DirName);
  }
}

TDirectoryNode::~TDirectoryNode() = default;

TDirectoryNode* TDirectoryNode::GetNode(std::string_view DirName) const {
  auto It = SubDirs.find(DirName);
  return It == SubDirs.end() ? nullptr : It->second.get();
}

// The iterator walks this node's own SubDirs, so it must not outlive the node.
std::unique_ptr<TSubdirsIterator> TDirectoryNode::GetSubdirsIterator() const {
  return std::make_unique<TSubdirsIterator>(SubDirs);
}

// Returns an existing child untouched, or creates one without sizes, counts or the Real mark. The
// child is filed under DirName as given, even if the constructor shortens a full path for Name.
TDirectoryNode* TDirectoryNode::AddPlain(std::string_view DirName) {
  if (TDirectoryNode* N = GetNode(DirName)) return N;
  auto Node = std::make_unique<TDirectoryNode>(DirName);
  TDirectoryNode* R = Node.get();
  SubDirs.emplace(std::string(DirName), std::move(Node));
  return R;
}

// Descends one component per call. For "a/b/" with DirName "b" it finds child "a", then calls
// itself with "b/", where B is empty and the child DirName is returned. Nothing is created; a
// missing step gives nullptr.
TDirectoryNode* TDirectoryNode::GetChildNode(std::string_view RelPath, std::string_view DirName) {
  if (RelPath == "./" && DirName == ".") return this;
  std::string_view A, B;
  SplitFirst(RelPath, A, B);
  // A is empty for a path without a slash or with a leading one; neither names a child.
  if (A.empty()) return nullptr;
  // At the last component DirName is the key, not the text in RelPath.
  if (B.empty()) A = DirName;
  TDirectoryNode* Child = GetNode(A);
  if (!Child) return nullptr;
  return B.empty() ? Child : Child->GetChildNode(B, DirName);
}

// Follows the path as GetChildNode does but creates missing nodes. On an empty tree, "a/b/" with
// DirName "b" creates "a" without figures, then "b" with the given sizes, counts and flags and
// Real set.
bool TDirectoryNode::Add(std::string_view RelPath, std::string_view DirName, int64_t AOwnSize, int64_t AOwnCount,
                         int64_t ACHildSize, int64_t ACHildCount, int32_t AFolderFlags) {
  std::string_view A, B;
  SplitFirst(RelPath, A, B);
  if (A.empty()) return false;
  if (B.empty()) A = DirName;
  // An empty DirName at the last component would create a nameless child, so it is refused.
  if (A.empty()) return false;
  TDirectoryNode* Child = GetNode(A);
  if (!Child) {
    auto Node = std::make_unique<TDirectoryNode>(A);
    Child = Node.get();
    SubDirs.emplace(std::string(A), std::move(Node));
    if (B.empty()) {
      Child->Real = true;
      Child->OwnSize = AOwnSize;
      Child->OwnCount = AOwnCount;
      Child->ChildSize = ACHildSize;
      Child->CHildCount = ACHildCount;
      Child->FolderFlags = AFolderFlags;
    }
  }
  if (!B.empty()) return Child->Add(B, DirName, AOwnSize, AOwnCount, ACHildSize, ACHildCount, AFolderFlags);
  return true;
}

// BasePath must be empty or end with a slash already, since none is inserted before DirName.
// "root/" and "a" give "root/a/"; an empty DirName leaves the base unchanged.
std::string TDirectoryNode::ComposePath(std::string_view BasePath, std::string_view DirName) {
  std::string R(BasePath);
  if (!DirName.empty()) {
    R.append(DirName);
    R.push_back('/');
  }
  return R;
}

// Writes one path per line, the node before its children, each child receiving its parent's
// composed path as base.
std::string TDirectoryNode::ConvertToString(std::string_view RelPath) const {
  const std::string P = ComposePath(RelPath, Name);
  std::string R = P + "\r\n";
  for (const auto& [Key, Child] : SubDirs) R += Child->ConvertToString(P);
  return R;
}

void TDirectoryNode::DetectWrapper(std::string_view FullPath) {
  // All flags are replaced. The Known bit is set either way, which tells a folder checked and
  // found ordinary from one not yet checked.
  FolderFlags = IMAPShared::IsWrapperFolder(FullPath, nullptr) ? CFolderFlagWrapperKnown | CFolderFlagWrapper
                                                                : CFolderFlagWrapperKnown;
}

// Copies the node's own data but not its children. The name is assigned afterwards so that the
// constructor does not interpret it as a path again.
std::unique_ptr<TDirectoryNode> TDirectoryNode::Duplicate() const {
  auto N = std::make_unique<TDirectoryNode>(std::string_view{});
  N->Name = Name;
  N->Flag = Flag;
  N->Real = Real;
  N->FolderFlags = FolderFlags;
  N->OwnSize = OwnSize;
  N->OwnCount = OwnCount;
  N->ChildSize = ChildSize;
  N->CHildCount = CHildCount;
  return N;
}

// ---- TDirectoryTree ----------------------------------------------------------------------------

TDirectoryTree::TDirectoryTree(std::string_view ABasePath, int32_t ARootId, std::string_view DirName)
    : BasePath(ABasePath), BaseNode(std::make_unique<TDirectoryNode>(DirName)), RootId(ARootId) {}

TDirectoryTree::~TDirectoryTree() = default;

TDirectoryNode* TDirectoryTree::GetNode(std::string_view RelativePath, std::string_view DirName) {
  // The base node is addressed by an empty relative path and its own name; it is no child of
  // anything, so GetChildNode could not find it that way.
  if (RelativePath.empty() && DirName == BaseNode->Name) return BaseNode.get();
  return BaseNode->GetChildNode(RelativePath, DirName);
}

bool TDirectoryTree::Add(std::string_view RelativePath, std::string_view DirName, int64_t OwnSize, int64_t OwnCount,
                         int64_t CHildSize, int64_t CHildCount, int32_t FolderFlags) {
  // The base node exists from construction on, so its figures are simply overwritten at each call.
  if (RelativePath.empty() && DirName == BaseNode->Name) {
    BaseNode->Real = true;
    BaseNode->OwnSize = OwnSize;
    BaseNode->OwnCount = OwnCount;
    BaseNode->ChildSize = CHildSize;
    BaseNode->CHildCount = CHildCount;
    BaseNode->FolderFlags = FolderFlags;
    return true;
  }
  return BaseNode->Add(RelativePath, DirName, OwnSize, OwnCount, CHildSize, CHildCount, FolderFlags);
}

// The first line is the root id; the paths follow, starting from BasePath.
std::string TDirectoryTree::ConvertToString() const {
  return std::to_string(RootId) + "\r\n" + BaseNode->ConvertToString(BasePath);
}

// ---- TDirCacheFileInfo --------------------------------------------------------------------------

TDirCacheFileInfo::TDirCacheFileInfo(std::string_view APath, int64_t ASize, bool Replace, int64_t AOrigSize)
    : Path(APath), PathIsFull(SystemUnit::IsFullPath(APath)), ReplaceFlg(Replace), OrigSize(AOrigSize), Size(ASize) {}

}  // namespace DirectoryCacheUnit
