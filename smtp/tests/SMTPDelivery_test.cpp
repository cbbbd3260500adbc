// The delivery road end to end in a temporary server root: the queue's
// record companion files (read and written by Python), the hand-off to the
// incoming queue, the delivery reports, and FinishAll delivering one
// spooled message to POP and IMAP accounts, folders, a shared folder and
// the spam folder, with the failures that must keep the message spooled.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "platform/rtl/DateUtils.h"
#include "smtp/MailQueueUnit.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "testsupport/Files.h"
#include "testsupport/PythonPeer.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using StructureUnit::MailServer;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

/// Python's reading of a companion file, as name=value pairs.
std::map<std::string, std::string> PythonReadsCompanion(const std::string& File) {
  std::map<std::string, std::string> R;
  for (const std::string& L : testsupport::PythonOutputLines(DeliveryData("read_companion.py"), {File})) {
    // The split is at the first "=", so a value that itself holds "=" stays whole: a dedupe value
    // such as "sent=...&archived=" comes back unbroken. Lines without "=" are skipped.
    const auto Eq = L.find('=');
    if (Eq != std::string::npos) R[L.substr(0, Eq)] = L.substr(Eq + 1);
  }
  return R;
}

std::string Deflated(const std::string& Bytes) {
  // compressBound gives the worst-case size. compress then overwrites Len with the real length,
  // and Out is cut to it; without the cut, zero bytes would trail the zlib stream.
  uLongf Len = compressBound(Bytes.size());
  std::string Out(Len, '\0');
  compress(reinterpret_cast<Bytef*>(Out.data()), &Len, reinterpret_cast<const Bytef*>(Bytes.data()), Bytes.size());
  Out.resize(Len);
  return Out;
}

bool LogHas(const std::string& Root, const std::string& Text) {
  for (const char* Folder : {"", "queue/"})
    for (const auto& L : accounts_test::LogLines(Root, Folder))
      if (L.find(Text) != std::string::npos) return true;
  return false;
}

// ---- Record companion files ----------------------------------------------------------------

class QueueCompanion : public DeliveryTest {};

// Writes a record with ProcessSMTPStructure, has Python read the file, then loads it back into a
// fresh record. The last argument picks the direction: false writes, true loads. Going through
// Python keeps a matching mistake in the writer and the reader from cancelling out.
TEST_F(QueueCompanion, WrittenAsPythonReadsIt) {
  auto C = Spooled("<pop@example.com>;<imap@example.com>;", 2);
  C->Host.Assign("mail.other.org");
  C->RecurseCount = 5;
  C->LocalUserEmail.Assign("anna@example.com");
  // Longer than the field on purpose: of the 80 characters only the first 63 are expected in the
  // file.
  C->RemoteAddress.Assign(std::string(80, '9'));
  SetSMTPAttribute(*C, 0, saNotify, "SUCCESS,FAILURE");
  // The folder name holds a ";" and the notify value above a ",", the two separators of the
  // attribute line. Both must come out percent-encoded, or the line would split in the wrong
  // places.
  SetSMTPAttribute(*C, 0, saFolder, "Projects;Q2");
  SetSMTPAttribute(*C, 0, saAction, sacSpam);
  SetSMTPAttribute(*C, 1, saDistributivity, 3);
  SetSMTPAttribute(*C, 1, saHeader, "dropped on the way");
  C->DedupeObject = new TDedupeObject("a@x.org;b@y.org");
  C->DynamicHost = "dyn.other.org";
  const std::string File = Root + "c.dat";
  ASSERT_TRUE(MailQueueUnit::ProcessSMTPStructure(*C, File, false));
  auto P = PythonReadsCompanion(File);
  ASSERT_FALSE(P.empty()) << "python3 could not read the companion file";
  // The record block is one line, followed by the remote address, the recipients, the attributes,
  // the dedupe state and the dynamic host.
  EXPECT_EQ(P["lines"], "6");
  EXPECT_EQ(P["blocksize"], "4788");
  EXPECT_EQ(P["host"], "mail.other.org");
  EXPECT_EQ(P["from"], "<anna.berg@other.org>");
  EXPECT_EQ(P["recipients"], "2");
  EXPECT_EQ(P["recursecount"], "5");
  EXPECT_EQ(P["localuseremail"], "anna@example.com");
  EXPECT_EQ(P["remote"], std::string(63, '9'));
  EXPECT_EQ(P["recipient"], "<pop@example.com>;<imap@example.com>;");
  // Each attribute is written as notify, folder, action and distributivity, closed by ";". The
  // first gives "SUCCESS%2CFAILURE", "Projects%3BQ2", 2 for sacSpam and 0; the second has empty
  // texts, 0 and 3. The header set on the second attribute has no place here, so it is lost on the
  // way.
  EXPECT_EQ(P["attributes"], "SUCCESS%2CFAILURE,Projects%3BQ2,2,0;,,0,3;");
  EXPECT_EQ(P["dedupe"], "sent=a%40x.org%3Bb%40y.org&archived=");
  EXPECT_EQ(P["dynamichost"], "dyn.other.org");

  // And back: the kept fields of every attribute, the dedupe state.
  auto L = NewSMTPConnection();
  ASSERT_TRUE(MailQueueUnit::ProcessSMTPStructure(*L, File, true));
  EXPECT_EQ(L->Host.Str(), "mail.other.org");
  EXPECT_EQ(int{L->RecurseCount}, 5);
  ASSERT_EQ(L->Attributes.size(), 2u);
  EXPECT_EQ(L->Attributes[0].Notify, "SUCCESS,FAILURE");
  EXPECT_EQ(L->Attributes[0].Folder, "Projects;Q2");
  EXPECT_EQ(L->Attributes[0].Action, sacSpam);
  EXPECT_EQ(L->Attributes[1].Distributivity, 3);
  EXPECT_EQ(L->Attributes[1].Header, "");
  ASSERT_NE(L->DedupeObject, nullptr);
  EXPECT_TRUE(L->DedupeObject->AlreadySent("b@y.org"));
  EXPECT_EQ(L->DynamicHost, "dyn.other.org");
  // Loading made a second dedupe object, separate from the one created above. The test lets go of
  // both itself.
  TDedupeObject::Release(L->DedupeObject);
  TDedupeObject::Release(C->DedupeObject);
}

