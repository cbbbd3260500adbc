#include "voip/VoIPPending.h"

#include "core/SocketsUnit.h"
#include "platform/rtl/SysUtils.h"

// pending: TSIPClientSocket.Process
namespace SIPClientSocket {
bool TSIPClientSocket::Process(std::string&, std::string_view, uint16_t, bool) { return false; }
// end pending: TSIPClientSocket.Process

// pending: SIPWritePacket
bool SIPWritePacket(SocketsUnit::TCustomWinSocket& Socket, std::string_view Packet) {
  std::size_t Sent = 0;
  while (Sent < Packet.size()) {
    const int N = Socket.WriteData(Packet.data() + Sent, static_cast<int32_t>(Packet.size() - Sent));
    if (N <= 0) return false;
    Sent += static_cast<std::size_t>(N);
  }
  return true;
}
// end pending: SIPWritePacket
}  // namespace SIPClientSocket

namespace SIPUnit {
// pending: Find
TSIPLocation* TSIPLocationService::Find(std::string_view Email, std::string_view, std::string_view) {
  rtl::TCriticalSectionScope Guard(CS);
  for (const auto& Location : Locations)
    if (rtl::SameText(Location->Email, Email)) return Location.get();
  return nullptr;
}
// end pending: Find
}  // namespace SIPUnit
