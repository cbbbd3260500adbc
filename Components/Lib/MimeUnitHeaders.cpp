// MimeUnit: header fields of messages in files and strings, and the
// rewriting of a message file's header block into a new file.

#include "Components/Lib/MimeUnit.h"

#include <algorithm>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "platform/rtl/SysUtils.h"

namespace MimeUnit {

namespace {

constexpr char kFieldSeparator = static_cast<char>(0xFF);
constexpr std::size_t kCopyBlock = 65535;
constexpr std::size_t kHeaderReadBlock = 512;
// A file lookup reads at most this many bytes: enough for the byte limit,
// the line terminators of the line limit and one line that crosses them, so
// the limits trip exactly as with an unbounded read.
constexpr std::size_t kLookupReadLimit = kMaxHeaderBytes + 2 * (kMaxHeaderLines + 1) + 2;

bool IsFoldByte(char c) { return c == ' ' || c == '\t'; }
bool IsLineTrimByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimLineBytes(std::string_view S) {
  while (!S.empty() && IsLineTrimByte(S.front())) S.remove_prefix(1);
  while (!S.empty() && IsLineTrimByte(S.back())) S.remove_suffix(1);
  return S;
}

std::string_view TrimRightLineBytes(std::string_view S) {
  while (!S.empty() && IsLineTrimByte(S.back())) S.remove_suffix(1);
  return S;
}


bool StartsWithNoCase(std::string_view S, std::string_view LowerPrefix) {
  if (S.size() < LowerPrefix.size()) return false;
  for (std::size_t i = 0; i < LowerPrefix.size(); ++i) {
    char c = S[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != LowerPrefix[i]) return false;
  }
  return true;
}

AnsiString CutShort(AnsiString S) {
  if (S.size() > kMaxShortString) S.resize(kMaxShortString);
  return S;
}

// Lines of a lookup source. A header text breaks at LF and each line loses
// its trailing blanks, tabs, CR and LF; a file breaks like a text file (CR
// LF, LF or CR) and keeps its lines as they are.
class TLineSource {
 public:
  TLineSource(std::string_view Text, bool TextFileBreaks) : Text_(Text), TextFileBreaks_(TextFileBreaks) {}

  bool Next(std::string_view& Line) {
    if (Pos_ >= Text_.size()) return false;
    const std::string_view Rest = Text_.substr(Pos_);
    if (!TextFileBreaks_) {
      const std::size_t End = Rest.find('\n');
      Line = TrimRightLineBytes(Rest.substr(0, End));
      Pos_ = End == std::string_view::npos ? Text_.size() : Pos_ + End + 1;
      return true;
    }
    const std::size_t End = Rest.find_first_of("\r\n");
    Line = Rest.substr(0, End);
    if (End == std::string_view::npos) {
      Pos_ = Text_.size();
    } else {
      Pos_ += End + 1;
      if (Rest[End] == '\r' && Pos_ < Text_.size() && Text_[Pos_] == '\n') ++Pos_;
    }
    return true;
  }

