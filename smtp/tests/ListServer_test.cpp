// The list server: every command with an owner and a non-owner sender,
// confirmation round trips (by the requester, the address concerned and the
// owner), their expiry after 4 hours on the test's clock, guessed and
// foreign confirmations refused, and the reports and owner notices as
// Python's email package reads them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "platform/rtl/DateUtils.h"
#include "smtp/MailingListUnit.h"
#include "smtp/SMTPUnitListServer.h"
#include "smtp/SMTPUnitListServerReports.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "smtp/tests/SMTPTestFixture.h"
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

/// One report as Python's email package read it.
struct TReport {
  std::string Subject, FromHeader, Body, Type, Charset;
  std::vector<std::string> From, To;  // addresses
  std::vector<std::string> HeaderNames;
  // Starts at -1 so that a report for which the script printed no defects row fails the check for
  // 0 in Reports instead of passing as clean.
  int Defects = -1;
};

// Runs the script once over the whole batch with its output sent to Out, then folds the rows into
// reports. A "file" row opens a new report and the rows after it fill that one, so the result has
// as many entries as there were "file" rows; Reports compares that number with the number of
// files. A failed script run is recorded as a test failure, but the reading goes on.
std::vector<TReport> ReadWithPython(const std::vector<std::string>& Files, const std::string& Out) {
  std::string Cmd = testsupport::SystemPython() + " '" + std::string(TEST_DATA_DIR) + "/listserver/read_reports.py'";
  for (const std::string& F : Files) Cmd += " '" + F + "'";
  Cmd += " > '" + Out + "'";
  EXPECT_EQ(std::system(Cmd.c_str()), 0) << Cmd;
  std::vector<TReport> R;
  for (const auto& F : ReadReading(Out)) {
    if (F[0] == "file") R.emplace_back();
    // Rows ahead of the first "file" row have no report to belong to, and back() on an empty
    // vector would be undefined.
    if (R.empty()) continue;
    TReport& T = R.back();
    if (F[0] == "header" && F.size() == 3) {
      // Each header name is kept, repeats included, so a test can look for a header that should
      // not be there. For Subject and From the last occurrence wins.
      T.HeaderNames.push_back(F[1]);
      if (F[1] == "Subject") T.Subject = F[2];
      if (F[1] == "From") T.FromHeader = F[2];
    }
    // An address row not marked "from" lands in To. The address itself is the fourth field.
    if (F[0] == "address" && F.size() == 4) (F[1] == "from" ? T.From : T.To).push_back(F[3]);
    if (F[0] == "defects") T.Defects = std::stoi(F[1]);
    if (F[0] == "type" && F.size() == 3) {
      T.Type = F[1];
      T.Charset = F[2];
    }
    if (F[0] == "body" && F.size() == 2) T.Body = F[1];
  }
  return R;
}

// Exact, case-sensitive match of a whole element, not a substring search.
bool Has(const std::vector<std::string>& V, const std::string& S) {
  return std::find(V.begin(), V.end(), S) != V.end();
}

