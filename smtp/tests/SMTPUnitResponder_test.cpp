// Automatic replies: the auto-responder of an account (always, once,
// periodic), return receipts and the size-exceeded notice. Replies are
// composed, spooled and handed to delivery (the hand-over is recorded) and
// read by Python's email package; the clock is set per message.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "accounts/AccountUnit.h"
#include "platform/rtl/DateUtils.h"
#include "smtp/SMTPUnitResponder.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "smtp/tests/SMTPTestSupport.h"
#include "testsupport/Files.h"
#include "testsupport/PythonPeer.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using StructureUnit::MailServer;
using StructureUnit::TUserSetting;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

/// Noon UTC of 2026-07-01 plus the test's day offset.
std::atomic<double> ClockNow{0};
rtl::TDateTime TestClock() { return ClockNow.load(); }
// A TDateTime counts days in its whole part and the time of day in its fraction, so DayD + 0.5 is
// noon. The whole part of this date is 46204, the number found in respond.dat below.
const rtl::TDateTime DayD = rtl::EncodeDate(2026, 7, 1);

/// Python's reading of a message: header values, addresses, defects, the
/// content type and the decoded body.
struct TPythonReading {
  TReading Items;
  std::vector<std::string> Header(const std::string& Name) const { return HeaderValues(Items, Name); }
  // Returns the first value recorded under the name. The marker text for an absent item makes a
  // failed comparison tell a missing item from an empty one.
  std::string One(const std::string& Item) const {
    for (const auto& F : Items)
      if (F.size() == 2 && F[0] == Item) return F[1];
    return "<missing>";
  }
};

// Writes the reply to a file, lets the script read it and loads the script's output. Both files
// are overwritten by the next call, but the result is held in memory and stays valid.
TPythonReading PythonReads(const std::string& Bytes, const std::string& Folder) {
  const std::string File = Folder + "reply.eml";
  WriteFileBytes(File, Bytes);
  const std::string Cmd = "'" + testsupport::SystemPython() + "' '" + std::string(TEST_DATA_DIR) +
                          "/responder/read_reply.py' '" + File + "' > '" + File + ".reading'";
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(std::system(Cmd.c_str()), 0) << "python3 could not read the reply";
  return {ReadReading(File + ".reading")};
}

// Fixture for the automatic replies. Deliver runs one message through ProcessMailResponse, and the
// recorder keeps what would have gone to delivery, so a test sees exactly which replies one
// message caused.
class Responder : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    MailServer.Name.Assign("mail.zt.test");
    MailServer.Config.System.DaemonName.Assign("Mail Daemon");
    MailServer.Config.System.DaemonAlias.Assign("mailer-daemon");
    Temp = std::make_unique<TTempDirEnv>(Root + "temp/");
    // Set before the clock source is installed, as ClockNow starts at 0 and code that asks for the
    // date would otherwise get day 0.
    ClockNow = DayD + 0.5;
    rtl::SetClockSource(&TestClock);  // Settings restores the system clock
    ASSERT_TRUE(AccountUnit::GetLocalAccount("anna@example.com", Anna, true));
    AnnaBox = Box("anna");
  }

  /// A message to anna@example.com from Sender with the header lines
  /// Headers (each ended by CR LF; a To line unless Headers has one),
  /// answered by ProcessMailResponse for account U on day D + Day; the
  /// replies handed over for it.
  std::vector<TFinishAllHandOver> Deliver(TUserSetting U, const std::string& Sender, const std::string& Headers,
                                          int Day = 0, TReplyType Type = rtRespond, bool Spam = false) {
    ClockNow = DayD + Day + 0.5;
    std::string Head = Headers;
    // Accepts a name only at the start of the text or after a line feed. Without that, "Reply-To:
    // " or "Return-Receipt-To: " would count as a To line and the default one would be left out.
    auto Has = [&](const std::string& Name) { return Head.starts_with(Name) || Head.find("\n" + Name) != std::string::npos; };
    if (!Has("To: ")) Head += "To: Anna <anna@example.com>\r\n";
    if (!Has("Subject: ")) Head += "Subject: Lunch\r\n";
    WriteFileBytes(Spool + "in.tmp", "From: " + Sender + "\r\n" + Head +
                                         "Date: Wed, 1 Jul 2026 11:00:00 +0200\r\n"
                                         "Message-ID: <m1@other.org>\r\n\r\nHello\r\n");
    auto C = NewSMTPConnection();
    C->FileName.Assign(Spool + "in.tmp");
    // The same address serves as From header and envelope sender; the tests tell it apart from
    // addresses in other headers.
    C->From.Assign(Sender);
    C->Recipient = "<anna@example.com>;";
    C->Recipients = 1;
    C->RecurseCount = 3;
    if (Spam) C->SetGlobalIsSpam(true);
    // The recorder collects over the whole test, so the count before the call marks where this
    // message's replies begin.
    const std::size_t Before = Recorder.HandOvers().size();
    ProcessMailResponse(*C, U, Type, "anna@example.com");
    ResetData(*C, true, true);
    auto All = Recorder.HandOvers();
    return {All.begin() + static_cast<std::ptrdiff_t>(Before), All.end()};
  }

  TUserSetting WithResponder(uint8_t Mode, uint8_t Period = 0) {
    TUserSetting U = Anna;
    // The mode takes the low two bits and the period in days the bits above: period 7 gives 28,
    // combined with the mode. The account is a copy, so Anna keeps her own settings.
    U.Properties.Respond = static_cast<StructureUnit::TResponder>(Mode | (Period << 2));
    return U;
  }

  TServerSettings Settings;
  TFinishAllRecorder Recorder;
  std::unique_ptr<TTempDirEnv> Temp;
  TUserSetting Anna;
  std::string AnnaBox;
};

