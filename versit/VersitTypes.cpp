#include "versit/VersitTypes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/iconvunit.h"
#include "core/MD5.h"
#include "platform/rtl/DateUtils.h"
#include "versit/VersitLentLists.h"

namespace VersitTypes {

const char* const VClassType[3] = {"PUBLIC", "PRIVATE", "CONFIDENTIAL"};
const char* const VStatusType[12] = {"", "TENTATIVE", "CONFIRMED", "CANCELLED",
                                     "NEEDS-ACTION", "COMPLETED", "IN-PROCESS", "DRAFT",
                                     "FINAL", "ACCEPTED", "DECLINED", "DELEGATED"};
const char* const VFBType[4] = {"BUSY", "FREE", "BUSY-UNAVAILABLE", "BUSY-TENTATIVE"};
const char* const VTranspType[2] = {"OPAQUE", "TRANSPARENT"};
const char* const VRoleType[4] = {"ATTENDEE", "ORGANIZER", "OWNER", "DELEGATE"};
const char* const VCalendarType[4] = {"VEVENT", "VTODO", "VJOURNAL", "VFREEBUSY"};
const char* const VAlarmAction[5] = {"AUDIO", "DISPLAY", "EMAIL", "PROCEDURE", ""};

namespace {

constexpr const char* kCRLF = "\r\n";
/// Longest escaped value written on one physical line before folding.
constexpr std::size_t kFoldLength = 160;
/// Base64 characters per written line.
constexpr std::size_t kBase64LineLength = 72;

/// S with a-z in upper case (as rtl::UpperCase), without the call.
AnsiString Upper(std::string_view S) {
  AnsiString R(S);
  for (char& c : R)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return R;
}

/// S from Pos (which is not past its end), at most N bytes: substr
/// without its range check, which the hot loops below would not inline.
inline std::string_view Sub(std::string_view S, std::size_t Pos, std::size_t N = std::string_view::npos) {
  return std::string_view(S.data() + Pos, std::min(N, S.size() - Pos));
}


/// True when S holds a byte above ASCII (all bytes looked at, so that the
/// loop is done a word at a time).
bool HasHighByte(std::string_view S) {
  unsigned char Bits = 0;
  for (const char C : S) Bits |= static_cast<unsigned char>(C);
  return Bits >= 0x80;
}

bool IsUTF8Name(std::string_view Charset) {
  return rtl::SameText(Charset, "UTF-8") || rtl::SameText(Charset, "UTF8");
}

/// True for the names of charsets in which every ASCII byte stands for
/// itself (the ISO 8859 family, the Windows code pages, ASCII): ASCII text
/// in them is the same text in UTF-8.
bool IsASCIIBasedName(std::string_view Charset) {
  auto Starts = [&](std::string_view P) {
    return Charset.size() > P.size() && rtl::SameText(Charset.substr(0, P.size()), P);
  };
  return Starts("iso-8859-") || Starts("iso8859-") || Starts("windows-125") || Starts("cp125") ||
         rtl::SameText(Charset, "us-ascii") || rtl::SameText(Charset, "ascii") ||
         rtl::SameText(Charset, "latin1");
}

/// What ConvertCharset does with a part in the charset of a structured
/// value, decided once for all its parts.
enum class TPartCharset : uint8_t {
  UTF8,        ///< none or UTF-8: checked as UTF-8 only
  ASCIIBased,  ///< ASCII text stays; other text is converted
  Other        ///< every text is converted
};

TPartCharset PartCharset(std::string_view Charset) {
  if (Charset.empty() || IsUTF8Name(Charset)) return TPartCharset::UTF8;
  return IsASCIIBasedName(Charset) ? TPartCharset::ASCIIBased : TPartCharset::Other;
}

/// ConvertCharset with the charset's kind known.
void ConvertPart(AnsiString& Value, std::string_view Charset, TPartCharset Kind) {
  if (Value.empty()) return;
  if (Kind != TPartCharset::UTF8) {
    if (Kind == TPartCharset::ASCIIBased && !HasHighByte(Value)) return;
    iconvunit::iconvInPlace(Charset, "utf-8", Value);
  }
  StringUnit::UTF8OrAnsiProc(Value);
}

void ConvertCharset(AnsiString& Value, std::string_view Charset) {
  ConvertPart(Value, Charset, PartCharset(Charset));
}

/// Digit value of a byte after '=' as the mail decoder reads it: -1 for a
/// byte that is no letter or digit, 0 for a letter beyond F.
int QuotedDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if ((c >= 'G' && c <= 'Z') || (c >= 'g' && c <= 'z')) return 0;
  return -1;
}

/// One escape of the front-to-back reading of DecodeQuotedValue: the '=' at
/// Eq of Encoded (not its last byte) gives Out (OutLen bytes) and the text
/// goes on at From. False where the mail decoder itself has to read the text.
bool ReadQuotedEscape(std::string_view Encoded, std::size_t Eq, char (&Out)[2], std::size_t& OutLen,
                      std::size_t& From) {
  const std::size_t N = Encoded.size();
  if (Eq + 2 >= N || Encoded[Eq + 1] == '=' || Encoded[Eq + 2] == '=') return false;
  const char A = Encoded[Eq + 1], B = Encoded[Eq + 2];
  const int Hi = QuotedDigitValue(A), Lo = QuotedDigitValue(B);
  OutLen = 0;
  if (A == '\r') {  // a soft line break: "=" CR LF, or CR alone
    From = Eq + (B == '\n' ? 3 : 2);
  } else if (A == '\n') {  // "=" LF
    From = Eq + 2;
  } else if (A == ' ') {  // "= ": CR LF, the blank kept
    Out[0] = '\r';
    Out[1] = '\n';
    OutLen = 2;
    From = Eq + 1;
  } else if (Hi >= 0 && Lo >= 0) {
    Out[0] = static_cast<char>(Hi * 16 + Lo);
    OutLen = 1;
    From = Eq + 3;
  } else {  // a malformed escape: the '=' kept
    Out[0] = '=';
    OutLen = 1;
    From = Eq + 1;
  }
  return true;
}

AnsiString DecodeQuotedValue(std::string_view Encoded) {
  // Without an '=' there is nothing to decode (the decoder would give the
  // text and a line end, which goes again).
  const std::size_t First = Encoded.find('=');
  if (First == std::string_view::npos) return AnsiString(Encoded);
  {
    // The mail decoder works from the back and reads an escape from the
    // bytes after the '=' as decoded already. When neither of the two
    // bytes after each '=' is an '=' (or it is the last byte: a soft
    // break), those are bytes it copied as they are, and the text is read
    // the same from the front in one pass.
    AnsiString R;
    R.reserve(Encoded.size());
    const std::size_t N = Encoded.size();
    std::size_t From = 0, Eq = First;
    bool Read = true;
    while (Eq != std::string_view::npos) {
      R.append(Encoded.data() + From, Eq - From);
      if (Eq + 1 == N) {  // the soft break at the end
        From = N;
        break;
      }
      char Out[2];
      std::size_t OutLen;
      if (!ReadQuotedEscape(Encoded, Eq, Out, OutLen, From)) {
        Read = false;  // the decoder itself
        break;
      }
      R.append(Out, OutLen);
      Eq = From < N ? Encoded.find('=', From) : std::string_view::npos;
    }
    if (Read) {
      R.append(Encoded.data() + From, N - From);
      return R;
    }
  }
  AnsiString R = MimeUnit::DecodeQuoted(Encoded, false);
  bool SoftEnd = !Encoded.empty() && Encoded.back() == '=';
  if (!SoftEnd && R.size() >= 2 && R.compare(R.size() - 2, 2, kCRLF) == 0) R.resize(R.size() - 2);
  return R;
}

/// Value = DecodeQuotedValue(Value), in its own room where the text is read
/// from the front and no escape gives more bytes than it takes (all but
/// "= "), so that the decoded text never overtakes the text still to read.
void DecodeQuotedInPlace(AnsiString& Value) {
  const std::string_view Encoded = Value;
  const std::size_t First = Encoded.find('=');
  if (First == std::string_view::npos) return;
  const std::size_t N = Encoded.size();
  char Out[2];
  std::size_t OutLen = 0, From = 0;
  // Looked over first: a text the decoder reads otherwise is not touched.
  for (std::size_t Eq = First; Eq != std::string_view::npos && Eq + 1 < N;
       Eq = From < N ? Encoded.find('=', From) : std::string_view::npos) {
    if (!ReadQuotedEscape(Encoded, Eq, Out, OutLen, From) || OutLen > From - Eq) {
      Value = DecodeQuotedValue(Encoded);
      return;
    }
  }
  char* const D = Value.data();
  std::size_t W = 0;
  From = 0;
  for (std::size_t Eq = First; Eq != std::string_view::npos;) {
    if (W != From) std::memmove(D + W, D + From, Eq - From);
    W += Eq - From;
    if (Eq + 1 == N) {  // the soft break at the end
      From = N;
      break;
    }
    ReadQuotedEscape(std::string_view(D, N), Eq, Out, OutLen, From);
    std::memcpy(D + W, Out, OutLen);
    W += OutLen;
    Eq = From < N ? std::string_view(D, N).find('=', From) : std::string_view::npos;
  }
  if (W != From) std::memmove(D + W, D + From, N - From);
  Value.resize(W + N - From);
}

/// Local time minus UTC at the local moment Local, in days.
double LocalOffsetDays(double Local) { return rtl::LocalUTCOffsetMinutes(Local) / 1440.0; }

/// UTC moment to machine-local time, with the offset in force at that
/// moment. (A guess of the local time would land in the hour the machine's
/// clocks skip for the moments just before it, and take the offset after.)
double UTCToLocal(double UTC) { return UTC + rtl::UTCOffsetMinutesAt(UTC) / 1440.0; }

/// Machine-local moment to UTC.
double LocalToUTC(double Local) { return Local - LocalOffsetDays(Local); }

/// Digits-only number of a short field; 0 when empty or not all digits.
int FieldNumber(std::string_view S) {
  if (S.empty()) return 0;
  int N = 0;
  for (char c : S) {
    if (c < '0' || c > '9') return 0;
    N = N * 10 + (c - '0');
  }
  return N;
}

/// The date of the first eight characters (yyyymmdd); false when impossible.
bool ReadDate8(std::string_view S, double& Result) {
  auto Part = [&](std::size_t From, std::size_t Len) {
    return From < S.size() ? S.substr(From, std::min(Len, S.size() - From)) : std::string_view();
  };
  int Year = FieldNumber(Part(0, 4));
  int Month = FieldNumber(Part(4, 2));
  int Day = FieldNumber(Part(6, 2));
  if (Year < 1900) {
    int Repl = 1900 + Year % 100;
    if (rtl::IsLeapYear(Year) && !rtl::IsLeapYear(Repl)) Repl = 1904;
    Year = Repl;
  }
  if (!rtl::IsLeapYear(Year) && Month == 2 && Day == 29) {
    Month = 3;
    Day = 1;
  }
  return rtl::TryEncodeDate(Year, Month, Day, Result);
}

/// N written as printf's "%0*d" writes it with Width digits.
void AppendPadded(AnsiString& Out, int N, int Width) {
  if (N < 0 || N > 99999999) {
    char B[32];
    std::snprintf(B, sizeof B, "%0*d", Width, N);
    Out += B;
    return;
  }
  char B[16];
  int Len = 0;
  do {
    B[Len++] = static_cast<char>('0' + N % 10);
    N /= 10;
  } while (N > 0);
  for (int i = Len; i < Width; ++i) Out += '0';
  while (Len > 0) Out += B[--Len];
}

AnsiString TwoDigits(int N) {
  AnsiString R;
  AppendPadded(R, N, 2);
  return R;
}

/// Splits |V| into whole days and h/m/s of its time of day (rounded to the
/// millisecond first, so 10:30 stored as 10:29:59.9999 reads 10:30:00).
void SplitDateTime(double V, int64_t& Days, int& H, int& M, int& S) {
  double A = std::fabs(V);
  if (!(A < 1e9)) A = 0;  // NaN, infinities and absurd values
  int64_t Ms = std::llround(A * 86400000.0);
  Days = Ms / 86400000;
  int64_t Sec = (Ms % 86400000) / 1000;
  H = static_cast<int>(Sec / 3600);
  M = static_cast<int>(Sec / 60 % 60);
  S = static_cast<int>(Sec % 60);
}

AnsiString FormatDate8(double V) {
  int64_t Days;
  int H, M, S;
  SplitDateTime(V, Days, H, M, S);
  int Y, Mo, D;
  rtl::DecodeDate(static_cast<double>(Days), Y, Mo, D);
  AnsiString R;
  AppendPadded(R, Y, 4);
  AppendPadded(R, Mo, 2);
  AppendPadded(R, D, 2);
  return R;
}

AnsiString FormatDateTime15(double V) {
  int64_t Days;
  int H, M, S;
  SplitDateTime(V, Days, H, M, S);
  return FormatDate8(static_cast<double>(Days)) + "T" + TwoDigits(H) + TwoDigits(M) + TwoDigits(S);
}

/// Room for the usual text of the items and of Other, so that large values
/// are not copied over and over while the text grows.
std::size_t ItemsEstimate(const TVersitContent& Data) {
  std::size_t Estimate = Data.Other.size();
  for (const TVersitItem& Item : Data.Items)
    Estimate += Item.Name.size() + Item.Value.size() * 3 / 2 + Item.Attributes.size() * 16 + 16;
  return Estimate;
}

bool IsVersion4(TVersitParser* Versit) {
  return Versit && !Versit->Data.Version.empty() &&
         VVersionAtLeast(VTrimView(Versit->Data.Version), "4.0");
}

}  // namespace