// Sets up example.com with one list server, "lists", and three lists behind it: "team" with an
// owner and a member file, "quiet" with a file but no owner, and "all", whose members are the
// accounts of the domain. Tests work in a cycle: Configure alters a stored account, Send hands in
// one message, and Reports or One empties a mailbox so that the next step starts from nothing.
class ListServerTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    MailServer.TempPath.Assign("temp\\");
    MailServer.Name.Assign("mail.example.com");
    Lists = Root + "lists/";
    fs::create_directories(Lists);
    WriteFileBytes(Lists + "served.txt", "team@example.com\r\nquiet@example.com\r\n");
    TUserSetting S = accounts_test::MakeUser("lists", "", StructureUnit::aaListServer);
    S.ListServer = true;
    S.Name.Assign("Example Lists");
    S.OwnerAddress.Assign("owner@example.com");
    S.MailingListFile.Assign(Lists + "served.txt");
    // All five rights for non-owners start out granted. A test that wants refusals has to take
    // them away through Configure.
    S.JoinR = S.LeaveR = S.ListsR = S.WhichR = S.ReviewR = true;
    // With lsEmpty the reports go out with the null envelope sender "<>", as the checks on
    // ListSender further down show.
    S.ListSender = StructureUnit::lsEmpty;
    Save("example.com", S);
    TUserSetting T = accounts_test::MakeUser("team", "", StructureUnit::aaMailingList);
    T.Name.Assign("Team");
    T.OwnerAddress.Assign("owner@example.com");
    // The path is set but the file is not created here. Members() therefore gives "(none)" until a
    // join is carried out or a test writes the file itself.
    T.MailingListFile.Assign(Lists + "team.txt");
    Save("example.com", T);
    TUserSetting Q = accounts_test::MakeUser("quiet", "", StructureUnit::aaMailingList);
    Q.Name.Assign("Quiet");
    Q.MailingListFile.Assign(Lists + "quiet.txt");
    Save("example.com", Q);
    TUserSetting A = accounts_test::MakeUser("all", "", StructureUnit::aaMailingList);
    A.Name.Assign("Everybody");
    // This list has no member file. Its members are the accounts of the domain, which is why
    // "which" names Everybody for Anna although she never joined it.
    A.SendAllLists = StructureUnit::alDomain;
    Save("example.com", A);
    // The final content of the served file, with all three lists. The "lists" report is expected
    // to name them in exactly this order.
    WriteFileBytes(Lists + "served.txt", "team@example.com\r\nquiet@example.com\r\nall@example.com\r\n");
  }

  /// Changes the stored list-server account.
  template <class F>
  void Configure(const std::string& Alias, F Change) {
    // Loads the account, lets Change edit the copy and writes it back under its index. Nothing is
    // cached in the fixture, so the next Send, which loads "lists" afresh, sees the change. Alias
    // can be any account of example.com; the tests use it for "lists" and "team". A failed ASSERT
    // leaves this helper only, and the calling test runs on with the old settings.
    TUserSetting U;
    ASSERT_TRUE(AccountUnit::GetLocalAccount(Alias + "@example.com", U, true));
    Change(U);
    int32_t Index = AccountUnit::GetAccountIndex("example.com", Alias);
    ASSERT_GE(Index, 0);
    ASSERT_TRUE(AccountUnit::SaveAccount("example.com", U, Index, "test"));
  }

  /// Delivers one request to the list server.
  void Send(const std::string& From, const std::string& Subject, const std::string& Body,
            const std::string& ReplyTo = "") {
    // Serial goes into both the file name and the Message-ID, so no two requests of one test share
    // either of them.
    const std::string Name = Spool + "request" + std::to_string(++Serial) + ".tmp";
    WriteFileBytes(Name, "From: " + From + "\r\n" + (ReplyTo.empty() ? "" : "Reply-To: " + ReplyTo + "\r\n") +
                             "To: lists@example.com\r\nSubject: " + Subject + "\r\nMessage-ID: <req" +
                             std::to_string(Serial) +
                             "@other.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
                             Body);
    // Puts together by hand the state of a session whose message data has been received, so
    // HandleListServer can be called directly without an SMTP dialogue.
    auto C = NewSMTPConnection();
    C->State = stDataDone;
    C->FileName.Assign(Name);
    // The envelope sender is derived from the From text and not from ReplyTo. Tests can thus point
    // the answers elsewhere while the identity of the sender stays the same.
    C->From.Assign(MimeUnit::ValidateEmail(From));
    C->Recipient = "<lists@example.com>;";
    C->Recipients = 1;
    TUserSetting U;
    // Loaded again for each request, so settings changed by Configure between two sends take
    // effect.
    ASSERT_TRUE(AccountUnit::GetLocalAccount("lists@example.com", U, true));
    EXPECT_TRUE(HandleListServer(*C, U, "<lists@example.com>"));
    ResetData(*C, true, true);
    // A file that is already gone is no error for fs::remove, so this works whether or not
    // ResetData has deleted it.
    fs::remove(Name);
  }

  /// The reports that arrived in the mailbox of Alias, read by Python and
  /// taken out of the mailbox.
  std::vector<TReport> Reports(const std::string& Alias) {
    std::vector<std::string> Files;
    // Box(Alias) ends in a separator, as Box("anna") + "filter.dat" relies on. parent_path()
    // strips just that separator, which makes the result comparable with the parent_path() of a
    // file lying directly in the mailbox. A .tmp file deeper down is left out, while .imap files
    // count at any depth.
    const fs::path Folder = fs::path(Box(Alias)).parent_path();
    for (const auto& F : FilesBelow(Box(Alias)))
      if (F.ends_with(".imap") || (F.ends_with(".tmp") && fs::path(F).parent_path() == Folder)) Files.push_back(F);
    // Without files there is nothing to read, and the script is not started with an empty argument
    // list.
    if (Files.empty()) return {};
    std::vector<TReport> R = ReadWithPython(Files, Root + "reading.txt");
    EXPECT_EQ(R.size(), Files.size());
    // Rules that hold for any report, whatever the command: no parse defects, the fixed subject
    // prefix, the list server as From and a plain text type. As they are checked here, the tests
    // need to look only at what is special to their case.
    for (const TReport& T : R) {
      EXPECT_EQ(T.Defects, 0) << T.Subject;
      EXPECT_EQ(T.Subject.rfind("List server report: ", 0), 0u) << T.Subject;
      EXPECT_EQ(T.FromHeader, "Example Lists <lists@example.com>");
      EXPECT_EQ(T.Type, "text/plain");
    }
    // Emptying the mailbox is what lets One insist on exactly one report per step. A report that a
    // test leaves unread is counted in the next call for the same alias.
    for (const auto& F : Files) fs::remove(F);
    return R;
  }
  /// The one report of Alias (fails unless exactly one came).
  TReport One(const std::string& Alias) {
    // With no report an empty TReport comes back, so the caller's checks on its text fail in the
    // normal way instead of reading past an empty vector. Called for its effect alone, it asserts
    // that one report came and clears it away.
    auto R = Reports(Alias);
    EXPECT_EQ(R.size(), 1u) << Alias;
    return R.empty() ? TReport{} : R[0];
  }
  // The raw bytes, line ends and rights fields included. "(none)" means that there is no file, ""
  // that the file exists but is empty, as after the last member has left.
  std::string Members() { return fs::exists(Lists + "team.txt") ? ReadFileBytes(Lists + "team.txt") : "(none)"; }
  // The pending requests lie beside the served-lists file, under its name with a suffix. This path
  // holds only while the list server has such a file set.
  std::string ConfirmFile() { return Lists + "served.txt.confirm.dat"; }
  // Takes the id out of the square brackets in a subject: exactly 32 lower-case hex digits.
  // Anything else gives an empty string, which the tests catch by asserting a length of 32 before
  // they use it.
  static std::string IdOf(const std::string& Subject) {
    std::smatch M;
    return std::regex_search(Subject, M, std::regex("\\[([0-9a-f]{32})\\]")) ? M[1].str() : std::string();
  }

  std::string Lists;
  int Serial = 0;
  const std::string Anna = "Anna Berg <anna@example.com>";
  // The same address as the OwnerAddress of both "lists" and "team"; that match is what makes this
  // sender an owner.
  const std::string Owner = "List Owner <owner@example.com>";
};