// ---- The responder as a table -----------------------------------------------------------------

struct TMessage {
  // Days after DayD. Messages of one scenario share the memory of who was answered, so their order
  // and days matter.
  int Day;
  std::string Sender;
  std::string Headers;
  bool Answered;
};

struct TScenario {
  const char* Name;
  uint8_t Mode, Period;
  std::string Validity;   // RespondWithValidity
  bool OnlyIfToMe;
  std::string NoRespond;  // norespond.dat
  std::vector<TMessage> Messages;
};

// Written with angle brackets, the form of an envelope sender.
const std::string Bob = "<bob@other.org>";

TEST_F(Responder, AnswersAsTheAccountsSettingsAndRFC3834Say) {
  using namespace StructureUnit;
  // Each row runs its messages in order against one account setting. With a period of 7, an answer
  // on D+0 blocks D+6 and allows D+7, and D+7 then starts a new period that blocks D+13. The
  // validity dates include both ends: a range ending 2026-07-01 still answers on D+0 but not on
  // D+1. The last two rows look at the message's own headers, where a Cc to the account does not
  // count as addressed to it.
  const std::vector<TScenario> Table = {
      {"always", rAll, 0, "", false, "", {{0, Bob, "", true}, {0, Bob, "", true}}},
      {"once per sender, in any letter case",
       rOnce, 0, "", false, "",
       {{0, "<Bob@Other.ORG>", "", true}, {0, Bob, "", false}, {90, "<BOB@other.org>", "", false},
        {0, "<carol@third.net>", "", true}}},
      {"every 7 days: D+6 not, D+7 again",
       rPeriod, 7, "", false, "",
       {{0, Bob, "", true}, {6, Bob, "", false}, {7, Bob, "", true}, {13, Bob, "", false}, {14, Bob, "", true}}},
      {"period 0 answers every message", rPeriod, 0, "", false, "", {{0, Bob, "", true}, {0, Bob, "", true}}},
      {"no-respond: @domain blocks the domain",
       rAll, 0, "", false, "# senders never answered\r\n@other.org\r\n",
       {{0, Bob, "", false}, {0, "<alice@other.org>", "", false}, {0, "<carol@third.net>", "", true}}},
      {"no-respond: a full address blocks only it",
       rAll, 0, "", false, "x@y.test; Bob@Other.org // the boss\r\n",
       {{0, Bob, "", false}, {0, "<alice@other.org>", "", true}}},
      {"no-respond: a wildcard domain blocks its subdomains",
       rAll, 0, "", false, "*.other.org\r\n",
       {{0, "<bob@mx.other.org>", "", false}, {0, Bob, "", true}}},
      {"validity: ended yesterday", rAll, 0, ";20260101-20260630", false, "", {{0, Bob, "", false}}},
      {"validity: in force (dates with dashes)", rAll, 0, ";2026-06-01-2026-07-01", false, "",
       {{0, Bob, "", true}, {1, Bob, "", false}}},
      {"validity: begins tomorrow", rAll, 0, ";20260702-20261231", false, "",
       {{0, Bob, "", false}, {1, Bob, "", true}}},
      {"validity: open end", rAll, 0, ";20260601-", false, "", {{0, Bob, "", true}}},
      {"only if to me",
       rAll, 0, "", true, "",
       {{0, Bob, "", true},
        {0, Bob, "To: Team <team@example.com>\r\nCc: anna@example.com\r\n", false},
        {0, Bob, "To: \"Anna\" <ANNA@Example.com>, x@y.test\r\n", true},
        {0, Bob, "To: anna@other.org\r\n", false}}},
      {"no reply to bulk, list, automatic or null-sender mail",
       rAll, 0, "", false, "",
       {{0, Bob, "Precedence: bulk\r\n", false},
        {0, Bob, "Precedence: List\r\n", false},
        {0, Bob, "Precedence: junk\r\n", false},
        {0, Bob, "List-Id: Cooks <cooks.other.org>\r\n", false},
        {0, Bob, "List-Unsubscribe: <mailto:leave@other.org>\r\n", false},
        {0, Bob, "Auto-Submitted: auto-replied\r\n", false},
        {0, Bob, "Auto-Submitted: auto-generated (vacation)\r\n", false},
        {0, Bob, "Auto-Submitted: No\r\n", true},
        {0, Bob, "Auto-Submitted: no; comment=1\r\n", true},
        {0, "<>", "", false},
        {0, "<no-reply=16=anna@example.com>", "", false}}},
  };
  for (const TScenario& S : Table) {
    SCOPED_TRACE(S.Name);
    // The memory of answered senders and the block list are files in the mailbox. Without removing
    // them, Bob would already count as answered in the next once or periodic scenario.
    fs::remove(AnnaBox + "respond.dat");
    fs::remove(AnnaBox + "norespond.dat");
    if (!S.NoRespond.empty()) WriteFileBytes(AnnaBox + "norespond.dat", S.NoRespond);
    TUserSetting U = WithResponder(S.Mode, S.Period);
    U.RespondWithValidity.Assign(S.Validity);
    U.Properties.RespondOnlyIfToMe = S.OnlyIfToMe;
    int N = 0;
    for (const TMessage& M : S.Messages) {
      const auto H = Deliver(U, M.Sender, M.Headers, M.Day);
      EXPECT_EQ(H.size(), M.Answered ? 1u : 0u) << "message " << N << " from " << M.Sender << " on day D+" << M.Day;
      // A failed EXPECT goes on, so this check keeps H[0] from being read in an empty list.
      if (H.size() == 1) {
        // The recipient is the envelope sender in the letter case it came in, although the memory
        // compares without regard to case.
        EXPECT_EQ(H[0].Recipient, M.Sender + ";");
      }
      ++N;
    }
  }
  // Spam is never answered.
  EXPECT_TRUE(Deliver(WithResponder(rAll), Bob, "", 0, rtRespond, true).empty());
}

