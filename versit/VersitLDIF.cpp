// LDIF records to vCard text and back.

#include "versit/VersitLDIF.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnit.h"
#include "accounts/LDAPUnit.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"

namespace VersitConvertUnit {

using namespace VersitTypes;
using VersitUnit::TvCard;

namespace {

/// The pieces of S between the separator Sep (empty pieces kept).
std::vector<std::string_view> SplitView(std::string_view S, char Sep) {
  std::vector<std::string_view> R;
  std::size_t From = 0;
  while (true) {
    const std::size_t At = S.find(Sep, From);
    if (At == std::string_view::npos) {
      R.push_back(S.substr(From));
      return R;
    }
    R.push_back(S.substr(From, At - From));
    From = At + 1;
  }
}

/// One line of a postal address (RFC 4517): "$" and backslash escaped as
/// "\24" and "\5C".
AnsiString PostalLine(std::string_view S) {
  using StringUnit::StringReplaceEx;
  return StringReplaceEx(StringReplaceEx(S, "\\", "\\5C", StringUnit::rfReplaceAll), "$", "\\24",
                         StringUnit::rfReplaceAll);
}

/// The text of a postal address line: its "\24" and "\5C" (either case)
/// read back; any other backslash stays as it stands.
AnsiString PostalLineText(std::string_view S) {
  AnsiString R;
  R.reserve(S.size());
  for (std::size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '\\' && I + 2 < S.size()) {
      const std::string_view E = S.substr(I + 1, 2);
      if (E == "24") {
        R += '$';
        I += 2;
        continue;
      }
      if (E == "5C" || E == "5c") {
        R += '\\';
        I += 2;
        continue;
      }
    }
    R += S[I];
  }
  return R;
}

/// True when a value cannot be kept as a text property: it holds a control
/// byte other than TAB, CR and LF, or bytes that are not UTF-8.
bool IsBinaryValue(std::string_view V) {
  for (char C : V) {
    const auto B = static_cast<unsigned char>(C);
    if (B < 32 && B != '\t' && B != '\r' && B != '\n') return true;
  }
  return !StringUnit::IsValidUTF8(V);
}

/// What an attribute of the map does.
enum class TLDIFField : uint8_t {
  Info, PersonalTitle, GivenName, Sn, Cn, Org, Ou, Department, Title, Assistant, Manager, Office, LabeledURI,
  PostalAddress, HomePostalAddress, Street, Locality, Region, PostalCode, Country, TelephoneNumber,
  OtherTelephone, HomePhone, OtherHomePhone, Mobile, Pager, Fax, WorkFax, Telex, Mail, OtherMail, WWWHomePage,
  ThumbnailPhoto
};

const std::unordered_map<std::string_view, TLDIFField>& AttributeMap() {
  static const std::unordered_map<std::string_view, TLDIFField> Map = {
      {"info", TLDIFField::Info},
      {"personaltitle", TLDIFField::PersonalTitle},
      {"givenname", TLDIFField::GivenName},
      {"sn", TLDIFField::Sn},
      {"cn", TLDIFField::Cn},
      {"displayname", TLDIFField::Cn},
      {"o", TLDIFField::Org},
      {"company", TLDIFField::Org},
      {"ou", TLDIFField::Ou},
      {"department", TLDIFField::Department},
      {"title", TLDIFField::Title},
      {"assistant", TLDIFField::Assistant},
      {"manager", TLDIFField::Manager},
      {"physicaldeliveryofficename", TLDIFField::Office},
      {"labeleduri", TLDIFField::LabeledURI},
      {"postaladdress", TLDIFField::PostalAddress},
      {"homepostaladdress", TLDIFField::HomePostalAddress},
      {"streetaddress", TLDIFField::Street},
      {"street", TLDIFField::Street},
      {"location", TLDIFField::Locality},
      {"l", TLDIFField::Locality},
      {"st", TLDIFField::Region},
      {"postalcode", TLDIFField::PostalCode},
      {"co", TLDIFField::Country},
      {"telephonenumber", TLDIFField::TelephoneNumber},
      {"othertelephone", TLDIFField::OtherTelephone},
      {"homephone", TLDIFField::HomePhone},
      {"otherhomephone", TLDIFField::OtherHomePhone},
      {"mobile", TLDIFField::Mobile},
      {"othermobile", TLDIFField::Mobile},
      {"pager", TLDIFField::Pager},
      {"otherpager", TLDIFField::Pager},
      {"facsimilenumber", TLDIFField::Fax},
      {"otherfacsimiletelephonenumber", TLDIFField::Fax},
      {"facsimiletelephonenumber", TLDIFField::WorkFax},
      {"primarytelexnumber", TLDIFField::Telex},
      {"telexnumber", TLDIFField::Telex},
      {"mail", TLDIFField::Mail},
      {"othermailbox", TLDIFField::OtherMail},
      {"proxyaddresses", TLDIFField::OtherMail},
      {"wwwhomepage", TLDIFField::WWWHomePage},
      {"thumbnailphoto", TLDIFField::ThumbnailPhoto},
  };
  return Map;
}

/// The "cn" component of a distinguished name; the value itself when it
/// is not a name with such a component, so that a plain name is kept.
AnsiString CommonNameOf(std::string_view Value) {
  AnsiString CN = LDAPUnit::ldap_getdnitem(Value, "cn");
  return CN.empty() ? AnsiString(Value) : CN;
}

}  // namespace

