/*
 * Provides byte-string helpers with 1-based positions, conversions between text and numbers, and a
 * Format driven by run-time argument types. The two Val parsers report through Code, which is 0 on
 * success; the StrTo functions turn a nonzero Code into an exception or a default. FloatToStr,
 * FloatToStrFixed and Format share the same private float formatters, so a change to one of those
 * shows up in both direct conversions and patterns. No state is kept between calls.
 */
#include "platform/rtl/SysUtils.h"

#include <cerrno>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace rtl {

namespace {

// Folding touches ASCII letters only and ignores the locale, so the bytes of multi-byte characters
// pass through unchanged.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Control characters and the zero byte count as blank too. The cast keeps bytes of 128 and up from
// turning negative, and so blank, where char is signed.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

AnsiString Copy(std::string_view S, int64_t Index, int64_t Count) {
  // An Index below 1 moves to 1 without shortening Count: Copy("hello", 0, 2) gives "he".
  if (Index < 1) Index = 1;
  const auto len = static_cast<int64_t>(S.size());
  if (Index > len || Count <= 0) return {};
  // Compares Count with what is left instead of adding it to Index, so a huge Count cannot
  // overflow. Copy("hello", 4, 10) has 2 bytes left and gives "lo".
  if (Count > len - Index + 1) Count = len - Index + 1;
  return AnsiString(S.substr(static_cast<size_t>(Index - 1), static_cast<size_t>(Count)));
}

void Delete(AnsiString& S, int64_t Index, int64_t Count) {
  const auto len = static_cast<int64_t>(S.size());
  // Unlike Copy, an Index below 1 is not moved to 1: nothing is deleted.
  if (Index < 1 || Index > len || Count <= 0) return;
  if (Count > len - Index + 1) Count = len - Index + 1;
  S.erase(static_cast<size_t>(Index - 1), static_cast<size_t>(Count));
}

void Insert(std::string_view Sub, AnsiString& S, int64_t Index) {
  if (Index < 1) Index = 1;
  // An Index past the end appends.
  if (Index > static_cast<int64_t>(S.size()) + 1) Index = static_cast<int64_t>(S.size()) + 1;
  S.insert(static_cast<size_t>(Index - 1), Sub);
}

int64_t Pos(std::string_view Sub, std::string_view S, int64_t Offset) {
  // An empty Sub is never found, although find itself would match it at once.
  if (Sub.empty() || Offset < 1 || Offset > static_cast<int64_t>(S.size())) return 0;
  // The result counts from the start of S, not from Offset: Pos("a", "banana", 3) is 4.
  const auto p = S.find(Sub, static_cast<size_t>(Offset - 1));
  return p == std::string_view::npos ? 0 : static_cast<int64_t>(p) + 1;
}

AnsiString StringOfChar(char Ch, int64_t Count) {
  return Count > 0 ? AnsiString(static_cast<size_t>(Count), Ch) : AnsiString();
}

AnsiString Trim(std::string_view S) {
  size_t b = 0, e = S.size();
  while (b < e && IsBlank(S[b])) ++b;
  while (e > b && IsBlank(S[e - 1])) --e;
  return AnsiString(S.substr(b, e - b));
}

AnsiString TrimLeft(std::string_view S) {
  size_t b = 0;
  while (b < S.size() && IsBlank(S[b])) ++b;
  return AnsiString(S.substr(b));
}

AnsiString TrimRight(std::string_view S) {
  size_t e = S.size();
  while (e > 0 && IsBlank(S[e - 1])) --e;
  return AnsiString(S.substr(0, e));
}

AnsiString UpperCase(std::string_view S) {
  AnsiString r(S);
  for (auto& c : r) c = AsciiUpper(c);
  return r;
}

AnsiString LowerCase(std::string_view S) {
  AnsiString r(S);
  for (auto& c : r) c = AsciiLower(c);
  return r;
}

// Compares upper-cased bytes as unsigned values, so '_' (95) sorts after the letters, which fold
// to 65 to 90. When one text is a prefix of the other, the shorter sorts first.
int CompareText(std::string_view A, std::string_view B) {
  const size_t n = std::min(A.size(), B.size());
  for (size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(AsciiUpper(A[i]));
    const auto b = static_cast<unsigned char>(AsciiUpper(B[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

bool SameText(std::string_view A, std::string_view B) {
  return A.size() == B.size() && CompareText(A, B) == 0;
}

int CompareStr(std::string_view A, std::string_view B) {
  const int r = A.compare(B);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

AnsiString IntToStr(int64_t Value) { return std::to_string(Value); }
AnsiString UIntToStr(uint64_t Value) { return std::to_string(Value); }

AnsiString IntToHex(int64_t Value, int Digits) {
  static const char kHex[] = "0123456789ABCDEF";
  // Negative values are written in two's complement, so -1 gives sixteen F digits, which is also
  // the most buf has to hold.
  auto v = static_cast<uint64_t>(Value);
  char buf[16];
  int n = 0;
  // The body runs once even for zero, which gives "0".
  do {
    buf[n++] = kHex[v & 15];
    v >>= 4;
  } while (v != 0);
  if (Digits > 64) Digits = 64;
  AnsiString r;
  // Digits is a minimum: it adds leading zeros but never drops digits.
  for (int i = n; i < Digits; ++i) r += '0';
  while (n > 0) r += buf[--n];
  return r;
}

void Val(std::string_view S, int64_t& Value, int& Code) {
  // Value follows the digits as they are accepted and keeps them on failure: "12x" leaves 12 with
  // Code 3, the 1-based place of the bad character. Leading spaces are skipped, but a trailing one
  // is an error.
  Value = 0;
  size_t i = 0;
  while (i < S.size() && S[i] == ' ') ++i;
  bool neg = false;
  if (i < S.size() && (S[i] == '+' || S[i] == '-')) {
    neg = S[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < S.size() && S[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < S.size() && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // No digits follow the spaces, sign or prefix; Code points just past the end, so an empty text
  // gives 1.
  if (i >= S.size()) {
    Code = static_cast<int>(i) + 1;
    return;
  }
  uint64_t acc = 0;
  // A minus sign allows a magnitude of 2^63, the lowest int64_t. Hex without a sign may fill all
  // 64 bits, so "$FFFFFFFFFFFFFFFF" reads as -1.
  const uint64_t limit = neg ? uint64_t(1) << 63 : (base == 16 ? std::numeric_limits<uint64_t>::max()
                                                               : uint64_t(std::numeric_limits<int64_t>::max()));
  for (; i < S.size(); ++i) {
    const char c = S[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else {
      Code = static_cast<int>(i) + 1;
      return;
    }
    // Tests for overflow before multiplying, as acc could otherwise wrap unnoticed. With the
    // decimal limit 9223372036854775807 and acc 922337203685477580, a next digit 7 passes and 8 is
    // refused.
    if (acc > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      Code = static_cast<int>(i) + 1;
      return;
    }
    acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Negating in unsigned arithmetic lets a magnitude of 2^63 become the lowest int64_t without
    // signed overflow.
    Value = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  }
  Code = 0;
}

void Val(std::string_view S, double& Value, int& Code) {
  Value = 0;
  size_t i = 0;
  while (i < S.size() && S[i] == ' ') ++i;
  const char* first = S.data() + i;
  const char* last = S.data() + S.size();
  if (first < last && *first == '+') ++first;  // from_chars takes no '+'
  if (first >= last) {
    Code = static_cast<int>(S.size()) + 1;
    return;
  }
  double v = 0;
  auto res = std::from_chars(first, last, v, std::chars_format::general);
  if (res.ec == std::errc::invalid_argument) {
    Code = static_cast<int>(first - S.data()) + 1;
    return;
  }
  // A number out of range leaves v at 0, so Value is 0 and the last line reports the failure. With
  // trailing characters, Value keeps the number in front of them.
  Value = v;
  if (res.ptr != last) {
    Code = static_cast<int>(res.ptr - S.data()) + 1;
    return;
  }
  Code = res.ec == std::errc() ? 0 : static_cast<int>(S.size());
}

int64_t StrToInt(std::string_view S) {
  int64_t v;
  int code;
  // Val sets both outputs on every path, so neither needs a starting value here.
  Val(S, v, code);
  if (code != 0) throw EConvertError("'" + AnsiString(S) + "' is not a valid integer value");
  return v;
}

int64_t StrToIntDef(std::string_view S, int64_t Default) {
  int64_t v;
  int code;
  Val(S, v, code);
  return code == 0 ? v : Default;
}

double StrToFloatDef(std::string_view S, double Default) {
  double v;
  int code;
  // Trimmed first because Val takes trailing blanks as an error; StrToIntDef does not trim, so "12
  // " gives its Default.
  Val(Trim(S), v, code);
  return code == 0 ? v : Default;
}

namespace {

// General (shortest-of-fixed-or-scientific) format with Precision significant
// digits, trailing zeros removed; the exponent is written without padding.
AnsiString FormatGeneral(double Value, int Precision) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  // Also catches negative zero, which therefore loses its sign.
  if (Value == 0) return "0";
  char buf[64];
  // One digit before the point plus Precision - 1 after it. Rounding happens here, so the exponent
  // read below is already the final one: 9.9996 with Precision 4 becomes 1.000e+01.
  std::snprintf(buf, sizeof buf, "%.*e", Precision - 1, Value);
  // buf: [-]d.ddddde[+-]xx
  char* e = std::strchr(buf, 'e');
  const int exp = std::atoi(e + 1);
  std::string mant(buf, e);
  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Fixed notation covers exponents from -5 to Precision - 1. With 15 digits, 0.00001 stays fixed,
  // while 0.000001 becomes "1E-6" and 1e15 becomes "1E15".
  if (exp >= Precision || exp < -5) {
    std::string r = sign + digits.substr(0, 1);
    if (digits.size() > 1) r += "." + digits.substr(1);
    r += "E" + std::to_string(exp);
    return r;
  }
  std::string r;
  if (exp < 0) {
    // For 0.00001 exp is -5, so four zeros go between the point and the digit.
    r = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    // Puts back the zeros stripped above: 1500 has digits "15" and exp 3, so two are added.
    r = digits + std::string(static_cast<size_t>(exp + 1 - static_cast<int>(digits.size())), '0');
  } else {
    r = digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  }
  return sign + r;
}

AnsiString FormatFixed(double Value, int Digits) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", Digits, Value);
  // Callers limit Digits to 18, and the largest double has 309 integer digits, so the buffer
  // suffices for them; the fallback covers a failed or cut print.
  if (n < 0 || n >= static_cast<int>(sizeof buf)) return FormatGeneral(Value, 15);
  return AnsiString(buf, static_cast<size_t>(n));
}

AnsiString FormatScientific(double Value, int Precision) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.*E", Precision - 1, Value);
  // run-time form: at least three exponent digits, "E+003"
  std::string s(buf);
  auto e = s.find('E');
  // Skips the 'E' and its sign, so padding goes between sign and digits: "1.5E+05" becomes
  // "1.5E+005".
  std::string exp = s.substr(e + 2);
  while (exp.size() < 3) exp.insert(0, "0");
  return s.substr(0, e + 2) + exp;
}

AnsiString InsertThousands(const AnsiString& Fixed) {
  size_t start = (!Fixed.empty() && Fixed[0] == '-') ? 1 : 0;
  size_t dot = Fixed.find('.');
  if (dot == AnsiString::npos) dot = Fixed.size();
  AnsiString intpart = Fixed.substr(start, dot - start);
  AnsiString out;
  const size_t n = intpart.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes in where the digits still to come are a multiple of three. "-1234567.50" has 7
    // integer digits, so commas fall before i = 1 and i = 4, giving "-1,234,567.50"; the sign is
    // left out of the count.
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += intpart[i];
  }
  return Fixed.substr(0, start) + out + Fixed.substr(dot);
}

}  // namespace

AnsiString FloatToStr(double Value) { return FormatGeneral(Value, 15); }
AnsiString FloatToStrFixed(double Value, int Digits) {
  if (Digits < 0) Digits = 0;
  if (Digits > 18) Digits = 18;
  return FormatFixed(Value, Digits);
}

int64_t Round(double Value) {
  if (!std::isfinite(Value)) return 0;
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  const double r = std::nearbyint(Value);  // default rounding mode: half to even
  // The constant is 2^63 as a double, one above the largest int64_t, hence >= at the top; -2^63
  // itself fits, hence < at the bottom. Casting a value outside this range would be undefined.
  if (r >= 9.2233720368547758e18 || r < -9.2233720368547758e18) return 0;
  return static_cast<int64_t>(r);
}

int64_t Trunc(double Value) {
  if (!std::isfinite(Value) || Value >= 9.2233720368547758e18 || Value < -9.2233720368547758e18) return 0;
  return static_cast<int64_t>(Value);
}

// The sign stays with the fraction: -1.25 gives -0.25.
double Frac(double Value) { return Value - std::trunc(Value); }

// ---- Format ---------------------------------------------------------------

namespace {

// Upper bound for both width and precision, so a pattern cannot ask for unbounded padding.
constexpr int kMaxFormatWidth = 4096;

[[noreturn]] void FormatError(std::string_view Fmt) {
  throw EConvertError("Format '" + AnsiString(Fmt) + "' invalid or incompatible with argument");
}

}  // namespace

// Each round copies literal text up to a percent sign, then reads index, minus, width, precision
// and type in that order. The running index next moves on for each '*' and each type letter, and
// an explicit index resets it for what follows: "%1:s %0:s %s" with "a" and "b" gives "b a b". A
// missing or mismatched argument throws; surplus ones are ignored.
AnsiString Format(std::string_view Fmt, TVarRecs Args) {
  const TVarRec* args = Args.begin();
  const int argc = static_cast<int>(Args.size());
  int next = 0;
  AnsiString out;
  out.reserve(Fmt.size() + 16);
  size_t i = 0;
  auto takeInt = [&]() -> int64_t {
    if (next >= argc) FormatError(Fmt);
    const TVarRec& a = args[next++];
    if (a.VType == TVarRec::Kind::Integer || a.VType == TVarRec::Kind::Int64) return a.VInteger;
    FormatError(Fmt);
  };
  auto readNumber = [&](int64_t& v) -> bool {  // digits or '*'
    if (i < Fmt.size() && Fmt[i] == '*') {
      ++i;
      v = takeInt();
      return true;
    }
    bool any = false;
    v = 0;
    while (i < Fmt.size() && Fmt[i] >= '0' && Fmt[i] <= '9') {
      // Stops growing at seven digits, which prevents overflow and is still far above the cap
      // applied later; the remaining digits are consumed all the same.
      if (v < 1000000) v = v * 10 + (Fmt[i] - '0');
      ++i;
      any = true;
    }
    return any;
  };
  while (i < Fmt.size()) {
    const size_t pct = Fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(Fmt.substr(i));
      break;
    }
    out.append(Fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= Fmt.size()) FormatError(Fmt);
    if (Fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // [index:]
    {
      // Digits here may be an index or a width, and only a following ':' tells which. For "%10d"
      // the position goes back to save and 10 is read again as the width.
      const size_t save = i;
      int64_t idx = 0;
      bool digits = false;
      while (i < Fmt.size() && Fmt[i] >= '0' && Fmt[i] <= '9') {
        if (idx < 1000000) idx = idx * 10 + (Fmt[i] - '0');
        ++i;
        digits = true;
      }
      if (digits && i < Fmt.size() && Fmt[i] == ':') {
        if (idx < 0 || idx >= argc) FormatError(Fmt);
        next = static_cast<int>(idx);
        ++i;
      } else if (i < Fmt.size() && Fmt[i] == ':' && i == save) {
        ++i;  // "%:" keeps the running index
      } else {
        i = save;
      }
    }
    bool left = false;
    if (i < Fmt.size() && Fmt[i] == '-') {
      left = true;
      ++i;
    }
    int64_t width = 0;
    readNumber(width);
    // Only '*' can supply a negative width; -8 then acts like "%-8".
    if (width < 0) {
      left = true;
      width = -width;
    }
    int64_t prec = -1;
    if (i < Fmt.size() && Fmt[i] == '.') {
      ++i;
      // A bare point means precision 0, so "%.f" prints no decimals, while the untouched -1
      // selects the default of the type. A negative precision from '*' counts as absent too.
      if (!readNumber(prec)) prec = 0;
    }
    if (width > kMaxFormatWidth) width = kMaxFormatWidth;
    if (prec > kMaxFormatWidth) prec = kMaxFormatWidth;
    if (i >= Fmt.size()) FormatError(Fmt);
    const char type = AsciiUpper(Fmt[i++]);
    if (next >= argc) FormatError(Fmt);
    const TVarRec& a = args[next++];
    using K = TVarRec::Kind;
    AnsiString piece;
    switch (type) {
      case 'D':
      case 'U': {
        // From here 'U' reads an Integer argument as 32 bits, so -1 prints 4294967295, while an
        // Int64 of -1 uses all 64. 'D' prints a UInt64 without a sign.
        if (a.VType != K::Integer && a.VType != K::Int64 && a.VType != K::UInt64) FormatError(Fmt);
        bool neg = false;
        uint64_t mag;
        if (a.VType == K::UInt64) mag = a.VUInt64;
        else if (type == 'U' && a.VType == K::Integer) mag = static_cast<uint32_t>(a.VInteger);
        else if (type == 'U') mag = static_cast<uint64_t>(a.VInteger);
        else {
          neg = a.VInteger < 0;
          // Unsigned negation also covers the lowest int64_t, whose magnitude has no signed form.
          mag = neg ? 0 - static_cast<uint64_t>(a.VInteger) : static_cast<uint64_t>(a.VInteger);
        }
        AnsiString digits = std::to_string(mag);
        // Precision is a minimum digit count without the sign: "%.4d" of -7 gives "-0007".
        if (prec > static_cast<int64_t>(digits.size())) digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
        piece = (neg ? "-" : "") + digits;
        break;
      }
      case 'X': {
        if (a.VType != K::Integer && a.VType != K::Int64 && a.VType != K::UInt64) FormatError(Fmt);
        // Narrowing an Integer to 32 bits makes -1 print as FFFFFFFF instead of sixteen digits.
        uint64_t v = a.VType == K::UInt64 ? a.VUInt64
                     : a.VType == K::Integer ? static_cast<uint32_t>(a.VInteger)
                                             : static_cast<uint64_t>(a.VInteger);
        piece = IntToHex(static_cast<int64_t>(v), static_cast<int>(prec < 0 ? 0 : prec));
        break;
      }
      case 'E':
      case 'F':
      case 'G':
      case 'N':
      case 'M': {
        double v;
        // Integer arguments are not converted; they throw.
        if (a.VType == K::Extended) v = a.VExtended;
        else FormatError(Fmt);
        if (type == 'E') piece = FormatScientific(v, static_cast<int>(prec < 1 ? 15 : std::min<int64_t>(prec, 18)));
        else if (type == 'G') piece = FormatGeneral(v, static_cast<int>(prec < 1 ? 15 : std::min<int64_t>(prec, 18)));
        else {
          const int d = static_cast<int>(prec < 0 ? 2 : std::min<int64_t>(prec, 18));
          piece = FormatFixed(v, d);
          if (type != 'F' && std::isfinite(v)) piece = InsertThousands(piece);
          if (type == 'M' && std::isfinite(v)) {
            // The dollar sign goes behind the minus: -1234.5 gives "-$1,234.50".
            if (!piece.empty() && piece[0] == '-') piece = "-$" + piece.substr(1);
            else piece = "$" + piece;
          }
        }
        break;
      }
      case 'P': {
        if (a.VType != K::Pointer) FormatError(Fmt);
        piece = IntToHex(static_cast<int64_t>(reinterpret_cast<uintptr_t>(a.VPointer)), 16);
        break;
      }
      case 'S': {
        if (a.VType == K::String) piece = AnsiString(a.VString);
        else if (a.VType == K::Char) piece = AnsiString(1, static_cast<char>(a.VInteger));
        else if (a.VType == K::WideString) {
          // The 8-bit format receives a wide argument as its low bytes;
          // callers that care convert first.
          for (char16_t c : a.VWideString) piece += c < 256 ? static_cast<char>(c) : '?';
        } else FormatError(Fmt);
        // For text, precision is a maximum in bytes and cuts the end.
        if (prec >= 0 && static_cast<int64_t>(piece.size()) > prec) piece.resize(static_cast<size_t>(prec));
        break;
      }
      default:
        FormatError(Fmt);
    }
    // Width is a minimum, so a longer piece is kept whole.
    if (static_cast<int64_t>(piece.size()) < width) {
      const AnsiString pad(static_cast<size_t>(width) - piece.size(), ' ');
      piece = left ? piece + pad : pad + piece;
    }
    out += piece;
  }
  return out;
}

}  // namespace rtl
