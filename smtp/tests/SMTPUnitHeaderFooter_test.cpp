// Header and footer insertion into messages as clients write them (plain,
// Base64, quoted-printable, alternative, mixed with attachments, a
// forwarded message, an unknown structure, 200 nested levels), compared
// with the committed outputs that Python's email package read (each text
// once per qualifying part, in the part's charset); the domain setting
// file and the per-recipient choice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "accounts/tests/AccountTestFixture.h"
#include "smtp/SMTPUnitHeaderFooter.h"
#include "smtp/SMTPUnitRecord.h"
#include "testsupport/Files.h"
#include "testsupport/PythonReadings.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using namespace SMTPUnit;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

const std::string kData = std::string(TEST_DATA_DIR) + "/headerfooter/";

class HeaderFooterTest : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    const std::string Cfg = CommandUnit::ConfigPath;
    WriteFileBytes(Cfg + "hdr.txt", "=== Company header ===\n");
    WriteFileBytes(Cfg + "hdr.html", "<p>Company header</p>\n");
    WriteFileBytes(Cfg + "ftr.txt", "--- Footer: Gr\xc3\xbc\xc3\x9f" "e ---\n");
    WriteFileBytes(Cfg + "ftr.html", "<p>Footer</p>\n");
  }
  /// The output for input fixture Name (written to the fixture folder with
  /// SMTP_WRITE_FIXTURES set).
  std::string Insert(const std::string& Name, const std::string& Header = "hdr.txt;hdr.html",
                     const std::string& Footer = "ftr.txt;ftr.html", TSMTPConnection* C = nullptr) {
    const std::string In = Root + Name + ".in";
    fs::copy_file(kData + Name + ".eml", In, fs::copy_options::overwrite_existing);
    const std::string Out = AddMessageHeaderFooter(In, Header, Footer, C, false, Root + Name + ".out", false);
    EXPECT_EQ(Out, Root + Name + ".out");
    EXPECT_EQ(ReadFileBytes(In), ReadFileBytes(kData + Name + ".eml")) << "the input is kept";
    const std::string Bytes = ReadFileBytes(Out);
    if (std::getenv("SMTP_WRITE_FIXTURES")) WriteFileBytes(kData + "out/" + Name + ".eml", Bytes);
    return Bytes;
  }
};

TEST_F(HeaderFooterTest, MessagesOfClientsMatchTheirPythonReadings) {
  for (const char* Name : {"plain", "base64", "quoted", "alternative", "mixed", "forward"})
    EXPECT_EQ(Insert(Name), ReadFileBytes(kData + "out/" + Name + ".eml")) << Name;
  // The fallback makes new boundaries each time: the texts are parts of
  // their own, quoted-printable as those parts say.
  for (const char* Name : {"unknown", "deep"}) {
    const std::string Out = Insert(Name);
    EXPECT_NE(Out.find("=3D=3D=3D Company header =3D=3D=3D"), std::string::npos) << Name;
    EXPECT_NE(Out.find("<p>Footer</p>"), std::string::npos) << Name;
  }

  // What Python found in the committed outputs: each text once in every
  // part that qualifies, never in attachments or forwarded messages.
  std::map<std::string, std::vector<std::string>> Parts;
  for (const auto& F : testsupport::ReadTabbedLines(kData + "out/readings.txt"))
    if (F.size() == 7) Parts[F[0]].push_back(F[2] + " " + F[3] + " " + F[4] + F[5] + F[6]);
  EXPECT_EQ(Parts["plain.eml"], (std::vector<std::string>{"text/plain - 110"}));
  EXPECT_EQ(Parts["base64.eml"], (std::vector<std::string>{"text/plain - 110"}));
  EXPECT_EQ(Parts["quoted.eml"], (std::vector<std::string>{"text/plain - 110"}));
  EXPECT_EQ(Parts["alternative.eml"], (std::vector<std::string>{"text/plain - 110", "text/html - 110"}));
  EXPECT_EQ(Parts["mixed.eml"], (std::vector<std::string>{"text/plain - 110", "text/plain list.txt 000",
                                                           "application/pdf doc.pdf 000"}));
  EXPECT_EQ(Parts["forward.eml"], (std::vector<std::string>{"text/plain - 110", "text/plain - 001"}));
  EXPECT_EQ(Parts["unknown.eml"],
            (std::vector<std::string>{"text/plain - 100", "text/html - 100", "application/octet-stream - 000",
                                      "text/plain - 010", "text/html - 010"}))
      << "the fallback adds the texts as parts of their own";
  ASSERT_FALSE(Parts["deep.eml"].empty());
  EXPECT_EQ(Parts["deep.eml"][2], "text/plain - 000") << "the text beyond the depth limit is copied unchanged";
}

