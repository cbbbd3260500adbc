// Walking the MIME structure of a message file and gathering the decoded
// text of the wanted parts; the charset and signature readers of the
// top-level header.

#include "Components/Lib/MimeUnit.h"

#include <string>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/iconvunit.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace MimeUnit {

namespace {

bool IsBase64Char(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '+' || C == '/';
}

AnsiString MainType(std::string_view Type) { return AnsiString(Type.substr(0, Type.find('/'))); }

// The state of one walk, shared by all its levels.
struct TWalk {
  rtl::TTextRec F;
  AnsiString Line;
  int LineCount = 0;
  int Size = 0;
  int MaxLines = 0;
  bool Structure = false;
  bool Gathering = false;
  TMIMEEncoding Encoding = me7bit;
  // Base64 characters of the part not decoded yet (fewer than four).
  AnsiString Base64Carry;
  // The begin and end lines of a uuencoded part.
  TUUDecoder UU;
  // The last line gathered ended with the line break the decoder restores;
  // at a delimiter line that break belongs to the delimiter.
  bool BreakPending = false;
  AnsiString FType, FCharset, FBoundary, FName, FEncoding;
  int Leaves = 0;
  int Wanted = 0;
  bool Multipart = false;
  int Skipped = 0;
  int SkipEntry = 0;
  bool SkipDone = true;
  AnsiString Result;
  bool PlainText = false;
  int* Lines = nullptr;
  std::string_view ContentType;
  TMIMEPartInfo* pInfo = nullptr;
  bool BypassAttachments = false;
  bool OnlyUnmatched = false;
  AnsiString* pFBName = nullptr;
  bool MultiContentType = false;
  bool EmptyCharsetConversion = false;
  AnsiStringsUnit::TAnsiStringList* AllSuchParts = nullptr;
  bool* pSizeLimitInEffect = nullptr;
};

// The data of one level: which wanted part it belongs to (0 = none yet),
// and the type and charset of that part, by which it is converted.
struct TLevelData {
  AnsiString Data;
  int WantedIndex = 0;
  AnsiString Type;
  AnsiString Charset;
};

bool ReadLine(TWalk& W) {
  rtl::InOutRes = 0;
  rtl::Readln(W.F, W.Line);
  const bool Ok = rtl::InOutRes == 0;
  rtl::InOutRes = 0;
  return Ok;
}

// Charsets whose text may be all 7-bit bytes and still need decoding.
bool IsSevenBitCharset(std::string_view Charset) {
  AnsiString C(Charset);
  iconvunit::checkcharset(C);
  return C == "utf-7" || C.rfind("iso-2022", 0) == 0 || C.rfind("hz", 0) == 0;
}

// Whether Data holds anything but printable ASCII, tabs and line breaks.
bool HoldsOtherThanASCIIText(std::string_view Data) {
  for (const char C : Data) {
    const auto B = static_cast<unsigned char>(C);
    if (B >= 128 || (B < 32 && B != '\t' && B != '\r' && B != '\n')) return true;
  }
  return false;
}

// Text parts become UTF-8 by their own charset; other parts stay as they
// were decoded.
void FinalizeData(TWalk& W, const TLevelData& L, AnsiString& Data) {
  if (MainType(L.Type) != "text") return;
  if (L.Charset.empty() && !W.EmptyCharsetConversion) return;
  if (!HoldsOtherThanASCIIText(Data) && !IsSevenBitCharset(L.Charset)) return;
  Data = CharsetTextToUTF8(L.Charset, Data);
}

// Appends one decoded line to the level's data, minding the lines the
// caller asked to skip in the first wanted part.
void Gather(TWalk& W, TLevelData& L, const AnsiString& Decoded, bool EndsInBreak) {
  if (W.Wanted == 1) {
    if (!W.SkipDone) {
      if (++W.Skipped >= W.SkipEntry) W.SkipDone = true;
      W.BreakPending = false;
      return;
    }
    ++*W.Lines;
  }
  L.Data += Decoded;
  W.BreakPending = EndsInBreak && Decoded.size() >= 2 && Decoded.compare(Decoded.size() - 2, 2, "\r\n") == 0;
}

// Decodes what is left of a Base64 part at its end.
void FlushBase64(TWalk& W, TLevelData& L) {
  if (W.Base64Carry.empty()) return;
  L.Data += Base64::Base64Decode(W.Base64Carry, false);
  W.Base64Carry.clear();
}

AnsiString DecodeBodyLine(TWalk& W, std::string_view S) {
  if (W.Encoding == meUuencode) return W.UU.Line(S);
  if (W.Encoding != meBase64) return DecodeLine(W.Encoding, S);
  // Base64 groups may run across lines of any length: only whole groups of
  // four are decoded, the rest waits for the next line; padding ends the
  // stream so far.
  bool Padded = false;
  for (const char C : S) {
    if (IsBase64Char(C))
      W.Base64Carry += C;
    else if (C == '=')
      Padded = true;
  }
  const std::size_t Whole = Padded ? W.Base64Carry.size() : W.Base64Carry.size() / 4 * 4;
  AnsiString Out = Base64::Base64Decode(std::string_view(W.Base64Carry).substr(0, Whole), false);
  W.Base64Carry.erase(0, Whole);
  return Out;
}

// AtDelimiter: the part ended at a delimiter line, which owns the line
// break before it.
void EndOfPart(TWalk& W, TLevelData& L, bool AtDelimiter) {
  FlushBase64(W, L);
  if (AtDelimiter && W.BreakPending && L.Data.size() >= 2) L.Data.resize(L.Data.size() - 2);
  W.BreakPending = false;
  W.Gathering = false;
  if (W.PlainText && W.FType == "text/html") W.Result = ConvertHTMLToText(W.Result, {});
}

// Finishes the level's data: converted, kept as the result when it is the
// first wanted part's, and handed to AllSuchParts.
void StoreData(TWalk& W, TLevelData& L) {
  FinalizeData(W, L, L.Data);
  if (L.WantedIndex == 1) W.Result += L.Data;
  if (W.AllSuchParts) W.AllSuchParts->Add(L.Data);
  L.Data.clear();
  L.WantedIndex = 0;
}

// Whether Line is a delimiter line of the level whose delimiter is B
// ("--" + boundary): B, then "--" on the closing line (Closing), then only
// blanks and tabs (transport padding).
bool IsDelimiterLine(std::string_view Line, std::string_view B, bool& Closing) {
  Closing = false;
  if (B.empty() || Line.substr(0, B.size()) != B) return false;
  std::string_view Rest = Line.substr(B.size());
  while (!Rest.empty() && (Rest.back() == ' ' || Rest.back() == '\t')) Rest.remove_suffix(1);
  if (Rest.empty()) return true;
  if (Rest != "--") return false;
  Closing = true;
  return true;
}

// One level of the walk; true when a limit stopped it.
bool WalkLevel(TWalk& W, std::string_view Boundary, const AnsiString& Prefix, int Depth) {
  TLevelData L;
  int PartCount = 0;
  AnsiString B;
  if (!Boundary.empty()) B = "--" + AnsiString(Boundary);
  bool FirstPass = !W.Structure;
  bool Stopped = false;
  while (FirstPass || !rtl::Eof(W.F)) {
    if (!FirstPass) {
      if (!ReadLine(W)) break;
      ++W.LineCount;
    }
    if (W.Size > 0 && L.Data.size() >= static_cast<std::size_t>(W.Size)) {
      if (W.pSizeLimitInEffect) *W.pSizeLimitInEffect = true;
      Stopped = true;
      break;
    }
    if (W.MaxLines > 0 && W.LineCount >= W.MaxLines) {
      Stopped = true;
      break;
    }
    bool Closing = false;
    const bool AtBoundary = FirstPass || IsDelimiterLine(W.Line, B, Closing);
    const bool AtDelimiter = !FirstPass;
    FirstPass = false;
    if (AtBoundary) {
      ++PartCount;
      if (W.Gathering) EndOfPart(W, L, AtDelimiter);
      if (W.Structure && Closing) break;
      const bool TopLevel = !W.Structure;
      W.Structure = true;
      GetMIMEHeaders(W.F, W.FType, W.FCharset, W.FBoundary, W.FName, W.FEncoding);
      if (W.FType == "message/rfc822")
        GetMIMEHeaders(W.F, W.FType, W.FCharset, W.FBoundary, W.FName, W.FEncoding);
      if (W.FType.empty()) W.FType = "text/plain";
      const bool IsMultipart = MainType(W.FType) == "multipart";
      if (IsMultipart) W.Multipart = true;
      AnsiString PartNumber = Prefix;
      if (!(TopLevel && IsMultipart)) PartNumber = Prefix + "." + std::to_string(PartCount);
      if (!W.FBoundary.empty() && Depth < kMaxMultipartDepth) {
        // A part gathered before the nested multipart is finished first, so
        // that the parts come out in the order the message holds them.
        if (L.WantedIndex > 0) StoreData(W, L);
        const AnsiString Inner = W.FBoundary;
        if (WalkLevel(W, Inner, PartNumber, Depth + 1)) return true;
        continue;
      }
      if (W.BypassAttachments && !W.FName.empty()) continue;
      ++W.Leaves;
      const bool Matches = MatchContentType(W.FType, W.ContentType, W.MultiContentType);
      const bool Wanted = W.OnlyUnmatched ? (W.Leaves > 1 && !Matches) : Matches;
      if (!Wanted) continue;
      if (W.Wanted > 0) {
        if (!W.AllSuchParts) continue;
        if (L.WantedIndex > 0) StoreData(W, L);
      }
      ++W.Wanted;
      L.WantedIndex = W.Wanted;
      L.Type = W.FType;
      L.Charset = W.FCharset;
      if (W.Wanted == 1) {
        if (W.pFBName) *W.pFBName = W.FName;
        if (W.pInfo) {
          W.pInfo->Charset = W.FCharset;
          W.pInfo->Part = PartNumber.empty() ? PartNumber : PartNumber.substr(1);
          W.pInfo->Multipart = W.Multipart;
        }
      }
      W.Encoding = TransferEncodingFromName(W.FEncoding);
      W.Base64Carry.clear();
      W.UU = TUUDecoder();
      W.BreakPending = false;
      W.Gathering = true;
      continue;
    }
    if (!W.Gathering) continue;
    if (W.Line == ".") {
      while (!rtl::Eof(W.F) && ReadLine(W)) {
      }
      break;
    }
    std::string_view Body = W.Line;
    if (!Body.empty() && Body.front() == '.') Body.remove_prefix(1);
    Gather(W, L, DecodeBodyLine(W, Body), W.Encoding == me7bit || W.Encoding == meQuoted);
  }
  if (W.Gathering) FlushBase64(W, L);
  if (!L.Data.empty()) StoreData(W, L);
  return Stopped;
}

}  // namespace

