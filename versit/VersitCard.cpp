#include "versit/VersitCard.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "Components/Lib/Base64.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitLentLists.h"

namespace VersitTypes {

const char* const VAddressType[8] = {"", "DOM", "INTL", "POSTAL", "PARCEL", "HOME", "WORK", "PREF"};
const char* const VURLType[3] = {"", "HOME", "WORK"};
const char* const VPhoneType[20] = {"",        "PREF",       "WORK",    "HOME",       "VOICE",
                                    "FAX",     "MSG",        "CELL",    "PAGER",      "BBS",
                                    "MODEM",   "CAR",        "ISDN",    "VIDEO",      "PCS",
                                    "X-RADIO", "X-HEARING",  "X-TELEX", "X-CALLBACK", "X-ASSISTANT"};
const char* const VEmailType[13] = {"INTERNET", "AOL",     "AppleLink",  "ATTMail",  "CIS",
                                    "eWorld",   "IBMMail", "MCIMail",    "POWERSHARE", "PRODIGY",
                                    "TLX",      "X400",    "PREF"};
const char* const VIMType[6] = {"PERSONAL", "BUSINESS", "HOME", "WORK", "MOBILE", "PREF"};
const char* const VKindType[3] = {"individual", "group", "org"};

}  // namespace VersitTypes

namespace VersitUnit {

using namespace VersitTypes;

namespace {

/// S without leading and trailing bytes <= 32 (as rtl::Trim, as a view).
std::string_view Trimmed(std::string_view S) {
  std::size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= 32) ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= 32) --E;
  return S.substr(B, E - B);
}

/// Calls Part with each part of S split at Delimiter, trimmed, empty ones
/// left out (views into S).
template <class TPart>
void ForEachTrimmed(std::string_view S, char Delimiter, TPart&& Part) {
  std::size_t Start = 0;
  while (Start <= S.size()) {
    std::size_t End = S.find(Delimiter, Start);
    if (End == std::string_view::npos) End = S.size();
    const std::string_view P = Trimmed(S.substr(Start, End - Start));
    if (!P.empty()) Part(P);
    Start = End + 1;
  }
}

/// Field = Value; an empty value only empties the field (no call into the
/// string's general replacing, most fields of a card are empty).
inline void SetField(AnsiString& Field, std::string_view Value) {
  if (Value.empty())
    Field.clear();
  else
    Field.assign(Value.data(), Value.size());
}

/// The value of the item's first parameter named Name (VGetAttribute as a view).
std::string_view AttributeView(const TVersitItem& Item, std::string_view Name) {
  for (const TVersitAttribute& A : Item.Attributes)
    if (A.Name == Name) return A.Value;
  return {};
}

/// The parameter's value, or its name when the value is empty (VGetAttrValue as a view).
std::string_view AttrValue(const TVersitAttribute& A) { return A.Value.empty() ? A.Name : A.Value; }

/// rtl::SameText (ASCII letters without regard to case), inline: type
/// words are compared with every name of a table.
inline bool SameWord(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t I = 0; I < A.size(); ++I) {
    char X = A[I], Y = B[I];
    if (X >= 'a' && X <= 'z') X = static_cast<char>(X - 32);
    if (Y >= 'a' && Y <= 'z') Y = static_cast<char>(Y - 32);
    if (X != Y) return false;
  }
  return true;
}

/// Sets the flags of Types whose names appear in the item's type
/// parameters: the values of TYPE parameters and bare parameters (the
/// vCard 2.1 form TEL;HOME;VOICE), each split at ','. The values of other
/// parameters (CN, LABEL, CHARSET) are names and texts, not types.
/// The slot of a type word's first byte among a table's first letters:
/// 0-25 for a letter (in any case), 26 for anything else.
inline std::size_t FirstSlot(std::string_view Word) {
  const char C = Word.empty() ? '\0' : Word[0];
  if (C >= 'a' && C <= 'z') return static_cast<std::size_t>(C - 'a');
  if (C >= 'A' && C <= 'Z') return static_cast<std::size_t>(C - 'A');
  return 26;
}

template <std::size_t N>
void ReadTypes(const TVersitItem& Item, std::array<bool, N>& Types, const char* const* Table) {
  static_assert(N <= 32, "the names of a table are one bit each");
  // The names of the table (one per size among this module's tables) as
  // views, their lengths known, and by first letter the names that start
  // with it: a word is compared (as VTypeStringIndex compares) with those
  // only, in the table's order.
  struct TIndex {
    std::array<std::string_view, N> Names;
    std::array<uint32_t, 27> ByFirst{};
  };
  static const char* const* const Known = Table;
  static const TIndex Index = [&] {
    TIndex X;
    for (std::size_t I = 0; I < N; ++I) {
      X.Names[I] = Table[I];
      X.ByFirst[FirstSlot(X.Names[I])] |= uint32_t(1) << I;
    }
    return X;
  }();
  for (const TVersitAttribute& A : Item.Attributes) {
    if (!A.Value.empty() && std::string_view(A.Name) != "TYPE") continue;
    ForEachTrimmed(AttrValue(A), ',', [&](std::string_view Part) {
      if (Table != Known) {
        bool Found = false;
        const int I = VTypeStringIndex(Table, static_cast<int>(N) - 1, Part, Found);
        if (Found) Types[I] = true;
        return;
      }
      for (uint32_t M = Index.ByFirst[FirstSlot(Part)]; M != 0; M &= M - 1) {
        const int I = std::countr_zero(M);
        if (SameWord(Index.Names[I], Part)) {
          Types[I] = true;
          break;
        }
      }
    });
  }
}

