// Mailing-list delivery: moderation as a table of posts, the list run in
// batches with the per-minute limit driven by the test's clock, and a run
// stopped after its first batch and resumed from its journal the way the
// server's start-up does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "db/DBUnit.h"
#include "platform/rtl/DateUtils.h"
#include "smtp/MailingListUnit.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/SMTPUnitMailingList.h"
#include "smtp/SMTPUnitRecord.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "smtp/tests/SMTPTestFixture.h"
#include "smtp/tests/SQLiteTestFile.h"
#include "testsupport/Files.h"
#include "testsupport/PythonReadings.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

/// One call of the delivery driver made by a list run.
struct TBatch {
  std::vector<std::string> To;
  std::string Sender, Message;
  // Date and time as a number of days, so one minute is 1/1440.
  double Time = 0;
};

class ListTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    SavedOutgoing = CommandUnit::OutgoingPath;
    CommandUnit::OutgoingPath = Root + "queue/outgoing/";
    // The hook stands in for the delivery driver: it records the call and sends nothing. It runs
    // on the list run's thread while the test may read Batches, hence the lock.
    SetFinishAllHook([this](TSMTPConnection& C, bool, bool, std::string_view Sender, bool, bool, bool) {
      std::lock_guard<std::mutex> G(Lock);
      TBatch B;
      std::string R = C.Recipient;
      std::size_t P = 0;
      // Recipients are separated by semicolons, and empty parts are dropped, so a trailing ";"
      // adds no entry.
      while (P < R.size()) {
        std::size_t E = R.find(';', P);
        if (E == std::string::npos) E = R.size();
        if (E > P) B.To.push_back(R.substr(P, E - P));
        P = E + 1;
      }
      B.Sender = Sender;
      B.Message = ReadFileBytes(C.FileName.Str());
      B.Time = rtl::NowUTC();
      Batches.push_back(B);
      // The batch is recorded before this check, so FailFrom is the number of the first failing
      // batch, counted from 1 since the last TakeBatches. With 2, the first call returns true (1 <
      // 2) and the second false, yet both are in Batches.
      return FailFrom == 0 || Batches.size() < FailFrom;
    });
  }
  void TearDown() override {
    // The list threads must end before the hook is cleared and the fixture goes, because the hook
    // captures this object.
    MailingListUnit::WaitListThreads(true);
    SetFinishAllHook(nullptr);
    CommandUnit::OutgoingPath = SavedOutgoing;
    DeliveryTest::TearDown();
  }

  // Returns the list account and writes its member file, the same file on each call, so a new list
  // replaces the members of the one before.
  StructureUnit::TUserSetting List(const std::string& Members) {
    auto L = accounts_test::MakeUser("team", "", StructureUnit::aaMailingList);
    L.MailingListFile.Assign("example.com/team.txt");
    L.SendAllLists = StructureUnit::alListFile;
    L.OwnerAddress.Assign("boss@remote.test");
    // A member who posts gets a copy too; the member case of the moderation table relies on it,
    // where m1 is both author and recipient.
    L.SendToSender = true;
    WriteFileBytes(CommandUnit::ConfigPath + "example.com/team.txt", Members);
    return L;
  }

  std::unique_ptr<TSMTPConnection> Post(const std::string& From, const std::string& Subject,
                                        const std::string& Extra = "", std::size_t BodySize = 0) {
    std::string Text = "From: " + From + "\r\nTo: team@example.com\r\nSubject: " + Subject +
                       "\r\nMessage-ID: <p1@remote.test>\r\n" + Extra + "\r\nHello list.\r\n";
    // BodySize is the length of the whole message, headers included: the filler takes what is
    // missing less two bytes for the final CRLF, so 2048 gives a file of exactly 2048 bytes.
    if (BodySize > Text.size()) Text += std::string(BodySize - Text.size() - 2, 'x') + "\r\n";
    // The counter starts at 0 for each test, so the first post of a test is post1.tmp, a name that
    // the database test reads again.
    const std::string Name = Spool + "post" + std::to_string(++Posts) + ".tmp";
    WriteFileBytes(Name, Text);
    auto C = NewSMTPConnection();
    C->State = stDataDone;
    C->FileName.Assign(Name);
    C->From.Assign("<" + From + ">");
    C->Recipient = "<team@example.com>;";
    C->Recipients = 1;
    C->Size = static_cast<int32_t>(Text.size());
    return C;
  }

  /// Delivers the post to the list and waits for its run.
  bool Deliver(TSMTPConnection& C, StructureUnit::TUserSetting& L) {
    // The name is saved first because the connection passes through HandleMailingList, and
    // afterwards it must still name the same file.
    const std::string Own = C.FileName.Str();
    const bool R = HandleMailingList(C, L, "team@example.com");
    // The run works on a thread of its own. Waiting here makes the batches, journals and notices
    // complete when Deliver returns, so tests can inspect them without a wait.
    MailingListUnit::WaitListThreads(false);
    EXPECT_EQ(C.FileName.Str(), Own);
    EXPECT_TRUE(fs::exists(Own)) << "the delivered message's own file stays";
    return R;
  }

  std::vector<std::string> HoldFolder() { return FilesBelow(Root + "mail/example.com/team/"); }
  /// Messages queued for remote copies back, as "to|subject".
  std::vector<std::string> CopiesBack() {
    std::vector<std::string> R;
    // Each file is removed once read, so a call reports just the notices queued since the call
    // before.
    for (const auto& F : FilesBelow(CommandUnit::OutgoingPath)) {
      const std::string T = ReadFileBytes(F);
      const std::size_t To = T.find("To: <");
      // "To: <" is five characters long, so the address starts at To + 5 and ends before the ">".
      const std::string Addr = T.substr(To + 5, T.find('>', To) - To - 5);
      R.push_back(Addr + "|" + MimeUnit::DecodeMIMELine(MimeUnit::GetFileHeaderExtString(F, "Subject: ")));
      fs::remove(F);
    }
    return R;
  }
  std::vector<TBatch> TakeBatches() {
    std::lock_guard<std::mutex> G(Lock);
    std::vector<TBatch> R;
    // Swapping empties the fixture's list under the lock, which also restarts the count that
    // FailFrom is compared with.
    R.swap(Batches);
    return R;
  }

  std::mutex Lock;
  std::vector<TBatch> Batches;
  // 0 means that no batch fails.
  std::size_t FailFrom = 0;
  int Posts = 0;
  std::string SavedOutgoing;
};

