#pragma once
// QueryBuilderUnit: assembles one SQL statement from text pieces holding
// "%s" placeholders and a list of typed values, and runs it on a
// `DBInterface::TDBQuery`. Where the connection can prepare statements
// (dialect Oracle over ODBC) the placeholders become named parameters and
// the values are bound; everywhere else each value is written into the text
// as a literal (numbers in decimal, strings quoted and escaped for the
// dialect with `DBTypes::FormatDBString`). Callers thus never paste raw
// values into SQL.
//
// The statement text is a format text: a literal percent sign is written
// "%%"; "%s" is the only placeholder. A builder belongs to one thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringBuilder.h"
#include "db/DBTypes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Variants.h"

namespace DBInterface {
class TDBQuery;
}

namespace QueryBuilderUnit {

using AnsiString = std::string;

/// Messages of the plain exceptions (rtl::Exception) raised for values of a
/// kind the builder does not take.
inline constexpr std::string_view SIncorrectCall = "incorrect call to querybuilder";
inline constexpr std::string_view SInvalidFormatSQL = "Invalid arguments to FormatSQL";
inline constexpr std::string_view SInvalidProcessQuery = "Invalid arguments to ProcessQuery";

/// One statement being built: its text and its values in placeholder order.
class TDBQueryBuilder {
 public:
  /// Empty text, no values.
  TDBQueryBuilder();
  ~TDBQueryBuilder();
  TDBQueryBuilder(const TDBQueryBuilder&) = delete;
  TDBQueryBuilder& operator=(const TDBQueryBuilder&) = delete;

  /// Appends the values of Arg in order (Integer, Int64 or 8-bit string; an
  /// unsigned 64-bit value counts as Int64 while it fits), then SQLPart to
  /// the text. Any other kind raises rtl::Exception "incorrect call to
  /// querybuilder"; the values before it stay appended.
  void Append(std::string_view SQLPart, rtl::TVarRecs Arg = {});
  /// Appends one value (the step of `Append`); raises as `Append`. A string
  /// is copied.
  void AppendVarRec(const rtl::TVarRec& Rec);
  /// As `Append` for variants: integers become Int64 values, 8-bit strings
  /// string values; any other variant (empty, null, floating point,
  /// Boolean, date-time) raises "incorrect call to querybuilder".
  void AppendVariantArray(std::string_view SQLPart, std::span<const rtl::Variant> Arg);
  /// A condition on a string column: for a non-empty Val, SQLPart then
  /// " (" + Name + "=%s) " with the value Val; for an empty Val,
  /// SQLPart + " (" + Name + " = '') " and no value. Name is put in as
  /// given (a column name of the caller's).
  void AppendStringCondition(std::string_view SQLPart, std::string_view Name, std::string_view Val);

  /// "myvariable_<I>", the name of the I-th parameter (from 1).
  static AnsiString VariableName(int I);
  /// The first element of Arg; raises "incorrect call to querybuilder" for
  /// an empty list.
  static rtl::TVarRec FirstVarRec(rtl::TVarRecs Arg);

  /// The statement with every value written as a literal for the details of
  /// Query's connection (Query.Connection must be set: rtl::Exception
  /// otherwise).
  AnsiString FormatSQL(DBInterface::TDBQuery& Query) const;
  /// The same for the given dialect details. Integer and Int64 values give
  /// their decimal text, strings "'" + FormatDBString(value) + "'". When the
  /// text holds a "%" other than "%s" and "%%", or fewer values than "%s",
  /// the failure is logged (as `SafeFormat` does) and the text is returned
  /// unformatted (so the statement fails at the server, with no value in
  /// it).
  AnsiString FormatSQL(const DBTypes::TDBDetails& Details) const;

  /// Runs the statement on Query. Prepared (`IsPrepareSupported`): the i-th
  /// "%s" becomes ":myvariable_i", the text is put into the query (*pSQL,
  /// when given, receives the query's text with its line break), prepared,
  /// each value bound by its kind (*pSQL gets each value's text and ","
  /// appended), then `ExecSQL(Open, true)`. Otherwise the query's text
  /// becomes `FormatSQL(Query)` (*pSQL receives it) and `ExecSQL(Open,
  /// false)` runs. Without Open the query is closed afterwards.
  /// True on success with Err empty; on any exception Err holds its message
  /// and the exception is raised again when Rethrow, else the result is
  /// false.
  bool ProcessQuery(DBInterface::TDBQuery& Query, AnsiString& Err, bool Open, AnsiString* pSQL = nullptr,
                    bool Rethrow = false);

  /// The statement text so far (with its placeholders).
  AnsiString Text() const;
  /// Number of values appended.
  int ValueCount() const { return static_cast<int>(VarList.size()); }

 private:
  /// The builder's own copies of the string values.
  std::vector<std::unique_ptr<AnsiStringsUnit::TAnsiStringObject>> StringList;
  /// The Int64 values.
  std::vector<std::unique_ptr<Numbers::TInt64Object>> Int64List;
  /// One record per value in placeholder order; a string record refers to
  /// its copy in `StringList`.
  std::vector<std::unique_ptr<Numbers::TVarRecObject>> VarList;
  /// The statement text so far.
  mutable StringBuilderUnit::StringBuilder SQLBuilder;

  void AppendInt64(int64_t Value);
  void AppendString(std::string_view Value);
};

}  // namespace QueryBuilderUnit
