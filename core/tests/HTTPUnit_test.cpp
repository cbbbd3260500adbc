#include "core/HTTPUnit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/SSLOther.h"
#include "core/SSLUnit.h"
#include "core/SSLUseUnit.h"
#include "core/SocketsUnit.h"
#include "testsupport/Files.h"
#include "testsupport/TLSTestPeer.h"

using namespace HTTPUnit;
namespace fs = std::filesystem;

namespace {

// What the test server's /data/N and /chunked/N send.
std::string Pattern(size_t N) {
  std::string S(N, '\0');
  for (size_t i = 0; i < N; ++i) S[i] = static_cast<char>((i * 31 + 7) % 251);
  return S;
}

std::string ReadFile(const std::string& Name) { return testsupport::ReadFileBytes(Name); }

// The test server (core/tests/http_test_server.py) for the whole suite: an
// HTTP and an HTTPS origin, an HTTPS origin with a certificate no one
// trusts, an open proxy and a proxy that wants credentials. Downloads go to
// a private temporary folder, so that the test sees every file they leave.
class HTTPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    Certs = std::make_unique<testsupport::TTestCerts>();
    if (!Certs->Ok()) return;
    TempDir = Certs->Scratch("downloads");
    fs::create_directories(TempDir);
    const char* Old = getenv("TMPDIR");
    SavedTempDir = Old ? std::make_unique<std::string>(Old) : nullptr;
    setenv("TMPDIR", TempDir.c_str(), 1);
    SSLOther::SSLCAFileName = Certs->File("ca.pem");
    Server = std::make_unique<testsupport::TPeerProcess>();
    const std::string Script = std::string(ZANDREL_SOURCE_ROOT) + "/core/tests/http_test_server.py";
    if (!Server->Start({"python3", Script, fs::path(Certs->File("ca.pem")).parent_path().string()}) ||
        !Server->WaitForOutput("authproxy=", 15000) || !Server->WaitForOutput("\n", 5000))
      return;
    const std::string& Out = Server->Output();
    auto Port = [&](const std::string& Name) {
      const size_t P = Out.find(" " + Name + "=");
      return P == std::string::npos ? 0 : std::stoi(Out.substr(P + Name.size() + 2));
    };
    HTTP = Port("http");
    HTTPS = Port("https");
    Rogue = Port("rogue");
    ProxyPort = Port("proxy");
    AuthProxyPort = Port("authproxy");
  }
  static void TearDownTestSuite() {
    Server.reset();
    SSLOther::SSLCAFileName.clear();
    SavedTempDir ? setenv("TMPDIR", SavedTempDir->c_str(), 1) : unsetenv("TMPDIR");
    Certs.reset();
    // The TLS library as the program found it: tests of the binding that
    // run later in the same program unload it and expect to load it first.
    SSLUnit::SSLUnload();
  }
  void SetUp() override {
    if (HTTP == 0 || AuthProxyPort == 0) GTEST_SKIP() << "the test server did not start: " << (Server ? Server->Output() : "");
    HTTPUnitIsGUI = false;
  }

  static std::string Url(const std::string& Path) { return "http://127.0.0.1:" + std::to_string(HTTP) + Path; }
  static std::string SecureUrl(const std::string& Path) {
    return "https://localhost:" + std::to_string(HTTPS) + Path;
  }
  /// The body as a string; Error and Info as the download left them.
  static std::string Get(const std::string& URL, TDownloadURLInfo* Info = nullptr, int* Error = nullptr,
                         std::string_view Proxy = {}, std::string_view Header = {}, int Timeout = 10000,
                         bool DoNotRetry = false) {
    return DownloadURLFile(URL, false, "", Header, 0, Proxy, Info, true, Error, DoNotRetry, Timeout);
  }
  static size_t FilesLeft() {
    size_t N = 0;
    for ([[maybe_unused]] const auto& E : fs::directory_iterator(TempDir)) ++N;
    return N;
  }

  static inline std::unique_ptr<testsupport::TTestCerts> Certs;
  static inline std::unique_ptr<testsupport::TPeerProcess> Server;
  static inline std::string TempDir;
  static inline std::unique_ptr<std::string> SavedTempDir;
  static inline int HTTP = 0, HTTPS = 0, Rogue = 0, ProxyPort = 0, AuthProxyPort = 0;
};

