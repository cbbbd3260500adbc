#pragma once
// Platform cipher pack: single DES (FIPS 46-3) in ECB mode, the block
// function of the NTLM version 1 responses. The cipher object is keyed
// with Init, encrypts whole 8-byte blocks, and forgets its key with Done.
// Own code.

#include <cstddef>
#include <cstdint>

namespace crypto {

/// Single DES, electronic code book: every 8-byte block on its own.
class TDESCipher {
 public:
  static constexpr std::size_t kBlockSize = 8;
  static constexpr std::size_t kKeySize = 8;

  TDESCipher() = default;
  ~TDESCipher() { Done(); }
  TDESCipher(const TDESCipher&) = delete;
  TDESCipher& operator=(const TDESCipher&) = delete;

  /// Makes the 16 round keys from the 8 key bytes (the lowest bit of each,
  /// the parity bit, is not used).
  void Init(const uint8_t (&Key)[kKeySize]);
  /// Encrypts Size bytes from Source into Dest, block by block (the two may
  /// be the same buffer). False, with Dest untouched, when Size is not a
  /// multiple of 8 or the object has no key (before Init or after Done).
  bool EncodeBuffer(const void* Source, void* Dest, std::size_t Size);
  /// Forgets the round keys (overwritten with zeros).
  void Done();

 private:
  uint64_t FRoundKeys[16]{};
  bool FKeyed = false;
};

}  // namespace crypto
