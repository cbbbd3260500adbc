// Time conditions of dial-plan rules (days, ranges, ranges across midnight,
// whole days, daylight-saving days) and the life of temporary rules.

#include <gtest/gtest.h>

#include "platform/rtl/DateUtils.h"
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "accounts/DomainUnit.h"
#include "core/CommandUnitConfig.h"
#include "testsupport/PythonPeer.h"
#include "voip/SIPCalls.h"
#include "voip/SIPLocation.h"
#include "voip/SIPDialPlan.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

using namespace SIPUnit;

namespace {

rtl::TDateTime At(int Y, int Mo, int D, int H, int Mi, int S = 0) {
  return rtl::EncodeDate(Y, Mo, D) + rtl::EncodeTime(H, Mi, S, 0);
}

TEST(SIPDialPlanTime, DaysAndRanges) {
  // 2026-12-14 is a Monday, 2026-12-18 a Friday, 2026-12-19 a Saturday.
  struct {
    const char* Time;
    rtl::TDateTime Now;
    bool Holds;
  } Cases[] = {
      {"", At(2026, 12, 15, 3, 0), true},
      {"Mon,Fri 08:00-17:00", At(2026, 12, 14, 17, 0, 59), true},
      {"Mon,Fri 08:00-17:00", At(2026, 12, 14, 17, 1), false},
      {"Mon,Fri 08:00-17:00", At(2026, 12, 18, 8, 0), true},
      {"Mon,Fri 08:00-17:00", At(2026, 12, 18, 7, 59), false},
      {"Mon,Fri 08:00-17:00", At(2026, 12, 15, 12, 0), false},  // Tuesday
      {"monday,FRIDAY 08:00 - 17:00", At(2026, 12, 14, 9, 30), true},
      {"Mo 08:00-17:00", At(2026, 12, 14, 9, 30), false},  // too short to name a day
      {"Mon,,Fri 08:00-17:00", At(2026, 12, 18, 9, 30), true},
      // Across midnight: Friday evening and the Saturday morning after it.
      {"Fri 22:00-06:00", At(2026, 12, 18, 23, 59), true},
      {"Fri 22:00-06:00", At(2026, 12, 19, 0, 0), true},
      {"Fri 22:00-06:00", At(2026, 12, 19, 6, 0), true},
      {"Fri 22:00-06:00", At(2026, 12, 19, 6, 1), false},
      {"Fri 22:00-06:00", At(2026, 12, 18, 5, 0), false},   // Friday morning: Thursday not named
      {"Fri 22:00-06:00", At(2026, 12, 19, 22, 30), false},  // Saturday evening
      {"Sat 22:00-06:00", At(2026, 12, 20, 1, 0), true},     // Sunday morning after Saturday
      // A day without hours: the whole day.
      {"Sat", At(2026, 12, 19, 0, 0), true},
      {"Sat", At(2026, 12, 19, 13, 45), true},
      {"Sat", At(2026, 12, 19, 23, 59, 59), true},
      {"Sat", At(2026, 12, 18, 13, 45), false},
      // Unreadable parts: start 00:00, end the start.
      {"Mon xx-01:00", At(2026, 12, 14, 0, 30), true},
      {"Mon 10:00-yy", At(2026, 12, 14, 10, 0), true},
      {"Mon 10:00-yy", At(2026, 12, 14, 10, 1), false},
      {"Mon 25:00-26:00", At(2026, 12, 14, 0, 0), true},
      {"08:00-17:00", At(2026, 12, 14, 9, 0), false},  // no day named
  };
  for (const auto& C : Cases) EXPECT_EQ(SIPRuleTimeMatches(C.Time, C.Now), C.Holds) << C.Time << " at " << C.Now;
}

// The condition reads local wall-clock time: on the days the clocks change
// an evening range still holds by the clock on the wall.
TEST(SIPDialPlanTime, DaylightSavingDaysFollowTheWallClock) {
  EXPECT_TRUE(SIPRuleTimeMatches("Sun 01:00-03:30", At(2026, 3, 29, 3, 15)));   // EU spring change
  EXPECT_TRUE(SIPRuleTimeMatches("Sat 23:00-02:30", At(2026, 10, 25, 2, 15)));  // EU autumn change, the morning after
  EXPECT_FALSE(SIPRuleTimeMatches("Sat 23:00-02:30", At(2026, 10, 25, 2, 31)));
}

TEST(SIPDialPlanTemporary, RulesExpire) {
  TSIPRules Rules;
  const rtl::TDateTime Now = At(2026, 12, 18, 10, 0);
  TSIPRule R;
  R.Number = ".*";
  R.CallID = "ring-1@host";
  SIPAddTemporaryRule(Rules, R, Now);
  ASSERT_EQ(Rules.Get()->TemporaryRules.size(), 1u);
  const TSIPRule& T = Rules.Get()->TemporaryRules[0];
  EXPECT_TRUE(SIPTemporaryRuleAlive(T, Now + TemporaryRuleLifetime / 2));
  EXPECT_FALSE(SIPTemporaryRuleAlive(T, Now + TemporaryRuleLifetime));
  // A later addition drops the rule whose life has ended.
  R.CallID = "ring-2@host";
  SIPAddTemporaryRule(Rules, R, Now + 2 * TemporaryRuleLifetime);
  ASSERT_EQ(Rules.Get()->TemporaryRules.size(), 1u);
  EXPECT_EQ(Rules.Get()->TemporaryRules[0].CallID, "ring-2@host");
  R.CallID = "ring-3@host";
  SIPAddTemporaryRule(Rules, R, Now + 2 * TemporaryRuleLifetime, Now + 3);
  EXPECT_EQ(Rules.Get()->TemporaryRules.size(), 2u);
}

TEST(SIPDialPlanRules, RuleTakenOnlyWhenEveryConditionHolds) {
  TSIPInfo Info;
  Info.URIAddress = "500@example.com";
  TSIPCall Call;
  Call.CallID = "c1@host";
  const rtl::TDateTime Monday = At(2026, 12, 14, 10, 0);
  TSIPRule R;
  R.Number = "^500@";
  EXPECT_TRUE(SIPRuleApplies(R, Info, &Call, Monday));
  R.Active = false;
  EXPECT_FALSE(SIPRuleApplies(R, Info, &Call, Monday));
  R.Active = true;
  R.Number = "^501@";
  EXPECT_FALSE(SIPRuleApplies(R, Info, &Call, Monday));
  R.Number = "^500@";
  R.Time = "Tue 08:00-17:00";
  EXPECT_FALSE(SIPRuleApplies(R, Info, &Call, Monday));
  R.Time = "Mon 08:00-17:00";
  EXPECT_TRUE(SIPRuleApplies(R, Info, &Call, Monday));
  R.CallID = "other@host";
  EXPECT_FALSE(SIPRuleApplies(R, Info, &Call, Monday));
  EXPECT_FALSE(SIPRuleApplies(R, Info, nullptr, Monday));
  R.CallID = "c1@host";
  EXPECT_TRUE(SIPRuleApplies(R, Info, &Call, Monday));
  R._Expires = Monday;  // a temporary rule whose life has ended
  EXPECT_FALSE(SIPRuleApplies(R, Info, &Call, Monday));
}

// Successive calls of a round-robin rule over three members start at the
// first, second and third member and then at the first again; one target
// remains in the request.
TEST(SIPDialPlanRoundRobin, SuccessiveCallsTakeTheNextMember) {
  TSIPRoundRobin RR;
  TSIPRule Rule;
  Rule.Number = "600";
  Rule.Type_ = srdRoundRobin;
  const char* Members[] = {"sip:101@example.com", "sip:102@example.com", "sip:103@example.com"};
  std::vector<std::string> Kept;
  for (int I = 0; I < 4; ++I) {
    TSIPCall Call;
    TSIPInfo Info;
    Info.Targets.emplace_back().Contact = "sip:earlier@example.com";  // before the rule ran
    for (const char* M : Members) Info.Targets.emplace_back().Contact = M;
    EXPECT_TRUE(RR.GetNextTarget(Rule, Call, Info, 1, false));
    ASSERT_EQ(Info.Targets.size(), 2u);
    EXPECT_EQ(Info.Targets[0].Contact, "sip:earlier@example.com");
    Kept.push_back(Info.Targets[1].Contact);
    EXPECT_TRUE(Call.RoundRobin);
    EXPECT_EQ(Call.RoundRobinLastGood, Call.RoundRobinLast);
  }
  EXPECT_EQ(Kept, (std::vector<std::string>{Members[0], Members[1], Members[2], Members[0]}));
  ASSERT_EQ(RR.Items.size(), 1u);

  // No target added by the rule: nothing changes.
  TSIPCall Call;
  TSIPInfo Info;
  Info.Targets.emplace_back().Contact = "sip:earlier@example.com";
  EXPECT_FALSE(RR.GetNextTarget(Rule, Call, Info, 1, false));
  EXPECT_FALSE(Call.RoundRobin);
}

TEST(SIPDialPlanRoundRobin, FailedChoiceFallsBackToTheLastGoodOne) {
  TSIPRoundRobin RR;
  TSIPRule Rule;
  Rule.Number = "700";
  auto Fill = [](TSIPInfo& Info) {
    Info.Targets.clear();
    for (const char* M : {"sip:201@example.com", "sip:202@example.com", "sip:203@example.com"})
      Info.Targets.emplace_back().Contact = M;
  };
  TSIPCall Call;
  Call.TargetRounds = 3;
  for (const char* M : {"sip:201@example.com", "sip:202@example.com"}) Call.Targets.emplace_back().Contact = M;
  Call.RoundRobinLast = 1;  // this call moved on to the second member
  Call.RoundRobinLastGood = 0;
  Call.Targets[1].LastStatus = 486;
  Call.Targets[0].Ignore = true;
  TSIPInfo Info;
  Fill(Info);
  EXPECT_FALSE(RR.GetNextTarget(Rule, Call, Info, 0, false));
  ASSERT_EQ(Info.Targets.size(), 1u);
  EXPECT_EQ(Info.Targets[0].Contact, "sip:201@example.com");
  EXPECT_EQ(Call.Targets[0].Rounds, 3);
  EXPECT_FALSE(Call.Targets[0].Ignore);

  // The good one failed as well: one target without contact is left.
  Call.Targets[0].LastStatus = 603;
  Call.RoundRobinLast = 1;
  Fill(Info);
  RR.GetNextTarget(Rule, Call, Info, 0, false);
  ASSERT_EQ(Info.Targets.size(), 1u);
  EXPECT_EQ(Info.Targets[0].Contact, "");
}

// The rule walk: temporary rules first (bound to their call), then the
// rules from StartIndex; the first rule taken ends the walk; a timed rule
// forwards to its second target once its time in the call has passed.
class SIPDialPlanProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    SIPCalls = &Calls;
    SIPRules.Set(nullptr);
  }
  void TearDown() override {
    SIPCalls = nullptr;
    SIPRules.Set(nullptr);
  }
  static std::string Invite(const std::string& CallID) {
    return "INVITE sip:500@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.9:5062;branch=z9hG4bK" + CallID +
           "\r\nFrom: <sip:alice@example.com>;tag=a1\r\nTo: <sip:500@example.com>\r\nCall-ID: " + CallID +
           "\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@198.51.100.9:5062>\r\nContent-Length: 0\r\n\r\n";
  }
  TSIPInfo Request(const std::string& CallID) {
    TSIPInfo Info;
    Info.Data = Invite(CallID);
    Info.Command = "INVITE";
    Info.URI = "sip:500@example.com";
    Info.URIAddress = "500@example.com";
    Info.RemoteAddress = "198.51.100.9";
    Info.RemotePort = 5062;
    return Info;
  }
  static std::vector<std::string> Contacts(const TSIPInfo& Info) {
    std::vector<std::string> C;
    for (const auto& T : Info.Targets) C.push_back(T.Contact);
    return C;
  }
  TSIPCallsObject Calls{0};
};

