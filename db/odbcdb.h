#pragma once
// odbcdb: the ODBC back end of the database layer, over the driver manager
// bound in odbcapi. `THdbc` is one connection to a data source, `TOEQuery`
// one statement on it, read forward row by row, and `TOEField` the field
// that holds the current row's value of one column. Every failure of the
// driver raises `EODBCError` with the driver's SQL state and its text.
// Both work in 8-bit mode (text passes as the bytes the driver delivers) or
// in wide-character mode (`Unicode`: statements, names and text values pass
// through the W entry points as UTF-16 and are UTF-8 on our side; text
// handed in that is not valid UTF-8 is read in the system code page). A
// connection and its queries belong to one thread at a time.
//
// The connection string handed to SQLDriverConnect (never with a prompt) is
// a list of attributes "name=value" joined by ";": "DSN=" the data source,
// "UID=" the user and "PWD=" the password (each left out when empty), then
// every line of `Attributes` in its order (a line "name=value"; a line
// without "=" is the name of an attribute with an empty value). A value
// that holds ";", "{" or "}", or begins or ends with a space, is written
// between braces with every "}" inside doubled ("PWD={a;b}}c}" for the
// password "a;b}c"); any other value is written as it is.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "db/odbcapi.h"
#include "platform/rtl/DB.h"

namespace odbcdb {

using rtl::AnsiString;

/// The exception class of this back end. The message is the driver's text
/// (the first diagnostic record); `SqlState` its five-character state.
class EODBCError : public rtl::ExceptionClass<EODBCError> {
 public:
  EODBCError(std::string Message, std::string State, int32_t Native = 0)
      : ExceptionClass(std::move(Message)), SqlState(std::move(State)), NativeError(Native) {}
  static constexpr const char* kClassName = "EODBCError";
  std::string SqlState;
  int32_t NativeError = 0;
};

/// One attribute value as the connection string writes it (see above).
AnsiString QuoteAttributeValue(std::string_view Value);
/// The connection string for DataSource, User, Password and the attribute
/// lines (see above).
AnsiString BuildConnectString(std::string_view DataSource, std::string_view User, std::string_view Password,
                              const AnsiStringsUnit::TAnsiStringList& Attributes);

class TOEQuery;

/// One connection to an ODBC data source.
class THdbc : public rtl::TObject {
 public:
  THdbc() = default;
  /// Disconnects (errors dropped) and releases the handles; queries still
  /// bound to it lose their statements.
  ~THdbc() override;
  THdbc(const THdbc&) = delete;
  THdbc& operator=(const THdbc&) = delete;

  /// Connects without prompting (nothing when connected). Raises
  /// EODBCError "Cannot load library: libodbc.so.2" (state "IM003") when the
  /// driver manager is missing, or the driver's error.
  void Connect();
  /// Disconnects; a transaction still open is rolled back first. Nothing
  /// when not connected.
  void Disconnect();
  bool Connected() const { return FDbc != nullptr; }

  /// Automatic commit off (the transaction starts).
  void StartTransact();
  /// Ends the transaction with a commit or a roll-back; automatic commit is
  /// switched on again.
  void Commit();
  void Rollback();
  bool InTransaction() const { return FInTransaction; }

  odbcapi::SQLHDBC Handle() const { return FDbc; }
  /// Raises EODBCError from the diagnostic records of Handle (of HandleType);
  /// Fallback is the text when the driver gave none.
  [[noreturn]] void RaiseDiag(odbcapi::SQLSMALLINT HandleType, odbcapi::SQLHANDLE Handle,
                              std::string_view Fallback) const;

  AnsiString DataSource;
  AnsiString UserName;
  AnsiString Password;
  /// Further attributes of the connection string, one "name=value" a line.
  AnsiStringsUnit::TAnsiStringList Attributes;
  /// True: the driver manager's cursor library is used where the driver
  /// needs it; false: the driver's own cursors only. Read by `Connect`.
  bool UseCursorLibrary = true;
  /// Wide-character mode (see above). Read by `Connect` and by the queries.
  bool Unicode = false;
  /// After `Connect` in wide-character mode: false when the driver has no
  /// wide entry points (the driver manager would narrow every UTF-16 unit
  /// to one byte on the way to it, the SQLite driver among them); the
  /// queries then pass text through the 8-bit entry points as UTF-8, which
  /// is what such a driver takes.
  bool WideDriver() const { return FWideDriver; }

 private:
  friend class TOEQuery;
  void Register(TOEQuery* Q);
  void Unregister(TOEQuery* Q);
  void ForgetStatements();
  void FreeHandles();
  void Check(odbcapi::SQLRETURN R, odbcapi::SQLSMALLINT HandleType, odbcapi::SQLHANDLE Handle,
             std::string_view What) const;
  odbcapi::SQLHENV FEnv = nullptr;
  odbcapi::SQLHDBC FDbc = nullptr;
  bool FInTransaction = false;
  bool FWideDriver = true;
  std::vector<TOEQuery*> FQueries;
};

/// A field holding the current row's value of one column as text (the
/// bytes as the driver delivers them; binary columns byte for byte).
class TOEField : public rtl::TField {
 public:
  TOEField(std::string FieldName, rtl::TFieldType DataType, int FieldNo, odbcapi::SQLSMALLINT SQLType);
  odbcapi::SQLSMALLINT SQLType() const { return FSQLType; }
  void SetValue(bool Null, AnsiString Value) {
    FNull = Null;
    FValue = std::move(Value);
  }

