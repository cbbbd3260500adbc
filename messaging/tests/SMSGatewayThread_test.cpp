// SMS gateway threads: parts taken from the queue and sent through a GSM
// modem (the tests' own modem behind a socat pseudo-terminal) and through
// HTTP providers (the project's HTTP test server, plain and over TLS with a
// certificate of the tests' own), with retries, delay and failure notices;
// received messages delivered as mail; the provider template expander.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Components/Lib/MimeUnit.h"
#include "core/HTTPUnit.h"
#include "core/SSLOther.h"
#include "core/SSLUnit.h"
#include "filters/ContentFilterUnit.h"
#include "messaging/SMSClassUnit.h"
#include "messaging/SMSGateway.h"
#include "smtp/SMTPUnitIMSMS.h"
#include "smtp/SMTPUnitRecord.h"
#include "smtp/tests/SMTPTestFixture.h"
#include "smtp/tests/SMTPTestSupport.h"
#include "testsupport/Files.h"
#include "testsupport/ModemTestPeer.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/SMSTestHost.h"
#include "testsupport/TLSTestPeer.h"

namespace sms_test {
namespace {

namespace fs = std::filesystem;
using namespace SMSGateway;
using StructureUnit::MailServer;

// ---- Provider templates -------------------------------------------------------------

TEST(SMSProviderTemplate, PlaceholdersAndModifiers) {
  struct TCase {
    const char* Template;
    int DCS;
    const char* Data;
    const char* Expect;
  } Cases[] = {
      // Conditions insert only the text of the message's coding.
      {"x?%condition;isunicode;value=&u=1%%condition;isascii;value=&a=1%", 8, "", "x?&u=1"},
      {"x?%condition;isunicode;value=&u=1%%condition;isascii;value=&a=1%", 0, "", "x?&a=1"},
      {"%number;interprefix=00%", 0, "", "00491701234"},
      {"%number%", 0, "", "%2B491701234"},
      {"t=%data%", 0, "a b&c", "t=a%20b%26c"},
      {"t=%data;unicode;hex%", 8,
       "\xc3\xa9"
       "a",
       "t=00E90061"},
      {"t=%data;unicode%", 8,
       "\xc3\xa9"
       "a!",
       "t=%u00E9a%21"},
      {"t=%data;entity%", 8,
       "\xe2\x82\xac"
       "1",
       "t=%26%238364%3B1"},
      {"t=%data;hex;len%", 0, "AB", "t=024142"},
      {"t=%data%", 4, "\x01\x02", "t=AQI%3D"},  // 8-bit data goes as Base64
      {"b=%binary%&d=%dcs%&p=%pid%&n=%parts%", 4, "", "b=1&d=4&p=0&n=3"},
      {"%data;charset=ISO-8859-1;hex%", 0, "\xc3\xa9", "E9"},
      {"no placeholders", 0, "x", "no placeholders"},
      {"%data;unclosed", 0, "x", "%data;unclosed"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Template);
    TProviderValues V;
    V.Number = "+491701234";
    V.Data = C.Data;
    V.DCS = C.DCS;
    V.Parts = 3;
    std::string URL;
    ASSERT_TRUE(ExpandProviderTemplate(C.Template, V, URL));
    EXPECT_EQ(URL, C.Expect);
  }
  // A value is never read again as a placeholder: no loop, no growth.
  TProviderValues V;
  V.Data = "%data%%data%";
  V.Sender = "%number%";
  std::string URL;
  ASSERT_TRUE(ExpandProviderTemplate("%data;value=%data%%sender%", V, URL));
  // "%data;value=%" is one placeholder; the rest is text and a sender.
  EXPECT_EQ(URL, "%25data%25%25data%25data%%25number%25");
  // The URL is bounded.
  V.Data.assign(SMSMaxProviderURL / 2, 'x');
  EXPECT_FALSE(ExpandProviderTemplate("%data;unicode;hex%", V, URL));
}

TEST(SMSProviderTemplate, SecretsAreMaskedAndAnswersCutInTheLog) {
  EXPECT_EQ(MaskProviderURL("https://me:pw@sms.example/send?user=a&pass=s3&PWD=x&apikey=k&to=1&access_token=t"),
            "https://***@sms.example/send?user=a&pass=***&PWD=***&apikey=***&to=1&access_token=***");
  EXPECT_EQ(MaskProviderURL("http://h/s?secret=1&keyword=2&password=3"),
            "http://h/s?secret=***&keyword=2&password=***");
  EXPECT_EQ(MaskProviderURL("http://h/s"), "http://h/s");
  EXPECT_EQ(ProviderAnswerForLog("OK\r\nID 5\n"), " \"OK,ID 5,\"");
  EXPECT_EQ(ProviderAnswerForLog(" \r "), "");
  EXPECT_EQ(ProviderAnswerForLog(std::string(300, 'a')), " \"" + std::string(255, 'a') + "...\"");
  EXPECT_EQ(UTF8Entity("a\xf0\x9f\x98\x80"), "a&#128512;");
}

TEST(SMSProviderAnswers, TemporaryAndFinal) {
  for (int Code : {-1, 429, 500, 503, 302}) EXPECT_TRUE(IsTemporaryHTTPFailure(Code)) << Code;
  for (int Code : {400, 401, 403, 404}) EXPECT_FALSE(IsTemporaryHTTPFailure(Code)) << Code;
}

// ---- The gateway world -----------------------------------------------------------------

/// A DELIVER PDU with the fields of a SUBMIT PDU built by our codec.
std::string DeliverPDU(const std::string& Submit) {
  std::size_t P = 2;
  const int FO = std::stoi(Submit.substr(P, 2), nullptr, 16);
  P += 4;  // first octet, message reference
  const int L = std::stoi(Submit.substr(P, 2), nullptr, 16);
  const std::size_t AddrLen = 4 + static_cast<std::size_t>((L + 1) / 2) * 2;
  const std::string OA = Submit.substr(P, AddrLen);
  P += AddrLen;
  const std::string PIDDCS = Submit.substr(P, 4);
  P += 6;  // PID, DCS, validity period
  return std::string("00") + ((FO & 0x40) ? "44" : "04") + OA + PIDDCS + "62214031000000" + Submit.substr(P);
}

std::string SubmitPDU(const std::string& Number, const std::string& Text, const std::string& UDH = {}) {
  SMSClassUnit::TGSMSMSClass M;
  M.DCS = 0;
  M.Number = Number;
  M.Data = Text;
  M.UDH = UDH;
  return M.GetPDU();
}

std::string Concat(int Ref, int Count, int Index) {
  return std::string{'\x00', '\x03', static_cast<char>(Ref), static_cast<char>(Count), static_cast<char>(Index)};
}

class SMSGatewayTest : public smtp_test::SMTPTest {
 protected:
  void SetUp() override {
    SMTPTest::SetUp();
    Clock = std::make_unique<smtp_test::TTestClock>(rtl::EncodeDate(2026, 12, 4) + rtl::EncodeTime(12, 0, 0, 0));
    Temp = std::make_unique<smtp_test::TTempDirEnv>(Root + "temp/");
    Recorder = std::make_unique<smtp_test::TFinishAllRecorder>();
    MailServer.Config.System.DaemonName.Assign("Mail Daemon");
    MailServer.Config.System.DaemonAlias.Assign("postmaster");
    MailServer.Name.Assign("mail.example.com");
    MailServer.SMSLogging = StructureUnit::ltDebug;
    MailServer.SMSExpireMins = 60;
    MailServer.Config.Delivery.UndeliverableWarning = 10;
    MailServer.SMSSenderReplyExpiration = 86400;
    MailServer.SMSLocalNumberLen = 9;
    SMSPath.Assign(Root + "sms/");
    fs::create_directories(Root + "sms/_reply");
    SMSGInitialized = true;
    Save("example.com", accounts_test::MakeUser("bob;+4917011111"));
    Save("example.com", accounts_test::MakeUser("carol"));
    Save("example.com", accounts_test::MakeUser("admin"));
  }
  void TearDown() override {
    SMSGInitialized = false;
    SMSGatewayList.clear();
    SMSPath.Assign("");
    Recorder.reset();
    Temp.reset();
    Clock.reset();
    SMTPTest::TearDown();
  }

