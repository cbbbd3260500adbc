// The status reader of a NOTIFY's sipfrag body: any bytes give a class from
// 0 to 9, and 0 unless a three-digit status follows the first word.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "voip/SIPTools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Body(reinterpret_cast<const char*>(Data), Size);
  const int32_t Class = SIPTools::SIPReferStatusClass(Body);
  if (Class < 0 || Class > 9) std::abort();
  if (Class != 0 && Body.find(' ') == std::string_view::npos) std::abort();
  return 0;
}
