// Fuzzes the reading of ICAP reply heads (status line, infection and
// violation fields) that the scan-client stand-in gets from its server.
// Must answer without a crash; a complete head never claims more bytes
// than it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "filters/avengines/IcapReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  IcapReply::THead H;
  const int R = IcapReply::Parse(Text, H);
  if (R == 1 && (H.Length > Size || H.Status < 0 || H.Status > 999)) std::abort();
  if (R == 1 && H.Threat.size() > Size) std::abort();
  return 0;
}
