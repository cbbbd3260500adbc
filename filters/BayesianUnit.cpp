/*
 * Turns message text into a list of word tokens. The file walk reads a message part by part,
 * decodes and strips each line and hands it to the line tokenizer, which cuts at separators,
 * filters each candidate and appends to the shared list. Header values go through the same
 * tokenizer first, and their count is the starting count of the body walk, so one word limit
 * covers both. The URL-only flag, once set for a skipped charset, also holds for the texts that
 * follow.
 */
#include "filters/BayesianUnit.h"

#include <array>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "Components/Lib/iconvunit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace BayesianUnit {

int VMaxFileWords = 1024;
int VMaxLineWords = 1000;
bool EnableAsianBayesian = false;
std::string HeadersToProceed = "Subject: ;From: ";
std::string StopList = "fw;re";
std::string SkipCharsets = "gb2312;big5";
std::string SpamFilterRecords = "7,0,1";
uint8_t MessageParams = (1 << mpBody) | (1 << mpHeaders);
AsianBayes::TRange VAsianTokenLen = {2, 2};

void DoneBayesianUnit() {
  HeadersToProceed.clear();
  StopList.clear();
  SkipCharsets.clear();
  SpamFilterRecords.clear();
}

namespace {

// Entries 128 to 255 keep the false of the initialisation, so the bytes of a multibyte UTF-8
// character do not cut a word.
constexpr std::array<bool, 256> MakeSeparators() {
  std::array<bool, 256> T{};
  for (int C = 0; C < 128; ++C) {
    const bool Kept = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '\\' ||
                      C == '-' || C == '$' || C == '.' || C == '@';
    T[C] = !Kept;
  }
  return T;
}
constexpr std::array<bool, 256> Separators = MakeSeparators();

bool IsFilterChar(char C) { return C == ',' || C == '-' || C == '.' || C == '/'; }

/// Whether Item is one of the ";"-separated List (List in lower case
/// compared with Item lower-cased).
bool InList(std::string_view List, std::string_view Item) {
  if (List.empty()) return false;
  // The semicolons around both sides make only whole items match: in "gb2312;big5" the item "big5"
  // is found as ";big5;", while "big" is not.
  const std::string L = ";" + rtl::LowerCase(List) + ";";
  return L.find(";" + rtl::LowerCase(Item) + ";") != std::string::npos;
}

bool HasHighByte(std::string_view S) {
  for (const char C : S)
    if (static_cast<unsigned char>(C) > 127) return true;
  return false;
}

}  // namespace

bool IsBayesianSpaceCharacter(unsigned char C) { return Separators[C]; }

bool IsTokenNumber(std::string_view S) {
  for (const char C : S)
    if (!((C >= '0' && C <= '9') || C == ',' || C == '.')) return false;
  return true;
}

std::string FilterToken(std::string_view S) {
  while (S.size() > 1) {
    if (IsFilterChar(S.back()))
      S.remove_suffix(1);
    else if (IsFilterChar(S.front()))
      S.remove_prefix(1);
    else
      break;
  }
  return std::string(S);
}

// Holds back a word that the end of a decoded line may have cut in two: "say hel" returns "hel"
// and leaves "say".
std::string GetBinaryLineEnd(std::string& Text) {
  if (Text.empty() || Separators[static_cast<unsigned char>(Text.back())]) return {};
  for (std::size_t I = Text.size(); I-- > 0;) {
    if (Separators[static_cast<unsigned char>(Text[I])]) {
      std::string Tail = Text.substr(I + 1);
      Text.erase(I);
      return Tail;
    }
  }
  return {};
}

// ---- TWordList ---------------------------------------------------------------------

TWordList::TWordList() {
  std::string_view S = HeadersToProceed;
  while (!S.empty()) {
    const std::size_t Semi = S.find(';');
    // "Subject: ;From: " gives "Subject:" and "From:"; trimming drops the blank after the colon,
    // and empty items are passed over.
    const std::string Item = rtl::Trim(S.substr(0, Semi));
    if (!Item.empty()) HeaderList.push_back(Item);
    if (Semi == std::string_view::npos) break;
    S.remove_prefix(Semi + 1);
  }
}

