/*
 * Checks the DNS client at three levels with GoogleTest. The DNSMessage tests work on bytes alone:
 * small helpers assemble headers, questions and records, which are fed to the decoders directly or
 * through Parse. The DNSQueryTest cases go through the fixture, which swaps in a settable clock
 * and ends a run of failures before and after each test, because clock, back-off state and hosts
 * file path are shared by the whole module. Look-up tests then point a query object at a test
 * responder or at dnsmasq and compare both the decoded answer and the number of queries the server
 * saw.
 */
#include "core/DNSQueryUnit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/DnsTestServers.h"

using namespace DNSQueryUnit;
using dnstest::THostileMode;
using dnstest::THostileResponder;

namespace {

// ---- Messages built by hand ----------------------------------------------------------

std::string Labels(const std::string& Name) { return EncodeName(Name); }

// High byte first, as DNS sends its numbers: 0x8180 becomes the bytes 81 80.
std::string U16(uint16_t V) { return std::string{static_cast<char>(V >> 8), static_cast<char>(V & 0xFF)}; }

// Gives the 12 bytes of a DNS header. The last two counts, authority and additional records, are
// fixed at 0, so messages built here can carry only questions and answers.
std::string Header(uint16_t Id, uint16_t Flags, uint16_t QD, uint16_t AN) {
  return U16(Id) + U16(Flags) + U16(QD) + U16(AN) + U16(0) + U16(0);
}

std::string Question(const std::string& Name, uint16_t Type) { return Labels(Name) + U16(Type) + U16(1); }

// EncodedName must already be in wire form, either labels or a pointer such as ToQuestion. The
// class is fixed at 1 and the data length is taken from Data, so a record whose length lies has to
// be made by cutting the result.
std::string Record(const std::string& EncodedName, uint16_t Type, uint32_t TTL, const std::string& Data) {
  return EncodedName + U16(Type) + U16(1) + U16(static_cast<uint16_t>(TTL >> 16)) +
         U16(static_cast<uint16_t>(TTL & 0xFFFF)) + U16(static_cast<uint16_t>(Data.size())) + Data;
}

// Compression pointer to offset 12 (0xC00C without its two top bits), the first byte after the
// header. It names the right host only in a message whose question follows the header directly.
const std::string ToQuestion("\xc0\x0c", 2);

// inet_addr already returns the address in network byte order, so its four bytes in memory are the
// record data as they stand.
std::string IPv4(const char* Dotted) {
  const in_addr_t A = inet_addr(Dotted);
  return std::string(reinterpret_cast<const char*>(&A), 4);
}

// The reverse of IPv4: A holds the bytes in network order. Returning a std::string copies the text
// out of the buffer that inet_ntoa reuses.
std::string Dotted(uint32_t A) {
  in_addr In{};
  In.s_addr = A;
  return inet_ntoa(In);
}

/// A client whose last response is Msg.
bool Parse(TDnsQuery& Q, const std::string& Msg, bool IDIgnore = true) {
  // With IDIgnore left at true the message id is not compared, which lets the tests use any id
  // without sending a query first.
  Q.SetResponseBuffer(Msg);
  return Q.ProcessResponse(IDIgnore);
}

// ---- An injected clock ----------------------------------------------------------------

std::atomic<double> TestNow{45000.0};
double TestClock() { return TestNow.load(); }
// The clock counts in days, so one second is 1/86400 and time spans in the tests are multiples of
// this.
constexpr double Second = 1.0 / 86400.0;

/// Resets the module's shared state around each test.
class DNSQueryTest : public ::testing::Test {
 protected:
  // A run of failures left by an earlier test would make look-ups fail without asking a server, so
  // a success is reported first to end it.
  void SetUp() override {
    ProcessTimeOut(true);
    TestNow = 45000.0;
    NowProc = &TestClock;
  }
  void TearDown() override {
    NowProc = nullptr;
    ProcessTimeOut(true);
    HostsFileName = "/etc/hosts";
  }
  /// Settings asking Servers in order, one attempt of 1 s each.
  static std::unique_ptr<TDNSQueryProperties> Settings(std::initializer_list<std::string> Servers) {
    // One attempt per server makes the query counts exact: a refused reply costs one datagram, and
    // a second one would mean a retry. ServerCount is raised as the array is filled, so it stays
    // equal to the number of used entries.
    auto P = std::make_unique<TDNSQueryProperties>();
    P->Retry = 1;
    P->Timeout = 1;
    for (const std::string& S : Servers) P->Server[static_cast<size_t>(P->ServerCount++)] = S;
    return P;
  }
};

}  // namespace

