// Static routes and external filters, delivered from a spooled message in a
// temporary server root: routed messages are read back from the mailboxes
// and the outgoing queue files; filter libraries are the test's own shared
// objects (smtp/tests/filterlib), filter URLs are answered by Python's
// http.server.
#include "smtp/SMTPUnitRoutes.h"

#include "core/HTTPUnit.h"
#include "platform/rtl/DynLib.h"
#include "filters/ContentFilterUnit.h"
#include "filters/FiltersUnit.h"
#include "smtp/SMTPUnitFilters.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "testsupport/Files.h"
#include "testsupport/PythonPeer.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using StructureUnit::MailServer;
using testsupport::ReadFileBytes;

/// The library path as a setting writes it: "x.dll" for our "x.so".
std::string AsDll(const std::string& So) { return So.substr(0, So.size() - 3) + ".dll"; }

// Gives each test a server root with its own outgoing queue and two ways to a route. Deliver sends
// a spooled message through the whole delivery driver, which finds the saved route by the
// recipient. RouteFor calls HandleStaticRoute directly with a record that need not be saved.
// Results are read from the mailboxes and the queue files, and Clear empties both between two
// steps of a test.
class RouteTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    MailServer.TempPath.Assign("temp\\");
    // Two tests look for log lines with LogsHold, so SMTP logging is set to debug for all of them.
    MailServer.Config.EventLog.SMTP = StructureUnit::ltDebug;
    // The path is a global that outlives the test, so TearDown puts it back before the base class
    // cleans up.
    SavedOutgoing = CommandUnit::OutgoingPath;
    CommandUnit::OutgoingPath = Root + "queue/out/";
    auto D = Domain();
    D.Administrator.UnknownUsersForward = StructureUnit::uutForward;
    // This address serves as a marker: when it turns up in the queue, the domain's rule for
    // unknown addresses was applied and not the route.
    D.Administrator.UnknownUsersForwardTo.Assign("lost@remote.test");
    WriteDomain("example.com", D);
  }
  void TearDown() override {
    CommandUnit::OutgoingPath = SavedOutgoing;
    DeliveryTest::TearDown();
  }
  // Without this the counts of one step would include messages of the step before. Removing a
  // folder that does not exist is no error, so it can run after a step that stored nothing.
  void Clear() {
    fs::remove_all(CommandUnit::OutgoingPath);
    for (const char* A : {"pop", "imap", "anna"}) fs::remove_all(Box(A) + "inbox");
    // Messages of pop are also removed one by one, wherever StoredFor finds them, since they need
    // not lie in the inbox folder removed above.
    for (const auto& F : StoredFor("pop")) fs::remove(F);
  }
  StructureUnit::TUserSetting Route(const std::string& Alias, StructureUnit::TStaticRouteActivity Activity,
                                    const std::string& Value) {
    auto R = accounts_test::MakeUser(Alias, "", StructureUnit::aaStaticRoute);
    R.Activity = Activity;
    R.ActivityValue.Assign(Value);
    // With rfAll the route takes every message. The filter tests overwrite this field.
    R.ExternalFilter = StructureUnit::rfAll;
    return R;
  }
  /// Delivers the spooled message to To through the delivery driver.
  bool Deliver(const std::string& To) {
    auto C = Spooled("<" + To + ">;", 1);
    // The name is copied first because the driver works on the record and the comparison below
    // needs the name as it was at the start.
    const std::string SpoolFile = C->FileName.Str();
    const bool R = FinishAll(*C, true, false, {}, true, true, false);
    // Checked only on failure: a message that was not delivered must still be in the spool, byte
    // for byte.
    if (!R) { EXPECT_EQ(ReadFileBytes(SpoolFile), ReadFileBytes(DeliveryData("message.eml"))) << To; }
    return R;
  }
  /// Runs HandleStaticRoute with FUser for Recipient on the spooled message.
  bool RouteFor(StructureUnit::TUserSetting& FUser, const std::string& Recipient) {
    auto C = Spooled("<" + Recipient + ">;", 1);
    const std::string SpoolFile = C->FileName.Str();
    const bool R = HandleStaticRoute(*C, FUser, Recipient);
    // Whether the route applied or not, the record must still point to the same file with the same
    // bytes, since the message may have other recipients to serve. ResetData therefore comes after
    // these checks.
    EXPECT_EQ(C->FileName.Str(), SpoolFile);
    EXPECT_EQ(ReadFileBytes(SpoolFile), ReadFileBytes(DeliveryData("message.eml")));
    ResetData(*C, true, true);
    return R;
  }
  std::string SavedOutgoing;
};

