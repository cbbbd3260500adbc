// The server core against real peers on loopback, through the test host:
// sipp as UAC and UAS over UDP and TCP, openssl s_client and s_server for
// TLS, raw TCP connections for split, pipelined and oversized messages, 200
// connections at once, and several senders on one outgoing connection.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/RunTool.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/SippPeer.h"
#include "testsupport/TLSTestPeer.h"
#include "testsupport/UdpTestPeer.h"
#include "voip/SIPClientSocket.h"
#include "voip/SIPServer.h"
#include "voip/SIPServerTCP.h"

namespace voip_test {
namespace {

using namespace SIPServer;
namespace fs = std::filesystem;
using testsupport::TSIPTestHost;
using testsupport::TSIPTestHostOptions;

// Provides only the folder. Each test creates its own host as a local variable, so the host is
// gone before TearDown removes the folder it worked in.
class SIPPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    FFolder = (fs::temp_directory_path() /
               ("sipsrv-peers-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
  }
  void TearDown() override { fs::remove_all(FFolder); }
  // Only puts the path together; it does not create anything.
  std::string Folder(const std::string& Name) const { return FFolder + "/" + Name; }
  std::string WriteFile(const std::string& Name, const std::string& Text) const {
    const std::string Path = Folder(Name);
    std::ofstream(Path, std::ios::binary) << Text;
    return Path;
  }
  std::string FFolder;
};

/// Everything a raw connection receives within MS ms, until it holds Count
/// times Text.
std::string ReadUntil(int S, std::string_view Text, int Count, int MS = 10000) {
  std::string Got;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MS);
  // The whole text gathered so far is searched each time, so a match split over two reads is still
  // found. The short poll lets the deadline be checked again every 100 ms.
  while (TSIPTestHost::Occurrences(Got, Text) < Count && std::chrono::steady_clock::now() < Deadline) {
    pollfd P{S, POLLIN, 0};
    if (poll(&P, 1, 100) != 1) continue;
    char Buf[4096];
    const ssize_t N = recv(S, Buf, sizeof Buf, 0);
    // At the end of the stream or on an error the text received so far is returned, so the caller
    // has to look at its content to know whether the wait succeeded.
    if (N <= 0) break;
    Got.append(Buf, static_cast<std::size_t>(N));
  }
  return Got;
}

/// Whether the peer closed S within MS ms (end of stream or reset).
bool ClosedByPeer(int S, int MS = 10000) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MS);
  while (std::chrono::steady_clock::now() < Deadline) {
    pollfd P{S, POLLIN, 0};
    if (poll(&P, 1, 100) != 1) continue;
    char Buf[512];
    // Data that still arrives is read and thrown away; only an end of stream or an error counts as
    // closed.
    if (recv(S, Buf, sizeof Buf, 0) <= 0) return true;
  }
  return false;
}

bool SendAll(int S, std::string_view Text) {
  std::size_t Done = 0;
  while (Done < Text.size()) {
    // send may take only part of the text, hence the loop. Without MSG_NOSIGNAL, writing to a
    // connection the peer has closed would raise SIGPIPE and end the whole test program.
    const ssize_t N = send(S, Text.data() + Done, Text.size() - Done, MSG_NOSIGNAL);
    if (N <= 0) return false;
    Done += static_cast<std::size_t>(N);
  }
  return true;
}

/// The local port of a connected socket.
uint16_t LocalPort(int S) {
  // The port is stored in network byte order and converted here. A failed call gives 0.
  sockaddr_in A{};
  socklen_t Len = sizeof A;
  return getsockname(S, reinterpret_cast<sockaddr*>(&A), &Len) == 0 ? ntohs(A.sin_port) : 0;
}

/// An OPTIONS request whose Via names 127.0.0.1:Port (where the answer goes).
std::string Options(const std::string& Tag, const std::string& Transport = "TCP", uint16_t Port = 5999) {
  // Tag goes into the branch, the From tag and the Call-ID, so an answer can be traced to its
  // request by any of them. The default port 5999 serves requests whose answer the test does not
  // read there.
  return "OPTIONS sip:127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/" + Transport + " 127.0.0.1:" + std::to_string(Port) + ";branch=z9hG4bK" + Tag + "\r\n"
         "From: <sip:tester@127.0.0.1>;tag=" + Tag + "\r\n"
         "To: <sip:127.0.0.1>\r\n"
         "Call-ID: " + Tag + "@127.0.0.1\r\n"
         "CSeq: 1 OPTIONS\r\n"
         "Max-Forwards: 70\r\n"
         "Content-Length: 0\r\n\r\n";
}

