#pragma once
// Base64: the RFC 4648 alphabet with "=" padding, MIME lines of 72
// characters, whole files encoded for mail attachments, and decoding of the
// uuencode alphabet. Everything works on 8-bit strings holding binary data.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace Base64 {

/// The 64 characters of the alphabet followed by the pad "=" (value 64).
inline constexpr std::string_view TableBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

/// Value in the reverse tables for a character outside the alphabet.
inline constexpr uint8_t kNotInAlphabet = 64;
/// First character the reverse tables cover (entry 0 is "!", entry 95 is
/// code 128).
inline constexpr int kReTableFirst = 33;
inline constexpr int kReTableSize = 96;

/// Characters 33..128 to their 6-bit value in the standard alphabet; 64 for
/// anything else ("=" included).
extern const std::array<uint8_t, kReTableSize> ReTablebase64;
/// Characters 33..128 to their uuencode value: "!" .. "_" give 1..63, the
/// grave accent gives 0, everything else 64 (the blank is not accepted).
extern const std::array<uint8_t, kReTableSize> ReTableUU;

/// Length of one MIME line of Base64 text, and the input bytes it holds.
inline constexpr int kLineLength = 72;
inline constexpr int kLineInputBytes = 54;
/// Bytes read from a file per piece by `Base64EncodeFile` (40 lines).
inline constexpr int kFilePieceSize = 2160;
/// Entries of 40 lines kept in memory before `Base64EncodeFile` writes.
inline constexpr int kFileEntriesPerWrite = 22;

/// Standard Base64 of Value with "=" padding and no line breaks; empty for
/// empty input.
std::string Base64Encode(std::string_view Value);

/// The encoding of Value, as Base64Encode gives it, written to Out, which
/// has room for (Value.size() + 2) / 3 * 4 characters (32 characters at a
/// time with AVX2 where the processor has it); the characters written.
size_t Base64EncodeTo(std::string_view Value, char* Out);

/// Decodes Value with `ReTablebase64` (or `ReTableUU` when Uuencode is set).
/// Every character outside the alphabet (line breaks, blanks, "=", bytes of
/// 128 and above) is skipped. Groups of four characters give three bytes; at
/// the end three leftover characters give two bytes, two give one, and a
/// single one is dropped. Never fails.
std::string Base64Decode(std::string_view Value, bool Uuencode = false);

/// Cuts Source into full lines of 72 characters joined by CR LF (no break
/// after the last) into Result, and puts the final incomplete piece (0 to 71
/// characters, possibly all of Source) into Rest.
void Base64PadString(std::string_view Source, std::string& Rest, std::string& Result);

/// `Base64Encode`, then cut into lines of 72 characters each followed by
/// CR LF, the last (shorter) line too. Empty for empty input.
std::string Base64EncodeBlock(std::string_view Value);

/// Encodes the whole file FileName (a UTF-8 path when UTF8 is set, else one
/// in the system code page) as lines of exactly 72 characters, each ending
/// with CR LF, the last line shorter; an empty file gives no lines.
/// When sOutputStr is not null it receives the text and F is not used;
/// otherwise the text is written to the open file F in batches of at most
/// 22 x 40 lines, so files of any size use little memory.
/// Returns false when the file cannot be opened (nothing is written), when a
/// write to F fails, or when reading fails (then "Base64 Exception  " + the
/// file name + " " + the reason goes to the error log). The input file is
/// closed in every case.
bool Base64EncodeFile(std::FILE* F, std::string_view FileName, std::string* sOutputStr,
                      bool UTF8);

}  // namespace Base64