// ---- TVersitParser -----------------------------------------------------------

TVersitParser::TVersitParser() {
  Data.Format = vf8bit;
  Data.DefaultFormatVersion.clear();
  Filter.clear();
  TVersitParser::ClearVersit(false);
}

namespace {

// The room of a parser's item list outlives the parser: the next parser of
// the thread takes it over instead of asking the allocator for a list of
// its own (a block of over a kilobyte, which takes the allocator's slow
// path and makes it sort its freed small chunks every time). A list grown
// beyond kKeptItems is let go.
constexpr std::size_t kKeptItems = 64;
// The state of the thread's spare: not made yet, alive, destroyed.
enum class TSpareState : uint8_t { None, Alive, Gone };
// (Trivial, so that it can be read while the thread ends: a parser that
// outlives the spare, a static one, keeps its list to itself.)
thread_local TSpareState SpareState = TSpareState::None;
struct TItemsSpare {
  TVersitItems Items;
  TItemsSpare() { SpareState = TSpareState::Alive; }
  ~TItemsSpare() { SpareState = TSpareState::Gone; }
};
/// The spare, made on the first call with Make (a parse); null once it is
/// destroyed, and without Make (a parser going away) until a parse made it.
TVersitItems* ItemsSpare(bool Make) {
  if (SpareState == TSpareState::Gone || (!Make && SpareState == TSpareState::None)) return nullptr;
  thread_local TItemsSpare S;
  return &S.Items;
}

}  // namespace

TVersitParser::~TVersitParser() {
  Data.Items.clear();
  const std::size_t Room = Data.Items.capacity();
  if (Room == 0 || Room > kKeptItems) return;
  if (TVersitItems* Spare = ItemsSpare(false); Spare && Spare->capacity() < Room) Spare->swap(Data.Items);
}

void TVersitParser::ClearVersit(bool /*DataOnly*/) {
  Data.ObjectType.clear();
  Data.ProdID.clear();
  Data.Other.clear();
  Data.Items.clear();
  Data.Content.clear();
  ParseError.clear();
  InvalidatePropertyHash();
}

void TVersitParser::InvalidatePropertyHash() {
  if (!PropertyMD5Hash.empty()) PropertyMD5Hash.clear();
  PropertyHashed = false;
}

bool TVersitParser::SetVersit(std::string_view Obj, bool Embedded, bool SetPlain) {
  // As ParseVersit of the trimmed text with CR LF appended, from the start,
  // without copying the text twice.
  // (The trailing blanks are trimmed off the copy: read where the text
  // ends, a text not in the cache would be waited for twice.)
  std::size_t B = 0;
  while (B < Obj.size() && static_cast<unsigned char>(Obj[B]) <= 32) ++B;
  AnsiString Text;
  Text.reserve(Obj.size() - B + 2);
  Text.append(Obj.data() + B, Obj.size() - B);
  std::size_t E = Text.size();
  while (E > 0 && static_cast<unsigned char>(Text[E - 1]) <= 32) --E;
  Text.resize(E);
  Text += kCRLF;
  ClearVersit(true);
  Data.Content = std::move(Text);
  int Index = 1;
  bool FRead = true;
  AnsiString S;
  return ParseBlock(Data.Content, Index, FRead, S, Embedded, SetPlain, 0);
}

AnsiString TVersitParser::GetVersit(bool /*Recreate*/) { return GetVersitFromDataItems(); }

bool TVersitParser::ParseVersit(std::string_view Obj, int& Index, bool& FRead, AnsiString& S,
                                bool Embedded, bool SetPlain) {
  AnsiString Copy(Obj);  // Obj may view Data.Content, which the clearing empties
  ClearVersit(true);
  Data.Content = std::move(Copy);
  return ParseBlock(Data.Content, Index, FRead, S, Embedded, SetPlain, 0);
}

namespace {

/// Reads the line at the 1-based Index: up to the next LF, without it and
/// without one CR before it; Index moves past the LF. Text without a further
/// LF gives the rest as the line. Start receives the 0-based line start.
inline std::string_view PeekLine(std::string_view Obj, int& Index, std::size_t& Start) {
  std::size_t P = Index > 0 ? static_cast<std::size_t>(Index - 1) : 0;
  Start = P;
  if (P >= Obj.size()) {
    Index = static_cast<int>(Obj.size()) + 1;
    return {};
  }
  std::size_t NL = Obj.find('\n', P);
  std::size_t End = NL == std::string_view::npos ? Obj.size() : NL;
  std::size_t LineEnd = End;
  if (LineEnd > P && Obj[LineEnd - 1] == '\r') --LineEnd;
  Index = static_cast<int>(End) + 2;
  return Sub(Obj, P, LineEnd - P);
}

/// True when a line continues a DESCRIPTION: its text before the first ':'
/// or ';', trimmed, is not empty and holds a character other than A-Z and
/// '-' (so LOCATION:x and X-FOO;A=B:y start new properties).
bool ContinuesDescription(std::string_view Line) {
  std::size_t P = Line.find_first_of(":;");
  std::string_view Head = VTrimView(Line.substr(0, P));
  if (Head.empty()) return false;
  for (char c : Head)
    if (!((c >= 'A' && c <= 'Z') || c == '-')) return true;
  return false;
}

/// True when the parameters of a property (Rest: its first line after the
/// name, up to the ':' that starts the value) name quoted-printable: they
/// hold the word, in any case.
bool NamesQuotedPrintable(std::string_view Rest) {
  static constexpr std::string_view kWord = "QUOTED-PRINTABLE";
  const std::string_view Params = Rest.substr(0, Rest.find(':'));
  for (std::size_t I = 0; I + kWord.size() <= Params.size(); ++I)
    if (rtl::SameText(Params.substr(I, kWord.size()), kWord)) return true;
  return false;
}

/// Position of the first ':' or ';' of Line (npos when neither): where the
/// name ends.
std::size_t NameEnd(std::string_view Line) {
  for (std::size_t i = 0; i < Line.size(); ++i)
    if (Line[i] == ':' || Line[i] == ';') return i;
  return std::string_view::npos;
}

/// True when S, with a-z read as A-Z, is Upper (a word without a-z), as
/// rtl::SameText with it. (The word's length is known where it is used,
/// and S written in upper case already is one comparison.)
template <std::size_t N>
bool IsUpperName(std::string_view S, const char (&Upper)[N]) {
  constexpr std::size_t Len = N - 1;
  if (S.size() != Len) return false;
  if (std::memcmp(S.data(), Upper, Len) == 0) return true;
  for (std::size_t i = 0; i < Len; ++i) {
    const char c = S[i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c) != Upper[i]) return false;
  }
  return true;
}

/// The property names that are no items: the block's bounds and header lines.
enum class TLineKind { Item, Begin, End, Method, Version, ProdID };

/// The kind of a line by its name as written (the case of a-z ignored).
TLineKind LineKind(std::string_view Name) {
  // (Told apart by the length first: most names are items.)
  switch (Name.size()) {
    case 3:
      return IsUpperName(Name, "END") ? TLineKind::End : TLineKind::Item;
    case 5:
      return IsUpperName(Name, "BEGIN") ? TLineKind::Begin : TLineKind::Item;
    case 6:
      return IsUpperName(Name, "METHOD")   ? TLineKind::Method
             : IsUpperName(Name, "PRODID") ? TLineKind::ProdID
                                           : TLineKind::Item;
    case 7:
      return IsUpperName(Name, "VERSION") ? TLineKind::Version : TLineKind::Item;
    default:
      return TLineKind::Item;
  }
}

/// Name in upper case (a-z only, as Upper) into Out, reusing its room.
void UpperInto(AnsiString& Out, std::string_view Name) {
  Out.clear();
  Out.append(Name.data(), Name.size());  // (cheaper than assign into a string just made)
  for (char& c : Out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
}

/// The parameter names the parser itself reads.
enum class TParamKind { Other, Encoding, Charset, QuotedPrintable };

/// The kind of a parameter by its name as written (the case of a-z ignored).
TParamKind ParamKind(std::string_view Name) {
  switch (Name.size()) {
    case 7:
      return IsUpperName(Name, "CHARSET") ? TParamKind::Charset : TParamKind::Other;
    case 8:
      return IsUpperName(Name, "ENCODING") ? TParamKind::Encoding : TParamKind::Other;
    case 16:
      return IsUpperName(Name, "QUOTED-PRINTABLE") ? TParamKind::QuotedPrintable : TParamKind::Other;
    default:
      return TParamKind::Other;
  }
}

struct TSegment {
  std::size_t From, To;
  /// The first and the second '=' of the segment (quoted or escaped ones
  /// too), npos where there is none.
  std::size_t Eq, Eq2;
};

/// The bytes that matter to ScanParameters: the separators, the quote, the
/// backslash and the '='.
constexpr std::array<bool, 256> kParameterStops = [] {
  std::array<bool, 256> T{};
  T['"'] = T[':'] = T[';'] = T['\\'] = T['='] = true;
  return T;
}();

/// Finds the parameter segments of Rest and the start of the value (npos
/// when no separating ':' is found). With HonourQuotes separators inside
/// double quotes do not count. The outcome at a position depends only on the
/// text before it, so a separator found in a prefix of a text is the one
/// found in the whole text.
std::size_t ScanParameters(std::string_view Rest, bool HonourQuotes, std::vector<TSegment>& Segs) {
  Segs.clear();
  if (Segs.capacity() == 0) Segs.reserve(8);
  bool InQuote = false;
  std::size_t SegStart = 0;
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t Eq = kNone, Eq2 = kNone;
  auto SeeEq = [&](std::size_t At) {
    if (Eq == kNone)
      Eq = At;
    else if (Eq2 == kNone)
      Eq2 = At;
  };
  const std::size_t N = Rest.size();
  for (std::size_t i = 0; i < N; ++i) {
    const char c = Rest[i];
    if (!kParameterStops[static_cast<unsigned char>(c)]) continue;
    if (c == '=') {
      // An '=' inside a quoted value is part of it (a directory URL such as
      // DIR="ldap://host/cn=Jim,o=ABC" or a name holding one): only the
      // first '=', which ends the name, counts there.
      if (!InQuote || Eq == kNone) SeeEq(i);
    } else if (c == '\\') {
      // The byte after a backslash is escaped, whatever it is ("\\" is a
      // backslash and escapes nothing after it); an escaped '=' still
      // splits the parameter.
      if (i + 1 < N && Rest[i + 1] == '=') SeeEq(i + 1);
      ++i;
    } else if (c == '"') {
      if (HonourQuotes) InQuote = !InQuote;
    } else if (!InQuote) {  // ':' or ';'
      if (i > SegStart) Segs.push_back({SegStart, i, Eq, Eq2});
      SegStart = i + 1;
      Eq = Eq2 = kNone;
      if (c == ':') return i + 1;
    }
  }
  return std::string_view::npos;
}

/// The lists a parse scans its lines with (parameter segments, continuation
/// pieces), lent from the thread's spare for the parse.
struct TScanLists {
  std::vector<TSegment> Segs;
  std::vector<std::string_view> Pieces;
  template <class F>
  void ForEach(F&& Do) {
    Do(Segs);
    Do(Pieces);
  }
};

/// Head followed by the continuation pieces into Out (replacing what it
/// held), built in one allocation at most.
void JoinPiecesInto(AnsiString& Out, std::string_view Head, const std::vector<std::string_view>& Pieces,
                    std::size_t PiecesLength) {
  Out.clear();
  if (!Pieces.empty()) Out.reserve(Head.size() + PiecesLength);
  Out.append(Head);
  for (std::string_view P : Pieces) Out.append(P);
}

/// Head followed by the continuation pieces, built in one allocation.
AnsiString JoinPieces(std::string_view Head, const std::vector<std::string_view>& Pieces,
                      std::size_t PiecesLength) {
  AnsiString R;
  JoinPiecesInto(R, Head, Pieces, PiecesLength);
  return R;
}

}  // namespace