TEST_F(HTTPTest, DownloadsToFilesByteForByte) {
  struct TCase {
    std::string Path;
    size_t Size;
  } Cases[] = {{"/data/0", 0}, {"/data/1", 1}, {"/data/100000", 100000}, {"/chunked/7777", 7777}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Path);
    for (const std::string& U : {Url(C.Path), SecureUrl(C.Path)}) {
      TDownloadURLInfo Info;
      int Error = -1;
      const std::string Name = DownloadURLFile(U, false, "", "", 0, "", &Info, false, &Error, false, 10000);
      ASSERT_FALSE(Name.empty()) << U << " error " << Error;
      EXPECT_EQ(Error, 0);
      EXPECT_TRUE(Info.OK);
      EXPECT_EQ(Info.ResponseCode, 200);
      EXPECT_EQ(fs::path(Name).parent_path(), fs::path(TempDir));
      EXPECT_EQ(fs::path(Name).extension(), ".tmp");
      EXPECT_EQ(ReadFile(Name), Pattern(C.Size));
      fs::remove(Name);
      // The same body as a string, and with the header block before it.
      EXPECT_EQ(Get(U), Pattern(C.Size));
      std::string WithHeader;
      ASSERT_TRUE(DownloadURLContent(U, true, "", WithHeader));
      EXPECT_EQ(WithHeader.rfind("HTTP/1.1 200", 0), 0u);
      EXPECT_EQ(WithHeader.substr(WithHeader.find("\r\n\r\n") + 4), Pattern(C.Size));
    }
  }
  EXPECT_EQ(FilesLeft(), 0u);
}

TEST_F(HTTPTest, BrokenTransfersLeaveNoFile) {
  struct TCase {
    const char* Path;
    int Error;
  } Cases[] = {
      {"/short", 0},         // 60 of 100 announced bytes
      {"/cutchunk", 0},      // the connection ends inside a chunk
      {"/biglength", HTTPErrorBadResponse},
      {"/bigchunk", HTTPErrorBadResponse},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Path);
    TDownloadURLInfo Info;
    int Error = -1;
    EXPECT_EQ(DownloadURLFile(Url(C.Path), false, "", "", 0, "", &Info, false, &Error, false, 10000), "");
    EXPECT_EQ(Error, C.Error);
    EXPECT_FALSE(Info.OK);
    EXPECT_EQ(Get(Url(C.Path)), "");
    std::string Content = "x";
    EXPECT_FALSE(DownloadURLContent(Url(C.Path), false, "", Content, "", 0, "", nullptr, false));
    EXPECT_EQ(Content, "");
  }
  EXPECT_EQ(FilesLeft(), 0u);
  // A body that runs to the end of the connection is complete when it closes.
  EXPECT_EQ(Get(Url("/untilclose")), Pattern(5000));
}

TEST_F(HTTPTest, FollowsRelativeAndAbsoluteRedirects) {
  struct TCase {
    const char* Path;
    std::string Body;
  } Cases[] = {
      {"/dir/page.php?x=1", "next "},  // "next.html" next to the page
      {"/abs", Pattern(1000)},         // a whole URL
      {"/up", Pattern(10)},            // "../data/10?a=1"
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Path);
    TDownloadURLInfo Info;
    std::string Header;
    EXPECT_EQ(DownloadURLFile(Url(C.Path), false, "", "", 0, "", &Info, true, nullptr, false, 10000, &Header),
              C.Body);
    EXPECT_EQ(Info.ResponseCode, 200);
    // The caller's header variable holds the first answer.
    EXPECT_NE(Header.find(" 30"), std::string::npos) << Header;
  }
}

TEST_F(HTTPTest, RedirectLoopEndsAfter32Redirects) {
  const int Before = std::stoi(Get(Url("/loopcount")));
  TDownloadURLInfo Info;
  EXPECT_EQ(Get(Url("/loop"), &Info), "");
  EXPECT_EQ(Info.ResponseCode, 302);
  EXPECT_EQ(std::stoi(Get(Url("/loopcount"))) - Before, 33);
}

