/*
 * Decides where a SIP request goes by matching its address, the time and its call against the
 * rules. Process sends a request inside an answered call straight to the other leg where it can;
 * otherwise it tries the temporary rules and then the standing ones, and a rule that is taken can
 * add targets to Info or have the server answer by itself. Target handling is given the index
 * after the current rule as the place to go on from. The call record carries state between
 * evaluations of one call, such as the round-robin position, the rules to ignore and the tag of a
 * pickup. Rule sets are read as snapshots, and adding a temporary rule replaces the whole set.
 */
#include "voip/SIPDialPlan.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "core/HTTPUnit.h"
#include "core/StructureUnit.h"
#include "voip/DebugUnit.h"
#include "voip/SIPAuth.h"
#include "voip/SIPLocation.h"
#include "voip/SIPServer.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPCalls.h"
#include "voip/SIPUnit.h"

namespace SIPUnit {

namespace {

// Indexed by DayOfWeek minus 1. Only the first three letters of a day in a rule are compared,
// without regard to case, so "Monday" works like "Mon".
constexpr const char* RuleDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

/// Minutes since midnight of "hh:mm"; -1 when it is no valid time.
int ReadRuleClock(std::string_view S) {
  const std::size_t Colon = S.find(':');
  if (Colon == std::string_view::npos || Colon == 0 || Colon + 1 >= S.size()) return -1;
  auto Number = [](std::string_view T) -> int {
    if (T.empty() || T.size() > 2) return -1;
    int V = 0;
    for (char C : T) {
      if (C < '0' || C > '9') return -1;
      V = V * 10 + (C - '0');
    }
    return V;
  };
  const int H = Number(S.substr(0, Colon)), M = Number(S.substr(Colon + 1));
  // 24:00 is accepted as the end of a day and gives 1440; 24:01 is refused.
  if (H < 0 || M < 0 || M > 59 || H > 24 || (H == 24 && M != 0)) return -1;
  return H * 60 + M;
}

/// Whether the day list names day D (0 = Sunday).
bool RuleNamesDay(std::string_view Days, int D) {
  std::size_t Start = 0;
  while (Start <= Days.size()) {
    std::size_t End = Days.find(',', Start);
    if (End == std::string_view::npos) End = Days.size();
    const std::string_view Item = Days.substr(Start, End - Start);
    if (Item.size() >= 3 && rtl::SameText(Item.substr(0, 3), RuleDayNames[D])) return true;
    Start = End + 1;
  }
  return false;
}

}  // namespace

bool SIPRuleTimeMatches(std::string_view Time, rtl::TDateTime Now) {
  const std::string T = rtl::Trim(Time);
  if (T.empty()) return true;
  if (!std::isfinite(Now) || std::fabs(Now) > 3.0e6) return false;
  const std::size_t Blank = T.find(' ');
  const std::string_view Days = std::string_view(T).substr(0, Blank);
  const std::string Range =
      Blank == std::string::npos ? std::string() : rtl::Trim(std::string_view(T).substr(Blank + 1));
  const int Today = rtl::DayOfWeek(Now) - 1;
  // Adding 6 instead of subtracting 1 keeps the value in 0 to 6: Sunday, 0, gives 6 for Saturday.
  const int Yesterday = (Today + 6) % 7;
  int H = 0, M = 0, S = 0, MS = 0;
  rtl::DecodeTime(Now, H, M, S, MS);
  const int Minute = H * 60 + M;  // cut to the minute
  // A day without hours: the whole day.
  if (Range.empty()) return RuleNamesDay(Days, Today);
  const std::size_t Dash = Range.find('-');
  int From = ReadRuleClock(rtl::Trim(std::string_view(Range).substr(0, Dash)));
  if (From < 0) From = 0;
  int To = Dash == std::string::npos ? -1 : ReadRuleClock(rtl::Trim(std::string_view(Range).substr(Dash + 1)));
  // Without a readable end the range is one minute long: "Mon 09:30" matches from 09:30:00 to
  // 09:30:59 only.
  if (To < 0) To = From;
  // Both ends are included and seconds do not count: "Mon 09:00-17:00" is 540 to 1020 and still
  // matches at 17:00:59.
  if (From <= To) return RuleNamesDay(Days, Today) && From <= Minute && Minute <= To;
  // Across midnight: the evening of a named day and the morning after it.
  return (RuleNamesDay(Days, Today) && Minute >= From) || (RuleNamesDay(Days, Yesterday) && Minute <= To);
}

bool SIPTemporaryRuleAlive(const TSIPRule& Rule, rtl::TDateTime Now) {
  // A rule without an expiry time lives on; any other is dead from the very moment of _Expires.
  return Rule._Expires <= 0 || Now < Rule._Expires;
}

void SIPAddTemporaryRule(TSIPRules& Rules, const TSIPRule& Rule, rtl::TDateTime Now, rtl::TDateTime Expires) {
  // The lock keeps two additions from starting out from the same set, where the later Set would
  // drop the rule of the earlier one. The change is made on a copy, so evaluations that hold the
  // former set can go on reading it.
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "SIPUnit_3316");
  auto Data = std::make_shared<TSIPRulesData>(*Rules.Get());
  std::vector<TSIPRule> Live;
  for (TSIPRule& R : Data->TemporaryRules)
    if (SIPTemporaryRuleAlive(R, Now)) Live.push_back(std::move(R));
  TSIPRule New = Rule;
  // An Expires of zero or less means the default lifetime, so a rule added here does not stay for
  // good.
  New._Expires = Expires > 0 ? Expires : Now + TemporaryRuleLifetime;
  Live.push_back(std::move(New));
  Data->TemporaryRules = std::move(Live);
  Rules.Set(std::move(Data));
}

