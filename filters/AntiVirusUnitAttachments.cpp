// Attachment extraction: a stored message file split into attachment files,
// line by line, following MIME boundaries and uuencoded blocks.

#include "filters/AntiVirusUnit.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitFiles.h"
#include "filters/AntiVirusUnitAttachments_private.h"
#include "platform/rtl/CodePage.h"

namespace AntiVirusUnit {

// ---- Shared helpers ---------------------------------------------------------

namespace Internal {

TBufferedText::TBufferedText() : Buffer(new unsigned char[FileBufferSize]) {}

TBufferedText::~TBufferedText() {
  const int Pending = rtl::InOutRes;
  Close();
  rtl::InOutRes = Pending;
}

bool TBufferedText::OpenRead(std::string_view Name, bool UTF8) {
  FileUnit::AssignTextUTF8(F, Name, UTF8);
  F.BufPtr = Buffer.get();
  F.BufSize = FileBufferSize;
  rtl::InOutRes = 0;
  if (FileUnit::OpenTextUTF8(F, rtl::fmInput, UTF8) != 0 || F.Mode == rtl::fmClosed) {
    rtl::InOutRes = 0;
    return false;
  }
  return true;
}

bool TBufferedText::Create(std::string_view Name, bool UTF8) {
  FileUnit::AssignTextUTF8(F, Name, UTF8);
  F.BufPtr = Buffer.get();
  F.BufSize = FileBufferSize;
  WriteError = false;
  rtl::InOutRes = 0;
  if (FileUnit::OpenTextUTF8(F, rtl::fmOutput, UTF8) != 0 || F.Mode == rtl::fmClosed) {
    rtl::InOutRes = 0;
    return false;
  }
  return true;
}

bool TBufferedText::Close() {
  if (F.Mode == rtl::fmClosed) return !WriteError;
  rtl::InOutRes = 0;
  rtl::CloseFile(F);
  if (rtl::IOResult() != 0) WriteError = true;
  return !WriteError;
}

bool TBufferedText::ReadLine(std::string& Line) {
  if (HasGivenBack) {
    HasGivenBack = false;
    Line = std::move(GivenBack);
    return true;
  }
  if (rtl::Eof(F)) {
    rtl::InOutRes = 0;
    return false;
  }
  FileUnit::SafeReadLn(F, Line);
  return true;
}

bool StartsEnclosing(const std::string& Line, const std::vector<std::string>& Enclosing) {
  for (const std::string& D : Enclosing)
    if (Line.compare(0, D.size(), D) == 0) return true;
  return false;
}

bool TBufferedText::Write(std::string_view Bytes) {
  if (WriteError) return false;
  rtl::InOutRes = 0;
  rtl::Write(F, Bytes);
  if (rtl::IOResult() != 0) WriteError = true;
  return !WriteError;
}

bool TBufferedText::WriteLine(std::string_view Line) { return Write(Line) && Write("\r\n"); }

std::string DecodePartName(std::string_view Name, std::string_view FirstCharset) {
  if (Name.empty()) return {};
  std::string Decoded;
  // A raw name that is well-formed UTF-8 with 8-bit bytes in it is UTF-8
  // (as webmail and phones write it), whatever the charset of the text
  // before it: read in that charset it would come out garbled.
  const bool RawUTF8 = std::any_of(Name.begin(), Name.end(), [](char C) { return (C & 0x80) != 0; }) &&
                       StringUnit::IsValidUTF8(Name);
  if (!FirstCharset.empty() && !RawUTF8) {
    Decoded = MimeUnit::DecodeMIMELine(Name, MimeUnit::dmUTF8, true, FirstCharset);
  } else if (StringUnit::IsValidUTF8(Name)) {
    Decoded = MimeUnit::DecodeMIMELine(Name);
  } else {
    // Raw 8-bit text without a charset is in the system code page.
    Decoded = MimeUnit::DecodeMIMELine(rtl::AnsiToUTF8(Name));
  }
  if (Decoded.size() > MaxAttachmentName) {
    std::size_t Cut = MaxAttachmentName;
    while (Cut > 0 && (static_cast<unsigned char>(Decoded[Cut]) & 0xC0) == 0x80) --Cut;
    Decoded.resize(Cut);
  }
  return FilterLocalFileName(Decoded);
}

bool IsUnusableName(std::string_view Name) { return Name.empty() || Name == "." || Name == ".."; }

std::string FirstItem(std::string_view Value) {
  const std::size_t Semi = Value.find(';');
  return rtl::Trim(Value.substr(0, Semi));
}

bool StartsWithNoCase(std::string_view S, std::string_view Prefix) {
  if (S.size() < Prefix.size()) return false;
  for (std::size_t I = 0; I < Prefix.size(); ++I) {
    char A = S[I], B = Prefix[I];
    if (A >= 'A' && A <= 'Z') A = static_cast<char>(A - 'A' + 'a');
    if (B >= 'A' && B <= 'Z') B = static_cast<char>(B - 'A' + 'a');
    if (A != B) return false;
  }
  return true;
}

}  // namespace Internal

using namespace Internal;

std::string FilterLocalFileName(std::string_view Name) {
  std::string R;
  R.reserve(Name.size());
  for (const char C : Name)
    if (static_cast<unsigned char>(C) >= 32 && std::string_view("\"'*/:<>?\\|").find(C) == std::string_view::npos)
      R += C;
  return R;
}

// ---- Extraction -------------------------------------------------------------

namespace {

/// The state one extraction shares across its multipart levels.
class TExtraction {
 public:
  TExtraction(std::string_view EFileName, std::string_view FPath, std::unique_ptr<TAttachmentList>& List,
              int AllParts, bool NoHTML, bool OverWrite, bool NoContent, bool UTF8)
      : EFileName(EFileName),
        FPath(FPath),
        List(List),
        AllParts(AllParts),
        NoHTML(NoHTML),
        OverWrite(OverWrite),
        NoContent(NoContent),
        UTF8(UTF8) {}

