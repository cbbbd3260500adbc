// Fuzzes the reader of "tarpit.dat", which other processes write and which
// may be damaged: every record taken has an address of 1 to 54 bytes and a
// finite time, and no more records are taken than the file holds.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "smtp/SMTPUnitTarpit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 64 * 256;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Image(reinterpret_cast<const char*>(Data), Size);
  std::size_t Seen = 0;
  const std::size_t Taken = TarpitUnit::ReadTarpitRecords(Image, [&](std::string_view IP, char, double Expire) {
    ++Seen;
    if (IP.empty() || IP.size() > TarpitUnit::TarpitKeyLength || !std::isfinite(Expire)) std::abort();
  });
  if (Taken != Seen || Taken > Size / 64) std::abort();
  return 0;
}
