// The calendar container and its objects: parse arbitrary text, write it
// back, parse the written text again: the second parse finds as many
// objects and time zones as the first; written and read once more, it
// writes the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "versit/VersitCalendar.h"

namespace {

constexpr size_t kMaxInput = 32 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view S(reinterpret_cast<const char*>(Data), Size);
  VersitUnit::TvCalendar C;
  if (!C.SetVersit(S)) return 0;
  for (auto& O : C.Objects) O->TimeZoneIndex = static_cast<int32_t>(O->UID.size() % 3);
  const std::string Out = C.GetVersit(true);
  VersitUnit::TvCalendar Again;
  if (!Again.SetVersit(Out)) abort();
  if (Again.Objects.size() != C.Objects.size()) abort();
  if (Again.TimeZones.size() != C.TimeZones.size()) abort();
  // Written once more, the text stays: a stored calendar does not change
  // each time it is saved. (The first writing may put a text into the
  // writer's own form once: control bytes become blanks, a parameter's
  // blank edge the reader trims goes.)
  const std::string Out2 = Again.GetVersit(true);
  VersitUnit::TvCalendar Third;
  if (!Third.SetVersit(Out2)) abort();
  const std::string Out3 = Third.GetVersit(true);
  if (Out3 != Out2) {
    fprintf(stderr, "OUT1[%s]\nOUT2[%s]\n", Out2.c_str(), Out3.c_str());
    abort();
  }
  return 0;
}
