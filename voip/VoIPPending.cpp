#include "voip/VoIPPending.h"

#include "Components/Lib/MimeUnit.h"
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
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

namespace SIPUnit {

// pending: ProcessCall
bool TSIPCallsObject::ProcessCall(std::string&, SIPServer::TSIPServer*) { return true; }
// end pending: ProcessCall

// pending: AuthenticateDevice
bool TSIPRulesObject::AuthenticateDevice(TSIPRules& Rules, TSIPInfo& Info, std::string_view CallID,
                                         std::string_view Email, std::string_view Auth, std::string_view Scheme,
                                         bool IsProxy, AccountUnit::TAuthenticationType Meth) {
  const std::string Login = rtl::LowerCase(std::string(MimeUnit::ExtractAlias(Email)));
  const std::string Primary = DomainUnit::MailServerDomain(0);
  bool Any = false;
  for (const TSIPDevice& Device : Rules.Devices) {
    if (Device.Login != Login) continue;
    if (!Device.IP.empty()) {
      if (Device.IP == "LocalIP") {
        if (!CommandUnit::IsLocalIp(Info.RemoteAddress, false)) continue;
      } else if (Device.IP != Info.RemoteAddress) {
        continue;
      }
    }
    bool Fits = false;
    if (Meth == AccountUnit::gmPASS) {
      const std::size_t Blank = Auth.find(' ');
      const std::string Decoded =
          Blank == std::string_view::npos ? std::string() : Base64::Base64Decode(rtl::Trim(std::string(Auth.substr(Blank + 1))));
      const std::size_t Colon = Decoded.find(':');
      Fits = Colon != std::string::npos && !Device.Pass.empty() && Decoded.substr(Colon + 1) == Device.Pass;
    } else if (Meth == AccountUnit::gmDIGESTMD5) {
      Fits = AuthSchemeUnit::DigestMD5_CompareResponseHash(Auth, Scheme, Device.Pass);
    }
    if (!Fits) continue;
    Any = true;
    if (TSIPLocationService* Service = SIPLocationService.load())
      Service->Add(Info, CallID, Login + "@" + Primary, Login + ";" + Device._User, Primary, &Device, IsProxy);
  }
  return Any;
}
// end pending: AuthenticateDevice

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
