// The vCard lines of a card in the syntax of the version the card declares
// (see VCardItemsToVersion in VersitCard.h).

#include "versit/VersitCard.h"

#include <algorithm>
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
const std::set<std::string_view>& Properties30() {
  static const std::set<std::string_view> S = {
      "BEGIN", "END",   "VERSION", "PROFILE", "NAME",  "SOURCE",      "FN",       "N",     "NICKNAME",
      "PHOTO", "BDAY",  "ADR",     "LABEL",   "TEL",   "EMAIL",       "MAILER",   "TZ",    "GEO",
      "TITLE", "ROLE",  "LOGO",    "AGENT",   "ORG",   "CATEGORIES",  "NOTE",     "PRODID", "REV",
      "SORT-STRING",    "SOUND",   "UID",     "URL",   "CLASS",       "KEY",      "FBURL", "CALADRURI",
      "CALURI", "IMPP"};
  return S;
}

/// Properties of vCard 4.0 (its own and those registered for it since).
const std::set<std::string_view>& Properties40() {
  static const std::set<std::string_view> S = {
      "BEGIN",      "END",        "VERSION",   "SOURCE",       "KIND",        "XML",       "FN",
      "N",          "NICKNAME",   "PHOTO",     "BDAY",         "ANNIVERSARY", "GENDER",    "ADR",
      "TEL",        "EMAIL",      "IMPP",      "LANG",         "TZ",          "GEO",       "TITLE",
      "ROLE",       "LOGO",       "ORG",       "MEMBER",       "RELATED",     "CATEGORIES", "NOTE",
      "PRODID",     "REV",        "SOUND",     "UID",          "CLIENTPIDMAP", "URL",      "KEY",
      "FBURL",      "CALADRURI",  "CALURI",    "BIRTHPLACE",   "DEATHPLACE",  "DEATHDATE", "EXPERTISE",
      "HOBBY",      "INTEREST",   "ORG-DIRECTORY", "CONTACT-URI", "CREATED",    "GRAMGENDER", "LANGUAGE",
      "PRONOUNS",   "SOCIALPROFILE", "JSPROP"};
  return S;
}

