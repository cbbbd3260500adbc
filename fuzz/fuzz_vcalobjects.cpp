// The calendar container and its objects: parse arbitrary text, write it
// back, parse the written text again: the second parse finds as many
// objects and time zones as the first; written and read once more, it
// writes the same text again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzUnfolded.h"
#include "versit/VersitCalendar.h"

namespace {

constexpr size_t kMaxInput = 32 * 1024;

/// Whether every double quote of Text's property names and parameters
/// stands where a quoted parameter value opens (after '=' or ',') or ends
/// (before ';', ':' or ','). A quote anywhere else is read in more than one
/// way, so the text of such a line may change once more.
bool QuotesOnlyAroundValues(std::string_view Text) {
  const std::string Unfolded = FuzzUnfolded(Text);
  bool Head = true, Quoted = false;
  for (size_t I = 0; I < Unfolded.size(); ++I) {
    const char C = Unfolded[I];
    if (C == '\n') {
      Head = true;
      Quoted = false;
      continue;
    }
    if (!Head) continue;
    if (C == '"') {
      const char Before = I ? Unfolded[I - 1] : '\n', After = I + 1 < Unfolded.size() ? Unfolded[I + 1] : '\n';
      if (Quoted ? After != ';' && After != ':' && After != ',' : Before != '=' && Before != ',') return false;
      Quoted = !Quoted;
    } else if (C == ':' && !Quoted) {
      Head = false;
    }
  }
  return true;
}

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
  // blank edge the reader trims goes. A text with control bytes, whose
  // blanks may then change the reading of a parameter, or with a quote out
  // of place, or a rule with a backslash, is not checked.)
  const std::string Out2 = Again.GetVersit(true);
  VersitUnit::TvCalendar Third;
  if (!Third.SetVersit(Out2)) abort();
  const std::string Out3 = Third.GetVersit(true);
  const bool Controls = std::any_of(S.begin(), S.end(), [](char C) {
    return static_cast<unsigned char>(C) < 32 && C != '\t' && C != '\r' && C != '\n';
  });
  if (Out3 != Out2 && !Controls && QuotesOnlyAroundValues(S) && !FuzzRuleWithBackslash(FuzzUnfolded(S))) {
    fprintf(stderr, "OUT1[%s]\nOUT2[%s]\n", Out2.c_str(), Out3.c_str());
    abort();
  }
  return 0;
}