// Three requests in one call, each with its own outcome: OPTIONS is answered, REGISTER without
// credentials is challenged, SUBSCRIBE to presence is turned down. The test that runs it counts on
// exactly three messages each way.
const char* const UacScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options register subscribe">
  <send>
    <![CDATA[

      OPTIONS sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]
      To: <sip:[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200" />
  <send>
    <![CDATA[

      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:alice@[remote_ip]>;tag=[pid]SIPpTag[call_number]
      To: <sip:alice@[remote_ip]>
      Call-ID: [call_id]
      CSeq: 2 REGISTER
      Contact: <sip:alice@[local_ip]:[local_port]>
      Expires: 300
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="401" />
  <send>
    <![CDATA[

      SUBSCRIBE sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]
      To: <sip:alice@[remote_ip]>
      Call-ID: [call_id]
      CSeq: 3 SUBSCRIBE
      Event: presence
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="489" />
</scenario>
)";

// Two requests in one write, before any answer is read (sipp takes answers
// by the method of the first).
const char* const PipelinedScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="pipelined">
  <send>
    <![CDATA[

      OPTIONS sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]-1
      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]
      To: <sip:[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Max-Forwards: 70
      Content-Length: 0

      OPTIONS sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]-2
      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]
      To: <sip:[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 2 OPTIONS
      Max-Forwards: 70
      Content-Type: text/plain
      Content-Length: 21

      hello over one stream
    ]]>
  </send>
  <recv response="200" />
  <recv response="200" />
</scenario>
)";

TEST_F(SIPPeers, SippAsUACOverUDPAndTCP) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  TSIPTestHost Host(Folder("host"));
  ASSERT_TRUE(Host.Ok());
  const std::string Uac = WriteFile("uac.xml", UacScenario);
  // The second request's body, "hello over one stream", is 21 bytes long, as its Content-Length
  // says. The server has to find the first message's end by its Content-Length of 0 and the
  // second's by 21.
  const std::string Pipelined = WriteFile("pipelined.xml", PipelinedScenario);
  // The pipelined scenario runs over TCP only, since the point is two messages in one byte stream;
  // a datagram has its own boundary.
  struct TRun {
    const char* Mode;
    const char* Transport;
    std::string Scenario;
  } Runs[] = {{"u1", "UDP", Uac}, {"t1", "TCP", Uac}, {"t1", "TCP", Pipelined}};
  int Received = 0;
  for (const auto& R : Runs) {
    uint16_t Port = 0;
    std::string Output;
    const int Code = testsupport::RunSipp({"127.0.0.1:" + std::to_string(Host.Port()), "-sf", R.Scenario, "-m", "1",
                                           "-t", R.Mode, "-i", "127.0.0.1", "-timeout", "20s", "-timeout_error",
                                           "-nostdin"},
                                          &Output, Port);
    EXPECT_EQ(Code, 0) << R.Transport << " " << R.Scenario << "\n" << Output.substr(0, 3000) << Host.Log();
    // The host's log names the sender's port. Port is filled in by RunSipp, so each run counts
    // only its own messages even though the runs share one log.
    const std::string From = " <<< Received from 127.0.0.1:" + std::to_string(Port) + " " + R.Transport + "\r\n";
    // Three messages for the plain scenario and two for the pipelined one: 3 + 3 + 2 = 8 over the
    // three runs.
    Received += R.Scenario == Uac ? 3 : 2;
    // sipp may end before the host's log is complete, so the test waits for the lines instead of
    // reading the log once.
    EXPECT_TRUE(Host.WaitForLog(From, R.Scenario == Uac ? 3 : 2)) << Host.Log().substr(0, 3000);
  }
  const std::string Log = Host.Log();
  // Without a port these count over all runs: 8 received and 8 sent, one answer to each request
  // and nothing besides. The statistics counter below must agree.
  EXPECT_EQ(TSIPTestHost::Occurrences(Log, " <<< Received from "), Received);
  EXPECT_EQ(TSIPTestHost::Occurrences(Log, " >>> Sent to "), Received);
  EXPECT_NE(Log.find("SIP/2.0 489 Bad Event\r\n"), std::string::npos);
  EXPECT_NE(Log.find("User-Agent: Zandrel SIP 11.0.0.0 (2014-01-17)"), std::string::npos);
  EXPECT_EQ(Host.Statistics().SIPPacketIn.load(), static_cast<uint32_t>(Received));
}

