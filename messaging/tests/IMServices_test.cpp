// The IM services file, rooms created from it and exported, the e-mail
// service's JID, the session table, IM folders and the hosting service's
// pipe commands.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "IMTestFixture.h"
#include "accounts/AccountUnit.h"
#include "core/PipeUnit.h"
#include "messaging/IMRoomUnit.h"
#include "messaging/IMUnit.h"

namespace {

using namespace IMUnit;
using IMRoomUnit::GetRoomNode;

// Starts a host on small services files and checks what loading leaves in the shared tables
// ServiceNodes, Rooms and Sessions, and what the functions working on them return. StartWith
// writes imservices.dat and starts the host; loading fills ServiceNodes in file order and can
// create rooms at once. CreateNewRoom then picks a service for a JID, adds the room and stores it
// for ReadRooms. The checks index ServiceNodes by position, so a block added or moved in
// ServicesFile shifts the expected numbers.
constexpr const char* ServicesFile =
    "# IM services\n"
    "[conference.example.com]\n"
    "name=Chat rooms   // shown to clients\n"
    "Category=Conference\n"
    "TYPE=Public\n"
    "history=*;hist/all/;0\n"
    "history=lobby;hist/lobby/;1\n"
    "history=;hist/none/;1\n"
    "history=dev;hist/dev/;yes\n"
    "ns=http://jabber.org/protocol/muc\n"
    "ns=jabber:iq:register\n"
    "\n"
    "[lobby@conference.example.com]\n"
    "category=conference\n"
    "type=public\n"
    "name=The Lobby\n"
    "\n"
    "[first.example.com]\n"
    "type=private\n"
    "[second.example.com]\n"
    "browse=Visible\n"
    "formdata=Keep Case\n"
    "/* block\n"
    "   comment */\n"
    "unknown=ignored\n"
    "module=\n"
    "\n"
    "[mail.example.com]\n"
    "type=EMail\n"
    "category=gateway\n"
    "access=mailaccess.dat\n";

TEST_F(IMTest, ServicesFileIsLoaded) {
  StartWith(ServicesFile);
  // Five headers give four services: first.example.com and second.example.com merge, as checked
  // below.
  ASSERT_EQ(ServiceNodes.size(), 4u);

  const TServiceNode& C = ServiceNodes[0];
  EXPECT_EQ(C.Name, "conference.example.com");
  // The trailing comment and the spaces before it are cut from the value.
  EXPECT_EQ(C.Description, "Chat rooms");
  EXPECT_EQ(C.Category, "conference");
  EXPECT_EQ(C.FType, "public");
  // Repeated ns lines add up here, joined by ";". The "//" inside the address does not start a
  // comment, unlike the one after the name.
  EXPECT_EQ(C.NSString, "http://jabber.org/protocol/muc;jabber:iq:register");
  EXPECT_EQ(C.NS, (std::vector<std::string>{"http://jabber.org/protocol/muc", "jabber:iq:register"}));
  ASSERT_EQ(C.History.size(), 3u);  // the entry with an empty room is not kept
  EXPECT_EQ(C.History[0].Room, "*");
  EXPECT_FALSE(C.History[0].SendJoin);
  EXPECT_TRUE(C.History[1].SendJoin);
  EXPECT_FALSE(C.History[2].SendJoin);  // only exactly "1"
  // Unlike NSString, this keeps only the last history line, unparsed.
  EXPECT_EQ(C.HistoryString, "dev;hist/dev/;yes");

  const TServiceNode& L = ServiceNodes[1];
  EXPECT_EQ(L.Name, "conference.example.com");
  // The header is split at "@" and the part before it becomes the alias, so nodes 0 and 1 share a
  // name and differ by alias.
  EXPECT_EQ(L.Alias, "lobby");

  // Two headers without an empty line: one service, named by the second,
  // with the keys of both.
  const TServiceNode& S = ServiceNodes[2];
  EXPECT_EQ(S.Name, "second.example.com");
  EXPECT_EQ(S.FType, "private");
  EXPECT_EQ(S.Browse, "visible");
  EXPECT_EQ(S.FormData, "Keep Case");
  EXPECT_TRUE(S.Module.empty());

  EXPECT_EQ(ServiceNodes[3].FType, "email");
  EXPECT_EQ(ServiceNodes[3].Access, "mailaccess.dat");

  // The result is an index into ServiceNodes, or -1. An empty second or third argument does not
  // restrict the search.
  EXPECT_EQ(GetRoomNode("CONFERENCE.example.com", "", ""), 0);
  EXPECT_EQ(GetRoomNode("conference.example.com", "Conference", ""), -1);  // category exact
  // Node 1 has the alias "lobby", but node 0 has none and so accepts any room; being first in the
  // file, it wins.
  EXPECT_EQ(GetRoomNode("conference.example.com", "conference", "Lobby"), 0);
  EXPECT_EQ(GetRoomNode("mail.example.com", "conference", ""), -1);
  EXPECT_EQ(GetRoomNode("", "", ""), -1);

  // A byte-order mark of an editor does not hide the first service.
  testsupport::WriteFileBytes(Host->ConfigPath() + "bom.dat", "\xEF\xBB\xBF[bom.example.com]\r\ntype=public\r\n");
  IMRoomUnit::LoadIMServices(Host->ConfigPath() + "bom.dat", true);
  ASSERT_EQ(ServiceNodes.size(), 1u);
  EXPECT_EQ(ServiceNodes[0].Name, "bom.example.com");
  EXPECT_EQ(ServiceNodes[0].FType, "public");

  // A missing file leaves the table empty.
  IMRoomUnit::LoadIMServices(Host->ConfigPath() + "missing.dat", true);
  EXPECT_TRUE(ServiceNodes.empty());
}

TEST_F(IMTest, RoomsAreCreatedAndExported) {
  StartWith(ServicesFile);
  // The public service declared with an address made its room.
  ASSERT_EQ(Rooms.Count(), 1u);
  const TRoomData& Lobby = Rooms.Items[0]->Data;
  EXPECT_EQ(Lobby.JID, "lobby@conference.example.com");
  EXPECT_EQ(Lobby.Name, "The Lobby");
  EXPECT_TRUE(Lobby.Attrib.Persistent);
  ASSERT_TRUE(Lobby.Participants.has_value());
  EXPECT_TRUE(Lobby.Participants->empty());
  // The service found first is the conference service; the last matching
  // history entry wins.
  EXPECT_EQ(Lobby.ServiceNode.Description, "Chat rooms");
  // For lobby, "*" matches first and gives "hist/all/" without join; the later "lobby" entry
  // overrides both values.
  EXPECT_EQ(Lobby.History, "hist/lobby/");
  EXPECT_TRUE(Lobby.SendJoin);

  {
    // The standard lock is held while rooms are created and the returned raw pointers are used;
    // the block releases it before the file is read back.
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "test");
    TRoomObject* Dev = IMRoomUnit::CreateNewRoom("Dev@Conference.Example.com/nick", "");
    ASSERT_NE(Dev, nullptr);
    // The "/nick" is cut off, the letter case is kept, and an empty name argument is replaced by
    // the JID.
    EXPECT_EQ(Dev->Data.JID, "Dev@Conference.Example.com");
    EXPECT_EQ(Dev->Data.Name, "Dev@Conference.Example.com");
    EXPECT_EQ(Dev->Data.History, "hist/dev/");  // the last matching entry
    EXPECT_FALSE(Dev->Data.SendJoin);           // "yes" is not "1"
    TRoomObject* Ops = IMRoomUnit::CreateNewRoom("ops@conference.example.com", "Ops");
    ASSERT_NE(Ops, nullptr);
    EXPECT_EQ(Ops->Data.History, "hist/all/");  // "*" matches every room
    EXPECT_EQ(IMRoomUnit::CreateNewRoom("dev@conference.example.com", "again"), Dev);  // made once
    EXPECT_EQ(IMRoomUnit::CreateNewRoom("room@nowhere.example.com", ""), nullptr);
    EXPECT_EQ(IMRoomUnit::CreateNewRoom("x@mail.example.com", ""), nullptr);  // not a conference
  }
  TRooms Back;
  ASSERT_TRUE(Host->ReadRooms(Back));
  // Nothing in this test calls an export, so CreateNewRoom must have stored the rooms itself. The
  // three are lobby, Dev and ops: the repeated and the refused calls added none.
  ASSERT_EQ(Back.Count(), 3u);
  EXPECT_NE(Back.Find("dev@conference.example.com"), nullptr);
  EXPECT_NE(Back.Find("LOBBY@conference.example.com"), nullptr);
}

