// The dial plan driven by sipp calls: a sipp UAC calls a number of the
// server, the rules of the dial plan choose the sipp UAS phones the call
// goes to (forwarding, hunting a group, round robin over successive calls,
// rules by day and timed rules, the forwarding and redial codes); a call in
// through a trunk from a sipp provider.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/AccountUnit.h"
#include "accounts/tests/AccountTestFixture.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "testsupport/RunTool.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/SippPeer.h"
#include "testsupport/UdpTestPeer.h"
#include "voip/SIPCalls.h"
#include "voip/SIPDialPlan.h"
#include "voip/SIPGatewayUnit.h"
#include "voip/SIPRules.h"
#include "voip/SIPServer.h"

namespace voip_test {
namespace {

namespace fs = std::filesystem;
using namespace SIPUnit;
using testsupport::TSIPTestHost;

const char* const Head = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="call">
)";

std::string Send(const std::string& Text) { return "<send><![CDATA[\n\n" + Text + "\n]]></send>\n"; }

std::string UacRequest(const std::string& Method, int CSeq, bool PeerTag) {
  return Method + " sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:alice@example.org>;tag=[pid]SIPpTag00[call_number]\n"
         "To: <sip:[service]@[remote_ip]:[remote_port]>" + std::string(PeerTag ? "[peer_tag_param]" : "") + "\n"
         "Call-ID: [call_id]\n"
         "CSeq: " + std::to_string(CSeq) + " " + Method + "\n"
         "Contact: <sip:alice@[local_ip]:[local_port]>\n"
         "Max-Forwards: 70\n"
         "Content-Length: 0\n";
}

std::string Answer(const std::string& Status, const std::string& CSeq = "[last_CSeq:]", bool Tag = true) {
  return "SIP/2.0 " + Status + "\n[last_Via:]\n[last_From:]\n[last_To:]" +
         (Tag ? ";tag=[pid]SIPpTag01[call_number]" : "") + "\n[last_Call-ID:]\n" + CSeq +
         "\nContact: <sip:phone@127.0.0.1:[local_port]>\nContent-Length: 0\n";
}

/// The caller: INVITE, answered, ACK, BYE.
std::string UacAnswered() {
  return Head + Send(UacRequest("INVITE", 1, false)) + "<recv response=\"100\" optional=\"true\"/>\n" +
         "<recv response=\"180\" optional=\"true\"/>\n<recv response=\"200\" rrs=\"true\"/>\n" +
         Send(UacRequest("ACK", 1, true)) + "<pause milliseconds=\"50\"/>\n" + Send(UacRequest("BYE", 2, true)) +
         "<recv response=\"200\"/>\n</scenario>\n";
}

/// A phone that answers (after PauseMS) and waits for the BYE.
std::string UasAnswers(int PauseMS = 0) {
  std::string S = Head + std::string("<recv request=\"INVITE\"/>\n") + Send(Answer("180 Ringing"));
  if (PauseMS) S += "<pause milliseconds=\"" + std::to_string(PauseMS) + "\"/>\n";
  return S + Send(Answer("200 OK")) + "<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n" +
         Send(Answer("200 OK", "[last_CSeq:]", false)) + "</scenario>\n";
}

/// A phone that rings and is cancelled by the server: 200, 487, ACK.
std::string UasCancelled() {
  return Head + std::string("<recv request=\"INVITE\"/>\n") + Send(Answer("180 Ringing")) +
         "<recv request=\"CANCEL\"/>\n" + Send(Answer("200 OK", "[last_CSeq:]", false)) +
         Send(Answer("487 Request Terminated", "CSeq: 1 INVITE")) + "<recv request=\"ACK\"/>\n</scenario>\n";
}

/// Binds a phone at 127.0.0.1:Port over UDP to Email (a user of the
/// server's loop-back host domain) through the registrar.
void AddPhoneAs(TSIPLocationService& L, const std::string& User, uint16_t Port) {
  rtl::TCriticalSectionScope G(L.CS);
  const std::string P = std::to_string(Port), Email = User + "@127.0.0.1";
  TSIPInfo Info;
  Info.Data = "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + P + ";branch=z9hG4bKreg" + P +
              "\r\nFrom: <sip:" + Email + ">;tag=r" + P + "\r\nTo: <sip:" + Email + ">\r\nCall-ID: reg-" + P +
              "\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + User + "@127.0.0.1:" + P +
              ">\r\nExpires: 300\r\nContent-Length: 0\r\n\r\n";
  Info.Command = "REGISTER";
  Info.RemoteAddress = "127.0.0.1";
  Info.RemotePort = Port;
  Info.Transport = "UDP";
  L.Add(Info, "reg-" + P, Email, User, "127.0.0.1", nullptr, false);
}

struct TPeer {
  int Code = -1;
  std::string Output;
  uint16_t Port = 0;
};

class SIPDialPlanPeers : public ::testing::Test {
 public:
  void SetUp() override {
    if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    FFolder = (fs::temp_directory_path() /
               ("sipplan-peers-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
    FHost = std::make_unique<TSIPTestHost>(FFolder + "/host");
    ASSERT_TRUE(FHost->Ok());
    auto& M = StructureUnit::MailServer;
    M.SIPCalls = true;
    M.SIPCallsFile.Assign(FFolder + "/calls.log");
    M.SIPRTPDisableProxy = true;
    SIPRules.Set(nullptr);
    SIPRoundRobin.Items.clear();
    // A stored forwarding writes the dial-plan file: into this test's folder.
    FConfigPath = CommandUnit::ConfigPath;
    CommandUnit::ConfigPath = FFolder + "/";
  }
  void TearDown() override {
    JoinAll();
    SIPRules.Set(nullptr);
    if (!FFolder.empty()) CommandUnit::ConfigPath = FConfigPath;
    FHost.reset();
    if (!FFolder.empty()) fs::remove_all(FFolder);
  }
  void SetRules(std::vector<TSIPRule> Rules) {
    auto D = std::make_shared<TSIPRulesData>();
    D->Rules = std::move(Rules);
    SIPRules.Set(D);
  }
  std::string Write(const std::string& Name, const std::string& Text) {
    const std::string Path = FFolder + "/" + Name;
    std::ofstream(Path, std::ios::binary) << Text;
    return Path;
  }
  /// Starts a sipp UAS phone of User@127.0.0.1 that takes Calls calls.
  void StartPhone(const std::string& User, const std::string& Scenario, TPeer& Peer, int Calls = 1) {
    const std::string File = Write(User + ".xml", Scenario);
    Peer.Port = testsupport::StartSipp(FThreads,
                                       {"-sf", File, "-i", "127.0.0.1", "-m", std::to_string(Calls), "-timeout", "8s",
                                        "-timeout_error", "-nostdin"},
                                       Peer.Code, Peer.Output);
    EXPECT_NE(Peer.Port, 0);
    AddPhoneAs(FHost->Locations(), User, Peer.Port);
  }
  /// Runs the sipp UAC calling Number at the server, to its end.
  void Call(const std::string& Number, TPeer& Peer) {
    const std::string File = Write("uac.xml", UacAnswered());
    Peer.Port = 0;  // (a free one, chosen by the run)
    Peer.Code = testsupport::RunSipp({"127.0.0.1:" + std::to_string(FHost->Port()), "-sf", File, "-s", Number, "-i",
                                      "127.0.0.1", "-m", "1", "-timeout", "8s", "-timeout_error", "-nostdin"},
                                     &Peer.Output, Peer.Port);
  }
  void JoinAll() {
    for (auto& T : FThreads) T.join();
    FThreads.clear();
  }
  std::string Diagnostics(const std::vector<const TPeer*>& Peers) {
    std::string S;
    for (const TPeer* P : Peers) S += "PEER " + std::to_string(P->Port) + ":\n" + P->Output.substr(0, 3000) + "\n";
    return S + "HOST:\n" + FHost->Log().substr(0, 12000);
  }
  std::string FFolder, FConfigPath;
  std::unique_ptr<TSIPTestHost> FHost;
  std::vector<std::thread> FThreads;
};

/// The address of a phone: User at its own port of 127.0.0.1.
std::string At(const std::string& User, const TPeer& Phone) {
  return User + "@127.0.0.1:" + std::to_string(Phone.Port);
}

TSIPRule Rule(const std::string& Number, const std::string& Target, TSIPRuleType Type = srdSimultaneous) {
  TSIPRule R;
  R.Number = Number;
  R.Target = Target;
  R.Type_ = Type;
  return R;
}

// A number nobody registered is forwarded by its rule to bob's phone; the
// first rule that applies ends the walk, an inactive one is passed over.
TEST_F(SIPDialPlanPeers, ForwardingRuleTakesTheCallToItsTarget) {
  TSIPRule Off = Rule("^500@", "nobody@127.0.0.1");
  Off.Active = false;
  TPeer Bob, Uac;
  StartPhone("bob", UasAnswers(), Bob);
  SetRules({Off, Rule("^500@", At("bob", Bob)), Rule("^500@", "carol@127.0.0.1:9")});
  Call("500", Uac);
  JoinAll();
  EXPECT_EQ(Uac.Code, 0) << Diagnostics({&Uac, &Bob});
  EXPECT_EQ(Bob.Code, 0) << Diagnostics({&Uac, &Bob});
  const std::string Log = FHost->Log();
  EXPECT_EQ(TSIPTestHost::Occurrences(Log, "\r\nINVITE sip:" + At("bob", Bob) + " SIP/2.0"), 1) << Log;
  EXPECT_EQ(Log.find("nobody@"), std::string::npos);
  EXPECT_EQ(Log.find("carol@"), std::string::npos);
}

// Without a rule the number reaches nobody.
TEST_F(SIPDialPlanPeers, NumberWithoutRuleIsNotFound) {
  TPeer Bob, Uac;
  AddPhoneAs(FHost->Locations(), "bob", testsupport::FreeUdpTcpPort());
  const std::string File = Write("uac404.xml", Head + Send(UacRequest("INVITE", 1, false)) +
                                                   "<recv response=\"100\" optional=\"true\"/>\n"
                                                   "<recv response=\"404\"/>\n" +
                                                   Send(UacRequest("ACK", 1, true)) + "</scenario>\n");
  Uac.Code = testsupport::RunSipp({"127.0.0.1:" + std::to_string(FHost->Port()), "-sf", File, "-s", "500", "-i",
                                   "127.0.0.1", "-m", "1", "-timeout", "8s", "-timeout_error", "-nostdin"},
                                  &Uac.Output, Uac.Port);
  EXPECT_EQ(Uac.Code, 0) << Diagnostics({&Uac});
}

// Hunting a group: both members ring at once, the first to answer takes
// the call and the other is cancelled.
TEST_F(SIPDialPlanPeers, HuntGroupRingsEveryMemberAndCancelsTheLoser) {
  TPeer Bob, Carol, Uac;
  StartPhone("bob", UasAnswers(300), Bob);
  StartPhone("carol", UasCancelled(), Carol);
  SetRules({Rule("^600@", At("bob", Bob) + ";" + At("carol", Carol))});
  Call("600", Uac);
  JoinAll();
  EXPECT_EQ(Uac.Code, 0) << Diagnostics({&Uac, &Bob, &Carol});
  EXPECT_EQ(Bob.Code, 0) << Diagnostics({&Uac, &Bob, &Carol});
  EXPECT_EQ(Carol.Code, 0) << Diagnostics({&Uac, &Bob, &Carol});
  EXPECT_EQ(TSIPTestHost::Occurrences(FHost->Log(), "\r\nCANCEL sip:" + At("carol", Carol)), 1);
}

// Round robin: successive calls to the number go to the next member, one
// member per call.
TEST_F(SIPDialPlanPeers, RoundRobinGivesSuccessiveCallsToTheNextMember) {
  TPeer Bob, Carol;
  StartPhone("bob", UasAnswers(), Bob, 2);
  StartPhone("carol", UasAnswers(), Carol, 1);
  SetRules({Rule("^700@", At("bob", Bob) + ";" + At("carol", Carol), srdRoundRobin)});
  for (int I = 0; I < 3; ++I) {
    TPeer Uac;
    Call("700", Uac);
    EXPECT_EQ(Uac.Code, 0) << I << Diagnostics({&Uac, &Bob, &Carol});
  }
  JoinAll();
  EXPECT_EQ(Bob.Code, 0) << Diagnostics({&Bob, &Carol});
  EXPECT_EQ(Carol.Code, 0) << Diagnostics({&Bob, &Carol});
  // Each call went to its one member alone: no fork to cancel.
  const std::string Log = FHost->Log();
  EXPECT_EQ(TSIPTestHost::Occurrences(Log, "\r\nINVITE sip:bob@"), 2) << Log;
  EXPECT_EQ(TSIPTestHost::Occurrences(Log, "\r\nINVITE sip:carol@"), 1) << Log;
  EXPECT_EQ(Log.find("\r\nCANCEL sip:"), std::string::npos) << Log;
}

/// Today's and the following days' names as the rules' time field writes them.
std::string DayName(int After) {
  static const char* const Names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return Names[(rtl::DayOfWeek(rtl::Now()) - 1 + After) % 7];
}

// Rules with a time condition: the one for another day is passed over, the
// one for today (and tomorrow, so that midnight during the call changes
// nothing) takes the call.
TEST_F(SIPDialPlanPeers, RuleOfTheDayTakesTheCall) {
  TPeer Bob, Uac;
  StartPhone("bob", UasAnswers(), Bob);
  TSIPRule Other = Rule("^510@", "nobody@127.0.0.1:9");
  Other.Time = DayName(3);
  TSIPRule Today = Rule("^510@", At("bob", Bob));
  Today.Time = DayName(0) + "," + DayName(1);
  SetRules({Other, Today});
  Call("510", Uac);
  JoinAll();
  EXPECT_EQ(Uac.Code, 0) << Diagnostics({&Uac, &Bob});
  EXPECT_EQ(Bob.Code, 0) << Diagnostics({&Uac, &Bob});
  EXPECT_EQ(FHost->Log().find("nobody@"), std::string::npos);
}

// A timed rule: before its time the call goes to the first target; once
// the time in the call has passed (here: no time at all), to the second
// target alone.
TEST_F(SIPDialPlanPeers, TimedRuleChoosesByTheTimeInTheCall) {
  TPeer Bob, Carol;
  StartPhone("bob", UasAnswers(), Bob);
  StartPhone("carol", UasAnswers(), Carol);
  TSIPRule Timed = Rule("^520@", At("bob", Bob));
  Timed.ForwardTime = 20;
  Timed._ForwardDateTime = 20 / 86400.0;
  Timed.ForwardTimeTarget = At("carol", Carol);
  TSIPRule Passed = Timed;
  Passed.Number = "^521@";
  Passed.ForwardTime = 0;
  Passed._ForwardDateTime = 0;
  SetRules({Timed, Passed});
  TPeer First, Second;
  Call("520", First);
  EXPECT_EQ(First.Code, 0) << Diagnostics({&First, &Bob, &Carol});
  Call("521", Second);
  EXPECT_EQ(Second.Code, 0) << Diagnostics({&Second, &Bob, &Carol});
  JoinAll();
  EXPECT_EQ(Bob.Code, 0) << Diagnostics({&Bob, &Carol});
  EXPECT_EQ(Carol.Code, 0) << Diagnostics({&Bob, &Carol});
  const std::string Log = FHost->Log();
  EXPECT_EQ(TSIPTestHost::Occurrences(Log, "\r\nINVITE sip:bob@"), 1) << Log;
  EXPECT_EQ(TSIPTestHost::Occurrences(Log, "\r\nINVITE sip:carol@"), 1) << Log;
}

// The forwarding code dialled from alice's own phone (a binding made with
// credentials, from the same source) stores a forwarding on her account;
// the server answers the code call itself.
TEST_F(SIPDialPlanPeers, CallTransferCodeFromTheOwnPhoneStoresTheForwarding) {
  TSIPRule Code = Rule("*7", "");
  Code.Regex = siprStarts;
  Code.StripNumber = true;
  Code.Type_ = srdCallTransfer;
  SetRules({Code});
  TPeer Uac;
  Uac.Port = testsupport::FreeUdpTcpPort();
  {
    TSIPLocationService& L = FHost->Locations();
    rtl::TCriticalSectionScope G(L.CS);
    const std::string P = std::to_string(Uac.Port);
    TSIPInfo Info;
    Info.Data = "REGISTER sip:example.org SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + P + ";branch=z9hG4bKreg" + P +
                "\r\nFrom: <sip:alice@example.org>;tag=r" + P + "\r\nTo: <sip:alice@example.org>\r\nCall-ID: reg-" +
                P + "\r\nCSeq: 1 REGISTER\r\nContact: <sip:alice@127.0.0.1:" + P +
                ">\r\nExpires: 300\r\nContent-Length: 0\r\n\r\n";
    Info.Command = "REGISTER";
    Info.RemoteAddress = "127.0.0.1";
    Info.RemotePort = Uac.Port;
    Info.Transport = "UDP";
    L.Add(Info, "reg-" + P, "alice@example.org", "alice", "example.org", nullptr, false);
  }
  const std::string File = Write("uac-code.xml", Head + Send(UacRequest("INVITE", 1, false)) +
                                                     "<recv response=\"100\" optional=\"true\"/>\n"
                                                     "<recv response=\"180\" optional=\"true\"/>\n"
                                                     "<recv response=\"200\"/>\n" +
                                                     Send(UacRequest("ACK", 1, true)) + "</scenario>\n");
  Uac.Code = testsupport::RunSipp({"127.0.0.1:" + std::to_string(FHost->Port()), "-sf", File, "-s", "*7102",
                                   "-i", "127.0.0.1", "-m", "1", "-timeout", "8s",
                                   "-timeout_error", "-nostdin"}, &Uac.Output, Uac.Port);
  EXPECT_EQ(Uac.Code, 0) << Diagnostics({&Uac});
  const auto D = SIPRules.Get();
  ASSERT_EQ(D->Rules.size(), 2u) << Diagnostics({&Uac});
  EXPECT_EQ(D->Rules[1].Owner, "alice@example.org");
  EXPECT_EQ(D->Rules[1].Number, "alice@example.org");
  EXPECT_EQ(D->Rules[1].Target, "102@127.0.0.1");
  // The same From from a source that is not her phone: still answered,
  // nothing stored.
  TPeer Other;
  Other.Code = testsupport::RunSipp({"127.0.0.1:" + std::to_string(FHost->Port()), "-sf", File, "-s", "*7666", "-i",
                                     "127.0.0.1", "-m", "1", "-timeout", "8s", "-timeout_error", "-nostdin"},
                                    &Other.Output, Other.Port);
  EXPECT_EQ(Other.Code, 0) << Diagnostics({&Other});
  const auto After = SIPRules.Get();
  ASSERT_EQ(After->Rules.size(), 2u);
  EXPECT_EQ(After->Rules[1].Target, "102@127.0.0.1");
  EXPECT_TRUE(fs::exists(FFolder + "/siprules.dat"));
}

// Calls that need the server's accounts. A call coming in from a sipp
// provider through a registered trunk to the
// address the provider saw: it rings the trunk's target user's phone.
class SIPAccountPeers : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    AccountTest::SetUp();
    Save("example.com", accounts_test::MakeUser("alice", "wonder land"));
    auto& M = StructureUnit::MailServer;
    M.SIPRTPDisableProxy = true;
    SIPRules.Set(nullptr);
  }
};

std::string ProviderInvite(const std::string& Method, int CSeq, bool PeerTag) {
  return Method + " sip:trunkuser@198.51.100.7:5062 SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:+4930999@provider.test>;tag=[pid]P[call_number]\n"
         "To: <sip:trunkuser@provider.test>" + std::string(PeerTag ? "[peer_tag_param]" : "") + "\n"
         "Call-ID: [call_id]\n"
         "CSeq: " + std::to_string(CSeq) + " " + Method + "\n"
         "Contact: <sip:+4930999@[local_ip]:[local_port]>\n"
         "Max-Forwards: 70\n"
         "Content-Length: 0\n";
}

// The provider calls the address it saw for the trunk: the trunk's target
// user's phone rings.
TEST_F(SIPAccountPeers, CallFromTheProviderRingsTheTargetUser) {
  testsupport::TSIPTestHost Host(Root + "host");
  ASSERT_TRUE(Host.Ok());
  const uint16_t ProviderPort = testsupport::FreeUdpTcpPort();
  // alice's phone.
  TPeer Phone;
  const std::string PhoneFile = Root + "phone.xml";
  std::ofstream(PhoneFile, std::ios::binary) << UasAnswers();
  std::vector<std::thread> PhoneThreads;
  Phone.Port = testsupport::StartSipp(
      PhoneThreads, {"-sf", PhoneFile, "-i", "127.0.0.1", "-m", "1", "-timeout", "8s", "-timeout_error", "-nostdin"},
      Phone.Code, Phone.Output);
  EXPECT_NE(Phone.Port, 0);
  {
    const std::string P = std::to_string(Phone.Port);
    TSIPInfo Info;
    Info.Data = "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + P +
                ";branch=z9hG4bKa1\r\nFrom: <sip:alice@example.com>;tag=1\r\nTo: <sip:alice@example.com>\r\n"
                "Call-ID: reg-alice\r\nCSeq: 1 REGISTER\r\nContact: <sip:alice@127.0.0.1:" + P +
                ">\r\nExpires: 600\r\nContent-Length: 0\r\n\r\n";
    Info.Command = "REGISTER";
    Info.RemoteAddress = "127.0.0.1";
    Info.RemotePort = Phone.Port;
    Info.Transport = "UDP";
    rtl::TCriticalSectionScope G(Host.Locations().CS);
    Host.Locations().Add(Info, "reg-alice", "alice@example.com", "alice", "example.com", nullptr, false);
  }
  {
    auto G = std::make_unique<SIPGatewayUnit::TSIPGateway>();
    G->Struct.Active = true;
    G->Struct.Server = "provider.test";
    G->Struct.User = "trunkuser";
    G->Struct.Pass = "trunk secret";
    G->Struct.Contact = "trunkuser@127.0.0.1:" + std::to_string(Host.Port()) + ";trunkuser@198.51.100.7";
    G->Struct.Proxy = "127.0.0.1:" + std::to_string(ProviderPort);
    G->Struct.Expire = 600;
    G->Struct.TargetUsers = "alice@example.com";
    G->Registered = true;
    rtl::TCriticalSectionScope Guard(Host.Trunks().CS);
    Host.Trunks().List.push_back(std::move(G));
  }
  const std::string File = Root + "provider.xml";
  std::ofstream(File, std::ios::binary)
      << Head + Send(ProviderInvite("INVITE", 1, false)) + "<recv response=\"100\" optional=\"true\"/>\n" +
             "<recv response=\"180\" optional=\"true\"/>\n<recv response=\"200\" rrs=\"true\"/>\n" +
             Send(ProviderInvite("ACK", 1, true)) + "<pause milliseconds=\"50\"/>\n" +
             Send(ProviderInvite("BYE", 2, true)) + "<recv response=\"200\"/>\n</scenario>\n";
  TPeer Provider;
  Provider.Port = ProviderPort;
  Provider.Code = testsupport::RunSipp({"127.0.0.1:" + std::to_string(Host.Port()), "-sf", File, "-i",
                                        "127.0.0.1", "-m", "1", "-timeout", "8s",
                                        "-timeout_error", "-nostdin"}, &Provider.Output, Provider.Port);
  for (std::thread& T : PhoneThreads) T.join();
  EXPECT_EQ(Provider.Code, 0) << Provider.Output.substr(0, 3000) << Host.Log().substr(0, 12000);
  EXPECT_EQ(Phone.Code, 0) << Phone.Output.substr(0, 3000) << Host.Log().substr(0, 12000);
  EXPECT_NE(Host.Log().find("\r\nINVITE sip:alice@127.0.0.1:" + std::to_string(Phone.Port)), std::string::npos)
      << Host.Log().substr(0, 12000);
}

// The redial code from alice's own phone calls the last number of her own
// call log again.
TEST_F(SIPAccountPeers, RedialCallsTheLastNumberOfTheCallersLog) {
  testsupport::TSIPTestHost Host(Root + "host");
  ASSERT_TRUE(Host.Ok());
  TPeer Bob;
  const std::string BobFile = Root + "bob.xml";
  std::ofstream(BobFile, std::ios::binary) << UasAnswers();
  std::vector<std::thread> BobThreads;
  Bob.Port = testsupport::StartSipp(
      BobThreads, {"-sf", BobFile, "-i", "127.0.0.1", "-m", "1", "-timeout", "8s", "-timeout_error", "-nostdin"},
      Bob.Code, Bob.Output);
  EXPECT_NE(Bob.Port, 0);
  TPeer Uac;
  Uac.Port = testsupport::FreeUdpTcpPort();
  {
    const std::string P = std::to_string(Uac.Port);
    TSIPInfo Info;
    Info.Data = "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + P +
                ";branch=z9hG4bKa1\r\nFrom: <sip:alice@example.com>;tag=1\r\nTo: <sip:alice@example.com>\r\n"
                "Call-ID: reg-alice\r\nCSeq: 1 REGISTER\r\nContact: <sip:alice@127.0.0.1:" + P +
                ">\r\nExpires: 600\r\nContent-Length: 0\r\n\r\n";
    Info.Command = "REGISTER";
    Info.RemoteAddress = "127.0.0.1";
    Info.RemotePort = Uac.Port;
    Info.Transport = "UDP";
    rtl::TCriticalSectionScope G(Host.Locations().CS);
    Host.Locations().Add(Info, "reg-alice", "alice@example.com", "alice", "example.com", nullptr, false);
  }
  // Her call log: an older call, then the one to bob's phone; the redial
  // code itself is passed over.
  StructureUnit::TUserSetting U;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("alice@example.com", U, true));
  std::string Folder = AccountUnit::GetUserMailboxPath(U.MailBoxPath.View());
  ASSERT_FALSE(Folder.empty());
  if (Folder.back() != '/') Folder += '/';
  fs::create_directories(Folder + "~sip/calls");
  const std::string Bobs = "bob@127.0.0.1:" + std::to_string(Bob.Port);
  std::ofstream(Folder + "~sip/calls/" + rtl::FormatDateTime("yyyymm", rtl::Now()) + ".log", std::ios::binary)
      << "2026-01-01 10:00:00 5 alice@example.com old@127.0.0.1:9 200 ANSWERED OUT 127.0.0.1:1 x\r\n"
      << "2026-01-01 10:05:00 5 alice@example.com " << Bobs << " 200 ANSWERED OUT 127.0.0.1:1 x\r\n"
      << "2026-01-01 10:06:00 0 alice@example.com *66@example.com 404 FAILED OUT 127.0.0.1:1 x\r\n";
  TSIPRule Code;
  Code.Number = "^\\*66";
  Code.Type_ = srdRedial;
  auto D = std::make_shared<TSIPRulesData>();
  D->Rules = {Code};
  SIPRules.Set(D);
  const std::string File = Root + "uac.xml";
  std::string Scenario = UacAnswered();
  for (std::size_t At = Scenario.find("alice@example.org"); At != std::string::npos;
       At = Scenario.find("alice@example.org", At))
    Scenario.replace(At, 17, "alice@example.com");
  std::ofstream(File, std::ios::binary) << Scenario;
  Uac.Code = testsupport::RunSipp({"127.0.0.1:" + std::to_string(Host.Port()), "-sf", File, "-s", "*66", "-i",
                                   "127.0.0.1", "-m", "1", "-timeout", "8s",
                                   "-timeout_error", "-nostdin"}, &Uac.Output, Uac.Port);
  for (std::thread& T : BobThreads) T.join();
  SIPRules.Set(nullptr);
  EXPECT_EQ(Uac.Code, 0) << Uac.Output.substr(0, 3000) << Host.Log().substr(0, 12000);
  EXPECT_EQ(Bob.Code, 0) << Bob.Output.substr(0, 3000) << Host.Log().substr(0, 12000);
  EXPECT_EQ(Host.Log().find("old@"), std::string::npos);
}

}  // namespace
}  // namespace voip_test