TEST_F(HTTPTest, BasicAndDigestCredentialsFromTheURL) {
  const std::string Host = "127.0.0.1:" + std::to_string(HTTP);
  struct TCase {
    std::string URL;
    std::string Body;
    int Code;
  } Cases[] = {
      {"http://user:p%40ss%20word@" + Host + "/basic", "basic ok", 200},
      {"http://user:wrong@" + Host + "/basic", "", 401},
      {"http://" + Host + "/basic", "", 401},
      {"http://digestuser:digest%20pass@" + Host + "/digest", "digest ok", 200},
      {"http://digestuser:wrong@" + Host + "/digest", "", 401},
      {"http://" + Host + "/digest", "", 401},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.URL);
    TDownloadURLInfo Info;
    EXPECT_EQ(Get(C.URL, &Info), C.Body);
    EXPECT_EQ(Info.ResponseCode, C.Code);
  }
  // Digest over TLS and on a kept connection.
  TDownloadURLInfo Info;
  const std::string Secure = "https://digestuser:digest%20pass@localhost:" + std::to_string(HTTPS) + "/digest";
  EXPECT_EQ(Get(Secure, &Info), "digest ok");
  EXPECT_EQ(Get(Secure, &Info), "digest ok");
}

TEST_F(HTTPTest, CookiesFollowARedirectOnTheSameServer) {
  TDownloadURLInfo Info;
  EXPECT_EQ(Get(Url("/setcookie"), &Info), "sid=abc123; lang=en; ");
  EXPECT_EQ(Info.ResponseCode, 200);
}

TEST_F(HTTPTest, CookiesAndCredentialsStayWithTheirServer) {
  const std::string Mine = "Authorization: Bearer mine\r\nCookie: own=1\r\n";
  // On the same server they go out.
  const std::string Same = Get("http://user:pw@127.0.0.1:" + std::to_string(HTTP) + "/echo", nullptr, nullptr, "", Mine);
  EXPECT_NE(Same.find("Authorization: Bearer mine"), std::string::npos) << Same;
  EXPECT_NE(Same.find("Cookie: own=1"), std::string::npos);
  // A redirect to another host gets none of them, nor the cookie the
  // redirect set.
  TDownloadURLInfo Info;
  const std::string Other = Get("http://user:pw@127.0.0.1:" + std::to_string(HTTP) + "/cross", &Info, nullptr, "", Mine);
  ASSERT_NE(Other.find("GET /echo"), std::string::npos) << Other;
  EXPECT_NE(Other.find("Host: localhost:"), std::string::npos) << Other;
  EXPECT_EQ(Other.find("Authorization"), std::string::npos) << Other;
  EXPECT_EQ(Other.find("Cookie"), std::string::npos) << Other;
  EXPECT_EQ(Other.find("secret1"), std::string::npos) << Other;
}

TEST_F(HTTPTest, CredentialsOnlyInAnswerToAChallenge) {
  // No challenge, no credentials: not even as Basic over plain HTTP.
  const std::string Echo = Get("http://user:pw@127.0.0.1:" + std::to_string(HTTP) + "/echo");
  ASSERT_NE(Echo.find("GET /echo"), std::string::npos) << Echo;
  EXPECT_EQ(Echo.find("Authorization"), std::string::npos) << Echo;

  // A Digest-only server offering MD5, MD5-sess and SHA-256 gets SHA-256,
  // never Basic; the user name holds a quote and a backslash.
  Get(Url("/authseen"));
  const std::string Login = "we%22ird%5Cuser:digest%20pass@127.0.0.1:" + std::to_string(HTTP);
  TDownloadURLInfo Info;
  Info.Flags = DUI_KeepRequestHeader | DUI_KeepResponseHeader;
  EXPECT_EQ(Get("http://" + Login + "/digest256", &Info), "sha256 ok:") << Info.RequestHeader << Info.ResponseHeader;
  EXPECT_EQ(Get(Url("/authseen")), "-|Digest");
  // A POST answered after the challenge keeps its body.
  EXPECT_EQ(DownloadURLFile("http://" + Login + "/digest256", false, "POST\nx=1", "", 0, "", nullptr, true),
            "sha256 ok:x=1");
  EXPECT_EQ(Get(Url("/authseen")), "-|Digest");
  EXPECT_EQ(Get("http://we%22ird%5Cuser:wrong@127.0.0.1:" + std::to_string(HTTP) + "/digest256", &Info), "");
  EXPECT_EQ(Info.ResponseCode, 401);
  EXPECT_EQ(Get(Url("/authseen")), "-|Digest") << "a wrong password is answered once";
}