TEST_F(RouteTest, EachActivityOnLocalAndRemoteTargets) {
  Save("example.com", Route("tolocal", StructureUnit::sraForwardAddress, "imap@example.com"));
  Save("example.com", Route("toremote", StructureUnit::sraForwardAddress, "far@remote.test"));
  // The To field names pop@ and imap@: the local part comes from the
  // envelope recipient all the same.
  Save("example.com", Route("sales", StructureUnit::sraForwardDomain, "remote.test"));
  // Sends to another host but keeps the recipient. The host does not show in the recipient list,
  // so the test looks for it in the text of the queue file.
  Save("example.com", Route("relay", StructureUnit::sraForwardHost, "relay.remote.test"));
  auto Drop = Route("drop", StructureUnit::sraDelete, "");
  // The drop has no target of its own, so a message found with anna can only come from this field.
  Drop.SaveTo.Assign("anna@example.com");
  Save("example.com", Drop);

  EXPECT_TRUE(Deliver("tolocal@example.com"));
  // A target in a local domain goes straight to the mailbox and leaves the queue empty, while the
  // remote one below does the opposite.
  EXPECT_EQ(StoredFor("imap").size(), 1u);
  EXPECT_TRUE(QueuedRecipients().empty());
  Clear();
  EXPECT_TRUE(Deliver("toremote@example.com"));
  EXPECT_EQ(QueuedRecipients(), (std::vector<std::string>{"<far@remote.test>"}));
  Clear();
  EXPECT_TRUE(Deliver("sales@example.com"));
  EXPECT_EQ(QueuedRecipients(), (std::vector<std::string>{"<sales@remote.test>"}));
  Clear();
  std::string Queue;
  EXPECT_TRUE(Deliver("relay@example.com"));
  EXPECT_EQ(QueuedRecipients(&Queue).size(), 1u);
  EXPECT_NE(Queue.find("relay.remote.test"), std::string::npos) << Queue;
  Clear();
  EXPECT_TRUE(Deliver("drop@example.com"));
  EXPECT_TRUE(QueuedRecipients().empty());
  EXPECT_EQ(StoredFor("anna").size(), 1u) << "SaveTo gets its copy before the drop";
  EXPECT_TRUE(LogsHold("message dropped"));
}

TEST_F(RouteTest, ForwardDomainIntoALocalDomain) {
  WriteDomain("other.org", Domain());
  Save("other.org", Route("imap", StructureUnit::sraForwardDomain, "example.com"));
  EXPECT_TRUE(Deliver("imap@other.org"));
  EXPECT_EQ(StoredFor("imap").size(), 1u);
  EXPECT_TRUE(QueuedRecipients().empty());
}

TEST_F(RouteTest, DeliverToThisDomain) {
  auto Catch = Route("catch", StructureUnit::sraDeliverToThisDomain, "");
  EXPECT_TRUE(RouteFor(Catch, "pop@example.com"));
  EXPECT_EQ(StoredFor("pop").size(), 1u);
  EXPECT_TRUE(QueuedRecipients().empty());
  Clear();
  // With this flag the local mailbox still gets its message, and a second copy for the same
  // address goes to the queue.
  Catch.ExternalDomain = true;
  EXPECT_TRUE(RouteFor(Catch, "pop@example.com"));
  EXPECT_EQ(StoredFor("pop").size(), 1u);
  EXPECT_EQ(QueuedRecipients(), (std::vector<std::string>{"<pop@example.com>"}));
  Clear();
  Catch.ExternalDomain = false;
  // Disabled for receiving, unknown, or the route itself: the domain's rule
  // for unknown addresses (a forward here).
  auto Off = accounts_test::MakeUser("off");
  // The account exists, but may not receive, and is then handled like an unknown one.
  Off.AccountDisabled = StructureUnit::usDisabledReceive;
  Save("example.com", Off);
  EXPECT_TRUE(RouteFor(Catch, "off@example.com"));
  EXPECT_TRUE(StoredFor("off").empty());
  EXPECT_EQ(QueuedRecipients(), (std::vector<std::string>{"<lost@remote.test>"}));
  Clear();
  EXPECT_TRUE(RouteFor(Catch, "nobody@example.com"));
  EXPECT_EQ(QueuedRecipients(), (std::vector<std::string>{"<lost@remote.test>"}));
  Clear();
  Save("example.com", Catch);
  EXPECT_TRUE(Deliver("catch@example.com"));
  EXPECT_EQ(QueuedRecipients(), (std::vector<std::string>{"<lost@remote.test>"}));
}