// ---- Builders and decoders ----------------------------------------------------------------

TEST(DNSMessage, TypeNamesAndQueryLayout) {
  const std::pair<int, const char*> Cases[] = {{1, "A"},    {2, "NS"},   {5, "CNAME"}, {6, "SOA"},
                                               {12, "PTR"}, {15, "MX"},  {16, "TXT"},  {28, "AAAA"},
                                               {33, "SRV"}, {35, "NAPTR"}, {255, "ALL"}, {99, ""}};
  for (const auto& [Type, Name] : Cases) EXPECT_EQ(TypeToString(Type), Name) << Type;

  TDnsQuery Q;
  EXPECT_EQ(Q.BuildRequestHeader(0x1234, 0, true, 1, 0, 0, 0), Header(0x1234, 0x0100, 1, 0));
  // The length is given because the literal contains zero bytes, which would otherwise end it
  // early: 14 bytes of name, 2 of type and 2 of class make 18.
  EXPECT_EQ(Q.BuildQuestionSection("mail.zt.test", 15, 1), std::string("\x04mail\x02zt\x04test\x00\x00\x0f\x00\x01", 18));
  EXPECT_EQ(EncodeName(""), std::string(1, '\0'));
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and "a" is one. The 17 bytes are 3 of name, 10 of fixed fields and 4 of address.
  EXPECT_EQ(Q.BuildAnswer("a", 1, 1, 60, IPv4("1.2.3.4")),
            std::string("\x01" "a\x00\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x01\x02\x03\x04", 17));
}

TEST(DNSMessage, NamesWithPointersAndBrokenNames) {
  // "www" followed by a pointer to "zt.test" inside the question.
  const std::string Msg = Header(1, 0x8180, 1, 0) + Question("mail.zt.test", 1) + "\x03www\xc0\x11";
  std::string Name;
  const size_t After = Msg.size();
  // The name takes 6 bytes, 4 for "www" and 2 for the pointer. The result is the position after
  // the pointer, not after the place it leads to. 0xC011 leads to offset 17, past the header (12)
  // and the label "mail" (5).
  EXPECT_EQ(ExtractName(Msg, After - 6, Name), After);
  EXPECT_EQ(Name, "www.zt.test");
  // Without a pointer the result is the byte after the closing zero: 12 + 14 = 26.
  EXPECT_EQ(ExtractName(Msg, 12, Name), 26u);
  EXPECT_EQ(Name, "mail.zt.test");

  // A pointer to itself, a pointer back into a loop, a pointer forward, a
  // pointer cut in half: no name, no hang.
  const std::string Self = Header(1, 0x8180, 0, 0) + "\xc0\x0c";
  EXPECT_EQ(ExtractName(Self, 12, Name), DNSDecodeError);
  // The label "a" is at offset 12 and the pointer at 14 leads back to it, so each round would add
  // another "a".
  const std::string Loop = Header(1, 0x8180, 0, 0) + "\x01" "a\xc0\x0c";
  EXPECT_EQ(ExtractName(Loop, 12, Name), DNSDecodeError);
  // "a" is at 12 with a pointer to 16, and "b" is at 16 with a pointer to 12. Reading starts at
  // 16, so the first jump goes backwards and looks valid; only the next one closes the loop.
  const std::string Chain = Header(1, 0x8180, 0, 0) + "\x01" "a\xc0\x10\x01" "b\xc0\x0c";  // b -> a -> b
  EXPECT_EQ(ExtractName(Chain, 16, Name), DNSDecodeError);
  // The pointer leads to offset 255 in a message of 14 bytes.
  const std::string Forward = Header(1, 0x8180, 0, 0) + "\xc0\xff";
  EXPECT_EQ(ExtractName(Forward, 12, Name), DNSDecodeError);
  const std::string HalfPointer = Header(1, 0x8180, 0, 0) + "\x01" "a\xc0";
  // Unlike the bad pointers above, a pointer missing its second byte is no error: the name ends
  // with what was read and the position is the end of the message.
  EXPECT_EQ(ExtractName(HalfPointer, 12, Name), HalfPointer.size());
  EXPECT_EQ(Name, "a");
  // A label longer than what remains ends the name with what was read.
  const std::string Cut = Header(1, 0x8180, 0, 0) + "\x02zt\x09test";
  // The length byte promises 9 characters but only 4 follow.
  EXPECT_EQ(ExtractName(Cut, 12, Name), Cut.size());
  EXPECT_EQ(Name, "zt");

  // Fixed fields and data lengths are checked against what remains.
  int32_t T = 0, C = 0, Pref = 0;
  uint32_t TTL = 0;
  size_t DP = 0, DL = 0;
  // The whole record has 17 bytes: 3 of name, 10 of fixed fields and 4 of data. Cut to 15, its
  // fixed fields are complete but only 2 of the 4 promised data bytes remain.
  const std::string ShortData = Header(1, 0x8180, 0, 1) + Record(Labels("a"), 1, 60, "\x01\x02\x03\x04").substr(0, 15);
  EXPECT_EQ(DecodeAnswer(ShortData, 12, Name, T, C, TTL, DP, DL), DNSDecodeError);
  // One byte remains, too few for the two-byte preference.
  EXPECT_EQ(DecodeMXData(ShortData, ShortData.size() - 1, Pref, Name), DNSDecodeError);
  std::string Text;
  EXPECT_EQ(DecodeTXTData("\x03" "abc\x05" "de", 0, 7, Text), 7u);  // the cut string is left out
  EXPECT_EQ(Text, "abc");
}

