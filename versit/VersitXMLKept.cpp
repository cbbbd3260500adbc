// Kept elements of synchronisation XML items (see VersitXMLKept.h).

#include "versit/VersitXMLKept.h"

#include <algorithm>
#include <cstddef>

#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitConvert.h"

namespace VersitConvertUnit {

using namespace VersitTypes;
using XMLUnit::TXMLObject;

namespace {

constexpr std::string_view kSIFElementPrefix = "X-SIF-";
constexpr std::string_view kEASElementPrefix = "X-EAS-";

std::string_view ElementPrefix(bool EAS) { return EAS ? kEASElementPrefix : kSIFElementPrefix; }

// An empty text fails, so a tag such as ":Subject" or "Cal:" is refused for its empty half.
// Letters are the ASCII ones, whatever the locale. A '-' fails too, which leaves the dash that
// joins namespace and element in a kept name as the one place where KeptElementTag can split it
// again.
bool AlphaNumeric(std::string_view S) {
  return !S.empty() && std::all_of(S.begin(), S.end(), [](char C) {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9');
  });
}

// The name must go on after the prefix: a bare X-SIF- does not count, as nothing would be left to
// name an element.
bool HasPrefix(std::string_view Name, std::string_view Prefix) {
  return Name.size() > Prefix.size() && rtl::SameText(Name.substr(0, Prefix.size()), Prefix);
}

/// The local name of a tag (after its namespace prefix).
std::string_view LocalName(std::string_view Tag) {
  const std::size_t Colon = Tag.find(':');
  return Colon == std::string_view::npos ? Tag : Tag.substr(Colon + 1);
}

/// The property name an element is kept under; empty when it is not kept.
AnsiString KeptElementName(std::string_view Tag, bool EAS, TReadByFields ReadByFields) {
  const std::size_t Colon = Tag.find(':');
  const std::string_view Local = LocalName(Tag);
  // With two colons, as in a:b:c, the local name is b:c, which the test for letters and digits
  // refuses.
  if (!AlphaNumeric(Local) || ReadByFields(Local)) return {};
  // (The SIF form has no namespaces; its readers match the local name.)
  if (Colon == std::string_view::npos || !EAS) return AnsiString(ElementPrefix(EAS)) + AnsiString(Local);
  const std::string_view Space = Tag.substr(0, Colon);
  if (!AlphaNumeric(Space)) return {};
  return AnsiString(kEASElementPrefix) + AnsiString(Space) + "-" + AnsiString(Local);
}

/// A name in the case its form writes it (element names are case-sensitive).
AnsiString ElementCase(std::string_view Name) {
  static const char* const Known[] = {
      // SIF contacts, events, tasks and notes
      "ActualWork", "AssistantTelephoneNumber", "BillingInformation", "BusinessLabel", "BusinessWebPage", "Children",
      "Color", "Companies", "ComputerNetworkName", "Duration", "Email1AddressType", "Email2AddressType",
      "Email3AddressType", "Folder", "Height", "Hobby", "HomeLabel", "HomeWebPage", "Importance", "Initials",
      "Language", "Left", "Mileage", "NoAging", "OrganizationalIDNumber", "OtherLabel", "OtherTelephoneNumber",
      "OtherWebPage", "Owner", "Private", "ReminderPlaySound", "ReminderSoundFile", "ReplyTime", "Subject", "TeamTask",
      "Top", "TotalWork", "Width", "YomiCompanyName", "YomiFirstName", "YomiLastName",
      // ActiveSync namespaces and elements
      "Contacts", "Contacts2", "AirSyncBase", "Calendar", "Cal", "Tasks", "Notes", "Alias", "WeightedRank", "Rtf",
      "CustomerId", "GovernmentId", "AccountName", "MMS", "CompanyMainPhone", "BusinessPhoneNumber",
      "Business2PhoneNumber", "CarPhoneNumber", "HomePhoneNumber", "Home2PhoneNumber", "MobilePhoneNumber",
      "RadioPhoneNumber", "Webpage", "AppointmentReplyTime", "DisallowNewTimeProposal", "OnlineMeetingConfLink",
      "OnlineMeetingExternalLink", "OrganizerName", "ResponseType", "OrdinalDate", "SubOrdinalDate"};
  // A name that is not in the table comes back as it stands, so one that versit text returned in
  // upper case stays in upper case. An element whose spelling must survive that way needs an entry
  // above.
  for (const char* K : Known)
    if (rtl::SameText(Name, K)) return K;
  return AnsiString(Name);
}

/// The element a kept property is written as in this form; empty when the
/// property is not one of its kept elements.
AnsiString KeptElementTag(std::string_view Name, bool EAS, TReadByFields ReadByFields) {
  if (!HasPrefix(Name, ElementPrefix(EAS))) return {};
  const std::string_view Rest = Name.substr(ElementPrefix(EAS).size());
  // X-EAS-CONTACTS2-CUSTOMERID leaves CONTACTS2-CUSTOMERID here, which is split at the first dash
  // and written as Contacts2:CustomerId. The SIF form has no namespace part, so a dash there stays
  // in the name and the test below refuses it.
  const std::size_t Dash = EAS ? Rest.find('-') : std::string_view::npos;
  const AnsiString Tag = ElementCase(Dash == std::string_view::npos ? Rest : Rest.substr(Dash + 1));
  if (!AlphaNumeric(Tag) || ReadByFields(Tag)) return {};
  if (Dash == std::string_view::npos) return Tag;
  const AnsiString Space = ElementCase(Rest.substr(0, Dash));
  return AlphaNumeric(Space) ? Space + ":" + Tag : AnsiString();
}

}  // namespace

void ReadKeptElements(const TXMLObject* Item, TVersitAttributeList& X, bool EAS, TReadByFields ReadByFields) {
  const std::string_view Prefix = ElementPrefix(EAS);
  // Erased before anything is read, so that a repeated sync replaces the entries instead of
  // doubling them. Entries under the other form's prefix stay.
  std::erase_if(X, [&](const TVersitAttribute& A) { return HasPrefix(A.Name, Prefix); });
  std::size_t Count = 0;
  for (const auto& C : Item->Children) {
    if (C->XMLTagName.empty()) continue;
    bool Leaf = true;
    // A child without a tag name is not an element, so an element that holds just text still
    // counts as a leaf.
    for (const auto& G : C->Children) Leaf = Leaf && G->XMLTagName.empty();
    if (!Leaf) continue;
    const AnsiString Name = KeptElementName(C->XMLTagName, EAS, ReadByFields);
    if (Name.empty()) continue;
    const AnsiString Value = C->Value();
    // An empty value is turned away before the count goes up, so it uses up none of the limit.
    // Past the limit the loop runs on but adds nothing.
    if (Value.empty() || ++Count > kMaxContactXMLEntries) continue;
    AddXAttribute(X, Name, Value, {}, {}, veNone);
  }
}

void WriteKeptElements(TXMLObject* Root, const TVersitAttributeList& X, bool EAS, TReadByFields ReadByFields) {
  // Taken before the loop adds elements of its own: an entry gives way to what Root held already,
  // not to an earlier entry of X, so two kept entries of one name are both written.
  const std::size_t Own = Root->Children.size();
  for (const TVersitAttribute& A : X) {
    const AnsiString Tag = KeptElementTag(A.Name, EAS, ReadByFields);
    if (Tag.empty()) continue;
    bool Written = false;
    for (std::size_t I = 0; I < Own && !Written; ++I)
      Written = LocalName(Root->Children[I]->XMLTagName) == LocalName(Tag);
    if (!Written) Root->AddChild(Tag, A.Value);
  }
}

bool SameKeptEntry(const VersitTypes::TVersitAttribute& A, const VersitTypes::TVersitAttribute& B) {
  return rtl::SameText(A.Name, B.Name) && A.Value == B.Value && rtl::SameText(A.PropName, B.PropName) &&
         A.PropMD5 == B.PropMD5;
}

}  // namespace VersitConvertUnit
