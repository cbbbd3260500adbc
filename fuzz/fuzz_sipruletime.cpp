// Dial-plan time conditions on arbitrary text and instants: never a crash,
// and a day named without hours holds all day long or not at all.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "voip/SIPDialPlan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 8 || Size > 4096) return 0;
  double Now = 0;
  std::memcpy(&Now, Data, sizeof(Now));
  const std::string Time(reinterpret_cast<const char*>(Data) + 8, Size - 8);
  SIPUnit::SIPRuleTimeMatches(Time, Now);
  const double Day = 46000 + static_cast<double>(Data[0] % 7);
  if (Time.find_first_of(" \t") == std::string::npos) {
    const bool Morning = SIPUnit::SIPRuleTimeMatches(Time, Day + 0.0001);
    const bool Evening = SIPUnit::SIPRuleTimeMatches(Time, Day + 0.9999);
    if (Morning != Evening) std::abort();
  }
  return 0;
}