/// True when Value starts with a URI scheme ("http:", "data:", "tel:").
/// Base64 text never holds a ':', so it is never taken for a URI.
bool HasURIScheme(std::string_view Value) {
  std::size_t I = 0;
  while (I < Value.size() && I < 32) {
    const char C = Value[I];
    const bool Letter = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z');
    if (Letter || (I > 0 && ((C >= '0' && C <= '9') || C == '+' || C == '-' || C == '.'))) {
      ++I;
      continue;
    }
    return C == ':' && I > 0;
  }
  return false;
}

/// True when the item's value is a reference (VALUE=URI or VALUE=URL, or a
/// value that starts with a URI scheme).
bool IsReference(const TVersitItem& Item) {
  const AnsiString V = VGetAttribute(Item, "VALUE");
  return SameWord(V, "URI") || SameWord(V, "URL") || HasURIScheme(Item.Value);
}

/// Decodes a "data:" URI whose payload is base64; false for anything else.
bool DecodeDataURI(std::string_view Value, AnsiString& Bytes, AnsiString& MediaType) {
  if (Value.size() < 5 || !SameWord(Value.substr(0, 5), "data:")) return false;
  const std::size_t Comma = Value.find(',');
  if (Comma == std::string_view::npos) return false;
  const std::string_view Header = Value.substr(5, Comma - 5);
  const std::size_t Semi = Header.rfind(';');
  if (Semi == std::string_view::npos || !SameWord(Header.substr(Semi + 1), "base64"))
    return false;
  MediaType = AnsiString(Header.substr(0, Header.find(';')));
  Bytes = Base64::Base64Decode(Value.substr(Comma + 1));
  return true;
}

/// A bare BASE64 (or B) parameter: the vCard 2.1 form without ENCODING=.
bool HasBareBase64(const TVersitItem& Item) {
  for (const TVersitAttribute& A : Item.Attributes)
    if (A.Value.empty() && (A.Name == "BASE64" || A.Name == "B")) return true;
  return false;
}

/// A parameter value with the caret escapes of vCard 4.0 undone (^n line
/// end, ^' quote, ^^ caret).
AnsiString CaretDecoded(std::string_view V) {
  AnsiString R;
  for (std::size_t I = 0; I < V.size(); ++I) {
    if (V[I] == '^' && I + 1 < V.size()) {
      const char N = V[I + 1];
      if (N == 'n' || N == 'N') {
        R += "\r\n";
        ++I;
        continue;
      }
      if (N == '\'' || N == '^') {
        R += N == '^' ? '^' : '"';
        ++I;
        continue;
      }
    }
    R += V[I];
  }
  return R;
}

/// Web-address types by position, for versions below 4.0.
constexpr TVersitURL kURLByPosition[2] = {vuHOME, vuWORK};
/// The type word of a web address of neither kind where, below 4.0, its
/// position would give it one.
constexpr std::string_view kURLOtherType = "X-OTHER";

/// True when the item has Word among its type words (bare or TYPE=), in
/// any letter case.
bool HasTypeWord(const TVersitItem& Item, std::string_view Word) {
  for (const TVersitAttribute& A : Item.Attributes) {
    if (!A.Value.empty() && A.Name != "TYPE") continue;
    bool Found = false;
    ForEachTrimmed(AttrValue(A), ',', [&](std::string_view Part) { Found = Found || SameWord(Part, Word); });
    if (Found) return true;
  }
  return false;
}

/// The names the fields of a card are read from (upper case, as the
/// lookups give them).
constexpr std::string_view kFieldNames[] = {
    "CATEGORIES", "FN",          "MAILER",        "X-MAILER",      "GEO",          "SORT-STRING",
    "X-SORT-STRING", "NOTE",     "FBURL",         "UID",           "X-MS-ASSISTANT", "X-MS-MANAGER",
    "X-MS-SPOUSE", "NICKNAME",   "OFFICE",        "X-OFFICE",      "TITLE",        "ROLE",
    "N",          "SEX",         "X-WAB-GENDER",  "CLASS",         "X-CLASS",      "KIND",
    "X-KIND",     "BDAY",        "ANNIVERSARY",   "X-ANNIVERSARY", "DTSTAMP",      "X-DTSTAMP",
    "CREATED",    "X-CREATED",   "REV",           "LAST-MODIFIED", "ORG",          "X-ALT-NOTE",
    "KEY",        "PHOTO",       "LOGO"};

/// The names whose every item the fields are read from, in their order.
enum TListName : uint8_t { lnEMAIL, lnIMPP, lnTEL, lnLABEL, lnADR, lnATTACH, lnMEMBER, lnXMEMBER, lnURL, lnCount };
constexpr std::string_view kListNames[lnCount] = {"EMAIL", "IMPP",   "TEL",      "LABEL", "ADR",
                                                   "ATTACH", "MEMBER", "X-MEMBER", "URL"};

constexpr std::size_t kNamesCount = std::size(kFieldNames) + lnCount;

/// The name of place I among the fields' names followed by the lists'.
constexpr std::string_view NameAt(std::size_t I) {
  return I < std::size(kFieldNames) ? kFieldNames[I] : kListNames[I - std::size(kFieldNames)];
}

constexpr std::size_t kLongestName = [] {
  std::size_t R = 0;
  for (std::size_t I = 0; I < kNamesCount; ++I) R = std::max(R, NameAt(I).size());
  return R;
}();
static_assert(kLongestName <= 16, "a name is compared as two words");

/// The place of Name in kFieldNames (for names written in the code).
consteval int FieldAt(std::string_view Name) {
  for (std::size_t I = 0; I < std::size(kFieldNames); ++I)
    if (kFieldNames[I] == Name) return static_cast<int>(I);
  throw "not a name of kFieldNames";
}

