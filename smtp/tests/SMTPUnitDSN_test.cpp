// Delivery status notices, attachment stripping, postmaster aliases,
// no-reply senders and quota warnings. Every notice is read by Python's
// email package and by flufl.bounce (the bounce reader of list managers);
// the hand-over to delivery is recorded.
#include <stdio.h>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "platform/rtl/FileSystem.h"
#include "Components/Lib/ObjectCollection.h"
#include "filters/AntiVirusUnit.h"
#include "smtp/SMTPUnit.h"
#include "smtp/SPFSRSUnit.h"
#include "smtp/tests/SMTPTestFixture.h"
#include "smtp/tests/SMTPTestSupport.h"
#include "testsupport/Files.h"
#include "testsupport/PythonPeer.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using namespace SMTPUnit;
using StructureUnit::MailServer;
using StructureUnit::TDomainConfig;

/// The lines read_dsn.py prints for File (Args before the file).
std::vector<std::string> PythonReading(const std::string& File, const std::string& Args = "") {
  // Standard error is merged into the output, so when the script fails, the last line read is the
  // end of its error text and line Lines.back() below can show it. Both paths stand in single
  // quotes for the shell, so neither may hold a single quote itself.
  const std::string Cmd =
      testsupport::SystemPython() + " '" + TestData("dsn/read_dsn.py") + "' " + Args + " '" + File + "' 2>&1";
  std::vector<std::string> Lines;
  FILE* P = ::popen(Cmd.c_str(), "r");
  // Without a pipe the reading is empty and no failure is recorded here; it is the callers'
  // comparisons with expected lines that fail then.
  if (!P) return Lines;
  char Buf[4096];
  std::string Line;
  // fgets takes at most 4095 bytes at a time, so an output line has to stay below that to come
  // back as one entry.
  while (fgets(Buf, sizeof Buf, P)) {
    // Just the line end is taken off. Trailing blanks stay, because the callers compare whole
    // lines.
    Line = Buf;
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) Line.pop_back();
    Lines.push_back(Line);
  }
  // pclose returns the wait status, which is 0 only if the script ended normally with exit code 0.
  // The check does not stop the test, so the lines read so far are still returned.
  EXPECT_EQ(::pclose(P), 0) << "read_dsn.py failed: " << (Lines.empty() ? "" : Lines.back());
  return Lines;
}

/// The lines of a reading that begin with Kind + " " (that prefix taken off).
std::vector<std::string> Items(const std::vector<std::string>& Reading, const std::string& Kind) {
  // The order of the reading is kept, so comparing the result with a vector checks order and count
  // as well as content. The blank after Kind keeps kinds apart: "part" does not pick up a line
  // that begins with "parts", and "report-type delivery-status" is not an item of "type".
  std::vector<std::string> Out;
  for (const auto& L : Reading)
    if (L.starts_with(Kind + " ")) Out.push_back(L.substr(Kind.size() + 1));
  return Out;
}

bool Has(const std::vector<std::string>& V, const std::string& S) {
  // The entire entry has to be equal; a line that merely contains S does not count.
  return std::find(V.begin(), V.end(), S) != V.end();
}

/// The header lines of a message text (up to its empty line).
std::vector<std::string> HeaderLines(const std::string& Content) {
  // Lines are split at CR LF alone, so a lone CR or LF stays inside its entry, where a test can
  // look for it. A folded header gives one entry for each of its physical lines.
  std::vector<std::string> Out;
  std::size_t Pos = 0;
  while (Pos < Content.size()) {
    std::size_t End = Content.find("\r\n", Pos);
    // End equal to Pos is the empty line that closes the header. A last piece without CR LF is
    // dropped.
    if (End == std::string::npos || End == Pos) break;
    Out.push_back(Content.substr(Pos, End - Pos));
    Pos = End + 2;
  }
  return Out;
}

