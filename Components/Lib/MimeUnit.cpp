#include "Components/Lib/MimeUnit.h"

#include <algorithm>
#include <array>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/iconvunit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

namespace MimeUnit {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

constexpr std::array<bool, 256> MakeEmailChars() {
  std::array<bool, 256> T{};
  for (int c = '0'; c <= '9'; ++c) T[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) T[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) T[c] = true;
  for (char c : std::string_view(".@!#$%&'*+-/=?^_`{|}~")) T[static_cast<unsigned char>(c)] = true;
  return T;
}

bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Value of a hexadecimal digit; -1 for any other byte.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Digit value inside a quoted-printable escape: a letter that is not a hex
// digit counts 0.
int QuotedDigit(unsigned char c) {
  const int v = HexValue(c);
  return v < 0 ? 0 : v;
}

void AppendHex(AnsiString& Out, unsigned char c, bool Lower = false) {
  const char* Digits = Lower ? kHexLower : kHexUpper;
  Out += Digits[c >> 4];
  Out += Digits[c & 15];
}

bool HasHighBytes(std::string_view S) {
  return std::any_of(S.begin(), S.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; });
}

// The bytes URLEncode keeps, without the slash.
bool IsURLSafe(unsigned char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_'; }

// One UTF-16 unit (or a code point from a surrogate pair) as UTF-8. A lone
// surrogate is written in the three-byte form of its value.
void AppendUTF8(AnsiString& Out, uint32_t cp) {
  if (cp < 0x80) {
    Out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    Out += static_cast<char>(0xC0 | (cp >> 6));
    Out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    Out += static_cast<char>(0xE0 | (cp >> 12));
    Out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (cp >> 18));
    Out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Four hexadecimal digits at S[i..i+3] (the caller checked the length);
// -1 when one is not a digit.
int32_t Hex4(std::string_view S, std::size_t i) {
  int32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = HexValue(static_cast<unsigned char>(S[i + k]));
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool SameTextASCII(std::string_view A, std::string_view B) { return rtl::SameText(A, B); }

}  // namespace

const std::array<bool, 256> EmailChars = MakeEmailChars();

// ---- Body line coders -----------------------------------------------------

TMIMEEncoding TransferEncodingFromName(std::string_view Name) {
  if (Name == "base64") return meBase64;
  if (Name == "x-uuencode" || Name == "uuencode") return meUuencode;
  if (Name == "quoted-printable") return meQuoted;
  return me7bit;
}

AnsiString DecodeLine(TMIMEEncoding Mode, std::string_view Inp) {
  switch (Mode) {
    case meBase64:
      return Base64::Base64Decode(Inp, false);
    case meUuencode:
      return UUDecodeLine(Inp);
    case me7bit:
      return AnsiString(Inp) + "\r\n";
    case meQuoted:
      return DecodeQuoted(Inp, false);
  }
  return AnsiString(Inp);
}

AnsiString EncodeLine(TMIMEEncoding Mode, std::string_view S) {
  switch (Mode) {
    case meBase64: {
      AnsiString Padded(S);
      while (Padded.size() % 3 != 0) Padded += ' ';
      return Base64::Base64Encode(Padded);
    }
    case meQuoted:
      return EncodeQuoted(S, false, false, false);
    default:
      return AnsiString(S);
  }
}

// ---- Quoted-printable -----------------------------------------------------

AnsiString EncodeQuoted(std::string_view S, bool MIME, bool KeepLines, bool Lower) {
  AnsiString Out;
  Out.reserve(S.size() + S.size() / 2);
  for (char ch : S) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c != '=' && c != '?' && c != '_' && c >= 32 && c <= 127) {
      Out += (MIME && c == ' ') ? '_' : ch;
    } else if (!MIME && c == '_') {
      Out += ch;
    } else if (KeepLines && (c == '\n' || c == '\r')) {
      Out += ch;
    } else {
      Out += '=';
      AppendHex(Out, c, Lower);
    }
  }
  return Out;
}

