// ETRN and executable accounts, reached through the local hand-off: the
// stored ETRN file and the forwards it makes, and the arguments a real
// program (a recording script of the tests) receives.
#include "smtp/SMTPUnitExecutable.h"

#include <stdlib.h>

#include <chrono>

#include "smtp/tests/AccountKindsFixture.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using StructureUnit::MailServer;
using testsupport::ReadFileBytes;

// The expected argument files open with this path in brackets: the script records the name it was
// started under as well as its arguments.
std::string Recorder() { return std::string(TEST_DATA_DIR) + "/accountkinds/record_args.sh"; }

// The tests steer the recording script through environment variables, which the started program
// inherits, and read back what it wrote to ArgsFile. ExecutableTimeOut is global, so its value is
// saved and put back around each test.
class AccountKindsTest : public AccountKindsFixture {
 protected:
  // The base SetUp has to come first because ArgsFile is built from Root. RECORD_ARGS_SLEEP is
  // cleared so that a value from the surrounding environment cannot delay the script.
  void SetUp() override {
    AccountKindsFixture::SetUp();
    ArgsFile = Root + "args.txt";
    setenv("RECORD_ARGS_FILE", ArgsFile.c_str(), 1);
    unsetenv("RECORD_ARGS_SLEEP");
    SavedTimeOut = ExecutableTimeOut;
  }
  // RECORD_ARGS_EXIT is not handled here; the test that sets it also clears it.
  void TearDown() override {
    ExecutableTimeOut = SavedTimeOut;
    unsetenv("RECORD_ARGS_FILE");
    unsetenv("RECORD_ARGS_SLEEP");
    AccountKindsFixture::TearDown();
  }
  /// The spooled fixture message with its Subject replaced by Subject.
  std::unique_ptr<TSMTPConnection> WithSubject(const std::string& Subject, const std::string& To) {
    auto C = Spooled("<" + To + ">", 1);
    std::string Data = ReadFileBytes(C->FileName.Str());
    // The match ends before the CR LF, so the line end survives the replacement. The fixture
    // message must have a Subject line: without one S is npos and replace throws
    // std::out_of_range.
    const std::size_t S = Data.find("Subject: "), E = Data.find("\r\n", S);
    Data.replace(S, E - S, "Subject: " + Subject);
    testsupport::WriteFileBytes(C->FileName.Str(), Data);
    return C;
  }
  // Text has to lie within a single log line, as lines are searched one at a time.
  bool LogHas(const std::string& Text) {
    for (const auto& L : accounts_test::LogLines(Root, ""))
      if (L.find(Text) != std::string::npos) return true;
    return false;
  }
  // Joins the logs of the main folder and of "queue/", so a check that some text is absent covers
  // both.
  std::string AllLogs() {
    std::string R;
    for (const char* Folder : {"", "queue/"})
      for (const auto& L : accounts_test::LogLines(Root, Folder)) R += L + "\n";
    return R;
  }
  // An account that runs the recording script with Parameters as its argument template. No subject
  // password is set; a test that wants one assigns ExecPass itself.
  StructureUnit::TUserSetting Executable(const std::string& Parameters) {
    auto U = accounts_test::MakeUser("run", "", StructureUnit::aaExecutable);
    U.ExecType = StructureUnit::etExecutable;
    U.Application.Assign(Recorder());
    U.Parameters.Assign(Parameters);
    return U;
  }
  // U is passed by reference, so a test can change its settings between deliveries. To is a copy,
  // and nothing done to it reaches the caller.
  bool Deliver(TSMTPConnection& C, StructureUnit::TUserSetting& U, std::string To) {
    return HandleLocalMail(C, U, To, 0);
  }
  std::string ArgsFile;
  uint32_t SavedTimeOut = 0;
};

