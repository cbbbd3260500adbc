// Notification accounts, reached through the local hand-off: the numbered
// notices as the SMS gateway (the control service on its pipe) receives
// them, and a mail notice as Python's email package reads it.
#include "smtp/SMTPUnitNotification.h"

#include "Components/Lib/MimeUnit.h"
#include "smtp/tests/AccountKindsFixture.h"
#include "smtp/tests/SMTPTestFixture.h"
#include "testsupport/Files.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/RunTool.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using StructureUnit::MailServer;
using testsupport::ReadFileBytes;

const std::string Body50 = "Erste Zeile des Berichts mit vielen Zahlen und Ende";  // 51 bytes

// Pager is handed straight to HandleLocalMail, so a test can change its settings between two
// deliveries without storing the account again.
class NotificationTest : public AccountKindsFixture {
 protected:
  void SetUp() override {
    AccountKindsFixture::SetUp();
    Pager = accounts_test::MakeUser("pager", "", StructureUnit::aaNotification);
    // The "sms:" prefix sends the notices through the SMS gateway. The mail notice test replaces
    // it with a plain address.
    Pager.MailAddress.Assign("sms:+4912345@example.com");
    Pager.Filter.FilterType = StructureUnit::ftAll;
    Pager.SendSubject = true;
    Pager.SendBody = true;
    // The size of one body piece in bytes. The subject and the "S:" part in front of the piece are
    // not counted.
    Pager.Size = 20;
  }
  void TearDown() override {
    // MailServer is shared by the whole program, so the switch must not stay on for later tests.
    MailServer.SMSGatewayActive = false;
    AccountKindsFixture::TearDown();
  }
  // Replaces the content of the spooled file with a message of its own. Subject goes in as given,
  // so a test can pass encoded words, and Text gets one closing CR LF.
  std::unique_ptr<TSMTPConnection> Message(const std::string& Subject, const std::string& Text) {
    auto C = Spooled("<pager@example.com>", 1);
    testsupport::WriteFileBytes(C->FileName.Str(), "From: Anna Berg <anna.berg@other.org>\r\n"
                                                   "To: pager@example.com\r\n"
                                                   "Subject: " + Subject + "\r\n"
                                                   "Message-ID: <n1@other.org>\r\n"
                                                   "Content-Type: text/plain; charset=utf-8\r\n"
                                                   "\r\n" + Text + "\r\n");
    return C;
  }
  // The result says whether the hand-off succeeded, not whether a notice went out: it is true as
  // well when the filter suppresses the notice.
  bool Deliver(TSMTPConnection& C) {
    std::string To = "pager@example.com";
    return HandleLocalMail(C, Pager, To, 0);
  }
  /// The texts the SMS gateway got.
  static std::vector<std::string> Texts(TRunningService& Control, std::size_t N) {
    // The list covers the calls since the service started, so later checks in a test look at the
    // higher positions. Calls other than SMSHTTP are skipped, and the result can therefore be
    // shorter than N.
    std::vector<std::string> R;
    for (const auto& Call : Control.Calls(N)) {
      if (Call.rfind("SMSHTTP(", 0) != 0) continue;
      // "SMSHTTP(" has 8 characters and the closing bracket is one more, which gives the 9 taken
      // off. The "data" value is cut out before it is decoded, so an encoded "&" in the text
      // cannot end it early.
      const std::string Request = Call.substr(8, Call.size() - 9);
      R.push_back(MimeUnit::URLDecode(MimeUnit::GetURIValueString("data", Request, '&'), true));
    }
    return R;
  }
  StructureUnit::TUserSetting Pager;
};