TEST_F(SIPDialPlanProcess, FirstRuleTakenEndsTheWalk) {
  auto D = std::make_shared<TSIPRulesData>();
  TSIPRule Off;
  Off.Active = false;
  Off.Number = "^500@";
  Off.Target = "nobody@example.com";
  TSIPRule Hunt;
  Hunt.Number = "^500@";
  Hunt.Target = "101@example.com;102@example.com";
  TSIPRule Later = Hunt;
  Later.Target = "999@example.com";
  D->Rules = {Off, Hunt, Later};
  SIPRules.Set(D);
  TSIPInfo Info = Request("walk-1");
  EXPECT_TRUE(TSIPRulesObject::Process(Info, nullptr, 1, -1, 0));
  EXPECT_EQ(Contacts(Info), (std::vector<std::string>{"sip:101@example.com", "sip:102@example.com"}));
  EXPECT_EQ(Info.URIAddress, "500@example.com");  // the address before the rule comes back
  // From the third rule on.
  TSIPInfo Again = Request("walk-1");
  EXPECT_TRUE(TSIPRulesObject::Process(Again, nullptr, 0, 2, 0));
  EXPECT_EQ(Contacts(Again), (std::vector<std::string>{"sip:999@example.com"}));
  // A response is not evaluated.
  TSIPInfo Response = Request("walk-1");
  Response.Response = true;
  EXPECT_TRUE(TSIPRulesObject::Process(Response, nullptr, 0, -1, 0));
  EXPECT_TRUE(Response.Targets.empty());
}