// The subject is put between a fixed argument and a quoted one. If it were split or run by a
// shell, the bracketed lines around it would shift or the file PWNED would appear.
TEST_F(AccountKindsTest, HostileSubjectStaysOneArgument) {
  struct {
    const char* Name;
    std::string Subject;  // as written in the header
    std::string Seen;     // the decoded value the program must get
  } Cases[] = {
      {"semicolon", "report; touch " + std::string("PWNED"), "report; touch PWNED"},
      {"command substitution", "$(touch PWNED) `touch PWNED`", "$(touch PWNED) `touch PWNED`"},
      {"quotes", "say \"a b\" 'c d' \"", "say \"a b\" 'c d' \""},
      {"CR LF", "=?utf-8?q?one=0D=0A--two_three?=", "one\r\n--two three"},
      {"blanks only", "   x   y   ", "x   y"},
  };
  // In the encoded case =0D=0A decodes to CR LF and "_" to a blank, so the one bracketed argument
  // spans two lines of the file, and its "--two" must not become an option of its own.
  for (const auto& Case : Cases) {
    // Without this, a case whose program never started could be compared with the output of the
    // case before.
    std::filesystem::remove(ArgsFile);
    // Quotes in the template group "two words" into one argument and are dropped, while quotes
    // that come from the subject reach the program unchanged.
    auto U = Executable("--fixed %%subject%% \"two words\"");
    auto C = WithSubject(Case.Subject, "run@example.com");
    ASSERT_TRUE(Deliver(*C, U, "run@example.com")) << Case.Name;
    EXPECT_EQ(ReadFileBytes(ArgsFile),
              "[" + Recorder() + "]\n[--fixed]\n[" + Case.Seen + "]\n[two words]\n")
        << Case.Name;
    EXPECT_FALSE(std::filesystem::exists("PWNED")) << Case.Name;
    EXPECT_TRUE(FilesBelow(BadMailPath()).empty()) << Case.Name;
  }
  EXPECT_TRUE(LogHas("Executable \"" + Recorder() + "\" --fixed"));
  EXPECT_TRUE(LogHas("Success [0]"));

  // A program path with blanks is one argument too.
  const std::string Spaced = Root + "my tools/record args.sh";
  std::filesystem::create_directories(Root + "my tools");
  // copy_file takes over the permissions too, so the copy can be executed like the original.
  std::filesystem::copy_file(Recorder(), Spaced);
  std::filesystem::remove(ArgsFile);
  auto U = Executable("a");
  U.Application.Assign(Spaced);
  auto C = Spooled("<run@example.com>", 1);
  ASSERT_TRUE(Deliver(*C, U, "run@example.com"));
  EXPECT_EQ(ReadFileBytes(ArgsFile), "[" + Spaced + "]\n[a]\n");
}

// The password is a plain prefix of the subject and is cut off before the program sees it:
// "Zq7-secretreport" less "Zq7-secret" leaves "report", with no separator needed.
TEST_F(AccountKindsTest, SubjectPasswordGuardsTheProgramAndStaysOutOfLogs) {
  auto U = Executable("%%subject%%");
  U.ExecPass.Assign("Zq7-secret");
  auto C = WithSubject("Zq7-secretreport", "run@example.com");
  // Taken before the delivery, to show afterwards that the connection names the same file again
  // and that its content still has the full subject.
  const std::string Spooled = C->FileName.Str();
  ASSERT_TRUE(Deliver(*C, U, "run@example.com"));
  EXPECT_EQ(ReadFileBytes(ArgsFile), "[" + Recorder() + "]\n[report]\n");
  EXPECT_EQ(C->FileName.Str(), Spooled);  // the working copy is gone
  EXPECT_NE(ReadFileBytes(Spooled).find("Subject: Zq7-secretreport"), std::string::npos);
  EXPECT_EQ(FilesBelow(Spool).size(), 1u);

  std::filesystem::remove(ArgsFile);
  // One differs only in the case of its last password letter, one has no password, and one stops
  // partway through it. Delivery still returns true for each; the sign of refusal is that no
  // arguments file is written.
  for (const std::string Wrong : {"Zq7-secreT report", "report", "Zq7"}) {
    auto W = WithSubject(Wrong, "run@example.com");
    EXPECT_TRUE(Deliver(*W, U, "run@example.com"));
    EXPECT_FALSE(std::filesystem::exists(ArgsFile)) << Wrong;
  }
  EXPECT_TRUE(LogHas("subject password not given"));
  EXPECT_EQ(AllLogs().find("Zq7-secret"), std::string::npos) << AllLogs();

  // The second argument is the prefix. An empty prefix matches, and one longer than the text does
  // not.
  EXPECT_TRUE(ConstantTimeStartsWith("abc", "ab"));
  EXPECT_TRUE(ConstantTimeStartsWith("abc", ""));
  EXPECT_FALSE(ConstantTimeStartsWith("ab", "abc"));
  EXPECT_FALSE(ConstantTimeStartsWith("xbc", "ab"));
}

