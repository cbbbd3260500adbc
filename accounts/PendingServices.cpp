#include "accounts/PendingServices.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitConfig.h"
#include "platform/rtl/SysUtils.h"

namespace CommandUnit {

bool FAlreadyDomainIPBind = false;
bool FDomainIPBind = false;


}  // namespace CommandUnit

namespace DirectoryCacheUnit {

bool TDirectoryCache::GetDirectoryStats(std::string_view Path, int64_t& Size) {
  namespace fs = std::filesystem;
  Size = 0;
  std::error_code EC;
  const fs::path Root{std::string(Path)};
  if (!fs::is_directory(Root, EC)) return false;
  for (fs::recursive_directory_iterator It(Root, fs::directory_options::skip_permission_denied, EC), End;
       !EC && It != End; It.increment(EC)) {
    std::error_code FE;
    if (It->is_regular_file(FE)) {
      const auto S = It->file_size(FE);
      if (!FE) Size += static_cast<int64_t>(S);
    }
  }
  return true;
}

void TDirectoryCache::Record(TNotice N) {
  std::lock_guard<std::mutex> G(FNoticesLock);
  FNotices.push_back(std::move(N));
}

std::vector<TDirectoryCache::TNotice> TDirectoryCache::TakeNotices() {
  std::lock_guard<std::mutex> G(FNoticesLock);
  std::vector<TNotice> R;
  R.swap(FNotices);
  return R;
}

bool TDirectoryCache::AddFile(std::string_view Destname, int64_t SizeAdd, bool Replace) {
  TNotice N;
  N.Kind = "AddFile";
  N.Path = Destname;
  N.Size = SizeAdd;
  N.Replace = Replace;
  Record(std::move(N));
  return true;
}

bool TDirectoryCache::DeleteFile(std::string_view SourcePath, int64_t Size) {
  TNotice N;
  N.Kind = "DeleteFile";
  N.Path = SourcePath;
  N.Size = Size;
  Record(std::move(N));
  return true;
}

bool TDirectoryCache::MoveFile(std::string_view SourcePath, std::string_view DestPath, int64_t Size, bool Replace,
                               int64_t OrigSize) {
  TNotice N;
  N.Kind = "MoveFile";
  N.Path = SourcePath;
  N.Dest = DestPath;
  N.Size = Size;
  N.Replace = Replace;
  N.OrigSize = OrigSize;
  Record(std::move(N));
  return true;
}

bool TDirectoryCache::AddDirectory(std::string_view Source, uint32_t FolderFlags) {
  TNotice N;
  N.Kind = "AddDirectory";
  N.Path = Source;
  N.FolderFlags = FolderFlags;
  Record(std::move(N));
  return true;
}

bool TDirectoryCache::DeleteDirectory(std::string_view Source) {
  TNotice N;
  N.Kind = "DeleteDirectory";
  N.Path = Source;
  Record(std::move(N));
  return true;
}

bool TDirectoryCache::CopyDirectory(std::string_view Source, std::string_view Dest, bool Recursive, bool Move) {
  TNotice N;
  N.Kind = "CopyDirectory";
  N.Path = Source;
  N.Dest = Dest;
  N.Recursive = Recursive;
  N.Move = Move;
  Record(std::move(N));
  return true;
}

}  // namespace DirectoryCacheUnit
