// Rule sets run over real messages: the final action of delete, reject and
// accept, the reply text, rule chains, header edits read back by Python's
// email package, forwards, copies and automatic replies captured at the
// delivery hand-over, append files, extraction with package unpacking,
// recipient flags and folders, score, tarpit, private rule files and the
// folder kinds of a copy.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/RegEx.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/tests/AccountTestFixture.h"
#include "core/CommandUnitFiles.h"
#include "filters/ContentFilterUnit.h"
#include "smtp/SMTPUnitRecord.h"
#include "smtp/SMTPUnitTarpit.h"
#include "smtp/tests/SMTPTestSupport.h"

namespace filters_run_test {
namespace {

namespace fs = std::filesystem;
using namespace ContentFilterUnit;
using namespace StructureUnit;
using SMTPUnit::TSMTPConnection;

std::string Data(const std::string& Name) { return std::string(TEST_DATA_DIR) + "/" + Name; }
// A file that cannot be opened gives an empty string, so a missing file fails in the comparison
// and not here.
std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}
void WriteAll(const std::string& Path, const std::string& Text) { std::ofstream(Path, std::ios::binary) << Text; }
// Returns what the command wrote to standard output. The exit status is dropped, and a command
// that cannot be started gives an empty string, so a missing tool shows up as missing text in the
// checks.
std::string Shell(const std::string& Command) {
  std::string Out;
  if (FILE* P = ::popen(Command.c_str(), "r")) {
    char Buf[4096];
    for (std::size_t N; (N = std::fread(Buf, 1, sizeof Buf, P)) > 0;) Out.append(Buf, N);
    ::pclose(P);
  }
  return Out;
}
/// Headers as Python's email parser reads them, "name: value" a line.
std::string PythonHeaders(const std::string& Path) {
  return Shell("python3 '" + Data("readheaders.py") + "' '" + Path + "'");
}

// Makes an active rule with one condition, a subject that contains SubjectHas, and no action set.
// The default word occurs in the subject of headers.eml, so such a rule matches the fixture's
// message; tests pass other text to get a rule that does not match.
TContentFilterItem Rule(const std::string& Title, const std::string& SubjectHas = "Viagra") {
  TContentFilterItem R;
  R.Active = true;
  R.Title = Title;
  TContentFilterCondition C;
  C.Expression = sreHeader;
  C.HeaderType = htSubject;
  C.ContainType = ctContain;
  C.Contain = SubjectHas;
  R.Conditions.push_back(C);
  return R;
}

// Gives each test a private copy of a real message and a connection that points at it. Tests set
// actions on rules, call RunSet, and then look at the connection, the message file and Reply.
class RunTest : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    fs::create_directories(CommandUnit::ConfigPath);
    fs::create_directories(Root + "spool");
    Temp = std::make_unique<smtp_test::TTempDirEnv>(Root + "temp");
    Message = Root + "spool/in.eml";
    // Works on a copy, because rules may edit, move or delete the message file.
    fs::copy_file(Data("content/headers.eml"), Message);
    C = SMTPUnit::NewSMTPConnection();
    C->From.Assign("<offers@bulk.test>");
    // The list ends each address with a semicolon, and Recipients must agree with the number of
    // entries, since per-recipient attributes are addressed by index.
    C->Recipient = "<jane@example.com>;<bob@other.org>;";
    C->Recipients = 2;
    C->RemoteAddress.Assign("203.0.113.66");
    C->FileName.Assign(Message);
    C->MsgID.Assign("202612171000001234");
    C->Size = 1000;
    MailServer.AntiSpam.SpamAssassinMaxScore = 1000;
  }
  void TearDown() override {
    // The connection is reset first, while the fixture's folders still exist; then the fixture is
    // taken down in the reverse order of SetUp.
    SMTPUnit::ResetData(*C, true, true);
    Temp.reset();
    AccountTest::TearDown();
  }
  // Clears only Reply between runs. The connection keeps what earlier runs left in it, such as
  // flags and a changed FileName, so tests that run several sets must allow for that.
  uint8_t RunSet(const TContentFilterRules& Set, bool* Any = nullptr) {
    Reply.clear();
    return ContentFilter(*C, Reply, Plain, Set, nullptr, Any);
  }
  std::unique_ptr<smtp_test::TTempDirEnv> Temp;
  std::unique_ptr<TSMTPConnection> C;
  std::string Message, Reply;
  bool Plain = false;
};

