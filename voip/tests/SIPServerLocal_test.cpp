// Requests addressed to the server answered to sipp (REGISTER, OPTIONS,
// SUBSCRIBE, NOTIFY, INFO), responses relayed back along their Via path (or
// dropped when the top Via is not the server's), Record-Route values shown
// with the interface facing the recipient, and an INVITE forked to three
// sipp phones answering 486, 180 and 200, the loser cancelled.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

/// A loop-back UDP socket that sends and receives datagrams.
class TUdp {
 public:
  // A failed socket() leaves FPort at 0 and the constructor reports nothing, so a test has to ask
  // Ok() before it uses the port.
  TUdp() {
    FHandle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FHandle >= 0) FPort = testsupport::BindLoopback(FHandle, false);
  }
  ~TUdp() {
    if (FHandle >= 0) close(FHandle);
  }
  bool Ok() const { return FHandle >= 0 && FPort != 0; }
  uint16_t Port() const { return FPort; }
  // A datagram is sent whole, so true means that sendto took all bytes of Text; it does not say
  // that anyone received them.
  bool SendTo(uint16_t Port, const std::string& Text) const {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(FHandle, Text.data(), Text.size(), 0, reinterpret_cast<sockaddr*>(&A), sizeof A) ==
           static_cast<ssize_t>(Text.size());
  }
  // Takes one datagram at most. A WaitMs of 0 only looks whether one is already there. A time-out
  // and a socket error both give nullopt, while an empty datagram gives an empty string; what goes
  // beyond 4096 bytes of a datagram is lost.
  std::optional<std::string> Receive(int WaitMs) const {
    pollfd P{FHandle, POLLIN, 0};
    if (poll(&P, 1, WaitMs) != 1) return std::nullopt;
    char Buf[4096];
    const ssize_t N = recv(FHandle, Buf, sizeof Buf, 0);
    if (N < 0) return std::nullopt;
    return std::string(Buf, static_cast<size_t>(N));
  }

 private:
  int FHandle = -1;
  uint16_t FPort = 0;
};

const char* const Head = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"local\">\n";

// Text ends with the newline of its last header, so the newline added behind it makes the empty
// line that closes the header part.
std::string Send(const std::string& Text) { return "<send><![CDATA[\n\n" + Text + "\n]]></send>\n"; }

// The words in square brackets are filled in by sipp when it sends. Extra goes in before
// Content-Length and must therefore consist of whole lines, each with its own newline, such as
// "Event: presence\nExpires: 600\n".
std::string Request(const std::string& Method, int CSeq, const std::string& Extra = {}) {
  return Method + " sip:[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:sipp@127.0.0.1>;tag=[pid]SIPpTag[call_number]\n"
         "To: <sip:sipp@127.0.0.1>\n"
         "Call-ID: [call_id]\n"
         "CSeq: " + std::to_string(CSeq) + " " + Method + "\n"
         "Contact: <sip:sipp@[local_ip]:[local_port]>\n"
         "Max-Forwards: 70\n" + Extra +
         "Content-Length: 0\n";
}

/// A response that must carry Header (a regular expression over the
/// header's value); the scenario fails otherwise.
std::string Expect(const std::string& Status, const std::string& Header = {}, const std::string& Regexp = {}) {
  if (Header.empty()) return "<recv response=\"" + Status + "\"/>\n";
  // check_it makes sipp fail the call when the expression does not match. The match has to be
  // stored in a variable, here m, and sipp refuses a scenario that sets a variable it uses nowhere
  // else; that is why scenarios with a header check end with a Reference to m.
  return "<recv response=\"" + Status + "\"><action><ereg regexp=\"" + Regexp +
         "\" search_in=\"hdr\" header=\"" + Header + "\" check_it=\"true\" assign_to=\"m\"/></action></recv>\n";
}

