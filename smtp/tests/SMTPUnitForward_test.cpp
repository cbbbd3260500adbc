// Forwarding to remote hosts: outgoing queue files (grouping, envelope
// lines, source routes, refused values), deferred delivery into retry
// folders, dialing, statistics, and the files replayed by swaks into an
// aiosmtpd sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "Components/Lib/MimeUnit.h"
#include "core/PipeUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/MailQueueUnitRetry.h"
#include "smtp/SMTPUnit.h"
#include "smtp/SPFSRSUnit.h"
#include "smtp/UserStatisticsUnit.h"
#include "smtp/tests/SMTPTestFixture.h"
#include "testsupport/Files.h"
#include "testsupport/PythonReadings.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using namespace SMTPUnit;
using StructureUnit::MailServer;

/// A spooled message as a client sent it: CR LF lines, a dot-stuffed line,
/// 8-bit text.
const std::string Message =
    "Return-Path: <sender@foreign.net>\r\n"
    "From: Sender <sender@foreign.net>\r\n"
    "To: many recipients:;\r\n"
    "Subject: Quarterly figures\r\n"
    "Message-ID: <20140117102030.1234@foreign.net>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=windows-1252\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "Figures attached.\r\n"
    "..a line that starts with a dot\r\n"
    "Caf\xe9 \x80 5\r\n";

/// What the message reads as after SMTP's dot-stuffing is taken off.
std::string Unstuffed() {
  // Five characters give way to four, so the result is one byte shorter than Message. Only the dot
  // that opens the line is taken off; line ends and 8-bit bytes stay.
  std::string M = Message;
  M.replace(M.find("\r\n..a"), 5, "\r\n.a");
  return M;
}

// A queue file taken apart. Envelope holds the complete lines, the To lines among them, while To
// repeats just their values.
struct TQueueFile {
  std::string Name;
  std::vector<std::string> Envelope;  ///< the envelope lines
  std::vector<std::string> To;        ///< the "To: " values
  std::string Body;                   ///< what follows the envelope
};

// The envelope has no end mark, so the reader relies on the To lines coming last: the first other
// line after a To line starts the message. With "From: <s>", "To: <a>", "To: <b>", "Return-Path:
// ..." the envelope has three lines and Body begins at Return-Path. A message whose first line is
// itself "To: " would be misread, which the test message avoids.
TQueueFile ReadQueueFile(const fs::path& P) {
  TQueueFile Q;
  Q.Name = P.filename().string();
  const std::string Data = testsupport::ReadFileBytes(P.string());
  std::size_t Pos = 0;
  bool InTo = false;
  while (true) {
    const std::size_t End = Data.find("\r\n", Pos);
    if (End == std::string::npos) break;
    const std::string Line = Data.substr(Pos, End - Pos);
    const bool IsTo = Line.rfind("To: ", 0) == 0;
    // Leaves before Pos moves on, so this line stays part of Body. It also means the message's own
    // To header is never reached.
    if (InTo && !IsTo) break;
    Q.Envelope.push_back(Line);
    // 4 is the length of "To: ".
    if (IsTo) Q.To.push_back(Line.substr(4));
    InTo = InTo || IsTo;
    Pos = End + 2;
  }
  Q.Body = Data.substr(Pos);
  return Q;
}

/// The queue files (".tmp") of Folder and below, by name.
std::vector<TQueueFile> QueueFiles(const std::string& Folder) {
  std::vector<fs::path> Paths;
  // The error_code forms of the iterator do not throw, so a folder that does not exist simply
  // gives an empty list. Tests use that to check that nothing was queued.
  std::error_code EC;
  for (auto It = fs::recursive_directory_iterator(Folder, EC); !EC && It != fs::recursive_directory_iterator();
       It.increment(EC))
    if (It->is_regular_file() && It->path().extension() == ".tmp") Paths.push_back(It->path());
  // Directory order is unspecified; sorting by path gives the tests a stable order to compare
  // with.
  std::sort(Paths.begin(), Paths.end());
  std::vector<TQueueFile> R;
  for (const auto& P : Paths) R.push_back(ReadQueueFile(P));
  return R;
}

/// Every file of Folder and below, also those that are not queue files.
std::vector<std::string> AllFiles(const std::string& Folder) {
  // Gives bare names in no particular order. It is used to show that no partly written file stays
  // behind, which QueueFiles would pass over because of its extension.
  std::vector<std::string> R;
  std::error_code EC;
  for (auto It = fs::recursive_directory_iterator(Folder, EC); !EC && It != fs::recursive_directory_iterator();
       It.increment(EC))
    if (It->is_regular_file()) R.push_back(It->path().filename().string());
  return R;
}

