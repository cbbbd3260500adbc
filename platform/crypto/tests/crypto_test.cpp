// The platform hash and cipher pack against the published vectors: SHA-1
// (RFC 3174 section 7.3), MD4 (RFC 1320 appendix A.5), single DES (FIPS 46
// worked examples and NIST SP 800-17 table entries).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/DES.h"
#include "platform/crypto/MD4.h"
#include "platform/crypto/SHA1.h"

namespace {

std::string Hex(const uint8_t* P, size_t N) {
  static const char D[] = "0123456789abcdef";
  std::string S;
  for (size_t i = 0; i < N; ++i) {
    S += D[P[i] >> 4];
    S += D[P[i] & 15];
  }
  return S;
}

std::vector<uint8_t> Bytes(const std::string& HexText) {
  std::vector<uint8_t> B;
  for (size_t i = 0; i + 1 < HexText.size(); i += 2) B.push_back(uint8_t(std::stoi(HexText.substr(i, 2), nullptr, 16)));
  return B;
}

std::string Repeat(const std::string& S, int N) {
  std::string R;
  for (int i = 0; i < N; ++i) R += S;
  return R;
}

struct THashCase {
  std::string Input;
  const char* Digest;
};

/// Hashes Input whole and once more fed in pieces of 1, 3 and 63 bytes
/// (across every block boundary); every way must give the same digest.
template <class THash>
void CheckHash(const THashCase& C) {
  THash H;
  H.Calc(C.Input.data(), C.Input.size());
  H.Done();
  EXPECT_EQ(Hex(H.Digest().data(), H.Digest().size()), C.Digest) << C.Input.substr(0, 40);
  if (C.Input.size() > 1000) return;
  for (size_t Piece : {1u, 3u, 63u}) {
    H.Init();
    for (size_t i = 0; i < C.Input.size(); i += Piece) H.Calc(C.Input.data() + i, std::min(Piece, C.Input.size() - i));
    H.Done();
    EXPECT_EQ(Hex(H.Digest().data(), H.Digest().size()), C.Digest) << "pieces of " << Piece;
  }
}

TEST(PlatformCrypto, SHA1Vectors) {
  const THashCase Cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {Repeat("0123456701234567012345670123456701234567012345670123456701234567", 10),
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      // 55, 56 and 64 bytes: the padding fits, just misses, and needs a block of its own.
      {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
      {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},
      {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
  };
  for (const auto& C : Cases) CheckHash<crypto::TSHA1Hash>(C);
}

TEST(PlatformCrypto, MD4Vectors) {
  const THashCase Cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {Repeat("1234567890", 8), "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& C : Cases) CheckHash<crypto::TMD4Hash>(C);
}

TEST(PlatformCrypto, HashInitStartsOverAndDoneIsFinal) {
  crypto::TSHA1Hash H;
  H.Calc("xyz", 3);
  H.Init();
  H.Calc("abc", 3);
  H.Done();
  H.Calc("more", 4);  // ignored after Done
  H.Done();
  EXPECT_EQ(Hex(H.Digest().data(), 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(PlatformCrypto, DESVectors) {
  struct {
    const char *Key, *Plain, *Cipher;
  } const Cases[] = {
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},  // "Now is t"
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},  // variable plaintext
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},  // variable key
      // The parity bits do not enter the key.
      {"0000000000000000", "4b47532140232425", "aad3b435b51404ee"},
      {"0101010101010101", "4b47532140232425", "aad3b435b51404ee"},
  };
  for (const auto& C : Cases) {
    crypto::TDESCipher D;
    uint8_t Key[8];
    const auto K = Bytes(C.Key);
    std::copy(K.begin(), K.end(), Key);
    D.Init(Key);
    auto Block = Bytes(C.Plain);
    ASSERT_TRUE(D.EncodeBuffer(Block.data(), Block.data(), 8));  // in place
    EXPECT_EQ(Hex(Block.data(), 8), C.Cipher) << C.Key;
  }
}

TEST(PlatformCrypto, DESRefusesPartialBlocksAndMissingKey) {
  crypto::TDESCipher D;
  uint8_t In[16] = {1, 2, 3}, Out[16] = {};
  EXPECT_FALSE(D.EncodeBuffer(In, Out, 8));  // no key yet
  const uint8_t Key[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
  D.Init(Key);
  EXPECT_FALSE(D.EncodeBuffer(In, Out, 7));
  EXPECT_EQ(Out[0], 0);
  EXPECT_TRUE(D.EncodeBuffer(In, Out, 16));  // two blocks, each on its own (ECB)
  uint8_t First[8], Second[8];
  D.EncodeBuffer(In, First, 8);
  D.EncodeBuffer(In + 8, Second, 8);
  EXPECT_EQ(Hex(Out, 8), Hex(First, 8));
  EXPECT_EQ(Hex(Out + 8, 8), Hex(Second, 8));
  D.Done();
  EXPECT_FALSE(D.EncodeBuffer(In, Out, 8));
}

}  // namespace
