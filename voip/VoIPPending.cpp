#include "voip/VoIPPending.h"

#include <algorithm>
#include <cctype>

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

// pending: SIPSendRequestTargets
namespace {
/// host[:port] and transport of a contact or route.
void TargetDestination(std::string_view URI, std::string& Host, std::string& Transport) {
  std::string S = SIPFilterAddress(URI, true, true, false);
  const std::string Params = S.find(';') == std::string::npos ? std::string() : S.substr(S.find(';'));
  S = S.substr(0, S.find(';'));
  if (const std::size_t At = S.rfind('@'); At != std::string::npos) S = S.substr(At + 1);
  Host = S;
  Transport = rtl::UpperCase(SIPGetHeaderItem(Params, "transport", ';'));
  if (Transport.empty()) Transport = "UDP";
}
std::string TargetBareAddress(std::string_view Value) {
  std::string S(Value);
  if (const std::size_t Open = S.find('<'); Open != std::string::npos) {
    const std::size_t Close = S.find('>', Open);
    if (Close != std::string::npos) return "<" + S.substr(Open + 1, Close - Open - 1) + ">";
  }
  return S.substr(0, S.find(';'));
}
}  // namespace

void SIPSendRequestTargets(int32_t Flags, SIPServer::TSIPServer* SIP, std::string_view Command, std::string_view Packet,
                           TSIPCall* Call, int32_t Target, const std::vector<TSIPCallTarget>* Targets) {
  if (!Call) return;
  const std::string CSeq = SIPGetHeader(Packet, "CSeq: ", true, false);
  const std::string Number = CSeq.substr(0, CSeq.find(' '));
  const std::vector<TSIPCallTarget>& List = Targets ? *Targets : Call->Targets;
  const std::string_view Source = (Flags & 16) && !Call->INVITERequest.empty() ? std::string_view(Call->INVITERequest) : Packet;
  std::vector<std::string> Vias;
  SIPGetHeaders(Packet, "Via: ", Vias);
  for (std::size_t I = 0; I < List.size(); ++I) {
    const bool Selected = (Flags & 1) ? static_cast<int32_t>(I) == Target : static_cast<int32_t>(I) != Target;
    if (!Selected) continue;
    const TSIPCallTarget& T = List[I];
    if ((Flags & 8) && T.LastStatus >= 400 && T.LastStatus <= 699) continue;
    std::string Host, Transport;
    TargetDestination(T.Route.empty() ? T.Contact : T.Route, Host, Transport);
    const std::string URI = SIPFormatURI(SIPFilterAddress(T.Contact, false, true, false), false);
    std::string Text = std::string(Command) + " " + URI + " SIP/2.0\r\n";
    const std::string To = (Flags & 4) ? SIPGetHeader(Packet, "To: ", true, false)
                                       : TargetBareAddress(SIPGetHeader(Source, "To: ", true, false));
    Text += "To: " + To + "\r\n";
    Text += "From: " + SIPGetHeader(Source, "From: ", true, false) + "\r\n";
    Text += "Call-ID: " + Call->CallID + "\r\n";
    Text += "CSeq: " + Number + " " + std::string(Command) + "\r\n";
    if (!(Flags & 2)) Text += "X-Zandrel-Call-Status: cancel-multi-call\r\n";
    Text += "Max-Forwards: 20\r\nContent-Length: 0\r\n";
    uint16_t Port = 0;
    const std::string Address = SIPGetAddressWithoutPort(Host, Port);
    // The branch of the fork's INVITE, so that the target matches CANCEL
    // and ACK to it.
    const std::string Branch = Call->INVITERequest.empty() ? SIPGetBranchID(Packet, T.Contact)
                                                           : SIPGetBranchID(Call->INVITERequest, T.Contact);
    std::string Via = "Via: SIP/2.0/" + Transport + " " + SIPGetHost(nullptr, Address, siphtDestination) + ":" +
                      SIPGetPort(Transport) + ";rport;branch=" + Branch + "\r\n";
    if ((Flags & 32) && !Vias.empty()) Via += "Via: " + Vias[0] + "\r\n";
    if ((Flags & 64) && Vias.size() > 1) Via += "Via: " + Vias[1] + "\r\n";
    Text.insert(Text.find("\r\n") + 2, Via);
    Text += "\r\n";
    SIPServer::TSIPServer Server;
    if (SIP) Server.Info.ClientSocket = SIP->Info.ClientSocket;
    Server.SendPacket(Text, Host, Transport, false);
  }
}
// end pending: SIPSendRequestTargets