TEST(DNSMessage, ResponsesAreCheckedAndFiled) {
  TDnsQuery Q;
  const std::string Answer = Header(7, 0x8180, 1, 1) + Question("a.zt.test", 1) + Record(ToQuestion, 1, 300, IPv4("192.0.2.1"));
  // 0x0180 is 0x8180 without the top bit, the one that marks a response. substr(12) swaps the
  // header and keeps the rest.
  EXPECT_FALSE(Parse(Q, Header(7, 0x0180, 1, 1) + Answer.substr(12))) << "not a response";
  EXPECT_FALSE(Parse(Q, Answer, false)) << "another id than the query's";
  // One byte short of a full header.
  EXPECT_FALSE(Parse(Q, Answer.substr(0, 11)));
  ASSERT_TRUE(Parse(Q, Answer));
  EXPECT_EQ(Q.QuestionName(), "a.zt.test");
  EXPECT_EQ(Q.ResponseANCount(), 1);
  EXPECT_EQ(Q.GetAnswerName(0), "a.zt.test");
  EXPECT_EQ(Q.GetAnswerTTL(0), 300);
  EXPECT_EQ(Dotted(Q.GetAddress(0)), "192.0.2.1");
  // An index outside the filed records gives 0 or an empty string instead of reading beyond the
  // array.
  EXPECT_EQ(Q.GetAddress(1), 0u);
  EXPECT_EQ(Q.GetAnswerName(-1), "");

  // 60 A records: only 51 are kept.
  std::string Many = Header(8, 0x8180, 1, 60) + Question("many", 1);
  for (int I = 1; I <= 60; ++I) Many += Record(ToQuestion, 1, 60, std::string("\x0a\x00\x00", 3) + static_cast<char>(I));
  ASSERT_TRUE(Parse(Q, Many));
  EXPECT_EQ(Q.ResponseANCount(), 60);
  // ResponseANCount still tells all 60 answers, while the address array stops at 51. A caller must
  // therefore loop up to ARecordCount; an answer that found no room has the tag -1.
  EXPECT_EQ(Q.ARecordCount(), 51);
  EXPECT_EQ(Dotted(Q.GetAddress(50)), "10.0.0.51");
  EXPECT_EQ(Q.GetAddress(51), 0u);
  EXPECT_EQ(Q.GetAnswerTag(59), -1);

  // A header that claims more answers than the message holds, and a
  // hostile count: only what is there is read.
  ASSERT_TRUE(Parse(Q, Header(9, 0x8180, 1, 65535) + Answer.substr(12)));
  // The count is brought down from the claimed 65535 to the one record that could be read.
  EXPECT_EQ(Q.ResponseANCount(), 1);

  // MX, TXT, PTR and other types go to their arrays; the host name array
  // holds at most 11 entries.
  std::string Mixed = Header(10, 0x8180, 1, 15) + Question("zt.test", 255) +
                      Record(ToQuestion, 15, 60, U16(10) + Labels("mx.zt.test")) +
                      Record(ToQuestion, 16, 60, "\x03" "abc\x02" "de") +
                      Record(ToQuestion, 28, 60, std::string(15, '\0') + "\x01");
  // Three records above and these 12 make the 15 answers the header announces.
  for (int I = 0; I < 12; ++I) Mixed += Record(ToQuestion, 12, 60, Labels("p" + std::to_string(I)));
  ASSERT_TRUE(Parse(Q, Mixed));
  EXPECT_EQ(Q.GetMXPreference(0), 10);
  EXPECT_EQ(Q.GetMXExchange(0), "mx.zt.test");
  // The strings of one TXT record are joined, and the text goes into the same array as the PTR
  // names.
  EXPECT_EQ(Q.GetHostname(0), "abcde");
  EXPECT_EQ(Q.GetIPv6Address(0).s_b[15], 1);
  // The TXT text takes slot 0 and p0 to p9 take slots 1 to 10, so this count includes the TXT
  // record. p10 and p11 find no room, which is why answer 14 has no tag.
  EXPECT_EQ(Q.PTRRecordCount(), 11);
  EXPECT_EQ(Q.GetHostname(10), "p9");
  EXPECT_EQ(Q.GetAnswerTag(14), -1);

  // A truncated answer has no answers.
  ASSERT_TRUE(Parse(Q, Header(11, 0x8380, 1, 1) + Answer.substr(12)));
  // 0x8380 has the truncation bit 0x0200 set. The message parses, but the record it carries is not
  // counted.
  EXPECT_TRUE(Q.ResponseTruncation());
  EXPECT_EQ(Q.ResponseANCount(), 0);
}

