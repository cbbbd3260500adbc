// The IM archive (server-wide per day, per user per month) and the
// messages the server sends to local users through the IM service.
#include <gtest/gtest.h>

#include "Components/Lib/XMLUnit.h"
#include "messaging/IMUnit.h"
#include "messaging/IMUnitXML.h"
#include "messaging/tests/IMAccountsFixture.h"
#include "platform/rtl/DateUtils.h"
#include "testsupport/Files.h"
#include "testsupport/ScopedZone.h"

using namespace IMUnit;
using StructureUnit::MailServer;

namespace {

// The archive's file names and time stamps come from the clock; a fixed one lets the tests compare
// whole lines.
rtl::TDateTime FixedNow() { return rtl::EncodeDate(2026, 3, 4) + rtl::EncodeTime(5, 6, 7, 0); }

class IMArchiveTest : public IMAccountsTest {
 protected:
  void SetUp() override {
    IMAccountsTest::SetUp();
    OldClock = rtl::SetClockSource(FixedNow);
  }
  void TearDown() override {
    rtl::SetClockSource(OldClock);
    IMAccountsTest::TearDown();
  }
  // Reads the Owner's history with Party for the fixed month, one file per month: March 2026 is
  // "202603.log".
  std::string History(const std::string& Owner, const std::string& Party) {
    return testsupport::ReadFileBytes(GetMessageArchivePath(MailboxOf(Owner), Party) + "202603.log");
  }
  // Pins the local zone to UTC, so the expected stamps do not depend on the machine.
  testsupport::ScopedZone Zone{"UTC"};
  rtl::TClockSource OldClock = nullptr;
};

TEST_F(IMArchiveTest, LinesGoToTheDailyArchiveAndToEachLocalPartysHistory) {
  StartWith("");
  MailServer.IMArchive = true;
  MailServer.IMUserHistory = true;
  ASSERT_TRUE(DoMessageArchive("alice@local.test", "bob@local.test", "hi there", "Lunch"));
  // carl is not a local account, so this line goes to the daily archive and to alice's history
  // only. An empty text is accepted because there is a subject.
  ASSERT_TRUE(DoMessageArchive("alice@local.test", "carl@remote.test", "", "Only a subject"));
  // With neither text nor subject there is nothing to archive; the call returns false and no file
  // below shows a line for it.
  EXPECT_FALSE(DoMessageArchive("alice@local.test", "bob@local.test", "", ""));

  const std::string Line1 = "[2026-03-04 05:06:07] <alice@local.test> <bob@local.test> [Lunch] hi there\r\n";
  const std::string Line2 = "[2026-03-04 05:06:07] <alice@local.test> <carl@remote.test> [Only a subject] \r\n";
  EXPECT_EQ(testsupport::ReadFileBytes(LogFile("im/20260304.log")), Line1 + Line2);
  EXPECT_EQ(History("alice@local.test", "bob@local.test"), Line1);
  EXPECT_EQ(History("bob@local.test", "alice@local.test"), Line1);
  EXPECT_EQ(History("alice@local.test", "carl@remote.test"), Line2);

  // A stanza of a connection: the body's entities become text.
  TIMConnection C;
  C.JID = "bob@local.test/phone";
  C.FTo = "alice@local.test/pc";
  C.Tag = "<message to='alice@local.test/pc'><subject>Q &amp; A</subject><body>1 &lt; 2\nok</body></message>";
  ASSERT_TRUE(DoMessageArchive(C));
  // The resources "/phone" and "/pc" are gone from the addresses. The line break in the body is
  // kept but followed by a space, so the continuation can't be taken for a new entry, which starts
  // with "[".
  const std::string Line3 = "[2026-03-04 05:06:07] <bob@local.test> <alice@local.test> [Q & A] 1 < 2\n ok\r\n";
  EXPECT_EQ(History("alice@local.test", "bob@local.test"), Line1 + Line3);

  // Only the histories when the server-wide archive is off.
  MailServer.IMArchive = false;
  // The daily file must stay at three lines while the history still grows, which shows that the
  // two settings work independently.
  ASSERT_TRUE(DoMessageArchive("bob@local.test", "alice@local.test", "late", ""));
  EXPECT_EQ(testsupport::ReadFileBytes(LogFile("im/20260304.log")), Line1 + Line2 + Line3);
  EXPECT_NE(History("bob@local.test", "alice@local.test").find("late"), std::string::npos);
}

TEST_F(IMArchiveTest, PartyFolderNamesStayInsideTheHistoryFolder) {
  StartWith("");
  const struct {
    const char* JID;
    const char* Folder;
  } Cases[] = {
      {"bob@local.test/res", "bob@local.test"},
      {"..", "_."},
      {".", "_"},
      {"../../etc/passwd", "_."},
      {".hidden@x.test", "_hidden@x.test"},
      {"a\\..\\b@x.test", "a_.._b@x.test"},
      {"a:b*?\"<>|@x.test", "a_b______@x.test"},
      {"", "_"},
  };
  // The name is cut at the first "/", then a leading dot and the characters that are special in
  // file names become "_". So "../../etc/passwd" is first cut to ".." and ends as "_.", while dots
  // further inside, as in "a_.._b", may stay. An empty name becomes "_", so there is always a
  // folder.
  for (const auto& C : Cases) EXPECT_EQ(ArchiveFolderName(C.JID), C.Folder) << C.JID;
  const std::string Base = GetMessageArchivePath(MailboxOf("alice@local.test"), "");
  EXPECT_EQ(GetMessageArchivePath(MailboxOf("alice@local.test"), ".."), Base + "_./");
  // The ending is 12 characters long, the slash included.
  EXPECT_EQ(Base.substr(Base.size() - 12), "~im/history/");
}

TEST_F(IMArchiveTest, ServerMessagesReachOnlineAndOfflineUsersThroughTheIMService) {
  StartWith("", true);
  const std::string Alice = MailboxOf("alice@local.test");

  // Offline (no "last.dat"): sent with the time it was sent.
  ASSERT_TRUE(SendIMServerMessage("\"Ann \xc3\x96ther\" <ann@example.org>", "xmpp:alice@local.test", "Caf\xe9",
                                  "Body & more", "chat", "<thread>t1</thread>", "", {{"id", "m1"}}));
  auto Sent = Host->Sent();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Recipient, "alice@local.test");
  EXPECT_EQ(Sent[0].Sender, "ann@example.org");
  XMLUnit::TXMLObject Doc;
  ASSERT_TRUE(ParseXMLText(Sent[0].Stanza, Doc)) << Sent[0].Stanza;
  // The parsed document is a container; the message is its last child.
  const XMLUnit::TXMLObject& M = *Doc.Children.back();
  EXPECT_EQ(M.XMLTagName, "message");
  EXPECT_EQ(M.Attribute("from"), "ann@example.org");
  EXPECT_EQ(M.Attribute("to"), "alice@local.test");
  EXPECT_EQ(M.Attribute("type"), "chat");
  EXPECT_EQ(M.Attribute("id"), "m1");
  // The display name in front of the address becomes the nick, and the address alone becomes the
  // sender.
  EXPECT_EQ(M.Child("nick")->Value(), "Ann \xc3\x96ther");
  EXPECT_EQ(M.Child("subject")->Value(), "Caf\xc3\xa9");  // read in the system code page
  EXPECT_EQ(M.Child("body")->Value(), "Body & more");
  EXPECT_EQ(M.Child("thread")->Value(), "t1");
  ASSERT_TRUE(M.Child("x"));
  EXPECT_EQ(M.Child("x")->Attribute("xmlns"), "jabber:x:delay");
  EXPECT_EQ(M.Child("x")->Attribute("stamp"), "20260304T05:06:07");