  /// The part walk and, when it saw a "begin" line, the uuencode pass.
  /// False when the message could not be opened.
  bool Run() {
    if (!Message.OpenRead(EFileName, UTF8)) return false;
    try {
      ProceedBoundary({}, 0);
    } catch (const std::exception&) {
      // A read error ends the walk; what was written so far stays listed.
    }
    CloseOutput();
    Message.Close();
    if (UuencodeSeen) {
      if (!Message.OpenRead(EFileName, UTF8)) return false;
      try {
        GetUuencodeAttachments();
      } catch (const std::exception&) {
      }
      CloseOutput();
      Message.Close();
    }
    return true;
  }

  TAttachmentObject* AddAttachment(std::string_view FileName, std::string_view AttachName,
                                   std::string_view HeaderText, bool NonBoundary, bool Delete) {
    if (!List) List = std::make_unique<TAttachmentList>();
    auto A = std::make_unique<TAttachmentObject>();
    A->AttachmentFile = FileName;
    A->AttachmentName = AttachName;
    if (!HeaderText.empty()) {
      A->ContentType = FirstItem(MimeUnit::GetStringMIMEHeader(HeaderText, "Content-Type:"));
      A->ContentID = rtl::Trim(MimeUnit::GetStringMIMEHeader(HeaderText, "Content-ID:"));
      A->Dravlink = rtl::Trim(MimeUnit::GetStringMIMEHeader(HeaderText, "X-Zandrel-Dravlink:"));
    }
    A->MailFile.Assign(EFileName);
    A->NonBoundary = NonBoundary;
    A->Delete = Delete;
    TAttachmentObject* Raw = A.get();
    List->Add(A.release());
    ++Count;
    return Raw;
  }

