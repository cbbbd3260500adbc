// Digests and keyed values against the published vectors (RFC 1321,
// RFC 3174, RFC 6234, RFC 2202, RFC 4231, RFC 2195, RFC 2617, RFC 2831),
// and against OpenSSL as an independent oracle over every length around
// the block boundaries.

#include "core/MD5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "Components/Lib/Base64.h"

namespace {

using namespace MD5Unit;

// Sends the same input through the different entry points of MD5Unit and requires the results to
// agree with fixed texts or with values from OpenSSL. Raw digests go through Hex before they meet
// a literal, while Oracle and OracleHMAC return raw bytes and are compared raw or converted in the
// same way. The later tests build on the plain digests: keyed values, the SyncML credential and
// the Digest responses are checked as compositions of them. Hex writes two lower-case digits per
// byte, high half first.
std::string Hex(const std::string& Raw) {
  static const char D[] = "0123456789abcdef";
  std::string S;
  // The unsigned type matters: where char is signed, a byte from 0x80 up would give a negative
  // index. 0xAF gives D[10] and D[15], "af".
  for (unsigned char C : Raw) {
    S += D[C >> 4];
    S += D[C & 15];
  }
  return S;
}

// Joins N copies of S; zero or a negative N gives an empty string. Repeat("01234567", 80) is 640
// bytes, exactly ten 64-byte blocks, so the padding needs a block of its own.
std::string Repeat(const std::string& S, int N) {
  std::string R;
  for (int i = 0; i < N; ++i) R += S;
  return R;
}

std::string Oracle(const EVP_MD* MD, const std::string& Data) {
  unsigned char Out[EVP_MAX_MD_SIZE];
  // EVP_Digest stores the real length here: 16 for MD5, 20 for SHA-1, 32 for SHA-256. The result
  // is built with it because a digest may contain zero bytes.
  unsigned int Len = 0;
  EVP_Digest(Data.data(), Data.size(), Out, &Len, MD, nullptr);
  return std::string(reinterpret_cast<char*>(Out), Len);
}

std::string OracleHMAC(const EVP_MD* MD, const std::string& Key, const std::string& Data) {
  unsigned char Out[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  // OpenSSL takes the key length as an int but the data length as a size_t, hence the cast on the
  // key alone.
  HMAC(MD, Key.data(), static_cast<int>(Key.size()), reinterpret_cast<const unsigned char*>(Data.data()), Data.size(),
       Out, &Len);
  return std::string(reinterpret_cast<char*>(Out), Len);
}

// 62 characters. As a message it fits in one block, but the padding byte and the 8-byte length no
// longer do, so its digest takes two blocks.
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(MD5, PublishedDigests) {
  struct {
    std::string Input;
    const char *MD5, *SHA1, *SHA256;  // nullptr: no published value used
  } const Cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"a", "0cc175b9c0f1b6a831c399e269772661", nullptr, nullptr},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr, nullptr},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr, nullptr},
      {kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f", nullptr, nullptr},
      {Repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a", nullptr, nullptr},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), nullptr, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {Repeat("01234567", 80), nullptr, "dea356a2cddd90c7a7ecedc5ebb563934f460452",
       "594847328451bdfa85056225462cc1d867d877fb388df0ce35f25ab5562bfbb5"},
  };
  for (const auto& C : Cases) {
    // The label is cut to 30 characters because one of the inputs is a million bytes long.
    SCOPED_TRACE(C.Input.substr(0, 30));
    if (C.MD5) {
      EXPECT_EQ(StrMD5(C.Input, true), C.MD5);
      // The pointer form takes a signed 32-bit length and must agree with the string form for the
      // same bytes.
      EXPECT_EQ(GetMD5(C.Input.data(), static_cast<int32_t>(C.Input.size()), true), C.MD5);
      EXPECT_EQ(Hex(StrMD5(C.Input, false)), C.MD5);
    }
    if (C.SHA1) {
      EXPECT_EQ(SHA1Digest(C.Input, true), C.SHA1);
      EXPECT_EQ(Hex(SHA1Digest(C.Input, false)), C.SHA1);
    }
    if (C.SHA256) {
      EXPECT_EQ(SHA256Digest(C.Input, true), C.SHA256);
      EXPECT_EQ(Hex(SHA256Digest(C.Input, false)), C.SHA256);
    }
  }
}