TEST_F(SIPDialPlanProcess, TemporaryRuleOfTheCallGoesFirstWithReplaces) {
  std::string Packet = Invite("ring-9");
  Calls.ProcessCall(Packet, nullptr);
  ASSERT_NE(Calls.FindCall("ring-9"), nullptr);
  TSIPRule Fixed;
  Fixed.Number = "^500@";
  Fixed.Target = "101@example.com";
  auto D = std::make_shared<TSIPRulesData>();
  D->Rules = {Fixed};
  SIPRules.Set(D);
  TSIPRule Pickup;
  Pickup.Number = ".*";
  Pickup.Target = "bob@example.com";
  Pickup.CallID = "ring-9";
  Pickup.Replaces = "pick-1;to-tag=b1;from-tag=x2";
  SIPAddTemporaryRule(SIPRules, Pickup, rtl::Now());
  TSIPInfo Info = Request("ring-9");
  EXPECT_TRUE(TSIPRulesObject::Process(Info, nullptr, 0, -1, 0));
  EXPECT_EQ(Contacts(Info), (std::vector<std::string>{"sip:bob@example.com"}));
  EXPECT_EQ(SIPGetHeader(Info.Data, "Replaces: ", true, false), "pick-1;to-tag=b1;from-tag=x2");
  EXPECT_EQ(SIPGetHeader(Info.Data, "Require: ", true, false), "replaces");
  // Another call does not see the temporary rule.
  TSIPInfo Other = Request("other-1");
  EXPECT_TRUE(TSIPRulesObject::Process(Other, nullptr, 0, -1, 0));
  EXPECT_EQ(Contacts(Other), (std::vector<std::string>{"sip:101@example.com"}));
}

