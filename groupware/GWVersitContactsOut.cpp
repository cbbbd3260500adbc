// Groupware contact rows to vCard text: the reverse of the import, from the
// `ContactItem` row, its `ContactLocation` rows, attribute rows and
// attachments.

#include "groupware/GWVersitUnit.h"

#include <algorithm>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/PendingServices.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "groupware/GWVersitContacts_private.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvert.h"
#include "versit/VersitLDIF.h"

namespace GWVersitUnit {

using namespace VersitTypes;
using CalendarCore::GetFieldResult;
using CalendarCore::TResultFields;
using GWHelperUnit::TGWSessionObject;
using VersitUnit::TvCard;

namespace {

/// The phone kinds read back, in card order (the engine's shared list).
const std::vector<AnsiString>& PhoneKinds() { return CalendarCore::PhoneTypeList; }

/// The card under construction and the readers of its rows.
struct TContactExport {
  // ContactID names the item whose location, attribute and attachment rows are read. GWTovCard
  // sets it to the id found in the row itself when there is one, which need not be the text its
  // caller passed.
  AnsiString GroupSessionID, ContactID;
  TvCard& Card;
  std::vector<TKeptProperty> Kept;  ///< the card's own properties from the attribute rows
  std::vector<size_t> KeptOrder;    ///< their positions on the card