std::string Python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Each test starts with one spooled message and a connection C that carries its sender, size and
// peer address. Tests change C or MailServer and then look at the queue files that HandleForwards
// leaves.
class ForwardTest : public SMTPTest {
 protected:
  void SetUp() override {
    SMTPTest::SetUp();
    // With DNS on, recipients are grouped by domain; the grouping test turns it off for one case.
    MailServer.Config.System.UseDNS = true;
    MailServer.MaxMTARecipients = 100;
    MailServer.Config.EventLog.SMTP = StructureUnit::ltDebug;
    Spool = Root + "spool/20140117102030.0001.tmp";
    testsupport::WriteFileBytes(Spool, Message);
    C = NewSMTPConnection();
    C->FileName = Spool;
    C->From = "<sender@foreign.net>";
    C->Size = static_cast<int32_t>(Message.size());
    C->RemoteAddress = "192.0.2.10";
    // CachedLocalIPS is global, and one test replaces it, so TearDown restores it.
    SavedIPs = CachedLocalIPS;
  }
  void TearDown() override {
    // The connection is reset while the folders of the fixture are still there, before the base
    // TearDown. The retry schedule is global as well and is emptied for the next test.
    ResetData(*C, true, true);
    CachedLocalIPS = SavedIPs;
    MailQueueUnit::DateTimeCount.clear();
    SMTPTest::TearDown();
  }
  // The recipients of each queue file, with the files in name order. The expected tables depend on
  // that order for the groups and on list order within a group.
  std::vector<std::vector<std::string>> Groups() {
    std::vector<std::vector<std::string>> G;
    for (const auto& Q : QueueFiles(CommandUnit::OutgoingPath)) G.push_back(Q.To);
    return G;
  }
  std::string SMTPLog() {
    std::string All;
    for (const std::string& L : accounts_test::LogLines(Root, "")) All += L + "\n";
    return All;
  }
  std::string Spool, SavedIPs;
  std::unique_ptr<TSMTPConnection> C;
};

TEST_F(ForwardTest, GroupsRecipientsPerDomainWithinTheLimit) {
  const struct {
    const char* Name;
    const char* List;
    int Max;
    const char* Limits;  // smtplimitsexceptions.dat, or nullptr
    bool UseDNS;
    std::vector<std::vector<std::string>> Expected;
  } Cases[] = {
      {"five in one domain by two", "a@x.net;b@x.net;<c@x.net>;d@X.net;e@x.net", 2, nullptr, true,
       {{"<a@x.net>", "<b@x.net>"}, {"<c@x.net>", "<d@X.net>"}, {"<e@x.net>"}}},
      {"a maximum of 0", "a@x.net;b@x.net", 0, nullptr, true, {{"<a@x.net>"}, {"<b@x.net>"}}},
      {"two domains interleaved", "a@x.net;b@y.org;c@x.net;d@y.org;", 10, nullptr, true,
       {{"<a@x.net>", "<c@x.net>"}, {"<b@y.org>", "<d@y.org>"}}},
      {"a longer domain is another one", "a@x.net;b@x.net.evil;c@sub.x.net", 10, nullptr, true,
       {{"<a@x.net>"}, {"<b@x.net.evil>"}, {"<c@sub.x.net>"}}},
      {"the limits file", "a@x.net;b@x.net;c@x.net;d@y.org;e@y.org", 100,
       "other.net:1\n X.NET : 1\nx.net : 2\n\ny.org:0\n", true,
       {{"<a@x.net>", "<b@x.net>"}, {"<c@x.net>"}, {"<d@y.org>", "<e@y.org>"}}},
      {"without DNS every domain goes to one host", "a@x.net;b@y.org;c@x.net", 10, nullptr, false,
       {{"<a@x.net>", "<b@y.org>", "<c@x.net>"}}},
  };
  for (const auto& T : Cases) {
    SCOPED_TRACE(T.Name);
    // The queue and the limits file are both cleared, since a file left by one case would change
    // the groups of the next.
    fs::remove_all(CommandUnit::OutgoingPath);
    fs::remove(CommandUnit::ConfigPath + "smtplimitsexceptions.dat");
    if (T.Limits) testsupport::WriteFileBytes(CommandUnit::ConfigPath + "smtplimitsexceptions.dat", T.Limits);
    MailServer.MaxMTARecipients = T.Max;
    MailServer.Config.System.UseDNS = T.UseDNS;
    EXPECT_TRUE(HandleForwards(*C, T.List, "", true, true, false));
    EXPECT_EQ(Groups(), T.Expected);
  }
  // Case 4 is the one with the limits file. A domain is looked up here in its exact letter case,
  // with blanks around name and number ignored: "x.net" finds 2 and "X.NET" finds 1.
  testsupport::WriteFileBytes(CommandUnit::ConfigPath + "smtplimitsexceptions.dat", Cases[4].Limits);
  EXPECT_EQ(GetMaxMTARecipients("x.net"), 2);
  EXPECT_EQ(GetMaxMTARecipients("X.NET"), 1);
  // A listed limit of 0 falls back to the general maximum, which is 10 at this point, left by the
  // last case. In the table the same entry let both y.org recipients share a file under a maximum
  // of 100.
  EXPECT_EQ(GetMaxMTARecipients("y.org"), MailServer.MaxMTARecipients);
}

