/*
 * Converts a value of mixed kind to text, integer, floating point or Boolean. Each conversion
 * switches on VarType, which is derived from the alternative the std::variant holds, and then
 * reads that alternative with std::get. Kinds without a conversion end in CastError, which throws.
 * AsBoolean hands numbers and numeric text on to AsDouble.
 */
#include "platform/rtl/Variants.h"

#include <cmath>

#include "platform/rtl/DateUtils.h"

namespace rtl {

Variant Variant::FromDateTime(TDateTime D) {
  Variant V;
  // Dates are wrapped in DateTag because TDateTime is itself a double; unwrapped, the value would
  // be stored as varDouble.
  V.FValue = DateTag{D};
  return V;
}

Variant Variant::Null() {
  Variant V;
  V.FValue = NullTag{};
  return V;
}

TVarType Variant::VarType() const {
  // The case numbers follow the order of the alternatives in FValue's declaration; reordering them
  // there without changing this switch would make std::get throw.
  switch (FValue.index()) {
    case 0: return varEmpty;
    case 1: return varNull;
    case 2: return varInt64;
    case 3: return varDouble;
    case 4: return varString;
    case 5: return varBoolean;
    default: return varDate;
  }
}

namespace {
const char* KindName(TVarType T) {
  switch (T) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varInt64: return "Int64";
    case varDouble: return "Double";
    case varString: return "String";
    case varBoolean: return "Boolean";
    default: return "Date";
  }
}
}  // namespace

void Variant::CastError(const char* To) const {
  throw EVariantTypeCastError(AnsiString("Could not convert variant of type (") + KindName(VarType()) +
                              ") into type (" + To + ")");
}

AnsiString Variant::AsString() const {
  switch (VarType()) {
    case varEmpty:
    case varNull: return {};
    case varInt64: return IntToStr(std::get<int64_t>(FValue));
    case varDouble: return FloatToStr(std::get<double>(FValue));
    case varString: return std::get<AnsiString>(FValue);
    case varBoolean: return std::get<bool>(FValue) ? "True" : "False";
    default: {
      const TDateTime D = std::get<DateTag>(FValue).Value;
      // A whole number of days is midnight: 36586.0 gives "2000-03-01", and 36586.5 gives
      // "2000-03-01 12:00:00".
      return FormatDateTime(Frac(D) == 0 ? "yyyy-mm-dd" : "yyyy-mm-dd hh:nn:ss", D);
    }
  }
}

int64_t Variant::AsInt64() const {
  switch (VarType()) {
    case varEmpty: return 0;
    case varInt64: return std::get<int64_t>(FValue);
    // True is -1, all bits set, rather than the 1 of C++; AsDouble keeps the same value.
    case varBoolean: return std::get<bool>(FValue) ? -1 : 0;
    case varDouble:
    case varDate: {
      const double D = VarType() == varDouble ? std::get<double>(FValue) : std::get<DateTag>(FValue).Value;
      // The bound lies a little inside 2^63 (about 9.223e18), so the rounded value fits an
      // int64_t; infinities and NaN are refused first.
      if (!std::isfinite(D) || D >= 9.2e18 || D <= -9.2e18) CastError("Int64");
      return Round(D);
    }
    case varString: {
      int64_t V = 0;
      int Code = 0;
      Val(std::get<AnsiString>(FValue), V, Code);
      // Code is non-zero for trailing bytes too, so "12a" raises instead of giving 12.
      if (Code != 0 || std::get<AnsiString>(FValue).empty()) CastError("Int64");
      return V;
    }
    default: CastError("Int64");
  }
}

double Variant::AsDouble() const {
  switch (VarType()) {
    case varEmpty: return 0;
    case varInt64: return static_cast<double>(std::get<int64_t>(FValue));
    case varBoolean: return std::get<bool>(FValue) ? -1 : 0;
    case varDouble: return std::get<double>(FValue);
    case varDate: return std::get<DateTag>(FValue).Value;
    case varString: {
      double V = 0;
      int Code = 0;
      Val(std::get<AnsiString>(FValue), V, Code);
      if (Code != 0 || std::get<AnsiString>(FValue).empty()) CastError("Double");
      return V;
    }
    default: CastError("Double");
  }
}

bool Variant::AsBoolean() const {
  switch (VarType()) {
    case varEmpty: return false;
    case varBoolean: return std::get<bool>(FValue);
    case varString: {
      const AnsiString& S = std::get<AnsiString>(FValue);
      if (SameText(S, "True")) return true;
      if (SameText(S, "False")) return false;
      return AsDouble() != 0;
    }
    // Null is caught here so that the message names Boolean; by way of AsDouble it would name
    // Double.
    case varNull: CastError("Boolean");
    default: return AsDouble() != 0;
  }
}

}  // namespace rtl
