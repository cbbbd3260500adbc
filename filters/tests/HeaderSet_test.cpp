// Header-set commands on real messages: the head of a composed message
// written by a script, and the commands of a generated message applied to
// its own header block. Python's email parser reads back what was written.
// Hostile values (line breaks, quotes, "%%exec" in a subject) reach a header
// or a program argument only as data.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "accounts/tests/AccountTestFixture.h"
#include "filters/SystemVariableUnitHeaderSet.h"
#include "platform/rtl/FileSystem.h"
#include "smtp/SMTPUnitRecord.h"

namespace filters_test {
namespace {

using SMTPUnit::TSMTPConnection;
using namespace SystemVariableUnit;

std::string DataFile(const std::string& Name) { return std::string(TEST_DATA_DIR) + "/" + Name; }

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

void WriteAll(const std::string& Path, const std::string& Text) { std::ofstream(Path, std::ios::binary) << Text; }

/// What a program prints (standard output), read whole.
std::string Run(const std::string& Command) {
  std::string Out;
  if (FILE* P = ::popen(Command.c_str(), "r")) {
    char Buf[4096];
    for (std::size_t N; (N = std::fread(Buf, 1, sizeof Buf, P)) > 0;) Out.append(Buf, N);
    ::pclose(P);
  }
  return Out;
}

/// The message's headers as Python's email parser reads them, "name: value"
/// one a line.
std::vector<std::string> PythonHeaders(const std::string& Path) {
  const std::string Out = Run("python3 '" + DataFile("readheaders.py") + "' '" + Path + "'");
  std::vector<std::string> Lines;
  for (std::size_t Pos = 0; Pos < Out.size();) {
    const std::size_t LF = Out.find('\n', Pos);
    Lines.push_back(Out.substr(Pos, LF - Pos));
    Pos = LF == std::string::npos ? Out.size() : LF + 1;
  }
  return Lines;
}

std::vector<std::string> Named(const std::vector<std::string>& Headers, const std::string& Name) {
  std::vector<std::string> R;
  for (const auto& H : Headers)
    if (H.size() > Name.size() && H.compare(0, Name.size() + 2, Name + ": ") == 0) R.push_back(H.substr(Name.size() + 2));
  return R;
}

class HeaderSet : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    Incoming = Root + "incoming.eml";
    WriteAll(Incoming,
             "From: Sender Name <sender@example.org>\r\n"
             "To: jane@example.com\r\n"
             "Subject: =?UTF-8?Q?Quarterly_r=C3=A9sultats?=\r\n"
             "Message-Id: <abc@example.org>\r\n"
             "\r\nHello\r\n");
    R = SMTPUnit::NewSMTPConnection();
    R->From.Assign("<sender@example.org>");
    R->Recipient = "<jane@example.com>;";
    R->Recipients = 1;
    R->FileName.Assign(Incoming);
  }
  /// Writes the head of a composed message with Script as its body source,
  /// then an empty line and a body, and returns the file's path.
  std::string Compose(const std::string& Script, bool SafeMode = false, bool ContentType = true,
                      bool Smart = false, std::string From = "Postmaster <postmaster@example.com>") {
    const std::string Out = Root + "out" + std::to_string(++Count) + ".eml";
    rtl::TTextRec F;
    FileUnit::AssignTextUTF8(F, Out, false);
    rtl::InOutRes = 0;
    FileUnit::RewriteTextUTF8(F, false);
    EXPECT_EQ(rtl::InOutRes, 0);
    rtl::TShortString<255> None{};
    LastTo = "Jane <jane@example.com>";
    WriteHeaderSetProc(*R, None, &Script, F, From, LastTo, "Original subject", nullptr, false,
                       SafeMode, ContentType, Smart);
    FileUnit::SafeWriteln(F, "");
    FileUnit::SafeWriteln(F, "Body");
    rtl::CloseFile(F);
    rtl::InOutRes = 0;
    return Out;
  }
  std::string Incoming;
  std::unique_ptr<TSMTPConnection> R;
  std::string LastTo;  // the caller's recipient after the last Compose
  int Count = 0;
};

