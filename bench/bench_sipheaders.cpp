// SIP header lookups on 100,000 messages shaped like real INVITEs and
// responses (a dozen headers, some compact, a Via list, an SDP body):
// the value of Call-ID, the first Via hop with its branch, and a compact
// Contact found under its long name, beside a bare line splitter that only
// finds the same Call-ID line with memchr and a case-insensitive prefix test.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "voip/SIPUnit.h"

namespace {

// Builds one fixed corpus of messages on first use, then times three SIPUnit look-ups over it and
// a hand-written line scanner. Each benchmark fetches the corpus before its timed loop, so
// building it stays out of the figures. One iteration walks all 100,000 messages, which is why the
// byte and item rates multiply the iteration count by the totals of the whole corpus. The corpus
// is shared by const reference, so the runs read the same bytes.
constexpr int kMessages = 100000;

// The fixed seed gives the same texts on each run, so figures from different runs can be compared.
const std::vector<std::string>& Messages() {
  static const std::vector<std::string> All = [] {
    std::mt19937 Rng(7);
    std::vector<std::string> V;
    V.reserve(kMessages);
    for (int I = 0; I < kMessages; ++I) {
      const std::string N = std::to_string(Rng());
      // Every third message is a response. Together with the odd and even choice of the Call-ID
      // form below, all four pairings turn up: of messages 0 to 3, 0 is a response with the long
      // name, 1 a request with the compact one, 2 a request with the long one and 3 a response
      // with the compact one.
      std::string M = (I % 3 == 0) ? "SIP/2.0 180 Ringing\r\n" : "INVITE sip:" + N + "@pbx.example.com SIP/2.0\r\n";
      // Both hops share one line, split by a comma. The second branch has an extra p before the
      // number, so a result shows which hop it came from.
      M += "Via: SIP/2.0/UDP 192.0.2." + std::to_string(I % 250) + ":5060;rport;branch=z9hG4bK" + N +
           ", SIP/2.0/TCP proxy.example.net;branch=z9hG4bKp" + N + "\r\n";
      M += "Max-Forwards: 70\r\n";
      M += "From: \"Caller " + N + "\" <sip:alice@example.com>;tag=" + N + "\r\n";
      M += "To: <sip:" + N + "@pbx.example.com>\r\n";
      M += (I % 2 ? "i: " : "Call-ID: ") + N + "@192.0.2.1\r\n";
      M += "CSeq: 1 INVITE\r\n";
      M += "m: <sip:alice@192.0.2.1:5060;transport=udp>\r\n";
      M += "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY, INFO\r\n";
      M += "Supported: replaces, timer\r\nUser-Agent: Phone 1.0\r\nContent-Type: application/sdp\r\n";
      const std::string Body = "v=0\r\no=- " + N + " 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                               "m=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n";
      // The length counts the body's bytes alone, so Body has to be complete before this line is
      // written. The second line break is the blank line that ends the headers.
      M += "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
      V.push_back(std::move(M));
    }
    return V;
  }();
  return All;
}

int64_t TotalBytes() {
  int64_t Sum = 0;
  for (const std::string& M : Messages()) Sum += static_cast<int64_t>(M.size());
  return Sum;
}

void BM_SIPGetHeader_CallID(benchmark::State& State) {
  const auto& All = Messages();
  for (auto _ : State)
    for (const std::string& M : All) benchmark::DoNotOptimize(SIPUnit::SIPGetHeader(M, "Call-ID: ", true, false));
  State.SetBytesProcessed(State.iterations() * TotalBytes());
  State.SetItemsProcessed(State.iterations() * kMessages);
}

void BM_SIPGetHeader_ViaBranch(benchmark::State& State) {
  const auto& All = Messages();
  // Two steps are timed together: the header value is fetched first, then its branch item is cut
  // out at the semicolons.
  for (auto _ : State)
    for (const std::string& M : All)
      benchmark::DoNotOptimize(SIPUnit::SIPGetHeaderItem(SIPUnit::SIPGetHeader(M, "Via: ", true, true), "branch", ';'));
  State.SetBytesProcessed(State.iterations() * TotalBytes());
  State.SetItemsProcessed(State.iterations() * kMessages);
}

void BM_SIPGetHeader_CompactContact(benchmark::State& State) {
  const auto& All = Messages();
  for (auto _ : State)
    for (const std::string& M : All) benchmark::DoNotOptimize(SIPUnit::SIPGetHeader(M, "Contact: ", true, false));
  State.SetBytesProcessed(State.iterations() * TotalBytes());
  State.SetItemsProcessed(State.iterations() * kMessages);
}

/// The bare baseline: the line after a line feed that starts with
/// "call-id:" or "i:" (case ignored), its value copied out.
std::string BareCallID(const std::string& M) {
  const char* P = M.data();
  const char* End = P + M.size();
  while (P < End) {
    // The search begins with a line feed, so the request or status line is never tested as a
    // header.
    const char* LF = static_cast<const char*>(std::memchr(P, '\n', static_cast<size_t>(End - P)));
    if (!LF) break;
    const char* Line = LF + 1;
    const size_t Left = static_cast<size_t>(End - Line);
    size_t Skip = 0;
    // The length tests keep the comparison inside the message. Skip ends up as the length of the
    // matched name with its colon, and stays 0 for other lines.
    if (Left >= 8 && strncasecmp(Line, "call-id:", 8) == 0) Skip = 8;
    else if (Left >= 2 && strncasecmp(Line, "i:", 2) == 0) Skip = 2;
    if (Skip) {
      const char* V = Line + Skip;
      const char* Eol = static_cast<const char*>(std::memchr(V, '\n', static_cast<size_t>(End - V)));
      // A matching line with no line feed after it yields an empty string.
      if (!Eol) return {};
      while (V < Eol && *V == ' ') ++V;
      const char* E = Eol;
      while (E > V && (E[-1] == '\r' || E[-1] == ' ')) --E;
      return std::string(V, E);
    }
    P = Line;
  }
  return {};
}

void BM_BareLineSplitter_CallID(benchmark::State& State) {
  const auto& All = Messages();
  for (auto _ : State)
    for (const std::string& M : All) benchmark::DoNotOptimize(BareCallID(M));
  State.SetBytesProcessed(State.iterations() * TotalBytes());
  State.SetItemsProcessed(State.iterations() * kMessages);
}

}  // namespace

BENCHMARK(BM_SIPGetHeader_CallID)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SIPGetHeader_ViaBranch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SIPGetHeader_CompactContact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLineSplitter_CallID)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
