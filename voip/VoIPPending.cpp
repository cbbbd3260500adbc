#include "voip/VoIPPending.h"

#include "Components/Lib/MimeUnit.h"
#include "core/MD5.h"
#include "core/ServiceBinding.h"
#include "core/SocketsUnitServer.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPClientSocket.h"
#include "voip/SIPRules.h"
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
void TSIPLocation::SetDeviceInfo(const TSIPDevice* Device) {
  if (!Device) return;
  CallerID = Device->_SIPURIFrom;
  Forwarding = Device->_CallForwarding;
}
bool TSIPLocationService::Add(TSIPInfo& Info, std::string_view, std::string_view Email, std::string_view Aliases,
                              std::string_view, const TSIPDevice* Device, bool) {
  rtl::TCriticalSectionScope Guard(CS);
  TSIPLocation* Location = Find(Email, {}, {});
  if (!Location) {
    Locations.push_back(std::make_unique<TSIPLocation>());
    Location = Locations.back().get();
    Location->Email = std::string(Email);
  }
  Location->Aliases = std::string(Aliases);
  Location->SetDeviceInfo(Device);
  TSIPContact Contact;
  Contact.IP = Info.RemoteAddress;
  Contact.Port = Info.RemotePort;
  Contact.Transport = Info.Transport;
  Location->Contacts.push_back(Contact);
  return true;
}
// end pending: Find

// pending: IsMeetingEnabled
bool IsMeetingEnabled() {
  return StructureUnit::MailServer.MeetingActive && !StructureUnit::MailServer.MeetingSIP.View().empty();
}
// end pending: IsMeetingEnabled

// pending: FindUser
int32_t FindUser(std::string_view User, bool Any) { return FindUserIn(*SIPRules.Get(), User, Any); }
// end pending: FindUser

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