// Fixture for tests that call the notice functions and then look at what the recorder kept of the
// hand-over instead of a real delivery. Reported builds the connection record a notice is about,
// and ReadNotice passes the recorded text through the Python reader. The server settings are
// global state, so SetUp gives them the values that the expected texts depend on.
class DSNTest : public SMTPTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since the paths below are built from Root.
    SMTPTest::SetUp();
    Settings = std::make_unique<TServerSettings>();
    MailServer.Config.System.DaemonName.Assign("Mail Daemon");
    MailServer.Config.System.DaemonAlias.Assign("postmaster");
    // These minutes appear as they are in the subject and the text of the delay notice ("240
    // minutes").
    MailServer.Config.Delivery.UndeliverableWarning = 240;
    // The delay notice gives this limit in hours: 2880 / 60 = 48, the "48 hours old" of the
    // expected text.
    MailServer.SMSExpireMins = 2880;
    MailServer.SRSKey.Assign("srs-test-key");
    Temp = std::make_unique<TTempDirEnv>(Root + "temp/");
    Recorder = std::make_unique<TFinishAllRecorder>();
    fs::create_directories(Root + "spool");
  }
  void TearDown() override {
    // The helpers go in the reverse order of their creation, and before the base fixture is taken
    // down.
    Recorder.reset();
    Temp.reset();
    Settings.reset();
    SMTPTest::TearDown();
  }

  /// The fixture message with three recipients, spooled.
  std::unique_ptr<TSMTPConnection> Reported(const std::string& From = "<anna@remote.test>") {
    const std::string Path = Root + "spool/202607011229590001.tmp";
    // The path is the same on each call, and several tests call this in a loop. Without
    // overwrite_existing the second copy would throw; with it each case also starts from the
    // unchanged message, whatever the case before did to the file.
    fs::copy_file(TestData("dsn/message.eml"), Path, fs::copy_options::overwrite_existing);
    auto C = NewSMTPConnection();
    C->FileName.Assign(Path);
    C->From.Assign(From);
    C->Recipient = "<a@example.com>;<b@remote.test>;<c@far.test>;";
    // This has to agree with the number of addresses in Recipient; nothing here derives it. The
    // test of the transfer recipients expects it as the first line of its file.
    C->Recipients = 3;
    // Comes back in the notices twice: as "(id QQ314159)" in the text and as Original-Envelope-Id
    // in the status part.
    C->ENVID.Assign("QQ314159");
    C->MsgID.Assign("202607011229590001");
    return C;
  }

  /// The notice handed over last, written to a file, as Python reads it.
  std::vector<std::string> ReadNotice(const TFinishAllHandOver& H, const std::string& Name) {
    // The text comes from the recorder because the notice's own file is already deleted when
    // DSNSend returns. Name keeps the files of different cases apart.
    const std::string File = Root + Name + ".eml";
    testsupport::WriteFileBytes(File, H.Content);
    return PythonReading(File);
  }

  std::unique_ptr<TServerSettings> Settings;
  std::unique_ptr<TTempDirEnv> Temp;
  std::unique_ptr<TFinishAllRecorder> Recorder;
};

// ---- Notices ------------------------------------------------------------------