AnsiString DecodeQuoted(std::string_view S, bool MIME) {
  // The text (with CR LF after it) is worked from its last byte to its
  // first. The part already worked is written from the back of the result
  // towards its front: B[Pos] is the byte right after the one being looked
  // at; the front left over goes at the end. ("= " gives three bytes for
  // two, so the result starts with room for twice the text.)
  const std::size_t N = S.size() + 2;
  const std::size_t Cap = 2 * N;
  AnsiString R(Cap, '\0');
  char* const B = R.data();
  std::size_t Pos = Cap;
  auto At = [&](std::size_t k) { return k < S.size() ? S[k] : (k == S.size() ? '\r' : '\n'); };
  for (std::size_t k = N; k-- > 0;) {
    const char c = At(k);
    if (c != '=') {
      B[--Pos] = (MIME && c == '_') ? '\0' : c;
      continue;
    }
    const std::size_t Avail = Cap - Pos;
    if (Avail == 0) continue;  // "=" as the very last byte: a soft break
    const unsigned char n1 = static_cast<unsigned char>(B[Pos]);
    const unsigned char n2 = Avail >= 2 ? static_cast<unsigned char>(B[Pos + 1]) : 0;
    if (n1 == '\r') {  // soft line break "=" CR LF, or "=" CR alone
      ++Pos;
      if (Avail >= 2 && n2 == '\n') ++Pos;
    } else if (n1 == '\n') {  // soft line break "=" LF
      ++Pos;
    } else if (n1 == ' ') {  // "= " turns into CR LF and the blank
      B[--Pos] = '\n';
      B[--Pos] = '\r';
    } else if (IsAlnum(n1) && Avail >= 2 && IsAlnum(n2)) {
      const int v = QuotedDigit(n1) * 16 + QuotedDigit(n2);
      Pos += 2;
      B[--Pos] = static_cast<char>(v);
    } else {
      B[--Pos] = '=';  // malformed escape: copied through
    }
  }
  R.erase(0, Pos);
  if (Cap > 4096) R.shrink_to_fit();  // (a long text: the room given back)
  if (MIME) std::replace(R.begin(), R.end(), '\0', ' ');
  return R;
}

AnsiString WrapQuotedLine(std::string_view S, bool DoubleDot) {
  constexpr std::size_t kPiece = 76;
  AnsiString Out;
  Out.reserve(S.size() + S.size() / 25 + 4);
  std::size_t i = 0;  // 0-based position of the next piece
  while (i < S.size()) {
    std::size_t n = std::min(S.size() - i, kPiece);
    if (DoubleDot && S[i] == '.') {
      Out += '.';
      if (n > 1) --n;
    }
    if (n > 2) {
      if (S[i + n - 1] == '=')
        n -= 1;
      else if (S[i + n - 2] == '=')
        n -= 2;
    }
    Out.append(S.substr(i, n));
    i += n;
    if (i < S.size()) Out += "=\r\n";
  }
  return Out;
}

AnsiString EncodeQuotedLines(std::string_view Text, bool DoubleDot) {
  AnsiString Out;
  Out.reserve(Text.size() + Text.size() / 8 + 8);
  std::size_t P = 0;
  while (P < Text.size()) {
    const std::size_t E = Text.find('\n', P);
    std::string_view Line = Text.substr(P, E == std::string_view::npos ? std::string_view::npos : E - P);
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    P = E == std::string_view::npos ? Text.size() : E + 1;
    // Readers take a blank off the end of an encoded line (transport may
    // have added it), so a line's last blank is escaped: the trailing blank
    // of a flowed line or of "-- " stays.
    AnsiString Encoded = EncodeQuoted(Line);
    if (!Encoded.empty() && Encoded.back() == ' ') Encoded.replace(Encoded.size() - 1, 1, "=20");
    Out += WrapQuotedLine(Encoded, DoubleDot);
    Out += "\r\n";
  }
  return Out;
}

// ---- Encoded words (RFC 2047) ---------------------------------------------

AnsiString EncodeMIMELine(std::string_view S, std::string_view Charset, TMIMEEncoding Encoding) {
  AnsiString Letter, Text;
  if (Encoding == meBase64) {
    Letter = "B";
    Text = Base64::Base64Encode(S);
  } else if (Encoding == meQuoted) {
    Letter = "Q";
    Text = EncodeQuoted(S, true, false, false);
  } else {
    Text = AnsiString(S);
  }
  const std::string_view CS = Charset.empty() ? std::string_view("utf-8") : Charset;
  AnsiString Out = "=?";
  Out.append(CS);
  Out += '?';
  Out += Letter;
  Out += '?';
  Out += Text;
  Out += "?=";
  return Out;
}

AnsiString EncodeHeader(std::string_view FHeader, std::string_view Charset, TMIMEEncoding Encoding) {
  if (!HasHighBytes(FHeader)) return AnsiString(FHeader);
  return EncodeMIMELine(FHeader, Charset, Encoding);
}