// ---- Cache, hosts file and back-off -----------------------------------------------------------

TEST_F(DNSQueryTest, CachedAnswersAgeAndExpire) {
  TDNSQueryCache Q(nullptr, false);
  ASSERT_TRUE(Parse(Q, Header(1, 0x8180, 1, 2) + Question("a.zt.test", 1) + Record(ToQuestion, 1, 100, IPv4("1.1.1.1")) +
                           Record(ToQuestion, 1, 20, IPv4("2.2.2.2"))));
  TDNSCleverCache Cache;
  auto Item = std::make_unique<TDNSQueryCacheItem>();
  Q.SetItems(*Item, "A.zt.test", TestNow, 1);
  // The item lives for the 100 s of the first record, not the 20 s of the second, so a record can
  // outlive its own TTL in the cache.
  EXPECT_DOUBLE_EQ(Item->TTL, 100 * Second);
  Cache.SetItem(std::move(Item));

  TestNow = TestNow + 30 * Second;
  auto Hit = Cache.GetItem(1, "a.ZT.test");  // keys ignore case
  ASSERT_TRUE(Hit);
  TDNSQueryCache R(nullptr, false);
  ASSERT_TRUE(R.GetItems(*Hit, TestNow));
  // The age is taken off each record: 100 - 30 = 70, while 20 - 30 would be -10 and is held at 0.
  EXPECT_EQ(R.GetAnswerTTL(0), 70);
  EXPECT_EQ(R.GetAnswerTTL(1), 0) << "never below 0";
  EXPECT_EQ(Dotted(R.GetAddress(1)), "2.2.2.2");
  // The query type is part of the key, so an MX query does not find the A entry.
  EXPECT_FALSE(Cache.GetItem(15, "a.zt.test"));

  // The entry is now 30 + 71 = 101 s old, past its 100 s.
  TestNow = TestNow + 71 * Second;
  EXPECT_FALSE(Cache.GetItem(1, "a.zt.test")) << "expired";

  // A response without answers lives 60 seconds.
  ASSERT_TRUE(Parse(Q, Header(2, 0x8183, 1, 0) + Question("nx.zt.test", 1)));
  TDNSQueryCacheItem Empty;
  Q.SetItems(Empty, "nx.zt.test", TestNow, 1);
  EXPECT_DOUBLE_EQ(Empty.TTL, 60 * Second);
}

TEST_F(DNSQueryTest, TheOldestEntryIsPushedOut) {
  TDNSCleverCache Cache;
  // Items are filled by hand with a TTL of one hour, and the clock stands still, so entries can
  // leave this cache only by replacement or for lack of room.
  auto Add = [&](const std::string& Name, const std::string& Response) {
    auto Item = std::make_unique<TDNSQueryCacheItem>();
    Item->Query = Name;
    Item->QueryType = 1;
    Item->TimeStamp = TestNow;
    Item->TTL = 3600 * Second;
    Item->Response = Response;
    Cache.SetItem(std::move(Item));
  };
  for (int I = 0; I < 128; ++I) Add("h" + std::to_string(I), "r");
  // The new h0 also counts as the youngest entry, which leaves h1 as the oldest for the next step.
  Add("h0", "again");  // the same key replaces its entry, nothing pushed out
  EXPECT_EQ(Cache.Count(), 128);
  EXPECT_EQ(Cache.GetItem(1, "H0")->Response, "again");
  Add("h128", "r");  // the 129th distinct entry
  EXPECT_EQ(Cache.Count(), 128);
  EXPECT_FALSE(Cache.GetItem(1, "h1")) << "the oldest live entry went";
  EXPECT_TRUE(Cache.GetItem(1, "h0"));
  EXPECT_TRUE(Cache.GetItem(1, "h128"));
  Add("", "invalid");  // an invalid item is dropped
  EXPECT_EQ(Cache.Count(), 128);
  // Many replacements leave invalid items behind; they are cleaned up.
  for (int I = 0; I < 400; ++I) Add("h5", "r" + std::to_string(I));
  EXPECT_EQ(Cache.GetItem(1, "h5")->Response, "r399");
  Cache.Clear();
  EXPECT_EQ(Cache.Count(), 0);
}

