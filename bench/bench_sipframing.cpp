// SIP stream framing throughput: a stream of SIP messages read from a socket
// pair and cut into messages by the server's reader (`ReadData`, 1,024-byte
// reads), beside a bare read() loop of the same chunk size that only counts
// bytes. Both in MB/s of stream.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/SocketsUnit.h"
#include "voip/SIPServerTCP.h"

namespace {

/// 8 MB of messages: OPTIONS without body and MESSAGEs with bodies of a few
/// hundred bytes, with a keep-alive now and then.
const std::string& Stream(int64_t* Messages = nullptr) {
  static int64_t Count = 0;
  static const std::string S = [] {
    std::string Out;
    for (int I = 0; Out.size() < (8u << 20); ++I) {
      const std::string Body(100 + I % 400, 'x');
      Out += "MESSAGE sip:bob@example.com SIP/2.0\r\n"
             "Via: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK" + std::to_string(I) + "\r\n"
             "From: <sip:alice@example.com>;tag=" + std::to_string(I) + "\r\n"
             "To: <sip:bob@example.com>\r\nCall-ID: " + std::to_string(I) + "@pc\r\nCSeq: 1 MESSAGE\r\n"
             "Content-Type: text/plain\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
      Out += "OPTIONS sip:bob@example.com SIP/2.0\r\nCall-ID: o" + std::to_string(I) + "\r\nl: 0\r\n\r\n";
      Count += 2;
      if (I % 50 == 0) Out += "\r\n\r\n";
    }
    return Out;
  }();
  if (Messages) *Messages = Count;
  return S;
}

/// A socket pair whose writing end gets the whole stream from a thread.
struct TFeed {
  int Pair[2] = {-1, -1};
  std::thread Writer;
  TFeed() {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair);
    Writer = std::thread([this] {
      const std::string& S = Stream();
      std::size_t Done = 0;
      while (Done < S.size()) {
        const ssize_t N = write(Pair[1], S.data() + Done, S.size() - Done);
        if (N <= 0) break;
        Done += static_cast<std::size_t>(N);
      }
      close(Pair[1]);
    });
  }
  ~TFeed() { Writer.join(); }
};

void BM_BareReadLoop(benchmark::State& State) {
  for (auto _ : State) {
    TFeed Feed;
    char Buf[SIPServer::SIPReadChunk];
    int64_t Bytes = 0;
    for (;;) {
      const ssize_t N = read(Feed.Pair[0], Buf, sizeof Buf);
      if (N <= 0) break;
      Bytes += N;
    }
    close(Feed.Pair[0]);
    benchmark::DoNotOptimize(Bytes);
  }
  State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(Stream().size()));
}
BENCHMARK(BM_BareReadLoop)->Unit(benchmark::kMillisecond);

void BM_SIPReadData(benchmark::State& State) {
  int64_t Messages = 0;
  Stream(&Messages);
  for (auto _ : State) {
    TFeed Feed;
    SocketsUnit::TCustomWinSocket Socket(Feed.Pair[0]);
    std::string Message, PipeLine;
    int64_t Framed = 0;
    while (SIPServer::TSIPTCPServerThread::ReadData(Message, PipeLine, nullptr, &Socket)) ++Framed;
    if (Framed != Messages) State.SkipWithError("messages lost");
  }
  State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(Stream().size()));
  State.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(Messages), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SIPReadData)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
