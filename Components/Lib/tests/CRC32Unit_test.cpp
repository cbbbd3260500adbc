/*
 * Checks the one-shot CRC-32, its running form and the lookup table against zlib, fixed values and
 * the shared codec vectors. The one-shot result is held equal to the running update started from
 * all bits set and inverted at the end.
 */
#include "Components/Lib/CRC32Unit.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "Components/Lib/tests/codec_vectors.h"

using namespace CRC32Unit;

TEST(CRC32Unit, TableIsZlibs) {
  const z_crc_t* z = get_crc_table();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Crc32Table[i], z[i]) << i;
  EXPECT_EQ(Crc32Table[1], 0x77073096u);
}

TEST(CRC32Unit, CheckValues) {
  // With no bytes the start value 0xFFFFFFFF is inverted untouched, which gives 0.
  EXPECT_EQ(CRC32(""), 0u);
  EXPECT_EQ(CRC32("123456789"), 0xCBF43926u);
  EXPECT_EQ(CRC32(std::string(1, '\0')), 0xD202EF8Du);
}

TEST(CRC32Unit, MatchesPythonAndRunsInPieces) {
  const auto vectors = codec_vectors::Load();
  ASSERT_GT(vectors.plain.size(), 80u);
  for (const auto& v : vectors.plain) {
    SCOPED_TRACE("length " + std::to_string(v.data.size()));
    EXPECT_EQ(CRC32(v.data), v.crc);
    // Two halves in turn, from all bits set, then inverted.
    const size_t half = v.data.size() / 2;
    // The half rounds down, so data of length 1 gives an empty first piece, which must leave the
    // value as it is.
    uint32_t c = UpdateCRC32(0xFFFFFFFFu, v.data.data(), int64_t(half));
    c = UpdateCRC32(c, v.data.data() + half, int64_t(v.data.size() - half));
    EXPECT_EQ(~c, v.crc);
    // The byte rule, step by step, without zlib.
    uint32_t t = 0x12345678u;
    for (unsigned char b : v.data) t = Crc32Table[(t ^ b) & 255] ^ (t >> 8);
    EXPECT_EQ(UpdateCRC32(0x12345678u, v.data.data(), int64_t(v.data.size())), t);
  }
}

TEST(CRC32Unit, NoBufferOrNoCountLeavesValue) {
  const char buf[] = "xyz";
  EXPECT_EQ(UpdateCRC32(0xABCDEF01u, nullptr, 3), 0xABCDEF01u);
  EXPECT_EQ(UpdateCRC32(0xABCDEF01u, buf, 0), 0xABCDEF01u);
  EXPECT_EQ(UpdateCRC32(0xABCDEF01u, buf, -1), 0xABCDEF01u);
}
