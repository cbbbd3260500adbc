#pragma once
// Input buffering and end padding shared by the 64-byte-block hashes of
// the pack (MD4, SHA-1): bytes are gathered into whole blocks for the
// hash's block function, and the end appends 0x80, zeros and the 64-bit
// message length in bits, in the byte order the hash defines.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace crypto {

class TBlockHashInput {
 public:
  static constexpr std::size_t kBlockSize = 64;

  /// Forgets all input.
  void Reset() {
    FLength = 0;
    FBuffered = 0;
    std::memset(FBuffer, 0, sizeof FBuffer);
  }
  /// Appends Size bytes at Data; Transform(const uint8_t* Block) runs for
  /// every block that fills up.
  template <class TTransform>
  void Feed(const void* Data, std::size_t Size, TTransform&& Transform) {
    const auto* P = static_cast<const uint8_t*>(Data);
    FLength += Size;
    while (Size > 0) {
      const std::size_t N = std::min(Size, kBlockSize - FBuffered);
      std::memcpy(FBuffer + FBuffered, P, N);
      FBuffered += N;
      P += N;
      Size -= N;
      if (FBuffered == kBlockSize) {
        Transform(FBuffer);
        FBuffered = 0;
      }
    }
  }
  /// Pads the message and runs Transform on the last block(s); the bit
  /// count is written big-endian when BigEndianLength, else little-endian.
  /// The buffer is wiped afterwards.
  template <class TTransform>
  void Finish(bool BigEndianLength, TTransform&& Transform) {
    const uint64_t Bits = FLength * 8;
    FBuffer[FBuffered++] = 0x80;
    if (FBuffered > kBlockSize - 8) {
      std::memset(FBuffer + FBuffered, 0, kBlockSize - FBuffered);
      Transform(FBuffer);
      FBuffered = 0;
    }
    std::memset(FBuffer + FBuffered, 0, kBlockSize - 8 - FBuffered);
    for (int i = 0; i < 8; ++i)
      FBuffer[BigEndianLength ? kBlockSize - 1 - i : kBlockSize - 8 + i] = static_cast<uint8_t>(Bits >> (8 * i));
    Transform(FBuffer);
    Reset();
  }

 private:
  uint64_t FLength = 0;  // message bytes so far
  uint8_t FBuffer[kBlockSize]{};
  std::size_t FBuffered = 0;
};

}  // namespace crypto
