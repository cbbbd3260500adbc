#pragma once
// OTPUnit: one-time passwords of the one-time-password system of RFC 2289
// with the MD5 hash.
//
// The authentication code issues a challenge (a seed and a sequence
// number); the client answers with the one-time password derived from the
// account's pass phrase, either as six words of the standard dictionary or
// as 16 hexadecimal digits. `ValidateOTPPassword` recomputes the expected
// value from the stored password and compares the two in constant time.
// A one-time password is 64 bits, held as an 8-byte string.
//
// Nothing here logs, keeps or raises; intermediate copies of the pass
// phrase are wiped before they are released.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace OTPUnit {

/// Number of words of the standard dictionary.
inline constexpr int32_t OTPDictionarySize = 2048;
/// Length of a one-time password in bytes.
inline constexpr size_t OTPLength = 8;
/// Length of the hexadecimal form of a response.
inline constexpr size_t OTPHexLength = 16;
/// The highest sequence number a challenge text may carry (each step is
/// one hash, so this also bounds the work of one check).
inline constexpr int32_t MaxOTPSequence = 999999;

/// The standard dictionary of RFC 2289: 2,048 upper-case words of one to
/// four letters, indexed 0 to 2047.
extern const std::array<std::string_view, OTPDictionarySize> OTPDictionary;

/// The 8-byte one-time password for sequence number Count: the lower-cased
/// seed followed by the pass phrase, hashed Count + 1 times with MD5, each
/// digest folded to 8 bytes (byte i XOR byte i + 8). With a negative Count
/// no hashing takes place and the result is the first 8 bytes of that text
/// (fewer when it is shorter).
std::string OTPMD5String(std::string_view Password, std::string_view Seed, int32_t Count);

/// The 2-bit checksum (0 to 3) of the first 8 bytes of Str: the sum of its
/// 32 two-bit groups modulo 4. Missing bytes count as zero.
int32_t OTPStringChecksum(std::string_view Str);

/// Decodes a response into the 8-byte Result:
/// - exactly 16 characters, all hexadecimal digits (either case): two
///   digits per byte, first byte first; Parity is true;
/// - anything else: six space-separated words (each trimmed and
///   upper-cased; an unknown or missing word counts as index 0), 11 bits
///   each, most significant first: 64 bits of password and a 2-bit
///   checksum; Parity tells whether that checksum agrees.
void OTP6WordToString(std::string_view Word, bool& Parity, std::string& Result);

/// True when the response Word decodes (with an agreeing checksum) to
/// `OTPMD5String(Password, Challenge, Count)`. Compares in constant time.
bool ValidateOTPPassword(std::string_view Word, std::string_view Password, std::string_view Challenge,
                         int32_t Count);
/// The same with the sequence number as the decimal text of a challenge;
/// false when Count is not a decimal number from 0 to `MaxOTPSequence`.
bool ValidateOTPPassword(std::string_view Word, std::string_view Password, std::string_view Challenge,
                         std::string_view Count);

}  // namespace OTPUnit