TEST_F(HTTPTest, RedirectsAfterAPostGoOnAsGetWithoutTheBody) {
  const std::string Mine = "Authorization: Bearer mine\r\nContent-Type: text/xml\r\n";
  struct TCase {
    const char* Path;
    bool KeepsOwnAuthorization;
  } const Cases[] = {{"/postcross", false}, {"/postsame", true}, {"/postseeother", true}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Path);
    TDownloadURLInfo Info;
    const std::string Echo = DownloadURLFile("http://user:pw@127.0.0.1:" + std::to_string(HTTP) + C.Path, false,
                                             "POST\nsecret=1", Mine, 0, "", &Info, true, nullptr, false, 10000);
    ASSERT_NE(Echo.find("GET /echo HTTP/1.1"), std::string::npos) << Echo;
    EXPECT_EQ(Echo.find("Content-Length"), std::string::npos) << Echo;
    EXPECT_EQ(Echo.find("Content-Type"), std::string::npos) << Echo;
    EXPECT_EQ(Echo.find("secret"), std::string::npos) << Echo;
    EXPECT_EQ(Echo.find("Bearer mine") != std::string::npos, C.KeepsOwnAuthorization) << Echo;
    EXPECT_EQ(Echo.find("Basic"), std::string::npos) << Echo;
    // The connection carries the next request cleanly (no body left in it).
    EXPECT_NE(Get(Url("/conn"), &Info).find(" n="), std::string::npos);
  }
}

TEST_F(HTTPTest, HostileAnswersEndInBoundedTime) {
  struct TCase {
    std::string URL;
    std::string Body;
    int Error;
  } const Cases[] = {
      {Url("/duplength"), "", HTTPErrorBadResponse},
      {Url("/samelength"), "01234", 0},
      {Url("/continue"), "after continue", 0},
      {Url("/echo\r\nX-Injected: 1"), "", HTTPErrorBadURL},
      {Url("/echo\nX-Injected: 1"), "", HTTPErrorBadURL},
      {"http://127.0.0.1%0d%0aX-Injected:%201:" + std::to_string(HTTP) + "/echo", "", HTTPErrorBadURL},
      {Url("/trickle"), "", HTTPErrorTimeout},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.URL);
    int Error = -1;
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(C.URL, nullptr, &Error, "", "", 1000), C.Body);
    EXPECT_EQ(Error, C.Error);
    // One second for the whole download, not for each byte of it.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(8));
  }
}

TEST_F(HTTPTest, KeptConnectionsAreReusedPerServer) {
  TDownloadURLInfo Info;
  for (const std::string& U : {Url("/conn"), SecureUrl("/conn")}) {
    SCOPED_TRACE(U);
    const std::string First = Get(U, &Info);
    ASSERT_NE(First.find(" n=1"), std::string::npos) << First;
    const std::string Port = First.substr(0, First.find(' '));
    const std::string Second = Get(U, &Info);
    EXPECT_EQ(Second, Port + " n=2");
  }
  // Another server closes the first connection.
  const void* Socket = Info.Socket.get();
  EXPECT_NE(Get(Url("/conn"), &Info).find(" n=1"), std::string::npos);
  EXPECT_NE(Get(SecureUrl("/conn"), &Info).find(" n=1"), std::string::npos);
  EXPECT_EQ(Info.Socket.get(), Socket);
  FreeDownloadURLInfo(Info);
  EXPECT_EQ(Info.Socket, nullptr);
  EXPECT_EQ(Info.ctx_client, nullptr);
}

TEST_F(HTTPTest, ADroppedKeptConnectionIsTriedOnceMore) {
  TDownloadURLInfo Info;
  EXPECT_EQ(Get(Url("/dropidle"), &Info), "dropped after this");
  EXPECT_NE(Get(Url("/conn"), &Info).find(" n=1"), std::string::npos);
  EXPECT_EQ(Get(Url("/dropidle"), &Info), "dropped after this");
  int Error = 0;
  EXPECT_EQ(Get(Url("/conn"), &Info, &Error, "", "", 10000, true), "");
  EXPECT_EQ(Error, HTTPErrorClosed);
}

