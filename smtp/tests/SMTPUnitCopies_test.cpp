// Account forwarding, copy lists and unknown recipients of local domains,
// delivered from a spooled message in a temporary server root: the copies
// are read back from the mailboxes and from the outgoing queue files.
#include "smtp/SMTPUnitCopies.h"

#include "core/CommandUnitConfig.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using StructureUnit::MailServer;
using testsupport::ReadFileBytes;

// Delivery tests that run a whole spooled message through FinishAll and then look at mailboxes,
// queue and logs. The outgoing queue is moved below the temporary root, so a test can empty it
// between deliveries.
class CopiesTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    MailServer.TempPath.Assign("temp\\");
    MailServer.MailQueueLogging = true;
    // Several tests look for log lines, so SMTP logging is set to the debug level.
    MailServer.Config.EventLog.SMTP = StructureUnit::ltDebug;
    SavedOutgoing = CommandUnit::OutgoingPath;
    CommandUnit::OutgoingPath = Root + "queue/out/";
  }
  void TearDown() override {
    // OutgoingPath is global to the program, so the saved value is put back for the tests that
    // follow.
    CommandUnit::OutgoingPath = SavedOutgoing;
    DeliveryTest::TearDown();
  }
  void Deliver(const std::string& To, bool Expect = true) {
    auto C = Spooled("<" + To + ">;", 1);
    // The name is copied first, since FinishAll works on the record and the file is looked up
    // again afterwards.
    const std::string SpoolFile = C->FileName.Str();
    ASSERT_EQ(FinishAll(*C, true, false, {}, true, true, false), Expect) << To;
    // A refused delivery must leave the spooled message byte for byte as it was, so that it can be
    // tried again.
    if (!Expect) { EXPECT_EQ(ReadFileBytes(SpoolFile), ReadFileBytes(DeliveryData("message.eml"))) << To; }
  }
  std::string SavedOutgoing;
};

TEST_F(CopiesTest, ForwardAddressQueuesTheRemoteCopyAndKeepsOne) {
  // ForwardTo adds a remote copy without replacing the mailbox, so one delivery gives one queued
  // recipient and one stored message.
  auto Keep = accounts_test::MakeUser("keep");
  Keep.ForwardTo.Assign("far@remote.test");
  Save("example.com", Keep);
  Deliver("keep@example.com");
  EXPECT_EQ(QueuedRecipients(), (std::vector<std::string>{"<far@remote.test>"}));
  EXPECT_EQ(StoredFor("keep").size(), 1u);

  // An account that only forwards stores nothing.
  fs::remove_all(CommandUnit::OutgoingPath);
  // The queue was emptied just before, so the recipient read below can only come from this second
  // account.
  auto Away = accounts_test::MakeUser("away");
  Away.Properties.RemoteAddress = true;
  Away.RemoteAddress.Assign("gone@remote.test");
  Save("example.com", Away);
  Deliver("away@example.com");
  EXPECT_EQ(QueuedRecipients(), (std::vector<std::string>{"<gone@remote.test>"}));
  EXPECT_TRUE(StoredFor("away").empty());
}

TEST_F(CopiesTest, CopyListServesAddressesAndRefusesFoldersOutsideTheMailRoot) {
  auto Cc = accounts_test::MakeUser("cc");
  // One entry of each kind: a local account, a remote address, and a path that climbs out of the
  // mail root. The bad entry must not stop the others from being served.
  Cc.Copies.MailIn.Assign("pop@example.com;copy@remote.test;../../../escape");
  Save("example.com", Cc);
  Deliver("cc@example.com");
  EXPECT_EQ(StoredFor("cc").size(), 1u);
  const auto Pop = StoredFor("pop");
  ASSERT_EQ(Pop.size(), 1u);
  EXPECT_EQ(ReadFileBytes(Pop[0]), ReadFileBytes(DeliveryData("message.eml")));
  EXPECT_EQ(QueuedRecipients(), (std::vector<std::string>{"<copy@remote.test>"}));
  // The search covers only the files below the test root. The log line checked after it shows that
  // the entry was refused and not silently passed over.
  for (const auto& F : FilesBelow(Root)) EXPECT_EQ(F.find("escape"), std::string::npos) << F;
  EXPECT_TRUE(LogsHold("lies outside the mail root"));
}

