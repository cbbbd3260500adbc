#pragma once
// Placeholders for routines of the SIP subsystem whose own modules are not
// built yet: each keeps its real name and signature and the least body that
// keeps its callers' contracts.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// pending: ServiceBinding.FServerSocketList
namespace ServiceBinding {
/// An additional listening socket of the service bindings and the listener
/// it belongs to (neither owned).
struct TServerSocketItem {
  SocketsUnit::TServerWinSocket* Listener = nullptr;
  SocketsUnit::TServerWinSocket* Socket = nullptr;
};
inline std::vector<TServerSocketItem> FServerSocketList;  // guarded by FServerSocketListLock
inline std::mutex FServerSocketListLock;
}  // namespace ServiceBinding
// end pending: ServiceBinding.FServerSocketList

// pending: TSIPLocationService.Find
namespace SIPUnit {
class TSIPLocation;
class TSIPLocationService {
 public:
  /// The location of Email (by SessionHandle when not 0; with CallID only
  /// when a contact has it). Placeholder: no registrar, always none.
  TSIPLocation* Find(std::string_view Email, uint32_t SessionHandle, std::string_view CallID);
};
/// The registrar's single instance (not owned; the hosting service sets it).
inline TSIPLocationService* SIPLocationService = nullptr;
}  // namespace SIPUnit
// end pending: TSIPLocationService.Find
