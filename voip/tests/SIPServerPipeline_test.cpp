// The request pipeline driven by sipp phones through the test host: each
// refusal with its status and the headers it must carry (the challenge of
// 401, the refused option tags of 420), loops found by Record-Route and by
// the server's own Via, relaying to an address outside this server only for
// authenticated users, and a proxied call whose in-dialog requests follow
// the Record-Route back through the server as loose routes.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/StructureUnit.h"
#include "testsupport/RunTool.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/SIPTestLocations.h"
#include "testsupport/SippPeer.h"
#include "testsupport/UdpTestPeer.h"
#include "voip/SIPCalls.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

namespace voip_test {
namespace {

namespace fs = std::filesystem;
using namespace SIPUnit;
using testsupport::TSIPTestHost;

const char* const Head = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"pipeline\">\n";

std::string Send(const std::string& Text) { return "<send><![CDATA[\n\n" + Text + "\n]]></send>\n"; }

/// A request line of its own (URI and version as given) with the usual
/// headers from alice; Extra lines go before Content-Length.
std::string Request(const std::string& Method, const std::string& URI, const std::string& Extra = {},
                    const std::string& Version = "SIP/2.0", int CSeq = 1, bool PeerTag = false,
                    const std::string& MaxForwards = "Max-Forwards: 70\n") {
  return Method + " " + URI + " " + Version + "\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:alice@127.0.0.1>;tag=[pid]SIPpTag00[call_number]\n"
         "To: <" + (URI.starts_with("sip:") ? URI : std::string("sip:svc@127.0.0.1")) + ">" +
         (PeerTag ? "[peer_tag_param]" : "") + "\n"
         "Call-ID: [call_id]\n"
         "CSeq: " + std::to_string(CSeq) + " " + Method + "\n"
         "Contact: <sip:alice@[local_ip]:[local_port]>\n" + MaxForwards + Extra +
         "Content-Length: 0\n";
}

/// A response that must carry Header matching Regexp (when given).
std::string Expect(const std::string& Status, const std::string& Header = {}, const std::string& Regexp = {}) {
  if (Header.empty()) return "<recv response=\"" + Status + "\"/>\n";
  return "<recv response=\"" + Status + "\"><action><ereg regexp=\"" + Regexp + "\" search_in=\"hdr\" header=\"" +
         Header + "\" check_it=\"true\" assign_to=\"m\"/></action></recv>\n<Reference variables=\"m\"/>\n";
}

std::string Answer(const std::string& Status, bool Tag = true, const std::string& Extra = {}) {
  return "SIP/2.0 " + Status + "\n[last_Via:]\n[last_From:]\n[last_To:]" +
         (Tag ? ";tag=[pid]SIPpTag01[call_number]" : "") + "\n[last_Call-ID:]\n[last_CSeq:]\n" + Extra +
         "Contact: <sip:svc@127.0.0.1:[local_port]>\nContent-Length: 0\n";
}

class SIPServerPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    FFolder = (fs::temp_directory_path() /
               ("sippipe-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
    FHost = std::make_unique<TSIPTestHost>(FFolder + "/host");
    ASSERT_TRUE(FHost->Ok());
    StructureUnit::MailServer.SIPRTPDisableProxy = true;
  }
  void TearDown() override {
    JoinAll();
    FHost.reset();
    if (!FFolder.empty()) fs::remove_all(FFolder);
  }
  void JoinAll() {
    for (auto& T : FThreads) T.join();
    FThreads.clear();
  }
  std::string Write(const std::string& Name, const std::string& Text) {
    const std::string Path = FFolder + "/" + Name;
    std::ofstream(Path, std::ios::binary) << Text;
    return Path;
  }
  /// Runs a UAC scenario from Port (0: a free one) against the server.
  int RunUac(const std::string& Scenario, std::string& Output, uint16_t Port = 0) {
    const std::string File = Write("uac.xml", Scenario);
    return testsupport::RunSipp({"127.0.0.1:" + std::to_string(FHost->Port()), "-sf", File, "-s", "svc", "-i",
                                 "127.0.0.1", "-m", "1", "-timeout", "20s", "-timeout_error", "-nostdin"},
                                &Output, Port);
  }
  /// A sipp UAS on a free port in the background; bound as a phone of
  /// Email when that is given.
  uint16_t StartUas(const std::string& Name, const std::string& Scenario, int& Code, std::string& Output,
                    const std::string& Email = "svc@127.0.0.1") {
    const std::string File = Write(Name + ".xml", Scenario);
    const uint16_t Port = testsupport::StartSipp(
        FThreads, {"-sf", File, "-i", "127.0.0.1", "-m", "1", "-timeout", "20s", "-timeout_error", "-nostdin"}, Code,
        Output);
    EXPECT_NE(Port, 0);
    if (!Email.empty()) {
      EXPECT_TRUE(testsupport::SIPTestBind(FHost->Locations(), Email,
                                           "sip:" + Email.substr(0, Email.find('@')) + "@127.0.0.1:" +
                                               std::to_string(Port),
                                           "127.0.0.1", Port));
    }
    return Port;
  }
  std::string FFolder;
  std::unique_ptr<TSIPTestHost> FHost;
  std::vector<std::thread> FThreads;
};

// Each refusal of the pipeline as sipp sees it.
TEST_F(SIPServerPipeline, RefusalsWithTheirStatusAndHeaders) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  const std::string Self = "sip:[remote_ip]:[remote_port]";
  const std::string User = "sip:svc@[remote_ip]:[remote_port]";
  const std::string Loop = "Record-Route: <sip:[remote_ip]:[remote_port];lr>\n";
  struct TCase {
    const char* Name;
    std::string Scenario;
  } Cases[] = {
      {"scheme", Send(Request("OPTIONS", "tel:+15551234")) + Expect("416")},
      {"version", Send(Request("OPTIONS", Self, "", "XIP/2.0")) + Expect("400")},
      {"hops zero", Send(Request("OPTIONS", Self, "", "SIP/2.0", 1, false, "Max-Forwards: 0\n")) + Expect("483")},
      {"hops not a number",
       Send(Request("OPTIONS", Self, "", "SIP/2.0", 1, false, "Max-Forwards: many\n")) + Expect("483")},
      // RFC 3261 8.2.2.3: the refused option tags come back in Unsupported.
      {"proxy-require",
       Send(Request("OPTIONS", Self, "Proxy-Require: foo, bar\n")) + Expect("420", "Unsupported:", "foo, bar")},
      {"record-route loop",
       Send(Request("INVITE", "sip:bob@192.0.2.1", Loop + Loop + Loop)) + Expect("482")},
      {"nobody", Send(Request("INVITE", "sip:nobody@[remote_ip]:[remote_port]")) + Expect("404")},
      // A relay to an address outside this server for a sender that is
      // not authenticated: challenged, nothing sent on.
      {"foreign domain", Send(Request("INVITE", "sip:bob@192.0.2.1")) + "<recv response=\"100\"/>\n" +
                             Expect("401", "WWW-Authenticate:", "^ *Digest realm=.*nonce=")},
  };
  for (const auto& C : Cases) {
    std::string Out;
    const int Code = RunUac(std::string(Head) + C.Scenario + "</scenario>\n", Out);
    EXPECT_EQ(Code, 0) << C.Name << "\n" << Out.substr(0, 3000) << "\nHOST:\n" << FHost->Log().substr(0, 6000);
  }
  EXPECT_EQ(FHost->Log().find("192.0.2.1 UDP\r\nINVITE"), std::string::npos) << "nothing relayed";
  EXPECT_EQ(FHost->Log().find("Sent to 192.0.2.1"), std::string::npos);

