// Server links in a distributed domain: the account's server, found by
// asking the domain's servers (a real SMTP peer), is the link's target; a
// user no server knows loses the sender's subscription.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/StructureUnit.h"
#include "messaging/IMUnit.h"
#include "messaging/tests/IMAccountsFixture.h"
#include "smtp/SMTPUnitDistributed.h"
#include "testsupport/PythonPeer.h"

using namespace IMUnit;
using StructureUnit::MailServer;

namespace {

// Adds the domain dist.test and short probe limits to the accounts fixture. The settings it
// changes here are process-wide, so a test must not run beside another that uses them.
class IMDistributedTest : public IMAccountsTest {
 protected:
  void SetUp() override {
    IMAccountsTest::SetUp();
    auto L = std::make_unique<DomainUnit::TDomainList>();
    L->push_back(DomainUnit::MakeDomainEntry("local.test"));
    L->push_back(DomainUnit::MakeDomainEntry("dist.test"));
    DomainUnit::DomainList = std::move(L);
    // The tables are loaded only after the new list is in place, because both domains must be in
    // it by then.
    DomainUnit::LoadDomainTables();
    MailServer.Name.Assign("mx.local.test");
    SMTPUnit::ProbeSettings.ReadTimeoutMs = 5000;
    SMTPUnit::ProbeSettings.ProbeTimeoutMs = 15000;
    // Called before and after each test, so that an answer kept from one test cannot decide the
    // next.
    SMTPUnit::DoneDistributedAccountCache();
  }
  void TearDown() override {
    // Links are stopped first, while the settings and folders their threads may use still exist.
    StopServerLinks();
    SMTPUnit::DoneDistributedAccountCache();
    SMTPUnit::ProbeSettings.ReadTimeoutMs = 300000;
    SMTPUnit::ProbeSettings.ProbeTimeoutMs = 600000;
    IMAccountsTest::TearDown();
  }
  // Writes the domain's settings as the raw bytes of one record. Servers is cut to the size of its
  // field if it is longer.
  void WriteDistributedDomain(const std::string& Servers) {
    StructureUnit::TDomainConfig D;
    // Clears padding as well as fields, since the whole record goes to disk byte for byte.
    std::memset(static_cast<void*>(&D), 0, sizeof D);
    D.DomainType = StructureUnit::dtDistributed;
    D.Administrator.VerifyType = StructureUnit::dvtRCPT;
    std::snprintf(D.Domainto_Long, sizeof D.Domainto_Long, "%s", Servers.c_str());
    std::filesystem::create_directories(Host->ConfigPath() + "dist.test");
    // Works on D in place, so every field must be set before this line.
    StructureUnit::CryptData(&D, sizeof D, 0);
    std::ofstream(Host->ConfigPath() + "dist.test/domain.cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(&D), sizeof D);
  }
};

TEST_F(IMDistributedTest, TheAccountsServerIsTheTargetAndAnUnknownUserLosesTheSubscription) {
  StartWith("");
  testsupport::TPythonPeer Peer(testsupport::TestSupportFolder() + "smtp_probe_peer.py",
                                {(Root / "peer.log").string(), "aiosmtpd", "--answer", "known@dist.test=250",
                                 "--answer", "gone@dist.test=550"});
  ASSERT_TRUE(Peer.Ok());
  // Must follow the start of the peer, whose entry becomes the domain's server list.
  WriteDistributedDomain(Peer.Entry());

  // Alice has both contacts in her roster.
  const std::string Alice = MailboxOf("alice@local.test");
  TRoster Roster;
  for (const char* J : {"known@dist.test", "gone@dist.test"}) {
    TRosterItem I;
    I.JID = J;
    // Both flags together make 3, the value the last loop expects for the contact that stays.
    I.SubscriptionValue = rsTo | rsFrom;
    Roster.push_back(I);
  }
  ASSERT_TRUE(SaveRoster(GetJIDPath(Alice), Roster));
  StructureUnit::TUserSetting User{};
  ASSERT_TRUE(AccountUnit::GetLocalAccount("alice@local.test", User, true));
  TIMConnection C;
  C.PUser = &User;

  std::string X = "<message from='alice@local.test/pc' to='known@dist.test'><body>hi</body></message>";
  // The recipient carries a resource here, while the peer was only told about the bare address.
  ASSERT_TRUE(AddXMLToTrustedServer(X, "known@dist.test/res", "local.test", &C));
  ASSERT_EQ(ServerNodes.size(), 1u);
  EXPECT_EQ(ServerNodes[0]->ToNode, Peer.Entry());  // the account's server, not the domain
  EXPECT_EQ(ServerNodes[0]->FromNode, "local.test");
  EXPECT_TRUE(ServerNodes[0]->Thread->Distributed);

  X = "<message from='alice@local.test/pc' to='gone@dist.test'><body>hi</body></message>";
  EXPECT_FALSE(AddXMLToTrustedServer(X, "gone@dist.test", "local.test", &C));
  // The refused user made no second link; the one node is still that of the first message.
  EXPECT_EQ(ServerNodes.size(), 1u);
  Roster.clear();
  ASSERT_TRUE(LoadRoster(GetJIDPath(Alice), Roster));
  ASSERT_EQ(Roster.size(), 2u);
  // The unknown user's item stays in the roster, which still holds two, and only its subscription
  // drops from 3 to 0.
  for (const auto& I : Roster) EXPECT_EQ(I.SubscriptionValue, I.JID == "gone@dist.test" ? 0 : 3) << I.JID;
}

}  // namespace
