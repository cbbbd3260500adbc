#pragma once
// TLS peers for tests: keys and certificates made with the `openssl`
// command-line tool (a test CA, a server and a client certificate issued by
// it, and a self-signed server certificate no one trusts), and a
// child process running `openssl s_server` or `openssl s_client` whose
// standard input and output the test holds. Every wait is bounded; the
// child is always stopped (terminated, then killed) when the peer goes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

/// True when the `openssl` tool can be run.
inline bool HaveOpenSSLTool() {
  static const bool Have = std::system("openssl version >/dev/null 2>&1") == 0;
  return Have;
}

/// Keys and certificates made once for all test programs of a build, in the
/// folder "tls-test-certs-1" beside the test program (made in a private
/// folder and renamed into place, so programs running side by side never see
/// half of it): ca.pem (an EC key); server.pem + server.key (CN and name
/// localhost, IP 127.0.0.1, issued by the CA; a 2048-bit RSA key in PKCS #8
/// form) and server-rsa.key (the same key in the traditional form);
/// client.pem + client.key (CN client; the server's key again, which keeps
/// the set-up fast) and client-all.pem (key and certificate in one file);
/// rogue.pem + rogue.key (self-signed, EC, CN localhost). These files are
/// only read. Each object also has a scratch folder of its own for what a
/// test writes, removed at the end.
class TTestCerts {
 public:
  TTestCerts() {
    namespace fs = std::filesystem;
    std::error_code EC;
    const fs::path Own = fs::read_symlink("/proc/self/exe", EC).parent_path();
    if (EC || Own.empty()) return;
    const fs::path Shared = Own / "tls-test-certs-1";
    FDir = Shared.string();
    FScratch = MakeFolder((Own / "tls-test-scratch-XXXXXX").string());
    if (FScratch.empty()) return;
    if (!fs::exists(Shared / "complete", EC)) {
      const std::string New = MakeFolder((Own / "tls-test-certs-new-XXXXXX").string());
      if (New.empty() || !MakeAll(New)) {
        fs::remove_all(New, EC);
        return;
      }
      // Another program may have been first: then its folder stays.
      if (::rename(New.c_str(), FDir.c_str()) != 0) fs::remove_all(New, EC);
    }
    FOk = fs::exists(Shared / "complete", EC);
  }
  ~TTestCerts() {
    std::error_code EC;
    if (!FScratch.empty()) std::filesystem::remove_all(FScratch, EC);
  }
  TTestCerts(const TTestCerts&) = delete;
  TTestCerts& operator=(const TTestCerts&) = delete;

  bool Ok() const { return FOk; }
  /// A file of the shared set (read only).
  std::string File(std::string_view Name) const { return FDir + "/" + std::string(Name); }
  /// A path in this object's scratch folder.
  std::string Scratch(std::string_view Name) const { return FScratch + "/" + std::string(Name); }

 private:
  static std::string MakeFolder(std::string Template) {
    return ::mkdtemp(Template.data()) ? Template : std::string();
  }
  static bool MakeAll(const std::string& Dir) {
    const std::string Q = " >/dev/null 2>&1";
    const std::string Command =
        "cd " + Dir +
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 3650"
        " -subj '/CN=Test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign" + Q +
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
        " -subj /CN=localhost" + Q +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 3650 -extfile server.ext" + Q +
        " && openssl rsa -in server.key -traditional -out server-rsa.key" + Q +
        " && cp server.key client.key"
        " && openssl req -new -key client.key -out client.csr -subj /CN=client" + Q +
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out client.pem -days 3650" + Q +
        " && cat client.key client.pem > client-all.pem"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout rogue.key -out rogue.pem"
        " -days 3650 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1" + Q +
        " && touch complete";
    return std::system(Command.c_str()) == 0;
  }
  std::string FDir;
  std::string FScratch;
  bool FOk = false;
};

/// A child process with its standard input and output (standard error goes
/// to the same pipe) held by the test.
class TPeerProcess {
 public:
  TPeerProcess() = default;
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;
  ~TPeerProcess() { Stop(); }

  /// Starts Args[0] (looked up in PATH) with the arguments. True when it runs.
  bool Start(const std::vector<std::string>& Args) {
    int In[2], Out[2];
    if (pipe2(In, O_CLOEXEC) != 0) return false;
    if (pipe2(Out, O_CLOEXEC) != 0) {
      close(In[0]);
      close(In[1]);
      return false;
    }
    posix_spawn_file_actions_t FA;
    posix_spawn_file_actions_init(&FA);
    posix_spawn_file_actions_adddup2(&FA, In[0], 0);
    posix_spawn_file_actions_adddup2(&FA, Out[1], 1);
    posix_spawn_file_actions_adddup2(&FA, Out[1], 2);
    std::vector<char*> Argv;
    for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    const int R = posix_spawnp(&FPid, Argv[0], &FA, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&FA);
    close(In[0]);
    close(Out[1]);
    FIn = In[1];
    FOut = Out[0];
    if (R != 0) {
      FPid = -1;
      Stop();
      return false;
    }
    return true;
  }