AnsiString DecodeMIMELine(std::string_view S, TDecodeMode DecodeMode, bool StrictDecode,
                          std::string_view SCharset) {
  std::size_t End = S.size();
  while (End > 0 && (S[End - 1] == ' ' || S[End - 1] == '\t' || S[End - 1] == '\r' ||
                     S[End - 1] == '\n'))
    --End;
  const std::string_view Work = S.substr(0, End);
  if (Work.empty()) return {};

  AnsiString Result;
  AnsiString Rest;  // what is left after the last decoded word
  std::size_t Pos = 0;
  int Words = 0;
  while (true) {
    const std::size_t Start = Work.find("=?", Pos);
    if (Start == std::string_view::npos) {
      Rest = AnsiString(Work.substr(Pos));
      if (StrictDecode && HasHighBytes(Rest)) Rest = CharsetTextToUTF8(SCharset, Rest);
      break;
    }
    if (Words >= kMaxEncodedWords) {
      Rest = AnsiString(Work.substr(Pos));
      break;
    }
    // Question marks from two bytes after "=?" to the second-last byte: the
    // first ends the charset, the second the method, a third followed by
    // "=" the word.
    std::size_t Q1 = std::string_view::npos, Q2 = Q1, Q3 = Q1;
    for (std::size_t i = Start + 2; i + 1 < Work.size(); ++i) {
      if (Work[i] != '?') continue;
      if (Q1 == std::string_view::npos) {
        Q1 = i;
      } else if (Q2 == std::string_view::npos) {
        Q2 = i;
      } else {
        if (Work[i + 1] == '=') Q3 = i;
        break;
      }
    }
    if (Q3 == std::string_view::npos) {  // incomplete word: stays raw
      Rest = AnsiString(Work.substr(Pos));
      break;
    }
    const std::string_view Prefix = Work.substr(Pos, Start - Pos);
    const std::string_view Charset = Work.substr(Start + 2, Q1 - Start - 2);
    const std::string_view Method = Work.substr(Q1 + 1, Q2 - Q1 - 1);
    const std::string_view Text = Work.substr(Q2 + 1, Q3 - Q2 - 1);
    Pos = Q3 + 2;
    ++Words;

    AnsiString Decoded;
    if (SameTextASCII(Method, "Q")) {
      Decoded = DecodeQuoted(Text, true);
      while (!Decoded.empty() && static_cast<unsigned char>(Decoded.back()) <= 32) Decoded.pop_back();
    } else if (SameTextASCII(Method, "B")) {
      Decoded = Base64::Base64Decode(Text, false);
    } else {
      Decoded = AnsiString(Text);
    }
    if (!Charset.empty() && DecodeMode != dmNone) {
      // (A word labelled UTF-8 that holds Latin-1, as some clients send,
      // keeps its stray bytes, read in the system code page.)
      Decoded = CharsetTextToUTF8(Charset, Decoded);
      if (DecodeMode == dmWideString) Decoded = rtl::WideToAnsi(StringUnit::UTF8ToWideString(Decoded));
    }
    // White space between two adjacent encoded words is not part of the text.
    if (!(!Result.empty() && (Prefix == " " || Prefix == "\r\n "))) Result.append(Prefix);
    Result += Decoded;
  }
  Result += Rest;
  // Raw 8-bit text between and after the words (a header written without
  // encoded words, as many clients still do) is read in the system code
  // page where it is not UTF-8: nothing is blanked.
  if (DecodeMode == dmUTF8) StringUnit::UTF8BadAnsiProc(Result);
  return Result;
}

AnsiString ConvertRFC2231AttributeToMIME(std::string_view Str) {
  if (Str.find('\'') == std::string_view::npos) return AnsiString(Str);
  const AnsiString Charset = rtl::Trim(StringUnit::StrIndex(Str, 0, '\''));
  const AnsiString Value = rtl::Trim(StringUnit::StrIndex(Str, 2, '\''));
  return EncodeMIMELine(URLDecode(Value, false), Charset, meQuoted);
}

// ---- URL encoding ---------------------------------------------------------

AnsiString URLEncode(std::string_view S, bool SpacePlus) {
  // Bytes kept as they are: letters, digits, "-", ".", "_" and "/".
  static const auto Kept = [] {
    std::array<bool, 256> T{};
    for (int c = 0; c < 256; ++c) T[c] = IsURLSafe(static_cast<unsigned char>(c)) || c == '/';
    return T;
  }();
  AnsiString Out;
  Out.resize(S.size() * 3);
  char* P = Out.data();
  for (const char ch : S) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (Kept[c]) {
      *P++ = ch;
    } else if (SpacePlus && c == ' ') {
      *P++ = '+';
    } else {
      *P++ = '%';
      *P++ = kHexUpper[c >> 4];
      *P++ = kHexUpper[c & 15];
    }
  }
  Out.resize(static_cast<size_t>(P - Out.data()));
  return Out;
}

