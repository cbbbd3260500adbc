// vCard text to groupware contact rows: one `ContactItem` row per card with
// its `ContactLocation` rows, attribute rows, attachments and tag links,
// all queued in the session's groupware transaction.

#include "groupware/GWVersitUnit.h"

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "groupware/GWVersitContacts_private.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvert.h"
#include "versit/VersitLDIF.h"

namespace GWVersitUnit {

using namespace VersitTypes;
using CalendarCore::AddParamItem;
using GWHelperUnit::TGWSessionObject;
using VersitUnit::TvCard;

namespace {

/// Filter of the items whose UID column equals a value: id prefix
/// ("ITM"/"EVN"), column prefix ("Itm"/"Evn"), the UID as a quoted literal.
constexpr std::string_view SQLGetUIDItem = "%0:s_ID Is Not Null And %1:sUID = %2:s";

/// The value of Field in the first row of a result table; empty when none.
AnsiString FirstRowField(AnsiString Table, std::string_view Field) {
  CalendarCore::TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(Table, Fields, false)) return {};
  const std::vector<AnsiString> Lines = CalendarCore::ResultValueLines(Table);
  return Lines.empty() ? AnsiString() : CalendarCore::GetFieldResult(Lines.front(), Field, Fields);
}

/// The gender column from GENDER (vCard 4.0: "M" male, "F" female) when
/// the card gives no older form of it.
void ReadGender(TvCard& Card) {
  if (Card.Sex != 0) return;
  TVersitItem* Item = nullptr;
  const AnsiString Raw = Card.GetItemValue("GENDER", true, &Item);
  if (!Item) return;
  const AnsiString Sex = rtl::UpperCase(rtl::Trim(VersitGetListItem(Raw, 0, Item)));
  if (Sex == "M") Card.Sex = 1;
  else if (Sex == "F") Card.Sex = 2;
}

AnsiString JulianDay(double Date) {
  return std::to_string(Date == 0 ? 0 : SystemUnit::GregorianToJD(std::fabs(Date)));
}

/// The Julian day kept for a card date; a day without a year is kept in the
/// year that marks it (a date before 1899-12-30, so not negated).
AnsiString CardJulianDay(double Date, bool NoYear) {
  if (Date == 0 || !NoYear) return JulianDay(Date);
  return std::to_string(SystemUnit::GregorianToJD(VCardDateToStored(Date, true)));
}

/// The working set of one `vCardToGW` call, shared by all its cards.
struct TContactImport {
  TGWSessionObject* O = nullptr;
  int GroupIndex = 0;
  AnsiString GroupSessionID, Type_;
  AnsiString ContactID;
  AnsiString Parameters;
  AnsiString FClass, FParams;
  bool Add = true, FModified = false;
  int iHomeIndex = -1, iBusinessIndex = -1, iOtherIndex = -1;
  AnsiString sHomeURL, sBusinessURL, sOtherURL;
  AnsiString Result;
  TContactSlots Slots;