TWordList::~TWordList() = default;

bool TWordList::AddWord(std::string_view Token) {
  if (Token.size() > kMaxTokenLength) Token = Token.substr(0, kMaxTokenLength);
  if (Token.size() < 3) return false;
  std::string W;
  W.reserve(Token.size());
  for (const char C : Token)
    if (C != 26) W += C;
  List.Add(W);
  return true;
}

int TWordList::LoadWordList(std::string_view Text, std::size_t MaxTokens) {
  // Reset for each text, because the file walk reads it right after the call to learn whether this
  // text held bytes above 127.
  CharactersHigher = false;
  int Count = 0;
  // Declared out here because Text may become a view into it; a string local to the block below
  // would be gone before the scan.
  std::string Host;
  if (URLOnly) {
    const std::string Lower = rtl::LowerCase(Text);
    // The position comes from the lower-case copy but is used on the original text, so
    // lower-casing has to keep every byte in its place.
    const std::size_t At = Lower.find("http://");
    if (At == std::string::npos) return 0;
    // The host alone: the scheme in front of it is no word of the message.
    Host = MimeUnit::GetURLServer(Text.substr(At));
    if (rtl::LowerCase(Host).starts_with("http://")) Host.erase(0, 7);
    Text = Host;
  }
  auto Full = [&] { return static_cast<std::size_t>(List.GetCount()) >= MaxTokens; };
  std::vector<std::string> AsianTokens;
  // The stop list as ";" + items + ";" in lower case, made once per text.
  const std::string Stops = StopList.empty() ? std::string() : ";" + rtl::LowerCase(StopList) + ";";
  std::string Probe;
  // Decides on one candidate. The length is tested again after the edge punctuation is trimmed:
  // "-a.-" has four bytes but leaves only "a", which is dropped.
  auto Candidate = [&](std::string_view C) {
    if (C.size() < 3 || IsTokenNumber(C)) return;
    while (C.size() > 1 && (IsFilterChar(C.back()) || IsFilterChar(C.front())))
      IsFilterChar(C.back()) ? C.remove_suffix(1) : C.remove_prefix(1);
    const std::string_view T = C;
    if (T.size() < 3) return;
    if (!Stops.empty()) {
      Probe.assign(1, ';');
      // Lower case serves the comparison alone; the token is stored with its own case.
      for (const char Ch : T) Probe += (Ch >= 'A' && Ch <= 'Z') ? static_cast<char>(Ch + 32) : Ch;
      Probe += ';';
      if (Stops.find(Probe) != std::string::npos) return;
    }
    if (!EnableAsianBayesian) {
      Count += AddWord(T);
      return;
    }
    const std::u16string W = rtl::UTF8Decode(T);
    if (!AsianBayes::ContainsAsianCharacter(W)) {
      Count += AddWord(T);
      return;
    }
    std::u16string Asian, Other;
    if (AsianBayes::ContainsOnlyAsianCharacters(W))
      Asian = W;
    else
      AsianBayes::SplitAsian(W, Asian, Other);
    AsianTokens.clear();
    // Candidates are tried only while the list is below MaxTokens, so this subtraction cannot wrap
    // around.
    const std::size_t Room = MaxTokens - static_cast<std::size_t>(List.GetCount());
    Count += AsianBayes::TokenizeAsian(Asian, VAsianTokenLen, AsianTokens, Room);
    for (const std::string& A : AsianTokens) List.Add(A);
    // The remaining characters of a mixed word are joined into one word: "ab" and "cd" on either
    // side of a CJK run become "abcd".
    if (!Other.empty() && !Full()) Count += AddWord(rtl::UTF8Encode(Other));
  };
  std::size_t Start = 0;
  for (std::size_t I = 0; I < Text.size() && !Full(); ++I) {
    const auto B = static_cast<unsigned char>(Text[I]);
    if (B > 127) CharactersHigher = true;
    if (Separators[B]) {
      if (I > Start) Candidate(Text.substr(Start, I - Start));
      Start = I + 1;
    } else if (I + 1 == Text.size()) {
      // The last word has no separator behind it, so the end of the text closes it.
      Candidate(Text.substr(Start));
    }
  }
  return Count;
}

