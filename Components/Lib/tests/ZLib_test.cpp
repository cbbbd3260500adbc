/*
 * Checks a streaming compressor and decompressor against plain zlib: what one side writes, the
 * other has to read back unchanged. Helpers make repeatable input, cut it into pieces of varying
 * length and collect the output. Results gather in a buffer inside each object until Take copies
 * and clears it, so tests join the parts themselves. Checksums are compared with zlib's crc32 over
 * the uncompressed data.
 */
#include "Components/Lib/ZLibStreamUnit.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>

#include "platform/rtl/SysUtils.h"

using namespace ZLibStreamUnit;

namespace {

// Repeats a few words, so the result compresses well. The fixed seed makes each run the same, and
// a shorter text is the beginning of a longer one.
std::string Text(size_t n) {
  std::string s;
  std::mt19937 rng(5);
  const char* words[] = {"mail ", "server ", "queue ", "folder ", "\r\n", "account "};
  while (s.size() < n) s += words[rng() % 6];
  s.resize(n);
  return s;
}

// Random bytes hardly compress, so the output is about as large as the input and the buffers have
// to grow with it.
std::string Noise(size_t n) {
  std::mt19937 rng(9);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

uint32_t ZlibCRC(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

// Standard zlib inflate of a whole zlib stream (windowBits 15) or raw
// deflate data (-15). Empty on any error.
std::string Inflate(const std::string& in, int windowBits = 15, int flush = Z_FINISH) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  std::string out;
  char buf[4096];
  int r;
  // All input is given at once, so a full output buffer is the sign that more may be waiting. A
  // buffer that is only partly filled ends the loop.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    r = inflate(&zs, flush);
    out.append(buf, sizeof buf - zs.avail_out);
  } while ((r == Z_OK || r == Z_BUF_ERROR) && zs.avail_out == 0);
  inflateEnd(&zs);
  // With Z_FINISH a stream without its proper end counts as an error. Z_SYNC_FLUSH skips this
  // check, so a stream that is still open can be read too.
  if (flush == Z_FINISH && r != Z_STREAM_END) return {};
  return out;
}

// Standard zlib deflate: zlib format (15) or raw (-15).
std::string Deflate(const std::string& in, int windowBits = 15) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest possible size, so a single call with Z_FINISH can complete the
  // stream.
  std::string out(deflateBound(&zs, uLong(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The pointer refers to the object's own buffer, so the bytes are copied before ClearBuffer.
std::string Take(TZStreamCompressor& c) {
  std::string s(reinterpret_cast<const char*>(c.CompressedData()), size_t(c.CompressedDataSize()));
  c.ClearBuffer();
  return s;
}

std::string Take(TZStreamDecompressor& d) {
  std::string s(reinterpret_cast<const char*>(d.DecompressedData()),
                size_t(d.DecompressedDataSize()));
  d.ClearBuffer();
  return s;
}

// Feeds data to step in pieces of 1 to maxPiece bytes.
template <class Step>
void InPieces(const std::string& data, size_t maxPiece, Step step) {
  // Seeded with the data size, so a failing split can be repeated.
  std::mt19937 rng(static_cast<unsigned>(data.size()));
  for (size_t pos = 0; pos < data.size();) {
    // A maxPiece of 7 gives 1 to 7 bytes, and the last piece is cut to what is left. Empty data
    // never calls step.
    const size_t n = std::min(data.size() - pos, 1 + rng() % maxPiece);
    step(data.data() + pos, int32_t(n));
    pos += n;
  }
}

}  // namespace

TEST(ZLibStream, CompressInPiecesInflatesWithZlibAndKeepsCRC) {
  struct Case {
    std::string name, data;
    size_t maxPiece;
    TZCompressionLevel level;
  } cases[] = {
      {"text, tiny pieces", Text(20000), 7, zcDefault},
      {"text, stored", Text(5000), 300, zcNone},
      {"noise, large pieces", Noise(300000), 70000, zcMax},
      {"noise, level 1", Noise(4000), 13, zcLevel1},
      {"one byte", "x", 1, zcFastest},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TZStreamCompressor comp(c.level);
    comp.SetCalculateCRC(true);
    std::string out;
    InPieces(c.data, c.maxPiece, [&](const char* p, int32_t n) {
      // ASSERT_TRUE inside a lambda leaves only the lambda, so after a failure the test still goes
      // on with the next piece.
      ASSERT_TRUE(comp.Compress(p, n, false));
      out += Take(comp);
    });
    EXPECT_EQ(comp.GetCRC(), ZlibCRC(c.data));
    EXPECT_TRUE(comp.Flush());
    out += Take(comp);
    EXPECT_EQ(Inflate(out), c.data);
    // The first Flush ended the stream. From then on, further flushes and input are refused.
    EXPECT_FALSE(comp.Flush());
    EXPECT_FALSE(comp.Compress("more", 4, false));
    EXPECT_EQ(comp.GetCRC(), ZlibCRC(c.data));  // refused input is not counted
  }
}

TEST(ZLibStream, CompressOneCallWithFlushAndBufferReuse) {
  const std::string data = Noise(10000);
  TZStreamCompressor comp(zcDefault);
  EXPECT_TRUE(comp.Compress(data.data(), int32_t(data.size()), true));
  EXPECT_GE(comp.CompressedBufferSize(), comp.CompressedDataSize());
  // The buffer grows in whole steps of 1024 bytes, so it may be larger than the data in it.
  EXPECT_EQ(comp.CompressedBufferSize() % 1024, 0);
  const int32_t bufferSize = comp.CompressedBufferSize();
  EXPECT_EQ(Inflate(Take(comp)), data);
  EXPECT_EQ(comp.CompressedBufferSize(), bufferSize);  // memory kept after ClearBuffer
}

TEST(ZLibStream, CompressRefusesEmptyOrNegativeInput) {
  TZStreamCompressor comp(zcDefault);
  EXPECT_FALSE(comp.Compress(nullptr, 0, false));
  EXPECT_FALSE(comp.Compress("abc", 0, false));
  EXPECT_FALSE(comp.Compress("abc", -1, false));
  EXPECT_FALSE(comp.Compress("abc", -1, true));
  // The refused calls, even the one that asked for a flush, must not have ended or damaged the
  // stream.
  EXPECT_TRUE(comp.Compress("abc", 3, false));
  EXPECT_TRUE(comp.Flush());
  EXPECT_EQ(Inflate(Take(comp)), "abc");
}

TEST(ZLibStream, SyncFlushMakesOutputSoFarComplete) {
  const std::string first = Text(3000), second = Text(1777);
  TZStreamCompressor comp(zcDefault);
  std::string out;
  InPieces(first, 50, [&](const char* p, int32_t n) { ASSERT_TRUE(comp.Compress(p, n, false)); });
  EXPECT_TRUE(comp.SyncFlush());
  out = Take(comp);
  // The stream has no end yet, so it is read with Z_SYNC_FLUSH. With Z_FINISH the helper would
  // return nothing.
  EXPECT_EQ(Inflate(out, 15, Z_SYNC_FLUSH), first);
  EXPECT_TRUE(comp.SyncFlush());  // nothing pending: still fine
  ASSERT_TRUE(comp.Compress(second.data(), int32_t(second.size()), false));
  EXPECT_TRUE(comp.Flush());
  out += Take(comp);
  EXPECT_EQ(Inflate(out), first + second);
  EXPECT_FALSE(comp.SyncFlush());
}

TEST(ZLibStream, DecompressInPiecesKeepsCRC) {
  const std::string data = Text(50000) + Noise(20000);
  const std::string z = Deflate(data);
  // In the second round nothing is taken until the end, which shows that each call appends to the
  // buffer and does not overwrite it.
  for (bool clearEachTime : {true, false}) {
    SCOPED_TRACE(clearEachTime ? "cleared after each call" : "never cleared");
    TZStreamDecompressor dec(true);
    std::string out;
    InPieces(z, 9, [&](const char* p, int32_t n) {
      ASSERT_TRUE(dec.Decompress(p, n, false));
      if (clearEachTime) out += Take(dec);
    });
    EXPECT_TRUE(dec.Flush());
    out += Take(dec);
    EXPECT_EQ(out, data);
    EXPECT_EQ(dec.GetCRC(), ZlibCRC(data));
  }
}

TEST(ZLibStream, DecompressPrefixInflatesRawDeflate) {
  const std::string data = Text(40000);
  const std::string raw = Deflate(data, -15);
  TZStreamDecompressor dec(true);
  // Raw deflate data has no zlib header, so the decompressor has to be prepared before the first
  // byte arrives.
  EXPECT_TRUE(dec.DecompressPrefix());
  std::string out;
  InPieces(raw, 100, [&](const char* p, int32_t n) {
    ASSERT_TRUE(dec.Decompress(p, n, false));
    out += Take(dec);
  });
  EXPECT_EQ(out, data);
  EXPECT_EQ(dec.GetCRC(), ZlibCRC(data));
  // Raw data has no checksum at its end either. The sync flush must succeed and add no output, as
  // everything was delivered already.
  EXPECT_TRUE(dec.SyncFlush());
  EXPECT_EQ(dec.DecompressedDataSize(), 0);
}

TEST(ZLibStream, DecompressReportsCorruptData) {
  std::string z = Deflate(Text(5000));
  z[z.size() / 2] ^= 0x55;
  z[z.size() / 2 + 1] ^= 0xAA;
  TZStreamDecompressor dec(false);
  bool ok = true;
  // Once a piece has failed, the short circuit keeps later pieces from being passed on, so the
  // first error decides.
  InPieces(z, 16, [&](const char* p, int32_t n) { ok = ok && dec.Decompress(p, n, false); });
  if (ok) ok = dec.Flush();  // a flipped bit may only show in the Adler-32 check
  EXPECT_FALSE(ok);

  TZStreamDecompressor notZlib(false);
  // The first two bytes do not form a valid zlib header, so the error shows at once.
  EXPECT_FALSE(notZlib.Decompress("garbage!", 8, false));
  EXPECT_FALSE(notZlib.Decompress(nullptr, 0, false));
  EXPECT_FALSE(notZlib.Decompress("x", -5, false));
}

TEST(ZLibStream, CRCWithoutCalculationRaises) {
  TZStreamCompressor comp(zcDefault);
  comp.Compress("abc", 3, false);
  try {
    (void)comp.GetCRC();
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "CRC is not calculated!");
  }
  TZStreamDecompressor dec(false);
  EXPECT_THROW((void)dec.CRC(), rtl::Exception);
  TZStreamDecompressor withCRC(true);
  EXPECT_EQ(withCRC.GetCRC(), 0u);  // nothing seen yet
}
