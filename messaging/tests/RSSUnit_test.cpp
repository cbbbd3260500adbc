// Feeds delivered as mail: subscriptions, and RSS 2.0, RSS 1.0 and Atom
// feeds served over loopback HTTP, read back by feedparser and Python's
// email package (feed_check.py).

#include "messaging/RSSUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "accounts/tests/AccountTestFixture.h"
#include "core/CommandUnitFiles.h"
#include "core/MD5.h"
#include "core/NotificationMessagesUnit.h"
#include "platform/rtl/CodePage.h"
#include "testsupport/IMAPQueueWatch.h"
#include "testsupport/PipeTestService.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/UdpTestPeer.h"

namespace {

namespace fs = std::filesystem;
using accounts_test::MakeUser;
using accounts_test::TUserSetting;
using accounts_test::ReadAll;
using RSSUnit::TRSSFeed;
using StructureUnit::MailServer;
using RSSUnit::TRSSManagement;

// Path of a helper script in the source tree; the sample feeds come from TEST_DATA_DIR instead.
std::string Source(const std::string& Rel) { return std::string(ZANDREL_SOURCE_ROOT) + "/messaging/tests/" + Rel; }

// Lower-case digest, in the form used for the names of feed files and message files. The letters
// matter because the tests compare these names exactly.
std::string MD5(const std::string& S) { return rtl::AnsiLowerCase(MD5Unit::StrMD5(S, true)); }

// One Python server runs for the whole suite, while accounts and mailboxes are set up for each
// test. A test puts a feed into the served folder, subscribes through TRSSManagement, runs
// Process, and then looks at the .imap files and the stored feed file.
class FeedTest : public accounts_test::AccountTest {
 protected:
  // The folder has to exist before the server starts, because the server gets its path as an
  // argument. mkdtemp writes the final name into Tmpl, so that has to be a writable array.
  static void SetUpTestSuite() {
    char Tmpl[] = "/tmp/imapq_feeds_XXXXXX";
    Served = std::string(::mkdtemp(Tmpl)) + "/";
    Peer = new testsupport::TPythonPeer(Source("feed_server.py"), {Served});
  }
  // The server goes first, so it no longer uses the folder when the folder is removed.
  static void TearDownTestSuite() {
    delete Peer;
    Peer = nullptr;
    fs::remove_all(Served);
  }
  void SetUp() override {
    AccountTest::SetUp();
    // A failed assertion in SetUp skips the test body, so a server that didn't start gives this
    // message and not a series of download errors.
    ASSERT_TRUE(Peer && Peer->Ok()) << "the feed server did not start";
    for (const char* U : {"alice", "bob", "carol"}) {
      Save("example.com", MakeUser(U));
      fs::create_directories(Box(U) + "inbox/News");
    }
    // Dave lives in a second domain, which lets the tests show that an action on one domain leaves
    // the other alone.
    Save("other.org", MakeUser("dave"));
    fs::create_directories(Box("dave@other.org") + "inbox/News");
  }
  void TearDown() override {
    // The timeout is global and one test shortens it, so it is put back after each test, including
    // one that stopped early.
    RSSUnit::RSSDownloadTimeoutMS = 30000;
    AccountTest::TearDown();
  }

