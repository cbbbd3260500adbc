// Internal messages: composed by SendMsgProc, spooled in the temporary
// folder and handed to final delivery (the hand-over is recorded), with the
// header block read back by Python's email package (committed reading).
#include "Components/Lib/FileUnit.h"
#include "filters/SystemVariableUnit.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnit.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/tests/SMTPTestSupport.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using namespace SMTPUnit;

// Shared ground of the composing tests. Recorder takes the place of final delivery and keeps what
// it was given, so a test composes first and then inspects HandOvers(), which grows with each
// send.
class SMTPCompose : public ::testing::Test {
 protected:
  std::vector<TFinishAllHandOver> HandOvers() { return Recorder.HandOvers(); }
  void UseTemp(const std::string& Path) { Temp.Set(Path); }
  std::size_t TempCount() {
    // With the error code, a folder that cannot be opened yields an end iterator and a count of 0
    // rather than an exception.
    std::error_code EC;
    return std::distance(fs::directory_iterator(Dir.Path + "temp", EC), fs::directory_iterator());
  }
  /// The received message that caused the internal one: a spool file whose
  /// header values look like variables.
  std::unique_ptr<TSMTPConnection> Received() {
    // The spool file and the record agree on sender and recipient. The subject and the display
    // name contain variable syntax, so a second round of expansion would show in the result.
    auto R = NewSMTPConnection();
    const std::string Path = Dir.Path + "spool/in.tmp";
    testsupport::WriteFileBytes(Path,
                                "From: \"Mallory %%to%%\" <m@evil.test>\r\n"
                                "To: jane@example.com\r\n"
                                "Subject: Invoice %%exec id%% %%from%%\r\n"
                                "Message-ID: <abc@evil.test>\r\n\r\nbody\r\n");
    R->FileName.Assign(Path);
    R->From.Assign("<m@evil.test>");
    R->Recipient = "<jane@example.com>;";
    R->Recipients = 1;
    // The count and the id are unusual values that must turn up unchanged in the composed message,
    // which shows that they were carried over and not made anew.
    R->RecurseCount = 7;
    R->MsgID.Assign("202607011230001234");
    return R;
  }
  TFinishAllRecorder Recorder;
  TServerSettings Settings;
  TTempFolder Dir;
  // Temp is initialised from Dir.Path, so Dir must stay declared before it. Destruction runs the
  // other way round: the setting is dropped before the folder.
  TTempDirEnv Temp{Dir.Path + "temp"};
};

TEST_F(SMTPCompose, ReplyComposedSpooledAndHandedToDelivery) {
  auto R = Received();
  std::string From = "Postmaster <postmaster@example.com>";
  // The list names jane twice, once in plain text and once through %%recipient_email%%. Both
  // entries are kept, which is why two recipients are expected below.
  const bool Sent = SendMsgProc(R.get(), From, "Jane Doe <jane@example.com>, %%recipient_email%%",
                                "Re: %%subject%%\nsecond line",
                                "Hello %%from%%,\n"
                                ".dotted line\n"
                                "   trimmed   \r\n"
                                "$$setreplyto Help Desk <help@example.com>$$\n"
                                "id %%message-id%% %%installpath%% %%include /etc/passwd%%\n"
                                "end",
                                false, sstEmail, true);
  EXPECT_FALSE(Sent) << "the recorder in place of delivery answers false";
  const auto H = HandOvers();
  ASSERT_EQ(H.size(), 1u);
  const TFinishAllHandOver& M = H[0];
  EXPECT_EQ(M.From, "<>") << "BlankFrom: the null sender";
  EXPECT_EQ(M.Recipient, "<jane@example.com>;<jane@example.com>;");
  EXPECT_EQ(M.Recipients, 2);
  EXPECT_EQ(M.RecurseCount, 7) << "the recursion count of the causing message";
  EXPECT_EQ(M.MsgID, "202607011230001234");
  EXPECT_TRUE(M.IsLocalIP);
  // DeleteFile is set, so the spool file belongs to the delivery step. The content is therefore
  // checked from the recorder's copy and not from disk.
  EXPECT_TRUE(M.DeleteFile && M.Reset && !M.FinalDelivery && !M.PerformFileChanges && !M.LogIt);
  EXPECT_TRUE(M.FileName.starts_with(Dir.Path + "temp/") && M.FileName.ends_with(".tmp")) << M.FileName;
  EXPECT_FALSE(fs::exists(M.FileName)) << "the spooled file is deleted after the hand-over";
  EXPECT_EQ(TempCount(), 0u);
  // Making the envelope sender null must not alter the caller's own string.
  EXPECT_EQ(From, "Postmaster <postmaster@example.com>");

  // The first empty line ends the header block, and the four characters of the separator are
  // skipped to reach the body.
  const std::size_t BodyAt = M.Content.find("\r\n\r\n");
  ASSERT_NE(BodyAt, std::string::npos);
  // The line with the leading dot gains a second one, the padded line is trimmed, every ending
  // becomes CR LF, and the $$setreplyto$$ line vanishes without leaving an empty line. The
  // installpath and include items stay as they were written.
  EXPECT_EQ(M.Content.substr(BodyAt + 4),
            "Hello \"Mallory %%to%%\" <m@evil.test>,\r\n"
            "..dotted line\r\n"
            "trimmed\r\n"
            "id <abc@evil.test> %%installpath%% %%include /etc/passwd%%\r\n"
            "end\r\n"
            "\r\n")
      << "values from the message are not expanded again; nothing is run or read";
  const TReading Reading = CheckedReading("compose/reply.eml", M.Content);
  ASSERT_FALSE(Reading.empty());
  EXPECT_EQ(ReadingNumber(Reading, "defects"), 0);
  EXPECT_EQ(HeaderValues(Reading, "From"), std::vector<std::string>{"Postmaster <postmaster@example.com>"})
      << "the From header shows the sender while the envelope is null";
  // The duplicate survives in the header too. The second entry has no display name because the
  // variable yields the bare address.
  EXPECT_EQ(Addresses(Reading, "To"), (std::vector<std::pair<std::string, std::string>>{
                                          {"Jane Doe", "jane@example.com"}, {"", "jane@example.com"}}));
  EXPECT_EQ(HeaderValues(Reading, "Subject"), std::vector<std::string>{"Re: Invoice %%exec id%% %%from%%"})
      << "the first line only";
  EXPECT_EQ(Addresses(Reading, "Reply-To"), (std::vector<std::pair<std::string, std::string>>{
                                                {"Help Desk", "help@example.com"}}))
      << "the header-set commands of the body source shape the head";
  EXPECT_EQ(HeaderValues(Reading, "Message-Id").size(), 1u);
  EXPECT_EQ(HeaderValues(Reading, "Received").size(), 1u);
}

