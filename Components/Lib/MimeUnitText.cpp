// MimeUnit: HTML bodies and RTF documents turned into plain text.

#include "Components/Lib/MimeUnit.h"

#include <algorithm>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "Components/Lib/iconvunit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

namespace MimeUnit {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// S with every occurrence of From (an ASCII text, matched in any letter
// case when NoCase) replaced by To, left to right without rescanning.
AnsiString ReplaceAll(std::string_view S, std::string_view From, std::string_view To, bool NoCase) {
  const AnsiString Hay = NoCase ? rtl::LowerCase(S) : AnsiString(S);
  const AnsiString Needle = NoCase ? rtl::LowerCase(From) : AnsiString(From);
  AnsiString Out;
  Out.reserve(S.size());
  std::size_t I = 0;
  for (std::size_t P; (P = Hay.find(Needle, I)) != npos; I = P + Needle.size()) {
    Out.append(S.substr(I, P - I));
    Out.append(To);
  }
  Out.append(S.substr(I));
  return Out;
}

// The HTML source without its CR LF pairs. A pair that stands between two
// pieces of text separates words and becomes a blank; one next to a tag, or
// at either end, is layout of the source and goes.
AnsiString JoinSourceLines(std::string_view S) {
  AnsiString Out;
  Out.reserve(S.size());
  for (std::size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '\r' && I + 1 < S.size() && S[I + 1] == '\n') {
      const bool Between = !Out.empty() && Out.back() != '>' && I + 2 < S.size() && S[I + 2] != '<';
      if (Between) Out += ' ';
      ++I;
      continue;
    }
    Out += S[I];
  }
  return Out;
}

bool IsRtfDelimiter(char c) { return c == '\\' || c == '{' || c == '}'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collects the text of an RTF document: bytes in the system code page and
// UTF-16 units, turned into UTF-8 in order (consecutive units first meet
// as a string, so that surrogate pairs join).
class TRtfText {
 public:
  void Bytes(std::string_view S) {
    if (S.empty()) return;
    FlushUnits();
    Out += rtl::AnsiToUTF8(S);
  }
  void Unit(char16_t U) { Units += U; }
  void LineBreak() { Bytes("\r\n"); }
  AnsiString Finish() {
    FlushUnits();
    return std::move(Out);
  }

 private:
  void FlushUnits() {
    if (Units.empty()) return;
    Out += rtl::UTF8Encode(Units);
    Units.clear();
  }
  AnsiString Out;
  std::u16string Units;
};

// "u" + an optionally negative decimal number: the unit it names (RTF
// writes units above 32767 as negative numbers) in Unit and the length of
// "u" and the number in Len. False for any other token.
bool ParseUnicodeControl(std::string_view T, char16_t& Unit, std::size_t& Len) {
  if (T.size() < 2 || T[0] != 'u') return false;
  std::size_t i = 1;
  const bool Negative = T[i] == '-';
  if (Negative) ++i;
  const std::size_t Digits = i;
  long Value = 0;
  while (i < T.size() && IsDigit(T[i])) {
    if (Value < 1000000) Value = Value * 10 + (T[i] - '0');
    ++i;
  }
  if (i == Digits) return false;
  if (Negative) Value = -Value;
  Unit = static_cast<char16_t>(static_cast<uint16_t>(Value));
  Len = i;
  return true;
}

// Interprets one token. FallbackDue is set after a \uN whose fallback
// character was not in its own token: when the next token is a \'hh
// escape, that escape is the fallback and gives no character.
void InterpretRtfToken(std::string_view T, TRtfText& Text, bool& FallbackDue) {
  const bool SkipEscape = FallbackDue;
  FallbackDue = false;
  if (T == "par") {
    Text.LineBreak();
    return;
  }
  if (T.size() >= 3 && T[0] == '\'') {
    // The digits read so far count when the second is no hex digit.
    int Value = 0;
    if (const int Hi = HexDigit(T[1]); Hi >= 0) {
      Value = Hi;
      if (const int Lo = HexDigit(T[2]); Lo >= 0) Value = Hi * 16 + Lo;
    }
    if (!SkipEscape) Text.Unit(static_cast<char16_t>(Value));
    Text.Bytes(T.substr(3));
    return;
  }
  if (T.substr(0, 9) == "HYPERLINK") return;
  // \uN: one fallback byte for readers without Unicode follows; text after
  // it is visible text. A blank right after N is left to the rule below.
  char16_t Unit = 0;
  std::size_t Len = 0;
  if (ParseUnicodeControl(T, Unit, Len) && (Len == T.size() || T[Len] != ' ')) {
    Text.Unit(Unit);
    if (Len + 1 < T.size()) Text.Bytes(T.substr(Len + 1));
    FallbackDue = Len == T.size();
    return;
  }
  const bool ParPrefix = T.substr(0, 3) == "par" && T != "pard";
  if ((T.find(' ') != npos || ParPrefix) && T.back() != ';') {
    if (T.substr(0, 3) == "par") {
      Text.LineBreak();
      if (T.size() > 4) Text.Bytes(T.substr(4));
    } else {
      Text.Bytes(T.substr(T.find(' ') + 1));
    }
    return;
  }
}

}  // namespace