 protected:
  bool GetIsNull() const override { return FNull; }
  AnsiString GetAsString() const override { return FValue; }
  /// `StrToNum` of the text (0 when it is not a number).
  int32_t GetAsInteger() const override;
  int64_t GetAsLargeInt() const override;
  /// The text as a decimal number with "." (0 for null); EConvertError
  /// for text that is not a number.
  double GetAsFloat() const override;
  /// "yyyy-mm-dd", "hh:nn:ss" or "yyyy-mm-dd hh:nn:ss[.fff]"; 0 for null;
  /// EConvertError for other text.
  rtl::TDateTime GetAsDateTime() const override;
  bool GetAsBoolean() const override;
  rtl::Variant GetAsVariant() const override;
  void SetVarValue(const rtl::Variant& Value) override;

 private:
  odbcapi::SQLSMALLINT FSQLType;
  bool FNull = true;
  AnsiString FValue;
};

/// One statement on a `THdbc`, read forward.
class TOEQuery : public rtl::TObject {
 public:
  TOEQuery() = default;
  /// Releases the statement.
  ~TOEQuery() override;
  TOEQuery(const TOEQuery&) = delete;
  TOEQuery& operator=(const TOEQuery&) = delete;

  /// Binds the query to a connection (not owned); the statement handle is
  /// made on first use.
  void SetHdbc(THdbc* Hdbc);
  THdbc* Hdbc() const { return FHdbc; }

  /// Runs the text of `SQL` without reading a result; `RowsAffected`
  /// follows. A prepared statement whose text is unchanged is executed
  /// with its parameters.
  void ExecSQL();
  /// Runs the text of `SQL`, makes one field per column of the result and
  /// reads the first row (`Eof` when there is none).
  void Open();
  /// Closes the result; the fields keep the last row read.
  void Close();
  /// Reads the next row; at the end `Eof` and every field null.
  void Next();
  /// Moves Distance rows forward; a negative distance runs the statement
  /// again and moves to the row (current + Distance), the first row at
  /// the least.
  void MoveBy(int Distance);
  bool Eof() const { return FEof; }

  /// Prepares the text of `SQL`. With `ParamCheck`, every ":name" outside
  /// quotes (a name of letters, digits and "_") is a parameter, set with
  /// `SetParamString` / `SetParamInteger` before the statement runs.
  void Prepare();
  bool Prepared() const { return FPrepared; }
  /// Sets every parameter named Name (ASCII case ignored). Raises
  /// EODBCError "Parameter '<name>' not found" when the prepared statement
  /// has none of that name.
  void SetParamString(std::string_view Name, std::string_view Value);
  void SetParamInteger(std::string_view Name, int32_t Value);
  /// The names of the parameters, in the order of the statement.
  const std::vector<AnsiString>& ParamNames() const { return FParamNames; }

  /// The cursor of the statement becomes forward-only (errors dropped;
  /// nothing before the statement exists).
  void SetForwardOnlyCursorType();

  int64_t RowsAffected() const { return FRowsAffected; }

  /// The statement lines (joined with CR LF).
  AnsiStringsUnit::TAnsiStringList SQL;
  /// The fields of the current row (owned).
  rtl::TFields Fields;
  /// Whether `Prepare` looks for ":name" parameters.
  bool ParamCheck = true;

 private:
  friend class THdbc;
  struct TParam {
    bool Set = false;
    bool IsInt = false;
    AnsiString Text;
    int32_t Int = 0;
  };
  AnsiString StatementText() const;
  void CheckStatement();
  void Run(bool WithResult);
  void BindParams();
  void DescribeColumns();
  void Fetch();
  void ReadColumn(TOEField& F, int Index);
  void Check(odbcapi::SQLRETURN R, std::string_view What) const;
  /// The wide entry points are used: wide-character mode on a driver that has them.
  bool Unicode() const { return FHdbc && FHdbc->Unicode && FHdbc->WideDriver(); }
  /// Wide-character mode on a driver with 8-bit entry points only: text goes
  /// to it as UTF-8.
  bool NarrowUTF8() const { return FHdbc && FHdbc->Unicode && !FHdbc->WideDriver(); }

  THdbc* FHdbc = nullptr;
  odbcapi::SQLHSTMT FStmt = nullptr;
  bool FEof = true;
  bool FCursorOpen = false;
  int64_t FRowsAffected = 0;
  int FRowNo = 0;
  bool FPrepared = false;
  AnsiString FPreparedText;
  std::vector<AnsiString> FParamNames;
  std::map<AnsiString, TParam> FParams;
  // Buffers bound to the statement's parameters for one execution.
  std::vector<std::string> FBindText;
  std::vector<std::u16string> FBindWide;
  std::vector<int32_t> FBindInt;
  std::vector<odbcapi::SQLLEN> FBindLen;
};

}  // namespace odbcdb
