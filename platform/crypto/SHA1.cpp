/*
 * Computes a SHA-1 digest along the same path of Init, Calc and Done, with five state words.
 * Transform stretches each block to 80 words and mixes them in one by one.
 */
#include "platform/crypto/SHA1.h"

#include <cstring>

namespace crypto {

namespace {
inline uint32_t Rol(uint32_t X, int N) { return (X << N) | (X >> (32 - N)); }
}  // namespace

void TSHA1Hash::Init() {
  FState[0] = 0x67452301u;
  FState[1] = 0xEFCDAB89u;
  FState[2] = 0x98BADCFEu;
  FState[3] = 0x10325476u;
  FState[4] = 0xC3D2E1F0u;
  FInput.Reset();
  FDone = false;
  FDigest.fill(0);
}

void TSHA1Hash::Transform(const uint8_t* Block) {
  uint32_t W[80];
  for (int t = 0; t < 16; ++t)
    W[t] = uint32_t(Block[4 * t]) << 24 | uint32_t(Block[4 * t + 1]) << 16 | uint32_t(Block[4 * t + 2]) << 8 |
           uint32_t(Block[4 * t + 3]);
  // Must run upwards, since later words build on earlier ones: W[19] already needs W[16].
  for (int t = 16; t < 80; ++t) W[t] = Rol(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);
  uint32_t A = FState[0], B = FState[1], C = FState[2], D = FState[3], E = FState[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t F, K;
    if (t < 20) {
      F = (B & C) | (~B & D);
      K = 0x5A827999u;
    } else if (t < 40) {
      F = B ^ C ^ D;
      K = 0x6ED9EBA1u;
    } else if (t < 60) {
      F = (B & C) | (B & D) | (C & D);
      K = 0x8F1BBCDCu;
    } else {
      F = B ^ C ^ D;
      K = 0xCA62C1D6u;
    }
    // T needs all five old values, so it comes first. The moves then run from E back to A, each
    // value being copied before it is overwritten.
    const uint32_t T = Rol(A, 5) + F + E + K + W[t];
    E = D;
    D = C;
    C = Rol(B, 30);
    B = A;
    A = T;
  }
  FState[0] += A;
  FState[1] += B;
  FState[2] += C;
  FState[3] += D;
  FState[4] += E;
}

void TSHA1Hash::Calc(const void* Data, std::size_t Size) {
  if (FDone || Size == 0) return;
  FInput.Feed(Data, Size, [this](const uint8_t* Block) { Transform(Block); });
}

void TSHA1Hash::Done() {
  if (FDone) return;
  // True puts the bit count high byte first; a 3-byte message ends its block with 24 in the last
  // byte.
  FInput.Finish(true, [this](const uint8_t* Block) { Transform(Block); });
  // High byte first: 0x67452301 is written as 67 45 23 01.
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) FDigest[4 * i + j] = static_cast<uint8_t>(FState[i] >> (24 - 8 * j));
  FDone = true;
}

}  // namespace crypto
