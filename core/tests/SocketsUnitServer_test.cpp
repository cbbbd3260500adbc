// The socket server against real clients on the loop-back interface: the
// connection limit, pause, the worker cache, a bounded load of concurrent
// clients, a client that leaves mid-line, close-down while shutting down
// and while workers are busy, and the socket-pair wake-up event.

#include "core/SocketsUnitServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "core/SSLUnit.h"
#include "core/SSLUseUnit.h"
#include "testsupport/TLSTestPeer.h"

using namespace SocketsUnit;
using namespace std::chrono_literals;

namespace {

/// What a worker saw on one connection.
struct TServed {
  uint32_t Worker;  // thread id of the worker
  std::string Received;
};

/// The connections served so far, across all servers of a test.
class TServedLog {
 public:
  void Add(TServed S) {
    {
      std::lock_guard G(FMutex);
      FItems.push_back(std::move(S));
    }
    FChanged.notify_all();
  }
  /// Waits (10 s at most) until Count connections have ended.
  bool WaitCount(size_t Count) {
    std::unique_lock G(FMutex);
    return FChanged.wait_for(G, 10s, [&] { return FItems.size() >= Count; });
  }
  std::vector<TServed> Items() {
    std::lock_guard G(FMutex);
    return FItems;
  }
  void Clear() {
    std::lock_guard G(FMutex);
    FItems.clear();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TServed> FItems;
};

TServedLog Served;
std::atomic<int> WorkersMade{0};
std::atomic<int> WorkersEnded{0};

/// Echoes every byte back until the client closes, then logs what it got.
class TEchoWorker : public TServerClientThread {
 public:
  TEchoWorker() : TServerClientThread(false, nullptr) { ++WorkersMade; }
  ~TEchoWorker() override { ++WorkersEnded; }

 protected:
  void ClientExecute() override {
    std::string Got;
    char Buf[4096];
    for (;;) {
      const int N = ClientSocket()->ReadData(Buf, sizeof Buf);
      if (N <= 0) break;
      Got.append(Buf, static_cast<size_t>(N));
      if (!SendBuffer(ClientSocket(), Buf, N, 0)) break;
    }
    Served.Add({ThreadID(), std::move(Got)});
  }
};

/// A listening server on an ephemeral port of 127.0.0.1 with its accept
/// thread, making echo workers on demand.
class TTestServer {
 public:
  struct TOptions {
    int32_t MaxConnections = 0;
    int32_t ThreadCacheSize = 10;
    bool Paused = false;
    int32_t Timeout = 60000;
    int32_t IdleTimeout = DefaultServerIdleTimeout;
    int32_t ConnectionTimeout = DefaultServerConnectionTimeout;
  };
  explicit TTestServer(TOptions O) {
    Server.SetIdleTimeout(O.IdleTimeout);
    Server.SetConnectionTimeout(O.ConnectionTimeout);
    Server.SetThreadCacheSize(O.ThreadCacheSize);
    Server.SetMaxConnections(O.MaxConnections);
    Server.SetPause(O.Paused);
    Server.SetTimeout(O.Timeout);
    Server.SetOnGetThread([](TServerWinSocket*, TServerClientWinSocket*, TServerClientThread*& Thread) {
      auto* Worker = new TEchoWorker();
      Worker->AfterConstruction();
      Thread = Worker;
    });
    Server.Listen("", "127.0.0.1", 0, -1);
    Port = static_cast<uint16_t>(Server.GetLocalPort());
    auto* Accept = new TServerAcceptThread(false, &Server);
    Accept->AfterConstruction();
  }
  TTestServer() : TTestServer(TOptions{}) {}