bool MatchContentType(std::string_view FBType, std::string_view FContentType, bool MultiContentType) {
  if (!MultiContentType) return StringUnit::MatchStrings(FBType, FContentType, true);
  std::size_t Pos = 0;
  while (true) {
    const std::size_t End = FContentType.find(';', Pos);
    if (StringUnit::MatchStrings(FBType, FContentType.substr(Pos, End - Pos), true)) return true;
    if (End == std::string_view::npos) return false;
    Pos = End + 1;
  }
}

bool GetBodyString(std::string_view FileName, AnsiString& FMessage, int Size, int& Lines,
                   std::string_view FContentType, TMIMEPartInfo* pInfo, int MaxLines, bool BypassAttachments,
                   bool OnlyUnmatchedAttachements, AnsiString* pFBName, bool MultiContentType,
                   bool EmptyCharsetConversion, AnsiStringsUnit::TAnsiStringList* AllSuchParts,
                   bool* pSizeLimitInEffect) {
  TWalk W;
  W.Size = Size;
  W.MaxLines = MaxLines;
  W.Lines = &Lines;
  W.SkipEntry = Lines;
  W.SkipDone = Lines == 0;
  W.pInfo = pInfo;
  W.BypassAttachments = BypassAttachments;
  W.OnlyUnmatched = OnlyUnmatchedAttachements;
  W.pFBName = pFBName;
  W.MultiContentType = MultiContentType;
  W.EmptyCharsetConversion = EmptyCharsetConversion;
  W.AllSuchParts = AllSuchParts;
  W.pSizeLimitInEffect = pSizeLimitInEffect;
  if (pSizeLimitInEffect) *pSizeLimitInEffect = false;
  W.ContentType = FContentType;
  if (FContentType.empty()) {
    W.ContentType = "text/*";
    W.PlainText = true;
  }
  FileUnit::AssignTextUTF8(W.F, FileName, false);
  rtl::InOutRes = 0;
  if (FileUnit::OpenTextUTF8(W.F, rtl::fmInput, false) != 0) {
    rtl::InOutRes = 0;
    return false;
  }
  TLevelData Final;
  WalkLevel(W, {}, {}, 0);
  const bool Result = !rtl::Eof(W.F);
  rtl::CloseFile(W.F);
  rtl::InOutRes = 0;
  if (W.Gathering) EndOfPart(W, Final, false);
  FMessage += W.Result;
  return Result;
}

AnsiString GetMessageCharset(std::string_view FileName) {
  AnsiString Result = GetHeaderItemItem("charset", GetFileMIMEHeader(FileName, "Content-Type:"));
  if (!Result.empty()) return Result;
  const AnsiString Subject = GetFileMIMEHeader(FileName, "Subject:");
  const std::size_t Word = Subject.find("=?");
  if (Word == AnsiString::npos) return {};
  const std::size_t First = Subject.find('?');
  const std::size_t Second = Subject.find('?', First + 1);
  if (Second == AnsiString::npos) return Subject.substr(First + 1);
  return Subject.substr(First + 1, Second - First - 1);
}

bool IsSignedMail(std::string_view FName) {
  const AnsiString Type = StringUnit::StrIndex(GetFileMIMEHeader(FName, "Content-Type:"), 0, ';');
  const std::size_t Slash = Type.find('/');
  if (Slash == AnsiString::npos) return false;
  const AnsiString Sub = rtl::LowerCase(rtl::Trim(std::string_view(Type).substr(Slash + 1)));
  return Sub == "signed" || Sub.find("pkcs") != AnsiString::npos;
}

}  // namespace MimeUnit