TEST_F(QueueCompanion, LoadsWhatPythonWrote) {
  auto C = NewSMTPConnection();
  // Loading must replace what the record held before, so a value left over here would show up in
  // the check of Recipient below.
  C->Recipient = "stale";
  ASSERT_TRUE(MailQueueUnit::ProcessSMTPStructure(*C, DeliveryData("companion.dat"), true));
  EXPECT_EQ(C->Host.Str(), "mail.other.org");
  EXPECT_EQ(C->From.Str(), "<anna.berg@other.org>");
  EXPECT_TRUE(C->IsLocal);
  EXPECT_EQ(int{C->Recipients}, 2);
  EXPECT_EQ(int{C->RecurseCount}, 7);
  EXPECT_EQ(C->LocalUserEmail.Str(), "anna@example.com");
  EXPECT_EQ(C->LocalUser.Alias.Str(), "anna");  // reloaded from the account file
  EXPECT_EQ(C->RemoteAddress.Str(), "192.0.2.10");
  EXPECT_EQ(C->Recipient, "<pop@example.com>;<imap@example.com>;");
  ASSERT_EQ(C->Attributes.size(), 2u);
  EXPECT_EQ(C->Attributes[0].Notify, "SUCCESS,FAILURE");
  EXPECT_EQ(C->Attributes[0].Folder, "Projects;Q2");
  EXPECT_EQ(C->Attributes[1].Distributivity, 3);
  ASSERT_NE(C->DedupeObject, nullptr);
  EXPECT_TRUE(C->DedupeObject->AlreadySent("pop@example.com"));
  EXPECT_EQ(C->DynamicHost, "mail.other.org");  // empty: the host
  TDedupeObject::Release(C->DedupeObject);
}

TEST_F(QueueCompanion, RefusesWhatIsNotARecordBlock) {
  // A block of exactly the expected size, filled with zero bytes. The "good" case shows that such
  // a block is accepted, so the other cases fail for their form and not for their field values.
  const std::string Block(SMTPPublicBlockSize, '\0');
  // The five lines that follow the block: address, recipients and three empty ones. The refused
  // cases that use it differ from the good one only in the first line.
  const std::string Rest = "\r\n1.2.3.4\r\n<a@b.c>;\r\n\r\n\r\n\r\n";
  // 8 MiB of zeros deflate to a small fraction of that, so the file stays short while its inflated
  // size is far beyond a record block. The loader has to refuse it by size, just as it refuses a
  // block that is one byte too long.
  std::string Bomb(8 << 20, '\0');
  struct {
    const char* Name;
    std::string Text;
    bool Ok;
  } Cases[] = {
      {"good", Base64::Base64Encode(Deflated(Block)) + Rest, true},
      {"empty", "", false},
      {"bad base64", "!!notbase64!!" + Rest, false},
      {"base64 with junk", Base64::Base64Encode(Deflated(Block)) + "*" + Rest, false},
      {"not zlib", Base64::Base64Encode(Block) + Rest, false},
      {"short block", Base64::Base64Encode(Deflated(Block.substr(0, 100))) + Rest, false},
      {"long block", Base64::Base64Encode(Deflated(Block + "x")) + Rest, false},
      {"bomb", Base64::Base64Encode(Deflated(Bomb)) + Rest, false},
      {"cut stream", Base64::Base64Encode(Deflated(Block).substr(0, 20)) + Rest, false},
  };
  for (const auto& Case : Cases) {
    const std::string File = Root + "x.dat";
    WriteFileBytes(File, Case.Text);
    auto C = NewSMTPConnection();
    C->Recipient = "stale";
    EXPECT_EQ(MailQueueUnit::ProcessSMTPStructure(*C, File, true), Case.Ok) << Case.Name;
    // A refused file must not leave a half-filled record: the old recipient text is cleared and no
    // dedupe object is attached, so the caller can not deliver to stale addresses.
    if (!Case.Ok) {
      EXPECT_EQ(C->Recipient, "") << Case.Name;
      EXPECT_EQ(C->DedupeObject, nullptr) << Case.Name;
    }
    // In the refused cases the pointer is null, so Release has to accept null.
    TDedupeObject::Release(C->DedupeObject);
  }
  auto C = NewSMTPConnection();
  EXPECT_FALSE(MailQueueUnit::ProcessSMTPStructure(*C, Root + "missing.dat", true));
}