TEST_F(ListTest, ModerationTable) {
  // The rights decide who gets a copy. m1 has the default 3 and boss has 3, both with bit 1; m2
  // with 5 has the digest bit 4 as well and post-only with 2 lacks bit 1, so neither is served.
  // The result is in address order, not in file order.
  const std::string Members = "m1@remote.test\r\nm2@remote.test;5\r\nboss@remote.test;3\r\npost-only@remote.test;2\r\n";
  enum TOutcome { Distributed, Nothing, SizeReply, Held, BackToSender, BackToOwner };
  struct TCase {
    const char* Name;
    std::function<void(StructureUnit::TUserSetting&)> Setup;
    std::string From, Subject, Extra;
    std::size_t Size;
    TOutcome Outcome;
    std::string ListSubject;  // subject of the distributed copy
  };
  auto MembersOnly = [](StructureUnit::TUserSetting& L) { L.MembersOnly = true; };
  auto SizeLimit = [](StructureUnit::TUserSetting& L) {
    L.MaxList = true;
    // A limit of 1 lets 2047 bytes pass and stops 2048, the same as dividing by 1024, rounding
    // down and comparing with 1.
    L.MaxListSize = 1;
  };
  // A matching password approves the post and is cut from the subject. The blank before it and the
  // two after it stay, so "news Sesame  today" becomes "news   today" with three blanks.
  auto Password = [](StructureUnit::TUserSetting& L) {
    L.Moderated = true;
    L.ModeratedPassword.Assign("Sesame");
  };
  // With no password set, the post goes out as if unmoderated, its subject trimmed.
  auto Open = [](StructureUnit::TUserSetting& L) { L.Moderated = true; };
  const TCase Cases[] = {
      {"members only, stranger", MembersOnly, "x@remote.test", "hi", "", 0, Nothing, ""},
      {"members only, member", MembersOnly, "m1@remote.test", "hi", "", 0, Distributed, "hi"},
      {"size limit, 2047 bytes", SizeLimit, "x@remote.test", "hi", "", 2047, Distributed, "hi"},
      {"size limit, 2048 bytes", SizeLimit, "x@remote.test", "hi", "", 2048, SizeReply, ""},
      {"password in subject", Password, "x@remote.test", "news Sesame  today", "", 0, Distributed, "news   today"},
      {"password case counts", Password, "x@remote.test", "news sesame", "", 0, BackToSender, ""},
      {"X-Approved", Password, "x@remote.test", "plain", "X-Approved: Sesame\r\n", 0, Distributed, "plain"},
      {"moderated without password", Open, "x@remote.test", "  plain  ", "", 0, Distributed, "plain"},
  };
  for (const auto& Case : Cases) {
    auto L = List(Members);
    Case.Setup(L);
    auto C = Post(Case.From, Case.Subject, Case.Extra, Case.Size);
    C->RemoteAccount = true;
    EXPECT_TRUE(Deliver(*C, L)) << Case.Name;
    // Both results are emptied for each case, so nothing carries over into the next one.
    auto B = TakeBatches();
    const auto Back = CopiesBack();
    switch (Case.Outcome) {
      case Distributed:
        // An assertion that stops the test, since B[0] is read next.
        ASSERT_EQ(B.size(), 1u) << Case.Name;
        EXPECT_EQ(B[0].To, (std::vector<std::string>{"boss@remote.test", "m1@remote.test"})) << Case.Name;
        EXPECT_EQ(B[0].Sender, "team@example.com");
        EXPECT_EQ(MimeUnit::GetStringMIMEHeader(B[0].Message, "Subject: "), Case.ListSubject) << Case.Name;
        // The header carries the list password, so members must not receive it.
        EXPECT_EQ(B[0].Message.find("X-Approved"), std::string::npos) << Case.Name;
        EXPECT_TRUE(Back.empty()) << Case.Name;
        break;
      case Nothing:
        EXPECT_TRUE(B.empty()) << Case.Name;
        EXPECT_TRUE(Back.empty()) << Case.Name;
        break;
      case SizeReply:  // no list copy; the sender hears that the post was too large
        ASSERT_EQ(B.size(), 1u) << Case.Name;
        // This reply passes through the delivery driver and is seen as a batch, unlike the
        // moderation notices, which are files in the outgoing queue. The address keeps the angle
        // brackets that the connection's From has.
        EXPECT_EQ(B[0].To, (std::vector<std::string>{"<" + Case.From + ">"})) << Case.Name;
        EXPECT_EQ(B[0].Message.find("boss@remote.test"), std::string::npos) << Case.Name;
        EXPECT_TRUE(Back.empty()) << Case.Name;
        break;
      // Outcomes without a branch of their own are checked as a post returned to its author: no
      // batch and one queued notice.
      default:
        EXPECT_TRUE(B.empty()) << Case.Name;
        ASSERT_EQ(Back.size(), 1u) << Case.Name;
        EXPECT_EQ(Back[0].substr(0, Back[0].find('|')), Case.From) << Case.Name;
        break;
    }
  }
}

