/*
 * Decides which hosts, ports and networks count as the server's own, picks the address a peer is
 * shown, and sends packets over TCP or TLS. The host and network tests build on each other and on
 * the current mail server settings, and SIPGetHost combines them for both ends of a message.
 * Sending tries inbound connections first, under the list lock of their socket, and opens the
 * outgoing path only when no inbound connection belongs to that peer.
 */
#include "voip/SIPUnitAddress.h"

#include "core/DNSUnit.h"
#include "core/SSLUnit.h"
#include "core/IPHelper.h"
#include "core/ServiceBinding.h"
#include "core/SocketsUnit.h"
#include "core/SocketsUnitServer.h"
#include "core/StructureUnit.h"
#include "voip/SIPClientSocket.h"
#include "voip/SIPUnitGlobals.h"
#include "voip/SIPUnitResolve.h"

namespace SIPUnit {

namespace {

const StructureUnit::TMailServer& Config() { return StructureUnit::MailServer; }

/// The first ";"-item of a list ("" when empty).
std::string FirstItem(std::string_view List) {
  const std::size_t Semi = List.find(';');
  return std::string(List.substr(0, Semi));
}

/// OpenSSL's handshake state "done" (TLS_ST_OK).
constexpr int kTLSStateOK = 1;

/// True when the connection's TLS handshake has finished; before that a
/// write would go out in the clear inside the handshake.
bool TLSReady(SocketsUnit::TCustomWinSocket& C) {
  // A connection without a session, or a missing state function in the loaded TLS library, counts
  // as not ready.
  SSLUnit::nxt_SSL* Session = C.SSL();
  return Session && SSLUnit::nxf_SSL_state && SSLUnit::nxf_SSL_state(Session) == kTLSStateOK;
}

/// The connection of Server whose peer is Address:Port, written to with
/// Packet while the list lock is held (so that the connection cannot go
/// away during the write). Found: true, Written the write's result (false
/// for a TLS connection whose handshake has not finished).
bool WriteToConnection(SocketsUnit::TServerWinSocket& Server, std::string_view Packet, std::string_view Address,
                       uint16_t Port, bool TLS, bool& Written) {
  bool Found = false;
  Server.ListLock();
  try {
    for (int I = 0; I < Server.ActiveConnections(); ++I) {
      SocketsUnit::TServerClientWinSocket* C = Server.Connections(I);
      if (!C) continue;
      // The inner handler skips a connection whose address cannot be read, so that the scan goes
      // on with the others.
      try {
        if (C->RemoteAddress() != Address || C->RemotePort() != Port) continue;
      } catch (...) {
        continue;
      }
      // Set before the write, so a failed write still counts as found and the caller does not send
      // the packet again by another way.
      Found = true;
      try {
        Written = (!TLS || TLSReady(*C)) && SIPClientSocket::SIPWritePacket(*C, Packet);
      } catch (...) {
        Written = false;
      }
      break;
    }
  } catch (...) {
  }
  // Exceptions raised in the scan are swallowed above, so the lock is released on those paths too.
  Server.ListUnlock();
  return Found;
}

}  // namespace

std::string SIPGetLocalIPs() { return IPHelper::GetLocalIPs(); }

std::string SIPGetPort(std::string_view Transport) {
  return std::to_string(Transport == "TLS" ? static_cast<int64_t>(Config().SIPSSLPort)
                                           : static_cast<int64_t>(Config().SIPPort));
}

bool SIPIsLocalPort(uint16_t Port) { return Port == Config().SIPPort || static_cast<int32_t>(Port) == Config().SIPSSLPort; }

bool SIPIsLocalAddress(std::string_view Addr, uint16_t Port) {
  // An access host that is not set is empty and would otherwise equal an empty Addr.
  if (Addr.empty()) return false;
  if (!(Config().SIPLocalAccessHost == Addr || Config().SIPRemoteAccessHost == Addr)) return false;
  return Port == 0 || SIPIsLocalPort(Port);
}

std::string SIPGetAddressWithoutPort(std::string_view Host, uint16_t& Port) {
  Port = 0;
  std::string Result = SocketsUnit::GetAddressWithoutPort(Host, &Port);
  // Zero stands for "no port given" here, so callers get the default SIP port instead.
  if (Port == 0) Port = Config().SIPPort;
  return Result;
}

bool SIPIsLocalHostDomain(std::string_view Host) { return !Host.empty() && Config().SIPLocalHostDomain == Host; }

bool SIPIsLocalHost(std::string_view Host, uint16_t Port) {
  // Port 0 limits SIPIsLocalAddress to the host comparison; the port is checked once, below, for
  // all three kinds of local host.
  if (!(SIPIsLocalAddress(Host, 0) || DNSUnit::IsLocalHost(Host) || SIPIsLocalHostDomain(Host))) return false;
  return Port == 0 || SIPIsLocalPort(Port);
}

bool SIPIsLocalNet(std::string_view IP) {
  if (IP.empty()) return true;
  const std::string List = Config().SIPLocalNet.Str();
  std::string Resolved;
  std::size_t Start = 0;
  // The bound includes List.size() so that a last item without ";" is read: "10.0.*;pbx" has 10
  // characters, its items start at 0 and 7, and Start = 11 then ends the loop. An empty list gives
  // one empty item, which is dropped.
  while (Start <= List.size()) {
    std::size_t End = List.find(';', Start);
    if (End == std::string::npos) End = List.size();
    std::string Item = List.substr(Start, End - Start);
    // A pattern with "*" starts with a digit or "*"; a name has letters.
    if (Item.find('*') == std::string::npos && SocketsUnit::IsHostName(Item)) Item = DNSUnit::GetHostIP(Item);
    if (!Item.empty()) Resolved += Item + ";";
    Start = End + 1;
  }
  return SocketsUnit::MatchIPList(IP, Resolved);
}

std::string SIPGetHost(const TSIPInfo* Info, std::string_view Target, TSIPHostType HostType,
                       std::string_view SourceIP, bool* bRoute, bool Inverse) {
  std::string Source(SourceIP);
  if (Source.empty() && Info) Source = Info->RemoteAddress;
  // The network test should see an address, so a name is resolved first. An empty Destination
  // counts as local, because SIPIsLocalNet answers true for it.
  const std::string Destination = SocketsUnit::IsHostName(Target) ? SIPGetHostIP(Target) : std::string(Target);
  const bool DestinationLocal = SIPIsLocalNet(Destination);
  const bool SourceLocal = SIPIsLocalNet(Source);
  // True here only when both ends are outside. The next two lines let the end named by HostType
  // decide alone: with siphtDestination, a local source and an outside destination still give
  // Outside = true.
  bool Outside = !DestinationLocal && !SourceLocal;
  if (HostType == siphtDestination && !DestinationLocal) Outside = true;
  if (HostType == siphtSource && !SourceLocal) Outside = true;
  // The SDP case returns from within this block, so neither Inverse nor the adapter address
  // fallback applies to it. When the settings for that side are empty, the result is empty and
  // *bRoute stays false.
  if (HostType == siphtSDP) {
    if (bRoute) *bRoute = false;
    // With the media proxy disabled the source address is handed on as it is, and *bRoute remains
    // false.
    if (Config().SIPRTPDisableProxy) return Source;
    std::string Result;
    if (DestinationLocal) {
      Result = Config().SIPLocalAccessHost.Str();
    } else {
      Result = Config().SIPRemoteAccessHost.Str();
      if (Result.empty()) Result = Config().SIPSDPRemoteAccessHost.Str();
    }
    if (!Result.empty()) {
      if (SocketsUnit::IsHostName(Result)) Result = DNSUnit::GetHostIP(Result);
      if (bRoute) *bRoute = true;
    }
    return Result;
  }
  if (Inverse) Outside = !Outside;
  std::string Result = Outside ? Config().SIPRemoteAccessHost.Str() : Config().SIPLocalAccessHost.Str();
  if (Result.empty()) Result = FirstItem(SIPGetLocalIPs());
  return Result;
}

bool SIPSendTCPSocket(std::string& Packet, std::string_view Address, uint16_t Port, bool TLS) {
  // The pointer is loaded once, so the null test and the later uses see the same listener.
  SocketsUnit::TServerWinSocket* Listener = TLS ? SIPTLSSocket.load() : SIPTCPSocket.load();
  if (Listener) {
    bool Written = false;
    // A match ends the search even when its write failed; the false result goes to the caller and
    // no outgoing connection is tried.
    if (WriteToConnection(*Listener, Packet, Address, Port, TLS, Written)) return Written;
    // The list is filled before connections are served.
    for (const ServiceBinding::TServerSocketItem& Item : ServiceBinding::FServerSocketList)
      if (Item.Listener == Listener && Item.Socket && WriteToConnection(*Item.Socket, Packet, Address, Port, TLS, Written))
        return Written;
  }
  // An exception on the outgoing path is reported as false, like any other failed send.
  try {
    return SIPClientSocket::TSIPClientSocket::Process(Packet, Address, Port, TLS);
  } catch (...) {
    return false;
  }
}

}  // namespace SIPUnit