 private:
  /// Closes the file being written; AtDelimiter: a boundary line ended it.
  void CloseOutput(bool AtDelimiter = false) {
    if (!Writing) return;
    if (PendingBreak && !AtDelimiter) Output.Write("\r\n");
    PendingBreak = false;
    Writing = false;
    Output.Close();
    if (Current) Current->Size = FileUnit::GetFileSize(Current->AttachmentFile, UTF8);
    if (Current && Current->Size < 0) Current->Size = 0;
    Current = nullptr;
  }

  /// Reads a part's header block (the embedded message's header for
  /// "message/rfc822"), SkipLine counting as its first line.
  std::string ReadPartHeader(std::string_view SkipLine, std::string& Type, std::string& Charset,
                             std::string& Boundary, std::string& Name, std::string& Encoding, int Depth) {
    std::string Header = MimeUnit::GetMIMEHeaders(Message.F, Type, Charset, Boundary, Name, Encoding, nullptr,
                                                  SkipLine, false);
    for (int Level = Depth; Type == "message/rfc822" && Level < MaxPartDepth; ++Level)
      Header = MimeUnit::GetMIMEHeaders(Message.F, Type, Charset, Boundary, Name, Encoding);
    return Header;
  }

  /// A generated unique name (no folder) with extension Ext.
  static std::string UniqueName(std::string_view Ext) { return CommandUnit::GetFileName({}, Ext, true); }

  /// Where a file named Name goes: FPath + Name, or, when that exists and
  /// OverWrite is off, FPath + unique + "." + Name (cut to a usable length).
  std::string TargetFile(std::string Name) const {
    std::string Target = FPath + Name;
    if (!OverWrite && !NoContent && FileUnit::FileExistsUTF8(Target, UTF8)) {
      std::string Fresh = UniqueName({}) + ".";
      std::size_t Room = Fresh.size() < MaxAttachmentName ? MaxAttachmentName - Fresh.size() : 0;
      if (Name.size() > Room) {
        while (Room > 0 && (static_cast<unsigned char>(Name[Room]) & 0xC0) == 0x80) --Room;
        Name.resize(Room);
      }
      Target = FPath + Fresh + Name;
    }
    return CommandUnit::GetFilePath(Target);
  }

  /// Starts the part whose header was just read (steps of naming and file
  /// creation); false when it is skipped.
  void StartPart(const std::string& Header, const std::string& Type, const std::string& Charset,
                 const std::string& RawName, const std::string& Encoding, bool LevelHasDelimiter) {
    if (!Charset.empty() && FirstCharset.empty()) FirstCharset = Charset;
    std::string Name = DecodePartName(RawName, FirstCharset);
    bool NonBoundary = !LevelHasDelimiter;
    std::string FileName;
    if (!RawName.empty()) {
      if (IsUnusableName(Name)) {
        Name.clear();
        FileName = UniqueName(".tmp");
        NonBoundary = true;
      } else {
        FileName = Name;
      }
    } else if (Type == "text/html" && !NoHTML) {
      FileName = UniqueName(".html");
      NonBoundary = true;
    }
    if (Count >= MaxAttachments) return;
    if (FileName.empty()) {
      if (AllParts != 1 || Guessing) return;
      FileName = UniqueName(".tmp");
      NonBoundary = true;
    }
    PartEncoding = MimeUnit::TransferEncodingFromName(Encoding);
    const std::string Target = TargetFile(FileName);
    if (NoContent) {
      AddAttachment(Target, Name, Header, NonBoundary, false);
      return;
    }
    SystemUnit::CheckDir(FPath, UTF8);
    if (!Output.Create(Target, UTF8)) return;
    Writing = true;
    Current = AddAttachment(Target, Name, Header, NonBoundary, true);
  }