TEST_F(SIPDialPlanProcess, TimedRuleSwitchesToItsSecondTarget) {
  TSIPRule Timed;
  Timed.Number = "^500@";
  Timed.Target = "101@example.com";
  Timed.ForwardTime = 20;
  Timed._ForwardDateTime = 20 / 86400.0;
  Timed.ForwardTimeTarget = "voicemail@example.com";
  auto D = std::make_shared<TSIPRulesData>();
  D->Rules = {Timed};
  SIPRules.Set(D);
  std::string Packet = Invite("timed-1");
  Calls.ProcessCall(Packet, nullptr);
  TSIPCall* Call = Calls.FindCall("timed-1");
  ASSERT_NE(Call, nullptr);
  Call->Start = rtl::Now() - 5 / 86400.0;
  TSIPInfo Early = Request("timed-1");
  TSIPRulesObject::Process(Early, nullptr, 0, -1, 0);
  EXPECT_EQ(Contacts(Early), (std::vector<std::string>{"sip:101@example.com"}));
  Call->Start = rtl::Now() - 25 / 86400.0;
  TSIPInfo Late = Request("timed-1");
  TSIPRulesObject::Process(Late, nullptr, 0, -1, 0);
  EXPECT_EQ(Contacts(Late), (std::vector<std::string>{"sip:voicemail@example.com"}));
}

