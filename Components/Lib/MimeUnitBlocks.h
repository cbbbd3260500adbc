#pragma once
// MimeUnit, the block tree: a message file read into a tree of MIME entities
// (`TMimeBlock`), changed (wrapped into "multipart/mixed", a text-and-HTML
// block inserted before or after the body) and written back, with every
// part nobody changed copied byte for byte from the source file.
//
// Lines of the source end at CR LF, CR or LF. Everything read is written
// back as it was: header fields with their own line breaks (fields with an
// empty value included), the delimiter lines with the breaks around them,
// the preamble before the first part and the epilogue after the closing
// delimiter. A load and save without changes therefore reproduces the file;
// the exceptions are a header that reaches the end of the file without a
// line break, which is ended with CR LF when something follows it, and a
// header the writer has to end with an empty line. What this module writes
// of its own ends its lines with CR LF.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/MiscUnit.h"

namespace FileUnit {
class TFileObj;
}

namespace MimeUnit {

/// Header bytes of one entity that are parsed into fields; the fields from
/// the one that reaches beyond this limit up to the empty line are kept as
/// one unparsed range of the source and written back unchanged.
inline constexpr int64_t kMaxMimeHeaderBytes = 1000000;

/// Where a body item stands in a multipart entity: one of its parts, the
/// text before its first delimiter, or the text after its closing one.
enum TMimeItemRole : uint8_t { mirPart = 0, mirPreamble = 1, mirEpilogue = 2 };

/// A delimiter line as read from the source: the line break in front of
/// it, the bytes after "--" and the boundary ("--" on a closing line), and
/// the break that ends it (empty at the end of the file). Items made in
/// memory carry no delimiter (`Read` false) and get CR LF on both sides.
struct TMimeDelimiter {
  bool Read = false;
  AnsiString Before;
  AnsiString Tail;
  AnsiString After;
};

/// A body piece held in memory: key (empty, or the file it came from) and
/// the bytes. Written as they are, no line break added.
class TMimeData : public MiscUnit::TAssocAnsiStringItem {
 public:
  TMimeData() = default;
  TMimeData(AnsiString AKey, AnsiString AValue) : TAssocAnsiStringItem(std::move(AKey), std::move(AValue)) {}
  virtual void WriteData(FileUnit::TFileObj& AF);

  TMimeItemRole Role = mirPart;
  /// The delimiter line in front of this item when it is a part.
  TMimeDelimiter Delimiter;
};

/// A body piece that stays in the source file FF (not owned): FDataSize
/// bytes from FDataStart, copied when written.
class TMimeFileData : public TMimeData {
 public:
  TMimeFileData(FileUnit::TFileObj* AF, int64_t ADataStart, int64_t ADataSize)
      : FF(AF), FDataStart(ADataStart), FDataSize(ADataSize) {}
  void WriteData(FileUnit::TFileObj& AF) override;
  int64_t DataStart() const noexcept { return FDataStart; }
  int64_t DataSize() const noexcept { return FDataSize; }
  /// The bytes of the range, read from the source.
  AnsiString ReadData() const;
  /// Whether the range holds Needle (read from the source piece by piece).
  bool Contains(std::string_view Needle) const;

 private:
  FileUnit::TFileObj* FF;
  int64_t FDataStart;
  int64_t FDataSize;
};

/// The header fields of one entity in file order. Key: the field name with
/// its colon and blank ("Content-Type: "); value: the rest, continuation
/// lines included with their line breaks and leading white space. A line
/// without ": " is an item with an empty key and the whole line as value.
/// Keys compare case-sensitively here; `TMimeBlock` finds its content
/// fields in any letter case.
class TMailHeader : public MiscUnit::TAssocList {
 public:
  /// The value of "To: ".
  AnsiString MailTo() const { return GetS("To: "); }
  /// The value of the field named index up to its first ";", untrimmed.
  AnsiString MetaFirst(std::string_view index) const;

  /// The line break of the empty line that ended the header as read; empty
  /// when the header ran to the end of the file (or was made in memory).
  AnsiString EndBreak;
  bool EndRead = false;
};

/// One MIME entity: item 0 is its header (a `TMailHeader` under the key
/// "_header_"), items 1 and up its body in file order: `TMimeData`,
/// `TMimeFileData` or child `TMimeBlock` items. The list owns its items.
class TMimeBlock : public MiscUnit::TAssocList {
 public:
  /// An empty block with its header item.
  TMimeBlock();
  /// A single-part block: the two header fields and one `TMimeData` keyed
  /// AFileName holding that file's bytes (empty when it cannot be read),
  /// written unchanged, not encoded here.
  TMimeBlock(std::string_view AContentTypeFull, std::string_view AContentTransferEncoding,
             std::string_view AFileName);