bool TVersitParser::ParseBlock(std::string_view Obj, int& Index, bool& FRead, AnsiString& S,
                               bool Embedded, bool SetPlain, int Depth) {
  bool Result = false;
  bool BeginSeen = false;
  if (Index <= 0) Index = 1;
  const std::size_t Len = Obj.size();
  std::size_t LineStart = 0;
  // Start of the line held in S when it was read ahead.
  std::size_t AheadStart = Index > static_cast<int>(S.size()) + 2 && !FRead
                               ? static_cast<std::size_t>(Index - 1) - S.size() - 1
                               : 0;
  int LastDecoded = -1;
  bool HashInvalidated = false;
  // The format before a VERSION line of this block switched it to the
  // 7-bit form: a later VERSION line of the default's version or above
  // (the version the block is written with) brings it back.
  std::optional<TVersitFormat> FormatBeforeVersion;
  FBlockEnd = std::string_view::npos;
  TLentLists<TScanLists, 4096> Lent;
  std::vector<TSegment>& Segs = Lent.Lists().Segs;
  // Continuation pieces of the current property (views into Obj).
  std::vector<std::string_view>& Pieces = Lent.Lists().Pieces;
  if (Data.Items.capacity() == 0) {
    if (TVersitItems* Spare = ItemsSpare(true); Spare && Spare->capacity() > 0) Data.Items.swap(*Spare);
    else Data.Items.reserve(16);
  }

  // Lines are scanned as views; SView is the line S stands for (the last
  // one read, or the one read ahead), copied into S only on the way out.
  std::string_view SView = S;
  auto SyncS = [&]() {
    if (SView.empty())
      S.clear();
    else if (SView.data() != S.data() || SView.size() != S.size())
      S.assign(SView.data(), SView.size());
    SView = S;
  };
  auto Fail = [&](const AnsiString& Why) {
    SyncS();
    ParseError = Why;
    return false;
  };
  if (Len > kMaxVersitTextLength)
    return Fail("text longer than " + std::to_string(kMaxVersitTextLength) + " bytes");

  auto InObj = [&](std::string_view V) {
    return V.data() >= Obj.data() && V.data() + V.size() <= Obj.data() + Obj.size();
  };

  while (true) {
    std::string_view Line;
    if (FRead) {
      if (static_cast<std::size_t>(Index) > Len) break;
      Line = PeekLine(Obj, Index, LineStart);
    } else {
      Line = SView;
      LineStart = AheadStart;
    }
    SView = Line;
    FRead = true;
    if (Line.size() > kMaxVersitLineLength)
      return Fail("property line longer than " + std::to_string(kMaxVersitLineLength) + " bytes");
    if (Line.empty()) continue;

    // Split the line into name and rest (the name ends at the first ':' or
    // ';'; parameters follow when it is a ';').
    const std::size_t SepPos = NameEnd(Line);
    const bool HasParams = SepPos != std::string_view::npos && Line[SepPos] == ';';
    std::string_view WrittenName = VTrimView(Sub(Line, 0, SepPos));
    std::string_view FirstRest =
        SepPos == std::string_view::npos ? std::string_view() : Sub(Line, SepPos + 1);

    // Continuation lines: found first, joined once their length is known.
    bool IsDescription = WrittenName == "DESCRIPTION";
    // (A quoted-printable description's line that ends in a soft break goes
    // on on the next line: taken in here, the break's '=' goes, or it would
    // spoil the escape that the next line begins.)
    const bool QuotedDescription = IsDescription && HasParams && FirstRest.find(':') != std::string_view::npos &&
                                   NamesQuotedPrintable(FirstRest);
    Pieces.clear();
    std::size_t PiecesLength = 0;
    while (static_cast<std::size_t>(Index) <= Len) {
      std::size_t Start;
      int Before = Index;
      std::string_view L = PeekLine(Obj, Index, Start);
      if (L.empty()) {
        Index = Before;  // the empty line is skipped by the main loop
        break;
      }
      if (L[0] == '\t' || L[0] == ' ') {
        Pieces.push_back(Sub(L, 1));
      } else if (IsDescription && ContinuesDescription(L)) {
        if (QuotedDescription) {
          std::string_view& Before = Pieces.empty() ? FirstRest : Pieces.back();
          if (Before.ends_with('=')) {
            Before.remove_suffix(1);
            if (!Pieces.empty()) --PiecesLength;
          }
        }
        Pieces.push_back(L);
      } else {
        SView = L;
        FRead = false;
        AheadStart = Start;
        break;
      }
      PiecesLength += Pieces.back().size();
      if (FirstRest.size() + PiecesLength > kMaxVersitLineLength)
        return Fail("property " + Upper(WrittenName).substr(0, 64) + " longer than " +
                    std::to_string(kMaxVersitLineLength) + " bytes");
    }

    // (The name is upper-cased only for an item: the others are told by
    // the name as written.)
    const TLineKind Kind = LineKind(WrittenName);
    if (Kind != TLineKind::Item) {
      AnsiString Rest = JoinPieces(FirstRest, Pieces, PiecesLength);
      if (Kind == TLineKind::Begin) {
        if (!BeginSeen) {
          BeginSeen = true;
          Data.ObjectType = std::move(Rest);
          Result = true;
          continue;
        }
        // A nested block: parse it from its BEGIN line with a parser of its own.
        if (Depth + 1 > kMaxVersitNesting)
          return Fail("blocks nested deeper than " + std::to_string(kMaxVersitNesting));
        std::size_t BlockStart = LineStart;
        Index = static_cast<int>(BlockStart) + 1;
        FRead = true;
        TVersitParser Nested;
        Nested.Data.Format = Data.Format;
        SyncS();
        Nested.ParseBlock(Obj, Index, FRead, S, Embedded, false, Depth + 1);
        SView = S;
        if (!Nested.ParseError.empty()) return Fail(Nested.ParseError);
        std::size_t BlockEnd = Nested.FBlockEnd == std::string_view::npos ? Len : Nested.FBlockEnd;
        if (!FRead) {
          AheadStart = Nested.FAheadStart;
          // The line the block read ahead is a view into the text again, as
          // every other line is: a copy would not tell how long its physical
          // line is (a quoted-printable fold after an '=' would be read as a
          // soft break, its blank kept in the value).
          if (AheadStart + S.size() <= Obj.size() && Obj.compare(AheadStart, S.size(), S) == 0)
            SView = Obj.substr(AheadStart, S.size());
        }
        std::string_view Raw = Obj.substr(BlockStart, BlockEnd - BlockStart);
        if (Embedded) {
          if (Data.Items.size() >= kMaxVersitItems)
            return Fail("more than " + std::to_string(kMaxVersitItems) + " properties");
          AddItem(VTrimView(Rest), Raw, veNone);
        } else if (LastDecoded >= 0 && Data.Items[LastDecoded].Value.empty()) {
          // The block is the text value of the property before it (an AGENT
          // card, say): read in the system code page like any other text.
          AnsiString& Value = Data.Items[LastDecoded].Value;
          Data.Items[LastDecoded].PlainIsValue = false;  // (its raw text was the empty one)
          Value = AnsiString(Raw);
          StringUnit::UTF8OrAnsiProc(Value);
        }
        continue;
      }
      if (Kind == TLineKind::End) {
        FBlockEnd = FRead ? static_cast<std::size_t>(Index - 1) : AheadStart;
        FAheadStart = AheadStart;
        if (FBlockEnd > Len) FBlockEnd = Len;
        SyncS();
        return Result;
      }
      if (Kind == TLineKind::Method) {
        Data.Method = std::move(Rest);
      } else if (Kind == TLineKind::Version) {
        if (!Data.DefaultFormatVersion.empty() &&
            !VVersionAtLeast(VTrimView(Rest), Data.DefaultFormatVersion)) {
          if (!FormatBeforeVersion) FormatBeforeVersion = Data.Format;
          Data.Format = vf7bit;
        } else if (FormatBeforeVersion) {
          Data.Format = *FormatBeforeVersion;
        }
        Data.Version = std::move(Rest);
      } else {
        Data.ProdID = std::move(Rest);
      }
      continue;
    }

    // The line becomes an item.
    if (Data.Items.size() >= kMaxVersitItems)
      return Fail("more than " + std::to_string(kMaxVersitItems) + " properties");
    {
      // (AddItem(Name, " "): the name upper-cased in place; the value is
      // set below.)
      TVersitItem& New = Data.Items.emplace_back();
      UpperInto(New.Name, WrittenName);
      New.Value += ' ';
      // (Once for the block's items: nothing between them reads the hash.)
      if (!HashInvalidated) InvalidatePropertyHash();
      HashInvalidated = true;
    }
    int Idx = static_cast<int>(Data.Items.size()) - 1;
    TVersitEncoding Enc = veNone;
    // (A view of the last CHARSET parameter's value: the item's parameters
    // do not change or move once read.)
    std::string_view Charset;

    auto ReadParams = [&](std::string_view Src) {
      TVersitItem& Item = Data.Items[Idx];
      for (const TSegment& Seg : Segs) {
        std::string_view Text = Sub(Src, Seg.From, Seg.To - Seg.From);
        const std::size_t Eq = Seg.Eq == std::string_view::npos ? Seg.Eq : Seg.Eq - Seg.From;
        const std::string_view PName = VTrimView(Sub(Text, 0, Eq));
        const TParamKind Kind = ParamKind(PName);
        // The value: after the '=' up to a second one, trimmed (its quotes
        // are dropped below).
        std::string_view V;
        if (Eq != std::string_view::npos) {
          std::string_view After = Sub(Text, Eq + 1);
          V = VTrimView(Sub(After, 0, Seg.Eq2 == std::string_view::npos ? Seg.Eq2 : Seg.Eq2 - Seg.Eq - 1));
        }
        if (Kind == TParamKind::Encoding) {
          // The encoding word compared where it stands (without its quotes,
          // as the value would hold them; none without an '=').
          AnsiString Unquoted;
          if (V.find('"') != std::string_view::npos) {
            for (char c : V)
              if (c != '"') Unquoted += c;
            V = Unquoted;
          }
          // (IsUpperName: rtl::SameText with an upper-case word.)
          Enc = (IsUpperName(V, "B") || IsUpperName(V, "BASE64")) ? veBase64
                : IsUpperName(V, "QUOTED-PRINTABLE")              ? veQuoted
                                                                  : veNone;
          continue;
        }
        // A bare QUOTED-PRINTABLE (vCard 2.1 writers leave out the name
        // ENCODING) names the encoding just the same: read as a type word
        // its soft breaks would cut the value.
        if (Eq == std::string_view::npos && Kind == TParamKind::QuotedPrintable) {
          Enc = veQuoted;
          continue;
        }
        if (PName.empty()) continue;  // (so no CHARSET either)
        // (Room for all at the first one kept: an ENCODING alone keeps none.)
        if (Item.Attributes.capacity() == 0) Item.Attributes.reserve(Segs.size());
        TVersitAttribute& A = Item.Attributes.emplace_back();
        UpperInto(A.Name, PName);
        // One look at the value: quotes to drop, escapes to read, bytes
        // above 127 to check (ASCII stays ASCII when unescaped, and is
        // UTF-8 as it stands).
        bool Quote = false, Backslash = false, High = false;
        for (char c : V) {
          Quote |= c == '"';
          Backslash |= c == '\\';
          High |= static_cast<unsigned char>(c) > 127;
        }
        AnsiString& PValue = A.Value;
        if (!Quote) {
          PValue.append(V.data(), V.size());
        } else {
          PValue.reserve(V.size());
          for (char c : V)
            if (c != '"') PValue += c;
        }
        if (Backslash) VEscapedString(PValue);
        if (High) StringUnit::UTF8OrAnsiProc(PValue);
        if (Kind == TParamKind::Charset) Charset = PValue;
      }
    };

    // The value is ValueHead followed by the continuation pieces, unless it
    // had to be joined already (Value set, Joined true). It is built in the
    // item (which holds " " until then; nothing adds items meanwhile).
    std::string_view ValueHead;
    AnsiString& Value = Data.Items[Idx].Value;
    AnsiString& Plain = Data.Items[Idx].Plain;
    bool& PlainIsValue = Data.Items[Idx].PlainIsValue;
    PlainIsValue = false;
    bool Joined = false;
    if (HasParams) {
      std::size_t ValueStart = ScanParameters(FirstRest, true, Segs);
      if (ValueStart != std::string_view::npos) {
        // The parameters end on the first physical line.
        if (Segs.size() > kMaxVersitAttributes)
          return Fail("property " + Data.Items[Idx].Name.substr(0, 64) + " has more than " +
                      std::to_string(kMaxVersitAttributes) + " parameters");
        ReadParams(FirstRest);
        ValueHead = FirstRest.substr(ValueStart);
      } else {
        AnsiString Rest = JoinPieces(FirstRest, Pieces, PiecesLength);
        ValueStart = ScanParameters(Rest, true, Segs);
        if (ValueStart == std::string_view::npos) ValueStart = ScanParameters(Rest, false, Segs);
        if (ValueStart != std::string_view::npos) {
          if (Segs.size() > kMaxVersitAttributes)
            return Fail("property " + Data.Items[Idx].Name.substr(0, 64) + " has more than " +
                        std::to_string(kMaxVersitAttributes) + " parameters");
          ReadParams(Rest);
          Rest.erase(0, ValueStart);
        }
        Value = std::move(Rest);
        Joined = true;
      }
    } else {
      ValueHead = FirstRest;
    }

    if (Enc == veBase64 && !Joined && !SetPlain) {
      // Base64 is decoded straight from the text: the line breaks and fold
      // blanks between the pieces are outside the alphabet and skipped by
      // the decoder, so the unfolded value need not be built.
      std::string_view Src = ValueHead;
      if (!Pieces.empty() && InObj(ValueHead)) {
        const char* End = Pieces.back().data() + Pieces.back().size();
        Src = std::string_view(ValueHead.data(), static_cast<std::size_t>(End - ValueHead.data()));
        Value = Base64::Base64Decode(Src, false);
      } else if (!Pieces.empty()) {
        Value = Base64::Base64Decode(JoinPieces(ValueHead, Pieces, PiecesLength), false);
      } else {
        Value = Base64::Base64Decode(Src, false);
      }
    } else {
      // A quoted-printable line that ends in a soft break goes on on the
      // next line, blank and all: where that line begins with a blank, it
      // was taken in as a folded one above, its blank dropped and the '='
      // left to spoil the text after it ("soft=" / " break" would read
      // "soft\xB0eak"). Here the '=' goes and the blank comes back, unless
      // the line is as long as the writer's folded lines (kFoldLength
      // bytes) and goes on with the two digits of an escape: then it is
      // such a fold, which may cut an escape in two. (Soft breaks keep
      // lines shorter, and their blank and digits are text: "um=" / " 12".)
      auto UpperHex = [](char C) { return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F'); };
      auto LongLine = [&](std::string_view Before) {
        if (!InObj(Before)) return false;
        const char* From = Before.data() + Before.size();
        for (std::size_t N = 0; N < kFoldLength; ++N, --From)
          if (From == Obj.data() || From[-1] == '\n') return false;
        return true;
      };
      if (Enc == veQuoted && !Joined)
        for (std::size_t I = 0; I < Pieces.size(); ++I) {
          std::string_view& Prev = I == 0 ? ValueHead : Pieces[I - 1];
          const std::string_view P = Pieces[I];
          if (!Prev.ends_with('=') || !InObj(P) || P.data() - Obj.data() < 2) continue;
          const char Blank = P.data()[-1];
          if ((Blank != ' ' && Blank != '\t') || P.data()[-2] != '\n') continue;  // a description's line
          if (P.size() >= 2 && UpperHex(P[0]) && UpperHex(P[1]) && LongLine(Prev)) continue;
          Prev.remove_suffix(1);
          Pieces[I] = std::string_view(P.data() - 1, P.size() + 1);
        }
      if (!Joined) JoinPiecesInto(Value, ValueHead, Pieces, PiecesLength);
      switch (Enc) {
        case veQuoted: {
          // Soft line breaks: a value ending in '=' goes on on the next line.
          while (!Value.empty() && Value.back() == '=') {
            Value.pop_back();
            // The block's END line is never taken into a value: a soft break
            // with nothing after it ends the value there.
            auto EndsBlock = [&](std::string_view Line) {
              const std::string_view T = VTrimView(Line);
              return T.size() == 4 + Data.ObjectType.size() && rtl::SameText(T.substr(0, 4), "END:") &&
                     rtl::SameText(T.substr(4), VTrimView(Data.ObjectType));
            };
            std::string_view L;
            if (!FRead) {
              if (EndsBlock(SView)) break;
              L = SView;
              SView = {};
              FRead = true;
            } else if (static_cast<std::size_t>(Index) <= Len) {
              std::size_t Start;
              const int Before = Index;
              L = PeekLine(Obj, Index, Start);
              if (EndsBlock(L)) {
                Index = Before;
                break;
              }
            } else {
              break;
            }
            if (L.empty()) break;
            Value += L;
            if (Value.size() > kMaxVersitLineLength) {
              Value = " ";  // (as the item stood before its value was read)
              return Fail("property " + Data.Items[Idx].Name.substr(0, 64) + " longer than " +
                          std::to_string(kMaxVersitLineLength) + " bytes");
            }
            if (L.back() != '=') break;
          }
          if (SetPlain) Plain = Value;
          VEscapedString(Value);
          DecodeQuotedInPlace(Value);
          break;
        }
        case veBase64:
          if (SetPlain) {
            Plain = std::move(Value);
            Value = Base64::Base64Decode(Plain, false);
          } else {
            Value = Base64::Base64Decode(Value, false);
          }
          break;
        default: {
          // A text without escapes, in UTF-8 or no character set, is its
          // raw text: Plain gets no copy of it unless it is not UTF-8
          // (below).
          const bool Escaped = Value.find('\\') != AnsiString::npos;
          if (SetPlain) {
            PlainIsValue = !Escaped && PartCharset(Charset) == TPartCharset::UTF8;
            if (!PlainIsValue) Plain = Value;
          }
          if (Escaped) VEscapedString(Value);
          break;
        }
      }
    }
    if (PlainIsValue) {
      // (What the code page reading changes keeps its raw text.)
      if (!StringUnit::IsValidUTF8(Value)) {
        PlainIsValue = false;
        Plain = Value;
        StringUnit::UTF8OrAnsiProc(Value);
      }
    } else if (Enc != veBase64) {
      // Binary values are bytes: a CHARSET on them describes no text.
      ConvertCharset(Value, Charset);
    }
    Data.Items[Idx].Encoding = Enc;
    LastDecoded = Idx;
  }
  FAheadStart = AheadStart;
  SyncS();
  return Result;
}

TVersitItem* TVersitParser::AddItem(std::string_view Name, std::string_view Value,
                                    TVersitEncoding Encoding) {
  if (Value.empty()) return nullptr;
  // (The strings are built from the texts at once, each of its size.)
  if (Data.Items.size() == Data.Items.capacity()) {
    // The list grows: Name and Value may view an item of it, so they are
    // copied before it moves.
    TVersitItem Item(Name, Value, Encoding);
    Data.Items.push_back(std::move(Item));
  } else {
    Data.Items.emplace_back(Name, Value, Encoding);
  }
  InvalidatePropertyHash();
  return &Data.Items.back();
}

void TVersitParser::AddAttribute(TVersitItem& Item, std::string_view Name, std::string_view Value,
                                 TVersitEncoding Encoding, bool CheckIfExists,
                                 std::string_view AppendIfExists) {
  if (Name.empty()) return;
  if (CheckIfExists) {
    for (TVersitAttribute& A : Item.Attributes) {
      if (A.Name != Name) continue;
      // (A text that views the old value is copied before the value grows.)
      const std::less<const char*> Before;
      auto Inside = [&](std::string_view V) {
        return !Before(V.data(), A.Value.data()) && !Before(A.Value.data() + A.Value.size(), V.data());
      };
      if (AppendIfExists.empty()) {
        A.Value.assign(Value.data(), Value.size());
      } else if (!Inside(Value) && !Inside(AppendIfExists)) {
        A.Value.append(AppendIfExists);  // the old value, the separator, the new one
        A.Value.append(Value);
      } else {
        A.Value = A.Value + AnsiString(AppendIfExists) + AnsiString(Value);
      }
      A.Encoding = Encoding;
      return;
    }
  }
  // (Name and Value may view a parameter of the list, which moves when it
  // grows: the new one is built before it goes in. An empty list has none
  // to view.)
  if (Item.Attributes.empty() && Item.Attributes.capacity() == 0) Item.Attributes.reserve(4);
  if (Item.Attributes.size() == Item.Attributes.capacity()) {
    TVersitAttribute A(Name, Value, Encoding);
    Item.Attributes.reserve(std::max<std::size_t>(4, Item.Attributes.size() * 2));
    Item.Attributes.push_back(std::move(A));
    return;
  }
  Item.Attributes.emplace_back(Name, Value, Encoding);
}

void TVersitParser::CheckFormatAttributes(TVersitItem& Item, std::string_view Value) {
  if (Data.Format != vf7bit) return;
  std::string_view Text = Value.empty() ? std::string_view(Item.Value) : Value;
  bool High = HasHighByte(Text);
  bool LF = Text.find('\n') != std::string_view::npos;
  if (High) AddAttribute(Item, "CHARSET", "UTF-8", veNone, true);
  if (High || LF) AddAttribute(Item, "ENCODING", "QUOTED-PRINTABLE", veNone, true);
}

AnsiString TVersitParser::GetVersitFromDataItems() {
  AnsiString R;
  auto Line = [&](std::string_view Key, std::string_view Value) {
    R += Key;
    R += Value;
    R += kCRLF;
  };
  // The head is written first into the text that then takes the items:
  // the items' text is not moved, nor the head copied.
  R.reserve(ItemsEstimate(Data) + 2 * Data.ObjectType.size() + Data.Method.size() + Data.Version.size() +
            Data.ProdID.size() + 64);
  Line("BEGIN:", Data.ObjectType);
  if (!Data.Method.empty()) Line("METHOD:", Data.Method);
  if (!Data.Version.empty()) Line("VERSION:", Data.Version);
  if (!Data.ProdID.empty()) Line("PRODID:", Data.ProdID);
  R += Data.Other;
  AppendVersitItems(R);
  Line("END:", Data.ObjectType);
  // Versit text is UTF-8: a byte that is not (a value set by a caller
  // from text in the system code page) is written as that code page's
  // character.
  StringUnit::UTF8BadAnsiProc(R);
  return R;
}

AnsiString TVersitParser::GetVersitItems() {
  AnsiString R;
  R.reserve(ItemsEstimate(Data) + 256);  // and room for the block's frame
  AppendVersitItems(R);
  return R;
}

void TVersitParser::AppendVersitItems(AnsiString& R) {
  bool Only = !Filter.empty() && Filter[0] == '+';
  std::string_view List = Only ? std::string_view(Filter).substr(1) : std::string_view(Filter);
  auto Written = [&](const TVersitItem& Item) {
    return Filter.empty() || StringUnit::CompareStringItems(Item.Name, List, ',') == Only;
  };
  // The reader takes a line after a DESCRIPTION whose name holds more than
  // A-Z and '-' for more of the description's text (Outlook's unescaped
  // line ends). Such a line that would come right after a description (a
  // kept one: "X-TAG2", a group, a name of odd bytes) is written before
  // the descriptions it would follow, or it would join their text on the
  // next reading.
  auto IsDescription = [](const TVersitItem& Item) { return VTrimView(Item.Name) == "DESCRIPTION"; };
  auto Write = [&](TVersitItem& Item) {
    AppendVersitItem(R, Item);
    R += kCRLF;
  };
  TVersitItems& Items = Data.Items;
  for (std::size_t I = 0; I < Items.size(); ++I) {
    if (!Written(Items[I])) continue;
    if (!IsDescription(Items[I])) {
      Write(Items[I]);
      continue;
    }
    std::size_t End = I + 1;
    while (End < Items.size() && (!Written(Items[End]) || IsDescription(Items[End]) ||
                                  ContinuesDescription(Items[End].Name)))
      ++End;
    for (std::size_t K = I + 1; K < End; ++K)
      if (Written(Items[K]) && !IsDescription(Items[K])) Write(Items[K]);
    for (std::size_t K = I; K < End; ++K)
      if (Written(Items[K]) && IsDescription(Items[K])) Write(Items[K]);
    I = End - 1;
  }
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;

/// The high bit of each byte of W that equals C (and perhaps of bytes
/// above one that does): not 0 exactly when W holds C.
inline uint64_t Holds(uint64_t W, unsigned char C) {
  const uint64_t X = W ^ (kOnes * C);
  return (X - kOnes) & ~X & kHigh;
}

/// Not 0 exactly when W holds a byte below 32. (A byte below 32 sets its
/// high bit in W - 32 * kOnes; a byte of 128 or more has it set in W and is
/// left out by ~W.)
inline uint64_t HoldsControl(uint64_t W) { return (W - kOnes * 32) & ~W & kHigh; }

/// The first place from I on of a byte that the 8-bit escaping changes
/// (a control but TAB, ',', ';', '\\'), Str.size() for none; sixteen or
/// eight bytes at a time where none of them can be one.
std::size_t PlainRun8(std::string_view Str, std::size_t I) {
  const char* const P = Str.data();
  const std::size_t N = Str.size();
#if defined(__SSE2__)
  if (N >= 16) {
    const __m128i Comma = _mm_set1_epi8(','), Semicolon = _mm_set1_epi8(';'), Backslash = _mm_set1_epi8('\\'),
                  Below32 = _mm_set1_epi8(31);
    while (I < N) {
      // The last block ends with the text (it overlaps the one before; its
      // bytes before I are not looked at).
      const std::size_t At = std::min(I, N - 16);
      const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + At));
      // (A byte is below 32 when the unsigned minimum of it and 31 is itself.)
      const __m128i Candidates =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(V, Comma), _mm_cmpeq_epi8(V, Semicolon)),
                       _mm_or_si128(_mm_cmpeq_epi8(V, Backslash), _mm_cmpeq_epi8(_mm_min_epu8(V, Below32), V)));
      unsigned Mask = static_cast<unsigned>(_mm_movemask_epi8(Candidates)) & (~0u << (I - At));
      // A candidate that is a TAB stays as it is.
      for (; Mask != 0; Mask &= Mask - 1) {
        const std::size_t C = At + static_cast<std::size_t>(__builtin_ctz(Mask));
        if (P[C] != '\t') return C;
      }
      I = At + 16;
    }
    return N;
  }