TEST_F(ListServerTest, EveryCommandWithOwnerAndNonOwnerSenders) {
  struct {
    const char* Who;      // "anna" (non-owner) or "owner"
    const char* Line;
    // Matched as a part of the subject, so a row may give just the telling piece of it.
    const char* Subject;  // of the report the sender gets
    // An empty string is not the same as nullptr: it demands an existing file without members, as
    // after Anna's unsubscribe.
    const char* Members;  // team.txt afterwards, or nullptr when unchanged
  } Steps[] = {
      {"anna", "join team", "User Anna Berg <anna@example.com> has been successfully subscribed to the mailing list: "
                            "team@example.com", "Anna Berg <anna@example.com>\r\n"},
      {"anna", "SUBSCRIBE team@example.com", "User Anna Berg <anna@example.com> is already subscribed", nullptr},
      {"anna", "join nosuch", "No such mailing list: nosuch@example.com", nullptr},
      {"anna", "join pop", "No such mailing list: pop@example.com", nullptr},
      {"anna", "digest   team", "User Anna Berg <anna@example.com> has been successfully changed to DIGEST in the the "
                                "mailing list: team@example.com", "Anna Berg <anna@example.com>;7\r\n"},
      {"anna", "vacation team", "changed to VACATION", "Anna Berg <anna@example.com>;6\r\n"},
      {"anna", "novacation team", "changed to NOVACATION", "Anna Berg <anna@example.com>;7\r\n"},
      {"anna", "normal team", "changed to NORMAL", "Anna Berg <anna@example.com>;\r\n"},
      {"anna", "which", "List server report: Anna Berg <anna@example.com>", nullptr},
      {"anna", "lists", "List server report: LISTS", nullptr},
      {"anna", "review team", "List server report: team@example.com", nullptr},
      {"anna", "review all", "You do not have the sufficient rights to perform the command: REVIEW", nullptr},
      {"owner", "review all", "List server report: all@example.com", nullptr},
      {"anna", "help", "List server report: HELP", nullptr},
      {"anna", "frobnicate team", "Unknown list server command: frobnicate team", nullptr},
      {"anna", "join team, , , 2", "You do not have the sufficient rights to perform the command: JOIN", nullptr},
      {"anna", "join team, , , , f=1", "You do not have the sufficient rights to perform the command: JOIN", nullptr},
      {"anna", "join team, a;4@example.com", "List server command error: team, a;4@example.com", nullptr},
      {"owner", "join team, imap@example.com, Ivan;3 Map", "List server command error:", nullptr},
      {"owner", "join team, imap@example.com, Ivan Map, 2, f=1",
       "User Ivan Map <imap@example.com> has been successfully subscribed",
       "Anna Berg <anna@example.com>;\r\nIvan Map <imap@example.com>;2;f=1\r\n"},
      {"owner", "leave team, imap@example.com", "User <imap@example.com> has been successfully unsubscribed",
       "Anna Berg <anna@example.com>;\r\n"},
      {"owner", "leave team, imap@example.com", "User <imap@example.com> was not found in the mailing list", nullptr},
      {"anna", "unsubscribe team", "User Anna Berg <anna@example.com> has been successfully unsubscribed", ""},
      {"anna", "leave team", "User Anna Berg <anna@example.com> was not found", nullptr},
  };
  for (const auto& S : Steps) {
    // Taken before the request is sent, so a row with nullptr proves that the file kept its bytes,
    // not merely its members.
    const std::string Before = Members();
    Send(std::string(S.Who) == "anna" ? Anna : Owner, "commands", std::string(S.Line) + "\r\n");
    // Who doubles as the alias of the mailbox in which the answer is expected.
    const TReport R = One(S.Who);
    EXPECT_NE(R.Subject.find(S.Subject), std::string::npos) << S.Line << "\n  got: " << R.Subject;
    EXPECT_EQ(Members(), S.Members ? std::string(S.Members) : Before) << S.Line;
    // An owner acting for imap@example.com: that address hears of it too.
    const std::string Line = S.Line;
    if (std::string(S.Who) == "owner" && Line.find("imap@") != std::string::npos && Line.find(';') == std::string::npos) {
      EXPECT_EQ(One("imap").Subject, R.Subject) << Line;
    }
    // Anna sends the same line and is refused, so the listing is checked for the owner alone.
    if (Line == "review all" && std::string(S.Who) == "owner") {
      EXPECT_NE(R.Body.find("Test User <anna@example.com>"), std::string::npos) << R.Body;
      EXPECT_EQ(R.Body.find("team@example.com>"), std::string::npos) << "lists are not members";
    }
    if (Line == "help") {
      // rfind with position 0 tests for a prefix: the match can start nowhere but at the first
      // character.
      EXPECT_EQ(R.Body.rfind("List server commands:\n\nJOIN or SUBSCRIBE", 0), 0u) << R.Body;
      EXPECT_NE(R.Body.find("help [password]\n"), std::string::npos);
    }
    if (Line == "lists") {
      EXPECT_EQ(R.Body, "All public mailing lists served by this list server: \"Example Lists\" <lists@example.com>\n\n"
                        "team@example.com\nquiet@example.com\nall@example.com\n");
    }
    if (Line == "which") {
      // "quiet" is served too but missing here, since Anna is not one of its members.
      EXPECT_EQ(R.Body,
                "List of all subscribed mailing lists for: Anna Berg <anna@example.com>\n\nTeam <team@example.com>\n"
                "Everybody <all@example.com>\n");  // a domain list: every account of example.com
    }
    if (Line == "review team") {
      EXPECT_EQ(R.Body, "All members of the mailing list: team@example.com\n\nAnna Berg <anna@example.com>\n\n"
                        "Members total: 1\n");
    }
  }
  EXPECT_TRUE(Reports("imap").empty());

  // Rights the list server gives non-owners only; the owner keeps them.
  Configure("lists", [](TUserSetting& U) { U.JoinR = U.LeaveR = U.ListsR = U.WhichR = U.ReviewR = false; });
  for (const char* Line : {"join team", "leave team", "lists", "which", "review team", "digest team"}) {
    Send(Anna, "x", std::string(Line) + "\r\n");
    EXPECT_NE(One("anna").Subject.find("You do not have the sufficient rights to perform the command: "),
              std::string::npos) << Line;
  }
  Send(Owner, "x", "join team\r\nlists\r\n");
  EXPECT_EQ(Reports("owner").size(), 2u);
  // The owner is the sole member: Anna had left before, and her "join team" in the loop above was
  // refused without touching the file.
  EXPECT_EQ(Members(), "List Owner <owner@example.com>\r\n");
}