  // Anonymous access switched off: a call to a user of the server is
  // challenged.
  StructureUnit::MailServer.SIPDisableAnonymousAccess = true;
  std::string Out;
  EXPECT_EQ(RunUac(std::string(Head) + Send(Request("INVITE", User)) +
                       Expect("401", "WWW-Authenticate:", "^ *Digest realm=.*nonce=") + "</scenario>\n",
                   Out),
            0)
      << Out.substr(0, 3000) << FHost->Log().substr(0, 6000);
  StructureUnit::MailServer.SIPDisableAnonymousAccess = false;

  // The call limit: two ringing calls already, limit 1 (one over it is
  // admitted), the third is busy.
  TSIPCallsObject& Calls = *SIPCalls.load();
  StructureUnit::MailServer.SIPMaxCalls = 1;
  for (const char* Id : {"held-1@test", "held-2@test"}) {
    std::string P = std::string("INVITE sip:svc@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK") +
                    Id + "\r\nFrom: <sip:carol@127.0.0.1>;tag=1\r\nTo: <sip:svc@127.0.0.1>\r\nCall-ID: " + Id +
                    "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    SIPServer::TSIPServer S;
    S.ParseData(P, nullptr, nullptr);
    Calls.ProcessCall(P, &S);
  }
  EXPECT_EQ(RunUac(std::string(Head) + Send(Request("INVITE", User)) + Expect("486") +
                       "</scenario>\n",
                   Out),
            0)
      << Out.substr(0, 3000) << FHost->Log().substr(0, 6000);
  StructureUnit::MailServer.SIPMaxCalls = 0;
}

// A request that comes back with the server's own Via and the same branch
// (same request URI, same Vias below) is a loop, even without Record-Route.
TEST_F(SIPServerPipeline, LoopByTheServersOwnVia) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  StructureUnit::MailServer.SIPNoRecordRoute = true;
  const uint16_t UacPort = testsupport::FreeUdpTcpPort();
  ASSERT_TRUE(testsupport::SIPTestBind(FHost->Locations(), "alice@127.0.0.1",
                                       "sip:alice@127.0.0.1:" + std::to_string(UacPort), "127.0.0.1", UacPort));
  std::string Out;
  const int Code = RunUac(std::string(Head) + Send(Request("INVITE", "sip:bob@localhost:[remote_port]")) +
                              "<recv response=\"100\"/>\n" + Expect("482") + "</scenario>\n",
                          Out, UacPort);
  StructureUnit::MailServer.SIPNoRecordRoute = false;
  EXPECT_EQ(Code, 0) << Out.substr(0, 3000) << FHost->Log().substr(0, 8000);
  // Received, sent on once, received again and refused (482 to the
  // server's own Via, passed back to alice). The server logs a message
  // after sending it: alice may have the last 482 before its line is in.
  EXPECT_TRUE(FHost->WaitForLog("\r\nSIP/2.0 482 Loop Detected\r\n", 3)) << FHost->Log();
  EXPECT_EQ(TSIPTestHost::Occurrences(FHost->Log(), "\r\nINVITE sip:bob@localhost:"), 3) << FHost->Log();
  EXPECT_EQ(TSIPTestHost::Occurrences(FHost->Log(), "\r\nSIP/2.0 482 Loop Detected\r\n"), 3) << FHost->Log();
}