#endif
  if (N < 8 && I < N) {
    // A short text (the usual part of a name or an address) as one word
    // that holds each of its bytes, from loads that overlap (a byte is
    // looked at twice) and, below four bytes, a letter in the free places.
    const std::size_t L = N - I;
    uint64_t W;
    if (L >= 4) {
      uint32_t Head, Tail;
      std::memcpy(&Head, P + I, 4);
      std::memcpy(&Tail, P + N - 4, 4);
      W = Head | static_cast<uint64_t>(Tail) << 32;
    } else {
      W = static_cast<unsigned char>(P[I]) | static_cast<uint64_t>(static_cast<unsigned char>(P[I + L / 2])) << 8 |
          static_cast<uint64_t>(static_cast<unsigned char>(P[N - 1])) << 16 | (kOnes * 'a') << 24;
    }
    if (!(HoldsControl(W) | Holds(W, ',') | Holds(W, ';') | Holds(W, '\\'))) return N;
  }
  while (I < N) {
    while (I + 8 <= N) {
      uint64_t W;
      std::memcpy(&W, P + I, 8);
      if (HoldsControl(W) | Holds(W, ',') | Holds(W, ';') | Holds(W, '\\')) break;
      I += 8;
    }
    if (I + 8 > N && N >= 8) {
      // The tail as the text's last eight bytes (a candidate among those
      // before I only has the bytes looked at one by one).
      uint64_t W;
      std::memcpy(&W, P + N - 8, 8);
      if (!(HoldsControl(W) | Holds(W, ',') | Holds(W, ';') | Holds(W, '\\'))) return N;
    }
    // The word with a candidate (a TAB is one too), or the tail, byte by byte.
    const std::size_t End = std::min(N, I + 8);
    for (; I < End; ++I) {
      const unsigned char r = static_cast<unsigned char>(P[I]);
      if ((r < 32 && r != '\t') || r == ',' || r == ';' || r == '\\') return I;
    }
  }
  return N;
}