  // P must be the last entry of Card.Phone, because the search leaves that entry out so that it
  // does not find P itself.
  bool PhoneExists(const TvCardPhone& P) const;
  void AddEmail(std::string_view Address, std::string_view Description, bool Preferred);
  void AddIM(std::string_view Address, bool Preferred);
  void AddURL(std::string_view URL, TVersitURL Kind);
  void ProcessLocations();
  void ProcessAttributes();
};

// Two phones count as one when their numbers agree without blanks and case and their type flags
// are equal. The same number under another kind stays a separate entry.
bool TContactExport::PhoneExists(const TvCardPhone& P) const {
  if (Card.Phone.size() <= 1) return false;
  const AnsiString Number = CanonicalizePhone(P.Phone);
  for (size_t I = 0; I + 1 < Card.Phone.size(); ++I)
    if (CanonicalizePhone(Card.Phone[I].Phone) == Number && Card.Phone[I].Types == P.Types) return true;
  return false;
}

// The first row to name an address decides its flags: when it comes again as a preferred address,
// the entry already on the card is not changed.
void TContactExport::AddEmail(std::string_view Address, std::string_view Description, bool Preferred) {
  if (Address.empty()) return;
  // The same address on two rows, in whatever case: one entry.
  for (const TvCardEmail& E : Card.Email)
    if (rtl::SameText(E.Email, Address)) return;
  TvCardEmail E;
  E.Types[veINTERNET] = true;
  E.Types[vePREF] = Preferred;
  E.Email = AnsiString(Address);
  // For a group the entries are its members, so the location's description goes along as the name
  // of the address.
  if (Card.Kind == vkGroup) E.Name = AnsiString(Description);
  Card.Email.push_back(std::move(E));
}

// Unlike AddEmail, the comparison here is exact, so two spellings that differ in case give two
// entries.
void TContactExport::AddIM(std::string_view Address, bool Preferred) {
  if (Address.empty()) return;
  for (const TvCardIM& M : Card.IM)
    if (M.IM == Address) return;
  TvCardIM M;
  M.Types[vimPERSONAL] = true;
  M.Types[vimPREF] = Preferred;
  M.IM = AnsiString(Address);
  Card.IM.push_back(std::move(M));
}

void TContactExport::AddURL(std::string_view URL, TVersitURL Kind) {
  if (URL.empty()) return;
  TvCardURL U;
  U.Types[Kind] = true;
  U.URL = AnsiString(URL);
  Card.URL.push_back(std::move(U));
}

// Reads the location rows in one pass. Phones, e-mail and IM addresses go into the card's lists
// without duplicates, each row adds one address, and web pages are collected per kind and added
// after the loop. Without a readable table the card gets none of these.
void TContactExport::ProcessLocations() {
  AnsiString Table = GWAPIUnit::GetContactLocations(GroupSessionID, ContactID, "");
  TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(Table, Fields, false)) return;
  AnsiString sHomeURL, sBusinessURL, sOtherURL;
  for (const AnsiString& Line : CalendarCore::ResultValueLines(Table)) {
    const AnsiString Type = GetFieldResult(Line, "LctType", Fields);
    const AnsiString Description = GetFieldResult(Line, "LctDescription", Fields);
    for (const AnsiString& Code : PhoneKinds()) {
      // A row has one column per phone kind, so one row can give several phones. A column holding
      // only blanks counts as empty.
      const AnsiString Number = rtl::Trim(GetFieldResult(Line, CalendarCore::GetPhoneTypeField(Code), Fields));
      if (Number.empty()) continue;
      TvCardPhone P;
      P.Phone = Number;
      SetContactPhoneFlags(Code, P);
      // The phone is added first and taken off again if it is a repeat, since PhoneExists compares
      // the last entry with those before it. With "030 1234" on the card, a later "0301234" with
      // the same flags is removed, while with other flags it stays.
      Card.Phone.push_back(P);
      if (PhoneExists(Card.Phone.back())) Card.Phone.pop_back();
    }
    // The first column of each row is marked as preferred, so a card built from several rows can
    // hold more than one preferred address.
    AddEmail(GetFieldResult(Line, "LctEmail1", Fields), Description, true);
    AddEmail(GetFieldResult(Line, "LctEmail2", Fields), Description, false);
    AddEmail(GetFieldResult(Line, "LctEmail3", Fields), Description, false);
    AddIM(GetFieldResult(Line, "LctIM", Fields), true);
    AddIM(GetFieldResult(Line, "LctIM2", Fields), false);
    AddIM(GetFieldResult(Line, "LctIM3", Fields), false);

    TvCardAddress A;
    A.Street = GetFieldResult(Line, "LctStreet", Fields);
    A.Locality = GetFieldResult(Line, "LctCity", Fields);
    A.Country = GetFieldResult(Line, "LctCountry", Fields);
    A.Region = GetFieldResult(Line, "LctState", Fields);
    A.PostalCode = GetFieldResult(Line, "LctZIP", Fields);
    A.Label_ = Description;
    // Only one row of a kind carries its web page: a row without one does
    // not take it away, whatever the order of the rows.
    const AnsiString WebPage = GetFieldResult(Line, "LctWebPage", Fields);
    // When several rows of a kind have a web page, the last one read wins.
    auto Take = [&](AnsiString& URL) {
      if (!WebPage.empty()) URL = WebPage;
    };
    if (Type == CalendarCore::LocationHome) {
      A.Types[vcHOME] = true;
      Take(sHomeURL);
    } else if (Type == CalendarCore::LocationOffice) {
      A.Types[vcWORK] = true;
      Take(sBusinessURL);
    } else if (Type == CalendarCore::LocationMailing) {
      A.Types[vcPOSTAL] = true;
    } else {
      A.Types[vcNone] = true;
      Take(sOtherURL);
    }
    Card.Address.push_back(std::move(A));
  }
  // Adding the pages here gives at most one URL per kind, in the fixed order home, work, other,
  // whatever the order of the rows.
  AddURL(sHomeURL, vuHOME);
  AddURL(sBusinessURL, vuWORK);
  AddURL(sOtherURL, vuNone);
}

// Sorts the attribute rows by AtrType into extension properties, extension attributes of other
// properties, the certificate and the kept property lines. Kept ends up in card order but
// KeptOrder stays in row order, so the two match by index only until the final step; run this once
// per object.
void TContactExport::ProcessAttributes() {
  AnsiString Table = GWAPIUnit::GetItemAttributes(GroupSessionID, ContactID, "", false);
  TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(Table, Fields, false)) return;
  for (const AnsiString& Line : CalendarCore::ResultValueLines(Table)) {
    const AnsiString Type = GetFieldResult(Line, "AtrType", Fields);
    const AnsiString Value = GetFieldResult(Line, "DataValue", Fields);
    if (Type == CalendarCore::AttributeX) {
      AddXAttribute(Card.X, GetFieldResult(Line, "AtrParam", Fields), Value, "", "", veNone);
    } else if (Type == CalendarCore::AttributeXAttr) {
      // The value has four parts parted by ';': property name, property MD5, attribute name and
      // the URL-encoded value. "TEL;abc;X-A;b%20c" gives Part[0] "TEL", Part[1] "abc", Part[2]
      // "X-A" and the value "b c".
      std::array<AnsiString, 4> Part;
      size_t Pos = 0;
      for (size_t I = 0; I < 3; ++I) {
        const size_t Semi = Value.find(';', Pos);
        if (Semi == AnsiString::npos) {
          Part[I] = Value.substr(Pos);
          // Moving Pos to the end makes Part[3] empty for a value with fewer than three
          // semicolons. "TEL;abc" fills only the first two parts.
          Pos = Value.size();
          break;
        }
        Part[I] = Value.substr(Pos, Semi - Pos);
        Pos = Semi + 1;
      }
      // All that follows the third semicolon belongs to the value, further semicolons included.
      Part[3] = Pos < Value.size() ? Value.substr(Pos) : AnsiString();
      AddXAttribute(Card.X_Attributes, Part[2], MimeUnit::URLDecode(Part[3]), Part[0], Part[1], veNone);
    } else if (Type == CalendarCore::AttributeCert) {
      // The card has room for one key, so of several certificate rows the last one read stays.
      Card.Key = Value;
    } else if (Type == CalendarCore::AttributeProperty) {
      TKeptProperty P;
      // KeptOrder and Kept must grow together, since the sort below looks up a property's position
      // by its index in Kept.
      KeptOrder.push_back(ReadKeptPropertyParam(GetFieldResult(Line, "AtrParam", Fields), P));
      P.Line = Value;
      Kept.push_back(std::move(P));
    }
  }
  // Back into the order of the card.
  std::vector<size_t> Index(Kept.size());
  for (size_t I = 0; I < Index.size(); ++I) Index[I] = I;
  // Sorts indexes rather than the properties, because the positions stand in a separate vector.
  // Positions 2, 0, 1 give the index order 1, 2, 0. Being stable, the sort leaves rows with equal
  // positions in the order they were read.
  std::stable_sort(Index.begin(), Index.end(), [&](size_t A, size_t B) { return KeptOrder[A] < KeptOrder[B]; });
  std::vector<TKeptProperty> Sorted;
  for (size_t I : Index) Sorted.push_back(std::move(Kept[I]));
  Kept = std::move(Sorted);
}

}  // namespace

