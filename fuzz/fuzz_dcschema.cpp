// Fuzzes what the directory cache reads back at start-up and from the
// earlier file-based cache: stored root rows ("<id>:<path>" lines) matched
// against the configured external folders, and the per-folder size.dat and
// subdirs.dat files.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/CommandUnitFiles.h"
#include "db/DirectoryCacheUnit.h"

namespace {

// Root rows and legacy files are small; longer inputs are cut.
constexpr std::size_t kMaxFuzzInput = 16 * 1024;

std::string Folder() {
  static const std::string F = [] {
    const std::string P =
        (std::filesystem::temp_directory_path() / ("zandrel-fuzz-dcschema-" + std::to_string(::getpid()))).string() + "/";
    std::filesystem::create_directories(P);
    return P;
  }();
  return F;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using DirectoryCacheUnit::TDirectoryCache;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string In(reinterpret_cast<const char*>(Data), Size);

  // Stored roots: ids given out are those of 11 and up that were read.
  std::vector<std::string> Lines;
  for (size_t Start = 0; Start <= In.size();) {
    size_t End = In.find('\n', Start);
    if (End == std::string::npos) End = In.size();
    Lines.push_back(In.substr(Start, End - Start));
    Start = End + 1;
  }
  CommandUnit::ExternalDirectories = {{"/srv/a/", 0}, {"/srv/b:c/", 0}, {"", 0}};
  int32_t MaxRootId = 0;
  bool Mail = false, Archive = false;
  std::vector<int32_t> Delete;
  TDirectoryCache::MatchExternalDirs(Lines, MaxRootId, Mail, Archive, &Delete);
  for (const auto& E : CommandUnit::ExternalDirectories)
    if (E.Id != 0 && (E.Id < 11 || E.Id > MaxRootId)) std::abort();
  for (int32_t Id : Delete)
    if (Id < 11 || Id > MaxRootId) std::abort();

  // Legacy files of any content read without fault.
  const std::string Dir = Folder();
  std::ofstream(Dir + "size.dat", std::ios::binary | std::ios::trunc) << In;
  std::ofstream(Dir + "subdirs.dat", std::ios::binary | std::ios::trunc) << In;
  int64_t Bytes = 0, Files = 0;
  TDirectoryCache::OldReadDirStats(Dir, Bytes, Files);
  std::vector<std::string> Names;
  TDirectoryCache::OldReadDirSubdirs(Dir, Names);
  // A line ends at CR, LF or CR LF.
  size_t Breaks = 0;
  for (char C : In) Breaks += C == '\n' || C == '\r';
  if (Names.size() > Breaks + 1) std::abort();
  for (const std::string& N : Names)
    if (N.find_first_of("\r\n") != std::string::npos) std::abort();
  CommandUnit::ExternalDirectories.clear();
  return 0;
}