// ---- Hand-off to the incoming queue -------------------------------------------------------

TEST_F(QueueCompanion, NestingCountTravelsAndStopsAtTheLimit) {
  auto C = Spooled("<pop@example.com>;", 1);
  // The hand-off writes the count raised by one into the companion file, 30 becoming 31, and
  // leaves the sender's own record at 30. That is how the nesting depth survives the trip through
  // the queue.
  C->RecurseCount = 30;
  ASSERT_TRUE(MailQueueUnit::DeliverViaMessageQueue(*C, false, {}, false, false, {}, false));
  EXPECT_EQ(int{C->RecurseCount}, 30);
  EXPECT_TRUE(C->MDAHandled);
  // FilesBelow sorts its result, so the ".dat" companion comes first and the message second. Both
  // share one name apart from the four-character extension, which is what the comparison of the
  // cut names checks.
  auto Files = FilesBelow(CommandUnit::IncomingPath);
  ASSERT_EQ(Files.size(), 2u);
  EXPECT_TRUE(Files[0].ends_with(".dat"));
  EXPECT_EQ(Files[0].substr(0, Files[0].size() - 4), Files[1].substr(0, Files[1].size() - 4));
  EXPECT_EQ(ReadFileBytes(Files[1]), ReadFileBytes(DeliveryData("message.eml")));
  EXPECT_EQ(PythonReadsCompanion(Files[0])["recursecount"], "31");
  EXPECT_TRUE(fs::exists(C->FileName.Str()));  // copied, not moved

  // 31 reaches 32: refused, nothing queued, the message file kept.
  C->RecurseCount = 31;
  // The fourth argument asks for the message file to be moved, yet a refusal must leave it in the
  // spool, since it is still the only copy that can be tried again. The count is put back to 31 as
  // well.
  EXPECT_FALSE(MailQueueUnit::DeliverViaMessageQueue(*C, false, {}, true, false, {}, false));
  EXPECT_EQ(int{C->RecurseCount}, 31);
  EXPECT_EQ(FilesBelow(CommandUnit::IncomingPath).size(), 2u);
  EXPECT_TRUE(fs::exists(C->FileName.Str()));
  // By itself the hand-off refuses only 32.
  C->RecurseCount = 31;
  // DeliverViaMessageQueue raises the count before the check, while this call checks the count as
  // it stands: 31 passes and 32 does not. The spooled file has to survive both calls, because the
  // next step moves it.
  EXPECT_TRUE(MailQueueUnit::ProcessIncomingQueue(*C, false, false));
  C->RecurseCount = 32;
  EXPECT_FALSE(MailQueueUnit::ProcessIncomingQueue(*C, false, false));
  // Moved with FDeleteFile; an empty recipient list queues nothing.
  C->RecurseCount = 0;
  ASSERT_TRUE(MailQueueUnit::DeliverViaMessageQueue(*C, false, {}, true, false, {}, false));
  EXPECT_FALSE(fs::exists(C->FileName.Str()));
  // The first spooled file has just been moved away, so this record gets a fresh copy under its
  // own name.
  auto E = Spooled("", 0, "empty.tmp");
  EXPECT_FALSE(MailQueueUnit::DeliverViaMessageQueue(*E, false, {}, true, false, {}, false));
  EXPECT_TRUE(fs::exists(E->FileName.Str()));
}

