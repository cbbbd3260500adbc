#pragma once
// Test support: a directory cache that answers folder totals by counting
// the disk each time, installed as the process-wide cache for its life.
// For tests of quota checks that write their mailbox files directly,
// without the store's update notices and without a cache database.

#include <filesystem>
#include <system_error>

#include "db/DirectoryCacheUnit.h"

namespace testsupport {

class TDiskDirectoryCache : public DirectoryCacheUnit::TDirectoryCache {
 public:
  TDiskDirectoryCache() : FPrevious(DirectoryCacheUnit::SetGlobalDirectoryCache(this)) {}
  ~TDiskDirectoryCache() override { DirectoryCacheUnit::SetGlobalDirectoryCache(FPrevious); }

  /// Bytes and number of the regular files below FPath; true when the
  /// folder exists.
  bool GetDirectoryStats(std::string_view FPath, int64_t& FStorage, int64_t& FMessage, bool) override {
    namespace fs = std::filesystem;
    FStorage = FMessage = 0;
    std::error_code EC;
    const fs::path Root{std::string(FPath)};
    if (!fs::is_directory(Root, EC)) return false;
    for (fs::recursive_directory_iterator It(Root, fs::directory_options::skip_permission_denied, EC), End;
         !EC && It != End; It.increment(EC)) {
      std::error_code FE;
      if (!It->is_regular_file(FE)) continue;
      const auto S = It->file_size(FE);
      if (FE) continue;
      FStorage += static_cast<int64_t>(S);
      ++FMessage;
    }
    return true;
  }

 private:
  DirectoryCacheUnit::TDirectoryCache* FPrevious;
};

}  // namespace testsupport