namespace {

/// One tokenizer walk over a message file.
class TFileWalk {
 public:
  TFileWalk(TWordList& List, rtl::TTextRec& F) : FList(List), FF(F) {}

  int Words = 0;
  int Lines = 0;

  /// Tokenizes one text of the message; true when a limit is reached.
  bool ProceedItem(std::string Text, bool HTML) {
    if (Text.empty()) return Limit();
    if (HTML && Text.find('<') != std::string::npos) Text = XMLUnit::RemoveXMLTags(Text, false, true, true);
    if (!FCharset.empty() && HasHighByte(Text)) Text = iconvunit::iconv(FCharset, "utf-8", Text);
    Words += FList.LoadWordList(Text, Budget());
    // Counts calls rather than file lines: in the CJK mode a joined buffer of three lines counts
    // once.
    ++Lines;
    if (FList.CharactersHigher && FCharset.empty()) FList.MissingCharsetHigher = true;
    return Limit();
  }

  /// Every line of the file as text.
  void ProceedPlain() {
    std::string Line;
    while (!rtl::Eof(FF)) {
      if (!ReadLine(Line) || ProceedItem(Line, false)) return;
    }
  }

  /// One multipart level (the message itself with an empty Boundary); true
  /// when a limit ended it.
  bool ProceedBoundary(const std::string& Boundary, int Depth) {
    const std::string Delimiter = Boundary.empty() ? std::string() : "--" + Boundary;
    std::string AsianBuffer;
    int AsianLines = 0;
    // The message itself begins with its headers and no delimiter, so depth 0 enters the header
    // branch once before a line is read. Deeper levels pass over lines until their delimiter
    // appears.
    bool FirstPass = Depth == 0;
    bool InBody = false;
    bool Skipped = true;
    bool HTML = false;
    MimeUnit::TMIMEEncoding Encoding = MimeUnit::me7bit;
    bool Encoded = false;
    std::string Carry;
    auto FlushAsian = [&] {
      const bool R = ProceedItem(AsianBuffer, HTML);
      AsianBuffer.clear();
      AsianLines = 0;
      return R;
    };
    // The unfinished word of an encoded part ends with the part.
    auto EndOfPart = [&] {
      bool R = false;
      if (!Skipped && !Carry.empty()) {
        if (EnableAsianBayesian)
          AsianBuffer += Carry;
        else
          R = ProceedItem(Carry, HTML);
      }
      Carry.clear();
      if (!AsianBuffer.empty()) R = FlushAsian() || R;
      return R;
    };
    std::string Line;
    while (FirstPass || !rtl::Eof(FF)) {
      if (!FirstPass && !ReadLine(Line)) break;
      const bool AtDelimiter = !FirstPass && !Delimiter.empty() && Line.starts_with(Delimiter);
      if (FirstPass || AtDelimiter) {
        FirstPass = false;
        // The finished part is flushed before the next headers are read, since the flush still
        // needs the old charset and HTML flag.
        if (EndOfPart()) return true;
        InBody = false;
        Skipped = true;
        // For the boundary "b1", "--b1" starts a part and "--b1--" ends this level. False tells
        // the parent level to go on, as no limit was reached.
        if (AtDelimiter && std::string_view(Line).substr(Delimiter.size()).starts_with("--")) return false;
        std::string FType, FCharsetRead, FBoundary, FName, FEncoding;
        MimeUnit::GetMIMEHeaders(FF, FType, FCharsetRead, FBoundary, FName, FEncoding);
        // An enclosed message starts with headers of its own; the second read replaces the type,
        // charset and boundary with those of its content.
        if (FType == "message/rfc822")
          MimeUnit::GetMIMEHeaders(FF, FType, FCharsetRead, FBoundary, FName, FEncoding);
        FCharset = FCharsetRead;
        if (!FCharset.empty() && InList(SkipCharsets, FCharset)) FList.URLOnly = true;
        HTML = FType == "text/html";
        const bool TextPart = FType.empty() || FType.starts_with("text/") || FType == "text";
        // A nested multipart is walked by recursion on the same file, so the position is already
        // past it on return. At the depth limit it is not entered; InBody stays false and its
        // lines are passed over until this level's next delimiter.
        if (!FBoundary.empty()) {
          if (Depth + 1 < MimeUnit::kMaxMultipartDepth && ProceedBoundary(FBoundary, Depth + 1)) return true;
          continue;
        }
        InBody = true;
        Encoding = MimeUnit::TransferEncodingFromName(FEncoding);
        Encoded = Encoding != MimeUnit::me7bit;
        // A part with a file name counts as an attachment, even when its type is text.
        Skipped = !FName.empty() || !TextPart;
        continue;
      }
      if (!InBody || Skipped) continue;
      std::string Text;
      if (Encoded) {
        // The word left over from the line before goes in front: after "say hel", a line "lo you"
        // becomes "hello you", of which "hello" is tokenized and "you" carried on.
        Text = Carry + MimeUnit::DecodeLine(Encoding, std::string_view(Line).substr(0, kMaxEncodedLine));
        Carry = GetBinaryLineEnd(Text);
      } else {
        Text = Line;
      }
      if (!EnableAsianBayesian) {
        if (ProceedItem(Text, HTML)) return true;
      } else {
        AsianBuffer += Text;
        if (++AsianLines >= kAsianBufferLines && FlushAsian()) return true;
      }
    }
    return EndOfPart();
  }