  // Online only: nothing for an offline user.
  EXPECT_FALSE(SendIMServerMessage("ann@example.org", "xmpp:alice@local.test?online", "", "ping", "", "", ""));
  // Still the one message from before: "?online" turned a stored delivery into none.
  EXPECT_EQ(Host->Sent().size(), 1u);

  // Online (its session is there and "last.dat" names it): no delay mark.
  auto Session = Host->AddSession("alice@local.test/pc", Alice);
  // "last.dat" is written in two formats, and the handle must be read from both.
  for (bool AsXML : {false, true}) {
    Host->WriteLastDat(Alice, 77, AsXML);
    StructureUnit::TUserSetting U{};
    int64_t Handle = 0;
    ASSERT_TRUE(GetIMServerUserHandle("alice@local.test", U, Handle));
    EXPECT_EQ(Handle, 77);
  }
  ASSERT_TRUE(SendIMServerMessage("ann@example.org", "xmpp:alice@local.test?online", "", "ping", "", "", ""));
  Sent = Host->Sent();
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_TRUE(Sent[1].Delivered);
  // The delay mark tells a client that a message waited; one delivered at once must not carry it.
  EXPECT_EQ(Sent[1].Stanza.find("jabber:x:delay"), std::string::npos);
  EXPECT_NE(Session->Data.PendingXML.find("<body>ping</body>"), std::string::npos);

  // Not a local account: nothing sent.
  EXPECT_FALSE(SendIMServerMessage("ann@example.org", "xmpp:nobody@local.test", "", "x", "", "", ""));
  EXPECT_FALSE(SendIMServerMessage("ann@example.org", "carl@remote.test", "", "x", "", "", ""));
  // Neither an unknown name in the local domain nor a remote address reaches the service.
  EXPECT_EQ(Host->Sent().size(), 2u);

  // A malformed "last.dat" is offline.
  testsupport::WriteFileBytes(GetJIDPath(Alice) + "last.dat", "<data><handle>x");
  StructureUnit::TUserSetting U{};
  // Starts at 5 so that the 0 below can only come from the call. The call still succeeds, since
  // the account exists, and Data returns the file's text unparsed.
  int64_t Handle = 5;
  std::string Data;
  ASSERT_TRUE(GetIMServerUserHandle("alice@local.test", U, Handle, &Data));
  EXPECT_EQ(Handle, 0);
  EXPECT_EQ(Data, "<data><handle>x");

  // A UTF-8 body with a code point XML cannot carry (U+FFFF) keeps its
  // other characters: only that one becomes U+FFFD.
  ASSERT_TRUE(SendIMServerMessage("ann@example.org", "xmpp:alice@local.test", "",
                                  "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80 \xef\xbf\xbf.", "chat", "", ""));
  Sent = Host->Sent();
  ASSERT_EQ(Sent.size(), 3u);
  XMLUnit::TXMLObject Doc2;
  // Parsing has to succeed first: U+FFFF left in the stanza would make it invalid XML.
  ASSERT_TRUE(ParseXMLText(Sent[2].Stanza, Doc2)) << Sent[2].Stanza;
  EXPECT_EQ(Doc2.Children.back()->Child("body")->Value(), "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80 \xef\xbf\xbd.");
}

}  // namespace
