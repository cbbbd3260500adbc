// The catalog server: command messages to a catalog account in a temporary
// server root; each reply is caught at its hand-over to delivery and read
// back by Python's email package, its ZIP packages by Python's zipfile and
// Info-ZIP's "unzip -t".
#include "smtp/CatalogUnit.h"

#include "Components/Lib/XMLUnit.h"

#include <sys/stat.h>
#include <unistd.h>

#include "smtp/tests/SMTPDeliveryFixture.h"
#include "smtp/tests/SMTPTestSupport.h"
#include "testsupport/Files.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/PythonReadings.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using StructureUnit::MailServer;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

/// Python's reading of one reply.
struct TReply {
  std::string To, From, Subject, Text;
  // Starts at -1, which no count can be, so a reading without a defects line fails the check for 0
  // instead of passing as clean.
  long Defects = -1;
  // A vector rather than a map, because the tests compare the attachment names in the order the
  // reply carries them.
  std::vector<std::pair<std::string, std::string>> Attachments;  ///< name, bytes
  std::map<std::string, std::string> ZipEntries;                 ///< "attachment/entry" -> bytes
  // Attachment name to the verdict Python gives on the archive; the package case expects "ok".
  std::map<std::string, std::string> ZipTest;
};

// SetUp builds a catalog tree and its definition file below Root. A test then adjusts Cat, passes
// a command message through Run and hands the caught bytes to Read, whose TReply it checks.
// Nothing passes through an SMTP dialogue: Run fills in the connection itself and calls
// HandleCatalog directly.
class CatalogTest : public DeliveryTest {
 protected:
  void SetUp() override {
    // Everything below builds on Root, which comes from the base, so the base set-up has to run
    // first.
    DeliveryTest::SetUp();
    MailServer.TempPath.Assign("temp\\");
    MailServer.Config.EventLog.SMTP = StructureUnit::ltDebug;
    Tmp = std::make_unique<TTempDirEnv>(Root + "systemp/");
    Files = Root + "catalog/";
    // 14 characters plus CR LF make the 16 bytes that the DIR test looks for.
    WriteFileBytes(Files + "docs/readme.txt", "Read me first.\r\n");
    WriteFileBytes(Files + "docs/.hidden", "not listed");
    // The length is passed because the text holds a zero byte, at which a plain C string would
    // end: 4 + 1 + 5 + 1 = 11 bytes. The DIR test expects that same size.
    WriteFileBytes(Files + "docs/sub/deep.txt", std::string("deep\0bytes\xFF", 11));
    // Lies outside docs, so a request can reach it only through the item named price. Its size is
    // 16 bytes, line feed included.
    WriteFileBytes(Files + "named/price.txt", "price list 2026\n");
    WriteFileBytes(Root + "outside/secret.txt", "outside the catalog");
    // Both links sit inside the catalog folder while their targets lie outside it. Requests
    // through them must end in "not found", although the files exist and can be read.
    fs::create_symlink(Root + "outside/secret.txt", Files + "docs/link_out");
    fs::create_directory_symlink(Root + "outside", Files + "docs/linkdir");
    WriteFileBytes(Files + "pack/a/x.txt", "x file\r\n");
    std::string Bin;
    // Gives 7, 38, 69 and so on; at I = 8 it wraps, 255 % 251 = 4. As 31 and 251 share no factor,
    // each run of 251 bytes holds every value from 0 to 250 once, so zero bytes, line ends and
    // bytes above 127 all go through the package and the mail encoding.
    for (int I = 0; I < 5000; ++I) Bin += static_cast<char>((I * 31 + 7) % 251);
    WriteFileBytes(Files + "pack/a/y.bin", Bin);
    WriteFileBytes(Files + "pack/a/inner/z.txt", "z");
    fs::create_directories(Files + "pack/big");
    // Sparse: the limit counts the files' sizes, not the disk used.
    WriteFileBytes(Files + "pack/big/huge.bin", "");
    // One byte above the limit, the smallest size that must be refused. A failed ASSERT in SetUp
    // makes GoogleTest skip the test body, so no case runs against a file of the wrong size.
    ASSERT_EQ(::truncate((Files + "pack/big/huge.bin").c_str(),
                         static_cast<off_t>(CatalogUnit::CatalogMaxPackageSize + 1)),
              0);
    // A harmless file beside a link that leads out. The table expects the whole folder to be
    // refused, not a package with the link left out.
    WriteFileBytes(Files + "pack/leaky/ok.txt", "ok");
    fs::create_symlink(Root + "outside/secret.txt", Files + "pack/leaky/secret.txt");
    // Docs and flat share one folder and differ in recursion, secret adds a catalog password, and
    // pack sends folders as archives. The switches are deliberately spelled yes, true and 1, and
    // the path of flat ends in a slash, so these spellings are covered too. The ITEMS lines have
    // the form name|path; the file of missing is never created.
    const std::string Xml =
        "<?xml version=\"1.0\"?>\r\n<CATALOGS>\r\n"
        "<CATALOG><NAME>Docs</NAME><PASS></PASS><PATHENABLED>yes</PATHENABLED><RECURSIVE>1</RECURSIVE>"
        "<PATH>" + Files + "docs</PATH><ITEMS>price|" + Files + "named/price.txt\nmissing|" + Files +
        "named/none.txt\n</ITEMS></CATALOG>\r\n"
        "<CATALOG><NAME>flat</NAME><PATHENABLED>true</PATHENABLED><RECURSIVE>0</RECURSIVE><PATH>" + Files +
        "docs/</PATH></CATALOG>\r\n"
        "<CATALOG><NAME>secret</NAME><PASS>s3cret</PASS><PATHENABLED>1</PATHENABLED><PATH>" + Files +
        "docs</PATH></CATALOG>\r\n"
        "<CATALOG><NAME>pack</NAME><PATHENABLED>1</PATHENABLED><RECURSIVE>1</RECURSIVE><PACKAGE>yes</PACKAGE>"
        "<PATH>" + Files + "pack</PATH><PACKAGENAME>bundle</PACKAGENAME></CATALOG>\r\n"
        "</CATALOGS>\r\n";
    WriteFileBytes(CommandUnit::ConfigPath + "catalog.xml", Xml);
    // Clears first, since it would wipe the assignments below. Settings not named here, such as
    // the account password and the subject mode, therefore start empty or off in each test.
    std::memset(static_cast<void*>(&Cat), 0, sizeof Cat);
    Cat.Attribute = StructureUnit::aaCatalog;
    Cat.Alias.Assign("files");
    Cat.CatalogFile.Assign("catalog.xml");
    Cat.CatalogGet = Cat.CatalogDir = Cat.CatalogSendTo = true;
  }
  void TearDown() override {
    // Released before the base tears down, in the reverse order of SetUp, because its folder lies
    // below Root.
    Tmp.reset();
    DeliveryTest::TearDown();
  }

