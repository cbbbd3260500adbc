#pragma once
// Peers of the server-link tests:
// - TIMTestCerts: a CA of the tests and a certificate for the remote
//   domain (and a second CA that signed nothing we meet);
// - TProsodyPeer: prosody as the remote XMPP server on loopback, with
//   STARTTLS on that certificate and dialback, its routes to our domain
//   taken from its configuration (a plug-in of the tests');
// - TDialbackHost: the receiving side of our IM service on loopback: it
//   answers "db:verify" with the key of our links, accepts the remote
//   server's "db:result" and records the stanzas it is sent.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "messaging/IMUnitLinks.h"
#include "testsupport/FreePort.h"
#include "testsupport/TLSTestPeer.h"

namespace imlink_test {

/// A free TCP port of 127.0.0.1 for a peer to listen on.
inline uint16_t FreePort() { return testsupport::FreeLoopbackPort(); }

inline void WriteText(const std::string& Path, const std::string& Text) { std::ofstream(Path) << Text; }

class TIMTestCerts {
 public:
  explicit TIMTestCerts(const std::string& Dir, const std::string& Domain) : FDir(Dir) {
    const std::string Q = " >/dev/null 2>&1";
    const std::string Req = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30";
    const std::string C =
        "cd '" + Dir + "' && printf 'subjectAltName=DNS:" + Domain + "\\n' > ext" + " && " + Req +
        " -keyout ca.key -out ca.pem -subj '/CN=IM Test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign" + Q + " && " + Req +
        " -keyout other-ca.key -out other-ca.pem -subj '/CN=Other CA' -addext basicConstraints=critical,CA:TRUE" +
        Q +
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout remote.key"
        " -out remote.csr -subj /CN=" + Domain + Q +
        " && openssl x509 -req -in remote.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out remote.crt"
        " -days 30 -extfile ext" + Q;
    FOk = std::system(C.c_str()) == 0;
  }
  bool Ok() const { return FOk; }
  std::string File(const std::string& Name) const { return FDir + "/" + Name; }

 private:
  std::string FDir;
  bool FOk = false;
};

class TProsodyPeer {
 public:
  /// Prosody serving Domain on 127.0.0.1 with the certificate files; its
  /// links to RouteDomain go to 127.0.0.1:RoutePort. User/Password: one
  /// account.
  TProsodyPeer(const std::string& Dir, const std::string& Domain, const std::string& Cert, const std::string& Key,
               const std::string& RouteDomain, uint16_t RoutePort, const std::string& User,
               const std::string& Password)
      : FDir(Dir) {
    std::filesystem::create_directories(Dir + "/plugins");
    std::string Encoded;
    for (char C : Domain) Encoded += C == '.' ? std::string("%2e") : std::string(1, C);
    std::filesystem::create_directories(Dir + "/data/" + Encoded + "/accounts");
    WriteText(Dir + "/data/" + Encoded + "/accounts/" + User + ".dat",
              "return { [\"password\"] = \"" + Password + "\"; };\n");
    WriteText(Dir + "/plugins/mod_testroutes.lua", R"(-- Routes of the tests: a remote domain named in "test_routes" is reached
-- at the address given there instead of through DNS.
local service = require "net.resolvers.service";
local basic = require "net.resolvers.basic";
local manual = require "net.resolvers.manual";
local routes = module:get_option("test_routes", {});
if not service._test_routes then
  local orig = service.new;
  service._test_routes = true;
  service.new = function(hostname, svc, conn_type, extra)
    local r = routes[hostname];
    if r then
      if svc == "xmpps-server" then return manual.new({}, conn_type, extra); end
      return basic.new(r[1], r[2], conn_type, extra);
    end
    return orig(hostname, svc, conn_type, extra);
  end
end
)");
    for (int Try = 0; Try < 10 && !FOk; ++Try) {
      C2S = FreePort();
      do S2S = FreePort(); while (S2S != 0 && S2S == C2S);
      do S2STLS = FreePort(); while (S2STLS != 0 && (S2STLS == C2S || S2STLS == S2S));
      const std::string Cfg = Dir + "/prosody.cfg.lua";
      WriteText(Cfg, "run_as_root = true\npidfile = \"" + Dir + "/prosody.pid\"\ndata_path = \"" + Dir +
                         "/data\"\nplugin_paths = { \"" + Dir + "/plugins\" }\nlog = { debug = \"" + Dir +
                         "/prosody.log\" }\ninterfaces = { \"127.0.0.1\" }\nc2s_ports = { " + std::to_string(C2S) +
                         " }\ns2s_ports = { " + std::to_string(S2S) +
                         " }\nhttp_ports = { }\nhttps_ports = { }\nc2s_direct_tls_ports = { }\n"
                         "s2s_direct_tls_ports = { " + std::to_string(S2STLS) + " }\ns2s_direct_tls_ssl = { certificate = \"" +
                         Cert + "\"; key = \"" + Key + "\" }\n"
                         "modules_enabled = { \"roster\"; \"saslauth\"; \"tls\"; \"dialback\"; \"disco\"; "
                         "\"testroutes\" }\nmodules_disabled = { \"s2s_bidi\" }\n"
                         "s2s_require_encryption = false\ns2s_secure_auth = false\n"
                         "c2s_require_encryption = false\nallow_unencrypted_plain_auth = true\n"
                         "authentication = \"internal_plain\"\ntest_routes = { [\"" + RouteDomain +
                         "\"] = { \"127.0.0.1\", " + std::to_string(RoutePort) + " } }\nVirtualHost \"" + Domain +
                         "\"\n  ssl = { certificate = \"" + Cert + "\"; key = \"" + Key + "\" }\n");
      if (!FProcess.Start({"prosody", "--config", Cfg, "-F"})) return;
      // Ready when its own log says it listens on all three ports, at most
      // 10 s. (A port that takes connections may be another test program's:
      // the ports are found free first and bound by prosody later.)
      for (int I = 0; I < 100 && !FOk; ++I) {
        const std::string L = ReadLog();
        if (L.find("Failed to open server port") != std::string::npos) break;
        FOk = Bound(L, C2S) && Bound(L, S2S) && Bound(L, S2STLS);
        if (!FOk) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!FOk) {
        FProcess.Stop();
        FLastLog = ReadLog();
        std::error_code EC;
        std::filesystem::remove(Dir + "/prosody.log", EC);
      }
    }
  }
  ~TProsodyPeer() { FProcess.Stop(); }
  bool Ok() const { return FOk; }
  /// Its log; while it is not running, the log of its last try.
  std::string Log() const {
    const std::string L = ReadLog();
    return L.empty() && !FOk ? FLastLog : L;
  }
  uint16_t C2S = 0, S2S = 0, S2STLS = 0;