TEST_F(RouteTest, FiltersDecideWhetherTheRouteApplies) {
  auto R = Route("f", StructureUnit::sraForwardAddress, "imap@example.com");
  R.ExternalFilter = StructureUnit::rfFilter;
  // No such file is written. A missing rule file and the empty one below both let the route apply.
  R.FilterFile.Assign("nofilter.xml");
  EXPECT_TRUE(RouteFor(R, "f@example.com")) << "no rule file routes every message";
  EXPECT_EQ(StoredFor("imap").size(), 1u);
  Clear();
  testsupport::WriteFileBytes(CommandUnit::ConfigPath + "empty.xml", "");
  R.FilterFile.Assign("empty.xml");
  EXPECT_TRUE(RouteFor(R, "f@example.com"));
  EXPECT_EQ(StoredFor("imap").size(), 1u);
  Clear();
  testsupport::WriteFileBytes(CommandUnit::ConfigPath + "rules.xml",
                              "<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE></FILTER></CONTENTFILTER>");
  R.FilterFile.Assign("rules.xml");
  // The file holds an active filter without any condition. That does not match, so the route
  // declines and nothing is stored.
  EXPECT_FALSE(RouteFor(R, "f@example.com"));
  EXPECT_TRUE(StoredFor("imap").empty());

  R.ExternalFilter = StructureUnit::rfExternal;
  // The setting names a .dll although the file on disk ends in .so. AsDll swaps the last three
  // characters, and the loading code has to find its way back.
  R.ExternalFilterFile.Assign(AsDll(ZANDREL_FILTERLIB_PROC1));
  // Both calling conventions must lead to the same procedure and the same answer.
  for (auto Type : {StructureUnit::eftStdCall, StructureUnit::eftCdecl}) {
    R.ExternalFilterType = Type;
    EXPECT_FALSE(RouteFor(R, "f@example.com")) << "the sender holds no \"catch\"";
    EXPECT_TRUE(StoredFor("imap").empty());
  }
  // Done by hand because RouteFor has no parameter for the sender. The test library matches on
  // "catch" in it, so the same route that declined above now applies.
  auto C = Spooled("<f@example.com>;", 1);
  C->From.Assign("<catch.me@other.org>");
  EXPECT_TRUE(HandleStaticRoute(*C, R, "f@example.com"));
  ResetData(*C, true, true);
  EXPECT_EQ(StoredFor("imap").size(), 1u);
}

/// A message record for the filter calls: the fixture message in a folder.
class FilterTest : public RouteTest {
 protected:
  std::unique_ptr<TSMTPConnection> Message(const std::string& From) {
    auto C = Spooled("<pop@example.com>;<imap@example.com>;", 2);
    C->From.Assign(From);
    return C;
  }
  // The test library writes what it was given into a file beside the message, which makes the
  // passed arguments visible here.
  std::string Seen(const TSMTPConnection& C) { return ReadFileBytes(C.FileName.Str() + ".seen"); }
};