// ---- TLDIFTovCardDefault ----------------------------------------------------------

TLDIFTovCardDefault::TLDIFTovCardDefault(bool RememberKnownADFields)
    : FRememberKnownADFields(RememberKnownADFields) {}

TLDIFTovCardDefault::~TLDIFTovCardDefault() { ResetParser(); }

void TLDIFTovCardDefault::ResetParser() {
  vCard.reset();
  FParsing = false;
  SplitAddrIdx = -1;
  FSetBy.clear();
}

void TLDIFTovCardDefault::SetSingle(AnsiString& Field, const TVersitItem& Item, AnsiString Value) {
  auto From = std::find_if(FSetBy.begin(), FSetBy.end(), [&](const auto& E) { return E.first == &Field; });
  // (Every attribute is a raw property already when all are remembered.)
  if (!Field.empty() && Field != Value && From != FSetBy.end() && !FRememberKnownADFields) {
    TVersitItem Displaced;
    Displaced.Name = From->second;
    Displaced.Value = Field;
    AddRaw(Displaced);
  }
  Field = std::move(Value);
  if (From != FSetBy.end())
    From->second = Item.Name;
  else
    FSetBy.emplace_back(&Field, Item.Name);
}

void TLDIFTovCardDefault::SetAddress(std::string_view Addr, std::initializer_list<uint8_t> Types) {
  // The lines of a postal address are parted by "$"; a "$" or a backslash
  // inside one comes as "\24" or "\5C" (RFC 4517).
  const std::vector<std::string_view> Parts = SplitView(Addr, '$');
  auto Part = [&](std::size_t I) { return I < Parts.size() ? PostalLineText(rtl::Trim(Parts[I])) : AnsiString(); };
  TvCardAddress A;
  A.Street = Part(0);
  A.Locality = Part(1);
  A.Region = Part(2);
  A.PostalCode = Part(3);
  A.Country = Part(4);
  for (uint8_t T : Types)
    if (T < A.Types.size()) A.Types[T] = true;
  vCard->Address.push_back(std::move(A));
}

void TLDIFTovCardDefault::AppendToSplittedWorkAddr(std::string_view Street, std::string_view Locality,
                                                   std::string_view Region, std::string_view PostalCode,
                                                   std::string_view Country) {
  if (SplitAddrIdx < 0 || static_cast<std::size_t>(SplitAddrIdx) >= vCard->Address.size()) {
    TvCardAddress A;
    A.Types[vcWORK] = true;
    vCard->Address.push_back(std::move(A));
    SplitAddrIdx = static_cast<int>(vCard->Address.size()) - 1;
  }
  TvCardAddress& A = vCard->Address[static_cast<std::size_t>(SplitAddrIdx)];
  auto Fill = [](AnsiString& Field, std::string_view Value) {
    if (Field.empty()) Field = AnsiString(Value);
  };
  Fill(A.Street, Street);
  Fill(A.Locality, Locality);
  Fill(A.Region, Region);
  Fill(A.PostalCode, PostalCode);
  Fill(A.Country, Country);
}

void TLDIFTovCardDefault::AddPhone(std::string_view Val, std::initializer_list<uint8_t> Types) {
  if (Val.empty()) return;
  TvCardPhone P;
  P.Phone = AnsiString(Val);
  for (uint8_t T : Types)
    if (T < P.Types.size()) P.Types[T] = true;
  vCard->Phone.push_back(std::move(P));
}