  void ProcessMultipleItems(std::string_view Text);
  void ProcessItem(std::string_view SItem);
  void AppendContactParameters(const TvCard& Card);
  void SetLocations(TvCard& Card);
  void SetAttributes(TvCard& Card);
};

/// The position of Token (compared without regard to case: card edges are
/// written BEGIN:vCard too) at or after Pos where it begins a line (at the
/// start of Text or right after a line feed); npos when none. A value that
/// merely contains the token (a note quoting a card) is not a card edge.
size_t FindAtLineStart(std::string_view Text, std::string_view Token, size_t Pos) {
  if (Pos > 0 && Pos <= Text.size() && Text[Pos - 1] != '\n') {
    Pos = Text.find('\n', Pos);
    if (Pos == std::string_view::npos) return Pos;
    ++Pos;
  }
  // Only a line that starts with the token's first letter (in either case)
  // is compared.
  const auto Folded = [](char C) { return C >= 'a' && C <= 'z' ? static_cast<char>(C - 32) : C; };
  while (Pos < Text.size()) {
    if (Text.size() - Pos >= Token.size() && (Token.empty() || Folded(Text[Pos]) == Folded(Token[0])) &&
        rtl::SameText(Text.substr(Pos, Token.size()), Token))
      return Pos;
    Pos = Text.find('\n', Pos);
    if (Pos == std::string_view::npos) break;
    ++Pos;
  }
  return std::string_view::npos;
}

void TContactImport::ProcessMultipleItems(std::string_view Text) {
  AnsiString Marked;
  Marked.reserve(Text.size() + 64);
  static constexpr std::string_view End = "END:VCARD";
  size_t Pos = 0;
  for (;;) {
    const size_t Hit = FindAtLineStart(Text, End, Pos);
    if (Hit == std::string_view::npos) break;
    Marked.append(Text.substr(Pos, Hit + End.size() - Pos));
    Marked += '\0';
    Pos = Hit + End.size();
  }
  Marked.append(Text.substr(Pos));
  StringUnit::TAnsiStringArray Pieces;
  StringUnit::CreateStringArray(Marked, '\0', Pieces, true);
  for (const AnsiString& Piece : Pieces)
    if (!Piece.empty()) ProcessItem(Piece);
}

void TContactImport::AppendContactParameters(const TvCard& Card) {
  AnsiString& P = Parameters;
  AddParamItem(P, "ItmClass", FClass);
  AddParamItem(P, "ItmShareType", SetVersitClass(Card.Class_));
  AddParamItem(P, "ItmCategory", Card.Categories);
  if (!Card.AltNote.empty()) {
    AddParamItem(P, "ItmDescription", Card.AltNote);
    AddParamItem(P, "ItmDescFormat", "text/html");
  } else {
    AddParamItem(P, "ItmDescription", Card.Note);
    AddParamItem(P, "ItmDescFormat", "text/plain");
  }
  AddParamItem(P, "ItmClassifyAs", Card.FN);
  AddParamItem(P, "ItmSortString", Card.SortString);
  AddParamItem(P, "ItmInternetFreeBusy", Card.FBURL);
  AddParamItem(P, "ItmGender", std::to_string(Card.Sex));
  AddParamItem(P, "ItmNickName", Card.NickName);
  AddParamItem(P, "ItmAssistantName", Card.AssistantName);
  AddParamItem(P, "ItmManagerName", Card.ManagerName);
  AddParamItem(P, "ItmSpouse", Card.SpouseName);
  AddParamItem(P, "ItmOfficeLocation", Card.OfficeLocation);
  AddParamItem(P, "ItmTitle", Card.Name.PrefixName);
  AddParamItem(P, "ItmSuffix", Card.Name.SuffixName);
  AddParamItem(P, "ItmSurname", Card.Name.FamilyName);
  AddParamItem(P, "ItmFirstName", Card.Name.GivenName);
  AddParamItem(P, "ItmMiddleName", Card.Name.AddName);
  AddParamItem(P, "ItmBDate", CardJulianDay(Card.BDay, Card.BDayNoYear));
  AddParamItem(P, "ItmAnniversary", CardJulianDay(Card.Anniversary, Card.AnniversaryNoYear));
  AddParamItem(P, "ItmJobTitle", Card.Org.Title);
  AddParamItem(P, "ItmProfession", Card.Org.Role);
  AddParamItem(P, "ItmCompany", Card.Org.OrgName);
  AddParamItem(P, "ItmDepartment", Card.Org.OrgUnit);
  if (!FParams.empty()) P += FParams;
}

void TContactImport::ProcessItem(std::string_view SItem) {
  Result.clear();
  Parameters.clear();
  Add = true;
  FModified = false;

  TvCard Card;
  Card.SetVersit(SItem, false, false);
  if (Card.Data.ObjectType.empty()) return;
  FClass = Card.Kind == vkGroup ? CalendarCore::ContactClassList : CalendarCore::ContactClassContact;
  ReadPhoneTypeWords(Card);
  ReadGender(Card);
  // The photo is typed by what it is; a bare 2.1 type word (PHOTO;PNG:)
  // or none at all says nothing reliable.
  if (!Card.Photo.Data.empty()) {
    const AnsiString Sniffed = ImageMimeType(Card.Photo.Data);
    if (!Sniffed.empty())
      Card.Photo.Type_ = Sniffed;
    else if (!Card.Photo.Type_.empty() && Card.Photo.Type_.find('/') == AnsiString::npos)
      Card.Photo.Type_ = "image/" + rtl::LowerCase(Card.Photo.Type_);
  }

  if (Card.FN.empty()) {
    Card.FN = rtl::Trim(Card.Name.FamilyName + " " + Card.Name.GivenName);
  } else if (Card.Name.FamilyName.empty() && Card.Name.GivenName.empty()) {
    // The name parts come from the display name; a middle name or a title
    // the card gave itself (N:;;Quincy;;) stays, it would be lost otherwise.
    AnsiString Middle, Title;
    CalendarCore::ParseFullName(Card.FN, "", Card.Name.GivenName, Card.Name.FamilyName, Middle, Title);
    if (Card.Name.AddName.empty()) Card.Name.AddName = std::move(Middle);
    if (Card.Name.PrefixName.empty()) Card.Name.PrefixName = std::move(Title);
  }

  if (CheckVERIFY(Type_)) {
    AnsiString FResult;
    if (!Card.FN.empty()) {
      const AnsiString SVerify = "(ItmClassifyAs=" + CalendarCore::FormatQuotedString(Card.FN) +
                                 " OR (ItmSurName=" + CalendarCore::FormatQuotedString(Card.Name.FamilyName) +
                                 " AND ItmFirstName=" + CalendarCore::FormatQuotedString(Card.Name.GivenName) + "))";
      FResult = GWAPIUnit::GetContactList(GroupSessionID, SVerify, "", "");
    }
    Result = FirstRowField(FResult, "ITM_ID");
    Add = Result.empty();
  }
  if (!Add) return;

  HandleItemUID(false, "ITM", "Itm", GroupSessionID, Card.UID, Type_, ContactID, Parameters);
  // The card's own UID is the contact's UID, whatever the options; the
  // options only decide about matching (and a given ;SETUID= value).
  if (Parameters.find("ItmUID=") == AnsiString::npos && !Card.UID.empty())
    AddParamItem(Parameters, "ItmUID", Card.UID);
  AppendContactParameters(Card);
  Result = GWAPIUnit::AddContactInfo(GroupSessionID, Parameters, ContactID, "");
  if (Result.empty()) return;

  SetLocations(Card);
  SetAttributes(Card);
  // A contact added now (no id given or matched) has no attachments yet.
  SetAttachments(*O, GroupIndex, Result, Type_, &Card, FModified, Card.Attachments, ContactID.empty());
  GWAPIUnit::SetItemTags(GroupSessionID, Result, Card.Categories, ";NOEDITCOUNTER");
  GWAPIUnit::AddContactInfo(GroupSessionID, "", Result, Type_);
}

void TContactImport::SetLocations(TvCard& Card) {
  if (!ContactID.empty()) GWAPIUnit::DeleteContactLocations(GroupSessionID, ContactID, "");

  Slots = {};
  if (Card.Kind == vkGroup) {
    if (Card.Email.empty()) {
      TvCardEmail E;
      E.Types[veINTERNET] = true;
      Card.Email.push_back(E);
    }
    for (size_t I = 0; I < Card.Email.size(); ++I) {
      AnsiString P;
      AddParamItem(P, "LctType", I == 0 ? CalendarCore::LocationOther : CalendarCore::LocationList);
      if (!Card.Email[I].Email.empty()) {
        AddParamItem(P, "LctDescription", Card.Email[I].Name);
        AddParamItem(P, "LctEmail1", Card.Email[I].Email);
      }
      GWAPIUnit::AddContactLocation(GroupSessionID, Result, P, "");
    }
    return;
  }

  iHomeIndex = iBusinessIndex = iOtherIndex = -1;
  auto AddAddress = [&](TVersitAddress Type) {
    TvCardAddress A;
    A.Types[Type] = true;
    Card.Address.push_back(A);
    return static_cast<int>(Card.Address.size()) - 1;
  };
  for (size_t I = 0; I < Card.Address.size(); ++I) {
    const auto& T = Card.Address[I].Types;
    if (T[vcHOME])
      iHomeIndex = static_cast<int>(I);
    else if (T[vcWORK])
      iBusinessIndex = static_cast<int>(I);
    else if (T[vcNone])
      iOtherIndex = static_cast<int>(I);
  }
  if (iHomeIndex == -1) iHomeIndex = AddAddress(vcHOME);

  sHomeURL.clear();
  sBusinessURL.clear();
  sOtherURL.clear();
  int HomeURL = -1, BusinessURL = -1, OtherURL = -1;
  for (size_t I = 0; I < Card.URL.size(); ++I) {
    const TvCardURL& U = Card.URL[I];
    if (U.Types[vuHOME]) {
      sHomeURL = U.URL;
      HomeURL = static_cast<int>(I);
    } else if (U.Types[vuWORK]) {
      sBusinessURL = U.URL;
      BusinessURL = static_cast<int>(I);
      if (iBusinessIndex == -1) iBusinessIndex = AddAddress(vcWORK);
    } else {
      sOtherURL = U.URL;
      OtherURL = static_cast<int>(I);
      if (iOtherIndex == -1) iOtherIndex = AddAddress(vcNone);
    }
  }
  Slots.URLStored.assign(Card.URL.size(), false);
  for (int I : {HomeURL, BusinessURL, OtherURL})
    if (I >= 0 && !Card.URL[static_cast<size_t>(I)].URL.empty()) Slots.URLStored[static_cast<size_t>(I)] = true;
  Slots.EmailColumn.assign(Card.Email.size(), -1);
  Slots.IMColumn.assign(Card.IM.size(), -1);
  Slots.PhoneStored.assign(Card.Phone.size(), false);
  Slots.AddressType.assign(Card.Address.size(), 0);

  bool HomeDone = false;
  std::vector<AnsiString> UsedPhoneKinds;
  for (size_t I = 0; I < Card.Address.size(); ++I) {
    const TvCardAddress& A = Card.Address[I];
    const int Index = static_cast<int>(I);
    AnsiString P, URL;
    const AnsiString Type = ContactAddressKind(A);
    if (Type == CalendarCore::LocationHome) {
      if (Index == iHomeIndex) URL = sHomeURL;
    } else if (Type == CalendarCore::LocationOffice) {
      if (Index == iBusinessIndex) URL = sBusinessURL;
    } else if (Type == CalendarCore::LocationOther) {
      if (Index == iOtherIndex) URL = sOtherURL;
    }
    Slots.AddressType[I] = Type[0];
    AddParamItem(P, "LctType", Type);
    AddParamItem(P, "LctWebPage", URL);
    AddParamItem(P, "LctStreet", A.Street);
    AddParamItem(P, "LctCity", A.Locality);
    AddParamItem(P, "LctCountry", A.Country);
    AddParamItem(P, "LctState", A.Region);
    AddParamItem(P, "LctZIP", A.PostalCode);
    AddParamItem(P, "LctDescription", A.Label_);
    if (A.Types[vcHOME] && !HomeDone) {
      HomeDone = true;
      // E-mail addresses: the preferred ones first, at most three.
      int Counter = 1;
      for (int Pass = 0; Pass < 2; ++Pass)
        for (size_t K = 0; K < Card.Email.size(); ++K) {
          const TvCardEmail& E = Card.Email[K];
          if (E.Types[vePREF] == (Pass == 0) && !E.Email.empty() && Counter < 4) {
            Slots.EmailColumn[K] = Counter;
            AddParamItem(P, "LctEmail" + std::to_string(Counter++), E.Email);
          }
        }
      Counter = 1;
      for (int Pass = 0; Pass < 2; ++Pass)
        for (size_t K = 0; K < Card.IM.size(); ++K) {
          const TvCardIM& M = Card.IM[K];
          if (M.Types[vimPREF] == (Pass == 0) && !M.IM.empty() && Counter < 4) {
            Slots.IMColumn[K] = Counter;
            AddParamItem(P, Counter == 1 ? AnsiString("LctIM") : "LctIM" + std::to_string(Counter), M.IM);
            ++Counter;
          }
        }
      for (size_t K = 0; K < Card.Phone.size(); ++K) {
        const TvCardPhone& Ph = Card.Phone[K];
        if (Ph.Phone.empty()) continue;
        const AnsiString Kind = ContactPhoneKind(Ph);
        bool Used = false;
        for (const AnsiString& U : UsedPhoneKinds) Used = Used || U == Kind;
        if (Used) continue;
        UsedPhoneKinds.push_back(Kind);
        Slots.PhoneStored[K] = true;
        AddParamItem(P, CalendarCore::GetPhoneTypeField(Kind), Ph.Phone);
      }
    }
    GWAPIUnit::AddContactLocation(GroupSessionID, Result, P, "");
  }
}

/// Kept X- properties that a contact's rows give back by themselves: the
/// server's id of an earlier export (written from the row's id) and the
/// gender (written from its column). The card has already taken out the
/// copies its fields hold (the Outlook names, the HTML note, the kind and
/// members of a list); the other names that events skip have no home on a
/// contact but their X- row.
bool SkipContactXAttribute(std::string_view Name) { return Name == "X-SERVER-UID" || Name == "X-WAB-GENDER"; }

void TContactImport::SetAttributes(TvCard& Card) {
  if (!ContactID.empty()) GWHelperUnit::DeleteBinaryValue(*O, ContactID, "", "");
  std::vector<GWAPIUnit::TItemAttributeValue> Values;
  auto Add = [&Values](std::string_view Type, AnsiString Param, AnsiString Value) {
    Values.push_back({AnsiString(Type), std::move(Param), std::move(Value)});
  };
  // A binary kept value goes with the card's own properties below (base64
  // with its encoding; an X- row holds text), and so do its parameters; so
  // does a value of parts, once for each line of it the card holds.
  std::set<AnsiString> AsLine;
  std::map<AnsiString, int> Parted;
  for (const TVersitItem& Item : Card.Data.Items)
    if (XPropertyKeptAsLine(Card, Item)) ++Parted[Item.Name + "\n" + Item.Value];
  for (const TVersitAttribute& X : Card.X) {
    const auto P = Parted.find(X.Name + "\n" + X.Value);
    const bool OfParts = P != Parted.end() && P->second > 0;
    if (OfParts) --P->second;
    if (X.Encoding == veBase64 || OfParts) {
      AsLine.insert(X.Name + "\n" + VersitMD5(X.Value));
      continue;
    }
    if (SkipContactXAttribute(X.Name)) continue;
    Add(CalendarCore::AttributeX, X.Name, X.Value);
  }
  for (const TVersitAttribute& A : Card.X_Attributes) {
    // The group of a property with a column comes back with the stored form
    // of its line (below); only that of an extension property the fields
    // model (X-OFFICE) needs a row of its own.
    if (A.Name == VersitUnit::kGroupEntryName && !VBareName(A.PropName).starts_with("X-")) continue;
    if (!AsLine.count(A.PropName + "\n" + A.PropMD5))
      Add(CalendarCore::AttributeXAttr, {},
          A.PropName + ";" + A.PropMD5 + ";" + A.Name + ";" + MimeUnit::URLEncode(A.Value));
  }
  if (!Card.Key.empty()) Add(CalendarCore::AttributeCert, {}, Card.Key);
  // What the columns cannot hold, as the card's own properties.
  std::vector<TKeptProperty> Kept = CollectKeptProperties(Card, Slots);
  for (size_t I = 0; I < Kept.size(); ++I) {
    AnsiString Param = KeptPropertyParam(Kept[I], I);
    Add(CalendarCore::AttributeProperty, std::move(Param), std::move(Kept[I].Line));
  }
  GWAPIUnit::AddItemAttributes(GroupSessionID, Result, Values);
}

/// The card of a synchronisation client's update of the stored contact
/// ContactID, written as the contact's own card is: from its fields with
/// the lines the contact's columns could not hold, each in the place of its
/// field while the field still has the value it was kept with, but none of
/// an entry the client changed (Before: the entries as they stood before).
AnsiString WriteWithKeptLines(std::string_view GroupSessionID, std::string_view ContactID, TvCard& Card,
                              const TCardEntries& Before) {
  Card.KeptItems.clear();  // (the lines kept beside the fields come again below)
  // The forms carry no kinds of e-mail addresses: an address the client
  // sent back keeps its own (the first one's preference among them).
  for (TvCardEmail& E : Card.Email)
    for (const TvCardEmail& B : Before.Email)
      if (rtl::SameText(B.Email, E.Email)) {
        E.Types = B.Types;
        break;
      }
  const std::vector<TKeptProperty> Kept =
      KeptBesideChangedEntries(StoredKeptProperties(GroupSessionID, ContactID), Before, Card);
  TKeptPropertyWriter Writer(Card, Kept);
  return Card.GetVersit(true);
}

/// The vCard text of a SIF client's update of the stored contact ContactID.
/// The client sends back all it holds, which is only what the SIF form
/// carries: what it was not given of the stored contact (a second mobile, a
/// second note, the kinds of the e-mail addresses, extension properties,
/// ...) is kept. Without a stored contact in the SIF form, the client's card
/// alone.
AnsiString SIFUpdateTovCard(std::string_view GroupSessionID, std::string_view ContactID, std::string_view XML,
                            int32_t FP) {
  TvCard New;
  AnsiString Card = VersitConvertUnit::XMLTovCard(XML, false, FP, &New);
  if (Card.empty()) return Card;
  TvCard Stored, Seen;
  if (GWTovCard(GroupSessionID, ContactID, "", &Stored).empty()) return Card;
  const AnsiString SeenXML = GWTovCard(GroupSessionID, ContactID, "sif=" + std::to_string(FP));
  if (SeenXML.empty() || VersitConvertUnit::XMLTovCard(SeenXML, false, FP, &Seen).empty()) return Card;
  VersitConvertUnit::KeepUnseenContactFields(New, Stored, Seen);
  // (The contact's id stands in for a UID it does not have: it does not
  // become its UID.)
  if (New.UID == ContactID) New.UID.clear();
  return WriteWithKeptLines(GroupSessionID, ContactID, New, TCardEntries(Stored));
}

}  // namespace