/// The L (1 to 8) bytes at P as a word, the first byte lowest, the bytes
/// past them 0 (the bytes read in a few loads, overlapping where L is not
/// a power of two).
inline uint64_t WordOf(const char* P, std::size_t L) {
  if (L >= 4) {
    uint32_t Low, High;
    std::memcpy(&Low, P, 4);
    std::memcpy(&High, P + L - 4, 4);
    return Low | uint64_t(High) << (8 * (L - 4));
  }
  auto Byte = [&](std::size_t I) { return uint64_t(static_cast<unsigned char>(P[I])) << (8 * I); };
  return Byte(0) | Byte(L / 2) | Byte(L - 1);
}

/// W with each byte a-z in upper case (every other byte as it is).
inline uint64_t UpperWord(uint64_t W) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // Each byte's low seven bits plus 0x80 - 'a' and 0x80 - 'z' - 1: the high
  // bit says "at least 'a'" and "beyond 'z'" (no carry leaves a byte).
  const uint64_t Low7 = W & ~kHigh;
  const uint64_t FromA = Low7 + kOnes * (0x80 - 'a'), BeyondZ = Low7 + kOnes * (0x80 - 'z' - 1);
  const uint64_t Lower = FromA & ~BeyondZ & ~W & kHigh;
  return W ^ (Lower >> 2);  // (0x80 >> 2 is the case bit 0x20)
}

/// The place of Name among kFieldNames and then kListNames (a list's place
/// is std::size(kFieldNames) + its TListName), -1 for none; compared
/// without regard to case.
int NameIndex(std::string_view Name) {
  // The places by name length, so that a name is compared with the few of
  // its length only, each as two words of its bytes padded with zeros.
  struct TByLength {
    std::array<uint8_t, kLongestName + 2> From{};
    std::array<uint8_t, kNamesCount> Order{};
    std::array<std::array<uint64_t, 2>, kNamesCount> Words{};
  };
  static const TByLength ByLength = [] {
    TByLength B;
    std::size_t K = 0;
    for (std::size_t L = 0; L <= kLongestName; ++L) {
      B.From[L] = static_cast<uint8_t>(K);
      for (std::size_t I = 0; I < kNamesCount; ++I)
        if (NameAt(I).size() == L) B.Order[K++] = static_cast<uint8_t>(I);
    }
    B.From[kLongestName + 1] = static_cast<uint8_t>(K);
    for (std::size_t I = 0; I < kNamesCount; ++I) {
      char Padded[16] = {};
      std::memcpy(Padded, NameAt(I).data(), NameAt(I).size());
      std::memcpy(B.Words[I].data(), Padded, 16);
    }
    return B;
  }();
  const std::size_t L = Name.size();
  if (L == 0 || L > kLongestName) return -1;
  // The name's bytes as two words read from the name (not written to the
  // stack first: a word read back from bytes just stored waits for them).
  const char* const P = Name.data();
  uint64_t W0, W1 = 0;
  if (L <= 8) {
    W0 = WordOf(P, L);
  } else {
    std::memcpy(&W0, P, 8);
    W1 = WordOf(P + 8, L - 8);
  }
  W0 = UpperWord(W0);
  W1 = UpperWord(W1);
  for (std::size_t K = ByLength.From[L]; K < ByLength.From[L + 1]; ++K) {
    const std::size_t I = ByLength.Order[K];
    if (((ByLength.Words[I][0] ^ W0) | (ByLength.Words[I][1] ^ W1)) == 0) return static_cast<int>(I);
  }
  return -1;
}

/// The last item of each name of kFieldNames, found by a walk over the
/// items; a place is read only once its bit in Seen is set (the array is
/// not filled first). The item and the value (a view of the item's) of a
/// name are asked for by its place, found when the code is compiled (the
/// lookups are put inline: the reading asks for every field).
struct TLastItems {
  static_assert(std::size(kFieldNames) <= 64, "a name's place is one bit");
  std::array<const TVersitItem*, std::size(kFieldNames)> Items;
  uint64_t Seen = 0;

  void Set(std::size_t At, const TVersitItem* Item) {
    Items[At] = Item;
    Seen |= uint64_t(1) << At;
  }
  [[gnu::always_inline]] TVersitItem* At(int I) const {
    const std::size_t P = static_cast<std::size_t>(I);
    return (Seen >> P & 1) != 0 ? const_cast<TVersitItem*>(Items[P]) : nullptr;
  }
  [[gnu::always_inline]] std::string_view Value(int I) const {
    const TVersitItem* Item = At(I);
    return Item ? std::string_view(Item->Value) : std::string_view();
  }
  /// A property that one version lacks comes as an extension property of
  /// the same name (X) in cards written in that version.
  [[gnu::always_inline]] std::string_view ValueOrX(int I, int X) const {
    if (const TVersitItem* Item = At(I)) return Item->Value;
    return Value(X);
  }
};

/// The items of each list name, found by a parse, lent from the thread's
/// spare for the parse.
struct TNameLists {
  std::array<std::vector<TVersitItem*>, lnCount> Lists;
  template <class F>
  void ForEach(F&& Do) {
    for (std::vector<TVersitItem*>& L : Lists) Do(L);
  }
};

}  // namespace

TvCard::TvCard() {
  static const std::vector<AnsiString> Related = [] {
    std::vector<AnsiString> R;
    ForEachTrimmed(kVCardRelatedProperties, ';', [&](std::string_view Name) { R.emplace_back(Name); });
    return R;
  }();
  X_Related.insert(X_Related.end(), Related.begin(), Related.end());
  Data.DefaultFormatVersion = "3.0";
  // (The fields start as TvCard::ClearVersit(false) leaves them, and the
  // bases' constructors have cleared their part.)
}

