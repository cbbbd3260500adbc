// The phone kinds of the contact mapping and the card's own properties that
// the contact's columns cannot hold (see GWVersitContacts_private.h).

#include "groupware/GWVersitContacts_private.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/SysUtils.h"

namespace GWVersitUnit {

using namespace VersitTypes;
using VersitUnit::TvCard;

// ---- Phone kinds ---------------------------------------------------------------------------

const char* ContactPhoneKind(const TvCardPhone& P) {
  const auto& T = P.Types;
  if (T[vpFAX] && T[vpHOME]) return CalendarCore::PhoneFaxHome;
  if (T[vpFAX] && T[vpWORK]) return CalendarCore::PhoneFaxWork;
  if (T[vpFAX]) return CalendarCore::PhoneOtherFax;
  if (T[vpHOME] && T[vpPREF]) return CalendarCore::PhoneHome1;
  if (T[vpHOME]) return CalendarCore::PhoneHome2;
  if (T[vpWORK] && T[vpPREF]) return CalendarCore::PhoneWork1;
  if (T[vpWORK] && T[vpVOICE]) return CalendarCore::PhoneWork2;
  if (T[vpWORK]) return CalendarCore::PhoneCompany;
  if (T[vpCAR]) return CalendarCore::PhoneCar;
  if (T[vpISDN]) return CalendarCore::PhoneISDN;
  if (T[vpPAGER]) return CalendarCore::PhonePager;
  if (T[vpCELL]) return CalendarCore::PhoneMobile;
  if (T[vpPREF]) return CalendarCore::PhonePrimary;
  if (T[vpXRADIO]) return CalendarCore::PhoneRadio;
  if (T[vpXTELEX]) return CalendarCore::PhoneTelex;
  if (T[vpXHEARING]) return CalendarCore::PhoneHearing;
  if (T[vpXCALLBACK]) return CalendarCore::PhoneCallback;
  if (T[vpXASSISTANT]) return CalendarCore::PhoneAssistant;
  return CalendarCore::PhoneOther;
}

const char* ContactAddressKind(const TvCardAddress& A) {
  const auto& T = A.Types;
  if (T[vcHOME]) return CalendarCore::LocationHome;
  if (T[vcWORK]) return CalendarCore::LocationOffice;
  if (T[vcPOSTAL]) return CalendarCore::LocationMailing;
  return CalendarCore::LocationOther;
}

void SetContactPhoneFlags(std::string_view Code, TvCardPhone& P) {
  auto& T = P.Types;
  const AnsiString C = rtl::UpperCase(Code);
  if (C == "A") T[vpPREF] = T[vpHOME] = T[vpVOICE] = true;
  else if (C == "B") T[vpHOME] = T[vpVOICE] = true;
  else if (C == "D") T[vpPREF] = T[vpWORK] = T[vpVOICE] = true;
  else if (C == "E") T[vpWORK] = T[vpVOICE] = true;
  else if (C == "F") T[vpHOME] = T[vpFAX] = true;
  else if (C == "G") T[vpWORK] = T[vpFAX] = true;
  else if (C == "I") T[vpWORK] = true;
  else if (C == "J") T[vpCAR] = true;
  else if (C == "K") T[vpISDN] = true;
  else if (C == "L") T[vpCELL] = true;
  else if (C == "N") T[vpFAX] = true;
  else if (C == "O") T[vpPAGER] = true;
  else if (C == "P") T[vpPREF] = true;
  else if (C == "Q") T[vpXRADIO] = true;
  else if (C == "R") T[vpXTELEX] = true;
  else if (C == "S") T[vpXHEARING] = true;
  else if (C == "C") T[vpXASSISTANT] = true;
  else if (C == "H") T[vpXCALLBACK] = true;
  else T[vpNone] = true;
}

namespace {

/// The type words of an item: the values of TYPE parameters split at ","
/// and bare parameters (2.1), upper case; Default is left out.
std::set<AnsiString> TypeWords(const TVersitItem& Item, std::string_view Default = {}) {
  std::set<AnsiString> Words;
  auto Add = [&](std::string_view W) {
    AnsiString U = rtl::UpperCase(rtl::Trim(W));
    if (!U.empty() && U != Default) Words.insert(std::move(U));
  };
  for (const TVersitAttribute& A : Item.Attributes) {
    if (A.Name == "TYPE") {
      size_t Pos = 0;
      while (Pos <= A.Value.size()) {
        size_t Comma = A.Value.find(',', Pos);
        if (Comma == AnsiString::npos) Comma = A.Value.size();
        Add(std::string_view(A.Value).substr(Pos, Comma - Pos));
        Pos = Comma + 1;
      }
    } else if (A.Value.empty()) {
      Add(A.Name);
    }
  }
  return Words;
}

/// Whether the item carries a parameter with a value other than TYPE (the
/// character set and transfer encoding describe the text, not the value).
bool HasOtherParameters(const TVersitItem& Item, std::string_view Allowed = {}) {
  for (const TVersitAttribute& A : Item.Attributes)
    if (!A.Value.empty() && A.Name != "TYPE" && A.Name != "CHARSET" && A.Name != "ENCODING" && A.Name != Allowed)
      return true;
  return false;
}

bool HasGroup(const TVersitItem& Item) { return Item.Name.find('.') != AnsiString::npos; }

/// Whether a value is a data: URI that names a media type (data:image/png;base64,...).
bool DataURIMediaType(std::string_view Value) {
  if (Value.size() < 5 || !rtl::SameText(Value.substr(0, 5), "data:")) return false;
  const std::size_t Comma = Value.find(',');
  return Comma != std::string_view::npos && Comma > 5 && Value[5] != ';';
}

/// Whether a value as written holds a ',' that no backslash escapes (one
/// that parts a list).
bool HoldsBareComma(std::string_view Raw) {
  for (size_t I = 0; I < Raw.size(); ++I) {
    if (Raw[I] == '\\') ++I;
    else if (Raw[I] == ',') return true;
  }
  return false;
}

template <std::size_t N>
std::set<AnsiString> FlagWords(const std::array<bool, N>& Types, const char* const* Table,
                               std::string_view Default = {}) {
  std::set<AnsiString> Words;
  for (std::size_t I = 0; I < N; ++I)
    if (Types[I] && Table[I][0] != '\0' && Table[I] != Default) Words.insert(rtl::UpperCase(Table[I]));
  return Words;
}

/// The flags of Table that the item's type words name (FlagWords read back).
template <std::size_t N>
void WordFlags(const TVersitItem& Item, const char* const* Table, std::array<bool, N>& Types) {
  for (const AnsiString& W : TypeWords(Item)) {
    bool Found = false;
    const int T = VTypeStringIndex(Table, static_cast<int>(N) - 1, W, Found);
    if (Found) Types[static_cast<std::size_t>(T)] = true;
  }
}

/// A component for a structured value: its separators escaped, lists (",")
/// left as they are.
AnsiString EscapeComponent(std::string_view S) {
  AnsiString R;
  R.reserve(S.size());
  for (size_t I = 0; I < S.size(); ++I) {
    const char C = S[I];
    if (C == '\\' || C == ';') {
      R += '\\';
      R += C;
    } else if (C == '\r') {
      if (I + 1 < S.size() && S[I + 1] == '\n') ++I;
      R += "\\n";
    } else if (C == '\n') {
      R += "\\n";
    } else {
      R += C;
    }
  }
  return R;
}

/// V as a parameter value of a line, in quotes when Quote: a backslash and
/// a line end in the escapes the reader undoes (a raw line end would end
/// the line), any quote of its own left out.
AnsiString WrittenParameter(std::string_view V, bool Quote) {
  if (!Quote && V.find_first_of("\\\r\n") == std::string_view::npos) return AnsiString(V);
  AnsiString R;
  R.reserve(V.size() + 8);
  if (Quote) R += '"';
  for (size_t I = 0; I < V.size(); ++I) {
    const char C = V[I];
    if (C == '"') continue;
    if (C == '\\') {
      R += "\\\\";
    } else if (C == '\r' || C == '\n') {
      if (C == '\r' && I + 1 < V.size() && V[I + 1] == '\n') ++I;
      R += "\\n";
    } else {
      R += C;
    }
  }
  if (Quote) R += '"';
  return R;
}

/// A parameter value as the line holds it: in quotes when it holds a
/// separator or an '=', or begins or ends with a blank (an address's LABEL
/// always, as the writer gives it); a
/// backslash and a line end (an address's LABEL of 4.0 has them) as
/// WrittenParameter writes them. The reader takes the quotes off, and with
/// them what told a list from a text holding a ',': a name (CN="Doe,
/// John") is quoted again, a list of calendar addresses
/// (DELEGATED-FROM="mailto:a@x","mailto:b@x") has each address in quotes
/// of its own, and any other list (TYPE=WORK,VOICE) stays bare.
AnsiString ParameterValue(std::string_view Name, std::string_view V) {
  if ((Name == "DELEGATED-FROM" || Name == "DELEGATED-TO" || Name == "MEMBER") &&
      V.find(',') != std::string_view::npos) {
    AnsiString R;
    std::size_t From = 0;
    for (;;) {
      const std::size_t Comma = std::min(V.find(',', From), V.size());
      if (From > 0) R += ',';
      R += WrittenParameter(V.substr(From, Comma - From), true);
      if (Comma == V.size()) break;
      From = Comma + 1;
    }
    return R;
  }
  // (An '=' is quoted too: a reader ends a bare value at it; and so is a
  // blank or a control at either end, which a reader trims off a bare
  // value.)
  auto Trimmed = [](char C) { return static_cast<unsigned char>(C) <= 32; };
  const bool Quote = Name == "LABEL" || V.find_first_of(":;\"=") != std::string_view::npos ||
                     (Name == "CN" && V.find(',') != std::string_view::npos) ||
                     (!V.empty() && (Trimmed(V.front()) || Trimmed(V.back())));
  return WrittenParameter(V, Quote);
}

}  // namespace

AnsiString KeptLine(const TVersitItem& Item) {
  AnsiString Line = Item.Name;
  for (const TVersitAttribute& A : Item.Attributes) {
    if (A.Name == "CHARSET" || A.Name == "ENCODING") continue;
    Line += ';';
    Line += A.Name;
    if (!A.Value.empty()) Line += "=" + ParameterValue(A.Name, A.Value);
  }
  if (Item.Encoding == veBase64) return Line + ";ENCODING=b:" + Base64::Base64Encode(Item.Value);
  AnsiString Raw = Item.PlainText();
  AnsiString Unescaped = Raw;
  VEscapedString(Unescaped);
  if (Item.Encoding == veNone && Unescaped == Item.Value) return Line + ":" + Raw;
  // Decoded on the way in (quoted-printable, another character set): the
  // components are written again from their decoded text.
  const int Count = VersitTypes::VersitComponentCount(Raw);
  if (Count < 2) return Line + ":" + VGetEscapeString(Item.Value, vf8bit);
  AnsiString Value;
  for (int I = 0; I < Count; ++I) {
    if (I > 0) Value += ';';
    Value += EscapeComponent(VersitGetListItem(Raw, I, &Item));
  }
  return Line + ":" + Value;
}

bool HoldsEscapedComma(std::string_view Raw) {
  for (size_t I = 0; I + 1 < Raw.size(); ++I)
    if (Raw[I] == '\\' && Raw[++I] == ',') return true;
  return false;
}

/// A key as stored and compared: line ends are not kept alike by every
/// store, so they take no part.
AnsiString KeyText(std::string_view Key) {
  // (Nor do blanks at its ends: the rows give their texts back trimmed, and
  // a value a sloppy export ends with a blank would keep its line from it.)
  while (!Key.empty() && (Key.front() == ' ' || Key.front() == '\t')) Key.remove_prefix(1);
  while (!Key.empty() && (Key.back() == ' ' || Key.back() == '\t')) Key.remove_suffix(1);
  AnsiString R;
  R.reserve(Key.size());
  for (char C : Key)
    if (C != '\r' && C != '\n') R += C;
    else if (C == '\n') R += '\x1f';
  return R;
}

namespace {

AnsiString JD(double Date) {
  return std::to_string(Date == 0 ? 0 : SystemUnit::GregorianToJD(std::fabs(Date)));
}

/// (Each part trimmed: the rows give the parts back so, and a part a
/// sloppy export ends with a blank would keep the line from its address.)
AnsiString AddressKey(const TvCardAddress& A) {
  return rtl::Trim(A.Street) + "\n" + rtl::Trim(A.Locality) + "\n" + rtl::Trim(A.Region) + "\n" +
         rtl::Trim(A.PostalCode) + "\n" + rtl::Trim(A.Country);
}

bool AddressWritten(const TvCardAddress& A) {
  return !(A.Street + A.Locality + A.Region + A.PostalCode + A.Country).empty();
}

/// The key of a single-valued property's column value; false for names
/// that are not single-valued columns.
bool SingleKey(const TvCard& Card, std::string_view Name, AnsiString& Key) {
  if (Name == "FN") Key = Card.FN;
  // (The parts of a structured value trimmed, as AddressKey's.)
  else if (Name == "N")
    Key = rtl::Trim(Card.Name.FamilyName) + "\n" + rtl::Trim(Card.Name.GivenName) + "\n" +
          rtl::Trim(Card.Name.AddName) + "\n" + rtl::Trim(Card.Name.PrefixName) + "\n" +
          rtl::Trim(Card.Name.SuffixName);
  else if (Name == "NICKNAME") Key = Card.NickName;
  else if (Name == "TITLE") Key = Card.Org.Title;
  else if (Name == "ROLE") Key = Card.Org.Role;
  else if (Name == "ORG") Key = rtl::Trim(Card.Org.OrgName) + "\n" + rtl::Trim(Card.Org.OrgUnit);
  else if (Name == "NOTE") Key = Card.Note;
  else if (Name == "CATEGORIES") Key = Card.Categories;
  else if (Name == "SORT-STRING") Key = Card.SortString;
  else if (Name == "FBURL") Key = Card.FBURL;
  else if (Name == "UID") Key = Card.UID;
  else if (Name == "BDAY") Key = JD(Card.BDay);
  else if (Name == "ANNIVERSARY") Key = JD(Card.Anniversary);
  else if (Name == "GENDER") Key = std::to_string(Card.Sex);
  else if (Name == "CLASS") Key = VClassType[Card.Class_ <= vcConfidential ? Card.Class_ : vcPublic];
  else if (Name == "KEY") Key = VersitMD5(Card.Key);  // bytes: their digest
  else return false;
  return true;
}

/// Whether the card is written as vCard 4.0.
bool WritesVersion4(const TvCard& Card) {
  if (Card.Data.Version.empty()) return Card.Data.Format == vf8bit;
  return SystemUnit::CompareVersion(rtl::Trim(Card.Data.Version), "4.0");
}

/// Clears the field of a single-valued property (the gender stays below
/// vCard 4.0: older versions write the gender column in a form of their
/// own beside the kept GENDER).
void ClearSingle(TvCard& Card, std::string_view Name) {
  if (Name == "FN") Card.FN.clear();
  else if (Name == "N") Card.Name = {};
  else if (Name == "NICKNAME") Card.NickName.clear();
  else if (Name == "TITLE") Card.Org.Title.clear();
  else if (Name == "ROLE") Card.Org.Role.clear();
  else if (Name == "ORG") Card.Org.OrgName.clear(), Card.Org.OrgUnit.clear(), Card.Org.OrgOtherUnit.clear();
  else if (Name == "NOTE") Card.Note.clear();
  else if (Name == "CATEGORIES") Card.Categories.clear();
  else if (Name == "SORT-STRING") Card.SortString.clear();
  else if (Name == "FBURL") Card.FBURL.clear();
  else if (Name == "UID") Card.UID.clear();
  else if (Name == "BDAY") Card.BDay = 0;
  else if (Name == "ANNIVERSARY") Card.Anniversary = 0;
  else if (Name == "CLASS") Card.Class_ = vcPublic;
  else if (Name == "KEY") Card.Key.clear();
  else if (Name == "GENDER" && WritesVersion4(Card)) Card.Sex = 0;
}

/// Whether a date value is a plain date (the form the writer gives back).
bool PlainDate(std::string_view Value) {
  AnsiString Digits;
  for (char C : Value)
    if (C != '-') Digits += C;
  if (Digits.size() != 8 || Value.substr(0, 2) == "--") return false;
  return std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; });
}