 private:
  std::string ReadLog() const {
    std::ifstream F(FDir + "/prosody.log");
    return std::string(std::istreambuf_iterator<char>(F), {});
  }
  static bool Bound(const std::string& Log, uint16_t Port) {
    const std::string Line = "to [127.0.0.1]:" + std::to_string(Port) + "\n";
    return Log.find(Line) != std::string::npos;
  }
  std::string FDir;
  std::string FLastLog;
  testsupport::TPeerProcess FProcess;
  bool FOk = false;
};

class TDialbackHost {
 public:
  explicit TDialbackHost(std::string Domain) : FDomain(std::move(Domain)) {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    const int One = 1;
    setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof A;
    if (bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(FListen, 8) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L) != 0)
      return;
    Port = ntohs(A.sin_port);
    FThread = std::thread([this] { Accept(); });
  }
  ~TDialbackHost() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    for (auto& T : FConnections)
      if (T.joinable()) T.join();
    if (FListen >= 0) close(FListen);
  }
  bool Ok() const { return Port != 0; }

  /// Answer "db:verify" with "valid" when the key is right (else
  /// "invalid"); false answers "invalid" always.
  std::atomic<bool> AcceptKeys{true};
  /// The header it answers with: version "1.0" with features, and the
  /// dialback namespace.
  std::atomic<bool> Version1{true};
  std::atomic<bool> OfferDialback{true};
  std::atomic<int> Verifies{0};
  uint16_t Port = 0;

  /// Waits up to MS ms for a received stanza holding Text.
  bool WaitForStanza(const std::string& Text, int MS) {
    std::unique_lock<std::mutex> L(FCS);
    return FChanged.wait_for(L, std::chrono::milliseconds(MS), [&] {
      for (const auto& S : FStanzas)
        if (S.find(Text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  void Accept() {
    while (!FStop) {
      pollfd P{FListen, POLLIN, 0};
      if (poll(&P, 1, 100) != 1) continue;
      const int C = accept(FListen, nullptr, nullptr);
      if (C < 0) continue;
      FConnections.emplace_back([this, C] { Serve(C); });
    }
  }
  static bool Send(int C, const std::string& S) { return ::send(C, S.data(), S.size(), MSG_NOSIGNAL) == (ssize_t)S.size(); }
  void Serve(int C) {
    IMUnit::TXMPPStreamReader R;
    bool Opened = false;
    char Buf[4096];
    while (!FStop) {
      pollfd P{C, POLLIN, 0};
      if (poll(&P, 1, 100) != 1) continue;
      const ssize_t N = recv(C, Buf, sizeof Buf, 0);
      if (N <= 0 || !R.Feed(std::string_view(Buf, static_cast<std::size_t>(N)))) break;
      if (R.HasHeader() && !Opened) {
        Opened = true;
        const std::string Peer = R.Header().Attribute("from");
        std::string Header = "<?xml version='1.0'?><stream:stream xmlns='jabber:server' "
                             "xmlns:stream='http://etherx.jabber.org/streams' id='s" +
                             std::to_string(++FStreams) + "' from='" + FDomain + "' to='" + Peer + "'";
        if (OfferDialback) Header += " xmlns:db='jabber:server:dialback'";
        if (Version1)
          Header += " version='1.0'><stream:features><dialback xmlns='urn:xmpp:features:dialback'/>"
                    "</stream:features>";
        else
          Header += ">";
        Send(C, Header);
      }
      while (auto S = R.NextStanza()) {
        const std::string From = S->Attribute("from"), To = S->Attribute("to"), ID = S->Attribute("id");
        if (S->XMLTagName == "db:verify") {
          ++Verifies;
          const bool Valid = AcceptKeys && IMUnit::GetDialBackKey(From, To, ID) == S->Value();
          Send(C, "<db:verify from='" + To + "' to='" + From + "' id='" + ID + "' type='" +
                      (Valid ? "valid" : "invalid") + "'/>");
        } else if (S->XMLTagName == "db:result") {
          Send(C, "<db:result from='" + To + "' to='" + From + "' type='valid'/>");
        } else {
          std::lock_guard<std::mutex> L(FCS);
          FStanzas.push_back(S->XML());
          FChanged.notify_all();
        }
      }
      if (R.Closed()) break;
    }
    close(C);
  }

  std::string FDomain;
  int FListen = -1;
  std::atomic<bool> FStop{false};
  std::atomic<int> FStreams{0};
  std::thread FThread;
  std::vector<std::thread> FConnections;  // touched by the accept thread only, joined after it
  std::mutex FCS;
  std::condition_variable FChanged;
  std::vector<std::string> FStanzas;
};

}  // namespace imlink_test
