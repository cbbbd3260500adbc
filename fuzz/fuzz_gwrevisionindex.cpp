// Fuzzes the revision index reader with index text from disk: each line is
// read back into a record by position and written again, and the written
// line must read back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "groupware/GWRevisions.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 8192;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  size_t P = 0;
  while (P <= Text.size()) {
    size_t E = Text.find('\n', P);
    if (E == std::string_view::npos) E = Text.size();
    const GWRevisions::TRevisionInfo R = GWRevisions::StringToRevision(Text.substr(P, E - P));
    const GWRevisions::TRevisionInfo Back = GWRevisions::StringToRevision(GWRevisions::RevisionToString(R));
    if (Back.ID != R.ID || Back.Hash != R.Hash || Back.TimeStamp != R.TimeStamp || Back.Owner != R.Owner ||
        Back.Comment != R.Comment)
      std::abort();
    P = E + 1;
  }
  return 0;
}
