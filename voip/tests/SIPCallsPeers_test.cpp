// Calls from a sipp UAC through the server to sipp UASes on loopback,
// followed through the call table: ringing, answer, ACK, BYE, CANCEL, busy,
// forked answers, both legs hung up by the server; the server's call log.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/StructureUnit.h"
#include "testsupport/RunTool.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/SIPTestPhones.h"
#include "testsupport/SippPeer.h"
#include "testsupport/UdpTestPeer.h"
#include "voip/SIPCalls.h"
#include "voip/SIPServer.h"

namespace voip_test {
namespace {

namespace fs = std::filesystem;
using namespace SIPUnit;
using testsupport::TSIPTestHost;

// Runs whole calls between sipp processes with the server in the middle, and judges them by the
// exit codes of the peers, the server's call table and its two logs. Small builders put together
// the XML scenarios, and the fixture writes them to a folder, starts the phones, registers them
// and then starts the caller. Each sipp runs in a thread that writes its exit code and output into
// variables of the test, so JoinAll must come before these are read and before they go out of
// scope. The call table and the settings are process-wide and are reached directly.
std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Holds only the opening, so each builder has to add the closing scenario tag itself. The XML
// declaration must be the very first text in the file, which is why nothing stands before it in
// the literal.
const char* const ScenarioHead = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="call">
)";

std::string Send(const std::string& Text) { return "<send><![CDATA[\n\n" + Text + "\n]]></send>\n"; }

// Words in square brackets are filled in by sipp when it sends. PeerTag adds the tag that the
// other side put into its answer: INVITE and CANCEL go without it, ACK and BYE carry it. ACK and
// CANCEL repeat the INVITE's CSeq 1, while BYE is a new request and takes 2.
std::string UacRequest(const std::string& Method, int CSeq, bool PeerTag) {
  return Method + " sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: \"Alice \\\"A\\\" Smith\" <sip:alice@example.org>;tag=[pid]SIPpTag00[call_number]\n"
         "To: <sip:[service]@[remote_ip]:[remote_port]>" + std::string(PeerTag ? "[peer_tag_param]" : "") + "\n"
         "Call-ID: [call_id]\n"
         "CSeq: " + std::to_string(CSeq) + " " + Method + "\n"
         "Contact: <sip:alice@[local_ip]:[local_port]>\n"
         "Max-Forwards: 70\n"
         "Content-Length: 0\n";
}

// The [last_...] words copy headers from the request just received. Tag is true when answering an
// INVITE, whose To has no tag yet, and false for a BYE, which already carries one and would end up
// with two. CSeq is replaced when the answer belongs to an earlier request than the last.
std::string Answer(const std::string& Status, const std::string& CSeq = "[last_CSeq:]", bool Tag = true) {
  return "SIP/2.0 " + Status + "\n[last_Via:]\n[last_From:]\n[last_To:]" +
         (Tag ? ";tag=[pid]SIPpTag01[call_number]" : "") + "\n[last_Call-ID:]\n" + CSeq +
         "\nContact: <sip:svc@127.0.0.1:[local_port]>\nContent-Length: 0\n";
}

// The caller's side. sipp works through a scenario from top to bottom, and a message that is not
// expected at its place fails the call, so each scenario also checks what the server must not pass
// on.
struct TUac {
  static std::string Answered(bool WaitForBye) {
    // 100 and 180 are optional because the caller may or may not see them before the 200, which it
    // must get.
    std::string S = ScenarioHead + Send(UacRequest("INVITE", 1, false)) + "<recv response=\"100\" optional=\"true\"/>\n" +
                    "<recv response=\"180\" optional=\"true\"/>\n<recv response=\"200\" rrs=\"true\"/>\n" +
                    Send(UacRequest("ACK", 1, true));
    // Chooses who ends the call. With true the caller waits for a BYE, which has to come from the
    // server when the callee waits for one too. With false it sends the BYE itself, 100 ms after
    // its ACK, since UDP does not guarantee that two packets arrive in the order sent.
    if (WaitForBye)
      S += "<recv request=\"BYE\"/>\n" + Send(Answer("200 OK", "[last_CSeq:]", false));
    else
      S += "<pause milliseconds=\"100\"/>\n" + Send(UacRequest("BYE", 2, true)) + "<recv response=\"200\"/>\n";
    return S + "</scenario>\n";
  }
  // No 180 is listed, so this fits a callee that refuses without ringing. The final ACK is part of
  // the INVITE's transaction, hence CSeq 1 again.
  static std::string Busy() {
    return ScenarioHead + Send(UacRequest("INVITE", 1, false)) + "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"486\"/>\n" +
           Send(UacRequest("ACK", 1, true)) + "</scenario>\n";
  }
  // The 180 is required here, because a CANCEL may be sent only after a provisional answer. Two
  // answers follow: 200 for the CANCEL itself and 487 for the INVITE that it ended, and the ACK
  // belongs to the 487.
  static std::string Cancel() {
    return ScenarioHead + Send(UacRequest("INVITE", 1, false)) + "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\"/>\n" +
           Send(UacRequest("CANCEL", 1, false)) + "<recv response=\"200\"/>\n<recv response=\"487\"/>\n" +
           Send(UacRequest("ACK", 1, true)) + "</scenario>\n";
  }
};

// The callee's side, the counterpart of the caller scenarios.
struct TUas {
  // PauseMS stretches the time between ringing and answering, which gives a second phone of the
  // same user time to react first.
  static std::string Answers(bool WaitForBye = true, int PauseMS = 0) {
    // ScenarioHead is a plain character pointer, so one side of the first + has to be a
    // std::string; adding two pointers would not compile.
    std::string S = ScenarioHead + std::string("<recv request=\"INVITE\"/>\n") + Send(Answer("180 Ringing"));
    if (PauseMS) S += "<pause milliseconds=\"" + std::to_string(PauseMS) + "\"/>\n";
    S += Send(Answer("200 OK")) + "<recv request=\"ACK\"/>\n";
    if (WaitForBye) S += "<recv request=\"BYE\"/>\n" + Send(Answer("200 OK", "[last_CSeq:]", false));
    return S + "</scenario>\n";
  }
  static std::string Busy() {
    return ScenarioHead + std::string("<recv request=\"INVITE\"/>\n") + Send(Answer("486 Busy Here")) +
           "<recv request=\"ACK\"/>\n</scenario>\n";
  }
  /// Rings (or not) and waits for the CANCEL: 200, 487, ACK.
  static std::string Cancelled(bool Ring) {
    std::string S = ScenarioHead + std::string("<recv request=\"INVITE\"/>\n");
    // Without ringing, the phone gives no sign of life until the CANCEL arrives.
    if (Ring) S += Send(Answer("180 Ringing"));
    // After the CANCEL the copied headers are those of the CANCEL. The 487 answers the INVITE, so
    // its CSeq is written out; the 1 must stay equal to the number that the caller scenarios give
    // their INVITE.
    return S + "<recv request=\"CANCEL\"/>\n" + Send(Answer("200 OK", "[last_CSeq:]", false)) +
           Send(Answer("487 Request Terminated", "CSeq: 1 INVITE")) + "<recv request=\"ACK\"/>\n</scenario>\n";
  }
};

class SIPCallsPeers : public ::testing::Test {
 public:
  void SetUp() override {
    // Skipping leaves SetUp at once, but TearDown still runs, with no host and an empty FFolder.
    // That is why the folder name is tested there before anything is removed.
    if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    // Process number and test name keep tests that run side by side out of each other's folders.
    FFolder = (fs::temp_directory_path() /
               ("sipcalls-peers-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
    // An earlier process with the same number may have left its files, and an old call log would
    // upset the line counts.
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
    FHost = std::make_unique<TSIPTestHost>(FFolder + "/host");
    ASSERT_TRUE(FHost->Ok());
    auto& M = StructureUnit::MailServer;
    M.SIPCalls = true;
    // CallLog reads this same path, so the two have to be changed together.
    M.SIPCallsFile.Assign(FFolder + "/calls.log");
    M.SIPRTPDisableProxy = true;
  }
  void TearDown() override {
    // Joining comes first for two reasons: destroying a thread that was not joined ends the
    // program, and the peers need a living host to finish their scenarios. The host goes next,
    // since it keeps its files in the folder removed last.
    JoinAll();
    FHost.reset();
    if (!FFolder.empty()) fs::remove_all(FFolder);
  }
  std::string Write(const std::string& Name, const std::string& Text) {
    const std::string Path = FFolder + "/" + Name;
    // The unnamed stream is closed at the end of the statement, so sipp finds the complete text
    // when it opens the path.
    std::ofstream(Path, std::ios::binary) << Text;
    return Path;
  }
  /// Starts a sipp UAS running Scenario on a fresh port, registered as a
  /// phone of svc@127.0.0.1; its exit code goes to Code.
  uint16_t StartUas(const std::string& Name, const std::string& Scenario, int& Code, std::string& Output) {
    // Name becomes the file name, so phones that run at the same time need different names, or the
    // second would overwrite the scenario of the first.
    const std::string File = Write(Name + ".xml", Scenario);
    // "-m 1" makes sipp leave after one call, and the timeout turns a call that hangs into a
    // failing exit code after 20 seconds, so JoinAll comes to an end either way. Code and Output
    // are written from another thread and must outlive it.
    const uint16_t Port = testsupport::StartSipp(
        FThreads, {"-sf", File, "-i", "127.0.0.1", "-m", "1", "-timeout", "20s", "-timeout_error", "-nostdin"}, Code,
        Output);
    EXPECT_NE(Port, 0);
    // The phone is put straight into the location table without a REGISTER. The server rings the
    // phones known when the INVITE arrives, so phones have to be started before the caller.
    testsupport::AddPhone(FHost->Locations(), Port);
    return Port;
  }
  /// Runs the sipp UAC with Scenario against the server in the background,
  /// from a free port (put into Port, when given, once it has ended).
  void StartUac(const std::string& Scenario, int& Code, std::string& Output, const std::string& Mode = "u1",
                uint16_t* Port = nullptr) {
    // The name is fixed, so a second caller may be started only after the first has been joined.
    const std::string File = Write("uac.xml", Scenario);
    const std::string Server = "127.0.0.1:" + std::to_string(FHost->Port());
    // File, Server, Mode and Port are copied because this function returns while the thread is
    // still running. Code and Output refer to the test's own variables, which have to live until
    // JoinAll.
    FThreads.emplace_back([File, Port, Server, Mode, &Code, &Output] {
      // Takes the port when the test did not ask for it, since RunSipp needs a variable to write
      // to.
      uint16_t Own = 0;
      Code = testsupport::RunSipp({Server, "-sf", File, "-s", "svc", "-i", "127.0.0.1", "-m", "1", "-t", Mode,
                                   "-timeout", "20s", "-timeout_error", "-nostdin"},
                                  &Output, Port ? *Port : Own);
    });
  }
  void JoinAll() {
    // Joining the same thread twice throws, so the list is emptied afterwards. That makes a second
    // call harmless, which is needed because TearDown joins again after the tests have done so.
    for (auto& T : FThreads) T.join();
    FThreads.clear();
  }
  // Returns a copy, so the test can read it once the lock is released. An answered call is
  // preferred, then the other end states in the order given, and if there is none an empty call
  // comes back. With several calls in the table it yields just one of them, so the tests use it
  // where that is enough.
  TSIPCall Only() {
    TSIPCallsObject& Calls = *SIPCalls.load();
    rtl::TCriticalSectionScope G(Calls.CS);
    TSIPCall* C = Calls.FindMemberCall("", scsAnswered, "");
    for (auto S : {scsBusy, scsNoAnswer, scsCancelled, scsFailed, scsError})
      if (!C) C = Calls.FindMemberCall("", S, "");
    return C ? *C : TSIPCall{};
  }
  std::string CallLog() { return ReadAll(FFolder + "/calls.log"); }
  // Cuts each part to a bearable length for a failure message; shorter texts are taken whole. It
  // reads the outputs that the threads write, so JoinAll has to come first.
  std::string Diagnostics(const std::string& A, const std::string& B, const std::string& C = {}) {
    return "UAC:\n" + A.substr(0, 3000) + "\nUAS:\n" + B.substr(0, 3000) + "\n" + C.substr(0, 3000) + "\nHOST:\n" +
           FHost->Log().substr(0, 12000);
  }

  std::string FFolder;
  std::unique_ptr<TSIPTestHost> FHost;
  std::vector<std::thread> FThreads;
};

// A sipp whose port another program took first (under load it happens
// between the choice of the port and sipp's start) runs again on another.
TEST_F(SIPCallsPeers, SippOnATakenPortRunsAgainOnAnother) {
  // This socket occupies the port for the whole test. RunSipp takes the port as a wish and writes
  // back the one it really used.
  const int Held = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t Port = testsupport::BindLoopback(Held, false);
  ASSERT_NE(Port, 0);
  const uint16_t Taken = Port;
  // The scenario sends one request and expects nothing back, so sipp can end with 0 although no
  // SIP server listens at the target.
  const std::string File =
      Write("options.xml", ScenarioHead + Send("OPTIONS sip:svc@[remote_ip]:[remote_port] SIP/2.0\n"
                                               "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                                               "From: <sip:alice@example.org>;tag=1\nTo: <sip:svc@example.org>\n"
                                               "Call-ID: [call_id]\nCSeq: 1 OPTIONS\nContent-Length: 0\n") +
                               "</scenario>\n");
  std::string Output;
  EXPECT_EQ(testsupport::RunSipp({"127.0.0.1:9", "-sf", File, "-i", "127.0.0.1", "-m", "1", "-timeout", "10s",
                                  "-timeout_error", "-nostdin"},
                                 &Output, Port),
            0)
      << Output;
  EXPECT_NE(Port, Taken);
  EXPECT_NE(Port, 0);
  // Closing the socket earlier would free the port, and sipp could then start on it at the first
  // try.
  close(Held);
}

TEST_F(SIPCallsPeers, AnsweredCallEndedByTheCaller) {
  // -1 is not an exit code sipp returns on success, so a peer that never reported its result fails
  // the checks for 0.
  int UasCode = -1, UacCode = -1;
  std::string UasOut, UacOut;
  const uint16_t Uas = StartUas("uas", TUas::Answers(), UasCode, UasOut);
  // Filled by the caller's thread, so it is valid only after JoinAll.
  uint16_t UacPort = 0;
  StartUac(TUac::Answered(false), UacCode, UacOut, "u1", &UacPort);
  JoinAll();
  EXPECT_EQ(UacCode, 0) << Diagnostics(UacOut, UasOut);
  EXPECT_EQ(UasCode, 0) << Diagnostics(UacOut, UasOut);
  const TSIPCall C = Only();
  EXPECT_TRUE(C.Finished);
  EXPECT_EQ(C.Status, scsAnswered);
  EXPECT_EQ(C.StatusCode, 200);
  EXPECT_EQ(C.CallerIPPort, "127.0.0.1:" + std::to_string(UacPort));
  EXPECT_EQ(C.CalleeIPPort, "127.0.0.1:" + std::to_string(Uas));
  // The scenario sends the inner quotes escaped with backslashes inside a quoted name; the table
  // holds the plain name without either.
  EXPECT_EQ(C.FromName, "Alice \"A\" Smith");
  ASSERT_EQ(C.Targets.size(), 1u);
  EXPECT_EQ(C.Targets[0].LastStatus, 200);
  const std::string Log = CallLog();
  // One line per call: the ringing, the answer and the BYE must not add lines of their own.
  EXPECT_EQ(std::count(Log.begin(), Log.end(), '\n'), 1) << Log;
  EXPECT_NE(Log.find(" alice@example.org svc@127.0.0.1 200 ANSWERED IN 127.0.0.1:" + std::to_string(UacPort) + " "),
            std::string::npos)
      << Log;
  // Fields in the log are separated by spaces, so blanks and quotes inside the name are encoded:
  // Alice "A" Smith becomes Alice%20%22A%22%20Smith and stays a single field.
  EXPECT_NE(Log.find(" Alice%20%22A%22%20Smith "), std::string::npos) << Log;
}

TEST_F(SIPCallsPeers, CallerOverTCPCalleeOverUDP) {
  int UasCode = -1, UacCode = -1;
  std::string UasOut, UacOut;
  StartUas("uas", TUas::Answers(), UasCode, UasOut);
  // "t1" lets the caller use TCP, while StartUas sets no mode and its phone stays on UDP. The
  // server therefore has to keep the transport of each leg separately.
  StartUac(TUac::Answered(false), UacCode, UacOut, "t1");
  JoinAll();
  EXPECT_EQ(UacCode, 0) << Diagnostics(UacOut, UasOut);
  EXPECT_EQ(UasCode, 0) << Diagnostics(UacOut, UasOut);
  const TSIPCall C = Only();
  EXPECT_TRUE(C.Finished);
  EXPECT_EQ(C.Status, scsAnswered);
  EXPECT_EQ(C.Caller.Transport, "TCP");
  EXPECT_EQ(C.Callee.Transport, "UDP");
  EXPECT_NE(CallLog().find(" 200 ANSWERED "), std::string::npos);
}

// Shared by the UDP and the TCP test. Both peers wait for a BYE and neither sends one, so the call
// can end in time only if the server hangs up.
void HangUpBoth(SIPCallsPeers& T, const std::string& Mode) {
  int UasCode = -1, UacCode = -1;
  std::string UasOut, UacOut;
  const uint16_t Uas = T.StartUas("uas", TUas::Answers(), UasCode, UasOut);
  T.StartUac(TUac::Answered(true), UacCode, UacOut, Mode);
  // Once the caller's ACK has been passed on to the callee, the server ends
  // the call. (A sent request is logged after it went out; a BYE sent before
  // the ACK would reach the callee first and fail its scenario.)
  const std::string AckOut = " >>> Sent to 127.0.0.1:" + std::to_string(Uas) + "(127.0.0.1:" + std::to_string(Uas) +
                             ") UDP\r\nACK ";
  if (!T.FHost->WaitForLog(AckOut, 1, 20000)) {
    // (The peers write into this function's locals: they end first.)
    T.JoinAll();
    FAIL() << "no ACK passed on to the callee\n" << T.Diagnostics(UacOut, UasOut);
  }
  // Looked up only now because the call has to be in the answered state for Only to find it;
  // earlier the result could be an empty call with no CallID.
  const std::string CallID = T.Only().CallID;
  EXPECT_TRUE(SIPCalls.load()->FinishCall(CallID, "", scsNone, 0, false, true, true));
  T.JoinAll();
  EXPECT_EQ(UacCode, 0) << T.Diagnostics(UacOut, UasOut);
  EXPECT_EQ(UasCode, 0) << T.Diagnostics(UacOut, UasOut);
  // A sent request is logged after it went out, so a peer may answer and
  // leave before its BYE shows in the log.
  EXPECT_TRUE(T.FHost->WaitForLog("\r\nBYE sip:", 2, 10000)) << T.FHost->Log();
  const std::string Log = T.FHost->Log();
  // Each BYE carries the next CSeq of its dialog: the caller's INVITE had
  // 1, the callee sent no request.
  EXPECT_EQ(TSIPTestHost::Occurrences(Log, "\r\nBYE sip:"), 2) << Log;
  EXPECT_NE(Log.find("BYE sip:svc@127.0.0.1:"), std::string::npos);
  EXPECT_NE(Log.find("CSeq: 2 BYE"), std::string::npos);
  EXPECT_NE(Log.find("CSeq: 1 BYE"), std::string::npos);
  EXPECT_EQ(Log.find("77777"), std::string::npos);
  // Hanging up from the server's side must not turn an answered call into a cancelled or failed
  // one.
  EXPECT_EQ(T.Only().Status, scsAnswered);
  EXPECT_NE(T.CallLog().find(" 200 ANSWERED "), std::string::npos);
}

TEST_F(SIPCallsPeers, BothLegsHungUpByTheServer) { HangUpBoth(*this, "u1"); }
TEST_F(SIPCallsPeers, BothLegsHungUpByTheServerCallerOverTCP) { HangUpBoth(*this, "t1"); }

TEST_F(SIPCallsPeers, BusyAndCancelled) {
  {
    int UasCode = -1, UacCode = -1;
    std::string UasOut, UacOut;
    StartUas("uas", TUas::Busy(), UasCode, UasOut);
    StartUac(TUac::Busy(), UacCode, UacOut);
    JoinAll();
    EXPECT_EQ(UacCode, 0) << Diagnostics(UacOut, UasOut);
    EXPECT_EQ(UasCode, 0) << Diagnostics(UacOut, UasOut);
    const TSIPCall C = Only();
    EXPECT_TRUE(C.Finished);
    // A 486 is filed as scsFailed in the table; that the callee was busy can be told from the
    // status code.
    EXPECT_EQ(C.Status, scsFailed);
    EXPECT_EQ(C.StatusCode, 486);
    EXPECT_NE(CallLog().find(" 486 FAILED "), std::string::npos) << CallLog();
    // The server acknowledged the 486 itself; the caller's ACK ended here.
    // The caller's ACK is its last message: the server may log it a moment
    // after the caller has gone.
    EXPECT_TRUE(FHost->WaitForLog("\r\nACK sip:svc@127.0.0.1:", 2, 10000)) << FHost->Log();
    const std::string Log = FHost->Log();
    EXPECT_EQ(TSIPTestHost::Occurrences(Log, "\r\nACK sip:svc@127.0.0.1:"), 2) << Log;
  }
  // The first phone's sipp has ended, but its entry would remain. The next INVITE would then also
  // go to a port where nobody answers.
  testsupport::ClearPhones(FHost->Locations());
  {
    int UasCode = -1, UacCode = -1;
    std::string UasOut, UacOut;
    StartUas("uas2", TUas::Cancelled(true), UasCode, UasOut);
    StartUac(TUac::Cancel(), UacCode, UacOut);
    JoinAll();
    EXPECT_EQ(UacCode, 0) << Diagnostics(UacOut, UasOut);
    EXPECT_EQ(UasCode, 0) << Diagnostics(UacOut, UasOut);
    const std::string Log = CallLog();
    // The log still holds the line of the first call, but that one reads FAILED, so this word can
    // come only from the second.
    EXPECT_NE(Log.find(" CANCELLED "), std::string::npos) << Log;
  }
}

TEST_F(SIPCallsPeers, ForkedAnswersJudged) {
  // The first to answer takes the call, the other is cancelled ("cancel-
  // multi-call"); its 487 does not reach the caller.
  {
    int ACode = -1, BCode = -1, UacCode = -1;
    std::string AOut, BOut, UacOut;
    // The first phone answers 300 ms after ringing, so the second has its INVITE by then and is
    // still silent. Its scenario succeeds only if the server then sends it a CANCEL.
    StartUas("a", TUas::Answers(true, 300), ACode, AOut);
    StartUas("b", TUas::Cancelled(false), BCode, BOut);
    StartUac(TUac::Answered(false), UacCode, UacOut);
    JoinAll();
    EXPECT_EQ(UacCode, 0) << Diagnostics(UacOut, AOut, BOut);
    EXPECT_EQ(ACode, 0) << Diagnostics(UacOut, AOut, BOut);
    EXPECT_EQ(BCode, 0) << Diagnostics(UacOut, AOut, BOut);
    const std::string Log = FHost->Log();
    // The text is searched in the host's log of messages, where it marks the CANCEL as caused by
    // another phone having answered.
    EXPECT_NE(Log.find("X-Zandrel-Call-Status: cancel-multi-call"), std::string::npos);
    const TSIPCall C = Only();
    EXPECT_EQ(C.Status, scsAnswered);
    // The cancelled phone stays listed as a target of the same call and does not become a call of
    // its own.
    ASSERT_EQ(C.Targets.size(), 2u);
  }
  testsupport::ClearPhones(FHost->Locations());
  // One fork busy: held back while the other rings, then answered.
  {
    int ACode = -1, BCode = -1, UacCode = -1;
    std::string AOut, BOut, UacOut;
    StartUas("a2", TUas::Answers(true, 500), ACode, AOut);
    // This phone refuses at once while the other rings for 500 ms. The caller's scenario has no
    // place for a 486, so it would fail if the server passed the refusal on instead of waiting for
    // the other phone.
    StartUas("b2", TUas::Busy(), BCode, BOut);
    StartUac(TUac::Answered(false), UacCode, UacOut);
    JoinAll();
    EXPECT_EQ(UacCode, 0) << Diagnostics(UacOut, AOut, BOut);
    EXPECT_EQ(ACode, 0) << Diagnostics(UacOut, AOut, BOut);
    EXPECT_EQ(BCode, 0) << Diagnostics(UacOut, AOut, BOut);
  }
  const std::string Log = CallLog();
  // Both halves write to the same log. Four phones were called but two calls were made, so a line
  // for the cancelled or the busy phone would show up here.
  EXPECT_EQ(std::count(Log.begin(), Log.end(), '\n'), 2) << Log;
  EXPECT_EQ(TSIPTestHost::Occurrences(Log, " 200 ANSWERED "), 2) << Log;
}

}  // namespace
}  // namespace voip_test