// Sets the optional envelope values and compares the whole list, so a missing, extra or moved line
// fails. The To lines must close the envelope, because a reader finds the start of the message by
// them.
TEST_F(ForwardTest, WritesTheEnvelopeLinesInOrderBeforeTheMessage) {
  C->IsRemoveList = true;
  C->RemoveAddressFile = "lists/dead";
  C->ENVID = "QQ314159";
  C->RET = "HDRS";
  C->MsgID = "MSG0001";
  C->OriginalMsgID = "ORIG0001";
  C->Flags = 12;
  C->IsLocalUser = true;
  C->LocalUserEmail = "alice@example.com";
  C->SenderMailbox = "<alice@example.com>";
  C->SenderMailboxForwardTo = "<fwd@far.example>";
  C->ForwardToHost = true;
  C->DynamicHost = "smart.example:587";
  // The two addresses come one with angle brackets and one without; both are written with them.
  ASSERT_TRUE(HandleForwards(*C, "<bob@far.example>;carol@far.example", "", true, true, false));
  const auto Q = QueueFiles(CommandUnit::OutgoingPath);
  ASSERT_EQ(Q.size(), 1u);
  EXPECT_EQ(Q[0].Envelope, (std::vector<std::string>{
                               "ListFile: lists/dead", "EnvID: QQ314159", "Ret: HDRS", "MsgID: MSG0001",
                               "OrigMsgID: ORIG0001", "Host: smart.example:587", "Flags: 12",
                               "LocalSender: alice@example.com", "SenderMailbox: <alice@example.com>",
                               "SenderMailboxForwardTo: <fwd@far.example>", "From: <sender@foreign.net>",
                               "To: <bob@far.example>", "To: <carol@far.example>"}));
  // The message is copied byte for byte, its dot-stuffing and its Return-Path line included.
  EXPECT_EQ(Q[0].Body, Message);
  // Only complete files are left: no ".tm$".
  EXPECT_EQ(AllFiles(CommandUnit::OutgoingPath).size(), 1u);
}

// A route such as <@relay:user@domain> asks the server to send through a named host. Here it is
// followed only once the connection is authenticated; otherwise the recipient is kept and the
// route is dropped.
TEST_F(ForwardTest, SourceRoutesChooseTheRelayOnlyForTrustedSenders) {
  // The list has a semicolon before and after each address.
  CachedLocalIPS = ";127.0.0.9;";
  const std::string Routed = "<@relay.example.net#2525:bob@far.example>";
  ASSERT_TRUE(HandleForwards(*C, Routed, "", true, true, false));
  auto Q = QueueFiles(CommandUnit::OutgoingPath);
  ASSERT_EQ(Q.size(), 1u);
  // The prefix ip_given_ marks a file that is to go to a given host. The ignored route therefore
  // leaves an ordinary name and no Host line.
  EXPECT_EQ(Q[0].Name.rfind("ip_given_", 0), std::string::npos);
  EXPECT_EQ(Q[0].Envelope, (std::vector<std::string>{"From: <sender@foreign.net>", "To: <bob@far.example>"}));
  EXPECT_NE(SMTPLog().find("Source route ignored"), std::string::npos);

  fs::remove_all(CommandUnit::OutgoingPath);
  C->Auth = true;
  ASSERT_TRUE(HandleForwards(*C, Routed + ";dave@far.example;<@relay.example.net#2525:erin@other.example>", "",
                             true, true, false));
  Q = QueueFiles(CommandUnit::OutgoingPath);
  // Routed recipients are grouped by relay and not by domain: bob and erin share a file though
  // their domains differ, while dave, in bob's domain but without a route, gets his own.
  ASSERT_EQ(Q.size(), 2u);
  // Picks the two files by their prefix, so the test does not depend on which name sorts first.
  const auto& R = Q[0].Name.rfind("ip_given_", 0) == 0 ? Q[0] : Q[1];
  const auto& Plain = Q[0].Name.rfind("ip_given_", 0) == 0 ? Q[1] : Q[0];
  EXPECT_EQ(R.Name.rfind("ip_given_", 0), 0u);
  // "#2525" in the route becomes ":2525" in the Host line.
  EXPECT_EQ(R.Envelope, (std::vector<std::string>{"Host: relay.example.net:2525", "From: <sender@foreign.net>",
                                                  "To: <bob@far.example>", "To: <erin@other.example>"}));
  EXPECT_EQ(Plain.To, (std::vector<std::string>{"<dave@far.example>"}));

  // Through one of the server's own addresses: queued, not counted as sent out.
  fs::remove_all(CommandUnit::OutgoingPath);
  MailServer.Config.EventLog.UserStat = true;
  C->IsLocalUser = true;
  C->LocalUserEmail = "alice@example.com";
  C->LocalUser = accounts_test::MakeUser("alice");
  // The mailbox path is written with backslashes, yet the statistics file is found under
  // mail/example.com/alice/.
  C->LocalUser.MailBoxPath.Assign("example.com\\alice\\");
  ASSERT_TRUE(HandleForwards(*C, "@127.0.0.9:frank@far.example", "", true, false, false));
  EXPECT_EQ(QueueFiles(CommandUnit::OutgoingPath).size(), 1u);
  EXPECT_FALSE(fs::exists(Root + "mail/example.com/alice/userstat.dat"));
  // Three recipients give three files, and frank's goes to the server's own address again. That
  // leaves gina's and hal's: 2 sent out and twice the message size.
  ASSERT_TRUE(HandleForwards(*C, "@127.0.0.9:frank@far.example;gina@far.example;hal@near.example", "", true, false,
                             false));
  const auto Stats = UserStatisticsUnit::ReadUserStats(
      testsupport::ReadFileBytes(Root + "mail/example.com/alice/userstat.dat"));
  ASSERT_EQ(Stats.size(), 1u);
  EXPECT_EQ(Stats[0].SentOut, 2u);  // two queue files went out
  EXPECT_EQ(Stats[0].AmountSentOut, 2 * Message.size());
}