TEST_F(IMTest, AddressServiceHostsItsOwnRoom) {
  // The block's own node qualifies when it declares the conference category;
  // an address service of another alias does not take the room.
  StartWith("[lobby@rooms.example.com]\ncategory=conference\ntype=public\n\n"
            "[other@solo.example.com]\ntype=public\n");
  // Only the first block makes a room; the second declares no category, and no other service
  // covers solo.example.com.
  ASSERT_EQ(Rooms.Count(), 1u);
  EXPECT_EQ(Rooms.Items[0]->Data.JID, "lobby@rooms.example.com");
  EXPECT_EQ(Rooms.Items[0]->Data.ServiceNode.Alias, "lobby");
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "test");
  EXPECT_EQ(IMRoomUnit::CreateNewRoom("hall@rooms.example.com", ""), nullptr);  // the node's alias is "lobby"
}

TEST_F(IMTest, RoomsFileStaysWellFormedForTextInTheCodePage) {
  // A services file written in the system code page (Windows-1252).
  StartWith("[conference.example.com]\ncategory=conference\ntype=public\n\n"
            "[caf\xe9@conference.example.com]\ntype=public\nname=Caf\xe9 \x80 & <more>\n");
  ASSERT_EQ(Rooms.Count(), 1u);
  TRooms Back;
  // A lone 0xE9 byte is not valid UTF-8, so the text has to be converted before it is written.
  ASSERT_TRUE(Host->ReadRooms(Back));
  ASSERT_EQ(Back.Count(), 1u);
  EXPECT_EQ(Back.Items[0]->Data.JID, "caf\xc3\xa9@conference.example.com");
  // Byte 0x80 is the euro sign in Windows-1252, U+20AC, which takes three bytes in UTF-8.
  EXPECT_EQ(Back.Items[0]->Data.Name, "Caf\xc3\xa9 \xe2\x82\xac & <more>");
}