bool SIPRuleApplies(const TSIPRule& Rule, const TSIPInfo& Info, const TSIPCall* Call, rtl::TDateTime Now) {
  if (!Rule.Active) return false;
  if (!SIPTemporaryRuleAlive(Rule, Now)) return false;
  if (!SIPURIMatch(Info.URIAddress, Rule.Number, Rule.Regex, Rule.URINotRegistered)) return false;
  // A rule bound to a Call-ID needs the call record: without one it does not apply, whatever the
  // address.
  if (!Rule.CallID.empty() && (!Call || Call->CallID != Rule.CallID)) return false;
  return Rule.Time.empty() || SIPRuleTimeMatches(Rule.Time, Now);
}

std::string SIPRuleTargetText(TSIPInfo& Info, std::string_view TargetText, const TSIPRule& Rule,
                              std::string_view AddressBefore) {
  // Only a prefix or suffix match can be stripped. With Strip set, an empty target is still passed
  // to SIPReplaceAddress; without it, an empty target stands for the address before the rule.
  const bool Strip = Rule.StripNumber && (Rule.Regex == siprStarts || Rule.Regex == siprEnds);
  std::string Target(TargetText);
  if (Target.empty() && !Strip) {
    if (AddressBefore.empty()) return {};
    Target = std::string(AddressBefore);
  }
  if (Target.find(';') == std::string::npos) return SIPReplaceAddress(Info, Target, Rule.Number, Rule.Regex, Strip);
  std::string Result;
  std::size_t Start = 0;
  while (Start <= Target.size()) {
    std::size_t End = Target.find(';', Start);
    if (End == std::string::npos) End = Target.size();
    // Each address of a list is rewritten by itself, so "a;b" gives the results for a and b, each
    // followed by a semicolon.
    Result += SIPReplaceAddress(Info, std::string_view(Target).substr(Start, End - Start), Rule.Number, Rule.Regex,
                                Strip) +
              ";";
    Start = End + 1;
  }
  return Result;
}