TEST_F(ListTest, ServerModerationHoldsReleasesAndDeletes) {
  auto L = List("m1@remote.test\r\nm2@remote.test\r\n");
  L.Moderated = true;
  L.ServerModerated = true;
  // Posts as a stranger, checks that the post is held and returns the subject of the request sent
  // to the owner. That subject holds the message id between "$$" marks, followed by the original
  // subject, and tests answer with it to release or delete.
  auto HeldPost = [&](const std::string& Subject) {
    auto C = Post("x@remote.test", Subject);
    EXPECT_TRUE(Deliver(*C, L));
    EXPECT_TRUE(TakeBatches().empty()) << "held, not distributed";
    auto Back = CopiesBack();
    EXPECT_EQ(Back.size(), 1u);
    // An assertion that returns from the function cannot be used in a lambda with a result, so an
    // empty list is caught by hand before Back[0] is read.
    if (Back.empty()) return std::string();
    EXPECT_EQ(Back[0].substr(0, Back[0].find('|')), "boss@remote.test") << "the owner is asked";
    const std::string S = Back[0].substr(Back[0].find('|') + 1);
    // The opening "$$" is followed directly by "msg-id:", so the first "$$ " with a blank is the
    // closing mark, and the original subject starts three characters on.
    EXPECT_EQ(S.substr(S.find("$$ ") + 3), Subject);
    return S;
  };
  const std::string S1 = HeldPost("first news");
  const std::string Id = GetHeldMessageId(S1);
  EXPECT_TRUE(IsHeldMessageId(Id)) << Id;
  // The next check indexes 21 characters from the end, so the id has to be longer than that. The
  // 20 characters after the underscore are the random part and the extension.
  ASSERT_GT(Id.size(), 21u);
  EXPECT_EQ(Id[Id.size() - 21], '_') << "a random part before the extension: " << Id;
  ASSERT_EQ(HoldFolder().size(), 1u);
  EXPECT_NE(ReadFileBytes(HoldFolder()[0]).find("Hello list."), std::string::npos);

  // A stranger who knows the id neither releases nor deletes anything.
  {
    auto C = Post("x@remote.test", "Re: " + S1);
    EXPECT_TRUE(Deliver(*C, L));
    EXPECT_TRUE(TakeBatches().empty());
    EXPECT_EQ(HoldFolder().size(), 1u);
    auto Back = CopiesBack();
    ASSERT_EQ(Back.size(), 1u);
    EXPECT_EQ(Back[0].substr(0, Back[0].find('|')), "x@remote.test") << "the notice goes back";
  }
  // Hostile ids from the owner: nothing outside the hold folder is touched.
  const std::string Victim = CommandUnit::ConfigPath + "example.com/team.txt";
  // The ids try climbing paths, an absolute path, a bare "..", a name that is not held and a path
  // with a folder in it, first as a release and then as a deletion.
  for (const std::string Hostile :
       {"../../../config/example.com/team.txt", "/etc/hostname", "..", "team.txt", "x/../y.tmp"}) {
    for (const std::string Prefix : {"", "-DELETE "}) {
      auto C = Post("boss@remote.test", Prefix + "$$msg-id:" + Hostile + "$$ x");
      EXPECT_TRUE(Deliver(*C, L)) << Hostile;
      EXPECT_TRUE(TakeBatches().empty()) << Hostile;
      EXPECT_TRUE(fs::exists(Victim)) << Hostile;
      const auto Back = CopiesBack();
      // A release that finds no held message is sent back to the owner; a deletion that finds none
      // ends silently.
      EXPECT_EQ(Back.size(), Prefix.empty() ? 1u : 0u) << Hostile;
    }
  }
  EXPECT_EQ(HoldFolder().size(), 1u);

  // The owner's release distributes the held message once.
  {
    // The "Re: " of a normal reply does no harm, as the id is looked for inside the subject. The
    // sender has to be the list's owner address.
    auto C = Post("boss@remote.test", "Re: " + S1);
    EXPECT_TRUE(Deliver(*C, L));
    auto B = TakeBatches();
    ASSERT_EQ(B.size(), 1u);
    EXPECT_EQ(B[0].To, (std::vector<std::string>{"m1@remote.test", "m2@remote.test"}));
    EXPECT_NE(B[0].Message.find("Hello list."), std::string::npos);
    EXPECT_EQ(B[0].Message.find("Approval request"), std::string::npos) << "only the owner's copy has the notice";
    // The held file goes with its release, and that is why the second release below finds nothing.
    EXPECT_TRUE(HoldFolder().empty());
    EXPECT_TRUE(CopiesBack().empty());
  }
  // A second release of the same id goes back to the owner.
  {
    auto C = Post("boss@remote.test", "Re: " + S1);
    EXPECT_TRUE(Deliver(*C, L));
    EXPECT_TRUE(TakeBatches().empty());
    EXPECT_EQ(CopiesBack().size(), 1u);
  }
  // "-DELETE" (any case) rejects a held message.
  const std::string S2 = HeldPost("second news");
  EXPECT_NE(GetHeldMessageId(S2), Id) << "a fresh id";
  {
    auto C = Post("boss@remote.test", "-delete " + S2);
    EXPECT_TRUE(Deliver(*C, L));
    EXPECT_TRUE(TakeBatches().empty());
    EXPECT_TRUE(CopiesBack().empty());
    EXPECT_TRUE(HoldFolder().empty());
  }
}

