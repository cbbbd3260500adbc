#pragma once
// SQLiteStatementShape: a data-changing statement text taken apart into its
// shape (the text with every string literal and every plain integer literal
// replaced by "?") and the values those literals stand for, so that the
// SQLite back end can run the texts it receives as prepared statements with
// bound values, preparing each shape once. A bound text or integer is
// stored exactly as the literal it replaces would be (same value, same
// storage class, same affinity rules), so what the database keeps does not
// change.
//
// Only single INSERT, REPLACE, UPDATE and DELETE statements are taken
// apart. A text is left alone (the caller runs it as it is) when it holds
// anything whose meaning a parameter could change or that this reader does
// not follow: several statements, parameters of its own, ORDER BY or GROUP
// BY (where an integer names a column), an unterminated literal, quote or
// comment, a NUL byte outside the text literals (where the library's reading
// of the text ends), or more literals than `kMaxShapeValues`. Integer literals are
// taken only in their plain form (decimal digits, no leading zero, at most
// 18 digits); floats, hexadecimal and blob literals stay in the shape.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace SQLiteStatementShape {

/// Most literals taken out of one statement.
inline constexpr size_t kMaxShapeValues = 999;

/// One literal: a text (its quotes removed, "''" read as "'") or an integer.
struct TShapeValue {
  bool IsText = true;
  /// The text: a view into the statement when it held no doubled quote,
  /// else into `Unquoted`.
  std::string_view Text;
  int64_t Integer = 0;
};

struct TStatementShape {
  std::string Shape;
  std::vector<TShapeValue> Values;
  /// Storage for texts that held doubled quotes (the views point into it;
  /// a deque keeps them in place as it grows).
  std::deque<std::string> Unquoted;
};

/// Takes SQL apart into Out (which is cleared first). False when SQL is
/// not a statement this reader takes apart (Out is then unspecified).
/// Out's text views point into SQL and into Out itself: SQL must outlive
/// them, and Out must not be copied while they are used.
bool MakeShape(std::string_view SQL, TStatementShape& Out);

/// The statement text that Shape and Values stand for: each "?" of the
/// shape outside quotes replaced by its value written as a literal (texts
/// quoted with "'" doubled, integers in decimal). For MakeShape's results
/// this gives back the original text.
std::string Reassemble(const TStatementShape& S);

}  // namespace SQLiteStatementShape
