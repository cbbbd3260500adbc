// Listing and restoring arbitrary files as backup archives (own format or
// ZIP, with a password): both end without a crash or a hang, and nothing is
// ever written outside the target folder.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Components/Lib/AnsiStringsUnit.h"
#include "db/DataUnit.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxInput = 65536;
fs::path Work;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char Name[] = "/tmp/fuzz_backuparchive_XXXXXX";
  if (!mkdtemp(Name)) std::abort();
  Work = Name;
  std::atexit([] { fs::remove_all(Work); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const fs::path Archive = Work / "archive";
  const fs::path Target = Work / "restore" / "into";
  {
    FILE* F = std::fopen(Archive.c_str(), "wb");
    if (!F) return 0;
    std::fwrite(Data, 1, Size, F);
    std::fclose(F);
  }
  AnsiStringsUnit::TAnsiStringList List;
  DataUnit::ListData(Archive.string(), &List, true);
  int32_t Error = 0;
  DataUnit::RestoreData(Archive.string(), Target.string(), Error, true, "", "", "pw", true, nullptr, nullptr);
  // Only the target folder may have been written to.
  for (const auto& E : fs::directory_iterator(Work / "restore"))
    if (E.path() != Target) std::abort();
  fs::remove_all(Work / "restore");
  return 0;
}