AnsiString URLEncodePath(std::string_view S) {
  AnsiString Out;
  Out.reserve(S.size() * 3);
  for (char ch : S) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsURLSafe(c)) {
      Out += ch;
    } else {
      Out += '%';
      AppendHex(Out, c);
    }
  }
  return Out;
}

AnsiString URLEncodeUnicode(std::string_view S) {
  const std::u16string W = rtl::UTF8Decode(S);
  AnsiString Out;
  Out.reserve(W.size() * 3);
  for (char16_t u : W) {
    if (u > 127) {
      Out += "%u";
      AppendHex(Out, static_cast<unsigned char>(u >> 8));
      AppendHex(Out, static_cast<unsigned char>(u & 0xFF));
    } else if (IsURLSafe(static_cast<unsigned char>(u)) || u == '/') {
      Out += static_cast<char>(u);
    } else {
      Out += '%';
      AppendHex(Out, static_cast<unsigned char>(u));
    }
  }
  return Out;
}

AnsiString URLDecode(std::string_view S, bool NoPlus) {
  AnsiString Out;
  Out.reserve(S.size());
  const std::size_t n = S.size();
  std::size_t i = 0;
  while (i < n) {
    // A run without escapes (or pluses to read as blanks) is copied whole.
    std::size_t Run = i;
    while (Run < n && S[Run] != '%' && (NoPlus || S[Run] != '+')) ++Run;
    if (Run > i) {
      Out.append(S.data() + i, Run - i);
      i = Run;
      continue;
    }
    const char c = S[i];
    if (c != '%') {
      Out += (c == '+' && !NoPlus) ? ' ' : c;
      ++i;
      continue;
    }
    const std::size_t After = n - i - 1;  // bytes after the "%"
    if (After < 2) {
      Out += '%';
      ++i;
      continue;
    }
    if (S[i + 1] == 'u') {
      if (After < 5) {  // "%u" cut short: the "%" goes, the rest is kept
        ++i;
        continue;
      }
      const int32_t Unit = Hex4(S, i + 2);
      if (Unit < 0) {
        Out += '%';
        ++i;
        continue;
      }
      i += 6;
      uint32_t cp = static_cast<uint32_t>(Unit);
      // A high surrogate directly followed by an escaped low one is one
      // character.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= n && S[i] == '%' && S[i + 1] == 'u') {
        const int32_t Low = Hex4(S, i + 2);
        if (Low >= 0xDC00 && Low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(Low) - 0xDC00);
          i += 6;
        }
      }
      AppendUTF8(Out, cp);
      continue;
    }
    const int Hi = HexValue(static_cast<unsigned char>(S[i + 1]));
    const int Lo = HexValue(static_cast<unsigned char>(S[i + 2]));
    if (Hi >= 0 && Lo >= 0) {
      Out += static_cast<char>(Hi * 16 + Lo);
      i += 3;
    } else {
      Out += '%';
      ++i;
    }
  }
  return Out;
}

// ---- Addresses ------------------------------------------------------------

AnsiString RemoveRoundBrackets(std::string_view Value, bool SpacesRemove) {
  // Forward form of "remove the first "(" through the first ")" while a "("
  // is left": the text before the current "(" never holds a bracket again.
  AnsiString Out;
  Out.reserve(Value.size());
  std::size_t i = 0;
  bool NoCloseLeft = false;
  while (i < Value.size()) {
    const std::size_t Open = Value.find('(', i);
    if (Open == std::string_view::npos) break;
    const std::size_t Close = NoCloseLeft ? std::string_view::npos : Value.find(')', i);
    if (Close == std::string_view::npos) {
      NoCloseLeft = true;
      Out.append(Value.substr(i, Open - i));
      i = std::min(Open + 2, Value.size());  // the "(" and the byte after it
    } else if (Close < Open) {
      break;
    } else {
      Out.append(Value.substr(i, Open - i));
      i = Close + 1;
    }
  }
  if (i < Value.size()) Out.append(Value.substr(i));
  if (SpacesRemove && Out.find(' ') != AnsiString::npos) {
    Out.erase(std::remove(Out.begin(), Out.end(), ' '), Out.end());
    Out = rtl::Trim(Out);
  }
  return Out;
}

AnsiString RemoveEmailInvalidChars(std::string_view Value, std::string_view IgnoredChars) {
  AnsiString Out;
  for (char ch : Value.substr(0, kMaxEmailLength)) {
    if (ch == '\0') continue;
    if (EmailChars[static_cast<unsigned char>(ch)] || IgnoredChars.find(ch) != std::string_view::npos)
      Out += ch;
  }
  return Out;
}