  /// One body line of the current part.
  void BodyLine(std::string_view Line) {
    MimeUnit::AnsiString UUName;
    const bool BeginLine = Line.size() >= 11 && StartsWithNoCase(Line, "begin ") &&
                           MimeUnit::GetUuencodeString(Line, UUName);
    if (!Writing) {
      if (BeginLine) UuencodeSeen = true;
      return;
    }
    if (PartEncoding == MimeUnit::meUuencode) {
      // A uuencoded part: its own "begin" and "end" lines carry no data.
      if (BeginLine || rtl::LowerCase(rtl::Trim(Line)) == "end") return;
    } else if (BeginLine) {
      UuencodeSeen = true;
    }
    if (!Line.empty() && Line.front() == '.') Line.remove_prefix(1);
    std::string Bytes = MimeUnit::DecodeLine(PartEncoding, Line);
    if (PendingBreak && !Bytes.empty()) {
      Output.Write("\r\n");
      PendingBreak = false;
    }
    // The line break before a boundary line belongs to the boundary: the
    // last one of a text part is written only when more text follows.
    if ((PartEncoding == MimeUnit::me7bit || PartEncoding == MimeUnit::meQuoted) && Bytes.ends_with("\r\n")) {
      Bytes.resize(Bytes.size() - 2);
      PendingBreak = true;
    }
    Output.Write(Bytes);
  }

  /// Whether Line starts the guessed boundary: "--" + text without blanks,
  /// followed by a line beginning with "Content-". Consumes the next line
  /// (pushed back when it does not match).
  bool GuessDelimiter(const std::string& Line, std::string& ContentLine) {
    if (Line.size() <= 2 || Line.compare(0, 2, "--") != 0 || Line.find(' ') != std::string::npos) return false;
    std::string Next;
    if (!Message.ReadLine(Next)) return false;
    if (StartsWithNoCase(rtl::Trim(Next), "content-")) {
      ContentLine = rtl::Trim(Next);
      return true;
    }
    Message.GiveBack(std::move(Next));
    return false;
  }

  /// One multipart level (Boundary empty: the top level). Returns at its
  /// closing delimiter, at a delimiter of an enclosing level (left to be
  /// read again) or at the end of the file.
  void ProceedBoundary(const std::string& Boundary, int Depth) {
    std::string Delimiter = Boundary.empty() ? std::string() : "--" + Boundary;
    bool InPart = false;
    bool StartPending = Boundary.empty();  // the top level begins with the message's header
    std::string SkipLine;
    std::string Line;
    while (true) {
      if (!StartPending) {
        if (!Message.ReadLine(Line)) return;
        bool Starts = !Delimiter.empty() && Line.compare(0, Delimiter.size(), Delimiter) == 0;
        if (!Starts && Guessing && Depth == 0 && GuessDelimiter(Line, SkipLine)) {
          Delimiter = rtl::Trim(Line);
          Starts = true;
        }
        if (!Starts && StartsEnclosing(Line, Enclosing)) {
          // This level's closing line is missing: the enclosing level's
          // delimiter ends it, as mail readers end it, and is read again
          // there, so the parts after it are found.
          Message.GiveBack(std::move(Line));
          return;
        }
        if (!Starts) {
          if (InPart) BodyLine(Line);
          continue;
        }
        CloseOutput(true);
        if (rtl::TrimRight(Line) == Delimiter + "--") return;
      }
      const bool FirstOfTop = StartPending && Depth == 0;
      StartPending = false;
      std::string Type, Charset, Nested, Name, Encoding;
      const std::string Header = ReadPartHeader(SkipLine, Type, Charset, Nested, Name, Encoding, Depth);
      SkipLine.clear();
      if (FirstOfTop && Type.empty() && Nested.empty() && Delimiter.empty()) Guessing = true;
      if (!Nested.empty() && Depth + 1 < MaxPartDepth) {
        if (!Charset.empty() && FirstCharset.empty()) FirstCharset = Charset;
        if (!Delimiter.empty()) Enclosing.push_back(Delimiter);
        ProceedBoundary(Nested, Depth + 1);
        if (!Delimiter.empty()) Enclosing.pop_back();
        InPart = false;  // what follows the nested level up to our next delimiter is its epilogue
        continue;
      }
      StartPart(Header, Type, Charset, Name, Encoding, !Delimiter.empty());
      InPart = true;
    }
  }