  /// Runs HandleCatalog on a message with Body (and extra header lines);
  /// the replies handed to delivery.
  std::vector<TFinishAllHandOver> Run(const std::string& Body, const std::string& Headers = {},
                                      const std::string& Subject = "files") {
    // The counter gives each message its own file, so a test may call Run repeatedly without
    // touching an earlier one.
    const std::string Name = Spool + "cmd" + std::to_string(++Count) + ".tmp";
    // Headers is inserted as it stands, so each extra header line must bring its own CR LF;
    // without it the Date line would be joined to it.
    WriteFileBytes(Name, "From: Anna Berg <anna.berg@other.org>\r\nTo: files@example.com\r\nSubject: " + Subject +
                             "\r\n" + Headers + "Date: Wed, 01 Jul 2026 10:00:00 +0000\r\n\r\n" + Body);
    auto C = NewSMTPConnection();
    // Puts the connection in the state it has once the message data is in, with the envelope and
    // the spool file set by hand.
    C->State = stDataDone;
    C->FileName.Assign(Name);
    C->From.Assign("<anna.berg@other.org>");
    C->Recipient = "files@example.com";
    C->Recipients = 1;
    // A value other than zero, so that the table test can see it carried over to the reply.
    C->RecurseCount = 3;
    // Must exist before HandleCatalog runs, as it catches the replies that call hands over; they
    // are copied out while it is still alive.
    TFinishAllRecorder Recorder;
    EXPECT_TRUE(HandleCatalog(*C, Cat, "files@example.com"));
    ResetData(*C, true, true);
    return Recorder.HandOvers();
  }