  /// Waits (10 s at most) until Check holds.
  template <class F>
  static bool Eventually(F Check) {
    const auto End = std::chrono::steady_clock::now() + 10s;
    while (!Check()) {
      if (std::chrono::steady_clock::now() > End) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  TServerWinSocket Server;
  uint16_t Port = 0;
};

std::unique_ptr<TCustomWinSocket> Connect(uint16_t Port) {
  auto Client = std::make_unique<TCustomWinSocket>();
  Client->SetTimeout(10000);
  Client->Open("", "127.0.0.1", Port);
  return Client;
}

/// Sends Text and reads the same number of bytes back.
std::string Roundtrip(TCustomWinSocket& Client, const std::string& Text) {
  if (!SendBuffer(&Client, Text.data(), static_cast<int32_t>(Text.size()), 0)) return "<send failed>";
  std::string Back(Text.size(), '\0');
  if (!ReceiveBuffer(Back.data(), static_cast<int32_t>(Back.size()), &Client, 10000)) return "<receive failed>";
  return Back;
}

std::mutex LogMutex;
std::vector<std::string> LogLines;
bool CollectLog(const char* Line) {
  std::lock_guard G(LogMutex);
  LogLines.emplace_back(Line);
  return true;
}

class SocketServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Served.Clear();
    WorkersMade = 0;
    WorkersEnded = 0;
    {
      std::lock_guard G(LogMutex);
      LogLines.clear();
    }
    ErrorLogUnit::LoggingProc = &CollectLog;
  }
  void TearDown() override {
    // A worker that ended by itself may still be on its way out after its
    // server is gone; it must not count (or log what it served) in the
    // next test.
    EXPECT_TRUE(TTestServer::Eventually([] { return WorkersEnded == WorkersMade; }))
        << WorkersMade << " workers made, " << WorkersEnded << " ended";
    ErrorLogUnit::LoggingProc = nullptr;
    ShuttingDown = false;
  }
  static std::vector<std::string> Log() {
    std::lock_guard G(LogMutex);
    return LogLines;
  }
};

TEST_F(SocketServer, ConnectionLimitHoldsTheThirdClientUntilOneIsFreed) {
  TTestServer S({.MaxConnections = 2});
  auto A = Connect(S.Port);
  auto B = Connect(S.Port);
  EXPECT_EQ(Roundtrip(*A, "a"), "a");
  EXPECT_EQ(Roundtrip(*B, "b"), "b");
  // The third connects (the system's queue takes it) but is not served.
  auto C = Connect(S.Port);
  ASSERT_TRUE(SendBuffer(C.get(), "c", 1, 0));
  EXPECT_FALSE(C->WaitForData(300));
  EXPECT_TRUE(TTestServer::Eventually([&] { return S.Server.MaxExceeded(); }));
  EXPECT_EQ(S.Server.ActiveConnections(), 2);

  A->Close();
  char Ch = 0;
  ASSERT_TRUE(ReceiveBuffer(&Ch, 1, C.get(), 10000));
  EXPECT_EQ(Ch, 'c');
  EXPECT_EQ(S.Server.ActiveConnections(), 2);
  EXPECT_EQ(WorkersMade, 2);  // the freed worker, kept in the cache, took the third client
}

// Clients that send a byte now and then, and one that sends nothing, do
// not hold the slots: each connection has an idle and a total deadline.
TEST_F(SocketServer, TricklingClientsLoseTheirSlotsAtTheirDeadlines) {
  EXPECT_EQ(TServerWinSocket().IdleTimeout(), DefaultServerIdleTimeout);
  EXPECT_EQ(TServerWinSocket().ConnectionTimeout(), DefaultServerConnectionTimeout);
  TTestServer::TOptions O;
  O.MaxConnections = 3;
  O.IdleTimeout = 1000;
  O.ConnectionTimeout = 2500;
  TTestServer S(O);
  std::atomic<bool> Stop{false};
  std::atomic<int> CutOff{0};
  std::vector<std::thread> Tricklers;
  for (int I = 0; I < 3; ++I)
    Tricklers.emplace_back([&] {
      const int C = testsupport::ConnectLoopback(S.Port);
      // A byte every 300 ms, for 20 s at most, until the server closes.
      for (int N = 0; N < 66 && !Stop; ++N) {
        if (send(C, "x", 1, MSG_NOSIGNAL) != 1) {
          ++CutOff;
          break;
        }
        std::this_thread::sleep_for(300ms);
        char Buf[64];
        ssize_t Got;
        while ((Got = recv(C, Buf, sizeof Buf, MSG_DONTWAIT)) > 0) {
        }
        if (Got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          ++CutOff;
          break;
        }
      }
      close(C);
    });
  ASSERT_TRUE(TTestServer::Eventually([&] { return S.Server.ActiveConnections() == 3; }));
  // Every slot is taken; a normal client is served once the tricklers'
  // connections reach their total deadline, not when they give up.
  const auto Start = std::chrono::steady_clock::now();
  auto Normal = Connect(S.Port);
  EXPECT_EQ(Roundtrip(*Normal, "hello\n"), "hello\n");
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 10s);
  EXPECT_TRUE(TTestServer::Eventually([&] { return CutOff.load() == 3; }));
  Normal->Close();
  // A client that sends nothing is closed after its idle time.
  const int Silent = testsupport::ConnectLoopback(S.Port);
  pollfd P{Silent, POLLIN, 0};
  char Ch;
  EXPECT_EQ(poll(&P, 1, 8000), 1);
  EXPECT_EQ(recv(Silent, &Ch, 1, 0), 0);
  close(Silent);
  Stop = true;
  for (std::thread& T : Tricklers) T.join();
  EXPECT_EQ(CutOff.load(), 3);
}

TEST_F(SocketServer, PauseStopsAcceptingAndUnpauseResumesIt) {
  TTestServer S({.Paused = true});
  auto A = Connect(S.Port);
  ASSERT_TRUE(SendBuffer(A.get(), "x", 1, 0));
  EXPECT_FALSE(A->WaitForData(300));
  EXPECT_EQ(S.Server.ActiveConnections(), 0);
  EXPECT_EQ(WorkersMade, 0);

  S.Server.SetPause(false);
  char Ch = 0;
  ASSERT_TRUE(ReceiveBuffer(&Ch, 1, A.get(), 10000));
  EXPECT_EQ(Ch, 'x');
  EXPECT_EQ(Roundtrip(*Connect(S.Port), "y"), "y");
}

TEST_F(SocketServer, CloseDownEndsEveryWaitOfTheAcceptThread) {
  // Paused, at the connection limit, and in accept(): each close-down
  // returns, and a client being served sees the end of its connection.
  {
    TTestServer S({.Paused = true});
    EXPECT_TRUE(S.Server.Disconnect(S.Server.SocketHandle(), false));
    EXPECT_FALSE(S.Server.Connected());
  }
  {
    TTestServer S({.MaxConnections = 1});
    auto A = Connect(S.Port);
    EXPECT_EQ(Roundtrip(*A, "a"), "a");
    ASSERT_TRUE(TTestServer::Eventually([&] { return S.Server.MaxExceeded(); }));
    EXPECT_TRUE(S.Server.Disconnect(S.Server.SocketHandle(), false));
    char Ch;
    EXPECT_EQ(A->ReadData(&Ch, 1), 0);
    EXPECT_EQ(S.Server.ActiveConnections(), 0);
    EXPECT_EQ(S.Server.GetThreadCount(), 0);
    // The worker was stopped by the server, not left to free itself.
    EXPECT_EQ(WorkersEnded, 1);
  }
  {
    // ShuttingDown alone also ends the paused wait.
    TTestServer S({.Paused = true});
    ShuttingDown = true;
    EXPECT_TRUE(S.Server.Disconnect(S.Server.SocketHandle(), false));
  }
  EXPECT_TRUE(Log().empty());
}

TEST_F(SocketServer, ThreadCacheOfOneKeepsTheFirstWorkerOnly) {
  TTestServer S({.ThreadCacheSize = 1});
  auto A = Connect(S.Port);
  EXPECT_EQ(Roundtrip(*A, "a"), "a");
  auto B = Connect(S.Port);
  EXPECT_EQ(Roundtrip(*B, "b"), "b");
  EXPECT_EQ(WorkersMade, 2);
  EXPECT_EQ(S.Server.ActiveThreads(), 2);

  A->Close();
  ASSERT_TRUE(Served.WaitCount(1));
  const uint32_t First = Served.Items()[0].Worker;
  B->Close();
  ASSERT_TRUE(Served.WaitCount(2));
  const uint32_t Second = Served.Items()[1].Worker;
  ASSERT_NE(First, Second);
  // The second worker ends; the first waits for the next connection. (A
  // worker records what it served before it gives back its connection, so
  // the first one may still be on its way back into the cache.)
  EXPECT_TRUE(TTestServer::Eventually([] { return WorkersEnded == 1; }));
  EXPECT_TRUE(TTestServer::Eventually([&] { return S.Server.ActiveThreads() == 0; }));
  EXPECT_EQ(S.Server.GetThreadCount(), 1);

  auto C = Connect(S.Port);
  EXPECT_EQ(Roundtrip(*C, "c"), "c");
  C->Close();
  ASSERT_TRUE(Served.WaitCount(3));
  EXPECT_EQ(Served.Items()[2].Worker, First);
  EXPECT_EQ(WorkersMade, 2);
}

TEST_F(SocketServer, ManyConcurrentClientsGetEveryByteBack) {
  constexpr int Threads = 20;
  constexpr int PerThread = 10;
  constexpr size_t Size = 6000;
  TTestServer S;
  std::atomic<int> Good{0};
  std::vector<std::thread> Clients;
  for (int T = 0; T < Threads; ++T) {
    Clients.emplace_back([&, T] {
      for (int I = 0; I < PerThread; ++I) {
        std::string Text(Size, '\0');
        for (size_t K = 0; K < Size; ++K) Text[K] = static_cast<char>((K * 31 + T * 7 + I) & 0xFF);
        auto C = Connect(S.Port);
        if (Roundtrip(*C, Text) == Text) ++Good;
      }
    });
  }
  for (auto& C : Clients) C.join();
  EXPECT_EQ(Good, Threads * PerThread);
  ASSERT_TRUE(Served.WaitCount(Threads * PerThread));
  size_t Bytes = 0;
  for (const TServed& Item : Served.Items()) Bytes += Item.Received.size();
  EXPECT_EQ(Bytes, Threads * PerThread * Size);
  EXPECT_TRUE(TTestServer::Eventually([&] { return S.Server.ActiveConnections() == 0; }));
  EXPECT_LE(S.Server.GetThreadCount(), 10);
}

TEST_F(SocketServer, ClientLeavingMidLineEndsOnlyItsConnection) {
  TTestServer S;
  {
    auto A = Connect(S.Port);
    const std::string HalfLine = "LOGIN user\r\nPASS sec";
    ASSERT_TRUE(SendBuffer(A.get(), HalfLine.data(), static_cast<int32_t>(HalfLine.size()), 0));
  }
  ASSERT_TRUE(Served.WaitCount(1));
  EXPECT_EQ(Served.Items()[0].Received, "LOGIN user\r\nPASS sec");
  EXPECT_TRUE(TTestServer::Eventually([&] { return S.Server.ActiveConnections() == 0; }));
  EXPECT_EQ(Roundtrip(*Connect(S.Port), "next\r\n"), "next\r\n");
}

TEST_F(SocketServer, ShuttingDownClosesAnAcceptedConnectionAtOnce) {
  TTestServer S;
  ShuttingDown = true;
  auto A = Connect(S.Port);
  char Ch;
  ASSERT_TRUE(A->WaitForData(10000));  // the end of the stream, not a time-out
  EXPECT_EQ(A->ReadData(&Ch, 1), 0);
  EXPECT_EQ(WorkersMade, 0);
  EXPECT_TRUE(TTestServer::Eventually([&] { return S.Server.ActiveConnections() == 0; }));
}

TEST_F(SocketServer, IdleListenerOutlivesItsReceiveTimeout) {
  // The listening handle's receive time-out is no accept failure.
  TTestServer S({.Timeout = 50});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Roundtrip(*Connect(S.Port), "z"), "z");
  EXPECT_TRUE(Log().empty());
}

