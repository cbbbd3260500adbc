// Attachment extraction benchmark: a 10 MB message (one Base64 attachment
// in MIME lines of 76 characters) split into its file, beside the bare
// Base64 decode of the same encoded bytes held in memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "Components/Lib/Base64.h"
#include "filters/AntiVirusUnit.h"

namespace {

// Times the splitting of a MIME message on disk against decoding the same Base64 text straight
// from memory. One static fixture makes random data of this size, encodes it, keeps the folded
// text and writes the message around it, so both benchmarks work on identical encoded bytes. Both
// report throughput in decoded bytes, which makes their rates directly comparable.
constexpr size_t kSize = 10 << 20;

struct TMessage {
  std::string Folder, File, Encoded;
  TMessage() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "bench_attachments_XXXXXX").string();
    // mkdtemp writes the final name into Pattern, hence the mutable data() pointer.
    Folder = std::string(::mkdtemp(Pattern.data())) + "/";
    File = Folder + "message.eml";
    std::mt19937 Rng(7);
    std::string Data(kSize, '\0');
    for (auto& C : Data) C = static_cast<char>(Rng());
    const std::string B64 = Base64::Base64Encode(Data);
    // The last line may be shorter, since substr stops at the end: 13981016 characters give 183960
    // full lines and one of 56.
    for (size_t I = 0; I < B64.size(); I += 76) Encoded += B64.substr(I, 76) + "\r\n";
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a benchmark opens it.
    std::ofstream(File, std::ios::binary)
        << "From: a@remote.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nBig file.\r\n"
           "--b\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n"
        << Encoded << "--b--\r\n";
  }
  ~TMessage() {
    std::error_code EC;
    std::filesystem::remove_all(Folder, EC);
  }
};

TMessage& Message() {
  static TMessage M;
  return M;
}

void BM_ExtractAttachments(benchmark::State& State) {
  TMessage& M = Message();
  for (auto _ : State) {
    // A fresh list for each pass keeps results from piling up; releasing it is part of the
    // measured time.
    std::unique_ptr<AntiVirusUnit::TAttachmentList> L;
    AntiVirusUnit::ExtractAttachments(M.File, M.Folder + "out/", L, 0, false, true);
    benchmark::DoNotOptimize(L);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(kSize));
}

void BM_BareBase64Decode(benchmark::State& State) {
  TMessage& M = Message();
  // Encoded still contains its CRLF pairs, so the decoder is given the text just as it stands in
  // the message body.
  for (auto _ : State) benchmark::DoNotOptimize(Base64::Base64Decode(M.Encoded));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(kSize));
}

}  // namespace

BENCHMARK(BM_ExtractAttachments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBase64Decode)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
