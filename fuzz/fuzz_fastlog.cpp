// Fast-logger wire messages from other services on arbitrary bytes: reading
// never fails badly, and what was taken exports as a message that reads
// back to the very same export.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/ServicesFuncUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/FastLoggingUnit.h"
#include "core/StructureUnit.h"

namespace {

constexpr size_t kMaxInput = 65536;

/// The writing threads' passes see the first day there is, so no line is
/// ever old enough to be written: the caches are emptied by the exports.
double FirstDay() { return -693593.0; }

FastLoggingUnit::TFastLogger* A = nullptr;
FastLoggingUnit::TFastLogger* B = nullptr;
std::string Root;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char Tmpl[] = "/tmp/fuzz_fastlog_XXXXXX";
  if (!mkdtemp(Tmpl)) std::abort();
  Root = std::string(Tmpl) + "/";
  std::atexit([] { std::filesystem::remove_all(Root); });
  CommandUnit::InitCommandUnit();
  CommandUnit::InstallPath = Root;
  StructureUnit::MailServer.LogPath = "logs\\";
  StructureUnit::MailServer.LogRotation = 1;
  CommandUnit::SetLogClock(&FirstDay);
  ServicesFuncUnit::CurrentServiceType = ServicesFuncUnit::stControl;
  // Kept to the end of the process, never closed down (that would write).
  A = new FastLoggingUnit::TFastLogger();
  B = new FastLoggingUnit::TFastLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string In(reinterpret_cast<const char*>(Data), Size);
  A->AddString(In);
  std::string Out;
  A->ExportToString(Out);
  if (Out.empty()) return 0;
  if (!B->AddString(Out)) std::abort();
  std::string Again;
  B->ExportToString(Again);
  if (Again != Out) std::abort();
  return 0;
}
