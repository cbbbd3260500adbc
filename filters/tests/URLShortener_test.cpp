// The URL shortener against a shortening service on the loop-back
// interface (a Python HTTP server): the form it posts, each kind of reply,
// and the time limit that keeps delivery from waiting on a slow service.

#include "filters/URLShortener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/SSLOther.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/TLSTestPeer.h"

namespace {

namespace fs = std::filesystem;

// Runs each test against its own Python service. The service address and the time limit are
// globals of the shortener, so they are saved before a test and put back after it.
class ShortenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int Counter = 0;
    // The process number keeps parallel runs apart, and the counter does the same for the tests
    // within one run.
    Dir = fs::temp_directory_path() / ("cfshort-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter));
    fs::create_directories(Dir);
    Log = (Dir / "requests.log").string();
    Peer = std::make_unique<testsupport::TPythonPeer>(std::string(TEST_DATA_DIR) + "/shortener_peer.py",
                                                       std::vector<std::string>{Log});
    ASSERT_TRUE(Peer->Ok());
    SavedURL = URLShortener::ServiceURL;
    SavedTimeout = URLShortener::ServiceTimeout.load();
    URLShortener::ServiceURL = "http://" + Peer->Entry();
  }
  void TearDown() override {
    // The service is stopped first, because its request log lies in the folder that is removed
    // below.
    Peer.reset();
    URLShortener::ServiceURL = SavedURL;
    URLShortener::ServiceTimeout = SavedTimeout;
    // With an error code the removal reports a failure instead of throwing, so a leftover file
    // does not fail the test.
    std::error_code EC;
    fs::remove_all(Dir, EC);
  }
  // The log holds one JSON object a line, in the order of the requests. If no log was written, the
  // list is empty, which is how a test proves that nothing was sent.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> R;
    std::ifstream In(Log);
    for (std::string L; std::getline(In, L);) R.push_back(nlohmann::json::parse(L));
    return R;
  }

  fs::path Dir;
  std::string Log, SavedURL;
  int SavedTimeout = 0;
  std::unique_ptr<testsupport::TPythonPeer> Peer;
};

TEST_F(ShortenerTest, PostsOneURLFieldAndReadsTheShortURL) {
  // The blank, the "&" and the "=" would split or change the form field if they were sent as they
  // are.
  const std::string Long = "http://files.example.com/ticket/a b&c=d/Report Q1.pdf";
  EXPECT_EQ(URLShortener::ShortenURL(Long), "http://s.test/1");
  const auto R = Requests();
  // Stops the test here if the count is wrong, since the lines below read the first entry.
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0]["path"], "/api/shorten");
  EXPECT_EQ(R[0]["content_type"], "application/x-www-form-urlencoded;charset=utf-8");
  const std::string Body = R[0]["body"];
  EXPECT_EQ(R[0]["content_length"], std::to_string(Body.size()));
  EXPECT_EQ(Body, URLShortener::ShortenRequestBody(Long));
  // "&security_token" has 15 characters: the field comes last and has neither an equals sign nor a
  // value.
  EXPECT_EQ(Body.substr(Body.size() - 15), "&security_token");
  // A blank is sent as %20 and not as a plus sign.
  EXPECT_NE(Body.find("%20"), std::string::npos);
  // The service's form reader sees the whole URL in one field.
  ASSERT_EQ(R[0]["form"]["url"].size(), 1u);
  EXPECT_EQ(R[0]["form"]["url"][0], Long);
  EXPECT_TRUE(R[0]["form"].contains("security_token"));
}

TEST_F(ShortenerTest, FailedRepliesGiveTheURLOrBlank) {
  // Lowered so that the slow reply, which is asked for twice, does not hold up the run.
  URLShortener::ServiceTimeout = 1500;
  // The case name becomes the last part of the long URL. Each kind of failure is tried with both
  // settings of the second parameter: false gives the long URL back, true gives an empty text.
  for (const std::string Case : {"nomember", "notjson", "status500", "javascript", "control", "slow"}) {
    const std::string Long = "http://files.example.com/" + Case;
    EXPECT_EQ(URLShortener::ShortenURL(Long, false), Long) << Case;
    EXPECT_EQ(URLShortener::ShortenURL(Long, true), "") << Case;
  }
}