  /// Python's reading of a reply's bytes.
  TReply Read(const std::string& Bytes) {
    // A fresh folder for each reading keeps equally named attachments of different replies apart.
    const std::string Dir = Root + "read" + std::to_string(++Count) + "/";
    fs::create_directories(Dir);
    WriteFileBytes(Dir + "reply.eml", Bytes);
    // Error output goes into the same file as the reading, so a failure of the script shows its
    // message in the assertion below.
    const std::string Cmd = testsupport::SystemPython() + " " + std::string(TEST_DATA_DIR) +
                            "/read_catalog_reply.py " + Dir + "reply.eml " + Dir + " > " + Dir + "reading 2>&1";
    EXPECT_EQ(std::system(Cmd.c_str()), 0) << ReadFileBytes(Dir + "reading");
    TReply R;
    // The first field of each line names its kind and decides what the others mean; lines of an
    // unknown kind are skipped.
    for (const auto& F : testsupport::ReadTabbedLines(Dir + "reading")) {
      if (F[0] == "header" && F.size() == 3) {
        if (F[1] == "To") R.To = F[2];
        if (F[1] == "From") R.From = F[2];
        if (F[1] == "Subject") R.Subject = F[2];
      } else if (F[0] == "text") {
        // The text travels as hex, because its own line breaks and tabs would otherwise break up
        // the tab-separated lines.
        R.Text = testsupport::FromHex(F[1]);
      } else if (F[0] == "attachment") {
        // The line carries only a path; the script has stored the attachment's bytes in that file.
        R.Attachments.emplace_back(F[1], ReadFileBytes(F[2]));
        if (F[1].ends_with(".zip")) {
          // Checks the archive with a second program, independent of Python's zipfile; only the
          // exit code counts.
          const std::string Unzip = "unzip -t " + F[2] + " > /dev/null 2>&1";
          EXPECT_EQ(std::system(Unzip.c_str()), 0) << "unzip -t refuses " << F[1];
        }
      } else if (F[0] == "zipentry") {
        R.ZipEntries[F[1] + "/" + F[2]] = testsupport::FromHex(F[3]);
      } else if (F[0] == "ziptest") {
        R.ZipTest[F[1]] = F[2];
      } else if (F[0] == "defects") {
        R.Defects = std::stol(F[1]);
      }
    }
    return R;
  }

  StructureUnit::TUserSetting Cat;
  std::string Files;
  // Held by pointer because its folder depends on Root, and so that TearDown can end it ahead of
  // the base.
  std::unique_ptr<TTempDirEnv> Tmp;
  // Shared by Run and Read, so the numbers in their file and folder names may have gaps but do not
  // repeat within a test.
  int Count = 0;
};

struct TCatalogCase {
  const char* Name;
  std::string Body;            ///< command lines ("{P}": the account password)
  std::string Password;        ///< the account's catalog password
  std::string Headers;         ///< extra header lines of the request
  std::string To;              ///< the reply's recipient ("" = no reply at all)
  // Each is searched for as a part of the report, so "Enclosed item readme.txt" matches the longer
  // line; other lines may be present.
  std::vector<std::string> Texts;        ///< lines the report holds
  std::vector<std::string> Attachments;  ///< attachment names, in order
};