// An entry in the incoming queue is a message with its companion. If the message can not be put
// there, the companion must not stay behind alone.
TEST_F(QueueCompanion, AFileThatCannotBePlacedLeavesNoCompanion) {
  auto C = Spooled("<pop@example.com>;", 1);
  C->FileName.Assign(Spool + "vanished.tmp");
  EXPECT_FALSE(MailQueueUnit::ProcessIncomingQueue(*C, false, true));
  EXPECT_TRUE(FilesBelow(CommandUnit::IncomingPath).empty());
}

// ---- Delivery reports --------------------------------------------------------------------

TEST_F(QueueCompanion, DeliveryReportLines) {
  MailServer.DeliveryReports = true;
  auto C = Spooled("<someone@remote.test>;", 1);
  C->IsLocalUser = true;
  // Only the address is set here. The mailbox path read from LocalUser further down is filled in
  // by the report calls, so the file name has to be worked out after them.
  C->LocalUserEmail.Assign("anna@example.com");
  ASSERT_TRUE(MailQueueUnit::LogDeliveryReport(*C, MailQueueUnit::drsSent, "<someone@remote.test>;", "250 OK"));
  ASSERT_TRUE(MailQueueUnit::LogDeliveryReport(*C, MailQueueUnit::drsQueue, "<someone@remote.test>;", ""));
  const std::string File = MailQueueUnit::GetDeliveryReportFile(C->LocalUser.MailBoxPath.View(), rtl::Now());
  EXPECT_EQ(File, Box("anna") + "~delivery/" + rtl::FormatDateTime("yyyymm", rtl::Now()) + ".log");
  const std::string Text = ReadFileBytes(File);
  std::vector<std::string> Lines;
  // Each report line must end with CRLF; an unfinished last line fails the assertion instead of
  // being dropped unnoticed.
  for (std::size_t P = 0; P < Text.size();) {
    const std::size_t E = Text.find("\r\n", P);
    ASSERT_NE(E, std::string::npos);
    Lines.push_back(Text.substr(P, E - P));
    P = E + 2;
  }
  ASSERT_EQ(Lines.size(), 2u);
  // Collects only fields closed by ";", so text after the last one would be lost; the check that
  // the line ends with ";" covers that. Semicolons inside values are encoded as %3B and do not
  // split a field.
  auto Fields = [](const std::string& L) {
    std::vector<std::string> F;
    for (std::size_t P = 0, E; (E = L.find(';', P)) != std::string::npos; P = E + 1) F.push_back(L.substr(P, E - P));
    return F;
  };
  const auto Sent = Fields(Lines[0]);
  ASSERT_EQ(Sent.size(), 5u);
  EXPECT_TRUE(Lines[0].ends_with(";"));
  EXPECT_EQ(Sent[1], "<20240502081459.4711@mail.other.org>");
  // The third field is the status: 2 for drsSent here, and 0 for drsQueue in the second line,
  // which also has two more fields and carries the sender in the sixth.
  EXPECT_EQ(Sent[2], "2");
  EXPECT_EQ(Sent[3], "250%20OK");
  EXPECT_EQ(Sent[4], "%3Csomeone%40remote.test%3E%3B");
  const auto Queue = Fields(Lines[1]);
  ASSERT_EQ(Queue.size(), 7u);
  EXPECT_EQ(Queue[2], "0");
  EXPECT_EQ(Queue[5], "%3Canna.berg%40other.org%3E");
  // No Message-Id: no line; reports off: none either.
  WriteFileBytes(Spool + "noid.tmp", "Subject: x\r\n\r\nbody\r\n");
  C->FileName.Assign(Spool + "noid.tmp");
  EXPECT_FALSE(MailQueueUnit::LogDeliveryReport(*C, MailQueueUnit::drsSent, "x", "y"));
  MailServer.DeliveryReports = false;
  EXPECT_FALSE(MailQueueUnit::LogDeliveryReport(*C, MailQueueUnit::drsSent, "x", "y"));
  // Neither refused call may have touched the file, so it still holds just the two lines from
  // above.
  EXPECT_EQ(ReadFileBytes(File), Text);
}

// ---- FinishAll end to end --------------------------------------------------------------