  static std::string URL(const std::string& Name) { return "http://" + Peer->Entry() + "/" + Name; }
  static void Serve(const std::string& Name, const std::string& Text) {
    // The stream is a temporary, closed at the end of the statement, so the text is complete
    // before a test fetches it. An existing file of that name is replaced, which is how tests
    // change a feed between two runs.
    std::ofstream(Served + Name, std::ios::binary) << Text;
  }
  static void ServeData(const std::string& Name) { Serve(Name, ReadAll(std::string(TEST_DATA_DIR) + "/" + Name)); }
  static std::string Box(const std::string& User) {
    const std::string A = User.find('@') == std::string::npos ? User + "@example.com" : User;
    return AccountUnit::GetEmailMailboxPath(A, false);
  }
  // The error code turns a missing folder into an empty list. Sorting is needed because directory
  // order is unspecified and some tests compare the whole list.
  static std::vector<std::string> Messages(const std::string& Dir) {
    std::vector<std::string> R;
    std::error_code EC;
    for (const auto& E : fs::directory_iterator(Dir, EC))
      if (E.path().extension() == ".imap") R.push_back(E.path().filename().string());
    std::sort(R.begin(), R.end());
    return R;
  }
  static void Clear(const std::string& Dir) {
    // Dir must end in a slash, since names are simply appended. Messages has already collected
    // them, so nothing is deleted from a directory still being read.
    for (const auto& N : Messages(Dir)) fs::remove(Dir + N);
  }
  /// feed_check.py's verdict on the messages in Dir made from Feed.
  static std::string Oracle(const std::string& Feed, const std::string& Dir, const std::string& Kind) {
    // The script compares the messages with the sample in TEST_DATA_DIR, not with the served copy,
    // so it fits only while the served feed is the unchanged sample.
    const auto Lines =
        testsupport::PythonOutputLines(Source("feed_check.py"), {std::string(TEST_DATA_DIR) + "/" + Feed, Dir, Kind});
    return Lines.empty() ? "no output" : Lines.back();
  }
  /// A feed's file, loaded.
  static TRSSFeed Load(const std::string& Url) {
    TRSSFeed F;
    // Reading from disk into a new object makes the checks see what was stored, not what an
    // earlier object still has in memory.
    F.Load(RSSUnit::RSSFile(Url));
    return F;
  }
  // Email is empty for an ordinary run; otherwise it is an "address=folder" entry naming a new
  // subscriber who is to receive every item.
  static bool Process(const std::string& Url, const std::string& Email = "") {
    TRSSFeed F = Load(Url);
    return F.Process(Email);
  }

