#pragma once
// ServiceBinding: the local address that the server's outgoing client
// sockets bind to, so that mail and other traffic leave from the address
// the host has chosen for them.

#include <string>
#include <vector>

namespace SocketsUnit {
class TCustomWinSocket;
class TServerWinSocket;
}

namespace ServiceBinding {

/// The host's outgoing bind address; empty by default (then the server's
/// bind address is used). At most 255 characters are taken.
extern std::string FOutgoingBind;

/// Sets the client socket's local address: `FOutgoingBind` when set;
/// otherwise the first item of `StructureUnit::GetSystemBindIP()`, unless
/// that is empty or "127.0.0.1" (then the socket keeps its own).
void SetClientSocketAddress(SocketsUnit::TCustomWinSocket& Socket);

/// One additional listening socket made for a service binding, with the
/// main listener of the service it belongs to.
struct TServerSocketItem {
  SocketsUnit::TServerWinSocket* Socket = nullptr;    // not owned
  SocketsUnit::TServerWinSocket* Listener = nullptr;  // not owned
};
/// The additional listening sockets of the service bindings; filled by the
/// hosting service before connections are served, read without a lock.
inline std::vector<TServerSocketItem> FServerSocketList;

}  // namespace ServiceBinding
