// The generic converter `VersitConvert` (versit text to ActiveSync, SIF or a
// generic XML tree mirroring the versit blocks, and that tree back to versit
// text) and `XMLToSIF`, the last step of every SIF writer.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvert.h"

namespace VersitConvertUnit {

using namespace VersitTypes;
using XMLUnit::TXMLObject;

namespace {

/// Deepest block nesting the generic tree is built or read to; deeper
/// blocks are left out.
constexpr int kMaxGenericDepth = 32;

/// True when Name is the value of an ENCODING parameter that marks a Base64
/// value ("B" or "BASE64", any case).
bool IsBase64Encoding(std::string_view Value) {
  return rtl::SameText(Value, "B") || rtl::SameText(Value, "BASE64");
}

void AddDateAttribute(TXMLObject* Parent, const AnsiString& Path, double DT, TvTimeFormat Format) {
  if (DT <= 0 || Format == tfFloating) return;
  TXMLObject* Node = nullptr;
  Parent->XPath(Path, XMLUnit::xetXML, &Node);
  if (Node) Node->AddAttribute("X-UNIXTIME", std::to_string(SystemUnit::DateTimeToUnixTime(DT)));
}

/// Adds the generic tree of the versit text Text under Parent.
void AddGenericTree(TXMLObject* Parent, std::string_view Text, const AnsiString& Filter, int Depth) {
  if (Text.empty() || Depth > kMaxGenericDepth) return;
  TVersitParser P;
  P.SetVersit(Text, true);
  if (P.Data.ObjectType.empty()) return;
  TXMLObject* Block = Parent->AddChild(P.Data.ObjectType);
  if (!P.Data.ProdID.empty()) Block->AddChild("PRODID", P.Data.ProdID);
  if (!P.Data.Version.empty()) Block->AddChild("VERSION", P.Data.Version);
  if (!P.Data.Method.empty()) Block->AddChild("METHOD", P.Data.Method);
  for (const TVersitItem& Item : P.Data.Items) {
    if (Item.Value.size() > 6 && Item.Value.compare(0, 6, "BEGIN:") == 0) {
      AddGenericTree(Block, Item.Value, Filter, Depth + 1);
      continue;
    }
    if (Filter.find(Item.Name + ",") != AnsiString::npos) continue;
    const bool Base64 = Item.Encoding == veBase64;
    TXMLObject* E = Block->AddChild(Item.Name, Base64 ? Base64::Base64EncodeBlock(Item.Value) : Item.Value);
    // A bare parameter (such as HOME) is written with its name as value, as
    // an attribute without a value cannot be written.
    for (const TVersitAttribute& A : Item.Attributes) E->AddAttribute(A.Name, VGetAttrValue(A));
  }
  if (P.Data.ObjectType != "VCALENDAR") return;
  VersitUnit::TvCalendar Cal;
  Cal.SetVersit(Text);
  if (Cal.Objects.empty()) return;
  const VersitUnit::TvCalendarObject& O = *Cal.Objects.front();
  const AnsiString Base = "VCALENDAR/" + O.Data.ObjectType + "/";
  AddDateAttribute(Parent, Base + "DTSTART", O.DTStart, O.TimeFormat);
  AddDateAttribute(Parent, Base + "DTEND", O.DTEnd, O.TimeFormat);
  AddDateAttribute(Parent, Base + "DUE", O.Due, O.TimeFormat);
  AddDateAttribute(Parent, Base + "COMPLETED", O.Completed, O.TimeFormat);
}

/// Properties whose value is free text, in which "," and ";" are escaped
/// when written; in every other value they are the separators of its parts
/// or list items (N, ADR, ORG, RRULE, EXDATE, GEO ...) and stay as they are.
constexpr std::string_view kFreeTextProperties[] = {"FN", "NOTE", "SUMMARY", "DESCRIPTION", "LOCATION",
                                                      "COMMENT", "TITLE", "ROLE", "LABEL", "CONTACT", "MAILER"};

/// The property text of a leaf's value: backslashes and line breaks
/// escaped, and "," and ";" in free-text properties.
AnsiString EscapeGenericValue(std::string_view Name, std::string_view Value) {
  const std::size_t Dot = Name.rfind('.');
  const std::string_view Bare = Dot == std::string_view::npos ? Name : Name.substr(Dot + 1);
  bool FreeText = false;
  for (std::string_view P : kFreeTextProperties) FreeText = FreeText || rtl::SameText(Bare, P);
  AnsiString Out;
  Out.reserve(Value.size());
  for (std::size_t I = 0; I < Value.size(); ++I) {
    const char C = Value[I];
    if (C == '\\') {
      Out += "\\\\";
    } else if (C == '\r') {
      if (I + 1 < Value.size() && Value[I + 1] == '\n') ++I;
      Out += "\\n";
    } else if (C == '\n') {
      Out += "\\n";
    } else if (FreeText && (C == ',' || C == ';')) {
      Out += '\\';
      Out += C;
    } else {
      Out += C;
    }
  }
  return Out;
}

bool HasElementChildren(const TXMLObject* Node) {
  for (const auto& C : Node->Children)
    if (!C->XMLTagName.empty()) return true;
  return false;
}

/// The versit text of a generic tree node; level 1 is the document.
AnsiString GenericTreeToVersit(const TXMLObject* Node, int Level) {
  if (Node->Children.empty() || Level > kMaxGenericDepth) return {};
  const TXMLObject* Block = Node;
  if (Level == 1) {
    Block = nullptr;
    for (const auto& C : Node->Children)
      if (!C->XMLTagName.empty()) {
        Block = C.get();
        break;
      }
    if (!Block) return {};
  }
  TVersitParser P;
  P.Data.ObjectType = Block->XMLTagName;
  if (Level == 1) {
    P.Data.ProdID = XMLUnit::GetXMLValue(Block, "PRODID");
    P.Data.Version = XMLUnit::GetXMLValue(Block, "VERSION");
  }
  for (const auto& C : Block->Children) {
    if (C->XMLTagName.empty()) continue;
    if (HasElementChildren(C.get())) {
      const AnsiString Nested = GenericTreeToVersit(C.get(), Level + 1);
      const std::size_t Colon = Nested.find(':');
      if (Colon == AnsiString::npos) continue;
      P.AddItem("BEGIN", rtl::Trim(std::string_view(Nested).substr(Colon + 1)), vePlain);
      continue;
    }
    if (Level == 1 && (C->XMLTagName == "VERSION" || C->XMLTagName == "PRODID")) continue;
    // A leaf named BEGIN or END would open or close a block of its own.
    if (rtl::SameText(C->XMLTagName, "BEGIN") || rtl::SameText(C->XMLTagName, "END")) continue;
    AnsiString Value = C->Value();
    bool Base64 = false;
    for (const XMLUnit::TXMLAttribute& A : C->Attributes)
      if (rtl::SameText(A.Item, "ENCODING") && IsBase64Encoding(XMLUnit::DecodeXMLString(A.Value))) Base64 = true;
    // A Base64 value was written encoded in the tree: it is stored decoded
    // again, so that the versit writer encodes it once.
    if (Base64) Value = Base64::Base64Decode(Value);
    TVersitItem* Item = Base64 ? P.AddItem(C->XMLTagName, Value, veBase64)
                               : P.AddItem(C->XMLTagName, EscapeGenericValue(C->XMLTagName, Value), vePlain);
    if (!Item) continue;
    for (const XMLUnit::TXMLAttribute& A : C->Attributes) {
      AnsiString AValue = XMLUnit::DecodeXMLString(A.Value);
      // A bare parameter was written with its name as its value.
      if (AValue == A.Item) AValue.clear();
      P.AddAttribute(*Item, A.Item, AValue);
    }
  }
  return P.GetVersit(true);
}

}  // namespace

AnsiString VersitConvert(std::string_view Data, std::string_view Format) {
  const std::size_t Semi = Format.find(';');
  AnsiString Word = rtl::LowerCase(rtl::Trim(Format.substr(0, Semi)));
  int32_t Flags = 0;
  const std::size_t Eq = Word.find('=');
  if (Eq != AnsiString::npos) {
    Flags = static_cast<int32_t>(rtl::StrToIntDef(rtl::Trim(std::string_view(Word).substr(Eq + 1)), 0));
    Word = rtl::Trim(std::string_view(Word).substr(0, Eq));
  }
  AnsiString Filter;
  if (Semi != std::string_view::npos) {
    Filter = MimeUnit::GetURIValueString("filter", Format.substr(Semi + 1), ';', false, {}, true);
    if (!Filter.empty()) Filter += ",";
  }

  try {
    if (Word == "xml") {
      TXMLObject Tree;
      AddGenericTree(&Tree, Data, Filter, 1);
      Tree.Sanitize(true);
      return Tree.XML(true);
    }
    if (Word == "eas" || Word == "sif") {
      const bool EAS = Word == "eas";
      {
        VersitUnit::TvCalendar Cal;
        Cal.SetVersit(Data);
        AnsiString Result = vCalendarToXML(Cal, EAS, Flags);
        if (!Result.empty()) return Result;
      }
      VersitUnit::TvCard Card;
      if (!Card.SetVersit(Data)) return {};
      return vCardToXML(Card, EAS, Flags);
    }
    if (Word.empty()) {
      TXMLObject Doc;
      Doc.ParseXML(Data);
      return GenericTreeToVersit(&Doc, 1);
    }
  } catch (const rtl::Exception&) {
    // Text that cannot be converted (an unreadable date or zone) gives no
    // result.
  }
  return {};
}

AnsiString XMLToSIF(std::string_view XML) {
  AnsiString S(XML);
  for (const auto& [Entity, Raw] : {std::pair<std::string_view, char>{"&apos;", '\''}, {"&quot;", '"'},
                                    {"&#13;", '\r'}, {"&#10;", '\n'}}) {
    if (S.find(Entity) == AnsiString::npos) continue;
    AnsiString Out;
    std::size_t From = 0, At;
    while ((At = S.find(Entity, From)) != AnsiString::npos) {
      Out.append(S, From, At - From);
      Out += Raw;
      From = At + Entity.size();
    }
    Out.append(S, From, AnsiString::npos);
    S = std::move(Out);
  }
  return S;
}

}  // namespace VersitConvertUnit