// ---- Final action and reply text -----------------------------------------------------

TEST_F(RunTest, FinalActionOfDeleteRejectAndAccept) {
  // The table fixes the precedence: accept cancels both delete and reject, and reject wins over
  // delete. With delete and reject both set, the result is cfaReject.
  struct Case {
    bool Delete, Reject, Accept;
    uint8_t Final;
  } Cases[] = {
      {true, false, false, cfaDelete}, {true, true, false, cfaReject}, {false, true, true, cfaNone},
      {false, false, false, cfaNone},  {true, false, true, cfaNone},
  };
  for (const Case& K : Cases) {
    // The blanks around the title are there to show that the reply and MatchingFilter receive it
    // trimmed.
    TContentFilterRules Set{Rule("  Block casino  ")};
    Set[0].Action.Delete = K.Delete;
    Set[0].Action.Reject = K.Reject;
    Set[0].Action.Accept = K.Accept;
    bool Any = false;
    EXPECT_EQ(RunSet(Set, &Any), K.Final) << K.Delete << K.Reject << K.Accept;
    EXPECT_TRUE(Any);
    EXPECT_EQ(Reply, "Block casino");
    EXPECT_FALSE(Plain);
    // Left out for the rule without an action. The connection is shared by the loop, so
    // MatchingFilter would still hold the value of an earlier case.
    if (K.Delete || K.Reject || K.Accept) {
      EXPECT_EQ(C->MatchingFilter.Str(), "Block casino");
      EXPECT_TRUE(C->GetGlobalSpamReason() & ContentFilterReason);
    }
  }
}

TEST_F(RunTest, ChainsAndStopAndTheLastRuleGivesTheReply) {
  // Five rules with different fates: one edits a header, one is inactive, one rejects and stops,
  // and two stand behind the stop. Only the first and third may leave a trace.
  TContentFilterRules Set{Rule("first"), Rule("inactive"), Rule("second"), Rule("never", "no such subject"),
                          Rule("third")};
  Set[0].Action.EditHeader = true;
  Set[0].Action.EditHeaders = "0X-First: 1";
  Set[1].Active = false;
  // If the inactive rule ran, its delete would be seen in the actions of the set.
  Set[1].Action.Delete = true;
  Set[2].Action.SMTPResponse = true;
  Set[2].Action.SMTPMessage = "  550 5.7.1 Not here  ";
  Set[2].Action.Reject = true;
  Set[2].Action.NextFilter = false;  // STOP
  Set[4].Action.EditHeader = true;
  Set[4].Action.EditHeaders = "0X-Third: 1";
  EXPECT_EQ(RunSet(Set), cfaReject);
  // Plain tells the caller that Reply is the rule's own SMTP response, code included, and not a
  // rule title.
  EXPECT_TRUE(Plain);
  EXPECT_EQ(Reply, "550 5.7.1 Not here");
  const std::string H = PythonHeaders(C->FileName.Str());
  // An edit made by an earlier rule stays in the message even though a later rule rejects it.
  EXPECT_NE(H.find("X-First: 1"), std::string::npos);
  EXPECT_EQ(H.find("X-Third"), std::string::npos) << "the rule after STOP ran";

  // Starts as true, so the false below proves that the run writes the flag even when no rule
  // matches.
  bool Any = true;
  TContentFilterRules None{Rule("x", "no such subject")};
  EXPECT_EQ(RunSet(None, &Any), cfaNone);
  EXPECT_FALSE(Any);
  EXPECT_EQ(Reply, "");
}