/// Names the contact's columns or attachments hold, or that the writer
/// builds from the row itself (time stamps).
bool IsModelledName(std::string_view Bare, const TvCard& Card) {
  static const std::set<std::string_view> Names = {
      "FN",   "N",    "NICKNAME",    "PHOTO", "BDAY", "ANNIVERSARY", "ADR",    "LABEL",   "TEL",
      "EMAIL", "IMPP", "TITLE",      "ROLE",  "ORG",  "CATEGORIES",  "NOTE",   "SORT-STRING", "UID",
      "URL",  "CLASS", "KEY",        "FBURL", "SEX",  "GENDER",      "OFFICE", "ATTACH",  "REV",
      "CREATED", "DTSTAMP", "LAST-MODIFIED"};
  if (Names.count(Bare)) return true;
  if (Bare == Card._VKind) return Card.Kind == vkGroup;
  if (Bare == Card._VMember) return Card.Kind == vkGroup;
  return false;
}

/// Whether the kept-property mechanism of the card object already keeps
/// the item (X- properties, the related list, references it kept). The
/// card judges a grouped property by its bare name: a property it does not
/// model in a group named X-... (X-A.SOUND) is not among its X- ones. A
/// binary value comes here whatever its name (an X- row keeps text, so it
/// is kept base64 with its encoding), and so do the kind in the spelling of
/// 2.1 and 3.0 (the card takes it for its Kind field, which the contact
/// holds only for a list) and the meeting property of events.
bool KeptByCard(const TvCard& Card, const TVersitItem& Item, std::string_view Bare) {
  // (A value of parts has no X- row: its line keeps it, of an extension
  // property and of another the card keeps, TZ or LANG, alike.)
  if (Item.Encoding == veBase64 || XPropertyKeptAsLine(Card, Item)) return false;
  // (The mailer in the spelling of vCard 4.0, which the writer gives it, is
  // read into the card's field, which no column holds: only its line keeps
  // it, as MAILER's.)
  if (Bare.size() >= 2 && (Bare[0] == 'X' || Bare[0] == 'x') && Bare[1] == '-')
    return Bare != Card._VKind && Bare != VersitUnit::kMeetingPropertyName && Bare != "X-MAILER";
  for (const AnsiString& R : Card.X_Related)
    if (R == Bare || R == Item.Name) return true;
  for (const TVersitAttribute& E : Card.X)
    if (E.Name == Item.Name && E.Value == Item.Value) return true;
  return false;
}

}  // namespace

