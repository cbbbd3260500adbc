#pragma once
// Run-time layer: the system code page and the system locale's comparison.
// The system code page is Windows-1252; every conversion between it, UTF-8
// and UTF-16 goes through this module so that it can change in one place.

#include <string>
#include <string_view>

namespace rtl {

/// The system code page number (1252).
int SystemCodePage();

/// System code page to UTF-8. Bytes that Windows-1252 leaves undefined (81,
/// 8D, 8F, 90, 9D) map to the C1 control of the same value, so nothing is lost.
std::string AnsiToUTF8(std::string_view S);
/// UTF-8 to the system code page; characters it cannot hold, and bytes that
/// are not valid UTF-8, become '?'.
std::string UTF8ToAnsi(std::string_view S);
/// System code page to UTF-16 and back ('?' for what the code page lacks).
std::u16string AnsiToWide(std::string_view S);
std::string WideToAnsi(std::u16string_view S);

/// UTF-16 to UTF-8: surrogate pairs become four-byte sequences; a lone
/// surrogate becomes U+FFFD.
std::string UTF8Encode(std::u16string_view S);
/// UTF-8 to UTF-16: four-byte sequences become surrogate pairs; every byte
/// that does not start a well-formed sequence becomes U+FFFD.
std::u16string UTF8Decode(std::string_view S);

/// Unicode simple case mapping of one UTF-16 text (the system's lower- and
/// upper-casing of wide strings).
std::u16string WideLowerCase(std::u16string_view S);
std::u16string WideUpperCase(std::u16string_view S);

/// Case mapping in the system code page (Windows-1252 letters, accented ones
/// included).
std::string AnsiUpperCase(std::string_view S);
std::string AnsiLowerCase(std::string_view S);

/// The system locale's case-insensitive comparison: both texts are folded
/// with the Windows-1252 case mapping, then compared by the folded bytes.
/// Returns <0, 0 or >0.
int AnsiCompareText(std::string_view A, std::string_view B);
bool AnsiSameText(std::string_view A, std::string_view B);
/// The locale's case-sensitive comparison (bytewise in this system).
int AnsiCompareStr(std::string_view A, std::string_view B);

}  // namespace rtl
