/*
 * Computes an MD4 digest from input that may arrive in pieces. Calc hands bytes to the shared
 * block buffer, which calls Transform for each full 64-byte block, and Transform folds that block
 * into the four state words. Done pads the rest and writes the words out as bytes; after that only
 * Init makes the object usable for new input.
 */
#include "platform/crypto/MD4.h"

#include <cstring>

namespace crypto {

namespace {
// N must be 1 to 31, as a shift by 32 is undefined; the table below uses 3 to 19.
inline uint32_t Rol(uint32_t X, int N) { return (X << N) | (X >> (32 - N)); }
inline uint32_t F(uint32_t X, uint32_t Y, uint32_t Z) { return (X & Y) | (~X & Z); }
inline uint32_t G(uint32_t X, uint32_t Y, uint32_t Z) { return (X & Y) | (X & Z) | (Y & Z); }
inline uint32_t H(uint32_t X, uint32_t Y, uint32_t Z) { return X ^ Y ^ Z; }
}  // namespace

void TMD4Hash::Init() {
  FState[0] = 0x67452301u;
  FState[1] = 0xEFCDAB89u;
  FState[2] = 0x98BADCFEu;
  FState[3] = 0x10325476u;
  FInput.Reset();
  FDone = false;
  FDigest.fill(0);
}

void TMD4Hash::Transform(const uint8_t* Block) {
  uint32_t X[16];
  // Words are read low byte first: 01 02 03 04 becomes 0x04030201.
  for (int i = 0; i < 16; ++i)
    X[i] = uint32_t(Block[4 * i]) | uint32_t(Block[4 * i + 1]) << 8 | uint32_t(Block[4 * i + 2]) << 16 |
           uint32_t(Block[4 * i + 3]) << 24;
  uint32_t S[4] = {FState[0], FState[1], FState[2], FState[3]};
  // Each round works on the words in the order A, D, C, B, one message word
  // per step; the round tables give the word indexes and the shifts.
  static constexpr int kShift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
  static constexpr int kOrder[3][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                        {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
                                        {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}};
  static constexpr uint32_t kAdd[3] = {0, 0x5A827999u, 0x6ED9EBA1u};
  for (int r = 0; r < 3; ++r)
    for (int s = 0; s < 16; ++s) {
      // The roles rotate instead of the values: steps 0, 1, 2, 3 update S[0], S[3], S[2], S[1]. In
      // step 1, B, C and D are S[0], S[1] and S[2].
      uint32_t& A = S[(4 - s % 4) % 4];
      const uint32_t B = S[(5 - s % 4) % 4], C = S[(6 - s % 4) % 4], D = S[(7 - s % 4) % 4];
      const uint32_t Mix = r == 0 ? F(B, C, D) : r == 1 ? G(B, C, D) : H(B, C, D);
      A = Rol(A + Mix + X[kOrder[r][s]] + kAdd[r], kShift[r][s % 4]);
    }
  for (int i = 0; i < 4; ++i) FState[i] += S[i];
}

void TMD4Hash::Calc(const void* Data, std::size_t Size) {
  if (FDone || Size == 0) return;
  FInput.Feed(Data, Size, [this](const uint8_t* Block) { Transform(Block); });
}

void TMD4Hash::Done() {
  // A second call would pad and hash again and so change the digest.
  if (FDone) return;
  FInput.Finish(false, [this](const uint8_t* Block) { Transform(Block); });
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) FDigest[4 * i + j] = static_cast<uint8_t>(FState[i] >> (8 * j));
  FDone = true;
}

}  // namespace crypto
