// The server's own ports, addresses and networks, the address a peer sees
// in Via, Record-Route, Contact and SDP lines, and sending over a TCP
// connection the peer holds.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/IPHelper.h"
#include "core/SSLUnit.h"
#include "core/SSLUseUnit.h"
#include "core/ServiceBinding.h"
#include "core/SocketsUnit.h"
#include "core/SocketsUnitServer.h"
#include "core/StructureUnit.h"
#include "testsupport/TLSTestPeer.h"
#include "voip/SIPUnit.h"

namespace voip_test {
namespace {

using namespace SIPUnit;
using namespace std::chrono_literals;
using StructureUnit::MailServer;

/// The SIP settings of the configuration record for one test, put back
/// after.
class SIPAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Saved = std::make_unique<StructureUnit::TMailServer>(MailServer);
    MailServer.SIPPort = 5060;
    MailServer.SIPSSLPort = 5061;
    MailServer.SIPLocalAccessHost = "192.168.1.2";
    MailServer.SIPRemoteAccessHost = "203.0.113.5";
    MailServer.SIPSDPRemoteAccessHost = "198.51.100.7";
    MailServer.SIPLocalHostDomain = "pbx.example.com";
    MailServer.SIPLocalNet = "192.168.1.*;10.0.0.0/8;localhost";
    MailServer.SIPDNSEnabled = false;
    MailServer.SIPRTPDisableProxy = false;
  }
  void TearDown() override { MailServer = *Saved; }
  std::unique_ptr<StructureUnit::TMailServer> Saved;
};

std::string FirstAdapterAddress() {
  const std::string All = IPHelper::GetLocalIPs();
  return All.substr(0, All.find(';'));
}

TEST_F(SIPAddressTest, OwnPortsAndAddresses) {
  EXPECT_EQ(SIPGetPort("TLS"), "5061");
  EXPECT_EQ(SIPGetPort("tls"), "5060");
  EXPECT_EQ(SIPGetPort(""), "5060");
  EXPECT_TRUE(SIPIsLocalPort(5060));
  EXPECT_TRUE(SIPIsLocalPort(5061));
  EXPECT_FALSE(SIPIsLocalPort(5062));
  EXPECT_TRUE(SIPIsLocalAddress("192.168.1.2", 0));
  EXPECT_TRUE(SIPIsLocalAddress("203.0.113.5", 5061));
  EXPECT_FALSE(SIPIsLocalAddress("203.0.113.5", 5080));
  EXPECT_FALSE(SIPIsLocalAddress("192.168.1.3", 0));
  MailServer.SIPRemoteAccessHost = "";
  EXPECT_FALSE(SIPIsLocalAddress("", 0));  // an empty setting is no address
  EXPECT_TRUE(SIPIsLocalHostDomain("pbx.example.com"));
  EXPECT_FALSE(SIPIsLocalHostDomain("PBX.example.com"));
  EXPECT_FALSE(SIPIsLocalHostDomain(""));
  EXPECT_TRUE(SIPIsLocalHost("pbx.example.com", 5060));
  EXPECT_FALSE(SIPIsLocalHost("pbx.example.com", 5070));
  EXPECT_TRUE(SIPIsLocalHost("192.168.1.2", 0));
  EXPECT_FALSE(SIPIsLocalHost("192.0.2.99", 0));
  if (const std::string Own = FirstAdapterAddress(); !Own.empty()) { EXPECT_TRUE(SIPIsLocalHost(Own, 5061)) << Own; }
  uint16_t Port = 1;
  EXPECT_EQ(SIPGetAddressWithoutPort("gw.example.net:5080", Port), "gw.example.net");
  EXPECT_EQ(Port, 5080);
  EXPECT_EQ(SIPGetAddressWithoutPort("gw.example.net", Port), "gw.example.net");
  EXPECT_EQ(Port, 5060);
}

TEST_F(SIPAddressTest, LocalNetwork) {
  EXPECT_TRUE(SIPIsLocalNet(""));
  EXPECT_TRUE(SIPIsLocalNet("192.168.1.77"));
  EXPECT_TRUE(SIPIsLocalNet("10.20.30.40"));
  EXPECT_TRUE(SIPIsLocalNet("127.0.0.1"));  // the list's host name, resolved
  EXPECT_TRUE(SIPIsLocalNet("localhost"));  // a host name, resolved
  EXPECT_FALSE(SIPIsLocalNet("192.168.2.1"));
  EXPECT_FALSE(SIPIsLocalNet("8.8.8.8"));
  MailServer.SIPLocalNet = "";
  EXPECT_FALSE(SIPIsLocalNet("192.168.1.77"));
  EXPECT_TRUE(SIPIsLocalNet(""));
}

