/*
 * Adds header and footer texts to a spooled message file and decides from a domain setting which
 * recipients get them. AddMessageHeaderFooter expands the four source texts once, then lets TWalk
 * pass over the message's lines, copying what it leaves alone and decoding, extending and
 * re-encoding the text parts that qualify. If the walk inserted nothing, its output is discarded
 * and MimeUnit::TMail rebuilds the message with the texts as separate parts.
 * ReadHeaderFooterSetting has to fill a setting before GetRecipientAddHeaderFooter tests it for a
 * recipient and AddRecipientTags applies it.
 */
#include "smtp/SMTPUnitHeaderFooter.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/MimeUnitBlocks.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringBuilder.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "Components/Lib/iconvunit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

namespace {

// Index counts from 0, and a list with too few items gives an empty string. For "a.txt;b.html" and
// Index 1 the semicolon is found at 5, so the item starts at 6 and runs to the end. The split
// happens before any URL decoding, so a ";" inside a "data:" text has to be written in encoded
// form.
std::string Item(std::string_view List, int Index) {
  std::size_t Start = 0;
  for (int I = 0; I < Index; ++I) {
    const std::size_t Semi = List.find(';', Start);
    if (Semi == std::string_view::npos) return {};
    Start = Semi + 1;
  }
  const std::size_t End = List.find(';', Start);
  return rtl::Trim(List.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
}

/// One piece of text with its variables expanded one by one: a value loses
/// CR and LF and, in HTML, is escaped; the text between stays as written.
std::string ProcessLine(TSMTPConnection* C, std::string_view Text, std::string_view Charset, bool Html) {
  std::string Out;
  if (C && Text.find("%%") != std::string_view::npos) {
    std::size_t Pos = 0;
    while (Pos < Text.size()) {
      const std::size_t Open = Text.find("%%", Pos);
      // Close takes over npos when there is no opening mark, so the one test below covers both a
      // missing and an unpaired "%%"; the remaining text is then copied as written. In "a %%x%% b"
      // Open is 2 and Close is 5, the token is the 5 characters "%%x%%", and the scan goes on at
      // 7.
      const std::size_t Close = Open == std::string_view::npos ? Open : Text.find("%%", Open + 2);
      if (Close == std::string_view::npos) {
        Out += Text.substr(Pos);
        break;
      }
      Out += Text.substr(Pos, Open - Pos);
      std::string Value = SystemVariableUnit::HandleResponseString(*C, Text.substr(Open, Close + 2 - Open), true, false);
      // Each CR and each LF becomes one blank, so a value holding CR LF yields two. This keeps a
      // value from starting a new line in the message body.
      for (char& Ch : Value)
        if (Ch == '\r' || Ch == '\n') Ch = ' ';
      Out += Html ? XMLUnit::EncodeXMLString(Value, XMLUnit::xetXML, true) : Value;
      Pos = Close + 2;
    }
  } else {
    Out = std::string(Text);
  }
  // Conversion comes after expansion so that the values are converted together with the text
  // around them. Pure ASCII text skips it.
  if (!Charset.empty() && StringUnit::AboveASCII(Out, StringUnit::maAbove)) Out = iconvunit::iconv("utf-8", Charset, Out);
  return Out;
}

// The fields of one header block that steer the walk. Type and Encoding are lower-cased for
// comparison; Boundary keeps its case because delimiter lines are matched exactly.
struct THead {
  std::string Type, Boundary, Charset, Encoding, FileName;
};

THead ParseHead(const std::string& Head) {
  THead H;
  const std::string CT = MimeUnit::GetStringMIMEHeader(Head, "Content-Type: ");
  H.Type = rtl::LowerCase(rtl::Trim(std::string_view(CT).substr(0, CT.find(';'))));
  H.Boundary = MimeUnit::GetHeaderItemItem("boundary", CT);
  H.Charset = MimeUnit::GetHeaderItemItem("charset", CT);
  H.Encoding = rtl::LowerCase(rtl::Trim(MimeUnit::GetStringMIMEHeader(Head, "Content-Transfer-Encoding: ")));
  H.FileName = MimeUnit::GetHeaderItemItem("name", CT);
  // A name in either header marks the part as a file, and TWalk::Level gives such a part no texts
  // even when its type is text/plain.
  if (H.FileName.empty())
    H.FileName = MimeUnit::GetHeaderItemItem("filename", MimeUnit::GetStringMIMEHeader(Head, "Content-Disposition: "));
  return H;
}

// cdSeven stands for every encoding other than base64 and quoted-printable, a missing one
// included: the text is then used as it is, without decoding.
enum TCoding { cdSeven, cdBase64, cdQuoted };

/// The walk over the message's lines.
class TWalk {
 public:
  // Lines, Out and Texts are held by reference and must outlive the walk.
  TWalk(const std::vector<std::string>& Lines, std::string& Out, const std::string (&Texts)[4]) : L_(Lines), Out_(Out), T_(Texts) {}
  bool Inserted = false;

  void Run() { Level({}, false, false, 0); }

 private:
  bool AtEnd() const { return I_ >= L_.size(); }
  // Moves input and output on together. Apart from Insert, this is the one place that consumes a
  // line, so a line that is not rewritten reaches the output with its content unchanged.
  void Copy() { Out_ += L_[I_++] + "\r\n"; }

  /// Reads and writes a part's header block; its text for parsing.
  std::string Head() {
    // The blank line that ends the block is copied to the output but left out of the returned
    // text. Afterwards I_ stands on the first body line.
    std::string H;
    while (!AtEnd()) {
      const std::string& Line = L_[I_];
      Copy();
      if (Line.empty()) break;
      H += Line + "\r\n";
    }
    return H;
  }

  // The empty B of the top level matches nothing, so a message without multipart structure runs to
  // its last line.
  static bool IsBoundary(const std::string& Line, const std::string& B) { return !B.empty() && Line.starts_with(B); }

  /// Whether Line ends the part being read at the level of B: a delimiter
  /// line of B, or of a multipart around it (a part whose own closing
  /// line is missing ends there, as readers end it).
  bool EndsPart(const std::string& Line, const std::string& B) const {
    if (IsBoundary(Line, B)) return true;
    for (const std::string& Outer : Enclosing_)
      if (IsBoundary(Line, Outer)) return true;
    return false;
  }

  /// Copies lines up to the next line that ends the part (or the end).
  void CopyPart(const std::string& B) {
    while (!AtEnd() && !EndsPart(L_[I_], B)) Copy();
  }

  /// One multipart level (B with its "--"), or the top of the message.
  void Level(const std::string& Boundary, bool Force, bool Alternative, int Depth) {
    const std::string B = Boundary.empty() ? std::string() : "--" + Boundary;
    // Skips the preamble to the first delimiter. If the input ends or an enclosing delimiter comes
    // first, this level has no parts, and the line is left for the caller to handle.
    if (!B.empty()) {
      CopyPart(B);
      if (AtEnd() || !IsBoundary(L_[I_], B)) return;
      if (L_[I_] == B + "--") {
        Copy();
        return;
      }
      Copy();
    }
    bool DoneHere = false;
    for (;;) {
      const THead H = ParseHead(Head());
      // From an attached message onwards nothing more is inserted, as Stopped_ is not reset; the
      // remaining lines are still copied.
      if (H.Type == "message/rfc822") Stopped_ = true;
      if (!H.Boundary.empty()) {
        // A multipart that follows a text part already extended at this level ends insertion. In a
        // mixed message of text/plain and then a nested multipart, the nested one is passed
        // through unchanged.
        if (DoneHere) Stopped_ = true;
        // Bounds the recursion. The outermost multipart runs at depth 1 and depth 32 is still
        // walked; one at depth 33 is copied by the CopyPart below.
        if (Depth + 1 > HeaderFooterDepthMax) {
          Stopped_ = true;
        } else {
          const bool Alt = H.Type == "multipart/alternative";
          // Force is switched on when an alternative is entered before any insertion, and deeper
          // levels inherit it. Under it DoneHere no longer limits a level to one text part.
          const bool SubForce = Force || (!Inserted && Alt);
          // The inner level must know this delimiter so that it can stop there if its own closing
          // line is missing. The top level has none to add.
          if (!B.empty()) Enclosing_.push_back(B);
          Level(H.Boundary, SubForce, Alt, Depth + 1);
          if (!B.empty()) Enclosing_.pop_back();
        }
        // the rest of this part (epilogue of the inner level)
        CopyPart(B);
      } else {
        // A part without a Content-Type counts as plain text, which is the MIME default.
        const bool Text = H.Type.empty() || H.Type == "text/plain";
        const bool Html = H.Type == "text/html";
        // Outside an alternative only the first suitable text part of a level is extended: of two
        // text/plain parts in multipart/mixed, the second is copied. In multipart/alternative both
        // the plain and the HTML version qualify, since a reader shows just one of them.
        const bool Qualifies = !Stopped_ && H.FileName.empty() && (Text || Html) && (Alternative || Force || !DoneHere);
        if (Qualifies) {
          Insert(H, Html, B);
          DoneHere = true;
          Inserted = true;
        } else {
          CopyPart(B);
        }
      }
      // A delimiter line of an enclosing level ends this one as well.
      if (AtEnd() || B.empty() || !IsBoundary(L_[I_], B)) return;
      const bool Last = L_[I_].starts_with(B + "--");
      Copy();
      if (Last) return;
    }
  }

  // Replaces one part's body. It is called with I_ on the first body line and leaves I_ on the
  // delimiter that ends the part, which Level then evaluates. The header block is already written,
  // so the body must go out in the encoding and charset declared there.
  void Insert(const THead& H, bool Html, const std::string& B) {
    const TCoding Mode = H.Encoding == "base64" ? cdBase64 : H.Encoding == "quoted-printable" ? cdQuoted : cdSeven;
    // Message files hold a second "." before a line's first one: the text
    // is decoded without it, and its lines get it again when written.
    std::string Raw;
    while (!AtEnd() && !EndsPart(L_[I_], B)) {
      const std::string& Line = L_[I_++];
      Raw.append(Line, !Line.empty() && Line.front() == '.' ? 1 : 0, std::string::npos);
      Raw += "\r\n";
    }
    std::string Body;
    if (Mode == cdBase64)
      Body = Base64::Base64Decode(Raw);
    else if (Mode == cdQuoted)
      Body = MimeUnit::DecodeQuoted(Raw.size() >= 2 ? std::string_view(Raw).substr(0, Raw.size() - 2) : Raw);
    else
      Body = Raw;
    // Texts are ordered plain header, HTML header, plain footer, HTML footer, so an HTML part uses
    // 1 and 3 and any other part 0 and 2.
    const std::string& HeaderText = T_[Html ? 1 : 0];
    const std::string& FooterText = T_[Html ? 3 : 2];
    // The texts arrive in UTF-8 and are brought to the part's charset here, as parts of one
    // message may differ in it. Without a declared charset they stay UTF-8.
    auto Convert = [&](const std::string& S) {
      return (!H.Charset.empty() && StringUnit::AboveASCII(S, StringUnit::maAbove)) ? iconvunit::iconv("utf-8", H.Charset, S) : S;
    };
    std::string All;
    // The header goes before the whole decoded body; HTML markup is not parsed to find a place
    // inside it.
    if (!HeaderText.empty()) All += Convert(HeaderText) + (Html ? "\r\n<br/>\r\n" : "");
    All += Body;
    if (!FooterText.empty()) {
      // A decoded body may end without a line break; the footer would then continue its last line.
      if (!All.empty() && !All.ends_with("\n")) All += "\r\n";
      All += (Html ? "\r\n<br/>\r\n" : "") + Convert(FooterText);
    }
    if (Mode == cdBase64) {
      Out_ += Base64::Base64EncodeBlock(All);  // (in lines of its own, each with CR LF)
    } else if (Mode == cdQuoted) {
      Out_ += MimeUnit::EncodeQuotedLines(All, true);
    } else {
      // line by line
      std::size_t P = 0;
      // Splits at LF and drops a CR before it, so lines ending in LF alone or in CR LF both leave
      // with CR LF, and an unfinished last line gets one too.
      while (P < All.size()) {
        std::size_t E = All.find('\n', P);
        std::string Line = All.substr(P, E == std::string::npos ? std::string::npos : E - P);
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        P = E == std::string::npos ? All.size() : E + 1;
        if (!Line.empty() && Line.front() == '.') Out_ += '.';
        Out_ += Line + "\r\n";
      }
    }
  }

  const std::vector<std::string>& L_;
  std::string& Out_;
  const std::string (&T_)[4];
  std::size_t I_ = 0;
  bool Stopped_ = false;
  /// The delimiters ("--" + boundary) of the levels around the current one.
  std::vector<std::string> Enclosing_;
};

// TextLines yields views, so they are copied into strings that no longer depend on Data.
std::vector<std::string> SplitFileLines(const std::string& Data) {
  const std::vector<std::string_view> Views = StringUnit::TextLines(Data);
  return std::vector<std::string>(Views.begin(), Views.end());
}

/// The text of one source item, expanded (charset conversion per part).
std::string SourceText(std::string_view Src, TSMTPConnection* C, bool InputIsString, bool Html) {
  StringBuilderUnit::StringBuilder SB;
  AddStringListFile(Src, C, SB, {}, InputIsString, Html);
  return SB.ToString();
}

// If the file cannot be opened, the parent folder is created and the open tried once more. The
// stream state is read after close, so failures while writing or flushing also give false.
bool WriteAll(const std::string& Name, const std::string& Data) {
  std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
  if (!Out) {
    std::error_code EC;
    std::filesystem::create_directories(std::filesystem::path(Name).parent_path(), EC);
    Out.clear();
    Out.open(Name, std::ios::binary | std::ios::trunc);
  }
  Out << Data;
  Out.close();
  return static_cast<bool>(Out);
}

/// A multipart entity carries no transfer encoding but 7bit, 8bit or
/// binary (RFC 2046): the fallback's parts may be made with one, which
/// readers count as a defect; those lines are dropped. False when the file
/// cannot be read or written again.
bool DropMultipartEncodings(const std::string& Name) {
  bool Error = false;
  const std::string Data = SystemUnit::LoadFileToString(Name, false, true, false, &Error);
  if (Error) return false;
  const auto Lines = SplitFileLines(Data);
  std::string Out;
  std::size_t I = 0;
  bool InHead = true;
  while (I < Lines.size()) {
    if (!InHead) {
      Out += Lines[I] + "\r\n";
      // Any line that begins with "--" and does not end with it is taken for a delimiter, even if
      // it is ordinary text. That does no damage: the lines up to the next blank one are then
      // scanned as headers, but are altered only if they hold a multipart Content-Type.
      InHead = Lines[I].starts_with("--") && !Lines[I].ends_with("--");
      ++I;
      continue;
    }
    std::size_t End = I;
    while (End < Lines.size() && !Lines[End].empty()) ++End;
    std::string Head;
    for (std::size_t K = I; K < End; ++K) Head += Lines[K] + "\r\n";
    const bool Multi =
        rtl::LowerCase(MimeUnit::GetStringMIMEHeader(Head, "Content-Type: ")).starts_with("multipart/");
    for (std::size_t K = I; K < End; ++K) {
      const std::string Low = rtl::LowerCase(Lines[K]);
      if (Multi && Low.starts_with("content-transfer-encoding:")) {
        // 26 is the length of "content-transfer-encoding:". When the field is dropped, its folded
        // continuation lines go with it, as they would otherwise attach to the header before it.
        const std::string V = rtl::Trim(std::string_view(Low).substr(26));
        if (V != "7bit" && V != "8bit" && V != "binary") {
          while (K + 1 < End && (Lines[K + 1].starts_with(" ") || Lines[K + 1].starts_with("\t"))) ++K;
          continue;
        }
      }
      Out += Lines[K] + "\r\n";
    }
    // The separating blank line is written only if the block had one, not when the input ended
    // within the headers.
    if (End < Lines.size()) Out += "\r\n";
    I = End + 1;
    InHead = false;
  }
  return WriteAll(Name, Out);
}

}  // namespace

// File lines are expanded one at a time, so a variable cannot span two lines. A "data:" text is
// expanded as a whole, keeps its own line breaks and gets none added. An unreadable file appends
// nothing, and so does an item without "data:" when InputIsString is set.
void AddStringListFile(std::string_view FFile, TSMTPConnection* SMTPConnection, StringBuilderUnit::StringBuilder& SB,
                       std::string_view Charset, bool InputIsString, bool Html) {
  const std::string Name = rtl::Trim(FFile);
  if (Name.empty()) return;
  const bool Data = rtl::LowerCase(std::string_view(Name).substr(0, 5)) == "data:";
  if (!InputIsString && !Data) {
    const std::string Full = CommandUnit::GetFilePath(Name);
    bool Error = false;
    const std::string Text = SystemUnit::LoadFileToString(Full, false, true, false, &Error);
    if (!Error) {
      for (const std::string& Line : SplitFileLines(Text)) SB.Append(ProcessLine(SMTPConnection, Line, Charset, Html) + "\r\n");
      return;
    }
  }
  if (Data) SB.Append(ProcessLine(SMTPConnection, MimeUnit::URLDecode(std::string_view(Name).substr(5)), Charset, Html));
}

void ReadHeaderFooterSetting(TSMTPConnection& SMTPConnection, THeaderFooterStruct& Setting) {
  Setting = THeaderFooterStruct{};
  // A local sender is identified by LocalUserEmail, any other by the From address. If neither
  // gives a domain, the server's first one is used.
  std::string Domain = MimeUnit::ExtractDomain(SMTPConnection.IsLocal ? SMTPConnection.LocalUserEmail.View()
                                                                       : SMTPConnection.From.View());
  if (Domain.empty()) Domain = DomainUnit::MailServerDomain(0);
  std::string File = CommandUnit::ConfigPath + Domain + "/tags.dat";
  if (!FileUnit::FileExistsUTF8(File, true)) File = CommandUnit::ConfigPath + "tags.dat";
  bool Error = false;
  const std::string Text = SystemUnit::LoadFileToString(File, false, true, true, &Error);
  if (!Error) {
    const auto Lines = SplitFileLines(Text);
    // Counts from 0 and returns an empty string past the end, so a short file is accepted.
    auto LineAt = [&](std::size_t I) {
      return I < Lines.size() ? rtl::Trim(StringUnit::CommentString(rtl::Trim(Lines[I]), 0)) : std::string();
    };
    Setting.Header.Assign(LineAt(0));
    Setting.Footer.Assign(LineAt(1));
    Setting.Flag = Numbers::StrToNum(LineAt(4));
  }
  // Set even when no file could be read; Flag is then still 0 and GetRecipientAddHeaderFooter
  // answers false.
  Setting.Local = DomainUnit::IsLocalDomain(Domain);
}

bool GetRecipientAddHeaderFooter(TSMTPConnection& SMTPConnection, int ind, THeaderFooterStruct& Setting) {
  if ((Setting.Header.View().empty() && Setting.Footer.View().empty()) || Setting.Flag == 0) return false;
  const bool RLocal = SMTPConnection.GetRecipientIsLocal(ind);
  // With Flag 3 a local sender's message is tagged for local recipients (3 & 1) and remote ones (3
  // & 2), while a remote sender's is not, as 3 & 4 and 3 & 8 are both 0.
  const int Bit = Setting.Local ? (RLocal ? 1 : 2) : (RLocal ? 4 : 8);
  return (Setting.Flag & Bit) != 0;
}

std::string AddRecipientTags(TSMTPConnection& SMTPConnection, THeaderFooterStruct& Setting, std::string_view FFileName) {
  return AddMessageHeaderFooter(FFileName, Setting.Header.View(), Setting.Footer.View(), &SMTPConnection, false, {},
                                false);
}

// Callers must go on with the returned name: it can be FileName itself, so one that removes the
// result as a temporary file has to compare the two first.
std::string AddMessageHeaderFooter(std::string_view FileName, std::string_view Header, std::string_view Footer,
                                   TSMTPConnection* SMTPConnection, bool FDelete, std::string_view HFFile,
                                   bool InputIsString) {
  const std::string Source(FileName);
  const std::string Output = HFFile.empty() ? CommandUnit::GetMailserverTempFileName(".tmp", false) : std::string(HFFile);
  // The limit of one character also catches a lone ";", which is a list of two empty items.
  if (rtl::Trim(Header).size() <= 1 && rtl::Trim(Footer).size() <= 1) {
    if (FDelete) return Source;
    return FileUnit::CopyFile(Source, Output, false, true, false) ? Output : Source;
  }
  bool Error = false;
  const std::string Data = SystemUnit::LoadFileToString(Source, false, true, false, &Error);
  if (Error) return Source;
  std::string Out;
  bool Written = false;
  try {
    // The texts are expanded without a charset, because TWalk::Insert converts them for each part.
    const std::string Texts[4] = {SourceText(Item(Header, 0), SMTPConnection, InputIsString, false),
                                  SourceText(Item(Header, 1), SMTPConnection, InputIsString, true),
                                  SourceText(Item(Footer, 0), SMTPConnection, InputIsString, false),
                                  SourceText(Item(Footer, 1), SMTPConnection, InputIsString, true)};
    const auto Lines = SplitFileLines(Data);
    TWalk Walk(Lines, Out, Texts);
    Walk.Run();
    if (Walk.Inserted) {
      Written = WriteAll(Output, Out);
    } else {
      // A structure the walk does not know: the texts become parts of
      // their own in a multipart/mixed message.
      const std::string Base = CommandUnit::GetMailserverTempFileName("", false);
      const std::string Files[4] = {Base + ".h.txt", Base + ".h.html", Base + ".f.txt", Base + ".f.html"};
      for (int I = 0; I < 4; ++I) WriteAll(Files[I], Texts[I]);
      // This inner try lets the four temporary files be deleted below even when the rebuilding
      // throws.
      try {
        MimeUnit::TMail Mail;
        Mail.LoadEmail(Source);
        Mail.SwitchToMultipartMixed();
        Mail.InsertHeader(Files[0], Files[1]);
        Mail.InsertFooter(Files[2], Files[3]);
        Mail.SaveEmail(Output);
        Written = DropMultipartEncodings(Output);
      } catch (...) {
        Written = false;
      }
      for (const std::string& F : Files) FileUnit::DeleteFileUTF8(F, true);
    }
  } catch (...) {
    Written = false;
  }
  if (!Written) {
    // Never a half-written message: the output is the message as it was.
    if (!WriteAll(Output, Data)) return Source;
  }
  // Reached only when Output holds either the extended message or the plain copy, so the source is
  // not deleted before a complete replacement has been written.
  if (FDelete) FileUnit::DeleteFileUTF8(Source, true);
  return Output;
}

}  // namespace SMTPUnit
