#pragma once
// SIPUnit shared state: the switches and sockets that the hosting SIP
// service sets at start-up and the SIP code reads.

#include <atomic>
#include <string>

namespace SocketsUnit {
class TCustomWinSocket;
class TServerWinSocket;
}  // namespace SocketsUnit

namespace SIPUnit {

/// The server acts as a plain proxy and does no ENUM look-ups (false at
/// start; the hosting service sets it).
inline std::atomic<bool> SIPProxyOnly{false};
/// Max-Forwards of forwarded requests that carry none.
inline std::atomic<int32_t> SIPDefaultMaxHop{20};

/// The UDP socket, and the TCP and TLS listeners of the hosting service
/// (not owned; null until the service sets them, and while it runs none).
inline std::atomic<SocketsUnit::TCustomWinSocket*> SIPServerSocket{nullptr};
inline std::atomic<SocketsUnit::TServerWinSocket*> SIPTCPSocket{nullptr};
inline std::atomic<SocketsUnit::TServerWinSocket*> SIPTLSSocket{nullptr};

/// The public ENUM tree (RFC 6116), asked first.
inline constexpr const char* SIPENUMPublicTree = "e164.arpa";
/// The second ENUM tree asked when the public one yields nothing; a setting
/// of the hosting service (empty: none). Set it before the service starts.
extern std::string SIPENUMSecondTree;

}  // namespace SIPUnit