// The clock is moved by hand from the first failure at 0 s. Skipping starts once a failure comes
// more than 15 s into the run, and ends with a later failure or at once with a success.
TEST_F(DNSQueryTest, BackOffAfterARunOfFailures) {
  ProcessTimeOut(false);  // the first failure of a run
  EXPECT_TRUE(CheckTimeOut());
  TestNow = TestNow + 15 * Second;
  ProcessTimeOut(false);
  EXPECT_TRUE(CheckTimeOut()) << "15 s are not more than 15 s";
  TestNow = TestNow + 1 * Second;
  ProcessTimeOut(false);
  EXPECT_FALSE(CheckTimeOut()) << "network look-ups are skipped";

  // While skipping, a look-up fails at once without asking the server, and
  // a skipped look-up counts as a failure.
  THostileResponder Server(THostileMode::Normal);
  ASSERT_TRUE(Server.Ok());
  auto P = Settings({Server.Entry()});
  TDNSQueryCache Q(nullptr, false);
  Q.Properties = P.get();
  EXPECT_FALSE(Q.ALookup("a.zt.test"));
  EXPECT_EQ(Server.UdpQueries(), 0);

  TestNow = TestNow + 10 * Second;  // 26 s after the first failure
  // This look-up is still skipped, but the failure it records ends the run. That it sent nothing
  // shows below, where the server has seen only the one query that succeeded.
  EXPECT_FALSE(Q.ALookup("a.zt.test"));
  EXPECT_TRUE(CheckTimeOut()) << "the run is over";
  ASSERT_TRUE(Q.ALookup("a.zt.test"));
  EXPECT_EQ(Server.UdpQueries(), 1);
  EXPECT_EQ(Dotted(Q.GetAddress(0)), "10.9.9.9");

  // A success clears a run at once.
  ProcessTimeOut(false);
  TestNow = TestNow + 20 * Second;
  ProcessTimeOut(false);
  EXPECT_FALSE(CheckTimeOut());
  ProcessTimeOut(true);
  EXPECT_TRUE(CheckTimeOut());
}

TEST_F(DNSQueryTest, HostsFileAnswersAQueriesOnly) {
  // The process id in the name keeps test processes running at the same time from sharing the
  // file.
  const std::string Path = std::filesystem::temp_directory_path() / ("dnshosts" + std::to_string(getpid()));
  {
    // The inner block closes the stream, so the text is on disk before the first look-up reads it.
    std::ofstream F(Path);
    F << "# a comment line\n"
         "192.0.2.5   first.zt.test  alias.zt.test # comment\n"
         "192.0.2.6 first.zt.test\n"
         "::1 six.zt.test\n"
         "not-an-address bad.zt.test\n"
         "192.0.2.7\n";
  }
  HostsFileName = Path;
  THostileResponder Server(THostileMode::Normal);
  ASSERT_TRUE(Server.Ok());
  auto P = Settings({Server.Entry()});
  P->CacheObject = new TDNSQueryCacheObject();
  P->UseCache = true;
  TDNSQueryCache Q(P->CacheObject, true);
  Q.Properties = P.get();

  ASSERT_TRUE(Q.ALookup("first.zt.test"));
  EXPECT_EQ(Dotted(Q.GetAddress(0)), "192.0.2.5") << "the first line naming a host wins";
  // Answers from the hosts file carry a fixed TTL of 60 s.
  EXPECT_EQ(Q.GetAnswerTTL(0), 60);
  ASSERT_TRUE(Q.ALookup("alias.zt.test"));
  EXPECT_EQ(Dotted(Q.GetAddress(0)), "192.0.2.5");
  // The name is not in the file written above, yet it is answered without the server.
  ASSERT_TRUE(Q.ALookup("localhost"));
  EXPECT_EQ(Dotted(Q.GetAddress(0)), "127.0.0.1");
  EXPECT_EQ(Server.UdpQueries(), 0);

  // Another letter case, an IPv6 line, an MX query: the server is asked.
  ASSERT_TRUE(Q.ALookup("FIRST.zt.test"));
  // Names in the hosts file are compared with their letter case, so "FIRST" does not match there
  // and the server's address comes back.
  EXPECT_EQ(Dotted(Q.GetAddress(0)), "10.9.9.9");
  EXPECT_TRUE(Q.ALookup("six.zt.test"));
  EXPECT_TRUE(Q.MXLookup("first.zt.test"));
  EXPECT_EQ(Server.UdpQueries(), 3);

  // Answers from the network are cached (names in any letter case).
  EXPECT_TRUE(Q.ALookup("first.ZT.TEST"));
  // This spelling misses the hosts file too, but finds the cached answer to "FIRST.zt.test", as
  // cache keys ignore case. The count therefore stays at 3.
  EXPECT_EQ(Server.UdpQueries(), 3);
  EXPECT_EQ(Dotted(Q.GetAddress(0)), "10.9.9.9");

  // After Clear the hosts file is read again.
  { std::ofstream F(Path); F << "192.0.2.9 first.zt.test\n"; }
  P->Clear();
  ASSERT_TRUE(Q.ALookup("first.zt.test"));
  EXPECT_EQ(Dotted(Q.GetAddress(0)), "192.0.2.9");
  std::filesystem::remove(Path);
}

