// A contact as a phone syncs it or an address book exports it, on arbitrary
// values: a contact of the fields the synchronisation forms and LDIF carry
// (name parts, company, job title, note, nickname, web page, e-mail
// address, work, home and mobile phones, a home and a work address) is
// written as SIF XML, ActiveSync XML or LDIF and read back, and every value
// must come back in its field (of LDIF, the fields its person entry has).
// No value may be lost, cut, or moved into another field.
//
// Input: one byte choosing the form (0 SIF, 1 ActiveSync, 2 LDIF), then records
// parted by 0x1F, each a byte naming the field, then its value (the street,
// place, region, postal code and country of an address parted by 0x1E).
// Values of control bytes, with blanks around them or not UTF-8 are not
// taken (a synced text is UTF-8 XML); each field is taken once, and an
// e-mail address only of the plain form (the reader drops invalid ones).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "fuzz/FuzzValues.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvert.h"
#include "versit/VersitLDIF.h"

namespace {

constexpr size_t kMaxInput = 4096;

enum TField {
  fFN, fFamily, fGiven, fMiddle, fPrefix, fSuffix, fCompany, fDepartment, fJobTitle, fNote,
  fNick, fURL, fEmail, fWorkPhone, fHomePhone, fMobile, fHomeAddress, fWorkAddress, fCount
};
const char* const kNames[fCount] = {"FN",   "family", "given",  "middle",     "prefix",     "suffix",
                                    "company", "department", "job title", "note", "nickname", "URL",
                                    "e-mail", "work phone", "home phone", "mobile", "home address",
                                    "work address"};

// Phone type indexes of the object's table.
constexpr int kWork = 2, kHome = 3, kVoice = 4, kCell = 7;
// Address type indexes.
constexpr int kAdrHome = 5, kAdrWork = 6;

/// user@host.tld of letters, digits and the usual few marks.
bool PlainAddress(std::string_view V) {
  const size_t At = V.find('@');
  if (At == 0 || At == std::string_view::npos || V.find('@', At + 1) != std::string_view::npos) return false;
  const std::string_view Host = V.substr(At + 1);
  const size_t Dot = Host.rfind('.');
  if (Dot == std::string_view::npos || Dot == 0 || Host.size() - Dot < 3) return false;
  for (size_t I = 0; I < V.size(); ++I) {
    const char C = V[I];
    const bool Alnum = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9');
    if (!Alnum && C != '@' && C != '.' && C != '-' && !(I < At && (C == '_' || C == '+'))) return false;
  }
  return Host.find("..") == std::string_view::npos && V.substr(0, At).find("..") == std::string_view::npos &&
         V[At - 1] != '.' && Host[0] != '.' && V.front() != '.';
}

struct TInput {
  std::string Field[fCount];
  std::vector<std::string> Parts[fCount];  ///< of an address
  bool Set[fCount] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3 || Size > kMaxInput) return 0;
  const bool EAS = Data[0] % 3 == 1, LDIF = Data[0] % 3 == 2;
  TInput In;
  for (const std::string_view Rec : FuzzRecords(std::string_view(reinterpret_cast<const char*>(Data) + 1, Size - 1))) {
    if (Rec.size() < 2) return 0;
    const int F = static_cast<unsigned char>(Rec[0]) % fCount;
    const std::string_view V = Rec.substr(1);
    if (In.Set[F]) return 0;
    In.Set[F] = true;
    if (F == fHomeAddress || F == fWorkAddress) {
      bool Any = false;
      for (const std::string_view P : FuzzParts(V)) {
        if (!P.empty() && (!FuzzPlainValue(P) || !StringUnit::IsValidUTF8(P))) return 0;
        Any = Any || !P.empty();
        In.Parts[F].emplace_back(P);
      }
      if (!Any || In.Parts[F].size() > 5) return 0;
      In.Parts[F].resize(5);
      continue;
    }
    if (!FuzzPlainValue(V) || !StringUnit::IsValidUTF8(V)) return 0;
    if (F == fEmail && !PlainAddress(V)) return 0;
    In.Field[F] = std::string(V);
  }

