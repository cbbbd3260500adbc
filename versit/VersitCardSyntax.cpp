// The vCard lines of a card in the syntax of the version the card declares
// (see VCardItemsToVersion in VersitCard.h).

#include "versit/VersitCard.h"

#include <algorithm>
#include <array>
#include <set>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/SysUtils.h"

namespace VersitUnit {

using namespace VersitTypes;

namespace {

enum TCardSyntax { cs30, cs40 };

/// Properties of vCard 3.0 (its own, the directory profile's and those
/// later registered for it: free/busy and calendar addresses, IMPP).
constexpr std::string_view kProperties30[] = {
    "BEGIN", "END",   "VERSION", "PROFILE", "NAME",  "SOURCE",      "FN",       "N",     "NICKNAME",
    "PHOTO", "BDAY",  "ADR",     "LABEL",   "TEL",   "EMAIL",       "MAILER",   "TZ",    "GEO",
    "TITLE", "ROLE",  "LOGO",    "AGENT",   "ORG",   "CATEGORIES",  "NOTE",     "PRODID", "REV",
    "SORT-STRING",    "SOUND",   "UID",     "URL",   "CLASS",       "KEY",      "FBURL", "CALADRURI",
    "CALURI", "IMPP"};

/// Properties of vCard 4.0 (its own and those registered for it since).
constexpr std::string_view kProperties40[] = {
    "BEGIN",      "END",        "VERSION",   "SOURCE",       "KIND",        "XML",       "FN",
    "N",          "NICKNAME",   "PHOTO",     "BDAY",         "ANNIVERSARY", "GENDER",    "ADR",
    "TEL",        "EMAIL",      "IMPP",      "LANG",         "TZ",          "GEO",       "TITLE",
    "ROLE",       "LOGO",       "ORG",       "MEMBER",       "RELATED",     "CATEGORIES", "NOTE",
    "PRODID",     "REV",        "SOUND",     "UID",          "CLIENTPIDMAP", "URL",      "KEY",
    "FBURL",      "CALADRURI",  "CALURI",    "BIRTHPLACE",   "DEATHPLACE",  "DEATHDATE", "EXPERTISE",
    "HOBBY",      "INTEREST",   "ORG-DIRECTORY", "CONTACT-URI", "CREATED",    "GRAMGENDER", "LANGUAGE",
    "PRONOUNS",   "SOCIALPROFILE", "JSPROP"};

/// Properties whose value is a URI in both versions.
constexpr std::string_view kURIProperties[] = {"URL",    "IMPP",   "FBURL",       "CALURI",        "CALADRURI",
                                               "SOURCE", "MEMBER", "CONTACT-URI", "ORG-DIRECTORY", "SOCIALPROFILE"};

/// Properties whose value is a picture, a sound or a key.
constexpr std::string_view kMediaProperties[] = {"PHOTO", "LOGO", "SOUND", "KEY"};

/// Text-valued properties (their values are escaped text).
constexpr std::string_view kTextProperties[] = {
    "FN",    "N",       "NICKNAME", "ADR",        "LABEL",      "TITLE",    "ROLE",     "ORG",
    "CATEGORIES", "NOTE", "SORT-STRING", "MAILER", "CLASS",    "NAME",     "GENDER",   "EXPERTISE",
    "HOBBY", "INTEREST", "BIRTHPLACE", "DEATHPLACE", "PRONOUNS", "EMAIL",   "PROFILE"};

/// Properties whose value is a date.
constexpr std::string_view kDateProperties[] = {"BDAY", "ANNIVERSARY", "DEATHDATE"};

/// Names that no version has but the card object writes.
constexpr std::string_view kCardOwnProperties[] = {"OFFICE", "DTSTAMP", "SEX"};

enum : uint16_t {
  kIn30 = 1, kIn40 = 2, kTextValued = 4, kURIValued = 8, kMediaValued = 16,
  kDateValued = 32, kGeo = 64, kTZ = 128, kCardOwn = 256
};

/// rtl::SameText (ASCII letters without regard to case), inline: the
/// conforming compares every parameter with a few words.
inline bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t I = 0; I < A.size(); ++I) {
    char X = A[I], Y = B[I];
    if (X >= 'a' && X <= 'z') X = static_cast<char>(X - 32);
    if (Y >= 'a' && Y <= 'z') Y = static_cast<char>(Y - 32);
    if (X != Y) return false;
  }
  return true;
}

/// The longest name of the tables above.
constexpr std::size_t kMaxPropertyName = 16;

/// Eight bytes of a name as a word, the first byte lowest.
constexpr uint64_t NameWord(const char* P) {
  uint64_t W = 0;
  for (std::size_t I = 0; I < 8; ++I) W |= static_cast<uint64_t>(static_cast<unsigned char>(P[I])) << (8 * I);
  return W;
}

/// The slot of a name given as its two words and its size.
constexpr std::size_t NameSlot(uint64_t W0, uint64_t W1, std::size_t Size, std::size_t Slots) {
  return static_cast<std::size_t>(((W0 ^ (W1 * 31) ^ Size) * 0x9E3779B97F4A7C15ull) >> 56) & (Slots - 1);
}

