// Codec benchmark: Base64 encode/decode and CRC-32 in MB/s, beside OpenSSL's
// EVP_EncodeBlock/EVP_DecodeBlock and zlib's crc32 in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/CRC32Unit.h"

namespace {

// Compares the program's own Base64 and checksum routines with the library equivalents on one
// shared block of random bytes. Data() and Encoded() build their strings on first use and keep
// them, so each pair of benchmarks reads the same input. All rates are based on the unencoded
// size, for decoding as well.
constexpr size_t kSize = 1 << 20;

const std::string& Data() {
  static const std::string d = [] {
    std::mt19937 rng(7);
    std::string s(kSize, '\0');
    // Keeps the low 8 bits of each number, so every byte value can occur.
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return d;
}

const std::string& Encoded() {
  static const std::string e = Base64::Base64Encode(Data());
  return e;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_Base64Encode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Base64::Base64Encode(Data()));
  SetBytes(state);
}

void BM_OpenSSL_EncodeBlock(benchmark::State& state) {
  // Exactly enough: 1048576 bytes encode to 1398104 characters plus a terminating zero, and the
  // integer expression gives 1398101 + 4 = 1398105.
  std::vector<unsigned char> out(kSize * 4 / 3 + 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(Data().data()),
                                             static_cast<int>(kSize)));
    // Makes the compiler treat the buffer as read, so the writes into it cannot be dropped.
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

void BM_Base64Decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Base64::Base64Decode(Encoded()));
  SetBytes(state);
}

void BM_OpenSSL_DecodeBlock(benchmark::State& state) {
  // Larger than needed, as four characters decode to three bytes. The block decoder also writes
  // zero bytes for padding, so its output can be slightly longer than the original data.
  std::vector<unsigned char> out(Encoded().size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(Encoded().data()),
                                             static_cast<int>(Encoded().size())));
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

void BM_CRC32(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CRC32Unit::CRC32(Data()));
  SetBytes(state);
}

// Each pass starts again from the initial value 0 and covers the whole block in one call.
void BM_zlib_crc32(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32(0L, reinterpret_cast<const Bytef*>(Data().data()), static_cast<uInt>(kSize)));
  SetBytes(state);
}

}  // namespace

BENCHMARK(BM_Base64Encode);
BENCHMARK(BM_OpenSSL_EncodeBlock);
BENCHMARK(BM_Base64Decode);
BENCHMARK(BM_OpenSSL_DecodeBlock);
BENCHMARK(BM_CRC32);
BENCHMARK(BM_zlib_crc32);
BENCHMARK_MAIN();
