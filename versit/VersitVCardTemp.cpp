// The XMPP vcard-temp form of a contact card: the instant-messaging service
// publishes a user's card in it. There is no reader.

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvert.h"

namespace VersitConvertUnit {

using namespace VersitTypes;
using XMLUnit::TXMLObject;

namespace {

/// An empty child for each type flag set, in the order of the enumeration,
/// named from Table (a flag without a name gives none).
template <std::size_t N>
void AddTypeChildren(TXMLObject* Parent, const std::array<bool, N>& Types, const char* const* Table) {
  for (std::size_t i = 0; i < N; ++i)
    if (Types[i] && Table[i][0] != '\0') Parent->AddChild(Table[i]);
}

/// TYPE and BINVAL of a picture with data; nothing without data.
void AddPicture(TXMLObject* Parent, std::string_view Tag, const TvCardPicture& Picture) {
  if (Picture.Data.empty()) return;
  TXMLObject* E = Parent->AddChild(Tag);
  E->AddChild("TYPE", Picture.Type_);
  E->AddChild("BINVAL", Base64::Base64Encode(Picture.Data));
}

/// A day as yyyy-mm-dd, or --mm-dd for a day of the year without a year.
AnsiString FormatBirthday(double Date, bool NoYear) {
  int Y, M, D;
  rtl::DecodeDate(std::trunc(std::fabs(Date)), Y, M, D);
  char B[32];
  if (NoYear)
    std::snprintf(B, sizeof B, "--%02d-%02d", M, D);
  else
    std::snprintf(B, sizeof B, "%04d-%02d-%02d", Y, M, D);
  return B;
}

/// Key bytes as element text: text keys (armoured or plain) as they are,
/// binary ones (which XML text cannot carry) Base64-encoded.
AnsiString KeyText(std::string_view Key) {
  bool Binary = !StringUnit::IsValidUTF8(Key);
  for (unsigned char C : Key)
    if (C < 32 && C != '\t' && C != '\n' && C != '\r') Binary = true;
  return Binary ? Base64::Base64Encode(Key) : AnsiString(Key);
}

}  // namespace

AnsiString vCardToXEPvcardtemp(VersitUnit::TvCard& vCard, bool AddParent) {
  TXMLObject Holder;
  TXMLObject* Root = &Holder;
  if (AddParent) {
    Root = Holder.AddChild("vCard");
    Root->AddAttribute("xmlns", "vcard-temp");
  }

  Root->AddChild("FN", vCard.FN);
  TXMLObject* N = Root->AddChild("N");
  N->AddChild("FAMILY", vCard.Name.FamilyName);
  N->AddChild("GIVEN", vCard.Name.GivenName);
  N->AddChild("MIDDLE", vCard.Name.AddName);
  N->AddChild("PREFIX", vCard.Name.PrefixName);
  N->AddChild("SUFFIX", vCard.Name.SuffixName);
  AddPicture(Root, "PHOTO", vCard.Photo);
  Root->AddChild("NICKNAME", vCard.NickName);
  for (const TvCardURL& U : vCard.URL) Root->AddChild("URL", U.URL);
  if (vCard.BDay != 0) Root->AddChild("BDAY", FormatBirthday(vCard.BDay, vCard.BDayNoYear));
  TXMLObject* Org = Root->AddChild("ORG");
  Org->AddChild("ORGNAME", vCard.Org.OrgName);
  Org->AddChild("ORGUNIT", vCard.Org.OrgUnit);
  Root->AddChild("TITLE", vCard.Org.Title);
  Root->AddChild("ROLE", vCard.Org.Role);
  if (!vCard.Categories.empty()) {
    TXMLObject* Categories = Root->AddChild("CATEGORIES");
    StringUnit::TAnsiStringArray Items;
    StringUnit::CreateStringArray(vCard.Categories, ',', Items, false);
    for (const AnsiString& Item : Items) Categories->AddChild("KEYWORD", Item);
  }
  AddPicture(Root, "LOGO", vCard.Org.Logo);
  Root->AddChild("DESC", vCard.Note);
  Root->AddChild("MAILER", vCard.Mailer);
  if (!vCard.Geo.empty()) {
    TXMLObject* Geo = Root->AddChild("GEO");
    const std::size_t Semi = vCard.Geo.find(';');
    Geo->AddChild("LAT", vCard.Geo.substr(0, Semi));
    Geo->AddChild("LNG", Semi == AnsiString::npos ? AnsiString() : vCard.Geo.substr(Semi + 1));
  }
  if (!vCard.Key.empty()) Root->AddChild("KEY")->AddChild("CRED", KeyText(vCard.Key));
  const int Class = vCard.Class_ <= vcConfidential ? vCard.Class_ : vcPublic;
  Root->AddChild("CLASS", VClassType[Class]);

  for (const TvCardPhone& P : vCard.Phone) {
    TXMLObject* Tel = Root->AddChild("TEL");
    AddTypeChildren(Tel, P.Types, VPhoneType);
    Tel->AddChild("NUMBER", P.Phone);
  }
  for (const TvCardEmail& E : vCard.Email) {
    TXMLObject* Email = Root->AddChild("EMAIL");
    AddTypeChildren(Email, E.Types, VEmailType);
    Email->AddChild("USERID", E.Email);
  }
  for (const TvCardAddress& A : vCard.Address) {
    TXMLObject* Adr = Root->AddChild("ADR");
    AddTypeChildren(Adr, A.Types, VAddressType);
    Adr->AddChild("POBOX", A.PostOffice);
    Adr->AddChild("EXTADD", A.Extended);
    Adr->AddChild("STREET", A.Street);
    Adr->AddChild("LOCALITY", A.Locality);
    Adr->AddChild("REGION", A.Region);
    Adr->AddChild("PCODE", A.PostalCode);
    Adr->AddChild("CTRY", A.Country);
  }
  return Holder.XML(true);
}

}  // namespace VersitConvertUnit