  VersitUnit::TvCard C;
  C.Data.Version = "3.0";
  C.FN = In.Field[fFN];
  C.Name.FamilyName = In.Field[fFamily];
  C.Name.GivenName = In.Field[fGiven];
  C.Name.AddName = In.Field[fMiddle];
  C.Name.PrefixName = In.Field[fPrefix];
  C.Name.SuffixName = In.Field[fSuffix];
  C.Org.OrgName = In.Field[fCompany];
  C.Org.OrgUnit = In.Field[fDepartment];
  C.Org.Title = In.Field[fJobTitle];
  C.Note = In.Field[fNote];
  C.NickName = In.Field[fNick];
  if (In.Set[fURL]) C.URL.emplace_back().URL = In.Field[fURL];
  if (In.Set[fEmail]) C.Email.emplace_back().Email = In.Field[fEmail];
  auto Phone = [&](TField F, std::initializer_list<int> Types) {
    if (!In.Set[F]) return;
    VersitTypes::TvCardPhone& P = C.Phone.emplace_back();
    P.Phone = In.Field[F];
    for (int T : Types) P.Types[T] = true;
  };
  Phone(fWorkPhone, {kWork, kVoice});
  Phone(fHomePhone, {kHome, kVoice});
  Phone(fMobile, {kCell});
  auto Address = [&](TField F, int Type) {
    if (!In.Set[F]) return;
    VersitTypes::TvCardAddress& A = C.Address.emplace_back();
    A.Street = In.Parts[F][0];
    A.Locality = In.Parts[F][1];
    A.Region = In.Parts[F][2];
    A.PostalCode = In.Parts[F][3];
    A.Country = In.Parts[F][4];
    A.Types[Type] = true;
  };
  Address(fHomeAddress, kAdrHome);
  Address(fWorkAddress, kAdrWork);
  const std::string Card = C.GetVersit(true);

  std::string XML, Back;
  try {
    if (LDIF) {
      XML = VersitConvertUnit::vCardToLDIF(C);
      Back = VersitConvertUnit::LDIFTovCard(XML);
    } else {
      XML = VersitConvertUnit::vCardToXML(C, EAS, 0);
      Back = VersitConvertUnit::XMLTovCard(XML, EAS, 0, nullptr);
    }
  } catch (const rtl::Exception& E) {
    FuzzLost(std::string("the contact (") + E.what() + ")", Card, XML);
  }
  // LDIF is a directory entry of the person class: it has no attribute for
  // a middle name, a title before the name, a suffix or a nickname, and
  // writes an address only with a street.
  auto Carried = [&](int F) {
    return !LDIF || (F != fMiddle && F != fPrefix && F != fSuffix && F != fNick &&
                     !((F == fHomeAddress || F == fWorkAddress) && In.Parts[F][0].empty()));
  };
  bool Any = false;
  for (int F = 0; F < fCount; ++F) Any = Any || (In.Set[F] && Carried(F));
  if (!Any) return 0;
  VersitUnit::TvCard R;
  if (!R.SetVersit(Back)) FuzzLost("the contact", Card + XML, Back);
  auto Want = [&](int F, const std::string& Got) {
    if (In.Set[F] && Carried(F) && Got != In.Field[F])
      FuzzLost(kNames[F] + (" [" + In.Field[F] + "]"), Card + XML, Back);
  };
  Want(fFN, R.FN);
  Want(fFamily, R.Name.FamilyName);
  Want(fGiven, R.Name.GivenName);
  Want(fMiddle, R.Name.AddName);
  Want(fPrefix, R.Name.PrefixName);
  Want(fSuffix, R.Name.SuffixName);
  Want(fCompany, R.Org.OrgName);
  Want(fDepartment, R.Org.OrgUnit);
  Want(fJobTitle, R.Org.Title);
  Want(fNote, R.Note);
  Want(fNick, R.NickName);
  // (LDIF parts its web addresses by commas: one inside a URL comes back
  // in its URI form.)
  if (In.Set[fURL] && LDIF)
    In.Field[fURL] = StringUnit::StringReplaceEx(In.Field[fURL], ",", "%2C", StringUnit::rfReplaceAll);
  Want(fURL, R.URL.empty() ? std::string() : R.URL.front().URL);
  Want(fEmail, R.Email.empty() ? std::string() : R.Email.front().Email);
  auto PhoneBack = [&](TField F, int Type) {
    if (!In.Set[F]) return;
    // (LDIF writes a number once, with the first of its kinds.)
    if (LDIF)
      for (TField G : {fWorkPhone, fHomePhone, fMobile})
        if (G < F && In.Set[G] && In.Field[G] == In.Field[F]) return;
    for (const auto& P : R.Phone)
      if (P.Phone == In.Field[F] && P.Types[Type]) return;
    FuzzLost(kNames[F] + (" [" + In.Field[F] + "]"), Card + XML, Back);
  };
  PhoneBack(fWorkPhone, kWork);
  PhoneBack(fHomePhone, kHome);
  PhoneBack(fMobile, kCell);
  auto AddressBack = [&](TField F, int Type) {
    if (!In.Set[F] || !Carried(F)) return;
    const std::vector<std::string>& P = In.Parts[F];
    for (const auto& A : R.Address)
      if (A.Types[Type] && A.Street == P[0] && A.Locality == P[1] && A.Region == P[2] && A.PostalCode == P[3] &&
          A.Country == P[4])
        return;
    FuzzLost(kNames[F], Card + XML, Back);
  };
  AddressBack(fHomeAddress, kAdrHome);
  AddressBack(fWorkAddress, kAdrWork);
  return 0;
}