// Gives each test a folder and a running host of its own. The settings in
// StructureUnit::MailServer are global to the process, so the host sees a change at once, and a
// change outlives the test unless it is put back.
class SIPServerLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running side by side out of each other's
    // folders; a folder left by an earlier run with the same id is removed first.
    FFolder = (fs::temp_directory_path() /
               ("sipfork-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
    FHost = std::make_unique<TSIPTestHost>(FFolder + "/host");
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(FHost->Ok());
    StructureUnit::MailServer.SIPRTPDisableProxy = true;
  }
  void TearDown() override {
    // The order matters: the sipp phones end while the host is still there to talk to them, the
    // host goes before the folder it works in, and the folder goes last.
    for (auto& T : FThreads) T.join();
    FHost.reset();
    // RegisterToTheServer switches the registrar off in the global settings; later tests in the
    // same process need it on.
    StructureUnit::MailServer.SIPDisableRegistrar = false;
    if (!FFolder.empty()) fs::remove_all(FFolder);
  }
  std::string Write(const std::string& Name, const std::string& Text) {
    const std::string Path = FFolder + "/" + Name;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before sipp opens it.
    std::ofstream(Path, std::ios::binary) << Text;
    return Path;
  }
  // Blocks until sipp has ended and returns its exit code, 0 for success. "-m 1" ends sipp after
  // one call, and "-timeout_error" turns a call still open after 20 seconds into a failure instead
  // of a quiet end.
  int RunUac(const std::string& Scenario, std::string& Output, const std::string& Service = "svc") {
    const std::string File = Write("uac.xml", Scenario);
    uint16_t Port = 0;
    return testsupport::RunSipp({"127.0.0.1:" + std::to_string(FHost->Port()), "-sf", File, "-s", Service, "-i",
                                 "127.0.0.1", "-m", "1", "-timeout", "20s", "-timeout_error", "-nostdin"},
                                &Output, Port);
  }
  // Starts a phone that runs beside the test. Code and Output belong to the caller and are filled
  // from the phone's run, so they have to live until the threads in FThreads are joined and may be
  // read only after that.
  uint16_t StartUas(const std::string& Name, const std::string& Scenario, int& Code, std::string& Output) {
    const std::string File = Write(Name + ".xml", Scenario);
    const uint16_t Port = testsupport::StartSipp(
        FThreads, {"-sf", File, "-i", "127.0.0.1", "-m", "1", "-timeout", "20s", "-timeout_error", "-nostdin"}, Code,
        Output);
    EXPECT_NE(Port, 0);
    EXPECT_TRUE(testsupport::SIPTestBind(FHost->Locations(), "svc@127.0.0.1",
                                         "sip:svc@127.0.0.1:" + std::to_string(Port), "127.0.0.1", Port));
    return Port;
  }
  std::string FFolder;
  std::unique_ptr<TSIPTestHost> FHost;
  // A std::thread destroyed while still joinable ends the program, so whoever fills this list must
  // see it joined, either in the test or in TearDown.
  std::vector<std::thread> FThreads;
};

TEST_F(SIPServerLocal, RequestsToTheServerAnsweredToSipp) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  // One sipp call carries the whole exchange: each request waits for its answer before the next
  // goes out, with CSeq rising from 1 to 7.
  std::string S = Head;
  S += Send(Request("OPTIONS", 1)) +
       Expect("200", "Allow:", "REGISTER, INVITE, ACK, CANCEL, OPTIONS, SUBSCRIBE, NOTIFY, PUBLISH, REFER, MESSAGE, BYE");
  // SUBSCRIBE is turned down for the same presence event that PUBLISH gets a 200 for below.
  S += Send(Request("SUBSCRIBE", 2, "Event: presence\nExpires: 600\n")) + Expect("489");
  S += Send(Request("NOTIFY", 3, "Event: refer\nContent-Type: message/sipfrag;version=2.0\n")) + Expect("200");
  S += Send(Request("INFO", 4)) + Expect("200");  // no conference header: answered all the same
  // The answer does not show that the action is unknown; the only trace is the log line looked up
  // after the run.
  S += Send(Request("INFO", 5, "X-Zandrel-Conference: action=ping,id=7\n")) + Expect("200");
  S += Send(Request("PUBLISH", 6, "Event: presence\n")) + Expect("200");
  S += Send(Request("MESSAGE", 7)) + Expect("400");
  S += "<Reference variables=\"m\"/>\n</scenario>\n";
  std::string Out;
  EXPECT_EQ(RunUac(S, Out), 0) << Out.substr(0, 4000) << FHost->Log().substr(0, 8000);
  EXPECT_NE(FHost->Log().find("X-Zandrel-Conference: unknown action ping"), std::string::npos);
}