TEST_F(DSNTest, SuccessRelayDelayAndFailureNoticesAreConformingReports) {
  // One row for each kind of notice. The recipient lists deliberately come in two forms, with
  // angle brackets and a closing ";" and without either, and both must give plain addresses in the
  // report. An empty Host must leave the remote server out. The failure row names two of the
  // record's three recipients, which shows that the notice follows the argument and not the
  // record.
  struct TCase {
    const char* Name;
    TDSNType Type;
    const char* Recipients;
    const char* Host;
    const char* Subject;
    const char* Action;
    const char* Status;
    std::vector<std::string> Text;       // lines the text part must hold
    std::vector<std::string> Failed;   // what flufl.bounce's RFC 3464 reader counts as failed
    std::vector<std::string> Delayed;  // and as delayed
  } Cases[] = {
      {"delivered", dsntDelivered, "<a@example.com>;<b@remote.test>;<c@far.test>;", "",
       "Delivery notification (success)", "delivered", "2.0.0",
       {"Your message (id QQ314159) was successfully delivered to:"}, {}, {}},
      {"relayed", dsntRelayed, "a@example.com;b@remote.test;c@far.test", "mx.remote.test",
       "Delivery notification (mail relayed)", "relayed", "2.0.0",
       {"Your message (id QQ314159) was successfully relayed to mx.remote.test. The message was addressed to:",
        std::string(stRelayedText)},
       {}, {}},
      {"delayed", dsntSMSRetry, "a@example.com;b@remote.test;c@far.test", "",
       "Warning: could not send message for past 240 minutes", "delayed", "4.0.0",
       {"    **      THIS IS A WARNING MESSAGE ONLY      **", "Warning: message still undelivered after 240 minutes",
        "Will keep trying until message is 48 hours old"},
       {}, {"a@example.com", "b@remote.test", "c@far.test"}},
      {"failed", dsntFatal, "b@remote.test;c@far.test", "mx.far.test",
       "Returned mail: could not connect and send the mail to mx.far.test", "failed", "5.0.0",
       {"554 could not connect and send the mail to mx.far.test"}, {"b@remote.test", "c@far.test"}, {}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto C = Reported();
    // The recorder keeps collecting over the whole loop, so each case is measured against the
    // count before its own call.
    const std::size_t Before = Recorder->HandOvers().size();
    DSNSend(*C, Case.Type, Case.Recipients, Case.Host);
    const auto H = Recorder->HandOvers();
    // This must stop the test on failure, since back() on an empty list would be undefined.
    ASSERT_EQ(H.size(), Before + 1);
    const TFinishAllHandOver& N = H.back();
    EXPECT_EQ(N.From, "<>") << "a notice is never answered by a notice";
    EXPECT_EQ(N.Recipient, "<anna@remote.test>;");
    // The same length as the message id that Reported sets.
    EXPECT_EQ(N.MsgID.size(), 18u);
    EXPECT_FALSE(fs::exists(N.FileName)) << "the notice file is removed after the hand-over";
    EXPECT_EQ(C->From.Str(), "<anna@remote.test>") << "the reported record is left as it was";

    const auto R = ReadNotice(N, Case.Name);
    EXPECT_EQ(Items(R, "type"), std::vector<std::string>{"multipart/report"});
    EXPECT_EQ(Items(R, "report-type"), std::vector<std::string>{"delivery-status"});
    EXPECT_EQ(Items(R, "defects"), std::vector<std::string>{"0"});
    EXPECT_EQ(Items(R, "part"),
              (std::vector<std::string>{"text/plain", "message/delivery-status", "text/rfc822-headers"}));
    EXPECT_TRUE(Has(Items(R, "field"), std::string("Subject: ") + Case.Subject));
    EXPECT_TRUE(Has(Items(R, "field"), "From: Mail Daemon <postmaster@example.com>"));
    EXPECT_TRUE(Has(Items(R, "field"), "To: anna@remote.test"));
    EXPECT_TRUE(Has(Items(R, "field"), "MIME-Version: 1.0"));
    const auto Text = Items(R, "text");
    ASSERT_FALSE(Text.empty());
    // The arrival time is expected to be the file time of the spooled message, so the message must
    // still be on disk here. The lambda is needed because FileDateToDateTime hands its result back
    // through a parameter.
    EXPECT_EQ(Text[0], "The original message was received at " + MimeUnit::GetRFC822DateTime([&] {
                         rtl::TDateTime DT = 0;
                         rtl::FileDateToDateTime(FileUnit::FileAgeUTF8(C->FileName.View(), false), DT);
                         return DT;
                       }()));
    for (const auto& L : Case.Text) EXPECT_TRUE(Has(Text, L)) << L;
    const auto Message = Items(R, "message");
    EXPECT_TRUE(Has(Message, "Reporting-MTA: dns; mail.zt.test"));
    EXPECT_TRUE(Has(Message, "Original-Envelope-Id: QQ314159"));
    // The count must be exactly one; the date itself is not compared.
    EXPECT_EQ(std::count_if(Message.begin(), Message.end(), [](auto& L) { return L.starts_with("Arrival-Date: "); }),
              1);

    // One block per recipient the notice is about.
    std::vector<std::string> Expected;
    for (const std::string& A : Case.Type == dsntFatal ? std::vector<std::string>{"b@remote.test", "c@far.test"}
                                                       : std::vector<std::string>{"a@example.com", "b@remote.test",
                                                                                  "c@far.test"}) {
      std::string Line = "rfc822; " + A + "|" + Case.Action + "|" + Case.Status + "|";
      if (*Case.Host) Line += std::string("dns; ") + Case.Host;
      Line += "|";
      if (Case.Type == dsntFatal) Line += "smtp; 554 5.0.0 could not connect and send the mail to mx.far.test";
      Expected.push_back(Line);
    }
    // Comparing the vectors also settles the order of the blocks and that no further recipient has
    // one.
    EXPECT_EQ(Items(R, "recipient"), Expected);
    EXPECT_EQ(Items(R, "failed"), Case.Failed) << "flufl.bounce finds exactly the failed recipients";
    EXPECT_EQ(Items(R, "delayed"), Case.Delayed);
    // Its guessing readers only run when the report names no failure or
    // delay (they guess from the cut copy's To line then), so the whole
    // scan is checked on those two.
    if (!Case.Failed.empty() || !Case.Delayed.empty()) {
      // In the delayed case Failed is empty, so this also checks that a delay is not taken for a
      // permanent failure.
      EXPECT_EQ(Items(R, "permanent"), Case.Failed);
    }

    // The cut copy: the header of the reported message, never its body.
    const auto Headers = Items(R, "headers");
    EXPECT_TRUE(Has(Headers, "Subject: Quarterly report"));
    EXPECT_TRUE(Has(Headers, "Message-ID: <q2-report.42@remote.test>"));
    EXPECT_EQ(N.Content.find("the report is attached"), std::string::npos);
    EXPECT_EQ(N.Content.find("JVBERi0"), std::string::npos) << "no attachment bytes";
  }
}

TEST_F(DSNTest, ReportedHeaderLinesComeWholeWhateverTheirLength) {
  // Lines of several hundred bytes, as mail clients and filters write them
  // (a long recipient list on one line, an anti-spam report), and a file
  // with bare LF line ends: every line within the limit comes as it was.
  std::string To = "To: ";
  for (int I = 0; I < 30; ++I) To += (I ? ", " : "") + std::string("Recipient ") + std::to_string(I) + " <r" +
                                     std::to_string(I) + "@remote.test>";
  // A run of several hundred characters without a blank, so there is no place inside it where the
  // line could be folded.
  const std::string Spam = "X-Microsoft-Antispam-Message-Info: " + std::string(600, 'Q') + "==";
  const std::vector<std::string> Header = {"From: Anna <anna@remote.test>", To, Spam,
                                           "Subject: Quarterly report", "Message-ID: <q2-long@remote.test>"};
  // Guards the test itself: were the list shortened, the long-line case would pass without testing
  // anything.
  ASSERT_GT(To.size(), 700u);
  for (const std::string LineEnd : {"\r\n", "\n"}) {
    SCOPED_TRACE(LineEnd.size());
    auto C = Reported();
    std::string Message;
    for (const auto& L : Header) Message += L + LineEnd;
    // Replaces the fixture message under the same name. The extra LineEnd is the empty line
    // between header and body, written with the line end under test.
    testsupport::WriteFileBytes(C->FileName.Str(), Message + LineEnd + "The body." + LineEnd);
    DSNSend(*C, dsntFatal, "b@remote.test", "mx.far.test");
    ASSERT_FALSE(Recorder->HandOvers().empty());
    const auto R = ReadNotice(Recorder->HandOvers().back(), "long");
    EXPECT_EQ(Items(R, "defects"), std::vector<std::string>{"0"});
    // The same expectation serves both rounds, because PythonReading takes off either kind of line
    // end. The order of the header lines must hold too.
    EXPECT_EQ(Items(R, "headers"), Header);
  }
}

TEST_F(DSNTest, NoticeGoesOnlyToASenderWithALocalPartAndAVerifiedSRSPath) {
  const std::string Key = "srs-test-key";
  // The paths are stamped relative to this clock value instead of the real time, so their age in
  // days does not depend on when the test runs.
  const rtl::TDateTime Now = FixedUTC();
  // A path this server made (SRS0 at a local domain), stamped D days ago.
  auto Made = [&](int Days, const std::string& K) {
    const std::string TT = SPFSRSUnit::SRS_EncodeTimeStamp(SPFSRSUnit::SRS_TimeStamp(Now - Days));
    const std::string H = SPFSRSUnit::SRS_CreateHash(K, TT, "far.test", "carl@example.com");
    return "<SRS0+" + H + "=" + TT + "=far.test=carl@example.com>";
  };
  const std::string Fresh = Made(2, Key);
  // A row with an empty NoticeTo expects no hand-over at all. Local SRS0 paths are refused for a
  // wrong hash or an old stamp (30 days, where 2 are accepted), while a path at a domain that is
  // not ours is used as it stands, although its hash is made up.
  struct TCase {
    std::string Sender;
    std::string NoticeTo;  // empty: no notice
  } Cases[] = {
      {"<>", ""},
      {"", ""},
      {"<@example.com>", ""},
      {"<anna@remote.test>", "<anna@remote.test>;"},
      {Fresh, "<carl@far.test>;"},
      {Made(2, "another-key"), ""},                          // hash does not verify
      {Made(30, Key), ""},                                   // too old
      {"<SRS0+0123456789abcdef=AB=far.test=carl@example.com>", ""},
      {SPFSRSUnit::SRS_UpdateReturnPath(Key, Fresh, "other.org"), "<carl@far.test>;"},  // SRS1 back to us
      {"<SRS0+0123456789abcdef=AB=far.test=carl@forwarder.test>",
       "<SRS0+0123456789abcdef=AB=far.test=carl@forwarder.test>;"},  // a foreign forwarder checks its own
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Sender);
    auto C = Reported(Case.Sender);
    const std::size_t Before = Recorder->HandOvers().size();
    DSNSend(*C, dsntFatal, "b@remote.test", "mx.remote.test");
    const auto H = Recorder->HandOvers();
    if (Case.NoticeTo.empty()) {
      EXPECT_EQ(H.size(), Before);
    } else {
      ASSERT_EQ(H.size(), Before + 1);
      EXPECT_EQ(H.back().Recipient, Case.NoticeTo);
    }
  }
  // Passes if the folder was never made or if it is empty, so neither the sent nor the refused
  // notices may leave a file.
  EXPECT_FALSE(fs::exists(Root + "temp") && !fs::is_empty(Root + "temp")) << "no notice file is left";
}