bool XPropertyKeptAsLine(const TvCard& Card, const TVersitItem& Item) {
  if (Item.Encoding == veBase64 || VersitTypes::VersitComponentCount(Item.PlainText()) < 2) return false;
  // (Only what the card keeps among its X- properties: one that a field
  // models is written from the field.)
  return std::any_of(Card.X.begin(), Card.X.end(),
                     [&](const TVersitAttribute& E) { return E.Name == Item.Name && E.Value == Item.Value; });
}

namespace {

/// The phone flags that the address books' own type words of a line name
/// (HOME2, WORKFAX, MAIN), beside those of the version's words.
void AddPhoneWordFlags(const TVersitItem& Item, decltype(TvCardPhone::Types)& T) {
  for (const AnsiString& W : TypeWords(Item)) {
    if (W == "HOME2") T[vpHOME] = true;
    else if (W == "WORK2") T[vpWORK] = T[vpVOICE] = true;
    else if (W == "HOMEFAX") T[vpHOME] = T[vpFAX] = true;
    else if (W == "WORKFAX") T[vpWORK] = T[vpFAX] = true;
    else if (W == "MAIN") T[vpPREF] = true;
    else if (W == "ASSISTANT" || W == "ASSISTANTPHONE") T[vpXASSISTANT] = true;
  }
}

}  // namespace

