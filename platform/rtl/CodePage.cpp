/*
 * Converts text between Windows-1252, UTF-8 and UTF-16, and folds case or compares in the
 * single-byte and wide forms. The conversions work one character at a time: a helper turns the
 * source into a code point and another writes it in the target encoding. Input that is malformed
 * or has no counterpart becomes a replacement, '?' in single-byte output and U+FFFD in Unicode
 * output, so no conversion reports an error. The one shared state is the locale for wide case
 * mapping, created on first use.
 */
#include "platform/rtl/CodePage.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace rtl {

namespace {

// Windows-1252 bytes 80..9F; 0 marks the five undefined positions, which map
// to the C1 control of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Outside 80..9F a byte equals its code point. Byte 80 gives U+20AC from the table, while 81 has a
// 0 there and stays U+0081.
char16_t AnsiCharToWide(unsigned char c) {
  if (c >= 0x80 && c <= 0x9F) {
    const char16_t w = kCp1252High[c - 0x80];
    return w ? w : c;
  }
  return c;
}

// Returns the byte, or -1 when the code page has none. Code points 80..9F must go through the
// table: U+0081 maps to byte 81, but U+0080 gives -1 because that byte already means U+20AC.
int WideCharToAnsi(char32_t w) {
  if (w < 0x80 || (w >= 0xA0 && w <= 0xFF)) return static_cast<int>(w);
  for (int i = 0; i < 32; ++i) {
    const char16_t m = kCp1252High[i];
    if ((m && m == w) || (!m && w == static_cast<char32_t>(0x80 + i))) return 0x80 + i;
  }
  return -1;
}

// Expects a code point up to 10FFFF and does not check for surrogates, so callers replace those
// first. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one well-formed UTF-8 sequence at S[i]; returns its length, or 0
// when the bytes there are not a well-formed sequence.
size_t DecodeOne(std::string_view S, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(S[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  // Bounds for the second byte, narrowed after four lead bytes: E0 and F0 raise the lower one to
  // refuse overlong forms, ED lowers the upper one to refuse surrogates, and F4 lowers it to stay
  // within 10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, cp = b0 & 0x1F;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > S.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(S[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

// The wide-character case functions need a Unicode-aware locale; C.UTF-8 is
// present on every glibc system and does not depend on the user's settings.
locale_t UnicodeLocale() {
  // Created once and kept for the life of the process. If newlocale fails this is null, and the
  // wide case functions then change ASCII letters only.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

unsigned char AnsiFoldUpper(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  // F7 is the division sign, not a letter. The range starts after DF (ß), which has no capital in
  // this code page.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<unsigned char>(c - 32);
  if (c == 0x9A || c == 0x9C || c == 0x9E) return static_cast<unsigned char>(c - 16);  // š œ ž
  // Subtracting 32 would give DF, which is ß, so this letter needs its own line.
  if (c == 0xFF) return 0x9F;                                                          // ÿ
  return c;
}

unsigned char AnsiFoldLower(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<unsigned char>(c + 32);
  if (c == 0x8A || c == 0x8C || c == 0x8E) return static_cast<unsigned char>(c + 16);  // Š Œ Ž
  if (c == 0x9F) return 0xFF;                                                          // Ÿ
  return c;
}

}  // namespace

int SystemCodePage() { return 1252; }

std::string AnsiToUTF8(std::string_view S) {
  std::string out;
  out.reserve(S.size() + S.size() / 4);
  for (unsigned char c : S) AppendUTF8(out, AnsiCharToWide(c));
  return out;
}

std::string UTF8ToAnsi(std::string_view S) {
  std::string out;
  out.reserve(S.size());
  for (size_t i = 0; i < S.size();) {
    char32_t cp;
    const size_t n = DecodeOne(S, i, cp);
    // Only one byte is skipped, so a valid character right after a bad byte is still read. A text
    // cut off after E2 82 ends in two question marks.
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    const int a = WideCharToAnsi(cp);
    out += a < 0 ? '?' : static_cast<char>(a);
    i += n;
  }
  return out;
}

std::u16string AnsiToWide(std::string_view S) {
  std::u16string out;
  out.reserve(S.size());
  for (unsigned char c : S) out += AnsiCharToWide(c);
  return out;
}

std::string WideToAnsi(std::u16string_view S) {
  std::string out;
  out.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    const char16_t w = S[i];
    // Steps over the low half of a pair while w keeps the high half, so the whole pair yields a
    // single '?'.
    if (w >= 0xD800 && w <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] <= 0xDFFF) ++i;
    const int a = (w >= 0xD800 && w <= 0xDFFF) ? -1 : WideCharToAnsi(w);
    out += a < 0 ? '?' : static_cast<char>(a);
  }
  return out;
}

std::string UTF8Encode(std::u16string_view S) {
  std::string out;
  out.reserve(S.size() * 3 / 2);
  for (size_t i = 0; i < S.size(); ++i) {
    char32_t w = S[i];
    if (w >= 0xD800 && w <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 10000 + F400 + 200 = 1F600 (hex).
      w = 0x10000 + ((w - 0xD800) << 10) + (S[i + 1] - 0xDC00);
      ++i;
    } else if (w >= 0xD800 && w <= 0xDFFF) {
      w = 0xFFFD;
    }
    AppendUTF8(out, w);
  }
  return out;
}

std::u16string UTF8Decode(std::string_view S) {
  std::u16string out;
  out.reserve(S.size());
  for (size_t i = 0; i < S.size();) {
    char32_t cp;
    const size_t n = DecodeOne(S, i, cp);
    if (n == 0) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // The reverse split: 1F600 less 10000 is F600, whose top bits give D83D and low ten bits
      // DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

std::u16string WideLowerCase(std::u16string_view S) {
  std::u16string out(S);
  locale_t loc = UnicodeLocale();
  for (auto& c : out) {
    // Halves of a pair cannot be mapped alone, so characters beyond U+FFFF keep their case.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x80) c = (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
    else if (loc) {
      const wint_t r = towlower_l(c, loc);
      // A result that does not fit one unit is dropped, so the text keeps its length.
      if (r <= 0xFFFF) c = static_cast<char16_t>(r);
    }
  }
  return out;
}

std::u16string WideUpperCase(std::u16string_view S) {
  std::u16string out(S);
  locale_t loc = UnicodeLocale();
  for (auto& c : out) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x80) c = (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
    else if (loc) {
      const wint_t r = towupper_l(c, loc);
      if (r <= 0xFFFF) c = static_cast<char16_t>(r);
    }
  }
  return out;
}

std::string AnsiUpperCase(std::string_view S) {
  std::string out(S);
  for (auto& c : out) c = static_cast<char>(AnsiFoldUpper(static_cast<unsigned char>(c)));
  return out;
}

std::string AnsiLowerCase(std::string_view S) {
  std::string out(S);
  for (auto& c : out) c = static_cast<char>(AnsiFoldLower(static_cast<unsigned char>(c)));
  return out;
}

// Orders by the byte values of the upper-case forms, not by dictionary rules: "a" sorts before "_"
// because it counts as 41 against 5F. When one text begins the other, the shorter comes first.
int AnsiCompareText(std::string_view A, std::string_view B) {
  const size_t n = std::min(A.size(), B.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = AnsiFoldUpper(static_cast<unsigned char>(A[i]));
    const unsigned char b = AnsiFoldUpper(static_cast<unsigned char>(B[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

bool AnsiSameText(std::string_view A, std::string_view B) {
  // Folding maps one byte to one byte, so texts of different length cannot be equal.
  return A.size() == B.size() && AnsiCompareText(A, B) == 0;
}

int AnsiCompareStr(std::string_view A, std::string_view B) {
  // compare promises only the sign of its result, so it is reduced to -1, 0 or 1.
  const int r = A.compare(B);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace rtl