// A call through the server: the callee sees the server's Via and
// Record-Route; the caller's ACK and BYE carry the Record-Route back as a
// loose Route, which the server takes off before passing them on.
TEST_F(SIPServerPipeline, ProxiedCallWithRecordRouteAndLooseRoutes) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  const std::string Uas = std::string(Head) +
                          "<recv request=\"INVITE\"><action><ereg regexp=\";lr\" search_in=\"hdr\" "
                          "header=\"Record-Route:\" check_it=\"true\" assign_to=\"rr\"/></action></recv>\n"
                          "<Reference variables=\"rr\"/>\n" +
                          Send(Answer("180 Ringing", true, "[last_Record-Route:]\n")) +
                          Send(Answer("200 OK", true, "[last_Record-Route:]\n")) + "<recv request=\"ACK\"/>\n" +
                          "<recv request=\"BYE\"/>\n" + Send(Answer("200 OK", false)) + "</scenario>\n";
  int UasCode = -1;
  std::string UasOut;
  const uint16_t UasPort = StartUas("uas", Uas, UasCode, UasOut);
  auto InDialog = [](const std::string& Method, int CSeq) {
    return Method + " [next_url] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "[routes]\n"
           "From: <sip:alice@127.0.0.1>;tag=[pid]SIPpTag00[call_number]\n"
           "To: <sip:svc@127.0.0.1>[peer_tag_param]\n"
           "Call-ID: [call_id]\nCSeq: " + std::to_string(CSeq) + " " + Method + "\n"
           "Contact: <sip:alice@[local_ip]:[local_port]>\nMax-Forwards: 70\nContent-Length: 0\n";
  };
  const std::string Uac = std::string(Head) + Send(Request("INVITE", "sip:svc@[remote_ip]:[remote_port]")) +
                          "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n" +
                          "<recv response=\"200\" rrs=\"true\"/>\n" + Send(InDialog("ACK", 1)) +
                          "<pause milliseconds=\"100\"/>\n" + Send(InDialog("BYE", 2)) +
                          Expect("200") + "</scenario>\n";
  std::string UacOut;
  const int UacCode = RunUac(Uac, UacOut);
  JoinAll();
  const std::string Log = FHost->Log();
  const std::string Diag = "UAC:\n" + UacOut.substr(0, 2500) + "\nUAS:\n" + UasOut.substr(0, 2500) + "\nHOST:\n" +
                           Log.substr(0, 14000);
  EXPECT_EQ(UacCode, 0) << Diag;
  EXPECT_EQ(UasCode, 0) << Diag;
  // The server's address as it shows it to a peer on this machine.
  const std::string Own = SIPGetHost(nullptr, "127.0.0.1", siphtDestination) + ":" + std::to_string(FHost->Port());
  // The INVITE the callee got: the server's Via on top, its Record-Route.
  const std::size_t Sent = Log.find("Sent to 127.0.0.1:" + std::to_string(UasPort));
  ASSERT_NE(Sent, std::string::npos) << Diag;
  const std::string Invite = Log.substr(Sent, Log.find("\r\n\r\n", Sent) - Sent);
  EXPECT_NE(Invite.find("\r\nVia: SIP/2.0/UDP " + Own + ";rport;branch=z9hG4bK"), std::string::npos) << Invite;
  EXPECT_NE(Invite.find("\r\nRecord-Route: <sip:" + Own + ";lr;transport=UDP>"), std::string::npos) << Invite;
  EXPECT_NE(Invite.find("\r\nMax-Forwards: 69"), std::string::npos) << Invite;
  // The caller's BYE came with the server's Route; the copy passed on has
  // none.
  const std::string ByeLine = "BYE sip:svc@127.0.0.1:" + std::to_string(UasPort) + " SIP/2.0\r\n";
  const std::size_t In = Log.find(ByeLine), Out = Log.rfind(ByeLine);
  ASSERT_NE(In, std::string::npos) << Diag;
  ASSERT_NE(In, Out) << Diag;
  const std::string Received = Log.substr(In, Log.find("\r\n\r\n", In) - In);
  const std::string Passed = Log.substr(Out, Log.find("\r\n\r\n", Out) - Out);
  EXPECT_NE(Received.find("\r\nRoute: <sip:" + Own), std::string::npos) << Received;
  EXPECT_EQ(Passed.find("\r\nRoute:"), std::string::npos) << Passed;
}

