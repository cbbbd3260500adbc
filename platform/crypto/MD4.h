#pragma once
// Platform hash pack: MD4 (RFC 1320), the digest of the NT password hash.
// Used like the SHA-1 object: Init, Calc, Done, Digest. Own code.

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/crypto/BlockHash.h"

namespace crypto {

/// One MD4 computation at a time; Init starts a new one.
class TMD4Hash {
 public:
  static constexpr std::size_t kDigestSize = 16;
  static constexpr std::size_t kBlockSize = TBlockHashInput::kBlockSize;

  TMD4Hash() { Init(); }
  /// Loads the four standard initial words and forgets all input.
  void Init();
  /// Appends Size bytes at Data (a null Data with Size 0 is allowed).
  void Calc(const void* Data, std::size_t Size);
  /// Pads the message (0x80, zeros, the 64-bit bit count little-endian) and
  /// makes the digest; further Calc calls before the next Init are ignored.
  void Done();
  /// The digest made by Done (all zeros before it).
  const std::array<uint8_t, kDigestSize>& Digest() const { return FDigest; }

 private:
  void Transform(const uint8_t* Block);
  uint32_t FState[4]{};
  TBlockHashInput FInput;
  bool FDone = false;
  std::array<uint8_t, kDigestSize> FDigest{};
};

}  // namespace crypto
