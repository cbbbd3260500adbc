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