// Runs only the attribute pass, on a card that is thrown away. ContactID is used as the item id as
// it stands, with no UID lookup, and an exception reaches the caller, unlike in GWTovCard.
std::vector<TKeptProperty> StoredKeptProperties(std::string_view GroupSessionID, std::string_view ContactID) {
  TvCard Rows;  // (what the attribute rows give the card besides is not wanted)
  // The object holds Rows by reference, so Rows has to be declared before it and outlive it.
  TContactExport W{AnsiString(GroupSessionID), AnsiString(ContactID), Rows, {}, {}};
  W.ProcessAttributes();
  // A member is not moved implicitly on return; without std::move the whole list would be copied.
  return std::move(W.Kept);
}

// Makes a form for comparing only; the card keeps the number as stored. Blanks are the only
// characters removed, so "030-1234" and "0301234" remain different.
AnsiString CanonicalizePhone(std::string_view Text) {
  AnsiString Result;
  for (char C : Text)
    if (C != ' ') Result += C;
  return rtl::LowerCase(Result);
}

// Builds the card from the contact row, then from the location rows, attribute rows and
// attachments, and writes it in the form that Type_ asks for. The answer is empty when the session
// or the contact is not found or when an exception occurs. With pObject the fields are left in the
// caller's card as well.
AnsiString GWTovCard(std::string_view GroupSessionID, std::string_view ContactID, std::string_view Type_,
                     VersitUnit::TvCard* pObject) {
  try {
    TGWSessionObject* O = nullptr;
    int GroupIndex = 0;
    if (!GWHelperUnit::GetGroupSession(GroupSessionID, O, GroupIndex)) return {};
    const AnsiString Options(Type_.substr(0, kMaxOptionsLength));
    AnsiString ID(ContactID);
    // With this option ContactID is a UID to be matched to a stored item. ID starts out as the
    // given text and is what the row is read by afterwards.
    if (VersitCheckParamType(Options, ";MATCHUID") > 0) {
      AnsiString Unused;
      HandleItemUID(false, "ITM", "Itm", GroupSessionID, AnsiString(ContactID), Options, ID, Unused);
    }
    AnsiString Row = GWAPIUnit::GetContactInfo(GroupSessionID, ID, "");
    TResultFields Fields;
    if (!CalendarCore::GetResultFieldsResultLines(Row, Fields, false)) return {};
    const std::vector<AnsiString> Lines = CalendarCore::ResultValueLines(Row);
    if (Lines.empty()) return {};
    const AnsiString& Line = Lines.front();
    // The lambda refers to Line, which itself refers into Lines, so Lines and Fields must stay
    // alive and unchanged while F is in use.
    auto F = [&](std::string_view Name) { return GetFieldResult(Line, Name, Fields); };

    std::unique_ptr<TvCard> Own;
    // Own keeps a local card alive until the function ends; with pObject it stays empty and the
    // caller's card is filled directly.
    TvCard& Card = pObject ? *pObject : *(Own = std::make_unique<TvCard>());
    // A caller's card may come in already filled, so old content is cleared before the columns are
    // read.
    Card.ClearVersit(false);
    Card.Categories.clear();

    // Has to be set before ProcessLocations, since AddEmail looks at the kind to decide whether an
    // address gets a name.
    Card.Kind = F("ItmClass") == CalendarCore::ContactClassList ? vkGroup : vkIndividual;
    Card.Filter = GetParamTypeValue(Options, ";FILTER=", false);
    Card.Created = GetUnixTime(static_cast<uint32_t>(rtl::StrToIntDef(F("Itm_Created"), 0)));
    Card.Modified = GetUnixTime(static_cast<uint32_t>(rtl::StrToIntDef(F("Itm_Modified"), 0)));
    Card.Class_ = GetVersitClass(F("ItmShareType"));
    Card.Categories = F("ItmCategory");
    const AnsiString Description = F("ItmDescription");
    // HTML notes are kept twice, as they are in AltNote and as plain text in Note.
    if (rtl::LowerCase(F("ItmDescFormat")) == "text/html") {
      Card.AltNote = Description;
      Card.Note = MimeUnit::ConvertHTMLToText(Description, "utf-8");
    } else {
      Card.Note = Description;
    }
    Card.FN = F("ItmClassifyAs");
    Card.SortString = F("ItmSortString");
    Card.Name.PrefixName = F("ItmTitle");
    Card.Name.SuffixName = F("ItmSuffix");
    Card.Name.FamilyName = F("ItmSurname");
    Card.Name.GivenName = F("ItmFirstname");
    Card.Name.AddName = F("ItmMiddlename");
    Card.NickName = F("ItmNickName");
    Card.AssistantName = F("ItmAssistantName");
    Card.ManagerName = F("ItmManagerName");
    Card.SpouseName = F("ItmSpouse");
    Card.OfficeLocation = F("ItmOfficeLocation");
    // The columns hold Julian day numbers. Empty, non-numeric, zero and negative values become
    // 0.0, and the upper bound is checked before the cast to 32 bits: 3000000000 also gives 0.0
    // instead of a wrapped day.
    const auto Date = [](const AnsiString& JD) {
      const int64_t Day = rtl::StrToIntDef(rtl::Trim(JD), 0);
      return Day <= 0 || Day > INT32_MAX ? 0.0 : SystemUnit::JDToGregorian(static_cast<int32_t>(Day));
    };
    Card.BDay = VCardDateFromStored(Date(F("ItmBDate")), Card.BDayNoYear);
    Card.Anniversary = VCardDateFromStored(Date(F("ItmAnniversary")), Card.AnniversaryNoYear);
    const int64_t Sex = rtl::StrToIntDef(rtl::Trim(F("ItmGender")), 0);
    // Values outside 1 to 4294967295 become 0, so a stored -1 does not turn into a huge number.
    Card.Sex = Sex > 0 && Sex <= UINT32_MAX ? static_cast<uint32_t>(Sex) : 0;
    Card.Org.Title = F("ItmJobTitle");
    Card.Org.Role = F("ItmProfession");
    Card.Org.OrgName = F("ItmCompany");
    Card.Org.OrgUnit = F("ItmDepartment");

    const AnsiString RowID = rtl::Trim(F("ITM_ID"));
    TContactExport W{AnsiString(GroupSessionID), RowID.empty() ? ID : RowID, Card, {}, {}};
    // Must run before the free/busy and IM defaults below, which depend on the addresses and IM
    // entries found here.
    W.ProcessLocations();

    // An item without a stored UID is given its row id as UID.
    AnsiString UID = W.ContactID;
    const AnsiString StoredUID = F("ItmUID");
    if (!StoredUID.empty()) ProcessServerUID(UID, StoredUID, Card.X);
    Card.UID = UID;
    Card.FBURL = F("ItmInternetFreeBusy");

    // For a person whose first address is in a local domain, a missing free/busy URL and a missing
    // IM address are derived from that address. Each is filled on its own, so a stored value is
    // not replaced when only the other is missing.
    if (Card.Kind == vkIndividual && !Card.Email.empty() && (Card.FBURL.empty() || Card.IM.empty())) {
      const AnsiString First = Card.Email.front().Email;
      if (DomainUnit::IsLocalDomain(MimeUnit::ExtractDomain(First))) {
        if (Card.FBURL.empty()) Card.FBURL = GWHelperUnit::GetWebFreeBusyURL(First);
        if (Card.IM.empty()) W.AddIM("xmpp:" + First, false);
      }
    }

    W.ProcessAttributes();
    ProcessAttachments(*O, GroupIndex, W.ContactID, Card.Attachments, &Card,
                       VersitCheckParamType(Options, ";EMBEDATT") > 0);

    int32_t FP = 0;
    AnsiString Result;
    switch (GetVersitParamType(Options, FP, "")) {
      case vctSIF:
      case vctEAS:
        // This form is written from the card's fields and not through TKeptPropertyWriter, so the
        // address parts have to be in the fields before the conversion.
        AddressPartsFromKept(Card, W.Kept);
        Result = VersitConvertUnit::vCardToXML(Card, GetVersitParamType(Options, FP, "") == vctEAS, FP);
        break;
      case vctLDIF:
        Result = VersitConvertUnit::vCardToLDIF(Card);
        break;
      default: {
        const AnsiString Version = GetParamTypeValue(Options, ";VERSION=", false);
        if (!Version.empty()) {
          Card.Data.Version = Version;
          if (!SystemUnit::CompareVersion(Version, Card.Data.DefaultFormatVersion)) Card.Data.Format = vf7bit;
        }
        {
          // The inner block ends the writer's life right after the text is made. Its destructor
          // gives back the fields that shadows had replaced, before the card is used further or
          // handed to the caller.
          TKeptPropertyWriter Writer(Card, W.Kept);
          Result = Card.GetVersit(true);
        }
        // The card handed back (a synchronisation reader merges into it)
        // holds the address parts of the kept lines too.
        if (pObject) AddressPartsFromKept(Card, W.Kept);
        // The XML is converted from the finished vCard text, so the kept lines are part of it.
        if (GetVersitParamType(Options, FP, "") == vctXML) Result = VersitConvertUnit::VersitConvert(Result, "xml");
      }
    }
    return Result;
  } catch (...) {
    // The caller sees the same empty answer as for a contact that was not found; a card passed as
    // pObject may then be partly filled.
    return {};
  }
}