TEST_F(Responder, AutoReplyGoesToTheEnvelopeSenderWithItsSubjectOnOneLine) {
  // Three kinds of line are tried: a placeholder that is replaced, a line starting with a dot that
  // gets a second one, and a "$$setx$$" line that does not appear in the reply.
  WriteFileBytes(AnnaBox + "responder.dat", "Dear %%From_Email%%, I am away.\r\n.signature\r\n$$setx$$\r\nAnna\r\n");
  TUserSetting U = WithResponder(StructureUnit::rOnce);
  // Only the part before the semicolon is used as display name, and its quotation marks must
  // survive in the From header.
  U.Name.Assign("Anna \"Chef\" Berg;second");
  // The encoded subject holds a CR LF (=0D=0A) followed by a Bcc line. Once decoded, the break has
  // to become a space, or the reply would gain a header and a recipient.
  const auto H = Deliver(U, Bob,
                         "Reply-To: victim@third.net\r\n"
                         "Return-Receipt-To: victim@third.net\r\n"
                         "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe=0D=0ABcc:_evil@x.test?=\r\n");
  ASSERT_EQ(H.size(), 1u);
  const TFinishAllHandOver& M = H[0];
  EXPECT_EQ(M.Recipient, "<bob@other.org>;") << "never the Reply-To or Return-Receipt-To address";
  // The table above shows that a message from this very sender gets no answer, so two responders
  // cannot keep answering each other.
  EXPECT_EQ(M.From, "<no-reply=16=anna@example.com>");
  // Carried over from the incoming connection, where Deliver sets it to 3.
  EXPECT_EQ(M.RecurseCount, 3);
  EXPECT_FALSE(M.FinalDelivery);
  EXPECT_EQ(ReadFileBytes(AnnaBox + "respond.dat"), "<bob@other.org>;" + std::to_string(46204) + "\r\n");
  EXPECT_EQ(static_cast<int64_t>(rtl::Date()), 46204) << "the day number written is today's";

  const TPythonReading R = PythonReads(M.Content, Root);
  EXPECT_EQ(R.One("defects"), "0");
  EXPECT_EQ(R.Header("Subject"), std::vector<std::string>{"Re: Grüße Bcc: evil@x.test"});
  EXPECT_TRUE(R.Header("Bcc").empty()) << "the decoded subject brought no header of its own";
  EXPECT_EQ(Addresses(R.Items, "From"), (std::vector<std::pair<std::string, std::string>>{
                                            {"Anna \"Chef\" Berg", "anna@example.com"}}));
  EXPECT_EQ(Addresses(R.Items, "To"),
            (std::vector<std::pair<std::string, std::string>>{{"", "bob@other.org"}}));
  EXPECT_EQ(R.Header("Auto-Submitted"), std::vector<std::string>{"auto-replied"});
  EXPECT_EQ(R.Header("Precedence"), std::vector<std::string>{"bulk"});
  EXPECT_EQ(R.One("content"), "Dear bob@other.org, I am away.\n..signature\nAnna\n")
      << "the responder file's lines expanded, the dotted one stuffed as spooled files have it";

  // A From of the account's own replaces the default.
  U.ReplyFrom.Assign("Office <office@example.com>");
  // In mode rOnce Bob is already recorded; without removing the file the second message would get
  // no reply to look at.
  fs::remove(AnnaBox + "respond.dat");
  const auto H2 = Deliver(U, Bob, "Subject: re: Lunch\r\n");
  ASSERT_EQ(H2.size(), 1u);
  const TPythonReading R2 = PythonReads(H2[0].Content, Root);
  EXPECT_EQ(Addresses(R2.Items, "From"),
            (std::vector<std::pair<std::string, std::string>>{{"Office", "office@example.com"}}));
  EXPECT_EQ(R2.Header("Subject"), std::vector<std::string>{"re: Lunch"}) << "no second prefix";
}

