// Fuzzes the check of the archive owner address, which comes from the
// sender's address a peer chose: an address it accepts must be usable as
// folder names as it stands (an "@", no "..", no separator, no double
// quote, no NUL or other control byte, at most 255 bytes).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/SMTPUnitArchive.h"

namespace {
// Envelope addresses are far shorter (a command line is at most 512).
constexpr std::size_t kMaxFuzzInput = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  const std::string Owner = SMTPUnit::ArchiveOwnerAddress(Text);
  if (Owner.empty()) return 0;
  if (Owner.size() > 255 || Owner.find('@') == std::string::npos || Owner.find("..") != std::string::npos ||
      Owner.find_first_of(std::string_view("/\\\"\0", 4)) != std::string::npos)
    std::abort();
  for (const char c : Owner)
    if (static_cast<unsigned char>(c) < 32 || c == 127) std::abort();
  // Checked once more, the accepted address stays as it is.
  if (SMTPUnit::ArchiveOwnerAddress(Owner) != Owner) std::abort();
  return 0;
}