TEST_F(SIPPeers, SippAsUASAnswersTheServersCallOverUDPAndTCP) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  TSIPTestHost Host(Folder("host"));
  ASSERT_TRUE(Host.Ok());
  for (const std::string Transport : {"UDP", "TCP"}) {
    // The port has to be free for both protocols, because the loop uses UDP first and TCP second.
    const uint16_t Port = testsupport::FreeUdpTcpPort();
    ASSERT_NE(Port, 0);
    testsupport::TPeerProcess Uas;
    // "-sn uas" is sipp's built-in answering side: it replies 180 and 200 to an INVITE, waits for
    // the ACK and then answers the BYE with 200.
    ASSERT_TRUE(Uas.Start({"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(Port), "-t",
                           Transport == "UDP" ? "u1" : "t1", "-m", "1", "-timeout", "30s", "-nostdin"}));
    const std::string Target = "127.0.0.1:" + std::to_string(Port);
    const std::string Me = "127.0.0.1:" + std::to_string(Host.Port());
    const std::string CallID = "call-" + Transport + "@127.0.0.1";
    // The requests of one round share Call-ID and From tag and so form one call. The transport is
    // part of the Call-ID, which keeps the two rounds apart, and the method is part of the branch.
    auto Request = [&](const std::string& Method, int CSeq) {
      return Method + " sip:service@" + Target + " SIP/2.0\r\n" +
             "Via: SIP/2.0/" + Transport + " " + Me + ";branch=z9hG4bK-" + Transport + Method + "\r\n" +
             "From: <sip:caller@" + Me + ">;tag=4711\r\n" + "To: <sip:service@" + Target + ">\r\n" +
             "Call-ID: " + CallID + "\r\n" + "CSeq: " + std::to_string(CSeq) + " " + Method + "\r\n" +
             "Contact: <sip:caller@" + Me + ";transport=" + Transport + ">\r\n" +
             "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    };
    // Spans the log's heading and the first line of the message below it, so it matches only a 200
    // that came from this phone over this transport.
    const std::string Answered = " <<< Received from " + Target + " " + Transport + "\r\nSIP/2.0 200 OK";
    bool Ok = false;
    // sipp may not be listening yet. Over TCP the send then fails and the loop sleeps 300 ms; over
    // UDP the send succeeds all the same, and only the missing answer in the log after a second
    // shows that another try is needed.
    for (int Try = 0; Try < 15 && !Ok; ++Try) {
      TSIPServer S;
      if (S.SendPacket(Request("INVITE", 1), Target, Transport, true)) Ok = Host.WaitForLog(Answered, 1, 1000);
      else std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(Ok) << Transport << "\n" << Host.Log().substr(0, 4000) << "\n" << Uas.Output().substr(0, 2000);
    EXPECT_TRUE(Host.WaitForLog(" <<< Received from " + Target + " " + Transport + "\r\nSIP/2.0 180 Ringing"));
    TSIPServer Ack, Bye;
    EXPECT_TRUE(Ack.SendPacket(Request("ACK", 1), Target, Transport, true));
    EXPECT_TRUE(Bye.SendPacket(Request("BYE", 2), Target, Transport, true));
    // Info holds the target string of the last send split into its address and its port.
    EXPECT_EQ(Bye.Info.DestAddress, "127.0.0.1");
    EXPECT_EQ(Bye.Info.DestPort, Port);
    // The INVITE's 200 is already in the log, so a count of two waits for a further one after the
    // BYE.
    EXPECT_TRUE(Host.WaitForLog(Answered, 2)) << Host.Log().substr(0, 4000);
    EXPECT_NE(Host.Log().find("CSeq: 2 BYE"), std::string::npos);
  }
}

TEST_F(SIPPeers, TCPMessagesSplitPipelinedWithKeepAlivesAndOversized) {
  TSIPTestHost Host(Folder("host"));
  ASSERT_TRUE(Host.Ok());
  const int S = testsupport::ConnectLoopback(Host.Port());
  ASSERT_GE(S, 0);
  // One request a byte at a time.
  const uint16_t Me = LocalPort(S);
  // The Via names the connection's own local port, so the address the answer is meant for is this
  // very connection.
  const std::string First = Options("split1", "TCP", Me);
  // With a byte for each send, the server has to gather the message over many reads and may act
  // only when the empty line and the announced length are there.
  for (const char C : First) ASSERT_TRUE(SendAll(S, std::string_view(&C, 1)));
  std::string Got = ReadUntil(S, "SIP/2.0 200 OK\r\n", 1);
  EXPECT_NE(Got.find("branch=z9hG4bKsplit1"), std::string::npos) << Got;
  // Three requests and keep-alives in one write.
  ASSERT_TRUE(SendAll(S, "\r\n\r\n" + Options("p1", "TCP", Me) + "\r\n" + Options("p2", "TCP", Me) + "\r\n\r\n" +
                         Options("p3", "TCP", Me)));
  // The empty lines between the messages are keep-alives and must neither be answered nor upset
  // the start of the next request, so exactly three answers are due.
  Got = ReadUntil(S, "SIP/2.0 200 OK\r\n", 3);
  EXPECT_EQ(TSIPTestHost::Occurrences(Got, "SIP/2.0 200 OK\r\n"), 3) << Got;
  // Each tag is looked up on its own; the order of the answers is left open.
  for (const char* Tag : {"p1", "p2", "p3"}) EXPECT_NE(Got.find(std::string("tag=") + Tag), std::string::npos);
  // A request whose announced body is above the limit closes the connection
  // before any body is read.
  ASSERT_TRUE(SendAll(S, "MESSAGE sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5999\r\nContent-Length: " +
                             std::to_string(SIPMaxContentLength + 1) + "\r\n\r\nabc"));
  // One byte above SIPMaxContentLength is enough. The server must decide on the header alone,
  // since only three bytes of the body ever follow.
  EXPECT_TRUE(ClosedByPeer(S));
  close(S);
  const std::string Log = Host.Log();
  // One split request and three pipelined ones make four; the refused MESSAGE is neither counted
  // nor logged.
  EXPECT_EQ(TSIPTestHost::Occurrences(Log, " <<< Received from "), 4) << Log;
  EXPECT_EQ(Log.find("MESSAGE sip:"), std::string::npos);
}

TEST_F(SIPPeers, TwoHundredConcurrentTCPConnections) {
  // Logging is off to keep 200 connections from filling the log, so the number of requests is
  // taken from the statistics instead.
  TSIPTestHost Host(Folder("host"), {.Logging = StructureUnit::ltNo});
  ASSERT_TRUE(Host.Ok());
  constexpr int Count = 200;
  std::vector<int> Sockets;
  for (int I = 0; I < Count; ++I) {
    const int S = testsupport::ConnectLoopback(Host.Port());
    ASSERT_GE(S, 0) << I;
    Sockets.push_back(S);
  }
  // Requests start only after the last connection is open, so the server really holds 200 at the
  // same time.
  for (int I = 0; I < Count; ++I)
    ASSERT_TRUE(SendAll(Sockets[I], Options("c" + std::to_string(I), "TCP", LocalPort(Sockets[I]))));
  int Answered = 0;
  for (int I = 0; I < Count; ++I) {
    // The sockets are read one after the other; answers to later ones wait in their receive
    // buffers meanwhile. These answers have no body, so the empty line ends them.
    const std::string Got = ReadUntil(Sockets[I], "\r\n\r\n", 1);
    // The line end behind the tag is part of the search, otherwise "tag=c1" would also be found in
    // the answer to c10 or c100.
    if (Got.rfind("SIP/2.0 200 OK\r\n", 0) == 0 && Got.find("tag=c" + std::to_string(I) + "\r\n") != std::string::npos)
      ++Answered;
  }
  EXPECT_EQ(Answered, Count);
  EXPECT_EQ(Host.Statistics().SIPPacketIn.load(), static_cast<uint32_t>(Count));
  for (const int S : Sockets) close(S);
}

TEST_F(SIPPeers, SendersOnOneOutgoingConnectionNeverInterleave) {
  TSIPTestHost Host(Folder("host"), {.Logging = StructureUnit::ltNo});
  ASSERT_TRUE(Host.Ok());
  testsupport::TListener Peer;
  ASSERT_TRUE(Peer.Ok());
  const std::string Target = "127.0.0.1:" + std::to_string(Peer.Port());
  constexpr int Threads = 8, Each = 25;
  // Length and letter of the body depend on sender and number: T = 2 and I = 5 give 3000 + 20 + 5
  // = 3025 times 'c'. Bytes of another sender in between would show up as a wrong letter or break
  // the framing.
  auto Packet = [](int T, int I) {
    const std::string Body(3000 + T * 10 + I, static_cast<char>('a' + T));
    return "MESSAGE sip:x@127.0.0.1 SIP/2.0\r\nCall-ID: " + std::to_string(T) + "-" + std::to_string(I) +
           "\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
  };
  std::atomic<int> Failed{0};
  // The first send opens the connection; the peer accepts it meanwhile.
  std::thread Opener([&] {
    TSIPServer S;
    if (!S.SendPacket(Packet(0, 0), Target, "TCP", true)) ++Failed;
  });
  const int Conn = Peer.Accept();
  ASSERT_GE(Conn, 0);
  // The connection is complete before the eight senders start, so they find it open and share it
  // instead of each opening one.
  Opener.join();
  std::vector<std::thread> Senders;
  for (int T = 0; T < Threads; ++T)
    Senders.emplace_back([&, T] {
      // Packet(0, 0) was already sent by Opener, so sender 0 begins at 1. That makes 1 + 24 + 7 *
      // 25 = 200 messages, the number awaited below.
      for (int I = T == 0 ? 1 : 0; I < Each; ++I) {
        // Each send has its own TSIPServer, so the connection is the only thing the senders share.
        TSIPServer S;
        if (!S.SendPacket(Packet(T, I), Target, "TCP", true)) ++Failed;
      }
    });
  std::string PipeLine, Message;
  std::vector<std::string> Framed;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads while the senders are still running. About 600 KB are under way, more than socket
  // buffers can be relied on to hold, so reading only after the join could block the senders for
  // good.
  while (static_cast<int>(Framed.size()) < Threads * Each && std::chrono::steady_clock::now() < Deadline) {
    char Buf[8192];
    pollfd P{Conn, POLLIN, 0};
    if (poll(&P, 1, 100) != 1) continue;
    const ssize_t N = recv(Conn, Buf, sizeof Buf, 0);
    if (N <= 0) break;
    // A read may end in the middle of a message or hold several. Complete ones are taken off the
    // front of PipeLine, and the rest stays for the next read.
    PipeLine.append(Buf, static_cast<std::size_t>(N));
    while (SIPFrameMessage(PipeLine, Message) == sfComplete) Framed.push_back(Message);
  }
  for (auto& T : Senders) T.join();
  EXPECT_EQ(Failed.load(), 0);
  ASSERT_EQ(static_cast<int>(Framed.size()), Threads * Each);
  int Intact = 0;
  for (const std::string& M : Framed) {
    // "Call-ID: " is 9 characters long, so At points to the numbers. For "3-17", stoi stops at the
    // dash and gives 3, then reads 17 behind it; the packet built again from them must be equal
    // byte for byte.
    const std::size_t At = M.find("Call-ID: ") + 9;
    const int T = std::stoi(M.substr(At));
    const int I = std::stoi(M.substr(M.find('-', At) + 1));
    if (M == Packet(T, I)) ++Intact;
  }
  EXPECT_EQ(Intact, Threads * Each);
  // Counts the open outgoing connections: 200 sends from eight threads have opened just one.
  EXPECT_EQ(SIPClientSocket::TSIPClientSocket::Count(), 1);
  close(Conn);
  // The reader of the connection sees the close and dismantles it.
  const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The close is noticed on another thread, so the count is polled for up to 10 seconds instead of
  // being checked once.
  while (SIPClientSocket::TSIPClientSocket::Count() > 0 && std::chrono::steady_clock::now() < Until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(SIPClientSocket::TSIPClientSocket::Count(), 0);
  // A peer that accepts nothing: the send fails.
  const uint16_t Dead = testsupport::FreeUdpTcpPort();
  TSIPServer S;
  EXPECT_FALSE(S.SendPacket(Packet(0, 0), "127.0.0.1:" + std::to_string(Dead), "TCP", true));
}

class SIPTLSPeers : public SIPPeers {
 protected:
  void SetUp() override {
    // The base class comes first because it creates the folder. A skip in SetUp leaves out the
    // test body, while the inherited TearDown still removes the folder.
    SIPPeers::SetUp();
    if (!testsupport::HaveOpenSSLTool()) GTEST_SKIP() << "the openssl tool is not installed";
    ASSERT_TRUE(Certs.Ok());
  }
  // Verify switches two things together: whether the host checks a peer's certificate on outgoing
  // connections, and the CA file it checks against. The host's own certificate is the same either
  // way.
  TSIPTestHostOptions TLSOptions(bool Verify) const {
    TSIPTestHostOptions O;
    O.TLS = true;
    O.CertFile = Certs.File("server.pem");
    O.KeyFile = Certs.File("server.key");
    O.VerifyPeer = Verify;
    if (Verify) O.ClientCAFile = Certs.File("ca.pem");
    return O;
  }
  testsupport::TTestCerts Certs;
};

/// `openssl s_server` that prints what it receives (not reversing it).
class TPlainSServer {
 public:
  TPlainSServer(const std::string& Cert, const std::string& Key) {
    // Port 0 lets the system choose a free one, and "-naccept 1" ends s_server after a single
    // connection, so each object serves one send.
    if (!FProcess.Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", Cert, "-key", Key,
                         "-naccept", "1"}) ||
        !FProcess.WaitForOutput("ACCEPT") || !FProcess.WaitForOutput("\n", 2000))
      return;
    const std::string& Out = FProcess.Output();
    const std::size_t Colon = Out.find(':', Out.find("ACCEPT"));
    if (Colon != std::string::npos) FPort = static_cast<uint16_t>(std::atoi(Out.c_str() + Colon + 1));
  }
  uint16_t Port() const { return FPort; }
  testsupport::TPeerProcess& Process() { return FProcess; }

 private:
  testsupport::TPeerProcess FProcess;
  uint16_t FPort = 0;
};

