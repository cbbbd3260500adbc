// The SMS queue: its files and names, two gateways claiming from one
// queue, items left claimed by a stopped gateway, the sender-reply pairs,
// the log, and short messages as mail files.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "messaging/tests/SMSGatewayFixture.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "smtp/SMTPUnitRecord.h"
#include "testsupport/PythonPeer.h"

namespace sms_test {
namespace {

using SMSQueueTest = SMSTest;

// One item is written under four gateway IDs and read back from disk, so a change to the file
// layout or to the way an ID is put into the name shows up here. E is a fresh copy each time
// because SMSAddToQueue fills in _FileName.
TEST_F(SMSQueueTest, QueueFilesKeepEveryFieldAndTheirGatewayID) {
  TSMSStruct D;
  D.Data = "0011000B914421436587F90000AA0548656C6C6F";
  D.Number = "+44123456789";
  D.Sender = "anna@example.com";
  D.MultiData = "Hello\r\nworld";
  D.Time = rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(12, 30, 15, 0);
  D.MsgID = "<a.b@example.com>";
  D.AuthID = "anna@example.com";
  // The check below expects "Bob  Injected": CR and LF each become one space, so the name stays on
  // one line.
  D.Name = "Bob\r\nInjected";  // a line break would shift the later fields
  D.SeqNum = 2;
  D.UID = "20260701123015000001";
  for (const std::string ID : {"", "gw1", "my_gw.v2", "a b%"}) {
    TSMSStruct E = D;
    ASSERT_TRUE(SMSAddToQueue(E, ID, false)) << ID;
    EXPECT_TRUE(E._FileName.starts_with(QueuePath)) << E._FileName;
    EXPECT_TRUE(E._FileName.ends_with(".tmp"));
    EXPECT_EQ(SMSGetQueueItemID(E._FileName), ID);
    const TSMSStruct R = Load(E._FileName);
    EXPECT_EQ(R.Data, D.Data);
    EXPECT_EQ(R.Number, D.Number);
    EXPECT_EQ(R.Sender, D.Sender);
    EXPECT_EQ(R.MultiData, D.MultiData);
    // Times are in days, so 1.0 / 86400 allows a difference of one second.
    EXPECT_NEAR(R.Time, D.Time, 1.0 / 86400);
    EXPECT_EQ(R.MsgID, D.MsgID);
    EXPECT_EQ(R.Name, "Bob  Injected");
    EXPECT_EQ(R.UID, D.UID);
    EXPECT_EQ(R.SeqNum, 2);
    EXPECT_EQ(R.AuthID, D.AuthID);
    const std::string Text = SystemUnit::LoadFileToString(E._FileName, false, true);
    // The count stays at 12 although MultiData holds a line break, so that break must be stored in
    // an escaped form and restored on loading.
    EXPECT_EQ(std::count(Text.begin(), Text.end(), '\n'), 12);
  }
  // IDs that would leave the queue folder never name a file.
  for (const std::string& ID : {std::string("../x"), std::string("a/b"), std::string("a\\b"), std::string(".."), std::string("a\nb")}) {
    TSMSStruct E = D;
    EXPECT_FALSE(SMSAddToQueue(E, ID, false)) << ID;
    // A refused ID gives an empty path here, not an exception, so callers have to test for it.
    EXPECT_EQ(SMSCreateQueueItem(ID), "");
    EXPECT_EQ(SMSSenderReplyFile(ID, "123"), "");
  }
  EXPECT_EQ(SMSGetQueueItemID("/q/2026070112301500.tmp"), "");
  EXPECT_EQ(SMSGetGateway("gw2"), 1);
  // The lookup returns the index in the fixture's gateway list, where gw2 is second, and compares
  // case exactly.
  EXPECT_EQ(SMSGetGateway("GW2"), -1);
  // While this flag is false even a known ID is not found. It is global state, so it is set back
  // at once.
  SMSGInitialized = false;
  EXPECT_EQ(SMSGetGateway("gw2"), -1);
  SMSGInitialized = true;
}

TEST_F(SMSQueueTest, TwoGatewaysSharingTheQueueNeverTakeAPartTwice) {
  constexpr int Items = 200;
  for (int I = 0; I < Items; ++I) {
    TSMSStruct D;
    D.Number = std::to_string(I);
    // Items 0, 3, 6 up to 198 are bound to gw1, 67 in all; the other 133 may go to either gateway.
    // The number serves as the item's identity in the maps below.
    ASSERT_TRUE(SMSAddToQueue(D, I % 3 == 0 ? "gw1" : "", false));
  }
  // Guards Taken and By, which both threads write. After the joins the main thread reads them
  // without it.
  std::mutex CS;
  std::map<std::string, int> Taken;  // number -> how often sent
  std::map<std::string, std::string> By;
  const auto Gateway = [&](const std::string& ID) {
    // Each pass takes the oldest waiting part this gateway may send.
    for (;;) {
      bool Any = false;
      // Queue() is only a snapshot: a listed file may be claimed by the other thread before this
      // one gets to it, so a failed claim is normal and just moves on to the next file.
      for (const std::string& F : Queue()) {
        const std::string Bound = SMSGetQueueItemID(F);
        if (!Bound.empty() && Bound != ID) continue;
        std::string Claimed;
        if (!SMSClaimQueueItem(F, Claimed)) continue;  // the other gateway was first
        Any = true;
        // Claiming renames the file, so from here on the item must be read and deleted under its
        // claimed name.
        const TSMSStruct D = Load(Claimed);
        {
          std::lock_guard<std::mutex> L(CS);
          ++Taken[D.Number];
          By[D.Number] = ID;
        }
        FileUnit::DeleteFileUTF8(Claimed, true);
        // The folder is listed afresh after each item, which keeps the order oldest first.
        break;
      }
      // A full pass without a claim ends the thread. For gw2 this can happen while items bound to
      // gw1 are still waiting.
      if (!Any) return;
    }
  };
  std::thread A(Gateway, "gw1"), B(Gateway, "gw2");
  A.join();
  B.join();
  // The size shows that no item was lost, the counts of 1 that none was taken twice.
  ASSERT_EQ(Taken.size(), static_cast<size_t>(Items));
  for (const auto& [Number, Count] : Taken) {
    EXPECT_EQ(Count, 1) << Number;
    if (std::stoi(Number) % 3 == 0) { EXPECT_EQ(By[Number], "gw1") << Number; }
  }
  EXPECT_TRUE(Queue().empty());
  EXPECT_TRUE(Queue(SMSClaimedExt).empty());
}

TEST_F(SMSQueueTest, ClaimedItemsOfAStoppedGatewayGoBackAfterTheirAge) {
  TSMSStruct Old, Fresh;
  ASSERT_TRUE(SMSAddToQueue(Old, "gw1", false));
  ASSERT_TRUE(SMSAddToQueue(Fresh, "", false));
  std::string OldClaimed, FreshClaimed;
  ASSERT_TRUE(SMSClaimQueueItem(Old._FileName, OldClaimed));
  ASSERT_TRUE(SMSClaimQueueItem(Fresh._FileName, FreshClaimed));
  std::string Again;
  EXPECT_FALSE(SMSClaimQueueItem(Old._FileName, Again));  // gone
  // One minute past the limit, turned from seconds into days. Only the old item's file time is
  // moved back, so the fresh claim must survive the requeue.
  const double Back = rtl::Now() - (SMSClaimedItemMaxAge + 60) / 86400.0;
  ASSERT_TRUE(FileUnit::SetFileTime(OldClaimed, rtl::DateTimeToFileDate(Back), true)) << OldClaimed << " " << fs::exists(OldClaimed) << " " << rtl::DateTimeToFileDate(Back) << " " << errno;
  EXPECT_EQ(SMSRequeueStaleItems(), 1);
  EXPECT_EQ(Queue(), std::vector<std::string>{Old._FileName});
  EXPECT_EQ(Queue(SMSClaimedExt), std::vector<std::string>{FreshClaimed});
  // A retried item goes to the end of the queue.
  std::string Released;
  ASSERT_TRUE(SMSReleaseQueueItem(FreshClaimed, Released));
  EXPECT_EQ(Released, Fresh._FileName);
  EXPECT_EQ(SMSGetQueueItemID(Released), "");
}

TEST_F(SMSQueueTest, SenderPairsFindWhoseMessageAReplyAnswers) {
  // One pair file for the international and the national form.
  EXPECT_EQ(SMSNormaliseNumber("+49 (171) 123-45678"), "112345678");
  // The fixture keeps nine local digits: 4917112345678 and 017112345678 both end in 112345678. A
  // shorter number stays whole, with "+" written as "00", as in 004912.
  EXPECT_EQ(SMSNormaliseNumber("0171 12345678"), "112345678");
  EXPECT_EQ(SMSNormaliseNumber("+4912"), "004912");
  EXPECT_EQ(SMSSenderReplyFile("gw1", "+49171123456"), SMSSenderReplyFile("gw1", "0171123456"));
  EXPECT_NE(SMSSenderReplyFile("gw1", "+49171123456"), SMSSenderReplyFile("gw2", "+49171123456"));

  double T = rtl::NowUTC();
  smtp_test::TTestClock Clock(T);
  // Moves the test clock forward and keeps T in step, so pairs get distinct ages without waiting.
  const auto Later = [&](int Seconds) { smtp_test::TTestClock::Set(T += Seconds / 86400.0); };
  std::string Number = "+49171123456", Name = "Bob";
  // With an address given, the call stores a pair and returns an empty string. With an empty
  // address, as below, it looks up who wrote to that number.
  EXPECT_EQ(SMSProcessSenderReply("gw1", Number, Name, "anna@example.com"), "");
  std::string From = "0171123456", NoName;
  bool Collision = true;
  EXPECT_EQ(SMSProcessSenderReply("gw1", From, NoName, {}, &Collision), "anna@example.com");
  EXPECT_FALSE(Collision);
  // The lookup overwrites From with the number as it was stored and fills in the name, so From is
  // reset before each further lookup.
  EXPECT_EQ(From, "+49171123456");
  EXPECT_EQ(NoName, "Bob");
  // The same account twice (one address a prefix of the other, "%" as "@"):
  // the newer pair.
  Later(10);
  EXPECT_EQ(SMSProcessSenderReply("gw1", Number, Name, "anna%example.com@im.example.com"), "");
  From = "0171123456";
  EXPECT_EQ(SMSProcessSenderReply("gw1", From, NoName, {}, &Collision), "anna%example.com@im.example.com");
  // Another user wrote too: a collision, and the conflict text goes back.
  MailServer.SMSSenderReplyConflict = true;
  MailServer.SMSSenderReplyConflictText = "Please reply by mail";
  Later(10);
  EXPECT_EQ(SMSProcessSenderReply("gw1", Number, Name, "bert@example.com"), "");
  From = "0171123456";
  // Two different accounts have written to this number, so no address is returned and the caller
  // learns why only through Collision.
  EXPECT_EQ(SMSProcessSenderReply("gw1", From, NoName, {}, &Collision), "");
  EXPECT_TRUE(Collision);
  const auto Q = Queue();
  ASSERT_EQ(Q.size(), 1u);
  EXPECT_EQ(SMSGetQueueItemID(Q[0]), "gw1");
  // On a collision the number is not rewritten: the conflict text goes to the form the reply came
  // from, through the same gateway.
  EXPECT_EQ(Load(Q[0]).Number, "0171123456");
  // Expired pairs are dropped, and an empty pair file is removed.
  Later(2 * 3600);
  From = "0171123456";
  EXPECT_EQ(SMSProcessSenderReply("gw1", From, NoName, {}, &Collision), "");
  EXPECT_FALSE(Collision);
  EXPECT_FALSE(fs::exists(SMSSenderReplyFile("gw1", From)));
}

TEST_F(SMSQueueTest, NothingIsLoggedWithSMSLoggingOff) {
  // The gateway pointer supplies the "gw1: " prefix that is checked below.
  SMSGateway::SMSLog("first line", &SMSGateways[0], 0);
  MailServer.SMSLogging = StructureUnit::ltNo;
  SMSGateway::SMSLog("second line", nullptr, 1);
  const auto Lines = SMSLogLines();
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_NE(Lines[0].find("gw1: first line"), std::string::npos) << Lines[0];
}

TEST_F(SMSQueueTest, ShortMessagesAsMailFilesReadByPythonsEmail) {
  auto C = SMTPUnit::NewSMTPConnection();
  // The first line of the text becomes the subject after the "SMS:" prefix, and the body still
  // holds the whole text. The literal is split before "e" because a hex escape would otherwise
  // swallow that letter.
  ASSERT_TRUE(SMSGSMToEmail(*C, "Anna <anna@example.com>", "+49171123456@gw1", "Gr\xc3\xbc\xc3\x9f" "e\nline 2",
                            "<m.1@example.com>", "SMS:"));
  // The display name is dropped and only the bracketed address is kept as the envelope sender.
  EXPECT_EQ(C->From.Str(), "<anna@example.com>");
  EXPECT_EQ(C->Recipient, "+49171123456@gw1");
  EXPECT_EQ(static_cast<int>(C->Recipients), 1);
  const std::string File = C->FileName.Str();
  const std::string Script = Root + "read_mail.py";
  testsupport::WriteFileBytes(Script,
                              "import email,sys\n"
                              "from email import policy\n"
                              "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=policy.default)\n"
                              "print(m['Subject']);print(m['To']);print(m['Message-Id']);print(m.get_content_type())\n"
                              "sys.stdout.write(m.get_content())\n");
  const auto Out = testsupport::PythonOutputLines(Script, {File});
  const std::vector<std::string> Want{"SMS: Gr\xc3\xbc\xc3\x9f" "e", "+49171123456@gw1", "<m.1@example.com>",
                                      "text/plain", "Gr\xc3\xbc\xc3\x9f" "e", "line 2"};
  EXPECT_EQ(Out, Want);
  FileUnit::DeleteFileUTF8(File, true);
  SMTPUnit::ResetData(*C, true, true);
}

}  // namespace
}  // namespace sms_test