TEST_F(CopiesTest, FolderCopyOfAnIMAPAccountHoldsThePlainMessage) {
  // The spooled message is dot-stuffed ("..punkt", a lone ".." line): a POP
  // folder keeps it so, an IMAP folder holds the plain message, as the
  // account's own IMAP inbox does.
  const std::string Stuffed = ReadFileBytes(DeliveryData("message.eml"));
  std::string Plain = Stuffed;
  // Removes one dot after each line break: "..punkt" becomes ".punkt". Moving on by two places the
  // next search behind the break just handled, so the dot that remains is not removed as well.
  for (std::size_t P = 0; (P = Plain.find("\r\n.", P)) != std::string::npos; P += 2) Plain.erase(P + 2, 1);
  // Makes sure that the sample really has dotted lines. Without them both forms would be equal and
  // the table would prove nothing.
  ASSERT_NE(Plain, Stuffed);
  const struct {
    const char* Alias;
    StructureUnit::TAccountType Type;
    const char* Ext;
    const std::string& Content;
  } Cases[] = {{"popcc", StructureUnit::atPOP3, ".tmp", Stuffed},
               {"imapcc", StructureUnit::atIMAPPOP3, ".imap", Plain},
               {"onlyimap", StructureUnit::atIMAP, ".imap", Plain}};
  for (const auto& Case : Cases) {
    auto U = accounts_test::MakeUser(Case.Alias);
    U.AccountType = Case.Type;
    // The copy goes to a folder of its own for each alias, below the mail path and apart from the
    // inbox, so exactly one message is expected in it.
    U.Copies.MailIn.Assign(std::string("example.com/kept-") + Case.Alias + "/");
    Save("example.com", U);
    Deliver(std::string(Case.Alias) + "@example.com");
    const auto Kept = FilesBelow(CommandUnit::GetMailPath() + "example.com/kept-" + Case.Alias + "/");
    std::vector<std::string> Messages;
    // Only the two message extensions are counted, so other files in the folder do not disturb the
    // count.
    for (const auto& F : Kept)
      if (F.ends_with(".imap") || F.ends_with(".tmp")) Messages.push_back(F);
    ASSERT_EQ(Messages.size(), 1u) << Case.Alias;
    EXPECT_TRUE(Messages[0].ends_with(Case.Ext)) << Messages[0];
    EXPECT_EQ(ReadFileBytes(Messages[0]), Case.Content) << Case.Alias;
  }
  const auto Inbox = StoredFor("imapcc");
  ASSERT_EQ(Inbox.size(), 1u);
  EXPECT_EQ(ReadFileBytes(Inbox[0]), Plain);
}

