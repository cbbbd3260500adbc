#pragma once
// DNS peers for the tests: a dnsmasq process serving a zone of our own on a
// high loop-back port, and a small responder that answers in the ways a
// hostile or broken server might (wrong id, another sender, pointer loops,
// truncated answers over UDP with the full answer over TCP).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/DNSQueryUnit.h"
#include "testsupport/FreePort.h"

extern char** environ;

namespace dnstest {

inline const char* const DnsmasqPath = "/usr/sbin/dnsmasq";

/// A loop-back UDP socket bound to Port (0: any free one).
inline int BindUdp(uint16_t Port, uint16_t& Bound) {
  const int H = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  socklen_t Len = sizeof A;
  if (H < 0 || bind(H, reinterpret_cast<sockaddr*>(&A), Len) != 0 ||
      getsockname(H, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
    if (H >= 0) close(H);
    return -1;
  }
  Bound = ntohs(A.sin_port);
  return H;
}

inline int ListenTcp(uint16_t Port) {
  const int H = socket(AF_INET, SOCK_STREAM, 0);
  const int One = 1;
  setsockopt(H, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  if (H < 0 || bind(H, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(H, 8) != 0) {
    if (H >= 0) close(H);
    return -1;
  }
  return H;
}

/// A plain A query over UDP; the response code, or -1 without an answer.
inline int ProbeUdp(uint16_t Port, const std::string& Labels, int WaitMs) {
  uint16_t Local = 0;
  const int H = BindUdp(0, Local);
  if (H < 0) return -1;
  std::string Q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  Q += Labels;
  Q += std::string("\x00\x00\x01\x00\x01", 5);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  To.sin_port = htons(Port);
  sendto(H, Q.data(), Q.size(), 0, reinterpret_cast<sockaddr*>(&To), sizeof To);
  pollfd P{H, POLLIN, 0};
  int Result = -1;
  char Buf[512];
  if (poll(&P, 1, WaitMs) == 1 && recv(H, Buf, sizeof Buf, 0) >= 12) Result = Buf[3] & 15;
  close(H);
  return Result;
}

/// dnsmasq answering from its configuration only (no upstream servers, no
/// hosts file), on 127.0.0.1 at a free port; stopped by the destructor.
class TDnsmasq {
 public:
  /// Config: the zone lines (dnsmasq configuration syntax).
  explicit TDnsmasq(const std::string& Config) {
    if (access(DnsmasqPath, X_OK) != 0) return;
    char Dir[] = "/tmp/dnstestXXXXXX";
    if (!mkdtemp(Dir)) return;
    FDir = Dir;
    for (int Try = 0; Try < 5 && !FPid; ++Try) Start(Config);
  }
  ~TDnsmasq() {
    Stop();
    if (!FDir.empty()) std::filesystem::remove_all(FDir);
  }
  TDnsmasq(const TDnsmasq&) = delete;
  TDnsmasq& operator=(const TDnsmasq&) = delete;

  bool Ok() const { return FPid > 0; }
  uint16_t Port() const { return FPort; }
  std::string Entry() const { return "127.0.0.1:" + std::to_string(FPort); }
  /// Why it is not running: a missing program, or what dnsmasq wrote.
  std::string Log() const {
    if (access(DnsmasqPath, X_OK) != 0)
      return std::string(DnsmasqPath) + " is not installed (scripts/install-deps.sh installs dnsmasq-base)";
    std::ifstream F(FDir + "/log");
    return std::string(std::istreambuf_iterator<char>(F), {});
  }

  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    for (int I = 0; I < 100; ++I) {  // at most 2 s, then it is killed
      if (waitpid(FPid, nullptr, WNOHANG) == FPid) {
        FPid = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
    FPid = 0;
  }

 private:
  void Start(const std::string& Config) {
    // dnsmasq listens on the port for UDP and TCP.
    const uint16_t Port = testsupport::FreeLoopbackPort(true);
    if (Port == 0) return;
    // The readiness probe asks for a name only this instance knows: the port
    // was free when it was found, but another test program's dnsmasq may
    // have taken it since, and that one would answer too.
    static std::atomic<int> Started{0};
    const std::string Token = "p" + std::to_string(::getpid()) + "x" + std::to_string(++Started);
    const std::string Conf = FDir + "/zone.conf";
    {
      std::ofstream F(Conf);
      F << "port=" << Port << "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
        << "cache-size=0\nhost-record=" << Token << ".probe,127.0.0.1\n" << Config;
    }
    const std::string ProbeName = std::string(1, static_cast<char>(Token.size())) + Token + "\x05probe";
    const std::string Log = FDir + "/log";
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 2, Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string A0 = DnsmasqPath, A1 = "--keep-in-foreground", A2 = "--conf-file=" + Conf, A3 = "--pid-file=",
                A4 = "--log-facility=-";
    char* Argv[] = {A0.data(), A1.data(), A2.data(), A3.data(), A4.data(), nullptr};
    pid_t Pid = 0;
    const int Rc = posix_spawn(&Pid, DnsmasqPath, &Actions, nullptr, Argv, environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Rc != 0) return;
    // Ready when it answers for its own probe name; at most about 10 s
    // (a wait after each answer from another instance).
    for (int I = 0; I < 50; ++I) {
      if (waitpid(Pid, nullptr, WNOHANG) == Pid) return;  // it ended (port taken?)
      const int Answer = ProbeUdp(Port, ProbeName, 100);
      if (Answer == 0) {
        FPid = Pid;
        FPort = Port;
        return;
      }
      if (Answer > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // not ours
    }
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
  }

  std::string FDir;
  pid_t FPid = 0;
  uint16_t FPort = 0;
};

/// How `THostileResponder` answers.
enum class THostileMode {
  Normal,         ///< a correct answer: A 10.9.9.9
  WrongID,        ///< the answer with another id
  NoResponseBit,  ///< the answer without the response flag
  ForeignSender,  ///< the correct answer, sent from another port
  PointerLoop,    ///< an answer name that points back to its own label
  PointerForward, ///< a name pointing past the end of the message
  Truncated,      ///< over UDP the truncation flag and no answer; over TCP the answer A 10.7.7.7
  ServerFailure,  ///< response code 2
  ManyA,          ///< 60 A records 10.0.0.1 .. 10.0.0.60
  AAAA,           ///< one AAAA record: "::" for a name whose first label is "zero", else "::1"
  WrongName,      ///< the answer A 10.6.6.6 to a question of another name
  WrongType,      ///< the answer A 10.6.6.6 to a question of another type
  WrongClass,     ///< the answer A 10.6.6.6 to a question of class CHAOS
  NoQuestion,     ///< the answer A 10.6.6.6 without a question section
  WrongIDFirst,   ///< over UDP first an answer A 10.6.6.6 with another id, then the right answer
  ControlBytes,   ///< a PTR record for "evil\r\nX-Bad: 1.zt.test" (CR LF inside a label)
  SRVSet,         ///< SRV records in this order: priority 20 (port 2020), 10 weight 0 (port 1000), root target at 30
};

/// A DNS responder thread on 127.0.0.1 (UDP, and TCP on the same port).
class THostileResponder {
 public:
  explicit THostileResponder(THostileMode Mode) : FMode(Mode) {
    for (int Try = 0; Try < 5 && FTcp < 0; ++Try) {
      if (FUdp >= 0) close(FUdp);
      FUdp = BindUdp(0, FPort);
      if (FUdp >= 0) FTcp = ListenTcp(FPort);
    }
    uint16_t Other = 0;
    FOther = BindUdp(0, Other);
    if (Ok()) FThread = std::thread([this] { Run(); });
  }
  ~THostileResponder() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    for (int H : {FUdp, FTcp, FOther})
      if (H >= 0) close(H);
  }
  THostileResponder(const THostileResponder&) = delete;
  THostileResponder& operator=(const THostileResponder&) = delete;

  bool Ok() const { return FUdp >= 0 && FTcp >= 0 && FOther >= 0; }
  std::string Entry() const { return "127.0.0.1:" + std::to_string(FPort); }
  int UdpQueries() const { return FUdpQueries; }
  int TcpQueries() const { return FTcpQueries; }

 private:
  static void Put16(std::string& S, uint16_t V) {
    S += static_cast<char>(V >> 8);
    S += static_cast<char>(V & 0xFF);
  }

  /// The answer to Query (a whole query message).
  std::string Answer(const std::string& Query, bool OverTcp) const {
    if (Query.size() < 17) return {};
    const std::string Question = Query.substr(12);
    uint16_t Id = static_cast<uint16_t>((static_cast<uint8_t>(Query[0]) << 8) | static_cast<uint8_t>(Query[1]));
    uint16_t Flags = 0x8180;
    uint16_t Count = 1;
    std::vector<std::string> Records;
    auto ARecord = [](const std::string& Name, int A, int B, int C, int D) {
      std::string R = Name;
      R += std::string("\x00\x01\x00\x01\x00\x00\x01\x2c\x00\x04", 10);
      for (int X : {A, B, C, D}) R += static_cast<char>(X);
      return R;
    };
    const std::string ToQuestion("\xc0\x0c", 2);
    std::string AskedQuestion = Question;
    uint16_t QDCount = 1;
    switch (FMode) {
      case THostileMode::WrongName: AskedQuestion[1] = static_cast<char>(AskedQuestion[1] ^ 1); break;
      case THostileMode::WrongType: AskedQuestion[AskedQuestion.size() - 3] ^= 0x40; break;
      case THostileMode::WrongClass: AskedQuestion[AskedQuestion.size() - 1] = 3; break;
      case THostileMode::NoQuestion:
        AskedQuestion.clear();
        QDCount = 0;
        break;
      default: break;
    }
    switch (FMode) {
      case THostileMode::WrongID: Id = static_cast<uint16_t>(Id + 1); break;
      case THostileMode::NoResponseBit: Flags = 0x0180; break;
      case THostileMode::ServerFailure: Flags = 0x8182; Count = 0; break;
      case THostileMode::Truncated:
        if (!OverTcp) {
          Flags = 0x8380;
          Count = 0;
        }
        break;
      default: break;
    }
    if (FMode == THostileMode::ManyA) {
      Count = 60;
      for (int I = 1; I <= 60; ++I) Records.push_back(ARecord(ToQuestion, 10, 0, 0, I));
    } else if (FMode == THostileMode::PointerLoop) {
      // The answer's name: the label "a", then a pointer back to that label.
      const size_t At = 12 + Question.size();
      std::string Loop("\x01" "a", 2);
      Loop += static_cast<char>(0xC0 | (At >> 8));
      Loop += static_cast<char>(At & 0xFF);
      Records.push_back(ARecord(Loop, 10, 6, 6, 6));
    } else if (FMode == THostileMode::AAAA) {
      std::string R = ToQuestion + std::string("\x00\x1c\x00\x01\x00\x00\x01\x2c\x00\x10", 10);
      const bool Zero = Question.compare(0, 5, "\x04zero") == 0;
      R += std::string(15, '\0') + (Zero ? '\0' : '\x01');
      Records.push_back(R);
    } else if (FMode == THostileMode::WrongName || FMode == THostileMode::WrongType ||
               FMode == THostileMode::WrongClass || FMode == THostileMode::NoQuestion) {
      const std::string Name = QDCount ? ToQuestion : Question.substr(0, Question.size() - 4);
      Records.push_back(ARecord(Name, 10, 6, 6, 6));
    } else if (FMode == THostileMode::ControlBytes) {
      std::string R = ToQuestion + std::string("\x00\x0c\x00\x01\x00\x00\x01\x2c", 8);
      const std::string Target = std::string("\x0e" "evil\r\nX-Bad: 1\x02zt\x04test\x00", 24);
      Put16(R, static_cast<uint16_t>(Target.size()));
      Records.push_back(R + Target);
    } else if (FMode == THostileMode::SRVSet) {
      auto SRV = [&](uint16_t Priority, uint16_t Weight, uint16_t Port, const std::string& Target) {
        std::string Data;
        Put16(Data, Priority);
        Put16(Data, Weight);
        Put16(Data, Port);
        Data += Target;
        std::string R = ToQuestion + std::string("\x00\x21\x00\x01\x00\x00\x01\x2c", 8);
        Put16(R, static_cast<uint16_t>(Data.size()));
        return R + Data;
      };
      Records.push_back(SRV(20, 100, 2020, std::string("\x04" "late\x02zt\x04test\x00", 14)));
      Records.push_back(SRV(10, 0, 1000, std::string("\x05" "first\x02zt\x04test\x00", 15)));
      Records.push_back(SRV(30, 0, 3030, std::string(1, '\0')));
      Count = 3;
    } else if (FMode == THostileMode::PointerForward) {
      Records.push_back(ARecord(std::string("\xc0\xff", 2), 10, 6, 6, 6));
      Count = 1;
    } else if (Count == 1) {
      Records.push_back(FMode == THostileMode::Truncated ? ARecord(ToQuestion, 10, 7, 7, 7)
                                                         : ARecord(ToQuestion, 10, 9, 9, 9));
    }
    std::string M;
    Put16(M, Id);
    Put16(M, Flags);
    Put16(M, QDCount);
    Put16(M, Count);
    Put16(M, 0);
    Put16(M, 0);
    M += AskedQuestion;
    for (const std::string& R : Records) M += R;
    return M;
  }

  void Run() {
    char Buf[4096];
    while (!FStop) {
      pollfd P[2] = {{FUdp, POLLIN, 0}, {FTcp, POLLIN, 0}};
      if (poll(P, 2, 20) <= 0) continue;
      if (P[0].revents & POLLIN) {
        sockaddr_in From{};
        socklen_t Len = sizeof From;
        const ssize_t N = recvfrom(FUdp, Buf, sizeof Buf, 0, reinterpret_cast<sockaddr*>(&From), &Len);
        if (N > 0) {
          ++FUdpQueries;
          const std::string A = Answer(std::string(Buf, static_cast<size_t>(N)), false);
          const int Via = FMode == THostileMode::ForeignSender ? FOther : FUdp;
          if (FMode == THostileMode::WrongIDFirst && A.size() > 12) {
            std::string Forged = A;
            Forged[1] = static_cast<char>(Forged[1] ^ 0x55);
            Forged.replace(Forged.size() - 4, 4, std::string("\x0a\x06\x06\x06", 4));
            sendto(Via, Forged.data(), Forged.size(), 0, reinterpret_cast<sockaddr*>(&From), Len);
          }
          sendto(Via, A.data(), A.size(), 0, reinterpret_cast<sockaddr*>(&From), Len);
        }
      }
      if (P[1].revents & POLLIN) {
        const int C = accept(FTcp, nullptr, nullptr);
        if (C < 0) continue;
        pollfd CP{C, POLLIN, 0};
        std::string In;
        while (poll(&CP, 1, 1000) == 1) {
          const ssize_t N = recv(C, Buf, sizeof Buf, 0);
          if (N <= 0) break;
          In.append(Buf, static_cast<size_t>(N));
          if (In.size() >= 2 && In.size() >= 2u + ((static_cast<uint8_t>(In[0]) << 8) | static_cast<uint8_t>(In[1])))
            break;
        }
        if (In.size() > 2) {
          ++FTcpQueries;
          const std::string A = Answer(In.substr(2), true);
          std::string Out;
          Put16(Out, static_cast<uint16_t>(A.size()));
          Out += A;
          send(C, Out.data(), Out.size(), MSG_NOSIGNAL);
        }
        close(C);
      }
    }
  }

  THostileMode FMode;
  int FUdp = -1;
  int FTcp = -1;
  int FOther = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FUdpQueries{0};
  std::atomic<int> FTcpQueries{0};
  std::thread FThread;
};

/// Publishes the server at Entry ("127.0.0.1:port") as the shared DNS
/// settings: one retry, one second, a fresh cache (used or not). Undone by
/// `DNSQueryUnit::DoneDNSQueryUnit`.
inline void PublishDNSSettings(const std::string& Entry, bool UseCache) {
  DNSQueryUnit::ProcessTimeOut(true);
  auto* P = new DNSQueryUnit::TDNSQueryProperties();
  P->Retry = 1;
  P->Timeout = 1;
  P->Server[0] = Entry;
  P->ServerCount = 1;
  P->CacheObject = new DNSQueryUnit::TDNSQueryCacheObject();
  P->UseCache = UseCache;
  DNSQueryUnit::GlobalDNSProperties = P;
}

}  // namespace dnstest
