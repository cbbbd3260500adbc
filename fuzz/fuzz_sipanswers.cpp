// The readers of DNS answer lines that the SIP next-hop and ENUM look-ups
// use: SRV lines with the choice by priority and weight, NAPTR lines with
// the ordering of ENUM records and the split of their regexp. Any text
// answers without a crash, within the readers' caps.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/DNSUnit.h"
#include "voip/SIPUnitResolve.h"

namespace {
constexpr std::size_t kMaxInput = 16384;

void Check(bool Ok) {
  if (!Ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view In(reinterpret_cast<const char*>(Data), Size);
  const auto SRV = DNSUnit::ParseSRVLines(In);
  for (const uint64_t Random : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}}) {
    const int Index = DNSUnit::SelectSRVRecord(SRV, Random);
    Check(Index >= -1 && Index < static_cast<int>(SRV.size()));
  }
  const auto NAPTR = SIPUnit::ParseNAPTRLines(In);
  Check(NAPTR.size() <= SIPUnit::kMaxNAPTRRecords);
  const auto ENUM = SIPUnit::SelectENUMRecords(NAPTR);
  Check(ENUM.size() <= NAPTR.size());
  for (std::size_t I = 1; I < ENUM.size(); ++I)
    Check(ENUM[I - 1].Order < ENUM[I].Order ||
          (ENUM[I - 1].Order == ENUM[I].Order && ENUM[I - 1].Preference <= ENUM[I].Preference));
  for (const auto& R : NAPTR) {
    std::string Pattern, Replacement;
    if (SIPUnit::SplitNAPTRRegExp(R.RegExp, Pattern, Replacement))
      Check(Pattern.size() + Replacement.size() + 3 <= R.RegExp.size());
  }
  return 0;
}