/// What the tables above say of a property name (upper case, without
/// group): one lookup per item. The name is given as its size and as two
/// words of its first kMaxPropertyName bytes (as NameWord reads them,
/// zeros after the name).
uint16_t PropertyFlags(std::size_t Size, uint64_t W0, uint64_t W1) {
  // An open-addressing table of the names as two words each (a power of
  // two in size, mostly empty, built when compiled), so that a lookup is a
  // multiply, a mask and a comparison of words or two.
  struct TSlot {
    uint64_t W0 = 0, W1 = 0;
    uint8_t Size = 0;  // 0: empty
    uint16_t Flags = 0;
    constexpr bool Holds(uint64_t A, uint64_t B, std::size_t N) const { return W0 == A && W1 == B && Size == N; }
  };
  constexpr std::size_t kSlots = 256;
  static constexpr std::array<TSlot, kSlots> Table = [] {
    std::array<TSlot, kSlots> T{};
    auto Add = [&](std::string_view N, uint16_t F) {
      char P[kMaxPropertyName] = {};
      for (std::size_t I = 0; I < N.size(); ++I) P[I] = N[I];  // (a longer name would not compile)
      const uint64_t W0 = NameWord(P), W1 = NameWord(P + 8);
      std::size_t I = NameSlot(W0, W1, N.size(), kSlots);
      while (T[I].Size != 0 && !T[I].Holds(W0, W1, N.size())) I = (I + 1) & (kSlots - 1);
      T[I].W0 = W0;
      T[I].W1 = W1;
      T[I].Size = static_cast<uint8_t>(N.size());
      T[I].Flags |= F;
    };
    for (std::string_view N : kProperties30) Add(N, kIn30);
    for (std::string_view N : kProperties40) Add(N, kIn40);
    for (std::string_view N : kTextProperties) Add(N, kTextValued);
    for (std::string_view N : kURIProperties) Add(N, kURIValued);
    for (std::string_view N : kMediaProperties) Add(N, kMediaValued);
    for (std::string_view N : kDateProperties) Add(N, kDateValued);
    for (std::string_view N : kCardOwnProperties) Add(N, kCardOwn);
    Add("GEO", kGeo);
    Add("TZ", kTZ);
    return T;
  }();
  if (Size == 0 || Size > kMaxPropertyName) return 0;
  for (std::size_t I = NameSlot(W0, W1, Size, kSlots); Table[I].Size != 0; I = (I + 1) & (kSlots - 1))
    if (Table[I].Holds(W0, W1, Size)) return Table[I].Flags;
  return 0;
}

/// Properties whose value is a list of components separated by ';'.
bool IsStructured(std::string_view Bare) {
  return Bare == "N" || Bare == "ADR" || Bare == "ORG" || Bare == "GENDER";
}

/// Whether a component of the property is a list (items separated by ',').
bool IsListValued(std::string_view Bare, TCardSyntax V) {
  if (Bare == "N" || Bare == "CATEGORIES" || Bare == "NICKNAME") return true;
  return V == cs40 && Bare == "ADR";
}

/// Calls Part with each part of Raw split at Separator where no backslash
/// escapes it (the parts of SplitUnescaped, as views into Raw).
template <class TPart>
void ForEachUnescapedPart(std::string_view Raw, char Separator, TPart&& Part) {
  std::size_t Start = 0;
  for (std::size_t I = 0; I < Raw.size(); ++I) {
    const char C = Raw[I];
    if (C == '\\' && I + 1 < Raw.size()) {
      ++I;
    } else if (C == Separator) {
      Part(Raw.substr(Start, I - Start));
      Start = I + 1;
    }
  }
  Part(Raw.substr(Start));
}

/// The parts of Raw split at Separator where no backslash escapes it.
std::vector<AnsiString> SplitUnescaped(std::string_view Raw, char Separator) {
  std::vector<AnsiString> Parts(1);
  for (std::size_t I = 0; I < Raw.size(); ++I) {
    const char C = Raw[I];
    if (C == '\\' && I + 1 < Raw.size()) {
      Parts.back() += C;
      Parts.back() += Raw[++I];
    } else if (C == Separator) {
      Parts.emplace_back();
    } else {
      Parts.back() += C;
    }
  }
  return Parts;
}

/// Text unescaped, then escaped as the 8-bit form escapes, appended to Out.
void AppendReescaped(AnsiString& Out, std::string_view Text) {
  if (Text.size() < 2 || Text.find('\\') == std::string_view::npos) {
    VAppendEscapeString(Out, Text);  // nothing to unescape
    return;
  }
  AnsiString T(Text);
  VEscapedString(T);
  VAppendEscapeString(Out, T);
}

/// A raw text value (escaped in whatever way its source wrote it) escaped
/// as the version asks: components and list items kept, each one's text
/// unescaped and escaped again.
AnsiString ReescapeText(std::string_view Raw, std::string_view Bare, TCardSyntax V) {
  AnsiString Out;
  Out.reserve(Raw.size() + 8);
  const bool List = IsListValued(Bare, V);
  auto Component = [&](std::string_view C) {
    if (!List) {
      AppendReescaped(Out, C);
      return;
    }
    bool First = true;
    ForEachUnescapedPart(C, ',', [&](std::string_view Item) {
      if (!First) Out += ',';
      First = false;
      AppendReescaped(Out, Item);
    });
  };
  std::size_t Count = 0;
  if (IsStructured(Bare)) {
    ForEachUnescapedPart(Raw, ';', [&](std::string_view C) {
      if (Count++ > 0) Out += ';';
      Component(C);
    });
  } else {
    Count = 1;
    Component(Raw);
  }
  // N has five components and ADR seven in both versions: the missing ones
  // are empty.
  const std::size_t Want = Bare == "N" ? 5 : Bare == "ADR" ? 7 : 0;
  for (; Count < Want; ++Count) Out += ';';
  return Out;
}