// ---- UID rule ------------------------------------------------------------------------------

void HandleItemUID(bool Evn, std::string_view PField, std::string_view SField, std::string_view GroupSessionID,
                   AnsiString UID, std::string_view Type_, AnsiString& ItemID, AnsiString& Parameters) {
  const AnsiString SetUID = GetParamTypeValue(Type_, ";SETUID=", false);
  if (!SetUID.empty()) UID = SetUID;
  const bool Match = VersitCheckParamType(Type_, ";MATCHUID") > 0;
  // A card without a UID matches nothing: it would otherwise replace the
  // first stored item that has none.
  if (Match && !rtl::Trim(UID).empty()) {
    const AnsiString Filter =
        StringUnit::SafeFormat(SQLGetUIDItem, {AnsiString(PField), AnsiString(SField), CalendarCore::FormatQuotedString(UID)});
    const AnsiString List = Evn ? GWAPIUnit::GetEventList(GroupSessionID, Filter, "", 1, "")
                                : GWAPIUnit::GetContactList(GroupSessionID, Filter, "", "");
    const AnsiString Found = rtl::Trim(FirstRowField(List, AnsiString(PField) + "_ID"));
    if (!Found.empty()) ItemID = Found;
  }
  if (Match || VersitCheckParamType(Type_, ";SETUID") > 0 ||
      VersitCheckParamType(";" + AnsiString(Type_), ";EAS=") > 0)
    AddParamItem(Parameters, AnsiString(SField) + "UID", UID);
}