TEST_F(SIPDialPlanProcess, AnsweredCallRoutesToTheOtherLegWithoutRules) {
  TSIPRule Catch;
  Catch.Number = ".*";
  Catch.Target = "999@example.com";
  auto D = std::make_shared<TSIPRulesData>();
  D->Rules = {Catch};
  SIPRules.Set(D);
  std::string Packet = Invite("dlg-1");
  Calls.ProcessCall(Packet, nullptr);
  TSIPCall* Call = Calls.FindCall("dlg-1");
  ASSERT_NE(Call, nullptr);
  Call->Status = scsAnswered;
  Call->Caller.Contact = "<sip:alice@198.51.100.9:5062>";
  Call->Callee.Contact = "<sip:101@203.0.113.5:5070;transport=udp>";
  Call->Callee.Route = "203.0.113.5:5070";
  // A re-INVITE from the caller goes to the callee's contact.
  TSIPInfo FromCaller = Request("dlg-1");
  EXPECT_TRUE(TSIPRulesObject::Process(FromCaller, nullptr, 0, -1, 0));
  ASSERT_EQ(FromCaller.Targets.size(), 1u);
  EXPECT_EQ(FromCaller.Targets[0].Contact, "sip:101@203.0.113.5:5070;transport=udp");
  EXPECT_EQ(FromCaller.Targets[0].Route, "203.0.113.5:5070");
  // One from the callee goes to the caller's.
  TSIPInfo FromCallee = Request("dlg-1");
  SIPReplaceHeader(FromCallee.Data, "Contact: ", "<sip:101@203.0.113.5:5070;transport=udp>", true, false);
  EXPECT_TRUE(TSIPRulesObject::Process(FromCallee, nullptr, 0, -1, 0));
  ASSERT_EQ(FromCallee.Targets.size(), 1u);
  EXPECT_EQ(FromCallee.Targets[0].Contact, "sip:alice@198.51.100.9:5062");
  // The server answered the call itself (no callee route): the rules run.
  Call->Callee.Route.clear();
  TSIPInfo Own = Request("dlg-1");
  EXPECT_TRUE(TSIPRulesObject::Process(Own, nullptr, 0, -1, 0));
  EXPECT_EQ(Contacts(Own), (std::vector<std::string>{"sip:999@example.com"}));
}

TEST_F(SIPDialPlanProcess, TimedRuleWhoseTargetReachesNobodyUsesTheSecondAtOnce) {
  TSIPRule Timed;
  Timed.Number = "^500@";
  Timed.Target = ";";  // resolves to no target
  Timed.ForwardTime = 20;
  Timed._ForwardDateTime = 20 / 86400.0;
  Timed.ForwardTimeTarget = "voicemail@example.com";
  auto D = std::make_shared<TSIPRulesData>();
  D->Rules = {Timed};
  SIPRules.Set(D);
  std::string Packet = Invite("timed-2");
  Calls.ProcessCall(Packet, nullptr);
  TSIPCall* Call = Calls.FindCall("timed-2");
  ASSERT_NE(Call, nullptr);
  Call->Start = rtl::Now();
  TSIPInfo Info = Request("timed-2");
  TSIPRulesObject::Process(Info, nullptr, 0, -1, 0);
  EXPECT_EQ(Contacts(Info), (std::vector<std::string>{"sip:voicemail@example.com"}));
  EXPECT_EQ(Call->IgnoreRules, (std::vector<std::string>{"^500@"}));
}

// A forwarding code from a sender whose credentials were not checked stores
// nothing, whoever the From header names; the request is answered here.
TEST_F(SIPDialPlanProcess, CallTransferCodeStoresNothingForAnUncheckedSender) {
  TSIPRule Code;
  Code.Number = "*7";
  Code.Regex = siprStarts;
  Code.StripNumber = true;
  Code.Type_ = srdCallTransfer;
  auto D = std::make_shared<TSIPRulesData>();
  D->Rules = {Code};
  SIPRules.Set(D);
  SIPServer::TSIPServer Server;
  Server.Info = Request("fwd-1");
  Server.Info.URIAddress = "*7102@example.com";
  EXPECT_FALSE(TSIPRulesObject::Process(Server.Info, &Server, 1, -1, 0));
  ASSERT_EQ(SIPRules.Get()->Rules.size(), 1u);  // no personal rule added
  EXPECT_TRUE(Server.Info.Targets.empty());
  // Answered with the server's own SDP, the To header tagged.
  EXPECT_NE(Server.Info.Data.find("m=audio 8000"), std::string::npos) << Server.Info.Data;
  EXPECT_NE(SIPGetHeader(Server.Info.Data, "To: ", true, false).find(";tag="), std::string::npos);
  Server.Info = Request("fwd-2");
  Server.Info.Command = "OPTIONS";
  Server.Info.URIAddress = "*7102@example.com";
  EXPECT_FALSE(TSIPRulesObject::Process(Server.Info, &Server, 1, -1, 0));
}