TEST_F(SocketServer, AcceptFailureOnAClosedSocketEndsTheLoopWithoutALogLine) {
  // An accept thread on a server that does not listen ends at once.
  TServerWinSocket Server;
  auto* Accept = new TServerAcceptThread(false, &Server);
  Accept->AfterConstruction();
  EXPECT_TRUE(TTestServer::Eventually([&] { return Accept->Finished(); }));
  EXPECT_TRUE(Log().empty());
}

/// Closes its whole server when its client says "quit", then answers "bye".
class TQuitWorker : public TServerClientThread {
 public:
  TQuitWorker() : TServerClientThread(false, nullptr) { ++WorkersMade; }
  ~TQuitWorker() override { ++WorkersEnded; }

 protected:
  void ClientExecute() override {
    char Buf[16];
    const int N = ClientSocket()->ReadData(Buf, sizeof Buf);
    if (N == 4 && std::string(Buf, 4) == "quit") {
      ServerSocket()->Disconnect(ServerSocket()->SocketHandle(), false);
      ClientSocket()->WriteData("bye", 3);
    }
  }
};

TEST_F(SocketServer, WorkerMayCloseItsOwnServer) {
  TServerWinSocket Server;
  Server.SetOnGetThread([](TServerWinSocket*, TServerClientWinSocket*, TServerClientThread*& Thread) {
    auto* Worker = new TQuitWorker();
    Worker->AfterConstruction();
    Thread = Worker;
  });
  Server.Listen("", "127.0.0.1", 0, -1);
  const uint16_t Port = static_cast<uint16_t>(Server.GetLocalPort());
  auto* Accept = new TServerAcceptThread(false, &Server);
  Accept->AfterConstruction();
  auto Idle = Connect(Port);  // a second worker, stopped by the first
  ASSERT_TRUE(TTestServer::Eventually([] { return WorkersMade == 1; }));
  auto A = Connect(Port);
  ASSERT_TRUE(SendBuffer(A.get(), "quit", 4, 0));
  char Buf[3];
  ASSERT_TRUE(ReceiveBuffer(Buf, 3, A.get(), 10000));
  EXPECT_EQ(std::string(Buf, 3), "bye");
  EXPECT_FALSE(Server.Connected());
  EXPECT_TRUE(TTestServer::Eventually([] { return WorkersEnded == 2; }));
  EXPECT_TRUE(TTestServer::Eventually([&] { return Server.ActiveConnections() == 0; }));
  char Ch;
  ASSERT_TRUE(Idle->WaitForData(10000));
  EXPECT_EQ(Idle->ReadData(&Ch, 1), 0);
}