TEST_F(Responder, TheResponderFileAnAccountNamesIsABareNameInItsDomainsFolder) {
  const std::string AutoResp = CommandUnit::ConfigPath + "example.com/autoresp/";
  WriteFileBytes(AutoResp + "away.txt", "Back on Monday.\r\n");
  // This file exists, so an empty result for its full path comes from the form of the name and not
  // from a missing file.
  WriteFileBytes(Root + "secret.txt", "root password\r\n");
  TUserSetting U = WithResponder(StructureUnit::rAll);
  // The part before the first semicolon names the responder file and the rest is the validity
  // range. The rows of the table above start with a semicolon and so name no file.
  U.RespondWithValidity.Assign("away.txt;20260101-20261231");
  auto H = Deliver(U, Bob, "");
  ASSERT_EQ(H.size(), 1u);
  EXPECT_EQ(PythonReads(H[0].Content, Root).One("content"), "Back on Monday.\n");
  // None of these is a bare file name. The account then sends no reply at all, rather than one
  // with a default text.
  for (const std::string& Name : std::vector<std::string>{Root + "secret.txt", "../../secret.txt", "..", "sub/away.txt", "a\\b"}) {
    U.RespondWithValidity.Assign(Name);
    H = Deliver(U, Bob, "");
    EXPECT_TRUE(H.empty()) << Name;
  }
}

