// DKIM signing: the canonical forms (RFC 6376's own examples and the body
// edge cases), signatures that dkimpy verifies with the test's public key,
// the RSA result at its full length, the domain settings file, and the
// signing of a delivery record's message for its sender's domain, and a
// signed delivery whose queue hand-off fails keeping the spooled message.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "Components/Lib/Base64.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "smtp/SMTPUnit.h"
#include "smtp/SMTPUnitDKIM.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "smtp/tests/SMTPTestFixture.h"
#include "testsupport/Files.h"
#include "testsupport/PythonReadings.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using namespace DomainKeys;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

/// Runs a shell command; its standard output (and error) into Output.
int Shell(const std::string& Command, std::string* Output = nullptr) {
  std::FILE* P = ::popen((Command + " 2>&1").c_str(), "r");
  if (!P) return -1;
  std::string Out;
  char Buf[4096];
  size_t N;
  while ((N = std::fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
  const int Status = ::pclose(P);
  if (Output) *Output = Out;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string Quote(const std::string& S) { return "'" + S + "'"; }

const std::string Python = "/usr/bin/python3";
std::string Script(const char* Name) { return std::string(TEST_DATA_DIR) + "/" + Name; }

/// The Base64 body of a PEM block, on one line (the form of the settings
/// file).
std::string PEMBody(const std::string& PEM) {
  std::istringstream In(PEM);
  std::string Line, Body;
  while (std::getline(In, Line))
    if (Line.rfind("-----", 0) != 0) Body += rtl::Trim(Line);
  return Body;
}

/// Test keys made once by the openssl tool: a 2048-bit key and its public
/// half as the TXT record text, and the dkimpy key file naming it.
struct TKeys {
  std::string Folder, PrivatePEM, PublicB64, DnsFile;
  static TKeys& Get() {
    static TKeys* K = [] {
      auto* T = new TKeys;
      char Tmpl[] = "/tmp/smtp_dkim_keys_XXXXXX";
      T->Folder = std::string(::mkdtemp(Tmpl)) + "/";
      const std::string Key = T->Folder + "key.pem";
      Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Quote(Key));
      T->PrivatePEM = ReadFileBytes(Key);
      Shell("openssl pkey -in " + Quote(Key) + " -pubout -out " + Quote(T->Folder + "pub.pem"));
      T->PublicB64 = PEMBody(ReadFileBytes(T->Folder + "pub.pem"));
      T->DnsFile = T->Folder + "keys.txt";
      std::atexit([] {
        std::error_code EC;
        fs::remove_all(Get().Folder, EC);
      });
      return T;
    }();
    return *K;
  }
  /// Writes the dkimpy key file: each (selector, domain) with this key.
  void Serve(const std::vector<std::pair<std::string, std::string>>& Names,
             const std::string& Extra = {}) const {
    std::string Text = Extra;
    for (auto& [Sel, Dom] : Names) Text += Sel + "._domainkey." + Dom + ". v=DKIM1; k=rsa; p=" + PublicB64 + "\n";
    WriteFileBytes(DnsFile, Text);
  }
};

/// dkimpy's verdict on each signature of the file, top first.
std::vector<std::string> Verify(const std::string& File) {
  std::string Out;
  Shell(Python + " " + Quote(Script("dkim_verify.py")) + " " + Quote(File) + " " + Quote(TKeys::Get().DnsFile), &Out);
  std::vector<std::string> R;
  std::istringstream In(Out);
  for (std::string L; std::getline(In, L);) R.push_back(L);
  return R;
}

std::vector<std::string> LoggedLines;
bool CollectLine(const char* Line) {
  LoggedLines.emplace_back(Line);
  return true;
}

/// A message as a mail client writes it (CR LF lines), dot-stuffed as the
/// spool keeps it.
const std::string Message =
    "Received: from client.example.net ([192.0.2.7]) by mail.example.com\r\n"
    "\twith ESMTPSA id 4711; Tue, 15 Dec 2026 10:00:00 +0100\r\n"
    "From: Joe SixPack <joe@example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject:   Is dinner ready?  \r\n"
    "Date: Tue, 15 Dec 2026 09:59:58 +0100\r\n"
    "Message-ID: <20261215095958.4711@example.com>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hi.\r\n"
    "\r\n"
    "We lost the game.  Are you hungry yet?\t\r\n"
    "..a line that began with a dot\r\n"
    "\r\n"
    "Joe.\r\n"
    "\r\n"
    "\r\n";

/// Settings file of Domain with the test key: active, selector, d=, method.
void WriteDomainKey(const std::string& Domain, bool Active, const std::string& Selector, const std::string& D,
                    TCanonMethod Method) {
  fs::create_directories(CommandUnit::ConfigPath + Domain);
  DomainKeysUnit::TDomainKey DK;
  DK.Active = Active;
  DK.Selector = Selector;
  DK.Domain = D;
  DK.Method = Method;
  DK.PrivateKey = PEMBody(TKeys::Get().PrivatePEM);
  ASSERT_TRUE(DomainKeysUnit::SaveDomainKey(CommandUnit::ConfigPath + Domain + "/domainkey.dat", DK));
}

/// What swaks sent of a queue file to an aiosmtpd sink, as the sink received it.
std::string ReplayedQueueFile(const std::string& File) {
  std::string Out;
  EXPECT_EQ(Shell(Python + " " + Quote(Script("replay_queue.py")) + " " + Quote(File), &Out), 0) << Out;
  const size_t Tab = Out.rfind('\t');
  if (Tab == std::string::npos) {
    ADD_FAILURE() << Out;
    return {};
  }
  return testsupport::FromHex(rtl::Trim(Out.substr(Tab + 1)));
}

class DKIMTest : public SMTPTest {
 protected:
  void SetUp() override {
    SMTPTest::SetUp();
    LoggedLines.clear();
    ErrorLogUnit::LoggingProc = CollectLine;
    TKeys::Get().Serve({{"sel", "example.com"}, {"sel", "other.org"}, {"two", "example.com"}});
  }
  void TearDown() override {
    ErrorLogUnit::LoggingProc = nullptr;
    SMTPTest::TearDown();
  }
  std::string File(const std::string& Name, const std::string& Text) {
    WriteFileBytes(Root + Name, Text);
    return Root + Name;
  }
  void Settings(const std::string& Domain, bool Active, const std::string& Selector, const std::string& D,
                TCanonMethod Method) {
    WriteDomainKey(Domain, Active, Selector, D, Method);
  }
  std::unique_ptr<SMTPUnit::TSMTPConnection> Record(const std::string& FileName) {
    auto C = SMTPUnit::NewSMTPConnection();
    C->FileName = FileName;
    return C;
  }
  void ExpectNoKeyInLog() {
    const std::string Body = PEMBody(TKeys::Get().PrivatePEM);
    for (const std::string& L : LoggedLines) EXPECT_EQ(L.find(Body.substr(0, 40)), std::string::npos) << L;
  }
};

// ---- Canonical forms -------------------------------------------------------------------

// RFC 6376, 3.4.5: the example message in both forms.
TEST(DKIMCanon, TheRFCExamplesGiveTheRFCsOutput) {
  const std::string Msg = "A: X\r\nB : Y\t\r\n\tZ  \r\n\r\n C \r\nD \t E\r\n\r\n\r\n";
  std::string H, B, Names;
  CanonicalizeText(Msg, cmRelaxed, cmRelaxed, H, B, -1, "A:B", false, &Names);
  EXPECT_EQ(H, "a:X\r\nb:Y Z\r\n\r\n");
  EXPECT_EQ(B, " C\r\nD E\r\n");
  EXPECT_EQ(Names, ":A:B");
  CanonicalizeText(Msg, cmSimple, cmSimple, H, B, -1, "A:B", false, nullptr);
  EXPECT_EQ(H, "A: X\r\nB : Y\t\r\n\tZ  \r\n\r\n");
  EXPECT_EQ(B, " C \r\nD \t E\r\n");
}

TEST(DKIMCanon, BodyEdgeCases) {
  struct {
    TCanonMethod Method;
    const char* Body;
    bool SMTPFormat;
    int32_t Len;
    const char* Canonical;
  } Cases[] = {
      {cmSimple, "", false, -1, "\r\n"},
      {cmRelaxed, "", false, -1, ""},
      {cmSimple, "\r\n\r\n\r\n", false, -1, "\r\n"},
      {cmRelaxed, "\r\n\r\n\r\n", false, -1, ""},
      {cmRelaxed, "  \t \r\n\r\n", false, -1, ""},  // blank lines are empty when relaxed
      {cmNoFws, "\r\n\r\n", false, -1, "\r\n"},
      {cmSimple, "a\r\n\r\n\r\n", false, -1, "a\r\n"},
      {cmSimple, "a\r\n  \r\n", false, -1, "a\r\n  \r\n"},  // not empty when simple
      {cmSimple, "no line end", false, -1, "no line end\r\n"},
      {cmSimple, "..\r\n.x\r\n", true, -1, ".\r\nx\r\n"},  // dot-stuffed lines
      {cmSimple, "..\r\n", false, -1, "..\r\n"},
      {cmSimple, "lf only\nlines\n", false, -1, "lf only\r\nlines\r\n"},
      {cmRelaxed, "a  b\t\tc \r\nd\r\n", false, 5, "a b c"},  // the limit cuts the canonical body
      {cmSimple, "ab\r\n", false, 100, "ab\r\n"},
  };
  for (const auto& C : Cases) {
    std::string H, B;
    CanonicalizeText(std::string("From: a@example.com\r\n\r\n") + C.Body, C.Method, C.Method, H, B, C.Len, "From",
                     C.SMTPFormat, nullptr);
    EXPECT_EQ(B, C.Canonical) << CanonMethodText(C.Method) << " " << testing::PrintToString(std::string(C.Body));
  }
}

TEST(DKIMCanon, HeaderListingsPickOccurrencesFromTheBottom) {
  const std::string Msg = "Received: one\r\nX: a\r\nReceived: two\r\nsubject :  hello   world \r\n\r\nbody\r\n";
  std::string H, B, Names;
  CanonicalizeText(Msg, cmRelaxed, cmRelaxed, H, B, -1, "Received:Received:Received:Missing:Subject", false, &Names);
  EXPECT_EQ(H, "received:two\r\nreceived:one\r\nsubject:hello world\r\n\r\n");
  EXPECT_EQ(Names, ":Received:Received:Received:Subject");
  // The empty item of the default list selects nothing.
  Names.clear();
  CanonicalizeText(Msg, cmSimple, cmSimple, H, B, -1, DefaultSignedHeaders, false, &Names);
  EXPECT_EQ(Names, ":Subject");
  EXPECT_EQ(H, "subject :  hello   world \r\n\r\n");
}

TEST(DKIMCanon, TagListsFollowTheGrammar) {
  std::vector<TDKIMTag> Tags;
  ASSERT_TRUE(ParseDKIMTagList(" v=1; a=rsa-sha256;\r\n\ts = sel ; d=example.com;  b=ab\r\n cd;", Tags));
  ASSERT_EQ(Tags.size(), 5u);
  EXPECT_EQ(Tags[2], TDKIMTag("s", "sel"));
  EXPECT_EQ(Tags[4], TDKIMTag("b", "ab\r\n cd"));
  EXPECT_EQ(GetDKIMTag("a=1; bh=abcs=; s=x", "s"), "x");  // no hit inside another tag's value
  for (const char* Bad : {"", ";", "a=1;;b=2", "a", "1a=x", "a=1; a=2", "a-b=1"})
    EXPECT_FALSE(ParseDKIMTagList(Bad, Tags)) << Bad;
}

// ---- Signing -------------------------------------------------------------------------

TEST_F(DKIMTest, SignaturesVerifyWithDkimpy) {
  const std::string Key = TKeys::Get().PrivatePEM;
  struct {
    TCanonMethod Method;
    TDomainKeys_HashMethod Hash;
    int32_t Len;
  } Cases[] = {{cmRelaxed, dkhmSHA256, -1}, {cmSimple, dkhmSHA256, -1}, {cmRelaxed, dkhmSHA1, -1},
               {cmSimple, dkhmSHA1, -1},    {cmRelaxed, dkhmSHA256, 20}, {cmSimple, dkhmSHA1, 20}};
  int N = 0;
  for (const auto& C : Cases) {
    const std::string In = File("m" + std::to_string(++N) + ".tmp", Message);
    const std::string Out =
        DomainKeys_SignMessage(In, "sel", "example.com", Key, C.Hash, C.Method, C.Len, {}, true, 1);
    ASSERT_EQ(Out, In + ".tmp");
    EXPECT_EQ(ReadFileBytes(In), Message);  // the unsigned file stays as it was
    // What goes out on the wire is the un-stuffed message.
    std::string Wire = ReadFileBytes(Out);
    for (size_t At; (At = Wire.find("\r\n..")) != std::string::npos;) Wire.erase(At + 2, 1);
    const std::string WireFile = File("wire" + std::to_string(N) + ".eml", Wire);
    EXPECT_EQ(Verify(WireFile), std::vector<std::string>{"pass"})
        << CanonMethodText(C.Method) << " " << HashMethodText(C.Hash) << " l=" << C.Len << "\n" << Wire;
    EXPECT_EQ(Wire.find("l=") != std::string::npos, C.Len >= 0);
    EXPECT_EQ(Wire.rfind("DKIM-Signature: a=" + std::string(HashMethodText(C.Hash)) + "; t=", 0), 0u);
  }
}

TEST_F(DKIMTest, NofwsSignsAsRelaxedAndSaysSo) {
  const std::string In = File("m.tmp", Message);
  const std::string Out =
      DomainKeys_SignMessage(In, "sel", "example.com", TKeys::Get().PrivatePEM, dkhmSHA256, cmNoFws, -1, {}, false, 1);
  ASSERT_FALSE(Out.empty());
  EXPECT_NE(ReadFileBytes(Out).find("c=relaxed/relaxed;"), std::string::npos);
  ASSERT_EQ(LoggedLines.size(), 1u);
  EXPECT_NE(LoggedLines[0].find("nofws"), std::string::npos);
}

TEST_F(DKIMTest, NothingIsSignedWithoutAUsableKeyOrAReadableMessage) {
  const std::string In = File("m.tmp", Message);
  struct {
    std::string File, Key, Logged;
  } Cases[] = {
      {In, "", "no private key"},
      {In, "MIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu", "private key cannot be used"},
      {In, PEMBody(TKeys::Get().PublicB64), "private key cannot be used"},  // a public key only
      {Root + "missing.tmp", TKeys::Get().PrivatePEM, "cannot be read"},
  };
  for (const auto& C : Cases) {
    LoggedLines.clear();
    EXPECT_EQ(DomainKeys_SignMessage(C.File, "sel", "example.com", C.Key, dkhmSHA256, cmRelaxed, -1, {}, true, 1), "");
    EXPECT_FALSE(fs::exists(C.File + ".tmp"));
    ASSERT_EQ(LoggedLines.size(), 1u);
    EXPECT_NE(LoggedLines[0].find(C.Logged), std::string::npos) << LoggedLines[0];
  }
  EXPECT_EQ(ReadFileBytes(In), Message);
  ExpectNoKeyInLog();
}

// A result with leading zero octets keeps the modulus length: found by
// signing until one turns up (one in 256), then checked by the openssl tool.
TEST_F(DKIMTest, SignatureKeepsTheModulusLengthAndVerifiesWithOpenSSL) {
  const std::string Key = Root + "k512.pem";
  ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + Quote(Key)), 0);
  ASSERT_EQ(Shell("openssl pkey -in " + Quote(Key) + " -pubout -out " + Quote(Root + "p512.pem")), 0);
  const std::string PEM = ReadFileBytes(Key);
  std::string Data, Raw;
  for (int i = 0; i < 4000; ++i) {
    Data = "data " + std::to_string(i);
    Raw = Base64::Base64Decode(DomainKeys_SignRSA(Data, PEM, dkhmSHA256));
    ASSERT_EQ(Raw.size(), 128u);
    if (Raw[0] == '\0') break;
  }
  ASSERT_EQ(Raw[0], '\0') << "no signature with a leading zero octet in 4000";
  WriteFileBytes(Root + "data", Data);
  WriteFileBytes(Root + "sig", Raw);
  std::string Out;
  EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + Quote(Root + "p512.pem") + " -signature " + Quote(Root + "sig") +
                      " " + Quote(Root + "data"),
                  &Out),
            0)
      << Out;
}