// A pickup by a sender whose credentials were not checked is answered
// "404 Not Found" and leaves no temporary rule; no call: nothing happens.
TEST_F(SIPDialPlanProcess, PickupByAnUncheckedSenderIsRefused) {
  TSIPRule Code;
  Code.Number = "^\\*8";
  Code.Target = "*";
  Code.Type_ = srdCallPickup;
  auto D = std::make_shared<TSIPRulesData>();
  D->Rules = {Code};
  SIPRules.Set(D);
  std::string Ring = Invite("ringing-1");
  Calls.ProcessCall(Ring, nullptr);
  SIPServer::TSIPServer Server;
  Server.Info = Request("picker-1");
  Server.Info.URIAddress = "*8@example.com";
  EXPECT_TRUE(TSIPRulesObject::Process(Server.Info, &Server, 1, -1, 0));  // no call of the picker yet
  std::string Pick = Invite("picker-1");
  Calls.ProcessCall(Pick, nullptr);
  ASSERT_NE(Calls.FindCall("picker-1"), nullptr);
  Server.Info = Request("picker-1");
  Server.Info.URIAddress = "*8@example.com";
  EXPECT_FALSE(TSIPRulesObject::Process(Server.Info, &Server, 1, -1, 0));
  EXPECT_TRUE(SIPRules.Get()->TemporaryRules.empty());
  EXPECT_TRUE(Calls.FindCall("picker-1")->ToTag.empty());
}

// A redial code from a sender whose credentials were not checked reads no
// call log and adds no target; the request goes on.
TEST_F(SIPDialPlanProcess, RedialByAnUncheckedSenderDoesNothing) {
  TSIPRule Code;
  Code.Number = "^\\*66";
  Code.Type_ = srdRedial;
  auto D = std::make_shared<TSIPRulesData>();
  D->Rules = {Code};
  SIPRules.Set(D);
  TSIPInfo Info = Request("redial-1");
  Info.URIAddress = "*66@example.com";
  EXPECT_TRUE(TSIPRulesObject::Process(Info, nullptr, 1, -1, 0));
  EXPECT_TRUE(Info.Targets.empty());
}

// A registered, checked sender dialling the forwarding code stores the
// forwarding on the own account; dialling it with an empty target removes it.
TEST_F(SIPDialPlanProcess, CallTransferCodeStoresTheCheckedSendersForwarding) {
  namespace fs = std::filesystem;
  const std::string Root = (fs::temp_directory_path() / ("sipdialplan_" + std::to_string(::getpid()))).string();
  fs::create_directories(Root);
  CommandUnit::ConfigPath = Root + "/";
  DomainUnit::DomainList = std::make_unique<DomainUnit::TDomainList>();
  DomainUnit::DomainList->push_back(DomainUnit::MakeDomainEntry("example.com"));
  DomainUnit::LoadDomainTables();
  {
    TSIPLocationService Service;
    SIPLocationService = &Service;
    TSIPInfo Reg = Request("reg-alice");
    Reg.Command = "REGISTER";
    Reg.Data = "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.9:5062;branch=z9hG4bKr1\r\n"
               "From: <sip:alice@example.com>;tag=r1\r\nTo: <sip:alice@example.com>\r\nCall-ID: reg-alice\r\n"
               "CSeq: 1 REGISTER\r\nContact: <sip:alice@198.51.100.9:5062>\r\nExpires: 3600\r\n"
               "Content-Length: 0\r\n\r\n";
    Service.Add(Reg, "reg-alice", "alice@example.com", "alice", "example.com", nullptr, false);

    TSIPRule Code;
    Code.Number = "*7";
    Code.Regex = siprStarts;
    Code.StripNumber = true;
    Code.Type_ = srdCallTransfer;
    auto D = std::make_shared<TSIPRulesData>();
    D->Rules = {Code};
    SIPRules.Set(D);
    SIPServer::TSIPServer Server;
    // Alice's address from another source: not her phone, nothing stored.
    Server.Info = Request("fwd-spoof");
    Server.Info.RemoteAddress = "203.0.113.66";
    Server.Info.URIAddress = "*7666@example.com";
    EXPECT_FALSE(TSIPRulesObject::Process(Server.Info, &Server, 1, -1, 0));
    EXPECT_EQ(SIPRules.Get()->Rules.size(), 1u);
    Server.Info = Request("fwd-3");
    Server.Info.URIAddress = "*7102@example.com";
    EXPECT_FALSE(TSIPRulesObject::Process(Server.Info, &Server, 1, -1, 0));
    auto After = SIPRules.Get();
    ASSERT_EQ(After->Rules.size(), 2u);
    EXPECT_EQ(After->Rules[1].Owner, "alice@example.com");
    EXPECT_EQ(After->Rules[1].Number, "alice@example.com");
    EXPECT_EQ(After->Rules[1].Regex, siprEquals);
    EXPECT_NE(After->Rules[1].Target.find("102"), std::string::npos) << After->Rules[1].Target;
    EXPECT_NE(TSIPRulesObject::GetUserXML("alice@example.com").find("alice@example.com"), std::string::npos);
    SIPLocationService = nullptr;
  }
  DomainUnit::DomainList.reset();
  DomainUnit::LoadDomainTables();
  CommandUnit::ConfigPath.clear();
  fs::remove_all(Root);
}

