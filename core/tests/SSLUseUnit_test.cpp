// TLS sessions against real peers on loopback: our client handshakes with
// `openssl s_server` (TLS 1.2 and 1.3, blocking and polled, with and
// without a client certificate, verification against a CA, a host name and
// the system's trust store), our server with `openssl s_client`, the
// protocol-version alert of an old client, the handshake trace, client
// contexts and their failures, the CA name list and the temporary keys.

#include "core/SSLUseUnit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "core/SSLUnit.h"
#include "testsupport/TLSTestPeer.h"

using namespace SSLUseUnit;
using namespace SSLUnit;
using testsupport::TSServer;

namespace {

std::vector<std::string> LoggedLines;
bool CollectLine(const char* Line) {
  LoggedLines.emplace_back(Line);
  return true;
}

/// What one client session against an s_server achieved.
struct TClientRun {
  int Connect = 0;
  std::string Trace;
  std::string Reply;
};

/// Connects to the server, runs our client handshake on ctx (HostName, when
/// given, is the name the server must have), sends "hello" and reads the
/// reversed line back.
TClientRun RunClient(uint16_t Port, nxt_SSL_CTX* ctx, const std::string& HostName = "") {
  TClientRun Run;
  const int S = testsupport::ConnectLoopback(Port);
  if (S < 0) return Run;
  nxt_SSL* ssl = SSLNew(ctx);
  if (ssl && SSLSetSocket(ssl, S)) {
    if (!HostName.empty()) {
      EXPECT_TRUE(SSLSetHostName(ssl, HostName));
    }
    Run.Connect = SSLConnect(ssl, &Run.Trace);
    // Polled mode runs the socket non-blocking while the session lives.
    EXPECT_EQ((fcntl(S, F_GETFL) & O_NONBLOCK) != 0, UseSSLNonBlocking.load());
    if (Run.Connect > 0 && SSLWrite(ssl, "hello\n", 6) == 6) {
      char Buf[256];
      while (Run.Reply.find('\n') == std::string::npos && SSLWaitForData(ssl, 5000)) {
        const int N = SSLRead(ssl, Buf, sizeof Buf);
        if (N <= 0) break;
        Run.Reply.append(Buf, static_cast<size_t>(N));
      }
    }
  }
  SSLFree(ssl);
  EXPECT_EQ(fcntl(S, F_GETFL) & O_NONBLOCK, 0);  // blocking again
  close(S);
  return Run;
}

nxt_SSL_CTX* ClientContext(std::string_view Cert = "", bool Verify = false,
                           std::string_view CAFile = "") {
  nxt_SSL_CTX* ctx = nullptr;
  EXPECT_TRUE(InitSSLClient(smSSLv23_method, ctx, Cert, Verify, CAFile, ""));
  return ctx;
}

/// Frees a context at the end of a scope.
struct TContext {
  nxt_SSL_CTX* ctx;
  ~TContext() {
    if (ctx) nxf_SSL_CTX_free(ctx);
  }
};

}  // namespace

class SSLSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testsupport::HaveOpenSSLTool()) Certs = new testsupport::TTestCerts;
  }
  static void TearDownTestSuite() {
    delete Certs;
    Certs = nullptr;
  }
  void SetUp() override {
    if (!testsupport::HaveOpenSSLTool()) GTEST_SKIP() << "the openssl tool is not installed";
    ASSERT_TRUE(Certs && Certs->Ok()) << "making the test certificates failed";
    ASSERT_TRUE(SSLInit());
    UseSSLNonBlocking = false;
    LoggedLines.clear();
  }
  void TearDown() override {
    UseSSLNonBlocking = false;
    ErrorLogUnit::LoggingProc = nullptr;
  }
  std::string F(std::string_view Name) { return Certs->File(Name); }
  std::string S(std::string_view Name) { return Certs->Scratch(Name); }
  /// A server context with our server certificate; TLS 1.2 at least when
  /// asked.
  nxt_SSL_CTX* ServerContext(bool MinTLS12 = false) {
    nxt_SSL_CTX* ctx = nxf_SSL_CTX_new(nxf_SSLv23_server_method());
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(nxf_SSL_CTX_use_certificate_chain_file(ctx, F("server.pem").c_str()), 1);
    EXPECT_EQ(nxf_SSL_CTX_use_PrivateKey_file(ctx, F("server.key").c_str(), 1), 1);
    if (MinTLS12) nxf_SSL_CTX_ctrl(ctx, 123 /* minimum protocol version */, 0x0303, nullptr);
    return ctx;
  }
  static testsupport::TTestCerts* Certs;
};
testsupport::TTestCerts* SSLSessionTest::Certs = nullptr;