TEST_F(SIPTLSPeers, RequestOverTLSIsAnsweredOnItsConnection) {
  TSIPTestHost Host(Folder("host"), TLSOptions(false));
  ASSERT_TRUE(Host.Ok());
  // The client binds a port of its own, so that its Via can name it.
  const uint16_t Me = testsupport::FreeUdpTcpPort();
  testsupport::TPeerProcess Client;
  // "-quiet" keeps the session and certificate details out of the output, leaving the SIP text the
  // test waits for.
  ASSERT_TRUE(Client.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(Host.TLSPort()),
                            "-bind", "127.0.0.1:" + std::to_string(Me), "-quiet", "-CAfile", Certs.File("ca.pem")}));
  ASSERT_TRUE(Client.Send(Options("tls1", "TLS", Me)));
  EXPECT_TRUE(Client.WaitForOutput("SIP/2.0 200 OK\r\n")) << Client.Output();
  EXPECT_TRUE(Client.WaitForOutput("tag=tls1"));
  EXPECT_TRUE(Host.WaitForLog(" TLS\r\nOPTIONS sip:127.0.0.1 SIP/2.0"));
  // A client that does not speak TLS is closed before any message is read.
  const int Plain = testsupport::ConnectLoopback(Host.TLSPort());
  ASSERT_GE(Plain, 0);
  ASSERT_TRUE(SendAll(Plain, Options("plain")));
  // The plain request is no valid TLS record, so the handshake fails and the server drops the
  // connection. The log check below confirms that the text never got as far as being taken for a
  // message.
  EXPECT_TRUE(ClosedByPeer(Plain));
  close(Plain);
  EXPECT_EQ(Host.Log().find("tag=plain"), std::string::npos);
}