TEST_F(DSNTest, OutsideTextsBringNoLineBreakIntoTheNotice) {
  auto C = Reported();
  C->ENVID.Assign("ID1\r\nBcc: victim@example.com");
  // The spooled message has an Original-Envelope-Id line of its own, and the report must still
  // give the one of the record (ID1, not E1). Its body line "--x" matches the boundary "x" offered
  // in the host text below, so a reader that accepted that boundary would split the report there.
  testsupport::WriteFileBytes(C->FileName.Str(),
                              "Original-Envelope-Id: E1\r\nSubject: hostile\r\n\r\n--x\r\nbody\r\n");
  // Line breaks arrive here through the recipient list and the host name, besides the envelope id
  // set above.
  DSNSend(*C, dsntFatal, "b@remote.test\r\nInjected: 1;c@far.test",
          "mx.far.test\r\nX-Injected: yes\r\nContent-Type: text/plain; boundary=\"x\"");
  const auto H = Recorder->HandOvers();
  ASSERT_EQ(H.size(), 1u);
  const std::string& Content = H[0].Content;
  for (const char* Bad :
       {"\r\nBcc:", "\r\nInjected:", "\r\nX-Injected:", "\r\nContent-Type: text/plain; boundary", "\n\n"})
    EXPECT_EQ(Content.find(Bad), std::string::npos) << Bad;
  // HeaderLines has already split at CR LF, so any CR found here is one without its LF.
  for (const auto& L : HeaderLines(Content)) EXPECT_EQ(L.find('\r'), std::string::npos) << L;
  const auto R = ReadNotice(H[0], "hostile");
  EXPECT_EQ(Items(R, "defects"), std::vector<std::string>{"0"});
  EXPECT_EQ(Items(R, "part").size(), 3u) << "a line of the reported message cannot end the report";
  // The CR LF inside the id has become a single blank; the rest of the text stays, harmless within
  // one line.
  EXPECT_TRUE(Has(Items(R, "message"), "Original-Envelope-Id: ID1 Bcc: victim@example.com"));
  // The break inside the first address must neither add a recipient nor lose one.
  EXPECT_EQ(Items(R, "permanent").size(), 2u);
}

