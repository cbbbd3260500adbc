// Storing messages in mailbox folders, the conversion between the two
// mailbox forms, joining a message into a report, and duplicate suppression
// with its export text. Stored files are compared with the forms Python's
// email package read (data/delivery/make_fixtures.py).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "smtp/tests/SMTPDeliveryFixture.h"
#include "testsupport/PythonReadings.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using StructureUnit::MailServer;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// Keeps the rows whose first field is Kind, keyed by the second field. Rows without exactly three
// fields are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> Readings(const std::string& Kind) {
  std::map<std::string, std::string> R;
  for (const auto& F : testsupport::ReadTabbedLines(DeliveryData("readings.txt")))
    if (F.size() == 3 && F[0] == Kind) R[F[1]] = F[2];
  return R;
}

// ---- Duplicate suppression ---------------------------------------------------------------

TEST(DedupeObject, ImportAndExport) {
  struct {
    std::string Data, Sent, Archived;
  } Cases[] = {
      {"sent=a%3Bb&archived=", "a;b", ""},
      {"sent=a%40x.org%3Bb%40y.org&archived=c%40z.org", "a@x.org;b@y.org", "c@z.org"},
      {"a@x.org;;b@y.org;", "a@x.org;b@y.org", ""},
      {"sent=a@x.org", "sent=a@x.org", ""},  // no "archived=": a plain list
      {"", "", ""},
  };
  for (const auto& Case : Cases) {
    TDedupeObject* D = new TDedupeObject(Case.Data);
    EXPECT_EQ(D->_ProcessExport(false), Case.Sent) << Case.Data;
    EXPECT_EQ(D->_ProcessExport(true), Case.Archived) << Case.Data;
    // Exported and imported again: the same state.
    TDedupeObject* Again = new TDedupeObject(D->_Export());
    EXPECT_EQ(Again->_Export(), D->_Export());
    // Release takes the pointer variable by reference. A new object starts with one reference, so
    // this call frees it and sets D to null, which the check below relies on.
    TDedupeObject::Release(D);
    TDedupeObject::Release(Again);
    EXPECT_EQ(D, nullptr);
  }
}

// AlreadySent and AlreadyArchived both ask and record: the first call for an address answers false
// and enters it, so the second answers true. Addresses compare without regard to case. The sent
// and archived lists are separate, and ClearSent empties just the sent one.
TEST(DedupeObject, FirstCallerIsToldTheAddressIsNew) {
  TDedupeObject* D = new TDedupeObject();
  EXPECT_FALSE(D->AlreadySent("Joe@Example.com"));
  EXPECT_TRUE(D->AlreadySent("joe@example.com"));
  EXPECT_FALSE(D->AlreadyArchived("joe@example.com"));
  EXPECT_TRUE(D->AlreadyArchived("joe@example.com"));
  D->ClearSent();
  EXPECT_FALSE(D->AlreadySent("joe@example.com"));
  EXPECT_TRUE(D->AlreadyArchived("joe@example.com"));
  TDedupeObject::Release(D);
}

// One reference from the constructor plus two Retain calls make 3. Release leaves the caller's
// variable alone while references remain and sets it to null on the last one. D is a second copy
// of the same pointer, so it is not cleared and must not be used after the third Release.
TEST(DedupeObject, LastReleaseFreesAndClearsTheReference) {
  TDedupeObject* D = new TDedupeObject();
  TDedupeObject* Holder = D;
  D->Retain();
  D->Retain();
  EXPECT_EQ(D->RefCountNow(), 3);
  TDedupeObject::Release(Holder);
  EXPECT_EQ(Holder, D);
  TDedupeObject::Release(Holder);
  EXPECT_EQ(Holder, D);
  TDedupeObject::Release(Holder);
  EXPECT_EQ(Holder, nullptr);
}