  testsupport::TIMAPQueueWatch IMAPQueue;
  static inline std::string Served;
  static inline testsupport::TPythonPeer* Peer = nullptr;
};

TEST_F(FeedTest, SubscriptionsAreStoredPerURLAndAnnounced) {
  // Has to be listening before the first Add, or the sync calls would not be recorded.
  testsupport::TPipeTestService Control(ServicesFuncUnit::stControl);
  ASSERT_TRUE(Control.Ready());
  const std::string U = URL("rss2.xml");
  TRSSManagement M;
  EXPECT_TRUE(M.Add(U, "Alice@Example.com", "inbox/News", false));
  EXPECT_TRUE(M.Add(U, "alice@example.com", "inbox/News", false));  // the same again: one line
  EXPECT_TRUE(M.Add(U, "bob@example.com", "inbox/News", true));
  // Three additions lead to two calls. The call carries the address in the caller's letters, while
  // the stored entry below is in lower case, which is also why the repeated address is recognised.
  EXPECT_EQ(Control.Calls(), (std::vector<std::string>{"RSSSync(" + U + "|Alice@Example.com=inbox/News)",
                                                       "RSSSync(" + U + ")"}));
  EXPECT_EQ(RSSUnit::RSSFile(U), CommandUnit::GetMailPath() + "_rss/" + MD5(U) + ".dat");
  TRSSFeed F = Load(U);
  EXPECT_EQ(F.URL, U);
  EXPECT_EQ(F.User_Folder.Items, (std::vector<std::string>{"alice@example.com=inbox/News", "bob@example.com=inbox/News"}));
  // the file is XML with the three elements
  XMLUnit::TXMLObject X;
  ASSERT_TRUE(X.ParseXMLFile(RSSUnit::RSSFile(U)));
  EXPECT_EQ(X.XPath("/feed/url"), U);

  // A URL in other letters is another feed.
  std::string Upper = U;
  // Only the letter case changes. The file name is a digest of the exact URL, so it becomes a
  // different feed with its own subscribers.
  Upper.replace(Upper.find("rss2"), 4, "RSS2");
  EXPECT_TRUE(M.Add(Upper, "carol@example.com", "inbox/News", true));
  EXPECT_NE(RSSUnit::RSSFile(Upper), RSSUnit::RSSFile(U));
  EXPECT_TRUE(fs::exists(RSSUnit::RSSFile(Upper)));

  // Refused: other schemes, folders that leave the mailbox, full paths elsewhere.
  for (const std::string& Bad : {std::string("file:///etc/passwd"), std::string("ftp://x/y"), std::string("javascript:x")})
    EXPECT_FALSE(M.Add(Bad, "alice@example.com", "inbox/News", true)) << Bad;
  // The last entry begins with Alice's own mailbox path and then climbs out of it, so comparing
  // the start of the path is not enough to refuse it.
  for (const std::string& Bad : {std::string("../bob/inbox"), std::string("inbox/../../bob"), std::string(""),
                                 Box("bob") + "inbox/News", std::string("/etc/"), Box("alice") + "../bob/"})
    EXPECT_FALSE(M.Add(U, "alice@example.com", Bad, true)) << Bad;
  EXPECT_TRUE(M.Add(U, "alice@example.com", Box("alice") + "inbox/News", true));  // a full path inside it
  EXPECT_FALSE(M.Add(U, "nobody@example.com", Box("alice") + "inbox/News", true));  // a full path needs a mailbox
  EXPECT_TRUE(M.Add(U, "nobody@example.com", "inbox/News", true));  // kept; served once the account has a mailbox
}

TEST_F(FeedTest, RSS2ItemsBecomeMessagesOnceAndComeBackWhenTheyReturn) {
  ServeData("rss2.xml");
  const std::string U = URL("rss2.xml"), Dir = Box("alice") + "inbox/News/";
  ASSERT_TRUE(TRSSManagement().Add(U, "alice@example.com", "inbox/News", true));
  ASSERT_TRUE(Process(U));
  // three items with titles: by guid, by link, by the title's digest
  EXPECT_EQ(Messages(Dir).size(), 3u);
  // An item is identified by its guid, else its link, else its title. For a title the digest
  // itself is the identifier, and it is digested again for the file name, hence the double MD5 two
  // lines down.
  EXPECT_TRUE(fs::exists(Dir + MD5("blog.example.org,2025:release-2-4") + ".imap"));
  EXPECT_TRUE(fs::exists(Dir + MD5("https://blog.example.org/2025/06/meetup") + ".imap"));
  EXPECT_TRUE(fs::exists(Dir + MD5(MD5("Ünïcödé title — with dash")) + ".imap"));
  EXPECT_EQ(Oracle("rss2.xml", Dir, "rss"), "OK 3");
  // the pubDate is copied unchanged; the file is dated by it
  const std::string Meetup = ReadAll(Dir + MD5("https://blog.example.org/2025/06/meetup") + ".imap");
  // The leading line break proves that this is a header line of its own and not text inside
  // another one.
  EXPECT_NE(Meetup.find("\r\nDate: Mon, 09 Jun 2025 18:30:00 +0200\r\n"), std::string::npos);
  // The empty line directly before the heading shows that the encoding header is the last one and
  // the body starts with the title.
  EXPECT_NE(Meetup.find("Content-Transfer-Encoding: 8bit\r\n\r\n<h1 style=\"font-size:14px\">"), std::string::npos);
  // each file was announced to the update queue, without DoCheck
  const auto Told = IMAPQueue.Take();
  ASSERT_EQ(Told.size(), 3u);
  for (const auto& T : Told) {
    // rfind with position 0 tests whether the path starts with Dir.
    EXPECT_EQ(T.Path.rfind(Dir, 0), 0u);
    EXPECT_FALSE(T.DoCheck);
  }
  // the seen list is stored
  EXPECT_EQ(Load(U).GUID.Count(), 3u);

  // A second run delivers nothing again.
  Clear(Dir);
  ASSERT_TRUE(Process(U));
  EXPECT_TRUE(Messages(Dir).empty());

  // One item leaves the feed, a new one comes: only the new one arrives.
  std::string Text = ReadAll(std::string(TEST_DATA_DIR) + "/rss2.xml");
  // Cuts out the first item whole; 7 is the length of "</item>", so the closing tag is included.
  const std::string Gone = Text.substr(Text.find("<item>"), Text.find("</item>") + 7 - Text.find("<item>"));
  std::string Changed = Text;
  Changed.replace(Changed.find(Gone), Gone.size(),
                  "<item><title>Fresh</title><guid>fresh-1</guid><description>new</description></item>");
  Serve("rss2.xml", Changed);
  ASSERT_TRUE(Process(U));
  // The two unchanged items are still in the seen list, so only the new guid leads to a message.
  EXPECT_EQ(Messages(Dir), (std::vector<std::string>{MD5("fresh-1") + ".imap"}));
  // ... and the item that left comes back: it is new again.
  Clear(Dir);
  // The run without this item dropped its identifier from the seen list, which follows the feed's
  // current content. That is why restoring the sample delivers it again, while the other two stay
  // quiet.
  ServeData("rss2.xml");
  ASSERT_TRUE(Process(U));
  EXPECT_EQ(Messages(Dir), (std::vector<std::string>{MD5("blog.example.org,2025:release-2-4") + ".imap"}));
}

TEST_F(FeedTest, RDFAndAtomFeedsAreRead) {
  ServeData("rdf.xml");
  ServeData("atom.xml");
  const std::string Dir = Box("alice") + "inbox/News/";
  ASSERT_TRUE(TRSSManagement().Add(URL("rdf.xml"), "alice@example.com", "inbox/News", true));
  ASSERT_TRUE(Process(URL("rdf.xml")));
  EXPECT_EQ(Messages(Dir).size(), 2u);
  EXPECT_EQ(Oracle("rdf.xml", Dir, "rdf"), "OK 2");

  // Both feeds deliver into the same folder, so it is emptied to keep the RDF messages out of the
  // Atom count.
  Clear(Dir);
  // The subscription stays under the address the user gave, so Process is called with that one and
  // not with the redirect's target.
  ASSERT_TRUE(TRSSManagement().Add(URL("redirect/atom.xml"), "alice@example.com", "inbox/News", true));
  ASSERT_TRUE(Process(URL("redirect/atom.xml")));  // served through a redirect
  EXPECT_EQ(Messages(Dir).size(), 3u);
  EXPECT_EQ(Oracle("atom.xml", Dir, "atom"), "OK 3");
  const std::string Bold = ReadAll(Dir + MD5("tag:atom.example.com,2025:bold") + ".imap");
  EXPECT_NE(Bold.find("Subject: Bold entry\r\n"), std::string::npos);
  EXPECT_NE(Bold.find("<p>XHTML <em>content</em></p>"), std::string::npos);
}

TEST_F(FeedTest, ANewSubscriberGetsEveryItemTheOthersOnlyNewOnes) {
  ServeData("rss2.xml");
  const std::string U = URL("rss2.xml");
  TRSSManagement M;
  ASSERT_TRUE(M.Add(U, "alice@example.com", "inbox/News", true));
  ASSERT_TRUE(M.Add(U, "bob@example.com", "inbox/News", true));
  // Marks the three items as seen. The list belongs to the feed, not to a subscriber, so a later
  // subscriber would get none of them in an ordinary run.
  ASSERT_TRUE(Process(U));
  Clear(Box("alice") + "inbox/News/");
  Clear(Box("bob") + "inbox/News/");

  // carol subscribes; the feed has one new item by now
  std::string Text = ReadAll(std::string(TEST_DATA_DIR) + "/rss2.xml");
  // Replacing zero characters inserts the new item in front of the first one.
  Text.replace(Text.find("<item>"), 0, "<item><title>Fresh</title><guid>fresh-1</guid></item>");
  Serve("rss2.xml", Text);
  ASSERT_TRUE(M.Add(U, "carol@example.com", "inbox/News", true));
  // Naming Carol's entry makes the run ignore the seen list for her alone: she gets 3 + 1 = 4
  // messages, while Alice and Bob get only the new one.
  ASSERT_TRUE(Process(U, "carol@example.com=inbox/News"));
  EXPECT_EQ(Messages(Box("carol") + "inbox/News/").size(), 4u);
  EXPECT_EQ(Messages(Box("alice") + "inbox/News/"), (std::vector<std::string>{MD5("fresh-1") + ".imap"}));
  EXPECT_EQ(Messages(Box("bob") + "inbox/News/"), (std::vector<std::string>{MD5("fresh-1") + ".imap"}));
}

TEST_F(FeedTest, AccountChangesMoveTheSubscriptions) {
  // Neither feed is served, because these actions change only the stored subscriptions and need no
  // download.
  const std::string U = URL("a.xml"), V = URL("b.xml");
  TRSSManagement M;
  ASSERT_TRUE(M.Add(U, "alice@example.com", "inbox/News", true));
  ASSERT_TRUE(M.Add(U, "bob@example.com", "inbox/News", true));
  ASSERT_TRUE(M.Add(V, "alice@example.com", "inbox", true));
  ASSERT_TRUE(M.Add(V, "dave@other.org", "inbox/News", true));

  // The old address is matched without regard to case and the new one is stored in lower case. The
  // change reaches both feeds and leaves each folder as it was.
  EXPECT_TRUE(RSSUnit::UserDomainAction("Alice@example.com", "Alicia@example.com", RSSUnit::rssRenameUser));
  EXPECT_EQ(Load(U).User_Folder.Items, (std::vector<std::string>{"alicia@example.com=inbox/News", "bob@example.com=inbox/News"}));
  EXPECT_EQ(Load(V).User_Folder.Items, (std::vector<std::string>{"alicia@example.com=inbox", "dave@other.org=inbox/News"}));
  // A domain rename changes every address of that domain, here Alicia and Bob.
  EXPECT_TRUE(RSSUnit::UserDomainAction("example.com", "example.net", RSSUnit::rssRenameDomain));
  EXPECT_EQ(Load(U).User_Folder.Items, (std::vector<std::string>{"alicia@example.net=inbox/News", "bob@example.net=inbox/News"}));
  // For deletions the second name is empty. Dave's entry goes, and the feed survives because
  // Alicia still uses it.
  EXPECT_TRUE(RSSUnit::UserDomainAction("other.org", "", RSSUnit::rssDeleteDomain));
  EXPECT_EQ(Load(V).User_Folder.Items, (std::vector<std::string>{"alicia@example.net=inbox"}));
  // deleting the last subscriber forgets the feed
  EXPECT_TRUE(RSSUnit::UserDomainAction("alicia@example.net", "", RSSUnit::rssDeleteUser));
  // V had Alicia as its last subscriber and loses its file; U still has Bob, so its file stays.
  EXPECT_FALSE(fs::exists(RSSUnit::RSSFile(V)));
  EXPECT_TRUE(fs::exists(RSSUnit::RSSFile(U)));
}

TEST_F(FeedTest, MovingTheLastSubscriptionKeepsTheSeenItems) {
  ServeData("atom.xml");
  const std::string U = URL("atom.xml");
  TRSSManagement M;
  ASSERT_TRUE(M.Add(U, "alice@example.com", "inbox/News", true));
  ASSERT_TRUE(Process(U));
  fs::create_directories(Box("alice") + "inbox/Feeds");
  // Alice is the only subscriber. Deleting the old entry before adding the new one would leave the
  // feed without subscribers for a moment, and its file would go together with the seen list, so a
  // move has to keep the file.
  EXPECT_TRUE(M.Rename(U, "alice@example.com", "inbox/News", "inbox/Feeds"));
  TRSSFeed F = Load(U);
  EXPECT_EQ(F.User_Folder.Items, (std::vector<std::string>{"alice@example.com=inbox/Feeds"}));
  // The three identifiers are still stored, so the next run has nothing new for the new folder.
  EXPECT_EQ(F.GUID.Count(), 3u);
  ASSERT_TRUE(Process(U));
  EXPECT_TRUE(Messages(Box("alice") + "inbox/Feeds/").empty());
  // unsubscribing removes it
  EXPECT_TRUE(M.Delete(U, "alice@example.com", "", false));
  // An empty folder argument was enough to remove Alice's entry, whatever its folder. It was the
  // last one, so the file went too, and a second deletion finds nothing and returns false.
  EXPECT_FALSE(fs::exists(RSSUnit::RSSFile(U)));
  EXPECT_FALSE(M.Delete(U, "alice@example.com", "", false));
}

TEST_F(FeedTest, AHostileFeedDeliversOnlySafeMail) {
  ServeData("hostile.xml");
  const std::string U = URL("hostile.xml"), Dir = Box("alice") + "inbox/News/";
  ASSERT_TRUE(TRSSManagement().Add(U, "alice@example.com", "inbox/News", true));
  ASSERT_TRUE(Process(U));
  ASSERT_EQ(Messages(Dir).size(), 2u);
  EXPECT_EQ(Oracle("hostile.xml", Dir, "hostile"), "OK 2");
  const std::string Evil = ReadAll(Dir + MD5("evil-1") + ".imap");
  // Cuts off the body, which may contain the same words harmlessly. The 2 extra characters keep
  // the line break after the last header.
  const std::string Head = Evil.substr(0, Evil.find("\r\n\r\n") + 2);
  // Each pattern starts with a line break: the words may remain inside a header's value, but they
  // must not begin a header of their own.
  for (const char* Bad : {"\r\nX-Injected", "\r\nBcc:", "\r\nX-Date-Injected"}) EXPECT_EQ(Head.find(Bad), std::string::npos) << Bad;
  EXPECT_NE(Evil.find("href=\"\">Click me"), std::string::npos);  // the javascript: link is not used
  EXPECT_NE(Evil.find("<p>Hi</p>"), std::string::npos);
  EXPECT_NE(Evil.find("ok\r\n"), std::string::npos);
  const std::string Quote = ReadAll(Dir + MD5("evil-2") + ".imap");
  // The quotes in the link are written as "&quot;", so the value can't end early and turn its rest
  // into another attribute.
  EXPECT_NE(Quote.find("href=\"https://example.org/a&quot;onmouseover=&quot;alert(6)\""), std::string::npos);

  // Too large, too slow, not there, or sent to a file: nothing is delivered, nothing is marked seen.
  RSSUnit::RSSDownloadTimeoutMS = 1500;
  for (const std::string& Name :
       {std::string("big"), std::string("slow"), std::string("missing.xml"), std::string("elsewhere")}) {
    const std::string B = URL(Name);
    // Bob subscribes here, because Alice's folder already holds messages and could not show that
    // nothing arrived.
    ASSERT_TRUE(TRSSManagement().Add(B, "bob@example.com", "inbox/News", true));
    EXPECT_FALSE(Process(B)) << Name;
    // An empty seen list means that a later run which succeeds still delivers every item.
    EXPECT_EQ(Load(B).GUID.Count(), 0u);
  }
  EXPECT_TRUE(Messages(Box("bob") + "inbox/News/").empty());
}

TEST_F(FeedTest, ThePeriodicRunProcessesEveryStoredFeed) {
  ServeData("rss2.xml");
  ServeData("atom.xml");
  TRSSManagement M;
  ASSERT_TRUE(M.Add(URL("rss2.xml"), "alice@example.com", "inbox/News", true));
  ASSERT_TRUE(M.Add(URL("atom.xml"), "bob@example.com", "inbox/News", true));
  // a file without URL and a work folder are not feeds
  std::ofstream(RSSUnit::RSSPath() + "junk.dat") << "<feed><guid>x</guid></feed>";
  // This folder is there before the run and must outlast it, so the last check exempts it by name.
  fs::create_directories(RSSUnit::RSSPath() + "0123/");
  RSSUnit::TRSSFeeds Feeds;
  ASSERT_TRUE(Feeds.Load());
  // The folder holds two subscribed feeds and "junk.dat"; the file without a URL is left out of
  // the list.
  EXPECT_EQ(Feeds.List.size(), 2u);
  ASSERT_TRUE(Feeds.Process());
  // Each count is 3 and not 6, so each subscriber received only the feed it asked for.
  EXPECT_EQ(Messages(Box("alice") + "inbox/News/").size(), 3u);
  EXPECT_EQ(Messages(Box("bob") + "inbox/News/").size(), 3u);
  // no work folder is left behind
  for (const auto& E : fs::directory_iterator(RSSUnit::RSSPath()))
    EXPECT_TRUE(!E.is_directory() || E.path().filename() == "0123") << E.path();
}

TEST_F(FeedTest, FeedMailIsArchivedWhenTheServerArchivesIt) {
  auto D = Domain();
  // Archiving depends on several settings together: the domain's access, the two switches, the
  // mode, the archived folder and the archive path. The first half of the test sets them all.
  D.OtherAccess = 128;  // the domain's archive service
  WriteDomain("example.com", D);
  // The archive path is a process-wide setting, so it is saved here and put back at the end.
  const std::string SavedArchive = CommandUnit::FullArchivePath;
  CommandUnit::FullArchivePath = Root + "archive/";
  auto& EL = MailServer.Config.EventLog;
  EL.AutoArchive = true;
  EL.AutoArchiveRSS = true;
  EL.AutoArchiveMode = StructureUnit::ammAll;
  MailServer.IMAPArchiveInbox.Assign("inbox");
  // Counts messages anywhere below the archive root, so the test doesn't depend on how the archive
  // arranges its folders. A root that doesn't exist yet counts as 0.
  auto Archived = [&] {
    size_t N = 0;
    std::error_code EC;
    for (const auto& E : fs::recursive_directory_iterator(Root + "archive/", EC)) N += E.path().extension() == ".imap";
    return N;
  };
  ServeData("rss2.xml");
  ServeData("atom.xml");
  ASSERT_TRUE(TRSSManagement().Add(URL("rss2.xml"), "alice@example.com", "inbox/News", true));
  ASSERT_TRUE(Process(URL("rss2.xml")));
  EXPECT_EQ(Archived(), 3u);
  // not in the "deleted mail only" mode, nor without the feed switch
  EL.AutoArchiveMode = StructureUnit::ammDeleted;
  ASSERT_TRUE(TRSSManagement().Add(URL("atom.xml"), "alice@example.com", "inbox/News", true));
  ASSERT_TRUE(Process(URL("atom.xml")));
  // The Atom feed has three items, so the count would be 6 if they had been archived as well.
  EXPECT_EQ(Archived(), 3u);
  CommandUnit::FullArchivePath = SavedArchive;
}

TEST_F(FeedTest, EachSubscriberIsNotifiedOfItsFolder) {
  testsupport::TPeer Notices;
  ASSERT_TRUE(Notices.Ok());
  // The notification unit is shut down before its settings change and again at the end, so this
  // test neither inherits a running one nor leaves one behind.
  NotificationMessagesUnit::DoneNotificationMessagesUnit();
  MailServer.NotificationHost.Assign(Notices.Entry());
  MailServer.SyncPushServer = false;
  MailServer.NotificationMessages = true;
  ServeData("rdf.xml");
  ASSERT_TRUE(TRSSManagement().Add(URL("rdf.xml"), "alice@example.com", "inbox/News", true));
  ASSERT_TRUE(Process(URL("rdf.xml")));
  // If no notice arrives, the comparison shows "(nothing)" in place of failing on an empty
  // optional. Only the first notice is read, although two messages are delivered.
  const std::string Line = Notices.Receive().value_or("(nothing)");
  // The path uses the folder as it was subscribed, while the last field names it as a mail client
  // sees it, with INBOX in capitals.
  EXPECT_EQ(Line, "SMTP;alice@example.com;add;item;" + Box("alice") + "inbox/News/;INBOX/News\r\n");
  NotificationMessagesUnit::DoneNotificationMessagesUnit();
  MailServer.NotificationMessages = false;
}

TEST_F(FeedTest, RenamingAnAccountCarriesItsSubscriptions) {
  ServeData("rss2.xml");
  const std::string U = URL("rss2.xml");
  // Erin has no account yet; a relative folder may be subscribed before the mailbox exists.
  ASSERT_TRUE(TRSSManagement().Add(U, "erin@example.com", "inbox/News", true));
  TUserSetting Erin = MakeUser("erin");
  const int32_t Index = Save("example.com", Erin);
  ASSERT_GE(Index, 0);
  fs::create_directories(Box("erin") + "inbox/News");
  // Another folder of the same address is a separate entry, not a repetition of the first.
  ASSERT_TRUE(TRSSManagement().Add(U, "erin@example.com", "inbox", true));
  TUserSetting Renamed = MakeUser("erina");
  int32_t At = Index;
  // Saving a different name at an existing index is a rename. The test never calls
  // UserDomainAction, so the save itself has to carry the subscriptions over.
  ASSERT_TRUE(AccountUnit::SaveAccount("example.com", Renamed, At, "test"));
  EXPECT_EQ(Load(U).User_Folder.Items, (std::vector<std::string>{"erina@example.com=inbox/News", "erina@example.com=inbox"}));
  ASSERT_TRUE(Process(U));
  // the mailbox moved with the account; both folders are served there
  EXPECT_EQ(Messages(Box("erina") + "inbox/").size(), 3u);
  EXPECT_EQ(Messages(Box("erina") + "inbox/News/").size(), 3u);
}

TEST(FeedHTML, ScriptsEventsAndScriptLinksAreRemoved) {
  // The output is rebuilt from the parsed tags, so attributes come back quoted and a bare "<" is
  // escaped. Links are judged after decoding: "&#106;" and "&#x6A;" both stand for "j", and a tab
  // inside the scheme doesn't hide it. A script that is never closed takes the rest of the text
  // with it.
  struct {
    const char* In;
    const char* Out;
  } Cases[] = {
      {"<p>Hi</p>", "<p>Hi</p>"},
      {"a<script>alert(1)</script>b", "ab"},
      {"a<SCRIPT type=x>alert(1)</SCRIPT >b", "ab"},
      {"<img src=x onerror=alert(1)>", "<img src=\"x\">"},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a href=\"#\">x</a>"},
      {"<a href=' java\tscript:alert(1)'>x</a>", "<a href=\"#\">x</a>"},
      {"<a href=\"&#106;avascript:alert(1)\">x</a>", "<a href=\"#\">x</a>"},
      {"<a href=\"&#x6A;avascript:alert(1)\">x</a>", "<a href=\"#\">x</a>"},
      {"<a href=\"https://e.org/?a=1&amp;b=2\">x</a>", "<a href=\"https://e.org/?a=1&amp;b=2\">x</a>"},
      {"<a href=\"/relative/path\">x</a>", "<a href=\"/relative/path\">x</a>"},
      {"<iframe src=\"https://e.org\"></iframe>ok", "ok"},
      {"<!-- <script>x</script> -->ok", "ok"},
      {"<div style=\"background:url(javascript:x)\">t</div>", "<div>t</div>"},
      {"1 < 2", "1 &lt; 2"},
      {"<b>unclosed", "<b>unclosed"},
      {"<script>never closed", ""},
      {"<br/><hr />", "<br /><hr />"},
  };
  for (const auto& C : Cases) EXPECT_EQ(RSSUnit::CleanFeedHTML(C.In), C.Out) << C.In;
  EXPECT_TRUE(RSSUnit::IsWebLink("https://e.org/x"));
  EXPECT_TRUE(RSSUnit::IsWebLink("HTTP://e.org"));
  for (const char* L : {"javascript:alert(1)", "http://", "ftp://e.org", "http://e.org/a b", "data:text/html,x", ""})
    EXPECT_FALSE(RSSUnit::IsWebLink(L)) << L;
}

}  // namespace
