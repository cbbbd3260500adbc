// Notes and file items in synchronisation XML, and the probe of XML items,
// on arbitrary text with every flag combination that matters: what is read
// is written again and read once more without harm; a file description
// keeps its body. A note or a file synced back and forth writes the same
// XML from its second writing on (the first may put it into the writer's
// form once).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "versit/VersitCalendarXML.h"
#include "versit/VersitNoteXML.h"
#include "versit/VersitUnit.h"

namespace {
constexpr size_t kMaxInput = 32 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > kMaxInput) return 0;
  using namespace VersitConvertUnit;
  const int32_t Params = ((Data[0] & 0x02) ? EASP_New : 0) | ((Data[0] & 0x04) ? EASP_Out : 0) |
                         ((Data[0] & 0x08) ? EASP_Link : 0) | ((Data[0] & 0x10) ? EASP_NoteAsEvent : 0) | ((Data[0] & 0x20) ? EASP_NoteAsTask : 0) |
                         ((Data[0] & 0x40) ? EASP_DistantDate : 0);
  const bool EAS = (Data[0] & 0x80) != 0;
  const std::string_view Text(reinterpret_cast<const char*>(Data + 1), Size - 1);

  std::string Item(Text), Tag;
  ParseXML(Item, Tag, (Data[0] & 1) != 0);
  if (Item.size() > Text.size()) std::abort();

  const std::string vNote = XMLTovNote(Text, EAS, Params);
  VersitUnit::TvNote Note;
  if (!vNote.empty()) {
    if (!Note.SetVersit(vNote)) std::abort();
    (void)XMLTovNote(vNoteToXML(Note, EAS, Params), EAS, Params, &Note);
    const auto SyncedBack = [&](const std::string& XML) {
      VersitUnit::TvNote Read;
      const std::string Text = XMLTovNote(XML, EAS, Params);
      if (Text.empty() || !Read.SetVersit(Text)) std::abort();
      return vNoteToXML(Read, EAS, Params);
    };
    const std::string Again = SyncedBack(vNoteToXML(Note, EAS, Params));
    const std::string Again2 = SyncedBack(Again);
    if (Again2 != Again) {
      std::fprintf(stderr, "OUT1[%s]\nOUT2[%s]\n", Again.c_str(), Again2.c_str());
      std::abort();
    }
  }

  std::unique_ptr<VersitUnit::TvNote> File = FileTovNote(Text);
  if (!File) std::abort();
  const std::unique_ptr<VersitUnit::TvNote> Again = FileTovNote(vNoteToFile(*File, 0));
  if (!Again || Again->Body != File->Body) std::abort();
  const std::string FileXML = vNoteToFile(*Again, 0);
  const std::string FileXML2 = vNoteToFile(*FileTovNote(FileXML), 0);
  if (FileXML2 != FileXML) {
    std::fprintf(stderr, "OUT1[%s]\nOUT2[%s]\n", FileXML.c_str(), FileXML2.c_str());
    std::abort();
  }
  return 0;
}
