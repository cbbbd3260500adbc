#pragma once
// Run-time layer: the string, number and exception basics that the rest of
// the library takes for granted. Strings are 8-bit (`AnsiString` = any
// bytes); positions handed to and returned by these routines are 1-based and
// every index or count is clamped, so no call reads outside its string.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace rtl {

using AnsiString = std::string;
using RawByteString = std::string;
using WideString = std::u16string;
using UnicodeString = std::u16string;
using AnsiChar = char;
using TDateTime = double;  ///< days since 1899-12-30, time of day as the fraction

/// Base of every exception of the library. Carries a message and answers its
/// class name, because programs print "ClassName: Message".
class Exception : public std::exception {
 public:
  explicit Exception(std::string message = {}) : FMessage(std::move(message)) {}
  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string message) { FMessage = std::move(message); }
  const char* what() const noexcept override { return FMessage.c_str(); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string FMessage;
};

/// Helper that gives a derived exception its class name:
///   class EFoo : public ExceptionClass<EFoo> { public:
///     using ExceptionClass::ExceptionClass;
///     static constexpr const char* kClassName = "EFoo"; };
template <class Derived, class Base = Exception>
class ExceptionClass : public Base {
 public:
  using Base::Base;
  const char* ClassName() const noexcept override { return Derived::kClassName; }
};

/// Raised by `Format` (bad format or argument) and by `StrToInt`.
class EConvertError : public ExceptionClass<EConvertError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EConvertError";
};

/// Raised by file and stream routines that report an I/O failure.
class EInOutError : public ExceptionClass<EInOutError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EInOutError";
  int ErrorCode = 0;
};

// ---- Substrings (1-based, clamped) ----------------------------------------

/// Count bytes of S from position Index (1-based). Index below 1 counts as 1;
/// a range past the end is cut at the end; never raises.
AnsiString Copy(std::string_view S, int64_t Index, int64_t Count);
/// Removes Count bytes at Index (1-based); out-of-range parts are ignored.
void Delete(AnsiString& S, int64_t Index, int64_t Count);
/// Inserts Sub before position Index (below 1: at the start; beyond: at the end).
void Insert(std::string_view Sub, AnsiString& S, int64_t Index);
/// 1-based position of the first Sub in S at or after Offset; 0 when absent
/// or when Sub is empty.
int64_t Pos(std::string_view Sub, std::string_view S, int64_t Offset = 1);
AnsiString StringOfChar(char Ch, int64_t Count);

/// Remove bytes of code 32 and below at both ends / the start / the end.
AnsiString Trim(std::string_view S);
AnsiString TrimLeft(std::string_view S);
AnsiString TrimRight(std::string_view S);

/// ASCII-only case mapping and comparison.
AnsiString UpperCase(std::string_view S);
AnsiString LowerCase(std::string_view S);
/// <0, 0, >0 like strcmp, after ASCII upper-casing.
int CompareText(std::string_view A, std::string_view B);
bool SameText(std::string_view A, std::string_view B);
/// Byte comparison: <0, 0, >0.
int CompareStr(std::string_view A, std::string_view B);

// ---- Numbers --------------------------------------------------------------

AnsiString IntToStr(int64_t Value);
AnsiString UIntToStr(uint64_t Value);
/// Upper-case hexadecimal, zero-filled to at least Digits digits; negative
/// values are written as their 64-bit two's complement.
AnsiString IntToHex(int64_t Value, int Digits);

/// Parses a whole integer text: optional blanks, sign, decimal digits or
/// "$"/"0x" hexadecimal. Code is 0 on success, else the 1-based position of
/// the first bad byte (Length+1 when the text ended too early); Value then
/// holds what was read before it. Overflow is reported at the digit that
/// overflowed. Never raises.
void Val(std::string_view S, int64_t& Value, int& Code);
/// Parses a whole decimal floating-point text ("1.5", "-2e3"); Code as above.
void Val(std::string_view S, double& Value, int& Code);

/// Raises EConvertError ("'x' is not a valid integer value") on bad text.
int64_t StrToInt(std::string_view S);
int64_t StrToIntDef(std::string_view S, int64_t Default);
double StrToFloatDef(std::string_view S, double Default);

/// General format with 15 significant digits: "1.5", "100", "1E15", "1E-5".
AnsiString FloatToStr(double Value);
/// Fixed notation with Digits decimals ("%.*f", decimal point '.').
AnsiString FloatToStrFixed(double Value, int Digits);

/// Rounding half to even, as the run time rounds ("2.5" -> 2, "3.5" -> 4).
int64_t Round(double Value);
int64_t Trunc(double Value);
double Frac(double Value);

// ---- Format ---------------------------------------------------------------

/// One argument of `Format`: a typed value of any of the kinds a format can
/// take. Built implicitly, so `Format("%s=%d", {Name, 5})` reads as in the
/// original run time.
struct TVarRec {
  enum class Kind { Integer, Int64, UInt64, Extended, String, Char, Pointer, Boolean, WideString };
  Kind VType;
  int64_t VInteger = 0;
  uint64_t VUInt64 = 0;
  double VExtended = 0;
  std::string_view VString;
  std::u16string_view VWideString;
  const void* VPointer = nullptr;

  TVarRec(int v) : VType(Kind::Integer), VInteger(v) {}
  TVarRec(unsigned v) : VType(Kind::Int64), VInteger(v) {}
  TVarRec(long v) : VType(Kind::Int64), VInteger(v) {}
  TVarRec(long long v) : VType(Kind::Int64), VInteger(v) {}
  TVarRec(unsigned long v) : VType(Kind::UInt64), VUInt64(v) {}
  TVarRec(unsigned long long v) : VType(Kind::UInt64), VUInt64(v) {}
  TVarRec(short v) : VType(Kind::Integer), VInteger(v) {}
  TVarRec(unsigned short v) : VType(Kind::Integer), VInteger(v) {}
  TVarRec(unsigned char v) : VType(Kind::Integer), VInteger(v) {}
  TVarRec(double v) : VType(Kind::Extended), VExtended(v) {}
  TVarRec(float v) : VType(Kind::Extended), VExtended(v) {}
  TVarRec(bool v) : VType(Kind::Boolean), VInteger(v ? 1 : 0) {}
  TVarRec(char v) : VType(Kind::Char), VInteger(static_cast<unsigned char>(v)) {}
  TVarRec(const char* v) : VType(Kind::String), VString(v ? std::string_view(v) : std::string_view()) {}
  TVarRec(const std::string& v) : VType(Kind::String), VString(v) {}
  TVarRec(std::string_view v) : VType(Kind::String), VString(v) {}
  TVarRec(const std::u16string& v) : VType(Kind::WideString), VWideString(v) {}
  TVarRec(const void* v) : VType(Kind::Pointer), VPointer(v) {}
};
using TVarRecs = std::initializer_list<TVarRec>;

/// The run-time `Format`: "%" [index ":"] ["-"] [width] ["." precision] type,
/// with index, width and precision as digits or "*" (taken from the
/// arguments), and the types d u e f g n m p s x; "%%" is a percent sign.
/// Raises EConvertError ("Format '...' invalid or incompatible with
/// argument") for a bad specifier, a missing argument or an argument of the
/// wrong kind. Widths and precisions are capped at 4096.
AnsiString Format(std::string_view Fmt, TVarRecs Args);

}  // namespace rtl
