#include "db/DBPending.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Components/Lib/SystemUnit.h"
#include "db/DirectoryCacheUnit.h"

namespace CommandUnit {

std::string FullArchivePath;
std::vector<TExternalDirEntry> ExternalDirectories;

void ParseDir(std::string_view Folder, std::string& Parent, std::string& Child) {
  if (!Folder.empty() && (Folder.back() == '/')) Folder.remove_suffix(1);
  const size_t P = Folder.rfind('/');
  if (P == std::string_view::npos) {
    Parent.clear();
    Child = std::string(Folder);
    return;
  }
  Parent = std::string(Folder.substr(0, P + 1));
  Child = std::string(Folder.substr(P + 1));
}

std::string ParentDir(std::string_view Folder) {
  std::string Parent, Child;
  ParseDir(Folder, Parent, Child);
  return Parent;
}

void AnsiCheckPlatformPath(std::string& Path) { std::replace(Path.begin(), Path.end(), '\\', '/'); }

}  // namespace CommandUnit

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