// A checked member of a pickup group takes the call that rings at another
// member: answered "180 Ringing", and the ringing call's next evaluation
// goes to the picker with a Replaces header naming the picker's dialog.
TEST_F(SIPDialPlanProcess, PickupTakesTheCallRingingInTheGroup) {
  namespace fs = std::filesystem;
  const std::string Root = (fs::temp_directory_path() / ("sipdialpickup_" + std::to_string(::getpid()))).string();
  fs::create_directories(Root);
  CommandUnit::ConfigPath = Root + "/";
  DomainUnit::DomainList = std::make_unique<DomainUnit::TDomainList>();
  DomainUnit::DomainList->push_back(DomainUnit::MakeDomainEntry("example.com"));
  DomainUnit::LoadDomainTables();
  {
    TSIPLocationService Service;
    SIPLocationService = &Service;
    TSIPInfo Reg = Request("reg-alice");
    Reg.Command = "REGISTER";
    Reg.Data = "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.9:5062;branch=z9hG4bKr1\r\n"
               "From: <sip:alice@example.com>;tag=r1\r\nTo: <sip:alice@example.com>\r\nCall-ID: reg-alice\r\n"
               "CSeq: 1 REGISTER\r\nContact: <sip:alice@198.51.100.9:5062>\r\nExpires: 3600\r\n"
               "Content-Length: 0\r\n\r\n";
    Service.Add(Reg, "reg-alice", "alice@example.com", "alice", "example.com", nullptr, false);

    TSIPRule Code;
    Code.Number = "^\\*8";
    Code.Type_ = srdCallPickup;
    TSIPNumber Group;
    Group.Type_ = sntGroup;
    Group.Number = "300";
    Group.Members = "alice;bob";
    auto D = std::make_shared<TSIPRulesData>();
    D->Rules = {Code};
    D->Extensions = {Group};
    SIPRules.Set(D);

    std::string Ring = Invite("ring-b");
    Calls.ProcessCall(Ring, nullptr);
    TSIPCall* Ringing = Calls.FindCall("ring-b");
    ASSERT_NE(Ringing, nullptr);
    Ringing->Status = scsNoAnswer;
    Ringing->Targets.emplace_back().Contact = "sip:bob@203.0.113.5:5070";
    std::string Pick = Invite("pick-a");
    Calls.ProcessCall(Pick, nullptr);
    TSIPCall* Picker = Calls.FindCall("pick-a");
    ASSERT_NE(Picker, nullptr);

    SIPServer::TSIPServer Server;
    Server.Info = Request("pick-a");
    Server.Info.URIAddress = "*8@example.com";
    EXPECT_FALSE(TSIPRulesObject::Process(Server.Info, &Server, 1, -1, 0));
    ASSERT_FALSE(Picker->ToTag.empty());
    EXPECT_TRUE(Ringing->GroupHop);
    auto After = SIPRules.Get();
    ASSERT_EQ(After->TemporaryRules.size(), 1u);
    EXPECT_EQ(After->TemporaryRules[0].CallID, "ring-b");
    EXPECT_EQ(After->TemporaryRules[0].Replaces, "pick-a;to-tag=a1;from-tag=" + Picker->ToTag);

    TSIPInfo Next = Request("ring-b");
    EXPECT_TRUE(TSIPRulesObject::Process(Next, nullptr, 0, -1, 0));
    // The picker's address resolves to the phone it registered.
    EXPECT_EQ(Contacts(Next), (std::vector<std::string>{"sip:alice@198.51.100.9:5062"}));
    EXPECT_EQ(SIPGetHeader(Next.Data, "Replaces: ", true, false), After->TemporaryRules[0].Replaces);
    SIPLocationService = nullptr;
  }
  DomainUnit::DomainList.reset();
  DomainUnit::LoadDomainTables();
  CommandUnit::ConfigPath.clear();
  fs::remove_all(Root);
}