  static TSMSGatewayStruct Gateway(const std::string& ID, TSMSGatewayType Type, const std::string& COMURL) {
    TSMSGatewayStruct S;
    S.ID.Assign(ID);
    S.Type_ = Type;
    S.COMURL = COMURL;
    S.FromRewrite.Assign("%s@sms.example.com");
    return S;
  }
  /// Queues one part for Number (bound to gateway ID when given).
  TSMSStruct Queue(const std::string& Number, const std::string& Text, const std::string& ID = {},
                   const std::string& UDH = {}, int SeqNum = 0, const std::string& UID = "u1",
                   const std::string& MultiData = {}) {
    TSMSStruct D;
    D.Data = SubmitPDU(Number, Text, UDH);
    D.Number = Number;
    D.Sender = "bob@example.com";
    D.MsgID = "<m1@example.com>";
    D.Time = rtl::Now();
    D.SeqNum = SeqNum;
    D.UID = UID;
    D.MultiData = MultiData;
    EXPECT_TRUE(SMSAddToQueue(D, ID, false));
    return D;
  }
  std::size_t QueueFiles(const std::string& Ext = ".tmp") {
    std::size_t N = 0;
    for (auto& E : fs::directory_iterator(Root + "sms"))
      if (E.path().extension() == Ext) ++N;
    return N;
  }
  /// Subjects of the notices handed to delivery so far.
  std::vector<std::string> Notices() {
    std::vector<std::string> R;
    for (const auto& H : Recorder->HandOvers()) {
      const std::size_t S = H.Content.find("\r\nSubject: ");
      R.push_back(S == std::string::npos ? "" : H.Content.substr(S + 11, H.Content.find("\r\n", S + 11) - S - 11));
    }
    return R;
  }
  /// Every stored message of the account's mailbox.
  std::vector<std::string> Mailbox(const std::string& Alias) {
    std::vector<std::string> R;
    std::error_code EC;
    for (auto It = fs::recursive_directory_iterator(Root + "mail/example.com/" + Alias, EC);
         !EC && It != fs::recursive_directory_iterator(); It.increment(EC))
      if (It->is_regular_file() && (It->path().extension() == ".imap" || It->path().extension() == ".tmp"))
        R.push_back(accounts_test::ReadAll(It->path().string()));
    return R;
  }
  std::vector<std::string> SMSLogLines() { return accounts_test::LogLines(Root, "sms"); }
  bool Logged(const std::string& Text) {
    for (const auto& L : SMSLogLines())
      if (L.find(Text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<smtp_test::TTestClock> Clock;
  std::unique_ptr<smtp_test::TTempDirEnv> Temp;
  std::unique_ptr<smtp_test::TFinishAllRecorder> Recorder;
};

// ---- HTTP providers ---------------------------------------------------------------------

class SMSHTTPGatewayTest : public SMSGatewayTest {
 protected:
  static void SetUpTestSuite() {
    Certs = std::make_unique<testsupport::TTestCerts>();
    if (!Certs->Ok()) return;
    Server = std::make_unique<testsupport::TPeerProcess>();
    const std::string Script = std::string(ZANDREL_SOURCE_ROOT) + "/core/tests/http_test_server.py";
    if (!Server->Start({"python3", Script, fs::path(Certs->File("ca.pem")).parent_path().string()}) ||
        !Server->WaitForOutput("authproxy=", 15000) || !Server->WaitForOutput("\n", 5000))
      return;
    const std::string& Out = Server->Output();
    auto Port = [&](const std::string& Name) {
      const size_t P = Out.find(" " + Name + "=");
      return P == std::string::npos ? 0 : std::stoi(Out.substr(P + Name.size() + 2));
    };
    HTTP = Port("http");
    HTTPS = Port("https");
    Rogue = Port("rogue");
  }
  static void TearDownTestSuite() {
    Server.reset();
    Certs.reset();
    SSLUnit::SSLUnload();
  }
  void SetUp() override {
    if (HTTP == 0) GTEST_SKIP() << "the HTTP test server did not start";
    SMSGatewayTest::SetUp();
    SSLOther::SSLCAFileName = Certs->File("ca.pem");
  }
  void TearDown() override {
    SSLOther::SSLCAFileName.clear();
    SMSGatewayTest::TearDown();
  }
  static std::string Provider(const std::string& Answer, bool TLS = false, int PortOverride = 0) {
    const std::string Base = TLS ? "https://localhost:" + std::to_string(PortOverride ? PortOverride : HTTPS)
                                 : "http://127.0.0.1:" + std::to_string(HTTP);
    return Base + "/sms/" + Answer +
           "?to=%number;interprefix=00%&text=%data%&n=%parts%&pass=" + "%sender;value=-secret%";
  }
  /// The provider queries received since the last call.
  static std::vector<std::string> Queries() {
    std::string Body;
    HTTPUnit::DownloadURLContent("http://127.0.0.1:" + std::to_string(HTTP) + "/smslog", false, "", Body);
    std::vector<std::string> R;
    std::size_t P = 0;
    while (P < Body.size()) {
      const std::size_t N = Body.find('\n', P);
      R.push_back(Body.substr(P, N == std::string::npos ? std::string::npos : N - P));
      if (N == std::string::npos) break;
      P = N + 1;
    }
    return R;
  }
  /// Takes and sends the next part through G.
  static bool SendNext(TSMSGateway& G) {
    TSMSStruct D;
    if (!G.Get(D, true)) return false;
    return G.Send(D);
  }

  static inline std::unique_ptr<testsupport::TTestCerts> Certs;
  static inline std::unique_ptr<testsupport::TPeerProcess> Server;
  static inline int HTTP = 0, HTTPS = 0, Rogue = 0;
};

TEST_F(SMSHTTPGatewayTest, APartGoesToTheProviderOnceWithTheWholeTextAndSecretsStayOutOfTheLog) {
  Queries();
  TSMSGateway G(Gateway("web", smsgtHTTP, Provider("200")), true);
  G.ProviderTimeoutMs = 5000;
  Queue("+491701234", "Hello world");
  ASSERT_TRUE(SendNext(G));
  EXPECT_EQ(QueueFiles(".tmp") + QueueFiles(".tm$"), 0u);
  // A concatenated message: the first part carries the whole text, the
  // second causes no request but counts as sent.
  Queue("+491701234", "Part one ", {}, Concat(7, 2, 1), 1, "u2", "Part one and part two");
  Queue("+491701234", "and part two", {}, Concat(7, 2, 2), 2, "u2");
  ASSERT_TRUE(SendNext(G));
  ASSERT_TRUE(SendNext(G));
  EXPECT_EQ(QueueFiles(), 0u);
  const auto Q = Queries();
  ASSERT_EQ(Q.size(), 2u);
  EXPECT_EQ(Q[0], "/sms/200?to=00491701234&text=Hello%20world&n=1&pass=bob%40example.com-secret");
  EXPECT_EQ(Q[1], "/sms/200?to=00491701234&text=Part%20one%20and%20part%20two&n=2&pass=bob%40example.com-secret");
  EXPECT_TRUE(Logged("web: Http Request http://127.0.0.1:" + std::to_string(HTTP) +
                     "/sms/200?to=00491701234&text=Hello%20world&n=1&pass=*** 200 \"ID: 4711,status 200\""));
  EXPECT_FALSE(Logged("-secret"));
  EXPECT_TRUE(Logged("web: Sent "));
  EXPECT_TRUE(Notices().empty());

  // A client that split its message itself sends each part as one request
  // with its own concatenation element in "udh": every part goes out, with
  // its text.
  Queue("+491701234", "my second part", {}, Concat(9, 3, 2));
  ASSERT_TRUE(SendNext(G));
  const auto Own = Queries();
  ASSERT_EQ(Own.size(), 1u);
  EXPECT_EQ(Own[0], "/sms/200?to=00491701234&text=my%20second%20part&n=1&pass=bob%40example.com-secret");

  // The sender's phone alias is looked up only when the template asks.
  TSMSGateway Alias(Gateway("alias", smsgtHTTP, Provider("200") + "&from=%sender_phonealias%"), true);
  Queue("+491701234", "From my phone");
  ASSERT_TRUE(SendNext(Alias));
  const auto A = Queries();
  ASSERT_EQ(A.size(), 1u);
  EXPECT_NE(A[0].find("&from=%2B4917011111"), std::string::npos) << A[0];
}

TEST_F(SMSHTTPGatewayTest, TemporaryAnswersAreRetriedWithOneDelayNoticeThenAFailureNotice) {
  Queries();
  for (const char* Answer : {"429", "500", "none", "slow"}) {
    SCOPED_TRACE(Answer);
    const std::size_t Before = Notices().size();
    TSMSGateway G(Gateway("web", smsgtHTTP, Provider(Answer)), true);
    G.ProviderTimeoutMs = std::string_view(Answer) == "slow" ? 300 : 3000;
    const double Start = rtl::Now();
    Queue("+491701234", "Retry me");
    EXPECT_FALSE(SendNext(G));
    EXPECT_EQ(QueueFiles(), 1u);  // back at the end of the queue
    EXPECT_EQ(Notices().size(), Before);
    // After the warning time: one delay notice, recorded in the file.
    smtp_test::TTestClock::Set(Start + 11 / 1440.0);
    EXPECT_FALSE(SendNext(G));
    EXPECT_FALSE(SendNext(G));
    ASSERT_EQ(Notices().size(), Before + 1);
    EXPECT_NE(Recorder->HandOvers()[Before].Recipient.find("bob@example.com"), std::string::npos);
    EXPECT_EQ(QueueFiles(), 1u);
    // After the expiry: a failure notice, and the part is gone.
    smtp_test::TTestClock::Set(Start + 61 / 1440.0);
    EXPECT_FALSE(SendNext(G));
    EXPECT_EQ(QueueFiles() + QueueFiles(".tm$"), 0u);
    ASSERT_EQ(Notices().size(), Before + 2);
    EXPECT_NE(Notices()[Before], Notices()[Before + 1]);
    smtp_test::TTestClock::Set(Start);
  }
  // One request per try: a provider that took the request and closed
  // without an answer is not asked again at once (it may have sent it).
  EXPECT_EQ(Queries().size(), 16u);
}

TEST_F(SMSHTTPGatewayTest, AFinalAnswerFailsAtOnceAndTLSProvidersAreVerified) {
  Queries();
  TSMSGateway Refused(Gateway("web", smsgtHTTP, Provider("401")), true);
  Queue("+491701234", "Not allowed");
  EXPECT_FALSE(SendNext(Refused));
  EXPECT_EQ(QueueFiles() + QueueFiles(".tm$"), 0u);
  ASSERT_EQ(Notices().size(), 1u);  // failure notice at once

  // Over TLS with the tests' own CA: sent. A server the CA did not sign
  // gets nothing: no answer, so the part waits for another try.
  TSMSGateway Secure(Gateway("tls", smsgtHTTP, Provider("200", true)), true);
  Queue("+491701234", "Over TLS", "tls");
  EXPECT_TRUE(SendNext(Secure));
  TSMSGateway Stranger(Gateway("rogue", smsgtHTTP, Provider("200", true, Rogue)), true);
  Stranger.ProviderTimeoutMs = 3000;
  Queue("+491701234", "Not to a stranger", "rogue");
  EXPECT_FALSE(SendNext(Stranger));
  EXPECT_EQ(QueueFiles(), 1u);
  EXPECT_TRUE(Logged("rogue: Http Request https://localhost:" + std::to_string(Rogue)));
  const auto Q = Queries();
  ASSERT_EQ(Q.size(), 2u);
  EXPECT_EQ(Q[1].find("/sms/200?to=00491701234&text=Over%20TLS"), 0u);
}

TEST_F(SMSHTTPGatewayTest, GatewaysTakeOnlyTheirOwnPartsAndLaterPartsWaitForTheFirst) {
  TSMSGateway GW1(Gateway("gw1", smsgtHTTP, Provider("200")), true);
  TSMSGateway GW2(Gateway("gw2", smsgtHTTP, Provider("200")), true);
  Queue("+491701234", "For gw2", "gw2");
  TSMSStruct D;
  EXPECT_FALSE(GW1.Get(D, true));
  // Part 2 queued before part 1 is skipped until part 1 was sent.
  Queue("+491701234", "second", {}, Concat(9, 2, 2), 2, "u9");
  Queue("+491701234", "first ", {}, Concat(9, 2, 1), 1, "u9", "first second");
  ASSERT_TRUE(GW1.Get(D, true));
  EXPECT_EQ(D.SeqNum, 1);
  EXPECT_TRUE(GW1.Send(D));
  ASSERT_TRUE(GW1.Get(D, true));
  EXPECT_EQ(D.SeqNum, 2);
  EXPECT_TRUE(GW1.Send(D));
  ASSERT_TRUE(GW2.Get(D, true));
  EXPECT_EQ(D.Number, "+491701234");
  // Claimed: the other gateway cannot take it any more.
  TSMSStruct Other;
  EXPECT_FALSE(GW2.Get(Other, true));
  EXPECT_TRUE(GW2.Send(D));

  // A part that waited long in the queue and is being sent right now is
  // not taken for a stopped gateway's leftover by another gateway's check.
  smtp_test::TTestClock::Set(rtl::UnixToDateTime(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  const TSMSStruct Old = Queue("+491701234", "Waited twenty minutes");
  fs::last_write_time(Old._FileName, fs::file_time_type::clock::now() - std::chrono::minutes(20));
  ASSERT_TRUE(GW1.Get(D, true));
  EXPECT_TRUE(GW2.Check());
  EXPECT_EQ(QueueFiles(".tm$"), 1u);
  EXPECT_EQ(QueueFiles(), 0u);
  EXPECT_FALSE(GW2.Get(Other, true));
}

TEST_F(SMSHTTPGatewayTest, RequestsFromTheDeliveryEngineAndFromHTTPAreSentByTheGatewayThreads) {
  testsupport::TModemTestPeer Modem;
  if (!Modem.Ok()) GTEST_SKIP() << "no modem pseudo-terminal (socat)";
  Queries();
  testsupport::TSMSTestHost Host(
      Root + "sms/", {Gateway("gsm", smsgtGSM, Modem.Device()), Gateway("web", smsgtHTTP, Provider("200"))});
  // The delivery engine's request comes over the service pipe (the trusted
  // path) for any gateway; only the modem's thread runs yet.
  smtp_test::TRunningService Control(Root, ServicesFuncUnit::stControl);
  ASSERT_TRUE(Control.Ready());
  testsupport::TSMSTestHost::AttachServiceCommands(Control.Service);
  ASSERT_NE(Host.StartGatewayThread("gsm",
                                    [](TSMSGateway& G) {
                                      G.SMS->Sleeper = [](int) {};
                                      G.SMS->ReadTimeout = 4000;
                                    }),
            nullptr);
  MailServer.SMSGatewayActive = true;
  const std::string File = Root + "temp/engine.eml";
  testsupport::WriteFileBytes(File,
                              "From: bob@example.com\r\nTo: <sms:+491709876@example.com>\r\nSubject: Lunch\r\n"
                              "Message-Id: <e1@example.com>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                              "At noon\r\n");
  auto C = SMTPUnit::NewSMTPConnection();
  C->FileName.Assign(File);
  C->From.Assign("<bob@example.com>");
  C->Auth = true;
  C->LocalUserEmail.Assign("bob@example.com");
  SMTPUnit::DoSendSMSFromEmail(*C, "sms:+491709876@example.com");
  SMTPUnit::ResetData(*C, true, true);
  std::string Sent;
  for (int i = 0; i < 200 && (Sent.empty() || Sent == "[]"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Sent = Modem.Control("sent");
  }
  ASSERT_NE(Sent.find('"'), std::string::npos) << Sent;
  SMSClassUnit::TGSMSMSClass Msg;
  const std::string PDU = Sent.substr(Sent.find('"') + 1, Sent.find('"', Sent.find('"') + 1) - Sent.find('"') - 1);
  ASSERT_TRUE(Msg.SetPDU(PDU) || Msg.SetPDU("00" + PDU)) << PDU;
  EXPECT_EQ(Msg.Number, "+491709876");
  EXPECT_EQ(Msg.Data, "Lunch At noon");

  // An outside client's request over HTTP, for the provider gateway: two
  // parts, one request with the whole text; the modem takes none of it.
  ASSERT_NE(Host.StartGatewayThread("web", [](TSMSGateway& G) { G.ProviderTimeoutMs = 5000; }), nullptr);
  const int Port = Host.StartHTTP();
  ASSERT_NE(Port, 0);
  std::string Text;
  for (int i = 0; i < 161; ++i) Text += static_cast<char>('a' + i % 26);
  std::string Answer;
  ASSERT_TRUE(
      HTTPUnit::DownloadURLContent("http://127.0.0.1:" + std::to_string(Port) +
                                       "/send?id=web&number=%2B491701234&sender=carol%40example.com&data=" + Text,
                                   false, "", Answer));
  std::vector<std::string> Q;
  for (int i = 0; i < 200 && (Q.empty() || QueueFiles() + QueueFiles(".tm$") > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& L : Queries()) Q.push_back(L);
  }
  ASSERT_EQ(Q.size(), 1u);
  EXPECT_EQ(Q[0], "/sms/200?to=00491701234&text=" + Text + "&n=2&pass=carol%40example.com-secret");
  EXPECT_EQ(QueueFiles() + QueueFiles(".tm$"), 0u);
  EXPECT_EQ(Modem.Control("sent"), Sent);
}

// ---- GSM modem -----------------------------------------------------------------------------

class SMSModemGatewayTest : public SMSGatewayTest {
 protected:
  void SetUp() override {
    SMSGatewayTest::SetUp();
    Modem = std::make_unique<testsupport::TModemTestPeer>();
    if (!Modem->Ok()) GTEST_SKIP() << "no modem pseudo-terminal (socat)";
  }
  void TearDown() override {
    Modem.reset();
    SMSGatewayTest::TearDown();
  }
  std::unique_ptr<TSMSGateway> Make(bool Suspended) {
    auto G = std::make_unique<TSMSGateway>(Gateway("gsm", smsgtGSM, Modem->Device()), Suspended);
    G->SMS->Sleeper = [](int) {};
    G->SMS->ReadTimeout = 4000;
    return G;
  }
  int Logs(const std::string& Text) {
    int N = 0;
    for (const auto& L : SMSLogLines())
      if (L.find(Text) != std::string::npos) ++N;
    return N;
  }
  std::unique_ptr<testsupport::TModemTestPeer> Modem;
};

TEST_F(SMSModemGatewayTest, APartIsSentRetriedAfterAnErrorAndTheModemReinitialisedAfterThreeFailures) {
  auto G = Make(true);
  const TSMSStruct Q = Queue("+491701234", "Via the modem");
  TSMSStruct D;
  ASSERT_TRUE(G->Get(D, true));
  ASSERT_TRUE(G->Send(D));
  EXPECT_NE(Modem->Control("sent").find(Q.Data.substr(2)), std::string::npos) << Modem->Control("sent");
  EXPECT_EQ(QueueFiles(), 0u);

  ASSERT_EQ(Modem->Control("mode cmserror"), "OK");
  Queue("+491701234", "Refused for now");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(G->Get(D, true));
    EXPECT_FALSE(G->Send(D));
    G->ProcessFailed(false);
  }
  EXPECT_EQ(QueueFiles(), 1u);
  EXPECT_EQ(Logs("gsm: Device will be reinitialized"), 1);
  ASSERT_EQ(Modem->Control("mode normal"), "OK");
  ASSERT_TRUE(G->Get(D, true));
  EXPECT_TRUE(G->Send(D));
  // The send after the third failure ran the initialisation dialogue again.
  EXPECT_EQ(Logs("gsm: Device initialized"), 2);
  EXPECT_TRUE(Notices().empty());

  // A PDU the modem refuses for good (+CMS ERROR: 304) is given up at once.
  TSMSStruct Bad = Queue("+491701234", "Broken");
  Bad.Data += "0";
  ASSERT_TRUE(SMSAddToQueue(Bad, {}, true));
  ASSERT_TRUE(G->Get(D, true));
  EXPECT_FALSE(G->Send(D));
  EXPECT_EQ(QueueFiles() + QueueFiles(".tm$"), 0u);
  EXPECT_EQ(Notices().size(), 1u);
}

TEST_F(SMSModemGatewayTest, AModemThatStopsAnsweringIsInitialisedAgainAfterThreePolls) {
  auto G = Make(true);
  ASSERT_TRUE(G->Check());  // set up, nothing stored
  ASSERT_EQ(Modem->Control("mode silent"), "OK");
  G->SMS->ReadTimeout = 300;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(G->Check());
  EXPECT_EQ(Logs("gsm: Device will be reinitialized"), 1);
  ASSERT_EQ(Modem->Control("mode normal"), "OK");
  G->SMS->ReadTimeout = 4000;
  EXPECT_TRUE(G->Check());
  EXPECT_EQ(Logs("gsm: Device initialized"), 2);
}

TEST_F(SMSModemGatewayTest, TheThreadSendsQueuedPartsAndDeliversReceivedMessages) {
  MailServer.SMSDeliverContent = true;
  ASSERT_EQ(Modem->Control("store " + DeliverPDU(SubmitPDU("+4917099999", "Hi Bob #bob@example.com#"))).rfind("OK", 0),
            0u);
  auto G = Make(true);
  SMSGatewayList.push_back(G.get());
  G->Resume();
  const TSMSStruct Q = Queue("+491701234", "From the thread");
  bool Sent = false, Delivered = false;
  for (int i = 0; i < 200 && !(Sent && Delivered); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Sent = Modem->Control("sent").find(Q.Data.substr(2)) != std::string::npos;
    Delivered = !Mailbox("bob").empty();
  }
  G->Terminate();
  G->Event.SetEvent();
  G->WaitFor();
  SMSGatewayList.clear();
  EXPECT_TRUE(Sent);
  ASSERT_TRUE(Delivered);
  const std::string Mail = Mailbox("bob")[0];
  EXPECT_NE(Mail.find("From: +4917099999 <+4917099999@sms.example.com>"), std::string::npos) << Mail;
  EXPECT_NE(Mail.find("Hi Bob #bob@example.com#"), std::string::npos);
  EXPECT_EQ(Modem->Control("stored"), "[]");
}

TEST_F(SMSModemGatewayTest, AConcatenatedMessageOutOfOrderIsDeliveredWhenCompleteAndAnIncompleteOneExpires) {
  MailServer.SMSDeliverContent = true;
  auto G = Make(true);
  auto Store = [&](int Ref, int Index, const std::string& Text) {
    return Modem->Control("store " + DeliverPDU(SubmitPDU("+4917099999", Text, Concat(Ref, 3, Index))));
  };
  Store(5, 3, " #carol@example.com#");
  Store(5, 1, "Three parts,");
  ASSERT_TRUE(G->Check());
  EXPECT_TRUE(Mailbox("carol").empty());  // part 2 still missing: stays on the modem
  EXPECT_NE(Modem->Control("stored"), "[]");
  Store(5, 2, " in order");
  ASSERT_TRUE(G->Check());
  ASSERT_EQ(Mailbox("carol").size(), 1u);
  EXPECT_NE(Mailbox("carol")[0].find("Three parts, in order #carol@example.com#"), std::string::npos)
      << Mailbox("carol")[0];
  EXPECT_EQ(Modem->Control("stored"), "[]");

  // A set that never completes goes out, marked, after its time.
  Store(6, 1, "Lost middle #carol@example.com#");
  Store(6, 3, " end");
  ASSERT_TRUE(G->Check());
  EXPECT_EQ(Mailbox("carol").size(), 1u);
  smtp_test::TTestClock::Set(rtl::NowUTC() + (SMSIncompleteSetExpirySecs + 60) / 86400.0);
  ASSERT_TRUE(G->Check());
  ASSERT_EQ(Mailbox("carol").size(), 2u);
  bool Marked = false;
  for (const auto& M : Mailbox("carol"))
    Marked |= M.find("Lost middle #carol@example.com#[...] end") != std::string::npos;
  EXPECT_TRUE(Marked);
  EXPECT_TRUE(Logged("delivered without part(s) 2"));
  EXPECT_EQ(Modem->Control("stored"), "[]");

  // A sender that cut an emoji's surrogate pair (D83D DE00) between two
  // UCS-2 parts: the halves stand in the parts' user data in place of
  // U+E000 and U+E001.
  auto StoreUCS2 = [&](int Index, const std::string& Text, const std::string& Placeholder, const std::string& Half) {
    std::string PDU = DeliverPDU(SubmitPDU("+4917099999", Text, Concat(7, 2, Index)));
    const std::size_t At = PDU.rfind(Placeholder);
    EXPECT_NE(At, std::string::npos) << PDU;
    return Modem->Control("store " + PDU.replace(At, 4, Half));
  };
  StoreUCS2(2, "\xee\x80\x81 see you", "E001", "DE00");
  StoreUCS2(1, "Smile #carol@example.com# \xee\x80\x80", "E000", "D83D");
  ASSERT_TRUE(G->Check());
  ASSERT_EQ(Mailbox("carol").size(), 3u);
  bool Whole = false;
  for (const auto& M : Mailbox("carol")) Whole |= M.find("# \xf0\x9f\x98\x80 see you") != std::string::npos;
  EXPECT_TRUE(Whole) << Mailbox("carol").back();
}

// ---- Received messages --------------------------------------------------------------------

/// Python's email package on a message file: From's display name and
/// address, To, Subject and the decoded body, joined by "|".
std::string PythonMailReading(const std::string& File) {
  const std::string Cmd =
      testsupport::SystemPython() +
      " -c 'import sys, email, email.policy\n"
      "m = email.message_from_binary_file(open(sys.argv[1], \"rb\"), policy=email.policy.default)\n"
      "a = m[\"From\"].addresses[0]\n"
      "sys.stdout.write(\"|\".join([a.display_name, a.addr_spec, str(m[\"To\"]), str(m[\"Subject\"]),"
      " m.get_content().strip()]))' '" +
      File + "' 2>&1";
  std::string Out;
  FILE* P = ::popen(Cmd.c_str(), "r");
  if (!P) return Out;
  char Buf[4096];
  for (std::size_t N; (N = fread(Buf, 1, sizeof Buf, P)) > 0;) Out.append(Buf, N);
  ::pclose(P);
  return Out;
}

TEST_F(SMSGatewayTest, ReceivedMessagesFindTheirRecipient) {
  TSMSGateway G(Gateway("gsm", smsgtHTTP, ""), true);  // delivery needs no device
  MailServer.SMSReplyMessage = true;
  // Bob wrote to the phone: its reply goes to him, with the stored name.
  MailServer.SMSSubjectPrefix.Assign("SMS:");
  std::string Number = "+4917055555", Name = "Dana M\xc3\xbcller";
  SMSProcessSenderReply("gsm", Number, Name, "bob@example.com");
  ASSERT_TRUE(G.ProcessMessage("Thanks Bob\nsee you", "004917055555"));
  ASSERT_EQ(Mailbox("bob").size(), 1u);
  // As Python's email package reads the delivered message.
  const std::string Mail = Root + "bob.eml";
  testsupport::WriteFileBytes(Mail, Mailbox("bob")[0]);
  EXPECT_EQ(PythonMailReading(Mail),
            "Dana M\xc3\xbcller|+4917055555@sms.example.com|bob@example.com|SMS: Thanks Bob|Thanks Bob\nsee you");
  // The octets of an 8-bit message that are not UTF-8 (a Latin-1 text) are
  // read in the system code page, in the subject and the body.
  ASSERT_TRUE(G.ProcessMessage("Gr\xfc\xdf Gott, \xe0 bient\xf4t", "+4917055555"));
  ASSERT_EQ(Mailbox("bob").size(), 2u);
  for (const std::string& M : Mailbox("bob"))
    if (M.find(" Gott") != std::string::npos) testsupport::WriteFileBytes(Mail, M);
  EXPECT_EQ(PythonMailReading(Mail), "Dana M\xc3\xbcller|+4917055555@sms.example.com|bob@example.com|"
                                     "SMS: Gr\xc3\xbc\xc3\x9f Gott, \xc3\xa0 bient\xc3\xb4t|"
                                     "Gr\xc3\xbc\xc3\x9f Gott, \xc3\xa0 bient\xc3\xb4t");
  // Lines that start with "." keep every dot, and a line of one "." ends
  // nothing.
  ASSERT_TRUE(G.ProcessMessage("...running late\n.\nbye\n..two", "+4917055555"));
  ASSERT_EQ(Mailbox("bob").size(), 3u);
  for (const std::string& M : Mailbox("bob"))
    if (M.find("running late") != std::string::npos) testsupport::WriteFileBytes(Mail, M);
  EXPECT_EQ(PythonMailReading(Mail), "Dana M\xc3\xbcller|+4917055555@sms.example.com|bob@example.com|"
                                     "SMS: ...running late|...running late\n.\nbye\n..two");

  // Two users wrote to it: a collision, marked, to the rules, then (no rule
  // took it) to the administrator.
  SMSProcessSenderReply("gsm", Number, Name, "carol@example.com");
  StructureUnit::TDomainConfig Cfg = Domain();
  Cfg.Administrator.AdminEmail.Assign("admin@example.com");
  WriteDomain("example.com", Cfg);
  testsupport::WriteFileBytes(CommandUnit::ConfigPath + "smsrules.dat", "<filters><filter/></filters>");
  ASSERT_TRUE(G.ProcessMessage("Who is this?", "+4917055555"));
  ASSERT_EQ(Mailbox("admin").size(), 1u);
  EXPECT_NE(Mailbox("admin")[0].find("Who is this?"), std::string::npos);
  EXPECT_NE(Mailbox("admin")[0].find("X-SMS-Collision: 1"), std::string::npos);
  EXPECT_EQ(Mailbox("bob").size(), 3u);
  EXPECT_TRUE(Mailbox("carol").empty());

  // An address of the instant-messaging e-mail service becomes an instant
  // message to the user it names.
  MailServer.SMSDeliverContent = true;
  MailServer.IMEmailTransport.Assign("im.example.com");
  {
    smtp_test::TRunningService IM(Root, ServicesFuncUnit::stIM);
    ASSERT_TRUE(IM.Ready());
    G.ProcessMessage("ping #carol%example.com@im.example.com", "+4917077777");
    ASSERT_EQ(IM.Service.CountOf("IMSendMessage"), 1u);
    EXPECT_NE(IM.Service.Calls().back().find("carol@example.com"), std::string::npos);
  }
}

TEST_F(SMSGatewayTest, AMessageNobodyTakesIsKeptInTheFailedFolder) {
  TSMSGateway G(Gateway("gsm", smsgtHTTP, ""), true);
  ASSERT_TRUE(G.ProcessMessage("For no one", "+4917012121"));  // no administrator configured
  std::vector<std::string> Kept;
  for (auto& E : fs::directory_iterator(Root + "sms/_failed")) Kept.push_back(accounts_test::ReadAll(E.path()));
  ASSERT_EQ(Kept.size(), 1u);
  EXPECT_NE(Kept[0].find("For no one"), std::string::npos);
  EXPECT_TRUE(Logged("gsm: Received message from +4917012121 could not be delivered, kept as "));
  EXPECT_EQ(SMSContentAddress("text #a@b.c# more"), "a@b.c");
  EXPECT_EQ(SMSContentAddress("ends with # a@b.c "), "a@b.c");
  EXPECT_EQ(SMSContentAddress("no address"), "");
  EXPECT_EQ(G.CreateFromHeader("+49170@x", "Eve"), "Eve <+49170@sms.example.com>");
  // An alphanumeric originator is any text: it cannot bring an address of
  // its own into the header.
  EXPECT_EQ(G.CreateFromHeader("ceo@bank.test> <x", ""), "\"ceo@bank.test> <x\" <ceo@sms.example.com>");
  EXPECT_EQ(G.CreateFromHeader("My Bank", ""), "My Bank <MyBank@sms.example.com>");
}

}  // namespace
}  // namespace sms_test