TEST_F(DSNTest, TransferRecipientsAreKeptBesideTheMessage) {
  auto C = Reported();
  // The second argument is the message path; the list goes to that name with ".dat" added, with
  // the count on the first line and the addresses on the second.
  SetTransIDRecipients(*C, C->FileName.View());
  EXPECT_EQ(accounts_test::ReadAll(C->FileName.Str() + ".dat"),
            "3\r\n<a@example.com>;<b@remote.test>;<c@far.test>;\r\n");
  // With a plain file where the path needs a folder, nothing can be created below it.
  testsupport::WriteFileBytes(Root + "blocked", "a file where a folder should be");
  SetTransIDRecipients(*C, Root + "blocked/x.tmp");  // skipped, no error
  EXPECT_FALSE(fs::exists(Root + "blocked/x.tmp.dat"));
}

// ---- Attachment stripping -----------------------------------------------------

TEST_F(DSNTest, StrippingAttachmentsKeepsTheTextParts) {
  // A leaf is written as type, name and content joined by "|", with the lines of the content
  // joined by "/". An empty attachment name selects every attachment unless MatchContentId is set;
  // then a part without a content id stays. The name is matched without regard to case, and in
  // Rename the "*" stands for the old name: notes.txt with "*.removed" becomes notes.txt.removed.
  struct TCase {
    const char* Name;
    const char* Attachment;
    const char* Rename;
    bool MatchContentId;
    bool Rewritten;
    std::vector<std::string> Leaves;
  } Cases[] = {
      {"all", "", "", false, true,
       {"text/plain||Hello all,/the report is attached./..a line that began with a dot",
        "text/html||<p>Hello all,<br>the report is attached.</p>"}},
      {"one by name", "REPORT.pdf", "", false, true,
       {"text/plain||Hello all,/the report is attached./..a line that began with a dot",
        "text/html||<p>Hello all,<br>the report is attached.</p>",
        "text/plain|notes.txt|Notes kept as an attachment."}},
      {"renamed", "notes.txt", "*.removed", false, true,
       {"text/plain||Hello all,/the report is attached./..a line that began with a dot",
        "text/html||<p>Hello all,<br>the report is attached.</p>", "application/pdf|report.pdf|",
        "text/plain|notes.txt.removed|Notes kept as an attachment."}},
      {"content id without name", "", "", true, true,
       {"text/plain||Hello all,/the report is attached./..a line that began with a dot",
        "text/html||<p>Hello all,<br>the report is attached.</p>", "application/pdf|report.pdf|",
        "text/plain|notes.txt|Notes kept as an attachment."}},
  };
  const std::vector<std::string> Original = PythonReading(TestData("dsn/message.eml"), "--parts");
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto C = Reported();
    // Filled beforehand so that the last row can show the function clears it when no part was
    // changed.
    std::string Old = "stale";
    EXPECT_EQ(StripAllAttachments(*C, nullptr, Case.Attachment, Case.Rename, &Old, Case.MatchContentId),
              Case.Rewritten);
    const auto Leaves = PythonReading(C->FileName.Str(), "--parts");
    EXPECT_EQ(Items(Leaves, "defects"), std::vector<std::string>{"0"});
    EXPECT_EQ(Items(Leaves, "leaf"), Case.Leaves);
    // The branch follows what happened to the parts, not the return value: the content id row
    // returns true although its leaves are the same as before.
    if (Items(Leaves, "leaf") != Items(Original, "leaf")) {
      // The copy lies beside the message, under its name with a further ".tmp".
      ASSERT_EQ(Old, C->FileName.Str() + ".tmp");
      EXPECT_EQ(PythonReading(Old, "--parts"), Original) << "the unchanged message is kept";
    } else {
      EXPECT_TRUE(Old.empty());
    }
  }

  // A list that rejects the message: nothing is rewritten.
  auto C = Reported();
  ObjectCollection::TObjectCollection List;
  AntiVirusUnit::TAttachmentObject Remove, Reject;
  Remove.AttachmentName = "report.pdf";
  Remove.MailFile.Assign(C->FileName.View());
  Remove.ActionType = AntiVirusUnit::vtRemove;
  // A copy, so both entries name the same attachment in the same file and differ in the action
  // alone.
  Reject = Remove;
  Reject.ActionType = AntiVirusUnit::vtReject;
  List.Add(&Remove);
  List.Add(&Reject);
  // The remove entry comes first in the list and matches, yet the reject entry after it must keep
  // the file byte for byte as it was.
  EXPECT_FALSE(StripAllAttachments(*C, &List, "", "", nullptr, true));
  EXPECT_EQ(accounts_test::ReadAll(C->FileName.Str()), accounts_test::ReadAll(TestData("dsn/message.eml")));
  // Index 1 is the reject entry; the remove entry stays at 0 and now takes effect, leaving three
  // of the four parts.
  List.DeleteIndex(1);
  EXPECT_TRUE(StripAllAttachments(*C, &List, "", "", nullptr, true));
  EXPECT_EQ(Items(PythonReading(C->FileName.Str(), "--parts"), "leaf").size(), 3u);
  // The list was declared before the two local objects and is destroyed after them, so it is
  // emptied while they still exist.
  List.DeleteIndex(0);
}