AnsiString CharsetTextToUTF8(std::string_view Charset, std::string_view Data) {
  AnsiString Name(Charset);
  iconvunit::checkcharset(Name);
  if (Name == "utf-8" || Name == "utf8") {
    AnsiString Text(Data);
    StringUnit::UTF8BadAnsiProc(Text);
    return Text;
  }
  // A strict conversion first. When it meets bytes the charset does not
  // have (8-bit text in a part labelled us-ascii or ISO-2022-JP, a file
  // name in raw UTF-8), or the charset is unknown, the text comes back as
  // it was: it is then converted a line at a time, and a line that still
  // does not convert keeps its well-formed UTF-8 and has its other bytes
  // read in the system code page, so that no letter is dropped.
  AnsiString Whole = iconvunit::iconv(Charset, "utf-8", Data);
  if (Whole != Data || std::none_of(Data.begin(), Data.end(), [](char C) { return static_cast<unsigned char>(C) >= 128; }))
    return Whole;
  AnsiString Out;
  Out.reserve(Data.size() + Data.size() / 2);
  for (std::size_t Pos = 0; Pos < Data.size();) {
    const std::size_t LF = Data.find('\n', Pos);
    const std::size_t End = LF == std::string_view::npos ? Data.size() : LF + 1;
    const std::string_view Piece = Data.substr(Pos, End - Pos);
    AnsiString Line = iconvunit::iconv(Charset, "utf-8", Piece);
    if (Line == Piece && !StringUnit::IsValidUTF8(Line)) StringUnit::UTF8BadAnsiProc(Line);
    Out += Line;
    Pos = End;
  }
  return Out;
}

AnsiString ConvertHTMLToText(std::string_view HTML, std::string_view Charset) {
  if (HTML.empty()) return {};
  AnsiString S = JoinSourceLines(HTML);
  for (std::string_view Tag : {"<br>", "<br/>", "<br />", "</tr>"}) S = ReplaceAll(S, Tag, "\r\n", true);
  S = ReplaceAll(S, "&nbsp;", " ", false);
  S = XMLUnit::RemoveXMLTags(S, false, true, false);
  if (!Charset.empty()) S = CharsetTextToUTF8(Charset, S);
  if (S.find('&') != npos) S = XMLUnit::DecodeHTMLEntities(S);
  AnsiString Out;
  Out.reserve(S.size());
  for (char c : S)
    if (c != ' ' || Out.empty() || Out.back() != ' ') Out += c;
  return Out;
}

namespace {

// Whether the group that opens the document is closed again (escaped
// braces and backslashes do not count): what follows is no RTF text.
bool DocumentClosed(std::string_view S) {
  int Depth = 0;
  for (std::size_t i = 0; i < S.size(); ++i) {
    if (S[i] == '\\') {
      if (i + 1 < S.size() && IsRtfDelimiter(S[i + 1])) ++i;
      continue;
    }
    if (S[i] == '{') ++Depth;
    if (S[i] == '}' && --Depth == 0) return true;
  }
  return false;
}

}  // namespace

AnsiString Rtf2Txt(std::string_view Value) {
  if (Value.substr(0, 6) != "{\\rtf1") return AnsiString(Value);
  const AnsiString S = ReplaceAll(Value, "\r\n", "", false);
  TRtfText Text;
  bool FallbackDue = false;
  // A token starts at a delimiter and is interpreted when the next
  // delimiter comes, or at the end of the text (a document cut short
  // before its closing brace keeps its last words).
  std::size_t Start = npos;
  for (std::size_t i = 0; i < S.size(); ++i) {
    if (!IsRtfDelimiter(S[i])) continue;
    if (Start != npos) InterpretRtfToken(std::string_view(S).substr(Start, i - Start), Text, FallbackDue);
    Start = i + 1;
  }
  if (Start != npos && Start < S.size() && !DocumentClosed(S))
    InterpretRtfToken(std::string_view(S).substr(Start), Text, FallbackDue);
  return Text.Finish();
}

}  // namespace MimeUnit
