// Fuzzes the blocked-name check on an archive attachment: the input
// (after its first byte, which picks the attachment's extension) is the
// archive file, listed by the ZIP reader or by libarchive. Must answer
// without a crash; a blocked verdict always names the blocked type.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "filters/AntiVirusUnitChecks.h"
#include "fuzz/FuzzTempFolder.h"

namespace {
char Folder[] = "/tmp/fuzz_blockedarchive_XXXXXX";
constexpr std::size_t kMaxFuzzInput = 1 << 20;
const char* const Extensions[] = {".zip", ".7z", ".tar", ".gz", ".rar", ".cab", ".iso", ".bz2"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > kMaxFuzzInput) return 0;
  static const bool Ready = [] {
    rtl::TShortString<255> E;
    E.Assign(".exe");
    AntiVirusUnit::FileTypes.push_back(E);
    return true;
  }();
  (void)Ready;
  const std::string Ext = Extensions[Data[0] % (sizeof(Extensions) / sizeof(Extensions[0]))];
  const std::string File = fuzzsupport::TempFolder(Folder) + "attachment" + Ext;
  {
    std::ofstream Out(File, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Data + 1), static_cast<std::streamsize>(Size - 1));
  }
  std::string VirusName;
  int32_t Flags = 0;
  bool NotScanned = false;
  if (AntiVirusUnit::CheckBlockedArchiveFiles("mail" + Ext, File, VirusName, Flags, &NotScanned) &&
      VirusName.rfind("Blocked File Type, ", 0) != 0)
    std::abort();
  return 0;
}