// ---- Header edits ---------------------------------------------------------------------

TEST_F(RunTest, HeaderEditsReadBackByPython) {
  // The lines marked with ^ are regular expressions and need the library loaded first.
  ASSERT_TRUE(RegEx::InitRegExLib());
  // The lines run from top to bottom, each on the result of the one before. X-Tag is added and
  // then removed, and the changed X-Flag falls to the later X-Fl* removal. In the subject the
  // group captures "Viagra", so "cheap $1" becomes "cheap Viagra".
  ProcessMessageHeaderActions(*C,
                              "0X-Tag: one\n"
                              "1X-Tag:\n"                                   // added and removed again
                              "0X-Flag: changed\n"                          // first X-Flag changed
                              "0X-Sender: %%from%%\n"                       // variable expanded
                              "0X-Name: Grüße\r\n"                          // encoded word, CR dropped
                              "0^Subject: CHEAP (Viagra)||cheap $1\n"       // regex with group
                              "0^X-Priority: ^9||never\n"                   // pattern absent: unchanged
                              "1X-Fl*:\n"                                   // wildcard removal
                              "7X-Ignored: digit 7 does nothing\n"
                              "\n",
                              false);
  EXPECT_TRUE(fs::exists(Message)) << "the caller's file was not ours to delete";
  // The edits went to a new file and the connection now points at it, so later checks must read
  // the name from the connection and not use Message.
  ASSERT_NE(C->FileName.Str(), Message);
  const std::string H = PythonHeaders(C->FileName.Str());
  EXPECT_EQ(H.find("X-Tag"), std::string::npos) << H;
  EXPECT_EQ(H.find("X-Flag"), std::string::npos) << H;
  EXPECT_EQ(H.find("X-Ignored"), std::string::npos);
  // In the Q encoding a blank is written as "_" and each UTF-8 byte outside ASCII as "=" and two
  // hex digits, so "ö" becomes =C3=B6.
  EXPECT_NE(H.find("X-Sender: =?utf-8?Q?J=C3=B6rg_M=C3=BCller_<Joerg@Bulk.Test>?="), std::string::npos) << H;
  EXPECT_NE(H.find("X-Name: =?utf-8?Q?Gr=C3=BC=C3=9Fe?="), std::string::npos) << H;
  EXPECT_NE(H.find("Subject: cheap Viagra"), std::string::npos) << H;
  EXPECT_NE(H.find("X-Priority: 1 (Highest)"), std::string::npos) << H;
  const std::string Decoded = Shell("python3 -c \"import sys,email,email.policy;m=email.message_from_binary_file("
                                  "open(sys.argv[1],'rb'),policy=email.policy.default);print(m['X-Name'])\" '" +
                                  C->FileName.Str() + "'");
  // The final line feed comes from Python's print. Had the CR of the edit line been kept, it would
  // appear before it.
  EXPECT_EQ(Decoded, "Grüße\n");
}

TEST_F(RunTest, HeaderEditValuesCannotAddALine) {
  WriteAll(Message, "From: a@b.test\r\nSubject: hi\r\n\r\nbody\r\n");
  // The sender holds a line break followed by something that looks like another header.
  C->From.Assign("<x@y.test>\r\nBcc: victim@example.com");
  ProcessMessageHeaderActions(*C, "0X-From: %%sender%%", false);
  const std::string H = PythonHeaders(C->FileName.Str());
  // Searches for the name at the start of a line, because the same letters remain legitimately
  // inside the value of X-From.
  EXPECT_EQ(H.find("\nBcc:"), std::string::npos) << H;
  // The CR and LF are removed and the rest is joined on, which keeps the whole value in one
  // header.
  EXPECT_NE(H.find("X-From: <x@y.test>Bcc: victim@example.com"), std::string::npos) << H;
}

