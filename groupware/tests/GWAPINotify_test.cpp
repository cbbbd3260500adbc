// Folder changes reach the configured outside peers as one datagram each,
// only after the change is committed, and nothing is sent when notices are
// switched off.

#include <gtest/gtest.h>

#include <string>

#include "core/NotificationMessagesUnit.h"
#include "core/StructureUnit.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/gwapi_fixture.h"
#include "testsupport/UdpTestPeer.h"

namespace {

using StructureUnit::MailServer;

// Points the notification host at a local UDP peer, changes folders and contacts through the
// groupware functions, and compares the datagrams that arrive. The notification settings are
// global, so SetUp and TearDown set and reset them around every test, inside the base fixture's
// own steps. Each test chooses NotificationMessages before opening the group, since that can
// already announce default folders.
class GWAPINotifyTest : public gwapitest::GWAPITest {
 protected:
  void SetUp() override {
    GWAPITest::SetUp();
    // A fatal failure in SetUp skips the test body, so no test waits on a peer that did not start.
    ASSERT_TRUE(Peer.Ok());
    NotificationMessagesUnit::DoneNotificationMessagesUnit();
    MailServer.NotificationHost.Assign(Peer.Entry());
    MailServer.SyncPushServer = false;
  }
  void TearDown() override {
    NotificationMessagesUnit::DoneNotificationMessagesUnit();
    MailServer.NotificationMessages = false;
    MailServer.NotificationHost.Assign("");
    GWAPITest::TearDown();
  }
  // Gives an empty string when the login fails, which the callers assert on.
  std::string OwnGroup() {
    const std::string SID = SessionFor("jane@example.com");
    return SID.empty() ? std::string() : GWAPIUnit::OpenGroup(SID, "", "", 0);
  }
  testsupport::TPeer Peer;
};

TEST_F(GWAPINotifyTest, AddedAndDeletedFoldersAreAnnounced) {
  MailServer.NotificationMessages = true;
  const std::string GID = OwnGroup();
  ASSERT_FALSE(GID.empty());
  while (!Peer.Nothing()) {
  }  // whatever the default folders announced
  ASSERT_TRUE(GWAPIUnit::AddFolder(GID, "Clients", "C", ""));
  EXPECT_EQ(Peer.Receive().value_or("(nothing)"), "GW;jane@example.com;add;folder;Clients;C\r\n");
  ASSERT_TRUE(GWAPIUnit::DeleteFolder(GID, "Clients", 4));
  // Unlike the add notice, the delete notice ends with the folder's name and carries no type.
  EXPECT_EQ(Peer.Receive().value_or("(nothing)"), "GW;jane@example.com;delete;folder;Clients\r\n");
}

TEST_F(GWAPINotifyTest, NothingIsSentWhenNoticesAreOff) {
  MailServer.NotificationMessages = false;
  const std::string GID = OwnGroup();
  ASSERT_FALSE(GID.empty());
  ASSERT_TRUE(GWAPIUnit::AddFolder(GID, "Clients", "C", ""));
  // Covers the opening of the group as well as the added folder, as nothing was read from the peer
  // before.
  EXPECT_TRUE(Peer.Nothing());
}

}  // namespace

namespace {

TEST_F(GWAPINotifyTest, AStoredContactIsAnnouncedAfterItsCommit) {
  MailServer.NotificationMessages = true;
  const std::string GID = OwnGroup();
  ASSERT_FALSE(GID.empty());
  const std::string FID = GWAPIUnit::OpenFolder(GID, "Contacts", false);
  ASSERT_FALSE(FID.empty());
  // Clears earlier notices, so the next datagram received is the contact's.
  while (!Peer.Nothing()) {
  }
  const std::string ID = GWAPIUnit::AddvCard(
      FID, "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nN:Archer;Ann;;\r\nEMAIL:ann@archer.example\r\nEND:VCARD", "", "");
  ASSERT_FALSE(ID.empty());
  const std::string Line = Peer.Receive().value_or("(nothing)");
  // The item's ID is new on every run, so the line is checked by its start, the ID within it and
  // its ending. rfind with position 0 matches only at the very start.
  EXPECT_EQ(Line.rfind("GW;jane@example.com;add;item;", 0), 0u) << Line;
  EXPECT_NE(Line.find(ID), std::string::npos) << Line;
  // Even the "(nothing)" fallback is longer than two characters, so substr cannot throw here.
  EXPECT_EQ(Line.substr(Line.size() - 2), "\r\n");
}

}  // namespace