bool TSIPRoundRobin::GetNextTarget(const TSIPRule& Rule, TSIPCall& Call, TSIPInfo& Info, int32_t TargetStart,
                                   bool Last) {
  // The targets from TargetStart on are the candidates and are cut down to one; those before it
  // are left alone. The result is true when a new start position was drawn for the call, not
  // whenever a target was found.
  if (TargetStart < 0) TargetStart = 0;
  const auto Count = [&] { return static_cast<int32_t>(Info.Targets.size()); };
  if (Count() <= TargetStart) return false;
  Call.RoundRobin = true;
  bool Result = false;
  if (Call.RoundRobinLast == -1) {
    try {
      CommandUnit::TThreadLockGuard Lock(CommandUnit::tlQueue, "SIPUnit_4890");
      TSIPRoundRobinItem* Item = nullptr;
      for (TSIPRoundRobinItem& I : Items)
        if (I.Number == Rule.Number) {
          Item = &I;
          break;
        }
      if (!Item) Item = &Items.emplace_back(TSIPRoundRobinItem{Rule.Number, 0});
      Call.RoundRobinLast = Item->LastIndex;
      ++Item->LastIndex;
      // The shared position moves on for the next call and wraps: with TargetStart 0 and three
      // targets, successive calls start at 0, 1, 2 and 0 again.
      if (Item->LastIndex + TargetStart >= Count()) Item->LastIndex = 0;
      Result = true;
    } catch (...) {
    }
  }
  int32_t Position = Call.RoundRobinLast + TargetStart;
  // Past the last target the choice starts over at the first: with three targets and TargetStart
  // 0, a RoundRobinLast of 3 becomes 0. The offset is set to the call's present age, so the
  // forward time of that target counts from now.
  if (Position < TargetStart || Position >= Count()) {
    Position = TargetStart;
    Call.RoundRobinLast = 0;
    Call.RoundRobinOffset = rtl::Now() - Call.Start;
  }
  const int32_t Known = SIPFindTarget(Info.Targets[static_cast<std::size_t>(Position)].Contact, Call.Targets);
  if (Known >= 0) {
    TSIPCallTarget& T = Call.Targets[static_cast<std::size_t>(Known)];
    // The chosen target has already failed in this call. The position goes back to the last one
    // used and the choice is made once more; Last limits this to a single repeat, after which an
    // empty target replaces the candidates.
    if (SIPIsStatusError(T.LastStatus)) {
      if (!Last) {
        Call.RoundRobinLast = Call.RoundRobinLastGood;
        return GetNextTarget(Rule, Call, Info, TargetStart, true) || Result;
      }
      Info.Targets.resize(static_cast<std::size_t>(TargetStart));
      Info.Targets.emplace_back();  // no contact: answered "404 Not Found"
      return Result;
    }
    // A known target that did not fail is used again: it joins the current round and its earlier
    // answer is cleared.
    T.Rounds = Call.TargetRounds;
    T.Ignore = false;
    T.LastStatus = 0;
  }
  if (Position != TargetStart)
    Info.Targets[static_cast<std::size_t>(TargetStart)] = Info.Targets[static_cast<std::size_t>(Position)];
  Info.Targets.resize(static_cast<std::size_t>(TargetStart) + 1);
  Call.RoundRobinLastGood = Call.RoundRobinLast;
  return Result;
}

}  // namespace SIPUnit

// ---- Evaluation -----------------------------------------------------------------------

namespace SIPUnit {

namespace {

/// The state of one evaluation.
struct TDialPlanEvaluation {
  TSIPInfo& Info;
  TSIPCall* Call = nullptr;
  SIPServer::TSIPServer* Server = nullptr;
  rtl::TDateTime Now = 0, CallTime = 0;
  bool HaveTime = false;
  // The result of Process: the feature codes set it to false when the server answers by itself,
  // and target handling sets it to its own result.
  bool Outcome = true;