TEST_F(HeaderFooterTest, SourcesOfOneCharacterAndDataItems) {
  const std::string Plain = ReadFileBytes(kData + "plain.eml");
  EXPECT_EQ(Insert("plain", ";", ";"), Plain) << "a plain copy";
  const std::string In = Root + "keep.eml";
  WriteFileBytes(In, Plain);
  EXPECT_EQ(AddMessageHeaderFooter(In, ";", ";", nullptr, true, "", false), In) << "FDelete: the file itself";

  const std::string Out = Insert("plain", "", "data:--%20Sent%20by%20the%20team%20--;");
  EXPECT_NE(Out.find("the weekly call moves to Thursday.\r\n-- Sent by the team --"), std::string::npos) << Out;
  const std::string Inline = AddMessageHeaderFooter(kData + "plain.eml", "hdr.txt", "data:inline%20footer", nullptr,
                                                    false, Root + "inline.eml", true);
  const std::string Text = ReadFileBytes(Inline);
  EXPECT_EQ(Text.find("Company header"), std::string::npos) << "only data: items with inline sources";
  EXPECT_NE(Text.find("inline footer"), std::string::npos);
  EXPECT_EQ(AddMessageHeaderFooter(Root + "missing.eml", "hdr.txt", "ftr.txt", nullptr, false, Root + "x.eml", false),
            Root + "missing.eml");
}

TEST_F(HeaderFooterTest, DotsAtLineStartsAreReadAndWrittenAsTheFileStoresThem) {
  // The file holds a second "." before a line's first one. The soft break
  // of a quoted-printable text joins "10" and ".50" into one line; a 7bit
  // text keeps its dots, and a footer line of its own gets one.
  const std::string Head = "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n";
  const std::string Quoted = Root + "dots-qp.eml", Plain = Root + "dots-7bit.eml";
  WriteFileBytes(Quoted, Head + "Content-Transfer-Encoding: quoted-printable\r\n\r\nPrice: 10=\r\n..50 EUR\r\n");
  WriteFileBytes(Plain, Head + "\r\n..NET runtime\r\n");
  std::string Text = ReadFileBytes(AddMessageHeaderFooter(Quoted, "", "data:x;", nullptr, false, Root + "qp.out", true));
  EXPECT_NE(Text.find("\r\nPrice: 10.50 EUR\r\n"), std::string::npos) << Text;
  Text = ReadFileBytes(AddMessageHeaderFooter(Plain, "", "data:.sig;", nullptr, false, Root + "7bit.out", true));
  EXPECT_NE(Text.find("\r\n..NET runtime\r\n..sig\r\n"), std::string::npos) << Text;
}

