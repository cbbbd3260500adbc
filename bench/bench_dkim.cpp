// DKIM signing benchmark: signatures per second with a 2048-bit key on a
// 50 KB message. The whole step (canonicalize the file, hash the body, sign,
// write the signed copy), our RSA signature alone over the canonical bytes
// beside OpenSSL's bare EVP_DigestSign over the same bytes, and dkimpy's
// dkim.sign on the same message (timed inside one Python process, when
// /usr/bin/python3 with the dkim module is there).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "smtp/SMTPUnitDKIM.h"

namespace {

// Holds one key in two forms, the parsed OpenSSL object and its PEM text, and one message in two
// forms, a file and its canonical bytes, so that the benchmarks below all sign the same thing with
// the same key.
struct TFixture {
  EVP_PKEY* Key = nullptr;
  std::string PEM, Folder, MessageFile, Canonical;
};

// Builds the fixture on the first call and returns the same object afterwards. Each benchmark asks
// for it ahead of its loop, so that key generation and file writing stay out of the timing.
const TFixture& Fixture() {
  static const TFixture* F = [] {
    auto* T = new TFixture;
    T->Key = EVP_RSA_gen(2048);
    BIO* Mem = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(Mem, T->Key, nullptr, nullptr, 0, nullptr, nullptr);
    char* Data = nullptr;
    // BIO_get_mem_data only lends a pointer into the BIO's own buffer, so the text has to be
    // copied before BIO_free.
    const long Size = BIO_get_mem_data(Mem, &Data);
    T->PEM.assign(Data, static_cast<size_t>(Size));
    BIO_free(Mem);
    // mkdtemp writes the final name over the X characters, which is why this is a writable array
    // and not a pointer to a literal.
    char Tmpl[] = "/tmp/bench_dkim_XXXXXX";
    T->Folder = std::string(::mkdtemp(Tmpl)) + "/";
    std::string Msg =
        "From: Joe SixPack <joe@example.com>\r\nTo: Suzie Q <suzie@shopping.example.net>\r\n"
        "Subject: Is dinner ready?\r\nDate: Tue, 15 Dec 2026 09:59:58 +0100\r\n"
        "Message-ID: <20261215095958.4711@example.com>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    // Appends whole lines until the message reaches 51,200 bytes, so it ends at or a little above
    // that. The tab, the doubled blanks and the blank before each line end give relaxed
    // canonicalization something to fold on every line.
    for (int i = 0; Msg.size() < 50 * 1024; ++i)
      Msg += "Line " + std::to_string(i) + " of the body,  with\ttabs and  doubled   blanks to canonicalize. \r\n";
    T->MessageFile = T->Folder + "m.tmp";
    std::ofstream(T->MessageFile, std::ios::binary) << Msg;
    std::string H, B;
    // Done once here, so that the two signature-only benchmarks time no canonicalization and get
    // identical input bytes.
    DomainKeys::CanonicalizeText(Msg, DomainKeys::cmRelaxed, DomainKeys::cmRelaxed, H, B, -1,
                                 DomainKeys::DefaultSignedHeaders, true, nullptr);
    T->Canonical = H + B;
    // The Python script reads the key from this file, since it cannot share the one in memory.
    std::ofstream(T->Folder + "key.pem", std::ios::binary) << T->PEM;
    return T;
  }();
  return *F;
}

void BM_DKIM_SignMessageFile(benchmark::State& state) {
  const TFixture& F = Fixture();
  for (auto _ : state) {
    const std::string Out = DomainKeys::DomainKeys_SignMessage(F.MessageFile, "sel", "example.com", F.PEM,
                                                               DomainKeys::dkhmSHA256, DomainKeys::cmRelaxed, -1,
                                                               {}, true, 1);
    if (Out.empty()) state.SkipWithError("signing failed");
    // The result names the signed copy. Deleting it inside the loop keeps copies from piling up,
    // and its cost is part of the figure.
    std::remove(Out.c_str());
  }
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The key goes in as PEM text, whereas the OpenSSL baseline starts from the parsed key, so any
// work on the text counts here only.
void BM_DKIM_SignRSA(benchmark::State& state) {
  const TFixture& F = Fixture();
  for (auto _ : state) benchmark::DoNotOptimize(DomainKeys::DomainKeys_SignRSA(F.Canonical, F.PEM, DomainKeys::dkhmSHA256));
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OpenSSL_EVP_DigestSign(benchmark::State& state) {
  const TFixture& F = Fixture();
  unsigned char Sig[512];
  for (auto _ : state) {
    EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
    // EVP_DigestSign reads Len as the room in Sig and overwrites it with the signature's size, so
    // it is set anew for each signature. A 2048-bit key gives 256 bytes, which fit into the 512.
    size_t Len = sizeof Sig;
    EVP_DigestSignInit(Ctx, nullptr, EVP_sha256(), nullptr, F.Key);
    EVP_DigestSign(Ctx, Sig, &Len, reinterpret_cast<const unsigned char*>(F.Canonical.data()), F.Canonical.size());
    EVP_MD_CTX_free(Ctx);
    benchmark::DoNotOptimize(Sig);
  }
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Dkimpy_Sign(benchmark::State& state) {
  const TFixture& F = Fixture();
  // The script takes the message file, the key file and the number of signatures as arguments. It
  // starts its clock after the import and the reads, so the interpreter's start is not counted.
  const std::string Cmd = "/usr/bin/python3 -c 'import sys, time, dkim\n"
                          "m = open(sys.argv[1], \"rb\").read(); k = open(sys.argv[2], \"rb\").read()\n"
                          "n = int(sys.argv[3]); t = time.perf_counter()\n"
                          "for i in range(n): dkim.sign(m, b\"sel\", b\"example.com\", k, canonicalize=(b\"relaxed\", b\"relaxed\"))\n"
                          "print(time.perf_counter() - t)' '" +
                          F.MessageFile + "' '" + F.Folder + "key.pem' ";
  for (auto _ : state) {
    std::FILE* P = ::popen((Cmd + "20 2>/dev/null").c_str(), "r");
    double Secs = 0;
    // Without Python or the module nothing is printed, as the error text goes to /dev/null; fscanf
    // then finds no number and the benchmark is skipped instead of reporting a false time.
    if (!P || std::fscanf(P, "%lf", &Secs) != 1 || Secs <= 0) {
      if (P) ::pclose(P);
      state.SkipWithError("/usr/bin/python3 with dkimpy is not there");
      break;
    }
    ::pclose(P);
    // One run of the script makes 20 signatures, and an iteration stands for one of them: 0.4 s
    // printed becomes 0.02 s, or 50 signatures per second.
    state.SetIterationTime(Secs / 20);
  }
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_DKIM_SignMessageFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DKIM_SignRSA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_EVP_DigestSign)->Unit(benchmark::kMillisecond);
// Manual time is needed because this process merely waits for Python. Three iterations mean 60
// signatures in all.
BENCHMARK(BM_Dkimpy_Sign)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