TEST_F(CopiesTest, UnknownRecipientFollowsTheDomainRule) {
  struct {
    const char* Name;
    StructureUnit::TUnknownUsersType Mode;
    std::string To;
    const char* Log;
  } Cases[] = {
      {"forward to a remote address", StructureUnit::uutForward, "lost@remote.test", nullptr},
      {"forward to a catch-all account", StructureUnit::uutForward, "imap@example.com", nullptr},
      {"reject", StructureUnit::uutReject, "", "Unknown user nobody@other.org rejected"},
      {"delete", StructureUnit::uutDelete, "", nullptr},
  };
  for (const auto& Case : Cases) {
    // Queue and inbox are emptied for each row, since both are checked by exact content and a copy
    // from the row before would be counted.
    fs::remove_all(CommandUnit::OutgoingPath);
    fs::remove_all(Box("imap") + "inbox");
    auto D = Domain();
    D.Administrator.UnknownUsersForward = Case.Mode;
    D.Administrator.UnknownUsersForwardTo.Assign(Case.To);
    WriteDomain("other.org", D);
    Deliver("nobody@other.org");
    const bool Remote = Case.To.ends_with("remote.test");
    EXPECT_EQ(QueuedRecipients(), Remote ? std::vector<std::string>{"<" + Case.To + ">"} : std::vector<std::string>{})
        << Case.Name;
    EXPECT_EQ(StoredFor("imap").size(), Case.To == "imap@example.com" ? 1u : 0u) << Case.Name;
    if (Case.Log) { EXPECT_TRUE(LogsHold(Case.Log)) << Case.Name; }
  }

  // The postmaster goes to the administrator even when unknown users are
  // rejected.
  fs::remove_all(CommandUnit::OutgoingPath);
  auto D = Domain();
  D.Administrator.UnknownUsersForward = StructureUnit::uutReject;
  D.Administrator.AdminEmail.Assign("admin@remote.test");
  D.Administrator.PostMaster.Assign("postmaster");
  WriteDomain("other.org", D);
  Deliver("postmaster@other.org");
  EXPECT_EQ(QueuedRecipients(), (std::vector<std::string>{"<admin@remote.test>"}));

  // A forward back into the same domain ends at the bad-mail account.
  fs::remove_all(CommandUnit::OutgoingPath);
  fs::remove_all(Box("imap") + "inbox");
  // Two addresses are set, but the checks below look only for one message in the first one's
  // mailbox and an empty queue.
  MailServer.Config.EventLog.BadMailAddr.Assign("imap@example.com;ignored@example.com");
  D.Administrator.UnknownUsersForward = StructureUnit::uutForward;
  // The target is itself unknown in other.org, so following the rule again would lead back to the
  // same place.
  D.Administrator.UnknownUsersForwardTo.Assign("alsonobody@other.org");
  WriteDomain("other.org", D);
  Deliver("nobody@other.org");
  EXPECT_TRUE(QueuedRecipients().empty());
  EXPECT_EQ(StoredFor("imap").size(), 1u);
}

TEST_F(CopiesTest, AForwardThatCannotBeQueuedAnywhereKeepsTheMessage) {
  auto Away = accounts_test::MakeUser("away");
  Away.Properties.RemoteAddress = true;
  Away.RemoteAddress.Assign("gone@remote.test");
  Save("example.com", Away);
  // The outgoing queue refuses: the copy goes to the incoming queue.
  CommandUnit::OutgoingPath = "/proc/self/no-queue/";
  Deliver("away@example.com");
  // The fallback leaves two files in the incoming queue for this single message.
  EXPECT_EQ(FilesBelow(CommandUnit::IncomingPath).size(), 2u);
  EXPECT_TRUE(LogsHold("queued for a later pass"));
  // Both refuse: not delivered, the message stays spooled.
  CommandUnit::IncomingPath = "/proc/self/no-incoming/";
  // With false expected, Deliver also compares the spooled file with the original message.
  Deliver("away@example.com", false);
  EXPECT_TRUE(LogsHold("could not be queued: the message is kept"));
}

TEST_F(CopiesTest, NestingLimitSendsAFailureNotice) {
  auto C = Spooled("<nobody@other.org>;", 1);
  // The record starts at the limit, so the very first call has to take the branch that ends the
  // nesting. It answers true, meaning that the recipient is dealt with, and leaves the count as it
  // was.
  C->RecurseCount = MaxUnknownRecurse;
  std::string Alias = "nobody", Dom = "other.org";
  EXPECT_TRUE(HandleLocalUnknown(*C, Alias, Dom, nullptr));
  EXPECT_EQ(int{C->RecurseCount}, int{MaxUnknownRecurse});
  EXPECT_TRUE(LogsHold("nesting limit reached"));
}

}  // namespace
}  // namespace smtp_test