// ---- Domain settings and the signing of outgoing mail ---------------------------------

TEST_F(DKIMTest, SettingsFileIsPrivateAndReadsBack) {
  Settings("example.com", true, "sel", "mail.example.com", cmSimple);
  const std::string Name = CommandUnit::ConfigPath + "example.com/domainkey.dat";
  struct stat St {};
  ASSERT_EQ(::stat(Name.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  DomainKeysUnit::TDomainKey DK;
  ASSERT_TRUE(DomainKeysUnit::LoadDomainKey(Name, DK));
  EXPECT_TRUE(DK.Active);
  EXPECT_EQ(DK.Selector, "sel");
  EXPECT_EQ(DK.Domain, "mail.example.com");
  EXPECT_EQ(DK.Method, cmSimple);
  EXPECT_EQ(DK.PrivateKey, PEMBody(TKeys::Get().PrivatePEM));
  // Fewer than five lines, or no file: not loaded.
  EXPECT_FALSE(DomainKeysUnit::LoadDomainKey(File("four.dat", "1\r\nsel\r\n\r\n0\r\n"), DK));
  EXPECT_TRUE(DK.PrivateKey.empty());
  EXPECT_FALSE(DomainKeysUnit::LoadDomainKey(Root + "none.dat", DK));
}

TEST_F(DKIMTest, OutgoingMessageIsSignedForTheFromDomain) {
  Settings("example.com", true, "sel", "", cmRelaxed);
  Settings("other.org", true, "sel", "", cmRelaxed);
  // The From domain is local: it signs, even with a Sender of another local domain.
  const std::string In = File("out.tmp", "Sender: list@other.org\r\n" + Message);
  auto C = Record(In);
  ASSERT_TRUE(DomainKeysUnit::ProcessDomainKey(*C));
  const std::string Signed(C->FileName.View());
  EXPECT_EQ(Signed, In + ".tmp");
  EXPECT_FALSE(fs::exists(In));
  const std::string Text = ReadFileBytes(Signed);
  EXPECT_NE(Text.find("a=rsa-sha256;"), std::string::npos);
  EXPECT_NE(Text.find("d=example.com;"), std::string::npos);
  std::string Wire = Text;
  for (size_t At; (At = Wire.find("\r\n..")) != std::string::npos;) Wire.erase(At + 2, 1);
  EXPECT_EQ(Verify(File("wire.eml", Wire)), std::vector<std::string>{"pass"});

  // A foreign From: the local Sender's domain signs.
  const std::string In2 = File("out2.tmp", "Sender: list@other.org\r\nFrom: a@foreign.example\r\n\r\nx\r\n");
  auto C2 = Record(In2);
  ASSERT_TRUE(DomainKeysUnit::ProcessDomainKey(*C2));
  EXPECT_NE(ReadFileBytes(std::string(C2->FileName.View())).find("d=other.org;"), std::string::npos);
}

TEST_F(DKIMTest, UnsignedWhenNotLocalNoSettingsOrInactive) {
  Settings("other.org", false, "sel", "", cmRelaxed);
  const struct {
    const char* Name;
    std::string Text;
  } Cases[] = {
      {"foreign.tmp", "From: a@foreign.example\r\n\r\nx\r\n"},
      {"nosettings.tmp", Message},  // example.com has no settings file here
      {"inactive.tmp", "From: a@other.org\r\n\r\nx\r\n"},
      {"nosender.tmp", "Subject: x\r\n\r\nx\r\n"},
  };
  for (const auto& T : Cases) {
    const std::string In = File(T.Name, T.Text);
    auto C = Record(In);
    EXPECT_FALSE(DomainKeysUnit::ProcessDomainKey(*C)) << T.Name;
    EXPECT_EQ(std::string(C->FileName.View()), In);
    EXPECT_EQ(ReadFileBytes(In), T.Text);
    EXPECT_FALSE(fs::exists(In + ".tmp")) << T.Name;
  }
}

TEST_F(DKIMTest, ResigningReplacesOurSignatureAndKeepsAForeignOne) {
  Settings("example.com", true, "sel", "", cmSimple);
  // A foreign signature by dkimpy (another signer) for another domain, on a
  // message without dot-stuffed lines (the spool form is then the wire form).
  std::string Unstuffed = Message;
  const std::string DotLine = "..a line that began with a dot\r\n";
  Unstuffed.erase(Unstuffed.find(DotLine), DotLine.size());
  const std::string Plain = File("plain.eml", Unstuffed);
  TKeys::Get().Serve({{"sel", "example.com"}, {"ext", "foreign.example"}});
  ASSERT_EQ(Shell(Python + " " + Quote(Script("dkim_sign.py")) + " " + Quote(Plain) + " " +
                  Quote(TKeys::Get().Folder + "key.pem") + " ext foreign.example " + Quote(Root + "foreign.tmp")),
            0);
  auto C = Record(Root + "foreign.tmp");
  ASSERT_TRUE(DomainKeysUnit::ProcessDomainKey(*C));
  ASSERT_TRUE(DomainKeysUnit::ProcessDomainKey(*C));  // a second pass, as a retry makes
  const std::string Text = ReadFileBytes(std::string(C->FileName.View()));
  size_t Count = 0;
  for (size_t At = Text.find("DKIM-Signature:"); At != std::string::npos; At = Text.find("DKIM-Signature:", At + 1))
    ++Count;
  EXPECT_EQ(Count, 2u) << Text;
  EXPECT_EQ(Text.rfind("DKIM-Signature: a=rsa-sha256", 0), 0u);
  std::string Wire = Text;
  for (size_t At; (At = Wire.find("\r\n..")) != std::string::npos;) Wire.erase(At + 2, 1);
  EXPECT_EQ(Verify(File("wire.eml", Wire)), (std::vector<std::string>{"pass", "pass"}));
  // Only the last signed file is left.
  EXPECT_FALSE(fs::exists(Root + "foreign.tmp"));
  EXPECT_FALSE(fs::exists(Root + "foreign.tmp.tmp"));
  ExpectNoKeyInLog();
}

TEST_F(DKIMTest, ClusterMemberSignsWithTheMastersSettingsAndName) {
  SetDomains({"example.com", "other.org", "member.example"});
  DomainUnit::DomainClusters = {{0, 2}};
  DomainUnit::DomainClusterRelation = {0, -1, 0};
  Settings("example.com", true, "sel", "", cmRelaxed);
  auto C = Record(File("m.tmp", "From: a@member.example\r\n\r\nx\r\n"));
  const bool Signed = DomainKeysUnit::ProcessDomainKey(*C);
  DomainUnit::DomainClusters.clear();
  DomainUnit::DomainClusterRelation.clear();
  ASSERT_TRUE(Signed);
  EXPECT_NE(ReadFileBytes(std::string(C->FileName.View())).find("d=example.com;"), std::string::npos);
}

// The forwarding step signs the message of the outgoing queue file; swaks
// replays the file into an aiosmtpd sink, and what the sink received
// verifies.
TEST_F(DKIMTest, QueuedMessageIsSignedAndVerifiesAfterTheWire) {
  Settings("example.com", true, "sel", "", cmSimple);
  StructureUnit::MailServer.DomainKeys = 1;
  StructureUnit::MailServer.MaxMTARecipients = 100;
  auto C = Record(File("spool/20261215100000.0001.tmp", Message));
  C->From = "<joe@example.com>";
  C->Size = static_cast<int32_t>(Message.size());
  ASSERT_TRUE(SMTPUnit::HandleForwards(*C, "<suzie@shopping.example.net>;", "", true, true, false));
  std::vector<std::string> Queued;
  for (auto& E : fs::directory_iterator(CommandUnit::OutgoingPath))
    if (E.path().extension() == ".tmp") Queued.push_back(E.path().string());
  ASSERT_EQ(Queued.size(), 1u);
  const std::string Received = ReplayedQueueFile(Queued[0]);
  EXPECT_EQ(Received.rfind("DKIM-Signature: a=rsa-sha256;", 0), 0u) << Received.substr(0, 200);
  EXPECT_EQ(Verify(File("received.eml", Received)), std::vector<std::string>{"pass"});
}

// ---- Signing on the delivery road -------------------------------------------------------

// The spooled message of a local sender (other.org) with an active key, for
// a remote recipient.
class SignedDeliveryTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    TKeys::Get().Serve({{"sel", "other.org"}});
    WriteDomainKey("other.org", true, "sel", "", cmRelaxed);
    StructureUnit::MailServer.DomainKeys = 1;
    StructureUnit::MailServer.MaxMTARecipients = 100;
    StructureUnit::MailServer.TempPath.Assign("temp\\");
    SavedOutgoing = CommandUnit::OutgoingPath;
    CommandUnit::OutgoingPath = Root + "queue/outgoing/";
  }
  void TearDown() override {
    CommandUnit::OutgoingPath = SavedOutgoing;
    DeliveryTest::TearDown();
  }
  std::vector<std::string> Queued() {
    std::vector<std::string> R;
    for (const std::string& F : FilesBelow(CommandUnit::OutgoingPath))
      if (F.ends_with(".tmp")) R.push_back(F);
    return R;
  }
  std::string File(const std::string& Name, const std::string& Text) {
    WriteFileBytes(Root + Name, Text);
    return Root + Name;
  }
  std::string SavedOutgoing;
};

