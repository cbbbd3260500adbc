#pragma once
// The SMS service as the tests host it: its start-up (the gateway settings,
// the queue folder `SMSPath` with its "_reply/" folder, then
// `SMSGInitialized`) and its two receiving sides of send requests:
// - the service command "SMSHTTP" of the server's own components, taken
//   from a pipe service of the test (`AttachServiceCommands`): the only
//   path that passes TrustedCaller, so that "authenticated" counts;
// - HTTP requests of outside clients on a loopback port (`HTTPPort`): the
//   query of a GET, or the body of a POST, goes to `SMSHTTP` untrusted.
// The gateway threads are the test's to add to `SMSGatewayList`.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "messaging/SMSGateway.h"
#include "testsupport/PipeTestService.h"

namespace testsupport {

class TSMSTestHost {
 public:
  /// Sets up the service: QueuePath (made, with "_reply/") and Gateways.
  TSMSTestHost(const std::string& QueuePath, std::vector<SMSGateway::TSMSGatewayStruct> Gateways) {
    std::filesystem::create_directories(QueuePath + "_reply");
    SMSGateway::SMSPath = QueuePath;
    SMSGateway::SMSGateways = std::move(Gateways);
    SMSGateway::SMSGInitialized = true;
  }
  ~TSMSTestHost() {
    StopHTTP();
    SMSGateway::DoneSMSGatewayQueue();
    SMSGateway::SMSPath = "";
    SMSGateway::SMSUsersListStamp = -1;
  }
  TSMSTestHost(const TSMSTestHost&) = delete;
  TSMSTestHost& operator=(const TSMSTestHost&) = delete;

  static SMSGateway::TSMSGatewayStruct Gateway(const std::string& ID, SMSGateway::TSMSGatewayType Type,
                                               bool Disabled = false) {
    SMSGateway::TSMSGatewayStruct G;
    G.ID = ID;
    G.Type_ = Type;
    G.Disabled = Disabled;
    return G;
  }

  /// The service command path: "SMSHTTP" calls of the pipe service are
  /// handled as requests of the server's own components ("1" queued, "0" not).
  static void AttachServiceCommands(TPipeTestService& Service) {
    Service.SetHandler([](const auto& F, std::string& Reply) {
      if (F[0] != "SMSHTTP") return false;
      Reply = SMSGateway::SMSHTTP(F[1], false, true) ? "1" : "0";
      return true;
    });
  }

  /// Starts the HTTP side on a loopback port; answers "200 OK" when the
  /// request was queued, "403" otherwise. 0 when it could not listen.
  int StartHTTP() {
    Listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (Listener < 0) return 0;
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof A;
    if (::bind(Listener, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(Listener, 8) != 0 ||
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&A), &L) != 0)
      return 0;
    Port = ntohs(A.sin_port);
    Thread = std::thread([this] { Serve(); });
    return Port;
  }
  void StopHTTP() {
    Stop = true;
    if (Thread.joinable()) Thread.join();
    if (Listener >= 0) ::close(Listener);
    Listener = -1;
  }
  int HTTPPort() const { return Port; }

 private:
  void Serve() {
    while (!Stop) {
      pollfd P{Listener, POLLIN, 0};
      if (::poll(&P, 1, 50) <= 0) continue;
      const int C = ::accept(Listener, nullptr, nullptr);
      if (C < 0) continue;
      std::string Req;
      char Buf[4096];
      size_t Need = std::string::npos;
      for (int Waits = 0; Waits < 100 && Req.size() < (1 << 16);) {
        pollfd Q{C, POLLIN, 0};
        if (::poll(&Q, 1, 50) <= 0) {
          ++Waits;
          continue;
        }
        const ssize_t N = ::recv(C, Buf, sizeof Buf, 0);
        if (N <= 0) break;
        Req.append(Buf, static_cast<size_t>(N));
        const size_t H = Req.find("\r\n\r\n");
        if (H != std::string::npos && Need == std::string::npos) {
          const size_t CL = Req.find("Content-Length: ");
          Need = H + 4 + (CL != std::string::npos && CL < H ? std::stoul(Req.substr(CL + 16)) : 0);
        }
        if (Need != std::string::npos && Req.size() >= Need) break;
      }
      std::string Query;
      const size_t Sp = Req.find(' ');
      const size_t Sp2 = Sp == std::string::npos ? Sp : Req.find(' ', Sp + 1);
      if (Req.rfind("POST ", 0) == 0) {
        const size_t H = Req.find("\r\n\r\n");
        if (H != std::string::npos) Query = Req.substr(H + 4);
      } else if (Sp2 != std::string::npos) {
        const std::string Target = Req.substr(Sp + 1, Sp2 - Sp - 1);
        const size_t Q = Target.find('?');
        if (Q != std::string::npos) Query = Target.substr(Q + 1);
      }
      const bool Ok = SMSGateway::SMSHTTP(Query, false, false);
      const std::string Answer = Ok ? "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK"
                                    : "HTTP/1.0 403 Forbidden\r\nContent-Length: 5\r\n\r\nERROR";
      ::send(C, Answer.data(), Answer.size(), MSG_NOSIGNAL);
      ::close(C);
    }
  }

  int Listener = -1;
  int Port = 0;
  std::atomic<bool> Stop{false};
  std::thread Thread;
};

}  // namespace testsupport
