#pragma once
// CSVBase: a CSV file read whole into memory and handed out record by
// record. The first line gives the field names; every later record is split
// into exactly as many fields as the header has (short lines ending in a
// line break are padded with empty fields, long lines are cut). A field
// that begins with the quote character runs to the closing quote, may hold
// delimiters and line breaks, and writes a quote as two quotes.
//
// The file is taken byte for byte (no character-set conversion, no
// byte-order-mark removal); the text ends at its first zero byte. Records
// end at LF (a CR alone ends a field, not the record). Quoting errors are
// not reported: an unclosed quote swallows the rest of the text. What a
// record leaves out that way is told by `UnclosedQuote` and `CutAtCR`, for
// a caller that must not lose it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"

namespace AnsiStringsUnit {
class TAnsiStringList;
}

namespace CSVBase {

using AnsiString = std::string;

/// Splits fields off the zero-terminated text at Cursor into List (cleared
/// first): each field is unquoted with `UnquoteCSVField`, a delimiter after
/// it is stepped over. With Expected below 1 (a header line) it stops at a
/// CR or LF; otherwise as soon as List holds Expected fields, so that a line
/// ending early is padded with empty fields, while at the end of the text
/// nothing is added. Cursor is left where the split stopped (on the line
/// end, inside a cut line, or at the terminating zero).
void SplitCSVRecord(const char*& Cursor, AnsiStringsUnit::TAnsiStringList& List, int32_t Expected, char Delimiter,
                    char QuoteChar);
/// When Raw begins with '"': Result := the quoted part (up to the first
/// quote that is not doubled, or to the end when none closes it) with every
/// doubled '"' made single, followed by whatever Raw holds after the closing
/// quote, as it stands ("ab"cd gives abcd). Else Raw as it is. Never trims.
void UnquoteCSVField(std::string_view Raw, AnsiString& Result);

/// A CSV file in memory with a cursor on its current record.
class TCSVBase : public rtl::TObject {
 public:
  /// Empty lists; quote character '"', delimiter ','; at end (`Eof`).
  TCSVBase();
  ~TCSVBase() override;
  TCSVBase(const TCSVBase&) = delete;
  TCSVBase& operator=(const TCSVBase&) = delete;

  /// Loads FileName (UTF-8; a missing or unreadable file reads as empty) and, when
  /// the text is not empty, splits the header into `FieldNames` and moves to
  /// the first record (`Next`). Set the delimiter before.
  void DataBaseOpen(std::string_view FileName);
  /// As `DataBaseOpen` with Text as the file's content (already loaded, and
  /// perhaps decoded, by the caller); FileName is only remembered.
  void DataBaseOpenText(std::string_view FileName, AnsiString Text);
  /// Forgets the file name and the cursor; `Eof` becomes true.
  void DataBaseClose();
  /// Moves to the next record: past the next LF at or after the cursor, then
  /// splits one record with the header's field count. True when there is no
  /// further record (the reader is then at its end).
  bool Next();
  /// True when no current record is held: before the first open, for an
  /// empty or header-only file, and after a `Next` that found nothing.
  bool Eof() const { return FEof; }

  /// The header's field names.
  const AnsiStringsUnit::TAnsiStringList& FieldNames() const { return *DBFields; }
  /// The current record's fields.
  const AnsiStringsUnit::TAnsiStringList& RecordData() const { return *DBRecord; }
  char Delimiter() const { return FDelimiter; }
  void SetDelimiter(char Value) { FDelimiter = Value; }
  const AnsiString& FileName() const { return FFileName; }
  /// Line of the file (from 1, the header's) on which the current record
  /// starts; 0 when no record is held.
  int32_t RecordLine() const { return FEof ? 0 : FRecordLine; }
  /// True when a quoted field of the current record is closed by no quote:
  /// it holds the rest of the text, every later line with it.
  bool UnclosedQuote() const { return !FEof && FUnclosedQuote; }
  /// True when the current record's fields end at a CR that more text
  /// follows before the next LF: that text is in no record, since the next
  /// record starts after the LF.
  bool CutAtCR() const { return !FEof && FCutAtCR; }

 private:
  AnsiString DB;
  std::unique_ptr<AnsiStringsUnit::TAnsiStringList> DBRecord;
  std::unique_ptr<AnsiStringsUnit::TAnsiStringList> DBFields;
  const char* DBCursor = nullptr;  ///< into DB; null when no further line break was found
  int32_t FRecordFilled = 0;       ///< fields of DBRecord taken from the text; those after it are empty
  const char* FCounted = nullptr;  ///< into DB: the line breaks before it are counted in FLine
  int32_t FLine = 1;               ///< line of the file at FCounted
  int32_t FRecordLine = 0;
  AnsiString FFileName;
  char FQuoteChar = '"';
  char FDelimiter = ',';
  bool FEof = true;
  bool FUnclosedQuote = false;
  bool FCutAtCR = false;

  /// Splits the record at DBCursor into DBRecord with the header's field
  /// count, as `SplitCSVRecord` does, in time linear in the text read.
  void SplitRecord();
};

}  // namespace CSVBase
