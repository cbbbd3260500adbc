#include "voip/VoIPPending.h"

#include "Components/Lib/MimeUnit.h"
#include "core/MD5.h"
#include "core/ServiceBinding.h"
#include "core/SocketsUnitServer.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPClientSocket.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

namespace SIPUnit {

// pending: ProcessCall
bool TSIPCallsObject::ProcessCall(std::string&, SIPServer::TSIPServer*) { return true; }
// end pending: ProcessCall

// pending: Find
TSIPLocation* TSIPLocationService::Find(std::string_view Email, std::string_view, std::string_view) {
  rtl::TCriticalSectionScope Guard(CS);
  for (const auto& Location : Locations)
    if (rtl::SameText(Location->Email, Email)) return Location.get();
  return nullptr;
}
// end pending: Find

// pending: TSDPProxy
bool TSDPProxy::Process(SIPServer::TSIPServer*, std::string&, std::string_view) { return false; }
// end pending: TSDPProxy

// pending: RTP_ManageMeetingRecordingInfo
void RTP_ManageMeetingRecordingInfo(std::string_view, std::string_view) {}
// end pending: RTP_ManageMeetingRecordingInfo

}  // namespace SIPUnit

namespace SIPServer {

// pending: ProcessRequest
void TSIPServer::ProcessRequest() { ProcessLocalRequest(""); }
// end pending: ProcessRequest

// pending: ProcessLocalRequest
void TSIPServer::ProcessLocalRequest(std::string_view) {
  const std::string& M = Info.Command;
  if (M == "REGISTER") {
    Response(StructureUnit::MailServer.SIPDisableRegistrar ? "403 Forbidden" : "200 OK", 0, "", true);
  } else if (M == "OPTIONS") {
    Response("200 OK", 0, "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, REGISTER, INFO, NOTIFY, REFER", true);
  } else if (M == "NOTIFY" || M == "PUBLISH" || M == "BYE") {
    Response("200 OK", 0, "", true);
  } else if (M == "SUBSCRIBE") {
    Response("489 Bad Event", 0, "", true);
  } else if (M == "INFO") {
    if (!SIPUnit::SIPGetHeader(Info.Data, SIPConferenceHeader, true, false).empty()) Response("200 OK", 0, "", true);
  } else {
    Response("400 Bad Request", 0, "", true);
  }
}
// end pending: ProcessLocalRequest

// pending: ProcessResponse
void TSIPServer::ProcessResponse() { ProcessLocalResponse(); }
// end pending: ProcessResponse

// pending: ProcessLocalResponse
bool TSIPServer::ProcessLocalResponse() { return false; }
// end pending: ProcessLocalResponse

// pending: ProcessResponseRecordRoute
void TSIPServer::ProcessResponseRecordRoute(std::string&, std::string_view, std::string_view) {}
// end pending: ProcessResponseRecordRoute

}  // namespace SIPServer

// pending: TRTPCallParty
#include <algorithm>

#include "voip/G711Codec.h"
#include "voip/RTPUnit.h"

namespace SIPRTPProxy {

void TRTPCallParty::DecodePacket(std::string_view buffer, int32_t Len, RTPUnit::TRTPPacket& Packet) {
  if (Len < 0 || size_t(Len) > buffer.size()) return;
  if (!RTPUnit::RTPData_In(buffer.substr(0, size_t(Len)), Packet.Info)) return;
  const uint8_t Type = Packet.Info.Header.Payload;
  if (Type != 0 && Type != 8) return;
  G711Codec::TG711Codec Codec;
  Codec.SetCodec(Type == 8 ? G711Codec::aLaw : G711Codec::uLaw);
  const int32_t N = std::min(Packet.Info.PayloadSize, RTPUnit::RTP_MaxSamples);
  int32_t OutLen = 0;
  Codec.decode(reinterpret_cast<const uint8_t*>(buffer.data()) + Packet.Info.PayloadIndex - 1, N, Packet.Data, OutLen);
  Packet.DataSize = OutLen / 2;
}

}  // namespace SIPRTPProxy
// end pending: TRTPCallParty
