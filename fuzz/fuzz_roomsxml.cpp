// "rooms.xml" on arbitrary text: read with libexpat into rooms; what the
// rooms write again is well-formed XML that reads back to the same rooms.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "messaging/IMUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace IMUnit;
  // Larger input is skipped, not cut, so a document is never tested with its end missing.
  if (Size > 64 * 1024) return 0;
  XMLUnit::TXMLObject Doc;
  if (!ParseXMLText(std::string_view(reinterpret_cast<const char*>(Data), Size), Doc)) return 0;
  // Doc is only a holder: a successful parse must leave the root element as its single child,
  // which is what XMLConvert takes.
  if (Doc.Children.size() != 1) std::abort();
  TRooms Rooms;
  if (!Rooms.XMLConvert(Doc.Children.front(), false)) return 0;
  // Only persistent rooms are expected back from the export, so this count, not Items.size(), is
  // compared with Back.
  std::size_t Persistent = 0;
  for (const auto& R : Rooms.Items) Persistent += R->Data.Attrib.Persistent;
  const std::unique_ptr<XMLUnit::TXMLObject> Out = Rooms.ExportToXML();
  if (!Out) std::abort();
  XMLUnit::TXMLObject Doc2;
  std::string Error;
  if (!ParseXMLText(Out->XML(true), Doc2, &Error)) std::abort();
  TRooms Back;
  if (!Back.XMLConvert(Doc2.Children.front(), false) || Back.Count() != Persistent) std::abort();
  // i walks all rooms, j only the persistent ones, so order must survive too: with persistent,
  // temporary, persistent, Items[2] is compared with Back.Items[1]. The count check above keeps j
  // in range.
  for (std::size_t i = 0, j = 0; i < Rooms.Items.size(); ++i) {
    const TRoomData& A = Rooms.Items[i]->Data;
    if (!A.Attrib.Persistent) continue;
    const TRoomData& B = Back.Items[j++]->Data;
    if (A.JID != B.JID || A.Name != B.Name || A.Subject != B.Subject || A.X != B.X) std::abort();
    // A missing participant list in A counts as empty, but the reread room must have a list even
    // then; equal sizes keep k valid in both.
    const std::size_t NA = A.Participants ? A.Participants->size() : 0;
    if (!B.Participants || B.Participants->size() != NA) std::abort();
    for (std::size_t k = 0; k < NA; ++k)
      if ((*A.Participants)[k].Nick != (*B.Participants)[k].Nick ||
          (*A.Participants)[k].Role != (*B.Participants)[k].Role)
        std::abort();
  }
  return 0;
}
