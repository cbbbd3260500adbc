// Fuzzes the return paths a peer can send: SRS0/SRS1 addresses and BATV
// tags, parsed, rewritten, reversed and checked. Every call must answer
// without a crash; a checked reversal accepts nothing under a key the
// address was not made with, and recognising agrees with parsing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/SPFSRSUnit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 4096;
constexpr double kDay = 41656.5;  // 2014-01-17 12:00 UTC
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Path(reinterpret_cast<const char*>(Data), Size);
  using namespace SPFSRSUnit;

  TSRS_Record R;
  const bool Parsed = SRS_ParseReturnPath(Path, R);
  if (Parsed != SRS_IsReturnPath(Path)) std::abort();
  if (R.SRS0_localpart.Length() > 63 || R.SRS0_hash.Length() > 63) std::abort();

  (void)SRS_UpdateReturnPath("key", Path, "fwd.example");
  (void)SRS_BounceReturnPath(Path, true);
  std::string Address;
  if (SRS_CheckedBounceReturnPath("", Path, true, kDay, Address)) std::abort();  // no key, no trust
  if (SRS_VerifyReturnPath("key", Path, kDay) && !Parsed) std::abort();
  (void)SRS_CheckedBounceReturnPath("key", Path, false, kDay, Address);

  std::string Email;
  const bool IsBATV = BATV_IsReturnPath(Path, Email);
  if (!IsBATV && !Email.empty()) std::abort();
  if (BATV_VerifyReturnPath("key", Path, kDay, Email) && !IsBATV) std::abort();
  if (BATV_VerifyReturnPath("", Path, kDay, Email)) std::abort();
  return 0;
}
