#pragma once
// Platform cipher pack: CAST-256 (RFC 2612), 128-bit blocks, keys of up to
// 256 bits, and the text cipher object `TCipher_Cast256` that the backup
// archives encrypt their entries with. Own code.
//
// `TCipher_Cast256` works like a stream over whole texts:
// - `InitKey(Key)` keys the cipher with the bytes of a text. The first 32
//   bytes are the key; a shorter key is padded with zero bytes to 256 bits,
//   the padding RFC 2612 gives for short keys (so "abc" and "abc\0" key the
//   same). With no initial vector, the vector is the all-ones block
//   encrypted under the key.
// - The mode is cipher block chaining over the whole 16-byte blocks; a
//   last part shorter than a block is XORed with the encrypted chaining
//   value (so the ciphertext is exactly as long as the plaintext).
// - `EncodeString` / `DecodeString` continue from the state the previous
//   call left; `Done` returns to the state right after `InitKey`, so every
//   text encoded after a `Done` starts from the same state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace crypto {

/// The CAST-256 block function: Init with a key, then whole 16-byte blocks.
class TCast256Block {
 public:
  static constexpr std::size_t kBlockSize = 16;
  static constexpr std::size_t kMaxKeySize = 32;

  TCast256Block() = default;
  ~TCast256Block() { Clear(); }
  TCast256Block(const TCast256Block&) = delete;
  TCast256Block& operator=(const TCast256Block&) = delete;

  /// Makes the 48 round keys from Size key bytes. Bytes past 32 are not
  /// used; fewer are padded with zero bytes.
  void Init(const uint8_t* Key, std::size_t Size);
  /// One 16-byte block, In and Out may be the same buffer.
  void EncryptBlock(const uint8_t* In, uint8_t* Out) const;
  void DecryptBlock(const uint8_t* In, uint8_t* Out) const;
  /// Overwrites the round keys with zeros.
  void Clear();

 private:
  uint32_t FKm[12][4]{};
  uint8_t FKr[12][4]{};
};

/// The text cipher of the backup archives (see the file comment for its
/// key set-up and mode).
class TCipher_Cast256 {
 public:
  TCipher_Cast256() = default;
  ~TCipher_Cast256();
  TCipher_Cast256(const TCipher_Cast256&) = delete;
  TCipher_Cast256& operator=(const TCipher_Cast256&) = delete;

  /// Keys the cipher from the bytes of Key (no initial vector: the vector
  /// is derived from the key). An empty key is allowed (all zero bytes).
  void InitKey(std::string_view Key);
  /// True after `InitKey`.
  bool Initialized() const { return FKeyed; }
  /// Encrypts or decrypts a text of any length; the result has the same
  /// length. Before `InitKey` the text is returned unchanged.
  std::string EncodeString(std::string_view Data);
  std::string DecodeString(std::string_view Data);
  /// Returns to the state right after `InitKey`.
  void Done();

 private:
  TCast256Block FBlock;
  std::array<uint8_t, 16> FInitVector{};
  std::array<uint8_t, 16> FFeedback{};
  bool FKeyed = false;
};

}  // namespace crypto