TEST_F(ListServerTest, BodyLinesReplyToAndSubjectCommands) {
  // Three commands and a blank line: four reports, to the Reply-To address;
  // the owner test looks at From only.
  Send(Anna, "commands", "lists\r\nhelp\r\n\r\nwhich\r\n", "Ivan <imap@example.com>");
  EXPECT_TRUE(Reports("anna").empty());
  auto R = Reports("imap");
  ASSERT_EQ(R.size(), 4u);
  EXPECT_EQ(R[0].To, std::vector<std::string>{"imap@example.com"});
  // This request and the next are mirror images. From names the owner and Reply-To another
  // address, and the command is allowed; then From names Anna and Reply-To the owner, and it is
  // refused. The answer goes to the Reply-To address both times.
  Send(Owner, "x", "review all\r\n", "Ivan <imap@example.com>");
  EXPECT_NE(One("imap").Subject.find("List server report: all@example.com"), std::string::npos);
  Send(Anna, "x", "review all\r\n", "List Owner <owner@example.com>");
  EXPECT_NE(One("owner").Subject.find("sufficient rights"), std::string::npos);

  // The subject as the one command; a CR in an echoed line never starts a
  // header of the report.
  Configure("lists", [](TUserSetting& U) { U.ListSubject = true; });
  // The blanks around the command are dropped. One report in all shows that the body line was not
  // run as a second command.
  Send(Anna, "  join team  ", "this body is not read\r\n");
  EXPECT_NE(One("anna").Subject.find("successfully subscribed"), std::string::npos);
  // The encoded word decodes to "frob", CR, LF, "X-Injected: yes". In the report's subject the CR
  // and the LF have each become a blank, hence the two blanks expected below.
  Send(Anna, "=?utf-8?q?frob=0D=0AX-Injected:_yes?=", "");
  const TReport Echo = One("anna");
  EXPECT_FALSE(Has(Echo.HeaderNames, "X-Injected"));
  EXPECT_NE(Echo.Subject.find("frob  X-Injected: yes"), std::string::npos) << Echo.Subject;
}

TEST_F(ListServerTest, ConfirmationRoundTripsAndExpiry) {
  // All times in this test are set by hand, so the 4 hours pass without waiting.
  TTestClock Clock(rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(8, 0, 0, 0));
  // With 1 the person asking has to confirm. Further down the value 2 hands that to the owner.
  Configure("lists", [](TUserSetting& U) { U.DigestConfirmed = 1; });
  Send(Anna, "x", "join team\r\n");
  const TReport Ask = One("anna");
  const std::string Id = IdOf(Ask.Subject);
  ASSERT_EQ(Id.size(), 32u) << Ask.Subject;
  EXPECT_NE(Ask.Subject.find("has been added for the confirmation to the mailing list: team@example.com"),
            std::string::npos);
  EXPECT_NE(Ask.Body.find("Please reply to this message"), std::string::npos);
  EXPECT_EQ(Members(), "(none)");
  // Kept to compare with the file after the refused replies: they must leave the pending request
  // byte for byte as it was.
  const std::string Pending = ReadFileBytes(ConfirmFile());
  EXPECT_EQ(Pending.find("request"), std::string::npos) << "the id is not the spool name";

  // A guessed id, the spool name, and the right id from another sender.
  Send(Anna, "Re: [request1]", "bogus\r\n");
  Send(Anna, "Re: [0123456789abcdef0123456789abcdef]", "bogus\r\n");
  EXPECT_EQ(Reports("anna").size(), 2u);  // processed as (empty) commands
  // The id is right but the sender is not, so the message is no confirmation. It is handled as an
  // ordinary request, and its body line comes back as an unknown command.
  Send("Pop <pop@example.com>", "Re: " + Ask.Subject, "bogus\r\n");
  EXPECT_NE(One("pop").Subject.find("Unknown list server command"), std::string::npos);
  EXPECT_EQ(Members(), "(none)");
  EXPECT_EQ(ReadFileBytes(ConfirmFile()), Pending);

  // The requester's reply within the 4 hours: joined; the file goes with
  // its last request.
  Clock.Set(rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(11, 59, 0, 0));
  Send(Anna, "Re: " + Ask.Subject, "ignored\r\n");
  EXPECT_NE(One("anna").Subject.find("successfully subscribed"), std::string::npos);
  EXPECT_EQ(Members(), "Anna Berg <anna@example.com>\r\n");
  EXPECT_FALSE(fs::exists(ConfirmFile()));
  Send(Anna, "Re: " + Ask.Subject, "bogus\r\n");  // used once only
  EXPECT_NE(One("anna").Subject.find("Unknown list server command"), std::string::npos);

  // Expiry: 4 hours and a minute later the request is gone.
  Send(Anna, "x", "leave team\r\n");
  const std::string LeaveId = IdOf(One("anna").Subject);
  ASSERT_EQ(LeaveId.size(), 32u);
  // The leave was requested at 11:59, so its 4 hours ended at 15:59 and 16:00 is one minute too
  // late.
  Clock.Set(rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(16, 0, 0, 0));
  Send(Anna, "Re: [" + LeaveId + "]", "bogus\r\n");
  EXPECT_NE(One("anna").Subject.find("Unknown list server command"), std::string::npos);
  // The failed attempt has also cleared out the expired line, and with no request left the file
  // itself is deleted.
  EXPECT_FALSE(fs::exists(ConfirmFile()));
  EXPECT_EQ(Members(), "Anna Berg <anna@example.com>\r\n");

  // Owner approval: the owner gets the request and confirms it.
  Configure("lists", [](TUserSetting& U) { U.DigestConfirmed = 2; });
  Send("Pop <pop@example.com>", "x", "join team\r\n");
  EXPECT_TRUE(Reports("pop").empty());
  const std::string OwnerId = IdOf(One("owner").Subject);
  ASSERT_EQ(OwnerId.size(), 32u);
  // An empty body will do, since the command comes from the stored request. The clock still stands
  // at 16:00, so this new request is fresh.
  Send(Owner, "Re: [" + OwnerId + "]", "");
  // The result goes to the address that joined, which had heard nothing until now.
  EXPECT_NE(One("pop").Subject.find("successfully subscribed"), std::string::npos);
  EXPECT_EQ(Members(), "Anna Berg <anna@example.com>\r\nPop <pop@example.com>\r\n");
}