  /// The uuencode pass: every "begin" block of the message.
  void GetUuencodeAttachments() {
    std::string Line;
    bool Have = Message.ReadLine(Line);
    while (Have) {
      MimeUnit::AnsiString UUName;
      if (!(Line.size() >= 11 && StartsWithNoCase(Line, "begin ") && MimeUnit::GetUuencodeString(Line, UUName))) {
        Have = Message.ReadLine(Line);
        continue;
      }
      std::string Name = FilterLocalFileName(UUName.substr(0, MaxAttachmentName));
      if (IsUnusableName(Name)) Name = UniqueName(".tmp");
      bool Write = Count < MaxAttachments;
      const std::string Target = TargetFile(Name);
      if (Write && NoContent) {
        AddAttachment(Target, {}, {}, true, false);
        Write = false;
      } else if (Write) {
        SystemUnit::CheckDir(FPath, UTF8);
        Write = Output.Create(Target, UTF8);
        if (Write) {
          Writing = true;
          Current = AddAttachment(Target, {}, {}, true, true);
        }
      }
      // The block's data lines, up to "end", the next "begin" or the end.
      Have = false;
      while (Message.ReadLine(Line)) {
        MimeUnit::AnsiString Next;
        if (Line.size() >= 11 && StartsWithNoCase(Line, "begin ") && MimeUnit::GetUuencodeString(Line, Next)) {
          Have = true;
          break;
        }
        if (rtl::LowerCase(rtl::Trim(Line)) == "end") break;
        if (Write) Output.Write(MimeUnit::UUDecodeLine(Line));
      }
      CloseOutput();
      if (!Have) Have = Message.ReadLine(Line);
    }
  }

  std::string EFileName;
  std::string FPath;
  std::unique_ptr<TAttachmentList>& List;
  int AllParts;
  bool NoHTML, OverWrite, NoContent, UTF8;

  TBufferedText Message;
  TBufferedText Output;
  TAttachmentObject* Current = nullptr;  ///< the entry of the file being written
  bool Writing = false;
  bool PendingBreak = false;  ///< a text line's break held back
  MimeUnit::TMIMEEncoding PartEncoding = MimeUnit::me7bit;
  std::string FirstCharset;
  bool UuencodeSeen = false;
  bool Guessing = false;
  int Count = 0;
  /// The delimiters of the levels around the one being walked.
  std::vector<std::string> Enclosing;
};

}  // namespace

void ExtractAttachments(std::string_view EFileName, std::string_view FPath,
                        std::unique_ptr<TAttachmentList>& Attachments, int AllParts, bool NoHTML, bool OverWrite,
                        bool NoContent, bool UTF8) {
  try {
    TExtraction X(EFileName, FPath, Attachments, AllParts, NoHTML, OverWrite, NoContent, UTF8);
    if (AllParts <= 1 && !X.Run()) return;
    if (AllParts >= 1) {
      std::string Name(EFileName);
      if (const std::size_t Slash = Name.rfind('/'); Slash != std::string::npos) Name.erase(0, Slash + 1);
      TAttachmentObject* Whole = X.AddAttachment(EFileName, Name, {}, true, false);
      Whole->Size = std::max<int64_t>(0, FileUnit::GetFileSize(EFileName, UTF8));
    }
  } catch (const std::exception&) {
    // Out of memory or a file routine that raised: the list keeps what it has.
  }
}

std::string GetAttachmentNames(std::string_view FileName) {
  std::unique_ptr<TAttachmentList> List;
  ExtractAttachments(FileName, {}, List, 0, false, false, true, false);
  std::string Names;
  if (!List) return Names;
  for (int I = 0; I < List->Count(); ++I) {
    if (I > 0) Names += ", ";
    if (const TAttachmentObject* A = List->Attachment(I)) Names += A->AttachmentName;
  }
  return Names;
}

}  // namespace AntiVirusUnit