TEST_F(FilterTest, LibraryProceduresBothWays) {
  // The rows with both procedures expect proc2, so the extended one is preferred when a library
  // offers it. Proc1 is the answer of a library without it.
  struct {
    const char* Library;
    const char* From;
    bool Verdict;
    const char* Proc;
  } Cases[] = {
      {ZANDREL_FILTERLIB_BOTH, "<catch@other.org>", true, "proc2\n"},
      {ZANDREL_FILTERLIB_BOTH, "<anna@other.org>", false, "proc2\n"},
      {ZANDREL_FILTERLIB_PROC1, "<catch@other.org>", true, "proc1\n"},
      {ZANDREL_FILTERLIB_PROC1, "<anna@other.org>", false, "proc1\n"},
  };
  for (const auto& T : Cases) {
    SCOPED_TRACE(std::string(T.Library) + " " + T.From);
    auto C = Message(T.From);
    rtl::TShortString<255> Name{};
    Name.Assign(AsDll(T.Library));
    // Starts as the opposite of what is expected, so a call that leaves the variable alone fails
    // the comparison.
    bool Verdict = !T.Verdict;
    EXPECT_TRUE(ExecuteDLL(*C, Name, false, Verdict));
    EXPECT_EQ(Verdict, T.Verdict);
    // Read before the two state checks below, which call the library again.
    const std::string S = Seen(*C);
    // A search backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(S.rfind(T.Proc, 0), 0u) << S;
    if (std::string(T.Proc) == "proc2\n") {
      EXPECT_NE(S.find("2=" + std::string(T.From) + "\n"), std::string::npos) << S;
      EXPECT_NE(S.find("3=<pop@example.com>;<imap@example.com>;\n"), std::string::npos) << S;
      EXPECT_NE(S.find("7=" + C->FileName.Str() + "\n"), std::string::npos) << S;
      EXPECT_NE(S.find("1=192.0.2.10\n"), std::string::npos) << S;
    } else {
      EXPECT_NE(S.find("to=<pop@example.com>;<imap@example.com>;\n"), std::string::npos) << S;
    }
    EXPECT_EQ(ContentFilterUnit::CheckExternalContentFilterState(*C, StructureUnit::eftStdCall, AsDll(T.Library)),
              T.Verdict);
    EXPECT_EQ(ContentFilterUnit::CheckExternalContentFilterState(*C, StructureUnit::eftCdecl, AsDll(T.Library)),
              T.Verdict);
    ResetData(*C, true, true);
  }
}

TEST_F(FilterTest, RecordFieldsAreCutAndScoresAdded) {
  // 1 + 300 + 11 = 312 characters, more than the 255 that the filter record passes on.
  const std::string Long = "<" + std::string(300, 'a') + "@other.org>";
  auto C = Message("<x@other.org>");
  C->From.Assign(Long);
  TExternalFilter F;
  FillExternalFilter(*C, F);
  // Compared with the sender as the connection holds it and not with Long, since the connection's
  // own field may have cut it already.
  EXPECT_EQ(std::string(F.szOriginalAddress), C->From.Str().substr(0, 255));
  EXPECT_EQ(std::string(F.szFileName), C->FileName.Str());
  rtl::TShortString<255> Name{};
  Name.Assign(AsDll(ZANDREL_FILTERLIB_PROC1));
  bool Verdict = true;
  EXPECT_TRUE(ExecuteDLL(*C, Name, true, Verdict));
  // Verdict went in as true, so the false was written by the call.
  EXPECT_FALSE(Verdict);
  EXPECT_NE(Seen(*C).find("from=" + C->From.Str().substr(0, 255) + "\n"), std::string::npos);
  ResetData(*C, true, true);

  // The extended procedure's score counts whatever it answers.
  auto S = Message("<score@other.org>");
  Name.Assign(AsDll(ZANDREL_FILTERLIB_BOTH));
  EXPECT_TRUE(ExecuteDLL(*S, Name, false, Verdict));
  EXPECT_FALSE(Verdict);
  // EXPECT_EQ binds its arguments to references, which a packed field does not allow, so the
  // values are copied first.
  const int32_t Hits = S->SpamHits, Other = S->OtherScore;  // fields of a packed record
  // The score of -20 reaches both sums although the verdict was false.
  EXPECT_EQ(Hits, -20);
  EXPECT_EQ(Other, -20);
  EXPECT_NE(S->GetGlobalSpamReason() & 16, 0);
  // The reply items of a catching procedure.
  rtl::TShortString<255> Reply{};
  TExternalFilter EF;
  // The sender has to be set before FillExternalFilter copies it into the record. The procedure
  // would otherwise still see the score address.
  S->From.Assign("<catch@other.org>");
  FillExternalFilter(*S, EF);
  rtl::HMODULE Lib = rtl::LoadLibrary(ZANDREL_FILTERLIB_BOTH);
  ASSERT_NE(Lib, nullptr);
  EXPECT_EQ(FiltersUnit::CallLusenProc2(rtl::GetProcAddress(Lib, "LusenFilterProc2"), EF, S.get(), Reply), 1);
  // Reply lies in the test's own storage, so it can be read after the library is gone.
  rtl::FreeLibrary(Lib);
  EXPECT_EQ(Reply.Str(), "550 5.7.1 caught by the test filter");
  ResetData(*S, true, true);

  // Nothing loads, or nothing to call: not called.
  auto M = Message("<catch@other.org>");
  // The first path does not exist. libz.so.1 does load, but exports no filter procedure.
  for (const std::string& L : {Root + "none.dll", std::string("libz.so.1"), std::string()}) {
    Name.Assign(L);
    // Set to true in each round to show that the verdict is cleared even when nothing could be
    // called.
    Verdict = true;
    EXPECT_FALSE(ExecuteDLL(*M, Name, false, Verdict)) << L;
    EXPECT_FALSE(Verdict) << L;
  }
  ResetData(*M, true, true);
}

