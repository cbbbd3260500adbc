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
#include "voip/SIPCalls.h"
#include "voip/SIPUnitTargets.h"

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
// No rule applies; only the routing inside known calls that the dial plan
// does is kept: a request of an answered call goes to the other leg, a
// CANCEL of a ringing call is answered and sent to its forks, and the ACK of
// a failed call ends here.
bool TSIPRulesObject::Process(TSIPInfo& Info, SIPServer::TSIPServer* Server, int32_t, int32_t, rtl::TDateTime) {
  TSIPCallsObject* Calls = SIPCalls.load();
  const std::string CallID = SIPGetHeader(Info.Data, "Call-ID: ", true, false);
  if (!Calls || CallID.empty() || Info.Response) return true;
  TSIPCall Snapshot;
  {
    rtl::TCriticalSectionScope G(Calls->CS);
    TSIPCall* Call = Calls->FindCall(CallID);
    if (!Call) return true;
    Snapshot = *Call;
  }
  const std::string& M = Info.Command;
  if (Snapshot.Status != scsAnswered) {
    if (M == "ACK") return false;
    if (M == "CANCEL" && Server) {
      Server->Response("200 OK", 0, "", true);
      SIPSendRequestTargets(32, Server, "CANCEL", Info.Data, &Snapshot, -1, nullptr);
      return false;
    }
    return true;
  }
  const bool FromCaller = TSIPCallsObject::IsCaller(Snapshot, Info);
  const TSIPCallTarget& Leg = FromCaller ? Snapshot.Callee : Snapshot.Caller;
  if (Leg.Contact.empty()) return true;
  std::string Contact = Leg.Contact;
  if (const std::size_t L = Contact.find('<'), R = Contact.find('>'); L != std::string::npos && R != std::string::npos && R > L)
    Contact = Contact.substr(L + 1, R - L - 1);
  const int32_t Index = SIPAddTarget(Info, Contact, Leg.Route);
  if (Index >= 0) {
    Info.Targets[static_cast<std::size_t>(Index)].Transport = Leg.Transport;
    Info.Targets[static_cast<std::size_t>(Index)].Gateway = Leg.Gateway;
  }
  return true;
}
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