 private:
  std::string_view Text_;
  bool TextFileBreaks_;
  std::size_t Pos_ = 0;
};

// Opens a file named in the system code page for reading; false (and the
// I/O error cleared) when it cannot be opened.
bool OpenForReading(rtl::TFileRec& F, std::string_view FileName) {
  FileUnit::AssignFileUTF8(F, FileName, false);
  rtl::InOutRes = 0;
  FileUnit::ResetFileUTF8(F, 0, 1, false);
  if (rtl::InOutRes == 0) return true;
  rtl::InOutRes = 0;
  return false;
}

// Reads up to Limit bytes of a file named in the system code page. False
// when it cannot be opened.
bool ReadFilePrefix(std::string_view FileName, std::size_t Limit, std::size_t Block, AnsiString& Out) {
  Out.clear();
  rtl::TFileRec F;
  if (!OpenForReading(F, FileName)) return false;
  while (Out.size() < Limit) {
    const std::size_t Want = std::min(Block, Limit - Out.size());
    const std::size_t Old = Out.size();
    Out.resize(Old + Want);
    int64_t Got = 0;
    rtl::BlockRead(F, Out.data() + Old, static_cast<int64_t>(Want), Got);
    if (rtl::InOutRes != 0) Got = 0;
    Out.resize(Old + static_cast<std::size_t>(std::max<int64_t>(Got, 0)));
    if (static_cast<std::size_t>(Got) < Want) break;
  }
  rtl::CloseFile(F);
  rtl::InOutRes = 0;
  return true;
}

// One line of a text file, ended by CR LF, LF or CR like `rtl::Readln`,
// but keeping at most one byte more than a header may hold: the rest of an
// overlong line is read past and dropped, so a hostile line cannot take
// memory without end. False when the record is not open for reading.
bool ReadHeaderLine(rtl::TTextRec& T, AnsiString& S) {
  S.clear();
  rtl::InOutRes = 0;
  while (!rtl::Eof(T)) {
    const unsigned char c = T.BufPtr[T.BufPos++];
    if (c == '\n') return true;
    if (c == '\r') {
      if (!rtl::Eof(T) && T.BufPtr[T.BufPos] == '\n') ++T.BufPos;
      return true;
    }
    if (S.size() <= kMaxHeaderBytes) S += static_cast<char>(c);
  }
  const bool Ok = rtl::InOutRes == 0;
  rtl::InOutRes = 0;
  return Ok;
}

// The file's extension with its dot ("" when the last name has none).
std::string_view FileExtension(std::string_view FileName) {
  const std::size_t Dot = FileName.find_last_of(".");
  const std::size_t Delim = FileName.find_last_of("/\\:");
  if (Dot == std::string_view::npos || (Delim != std::string_view::npos && Dot < Delim)) return {};
  return FileName.substr(Dot);
}

AnsiString DefaultNewFileName(std::string_view FileName, std::string_view NewFileName) {
  if (!NewFileName.empty()) return AnsiString(NewFileName);
  return AnsiString(FileName) + AnsiString(FileExtension(FileName));
}

// Also through another spelling of the path or a link.
bool SameFileName(std::string_view A, std::string_view B) {
  return A == B || rtl::ExpandFileName(A) == rtl::ExpandFileName(B) ||
         rtl::SameFileOS(rtl::OSPath(A, false), rtl::OSPath(B, false));
}

// Value of a field line as this module writes it: trimmed, and every line
// break inside it turned into a fold (CR LF and a leading blank), so the
// value can neither start a field of its own nor end the header. Lines
// already folded keep their blank or tab; blank lines are dropped.
AnsiString FoldHeaderValue(std::string_view Value) {
  Value = TrimLineBytes(Value);
  if (Value.find_first_of("\r\n") == std::string_view::npos) return AnsiString(Value);
  AnsiString Out;
  Out.reserve(Value.size() + 8);
  std::size_t Pos = 0;
  bool First = true;
  while (Pos <= Value.size()) {
    std::size_t End = Value.find_first_of("\r\n", Pos);
    if (End == std::string_view::npos) End = Value.size();
    const std::string_view Line = Value.substr(Pos, End - Pos);
    if (!TrimLineBytes(Line).empty()) {
      if (!First) {
        Out += "\r\n";
        if (!IsFoldByte(Line.front())) Out += ' ';
      }
      Out.append(Line);
      First = false;
    }
    if (End >= Value.size()) break;
    Pos = End + 1;
    if (Value[End] == '\r' && Pos < Value.size() && Value[Pos] == '\n') ++Pos;
  }
  return Out;
}

// Start of the empty line that ends Header (as GetFileHeader ends it: an
// empty line, "\r", "." or ".\r"); npos when the header has none.
std::size_t EmptyLineStart(std::string_view Header) {
  if (Header.empty() || Header.back() != '\n') return std::string_view::npos;
  const std::size_t PrevLF = Header.substr(0, Header.size() - 1).rfind('\n');
  const std::size_t Start = PrevLF == std::string_view::npos ? 0 : PrevLF + 1;
  std::string_view Last = Header.substr(Start, Header.size() - 1 - Start);
  if (!Last.empty() && Last.back() == '\r') Last.remove_suffix(1);
  if (Last.empty() || (Last == "." && PrevLF != std::string_view::npos)) return Start;
  return std::string_view::npos;
}

// Adds a field line after the header's fields: before the empty line that
// ends it; at the end of a whole file of fields, which gets a line end
// first when it has none; else (a header cut at its limits, whose last
// field may go on in the file) before the last field line, so the new
// line never lands inside a field's continuation lines.
void InsertAtEndOfFields(AnsiString& Header, std::string_view Line) {
  if (const std::size_t At = EmptyLineStart(Header); At != std::string_view::npos) {
    Header.insert(At, Line);
    return;
  }
  if (Header.size() >= kMaxHeaderBytes || (!Header.empty() && Header.back() == '\n')) {
    // Cut at the byte or line limit: GetFileHeader read no empty line.
    for (std::size_t At = Header.size(); At-- > 0;) {
      if ((At == 0 || Header[At - 1] == '\n') && !IsFoldByte(Header[At]) && Header[At] != '\r' &&
          Header[At] != '\n') {
        Header.insert(At, Line);
        return;
      }
    }
  }
  if (!Header.empty() && Header.back() != '\n') Header += "\r\n";
  Header.append(Line);
}

AnsiString WriteRewritten(std::string_view FileName, std::string_view NewFileName, std::size_t HeaderLen,
                          const AnsiString& Header, const char* FailureMessage) {
  const AnsiString NewName = DefaultNewFileName(FileName, NewFileName);
  if (ChangeFileHeader(FileName, NewName, HeaderLen, Header)) return NewName;
  ErrorLogUnit::ErrorLog(FailureMessage, {FileName, NewName});
  return {};
}

// The header block being rewritten: its text, and the byte offset of the
// file from which the rest of the file is copied after it. A field may run
// past the text when the header was cut at its limits; it is then followed
// into the file, and the offset moves past its end.
struct THeaderRewrite {
  std::string_view FileName;
  AnsiString Header;
  std::size_t HeaderLen = 0;
};

// End (offset just past the LF that ends it) of the field that runs past
// the header text into the file: the first LF from offset From on that is
// followed by a byte other than a blank or tab, or the end of the file.
// When the text ends with an LF (AfterLF), a byte at From other than a
// blank or tab already ends it there.
std::size_t FieldEndInFile(std::string_view FileName, std::size_t From, bool AfterLF) {
  rtl::TFileRec F;
  if (!OpenForReading(F, FileName)) return From;
  rtl::Seek(F, static_cast<int64_t>(From));
  std::size_t Pos = From;
  bool PrevLF = AfterLF;
  std::vector<char> Buf(kCopyBlock);
  bool Done = false;
  while (!Done) {
    int64_t Got = 0;
    rtl::BlockRead(F, Buf.data(), static_cast<int64_t>(Buf.size()), Got);
    if (rtl::InOutRes != 0 || Got <= 0) break;
    for (int64_t i = 0; i < Got; ++i, ++Pos) {
      const char c = Buf[static_cast<std::size_t>(i)];
      if (PrevLF && !IsFoldByte(c)) {
        Done = true;
        break;
      }
      PrevLF = c == '\n';
    }
  }
  rtl::InOutRes = 0;
  rtl::CloseFile(F);
  rtl::InOutRes = 0;
  return Pos;
}

// Removes the field that begins at At of the text (with its continuation
// lines and its line end) and puts Line there unless Remove. Returns the
// position just after what was put there.
std::size_t ReplaceField(THeaderRewrite& R, std::size_t At, std::string_view Line, bool Remove) {
  AnsiString& H = R.Header;
  std::size_t End = H.find('\n', At);
  while (End != std::string::npos && End + 1 < H.size() && IsFoldByte(H[End + 1])) End = H.find('\n', End + 1);
  if (End != std::string::npos && End + 1 < H.size()) {
    H.erase(At, End + 1 - At);
  } else {
    // The field is the last line of the text: the header ends with it, or
    // it goes on in the file beyond the header limits.
    R.HeaderLen = FieldEndInFile(R.FileName, R.HeaderLen, End != std::string::npos);
    H.erase(At);
  }
  if (Remove) return At;
  H.insert(At, Line);
  return At + Line.size();
}

// Whether the field line L is named N (trimmed): L begins with N in any
// letter case, or N is a name with its colon and L's name is N with blanks
// or tabs before the colon.
bool FieldIsNamed(std::string_view L, std::string_view N) {
  if (N.empty()) return false;
  if (L.size() >= N.size() && rtl::SameText(L.substr(0, N.size()), N)) return true;
  if (N.back() != ':') return false;
  const std::size_t Colon = L.find(':');
  if (Colon == std::string_view::npos) return false;
  std::string_view Name = L.substr(0, Colon);
  while (!Name.empty() && IsFoldByte(Name.back())) Name.remove_suffix(1);
  return rtl::SameText(Name, N.substr(0, N.size() - 1));
}

// Start of the field line after position Pos of the text (Pos itself when
// a line begins there), skipping continuation lines and the empty line
// that ends the header; npos when there is none.
std::size_t NextFieldStart(std::string_view H, std::size_t Pos) {
  while (Pos < H.size()) {
    const char c = H[Pos];
    if (!IsFoldByte(c) && c != '\r' && c != '\n') return Pos;
    const std::size_t LF = H.find('\n', Pos);
    if (LF == std::string_view::npos) break;
    Pos = LF + 1;
  }
  return std::string_view::npos;
}

// The first field named N replaced (or removed), or Line added after the
// last field when there is none and CreateIfMissing is set.
void ProcessField(THeaderRewrite& R, std::string_view N, std::string_view Line, bool CreateIfMissing,
                  bool Remove) {
  const std::string_view Name = TrimLineBytes(N);
  for (std::size_t At = NextFieldStart(R.Header, 0); At != std::string_view::npos;) {
    const std::string_view L = std::string_view(R.Header).substr(At);
    if (FieldIsNamed(L.substr(0, L.find('\n')), Name)) {
      ReplaceField(R, At, Line, Remove);
      return;
    }
    const std::size_t LF = R.Header.find('\n', At);
    if (LF == std::string::npos) break;
    At = NextFieldStart(R.Header, LF + 1);
  }
  if (CreateIfMissing) InsertAtEndOfFields(R.Header, Line);
}

}  // namespace

// ---- Field lookup -------------------------------------------------------------

AnsiString GetFileHeaderExtStringFull(std::string_view FileName, std::string_view Item, bool& Found,
                                      TFileHeaderString HeaderType, std::string_view FromHeader,
                                      std::string_view HeaderCache) {
  Found = false;
  AnsiString Result;
  if (FileName.empty() && HeaderCache.empty()) return Result;
  AnsiString FileText;
  std::string_view Text = HeaderCache;
  const bool FromFile = HeaderCache.empty();
  if (FromFile) {
    if (!ReadFilePrefix(FileName, kLookupReadLimit, 65536, FileText)) return HeaderType == fhsCount ? "0" : "";
    Text = FileText;
  }
  const AnsiString Name = rtl::LowerCase(rtl::Trim(Item));
  const AnsiString From = rtl::LowerCase(rtl::Trim(FromHeader));
  bool FromSeen = From.empty();
  TLineSource Source(Text, FromFile);
  std::size_t Bytes = 0;
  int Lines = 0;
  int Count = 0;
  auto Read = [&](std::string_view& Line) {
    if (!Source.Next(Line)) return false;
    Bytes += Line.size();
    ++Lines;
    return Bytes <= kMaxHeaderBytes && Lines <= kMaxHeaderLines;
  };
  std::string_view Line;
  bool Held = false;
  while (true) {
    if (!Held && !Read(Line)) break;
    Held = false;
    if (Line.empty()) break;
    if (!FromSeen) {
      FromSeen = StartsWithNoCase(Line, From);
      continue;
    }
    if (!StartsWithNoCase(Line, Name)) continue;
    Found = true;
    const std::string_view FieldName = Line.substr(0, Name.size());
    AnsiString Value;
    if (HeaderType == fhsAll) Value = AnsiString(Line.substr(Name.size())) + "\r\n";
    else Value = AnsiString(TrimLineBytes(Line.substr(Name.size())));
    const AnsiString FieldNameCopy(FieldName);
    bool Exhausted = false;
    while (true) {
      if (!Read(Line)) {
        Exhausted = true;
        break;
      }
      if (Line.empty() || !IsFoldByte(Line.front())) {
        Held = true;
        break;
      }
      if (HeaderType == fhsAll) {
        Value.append(Line);
        Value += "\r\n";
      } else {
        Value += ' ';
        Value.append(Line.substr(1));
      }
    }
    bool Stop = false;
    switch (HeaderType) {
      case fhsNormal: Result = std::move(Value); Stop = true; break;
      case fhsLast: Result = std::move(Value); break;
      case fhsAll: Result += FieldNameCopy + Value + kFieldSeparator; break;
      case fhsCount: ++Count; break;
      case fhsAllValue: Result += Value; break;
    }
    if (Stop || Exhausted) break;
  }
  if (HeaderType == fhsCount) Result = std::to_string(Count);
  return Result;
}

AnsiString GetFileHeaderExtString(std::string_view FileName, std::string_view Item, TFileHeaderString HeaderType,
                                  std::string_view FromHeader, std::string_view HeaderCache) {
  bool Found = false;
  return GetFileHeaderExtStringFull(FileName, Item, Found, HeaderType, FromHeader, HeaderCache);
}

AnsiString GetFileMIMEHeader(std::string_view FileName, std::string_view Item) {
  return GetFileHeaderExtString(FileName, Item, fhsNormal, {}, {});
}

AnsiString GetStringMIMEHeader(std::string_view HeaderCache, std::string_view Item) {
  return GetFileHeaderExtString({}, Item, fhsNormal, {}, HeaderCache);
}

// ---- MIME fields of an entity ---------------------------------------------------

AnsiString GetMIMEHeaders(rtl::TTextRec& F, AnsiString& FType, AnsiString& FCharset, AnsiString& FBoundary,
                          AnsiString& FName, AnsiString& FEncoding, TMIMEHeaderParams* pParams,
                          std::string_view SkipLine, bool IsRFCMessage) {
  FType.clear();
  FEncoding.clear();
  FCharset.clear();
  FName.clear();
  FBoundary.clear();
  if (pParams) *pParams = TMIMEHeaderParams{};
  AnsiString Result;
  AnsiString Pending;
  bool HasPending = false;
  int Lines = 0;
  if (!SkipLine.empty()) {
    Pending = AnsiString(SkipLine);
    HasPending = true;
    Result = Pending + "\r\n";
  }
  auto ReadLine = [&](AnsiString& L) {
    const bool Ok = ReadHeaderLine(F, L);
    Result += L;
    Result += "\r\n";
    ++Lines;
    return Ok && Result.size() <= kMaxHeaderBytes && Lines <= kMaxHeaderLines;
  };
  AnsiString Line;
  while (true) {
    if (HasPending) {
      Line = std::move(Pending);
      HasPending = false;
    } else {
      if (rtl::Eof(F)) break;
      if (!ReadLine(Line)) break;
    }
    if (Line.empty()) {
      if (!IsRFCMessage) break;
      Result.clear();
      IsRFCMessage = false;
      continue;
    }
    bool Stop = false;
    AnsiString Next;
    while (!rtl::Eof(F)) {
      if (!ReadLine(Next)) {
        Stop = true;
        break;
      }
      if (Next.empty() || !IsFoldByte(Next.front())) {
        Pending = std::move(Next);
        HasPending = true;
        break;
      }
      Line += ' ';
      Line.append(Next, 1);
    }
    const std::string_view Field = Line;
    auto ValueAfter = [&](std::size_t NameLength) { return AnsiString(TrimLineBytes(Field.substr(NameLength))); };
    if (StartsWithNoCase(Field, "content-transfer-encoding:")) {
      FEncoding = CutShort(rtl::LowerCase(rtl::Trim(Field.substr(26))));
    } else if (StartsWithNoCase(Field, "content-type:")) {
      FType = CutShort(rtl::LowerCase(rtl::Trim(StringUnit::StrIndex(Field.substr(13), 0, ';'))));
      FName = GetHeaderItemItem("name", Field);
      FBoundary = CutShort(GetHeaderItemItem("boundary", Field));
      FCharset = CutShort(GetHeaderItemItem("charset", Field));
      if (pParams) pParams->ContentType = Line;
    } else if (StartsWithNoCase(Field, "content-disposition:")) {
      if (FName.empty()) FName = GetHeaderItemItem("filename", Field);
      if (pParams) pParams->ContentDisposition = ValueAfter(20);
    } else if (StartsWithNoCase(Field, "content-id:")) {
      if (pParams) pParams->ContentID = ValueAfter(11);
    }
    if (Stop) break;
  }
  return Result;
}

AnsiString GetFileMIMEHeaders(std::string_view FileName, bool IsRFCMessage) {
  rtl::TTextRec T;
  FileUnit::AssignTextUTF8(T, FileName, false);
  rtl::InOutRes = 0;
  if (FileUnit::OpenTextUTF8(T, rtl::fmInput, false) != 0) {
    rtl::InOutRes = 0;
    return {};
  }
  AnsiString FType, FCharset, FBoundary, FName, FEncoding;
  AnsiString Result = GetMIMEHeaders(T, FType, FCharset, FBoundary, FName, FEncoding, nullptr, {}, IsRFCMessage);
  rtl::CloseFile(T);
  rtl::InOutRes = 0;
  return Result;
}

// ---- Parameters of a field value ------------------------------------------------

AnsiString GetHeaderItemItem(std::string_view Item, std::string_view Value, char Separator, bool DirectMatch,
                             bool Recursive, char QuoteChar) {
  AnsiString Result;
  const AnsiString Key = AnsiString(Item) + "=";
  int Pos = StringUnit::StrIPos(Key, Value);
  if (DirectMatch) {
    while (Pos > 1) {
      const char Before = Value[static_cast<std::size_t>(Pos) - 2];
      if (Before == '\n' || Before == ' ' || Before == ',' || Before == ':' || Before == ';') break;
      Pos = StringUnit::StrIPos(Key, Value, Pos + static_cast<int>(Item.size()));
    }
  }
  if (Pos > 0) {
    const AnsiString Rest = rtl::Trim(Value.substr(static_cast<std::size_t>(Pos) - 1 + Key.size()));
    AnsiString Raw;
    if (!Rest.empty() && Rest.front() == QuoteChar) {
      std::size_t i = 1;
      while (i < Rest.size() && Rest[i] != QuoteChar) i += Rest[i] == '\\' ? 2 : 1;
      Raw = Rest.substr(1, i < Rest.size() ? i - 1 : AnsiString::npos);
    } else {
      Raw = rtl::Trim(Rest.substr(0, Rest.find(Separator)));
      Raw.erase(std::remove(Raw.begin(), Raw.end(), QuoteChar), Raw.end());
    }
    Result = IMAPEscapeSpeech(Raw);
  }
  if (!Result.empty() || !Recursive || Value.find(Item) == std::string_view::npos) return Result;
  Result = GetHeaderItemItem(AnsiString(Item) + " ", Value, Separator, DirectMatch, false, '"');
  if (Result.empty() && Value.find('*') != std::string_view::npos) {
    Result = GetHeaderItemItem(AnsiString(Item) + "*", Value, Separator, DirectMatch, false, QuoteChar);
    if (!Result.empty()) Result = ConvertRFC2231AttributeToMIME(Result);
  }
  if (Result.empty()) {
    // Continuations, plain (name*0=) or encoded (name*0*=, as mail clients
    // write long names other than ASCII): the encoded ones are one value,
    // whose charset the first one names, so they are joined (a plain piece
    // among them percent-encoded) and converted once.
    AnsiString Encoded;
    bool AnyEncoded = false;
    for (int i = 0; i < kMaxParameterContinuations; ++i) {
      const AnsiString Key = AnsiString(Item) + "*" + std::to_string(i);
      AnsiString Part = GetHeaderItemItem(Key + "*", Value, Separator, DirectMatch, false, QuoteChar);
      if (!Part.empty()) {
        // (Only the first piece has the charset and language; one without
        // them reads as a value in no named charset.)
        if (!AnyEncoded && Part.find('\'') == AnsiString::npos) Encoded += "''";
        AnyEncoded = true;
        Encoded += Part;
        continue;
      }
      Part = GetHeaderItemItem(Key, Value, Separator, DirectMatch, false, QuoteChar);
      if (Part.empty()) break;
      if (AnyEncoded) Encoded += URLEncode(Part);
      else Result += ConvertRFC2231AttributeToMIME(Part);
    }
    if (AnyEncoded) Result += ConvertRFC2231AttributeToMIME(Encoded);
  }
  return Result;
}

// ---- Raw header block and rewriting -----------------------------------------------

bool GetFileHeader(std::string_view FileName, AnsiString& Header) {
  Header.clear();
  rtl::TFileRec F;
  if (!OpenForReading(F, FileName)) return false;
  std::size_t End = std::string::npos;  // index just past the header's last LF
  std::size_t PrevLF = std::string::npos;
  std::size_t Scanned = 0;
  int LineCount = 0;
  while (End == std::string::npos && Header.size() < kMaxHeaderBytes) {
    const std::size_t Old = Header.size();
    const std::size_t Want = std::min(kHeaderReadBlock, kMaxHeaderBytes - Old);
    Header.resize(Old + Want);
    int64_t Got = 0;
    rtl::BlockRead(F, Header.data() + Old, static_cast<int64_t>(Want), Got);
    if (rtl::InOutRes != 0) Got = 0;
    Header.resize(Old + static_cast<std::size_t>(std::max<int64_t>(Got, 0)));
    for (; Scanned < Header.size() && End == std::string::npos; ++Scanned) {
      if (Header[Scanned] != '\n') continue;
      ++LineCount;
      if (LineCount > kMaxHeaderLines) {
        End = PrevLF + 1;
        break;
      }
      if (LineCount == 1) {
        // A file that begins with an empty line has an empty header: the
        // text after it is the body, even when it looks like fields.
        if (Scanned == 0 || (Scanned == 1 && Header[0] == '\r')) End = Scanned + 1;
      } else {
        const std::size_t Gap = Scanned - PrevLF;  // bytes from the previous LF to this one
        const char* L = Header.data() + PrevLF + 1;
        if (Gap == 1 || (Gap == 2 && (L[0] == '\r' || L[0] == '.')) || (Gap == 3 && L[0] == '.' && L[1] == '\r'))
          End = Scanned + 1;
      }
      PrevLF = Scanned;
    }
    if (static_cast<std::size_t>(Got) < Want) break;
  }
  rtl::CloseFile(F);
  rtl::InOutRes = 0;
  if (End != std::string::npos) Header.resize(End);
  return true;
}

bool ChangeFileHeader(std::string_view OldFile, std::string_view NewFile, std::size_t HeaderLen,
                      std::string_view Header) {
  // Creating the new file would empty the message it is copied from.
  if (SameFileName(OldFile, NewFile)) return false;
  rtl::TFileRec Out;
  FileUnit::AssignFileUTF8(Out, NewFile, false);
  rtl::InOutRes = 0;
  FileUnit::RewriteFileUTF8(Out, 1, false);
  if (rtl::InOutRes != 0) {
    rtl::InOutRes = 0;
    return false;
  }
  bool Ok = true;
  auto Write = [&](const char* Data, std::size_t Size) {
    if (Size == 0 || !Ok) return;
    int64_t Written = 0;
    rtl::BlockWrite(Out, Data, static_cast<int64_t>(Size), Written);
    if (rtl::InOutRes != 0 || Written != static_cast<int64_t>(Size)) Ok = false;
    rtl::InOutRes = 0;
  };
  Write(Header.data(), Header.size());
  rtl::TFileRec In;
  FileUnit::AssignFileUTF8(In, OldFile, false);
  rtl::InOutRes = 0;
  FileUnit::ResetFileUTF8(In, 0, 1, false);
  if (rtl::InOutRes != 0) {
    rtl::InOutRes = 0;
    rtl::CloseFile(Out);
    rtl::InOutRes = 0;
    return false;
  }
  rtl::Seek(In, static_cast<int64_t>(HeaderLen));
  if (rtl::InOutRes != 0) Ok = false;
  rtl::InOutRes = 0;
  std::vector<char> Buf(kCopyBlock);
  while (Ok) {
    int64_t Got = 0;
    rtl::BlockRead(In, Buf.data(), static_cast<int64_t>(Buf.size()), Got);
    if (rtl::InOutRes != 0) {
      Ok = false;
      break;
    }
    Write(Buf.data(), static_cast<std::size_t>(Got));
    if (static_cast<std::size_t>(Got) < Buf.size()) break;
  }
  rtl::InOutRes = 0;
  rtl::CloseFile(In);
  rtl::InOutRes = 0;
  rtl::CloseFile(Out);
  if (rtl::InOutRes != 0) Ok = false;
  rtl::InOutRes = 0;
  return Ok;
}

AnsiString AddMIMEHeader(std::string_view FileName, std::string_view Item, std::string_view Value,
                         std::string_view NewFileName, bool Beginning) {
  AnsiString Header;
  GetFileHeader(FileName, Header);
  const std::size_t HeaderLen = Header.size();
  const AnsiString Line = AnsiString(Item) + FoldHeaderValue(Value) + "\r\n";
  if (Beginning) Header.insert(0, Line);
  else InsertAtEndOfFields(Header, Line);
  return WriteRewritten(FileName, NewFileName, HeaderLen, Header, "Mime Class: Could not add file header (%s->%s)");
}

AnsiString ChangeMIMEHeader(std::string_view FileName, std::string_view Item, std::string_view Value,
                            bool CreateIfMissing, std::string_view NewFileName, bool Remove, bool MatchString) {
  THeaderRewrite R;
  R.FileName = FileName;
  GetFileHeader(FileName, R.Header);
  R.HeaderLen = R.Header.size();
  const AnsiString FoldedValue = FoldHeaderValue(Value);
  if (!MatchString) {
    ProcessField(R, Item, AnsiString(Item) + FoldedValue + "\r\n", CreateIfMissing, Remove);
  } else {
    // Every field whose name matches is processed where it stands.
    const AnsiString Pattern = rtl::Trim(Item);
    for (std::size_t At = NextFieldStart(R.Header, 0); At != std::string_view::npos;) {
      const std::string_view L = std::string_view(R.Header).substr(At);
      const std::size_t Colon = L.substr(0, L.find('\n')).find(':');
      AnsiString Name = rtl::Trim(L.substr(0, std::min(Colon, L.find('\n')))) + ":";
      std::size_t Next;
      if (Colon != std::string_view::npos && StringUnit::MatchPattern(Name, Pattern, false)) {
        Next = ReplaceField(R, At, Name + FoldedValue + "\r\n", Remove);
      } else {
        const std::size_t LF = R.Header.find('\n', At);
        if (LF == std::string::npos) break;
        Next = LF + 1;
      }
      At = NextFieldStart(R.Header, Next);
    }
  }
  return WriteRewritten(FileName, NewFileName, R.HeaderLen, R.Header,
                        "Mime Class: Could not change file header (%s->%s)");
}

AnsiString RemoveMIMEHeader(std::string_view FileName, std::string_view Item, std::string_view NewFileName,
                            bool MatchString) {
  return ChangeMIMEHeader(FileName, Item, {}, false, NewFileName, true, MatchString);
}

}  // namespace MimeUnit