class FinishAllTest : public DeliveryTest {
 protected:
  /// Antispam on or off for the accounts of example.com.
  void SetDomainAntispam(bool On) {
    // Starts from the sharing domain so that the groupware grant is kept when the record is
    // rewritten; delivery to the shared folder depends on it. The tables are loaded again so that
    // the process works with the new setting.
    auto D = SharingDomain();
    D.Administrator.AS_ = On;
    WriteDomain("example.com", D);
    DomainUnit::LoadDomainTables();
  }
  void SetUp() override {
    DeliveryTest::SetUp();
    // A relative path with a backslash. ExpectNoWorkingCopies looks in "temp/" below the root, so
    // a change of this name must be made there too.
    MailServer.TempPath.Assign("temp\\");
    MailServer.MailQueueLogging = true;
  }
  /// No ".cpy" file anywhere below the root, and no working copy in the
  /// temporary folder.
  void ExpectNoWorkingCopies() {
    for (const auto& F : FilesBelow(Root)) {
      EXPECT_FALSE(F.ends_with(".cpy")) << F;
      EXPECT_EQ(F.find(Root + "temp/"), std::string::npos) << F;
    }
  }
  std::vector<std::string> Stored(const std::string& Folder) {
    std::vector<std::string> R;
    // An ".imap" file counts at any depth, a ".tmp" file only directly in Folder. Folder must end
    // in "/": the parent path of "box/pop/" is "box/pop", the same as that of "box/pop/a.tmp".
    // Without the slash it would be "box", and the ".tmp" files would be missed.
    for (const auto& F : FilesBelow(Folder))
      if (F.ends_with(".imap") || (F.ends_with(".tmp") && fs::path(F).parent_path() == fs::path(Folder).parent_path()))
        R.push_back(F);
    return R;
  }
};

TEST_F(FinishAllTest, OneMessageToEveryKindOfLocalMailbox) {
  MailServer.SpamEngine = true;
  // The domain's antispam must be on for the spam verdict below to count; for an exempt domain the
  // message would go to the inbox.
  SetDomainAntispam(true);
  MailServer.AntiSpam.UseSpamFolder = true;
  auto C = Spooled(
      "<pop@example.com>;<imap@example.com>;<imap+%%Projects%%@example.com>;<imap@example.com>;<imap@example.com>;", 5);
  // Attributes are numbered from 0 in the order of the recipients, so 3 is the fourth address. It
  // redirects that copy into the owner's folder, which the fixture's acl.dat opens to the IMAP
  // account. Index 4, the last address, gets the spam verdict.
  SetSMTPAttribute(*C, 3, saFolder, "~owner@example.com/Shared");
  C->SetRecipientSpamAction(4, sacSpam);
  const std::string SpoolFile = C->FileName.Str();
  ASSERT_TRUE(FinishAll(*C, true, false, {}, true, true, true));
  EXPECT_FALSE(fs::exists(SpoolFile));

  // A POP mailbox keeps the message byte for byte, while an IMAP folder holds a converted form.
  // Hence two expected texts.
  const std::string Pop = ReadFileBytes(DeliveryData("message.eml"));
  const std::string Imap = ReadFileBytes(DeliveryData("expected_imap.eml"));
  auto PopFiles = Stored(Box("pop"));
  ASSERT_EQ(PopFiles.size(), 1u);
  EXPECT_EQ(ReadFileBytes(PopFiles[0]), Pop);
  // The same account is named four times, but each address leads to a different folder, and each
  // folder must get exactly one copy.
  for (const std::string& Folder : {Box("imap") + "inbox/", Box("imap") + "Projects/", Box("owner") + "Shared/",
                                   Box("imap") + "~spam/"}) {
    auto F = Stored(Folder);
    ASSERT_EQ(F.size(), 1u) << Folder;
    EXPECT_EQ(ReadFileBytes(F[0]), Imap) << F[0];  // the form Python's email read
  }
  ExpectNoWorkingCopies();
  EXPECT_TRUE(LogHas(Root, "FinishAll  End"));
}

TEST_F(FinishAllTest, NoRecipientsOrNotReady) {
  auto C = Spooled("", 0);
  // With nobody to deliver to, the message counts as finished: the result is true and the spooled
  // file is removed.
  ASSERT_TRUE(FinishAll(*C, true, false, {}, true, true, false));
  EXPECT_FALSE(fs::exists(Spool + "spooled.tmp"));
  auto D = Spooled("<imap@example.com>;", 1);
  // The message data is not complete in this state. FinishAll returns true but does nothing, so a
  // true result alone does not mean that the message was delivered or its file removed.
  D->State = stData;
  ASSERT_TRUE(FinishAll(*D, true, false, {}, true, true, false));
  EXPECT_TRUE(fs::exists(Spool + "spooled.tmp"));
  EXPECT_TRUE(Stored(Box("imap")).empty());
}

TEST_F(FinishAllTest, InternalQueueHandOffIsTheResult) {
  MailServer.MDAInternal = true;
  auto C = Spooled("<imap@example.com>;", 1);
  ASSERT_TRUE(FinishAll(*C, true, false, {}, false, true, false));
  // The message and its companion. Nothing is stored in the mailbox yet; with MDAInternal on and
  // the fifth argument false, a successful hand-off ends this run.
  EXPECT_EQ(FilesBelow(CommandUnit::IncomingPath).size(), 2u);
  EXPECT_FALSE(fs::exists(Spool + "spooled.tmp"));
  EXPECT_TRUE(Stored(Box("imap")).empty());
  // A refused hand-off: false, and the message stays spooled.
  auto D = Spooled("<imap@example.com>;", 1);
  // The hand-off would raise this to 32, which is the limit, so it is refused.
  D->RecurseCount = 31;
  EXPECT_FALSE(FinishAll(*D, true, false, {}, false, true, false));
  EXPECT_TRUE(fs::exists(Spool + "spooled.tmp"));
  EXPECT_TRUE(LogHas(Root, "FinishAll - MDA  hand-off failed"));
}