// Four threads look up names while the main thread keeps clearing the shared settings. With no
// server to fall back on, a look-up that met a half-filled hosts table would fail or give the
// wrong address, and either is counted in Wrong.
TEST_F(DNSQueryTest, ClearWhileOtherThreadsLookUp) {
  const std::string Path = std::filesystem::temp_directory_path() / ("dnshosts-mt" + std::to_string(getpid()));
  { std::ofstream F(Path); F << "192.0.2.5 a.zt.test\n192.0.2.6 b.zt.test\n"; }
  HostsFileName = Path;
  TDNSQueryProperties P;  // no servers: only the hosts file answers
  P.CacheObject = new TDNSQueryCacheObject();
  std::atomic<int> Wrong{0};
  std::vector<std::thread> Threads;
  // T is captured by value because the loop changes it while the threads run. Each thread has its
  // own query object; only P and its cache object are shared.
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&, T] {
      TDNSQueryCache Q(P.CacheObject, true);
      Q.Properties = &P;
      for (int I = 0; I < 200; ++I) {
        // Threads with odd and even numbers ask for different names in the same round, so an
        // answer mixed up between threads would show.
        const bool A = (I + T) % 2 == 0;
        if (!Q.ALookup(A ? "a.zt.test" : "b.zt.test") || Dotted(Q.GetAddress(0)) != (A ? "192.0.2.5" : "192.0.2.6"))
          ++Wrong;
      }
    });
  for (int I = 0; I < 50; ++I) P.Clear();
  // The threads use P, Wrong and the file, so they must end before the result is read and the file
  // removed.
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(Wrong.load(), 0);
  std::filesystem::remove(Path);
}

// ---- Real and hostile servers ------------------------------------------------------------------

TEST_F(DNSQueryTest, HostileAnswersAreRefused) {
  struct Case {
    THostileMode Mode;
    const char* What;
  };
  const Case Cases[] = {{THostileMode::WrongID, "another id"},
                        {THostileMode::NoResponseBit, "not a response"},
                        {THostileMode::ForeignSender, "another sender"},
                        {THostileMode::PointerLoop, "a pointer loop"},
                        {THostileMode::PointerForward, "a pointer past the message"},
                        {THostileMode::ServerFailure, "server failure"},
                        {THostileMode::WrongName, "the answer to another name"},
                        {THostileMode::WrongType, "the answer to another type"},
                        {THostileMode::WrongClass, "the answer to another class"},
                        {THostileMode::NoQuestion, "an answer without a question"}};
  THostileResponder Good(THostileMode::Normal);
  ASSERT_TRUE(Good.Ok());
  for (const Case& C : Cases) {
    THostileResponder Bad(C.Mode);
    ASSERT_TRUE(Bad.Ok());
    auto P = Settings({Bad.Entry()});
    TDnsQuery Q;
    Q.Properties = P.get();
    EXPECT_FALSE(Q.ALookup("a.zt.test")) << C.What;
    // Nothing from a refused reply may stay behind in the query object.
    EXPECT_EQ(Q.ARecordCount(), 0) << C.What;
    EXPECT_EQ(Bad.UdpQueries(), 1) << C.What;

    // With a good server second, the answer comes from it, and it is asked
    // first from then on.
    auto Both = Settings({Bad.Entry(), Good.Entry()});
    Q.Properties = Both.get();
    ASSERT_TRUE(Q.ALookup("a.zt.test")) << C.What;
    EXPECT_EQ(Dotted(Q.GetAddress(0)), "10.9.9.9") << C.What;
    // Last holds the index of the server that answered, here Good at 1.
    EXPECT_EQ(Both->Last.load(), 1) << C.What;
    ASSERT_TRUE(Q.ALookup("a.zt.test"));
    // One query came from the look-up with Bad alone and one from the first look-up with both. The
    // second look-up with both starts at Good and adds none.
    EXPECT_EQ(Bad.UdpQueries(), 2) << C.What;
  }
}

