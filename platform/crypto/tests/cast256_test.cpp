// CAST-256 against the RFC 2612 appendix B vectors, and the text cipher's
// chaining, short tails and reset.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/Cast256.h"

namespace {

// Takes two hex digits per byte; the bound i + 1 < size drops an odd last digit.
std::vector<uint8_t> FromHex(const std::string& H) {
  std::vector<uint8_t> B;
  for (size_t i = 0; i + 1 < H.size(); i += 2) B.push_back(uint8_t(std::stoi(H.substr(i, 2), nullptr, 16)));
  return B;
}

TEST(Cast256, Rfc2612Vectors) {
  struct Case {
    const char* Key;
    const char* Cipher;
  } Cases[] = {
      {"2342bb9efa38542c0af75647f29f615d", "c842a08972b43d20836c91d1b7530f6b"},
      {"2342bb9efa38542cbed0ac83940ac298bac77a7717942863", "1b386c0210dcadcbdd0e41aa08a7a7e8"},
      {"2342bb9efa38542cbed0ac83940ac2988d7c47ce264908461cc1b5137ae6b604",
       "4f6a2038286897b9c9870136553317fa"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Key);
    auto Key = FromHex(C.Key);
    crypto::TCast256Block Block;
    // The key length follows from the hex text: 32, 48 and 64 digits give keys of 16, 24 and 32
    // bytes.
    Block.Init(Key.data(), Key.size());
    // The plaintext is one all-zero block, encrypted in place, so input and output share a buffer.
    uint8_t Buf[16]{};
    Block.EncryptBlock(Buf, Buf);
    EXPECT_EQ(std::vector<uint8_t>(Buf, Buf + 16), FromHex(C.Cipher));
    // Starts from the ciphertext still in Buf, so the zeros must come back.
    Block.DecryptBlock(Buf, Buf);
    EXPECT_EQ(std::vector<uint8_t>(Buf, Buf + 16), std::vector<uint8_t>(16, 0));
  }
}

TEST(Cast256, TextCipherRoundTripsAnyLengthAndResets) {
  crypto::TCipher_Cast256 Enc, Dec;
  Enc.InitKey("secret");
  Dec.InitKey("secret");
  // Lengths around the 16-byte block: empty, a lone tail, one exact block, and whole blocks
  // followed by a tail (33 is two blocks and 1 byte).
  for (size_t Len : {0u, 1u, 15u, 16u, 17u, 33u, 100u}) {
    std::string Plain(Len, '\0');
    for (size_t i = 0; i < Len; ++i) Plain[i] = char('a' + i % 26);
    std::string C1 = Enc.EncodeString(Plain);
    Enc.Done();
    std::string C2 = Enc.EncodeString(Plain);
    Enc.Done();
    EXPECT_EQ(C1.size(), Len);
    EXPECT_EQ(C1, C2) << "every text after Done starts from the same state";
    // Shorter texts are left out, since a tail of one byte could encrypt to itself by chance.
    if (Len >= 16) { EXPECT_NE(C1.substr(0, 16), Plain.substr(0, 16)); }
    EXPECT_EQ(Dec.DecodeString(C1), Plain);
    Dec.Done();
  }
  crypto::TCipher_Cast256 Other;
  // Differs from the first key only in the case of one letter.
  Other.InitKey("Secret");
  EXPECT_NE(Other.DecodeString(Enc.EncodeString(std::string(32, 'x'))), std::string(32, 'x'));
}

}  // namespace