/// The 8-bit escaping of VGetEscapeString, appended to R.
void AppendEscaped8(AnsiString& R, std::string_view Str) {
  for (std::size_t i = 0; i < Str.size(); ++i) {
    // Runs of characters that stay as they are are copied at once.
    const std::size_t Run = PlainRun8(Str, i);
    if (Run > i) {
      R.append(Str.substr(i, Run - i));
      i = Run;
      if (i >= Str.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(Str[i]);
    if (c == '\r') {
      if (i + 1 < Str.size() && Str[i + 1] == '\n') {
        R += "\\n";
        ++i;
      }
    } else if (c == '\n') {
      R += "\\n";
    } else if (c == ',' || c == ';' || c == '\\') {
      R += '\\';
      R += static_cast<char>(c);
    } else if (c < 32 && c != '\t') {
      R += ' ';
    } else {
      R += static_cast<char>(c);
    }
  }
}

/// The 7-bit escaping of one part, appended to R: with QP the part as
/// quoted-printable (MimeUnit::EncodeQuoted(Part, false, false, false))
/// whose '\' and ';' get a '\'; without, '\' and ';' get a '\' and
/// controls other than TAB, LF, CR become blanks.
void AppendEscaped7(AnsiString& R, std::string_view Part, bool QP) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < Part.size();) {
    // Runs of characters that stay as they are are copied at once (eight
    // bytes at a time where none of them can end the run).
    std::size_t Run = i;
    for (; Run + 8 <= Part.size(); Run += 8) {
      uint64_t W;
      std::memcpy(&W, Part.data() + Run, 8);
      uint64_t Stop = HoldsControl(W) | Holds(W, '\\') | Holds(W, ';');
      if (QP) Stop |= (W & kHigh) | Holds(W, '=') | Holds(W, '?');
      if (Stop) break;
    }
    while (Run < Part.size()) {
      const unsigned char r = static_cast<unsigned char>(Part[Run]);
      if (r == '\\' || r == ';') break;
      if (QP ? (r < 32 || r > 127 || r == '=' || r == '?')
             : (r < 32 && r != '\t' && r != '\n' && r != '\r'))
        break;
      ++Run;
    }
    R.append(Part.substr(i, Run - i));
    if (Run >= Part.size()) break;
    const unsigned char c = static_cast<unsigned char>(Part[Run]);
    if (c == '\\') {
      R += "\\\\";
    } else if (c == ';') {
      R += "\\;";
    } else if (QP) {
      R += '=';
      R += kHex[c >> 4];
      R += kHex[c & 15];
    } else {
      R += ' ';
    }
    i = Run + 1;
  }
}

/// Whether the 7-bit form writes the parts of Whole quoted-printable.
bool SevenBitQuoted(std::string_view Whole) {
  return HasHighByte(Whole) || Whole.find('\n') != std::string_view::npos;
}

/// True when the 7-bit escaping gives Str as it stands: no byte it
/// escapes or encodes; of a parameter value (Attribute) no quote either,
/// nor a ':', ',' or '=' that would quote it.
bool SevenBitAsItStands(std::string_view Str, bool Attribute) {
  // Eight bytes at a time where none of them can be one (a TAB makes the
  // bytes be looked at one by one).
  std::size_t I = 0;
  for (; I + 8 <= Str.size(); I += 8) {
    uint64_t W;
    std::memcpy(&W, Str.data() + I, 8);
    uint64_t Candidates = (W & kHigh) | HoldsControl(W) | Holds(W, '\\') | Holds(W, ';');
    if (Attribute) Candidates |= Holds(W, ':') | Holds(W, ',') | Holds(W, '"') | Holds(W, '=');
    if (Candidates) break;
  }
  for (const char c : Str.substr(I)) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 128 || (b < 32 && b != '\t') || c == '\\' || c == ';') return false;
    if (Attribute && (c == ':' || c == ',' || c == '"' || c == '=')) return false;
  }
  return true;
}

/// What the 7-bit form makes of a text value: High, a byte above 127
/// (CHARSET=UTF-8); High or LF, a line feed: quoted-printable; AsItStands,
/// written as it stands (SevenBitAsItStands(Str, false)).
struct TSevenBitText {
  bool High = false, LF = false, AsItStands = true;
};

/// TSevenBitText of Str in one pass (eight bytes at a time where none of
/// them matters).
TSevenBitText ScanSevenBit(std::string_view Str) {
  TSevenBitText R;
  const char* const P = Str.data();
  const std::size_t N = Str.size();
  std::size_t I = 0;
  while (I < N) {
    for (; I + 8 <= N; I += 8) {
      uint64_t W;
      std::memcpy(&W, P + I, 8);
      if ((W & kHigh) | HoldsControl(W) | Holds(W, '\\') | Holds(W, ';')) break;
    }
    // The word with a candidate (a TAB is one too), or the tail, byte by byte.
    const std::size_t End = std::min(N, I + 8);
    for (; I < End; ++I) {
      const auto b = static_cast<unsigned char>(P[I]);
      if (b >= 128) {
        R.High = true;
        R.AsItStands = false;
      } else if (b == '\n') {
        R.LF = true;
        R.AsItStands = false;
      } else if ((b < 32 && b != '\t') || b == '\\' || b == ';') {
        R.AsItStands = false;
      }
    }
    if (R.High && R.LF) break;  // nothing more to learn
  }
  return R;
}

/// VGetEscapeAttribute appended to R.
void AppendEscapedAttribute(AnsiString& R, std::string_view Str, TVersitFormat Format) {
  if (Format != vf8bit) {
    if (SevenBitAsItStands(Str, true))
      R += Str;
    else
      R += VGetEscapeAttribute(Str, Format);
    return;
  }
  AnsiString Unquoted;
  std::string_view T = Str;
  if (Str.find('"') != std::string_view::npos) {
    Unquoted.reserve(Str.size());
    for (char c : Str)
      if (c != '"') Unquoted += c;
    T = Unquoted;
  }
  // Quotes are written as they are, so the quoted text escapes as its parts.
  // (An '=' is quoted too: unquoted, a reader ends the value at it; and so
  // is a blank or a control at either end, which the reader trims off a
  // bare value: a control is written as a blank.)
  auto Trimmed = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  const bool Quote =
      std::any_of(T.begin(), T.end(), [](char c) { return c == ':' || c == ';' || c == ',' || c == '='; }) ||
      (!T.empty() && (Trimmed(T.front()) || Trimmed(T.back())));
  if (Quote) R += '"';
  AppendEscaped8(R, T);
  if (Quote) R += '"';
}

/// Text cut into physical lines before kFoldLength bytes, never inside a
/// UTF-8 sequence, appended to Line.
void AppendFolded(AnsiString& Line, std::string_view Text) {
  Line.reserve(Line.size() + Text.size() + Text.size() / kFoldLength * 3 + 3);
  std::size_t P = 0;
  while (P < Text.size()) {
    std::size_t End = std::min(P + kFoldLength, Text.size());
    if (End < Text.size()) {
      std::size_t Cut = End;
      while (Cut > P && (static_cast<unsigned char>(Text[Cut]) & 0xC0) == 0x80) --Cut;
      if (Cut > P) End = Cut;
    }
    if (P > 0) Line += "\r\n ";
    Line.append(Text.substr(P, End - P));
    P = End;
  }
}

/// AppendFolded of Line's text from From on, done in place: the cuts are
/// found first, then each piece is moved once to its place behind the
/// line breaks before it. False (Line untouched) when the text would take
/// more physical lines than the cuts kept here.
bool FoldInPlace(AnsiString& Line, std::size_t From) {
  constexpr std::size_t kMaxLines = 64;
  std::size_t Ends[kMaxLines];
  std::size_t Lines = 0;
  const std::size_t N = Line.size();
  for (std::size_t P = From; P < N; P = Ends[Lines++]) {
    if (Lines == kMaxLines) return false;
    std::size_t End = std::min(P + kFoldLength, N);
    if (End < N) {
      std::size_t Cut = End;
      while (Cut > P && (static_cast<unsigned char>(Line[Cut]) & 0xC0) == 0x80) --Cut;
      if (Cut > P) End = Cut;
    }
    Ends[Lines] = End;
  }
  if (Lines < 2) return true;
  Line.resize(N + 3 * (Lines - 1));
  // From the last piece back, so that no piece is overwritten before it moved.
  char* const D = Line.data();
  for (std::size_t I = Lines - 1; I > 0; --I) {
    const std::size_t Start = Ends[I - 1], Shift = 3 * I;
    std::memmove(D + Start + Shift, D + Start, Ends[I] - Start);
    std::memcpy(D + Start + Shift - 3, "\r\n ", 3);
  }
  return true;
}

/// Appends Name as a parameter name that the reader takes back as the same
/// name, as far as one can be written: the reader keeps a backslash and the
/// byte it escapes in the name as they stand (a ';', ':' or '"' after it
/// neither ends nor quotes anything), so such pairs are written unchanged; a
/// '"', ':' or ';' that no backslash escapes would end or quote the name and
/// gets one (left out, it could leave another name that means something:
/// ENCODING"=B would come back as ENCODING=B); an '=' is left out, escaped
/// or not, with its backslash (any '=' ends the name). A usual name holds
/// none of them and is appended at once; other bytes stay, the reader takes
/// them into a name as they are.
/// Answers whether the name ends in a backslash that escapes nothing of its
/// own: the '=' written after it still ends the name (a ';' or ':' would
/// not).
bool AppendParamName(AnsiString& Line, std::string_view Name) {
  static constexpr std::array<bool, 256> Special = [] {
    std::array<bool, 256> D{};
    for (const unsigned char C : {'"', ':', ';', '=', '\\'}) D[C] = true;
    return D;
  }();
  bool Any = false;
  for (const char C : Name) Any |= Special[static_cast<unsigned char>(C)];
  if (!Any) {
    Line += Name;
    return false;
  }
  for (std::size_t I = 0; I < Name.size(); ++I) {
    const char C = Name[I];
    if (C == '\\') {
      if (I + 1 == Name.size()) {
        Line += C;
        return true;
      }
      if (Name[++I] == '=') continue;
      Line += C;
      Line += Name[I];
    } else if (C == '=') {
      continue;
    } else {
      if (Special[static_cast<unsigned char>(C)]) Line += '\\';
      Line += C;
    }
  }
  return false;
}

}  // namespace