TEST_F(ForwardTest, CheckSourceRelaySplitsRoutes) {
  const struct {
    const char* In;
    bool Routed;
    const char* Host;
    const char* Address;
  } Cases[] = {
      {"@relay.example.net:bob@far.example", true, "relay.example.net", "bob@far.example"},
      {"<@relay.example.net#2525:bob@far.example>", true, "relay.example.net:2525", "bob@far.example"},
      {"<@[192.0.2.1]:bob@far.example>", true, "192.0.2.1", "bob@far.example"},
      {"@one.example,@two.example:bob@far.example", true, "one.example", "@two.example:bob@far.example"},
      {"bob@far.example", false, "", "bob@far.example"},
      {"@nocolon.example", false, "", "@nocolon.example"},
      {"<@>", false, "", "<@>"},
  };
  for (const auto& T : Cases) {
    std::string X = T.In, H;
    EXPECT_EQ(CheckSourceRelay(X, H), T.Routed) << T.In;
    EXPECT_EQ(H, T.Host) << T.In;
    // Without a route X must come back exactly as given, brackets included, as with "<@>", and H
    // stays empty.
    EXPECT_EQ(X, T.Routed ? std::string(T.Address) : std::string(T.In)) << T.In;
  }
}

TEST_F(ForwardTest, ValuesWithLineBreaksNeverReachAQueueFile) {
  // The second part is built with an explicit length because it has a NUL inside, where a string
  // made from the bare literal would end.
  ASSERT_TRUE(HandleForwards(*C, std::string("ok@far.example;evil@far.example\r\nTo: <x@y.z>;") +
                                     std::string("nul\0@far.example", 17) + ";also@far.example",
                             "", true, true, false));
  // A bad recipient is left out on its own; the good ones before and after it are still queued, in
  // one file.
  EXPECT_EQ(Groups(), (std::vector<std::vector<std::string>>{{"<ok@far.example>", "<also@far.example>"}}));
  EXPECT_NE(SMTPLog().find("Recipient refused"), std::string::npos);

  fs::remove_all(CommandUnit::OutgoingPath);
  // A bad sender would spoil every file, so the whole call is refused and nothing is written.
  C->From = "<a@b.c>\r\nTo: <victim@x.y>";
  EXPECT_FALSE(HandleForwards(*C, "ok@far.example", "", true, true, false));
  EXPECT_TRUE(AllFiles(CommandUnit::OutgoingPath).empty());

  // A queue file that cannot be written: false, and nothing half-written left.
  C->From = "<sender@foreign.net>";
  fs::remove_all(Root + "queue");
  // A plain file takes the place of the outgoing folder, so no queue file can be created below it.
  testsupport::WriteFileBytes(Root + "queue/outgoing", "a file where the folder should be");
  EXPECT_FALSE(HandleForwards(*C, "ok@far.example", "", true, true, false));
  // Now the target can be created but the spooled message is gone. The call must not leave a file
  // with only an envelope. OutgoingPath moves because the old one is still blocked.
  C->FileName = Root + "spool/missing.tmp";
  CommandUnit::OutgoingPath = Root + "queue/out2/";
  EXPECT_FALSE(HandleForwards(*C, "ok@far.example", "", true, true, false));
  EXPECT_TRUE(AllFiles(CommandUnit::OutgoingPath).empty());
}