void TvCard::ClearVersit(bool DataOnly) {
  TXVersitParser::ClearVersit(DataOnly);
  if (DataOnly) return;
  UID.clear();
  Class_ = vcPublic;
  Kind = vkIndividual;
  Sex = 0;
  FN.clear();
  Mailer.clear();
  Geo.clear();
  Note.clear();
  AltNote.clear();
  FBURL.clear();
  Key.clear();
  URL.clear();
  AssistantName.clear();
  ManagerName.clear();
  SpouseName.clear();
  NickName.clear();
  OfficeLocation.clear();
  SortString.clear();
  Created = Modified = DTStamp = 0;
  Name = {};
  BDay = Anniversary = 0;
  BDayNoYear = AnniversaryNoYear = false;
  Org = {};
  Photo = {};
  Address.clear();
  Phone.clear();
  Email.clear();
  IM.clear();
  Attachments.clear();
}

std::string_view TvCard::SingleField(std::string_view Bare) const {
  const int I = NameIndex(Bare);
  if (I < 0 || static_cast<std::size_t>(I) >= std::size(kFieldNames)) return {};
  // An extension name read in place of a name of its own (X-OFFICE for
  // OFFICE) is that name's field; the version's form may write the one as
  // the other.
  const std::string_view Name = kFieldNames[I];
  if (Name.starts_with("X-")) {
    const int Plain = NameIndex(Name.substr(2));
    if (Plain >= 0 && static_cast<std::size_t>(Plain) < std::size(kFieldNames)) return kFieldNames[Plain];
  }
  return Name;
}

void TvCard::SetVersionKeys() {
  // (Compared first: the names seldom change from one call to the next.)
  const bool V4 = VVersionAtLeast(Data.Version, "4.0");
  const std::string_view KindName = V4 ? std::string_view("KIND") : std::string_view("X-KIND");
  const std::string_view MemberName = V4 ? std::string_view("MEMBER") : std::string_view("X-MEMBER");
  if (std::string_view(_VKind) != KindName) _VKind.assign(KindName.data(), KindName.size());
  if (std::string_view(_VMember) != MemberName) _VMember.assign(MemberName.data(), MemberName.size());
}

void TvCard::ReadBase64Texts() {
  // A text property may come Base64-encoded; its bytes are text like any
  // other value's, so what is not UTF-8 is read in the system code page.
  // Every other property (PHOTO, KEY, SOUND, SOURCE, X- properties, ...)
  // may hold any bytes and keeps them.
  static constexpr std::string_view TextProperties[] = {
      "ADR",  "CATEGORIES", "EMAIL", "FN",  "LABEL", "MAILER", "N",   "NICKNAME",
      "NOTE", "ORG",        "ROLE",  "SORT-STRING", "TEL", "TITLE", "UID", "URL"};
  for (TVersitItem& Item : Data.Items) {
    if (Item.Encoding != veBase64 || Item.Value.empty()) continue;
    // (The bare name the fields are read by: ".ROLE." is a ROLE too.)
    const AnsiString Bare = rtl::UpperCase(VBareName(Item.Name));
    bool Text = false;
    for (std::string_view T : TextProperties) Text = Text || Bare == T;
    if (Text) StringUnit::UTF8OrAnsiProc(Item.Value);
  }
}

