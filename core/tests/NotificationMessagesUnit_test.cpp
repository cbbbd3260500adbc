// Change notices to the configured peers: the line, the peer list from the
// configuration and the cluster, and the cases that send nothing. Peers are
// real UDP sockets bound on the loop-back interface.

#include "core/NotificationMessagesUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/CommandUnit.h"
#include "core/CorePending.h"
#include "core/StructureUnit.h"
#include "testsupport/UdpTestPeer.h"

using namespace NotificationMessagesUnit;
using StructureUnit::MailServer;
using StructureUnit::TMailServer;

namespace {

// Fills the global MailServer with peer addresses, sends notices and reads what arrives at each
// socket. The peer list is built from the configuration when first needed and then kept until
// DoneNotificationMessagesUnit, so a test must set its hosts before the first send.
// CreateNotificationSockets gives the number of peers in that list, which the tests use to tell
// skipped entries from unusable ones. Since the configuration, the cluster hosts and the list are
// process-wide, the fixture resets them around each test.
constexpr uint8_t stCalendar = 4;
// Prefix, account, action, type and parameter, joined by semicolons and ended by CR LF.
const std::string kLine = "GW;a@b.c;add;item;P\r\n";

using testsupport::TPeer;

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandUnit::ProcessCriticalSections(true);
    // The copy must be taken before the record is zeroed on the next line, because TearDown puts
    // it back.
    Saved = std::make_unique<TMailServer>(MailServer);
    std::memset(static_cast<void*>(&MailServer), 0, sizeof MailServer);
    CommandUnit::FMasterHost.clear();
    CommandUnit::FSlaveHosts.clear();
    // Drops peers kept from an earlier test, which would otherwise receive this test's notices.
    DoneNotificationMessagesUnit();
  }
  void TearDown() override {
    DoneNotificationMessagesUnit();
    CommandUnit::FMasterHost.clear();
    CommandUnit::FSlaveHosts.clear();
    MailServer = *Saved;
  }
  std::unique_ptr<TMailServer> Saved;
};

TEST_F(NotificationTest, EveryConfiguredPeerGetsTheLine) {
  TPeer A, B;
  ASSERT_TRUE(A.Ok() && B.Ok());
  // The blank after the first separator and the empty entry after the last are both tolerated: the
  // count below is 2.
  MailServer.NotificationHost = A.Entry() + "; " + B.Entry() + ";";
  EXPECT_TRUE(SendNotificationMessage(stCalendar, "a@b.c", naAdd, ntItem, "P"));
  EXPECT_EQ(A.Receive(), kLine);
  EXPECT_EQ(B.Receive(), kLine);
  EXPECT_EQ(CreateNotificationSockets(), 2);
  // A second notice goes to the same peers, one datagram each.
  EXPECT_TRUE(SendNotificationMessage(stCalendar, "a@b.c", naDelete, ntFolder, "Folder;ID1"));
  // The parameter comes last and is not escaped, so its own semicolon passes through.
  EXPECT_EQ(A.Receive(), "GW;a@b.c;delete;folder;Folder;ID1\r\n");
  EXPECT_EQ(B.Receive(), "GW;a@b.c;delete;folder;Folder;ID1\r\n");
  EXPECT_TRUE(A.Nothing());
}

TEST_F(NotificationTest, ActionAndTypeTexts) {
  TPeer A;
  ASSERT_TRUE(A.Ok());
  MailServer.NotificationHost = A.Entry();
  struct Case {
    // Plain bytes, so that 9 and 7 can be passed; unknown values leave their field empty but keep
    // its separators.
    uint8_t NA, NT;
    std::string Expected;
  } Cases[] = {
      {naAdd, ntFolder, "GW;a@b.c;add;folder;P\r\n"},
      {naUpdate, ntItem, "GW;a@b.c;update;item;P\r\n"},
      {naSetDefault, ntFolder, "GW;a@b.c;set-default;folder;P\r\n"},
      {9, 7, "GW;a@b.c;;;P\r\n"},  // values outside the enumerations
  };
  for (const Case& C : Cases) {
    EXPECT_TRUE(SendNotificationMessage(stCalendar, "a@b.c", C.NA, C.NT, "P"));
    EXPECT_EQ(A.Receive(), C.Expected);
  }
}

