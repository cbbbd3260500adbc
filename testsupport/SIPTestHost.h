#pragma once
// The SIP service of the tests: what the hosting SIP service does for the
// server core, on loopback. It makes the single instances (call table,
// location service, statistics, the SIP debug log in a folder of its own),
// runs the receive loop of the UDP socket, and owns the TCP and TLS
// listeners with their worker pools, the "SIPSSL" server context and the TLS
// client context of outgoing connections. UDP and TCP share one port
// number, announced through `SIPPort`. Everything is stopped and freed when
// the host goes; every wait is bounded.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "core/SSLOther.h"
#include "core/SSLUnit.h"
#include "core/SSLUseUnit.h"
#include "core/SocketsUnit.h"
#include "core/SocketsUnitServer.h"
#include "core/StructureUnit.h"
#include "voip/DebugUnit.h"
#include "voip/SIPClientSocket.h"
#include "voip/SIPRTPProxy.h"
#include "voip/SIPServer.h"
#include "voip/SIPServerTCP.h"
#include "voip/SIPGatewayUnit.h"
#include "voip/SIPTools.h"

namespace testsupport {

struct TSIPTestHostOptions {
  bool TCP = true;
  bool TLS = false;
  /// Server certificate chain and key of the TLS listener (PEM files).
  std::string CertFile{}, KeyFile{};
  /// Client context of outgoing TLS: CA file to verify peers against (empty:
  /// no verification set up), and whether the setting asks to verify.
  std::string ClientCAFile{};
  bool VerifyPeer = false;
  StructureUnit::TLoggingType Logging = StructureUnit::ltDebug;
  /// The plain-proxy switch `SIPProxyOnly`.
  bool ProxyOnly = false;
  /// Flags of the debug log (`DebugUnit::df...`).
  int32_t LogFlags = DebugUnit::dfDateTime | DebugUnit::dfThreadId;
};

class TSIPTestHost {
 public:
  /// Starts the service with its log in Folder (made when missing). `Ok`
  /// tells whether every listener runs.
  TSIPTestHost(const std::string& Folder, const TSIPTestHostOptions& Options = {}) {
    namespace fs = std::filesystem;
    std::error_code EC;
    fs::create_directories(Folder, EC);
    FLogFile = (fs::path(Folder) / "sip.log").string();
    FSaved = std::make_unique<StructureUnit::TMailServer>(StructureUnit::MailServer);
    auto& M = StructureUnit::MailServer;
    M.SIPLogging = Options.Logging;
    M.SIPLocalAccessHost = "127.0.0.1";
    // Addresses at the loop-back address are this server's own users.
    M.SIPLocalHostDomain = "127.0.0.1";
    M.SIPDNSEnabled = 0;
    DebugUnit::InitDebugStruct(SIPUnit::SIPDebug, FLogFile, Options.LogFlags);
    SIPUnit::SIPCalls = &FCalls;
    SIPUnit::SIPLocationService = &FLocations;
    CommandUnit::SIPStat = &FStat;
    SIPUnit::SIPProxyOnly = Options.ProxyOnly;
    SIPRTPProxy::RTP_Start();  // the media relay's threads and slot table

    // UDP, then TCP on the same port number (a few tries: another program
    // may hold the TCP port).
    for (int Try = 0; Try < 20 && !FOk; ++Try) {
      FUdp = std::make_unique<SocketsUnit::TCustomWinSocket>();
      FUdp->SetSocketType(SocketsUnit::stUDP);
      if (FUdp->WinsockListen("", "127.0.0.1", 0, 0) != 0) continue;
      FPort = static_cast<uint16_t>(FUdp->GetLocalPort());
      if (!Options.TCP) {
        FOk = true;
        break;
      }
      FTcp = MakeListener(false, FPort);
      if (FTcp) FOk = true;
    }
    if (!FOk) return;
    M.SIPPort = FPort;
    SIPUnit::SIPServerSocket = FUdp.get();
    SIPUnit::SIPTCPSocket = FTcp.get();
    FLoop = std::thread([this] { ReceiveLoop(); });
    if (Options.TLS) {
      FOk = false;
      if (!SSLUseUnit::SSLInit()) return;
      FServerCtx = SSLUnit::nxf_SSL_CTX_new(SSLUnit::nxf_SSLv23_server_method());
      if (!FServerCtx ||
          SSLUnit::nxf_SSL_CTX_use_certificate_chain_file(FServerCtx, Options.CertFile.c_str()) != 1 ||
          SSLUnit::nxf_SSL_CTX_use_PrivateKey_file(FServerCtx, Options.KeyFile.c_str(), 1) != 1)
        return;
      SSLOther::TSSLItem Item{};
      Item.IP = "";
      Item.Service = std::string(SIPServer::SIPSSLService);
      Item.ctx = FServerCtx;
      Item.Port = 0;
      SSLOther::sslctx.push_back(Item);
      const bool Verify = !Options.ClientCAFile.empty();
      if (!SSLUseUnit::InitSSLClient(SSLUseUnit::smSSLv23_method, FClientCtx, "", Verify, Options.ClientCAFile, ""))
        return;
      SIPClientSocket::SIPClientCTX = FClientCtx;
      SIPClientSocket::SIPTLSVerifyPeer = Options.VerifyPeer;
      FTls = MakeListener(true, 0);
      if (!FTls) return;
      FTLSPort = static_cast<uint16_t>(FTls->GetLocalPort());
      M.SIPSSLPort = FTLSPort;
      SIPUnit::SIPTLSSocket = FTls.get();
      FOk = true;
    }
  }