AnsiString ValidateEmail(std::string_view Value, bool NoBrackets, bool RoundCheck, bool RemInvalChars,
                         std::string_view IgnoredChars) {
  AnsiString R(Value);
  const std::size_t Lt = R.rfind('<');
  if (Lt != AnsiString::npos) {
    const std::size_t Gt = R.rfind('>');
    R = (Gt != AnsiString::npos && Gt > Lt) ? rtl::Trim(std::string_view(R).substr(Lt + 1, Gt - Lt - 1))
                                            : AnsiString();
  } else if (RoundCheck && (R.find('(') != AnsiString::npos || R.find(' ') != AnsiString::npos)) {
    R = RemoveRoundBrackets(R, true);
  }
  if (!R.empty() && R.back() == '.') R.pop_back();
  if (RemInvalChars) R = RemoveEmailInvalidChars(R, IgnoredChars);
  if (!NoBrackets) R = "<" + R + ">";
  return R;
}

// ---- Uuencode ---------------------------------------------------------------

AnsiString UUDecodeLine(std::string_view Inp) {
  if (Inp.empty()) return {};
  // Every character stands for (code - 32) mod 64, so "`" and the blank are
  // both 0; characters missing at the end of a short line count as 0 too.
  auto Value = [&](std::size_t i) -> uint32_t {
    return i < Inp.size() ? (static_cast<unsigned char>(Inp[i]) - 32u) & 63u : 0u;
  };
  const std::size_t Count = Value(0);
  AnsiString Out;
  Out.reserve(Count);
  for (std::size_t i = 1; Out.size() < Count; i += 4) {
    const uint32_t G = (Value(i) << 18) | (Value(i + 1) << 12) | (Value(i + 2) << 6) | Value(i + 3);
    for (int Shift = 16; Shift >= 0 && Out.size() < Count; Shift -= 8) Out += static_cast<char>((G >> Shift) & 255);
  }
  return Out;
}

AnsiString TUUDecoder::Line(std::string_view S) {
  switch (FState) {
    case stBeforeBegin: {
      AnsiString Name;
      if (GetUuencodeString(S, Name)) FState = stData;
      return {};
    }
    case stData:
      if (rtl::Trim(S) == "end") {
        FState = stEnded;
        return {};
      }
      return UUDecodeLine(S);
    case stEnded:
      break;
  }
  return {};
}

AnsiString UUDecode(std::string_view Text) {
  TUUDecoder D;
  AnsiString Out;
  std::size_t Pos = 0;
  while (Pos < Text.size() && !D.Ended()) {
    std::size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos) End = Text.size();
    std::string_view L = Text.substr(Pos, End - Pos);
    if (!L.empty() && L.back() == '\r') L.remove_suffix(1);
    Out += D.Line(L);
    Pos = End + 1;
  }
  return Out;
}

bool GetUuencodeString(std::string_view Str, AnsiString& Name) {
  const std::string_view S = Str.substr(0, 255);
  if (S.size() < 11 || !SameTextASCII(S.substr(0, 6), "begin ")) return false;
  const AnsiString Mode = StringUnit::StrIndex(S, 1, ' ');
  const bool Octal =
      Mode.size() == 3 && std::all_of(Mode.begin(), Mode.end(), [](char c) { return c >= '0' && c <= '7'; });
  if (!Octal) {
    Name = Mode;
    return false;
  }
  Name = rtl::Trim(StringUnit::StrIndex(S, 2, ' '));
  return !Name.empty();
}

// ---- URLs -------------------------------------------------------------------

AnsiString GetURLServer(std::string_view S, std::string_view Method, int StartIndex, bool Complete,
                        int* pEndIndex) {
  const std::string_view Scheme = Method.empty() ? std::string_view("http://") : Method;
  std::size_t Start;  // 0-based position of the scheme
  if (StartIndex > 0) {
    Start = static_cast<std::size_t>(StartIndex - 1);
  } else {
    Start = rtl::LowerCase(S).find(rtl::LowerCase(Scheme));
  }
  if (Start == AnsiString::npos || Start >= S.size()) {
    if (pEndIndex) *pEndIndex = StartIndex;
    return {};
  }
  std::size_t j = std::min(Start + Scheme.size(), S.size());
  for (; j < S.size(); ++j) {
    const char c = S[j];
    if (Complete ? (c == '\n' || c == ' ' || c == '"' || c == '<') : (c == ' ' || c == '"' || c == '/'))
      break;
  }
  if (pEndIndex) *pEndIndex = static_cast<int>(j);  // 1-based position of the last byte taken
  return URLDecode(rtl::Trim(S.substr(Start, j - Start)), false);
}

}  // namespace MimeUnit