// Eight threads each offer the same 500 addresses, 4,000 calls in all. Exactly 500 may be answered
// "new", which holds only if looking up and recording an address is one atomic step.
TEST(DedupeObject, ThreadsAreToldOnceEach) {
  TDedupeObject* D = new TDedupeObject();
  std::atomic<int> New{0};
  std::vector<std::thread> T;
  for (int t = 0; t < 8; ++t)
    T.emplace_back([&] {
      // The creating thread holds its own reference until after the joins, so the object is alive
      // whenever a worker gets here, however late it starts.
      D->Retain();
      // Each thread releases through its own variable, because Release may write to the variable
      // it is given and D is shared by all of them.
      TDedupeObject* Mine = D;
      for (int i = 0; i < 500; ++i)
        if (!Mine->AlreadySent("user" + std::to_string(i) + "@example.com")) ++New;
      TDedupeObject::Release(Mine);
    });
  for (auto& Th : T) Th.join();
  EXPECT_EQ(New.load(), 500);
  // Each Retain was paired with a Release, so only the creator's reference is left.
  EXPECT_EQ(D->RefCountNow(), 1);
  TDedupeObject::Release(D);
}

// ---- Folder names from outside ----------------------------------------------------------

TEST(MailboxFolderName, OnlyRelativeNamesInsideTheMailbox) {
  // An empty Out means the name is refused. Accepted names come back with "/" as separator and
  // without doubled or trailing separators: "Projects//Web/" gives "Projects/Web". A ".." is
  // refused wherever it stands, even where the path would still end inside the mailbox, as in
  // "a/../../b" after other parts, or with blanks around it. Absolute paths, drive letters,
  // control characters and a name of 256 characters are refused too.
  struct {
    std::string In, Out;
  } Cases[] = {
      {"Projects", "Projects"},
      {"Projects\\Web", "Projects/Web"},
      {"Projects//Web/", "Projects/Web"},
      {"~owner@example.com/Shared", "~owner@example.com/Shared"},
      {"inbox", "inbox"},
      {"", ""},
      {"..", ""},
      {"a/../../b", ""},
      {"a\\..\\b", ""},
      {"./a", ""},
      {"/etc", ""},
      {"\\etc", ""},
      {"C:\\mail", ""},
      {std::string("a\0b", 3), ""},
      {"a\nb", ""},
      {" .. ", ""},
      {std::string(256, 'x'), ""},
  };
  for (const auto& Case : Cases) EXPECT_EQ(CheckMailboxFolderName(Case.In), Case.Out) << Case.In;
}

// ---- Conversion between the mailbox forms ------------------------------------------------

class MailboxConvert : public DeliveryTest {};

TEST_F(MailboxConvert, UndoesDotStuffingAsPythonReadsIt) {
  const std::string Target = Root + "mail/x/1.imap";
  ASSERT_TRUE(ConvertPOPToIMAP(Target, DeliveryData("message.eml"), false, 0));
  EXPECT_EQ(ReadFileBytes(Target), ReadFileBytes(DeliveryData("expected_imap.eml")));
  // The converted text goes to a work file named after the target plus ".cpy", which is moved into
  // place at the end. None may remain after a success.
  EXPECT_FALSE(fs::exists(Target + ".cpy"));
  // The folder index was told about the new file.
  bool Told = false;
  // Other entries may be in the queue as well, so the loop accepts the target's path at any
  // position.
  for (const auto& U : IMAPQueue.Take()) Told |= U.Path == Target;
  EXPECT_TRUE(Told);
}

TEST_F(MailboxConvert, BlockBordersDoNotMatter) {
  // A "." that opens a block after a block ending in LF is removed too; the
  // very first byte of the file is left alone.
  std::string Source = ".a\r\n";
  // The first line takes 4 bytes and this line's CR LF takes 2, so ConvertBlockSize - 6 filler
  // bytes make the text exactly one block long. The "..b" that follows is then the first thing in
  // the second block.
  Source += std::string(ConvertBlockSize - Source.size() - 2, 'x') + "\r\n";  // block ends with LF
  Source += "..b\r\n.\r\nmid.dot\r\n";
  WriteFileBytes(Spool + "blocks.tmp", Source);
  const std::string Target = Root + "mail/x/2.imap";
  ASSERT_TRUE(ConvertPOPToIMAP(Target, Spool + "blocks.tmp", false, 0));
  // The opening ".a" keeps its dot because no LF comes before it. After the border "..b" loses one
  // dot, the line "." becomes an empty line, and the dot inside "mid.dot" is untouched.
  std::string Want = ".a\r\n" + std::string(ConvertBlockSize - 6, 'x') + "\r\n" + ".b\r\n\r\nmid.dot\r\n";
  EXPECT_EQ(ReadFileBytes(Target), Want);
}

