#pragma once
// DBTypes: the SQL dialects and back ends the database layer knows, the
// dialect details, and the small stateless helpers with which the rest of the
// system writes SQL text that suits a connection's dialect: string literals,
// literal lists, bitwise tests, the LIKE escape clause, column types read from
// a CREATE TABLE text, and the vetting of SQL fragments that clients send
// (filters and ORDER BY lists). Also the cipher of the passwords held in
// connection strings.
//
// All routines work on 8-bit strings, keep no state beyond the password key
// setting, never raise and may run on any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace AnsiStringsUnit {
class TAnsiStrings;
}

namespace DBTypes {

using AnsiString = std::string;

/// The SQL dialect of a connection.
enum TDBType : uint8_t {
  dbtDefault = 0,
  dbtMSAccess = 1,
  dbtMSSQL = 2,
  dbtMySQL = 3,
  dbtInterBase = 4,
  dbtOracle = 5,
  dbtFireBird = 6,
  dbtSQLite = 7,
};
/// The highest `TDBType` value.
inline constexpr int kDBTypeMax = dbtSQLite;

/// The back end of a connection (written into connection strings plus one).
enum TDBDriver : uint8_t {
  dbdODBC = 0,
  dbdMySQL = 1,
  dbdSQLite = 2,
  dbdFireBird = 3,
  dbdUnicodeODBC = 4,
  dbdOracle = 5,
};
/// The highest `TDBDriver` value.
inline constexpr int kDBDriverMax = dbdOracle;

/// Details that follow from the dialect (`ProcessDBDetails`).
struct TDBDetails {
  /// Backslashes inside string literals must be doubled.
  bool MagicQuotes = false;
  /// An ODBC connection uses the ODBC cursor library.
  bool ODBCCursors = true;
};

/// How a value is written as a literal.
enum TDBFieldType : uint8_t {
  ftString = 0,
  ftNumber = 1,
  ftUnknown = 2,
};

/// Text names of the dialects, indexed by `TDBType`.
inline constexpr std::array<std::string_view, kDBTypeMax + 1> DBTypeStr = {
    "default", "msaccess", "mssql", "mysql", "interbase", "oracle", "firebird", "sqlite"};

/// The escape clause as callers write it after a LIKE pattern.
inline constexpr std::string_view kLikeEscapeClause = "{ESCAPE '\\'}";

/// Sets Details to MagicQuotes = false, ODBCCursors = true.
void InitDBDetails(TDBDetails& Details);
/// `InitDBDetails`, then for `dbtMySQL` only MagicQuotes = true and
/// ODBCCursors = false.
void ProcessDBDetails(TDBType Type_, TDBDetails& Details);
/// The details of dialect Type_ (as the routine above).
TDBDetails ProcessDBDetails(TDBType Type_);

/// S with every "'" doubled and its zero bytes dropped.
AnsiString FilterDBString(std::string_view S);

/// The body of a string literal (without the enclosing quotes): zero bytes
/// are dropped (a statement is handed to the client as a C string and would
/// end at one); with `Details.MagicQuotes` every "\" is doubled; then,
/// unless NoEscape, every "'" is doubled.
AnsiString FormatDBString(std::string_view Val, const TDBDetails& Details, bool NoEscape = false);

/// One value as a literal. `ftString`: when Val ends with a byte of code 32
/// or below it is first trimmed of such bytes at both ends; the result is
/// "'" + `FormatDBString(Val, Details, false)` + "'". `ftNumber`: Val when it
/// is a decimal number (digits, optionally a leading "+" or "-";
/// `Numbers::IsNumber`), otherwise "null". `ftUnknown`: empty.
AnsiString GetFieldTypeValue(std::string_view Val, TDBFieldType FieldType, const TDBDetails& Details);

/// The items of List, each through `GetFieldTypeValue`, joined with ", ";
/// empty for an empty list. Used for IN (...) lists.
AnsiString FormatDBList(const AnsiStringsUnit::TAnsiStrings& List, const TDBDetails& Details,
                        TDBFieldType FieldType);

/// The type of column Item as declared in the CREATE TABLE text SQL (both
/// compared in lower case): the first occurrence of Item followed by one
/// space whose preceding byte is a line feed, a space, "(" or ",". Its type
/// word (second blank-separated word of the 32 bytes from the occurrence,
/// cut at "(", ")" and ",") gives `ftNumber` for "int" or "integer",
/// otherwise `ftString`, and Found = true. Not found: `ftUnknown` and
/// Found = false.
TDBFieldType GetFieldType(std::string_view Item, std::string_view SQL, bool& Found);

/// A condition true when the operands share a bit: "(a & b) > 0", or on
/// `dbtOracle` " bitand(a,b)>0" (with the leading space). The operands are
/// put in as given; callers pass column names and numbers only.
AnsiString FormatDBBitwiseAnd(std::string_view Operand1, std::string_view Operand2, TDBType Type_);

/// The clause to write after a LIKE pattern whose wildcards are escaped with
/// "\": "{ESCAPE '\'}" for `dbtDefault` and `dbtOracle`, empty for
/// `dbtMySQL`, "ESCAPE '\'" for the others.
AnsiString GetDBLikeEscape(TDBType DBType);

/// Rewrites every "{ESCAPE '\'}" in SQL for the dialect: removed for
/// `dbtMySQL`, "ESCAPE '\'" for MSAccess, MSSQL, InterBase, FireBird and
/// SQLite, unchanged for `dbtDefault` and `dbtOracle`.
void ProcessDBLikeEscape(AnsiString& SQL, TDBType DBType);

/// The forbidden-keyword test of `SanitizeDBSQL` at 1-based position FC of
/// SQL: true when Keyword (compared without regard to ASCII case) starts at
/// FC, is not at the very end of SQL, starts the text or follows a blank
/// (tab, LF, VT, FF, CR, space), a quote character (' " `), ")", "]" or a
/// digit, and is followed by a blank (or, for "union", by "(").
bool CheckForbiddenKeyword(std::string_view SQL, size_t FC, std::string_view Keyword);

/// Vets a client-supplied SQL fragment (a filter or an ORDER BY list) that
/// is put into a statement as it is. Empty SQL: true.
/// With Update the fragment is first rewritten for the dialect: the escape
/// clause (`ProcessDBLikeEscape`), then, with `Details.MagicQuotes`, every
/// "\" doubled.
/// The fragment is then scanned outside its quoted texts ('...', "..." and
/// `...`, doubled quotes inside; with MagicQuotes "\" escapes the next byte
/// inside them) and square-bracket names. It is rejected when parentheses or
/// square brackets do not balance, a quote is left open, it holds a ";", a
/// comment opener ("--", "/*", and "#" on `dbtMySQL`) or one of the words
/// update, union, insert, into, delete, drop, create, truncate, alter, exec,
/// execute (see `CheckForbiddenKeyword`). Then false, SQL is emptied and, at
/// SQL-log type 2, "SanitizeDBSQL - Violation (<fragment>)" is logged.
/// Accepted with OrderBy: `SanitizeDBOrderBy(SQL)` follows; the result is
/// true.
bool SanitizeDBSQL(AnsiString& SQL, TDBType DBType, const TDBDetails& Details, bool Update, bool OrderBy);

/// Replaces OrderBy by "1" unless it is a plain comma-separated list of
/// items, each a name of lower-case letters, digits, "$" and "_" with an
/// optional "collate name", or "convert(name using name)", each optionally
/// followed by asc or desc (lower case). Also "1" when the regular-expression
/// library cannot be used.
void SanitizeDBOrderBy(AnsiString& OrderBy);

// ---- Password cipher -------------------------------------------------------

/// The default key text of the password cipher (an installation setting).
inline constexpr std::string_view DefaultDBPasswordKey = "861907168!*@(&)#+!*@(&)#+!*@(&)qzw)#+";
/// Marker that starts an enciphered password, and the full prefix written.
inline constexpr std::string_view kPasswordMarker = "~#";
inline constexpr std::string_view kPasswordPrefix = "~#2";

/// Sets the key text of the password cipher (the installation setting;
/// `DefaultDBPasswordKey` until set). Passwords can only be read back with
/// the key that enciphered them. Returns false, and keeps the key, for an
/// empty text. Safe to call while other threads encipher.
bool SetDBPasswordKey(std::string_view Key);
/// The current key text.
AnsiString GetDBPasswordKey();

/// Enciphers (Encode) or deciphers one password field. The Blowfish key is
/// the SHA-1 digest of the key text; blocks are chained from the
/// encryption of eight 0xFF bytes; a final part shorter than a block is
/// XORed with the encryption of the chaining value, so the cipher text is
/// as long as the plain text.
/// Encode: "~#2" + Base64 (with "=" fill) of the cipher bytes; empty stays
/// empty. Decode: a field longer than 2 bytes that starts with "~#" has its
/// text from the 4th byte Base64-decoded and deciphered; any other field
/// (empty, "~#" alone, no marker) is returned unchanged. A wrong key or
/// damaged text gives whatever bytes the cipher yields. Never raises (an
/// unusable cipher library gives an empty result).
AnsiString DBPassword(std::string_view Pass, bool Encode);

}  // namespace DBTypes