void TLDIFTovCardDefault::AddEmail(std::string_view Val, uint8_t Type_, bool Primary) {
  if (Val.empty()) return;
  TvCardEmail E;
  E.Email = AnsiString(Val);
  if (Type_ < E.Types.size()) E.Types[Type_] = true;
  E.Primary = Primary;
  vCard->Email.push_back(std::move(E));
}

void TLDIFTovCardDefault::AddRaw(const TVersitItem& Item) {
  if (Item.Value.empty()) return;
  AnsiString Name = rtl::UpperCase(Item.Name);
  // Names that give a card its structure are kept under another name, so
  // that an attribute cannot open, close or re-version the card; compared
  // as the card reader reads a name, without the blanks and control bytes
  // around it ("BEGIN" followed by a zero byte opens a block too).
  if (const AnsiString Read = rtl::Trim(Name); Read == "BEGIN" || Read == "END" || Read == "VERSION")
    Name = "X-LDIF-" + Read;
  // Bytes (a photo, an object id) cannot stand in a text line of the card:
  // they are kept Base64-encoded rather than turned into characters.
  vCard->AddItem(Name, Item.Value, IsBinaryValue(Item.Value) ? veBase64 : veNone);
}

void TLDIFTovCardDefault::ProcessLDIFItem(TVersitItem* Item) {
  if (!Item) return;
  if (!FParsing) {
    ResetParser();
    vCard = std::make_unique<TvCard>();
    FParsing = true;
  }
  const AnsiString Name = rtl::LowerCase(Item->Name);
  const AnsiString& V = Item->Value;
  TvCard& C = *vCard;
  const auto Found = AttributeMap().find(Name);
  bool Mapped = Found != AttributeMap().end();
  if (Mapped) {
    switch (Found->second) {
      case TLDIFField::Info: SetSingle(C.Note, *Item, V); break;
      case TLDIFField::PersonalTitle: SetSingle(C.Name.PrefixName, *Item, V); break;
      case TLDIFField::GivenName: SetSingle(C.Name.GivenName, *Item, V); break;
      case TLDIFField::Sn: SetSingle(C.Name.FamilyName, *Item, V); break;
      case TLDIFField::Cn: SetSingle(C.FN, *Item, V); break;
      case TLDIFField::Org: SetSingle(C.Org.OrgName, *Item, V); break;
      case TLDIFField::Ou: SetSingle(C.Org.OrgUnit, *Item, V); break;
      case TLDIFField::Department:
        if (C.Org.OrgUnit.empty())
          C.Org.OrgUnit = V;
        else
          Mapped = false;
        break;
      case TLDIFField::Title: SetSingle(C.Org.Title, *Item, V); break;
      case TLDIFField::Assistant: SetSingle(C.AssistantName, *Item, CommonNameOf(V)); break;
      case TLDIFField::Manager: SetSingle(C.ManagerName, *Item, CommonNameOf(V)); break;
      case TLDIFField::Office: SetSingle(C.OfficeLocation, *Item, V); break;
      case TLDIFField::LabeledURI: {
        C.URL.clear();
        const std::vector<std::string_view> URLs = SplitView(V, ',');
        for (std::size_t I = 0; I < URLs.size(); ++I) {
          if (URLs[I].empty()) continue;  // an empty slot keeps the types of the others in place
          TvCardURL U;
          U.URL = AnsiString(URLs[I]);
          if (I == 0) U.Types[vuHOME] = true;
          if (I == 1) U.Types[vuWORK] = true;
          C.URL.push_back(std::move(U));
        }
        break;
      }
      case TLDIFField::PostalAddress: SetAddress(V, {vcWORK}); break;
      case TLDIFField::HomePostalAddress: SetAddress(V, {vcHOME}); break;
      case TLDIFField::Street: AppendToSplittedWorkAddr(V, {}, {}, {}, {}); break;
      case TLDIFField::Locality: AppendToSplittedWorkAddr({}, V, {}, {}, {}); break;
      case TLDIFField::Region: AppendToSplittedWorkAddr({}, {}, V, {}, {}); break;
      case TLDIFField::PostalCode: AppendToSplittedWorkAddr({}, {}, {}, V, {}); break;
      case TLDIFField::Country: AppendToSplittedWorkAddr({}, {}, {}, {}, V); break;
      case TLDIFField::TelephoneNumber: AddPhone(V, {vpPREF, vpWORK, vpVOICE}); break;
      case TLDIFField::OtherTelephone: AddPhone(V, {vpWORK, vpVOICE}); break;
      case TLDIFField::HomePhone: AddPhone(V, {vpPREF, vpHOME, vpVOICE}); break;
      case TLDIFField::OtherHomePhone: AddPhone(V, {vpHOME, vpVOICE}); break;
      case TLDIFField::Mobile: AddPhone(V, {vpCELL}); break;
      case TLDIFField::Pager: AddPhone(V, {vpPAGER}); break;
      case TLDIFField::Fax: AddPhone(V, {vpFAX}); break;
      case TLDIFField::WorkFax: AddPhone(V, {vpWORK, vpFAX}); break;
      case TLDIFField::Telex: AddPhone(V, {vpXTELEX}); break;
      case TLDIFField::Mail: AddEmail(V, veINTERNET, true); break;
      case TLDIFField::OtherMail: AddEmail(V, veINTERNET, false); break;
      case TLDIFField::WWWHomePage: {
        if (V.empty()) break;
        TvCardURL U;
        U.URL = V;
        C.URL.push_back(std::move(U));
        break;
      }
      case TLDIFField::ThumbnailPhoto:
        // Directory dumps write photos as Base64 text after one colon; a
        // value that came in the "::" form is already the image.
        C.Photo.Data = Item->Encoding == veBase64 ? V : Base64::Base64Decode(V);
        C.Photo.Type_ = "image/jpeg";
        break;
    }
  }
  if (!Mapped || FRememberKnownADFields) AddRaw(*Item);
}

