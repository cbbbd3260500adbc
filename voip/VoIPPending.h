#pragma once
// Placeholders for routines of the SIP subsystem whose own modules are not
// built yet: each keeps its real name and signature and the least body that
// keeps its callers' contracts.

#include <cstdint>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/SyncObjs.h"

namespace SocketsUnit {
class TCustomWinSocket;
class TServerWinSocket;
}  // namespace SocketsUnit

// pending: TSIPClientSocket.Process
namespace SIPClientSocket {
class TSIPClientSocket {
 public:
  /// Sends Packet over an outgoing TCP (TLS) connection to Address:Port.
  /// Placeholder: no connection is opened and the result is false.
  static bool Process(std::string& Packet, std::string_view Address, uint16_t Port, bool TLS);
};
// end pending: TSIPClientSocket.Process

// pending: SIPWritePacket
/// Writes the whole Packet to Socket, one writer per connection at a time.
/// Placeholder: unserialised, repeated `WriteData` until every byte went
/// out; false when a write fails.
bool SIPWritePacket(SocketsUnit::TCustomWinSocket& Socket, std::string_view Packet);
// end pending: SIPWritePacket
}  // namespace SIPClientSocket


namespace SIPUnit {

// pending: Find
/// One binding of a registered phone.
struct TSIPContact {
  std::string IP;
  int32_t Port = 0;
  std::string Transport;
};
struct TSIPLocation {
  std::string Email;
  std::vector<TSIPContact> Contacts;
};
/// The registrar's memory: here a list that the host fills.
class TSIPLocationService {
 public:
  /// The location of Email (exact, case-insensitive), or none. The result
  /// stays valid while the location is not removed.
  TSIPLocation* Find(std::string_view Email, std::string_view SessionHandle, std::string_view CallID);
  rtl::TCriticalSection CS;
  std::vector<std::unique_ptr<TSIPLocation>> Locations;  // guarded by CS
};
inline std::atomic<TSIPLocationService*> SIPLocationService{nullptr};
// end pending: Find

}  // namespace SIPUnit
