// Contacts and distribution lists in synchronisation XML (ActiveSync and
// SIF forms): the reader `XMLTovCard` and the writer `vCardToXML`.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvert.h"
#include "versit/VersitXMLKept.h"

namespace VersitConvertUnit {

using namespace VersitTypes;
using VersitUnit::TvCard;
using XMLUnit::TXMLObject;

namespace {

/// One telephone element: the types an entry must hold and must not hold.
struct TPhoneElement {
  const char* Name;
  bool Company;   ///< prefixed "Contacts2:" in the ActiveSync form
  bool Extended;  ///< written and read only in extended mode
  std::vector<TVersitPhone> Must;
  std::vector<TVersitPhone> MustNot;
};

const std::vector<TPhoneElement>& PhoneElements() {
  static const std::vector<TPhoneElement> Table = {
      {"AssistnameTelephoneNumber", false, false, {vpXASSISTANT}, {}},
      {"BusinessFaxNumber", false, false, {vpWORK, vpFAX}, {}},
      {"BusinessTelephoneNumber", false, false, {vpWORK, vpVOICE, vpPREF}, {}},
      {"Business2TelephoneNumber", false, false, {vpWORK, vpVOICE}, {vpPREF}},
      {"CarTelephoneNumber", false, false, {vpCAR}, {}},
      {"CompanyMainTelephoneNumber", true, false, {vpWORK}, {vpVOICE, vpFAX, vpPREF}},
      {"HomeFaxNumber", false, false, {vpHOME, vpFAX}, {}},
      {"HomeTelephoneNumber", false, false, {vpHOME, vpVOICE, vpPREF}, {}},
      {"Home2TelephoneNumber", false, false, {vpHOME, vpVOICE}, {vpPREF}},
      {"MobileTelephoneNumber", false, false, {vpCELL}, {}},
      {"PagerNumber", false, false, {vpPAGER}, {}},
      {"RadioTelephoneNumber", false, false, {vpXRADIO}, {}},
      {"CallbackTelephoneNumber", false, true, {vpXCALLBACK}, {}},
      {"ISDNNumber", false, true, {vpISDN}, {}},
      {"OtherFaxNumber", false, true, {vpFAX}, {vpHOME, vpWORK}},
      {"PrimaryTelephoneNumber", false, true, {vpPREF}, {vpHOME, vpWORK, vpVOICE, vpFAX}},
      {"TelexNumber", false, true, {vpXTELEX}, {}},
  };
  return Table;
}

bool PhoneMatches(const TvCardPhone& P, const std::vector<TVersitPhone>& Must,
                  const std::vector<TVersitPhone>& MustNot) {
  for (TVersitPhone T : Must)
    if (!P.Types[T]) return false;
  for (TVersitPhone T : MustNot)
    if (P.Types[T]) return false;
  return true;
}

/// The first phone entry matching the element; nullptr when none.
TvCardPhone* FindPhone(TvCard& Card, const std::vector<TVersitPhone>& Must,
                       const std::vector<TVersitPhone>& MustNot) {
  for (TvCardPhone& P : Card.Phone)
    if (PhoneMatches(P, Must, MustNot)) return &P;
  return nullptr;
}

/// The three address kinds in their order: element name part and type flag.
struct TAddressKind {
  const char* Name;
  TVersitAddress Flag;
};
constexpr TAddressKind AddressKinds[] = {{"Business", vcWORK}, {"Home", vcHOME}, {"Other", vcNone}};

/// Whether an address entry is of the kind Flag. An entry that is neither a
/// home nor a work address (a card read from versit text never carries the
/// none flag) counts as an "Other" address, so that it is not lost.
bool AddressIsKind(const TvCardAddress& A, TVersitAddress Flag) {
  if (A.Types[Flag]) return true;
  return Flag == vcNone && !A.Types[vcHOME] && !A.Types[vcWORK];
}

TvCardAddress* FindAddress(TvCard& Card, TVersitAddress Flag) {
  for (TvCardAddress& A : Card.Address)
    if (AddressIsKind(A, Flag)) return &A;
  return nullptr;
}

/// The web page written: the first work URL, else the first URL of another
/// kind, so that the one web address of a card (which a card below 4.0
/// types by its position) is not lost.
const TvCardURL* FindWebPage(const TvCard& Card) {
  for (const TvCardURL& U : Card.URL)
    if (U.Types[vuWORK]) return &U;
  return Card.URL.empty() ? nullptr : &Card.URL.front();
}

/// The text between the PEM lines that begin and end a certificate, trimmed;
/// empty without both of them in that order.
AnsiString CertificateText(std::string_view Key) {
  static constexpr std::string_view Begin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view End = "-----END CERTIFICATE-----";
  const std::size_t B = Key.find(Begin);
  if (B == std::string_view::npos) return {};
  const std::size_t From = B + Begin.size();
  const std::size_t E = Key.find(End, From);
  if (E == std::string_view::npos) return {};
  return rtl::Trim(Key.substr(From, E - From));
}

/// The written sensitivity: 2 for private and confidential, 0 for public.
const char* WrittenSensitivity(TVersitClass Class_) { return Class_ == vcPublic ? "0" : "2"; }

/// The sensitivity rule of the reader.
void ReadSensitivity(const TXMLObject* Item, TvCard& Card) {
  const TXMLObject* S = Item->Child("Sensitivity");
  const int32_t New = S ? S->AsInteger() : 0;
  const int32_t Old = SetXMLClass(Card.Class_);
  if ((New >= 2) != (Old >= 2)) Card.Class_ = GetXMLClass(New);
}

/// The e-mail addresses to write: in order, duplicates skipped, quoted in
/// the ActiveSync form when they hold a special character; at most Max.
std::vector<AnsiString> EmailTexts(const TvCard& Card, bool EAS, std::size_t Max) {
  static constexpr std::string_view Specials = "(),:;[]";
  std::vector<AnsiString> Out;
  std::vector<AnsiString> Seen;
  for (const TvCardEmail& E : Card.Email) {
    if (Out.size() >= Max) break;
    bool Dup = false;
    for (const AnsiString& S : Seen) Dup = Dup || S == E.Email;
    if (Dup) continue;
    Seen.push_back(E.Email);
    if (EAS && E.Email.find_first_of(Specials) != AnsiString::npos)
      Out.push_back("\"" + E.Email + "\"");
    else
      Out.push_back(E.Email);
  }
  return Out;
}

void WriteEmails(TXMLObject* Parent, const TvCard& Card, bool EAS, std::string_view P, std::size_t Max) {
  const std::vector<AnsiString> Texts = EmailTexts(Card, EAS, Max);
  for (std::size_t I = 0; I < Texts.size(); ++I)
    Parent->AddChild(AnsiString(P) + "Email" + std::to_string(I + 1) + "Address", Texts[I]);
}

void WriteRecipient(TXMLObject& Doc, const TvCard& Card, bool EAS, const AnsiString& Certificate) {
  TXMLObject* R = Doc.AddChild("Recipient");
  R->AddChild("Name", Card.FN);
  WriteEmails(R, Card, EAS, "", 3);
  R->AddChild("Certificate", Certificate);
}

void WriteGAL(TXMLObject& Doc, TvCard& Card, bool EAS) {
  TXMLObject* G = Doc.AddChild("Properties");
  G->AddChild("Gal:FirstName", Card.Name.GivenName);
  G->AddChild("Gal:LastName", Card.Name.FamilyName);
  G->AddChild("Gal:FileAs", Card.FN);
  G->AddChild("Gal:NickName", Card.NickName);
  G->AddChild("Gal:Title", Card.Name.PrefixName);
  G->AddChild("Gal:CompanyName", Card.Org.OrgName);
  G->AddChild("Gal:OfficeLocation", Card.OfficeLocation);
  const TvCardPhone* Work = FindPhone(Card, {vpVOICE, vpWORK}, {});
  const TvCardPhone* Home = FindPhone(Card, {vpVOICE, vpHOME}, {});
  const TvCardPhone* Cell = FindPhone(Card, {vpCELL}, {});
  G->AddChild("Gal:BusinessTelephoneNumber", Work ? Work->Phone : AnsiString());
  G->AddChild("Gal:HomeTelephoneNumber", Home ? Home->Phone : AnsiString());
  G->AddChild("Gal:MobileTelephoneNumber", Cell ? Cell->Phone : AnsiString());
  WriteEmails(G, Card, EAS, "Gal:", 1);
}

void WriteBody(TXMLObject* Root, const TvCard& Card, bool EAS, int32_t Params, const AnsiString& P) {
  if (!(Params & EASP_New)) {
    Root->AddChild(P + "Body", Card.Note);
  } else if (EAS && !Card.Note.empty()) {
    TXMLObject* Body = Root->AddChild("AirSyncBase:Body");
    Body->AddChild("Type", "1");
    Body->AddChild("Data", Card.Note);
    Root->AddChild("AirSyncBase:NativeBodyType", "1");
  }
}

// ---- Elements the fields have no place for ---------------------------------------------

/// Whether an element of this local name is read into the card's fields in
/// some form or mode (a kept element of that name would be written twice).
bool ReadByFields(std::string_view Local) {
  static const std::unordered_set<AnsiString> Names = [] {
    std::unordered_set<AnsiString> N = {
        "Body", "CompressedRTF", "NativeBodyType", "Anniversary", "AssistantName", "Birthday", "Categories",
        "CompanyName", "Department", "FileAs", "FirstName", "JobTitle", "LastName", "ManagerName", "MiddleName",
        "NickName", "OfficeLocation", "Spouse", "Suffix", "Title", "WebPage", "Certificate", "FreeBusyURL",
        "Profession", "Sensitivity", "Gender", "Email1Address", "Email2Address", "Email3Address", "IMAddress",
        "IM2Address", "IM3Address", "IMAddress2", "IMAddress3", "Photo", "Picture", "Attachments", "Members",
        "DLName", "SIFVersion"};
    for (const TPhoneElement& E : PhoneElements()) N.insert(E.Name);
    for (const TAddressKind& K : AddressKinds)
      for (const char* Part : {"City", "Country", "PostalCode", "State", "Street", "PostOfficeBox"})
        N.insert(AnsiString(K.Name) + "Address" + Part);
    return N;
  }();
  return Names.count(AnsiString(Local)) > 0;
}

void WriteContact(TXMLObject* Root, TvCard& Card, bool EAS, int32_t Params, const AnsiString& Certificate) {
  const AnsiString P = EAS ? "Contacts:" : "";
  const AnsiString P2 = EAS ? "Contacts2:" : "";
  const bool Out = EAS && (Params & EASP_Out);
  const bool Extended = !EAS || Out;

  Root->AddChild(P + "Anniversary", XMLGetDateISO(Card.Anniversary, EAS));
  Root->AddChild(P + "AssistantName", Card.AssistantName);
  Root->AddChild(P + "Birthday", XMLGetDateISO(Card.BDay, EAS));
  XMLSetCategories(Root, P + "Categories", Card.Categories, EAS);
  Root->AddChild(P + "CompanyName", Card.Org.OrgName);
  Root->AddChild(P + "Department", Card.Org.OrgUnit);
  Root->AddChild(P + "FileAs", Card.FN);
  Root->AddChild(P + "FirstName", Card.Name.GivenName);
  Root->AddChild(P + "JobTitle", Card.Org.Title);
  Root->AddChild(P + "LastName", Card.Name.FamilyName);
  Root->AddChild(P2 + "ManagerName", Card.ManagerName);
  Root->AddChild(P + "MiddleName", Card.Name.AddName);
  Root->AddChild(P2 + "NickName", Card.NickName);
  Root->AddChild(P + "OfficeLocation", Card.OfficeLocation);
  Root->AddChild(P + "Spouse", Card.SpouseName);
  Root->AddChild(P + "Suffix", Card.Name.SuffixName);
  Root->AddChild(P + "Title", Card.Name.PrefixName);
  if (const TvCardURL* U = FindWebPage(Card)) Root->AddChild(P + "WebPage", U->URL);
  if (Extended) {
    Root->AddChild("Certificate", Certificate);
    Root->AddChild("FreeBusyURL", Card.FBURL);
    Root->AddChild("Profession", Card.Org.Role);
    Root->AddChild("Sensitivity", WrittenSensitivity(Card.Class_));
  }
  if (Out) Root->AddChild("Gender", std::to_string(Card.Sex));

  for (const TAddressKind& K : AddressKinds) {
    const TvCardAddress* A = FindAddress(Card, K.Flag);
    if (!A) continue;
    const AnsiString N = P + K.Name;
    Root->AddChild(N + "AddressCity", A->Locality);
    Root->AddChild(N + "AddressCountry", A->Country);
    Root->AddChild(N + "AddressPostalCode", A->PostalCode);
    Root->AddChild(N + "AddressState", A->Region);
    Root->AddChild(N + "AddressStreet", A->Street);
    if (Extended) Root->AddChild(N + "AddressPostOfficeBox", A->PostOffice);
  }

  WriteEmails(Root, Card, EAS, P, 3);
  std::size_t IMCount = 0;
  std::vector<AnsiString> SeenIM;
  for (const TvCardIM& I : Card.IM) {
    if (IMCount >= 3) break;
    bool Dup = false;
    for (const AnsiString& S : SeenIM) Dup = Dup || S == I.IM;
    if (Dup) continue;
    SeenIM.push_back(I.IM);
    ++IMCount;
    Root->AddChild(P2 + "IMAddress" + (IMCount == 1 ? AnsiString() : std::to_string(IMCount)), I.IM);
  }

  for (const TPhoneElement& E : PhoneElements()) {
    if (E.Extended && !Extended) continue;
    const TvCardPhone* Ph = FindPhone(Card, E.Must, E.MustNot);
    const AnsiString Prefix = E.Extended ? AnsiString() : (E.Company ? P2 : P);
    Root->AddChild(Prefix + E.Name, Ph ? Ph->Phone : AnsiString());
  }

  WriteKeptElements(Root, Card.X, EAS, ReadByFields);

  if (!Card.Photo.Data.empty()) {
    TXMLObject* Ph = Root->AddChild(EAS ? P + "Picture" : AnsiString("Photo"), Base64::Base64Encode(Card.Photo.Data));
    if (!Card.Photo.Type_.empty()) Ph->AddAttribute("TYPE", Card.Photo.Type_);
  }
  if (Out && !Card.Attachments.empty()) {
    TXMLObject* List = Root->AddChild("Attachments");
    for (const TvAttachment& A : Card.Attachments) AddXMLAttachment(List, A);
  }
}

void WriteList(TXMLObject* Root, const TvCard& Card, const AnsiString& P) {
  XMLSetCategories(Root, P + "Categories", Card.Categories, true);
  Root->AddChild("DLName", Card.FN);
  Root->AddChild("Sensitivity", WrittenSensitivity(Card.Class_));
  if (Card.Email.empty()) return;
  TXMLObject* Members = Root->AddChild("Members");
  for (const TvCardEmail& E : Card.Email) {
    TXMLObject* M = Members->AddChild("Member");
    M->AddChild("Address", E.Email);
    M->AddChild("Name", E.Name);
  }
}

// ---- Reading ------------------------------------------------------------------------

AnsiString Text(const TXMLObject* Item, std::string_view Name) { return XMLUnit::GetXMLValue(Item, Name); }

/// The children of Parent tagged exactly Tag; false when there are more
/// than kMaxContactXMLEntries.
bool ExactChildren(const TXMLObject* Parent, std::string_view Tag, std::vector<const TXMLObject*>& Out) {
  if (!Parent) return true;
  for (const auto& C : Parent->Children)
    if (C->XMLTagName == Tag) {
      if (Out.size() >= kMaxContactXMLEntries) return false;
      Out.push_back(C.get());
    }
  return true;
}

void ReadAddresses(const TXMLObject* Item, TvCard& Card) {
  for (const TAddressKind& K : AddressKinds) {
    TvCardAddress A;
    A.Types[K.Flag] = true;
    const AnsiString N = K.Name;
    A.Locality = Text(Item, N + "AddressCity");
    A.Country = Text(Item, N + "AddressCountry");
    A.PostalCode = Text(Item, N + "AddressPostalCode");
    A.Region = Text(Item, N + "AddressState");
    A.Street = Text(Item, N + "AddressStreet");
    A.PostOffice = Text(Item, N + "AddressPostOfficeBox");
    if (TvCardAddress* Old = FindAddress(Card, K.Flag)) {
      // An address the client sends back as it was keeps what no form
      // carries (the extended address, the label) and a box it was not
      // given (the ActiveSync form without extended fields): a client that
      // changed another field would otherwise erase them.
      if (A.Street == Old->Street && A.Locality == Old->Locality && A.Region == Old->Region &&
          A.PostalCode == Old->PostalCode && A.Country == Old->Country) {
        A.Extended = Old->Extended;
        A.Label_ = Old->Label_;
        if (!Item->Child(N + "AddressPostOfficeBox")) A.PostOffice = Old->PostOffice;
      }
      *Old = std::move(A);
    } else
      Card.Address.push_back(std::move(A));
  }
}

void ReadWebPage(const TXMLObject* Item, TvCard& Card) {
  TvCardURL U;
  U.Types[vuWORK] = true;
  U.URL = Text(Item, "WebPage");
  for (TvCardURL& Old : Card.URL)
    if (Old.Types[vuWORK]) {
      Old = std::move(U);
      return;
    }
  // The address written from a URL of another kind is not added twice.
  for (const TvCardURL& Old : Card.URL)
    if (Old.URL == U.URL) return;
  Card.URL.push_back(std::move(U));
}

void ReadPhones(const TXMLObject* Item, TvCard& Card, bool Extended) {
  for (const TPhoneElement& E : PhoneElements()) {
    if (E.Extended && !Extended) continue;
    AnsiString Number = Text(Item, E.Name);
    if (Number.empty()) continue;
    if (TvCardPhone* Ph = FindPhone(Card, E.Must, E.MustNot)) {
      Ph->Phone = std::move(Number);
    } else {
      TvCardPhone New;
      for (TVersitPhone T : E.Must) New.Types[T] = true;
      New.Phone = std::move(Number);
      Card.Phone.push_back(std::move(New));
    }
  }
}

void ReadEmails(const TXMLObject* Item, TvCard& Card) {
  for (const char* Name : {"Email1Address", "Email2Address", "Email3Address"}) {
    AnsiString S = Text(Item, Name);
    if (S.empty()) continue;
    // An address the ActiveSync form wrote in quotes (it holds a special
    // character) loses them again, or they would gather with every sync.
    if (S.size() >= 2 && S.front() == '"' && S.back() == '"' && S.find('<') == AnsiString::npos)
      S = S.substr(1, S.size() - 2);
    AnsiString Address, Display;
    MimeUnit::ParseEmailComponents(S, Address, Display, true);
    Address = MimeUnit::ValidateEmail(Address, true);
    if (Address.empty()) continue;
    TvCardEmail E;
    E.Email = std::move(Address);
    E.Name = std::move(Display);
    E.Types[veINTERNET] = true;
    Card.Email.push_back(std::move(E));
  }
}

/// The IM texts: "IMAddress", then the second and third under the names
/// "IM2Address" / "IM3Address", or, when those are absent, under the names
/// the writer gives them ("IMAddress2" / "IMAddress3").
void ReadIMs(const TXMLObject* Item, TvCard& Card, bool Out) {
  const char* Names[3][2] = {{"IMAddress", nullptr}, {"IM2Address", "IMAddress2"}, {"IM3Address", "IMAddress3"}};
  for (const auto& N : Names) {
    AnsiString S;
    if (Item->Child(N[0]) || !N[1])
      S = Text(Item, N[0]);
    else
      S = Text(Item, N[1]);
    if (Out) {
      if (Card.IM.empty()) Card.IM.emplace_back();
      TvCardIM& First = Card.IM.front();
      First.Types = {};
      First.Types[vimPERSONAL] = true;
      First.IM = std::move(S);
    } else if (!S.empty()) {
      TvCardIM I;
      I.Types[vimPERSONAL] = true;
      I.IM = std::move(S);
      Card.IM.push_back(std::move(I));
    }
  }
}

/// Fills Card from the item element; false (Card then partly filled) when a
/// list is longer than the reader accepts.
bool ReadItem(const TXMLObject* Item, TvCard& Card, bool EAS, int32_t Params) {
  const bool Out = EAS && (Params & EASP_Out);
  const bool Extended = !EAS || Out;
  const TXMLObject* Members = Item->Child("Members");

  std::vector<const TXMLObject*> MemberList, AttachmentList;
  if (!ExactChildren(Members, "Member", MemberList)) return false;
  if (Out && !Members && !ExactChildren(Item->Child("Attachments"), "Attachment", AttachmentList)) return false;

  Card.Email.clear();
  if (Out) {
    if (!Members) {
      Card.Attachments.clear();
      Card.Photo.Data.clear();
    }
  } else {
    Card.IM.clear();
  }

  if (Item->Child("Body") || Item->Child("CompressedRTF")) {
    if (EAS && (Params & EASP_New))
      Card.Note = GetXMLBody(Item->Child("Body"));
    else
      Card.Note = GetXMLBody(Item);
  }

  // A list is written without Members while it has none: its name in
  // DLName says it is one all the same (an empty DLName of a client's
  // contact does not).
  if (Members || !Text(Item, "DLName").empty()) {
    Card.Kind = vkGroup;
    Card.Categories = XMLGetCategories(Item, "Categories", EAS);
    Card.FN = Text(Item, "DLName");
    ReadSensitivity(Item, Card);
    for (const TXMLObject* M : MemberList) {
      TvCardEmail E;
      E.Email = Text(M, "Address");
      E.Name = Text(M, "Name");
      Card.Email.push_back(std::move(E));
    }
    return true;
  }

  Card.Anniversary = XMLSetDateISO(Text(Item, "Anniversary"), EAS);
  Card.AnniversaryNoYear = false;
  Card.AssistantName = Text(Item, "AssistantName");
  Card.BDay = XMLSetDateISO(Text(Item, "Birthday"), EAS);
  Card.BDayNoYear = false;
  {
    AnsiString C = XMLGetCategories(Item, "Categories", EAS);
    if (!EAS || Out || !C.empty()) Card.Categories = std::move(C);
  }
  Card.Org.OrgName = Text(Item, "CompanyName");
  Card.Org.OrgUnit = Text(Item, "Department");
  Card.FN = Text(Item, "FileAs");
  Card.Name.GivenName = Text(Item, "FirstName");
  Card.Org.Title = Text(Item, "JobTitle");
  Card.Name.FamilyName = Text(Item, "LastName");
  Card.ManagerName = Text(Item, "ManagerName");
  Card.Name.AddName = Text(Item, "MiddleName");
  Card.NickName = Text(Item, "NickName");
  Card.OfficeLocation = Text(Item, "OfficeLocation");
  Card.SpouseName = Text(Item, "Spouse");
  Card.Name.SuffixName = Text(Item, "Suffix");
  Card.Name.PrefixName = Text(Item, "Title");
  if (Extended) {
    Card.Key = Text(Item, "Certificate");
    Card.FBURL = Text(Item, "FreeBusyURL");
    Card.Org.Role = Text(Item, "Profession");
    ReadSensitivity(Item, Card);
  }
  ReadAddresses(Item, Card);
  ReadWebPage(Item, Card);
  ReadPhones(Item, Card, Extended);
  ReadEmails(Item, Card);
  ReadIMs(Item, Card, Out);
  ReadKeptElements(Item, Card.X, EAS, ReadByFields);

  if (const TXMLObject* Photo = Item->Child(EAS ? "Picture" : "Photo")) {
    Card.Photo.Data = Base64::Base64Decode(Photo->Value());
    Card.Photo.Type_ = Photo->Attribute("TYPE");
  }
  for (const TXMLObject* A : AttachmentList) Card.Attachments.push_back(ReadXMLAttachment(A));
  return true;
}

}  // namespace

AnsiString XMLTovCard(std::string_view Str, bool EAS, int32_t Params, TvCard* masterObj) {
  if (Str.size() > kMaxContactXMLSize) return {};
  TXMLObject Doc;
  Doc.ParseXML(Str, false);
  if (Doc.Children.empty() || Doc.Children.front()->XMLTagName.empty()) return {};
  const TXMLObject* Item = Doc.Children.front().get();

  std::unique_ptr<TvCard> Own;
  TvCard* Card = masterObj;
  if (!Card) {
    Own = std::make_unique<TvCard>();
    Card = Own.get();
  }
  // ReadItem checks the list sizes before it changes anything, so a refused
  // item leaves masterObj as it was.
  if (!ReadItem(Item, *Card, EAS, Params)) return {};
  return Card->GetVersit(true);
}

AnsiString vCardToXML(TvCard& vCard, bool EAS, int32_t Params) {
  const AnsiString Certificate = CertificateText(vCard.Key);
  TXMLObject Doc;
  if (Params & EASP_Recipient) {
    WriteRecipient(Doc, vCard, EAS, Certificate);
  } else if (Params & EASP_GAL) {
    WriteGAL(Doc, vCard, EAS);
  } else {
    const bool Out = EAS && (Params & EASP_Out);
    if (vCard.Kind == vkGroup && !Out) return {};
    const AnsiString P = EAS ? "Contacts:" : "";
    TXMLObject* Root = Doc.AddChild(EAS ? "ApplicationData" : "contact");
    if (EAS) {
      Root->AddAttribute("xmlns:Contacts", "urn:Contacts");
      Root->AddAttribute("xmlns:Contacts2", "urn:Contacts2");
      Root->AddAttribute("xmlns:AirSyncBase", "urn:AirSyncBase");
    }
    WriteBody(Root, vCard, EAS, Params, P);
    if (vCard.Kind == vkGroup)
      WriteList(Root, vCard, P);
    else
      WriteContact(Root, vCard, EAS, Params, Certificate);
  }
  const AnsiString Text = Doc.XML(true);
  return EAS ? Text : XMLToSIF(Text);
}

}  // namespace VersitConvertUnit
