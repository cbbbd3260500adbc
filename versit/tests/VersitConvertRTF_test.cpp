#include <gtest/gtest.h>

#include <string>

#include "Components/Lib/Base64.h"
#include "versit/VersitConvert.h"

using namespace VersitConvertUnit;

namespace {

std::string Bytes(std::initializer_list<int> List) {
  std::string S;
  for (int B : List) S += static_cast<char>(B);
  return S;
}

void PutU32(std::string& S, std::size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) S[At + i] = static_cast<char>((V >> (8 * i)) & 0xFF);
}

/// A compressed buffer of Stream with a right size and CRC.
std::string Packed(const std::string& Stream, uint32_t RawSize, const char* Magic = "LZFu") {
  std::string S(16, '\0');
  PutU32(S, 0, static_cast<uint32_t>(12 + Stream.size()));
  PutU32(S, 4, RawSize);
  S.replace(8, 4, Magic);
  PutU32(S, 12, CompressedRTFCRC(Stream));
  return S + Stream;
}

// The two published examples of the compressed RTF format.
const std::string kSimple = Bytes({0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1,
                                   0xc5, 0xc7, 0xa7, 0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32,
                                   0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62,
                                   0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0});
const std::string kCrossing = Bytes({0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75,
                                     0xe2, 0xd4, 0x4b, 0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a,
                                     0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0});

TEST(VersitConvertRTF, PublishedExamples) {
  EXPECT_EQ(CompressedRTFCRC(std::string_view(kSimple).substr(16)), 0xA7C7C5F1u);
  EXPECT_EQ(CompressedRTFCRC(std::string_view(kCrossing).substr(16)), 0x514BD4E2u);
  EXPECT_EQ(DecompressRTF(kSimple), "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n");
  EXPECT_EQ(DecompressRTF(kCrossing), "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}");
  const std::string Body = GetCompressedRTFBody(Base64::Base64Encode(kSimple));
  EXPECT_EQ(Body.substr(Body.find_first_not_of("\r\n ")), "hello world");
  EXPECT_EQ(GetCompressedRTFBody(""), "");
}

TEST(VersitConvertRTF, RefusedBuffers) {
  std::string WrongSize = kSimple;
  PutU32(WrongSize, 0, static_cast<uint32_t>(kSimple.size() - 5));
  std::string WrongCRC = kSimple;
  WrongCRC[12] ^= 1;
  std::string Damaged = kSimple;
  Damaged[20] ^= 0x40;
  std::string OtherMagic = kSimple;
  OtherMagic[8] = 'X';
  std::string Huge = Packed("\x00" "abc", 0);
  PutU32(Huge, 4, static_cast<uint32_t>(kMaxDecompressedRTFSize + 1));
  for (const std::string& Bad : {WrongSize, WrongCRC, Damaged, OtherMagic, Huge, kSimple.substr(0, 15),
                                 std::string()})
    EXPECT_EQ(DecompressRTF(Bad), "");
}

TEST(VersitConvertRTF, StreamForms) {
  // Stored text: rawSize bytes, as many as there are.
  EXPECT_EQ(DecompressRTF(Packed("hello", 5, "MELA")), "hello");
  EXPECT_EQ(DecompressRTF(Packed("hel", 5, "MELA")), "hel");
  EXPECT_EQ(DecompressRTF(Packed("hello!!", 5, "MELA")), "hello");
  // A first reference to ring position 0 gives the dictionary's first bytes.
  EXPECT_EQ(DecompressRTF(Packed(Bytes({0x01, 0x00, 0x03}), 5)), "{\\rtf");
  // A reference to the write position repeats what it writes (a run);
  // decoding stops inside a reference when the size is reached.
  EXPECT_EQ(DecompressRTF(Packed(Bytes({0x02, 'a', 0x0C, 0xFF}), 10)), std::string(10, 'a'));
  // Ring positions never written read as zero.
  EXPECT_EQ(DecompressRTF(Packed(Bytes({0x01, 0xFF, 0x00}), 2)), std::string(2, '\0'));
  // An announced size far above the stream gives only what the stream holds.
  EXPECT_EQ(DecompressRTF(Packed(Bytes({0x00, 'x', 'y'}), 1000000)), "xy");
  // A reference cut by the end of the stream.
  EXPECT_EQ(DecompressRTF(Packed(Bytes({0x02, 'a', 0x0C}), 10)), "a");
}

}  // namespace
