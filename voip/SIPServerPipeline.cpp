// The request pipeline of the SIP server: every request that the call table
// has seen runs through a fixed chain of steps working on `Info`: validation
// and the Via stamp, routing-header repair, the dial plan, ENUM and the
// trunks, the choice between handling it here and forwarding it, the
// sender's right to use the proxy and the call limit, stale forks, and one
// forwarded copy per target. A step that answers the request ends the chain.

#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CorePending.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitBypass.h"
#include "smtp/SMTPUnitRecord.h"
#include "voip/DebugUnit.h"
#include "voip/SIPAuth.h"
#include "voip/SIPCalls.h"
#include "voip/SIPGatewayUnit.h"
#include "voip/SIPLocation.h"
#include "voip/SIPServer.h"
#include "voip/SIPTools.h"
#include "voip/SIPUnit.h"
#include "voip/SIPUnitTargets.h"

namespace SIPServer {

using namespace SIPUnit;

namespace {

/// The address of a header or URI value without scheme, port and
/// parameters, the part after "@" when there is one.
std::string HostOf(std::string_view Value, uint16_t& Port) {
  std::string A = SIPFilterAddress(Value, true, true, true);
  if (const std::size_t At = A.rfind('@'); At != std::string::npos) A.erase(0, At + 1);
  Port = 0;
  return rtl::LowerCase(SIPGetAddressWithoutPort(A, Port));
}

/// Every value of Item in order.
std::vector<std::string> Values(std::string_view Data, std::string_view Item) {
  std::vector<std::string> V;
  SIPGetHeaders(Data, Item, V);
  return V;
}

/// Removes every Item header and writes Vals (from index From) back, one
/// header each at the end of the header block.
void RewriteHeaders(std::string& Data, std::string_view Item, const std::vector<std::string>& Vals, std::size_t From) {
  SIPRemoveHeader(Data, Item, false, false);
  for (std::size_t I = From; I < Vals.size(); ++I) SIPAddHeader(Data, Item, Vals[I], false);
}

bool IsIPAddress(std::string_view Host) {
  if (Host.empty()) return false;
  if (Host.front() == '[') return true;
  bool Dot = false;
  for (const char C : Host) {
    if (C == '.')
      Dot = true;
    else if (!std::isdigit(static_cast<unsigned char>(C)))
      return false;
  }
  return Dot;
}

/// The second word of the request line.
std::string RequestURI(std::string_view Data) {
  const std::size_t A = Data.find(' ');
  if (A == std::string_view::npos) return {};
  const std::size_t B = Data.find_first_of(" \r\n", A + 1);
  return std::string(Data.substr(A + 1, B == std::string_view::npos ? std::string_view::npos : B - A - 1));
}

std::string Upper(std::string S) { return rtl::UpperCase(S); }

}  // namespace

void TSIPServer::ProcessRequest() {
  auto& M = StructureUnit::MailServer;
  const bool ProxyOnly = SIPProxyOnly.load();
  Info.Server = this;
  const std::string CallID = SIPGetHeader(Info.Data, "Call-ID: ", true, false);
  // Whether the request is forwarded unchanged to an address outside this
  // server (a relay).
  bool Relayed = false;

  auto IsCallingConference = [&] {
    if (Info.Targets.size() != 1 || M.MeetingSIP.View().empty()) return false;
    return rtl::SameText(SIPFilterAddress(Info.Targets[0].Contact, true, false, true), M.MeetingSIP.View());
  };

  // 1. Validation.
  auto UpdateVia = [&] {
    std::string Via = SIPGetHeader(Info.Data, "Via: ", true, true);
    if (Via.empty()) return;
    const std::string Lower = rtl::LowerCase(Via);
    if (const std::size_t R = Lower.find(";rport"); R != std::string::npos) {
      const std::size_t E = Via.find(';', R + 1);
      Via.erase(R, E == std::string::npos ? std::string::npos : E - R);
    }
    Via += ";received=" + Info.RemoteAddress + ";rport=" + std::to_string(Info.RemotePort) +
           ";transport=" + Info.Transport;
    SIPReplaceHeader(Info.Data, "Via: ", Via, true, true);
  };
  auto CheckFirewall = [&] {
    if (M.Config.Firewall.Active &&
        !CommandUnit::CheckFirewall(Info.RemoteAddress, ServicesFuncUnit::stSIP, {})) {
      Response("403 Forbidden", 0, "", false);
      return false;
    }
    return true;
  };
  auto SyntaxCheck = [&] {
    const std::string Scheme = rtl::LowerCase(Info.SIPReceived);
    if (Scheme != "sip:" && Scheme != "sips:") {
      Response("416 Unsupported URI Scheme", 0, "", false);
      return false;
    }
    if (Info.URIAddress.empty() || !Info.Version.starts_with("SIP")) {
      Response("400 Bad Request", 0, "", false);
      return false;
    }
    return true;
  };
  auto CheckForwards = [&] {
    const std::string Value = SIPGetHeader(Info.Data, "Max-Forwards: ", true, false);
    if (!Value.empty() && rtl::StrToIntDef(Value, 0) == 0) {
      Response("483 Too Many Hops", 0, "", false);
      return false;
    }
    return true;
  };
  auto CheckProxyRequire = [&] {
    std::vector<std::string> Tags;
    if (!SIPGetHeaders(Info.Data, "Proxy-Require: ", Tags)) return true;
    // RFC 3261 8.2.2.3: the refused option tags go back in Unsupported.
    std::string List;
    for (const auto& T : Tags) List += (List.empty() ? "" : ", ") + T;
    Response("420 Bad Extension", 0, "Unsupported: " + List, false);
    return false;
  };
  auto ValidateRequest = [&] {
    UpdateVia();
    return CheckFirewall() && SyntaxCheck() && CheckForwards() && CheckProxyRequire();
  };

  // 2. Routing-header repair.
  auto IsLocal = [&](const std::string& Host, uint16_t Port) {
    return DomainUnit::IsLocalDomain(Host) || SIPIsLocalHost(Host, Port);
  };
  auto PreprocessRouting = [&] {
    if (ProxyOnly) return;
    std::vector<std::string> Routes = Values(Info.Data, "Route: ");
    // Strict-routing repair: the previous hop put this server into the
    // request URI and the destination into the last Route.
    std::string U = RequestURI(Info.Data);
    if (const std::size_t C = U.find(':'); C != std::string::npos) U.erase(0, C + 1);
    if (U.find('@') == std::string::npos && !Routes.empty()) {
      uint16_t Port = 0;
      std::string H = U.substr(0, U.find(';'));
      H = SIPGetAddressWithoutPort(H, Port);
      if (IsIPAddress(H) && SIPIsLocalHost(H, Port ? Port : 5060) &&
          rtl::LowerCase(Routes.back()).find(";lr") == std::string::npos) {
        SIPUpdateURI(Info.Data, MimeUnit::ValidateEmail(Routes.back(), true), false, &Info);
        SIPUpdateHost(Info);
        Routes.pop_back();
        RewriteHeaders(Info.Data, "Route: ", Routes, 0);
      }
    }
    // maddr naming this server.
    const std::string URI = RequestURI(Info.Data);
    const std::string MAddr = SIPGetHeaderItem(URI, "maddr", ';');
    if (!MAddr.empty()) {
      uint16_t Port = 0;
      const std::string H = rtl::LowerCase(SIPGetAddressWithoutPort(MAddr, Port));
      // Taken off the request URI alone: removed from the whole text up to
      // the next ";", it would eat the rest of the start line and the Via.
      if (IsLocal(H, Port ? Port : 5060)) {
        std::string NewURI = URI;
        SIPRemoveHeaderItem(NewURI, "maddr", ';');
        const std::size_t A = Info.Data.find(' ');
        if (A != std::string::npos) Info.Data.replace(A + 1, URI.size(), NewURI);
      }
    }
    // Loose-route pop of this server's own Route.
    Routes = Values(Info.Data, "Route: ");
    if (!Routes.empty()) {
      uint16_t Port = 0;
      const std::string H = HostOf(Routes.front(), Port);
      if (!Port) Port = 5060;
      if (IsLocal(H, Port) && SIPIsLocalPort(Port)) RewriteHeaders(Info.Data, "Route: ", Routes, 1);
    }
  };

  // A CANCEL of a call that has not been answered is answered here and sent
  // on to the call's forks, each with the branch of its INVITE (RFC 3261
  // section 16.10); it is not routed again as a request of its own.
  auto CancelUnanswered = [&] {
    if (ProxyOnly || Info.Command != "CANCEL" || CallID.empty()) return true;
    TSIPCallsObject* Calls = SIPCalls.load();
    if (!Calls) return true;
    TSIPCall Snapshot;
    {
      rtl::TCriticalSectionScope Lock(Calls->CS);
      TSIPCall* Call = Calls->FindCall(CallID);
      if (!Call || Call->Status == scsAnswered) return true;
      Snapshot = *Call;
    }
    Response("200 OK", 0, "", true);
    SIPSendRequestTargets(32, this, "CANCEL", Info.Data, &Snapshot, -1, nullptr);
    return false;
  };

  auto CheckRules = [&] { return ProxyOnly || TSIPRulesObject::Process(Info, this, 1, -1, 0); };
  auto CheckGateways = [&] {
    if (ProxyOnly || !Info.Targets.empty()) return true;
    SIPGatewayUnit::TSIPGateways* G = SIPGatewayUnit::SIPGateways.load();
    return !G || G->Check(Info);
  };

  // 6. Targets.
  auto Trying = [&] {
    if (Info.Command == "INVITE") Response("100 Trying", 6, "", false);
  };
  auto CheckLoop = [&] {
    const std::vector<std::string> RR = Values(Info.Data, "Record-Route: ");
    if (RR.size() >= 3) {
      uint16_t P0 = 0, P1 = 0, P2 = 0;
      const std::string H0 = HostOf(RR[0], P0), H1 = HostOf(RR[1], P1), H2 = HostOf(RR[2], P2);
      if (SIPIsLocalAddress(H0, P0 ? P0 : 5060) && H0 == H1 && H0 == H2 && P0 == P1 && P0 == P2) return true;
    }
    // RFC 3261 16.3 item 4: a Via of this server whose branch is the one
    // it would give this request again (same request URI and the same
    // Vias below it) means the request came back unchanged.
    std::string Rest = Info.Data;
    const std::vector<std::string> Vias = Values(Info.Data, "Via: ");
    for (const auto& Via : Vias) {
      SIPRemoveHeader(Rest, "Via: ", true, true);
      std::string SentBy = Via.substr(Via.find(' ') == std::string::npos ? 0 : Via.find(' ') + 1);
      SentBy = SentBy.substr(0, SentBy.find(';'));
      // The address the server writes depends on the next hop; its port is
      // one of its SIP ports, and the branch is its own digest.
      uint16_t Port = 0;
      SIPGetAddressWithoutPort(rtl::Trim(SentBy), Port);
      if (!SIPIsLocalPort(Port ? Port : 5060)) continue;
      const std::string Branch = SIPGetHeaderItem(Via, "branch", ';');
      if (!Branch.empty() && Branch == SIPGetBranchID(Rest)) return true;
    }
    return false;
  };
  auto FindTargets = [&] {
    if (!Info.Targets.empty()) {
      Trying();
      return true;
    }
    const std::string U = RequestURI(Info.Data);
    const bool Forward_ = !SIPGetHeaderItem(U, "maddr", ';').empty() || !SIPGetHeader(Info.Data, "Route: ", true, false).empty();
    std::string A = SIPFilterAddress(U.substr(0, U.find(';')), true, true, true);
    uint16_t Port = 0;
    A = SIPGetAddressWithoutPort(A, Port);
    if (!Port) Port = 5060;
    std::string Local, Domain;
    if (A.find('@') != std::string::npos) CommandUnit::ExtractAliasDomain(A, Local, Domain, true);
    const bool HostDomain = SIPIsLocalHostDomain(Info.Host);
    if (!Forward_ && SIPIsLocalPort(Port) && (DomainUnit::IsLocalDomain(Info.Host) || HostDomain) && !ProxyOnly) {
      if (Local.empty() || rtl::SameText(Local, SIPTools::SIPReferDialerAlias)) {
        ProcessLocalRequest("");
        return false;
      }
      SIPProcessTarget(Info, sptDistributed | (HostDomain ? sptForeignAsLocal : 0), A, "", nullptr, -1, 0);
      return true;
    }
    if (CheckLoop()) {
      Response("482 Loop Detected", 0, "", false);
      return false;
    }
    Trying();
    SIPAddTarget(Info, U, "");
    Relayed = true;
    return true;
  };

  // 7. The sender's right to use the proxy.
  auto TrunkSender = [&] {
    SIPGatewayUnit::TSIPGateways* G = SIPGatewayUnit::SIPGateways.load();
    return G && G->GetGatewayFromPacket(Info);
  };
  auto Authenticated = [&] {
    TSIPLocationService* Service = SIPLocationService.load();
    if (Service) {
      rtl::TCriticalSectionScope Lock(Service->CS);
      TSIPLocation* Loc = nullptr;
      if (IsSIPAuthenticated(Info, Loc)) return true;
    }
    return TrunkSender();
  };
  auto Bypass = [&] {
    try {
      const std::string File = CommandUnit::ConfigPath + "sipsecbypass.dat";
      std::error_code EC;
      if (!std::filesystem::exists(File, EC)) return false;
      SMTPUnit::TSMTPConnection Record{};
      Record.From.Assign(SIPFilterAddress(SIPGetHeader(Info.Data, "From: ", true, true), true, false, true));
      Record.RemoteAccount = true;
      Record.RemoteAddress.Assign(Info.RemoteAddress);
      Record.Recipient = SIPFilterAddress(SIPGetHeader(Info.Data, "To: ", true, true), true, false, true);
      Record.Recipients = 1;
      return !SMTPUnit::CheckBypassFile(Record, File, "");
    } catch (...) {
      return false;
    }
  };
  auto InAnsweredCall = [&] {
    TSIPCallsObject* Calls = SIPCalls.load();
    if (!Calls || CallID.empty()) return false;
    rtl::TCriticalSectionScope Lock(Calls->CS);
    const TSIPCall* Call = Calls->FindCall(CallID);
    return Call && Call->Status == scsAnswered;
  };
  auto CheckSecurity = [&] {
    if (ProxyOnly || IsCallingConference()) return true;
    // Relaying to an address outside this server is for its own
    // authenticated users (and trunks) only, whatever the anonymous
    // setting says; requests inside an answered call follow the call.
    const bool MustCheck = M.SIPDisableAnonymousAccess || (Relayed && !InAnsweredCall());
    if (!MustCheck || Authenticated() || Bypass()) return true;
    if (M.SIPLogging == 1 || M.SIPLogging == 4)
      DebugUnit::Debug(rtl::Format("%s was not processed because anonymous mode is disabled", {Info.Command}) + "\r\n",
                       &SIPDebug, 0, 0);
    // The sender is challenged (RFC 3261 22.3); an answer with valid
    // credentials is let through.
    const std::string From = SIPFilterAddress(SIPGetHeader(Info.Data, "From: ", true, true), true, false, true);
    return SIPAuthenticateRequest(Info, false, From, CallID, Info.Command);
  };
  auto CheckMaxCalls = [&] {
    if (ProxyOnly) return true;
    TSIPCallsObject* Calls = SIPCalls.load();
    if (Calls && !Calls->AllowNewCall(Info)) {
      Response("486 Busy Here", 0, "", false);
      return false;
    }
    return true;
  };

  // 9. Stale forks.
  auto ProcessMultiTarget = [&] {
    TSIPCallsObject* Calls = SIPCalls.load();
    if (!Calls || CallID.empty()) return;
    std::vector<TSIPCallTarget> Cancel;
    TSIPCall Snapshot;
    {
      rtl::TCriticalSectionScope Lock(Calls->CS);
      TSIPCall* Call = Calls->FindCall(CallID);
      if (!Call || Call->Status == scsAnswered) return;
      if (IsCallingConference()) {
        if (Call->ParticipantId.empty()) {
          Call->ParticipantId = CalendarCore::GetUniqueID();
          Call->ParticipantData =
              GetSIPXParam("data", SIPGetHeader(Info.Data, "X-Zandrel-ParticipantData: ", true, false));
        }
        SIPAddHeader(Info.Data, "X-Zandrel-Participant: ", Call->ParticipantId, false);
      }
      for (std::size_t I = Call->Targets.size(); I-- > 0;) {
        TSIPCallTarget& T = Call->Targets[I];
        if (T.Rounds != Call->TargetRounds && !SIPIsStatusError(T.LastStatus) && !T.Ignore) {
          Cancel.push_back(T);
          T.LastStatus = 495;
        }
      }
      if (!Cancel.empty()) Snapshot = *Call;
    }
    if (!Cancel.empty()) SIPSendRequestTargets(32, this, "CANCEL", Info.Data, &Snapshot, -1, &Cancel);
  };

  // 10. One copy per target.
  auto ForwardRequest = [&] {
    if (Info.Targets.empty()) {
      Response("404 Not Found", 0, "", false);
      return;
    }
    const std::string Original = Info.Data;
    const std::vector<TSIPCallTarget> Targets = Info.Targets;
    for (std::size_t Index = 0; Index < Targets.size(); ++Index) {
      const TSIPCallTarget& T = Targets[Index];
      Info.Data = Original;
      if (T.Contact.empty()) {
        Response("404 Not Found", 0, "", false);
        continue;
      }
      SIPUpdateURI(Info.Data, T.Contact, false, &Info);
      // ProcessRoute.
      if (!T.Route.empty()) {
        std::vector<std::string> Add;
        std::size_t S = 0;
        while (S <= T.Route.size()) {
          const std::size_t E = T.Route.find(',', S);
          const std::string V = rtl::Trim(T.Route.substr(S, E == std::string::npos ? std::string::npos : E - S));
          if (!V.empty()) Add.push_back(V);
          if (E == std::string::npos) break;
          S = E + 1;
        }
        for (std::size_t I = Add.size(); I-- > 0;) SIPAddHeader(Info.Data, "Route: ", Add[I], true);
      }
      // UpdateMaxForwards.
      const std::string MF = SIPGetHeader(Info.Data, "Max-Forwards: ", true, false);
      const int64_t Hops = MF.empty() ? SIPDefaultMaxHop.load() : std::max<int64_t>(0, rtl::StrToIntDef(MF, 0) - 1);
      SIPRemoveHeader(Info.Data, "Max-Forwards: ", false, false);
      SIPAddHeader(Info.Data, "Max-Forwards: ", std::to_string(Hops), false);
      // PostProcess: a strict next hop gets the request URI.
      std::vector<std::string> Routes = Values(Info.Data, "Route: ");
      if (!Routes.empty() && rtl::LowerCase(Routes.front()).find(";lr") == std::string::npos) {
        Routes.push_back("<" + RequestURI(Info.Data) + ">");
        SIPUpdateURI(Info.Data, MimeUnit::ValidateEmail(Routes.front(), true), false, &Info);
        SIPUpdateHost(Info);
        RewriteHeaders(Info.Data, "Route: ", Routes, 1);
      }
      if (T.Gateway) {
        try {
          TSIPCallsObject* Calls = SIPCalls.load();
          TSIPCall* Call = Calls ? Calls->FindCall(CallID) : nullptr;
          T.Gateway->PostProcessRequest(Info, T.Contact, Call, false);
        } catch (...) {
        }
      }
      // UpdateCallerID.
      if (TSIPLocationService* Service = SIPLocationService.load()) {
        const std::string From = SIPFilterAddress(SIPGetHeader(Info.Data, "From: ", true, true), true, false, true);
        std::string CallerID;
        {
          rtl::TCriticalSectionScope Lock(Service->CS);
          if (TSIPLocation* L = Service->Find(From)) CallerID = L->CallerID;
        }
        if (!CallerID.empty()) SIPReplaceHeaderWithAttributes(Info.Data, "From: ", SIPFormatURI(CallerID, true), false);
      }
      // GetNextHop.
      std::string Host, Transport;
      bool Chosen = false;
      if (ProxyOnly) {
        Host = CommandUnit::FMasterHost;
        Transport = "UDP";
        Chosen = true;
      } else if (M.SIPUseOtherProxy) {
        const std::string Other(M.SIPOtherProxy.View());
        const std::size_t Slash = Other.find('/');
        Host = rtl::Trim(Other.substr(0, Slash));
        Transport = Slash == std::string::npos ? "" : Upper(rtl::Trim(Other.substr(Slash + 1)));
        Chosen = !Host.empty();
      }
      if (!Chosen) {
        std::string Value;
        Routes = Values(Info.Data, "Route: ");
        if (!Routes.empty()) {
          Value = Routes.front();
          SIPRemoveHeader(Info.Data, "Route: ", true, true);
        } else {
          Value = RequestURI(Info.Data);
        }
        Transport = Upper(SIPGetHeaderItem(SIPFilterAddress(Value, false, true, false), "transport", ';'));
        Host = SIPFilterAddress(Value, true, true, true);
        if (const std::size_t At = Host.rfind('@'); At != std::string::npos) Host.erase(0, At + 1);
      }
      if (Transport.empty()) Transport = "UDP";
      uint16_t HopPort = 0;
      const std::string Own = SIPGetHost(&Info, SIPGetAddressWithoutPort(Host, HopPort), siphtDestination) + ":" +
                              SIPGetPort(Transport);
      if (!M.SIPNoRecordRoute)
        SIPAddHeader(Info.Data, "Record-Route: ", "<" + Info.SIP + Own + ";lr;transport=" + Transport + ">", true);
      SIPAddHeader(Info.Data, "Via: ",
                   "SIP/2.0/" + Transport + " " + Own + ";rport;branch=" + SIPGetBranchID(Info.Data), true);
      if (!SendPacket(Info.Data, Host, Transport, false) && Info.Command == "INVITE") {
        Info.Data = Original;
        Response("404 Not Found", 0, "", false);
      }
    }
    Info.Data = Original;
  };

  if (!ValidateRequest()) return;
  PreprocessRouting();
  if (!CancelUnanswered()) return;
  if (!CheckRules()) return;
  if (M.SIPENUMEnabled) SIPProcessENUM(Info);
  if (!CheckGateways()) return;
  if (!FindTargets()) return;
  if (!CheckSecurity()) return;
  if (!CheckMaxCalls()) return;
  ProcessMultiTarget();
  ForwardRequest();
}

}  // namespace SIPServer