TEST_F(FilterTest, URLsMatchOnlyOnA2xxAnswer) {
  const std::string Log = Root + "requests.log";
  testsupport::TPythonPeer Peer(std::string(TEST_DATA_DIR) + "/filter_url_peer.py", {Log});
  ASSERT_TRUE(Peer.Ok());
  const std::string Base = "http://" + Peer.Entry();
  const int32_t SavedTimeout = HTTPUnit::HTTPUnitTimeout;
  HTTPUnit::HTTPUnitTimeout = 2000;
  struct {
    std::string URL;
    bool Match;
  } Cases[] = {
      {Base + "/ok?f=%%from_email%%&s=%%subject%%", true},
      {Base + "/missing", false},
      {Base + "/fail", false},
      {"http://127.0.0.1:1/ok", false},
  };
  for (const auto& T : Cases) {
    auto C = Message("<anna@other.org>");
    // The last row goes to a loopback port where nothing is expected to listen, so a refused
    // connection counts as no match, just like an error answer.
    EXPECT_EQ(ExecuteURL(*C, T.URL, CommandUnit::ltSMTP, false), T.Match) << T.URL;
    ResetData(*C, true, true);
  }
  const std::string Requests = ReadFileBytes(Log);
  // The values of the message are encoded: the subject's blanks and umlaut
  // cannot end or extend the query.
  EXPECT_NE(Requests.find("/ok?f=anna.berg%40other.org&s=Quartalsbericht%20f%C3%BCr%20Mai\n"), std::string::npos)
      << Requests;
  // The host is the setting's: a variable there is not expanded.
  auto C = Message("<anna@other.org>");
  EXPECT_FALSE(ExecuteURL(*C, "http://%%from_email%%/ok", CommandUnit::ltSMTP, false));
  // A hang ends at the time-out, with its log line.
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ExecuteURL(*C, Base + "/hang", CommandUnit::ltSMTP, false));
  // The bound is wide on purpose: it tells an ended request from a hanging one without failing on
  // a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20));
  EXPECT_TRUE(LogsHold("Timeout during execution of url " + Base + "/hang"));
  // The same peer, reached through the general entry point that the library filters use too.
  EXPECT_TRUE(ContentFilterUnit::CheckExternalContentFilterState(*C, StructureUnit::eftURL, Base + "/ok"));
  ResetData(*C, true, true);
  HTTPUnit::HTTPUnitTimeout = SavedTimeout;
}

}  // namespace
}  // namespace smtp_test
