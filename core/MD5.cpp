/*
 * Computes MD5, SHA-256 and SHA-1 digests and the login and message-authentication values built on
 * them. Both streaming digests follow one path: the init call loads the start words, updates
 * collect input in a 64-byte buffer and run the block function on full blocks, and the final call
 * pads, adds the bit count and writes the digest out. The context struct carries all state between
 * these calls, so they must come in that order, with one context per message. The keyed and
 * challenge functions build strings, hash them through the one-call wrappers and pass raw digests
 * between steps, turning to hex or Base64 only where a formula or the result needs text.
 */
#include "core/MD5.h"

#include <algorithm>
#include <cstring>

#include "Components/Lib/Base64.h"
#include "Components/Lib/Numbers.h"
#include "platform/crypto/SHA1.h"
#include "platform/rtl/SysUtils.h"

namespace MD5Unit {

namespace {

// ---- RFC 1321 block function --------------------------------------------------------

constexpr uint32_t kMD5Sines[64] = {
    0xD76AA478u, 0xE8C7B756u, 0x242070DBu, 0xC1BDCEEEu, 0xF57C0FAFu, 0x4787C62Au, 0xA8304613u, 0xFD469501u,
    0x698098D8u, 0x8B44F7AFu, 0xFFFF5BB1u, 0x895CD7BEu, 0x6B901122u, 0xFD987193u, 0xA679438Eu, 0x49B40821u,
    0xF61E2562u, 0xC040B340u, 0x265E5A51u, 0xE9B6C7AAu, 0xD62F105Du, 0x02441453u, 0xD8A1E681u, 0xE7D3FBC8u,
    0x21E1CDE6u, 0xC33707D6u, 0xF4D50D87u, 0x455A14EDu, 0xA9E3E905u, 0xFCEFA3F8u, 0x676F02D9u, 0x8D2A4C8Au,
    0xFFFA3942u, 0x8771F681u, 0x6D9D6122u, 0xFDE5380Cu, 0xA4BEEA44u, 0x4BDECFA9u, 0xF6BB4B60u, 0xBEBFBC70u,
    0x289B7EC6u, 0xEAA127FAu, 0xD4EF3085u, 0x04881D05u, 0xD9D4D039u, 0xE6DB99E5u, 0x1FA27CF8u, 0xC4AC5665u,
    0xF4292244u, 0x432AFF97u, 0xAB9423A7u, 0xFC93A039u, 0x655B59C3u, 0x8F0CCC92u, 0xFFEFF47Du, 0x85845DD1u,
    0x6FA87E4Fu, 0xFE2CE6E0u, 0xA3014314u, 0x4E0811A1u, 0xF7537E82u, 0xBD3AF235u, 0x2AD7D2BBu, 0xEB86D391u};

// N must stay within 1 to 31, since a shift by 32 is undefined for a 32-bit word. The MD5 rounds
// pass 4 to 23.
inline uint32_t Rol(uint32_t X, int N) { return (X << N) | (X >> (32 - N)); }

// The four auxiliary functions of RFC 1321 and their step routines.
inline uint32_t AuxF(uint32_t X, uint32_t Y, uint32_t Z) { return (X & Y) | (~X & Z); }
inline uint32_t AuxG(uint32_t X, uint32_t Y, uint32_t Z) { return (X & Z) | (Y & ~Z); }
inline uint32_t AuxH(uint32_t X, uint32_t Y, uint32_t Z) { return X ^ Y ^ Z; }
inline uint32_t AuxI(uint32_t X, uint32_t Y, uint32_t Z) { return Y ^ (X | ~Z); }
// Only A changes. The callers rotate the order of the arguments from step to step instead of
// moving the four words around.
inline void FF(uint32_t& A, uint32_t B, uint32_t C, uint32_t D, uint32_t X, int S, uint32_t T) {
  A = B + Rol(A + AuxF(B, C, D) + X + T, S);
}
inline void GG(uint32_t& A, uint32_t B, uint32_t C, uint32_t D, uint32_t X, int S, uint32_t T) {
  A = B + Rol(A + AuxG(B, C, D) + X + T, S);
}
inline void HH(uint32_t& A, uint32_t B, uint32_t C, uint32_t D, uint32_t X, int S, uint32_t T) {
  A = B + Rol(A + AuxH(B, C, D) + X + T, S);
}
inline void II(uint32_t& A, uint32_t B, uint32_t C, uint32_t D, uint32_t X, int S, uint32_t T) {
  A = B + Rol(A + AuxI(B, C, D) + X + T, S);
}

// The initialiser sets the first byte and the language zeroes the rest. MD5Final takes between 1
// and 64 bytes from here, so the 0x80 marker is included in each case.
const uint8_t kPadding[64] = {0x80};

AnsiString Hexed(const AnsiString& Raw, bool Hex) { return Hex ? Numbers::HexStr(Raw, false) : Raw; }

// ---- FIPS 180-4 SHA-256 --------------------------------------------------------------

constexpr uint32_t kSHA256Constants[64] = {
    0x428A2F98u, 0x71374491u, 0xB5C0FBCFu, 0xE9B5DBA5u, 0x3956C25Bu, 0x59F111F1u, 0x923F82A4u, 0xAB1C5ED5u,
    0xD807AA98u, 0x12835B01u, 0x243185BEu, 0x550C7DC3u, 0x72BE5D74u, 0x80DEB1FEu, 0x9BDC06A7u, 0xC19BF174u,
    0xE49B69C1u, 0xEFBE4786u, 0x0FC19DC6u, 0x240CA1CCu, 0x2DE92C6Fu, 0x4A7484AAu, 0x5CB0A9DCu, 0x76F988DAu,
    0x983E5152u, 0xA831C66Du, 0xB00327C8u, 0xBF597FC7u, 0xC6E00BF3u, 0xD5A79147u, 0x06CA6351u, 0x14292967u,
    0x27B70A85u, 0x2E1B2138u, 0x4D2C6DFCu, 0x53380D13u, 0x650A7354u, 0x766A0ABBu, 0x81C2C92Eu, 0x92722C85u,
    0xA2BFE8A1u, 0xA81A664Bu, 0xC24B8B70u, 0xC76C51A3u, 0xD192E819u, 0xD6990624u, 0xF40E3585u, 0x106AA070u,
    0x19A4C116u, 0x1E376C08u, 0x2748774Cu, 0x34B0BCB5u, 0x391C0CB3u, 0x4ED8AA4Au, 0x5B9CCA4Fu, 0x682E6FF3u,
    0x748F82EEu, 0x78A5636Fu, 0x84C87814u, 0x8CC70208u, 0x90BEFFFAu, 0xA4506CEBu, 0xBEF9A3F7u, 0xC67178F2u};

inline uint32_t Ror(uint32_t X, int N) { return (X >> N) | (X << (32 - N)); }
// Takes the bit of Y where X has a 1 and the bit of Z where X has a 0, without needing a NOT.
inline uint32_t Ch256(uint32_t X, uint32_t Y, uint32_t Z) { return Z ^ (X & (Y ^ Z)); }
inline uint32_t Maj256(uint32_t X, uint32_t Y, uint32_t Z) { return ((X | Y) & Z) | (X & Y); }
inline uint32_t E0256(uint32_t X) { return Ror(X, 2) ^ Ror(X, 13) ^ Ror(X, 22); }
inline uint32_t E1256(uint32_t X) { return Ror(X, 6) ^ Ror(X, 11) ^ Ror(X, 25); }
inline uint32_t F0256(uint32_t X) { return Ror(X, 7) ^ Ror(X, 18) ^ (X >> 3); }
inline uint32_t F1256(uint32_t X) { return Ror(X, 17) ^ Ror(X, 19) ^ (X >> 10); }

/// HMAC (RFC 2104, 64-byte block) over an already shortened key.
template <class THash>
AnsiString HMAC64(std::string_view Key, std::string_view Text, THash Hash) {
  // Both pads start as a full block of the pad byte, so a key shorter than 64 bytes acts as if
  // filled up with zeros: XOR with zero leaves the pad byte as it is.
  AnsiString IPad(64, '\x36'), OPad(64, '\x5c');
  for (std::size_t i = 0; i < Key.size() && i < 64; ++i) {
    IPad[i] = static_cast<char>(IPad[i] ^ Key[i]);
    OPad[i] = static_cast<char>(OPad[i] ^ Key[i]);
  }
  // Hash must return raw bytes. A hex digest from the inner call would change the input of the
  // outer one and so the whole result.
  return Hash(OPad + Hash(IPad + AnsiString(Text)));
}

}  // namespace

// ---- MD5 --------------------------------------------------------------------------------

void MD5Init(MD5Context& Context) {
  std::memset(&Context, 0, sizeof Context);
  Context.State[0] = 0x67452301u;
  Context.State[1] = 0xEFCDAB89u;
  Context.State[2] = 0x98BADCFEu;
  Context.State[3] = 0x10325476u;
}

// i counts words and j counts bytes; one to three bytes left over at the end are ignored. Building
// words by shifts gives the same values on any host byte order and needs no alignment of Input.
void MD5Encode(uint32_t* Output, const uint8_t* Input, uint32_t Length) {
  for (uint32_t i = 0, j = 0; j + 3 < Length; ++i, j += 4)
    Output[i] = uint32_t(Input[j]) | uint32_t(Input[j + 1]) << 8 | uint32_t(Input[j + 2]) << 16 |
                uint32_t(Input[j + 3]) << 24;
}

void MD5Decode(uint8_t* Output, const uint32_t* Input, uint32_t Length) {
  for (uint32_t i = 0, j = 0; j + 3 < Length; ++i, j += 4) {
    Output[j] = static_cast<uint8_t>(Input[i]);
    Output[j + 1] = static_cast<uint8_t>(Input[i] >> 8);
    Output[j + 2] = static_cast<uint8_t>(Input[i] >> 16);
    Output[j + 3] = static_cast<uint8_t>(Input[i] >> 24);
  }
}

void MD5Transform(uint32_t (&State)[4], const uint8_t* Block) {
  uint32_t X[16];
  MD5Encode(X, Block, 64);
  uint32_t A = State[0], B = State[1], C = State[2], D = State[3];
  const uint32_t* T = kMD5Sines;
  for (int i = 0; i < 16; i += 4) {
    FF(A, B, C, D, X[i], 7, T[i]);
    FF(D, A, B, C, X[i + 1], 12, T[i + 1]);
    FF(C, D, A, B, X[i + 2], 17, T[i + 2]);
    FF(B, C, D, A, X[i + 3], 22, T[i + 3]);
  }
  // The word index advances by 5 modulo 16 from step to step, starting at 1. With i = 4 the four
  // steps read words 5, 10, 15 and 4 (21, 26, 31 and 36 modulo 16).
  for (int i = 0; i < 16; i += 4) {
    GG(A, B, C, D, X[(1 + 5 * i) % 16], 5, T[16 + i]);
    GG(D, A, B, C, X[(6 + 5 * i) % 16], 9, T[17 + i]);
    GG(C, D, A, B, X[(11 + 5 * i) % 16], 14, T[18 + i]);
    GG(B, C, D, A, X[(16 + 5 * i) % 16], 20, T[19 + i]);
  }
  // Here the index starts at 5 and advances by 3: i = 4 reads words 1, 4, 7 and 10.
  for (int i = 0; i < 16; i += 4) {
    HH(A, B, C, D, X[(5 + 3 * i) % 16], 4, T[32 + i]);
    HH(D, A, B, C, X[(8 + 3 * i) % 16], 11, T[33 + i]);
    HH(C, D, A, B, X[(11 + 3 * i) % 16], 16, T[34 + i]);
    HH(B, C, D, A, X[(14 + 3 * i) % 16], 23, T[35 + i]);
  }
  // Here the index starts at 0 and advances by 7: i = 4 reads words 12, 3, 10 and 1.
  for (int i = 0; i < 16; i += 4) {
    II(A, B, C, D, X[(7 * i) % 16], 6, T[48 + i]);
    II(D, A, B, C, X[(7 * i + 7) % 16], 10, T[49 + i]);
    II(C, D, A, B, X[(7 * i + 14) % 16], 15, T[50 + i]);
    II(B, C, D, A, X[(7 * i + 21) % 16], 21, T[51 + i]);
  }
  // The result is added to the incoming state rather than replacing it, which chains each block to
  // those before it.
  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
  std::memset(X, 0, sizeof X);
}

void MD5Update(MD5Context& Context, const void* Input, uint32_t Length) {
  if (Input == nullptr || Length == 0) return;
  const auto* In = static_cast<const uint8_t*>(Input);
  // Bytes already waiting in Buffer, derived from the bit count instead of a field of its own: a
  // count of 536 bits is 67 bytes, so 3 are pending.
  uint32_t Index = (Context.Count[0] >> 3) & 0x3F;
  const uint32_t Bits = Length << 3;
  // A 64-bit addition done in two words. An unsigned sum smaller than what was added has wrapped,
  // so it carries: 0xFFFFFFF8 + 8 gives 0 and adds 1 to the high word. The shift by 3 drops the
  // top three bits of Length, which Length >> 29 puts into the high word.
  Context.Count[0] += Bits;
  if (Context.Count[0] < Bits) ++Context.Count[1];
  Context.Count[1] += Length >> 29;
  const uint32_t PartLen = 64 - Index;
  uint32_t i = 0;
  // Tops up the pending block first, then transforms whole blocks straight from the input. With
  // Index 60 and Length 70, 4 bytes complete the buffer, bytes 4 to 67 form a block of their own,
  // and the last 2 are kept at the start of Buffer.
  if (Length >= PartLen) {
    std::memcpy(Context.Buffer + Index, In, PartLen);
    MD5Transform(Context.State, Context.Buffer);
    for (i = PartLen; i + 63 < Length; i += 64) MD5Transform(Context.State, In + i);
    Index = 0;
  }
  std::memcpy(Context.Buffer + Index, In + i, Length - i);
}

void MD5Final(MD5Context& Context, uint8_t* Digest) {
  uint8_t Bits[8];
  // The bit count must be saved before padding, because the MD5Update calls below add the padding
  // to Count as well.
  MD5Decode(Bits, Context.Count, 8);
  const uint32_t Index = (Context.Count[0] >> 3) & 0x3F;
  // Pads to 56 bytes within a block, leaving 8 for the count. A message of 3 bytes gets 53; with
  // 60 pending bytes there is no room left, so 60 more run into a second block.
  const uint32_t PadLen = Index < 56 ? 56 - Index : 120 - Index;
  MD5Update(Context, kPadding, PadLen);
  MD5Update(Context, Bits, 8);
  MD5Decode(Digest, Context.State, 16);
  std::memset(&Context, 0, sizeof Context);
}

void MD5Digest(std::string_view Buffer, uint8_t (&Digest)[16]) {
  // The limit comes from 55 bytes of text + 1 marker byte + 8 count bytes = 64. A text of 56 bytes
  // takes the general path and needs two blocks.
  if (Buffer.size() < 56) {
    uint8_t Block[64] = {};
    if (!Buffer.empty()) std::memcpy(Block, Buffer.data(), Buffer.size());
    Block[Buffer.size()] = 0x80;
    const uint64_t Bits = static_cast<uint64_t>(Buffer.size()) * 8;
    for (std::size_t I = 0; I < 8; ++I) Block[56 + I] = static_cast<uint8_t>(Bits >> (8 * I));
    // These words must stay equal to those in MD5Init, or short and long texts would be hashed by
    // different functions.
    uint32_t State[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    MD5Transform(State, Block);
    MD5Decode(Digest, State, 16);
    return;
  }
  MD5Context Context;
  MD5Init(Context);
  // A piece is a multiple of 64 bytes, so no bytes are left pending between pieces.
  constexpr std::size_t kPiece = std::size_t(1) << 30;  // (MD5Update takes 32-bit lengths)
  for (std::size_t From = 0; From < Buffer.size(); From += kPiece)
    MD5Update(Context, Buffer.data() + From, static_cast<uint32_t>(std::min(kPiece, Buffer.size() - From)));
  MD5Final(Context, Digest);
}

AnsiString GetMD5(const void* Buffer, int32_t BufSize, bool Hex) {
  MD5Context Context;
  MD5Init(Context);
  // The sign test has to come before the cast, which would turn a negative size into a huge
  // unsigned length.
  if (Buffer != nullptr && BufSize > 0) MD5Update(Context, Buffer, static_cast<uint32_t>(BufSize));
  AnsiString Raw(16, '\0');
  MD5Final(Context, reinterpret_cast<uint8_t*>(Raw.data()));
  return Hexed(Raw, Hex);
}

AnsiString StrMD5(std::string_view Buffer, bool Hex) {
  MD5Context Context;
  MD5Init(Context);
  // Three bytes at a time, as the routine always has; the digest is the
  // same as for one call over the whole text.
  for (std::size_t i = 0; i < Buffer.size(); i += 3)
    MD5Update(Context, Buffer.data() + i, static_cast<uint32_t>(std::min<std::size_t>(3, Buffer.size() - i)));
  AnsiString Raw(16, '\0');
  MD5Final(Context, reinterpret_cast<uint8_t*>(Raw.data()));
  return Hexed(Raw, Hex);
}

// ---- SHA-256 ----------------------------------------------------------------------------

void SHA256Init(TSHA256Ctx& md) {
  static constexpr uint32_t kInitial[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                           0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
  std::memcpy(md.state, kInitial, sizeof kInitial);
  md.length = 0;
  md.curlen = 0;
  std::memset(md.buf, 0, sizeof md.buf);
}

void sha256_compress(TSHA256Ctx& md) {
  uint32_t W[64];
  // SHA-256 reads its words big-endian, the opposite of MD5Encode.
  for (int i = 0; i < 16; ++i)
    W[i] = uint32_t(md.buf[4 * i]) << 24 | uint32_t(md.buf[4 * i + 1]) << 16 | uint32_t(md.buf[4 * i + 2]) << 8 |
           uint32_t(md.buf[4 * i + 3]);
  // Each further word depends on words up to 16 places back, so the loop must run upwards after
  // the first 16 are loaded.
  for (int i = 16; i < 64; ++i) W[i] = F1256(W[i - 2]) + W[i - 7] + F0256(W[i - 15]) + W[i - 16];
  uint32_t S[8];
  std::memcpy(S, md.state, sizeof S);
  // T1 and T2 are taken from the old values before the shift. The moves then run from S[7] down,
  // so that each word is copied before it is overwritten.
  for (int i = 0; i < 64; ++i) {
    const uint32_t T1 = S[7] + E1256(S[4]) + Ch256(S[4], S[5], S[6]) + kSHA256Constants[i] + W[i];
    const uint32_t T2 = E0256(S[0]) + Maj256(S[0], S[1], S[2]);
    S[7] = S[6];
    S[6] = S[5];
    S[5] = S[4];
    S[4] = S[3] + T1;
    S[3] = S[2];
    S[2] = S[1];
    S[1] = S[0];
    S[0] = T1 + T2;
  }
  for (int i = 0; i < 8; ++i) md.state[i] += S[i];
}

void SHA256Update(TSHA256Ctx& md, const void* buf, int64_t len) {
  if (buf == nullptr || len <= 0) return;
  const auto* P = static_cast<const uint8_t*>(buf);
  for (int64_t i = 0; i < len; ++i) {
    md.buf[md.curlen++] = P[i];
    // Compressing as soon as the buffer fills keeps curlen at 0 to 63 between calls. SHA256Final
    // relies on that to have room for the 0x80 byte.
    if (md.curlen == 64) {
      sha256_compress(md);
      md.length += 512;
      md.curlen = 0;
    }
  }
}

AnsiString SHA256Final(TSHA256Ctx& md) {
  // length so far covers only compressed blocks, so the pending bytes are added before the padding
  // raises curlen. For "abc" this gives 24 bits.
  md.length += md.curlen * 8;
  md.buf[md.curlen++] = 0x80;
  // curlen now includes the marker. With 55 pending bytes it is 56 and the count still fits; with
  // 56 it is 57, so this block is filled with zeros and compressed, and the count goes into
  // another one.
  if (md.curlen > 56) {
    while (md.curlen < 64) md.buf[md.curlen++] = 0;
    sha256_compress(md);
    md.curlen = 0;
  }
  while (md.curlen < 56) md.buf[md.curlen++] = 0;
  // The count is stored big-endian, lowest byte last: 24 bits puts 0x18 into buf[63]. The context
  // is not reset afterwards, so SHA256Init must run before it takes another message.
  for (int i = 0; i < 8; ++i) md.buf[63 - i] = static_cast<uint8_t>(md.length >> (8 * i));
  sha256_compress(md);
  AnsiString Digest(32, '\0');
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) Digest[4 * i + j] = static_cast<char>(md.state[i] >> (24 - 8 * j));
  return Digest;
}

AnsiString SHA256Digest(std::string_view Pass, bool Hex) {
  TSHA256Ctx md;
  SHA256Init(md);
  SHA256Update(md, Pass.data(), static_cast<int64_t>(Pass.size()));
  return Hexed(SHA256Final(md), Hex);
}

// ---- SHA-1 ------------------------------------------------------------------------------

AnsiString SHA1Digest(std::string_view Pass, bool Hex) {
  crypto::TSHA1Hash Hash;
  Hash.Init();
  Hash.Calc(Pass.data(), Pass.size());
  Hash.Done();
  const auto& D = Hash.Digest();
  // Copies the digest into a string while Hash still exists, with an explicit size because digest
  // bytes may be zero.
  return Hexed(AnsiString(reinterpret_cast<const char*>(D.data()), D.size()), Hex);
}

// ---- Keyed and challenge values ---------------------------------------------------------

AnsiString CramMD5(std::string_view FPassword, std::string_view FChallenge) {
  // The shortening has to happen here, as HMAC64 ignores key bytes past the 64th.
  const AnsiString Key = FPassword.size() > 64 ? StrMD5(FPassword, false) : AnsiString(FPassword);
  const AnsiString Raw = HMAC64(Key, FChallenge, [](const AnsiString& S) { return StrMD5(S, false); });
  return Numbers::HexStr(Raw, false);
}

AnsiString HMAC_SHA256(std::string_view Key, std::string_view Text) {
  const AnsiString K = Key.size() > 64 ? SHA256Digest(Key, false) : AnsiString(Key);
  return HMAC64(K, Text, [](const AnsiString& S) { return SHA256Digest(S, false); });
}

AnsiString SyncMLMD5(std::string_view User, std::string_view Challenge, std::string_view Pass, bool Base) {
  // B depends on the user and password alone; the challenge enters only in the second hash.
  const AnsiString B = Base64::Base64Encode(StrMD5(AnsiString(User) + ":" + AnsiString(Pass), false));
  const AnsiString Raw = StrMD5(B + ":" + AnsiString(Challenge), false);
  return Base ? Base64::Base64Encode(Raw) : Raw;
}

AnsiString H(std::string_view Value) { return StrMD5(Value, false); }

AnsiString KD(std::string_view Key, std::string_view Value) { return H(AnsiString(Key) + ":" + AnsiString(Value)); }

AnsiString DigestMD5(std::string_view pass, std::string_view user, std::string_view realm, std::string_view nonce,
                     std::string_view cnonce, std::string_view nc, std::string_view qop, std::string_view digesturi,
                     std::string_view algorithm, std::string_view method, std::string_view body) {
  const AnsiString UserRealmPass = AnsiString(user) + ":" + AnsiString(realm) + ":" + AnsiString(pass);
  AnsiString A1;
  // The session form puts the 16 raw bytes of the first hash into A1, not their hex digits,
  // whereas HA1 and HA2 below go into the final hash as hex text.
  if (rtl::LowerCase(AnsiString(algorithm)) == "md5-sess")
    A1 = H(UserRealmPass) + ":" + AnsiString(nonce) + ":" + AnsiString(cnonce);
  else
    A1 = UserRealmPass;
  AnsiString A2 = AnsiString(method) + ":" + AnsiString(digesturi);
  if (rtl::LowerCase(AnsiString(qop)) == "auth-int") A2 += ":" + Numbers::HexStr(H(body), false);
  const AnsiString HA1 = Numbers::HexStr(H(A1), false);
  const AnsiString HA2 = Numbers::HexStr(H(A2), false);
  // qop enters the hash as the caller wrote it, although the test above ignores case, so its
  // spelling here must match what the other side hashes. Without qop, nc is left out, and cnonce
  // matters only through a session A1.
  if (!qop.empty())
    return Numbers::HexStr(KD(HA1, AnsiString(nonce) + ":" + AnsiString(nc) + ":" + AnsiString(cnonce) + ":" +
                                       AnsiString(qop) + ":" + HA2),
                           false);
  return Numbers::HexStr(KD(HA1, AnsiString(nonce) + ":" + HA2), false);
}

}  // namespace MD5Unit
