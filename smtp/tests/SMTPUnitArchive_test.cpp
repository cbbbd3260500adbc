// The archive of delivered and sent mail: copies filed per owner in dated
// folders through the delivery road (read back by Python's email), the
// subscription of new archive folders, the owner address that may name a
// folder, and the cases that archive nothing.
#include <cstring>

#include "Components/Lib/FileUnit.h"
#include "platform/rtl/DateUtils.h"
#include "smtp/tests/MailboxReadings.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using StructureUnit::MailServer;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

double ClockNow = 0;  // UTC
double ReadClock() { return ClockNow; }

class ArchiveTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    MailServer.TempPath.Assign("temp\\");
    auto D = Domain();
    D.OtherAccess = 128;  // the domain's archive service
    WriteDomain("example.com", D);
    SavedArchive = CommandUnit::FullArchivePath;
    CommandUnit::FullArchivePath = Root + "archive/";
    auto& EL = MailServer.Config.EventLog;
    EL.AutoArchive = true;
    EL.AutoArchiveMode = StructureUnit::ammAll;
    MailServer.IMAPArchiveInbox.Assign("inbox");
    MailServer.IMAPArchiveSent.Assign("sent");
    MailServer.ArchivePathAppendix.Assign("\"yyyy-mm\"");
    ClockNow = rtl::EncodeDate(2014, 3, 15) + 0.5;
    OldClock = rtl::SetClockSource(ReadClock);
  }
  void TearDown() override {
    rtl::SetClockSource(OldClock);
    CommandUnit::FullArchivePath = SavedArchive;
    DeliveryTest::TearDown();
  }
  std::string Archive(const std::string& Rest) { return Root + "archive/" + Rest; }
  /// The message files of one archive folder (not below it).
  std::vector<std::string> Filed(const std::string& Folder) {
    std::vector<std::string> R;
    for (const auto& F : FilesBelow(Folder))
      if (fs::path(F).parent_path() == fs::path(Folder).parent_path() && F.ends_with(".imap")) R.push_back(F);
    return R;
  }
  std::string SavedArchive;
  rtl::TClockSource OldClock = nullptr;
};

TEST_F(ArchiveTest, DeliveredAndSentMailFiledPerOwnerInDatedFolders) {
  const std::string MessageID = "<20240502081459.4711@mail.other.org>";
  WriteFileBytes(Box("imap") + "subscribed.dat", "INBOX\r\nArchive\r\n");
  // Received from outside: one inbox copy for each owner.
  auto C = Spooled("<pop@example.com>;<imap@example.com>;", 2);
  ASSERT_TRUE(FinishAll(*C, true, false, {}, true, true, true));
  // Sent by a local account, in the next month: a sent copy for the sender.
  ClockNow = rtl::EncodeDate(2014, 4, 2) + 0.5;
  auto S = Spooled("<imap@example.com>;", 1, "sent.tmp");
  S->From.Assign("<anna@example.com>");
  S->IsLocalUser = true;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("anna@example.com", S->LocalUser, true));
  S->LocalUserEmail.Assign("anna@example.com");
  ASSERT_TRUE(FinishAll(*S, true, false, {}, true, true, true));

  const struct {
    std::string Folder;
    std::size_t Count;
  } Expected[] = {
      {"example.com/pop/inbox/2014-03/", 1},  {"example.com/imap/inbox/2014-03/", 1},
      {"example.com/imap/inbox/2014-04/", 1}, {"example.com/anna/sent/2014-04/", 1},
      {"example.com/anna/inbox/2014-04/", 0},
  };
  std::size_t Total = 0;
  for (const auto& E : Expected) {
    const auto Files = Filed(Archive(E.Folder));
    EXPECT_EQ(Files.size(), E.Count) << E.Folder;
    Total += E.Count;
    for (const auto& F : Files) EXPECT_TRUE(F.ends_with("-00000002.imap")) << F;  // filed as seen
  }
  // Python reads every copy as the message that was delivered.
  const auto Rows = PythonReadsMailbox(Root + "archive/");
  ASSERT_EQ(Rows.size(), Total);
  for (const auto& R : Rows) {
    EXPECT_EQ(R.MessageID, MessageID) << R.Folder;
    EXPECT_EQ(R.Subject, "Quartalsbericht f\xC3\xBCr Mai") << R.Folder;
  }
  // Each new month's folder of the subscribed owner was subscribed once.
  EXPECT_EQ(ReadFileBytes(Box("imap") + "subscribed.dat"),
            "INBOX\r\nArchive\r\nArchive/inbox/2014-03\r\nArchive/inbox/2014-04\r\n");
}