  /// Waits up to MS milliseconds until the output holds Text. True when it
  /// does.
  bool WaitForOutput(std::string_view Text, int MS = 10000) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(MS);
    while (FOutput.find(Text) == std::string::npos) {
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
          End - std::chrono::steady_clock::now());
      if (Left.count() <= 0 || FOut < 0) return false;
      pollfd P{FOut, POLLIN, 0};
      if (poll(&P, 1, static_cast<int>(Left.count())) <= 0) return false;
      char Buf[4096];
      const ssize_t N = read(FOut, Buf, sizeof Buf);
      if (N <= 0) return false;
      FOutput.append(Buf, static_cast<size_t>(N));
    }
    return true;
  }

  /// Writes Text to the child's standard input.
  bool Send(std::string_view Text) {
    return FIn >= 0 && write(FIn, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
  }
  /// Closes the child's standard input.
  void CloseInput() {
    if (FIn >= 0) close(FIn);
    FIn = -1;
  }
  const std::string& Output() const { return FOutput; }

  /// Ends the child: its input closed, SIGTERM, and after a bounded wait
  /// SIGKILL; always reaped.
  void Stop() {
    CloseInput();
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      int Status = 0;
      bool Reaped = false;
      for (int i = 0; i < 200 && !Reaped; ++i) {
        Reaped = waitpid(FPid, &Status, WNOHANG) == FPid;
        if (!Reaped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!Reaped) {
        kill(FPid, SIGKILL);
        waitpid(FPid, &Status, 0);
      }
      FPid = -1;
    }
    if (FOut >= 0) close(FOut);
    FOut = -1;
  }

 private:
  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
  std::string FOutput;
};

/// `openssl s_server` on an ephemeral port of 127.0.0.1, answering every
/// line with the line reversed. Extra: further options ("-tls1_2",
/// "-Verify", "1", ...).
class TSServer {
 public:
  TSServer(const std::string& Cert, const std::string& Key, const std::vector<std::string>& Extra) {
    std::vector<std::string> Args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", Cert,
                                     "-key", Key, "-rev"};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    if (!FProcess.Start(Args) || !FProcess.WaitForOutput("ACCEPT ")) return;
    if (!FProcess.WaitForOutput("\n", 2000)) return;
    const std::string& Out = FProcess.Output();
    const size_t At = Out.find("ACCEPT ");
    const size_t Colon = Out.find(':', At);
    if (Colon == std::string::npos) return;
    FPort = static_cast<uint16_t>(std::atoi(Out.c_str() + Colon + 1));
  }
  bool Ok() const { return FPort != 0; }
  uint16_t Port() const { return FPort; }
  TPeerProcess& Process() { return FProcess; }

 private:
  TPeerProcess FProcess;
  uint16_t FPort = 0;
};

/// Gives a test socket receive and send time-outs, so that a peer that
/// stalls cannot hold a blocking call for ever.
inline void LimitSocketWaits(int S, int Seconds = 10) {
  timeval T{Seconds, 0};
  setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &T, sizeof T);
  setsockopt(S, SOL_SOCKET, SO_SNDTIMEO, &T, sizeof T);
}

/// A plain TCP connection to 127.0.0.1:Port (with `LimitSocketWaits`); -1 on
/// failure.
inline int ConnectLoopback(uint16_t Port) {
  const int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (S < 0) return -1;
  LimitSocketWaits(S);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    close(S);
    return -1;
  }
  return S;
}

/// A listening TCP socket on an ephemeral port of 127.0.0.1.
class TListener {
 public:
  TListener() {
    FHandle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FHandle < 0) return;
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    if (bind(FHandle, reinterpret_cast<sockaddr*>(&A), Len) != 0 || listen(FHandle, 4) != 0 ||
        getsockname(FHandle, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
      close(FHandle);
      FHandle = -1;
      return;
    }
    FPort = ntohs(A.sin_port);
  }
  ~TListener() {
    if (FHandle >= 0) close(FHandle);
  }
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;
  bool Ok() const { return FHandle >= 0; }
  uint16_t Port() const { return FPort; }
  /// The next connection (with `LimitSocketWaits`), waiting up to MS
  /// milliseconds; -1 when none came.
  int Accept(int MS = 10000) {
    pollfd P{FHandle, POLLIN, 0};
    if (poll(&P, 1, MS) != 1) return -1;
    const int S = accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC);
    if (S >= 0) LimitSocketWaits(S);
    return S;
  }

 private:
  int FHandle = -1;
  uint16_t FPort = 0;
};

}  // namespace testsupport