void ReadPhoneTypeWords(TvCard& Card) {
  const std::vector<TVersitItem*> Items = Card.FindItems("TEL");
  for (size_t I = 0; I < Items.size() && I < Card.Phone.size(); ++I) AddPhoneWordFlags(*Items[I], Card.Phone[I].Types);
}

std::vector<TKeptProperty> CollectKeptProperties(TvCard& Card, const TContactSlots& Slots) {
  std::vector<TKeptProperty> Kept;
  auto Extra = [&](const TVersitItem& Item) {
    if (!Item.Value.empty()) Kept.push_back({false, {}, KeptLine(Item)});
  };
  auto Shadow = [&](const TVersitItem& Item, const AnsiString& Key) {
    if (!Item.Value.empty()) Kept.push_back({true, KeyText(Key), KeptLine(Item)});
  };
  const bool Group = Card.Kind == vkGroup;

  // Telephones: one column per kind; the type words must come back.
  const std::vector<TVersitItem*> Tels = Card.FindItems("TEL");
  for (size_t I = 0; I < Tels.size() && I < Card.Phone.size(); ++I) {
    const TVersitItem& Item = *Tels[I];
    if (Group || I >= Slots.PhoneStored.size() || !Slots.PhoneStored[I]) {
      Extra(Item);
      continue;
    }
    TvCardPhone Out;
    SetContactPhoneFlags(ContactPhoneKind(Card.Phone[I]), Out);
    if (HasGroup(Item) || HasOtherParameters(Item) ||
        TypeWords(Item, "VOICE") != FlagWords(Out.Types, VPhoneType, "VOICE"))
      Shadow(Item, CanonicalizePhone(rtl::Trim(Card.Phone[I].Phone)));
  }

  // E-mail addresses: three columns; the first one is written preferred.
  // When one of them must come back from its own line, all of them do, in
  // the order of their columns (the order the columns give them back in),
  // and the addresses no column holds after them.
  if (!Group) {
    const std::vector<TVersitItem*> Mails = Card.FindItems("EMAIL");
    const size_t N = std::min(Mails.size(), Card.Email.size());
    auto Column = [&](size_t I) { return I < Slots.EmailColumn.size() ? Slots.EmailColumn[I] : -1; };
    auto Differs = [&](size_t I) {
      const TVersitItem& Item = *Mails[I];
      const std::set<AnsiString> Out = Column(I) == 1 ? std::set<AnsiString>{"PREF"} : std::set<AnsiString>{};
      return HasGroup(Item) || HasOtherParameters(Item) || TypeWords(Item, "INTERNET") != Out;
    };
    // (The rows give an address two columns hold once: a line of it that
    // matches its column's form would be lost beside the other.)
    auto HeldTwice = [&](size_t I) {
      for (size_t J = 0; J < N; ++J)
        if (J != I && Column(J) >= 0 && rtl::SameText(Card.Email[J].Email, Card.Email[I].Email)) return true;
      return false;
    };
    bool Any = false;
    for (size_t I = 0; I < N; ++I) Any = Any || (Column(I) >= 0 && (Differs(I) || HeldTwice(I)));
    if (Any)
      for (int C = 1; C <= 3; ++C)
        for (size_t I = 0; I < N; ++I)
          if (Column(I) == C) Shadow(*Mails[I], rtl::LowerCase(Card.Email[I].Email));
    for (size_t I = 0; I < N; ++I)
      if (Column(I) < 0) Extra(*Mails[I]);
  } else {
    // A list's rows hold its members: the list's own addresses are kept
    // as they came.
    for (const TVersitItem* Item : Card.FindItems("EMAIL")) Extra(*Item);
  }

  // Instant messaging: three columns, written PERSONAL (the first PREF).
  const std::vector<TVersitItem*> IMs = Card.FindItems("IMPP");
  for (size_t I = 0; I < IMs.size() && I < Card.IM.size(); ++I) {
    const TVersitItem& Item = *IMs[I];
    const int Column = !Group && I < Slots.IMColumn.size() ? Slots.IMColumn[I] : -1;
    if (Column < 0) {
      Extra(Item);
      continue;
    }
    const std::set<AnsiString> Out =
        Column == 1 ? std::set<AnsiString>{"PERSONAL", "PREF"} : std::set<AnsiString>{"PERSONAL"};
    // (An address two columns hold comes back once from the rows: each of
    // its lines comes back from its own.)
    bool HeldTwice = false;
    for (size_t J = 0; J < IMs.size() && J < Card.IM.size(); ++J)
      HeldTwice = HeldTwice || (J != I && J < Slots.IMColumn.size() && Slots.IMColumn[J] >= 0 &&
                                Card.IM[J].IM == Card.IM[I].IM);
    if (HasGroup(Item) || HasOtherParameters(Item) || TypeWords(Item) != Out || HeldTwice)
      Shadow(Item, Card.IM[I].IM);
  }

  // Web pages: one per kind.
  const std::vector<TVersitItem*> URLs = Card.FindItems("URL");
  for (size_t I = 0; I < URLs.size() && I < Card.URL.size(); ++I) {
    const TVersitItem& Item = *URLs[I];
    if (Group || I >= Slots.URLStored.size() || !Slots.URLStored[I]) {
      Extra(Item);
      continue;
    }
    // An untyped address of an older version is a home or work page by its
    // position: the writers give it that type where their version has one.
    if (HasGroup(Item) || !Item.Attributes.empty()) Shadow(Item, Card.URL[I].URL);
  }

  // Addresses and their labels.
  const std::vector<TVersitItem*> Adrs = Card.FindItems("ADR");
  const std::vector<TVersitItem*> Labels = Card.FindItems("LABEL");
  for (size_t I = 0; I < Adrs.size() && I < Card.Address.size(); ++I) {
    const TVersitItem& Item = *Adrs[I];
    const TvCardAddress& A = Card.Address[I];
    TVersitItem* Label = I < Labels.size() ? Labels[I] : nullptr;
    const char Type = I < Slots.AddressType.size() ? Slots.AddressType[I] : 0;
    if (Group || Type == 0 || !AddressWritten(A)) {
      Extra(Item);
      if (Label) Extra(*Label);
      continue;
    }
    std::set<AnsiString> Out;
    if (Type == 'H') Out = {"HOME"};
    else if (Type == 'B') Out = {"WORK"};
    else if (Type == 'M') Out = {"POSTAL"};
    const bool Differs = HasGroup(Item) || HasOtherParameters(Item) || TypeWords(Item) != Out ||
                         !A.PostOffice.empty() || !A.Extended.empty() ||
                         VersitTypes::VersitComponentCount(Item.PlainText()) > 7;
    if (Differs) Shadow(Item, AddressKey(A));
    if (Label && (Differs || HasGroup(*Label) || HasOtherParameters(*Label) || TypeWords(*Label) != Out))
      Shadow(*Label, A.Label_);
  }
  for (size_t I = Adrs.size(); I < Labels.size(); ++I) Extra(*Labels[I]);

  // Single-valued properties: the last one of a name is the column's.
  for (const char* Name : {"FN", "N", "NICKNAME", "TITLE", "ROLE", "ORG", "NOTE", "CATEGORIES", "SORT-STRING",
                           "FBURL", "UID", "BDAY", "ANNIVERSARY", "GENDER", "PHOTO", "KEY", "CLASS", "SEX",
                           "OFFICE"}) {
    const std::vector<TVersitItem*> Items = Card.FindItems(Name);
    if (Items.empty()) continue;
    for (size_t I = 0; I + 1 < Items.size(); ++I)
      if (!KeptByCard(Card, *Items[I], Name)) Extra(*Items[I]);
    const TVersitItem& Last = *Items.back();
    // (A value of parts the card keeps, a picture's or key's address with a
    // ';' in it, has no X- row: its line keeps it.)
    if (XPropertyKeptAsLine(Card, Last)) {
      Extra(Last);
      continue;
    }
    AnsiString Key;
    if (!SingleKey(Card, Name, Key)) continue;
    const std::string_view N(Name);
    if (N == "KEY" && Card.Key.empty()) continue;  // a reference: the card keeps it
    bool Differs = HasGroup(Last) || HasOtherParameters(Last, N == "BDAY" || N == "ANNIVERSARY" ? "VALUE" : "");
    Differs = Differs || !TypeWords(Last).empty();
    // (A key given as a data: URI names its media type there alone; the
    // column holds the bytes.)
    if (N == "KEY") Differs = Differs || DataURIMediaType(Last.Value);
    if (N == "GENDER") Differs = true;  // its text and identity part: only the line keeps them
    if (N == "CLASS") Differs = Differs || Card.Class_ == vcPublic;  // not written when public
    if (N == "ORG")
      for (int C = 2; C < VersitTypes::VersitComponentCount(Last.PlainText()) && !Differs; ++C)
        Differs = !VersitGetListItem(Last.PlainText(), C, &Last).empty();
    if (N == "N") Differs = Differs || VersitTypes::VersitComponentCount(Last.PlainText()) > 5;
    // (A list of nicknames: the column holds them as one text, which is
    // written as one nickname; and a category holding a ',', where the
    // column parts the categories by ','. Before vCard 3.0 a ',' is text
    // and escapes nothing.)
    const bool Lists = VersitTypes::VVersionAtLeast(rtl::Trim(Card.Data.Version), "3.0");
    if (N == "NICKNAME") Differs = Differs || (Lists && HoldsBareComma(Last.PlainText()));
    if (N == "CATEGORIES") Differs = Differs || (Lists && HoldsEscapedComma(Last.PlainText()));
    // (A date of eight digits that is no day, 2001-13-45, leaves its column
    // empty: only the line keeps it.)
    if (N == "BDAY" || N == "ANNIVERSARY")
      Differs = Differs || !PlainDate(rtl::Trim(Last.Value)) || (N == "BDAY" ? Card.BDay : Card.Anniversary) == 0;
    if (Differs) Shadow(Last, Key);
  }

  // Everything the model keeps nowhere.
  for (const TVersitItem& Item : Card.Data.Items) {
    const AnsiString Bare = rtl::UpperCase(VNameWithoutGroup(Item.Name));
    if (IsModelledName(Bare, Card) || KeptByCard(Card, Item, Bare)) continue;
    if (Bare == "X-MAILER") {
      // (Kept as MAILER, which each version's writer puts into its own form.)
      TVersitItem Mailer = Item;
      Mailer.Name.replace(Mailer.Name.size() - Bare.size(), Bare.size(), "MAILER");
      Extra(Mailer);
      continue;
    }
    Extra(Item);
  }
  return Kept;
}