  ~TSIPTestHost() {
    StopTrunks();
    SIPUnit::SIPTCPSocket = nullptr;
    SIPUnit::SIPTLSSocket = nullptr;
    if (FTcp) FTcp->Disconnect(FTcp->SocketHandle(), false);
    if (FTls) FTls->Disconnect(FTls->SocketHandle(), false);
    FStop = true;
    if (FLoop.joinable()) FLoop.join();
    SIPClientSocket::TSIPClientSocket::CloseAll(10000);
    SIPUnit::SIPServerSocket = nullptr;
    FTcp.reset();
    FTls.reset();
    FUdp.reset();
    SIPClientSocket::SIPClientCTX = nullptr;
    SIPClientSocket::SIPTLSVerifyPeer = false;
    SSLOther::sslctx.clear();
    if (FServerCtx) SSLUnit::nxf_SSL_CTX_free(FServerCtx);
    if (FClientCtx) SSLUnit::nxf_SSL_CTX_free(FClientCtx);
    SIPRTPProxy::RTP_Stop();
    SIPUnit::SIPCalls = nullptr;
    SIPUnit::SIPLocationService = nullptr;
    CommandUnit::SIPStat = nullptr;
    SIPUnit::SIPProxyOnly = false;
    DebugUnit::DoneDebugStruct(SIPUnit::SIPDebug);
    StructureUnit::MailServer = *FSaved;
  }
  TSIPTestHost(const TSIPTestHost&) = delete;
  TSIPTestHost& operator=(const TSIPTestHost&) = delete;

  bool Ok() const { return FOk; }
  /// The UDP and TCP port, and the TLS port.
  uint16_t Port() const { return FPort; }
  uint16_t TLSPort() const { return FTLSPort; }
  SocketsUnit::TServerWinSocket* TCPListener() { return FTcp.get(); }
  SIPUnit::TSIPLocationService& Locations() { return FLocations; }
  CommandUnit::TStatistics& Statistics() { return FStat; }
  const std::string& LogFile() const { return FLogFile; }