TEST_F(SSLSessionTest, ConnectToSServerBothVersionsBlockingAndPolled) {
  struct TCase {
    const char* Version;
    const char* Shown;
    bool NonBlocking;
  } Cases[] = {{"-tls1_2", "TLSv1.2", false}, {"-tls1_3", "TLSv1.3", false},
               {"-tls1_2", "TLSv1.2", true},  {"-tls1_3", "TLSv1.3", true}};
  TContext C{ClientContext()};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Version) + (Case.NonBlocking ? " polled" : " blocking"));
    TSServer Server(F("server.pem"), F("server.key"), {Case.Version});
    ASSERT_TRUE(Server.Ok()) << Server.Process().Output();
    UseSSLNonBlocking = Case.NonBlocking;
    const TClientRun Run = RunClient(Server.Port(), C.ctx);
    EXPECT_GT(Run.Connect, 0);
    EXPECT_EQ(Run.Reply, "olleh\n");
    EXPECT_TRUE(Server.Process().WaitForOutput(std::string("Protocol version: ") + Case.Shown, 5000))
        << Server.Process().Output();
    // The trace: the last error code on its own line, then one line per
    // record; the certificate record is longer than 100 bytes.
    EXPECT_EQ(Run.Trace.rfind("0\r\n", 0), 0u);
    EXPECT_NE(Run.Trace.find("\r\n>>> ("), std::string::npos);
    EXPECT_NE(Run.Trace.find("\r\n<<< ("), std::string::npos);
    EXPECT_TRUE(std::regex_search(Run.Trace, std::regex("[<>]{3} \\([^\\r\\n]* ,\\d+,\\d+\\) "
                                                       "[0-9A-F]{200} \\(\\d{3,}\\)\\r\\n")));
  }
}

TEST_F(SSLSessionTest, ClientCertificateOnRequest) {
  TContext WithCert{ClientContext(F("client-all.pem"))};
  TContext Without{ClientContext()};
  ASSERT_NE(WithCert.ctx, nullptr);
  for (const char* Version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(Version);
    TSServer Server(F("server.pem"), F("server.key"),
                    {Version, "-Verify", "1", "-CAfile", F("ca.pem")});
    ASSERT_TRUE(Server.Ok()) << Server.Process().Output();
    const TClientRun Good = RunClient(Server.Port(), WithCert.ctx);
    EXPECT_GT(Good.Connect, 0);
    EXPECT_EQ(Good.Reply, "olleh\n");
    EXPECT_TRUE(Server.Process().WaitForOutput("CN = client", 5000)) << Server.Process().Output();
    // Without a certificate the server ends the session: in TLS 1.2 during
    // the handshake, in TLS 1.3 right after it.
    const TClientRun Bad = RunClient(Server.Port(), Without.ctx);
    EXPECT_TRUE(Bad.Connect <= 0 || Bad.Reply.empty());
    EXPECT_EQ(Bad.Reply, "");
  }
}

