// Online meetings: meeting items and their texts, the conference file, the
// start notifier, the API's meeting calls on an event, the meeting check,
// conference server requests and the desktop-sharing client. The VoIP
// service is a pipe service in a thread of the test; the conference server
// and the meeting planner are a local HTTPS server of the test
// (groupware/tests/meeting_test_server.py) with a certificate of the test
// CA; the conference server's SRV record comes from a dnsmasq of the test.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "Components/Lib/Base64.h"
#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CorePending.h"
#include "core/DNSQueryUnit.h"
#include "core/HTTPUnit.h"
#include "core/PipeUnit.h"
#include "core/SSLOther.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "core/tests/DnsTestServers.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWPending.h"
#include "groupware/MeetingAPI.h"
#include "groupware/Mikogo.h"
#include "groupware/tests/gwapi_fixture.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "testsupport/TLSTestPeer.h"
#include "testsupport/PipeTestService.h"

using namespace MeetingAPI;
using Mikogo::TMikogo;
using StructureUnit::MailServer;

namespace {

constexpr char kJane[] = "jane@example.com";
constexpr char kBob[] = "bob@example.com";
// Kept in plain text because the tests look for it in request bodies, paths and logs. The settings
// take it Base64-encoded.
constexpr char kPartnerPass[] = "partner-s3cret";
// User and password in the form of HTTP Basic authentication. The server is given the encoded form
// as the credential it accepts.
constexpr char kCredentialPlain[] = "planner-user:planner-pw";

// A missing file reads as an empty string. Binary mode lets the tests compare the conference file
// byte by byte.
std::string ReadAll(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Picks one value out of a "name=value&..." text and decodes it, so "Review%20II" compares as
// "Review II".
std::string Param(const std::string& Params, const char* Name) { return MimeUnit::GetURIValueString(Name, Params); }

/// The VoIP service on its pipe, in a thread of the test.
struct TTestVoIPService : testsupport::TPipeTestService {
  TTestVoIPService() : TPipeTestService(ServicesFuncUnit::stIM) {}
};

/// The local HTTPS service (conference server and meeting planner) and a
/// dnsmasq with the conference server's SRV record, for the whole suite.
class TMeetingPeers {
 public:
  // Builds certificate and server step by step. The first step that fails stores its reason in Why
  // and returns, which leaves Port at 0. Port is thus the sign that everything works.
  TMeetingPeers() {
    if (!testsupport::HaveOpenSSLTool()) {
      Why = "openssl is not installed";
      return;
    }
    Certs = std::make_unique<testsupport::TTestCerts>();
    if (!Certs->Ok()) {
      Why = "test certificates could not be made";
      return;
    }
    // A server certificate of the test CA that also names the conference
    // server's domain reached through its SRV record.
    const std::string Dir = Certs->Scratch("");
    const std::string Q = " >/dev/null 2>&1";
    // The commands are joined by "&&", so one exit code covers them all. The names cover the three
    // ways the server is reached: localhost in the base address, meet.zt.test through DNS, and the
    // loopback address.
    const std::string Make =
        "cd " + Dir + " && printf 'subjectAltName=DNS:localhost,DNS:meet.zt.test,IP:127.0.0.1\\n' > m.ext" +
        " && openssl req -newkey rsa:2048 -nodes -keyout m.key -out m.csr -subj /CN=localhost" + Q +
        " && openssl x509 -req -in m.csr -CA " + Certs->File("ca.pem") + " -CAkey " + Certs->File("ca.key") +
        " -CAcreateserial -CAserial m.srl -out m.pem -days 30 -extfile m.ext" + Q;
    if (std::system(Make.c_str()) != 0) {
      Why = "the server certificate could not be made";
      return;
    }
    Server = std::make_unique<testsupport::TPeerProcess>();
    // The arguments are the certificate, its key and the encoded credential that the planner part
    // accepts. The first output line carries the port, so waiting for a line end also waits until
    // it is known.
    if (!Server->Start({"python3", std::string(ZANDREL_SOURCE_ROOT) + "/groupware/tests/meeting_test_server.py",
                        Dir + "m.pem", Dir + "m.key", Base64::Base64Encode(kCredentialPlain)}) ||
        !Server->WaitForOutput("\n", 15000)) {
      Why = "the meeting test server did not start: " + Server->Output();
      return;
    }
    const size_t P = Server->Output().find("port=");
    if (P != std::string::npos) Port = std::stoi(Server->Output().substr(P + 5));
    if (Port == 0) Why = "no port from the meeting test server";
  }
  std::string Base() const { return "https://localhost:" + std::to_string(Port); }
  std::string HostPort() const { return "localhost:" + std::to_string(Port); }
  /// The requests the service got, one line each: path TAB auth TAB body.
  std::vector<std::string> Log() const {
    // The log request must not show up in the log itself, because the tests compare line counts
    // taken before and after an action.
    std::string S;
    HTTPUnit::DownloadURLContent(Base() + "/log", false, "", S);
    std::vector<std::string> Lines;
    std::istringstream In(S);
    for (std::string L; std::getline(In, L);) Lines.push_back(L);
    return Lines;
  }
  // Sets what the service answers for one desktop session. The request text is the word POST, a
  // line end and then the form fields.
  void SetStatus(const std::string& Key, int Status) const {
    std::string S;
    HTTPUnit::DownloadURLContent(Base() + "/status", false,
                                 "POST\nkey=" + Key + "&status=" + std::to_string(Status), S);
  }

  std::unique_ptr<testsupport::TTestCerts> Certs;
  std::unique_ptr<testsupport::TPeerProcess> Server;
  int Port = 0;
  // The reason why the peers are not usable; empty while they work.
  std::string Why;
};

class MeetingTest : public gwapitest::GWAPITest {
 protected:
  static void SetUpTestSuite() {
    // A proxy from the environment would come between the client and the local HTTPS server.
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    // Shared by the whole suite, so certificates are made and the server started only once. Log
    // lines therefore add up across tests, and the tests compare with an earlier count instead of
    // a fixed one.
    Peers = new TMeetingPeers();
  }
  static void TearDownTestSuite() {
    delete Peers;
    Peers = nullptr;
  }
  // The settings changed here are process-wide, so TearDown has to reset them. The base fixture
  // comes first here and last in TearDown, so its environment is there the whole time.
  void SetUp() override {
    GWAPITest::SetUp();
    MailServer.MeetingActive = true;
    MailServer.WebMailURL.Assign("https://mail.example.com/webmail");
    MailServer.MeetingSIP.Assign("meeting@example.com");
    MailServer.MeetingNumber.Assign("+1 555 0100");
    // The log tests search the conferencing log for single lines, so it runs at debug level.
    MailServer.MeetingLogging = StructureUnit::ltDebug;
    Voip = std::make_unique<TTestVoIPService>();
    ASSERT_TRUE(Voip->Ready());
    // By default nobody is in a meeting, which makes a started one look emptied unless a test sets
    // another reply.
    Voip->SetReply("SIPMetingParticipants", "0");
    // Without peers the planner settings stay empty, and the tests that need only the VoIP service
    // still run.
    if (Peers && Peers->Port) {
      // The server's certificate is signed by the test CA, which no system store knows.
      SSLOther::SSLCAFileName = Peers->Certs->File("ca.pem");
      Mikogo::SetMikogoSettings({Peers->Base(), "Zandrel", Base64::Base64Encode(kPartnerPass),
                                 Base64::Base64Encode(kCredentialPlain)});
    }
  }
  void TearDown() override {
    Mikogo::SetMikogoSettings({});
    SSLOther::SSLCAFileName.clear();
    Voip.reset();
    MailServer.MeetingActive = false;
    MailServer.WebMailURL.Assign("");
    MailServer.MeetingSIP.Assign("");
    MailServer.MeetingNumber.Assign("");
    GWAPITest::TearDown();
  }
  void NeedPeers() {
    if (!Peers || !Peers->Port) GTEST_SKIP() << (Peers ? Peers->Why : "no peers");
  }
  static std::string ConfFile() { return CommandUnit::ConfigPath + "conferences.xml"; }
  // Reads the meeting from the conference file each time, so checks through it see what was stored
  // and not the object in memory. Returns null when the id is not found.
  static std::unique_ptr<TMeetingItem> Get(const std::string& ID) {
    std::unique_ptr<TMeetingItem> Item;
    if (!TMeetingRequest::ConferenceXML(ID, xaGet, &Item, nullptr)) return nullptr;
    return Item;
  }
  /// A new meeting of jane's, stored in the conference file.
  static std::unique_ptr<TMikogo> Stored(const std::string& Summary = "Review") {
    // CreateMeeting has to come before the file call because it gives the item the ID under which
    // it is stored. Desktop "0" is the state without a desktop session, from which a change to "1"
    // reserves one.
    auto Item = std::make_unique<TMikogo>();
    int32_t Err = 0;
    Item->Type_ = "conference";
    Item->Organizer = kJane;
    Item->Summary = Summary;
    Item->Desktop = "0";
    Item->CreateMeeting(kJane, Err);
    if (!TMeetingRequest::ConferenceXML(Item->ID, xaAdd, nullptr, Item.get())) return nullptr;
    return Item;
  }
  std::vector<std::string> MeetingLog() { return accounts_test::LogLines(Root, "conferencing"); }

  static inline TMeetingPeers* Peers = nullptr;
  std::unique_ptr<TTestVoIPService> Voip;
};

// ---- Items and their texts ------------------------------------------------------------------

TEST_F(MeetingTest, MeetingIdsAndSplitting) {
  // IDs are drawn anew each time, so several are checked. The first digit is never 0, which keeps
  // nine digits when the ID is turned into a number and back.
  for (int I = 0; I < 50; ++I) {
    const std::string ID = TMeetingItem::NewMeetingID();
    ASSERT_EQ(ID.size(), 9u) << ID;
    EXPECT_NE(ID[0], '0') << ID;
    EXPECT_EQ(ID.find_first_not_of("0123456789"), std::string::npos) << ID;
    // The ninth digit is a check digit: the CRC32 of the first eight digits, modulo 10.
    EXPECT_EQ(ID[8] - '0', static_cast<int>(CRC32Unit::CRC32(ID.substr(0, 8)) % 10)) << ID;
  }
  EXPECT_NE(TMeetingItem::NewMeetingID(), TMeetingItem::NewMeetingID());
  // The split is at the first "@", so "1@a@b" leaves "a@b" as the domain. The host of the webmail
  // address counts as the own domain in any letter case and comes back empty. An empty domain thus
  // means a meeting of this server.
  struct {
    const char *In, *ID, *FQDN;
  } Cases[] = {{"123456789@mail.example.com", "123456789", ""},
               {"123456789@MAIL.example.com", "123456789", ""},
               {"123456789@other.example.net", "123456789", "other.example.net"},
               {"123456789", "123456789", ""},
               {"1@a@b", "1", "a@b"}};
  for (const auto& C : Cases) {
    // FQDN starts as "x" to show that it is emptied for an ID without a foreign domain.
    std::string ID = C.In, FQDN = "x";
    TMeetingItem::SplitId(ID, FQDN);
    EXPECT_EQ(ID, C.ID) << C.In;
    EXPECT_EQ(FQDN, C.FQDN) << C.In;
  }
  // The comparison is exact, spelling included.
  EXPECT_EQ(MeetingErrorDesc(101), "missing account");
  EXPECT_EQ(MeetingErrorDesc(123), "Error in quering List of meetings");
  EXPECT_EQ(MeetingErrorDesc(126), "only supersuser can do this operation");
  EXPECT_EQ(MeetingErrorDesc(136), "Could not start desktop session");
  // Numbers without a text give an empty string, inside the range as well as on both sides of it.
  EXPECT_EQ(MeetingErrorDesc(124), "");
  EXPECT_EQ(MeetingErrorDesc(137), "");
  EXPECT_EQ(MeetingErrorDesc(100), "");
}

TEST_F(MeetingTest, TextsParameterFormAndSessionRecord) {
  TMikogo M;
  M.ID = "123456789";
  M.Type_ = "conference";
  M.Organizer = "Jane <jane@example.com>";
  M.Summary = "Plan & review";
  M.Started = true;
  M.StartTime = 1700000000;
  EXPECT_EQ(M.GetMeetingURL(), "https://mail.example.com/webmail/?meeting=123456789");
  EXPECT_EQ(M.GetMeetingSip(), "meeting*123456789@example.com");
  MailServer.WebMailURL.Assign("");
  // With no base address only the query part is left, without a leading slash.
  EXPECT_EQ(M.GetMeetingURL(), "?meeting=123456789");
  MailServer.WebMailURL.Assign("https://mail.example.com/webmail");
  const std::string Short = M.ExportAsParams(kJane, true);
  // The id carries the host of the webmail address, and the organizer is reduced from "Jane <...>"
  // to the bare address. Fields without a value keep their names, and the text ends in "&" so that
  // more parameters can follow.
  EXPECT_EQ(Short,
            "type=conference&id=123456789%40mail.example.com&eventid=&last-mod=&created=&dtstart=&dtend="
            "&createdby=&organizer=jane%40example.com&summary=Plan%20%26%20review&started=1&starttime=1700000000"
            "&desktop=&");
  const std::string Full = M.ExportAsParams(kJane, false);
  // The full form starts with exactly the short form and adds the rest behind it.
  EXPECT_EQ(Full.rfind(Short, 0), 0u);
  EXPECT_EQ(Param(Full, "information_url"), M.GetMeetingURL());
  EXPECT_EQ(Param(Full, "information_pstn"), "+1 555 0100");
  EXPECT_NE(Full.find("&appletcode=&appletparams=&"), std::string::npos) << "no desktop session yet";
  SessionUnit::TSession S;
  M.FillSession(S);
  EXPECT_EQ(S.Protocol, ServicesFuncUnit::stMeeting);
  // The largest nine-digit ID is 999999999, which fits into an unsigned 32-bit number.
  EXPECT_EQ(S.ID, 123456789u);
  EXPECT_EQ(S.SessionHandle, 123456789u);
  EXPECT_EQ(S.IP.Str(), "Plan & review");
  EXPECT_EQ(S.Value.Str(), "Jane <jane@example.com>");
  M.Summary = std::string(40, 's');
  M.FillSession(S);
  // The session record's field has a fixed size, so 40 characters are cut to 31.
  EXPECT_EQ(S.IP.Str().size(), 31u);
  // Organizer test: organizer or creator, in any letter case.
  M.Organizer = "JANE@example.com";
  // Emptied so that the two checks below rest on the organizer alone.
  M.CreatedBy = "";
  EXPECT_TRUE(M.IsOrganizer(kJane));
  EXPECT_FALSE(M.IsOrganizer(kBob));
  M.CreatedBy = kBob;
  EXPECT_TRUE(M.IsOrganizer(kBob));
  EXPECT_FALSE(M.IsOrganizer(""));
  // The organizer read back is an address that reads back as itself, also
  // from a text whose final dot uncovers blanks or another dot.
  for (const char* Written : {"jane@example.com", " Jane <jane@example.com> ", "jane@example.com...",
                              "jane@example.com \t. .", "<jane@example.com.> ."}) {
    XMLUnit::TXMLObject Event;
    Event.AddChild("type", "conference");
    Event.AddChild("organizer", Written);
    const auto Read = TMeetingItem::ImportFromXml(Event, true);
    ASSERT_TRUE(Read) << Written;
    EXPECT_EQ(Read->Organizer, "jane@example.com") << Written;
    // The export wraps the meeting in an outer element, so the "event" child is what goes back
    // into the import. A second import must not change the address any further.
    const auto Out = Read->ExportAsXml({});
    const XMLUnit::TXMLObject* Again = Out->Child("event");
    ASSERT_NE(Again, nullptr);
    EXPECT_EQ(TMeetingItem::ImportFromXml(*Again, true)->Organizer, "jane@example.com") << Written;
  }
  // The user id of the planner.
  EXPECT_EQ(Mikogo::CreateUserID("jane@example.com"), "jane");
  const std::string Odd = Mikogo::CreateUserID("o'neil@example.com");
  // A character outside the allowed set becomes "_", and a suffix of ten characters is added. A
  // plain name such as "jane" stays without one.
  EXPECT_EQ(Odd.rfind("o_neil_", 0), 0u) << Odd;
  EXPECT_EQ(Odd.size(), std::string("o_neil_").size() + 10);
  EXPECT_EQ(Odd.find('\''), std::string::npos);
}

// ---- The conference file ---------------------------------------------------------------------

TEST_F(MeetingTest, ConferenceFileRoundTrip) {
  // The summary holds angle brackets, an ampersand and quotes, so it comes back unchanged only if
  // writing and reading escape alike.
  auto A = Stored("Plan <b> & \"review\"");
  ASSERT_TRUE(A);
  A->SessionKey = "K77";
  A->Topic = "Topic";
  A->DTStart = "20261218T100000";
  ASSERT_TRUE(TMeetingRequest::ConferenceXML(A->ID, xaUpdate, nullptr, A.get()));
  auto B = Stored("Second");
  ASSERT_TRUE(B);
  // Two additions and one update are three writes, and each tells the VoIP service to load the
  // file again.
  EXPECT_GE(Voip->CountOf("SIPMetingReloadConfig"), 3u);

  auto Back = Get(A->ID);
  ASSERT_TRUE(Back);
  // The reader has to create the derived type, or SessionKey and Topic would be lost on the next
  // update.
  auto* M = dynamic_cast<TMikogo*>(Back.get());
  ASSERT_NE(M, nullptr);
  EXPECT_EQ(M->Summary, A->Summary);
  EXPECT_EQ(M->CreatedBy, kJane);
  EXPECT_EQ(M->Organizer, kJane);
  EXPECT_EQ(M->Created, A->Created);
  EXPECT_EQ(M->DTStart, "20261218T100000");
  EXPECT_EQ(M->SessionKey, "K77");
  EXPECT_EQ(M->Topic, "Topic");
  EXPECT_FALSE(M->Started);

  // Each change moves the file time on by 4 seconds, also within a second.
  const int32_t T1 = FileUnit::FileAgeUTF8(ConfFile(), true);
  B->Started = true;
  ASSERT_TRUE(TMeetingRequest::ConferenceXML(B->ID, xaUpdate, nullptr, B.get()));
  const int32_t T2 = FileUnit::FileAgeUTF8(ConfFile(), true);
  // Both file ages are turned into day numbers first, so the difference times 86400 is in seconds.
  // The half second of tolerance takes up rounding.
  double D1 = 0, D2 = 0;
  ASSERT_TRUE(rtl::FileDateToDateTime(T1, D1));
  ASSERT_TRUE(rtl::FileDateToDateTime(T2, D2));
  EXPECT_NEAR((D2 - D1) * 86400.0, 4.0, 0.5);
  int32_t Count = 0;
  // A is stored but not started, so only B counts.
  ASSERT_TRUE(TMeetingRequest::StartedConferenceCount(Count));
  EXPECT_EQ(Count, 1);

  // An unknown id: nothing read, nothing written.
  const std::string Before = ReadAll(ConfFile());
  std::unique_ptr<TMeetingItem> None;
  EXPECT_FALSE(TMeetingRequest::ConferenceXML("999999999", xaGet, &None, nullptr));
  EXPECT_FALSE(TMeetingRequest::ConferenceXML("999999999", xaUpdate, nullptr, A.get()));
  EXPECT_FALSE(TMeetingRequest::ConferenceXML("999999999", xaDelete, nullptr, nullptr));
  EXPECT_FALSE(None);
  EXPECT_EQ(ReadAll(ConfFile()), Before);
  // The same content with a newer file time would still be a rewrite, so the time is checked as
  // well.
  EXPECT_EQ(FileUnit::FileAgeUTF8(ConfFile(), true), T2);

  ASSERT_TRUE(TMeetingRequest::ConferenceXML(A->ID, xaDelete, nullptr, nullptr));
  std::vector<std::unique_ptr<TMeetingItem>> List;
  std::map<std::string, int32_t> Counts;
  // Each reply line is "id&count". The line "&5" has no id and is dropped, while an id that is not
  // in the file is kept, even with count 0.
  Voip->SetReply("SIPAllMetingsParticipants", B->ID + "&3\r\n&5\r\n777777777&0\r\n");
  ASSERT_TRUE(TMeetingRequest::ConferenceList(List, false, &Counts));
  // A was deleted just before, which leaves B alone in the list.
  ASSERT_EQ(List.size(), 1u);
  // What XML text cannot carry is blanked once and then kept as it is.
  B->Summary = "Plan\x0e" "B";
  ASSERT_TRUE(TMeetingRequest::ConferenceXML(B->ID, xaUpdate, nullptr, B.get()));
  auto Blanked = Get(B->ID);
  EXPECT_EQ(Blanked->Summary, "Plan B");
  ASSERT_TRUE(TMeetingRequest::ConferenceXML(B->ID, xaUpdate, nullptr, Blanked.get()));
  EXPECT_EQ(Get(B->ID)->Summary, "Plan B");
  EXPECT_EQ(List[0]->ID, B->ID);
  EXPECT_EQ(Counts, (std::map<std::string, int32_t>{{B->ID, 3}, {"777777777", 0}}));
}

TEST_F(MeetingTest, DamagedConferenceFileIsLeftAlone) {
  // One complete event is followed by nesting deeper than the parser's limit. The read must fail
  // and hand out no part of it, so the document below ends up without children.
  std::string Damaged = "<xml><event><id>1</id></event>";
  for (int I = 0; I < XMLUnit::XMLMaxDepth + 5; ++I) Damaged += "<a>";
  std::ofstream(ConfFile(), std::ios::binary) << "not a conference file";
  TMikogo Item;
  int32_t Err = 0;
  Item.CreateMeeting(kJane, Err);
  // Adding would mean rewriting the file, so a file that cannot be understood blocks the change
  // and keeps its bytes.
  EXPECT_FALSE(TMeetingRequest::ConferenceXML(Item.ID, xaAdd, nullptr, &Item));
  EXPECT_EQ(ReadAll(ConfFile()), "not a conference file");
  std::vector<std::unique_ptr<TMeetingItem>> List;
  // Listing such a file is not an error: it succeeds with an empty list, unlike the addition
  // above.
  EXPECT_TRUE(TMeetingRequest::ConferenceList(List, false, nullptr));
  EXPECT_TRUE(List.empty());
  // An empty file is an empty document; a missing one too.
  std::ofstream(ConfFile(), std::ios::binary) << "  \r\n";
  EXPECT_TRUE(TMeetingRequest::ConferenceXML(Item.ID, xaAdd, nullptr, &Item));
  EXPECT_TRUE(Get(Item.ID));
  XMLUnit::TXMLObject Doc;
  EXPECT_FALSE(TMeetingRequest::ReadConferenceDocument(Damaged, Doc));
  EXPECT_TRUE(Doc.Children.empty());
  // An id that looks like a path condition matches nothing.
  EXPECT_FALSE(Get(Item.ID + "\"]|/event[id=\""));
}

// ---- Start notifier ------------------------------------------------------------------------

TEST(MeetingStartNotifier, WaitersShareOneEvent) {
  // Waiters for the same id get the same event object and a reference count. StartWaiting raises
  // the count, StopWaiting lowers it, and the entry goes away at zero. The pointers may be used
  // only until the matching StopWaiting.
  TStartNotifier N;
  TNotifierEvent* A = N.StartWaiting("1");
  TNotifierEvent* B = N.StartWaiting("1");
  EXPECT_EQ(A, B);
  EXPECT_EQ(A->RefCount, 2);
  EXPECT_NE(N.StartWaiting("2"), A);
  EXPECT_EQ(N.Count(), 2u);
  // It does not matter whether the thread waits before or after SetStatus: the event stays set, so
  // a late waiter returns at once. The ten seconds only limit a failing test.
  std::thread Waiter([&] { EXPECT_TRUE(B->WaitFor(10000)); });
  N.SetStatus("1", true);
  Waiter.join();
  EXPECT_TRUE(A->IsSet());
  N.SetStatus("3", true);  // nobody waits: nothing happens
  N.StopWaiting("1");
  // One of two references is gone, so the entry for "1" must still be there.
  EXPECT_EQ(N.Count(), 2u);
  N.StopWaiting("1");
  EXPECT_EQ(N.Count(), 1u);
  N.StopWaiting("2");
  // One call more than was started finds no entry and does nothing.
  N.StopWaiting("2");
  EXPECT_EQ(N.Count(), 0u);
}

// ---- The API's meeting calls and the meeting check --------------------------------------------

TEST_F(MeetingTest, MeetingOfAnEventCreatedStartedStoppedAndDeleted) {
  const std::string SID = SessionFor(kJane);
  ASSERT_FALSE(SID.empty());
  const std::string GID = GWAPIUnit::OpenGroup(SID, "", "", 0);
  const std::string FID = GWAPIUnit::OpenFolder(GID, "@@DEFAULT@@#E", false);
  ASSERT_FALSE(FID.empty());
  const std::string EventID = GWAPIUnit::AddEventInfo(FID, "EvnTitle=Review&EvnOrganizer=jane%40example.com", "",
                                                      "", "");
  ASSERT_FALSE(EventID.empty());

  // Attach: the answer describes the new meeting.
  const std::string Answer = GWAPIUnit::AddMeetingInfo(
      SID, "type=conference&organizer=jane%40example.com&summary=Review&eventid=" + EventID, "");
  ASSERT_FALSE(Answer.empty()) << GWAPIUnit::LastMeetingError();
  // Callers see the ID with the server's domain, while the conference file uses the bare number.
  // SplitId separates them for the file checks further down.
  const std::string FullID = Param(Answer, "id");
  std::string ID = FullID, Domain;
  TMeetingItem::SplitId(ID, Domain);
  EXPECT_EQ(FullID, ID + "@mail.example.com");
  EXPECT_EQ(Param(Answer, "eventid"), EventID);
  EXPECT_EQ(Param(Answer, "createdby"), kJane);
  EXPECT_EQ(Param(Answer, "information_url"), "https://mail.example.com/webmail/?meeting=" + ID);
  EXPECT_EQ(Param(Answer, "started"), "0");
  // The meeting knows its event through eventid, but the event learns of the meeting only through
  // this separate call.
  ASSERT_FALSE(GWAPIUnit::AddEventInfo(FID, "EvnMeetingId=" + MimeUnit::URLEncode(FullID), EventID, "", "").empty());
  gwapitest::TTable Event(GWAPIUnit::GetEventInfo(FID, EventID, "", true));
  EXPECT_EQ(Event.Value(0, "EvnMeetingId"), FullID);
  // Only the meeting was written to the conference file. Changes to the event ask for no reload.
  EXPECT_EQ(Voip->CountOf("SIPMetingReloadConfig"), 1u);

  // Changing it: only the organizer.
  const std::string BobSID = GWAPIUnit::LoginUser(kBob, "BobPass", "", "", nullptr);
  ASSERT_FALSE(BobSID.empty());
  EXPECT_EQ(GWAPIUnit::AddMeetingInfo(BobSID, "type=conference&summary=Mine", FullID), "");
  // The call reports failure by an empty answer, and the reason is kept in the caller's session.
  EXPECT_EQ(Session(BobSID)->LastError, merOnlyOrganizer);
  const std::string Changed = GWAPIUnit::AddMeetingInfo(SID, "type=conference&organizer=jane%40example.com"
                                                             "&summary=Review%20II&eventid=" + EventID, FullID);
  EXPECT_EQ(Param(Changed, "summary"), "Review II");
  // An update without parameters is refused and does not blank the meeting.
  EXPECT_EQ(GWAPIUnit::AddMeetingInfo(SID, "", FullID), "");
  EXPECT_EQ(Session(SID)->LastError, merInvalidInfo);
  // The domain after "@" is not this server's, so the meeting is not looked up in the local file.
  EXPECT_EQ(GWAPIUnit::AddMeetingInfo(SID, "type=conference", "123456789@other.example.net"), "");
  EXPECT_EQ(Session(SID)->LastError, 118);
  EXPECT_EQ(GWAPIUnit::AddMeetingInfo(SID, "type=conference", "999999999"), "");
  EXPECT_EQ(Session(SID)->LastError, merInvalidID);
  EXPECT_EQ(GWAPIUnit::AddMeetingInfo("0123456789abcdef0123456789abcdef", "type=conference", ""), "");
  // An unknown session id leaves no session to hold the error, so it is read from LastMeetingError
  // instead.
  EXPECT_EQ(GWAPIUnit::LastMeetingError(), merNotAuthenticated);

  // Start: the VoIP service must run meetings; an attendee may not start it.
  auto Item = Get(ID);
  ASSERT_TRUE(Item);
  int32_t Err = 0;
  EXPECT_FALSE(Item->StartMeeting(kBob, false, Err));
  EXPECT_EQ(Err, merOnlyOrganizer);
  // A refused start must leave the item unchanged, because callers store it afterwards.
  EXPECT_FALSE(Item->Started);
  // The reply "0" means that the VoIP service is not set up for meetings, "1" that it is. The
  // question is put at each start, so changing the reply is enough.
  Voip->SetReply("SIPMeetingCheckConfiguration", "0");
  EXPECT_FALSE(Item->StartMeeting(kJane, false, Err));
  EXPECT_EQ(Err, merVoIPConfig);
  Voip->SetReply("SIPMeetingCheckConfiguration", "1");
  ASSERT_TRUE(Item->StartMeeting(kJane, false, Err));
  EXPECT_TRUE(Item->Started);
  // The meeting check works on the conference file, so the started state has to be stored before
  // it can be seen there.
  ASSERT_TRUE(TMeetingRequest::ConferenceXML(ID, xaUpdate, nullptr, Item.get()));
  // Described as running.
  EXPECT_EQ(Param(Get(ID)->ExportAsParams(kJane, true), "started"), "1");

  // The check leaves a meeting alone in its first minute and while people
  // are in it; then the emptied meeting is stopped.
  TMeetingRequest::CheckStartedMeetings();
  EXPECT_TRUE(Get(ID)->Started);
  // Moves the start back by two minutes instead of waiting out the first one.
  Item->StartTime -= 120;
  ASSERT_TRUE(TMeetingRequest::ConferenceXML(ID, xaUpdate, nullptr, Item.get()));
  Voip->SetReply("SIPMetingParticipants", "2");
  TMeetingRequest::CheckStartedMeetings();
  EXPECT_TRUE(Get(ID)->Started);
  Voip->SetReply("SIPMetingParticipants", "0");
  TMeetingRequest::CheckStartedMeetings();
  EXPECT_FALSE(Get(ID)->Started);
  EXPECT_NE(Voip->CountOf("SIPMetingParticipants"), 0u);

  // Once more, by the background check.
  ASSERT_TRUE(TMeetingRequest::ConferenceXML(ID, xaUpdate, nullptr, Item.get()));
  // Item still holds the started state and the old start time, so storing it again made the
  // stopped meeting run once more.
  ASSERT_TRUE(Get(ID)->Started);
  // Runs in a thread of its own, so the test polls the file for the result. Both loops share one
  // deadline of ten seconds.
  TMeetingRequest::CheckStartedMeetingsInBackground();
  const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Get(ID)->Started && std::chrono::steady_clock::now() < Until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Get(ID)->Started);
  // The stored result can be visible before the thread has finished. Waiting for the flag as well
  // keeps the check from running on into the next steps.
  while (gMeetingCheckRunning && std::chrono::steady_clock::now() < Until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(gMeetingCheckRunning);

  // Stop by id.
  EXPECT_FALSE(TMeetingRequest::StopMeeting("999999999", Err));
  EXPECT_EQ(Err, merInvalidID);
  // The meeting was already stopped by the check, and stopping it again still succeeds.
  EXPECT_TRUE(TMeetingRequest::StopMeeting(ID, Err));

  // Remove: not by an attendee; by the organizer.
  EXPECT_FALSE(GWAPIUnit::DeleteMeeting(BobSID, FullID));
  EXPECT_EQ(Session(BobSID)->LastError, merOnlyOrganizer);
  const std::string JaneSID = GWAPIUnit::LoginUser(kJane, "JanePass", "", "", nullptr);
  ASSERT_FALSE(JaneSID.empty());
  EXPECT_TRUE(GWAPIUnit::DeleteMeeting(JaneSID, FullID));
  EXPECT_FALSE(Get(ID));
  // The first call removed the meeting, so the second one finds no such ID.
  EXPECT_FALSE(GWAPIUnit::DeleteMeeting(JaneSID, FullID));
  EXPECT_EQ(Session(JaneSID)->LastError, merInvalidID);
  MailServer.MeetingActive = false;
  EXPECT_FALSE(GWAPIUnit::DeleteMeeting(JaneSID, FullID));
  // The ID no longer exists either, so this error shows that the check for the service comes
  // before the lookup.
  EXPECT_EQ(Session(JaneSID)->LastError, merServiceDisabled);
  bool Logged = false;
  for (const std::string& L : MeetingLog()) Logged |= L.find("[" + ID + "] Meeting started by " + kJane) != std::string::npos;
  EXPECT_TRUE(Logged);
}

TEST_F(MeetingTest, VoIPQuestionsAndAnUnreachableService) {
  auto Item = Stored();
  ASSERT_TRUE(Item);
  // The participant text is URL-encoded inside the reply. Otherwise the "&" in "a&b" would end the
  // value after "a".
  Voip->SetReply("SIPMetingExtendedInfo", "participants=" + MimeUnit::URLEncode("a&b") + "&recordingdata=r1");
  // Starts at -1 so that the 0 below shows that success writes the number.
  int32_t Err = -1;
  EXPECT_EQ(Item->GetMeetingParticipants("call-1", Err), "a&b");
  EXPECT_EQ(Err, 0);
  Voip->SetReply("SIPMeetinghasSpecialPermissions", "0");
  // With false as first argument the second is a call, and the VoIP service is asked for its
  // permissions. With true it is an account, which has to be the organizer.
  EXPECT_EQ(Item->ManageMeetingParticipant(false, "call-1", "p1", "mute=1", Err), "");
  EXPECT_EQ(Err, merSpecialPermissions);
  EXPECT_EQ(Item->ManageMeetingParticipant(true, kBob, "p1", "mute=1", Err), "");
  EXPECT_EQ(Err, merOnlyOrganizer);
  Voip->SetReply("SIPManageMetingParticipant", "done");
  EXPECT_EQ(Item->ManageMeetingParticipant(true, kJane, "p1", "mute=1", Err), "done");
  // The request carries the meeting's ID, the participant and the command in this order, and the
  // text before the bracket is the function called.
  const auto Calls = Voip->Calls();
  EXPECT_NE(std::find(Calls.begin(), Calls.end(), "SIPManageMetingParticipant(" + Item->ID + "|p1|mute=1)"),
            Calls.end());
  // Ending the service takes its pipe away, so the calls below have nobody to answer them.
  Voip.reset();
  Err = 0;
  EXPECT_FALSE(Item->StartMeeting(kJane, false, Err));
  EXPECT_EQ(Err, merVoIP);
  Item->Started = true;
  // Ten minutes of age rule out the first-minute rule as the reason for the result.
  Item->StartTime -= 600;
  EXPECT_FALSE(Item->ShouldBeStopped(Err)) << "a service that cannot be asked stops nothing";
}

// ---- Conference server requests ------------------------------------------------------------

TEST_F(MeetingTest, ConferenceServerAnswers) {
  NeedPeers();
  // A number sent by the server is passed on, as with 127. An error without a number, an answer
  // without the expected element and one that is too large all become merRemoteError.
  struct {
    const char* Body;
    const char* Value;
    int32_t Err;
  } Cases[] = {{"<ping/>", "pong", 0},
               {"<bare-error/>", "", merRemoteError},
               {"<coded-error/>", "", 127},
               {"<no-iq/>", "", merRemoteError},
               {"<huge/>", "", merRemoteError}};
  for (const auto& C : Cases) {
    int32_t Err = -1;
    EXPECT_EQ(TMeetingRequest::SendRemoteData(C.Body, Peers->HostPort(), Err, 10000), C.Value) << C.Body;
    EXPECT_EQ(Err, C.Err) << C.Body;
  }
  const auto Log = Peers->Log();
  ASSERT_FALSE(Log.empty());
  // Five requests were sent and the ping was the first, so it is the fifth line from the end. The
  // empty middle field shows that no login is sent to a conference server.
  EXPECT_EQ(Log[Log.size() - 5], "/wcs/\t\t<ping/>");
  // Nobody listening, and an address (no SRV look-up for it).
  int32_t Err = 0;
  int Port = 0;
  {
    // The listener gets a free port and closes at the end of the block, which leaves a port where
    // nobody answers.
    testsupport::TListener Closed;
    Port = Closed.Port();
  }
  EXPECT_EQ(TMeetingRequest::SendRemoteData("<ping/>", "127.0.0.1:" + std::to_string(Port), Err, 3000), "");
  EXPECT_EQ(Err, merRemoteConnect);
  EXPECT_EQ(TMeetingRequest::GetMeetingAddr("127.0.0.1:" + std::to_string(Port)), "");
  // A domain from another server's meeting id never becomes a path or a
  // login in the URL.
  const size_t Before = Peers->Log().size();
  // The three forms are a domain with a path, one with a login and an empty one. They give
  // merRemoteError and not merRemoteConnect, and the unchanged log shows that they are refused
  // before a request goes out.
  for (const std::string& Bad : {Peers->HostPort() + "/log?", "user:pw@" + Peers->HostPort(), std::string()}) {
    EXPECT_EQ(TMeetingRequest::SendRemoteData("<ping/>", Bad, Err, 3000), "") << Bad;
    EXPECT_EQ(Err, merRemoteError) << Bad;
  }
  EXPECT_EQ(Peers->Log().size(), Before);
}

TEST_F(MeetingTest, ConferenceServerFoundThroughItsSRVRecord) {
  NeedPeers();
  // Records of a later priority come first in the answer: the priority
  // decides, not the order.
  dnstest::TDnsmasq Dns("srv-host=_zandrel-meeting._tcp.meet.zt.test,late.zt.test,1,20,100\n"
                        "srv-host=_zandrel-meeting._tcp.meet.zt.test,later.zt.test,2,30,100\n"
                        "srv-host=_zandrel-meeting._tcp.meet.zt.test,srv.zt.test," + std::to_string(Peers->Port) +
                        ",10,0\nhost-record=srv.zt.test,127.0.0.1\n");
  if (!Dns.Ok()) GTEST_SKIP() << Dns.Log();
  DNSQueryUnit::ProcessTimeOut(true);
  auto* P = new DNSQueryUnit::TDNSQueryProperties();
  P->Retry = 1;
  P->Timeout = 1;
  P->Server[0] = Dns.Entry();
  P->ServerCount = 1;
  P->CacheObject = new DNSQueryUnit::TDNSQueryCacheObject();
  // Without the cache each lookup goes to the dnsmasq of this test.
  P->UseCache = false;
  // The global pointer makes these properties the ones used by lookups. The object is not deleted
  // here; DoneDNSQueryUnit ends the use at the bottom of the test.
  DNSQueryUnit::GlobalDNSProperties = P;
  EXPECT_EQ(TMeetingRequest::GetMeetingAddr("meet.zt.test"), "srv.zt.test:" + std::to_string(Peers->Port));
  // The port from the record replaces one given with the domain, so 8443 does not appear in the
  // result.
  EXPECT_EQ(TMeetingRequest::GetMeetingAddr("meet.zt.test:8443"), "srv.zt.test:" + std::to_string(Peers->Port));
  EXPECT_EQ(TMeetingRequest::GetMeetingAddr("nosrv.zt.test"), "");
  int32_t Err = -1;
  // The certificate names meet.zt.test but not srv.zt.test, so a name check has to use the domain
  // that was asked for, not the record's target.
  EXPECT_EQ(TMeetingRequest::SendRemoteData("<ping/>", "meet.zt.test", Err, 5000), "pong");
  EXPECT_EQ(Err, 0);
  EXPECT_EQ(TMeetingRequest::SendRemoteData("<ping/>", "nosrv.zt.test", Err, 3000), "");
  // A domain without a record ends as a failed connection.
  EXPECT_EQ(Err, merRemoteConnect);
  DNSQueryUnit::DoneDNSQueryUnit();
}

// ---- The desktop-sharing client ------------------------------------------------------------------

TEST_F(MeetingTest, DesktopSessionReservedQueriedAndClosed) {
  NeedPeers();
  auto Item = Stored("Review");
  ASSERT_TRUE(Item);
  // Earlier tests have left lines in the shared log, so the checks count from here.
  const size_t Start = Peers->Log().size();
  // Desktop 0 -> 1 reserves a session.
  TMikogo Change = *Item;
  Change.Desktop = "1";
  int32_t Err = 0;
  // Item is the meeting as it is and Change holds the wanted values. The difference in Desktop
  // triggers the reservation.
  ASSERT_TRUE(Item->ModifyMeeting(kJane, Change, Err)) << Err;
  EXPECT_EQ(Item->SessionKey.rfind("K", 0), 0u);
  // Screen name and topic were not given, so the account and the summary take their place. The
  // start time and time zone come from the service's answer.
  EXPECT_EQ(Item->ScreenName, kJane);
  EXPECT_EQ(Item->Topic, "Review");
  EXPECT_EQ(Item->PlannedStartTime, "20261217120000");
  EXPECT_EQ(Item->TimeZone, "-60");
  auto Log = Peers->Log();
  ASSERT_EQ(Log.size(), Start + 1);
  // The expected text stops at requestTime= because the time differs in each run. The account is
  // split at "@" into UserID and GroupID.
  const std::string Expected = "/meetingplanner/WebService_v1.asmx/createReservation\tBasic " +
                               Base64::Base64Encode(kCredentialPlain) + "\tPartner_ID=Zandrel&Partner_Pass=" +
                               kPartnerPass + "&UserID=jane&GroupID=example.com&Session_Pass=&requestTime=";
  EXPECT_EQ(Log.back().rfind(Expected, 0), 0u) << Log.back();
  EXPECT_NE(Log.back().find("&ScreenName=jane%40example.com&Topic=Review&sessionStartTimeStr="), std::string::npos);
  EXPECT_NE(Log.back().find("&durationInMinutes=0&conferenceInfo="), std::string::npos);
  // "&conferenceInfo=" has 16 characters, so finding it at the very end shows that the last field
  // is sent empty.
  EXPECT_EQ(Log.back().substr(Log.back().size() - 16), "&conferenceInfo=");
  // Stored and read back with its session.
  ASSERT_TRUE(TMeetingRequest::ConferenceXML(Item->ID, xaUpdate, nullptr, Item.get()));
  auto Back = Get(Item->ID);
  EXPECT_EQ(dynamic_cast<TMikogo&>(*Back).SessionKey, Item->SessionKey);
  // The client's parameters.
  const std::string Params = Item->ExportAsParams(kJane, false);
  const std::string Applet = Param(Params, "appletparams");
  EXPECT_NE(Applet.find("sessionKey=" + Item->SessionKey + "&"), std::string::npos) << Applet;
  // The organizer's client opens the session, while another account gets Join for the same one.
  EXPECT_NE(Applet.find("&connection=Create&"), std::string::npos);
  EXPECT_NE(Item->GetAppletParams(kBob).find("&connection=Join&"), std::string::npos);

  // Query: reserved, then active.
  EXPECT_EQ(TMikogo::GetStatus(Item->SessionKey, kJane, ""), Mikogo::mssReserved);
  Peers->SetStatus(Item->SessionKey, 1);
  EXPECT_EQ(TMikogo::GetStatus(Item->SessionKey, kJane, ""), Mikogo::mssActive);
  EXPECT_EQ(TMikogo::GetStatus("unknown", kJane, ""), Mikogo::mssError);
  // An emptied meeting whose desktop session is active keeps running.
  Item->Started = true;
  // The start is moved back beyond the first minute and the VoIP service reports nobody, so only
  // the desktop session can keep the meeting running.
  Item->StartTime -= 600;
  EXPECT_FALSE(Item->ShouldBeStopped(Err));
  Peers->SetStatus(Item->SessionKey, 0);
  EXPECT_TRUE(Item->ShouldBeStopped(Err));

  // Unchanged Desktop posts nothing; 1 -> 0 closes the session.
  const size_t Before = Peers->Log().size();
  // Item took over Desktop "1" in the first call, so the same Change holds no difference any more.
  ASSERT_TRUE(Item->ModifyMeeting(kJane, Change, Err));
  EXPECT_EQ(Peers->Log().size(), Before);
  Change.Desktop = "0";
  // Kept in a copy because closing the session empties the item's key.
  const std::string Key = Item->SessionKey;
  ASSERT_TRUE(Item->ModifyMeeting(kJane, Change, Err));
  Log = Peers->Log();
  ASSERT_EQ(Log.size(), Before + 1);
  EXPECT_EQ(Log.back().rfind("/meetingplanner/WebService_v1.asmx/closeReservation\t", 0), 0u);
  EXPECT_NE(Log.back().find("&Session_Key=" + Key), std::string::npos);
  EXPECT_TRUE(Item->SessionKey.empty());
  // No credential ever in a request path or in the meeting log.
  for (const std::string& L : Peers->Log()) {
    // Only the first field of the line is checked, as the partner password belongs in the body.
    const std::string Path = L.substr(0, L.find('\t'));
    EXPECT_EQ(Path.find(kPartnerPass), std::string::npos) << Path;
    EXPECT_EQ(Path.find(Base64::Base64Encode(kCredentialPlain)), std::string::npos) << Path;
  }
  for (const std::string& L : MeetingLog()) {
    EXPECT_EQ(L.find(kPartnerPass), std::string::npos) << L;
    EXPECT_EQ(L.find(Base64::Base64Encode(kCredentialPlain)), std::string::npos) << L;
  }
}

TEST_F(MeetingTest, DesktopSessionRefusals) {
  NeedPeers();
  TMikogo Item;
  int32_t Err = 0;
  Item.CreateMeeting(kJane, Err);
  // The summary is sent as the topic and steers which answer the test server gives.
  Item.Summary = "refuse";
  EXPECT_FALSE(Item.ManageDesktopSession(kJane, true, Err));
  EXPECT_EQ(Err, merMikogoError);
  bool Logged = false;
  for (const std::string& L : MeetingLog()) Logged |= L.find("Mikogo Eror: <error>") != std::string::npos;
  EXPECT_TRUE(Logged);
  Item.Desktop = "0";
  Item.Summary = "garbage";
  EXPECT_FALSE(Item.StartDesktopSession(kJane, Err));
  // An answer that cannot be read as XML has its own number, apart from a refusal by the service
  // and an empty answer.
  EXPECT_EQ(Err, merMikogoXML);
  EXPECT_FALSE(Item.ReadReservation("", Err));
  EXPECT_EQ(Err, merMikogoEmpty);
  // The element itself is well formed. The two tags add 13 bytes to the padding, so only the size
  // limit can be the reason for refusing it.
  EXPECT_FALSE(Item.ReadReservation("<root>" + std::string(Mikogo::MikogoMaxResponseSize, ' ') + "</root>", Err));
  EXPECT_EQ(Err, merMikogoXML);
  // A wrong credential: the service refuses, nothing is reserved.
  Mikogo::SetMikogoSettings({Peers->Base(), "Zandrel", Base64::Base64Encode(kPartnerPass), "d3Jvbmc6d3Jvbmc="});
  Item.Summary = "Review";
  EXPECT_FALSE(Item.StartDesktopSession(kJane, Err));
  // The refusal arrives as an empty answer, so it cannot be told from missing settings by its
  // number.
  EXPECT_EQ(Err, merMikogoEmpty);
  // Without settings no request at all.
  const size_t Before = Peers->Log().size();
  // The address and partner name alone are not enough: with password and credential empty,
  // starting, querying and stopping all fail locally, as the unchanged log shows.
  Mikogo::SetMikogoSettings({Peers->Base(), "Zandrel", "", ""});
  EXPECT_FALSE(Item.StartDesktopSession(kJane, Err));
  EXPECT_EQ(Err, merMikogoEmpty);
  EXPECT_EQ(TMikogo::GetStatus("K1", kJane, ""), Mikogo::mssError);
  EXPECT_FALSE(TMikogo::Stop("K1", kJane, ""));
  EXPECT_EQ(Peers->Log().size(), Before);
  // Closing fails when deleting a meeting whose session the service does
  // not know.
  Mikogo::SetMikogoSettings({Peers->Base(), "Zandrel", Base64::Base64Encode(kPartnerPass),
                             Base64::Base64Encode(kCredentialPlain)});
  Item.SessionKey = "K-none";
  // A session key makes the deletion close the desktop session first, and its failure fails the
  // whole call.
  EXPECT_FALSE(Item.DeleteMeeting(kJane, Err));
  EXPECT_EQ(Err, merMikogoStop);
}

}  // namespace
