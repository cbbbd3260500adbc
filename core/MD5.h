#pragma once
// MD5: the library's message digests and the keyed and challenge-response
// values built from them. MD5 (RFC 1321) and SHA-256 (FIPS 180-4) are made
// here; SHA-1 comes from the platform hash pack. On top of them: HMAC-MD5
// as the CRAM-MD5 response (RFC 2104, RFC 2195), HMAC-SHA256, the SyncML
// MD5 credential, and the "response" value of SASL DIGEST-MD5 and HTTP
// Digest (RFC 2831, RFC 2617). `StrMD5` is the common hash routine of the
// whole library.
//
// All inputs and outputs are 8-bit strings. "Raw" is the digest bytes
// themselves (16 for MD5, 20 for SHA-1, 32 for SHA-256); "hex" is two
// lower-case hexadecimal digits per byte. No routine raises or allocates
// besides its result.
//
// The module's namespace is `MD5Unit` so that it does not meet the many
// locals and fields named MD5.

#include <cstdint>
#include <string>
#include <string_view>

namespace MD5Unit {

using AnsiString = std::string;

// ---- MD5 primitives (RFC 1321) ----------------------------------------------------

struct MD5Context {
  uint32_t State[4];   // A, B, C, D
  uint32_t Count[2];   // message length in bits, low word first
  uint8_t Buffer[64];  // pending input
};

/// Clears the whole context and loads the four standard initial words.
void MD5Init(MD5Context& Context);
/// Appends Length bytes at Input: fills the 64-byte buffer, transforms
/// every full block, keeps the rest. A null Input is taken as no bytes.
void MD5Update(MD5Context& Context, const void* Input, uint32_t Length);
/// RFC 1321 padding (0x80, zeros to 56 mod 64, the 64-bit bit count
/// little-endian), then the 16 digest bytes into Digest; the context is
/// cleared to zeros afterwards.
void MD5Final(MD5Context& Context, uint8_t* Digest);
/// The RFC 1321 block function on one 64-byte Block.
void MD5Transform(uint32_t (&State)[4], const uint8_t* Block);
/// 64 bytes to 16 little-endian words.
void MD5Encode(uint32_t* Output, const uint8_t* Input, uint32_t Length);
/// Words to bytes, little-endian; Length counts the bytes.
void MD5Decode(uint8_t* Output, const uint32_t* Input, uint32_t Length);

// ---- MD5 conveniences -------------------------------------------------------------

/// MD5 of BufSize bytes at Buffer, raw or hex (a BufSize below 1 or a null
/// Buffer hashes no bytes).
AnsiString GetMD5(const void* Buffer, int32_t BufSize, bool Hex);
/// MD5 of Buffer, raw or hex. An empty string gives the MD5 of no bytes.
AnsiString StrMD5(std::string_view Buffer, bool Hex);
/// The 16 digest bytes of Buffer into Digest, without a string: a text
/// shorter than 56 bytes (room for the padding and the bit count in one
/// block) is that one block, transformed once.
void MD5Digest(std::string_view Buffer, uint8_t (&Digest)[16]);

// ---- SHA-256 (FIPS 180-4) ---------------------------------------------------------

struct TSHA256Ctx {
  uint32_t state[8];
  uint64_t length;  // message length in bits (whole blocks compressed)
  uint64_t curlen;  // bytes in buf
  uint8_t buf[64];
};

/// The eight standard initial words, length and count zero.
void SHA256Init(TSHA256Ctx& md);
/// Appends len bytes at buf one at a time; every full 64-byte buffer is
/// compressed and the bit length grows by 512. A len below 1 adds nothing.
void SHA256Update(TSHA256Ctx& md, const void* buf, int64_t len);
/// The standard padding and the 32 raw digest bytes (each state word
/// big-endian).
AnsiString SHA256Final(TSHA256Ctx& md);
/// The FIPS 180-4 compression of md.buf into md.state.
void sha256_compress(TSHA256Ctx& md);
/// SHA-256 of Pass, raw or hex.
AnsiString SHA256Digest(std::string_view Pass, bool Hex);

// ---- SHA-1 ------------------------------------------------------------------------

/// SHA-1 of Pass through the platform's hash object, raw or hex.
AnsiString SHA1Digest(std::string_view Pass, bool Hex);

// ---- Keyed and challenge values ---------------------------------------------------

/// The CRAM-MD5 response: HMAC-MD5 of FChallenge under the key FPassword,
/// as 32 hex digits. A password longer than 64 bytes is replaced by its
/// raw MD5 first.
AnsiString CramMD5(std::string_view FPassword, std::string_view FChallenge);
/// HMAC-SHA256 of Text under Key, 32 raw bytes. A key longer than 64 bytes
/// is replaced by its raw SHA-256 first; one of 64 bytes is used as it is.
AnsiString HMAC_SHA256(std::string_view Key, std::string_view Text);
/// The SyncML MD5 credential: B = Base64 (no line breaks) of the raw MD5 of
/// User + ":" + Pass; the result is the raw MD5 (16 bytes) of
/// B + ":" + Challenge, Base64-encoded (24 characters) when Base is set.
/// Challenge is used as given.
AnsiString SyncMLMD5(std::string_view User, std::string_view Challenge, std::string_view Pass, bool Base);
/// The "response" value of SASL DIGEST-MD5 (RFC 2831) and HTTP Digest
/// (RFC 2617) as 32 lower-case hex digits. algorithm "md5-sess" (any case)
/// gives the session A1; qop "auth-int" (any case) hashes body into A2
/// (an empty body hashes no bytes); an empty qop gives the RFC 2069 form.
/// No authorisation id enters A1.
AnsiString DigestMD5(std::string_view pass, std::string_view user, std::string_view realm, std::string_view nonce,
                     std::string_view cnonce, std::string_view nc, std::string_view qop, std::string_view digesturi,
                     std::string_view algorithm, std::string_view method, std::string_view body);
/// Raw MD5 of Value.
AnsiString H(std::string_view Value);
/// H(Key + ":" + Value).
AnsiString KD(std::string_view Key, std::string_view Value);

}  // namespace MD5Unit