TEST_F(SIPAddressTest, AddressAnnouncedToPeers) {
  struct {
    const char* Name;
    const char* Target;
    TSIPHostType Type;
    const char* Source;
    bool Inverse;
    const char* Expected;
  } const Cases[] = {
      {"Via towards a phone in the office", "192.168.1.50", siphtDestination, "192.168.1.60", false, "192.168.1.2"},
      {"Via towards a provider", "198.18.0.9", siphtDestination, "192.168.1.60", false, "203.0.113.5"},
      {"Record-Route facing an outside caller", "192.168.1.50", siphtSource, "198.18.0.9", false, "203.0.113.5"},
      {"Record-Route facing an office caller", "198.18.0.9", siphtSource, "192.168.1.60", false, "192.168.1.2"},
      {"the other side of the route", "198.18.0.9", siphtDestination, "192.168.1.60", true, "192.168.1.2"},
      {"a target host name is resolved", "localhost", siphtDestination, "198.18.0.9", false, "192.168.1.2"},
      {"an empty target counts as local", "", siphtDestination, "198.18.0.9", false, "192.168.1.2"},
  };
  for (const auto& C : Cases) EXPECT_EQ(SIPGetHost(nullptr, C.Target, C.Type, C.Source, nullptr, C.Inverse), C.Expected) << C.Name;

  // The source defaults to where the message came from.
  TSIPInfo Info;
  Info.RemoteAddress = "198.18.0.9";
  EXPECT_EQ(SIPGetHost(&Info, "192.168.1.50", siphtSource), "203.0.113.5");
  Info.RemoteAddress = "10.1.1.1";
  EXPECT_EQ(SIPGetHost(&Info, "192.168.1.50", siphtSource), "192.168.1.2");
  // As a Via line of the server.
  EXPECT_EQ("SIP/2.0/TLS " + SIPGetHost(&Info, "198.18.0.9", siphtDestination) + ":" + SIPGetPort("TLS"),
            "SIP/2.0/TLS 203.0.113.5:5061");

  // No access host set: the machine's first adapter address.
  MailServer.SIPRemoteAccessHost = "";
  EXPECT_EQ(SIPGetHost(nullptr, "198.18.0.9", siphtDestination, "198.18.0.10"), FirstAdapterAddress());
}

TEST_F(SIPAddressTest, AddressInSDP) {
  bool Route = false;
  EXPECT_EQ(SIPGetHost(nullptr, "192.168.1.50", siphtSDP, "198.18.0.9", &Route), "192.168.1.2");
  EXPECT_TRUE(Route);
  EXPECT_EQ(SIPGetHost(nullptr, "198.18.0.9", siphtSDP, "192.168.1.50", &Route), "203.0.113.5");
  EXPECT_TRUE(Route);
  MailServer.SIPRemoteAccessHost = "";
  EXPECT_EQ(SIPGetHost(nullptr, "198.18.0.9", siphtSDP, "192.168.1.50", &Route), "198.51.100.7");
  MailServer.SIPSDPRemoteAccessHost = "";
  EXPECT_EQ(SIPGetHost(nullptr, "198.18.0.9", siphtSDP, "192.168.1.50", &Route), "");
  EXPECT_FALSE(Route);
  // A host name is written as its address.
  MailServer.SIPLocalAccessHost = "localhost";
  EXPECT_EQ(SIPGetHost(nullptr, "10.0.0.8", siphtSDP, "", &Route), "127.0.0.1");
  EXPECT_TRUE(Route);
  // Media not relayed: the source's own address, even when empty.
  MailServer.SIPRTPDisableProxy = true;
  EXPECT_EQ(SIPGetHost(nullptr, "10.0.0.8", siphtSDP, "198.18.0.9", &Route), "198.18.0.9");
  EXPECT_FALSE(Route);
  EXPECT_EQ(SIPGetHost(nullptr, "10.0.0.8", siphtSDP, "", &Route), "");
}

/// A listener on 127.0.0.1 whose workers keep each connection open until
/// the client leaves.
/// With a TLS context the worker runs the server handshake first; it waits
/// for data before each read, so that a sender may write meanwhile.
class THoldWorker : public SocketsUnit::TServerClientThread {
 public:
  explicit THoldWorker(SSLUnit::nxt_SSL_CTX* Context) : TServerClientThread(false, nullptr), FContext(Context) {}

 protected:
  void ClientExecute() override {
    if (FContext && ClientSocket()->AcceptSSL(FContext) <= 0) return;
    char Buf[256];
    for (int Idle = 0; Idle < 100;) {
      if (!ClientSocket()->WaitForData(100)) {
        ++Idle;
        continue;
      }
      if (ClientSocket()->ReadData(Buf, sizeof Buf) <= 0) break;
    }
  }

 private:
  SSLUnit::nxt_SSL_CTX* FContext;
};