// pending: RTP_Remove
void RTP_Remove(std::string_view, int32_t) {}
// end pending: RTP_Remove

// pending: FindUser
int32_t FindUser(std::string_view User, bool Any) { return FindUserIn(*SIPRules.Get(), User, Any); }
// end pending: FindUser

// pending: SIPFindTarget
int32_t SIPFindTarget(std::string_view Contact, const std::vector<TSIPCallTarget>& Targets) {
  for (std::size_t I = 0; I < Targets.size(); ++I)
    if (Targets[I].Contact == Contact) return static_cast<int32_t>(I);
  return -1;
}
// end pending: SIPFindTarget

// pending: SIPAddTarget
int32_t SIPAddTarget(TSIPInfo& Info, std::string_view Target, std::string_view Route) {
  std::string Contact(Target);
  if (!Contact.empty() && !SIPIsProtocolURI(Contact)) Contact = Info.SIP + Contact;
  for (std::size_t I = 0; I < Info.Targets.size(); ++I)
    if (Info.Targets[I].Contact == Contact) return static_cast<int32_t>(I);
  TSIPCallTarget& T = Info.Targets.emplace_back();
  T.Contact = Contact;
  T.Route = std::string(Route);
  return static_cast<int32_t>(Info.Targets.size()) - 1;
}
// end pending: SIPAddTarget

// pending: SIPProcessTarget
bool SIPProcessTarget(TSIPInfo& Info, int32_t, std::string_view Value, std::string_view Route,
                      SIPGatewayUnit::TSIPGateway*, int32_t, double) {
  std::size_t Start = 0;
  while (Start <= Value.size()) {
    std::size_t End = Value.find(';', Start);
    if (End == std::string_view::npos) End = Value.size();
    const std::string Item = rtl::Trim(Value.substr(Start, End - Start));
    if (!Item.empty()) SIPAddTarget(Info, Item, Route);
    Start = End + 1;
  }
  return true;
}
// end pending: SIPProcessTarget

// pending: TSDPProxy
bool TSDPProxy::Process(SIPServer::TSIPServer*, std::string&, std::string_view) { return false; }
// end pending: TSDPProxy

// pending: RTP_ManageMeetingRecordingInfo
void RTP_ManageMeetingRecordingInfo(std::string_view, std::string_view) {}
// end pending: RTP_ManageMeetingRecordingInfo

}  // namespace SIPUnit

