// Fuzzes what a resource account reads from its mail: the input is written
// as the message file, its calendar part is taken out and parsed as the
// invitation is, written back without alarms; the same bytes are read as a
// free/busy answer of the groupware and searched for collisions.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "smtp/SMTPUnitRecord.h"
#include "smtp/SMTPUnitResource.h"
#include "versit/VersitCalendar.h"

namespace {

constexpr std::size_t kMaxFuzzInput = 64 * 1024;

const std::string& MessageFile() {
  static const std::string* Path = [] {
    char Tmpl[] = "/tmp/fuzz_resource_XXXXXX";
    if (!mkdtemp(Tmpl)) std::abort();
    auto* P = new std::string(std::string(Tmpl) + "/invite.tmp");
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(MessageFile()).parent_path()); });
    return P;
  }();
  return *Path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  {
    std::ofstream Out(MessageFile(), std::ios::binary);
    Out.write(Text.data(), static_cast<std::streamsize>(Text.size()));
  }
  auto C = SMTPUnit::NewSMTPConnection();
  C->FileName.Assign(MessageFile());
  const std::string Calendar = SMTPUnit::GetResourceCalendar(*C);
  if (Calendar.size() > static_cast<std::size_t>(SMTPUnit::ResourceCalendarMax) + 65536) std::abort();
  VersitUnit::TvCalendar V;
  V.SetVersit(Calendar);
  if (!V.Objects.empty() && V.Objects.front()) {
    V.Objects.front()->Alarms.clear();
    (void)V.GetVersit(true);
  }
  SMTPUnit::ResetData(*C, true, true);

  std::vector<SMTPUnit::TFreeBusyEntry> List;
  SMTPUnit::GetFreeBusyList(Text, List);
  if (List.size() > SMTPUnit::ResourceFreeBusyMax) std::abort();
  if (List.size() > 200) List.resize(200);  // the pair search is quadratic
  std::string Collision;
  if (!List.empty()) SMTPUnit::FindCollision(List, List.front().UID, Collision);
  return 0;
}
