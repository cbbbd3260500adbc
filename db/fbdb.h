#pragma once
// fbdb: the Firebird back end of the database layer, over the client
// library bound in fbclient. `TFireBirdDatabase` is one attachment to a
// database file (local, through the embedded engine, or "host:path" on a
// server), `TFireBirdQuery` one statement with its own transaction, read
// forward row by row, and `TFireBirdField` the field that keeps the current
// row's value of one column as a variant. Text passes as UTF-8 (the
// attachment's character set). Every failure of the client raises
// `EFireBirdError`, a data-set error, with the client's text.
//
// Every statement runs inside the query's own transaction: `ExecSQL` starts
// one when none is running, and `Close` commits it. A database and its
// queries belong to one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "db/fbclient.h"
#include "platform/rtl/DB.h"
#include "platform/rtl/Variants.h"

namespace fbdb {

using rtl::AnsiString;

class EFireBirdError : public rtl::ExceptionClass<EFireBirdError, rtl::EDatabaseError> {
 public:
  EFireBirdError(std::string Message, int64_t Code = 0) : ExceptionClass(std::move(Message)), ErrorCode(Code) {}
  static constexpr const char* kClassName = "EFireBirdError";
  /// The client's first error code (0 when none).
  int64_t ErrorCode = 0;
};

class TFireBirdQuery;

/// One database attachment.
class TFireBirdDatabase : public rtl::TObject {
 public:
  TFireBirdDatabase() = default;
  /// `Disconnect` (errors dropped).
  ~TFireBirdDatabase() override;
  TFireBirdDatabase(const TFireBirdDatabase&) = delete;
  TFireBirdDatabase& operator=(const TFireBirdDatabase&) = delete;

  /// Attaches to `DBName` ("\" read as "/") as `User` with `Password`, in
  /// the character set UTF8; nothing when connected. Raises EFireBirdError
  /// "Cannot load library: libfbclient.so.2" or the client's error.
  void Connect();
  /// Rolls back the transactions of its queries that are still running
  /// (work that no `Close` or `Commit` ended is not kept), then detaches;
  /// nothing when not connected. Raises the client's error when the
  /// detach fails (the attachment then stays).
  void Disconnect();
  bool Connected() const { return FHandle != 0; }
  fbclient::isc_db_handle* Handle() { return &FHandle; }

  AnsiString DBName;
  AnsiString User;
  AnsiString Password;

 private:
  friend class TFireBirdQuery;
  fbclient::isc_db_handle FHandle = 0;
  std::vector<TFireBirdQuery*> FQueries;  // bound to this database
};

/// A field keeping its value as a variant.
class TFireBirdField : public rtl::TField {
 public:
  explicit TFireBirdField(std::string FieldName, rtl::TFieldType DataType, int FieldNo);
  const rtl::Variant& Value() const { return FVariant; }
  void SetAsInteger(int32_t V) { FVariant = rtl::Variant(V); }
  void SetAsString(const AnsiString& V) { FVariant = rtl::Variant(V); }
  void SetAsDateTime(rtl::TDateTime V) { FVariant = rtl::Variant::FromDateTime(V); }

 protected:
  bool GetIsNull() const override { return FVariant.IsNull() || FVariant.IsEmpty(); }
  /// Strings: `StrToNum` of the text (0 for text that is not a number);
  /// other kinds: the variant's own integer conversion.
  int32_t GetAsInteger() const override;
  int64_t GetAsLargeInt() const override;
  AnsiString GetAsString() const override { return FVariant.AsString(); }
  double GetAsFloat() const override { return FVariant.AsDouble(); }
  /// Date-time values as they are; EConvertError for other kinds.
  rtl::TDateTime GetAsDateTime() const override;
  bool GetAsBoolean() const override { return FVariant.AsBoolean(); }
  rtl::Variant GetAsVariant() const override { return FVariant; }
  void SetVarValue(const rtl::Variant& Value) override { FVariant = Value; }

 private:
  rtl::Variant FVariant;
};

/// One statement with its own transaction.
class TFireBirdQuery : public rtl::TObject {
 public:
  TFireBirdQuery() = default;
  /// Closes the statement and rolls back a transaction still running.
  ~TFireBirdQuery() override;
  TFireBirdQuery(const TFireBirdQuery&) = delete;
  TFireBirdQuery& operator=(const TFireBirdQuery&) = delete;

  /// The database it runs on (not owned); the transaction is attached to it.
  /// A query still bound to a database that is freed loses its database.
  void SetDatabase(TFireBirdDatabase* Database);
  TFireBirdDatabase* Database() const { return FDatabase; }

  /// Starts the transaction unless it is running.
  void StartTransaction();
  /// Commit or roll back when the transaction is running; nothing otherwise.
  void Commit();
  void Rollback();
  bool InTransaction() const { return FTrans != 0; }

  /// `StartTransaction`, then runs the text of `SQL`: a statement with a
  /// result makes one field per column and reads the first row (`Eof` when
  /// there is none); any other `RowsAffected` follows.
  void ExecSQL();
  /// Closes the result, then `Commit`.
  void Close();
  void Next();
  /// Moves Distance rows forward (a negative distance runs the statement
  /// again and moves to the row current + Distance, the first at least).
  void MoveBy(int Distance);
  bool Eof() const { return FEof; }
  int64_t RowsAffected() const { return FRowsAffected; }

  AnsiStringsUnit::TAnsiStringList SQL;
  rtl::TFields Fields;

 private:
  void Check(const fbclient::ISC_STATUS* Status) const;
  void FreeStatement();
  void Fetch();
  AnsiString ReadBlob(fbclient::ISC_QUAD* Id);
  AnsiString StatementText() const;

  friend class TFireBirdDatabase;
  TFireBirdDatabase* FDatabase = nullptr;
  fbclient::isc_tr_handle FTrans = 0;
  fbclient::isc_stmt_handle FStmt = 0;
  bool FCursorOpen = false;
  bool FEof = true;
  int64_t FRowsAffected = 0;
  int FRowNo = 0;
  std::vector<char> FOut;  // the output descriptor
  std::vector<std::vector<char>> FData;
  std::vector<int16_t> FInd;
};

/// Raises EFireBirdError with the client's text of Status.
[[noreturn]] void RaiseStatus(const fbclient::ISC_STATUS* Status);

}  // namespace fbdb