TEST_F(FinishAllTest, FailuresKeepTheMessageSpooled) {
  auto Forwarding = accounts_test::MakeUser("remote");
  Forwarding.Properties.RemoteAddress = true;
  Forwarding.RemoteAddress.Assign("elsewhere@remote.test");
  Save("example.com", Forwarding);
  // A list whose member file can not be read: its run can not start.
  auto List = accounts_test::MakeUser("list", "", StructureUnit::aaMailingList);
  List.MailingListFile.Assign("example.com/list-members");
  Save("example.com", List);
  // A directory stands where the member file is expected, so it can not be read as a file,
  // whatever rights the test runs with.
  fs::create_directories(CommandUnit::ConfigPath + "example.com/list-members/");
  auto Blocked = accounts_test::MakeUser("blocked");
  Save("example.com", Blocked);
  fs::create_directories(Box("blocked"));
  WriteFileBytes(Box("blocked") + "inbox", "a file where the inbox folder should be");

  // Log is a text the logs must hold after the run. In the last two cases the first recipient can
  // be served and the second can not: one failure is enough to make the whole result false and
  // keep the message.
  struct {
    const char* Name;
    std::string Recipients;
    uint16_t Count;
    std::string Log;
  } Cases[] = {
      {"unwritable mailbox", "<blocked@example.com>;", 1, "ConvertPOPToIMAP: Could not open temporary file"},
      {"list run not started", "<list@example.com>;", 1, "Recipient <list@example.com> not delivered"},
      {"outgoing queue unwritable", "<imap@example.com>;<someone@remote.test>;", 2, "Forward to"},
      {"second of two fails", "<imap@example.com>;<list@example.com>;", 2, "Recipient <list@example.com>"},
  };
  // A folder in which no queue file can be made, whoever runs the test.
  const std::string SavedOutgoing = CommandUnit::OutgoingPath;
  // The proc file system does not let files be created in it, even by root, whom plain permission
  // bits would not stop.
  CommandUnit::OutgoingPath = "/proc/self/no-queue/";
  for (const auto& Case : Cases) {
    auto C = Spooled(Case.Recipients, Case.Count);
    const std::string SpoolFile = C->FileName.Str();
    EXPECT_FALSE(FinishAll(*C, true, false, {}, true, true, false)) << Case.Name;
    EXPECT_EQ(ReadFileBytes(SpoolFile), ReadFileBytes(DeliveryData("message.eml"))) << Case.Name;
    // The record must point at the spooled file again, not at a working copy, so that a later
    // attempt finds the message.
    EXPECT_EQ(C->FileName.Str(), SpoolFile) << Case.Name;
    EXPECT_EQ(C->DedupeObject, nullptr) << Case.Name;
    EXPECT_TRUE(Stored(Box("blocked")).empty()) << Case.Name;
    EXPECT_TRUE(Stored(Box("remote")).empty()) << Case.Name;
    EXPECT_TRUE(LogHas(Root, Case.Log)) << Case.Name;
    ExpectNoWorkingCopies();
  }  CommandUnit::OutgoingPath = SavedOutgoing;
}

TEST_F(FinishAllTest, AWriteThatRunsOutOfSpaceKeepsTheMessage) {
  WriteFileBytes(Spool + "big.tmp", "Subject: big\r\nMessage-Id: <big@x>\r\n\r\n" + std::string(200000, 'y') + "\r\n");
  // The file size limit applies to the whole process, and a lowered hard limit can not be raised
  // again without privilege. A child process takes it, so the other tests are not affected. The
  // large message is written before the fork, while there is no limit yet.
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    // By default, going over the limit kills the process with this signal. Once it is ignored, the
    // write fails with an error instead, which is the case FinishAll has to handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit of 65536 bytes, well below the 200000 bytes of the body, so the store
    // breaks off part way.
    struct rlimit L = {65536, 65536};
    ::setrlimit(RLIMIT_FSIZE, &L);
    auto C = NewSMTPConnection();
    C->State = stDataDone;
    C->FileName.Assign(Spool + "big.tmp");
    C->Recipient = "<imap@example.com>;";
    C->Recipients = 1;
    ::_exit(FinishAll(*C, true, false, {}, true, true, false) ? 1 : 0);
  }
  int Status = -1;
  ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
  // The child exits with 1 if FinishAll claimed success and with 0 if it reported the failure. It
  // leaves through _exit so that the copied test program does not run its own exit handlers. A
  // child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "a cut store was reported as delivered";
  EXPECT_TRUE(fs::exists(Spool + "big.tmp"));
  EXPECT_TRUE(Stored(Box("imap")).empty());
  ExpectNoWorkingCopies();
  EXPECT_TRUE(LogHas(Root, "ConvertPOPToIMAP: Could not write"));
}