TEST_F(ForwardTest, OutgoingSpamUnderTheRejectRuleIsDroppedAndLogged) {
  C->SetGlobalIsSpam(true);
  MailServer.AntiSpam.SpamOutgoingRules = StructureUnit::osrReject;
  // Dropping the spam still returns true, so the caller sees the forward as done and has no
  // failure to act on. With osrStandard the same message, still marked as spam, is queued.
  EXPECT_TRUE(HandleForwards(*C, "bob@far.example", "", true, true, false));
  EXPECT_TRUE(AllFiles(CommandUnit::OutgoingPath).empty());
  EXPECT_NE(SMTPLog().find("HandleForwards - Spam Rejected (bob@far.example)"), std::string::npos);
  MailServer.AntiSpam.SpamOutgoingRules = StructureUnit::osrStandard;
  EXPECT_TRUE(HandleForwards(*C, "bob@far.example", "", true, true, false));
  EXPECT_EQ(QueueFiles(CommandUnit::OutgoingPath).size(), 1u);
}

// SRS rewrites the sender to an address of this server, so that bounces return here and can be
// turned back into the original address.
TEST_F(ForwardTest, ForeignSendersGetAnSRSReturnPath) {
  MailServer.SRS = true;
  MailServer.SRSKey = "k3y";
  C->SenderMailbox = "<list-owner@foreign.net>";
  // The fourth argument is false here, unlike in the tests that leave SRS off; with true the
  // sender would be kept as it is.
  ASSERT_TRUE(HandleForwards(*C, "bob@far.example", "", false, true, false));
  auto Q = QueueFiles(CommandUnit::OutgoingPath);
  ASSERT_EQ(Q.size(), 1u);
  // Envelope[0] is the SenderMailbox line and Envelope[1] the From line; 6 is the length of "From:
  // ". SenderMailbox is rewritten in the same way.
  const std::string From = Q[0].Envelope[1].substr(6);
  EXPECT_EQ(From, GetSRSFrom("<sender@foreign.net>"));
  EXPECT_NE(From.find("=foreign.net=sender@example.com>"), std::string::npos) << From;  // the primary domain
  EXPECT_EQ(Q[0].Envelope[0].rfind("SenderMailbox: <SRS0+", 0), 0u) << Q[0].Envelope[0];
  std::string Back;
  // The key has to be the one set in MailServer.SRSKey above; with it the rewritten address leads
  // back to the original sender.
  EXPECT_TRUE(SPFSRSUnit::SRS_CheckedBounceReturnPath("k3y", From, true, rtl::NowUTC(), Back));
  EXPECT_EQ(Back, "<sender@foreign.net>");

  // A sender of a local domain keeps its own domain with DomainIP.
  MailServer.DomainIP = true;
  EXPECT_NE(GetSRSFrom("<bob@other.org>").find("@other.org>"), std::string::npos);
  // SkipSRS, and the null sender.
  fs::remove_all(CommandUnit::OutgoingPath);
  C->From = "<>";
  ASSERT_TRUE(HandleForwards(*C, "bob@far.example", "", false, true, false));
  Q = QueueFiles(CommandUnit::OutgoingPath);
  ASSERT_EQ(Q.size(), 1u);
  // The null sender is left alone although SRS is on. SenderMailbox is still set, so From is again
  // the second line.
  EXPECT_EQ(Q[0].Envelope[1], "From: <>");
}