  /// The header item. Raises MiscUnit::EAssertionFailed "TMimeBlock.GetHeader:
  /// Count=0!" when the block has no items at all.
  TMailHeader& GetHeader() const;
  TMailHeader& Header() const { return GetHeader(); }
  /// The value of "Content-Type: ", its name in any letter case, also
  /// when written without the blank after its colon ("Content-type:text/html",
  /// as scripts write it; the setter then gives it the usual name). The
  /// setter changes the first such field or appends one. The same holds
  /// for the transfer encoding.
  AnsiString GetContentTypeFull() const;
  void SetContentTypeFull(const AnsiString& AValue);
  AnsiString ContentTypeFull() const { return GetContentTypeFull(); }
  /// The value of "Content-Transfer-Encoding: ".
  AnsiString GetContentTransferEncoding() const;
  void SetContentTransferEncoding(const AnsiString& AValue);
  AnsiString ContentTransferEncoding() const { return GetContentTransferEncoding(); }
  /// `MetaFirst("Content-Type: ")`: the media type with its case as written.
  AnsiString GetContentType() const;
  AnsiString ContentType() const { return GetContentType(); }
  /// Reads the boundary parameter of `ContentTypeFull` into FBoundary and
  /// returns it: the value of the parameter named "boundary" in any letter
  /// case (blanks allowed around its "="), up to the closing double quote
  /// when it starts with one, otherwise up to the first blank, control byte
  /// or ";"; empty when absent.
  AnsiString GetBoundary();
  int64_t DataStart() const noexcept { return FDataStart; }
  int64_t DataSize() const noexcept { return FDataSize; }

  // ---- Reading --------------------------------------------------------------

  /// Reads this entity from the current position of AF (kept, not owned):
  /// header, then body. AEndBoundary is the boundary of the enclosing
  /// multipart, whose next delimiter line ends this entity (empty at the
  /// top). A multipart nested deeper than `kMaxMultipartDepth`, or one
  /// without a boundary, is read as one unsplit range. A multipart whose
  /// closing line is missing runs to the end of the file. File errors are
  /// those of `TFileObj` (exceptions).
  void ReadMimeBlock(FileUnit::TFileObj& AF, std::string_view AEndBoundary);
  void ReadHeader();
  void ReadBody();
  void ReadSimpleBody();
  void ReadMultiPartBody();
  /// Searches line by line for a delimiter line of ABoundary (empty:
  /// FBoundary; both empty: none, the search runs to the end of the file).
  /// Afterwards FDataStart..FDataStart + FDataSize is the text before that
  /// line without the line break in front of it (that break belongs to the
  /// delimiter), or up to the end of the file when none was found; with
  /// ReturnDataInS S holds those bytes. True when a delimiter line was
  /// found; IsBoundaryEnd tells whether it was a closing one.
  bool FindBoundary(AnsiString& S, std::string_view ABoundary, bool ReturnDataInS);
  /// Whether the line S is a delimiter line of aboundary: S is "--",
  /// aboundary (case-sensitive), optionally "--" (the closing line, which
  /// sets IsBoundaryEnd), then only blanks and tabs (transport padding, at
  /// most 998 of them). Never for an empty aboundary.
  bool IsBoundary(std::string_view S, std::string_view aboundary);
  void MarkStartDataPosition();
  void MarkEndDataPosition();
  /// A `TMimeFileData` for the range last marked.
  std::unique_ptr<TMimeFileData> CreateMimeData();

  // ---- Writing --------------------------------------------------------------

  /// `WriteHeader`, then `WriteBody`.
  void WriteMimeBlock(FileUnit::TFileObj& AF);
  /// The header fields in list order, each key + value and its line break
  /// (CR LF for fields made in memory), then the empty line. A field set
  /// to an empty value in memory is left out; a field read with an empty
  /// value is written as read. Refreshes FBoundary from the content type.
  /// Raises MiscUnit::EAssertionFailed "TMail.WriteHeader: Item(%d)=nil!" for a
  /// header item that is not a text item.
  void WriteHeader(FileUnit::TFileObj& AF);
  /// A multipart's body: its preamble, each part after its delimiter line,
  /// the closing delimiter line and its epilogue. A single part's body: its
  /// items one after another.
  void WriteBody(FileUnit::TFileObj& AF);

  // ---- Editing --------------------------------------------------------------

