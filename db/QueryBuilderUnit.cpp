/*
 * Builds an SQL statement from text pieces and a parallel list of typed values, then runs it on a
 * query object. The append methods extend both lists, and the n-th "%s" in the joined text pairs
 * with the n-th value purely by position. ProcessQuery then either turns the placeholders into
 * named parameters and binds the values, or lets FormatSQL write them in as literals. Both routes
 * go through FormatPlaceholders and leave the builder's text and values unchanged.
 */
#include "db/QueryBuilderUnit.h"

#include <limits>

#include "Components/Lib/ErrorLogUnit.h"
#include "db/DBInterface.h"

namespace QueryBuilderUnit {

using rtl::TVarRec;
using Kind = rtl::TVarRec::Kind;

namespace {

/// Text with each "%s" replaced by the next of Values and "%%" by "%".
/// A "%" followed by anything else, or too few values, is a failure: it is
/// logged the way `SafeFormat` logs a bad format and the text comes back
/// as it is (extra values are ignored, as the run-time format does).
AnsiString FormatPlaceholders(std::string_view Text, const std::vector<AnsiString>& Values) {
  AnsiString Result;
  Result.reserve(Text.size() + 16 * Values.size());
  size_t Next = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (C != '%') {
      Result += C;
      continue;
    }
    // A "%" at the very end gives '\0' here, which matches neither accepted form and so takes the
    // failure branch.
    const char Spec = I + 1 < Text.size() ? Text[I + 1] : '\0';
    if (Spec == '%') {
      Result += '%';
      ++I;
    } else if ((Spec == 's' || Spec == 'S') && Next < Values.size()) {
      // The inserted value is not scanned again, so a "%" inside it stays as it is: "a=%s" with
      // '5%s' gives "a='5%s'".
      Result += Values[Next++];
      ++I;
    } else {
      ErrorLogUnit::ErrorLog("Invalid variable in strings.dat -Format '" + AnsiString(Text) +
                             "' invalid or incompatible with argument" + AnsiString(Text));
      return AnsiString(Text);
    }
  }
  return Result;
}

}  // namespace

TDBQueryBuilder::TDBQueryBuilder() = default;
TDBQueryBuilder::~TDBQueryBuilder() = default;

void TDBQueryBuilder::AppendInt64(int64_t Value) {
  Int64List.push_back(std::make_unique<Numbers::TInt64Object>(Value));
  TVarRec Rec(static_cast<long long>(Value));
  VarList.push_back(std::make_unique<Numbers::TVarRecObject>(Rec));
}

void TDBQueryBuilder::AppendString(std::string_view Value) {
  // Each copy sits in its own heap object, so growth of the vector moves only pointers and the
  // views held by earlier records stay valid.
  StringList.push_back(std::make_unique<AnsiStringsUnit::TAnsiStringObject>(AnsiString(Value)));
  // The record refers to the builder's own copy, which lives as long as the
  // builder.
  TVarRec Rec(std::string_view(StringList.back()->Val));
  VarList.push_back(std::make_unique<Numbers::TVarRecObject>(Rec));
}

