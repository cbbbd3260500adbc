#pragma once
// SDPClass: a small editor for SDP bodies (RFC 4566 line syntax). A body is
// split into session lines and media streams; attribute lines are found,
// added and deleted, connection addresses and media ports changed, and the
// body written back into its SIP message. Lines the editor has no use for
// are kept as they stand. TSDPProxy rewrites the SDP of relayed calls so
// that both parties send their media to the relay's ports.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace SIPServer {
class TSIPServer;
}

namespace SDPClass {

/// One SDP line: its type letter ("v", "o", "c", "m", "a"; empty: deleted)
/// and the text after the first "=".
struct TSDPAttribute {
  std::string Attribute;
  std::string Value;
};
using TSDPAttributes = std::vector<TSDPAttribute>;

/// One m line and the lines after it up to the next m line.
struct TSDPMediaStream {
  std::string Type_;      ///< "audio", "video" ...
  std::string Port;       ///< as written: "49170" or "49170/2"
  std::string Transport;  ///< "RTP/AVP" ...
  std::string List;       ///< the format list
  TSDPAttributes Attributes;
};

/// The three DTLS setup roles.
inline constexpr const char* SDPSetupValue[3] = {"actpass", "active", "passive"};

class TSDPClass {
 public:
  TSDPAttributes Attributes;  ///< session lines
  std::vector<TSDPMediaStream> Media;

  /// Start of the body: after the first CR LF CR LF, else LF LF; 0 when none.
  static size_t GetSDPPos(std::string_view SIP);
  /// The Content-Type is "application/sdp" (any case, parameters allowed).
  static bool IsSDPInSIP(std::string_view SIP);
  bool PutFromSIP(std::string_view SIP, bool SkipSDPCheck);
  /// Parses a body; true when it has a media stream.
  bool Put(std::string_view SDP);
  std::string Get();
  /// Replaces the body of SIP by `Get` and sets its Content-Length.
  void GetToSIP(std::string& SIP);

  /// One entry per line of the form type=value (both non-empty after trimming).
  static TSDPAttributes GetAttributes(std::string_view SDP);
  static std::string SetAttributes(const TSDPAttributes& Attrs);
  bool GetMediaStreams(TSDPAttributes& Attrs);
  static std::string SetMediaStreams(const std::vector<TSDPMediaStream>& Streams);

  /// Address of the first "c" line of Attrs (empty Attrs: the whole body).
  std::string GetConnectionIP(const TSDPAttributes& Attrs = {}) const;
  void SetConnectionIP(std::string_view IP);
  static uint16_t GetMediaPort(const TSDPMediaStream& Media);
  static void SetMediaPort(TSDPMediaStream& Media, uint16_t Port);

  static bool IsAttribute(const TSDPAttribute& Attribute, std::string_view Item, std::string_view Attrib);
  static int32_t FindAttribute(const TSDPAttributes& Attributes, std::string_view Item, std::string_view Attrib,
                               std::string_view Filter = {});
  static std::string FindAttributeValue(const TSDPAttributes& Attributes, std::string_view Item,
                                        std::string_view Attrib, std::string_view Filter = {},
                                        std::string_view Capability = {});
  std::string FindMediaAttributeValue(const TSDPMediaStream& Media, std::string_view Item, std::string_view Attrib,
                                      std::string_view Filter = {}, std::string_view Capability = {}) const;
  static void AddAttribute(TSDPAttributes& Attributes, std::string_view Item, std::string_view Value,
                           std::string_view Attrib);
  static bool DeleteAttribute(TSDPAttributes& Attributes, std::string_view Item, std::string_view Attrib);
  static bool IsSRTP(std::string_view Transport);
  /// Turns stream Index into plain RTP (PCMU, PCMA, telephone-event) or a
  /// secure bundled profile, by Transport.
  static void TransformMediaTransport(std::string_view Transport, TSDPClass& SDP, int32_t Index);
};

}  // namespace SDPClass

namespace SIPUnit {

/// The media-relay rewrite of the SDP body of a message the server sends.
struct TSDPProxy {
  /// Rewrites Packet's SDP for the relay when its call is relayed and Host
  /// (the next hop) is not this server; true when it did.
  static bool Process(SIPServer::TSIPServer* Server, std::string& Packet, std::string_view Host);
};

}  // namespace SIPUnit
