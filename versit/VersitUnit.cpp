#include "versit/VersitUnit.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "platform/rtl/SysUtils.h"

namespace VersitUnit {

using namespace VersitTypes;

AnsiString VersitProdID;

namespace {

bool IsXName(std::string_view Name) {
  return Name.size() >= 2 && (Name[0] == 'X' || Name[0] == 'x') && Name[1] == '-';
}

/// The value of a line held as written (vePlain) as the reader gives it:
/// quoted-printable decoded where its parameters say so, and its escapes
/// undone; other values as they stand. Buffer holds a decoded one.
std::string_view ReadValue(const TVersitItem& K, AnsiString& Buffer) {
  if (K.Encoding != vePlain) return K.Value;
  bool Quoted = false;
  for (const TVersitAttribute& A : K.Attributes)
    Quoted = Quoted || (rtl::SameText(A.Name, "ENCODING") && rtl::SameText(A.Value, "QUOTED-PRINTABLE"));
  if (!Quoted && K.Value.find('\\') == AnsiString::npos) return K.Value;
  Buffer = K.Value;
  VEscapedString(Buffer);
  if (Quoted) Buffer = VDecodeQuotedValue(Buffer);
  return Buffer;
}

}  // namespace

// ---- TXVersitParser ----------------------------------------------------------

TXVersitParser::TXVersitParser() { TXVersitParser::ClearVersit(false); }

void TXVersitParser::ClearVersit(bool DataOnly) {
  TVersitParser::ClearVersit(DataOnly);
  if (!DataOnly) {
    X.clear();
    X_Attributes.clear();
    KeptItems.clear();
  }
}

bool TXVersitParser::SetVersit(std::string_view Obj, bool Embedded, bool SetPlain) {
  // A second parse into the same object replaces what the first one kept.
  X.clear();
  X_Attributes.clear();
  KeptItems.clear();
  bool Result = TVersitParser::SetVersit(Obj, Embedded, SetPlain);
  // The lengths and first bytes of the related names, folded into one of
  // 64 bits each, so that a name unlike all of them is not compared with
  // each (a long name always is). (One word: nothing to clear per parse.)
  constexpr std::size_t kShortName = 32;
  auto Bit = [](std::string_view Name) {
    const unsigned First = Name.empty() ? 0u : static_cast<unsigned char>(Name[0]) & 31u;
    return uint64_t(1) << ((Name.size() * 12 + First) % 64);
  };
  uint64_t RelatedBits = 0;
  for (const AnsiString& R : X_Related)
    if (R.size() < kShortName) RelatedBits |= Bit(R);
  auto MayBeRelated = [&](std::string_view Name) {
    return Name.size() >= kShortName || (RelatedBits & Bit(Name)) != 0;
  };
  for (const TVersitItem& Item : Data.Items) {
    // Grouped properties (ITEM1.X-ABLABEL) are judged by their bare name
    // alone: a modelled property in a group named X-... (X-A.TEL) is read
    // into the fields and written from them, and kept too it would come
    // back twice.
    const std::string_view Bare = VBareName(Item.Name);
    bool Kept = IsXName(Bare);
    if (!Kept && (MayBeRelated(Item.Name) || MayBeRelated(Bare)))
      for (const AnsiString& R : X_Related)
        if (Item.Name == R || Bare == R) {
          Kept = true;
          break;
        }
    // The meeting property is modelled by the calendar object.
    if (Bare == kMeetingPropertyName) Kept = false;
    if (Kept)
      AddXAttribute(X, Item.Name, Item.Value, {}, {},
                    Item.Encoding == veBase64 ? veBase64 : veNone);
    // (The digest is taken once per property, on the stack.)
    char MD5[32];
    bool Digested = false;
    // The group of a modelled property (ITEM1.TEL, whose ITEM1.X-ABLABEL
    // names it) is kept as such a parameter entry, so that the property is
    // written in its group again.
    if (!Kept && Bare.size() != Item.Name.size()) {
      VersitMD5To(Item.Value, MD5);
      Digested = true;
      AddXAttribute(X_Attributes, kGroupEntryName, {}, Item.Name, std::string_view(MD5, sizeof MD5), veNone);
    }
    for (const TVersitAttribute& A : Item.Attributes) {
      if (!Kept && !IsXName(A.Name)) continue;
      if (!Digested) VersitMD5To(Item.Value, MD5);
      Digested = true;
      AddXAttribute(X_Attributes, A.Name, A.Value, Item.Name, std::string_view(MD5, sizeof MD5), veNone);
    }
  }
  return Result;
}

void TXVersitParser::PutBackKept() {
  // (The items the object's fields wrote: those before this count.)
  std::size_t Own = Data.Items.size();
  // A kept property that the object's own fields already wrote (same name,
  // same value) is not written a second time.
  std::unordered_map<std::string, int> Present;
  if (!X.empty()) {
    // Few kept properties are looked for among the items one by one.
    constexpr std::size_t kFew = 16;
    std::unordered_set<std::string_view> Names;
    if (X.size() > kFew) {
      Names.reserve(X.size());
      for (const TVersitAttribute& E : X) Names.insert(E.Name);
    }
    auto Kept = [&](const std::string& Name) {
      if (X.size() > kFew) return Names.count(Name) > 0;
      for (const TVersitAttribute& E : X)
        if (E.Name == Name) return true;
      return false;
    };
    for (const TVersitItem& Item : Data.Items)
      if (Kept(Item.Name)) ++Present[Item.Name + '\n' + VersitMD5(Item.Value)];
  }
  for (const TVersitAttribute& E : X) {
    if (E.Value.empty()) continue;
    if (!Present.empty()) {
      auto P = Present.find(E.Name + '\n' + VersitMD5(E.Value));
      if (P != Present.end() && P->second > 0) {
        --P->second;
        continue;
      }
    }
    AddItem(E.Name, E.Value, E.Encoding == veBase64 ? veBase64 : veNone);
  }
  // The item of a kept parameter: the last one of its property's name (in
  // any case) whose value has the digest (FindItem's answer; for the usual
  // few parameters by a walk back over the items, without the index).
  constexpr std::size_t kFewParameters = 4;
  auto ItemOf = [&](const TVersitAttribute& A) -> TVersitItem* {
    const std::string_view Name = VBareName(A.PropName);
    if (X_Attributes.size() > kFewParameters || A.PropMD5.empty())
      return FindItem(Name, nullptr, A.PropMD5);
    for (std::size_t I = Data.Items.size(); I-- > 0;) {
      TVersitItem& Item = Data.Items[I];
      if (!rtl::SameText(VBareName(Item.Name), Name)) continue;
      char MD5[32];  // (on the stack)
      VersitMD5To(Item.Value, MD5);
      if (std::string_view(MD5, sizeof MD5) == A.PropMD5) return &Item;
    }
    return nullptr;
  };
  // A kept line written whole carries its parameters itself: a parameter
  // kept of it is not put on another item of the same value (a second
  // phone of the same number).
  // (The digest of a parameter is of its property's value as it was read:
  // a line kept as written holds its escapes, and in the 7-bit form its
  // quoted-printable text.)
  AnsiString Decoded;
  auto OnKeptLine = [&](const TVersitAttribute& A) {
    for (const TVersitItem& K : KeptItems) {
      if (!rtl::SameText(VBareName(K.Name), VBareName(A.PropName))) continue;
      bool Has = false;
      for (const TVersitAttribute& KA : K.Attributes) Has = Has || rtl::SameText(KA.Name, A.Name);
      if (!Has) continue;
      char MD5[32];
      VersitMD5To(ReadValue(K, Decoded), MD5);
      if (std::string_view(MD5, sizeof MD5) == A.PropMD5) return true;
    }
    return false;
  };
  for (const TVersitAttribute& A : X_Attributes) {
    if (A.Name != kGroupEntryName && !KeptItems.empty() && OnKeptLine(A)) continue;
    TVersitItem* Item = ItemOf(A);
    // An extension property the fields model may be written under its bare
    // name (X-OFFICE as OFFICE, put into the version's form later).
    if (!Item && IsXName(VBareName(A.PropName))) {
      TVersitAttribute Plain = A;
      Plain.PropName = AnsiString(VBareName(A.PropName).substr(2));
      Item = ItemOf(Plain);
    }
    if (A.Name == kGroupEntryName) {
      // The group with its dot ("ITEM1.").
      const std::string_view Group(A.PropName.data(), A.PropName.find('.') + 1);
      if (Item && Item->Name.find('.') == AnsiString::npos) Item->Name.insert(0, Group);
      continue;
    }
    if (!Item) continue;
    AddAttribute(*Item, A.Name, A.Value, veNone, true);
    // A non-text value type means the value is written as it stands; a
    // binary value stays base64. (A bare VALUE names no type; and a value
    // holding a line end or a backslash is written escaped all the same: as
    // it stands, the line end would end the line and the rest would read as
    // a property of its own, and the reader, which undoes the escapes of
    // every value, would take a backslash for one.)
    if (rtl::SameText(A.Name, "VALUE") && !A.Value.empty() && !rtl::SameText(A.Value, "TEXT") &&
        Item->Encoding != veBase64 && !VHasLineEnd(Item->Value) && Item->Value.find('\\') == AnsiString::npos)
      Item->Encoding = vePlain;
  }
  for (const TVersitItem& K : KeptItems) {
    if (K.Value.empty()) continue;
    Data.Items.push_back(K);
    InvalidatePropertyHash();
  }
  // A second NOTE kept as it came goes before the object's own one, which
  // is then the last again (after the kept lines of that name before it,
  // in their order).
  for (std::size_t I = Own; I < Data.Items.size(); ++I) {
    const std::string_view Field = SingleField(VBareName(Data.Items[I].Name));
    if (Field.empty()) continue;
    std::size_t J = Own;
    while (J > 0 && SingleField(VBareName(Data.Items[J - 1].Name)) != Field) --J;
    if (J == 0) continue;
    const auto At = Data.Items.begin();
    std::rotate(At + static_cast<std::ptrdiff_t>(J - 1), At + static_cast<std::ptrdiff_t>(I),
                At + static_cast<std::ptrdiff_t>(I + 1));
    ++Own;
    InvalidatePropertyHash();
  }
}

std::string_view TXVersitParser::SingleField(std::string_view /*Bare*/) const { return {}; }

TXVersitParser::TWritingScope::TWritingScope(TXVersitParser& P, bool Recreate) : FParser(Recreate ? nullptr : &P) {
  if (!FParser) return;
  FItems = P.Data.Items;
  FOther = P.Data.Other;
}

TXVersitParser::TWritingScope::~TWritingScope() {
  if (!FParser) return;
  FParser->Data.Items = std::move(FItems);
  FParser->Data.Other = std::move(FOther);
  FParser->InvalidatePropertyHash();
}

AnsiString TXVersitParser::GetVersit(bool Recreate) {
  PutBackKept();
  return TVersitParser::GetVersit(Recreate);
}

int TXVersitParser::FindX(std::string_view Name) const {
  for (std::size_t i = 0; i < X.size(); ++i)
    if (X[i].Name == Name) return static_cast<int>(i);
  return -1;
}

// ---- TvNote --------------------------------------------------------------------

TvNote::TvNote() {
  Data.DefaultFormatVersion = "1.1";
  TvNote::ClearVersit(false);
}

void TvNote::ClearVersit(bool DataOnly) {
  TXVersitParser::ClearVersit(DataOnly);
  if (DataOnly) return;
  Summary.clear();
  Description.clear();
  AltDesc.clear();
  Body.clear();
  Categories.clear();
  UID.clear();
  Temp.clear();
  Class_ = vcPublic;
  Created = 0;
  Modified = 0;
  DTStamp = 0;
}

bool TvNote::SetVersit(std::string_view Obj, bool Embedded, bool SetPlain) {
  bool Result = TXVersitParser::SetVersit(Obj, Embedded, SetPlain);
  Summary = GetItemValue("SUMMARY");
  Description = GetItemValue("DESCRIPTION");
  TVersitItem* Alt = nullptr;
  AltDesc = GetItemValue("X-ALT-DESC", false, &Alt);
  if (Alt && rtl::LowerCase(VGetAttribute(*Alt, "FMTTYPE")) != "text/html") AltDesc.clear();
  Body = GetItemValue("BODY");
  Categories = GetItemValue("CATEGORIES");
  UID = GetItemValue("UID");
  bool Found = false;
  int C = VTypeStringIndex(VClassType, 2, GetItemValue("CLASS"), Found);
  Class_ = Found ? static_cast<TVersitClass>(C) : vcPublic;
  DTStamp = VSetDate(GetItemValue("DTSTAMP"), vdtDateTime);
  Created = VSetDate(GetItemValue("CREATED"), vdtDateTime);
  Modified = VSetDate(GetItemValue("LAST-MODIFIED"), vdtDateTime);
  Attachments.clear();
  for (TVersitItem* Item : FindItems("ATTACH")) {
    TvAttachment A;
    VSetAttachment(*Item, A);
    Attachments.push_back(std::move(A));
  }
  return Result;
}

void TvNote::GetItems() {
  Data.ObjectType = "VNOTE";
  if (Data.Version.empty()) Data.Version = Data.Format == vf8bit ? "1.1" : "1.0";
  Data.ProdID = VersitProdID;
  AddItem("SUMMARY", Summary);
  AddItem("DESCRIPTION", Description);
  if (!AltDesc.empty()) {
    TVersitItem* Item = AddItem("X-ALT-DESC", AltDesc);
    if (Item) AddAttribute(*Item, "FMTTYPE", "text/html");
  }
  AddItem("BODY", Body);
  VCategoriesGet(Categories, this);
  AddItem("UID", UID);
  AddItem("CLASS", VClassType[Class_ <= vcConfidential ? Class_ : vcPublic]);
  VGetDate(Created, vdtDateTime, tfUTC, nullptr, "CREATED", this);
  VGetDate(Modified, vdtDateTime, tfUTC, nullptr, "LAST-MODIFIED", this);
  if (DTStamp == 0) DTStamp = Modified;
  VGetDate(DTStamp, vdtDateTime, tfUTC, nullptr, "DTSTAMP", this);
  for (TvAttachment& A : Attachments) VGetAttachment(this, A);
}

AnsiString TvNote::GetVersit(bool Recreate) {
  if (Recreate) ClearVersit(true);
  const TWritingScope Scope(*this, Recreate);
  GetItems();
  return TXVersitParser::GetVersit(Recreate);
}

}  // namespace VersitUnit