TEST_F(MailboxConvert, PopToImapAndBackKeepsEveryByte) {
  // A POP folder of real-shaped messages: to IMAP form (only dot-stuffing
  // undone), then back to POP form (dot-stuffed again: as it was).
  const std::string Pop = Root + "mail/popbox/";
  fs::create_directories(Pop);
  // The explicit length is needed to carry the NUL into the string; built from the literal alone
  // it would end there. The text also stops without a line end, so a conversion that adds one
  // would be noticed.
  const std::string Binary("Subject: binary\r\n\r\n\x00\xff\xfe\r\nend", 26);
  // Each pair holds the POP form and the IMAP form expected from it. The two are equal where the
  // message has no dot-stuffed line.
  const std::vector<std::pair<std::string, std::string>> Messages = {
      {ReadFileBytes(DeliveryData("plain.eml")), ReadFileBytes(DeliveryData("plain.eml"))},
      {ReadFileBytes(DeliveryData("message.eml")), ReadFileBytes(DeliveryData("expected_imap.eml"))},
      {Binary, Binary}};
  for (std::size_t i = 0; i < Messages.size(); ++i) WriteFileBytes(Pop + std::to_string(i) + ".tmp", Messages[i].first);
  const std::string Imap = Root + "mail/imapbox/";
  for (std::size_t i = 0; i < Messages.size(); ++i) {
    const std::string Name = Imap + std::to_string(i) + ".imap";
    ASSERT_TRUE(ConvertPOPToIMAP(Name, Pop + std::to_string(i) + ".tmp", true, 0));
    EXPECT_EQ(ReadFileBytes(Name), Messages[i].second);
    EXPECT_EQ(ReadFileBytes(Pop + std::to_string(i) + ".tmp"), Messages[i].first);  // the source stays
    // The way back differs from the way there: ConvertIMAPToPOP removes its source once the POP
    // file is made, as the last check in this loop confirms, while ConvertPOPToIMAP keeps the file
    // it read.
    ASSERT_TRUE(ConvertIMAPToPOP(Name, Pop + "back" + std::to_string(i) + ".tmp"));
    EXPECT_EQ(ReadFileBytes(Pop + "back" + std::to_string(i) + ".tmp"), Messages[i].first);
    EXPECT_FALSE(fs::exists(Name));
  }
}

// Covers a failure at either end of the conversion: the source cannot be opened, or the finished
// work file cannot be moved to its place.
TEST_F(MailboxConvert, FailuresLeaveNothingBehind) {
  // Missing source: no work file, no target.
  const std::string Target = Root + "mail/x/3.imap";
  EXPECT_FALSE(ConvertPOPToIMAP(Target, Spool + "missing.tmp", false, 0));
  EXPECT_FALSE(fs::exists(Target + ".cpy"));
  EXPECT_FALSE(fs::exists(Target));
  // A target that is a folder: the move fails, the work file goes.
  fs::create_directories(Root + "mail/x/dir.imap/sub");
  // Here the source is readable, so the conversion gets as far as the move. A file cannot be
  // renamed over a directory, and the subfolder means a plain remove of the old target would fail
  // too.
  EXPECT_FALSE(ConvertPOPToIMAP(Root + "mail/x/dir.imap", DeliveryData("message.eml"), false, 0));
  EXPECT_FALSE(fs::exists(Root + "mail/x/dir.imap.cpy"));
}