TEST_F(DNSQueryTest, AForgedDatagramIsDroppedAndTheRightAnswerAwaited) {
  THostileResponder Server(THostileMode::WrongIDFirst);
  ASSERT_TRUE(Server.Ok());
  auto P = Settings({Server.Entry()});
  TDnsQuery Q;
  Q.Properties = P.get();
  ASSERT_TRUE(Q.ALookup("a.zt.test"));
  EXPECT_EQ(Dotted(Q.GetAddress(0)), "10.9.9.9");
  EXPECT_EQ(Q.ARecordCount(), 1);
  // The wrong datagram is skipped within the same wait. Giving up on it would fail the look-up,
  // since Settings allows one attempt only.
  EXPECT_EQ(Server.UdpQueries(), 1) << "one attempt, not a second query";
}

TEST(DNSMessage, TheAnswerMustRepeatTheQuestion) {
  const std::string Query = Header(7, 0x0100, 1, 0) + Question("a.zt.test", 1);
  const std::string Body = Record(ToQuestion, 1, 60, IPv4("192.0.2.1"));
  // Each response with a full header has the id 7 of the query, so the id cannot decide a case;
  // only the question section differs.
  struct TCase {
    std::string Response;
    bool Same;
    const char* What;
  } const Cases[] = {
      {Header(7, 0x8180, 1, 1) + Question("a.zt.test", 1) + Body, true, "the same question"},
      {Header(7, 0x8180, 1, 1) + Question("A.ZT.Test", 1) + Body, true, "letter case aside"},
      {Header(7, 0x8180, 1, 1) + Question("b.zt.test", 1) + Body, false, "another name"},
      {Header(7, 0x8180, 1, 1) + Question("a.zt.test.x", 1) + Body, false, "a longer name"},
      {Header(7, 0x8180, 1, 1) + Question("a.zt", 1) + Body, false, "a shorter name"},
      {Header(7, 0x8180, 1, 1) + Question("a.zt.test", 28) + Body, false, "another type"},
      {Header(7, 0x8180, 1, 1) + Labels("a.zt.test") + U16(1) + U16(3) + Body, false, "another class"},
      {Header(7, 0x8180, 0, 1) + Body, false, "no question"},
      {Header(7, 0x8180, 2, 1) + Question("a.zt.test", 1) + Question("a.zt.test", 1) + Body, false, "two questions"},
      {Header(7, 0x8180, 1, 1) + std::string("\xc0\x0c", 2) + U16(1) + U16(1), false, "a pointer for a name"},
      {Header(7, 0x8180, 1, 1) + Labels("a.zt.test").substr(0, 5), false, "cut short"},
      {Header(7, 0x8180, 1, 0).substr(0, 11), false, "no header"},
  };
  for (const TCase& C : Cases) EXPECT_EQ(SameQuestion(Query, C.Response), C.Same) << C.What;
}

TEST_F(DNSQueryTest, TruncatedAnswersAreAskedAgainOverTCP) {
  THostileResponder Server(THostileMode::Truncated);
  ASSERT_TRUE(Server.Ok());
  auto P = Settings({Server.Entry()});
  TDnsQuery Q;
  Q.Properties = P.get();
  ASSERT_TRUE(Q.ALookup("a.zt.test"));
  EXPECT_EQ(Server.UdpQueries(), 1);
  EXPECT_EQ(Server.TcpQueries(), 1);
  EXPECT_EQ(Dotted(Q.GetAddress(0)), "10.7.7.7");
  // TCP is used for the repeated query only; the object is back on UDP for its next look-up.
  EXPECT_EQ(Q.SocketType(), SocketsUnit::stUDP);

  // A server without an answer: no server left, no wait without end.
  TDnsQuery Nobody;
  Nobody.SetServer("");
  EXPECT_FALSE(Nobody.ALookup("a.zt.test"));
}