// DigestConfirmed is not set here: a change that a non-owner asks for on behalf of another address
// waits for a confirmation even so.
TEST_F(ListServerTest, AThirdAddressConfirmsForItself) {
  TTestClock Clock(rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(8, 0, 0, 0));
  // Join for someone else: only that address hears of it, and only its
  // reply counts.
  Send(Anna, "x", "join team, imap@example.com\r\n");
  EXPECT_TRUE(Reports("anna").empty());
  const TReport Ask = One("imap");
  const std::string Id = IdOf(Ask.Subject);
  ASSERT_EQ(Id.size(), 32u);
  EXPECT_EQ(Ask.To, std::vector<std::string>{"imap@example.com"});
  EXPECT_EQ(Members(), "(none)");
  // Anna made the request, yet her reply with the right id does not count, because the request
  // belongs to the address it concerns.
  Send(Anna, "Re: " + Ask.Subject, "bogus\r\n");
  EXPECT_NE(One("anna").Subject.find("Unknown"), std::string::npos);
  Send("Ivan <imap@example.com>", "Re: " + Ask.Subject, "");
  // The request gave no name, so the member is stored and reported as the bare address in angle
  // brackets, although the reply's From says Ivan.
  EXPECT_NE(One("imap").Subject.find("User <imap@example.com> has been successfully subscribed"), std::string::npos);
  EXPECT_EQ(Members(), "<imap@example.com>\r\n");

  // Leave for someone else the same way.
  Send(Anna, "x", "leave team, imap@example.com\r\n");
  EXPECT_TRUE(Reports("anna").empty());
  const std::string LeaveId = IdOf(One("imap").Subject);
  ASSERT_EQ(LeaveId.size(), 32u);
  EXPECT_EQ(Members(), "<imap@example.com>\r\n");
  Send("Ivan <imap@example.com>", "Re: [" + LeaveId + "]", "");
  EXPECT_NE(One("imap").Subject.find("successfully unsubscribed"), std::string::npos);
  EXPECT_EQ(Members(), "");

  // A request that cannot be stored is reported as failed, never as added.
  fs::create_directories(ConfirmFile());
  Send(Anna, "x", "join team, imap@example.com\r\n");
  const TReport Failed = One("anna");
  EXPECT_NE(Failed.Subject.find("could not be stored"), std::string::npos) << Failed.Subject;
  // Without a stored request there is nothing to confirm, so the other address must not be asked.
  EXPECT_TRUE(Reports("imap").empty());
  EXPECT_EQ(Members(), "");
}

TEST_F(ListServerTest, WithoutServedListsFileRequestsWaitInTheListServersFolder) {
  TTestClock Clock(rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(8, 0, 0, 0));
  Configure("lists", [](TUserSetting& U) {
    // With no served-lists file there is no path to hang the suffix on, so the requests are kept
    // in a file in the list server's own mailbox folder.
    U.MailingListFile.Assign("");
    U.DigestConfirmed = 1;
  });
  Send(Anna, "x", "join team\r\n");
  const std::string Id = IdOf(One("anna").Subject);
  ASSERT_EQ(Id.size(), 32u);
  const std::string Pending = MailingListUnit::GetListMailboxPath("example.com", "lists") + "listserver.confirm.dat";
  EXPECT_NE(ReadFileBytes(Pending).find(Id), std::string::npos);
  Send(Anna, "Re: [" + Id + "]", "");
  EXPECT_NE(One("anna").Subject.find("successfully subscribed"), std::string::npos);
  EXPECT_EQ(Members(), "Anna Berg <anna@example.com>\r\n");
  EXPECT_FALSE(fs::exists(Pending));
}

