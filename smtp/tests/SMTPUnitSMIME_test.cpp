// S/MIME encryption of a message file, decrypted again by the openssl tool
// with each recipient's key.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "smtp/SMTPUnitSMIME.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// Encrypts a fixed message through SMIMEUnit for certificates made on the spot and lets the
// openssl command line undo it, so the result is judged by an independent reader. The fixture
// gives each test a fresh folder with key pairs for alice and bob plus the plain message. Tests
// write the encrypted file there, then decrypt it by recipient name and compare bytes. Commands
// run silently through the shell, and one that did not exit normally counts as -1.
int Shell(const std::string& Command) {
  const int Status = std::system((Command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}
// S must not contain a single quote, which would end the quoting early; the paths here are built
// from a fixed template and fixed names.
std::string Quote(const std::string& S) { return "'" + S + "'"; }

// The literal is split after \x9F because the following "e" is a hex digit and would be read as
// part of the escape.
const std::string Body =
    "From: Joe SixPack <joe@example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject: Is dinner ready?\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "Hi.\r\n"
    "\r\n"
    "Gr\xC3\xBC\xC3\x9F" "e, and a line with trailing blanks   \r\n"
    ".a line that begins with a dot\r\n"
    "Joe.\r\n";

class SMIMETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char Tmpl[] = "/tmp/smtp_smime_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    // -nodes leaves the keys without a passphrase, so openssl never stops to ask. A failed
    // assertion here keeps the test body from running.
    for (const char* Who : {"alice", "bob"})
      ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(Who) +
                      "@example.com -keyout " + Quote(Root + Who + ".key") + " -out " + Quote(Root + Who + ".pem")),
                0);
    WriteFileBytes(Root + "msg.tmp", Body);
  }
  void TearDown() override { fs::remove_all(Root); }
  /// The content that openssl decrypts from File with Who's key.
  std::string Decrypt(const std::string& File, const std::string& Who) {
    const std::string Out = Root + "dec-" + Who;
    // Names are reused across the cipher loop; without this, a failed decryption could hand back
    // the bytes of the previous round.
    fs::remove(Out);
    // The exit code is ignored, since a failure shows up as a content mismatch in the caller.
    // -binary keeps openssl from translating line ends.
    Shell("openssl cms -decrypt -in " + Quote(File) + " -recip " + Quote(Root + Who + ".pem") + " -inkey " +
          Quote(Root + Who + ".key") + " -binary -out " + Quote(Out));
    return ReadFileBytes(Out);
  }
  std::string Root;
};

TEST_F(SMIMETest, EitherRecipientDecryptsTheOriginalBytes) {
  for (auto Cipher : {SMIMEUnit::smc3DES, SMIMEUnit::smcAES256}) {
    const std::string Out = Root + "enc.tmp";
    const std::string Outer = "From: joe@example.com\r\nTo: suzie@example.net\r\nSubject: encrypted\r\n";
    ASSERT_TRUE(SMIMEUnit::SMIME_EncryptMessage(Root + "msg.tmp", Out, {Root + "alice.pem", Root + "bob.pem"}, Outer,
                                                Cipher));
    const std::string Text = ReadFileBytes(Out);
    // rfind with position 0 can match only at the start, so this tests for a prefix: the outer
    // headers come first, followed directly by the entity.
    EXPECT_EQ(Text.rfind(Outer + "MIME-Version: 1.0\r\n", 0), 0u);
    EXPECT_NE(Text.find("application/x-pkcs7-mime; smime-type=enveloped-data"), std::string::npos);
    size_t BareLF = 0;
    // Counts line feeds without a carriage return before them: "a\r\nb\n" gives 1. Testing i == 0
    // first avoids reading before the start.
    for (size_t i = 0; i < Text.size(); ++i) BareLF += Text[i] == '\n' && (i == 0 || Text[i - 1] != '\r');
    EXPECT_EQ(BareLF, 0u);
    EXPECT_EQ(Decrypt(Out, "alice"), Body);
    EXPECT_EQ(Decrypt(Out, "bob"), Body);
    EXPECT_EQ(ReadFileBytes(Root + "msg.tmp"), Body);
    // The cipher is the one asked for.
    ASSERT_EQ(Shell("openssl cms -cmsout -print -in " + Quote(Out) + " -out " + Quote(Root + "p7.txt")), 0);
    EXPECT_NE(ReadFileBytes(Root + "p7.txt").find(Cipher == SMIMEUnit::smcAES256 ? "aes-256-cbc" : "des-ede3-cbc"),
              std::string::npos);
  }
}

TEST_F(SMIMETest, UnreadableCertificatesAreSkippedAndNoneMeansNoFile) {
  // The PEM markers are right but the content is not, so this covers a file that can be read yet
  // holds no certificate, unlike missing.pem.
  WriteFileBytes(Root + "junk.pem", "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
  const std::string Out = Root + "enc.tmp";
  ASSERT_TRUE(SMIMEUnit::SMIME_EncryptMessage(Root + "msg.tmp", Out, {Root + "missing.pem", Root + "junk.pem",
                                                                      Root + "bob.pem"}, ""));
  EXPECT_EQ(ReadFileBytes(Out).rfind("MIME-Version: 1.0\r\n", 0), 0u);  // empty Headers: the entity first
  EXPECT_EQ(Decrypt(Out, "bob"), Body);

  const std::string None = Root + "none.tmp";
  EXPECT_FALSE(SMIMEUnit::SMIME_EncryptMessage(Root + "msg.tmp", None, {Root + "missing.pem", Root + "junk.pem"}, ""));
  // Here the certificate is good and the message file is absent. The existence check below covers
  // both failed calls, as they share one target.
  EXPECT_FALSE(SMIMEUnit::SMIME_EncryptMessage(Root + "nomsg.tmp", None, {Root + "bob.pem"}, ""));
  EXPECT_FALSE(fs::exists(None));
  EXPECT_EQ(ReadFileBytes(Root + "msg.tmp"), Body);
  for (auto& E : fs::directory_iterator(Root)) EXPECT_EQ(E.path().string().find(".tmpmvx"), std::string::npos);
}

}  // namespace
}  // namespace smtp_test