TEST_F(ArchiveTest, CopiesHoldThePlainMessageWhateverFormTheSourceHas) {
  // The spooled message and a POP mailbox file are dot-stuffed, an IMAP
  // mailbox file is not; the archive is a mailbox folder and holds the
  // plain message, and the copy for the archive address goes out
  // dot-stuffed as every spooled message.
  MailServer.SendArchiveTo.Assign("keeper@remote.test");
  struct TRestore {
    std::string Saved = CommandUnit::OutgoingPath;
    ~TRestore() { CommandUnit::OutgoingPath = Saved; }
  } Restore;
  CommandUnit::OutgoingPath = Root + "queue/out/";
  auto C = Spooled("<pop@example.com>;<imap@example.com>;", 2);
  ASSERT_TRUE(FinishAll(*C, true, false, {}, true, true, true));
  auto S = Spooled("<pop@example.com>;", 1, "sent.tmp");
  S->From.Assign("<anna@example.com>");
  S->IsLocalUser = true;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("anna@example.com", S->LocalUser, true));
  S->LocalUserEmail.Assign("anna@example.com");
  ASSERT_TRUE(FinishAll(*S, true, false, {}, true, true, true));

  const std::string Stuffed = ReadFileBytes(DeliveryData("message.eml"));
  ASSERT_NE(Stuffed.find("\r\n..\r\n"), std::string::npos) << "the fixture has a dot-stuffed lone dot";
  std::string Plain = Stuffed;
  for (std::size_t P = 0; (P = Plain.find("\r\n.", P)) != std::string::npos; P += 2) Plain.erase(P + 2, 1);
  ASSERT_EQ(ReadFileBytes(StoredFor("imap").at(0)), Plain) << "the IMAP store as the reference";
  std::size_t Archived = 0;
  for (const std::string Folder : {"example.com/pop/inbox/2014-03/", "example.com/imap/inbox/2014-03/",
                                   "example.com/anna/sent/2014-03/"})
    for (const auto& F : Filed(Archive(Folder))) {
      EXPECT_EQ(ReadFileBytes(F), Plain) << F;
      ++Archived;
    }
  EXPECT_EQ(Archived, 4u);
  std::size_t ToKeeper = 0;
  for (const std::string& R : QueuedRecipients()) ToKeeper += R == "<keeper@remote.test>";
  EXPECT_EQ(ToKeeper, 4u) << "each queued copy carries the dot-stuffed message (checked by QueuedRecipients)";
}

TEST_F(ArchiveTest, TheFolderOfEachOwnerAndMode) {
  const std::string Msg = DeliveryData("message.eml");
  struct {
    StructureUnit::TArchiveMailMode Mode;
    TAutoArchiveType Type;
    std::string Owner, Folder;
  } Cases[] = {
      {StructureUnit::ammAll, aatSent, "anna@example.com", "example.com/anna/sent/2014-03/"},
      {StructureUnit::ammAll, aatInbox, "Anna@Example.com", "example.com/Anna/inbox/2014-03/"},
      {StructureUnit::ammAllRoot, aatSent, "imap@example.com", "example.com/imap/2014-03/"},
      {StructureUnit::ammInboxRoot, aatInbox, "pop@example.com", "example.com/pop/2014-03/"},
      {StructureUnit::ammAll, aatSent, "", "_outgoing/2014-03/"},
      {StructureUnit::ammAll, aatSent, "<joe@other.org>", "other.org/joe/sent/2014-03/"},
      // A sender's address that would climb out of the tree, nest folders
      // or hold a date pattern names no folder: filed as without address.
      {StructureUnit::ammAll, aatSent, "../../../etc@other.org", "_outgoing/2014-03/"},
      {StructureUnit::ammAll, aatSent, "a/b@other.org", "_outgoing/2014-03/"},
      {StructureUnit::ammAll, aatSent, "x@..", "_outgoing/2014-03/"},
      {StructureUnit::ammAll, aatSent, "x@other.org/../../..", "_outgoing/2014-03/"},
      {StructureUnit::ammAll, aatSent, std::string("x\0y@other.org", 13), "_outgoing/2014-03/"},
      {StructureUnit::ammAll, aatSent, "\"yyyy\"@other.org", "_outgoing/2014-03/"},
      {StructureUnit::ammAll, aatSent, "a\\b@other.org", "_outgoing/2014-03/"},
  };
  std::size_t Outgoing = 0;
  for (const auto& Case : Cases) {
    MailServer.Config.EventLog.AutoArchiveMode = Case.Mode;
    std::string File = Msg;
    const auto Before = Filed(Archive(Case.Folder)).size();
    EXPECT_TRUE(HandleAutoArchive(nullptr, File, Case.Type, nullptr, Case.Owner, 0)) << Case.Owner;
    EXPECT_EQ(Filed(Archive(Case.Folder)).size(), Before + 1) << Case.Owner;
    if (Case.Folder.starts_with("_outgoing")) ++Outgoing;
    EXPECT_EQ(File, Msg);
  }
  EXPECT_EQ(Filed(Archive("_outgoing/2014-03/")).size(), Outgoing);
  // Nothing was written outside the archive tree, and nothing there is a
  // folder a refused address named.
  for (const auto& F : FilesBelow(Root)) {
    if (F.ends_with(".imap")) {
      EXPECT_EQ(F.rfind(Root + "archive/", 0), 0u) << F;
    }
  }
  EXPECT_FALSE(fs::exists(Archive("other.org/a")));
  EXPECT_FALSE(fs::exists(Root + "etc"));
  EXPECT_FALSE(fs::exists(Root + "archive/etc"));
}

