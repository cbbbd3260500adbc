#include "Components/Lib/Base64.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/tests/codec_vectors.h"

namespace fs = std::filesystem;
using namespace Base64;

namespace {

// Python's output cut into lines of 72, each followed by CR LF.
std::string Lines72(const std::string& encoded) {
  std::string out;
  for (size_t i = 0; i < encoded.size(); i += 72) out += encoded.substr(i, 72) + "\r\n";
  return out;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("b64test_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const fs::path& Path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Base64, MatchesPythonOnRandomDataOfManyLengths) {
  const auto vectors = codec_vectors::Load();
  ASSERT_GT(vectors.plain.size(), 80u);
  for (const auto& v : vectors.plain) {
    SCOPED_TRACE("length " + std::to_string(v.data.size()));
    EXPECT_EQ(Base64Encode(v.data), v.base64);
    EXPECT_EQ(Base64Decode(v.base64), v.data);
    EXPECT_EQ(Base64EncodeBlock(v.data), Lines72(v.base64));
    // MIME lines and stray blanks inside do not matter to the decoder.
    std::string spread = Lines72(v.base64);
    for (size_t i = 5; i < spread.size(); i += 11) spread.insert(i, " \t");
    EXPECT_EQ(Base64Decode(spread), v.data);
  }
}

TEST(Base64, EncodingIntoABufferMatchesTheStringEncoder) {
  // Every length from 0 to 300 (the wide blocks, their tails and the
  // padding) of random bytes and of the extreme byte values, and a long
  // random text; the buffer has exactly the room the encoding needs.
  std::mt19937 Rng(67);
  auto Check = [](const std::string& Data) {
    std::string Out((Data.size() + 2) / 3 * 4, '\0');
    EXPECT_EQ(Base64EncodeTo(Data, Out.data()), Out.size()) << Data.size();
    EXPECT_EQ(Out, Base64Encode(Data)) << "length " << Data.size();
  };
  for (size_t Length = 0; Length <= 300; ++Length) {
    for (int Round = 0; Round < 3; ++Round) {
      std::string Data(Length, '\0');
      for (char& C : Data) C = static_cast<char>(Rng());
      Check(Data);
    }
    Check(std::string(Length, '\0'));
    Check(std::string(Length, '\xFF'));
  }
  // Every six-bit value in every place of a block.
  std::string All;
  for (int I = 0; I < 3 * 256; ++I) All += static_cast<char>(I * 7 + I / 256);
  Check(All);
  std::string Long(100000, '\0');
  for (char& C : Long) C = static_cast<char>(Rng());
  Check(Long);
}

TEST(Base64, EncodeShortTexts) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  EXPECT_EQ(Base64EncodeBlock(""), "");
}

TEST(Base64, DecodeSkipsForeignCharactersAndShortTails) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"YWJj", "abc"},
      {"YW\r\nJj", "abc"},
      {" Y W J j \r\n", "abc"},
      {"YWI", "ab"},
      {"YWI=", "ab"},
      {"YQ", "a"},
      {"Y", ""},
      {"YWJjY", "abc"},
      {"=Y=W=J=j=", "abc"},
      {"\x80YW\xffJj\xc3\xa9", "abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.in), c.out) << c.in;
}

TEST(Base64, DecodeOfEveryByteValueTakesOnlyTheAlphabet) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  // 64 alphabet characters in code order: 16 groups of four, 48 bytes.
  std::string alphabetInCodeOrder;
  for (int c = 0; c < 256; ++c)
    if (std::isalnum(c) && c < 128) alphabetInCodeOrder += static_cast<char>(c);
  alphabetInCodeOrder = "+/" + alphabetInCodeOrder;  // '+' (43) and '/' (47) come first
  EXPECT_EQ(Base64Decode(all), Base64Decode(alphabetInCodeOrder));
  EXPECT_EQ(Base64Decode(all).size(), 48u);
  // The uuencode alphabet is "!" to "`": 64 characters as well.
  EXPECT_EQ(Base64Decode(all, true).size(), 48u);
}