TEST_F(IMTest, EmailServiceJIDIsFoundAndCached) {
  StartWith("");
  // Finding nothing must not be cached, or the lookup after the reload below would stay empty.
  EXPECT_EQ(IMRoomUnit::GetEmailServiceJID(), "");
  testsupport::WriteFileBytes(Host->ConfigPath() + "imservices.dat", ServicesFile);
  IMRoomUnit::LoadIMServices("", true);
  EXPECT_EQ(IMRoomUnit::GetEmailServiceJID(), "mail.example.com");
  EXPECT_EQ(StructureUnit::MailServer.IMEmailTransport.Str(), "mail.example.com");
  // Cached for the process, whatever the file says now.
  testsupport::WriteFileBytes(Host->ConfigPath() + "imservices.dat", "[other.example.com]\ntype=email\n");
  IMRoomUnit::LoadIMServices("", true);
  EXPECT_EQ(IMRoomUnit::GetEmailServiceJID(), "mail.example.com");
}

TEST(IMLogText, MessageBodyAsOneLogText) {
  EXPECT_EQ(IMRoomUnit::IMMessageToLogString("a &lt; b\nc"), "a < b\n c");
  EXPECT_EQ(IMRoomUnit::IMMessageToLogString("<p>Hi <b>there</b></p>"), "Hi there");
}