TEST_F(SSLSessionTest, VerificationRefusesUntrustedServerWhenAsked) {
  TSServer Good(F("server.pem"), F("server.key"), {});
  TSServer Rogue(F("rogue.pem"), F("rogue.key"), {});
  ASSERT_TRUE(Good.Ok() && Rogue.Ok());

  TContext Verifying{ClientContext("", true, F("ca.pem"))};
  EXPECT_GT(RunClient(Good.Port(), Verifying.ctx).Connect, 0);
  const TClientRun Refused = RunClient(Rogue.Port(), Verifying.ctx);
  EXPECT_EQ(Refused.Connect, 0);
  EXPECT_EQ(Refused.Trace.rfind("1\r\n", 0), 0u) << Refused.Trace;

  // The host name, when set, must be the certificate's.
  EXPECT_GT(RunClient(Good.Port(), Verifying.ctx, "localhost").Connect, 0);
  EXPECT_EQ(RunClient(Good.Port(), Verifying.ctx, "mail.example.org").Connect, 0);

  // Verify set but no CA given: no verification, as before.
  TContext NoCA{ClientContext("", true, "")};
  EXPECT_GT(RunClient(Rogue.Port(), NoCA.ctx).Connect, 0);

  // The system's trust store does not hold the test CA.
  TContext System{ClientContext()};
  EXPECT_TRUE(SSL_SetVerifyServer(System.ctx));
  EXPECT_EQ(RunClient(Good.Port(), System.ctx, "localhost").Connect, 0);
}

TEST_F(SSLSessionTest, AcceptFromSClient) {
  struct TCase {
    const char* Version;
    bool RequireCert;
    bool SendCert;
    bool Accepted;
  } Cases[] = {{"-tls1_2", false, false, true}, {"-tls1_3", false, false, true},
               {"-tls1_2", true, true, true},   {"-tls1_3", true, true, true},
               {"-tls1_2", true, false, false}, {"-tls1_3", true, false, false}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Version) + (Case.RequireCert ? " cert required" : "") +
                 (Case.SendCert ? " cert sent" : ""));
    TContext Server{ServerContext()};
    if (Case.RequireCert) SSL_SetVerifyPeer(Server.ctx, F("ca.pem"), "");
    testsupport::TListener Listener;
    ASSERT_TRUE(Listener.Ok());
    std::vector<std::string> Args = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(Listener.Port()), Case.Version,
                                     "-CAfile", F("ca.pem"), "-verify_return_error",
                                     "-servername", "localhost"};
    if (Case.SendCert) Args.insert(Args.end(), {"-cert", F("client.pem"), "-key", F("client.key")});
    testsupport::TPeerProcess Client;
    ASSERT_TRUE(Client.Start(Args));
    const int S = Listener.Accept();
    ASSERT_GE(S, 0);
    nxt_SSL* ssl = SSLNew(Server.ctx);
    ASSERT_TRUE(SSLSetSocket(ssl, S));
    std::string Trace;
    const int Accept = SSLAccept(ssl, &Trace);
    EXPECT_EQ(Accept > 0, Case.Accepted) << Trace;
    if (Accept > 0) {
      ASSERT_TRUE(Client.Send("ping\n"));
      char Buf[64];
      std::string Got;
      while (Got.find('\n') == std::string::npos && SSLWaitForData(ssl, 5000)) {
        const int N = SSLRead(ssl, Buf, sizeof Buf);
        if (N <= 0) break;
        Got.append(Buf, static_cast<size_t>(N));
      }
      EXPECT_EQ(Got, "ping\n");
      EXPECT_EQ(SSLWrite(ssl, "pong\n", 5), 5);
      EXPECT_TRUE(Client.WaitForOutput("pong\n", 5000)) << Client.Output();
      EXPECT_NE(Client.Output().find("Verify return code: 0 (ok)"), std::string::npos);
      // Writing to a peer that is gone fails; it does not end the process.
      Client.Stop();
      int Written = 1;
      for (int i = 0; i < 20 && Written > 0; ++i) Written = SSLWrite(ssl, "late\n", 5);
      EXPECT_EQ(Written, 0);
    }
    SSLFree(ssl);
    close(S);
  }
}