TEST_F(CatalogTest, CommandsGiveTheirReports) {
  // The envelope sender set in Run. Replies go there unless SENDTO, MAILTO or Reply-To names
  // another address and the account password was given; with no account password set, those
  // redirections have no effect.
  const std::string Anna = "<anna.berg@other.org>";
  const std::vector<TCatalogCase> Cases = {
      {"relative file", "GET docs readme.txt\r\n", "", "", Anna,
       {"Enclosed item readme.txt [readme.txt] from the catalog Docs"}, {"readme.txt"}},
      {"named item", "get DOCS Price\r\n", "", "", Anna, {"Enclosed item Price [price.txt] from the catalog Docs"},
       {"price.txt"}},
      {"named item without file", "GET docs missing\r\n", "", "", Anna,
       {"File " + Root + "catalog/named/none.txt not found"}, {}},
      {"sub-folder", "GET docs sub\\deep.txt\r\n", "", "", Anna,
       {"Enclosed item sub/deep.txt [deep.txt] from the catalog Docs"}, {"deep.txt"}},
      {"sub-folder without Recursive", "GET flat sub/deep.txt\r\n", "", "", Anna, {"File sub/deep.txt not found"},
       {}},
      {"dot-dot", "GET docs ../../outside/secret.txt\r\n", "", "", Anna,
       {"File ../../outside/secret.txt not found"}, {}},
      {"file link out of the folder", "GET docs link_out\r\n", "", "", Anna, {"File link_out not found"}, {}},
      {"folder link out of the folder", "GET docs linkdir/secret.txt\r\n", "", "", Anna,
       {"File linkdir/secret.txt not found"}, {}},
      {"unknown catalog", "GET nosuch x\r\n", "", "", Anna, {"Catalog or item nosuch not found"}, {}},
      {"catalog password wrong", "GET secret readme.txt wrong\r\n", "", "", Anna, {"Incorrect password"}, {}},
      {"catalog password right", "GET secret \"readme.txt\" s3cret\r\n", "", "", Anna,
       {"Enclosed item readme.txt [readme.txt] from the catalog secret"}, {"readme.txt"}},
      {"two gets and a dir", "GET docs readme.txt\r\nGET   docs   price\r\nDIR flat\r\n", "", "", Anna,
       {"Enclosed item readme.txt [readme.txt] from the catalog Docs",
        "Enclosed item price [price.txt] from the catalog Docs", "The flat catalog contains the following files:"},
       {"readme.txt", "price.txt"}},
      {"package", "GET pack a\r\n", "", "", Anna, {"Enclosed item bundle.zip [bundle.zip] from the catalog pack"},
       {"bundle.zip"}},
      {"over-size package", "GET pack big\r\n", "", "", Anna,
       {"Folder big is larger than 52428800 bytes and is not sent"}, {}},
      {"package with a link out", "GET pack leaky\r\n", "", "", Anna, {"File leaky not found"}, {}},
      {"DIR of a linked folder", "DIR docs linkdir\r\n", "", "", Anna, {"File linkdir not found"}, {}},
      {"SENDTO without account password", "SENDTO eve@evil.test\r\nGET docs readme.txt\r\n", "", "", Anna,
       {"Insufficient rights", "Enclosed item readme.txt"}, {"readme.txt"}},
      {"Reply-To without account password", "GET docs readme.txt\r\n", "", "Reply-To: eve@evil.test\r\n", Anna,
       {"Enclosed item readme.txt"}, {"readme.txt"}},
      {"account password missing", "GET docs readme.txt\r\n", "pw", "", Anna, {"Incorrect password"}, {}},
      {"SENDTO with account password", "GET pw docs readme.txt\r\nSENDTO pw boss@example.org\r\n", "pw", "",
       "<boss@example.org>", {"Enclosed item readme.txt"}, {"readme.txt"}},
      {"MAILTO with account password", "MAILTO pw \"Boss <boss@example.org>\"\r\n", "pw", "",
       "<boss@example.org>", {}, {}},
      {"Reply-To with account password", "GET pw docs readme.txt\r\n", "pw", "Reply-To: <desk@example.org>\r\n",
       "<desk@example.org>", {"Enclosed item readme.txt"}, {"readme.txt"}},
      {"unknown command alone", "HELP me\r\n", "", "", "", {}, {}},
      {"second line empty", "DIR docs\r\n\r\nGET docs readme.txt\r\n", "", "", Anna,
       {"The Docs catalog contains the following files:"}, {}},
  };
  for (const auto& T : Cases) {
    SCOPED_TRACE(T.Name);
    // Assigned in every round, also when empty, so that the password of one case does not carry
    // over to the next.
    Cat.CatalogPassword.Assign(T.Password);
    const auto Replies = Run(T.Body, T.Headers);
    if (T.To.empty()) {
      EXPECT_TRUE(Replies.empty());
      continue;
    }
    // Ends the whole test when it fails, since the lines below read the first element.
    ASSERT_EQ(Replies.size(), 1u);
    const auto& H = Replies[0];
    EXPECT_EQ(H.Recipient, T.To + ";");
    // With the sender setting left at zero the reply leaves with the null sender, so a failed
    // delivery of it produces no further bounce.
    EXPECT_EQ(H.From, "<>");
    EXPECT_EQ(H.RecurseCount, 3);
    const TReply R = Read(H.Content);
    EXPECT_EQ(R.Defects, 0);
    EXPECT_EQ(R.Subject, "Catalog server response");
    EXPECT_EQ(R.From, "files@example.com");
    // Python reports the bare address while the table holds the envelope form, hence the added
    // brackets.
    EXPECT_EQ("<" + R.To + ">", T.To);
    for (const auto& Line : T.Texts) EXPECT_NE(R.Text.find(Line), std::string::npos) << Line << "\n" << R.Text;
    std::vector<std::string> Names;
    for (const auto& [Name, Bytes] : R.Attachments) Names.push_back(Name);
    EXPECT_EQ(Names, T.Attachments) << R.Text;
    for (const auto& [Name, Bytes] : R.Attachments) {
      if (Name == "readme.txt") { EXPECT_EQ(Bytes, ReadFileBytes(Files + "docs/readme.txt")); }
      if (Name == "price.txt") { EXPECT_EQ(Bytes, ReadFileBytes(Files + "named/price.txt")); }
      if (Name == "deep.txt") { EXPECT_EQ(Bytes, ReadFileBytes(Files + "docs/sub/deep.txt")); }
    }
    if (T.Attachments == std::vector<std::string>{"bundle.zip"}) {
      EXPECT_EQ(R.ZipTest.at("bundle.zip"), "ok");
      std::map<std::string, std::string> Want;
      // The names are relative to the requested folder a, so inner/z.txt is expected and not
      // a/inner/z.txt. Comparing whole maps also makes any surplus entry fail.
      for (const char* F : {"x.txt", "y.bin", "inner/z.txt"})
        Want[std::string("bundle.zip/") + F] = ReadFileBytes(Files + "pack/a/" + F);
      EXPECT_EQ(R.ZipEntries, Want);
    }
  }
  // No temporary archive or reply file is left behind.
  EXPECT_TRUE(FilesBelow(Root + "systemp/").empty());
  EXPECT_TRUE(FilesBelow(Root + "temp/").empty());
}

