#pragma once
// RSAUnit: reads an RSA private key from PEM text into its big numbers, for
// the DKIM signer of the mail engine. Both PEM forms are read: the
// traditional "BEGIN RSA PRIVATE KEY" block (PKCS #1 RSAPrivateKey) and the
// "BEGIN PRIVATE KEY" block (PKCS #8 PrivateKeyInfo holding an RSA key),
// which current key tools write by default. Encrypted keys are refused.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace RSAUnit {

/// A big integer as the key holds it: the content bytes of its DER INTEGER,
/// big-endian two's complement (a leading zero byte keeps a positive
/// number's top bit clear). Empty = unset.
struct TBigNumber {
  std::vector<uint8_t> Bytes;
  bool Empty() const { return Bytes.empty(); }
};

/// An RSA private key: modulus, public and private exponent, the two
/// primes, the two exponents and the coefficient, and the key size.
struct TRSAKey {
  TBigNumber n, e, d, p, q, dp, dq, qp;
  int32_t Bits = 0;
};

/// Longest key text read (PEM or bare Base64); longer texts are refused.
inline constexpr size_t MaxRSAKeyText = 1 << 20;

/// Frees RSA first. The text is FName itself when Str, else the file's
/// content. The Base64 body between the lines holding "BEGIN RSA PRIVATE
/// KEY" and "END RSA PRIVATE KEY" is decoded (failing that, the body of a
/// "BEGIN PRIVATE KEY" block; failing both, the whole text when
/// IgnoreMissingPEM is set) and read as a PKCS #1 RSAPrivateKey (or a PKCS #8
/// PrivateKeyInfo of algorithm rsaEncryption around one): n, e, d, p, q, dp,
/// dq, qp in this order; an item that is missing or not an INTEGER leaves
/// its number and all after it unset. `Bits` := (content bytes of n div 8)
/// * 64. True when n was read; false for a missing file, an empty text, an
/// encrypted key or a text that holds no key.
bool RSALoadPrivateKey(std::string_view FName, TRSAKey& RSA, bool Str, bool IgnoreMissingPEM);

/// Finds Begin_ (ignoring case) from position StartPos (1-based), then the
/// next line feed, then End_ (ignoring case) after it. Result is the trimmed
/// text from that line feed to the last line feed before End_. True when
/// both were found; false with Result empty when Begin_ or End_ is missing
/// (a block without its end line is taken as damaged).
bool GetPEMBlock(std::string_view PEM, std::string_view Begin_, std::string_view End_,
                 std::string& Result, int StartPos = 1);

/// Reads the DER item at position I (1-based) of Buffer: ASNType receives its
/// tag byte, Result its content bytes (tag and length skipped), and I moves
/// past the item. False with Result empty (and I unchanged) when no whole
/// item is there: past the end, a multi-byte tag, an indefinite length, a
/// length of more than four bytes or one beyond the end of Buffer.
bool ASNItemBuffer(int& I, std::string_view Buffer, uint8_t& ASNType, std::string& Result);

/// Overwrites the bytes of the eight numbers with zeros, releases them and
/// zeroes the record. True. (The loader clears its own copies of the key
/// text and its DER form the same way before it returns.)
bool RSAFreeKey(TRSAKey& RSA);

}  // namespace RSAUnit