  /// Unless `ContentType` is exactly "multipart/mixed": the body moves into
  /// a new child that gets this entity's content type, transfer encoding
  /// and disposition, and this entity becomes "multipart/mixed" with a new
  /// boundary (its other fields stay). A content type field spelt in
  /// another letter case counts as the content type here and is renamed
  /// "Content-Type: ".
  void SwitchToMultipartMixed();
  /// Inserts a `CreateMimeTextHtmlFile` block at item index position,
  /// clamped to the parts (after the preamble, before the epilogue);
  /// nothing when neither file holds at least 2 bytes.
  void InsertMultipartAlternative(std::string_view TextFilename, std::string_view HtmlFilename, int position);
  /// Before the first part.
  void InsertHeader(std::string_view TextFilename, std::string_view HtmlFilename);
  /// After the last part.
  void InsertFooter(std::string_view TextFilename, std::string_view HtmlFilename);
  /// Makes this block "multipart/alternative" (new boundary, transfer
  /// encoding "quoted-printable") with a "text/plain" child for the text
  /// file and a "text/html" child for the HTML file, each when that file
  /// holds at least 2 bytes.
  void CreateMimeTextHtmlFile(std::string_view TextFilename, std::string_view HtmlFilename);
  /// "; boundary=" and a new boundary (`GenerateBoundary`).
  AnsiString NewBoundary();
  /// 12 characters of 0-9 and a-z from the system's random generator,
  /// drawn again while "--" and the boundary occur anywhere in the block's
  /// header and body (so the content it will enclose cannot end it); also
  /// stored as FBoundary.
  AnsiString GenerateBoundary();

  /// The role and the delimiter line of this block inside its parent.
  TMimeItemRole Role = mirPart;
  TMimeDelimiter Delimiter;
  /// The last delimiter line found was a closing one.
  bool IsBoundaryEnd = false;

 protected:
  FileUnit::TFileObj* FF = nullptr;
  AnsiString FBoundary;
  AnsiString FEndBoundary;
  bool FMultiPart = false;
  int64_t FDataStart = 0;
  int64_t FDataSize = 0;

 private:
  friend class TMail;
  void WriteItem(MiscUnit::TAssocItem& Item, FileUnit::TFileObj& AF);
  /// Whether Needle occurs in the header fields or the body of this block.
  bool Holds(std::string_view Needle) const;
  bool ReadLine(AnsiString& Text, AnsiString& Break, std::size_t Cap, int64_t& Length);
  int PartsBegin() const;
  int PartsEnd() const;

  /// Nesting level of this block while it is read (0 at the top).
  int FDepth = 0;
  /// The body was read as one range: no delimiters written around it.
  bool FUnsplit = false;
  /// The closing delimiter line and whether it was missing in the source.
  TMimeDelimiter FClosing;
  bool FClosingMissing = false;
  /// Header lines beyond `kMaxMimeHeaderBytes`, kept as a source range.
  int64_t FHeaderTailStart = 0;
  int64_t FHeaderTailSize = 0;
  /// The delimiter line of the enclosing multipart that ended this block.
  bool FEndFound = false;
  TMimeDelimiter FEndDelimiter;
  TMimeDelimiter FFoundDelimiter;
};

/// A whole message read from a file and written to another.
class TMail : public TMimeBlock {
 public:
  TMail();
  ~TMail() override;
  /// A mail with only the header of AFileName read.
  static std::unique_ptr<TMail> CreateLoadHeader(std::string_view AFileName);

  /// Opens AFileName (UTF-8) as the source and reads the whole tree;
  /// returns true. Raises rtl::EInOutError when the file cannot be opened
  /// or read.
  bool LoadEmail(std::string_view AFileName);
  /// Opens AFileName as the source and reads only the header; the body is
  /// kept as one range of the source, unsplit. Raises as `LoadEmail`.
  void LoadHeader(std::string_view AFileName);
  /// Creates or truncates AFileName and writes the tree. Unchanged parts
  /// are copied from the source while writing, so the target must not be
  /// the source: that raises rtl::Exception "TMail.SaveEmail: cannot save
  /// over the source file <name>" with nothing touched.
  void SaveEmail(std::string_view AFileName);
  /// The value of the header field ParamName (with colon and blank, e.g.
  /// "To: ") of the message file AFileName; empty when absent. Raises as
  /// `LoadEmail`.
  static AnsiString GetFileHeaderParameter(std::string_view AFileName, std::string_view ParamName);

 private:
  void OpenSource(std::string_view AFileName);
  std::unique_ptr<FileUnit::TFileObj> FSrcFile;
  AnsiString FSrcName;
};

/// A number from 0 to 35 of the system's random generator as "0"-"9" or
/// "a"-"z".
char RandomAlphaNumber();

}  // namespace MimeUnit