// Six threads answer the same sender at once. Looking up the sender and recording him must act as
// one step, or several threads would find him unanswered and reply.
TEST_F(Responder, AnswersASenderOnceWhenDeliveriesRunAtOnce) {
  TUserSetting U = WithResponder(StructureUnit::rOnce);
  WriteFileBytes(Spool + "in.tmp", "From: bob@other.org\r\nTo: anna@example.com\r\nSubject: x\r\n\r\nHi\r\n");
  std::vector<std::thread> Threads;
  for (int I = 0; I < 6; ++I)
    Threads.emplace_back([&] {
      // Each thread has its own connection and its own copy of the account; the spooled message,
      // the mailbox folder and the recorder are what they share.
      auto C = NewSMTPConnection();
      C->FileName.Assign(Spool + "in.tmp");
      C->From.Assign(Bob);
      TUserSetting Own = U;
      ProcessMailResponse(*C, Own, rtRespond, "anna@example.com");
      ResetData(*C, true, true);
    });
  // All threads must have ended before the counts are read, as a late one could still add a reply.
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Recorder.HandOvers().size(), 1u);
  EXPECT_EQ(ReadFileBytes(AnnaBox + "respond.dat"), "<bob@other.org>;46204\r\n");
}

TEST_F(Responder, DeliveryToTheAccountStoresTheMessageAndAnswersOnce) {
  WriteFileBytes(Box("imap") + "responder.dat", "Out of office.\r\n");
  TUserSetting U;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("imap@example.com", U, true));
  // Assigned directly, without a period, which mode rOnce does not need.
  U.Properties.Respond = StructureUnit::rOnce;
  // Goes through HandleUser, the delivery to a mailbox, to show that the responder is called from
  // there. Storing is independent of answering: both messages are kept, only the first gets a
  // reply.
  for (int I = 0; I < 2; ++I) {
    auto C = Spooled("<imap@example.com>;", 1);
    std::string R = "imap@example.com";
    ASSERT_TRUE(HandleUser(*C, U, R, sacNone));
    ResetData(*C, true, true);
  }
  EXPECT_EQ(FilesBelow(Box("imap") + "inbox/").size(), 2u);
  const auto H = Recorder.HandOvers();
  ASSERT_EQ(H.size(), 1u) << "the second message of the sender is not answered";
  EXPECT_EQ(H[0].Recipient, "<anna.berg@other.org>;");
  const TPythonReading R = PythonReads(H[0].Content, Root);
  EXPECT_EQ(R.Header("Subject"), std::vector<std::string>{"Re: Quartalsbericht für Mai"});
  EXPECT_EQ(R.One("content"), "Out of office.\n");
}

// ---- respond.dat ----------------------------------------------------------------------------