TEST_F(ForwardTest, DeferredDeliveryIsReadCappedAndQueuedInTheRetryFolder) {
  const double Now = rtl::EncodeDate(2014, 1, 10) + rtl::EncodeTime(8, 0, 0, 0);
  // The three spellings below all give this value, with +0100, with GMT and without a zone: the
  // clock time is taken as written and the zone is not applied. The weekday may be missing, the
  // month may be in any case, and year 14 means 2014.
  const double Jan17 = rtl::EncodeDate(2014, 1, 17) + rtl::EncodeTime(10, 20, 30, 0);
  const struct {
    const char* Value;
    double Expected;
  } Cases[] = {
      {"Fri, 17 Jan 14 10:20:30 +0100", Jan17},
      {"17 jan 2014 10:20:30 GMT", Jan17},
      {"Fri, 17 Jan 2014 10:20:30", Jan17},
      {"Fri, 17 Jan 2015 10:20:30 +0000", Now + MaxDeferredDeliveryDays},  // capped
      {"Thu, 09 Jan 2014 10:20:30 +0000", 0},                             // past
      {"Fri, 32 Jan 2014 10:20:30 +0000", 0},
      {"Fri, 17 Foo 2014 10:20:30 +0000", 0},
      {"Fri, 17 Jan 2014 10:20", 0},
      {"Fri, 17 Jan 2014 25:20:30", 0},
      {"Fri, 17 Jan 99999999999 10:20:30", 0},
      {"", 0},
  };
  // 0 means no deferral, and it is the answer for past, malformed and out-of-range values alike,
  // such as hour 25 or a missing seconds part. A date too far ahead is moved to the cap instead.
  // The tolerance of 1e-9 days is about 0.09 ms.
  for (const auto& T : Cases) EXPECT_NEAR(DeferredDeliveryTime(T.Value, Now), T.Expected, 1e-9) << T.Value;

  // A message asking for later delivery lands in the retry folder of that time.
  TTestClock Clock(Now - rtl::UTCOffsetMinutesAt(Now) / 1440.0);
  MailServer.Config.Exchange.HeaderFunctions = true;
  testsupport::WriteFileBytes(Spool, "Deferred-Delivery: Fri, 17 Jan 14 10:20:30 +0100\r\n" + Message);
  ASSERT_TRUE(HandleForwards(*C, "bob@far.example", "", true, true, false));
  // The deferred message skips the outgoing folder and waits in the retry folder only.
  EXPECT_TRUE(QueueFiles(CommandUnit::OutgoingPath).empty());
  const auto Q = QueueFiles(CommandUnit::RetryPath);
  ASSERT_EQ(Q.size(), 1u);
  // The name ends in the packed file date of the wanted time and "_1" for the first attempt. Only
  // this tail is compared, because the part before it is generated.
  const std::string Expected = "-" + std::to_string(rtl::DateTimeToFileDate(Jan17)) + "_1.tmp";
  EXPECT_EQ(Q[0].Name.substr(Q[0].Name.size() - Expected.size()), Expected);
  EXPECT_TRUE(fs::exists(MailQueueUnit::GetForwardDirName(Jan17, false) + Q[0].Name));
}

// SetForwardTimeCount rewrites Name in place. The stem gets "-" and the file date of the base
// time, then "_" and the attempt, before the first dot; an older mark such as "-123_1" is
// replaced, and ".0001.tmp" is kept whole.
TEST_F(ForwardTest, RetryNamesCarryTheFileDateAndTheAttempt) {
  const double Now = rtl::EncodeDate(2014, 1, 10) + rtl::EncodeTime(8, 0, 0, 0);
  TTestClock Clock(Now - rtl::UTCOffsetMinutesAt(Now) / 1440.0);
  // One hour after now, so that a due time counted from Base can be told from one counted from the
  // clock.
  const double Base = Now + 1.0 / 24;
  const std::string FD = std::to_string(rtl::DateTimeToFileDate(Base));
  const double Min = 1.0 / 1440;
  const struct {
    std::vector<double> Schedule;
    const char* Name;
    int Count;
    bool Remain;
    std::string ExpectedName;
    double Due;  // 0: own folder
  } Cases[] = {
      {{10 * Min, 20 * Min, 30 * Min}, "out/201401100800000001.tmp", 3, false, "201401100800000001-" + FD + "_3.tmp",
       Base + 30 * Min},
      {{10 * Min, 20 * Min, 30 * Min}, "201401100800000001.tmp", 4, false, "201401100800000001-" + FD + "_4.tmp",
       Base + 30 * Min},
      {{10 * Min}, "20140110080000-123_1.0001.tmp", 2, false, "20140110080000-" + FD + "_2.0001.tmp",
       Base + 10 * Min},
      {{}, "noext", 1, false, "noext-" + FD + "_1", Base},
      {{-5.0}, "x.tmp", 1, false, "x-" + FD + "_1.tmp", Now},  // never before now
      {{}, "x.tmp", 0, false, "x-" + FD + "_1.tmp", Base},     // attempt 0 counts as 1
      {{10 * Min}, "keep/x.tmp", 1, true, "x-" + FD + "_1.tmp", 0},
  };
  for (const auto& T : Cases) {
    // Delays are in days, one for each attempt. Attempt 3 takes the third entry, 30 minutes;
    // attempt 4 goes past the end and takes the last one again. An empty schedule makes the file
    // due at Base itself, and a delay of -5 days is raised to now.
    MailQueueUnit::DateTimeCount = T.Schedule;
    std::string Name = T.Name;
    MailQueueUnit::SetForwardTimeCount(Name, Base, T.Count, T.Remain);
    // With Remain the file stays in its own folder; otherwise the folder comes from the due time
    // and the old one, like "out/", is dropped.
    const std::string Folder = T.Due == 0 ? "keep/" : MailQueueUnit::GetForwardDirName(T.Due, false);
    EXPECT_EQ(Name, Folder + T.ExpectedName) << T.Name;
    if (T.Due != 0) {
      // The retry folder must exist when the call returns, ready for the file to be moved into it.
      EXPECT_TRUE(fs::is_directory(Folder)) << Folder;
    }
  }
  // Folders are named in GMT; a base time without a DOS date means now.
  EXPECT_EQ(MailQueueUnit::GetForwardDirName(Now, true),
            rtl::FormatDateTime("yyyy-mm-dd_hh-nn", Now - rtl::UTCOffsetMinutesAt(Now) / 1440.0));
  std::string Old = "x.tmp";
  MailQueueUnit::DateTimeCount = {};
  // A base of 0 is replaced by the time of the test clock in the file date.
  MailQueueUnit::SetForwardTimeCount(Old, 0, 1, true);
  EXPECT_EQ(Old, "x-" + std::to_string(rtl::DateTimeToFileDate(Now)) + "_1.tmp");
}