bool TvCard::SetVersit(std::string_view Obj, bool Embedded, bool SetPlain) {
  (void)SetPlain;  // raw values are always kept: the structured properties need them
  const bool Result = TXVersitParser::SetVersit(Obj, Embedded, true);
  SetVersionKeys();
  ReadBase64Texts();
  const bool V4 = std::string_view(_VKind) == "KIND";

  // The last item of each name the fields are read from, found in one walk
  // over the items (FindItem gives the last item of a name, its letter
  // case and group left out, as this does); the items do not change while
  // the fields are read.
  TLastItems Last;
  TLentLists<TNameLists, 256> Lent;
  std::vector<TVersitItem*>* const Lists = Lent.Lists().Lists.data();
  for (TVersitItem& Item : Data.Items) {
    const int I = NameIndex(VBareName(Item.Name));
    if (I < 0) continue;
    const std::size_t At = static_cast<std::size_t>(I);
    if (At < std::size(kFieldNames))
      Last.Set(At, &Item);
    else
      Lists[At - std::size(kFieldNames)].push_back(&Item);
  }
  SetField(Categories, Last.Value(FieldAt("CATEGORIES")));
  SetField(FN, Last.Value(FieldAt("FN")));
  SetField(Mailer, Last.ValueOrX(FieldAt("MAILER"), FieldAt("X-MAILER")));
  SetField(Geo, Last.Value(FieldAt("GEO")));
  SetField(SortString, Last.ValueOrX(FieldAt("SORT-STRING"), FieldAt("X-SORT-STRING")));
  SetField(Note, Last.Value(FieldAt("NOTE")));
  TVersitItem* Alt = Last.At(FieldAt("X-ALT-NOTE"));
  SetField(AltNote, Alt ? std::string_view(Alt->Value) : std::string_view());
  if (Alt && rtl::LowerCase(VGetAttribute(*Alt, "FMTTYPE")) != "text/html") AltNote.clear();
  ReadKey(Last.At(FieldAt("KEY")));
  SetField(FBURL, Last.Value(FieldAt("FBURL")));
  SetField(UID, Last.Value(FieldAt("UID")));
  SetField(AssistantName, Last.Value(FieldAt("X-MS-ASSISTANT")));
  SetField(ManagerName, Last.Value(FieldAt("X-MS-MANAGER")));
  SetField(SpouseName, Last.Value(FieldAt("X-MS-SPOUSE")));
  SetField(NickName, Last.Value(FieldAt("NICKNAME")));
  SetField(OfficeLocation, Last.ValueOrX(FieldAt("OFFICE"), FieldAt("X-OFFICE")));
  SetField(Org.Title, Last.Value(FieldAt("TITLE")));
  SetField(Org.Role, Last.Value(FieldAt("ROLE")));

  TVersitItem* NItem = Last.At(FieldAt("N"));
  const std::string_view NRaw = NItem ? std::string_view(NItem->PlainText()) : std::string_view();
  Name = VCardSetName(NRaw, NItem, this);

  URL.clear();
  URL.reserve(Lists[lnURL].size());
  int Position = 0;
  for (TVersitItem* Item : Lists[lnURL]) {
    TvCardURL& U = URL.emplace_back();
    U.URL = Item->Value;
    // A written type decides in every version (URL;WORK: and
    // URL;TYPE=work: of 2.1 and 3.0); below 4.0 an untyped address takes
    // its kind from its position among the untyped ones.
    ReadTypes(*Item, U.Types, VURLType);
    if (!V4 && !U.Types[vuHOME] && !U.Types[vuWORK]) {
      if (HasTypeWord(*Item, kURLOtherType)) {
        U.Types[vuNone] = true;  // written so that its position does not count
      } else {
        U.Types[Position < 2 ? kURLByPosition[Position] : vuNone] = true;
        ++Position;
      }
    }
  }

  TVersitItem* SexItem = Last.At(FieldAt("SEX"));
  const std::string_view SexText = SexItem ? std::string_view(SexItem->Value) : std::string_view();
  if (SexItem) {
    const int32_t N = Numbers::StrToNum(SexText);
    Sex = N > 0 ? static_cast<uint32_t>(N) : 0;
  } else {
    const int32_t N = Numbers::StrToNum(Last.Value(FieldAt("X-WAB-GENDER")));
    Sex = N == 0 ? 0 : N == 1 ? 2 : 1;
  }

  // (No name of the two tables is empty: most cards have neither value,
  // and an empty one is looked up in neither.)
  bool Found = false;
  const std::string_view ClassText = Last.ValueOrX(FieldAt("CLASS"), FieldAt("X-CLASS"));
  int Index = ClassText.empty() ? 0 : VTypeStringIndex(VClassType, vcConfidential, ClassText, Found);
  Class_ = Found ? static_cast<TVersitClass>(Index) : vcPublic;
  const std::string_view KindText = Last.Value(V4 ? FieldAt("KIND") : FieldAt("X-KIND"));
  Found = false;
  Index = KindText.empty() ? 0 : VTypeStringIndex(VKindType, vkOrg, KindText, Found);
  Kind = Found ? static_cast<TVersitKind>(Index) : vkIndividual;

  ReadPicture(Last.At(FieldAt("PHOTO")), "PHOTO", Photo);
  ReadPicture(Last.At(FieldAt("LOGO")), "LOGO", Org.Logo);

  BDay = VSetCardDate(Last.Value(FieldAt("BDAY")), BDayNoYear);
  Anniversary = VSetCardDate(Last.ValueOrX(FieldAt("ANNIVERSARY"), FieldAt("X-ANNIVERSARY")), AnniversaryNoYear);
  DTStamp = VSetDate(Last.ValueOrX(FieldAt("DTSTAMP"), FieldAt("X-DTSTAMP")), vdtDateTime);
  Created = VSetDate(Last.ValueOrX(FieldAt("CREATED"), FieldAt("X-CREATED")), vdtDateTime);
  Modified = VSetDate(Last.Value(FieldAt("REV")), vdtDateTime);
  if (Modified == 0) Modified = VSetDate(Last.Value(FieldAt("LAST-MODIFIED")), vdtDateTime);

  TVersitItem* OrgItem = Last.At(FieldAt("ORG"));
  const std::string_view OrgRaw = OrgItem ? std::string_view(OrgItem->PlainText()) : std::string_view();
  AnsiString* const OrgParts[] = {&Org.OrgName, &Org.OrgUnit, &Org.OrgOtherUnit};
  VersitGetListItems(OrgRaw, OrgItem, OrgParts, std::size(OrgParts));

  ReadLists(Lists);
  DropModelledKept();
  return Result;
}

void TvCard::ReadKey(TVersitItem* Item) {
  Key.clear();
  if (!Item || Item->Value.empty()) return;
  const AnsiString& Value = Item->Value;
  AnsiString MediaType;
  if (Item->Encoding == veBase64)
    Key = Value;
  else if (DecodeDataURI(Value, Key, MediaType))
    return;
  else if (HasBareBase64(*Item))
    Key = Base64::Base64Decode(Value);  // said to be base64: data, whatever it looks like
  else if (IsReference(*Item))
    KeepReference(*Item);
  else
    Key = Value;
}

void TvCard::KeepReference(const TVersitItem& Item) {
  // A reference is not the data itself: the property is kept as it stands
  // and written back unchanged (unless its field is filled with data).
  AddXAttribute(X, Item.Name, Item.Value, {}, {}, veNone);
  char MD5[32];
  VersitMD5To(Item.Value, MD5);
  for (const TVersitAttribute& A : Item.Attributes)
    if (A.Name.compare(0, 2, "X-") != 0)  // X- parameters are kept already
      AddXAttribute(X_Attributes, A.Name, A.Value, Item.Name, std::string_view(MD5, sizeof MD5), veNone);
}

