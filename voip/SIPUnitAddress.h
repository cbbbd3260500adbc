#pragma once
// SIPUnit addresses: which ports and host names are the server's own,
// whether an address lies in the local network, which of the server's
// addresses a peer must see in a Via, Record-Route, Contact or SDP line,
// and sending a message over a TCP or TLS connection the peer already
// holds. Settings come from `StructureUnit::MailServer`.

#include <cstdint>
#include <string>
#include <string_view>

#include "voip/SIPUnitTypes.h"

namespace SIPUnit {

/// The machine's IPv4 adapter addresses, each followed by ";".
std::string SIPGetLocalIPs();
/// `SIPSSLPort` in decimal for "TLS" (with case), else `SIPPort`.
std::string SIPGetPort(std::string_view Transport);
/// True when Port is `SIPPort` or `SIPSSLPort`.
bool SIPIsLocalPort(uint16_t Port);
/// True when Addr (not empty) equals `SIPLocalAccessHost` or
/// `SIPRemoteAccessHost` with case and, when Port is not 0, Port is local.
bool SIPIsLocalAddress(std::string_view Addr, uint16_t Port);
/// Host without its ":port"; Port gets the port, `SIPPort` when none.
std::string SIPGetAddressWithoutPort(std::string_view Host, uint16_t& Port);
/// True when Host (not empty) equals `SIPLocalHostDomain` with case.
bool SIPIsLocalHostDomain(std::string_view Host);
/// True when Host is an own access address, a name or address of this
/// machine or the local host domain, and Port is 0 or local.
bool SIPIsLocalHost(std::string_view Host, uint16_t Port);
/// True when IP is empty or matches an item of `SIPLocalNet` (IP patterns
/// of `SocketsUnit::MatchIP`; a host name, as IP or as an item, counts by
/// its first IPv4 address). An empty list matches nothing.
bool SIPIsLocalNet(std::string_view IP);
/// The own address a peer must see. SourceIP (empty: Info's
/// `RemoteAddress`) is where the message came from, Target where it goes
/// (a host name is resolved with `SIPGetHostIP`).
/// - `siphtSDP`: *bRoute := false; with `SIPRTPDisableProxy` SourceIP;
///   else `SIPLocalAccessHost` for a local destination, `SIPRemoteAccessHost`
///   (or `SIPSDPRemoteAccessHost`) for an outside one, as an IPv4 address,
///   and *bRoute := true when it is not empty.
/// - `siphtDestination` / `siphtSource`: `SIPRemoteAccessHost` when the
///   destination / source lies outside the local network (Inverse turns
///   the choice round), else `SIPLocalAccessHost`; an empty setting gives
///   the first adapter address.
std::string SIPGetHost(const TSIPInfo* Info, std::string_view Target, TSIPHostType HostType,
                       std::string_view SourceIP = {}, bool* bRoute = nullptr, bool Inverse = false);
/// Sends Packet over TCP (or TLS) to Address:Port: on the first inbound
/// connection of the hosting service's listener (or of a listener of the
/// service bindings that belongs to it) from that peer, else on an
/// outgoing connection (`SIPClientSocket::TSIPClientSocket::Process`).
/// True only when the whole packet was written; false for a TLS connection
/// whose handshake has not finished (nothing is sent in the clear).
bool SIPSendTCPSocket(std::string& Packet, std::string_view Address, uint16_t Port, bool TLS);

}  // namespace SIPUnit