TEST_F(RunTest, FirstEditThatChangesNothingKeepsTheCallersFile) {
  // The removal finds nothing (the file stays); the set then writes a new
  // file, and the caller's must still be there.
  ProcessMessageHeaderActions(*C, "1X-Absent:\n0X-New: 1", false);
  EXPECT_TRUE(fs::exists(Message));
  EXPECT_NE(PythonHeaders(C->FileName.Str()).find("X-New: 1"), std::string::npos);
}

// A line consists of an action digit, an optional ^ for a regular expression, the header name, a
// colon and the value. One THeaderEdit is reused throughout, so each call must also reset what the
// previous one set.
TEST(HeaderEditLine, Parts) {
  THeaderEdit E;
  EXPECT_FALSE(ParseHeaderEdit("", E));
  ASSERT_TRUE(ParseHeaderEdit("0^Subject:  a(b)||x $1 ", E));
  EXPECT_EQ(E.Action, '0');
  EXPECT_TRUE(E.RegEx);
  // The name is stored with a colon and a blank added, whether or not the line had them; "1X-*"
  // below gives "X-*: " as well.
  EXPECT_EQ(E.Item, "Subject: ");
  // With ^ the text is split at "||" into pattern and replacement, and the outer blanks are
  // trimmed.
  EXPECT_EQ(E.Value, "a(b)");
  EXPECT_EQ(E.Replace, "x $1");
  ASSERT_TRUE(ParseHeaderEdit("1X-*", E));
  EXPECT_EQ(E.Item, "X-*: ");
  EXPECT_EQ(E.Value, "");
  ASSERT_TRUE(ParseHeaderEdit("0X-A: a||b", E));
  EXPECT_FALSE(E.RegEx);
  // Without ^ the "||" has no special meaning and stays in the value.
  EXPECT_EQ(E.Value, "a||b");
}

// ---- Messages sent by rules -------------------------------------------------------------

TEST_F(RunTest, ForwardCopyAndNotificationReachTheDeliveryHandOver) {
  // Must exist before the run, because it collects the messages at the point where they would be
  // handed to delivery.
  smtp_test::TFinishAllRecorder Recorder;
  TContentFilterRules Set{Rule("send")};
  // The semicolon written in the rule separates two addresses; the second comes from a header of
  // the message. That is why two recipients are expected below.
  Set[0].Action.ForwardMessageTo = "archive@other.org;%%header X-Flag%%";
  Set[0].Action.CopyMessage = true;
  Set[0].Action.CopyMessageTo = "audit@other.org";
  Set[0].Action.SendMessage = true;
  Set[0].Action.SendMessageFrom = "postmaster@example.com";
  Set[0].Action.SendMessageTo = "admin@other.org";
  Set[0].Action.SendMessageSubject = "Rule %%subject%%";
  Set[0].Action.SendMessageMsg = "A message from %%from%% matched.";
  C->SetGlobalIsSpam(true);
  EXPECT_EQ(RunSet(Set), cfaNone);
  const auto H = Recorder.HandOvers();
  // The entries are indexed in the order in which the actions run: forward, notification, copy.
  // ASSERT guards the indexing.
  ASSERT_EQ(H.size(), 3u);
  // Forward: the message itself, final delivery, the file kept.
  EXPECT_EQ(H[0].FileName, Message);
  EXPECT_TRUE(H[0].FinalDelivery);
  // The forward uses the original file and not a duplicate, so delivery must not delete it: the
  // copy action and the normal delivery still need it.
  EXPECT_FALSE(H[0].DeleteFile);
  EXPECT_NE(H[0].Recipient.find("archive@other.org"), std::string::npos);
  EXPECT_EQ(H[0].Recipients, 2) << H[0].Recipient;
  EXPECT_EQ(H[0].From, "<offers@bulk.test>");
  EXPECT_EQ(H[0].MsgID, "202612171000001234");
  // Notification: a new message.
  EXPECT_NE(H[1].Recipient.find("admin@other.org"), std::string::npos);
  const std::string N = H[1].Content;
  // The encoded From header is decoded to UTF-8 before it is put into the text.
  EXPECT_NE(N.find("A message from J\xC3\xB6rg M\xC3\xBCller <Joerg@Bulk.Test> matched."), std::string::npos) << N;
  // Copy: not final delivery.
  EXPECT_EQ(H[2].FileName, Message);
  EXPECT_FALSE(H[2].FinalDelivery);
  EXPECT_NE(H[2].Recipient.find("audit@other.org"), std::string::npos);
  EXPECT_TRUE(fs::exists(Message));
}