TEST_F(ForwardTest, DialsOnTheWaitingCountAndOnListedHeaderLines) {
  // Takes the place of the control service and records the commands sent to it, so that dialing
  // shows up as "#1290(0|0)".
  TRunningService Control(Root, ServicesFuncUnit::stControl);
  ASSERT_TRUE(Control.Ready());
  MailServer.Config.EventLog.DialOnDemand = true;
  // The list has a "#" comment, a blank line and a remark after "//". The spooled message has no
  // X-Priority line, so it can match only through its Subject, once the remark is cut off.
  testsupport::WriteFileBytes(CommandUnit::ConfigPath + "dialheader.dat",
                              "# lines that make the server dial\r\nX-Priority: 1 (Highest)\r\n\r\n"
                              "Subject: Quarterly figures // urgent\r\n");
  // The header line matches in any letter case; a body line does not count.
  EXPECT_TRUE(GetDialHeader(Spool));
  testsupport::WriteFileBytes(Root + "body.eml", "Subject: other\r\n\r\nX-Priority: 1 (Highest)\r\n");
  EXPECT_FALSE(GetDialHeader(Root + "body.eml"));
  // The second line differs from the listed one in letter case alone.
  testsupport::WriteFileBytes(Root + "case.eml", "x-priority:  1 (HIGHEST)\r\nx-priority: 1 (highest)\r\n\r\n");
  EXPECT_TRUE(GetDialHeader(Root + "case.eml"));
  EXPECT_FALSE(GetDialHeader(Root + "missing.eml"));

  EXPECT_FALSE(ProceedDialFunction(Spool, false));  // neither rule on
  MailServer.Config.EventLog.DialOnDemandHeader = true;
  // The rule is on now, but this file has the listed line only in its body, so no command goes
  // out.
  EXPECT_FALSE(ProceedDialFunction(Root + "body.eml", false));
  EXPECT_TRUE(ProceedDialFunction(Spool, false));
  EXPECT_EQ(Control.Calls(1), (std::vector<std::string>{"#1290(0|0)"}));

  // On the count: two files waiting out of three wanted, then a third.
  MailServer.Config.EventLog.More.DialOnDemandExceed = 3;
  // Two domains make two waiting files, fewer than the 3 wanted, so the control service has still
  // seen a single call.
  ASSERT_TRUE(HandleForwards(*C, "a@x.net;b@y.net", "", true, true, false));
  EXPECT_EQ(Control.Calls(1).size(), 1u);
  ASSERT_TRUE(HandleForwards(*C, "c@z.net", "", true, true, false));
  // The third file brings the count to 3, and reaching the limit is enough for a second call.
  EXPECT_EQ(Control.Calls(2), (std::vector<std::string>{"#1290(0|0)", "#1290(0|0)"}));
  // With true the same three files give 1, so only the form with false can be held against the
  // limit.
  EXPECT_EQ(MailQueueUnit::GetForwardFilesTotal(CommandUnit::OutgoingPath, true), 1);
  EXPECT_EQ(MailQueueUnit::GetForwardFilesTotal(CommandUnit::OutgoingPath, false), 3);
  EXPECT_TRUE(ProceedDialFunction("", true));
}

