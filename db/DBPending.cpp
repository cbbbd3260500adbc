#include "db/DBPending.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitFiles.h"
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

// ---- Directory cache: schema, legacy files and rescans -----------------------------------------

namespace DirectoryCacheUnit {

bool TDirectoryCache::DBCacheInit() { return dbInitialized; }

bool TDirectoryCache::OldReadDirStats(std::string_view FPath, int64_t& FStorage, int64_t& FMessage) {
  FStorage = FMessage = 0;
  const std::string Text = SystemUnit::LoadFileToString(FormatDirectoryWithExpand(FPath) + "size.dat");
  const size_t LF = Text.find('\n');
  auto Number = [](std::string S) {
    while (!S.empty() && (S.back() == '\r' || S.back() == ' ')) S.pop_back();
    return Numbers::StrToNum64(S);
  };
  FStorage = Number(Text.substr(0, LF));
  if (LF != std::string::npos) FMessage = Number(Text.substr(LF + 1, Text.find('\n', LF + 1) - LF - 1));
  return true;
}

void TDirectoryCache::OldGetDirectorySubdirs(std::string& FPath, std::vector<std::string>& Subdirs) {
  namespace fs = std::filesystem;
  FPath = FormatDirectoryWithExpand(FPath);
  std::error_code EC;
  if (CommandUnit::IsServerDir(FPath) && fs::is_regular_file(FPath + "subdirs.dat", EC)) {
    const std::string Text = SystemUnit::LoadFileToString(FPath + "subdirs.dat");
    for (size_t Start = 0; Start < Text.size();) {
      size_t End = Text.find('\n', Start);
      if (End == std::string::npos) End = Text.size();
      std::string Name = Text.substr(Start, End - Start);
      if (!Name.empty() && Name.back() == '\r') Name.pop_back();
      if (!Name.empty()) Subdirs.push_back(Name);
      Start = End + 1;
    }
    return;
  }
  for (fs::directory_iterator It(FPath, EC), End; !EC && It != End; It.increment(EC)) {
    std::error_code DE;
    if (It->is_directory(DE)) Subdirs.push_back(It->path().filename().string());
  }
  std::sort(Subdirs.begin(), Subdirs.end(), TCachePathLess());
}

bool TDirectoryCache::ScheduleWave(std::string_view) { return false; }

bool TDirectoryCache::DoWave(std::string_view, int32_t, int32_t, std::string_view) { return false; }

}  // namespace DirectoryCacheUnit