TEST_F(ShortenerTest, NoServiceOrNoListener) {
  // Without a service address no request is made, which the empty log confirms.
  URLShortener::ServiceURL.clear();
  EXPECT_EQ(URLShortener::ShortenURL("http://a.test/x", false), "http://a.test/x");
  EXPECT_EQ(URLShortener::ShortenURL("http://a.test/x", true), "");
  EXPECT_TRUE(Requests().empty());
  // An address without a scheme is taken as plain HTTP. The call then goes to a port where no
  // service is expected to listen.
  URLShortener::ServiceURL = "127.0.0.1:1";
  EXPECT_EQ(URLShortener::ServiceEndpoint(), "http://127.0.0.1:1/api/shorten");
  EXPECT_EQ(URLShortener::ShortenURL("http://a.test/x", true), "");
  // The slash at the end of the address must not be doubled when the path is added.
  URLShortener::ServiceURL = "https://short.example.net:8443/";
  EXPECT_EQ(URLShortener::ServiceEndpoint(), "https://short.example.net:8443/api/shorten");
}

TEST(ShortenerTLS, HttpsWhenTheEndpointSaysSo) {
  testsupport::TTestCerts Certs;
  ASSERT_TRUE(Certs.Ok());
  const std::string Log = Certs.Scratch("requests.log");
  // The second argument is the folder with the server certificate, from which the service speaks
  // TLS.
  testsupport::TPythonPeer Peer(std::string(TEST_DATA_DIR) + "/shortener_peer.py",
                                {Log, fs::path(Certs.File("server.pem")).parent_path().string()});
  ASSERT_TRUE(Peer.Ok());
  const std::string SavedURL = URLShortener::ServiceURL;
  const std::string SavedCA = SSLOther::SSLCAFileName;
  // The test authority signs the service's certificate, so it has to be the trusted one while the
  // request is made.
  SSLOther::SSLCAFileName = Certs.File("ca.pem");
  URLShortener::ServiceURL = "https://localhost:" + std::to_string(Peer.Port());
  // Both answers are stored and compared only after the globals are restored.
  const std::string Secure = URLShortener::ShortenURL("http://files.example.com/t", true);
  // The same service asked over plain HTTP gets no answer.
  URLShortener::ServiceURL = "http://localhost:" + std::to_string(Peer.Port());
  URLShortener::ServiceTimeout = 2000;
  const std::string Plain = URLShortener::ShortenURL("http://files.example.com/t", true);
  URLShortener::ServiceTimeout = 10000;
  URLShortener::ServiceURL = SavedURL;
  SSLOther::SSLCAFileName = SavedCA;
  EXPECT_EQ(Secure, "http://s.test/1");
  EXPECT_EQ(Plain, "");
}

// The short URL must be a string with an http or https scheme in any letter case and a host, and
// without blanks or control characters. Any other reply gives an empty text, including one whose
// JSON is not closed.
TEST(ShortenReply, OnlyAUsableURLIsTaken) {
  const struct {
    const char* Reply;
    const char* Want;
  } Cases[] = {
      {R"({"short_url":"https://s.test/Ab1"})", "https://s.test/Ab1"},
      {R"({"short_url":"HTTP://S.test/x","x":{}})", "HTTP://S.test/x"},
      {R"({"short_url":"ftp://s.test/x"})", ""},
      {R"({"short_url":"http://"})", ""},
      {R"({"short_url":"http:///path"})", ""},
      {R"({"short_url":"http://s.test/a b"})", ""},
      {R"({"short_url":"http://s.test/\r\nX: y"})", ""},
      {R"({"short_url":"http://s.test/\u007f"})", ""},
      {R"({"short_url":7})", ""},
      {R"({"short_url":null})", ""},
      {R"(["short_url"])", ""},
      {R"({"short_url":"http://s.test/x")", ""},
      {"", ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(URLShortener::ReadShortenReply(C.Reply), C.Want) << C.Reply;
  // The URL is well formed, but at 14 + 3000 characters it is too long to be taken.
  EXPECT_EQ(URLShortener::ReadShortenReply(R"({"short_url":"http://s.test/)" + std::string(3000, 'a') + "\"}"), "");
}

}  // namespace