TEST_F(NotificationTest, BodyPiecesAreNumberedAsTheGatewayReceivesThem) {
  TRunningService Control(Root, ServicesFuncUnit::stControl);
  ASSERT_TRUE(Control.Ready());
  MailServer.SMSGatewayActive = true;
  // An upper limit, not a target: 51 bytes in pieces of 20 make 20 + 20 + 11, three notices. Each
  // repeats the subject part and is numbered with the real total.
  Pager.SMSCount = 5;
  auto C = Message("Bericht", Body50);
  EXPECT_TRUE(Deliver(*C));
  EXPECT_EQ(Texts(Control, 3), (std::vector<std::string>{
                                   "Bericht 1/3 S: Bericht Erste Zeile des Beri",
                                   "Bericht 2/3 S: Bericht chts mit vielen Zahl",
                                   "Bericht 3/3 S: Bericht en und Ende",
                               }));

  // At most SMSCount notices: the rest of the body is not sent.
  Pager.SMSCount = 2;
  auto D = Message("Bericht", Body50);
  EXPECT_TRUE(Deliver(*D));
  const auto T = Texts(Control, 5);
  ASSERT_EQ(T.size(), 5u);
  EXPECT_EQ(T[3], "Bericht 1/2 S: Bericht Erste Zeile des Beri");
  EXPECT_EQ(T[4], "Bericht 2/2 S: Bericht chts mit vielen Zahl");

  // One notice (SMSCount 0 means 1): no numbering; fixed texts in front.
  Pager.SMSCount = 0;
  // Size 0 means the body is not cut.
  Pager.Size = 0;
  Pager.SendFrom = true;
  Pager.SMSBody.Assign("Pager:");
  testsupport::WriteFileBytes(CommandUnit::ConfigPath + "pager.txt", "Line A\r\nLine B\r\n");
  Pager.SMSFile.Assign("pager.txt");
  auto E = Message("Kurz", "Hallo");
  EXPECT_TRUE(Deliver(*E));
  const auto U = Texts(Control, 6);
  ASSERT_EQ(U.size(), 6u);
  // This shows the fixed order: subject, SMSBody, the text of SMSFile, sender, subject, body. The
  // line ends of the file become single blanks.
  EXPECT_EQ(U[5], "Kurz Pager: Line A Line B F: Anna Berg <anna.berg@other.org> S: Kurz Hallo");
}

TEST_F(NotificationTest, FilterDecidesAndTheCopyGoesOnAnyway) {
  TRunningService Control(Root, ServicesFuncUnit::stControl);
  ASSERT_TRUE(Control.Ready());
  MailServer.SMSGatewayActive = true;
  Pager.SMSForwardCopy.Assign("keep@remote.test");
  // With ftNone no notice is sent. The copy to SMSForwardCopy does not depend on the filter and is
  // queued all the same.
  Pager.Filter.FilterType = StructureUnit::ftNone;
  auto A = Message("Bericht", "x");
  EXPECT_TRUE(Deliver(*A));
  EXPECT_EQ(Queued().size(), 1u);  // the copy of the message

  Pager.Filter.FilterType = StructureUnit::ftFilter;
  Pager.Filter.HeaderType = StructureUnit::htSubject;
  Pager.Filter.ContainType = StructureUnit::ctContain;
  Pager.Filter.Contain.Assign("Alarm");
  // Send tells which outcome of the condition gives a notice. With true, "Alarm im Keller" is
  // reported and "Nur Info" is not; with false it is the other way round.
  Pager.Filter.Send = true;
  auto B = Message("Nur Info", "x");
  EXPECT_TRUE(Deliver(*B));
  auto C = Message("Alarm im Keller", "x");
  EXPECT_TRUE(Deliver(*C));
  Pager.Filter.Send = false;  // notify when the condition does not hold
  auto D = Message("Nur Info", "y");
  EXPECT_TRUE(Deliver(*D));
  const auto T = Texts(Control, 2);
  // Four messages were delivered and two notices arrived, from the third and the fourth. The queue
  // below holds four copies, one for each message.
  ASSERT_EQ(T.size(), 2u);
  EXPECT_EQ(T[0], "Alarm im Keller S: Alarm im Keller x");
  EXPECT_EQ(T[1], "Nur Info S: Nur Info y");
  EXPECT_EQ(Queued().size(), 4u);

  // A bounce gives its notice but no copy.
  auto E = Message("Nur Info", "z");
  // The empty sender marks a bounce. It is not forwarded, so the queue stays at four.
  E->From.Assign("<>");
  EXPECT_TRUE(Deliver(*E));
  EXPECT_EQ(Queued().size(), 4u);
}