TEST_F(AccountKindsTest, HangingOrMissingProgramKeepsTheMessageAsBadMail) {
  // The value is in milliseconds: 1000 here shows up as "1 s" in the log.
  ExecutableTimeOut = 1000;
  setenv("RECORD_ARGS_SLEEP", "60", 1);
  auto U = Executable("%%subject%%");
  auto C = Spooled("<run@example.com>", 1);
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Deliver(*C, U, "run@example.com"));
  // The script would sleep for 60 seconds, so ending in under 20 proves it was stopped and not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20));
  EXPECT_TRUE(LogHas("did not end within 1 s and was stopped"));
  EXPECT_TRUE(LogHas("Failure"));
  auto Bad = FilesBelow(BadMailPath());
  ASSERT_EQ(Bad.size(), 1u);
  EXPECT_EQ(ReadFileBytes(Bad[0]), ReadFileBytes(DeliveryData("message.eml")));
  EXPECT_TRUE(LogHas("message kept in " + Bad[0]));

  unsetenv("RECORD_ARGS_SLEEP");
  // A program that cannot be started takes the same way as one that hangs: true is returned and a
  // second file joins the bad mail.
  U.Application.Assign(Root + "no/such/program");
  auto M = Spooled("<run@example.com>", 1);
  EXPECT_TRUE(Deliver(*M, U, "run@example.com"));
  EXPECT_EQ(FilesBelow(BadMailPath()).size(), 2u);

  // A program that ran and failed reports its exit code; the message was
  // handed over.
  setenv("RECORD_ARGS_EXIT", "3", 1);
  U.Application.Assign(Recorder());
  auto X = Spooled("<run@example.com>", 1);
  EXPECT_TRUE(Deliver(*X, U, "run@example.com"));
  unsetenv("RECORD_ARGS_EXIT");
  EXPECT_TRUE(LogHas("Success [3]"));
  // Still 2: a nonzero exit code alone does not send the message to bad mail.
  EXPECT_EQ(FilesBelow(BadMailPath()).size(), 2u);
}

// The deliveries share one account, mailbox folder and queue, so the expected counts build on each
// other until the queue or the folder is cleared.
TEST_F(AccountKindsTest, ETRNStoresWithEnvelopeThenForwardsOnce) {
  auto U = accounts_test::MakeUser("queue");
  U.ETRN = true;
  U.MailBoxPath.Assign("etrn/remote.test/");
  U.ForwardTo.Assign("relay@remote.test");
  Save("example.com", U);
  const std::string Folder = AccountUnit::GetUserMailboxPath(U.MailBoxPath.View());
  // Lists the folder anew at each call, so every check sees its present state.
  auto Stored = [&] {
    std::vector<std::string> R;
    for (const auto& F : FilesBelow(Folder)) R.push_back(F);
    return R;
  };

  auto C = Spooled("<queue@example.com>", 1);
  ASSERT_TRUE(Deliver(*C, U, "queue@example.com"));
  auto Files = Stored();
  ASSERT_EQ(Files.size(), 1u);
  EXPECT_TRUE(Files[0].ends_with(".tmp")) << Files[0];
  // Two envelope lines go before the untouched message, the sender in angle brackets and the
  // recipient without.
  EXPECT_EQ(ReadFileBytes(Files[0]), "From: <anna.berg@other.org>\r\nTo: queue@example.com\r\n" +
                                          ReadFileBytes(DeliveryData("message.eml")));
  ASSERT_EQ(Queued().size(), 1u);
  EXPECT_NE(ReadFileBytes(Queued()[0]).find("<relay@remote.test>"), std::string::npos);

  // The remote address is forwarded to as well.
  U.Properties.RemoteAddress = true;
  // This delivery queues one file for ForwardTo and one for the remote address, which makes 1 + 2
  // = 3.
  U.RemoteAddress.Assign("second@remote.test");
  auto R = Spooled("<queue@example.com>", 1);
  ASSERT_TRUE(Deliver(*R, U, "queue@example.com"));
  EXPECT_EQ(Stored().size(), 2u);
  ASSERT_EQ(Queued().size(), 3u);
  U.Properties.RemoteAddress = false;
  // Emptied so that the later checks for an empty queue speak only of the deliveries that follow.
  std::filesystem::remove_all(CommandUnit::OutgoingPath);

  // A bounce is stored, not forwarded.
  auto B = Spooled("<queue@example.com>", 1);
  // "<>" is the null sender of bounces; forwarding one could start a mail loop.
  B->From.Assign("<>");
  ASSERT_TRUE(Deliver(*B, U, "queue@example.com"));
  EXPECT_EQ(Stored().size(), 3u);
  EXPECT_TRUE(Queued().empty());

  // An envelope sender with a line break is refused: nothing stored or sent.
  auto X = Spooled("<queue@example.com>", 1);
  // Envelope lines end in CR LF, so this sender would add a second To line to the stored file.
  X->From.Assign("<a@b.test>\r\nTo: other@example.com");
  EXPECT_FALSE(Deliver(*X, U, "queue@example.com"));
  EXPECT_EQ(Stored().size(), 3u);
  EXPECT_TRUE(Queued().empty());

  // A store that fails forwards nothing, so a retry repeats nothing.
  std::filesystem::remove_all(Folder);
  // Folder ends in a separator, which is cut off to write a plain file under the folder's own
  // name. The folder has to be removed first to free that name.
  testsupport::WriteFileBytes(Folder.substr(0, Folder.size() - 1), "a file where the folder should be");
  auto F = Spooled("<queue@example.com>", 1);
  EXPECT_FALSE(Deliver(*F, U, "queue@example.com"));
  EXPECT_TRUE(Queued().empty());
}

}  // namespace
}  // namespace smtp_test