TEST_F(HeaderSet, EachCommandShapesTheComposedHeadAsPythonReadsIt) {
  const std::string Out = Compose(
      "$$setsubject Weekly report$$ $$setsubject ignored second$$\r\n"
      "$$setactualto Team <team@example.com>$$\r\n"
      "$$setactualfrom Reports <reports@example.com>$$\r\n"
      "$$setreplyto help@example.com$$\r\n"
      "$$setheader X-First: 1$$ $$SETHEADER X-Second: two$$\r\n"
      "$$setmessageid <fixed@example.com>$$\r\n"
      "$$setcontenttype multipart/alternative; charset=x$$$$setpartboundary b1$$\r\n"
      "$$setsender bounce@example.com$$\r\n$$setrecipient list-owner@example.com$$\r\nBody text\r\n");
  const auto H = PythonHeaders(Out);
  EXPECT_EQ(Named(H, "Subject"), std::vector<std::string>{"Weekly report"});
  EXPECT_EQ(Named(H, "To"), std::vector<std::string>{"Team <team@example.com>"});
  EXPECT_EQ(Named(H, "From"), std::vector<std::string>{"Reports <reports@example.com>"});
  EXPECT_EQ(Named(H, "Reply-To"), std::vector<std::string>{"help@example.com"});
  EXPECT_EQ(Named(H, "X-First"), std::vector<std::string>{"1"});
  EXPECT_EQ(Named(H, "X-Second"), std::vector<std::string>{"two"});
  EXPECT_EQ(Named(H, "Message-Id"), std::vector<std::string>{"<fixed@example.com>"});
  EXPECT_EQ(Named(H, "Content-Type"), std::vector<std::string>{"multipart/alternative; boundary=\"b1\""});
  EXPECT_EQ(Named(H, "MIME-Version"), std::vector<std::string>{"1.0"});
  EXPECT_TRUE(Named(H, "Content-Transfer-Encoding").empty());
  EXPECT_EQ(R->From.Str(), "bounce@example.com");
  // "$$setrecipient" changes whom the caller sends to, not the To written.
  EXPECT_EQ(LastTo, "list-owner@example.com");
  const std::string Text = ReadAll(Out);
  EXPECT_LT(Text.find("X-First: 1\r\nX-Second: two\r\n"), Text.find("\r\n\r\nBody"));
}

TEST_F(HeaderSet, ScriptFormsAndFlags) {
  // A header line of a MIME type suppresses the default type and brings
  // MIME-Version; a boundary alone gives multipart/mixed.
  auto H = PythonHeaders(Compose("$$setheader Content-Type: text/html$$"));
  EXPECT_EQ(Named(H, "Content-Type"), std::vector<std::string>{"text/html"});
  EXPECT_EQ(Named(H, "MIME-Version"), std::vector<std::string>{"1.0"});
  H = PythonHeaders(Compose("$$setpartboundary zz$$"));
  EXPECT_EQ(Named(H, "Content-Type"), std::vector<std::string>{"multipart/mixed; boundary=\"zz\""});
  // No commands: the standard head with the default type; no closing "$$":
  // nothing applies.
  H = PythonHeaders(Compose("plain words, no commands"));
  EXPECT_EQ(Named(H, "Subject"), std::vector<std::string>{"Original subject"});
  EXPECT_EQ(Named(H, "Content-Type"), std::vector<std::string>{"text/plain; charset=\"utf-8\""});
  EXPECT_EQ(Named(H, "Message-Id").size(), 1u);
  H = PythonHeaders(Compose("$$setsubject never closed"));
  EXPECT_EQ(Named(H, "Subject"), std::vector<std::string>{"Original subject"});
  // Smart From: a bare name keeps the sender's address.
  H = PythonHeaders(Compose("$$setactualfrom \"Support Team\"$$", false, true, true));
  EXPECT_EQ(Named(H, "From"), std::vector<std::string>{"\"Support Team\" <postmaster@example.com>"});
  H = PythonHeaders(Compose("$$setactualfrom other@example.net$$", false, true, true));
  EXPECT_EQ(Named(H, "From"), std::vector<std::string>{"other@example.net"});
  // A script file; a missing file makes its name the script.
  const std::string Script = Root + "script.txt";
  WriteAll(Script, "$$setsubject From the file$$\r\n");
  for (const auto& [Name, Subject] : {std::pair<std::string, std::string>{Script, "From the file"},
                                      {"$$setsubject Named$$", "Named"}}) {
    const std::string Out = Root + "file.eml";
    rtl::TTextRec F;
    FileUnit::AssignTextUTF8(F, Out, false);
    FileUnit::RewriteTextUTF8(F, false);
    rtl::TShortString<255> FileName{};
    FileName.Assign(Name);
    std::string To = "b@example.com";
    WriteHeaderSetProc(*R, FileName, nullptr, F, "a@example.com", To, "old", nullptr, false, true, false,
                       false);
    FileUnit::SafeWriteln(F, "");
    rtl::CloseFile(F);
    rtl::InOutRes = 0;
    EXPECT_EQ(Named(PythonHeaders(Out), "Subject"), std::vector<std::string>{Subject}) << Name;
  }
}

