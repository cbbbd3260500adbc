#pragma once
// Run-time layer: connected UDP sockets. A socket is opened towards one
// peer (IPv4 or IPv6, by address text or host name) and then sends whole
// datagrams to it. Nothing here raises; failures are returned.

#include <cstdint>
#include <string_view>

namespace rtl {

/// A UDP socket connected to one peer; closed when the object goes.
class TUdpSocket {
 public:
  TUdpSocket() = default;
  ~TUdpSocket() { Close(); }
  TUdpSocket(TUdpSocket&& Other) noexcept : FHandle(Other.FHandle) { Other.FHandle = -1; }
  TUdpSocket& operator=(TUdpSocket&& Other) noexcept;
  TUdpSocket(const TUdpSocket&) = delete;
  TUdpSocket& operator=(const TUdpSocket&) = delete;

  /// Resolves Host (an IPv4 or IPv6 address text, or a host name) with
  /// getaddrinfo and connects to the first of its addresses that accepts
  /// the connection, at Port. An open socket is closed first. True when
  /// connected; false for an empty host, port 0, a name that does not
  /// resolve or no address that can be connected.
  bool Open(std::string_view Host, uint16_t Port);
  /// Sends Data as one datagram. Returns the number of bytes sent, or -1
  /// when the socket is not open or the send fails (a peer that is known
  /// to refuse, for example). An empty Data sends an empty datagram (0).
  long Send(std::string_view Data);
  /// Closes the socket; nothing when it is not open.
  void Close();
  bool IsOpen() const { return FHandle >= 0; }

 private:
  int FHandle = -1;
};

}  // namespace rtl