std::vector<TKeptProperty> KeptBesideChangedEntries(const std::vector<TKeptProperty>& Kept, const TCardEntries& Before,
                                                    const TvCard& Card) {
  // The kinds and keys of the entries Card holds and Before does not hold
  // as they are, compared as the columns hold them: a phone by its kind's
  // column and number, an address by its kind's row and its parts, an
  // e-mail or IM address (the forms give them no kinds) by itself.
  std::set<std::pair<AnsiString, AnsiString>> Changed;
  auto Changes = [](const auto& Before, const auto& After, auto Same) {
    return std::none_of(Before.begin(), Before.end(), [&](const auto& B) { return Same(B, After); });
  };
  for (const TvCardPhone& P : Card.Phone) {
    const AnsiString Number = CanonicalizePhone(rtl::Trim(P.Phone));
    if (Changes(Before.Phone, P, [&](const TvCardPhone& B, const TvCardPhone& A) {
          return CanonicalizePhone(rtl::Trim(B.Phone)) == Number &&
                 std::string_view(ContactPhoneKind(B)) == ContactPhoneKind(A);
        }))
      Changed.insert({"TEL", KeyText(Number)});
  }
  for (const TvCardEmail& E : Card.Email)
    if (Changes(Before.Email, E, [](const TvCardEmail& B, const TvCardEmail& A) { return rtl::SameText(B.Email, A.Email); }))
      Changed.insert({"EMAIL", KeyText(rtl::LowerCase(E.Email))});
  for (const TvCardIM& I : Card.IM)
    if (Changes(Before.IM, I, [](const TvCardIM& B, const TvCardIM& A) { return B.IM == A.IM; }))
      Changed.insert({"IMPP", KeyText(I.IM)});
  for (const TvCardURL& U : Card.URL)
    if (Changes(Before.URL, U, [](const TvCardURL& B, const TvCardURL& A) { return B == A; }))
      Changed.insert({"URL", KeyText(U.URL)});
  for (const TvCardAddress& A : Card.Address)
    if (Changes(Before.Address, A, [](const TvCardAddress& B, const TvCardAddress& N) {
          return std::string_view(ContactAddressKind(B)) == ContactAddressKind(N) && B.PostOffice == N.PostOffice &&
                 B.Extended == N.Extended && AddressKey(B) == AddressKey(N) && B.Label_ == N.Label_;
        })) {
      Changed.insert({"ADR", KeyText(AddressKey(A))});
      Changed.insert({"LABEL", KeyText(A.Label_)});
    }
  std::vector<TKeptProperty> Result;
  for (const TKeptProperty& P : Kept) {
    if (P.Shadow) {
      const std::string_view Line = P.Line;
      const AnsiString Bare = rtl::UpperCase(VNameWithoutGroup(Line.substr(0, Line.find_first_of(";:"))));
      if (Changed.count({Bare, P.Key})) continue;
    }
    Result.push_back(P);
  }
  return Result;
}