TEST_F(ListTest, NoRunStartedKeepsTheMessageQueued) {
  auto L = List("m1@remote.test\r\n");
  // The member file is a directory here, so there is no member list to read and no run starts.
  // Deliver then returns false, while a post that is refused or held returns true.
  L.MailingListFile.Assign("example.com/folder-members");
  fs::create_directories(CommandUnit::ConfigPath + "example.com/folder-members");
  auto C = Post("x@remote.test", "hi");
  EXPECT_FALSE(Deliver(*C, L));
  EXPECT_TRUE(TakeBatches().empty());
  EXPECT_TRUE(FilesBelow(CommandUnit::IncomingPath).empty()) << "no journal left";
}

/// The test's clock, moved on by a ticker: one second every 2 ms.
class TTicker {
 public:
  TTicker() : Clock(rtl::EncodeDate(2026, 3, 2) + rtl::EncodeTime(9, 0, 0, 0)) {
    // Now must have its start value before the thread begins, since the first tick adds to it.
    // After that the ticker thread alone writes it.
    Now = rtl::EncodeDate(2026, 3, 2) + rtl::EncodeTime(9, 0, 0, 0);
    Thread = std::thread([this] {
      while (!Stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // One second as a fraction of a day. A minute of test time takes at least 60 ticks of 2
        // ms, about 120 ms of real time.
        Now = Now + 1.0 / 86400;
        TTestClock::Set(Now);
      }
    });
  }
  ~TTicker() {
    // The thread is stopped and joined before the members are destroyed, so no tick can set the
    // time after Clock is gone.
    Stop = true;
    Thread.join();
  }
  // Declared first, so the test clock is in place before the other members and is destroyed last.
  TTestClock Clock;
  std::atomic<double> Now{0};
  std::atomic<bool> Stop{false};
  std::thread Thread;
};

