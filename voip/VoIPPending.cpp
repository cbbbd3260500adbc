#include "voip/VoIPPending.h"

#include <map>
#include <mutex>

#include "voip/SIPAuth.h"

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
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

namespace SIPUnit {

// pending: GetGatewaySequenceMapping
namespace {
std::mutex PendingMappingLock;
std::map<const TSIPCall*, std::unique_ptr<TGatewaySequenceMapping>> PendingMappings;
TGatewaySequenceMapping& PendingMapping(const TSIPCall& Call) {
  std::lock_guard<std::mutex> Guard(PendingMappingLock);
  auto& M = PendingMappings[&Call];
  if (!M) M = std::make_unique<TGatewaySequenceMapping>();
  return *M;
}
}  // namespace
std::unique_ptr<TSequenceMapping> GetGatewaySequenceMapping(TSIPCall& Call, const void* Trunk) {
  return PendingMapping(Call).GetMapping(Trunk);
}
void SetGatewaySequenceMapping(TSIPCall& Call, const void* Trunk, const TSequenceMapping& Mapping) {
  PendingMapping(Call).SetMapping(Trunk, Mapping);
}
// end pending: GetGatewaySequenceMapping

// pending: RTP_Remove
void RTP_Remove(std::string_view, int32_t) {}
// end pending: RTP_Remove

// pending: AuthenticateDevice
bool TSIPRulesObject::Load(std::string_view FileName, TSIPRules& Rules) {
  XMLUnit::TXMLObject Doc;
  Doc.ParseXMLFile(FileName, false, false);
  Rules.Devices.clear();
  for (const auto& Root : Doc.Children) {
    if (Root->XMLTagName != "RULES") continue;
    for (const auto& C : Root->Children) {
      if (C->XMLTagName != "DEVICE") continue;
      TSIPDevice& D = Rules.Devices.emplace_back();
      D.Name = XMLUnit::GetXMLValue(C.get(), "TITLE");
      D.Login = rtl::LowerCase(XMLUnit::GetXMLValue(C.get(), "LOGIN"));
      D.Pass = XMLUnit::GetXMLValue(C.get(), "PASS");
      D.User = XMLUnit::GetXMLValue(C.get(), "NUMBER");
      D.CallerID = XMLUnit::GetXMLValue(C.get(), "CALLERID");
      D.IP = XMLUnit::GetXMLValue(C.get(), "IP");
      D._User = D.User;
      D._SIPURIFrom = D.CallerID;
    }
    break;
  }
  return !Rules.Devices.empty();
}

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

// pending: ExpandExtensionGroups
std::string TSIPRulesObject::ExpandExtensionGroups(TSIPRules& Rules, std::string_view Str, int32_t Flags,
                                                   int32_t Level, bool NumberInterval) {
  if (NumberInterval) {
    const std::size_t Dash = Str.find('-');
    if (Dash == std::string_view::npos) return std::string(Str);
    const std::size_t Dash2 = Str.find('-', Dash + 1);
    const int64_t First = rtl::StrToIntDef(rtl::Trim(std::string(Str.substr(0, Dash))), 0);
    const int64_t Last = rtl::StrToIntDef(
        rtl::Trim(std::string(Str.substr(Dash + 1, Dash2 == std::string_view::npos ? std::string_view::npos
                                                                                   : Dash2 - Dash - 1))),
        0);
    std::string R;
    for (int64_t N = First; N <= Last && N - First < 100000; ++N) R += std::to_string(N) + ";";
    return R;
  }
  if (Rules.Extensions.empty() || (Str.find('[') == std::string_view::npos && !(Flags & 1))) return std::string(Str);
  std::string R;
  std::size_t Start = 0;
  while (Start <= Str.size()) {
    std::size_t End = Str.find(';', Start);
    if (End == std::string_view::npos) End = Str.size();
    std::string Item(Str.substr(Start, End - Start));
    Start = End + 1;
    if (Item.empty() && Start > Str.size()) break;
    if (Item.empty() || Item[0] != '[') {
      if ((Flags & 1) && !Item.empty() && Item.find('@') == std::string::npos)
        Item += "@" + DomainUnit::MailServerDomain(0);
      R += Item + ";";
      continue;
    }
    const std::string Name = Item.substr(1, Item.find(']') == std::string::npos ? std::string::npos : Item.find(']') - 1);
    const TSIPNumber* Found = nullptr;
    for (const TSIPNumber& N : Rules.Extensions)
      if (N.Number == Name) {
        Found = &N;
        break;
      }
    if (!Found) {
      R += Item + ";";
    } else if (Level < 8 && !Found->Members.empty()) {
      R += ExpandExtensionGroups(Rules, Found->Members, Flags, Level + 1, false) + ";";
    }
  }
  return R;
}
// end pending: ExpandExtensionGroups

// pending: Process
bool TSIPRulesObject::Process(TSIPInfo&, SIPServer::TSIPServer*, int32_t, int32_t, rtl::TDateTime) { return true; }
// end pending: Process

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
    // The called address resolved into its forks (registered phones,
    // forwarding, groups, extensions).
    Info.Server = this;
    Info.Targets.clear();
    SIPUnit::SIPProcessTarget(Info, SIPUnit::sptForeignAsLocal, Info.URIAddress, "", nullptr, 0, 0);
    std::vector<SIPUnit::TSIPCallTarget> Targets = Info.Targets;
    for (auto& T : Targets)
      if (T.Transport.empty()) T.Transport = "UDP";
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

