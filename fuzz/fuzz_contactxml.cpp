// Contact synchronisation XML from arbitrary text: the contact reader in the
// SIF and ActiveSync forms with a flag word from the input, new and merged
// into a stored contact; the card read back is written in every form and
// read again. The generic tree reader of the versit converter runs on the
// same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvert.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

const char* const kStored =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nTEL;TYPE=WORK,VOICE,PREF:1\r\n"
    "TEL;TYPE=HOME:2\r\nEMAIL:ann@example.org\r\nIMPP:xmpp:ann@example.org\r\n"
    "ADR;TYPE=HOME,POSTAL:;;1 Main;Town;;;\r\nATTACH:http://x.example/a\r\nCLASS:PRIVATE\r\nEND:VCARD\r\n";

void Check(const std::string& Text) {
  if (!Text.empty() && Text.rfind("BEGIN:VCARD", 0) != 0) std::abort();
}

/// Card text read as a card and written as XML.
std::string SyncedBack(const std::string& Card, bool EAS, int32_t Params) {
  VersitUnit::TvCard C;
  C.SetVersit(Card);
  return VersitConvertUnit::vCardToXML(C, EAS, Params);
}

void ReadContact(std::string_view XML, bool EAS, int32_t Params) {
  using namespace VersitConvertUnit;
  const std::string New = XMLTovCard(XML, EAS, Params, nullptr);
  Check(New);
  VersitUnit::TvCard Stored;
  Stored.SetVersit(kStored);
  Check(XMLTovCard(XML, EAS, Params, &Stored));
  if (New.empty()) return;
  VersitUnit::TvCard Card;
  Card.SetVersit(New);
  const std::string Again = vCardToXML(Card, EAS, Params);
  if (!Again.empty()) {
    const std::string Back = XMLTovCard(Again, EAS, Params, nullptr);
    Check(Back);
    // The XML written and read back stays the same from then on (a contact
    // a device syncs back does not change; the first writing may put it
    // into the writer's form once, a media type in lower case). The
    // address-list and recipient forms answer searches and are not synced
    // back.
    if (!(Params & (EASP_GAL | EASP_Recipient))) {
      const std::string Again2 = SyncedBack(Back, EAS, Params);
      const std::string Again3 = SyncedBack(XMLTovCard(Again2, EAS, Params, nullptr), EAS, Params);
      if (Again3 != Again2) {
        fprintf(stderr, "XML1[%s]\nXML2[%s]\n", Again2.c_str(), Again3.c_str());
        std::abort();
      }
    }
  }
  vCardToXML(Card, !EAS, Params ^ EASP_Out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > kMaxInput) return 0;
  using namespace VersitConvertUnit;
  const int32_t Params = static_cast<int32_t>(Data[0]) & (EASP_GAL | EASP_New | EASP_Recipient | EASP_Out);
  const std::string_view Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
  try {
    ReadContact(Text, false, Params);
    ReadContact(Text, true, Params);
    const std::string Versit = VersitConvertUnit::VersitConvert(Text, "");
    if (!Versit.empty()) VersitConvertUnit::VersitConvert(Versit, "xml;filter=PHOTO");
  } catch (const rtl::Exception&) {
    // Declared failures of the readers are allowed; anything else is a finding.
  }
  return 0;
}