// An HTTP rule is called once per call with the caller's URL-encoded local
// part in place of "%%from%%", and the next matching rule still forwards.
TEST_F(SIPDialPlanProcess, HttpNotificationOncePerCallThenTheNextRule) {
  namespace fs = std::filesystem;
  const std::string Root = (fs::temp_directory_path() / ("sipdialhttp_" + std::to_string(::getpid()))).string();
  fs::create_directories(Root);
  const std::string Script = Root + "/notify_server.py", Log = Root + "/requests.log";
  std::ofstream(Script) << "import http.server, os, sys, threading\n"
                           "threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()\n"
                           "log = sys.argv[1]\n"
                           "class H(http.server.BaseHTTPRequestHandler):\n"
                           "    def do_GET(self):\n"
                           "        open(log, 'a').write(self.path + '\\n')\n"
                           "        self.send_response(200); self.send_header('Content-Length', '2'); self.end_headers()\n"
                           "        self.wfile.write(b'ok')\n"
                           "    def log_message(self, *a): pass\n"
                           "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
                           "print('PORT', s.server_address[1], flush=True)\n"
                           "s.serve_forever()\n";
  testsupport::TPythonPeer Peer(Script, {Log});
  ASSERT_TRUE(Peer.Ok());
  TSIPRule Notify;
  Notify.Number = "^500@";
  Notify.Target = "http://127.0.0.1:" + std::to_string(Peer.Port()) + "/notify?who=%%from%%&to=500";
  TSIPRule Forward;
  Forward.Number = "^500@";
  Forward.Target = "101@example.com";
  auto D = std::make_shared<TSIPRulesData>();
  D->Rules = {Notify, Forward};
  SIPRules.Set(D);
  std::string Packet = Invite("http-1");
  SIPReplaceHeader(Packet, "From: ", "\"A B\" <sip:a b+c@example.com>;tag=a1", true, false);
  Calls.ProcessCall(Packet, nullptr);
  ASSERT_NE(Calls.FindCall("http-1"), nullptr);
  for (int I = 0; I < 2; ++I) {
    TSIPInfo Info = Request("http-1");
    Info.Data = Packet;
    EXPECT_TRUE(TSIPRulesObject::Process(Info, nullptr, 0, -1, 0));
    EXPECT_EQ(Contacts(Info), (std::vector<std::string>{"sip:101@example.com"}));
  }
  EXPECT_TRUE(Calls.FindCall("http-1")->HTTPactionDone);
  Peer.Stop();
  std::ifstream In(Log);
  std::string Line, All;
  int Lines = 0;
  while (std::getline(In, Line)) {
    ++Lines;
    All = Line;
  }
  EXPECT_EQ(Lines, 1);
  EXPECT_EQ(All.rfind("/notify?who=a", 0), 0u) << All;
  EXPECT_NE(All.find("&to=500"), std::string::npos);
  EXPECT_EQ(All.find(' '), std::string::npos) << "the local part is URL-encoded";
  fs::remove_all(Root);
}

}  // namespace
