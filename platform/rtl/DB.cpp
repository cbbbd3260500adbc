/*
 * Decodes the native bytes of a back end's current row into typed values and steps through the
 * rows. A value request on a typed field goes through GetData to the data set's GetFieldData, and
 * the field class then interprets the bytes, with null reading as zero or empty text. The data set
 * keeps one record buffer and flags for a present row and for both ends, so after a move the same
 * field objects answer for another row. The back end is opened before the buffer is allocated, and
 * the buffer is freed before the back end closes.
 */
#include "platform/rtl/DB.h"

#include <cmath>
#include <cstring>

#include "platform/rtl/DateUtils.h"

namespace rtl {

// ---- Native date-time values ------------------------------------------------

namespace {
constexpr int64_t kMSecsPerDay = 86400000;

// Rounding to whole milliseconds comes first, so MSec stays below 86400000. The division truncates
// toward zero and the remainder drops its sign, because the time part of a negative date-time
// counts forward from its day: 1.5 gives day 693595 and 43200000 ms, -1.25 gives day 693593 and
// 21600000 ms (06:00).
void SplitTimeStamp(TDateTime D, int64_t& Day, int64_t& MSec) {
  const int64_t Temp = Round(D * MSecsPerDay);
  Day = Temp / kMSecsPerDay + DateDelta;
  MSec = Temp % kMSecsPerDay;
  if (MSec < 0) MSec = -MSec;
}

// T decides how much of Data is read: 4 bytes for ftDate and ftTime, 8 otherwise. The bytes are
// copied out with memcpy because a raw buffer need not be aligned for the value's type.
TDateTime NativeToDateTime(TFieldType T, const void* Data) {
  switch (T) {
    case ftDate: {
      int32_t Day;
      std::memcpy(&Day, Data, 4);
      return static_cast<double>(Day) - DateDelta;
    }
    case ftTime: {
      int32_t MSec;
      std::memcpy(&MSec, Data, 4);
      return MSec / MSecsPerDay;
    }
    default: {
      double MSecs;
      std::memcpy(&MSecs, Data, 8);
      // Whole days are taken out first and the rest becomes the day fraction: 59926651200000 ms is
      // day 693595 with 43200000 ms left, which gives 1 + 0.5 = 1.5.
      const double Day = std::floor(MSecs / MSecsPerDay);
      return Day - DateDelta + (MSecs - Day * MSecsPerDay) / MSecsPerDay;
    }
  }
}

/// "yyyy-mm-dd[ hh:nn:ss]"; EConvertError otherwise.
TDateTime TextToDateTime(const AnsiString& S) {
  auto Bad = [&]() -> TDateTime { throw EConvertError("'" + S + "' is not a valid date and time"); };
  // Reads a fixed-width number of digits only, so a sign or a blank inside a part is rejected.
  auto Part = [&](size_t From, size_t Len) {
    if (From + Len > S.size()) Bad();
    int V = 0;
    for (size_t i = From; i < From + Len; ++i) {
      if (S[i] < '0' || S[i] > '9') Bad();
      V = V * 10 + (S[i] - '0');
    }
    return V;
  };
  // Admitting just these two lengths is what makes the fixed positions indexed below valid.
  if (S.size() != 10 && S.size() != 19) return Bad();
  if (S[4] != '-' || S[7] != '-') return Bad();
  TDateTime D = 0, T = 0;
  if (!TryEncodeDate(Part(0, 4), Part(5, 2), Part(8, 2), D)) return Bad();
  if (S.size() == 19) {
    if (S[10] != ' ' || S[13] != ':' || S[16] != ':') return Bad();
    if (!TryEncodeTime(Part(11, 2), Part(14, 2), Part(17, 2), 0, T)) return Bad();
  }
  // Before 1899-12-30 the time is subtracted, matching the sign rule of SplitTimeStamp:
  // "1899-12-28 06:00:00" is day -2 and 0.25, hence -2.25 and not -1.75.
  return D >= 0 ? D + T : D - T;
}
}  // namespace

int32_t DateTimeToNativeDate(TDateTime D) {
  int64_t Day, MSec;
  SplitTimeStamp(D, Day, MSec);
  return static_cast<int32_t>(Day);
}

int32_t DateTimeToNativeTime(TDateTime D) {
  int64_t Day, MSec;
  SplitTimeStamp(D, Day, MSec);
  return static_cast<int32_t>(MSec);
}

double DateTimeToNativeDateTime(TDateTime D) {
  int64_t Day, MSec;
  SplitTimeStamp(D, Day, MSec);
  return static_cast<double>(Day) * MSecsPerDay + static_cast<double>(MSec);
}

// ---- TField ------------------------------------------------------------------

TField::TField(TDataSet* DataSet, std::string FieldName, TFieldType DataType, int Size, int FieldNo)
    : FDataSet(DataSet), FFieldName(std::move(FieldName)), FDataType(DataType), FSize(Size), FFieldNo(FieldNo) {}

// Since this does not return, the base accessors below need no return statement.
void TField::AccessError(const char* Kind) const {
  throw EDatabaseError("Cannot access field '" + FFieldName + "' as type " + Kind);
}

// A field without a data set reads as null here; such a field has to override the accessors to
// deliver values of its own.
bool TField::GetData(void* Buffer) const { return FDataSet && FDataSet->GetFieldData(this, Buffer); }

// Relies on the virtual GetAsVariant, so a derived field that overrides only that one also gets a
// working null test.
bool TField::GetIsNull() const { return GetAsVariant().IsNull(); }
AnsiString TField::GetAsString() const { AccessError("String"); }
int32_t TField::GetAsInteger() const { AccessError("Integer"); }
int64_t TField::GetAsLargeInt() const { AccessError("Largeint"); }
double TField::GetAsFloat() const { AccessError("Float"); }
TDateTime TField::GetAsDateTime() const { AccessError("DateTime"); }
bool TField::GetAsBoolean() const { AccessError("Boolean"); }
Variant TField::GetAsVariant() const { AccessError("Variant"); }
void TField::SetVarValue(const Variant&) { AccessError("Variant"); }

// ---- TStringField ------------------------------------------------------------

bool TStringField::GetIsNull() const {
  // The back end copies the value even when only nullness is asked for, so the buffer must have
  // full size, terminator included.
  std::string Buf(static_cast<size_t>(DataSize()), '\0');
  return !GetData(Buf.data());
}

AnsiString TStringField::GetAsString() const {
  std::string Buf(static_cast<size_t>(DataSize()), '\0');
  if (!GetData(Buf.data())) return {};
  // The search for the terminator is bounded by the buffer, so a value that fills it completely
  // still ends there.
  Buf.resize(::strnlen(Buf.data(), Buf.size()));
  return Buf;
}

int32_t TStringField::GetAsInteger() const { return static_cast<int32_t>(GetAsLargeInt()); }

int64_t TStringField::GetAsLargeInt() const {
  const AnsiString S = GetAsString();
  return S.empty() ? 0 : StrToInt(S);
}

// Null and empty text both give 0; Val reports unreadable text through a nonzero Code, which
// becomes the exception here.
double TStringField::GetAsFloat() const {
  const AnsiString S = GetAsString();
  if (S.empty()) return 0;
  double V = 0;
  int Code = 0;
  Val(S, V, Code);
  if (Code != 0) throw EConvertError("'" + S + "' is not a valid floating point value");
  return V;
}

TDateTime TStringField::GetAsDateTime() const {
  const AnsiString S = GetAsString();
  return S.empty() ? 0 : TextToDateTime(S);
}

bool TStringField::GetAsBoolean() const {
  const AnsiString S = GetAsString();
  if (S.empty()) return false;
  // Clearing bit 0x20 folds ASCII letters to upper case, and only the first character counts:
  // "yes" and "True" are true, "no" is false, while "1" and "0" raise.
  const char C = static_cast<char>(S[0] & ~0x20);
  if (C == 'T' || C == 'Y') return true;
  if (C == 'F' || C == 'N') return false;
  throw EConvertError("'" + S + "' is not a valid boolean value");
}

// Reads the data itself instead of calling GetAsString, which returns the same empty text for null
// and for an empty string.
Variant TStringField::GetAsVariant() const {
  std::string Buf(static_cast<size_t>(DataSize()), '\0');
  if (!GetData(Buf.data())) return Variant::Null();
  Buf.resize(::strnlen(Buf.data(), Buf.size()));
  return Variant(Buf);
}

// ---- TNumericField -----------------------------------------------------------

int TNumericField::DataSize() const { return DataType() == ftLargeint ? 8 : 4; }

namespace {
// Widens the three integer types to 64 bits. Out is set to 0 for null, which lets GetAsLargeInt
// ignore the result.
bool ReadNumeric(const TNumericField& F, TFieldType T, int64_t& Out) {
  unsigned char Buf[8] = {};
  if (!F.GetData(Buf)) {
    Out = 0;
    return false;
  }
  if (T == ftLargeint) {
    std::memcpy(&Out, Buf, 8);
  } else if (T == ftLongWord) {
    // Going through an unsigned type keeps large values positive: 4294967295 stays so instead of
    // becoming -1.
    uint32_t U;
    std::memcpy(&U, Buf, 4);
    Out = U;
  } else {
    int32_t I;
    std::memcpy(&I, Buf, 4);
    Out = I;
  }
  return true;
}
}  // namespace

bool TNumericField::GetIsNull() const {
  int64_t V;
  return !ReadNumeric(*this, DataType(), V);
}

int64_t TNumericField::GetAsLargeInt() const {
  int64_t V;
  ReadNumeric(*this, DataType(), V);
  return V;
}

int32_t TNumericField::GetAsInteger() const { return static_cast<int32_t>(GetAsLargeInt()); }
double TNumericField::GetAsFloat() const { return static_cast<double>(GetAsLargeInt()); }
bool TNumericField::GetAsBoolean() const { return GetAsLargeInt() != 0; }

AnsiString TNumericField::GetAsString() const {
  int64_t V;
  return ReadNumeric(*this, DataType(), V) ? IntToStr(V) : AnsiString();
}

Variant TNumericField::GetAsVariant() const {
  int64_t V;
  return ReadNumeric(*this, DataType(), V) ? Variant(V) : Variant::Null();
}

// ---- TFloatField ---------------------------------------------------------------

bool TFloatField::GetIsNull() const {
  double V;
  return !GetData(&V);
}

double TFloatField::GetAsFloat() const {
  double V = 0;
  return GetData(&V) ? V : 0;
}

AnsiString TFloatField::GetAsString() const {
  double V = 0;
  return GetData(&V) ? FloatToStr(V) : AnsiString();
}

int64_t TFloatField::GetAsLargeInt() const {
  const double V = GetAsFloat();
  // Checked before rounding because a 64-bit integer ends near 9.22e18; infinities and NaN are
  // refused too.
  if (!std::isfinite(V) || std::fabs(V) >= 9.2e18) throw EConvertError(FloatToStr(V) + " is not a valid integer value");
  return Round(V);
}

int32_t TFloatField::GetAsInteger() const { return static_cast<int32_t>(GetAsLargeInt()); }

Variant TFloatField::GetAsVariant() const {
  double V = 0;
  return GetData(&V) ? Variant(V) : Variant::Null();
}

// ---- TDateTimeField ------------------------------------------------------------

int TDateTimeField::DataSize() const { return DataType() == ftDateTime ? 8 : 4; }

bool TDateTimeField::GetIsNull() const {
  unsigned char Buf[8];
  return !GetData(Buf);
}

// Null gives 0, which is also midnight of 1899-12-30; IsNull tells the two apart.
TDateTime TDateTimeField::GetAsDateTime() const {
  unsigned char Buf[8] = {};
  return GetData(Buf) ? NativeToDateTime(DataType(), Buf) : 0;
}

double TDateTimeField::GetAsFloat() const { return GetAsDateTime(); }

AnsiString TDateTimeField::GetAsString() const {
  unsigned char Buf[8] = {};
  // Null is tested here, before formatting, so that it gives empty text and not the text of
  // date-time 0.
  if (!GetData(Buf)) return {};
  const TDateTime D = NativeToDateTime(DataType(), Buf);
  switch (DataType()) {
    case ftDate: return FormatDateTime("yyyy-mm-dd", D);
    case ftTime: return FormatDateTime("hh:nn:ss", D);
    default: return FormatDateTime("yyyy-mm-dd hh:nn:ss", D);
  }
}

Variant TDateTimeField::GetAsVariant() const {
  unsigned char Buf[8] = {};
  return GetData(Buf) ? Variant::FromDateTime(NativeToDateTime(DataType(), Buf)) : Variant::Null();
}

// ---- TFields ---------------------------------------------------------------------

TField* TFields::Fields(int Index) const {
  if (Index < 0 || Index >= Count()) throw EDatabaseError("List index out of bounds (" + IntToStr(Index) + ")");
  return FList[static_cast<size_t>(Index)].get();
}

// Searches in column order, so with duplicate names the earliest column wins.
TField* TFields::FindField(std::string_view FieldName) const {
  for (const auto& F : FList)
    if (SameText(F->FieldName(), FieldName)) return F.get();
  return nullptr;
}

TField* TFields::FieldByName(std::string_view FieldName) const {
  TField* F = FindField(FieldName);
  if (!F) throw EDatabaseError("Field '" + std::string(FieldName) + "' not found");
  return F;
}

// The returned pointer survives later additions, since a growing list moves only the owning
// pointers; it is valid until Clear or the end of the collection.
TField* TFields::Add(std::unique_ptr<TField> Field) {
  FList.push_back(std::move(Field));
  return FList.back().get();
}

// ---- TDataSet --------------------------------------------------------------------

TDataSet::~TDataSet() = default;

// Derived destructors must call this themselves: by the time the base destructor runs, their
// InternalClose and FreeRecordBuffer overrides are gone. The flags are reset first, so
// ActiveBuffer already answers nullptr while the back end shuts down.
void TDataSet::CloseCursor() {
  if (!FActive) return;
  FActive = false;
  FHasRecord = false;
  FEOF = FBOF = true;
  if (FBuffer) FreeRecordBuffer(FBuffer);
  FBuffer = nullptr;
  InternalClose();
}

void TDataSet::Open() {
  if (FActive) return;
  try {
    InternalOpen();
    FActive = true;
    FBuffer = AllocRecordBuffer();
    ReadFirst();
  } catch (...) {
    // CloseCursor returns at once on an inactive data set, so the flag is forced on even if
    // InternalOpen itself threw. InternalClose must therefore cope with a partly opened back end.
    FActive = true;
    CloseCursor();
    throw;
  }
}

void TDataSet::Close() { CloseCursor(); }

// InternalFirst has to leave the cursor ahead of the first row, for gmNext to fetch that row. An
// empty result ends with both end flags set, which is what IsEmpty tests.
void TDataSet::ReadFirst() {
  InternalFirst();
  FHasRecord = GetRecord(FBuffer, gmNext, true) == grOK;
  FEOF = !FHasRecord;
  FBOF = true;
}

void TDataSet::First() {
  if (FActive) ReadFirst();
}

void TDataSet::Last() {
  if (!FActive) return;
  // The mirror of ReadFirst: the cursor must end up behind the last row, so that gmPrior fetches
  // it.
  InternalLast();
  if (GetRecord(FBuffer, gmPrior, true) == grOK) FHasRecord = true;
  FEOF = true;
  FBOF = !FHasRecord;
}

void TDataSet::Next() { MoveBy(1); }
void TDataSet::Prior() { MoveBy(-1); }

// From row 2 of 3, a Distance of 5 reaches row 3, fails on the second step, sets FEOF and returns
// 1. A failed GetRecord must leave the buffer still identifying its row, because the cursor is
// restored from it.
int TDataSet::MoveBy(int Distance) {
  if (!FActive || !FHasRecord) return 0;
  int Moved = 0;
  // Leaving the opposite flag set would make a one-row result look empty: after Open FBOF is true,
  // and Next then sets FEOF as well.
  if (Distance > 0) FBOF = false;
  if (Distance < 0) FEOF = false;
  while (Distance != 0) {
    InternalSetToRecord(FBuffer);
    const bool Forward = Distance > 0;
    const TGetResult R = GetRecord(FBuffer, Forward ? gmNext : gmPrior, true);
    if (R != grOK) {
      if (Forward) FEOF = true; else FBOF = true;
      // The back end may have moved its cursor past the end: put it back.
      InternalSetToRecord(FBuffer);
      break;
    }
    Moved += Forward ? 1 : -1;
    Distance += Forward ? -1 : 1;
  }
  return Moved;
}

int TDataSet::RecNo() {
  if (!FActive) return 0;
  // The back end numbers the row its own cursor is on, so that cursor is first brought to the
  // active row.
  if (FHasRecord) InternalSetToRecord(FBuffer);
  return GetRecNo();
}

// Follows the back end's cursor, not the old active row, so the caller positions it beforehand.
// With a row present both end flags are cleared, even on the first or last row.
void TDataSet::Resync() {
  if (!FActive) return;
  FHasRecord = GetRecord(FBuffer, gmCurrent, false) == grOK;
  FEOF = FBOF = !FHasRecord;
}

// Appends to the existing fields, so a repeated call without DestroyFields leaves duplicates.
void TDataSet::CreateFields() {
  for (const TFieldDef& D : FFieldDefs) {
    std::unique_ptr<TField> F;
    switch (D.DataType) {
      case ftString: F = std::make_unique<TStringField>(this, D.Name, D.DataType, D.Size, D.FieldNo); break;
      case ftInteger:
      case ftLongWord:
      case ftLargeint: F = std::make_unique<TNumericField>(this, D.Name, D.DataType, 0, D.FieldNo); break;
      case ftFloat: F = std::make_unique<TFloatField>(this, D.Name, D.DataType, 0, D.FieldNo); break;
      case ftDate:
      case ftTime:
      case ftDateTime: F = std::make_unique<TDateTimeField>(this, D.Name, D.DataType, 0, D.FieldNo); break;
      // Types without a default field class are skipped, so list position and FieldNo can differ:
      // for string, blob and integer columns, the integer field has index 1 but FieldNo 3.
      default: continue;
    }
    FFields.Add(std::move(F));
  }
}

}  // namespace rtl