TEST_F(SIPServerLocal, RegisterToTheServer) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  // Without credentials: the registrar's challenge; switched off: 403.
  std::string S = std::string(Head) + Send(Request("REGISTER", 1, "Expires: 300\n")) +
                  Expect("401", "WWW-Authenticate:", "Digest .*nonce=") +
                  "<Reference variables=\"m\"/>\n</scenario>\n";
  std::string Out;
  EXPECT_EQ(RunUac(S, Out), 0) << Out.substr(0, 4000) << FHost->Log().substr(0, 8000);
  // Changed while the host is running, and only after the first sipp has ended, so the first run
  // cannot see it. TearDown puts it back.
  StructureUnit::MailServer.SIPDisableRegistrar = true;
  // There is no header check here, hence no variable m and no Reference line.
  S = std::string(Head) + Send(Request("REGISTER", 1, "Expires: 300\n")) + Expect("403") + "</scenario>\n";
  EXPECT_EQ(RunUac(S, Out), 0) << Out.substr(0, 4000) << FHost->Log().substr(0, 8000);
}

TEST_F(SIPServerLocal, ResponsesRelayedBackAlongTheirVias) {
  TUdp Callee, Caller;
  ASSERT_TRUE(Callee.Ok() && Caller.Ok());
  // Own stands for the Via the server puts on top when it forwards a request; its port is what
  // marks it as the server's. Back is the Via of the hop before, where the response has to go
  // next.
  const std::string Own = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(FHost->Port()) + ";branch=z9hG4bKown1";
  const std::string Back = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(Caller.Port()) + ";branch=z9hG4bKcaller";
  // Vias are written in the given order, so the first one is the top Via. Id becomes the Call-ID,
  // by which the received datagram is told from the others.
  auto Answer = [&](const std::string& Status, const std::vector<std::string>& Vias, const std::string& Id) {
    std::string R = "SIP/2.0 " + Status + "\r\n";
    for (const auto& V : Vias) R += "Via: " + V + "\r\n";
    return R + "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>;tag=2\r\nCall-ID: " + Id +
           "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  };
  // Not passed on: a top Via of another hop, a response with only the
  // server's Via, a 100.
  Callee.SendTo(FHost->Port(), Answer("200 OK", {"SIP/2.0/UDP 192.0.2.77:5060;branch=z9hG4bKother", Back}, "r-foreign"));
  // Once the server's own Via is taken off, no hop is left to send this one to.
  Callee.SendTo(FHost->Port(), Answer("200 OK", {Own}, "r-single"));
  // A 100 concerns one hop only, so it ends at the server although a next Via is there.
  Callee.SendTo(FHost->Port(), Answer("100 Trying", {Own, Back}, "r-trying"));
  Callee.SendTo(FHost->Port(), Answer("180 Ringing", {Own, Back}, "r-relayed"));
  const auto Got = Caller.Receive(5000);
  ASSERT_TRUE(Got.has_value()) << FHost->Log();
  // rfind with position 0 compares only at the start, so the status line must be the first thing
  // in the datagram.
  EXPECT_EQ(Got->rfind("SIP/2.0 180 Ringing\r\n", 0), 0u) << *Got;
  EXPECT_NE(Got->find("Call-ID: r-relayed"), std::string::npos) << *Got;
  // The server's own Via is gone, which leaves the caller's on top for the next hop.
  EXPECT_EQ(Got->find("z9hG4bKown1"), std::string::npos) << *Got;
  EXPECT_NE(Got->find("Via: " + Back), std::string::npos) << *Got;
  // The responses sent before it were not passed on (loop-back datagrams
  // keep their order).
  EXPECT_FALSE(Caller.Receive(200).has_value());
  EXPECT_FALSE(Callee.Receive(0).has_value());

  // A 180 from a fork the server cancelled itself is not passed on; the same
  // from another fork is.
  TSIPCallsObject& Calls = *SIPCalls.load();
  // Puts a call into the server's list under this Call-ID, so that the responses below belong to a
  // known fork. The targets are then written over by hand.
  Calls.SetCall("r-forked", Answer("180 Ringing", {Own, Back}, "r-forked"), scsNone, 0, nullptr, false);
  {
    // The host's threads use the same list, hence the lock. The block ends it before the first
    // response is sent.
    rtl::TCriticalSectionScope G(Calls.CS);
    TSIPCall* Call = Calls.FindCall("r-forked");
    ASSERT_NE(Call, nullptr);
    TSIPCallTarget Cancelled, Other;
    // The port is the one Callee really sends from, so this target can be found both by a Contact
    // header and by the source address of a datagram.
    Cancelled.Contact = "sip:b@127.0.0.1:" + std::to_string(Callee.Port());
    Cancelled.LastStatus = SIPCancelledByServer;
    Other.Contact = "sip:c@127.0.0.1:5999";
    Call->Targets = {Cancelled, Other};
  }
  // The expires parameter stands outside the angle brackets and so belongs to the header, not to
  // the URI; the match with a target's Contact has to hold in spite of it.
  auto Ringing = [&](const std::string& Contact) {
    std::string R = Answer("180 Ringing", {Own, Back}, "r-forked");
    R.insert(R.find("Content-Length"), "Contact: <" + Contact + ">;expires=60\r\n");
    return R;
  };
  Callee.SendTo(FHost->Port(), Ringing("sip:b@127.0.0.1:" + std::to_string(Callee.Port())));
  std::string NoContact = Answer("180 Ringing", {Own, Back}, "r-forked");  // matched by its source
  Callee.SendTo(FHost->Port(), NoContact);
  // Sent from the same socket as the two before, so its source address is that of the cancelled
  // target. It gets through only because the Contact header counts before the source.
  Callee.SendTo(FHost->Port(), Ringing("sip:c@127.0.0.1:5999"));
  const auto Passed = Caller.Receive(5000);
  ASSERT_TRUE(Passed.has_value()) << FHost->Log();
  EXPECT_NE(Passed->find("Contact: <sip:c@127.0.0.1:5999>"), std::string::npos) << *Passed;
  EXPECT_FALSE(Caller.Receive(200).has_value());
}

TEST_F(SIPServerLocal, FinishRecordingOnlyFromTheMeetingAccount) {
  TUdp Peer;
  ASSERT_TRUE(Peer.Ok());
  StructureUnit::MailServer.MeetingSIP.Assign("meeting@127.0.0.1");
  // Both requests share Call-ID and From. The CSeq number is also part of the branch, so each
  // request is a transaction of its own and its answer can be recognised.
  auto Req = [&](const std::string& Method, const std::string& Extra, int CSeq) {
    return Method + " sip:127.0.0.1:" + std::to_string(FHost->Port()) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(Peer.Port()) + ";branch=z9hG4bKfin" + std::to_string(CSeq) +
           "\r\nFrom: <sip:meeting@127.0.0.1>;tag=m1\r\nTo: <sip:127.0.0.1>\r\nCall-ID: fin-1\r\nCSeq: " +
           std::to_string(CSeq) + " " + Method + "\r\n" + Extra + "Content-Length: 0\r\n\r\n";
  };
  // The From names the meeting account, but the sender is not its bound
  // phone: no answer, and the groupware is not asked.
  ASSERT_TRUE(Peer.SendTo(FHost->Port(), Req("INFO", "X-Zandrel-Conference: action=finishrecord,id=9,"
                                                     "recordingdata=organizer%3Dbob,audiopath=a.mp3\r\n",
                                             1)));
  // An OPTIONS that does get an answer, sent behind the INFO. An answer to the INFO would arrive
  // first and fail the CSeq check below.
  ASSERT_TRUE(Peer.SendTo(FHost->Port(), Req("OPTIONS", "", 2)));
  const auto Got = Peer.Receive(5000);
  ASSERT_TRUE(Got.has_value()) << FHost->Log();
  EXPECT_NE(Got->find("CSeq: 2 OPTIONS"), std::string::npos) << *Got;
  EXPECT_FALSE(Peer.Receive(200).has_value());
  StructureUnit::MailServer.MeetingSIP.Assign("");
}

TEST(SIPServerRecordRoute, OwnValuesShowTheInterfaceFacingTheRecipient) {
  auto& M = StructureUnit::MailServer;
  // This test has no fixture to undo its changes, so the settings are copied here and written back
  // at the end. The checks between are EXPECTs, which do not leave the function, so the last line
  // is reached even when one fails.
  const auto Saved = std::make_unique<StructureUnit::TMailServer>(M);
  M.SIPPort = 5060;
  M.SIPSSLPort = 5061;
  M.SIPLocalAccessHost = "192.168.1.2";
  M.SIPRemoteAccessHost = "203.0.113.5";
  M.SIPLocalNet = "192.168.1.*;10.0.0.0/8";
  M.SIPDNSEnabled = false;
  SIPServer::TSIPServer S;
  const std::string Packet =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.1.1.1:5070;branch=z9hG4bKa\r\n"
      "Record-Route: <sip:proxy.far.example;lr>, <sip:203.0.113.5:5060;lr>\r\n"
      "Record-Route: <sip:192.168.1.2:5060;lr>\r\nCall-ID: rr\r\nContent-Length: 0\r\n\r\n";
  // Gives one entry for each value, not for each header line: the first Record-Route line of the
  // packet holds two values and the second one, so three are expected.
  auto Values = [](const std::string& P) {
    std::vector<std::string> V;
    SIPGetHeaders(P, "Record-Route: ", V);
    return V;
  };
  std::string Inside = Packet;
  S.ProcessResponseRecordRoute(Inside, "10.1.1.1:5070", "UDP");
  EXPECT_EQ(Values(Inside), (std::vector<std::string>{"<sip:proxy.far.example;lr>",
                                                      "<sip:192.168.1.2:5060;lr;transport=UDP>",
                                                      "<sip:192.168.1.2:5060;lr;transport=UDP>"}))
      << Inside;
  std::string Outside = Packet;
  S.ProcessResponseRecordRoute(Outside, "198.18.0.9", "TLS");
  EXPECT_EQ(Values(Outside), (std::vector<std::string>{"<sip:proxy.far.example;lr>",
                                                       "<sip:203.0.113.5:5061;lr;transport=TLS>",
                                                       "<sip:203.0.113.5:5061;lr;transport=TLS>"}))
      << Outside;
  // Without Record-Route nothing changes.
  std::string None = "SIP/2.0 200 OK\r\nCall-ID: rr\r\nContent-Length: 0\r\n\r\n";
  const std::string Before = None;
  S.ProcessResponseRecordRoute(None, "10.1.1.1", "UDP");
  EXPECT_EQ(None, Before);
  M = *Saved;
}

// An INVITE forked to three phones: the first is busy (held back while the
// others ring), the second rings and is cancelled when the third answers.
TEST_F(SIPServerLocal, ForkedToThreeSippPhonesTheLosersCancelled) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  StructureUnit::MailServer.SIPCalls = true;
  StructureUnit::MailServer.SIPCallsFile.Assign(FFolder + "/calls.log");
  // Tag is false for answers to CANCEL and BYE. The BYE already carries the phone's tag in its To
  // header, and a second one must not be appended.
  auto Answer = [](const std::string& Status, const std::string& CSeq = "[last_CSeq:]", bool Tag = true) {
    return "SIP/2.0 " + Status + "\n[last_Via:]\n[last_From:]\n[last_To:]" +
           (Tag ? ";tag=[pid]SIPpTag01[call_number]" : "") + "\n[last_Call-ID:]\n" + CSeq +
           "\nContact: <sip:svc@127.0.0.1:[local_port]>\nContent-Length: 0\n";
  };
  const std::string Busy = std::string(Head) + "<recv request=\"INVITE\"/>\n" + Send(Answer("486 Busy Here")) +
                           "<recv request=\"ACK\"/>\n</scenario>\n";
  // After the CANCEL, [last_CSeq:] would repeat the CANCEL's line. The 487 answers the INVITE, so
  // its CSeq is written out, with the number 1 the caller uses for its INVITE.
  const std::string Rings = std::string(Head) + "<recv request=\"INVITE\"/>\n" + Send(Answer("180 Ringing")) +
                            "<recv request=\"CANCEL\"/>\n" + Send(Answer("200 OK", "[last_CSeq:]", false)) +
                            Send(Answer("487 Request Terminated", "CSeq: 1 INVITE")) +
                            "<recv request=\"ACK\"/>\n</scenario>\n";
  // The pause leaves the other two phones time to send their 486 and 180 before this one wins the
  // call.
  const std::string Answers = std::string(Head) + "<recv request=\"INVITE\"/>\n<pause milliseconds=\"400\"/>\n" +
                              Send(Answer("200 OK")) + "<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n" +
                              Send(Answer("200 OK", "[last_CSeq:]", false)) + "</scenario>\n";
  // The codes start at -1, so a phone that never reported a result is not taken for a success.
  int BusyCode = -1, RingCode = -1, AnswerCode = -1;
  std::string BusyOut, RingOut, AnswerOut;
  StartUas("busy", Busy, BusyCode, BusyOut);
  const uint16_t RingPort = StartUas("rings", Rings, RingCode, RingOut);
  const uint16_t AnswerPort = StartUas("answers", Answers, AnswerCode, AnswerOut);
  // PeerTag adds the To tag learned from the response. The INVITE has none yet; the ACK and the
  // BYE need it to belong to the answered dialog.
  auto Req = [](const std::string& Method, int CSeq, bool PeerTag) {
    return Method + " sip:svc@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:alice@example.org>;tag=[pid]SIPpTag00[call_number]\n"
           "To: <sip:svc@[remote_ip]:[remote_port]>" + std::string(PeerTag ? "[peer_tag_param]" : "") + "\n"
           "Call-ID: [call_id]\nCSeq: " + std::to_string(CSeq) + " " + Method + "\n"
           "Contact: <sip:alice@[local_ip]:[local_port]>\nMax-Forwards: 70\nContent-Length: 0\n";
  };
  // No 486 is listed, so one that reached the caller would be an unexpected message and fail the
  // call. The 180 is required and the 100 may be missing.
  const std::string Uac = std::string(Head) + Send(Req("INVITE", 1, false)) +
                          "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\"/>\n"
                          "<recv response=\"200\" rrs=\"true\"/>\n" + Send(Req("ACK", 1, true)) +
                          "<pause milliseconds=\"100\"/>\n" + Send(Req("BYE", 2, true)) +
                          "<recv response=\"200\"/>\n</scenario>\n";
  std::string UacOut;
  const int UacCode = RunUac(Uac, UacOut);
  // The phones' codes and output are complete only after the join. The list is emptied because
  // TearDown would otherwise join the same threads again, which throws.
  for (auto& T : FThreads) T.join();
  FThreads.clear();
  const std::string Diag = "UAC:\n" + UacOut.substr(0, 2000) + "\nBUSY:\n" + BusyOut.substr(0, 2000) + "\nRINGS:\n" +
                           RingOut.substr(0, 2000) + "\nANSWERS:\n" + AnswerOut.substr(0, 2000) + "\nHOST:\n" +
                           FHost->Log().substr(0, 12000);
  EXPECT_EQ(UacCode, 0) << Diag;
  EXPECT_EQ(BusyCode, 0) << Diag;
  EXPECT_EQ(RingCode, 0) << Diag;
  EXPECT_EQ(AnswerCode, 0) << Diag;
  const std::string Log = FHost->Log();
  // One CANCEL, to the phone that rang; none to the busy one or the winner.
  EXPECT_EQ(TSIPTestHost::Occurrences(Log, "\r\nCANCEL sip:"), 1) << Log;
  // The port tells the phones apart in the log, since they share the user and the host.
  EXPECT_NE(Log.find("CANCEL sip:svc@127.0.0.1:" + std::to_string(RingPort)), std::string::npos) << Log;
  EXPECT_EQ(Log.find("CANCEL sip:svc@127.0.0.1:" + std::to_string(AnswerPort)), std::string::npos) << Log;
  EXPECT_NE(Log.find("X-Zandrel-Call-Status: cancel-multi-call"), std::string::npos);
  TSIPCallsObject& Calls = *SIPCalls.load();
  // Held to the end of the test, because C points into the list that this lock guards.
  rtl::TCriticalSectionScope G(Calls.CS);
  TSIPCall* C = Calls.FindMemberCall("", scsAnswered, "");
  ASSERT_NE(C, nullptr);
  // The losing phones stay listed in the call after it has been answered.
  EXPECT_EQ(C->Targets.size(), 3u);
}

}  // namespace
}  // namespace voip_test