TEST_F(RunTest, AddressValuesStayOneAddress) {
  smtp_test::TFinishAllRecorder Recorder;
  // The header value holds two addresses joined by a semicolon. Such a separator counts only in
  // the rule's own text; one that arrives through a variable must not add a recipient.
  WriteAll(Message, "From: a@b.test\r\nSubject: Viagra\r\nX-List: one@other.org;two@other.org\r\n\r\nbody\r\n");
  TContentFilterRules Set{Rule("fw")};
  Set[0].Action.ForwardMessageTo = "%%header X-List%%";
  RunSet(Set);
  const auto H = Recorder.HandOvers();
  // Sending nothing at all is also accepted, so the limit is at most one recipient per hand-over.
  for (const auto& One : H) EXPECT_LE(One.Recipients, 1) << One.Recipient;
}

TEST_F(RunTest, AutomaticReplyOnlyToPersonalMail) {
  // No reply goes to an empty envelope sender, to mail marked as automatic, or to bulk and list
  // mail, whatever the case of the letters. "Auto-Submitted: no" marks a personal message, so that
  // one is answered.
  struct Case {
    const char* Sender;
    const char* Extra;
    bool Sent;
  } Cases[] = {
      {"<offers@bulk.test>", "", true},
      {"<>", "", false},
      {"<offers@bulk.test>", "Auto-Submitted: auto-replied\r\n", false},
      {"<offers@bulk.test>", "Auto-Submitted: no\r\n", true},
      {"<offers@bulk.test>", "Precedence: bulk\r\n", false},
      {"<offers@bulk.test>", "Precedence: List\r\n", false},
  };
  for (const Case& K : Cases) {
    // A fresh recorder for each case keeps the count from including replies of earlier cases.
    smtp_test::TFinishAllRecorder Recorder;
    WriteAll(Message, std::string("From: Offers <offers@bulk.test>\r\nReply-To: replies@bulk.test\r\n") + K.Extra +
                          "Subject: RE: Viagra\r\n\r\nbody\r\n");
    // Set again for each case, so that the run reads the file just written whatever the previous
    // run left in the connection.
    C->FileName.Assign(Message);
    C->From.Assign(K.Sender);
    TContentFilterRules Set{Rule("reply")};
    Set[0].Action.RespondWith = true;
    Set[0].Action.RespondFrom = "jane@example.com";
    Set[0].Action.RespondMsg = "I am away.";
    RunSet(Set);
    const auto H = Recorder.HandOvers();
    ASSERT_EQ(H.size(), K.Sent ? 1u : 0u) << K.Sender << " " << K.Extra;
    if (!K.Sent) continue;
    // The reply goes to the offers address and not to the one in Reply-To.
    EXPECT_NE(H[0].Recipient.find("offers@bulk.test"), std::string::npos);
    const std::string Out = Root + "reply.eml";
    WriteAll(Out, H[0].Content);
    // No subject is given in the rule, so it is derived from the message. The existing prefix is
    // recognised although it is written "RE:", and no second one is put in front.
    EXPECT_NE(PythonHeaders(Out).find("Subject: RE: Viagra"), std::string::npos) << "no second Re:";
    // The derived subject must not be stored in the rule, since a shared set would then carry it
    // over to the next message.
    EXPECT_TRUE(Set[0].Action.RespondSubject.empty());
  }
}

// ---- Files and folders -----------------------------------------------------------------