TEST_F(FinishAllTest, EightThreadsDeliveringNestedCopiesStoreOnce) {
  MailServer.DeliverEmailOnce = true;
  // The test holds the first reference, and each record adds one before its thread starts, so the
  // object can not go away while a thread still needs it.
  TDedupeObject* Shared = new TDedupeObject();
  std::vector<std::thread> T;
  std::atomic<int> Ok{0};
  for (int t = 0; t < 8; ++t) {
    // Each thread gets its own spooled file, since a finished delivery removes the file it worked
    // on.
    auto C = Spooled("<imap@example.com>;", 1, "copy" + std::to_string(t) + ".tmp");
    C->RecurseCount = 1;  // copies made by forwards of the message
    Shared->Retain();
    C->DedupeObject = Shared;
    T.emplace_back([C = std::shared_ptr<TSMTPConnection>(std::move(C)), &Ok]() mutable {
      if (FinishAll(*C, true, false, {}, true, true, false)) ++Ok;
      TDedupeObject::Release(C->DedupeObject);  // the copy's own hold
    });
  }
  for (auto& Th : T) Th.join();
  // Eight successes but one stored message: a copy skipped as already delivered still counts as
  // delivered, so its file is not kept for another attempt.
  EXPECT_EQ(Ok.load(), 8);
  EXPECT_EQ(Stored(Box("imap") + "inbox/").size(), 1u);
  // One reference from the test, plus eight retained, minus eight released by the threads. Any
  // other number means that FinishAll kept or dropped a reference of its own.
  EXPECT_EQ(Shared->RefCountNow(), 1);
  TDedupeObject::Release(Shared);
  ExpectNoWorkingCopies();
}

TEST_F(FinishAllTest, NestingLimitIsNotADelivery) {
  auto C = Spooled("<imap@example.com>;", 1);
  StructureUnit::TUserSetting U;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("imap@example.com", U, true));
  std::string R = "imap@example.com";
  C->RecurseCount = 32;
  // At the limit the call must report failure, not a quiet success, or the caller would take the
  // message as delivered and drop it.
  EXPECT_FALSE(HandleLocalMail(*C, U, R, 0));
  EXPECT_EQ(int{C->RecurseCount}, 32);
  EXPECT_TRUE(Stored(Box("imap")).empty());
  C->RecurseCount = 0;
  EXPECT_TRUE(HandleLocalMail(*C, U, R, 0));
  // Whatever the delivery does to the count on its way down must be undone when it returns, or
  // several recipients of one record would use up the limit.
  EXPECT_EQ(int{C->RecurseCount}, 0);
  EXPECT_EQ(Stored(Box("imap")).size(), 1u);
}


// ---- Delivery to a user account ---------------------------------------------------------

TEST_F(FinishAllTest, RuleFlagsSetPriorityAndMailboxFlags) {
  struct {
    int32_t Word;
    std::string Priority;
    std::string NameEnd;
  } Cases[] = {
      {46, "3", ".imap"},             // priority 3, flag field empty: no flags in the name
      {224, "", "-0000000A.imap"},    // flagged and seen
      {0, "", ".imap"},
  };
  for (const auto& Case : Cases) {
    auto C = Spooled("<imap@example.com>;", 1);
    // The flag word belongs to the recipient and not to the message, so its effects may show only
    // in the stored copy; the spooled file is compared unchanged below.
    SetSMTPAttribute(*C, 0, saFlags, Case.Word);
    StructureUnit::TUserSetting U;
    ASSERT_TRUE(AccountUnit::GetLocalAccount("imap@example.com", U, true));
    std::string R = "imap@example.com";
    ASSERT_TRUE(HandleUser(*C, U, R, sacNone)) << Case.Word;
    auto F = Stored(Box("imap") + "inbox/");
    ASSERT_EQ(F.size(), 1u) << Case.Word;
    EXPECT_TRUE(F[0].ends_with(Case.NameEnd)) << F[0];
    // Flags appear in the file name as a dash and eight hex digits. The search starts at the last
    // "/" so that a dash in a folder name does not count.
    if (Case.NameEnd == ".imap") {
      EXPECT_EQ(F[0].find('-', F[0].rfind('/')), std::string::npos) << F[0];
    }
    EXPECT_EQ(MimeUnit::GetFileHeaderExtString(F[0], "X-Priority: "), Case.Priority) << Case.Word;
    // The spooled file is as it came, and the working copy is gone.
    EXPECT_EQ(C->FileName.Str(), Spool + "spooled.tmp");
    EXPECT_EQ(ReadFileBytes(Spool + "spooled.tmp"), ReadFileBytes(DeliveryData("message.eml")));
    ExpectNoWorkingCopies();
    // Each case expects exactly one file in the inbox, so the stored copy is cleared before the
    // next one.
    fs::remove(F[0]);
  }
  EXPECT_EQ(GetMessageFlags(0), 0u);
  EXPECT_EQ(GetMessageFlags(SAF_F_Junk | SAF_F_Label6), cIMAPJunk | cIMAPLabel6);
}

