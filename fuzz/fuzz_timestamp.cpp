// Fuzzes the reader of time-stamp files, which other processes write and
// which may hold anything: the moment read is 0 (no stamp) or a finite date
// of the years 1 to 9999, the same from the text and from the file, and a
// count written back reads as the same moment.

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/SMTPUnitTimeStamp.h"
#include "fuzz/FuzzTempFolder.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 4096;

char FolderPath[] = "/tmp/fuzz_timestamp_XXXXXX";

const std::string& StampFile() {
  static const std::string Name = fuzzsupport::TempFolder(FolderPath) + "ts_flags.dat";
  return Name;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  const double T = SMTPUnit::DateTimeStampFromText(Text);
  if (!std::isfinite(T)) std::abort();
  if (T != 0 && (T < -693593.0 || T > 2958466.0)) std::abort();  // 0001-01-01 .. 9999-12-31
  if (T != 0) {
    const long long Seconds = std::llround((T - 25569.0) * 86400.0);
    if (SMTPUnit::DateTimeStampFromText(std::to_string(Seconds)) != T) std::abort();
  }
  if (std::FILE* F = std::fopen(StampFile().c_str(), "wb")) {
    std::fwrite(Data, 1, Size, F);
    std::fclose(F);
    if (SMTPUnit::GetDateTimeStampFromFile(StampFile()) != T) std::abort();
  }
  return 0;
}