  /// The debug log as it stands.
  std::string Log() const {
    std::ifstream In(FLogFile, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  }
  /// Waits up to MS ms until the log holds Text Count times.
  bool WaitForLog(std::string_view Text, int Count = 1, int MS = 10000) const {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MS);
    for (;;) {
      if (Occurrences(Log(), Text) >= Count) return true;
      if (std::chrono::steady_clock::now() > Deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static int Occurrences(std::string_view In, std::string_view Text) {
    int N = 0;
    for (std::size_t At = In.find(Text); At != std::string_view::npos; At = In.find(Text, At + Text.size())) ++N;
    return N;
  }

  // ---- Trunks and Call Dialer dialogs ------------------------------------
  // The hosting service owns the trunk list (`SIPGatewayUnit::SIPGateways`)
  // with its registration timer, and the Call Dialer's dialog list
  // (`SIPTools::SIPReferCalls`); the server's local response path hands
  // them their messages.

  /// The trunk list (made on first use; its socket is the UDP socket).
  /// Call it before any traffic of the trunks or dialogs.
  SIPGatewayUnit::TSIPGateways& Trunks() {
    MakeTrunksAndDialer();
    return *FTrunks;
  }
  /// Runs every trunk's timer every MS milliseconds until the host goes.
  void StartTrunkTimer(int MS) {
    Trunks();
    if (FTrunkTimer.joinable()) return;
    FTrunkTimer = std::thread([this, MS] {
      while (!FTrunkStop) {
        for (std::size_t I = 0;; ++I) {
          SIPGatewayUnit::TSIPGateway* G = nullptr;
          {
            rtl::TCriticalSectionScope Guard(FTrunks->CS);
            if (I >= FTrunks->List.size()) break;
            G = FTrunks->List[I].get();
          }
          G->Timer();
        }
        for (int Waited = 0; Waited < MS && !FTrunkStop; Waited += 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  /// The Call Dialer's dialog list (made on first use).
  SIPTools::TSIPReferCalls& Dialer() {
    MakeTrunksAndDialer();
    return *FDialer;
  }

 private:
  void MakeTrunksAndDialer() {
    if (FRouting.load()) return;
    FTrunks = std::make_unique<SIPGatewayUnit::TSIPGateways>();
    FTrunks->Socket = FUdp.get();
    SIPGatewayUnit::SIPGateways = FTrunks.get();
    FDialer = std::make_unique<SIPTools::TSIPReferCalls>();
    SIPTools::SIPReferCalls = FDialer.get();
    FRouting = true;
  }
  void StopTrunks() {
    FTrunkStop = true;
    if (FTrunkTimer.joinable()) FTrunkTimer.join();
    SIPGatewayUnit::SIPGateways = nullptr;
    SIPTools::SIPReferCalls = nullptr;
  }
  std::unique_ptr<SIPGatewayUnit::TSIPGateways> FTrunks;
  std::unique_ptr<SIPTools::TSIPReferCalls> FDialer;
  std::atomic<bool> FTrunkStop{false};
  std::atomic<bool> FRouting{false};
  std::thread FTrunkTimer;
  // ---- end of trunks and Call Dialer dialogs -----------------------------

  std::unique_ptr<SocketsUnit::TServerWinSocket> MakeListener(bool SSL, uint16_t Port) {
    auto Server = std::make_unique<SocketsUnit::TServerWinSocket>();
    Server->SetThreadCacheSize(8);
    Server->SetOnGetThread([SSL](SocketsUnit::TServerWinSocket*, SocketsUnit::TServerClientWinSocket*,
                                 SocketsUnit::TServerClientThread*& Thread) {
      auto* Worker = new SIPServer::TSIPTCPServerThread(nullptr, SSL);
      Worker->AfterConstruction();
      Thread = Worker;
    });
    if (Server->WinsockListen("", "127.0.0.1", Port, -1) != 0) return nullptr;
    auto* Accept = new SocketsUnit::TServerAcceptThread(false, Server.get());
    Accept->AfterConstruction();
    return Server;
  }

  /// The UDP receive loop: each datagram to a fresh server object.
  void ReceiveLoop() {
    std::string Buffer(65535, '\0');
    while (!FStop) {
      if (!FUdp->WaitForData(50)) continue;
      const int N = FUdp->ReadData(Buffer.data(), static_cast<int32_t>(Buffer.size()));
      if (N <= 0) continue;
      SIPServer::TSIPServer Server;
      Server.ProcessData(std::string_view(Buffer.data(), static_cast<std::size_t>(N)), FUdp.get(), nullptr, false);
    }
  }

  bool FOk = false;
  std::string FLogFile;
  std::unique_ptr<StructureUnit::TMailServer> FSaved;
  SIPUnit::TSIPCallsObject FCalls;
  SIPUnit::TSIPLocationService FLocations;
  CommandUnit::TStatistics FStat;
  std::unique_ptr<SocketsUnit::TCustomWinSocket> FUdp;
  std::unique_ptr<SocketsUnit::TServerWinSocket> FTcp, FTls;
  SSLUnit::nxt_SSL_CTX* FServerCtx = nullptr;
  SSLUnit::nxt_SSL_CTX* FClientCtx = nullptr;
  uint16_t FPort = 0, FTLSPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FLoop;
};

}  // namespace testsupport