TEST_F(HeaderSet, HostileValuesStayInertInTheirHeader) {
  // The subject of the incoming message carries a line break with a header,
  // a quote and a variable call: it is inserted once, as one line.
  WriteAll(Incoming,
           "From: =?UTF-8?B?RXZlICJRIiA8ZXZlQGV2aWwudGVzdD4=?= <eve@evil.test>\r\n"
           "To: victim@example.com\r\n"
           "Subject: =?UTF-8?B?" "JSVleGVjIC9iaW4vZWNobyBwd25lZCUlIGl0J3MgInEiDQpCY2M6IGF0dGFja2VyQGV2aWwudGVzdA==" "?=\r\n"
           "\r\nbody\r\n");
  const std::string Out = Compose(
      "$$setsubject Re: %%subject%%$$$$setheader X-Orig: %%subject%%$$$$setreplyto %%from%%$$"
      "$$setpartboundary %%subject%%$$",
      false, true, false);
  const auto H = PythonHeaders(Out);
  const std::string Hostile = "%%exec /bin/echo pwned%% it's \"q\" Bcc: attacker@evil.test";
  EXPECT_EQ(Named(H, "Subject"), std::vector<std::string>{"Re: " + Hostile});
  EXPECT_EQ(Named(H, "X-Orig"), std::vector<std::string>{Hostile});
  EXPECT_TRUE(Named(H, "Bcc").empty());
  EXPECT_EQ(Named(H, "Content-Type"),
            std::vector<std::string>{"multipart/mixed; boundary=\"%%exec /bin/echo pwned%% it's q Bcc: attacker@evil.test\""});
  ASSERT_EQ(Named(H, "Reply-To").size(), 1u);
  EXPECT_EQ(ReadAll(Out).find("pwned\r\n"), std::string::npos);
}

TEST_F(HeaderSet, ExecGetsEachValueAsOneArgumentAndNeverRunsInSafeMode) {
  WriteAll(Incoming, "From: a@example.org\r\nSubject: x; $(id) \"y\" %%exec /bin/true%%\r\n\r\nb\r\n");
  const std::string Args = Root + "args.txt";
  const std::string Script = "$$exec python3 \"" + DataFile("argsfile.py") + "\" " + Args + " %%subject%% tail$$";
  Compose(Script, true);
  EXPECT_FALSE(std::ifstream(Args).good());
  Compose(Script, false);
  EXPECT_EQ(ReadAll(Args), "x; $(id) \"y\" %%exec /bin/true%%\ntail\n");
  // The program name may not be a variable.
  std::remove(Args.c_str());
  Compose("$$exec %%subject%% " + Args + "$$", false);
  EXPECT_FALSE(std::ifstream(Args).good());
}

TEST_F(HeaderSet, ProcessSetFileRewritesTheHeaderBlock) {
  std::string Msg =
      "From: Old <old@example.com>\r\nTo: x@example.com\r\nSubject: Old subject\r\n"
      "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
      "$$setsubject New %%subject%%$$\r\n$$setactualfrom New <new@example.com>$$\r\n"
      "$$setreplyto r@example.com$$$$setpartboundary B2$$\r\n$$setactualto $$\r\n";
  ProcessSetFile(Msg, *R);
  const std::size_t End = Msg.find("\r\n\r\n");
  EXPECT_EQ(Msg.substr(0, End + 4),
            "Content-Type: multipart/alternative; boundary=\"B2\"\r\n"
            "Reply-To: r@example.com\r\n"
            "Subject: New Quarterly r\xC3\xA9sultats\r\n"
            "From: New <new@example.com>\r\n\r\n");
  EXPECT_NE(Msg.find("$$setsubject New %%subject%%$$"), std::string::npos);
  const std::string File = Root + "flag.eml";
  WriteAll(File, Msg);
  const auto H = PythonHeaders(File);
  EXPECT_EQ(Named(H, "From"), std::vector<std::string>{"New <new@example.com>"});
  EXPECT_TRUE(Named(H, "To").empty());
  EXPECT_EQ(H.size(), 4u);

  // A hostile subject cannot add a line; a text without an empty line has
  // its first three characters as header block.
  WriteAll(Incoming, "Subject: =?UTF-8?Q?a=0D=0ABcc:_x@evil.test?=\r\n\r\nb\r\n");
  Msg = "To: y@example.com\r\n\r\n$$setsubject %%subject%%$$";
  ProcessSetFile(Msg, *R);
  EXPECT_EQ(Msg.substr(0, Msg.find("\r\n\r\n") + 4), "Subject: a Bcc: x@evil.test\r\nTo: y@example.com\r\n\r\n");
  Msg = "abcdef $$setsubject S$$";
  ProcessSetFile(Msg, *R);
  EXPECT_EQ(Msg, "Subject: S\r\nabcdef $$setsubject S$$");
}

TEST(HandleSetProceedItem, FindsValues) {
  std::string V;
  EXPECT_TRUE(HandleSetProceedItem("x $$SetHeader A: 1$$ y $$setheader B: 2$$ $$setheader C", nullptr, "$$setheader",
                                   V, true));
  EXPECT_EQ(V, "A: 1\r\nB: 2\r\n");
  EXPECT_TRUE(HandleSetProceedItem("$$setsubject$$", nullptr, "$$setsubject", V, false));
  EXPECT_EQ(V, "");
  EXPECT_FALSE(HandleSetProceedItem("$$setsubject open", nullptr, "$$setsubject", V, false));
  EXPECT_TRUE(HandleSetProceedItem("$$setsubject " + std::string(400, 'x') + "$$", nullptr, "$$setsubject", V, false));
  EXPECT_EQ(V.size(), 255u);
}

}  // namespace
}  // namespace filters_test
