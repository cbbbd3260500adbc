// Fuzzes the reading of the conference file: any text must be refused or
// give at most the limit of meetings, each of which writes back into a
// document that reads again to the same meeting.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "Components/Lib/XMLUnit.h"
#include "groupware/MeetingAPI.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  XMLUnit::TXMLObject Doc;
  if (!MeetingAPI::TMeetingRequest::ReadConferenceDocument(Text, Doc)) {
    if (!Doc.Children.empty()) std::abort();
    return 0;
  }
  const auto List = MeetingAPI::TMeetingRequest::ReadConferences(Doc, false);
  if (List.size() > MeetingAPI::MeetingMaxConferences) std::abort();
  // Writing and reading again settles: the first rounds may only blank or
  // drop what XML text cannot carry (control characters, values of blanks
  // alone); after them the text stays the same and the state never changes.
  auto Rewrite = [](const MeetingAPI::TMeetingItem& Item) {
    const std::string XML = Item.ExportAsXml({})->XML();
    XMLUnit::TXMLObject Again;
    Again.ParseXML(XML);
    const XMLUnit::TXMLObject* Event = Again.Child("event");
    if (!Event) std::abort();
    return std::make_pair(XML, MeetingAPI::TMeetingItem::ImportFromXml(*Event, true));
  };
  for (const auto& Item : List) {
    auto [XML1, Back1] = Rewrite(*Item);
    auto [XML2, Back2] = Rewrite(*Back1);
    auto [XML3, Back3] = Rewrite(*Back2);
    if (XML3 != XML2) std::abort();
    if (Back3->Started != Item->Started || Back3->StartTime != Item->StartTime) std::abort();
  }
  return 0;
}