TEST_F(MailboxConvert, AWriteThatRunsOutOfSpaceLeavesNothing) {
  // In a child process whose file size limit is far below the message.
  const std::string Big = Spool + "big.tmp";
  WriteFileBytes(Big, "Subject: big\r\n\r\n" + std::string(200000, 'y') + "\r\n");
  const std::string Target = Root + "mail/x/big.imap";
  // The target folder is made beforehand, so the failure in the child comes from the write and not
  // from a missing folder.
  fs::create_directories(Root + "mail/x");
  // The size limit applies to a whole process and a lowered hard limit cannot normally be raised
  // again, so it is set in a child and the test program keeps its own.
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    // By default SIGXFSZ ends the process. With the signal ignored, a write beyond the limit
    // returns an error instead, and the conversion has to handle that as it would a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    // 65,536 bytes against a message of more than 200,000: some writes succeed before one fails,
    // so there is a partly written work file to clean up.
    struct rlimit L = {65536, 65536};
    ::setrlimit(RLIMIT_FSIZE, &L);
    // The exit code is turned round: 0 means the conversion reported the failure, 1 that it
    // claimed success. _exit leaves without running the exit handlers and stream flushes inherited
    // from the test program.
    const bool Ok = ConvertPOPToIMAP(Target, Big, false, 0);
    ::_exit(Ok ? 1 : 0);
  }
  int Status = -1;
  ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
  // A child ended by a signal has no exit code, so this must hold before WEXITSTATUS means
  // anything.
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "the cut write was reported as a success";
  EXPECT_FALSE(fs::exists(Target));
  EXPECT_FALSE(fs::exists(Target + ".cpy"));
}

// ---- Joining a message into a report ------------------------------------------------------

TEST_F(MailboxConvert, JoinedReportIsWhatPythonReadsBack) {
  // Without this switch a long message is cut even when the call asks for the full text, as the
  // next test shows.
  MailServer.NoTruncatedDeliveryMessage = true;
  const std::string Report = Spool + "report.eml";
  WriteFileBytes(Report, ReadFileBytes(DeliveryData("report_head.eml")));
  // The boundary is passed with its leading "--" already in place. The join adds only the closing
  // "--", so boundary "b" ends the report with the line "b--".
  ASSERT_TRUE(JoinAddRFCFiles(Report, DeliveryData("plain.eml"), "--==report-boundary-42==", true, 0));
  EXPECT_EQ(ReadFileBytes(Report), ReadFileBytes(DeliveryData("expected_report.eml")));
  // These readings come from the stored table, not from Report. The byte comparison above is what
  // ties them to the file just made.
  const auto R = Readings("report");
  EXPECT_EQ(R.at("parts"), "2");
  EXPECT_EQ(R.at("inner-subject"), "Report test");
}