// The numbers are padded to three digits so that alphabetical order is numeric order up to m999;
// tests that name the first or last member of a batch depend on it.
std::string Numbered(int N, const std::string& Domain) {
  std::string R;
  for (int I = 0; I < N; ++I) {
    // With three-digit numbers, 31 characters leave room for a domain of up to 24; a longer one
    // would lose its line end.
    char B[32];
    std::snprintf(B, sizeof B, "m%03d@%s\r\n", I, Domain.c_str());
    R += B;
  }
  return R;
}

TEST_F(ListTest, BatchesOfAHundredUnderThePerMinuteLimit) {
  TTicker Ticker;
  auto L = List(Numbered(250, "remote.test"));
  // Allows 100 remote recipients a minute, so 250 members need three separate minutes.
  L.ListBatch = 100;
  const double Start = rtl::NowUTC();
  auto C = Post("x@remote.test", "hi");
  EXPECT_TRUE(Deliver(*C, L));
  auto B = TakeBatches();
  ASSERT_EQ(B.size(), 3u);
  EXPECT_EQ(B[0].To.size(), 100u);
  EXPECT_EQ(B[1].To.size(), 100u);
  EXPECT_EQ(B[2].To.size(), 50u);
  EXPECT_EQ(B[0].To[0], "m000@remote.test");
  EXPECT_EQ(B[2].To[49], "m249@remote.test");
  // Times count in days, so a minute is 1/1440.
  const double Minute = 1.0 / (24 * 60);
  EXPECT_GE(B[1].Time, Start + Minute) << "the second hundred waits for the next minute";
  EXPECT_GE(B[2].Time, B[0].Time + Minute);
  EXPECT_TRUE(FilesBelow(CommandUnit::IncomingPath).empty()) << "journal and copy gone after a whole run";

  // Local members are not limited: 100, 100, 50 at once.
  auto Local = List(Numbered(250, "example.com"));
  // The limit of 2 is far below the member count. Were it applied to local members, batches could
  // not reach 100; the sizes show that 100 is the batch size whatever ListBatch is.
  Local.ListBatch = 2;
  auto D = Post("x@remote.test", "hi");
  EXPECT_TRUE(Deliver(*D, Local));
  B = TakeBatches();
  ASSERT_EQ(B.size(), 3u);
  EXPECT_EQ(B[2].To.size(), 50u);
}

TEST_F(ListTest, StoppedRunResumesFromItsJournal) {
  auto L = List(Numbered(250, "remote.test"));
  // The account has to be stored, because a resumed run gets it back by the address in the
  // journal.
  Save("example.com", L);
  ASSERT_TRUE(AccountUnit::GetLocalAccount("team@example.com", L, true));
  FailFrom = 2;  // the second batch is not delivered
  auto C = Post("x@remote.test", "hi");
  C->MsgID.Assign("20260302090000.0001");
  // The result is true although the run stops half way: the post has been taken over, and the
  // journal keeps what is left to do.
  EXPECT_TRUE(Deliver(*C, L));
  auto First = TakeBatches();
  ASSERT_EQ(First.size(), 2u) << "the run stops at the batch that failed";

  // The server's start-up: every journal of "_mailinglists/" starts a run.
  const auto Files = FilesBelow(CommandUnit::IncomingPath + "_mailinglists/");
  ASSERT_EQ(Files.size(), 2u) << "journal and its message copy are kept";
  // Either file may come first, so the journal is picked by its name.
  const std::string Journal = Files[0].find(".journal") != std::string::npos ? Files[0] : Files[1];
  const std::string Text = ReadFileBytes(Journal);
  EXPECT_EQ(Text.find("\r"), std::string::npos);
  MailingListUnit::TMailingListJournal J;
  ASSERT_TRUE(MailingListUnit::ParseMailingListJournal(Text, J)) << Text;
  EXPECT_EQ(J.From, "<x@remote.test>");
  EXPECT_EQ(J.DomainStr, "example.com");
  EXPECT_EQ(J.UserEmail, "team@example.com");
  EXPECT_EQ(J.MsgID, "20260302090000.0001");
  EXPECT_EQ(J.FS, CommandUnit::ConfigPath + "example.com/team.txt");
  std::string FirstBatch;
  for (const auto& A0 : First[0].To) FirstBatch += A0 + ";";
  // Just the delivered batch is recorded. Its addresses end in ";" and one more ";" closes the
  // batch, so the text ends in ";;"; the 100 addresses of the failed batch are absent.
  EXPECT_EQ(J.Processed, FirstBatch + ";");
  // "&processed=" is 11 characters long; the next 17 show the "@" of the first address written as
  // %40.
  EXPECT_EQ(Text.substr(Text.find("&processed=") + 11, 17), "m000%40remote.tes") << "each batch URL-encoded";

  // The arguments are rebuilt from the journal, except for the account, which is loaded afresh.
  // Processed lists the members to skip, and JournalFile lets the new run carry on with the same
  // journal.
  MailingListUnit::TListRunArgs A;
  A.FileName = J.MailFile;
  A.From = J.From;
  A.ListFile = J.FS;
  A.DomainStr = J.DomainStr;
  A.Recurse = static_cast<int32_t>(J.RecurseCount);
  ASSERT_TRUE(AccountUnit::GetLocalAccount(J.UserEmail, A.User, true));
  A.IsSpam = J.IsSpam != 0;
  A.OriginalMsgID = J.MsgID;
  A.IsLocalIP = J.IsLocalIP != 0;
  A.JournalFile = Journal;
  A.Processed = J.Processed;
  // Must be reset before the thread starts, or the resumed run could stop at a failing batch
  // again.
  FailFrom = 0;
  ASSERT_TRUE(MailingListUnit::StartListThread(A));
  MailingListUnit::WaitListThreads(false);
  auto Second = TakeBatches();

  std::map<std::string, int> Served;
  // The failed second batch is not counted, so its 100 addresses have to appear in the resumed run
  // together with the last 50.
  for (const auto& A1 : First[0].To) ++Served[A1];
  for (const auto& B : Second)
    for (const auto& A2 : B.To) ++Served[A2];
  EXPECT_EQ(Served.size(), 250u);
  for (const auto& [Address, N] : Served) EXPECT_EQ(N, 1) << Address;
  EXPECT_TRUE(FilesBelow(CommandUnit::IncomingPath).empty()) << "journal and copy gone after the resumed run";
}