AnsiString KeptPropertyParam(const TKeptProperty& P, size_t Position) {
  return std::to_string(Position) + ";" + (P.Shadow ? "shadow:" + P.Key : AnsiString("extra"));
}

size_t ReadKeptPropertyParam(std::string_view Param, TKeptProperty& P) {
  const size_t Semi = Param.find(';');
  size_t Position = 0;
  if (Semi != std::string_view::npos) {
    Position = static_cast<size_t>(rtl::StrToIntDef(Param.substr(0, Semi), 0));
    Param.remove_prefix(Semi + 1);
  }
  P.Shadow = Param.substr(0, 7) == "shadow:";
  P.Key = P.Shadow ? KeyText(Param.substr(7)) : AnsiString();
  return Position;
}

void AddressPartsFromKept(TvCard& Card, const std::vector<TKeptProperty>& Kept) {
  std::vector<bool> Filled(Card.Address.size(), false);
  for (const TKeptProperty& P : Kept) {
    if (!P.Shadow) continue;
    const std::string_view Line = P.Line;
    if (!rtl::SameText(VNameWithoutGroup(Line.substr(0, Line.find_first_of(";:"))), "ADR")) continue;
    TvCard Read;
    Read.SetVersit("BEGIN:VCARD\r\nVERSION:4.0\r\n" + P.Line + "\r\nEND:VCARD\r\n");
    if (Read.Address.empty()) continue;
    const TvCardAddress& From = Read.Address.front();
    if (From.PostOffice.empty() && From.Extended.empty()) continue;
    // (An address of the line's own kind first: two addresses of one place
    // may lie in rows of different kinds.)
    const std::string_view Kind = ContactAddressKind(From);
    for (const bool OwnKind : {true, false}) {
      size_t I = 0;
      for (; I < Card.Address.size(); ++I) {
        TvCardAddress& A = Card.Address[I];
        if (Filled[I] || !A.PostOffice.empty() || !A.Extended.empty() || KeyText(AddressKey(A)) != P.Key ||
            (OwnKind && ContactAddressKind(A) != Kind))
          continue;
        A.PostOffice = From.PostOffice;
        A.Extended = From.Extended;
        Filled[I] = true;
        break;
      }
      if (I < Card.Address.size()) break;
    }
  }
}