TEST_F(RunTest, AppendWritesOneLineAndValuesStayInTheFolder) {
  // The subject contains path separators and dots, and is used both in the file name and in the
  // text.
  WriteAll(Message, "From: a@b.test\r\nSubject: Viagra ../../evil\r\n\r\nbody\r\n");
  TContentFilterRules Set{Rule("log")};
  Set[0].Action.Append = true;
  Set[0].Action.AppendFile = Root + "logs/cf-%%subject%%.log";
  Set[0].Action.AppendText = "%%from%% %%subject%%";
  RunSet(Set);
  RunSet(Set);
  // In the file name the six characters "../../" each become "_", while the blank stays. The
  // appended text below keeps the subject unchanged.
  const std::string Expected = Root + "logs/cf-Viagra ______evil.log";
  ASSERT_TRUE(fs::exists(Expected)) << "files: " << Shell("ls -R '" + Root + "'");
  EXPECT_EQ(ReadAll(Expected), "a@b.test Viagra ../../evil\r\na@b.test Viagra ../../evil\r\n");
  EXPECT_FALSE(fs::exists(Root + "evil.log"));
  Set[0].Action.AppendRewrite = true;
  RunSet(Set);
  // Three runs have taken place, but the last one rewrote the file, so only its own line is left.
  EXPECT_EQ(ReadAll(Expected), "a@b.test Viagra ../../evil\r\n");
}

TEST_F(RunTest, ExtractUnpacksPackagesAndDeletesThem) {
  const std::string Work = Root + "zipwork/";
  fs::create_directories(Work);
  WriteAll(Work + "inner.txt", "inside the package\n");
  ASSERT_EQ(std::system(("cd '" + Work + "' && zip -q PACK.ZIP inner.txt").c_str()), 0);
  // Has the package extension but no valid content, to show what happens when unpacking fails.
  WriteAll(Work + "BROKEN.ZIP", "not a zip at all");
  // The output of base64 ends with a line feed, which puts the boundary that follows at the start
  // of its own line.
  auto B64 = [&](const std::string& F) { return Shell("base64 '" + F + "'"); };
  WriteAll(Message, "From: a@b.test\r\nSubject: Viagra\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
                    "--XX\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
                    "--XX\r\nContent-Type: application/zip; name=\"PACK.ZIP\"\r\n"
                    "Content-Disposition: attachment; filename=\"PACK.ZIP\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" +
                        B64(Work + "PACK.ZIP") +
                        "--XX\r\nContent-Type: application/zip; name=\"BROKEN.ZIP\"\r\n"
                        "Content-Disposition: attachment; filename=\"BROKEN.ZIP\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n" +
                        B64(Work + "BROKEN.ZIP") + "--XX--\r\n");
  TContentFilterRules Set{Rule("extract")};
  Set[0].Action.ExtractAttachments = true;
  // The doubled slash and the missing one at the end are deliberate input: the files are still
  // expected in out/Viagra/.
  Set[0].Action.ExtractTo = Root + "out//%%subject%%";
  // With this value packages are unpacked and then deleted; a package that fails to unpack is
  // kept, so its content is not lost.
  Set[0].Action.ExtractFlags = 3;
  RunSet(Set);
  const std::string Out = Root + "out/Viagra/";
  EXPECT_EQ(ReadAll(Out + "inner.txt"), "inside the package\n") << Shell("ls -R '" + Root + "out'");
  EXPECT_FALSE(fs::exists(Out + "PACK.ZIP"));
  EXPECT_TRUE(fs::exists(Out + "BROKEN.ZIP")) << "a package that cannot be unpacked stays";
}

