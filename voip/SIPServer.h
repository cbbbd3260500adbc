#pragma once
// SIPServer: the engine of the SIP proxy and registrar. A fresh `TSIPServer`
// handles one message: a received message enters through `ProcessData`
// (parsed into `Info`, logged, shown to the call table, then handed to the
// request pipeline or to response handling); everything the server sends
// leaves through `SendPacket`. `Response` answers the request in hand. The
// meeting channel sends SIP INFO requests with the conference header to the
// web-meeting account. The TCP and TLS side lives in SIPServerTCP.h.

#include <cstdint>
#include <string>
#include <string_view>

#include "voip/SIPUnit.h"
#include "voip/SIPCalls.h"

namespace SocketsUnit {
class TCustomWinSocket;
}

namespace SIPServer {

/// The User-Agent value of every message the server creates or answers.
inline constexpr std::string_view SIPUserAgent = "Zandrel SIP 11.0.0.0 (2014-01-17)";
/// The header of the meeting channel.
inline constexpr std::string_view SIPConferenceHeader = "X-Zandrel-Conference: ";

/// Bits of the Flags argument of `TSIPServer::Response`.
inline constexpr int32_t rfKeepBody = 1;       ///< keep the request's body
inline constexpr int32_t rfNoCallTable = 2;    ///< do not pass the call table first
inline constexpr int32_t rfRemoveContact = 4;  ///< remove the first Contact header

class TSIPServer {
 public:
  TSIPServer() = default;
  TSIPServer(const TSIPServer&) = delete;
  TSIPServer& operator=(const TSIPServer&) = delete;

  SIPUnit::TSIPInfo Info;

  /// Handles one received message: statistics (not for a simulation),
  /// `ParseData`, one packet-log entry when `IsLogs`, the call table, then
  /// `ProcessResponse` or `ProcessRequest`. ClientSocket is the socket or
  /// connection it came on (none for a message simulated for Call). Never
  /// raises out of the parsing and logging steps.
  void ProcessData(std::string_view Data, SocketsUnit::TCustomWinSocket* ClientSocket, SIPUnit::TSIPCall* Call,
                   bool Simulation);
  /// Fills `Info` from Data (everything else cleared, `ResponseCallTarget`
  /// -1). Never fails: missing parts stay empty or 0.
  void ParseData(std::string_view Data, SocketsUnit::TCustomWinSocket* ClientSocket, SIPUnit::TSIPCall* Call);
  /// Whether Data goes to the packet log: `SIPLogging` 1 to 4, except that at
  /// level 2 OPTIONS, SUBSCRIBE, PUBLISH and NOTIFY (by CSeq method) are not.
  static bool IsLogs(std::string_view Data);
  /// Answers the request in `Info.Data` with Status ("404 Not Found"); Add is
  /// a whole header line inserted last (empty: none); Flags are the `rf...`
  /// bits; CreateToTag gives a To header without tag a tag derived from the
  /// Call-ID and From tag (the same request always gets the same one). An
  /// ACK is never answered; a response the call table refuses is not sent.
  void Response(std::string_view Status, int32_t Flags, std::string_view Add, bool CreateToTag);
  /// The response `Response` would send, without the call table and without
  /// sending it (Flags bit 2 is implied).
  std::string MakeResponse(std::string_view Status, int32_t Flags, std::string_view Add, bool CreateToTag) const;
  /// Sends Packet: a response (Host empty) back along its topmost Via, a
  /// request to Host ("host[:port]") over Transport (empty: "UDP"; exact
  /// "UDP", "TCP" or "TLS", anything else fails). The SDP and Record-Route
  /// edits apply to the copy sent. Sets `Info.DestAddress`/`DestPort`, logs
  /// "Sent to" or "Could not send to", counts the packet. True only when the
  /// whole packet was written.
  bool SendPacket(std::string_view Packet, std::string_view Host, std::string_view Transport, bool NoNAT);
  /// Sends Packet to every contact of Recipient's location (each through a
  /// fresh server object, NoNAT). True when at least one send succeeded;
  /// false without location, without contacts, or when every send failed.
  bool SendPacketToAccount(std::string_view Packet, std::string_view Recipient);
  /// An INFO request with the conference header ZandrelHeader to the
  /// meeting account `MeetingSIP`; the result of `SendPacketToAccount`.
  bool SendMeetingInfoPacket(std::string_view ZandrelHeader);
  /// Starts ("record") or stops ("stoprecord") recording of a meeting.
  bool ManageMeetingRecording(std::string_view MeetingId, bool Start, std::string_view RecordingData);
  /// Sends "action=reloadconfig" to the meeting account.
  bool NotifyMeetingConfigurationChange();
  /// False unless `SIPLocalAccessHost` is an address of this machine; then
  /// true without location service, else whether `MeetingSIP` has a
  /// location.
  bool CheckMeetingConfiguration();
  /// The URL-decoded value of Param in the ","-separated name=value list
  /// ZandrelData (names compared without regard to case); empty when absent.
  static std::string GetSIPXParam(std::string_view Param, std::string_view ZandrelData);

  // The request pipeline and the response path.
  void ProcessRequest();
  void ProcessLocalRequest(std::string_view Email);
  void ProcessResponse();
  bool ProcessLocalResponse();
  void ProcessResponseRecordRoute(std::string& Packet, std::string_view Host, std::string_view Prot);
};

/// Time of day for the packet log ("hh:nn:ss", local time).
std::string SIPLogTime();

}  // namespace SIPServer
