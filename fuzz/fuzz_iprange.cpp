// Fuzzes the address and range grammar of the connection limits' bypass
// file and the counted form of client addresses. The input is split at its
// first newline into an address and a range; nothing may crash, a range
// test on an address that does not convert is false, and the counted form
// of an address is stable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/SMTPUnitIPCounter.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  const std::size_t NL = Text.find('\n');
  const std::string_view IP = Text.substr(0, NL), Range = NL == std::string_view::npos ? Text : Text.substr(NL + 1);
  int64_t V = 0;
  const bool Converts = IPConnectionCounterUnit::IPToInt64(IP, V);
  if (Converts && (V < 0 || V > 0xFFFFFFFFll)) std::abort();
  if (IPConnectionCounterUnit::IPBelongsToRange(IP, Range) && !Converts) std::abort();
  const std::string N = IPConnectionCounterUnit::NormalizeIP(IP);
  if (IPConnectionCounterUnit::NormalizeIP(N) != N) std::abort();
  IPConnectionCounterUnit::TIPConnectionCounter Counter;
  Counter.AddIPRange(Range, 2);
  Counter.RequireConnection(IP, 1);
  Counter.ReleaseConnection(IP);
  return 0;
}