AnsiString TLDIFTovCardDefault::GetvCard(std::unique_ptr<TvCard>* avCard) {
  AnsiString Result;
  if (FParsing && vCard) {
    Result = vCard->GetVersit(false);
    if (avCard) *avCard = std::move(vCard);
  }
  ResetParser();
  return Result;
}

// ---- TLDIFObject --------------------------------------------------------------------

AnsiString TLDIFObject::GetVersitItem(TVersitItem& Item) {
  AnsiString Line = LDAPUnit::ldap_ldifline(Item.Name, Item.Value);
  if (Line.size() >= 2) Line.resize(Line.size() - 2);  // the caller ends the line
  return Line;
}

// ---- Conversions ----------------------------------------------------------------------

namespace {

// Hands the attributes of a record to the converter and returns its card.
AnsiString ConvertRecord(const LDAPUnit::TLDIFRecord& Record, TLDIFTovCard& Converter,
                         std::unique_ptr<TvCard>* rvCard) {
  for (const LDAPUnit::TLDIFAttr& A : Record) {
    // The attribute type without its options ("cn;lang-de" is a cn).
    AnsiString Name = rtl::LowerCase(std::string_view(A.Name).substr(0, A.Name.find(';')));
    if (Name.empty()) continue;
    TVersitItem Attr;
    Attr.Name = std::move(Name);
    if (A.Colons > 1 || A.FromURL) {
      Attr.Value = A.Value;
      Attr.Encoding = veBase64;
    } else {
      // FILL is gone already; a tab or other byte that begins the value is
      // part of it. White space at the end goes.
      Attr.Value = rtl::TrimRight(A.Value);
    }
    if (Attr.Name == "othermailbox" || Attr.Name == "proxyaddresses") {
      const std::size_t Colon = Attr.Value.find(':');
      if (Colon != AnsiString::npos) {
        if (rtl::LowerCase(std::string_view(Attr.Value).substr(0, Colon)) != "smtp") continue;
        const std::size_t Next = Attr.Value.find(':', Colon + 1);
        Attr.Value = Attr.Value.substr(Colon + 1, Next == AnsiString::npos ? AnsiString::npos : Next - Colon - 1);
      }
    }
    Converter.ProcessLDIFItem(&Attr);
  }
  return Converter.GetvCard(rvCard);
}

std::vector<LDAPUnit::TLDIFRecord> ReadRecords(std::string_view Str, std::string_view URLFolder) {
  std::vector<LDAPUnit::TLDIFRecord> Records;
  std::string Error;
  if (!LDAPUnit::ReadLDIFRecords(Str, URLFolder, Records, Error)) throw ELDIFError(Error);
  return Records;
}

}  // namespace