// ---- vCard text to rows --------------------------------------------------------------------

AnsiString vCardToGW(std::string_view GroupSessionID, std::string_view ContactID, std::string_view Item,
                     std::string_view Type_) {
  TContactImport W;
  if (!GWHelperUnit::GetGroupSession(GroupSessionID, W.O, W.GroupIndex)) return {};
  W.GroupSessionID = AnsiString(GroupSessionID);
  W.Type_ = AnsiString(Type_.substr(0, kMaxOptionsLength));
  W.ContactID = AnsiString(ContactID);
  TGWSessionObject& O = *W.O;

  // Text that is not UTF-8 is not blanked before it is read (that would cut
  // a letter split by a line fold and lose every letter of an 8-bit card):
  // the card reader unfolds the lines, decodes each value by its ENCODING
  // and CHARSET and reads what is still not UTF-8 in the system code page,
  // so the rows get UTF-8 (what GroupwareEnforceUTF8Versit asks for)
  // without a letter lost, whatever the setting.
  // A UTF-16 text (address books store cards so) is read as UTF-16.
  AnsiString Converted;
  std::string_view Text = VersitUnit::VersitTextToUTF8(Item, Converted);

  AnsiString Answer;
  {
    // The files the store writes for this call are put back unless the
    // rows are committed with them.
    GWAttachments::TFileJournal Journal(O);
    GWHelperUnit::TransactionLock(O);
    try {
      W.FParams = GetParamTypeValue(W.Type_, ";PARAMS=", false);
      const bool ExResult = VersitCheckParamType(W.Type_, ";EXRESULT") > 0;
      int32_t FP = 0;
      const VersitConvertType VType = GetVersitParamType(W.Type_, FP, Text);
      if (VType == vctSIF || VType == vctEAS) {
        std::unique_ptr<TvCard> Master;
        if (VType == vctEAS) {
          Master = std::make_unique<TvCard>();
          if (GWTovCard(GroupSessionID, W.ContactID, "", Master.get()).empty()) Master.reset();
        }
        if (VType == vctSIF && !W.ContactID.empty()) {
          Converted = SIFUpdateTovCard(GroupSessionID, W.ContactID, Text, FP);
        } else {
          std::optional<TCardEntries> Before;
          if (Master) Before.emplace(*Master);
          Converted = VersitConvertUnit::XMLTovCard(Text, VType == vctEAS, FP, Master.get());
          // (The stored contact's lines that its columns could not hold,
          // for what the client left as it was.)
          if (Master && !Converted.empty())
            Converted = WriteWithKeptLines(GroupSessionID, W.ContactID, *Master, *Before);
        }
        Text = Converted;
      } else if (VType == vctLDIF) {
        Converted = VersitConvertUnit::LDIFToMultiplevCard(Text);
        Text = Converted;
      }
      static constexpr std::string_view Begin = "BEGIN:VCARD";
      const size_t First = FindAtLineStart(Text, Begin, 0);
      if (First == std::string_view::npos || FindAtLineStart(Text, Begin, First + 1) == std::string_view::npos)
        W.ProcessItem(Text);
      else
        W.ProcessMultipleItems(Text);
      Answer = W.Result;
      // A table is only an answer when a contact was stored.
      if (ExResult && !W.Result.empty())
        Answer = ImportResultTable("ITM_ID", W.Result, W.FModified);
    } catch (...) {
      Answer = W.Result;
    }
    FinishImport(O, Journal, Answer);
  }
  return Answer;
}

AnsiString ImportResultTable(std::string_view IDColumn, std::string_view ID, bool Modified) {
  return std::string(IDColumn) + "&ItemModified&\r\n" + MimeUnit::URLEncode(ID) + "&" + (Modified ? "1" : "0") +
         "&\r\n";
}

void FinishImport(GWHelperUnit::TGWSessionObject& O, GWAttachments::TFileJournal& Journal, AnsiString& Answer) {
  if (!GWHelperUnit::TransactionUnlock(O, false)) {
    O.LastError = 10;
    Answer.clear();
    Journal.Rollback();
  } else {
    Journal.Commit();
  }
}

}  // namespace GWVersitUnit