// ---- Postmaster aliases, no-reply senders ---------------------------------------------

TEST_F(DSNTest, PostmasterAliasesAsATable) {
  Save("example.com", accounts_test::MakeUser("boss"));
  struct TCase {
    const char* PostMaster;
    const char* AdminEmail;
    const char* Alias;
    bool Plain;    // without the existence check
    bool Checked;  // with it
  } Cases[] = {
      {"abuse;postmaster", "boss@example.com", "postmaster", true, true},
      {"abuse;postmaster", "boss@example.com", "PostMaster", true, true},
      {"abuse;postmaster", "boss@example.com", "ABUSE", true, true},
      {"abuse;postmaster", "boss@example.com", "post", false, false},
      {"abuse;postmaster", "boss@example.com", "master", false, false},
      {"abuse;postmaster", "boss@example.com", "abuse;postmaster", false, false},
      {"abuse;postmaster", "boss@example.com", "", false, false},
      {"abuse; postmaster", "boss@example.com", "postmaster", false, false},  // entries are not trimmed
      {"  postmaster  ", "boss@example.com", "postmaster", true, true},       // the list is
      {"postmaster;", "boss@example.com", "postmaster", true, true},
      {"postmaster", "", "postmaster", false, false},                  // no administrator, no postmaster
      {"postmaster", " \t ", "postmaster", false, false},
      {"postmaster", "admin@remote.test;x@y", "postmaster", true, true},  // another server's domain
      {"postmaster", "nobody@example.com", "postmaster", true, false},   // local, but no account
      {"postmaster", "boss@other.org", "postmaster", true, false},
      {"", "boss@example.com", "postmaster", false, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.PostMaster) + " / " + Case.AdminEmail + " / " + Case.Alias);
    // Each row changes its own copy, so nothing carries over from one row to the next.
    TDomainConfig D = Domain();
    D.Administrator.PostMaster.Assign(Case.PostMaster);
    D.Administrator.AdminEmail.Assign(Case.AdminEmail);
    EXPECT_EQ(IsPostmaster(D, Case.Alias, false), Case.Plain);
    EXPECT_EQ(IsPostmaster(D, Case.Alias, true), Case.Checked);
  }
  // A list of 255 characters with its ";" in front: the last character
  // gives way to the closing ";".
  TDomainConfig D = Domain();
  D.Administrator.AdminEmail.Assign("boss@example.com");
  // 242 + 1 + 10 = 253 characters; with a ";" at each end that makes 255, which just fits, and the
  // last name is whole.
  D.Administrator.PostMaster.Assign(std::string(242, 'x') + ";postmaster");
  EXPECT_TRUE(IsPostmaster(D, "postmaster", false));
  // One character more: 254 and the ";" in front fill the 255, so the closing ";" takes the place
  // of the final "r" and the last entry reads "postmaste".
  D.Administrator.PostMaster.Assign(std::string(243, 'x') + ";postmaster");
  EXPECT_FALSE(IsPostmaster(D, "postmaster", false));
  EXPECT_TRUE(IsPostmaster(D, "postmaste", false));
}