AnsiString LDIFTovCard(std::string_view Str, TLDIFTovCard* aConverter, std::unique_ptr<TvCard>* rvCard,
                       bool RememberKnownADFields, std::string_view URLFolder) {
  const std::vector<LDAPUnit::TLDIFRecord> Records = ReadRecords(Str, URLFolder);
  std::unique_ptr<TLDIFTovCardDefault> Own;
  if (!aConverter) {
    Own = std::make_unique<TLDIFTovCardDefault>(RememberKnownADFields);
    aConverter = Own.get();
  }
  // The text is one record, whatever empty lines it holds.
  LDAPUnit::TLDIFRecord All;
  for (const LDAPUnit::TLDIFRecord& R : Records) All.insert(All.end(), R.begin(), R.end());
  return ConvertRecord(All, *aConverter, rvCard);
}

AnsiString LDIFToMultiplevCard(std::string_view Str, TLDIFTovCard* aConverter, std::string_view URLFolder) {
  const std::vector<LDAPUnit::TLDIFRecord> Records = ReadRecords(Str, URLFolder);
  std::unique_ptr<TLDIFTovCardDefault> Own;
  if (!aConverter) {
    Own = std::make_unique<TLDIFTovCardDefault>(false);
    aConverter = Own.get();
  }
  AnsiString Result;
  for (const LDAPUnit::TLDIFRecord& R : Records) Result += ConvertRecord(R, *aConverter, nullptr);
  return Result;
}

AnsiString vCardToLDIF(TvCard& vCard) {
  TLDIFObject O;
  O.AddItem("info", vCard.Note);
  O.AddItem("cn", vCard.FN);
  O.AddItem("displayName", vCard.FN);
  O.AddItem("givenName", vCard.Name.GivenName);
  O.AddItem("sn", vCard.Name.FamilyName);
  O.AddItem("o", vCard.Org.OrgName);
  O.AddItem("ou", vCard.Org.OrgUnit);
  O.AddItem("title", vCard.Org.Title);

  AnsiString Home, Work, Other;
  bool AnyURL = false;
  for (const TvCardURL& U : vCard.URL) {
    if (U.URL.empty()) continue;
    AnyURL = true;
    if (U.Types[vuHOME])
      Home = U.URL;
    else if (U.Types[vuWORK])
      Work = U.URL;
    else
      Other = U.URL;
  }
  // (The slots are parted by commas: a comma inside a URL is written in
  // its URI form, "%2C", so that the URL comes back whole.)
  auto Slot = [](std::string_view U) { return StringUnit::StringReplaceEx(U, ",", "%2C", StringUnit::rfReplaceAll); };
  if (AnyURL) O.AddItem("labeledURI", Slot(Home) + "," + Slot(Work) + "," + Slot(Other) + ",");

  for (const TvCardAddress& A : vCard.Address) {
    if (A.Street.empty()) continue;
    O.AddItem(A.Types[vcHOME] ? "homePostalAddress" : "postalAddress",
              PostalLine(A.Street) + "$" + PostalLine(A.Locality) + "$" + PostalLine(A.Region) + "$" +
                  PostalLine(A.PostalCode) + "$" + PostalLine(A.Country));
  }

  std::unordered_set<std::string_view> Written;
  auto Seen = [&Written](std::string_view V) { return !Written.insert(V).second; };
  for (const TvCardPhone& P : vCard.Phone) {
    if (P.Phone.empty() || Seen(P.Phone)) continue;
    const char* Name = P.Types[vpHOME] && P.Types[vpVOICE] ? "homePhone"
                       : P.Types[vpCELL]                    ? "mobile"
                       : P.Types[vpPAGER]                   ? "pager"
                       : P.Types[vpFAX]                     ? "facsimileTelephoneNumber"
                       : P.Types[vpXTELEX]                  ? "telexNumber"
                                                            : "telephoneNumber";
    O.AddItem(Name, P.Phone);
  }
  Written.clear();
  for (const TvCardEmail& E : vCard.Email) {
    if (E.Email.empty() || Seen(E.Email)) continue;
    O.AddItem("mail", E.Email);
  }
  return O.GetVersitItems();
}

}  // namespace VersitConvertUnit
