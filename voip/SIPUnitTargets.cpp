/*
 * Resolves an address into the contacts a request forks to, and builds and sends follow-up
 * requests to those forks. `SIPProcessTarget` expands its value member by member; forwarding and
 * extensions lead back into it, so depth and total work are both bounded. Results travel two ways:
 * plain contacts are gathered in parallel "|" lists of targets and routes, while dial plan, trunks
 * and nested calls add to Info's targets directly. The lists are then merged with the call's own
 * target records under the call table's lock. `SIPSendRequestTargets` later walks such a target
 * list and sends each selected fork its own request.
 */
#include "voip/SIPUnitTargets.h"

#include <exception>

#include "Components/Lib/AnsiStringsUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/VosperUnit.h"
#include "voip/SIPCalls.h"
#include "voip/SIPRules.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

namespace SIPUnit {

namespace {

/// Members still to be expanded for the request being resolved on this
/// thread (set by the outermost `SIPProcessTarget`): the nesting bound
/// alone lets a group that names itself twice branch 2^32 times.
thread_local int32_t ExpansionBudget = 0;

// Gives one item more than there are separators: "a|b|" yields "a", "b" and "", and an empty text
// yields one empty item. Keeping the empty ones is what lets a target and its route be paired by
// index.
std::vector<std::string> SplitKeepEmpty(std::string_view S, char Sep) {
  std::vector<std::string> R;
  std::size_t Start = 0;
  while (true) {
    const std::size_t End = S.find(Sep, Start);
    R.emplace_back(S.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
    if (End == std::string_view::npos) break;
    Start = End + 1;
  }
  return R;
}

/// The members of Value: items split at ";", "[group]" references replaced
/// by the group's user members.
std::vector<std::string> ExpandMembers(std::string_view Value) {
  std::vector<std::string> Members;
  for (std::string Item : SplitKeepEmpty(Value, ';')) {
    Item = rtl::Trim(Item);
    if (Item.empty()) continue;
    if (UserGroupsUnit::IsGroupName(Item)) {
      AnsiStringsUnit::TAnsiStringList Lines;
      UserGroupsUnit::GetGroupListMembers(Item, &Lines, "", true, UserGroupsUnit::gfBareNames | UserGroupsUnit::gfNormalise, false, 0);
      for (int I = 0; I < Lines.Count(); ++I) {
        std::string Line = Lines.Strings(I);
        Line = rtl::Trim(Line.substr(0, Line.find(';')));
        if (!Line.empty()) Members.push_back(Line);
      }
      Lines.ClearAndFree();
    } else {
      Members.push_back(Item);
    }
  }
  return Members;
}

/// Adds one resolved target to the "|" lists.
void AddItem(std::string& Value, std::string& Route, std::string_view Target, std::string_view TargetRoute) {
  // Both lists grow by one item per call, even when the route is empty. After "a" without a route
  // and "b" with route "r" they read "a|b|" and "|r|".
  Value += std::string(Target) + "|";
  Route += std::string(TargetRoute) + "|";
}

/// Member expansion; the result is what the dial plan or the trunk step
/// reported (true when neither ran).
bool ExpandMember(TSIPInfo& Info, int32_t Flags, std::string Member, void* DataP, int32_t StartIndex,
                  rtl::TDateTime Offset, std::string& Value, std::string& Route) {
  bool Result = true;
  // Once the budget is used up, further members add no target and report true.
  if (ExpansionBudget <= 0) return Result;
  --ExpansionBudget;
  Member = rtl::LowerCase(Member);
  if (Member.find('@') == std::string::npos) SIPCheckDomain(Member, nullptr, DomainUnit::MailServerDomain(0));
  const std::size_t At = Member.rfind('@');
  const std::string Domain = At == std::string::npos ? std::string() : Member.substr(At + 1);
  // A member outside the server's domains is taken as a finished target, without dial plan,
  // registration or extension look-up.
  if (!(Flags & sptForeignAsLocal) && !DomainUnit::IsLocalDomain(Domain)) {
    AddItem(Value, Route, Member, "");
    return Result;
  }
  // The number of targets before the dial plan tells afterwards whether it added one; the trunks
  // are tried only when it did not.
  const std::size_t Before = Info.Targets.size();
  const std::string SavedURIAddress = Info.URIAddress;
  // The dial plan and the trunks are handed only Info, so the member takes the place of the
  // request address for them and the saved address is put back afterwards.
  Info.URIAddress = Member;
  if (Flags & sptDialPlan) Result = TSIPRulesObject::Process(Info, Info.Server, Flags, StartIndex, Offset);
  if ((Flags & sptTrunks) && Info.Targets.size() == Before)
    if (SIPGatewayUnit::TSIPGateways* Trunks = SIPGatewayUnit::SIPGateways.load()) Result = Trunks->Check(Info);
  Info.URIAddress = SavedURIAddress;
  // These targets are already in Info, so nothing goes into the lists and the member's
  // registration is not consulted.
  if (Info.Targets.size() != Before) return Result;

  std::string Forwarding;
  bool Located = false;
  if (TSIPLocationService* Service = SIPLocationService.load()) {
    // The location is read under the service's lock and the forwarding text is copied, so the
    // nested resolution below runs after the lock is released.
    rtl::TCriticalSectionScope Guard(Service->CS);
    if (TSIPLocation* Location = Service->Find(Member)) {
      Located = true;
      // Forwarding replaces the registered contacts, it is not added to them.
      if (!Location->Forwarding.empty())
        Forwarding = Location->Forwarding;
      else
        for (const TSIPContact& C : Location->Contacts) AddItem(Value, Route, C.URI, C.RouteURI);
    }
  }
  // A known location ends the search even when it has no contacts; the distributed and extension
  // look-ups are for members without one.
  if (Located) {
    if (!Forwarding.empty()) Result = SIPProcessTarget(Info, Flags, Forwarding, "", DataP, StartIndex, Offset);
    return Result;
  }
  if (Flags & sptDistributed) {
    std::string Host;
    if (!VosperUnit::IsLocalDomainUser(Member) && VosperUnit::RemoteDistributedDomainUser(Member, Host) == 2 &&
        !Host.empty()) {
      // The member stays the contact, while the route sends the request to the other server over
      // UDP.
      AddItem(Value, Route, "sip:" + Member, "sip:" + Host + ":" + SIPGetPort("UDP") + ";lr;transport=UDP");
      return Result;
    }
  }
  // Last resort. Without a matching extension this is false, and the result of the earlier steps
  // stands.
  return SIPProcessExtension(Info, Flags, Member, DataP, StartIndex, Offset) || Result;
}

}  // namespace

int32_t SIPFindTarget(std::string_view Contact, const std::vector<TSIPCallTarget>& Targets) {
  for (std::size_t I = 0; I < Targets.size(); ++I)
    if (Targets[I].Contact == Contact) return static_cast<int32_t>(I);
  return -1;
}

int32_t SIPAddTarget(TSIPInfo& Info, std::string_view Target, std::string_view Route) {
  std::string T(Target);
  if (!T.empty() && !SIPIsProtocolURI(T)) T = (Info.SIP.empty() ? std::string("sip:") : Info.SIP) + T;
  const int32_t Found = SIPFindTarget(T, Info.Targets);
  if (Found >= 0) return Found;
  TSIPCallTarget New;
  New.Contact = T;
  New.Route = std::string(Route);
  Info.Targets.push_back(New);
  return static_cast<int32_t>(Info.Targets.size() - 1);
}

// The index belongs to the plan current at this moment. Code that goes on to read the extension
// must hold one snapshot for both steps, as `SIPProcessExtension` does.
int32_t FindUser(std::string_view User, bool Any) { return FindUserIn(*SIPRules.Get(), User, Any); }

bool SIPProcessExtension(TSIPInfo& Info, int32_t Flags, std::string_view Value, void* DataP, int32_t StartIndex,
                         rtl::TDateTime Offset) {
  // One snapshot of the dial plan for the look-up and the extension read.
  const std::shared_ptr<const TSIPRulesData> Plan = SIPRules.Get();
  int32_t Index = FindUserIn(*Plan, Value, true);
  // Members reach here with the server's domain added; an extension number
  // is the local part of such an address.
  if (const std::size_t At = Value.rfind('@');
      Index < 0 && At != std::string_view::npos && DomainUnit::IsLocalDomain(Value.substr(At + 1)))
    Index = FindUserIn(*Plan, Value.substr(0, At), true);
  if (Index < 0) return false;
  // A reference into the snapshot, valid because Plan keeps it alive during the nested call.
  const TSIPNumber& N = Plan->Extensions[static_cast<std::size_t>(Index)];
  const std::string NewValue = N.Type_ == sntGroup ? N.Members : N.Email;
  if (NewValue.empty()) return false;
  return SIPProcessTarget(Info, Flags, NewValue, "", DataP, StartIndex, Offset);
}

// Works in two stages: unless `sptFinal` is set, the value is first expanded into "|" lists, then
// each item is merged into the call's targets and Info's. Nested calls complete both stages for
// their own items before the outer call begins its second.
bool SIPProcessTarget(TSIPInfo& Info, int32_t Flags, std::string_view ValueIn, std::string_view RouteIn,
                      void* DataP, int32_t StartIndex, rtl::TDateTime Offset) {
  bool Result = true;
  std::string Value(ValueIn), Route(RouteIn);
  TSIPCallsObject* Calls = SIPCalls.load();
  const std::string CallID = SIPGetHeader(Info.Data, "Call-ID: ", true, false);
  // Depth 0 marks the outermost call, the only one that may refill the budget; a refill deeper
  // down would undo the bound.
  if (Info.Recursive == 0) ExpansionBudget = SIPMaxExpansions;
  // The outermost call runs at depth 1, so 31 levels are resolved and the 32nd returns at once. It
  // must take back its own increment, as it never reaches the one at the end.
  if (++Info.Recursive >= SIPMaxRecursion) {
    --Info.Recursive;
    return true;
  }
  try {
    if (!(Flags & sptFinal)) {
      if (Value.find('[') != std::string::npos)
        Value = TSIPRulesObject::ExpandExtensionGroups(*SIPRules.Get(), Value, 0, 0, false);
      const std::vector<std::string> Members = ExpandMembers(Value);
      // Nothing but empty items and empty groups: nothing to resolve (the
      // text itself is no address).
      if (Members.empty()) Value.clear(), Route.clear();
      if (!Members.empty()) {
        std::string NewValue, NewRoute;
        for (const std::string& M : Members)
          Result = ExpandMember(Info, Flags, M, DataP, StartIndex, Offset, NewValue, NewRoute) && Result;
        // From here on the lists hold finished targets, in place of the text and route passed in.
        Value = NewValue;
        Route = NewRoute;
      }
    }
    const std::vector<std::string> Items = SplitKeepEmpty(Value, '|');
    const std::vector<std::string> Routes = SplitKeepEmpty(Route, '|');
    // The call is used under the table's lock while its targets change.
    std::unique_ptr<rtl::TCriticalSectionScope> Guard;
    // The lock is taken after the expansion, so nested calls take and release it on their own.
    TSIPCall* Call = nullptr;
    if (Calls) {
      Guard = std::make_unique<rtl::TCriticalSectionScope>(Calls->CS);
      Call = Calls->FindCall(CallID);
    }
    // An answered call takes no new targets, unless the server itself
    // answered it (no callee route: a transfer the dial plan routes on).
    if (!(Call && Call->Status == scsAnswered && !Call->Callee.Route.empty())) {
      for (std::size_t I = 0; I < Items.size(); ++I) {
        const std::string& Target = Items[I];
        if (Target.empty()) continue;
        const std::string TargetRoute = I < Routes.size() ? Routes[I] : std::string();
        TSIPCallTarget* CallTarget = nullptr;
        if (Call) {
          std::string Contact = Target;
          // The same prefix rule as in `SIPAddTarget`, so that one contact has the same text in
          // the call's list and in Info's.
          if (!SIPIsProtocolURI(Contact)) Contact = (Info.SIP.empty() ? std::string("sip:") : Info.SIP) + Contact;
          int32_t K = SIPFindTarget(Contact, Call->Targets);
          if (K < 0) {
            TSIPCallTarget New;
            New.Contact = Contact;
            New.Route = TargetRoute;
            New.Ignore = (Flags & sptIgnoreNew) != 0;
            // With this flag DataP must point to a trunk or be null, as it is cast unchecked.
            if (Flags & sptTrunkFromData) New.Gateway = static_cast<SIPGatewayUnit::TSIPGateway*>(DataP);
            Call->Targets.push_back(New);
            K = static_cast<int32_t>(Call->Targets.size() - 1);
          }
          // Taken after the possible `push_back`, which can move the elements and would leave an
          // earlier pointer dangling.
          CallTarget = &Call->Targets[static_cast<std::size_t>(K)];
          if (!(Flags & sptKeepRounds)) CallTarget->Rounds = Call->TargetRounds;
          // A fork that failed for good is not offered again: 486 is skipped, while 495, the
          // server's own cancel, goes on and has its status cleared unless `sptKeepStatus` is set.
          if (CallTarget->LastStatus >= 400 && CallTarget->LastStatus <= 699 &&
              CallTarget->LastStatus != SIPCancelledByServer)
            continue;
          if (!(Flags & sptKeepStatus)) CallTarget->LastStatus = 0;
        }
        const int32_t J = SIPAddTarget(Info, Target, TargetRoute);
        // Info's entry becomes a copy of the call's record, with its trunk, `Ignore` and counters.
        // Later changes to one do not show in the other.
        if (CallTarget) Info.Targets[static_cast<std::size_t>(J)] = *CallTarget;
      }
    }
  } catch (const std::exception&) {
  }
  // Reached after a caught exception too, so the depth stays balanced; targets added before the
  // exception remain.
  --Info.Recursive;
  return Result;
}

namespace {

/// host[:port] and transport of a contact or route.
void TargetDestination(std::string_view URI, std::string& Host, std::string& Transport) {
  std::string S = SIPFilterAddress(URI, true, true, false);
  // The parameters are cut off before the "@" is looked for, so an "@" inside a parameter is not
  // taken for the end of the user part.
  const std::size_t Semi = S.find(';');
  const std::string Params = Semi == std::string::npos ? std::string() : S.substr(Semi);
  S = S.substr(0, Semi);
  if (const std::size_t At = S.rfind('@'); At != std::string::npos) S = S.substr(At + 1);
  Host = S;
  Transport = rtl::UpperCase(SIPGetHeaderItem(Params, "transport", ';'));
  if (Transport.empty()) Transport = "UDP";
}

/// The address inside angle brackets (or the value) cut before ";".
std::string BareAddress(std::string_view Value) {
  std::string S(Value);
  if (const std::size_t Open = S.find('<'); Open != std::string::npos) {
    const std::size_t Close = S.find('>', Open);
    S = S.substr(Open + 1, Close == std::string::npos ? std::string::npos : Close - Open - 1);
  }
  return S.substr(0, S.find(';'));
}

}  // namespace

// Starts from a request line and an empty header block, then adds the headers one by one. Call and
// T are only read; Host and Transport are outputs.
std::string SIPTargetRequest(int32_t Flags, std::string_view Command, std::string_view Packet, const TSIPCall& Call,
                             const TSIPCallTarget& T, std::string& Host, std::string& Transport) {
  const std::string CSeq = SIPGetHeader(Packet, "CSeq: ", true, false);
  // The new request keeps the sequence number and changes the method: "7 INVITE" leads to "7
  // CANCEL".
  const std::string Number = CSeq.substr(0, CSeq.find(' '));
  const std::string_view Source =
      (Flags & 16) && !Call.INVITERequest.empty() ? std::string_view(Call.INVITERequest) : Packet;
  // A route decides only where the packet goes; the request line still names the contact.
  TargetDestination(T.Route.empty() ? T.Contact : T.Route, Host, Transport);
  std::string Text = std::string(Command) + " " + SIPFormatURI(T.Contact, false) + " SIP/2.0\r\n\r\n";
  // Bit 4 keeps the whole header, including a tag; otherwise only the bare address is left.
  const std::string To =
      (Flags & 4) ? SIPGetHeader(Packet, "To: ", true, false) : BareAddress(SIPGetHeader(Source, "To: ", true, false));
  SIPAddHeader(Text, "To: ", To, false);
  SIPAddHeader(Text, "From: ", SIPGetHeader(Source, "From: ", true, false), false);
  SIPAddHeader(Text, "Call-ID: ", Call.CallID, false);
  SIPAddHeader(Text, "CSeq: ", Number + " " + std::string(Command), false);
  if (!(Flags & 2)) SIPAddHeader(Text, "X-Zandrel-Call-Status: ", "cancel-multi-call", false);
  SIPAddHeader(Text, "Max-Forwards: ", "20", false);
  SIPAddHeader(Text, "Content-Length: ", "0", false);
  uint16_t Port = 0;
  const std::string Address = SIPGetAddressWithoutPort(Host, Port);
  // The branch of the fork's own INVITE, so that the target matches a
  // CANCEL or ACK to it.
  const std::string Branch = SIPGetBranchID(Call.INVITERequest.empty() ? Packet : std::string_view(Call.INVITERequest),
                                            T.Contact);
  SIPAddHeader(Text, "Via: ",
               "SIP/2.0/" + Transport + " " + SIPGetHost(nullptr, Address, siphtDestination) + ":" +
                   SIPGetPort(Transport) + ";rport;branch=" + Branch,
               false);
  std::vector<std::string> Vias;
  SIPGetHeaders(Packet, "Via: ", Vias);
  if ((Flags & 32) && !Vias.empty()) SIPAddHeader(Text, "Via: ", Vias[0], false);
  if ((Flags & 64) && Vias.size() > 1) SIPAddHeader(Text, "Via: ", Vias[1], false);
  return Text;
}

void SIPSendRequestTargets(int32_t Flags, SIPServer::TSIPServer* SIP, std::string_view Command, std::string_view Packet,
                           TSIPCall* Call, int32_t Target, const std::vector<TSIPCallTarget>* Targets) {
  if (!Call) return;
  const std::vector<TSIPCallTarget>& List = Targets ? *Targets : Call->Targets;
  for (std::size_t I = 0; I < List.size(); ++I) {
    // Without bit 1, a Target of -1 matches no index and so selects the whole list.
    const bool Selected = (Flags & 1) ? static_cast<int32_t>(I) == Target : static_cast<int32_t>(I) != Target;
    if (!Selected) continue;
    const TSIPCallTarget& T = List[I];
    if (Flags & 8) {
      // A list passed in may be a copy with old states, so the status is read from the call's own
      // entry when there is one.
      const int32_t K = SIPFindTarget(T.Contact, Call->Targets);
      const TSIPCallTarget& Known = K >= 0 ? Call->Targets[static_cast<std::size_t>(K)] : T;
      if (Known.LastStatus >= 400 && Known.LastStatus <= 699) continue;
      // A member the request never went to (a round-robin member not
      // chosen for this call) has nothing to cancel.
      if (Known.Ignore) continue;
    }
    std::string Host, Transport;
    std::string Text = SIPTargetRequest(Flags, Command, Packet, *Call, T, Host, Transport);
    // A new object for each target, so that what a trunk changes in its Info does not carry over
    // to the next.
    SIPServer::TSIPServer Server;
    if (SIP) {
      Server.Info.ClientSocket = SIP->Info.ClientSocket;
      // While a request is being handled, the remote address is the caller's, taken from the call;
      // for a response it is that of the handling server object.
      if (!SIP->Info.Response) {
        uint16_t P = 0;
        Server.Info.RemoteAddress = SIPGetAddressWithoutPort(Call->CallerIPPort, P);
      } else {
        Server.Info.RemoteAddress = SIP->Info.RemoteAddress;
      }
    }
    if (T.Gateway) {
      try {
        Server.Info.Data = Text;
        T.Gateway->PostProcessRequest(Server.Info, T.Contact, Call, false);
        // Text is replaced only when the trunk step succeeds; after an exception the request goes
        // out as it was built.
        Text = Server.Info.Data;
      } catch (const std::exception&) {
      }
    }
    Server.SendPacket(Text, Host, Transport, false);
  }
}

}  // namespace SIPUnit