TEST_F(HTTPTest, HTTPSServersAreVerified) {
  int Error = 0;
  // A certificate no trusted CA issued.
  EXPECT_EQ(Get("https://localhost:" + std::to_string(Rogue) + "/data/10", nullptr, &Error), "");
  EXPECT_EQ(Error, HTTPErrorNoConnection);
  // A certificate made out to another name: the server is reached through
  // the info's Host, the URL names a host the certificate does not hold.
  TDownloadURLInfo Info;
  Info.Host = "127.0.0.1:" + std::to_string(HTTPS);
  EXPECT_EQ(Get("https://mail.example.org/data/10", &Info, &Error), "");
  EXPECT_EQ(Error, HTTPErrorNoConnection);
  // The right name through the same route works.
  EXPECT_EQ(Get("https://localhost/data/10", &Info, &Error), Pattern(10));
}

TEST_F(HTTPTest, ErrorsForPeersThatBreakTheRules) {
  struct TCase {
    std::string URL;
    int Error;
    int Timeout;
  } Cases[] = {
      {Url("/manyheaders"), HTTPErrorBadResponse, 10000},
      {Url("/stall"), HTTPErrorTimeout, 300},  // the server answers after 3 s
      {"http://127.0.0.1:1/", HTTPErrorNoConnection, 10000},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.URL);
    int Error = 0;
    EXPECT_EQ(Get(C.URL, nullptr, &Error, "", "", C.Timeout), "");
    EXPECT_EQ(Error, C.Error);
  }
  // A status that is neither handled nor 2xx.
  TDownloadURLInfo Info;
  EXPECT_EQ(Get(Url("/missing"), &Info), "");
  EXPECT_EQ(Info.ResponseCode, 404);
  EXPECT_FALSE(Info.OK);
  // A redirect to another scheme is not followed.
  EXPECT_EQ(Get(Url("/ftp"), &Info), "");
  EXPECT_EQ(Info.ResponseCode, 302);
}

TEST_F(HTTPTest, MethodsBodiesAndHeaders) {
  EXPECT_EQ(DownloadURLFile(Url("/post"), false, "POST\nhello=1&b=2", "", 0, "", nullptr, true), "posted:hello=1&b=2");
  TDownloadURLInfo Info;
  EXPECT_EQ(DownloadURLFile(Url("/data/50"), false, "HEAD", "", 0, "", &Info, true), "");
  EXPECT_TRUE(Info.OK);
  // The info keeps both header blocks when asked; the injected text follows
  // the request line.
  Info.Flags = DUI_KeepRequestHeader | DUI_KeepResponseHeader;
  Info.HTTPHeaderInject = "X-Injected: 1\r\n";
  const std::string Echo = DownloadURLFile(Url("/echo"), false, "", "X-Extra: 2\r\n", 0, "", &Info, true);
  EXPECT_NE(Echo.find("X-Injected: 1"), std::string::npos);
  EXPECT_NE(Echo.find("X-Extra: 2"), std::string::npos);
  EXPECT_EQ(Info.RequestHeader.rfind("GET /echo HTTP/1.1\r\nX-Injected: 1\r\nHost: 127.0.0.1:", 0), 0u)
      << Info.RequestHeader;
  EXPECT_EQ(Info.ResponseHeader.rfind("HTTP/1.1 200", 0), 0u);
  // A charset of the answer is converted to UTF-8.
  EXPECT_EQ(DownloadURLXML(Url("/charset")), "<a>caf\xC3\xA9</a>");
  // An answer labelled UTF-8 that is not all UTF-8 keeps every byte: the
  // stray one is read in the system code page.
  EXPECT_EQ(DownloadURLXML(Url("/charset-utf8-latin1")), "<a>caf\xC3\xA9 \xC3\xA9</a>");
}