void TvCard::ReadPicture(TVersitItem* Item, std::string_view PropName, TvCardPicture& Picture) {
  Picture = {};
  if (!Item || Item->Value.empty()) return;
  // (A bare BASE64 or B parameter says the value is base64 data, as the
  // writer takes it too, even where the text looks like a reference.)
  if (Item->Encoding != veBase64 && !HasBareBase64(*Item) && IsReference(*Item)) {
    AnsiString MediaType;
    if (DecodeDataURI(Item->Value, Picture.Data, MediaType)) {
      Picture.Type_ = MediaType;
      if (Picture.Type_.empty()) Picture.Type_ = VGetAttribute(*Item, "TYPE");
      if (Picture.Type_.empty()) Picture.Type_ = "image/jpeg";
    } else {
      KeepReference(*Item);
    }
    return;
  }
  Picture.Data = Item->Encoding == veBase64 ? Item->Value : Base64::Base64Decode(Item->Value);
  if (Picture.Data.empty()) {
    // A text that gives no bytes ("/" alone, a word of other letters) is
    // no picture: it is kept as it came, not dropped.
    KeepReference(*Item);
    return;
  }
  bool HasType = false;
  for (const TVersitAttribute& A : Item->Attributes) HasType = HasType || A.Name == "TYPE";
  Picture.Type_ = HasType ? VGetAttribute(*Item, "TYPE") : AnsiString("image/jpeg");
  // The type word of vCard 2.1 and 3.0 (JPEG) names its media type.
  if (const AnsiString M = VCardMediaType(PropName, Picture.Type_); !M.empty()) Picture.Type_ = M;
}

void TvCard::ReadLists(std::vector<TVersitItem*>* Lists) {
  Email.clear();
  const TListName Mail = Kind != vkGroup ? lnEMAIL : std::string_view(_VMember) == "MEMBER" ? lnMEMBER : lnXMEMBER;
  Email.reserve(Lists[Mail].size());
  const bool V4 = std::string_view(_VKind) == "KIND";
  for (TVersitItem* Item : Lists[Mail]) {
    TvCardEmail& E = Email.emplace_back();
    // The address as written: its local part is the owner's, and lookups
    // compare addresses without regard to case.
    const std::string_view Written = Item->Value;
    const bool MailTo = Written.size() >= 7 && SameWord(Written.substr(0, 7), "mailto:");
    SetField(E.Email, MailTo ? Written.substr(7) : Written);
    const std::string_view CN = AttributeView(*Item, "CN");
    if (V4)
      E.Name = CaretDecoded(CN);  // the parameter escapes of vCard 4.0
    else
      SetField(E.Name, CN);
    ReadTypes(*Item, E.Types, VEmailType);
    if (Item->Attributes.empty()) E.Types[veINTERNET] = true;
  }
  IM.clear();
  IM.reserve(Lists[lnIMPP].size());
  for (TVersitItem* Item : Lists[lnIMPP]) {
    TvCardIM& I = IM.emplace_back();
    I.IM = Item->Value;
    ReadTypes(*Item, I.Types, VIMType);
  }
  Phone.clear();
  Phone.reserve(Lists[lnTEL].size());
  for (TVersitItem* Item : Lists[lnTEL]) {
    TvCardPhone& P = Phone.emplace_back();
    P.Phone = Item->Value;
    ReadTypes(*Item, P.Types, VPhoneType);
  }
  Address.clear();
  const std::vector<TVersitItem*>& Labels = Lists[lnLABEL];
  std::size_t LabelIndex = 0;
  Address.reserve(Lists[lnADR].size());
  for (TVersitItem* Item : Lists[lnADR]) {
    TvCardAddress& A = Address.emplace_back();
    const AnsiString& Raw = Item->PlainText();
    AnsiString* const Parts[] = {&A.PostOffice, &A.Extended, &A.Street,    &A.Locality,
                                 &A.Region,     &A.PostalCode, &A.Country};
    VersitGetListItems(Raw, Item, Parts, std::size(Parts));
    ReadTypes(*Item, A.Types, VAddressType);
    if (LabelIndex < Labels.size()) A.Label_ = Labels[LabelIndex++]->Value;
    else A.Label_ = CaretDecoded(AttributeView(*Item, "LABEL"));  // the form of vCard 4.0
  }
  Attachments.clear();
  for (TVersitItem* Item : Lists[lnATTACH]) {
    TvAttachment A;
    VSetAttachment(*Item, A);
    Attachments.push_back(std::move(A));
  }
}

void TvCard::DropModelledKept() {
  // X- properties that fields model are written from the fields; a kept copy
  // would come back beside a changed field (or twice).
  auto Modelled = [&](const TVersitAttribute& E) {
    const std::string_view Bare = VBareName(E.Name);
    // Every name below is an extension name but the ones of the kind and
    // the members in vCard 4.0.
    if (Bare.size() < 2 || Bare[0] != 'X' || Bare[1] != '-')
      return Bare == _VKind || (Bare == _VMember && Kind == vkGroup);
    if (Bare == "X-WAB-GENDER") return true;
    // The extension form of a property that the field took (see SetVersit);
    // a date with a time keeps its own line, and so does a value the field
    // would write otherwise.
    if (Bare == "X-ANNIVERSARY")
      return Anniversary != 0 && !FindItem("ANNIVERSARY") && E.Value.find_first_of("Tt") == AnsiString::npos;
    if (Bare == "X-CREATED") return !FindItem("CREATED") && Created != 0;
    if (Bare == "X-DTSTAMP") return !FindItem("DTSTAMP") && DTStamp != 0;
    if (Bare == "X-MAILER") return !FindItem("MAILER") && E.Value == Mailer;
    if (Bare == "X-SORT-STRING") return !FindItem("SORT-STRING") && E.Value == SortString;
    if (Bare == "X-OFFICE") return !FindItem("OFFICE") && E.Value == OfficeLocation;
    if (Bare == "X-CLASS")
      return !FindItem("CLASS") && Class_ != vcPublic && SameWord(rtl::Trim(E.Value), VClassType[Class_]);
    if (Bare == "X-ALT-NOTE") return !AltNote.empty() && E.Value == AltNote;
    if (Bare == "X-MS-ASSISTANT") return E.Value == AssistantName;
    if (Bare == "X-MS-MANAGER") return E.Value == ManagerName;
    if (Bare == "X-MS-SPOUSE") return E.Value == SpouseName;
    if (Bare == _VKind) return true;
    if (Bare == _VMember) return Kind == vkGroup;
    return false;
  };
  std::erase_if(X, [&](const TVersitAttribute& E) {
    if (!Modelled(E)) return false;
    // The group of the property stays for the line the field writes.
    if (VBareName(E.Name).size() != E.Name.size())
      AddXAttribute(X_Attributes, kGroupEntryName, {}, E.Name, VersitMD5(E.Value), veNone);
    return true;
  });
}