TEST_F(CatalogTest, DirListsItemsAndFolderEntries) {
  const auto Replies = Run("DIR docs\r\n");
  ASSERT_EQ(Replies.size(), 1u);
  const TReply R = Read(Replies[0].Content);
  EXPECT_NE(R.Text.find("The Docs catalog contains the following files:\r\n"), std::string::npos);
  EXPECT_NE(R.Text.find("price, 16 bytes, "), std::string::npos) << R.Text;
  EXPECT_EQ(R.Text.find("missing,"), std::string::npos) << "an item without its file is not listed";
  EXPECT_NE(R.Text.find("readme.txt, 16 bytes, "), std::string::npos);
  EXPECT_NE(R.Text.find("sub/\r\n"), std::string::npos);
  EXPECT_EQ(R.Text.find(".hidden"), std::string::npos);
  // Named items belong to the top of the catalog: the listing of a sub-folder shows its own files,
  // without price.
  const auto Sub = Run("DIR docs sub\r\n");
  ASSERT_EQ(Sub.size(), 1u);
  const TReply S = Read(Sub[0].Content);
  EXPECT_NE(S.Text.find("deep.txt, 11 bytes, "), std::string::npos) << S.Text;
  EXPECT_EQ(S.Text.find("price,"), std::string::npos);
}

