#include "csvimport/CSVBase.h"

#include <algorithm>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/SystemUnit.h"

namespace CSVBase {

namespace {

/// Steps P over one raw field (a quoted part, then up to the delimiter, a CR,
/// an LF or the end of the text) and returns its text. Unclosed, when given,
/// is set when a quoted part runs to the end of the text.
std::string_view ScanCSVField(const char*& P, char Delimiter, char QuoteChar, bool* Unclosed = nullptr) {
  const char* Start = P;
  if (*P == QuoteChar) {
    ++P;
    if (Unclosed) *Unclosed = true;
    while (*P) {
      if (*P == QuoteChar) {
        if (P[1] == QuoteChar) {
          P += 2;  // a doubled quote belongs to the field
          continue;
        }
        ++P;  // the closing quote
        if (Unclosed) *Unclosed = false;
        break;
      }
      ++P;
    }
  }
  while (*P && *P != Delimiter && *P != '\r' && *P != '\n') ++P;
  return std::string_view(Start, static_cast<size_t>(P - Start));
}

/// True when P, on a CR, is followed by more than CRs before the next LF
/// or the end of the text.
bool TextAfterCR(const char* P) {
  while (*P == '\r') ++P;
  return *P && *P != '\n';
}

}  // namespace

void SplitCSVRecord(const char*& Cursor, AnsiStringsUnit::TAnsiStringList& List, int32_t Expected, char Delimiter,
                    char QuoteChar) {
  List.Clear();
  const char* P = Cursor;
  AnsiString Field;
  while (*P) {
    UnquoteCSVField(ScanCSVField(P, Delimiter, QuoteChar), Field);
    List.Add(Field);
    if (*P == Delimiter) ++P;
    if (Expected < 1) {
      if (*P == '\r' || *P == '\n') break;
    } else if (List.GetCount() >= Expected) {
      break;
    }
  }
  Cursor = P;
}

void UnquoteCSVField(std::string_view Raw, AnsiString& Result) {
  if (Raw.empty() || Raw.front() != '"') {
    Result.assign(Raw);
    return;
  }
  // The quoted part runs to the first quote that is not doubled; what
  // follows the closing quote is kept as it stands, so no byte of the text
  // is lost (dropping the field's last byte instead would cut that text,
  // and perhaps a UTF-8 letter, short). An unclosed quote runs to the end.
  Result.clear();
  Result.reserve(Raw.size());
  size_t I = 1;
  for (; I < Raw.size(); ++I) {
    if (Raw[I] != '"') {
      Result += Raw[I];
    } else if (I + 1 < Raw.size() && Raw[I + 1] == '"') {
      Result += '"';
      ++I;
    } else {
      ++I;  // the closing quote
      break;
    }
  }
  if (I < Raw.size()) Result.append(Raw.substr(I));
}

TCSVBase::TCSVBase()
    : DBRecord(std::make_unique<AnsiStringsUnit::TAnsiStringList>()),
      DBFields(std::make_unique<AnsiStringsUnit::TAnsiStringList>()) {}

TCSVBase::~TCSVBase() = default;

void TCSVBase::DataBaseOpen(std::string_view FileName) {
  // File names on this platform are UTF-8 bytes, as the command line gives them.
  DataBaseOpenText(FileName, SystemUnit::LoadFileToString(FileName, false, true));
}

void TCSVBase::DataBaseOpenText(std::string_view FileName, AnsiString Text) {
  FFileName.assign(FileName);
  DB = std::move(Text);
  DBCursor = DB.c_str();
  FCounted = DBCursor;
  FLine = 1;
  FRecordLine = 0;
  DBRecord->Clear();
  DBFields->Clear();
  FEof = true;
  FUnclosedQuote = FCutAtCR = false;
  if (*DBCursor) {
    SplitCSVRecord(DBCursor, *DBFields, 0, FDelimiter, FQuoteChar);
    Next();
  }
}

void TCSVBase::DataBaseClose() {
  FFileName.clear();
  DBCursor = nullptr;
  DBRecord->Clear();
  FEof = true;
}

bool TCSVBase::Next() {
  if (DBCursor) {
    while (*DBCursor && *DBCursor != '\n') ++DBCursor;
    if (*DBCursor == '\n')
      ++DBCursor;
    else
      DBCursor = nullptr;
  }
  if (!DBCursor || !*DBCursor) {
    DBRecord->Clear();
    FEof = true;
    return true;
  }
  // The record's line: the line breaks between the last count and here.
  for (; FCounted < DBCursor; ++FCounted)
    if (*FCounted == '\n') ++FLine;
  FRecordLine = FLine;
  SplitRecord();
  FEof = false;
  return false;
}

void TCSVBase::SplitRecord() {
  // The same result as SplitCSVRecord with the header's field count, but the
  // list is kept from record to record: only the fields the text gives and
  // those the previous record filled are written, so that padding a short
  // line of a wide file costs nothing per missing field.
  AnsiStringsUnit::TAnsiStringList& List = *DBRecord;
  const int32_t Expected = DBFields->GetCount();
  const char* P = DBCursor;
  int32_t Count = 0;
  AnsiString Field;
  FUnclosedQuote = FCutAtCR = false;
  while (*P && Count < Expected) {
    if ((*P == '\r' || *P == '\n') && *P != FDelimiter) {
      // A line end stays under the cursor: every further field is empty.
      const int32_t Stale = std::min(FRecordFilled, List.GetCount());
      for (int32_t I = Count; I < Stale; ++I)
        if (!List.Strings(I).empty()) List.Put(I, AnsiString());
      while (List.GetCount() < Expected) List.Add(AnsiString());
      FRecordFilled = Count;
      FCutAtCR = *P == '\r' && TextAfterCR(P);
      DBCursor = P;
      return;
    }
    bool Unclosed = false;
    UnquoteCSVField(ScanCSVField(P, FDelimiter, FQuoteChar, &Unclosed), Field);
    FUnclosedQuote = FUnclosedQuote || Unclosed;
    if (Count < List.GetCount())
      List.Put(Count, Field);
    else
      List.Add(Field);
    ++Count;
    if (*P == FDelimiter) ++P;
  }
  // At the end of the text a record keeps only the fields it has.
  while (List.GetCount() > Count) List.Delete(List.GetCount() - 1);
  FRecordFilled = Count;
  // A full record whose last field ends at a CR.
  FCutAtCR = *P == '\r' && TextAfterCR(P);
  DBCursor = P;
}

}  // namespace CSVBase