// With Moderated set, the word after the command is the password. Confirming takes just the id, so
// the stored command has to work without the password, and the file must not contain it.
TEST_F(ListServerTest, ModeratedPasswordsNeverReachTheConfirmationFile) {
  TTestClock Clock(rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(8, 0, 0, 0));
  Configure("lists", [](TUserSetting& U) {
    U.Moderated = true;
    U.ModeratedPassword.Assign("S3cret");
    U.DigestConfirmed = 1;
  });
  // One password differs in case alone and the other is missing. Both get the same answer.
  Send(Anna, "x", "join s3cret team\r\njoin\r\n");
  auto Wrong = Reports("anna");
  ASSERT_EQ(Wrong.size(), 2u);
  // Compared in full, which shows that the report does not repeat the password that was tried.
  for (const auto& R : Wrong) EXPECT_EQ(R.Subject, "List server report: Incorrect password");
  Send(Anna, "x", "join S3cret team\r\n");
  const std::string Id = IdOf(One("anna").Subject);
  ASSERT_EQ(Id.size(), 32u);
  // The file is read while the request is still pending; after the confirmation it would be gone.
  EXPECT_EQ(ReadFileBytes(ConfirmFile()).find("S3cret"), std::string::npos);
  Send(Anna, "Re: [" + Id + "]", "");
  EXPECT_NE(One("anna").Subject.find("successfully subscribed"), std::string::npos);
  EXPECT_EQ(Members(), "Anna Berg <anna@example.com>\r\n");
}

TEST_F(ListServerTest, BlackAndWhiteListsOfTheSendersOwnAccount) {
  TTestClock Clock(rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(8, 0, 0, 0));
  const std::string AnnaRules = Box("anna") + "filter.dat", ImapRules = Box("imap") + "filter.dat";
  // A non-owner's change waits for a reply from the account: From names
  // it, a Reply-To elsewhere changes nothing of that.
  Send(Anna, "x", "bl spam@bad.example\r\n", "Ivan <imap@example.com>");
  EXPECT_TRUE(Reports("imap").empty());
  const std::string Id = IdOf(One("anna").Subject);
  ASSERT_EQ(Id.size(), 32u);
  EXPECT_FALSE(fs::exists(AnnaRules));
  Send(Anna, "Re: [" + Id + "]", "");
  // Compared in full: the rules named are those of the From address, not of the Reply-To address.
  EXPECT_EQ(One("anna").Subject,
            "List server report: Rules for anna@example.com were successfully updated with email: spam@bad.example");
  // The new file begins with an empty line and then holds the item. The prefix is 0: for the black
  // list and, as the owner's case below shows, 1: for the white list.
  EXPECT_EQ(ReadFileBytes(AnnaRules), "\r\n0:spam@bad.example\r\n");
  EXPECT_FALSE(fs::exists(ImapRules));

  // Another account, patterns and separators: refused.
  struct {
    const char* Line;
    const char* Subject;
  } Refused[] = {
      {"wl friend@x.example, imap@example.com", "sufficient rights to perform the command: WL"},
      {"wl *@x.example", "List server command error: *@x.example"},
      {"bl a;b@x.example", "List server command error"},
      {"bl 1:evil@x.example", "List server command error"},
  };
  for (const auto& T : Refused) {
    Send(Anna, "x", std::string(T.Line) + "\r\n");
    EXPECT_NE(One("anna").Subject.find(T.Subject), std::string::npos) << T.Line;
  }
  EXPECT_FALSE(fs::exists(ImapRules));

  // An owner edits any account at once; "remove" takes every standard item
  // of exactly that text and keeps the rest.
  WriteFileBytes(ImapRules, "# rules\r\n0:spam@bad.example\r\n0:SPAM@bad.example\r\n1:bad.example\r\n");
  Send(Owner, "x", "wl bad.example, imap@example.com\r\nbl spam@bad.example, imap@example.com, remove\r\n");
  EXPECT_EQ(Reports("owner").size(), 2u);
  EXPECT_EQ(ReadFileBytes(ImapRules), "# rules\r\n0:SPAM@bad.example\r\n1:bad.example\r\n");

  // Forbidden for non-owners by the list server.
  Configure("lists", [](TUserSetting& U) { U.Personalized = 2 | 4 | 8; });
  for (const char* Line : {"bl x@y.example", "whitelist x@y.example", "vacation team"}) {
    Send(Anna, "x", std::string(Line) + "\r\n");
    EXPECT_NE(One("anna").Subject.find("sufficient rights"), std::string::npos) << Line;
  }
}