TEST_F(CatalogTest, SubjectModeAndSenderSettings) {
  Cat.CatalogSubject = true;
  Cat.CatalogSender = StructureUnit::lsOwner;
  // The subject is a Q-encoded word in which underscores stand for blanks, so it decodes to "GET
  // docs readme.txt". The body asks for a different file, and the single attachment readme.txt
  // proves that only the subject was obeyed.
  auto Replies = Run("GET docs price\r\n", {}, "=?utf-8?Q?GET_docs_readme.txt?=");
  ASSERT_EQ(Replies.size(), 1u);
  EXPECT_EQ(Replies[0].From, "<files@example.com>");
  TReply R = Read(Replies[0].Content);
  ASSERT_EQ(R.Attachments.size(), 1u);
  EXPECT_EQ(R.Attachments[0].first, "readme.txt");
  Cat.CatalogSender = StructureUnit::lsSender;
  // An empty body does not matter in subject mode; the command still gets its one reply.
  Replies = Run("", {}, "DIR docs");
  ASSERT_EQ(Replies.size(), 1u);
  EXPECT_EQ(Replies[0].From, "<anna.berg@other.org>");
}

TEST_F(CatalogTest, NoReplyToTheNullSenderAndMissingDefinition) {
  // A bounce is never answered.
  const std::string Name = Spool + "bounce.tmp";
  WriteFileBytes(Name, "From: MAILER-DAEMON@other.org\r\nSubject: x\r\n\r\nGET docs readme.txt\r\n");
  // Set up by hand because Run always uses Anna as the envelope sender. The body holds a command
  // that is answered for her, so the silence is not due to the command.
  auto C = NewSMTPConnection();
  C->State = stDataDone;
  C->FileName.Assign(Name);
  C->From.Assign("<>");
  {
    // The inner scope ends this recorder before Run below creates its own.
    TFinishAllRecorder Recorder;
    EXPECT_TRUE(HandleCatalog(*C, Cat, "files@example.com"));
    EXPECT_TRUE(Recorder.HandOvers().empty());
  }
  ResetData(*C, true, true);
  // A definition file that does not exist still leads to a reply, the same report as for an
  // unknown catalog.
  Cat.CatalogFile.Assign("none.xml");
  const auto Replies = Run("GET docs readme.txt\r\n");
  ASSERT_EQ(Replies.size(), 1u);
  EXPECT_NE(Read(Replies[0].Content).Text.find("Catalog or item docs not found"), std::string::npos);
}

TEST(CatalogCommandLine, SplitsAtBlanksOutsideQuotes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(CatalogUnit::SplitCommandLine("GET  docs   a.txt"), (V{"GET", "docs", "a.txt"}));
  EXPECT_EQ(CatalogUnit::SplitCommandLine("GET \"my docs\" \"a b.txt\" pw"), (V{"GET", "my docs", "a b.txt", "pw"}));
  // An empty quoted word counts as a word, so the arguments after it keep their positions.
  EXPECT_EQ(CatalogUnit::SplitCommandLine("GET \"\" x"), (V{"GET", "", "x"}));
  EXPECT_EQ(CatalogUnit::SplitCommandLine("  "), V{});
  // A quote that is never closed runs to the end of the line and its text is kept.
  EXPECT_EQ(CatalogUnit::SplitCommandLine("GET \"open"), (V{"GET", "open"}));
}

TEST(CatalogXML, ReadsTheFirstOfEachChildAsWritten) {
  XMLUnit::TXMLType X;
  // The source holds the children directly, without a CATALOG element around them.
  XMLUnit::XMLSetSource(X, "<NAME>a&amp;b</NAME><NAME>second</NAME><PASS>p</PASS><PATHENABLED>YES</PATHENABLED>"
                           "<RECURSIVE>0</RECURSIVE><PACKAGE>2</PACKAGE><PATH>/srv/x</PATH>"
                           "<PACKAGENAME>n</PACKAGENAME><ITEMS>a|/x\nb|/y</ITEMS>");
  CatalogUnit::TCatalogItem I;
  CatalogUnit::ConvertXMLToCatalog(X, I);
  // The entity stays undecoded, and the second NAME is ignored.
  EXPECT_EQ(I.Name, "a&amp;b");
  EXPECT_EQ(I.Pass, "p");
  EXPECT_TRUE(I.PathEnabled);
  EXPECT_FALSE(I.Recursive);
  // The value 2 also counts as on, like YES in capitals above, while 0 is off.
  EXPECT_TRUE(I.Package);
  EXPECT_EQ(I.Path, "/srv/x");
  EXPECT_EQ(I.PackageName, "n");
  EXPECT_EQ(I.Items, "a|/x\nb|/y");
}

}  // namespace
}  // namespace smtp_test