 private:
  TWordList& FList;
  rtl::TTextRec& FF;
  std::string FCharset;

  bool Limit() const { return Lines >= VMaxLineWords || Words >= VMaxFileWords; }
  std::size_t Budget() const {
    // The tokenizer's limit is for the whole list, which may hold tokens of earlier files. With
    // the limit 1024, 1000 words counted and 1500 tokens in the list, 24 more fit and the result
    // is 1524.
    const int Left = VMaxFileWords - Words;
    return static_cast<std::size_t>(FList.List.GetCount()) + static_cast<std::size_t>(Left > 0 ? Left : 0);
  }
  bool ReadLine(std::string& Line) {
    // Cleared before the read so that an older error does not fail it, and again afterwards so
    // that this error does not reach later file operations.
    rtl::InOutRes = 0;
    rtl::Readln(FF, Line);
    const bool Ok = rtl::InOutRes == 0;
    rtl::InOutRes = 0;
    return Ok;
  }
};

}  // namespace

bool TWordList::LoadFileWordList(std::string_view FileName, bool Plain) {
  if (FileName.empty()) return false;
  int HeaderWords = 0;
  if (!Plain) {
    if (!SkipCharsets.empty()) {
      // Looked up before the headers are tokenized, because the flag also limits the header values
      // to their URL hosts.
      const std::string Charset = MimeUnit::GetMessageCharset(FileName);
      if (!Charset.empty() && InList(SkipCharsets, Charset)) URLOnly = true;
    }
    if (MessageParams & (1 << mpHeaders))
      for (const std::string& Name : HeaderList) {
        const int Left = VMaxFileWords - HeaderWords;
        if (Left <= 0) break;
        const std::string Value =
            MimeUnit::DecodeMIMELine(MimeUnit::GetFileMIMEHeader(FileName, Name), MimeUnit::dmUTF8);
        HeaderWords += LoadWordList(Value, static_cast<std::size_t>(List.GetCount() + Left));
      }
  }
  rtl::TTextRec F;
  FileUnit::AssignTextUTF8(F, FileName, true);
  rtl::InOutRes = 0;
  if (FileUnit::OpenTextUTF8(F, rtl::fmInput, true) != 0) {
    rtl::InOutRes = 0;
    return false;
  }
  TFileWalk W(*this, F);
  // The walk starts from the header count, which leaves the body only the rest of the word limit.
  W.Words = HeaderWords;
  if (Plain)
    W.ProceedPlain();
  else if (MessageParams & (1 << mpBody))
    W.ProceedBoundary({}, 0);
  rtl::CloseFile(F);
  rtl::InOutRes = 0;
  return true;
}

}  // namespace BayesianUnit