TEST_F(IMTest, SessionTableCountsAndPicksResources) {
  StartWith("");
  auto A = Host->AddSession("Ann@Example.com/home", "example.com/ann", 1);
  auto B = Host->AddSession("ann@example.com/work", "example.com/ann", 5);
  auto C = Host->AddSession("ann@example.com/phone", "example.com/ann", 5);
  EXPECT_EQ(Sessions.GetJIDCount("ann@example.com"), 3);
  // A JID with a resource leaves that session out of the count: three sessions minus "work" gives
  // 2.
  EXPECT_EQ(Sessions.GetJIDCount("ann@example.com/work"), 2);
  EXPECT_EQ(Sessions.GetJIDCount("ANN@EXAMPLE.COM"), 3);  // one key per bare JID
  EXPECT_EQ(Sessions.GetJIDCount("ann@example.com/home"), 2);  // registered as "Ann@Example.com/home"
  EXPECT_EQ(Sessions.GetJIDCount("ann@example.com/Home"), 3);  // the resource compares exactly
  EXPECT_EQ(Sessions.GetJIDCount("bob@example.com"), 0);

  EXPECT_EQ(GetJIDResource("ann@example.com"), B);  // highest priority, first of them
  EXPECT_EQ(GetJIDResource("ann@EXAMPLE.com/home"), A);
  EXPECT_EQ(GetJIDResource("ann@example.com/gone"), C);  // no such resource: the last
  EXPECT_EQ(GetJIDResource("bob@example.com"), nullptr);

  // A caller keeps its session when the service removes it.
  TIMSessionPtr Held = GetJIDResource("ann@example.com");
  Host->RemoveSession(B);
  // With B released too, Held is the test's only remaining reference to the session.
  B.reset();
  EXPECT_EQ(Held->Data.JID, "ann@example.com/work");
  EXPECT_EQ(GetJIDResource("ann@example.com"), C);
  Host->RemoveSession(A);
  Host->RemoveSession(C);
  EXPECT_EQ(Sessions.Count(), 0u);

  TIMConnection Conn;
  Conn.JID = "ann@example.com/home";
  Conn.FFrom = "bob@remote.example";
  EXPECT_EQ(GetFromJID(Conn), "ann@example.com/home");
  // Server selects the field: FFrom for a server connection, the connection's own JID otherwise.
  Conn.Server = true;
  EXPECT_EQ(GetFromJID(Conn), "bob@remote.example");
}

TEST_F(IMTest, AccountFoldersAndIds) {
  StartWith("");
  // A trailing slash makes no difference. Relative mailbox paths are put under MailPath; an
  // absolute one, as below, is kept.
  EXPECT_EQ(GetJIDPath("example.com/ann/"), Host->MailPath() + "example.com/ann/~im/");
  EXPECT_EQ(GetJIDPath("example.com/bob"), Host->MailPath() + "example.com/bob/~im/");
  EXPECT_EQ(GetJIDPath(Root.string() + "/elsewhere/carl/"), Root.string() + "/elsewhere/carl/~im/");
  EXPECT_EQ(GetSharedRosterPath("Ann@Example.COM/home"), Host->ConfigPath() + "example.com/");
  // The domain becomes a folder name, so one that is empty, a dot step or holds a backslash yields
  // no path at all.
  for (const char* Bad : {"ann@..", "ann@.", "ann@a\\b", "ann@"}) EXPECT_EQ(GetSharedRosterPath(Bad), "") << Bad;

  std::set<std::string> Seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string Id = GetIMNextID();
    ASSERT_EQ(Id.size(), 12u);
    ASSERT_EQ(Id.substr(0, 4), "zds_");
    // Eight letters from a to y leave room for 25^8, about 152 billion, values, so 2000
    // identifiers in a row are expected to differ.
    for (char Ch : Id.substr(4)) ASSERT_TRUE(Ch >= 'a' && Ch <= 'y') << Id;
    Seen.insert(Id);
  }
  EXPECT_EQ(Seen.size(), 2000u);
}