/// Answers one datagram of a datagram server with its text upper-cased.
class TDatagramWorker : public TServerClientThread {
 public:
  TDatagramWorker() : TServerClientThread(false, nullptr) { ++WorkersMade; }
  ~TDatagramWorker() override { ++WorkersEnded; }

 protected:
  void ClientExecute() override {
    char Buf[512];
    const int N = ClientSocket()->ReadData(Buf, sizeof Buf);
    if (N <= 0) return;
    std::string Text(Buf, static_cast<size_t>(N));
    for (char& C : Text) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    ClientSocket()->WriteData(Text.data(), static_cast<int32_t>(Text.size()));
    Served.Add({ThreadID(), std::string(Buf, static_cast<size_t>(N))});
  }
};

TEST_F(SocketServer, DatagramServerKeepsItsHandleAcrossConnections) {
  // Each datagram is one "connection" on the listening handle itself; the
  // handle stays open when the connection ends.
  TServerWinSocket Server;
  Server.SetSocketType(stUDP);
  Server.SetMaxConnections(1);
  Server.SetOnGetThread([](TServerWinSocket*, TServerClientWinSocket*, TServerClientThread*& Thread) {
    auto* Worker = new TDatagramWorker();
    Worker->AfterConstruction();
    Thread = Worker;
  });
  Server.Listen("", "127.0.0.1", 0, 0);
  const uint16_t Port = static_cast<uint16_t>(Server.GetLocalPort());
  auto* Accept = new TServerAcceptThread(false, &Server);
  Accept->AfterConstruction();

  TCustomWinSocket Client;
  Client.SetSocketType(stUDP);
  Client.Open("", "127.0.0.1", Port);
  for (const std::string Text : {"one", "two", "three"}) {
    ASSERT_EQ(Client.WriteData(Text.data(), static_cast<int32_t>(Text.size())), static_cast<int>(Text.size()));
    ASSERT_TRUE(Client.WaitForData(10000)) << Text;
    char Buf[64];
    const int N = Client.ReadData(Buf, sizeof Buf);
    std::string Upper = Text;
    for (char& C : Upper) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    EXPECT_EQ(std::string(Buf, static_cast<size_t>(std::max(N, 0))), Upper);
  }
  EXPECT_TRUE(Server.Connected());
  EXPECT_EQ(WorkersMade, 1);
  EXPECT_TRUE(Server.Disconnect(Server.SocketHandle(), false));
  for (const std::string& Line : Log()) ADD_FAILURE() << Line;
}

