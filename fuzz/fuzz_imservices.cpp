// The IM services file on arbitrary text: read with rooms created and the
// rooms file written; every service stays within the short-text limits, and
// the rooms file written is well-formed XML that reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "FuzzTempFolder.h"
#include "core/CommandUnitConfig.h"
#include "messaging/IMRoomUnit.h"
#include "messaging/IMUnit.h"

namespace {
char FolderTemplate[] = "/tmp/fuzz_imservices_XXXXXX";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > 64 * 1024) return 0;
  static const std::string Folder = [] {
    const std::string F = fuzzsupport::TempFolder(FolderTemplate);
    CommandUnit::ConfigPath = F;
    IMUnit::InitIMUnit();
    return F;
  }();
  const std::string File = Folder + "imservices.dat";
  // Module libraries are not loaded from fuzzed text: every "module" key is
  // spelled so that it is unknown.
  std::string Text(reinterpret_cast<const char*>(Data), Size);
  for (std::size_t i = 0; i + 6 <= Text.size(); ++i) {
    std::string W = Text.substr(i, 6);
    for (char& C : W) C = static_cast<char>(C | 0x20);
    if (W == "module") Text[i] = '_';
  }
  SystemUnit::SaveStringToFile(Text, File);
  std::remove((Folder + "rooms.xml").c_str());
  IMUnit::Rooms.Clear();
  IMRoomUnit::LoadIMServices(File, false);
  for (const IMUnit::TServiceNode& N : IMUnit::ServiceNodes) {
    if (N.Name.size() > 255 || N.Description.size() > 255 || N.NSString.size() > 255) std::abort();
    for (const std::string& NS : N.NS)
      if (NS.empty()) std::abort();
  }
  if (IMUnit::Rooms.Count() > 0) {
    std::size_t Persistent = 0;
    for (const auto& R : IMUnit::Rooms.Items) Persistent += R->Data.Attrib.Persistent;
    IMUnit::TRooms Back;
    if (!Back.ImportFromFile(Folder + "rooms.xml") || Back.Count() != Persistent) std::abort();
  }
  (void)IMRoomUnit::GetEmailServiceJID();
  IMUnit::Rooms.Clear();
  return 0;
}