TEST_F(NotificationTest, MailNoticeHeadersCarryNoLineBreakFromTheMessage) {
  Pager.MailAddress.Assign("pager@remote.test");
  Pager.SMSSubject.Assign("Note: %%subject%%");
  Pager.SMSFrom.Assign("%%from%%");
  Pager.SMSSender = StructureUnit::lsOwner;
  // Decoded, "=0D=0A" is a line break and "_" a blank. Put into the notice unchanged, the text
  // after the break would become a Bcc header of its own.
  auto C = Message("=?utf-8?q?Hi=0D=0ABcc:_victim@remote.test?=", "Text");
  std::string Data = ReadFileBytes(C->FileName.Str());
  // Replaces the first line, the From header, up to but not including its CR LF. The same kind of
  // break is now in the sender's display name.
  Data.replace(0, Data.find("\r\n"), "From: =?utf-8?q?Anna=0D=0ACc:_other@remote.test?= <anna.berg@other.org>");
  testsupport::WriteFileBytes(C->FileName.Str(), Data);
  EXPECT_TRUE(Deliver(*C));
  const auto Q = Queued();
  ASSERT_EQ(Q.size(), 1u);
  const std::string Queue = ReadFileBytes(Q[0]);
  // The queue file starts with envelope lines; the mail itself begins at its first Received
  // header.
  const std::string Mail = Queue.substr(Queue.find("Received: "));
  const std::string File = Root + "notice.eml";
  testsupport::WriteFileBytes(File, Mail);
  std::string Out;
  // An independent parser decides what counts as a header. The script prints one "name=value" line
  // for each, so "\nBcc=" in the output would mean a separate Bcc header, while the same words
  // inside the subject are harmless text.
  ASSERT_EQ(testsupport::RunTool({testsupport::SystemPython(), "-c",
                                  "import email, email.policy, sys\n"
                                  "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(),"
                                  " policy=email.policy.default)\n"
                                  "for k, v in m.items(): print(k + '=' + str(v))\n"
                                  "print('BODY=' + m.get_content().strip())\n",
                                  File},
                                 &Out),
            0)
      << Out;
  EXPECT_NE(Out.find("Subject=Note: Hi Bcc: victim@remote.test\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("From=Anna Cc: other@remote.test"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("\nBcc="), std::string::npos) << Out;
  EXPECT_EQ(Out.find("\nCc="), std::string::npos) << Out;
  EXPECT_NE(Out.find("BODY=S: Hi"), std::string::npos) << Out;
  EXPECT_NE(Queue.find("<anna.berg@other.org>"), std::string::npos);

  // Into the subject: the notice text on one line.
  std::filesystem::remove_all(CommandUnit::OutgoingPath);
  Pager.SMSIntoSubject = true;
  Pager.SMSSubject.Assign("");
  auto D = Message("Plain", "Line one\r\nLine two");
  EXPECT_TRUE(Deliver(*D));
  ASSERT_EQ(Queued().size(), 1u);
  const std::string Q2 = ReadFileBytes(Queued()[0]);
  // The body has 18 bytes and fits the piece size of 20, so all of it appears, with its line break
  // turned into a blank.
  EXPECT_NE(Q2.find("\r\nSubject: S: Plain Line one Line two\r\n"), std::string::npos) << Q2;
  EXPECT_EQ(Q2.find("Subject: Plain"), std::string::npos) << Q2;
}

TEST(NotificationPieces, PiecesNeverSplitACharacter) {
  // The literal is split because "\xa9cd" would be read as one long hexadecimal escape.
  std::string Rest = "ab\xc3\xa9" "cd", Notice;
  // GetNextBodyString moves one piece from Rest to the end of Notice and returns whether anything
  // is left. Three bytes would cut the two-byte character after "ab" in half, so this piece stops
  // at "ab". The next takes that character and "c", and the last one "d".
  EXPECT_TRUE(GetNextBodyString(Rest, Notice, 3));
  EXPECT_EQ(Notice, "ab");
  EXPECT_TRUE(GetNextBodyString(Rest, Notice, 3));
  EXPECT_EQ(Notice, "ab\xc3\xa9" "c");
  EXPECT_FALSE(GetNextBodyString(Rest, Notice, 3));
  EXPECT_EQ(Notice, "ab\xc3\xa9" "cd");
  Rest = "\xe2\x82\xac\xe2\x82\xac";
  Notice.clear();
  // Each of these characters has 3 bytes. One is taken whole although the limit is 1, since a
  // piece of nothing would leave Rest unchanged and the caller without progress.
  EXPECT_TRUE(GetNextBodyString(Rest, Notice, 1));  // one sequence longer than the piece
  EXPECT_EQ(Notice, "\xe2\x82\xac");
  Rest = "whole";
  Notice.clear();
  EXPECT_FALSE(GetNextBodyString(Rest, Notice, 0));
  EXPECT_EQ(Notice, "whole");
  auto U = accounts_test::MakeUser("pager", "", StructureUnit::aaNotification);
  U.SMSCount = 0;
  EXPECT_EQ(SMSCount(U), 1);
  U.SMSCount = 3;
  EXPECT_EQ(SMSCount(U), 3);
}

}  // namespace
}  // namespace smtp_test
