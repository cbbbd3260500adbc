// Event changes reach the configured outside peers after they are
// committed: a written event once its closing call is made, a deleted one
// and a folder's deleted events one notice per event.

#include <gtest/gtest.h>

#include <string>

#include "Components/Lib/AnsiStringsUnit.h"
#include "core/NotificationMessagesUnit.h"
#include "core/StructureUnit.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/gwapi_fixture.h"
#include "testsupport/UdpTestPeer.h"

namespace {

using StructureUnit::MailServer;

// Sends the notices to a local test peer and opens a default event folder for a signed-in session.
// A test then changes events through Folder and reads the notices one at a time with Next().
class EventNotifyTest : public gwapitest::GWAPITest {
 protected:
  void SetUp() override {
    GWAPITest::SetUp();
    ASSERT_TRUE(Peer.Ok());
    NotificationMessagesUnit::DoneNotificationMessagesUnit();
    MailServer.NotificationHost.Assign(Peer.Entry());
    MailServer.SyncPushServer = false;
    MailServer.NotificationMessages = true;
    SID = SessionFor("jane@example.com");
    ASSERT_FALSE(SID.empty());
    const std::string GID = GWAPIUnit::OpenGroup(SID, "", "", 0);
    ASSERT_FALSE(GID.empty());
    Folder = GWAPIUnit::OpenFolder(GID, "@@DEFAULT@@#E", false);
    ASSERT_FALSE(Folder.empty());
    // The queue has to be empty before a test starts, or the first Next() would return one of
    // these older notices.
    while (!Peer.Nothing()) {
    }  // whatever opening the group announced
  }
  void TearDown() override {
    if (!SID.empty()) GWAPIUnit::LogoutUser(SID);
    NotificationMessagesUnit::DoneNotificationMessagesUnit();
    MailServer.NotificationMessages = false;
    MailServer.NotificationHost.Assign("");
    GWAPITest::TearDown();
  }
  // With no message waiting, this gives a readable text instead of an empty optional, so a missing
  // notice fails the search and is printed as such.
  std::string Next() { return Peer.Receive().value_or("(nothing)"); }
  testsupport::TPeer Peer;
  std::string SID, Folder;
};

TEST_F(EventNotifyTest, WrittenAndDeletedEventsAreAnnounced) {
  const std::string ID = GWAPIUnit::AddEventInfo(Folder, "EvnTitle=Review&EvnClass=E", "", "", "");
  ASSERT_FALSE(ID.empty());
  // The row is already stored here, but nothing is sent until the next call closes the event with
  // its id and no parameters.
  EXPECT_TRUE(Peer.Nothing());
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Folder, "", ID, "", ";NOTIF=web"), ID);
  const std::string Added = Next();
  EXPECT_NE(Added.find(";add;item;" + ID + ";E;"), std::string::npos) << Added;
  EXPECT_NE(Added.find(";web"), std::string::npos) << Added;
  EXPECT_TRUE(GWAPIUnit::DeleteEvent(Folder, ID, false, ";NORECOVERY"));
  const std::string Deleted = Next();
  EXPECT_NE(Deleted.find(";delete;item;" + ID + ";E;"), std::string::npos) << Deleted;

  const std::string A = GWAPIUnit::AddEventInfo(Folder, "EvnTitle=A", "", "", "");
  const std::string B = GWAPIUnit::AddEventInfo(Folder, "EvnTitle=B", "", "", "");
  AnsiStringsUnit::TAnsiStringList L;
  L.Add(A);
  L.Add(B);
  // The folder was opened through an alias, so its stored path is read from an event row.
  const std::string Path = gwapitest::TTable(GWAPIUnit::GetEventList(Folder, "", "", 0, "")).Value(0, "EvnFolder");
  EXPECT_TRUE(GWAPIUnit::DeleteEventsFromWholeFolder(Folder, Path, L, false, ";NORECOVERY", "", false));
  const std::string First = Next(), Second = Next();
  // Notices are expected in the order of the ids in the list.
  EXPECT_NE(First.find(";delete;item;" + A), std::string::npos) << First;
  EXPECT_NE(Second.find(";delete;item;" + B), std::string::npos) << Second;
  // This counts the whole table, so all three events must be gone.
  EXPECT_EQ(Count("Event"), 0);
}

}  // namespace