TEST_F(MailboxConvert, JoinTruncatesSkipsTheEnvelopeAndStopsAtTheDot) {
  // The first three lines are the envelope of a queue file. The message itself begins at
  // "Subject:", and that is where the joined text must start.
  std::string Queue = "MAIL FROM: <a@b.c>\r\nTo: <x@y.z>\r\nTo: <w@y.z>\r\nSubject: q\r\n\r\n";
  for (int i = 0; i < 2000; ++i) Queue += "line " + std::to_string(i) + " of a long message body.\r\n";
  // The lone dot ends the message, so the line after it must not reach the report even when
  // nothing is truncated.
  Queue += ".\r\nafter the end\r\n";
  WriteFileBytes(Spool + "queue.tmp", Queue);
  MailServer.NoTruncatedDeliveryMessage = false;
  const std::string Report = Spool + "r2.eml";
  WriteFileBytes(Report, "");
  ASSERT_TRUE(JoinAddRFCFiles(Report, Spool + "queue.tmp", "b", true, 1));  // Full not honoured
  const std::string Got = ReadFileBytes(Report);
  EXPECT_TRUE(Got.starts_with("Subject: q\r\n\r\nline 0 ")) << Got.substr(0, 80);
  EXPECT_TRUE(Got.ends_with("\r\n\r\n\r\nb--\r\n"));
  // The 9 bytes cut off are two CR LF pairs, "b--" and its CR LF (4 + 3 + 2). Of the three line
  // ends in front of the boundary one stays, so Body ends with a complete line and every search in
  // the loop below finds its CR LF.
  const std::string Body = Got.substr(0, Got.size() - 9);
  std::size_t Text = 0, Lines = 0;
  for (std::size_t P = 0; P < Body.size(); ++Lines) {
    const std::size_t E = Body.find("\r\n", P);
    Text += E - P;
    P = E + 2;
  }
  // The limit counts text without line ends. A line is added whole and the limit tested
  // afterwards, so the total may exceed it by part of one line; the lines here have at most 33
  // characters, well within the 60 allowed.
  EXPECT_GE(Text, JoinTruncateBytes);
  EXPECT_LT(Text, JoinTruncateBytes + 60);  // the line that passed 4,096 is the last

  MailServer.NoTruncatedDeliveryMessage = true;
  // The report is emptied so that the second join is judged by its own output alone.
  WriteFileBytes(Report, "");
  ASSERT_TRUE(JoinAddRFCFiles(Report, Spool + "queue.tmp", "b", true, 1));
  const std::string Whole = ReadFileBytes(Report);
  EXPECT_NE(Whole.find("line 1999 of"), std::string::npos);
  EXPECT_EQ(Whole.find("after the end"), std::string::npos);
  // A report that cannot be opened: false; a source that is missing: false,
  // the closing line still written.
  EXPECT_FALSE(JoinAddRFCFiles(Root + "no/such/dir/r.eml", Spool + "queue.tmp", "b", true, 0));
  WriteFileBytes(Report, "");
  EXPECT_FALSE(JoinAddRFCFiles(Report, Spool + "missing.tmp", "b", true, 0));
  // Even when the source is missing the closing boundary is written, so the report stays a
  // complete multipart message.
  EXPECT_EQ(ReadFileBytes(Report), "b--\r\n");
}

// ---- Storing in mailbox folders ----------------------------------------------------------

class MailboxStore : public DeliveryTest {
 protected:
  /// Stores the spooled message for Alias through CopyIMAPMail; the files
  /// now below its mailbox.
  std::vector<std::string> Store(const std::string& Address, const std::string& Folder = {}, bool Spam = false,
                                 uint32_t Flags = 0) {
    auto C = Spooled("<" + Address + ">;", 1);
    StructureUnit::TUserSetting U;
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    EXPECT_TRUE(AccountUnit::GetLocalAccount(Address, U, true));
    std::string A = Address;
    EXPECT_TRUE(CopyIMAPMail(*C, A, U, Spam, Folder, Flags, Spam, false));
    // The mailbox is found by the account's alias, since Address may carry a folder extension that
    // is no part of the folder on disk.
    return FilesBelow(Box(U.Alias.Str()));
  }
  // Picks the stored messages out of a listing that also holds index and settings files. A ".imap"
  // file counts anywhere, including below "~spam"; a ".tmp" file counts only if no part of its
  // path begins with "~".
  static std::vector<std::string> Messages(const std::vector<std::string>& Files) {
    std::vector<std::string> R;
    for (const auto& F : Files)
      if (F.ends_with(".imap") || (F.ends_with(".tmp") && F.find("/~") == std::string::npos)) R.push_back(F);
    return R;
  }
};

TEST_F(MailboxStore, PopBoxGetsThePlainCopyInItsRoot) {
  // The folder "inbox" is asked for, yet a POP box has the file in its root. The bytes stay
  // dot-stuffed, equal to message.eml and not to the IMAP form.
  const auto Files = Messages(Store("pop@example.com", "inbox"));
  ASSERT_EQ(Files.size(), 1u);
  EXPECT_EQ(fs::path(Files[0]).parent_path().string() + "/", Box("pop"));
  EXPECT_TRUE(Files[0].ends_with(".tmp"));
  EXPECT_EQ(ReadFileBytes(Files[0]), ReadFileBytes(DeliveryData("message.eml")));
}