TEST_F(HTTPTest, Proxies) {
  const std::string Proxy = "127.0.0.1:" + std::to_string(ProxyPort);
  std::string Body;
  ASSERT_TRUE(DownloadURLContent(Url("/data/3000"), true, "", Body, "", 0, Proxy));
  EXPECT_NE(Body.find("X-Proxy-Target: " + Url("/data/3000") + "\r\n"), std::string::npos) << Body;
  EXPECT_EQ(Body.substr(Body.find("\r\n\r\n") + 4), Pattern(3000));
  // HTTPS goes through a tunnel, verified end to end.
  const std::string Before = Get("http://" + Proxy + "/stats");
  EXPECT_EQ(Get(SecureUrl("/chunked/2500"), nullptr, nullptr, Proxy), Pattern(2500));
  const std::string After = Get("http://" + Proxy + "/stats");
  EXPECT_NE(Before, After);
  EXPECT_EQ(Get("https://localhost:" + std::to_string(Rogue) + "/data/1", nullptr, nullptr, Proxy), "");
  // The proxy from the environment, and from the module setting.
  setenv("http_proxy", ("http://" + Proxy + "/").c_str(), 1);
  EXPECT_EQ(GetLocalProxy(), Proxy);
  ASSERT_TRUE(DownloadURLContent(Url("/data/5"), true, "", Body));
  EXPECT_NE(Body.find("X-Proxy-Target: "), std::string::npos);
  unsetenv("http_proxy");
  HTTPUnitUseProxy = Proxy;
  ASSERT_TRUE(DownloadURLContent(Url("/data/5"), true, "", Body));
  EXPECT_NE(Body.find("X-Proxy-Target: "), std::string::npos);
  DoneHTTPUnit();
  EXPECT_EQ(HTTPUnitUseProxy, "");
}

TEST_F(HTTPTest, ProxyCredentials) {
  const std::string Auth = "127.0.0.1:" + std::to_string(AuthProxyPort);
  EXPECT_EQ(Get(Url("/data/20"), nullptr, nullptr, "puser:ppass@" + Auth), Pattern(20));
  EXPECT_EQ(Get(SecureUrl("/data/20"), nullptr, nullptr, "puser:ppass@" + Auth), Pattern(20));
  // Without a desktop no one is asked: the 407 fails.
  TDownloadURLInfo Info;
  EXPECT_EQ(Get(Url("/data/20"), &Info, nullptr, Auth), "");
  EXPECT_EQ(Info.ResponseCode, 407);
  EXPECT_EQ(Get(Url("/data/20"), &Info, nullptr, "puser:wrong@" + Auth), "");
  EXPECT_EQ(Info.ResponseCode, 407);
}

// The logon dialog on a pseudo terminal answers the proxy's question.
TEST_F(HTTPTest, ProxyLogonDialogWhenTheProgramMayAsk) {
  const int Master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(Master, 0);
  ASSERT_EQ(grantpt(Master), 0);
  ASSERT_EQ(unlockpt(Master), 0);
  const int Slave = open(ptsname(Master), O_RDWR | O_NOCTTY);
  ASSERT_GE(Slave, 0);
  const int SavedStdIn = dup(0);
  ASSERT_EQ(dup2(Slave, 0), 0);
  const std::string Keys = "ppass\n";  // the preset user name is kept
  ASSERT_EQ(write(Master, Keys.data(), Keys.size()), ssize_t(Keys.size()));
  HTTPUnitIsGUI = true;
  TDownloadURLInfo Info;
  const std::string Body =
      Get(Url("/data/30"), &Info, nullptr, "puser:wrong@127.0.0.1:" + std::to_string(AuthProxyPort));
  HTTPUnitIsGUI = false;
  dup2(SavedStdIn, 0);
  close(SavedStdIn);
  close(Slave);
  close(Master);
  EXPECT_EQ(Body, Pattern(30));
  EXPECT_EQ(Info.ResponseCode, 200);
}

// ---- The pieces, without a peer -------------------------------------------------------------

TEST(HTTPUnitPieces, ExpandURL) {
  struct TCase {
    const char *Base, *Relative, *Expected;
  } Cases[] = {
      {"/dir/page.php?x=1", "next.html", "/dir/next.html"},
      {"/dir/page.php?x=1/y", "next.html?b=2", "/dir/next.html?b=2"},
      {"/a/b/c", "../d", "/a/d"},
      {"/a/b/c", "/root?q=../x", "/root?q=../x"},
      {"/", "x", "/x"},
  };
  for (const TCase& C : Cases) EXPECT_EQ(ExpandURL(C.Base, C.Relative), C.Expected) << C.Base << " + " << C.Relative;
}