// TLS 1.3 clients that offer one key-exchange group only, as the tool's
// defaults would pick it: the server's set-up keeps them all.
TEST_F(SSLSessionTest, ServerSetUpAcceptsClientsOfEachDefaultGroup) {
  for (const char* Group : {"X25519", "P-384", "P-256"}) {
    SCOPED_TRACE(Group);
    TContext Server{ServerContext()};
    DoFixes(Server.ctx);
    testsupport::TListener Listener;
    ASSERT_TRUE(Listener.Ok());
    testsupport::TPeerProcess Client;
    ASSERT_TRUE(Client.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(Listener.Port()),
                              "-tls1_3", "-groups", Group, "-CAfile", F("ca.pem"), "-verify_return_error",
                              "-servername", "localhost"}));
    const int S = Listener.Accept();
    ASSERT_GE(S, 0);
    nxt_SSL* ssl = SSLNew(Server.ctx);
    ASSERT_TRUE(SSLSetSocket(ssl, S));
    std::string Trace;
    EXPECT_GT(SSLAccept(ssl, &Trace), 0) << Trace;
    EXPECT_EQ(fcntl(S, F_GETFL, 0) & O_NONBLOCK, 0) << "blocking again after the handshake";
    EXPECT_EQ(SSLWrite(ssl, "pong\n", 5), 5);
    EXPECT_TRUE(Client.WaitForOutput("pong\n", 5000)) << Client.Output();
    EXPECT_NE(Client.Output().find("TLSv1.3"), std::string::npos) << Client.Output();
    Client.Stop();
    SSLFree(ssl);
    close(S);
  }
}