TEST_F(MailboxStore, FolderByAddressExtension) {
  auto F = Messages(Store("imap+%%Projects%%@example.com"));
  ASSERT_EQ(F.size(), 1u);
  EXPECT_NE(F[0].find("/Projects/"), std::string::npos) << F[0];
  EXPECT_EQ(ReadFileBytes(F[0]), ReadFileBytes(DeliveryData("expected_imap.eml")));
  // "%%%%" names no folder: the inbox.
  fs::remove(F[0]);
  // The earlier copy had to go first: Store lists the whole mailbox, and the check below expects a
  // single message.
  F = Messages(Store("imap+%%%%@example.com"));
  ASSERT_EQ(F.size(), 1u);
  EXPECT_NE(F[0].find("/inbox/"), std::string::npos) << F[0];
  // A name that climbs out of the mailbox: the inbox.
  fs::remove(F[0]);
  F = Messages(Store("imap+%%../../owner/Shared%%@example.com"));
  ASSERT_EQ(F.size(), 1u);
  // The account's own folder is part of the pattern, because "/inbox/" alone would also match an
  // inbox in another mailbox.
  EXPECT_NE(F[0].find("/imap/inbox/"), std::string::npos) << F[0];
}

TEST_F(MailboxStore, SharedFolderNeedsTheInsertRight) {
  auto C = Spooled("<imap@example.com>;", 1);
  StructureUnit::TUserSetting U;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("imap@example.com", U, true));
  std::string A = "imap@example.com";
  ASSERT_TRUE(CopyIMAPMail(*C, A, U, false, "~owner@example.com/Shared", 0, false, false));
  auto Shared = Messages(FilesBelow(Box("owner") + "Shared"));
  ASSERT_EQ(Shared.size(), 1u);
  EXPECT_EQ(ReadFileBytes(Shared[0]), ReadFileBytes(DeliveryData("expected_imap.eml")));
  // Without the right: the own inbox.
  testsupport::WriteFileBytes(Box("owner") + "acl.dat", "imap@example.com,Shared=lr\r\n");
  // The new acl.dat grants "lr" without "i", the insert right. The call still returns true:
  // falling back to the recipient's own inbox counts as delivered.
  ASSERT_TRUE(CopyIMAPMail(*C, A, U, false, "~owner@example.com/Shared", 0, false, false));
  EXPECT_EQ(Messages(FilesBelow(Box("owner") + "Shared")).size(), 1u);
  EXPECT_EQ(Messages(FilesBelow(Box("imap") + "inbox")).size(), 1u);
  // A POP box never reaches a shared folder.
  testsupport::WriteFileBytes(Box("owner") + "acl.dat", "pop@example.com,Shared=lrswi\r\n");
  StructureUnit::TUserSetting P;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("pop@example.com", P, true));
  std::string PA = "pop@example.com";
  ASSERT_TRUE(CopyIMAPMail(*C, PA, P, false, "~owner@example.com/Shared", 0, false, false));
  EXPECT_EQ(Messages(FilesBelow(Box("owner") + "Shared")).size(), 1u);
  EXPECT_EQ(Messages(FilesBelow(Box("pop"))).size(), 1u);
}

TEST_F(MailboxStore, SpamFolderAndFlagsInTheName) {
  auto F = Messages(Store("imap@example.com", {}, true, 10));
  ASSERT_EQ(F.size(), 1u);
  EXPECT_NE(F[0].find("/~spam/"), std::string::npos) << F[0];
  // The flags are written as eight upper-case hexadecimal digits before the extension, so 10
  // becomes 0000000A.
  EXPECT_TRUE(F[0].ends_with("-0000000A.imap")) << F[0];
}

