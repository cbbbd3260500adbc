#pragma once
// Platform hash pack: SHA-1 (FIPS 180-4). The hash object is made, started
// with Init, fed with Calc any number of times, finished with Done, and its
// 20 digest bytes read with Digest. Own code, no outside library.

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/crypto/BlockHash.h"

namespace crypto {

/// One SHA-1 computation at a time; Init starts a new one.
class TSHA1Hash {
 public:
  static constexpr std::size_t kDigestSize = 20;
  static constexpr std::size_t kBlockSize = TBlockHashInput::kBlockSize;

  TSHA1Hash() { Init(); }
  /// Loads the five standard initial words and forgets all input.
  void Init();
  /// Appends Size bytes at Data (a null Data with Size 0 is allowed).
  void Calc(const void* Data, std::size_t Size);
  /// Pads the message (0x80, zeros, the 64-bit bit count big-endian) and
  /// makes the digest; further Calc calls before the next Init are ignored.
  void Done();
  /// The digest made by Done (all zeros before it).
  const std::array<uint8_t, kDigestSize>& Digest() const { return FDigest; }

 private:
  void Transform(const uint8_t* Block);
  uint32_t FState[5]{};
  TBlockHashInput FInput;
  bool FDone = false;
  std::array<uint8_t, kDigestSize> FDigest{};
};

}  // namespace crypto