/// A list kept in SQLite behind db.so, personalised, one copy per member.
class SQLRunTest : public ListTest {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    fs::copy_file(ZANDREL_DB_SO, Root + "db.so", fs::copy_options::overwrite_existing);
    Lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Lib, nullptr);
    ASSERT_TRUE(CommandUnit::DBInit(true));
    Exec("CREATE TABLE members (email TEXT, rights TEXT, first TEXT, city TEXT)");
    // Ann has the default rights and bob the single bit 1, so both get posts; digest has bit 4
    // without bit 1. Bob's first name carries a line break followed by a header, to be put into
    // the subject.
    Exec("INSERT INTO members VALUES ('ann@example.com', '', 'Ann Lee', 'K\xc3\xb6ln'), "
         "('bob@remote.test', '1', 'Bob' || char(13,10) || 'Bcc: evil@remote.test', 'a&b'), "
         "('digest@remote.test', '4', 'Dig', ''), ('gone@remote.test', '', 'Gone', '')");
  }
  void TearDown() override {
    // A run may still be reading members through the database library, so it has to end before the
    // library is shut down.
    MailingListUnit::WaitListThreads(true);
    DBUnit::DoneDBUnit();
    if (Lib) dlclose(Lib);
    ListTest::TearDown();
  }
  void Exec(const std::string& SQL) { ExecSQLite(Lib, Root + "storage.db", SQL); }
  void* Lib = nullptr;
};

