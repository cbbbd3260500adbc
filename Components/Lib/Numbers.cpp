/*
 * Converts between numbers and text, falling back to a default or a partial value on malformed
 * text, and supplies small arithmetic helpers and the callbacks for fixed-size heaps. The integer
 * parsers are thin wrappers over one scanner, ReadInteger, whose 64-bit pattern they narrow or
 * reinterpret. Hexadecimal output indexes a digit table directly, while decimal output is left to
 * the run time and SafeFormat. Powers and sums are computed on unsigned types, where wrapping is
 * defined, and cast back at the end. Nothing is remembered between calls.
 */
#include "Components/Lib/Numbers.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "Components/Lib/StringUnit.h"

namespace Numbers {

namespace {

// The process's decimal separator.
constexpr char kDecimalSeparator = '.';

// The callers treat the -1 differently: ReadInteger stops there, HexToDec counts the byte as 0 and
// IsNumber rejects the text.
int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// The run-time `Val` rule for an integer of 32 or 64 bits, without its error
// position: returns the two's complement bit pattern of the value of the
// digits read before the first bad or overflowing byte.
uint64_t ReadInteger(std::string_view S, bool Wide) {
  size_t i = 0;
  const size_t n = S.size();
  while (i < n && S[i] == ' ') ++i;
  bool Negative = false;
  if (i < n && (S[i] == '+' || S[i] == '-')) {
    Negative = S[i] == '-';
    ++i;
  }
  bool Hex = false;
  // The prefix comes after the sign, so "-$10" gives -16. "0x" needs two bytes, hence the i + 1 <
  // n test; a lone "0" stays decimal.
  if (i < n && (S[i] == '$' || S[i] == 'x' || S[i] == 'X')) {
    Hex = true;
    ++i;
  } else if (i + 1 < n && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
    Hex = true;
    i += 2;
  }
  // Limit is the largest magnitude accepted. A negative decimal gets one more than a positive one,
  // so "-2147483648" is read in full. Hexadecimal may fill every bit, which is how "$FFFFFFFF"
  // becomes -1 in Val32.
  uint64_t Limit;
  if (Hex)
    Limit = Wide ? std::numeric_limits<uint64_t>::max() : std::numeric_limits<uint32_t>::max();
  else if (Negative)
    Limit = Wide ? uint64_t(1) << 63 : uint64_t(1) << 31;
  else
    Limit = Wide ? uint64_t(std::numeric_limits<int64_t>::max()) : uint64_t(std::numeric_limits<int32_t>::max());
  const uint64_t Base = Hex ? 16 : 10;
  uint64_t Acc = 0;
  for (; i < n; ++i) {
    const int d = Hex ? HexDigit(S[i]) : (S[i] >= '0' && S[i] <= '9' ? S[i] - '0' : -1);
    if (d < 0) break;
    // Tests for overflow before multiplying, so Acc itself never wraps. With Limit 2147483647 and
    // Acc 214748364, a 7 passes because 2147483640 / 10 is 214748364, but an 8 gives 214748363 and
    // ends the scan with Acc unchanged.
    if (Acc > (Limit - static_cast<uint64_t>(d)) / Base) break;
    Acc = Acc * Base + static_cast<uint64_t>(d);
  }
  // Negating as unsigned also works for the magnitude 2^63, which has no positive int64_t
  // counterpart.
  return Negative ? 0 - Acc : Acc;
}

int32_t Val32(std::string_view S) { return static_cast<int32_t>(static_cast<uint32_t>(ReadInteger(S, false))); }
int64_t Val64(std::string_view S) { return static_cast<int64_t>(ReadInteger(S, true)); }

// Copying bytes lets the callbacks take untyped pointers without relying on their alignment.
int64_t Load64(const void* P) {
  int64_t V;
  std::memcpy(&V, P, sizeof V);
  return V;
}

void Store64(void* P, int64_t V) { std::memcpy(P, &V, sizeof V); }

}  // namespace

// ---- Text to number ---------------------------------------------------------

int32_t StrToNum(std::string_view S, bool Unsigned) {
  // The 64-bit limit applies before the cut to 32 bits: "4294967296" is read whole and gives 0,
  // while Val32 stops before the last digit and gives 429496729.
  if (Unsigned) return static_cast<int32_t>(static_cast<uint32_t>(ReadInteger(S, true)));
  return Val32(S);
}

int32_t StrToNumNative(std::string_view S, bool Unsigned) { return StrToNum(S, Unsigned); }

int64_t StrToNum64(std::string_view S) { return Val64(S); }

int32_t StrToInteger(std::string_view S) { return S.empty() ? 0 : Val32(S); }

int32_t StrToLongint(std::string_view S) { return S.empty() ? 0 : Val32(S); }

int64_t StrToInt64(std::string_view S) { return S.empty() ? 0 : Val64(S); }

double StrToReal(std::string_view S) {
  if (S.empty()) return 0;
  try {
    // The separators are rewritten in a copy because S is a read-only view. "1,234.5" turns into
    // "1.234.5", which is no number, so the default 0 comes back.
    rtl::AnsiString Text(S);
    for (char& C : Text)
      if (C == '.' || C == ',') C = kDecimalSeparator;
    return rtl::StrToFloatDef(Text, 0);
  } catch (...) {
    return 0;
  }
}

uint32_t HexToDec(std::string_view Value) {
  uint32_t Result = 0;
  for (char C : Value) {
    const int d = HexDigit(C);
    // A bad byte still shifts the earlier digits: "1G" gives 1 * 16 + 0 = 16. Beyond eight digits,
    // only the last eight affect the result.
    Result = Result * 16u + static_cast<uint32_t>(d < 0 ? 0 : d);
  }
  return Result;
}

rtl::AnsiString StrHex(std::string_view Hex, int Pad) {
  rtl::AnsiString Result;
  if (Pad < 1) return Result;
  const size_t Width = static_cast<size_t>(Pad);
  // Integer division drops a short rest: "4142F" with Pad 2 makes two groups, 0x41 and 0x42,
  // giving "AB".
  const size_t Groups = Hex.size() / Width;
  Result.reserve(Groups);
  for (size_t g = 0; g < Groups; ++g)
    Result += static_cast<char>(static_cast<uint8_t>(HexToDec(Hex.substr(g * Width, Width))));
  return Result;
}

// ---- Number to text ---------------------------------------------------------

rtl::AnsiString DecToHex(uint32_t Value, bool Strip) {
  // Eight places suffice for 32 bits at four bits per digit. Digits arrive lowest first and are
  // read back in reverse: 0xABC is stored as C, B, A, and its odd length adds a zero, giving
  // "0ABC". The do-while makes 0 produce one digit.
  char Buf[8];
  size_t Len = 0;
  do {
    Buf[Len++] = HexTable[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  rtl::AnsiString Result;
  if (!Strip && (Len & 1)) Result += '0';
  while (Len > 0) Result += Buf[--Len];
  return Result;
}

rtl::AnsiString DecToHex8(int32_t L) {
  rtl::AnsiString Result(8, '0');
  uint32_t V = static_cast<uint32_t>(L);
  for (int i = 7; i >= 0; --i, V >>= 4) Result[static_cast<size_t>(i)] = HexTable[V & 0xF];
  return Result;
}

rtl::AnsiString DecToHexAligned(uint64_t Value) {
  const size_t Width = Value <= 0xFFFFu ? 4 : Value <= 0xFFFFFFFFu ? 8 : 16;
  rtl::AnsiString Result(Width, '0');
  for (size_t i = Width; i > 0; --i, Value >>= 4) Result[i - 1] = HexTable[Value & 0xF];
  return Result;
}

rtl::AnsiString HexStr(std::string_view Value, bool Upper) {
  static constexpr std::string_view Lower = "0123456789abcdef";
  const std::string_view Table = Upper ? HexTable : Lower;
  rtl::AnsiString Result;
  Result.reserve(Value.size() * 2);
  for (char C : Value) {
    const auto B = static_cast<uint8_t>(C);
    Result += Table[B >> 4];
    Result += Table[B & 0xF];
  }
  return Result;
}

rtl::AnsiString RoundReal(double R, int Digits) {
  if (Digits < 1) return rtl::IntToStr(rtl::Round(R));
  // The format is built here, never taken from outside.
  return StringUnit::SafeFormat("%." + rtl::IntToStr(Digits) + "f", {R});
}

rtl::AnsiString FormatGBNumber(int64_t L, bool ReturnByteCount) {
  const double D = static_cast<double>(L);
  // Each threshold is half of the larger unit, tested from the largest down. The comparison is
  // strict, so 536870912 gives "512.00 MB" and one more byte gives "0.50 GB".
  if (L > 536870912) return RoundReal(D / 1073741824.0, 2) + " GB";
  if (L > 524288) return RoundReal(D / 1048576.0, 2) + " MB";
  if (ReturnByteCount && L < 513) return rtl::IntToStr(L) + " B";
  return RoundReal(D / 1024.0, 0) + " kB";
}

// ---- Arithmetic and bits ----------------------------------------------------

int32_t PowerNumber(int32_t Number, int32_t Root) {
  // Unsigned multiplication keeps the same low 32 bits as signed, so negative bases work: -2 with
  // Root 3 goes 1, -2, 4, -8 after the cast.
  uint32_t Result = 1;
  for (int32_t i = 0; i < Root; ++i) Result *= static_cast<uint32_t>(Number);
  return static_cast<int32_t>(Result);
}

// The names refer to the bound, not to the result: MaxValue(7, 5) is 5, and MinValue(3, 5) is 5.
int32_t MaxValue(int32_t Value, int32_t Max) { return Value > Max ? Max : Value; }
int64_t MaxValue(int64_t Value, int64_t Max) { return Value > Max ? Max : Value; }
int64_t MaxValue64(int64_t Value, int64_t Max) { return Value > Max ? Max : Value; }
int32_t MinValue(int32_t Value, int32_t Min) { return Value < Min ? Min : Value; }

bool IsNumber(std::string_view Str, bool Hex) {
  if (Str.empty()) return false;
  for (size_t i = 0; i < Str.size(); ++i) {
    const char C = Str[i];
    // Prefixes and leading spaces are not accepted here, so "$1F" fails even with Hex, although
    // StrToNum reads it as 31.
    if (i == 0 && (C == '+' || C == '-')) continue;
    if (C >= '0' && C <= '9') continue;
    if (Hex && HexDigit(C) >= 0) continue;
    return false;
  }
  return true;
}

// ---- Comparators and accumulators -------------------------------------------

int ExtendedComparator(const void* A, const void* B) {
  Extended X, Y;
  std::memcpy(&X, A, sizeof X);
  std::memcpy(&Y, B, sizeof Y);
  // Two infinities of the same sign also compare equal, since their difference is a NaN and fails
  // both tests.
  const Extended D = X - Y;
  return D > 0 ? 1 : D < 0 ? -1 : 0;
}

int Int64Comparator(const void* A, const void* B) {
  // Compared directly: a difference could overflow at the ends of the range.
  const int64_t X = Load64(A), Y = Load64(B);
  return X > Y ? 1 : X < Y ? -1 : 0;
}

// Given to TFixedHeap, this order makes the heap keep the smallest values instead of the largest.
int Int64ReverseComparator(const void* A, const void* B) { return -Int64Comparator(A, B); }

void IntSum(void* Sum, const void* B) {
  Store64(Sum, static_cast<int64_t>(static_cast<uint64_t>(Load64(Sum)) + static_cast<uint64_t>(Load64(B))));
}

void IntSquareSum(void* Sum, const void* B) {
  // Squaring the unsigned pattern gives the right low 64 bits for negative values too: -3 adds 9.
  const auto V = static_cast<uint64_t>(Load64(B));
  Store64(Sum, static_cast<int64_t>(static_cast<uint64_t>(Load64(Sum)) + V * V));
}

}  // namespace Numbers
