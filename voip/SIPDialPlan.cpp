#include "voip/SIPDialPlan.h"

#include <cmath>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPCalls.h"
#include "voip/SIPUnit.h"
#include "voip/VoIPPending.h"

namespace SIPUnit {

namespace {

constexpr const char* DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr int MinutesPerDay = 24 * 60;

/// Minutes since midnight of "hh:mm"; -1 when it is no valid time.
int ReadClock(std::string_view S) {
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
  if (H < 0 || M < 0 || M > 59 || H > 24 || (H == 24 && M != 0)) return -1;
  return H * 60 + M;
}

/// Whether the day list names day D (0 = Sunday).
bool NamesDay(std::string_view Days, int D) {
  std::size_t Start = 0;
  while (Start <= Days.size()) {
    std::size_t End = Days.find(',', Start);
    if (End == std::string_view::npos) End = Days.size();
    const std::string_view Item = Days.substr(Start, End - Start);
    if (Item.size() >= 3 && rtl::SameText(Item.substr(0, 3), DayNames[D])) return true;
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
  const std::string Range = Blank == std::string::npos ? std::string() : rtl::Trim(std::string_view(T).substr(Blank + 1));
  const int Today = rtl::DayOfWeek(Now) - 1;
  const int Yesterday = (Today + 6) % 7;
  int H = 0, M = 0, S = 0, MS = 0;
  rtl::DecodeTime(Now, H, M, S, MS);
  const int Minute = H * 60 + M;  // cut to the minute
  // A day without hours: the whole day.
  if (Range.empty()) return NamesDay(Days, Today);
  const std::size_t Dash = Range.find('-');
  int From = ReadClock(rtl::Trim(std::string_view(Range).substr(0, Dash)));
  if (From < 0) From = 0;
  int To = Dash == std::string::npos ? -1 : ReadClock(rtl::Trim(std::string_view(Range).substr(Dash + 1)));
  if (To < 0) To = From;
  if (From <= To) return NamesDay(Days, Today) && From <= Minute && Minute <= To;
  // Across midnight: the evening of a named day and the morning after it.
  return (NamesDay(Days, Today) && Minute >= From) || (NamesDay(Days, Yesterday) && Minute <= To);
}

bool SIPTemporaryRuleAlive(const TSIPRule& Rule, rtl::TDateTime Now) {
  return Rule._Expires <= 0 || Now < Rule._Expires;
}

void SIPAddTemporaryRule(TSIPRules& Rules, const TSIPRule& Rule, rtl::TDateTime Now, rtl::TDateTime Expires) {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "SIPUnit_3316");
  auto Data = std::make_shared<TSIPRulesData>(*Rules.Get());
  std::vector<TSIPRule> Live;
  for (TSIPRule& R : Data->TemporaryRules)
    if (SIPTemporaryRuleAlive(R, Now)) Live.push_back(std::move(R));
  TSIPRule New = Rule;
  New._Expires = Expires > 0 ? Expires : Now + TemporaryRuleLifetime;
  Live.push_back(std::move(New));
  Data->TemporaryRules = std::move(Live);
  Rules.Set(std::move(Data));
}

bool SIPRuleApplies(const TSIPRule& Rule, const TSIPInfo& Info, const TSIPCall* Call, rtl::TDateTime Now) {
  if (!Rule.Active) return false;
  if (!SIPTemporaryRuleAlive(Rule, Now)) return false;
  if (!SIPURIMatch(Info.URIAddress, Rule.Number, Rule.Regex, Rule.URINotRegistered)) return false;
  if (!Rule.CallID.empty() && (!Call || Call->CallID != Rule.CallID)) return false;
  return Rule.Time.empty() || SIPRuleTimeMatches(Rule.Time, Now);
}

std::string SIPRuleTargetText(TSIPInfo& Info, std::string_view TargetText, const TSIPRule& Rule,
                              std::string_view AddressBefore) {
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
    Result += SIPReplaceAddress(Info, std::string_view(Target).substr(Start, End - Start), Rule.Number, Rule.Regex,
                                Strip) +
              ";";
    Start = End + 1;
  }
  return Result;
}

bool TSIPRoundRobin::GetNextTarget(const TSIPRule& Rule, TSIPCall& Call, TSIPInfo& Info, int32_t TargetStart,
                                   bool Last) {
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
      if (Item->LastIndex + TargetStart >= Count()) Item->LastIndex = 0;
      Result = true;
    } catch (...) {
    }
  }
  int32_t Position = Call.RoundRobinLast + TargetStart;
  if (Position < TargetStart || Position >= Count()) {
    Position = TargetStart;
    Call.RoundRobinLast = 0;
    Call.RoundRobinOffset = rtl::Now() - Call.Start;
  }
  const int32_t Known = SIPFindTarget(Info.Targets[static_cast<std::size_t>(Position)].Contact, Call.Targets);
  if (Known >= 0) {
    TSIPCallTarget& T = Call.Targets[static_cast<std::size_t>(Known)];
    if (SIPIsStatusError(T.LastStatus)) {
      if (!Last) {
        Call.RoundRobinLast = Call.RoundRobinLastGood;
        return GetNextTarget(Rule, Call, Info, TargetStart, true) || Result;
      }
      Info.Targets.resize(static_cast<std::size_t>(TargetStart));
      Info.Targets.emplace_back();  // no contact: answered "404 Not Found"
      return Result;
    }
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