/// ReescapeText in place where it gives the text itself (with the missing
/// components of N and ADR): no backslash, no control but TAB, no ',' in a
/// component that is not a list and no ';' in a value that is not
/// structured. False (Raw untouched) otherwise.
bool ReescapedAsItStands(AnsiString& Raw, std::string_view Bare, TCardSyntax V) {
  // What a byte is here (one load for the usual byte, which is none of
  // them): 1 a backslash or a control but TAB, 2 a ',', 3 a ';'.
  static constexpr std::array<uint8_t, 256> Kind = [] {
    std::array<uint8_t, 256> K{};
    for (std::size_t C = 0; C < 32; ++C) K[C] = C == '\t' ? 0 : 1;
    K['\\'] = 1;
    K[','] = 2;
    K[';'] = 3;
    return K;
  }();
  const bool List = IsListValued(Bare, V), Structured = IsStructured(Bare);
  std::size_t Count = 1;
  for (const char C : Raw) {
    const uint8_t K = Kind[static_cast<unsigned char>(C)];
    if (K == 0) continue;
    if (K == 1 || (K == 2 && !List)) return false;
    if (K == 3) {
      if (!Structured) return false;
      ++Count;
    }
  }
  const std::size_t Want = Bare == "N" ? 5 : Bare == "ADR" ? 7 : 0;
  if (Count < Want) Raw.append(Want - Count, ';');
  return true;
}

/// Whether W (lower case) is a media type as it is written: a type and a
/// subtype of the characters a media type name may hold, one '/' between
/// them. (Anything else would not stand in the data: URI it is written to.)
bool IsMediaTypeName(std::string_view W) {
  const std::size_t Slash = W.find('/');
  if (Slash == std::string_view::npos || Slash == 0 || Slash + 1 == W.size()) return false;
  for (std::size_t I = 0; I < W.size(); ++I) {
    const char C = W[I];
    if (I == Slash) continue;
    if (!((C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '!' || C == '#' || C == '$' || C == '&' ||
          C == '-' || C == '^' || C == '_' || C == '.' || C == '+'))
      return false;
  }
  return true;
}

}  // namespace

AnsiString VCardMediaType(std::string_view Bare, std::string_view Word) {
  const AnsiString W = rtl::LowerCase(rtl::Trim(Word));
  if (W.find('/') != AnsiString::npos) return IsMediaTypeName(W) ? W : AnsiString();
  if (Bare == "KEY") {
    if (W == "pgp" || W == "gpg") return "application/pgp-keys";
    if (W == "x509" || W == "x.509") return "application/pkix-cert";
    return {};
  }
  if (Bare == "SOUND") {
    static const std::set<std::string_view> Audio = {"ogg", "wav", "wave", "mp3", "mpeg", "aiff", "aac", "basic"};
    if (!Audio.count(W)) return {};
    return W == "mp3" ? "audio/mpeg" : W == "wave" ? "audio/wav" : "audio/" + W;
  }
  static const std::set<std::string_view> Image = {"jpeg", "jpg", "png", "gif", "bmp", "tiff", "tif",
                                                   "webp", "heic", "pict", "cgm", "wmf", "ps", "pdf"};
  if (!Image.count(W)) return {};
  return W == "jpg" ? "image/jpeg" : W == "tif" ? "image/tiff" : "image/" + W;
}

