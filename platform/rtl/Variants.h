#pragma once
// Run-time layer: `Variant`, the value of mixed kind that database fields
// hold (empty, null, a 64-bit integer, a double, an 8-bit string, a Boolean
// or a date-time), with the run time's conversions between the kinds.

#include <cstdint>
#include <string>
#include <variant>

#include "platform/rtl/SysUtils.h"

namespace rtl {

/// Raised when a variant cannot be converted to the kind asked for:
/// "Could not convert variant of type (<from>) into type (<to>)".
class EVariantTypeCastError : public ExceptionClass<EVariantTypeCastError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EVariantTypeCastError";
};

/// The kind of value a `Variant` holds.
enum TVarType : uint8_t { varEmpty, varNull, varInt64, varDouble, varString, varBoolean, varDate };

class Variant {
 public:
  /// An empty (unassigned) variant.
  Variant() = default;
  Variant(int v) : FValue(static_cast<int64_t>(v)) {}
  Variant(int64_t v) : FValue(v) {}
  Variant(double v) : FValue(v) {}
  Variant(bool v) : FValue(v) {}
  Variant(const char* v) : FValue(AnsiString(v ? v : "")) {}
  Variant(AnsiString v) : FValue(std::move(v)) {}
  /// A variant holding the date-time D.
  static Variant FromDateTime(TDateTime D);
  /// The null variant.
  static Variant Null();

  TVarType VarType() const;
  bool IsNull() const { return VarType() == varNull; }
  bool IsEmpty() const { return VarType() == varEmpty; }

  /// Text form: empty and null give "", integers their decimal text, doubles
  /// `FloatToStr`, Booleans "True"/"False", date-times "yyyy-mm-dd hh:nn:ss"
  /// (the date alone when the time is midnight).
  AnsiString AsString() const;
  /// Integer form: empty gives 0; doubles and date-times are rounded (half to
  /// even); Booleans give -1 / 0; strings must be whole decimal numbers.
  /// Raises EVariantTypeCastError for null, a non-number string or a double
  /// out of the 64-bit range.
  int64_t AsInt64() const;
  /// Floating-point form: empty gives 0; strings must be decimal numbers
  /// ("." separator). Raises EVariantTypeCastError for null or bad text.
  double AsDouble() const;
  /// Booleans as they are; numbers are true when not 0; strings "True" /
  /// "False" (any case) or numbers. Raises EVariantTypeCastError otherwise.
  bool AsBoolean() const;

 private:
  struct NullTag {
    bool operator==(const NullTag&) const = default;
  };
  struct DateTag {
    TDateTime Value;
  };
  [[noreturn]] void CastError(const char* To) const;
  std::variant<std::monostate, NullTag, int64_t, double, AnsiString, bool, DateTag> FValue;
};

}  // namespace rtl
