// Addresses turned into the contacts a request forks to: registered phones,
// call forwarding, account groups, dial-plan extensions, foreign members,
// the nesting bound; a call's target history; the requests sent to forks.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "accounts/tests/AccountTestFixture.h"
#include "testsupport/SIPTestLocations.h"
#include "voip/SIPCalls.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

namespace voip_test {
namespace {

using namespace SIPUnit;
using accounts_test::AccountTest;

std::string Invite(const std::string& CallID = "fork-1@192.0.2.9") {
  return "INVITE sip:alice@example.com SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 192.0.2.9:5070;branch=z9hG4bKcaller1\r\n"
         "Via: SIP/2.0/UDP 192.0.2.8:5070;branch=z9hG4bKcaller0\r\n"
         "From: \"Zed\" <sip:zed@far.example>;tag=zz1\r\n"
         "To: \"Alice\" <sip:alice@example.com;user=phone>;tag=at9\r\n"
         "Call-ID: " + CallID + "\r\nCSeq: 7 INVITE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

std::vector<std::string> Contacts(const TSIPInfo& Info) {
  std::vector<std::string> R;
  for (const auto& T : Info.Targets) R.push_back(T.Contact);
  return R;
}

class SIPTargetsTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    for (const char* U : {"alice", "bob", "carol", "dave"}) Save("example.com", accounts_test::MakeUser(U));
    AccountUnit::TUserSetting G = accounts_test::MakeUser("team", "", StructureUnit::aaGroup);
    G.MailingListFile.Assign("team.txt");
    Save("example.com", G);
    std::ofstream(CommandUnit::ConfigPath + "team.txt", std::ios::binary)
        << "Bob Builder <bob@example.com>;rw\ncarol@example.com\n";
    FLocations = std::make_unique<TSIPLocationService>();
    SIPLocationService = FLocations.get();
    SIPRules.Extensions.clear();
    Info.Data = Invite();
  }
  void TearDown() override {
    SIPLocationService = nullptr;
    SIPCalls = nullptr;
    FCalls.reset();
    FLocations.reset();
    SIPRules.Extensions.clear();
    AccountTest::TearDown();
  }
  void Bind(const std::string& Email, const std::string& Contact, uint16_t Port) {
    ASSERT_TRUE(testsupport::SIPTestBind(*FLocations, Email, Contact, "192.0.2.20", Port));
  }
  bool Resolve(const std::string& Value, int32_t Flags = 0) {
    Info.Targets.clear();
    return SIPProcessTarget(Info, Flags, Value, "", nullptr, 0, 0);
  }
  TSIPInfo Info;
  std::unique_ptr<TSIPLocationService> FLocations;
  std::unique_ptr<TSIPCallsObject> FCalls;
};

TEST_F(SIPTargetsTest, RegisteredPhonesForwardingAndForeignMembers) {
  Bind("alice@example.com", "sip:alice@192.0.2.20:5061", 5061);
  Bind("alice@example.com", "sip:alice@192.0.2.20:5062", 5062);
  Bind("carol@example.com", "sip:carol@192.0.2.20:5063", 5063);
  EXPECT_TRUE(Resolve("alice"));
  EXPECT_EQ(Contacts(Info).size(), 2u);
  for (const auto& C : {"sip:alice@192.0.2.20:5061", "sip:alice@192.0.2.20:5062"})
    EXPECT_NE(std::find(Contacts(Info).begin(), Contacts(Info).end(), C), Contacts(Info).end()) << C;
  EXPECT_EQ(Info.Recursive, 0);

  // Call forwarding on the location: only the forwarding target.
  {
    rtl::TCriticalSectionScope G(FLocations->CS);
    FLocations->Find("alice@example.com")->Forwarding = "Carol@Example.com";
  }
  Resolve("alice@example.com");
  EXPECT_EQ(Contacts(Info), std::vector<std::string>{"sip:carol@192.0.2.20:5063"});

  // A member outside the server's domains is used as it stands; resolved
  // like a local one with 1024 (nothing is registered for it).
  Resolve("Zed@Far.Example");
  ASSERT_EQ(Contacts(Info), std::vector<std::string>{"sip:zed@far.example"});
  EXPECT_EQ(Info.Targets[0].Route, "");
  Resolve("zed@far.example", sptForeignAsLocal);
  EXPECT_TRUE(Info.Targets.empty());
  // Unregistered local member without extension: nothing.
  Resolve("dave");
  EXPECT_TRUE(Info.Targets.empty());
}

TEST_F(SIPTargetsTest, GroupsExtensionsAndTheNestingBound) {
  Bind("bob@example.com", "sip:bob@192.0.2.20:5064", 5064);
  Bind("carol@example.com", "sip:carol@192.0.2.20:5065", 5065);
  Resolve("[team@example.com]");
  EXPECT_EQ(Contacts(Info), (std::vector<std::string>{"sip:bob@192.0.2.20:5064", "sip:carol@192.0.2.20:5065"}));

  // Extensions: a user number, a range and a group of numbers.
  TSIPNumber User;
  User.Number = "200";
  User.Email = "bob@example.com";
  TSIPNumber Range;
  Range.Number = "300-302";
  Range.Email = "carol@example.com";
  TSIPNumber Group;
  Group.Type_ = sntGroup;
  Group.Number = "400";
  Group.Members = "200;301";
  SIPRules.Extensions = {User, Range, Group};
  EXPECT_EQ(FindUser("301", false), 1);
  EXPECT_EQ(FindUser("400", false), -1);
  EXPECT_EQ(FindUser("400", true), 2);
  EXPECT_EQ(FindUser("30", true), -1);
  Resolve("200");
  EXPECT_EQ(Contacts(Info), std::vector<std::string>{"sip:bob@192.0.2.20:5064"});
  Resolve("400");
  EXPECT_EQ(Contacts(Info), (std::vector<std::string>{"sip:bob@192.0.2.20:5064", "sip:carol@192.0.2.20:5065"}));
  Resolve("[400]");  // a dial-plan group reference
  EXPECT_EQ(Contacts(Info).size(), 2u);

  // A group that contains itself, and two phones forwarding to each other,
  // end at the nesting bound without targets.
  TSIPNumber Self;
  Self.Type_ = sntGroup;
  Self.Number = "500";
  Self.Members = "500;500";
  SIPRules.Extensions.push_back(Self);
  Resolve("500");
  EXPECT_TRUE(Info.Targets.empty());
  EXPECT_EQ(Info.Recursive, 0);
  {
    rtl::TCriticalSectionScope G(FLocations->CS);
    FLocations->Find("bob@example.com")->Forwarding = "carol";
    FLocations->Find("carol@example.com")->Forwarding = "bob";
  }
  Resolve("bob");
  EXPECT_TRUE(Info.Targets.empty());
  EXPECT_EQ(Info.Recursive, 0);
}

TEST_F(SIPTargetsTest, TheCallKeepsItsTargetHistory) {
  FCalls = std::make_unique<TSIPCallsObject>();
  SIPCalls = FCalls.get();
  FCalls->SetCall("fork-1@192.0.2.9", Info.Data, scsNone, 0, nullptr, false);
  {
    rtl::TCriticalSectionScope G(FCalls->CS);
    TSIPCall* Call = FCalls->FindCall("fork-1@192.0.2.9");
    ASSERT_NE(Call, nullptr);
    Call->TargetRounds = 3;
    TSIPCallTarget Busy, Cancelled;
    Busy.Contact = "sip:busy@192.0.2.30";
    Busy.LastStatus = 486;
    Cancelled.Contact = "sip:cancelled@192.0.2.31";
    Cancelled.LastStatus = 495;
    Call->Targets = {Busy, Cancelled};
  }
  // Final lists: the one that answered 486 is not offered again, the one
  // the server cancelled is; a new one joins the call's list.
  Info.Targets.clear();
  SIPProcessTarget(Info, sptFinal, "sip:busy@192.0.2.30|sip:cancelled@192.0.2.31|sip:new@192.0.2.32",
                   "||sip:192.0.2.1;lr", nullptr, 0, 0);
  EXPECT_EQ(Contacts(Info), (std::vector<std::string>{"sip:cancelled@192.0.2.31", "sip:new@192.0.2.32"}));
  EXPECT_EQ(Info.Targets[1].Route, "sip:192.0.2.1;lr");
  {
    rtl::TCriticalSectionScope G(FCalls->CS);
    TSIPCall* Call = FCalls->FindCall("fork-1@192.0.2.9");
    ASSERT_EQ(Call->Targets.size(), 3u);
    EXPECT_EQ(Call->Targets[1].LastStatus, 0);
    EXPECT_EQ(Call->Targets[2].Rounds, 3);
    EXPECT_EQ(Call->Targets[0].LastStatus, 486);
    // An answered call takes no new targets.
    Call->Status = scsAnswered;
  }
  Info.Targets.clear();
  SIPProcessTarget(Info, sptFinal, "sip:late@192.0.2.33", "", nullptr, 0, 0);
  EXPECT_TRUE(Info.Targets.empty());
}

TEST_F(SIPTargetsTest, RequestsToForkedTargets) {
  TSIPCall Call;
  Call.CallID = "fork-1@192.0.2.9";
  Call.INVITERequest = Invite();
  TSIPCallTarget A, B;
  A.Contact = "sip:alice@192.0.2.20:5061;transport=tcp";
  B.Contact = "sip:alice@192.0.2.21:5062";
  B.Route = "sip:192.0.2.40:5090;lr;transport=udp";
  std::string Host, Transport;
  const std::string Cancel = SIPTargetRequest(32, "CANCEL", Call.INVITERequest, Call, A, Host, Transport);
  EXPECT_EQ(Host, "192.0.2.20:5061");
  EXPECT_EQ(Transport, "TCP");
  EXPECT_EQ(Cancel.substr(0, Cancel.find("\r\n")), "CANCEL sip:alice@192.0.2.20:5061;transport=tcp SIP/2.0");
  // The To address without display name and parameters; the call-status
  // header; the caller's Via below the server's.
  EXPECT_EQ(SIPGetHeader(Cancel, "To: ", true, false), "sip:alice@example.com");
  EXPECT_EQ(SIPGetHeader(Cancel, "From: ", true, false), "\"Zed\" <sip:zed@far.example>;tag=zz1");
  EXPECT_EQ(SIPGetHeader(Cancel, "CSeq: ", true, false), "7 CANCEL");
  EXPECT_EQ(SIPGetHeader(Cancel, "X-Zandrel-Call-Status: ", true, false), "cancel-multi-call");
  std::vector<std::string> Vias;
  SIPGetHeaders(Cancel, "Via: ", Vias);
  ASSERT_EQ(Vias.size(), 2u);
  EXPECT_NE(Vias[0].find("SIP/2.0/TCP "), std::string::npos);
  // The branch of this fork's INVITE: the same as the fork got, another
  // than the other fork's.
  EXPECT_NE(Vias[0].find("branch=" + SIPGetBranchID(Call.INVITERequest, A.Contact)), std::string::npos);
  EXPECT_EQ(Vias[1], "SIP/2.0/UDP 192.0.2.9:5070;branch=z9hG4bKcaller1");

  const std::string Bye = SIPTargetRequest(2 | 4 | 64, "BYE", Call.INVITERequest, Call, B, Host, Transport);
  EXPECT_EQ(Host, "192.0.2.40:5090");
  EXPECT_EQ(Transport, "UDP");
  EXPECT_EQ(SIPGetHeader(Bye, "To: ", true, false), "\"Alice\" <sip:alice@example.com;user=phone>;tag=at9");
  EXPECT_EQ(SIPGetHeader(Bye, "X-Zandrel-Call-Status: ", true, false), "");
  Vias.clear();
  SIPGetHeaders(Bye, "Via: ", Vias);
  ASSERT_EQ(Vias.size(), 2u);
  EXPECT_EQ(Vias[1], "SIP/2.0/UDP 192.0.2.8:5070;branch=z9hG4bKcaller0");
  EXPECT_NE(SIPGetBranchID(Call.INVITERequest, A.Contact), SIPGetBranchID(Call.INVITERequest, B.Contact));
}

}  // namespace
}  // namespace voip_test