TEST(IMAttributes, ConvertersReadAndWrite) {
  XMLUnit::TXMLObject X;
  X.XMLTagName = "r";
  int32_t N = -7;
  bool B = true;
  std::string S = "a\"<b>&c", Long(300, 'x'), Empty;
  // The last argument selects the direction: true writes the value into the element, false reads
  // it back.
  EXPECT_FALSE(ConvertIntAttrib(&X, "n", N, true));
  EXPECT_FALSE(ConvertBoolAttrib(&X, "b", B, true));
  EXPECT_FALSE(ConvertAnsiStringAttrib(&X, "s", S, true));
  EXPECT_FALSE(ConvertStringAttrib(&X, "e", Empty, true));
  // "e" is missing because an empty string is not written.
  EXPECT_EQ(X.XML(), "<r n=\"-7\" b=\"1\" s=\"a&quot;&lt;b&gt;&amp;c\"/>");
  X.AddAttribute("l", Long);
  X.AddAttribute("bad", "12x");
  int32_t M = 5;
  bool C = false;
  std::string T, U;
  ConvertIntAttrib(&X, "n", M, false);
  ConvertBoolAttrib(&X, "b", C, false);
  ConvertAnsiStringAttrib(&X, "s", T, false);
  ConvertStringAttrib(&X, "l", U, false);
  EXPECT_EQ(M, -7);
  EXPECT_TRUE(C);
  EXPECT_EQ(T, S);
  // ConvertStringAttrib cuts the 300 characters to 255 when reading.
  EXPECT_EQ(U.size(), 255u);
  ConvertIntAttrib(&X, "missing", M, false);
  // A missing attribute resets the variable to 0; the -7 read before is not kept.
  EXPECT_EQ(M, 0);
  EXPECT_FALSE(ConvertIntAttrib(nullptr, "n", M, true));
}

TEST_F(IMTest, HostAnswersItsPipeCommands) {
  StartWith("", true);
  EXPECT_NE(RandomKeyID, 0u);  // from the system's generator (zero once in 2^32 starts)
  EXPECT_NE(SmallFilesCache, nullptr);
  auto Ann = Host->AddSession("ann@example.com/home", "example.com/ann");
  // The handler joins its arguments in order, so the reply shows whether the pipe passed them on
  // unmixed.
  Host->OnSOCKSCall = [](const std::string& MID, const std::string& JID, const std::string& Data) {
    return MID + "|" + JID + "|" + Data;
  };

  std::string Result;
  // The return value does not tell whether the message was delivered; that is in Result, "1" or
  // "0".
  ASSERT_TRUE(PipeUnit::PipeSIPData(Result, "IMSendMessage", "ann@example.com", "server@example.com",
                                    "<message to='ann@example.com'><body>hi</body></message>", {}, 5000));
  EXPECT_EQ(Result, "1");
  EXPECT_EQ(Ann->Data.PendingXML, "<message to='ann@example.com'><body>hi</body></message>");
  EXPECT_TRUE(Ann->Data.Pending);
  // The event must be signaled along with the queued XML, as it is what wakes the session.
  EXPECT_EQ(Ann->Data.Event->WaitFor(5000), SocketsUnit::wrSignaled);

  ASSERT_TRUE(PipeUnit::PipeSIPData(Result, "IMSendMessage", "bob@example.com", "server@example.com", "<message/>",
                                    {}, 5000));
  EXPECT_EQ(Result, "0");  // offline: not delivered
  const auto Sent = Host->Sent();
  // Both messages are recorded, the undelivered one too.
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_TRUE(Sent[0].Delivered);
  EXPECT_EQ(Sent[1].Recipient, "bob@example.com");
  EXPECT_FALSE(Sent[1].Delivered);

  ASSERT_TRUE(PipeUnit::PipeSIPData(Result, "SOCKSCall", "7", "ann@example.com", "payload", {}, 5000));
  EXPECT_EQ(Result, "7|ann@example.com|payload");

  Host->WriteLastDat("example.com/ann", 42, true);
  // The folder is the one GetJIDPath gives for this mailbox.
  EXPECT_EQ(testsupport::ReadFileBytes(Host->MailPath() + "example.com/ann/~im/last.dat"),
            "<data><handle>42</handle></data>");
}

}  // namespace