TEST_F(SocketServer, ExceptionInTheAcceptLoopIsLoggedAndEndsIt) {
  TServerWinSocket Server;
  Server.SetOnGetThread([](TServerWinSocket*, TServerClientWinSocket*, TServerClientThread*&) {
    throw rtl::Exception("no worker today");
  });
  Server.Listen("", "127.0.0.1", 0, -1);
  auto* Accept = new TServerAcceptThread(false, &Server);
  Accept->AfterConstruction();
  auto A = Connect(static_cast<uint16_t>(Server.GetLocalPort()));
  ASSERT_TRUE(TTestServer::Eventually([&] { return Accept->Finished(); }));
  ASSERT_TRUE(A->WaitForData(10000));  // the client was closed
  char Ch;
  EXPECT_EQ(A->ReadData(&Ch, 1), 0);
  EXPECT_EQ(Server.ActiveConnections(), 0);
  const auto Lines = Log();
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_NE(Lines[0].find(" Fatal Exception on Server Socket: no worker today "), std::string::npos) << Lines[0];
}

/// Runs the server handshake on its connection, then echoes through TLS.
class TTLSEchoWorker : public TServerClientThread {
 public:
  explicit TTLSEchoWorker(SSLUnit::nxt_SSL_CTX* Context) : TServerClientThread(false, nullptr), FContext(Context) {}

