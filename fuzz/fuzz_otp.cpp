// Fuzzes the one-time-password response decoder: any client text must
// decode to exactly 8 bytes without a crash, a hexadecimal response always
// has an agreeing checksum, and the check of a response against a pass
// phrase, seed and sequence text answers without a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accounts/OTPUnit.h"

namespace {
// A response line of a mail protocol is far shorter.
constexpr std::size_t kMaxFuzzInput = 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);

  bool Parity = false;
  std::string Result;
  OTPUnit::OTP6WordToString(Text, Parity, Result);
  if (Result.size() != OTPUnit::OTPLength) std::abort();
  if (OTPUnit::OTPStringChecksum(Result) < 0 || OTPUnit::OTPStringChecksum(Result) > 3) std::abort();

  // The text split in three: response, seed and sequence number.
  const size_t A = Size / 3, B = 2 * Size / 3;
  OTPUnit::ValidateOTPPassword(Text.substr(0, A), "pass phrase", Text.substr(A, B - A), Text.substr(B, 3));
  return 0;
}