TEST_F(Responder, RespondFileKeepsEveryOtherSenderAndSurvivesAFailedWrite) {
  const std::string File = AnnaBox + "respond.dat";
  // A file with irregularities: an empty line, an entry without a day, and Bob twice in different
  // letter case with different days.
  WriteFileBytes(File, "<carol@third.net>;46100\r\n<bob@other.org>;46000\n\r\n<dave@x.test>\r\n<BOB@other.org>;1\r\n");
  EXPECT_TRUE(CheckRespondOnce("Bob@Other.org", Anna, StructureUnit::rOnce, 0));
  EXPECT_FALSE(CheckRespondOnce("bob@other.org", Anna, StructureUnit::rPeriod, 204)) << "46000 + 204 is today";
  // The first entry for Bob counts: 46000 + 205 is 46205, one day after today. With the day 1 of
  // his second entry the period would long be over.
  EXPECT_TRUE(CheckRespondOnce("bob@other.org", Anna, StructureUnit::rPeriod, 205));
  EXPECT_TRUE(CheckRespondOnce("dave@x.test", Anna, StructureUnit::rPeriod, 1)) << "no day: never expires";
  EXPECT_FALSE(CheckRespondOnce("erin@x.test", Anna, StructureUnit::rOnce, 0));

  ASSERT_TRUE(AddRespondOnce("<Bob@other.org>", Anna));
  // Bob's first line gets the new day and keeps its place, his second line and the empty one are
  // gone, and the entry without a day is carried over unchanged.
  EXPECT_EQ(ReadFileBytes(File), "<carol@third.net>;46100\r\n<bob@other.org>;46204\r\n<dave@x.test>\r\n");
  ASSERT_TRUE(AddRespondOnce("erin@x.test", Anna));
  // The null sender is refused and leaves no line, as the content read next shows.
  EXPECT_FALSE(AddRespondOnce("<>", Anna));
  const std::string Before = ReadFileBytes(File);
  EXPECT_EQ(Before, "<carol@third.net>;46100\r\n<bob@other.org>;46204\r\n<dave@x.test>\r\n<erin@x.test>;46204\r\n");

  // The new file cannot be written: the old one stays whole, and the
  // responder still knows who was answered.
  fs::create_directories(File + ".tmpmvx");
  ClockNow = DayD + 30.5;
  EXPECT_FALSE(AddRespondOnce("frank@x.test", Anna));
  EXPECT_EQ(ReadFileBytes(File), Before);
  // Erin was recorded on D+0 and is still found 30 days later. Frank, whose entry could not be
  // written, gets his reply all the same, so a failed write does not suppress answers.
  EXPECT_TRUE(Deliver(WithResponder(StructureUnit::rOnce), "<erin@x.test>", "", 30).empty());
  EXPECT_EQ(Deliver(WithResponder(StructureUnit::rOnce), "<frank@x.test>", "", 30).size(), 1u);
  EXPECT_EQ(ReadFileBytes(File), Before);
  // Succeeds because the directory is empty. Frank is then recorded with 46204 + 30 = 46234.
  fs::remove(File + ".tmpmvx");
  EXPECT_TRUE(AddRespondOnce("frank@x.test", Anna));
  EXPECT_EQ(ReadFileBytes(File), Before + "<frank@x.test>;46234\r\n");
}

// ---- Return receipts and the size notice ---------------------------------------------------

TEST_F(Responder, ReturnReceiptGoesToTheEnvelopeSenderOncePerDay) {
  // The responder is off, so any reply here is a receipt: receipts do not depend on the responder
  // mode.
  const TUserSetting U = WithResponder(StructureUnit::rNone);
  EXPECT_TRUE(Deliver(U, Bob, "").empty()) << "no receipt asked for";
  const std::string Ask = "Return-Receipt-To: <Receipts@third.net>\r\n";
  auto H = Deliver(U, Bob, Ask);
  ASSERT_EQ(H.size(), 1u);
  EXPECT_EQ(H[0].Recipient, "<bob@other.org>;") << "never the address the header names";
  EXPECT_EQ(H[0].From, "<no-reply=16=anna@example.com>");
  const TPythonReading R = PythonReads(H[0].Content, Root);
  EXPECT_EQ(R.One("defects"), "0");
  EXPECT_EQ(R.Header("Subject"), std::vector<std::string>{"Return Receipt: Lunch"});
  EXPECT_EQ(R.Header("Auto-Submitted"), std::vector<std::string>{"auto-replied"});
  EXPECT_EQ(Addresses(R.Items, "From"),
            (std::vector<std::pair<std::string, std::string>>{{"Test User", "anna@example.com"}}));
  EXPECT_EQ(R.One("content"),
            "A message which requested delivery confirmation recently arrived at this server.\n\n"
            "Note: This Return Receipt only acknowledges that the message was received by the server. There is no "
            "guarantee that the content has been read or understood.\n\n"
            "Message-Id: <m1@other.org>\nFrom: <bob@other.org>\nTo: Anna <anna@example.com>\nSubject: Lunch\n"
            "Date: Wed, 1 Jul 2026 11:00:00 +0200\n\nMessage Recipient: anna@example.com\n");

  // The limit goes by sender and day, so another subject makes no difference, while another sender
  // still gets his receipt on the same day.
  EXPECT_TRUE(Deliver(U, Bob, Ask + "Subject: Again\r\n").empty()) << "one receipt a day per sender";
  EXPECT_EQ(Deliver(U, "<carol@third.net>", Ask).size(), 1u);
  // On the next day Bob gets a receipt again. A subject that already begins with the prefix, in
  // any letter case, keeps it without a second one.
  H = Deliver(U, Bob, Ask + "Subject: return receipt: Lunch\r\n", 1);
  ASSERT_EQ(H.size(), 1u);
  EXPECT_EQ(PythonReads(H[0].Content, Root).Header("Subject"), std::vector<std::string>{"return receipt: Lunch"});
  EXPECT_TRUE(Deliver(U, "<>", Ask, 5).empty());
  // Day 5 is well past Bob's last receipt on D+1, so the daily limit cannot be the reason for the
  // silence; the Precedence header is.
  EXPECT_TRUE(Deliver(U, Bob, Ask + "Precedence: bulk\r\n", 5).empty());
  EXPECT_FALSE(fs::exists(AnnaBox + "respond.dat")) << "receipts keep their own memory";
}