TEST_F(RunTest, FlagsFoldersScoreTarpitAndArchiveFlag) {
  TarpitUnit::TTarpitClass Tarpit(Root + "tarpit.dat");
  TarpitUnit::TTarpitClass* Saved = TarpitUnit::GlobalTarpitObject;
  // Points the global at a local object. It has to be set back before the function returns, which
  // is why the first ASSERT comes after the restore.
  TarpitUnit::GlobalTarpitObject = &Tarpit;
  MailServer.Config.Ports.TarpittingPeriod = 30;
  TContentFilterRules Set{Rule("mark")};
  auto& A = Set[0].Action;
  A.Encrypt = true;
  A.Priority = 3;
  A.MessageFlags = 5;
  A.Folder = true;
  A.FolderText = "Junk";
  A.Score = 250;
  A.SkipArchive = true;
  A.TarpitIP = true;
  RunSet(Set);
  TarpitUnit::GlobalTarpitObject = Saved;
  // The rule's flags and folder are stored per recipient, so both entries must have them.
  for (int i = 0; i < 2; ++i) {
    int32_t Flags = 0;
    ASSERT_TRUE(SMTPUnit::GetSMTPAttribute(*C, i, SMTPUnit::saFlags, Flags));
    // The parts add up to 367: 1 + 2, priority 3 shifted by two bits (12), 32, and message flags 5
    // shifted by six bits (320).
    EXPECT_EQ(Flags, 1 | 2 | (3 << 2) | 32 | (5 << 6));
    std::string Folder;
    ASSERT_TRUE(SMTPUnit::GetSMTPAttribute(*C, i, SMTPUnit::saFolder, Folder));
    EXPECT_EQ(Folder, "Junk");
  }
  EXPECT_EQ(int32_t{C->SpamHits}, 250);
  EXPECT_EQ(int32_t{C->OtherScore}, 250);
  EXPECT_TRUE(C->SkipArchive);
  EXPECT_EQ(C->MatchingFilter.Str(), "mark");
  char Why = 0;
  // The address is the connection's RemoteAddress from SetUp; Why returns the letter stored with
  // the entry.
  EXPECT_TRUE(Tarpit.IsTarpit("203.0.113.66", Why));
  EXPECT_EQ(Why, 'C');
}

// ---- Private rule files and folder kinds ---------------------------------------------

TEST_F(RunTest, CustomContentFilterWithItsOwnRuleFile) {
  TContentFilterRules Set{Rule("own")};
  Set[0].Action.Delete = true;
  const std::string File = CommandUnit::ConfigPath + "smsrules.xml";
  ASSERT_TRUE(SaveContentFilter(File, Set));
  bool OK = false, Any = false;
  EXPECT_EQ(CustomContentFilter(*C, File, &OK, nullptr, &Any), cfaDelete);
  EXPECT_TRUE(OK);
  EXPECT_TRUE(Any);
  // Both flags start as true, so the checks prove that a missing file resets them and that the run
  // then takes no action.
  OK = true;
  Any = true;
  EXPECT_EQ(CustomContentFilter(*C, CommandUnit::ConfigPath + "missing.xml", &OK, nullptr, &Any), cfaNone);
  EXPECT_FALSE(OK);
  EXPECT_FALSE(Any);
}

TEST_F(RunTest, CopyFilterTypes) {
  TUserSetting U;
  // Clears the whole record, so nothing in it looks like a found account before the call.
  std::memset(static_cast<void*>(&U), 0, sizeof U);
  struct Case {
    const char* In;
    int Kind;
    const char* Out;
  } Cases[] = {
      {"Archive/2026", 0, "Archive/2026"},
      {"/var/mail/x", 1, "/var/mail/x"},
      {"c:\\mail\\x", 1, "c:\\mail\\x"},
      // Not a local account: the path test decides, the text stays.
      {"nobody@nowhere.test:Folder", -1, "nobody@nowhere.test:Folder"},
      {"Inbox:Sub", -1, "Inbox:Sub"},
  };
  for (const Case& K : Cases) {
    std::string F = K.In;
    // A Kind of -1 means that the expected value follows from the path test: 1 for a full path and
    // 0 for anything else.
    const int Kind = K.Kind < 0 ? (SystemUnit::IsFullPath(K.In) ? 1 : 0) : K.Kind;
    // F is passed by reference and may be rewritten, so it is a fresh copy for each case and is
    // compared afterwards.
    EXPECT_EQ(GetCopyFilterType(F, U), Kind) << K.In;
    EXPECT_EQ(F, K.Out);
  }
}

}  // namespace
}  // namespace filters_run_test