AnsiString TvCard::GetVersit(bool Recreate) {
  if (Recreate) ClearVersit(true);
  const TWritingScope Scope(*this, Recreate);
  // A kept reference gives way to data filled into its field.
  std::erase_if(X, [&](const TVersitAttribute& E) {
    const std::string_view Bare = VBareName(E.Name);
    return (Bare == "PHOTO" && !Photo.Data.empty()) ||
           (Bare == "LOGO" && !Org.Logo.Data.empty()) || (Bare == "KEY" && !Key.empty());
  });
  GetItems();
  PutBackKept();
  if (Data.Format == vf8bit) {
    VCardItemsToVersion(Data.Items, Data.Version);
    InvalidatePropertyHash();
  }
  return TVersitParser::GetVersit(Recreate);
}

template <std::size_t N>
void TvCard::WriteTypes(TVersitItem& Item, const std::array<bool, N>& Types,
                        const char* const* Table) {
  // In the 8-bit form the types go into one TYPE parameter, joined by ','
  // (onto the one the item has, if any), in one step.
  AnsiString List;
  auto Write = [&](std::size_t I) {
    if (Table[I][0] == '\0') return;
    if (Data.Format == vf8bit) {
      if (!List.empty()) List += ',';
      List += Table[I];
    } else {
      AddAttribute(Item, Table[I], "");
    }
  };
  // The types that are set, in their order, found eight at a time (a bool
  // is a byte of 0 or 1): most are not.
  static_assert(sizeof(bool) == 1);
  auto WriteSet = [&](std::size_t From, uint64_t W) {
    if constexpr (std::endian::native == std::endian::big) W = __builtin_bswap64(W);
    for (; W != 0; W &= W - 1) Write(From + static_cast<std::size_t>(std::countr_zero(W)) / 8);
  };
  for (std::size_t From = 0; From + 8 <= N; From += 8) {
    uint64_t W;
    std::memcpy(&W, Types.data() + From, 8);
    WriteSet(From, W);
  }
  if constexpr (N % 8 != 0) {
    uint64_t W = 0;
    std::memcpy(&W, Types.data() + N / 8 * 8, N % 8);
    WriteSet(N / 8 * 8, W);
  }
  if (!List.empty()) AddAttribute(Item, "TYPE", List, vePlain, true, ",");
}

void TvCard::WritePicture(std::string_view PropName, TvCardPicture& Picture) {
  if (Picture.Data.empty()) return;
  TVersitItem* Item = AddItem(PropName, Picture.Data, veBase64);
  if (Item) AddAttribute(*Item, "TYPE", Picture.Type_);
}

