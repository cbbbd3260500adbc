// The RSA PEM loader on a 2048-bit key made by the openssl tool, in the
// traditional and the PKCS #8 form, checked number by number against the
// tool's own listing; damaged, encrypted and bare texts; the PEM block and
// DER item readers.

#include "core/RSAUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "Components/Lib/Base64.h"
#include "testsupport/TLSTestPeer.h"

using namespace RSAUnit;

namespace {

// Binary mode keeps line breaks as they are in the file. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

/// The numbers of `openssl rsa -text` ("modulus", "prime1", ...), each as
/// the bytes the tool lists.
std::map<std::string, std::vector<uint8_t>> ToolListing(const std::string& Listing) {
  std::map<std::string, std::vector<uint8_t>> Result;
  std::istringstream In(Listing);
  std::string Line, Current;
  while (std::getline(In, Line)) {
    // A line that does not start with a space is a heading. If it ends in a colon, the indented
    // lines after it are that number's bytes; any other heading, such as one with its value on the
    // same line, clears Current so that nothing is collected under it.
    if (!Line.empty() && Line[0] != ' ') {
      Current = Line.back() == ':' ? Line.substr(0, Line.size() - 1) : "";
      continue;
    }
    if (Current.empty()) continue;
    // Picks out pairs of hex digits and steps over the colons and spaces between them: "00:c3:"
    // gives 0x00 and 0xC3. The extra step after a pair keeps its second digit from starting
    // another one. A leading 00 is kept, as the comparisons need it.
    for (size_t i = 0; i + 1 < Line.size(); ++i)
      if (std::isxdigit(static_cast<unsigned char>(Line[i])) &&
          std::isxdigit(static_cast<unsigned char>(Line[i + 1]))) {
        Result[Current].push_back(static_cast<uint8_t>(std::stoi(Line.substr(i, 2), nullptr, 16)));
        ++i;
      }
  }
  return Result;
}

// The certificates and the files derived from them are made once and shared by the tests of the
// suite, which only read them. SetUp decides for each test whether that preparation can be used.
class RSAKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves Certs null and Made false when the tool is absent; SetUp then skips before it looks
    // at either.
    if (!testsupport::HaveOpenSSLTool()) return;
    Certs = new testsupport::TTestCerts;
    if (!Certs->Ok()) return;
    const std::string Q = " >/dev/null 2>&1";
    const std::string K = Certs->File("server-rsa.key");
    // Three commands joined by &&, so Made is true only if all succeed: the listing of the
    // numbers, an encrypted copy in the traditional form and an encrypted copy in PKCS #8 form.
    Made = std::system(("openssl rsa -in " + K + " -noout -text > " + Certs->Scratch("listing.txt") +
                        " 2>/dev/null && openssl rsa -in " + K +
                        " -traditional -aes128 -passout pass:secret -out " +
                        Certs->Scratch("enc-trad.key") + Q + " && openssl pkcs8 -topk8 -in " + K +
                        " -passout pass:secret -out " + Certs->Scratch("enc-p8.key") + Q)
                           .c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete Certs;
    Certs = nullptr;
  }
  void SetUp() override {
    // The tool is asked for first, so its absence skips the test, while a tool that is present but
    // failed to make the files fails it.
    if (!testsupport::HaveOpenSSLTool()) GTEST_SKIP() << "the openssl tool is not installed";
    ASSERT_TRUE(Certs && Certs->Ok() && Made);
  }
  static testsupport::TTestCerts* Certs;
  static bool Made;
};
testsupport::TTestCerts* RSAKeyTest::Certs = nullptr;
bool RSAKeyTest::Made = false;

}  // namespace

