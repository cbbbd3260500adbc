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
#include "voip/SIPRules.h"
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

// pending: TSDPProxy
bool TSDPProxy::Process(SIPServer::TSIPServer*, std::string&, std::string_view) { return false; }
// end pending: TSDPProxy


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
  const bool InDialog = !SIPGetHeaderItem(SIPGetHeader(Info.Data, "To: ", true, false), "tag", ';').empty();
  if (M == "INVITE" && InDialog) {
    // A re-INVITE travels like a BYE.
  } else if (M == "INVITE") {
    // A new call, or a retransmission of its INVITE (passed on to the same
    // targets under the same branches).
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

// pending: RTPData
namespace SIPRTPProxy {
std::array<TRTPData, RTPDataSize> RTPData;
std::recursive_mutex RTPCS;
}  // namespace SIPRTPProxy
// end pending: RTPData
// pending: TRTPData_CacheConf
namespace SIPRTPProxy {
void TRTPData_CacheConf(TRTPData& Slot) {
  if (RTPConferenceCacheConf) return RTPConferenceCacheConf(Slot);
  Slot.IsConference = Slot.IsMergeCall = Slot.IsBackground = false;
  Slot.ConfId.clear();
}
}  // namespace SIPRTPProxy
// end pending: TRTPData_CacheConf