namespace {

/// The type word of vCard 3.0 for a media type (image/png -> PNG).
AnsiString TypeWordOf(std::string_view MediaType) {
  const AnsiString M = rtl::LowerCase(MediaType);
  if (M == "application/pgp-keys") return "PGP";
  if (M == "application/pkix-cert") return "X509";
  const std::size_t Slash = M.find('/');
  AnsiString W = rtl::UpperCase(Slash == AnsiString::npos ? M : M.substr(Slash + 1));
  std::erase_if(W, [](char C) { return !((C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-'); });
  return W;
}

/// Appends the bytes of T that a parameter value can hold as they are:
/// quotes and backslashes are left out (a backslash would escape what
/// follows it), and a line end (CR LF, CR or LF) or another control byte
/// but TAB becomes one blank, since it would end the line or cannot stand
/// in versit text. True when T holds a character a bare value may not.
bool AppendParamBytes(AnsiString& R, std::string_view T) {
  bool Special = false;
  for (std::size_t I = 0; I < T.size(); ++I) {
    const char C = T[I];
    if (C == '"' || C == '\\') continue;
    if (C == '\r' && I + 1 < T.size() && T[I + 1] == '\n') continue;  // the LF gives the blank
    Special = Special || C == ':' || C == ';' || C == ',';
    R += static_cast<unsigned char>(C) < 32 && C != '\t' ? ' ' : C;
  }
  return Special;
}

/// A type word as a parameter value: quoted when it holds a character a
/// bare value may not.
AnsiString ParamText(std::string_view V) {
  AnsiString Plain;
  if (!AppendParamBytes(Plain, V)) return Plain;
  return "\"" + Plain + "\"";
}

/// A text as a parameter value of vCard 4.0 (caret escapes for line ends,
/// carets and quotes), always quoted. A backslash is written doubled, as
/// the reader undoes the escapes of every parameter value (alone it would
/// escape what follows it, the closing quote too), and another control
/// byte but TAB as a blank.
AnsiString CaretQuoted(std::string_view Text) {
  AnsiString R = "\"";
  for (std::size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (C == '^') R += "^^";
    else if (C == '"') R += "^'";
    else if (C == '\\') R += "\\\\";
    else if (C == '\n') R += "^n";
    else if (C == '\r') {
      if (I + 1 >= Text.size() || Text[I + 1] != '\n') R += "^n";
    } else if (static_cast<unsigned char>(C) < 32 && C != '\t') R += ' ';
    else R += C;
  }
  return R + "\"";
}

/// Bytes of a data: URI per physical line.
constexpr std::size_t kURILineLength = 72;

/// The value, cut into physical lines of at most kURILineLength bytes.
AnsiString Folded(std::string_view V) {
  AnsiString R;
  for (std::size_t P = 0; P < V.size(); P += kURILineLength) {
    if (P > 0) R += "\r\n ";
    R.append(V.substr(P, kURILineLength));
  }
  return R;
}

/// Dates: vCard 4.0 writes them in the basic form (19850412, T073000,
/// -0500); vCard 3.0 has no date without a year: such a date is written in
/// the year 1604 with the parameter address books mark it with.
void ConformDate(TVersitItem& Item, TCardSyntax V) {
  AnsiString Value = rtl::Trim(Item.Value);
  if (Value.empty()) return;
  if (V == cs40) {
    // Dashes and colons of the extended form go (not the leading "--" of
    // a date without a year, nor the "-" of a negative offset).
    const std::size_t T = Value.find_first_of("Tt");
    AnsiString Date = Value.substr(0, T), Time = T == AnsiString::npos ? AnsiString() : Value.substr(T);
    std::size_t Lead = 0;
    while (Lead < Date.size() && Date[Lead] == '-') ++Lead;
    AnsiString D = Date.substr(0, Lead);
    for (std::size_t I = Lead; I < Date.size(); ++I)
      if (Date[I] != '-') D += Date[I];
    if (!(Lead == 0 && Date.size() == 7 && Date[4] == '-')) Date = D;  // 1985-04 stays
    std::erase(Time, ':');
    // The year an address book marks as "no year" is the form of 4.0.
    for (auto A = Item.Attributes.begin(); A != Item.Attributes.end(); ++A) {
      if (!SameText(A->Name, "X-APPLE-OMIT-YEAR") || Date.size() != 8 || Date.compare(0, 4, A->Value) != 0)
        continue;
      Date = "--" + Date.substr(4);
      Item.Attributes.erase(A);
      break;
    }
    Item.Value = Date + Time;
    return;
  }
  if (Value.size() >= 6 && Value[0] == '-' && Value[1] == '-' && Value[2] != '-') {
    AnsiString Digits;
    for (char C : Value.substr(2)) {
      if (C == 'T' || C == 't') break;
      if (C != '-') Digits += C;
    }
    if (Digits.size() != 4) return;
    Item.Value = "1604-" + Digits.substr(0, 2) + "-" + Digits.substr(2, 2);
    bool Marked = false;
    for (const TVersitAttribute& A : Item.Attributes) Marked = Marked || SameText(A.Name, "X-APPLE-OMIT-YEAR");
    if (!Marked) Item.Attributes.push_back({"X-APPLE-OMIT-YEAR", "1604", {}, {}, vePlain});
  }
}

/// S without leading and trailing bytes <= 32 (as rtl::Trim, as a view).
std::string_view TrimmedView(std::string_view S) {
  std::size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= 32) ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= 32) --E;
  return S.substr(B, E - B);
}

/// GEO: "lat;lon" in vCard 3.0, a geo: URI in 4.0.
void ConformGeo(TVersitItem& Item, TCardSyntax V) {
  // The coordinates as views into the value (or into Split, the parts of
  // the older forms with their backslashes taken out).
  const std::string_view Raw = TrimmedView(Item.Value);
  // A value holding a line end is no pair of coordinates, and written as it
  // stands the line end would end the line: it stays text, escaped.
  if (VHasLineEnd(Raw)) return;
  std::string_view Lat, Lon;
  std::vector<AnsiString> Split;
  if (Raw.size() > 4 && SameText(Raw.substr(0, 4), "geo:")) {
    const std::string_view Coordinates = Raw.substr(4, Raw.find(';') == std::string_view::npos ? std::string_view::npos : Raw.find(';') - 4);
    const std::size_t Comma = Coordinates.find(',');
    if (Comma == std::string_view::npos) return;
    Lat = Coordinates.substr(0, Comma);
    Lon = Coordinates.substr(Comma + 1, Coordinates.find(',', Comma + 1) - Comma - 1);
  } else {
    Split = SplitUnescaped(Raw, Raw.find(';') != std::string_view::npos ? ';' : ',');
    if (Split.size() != 2) return;
    std::erase(Split[0], '\\');
    std::erase(Split[1], '\\');
    Lat = Split[0];
    Lon = Split[1];
  }
  Lat = TrimmedView(Lat);
  Lon = TrimmedView(Lon);
  const std::string_view Head = V == cs40 ? "geo:" : "";
  const char Separator = V == cs40 ? ',' : ';';
  // (A value in that form already stays as it is.)
  const std::string_view Value = Item.Value;
  const bool Same = Value.size() == Head.size() + Lat.size() + 1 + Lon.size() && Value.substr(0, Head.size()) == Head &&
                    Value.substr(Head.size(), Lat.size()) == Lat && Value[Head.size() + Lat.size()] == Separator &&
                    Value.substr(Head.size() + Lat.size() + 1) == Lon;
  if (!Same) {
    AnsiString R;
    R.reserve(Head.size() + Lat.size() + 1 + Lon.size());
    R.append(Head);
    R.append(Lat);
    R += Separator;
    R.append(Lon);
    Item.Value = std::move(R);
  }
  Item.Encoding = vePlain;
}

/// Text as a parameter value of vCard 4.0 (V4) or 3.0 (see VCardParamText).
AnsiString ParamTextOf(std::string_view Text, bool V4) {
  if (!V4) return ParamText(Text);
  AnsiString Quoted = CaretQuoted(Text);
  if (Quoted.find_first_of(":;,") == AnsiString::npos) Quoted = Quoted.substr(1, Quoted.size() - 2);
  return Quoted;
}

/// Appends a type word to the TYPE parameter's value List (as ParamText
/// writes it, after a ','; one that writes as nothing is left out).
void AppendTypeWord(AnsiString& List, std::string_view T) {
  // (The usual word holds none of the characters looked at below.)
  bool Plain = !T.empty();
  for (const char C : T)
    Plain = Plain && C != '"' && C != '\\' && C != ':' && C != ';' && C != ',' &&
            (static_cast<unsigned char>(C) >= 32 || C == '\t');
  if (Plain) {
    if (!List.empty()) List += ',';
    List.append(T);
    return;
  }
  const std::size_t Separator = List.size();
  if (!List.empty()) List += ',';
  const std::size_t From = List.size();
  const bool Special = AppendParamBytes(List, T);
  if (List.size() == From) {
    List.resize(Separator);  // nothing written: no separator either
    return;
  }
  if (Special) {
    List.insert(From, 1, '"');
    List += '"';
  }
}

/// A URI's value in the form it is written in: as it stands, since a
/// backslash before its ';' or ',' would be part of it. Only what the
/// reader would change comes in its escape (the reader undoes the escapes
/// of every value): a backslash is written doubled, and a line end, which
/// would end the line, as \n (a CR alone is dropped, as in any other text
/// value).
void WriteURIAsItStands(AnsiString& Value) {
  const std::string_view U = Value;
  if (U.find_first_of("\\\r\n") == std::string_view::npos) return;
  AnsiString Out;
  Out.reserve(U.size() + 8);
  for (std::size_t I = 0; I < U.size(); ++I) {
    const char C = U[I];
    if (C == '\r') continue;
    if (C == '\n') Out += "\\n";
    else if (C == '\\') Out += "\\\\";
    else Out += C;
  }
  Value = std::move(Out);
}

/// Whether the parameter loop of ConformItem keeps Params as they stand
/// (for a property that is not a picture, a sound or a key): at most one
/// TYPE, of words that need no quotes, each between single commas, and
/// otherwise parameters with a value, of upper-case names the loop passes
/// on untouched. (The parameters the card object writes are of this form:
/// their TYPE list need not be rebuilt word by word.)
bool ParamsInForm(const TVersitAttributeList& Params) {
  // The bytes of a type word that needs no quotes and no trimming.
  static constexpr std::array<bool, 256> Word = [] {
    std::array<bool, 256> W{};
    for (std::size_t C = 33; C < 256; ++C) W[C] = C != '"' && C != '\\' && C != ':' && C != ';' && C != ',';
    return W;
  }();
  bool Typed = false;
  for (const TVersitAttribute& A : Params) {
    const std::string_view N = A.Name, Value = A.Value;
    if (Value.empty()) return false;
    if (N == "TYPE") {
      if (Typed || A.Encoding != vePlain || !A.PropName.empty() || !A.PropMD5.empty()) return false;
      Typed = true;
      bool After = true;  // after a ',' (or at the start): no empty word first, between or last
      for (const char C : Value) {
        const bool W = Word[static_cast<unsigned char>(C)];
        if (!W && (C != ',' || After)) return false;
        After = !W;
      }
      if (After) return false;
      continue;
    }
    if (N.empty()) return false;
    for (const char C : N)
      if (!((C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-')) return false;
    if (N == "CHARSET" || N == "ENCODING" || N == "CN" || N == "VALUE") return false;
    // (A value of quotes alone reads as none: the name would be a type word.)
    if (Value.find_first_not_of('"') == std::string_view::npos) return false;
  }
  return true;
}

/// Puts one item into the syntax of V (RawBare: VBareName of its name).
void ConformItem(TVersitItem& Item, std::string_view RawBare, TCardSyntax V) {
  // The bare name in upper case (on the stack for the usual short names),
  // its first bytes gathered into the words its flags are looked up by.
  char Buffer[48];
  AnsiString Long;
  char* Upper = Buffer;
  if (RawBare.size() > sizeof Buffer) {
    Long.resize(RawBare.size());
    Upper = Long.data();
  }
  uint64_t W0 = 0, W1 = 0;
  for (std::size_t I = 0; I < RawBare.size(); ++I) {
    const char C = RawBare[I];
    Upper[I] = C >= 'a' && C <= 'z' ? static_cast<char>(C - 32) : C;
    const uint64_t Byte = static_cast<unsigned char>(Upper[I]);
    if (I < 8) W0 |= Byte << (8 * I);
    else if (I < kMaxPropertyName) W1 |= Byte << (8 * (I - 8));
  }
  const std::string_view Bare(Upper, RawBare.size());  // compared as a view: the lengths first
  const uint16_t Flags = PropertyFlags(Bare.size(), W0, W1);
  const uint16_t Known = V == cs40 ? kIn40 : kIn30, Other = V == cs40 ? kIn30 : kIn40;
  const bool Renamed = !(Flags & Known) && (Flags & (Other | kCardOwn));
  // (Parameters already in that form are left as they are, unread.)
  const bool Media = Flags & kMediaValued;
  const bool InForm = !Media && ParamsInForm(Item.Attributes);
  // A text value, without parameters or with them in that form, of a name
  // that is neither renamed nor of a value of its own form (URIs, media,
  // dates, GEO, TZ) is in the syntax of V already: nothing below would
  // change it.
  if (InForm && Item.Encoding == veNone && !Renamed && !(Flags & (kURIValued | kDateValued | kGeo | kTZ)))
    return;

  // Parameters: bare words become types, the transfer encoding and the
  // character set of the source go (the value is decoded below; text is
  // written in UTF-8). The parameters that stay are moved to the front of
  // the list, in their order.
  bool Quoted = false, Base64Text = false, Binary = Item.Encoding == veBase64;
  AnsiString Charset;
  // The type words: of a picture, a sound or a key collected (their media
  // types are looked at below), of any other property written straight
  // into the one TYPE parameter's value, which then takes the place of the
  // parameter the first word came in.
  std::vector<AnsiString> Types;
  AnsiString List;
  auto AddType = [&](std::string_view T) {
    if (!Media) {
      AppendTypeWord(List, T);
      return;
    }
    if (Types.empty()) Types.reserve(4);  // (one allocation for the usual few)
    Types.emplace_back(T);
  };
  TVersitAttributeList& Params = Item.Attributes;
  std::size_t Kept = InForm ? Params.size() : 0;
  std::size_t TypeAt = AnsiString::npos;  // where the first type word stood
  for (std::size_t R = Kept; R < Params.size(); ++R) {
    TVersitAttribute& A = Params[R];
    // The parameter of the first type word (its words read) stays in its
    // place as the TYPE parameter, its value filled in at the end (not for
    // Media).
    auto TypeSource = [&] {
      if (TypeAt != AnsiString::npos) return;
      TypeAt = Kept;
      if (Media) return;
      TVersitAttribute& Type = Params[Kept];
      if (Kept != R) Type = std::move(A);
      ++Kept;
      Type.Name = "TYPE";
      Type.Value.clear();
      Type.PropName.clear();
      Type.PropMD5.clear();
      Type.Encoding = vePlain;
    };
    const std::string_view N = TrimmedView(A.Name);  // compared without regard to case
    auto Is = [&](std::string_view Word) { return SameText(N, Word); };
    AnsiString Unquoted;
    std::string_view Value = A.Value;
    if ((A.Encoding == vePlain || A.Encoding == veBase64) && A.Value.find('"') != AnsiString::npos) {
      Unquoted = A.Value;
      std::erase(Unquoted, '"');
      Value = Unquoted;
    }
    if (Is("CHARSET")) {
      Charset = AnsiString(Value);
      continue;
    }
    if (Is("ENCODING")) {
      Quoted = Quoted || SameText(Value, "QUOTED-PRINTABLE");
      Base64Text = Base64Text || SameText(Value, "B") || SameText(Value, "BASE64");
      continue;
    }
    if (Value.empty()) {
      if (Is("QUOTED-PRINTABLE")) Quoted = true;
      else if (Is("BASE64") || Is("B")) Base64Text = true;
      else if (!Is("8BIT") && !Is("7BIT") && !N.empty()) {
        AddType(N);
        TypeSource();
      }
      continue;
    }
    if (Is("TYPE")) {
      ForEachUnescapedPart(Value, ',', [&](std::string_view T) {
        T = TrimmedView(T);
        if (!T.empty()) AddType(T);
      });
      TypeSource();
      continue;
    }
    if (Is("CN") && A.Encoding == veNone) {
      A.Value = ParamTextOf(A.Value, V == cs40);
      A.Encoding = vePlain;
    }
    if (Is("VALUE")) {
      if (SameText(Value, "URL")) {
        A.Value = "uri";
        A.Encoding = vePlain;
      } else if (SameText(Value, "BINARY")) {
        Binary = Binary || Item.Encoding == veBase64;
        if (V == cs40) continue;  // binary values are data: URIs there
      }
    }
    if (Kept != R) Params[Kept] = std::move(A);
    ++Kept;
  }
  if (Kept < Params.size()) Params.erase(Params.begin() + static_cast<std::ptrdiff_t>(Kept), Params.end());

  // The value of a property kept as its source wrote it (or, kept by an
  // earlier reader, with the encoding word of 2.1 among its parameters).
  if (Item.Encoding == veNone && (Quoted || Base64Text)) Item.Encoding = vePlain;
  if (Item.Encoding == vePlain) {
    if (Quoted) {
      std::string_view Encoded = Item.Value;
      while (!Encoded.empty() && Encoded.back() == '=') Encoded.remove_suffix(1);  // a soft break with nothing after it
      Item.Value = VDecodeQuotedValue(Encoded);
    }
    if (Base64Text) {
      Item.Value = Base64::Base64Decode(Item.Value, false);
      Item.Encoding = veBase64;
      Binary = true;
    } else if (Quoted || !Charset.empty()) {
      VConvertCharset(Item.Value, Charset);
    }
    if (Item.Encoding == vePlain) {
      bool TextValue = true;
      for (const TVersitAttribute& A : Params)
        if (SameText(A.Name, "VALUE") && !SameText(A.Value, "text")) TextValue = false;
      // (A URI kept as its source wrote it: read as the reader reads it,
      // and written as it stands, as any other URI.)
      if (Flags & kURIValued) {
        VEscapedString(Item.Value);
        WriteURIAsItStands(Item.Value);
      } else if (TextValue && (Flags & kTextValued) && !ReescapedAsItStands(Item.Value, Bare, V))
        Item.Value = ReescapeText(Item.Value, Bare, V);
      // A line end that decoding brought in is written as its escape: it
      // would end the line.
      if (VHasLineEnd(Item.Value)) {
        AnsiString Lines;
        Lines.reserve(Item.Value.size() + 8);
        for (std::size_t I = 0; I < Item.Value.size(); ++I) {
          const char C = Item.Value[I];
          if (C == '\r' && I + 1 < Item.Value.size() && Item.Value[I + 1] == '\n') continue;
          if (C == '\r' || C == '\n') Lines += "\\n";
          else Lines += C;
        }
        Item.Value = std::move(Lines);
      }
    }
  } else if (Item.Encoding != veBase64 && (Flags & kURIValued)) {
    WriteURIAsItStands(Item.Value);
    Item.Encoding = vePlain;
  }

  // Media types of pictures, sounds and keys: data: URIs and MEDIATYPE in
  // vCard 4.0, type words in 3.0 (where a data: URI of base64 is the
  // binary value it holds, and any other reference says VALUE=uri).
  AnsiString MediaType;
  if (Media && V == cs30 && Item.Encoding != veBase64) {
    const std::string_view Value = Item.Value;
    const std::size_t Comma = Value.find(',');
    if (Value.size() > 5 && SameText(Value.substr(0, 5), "data:") && Comma != std::string_view::npos &&
        Value.substr(0, Comma).size() >= 7 && SameText(Value.substr(Comma - 7, 7), ";base64")) {
      const std::string_view Head = Value.substr(5, Comma - 12);
      if (!Head.empty()) Types.push_back(AnsiString(Head.substr(0, Head.find(';'))));
      Item.Value = Base64::Base64Decode(Value.substr(Comma + 1), false);
      Item.Encoding = veBase64;
      std::erase_if(Params, [](const TVersitAttribute& A) { return SameText(A.Name, "VALUE"); });
    } else if (Value.find(':') != std::string_view::npos) {
      bool Typed = false;
      for (const TVersitAttribute& A : Params) Typed = Typed || SameText(A.Name, "VALUE");
      if (!Typed) Params.push_back({"VALUE", "uri", {}, {}, vePlain});
    }
  }
  if (Media) {
    std::vector<AnsiString> KeptTypes;
    for (const AnsiString& T : Types) {
      const AnsiString M = VCardMediaType(Bare, T);
      if (M.empty() || !MediaType.empty()) {
        KeptTypes.push_back(T);
        continue;
      }
      MediaType = M;
      if (V == cs30) KeptTypes.push_back(TypeWordOf(M));
    }
    Types = std::move(KeptTypes);
  }
  // (A name that is neither the version's nor an extension's is a caller's
  // own, as the directory converters' are: its binary value stays so.)
  const bool Own = !(Flags & Known) && !(Bare.size() > 2 && Bare[0] == 'X' && Bare[1] == '-');
  if (V == cs40 && !Own) {
    if (Item.Encoding == veBase64) {
      Item.Value = Folded("data:" + MediaType + ";base64," + Base64::Base64Encode(Item.Value));
      Item.Encoding = vePlain;
      if (!Media) Params.push_back({"VALUE", "uri", {}, {}, vePlain});
    } else if (!MediaType.empty()) {
      bool Has = false;
      for (const TVersitAttribute& A : Params) Has = Has || SameText(A.Name, "MEDIATYPE");
      if (!Has) Params.push_back({"MEDIATYPE", MediaType, {}, {}, vePlain});
    }
  }
  // The type words as one TYPE parameter where the first one stood.
  if (!Media && TypeAt != AnsiString::npos) {
    if (List.empty()) {
      Params.erase(Params.begin() + static_cast<std::ptrdiff_t>(TypeAt));
    } else {
      Params[TypeAt].Value = std::move(List);
    }
  }
  for (const AnsiString& T : Types) AppendTypeWord(List, T);
  if (Media && !List.empty()) {
    // (Built in its place: a whole parameter built first is zeroed and copied.)
    TVersitAttribute& Type =
        *Params.emplace(Params.begin() + static_cast<std::ptrdiff_t>(std::min(TypeAt, Params.size())));
    Type.Name = "TYPE";
    Type.Value = std::move(List);
    Type.Encoding = vePlain;
  }

  // Values whose form differs between the versions.
  if (Flags & kDateValued) {
    bool TextValue = false;
    for (const TVersitAttribute& A : Item.Attributes)
      TextValue = TextValue || (SameText(A.Name, "VALUE") && SameText(A.Value, "text"));
    if (!TextValue) ConformDate(Item, V);
  } else if (Flags & kGeo) {
    ConformGeo(Item, V);
  } else if ((Flags & kTZ) && V == cs30) {
    const AnsiString T = rtl::Trim(Item.Value);
    auto Digits = [&](std::size_t From, std::size_t To) {
      return std::all_of(T.begin() + From, T.begin() + To, [](char C) { return C >= '0' && C <= '9'; });
    };
    const bool Signed = !T.empty() && (T[0] == '+' || T[0] == '-');
    if (T.size() == 5 && Signed && Digits(1, 5)) {
      Item.Value = T.substr(0, 3) + ":" + T.substr(3);
    } else if (!T.empty() && !(T.size() == 6 && Signed && Digits(1, 3) && T[3] == ':' && Digits(4, 6))) {
      // A zone by its name (America/New_York, the text of vCard 4.0) is
      // text, which 3.0 takes only with VALUE=text: its TZ is an offset.
      bool Typed = false;
      for (const TVersitAttribute& A : Item.Attributes) Typed = Typed || SameText(A.Name, "VALUE");
      if (!Typed) Item.Attributes.push_back({"VALUE", "text", {}, {}, vePlain});
    }
  }

  // Names: a property of the other version that this one does not have,
  // or one that no version has but the card object writes, is written as
  // an extension of the same name. (Other names are left alone: they are
  // a caller's own, as the directory converters' are.)
  if (Renamed) {
    const std::size_t Dot = Item.Name.find('.');
    const AnsiString Group = Dot == AnsiString::npos ? AnsiString() : Item.Name.substr(0, Dot + 1);
    Item.Name = Group + "X-" + VNameWithoutGroup(Item.Name);
  }
}

/// The type words of an item written in the syntax of 3.0 or 4.0, upper
/// case.
std::set<AnsiString> TypeWords(const TVersitItem& Item) {
  std::set<AnsiString> Words;
  for (const TVersitAttribute& A : Item.Attributes)
    if (SameText(A.Name, "TYPE"))
      for (const AnsiString& W : SplitUnescaped(A.Value, ','))
        if (!rtl::Trim(W).empty()) Words.insert(rtl::UpperCase(rtl::Trim(W)));
  return Words;
}

}  // namespace

void VCardItemsToVersion(TVersitItems& Items, std::string_view Version) {
  const std::string_view Ver = TrimmedView(Version);
  if (!VVersionAtLeast(Ver, "3.0")) return;
  const TCardSyntax V = VVersionAtLeast(Ver, "4.0") ? cs40 : cs30;
  // The items that stay are moved to the front, in their order.
  std::size_t Kept = 0;
  for (std::size_t R = 0; R < Items.size(); ++R) {
    TVersitItem& Item = Items[R];
    const std::string_view RawBare = VBareName(Item.Name);
    const bool Label = V == cs40 && SameText(RawBare, "LABEL");
    ConformItem(Item, RawBare, V);
    if (Label) {
      // vCard 4.0 has no LABEL: the label is a parameter of its address,
      // the nearest one before it of the same types that has none yet
      // (else it stays an extension property).
      AnsiString Text = Item.Value;
      if (Item.Encoding == vePlain) VEscapedString(Text);
      bool Placed = false;
      for (std::size_t I = Kept; I > 0 && !Placed; --I) {
        TVersitItem& Adr = Items[I - 1];
        if (!SameText(VBareName(Adr.Name), "ADR") || TypeWords(Adr) != TypeWords(Item)) continue;
        bool Has = false;
        for (const TVersitAttribute& A : Adr.Attributes) Has = Has || SameText(A.Name, "LABEL");
        if (Has) continue;
        Adr.Attributes.push_back({"LABEL", CaretQuoted(Text), {}, {}, vePlain});
        Placed = true;
      }
      if (Placed) continue;
    }
    if (Kept != R) Items[Kept] = std::move(Item);
    ++Kept;
  }
  Items.erase(Items.begin() + static_cast<std::ptrdiff_t>(Kept), Items.end());
}

std::string_view VersitTextToUTF8(std::string_view Text, AnsiString& Converted) {
  auto Byte = [&](std::size_t I) { return static_cast<unsigned char>(Text[I]); };
  if (Text.size() >= 3 && Byte(0) == 0xEF && Byte(1) == 0xBB && Byte(2) == 0xBF) return Text.substr(3);
  std::size_t Skip = 0;
  bool BigEndian = false;
  if (Text.size() >= 2 && Byte(0) == 0xFF && Byte(1) == 0xFE) {
    Skip = 2;
  } else if (Text.size() >= 2 && Byte(0) == 0xFE && Byte(1) == 0xFF) {
    Skip = 2;
    BigEndian = true;
  } else {
    // Without a mark: the first characters (up to kUTF16Probe) are ASCII
    // and not NUL, so exactly one byte of each pair is NUL.
    constexpr std::size_t kUTF16Probe = 8;
    const std::size_t Pairs = std::min(Text.size() / 2, kUTF16Probe);
    if (Pairs < 2) return Text;
    bool LE = true, BE = true;
    for (std::size_t I = 0; I < Pairs; ++I) {
      const unsigned char A = Byte(2 * I), B = Byte(2 * I + 1);
      LE = LE && A != 0 && A < 0x80 && B == 0;
      BE = BE && A == 0 && B != 0 && B < 0x80;
    }
    if (!LE && !BE) return Text;
    BigEndian = BE;
  }
  Converted = StringUnit::WideStringToUTF8(StringUnit::AnsiStringToWideString(Text.substr(Skip), BigEndian));
  return Converted;
}

AnsiString VersitTextToUTF8(std::string_view Text) {
  AnsiString Converted;
  const std::string_view R = VersitTextToUTF8(Text, Converted);
  return R.data() == Converted.data() ? std::move(Converted) : AnsiString(R);
}

AnsiString VCardParamText(std::string_view Text, std::string_view Version) {
  return ParamTextOf(Text, SystemUnit::CompareVersion(Version, "4.0"));
}

}  // namespace VersitUnit