TEST_F(RSAKeyTest, TraditionalAndPKCS8FormsGiveTheToolsNumbers) {
  auto Listing = ToolListing(ReadAll(Certs->Scratch("listing.txt")));
  // A 2048-bit modulus has 256 bytes with the top bit set, so DER puts a 00 in front to keep it
  // positive: 257.
  ASSERT_EQ(Listing["modulus"].size(), 257u);
  const std::string Traditional = ReadAll(Certs->File("server-rsa.key"));
  const std::string PKCS8 = ReadAll(Certs->File("server.key"));
  ASSERT_NE(Traditional.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(PKCS8.find("BEGIN PRIVATE KEY"), std::string::npos);
  std::string WindowsBreaks;
  // Turns each line feed into carriage return and line feed, to show that the loader accepts both
  // kinds of line break.
  for (char C : PKCS8) WindowsBreaks += C == '\n' ? std::string("\r\n") : std::string(1, C);

  struct TCase {
    const char* Name;
    std::string Text;
    // True if Text is the key itself, false if it is the path of a file.
    bool Str;
  } Cases[] = {{"traditional file", Certs->File("server-rsa.key"), false},
               {"PKCS #8 file", Certs->File("server.key"), false},
               {"traditional text", Traditional, true},
               {"PKCS #8 text, Windows line breaks", WindowsBreaks, true}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TRSAKey Key;
    ASSERT_TRUE(RSALoadPrivateKey(C.Text, Key, C.Str, false));
    EXPECT_EQ(Key.Bits, 2048);
    // The loaded bytes keep the leading 00, as the tool lists it, though Bits above counts 2048
    // without it.
    EXPECT_EQ(Key.n.Bytes, Listing["modulus"]);
    // The public exponent is 65537, 0x010001. It is written out here because the tool prints it on
    // its heading line, which ToolListing does not collect.
    EXPECT_EQ(Key.e.Bytes, (std::vector<uint8_t>{0x01, 0x00, 0x01}));
    EXPECT_EQ(Key.d.Bytes, Listing["privateExponent"]);
    EXPECT_EQ(Key.p.Bytes, Listing["prime1"]);
    EXPECT_EQ(Key.q.Bytes, Listing["prime2"]);
    EXPECT_EQ(Key.dp.Bytes, Listing["exponent1"]);
    EXPECT_EQ(Key.dq.Bytes, Listing["exponent2"]);
    EXPECT_EQ(Key.qp.Bytes, Listing["coefficient"]);
    // Freeing empties the numbers and sets Bits back to 0, so a freed key looks like one that was
    // never loaded.
    EXPECT_TRUE(RSAFreeKey(Key));
    EXPECT_TRUE(Key.n.Empty() && Key.qp.Empty());
    EXPECT_EQ(Key.Bits, 0);
  }
}

TEST_F(RSAKeyTest, BareBodyMissingDamagedAndEncryptedTexts) {
  const std::string Traditional = ReadAll(Certs->File("server-rsa.key"));
  std::string Body;
  ASSERT_TRUE(GetPEMBlock(Traditional, "BEGIN RSA PRIVATE KEY", "END RSA PRIVATE KEY", Body));
  const size_t EndLine = Traditional.find("-----END");
  // Both marker lines are whole, but the second half of what stood before the end line is gone, so
  // the block is found and the fault lies in its contents.
  const std::string Truncated = Traditional.substr(0, EndLine / 2) + "\n" + Traditional.substr(EndLine);
  const std::string NoEndLine = Traditional.substr(0, EndLine);

  struct TCase {
    const char* Name;
    std::string Text;
    bool Str;
    // Lets a text without marker lines count as the Base64 body itself. The first two cases differ
    // in this flag alone.
    bool IgnoreMissingPEM;
    bool Loaded;
  } Cases[] = {
      {"bare body, markers optional", Body, true, true, true},
      {"bare body, markers required", Body, true, false, false},
      {"missing file", Certs->Scratch("no-such.key"), false, false, false},
      {"empty text", "", true, true, false},
      {"block cut short", Truncated, true, false, false},
      {"no end line", NoEndLine, true, false, false},
      {"encrypted traditional key", Certs->Scratch("enc-trad.key"), false, true, false},
      {"encrypted PKCS #8 key", Certs->Scratch("enc-p8.key"), false, true, false},
      {"certificate, not a key", Certs->File("server.pem"), false, true, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TRSAKey Key;
    // A value no key here has, so a successful load must be seen to overwrite it.
    Key.Bits = 99;
    EXPECT_EQ(RSALoadPrivateKey(C.Text, Key, C.Str, C.IgnoreMissingPEM), C.Loaded);
    if (C.Loaded) {
      EXPECT_EQ(Key.Bits, 2048);
    } else {
      // After a refusal the key must not hold a modulus or private exponent, also where a block
      // was found and reading it failed later.
      EXPECT_TRUE(Key.n.Empty() && Key.d.Empty());
    }
  }
}

TEST(RSAUnit, GetPEMBlockFindsTheBodyBetweenTheLines) {
  // The first block has its opening words in lower case and spaces around its body. It must still
  // be found: letter case is ignored, and blanks are trimmed at both ends, but the line break
  // inside the body stays.
  const std::string PEM =
      "junk\n-----begin thing-----\r\n  QUJD\r\nREVG \r\n-----END THING-----\n"
      "-----BEGIN THING-----\nR0hJ\n-----END THING-----\n";
  std::string R;
  EXPECT_TRUE(GetPEMBlock(PEM, "BEGIN THING", "END THING", R));
  EXPECT_EQ(R, "QUJD\r\nREVG");
  // The start position 12 lies just past the first letter of the first "begin", which is the
  // eleventh character, so the search goes on to the second block.
  EXPECT_TRUE(GetPEMBlock(PEM, "BEGIN THING", "END THING", R, 12));
  EXPECT_EQ(R, "R0hJ");
  EXPECT_FALSE(GetPEMBlock(PEM, "BEGIN OTHER", "END OTHER", R));
  // A failed search clears R, which still held "R0hJ" from the call before.
  EXPECT_EQ(R, "");
  // An opening line without its closing line is not a block, even with a body after it.
  EXPECT_FALSE(GetPEMBlock("-----BEGIN THING-----\nQUJD\n", "BEGIN THING", "END THING", R));
  EXPECT_EQ(R, "");
  EXPECT_FALSE(GetPEMBlock("-----BEGIN THING-----", "BEGIN THING", "END THING", R));
}

TEST(RSAUnit, ASNItemBufferReadsWholeItemsOnly) {
  struct TCase {
    std::string Der;
    bool Read;
    uint8_t Type;
    size_t ContentSize;
    int Next;
  } Cases[] = {
      {std::string("\x02\x01\x05", 3), true, 0x02, 1, 4},
      {std::string("\x04\x00", 2), true, 0x04, 0, 3},
      {std::string("\x30\x81\x02\xAA\xBB", 5), true, 0x30, 2, 6},
      {std::string("\x02\x82\x01\x00", 4) + std::string(256, 'x'), true, 0x02, 256, 261},
      {std::string("\x02\x05\x01", 3), false, 0, 0, 1},           // length beyond the end
      {std::string("\x30\x80\x00\x00", 4), false, 0, 0, 1},       // indefinite length
      {std::string("\x02\x85\x00\x00\x00\x00\x01\x00", 8), false, 0, 0, 1},  // 5 length bytes
      {std::string("\x02\x84\xFF\xFF\xFF\xFF", 6), false, 0, 0, 1},
      {std::string("\x1F\x81\x01\x00", 4), false, 0, 0, 1},       // multi-byte tag
      {std::string("\x02", 1), false, 0, 0, 1},
      {"", false, 0, 0, 1},
  };
  for (const TCase& C : Cases) {
    // The input is binary, so the trace shows it as Base64.
    SCOPED_TRACE(Base64::Base64Encode(C.Der));
    int I = 1;
    uint8_t Type = 0;
    // Starts non-empty so that a refusal must clear it: the refused cases expect a size of 0.
    std::string Content = "old";
    EXPECT_EQ(ASNItemBuffer(I, C.Der, Type, Content), C.Read);
    EXPECT_EQ(Content.size(), C.ContentSize);
    EXPECT_EQ(I, C.Next);
    if (C.Read) {
      EXPECT_EQ(Type, C.Type);
    }
  }
  // Items one after the other; a position before the start reads nothing.
  const std::string Two("\x02\x01\x07\x02\x02\x01\x00", 7);
  int I = 1;
  uint8_t Type = 0;
  std::string Content;
  ASSERT_TRUE(ASNItemBuffer(I, Two, Type, Content));
  ASSERT_TRUE(ASNItemBuffer(I, Two, Type, Content));
  EXPECT_EQ(Content, std::string("\x01\x00", 2));
  EXPECT_FALSE(ASNItemBuffer(I, Two, Type, Content));
  I = 0;
  EXPECT_FALSE(ASNItemBuffer(I, Two, Type, Content));
}