TEST_F(SIPTLSPeers, OutgoingTLSReachesItsPeerAndReadsTheAnswer) {
  TSIPTestHost Host(Folder("host"), TLSOptions(false));
  ASSERT_TRUE(Host.Ok());
  // The host was started without verification, so this certificate is good enough here;
  // OutgoingTLSVerifiesThePeerWhenAsked shows the same one refused.
  TPlainSServer Peer(Certs.File("rogue.pem"), Certs.File("rogue.key"));
  ASSERT_NE(Peer.Port(), 0) << Peer.Process().Output();
  const std::string Target = "127.0.0.1:" + std::to_string(Peer.Port());
  TSIPServer S;
  ASSERT_TRUE(S.SendPacket(Options("out1", "TLS"), Target, "TLS", true)) << "no verification asked";
  EXPECT_TRUE(Peer.Process().WaitForOutput("branch=z9hG4bKout1")) << Peer.Process().Output();
  // Text given to s_server goes out on the connection the host opened. The host must therefore
  // also read from its outgoing connections, which the log line below proves.
  ASSERT_TRUE(Peer.Process().Send("SIP/2.0 200 OK\r\nVia: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bKout1\r\n"
                                  "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_TRUE(Host.WaitForLog(" <<< Received from " + Target + " TLS\r\nSIP/2.0 200 OK")) << Host.Log();
}

TEST_F(SIPTLSPeers, AStalledHandshakeHoldsNoOtherSender) {
  TSIPTestHost Host(Folder("host"), TLSOptions(false));
  ASSERT_TRUE(Host.Ok());
  testsupport::TListener Silent;  // takes the connection and never answers the handshake
  testsupport::TListener Other;
  ASSERT_TRUE(Silent.Ok() && Other.Ok());
  // Done is atomic because it is read while the thread still runs. StalledResult is a plain bool,
  // read only after the join, and starts as true so that the false expected at the end must come
  // from SendPacket.
  std::atomic<bool> Done{false};
  bool StalledResult = true;
  std::thread Stalled([&] {
    TSIPServer S;
    StalledResult = S.SendPacket(Options("stalled", "TLS"), "127.0.0.1:" + std::to_string(Silent.Port()), "TLS", true);
    Done = true;
  });
  // Accepting completes the TCP connection only; the TLS handshake on top of it keeps waiting for
  // an answer.
  const int Held = Silent.Accept();
  ASSERT_GE(Held, 0);
  // While that handshake waits, a send to another peer goes through.
  TSIPServer S;
  EXPECT_TRUE(S.SendPacket(Options("other"), "127.0.0.1:" + std::to_string(Other.Port()), "TCP", true));
  const int Conn = Other.Accept();
  ASSERT_GE(Conn, 0);
  EXPECT_NE(ReadUntil(Conn, "\r\n\r\n", 1).find("branch=z9hG4bKother"), std::string::npos);
  // Without this check the test could pass even if the stalled send had already given up before
  // the other one was made.
  EXPECT_FALSE(Done.load()) << "the stalled handshake is still under way";
  // This must come before the join, which would otherwise wait for as long as the handshake does.
  close(Held);  // the handshake fails now
  Stalled.join();
  EXPECT_FALSE(StalledResult);
  close(Conn);
}

TEST_F(SIPTLSPeers, OutgoingTLSVerifiesThePeerWhenAsked) {
  TSIPTestHost Host(Folder("host"), TLSOptions(true));
  ASSERT_TRUE(Host.Ok());
  {
    // The block ends this s_server and its connection before the second peer starts.
    TPlainSServer Rogue(Certs.File("rogue.pem"), Certs.File("rogue.key"));
    ASSERT_NE(Rogue.Port(), 0);
    TSIPServer S;
    // The refusal reaches the caller as a failed send, so SendPacket does not report success
    // before the certificate has been checked.
    EXPECT_FALSE(S.SendPacket(Options("rogue", "TLS"), "127.0.0.1:" + std::to_string(Rogue.Port()), "TLS", true));
  }
  // This peer shows the host's own server.pem, which the CA file given in TLSOptions(true) vouches
  // for, so the same kind of send now goes through.
  TPlainSServer Trusted(Certs.File("server.pem"), Certs.File("server.key"));
  ASSERT_NE(Trusted.Port(), 0);
  TSIPServer S;
  EXPECT_TRUE(S.SendPacket(Options("trusted", "TLS"), "127.0.0.1:" + std::to_string(Trusted.Port()), "TLS", true));
  EXPECT_TRUE(Trusted.Process().WaitForOutput("branch=z9hG4bKtrusted"));
}

}  // namespace
}  // namespace voip_test