// ---- Writing kept properties ---------------------------------------------------------------

bool ParseKeptLine(std::string_view Line, TVersitItem& Item) {
  VersitTypes::TVersitParser P;
  P.SetVersit("BEGIN:VCARD\r\nVERSION:4.0\r\n" + AnsiString(Line) + "\r\nEND:VCARD\r\n", false, true);
  if (P.Data.Items.empty() || P.Data.Items.front().Value.empty()) return false;
  Item = std::move(P.Data.Items.front());
  if (Item.Encoding != veBase64) {
    Item.Value = Item.PlainText();
    Item.Encoding = vePlain;
  }
  Item.Plain.clear();
  Item.PlainIsValue = false;
  for (TVersitAttribute& A : Item.Attributes) {
    A.Value = ParameterValue(A.Name, A.Value);
    A.Encoding = vePlain;
  }
  return true;
}

namespace {

/// A kept line's text (UTF-8) in the 7-bit form: a value with a byte
/// above 127 goes quoted-printable and says its character set, as the
/// writer gives every other text; its escapes stay as they are.
void SevenBitCharset(TVersitItem& Item) {
  if (Item.Encoding != vePlain ||
      std::none_of(Item.Value.begin(), Item.Value.end(), [](char C) { return (C & 0x80) != 0; }))
    return;
  Item.Value = MimeUnit::EncodeQuoted(Item.Value);
  Item.Attributes.push_back({"CHARSET", "UTF-8", {}, {}, vePlain});
  Item.Attributes.push_back({"ENCODING", "QUOTED-PRINTABLE", {}, {}, vePlain});
}

void CopyFields(const TvCard& From, TvCard& To) {
  To.FN = From.FN;
  To.Name = From.Name;
  To.NickName = From.NickName;
  To.Org = From.Org;
  To.Note = From.Note;
  To.Categories = From.Categories;
  To.SortString = From.SortString;
  To.FBURL = From.FBURL;
  To.UID = From.UID;
  To.BDay = From.BDay;
  To.Anniversary = From.Anniversary;
  To.Class_ = From.Class_;
  To.Sex = From.Sex;
  To.Key = From.Key;
  To.Phone = From.Phone;
  To.Email = From.Email;
  To.IM = From.IM;
  To.URL = From.URL;
  To.Address = From.Address;
}

}  // namespace