class THoldServer {
 public:
  explicit THoldServer(SSLUnit::nxt_SSL_CTX* Context = nullptr) {
    Server.SetOnGetThread(
        [Context](SocketsUnit::TServerWinSocket*, SocketsUnit::TServerClientWinSocket*,
                  SocketsUnit::TServerClientThread*& T) {
          auto* W = new THoldWorker(Context);
          W->AfterConstruction();
          T = W;
        });
    Server.Listen("", "127.0.0.1", 0, -1);
    Port = static_cast<uint16_t>(Server.GetLocalPort());
    auto* Accept = new SocketsUnit::TServerAcceptThread(false, &Server);
    Accept->AfterConstruction();
  }
  /// Waits (10 s at most) until Count connections are in the list.
  bool WaitConnections(int Count) {
    const auto End = std::chrono::steady_clock::now() + 10s;
    while (Server.ActiveConnections() < Count)
      if (std::chrono::steady_clock::now() > End) return false;
      else std::this_thread::sleep_for(2ms);
    return true;
  }
  SocketsUnit::TServerWinSocket Server;
  uint16_t Port = 0;
};

std::string ReadSome(SocketsUnit::TCustomWinSocket& Client, std::size_t Size) {
  std::string Got;
  char Buf[512];
  while (Got.size() < Size && Client.WaitForData(10000)) {
    const int N = Client.ReadData(Buf, sizeof Buf);
    if (N <= 0) break;
    Got.append(Buf, static_cast<std::size_t>(N));
  }
  return Got;
}

TEST(SIPSendTCPSocket, UsesTheConnectionThePeerHolds) {
  THoldServer Main, Bound;
  SIPTCPSocket = &Main.Server;
  ServiceBinding::FServerSocketList = {{&Bound.Server, &Main.Server}};
  SocketsUnit::TCustomWinSocket A, B;
  A.SetTimeout(10000);
  B.SetTimeout(10000);
  A.Open("", "127.0.0.1", Main.Port);
  B.Open("", "127.0.0.1", Bound.Port);
  ASSERT_TRUE(Main.WaitConnections(1));
  ASSERT_TRUE(Bound.WaitConnections(1));

  std::string Packet = "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nContent-Length: 0\r\n\r\n";
  EXPECT_TRUE(SIPSendTCPSocket(Packet, "127.0.0.1", static_cast<uint16_t>(A.GetLocalPort()), false));
  EXPECT_EQ(ReadSome(A, Packet.size()), Packet);
  // A connection on a listener of the service bindings.
  EXPECT_TRUE(SIPSendTCPSocket(Packet, "127.0.0.1", static_cast<uint16_t>(B.GetLocalPort()), false));
  EXPECT_EQ(ReadSome(B, Packet.size()), Packet);
  // No TLS listener holds it, and no outgoing connection can be made here.
  EXPECT_FALSE(SIPSendTCPSocket(Packet, "127.0.0.1", static_cast<uint16_t>(A.GetLocalPort()), true));

  ServiceBinding::FServerSocketList.clear();
  SIPTCPSocket = nullptr;
  A.Close();
  B.Close();
}

TEST(SIPSendTCPSocket, UsesTheTLSConnectionOfAnOpenSSLClient) {
  if (!testsupport::HaveOpenSSLTool()) GTEST_SKIP() << "the openssl tool is not installed";
  testsupport::TTestCerts Certs;
  ASSERT_TRUE(Certs.Ok()) << "making the test certificates failed";
  ASSERT_TRUE(SSLUseUnit::SSLInit());
  SSLUnit::nxt_SSL_CTX* Context = SSLUnit::nxf_SSL_CTX_new(SSLUnit::nxf_SSLv23_server_method());
  ASSERT_NE(Context, nullptr);
  ASSERT_EQ(SSLUnit::nxf_SSL_CTX_use_certificate_chain_file(Context, Certs.File("server.pem").c_str()), 1);
  ASSERT_EQ(SSLUnit::nxf_SSL_CTX_use_PrivateKey_file(Context, Certs.File("server.key").c_str(), 1), 1);
  {
    THoldServer Tls(Context);
    SIPTLSSocket = &Tls.Server;
    testsupport::TPeerProcess Client;
    ASSERT_TRUE(Client.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(Tls.Port), "-CAfile",
                              Certs.File("ca.pem"), "-verify_return_error", "-servername", "localhost", "-quiet"}));
    ASSERT_TRUE(Tls.WaitConnections(1));
    int PeerPort = 0;
    Tls.Server.ListLock();
    PeerPort = Tls.Server.Connections(0)->RemotePort();
    Tls.Server.ListUnlock();
    std::string Packet = "SIP/2.0 200 OK\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    // While the handshake runs the write is refused (nothing goes out in the
    // clear inside it); once it is done the packet goes through the session.
    bool Sent = false;
    for (int Try = 0; Try < 100 && !Sent; ++Try) {
      Sent = SIPSendTCPSocket(Packet, "127.0.0.1", static_cast<uint16_t>(PeerPort), true);
      if (!Sent) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(Sent);
    EXPECT_TRUE(Client.WaitForOutput("CSeq: 1 OPTIONS", 10000)) << Client.Output();
    // The plain TCP listener holds no such connection.
    EXPECT_FALSE(SIPSendTCPSocket(Packet, "127.0.0.1", static_cast<uint16_t>(PeerPort), false));
    Client.Stop();
    SIPTLSSocket = nullptr;
  }
  SSLUnit::nxf_SSL_CTX_free(Context);
}

}  // namespace
}  // namespace voip_test