TEST_F(DNSQueryTest, EveryRecordTypeFromDnsmasq) {
  std::string Zone =
      "local=/zt.test/\nlocal=/in-addr.arpa/\n"
      "host-record=mail.zt.test,192.0.2.10\n"
      "host-record=v6.zt.test,2001:db8::1\n"
      "mx-host=zt.test,mail.zt.test,10\n"
      "txt-record=zt.test,\"v=spf1 -all\"\n"
      "ptr-record=1.0.32.172.in-addr.arpa,far.zt.test\n"
      "srv-host=_sip._udp.zt.test,sip.zt.test,5060,10,20\n";
  // With names shortened to pointers the answer needs 12 + 18 + 60 * 16 = 990 bytes, more than the
  // 512 that plain DNS allows in a datagram.
  for (int I = 1; I <= 60; ++I) Zone += "host-record=many.zt.test,10.0.0." + std::to_string(I) + "\n";
  dnstest::TDnsmasq Dnsmasq(Zone);
  ASSERT_TRUE(Dnsmasq.Ok()) << Dnsmasq.Log();
  auto P = Settings({Dnsmasq.Entry()});
  TDnsQuery Q;
  Q.Properties = P.get();

  // The lambda captures nothing, so the line it receives has to go into a static variable.
  static std::string LastLine;
  LoggingProc = [](const char* Line) {
    LastLine = Line;
    return true;
  };
  ASSERT_TRUE(Q.ALookup("mail.zt.test"));
  // Logging stops here so that later look-ups cannot replace the line before it is compared.
  LoggingProc = nullptr;
  EXPECT_EQ(Dotted(Q.GetAddress(0)), "192.0.2.10");
  // rfind from position 0 tests the start of the line only, leaving the rest of it open. The
  // length is 12 for the header, 18 for the question and 16 for the answer: 46.
  EXPECT_EQ(LastLine.rfind("    mail.zt.test(A)-> res=1, responsecode=0, ancount=1, length=46, ", 0), 0u) << LastLine;
  // A label holds at most 63 characters, so 64 cannot be encoded. Cutting the name would ask for a
  // different host.
  EXPECT_FALSE(Q.ALookup(std::string(64, 'x') + ".zt.test")) << "not asked as a shorter name";
  ASSERT_TRUE(Q.AAAALookup("v6.zt.test"));
  EXPECT_EQ(IPv6Unit::ConvertAddrIn6ToString(Q.GetIPv6Address(0)), "2001:db8::1");
  ASSERT_TRUE(Q.MXLookup("zt.test"));
  EXPECT_EQ(Q.GetMXPreference(0), 10);
  EXPECT_EQ(Q.GetMXExchange(0), "mail.zt.test");
  ASSERT_TRUE(Q.TXTLookup("zt.test"));
  EXPECT_EQ(Q.GetHostname(0), "v=spf1 -all");
  // The zone lists this address under its octets in reverse order, 1.0.32.172.in-addr.arpa; the
  // look-up builds that name from the address.
  ASSERT_TRUE(Q.PTRLookup("172.32.0.1", true));
  EXPECT_EQ(Q.GetHostname(0), "far.zt.test");
  ASSERT_TRUE(Q.DNSLookup("_sip._udp.zt.test", DNS_TYPE_SRV));
  EXPECT_EQ(Q.GetAnswerType(0), DNS_TYPE_SRV);

  // A name error is an answer; an A query without records is not.
  ASSERT_TRUE(Q.ALookup("nx.zt.test"));
  EXPECT_EQ(Q.ResponseCode(), 3);
  // The name exists but has only an AAAA record, so the server reports no error and sends no
  // answers. An A query treats that as a failure, unlike the MX query below.
  EXPECT_FALSE(Q.ALookup("v6.zt.test"));
  ASSERT_TRUE(Q.MXLookup("mail.zt.test")) << "an MX query without records is an answer";
  EXPECT_EQ(Q.ResponseANCount(), 0);

  // 60 records do not fit in a datagram: the answer comes over TCP.
  ASSERT_TRUE(Q.ALookup("many.zt.test"));
  EXPECT_EQ(Q.ResponseANCount(), 60);
  EXPECT_EQ(Q.ARecordCount(), 51);
  EXPECT_EQ(Q.GetAddress(51), 0u);
}