AnsiString TVersitParser::GetVersitItem(TVersitItem& Item) {
  AnsiString Line;
  TVersitParser::AppendVersitItem(Line, Item);
  return Line;
}

void TVersitParser::AppendVersitItem(AnsiString& Line, TVersitItem& Item) {
  // The item's value when it is written as it stands (vePlain, or 7-bit
  // text that needs no escape); other text is escaped straight into the
  // line. Either is cut into physical lines when the line is built.
  AnsiString Body;
  std::string_view Text;
  const bool Escape8 = Data.Format == vf8bit;
  bool AsItStands = false, QP = false;
  switch (Item.Encoding) {
    case veNone:
    case veQuoted:
      if (!Escape8) {
        // (CheckFormatAttributes(Item, {}), from the same pass over the value.)
        const TSevenBitText T = ScanSevenBit(Item.Value);
        AsItStands = T.AsItStands;
        QP = T.High || T.LF;
        if (Data.Format == vf7bit) {
          if (T.High) AddAttribute(Item, "CHARSET", "UTF-8", veNone, true);
          if (QP) AddAttribute(Item, "ENCODING", "QUOTED-PRINTABLE", veNone, true);
        }
      }
      break;
    case veBase64:
      // Set rather than appended, so that writing twice does not repeat them.
      AddAttribute(Item, "ENCODING", "B", veNone, true);
      AddAttribute(Item, "VALUE", "BINARY", veNone, true);
      break;
    case vePlain:
      Text = Item.Value;
      break;
  }
  Line += Item.Name;
  for (const TVersitAttribute& A : Item.Attributes) {
    Line += ';';
    // (A name ending in a backslash is written with its '=', even for an
    // empty value: the separator after it would be escaped.)
    const bool EndsInBackslash = AppendParamName(Line, A.Name);
    if (!A.Value.empty() || EndsInBackslash) {
      Line += '=';
      if (Item.Encoding != veBase64 && std::string_view(A.Name) == "CHARSET")
        Line += "UTF-8";  // text values are held, and so written, in UTF-8
      else if (A.Encoding == veBase64 || A.Encoding == vePlain)
        Line += A.Value;
      else
        AppendEscapedAttribute(Line, A.Value, Data.Format);
    }
  }
  Line += ':';
  switch (Item.Encoding) {
    case veNone:
    case veQuoted:
      if (!AsItStands) {
        // Escaped straight into the line (and cut when it is long).
        const std::size_t From = Line.size();
        if (Escape8)
          AppendEscaped8(Line, Item.Value);
        else
          AppendEscaped7(Line, Item.Value, QP);
        if (Line.size() - From > kFoldLength && !FoldInPlace(Line, From)) {
          Body.assign(Line, From, AnsiString::npos);
          Line.resize(From);
          AppendFolded(Line, Body);
        }
      } else if (Item.Value.size() > kFoldLength) {
        AppendFolded(Line, Item.Value);
      } else {
        Line += Item.Value;
      }
      break;
    case veBase64: {
      // Encoded straight into the line, one physical line of
      // kBase64LineLength characters (whole groups of three bytes, so the
      // lines join to the encoding of the whole value) at a time.
      constexpr std::size_t kLineBytes = kBase64LineLength / 4 * 3;
      // The lines go on after two blanks (the vCard 2.1 form), in vCard
      // 3.0 and later after the one blank of a fold: a second blank would
      // stay in the value.
      const bool OneBlank = rtl::SameText(Data.ObjectType, "VCARD") &&
                            VVersionAtLeast(VTrimView(Data.Version), "3.0");
      const std::string_view Fold = OneBlank ? "\r\n " : "\r\n  ";
      const std::string_view Bytes = Item.Value;
      const std::size_t Encoded = (Bytes.size() + 2) / 3 * 4;
      const std::size_t Lines = (Encoded + kBase64LineLength - 1) / kBase64LineLength;
      Line.reserve(Line.size() + Encoded + (Lines > 0 ? (Lines - 1) * Fold.size() : 0));
      // (Each line is encoded on the stack and appended: the text is not
      // filled with zeros first.)
      char Out[kBase64LineLength + 4];
      for (std::size_t From = 0; From < Bytes.size(); From += kLineBytes) {
        if (From > 0) Line.append(Fold);
        Line.append(Out, Base64::Base64EncodeTo(Bytes.substr(From, kLineBytes), Out));
      }
      break;
    }
    case vePlain:
      Line += Text;
      break;
  }
}

namespace {

char UpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

/// FNV-1a of S with bit 5 of every byte cleared: the same for every letter
/// case of a name (and for a few other pairs of bytes, which the comparison
/// of the keys tells apart).
uint32_t KeyHash(std::string_view S) {
  uint32_t H = 2166136261u;
  for (char c : S) {
    H ^= static_cast<unsigned char>(c) & 0xDFu;
    H *= 16777619u;
  }
  return H;
}

/// Name in upper case equals Key (which is upper case).
bool IsKeyOf(std::string_view Name, std::string_view Key) {
  if (Name.size() != Key.size()) return false;
  for (std::size_t i = 0; i < Name.size(); ++i)
    if (UpperASCII(Name[i]) != Key[i]) return false;
  return true;
}

}  // namespace

void TVersitParser::BuildPropertyHash() {
  if (PropertyHashed) return;
  const std::size_t N = Data.Items.size();
  FKeys.resize(N);
  // Mostly empty, so that the many lookups of names a block does not hold
  // end at once.
  std::size_t Size = 64;
  while (Size < N * 4) Size <<= 1;
  FTable.assign(Size, -1);
  const std::size_t Mask = Size - 1;
  for (std::size_t i = 0; i < N; ++i) {
    TKeyEntry& E = FKeys[i];
    const std::string_view Bare = VBareName(Data.Items[i].Name);
    E.Key.assign(Bare.data(), Bare.size());
    for (char& c : E.Key) c = UpperASCII(c);
    E.Hash = KeyHash(E.Key);
    E.Prev = -1;
    std::size_t Slot = E.Hash & Mask;
    for (; FTable[Slot] >= 0; Slot = (Slot + 1) & Mask) {
      const TKeyEntry& O = FKeys[static_cast<std::size_t>(FTable[Slot])];
      if (O.Hash == E.Hash && O.Key == E.Key) {
        E.Prev = FTable[Slot];
        break;
      }
    }
    FTable[Slot] = static_cast<int>(i);
  }
  PropertyHashed = true;
}

int TVersitParser::LastOfKey(std::string_view Name) {
  BuildPropertyHash();
  const uint32_t H = KeyHash(Name);
  const std::size_t Mask = FTable.size() - 1;
  for (std::size_t Slot = H & Mask; FTable[Slot] >= 0; Slot = (Slot + 1) & Mask) {
    const TKeyEntry& E = FKeys[static_cast<std::size_t>(FTable[Slot])];
    if (E.Hash == H && IsKeyOf(Name, E.Key)) return FTable[Slot];
  }
  return -1;
}

TVersitItem* TVersitParser::FindItem(std::string_view Name, int* StartFrom,
                                     std::string_view MD5Match, bool LastItem) {
  const int Last = LastOfKey(Name);
  if (Last < 0) return nullptr;
  if (StartFrom || LastItem) {
    int From = StartFrom ? std::max(*StartFrom, 0) : 0;
    TVersitItem* Found = nullptr;
    for (std::size_t i = static_cast<std::size_t>(From); i < Data.Items.size(); ++i) {
      if (VBareName(Data.Items[i].Name) != Name) continue;
      Found = &Data.Items[i];
      if (StartFrom) *StartFrom = static_cast<int>(i) + 1;
      if (!LastItem) break;
    }
    return Found;
  }
  if (!MD5Match.empty()) {
    AnsiString Key = Upper(Name);
    auto M = PropertyMD5Hash.find(Key);
    const int Before = FKeys[static_cast<std::size_t>(Last)].Prev;
    if (M == PropertyMD5Hash.end() && (Before < 0 || FKeys[static_cast<std::size_t>(Before)].Prev < 0)) {
      // One or two items of the name: their digests are compared at once
      // (the last one whose value has the digest, as the table would give).
      for (int i = Last; i >= 0; i = FKeys[static_cast<std::size_t>(i)].Prev)
        if (VersitMD5(Data.Items[static_cast<std::size_t>(i)].Value) == MD5Match)
          return &Data.Items[static_cast<std::size_t>(i)];
      return nullptr;
    }
    if (M == PropertyMD5Hash.end()) {
      std::vector<int> Chain;
      for (int i = Last; i >= 0; i = FKeys[static_cast<std::size_t>(i)].Prev) Chain.push_back(i);
      std::unordered_map<std::string, int> Inner;
      for (auto It = Chain.rbegin(); It != Chain.rend(); ++It) Inner[VersitMD5(Data.Items[*It].Value)] = *It;
      M = PropertyMD5Hash.emplace(std::move(Key), std::move(Inner)).first;
    }
    auto F = M->second.find(AnsiString(MD5Match));
    return F == M->second.end() ? nullptr : &Data.Items[F->second];
  }
  return &Data.Items[static_cast<std::size_t>(Last)];
}

void TVersitParser::FindItems(std::string_view Name, ObjectCollection::TObjectCollection& List) {
  for (TVersitItem* Item : FindItems(Name)) List.Add(reinterpret_cast<rtl::TObject*>(Item));
}

std::vector<TVersitItem*> TVersitParser::FindItems(std::string_view Name) {
  std::vector<TVersitItem*> R;
  for (int i = LastOfKey(Name); i >= 0; i = FKeys[static_cast<std::size_t>(i)].Prev) R.push_back(&Data.Items[i]);
  std::reverse(R.begin(), R.end());
  return R;
}

AnsiString TVersitParser::GetItemValue(std::string_view Name, bool Plain, TVersitItem** pItem) {
  TVersitItem* Item = FindItem(Name);
  if (pItem) *pItem = Item;
  if (!Item) return {};
  return Plain ? Item->PlainText() : Item->Value;
}

bool TVersitParser::RemoveItem(int Idx) {
  if (Idx < 0 || static_cast<std::size_t>(Idx) >= Data.Items.size()) return false;
  Data.Items.erase(Data.Items.begin() + Idx);
  InvalidatePropertyHash();
  return true;
}

// ---- Escaping and item helpers -------------------------------------------------

void VEscapeString(AnsiString& Str, TVersitFormat Format) { Str = VGetEscapeString(Str, Format); }

void VAppendEscapeString(AnsiString& Out, std::string_view Str) { AppendEscaped8(Out, Str); }

AnsiString VGetEscapeString(std::string_view Str, TVersitFormat Format) {
  AnsiString R;
  if (Format == vf8bit) {
    R.reserve(Str.size() + 8);
    AppendEscaped8(R, Str);
    return R;
  }
  return VGetEscapePart(Str, Str, Format);
}

void VAppendEscapePart(AnsiString& Out, std::string_view Part, std::string_view Whole, TVersitFormat Format) {
  if (Format == vf8bit)
    AppendEscaped8(Out, Part);
  else
    AppendEscaped7(Out, Part, SevenBitQuoted(Whole));
}

AnsiString VGetEscapePart(std::string_view Part, std::string_view Whole, TVersitFormat Format) {
  AnsiString R;
  R.reserve(Part.size() + 8);
  VAppendEscapePart(R, Part, Whole, Format);
  return R;
}

void VEscapedString(AnsiString& Str) {
  std::size_t k = Str.find('\\');
  if (k == AnsiString::npos || Str.size() < 2) return;
  // Read from the start, one escape at a time, so that an escaped
  // backslash never pairs with the escape that follows it ("\\\n" is a
  // backslash and a line break). Done in place: the text never grows (an
  // escape of two bytes gives at most two).
  char* const D = Str.data();
  const std::size_t N = Str.size();
  std::size_t W = k;  // bytes before the first backslash stay where they are
  while (k < N) {
    if (D[k] != '\\') {
      // A run up to the next backslash, moved at once.
      const void* Next = std::memchr(D + k, '\\', N - k);
      const std::size_t End = Next ? static_cast<std::size_t>(static_cast<const char*>(Next) - D) : N;
      std::memmove(D + W, D + k, End - k);
      W += End - k;
      k = End;
      continue;
    }
    if (k + 1 == N) {  // a final backslash stays
      D[W++] = '\\';
      break;
    }
    const char Next = D[k + 1];
    k += 2;
    if (Next == 'n' || Next == 'N') {
      D[W++] = '\r';
      D[W++] = '\n';
    } else {
      D[W++] = Next;  // "\\" gives one backslash; before anything else it is dropped
    }
  }
  Str.resize(W);
}

