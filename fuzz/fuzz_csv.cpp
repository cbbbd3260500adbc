// The CSV reader on arbitrary files: every record it hands out equals what
// SplitCSVRecord gives at the same place, and reading ends; a record whose
// quote is never closed is the last. Unquoting a field loses no byte of its
// text: only quote characters go.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Components/Lib/AnsiStringsUnit.h"
#include "csvimport/CSVBase.h"

namespace {

constexpr size_t kMaxInput = 8192;
/// Header fields x lines above which the field-by-field reference is skipped
/// (it pads one field at a time and would dominate the run).
constexpr size_t kMaxReferenceWork = 200000;

std::string TempFile;

size_t OtherThanQuotes(std::string_view S) {
  size_t N = 0;
  for (char C : S) N += C != '"';
  return N;
}

bool SameList(const AnsiStringsUnit::TAnsiStringList& A, const AnsiStringsUnit::TAnsiStringList& B) {
  if (A.Count() != B.Count()) return false;
  for (int I = 0; I < A.Count(); ++I)
    if (A.Strings(I) != B.Strings(I)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char Name[] = "/tmp/fuzz_csv_XXXXXX";
  const int Fd = mkstemp(Name);
  if (Fd < 0) std::abort();
  close(Fd);
  TempFile = Name;
  std::atexit([] { std::remove(TempFile.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > kMaxInput) return 0;
  const char Delimiter = static_cast<char>(Data[0]) == ',' ? ',' : ';';
  const std::string Text(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  {
    std::FILE* F = std::fopen(TempFile.c_str(), "wb");
    if (!F) std::abort();
    std::fwrite(Text.data(), 1, Text.size(), F);
    std::fclose(F);
  }
  // The whole text as one raw field.
  std::string Unquoted;
  CSVBase::UnquoteCSVField(Text, Unquoted);
  if (OtherThanQuotes(Unquoted) != OtherThanQuotes(Text)) std::abort();
  const bool Quoted = !Text.empty() && Text[0] == '"';
  if (Quoted ? Unquoted.size() >= Text.size() : Unquoted != Text) std::abort();

  CSVBase::TCSVBase Reader;
  Reader.SetDelimiter(Delimiter);
  Reader.DataBaseOpen(TempFile);

  // The reference walk over the same text, up to its first zero byte.
  const char* Cursor = Text.c_str();
  AnsiStringsUnit::TAnsiStringList Header, Expected;
  size_t Lines = 1;
  for (char C : Text) Lines += C == '\n';
  if (*Cursor) CSVBase::SplitCSVRecord(Cursor, Header, 0, Delimiter, '"');
  if (!SameList(Header, Reader.FieldNames())) std::abort();
  const bool Reference = static_cast<size_t>(Header.Count()) * Lines <= kMaxReferenceWork;
  size_t Records = 0;
  while (!Reader.Eof()) {
    if (++Records > Text.size() + 1) std::abort();  // more records than the text has lines
    if (Reference) {
      while (*Cursor && *Cursor != '\n') ++Cursor;
      if (*Cursor != '\n') std::abort();  // the reader holds a record the reference does not
      ++Cursor;
      if (!*Cursor) std::abort();
      CSVBase::SplitCSVRecord(Cursor, Expected, Header.Count(), Delimiter, '"');
      if (!SameList(Expected, Reader.RecordData())) std::abort();
    }
    const bool Unclosed = Reader.UnclosedQuote();
    Reader.Next();
    if (Unclosed && !Reader.Eof()) std::abort();  // an unclosed quote holds the rest of the text
  }
  if (Reference && *Cursor) {
    while (*Cursor && *Cursor != '\n') ++Cursor;
    if (*Cursor == '\n' && Cursor[1]) std::abort();  // a record the reader missed
  }
  Reader.DataBaseClose();
  return 0;
}