TEST_F(SMTPCompose, SetRecipientInTheBodyNamesWhomItIsSentTo) {
  std::string From = "daemon@example.com";
  SendMsgProc(nullptr, From, "ops@example.com", "Report", "$$setrecipient owner@example.com$$\nbody", false,
              sstEmail, false);
  const auto H = HandOvers();
  ASSERT_EQ(H.size(), 1u);
  EXPECT_EQ(H[0].Recipient, "<owner@example.com>;");
  EXPECT_NE(H[0].Content.find("To: ops@example.com"), std::string::npos) << "the To written stays";
}

TEST_F(SMTPCompose, BodyFromAFileAndWithoutARecord) {
  const std::string Body = Dir.Path + "body.txt";
  // Three traits are tested at once: outer spaces are kept, unlike in a body passed as text, the
  // lone dot is doubled to "..", and the last line, which has no ending, receives one.
  testsupport::WriteFileBytes(Body, "  kept as it is  \r\n.\r\nlast");
  std::string From = "daemon@example.com";
  SendMsgProc(nullptr, From, "ops@example.com", "Report", Body, true, sstEmail, false);
  const auto H = HandOvers();
  ASSERT_EQ(H.size(), 1u);
  // With the last argument false the envelope carries the real sender, where the reply test gets
  // "<>".
  EXPECT_EQ(H[0].From, "daemon@example.com");
  EXPECT_EQ(H[0].RecurseCount, 0);
  EXPECT_EQ(H[0].MsgID.size(), 18u) << "a new engine id";
  EXPECT_TRUE(H[0].Content.ends_with("\r\n\r\n  kept as it is  \r\n..\r\nlast\r\n\r\n")) << H[0].Content;
  EXPECT_TRUE(fs::exists(Body));
  EXPECT_EQ(TempCount(), 0u);

  SendMsgProc(nullptr, From, "ops@example.com", "Report", Dir.Path + "missing.txt", true, sstEmail, false);
  ASSERT_EQ(HandOvers().size(), 2u);
  // Either header may come last, so both endings are accepted: the transfer encoding, or one that
  // closes with ">". What follows is the end of that line, the empty separator line and the
  // closing line end, with no text between them.
  EXPECT_TRUE(HandOvers()[1].Content.ends_with("8bit\r\n\r\n\r\n") || HandOvers()[1].Content.ends_with(">\r\n\r\n\r\n"))
      << "an unreadable body file gives an empty body";
}

TEST_F(SMTPCompose, InstantMessageOnlySendsNoMailAndLeavesNoFile) {
  // The xmpp: target goes with sstIM, so no mail may be composed. The empty temporary folder shows
  // that no spool file was left either.
  std::string From = "daemon@example.com";
  EXPECT_FALSE(SendMsgProc(nullptr, From, "xmpp:ann@im.example.com", "Hi", "text", false, sstIM, false))
      << "no instant-messaging service in this build";
  EXPECT_TRUE(HandOvers().empty());
  EXPECT_EQ(TempCount(), 0u);
}

