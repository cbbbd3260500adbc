#pragma once
// Run-time layer: the small data-access framework that the database back
// ends fit into. A data set (`TDataSet`) walks the rows of a result through
// a record-buffer interface that each back end implements; its fields
// (`TField` and the typed fields below) read the current row through the
// data set's `GetFieldData`. Back ends that keep their values themselves
// (a variant per column) derive their own `TField` and put it in a
// `TFields` collection without a data set.
//
// Native field data, as `GetFieldData` delivers it: ftString a zero-ended
// byte string of at most Size bytes; ftInteger a 32-bit integer; ftLongWord
// an unsigned 32-bit integer; ftLargeint a 64-bit integer; ftFloat a double;
// ftDate a 32-bit day number counted from 0001-01-01 as day 1 (`DateDelta`
// more than the date-time's day); ftTime a 32-bit count of milliseconds
// since midnight; ftDateTime a double of milliseconds since 0001-01-01 in
// the same day numbering.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Variants.h"

namespace rtl {

/// Raised by the framework and by the back ends for data-set errors.
class EDatabaseError : public ExceptionClass<EDatabaseError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EDatabaseError";
};

enum TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftInteger,
  ftLongWord,
  ftLargeint,
  ftFloat,
  ftDate,
  ftTime,
  ftDateTime,
  ftBoolean,
  ftBlob,
  ftVariant,
};

/// Days from 0001-01-01 (day 1) to 1899-12-30.
inline constexpr int32_t DateDelta = 693594;

/// A date-time as the native ftDate, ftTime and ftDateTime values.
int32_t DateTimeToNativeDate(TDateTime D);
int32_t DateTimeToNativeTime(TDateTime D);
double DateTimeToNativeDateTime(TDateTime D);

class TDataSet;

/// One column of a result. The base class knows its name, type and place;
/// its value accessors raise EDatabaseError "Cannot access field '<name>' as
/// type <kind>" unless a derived field answers them.
class TField : public TObject {
 public:
  TField(TDataSet* DataSet, std::string FieldName, TFieldType DataType, int Size, int FieldNo);
  ~TField() override = default;
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  const std::string& FieldName() const { return FFieldName; }
  TFieldType DataType() const { return FDataType; }
  /// Declared size (strings: the most bytes a value holds); 0 for others.
  int Size() const { return FSize; }
  /// 1-based column number in the result.
  int FieldNo() const { return FFieldNo; }
  TDataSet* DataSet() const { return FDataSet; }

  bool IsNull() const { return GetIsNull(); }
  AnsiString AsString() const { return GetAsString(); }
  int32_t AsInteger() const { return GetAsInteger(); }
  int64_t AsLargeInt() const { return GetAsLargeInt(); }
  double AsFloat() const { return GetAsFloat(); }
  TDateTime AsDateTime() const { return GetAsDateTime(); }
  bool AsBoolean() const { return GetAsBoolean(); }
  Variant AsVariant() const { return GetAsVariant(); }
  void SetAsVariant(const Variant& Value) { SetVarValue(Value); }
  /// Reads the native value of the current row through the data set into
  /// Buffer (at least the field's native size); false when it is null or
  /// there is no current row (Buffer then untouched).
  bool GetData(void* Buffer) const;

 protected:
  virtual bool GetIsNull() const;
  virtual AnsiString GetAsString() const;
  virtual int32_t GetAsInteger() const;
  virtual int64_t GetAsLargeInt() const;
  virtual double GetAsFloat() const;
  virtual TDateTime GetAsDateTime() const;
  virtual bool GetAsBoolean() const;
  virtual Variant GetAsVariant() const;
  virtual void SetVarValue(const Variant& Value);
  /// Bytes of the native value that `GetData` fills.
  virtual int DataSize() const { return 0; }
  [[noreturn]] void AccessError(const char* Kind) const;

 private:
  TDataSet* FDataSet;
  std::string FFieldName;
  TFieldType FDataType;
  int FSize;
  int FFieldNo;
};

/// Typed fields over a data set's native values. A null value reads as
/// 0 / "" / date-time 0. Strings convert to numbers with `StrToInt` and
/// `Val` (EConvertError on bad text) and to date-times from
/// "yyyy-mm-dd[ hh:nn:ss]" (EConvertError otherwise).
class TStringField : public TField {
 public:
  using TField::TField;
 protected:
  bool GetIsNull() const override;
  AnsiString GetAsString() const override;
  int32_t GetAsInteger() const override;
  int64_t GetAsLargeInt() const override;
  double GetAsFloat() const override;
  TDateTime GetAsDateTime() const override;
  bool GetAsBoolean() const override;
  Variant GetAsVariant() const override;
  int DataSize() const override { return Size() + 1; }
};

/// ftInteger, ftLongWord and ftLargeint fields.
class TNumericField : public TField {
 public:
  using TField::TField;
 protected:
  bool GetIsNull() const override;
  AnsiString GetAsString() const override;
  int32_t GetAsInteger() const override;
  int64_t GetAsLargeInt() const override;
  double GetAsFloat() const override;
  bool GetAsBoolean() const override;
  Variant GetAsVariant() const override;
  int DataSize() const override;
};

class TFloatField : public TField {
 public:
  using TField::TField;
 protected:
  bool GetIsNull() const override;
  AnsiString GetAsString() const override;
  int32_t GetAsInteger() const override;
  int64_t GetAsLargeInt() const override;
  double GetAsFloat() const override;
  Variant GetAsVariant() const override;
  int DataSize() const override { return 8; }
};