TEST_F(DSNTest, NoReplySendersAsATable) {
  // Four domains, so that the index 3 of the table is a valid position.
  SetDomains({"example.com", "other.org", "third.net", "fourth.io"});
  struct TCase {
    const char* Sender;
    int Index;
    const char* NoReply;
  } Cases[] = {
      {"<joan@example.com>", 1, "no-reply=16=joan@example.com"},
      {"Joan@Example.COM", 3, "no-reply=16=Joan@example.com"},
      {"ann@other.org", 0, "no-reply=13=ann@other.org"},
      {"<ann@elsewhere.test>", 3, "no-reply=13=ann@third.net"},  // server domain of index 2
      {"<ann@elsewhere.test>", 0, "no-reply=15=ann@example.com"},
      {"<ann@elsewhere.test>", -4, "no-reply=15=ann@example.com"},
      {"bob", 2, "no-reply=15=bob@example.com"},  // no domain: the primary one
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Sender);
    const std::string R = FormateNoReplySender(Case.Sender, Case.Index);
    EXPECT_EQ(R, Case.NoReply);
    EXPECT_TRUE(IsNoReplySender(R));
    EXPECT_TRUE(IsNoReplySender("<" + R + ">"));
  }
  // 300 letters and the domain would go well beyond 255; the result is cut to that length.
  EXPECT_EQ(FormateNoReplySender(std::string(300, 'a') + "@example.com", 1).size(), 255u);
  // The prefix is compared with case, the number must be present and numeric, and it must equal
  // the real length: 17 and 15 both fail for a 16-character address.
  for (const char* Other : {"No-Reply=16=joan@example.com", "NO-REPLY=16=joan@example.com",
                            "no-reply=17=joan@example.com", "no-reply=15=joan@example.com",
                            "no-reply=x=joan@example.com", "no-reply16=joan@example.com", "no-reply@example.com",
                            "joan@example.com", "<>", "", "no-reply==@example.com"})
    EXPECT_FALSE(IsNoReplySender(Other)) << Other;
  // The length is counted from "joan" and the domain, 4 + 1 + 11 = 16, and "=extra" is left out of
  // it.
  EXPECT_TRUE(IsNoReplySender("no-reply=16=joan=extra@example.com")) << "the third field is the alias";
}