void TvCard::GetItems() {
  const TVersitFormat F = Data.Format;
  Data.ObjectType = "VCARD";
  if (Data.Version.empty()) Data.Version = F == vf8bit ? "4.0" : "2.1";
  Data.ProdID = VersitProdID;
  SetVersionKeys();
  const bool V4 = _VKind == "KIND";

  if (Kind != vkIndividual && Kind <= vkOrg) AddItem(_VKind, VKindType[Kind]);
  VCategoriesGet(Categories, this);
  AddItem("FN", FN);
  if (!Name.FamilyName.empty() || !Name.GivenName.empty() || !Name.AddName.empty() ||
      !Name.PrefixName.empty() || !Name.SuffixName.empty())
    VCardGetName(Name, this);
  AddItem("MAILER", Mailer);
  AddItem("GEO", Geo);
  AddItem("SORT-STRING", SortString);
  AddItem("KEY", Key, veBase64);
  AddItem("NOTE", Note);
  if (!AltNote.empty()) {
    TVersitItem* Item = AddItem("X-ALT-NOTE", AltNote);
    if (Item) AddAttribute(*Item, "FMTTYPE", "text/html");
  }
  AddItem("FBURL", FBURL);
  AddItem("UID", UID);
  if (Class_ != vcPublic && Class_ <= vcConfidential) AddItem("CLASS", VClassType[Class_]);
  AddItem("X-MS-ASSISTANT", AssistantName);
  AddItem("X-MS-MANAGER", ManagerName);
  AddItem("X-MS-SPOUSE", SpouseName);
  AddItem("NICKNAME", NickName);
  AddItem("OFFICE", OfficeLocation);
  if (Sex != 0) {
    // vCard 4.0 has GENDER (M male, F female, O other); older versions
    // carry the address book's gender number.
    if (V4) AddItem("GENDER", Sex == 1 ? "M" : Sex == 2 ? "F" : "O");
    else AddItem("X-WAB-GENDER", Sex == 1 ? "2" : "1");
  }
  WritePicture("PHOTO", Photo);
  AddItem("BDAY", VGetCardDate(BDay, BDayNoYear));
  AddItem("ANNIVERSARY", VGetCardDate(Anniversary, AnniversaryNoYear));
  VGetDate(Created, vdtDateTime, tfUTC, nullptr, "CREATED", this);
  VGetDate(Modified, vdtDateTime, tfUTC, nullptr, "REV", this);
  if (DTStamp == 0) DTStamp = Modified;
  VGetDate(DTStamp, vdtDateTime, tfUTC, nullptr, "DTSTAMP", this);
  AddItem("TITLE", Org.Title);
  AddItem("ROLE", Org.Role);
  WritePicture("LOGO", Org.Logo);

  // The parts of a structured value share the line's encoding: in the
  // 7-bit form all of them together (Whole) decide it, the 8-bit form
  // escapes each by itself. Only whether they hold a byte above 127 or a
  // line feed matters, so Whole is a one-byte text that says the same of
  // itself, not the parts joined (some part is never empty).
  std::string_view Whole;
  AnsiString Value;
  auto Parts = [&](std::initializer_list<const AnsiString*> List) {
    Value.clear();
    if (F != vf8bit) {
      bool High = false, LF = false;
      for (const AnsiString* S : List) {
        High = High || std::any_of(S->begin(), S->end(), [](char C) { return C & 0x80; });
        LF = LF || S->find('\n') != AnsiString::npos;
      }
      Whole = High ? "\x80" : LF ? "\n" : " ";
    }
    std::size_t Size = List.size() + 16;  // (room for the separators and a few escapes)
    for (const AnsiString* S : List) Size += S->size();
    Value.reserve(Size);
    bool First = true;
    for (const AnsiString* S : List) {
      if (!First) Value += ';';
      First = false;
      if (!S->empty()) VAppendEscapePart(Value, *S, Whole, F);
    }
  };
  // The item of a structured value, added with a stand-in value and then
  // given Value's text without a copy (it is never empty).
  auto AddStructured = [&](std::string_view ItemName) {
    TVersitItem* Item = AddItem(ItemName, ";", vePlain);
    if (Item) Item->Value = std::move(Value);
    return Item;
  };
  if (!Org.OrgName.empty() || !Org.OrgUnit.empty()) {
    Parts({&Org.OrgName, &Org.OrgUnit, &Org.OrgOtherUnit});
    TVersitItem* Item = AddStructured("ORG");
    if (Item) CheckFormatAttributes(*Item, Whole);
  }

  for (TvCardAddress& A : Address) {
    if (A.Street.empty() && A.Locality.empty() && A.Region.empty() && A.PostalCode.empty() && A.Country.empty())
      continue;
    Parts({&A.PostOffice, &A.Extended, &A.Street, &A.Locality, &A.Region, &A.PostalCode, &A.Country});
    TVersitItem* Item = AddStructured("ADR");
    if (!Item) continue;
    CheckFormatAttributes(*Item, Whole);
    WriteTypes(*Item, A.Types, VAddressType);
    if (TVersitItem* Label = AddItem("LABEL", A.Label_)) WriteTypes(*Label, A.Types, VAddressType);
  }
  // Below 4.0 a reader gives a web address without a type the kind of its
  // place among those (the first home, the second work, any further one
  // neither): the kind is written where that place would not give it back,
  // a web address of neither kind with the type word "X-OTHER".
  int UntypedPlace = 0;
  for (TvCardURL& U : URL) {
    TVersitItem* Item = AddItem("URL", U.URL);
    if (!Item) continue;
    if (V4) {
      WriteTypes(*Item, U.Types, VURLType);
      continue;
    }
    const bool Home = U.Types[vuHOME], Work = U.Types[vuWORK];
    const TVersitURL ByPlace = UntypedPlace < 2 ? kURLByPosition[UntypedPlace] : vuNone;
    const bool PlaceGivesIt = Home != Work ? ByPlace != vuNone && U.Types[ByPlace] : !Home && ByPlace == vuNone;
    if (PlaceGivesIt) {
      ++UntypedPlace;
      continue;
    }
    WriteTypes(*Item, U.Types, VURLType);
    if (!Home && !Work) AddAttribute(*Item, "TYPE", kURLOtherType, vePlain, true, ",");
  }
  for (TvCardPhone& P : Phone)
    if (TVersitItem* Item = AddItem("TEL", P.Phone)) WriteTypes(*Item, P.Types, VPhoneType);
  for (TvCardEmail& M : Email) {
    if (M.Email.empty()) continue;
    TVersitItem* Item = nullptr;
    if (Kind == vkGroup) {
      // (A member named by a URI of another scheme, urn:uuid: of a card or
      // sip:, is written as it came: "mailto:" before it would make it an
      // address it never was.)
      Item = AddItem(_VMember, HasURIScheme(M.Email) ? M.Email : "mailto:" + M.Email);
    } else if ((Item = AddItem("EMAIL", M.Email))) {
      WriteTypes(*Item, M.Types, VEmailType);
    }
    // The name that goes with the address (the reader's CN); 3.0 and 4.0
    // get the form of their version when the items are put into it.
    if (Item && !M.Name.empty()) {
      if (F == vf8bit)
        AddAttribute(*Item, "CN", M.Name);
      else
        AddAttribute(*Item, "CN", VCardParamText(M.Name, Data.Version), vePlain);
    }
  }
  for (TvCardIM& I : IM)
    if (TVersitItem* Item = AddItem("IMPP", I.IM)) WriteTypes(*Item, I.Types, VIMType);
  for (TvAttachment& A : Attachments) VGetAttachment(this, A);
}

}  // namespace VersitUnit