/// ftDate, ftTime and ftDateTime fields. Text: "yyyy-mm-dd", "hh:nn:ss",
/// "yyyy-mm-dd hh:nn:ss".
class TDateTimeField : public TField {
 public:
  using TField::TField;
 protected:
  bool GetIsNull() const override;
  AnsiString GetAsString() const override;
  double GetAsFloat() const override;
  TDateTime GetAsDateTime() const override;
  Variant GetAsVariant() const override;
  int DataSize() const override;
};

/// An ordered collection of fields that owns them.
class TFields : public TObject {
 public:
  TFields() = default;
  ~TFields() override = default;
  TFields(const TFields&) = delete;
  TFields& operator=(const TFields&) = delete;

  int Count() const { return static_cast<int>(FList.size()); }
  /// The field at Index (from 0); EDatabaseError "List index out of bounds
  /// (%d)" for another index.
  TField* Fields(int Index) const;
  TField* operator[](int Index) const { return Fields(Index); }
  /// The first field whose name equals FieldName (ASCII case ignored);
  /// nullptr when none.
  TField* FindField(std::string_view FieldName) const;
  /// As FindField; EDatabaseError "Field '<name>' not found" when none.
  TField* FieldByName(std::string_view FieldName) const;
  /// Takes Field over and appends it; returns it.
  TField* Add(std::unique_ptr<TField> Field);
  /// Frees every field.
  void Clear() { FList.clear(); }

 private:
  std::vector<std::unique_ptr<TField>> FList;
};

/// The description of one column, from which a default field is made.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;
  int FieldNo = 0;
};

using TRecordBuffer = char*;
enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

/// A data set over a back end's record-buffer interface. It keeps one
/// active record buffer: `Open` positions on the first row, `Next` and
/// `Prior` move from the active row (re-synchronising the back end's cursor
/// to it first with `InternalSetToRecord`), and `Eof`/`Bof` tell when a move
/// ran past an end. Fields read the active row; with no active row (an empty
/// result, or before `Open`) every field is null.
class TDataSet : public TObject {
 public:
  TDataSet() = default;
  /// Derived data sets close themselves in their destructors.
  ~TDataSet() override;
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  /// Opens the cursor (`InternalOpen`) and reads the first row. Errors of
  /// the back end propagate; the data set is then closed.
  void Open();
  /// Closes the cursor (`InternalClose`); nothing when closed.
  void Close();
  bool Active() const { return FActive; }
  void SetActive(bool Value) { Value ? Open() : Close(); }

  void First();
  void Last();
  void Next();
  void Prior();
  /// Moves Distance rows (negative: back); returns the rows actually moved.
  int MoveBy(int Distance);
  bool Eof() const { return FEOF; }
  bool Bof() const { return FBOF; }
  bool IsEmpty() const { return FActive && FBOF && FEOF; }
  int RecordCount() { return FActive ? GetRecordCount() : 0; }
  /// 1-based number of the active row (the back end's `GetRecNo`).
  int RecNo();
  void SetRecNoValue(int Value) { SetRecNo(Value); }
  bool CanModify() { return GetCanModify(); }

  TFields& Fields() { return FFields; }
  const TFields& Fields() const { return FFields; }
  int FieldCount() const { return FFields.Count(); }
  TField* FindField(std::string_view Name) const { return FFields.FindField(Name); }
  TField* FieldByName(std::string_view Name) const { return FFields.FieldByName(Name); }
  std::vector<TFieldDef>& FieldDefs() { return FFieldDefs; }

  /// Copies the native value of Field in the active row to Buffer; false
  /// for null or when there is no active row.
  virtual bool GetFieldData(const TField* Field, void* Buffer) = 0;
  virtual void SetFieldData(TField* Field, const void* Buffer) = 0;

 protected:
  // ---- Record-buffer interface of the back end ------------------------------
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& Buffer) = 0;
  virtual void GetBookmarkData(TRecordBuffer Buffer, void* Data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) = 0;
  virtual TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) = 0;
  virtual int GetRecordSize() = 0;
  virtual void InternalAddRecord(void* Buffer, bool Append) = 0;
  virtual void InternalClose() = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalGotoBookmark(void* Bookmark) = 0;
  virtual void InternalHandleException() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalInitRecord(TRecordBuffer Buffer) = 0;
  virtual void InternalLast() = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalPost() = 0;
  virtual void InternalSetToRecord(TRecordBuffer Buffer) = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) = 0;
  virtual void SetBookmarkData(TRecordBuffer Buffer, const void* Data) = 0;
  virtual bool GetCanModify() = 0;
  virtual int GetRecordCount() = 0;
  virtual int GetRecNo() = 0;
  virtual void SetRecNo(int Value) = 0;

  // ---- Helpers for back ends -------------------------------------------------
  /// The active row's buffer; nullptr when there is none.
  TRecordBuffer ActiveBuffer() const { return FHasRecord ? FBuffer : nullptr; }
  /// Makes one default field per field definition (typed by DataType).
  void CreateFields();
  /// Frees all fields.
  void DestroyFields() { FFields.Clear(); }
  /// Re-reads the back end's current row into the active buffer.
  void Resync();
  /// Set by `Close` and by derived destructors.
  void CloseCursor();

 private:
  void ReadFirst();
  TFields FFields;
  std::vector<TFieldDef> FFieldDefs;
  TRecordBuffer FBuffer = nullptr;
  bool FActive = false;
  bool FHasRecord = false;
  bool FEOF = true;
  bool FBOF = true;
};

}  // namespace rtl