// Runs the whole way from a recipient list through the queue files to a receiving SMTP server. The
// files are first checked against the list, then replayed, and what the server got is compared
// with the files.
TEST_F(ForwardTest, AThousandRecipientsReachTheSinkThroughSwaks) {
  if (std::system("command -v swaks >/dev/null 2>&1") != 0) GTEST_SKIP() << "swaks is not installed";
  MailServer.SRS = true;
  MailServer.SRSKey = "queue-test-key";
  MailServer.MaxMTARecipients = 10;
  testsupport::WriteFileBytes(CommandUnit::ConfigPath + "smtplimitsexceptions.dat", "d07.example:4\n");
  std::string List;
  std::map<std::string, std::vector<std::string>> ByDomain;
  for (int i = 0; i < 1000; ++i) {
    char Domain[32], Address[64];
    // i % 100 spreads the 1000 recipients over 100 domains of 10 each; d07.example gets r007, r107
    // and so on up to r907. Every third address is written in angle brackets, to mix both
    // spellings.
    std::snprintf(Domain, sizeof Domain, "d%02d.example", i % 100);
    std::snprintf(Address, sizeof Address, "r%03d@%s", i, Domain);
    List += std::string(i % 3 ? "" : "<") + Address + (i % 3 ? ";" : ">;");
    ByDomain[Domain].push_back(std::string("<") + Address + ">");
  }
  ASSERT_TRUE(HandleForwards(*C, List, "", false, true, false));
  const auto Q = QueueFiles(CommandUnit::OutgoingPath);
  // 99 domains need one file each, and the limited one needs three: 99 + 3 = 102.
  ASSERT_EQ(Q.size(), 102u);  // 10 per domain in one file; d07.example by 4, 4 and 2
  std::map<std::string, std::vector<std::string>> Seen;
  std::string Cmd = Python() + " '" + std::string(TEST_DATA_DIR) + "/replay_queue.py'";
  for (const auto& F : Q) {
    // The first recipient names the domain of the file, and the others must agree with it.
    const std::string Domain = MimeUnit::ExtractDomain(F.To[0]);
    ASSERT_LE(F.To.size(), Domain == "d07.example" ? 4u : 10u);
    for (const auto& T : F.To) {
      EXPECT_EQ(MimeUnit::ExtractDomain(T), Domain);
      Seen[Domain].push_back(T);
    }
    EXPECT_EQ(F.Body, Message);
    Cmd += " '" + CommandUnit::OutgoingPath + F.Name + "'";
  }
  // Files come in name order, so the recipients are sorted before comparing. ByDomain is in order
  // already, because i rises and the numbers have a fixed width.
  for (auto& [D, L] : Seen) std::sort(L.begin(), L.end());
  EXPECT_EQ(Seen, ByDomain);

  // Each file replayed: the sink got the envelope it names and the bytes.
  std::map<std::string, std::string> RcptsOf;
  // The sink reports recipients without brackets and joined by commas, so the expected value is
  // put in the same form, under the file's name.
  for (const auto& F : Q) {
    std::string R;
    for (const auto& T : F.To) R += (R.empty() ? "" : ",") + T.substr(1, T.size() - 2);
    RcptsOf[F.Name] = R;
  }
  // Error output is merged into Out. It shows in the failure message, and a stray line in it fails
  // the check for four fields below.
  FILE* P = ::popen((Cmd + " 2>&1").c_str(), "r");
  ASSERT_NE(P, nullptr);
  std::string Out;
  char Buf[4096];
  while (std::fgets(Buf, sizeof Buf, P)) Out += Buf;
  EXPECT_EQ(::pclose(P), 0) << Out.substr(0, 2000);
  const std::string SRSFrom = GetSRSFrom("<sender@foreign.net>");
  std::set<std::string> Received;
  std::size_t Pos = 0;
  while (Pos < Out.size()) {
    const std::size_t End = Out.find('\n', Pos);
    const std::string Line = Out.substr(Pos, End - Pos);
    // A last line without a line feed is still read: End is then npos, and Pos moves to the end to
    // stop the loop.
    Pos = End == std::string::npos ? Out.size() : End + 1;
    std::vector<std::string> F;
    // Splits at tabs. For "a\tb" S is 0 and then 2, giving "a" and "b"; S = 4 ends the loop. The
    // min lets the last field end with the line, and an empty field after a closing tab is kept.
    for (std::size_t S = 0, T; S <= Line.size(); S = T + 1) {
      T = std::min(Line.find('\t', S), Line.size());
      F.push_back(Line.substr(S, T - S));
    }
    // The fields are the queue file's name, the sender, the recipients and the message in hex,
    // which keeps its line ends and 8-bit bytes out of the line format.
    ASSERT_EQ(F.size(), 4u) << Line;
    EXPECT_EQ("<" + F[1] + ">", SRSFrom);
    EXPECT_EQ(F[2], RcptsOf[F[0]]) << F[0];
    // The queue file keeps the stuffed dot, and the receiving server takes it off, so the arrived
    // text equals Unstuffed() and not Message.
    EXPECT_EQ(testsupport::FromHex(F[3]), Unstuffed()) << F[0];
    Received.insert(F[0]);
  }
  // Received is a set of names, so equal sizes mean that each queue file arrived and a repeat
  // cannot hide a missing one.
  EXPECT_EQ(Received.size(), Q.size());
}

}  // namespace
}  // namespace smtp_test