TEST_F(HeaderFooterTest, APartWithoutItsClosingLineEndsAtTheEnclosingDelimiter) {
  // The alternative part lacks its closing line: its HTML body ends at the
  // outer delimiter, as readers end it, and the attachment after it is
  // neither taken into the body nor re-encoded with it.
  const std::string Attachment =
      "--outer\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJlYW0K\r\n"
      "eJwr5HIK4TI2UzA3NTG0UAhJ4TI2NLUwMlEISeGyNLE0MTKxUADKAgAxaQfNCmVu\r\n"
      "ZHN0cmVhbQplbmRvYmoK==\r\n\r\n--outer--\r\n";
  const std::string Msg = Root + "unclosed.eml";
  WriteFileBytes(Msg,
                 "From: Anna <anna@example.com>\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
                 "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
                 "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
                 "--inner\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                 "Hello Bob, here is the report.\r\n\r\n"
                 "--inner\r\nContent-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                 "<p>Hello Bob, here is the report.</p>\r\n\r\n" +
                     Attachment);
  const std::string Out =
      ReadFileBytes(AddMessageHeaderFooter(Msg, "", "data:Sent%20by%20us;data:%3Cp%3ESent%20by%20us%3C/p%3E", nullptr,
                                           false, Root + "unclosed.out", true));
  ASSERT_GE(Out.size(), Attachment.size());
  EXPECT_EQ(Out.substr(Out.size() - Attachment.size()), Attachment) << Out;
  EXPECT_NE(Out.find("\r\n<br/>\r\n<p>Sent by us</p>\r\n--outer\r\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("report.\r\n\r\nSent by us\r\n--inner\r\n"), std::string::npos) << Out;
}

TEST_F(HeaderFooterTest, QuotedPrintableLinesKeepTheirTrailingBlanks) {
  // Thunderbird's flowed text ends a wrapped line with a blank, and a
  // signature begins after "-- ". Readers take a bare blank off the end of
  // an encoded line, so it is written "=20".
  const std::string Msg = Root + "flowed.eml";
  WriteFileBytes(Msg,
                 "From: Anna <anna@example.com>\r\nSubject: flowed\r\nMIME-Version: 1.0\r\n"
                 "Content-Type: text/plain; charset=UTF-8; format=flowed\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                 "\r\nA paragraph that the client wraps with a trailing=20\r\nblank. Gr=C3=BC=C3=9Fe=20\r\n\r\n-- =20\r\nAnna\r\n");
  const std::string Out =
      ReadFileBytes(AddMessageHeaderFooter(Msg, "", "data:Sent%20by%20us;", nullptr, false, Root + "flowed.out", true));
  const std::string Body = Out.substr(Out.find("\r\n\r\n") + 4);
  EXPECT_EQ(Body, "A paragraph that the client wraps with a trailing=20\r\nblank. Gr=C3=BC=C3=9Fe=20\r\n\r\n-- =20\r\n"
                  "Anna\r\nSent by us\r\n");
}

TEST_F(HeaderFooterTest, VariableValuesAreEscapedAndKeepToOneLine) {
  const std::string Msg = Root + "var.eml";
  WriteFileBytes(Msg,
                 "From: a@example.com\r\nSubject: <b>Sale</b> & more\r\nMIME-Version: 1.0\r\n"
                 "Content-Type: multipart/alternative; boundary=\"x\"\r\n\r\n--x\r\nContent-Type: text/plain\r\n\r\n"
                 "text\r\n--x\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--x--\r\n");
  auto C = NewSMTPConnection();
  C->FileName.Assign(Msg);
  WriteFileBytes(CommandUnit::ConfigPath + "v.html", "<p>About: %%subject%%</p>\n");
  WriteFileBytes(CommandUnit::ConfigPath + "v.txt", "About: %%subject%%\n");
  // (The output goes to the server's temporary folder, the system's here.)
  const std::string OutFile = AddMessageHeaderFooter(Msg, "v.txt;v.html", ";", C.get(), false, "", false);
  const std::string Out = ReadFileBytes(OutFile);
  if (OutFile != Msg) fs::remove(OutFile);
  EXPECT_NE(Out.find("<p>About: &lt;b&gt;Sale&lt;/b&gt; &amp; more</p>"), std::string::npos) << Out;
  EXPECT_NE(Out.find("About: <b>Sale</b> & more\r\n"), std::string::npos) << Out;
  ResetData(*C, true, true);
}

TEST_F(HeaderFooterTest, DomainSettingAndRecipients) {
  WriteFileBytes(CommandUnit::ConfigPath + "example.com/tags.dat",
                 "hdr.txt;hdr.html # header\nftr.txt;ftr.html\nunused\nunused\n2\n");
  auto C = NewSMTPConnection();
  C->From.Assign("<anna@example.com>");
  C->Recipient = "bob@example.com;x@remote.test";
  C->Recipients = 2;
  THeaderFooterStruct S;
  ReadHeaderFooterSetting(*C, S);
  EXPECT_EQ(S.Header.Str(), "hdr.txt;hdr.html");
  EXPECT_EQ(S.Footer.Str(), "ftr.txt;ftr.html");
  EXPECT_EQ(S.Flag, 2);
  EXPECT_TRUE(S.Local);
  EXPECT_FALSE(GetRecipientAddHeaderFooter(*C, 0, S)) << "local to local";
  EXPECT_TRUE(GetRecipientAddHeaderFooter(*C, 1, S)) << "local to remote";
  S.Flag = 0;
  EXPECT_FALSE(GetRecipientAddHeaderFooter(*C, 1, S));
  ResetData(*C, true, true);

  C = NewSMTPConnection();
  C->From.Assign("<x@remote.test>");
  ReadHeaderFooterSetting(*C, S);
  EXPECT_EQ(S.Flag, 0) << "no tags.dat for the remote domain nor a server-wide one";
  EXPECT_FALSE(S.Local);
  ResetData(*C, true, true);
}

}  // namespace
}  // namespace smtp_test
