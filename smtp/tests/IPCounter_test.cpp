// The IP connection counter: the range grammar, the bypass file, limits as
// a table over connections accepted from real loop-back sockets (IPv4,
// IPv6 and IPv4-mapped clients), entries that go when their last
// connection ends, and counting from several threads at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "smtp/SMTPUnitIPCounter.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

using namespace IPConnectionCounterUnit;

TEST(IPCounterRanges, ConversionAndRangeForms) {
  int64_t V = -1;
  EXPECT_TRUE(IPToInt64("1.2.3.4", V));
  EXPECT_EQ(V, 16909060);
  EXPECT_TRUE(IPToInt64("10", V));
  EXPECT_EQ(V, 167772160);
  for (const char* Bad : {"1.2.3.4.5", "256.1.1.1", "", "1..2", "a.b.c.d", "1.2.3.", "-1.2.3.4", "1.2.3.0004"})
    EXPECT_FALSE(IPToInt64(Bad, V)) << Bad;

  struct TCase {
    const char* IP;
    const char* Range;
    bool In;
  } Cases[] = {
      {"10.20.30.40", "10.0.0.0/8", true},         {"11.0.0.1", "10.0.0.0/8", false},
      {"10.20.30.40", "10/8", true},               {"10.20.30.40", "10.20/16", true},
      {"10.21.0.1", "10.20/16", false},            {"1.2.3.4", "0.0.0.0/0", true},
      {"1.2.3.4", "1.2.3.4/32", true},             {"1.2.3.5", "1.2.3.4/32", false},
      {"10.20.30.40", "10.0.0.0/x", false},        {"10.20.30.40", "10.0.0.0/33", false},
      {"10.20.30.40", "10.0.0.0.0/8", false},      {"10.20.7.0", "10.20.99.0/255.255.*.0", true},
      {"10.21.7.0", "10.20.99.0/255.255.*.0", false}, {"10.20.98.1", "10.20.99.0/255.255.255.*", false},
      {"192.168.5.77", "192.168.*.*", true},       {"192.169.5.77", "192.168.*.*", false},
      {"192.168.0.50", "192.168.0.10-192.168.0.50", true},
      {"192.168.0.51", "192.168.0.10-192.168.0.50", false},
      {"1.2.3.4.5", "1.0.0.0/8", false},           {"1.2.3.4.5", "1.*.*.*", false},
      {"1.2.3.4", "1.2.3.4", false},               {"::1", "0.0.0.0/0", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(IPBelongsToRange(C.IP, C.Range), C.In) << C.IP << " in " << C.Range;
}

TEST(IPCounterRanges, CountedForms) {
  EXPECT_EQ(NormalizeIP("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(NormalizeIP("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(NormalizeIP("::FFFF:7f00:2"), "127.0.0.2");
  EXPECT_EQ(NormalizeIP("2001:DB8:0:0::1"), "2001:db8::1");
  EXPECT_EQ(NormalizeIP("not an address"), "not an address");
}

// A listener on the loop-back address Address; each `Connect` makes a client
// connection from Source and returns the peer address the server accepted.
class TLoopbackListener {
 public:
  explicit TLoopbackListener(bool IPv6) : FIPv6(IPv6) {
    FListen = socket(IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (IPv6) {
      const int Off = 0;  // accept IPv4-mapped clients as well
      setsockopt(FListen, IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof Off);
      sockaddr_in6 A{};
      A.sin6_family = AF_INET6;
      A.sin6_addr = in6addr_any;
      FOk = bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
    } else {
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_addr.s_addr = htonl(INADDR_ANY);
      FOk = bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
    }
    sockaddr_storage S{};
    socklen_t L = sizeof S;
    FOk = FOk && listen(FListen, 16) == 0 && getsockname(FListen, reinterpret_cast<sockaddr*>(&S), &L) == 0;
    FPort = FIPv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&S)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&S)->sin_port);
  }
  ~TLoopbackListener() {
    for (int H : FOpen) close(H);
    close(FListen);
  }
  bool Ok() const { return FOk; }

  /// Connects from Source (an IPv4 text, or "::1") and returns the address
  /// text the accepting side sees; empty on failure.
  std::string Connect(const std::string& Source) {
    const bool V6 = Source.find(':') != std::string::npos;
    const int C = socket(V6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    FOpen.push_back(C);
    int Rc;
    if (V6) {
      sockaddr_in6 A{};
      A.sin6_family = AF_INET6;
      inet_pton(AF_INET6, Source.c_str(), &A.sin6_addr);
      bind(C, reinterpret_cast<sockaddr*>(&A), sizeof A);
      A.sin6_port = htons(FPort);
      Rc = connect(C, reinterpret_cast<sockaddr*>(&A), sizeof A);
    } else {
      sockaddr_in A{};
      A.sin_family = AF_INET;
      inet_pton(AF_INET, Source.c_str(), &A.sin_addr);
      bind(C, reinterpret_cast<sockaddr*>(&A), sizeof A);
      A.sin_port = htons(FPort);
      Rc = connect(C, reinterpret_cast<sockaddr*>(&A), sizeof A);
    }
    if (Rc != 0) return {};
    sockaddr_storage S{};
    socklen_t L = sizeof S;
    const int H = accept(FListen, reinterpret_cast<sockaddr*>(&S), &L);
    if (H < 0) return {};
    FOpen.push_back(H);
    char Buf[INET6_ADDRSTRLEN] = {};
    if (S.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&S)->sin6_addr, Buf, sizeof Buf);
    else
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&S)->sin_addr, Buf, sizeof Buf);
    return Buf;
  }

 private:
  bool FIPv6;
  bool FOk = false;
  int FListen = -1;
  uint16_t FPort = 0;
  std::vector<int> FOpen;
};