// A client that sends its hello a byte at a time is cut off at the
// handshake limit, in both modes.
TEST_F(SSLSessionTest, AByteAtATimeClientMeetsTheHandshakeLimit) {
  const uint32_t Saved = SSLHandshakeTimeOut;
  SSLHandshakeTimeOut = 1000;
  for (const bool NonBlocking : {false, true}) {
    SCOPED_TRACE(NonBlocking ? "polled" : "blocking");
    UseSSLNonBlocking = NonBlocking;
    TContext Server{ServerContext()};
    DoFixes(Server.ctx);
    testsupport::TListener Listener;
    ASSERT_TRUE(Listener.Ok());
    std::atomic<bool> Stop{false};
    std::thread Trickler([&] {
      const int C = testsupport::ConnectLoopback(Listener.Port());
      // A record header that announces a 512-byte hello, then a byte at a
      // time (30 s at most).
      const std::string Hello = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(300, 'r');
      for (size_t I = 0; I < Hello.size() && !Stop; ++I) {
        if (send(C, &Hello[I], 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      close(C);
    });
    const int S = Listener.Accept();
    ASSERT_GE(S, 0);
    nxt_SSL* ssl = SSLNew(Server.ctx);
    ASSERT_TRUE(SSLSetSocket(ssl, S));
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(SSLAccept(ssl, nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(8));
    Stop = true;
    Trickler.join();
    SSLFree(ssl);
    close(S);
  }
  SSLHandshakeTimeOut = Saved;
}

TEST_F(SSLSessionTest, ProtocolVersionAlertIsSeenByTheThread) {
  // A TLS 1.0 client meets a server that wants TLS 1.2 at least: the
  // handshake inside the read ends with a protocol-version alert.
  TContext Server{ServerContext(true)};
  testsupport::TListener Listener;
  ASSERT_TRUE(Listener.Ok());
  testsupport::TPeerProcess Client;
  ASSERT_TRUE(Client.Start({"openssl", "s_client", "-connect",
                            "127.0.0.1:" + std::to_string(Listener.Port()), "-tls1", "-cipher",
                            "DEFAULT@SECLEVEL=0"}));
  const int S = Listener.Accept();
  ASSERT_GE(S, 0);
  nxt_SSL* ssl = SSLNew(Server.ctx);
  ASSERT_TRUE(SSLSetSocket(ssl, S));
  nxf_SSL_set_accept_state(ssl);
  char Buf[16];
  EXPECT_EQ(SSLRead(ssl, Buf, sizeof Buf), 0);
  EXPECT_TRUE(ProtocolVersionAlert());
  bool OtherThread = true;
  std::thread([&] { OtherThread = ProtocolVersionAlert(); }).join();
  EXPECT_FALSE(OtherThread);
  // The next read or write clears it.
  EXPECT_EQ(SSLWrite(ssl, "x", 1), 0);
  EXPECT_FALSE(ProtocolVersionAlert());
  SSLFree(ssl);
  close(S);
}

TEST_F(SSLSessionTest, ClientContextFailures) {
  ErrorLogUnit::LoggingProc = CollectLine;
  nxt_SSL_CTX* ctx = reinterpret_cast<nxt_SSL_CTX*>(this);
  EXPECT_FALSE(InitSSLClient(smSSLv2_method, ctx, "", false, "", ""));
  EXPECT_EQ(ctx, nullptr);
  EXPECT_FALSE(InitSSLClient(smSSLv3_method, ctx, "", false, "", ""));
  ASSERT_EQ(LoggedLines.size(), 2u);
  EXPECT_NE(LoggedLines[0].find("SSL 2.0 is not supported"), std::string::npos);
  EXPECT_NE(LoggedLines[1].find("SSL 3.0 is not supported"), std::string::npos);
  EXPECT_FALSE(InitSSLClient(static_cast<TSSLMethod>(7), ctx, "", false, "", ""));

  // A missing file, a key without its certificate, a certificate with
  // another key: each refused, with no context left.
  ASSERT_EQ(std::system(("openssl genrsa -traditional -out " + S("other.key") +
                         " 1024 >/dev/null 2>&1").c_str()),
            0);
  const std::string Mixed = S("mixed.pem");
  std::ofstream(Mixed) << std::ifstream(S("other.key")).rdbuf()
                       << std::ifstream(F("client.pem")).rdbuf();
  for (const std::string& Cert : {S("missing.pem"), F("client.key"), Mixed}) {
    SCOPED_TRACE(Cert);
    ctx = reinterpret_cast<nxt_SSL_CTX*>(this);
    EXPECT_FALSE(InitSSLClient(smSSLv23_method, ctx, Cert, false, "", ""));
    EXPECT_EQ(ctx, nullptr);
  }
  // The library's TLS 1.0 method still makes a context.
  EXPECT_TRUE(InitSSLClient(smTLSv1_method, ctx, "", false, "", ""));
  ASSERT_NE(ctx, nullptr);
  nxf_SSL_CTX_free(ctx);
}

TEST_F(SSLSessionTest, NullSessionAndContextAnswerFailure) {
  std::string Trace = "old";
  EXPECT_EQ(SSLNew(nullptr), nullptr);
  EXPECT_FALSE(SSLSetSocket(nullptr, 3));
  EXPECT_FALSE(SSLSetHostName(nullptr, "localhost"));
  EXPECT_EQ(SSLConnect(nullptr, &Trace), 0);
  EXPECT_EQ(Trace, "0\r\n");
  EXPECT_EQ(SSLAccept(nullptr, nullptr), 0);
  char Buf[4];
  EXPECT_EQ(SSLRead(nullptr, Buf, 4), 0);
  EXPECT_EQ(SSLWrite(nullptr, Buf, 4), 0);
  EXPECT_FALSE(SSLWaitForData(nullptr, 0));
  SSLFree(nullptr);
  EXPECT_FALSE(SSL_SetVerifyServer(nullptr));

  // A session without a socket: no wait, no bytes, freed cleanly.
  TContext C{ClientContext()};
  nxt_SSL* ssl = SSLNew(C.ctx);
  ASSERT_NE(ssl, nullptr);
  EXPECT_FALSE(SSLWaitForData(ssl, 10));
  EXPECT_EQ(SSLRead(ssl, Buf, 0), 0);
  EXPECT_EQ(SSLWrite(ssl, Buf, -1), 0);
  EXPECT_TRUE(SSLSetSocket(ssl, -1));
  SSLFree(ssl);
}

TEST_F(SSLSessionTest, CAListFromFolderAndFileThroughATemporaryBundle) {
  namespace fs = std::filesystem;
  const std::string CADir = S("cadir");
  const std::string Tmp = S("tmp");
  fs::create_directories(CADir + "/sub");
  fs::create_directories(Tmp);
  fs::copy_file(F("ca.pem"), CADir + "/a.pem");
  fs::copy_file(F("client.pem"), CADir + "/b.pem");
  fs::copy_file(F("server.pem"), CADir + "/c.crt");
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                         " -keyout " + S("extra.key") + " -out " + S("extra.pem") +
                         " -subj /CN=Extra -days 2 >/dev/null 2>&1").c_str()),
            0);
  const char* OldTmp = std::getenv("TMPDIR");
  const std::string Saved = OldTmp ? OldTmp : "";
  setenv("TMPDIR", Tmp.c_str(), 1);

  // Three files of the folder (the sub-folder skipped) and the CA file: four
  // names; the bundle is gone afterwards.
  // (Each list goes to a context, which frees it with its names.)
  TContext Holder{ClientContext()};
  nxt__STACK* Names = SSL_LoadCAList(S("extra.pem"), CADir);
  ASSERT_NE(Names, nullptr);
  EXPECT_EQ(nxf_sk_num(Names), 4);
  nxf_SSL_CTX_set_client_CA_list(Holder.ctx, Names);
  EXPECT_TRUE(fs::is_empty(Tmp));

  // Without the folder: the CA file alone.
  Names = SSL_LoadCAList(S("extra.pem"), S("no-such-dir"));
  ASSERT_NE(Names, nullptr);
  EXPECT_EQ(nxf_sk_num(Names), 1);
  nxf_SSL_CTX_set_client_CA_list(Holder.ctx, Names);

  // No bundle can be made: nothing loaded, nothing left behind.
  setenv("TMPDIR", S("no-such-tmp").c_str(), 1);
  EXPECT_EQ(SSL_LoadCAList(S("extra.pem"), CADir), nullptr);

  if (OldTmp)
    setenv("TMPDIR", Saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// After the libraries were unloaded, the next context loads and sets them
// up again instead of calling into unbound entry points.
TEST(SSLFirstUse, SetUpAgainAfterTheLibrariesWereUnloaded) {
  nxt_SSL_CTX* ctx = nullptr;
  ASSERT_TRUE(InitSSLClient(smSSLv23_method, ctx, "", false, "", ""));
  nxf_SSL_CTX_free(ctx);
  SSLUnit::SSLUnload();
  ctx = nullptr;
  EXPECT_TRUE(InitSSLClient(smSSLv23_method, ctx, "", false, "", ""));
  EXPECT_NE(ctx, nullptr);
  if (ctx) nxf_SSL_CTX_free(ctx);
}

TEST(SSLFirstUse, ManyThreadsAtOnceEachGetAContext) {
  std::vector<nxt_SSL_CTX*> Got(8, nullptr);
  std::vector<char> Made(Got.size(), 0);
  std::vector<std::thread> Threads;
  for (size_t i = 0; i < Got.size(); ++i)
    Threads.emplace_back([&, i] { Made[i] = InitSSLClient(smSSLv23_method, Got[i], "", false, "", ""); });
  for (std::thread& T : Threads) T.join();
  EXPECT_TRUE(FInit);
  for (size_t i = 0; i < Got.size(); ++i) {
    EXPECT_TRUE(Made[i]);
    EXPECT_NE(Got[i], nullptr);
    if (Got[i]) nxf_SSL_CTX_free(Got[i]);
  }
}

TEST(SSLTempKeys, EachLengthMadeOnceAndOtherLengthsShareOneKey) {
  ASSERT_TRUE(SSLInit());
  nxt_RSA* K512 = tmp_rsa_callback(nullptr, 1, 512);
  ASSERT_NE(K512, nullptr);
  EXPECT_EQ(tmp_rsa_callback(nullptr, 0, 512), K512);
  // Several threads asking at once get one key.
  std::vector<nxt_RSA*> Got(4, nullptr);
  std::vector<std::thread> Threads;
  for (size_t i = 0; i < Got.size(); ++i)
    Threads.emplace_back([&Got, i] { Got[i] = tmp_rsa_callback(nullptr, 0, 1024); });
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(std::set<nxt_RSA*>(Got.begin(), Got.end()).size(), 1u);
  EXPECT_NE(Got[0], nullptr);
  EXPECT_NE(Got[0], K512);
  // Any other length: one further key, made with the first such length.
  nxt_RSA* Other = tmp_rsa_callback(nullptr, 0, 768);
  ASSERT_NE(Other, nullptr);
  EXPECT_EQ(tmp_rsa_callback(nullptr, 0, 640), Other);
  DoneSSLUseUnit();
}