TKeptPropertyWriter::TKeptPropertyWriter(TvCard& C, const std::vector<TKeptProperty>& Kept) : Card(C) {
  CopyFields(Card, Saved);
  KeptBefore = Card.KeptItems.size();
  // Extras and matched shadows in the order of Kept, so that entries of one
  // kind come back in the order the card gave them (that order tells which
  // address or number comes first).
  std::vector<TVersitItem> Written;
  std::vector<bool> PhoneGone(Card.Phone.size()), EmailGone(Card.Email.size()), IMGone(Card.IM.size()),
      URLGone(Card.URL.size()), AddressGone(Card.Address.size()), LabelGone(Card.Address.size());
  // The entry claimed last, for the label that follows its address.
  size_t Claimed = 0;
  auto Claim = [&Claimed](std::vector<bool>& Gone, auto Match) {
    for (size_t I = 0; I < Gone.size(); ++I)
      if (!Gone[I] && Match(I)) {
        Gone[I] = true;
        Claimed = I;
        return true;
      }
    return false;
  };
  // The address the line before claimed, when it was an address's.
  std::optional<size_t> AddressBefore;
  // Claim, an entry of the line's own kind first.
  auto ClaimOwnKindFirst = [&](std::vector<bool>& Gone, auto Match, auto OwnKind) {
    return Claim(Gone, [&](size_t I) { return Match(I) && OwnKind(I); }) || Claim(Gone, Match);
  };
  // Claim, or, where none is left, true when an entry holds the value: the
  // rows give a value the card held twice (home and work) once, and its
  // second line comes back from its own kept form.
  auto ClaimOrHeld = [&](std::vector<bool>& Gone, auto Match) {
    if (Claim(Gone, Match)) return true;
    for (size_t I = 0; I < Gone.size(); ++I)
      if (Match(I)) return true;
    return false;
  };
  // Whether a kept entry is the shadow of a LABEL (collected right after
  // its address's own).
  auto LabelShadow = [](const TKeptProperty& P) {
    const std::string_view Line = P.Line;
    return P.Shadow && rtl::SameText(VNameWithoutGroup(Line.substr(0, Line.find_first_of(";:"))), "LABEL");
  };
  for (size_t At = 0; At < Kept.size(); ++At) {
    const TKeptProperty& P = Kept[At];
    TVersitItem Item;
    if (!ParseKeptLine(P.Line, Item)) continue;
    if (Card.Data.Format == vf7bit) SevenBitCharset(Item);
    const std::optional<size_t> Before = std::exchange(AddressBefore, std::nullopt);
    if (!P.Shadow) {
      Extras.push_back(Item);
      Written.push_back(std::move(Item));
      continue;
    }
    const AnsiString Bare = rtl::UpperCase(VNameWithoutGroup(Item.Name));
    const AnsiString& K = P.Key;
    bool Matched = false;
    if (Bare == "TEL") {
      // One number may stand in columns of two kinds (work and mobile): the
      // line takes the phone of its own kind first.
      // (Of the words as the reader takes them: MAIN is the primary one.)
      TvCardPhone Typed;
      WordFlags(Item, VPhoneType, Typed.Types);
      AddPhoneWordFlags(Item, Typed.Types);
      const std::string_view Kind = ContactPhoneKind(Typed);
      Matched = ClaimOwnKindFirst(
          PhoneGone, [&](size_t I) { return KeyText(CanonicalizePhone(rtl::Trim(Card.Phone[I].Phone))) == K; },
          [&](size_t I) { return ContactPhoneKind(Card.Phone[I]) == Kind; });
    } else if (Bare == "EMAIL") {
      Matched = ClaimOrHeld(EmailGone, [&](size_t I) { return rtl::SameText(KeyText(Card.Email[I].Email), K); });
    } else if (Bare == "IMPP") {
      Matched = ClaimOrHeld(IMGone, [&](size_t I) { return KeyText(Card.IM[I].IM) == K; });
    } else if (Bare == "URL") {
      Matched = Claim(URLGone, [&](size_t I) { return KeyText(Card.URL[I].URL) == K; });
    } else if (Bare == "ADR") {
      // Two addresses of the same place may lie in rows of different kinds
      // (a work address and a parcel one): the line takes the address of
      // its own kind first, or it would take another's place and type.
      // Two such addresses in rows of one kind (an untyped one and a
      // domestic one) are told apart by their labels: the line takes the
      // address whose label its own label's shadow names, or one without
      // a label where none follows it.
      TvCardAddress Typed;
      WordFlags(Item, VAddressType, Typed.Types);
      const std::string_view Kind = ContactAddressKind(Typed);
      const AnsiString Label = At + 1 < Kept.size() && LabelShadow(Kept[At + 1]) ? Kept[At + 1].Key : AnsiString();
      auto Match = [&](size_t I) { return KeyText(AddressKey(Card.Address[I])) == K; };
      auto OwnKind = [&](size_t I) { return ContactAddressKind(Card.Address[I]) == Kind; };
      Matched = Claim(AddressGone,
                      [&](size_t I) { return Match(I) && OwnKind(I) && KeyText(Card.Address[I].Label_) == Label; }) ||
                ClaimOwnKindFirst(AddressGone, Match, OwnKind);
      if (Matched) AddressBefore = Claimed;
    }
    else if (Bare == "LABEL") {
      // The label of the address whose line came right before it, where
      // that one holds it: two addresses may have labels of one text (a
      // home and a domestic one), and the label of the other stays its own.
      auto Holds = [&](size_t I) { return !K.empty() && KeyText(Card.Address[I].Label_) == K; };
      Matched = Claim(LabelGone, [&](size_t I) { return Before && I == *Before && Holds(I); }) ||
                Claim(LabelGone, Holds);
    }
    else {
      AnsiString Key;
      if (SingleKey(Card, Bare, Key) && KeyText(Key) == K) {
        ClearSingle(Card, Bare);
        Matched = true;
      }
    }
    if (Matched) Written.push_back(std::move(Item));
  }
  // The claimed entries are set aside; an address whose label stays loses
  // only its own line, so its label is written from its kept shadow or not
  // at all.
  auto Drop = [](auto& List, const std::vector<bool>& Gone) {
    size_t I = 0;
    std::erase_if(List, [&](const auto&) { return Gone[I++]; });
  };
  for (size_t I = 0; I < Card.Address.size(); ++I)
    if (LabelGone[I]) Card.Address[I].Label_.clear();
  Drop(Card.Phone, PhoneGone);
  Drop(Card.Email, EmailGone);
  Drop(Card.IM, IMGone);
  Drop(Card.URL, URLGone);
  Drop(Card.Address, AddressGone);
  for (TVersitItem& W : Written) Card.KeptItems.push_back(std::move(W));
}

TKeptPropertyWriter::~TKeptPropertyWriter() {
  CopyFields(Saved, Card);
  Card.KeptItems.resize(KeptBefore);
  for (TVersitItem& E : Extras) Card.KeptItems.push_back(std::move(E));
}

AnsiString ImageMimeType(std::string_view D) {
  auto Starts = [&](std::string_view Magic) { return D.substr(0, Magic.size()) == Magic; };
  if (Starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (Starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (Starts("GIF87a") || Starts("GIF89a")) return "image/gif";
  if (Starts("BM") && D.size() > 14) return "image/bmp";
  if (Starts("RIFF") && D.size() >= 12 && D.substr(8, 4) == "WEBP") return "image/webp";
  if (Starts(std::string_view("II*\0", 4)) || Starts(std::string_view("MM\0*", 4))) return "image/tiff";
  return {};
}

}  // namespace GWVersitUnit