/// Text-valued properties (their values are escaped text).
bool IsTextProperty(std::string_view Bare) {
  static const std::set<std::string_view> S = {
      "FN",    "N",       "NICKNAME", "ADR",        "LABEL",      "TITLE",    "ROLE",     "ORG",
      "CATEGORIES", "NOTE", "SORT-STRING", "MAILER", "CLASS",    "NAME",     "GENDER",   "EXPERTISE",
      "HOBBY", "INTEREST", "BIRTHPLACE", "DEATHPLACE", "PRONOUNS", "EMAIL",   "PROFILE"};
  return S.count(Bare) > 0;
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

/// Properties whose value is a URI in both versions.
bool IsURIProperty(std::string_view Bare) {
  return Bare == "URL" || Bare == "IMPP" || Bare == "FBURL" || Bare == "CALURI" || Bare == "CALADRURI" ||
         Bare == "SOURCE" || Bare == "MEMBER" || Bare == "CONTACT-URI" || Bare == "ORG-DIRECTORY" ||
         Bare == "SOCIALPROFILE";
}

bool IsMediaProperty(std::string_view Bare) {
  return Bare == "PHOTO" || Bare == "LOGO" || Bare == "SOUND" || Bare == "KEY";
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

/// A raw text value (escaped in whatever way its source wrote it) escaped
/// as the version asks: components and list items kept, each one's text
/// unescaped and escaped again.
AnsiString ReescapeText(std::string_view Raw, std::string_view Bare, TCardSyntax V) {
  std::vector<AnsiString> Components =
      IsStructured(Bare) ? SplitUnescaped(Raw, ';') : std::vector<AnsiString>{AnsiString(Raw)};
  // N has five components and ADR seven in both versions.
  const std::size_t Want = Bare == "N" ? 5 : Bare == "ADR" ? 7 : 0;
  if (Components.size() < Want) Components.resize(Want);
  AnsiString Out;
  for (std::size_t C = 0; C < Components.size(); ++C) {
    if (C > 0) Out += ';';
    const std::vector<AnsiString> Items = IsListValued(Bare, V) ? SplitUnescaped(Components[C], ',')
                                                                : std::vector<AnsiString>{Components[C]};
    for (std::size_t I = 0; I < Items.size(); ++I) {
      if (I > 0) Out += ',';
      AnsiString T = Items[I];
      VEscapedString(T);
      Out += VGetEscapeString(T, vf8bit);
    }
  }
  return Out;
}

}  // namespace

AnsiString VCardMediaType(std::string_view Bare, std::string_view Word) {
  const AnsiString W = rtl::LowerCase(rtl::Trim(Word));
  if (W.find('/') != AnsiString::npos) return W;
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

/// A type word as a parameter value: quoted when it holds a character a
/// bare value may not.
AnsiString ParamText(std::string_view V) {
  AnsiString Plain;
  for (char C : V)
    if (C != '"' && C != '\\') Plain += C;  // a backslash would escape what follows it
  if (Plain.find_first_of(":;,") == AnsiString::npos) return Plain;
  return "\"" + Plain + "\"";
}

/// A text as a parameter value of vCard 4.0 (caret escapes for line ends,
/// carets and quotes), always quoted.
AnsiString CaretQuoted(std::string_view Text) {
  AnsiString R = "\"";
  for (std::size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (C == '^') R += "^^";
    else if (C == '"') R += "^'";
    else if (C == '\n') R += "^n";
    else if (C == '\r') {
      if (I + 1 >= Text.size() || Text[I + 1] != '\n') R += "^n";
    } else R += C;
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
      if (!rtl::SameText(A->Name, "X-APPLE-OMIT-YEAR") || Date.size() != 8 || Date.compare(0, 4, A->Value) != 0)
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
    for (const TVersitAttribute& A : Item.Attributes) Marked = Marked || rtl::SameText(A.Name, "X-APPLE-OMIT-YEAR");
    if (!Marked) Item.Attributes.push_back({"X-APPLE-OMIT-YEAR", "1604", {}, {}, vePlain});
  }
}

/// GEO: "lat;lon" in vCard 3.0, a geo: URI in 4.0.
void ConformGeo(TVersitItem& Item, TCardSyntax V) {
  AnsiString Raw = rtl::Trim(Item.Value);
  AnsiString Lat, Lon;
  if (Raw.size() > 4 && rtl::SameText(Raw.substr(0, 4), "geo:")) {
    AnsiString Coordinates = Raw.substr(4, Raw.find(';') == AnsiString::npos ? AnsiString::npos : Raw.find(';') - 4);
    const std::size_t Comma = Coordinates.find(',');
    if (Comma == AnsiString::npos) return;
    Lat = Coordinates.substr(0, Comma);
    Lon = Coordinates.substr(Comma + 1, Coordinates.find(',', Comma + 1) - Comma - 1);
  } else {
    const std::vector<AnsiString> Parts = SplitUnescaped(Raw, Raw.find(';') != AnsiString::npos ? ';' : ',');
    if (Parts.size() != 2) return;
    Lat = Parts[0];
    Lon = Parts[1];
    std::erase(Lat, '\\');
    std::erase(Lon, '\\');
  }
  Lat = rtl::Trim(Lat);
  Lon = rtl::Trim(Lon);
  Item.Value = V == cs40 ? "geo:" + Lat + "," + Lon : Lat + ";" + Lon;
  Item.Encoding = vePlain;
}

/// Puts one item into the syntax of V.
void ConformItem(TVersitItem& Item, TCardSyntax V) {
  const std::size_t Dot = Item.Name.find('.');
  const AnsiString Group = Dot == AnsiString::npos ? AnsiString() : Item.Name.substr(0, Dot + 1);
  AnsiString Bare = rtl::UpperCase(VNameWithoutGroup(Item.Name));

  // Parameters: bare words become types, the transfer encoding and the
  // character set of the source go (the value is decoded below; text is
  // written in UTF-8).
  bool Quoted = false, Base64Text = false, Binary = Item.Encoding == veBase64;
  AnsiString Charset;
  std::vector<AnsiString> Types;
  TVersitAttributeList Params;
  std::size_t TypeAt = AnsiString::npos;  // where the first type word stood
  for (TVersitAttribute& A : Item.Attributes) {
    const AnsiString N = rtl::UpperCase(rtl::Trim(A.Name));
    AnsiString Value = A.Value;
    if (A.Encoding == vePlain || A.Encoding == veBase64) std::erase(Value, '"');
    if (N == "CHARSET") {
      Charset = Value;
      continue;
    }
    if (N == "ENCODING") {
      const AnsiString E = rtl::UpperCase(Value);
      Quoted = Quoted || E == "QUOTED-PRINTABLE";
      Base64Text = Base64Text || E == "B" || E == "BASE64";
      continue;
    }
    if (Value.empty()) {
      if (N == "QUOTED-PRINTABLE") Quoted = true;
      else if (N == "BASE64" || N == "B") Base64Text = true;
      else if (N != "8BIT" && N != "7BIT" && !N.empty()) {
        if (TypeAt == AnsiString::npos) TypeAt = Params.size();
        Types.push_back(rtl::Trim(A.Name));
      }
      continue;
    }
    if (N == "TYPE") {
      if (TypeAt == AnsiString::npos) TypeAt = Params.size();
      for (const AnsiString& T : SplitUnescaped(Value, ','))
        if (!rtl::Trim(T).empty()) Types.push_back(rtl::Trim(T));
      continue;
    }
    if (N == "CN" && A.Encoding == veNone) {
      A.Value = VCardParamText(A.Value, V == cs40 ? "4.0" : "3.0");
      A.Encoding = vePlain;
    }
    if (N == "VALUE") {
      const AnsiString U = rtl::UpperCase(Value);
      if (U == "URL") {
        A.Value = "uri";
        A.Encoding = vePlain;
      } else if (U == "BINARY") {
        Binary = Binary || Item.Encoding == veBase64;
        if (V == cs40) continue;  // binary values are data: URIs there
      }
    }
    Params.push_back(std::move(A));
  }

  // The value of a property kept as its source wrote it (or, kept by an
  // earlier reader, with the encoding word of 2.1 among its parameters).
  if (Item.Encoding == veNone && (Quoted || Base64Text)) Item.Encoding = vePlain;
  if (Item.Encoding == vePlain) {
    if (Quoted) {
      AnsiString Encoded = Item.Value;
      while (!Encoded.empty() && Encoded.back() == '=') Encoded.pop_back();  // a soft break with nothing after it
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
        if (rtl::SameText(A.Name, "VALUE") && !rtl::SameText(A.Value, "text")) TextValue = false;
      if (IsURIProperty(Bare)) VEscapedString(Item.Value);
      else if (TextValue && IsTextProperty(Bare)) Item.Value = ReescapeText(Item.Value, Bare, V);
      // A line end that decoding brought in is written as its escape: it
      // would end the line.
      AnsiString Lines;
      for (std::size_t I = 0; I < Item.Value.size(); ++I) {
        const char C = Item.Value[I];
        if (C == '\r' && I + 1 < Item.Value.size() && Item.Value[I + 1] == '\n') continue;
        if (C == '\r' || C == '\n') Lines += "\\n";
        else Lines += C;
      }
      Item.Value = std::move(Lines);
    }
  } else if (Item.Encoding != veBase64 && IsURIProperty(Bare)) {
    // A URI is written as it stands: a backslash before its ';' or ','
    // would be part of it.
    std::erase_if(Item.Value, [](char C) { return C == '\r' || C == '\n'; });
    Item.Encoding = vePlain;
  }

  // Media types of pictures, sounds and keys: data: URIs and MEDIATYPE in
  // vCard 4.0, type words in 3.0 (where a data: URI of base64 is the
  // binary value it holds, and any other reference says VALUE=uri).
  AnsiString MediaType;
  if (IsMediaProperty(Bare) && V == cs30 && Item.Encoding != veBase64) {
    const std::string_view Value = Item.Value;
    const std::size_t Comma = Value.find(',');
    if (Value.size() > 5 && rtl::SameText(Value.substr(0, 5), "data:") && Comma != std::string_view::npos &&
        Value.substr(0, Comma).size() >= 7 && rtl::SameText(Value.substr(Comma - 7, 7), ";base64")) {
      const std::string_view Head = Value.substr(5, Comma - 12);
      if (!Head.empty()) Types.push_back(AnsiString(Head.substr(0, Head.find(';'))));
      Item.Value = Base64::Base64Decode(Value.substr(Comma + 1), false);
      Item.Encoding = veBase64;
      std::erase_if(Params, [](const TVersitAttribute& A) { return rtl::SameText(A.Name, "VALUE"); });
    } else if (Value.find(':') != std::string_view::npos) {
      bool Typed = false;
      for (const TVersitAttribute& A : Params) Typed = Typed || rtl::SameText(A.Name, "VALUE");
      if (!Typed) Params.push_back({"VALUE", "uri", {}, {}, vePlain});
    }
  }
  if (IsMediaProperty(Bare)) {
    std::vector<AnsiString> Kept;
    for (const AnsiString& T : Types) {
      const AnsiString M = VCardMediaType(Bare, T);
      if (M.empty() || !MediaType.empty()) {
        Kept.push_back(T);
        continue;
      }
      MediaType = M;
      if (V == cs30) Kept.push_back(TypeWordOf(M));
    }
    Types = std::move(Kept);
  }
  // (A name that is neither the version's nor an extension's is a caller's
  // own, as the directory converters' are: its binary value stays so.)
  const bool Own = !(V == cs40 ? Properties40() : Properties30()).count(Bare) &&
                   !(Bare.size() > 2 && Bare[0] == 'X' && Bare[1] == '-');
  if (V == cs40 && !Own) {
    if (Item.Encoding == veBase64) {
      Item.Value = Folded("data:" + MediaType + ";base64," + Base64::Base64Encode(Item.Value));
      Item.Encoding = vePlain;
      if (!IsMediaProperty(Bare)) Params.push_back({"VALUE", "uri", {}, {}, vePlain});
    } else if (!MediaType.empty()) {
      bool Has = false;
      for (const TVersitAttribute& A : Params) Has = Has || rtl::SameText(A.Name, "MEDIATYPE");
      if (!Has) Params.push_back({"MEDIATYPE", MediaType, {}, {}, vePlain});
    }
  }
  AnsiString List;
  for (const AnsiString& T : Types)
    if (const AnsiString W = ParamText(T); !W.empty()) List += (List.empty() ? "" : ",") + W;
  if (!List.empty())
    Params.insert(Params.begin() + static_cast<std::ptrdiff_t>(std::min(TypeAt, Params.size())),
                  {"TYPE", List, {}, {}, vePlain});
  Item.Attributes = std::move(Params);

  // Values whose form differs between the versions.
  if (Bare == "BDAY" || Bare == "ANNIVERSARY" || Bare == "DEATHDATE") {
    bool TextValue = false;
    for (const TVersitAttribute& A : Item.Attributes)
      TextValue = TextValue || (rtl::SameText(A.Name, "VALUE") && rtl::SameText(A.Value, "text"));
    if (!TextValue) ConformDate(Item, V);
  } else if (Bare == "GEO") {
    ConformGeo(Item, V);
  } else if (Bare == "TZ" && V == cs30) {
    const AnsiString T = rtl::Trim(Item.Value);
    if (T.size() == 5 && (T[0] == '+' || T[0] == '-') &&
        std::all_of(T.begin() + 1, T.end(), [](char C) { return C >= '0' && C <= '9'; }))
      Item.Value = T.substr(0, 3) + ":" + T.substr(3);
  }

  // Names: a property of the other version that this one does not have,
  // or one that no version has but the card object writes, is written as
  // an extension of the same name. (Other names are left alone: they are
  // a caller's own, as the directory converters' are.)
  const auto& Known = V == cs40 ? Properties40() : Properties30();
  const auto& Other = V == cs40 ? Properties30() : Properties40();
  if (!Known.count(Bare) && (Other.count(Bare) || Bare == "OFFICE" || Bare == "DTSTAMP" || Bare == "SEX"))
    Item.Name = Group + "X-" + VNameWithoutGroup(Item.Name);
}

/// The type words of an item written in the syntax of 3.0 or 4.0, upper
/// case.
std::set<AnsiString> TypeWords(const TVersitItem& Item) {
  std::set<AnsiString> Words;
  for (const TVersitAttribute& A : Item.Attributes)
    if (rtl::SameText(A.Name, "TYPE"))
      for (const AnsiString& W : SplitUnescaped(A.Value, ','))
        if (!rtl::Trim(W).empty()) Words.insert(rtl::UpperCase(rtl::Trim(W)));
  return Words;
}

}  // namespace

void VCardItemsToVersion(TVersitItems& Items, std::string_view Version) {
  const AnsiString Ver = rtl::Trim(Version);
  if (!SystemUnit::CompareVersion(Ver, "3.0")) return;
  const TCardSyntax V = SystemUnit::CompareVersion(Ver, "4.0") ? cs40 : cs30;
  TVersitItems Out;
  Out.reserve(Items.size());
  for (TVersitItem& Item : Items) {
    const bool Label = V == cs40 && rtl::UpperCase(VNameWithoutGroup(Item.Name)) == "LABEL";
    ConformItem(Item, V);
    if (Label) {
      // vCard 4.0 has no LABEL: the label is a parameter of its address,
      // the nearest one before it of the same types that has none yet
      // (else it stays an extension property).
      AnsiString Text = Item.Value;
      if (Item.Encoding == vePlain) VEscapedString(Text);
      bool Placed = false;
      for (auto It = Out.rbegin(); It != Out.rend() && !Placed; ++It) {
        if (rtl::UpperCase(VNameWithoutGroup(It->Name)) != "ADR" || TypeWords(*It) != TypeWords(Item)) continue;
        bool Has = false;
        for (const TVersitAttribute& A : It->Attributes) Has = Has || rtl::SameText(A.Name, "LABEL");
        if (Has) continue;
        It->Attributes.push_back({"LABEL", CaretQuoted(Text), {}, {}, vePlain});
        Placed = true;
      }
      if (Placed) continue;
    }
    Out.push_back(std::move(Item));
  }
  Items = std::move(Out);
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
  if (!SystemUnit::CompareVersion(Version, "4.0")) return ParamText(Text);
  AnsiString Quoted = CaretQuoted(Text);
  if (Quoted.find_first_of(":;,") == AnsiString::npos) Quoted = Quoted.substr(1, Quoted.size() - 2);
  return Quoted;
}

}  // namespace VersitUnit