TEST_F(Responder, SizeNoticeFromTheDaemonWithTheNullSender) {
  // The subject is given in ISO-8859-1, where =DF is the sharp s. The body of the notice must show
  // it decoded, as the expected content below does.
  auto H = Deliver(Anna, Bob, "Subject: =?iso-8859-1?q?Gro=DFe_Datei?=\r\n", 0, rtMaxSize);
  ASSERT_EQ(H.size(), 1u);
  // The notice uses the null sender, the usual form for delivery failures, so that a failure of
  // the notice itself is not reported back.
  EXPECT_EQ(H[0].From, "<>");
  EXPECT_EQ(H[0].Recipient, "<bob@other.org>;");
  TPythonReading R = PythonReads(H[0].Content, Root);
  EXPECT_EQ(R.One("defects"), "0");
  EXPECT_EQ(R.Header("Subject"), std::vector<std::string>{"Delivery unsuccessful: Mailbox has exceeded the limit"});
  EXPECT_EQ(R.One("type"), "text/plain");
  EXPECT_EQ(Addresses(R.Items, "From"),
            (std::vector<std::pair<std::string, std::string>>{{"Mail Daemon", "mailer-daemon@example.com"}}));
  EXPECT_EQ(R.One("content"),
            "Delivery unsuccessful: Mailbox has exceeded the limit\n\n"
            "  ----- The following addresses had permanent fatal errors -----\n<anna@example.com>\n\n"
            "The size of this mailbox has exceeded the mailbox limit\n\n"
            "Subject: Große Datei\nDate: Wed, 1 Jul 2026 11:00:00 +0200\n");

  TUserSetting List = Anna;
  // The text depends on the kind of account: a mailing list is told that the message is too long,
  // while an ordinary user's notice speaks of a full mailbox. Bob gets this second notice on the
  // same day, so no daily limit holds here.
  List.Attribute = StructureUnit::aaMailingList;
  H = Deliver(List, Bob, "", 0, rtMaxSize);
  ASSERT_EQ(H.size(), 1u);
  R = PythonReads(H[0].Content, Root);
  EXPECT_EQ(R.Header("Subject"), std::vector<std::string>{"Delivery unsuccessful: The message is too long"});
  EXPECT_NE(R.One("content").find("The size of the message exceeded the message size limit\n"), std::string::npos);

  // The notice is kept back for the null sender and for automatic mail, like the other replies.
  EXPECT_TRUE(Deliver(Anna, "<>", "", 0, rtMaxSize).empty());
  EXPECT_TRUE(Deliver(Anna, Bob, "Auto-Submitted: auto-generated\r\n", 0, rtMaxSize).empty());
}

}  // namespace
}  // namespace smtp_test
