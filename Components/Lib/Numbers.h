#pragma once
// Conversions between numbers and text that never raise on bad input,
// hexadecimal conversions for byte strings, byte-order and bit-rotation
// primitives of the digest code, a human-readable size formatter, and small
// boxed values and comparators.
//
// Parsing follows the run-time `Val` rule: leading spaces are skipped, an
// optional "+" or "-" is taken, then decimal digits, or hexadecimal digits
// after "$", "x" or "0x". Reading stops at the first byte that is not a
// digit, or at the digit that would overflow the result's range; the result
// is the value of the digits read before it (0 when there were none).

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace Numbers {

/// The extended-precision value of the comparators: on 64-bit targets the
/// run time's extended type is the 8-byte double.
using Extended = double;

/// The hexadecimal digit table.
inline constexpr std::string_view HexTable = "0123456789ABCDEF";

// ---- Text to number (none raises) ------------------------------------------

/// 32-bit `Val` of S (hexadecimal up to $FFFFFFFF wraps to negative). With
/// Unsigned the text is read as a 64-bit value and its low 32 bits are
/// returned ("4294967295" gives all bits set, i.e. -1 as signed).
int32_t StrToNum(std::string_view S, bool Unsigned = false);
/// Native integer (32-bit, as the stored formats expect): same as `StrToNum`.
int32_t StrToNumNative(std::string_view S, bool Unsigned = false);
/// 64-bit `Val` of S (hexadecimal up to $FFFFFFFFFFFFFFFF wraps to negative).
int64_t StrToNum64(std::string_view S);
/// Empty text gives 0, otherwise the 32-bit `Val`.
int32_t StrToInteger(std::string_view S);
int32_t StrToLongint(std::string_view S);
/// Empty text gives 0, otherwise the 64-bit `Val`.
int64_t StrToInt64(std::string_view S);
/// Every "." and "," is taken as the decimal separator, so "1.5" and "1,5"
/// both give 1.5; blanks at either end are ignored. Any text that is not a
/// whole number in that form (empty, "x", "1,234.5") gives 0.
double StrToReal(std::string_view S);
/// Each byte from the left adds its digit value (0-9, a-f, A-F; any other
/// byte counts as 0) to the result times 16; overflow wraps. Empty gives 0.
uint32_t HexToDec(std::string_view Value);
/// Cuts Hex into Length div Pad groups of Pad bytes (a shorter rest is
/// ignored); each group becomes one byte, the low 8 bits of its `HexToDec`.
/// Pad below 1 gives an empty result.
rtl::AnsiString StrHex(std::string_view Hex, int Pad = 2);

// ---- Number to text ---------------------------------------------------------

/// Upper-case hexadecimal without leading zeros (0 gives "0"); unless Strip,
/// a text of odd length gets one leading "0" so that whole bytes show.
rtl::AnsiString DecToHex(uint32_t Value, bool Strip = false);
/// Upper-case hexadecimal zero-filled to exactly 8 digits.
rtl::AnsiString DecToHex8(int32_t L);
/// Upper-case, zero-filled hexadecimal: 4 digits up to 65535, 8 digits when
/// Value fits in 32 bits, else 16 digits. No formatting call.
rtl::AnsiString DecToHexAligned(uint64_t Value);
/// Two hexadecimal digits per byte of Value, upper- or lower-case.
rtl::AnsiString HexStr(std::string_view Value, bool Upper = true);
/// Digits below 1: R rounded to the nearest integer (halves to even) as
/// decimal text; otherwise R in fixed notation with Digits decimals ("%.Nf",
/// precision capped by the formatter). Never raises.
rtl::AnsiString RoundReal(double R, int Digits);
/// A byte count for people: above 512 MB as GB with 2 decimals ("0.50 GB"),
/// above 512 kB as MB with 2 decimals ("512.00 MB"), with ReturnByteCount
/// and below 513 (or negative) as bytes ("512 B"), otherwise as whole kB
/// rounded half to even ("0 kB" for 512).
rtl::AnsiString FormatGBNumber(int64_t L, bool ReturnByteCount = false);

// ---- Arithmetic and bits ----------------------------------------------------

/// Number raised to Root by repeated 32-bit multiplication (wrapping on
/// overflow); Root below 1 gives 1.
int32_t PowerNumber(int32_t Number, int32_t Root);
/// The smaller of Value and Max (caps Value at Max).
int32_t MaxValue(int32_t Value, int32_t Max);
int64_t MaxValue(int64_t Value, int64_t Max);
int64_t MaxValue64(int64_t Value, int64_t Max);
/// The larger of Value and Min (raises Value to at least Min).
int32_t MinValue(int32_t Value, int32_t Min);

/// 32-bit rotation left / right by Shift mod 32 bits.
constexpr uint32_t ROL(uint32_t Value, uint32_t Shift) { return std::rotl(Value, static_cast<int>(Shift & 31)); }
constexpr uint32_t ROR(uint32_t Value, uint32_t Shift) { return std::rotr(Value, static_cast<int>(Shift & 31)); }
/// Reverse the four bytes of a 32-bit value.
constexpr uint32_t SwapDWORD(uint32_t Value) {
  return (Value >> 24) | ((Value >> 8) & 0x0000FF00u) | ((Value << 8) & 0x00FF0000u) | (Value << 24);
}
constexpr int32_t SwapInteger(int32_t Value) { return static_cast<int32_t>(SwapDWORD(static_cast<uint32_t>(Value))); }
constexpr uint32_t Endian(uint32_t X) { return SwapDWORD(X); }

/// True when Str is not empty and every byte is a decimal digit (with Hex
/// also a-f, A-F), the first byte may instead be "+" or "-" (so a lone sign
/// counts as a number).
bool IsNumber(std::string_view Str, bool Hex = false);

// ---- Comparators and accumulators (callbacks of fixed-size heaps) -----------

/// 1, 0 or -1 as the `Extended` at A is greater than, equal to or less than
/// the one at B (by the sign of A - B; a NaN compares equal).
int ExtendedComparator(const void* A, const void* B);
/// 1, 0 or -1 as the int64 at A is greater than, equal to or less than the
/// one at B; right for the whole 64-bit range.
int Int64Comparator(const void* A, const void* B);
/// The negated `Int64Comparator`.
int Int64ReverseComparator(const void* A, const void* B);
/// Adds the int64 at B to the one at Sum (wrapping on overflow).
void IntSum(void* Sum, const void* B);
/// Adds the square of the int64 at B (64-bit product, wrapping) to the one
/// at Sum.
void IntSquareSum(void* Sum, const void* B);

// ---- Boxes -------------------------------------------------------------------

/// A boxed 64-bit integer, kept in object lists. The owner frees it.
class TInt64Object : public rtl::TObject {
 public:
  explicit TInt64Object(int64_t Val_) : Val(Val_) {}
  int64_t Val;
};

/// A boxed format argument. The box keeps its own copy of a string the
/// record refers to, so a record made from a temporary string stays valid
/// for as long as the box lives.
class TVarRecObject : public rtl::TObject {
 public:
  explicit TVarRecObject(const rtl::TVarRec& Val_)
      : Val(Val_), OwnedString(Val_.VString), OwnedWideString(Val_.VWideString) {
    Val.VString = OwnedString;
    Val.VWideString = OwnedWideString;
  }
  TVarRecObject(const TVarRecObject&) = delete;
  TVarRecObject& operator=(const TVarRecObject&) = delete;
  rtl::TVarRec Val;

 private:
  std::string OwnedString;
  std::u16string OwnedWideString;
};

}  // namespace Numbers