namespace {
// The decoder as the format defines it, a character at a time: foreign
// characters skipped, each group of four gives three bytes, a short tail
// what its bits hold.
std::string ReferenceDecode(const std::string& In) {
  std::string Out;
  uint32_t Group = 0;
  int Have = 0;
  for (const unsigned char C : In) {
    const size_t V = TableBase64.substr(0, 64).find(static_cast<char>(C));
    if (V == std::string_view::npos) continue;
    Group = (Group << 6) | static_cast<uint32_t>(V);
    if (++Have == 4) {
      Out += static_cast<char>(Group >> 16);
      Out += static_cast<char>(Group >> 8);
      Out += static_cast<char>(Group);
      Group = 0;
      Have = 0;
    }
  }
  if (Have == 3) {
    Out += static_cast<char>(Group >> 10);
    Out += static_cast<char>(Group >> 2);
  } else if (Have == 2) {
    Out += static_cast<char>(Group >> 4);
  }
  return Out;
}
}  // namespace

TEST(Base64, DecodeOfLongRunsMatchesTheCharacterByCharacterReading) {
  // Long runs of the alphabet are read many characters at a time: any byte
  // in any place of such a run, and runs of every length around the block
  // sizes, read as one character at a time would.
  const std::string Run = Base64Encode(RandomBytes(72, 7));  // 96 characters
  for (int B = 0; B < 256; ++B)
    for (size_t At = 0; At <= Run.size(); ++At) {
      std::string S = Run;
      S.insert(At, 1, static_cast<char>(B));
      ASSERT_EQ(Base64Decode(S), ReferenceDecode(S)) << "byte " << B << " at " << At;
    }
  std::mt19937 Rng(11);
  for (size_t N = 0; N < 300; ++N) {
    std::string S = Base64Encode(RandomBytes(N, static_cast<unsigned>(N)));
    for (size_t I = Rng() % 50; I < S.size(); I += 1 + Rng() % 90) S.insert(I, Rng() % 2 ? "\r\n " : "=");
    ASSERT_EQ(Base64Decode(S), ReferenceDecode(S)) << S;
  }
}

TEST(Base64, UuencodeAlphabet) {
  const auto vectors = codec_vectors::Load();
  ASSERT_FALSE(vectors.uu.empty());
  for (const auto& v : vectors.uu) EXPECT_EQ(Base64Decode(v.body, true), v.data) << v.body;
  // The grave accent is 0 and blanks are skipped.
  EXPECT_EQ(Base64Decode("````", true), std::string(3, '\0'));
  EXPECT_EQ(Base64Decode(" ` ` `\r\n` ", true), std::string(3, '\0'));
  // "!" is 1 in uuencode but foreign to standard Base64; "a" the other way.
  EXPECT_EQ(Base64Decode("!!!!", true), "\x04\x10\x41");
  EXPECT_EQ(Base64Decode("aaaa", true), "");
}

TEST(Base64, PadStringCutsFullLines) {
  struct Case {
    size_t length;
    std::string result;
    size_t restLength;
  } cases[] = {
      {0, "", 0},
      {71, "", 71},
      {72, std::string(72, 'x'), 0},
      {144, std::string(72, 'x') + "\r\n" + std::string(72, 'x'), 0},
      {150, std::string(72, 'x') + "\r\n" + std::string(72, 'x'), 6},
  };
  for (const auto& c : cases) {
    std::string rest = "old", result = "old";
    Base64PadString(std::string(c.length, 'x'), rest, result);
    EXPECT_EQ(result, c.result) << c.length;
    EXPECT_EQ(rest, std::string(c.restLength, 'x')) << c.length;
  }
  // Source may be the Rest variable itself.
  std::string carried(80, 'y'), result;
  Base64PadString(carried, carried, result);
  EXPECT_EQ(result, std::string(72, 'y'));
  EXPECT_EQ(carried, std::string(8, 'y'));
}