TEST_F(NotificationTest, NothingConfiguredOrNoAccountSendsNothing) {
  TPeer A;
  ASSERT_TRUE(A.Ok());
  EXPECT_FALSE(SendNotificationMessage(stCalendar, "a@b.c", naAdd, ntItem, "P"));
  EXPECT_EQ(CreateNotificationSockets(), 0);
  // Discards the list made while no host was set, so that the missing account is the only reason
  // for the next failure.
  DoneNotificationMessagesUnit();

  MailServer.NotificationHost = A.Entry();
  EXPECT_FALSE(SendNotificationMessage(stCalendar, "", naAdd, ntItem, "P"));
  EXPECT_TRUE(A.Nothing());
}

TEST_F(NotificationTest, SyncPushAddsTheLocalServer) {
  TPeer A, B, Local;
  ASSERT_TRUE(A.Ok() && B.Ok() && Local.Ok());
  MailServer.NotificationHost = A.Entry() + ";" + B.Entry();
  MailServer.SyncPushServer = true;
  MailServer.SyncPushPort = Local.Port();
  // Only the first bind address is used, with its blanks trimmed: two configured peers and one
  // local make three.
  MailServer.Config.System.BindIP = " 127.0.0.1 ;10.255.255.1";
  EXPECT_TRUE(SendNotificationMessage(stCalendar, "a@b.c", naAdd, ntItem, "P"));
  EXPECT_EQ(CreateNotificationSockets(), 3);
  EXPECT_EQ(A.Receive(), kLine);
  EXPECT_EQ(B.Receive(), kLine);
  EXPECT_EQ(Local.Receive(), kLine);
}

TEST_F(NotificationTest, SyncPushAloneUsesTheClusterHosts) {
  TPeer Cluster;
  ASSERT_TRUE(Cluster.Ok());
  MailServer.SyncPushServer = true;
  MailServer.SyncPushPort = Cluster.Port();
  MailServer.Config.System.BindIP = "10.255.255.1";  // not used: the cluster is known
  // A cluster host carries no port; SyncPushPort supplies it.
  CommandUnit::FSlaveHosts = "127.0.0.1";
  EXPECT_TRUE(SendNotificationMessage(stCalendar, "a@b.c", naAdd, ntItem, "P"));
  EXPECT_EQ(CreateNotificationSockets(), 1);  // the empty master is skipped
  EXPECT_EQ(Cluster.Receive(), kLine);
}

TEST_F(NotificationTest, UnusablePeerFailsTheSendButNotTheOthers) {
  TPeer A;
  ASSERT_TRUE(A.Ok());
  // A stands between the two odd entries, so its notice shows that sending goes on past the first.
  // All three stay in the list and are counted.
  MailServer.NotificationHost = "127.0.0.1:notaport;" + A.Entry() + ";127.0.0.1";
  EXPECT_FALSE(SendNotificationMessage(stCalendar, "a@b.c", naAdd, ntItem, "P"));
  EXPECT_EQ(CreateNotificationSockets(), 3);
  EXPECT_EQ(A.Receive(), kLine);
}

TEST_F(NotificationTest, IPv6PeerInBrackets) {
  TPeer A(true);
  if (!A.Ok()) GTEST_SKIP() << "no IPv6 loop-back here";
  // The brackets keep the colons of the address apart from the one before the port.
  MailServer.NotificationHost = "[::1]:" + std::to_string(A.Port());
  EXPECT_TRUE(SendNotificationMessage(stCalendar, "a@b.c", naAdd, ntItem, "P"));
  EXPECT_EQ(A.Receive(), kLine);
}

TEST_F(NotificationTest, PeersAreKeptUntilCloseDown) {
  TPeer First, Second;
  ASSERT_TRUE(First.Ok() && Second.Ok());
  MailServer.NotificationHost = First.Entry();
  EXPECT_TRUE(SendNotificationMessage(stCalendar, "a@b.c", naAdd, ntItem, "P"));
  EXPECT_EQ(First.Receive(), kLine);

  // Has no effect while the list is kept: the next notice still goes to First, and Second gets one
  // only after the close-down.
  MailServer.NotificationHost = Second.Entry();
  EXPECT_TRUE(SendNotificationMessage(stCalendar, "a@b.c", naAdd, ntItem, "P"));
  EXPECT_EQ(First.Receive(), kLine);
  EXPECT_TRUE(Second.Nothing());

  DoneNotificationMessagesUnit();
  EXPECT_TRUE(SendNotificationMessage(stCalendar, "a@b.c", naAdd, ntItem, "P"));
  EXPECT_EQ(Second.Receive(), kLine);
  EXPECT_TRUE(First.Nothing());
}

}  // namespace