// Routing repair: a Route that names this machine on a port that is not
// the server's stays and leads the request; a strict-routing hop that put
// the server into the request URI gets the last Route back as the URI; a
// maddr naming the server is taken off. A request without Max-Forwards
// leaves with 20.
TEST_F(SIPServerPipeline, RoutesRepairedAndKept) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  const std::string Uas = std::string(Head) + "<recv request=\"OPTIONS\"/>\n" + Send(Answer("200 OK")) +
                          "<recv request=\"OPTIONS\"/>\n" + Send(Answer("200 OK")) + "<recv request=\"OPTIONS\"/>\n" +
                          Send(Answer("200 OK")) + "</scenario>\n";
  int UasCode = -1;
  std::string UasOut;
  const uint16_t UasPort = StartUas("uas", Uas, UasCode, UasOut, "");
  const std::string P = std::to_string(UasPort);
  const uint16_t UacPort = testsupport::FreeUdpTcpPort();
  ASSERT_TRUE(testsupport::SIPTestBind(FHost->Locations(), "alice@127.0.0.1",
                                       "sip:alice@127.0.0.1:" + std::to_string(UacPort), "127.0.0.1", UacPort));
  const std::string Uac =
      std::string(Head) +
      Send(Request("OPTIONS", "sip:bob@192.0.2.1", "Route: <sip:127.0.0.1:" + P + ";lr>\n", "SIP/2.0", 1, false, "")) +
      Expect("200") +
      Send(Request("OPTIONS", "sip:[remote_ip]:[remote_port]", "Route: <sip:bob@127.0.0.1:" + P + ">\n", "SIP/2.0", 2)) +
      Expect("200") +
      Send(Request("OPTIONS", "sip:bob@127.0.0.1:" + P + ";maddr=[remote_ip]", "", "SIP/2.0", 3)) + Expect("200") +
      "</scenario>\n";
  std::string UacOut;
  const int UacCode = RunUac(Uac, UacOut, UacPort);
  JoinAll();
  const std::string Log = FHost->Log();
  const std::string Diag = "UAC:\n" + UacOut.substr(0, 2500) + "\nUAS:\n" + UasOut.substr(0, 2500) + "\nHOST:\n" +
                           Log.substr(0, 14000);
  EXPECT_EQ(UacCode, 0) << Diag;
  EXPECT_EQ(UasCode, 0) << Diag;
  const std::size_t First = Log.find("\r\nOPTIONS sip:bob@192.0.2.1 SIP/2.0", Log.find("Sent to 127.0.0.1:" + P));
  ASSERT_NE(First, std::string::npos) << Diag;
  const std::string Sent = Log.substr(First, Log.find("\r\n\r\n", First + 2) - First);
  EXPECT_NE(Sent.find("\r\nMax-Forwards: 20"), std::string::npos) << Sent;
  // The repaired request and the one whose maddr named the server go out
  // with the plain URI.
  EXPECT_EQ(TSIPTestHost::Occurrences(Log, "\r\nOPTIONS sip:bob@127.0.0.1:" + P + " SIP/2.0"), 2) << Diag;
  // Only the received start line has the maddr; the caller got its answer
  // back along its own Via.
  EXPECT_EQ(TSIPTestHost::Occurrences(Log, ";maddr=127.0.0.1 SIP/2.0\r\n"), 1) << Diag;
  EXPECT_EQ(Log.find("Sent to 192.0.2.1"), std::string::npos);
}

}  // namespace
}  // namespace voip_test
