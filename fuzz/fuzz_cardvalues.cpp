// The road of a webmail address book's card into the contacts store, on
// arbitrary values: a vCard 3.0, 4.0 or 2.1 is written of the properties and
// values the input names (escaped as the version escapes text; in 3.0 and
// 4.0 folded at 75 bytes, as writers fold), stored with
// AddvCard as the migration stores each contact, and read back in both
// versions; every value must come back in its property or field. No value
// may be lost, cut, or moved into another property, and none may add one.
//
// Input: one byte choosing the version, then records parted by 0x1F, each a
// byte naming the property, then its value (the parts of a structured one
// parted by 0x1E; a phone, an address or a web address perhaps first given
// a type word by 0x1D and a byte choosing it). A value's bytes that are not
// UTF-8 must come back read in the system code page. Values of control
// bytes, or with blanks around them, are not taken (the store trims those
// by design); a property the store models once is taken once.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "fuzz/FuzzStore.h"
#include "fuzz/FuzzValues.h"
#include "groupware/GWAPIUnit.h"
#include "versit/VersitCard.h"

namespace {

constexpr size_t kMaxInput = 4096;

enum TKind { kText, kStructured, kURI };

struct TProperty {
  const char* Name;
  TKind Kind;
  bool Many;   ///< may stand more than once
  int Parts;   ///< of a structured value
};

// Properties of the address books' cards; EXPERTISE and the X- ones are
// not modelled by the card object and are kept as they came.
constexpr TProperty kProperties[] = {
    {"FN", kText, false, 1},         {"N", kStructured, false, 5},    {"ORG", kStructured, false, 2},
    {"TITLE", kText, false, 1},      {"ROLE", kText, false, 1},       {"NOTE", kText, false, 1},
    {"NICKNAME", kText, false, 1},   {"EMAIL", kText, true, 1},       {"TEL", kURI, true, 1},
    {"URL", kURI, true, 1},          {"ADR", kStructured, true, 7},   {"X-CUSTOM", kText, false, 1},
    {"EXPERTISE", kText, false, 1},  {"X-MS-MANAGER", kText, false, 1},
};
constexpr size_t kPropertyCount = sizeof(kProperties) / sizeof(kProperties[0]);

struct TValue {
  const TProperty* P;
  std::vector<std::string> Parts;  ///< as the card gives them back: UTF-8
  std::vector<std::string> Raw;    ///< as the card holds them
  int Type = -1;                   ///< index of its type word in the object's table
};

/// The type words a phone, an address or a web address may be given (in
/// the object's tables), the common ones of address books.
struct TTypes {
  const char* Name;
  std::vector<int> Words;
  const char* const* Table;
};
const TTypes kTypes[] = {
    {"TEL", {2, 3, 4, 5, 7, 8, 11, 12}, VersitTypes::VPhoneType},
    {"ADR", {1, 2, 3, 4, 5, 6}, VersitTypes::VAddressType},
    {"URL", {1, 2}, VersitTypes::VURLType},
};
const TTypes* TypesOf(std::string_view Name) {
  for (const TTypes& T : kTypes)
    if (Name == T.Name) return &T;
  return nullptr;
}

/// vCard 2.1 has no escape for a backslash: a value with one is not taken
/// there.
bool Usable21(std::string_view V) { return V.find('\\') == std::string_view::npos; }

/// Taken as a value (of vCard 2.1 and of a URI: UTF-8 text only).
bool Usable(std::string_view V, TKind Kind, bool V21) {
  if (!FuzzPlainValue(V) || ((V21 || Kind == kURI) && !StringUnit::IsValidUTF8(V))) return false;
  // A URI is written as it stands, so it holds no byte the escapes of text
  // would read otherwise.
  return Kind != kURI || V.find_first_of("\\,;") == std::string_view::npos;
}

[[noreturn]] void Lost(const TValue& V, const std::string& Card, const std::string& Back) {
  std::string What = V.P->Name;
  for (const std::string& P : V.Parts) What += "[" + P + "]";
  FuzzLost(What, Card, Back);
}

/// Whether Got is part I of V as the reader may give it.
bool Same(const std::string& Got, const TValue& V, size_t I) {
  return FuzzReadAs(Got, I < V.Raw.size() ? std::string_view(V.Raw[I]) : std::string_view());
}

/// Every value of the card in its field (or its kept property) of Back.
void Check(const std::vector<TValue>& Values, const std::string& Card, const std::string& Back) {
  VersitUnit::TvCard R;
  if (!R.SetVersit(Back)) Lost(Values.front(), Card, Back);
  for (const TValue& V : Values) {
    const std::string Name = V.P->Name;
    auto Is = [&](const std::string& Got, size_t I = 0) { return Same(Got, V, I); };
    bool Ok = true;
    if (Name == "FN") Ok = Is(R.FN);
    else if (Name == "TITLE") Ok = Is(R.Org.Title);
    else if (Name == "ROLE") Ok = Is(R.Org.Role);
    else if (Name == "NOTE") Ok = Is(R.Note);
    else if (Name == "NICKNAME") Ok = Is(R.NickName);
    else if (Name == "X-MS-MANAGER") Ok = Is(R.ManagerName);
    // (The store takes two addresses that differ in case alone for one.)
    else if (Name == "EMAIL") {
      Ok = false;
      for (const auto& E : R.Email)
        Ok = Ok || Is(E.Email) || StringUnit::LowerCaseUTF8(E.Email) == StringUnit::LowerCaseUTF8(V.Parts[0]);
    } else if (Name == "TEL") {
      Ok = false;
      // (VOICE is the type of a number without one, and may be written so.)
      auto Typed = [&](const VersitTypes::TvCardPhone& P) {
        if (V.Type < 0 || P.Types[V.Type]) return true;
        if (V.Type != 4) return false;
        for (bool T : P.Types)
          if (T) return false;
        return true;
      };
      for (const auto& P : R.Phone) Ok = Ok || (Is(P.Phone) && Typed(P));
    } else if (Name == "URL") {
      Ok = false;
      for (const auto& U : R.URL) Ok = Ok || (Is(U.URL) && (V.Type < 0 || U.Types[V.Type]));
    }
    else if (Name == "N") {
      // (Of a name without a family and a given name the store takes those
      // two from the display name, and a middle name and a title where the
      // name has none.)
      const bool FromFN = V.Raw[0].empty() && V.Raw[1].empty();
      auto Kept = [&](const std::string& Got, size_t I) { return Is(Got, I) || (FromFN && V.Raw[I].empty()); };
      Ok = (FromFN || (Is(R.Name.FamilyName, 0) && Is(R.Name.GivenName, 1))) && Kept(R.Name.AddName, 2) &&
           Kept(R.Name.PrefixName, 3) && Is(R.Name.SuffixName, 4);
    } else if (Name == "ORG") {
      Ok = Is(R.Org.OrgName, 0) && Is(R.Org.OrgUnit, 1);
    } else if (Name == "ADR") {
      Ok = false;
      for (const auto& A : R.Address)
        Ok = Ok || (Is(A.PostOffice, 0) && Is(A.Extended, 1) && Is(A.Street, 2) && Is(A.Locality, 3) &&
                    Is(A.Region, 4) && Is(A.PostalCode, 5) && Is(A.Country, 6) && (V.Type < 0 || A.Types[V.Type]));
    } else {
      // (vCard 3.0 writes a property of 4.0 alone as an extension.)
      const VersitTypes::TVersitItem* Item = R.FindItem(Name);
      if (!Item) Item = R.FindItem("X-" + Name);
      Ok = Item && Is(Item->Value);
    }
    if (!Ok) Lost(V, Card, Back);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzzstore::Store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3 || Size > kMaxInput) return 0;
  // 0 vCard 3.0, 1 vCard 4.0, 2 vCard 2.1 (text other than ASCII in
  // quoted-printable UTF-8, as older address books export it).
  const int Version = Data[0] % 3;
  const bool V21 = Version == 2;
  const std::string_view In(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  std::vector<TValue> Values;
  std::set<std::string> Singles;
  std::set<std::string> Seen;  // (identical lines are one contact's one line)
  for (const std::string_view Rec : FuzzRecords(In)) {
    if (Rec.size() < 2) return 0;
    const TProperty& P = kProperties[static_cast<unsigned char>(Rec[0]) % kPropertyCount];
    TValue V{&P, {}};
    std::string_view Text = Rec.substr(1);
    // A phone, an address or a web address may carry a type word: 0x1D and
    // a byte choosing it.
    if (const TTypes* T = TypesOf(P.Name); T && Text.size() >= 3 && Text[0] == '\x1D') {
      V.Type = T->Words[static_cast<unsigned char>(Text[1]) % T->Words.size()];
      Text = Text.substr(2);
    }
    if (P.Kind == kStructured) {
      bool AnyPart = false;
      for (const std::string_view Part : FuzzParts(Text)) {
        if (!Part.empty() && (!Usable(Part, kText, V21) || (V21 && !Usable21(Part)))) return 0;
        AnyPart = AnyPart || !Part.empty();
        V.Raw.emplace_back(Part);
      }
      if (!AnyPart || V.Raw.size() > static_cast<size_t>(P.Parts)) return 0;
      // Written with all its parts, as the version has them (vCard 4.0 reads
      // a name of fewer parts in the older form of that version).
      V.Raw.resize(static_cast<size_t>(P.Parts));
      // An address the card object would not write (no street, place,
      // region, code or country) is not one the check can ask for.
      if (std::string_view(P.Name) == "ADR") {
        bool Where = false;
        for (size_t I = 2; I < V.Raw.size(); ++I) Where = Where || !V.Raw[I].empty();
        if (!Where) return 0;
      }
      if (std::string_view(P.Name) == "ORG" && V.Raw[0].empty() && (V.Raw.size() < 2 || V.Raw[1].empty()))
        return 0;
    } else {
      if (!Usable(Text, P.Kind, V21) || (V21 && !Usable21(Text))) return 0;
      V.Raw.emplace_back(Text);
    }
    for (const std::string& R : V.Raw) {
      V.Parts.push_back(R);
      StringUnit::UTF8BadAnsiProc(V.Parts.back());
    }
    if (!P.Many && !Singles.insert(P.Name).second) return 0;
    std::string Key = P.Name;
    for (const std::string& S : V.Parts) Key += '\x1E' + S;
    Key += '\x1D' + std::to_string(V.Type);
    if (!Seen.insert(Key).second) return 0;
    Values.push_back(std::move(V));
  }
  if (Values.empty()) return 0;

  std::string Card = std::string("BEGIN:VCARD\r\nVERSION:") + (Version == 1 ? "4.0" : V21 ? "2.1" : "3.0") + "\r\n";
  for (const TValue& V : Values) {
    std::string Value;
    for (size_t I = 0; I < V.Raw.size(); ++I) {
      if (I) Value += ';';
      if (V.P->Kind == kURI) Value += V.Raw[I];
      else if (V21) Value += V.P->Kind == kStructured ? FuzzEscaped(V.Raw[I], ";") : V.Raw[I];
      else Value += FuzzEscaped(V.Raw[I]);
    }
    bool High = false;
    for (char C : Value) High = High || static_cast<unsigned char>(C) >= 128;
    std::string Name = V.P->Name;
    if (V.Type >= 0) Name += std::string(V21 ? ";" : ";TYPE=") + TypesOf(V.P->Name)->Table[V.Type];
    if (V21 && High) Card += Name + ";CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + FuzzQuoted(Value, false, 76);
    else if (V21) Card += Name + ":" + Value;
    else Card += FuzzFolded(Name + ":" + Value);
    Card += "\r\n";
  }
  Card += "END:VCARD\r\n";

  fuzzstore::TStore& St = fuzzstore::Store();
  fuzzstore::EmptyContacts(St);
  const std::string ID = GWAPIUnit::AddvCard(St.FolderSession, Card, "", "");
  if (ID.empty()) {
    std::fprintf(stderr, "not stored\nCARD[%s]\n", Card.c_str());
    std::abort();
  }
  Check(Values, Card, GWAPIUnit::GetvCard(St.FolderSession, ID, ""));
  Check(Values, Card, GWAPIUnit::GetvCard(St.FolderSession, ID, ";VERSION=3.0"));
  fuzzstore::EmptyContacts(St);
  return 0;
}