// ---- Quota warnings -------------------------------------------------------------

TEST_F(DSNTest, QuotaWarningsForAMailboxAndADomain) {
  auto Cause = Reported();
  // The warning must take over this count from the message that caused it; the calls without a
  // cause must start at 0.
  Cause->RecurseCount = 4;
  WarnMailboxSpace(Cause.get(), "joe@example.com;joe@home.net", "joe@example.com");
  // A domain name in place of an address selects the domain wording. The line break in it must
  // turn into a blank in the body and must not bring a Bcc line into the header.
  WarnMailboxSpace(nullptr, "admin@example.com", "example.com\r\nBcc: victim");
  // With no name given, the mailbox wording is expected.
  WarnMailboxSpace(nullptr, "admin@example.com", "");
  const auto H = Recorder->HandOvers();
  ASSERT_EQ(H.size(), 3u);
  for (const auto& W : H) {
    EXPECT_EQ(W.From, "<>") << "a failed warning gives no notice";
    EXPECT_FALSE(fs::exists(W.FileName));
    EXPECT_EQ(W.MsgID.size(), 18u);
    for (const auto& L : HeaderLines(W.Content)) EXPECT_EQ(L.find("Bcc"), std::string::npos) << L;
  }
  EXPECT_EQ(H[0].Recipient, "<joe@example.com>;<joe@home.net>;");
  EXPECT_EQ(H[0].RecurseCount, 4);
  EXPECT_EQ(H[1].RecurseCount, 0);
  struct TCase {
    std::size_t Index;
    std::string Subject, Body;
  } Cases[] = {
      {0, "Warning: mailbox close to quota", std::string(stWarningSpaceText)},
      {1, "Warning: domain close to quota",
       "Domain example.com Bcc: victim is close to its quota. Please empty some mailboxes or this "
       "domain will not be able to receive new messages."},
      {2, "Warning: mailbox close to quota", std::string(stWarningSpaceText)},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Index);
    const std::string File = Root + "warning" + std::to_string(Case.Index) + ".eml";
    testsupport::WriteFileBytes(File, H[Case.Index].Content);
    const auto R = PythonReading(File, "--parts");
    // One leaf and no more: the warning is a single plain text part without a name, hence the two
    // bars.
    EXPECT_EQ(Items(R, "leaf"), std::vector<std::string>{"text/plain||" + Case.Body});
    const std::size_t At = H[Case.Index].Content.find("\r\nSubject: ");
    ASSERT_NE(At, std::string::npos);
    // "\r\nSubject: " is 11 characters long. Taking two characters beyond the subject brings in
    // its CR LF, so a longer subject that merely begins with the expected text fails.
    EXPECT_EQ(H[Case.Index].Content.substr(At + 11, Case.Subject.size() + 2), Case.Subject + "\r\n");
  }
}

}  // namespace
}  // namespace smtp_test