// Sizes around a line, a piece of 2,160 bytes and one batch of 22 pieces.
TEST(Base64, EncodeFileToFileAndString) {
  TempDir dir;
  const size_t batch = 22 * 2160;
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(53), size_t(54), size_t(55),
                   size_t(2159), size_t(2160), size_t(2161), size_t(2162), batch - 1, batch,
                   batch + 1, size_t(3 * batch + 1000)}) {
    SCOPED_TRACE("size " + std::to_string(n));
    const std::string data = RandomBytes(n, static_cast<unsigned>(n));
    const std::string in = dir.File("in.bin", data);
    const std::string expected = Base64EncodeBlock(data);

    std::string text = "old";
    EXPECT_TRUE(Base64EncodeFile(nullptr, in, &text, true));
    EXPECT_EQ(text, expected);

    const std::string outPath = (dir.Path() / "out.txt").string();
    std::FILE* out = std::fopen(outPath.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs("head\r\n", out);  // text already pending in F comes first
    EXPECT_TRUE(Base64EncodeFile(out, in, nullptr, true));
    std::fclose(out);
    EXPECT_EQ(ReadAll(outPath), "head\r\n" + expected);
  }
}

TEST(Base64, EncodeFileSmallCases) {
  TempDir dir;
  std::string text = "old";
  EXPECT_TRUE(Base64EncodeFile(nullptr, dir.File("empty", ""), &text, true));
  EXPECT_EQ(text, "");

  EXPECT_TRUE(Base64EncodeFile(nullptr, dir.File("54", std::string(54, 'z')), &text, true));
  ASSERT_EQ(text.size(), 74u);
  EXPECT_EQ(text.substr(72), "\r\n");
  EXPECT_EQ(Base64Decode(text), std::string(54, 'z'));
}

TEST(Base64, EncodeFileNameInSystemCodePageOrUTF8) {
  TempDir dir;
  dir.File("caf\xc3\xa9.bin", "abc");  // "café" on disk (UTF-8)
  const std::string base = dir.Path().string() + "/caf";
  std::string text;
  EXPECT_TRUE(Base64EncodeFile(nullptr, base + "\xc3\xa9.bin", &text, true));
  EXPECT_EQ(text, "YWJj\r\n");
  text.clear();
  EXPECT_TRUE(Base64EncodeFile(nullptr, base + "\xe9.bin", &text, false));  // Windows-1252
  EXPECT_EQ(text, "YWJj\r\n");
}

namespace {
std::string g_logged;
bool CaptureLog(const char* line) {
  g_logged += line;
  return true;
}
}  // namespace

TEST(Base64, EncodeFileFailures) {
  TempDir dir;
  g_logged.clear();
  ErrorLogUnit::LoggingProc = &CaptureLog;

  // A missing file: false, nothing written, nothing logged.
  const std::string outPath = (dir.Path() / "out.txt").string();
  std::FILE* out = std::fopen(outPath.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(Base64EncodeFile(out, (dir.Path() / "missing").string(), nullptr, true));
  std::string text = "old";
  EXPECT_FALSE(Base64EncodeFile(out, std::string("a\0b", 3), &text, true));
  std::fclose(out);
  EXPECT_EQ(ReadAll(outPath), "");
  EXPECT_EQ(text, "old");
  EXPECT_EQ(g_logged, "");

  // A read error (a folder opens but cannot be read): false and logged.
  EXPECT_FALSE(Base64EncodeFile(nullptr, dir.Path().string(), &text, true));
  EXPECT_EQ(g_logged.rfind("Base64 Exception  " + dir.Path().string() + " ", 0), 0u) << g_logged;
  ErrorLogUnit::LoggingProc = nullptr;

  // A full disk: the write fails, in the batch loop or at the end.
  for (size_t n : {size_t(100), size_t(30 * 2160)}) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "/dev/full not available";
    EXPECT_FALSE(Base64EncodeFile(full, dir.File("in.bin", RandomBytes(n, 7)), nullptr, true)) << n;
    std::fclose(full);
  }
}
