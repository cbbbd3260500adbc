// Fuzzes the reading of the conference file: any text must be refused or
// give at most the limit of meetings, each of which writes back into a
// document that reads again to the same meeting.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Components/Lib/XMLUnit.h"
#include "groupware/MeetingAPI.h"
#include "groupware/Mikogo.h"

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
  for (const auto& Item : List) {
    const std::string XML = Item->ExportAsXml({})->XML();
    XMLUnit::TXMLObject Again;
    Again.ParseXML(XML);
    const XMLUnit::TXMLObject* Event = Again.Child("event");
    if (!Event) std::abort();
    const auto Back = MeetingAPI::TMeetingItem::ImportFromXml(*Event, true);
    if (Back->Summary != Item->Summary || Back->Started != Item->Started || Back->StartTime != Item->StartTime)
      std::abort();
    if (dynamic_cast<const Mikogo::TMikogo&>(*Back).SessionKey !=
        dynamic_cast<const Mikogo::TMikogo&>(*Item).SessionKey)
      std::abort();
  }
  return 0;
}