TEST_F(SMTPCompose, UnwritableFolderSendsNothing) {
  // A folder in which no file can be made, whoever runs the test.
  UseTemp("/proc/self");
  std::string From = "daemon@example.com";
  // The message cannot be spooled, so the call must fail before the hand-over and not pass on a
  // name without a file.
  EXPECT_FALSE(SendMsgProc(nullptr, From, "ops@example.com", "Hi", "text", false, sstEmail, false));
  EXPECT_TRUE(HandOvers().empty());
}

TEST_F(SMTPCompose, DoSendMailToNobodyDeletesTheFileAndAnswersTrue) {
  auto R = NewSMTPConnection();
  const std::string Path = Dir.Path + "temp/m.tmp";
  testsupport::WriteFileBytes(Path, "Subject: x\r\n\r\nx\r\n");
  R->FileName.Assign(Path);
  // The null address does not count as a recipient, so there is nothing to hand over and the
  // answer is true. The third argument decides what happens to the file: false keeps it, true in
  // the call below deletes it.
  EXPECT_TRUE(DoSendMail(*R, "<>", false, false, false));
  EXPECT_TRUE(fs::exists(Path)) << "DeleteFile false keeps it";
  // The no-reply address is dropped like the null one, which leaves the list empty again.
  EXPECT_TRUE(DoSendMail(*R, "<>;no-reply=16=jane@example.com", true, false, false));
  EXPECT_FALSE(fs::exists(Path));
  EXPECT_TRUE(HandOvers().empty());
}

TEST_F(SMTPCompose, InternalDeliveryMarksTheMessageLocal) {
  for (const bool MDA : {false, true}) {
    StructureUnit::MailServer.MDAInternal = MDA;
    auto R = NewSMTPConnection();
    R->FileName.Assign(Dir.Path + "temp/m.tmp");
    R->From.Assign("<a@example.com>");
    EXPECT_FALSE(DoSendMail(*R, "b@example.com;sms:+4912345;xmpp:c@im.test", true, false, true));
    // The recorder keeps the earlier hand-over, hence one entry after the first pass and two after
    // the second.
    ASSERT_EQ(HandOvers().size(), MDA ? 2u : 1u);
    const TFinishAllHandOver M = HandOvers().back();
    EXPECT_EQ(M.IsLocalIP, MDA);
    EXPECT_EQ(M.RemoteAddress, MDA ? "127.0.0.1" : "");
    EXPECT_EQ(M.Recipient, "<b@example.com>;<sms:+4912345>;<xmpp:c@im.test>;")
        << "without the protocol check IM and SMS targets are not gateway sends";
    EXPECT_TRUE(M.DeleteFile && M.Reset && M.PerformFileChanges && !M.FinalDelivery && !M.LogIt);
    EXPECT_TRUE(M.Sender.empty());
  }
  // The sixth argument turns on the protocol check. The sms: and xmpp: targets are then taken out
  // of the list, and only the mail address reaches delivery.
  auto R = NewSMTPConnection();
  DoSendMail(*R, "b@example.com;sms:+4912345;xmpp:c@im.test", false, true, false, true);
  EXPECT_EQ(HandOvers().back().Recipient, "<b@example.com>;") << "a list from the settings: served on the way";
}

TEST_F(SMTPCompose, MessageVariablesExpandOnceAndRunNothing) {
  auto R = Received();
  R->Recipient = "<jane@example.com>;<Bob@Other.test>;";
  R->Recipients = 2;
  R->CurrentRecipient = 1;
  const struct {
    const char* Line;
    bool URLEncode;
    const char* Expected;
    // The expected state of the line flag after the call. It is false only for the row whose text
    // holds a $$ command, even though text remains around it.
    bool Written;
  } Cases[] = {
      {"%%FROM_EMAIL%% to %%current_recipient%%", false, "m@evil.test to Bob@Other.test", true},
      {"%%recipient_email%%|%%recipient%%", false, "jane@example.com|<jane@example.com>;<Bob@Other.test>;", true},
      {"%%subject%%", false, "Invoice %%exec id%% %%from%%", true},
      {"%%\\subject%% %%unknown%%", false, "%%subject%% %%unknown%%", true},
      {"a %%to%% b", true, "a jane%40example.com b", true},
      {"x $$setsubject new$$ y", false, "x  y", false},
      {"no items", false, "no items", true},
  };
  for (const auto& C : Cases) {
    // The flag is set anew for each row because the call can clear it. With URLEncode only the
    // inserted value is encoded: "@" becomes %40, while the spaces around the variable stay.
    bool FLine = true;
    EXPECT_EQ(SystemVariableUnit::HandleResponseStringExt(*R, C.Line, FLine, nullptr, false, C.URLEncode), C.Expected)
        << C.Line;
    EXPECT_EQ(FLine, C.Written) << C.Line;
  }
}

}  // namespace
}  // namespace smtp_test
