#include "voip/VoIPPending.h"

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "core/MD5.h"
#include "core/ServiceBinding.h"
#include "core/SocketsUnitServer.h"
#include "core/StructureUnit.h"
#include "core/AuthSchemeUnit.h"
#include "core/CommandUnit.h"
#include "Components/Lib/Base64.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPClientSocket.h"
#include "voip/SIPRules.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

namespace SIPUnit {

// pending: ProcessCall
bool TSIPCallsObject::ProcessCall(std::string&, SIPServer::TSIPServer*) { return true; }
// end pending: ProcessCall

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
    if (StructureUnit::MailServer.SIPDisableRegistrar) {
      Response("403 Forbidden", 0, "", true);
      return;
    }
    const std::string Email = SIPUnit::SIPFilterAddress(SIPUnit::SIPGetHeader(Info.Data, "To: ", true, false), true,
                                                        false, true);
    const std::string CallID = SIPUnit::SIPGetHeader(Info.Data, "Call-ID: ", true, false);
    SIPUnit::TSIPLocationService* Service = SIPUnit::SIPLocationService.load();
    if (!Service) {
      Response("500 Server Internal Error", 0, "", true);
      return;
    }
    if (Service->Update(Info, CallID, Email) ||
        SIPUnit::SIPAuthenticateRequest(Info, false, Email, CallID, "REGISTER"))
      Response("200 OK", 0, "", true);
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
