// TSIPServer: requests addressed to the server itself (registration,
// capability queries, event packages it does not serve, notifications of
// the Call Dialer, meeting-recording INFO requests) and every response that
// arrives (dropped, taken by a trunk or a Call Dialer dialog, or relayed
// towards the caller), and the Record-Route values of a response shown with
// the address of the interface that faces its recipient.

#include <exception>
#include <string>
#include <vector>

#include "core/StructureUnit.h"
#include "groupware/GWServiceHooks.h"
#include "platform/rtl/SysUtils.h"
#include "voip/DebugUnit.h"
#include "voip/SIPCalls.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

namespace SIPServer {

using namespace SIPUnit;

namespace {

/// The header line the server advertises in answers to OPTIONS.
constexpr std::string_view SIPAllowLine =
    "Allow: REGISTER, INVITE, ACK, CANCEL, OPTIONS, SUBSCRIBE, NOTIFY, PUBLISH, REFER, MESSAGE, BYE";

/// The text of a Contact or target value compared by the response path:
/// inside angle brackets (or the whole value), cut before the first ";",
/// scheme and port kept.
std::string CompareForm(std::string_view Value) { return SIPFilterAddress(Value, false, true, true); }

/// Whether the Via value (without "Via: ") was written by this server: its
/// sent-by is one of the server's own hosts on the server's port for the
/// Via's transport.
bool ViaNamesServer(std::string_view Via) {
  std::string V = rtl::Trim(std::string(Via));
  const std::size_t Blank = V.find(' ');
  if (Blank == std::string::npos) return false;
  std::string Protocol = V.substr(0, Blank);
  const std::size_t Slash = Protocol.rfind('/');
  const std::string Transport = rtl::UpperCase(Slash == std::string::npos ? Protocol : Protocol.substr(Slash + 1));
  std::string SentBy = rtl::Trim(V.substr(Blank + 1));
  SentBy = rtl::Trim(SentBy.substr(0, SentBy.find(';')));
  if (SentBy.empty()) return false;
  uint16_t Port = 0;
  std::string Host;
  if (SentBy.find(':') == std::string::npos) {
    Host = SentBy;
    Port = static_cast<uint16_t>(rtl::StrToIntDef(SIPGetPort(Transport), 0));
  } else {
    Host = SIPGetAddressWithoutPort(SentBy, Port);
  }
  if (!SIPIsLocalPort(Port)) return false;
  return SIPIsLocalHost(Host, Port) || Host == "127.0.0.1";
}

}  // namespace

void TSIPServer::ProcessLocalRequest(std::string_view) {
  const std::string& M = Info.Command;

  auto ProcessRegister = [&] {
    if (StructureUnit::MailServer.SIPDisableRegistrar) {
      Response("403 Forbidden", 0, "", true);
      return;
    }
    const std::string Email = SIPFilterAddress(SIPGetHeader(Info.Data, "To: ", true, false), true, false, true);
    const std::string CallID = SIPGetHeader(Info.Data, "Call-ID: ", true, false);
    TSIPLocationService* Service = SIPLocationService.load();
    if (!Service) {
      Response("500 Server Internal Error", 0, "", true);
      return;
    }
    Info.Server = this;
    if (Service->Update(Info, CallID, Email) || SIPAuthenticateRequest(Info, false, Email, CallID, "REGISTER"))
      Response("200 OK", 0, "", true);
  };

  auto ProcessNotify = [&] {
    const std::string ContentType = SIPGetHeader(Info.Data, "Content-Type: ", true, false);
    if (ContentType == "message/sipfrag") {
      if (SIPTools::TSIPReferCalls* Dialer = SIPTools::SIPReferCalls.load()) {
        const std::string CallID = SIPGetHeader(Info.Data, "Call-ID: ", true, false);
        if (SIPTools::TSIPReferItem* Item = Dialer->Find(CallID)) {
          Info.Server = this;
          Item->ProcessRequest(Info);
          return;
        }
      }
    }
    Response("200 OK", 0, "", true);
  };

  auto ProcessInfo = [&] {
    const std::string Zandrel = SIPGetHeader(Info.Data, SIPConferenceHeader, true, false);
    if (Zandrel.empty()) {
      // Not a request of the meeting channel: answered all the same, so
      // that the sender does not retransmit it until its timer ends.
      Response("200 OK", 0, "", true);
      return;
    }
    const std::string Action = GetSIPXParam("action", Zandrel);
    if (Action != "finishrecord") {
      DebugUnit::Debug(rtl::Format("[WARNING] X-Zandrel-Conference: unknown action %0:s", {Action}), &SIPDebug);
      Response("200 OK", 0, "", true);
      return;
    }
    bool Meeting = false;
    if (TSIPLocationService* Service = SIPLocationService.load()) {
      rtl::TCriticalSectionScope Guard(Service->CS);
      TSIPLocation* Location = nullptr;
      Meeting = IsSIPAuthenticated(Info, Location) && Location &&
                Location->Email == StructureUnit::MailServer.MeetingSIP.View();
    }
    if (!Meeting) return;
    const std::string Id = GetSIPXParam("id", Zandrel);
    const std::string RecordingData = GetSIPXParam("recordingdata", Zandrel);
    const std::string AudioPath = GetSIPXParam("audiopath", Zandrel);
    std::string Answer;
    CalendarCore::GWFinishMeetingRecording(Id, RecordingData, AudioPath, Answer);
    std::string ResultItem;
    for (std::size_t Start = 0; Start <= Answer.size();) {
      std::size_t End = Answer.find('&', Start);
      if (End == std::string::npos) End = Answer.size();
      const std::string Item = Answer.substr(Start, End - Start);
      if (Item.rfind("result=", 0) == 0) {
        ResultItem = Item.substr(7);
        break;
      }
      Start = End + 1;
    }
    if (ResultItem == "0")
      DebugUnit::Debug(rtl::Format("[WARNING] X-Zandrel-Conference: Finish recording error (MeetindID = %0:s, "
                                   "RecordingData = %1:s, AudioPath = %2:s, Response = %3:s)",
                                   {Id, RecordingData, AudioPath, Answer}),
                       &SIPDebug);
    Response("200 OK", 0, "", true);
  };

  if (M == "REGISTER")
    ProcessRegister();
  else if (M == "OPTIONS")
    Response("200 OK", 0, SIPAllowLine, true);
  else if (M == "NOTIFY")
    ProcessNotify();
  else if (M == "PUBLISH" || M == "BYE")
    Response("200 OK", 0, "", true);
  else if (M == "SUBSCRIBE")
    Response("489 Bad Event", 0, "", true);
  else if (M == "INFO")
    ProcessInfo();
  else
    Response("400 Bad Request", 0, "", true);
}

void TSIPServer::ProcessResponse() {
  const std::string CallID = SIPGetHeader(Info.Data, "Call-ID: ", true, false);

  // A response whose call has a fork the server cancelled itself, from that
  // fork, is dropped.
  auto CheckCancelledTargets = [&]() -> bool {
    TSIPCallsObject* Calls = SIPCalls.load();
    if (!Calls) return true;
    const std::string Contact = SIPGetHeader(Info.Data, "Contact: ", true, true);
    const std::string Own = Contact.empty() ? std::string() : CompareForm(Contact);
    const std::string Source = Info.RemoteAddress + ":" + std::to_string(Info.RemotePort);
    rtl::TCriticalSectionScope Guard(Calls->CS);
    TSIPCall* Call = Calls->FindCall(CallID);
    if (!Call) return true;
    for (const TSIPCallTarget& T : Call->Targets) {
      if (T.LastStatus != SIPCancelledByServer) continue;
      const std::string Target = CompareForm(T.Contact);
      if (!Contact.empty()) {
        if (Target == Own) return false;
      } else if (const std::size_t At = Target.find('@'); At != std::string::npos && Target.substr(At + 1) == Source) {
        return false;
      }
    }
    return true;
  };

  auto CheckGateway = [&]() -> bool {
    bool Result = true;
    try {
      SIPGatewayUnit::TSIPGateways* Trunks = SIPGatewayUnit::SIPGateways.load();
      TSIPCallsObject* Calls = SIPCalls.load();
      if (!Calls) return Result;
      SIPGatewayUnit::TSIPGateway* Trunk = Trunks ? Trunks->GetGatewayFromPacket(Info) : nullptr;
      rtl::TCriticalSectionScope Guard(Calls->CS);
      TSIPCall* Call = Calls->FindCall(CallID);
      if (!Call) return Result;
      if (Trunk) {
        if (Call->Status != scsAnswered) {
          bool Proxy = false;
          std::string Header, Nonce, Opaque, Realm, Qop;
          std::string FromDomain = SIPFilterAddress(SIPGetHeader(Call->INVITERequest, "From: ", true, false), true,
                                                    false, true);
          FromDomain = FromDomain.substr(FromDomain.find('@') == std::string::npos ? 0 : FromDomain.find('@') + 1);
          if (Trunk->ProcessAuthorization(Info, Proxy, Header, Nonce, Opaque, Realm, Qop, FromDomain)) {
            if (Trunk->realm.empty()) Trunk->realm = Realm;
            const std::string CSeq = SIPGetHeader(Info.Data, "CSeq: ", true, false);
            const std::string Method = rtl::Trim(CSeq.substr(CSeq.find(' ') == std::string::npos ? CSeq.size()
                                                                                                : CSeq.find(' ')));
            if (Trunk->Struct.SimulateInvite && Method == "INVITE") {
              Trunk->SimulateInvite(Call, Nonce, Opaque, Qop, Proxy);
              return false;
            }
            SIPReplaceHeader(Info.Data, "From: ", SIPGetHeader(Call->INVITERequest, "From: ", true, false), true,
                             false);
            SIPReplaceHeader(Info.Data, "To: ", SIPGetHeader(Call->INVITERequest, "To: ", true, false), true, false);
          }
        }
        Trunk->MapResponseSeq(Info, Call);
      } else if (Call->Callee.Gateway) {
        Call->Callee.Gateway->PostProcessResponse(Call, Info);
      }
    } catch (const std::exception&) {
    }
    return Result;
  };

  // The topmost Via must be the server's own: a response that names another
  // hop there was not routed through this server and is not passed on.
  const std::string Top = SIPGetHeader(Info.Data, "Via: ", true, true);
  if (Top.empty()) return;
  if (!ViaNamesServer(Top)) {
    if (IsLogs(Info.Data))
      DebugUnit::Debug("[WARNING] Response dropped: its first Via does not name this server (" + Top + ")",
                       &SIPDebug);
    return;
  }
  SIPRemoveHeader(Info.Data, "Via: ", true, true);
  if (SIPGetHeader(Info.Data, "Via: ", true, true).empty()) {
    ProcessLocalResponse();
    return;
  }
  if (Info.ResponseCode == 100) return;
  // The server answers a CANCEL itself before it cancels the forks; the
  // forks' answers to its CANCEL end here (the caller has its answer).
  {
    const std::string CSeq = SIPGetHeader(Info.Data, "CSeq: ", true, false);
    const std::size_t Blank = CSeq.find(' ');
    if (Blank != std::string::npos && rtl::Trim(CSeq.substr(Blank + 1)) == "CANCEL") return;
  }
  if (CheckCancelledTargets() && CheckGateway()) SendPacket(Info.Data, "", "", false);
}

bool TSIPServer::ProcessLocalResponse() {
  const std::string CallID = SIPGetHeader(Info.Data, "Call-ID: ", true, false);
  if (SIPGatewayUnit::TSIPGateways* Trunks = SIPGatewayUnit::SIPGateways.load())
    if (SIPGatewayUnit::TSIPGateway* Trunk = Trunks->Find(CallID, SIPGatewayUnit::sgfCall)) {
      Trunk->ProcessLocalResponse(Info);
      return true;
    }
  if (SIPTools::TSIPReferCalls* Dialer = SIPTools::SIPReferCalls.load())
    if (SIPTools::TSIPReferItem* Item = Dialer->Find(CallID)) {
      Item->ProcessResponse(Info);
      return true;
    }
  return false;
}

void TSIPServer::ProcessResponseRecordRoute(std::string& Packet, std::string_view Host, std::string_view Prot) {
  std::vector<std::string> Values;
  if (!SIPGetHeaders(Packet, "Record-Route: ", Values)) return;
  uint16_t Port = 0;
  const std::string H = SIPGetAddressWithoutPort(Host, Port);
  const std::string Scheme = Info.SIP.empty() ? std::string("sip:") : Info.SIP;
  const std::string Inverse = SIPGetHost(&Info, H, siphtDestination, {}, nullptr, true);
  const std::string Normal = SIPGetHost(&Info, H, siphtDestination, {}, nullptr, false);
  const std::string P1 = "<" + Scheme + Inverse + ":";
  const std::string P2 = "<" + Scheme + Normal + ":";
  const std::string New =
      "<" + Scheme + Normal + ":" + SIPGetPort(Prot) + ";lr" + ";transport=" + std::string(Prot) + ">";
  SIPRemoveHeader(Packet, "Record-Route: ", false, false);
  for (std::string& V : Values) {
    if (V.size() > P1.size() && V.compare(0, P1.size(), P1) == 0)
      V = New;
    else if (V.size() > P2.size() && V.compare(0, P2.size(), P2) == 0)
      V = New;
    SIPAddHeader(Packet, "Record-Route: ", V, false);
  }
}

}  // namespace SIPServer