TEST_F(FinishAllTest, DiscardingAccountStoresNothing) {
  auto Null = accounts_test::MakeUser("void");
  // Mail for such an account is accepted and dropped: FinishAll returns true and removes the
  // spooled file, but no mailbox file is written.
  Null.NULL_ = true;
  Save("example.com", Null);
  auto C = Spooled("<void@example.com>;", 1);
  ASSERT_TRUE(FinishAll(*C, true, false, {}, true, true, false));
  EXPECT_TRUE(Stored(Box("void")).empty());
  EXPECT_FALSE(fs::exists(Spool + "spooled.tmp"));
}

TEST_F(FinishAllTest, EncryptionThatCannotBeDoneStoresTheMessageAsReceived) {
  // The certificate file exists and has the right frame, but its content can not be parsed, so
  // encryption is tried and fails. That failure is logged and the readable message is stored,
  // since losing the mail would be worse.
  WriteFileBytes(Box("imap") + "cert.pem", "-----BEGIN CERTIFICATE-----\nnot usable\n-----END CERTIFICATE-----\n");
  auto C = Spooled("<imap@example.com>;", 1);
  SetSMTPAttribute(*C, 0, saFlags, int32_t{1});
  ASSERT_TRUE(FinishAll(*C, true, false, {}, true, true, false));
  auto F = Stored(Box("imap") + "inbox/");
  ASSERT_EQ(F.size(), 1u);
  EXPECT_EQ(ReadFileBytes(F[0]), ReadFileBytes(DeliveryData("expected_imap.eml")));
  EXPECT_TRUE(LogHas(Root, "EncryptMessage: could not encrypt for <imap@example.com>"));
  ExpectNoWorkingCopies();
}


TEST_F(FinishAllTest, SpamTagIsTakenOutOnlyForExemptRecipientsAndOnlyAtTheStart) {
  MailServer.SpamEngine = true;
  MailServer.AntiSpam.UseSpamFolder = true;
  MailServer.AntiSpam.AddSpamSubject = true;
  MailServer.AntiSpam.AddSpamSubjectString.Assign("[SPAM]");
  const std::string Body = "\r\nMessage-Id: <tag@x>\r\n\r\nhello\r\n";
  // All three messages carry the spam verdict; only the domain's antispam setting differs. An
  // exempt recipient gets "[SPAM] hello" back as "hello", with the tag and the space after it
  // removed. Behind "Re: " the tag is part of the sender's own subject and stays.
  struct {
    std::string Subject;
    bool Exempt;
    std::string Folder, Stored;
  } Cases[] = {
      {"[SPAM] hello", true, "inbox/", "hello"},
      {"[SPAM] hello", false, "~spam/", "[SPAM] hello"},
      {"Re: [SPAM] hello", true, "inbox/", "Re: [SPAM] hello"},  // not put there by us
  };
  for (const auto& Case : Cases) {
    // Written anew for each case, because a successful delivery removes the spooled file.
    WriteFileBytes(Spool + "tag.tmp", "Subject: " + Case.Subject + Body);
    auto C = NewSMTPConnection();
    C->State = stDataDone;
    C->FileName.Assign(Spool + "tag.tmp");
    C->Recipient = "<imap@example.com>;";
    C->Recipients = 1;
    C->SetRecipientSpamAction(0, sacSpam);
    SetDomainAntispam(!Case.Exempt);
    ASSERT_TRUE(FinishAll(*C, true, false, {}, true, true, false)) << Case.Subject;
    auto F = Stored(Box("imap") + Case.Folder);
    ASSERT_EQ(F.size(), 1u) << Case.Subject;
    EXPECT_EQ(MimeUnit::GetFileHeaderExtString(F[0], "Subject: "), Case.Stored) << Case.Subject;
    fs::remove(F[0]);
    ExpectNoWorkingCopies();
  }
}

}  // namespace
}  // namespace smtp_test