void TDBQueryBuilder::AppendVarRec(const TVarRec& Rec) {
  switch (Rec.VType) {
    case Kind::Integer:
      // The kind stays Integer, which later makes ProcessQuery choose BindInt over BindInt64.
      VarList.push_back(std::make_unique<Numbers::TVarRecObject>(TVarRec(static_cast<int>(Rec.VInteger))));
      return;
    case Kind::Int64:
      AppendInt64(Rec.VInteger);
      return;
    case Kind::UInt64:
      // 9223372036854775807 still passes; one more would turn negative in the cast below, so it
      // raises instead.
      if (Rec.VUInt64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw rtl::Exception(AnsiString(SIncorrectCall));
      AppendInt64(static_cast<int64_t>(Rec.VUInt64));
      return;
    case Kind::String:
      AppendString(Rec.VString);
      return;
    default:
      throw rtl::Exception(AnsiString(SIncorrectCall));
  }
}

void TDBQueryBuilder::Append(std::string_view SQLPart, rtl::TVarRecs Arg) {
  // Values go in before the text, so when one raises, SQLPart is not added. The number of "%s" in
  // SQLPart is not compared with Arg here; a shortage shows up only when formatting.
  for (const TVarRec& Rec : Arg) AppendVarRec(Rec);
  SQLBuilder.Append(SQLPart);
}

void TDBQueryBuilder::AppendVariantArray(std::string_view SQLPart, std::span<const rtl::Variant> Arg) {
  for (const rtl::Variant& V : Arg) {
    switch (V.VarType()) {
      case rtl::varInt64:
        AppendInt64(V.AsInt64());
        break;
      case rtl::varString:
        AppendString(V.AsString());
        break;
      default:
        throw rtl::Exception(AnsiString(SIncorrectCall));
    }
  }
  SQLBuilder.Append(SQLPart);
}

void TDBQueryBuilder::AppendStringCondition(std::string_view SQLPart, std::string_view Name,
                                            std::string_view Val) {
  // With Name "city", the value "Rome" adds " (city=%s) " and one value, while an empty one adds "
  // (city = '') " and none, so later placeholders keep their pairing. Name becomes format text, so
  // a "%" in it would be read as a placeholder.
  if (!Val.empty()) {
    Append(SQLPart, {});
    Append(" (" + AnsiString(Name) + "=%s) ", {Val});
  } else {
    Append(AnsiString(SQLPart) + " (" + AnsiString(Name) + " = '') ", {});
  }
}

AnsiString TDBQueryBuilder::VariableName(int I) { return "myvariable_" + std::to_string(I); }

TVarRec TDBQueryBuilder::FirstVarRec(rtl::TVarRecs Arg) {
  if (Arg.size() == 0) throw rtl::Exception(AnsiString(SIncorrectCall));
  // The record is copied, but a string record still refers to the caller's characters.
  return *Arg.begin();
}

AnsiString TDBQueryBuilder::Text() const { return SQLBuilder.ToString(); }

AnsiString TDBQueryBuilder::FormatSQL(const DBTypes::TDBDetails& Details) const {
  std::vector<AnsiString> Values;
  Values.reserve(VarList.size());
  for (const auto& V : VarList) {
    const TVarRec& Rec = V->Val;
    switch (Rec.VType) {
      case Kind::Integer:
      case Kind::Int64:
        Values.push_back(std::to_string(Rec.VInteger));
        break;
      case Kind::String:
        // The quotes are added here, so the statement text must hold a bare %s without quotes
        // around it.
        Values.push_back("'" + DBTypes::FormatDBString(Rec.VString, Details, false) + "'");
        break;
      default:
        throw rtl::Exception(AnsiString(SInvalidFormatSQL));
    }
  }
  return FormatPlaceholders(Text(), Values);
}

AnsiString TDBQueryBuilder::FormatSQL(DBInterface::TDBQuery& Query) const {
  if (!Query.Connection) throw rtl::Exception("The query has no connection");
  return FormatSQL(Query.Connection->DBDetails);
}

bool TDBQueryBuilder::ProcessQuery(DBInterface::TDBQuery& Query, AnsiString& Err, bool Open, AnsiString* pSQL,
                                   bool Rethrow) {
  Err.clear();
  try {
    // Raised inside the try, so the message reaches the caller through Err like other failures.
    if (!Query.Connection) throw rtl::Exception("The query has no connection");
    if (Query.Connection->IsPrepareSupported()) {
      std::vector<AnsiString> Names;
      Names.reserve(VarList.size());
      // The colon belongs only to the SQL text; the bind calls below use the same name without it.
      // Numbering starts at 1, so two values give ":myvariable_1" and ":myvariable_2".
      for (size_t I = 0; I < VarList.size(); ++I) Names.push_back(":" + VariableName(static_cast<int>(I) + 1));
      Query.SetSQL(FormatPlaceholders(Text(), Names));
      // Filled before Prepare, so the caller can still see the statement when preparing or running
      // it fails.
      if (pSQL) *pSQL = Query.GetStrings().GetTextStr();
      Query.Prepare();
      for (size_t I = 0; I < VarList.size(); ++I) {
        const TVarRec& Rec = VarList[I]->Val;
        const AnsiString Name = VariableName(static_cast<int>(I) + 1);
        AnsiString Shown;
        switch (Rec.VType) {
          case Kind::Integer:
            Query.BindInt(Name, static_cast<int32_t>(Rec.VInteger));
            Shown = std::to_string(Rec.VInteger);
            break;
          case Kind::Int64:
            Query.BindInt64(Name, Rec.VInteger);
            Shown = std::to_string(Rec.VInteger);
            break;
          case Kind::String:
            Query.BindString(Name, Rec.VString);
            Shown = AnsiString(Rec.VString);
            break;
          default:
            throw rtl::Exception(AnsiString(SInvalidProcessQuery));
        }
        // Values 7 and "abc" add "7,abc," after the statement text.
        if (pSQL) *pSQL += Shown + ",";
      }
      Query.ExecSQL(Open, true);
    } else {
      const AnsiString Statement = FormatSQL(Query);
      Query.SetSQL(Statement);
      if (pSQL) *pSQL = Statement;
      Query.ExecSQL(Open, false);
    }
    // With Open the query is left open for the caller to read the rows.
    if (!Open) Query.Close();
    return true;
  } catch (const std::exception& E) {
    // Err is set before the rethrow, so the caller has the message in both modes; a bare throw
    // keeps the exception's original type.
    Err = E.what();
    if (Rethrow) throw;
    return false;
  }
}

}  // namespace QueryBuilderUnit