TEST_F(ArchiveTest, NothingFiledTwiceOrWithoutTheService) {
  std::string File = DeliveryData("message.eml");
  // Two recipients of one owner: one copy.
  auto C = Spooled("<imap@example.com>;<imap@example.com>;", 2);
  C->DedupeObject = new TDedupeObject();
  EXPECT_TRUE(HandleAutoArchive(C.get(), File, aatInbox, nullptr, "imap@example.com", 0));
  EXPECT_FALSE(HandleAutoArchive(C.get(), File, aatInbox, nullptr, "IMAP@example.com", 0));
  EXPECT_EQ(Filed(Archive("example.com/imap/inbox/2014-03/")).size(), 1u);
  TDedupeObject::Release(C->DedupeObject);
  // An account without the archive service: nothing.
  StructureUnit::TUserSetting U;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("owner@example.com", U, true));
  U.OtherAccess |= 128;
  int32_t Index = AccountUnit::GetAccountIndex("example.com", "owner");
  ASSERT_GE(Index, 0);
  ASSERT_TRUE(AccountUnit::SaveAccount("example.com", U, Index, "test"));
  EXPECT_FALSE(HandleAutoArchive(nullptr, File, aatInbox, nullptr, "owner@example.com", 0));
  EXPECT_FALSE(HandleAutoArchive(nullptr, File, aatInbox, &U, "owner@example.com", 0));
  EXPECT_FALSE(fs::exists(Archive("example.com/owner")));
  // A message that cannot be read: no copy, false.
  std::string Missing = Spool + "missing.tmp";
  EXPECT_FALSE(HandleAutoArchive(nullptr, Missing, aatInbox, nullptr, "imap@example.com", 0));
  EXPECT_EQ(Filed(Archive("example.com/imap/inbox/2014-03/")).size(), 1u);
}

TEST(ArchiveOwnerAddress, OnlyAPlainAddressNamesAFolder) {
  const struct {
    std::string In, Out;
  } Cases[] = {
      {"<joe@other.org>", "joe@other.org"}, {"Joe.Miller@Other.org", "Joe.Miller@Other.org"},
      {"", ""},                             {"joe", ""},
      {"@other.org", ""},                   {"joe@", ""},
      {"..@other.org", ""},                 {"joe@other..org", ""},
      {"./x@other.org", ""},                {".@other.org", ""},
      {"joe@.", ""},                        {"j\toe@other.org", ""},
      {" <joe@other.org> ", "joe@other.org"}, {"joe@other.org.", "joe@other.org"},
      {"joe@other.org..", ""},              {"a b@other.org", ""},
      {".joe@other.org", ""},               {"joe@<other.org", ""},
      // found by the fuzz target: a trailing "." left by a blank behind it
      {std::string("\x01\x00m@\xfe\xff\xff\xdb.\t.", 11), ""},
      {std::string(300, 'a') + "@x.org", ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(ArchiveOwnerAddress(C.In), C.Out) << C.In;
}

}  // namespace
}  // namespace smtp_test
