#include "csvimport/CSVBase.h"

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"

namespace CSVBase {

void SplitCSVRecord(const char*& Cursor, AnsiStringsUnit::TAnsiStringList& List, int32_t Expected, char Delimiter,
                    char QuoteChar) {
  List.Clear();
  const char* P = Cursor;
  AnsiString Field;
  while (*P) {
    const char* Start = P;
    if (*P == QuoteChar) {
      ++P;
      while (*P) {
        if (*P == QuoteChar) {
          if (P[1] == QuoteChar) {
            P += 2;  // a doubled quote belongs to the field
            continue;
          }
          ++P;  // the closing quote
          break;
        }
        ++P;
      }
    }
    while (*P && *P != Delimiter && *P != '\r' && *P != '\n') ++P;
    UnquoteCSVField(std::string_view(Start, static_cast<size_t>(P - Start)), Field);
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
  Result.assign(Raw.size() >= 2 ? Raw.substr(1, Raw.size() - 2) : std::string_view());
  StringUnit::StrReplace(Result, "\"\"", "\"", true, true);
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
  DBRecord->Clear();
  DBFields->Clear();
  FEof = true;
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
  SplitCSVRecord(DBCursor, *DBRecord, DBFields->GetCount(), FDelimiter, FQuoteChar);
  FEof = false;
  return false;
}

}  // namespace CSVBase