TEST_F(SQLRunTest, PersonalisedCopiesOfADatabaseList) {
  auto L = accounts_test::MakeUser("team", "", StructureUnit::aaMailingList);
  L.SendAllLists = StructureUnit::alODBC;
  L.MailingListFile.Assign("storage,dbuser,secretpw,SELECT * FROM members;;x,y,z");
  L.SendToSender = true;
  L.Personalized = 1;
  L.SeparateTo = true;
  L.RemoveDeadAddresses = true;
  Save("example.com", L);
  ASSERT_TRUE(AccountUnit::GetLocalAccount("team@example.com", L, true));
  // A dead address recorded by an earlier bounce leaves the table first.
  auto Bounce = NewSMTPConnection();
  // The record is named after the domain and the list, since a database list has no member file to
  // put it beside.
  Bounce->RemoveAddressFile.Assign(MailingListUnit::GetODBCRemoveListFile("example.com", "team"));
  std::string Dead = "gone@remote.test";
  ASSERT_TRUE(MailingListUnit::AddListDeadAddress(*Bounce, Dead));

  // The first batch fails, so the journal and the message copy stay behind for the checks below.
  FailFrom = 1;  // keep the journal to look at it
  auto C = Post("x@remote.test", "News for {{first}}", "",
                0);
  // Replaces the post's text. The placeholders include blanks, another case, a server variable and
  // a name that is no identifier and would change the SELECT if used as a column.
  WriteFileBytes(C->FileName.Str(), "From: x@remote.test\r\nTo: team@example.com, Carl <carl@remote.test>\r\n"
                                    "Subject: News for {{ first }}\r\nMessage-ID: <p1@remote.test>\r\n\r\n"
                                    "Dear {{first}} from {{CITY}}, {{%%from%%}} {{first) FROM x --}}\r\n");
  C->Size = static_cast<int32_t>(fs::file_size(C->FileName.Str()));
  EXPECT_TRUE(Deliver(*C, L));
  auto B = TakeBatches();
  ASSERT_EQ(B.size(), 1u);
  const auto Files = FilesBelow(CommandUnit::IncomingPath + "_mailinglists/");
  ASSERT_EQ(Files.size(), 2u);
  const std::string Journal = ReadFileBytes(Files[0].find(".journal") != std::string::npos ? Files[0] : Files[1]);
  EXPECT_EQ(Journal.find("secretpw"), std::string::npos) << "no database password in the journal";
  MailingListUnit::TMailingListJournal J;
  ASSERT_TRUE(MailingListUnit::ParseMailingListJournal(Journal, J));
  // A file list stores its path here. For a database list it is empty, as the source text contains
  // the password; the account address in the journal leads back to it.
  EXPECT_EQ(J.FS, "");

  FailFrom = 0;
  TakeBatches();
  // Clears away the stopped run, so the second post starts with no journal from the first.
  for (const auto& F : Files) fs::remove(F);
  auto D = Post("x@remote.test", "x");
  // The first post's file is still there after its delivery, so the same text can be sent again.
  WriteFileBytes(D->FileName.Str(), ReadFileBytes(Spool + "post1.tmp"));
  D->Size = C->Size;
  EXPECT_TRUE(Deliver(*D, L));
  B = TakeBatches();
  ASSERT_EQ(B.size(), 2u) << "one copy per member; the digest member and the dead address get none";
  EXPECT_EQ(B[0].To, (std::vector<std::string>{"ann@example.com"}));
  EXPECT_EQ(B[1].To, (std::vector<std::string>{"bob@remote.test"}));
  const std::string Data = std::string(TEST_DATA_DIR) + "/lists/";
  // With this variable set, the copies are also written to the named folder, from which new
  // expected files can be taken. The comparisons below run either way.
  if (const char* Out = std::getenv("ZANDREL_LIST_FIXTURES")) {
    WriteFileBytes(std::string(Out) + "/ann.eml", B[0].Message);
    WriteFileBytes(std::string(Out) + "/bob.eml", B[1].Message);
  }
  // The copies as Python's email package read them (readings committed).
  EXPECT_EQ(B[0].Message, ReadFileBytes(Data + "ann.eml"));
  EXPECT_EQ(B[1].Message, ReadFileBytes(Data + "bob.eml"));
  auto Reading = [&](const std::string& Name) {
    // Turns the tab-separated reading into short strings: "header:address" for addresses,
    // "header=value" for other headers, and the number of defects. The To header is left out
    // because its addresses are listed one by one.
    std::vector<std::string> R;
    for (const auto& F : testsupport::ReadTabbedLines(Data + Name + ".eml.reading"))
      if (F[0] == "address" && F.size() == 4) R.push_back(F[1] + ":" + F[3]);
      else if (F[0] == "header" && F.size() == 3 && F[1] != "To") R.push_back(F[1] + "=" + F[2]);
      else if (F[0] == "defects") R.push_back("defects " + F[1]);
    return R;
  };
  EXPECT_EQ(Reading("ann"), (std::vector<std::string>{"From=x@remote.test", "From:x@remote.test",
                                                      "To:ann@example.com", "To:carl@remote.test",
                                                      "Subject=News for Ann Lee", "Message-ID=<p1@remote.test>",
                                                      "defects 0"}));
  // The CR and LF in bob's first name have become two blanks, so "Bcc:" is plain subject text, and
  // no Bcc entry appears in the list.
  EXPECT_EQ(Reading("bob"), (std::vector<std::string>{"From=x@remote.test", "From:x@remote.test",
                                                      "To:bob@remote.test", "To:carl@remote.test",
                                                      "Subject=News for Bob  Bcc: evil@remote.test",
                                                      "Message-ID=<p1@remote.test>", "defects 0"}))
      << "a field value with a line break adds no header";
}