AnsiString VGetEscapeAttribute(std::string_view Str, TVersitFormat Format) {
  AnsiString T;
  T.reserve(Str.size() + 2);
  for (char c : Str)
    if (c != '"') T += c;
  if (T.find_first_of(":;,=") != AnsiString::npos) T = "\"" + T + "\"";
  return VGetEscapeString(T, Format);
}

AnsiString VGetAttrValue(const TVersitAttribute& Attr) {
  return Attr.Value.empty() ? Attr.Name : Attr.Value;
}

std::string_view VBareNameAfterDot(std::string_view Name, std::size_t Dot) {
  if (Dot >= Name.size()) return Name;  // (no dot there: nothing to take off)
  std::string_view After = Sub(Name, Dot + 1);
  return VTrimView(Sub(After, 0, After.find('.')));
}

AnsiString VNameWithoutGroup(std::string_view Name) { return AnsiString(VBareName(Name)); }

bool VVersionAtLeast(std::string_view Version, std::string_view Required) {
  // The usual versions ("2.1", "3.0", "4.0") are their digits.
  auto Digits = [](std::string_view V) {
    return V.size() == 3 && V[0] >= '0' && V[0] <= '9' && V[1] == '.' && V[2] >= '0' && V[2] <= '9';
  };
  if (Digits(Version) && Digits(Required))
    return Version[0] != Required[0] ? Version[0] > Required[0] : Version[2] >= Required[2];
  struct TAnswer {
    std::string Version, Required;
    bool AtLeast = false;
  };
  constexpr std::size_t kAnswers = 8;
  thread_local TAnswer Answers[kAnswers];
  thread_local std::size_t Used = 0, Next = 0;
  for (std::size_t i = 0; i < Used; ++i)
    if (Answers[i].Version == Version && Answers[i].Required == Required) return Answers[i].AtLeast;
  const bool AtLeast = SystemUnit::CompareVersion(Version, Required);
  // Only short texts are kept (a version is a few characters).
  if (Version.size() <= 32 && Required.size() <= 32) {
    TAnswer& A = Answers[Next];
    A.Version.assign(Version.data(), Version.size());
    A.Required.assign(Required.data(), Required.size());
    A.AtLeast = AtLeast;
    Next = (Next + 1) % kAnswers;
    if (Used < kAnswers) ++Used;
  }
  return AtLeast;
}

void VGetNameGroup(const TVersitItem* Item, AnsiString& Name) {
  Name = Item ? VNameWithoutGroup(Item->Name) : AnsiString();
}

AnsiString VGetAttribute(const TVersitItem& Item, std::string_view Name) {
  for (const TVersitAttribute& A : Item.Attributes)
    if (A.Name == Name) return A.Value;
  return {};
}

void VersitGetListItem(std::string_view Str, int Index, const TVersitItem* Item, AnsiString& Result) {
  Result.clear();
  if (Index < 0) return;
  int Component = 0;
  bool Escape = false;
  std::size_t From = 0;
  bool Found = false;
  std::size_t i = 0;
  for (; i < Str.size(); ++i) {
    char c = Str[i];
    if (c == '\\') {
      Escape = !Escape;
    } else {
      if (c == ';' && !Escape) {
        if (Component == Index) {
          Found = true;
          break;
        }
        ++Component;
        From = i + 1;
      }
      Escape = false;
    }
  }
  if (!Found && Component != Index) return;
  if (i == From) return;
  Result.assign(Str.data() + From, i - From);
  TVersitEncoding Enc = Item ? Item->Encoding : veNone;
  switch (Enc) {
    case veNone:
      VEscapedString(Result);
      break;
    case veQuoted:
      VEscapedString(Result);
      Result = DecodeQuotedValue(Result);
      break;
    case veBase64:
      Result = Base64::Base64Decode(Result, false);
      break;
    case vePlain:
      break;
  }
  // The parts of a structured value are text, also when they came
  // Base64-encoded.
  std::string_view Charset;
  if (Item)
    for (const TVersitAttribute& A : Item->Attributes)
      if (A.Name == "CHARSET") {
        Charset = A.Value;  // the first of the name, as VGetAttribute gives it
        break;
      }
  ConvertCharset(Result, Charset);
}

AnsiString VersitGetListItem(std::string_view Str, int Index, const TVersitItem* Item) {
  AnsiString R;
  VersitGetListItem(Str, Index, Item, R);
  return R;
}

void VersitGetListItems(std::string_view Str, const TVersitItem* Item, AnsiString* const* Results,
                        std::size_t Count) {
  if (Count == 0) return;
  // The text of each component found in one scan (as VersitGetListItem
  // finds it for its index), then decoded as it decodes one. A part without
  // escapes is its text as it stands (quoted-printable is decoded in its own
  // room), and ASCII text needs no conversion in the usual charsets.
  std::string_view Charset;
  if (Item)
    for (const TVersitAttribute& A : Item->Attributes)
      if (A.Name == "CHARSET") {
        Charset = A.Value;  // the first of the name, as VGetAttribute gives it
        break;
      }
  const TPartCharset Kind = PartCharset(Charset);
  const TVersitEncoding Enc = Item ? Item->Encoding : veNone;
  std::size_t Component = 0, From = 0;
  bool Backslash = false;  // the part holds a backslash
  // Bits: the bytes of the part ORed together (a byte above ASCII sets its
  // high bit), gathered by the scan, so that the part is not read again.
  auto Take = [&](std::size_t To, uint64_t Bits) {
    AnsiString& Result = *Results[Component];
    if (To == From) {
      Result.clear();
      return;
    }
    const std::string_view Raw = Str.substr(From, To - From);
    if (Enc == vePlain || (!Backslash && Enc == veNone)) {
      Result.assign(Raw.data(), Raw.size());
      if (Kind == TPartCharset::Other || (Bits & kHigh) != 0) ConvertPart(Result, Charset, Kind);
      return;
    }
    Result.assign(Raw.data(), Raw.size());
    switch (Enc) {
      case veNone:
        VEscapedString(Result);
        break;
      case veQuoted:
        VEscapedString(Result);
        DecodeQuotedInPlace(Result);
        break;
      case veBase64:
        Result = Base64::Base64Decode(Result, false);
        break;
      case vePlain:
        break;
    }
    ConvertPart(Result, Charset, Kind);
  };
  // A backslash escapes the byte after it (a ';' there does not split, and
  // "\\" is one escaped backslash). Eight bytes are looked at at a time
  // where neither byte is among them.
  const char* const S = Str.data();
  const std::size_t N = Str.size();
  uint64_t Bits = 0;
  std::size_t i = 0;
  while (i < N) {
    if (i + 8 <= N) {
      uint64_t W;
      std::memcpy(&W, S + i, 8);
      const uint64_t Stop = Holds(W, ';') | Holds(W, '\\');
      if (Stop == 0) {
        Bits |= W;
        i += 8;
        continue;
      }
      // The first byte flagged is one of the two (a false flag is only
      // ever above a true one); the bytes before it are the part's.
      const unsigned K = static_cast<unsigned>(__builtin_ctzll(Stop)) / 8;
      Bits |= W & ((uint64_t(1) << (8 * K)) - 1);
      i += K;
    }
    const char c = S[i];
    if (c == '\\') {
      Backslash = true;
      if (i + 1 < N) Bits |= static_cast<unsigned char>(S[i + 1]);
      i += 2;
      continue;
    }
    if (c == ';') {
      Take(i, Bits);
      if (++Component == Count) return;
      From = i + 1;
      Backslash = false;
      Bits = 0;
    } else {
      Bits |= static_cast<unsigned char>(c);
    }
    ++i;
  }
  Take(N, Bits);
  for (++Component; Component < Count; ++Component) Results[Component]->clear();
}

void VersitMD5To(std::string_view Value, char (&Hex)[32]) {
  // The digests of short values are asked for again and again (a kept
  // parameter's property when it is read and when it is put back): the
  // last few are remembered per thread.
  constexpr std::size_t kShort = 64, kRemembered = 8;
  // The digest of the whole value in one pass (StrMD5 feeds three bytes at
  // a time; the digest is the same).
  auto Digest = [](std::string_view V, char* Out) {
    uint8_t Raw[16];
    MD5Unit::MD5Digest(V, Raw);
    // Lower-case hex (Numbers::HexStr's form).
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t I = 0; I < 16; ++I) {
      Out[2 * I] = kHex[Raw[I] >> 4];
      Out[2 * I + 1] = kHex[Raw[I] & 0xF];
    }
  };
  if (Value.size() > kShort) {
    Digest(Value, Hex);
    return;
  }
  struct TDigest {
    std::string Value;
    char MD5[32];
  };
  thread_local TDigest Digests[kRemembered];
  thread_local std::size_t Used = 0, Next = 0;
  for (std::size_t i = 0; i < Used; ++i)
    if (Digests[i].Value == Value) {
      std::memcpy(Hex, Digests[i].MD5, sizeof Hex);
      return;
    }
  Digest(Value, Hex);
  TDigest& D = Digests[Next];
  D.Value.assign(Value.data(), Value.size());
  std::memcpy(D.MD5, Hex, sizeof Hex);
  Next = (Next + 1) % kRemembered;
  if (Used < kRemembered) ++Used;
}

AnsiString VersitMD5(std::string_view Value) {
  char Hex[32];
  VersitMD5To(Value, Hex);
  return AnsiString(Hex, sizeof Hex);
}

AnsiString VDecodeQuotedValue(std::string_view Encoded) {
  // (Through the decoding in place the parser uses, so that the two agree.)
  AnsiString R(Encoded);
  DecodeQuotedInPlace(R);
  return R;
}

void VConvertCharset(AnsiString& Value, std::string_view Charset) { ConvertCharset(Value, Charset); }

// ---- Dates ---------------------------------------------------------------------

bool IsDateDefined(double Date) { return Date != 0; }

bool IsAllDayTime(double Time) { return std::trunc(Time) < 0; }

bool IsTimeDefined(int32_t EventTime) { return EventTime >= 0; }

bool IsDateTimeRelative(double Time) { return std::fabs(Time) <= 3650; }

double VSetDate(std::string_view Str, TVersitDateType Type_, TvTimeFormat* pTimeFormat,
                const TvTimeZone* pTimeZone) {
  if (Str.empty()) return 0;
  if (Type_ == vdtDuration) {
    char First = Str[0];
    if (First != '+' && First != '-' && First != 'P')
      return VSetDate(Str, vdtDateTime, pTimeFormat, nullptr);
    uint16_t Days = 0, Hours = 0, Minutes = 0, Seconds = 0;
    uint64_t Run = 0;
    bool InRun = false;
    for (char c : Str) {
      if (c >= '0' && c <= '9') {
        Run = std::min<uint64_t>(Run * 10 + static_cast<uint64_t>(c - '0'), 0xFFFFFFFFu);
        InRun = true;
        continue;
      }
      if (InRun) {
        uint16_t N = static_cast<uint16_t>(Run);
        switch (c) {
          case 'D': Days = static_cast<uint16_t>(Days + N); break;
          case 'W': Days = static_cast<uint16_t>(Days + 7 * N); break;
          case 'H': Hours = N; break;
          case 'M': Minutes = N; break;
          case 'S': Seconds = N; break;
          default: break;
        }
      }
      Run = 0;
      InRun = false;
    }
    double R = Days + Hours / 24.0 + Minutes / 1440.0 + Seconds / 86400.0;
    return First == '-' ? -R : R;
  }
  // The text without '-' (and, with a time, ':'): on the stack for the
  // usual short texts.
  char Short[64];
  AnsiString Long;
  char* D = Short;
  if (Str.size() > sizeof Short) {
    Long.resize(Str.size());
    D = Long.data();
  }
  std::size_t Length = 0;
  for (char c : Str)
    if (c != '-' && (Type_ == vdtDate || c != ':')) D[Length++] = c;
  const std::string_view S(D, Length);
  double DatePart;
  if (!ReadDate8(S, DatePart)) return 0;
  if (Type_ == vdtDate) return DatePart;
  std::size_t T = S.find('T');
  if (T == std::string_view::npos) {
    if (pTimeFormat) *pTimeFormat = tfFloating;
    return -DatePart;
  }
  std::string_view Rest = S.substr(T + 1);
  auto Field = [&](std::size_t From) {
    return From < Rest.size() ? Rest.substr(From, std::min<std::size_t>(2, Rest.size() - From))
                              : std::string_view();
  };
  double TimePart;
  if (!rtl::TryEncodeTime(FieldNumber(Field(0)), FieldNumber(Field(2)), FieldNumber(Field(4)), 0,
                          TimePart))
    return DatePart;
  double V = DatePart + TimePart;
  bool UTC = Rest.find('Z') != std::string_view::npos;
  if (UTC)
    V = UTCToLocal(V);
  else if (pTimeZone && !pTimeZone->Observances.empty())
    V = UTCToLocal(VZoneLocalToUTC(*pTimeZone, V));
  else if (pTimeZone)
    V -= VGetTimeZoneDifference(V, *pTimeZone, false);
  if (pTimeFormat) *pTimeFormat = pTimeZone ? tfTZ : UTC ? tfUTC : tfFloating;
  return V;
}