TEST_F(ListServerTest, ReportsOwnerNoticesAndSuppression) {
  // With both bits set the owner is told of the join as well as of the leave.
  Configure("team", [](TUserSetting& U) { U.ListNotify = 1 | 2; });
  // The second line starts with a dot to test the dot doubling of SMTP: the reader must get it
  // back with a single dot.
  WriteFileBytes(Lists + "welcome.txt", "Welcome to the team.\r\n.hidden line\r\n");
  Configure("team", [&](TUserSetting& U) { U.SubListFile.Assign(Lists + "welcome.txt"); });
  Send(Anna, "x", "join team\r\n");
  const TReport Joined = One("anna");
  EXPECT_EQ(Joined.Body,
            "User Anna Berg <anna@example.com> has been successfully subscribed to the mailing list: "
            "team@example.com\n\nWelcome to the team.\n.hidden line\n");  // sent as "..hidden line"
  const TReport Notice = One("owner");
  // The owner gets the report with the same subject, and its To header names the member as well as
  // the owner.
  EXPECT_EQ(Notice.Subject, Joined.Subject);
  EXPECT_TRUE(Has(Notice.To, "anna@example.com"));
  EXPECT_TRUE(Has(Notice.To, "owner@example.com"));
  Send(Anna, "x", "leave team\r\n");
  EXPECT_NE(One("owner").Subject.find("successfully unsubscribed"), std::string::npos);
  // The welcome text belongs to the join alone.
  EXPECT_EQ(One("anna").Body.find("Welcome"), std::string::npos);

  // Suppressed reports: results go unreported, listings still come.
  Configure("lists", [](TUserSetting& U) { U.MaxList = true; });
  // Six commands but four reports: the join and the unknown "frob" stay silent, while help, lists,
  // which and review answer. The join is still carried out, as the member file shows.
  Send(Anna, "x", "join team\r\nfrob\r\nhelp\r\nlists\r\nwhich\r\nreview team\r\n");
  EXPECT_EQ(Reports("anna").size(), 4u);
  EXPECT_EQ(Members(), "Anna Berg <anna@example.com>\r\n");

  // Envelope sender and a fixed From.
  TListServerRequest R;
  TUserSetting S{};
  auto C = NewSMTPConnection();
  C->From.Assign("<anna@example.com>");
  R.Message = C.get();
  R.ListServer = &S;
  S.OwnerAddress.Assign("boss@example.com;other@example.com");
  S.ListSender = StructureUnit::lsEmpty;
  EXPECT_EQ(ListSender(R), "<>");
  S.ListSender = StructureUnit::lsSender;
  EXPECT_EQ(ListSender(R), "<anna@example.com>");
  S.ListSender = StructureUnit::lsOwner;
  // Of several owners separated by semicolons the first becomes the envelope sender.
  EXPECT_EQ(ListSender(R), "<boss@example.com>");
}

TEST_F(ListServerTest, ALongSenderNameIsCutOnACharacterBoundary) {
  // A decoded From of more than 255 bytes is cut, but never inside a
  // character: the reports' recipients stay valid UTF-8.
  // (The "ö" at bytes 254 and 255: the limit falls inside it, or, one
  // byte later, after it.)
  const std::string Name = "J" + std::string(253, 'o') + "\xC3\xB6" + std::string(50, 'x');
  const std::string File = Root + "long-from.eml";
  for (const std::string& Pad : {std::string(), std::string(1, 'y')}) {
    WriteFileBytes(File, "From: " + MimeUnit::EncodeHeader(Pad + Name + " <jo@example.com>", "utf-8") +
                             "\r\nSubject: x\r\n\r\nhelp\r\n");
    auto C = NewSMTPConnection();
    C->FileName.Assign(File);
    C->From.Assign("<jo@example.com>");
    TUserSetting S{};
    TListServerRequest R;
    R.Message = C.get();
    R.ListServer = &S;
    GetDefaultData(R);
    // Together these two bounds allow 254 or 255 bytes: within the limit, and giving up no more
    // than the one byte of a split character.
    EXPECT_LE(R.FRealFrom.size(), 255u);
    EXPECT_GE(R.FRealFrom.size(), 254u);
    EXPECT_TRUE(StringUnit::IsValidUTF8(R.FRealFrom)) << Pad.size();
    // The cut must come off the end; the beginning of the name is unchanged.
    EXPECT_EQ(R.FRealFrom.substr(0, 128), (Pad + Name).substr(0, 128));
  }
}

TEST_F(ListServerTest, MemberFilesRules) {
  // Members counted with empty lines; the limit refuses the next one.
  WriteFileBytes(Lists + "team.txt", "a@example.com\r\n\r\nb@example.com\r\n");
  // Two addresses and an empty line make three, so a limit of 3 is already reached and Anna's join
  // is refused. The review below prints the empty line and counts it in its total.
  Configure("team", [](TUserSetting& U) { U.MaxMembers = 3; });
  Send(Anna, "x", "join team\r\nreview team\r\n");
  auto R = Reports("anna");
  ASSERT_EQ(R.size(), 2u);
  EXPECT_NE(R[0].Subject.find("Max number of members exceeded."), std::string::npos) << R[0].Subject;
  EXPECT_EQ(R[1].Body, "All members of the mailing list: team@example.com\n\na@example.com\n\nb@example.com\n\n"
                       "Members total: 3\n");
  // Two lines of one address: a mode change rewrites both, fields kept.
  WriteFileBytes(Lists + "team.txt", "<anna@example.com>;4;f=1\r\nx@example.com\r\nANNA@example.com\r\n");
  Send(Anna, "x", "normal team\r\n");
  One("anna");
  EXPECT_EQ(Members(), "<anna@example.com>;0;f=1\r\nx@example.com\r\nANNA@example.com;\r\n");
  Send(Anna, "x", "which\r\n");
  EXPECT_NE(One("anna").Body.find("Team <team@example.com>"), std::string::npos);
  Send(Anna, "x", "leave team\r\n");
  One("anna");
  // The leave removes both of her lines, not just the first match.
  EXPECT_EQ(Members(), "x@example.com\r\n");
  // Rewriting the member file must leave no temporary file behind in the folder.
  for (const auto& F : FilesBelow(Lists)) EXPECT_EQ(F.find(".tmp"), std::string::npos) << F;
  // Join-digest stores rights 4 only.
  Send(Anna, "x", "join-digest team\r\nwhich\r\n");
  R = Reports("anna");
  ASSERT_EQ(R.size(), 2u);
  // Rights 4, where the digest command on an ordinary member gave 7. The join fits because one
  // member is left under the limit of 3.
  EXPECT_EQ(Members(), "x@example.com\r\nAnna Berg <anna@example.com>;4\r\n");
  EXPECT_EQ(R[1].Body.find("Team <"), std::string::npos) << "digest members are not named";
}