struct TempFile {
  explicit TempFile(const std::string& Text) {
    char Tmpl[] = "/tmp/smtp_ipcounter_XXXXXX";
    const int H = ::mkstemp(Tmpl);
    ::close(H);
    Path = Tmpl;
    testsupport::WriteFileBytes(Path, Text);
  }
  ~TempFile() { std::filesystem::remove(Path); }
  std::string Path;
};

TEST(IPConnectionCounter, LimitsOverRealLoopbackConnections) {
  // An IPv6 listener that also takes IPv4 clients sees them as
  // "::ffff:a.b.c.d": they must count and match ranges as IPv4.
  TLoopbackListener Listener(true);
  ASSERT_TRUE(Listener.Ok());
  TempFile Bypass(
      "127.0.0.2;1\r\n"          // an address of its own
      "127.0.0.0/8;3\n"          // the loop-back network: 3 each
      "127.0.0.0/zz;0\n"         // not a number: matches nothing
      "no separator line\n"
      "::1;2\n");
  TIPConnectionCounter Counter;
  Counter.LoadBypassFile(Bypass.Path);

  struct TStep {
    const char* Source;
    const char* Seen;  // the address the listener reports
    bool Allowed;
  } Steps[] = {
      {"127.0.0.1", "::ffff:127.0.0.1", true},  {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},  {"127.0.0.1", "::ffff:127.0.0.1", false},  // range limit 3
      {"127.0.0.2", "::ffff:127.0.0.2", true},  {"127.0.0.2", "::ffff:127.0.0.2", false},  // own limit 1
      {"127.0.0.3", "::ffff:127.0.0.3", true},                                              // a limit of its own
      {"::1", "::1", true},                     {"::1", "::1", true},
      {"::1", "::1", false},                                                                 // IPv6 limit 2
  };
  for (const auto& S : Steps) {
    const std::string Seen = Listener.Connect(S.Source);
    ASSERT_EQ(Seen, S.Seen);
    EXPECT_EQ(Counter.RequireConnection(Seen, 1), S.Allowed) << S.Source;
  }
  int32_t Limit = 0, Count = 0;
  ASSERT_TRUE(Counter.GetCountInfo("127.0.0.1", Limit, Count));
  EXPECT_EQ(Limit, 3);
  EXPECT_EQ(Count, 4);  // the refused one counts until it is released
  ASSERT_TRUE(Counter.GetCountInfo("::ffff:127.0.0.1", Limit, Count));
  EXPECT_EQ(Count, 4);
  ASSERT_TRUE(Counter.GetCountInfo("127.0.0.3", Limit, Count));
  EXPECT_EQ(Limit, 3);

  // One release is not enough while the refused one is still counted.
  Counter.ReleaseConnection("::ffff:127.0.0.1");
  EXPECT_FALSE(Counter.RequireConnection("127.0.0.1", 1));
  Counter.ReleaseConnection("127.0.0.1");
  Counter.ReleaseConnection("127.0.0.1");
  EXPECT_TRUE(Counter.RequireConnection("127.0.0.1", 1));

  // Releasing an address that never connected changes nothing.
  const int32_t Entries = Counter.AddressCount();
  Counter.ReleaseConnection("192.0.2.200");
  EXPECT_EQ(Counter.AddressCount(), Entries);
}