 protected:
  void ClientExecute() override {
    std::string Trace;
    if (ClientSocket()->AcceptSSL(FContext, &Trace) <= 0) {
      Served.Add({ThreadID(), "handshake failed: " + Trace});
      return;
    }
    std::string Got;
    char Buf[1024];
    for (;;) {
      const int N = ClientSocket()->ReadData(Buf, sizeof Buf);
      if (N <= 0) break;
      Got.append(Buf, static_cast<size_t>(N));
      if (ClientSocket()->WriteData(Buf, N) != N) break;
    }
    Served.Add({ThreadID(), std::move(Got)});
  }

 private:
  SSLUnit::nxt_SSL_CTX* FContext;
};

TEST_F(SocketServer, TLSServerServesOpenSSLClientsOfBothVersions) {
  if (!testsupport::HaveOpenSSLTool()) GTEST_SKIP() << "the openssl tool is not installed";
  testsupport::TTestCerts Certs;
  ASSERT_TRUE(Certs.Ok()) << "making the test certificates failed";
  ASSERT_TRUE(SSLUseUnit::SSLInit());
  SSLUnit::nxt_SSL_CTX* Context = SSLUnit::nxf_SSL_CTX_new(SSLUnit::nxf_SSLv23_server_method());
  ASSERT_NE(Context, nullptr);
  EXPECT_EQ(SSLUnit::nxf_SSL_CTX_use_certificate_chain_file(Context, Certs.File("server.pem").c_str()), 1);
  EXPECT_EQ(SSLUnit::nxf_SSL_CTX_use_PrivateKey_file(Context, Certs.File("server.key").c_str(), 1), 1);
  {
    TServerWinSocket Server;
    Server.SetOnGetThread([Context](TServerWinSocket*, TServerClientWinSocket*, TServerClientThread*& Thread) {
      auto* Worker = new TTLSEchoWorker(Context);
      Worker->AfterConstruction();
      Thread = Worker;
    });
    Server.Listen("", "127.0.0.1", 0, -1);
    const std::string Target = "127.0.0.1:" + std::to_string(Server.GetLocalPort());
    auto* Accept = new TServerAcceptThread(false, &Server);
    Accept->AfterConstruction();
    size_t Ended = 0;
    for (const char* Version : {"-tls1_2", "-tls1_3"}) {
      SCOPED_TRACE(Version);
      testsupport::TPeerProcess Client;
      ASSERT_TRUE(Client.Start({"openssl", "s_client", "-connect", Target, Version, "-CAfile", Certs.File("ca.pem"),
                                "-verify_return_error", "-servername", "localhost"}));
      const std::string Line = std::string("echo over ") + Version + "\n";
      ASSERT_TRUE(Client.Send(Line));
      EXPECT_TRUE(Client.WaitForOutput(Line, 10000)) << Client.Output();
      EXPECT_NE(Client.Output().find("Verify return code: 0 (ok)"), std::string::npos);
      Client.Stop();
      ASSERT_TRUE(Served.WaitCount(++Ended));
      EXPECT_EQ(Served.Items().back().Received, Line);
    }
  }
  SSLUnit::nxf_SSL_CTX_free(Context);
}

TEST(SocketEvent, SetThreeTimesThenOneResetDrainsAll) {
  TSocketEvent E;
  ASSERT_NE(E.read, INVALID_SOCKET);
  EXPECT_EQ(E.WaitFor(0), wrTimeout);
  EXPECT_FALSE(E.ResetEvent());
  for (int I = 0; I < 3; ++I) E.SetEvent();
  EXPECT_EQ(E.WaitFor(1000), wrSignaled);
  EXPECT_EQ(E.WaitFor(0), wrSignaled);
  EXPECT_TRUE(E.ResetEvent());
  EXPECT_EQ(E.WaitFor(0), wrTimeout);
  EXPECT_FALSE(E.ResetEvent());
}

TEST(SocketEvent, WakesAThreadWaitingOnIt) {
  TSocketEvent E;
  std::atomic<int> Result{-1};
  std::thread Waiter([&] { Result = E.WaitFor(10000); });
  std::this_thread::sleep_for(20ms);
  E.SetEvent();
  Waiter.join();
  EXPECT_EQ(Result, wrSignaled);
}

}  // namespace