// These functions are tested without the fixture, on plain strings and with the time passed in.
TEST(ListServerParsing, CommandLinesAndConfirmationLines) {
  // The command is turned to upper case and runs of blanks shrink to one. With Moderated set the
  // next word becomes the password and leaves the arguments: "Join pw team" gives "pw" and "team".
  // For "lists pw" the word is kept as the argument too.
  struct {
    const char* Line;
    bool Moderated;
    const char* Command;
    const char* Password;
    const char* Arguments;
  } Lines[] = {
      {"join   team,  x@y", false, "JOIN", "", "team, x@y"},
      {"Join pw team", true, "JOIN", "pw", "team"},
      {"lists pw", true, "LISTS", "pw", "pw"},
      {"help", true, "HELP", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& T : Lines) {
    const TCommandLine C = SplitCommandLine(T.Line, T.Moderated);
    EXPECT_EQ(C.Command, T.Command) << T.Line;
    EXPECT_EQ(C.Password, T.Password) << T.Line;
    EXPECT_EQ(C.Arguments, T.Arguments) << T.Line;
  }
  const auto Args = CommandArguments(" team , a@b ,, 3");
  // The text has four parts, yet five come back: missing ones are filled with empty strings, so
  // code can read all five places of a line such as "join team, address, name, 2, f=1" by index.
  EXPECT_EQ(Args, (std::vector<std::string>{"team", "a@b", "", "3", ""}));
  // The second parameter set to true lets a bare domain such as bad.example pass; with false an @
  // is required. The refused forms include the semicolon and the colon, which separate fields in
  // the member and rule files.
  for (const char* Good : {"a@b.example", "o'neil+x@mail.example", "bad.example"})
    EXPECT_TRUE(IsPlainAddress(Good, true)) << Good;
  for (const char* Bad : {"*@x", "a b@x", "a;b@x", "a@", "@x", "a@x..y", "1:a@x", "a@[1.2.3.4]", "a\r@x"})
    EXPECT_FALSE(IsPlainAddress(Bad, true)) << Bad;
  EXPECT_FALSE(IsPlainAddress("bad.example", false));

  // The scan runs from the last line; expired lines go, unreadable ones
  // stay; a line is taken only for its own address or an owner.
  const double Now = rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(12, 0, 0, 0);
  const auto Stamp = [](double T) { return std::to_string(static_cast<uint32_t>(rtl::DateTimeToFileDate(T))); };
  // Times are fractions of a day: 1/24 is an hour, 1/6 is 4 hours and 1/1440 a minute. Fresh is
  // thus one hour old, and Old is one minute past its 4 hours.
  const std::string Fresh = Stamp(Now - 1.0 / 24), Old = Stamp(Now - 1.0 / 6 - 1.0 / 1440);
  // A line holds the address, the list, the time stamp, the id and the command with its blanks
  // written as %20. The id aaaaaaaa1 is the beginning of aaaaaaaa11, so a subject with the longer
  // one contains both. For the owner the scan from the end meets c@x's line first and yields "join
  // m"; for a@x that line has the wrong address, and the first line yields "join l".
  const std::string Text = "a@x;l@x;" + Fresh + ";aaaaaaaa11;join%20l\r\n" + "broken line\r\n" + "c@x;l@x;" + Fresh +
                           ";aaaaaaaa1;join%20m\r\n" + "b@x;l@x;" + Old + ";bbbbbbbb22;leave%20l\r\n";
  struct {
    const char* Subject;
    const char* Sender;
    bool Owner;
    bool Taken;
    const char* Line;
  } Cases[] = {
      {"Re: [aaaaaaaa11]", "c@x", false, true, "join m"},  // the later line wins
      {"Re: [aaaaaaaa11]", "a@x", false, true, "join l"},
      {"Re: [aaaaaaaa11]", "z@x", false, false, ""},
      {"Re: [aaaaaaaa11]", "z@x", true, true, "join m"},
      {"Re: [bbbbbbbb22]", "b@x", false, false, ""},  // expired
  };
  for (const auto& T : Cases) {
    // A fresh copy for each case, because TakeConfirmation removes lines from the text it is
    // given.
    std::string Content = Text;
    TConfirmItem Item;
    bool Taken = false;
    // The return value is true in these cases whether or not something was taken; Taken tells
    // that.
    EXPECT_TRUE(TakeConfirmation(Content, T.Subject, T.Sender, T.Owner, Now, Item, Taken));
    EXPECT_EQ(Taken, T.Taken) << T.Subject << " " << T.Sender;
    EXPECT_EQ(Item.CommandLine, T.Line);
    // The expired line goes in each case, even when the subject names another id.
    EXPECT_EQ(Content.find("bbbbbbbb22"), std::string::npos);
    EXPECT_NE(Content.find("broken line\r\n"), std::string::npos);
  }
  std::vector<std::string> V{"a", "b", "c", "d"};
  // The last item moves into the gap, so the order is not kept: removing "b" from a, b, c, d gives
  // a, d, c. In a scan running from the end, the item moved in has already been looked at.
  RemoveCurrentItem(V, 1);
  EXPECT_EQ(V, (std::vector<std::string>{"a", "d", "c"}));
  // 32 characters, the length IdOf looks for between the brackets.
  EXPECT_EQ(NewConfirmId().size(), 32u);
  EXPECT_NE(NewConfirmId(), NewConfirmId());
}

}  // namespace
}  // namespace smtp_test