TEST(IPConnectionCounter, DefaultsZeroAndNegativeLimitsAndEntriesThatGo) {
  TempFile Bypass("10.0.0.0/8;0\n10.1.1.1;-1\n10.1.1.1;7\n");
  TIPConnectionCounter Counter;
  Counter.LoadBypassFile(Bypass.Path);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(Counter.RequireConnection("10.5.5.5", 2));  // range limit 0
  EXPECT_FALSE(Counter.RequireConnection("10.1.1.1", 2));                             // negative: never
  // The address listed twice keeps its first limit: the second line only
  // makes a range entry, which without a range form matches nothing.
  int32_t Limit = 0;
  ASSERT_NE(Counter.GetIPRangeInfo("10.1.1.1", Limit), nullptr);
  EXPECT_EQ(Limit, 0);  // the 10.0.0.0/8 range

  EXPECT_TRUE(Counter.RequireConnection("192.0.2.1", 2));
  EXPECT_TRUE(Counter.RequireConnection("192.0.2.1", 5));  // the limit 2 stays with the entry
  EXPECT_FALSE(Counter.RequireConnection("192.0.2.1", 5));
  int32_t Count = 0;
  for (int i = 0; i < 3; ++i) Counter.ReleaseConnection("192.0.2.1");
  EXPECT_FALSE(Counter.GetCountInfo("192.0.2.1", Limit, Count));  // gone at count 0
  Counter.ReleaseConnection("10.1.1.1");
  EXPECT_TRUE(Counter.GetCountInfo("10.1.1.1", Limit, Count));  // a bypass entry stays
  EXPECT_EQ(Count, 0);
  EXPECT_EQ(Limit, -1);
}

TEST(IPConnectionCounter, ManyThreadsKeepTheCountsRight) {
  SMTPServer::InitIPConnectionCounter();
  auto* Counter = SMTPServer::gIPConnectionCounter;
  ASSERT_NE(Counter, nullptr);
  constexpr int Threads = 8, Rounds = 3000;
  std::vector<std::thread> Workers;
  std::atomic<int> Refused{0};
  for (int t = 0; t < Threads; ++t)
    Workers.emplace_back([&, t] {
      for (int i = 0; i < Rounds; ++i) {
        const std::string IP = "10.0." + std::to_string(t % 2) + "." + std::to_string(i % 7);
        if (!Counter->RequireConnection(IP, 1000000)) ++Refused;
        if (!Counter->RequireConnection("192.0.2.9", 0)) ++Refused;
        Counter->ReleaseConnection("192.0.2.9");
        Counter->ReleaseConnection(IP);
      }
    });
  for (auto& W : Workers) W.join();
  EXPECT_EQ(Refused.load(), 0);
  EXPECT_EQ(Counter->AddressCount(), 0);  // every connection released
  SMTPServer::FinalizeIPConnectionCounter();
  EXPECT_EQ(SMTPServer::gIPConnectionCounter, nullptr);
}

}  // namespace
}  // namespace smtp_test
