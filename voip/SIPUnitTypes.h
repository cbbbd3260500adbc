#pragma once
// SIPUnit records: the message in hand as it passes through the server's
// steps, one target of a forked request, and how a dial-plan or trunk
// pattern is compared.

#include <cstdint>
#include <string>
#include <vector>

namespace SocketsUnit {
class TCustomWinSocket;
}
namespace SIPServer {
class TSIPServer;
}
namespace SIPGatewayUnit {
class TSIPGateway;
}

namespace SIPUnit {

/// How a pattern is compared with an address (`SIPURIMatch`).
enum TSIPRegex : int32_t {
  siprEquals = 0,
  siprMatches = 1,  ///< regular expression
  siprStarts = 2,
  siprEnds = 3,
  siprContains = 4,
};

/// What one of the server's own addresses is chosen for (`SIPGetHost`).
enum TSIPHostType : int32_t {
  siphtDestination = 0,  ///< goes into a message sent to the destination
  siphtSource = 1,       ///< faces the source of the message
  siphtSDP = 2,          ///< goes into an SDP body
};

/// One target of a forked request and one leg of a call.
struct TSIPCallTarget {
  /// Highest status from this target while unanswered (401/407 not
  /// counted); 495 when the server cancelled it; 0 before any answer.
  int32_t LastStatus = 0;
  /// The call's attempt counter when the target was last offered.
  int32_t Rounds = 0;
  std::string Contact;    ///< the target URI, with scheme
  std::string Route;      ///< next hop (address or URI with ";lr"); empty: direct
  std::string Transport;  ///< "UDP", "TCP" or "TLS"
  SIPGatewayUnit::TSIPGateway* Gateway = nullptr;  ///< serving trunk, not owned
  bool Ignore = false;  ///< left alone when a new forking attempt starts
};

/// The message being processed; the server core fills it and hands it by
/// reference to every step. References are not owned.
struct TSIPInfo {
  std::string Data;           ///< the whole message text, edited in place
  std::string RemoteAddress;  ///< peer the message came from (at most 63 characters)
  uint16_t RemotePort = 0;
  SocketsUnit::TCustomWinSocket* ClientSocket = nullptr;  ///< socket it arrived on
  SIPServer::TSIPServer* Server = nullptr;
  bool Response = false;  ///< the start line begins with "SIP/"
  int32_t ResponseCode = 0;
  std::string Host;        ///< `URIAddress` after its first "@"
  std::string URIAddress;  ///< user "@" host of the request URI, no scheme, port or parameters
  std::string URI;         ///< the request URI as written
  std::string Command;     ///< first word of the start line
  std::string Version;     ///< third word of a request's start line
  std::string Transport;   ///< "UDP", "TCP" or "TLS"
  std::string SIP = "sip:";  ///< scheme put in front of bare addresses
  std::string Contact;       ///< value of the first Contact header
  std::string SIPReceived;   ///< scheme of the start line's second word and ":"
  std::vector<TSIPCallTarget> Targets;
  int32_t ResponseCallTarget = -1;  ///< index in `Targets` of a response; -1 none
  SIPGatewayUnit::TSIPGateway* FromGateway = nullptr;
  std::string DestAddress;  ///< where the message goes (at most 63 characters)
  uint16_t DestPort = 0;
  int32_t Recursive = 0;  ///< counter kept by the server core
};

}  // namespace SIPUnit