TEST_F(ListTest, ListHeadersPrefixAndDigest) {
  TTicker Ticker;
  struct TCase {
    std::string AddToSubject, Subject, Expected;
  };
  // The text before the separator is the subject prefix, the rest an extra header. With a \xff
  // byte present the bar belongs to the prefix, so "[a|b]" stays whole; without one the bar
  // separates. A subject that already contains the prefix is not given a second one.
  const TCase Cases[] = {
      {"[list]", "Re: [list] hello", "Re: [list] hello"},
      {"[list]", "hello", "[list] hello"},
      {"[a|b]\xffX-List: team", "hello", "[a|b] hello"},
      {"[list]|X-Extra: one two", "", "[list]"},
  };
  for (const auto& Case : Cases) {
    auto L = List("m1@remote.test\r\n");
    L.AddToSubject.Assign(Case.AddToSubject);
    auto C = Post("x@remote.test", "x");
    std::string Text = ReadFileBytes(C->FileName.Str());
    // The 12 characters are the whole header line with its CRLF, so the post has no subject at
    // all; the other branch replaces 10 and keeps the line end.
    if (Case.Subject.empty()) Text.replace(Text.find("Subject: x\r\n"), 12, "");
    else Text.replace(Text.find("Subject: x"), 10, "Subject: " + Case.Subject);
    WriteFileBytes(C->FileName.Str(), Text);
    EXPECT_TRUE(Deliver(*C, L));
    auto B = TakeBatches();
    ASSERT_EQ(B.size(), 1u) << Case.AddToSubject;
    EXPECT_EQ(MimeUnit::GetStringMIMEHeader(B[0].Message, "Subject: "), Case.Expected) << Case.AddToSubject;
  }
  {
    auto L = List("m1@remote.test\r\n");
    L.AddToSubject.Assign("[a|b]\xffX-List: team");
    auto C = Post("x@remote.test", "x");
    Deliver(*C, L);
    EXPECT_EQ(MimeUnit::GetStringMIMEHeader(TakeBatches().at(0).Message, "X-List: "), "team");
  }
  // Sender to Reply-To, the fixed value to From; the list's own address
  // leaves the prepared To lines of a member's copy.
  auto L = List("m1@remote.test\r\nm2@remote.test;5\r\n");
  L.SetSender = StructureUnit::mhsOn;
  L.ValueMode = StructureUnit::mhvFrom;
  L.SetValue = StructureUnit::mhsOn;
  // The part before the bar becomes the From header; the original sender moves to Reply-To.
  L.HeaderValue.Assign("Team <team@example.com>|ignored@example.com");
  L.SeparateTo = true;
  L.DigestConfirmed = 1;
  auto C = Post("Anna <anna@remote.test>", "digest me");
  std::string Text = ReadFileBytes(C->FileName.Str());
  // The list's address is written in capitals and with a name, so removing it from the To line has
  // to compare the bare address without regard to case.
  Text.replace(Text.find("To: team@example.com"), 20, "To: Team <TEAM@example.com>, Carl <carl@remote.test>");
  WriteFileBytes(C->FileName.Str(), Text);
  EXPECT_TRUE(Deliver(*C, L));
  auto B = TakeBatches();
  ASSERT_EQ(B.size(), 1u);
  const std::string& M = B[0].Message;
  EXPECT_EQ(MimeUnit::GetStringMIMEHeader(M, "From: "), "Team <team@example.com>");
  EXPECT_EQ(MimeUnit::GetStringMIMEHeader(M, "Reply-To: "), "Anna <anna@remote.test>");
  // The member's address comes first, and the remaining recipient follows on a folded line that
  // starts with a blank.
  EXPECT_NE(M.find("To: m1@remote.test,\r\n \"Carl\" <carl@remote.test>\r\n"), std::string::npos) << M;
  // The day's digest files, made after the list's header changes.
  const std::string Day = Root + "mail/example.com/team/" + rtl::FormatDateTime("yyyymmdd", rtl::Now());
  EXPECT_EQ(ReadFileBytes(Day + ".lst"), "digest me [Team <team@example.com>]\r\n");
  // The entry is numbered from 1 and copies a fixed set of headers. The post has no Date header,
  // so that line is empty.
  EXPECT_EQ(ReadFileBytes(Day + ".tmp"),
            "#1\r\nSubject: digest me\r\nFrom: Team <team@example.com>\r\nDate: \r\n"
            "Reply-To: Anna <anna@remote.test>\r\n\r\nHello list.\r\n\r\n");
}

TEST_F(ListTest, MaxMembersServesTheFirstInOrderAndTellsTheOwner) {
  auto L = List(Numbered(12, "remote.test"));
  L.MaxMembers = 10;
  auto C = Post("x@remote.test", "hi");
  EXPECT_TRUE(Deliver(*C, L));
  auto B = TakeBatches();
  std::vector<std::string> Members, Notice;
  // The sender tells the two kinds of batch apart, so the order of the notice and the distribution
  // does not matter.
  for (const auto& Batch : B)
    if (Batch.Sender == "team@example.com") {
      Members = Batch.To;
    } else {
      Notice = Batch.To;
      EXPECT_NE(Batch.Message.find("Mailing list team@example.com exceeds the max number of members (10)"),
                std::string::npos);
    }
  EXPECT_EQ(Members.size(), 10u);
  // Ten members counted from m000 end at m009; m010 and m011 get no copy.
  EXPECT_EQ(Members.back(), "m009@remote.test");
  EXPECT_EQ(Notice, (std::vector<std::string>{"<boss@remote.test>"})) << "one notice to the owner";
}

}  // namespace
}  // namespace smtp_test