// Tells whether the stored contact has exactly the e-mail addresses in List, regardless of order
// and case. UID goes to GWTovCard without options, so it has to be the item id.
bool ComparevCardMembers(const AnsiStringsUnit::TAnsiStringList& List, std::string_view,
                         std::string_view FolderSession, std::string_view UID, std::unique_ptr<TvCard>* fvCard) {
  try {
    std::unique_ptr<TvCard> Own;
    TvCard* Card = nullptr;
    // With fvCard the caller owns the card and keeps it whatever the result is; one is created
    // only if the pointer is empty.
    if (fvCard) {
      if (!*fvCard) *fvCard = std::make_unique<TvCard>();
      Card = fvCard->get();
    } else {
      Own = std::make_unique<TvCard>();
      Card = Own.get();
    }
    // The card is filled by parsing the written text, not by passing it as pObject, so it holds
    // what a reader of that text would get. Empty text answers false even for an empty List.
    const AnsiString Text = GWTovCard(FolderSession, UID, "");
    if (Text.empty()) return false;
    Card->SetVersit(Text);
    AnsiStringsUnit::TAnsiStringList Wanted, Stored;
    Wanted.Assign(List);
    // Addresses keep the case they were written in; members compare
    // without regard to it.
    for (int I = 0; I < Wanted.Count(); ++I) Wanted.Put(I, rtl::LowerCase(Wanted.Strings(I)));
    for (const TvCardEmail& E : Card->Email) Stored.Add(rtl::LowerCase(MimeUnit::ValidateEmail(E.Email, true)));
    // Both lists are sorted because they are compared as whole texts, where a different order
    // would count as a difference.
    Wanted.Sort();
    Stored.Sort();
    return Wanted.GetTextStr() == Stored.GetTextStr();
  } catch (...) {
    return false;
  }
}

}  // namespace GWVersitUnit