TEST(HTTPUnitPieces, ResponseHead) {
  struct TCase {
    std::string Block;
    bool Ok;
    int Code;
    bool Chunked;
    int64_t Length;
    bool Close;
  } Cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", true, 200, false, 12, false},
      {"HTTP/1.1 302 Found\r\nLocation: /x\r\nConnection: close\r\n\r\n", true, 302, false, -1, true},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nContent-Length: 5\r\n\r\n", true, 200, true, -1, false},
      {"HTTP/1.0 404\r\n\r\n", true, 404, false, -1, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 200, false, -1, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, 200, false, -1, false},
      {"HTTP/1.1 2000 OK\r\n\r\n", false, 0, false, -1, false},
      {"SMTP 220 hello\r\n\r\n", false, 0, false, -1, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Block);
    THTTPResponseHead Head;
    EXPECT_EQ(ParseResponseHead(C.Block, Head), C.Ok);
    EXPECT_EQ(Head.Code, C.Code);
    if (!C.Ok) continue;
    EXPECT_EQ(Head.Chunked, C.Chunked);
    EXPECT_EQ(Head.ContentLength, C.Length);
    EXPECT_EQ(Head.ConnectionClose, C.Close);
  }
  std::string Many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < HTTPMaxHeaderLines - 1; ++i) Many += "X: y\r\n";
  THTTPResponseHead Head;
  EXPECT_TRUE(ParseResponseHead(Many + "\r\n", Head));
  EXPECT_FALSE(ParseResponseHead(Many + "X: y\r\n\r\n", Head));
  EXPECT_FALSE(ParseResponseHead("HTTP/1.1 200 OK\r\nX: " + std::string(HTTPMaxHeaderSize, 'a') + "\r\n\r\n", Head));
}

TEST(HTTPUnitPieces, CookiesKeepOnlyNameAndValue) {
  EXPECT_EQ(CollectCookies("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/; Expires=Thu, 01 Jan 2030 00:00:00 GMT\r\n"
                           "set-cookie: b=2\r\nX-Set-Cookie: c=3\r\n\r\n"),
            "a=1; b=2; ");
  EXPECT_EQ(CollectCookies("HTTP/1.1 200 OK\r\n\r\n"), "");
}

TEST(HTTPUnitPieces, ChunkedBodiesFedAByteAtATime) {
  const std::string Wire = "4;name=x\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: 1\r\n\r\nNEXT";
  for (size_t Step : {size_t(1), size_t(3), Wire.size()}) {
    SCOPED_TRACE(Step);
    TChunkedDecoder D;
    std::string Out;
    size_t Pos = 0;
    while (Pos < Wire.size()) {
      const std::string_view Piece = std::string_view(Wire).substr(Pos, Step);
      ASSERT_TRUE(D.Feed(Piece, Out));
      if (D.Done()) {
        Pos += D.Used();
        break;
      }
      Pos += Piece.size();
    }
    EXPECT_TRUE(D.Done());
    EXPECT_EQ(Out, "Wikipedia in\r\n\r\nchunks.");
    EXPECT_EQ(Wire.substr(Pos), "NEXT");
  }
  struct TCase {
    std::string Wire;
  } Bad[] = {{"zz\r\n"}, {"\r\n"}, {"4\r\nabcdX\r\n"}, {"FFFFFFFFFFFFFFFFFFFF\r\n"},
             {std::string(HTTPMaxChunkLine + 1, '0')}};
  for (const TCase& C : Bad) {
    TChunkedDecoder D;
    std::string Out;
    EXPECT_FALSE(D.Feed(C.Wire, Out)) << C.Wire;
    EXPECT_TRUE(D.Failed());
    EXPECT_FALSE(D.Feed("0\r\n\r\n", Out));
  }
}

TEST(HTTPUnitPieces, LocalProxyFromTheEnvironment) {
  struct TCase {
    const char *Http, *Https;
    bool ForHTTPS;
    const char* Expected;
  } Cases[] = {
      {"http://proxy.example:3128/", nullptr, false, "proxy.example:3128"},
      {"http://u:p%40w@proxy.example:8080", nullptr, true, "u:p%40w@proxy.example:8080"},
      {"proxy:1", "https://secure:2/", true, "secure:2"},
      {"proxy:1", "https://secure:2/", false, "proxy:1"},
      {nullptr, nullptr, false, ""},
  };
  for (const TCase& C : Cases) {
    C.Http ? setenv("http_proxy", C.Http, 1) : unsetenv("http_proxy");
    C.Https ? setenv("https_proxy", C.Https, 1) : unsetenv("https_proxy");
    EXPECT_EQ(GetLocalProxy(C.ForHTTPS), C.Expected);
  }
  unsetenv("http_proxy");
  unsetenv("https_proxy");
}

}  // namespace