// Lengths 0 to 200 cross the block ends at 64, 128 and 192, and also 56, 120 and 184, where the
// padding first spills into another block. At 55 bytes, 55 + 1 + 8 is exactly 64.
TEST(MD5, EveryLengthAroundTheBlocksMatchesTheOracle) {
  std::string Data;
  for (int Len = 0; Len <= 200; ++Len) {
    SCOPED_TRACE(Len);
    EXPECT_EQ(StrMD5(Data, false), Oracle(EVP_md5(), Data));
    uint8_t Digest[16];
    MD5Digest(Data, Digest);  // (one block below 56 bytes)
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Digest), 16), Oracle(EVP_md5(), Data));
    EXPECT_EQ(SHA1Digest(Data, false), Oracle(EVP_sha1(), Data));
    EXPECT_EQ(SHA256Digest(Data, false), Oracle(EVP_sha256(), Data));
    // Appended after the checks, so Data holds exactly Len bytes while they run. As 37 is odd, no
    // value repeats within 256 steps: 11, 48, 85 and so on.
    Data += static_cast<char>((Len * 37 + 11) & 0xFF);  // every byte value, high bit too
  }
}

TEST(MD5, PrimitivesFedInPiecesAndClearedAfterFinal) {
  const std::string Msg = Repeat(kAlnum, 5);  // 310 bytes
  // Pieces below, at and just above the block size make the context carry a partial block between
  // calls. With 7, the 310 bytes come as 44 full pieces and a last one of 2; with 64, as four
  // whole blocks and 54 bytes.
  for (uint32_t Piece : {1u, 7u, 63u, 64u, 65u}) {
    MD5Context C;
    MD5Init(C);
    for (uint32_t i = 0; i < Msg.size(); i += Piece)
      MD5Update(C, Msg.data() + i, std::min<uint32_t>(Piece, static_cast<uint32_t>(Msg.size()) - i));
    uint8_t D[16];
    MD5Final(C, D);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(D), 16), Oracle(EVP_md5(), Msg)) << Piece;
    // The raw bytes of the whole context are compared with a zeroed one, so MD5Final has to wipe
    // the buffered message and the state as well as deliver the digest.
    const MD5Context Zero{};
    EXPECT_EQ(std::memcmp(&C, &Zero, sizeof C), 0);

    TSHA256Ctx S;
    SHA256Init(S);
    for (uint32_t i = 0; i < Msg.size(); i += Piece)
      SHA256Update(S, Msg.data() + i, std::min<uint32_t>(Piece, static_cast<uint32_t>(Msg.size()) - i));
    EXPECT_EQ(SHA256Final(S), Oracle(EVP_sha256(), Msg)) << Piece;
  }
  // A null pointer or a negative length counts as empty input: the result is the digest of no
  // bytes, not an empty text.
  EXPECT_EQ(GetMD5(nullptr, 5, true), StrMD5("", true));
  EXPECT_EQ(GetMD5("abc", -1, true), StrMD5("", true));
}