namespace filters_run_test {
namespace {

TEST_F(RunTest, HeaderFooterStripAllAndArchiveFlags) {
  // copy_file without options fails when the target exists, so the fixture's message must go
  // first.
  fs::remove(Message);
  fs::copy_file(Data("content/attachments.eml"), Message);
  WriteAll(Root + "head.txt", "Checked for %%sender%%");
  WriteAll(Root + "head.html", "<p>Checked</p>");
  TContentFilterRules Set{Rule("wrap", "files")};
  Set[0].Action.HeaderFooter = true;
  // Two files in one field, separated by a semicolon: the plain text version and the HTML version.
  Set[0].Action.HeaderFile = Root + "head.txt;" + Root + "head.html";
  Set[0].Action.StripAll = true;
  Set[0].Action.SkipArchive = true;
  RunSet(Set);
  ASSERT_NE(C->FileName.Str(), Message);
  EXPECT_TRUE(C->SkipArchive);
  // Prints one line for each leaf part with its type, file name and first 60 characters. The
  // checks thus see the message as an independent parser does.
  const std::string Py =
      "import sys,email,email.policy\n"
      "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
      "for p in m.walk():\n"
      "  if p.is_multipart(): continue\n"
      "  print(p.get_content_type(), p.get_filename(), repr(p.get_content()[:60]))\n";
  WriteAll(Root + "walk.py", Py);
  const std::string Out = Shell("python3 '" + Root + "walk.py' '" + C->FileName.Str() + "'");
  // The variable inside the footer file is expanded, not only those in the rule's fields.
  EXPECT_NE(Out.find("Checked for <offers@bulk.test>"), std::string::npos) << Out;
  // The body part has no file name, so stripping all attachments must leave it in place.
  EXPECT_NE(Out.find("text/plain None"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("setup.exe"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("notes.txt"), std::string::npos) << Out;
}

}  // namespace
}  // namespace filters_run_test

namespace filters_run_test {
namespace {

TEST_F(RunTest, CopyAndMoveToArchive) {
  // The archive path is global to the process, so it is saved here and put back at the end.
  const std::string SavedArchive = CommandUnit::FullArchivePath;
  CommandUnit::FullArchivePath = Root + "archive/";
  // Collects the stored messages. Through the error code a missing archive folder gives an empty
  // list and no exception.
  auto Archived = [&] {
    std::vector<std::string> R;
    std::error_code EC;
    for (auto It = fs::recursive_directory_iterator(Root + "archive", EC); !EC && It != fs::recursive_directory_iterator();
         It.increment(EC))
      if (It->is_regular_file() && It->path().extension() == ".imap") R.push_back(It->path().string());
    return R;
  };
  TContentFilterRules Set{Rule("archive")};
  Set[0].Action.CopyToArchive = true;
  RunSet(Set);
  ASSERT_EQ(Archived().size(), 1u);
  EXPECT_NE(Archived()[0].find("bulk.test/offers/"), std::string::npos) << Archived()[0];
  // The archived copy must be byte for byte the original message.
  EXPECT_EQ(ReadAll(Archived()[0]), ReadAll(Data("content/headers.eml")));
  EXPECT_TRUE(fs::exists(Message));

  Set[0].Action.CopyToArchive = false;
  Set[0].Action.MoveToArchive = true;
  RunSet(Set);
  // The second run adds a file of its own next to the first and does not overwrite it.
  EXPECT_EQ(Archived().size(), 2u);
  EXPECT_FALSE(fs::exists(Message)) << "moved: the archive copy was stored";
  CommandUnit::FullArchivePath = SavedArchive;
}

}  // namespace
}  // namespace filters_run_test