namespace SIPServer {

using namespace SIPUnit;

// pending: ProcessRequest
namespace {
/// The message with a Via of this server on top (branch for the fork
/// Target) and Max-Forwards decreased.
std::string ForwardedRequest(const SIPUnit::TSIPInfo& Info, std::string_view Target, std::string_view Host,
                      std::string_view Transport, bool RecordRoute) {
  std::string P = Info.Data;
  if (!Target.empty()) {
    const std::size_t A = P.find(' '), B = P.find(' ', A + 1);
    if (A != std::string::npos && B != std::string::npos) P.replace(A + 1, B - A - 1, Target);
  }
  uint16_t Port = 0;
  const std::string Address = SIPGetAddressWithoutPort(Host, Port);
  const std::string Own = SIPGetHost(nullptr, Address, siphtDestination) + ":" + SIPGetPort(Transport);
  const std::string MaxForwards = SIPGetHeader(P, "Max-Forwards: ", true, false);
  if (!MaxForwards.empty())
    SIPReplaceHeader(P, "Max-Forwards: ", std::to_string(std::max<int64_t>(0, rtl::StrToIntDef(MaxForwards, 70) - 1)),
                     true, false);
  SIPRemoveHeader(P, "Route: ", true, false);
  if (RecordRoute) SIPAddHeader(P, "Record-Route: ", "<sip:" + Own + ";lr>", true);
  SIPAddHeader(P, "Via: ",
               "SIP/2.0/" + std::string(Transport) + " " + Own + ";rport;branch=" + SIPGetBranchID(Info.Data, Target),
               true);
  return P;
}
/// Whether Host:Port names this server (its access hosts or one of the
/// machine's addresses, on one of its ports).
bool OwnHost(const std::string& Host, uint16_t Port) {
  if (SIPIsLocalAddress(Host, Port)) return true;
  if (!SIPIsLocalPort(Port) || Host.empty()) return false;
  if (Host == "127.0.0.1" || Host == "localhost") return true;
  const std::string IPs = SIPGetLocalIPs();
  for (std::size_t At = IPs.find(Host); At != std::string::npos; At = IPs.find(Host, At + 1)) {
    const bool StartOk = At == 0 || !std::isalnum(static_cast<unsigned char>(IPs[At - 1])) && IPs[At - 1] != '.';
    const std::size_t End = At + Host.size();
    const bool EndOk = End == IPs.size() || !std::isalnum(static_cast<unsigned char>(IPs[End])) && IPs[End] != '.';
    if (StartOk && EndOk) return true;
  }
  return false;
}
}  // namespace

// The least request routing: an INVITE goes to the contacts of the called
// address's location (forked) or, outside this server, to its URI; requests
// inside a known call go to the other leg; the rest is answered here.
void TSIPServer::ProcessRequest() {
  SIPUnit::TSIPCallsObject* Calls = SIPUnit::SIPCalls.load();
  const std::string& M = Info.Command;
  const std::string CallID = SIPGetHeader(Info.Data, "Call-ID: ", true, false);
  if (M == "INVITE" && Calls && Calls->FindCall(CallID) && Calls->FindCall(CallID)->Status == SIPUnit::scsAnswered) {
    // A re-INVITE travels like a BYE.
  } else if (M == "INVITE") {
    if (Calls && !Calls->AllowNewCall(Info)) {
      Response("486 Busy Here", 0, "", true);
      return;
    }
    std::vector<SIPUnit::TSIPCallTarget> Targets;
    const std::string User = Info.URIAddress.substr(0, Info.URIAddress.find('@'));
    if (SIPUnit::TSIPLocationService* Service = SIPUnit::SIPLocationService.load()) {
      rtl::TCriticalSectionScope G(Service->CS);
      if (SIPUnit::TSIPLocation* Location = Service->Find(Info.URIAddress, {}, {}))
        for (const SIPUnit::TSIPContact& C : Location->Contacts) {
          SIPUnit::TSIPCallTarget T;
          T.Contact = "sip:" + User + "@" + C.IP + ":" + std::to_string(C.Port);
          T.Transport = C.Transport.empty() ? "UDP" : C.Transport;
          Targets.push_back(T);
        }
    }
    if (Targets.empty()) {
      uint16_t Port = 0;
      const std::string Host = SIPGetAddressWithoutPort(SIPFilterAddress(Info.URI, true, true, true).substr(
                                                            SIPFilterAddress(Info.URI, true, true, true).find('@') + 1),
                                                        Port);
      if (OwnHost(Host, Port ? Port : 5060)) {
        Response("404 Not Found", 0, "", true);
        return;
      }
      SIPUnit::TSIPCallTarget T;
      T.Contact = Info.URI;
      T.Transport = "UDP";
      Targets.push_back(T);
    }
    if (Calls) {
      rtl::TCriticalSectionScope G(Calls->CS);
      if (SIPUnit::TSIPCall* Call = Calls->FindCall(CallID))
        for (const auto& T : Targets) {
          const bool Known = std::any_of(Call->Targets.begin(), Call->Targets.end(),
                                         [&](const SIPUnit::TSIPCallTarget& K) { return K.Contact == T.Contact; });
          if (!Known) Call->Targets.push_back(T);
        }
    }
    for (const auto& T : Targets) {
      std::string Host = SIPFilterAddress(T.Contact, true, true, true);
      Host = Host.substr(Host.find('@') + 1);
      SendPacket(ForwardedRequest(Info, T.Contact, Host, T.Transport, true), Host, T.Transport, false);
    }
    return;
  }
  SIPUnit::TSIPCall Snapshot;
  bool Known = false;
  if (Calls) {
    rtl::TCriticalSectionScope G(Calls->CS);
    if (SIPUnit::TSIPCall* Call = Calls->FindCall(CallID)) {
      Snapshot = *Call;
      Known = true;
    }
  }
  if (!Known || M == "REGISTER" || M == "OPTIONS" || M == "SUBSCRIBE" || M == "NOTIFY" || M == "PUBLISH") {
    ProcessLocalRequest("");
    return;
  }
  if (M == "CANCEL") {
    Response("200 OK", 0, "", true);
    SIPUnit::SIPSendRequestTargets(32, this, "CANCEL", Info.Data, &Snapshot, -1, nullptr);
    return;
  }
  if (M == "ACK" && Snapshot.Status != SIPUnit::scsAnswered) return;  // the ACK of a failure ends here
  const bool FromCaller = SIPUnit::TSIPCallsObject::IsCaller(Snapshot, Info);
  const std::string Host = FromCaller ? Snapshot.CalleeIPPort : Snapshot.CallerIPPort;
  std::string Transport = FromCaller ? Snapshot.Callee.Transport : Snapshot.Caller.Transport;
  if (Transport.empty()) Transport = "UDP";
  if (Host.empty()) {
    ProcessLocalRequest("");
    return;
  }
  SendPacket(ForwardedRequest(Info, "", Host, Transport, false), Host, Transport, false);
}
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
// The least response routing: a response to a request this server passed
// on loses the server's Via and follows the next one; a response to a
// request the server made itself ends here.
void TSIPServer::ProcessResponse() {
  std::string R = Info.Data;
  const std::string Top = SIPGetHeader(R, "Via: ", true, true);
  std::string SentBy = Top.substr(Top.find(' ') == std::string::npos ? 0 : Top.find(' ') + 1);
  SentBy = rtl::Trim(SentBy.substr(0, SentBy.find(';')));
  uint16_t Port = 0;
  const std::string Host = SIPGetAddressWithoutPort(SentBy, Port);
  if (!OwnHost(Host, Port ? Port : 5060)) {
    ProcessLocalResponse();
    return;
  }
  // The answer to a CANCEL this server passed on: the caller had its
  // answer from here already.
  const std::string CSeq = SIPGetHeader(R, "CSeq: ", true, false);
  if (rtl::UpperCase(rtl::Trim(CSeq.substr(CSeq.find(' ') == std::string::npos ? CSeq.size() : CSeq.find(' ')))) ==
      "CANCEL")
    return;
  SIPRemoveHeader(R, "Via: ", true, true);
  if (SIPGetHeader(R, "Via: ", true, true).empty()) return;
  SendPacket(R, "", "", false);
}
// end pending: ProcessResponse

// pending: ProcessLocalResponse
bool TSIPServer::ProcessLocalResponse() { return false; }
// end pending: ProcessLocalResponse

// pending: ProcessResponseRecordRoute
void TSIPServer::ProcessResponseRecordRoute(std::string&, std::string_view, std::string_view) {}
// end pending: ProcessResponseRecordRoute

}  // namespace SIPServer