// A hand-off to the outgoing queue that fails after signing leaves the
// message in the spool under its own name, the whole message with our
// signature on top and no signed copy beside it; the retry drops that
// signature, signs again and queues a message that verifies.
TEST_F(SignedDeliveryTest, FailedHandOffKeepsTheSignedMessageUnderItsSpoolName) {
  const std::string Original = ReadFileBytes(DeliveryData("message.eml"));
  auto C = Spooled("<someone@remote.test>;", 1);
  const std::string SpoolFile = C->FileName.Str();
  CommandUnit::OutgoingPath = "/proc/self/outgoing/";  // no file can be made there, not even by root
  EXPECT_FALSE(SMTPUnit::FinishAll(*C, true, false, {}, true, true, false));
  EXPECT_EQ(C->FileName.Str(), SpoolFile);
  const std::string Kept = ReadFileBytes(SpoolFile);
  EXPECT_EQ(Kept.rfind("DKIM-Signature: a=rsa-sha256;", 0), 0u) << Kept.substr(0, 200);
  EXPECT_TRUE(Kept.ends_with(Original));
  EXPECT_EQ(Kept.substr(Kept.find("\r\n\r\n")), Original.substr(Original.find("\r\n\r\n")));
  EXPECT_EQ(FilesBelow(Spool), std::vector<std::string>{SpoolFile});
  EXPECT_TRUE(FilesBelow(Root + "temp/").empty());

  CommandUnit::OutgoingPath = Root + "queue/outgoing/";
  ASSERT_TRUE(SMTPUnit::FinishAll(*C, true, false, {}, true, true, false));
  EXPECT_TRUE(FilesBelow(Spool).empty());
  const auto Files = Queued();
  ASSERT_EQ(Files.size(), 1u);
  const std::string Received = ReplayedQueueFile(Files[0]);
  EXPECT_EQ(Received.find("DKIM-Signature:", 1), std::string::npos) << "the earlier signature stayed";
  EXPECT_EQ(Verify(File("received.eml", Received)), std::vector<std::string>{"pass"});
}

// The success path: one queue file, signed, verifying; nothing left in the
// spool or the temporary folder.
TEST_F(SignedDeliveryTest, DeliveredMessageIsQueuedSignedAndLeavesTheSpool) {
  auto C = Spooled("<someone@remote.test>;", 1);
  ASSERT_TRUE(SMTPUnit::FinishAll(*C, true, false, {}, true, true, false));
  EXPECT_TRUE(FilesBelow(Spool).empty());
  EXPECT_TRUE(FilesBelow(Root + "temp/").empty());
  const auto Files = Queued();
  ASSERT_EQ(Files.size(), 1u);
  const std::string Received = ReplayedQueueFile(Files[0]);
  EXPECT_EQ(Received.rfind("DKIM-Signature: a=rsa-sha256;", 0), 0u) << Received.substr(0, 200);
  EXPECT_EQ(Verify(File("received.eml", Received)), std::vector<std::string>{"pass"});
}

}  // namespace
}  // namespace smtp_test