double VSetCardDate(std::string_view Str, bool& NoYear) {
  NoYear = false;
  Str = VTrimView(Str);
  if (Str.size() >= 6 && Str.substr(0, 2) == "--" && Str[2] != '-') {
    // --MMDD or --MM-DD, perhaps followed by a time.
    AnsiString Digits;
    for (char C : Str.substr(2)) {
      if (C == 'T' || C == 't') break;
      if (C != '-') Digits += C;
    }
    if (Digits.size() != 4) return 0;
    double D;
    if (!rtl::TryEncodeDate(kVersitNoYearDate, FieldNumber(std::string_view(Digits).substr(0, 2)),
                            FieldNumber(std::string_view(Digits).substr(2, 2)), D))
      return 0;
    NoYear = true;
    return D;
  }
  double D = VSetDate(Str, vdtDate);
  // The year that clients (and this system's store) write for "no year".
  NoYear = D != 0 && Str.size() >= 5 && Str.substr(0, 4) == "1604" &&
           (Str[4] == '-' || (Str[4] >= '0' && Str[4] <= '9'));
  return D;
}

AnsiString VGetCardDate(double Date, bool NoYear) {
  if (Date == 0) return {};
  if (!NoYear) return FormatDate8(std::fabs(Date));
  int Y, M, D;
  rtl::DecodeDate(std::fabs(Date), Y, M, D);
  return "--" + TwoDigits(M) + TwoDigits(D);
}

double VCardDateToStored(double Date, bool NoYear) {
  if (Date == 0 || !NoYear) return Date;
  int Y, M, D;
  rtl::DecodeDate(std::fabs(Date), Y, M, D);
  double R;
  return rtl::TryEncodeDate(kVersitNoYearStored, M, D, R) ? R : Date;
}

double VCardDateFromStored(double Stored, bool& NoYear) {
  NoYear = false;
  if (Stored == 0) return 0;
  int Y, M, D;
  rtl::DecodeDate(Stored, Y, M, D);
  double R;
  if (Y != kVersitNoYearStored || !rtl::TryEncodeDate(kVersitNoYearDate, M, D, R)) return Stored;
  NoYear = true;
  return R;
}

double VLocalToUTC(double Local) { return LocalToUTC(Local); }

double VUTCToLocal(double UTC) { return UTCToLocal(UTC); }

bool VZoneTimeReadsBack(const TvTimeZone& TimeZone, double Local) {
  if (TimeZone.Observances.empty()) return true;  // (a zone of two rules has its own reckoning)
  const double U = LocalToUTC(Local);
  return std::fabs(VZoneLocalToUTC(TimeZone, U + VZoneOffsetAtUTC(TimeZone, U)) - U) < 0.5 / 86400;
}

AnsiString VGetDate(double FD, TVersitDateType Type_, TvTimeFormat TimeFormat,
                    const TvTimeZone* pTimeZone, std::string_view VersitName, TVersitParser* Versit,
                    TVersitItem** pItem, std::string_view DateTimeFormat) {
  if (pItem) *pItem = nullptr;
  if (FD == 0 && Type_ != vdtDuration) return {};
  AnsiString Text;
  const char* ValueParam = nullptr;
  if (Type_ == vdtDuration && !IsDateTimeRelative(FD)) {
    Type_ = vdtDateTime;
    TimeFormat = tfUTC;
    pTimeZone = nullptr;
    ValueParam = "DATE-TIME";
  }
  if (Type_ == vdtDate) {
    Text = FormatDate8(FD);
  } else if (Type_ == vdtDateTime) {
    if (FD < 0) {
      Text = FormatDate8(FD);
      ValueParam = "DATE";
    } else if (TimeFormat == tfTZ && pTimeZone && !pTimeZone->Observances.empty()) {
      const double U = LocalToUTC(FD);
      Text = FormatDateTime15(U + VZoneOffsetAtUTC(*pTimeZone, U));
    } else if (TimeFormat == tfTZ && pTimeZone) {
      Text = FormatDateTime15(FD + VGetTimeZoneDifference(FD, *pTimeZone, false));
    } else if (TimeFormat == tfUTC) {
      double U = LocalToUTC(FD);
      Text = DateTimeFormat.empty() ? FormatDateTime15(U) + "Z"
                                    : StringUnit::AnsiFormatDateTime(DateTimeFormat, U);
    } else {
      Text = FormatDateTime15(FD);
    }
  } else {
    int64_t Days;
    int H, M, S;
    SplitDateTime(FD, Days, H, M, S);
    Text = "P";
    if (Days > 0) Text += std::to_string(Days) + "D";
    if (H || M || S) {
      Text += "T";
      if (H) Text += std::to_string(H) + "H";
      if (M) Text += std::to_string(M) + "M";
      if (S) Text += std::to_string(S) + "S";
    }
    if (Text == "P") Text += "T0M";
    if (FD < 0) Text = "-" + Text;
    ValueParam = "DURATION";
  }
  if (!VersitName.empty() && Versit) {
    TVersitItem* Item = Versit->AddItem(VersitName, Text, veNone);
    if (Item && ValueParam) Versit->AddAttribute(*Item, "VALUE", ValueParam);
    if (pItem) *pItem = Item;
  }
  return Text;
}

int VTypeStringIndex(const char* const* Arr, int High, std::string_view Item, bool& Found) {
  for (int i = 0; i <= High; ++i) {
    if (rtl::SameText(Arr[i], Item)) {
      Found = true;
      return i;
    }
  }
  Found = false;
  return 0;
}

TVersitItem* VCardGetName(TvCardName& Name, TVersitParser* Versit) {
  if (!Versit) return nullptr;
  TVersitFormat F = Versit->Data.Format;
  const bool V4 = IsVersion4(Versit);
  // The parts together decide the 7-bit encoding of each (the 8-bit form
  // escapes each part by itself): whether they hold a byte above 127 or a
  // line feed, which a one-byte text then says of itself (for the parts
  // joined, which need not be built).
  std::string_view Whole;
  if (F != vf8bit) {
    const AnsiString* const All[] = {&Name.FamilyName, &Name.GivenName, &Name.AddName, &Name.PrefixName,
                                     &Name.SuffixName};
    bool High = false, LF = false, Any = false;
    for (const AnsiString* S : All) {
      High = High || HasHighByte(*S);
      LF = LF || S->find('\n') != AnsiString::npos;
      Any = Any || !S->empty();
    }
    Whole = High ? "\x80" : LF ? "\n" : Any ? " " : "";
  }
  AnsiString V;
  // (Room for the parts and their separators and a few escapes.)
  V.reserve(Name.FamilyName.size() + Name.GivenName.size() + Name.AddName.size() + Name.PrefixName.size() +
            Name.SuffixName.size() + 16);
  auto Part = [&](std::string_view S) {
    if (!S.empty()) VAppendEscapePart(V, S, Whole, F);
  };
  auto E = [&](const AnsiString& S) {
    if (!V4 || S.find(',') == AnsiString::npos) {
      Part(S);
      return;
    }
    // In version 4.0 a component is a list: a ',' in a name part separates
    // names (two additional names, as the given-name list of the older
    // four-component form had them) and is written as a separator.
    std::size_t From = 0;
    for (;;) {
      std::size_t Comma = S.find(',', From);
      Part(std::string_view(S).substr(From, Comma == AnsiString::npos ? AnsiString::npos : Comma - From));
      if (Comma == AnsiString::npos) break;
      V += ',';
      From = Comma + 1;
    }
  };
  // family;given;additional;prefix;suffix in every version.
  E(Name.FamilyName);
  V += ';';
  E(Name.GivenName);
  V += ';';
  E(Name.AddName);
  V += ';';
  E(Name.PrefixName);
  V += ';';
  E(Name.SuffixName);
  // (Added with a stand-in value, then given the text without a copy: it
  // is never empty.)
  TVersitItem* Item = Versit->AddItem("N", ";", vePlain);
  if (Item) {
    Item->Value = std::move(V);
    Versit->CheckFormatAttributes(*Item, Whole);
  }
  return Item;
}

int VersitComponentCount(std::string_view Raw) {
  int Count = 1;
  bool Escaped = false;
  for (char C : Raw) {
    if (Escaped)
      Escaped = false;
    else if (C == '\\')
      Escaped = true;
    else if (C == ';')
      ++Count;
  }
  return Count;
}

TvCardName VCardSetName(std::string_view Value, const TVersitItem* Item, TVersitParser* Versit) {
  TvCardName N;
  if (IsVersion4(Versit) && VersitComponentCount(Value) < 5) {
    // The four-component form older texts of version 4.0 hold:
    // family;given,additional;prefix;suffix.
    N.FamilyName = VersitGetListItem(Value, 0, Item);
    // Every further given name (after the first comma) is an additional
    // name. The comma is looked for in the raw text: an escaped one ("\,")
    // belongs to the name.
    TVersitItem Raw;
    Raw.Encoding = vePlain;
    const AnsiString Given = VersitGetListItem(Value, 1, &Raw);
    std::size_t Comma = AnsiString::npos;
    for (std::size_t i = 0; i < Given.size(); ++i) {
      if (Given[i] == '\\') {
        ++i;
      } else if (Given[i] == ',') {
        Comma = i;
        break;
      }
    }
    N.GivenName = rtl::Trim(VersitGetListItem(std::string_view(Given).substr(0, Comma), 0, Item));
    if (Comma != AnsiString::npos)
      N.AddName = rtl::Trim(VersitGetListItem(std::string_view(Given).substr(Comma + 1), 0, Item));
    N.PrefixName = VersitGetListItem(Value, 2, Item);
    N.SuffixName = VersitGetListItem(Value, 3, Item);
  } else {
    AnsiString* const Parts[] = {&N.FamilyName, &N.GivenName, &N.AddName, &N.PrefixName, &N.SuffixName};
    VersitGetListItems(Value, Item, Parts, std::size(Parts));
  }
  return N;
}

TVersitItem* VCategoriesGet(std::string_view Categories, TVersitParser* Versit, char Separator) {
  if (!Versit || Categories.empty()) return nullptr;
  StringUnit::TAnsiStringArray Parts;
  StringUnit::CreateStringArray(Categories, ',', Parts, true);
  AnsiString V;
  for (const AnsiString& P : Parts) {
    if (!V.empty()) V += Separator;
    VAppendEscapePart(V, P, Categories, Versit->Data.Format);
  }
  TVersitItem* Item = Versit->AddItem("CATEGORIES", V, vePlain);
  if (Item) Versit->CheckFormatAttributes(*Item, Categories);
  return Item;
}

TVersitAttribute* AddXAttribute(TVersitAttributeList& X, std::string_view Name,
                                std::string_view Value, std::string_view PropName,
                                std::string_view PropMD5, TVersitEncoding Encoding) {
  // A list without room holds no entry the texts could view: it gets its
  // room first, and the entry is built in it.
  if (X.capacity() == 0) X.reserve(4);
  if (X.size() == X.capacity()) {
    // The list grows (from four, then doubling): the texts may view an
    // entry of it, so the new one is built before it moves.
    TVersitAttribute A;
    A.Name = AnsiString(Name);
    A.Value = AnsiString(Value);
    A.PropName = AnsiString(PropName);
    A.PropMD5 = AnsiString(PropMD5);
    A.Encoding = Encoding;
    X.reserve(std::max<std::size_t>(4, X.size() * 2));
    X.push_back(std::move(A));
    return &X.back();
  }
  TVersitAttribute& A = X.emplace_back();
  A.Name.assign(Name.data(), Name.size());
  A.Value.assign(Value.data(), Value.size());
  A.PropName.assign(PropName.data(), PropName.size());
  A.PropMD5.assign(PropMD5.data(), PropMD5.size());
  A.Encoding = Encoding;
  return &A;
}

}  // namespace VersitTypes