TEST(MD5, HMACVectors) {
  // 131 bytes exceed the 64-byte block, so the rows with this key take the path that hashes the
  // key first.
  const std::string Aa(131, '\xaa');
  std::string Key25;
  // Bytes 0x01 to 0x19 in order, so a key byte that is lost or moved changes the result.
  for (int i = 1; i <= 25; ++i) Key25 += static_cast<char>(i);
  struct {
    std::string Key, Data;
    const char* Expected;
  } const MD5Cases[] = {  // RFC 2202, section 2
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {Key25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
      // RFC 2195: the CRAM-MD5 example (password and challenge).
      {"tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>", "b913a602c7eda7a495b4e6e7334d3890"},
  }, SHA256Cases[] = {  // RFC 4231, test cases 1-4, 6, 7
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Key25, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Aa, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Aa,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // CramMD5 already returns hexadecimal text, while HMAC_SHA256 returns 32 raw bytes and needs Hex
  // below.
  for (const auto& C : MD5Cases) EXPECT_EQ(CramMD5(C.Key, C.Data), C.Expected) << C.Data;
  for (const auto& C : SHA256Cases) {
    const std::string R = HMAC_SHA256(C.Key, C.Data);
    EXPECT_EQ(R.size(), 32u);
    EXPECT_EQ(Hex(R), C.Expected) << C.Data;
  }
}

TEST(MD5, HMACKeyOfOneBlockIsUsedAsItIsAndALongerOneHashed) {
  // 63 leaves one byte of the key block to fill with zero, 64 fills it exactly, and 65 is the
  // first length that is hashed.
  for (size_t Len : {63u, 64u, 65u, 200u}) {
    const std::string Key(Len, 'k');
    EXPECT_EQ(HMAC_SHA256(Key, "text"), OracleHMAC(EVP_sha256(), Key, "text")) << Len;
    EXPECT_EQ(CramMD5(Key, "text"), Hex(OracleHMAC(EVP_md5(), Key, "text"))) << Len;
  }
  const std::string K64(64, 'k'), K65(65, 'k');
  // If a key of exactly one block were hashed too, both sides would be equal. With 65 bytes they
  // must be, since the long key is replaced by its 32-byte digest.
  EXPECT_NE(HMAC_SHA256(K64, "text"), HMAC_SHA256(SHA256Digest(K64, false), "text"));
  EXPECT_EQ(HMAC_SHA256(K65, "text"), HMAC_SHA256(SHA256Digest(K65, false), "text"));
}

TEST(MD5, SyncMLCredential) {
  const std::string Raw = SyncMLMD5("Bruce2", "Nonce", "OhBehave", false);
  const std::string Based = SyncMLMD5("Bruce2", "Nonce", "OhBehave", true);
  EXPECT_EQ(Raw.size(), 16u);
  // 16 bytes make six Base64 groups of four characters, the last ending in two equal signs.
  EXPECT_EQ(Based.size(), 24u);
  EXPECT_EQ(Based, "Zz6EivR3yeaaENcRN6lpAQ==");
  // MD5(B64(MD5("Bruce2:OhBehave")) ":" nonce), composed from the oracle.
  const std::string B = Base64::Base64Encode(Oracle(EVP_md5(), "Bruce2:OhBehave"));
  EXPECT_EQ(Raw, Oracle(EVP_md5(), B + ":Nonce"));
  EXPECT_EQ(Based, Base64::Base64Encode(Raw));
}

}  // namespace

namespace {

using namespace MD5Unit;

TEST(MD5, DigestResponseValues) {
  struct {
    // Algorithm is matched without regard to case, as the md5-sess and MD5-SESS rows show. An
    // empty Method is the server's rspauth value, whose second part starts with the colon. With
    // auth-int the digest of Body enters as well, so even an empty body gives another response
    // than auth.
    const char *Name, *Pass, *User, *Realm, *Nonce, *CNonce, *NC, *Qop, *URI, *Algorithm, *Method, *Body, *Expected;
  } const Cases[] = {
      {"RFC 2617 example", "Circle Of Life", "Mufasa", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
       "0a4f113b", "00000001", "auth", "/dir/index.html", "MD5", "GET", "", "6629fae49393a05397450978507c4ef1"},
      {"RFC 2831 IMAP example", "secret", "chris", "elwood.innosoft.com", "OA6MG9tEQGm2hh", "OA6MHXh6VqTrRk",
       "00000001", "auth", "imap/elwood.innosoft.com", "md5-sess", "AUTHENTICATE", "",
       "d388dad90d4bbd760a152321f2143af7"},
      {"RFC 2831 IMAP rspauth", "secret", "chris", "elwood.innosoft.com", "OA6MG9tEQGm2hh", "OA6MHXh6VqTrRk",
       "00000001", "auth", "imap/elwood.innosoft.com", "MD5-SESS", "", "", "ea40f60335c427b5527b84dbabcdfffd"},
      {"RFC 2831 ACAP example", "secret", "chris", "elwood.innosoft.com", "OA9BSXrbuRhWay", "OA9BSuZWMSpW8m",
       "00000001", "auth", "acap/elwood.innosoft.com", "md5-sess", "AUTHENTICATE", "",
       "6084c6db3fede7352c551284490fd0fc"},
      {"RFC 2831 ACAP rspauth", "secret", "chris", "elwood.innosoft.com", "OA9BSXrbuRhWay", "OA9BSuZWMSpW8m",
       "00000001", "auth", "acap/elwood.innosoft.com", "md5-sess", "", "", "2f0b3d7c3c2e486600ef710726aa2eae"},
      // No qop: the RFC 2069 form (cnonce and nc do not enter).
      {"no qop", "Circle Of Life", "Mufasa", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "x", "y",
       "", "/dir/index.html", "", "GET", "", "670fd8c2df070c60b045671b8b24ff02"},
      {"auth-int with a body", "Circle Of Life", "Mufasa", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
       "0a4f113b", "00000001", "auth-int", "/dir/index.html", "MD5", "GET", "hello",
       "4b9dff6a3247bddd2fed3d63a302e8dc"},
      {"auth-int, empty body", "Circle Of Life", "Mufasa", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
       "0a4f113b", "00000001", "auth-int", "/dir/index.html", "MD5", "GET", "", "5e6610ecf9ba3017a4870ad48e3ad30b"},
  };
  // The password comes before the user name in the call, unlike the usual order, and the result is
  // hexadecimal text.
  for (const auto& C : Cases)
    EXPECT_EQ(DigestMD5(C.Pass, C.User, C.Realm, C.Nonce, C.CNonce, C.NC, C.Qop, C.URI, C.Algorithm, C.Method, C.Body),
              C.Expected)
        << C.Name;
  // KD joins its two arguments with a colon and hashes them once; H returns the raw 16 bytes, as
  // the next check shows.
  EXPECT_EQ(KD("a", "b"), H("a:b"));
  EXPECT_EQ(H(""), StrMD5("", false));
}

}  // namespace