TEST_F(MailboxStore, CopyToMailboxMakesTheFolderAndLogsAFailure) {
  const std::string Dir = Root + "mail/new/folder/";
  ASSERT_TRUE(CopyToMailbox(DeliveryData("message.eml"), Dir, {}, ".tmp", false, 0));
  auto F = FilesBelow(Dir);
  // The listing is not filtered here, so a count of 1 also shows that no work file was left beside
  // the message.
  ASSERT_EQ(F.size(), 1u);
  EXPECT_TRUE(F[0].ends_with(".tmp"));
  EXPECT_FALSE(CopyToMailbox(Spool + "missing.tmp", Dir, {}, ".tmp", false, 0));
  EXPECT_EQ(FilesBelow(Dir).size(), 1u);
  bool Logged = false;
  for (const auto& L : accounts_test::LogLines(Root, ""))
    Logged |= L.find("CopyToMailbox: Could not copy " + Spool + "missing.tmp") != std::string::npos;
  EXPECT_TRUE(Logged);
}

TEST_F(MailboxStore, RuleCopyToAFolder) {
  // The same spooled message serves the three calls below, so the folder counts add up: Projects
  // holds 1, then 2, and 3 after the last part.
  auto C = Spooled("<imap@example.com>;<pop@example.com>;", 2);
  // account:folder
  ASSERT_TRUE(CopyMailToCFFolder(*C, "imap@example.com:Projects", 0));
  EXPECT_EQ(Messages(FilesBelow(Box("imap") + "Projects")).size(), 1u);
  // a folder name for every recipient (the POP box has no such folder: root)
  ASSERT_TRUE(CopyMailToCFFolder(*C, "Projects", 0));
  EXPECT_EQ(Messages(FilesBelow(Box("imap") + "Projects")).size(), 2u);
  EXPECT_EQ(Messages(FilesBelow(Box("pop"))).size(), 1u);
  // a full path is not written to: each recipient's inbox instead
  ASSERT_TRUE(CopyMailToCFFolder(*C, Root + "elsewhere/", 0));
  EXPECT_FALSE(fs::exists(Root + "elsewhere"));
  EXPECT_EQ(Messages(FilesBelow(Box("imap") + "inbox")).size(), 1u);
  // an unknown recipient makes the result false, the others are served
  auto D = Spooled("<nobody@example.com>;<imap@example.com>;", 2);
  // The unknown recipient stands first on purpose: the third message in Projects shows that the
  // loop carries on after a failure.
  EXPECT_FALSE(CopyMailToCFFolder(*D, "Projects", 0));
  EXPECT_EQ(Messages(FilesBelow(Box("imap") + "Projects")).size(), 3u);
}

TEST_F(MailboxStore, ArchiveSubscription) {
  CommandUnit::FullArchivePath = Root + "archive/";
  const std::string Sub = Box("imap") + "subscribed.dat";
  WriteFileBytes(Sub, "INBOX\r\nArchive\r\n");
  const std::string Folder = Root + "archive/example.com/imap/inbox/2024/";
  AssureArchiveSubscription(Folder, "imap@example.com");
  // The path below the archive root starts with domain and account, which are dropped:
  // "example.com/imap/inbox/2024/" becomes "Archive/inbox/2024". It is added because the parent
  // "Archive" is subscribed, and a second call must not add it again.
  EXPECT_EQ(ReadFileBytes(Sub), "INBOX\r\nArchive\r\nArchive/inbox/2024\r\n");
  AssureArchiveSubscription(Folder, "imap@example.com");
  EXPECT_EQ(ReadFileBytes(Sub), "INBOX\r\nArchive\r\nArchive/inbox/2024\r\n");
  // No parent subscribed, or no local owner: nothing.
  WriteFileBytes(Sub, "INBOX\r\n");
  AssureArchiveSubscription(Folder, "imap@example.com");
  AssureArchiveSubscription(Folder, "ghost@example.com");
  EXPECT_EQ(ReadFileBytes(Sub), "INBOX\r\n");
  // The path is a program-wide setting, so it is cleared for the tests that follow.
  CommandUnit::FullArchivePath.clear();
}

}  // namespace
}  // namespace smtp_test
