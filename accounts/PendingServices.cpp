#include "accounts/PendingServices.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitConfig.h"
#include "platform/rtl/SysUtils.h"

namespace SmallFilesCacheUnit {

bool TSmallFilesCache::GetFile(std::string_view FileName, std::string& Data, bool, bool* pErr) {
  bool Error = true;
  try {
    Data = SystemUnit::LoadFileToString(FileName, false, true, false, &Error);
  } catch (const std::exception&) {
    Error = true;
  }
  if (Error) Data.clear();
  if (pErr) *pErr = Error;
  return !Error;
}

}  // namespace SmallFilesCacheUnit

namespace CommandUnit {

bool FAlreadyDomainIPBind = false;
bool FDomainIPBind = false;

std::string GetFilePath(std::string_view FileName, std::string_view Path, bool, bool IgnoreBlank) {
  std::string Base(Path.empty() ? std::string_view(ConfigPath) : Path);
  for (char& C : Base)
    if (C == '\\') C = '/';
  if (FileName.empty()) return IgnoreBlank ? std::string() : Base;
  std::string Name(FileName);
  for (char& C : Name)
    if (C == '\\') C = '/';
  if (Name.front() == '/') return Name;
  if (!Base.empty() && Base.back() != '/') Base += '/';
  return Base + Name;
}

}  // namespace CommandUnit

namespace DBUnit {

TDBGetDomain DBGetDomain = nullptr;

}  // namespace DBUnit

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

namespace {
TDirectoryCache BuiltInDirectoryCache;
std::atomic<TDirectoryCache*> CurrentDirectoryCache{nullptr};
}  // namespace

TDirectoryCache& GlobalDirectoryCache() {
  TDirectoryCache* C = CurrentDirectoryCache.load();
  return C ? *C : BuiltInDirectoryCache;
}

TDirectoryCache* SetGlobalDirectoryCache(TDirectoryCache* Cache) { return CurrentDirectoryCache.exchange(Cache); }

}  // namespace DirectoryCacheUnit

namespace PatternUnit {

std::string ExpandPatternList(std::string_view Str, char) { return std::string(Str); }

}  // namespace PatternUnit