  void FetchTime() {
    // Read once per evaluation, so that its rules measure the call's age at the same moment.
    // Without a call both times stay 0.
    if (HaveTime || !Call) return;
    Now = rtl::Now();
    CallTime = Call->Start;
    HaveTime = true;
  }
};

bool DialPlanIsTimeIgnoreRule(const TSIPCall& Call, const TSIPRule& Rule) {
  return FindArrayItem(Call.IgnoreRules, Rule.Number) >= 0;
}
void DialPlanAddTimeIgnoreRule(TSIPCall& Call, const TSIPRule& Rule) {
  if (!DialPlanIsTimeIgnoreRule(Call, Rule)) Call.IgnoreRules.push_back(Rule.Number);
}

/// The URI of a party's contact: the text in its angle brackets (scheme,
/// port and URI parameters kept).
std::string DialPlanLegContact(const TSIPCallTarget& T) {
  const std::size_t Open = T.Contact.find('<');
  if (Open == std::string::npos) return rtl::Trim(T.Contact);
  const std::size_t Close = T.Contact.find('>', Open + 1);
  return T.Contact.substr(Open + 1, Close == std::string::npos ? std::string::npos : Close - Open - 1);
}

/// Routes a request inside an answered call to the other leg; false when
/// the rules are to be evaluated after all.
bool DialPlanRouteInDialog(TDialPlanEvaluation& E) {
  TSIPCall& Call = *E.Call;
  if (TSIPCallsObject::IsCaller(Call, E.Info)) {
    if (Call.Callee.Route.empty()) return false;  // the server itself answered
    const int32_t I = SIPAddTarget(E.Info, DialPlanLegContact(Call.Callee), Call.Callee.Route);
    E.Info.Targets[static_cast<std::size_t>(I)].Gateway = Call.Callee.Gateway;
  } else {
    const int32_t I = SIPAddTarget(E.Info, DialPlanLegContact(Call.Caller), Call.Caller.Route);
    E.Info.Targets[static_cast<std::size_t>(I)].Gateway = Call.Caller.Gateway;
  }
  return true;
}

void DialPlanNotify(TDialPlanEvaluation& E, const TSIPRule& Rule) {
  // HTTPactionDone limits the notification to one per call, however often its INVITE is evaluated.
  if (!E.Call || E.Call->HTTPactionDone || E.Info.Command != "INVITE") return;
  std::string URL = Rule.Target;
  const std::string From = SIPFilterAddress(SIPGetHeader(E.Info.Data, "From: ", true, false), true, false, true);
  const std::string Local = MimeUnit::URLEncode(MimeUnit::ExtractAlias(From));
  // The search resumes after the inserted text, so that text is not scanned again: with "bob" put
  // in at 10, it goes on at 13.
  for (std::size_t P = URL.find("%%from%%"); P != std::string::npos; P = URL.find("%%from%%", P + Local.size()))
    URL.replace(P, 8, Local);
  HTTPUnit::DownloadURLFile(URL, false, {}, {}, 0, {}, nullptr, true);
  E.Call->HTTPactionDone = true;
}

void DialPlanSimultaneous(TDialPlanEvaluation& E, const TSIPRule& Rule, int32_t I, rtl::TDateTime& Offset,
                  const std::string& Before) {
  const std::size_t TargetStart = E.Info.Targets.size();
  const bool Timed = !Rule.ForwardTimeTarget.empty();
  bool Due = false;
  if (Timed) {
    E.FetchTime();
    if (E.Call) {
      E.Call->GroupHop = true;
      // The call's age is compared without the time already used up by earlier rules. With a
      // forward time of 20 seconds and Offset 0, a call 25 seconds old is due; Offset grows to 20,
      // leaving an age of 5 seconds for what follows.
      if (E.Now - E.CallTime - Offset >= Rule._ForwardDateTime && !DialPlanIsTimeIgnoreRule(*E.Call, Rule)) {
        Due = true;
        Offset += Rule._ForwardDateTime;
      }
    }
  }
  if (!Due) {
    const std::string Targets = SIPRuleTargetText(E.Info, Rule.Target, Rule, Before);
    E.Outcome = SIPProcessTarget(E.Info, 6, Targets, {}, nullptr, I + 1, Offset);
    if (!Timed || E.Info.Targets.size() != TargetStart) return;
    Due = true;  // nobody reached: the second target at once
    // The mark keeps later evaluations of this call from taking the timed branch for a rule whose
    // forward time was not waited for.
    if (E.Call) DialPlanAddTimeIgnoreRule(*E.Call, Rule);
  }
  if (E.Call) E.Call->GroupHop = false;
  TSIPRule Plain;
  // With siprEquals, SIPRuleTargetText strips nothing: the rule's own number pattern applies to
  // its first target only.
  Plain.Regex = siprEquals;
  Plain.Number.clear();
  const std::string Second = SIPRuleTargetText(E.Info, Rule.ForwardTimeTarget, Plain, Before);
  E.Outcome = SIPProcessTarget(E.Info, 6, Second, {}, nullptr, I + 1, Offset);
}

void DialPlanRoundRobin(TDialPlanEvaluation& E, const TSIPRule& Rule, int32_t I, rtl::TDateTime Offset,
                        const std::string& Before) {
  const int32_t TargetStart = static_cast<int32_t>(E.Info.Targets.size());
  const bool Timed = Rule.ForwardTime > 0;
  if (Timed) E.FetchTime();
  // The position is kept in the call record, so without one the rule adds no target.
  if (!E.Call) return;
  // RoundRobinOffset is the call's age when the present target began. With a forward time of 15
  // seconds and offset 0, a call 16 seconds old moves to the next target and sets the offset to
  // 16, so the next move is due at 31.
  if (Timed && E.Now - E.CallTime - E.Call->RoundRobinOffset >= Rule._ForwardDateTime) {
    ++E.Call->RoundRobinLast;
    E.Call->RoundRobinOffset = E.Now - E.CallTime;
  }
  const std::string Targets = SIPRuleTargetText(E.Info, Rule.Target, Rule, Before);
  E.Outcome = SIPProcessTarget(E.Info, 902, Targets, {}, nullptr, I + 1, Offset);
  SIPRoundRobin.GetNextTarget(Rule, *E.Call, E.Info, TargetStart, false);
}

/// A feature code that stores a call forwarding for the caller. The
/// forwarding is stored only for a sender whose credentials the server
/// checked, and only on that sender's own account.
void DialPlanCallTransfer(TDialPlanEvaluation& E, const TSIPRule& Rule) {
  E.Outcome = false;
  std::unique_ptr<SIPServer::TSIPServer> Own;
  SIPServer::TSIPServer* Server = E.Server;
  if (!Server) {
    Own = std::make_unique<SIPServer::TSIPServer>();
    Server = Own.get();
  }
  if (E.Info.Command != "INVITE") {
    Server->Response("200 OK", 0, "", false);
    return;
  }
  std::string Owner;
  if (TSIPLocationService* Service = SIPLocationService.load()) {
    // The location is looked at only while the service's lock is held, so the address is copied
    // out under it.
    rtl::TCriticalSectionScope Guard(Service->CS);
    TSIPLocation* Loc = nullptr;
    if (IsSIPAuthenticated(E.Info, Loc) && Loc) Owner = Loc->Email;
  }
  const bool Strip = Rule.StripNumber && (Rule.Regex == siprStarts || Rule.Regex == siprEnds);
  const std::string Target = SIPReplaceAddress(E.Info, Rule.Target, Rule.Number, Rule.Regex, Strip);
  if (!Owner.empty()) {
    TSIPRule Forward;
    Forward.Active = true;
    Forward.Type_ = srdSimultaneous;
    Forward.Regex = siprEquals;
    Forward.Number = Owner;
    Forward.Owner = Owner;
    Forward.Target = Target;
    // An empty Target removes the owner's forwarding. Number and Owner are both the sender's
    // account, so the rule covers calls to that address only.
    TSIPRulesObject::UpdateItem(SIPRules, Target.empty() ? itRemove : itAdd, Owner, &Forward);
  }
  // The server answers the call itself.
  std::string& Data = E.Info.Data;
  // Read before the header changes: the Contact is formed from it, and the tag added to it
  // afterwards identifies the server's side of the dialog.
  const std::string To = SIPGetHeader(Data, "To: ", true, false);
  SIPRemoveHeader(Data, "Contact: ", false, false);
  SIPAddHeader(Data, "Contact: ", SIPFormatURI(SIPFilterAddress(To, false, false, true), true), false);
  SIPReplaceHeader(Data, "To: ", To + ";tag=" + SIPGetTag(), true, false);
  uint16_t Port = 0;
  const std::string Sender = SIPGetAddressWithoutPort(E.Info.RemoteAddress, Port);
  const std::string Host = SIPGetHost(&E.Info, Sender, siphtDestination);
  const std::string UDPPort = SIPGetPort("");
  SIPAddHeader(Data, "Record-Route: ", "<sip:" + Host + ":" + UDPPort + ";lr>", true);
  if (Server != E.Server || &Server->Info != &E.Info) Server->Info = E.Info;
  Server->Response("180 Ringing", 0, "", false);
  const std::string SDP = TSIPSDPClass().Get_();
  std::string& D = Server->Info.Data;
  const std::size_t End = D.find("\r\n\r\n");
  // The part up to End + 2 keeps the line end of the last header; one more CR LF makes the blank
  // line before the SDP. The old body is dropped, so Content-Length must be set anew.
  D = (End == std::string::npos ? D + "\r\n" : D.substr(0, End + 2)) + "\r\n" + SDP;
  SIPReplaceHeader(D, "Content-Length: ", std::to_string(SDP.size()), true, false);
  Server->Response("200 OK", 1, "", false);
  if (E.Call) {
    E.Call->CalleeIPPort = Host + ":" + UDPPort;
    E.Call->CalleePort = static_cast<uint16_t>(rtl::StrToIntDef(UDPPort, 0));
    // An empty Route tells DialPlanRouteInDialog that there is no other leg, so later requests of
    // the caller go through the rules.
    E.Call->Callee.Route.clear();
  }
}

/// A feature code that picks up a call ringing at a member of the picker's
/// pickup group: the picker is answered "180 Ringing" and a temporary rule
/// sends the ringing call to the picker with a Replaces header.
void DialPlanCallPickup(TDialPlanEvaluation& E, const TSIPRule& Rule) {
  std::unique_ptr<SIPServer::TSIPServer> Own;
  SIPServer::TSIPServer* Server = E.Server;
  if (!Server) {
    Own = std::make_unique<SIPServer::TSIPServer>();
    Server = Own.get();
  }
  if (Server != E.Server || &Server->Info != &E.Info) Server->Info = E.Info;
  if (E.Info.Command != "INVITE") {
    E.Outcome = false;
    Server->Response("200 OK", 0, "", false);
    return;
  }
  if (!E.Call) return;
  E.Outcome = false;
  std::string PickerEmail, PickerEmails;
  bool Checked = false;
  if (TSIPLocationService* Service = SIPLocationService.load()) {
    rtl::TCriticalSectionScope Guard(Service->CS);
    TSIPLocation* Loc = nullptr;
    if (IsSIPAuthenticated(E.Info, Loc) && Loc) {
      Checked = true;
      PickerEmail = Loc->Email;
      PickerEmails = Loc->Emails;
    }
  }
  TSIPCall* Ringing = nullptr;
  if (Checked) {
    const auto Data = SIPRules.Get();
    const std::string List = TSIPRulesObject::GetExtensionList(*Data, 2);
    std::string Members;
    bool Grouped = false;
    std::size_t Start = 0;
    while (Start < List.size() && !Grouped) {
      std::size_t End = List.find("\r\n", Start);
      if (End == std::string::npos) End = List.size();
      const std::string Line = List.substr(Start, End - Start);
      Start = End + 2;
      if (!UserGroupsUnit::IsGroupName(Line)) continue;
      const std::string Expanded = TSIPRulesObject::ExpandExtensionGroups(*Data, Line, 1, 0, false);
      // The first group that matches the picker's addresses ends the search, and its expanded
      // members become the pickup group.
      if (StringUnit::CompareStringItems(Expanded, PickerEmails, ';')) {
        Members = Expanded;
        Grouped = true;
      }
    }
    // A Target of "*" also lets a checked picker without a group search, with Members empty. The
    // picker's own Call-ID is passed along to leave that call out.
    if ((Grouped || Rule.Target == "*") && SIPCalls.load())
      Ringing = SIPCalls.load()->FindMemberCall(Members, scsNoAnswer, E.Call->CallID);
  }
  if (!Ringing) {
    Server->Response("404 Not Found", 0, "", false);
    return;
  }
  // An empty ToTag marks the first evaluation of this call. When the INVITE is evaluated again, no
  // second rule is added and the answer carries the same tag.
  if (E.Call->ToTag.empty()) {
    E.Call->ToTag = SIPGetTag();
    TSIPRule Temp;
    Temp.Active = true;
    Temp.Regex = siprMatches;
    // The pattern fits any address; the Call-ID is what limits the rule to the ringing call.
    Temp.Number = ".*";
    Temp.Target = PickerEmail;
    Temp.CallID = Ringing->CallID;
    const std::string FromTag = SIPGetHeaderItem(SIPGetHeader(E.Info.Data, "From: ", true, false), "tag", ';');
    // The INVITE with this header goes to the picker, who compares to-tag with its own tag. The
    // picker made the From tag of its call, so that one becomes to-tag, and the server's tag
    // becomes from-tag.
    Temp.Replaces = E.Call->CallID + ";to-tag=" + FromTag + ";from-tag=" + E.Call->ToTag;
    SIPAddTemporaryRule(SIPRules, Temp, rtl::Now());
    Ringing->GroupHop = true;
  }
  std::string& D = Server->Info.Data;
  SIPReplaceHeader(D, "To: ", SIPGetHeader(D, "To: ", true, false) + ";tag=" + E.Call->ToTag, true, false);
  Server->Response("180 Ringing", 0, "", false);
}

/// A feature code that redials the caller's last call partner, read from
/// the caller's own call log. Only a sender whose credentials the server
/// checked has a call log read, and only that sender's own.
void DialPlanRedial(TDialPlanEvaluation& E, const TSIPRule& Rule, int32_t I) {
  try {
    std::string Sender;
    if (TSIPLocationService* Service = SIPLocationService.load()) {
      rtl::TCriticalSectionScope Guard(Service->CS);
      TSIPLocation* Loc = nullptr;
      if (IsSIPAuthenticated(E.Info, Loc) && Loc) Sender = Loc->Email;
    }
    if (Sender.empty()) return;
    auto User = std::make_unique<StructureUnit::TUserSetting>();
    if (!AccountUnit::GetLocalAccount(Sender, *User, true) || User->Attribute != StructureUnit::aaUser) return;
    std::string Folder = AccountUnit::GetUserMailboxPath(User->MailBoxPath.View());
    if (!Folder.empty() && Folder.back() != '/') Folder += '/';
    const rtl::TDateTime Now = rtl::Now();
    std::string File = Folder + "~sip/calls/" + rtl::FormatDateTime("yyyymm", Now) + ".log";
    if (!FileUnit::FileExistsUTF8(File, false))
      File = Folder + "~sip/calls/" + rtl::FormatDateTime("yyyymm", Now - 35) + ".log";
    if (!FileUnit::FileExistsUTF8(File, false)) return;
    const std::string Text = SystemUnit::LoadFileToString(File);
    // Later lines overwrite the candidate, so the last fitting entry of the log wins.
    std::string Candidate;
    std::size_t Start = 0;
    while (Start < Text.size()) {
      std::size_t End = Text.find('\n', Start);
      if (End == std::string::npos) End = Text.size();
      std::string Line = Text.substr(Start, End - Start);
      Start = End + 1;
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      std::vector<std::string> Words;
      std::size_t W = 0;
      // Each blank separates, so two in a row give an empty word and the later fields keep their
      // positions.
      while (W <= Line.size()) {
        std::size_t Blank = Line.find(' ', W);
        if (Blank == std::string::npos) Blank = Line.size();
        Words.push_back(Line.substr(W, Blank - W));
        W = Blank + 1;
      }
      const bool In = Words.size() > 7 && Words[7] == TSIPCallTypeString[sctDialIn];
      const std::size_t Index = In ? 3 : 4;
      const std::string Number = Words.size() > Index ? Words[Index] : std::string();
      // Numbers that the rule itself matches are passed over, so a call to the redial code is not
      // redialled.
      if (!Number.empty() && !SIPURIMatch(Number, Rule.Number, Rule.Regex, Rule.URINotRegistered)) Candidate = Number;
    }
    if (Candidate.empty()) return;
    const std::string Address = SIPReplaceAddress(E.Info, Candidate, "", siprEquals, false);
    SIPProcessTarget(E.Info, 6, Address, {}, nullptr, I + 1, 0);
  } catch (...) {
  }
}

/// Evaluates one rule; true when it was taken.
bool DialPlanEvaluateRule(TDialPlanEvaluation& E, const TSIPRule& Rule, int32_t I, rtl::TDateTime Offset) {
  if (!SIPRuleApplies(Rule, E.Info, E.Call, rtl::Now())) return false;
  // A web address as target is a notification and no destination: returning false lets the next
  // rules route the call.
  if (Rule.Type_ == srdSimultaneous &&
      (rtl::SameText(Rule.Target.substr(0, 7), "http://") || rtl::SameText(Rule.Target.substr(0, 8), "https://"))) {
    DialPlanNotify(E, Rule);
    return false;
  }
  // Target handling may rewrite the address; it is kept here for the log and put back afterwards,
  // so later matching sees the original one.
  const std::string Before = E.Info.URIAddress;
  switch (Rule.Type_) {
    case srdSimultaneous:
      DialPlanSimultaneous(E, Rule, I, Offset, Before);
      break;
    case srdRoundRobin:
      DialPlanRoundRobin(E, Rule, I, Offset, Before);
      break;
    case srdCallTransfer:
      DialPlanCallTransfer(E, Rule);
      break;
    case srdCallPickup:
      DialPlanCallPickup(E, Rule);
      break;
    case srdRedial:
      DialPlanRedial(E, Rule, I);
      break;
    default:
      break;
  }
  if (StructureUnit::MailServer.SIPLogging >= StructureUnit::ltExtended) {
    int H = 0, M = 0, S = 0, MS = 0;
    rtl::DecodeTime(rtl::Now(), H, M, S, MS);
    char Clock[16];
    std::snprintf(Clock, sizeof(Clock), "%02d:%02d:%02d", H, M, S);
    DebugUnit::Debug(std::string(Clock) + " DialPlan: " + Rule.Title + ", originalURI=" + Before +
                         ", targetURI=" + E.Info.URIAddress + "\r\n",
                     &SIPDebug, 2);
  }
  E.Info.URIAddress = Before;
  // The headers go only into a request that is routed on. Through them the picker's phone learns
  // which call to replace, as set in the temporary rule of DialPlanCallPickup.
  if (E.Outcome && !Rule.Replaces.empty()) {
    SIPReplaceHeader(E.Info.Data, "Replaces: ", Rule.Replaces, true, false);
    SIPReplaceHeader(E.Info.Data, "Require: ", "replaces", true, false);
  }
  return true;
}

}  // namespace

bool TSIPRulesObject::Process(TSIPInfo& Info, SIPServer::TSIPServer* Server, int32_t Flags, int32_t StartIndex,
                              double Offset) {
  if (Info.Response) return true;
  try {
    TDialPlanEvaluation E{Info};
    E.Server = Server;
    if (TSIPCallsObject* Calls = SIPCalls.load())
      E.Call = Calls->FindCall(SIPGetHeader(Info.Data, "Call-ID: ", true, false));
    if (E.Call && E.Call->Status == scsAnswered && DialPlanRouteInDialog(E)) return true;
    // Bit 1 of Flags opens a new round; GetNextTarget stamps the round number on a target it uses
    // again.
    if (E.Call && (Flags & 1)) {
      E.Call->GroupHop = false;
      ++E.Call->TargetRounds;
    }
    if (StartIndex < 0) StartIndex = 0;
    // The snapshot stays the same for the whole evaluation, even when a rule taken in it, such as
    // a call pickup, replaces the rule set.
    const auto Data = SIPRules.Get();
    bool Taken = false;
    // Temporary rules are tried only by an evaluation from the top, not by one that continues from
    // a later rule.
    if (StartIndex == 0)
      for (const TSIPRule& R : Data->TemporaryRules)
        if (DialPlanEvaluateRule(E, R, 0, 0)) {
          Taken = true;
          break;
        }
    if (!Taken)
      for (std::size_t I = static_cast<std::size_t>(StartIndex); I < Data->Rules.size(); ++I)
        if (DialPlanEvaluateRule(E, Data->Rules[I], static_cast<int32_t>(I), Offset)) break;
    if (!Taken && static_cast<std::size_t>(StartIndex) <= Data->Rules.size() && IsMeetingEnabled()) {
      TSIPRule Conference;
      CreateConferenceRule(Conference);
      DialPlanEvaluateRule(E, Conference, static_cast<int32_t>(Data->Rules.size()), 0);
    }
    return E.Outcome;
  } catch (...) {
    // An exception gives true, the same result as when no rule applies.
    return true;
  }
}

}  // namespace SIPUnit
