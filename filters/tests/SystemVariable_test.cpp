// The system variable engine on real messages: every variable and function,
// the data rule for values (a value never opens an item, is one whole
// program argument, never adds a folder to an included file, goes into a
// query only as literal text), and the rewrite of a message file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "accounts/tests/AccountTestFixture.h"
#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/DB.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "smtp/SMTPUnitRecord.h"
#include "smtp/tests/SMTPTestFixture.h"
#include "testsupport/MariaDBTestServer.h"
#include "testsupport/ScopedZone.h"

namespace filters_test {
namespace {

namespace fs = std::filesystem;
using SMTPUnit::TSMTPConnection;
using namespace SystemVariableUnit;

std::string Data(const std::string& Name) { return std::string(TEST_DATA_DIR) + "/" + Name; }

// Binary mode keeps CR LF pairs as they are on disk, so the checks can compare exact bytes. A file
// that cannot be opened reads as an empty string, which then fails the comparison.
std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// The temporary stream is closed at the end of the statement, so the whole text is on disk before
// the next call reads it. The folder must already exist; a failed open is not reported.
void WriteFile(const std::string& Path, const std::string& Text) { std::ofstream(Path, std::ios::binary) << Text; }

// Holds one SMTP record whose fields feed the variables. Most values differ from each other, so a
// variable that reads the wrong field shows up in the expected text. Root, the scratch folder of
// the base fixture, is joined to file names without a separator.
class SystemVariables : public accounts_test::AccountTest {
 protected:
  // The base set-up runs first, and the record and the server setting are filled in on top of it.
  void SetUp() override {
    AccountTest::SetUp();
    R = SMTPUnit::NewSMTPConnection();
    R->From.Assign("<Sender.Name@Sender.Example>");
    // Each address stands in angle brackets and ends with a semicolon. Recipients is the count of
    // the list, and CurrentRecipient counts from zero, so 2 selects zed+news, while
    // %%recipient_email%% gives the first entry, jane.
    R->Recipient = "<jane@example.com>;<Bob@Other.org>;<zed+news@example.com>;";
    R->Recipients = 3;
    R->CurrentRecipient = 2;
    // Shown in units of 1024 bytes with two decimals: 12345 / 1024 gives 12.06.
    R->Size = 12345;
    // Stored as ten-thousandths: 9876 reads as 0.99 for the probability and 98.76 for the
    // percentage. SpamHits below is in hundredths, so 750 reads as 7.50.
    R->BayesianProb = 9876;
    R->SpamHits = 750;
    // Several tests overwrite this field to carry a value of their own choice into a template
    // through %%temp%%.
    R->Temp = "left by the caller";
    R->VirusName.Assign("EICAR-Test-File");
    R->Auth = true;
    R->SSL = true;
    R->LocalUserEmail.Assign("Auth User <auth@example.com>");
    R->LocalUser.MailBox.Assign("authbox");
    R->RemoteAddress.Assign("192.0.2.7");
    StructureUnit::MailServer.AntiSpam.SpamAssassinMaxScore = 1000;
  }
  // Points the record at a message below the "vars" data folder, or at no message when File is
  // empty, and expands one template line. The file name stays set on the record afterwards, so a
  // later direct call in the same test works on that message.
  std::string Expand(const std::string& File, std::string_view Line, bool SafeMode = false, bool URLEncode = false) {
    R->FileName.Assign(File.empty() ? std::string() : Data("vars/" + File));
    return HandleResponseString(*R, Line, SafeMode, URLEncode);
  }
  std::unique_ptr<TSMTPConnection> R;
};

// One row of the table: the message file below "vars", or an empty name for no message, the
// template line and the exact text it must become.
struct TCase {
  const char* File;
  const char* Line;
  const char* Expected;
};

TEST_F(SystemVariables, EveryVariableOnRealMessages) {
  // In the function rows positions count from zero: the subject of m4.eml is "Re: Hello world re:
  // again", so copying from 4 for 5 characters gives "Hello". A nested item is expanded first and
  // serves as a parameter: %%size%% gives 12.06, and twelve characters are copied. Replacement
  // ignores letter case unless a last parameter of 1 follows, which is why "Re:" survives in that
  // row.
  const TCase Cases[] = {
      // Headers: encoded words in ISO-8859-1, UTF-8 (split over a folded
      // line), KOI8-R and Windows-1252.
      {"m1.eml", "%%from%%", "Jörg Müller <Joerg.Mueller@Example.NET>"},
      {"m1.eml", "%%to%%", "\"Jane Doe\" <jane@example.com>, Bob Smith <bob@other.org>"},
      {"m1.eml", "%%subject%%", "Große Grüße aus München"},
      {"m2.eml", "%%subject%%", "Привет, мир café"},
      {"m1.eml", "%%from_email%%|%%from_alias%%|%%from_domain%%|%%from_name%%",
       "Joerg.Mueller@Example.NET|Joerg.Mueller|example.net|Jörg Müller"},
      {"m2.eml", "%%from_name%%|%%from_domain%%", "Smith, Anna|sub.example.org"},
      {"m1.eml", "%%to_email%%|%%to_alias%%|%%to_domain%%|%%to_name%%", " <bob@other.org>|bob|other.org|Jane Doe"},
      {"m2.eml", "%%to_email%%", " <a@example.com>;  <b@other.org>"},
      {"m4.eml", "%%from_domain%%|%%to_domain%%|%%from_name%%", "two.example|y@z.example|"},
      {"m1.eml", "%%message-id%%", "<20261217.abc@example.net>"},
      {"m1.eml", "%%bcc_recipient%%", "<zed+news@example.com>;"},
      // The envelope, the recipients and the sender's account.
      {"m1.eml", "%%sender%%|%%sender_email%%|%%sender_alias%%|%%sender_domain%%",
       "<Sender.Name@Sender.Example>|Sender.Name@Sender.Example|Sender.Name|sender.example"},
      {"m1.eml", "%%recipient%%", "<jane@example.com>;<Bob@Other.org>;<zed+news@example.com>;"},
      {"m1.eml", "%%recipient_email%%|%%recipient_alias%%|%%recipient_domain%%", "jane@example.com|jane|example.com"},
      {"m1.eml", "%%current_recipient%%|%%extension%%|%%extensionnosep%%", "zed+news@example.com|+news|news"},
      {"m1.eml", "%%auth_email%%|%%auth_username%%|%%secure_connection%%", "auth@example.com|authbox|1"},
      {"m1.eml", "%%ip%%|%%port%%|%%local_ip%%|%%local_port%%", "192.0.2.7|||"},
      // Spam and virus results, the record's texts.
      {"m1.eml", "%%spamprobability%%|%%spampercentage%%|%%spamhits%%|%%spamscore%%", "0.99|98.76|7.50|7.50"},
      {"m1.eml", "%%virusname%%|%%temp%%|%%size%%", "EICAR-Test-File|left by the caller|12.06"},
      {"m1.eml", "%%virusdbdate%%", "%%virusdbdate%%"},
      {"m1.eml", "%%attachmentnames%%", ""},
      // Missing headers give empty values; the recipient's domain falls
      // back to the primary domain.
      {"m3.eml", "[%%from%%|%%to%%|%%subject%%|%%from_email%%|%%to_name%%|%%message-id%%]", "[|||||]"},
      {"", "[%%subject%%|%%header%%|%%body%%]", "[||]"},
      // Body and header block.
      {"m1.eml", "%%body%%", "Hallo Jane,\r\nplain body."},
      {"m1.eml", "%%body_html%%", "<p>Hallo <b>Jane</b></p>"},
      {"m2.eml", "%%body%%", "Café body\r\n"},
      {"m1.eml", "%%body 5%%|%%body_html 5%%", "Hallo Jane,\r\n|<p>Hallo <b>Jane</b></p>\r\n"},
      {"m3.eml", "%%header%%", "Date: Thu, 17 Dec 2026 10:00:00 +0100\r\n"},
      // Functions.
      {"m1.eml", "%%header Subject%%=%%header Subject:%%", "Große Grüße aus München=Große Grüße aus München"},
      {"m4.eml", "%%copy Subject 4 5%%|%%delete Subject 0 4%%|%%copy Subject%%", "Hello|Hello world re: again|"},
      {"m4.eml", "%%strreplace subject re: %%", " Hello world  again"},
      {"m4.eml", "%%strreplace subject re: X 1%%", "Re: Hello world X again"},
      {"m4.eml", "%%strreplace nosuchvariable such SUCH%%", "noSUCHvariable"},
      {"m4.eml", "%%charescape from_name \\ x%%|%%charescape subject \\ e%%", "|R\\e: H\\ello world r\\e: again"},
      {"m4.eml", "%%copy Subject 0 %%size%%%%", "Re: Hello wo"},
      {"m1.eml", "%%forward_recipients relay.test%%", "@relay.test:jane@example.com;@relay.test:Bob@Other.org;"
                                                      "@relay.test:zed+news@example.com"},
      {"m1.eml", "%%forward_domain_recipients relay;other.org%%", "@relay:Bob@Other.org"},
      {"m1.eml", "%%forward_domain_recipients relay;Other.org%%", ""},
      // Letter case, escapes and unclosed items.
      {"m1.eml", "%%SUBJECT%% %%To_Name%%", "Große Grüße aus München Jane Doe"},
      {"m1.eml", "%%\\subject%%", "%%subject%%"},
      {"m1.eml", "no items at all", "no items at all"},
      {"m1.eml", "%%subject", "%%subject"},
      {"m1.eml", "%%header Subject", "%%header Subject"},
      {"m1.eml", "%%unknown%% 100% %%", "%%unknown%% 100% %%"},
      {"m1.eml", "x $$setsubject Hello$$ and $$setsubject Bye$$", "x  and subject Bye$$"},
      {"m1.eml", "x $$setsubject Hello", "x $$setsubject Hello"},
  };
  // The check does not stop at a failing row, and the file and the template are printed with it,
  // so one run shows every row that is wrong.
  for (const auto& C : Cases) EXPECT_EQ(Expand(C.File, C.Line), C.Expected) << C.File << ": " << C.Line;
}

// Time and zone are both set here, since the expected texts hold the hour and the offset from UTC.
TEST_F(SystemVariables, ClockVariablesAndTheFlagOfTheSetItem) {
  testsupport::ScopedZone Zone("UTC");
  smtp_test::TTestClock Clock(rtl::EncodeDate(2026, 12, 17) + rtl::EncodeTime(9, 5, 7, 0));
  EXPECT_EQ(Expand("m1.eml", "%%date%% %%time%%"), "12/17/2026 9:05:07");
  // The optional parameter is added to the time in seconds: 3600 moves 09:05:07 to 10:05:07 and
  // leaves the offset alone.
  EXPECT_EQ(Expand("m1.eml", "%%rfc822_date%%|%%rfc822_date%%|%%rfc822_date 3600%%"),
            "Thu, 17 Dec 2026 09:05:07 +0000|Thu, 17 Dec 2026 09:05:07 +0000|Thu, 17 Dec 2026 10:05:07 +0000");
  EXPECT_EQ(Expand("m1.eml", "%%formatdatetime yyyy-mm-dd%%"), "2026-12-17");
  const std::string Two = Expand("m1.eml", "%%uniqueid%% %%uniqueid%%");
  // Two identifiers of 32 hexadecimal digits and the space between them make 65 characters. The
  // halves are equal because one expansion gives the same identifier to each use of the item.
  ASSERT_EQ(Two.size(), 65u);
  EXPECT_EQ(Two.substr(0, 32), Two.substr(33));
  EXPECT_EQ(Two.find_first_not_of("0123456789abcdef "), std::string::npos);
  EXPECT_NE(Expand("m1.eml", "%%uniqueid%%"), Expand("m1.eml", "%%uniqueid%%")) << "same second, other random part";

  // The flag starts as true so that the set item has to clear it. A template without such an item
  // must then set it again, which shows that the flag does not carry over from the call before.
  bool FLine = true;
  R->FileName.Assign(Data("vars/m1.eml"));
  EXPECT_EQ(HandleResponseStringExt(*R, "$$setsubject x$$", FLine, nullptr, false, false), "");
  EXPECT_FALSE(FLine);
  HandleResponseStringExt(*R, "%%subject%%", FLine, nullptr, false, false);
  EXPECT_TRUE(FLine);
}

// Each character of the list escapes the result of the one before; an
// escape text that feeds later steps can grow the text by a factor at each
// step, and such a result is refused instead of built.
TEST_F(SystemVariables, CharEscapeStepsAndItsLimit) {
  // Traced: a"b becomes a\"b after the quote step, and the backslash step then doubles the
  // backslash just added, giving a\\"b. The order of the characters in the list therefore matters.
  EXPECT_EQ(Expand("m4.eml", "%%charescape a\"b \\ \"\\%%"), "a\\\\\"b") << "quote, then backslash";
  // The first step gives --aX--a, and the second puts another -- before each a, giving
  // ----aX----a. The X is not in the list and stays bare.
  EXPECT_EQ(Expand("m4.eml", "%%charescape aXa -- aa%%"), "----aX----a") << "a repeated character escapes twice";
  // Each step turns one a into five, so forty steps over three letters would need 3 times 5 to the
  // power 40 characters. The answer is an empty text.
  EXPECT_EQ(Expand("m4.eml", "%%charescape aaa aaaa " + std::string(40, 'a') + "%%"), "");
  // A limit of its own length for every value, however long.
  const std::string Long(EscapedTextLimit, 'a');
  // One step puts a dash before each letter and doubles the length. That result is longer than
  // EscapedTextLimit and must still be built, because the value itself was already that long.
  R->Temp = Long;
  EXPECT_EQ(Expand("m4.eml", "%%charescape temp - a%%").size(), 2 * Long.size());
}

TEST_F(SystemVariables, EncodingsAndSafeMode) {
  // Only the inserted value is encoded; the spaces of the template around it stay as they are.
  EXPECT_EQ(Expand("m1.eml", "a %%to_name%% b", false, true), "a Jane%20Doe b");
  // An escaped item is kept as text, and only its opening signs are encoded, not the closing ones.
  EXPECT_EQ(Expand("m1.eml", "%%\\subject%%", false, true), "%25%25subject%%");
  EXPECT_EQ(Expand("m1.eml", "%%installpath%%"), Root);
  // Safe mode leaves the items that show the install path, run a program or read a file as plain
  // text. The same install path item is expanded by the check before this one, where safe mode is
  // off.
  EXPECT_EQ(Expand("m1.eml", "%%installpath%% %%exec /bin/echo hi%% %%include /etc/hostname%%", true),
            "%%installpath%% %%exec /bin/echo hi%% %%include /etc/hostname%%");
  EXPECT_EQ(Expand("m1.eml", "%%exec /bin/echo hi%%"), "hi\n");
  R->FileName.Assign(Data("vars/m4.eml"));
  // The quotes belong to the template and pass unchanged. The encoding applies to the value, which
  // here holds nothing that needs it.
  EXPECT_EQ(HandleResponseStringEncoded(*R, "'%%subject%%'", false, veSQLQuote), "'Re: Hello world re: again'");
}

// The account's own variables come from the user passed in, not from the record: the mailbox reads
// "info" although the record's local user has "authbox". Other variables, such as the subject,
// still work in the same template.
TEST_F(SystemVariables, AccountVariables) {
  auto U = accounts_test::MakeUser("info;sales;+4930123456");
  U.MailBoxPath.Assign("mail/example.com/info/");
  R->FileName.Assign(Data("vars/m1.eml"));
  // The alias is the first entry of the list, and the phone alias is the entry that holds a
  // telephone number. Letter case in the variable name does not matter.
  EXPECT_EQ(HandleAccountResponseString(*R, U, "%%MailBox%%|%%mailboxpath%%|%%alias%%|%%phonealias%%|%%subject%%"),
            "info|mail/example.com/info/|info|+4930123456|Große Grüße aus München");
  // A value that names an account variable stays as it came.
  R->Temp = "%%mailbox%%";
  EXPECT_EQ(HandleAccountResponseString(*R, U, "%%temp%% %%mailbox%%"), "%%mailbox%% info");
}

// ---- Values are data -------------------------------------------------------

/// The lines the argument printer wrote: one argument a line, with "\",
/// CR and LF escaped.
std::vector<std::string> Arguments(const std::string& Output) {
  // Splits at line feeds. An empty line in the middle stays as an empty argument, so an argument
  // that lost its text still shows, while the line feed at the very end adds none.
  std::vector<std::string> R;
  std::size_t Start = 0;
  while (Start < Output.size()) {
    std::size_t End = Output.find('\n', Start);
    // A last line without a line feed is kept too; Start then lies past the end and the loop
    // stops.
    if (End == std::string::npos) End = Output.size();
    R.push_back(Output.substr(Start, End - Start));
    Start = End + 1;
  }
  return R;
}

TEST_F(SystemVariables, HostileValuesReachAProgramAsWholeArguments) {
  // The item is left open here; the %% after "last" in the template closes it. The script path is
  // quoted because the data folder may hold spaces.
  const std::string Printer = "%%exec python3 \"" + Data("printargs.py") + "\" ";
  // The touch command is a marker: if a shell ever ran this value, the file "owned" would appear
  // in Root.
  R->Temp = "second; $(touch " + Root + "owned) '\"";
  const std::string Out =
      Expand("hostile.eml", Printer + "%%subject%% --name=%%from_name%% \"%%virusname%%\" %%temp%% last%%");
  // Five arguments in the template must arrive as five, whatever blanks and quotes the values
  // hold. Text joined to a value, as in --name=, stays in the same argument. The doubled backslash
  // and the \r\n are the printer's way of showing one real backslash and a real line break.
  EXPECT_EQ(Arguments(Out), (std::vector<std::string>{
                                "%%exec /bin/echo pwned%% it's ; $(id) `id` \"q\" \\\\ -- #\\r\\nX-Evil: 1 "
                                "../../etc/passwd",
                                "--name=Eve 'O\"Hara; $(id)",
                                "EICAR-Test-File",
                                "second; $(touch " + Root + "owned) '\"",
                                "last",
                            }));
  EXPECT_FALSE(fs::exists(Root + "owned"));
  // A value never opens an item of its own, whatever the template holds.
  const std::string Mixed = Expand("hostile.eml", "%%subject%% %%exec /bin/echo ran%%");
  EXPECT_TRUE(Mixed.starts_with("%%exec /bin/echo pwned%% it's")) << Mixed;
  EXPECT_TRUE(Mixed.ends_with("/etc/passwd ran\n")) << Mixed;
  // Nor chooses the program.
  R->Temp = "/bin/echo";
  // The same program name written in the template itself runs, as the check above shows; coming
  // from a value it gives an empty result.
  EXPECT_EQ(Expand("hostile.eml", "%%exec %%temp%% x%%"), "");
  // Nor becomes a variable name in a function.
  R->Temp = "exec /bin/echo ran";
  // The value is used as the text to work on, not looked up or run: its single "a" becomes "b",
  // which turns "ran" into "rbn".
  EXPECT_EQ(Expand("hostile.eml", "%%strreplace %%temp%% a b%%"), "exec /bin/echo rbn");
}

TEST_F(SystemVariables, IncludeFilesNestAndValuesAddNoFolder) {
  const std::string Dir = Root + "inc/";
  fs::create_directories(Dir + "sub");
  // Expanding this file shows three things at once: items inside it are expanded, line feeds
  // become CR LF, and a dot at the start of a line is doubled, as SMTP needs so that the line
  // cannot end the message.
  WriteFile(Dir + "a.txt", "Subject was %%subject%%\n.dot line\n");
  // A file that includes itself would never end without a limit on the depth.
  WriteFile(Dir + "self.txt", "again %%include " + Dir + "self.txt%%\n");
  WriteFile(Dir + "sub/secret.txt", "secret\n");
  EXPECT_EQ(Expand("m1.eml", "%%include " + Dir + "a.txt%%"), "Subject was Große Grüße aus München\r\n..dot line\r\n");
  const std::string Self = Expand("m1.eml", "%%include " + Dir + "self.txt%%");
  std::size_t Depth = 0;
  // Each level of nesting adds the word once, so the number of hits is the depth that was reached.
  for (std::size_t P = Self.find("again"); P != std::string::npos; P = Self.find("again", P + 1)) ++Depth;
  EXPECT_EQ(Depth, static_cast<std::size_t>(MaxIncludeDepth));
  EXPECT_NE(Self.find(Dir + "self.txt"), std::string::npos) << "the innermost item is left as its file name";
  // A file that cannot be read leaves its path in the text.
  EXPECT_EQ(Expand("m1.eml", "%%include " + Dir + "missing.txt%%"), Dir + "missing.txt");
  // A value may name a file in the folder, never one elsewhere.
  R->Temp = "a.txt";
  // Twelve characters are just the fixed words before the subject, enough to show that the file
  // was read. The first closing pair in the template ends %%temp%% and the second ends the include
  // item.
  EXPECT_EQ(Expand("m1.eml", "%%include " + Dir + "%%temp%%%%").substr(0, 12), "Subject was ");
  // The first two names lead to files that do exist, so a refusal can only come from the rule
  // about values and not from a missing file. The expected text is the path itself.
  for (const char* Hostile : {"sub/secret.txt", "../inc/a.txt", "..", "C:secret"}) {
    R->Temp = Hostile;
    EXPECT_EQ(Expand("m1.eml", "%%include " + Dir + "%%temp%%%%"), Dir + Hostile) << Hostile;
  }
}

TEST_F(SystemVariables, Base64IncludeWritesToTheOutputFile) {
  WriteFile(Root + "b.bin", "hello\n");
  R->FileName.Assign(Data("vars/m1.eml"));
  // The include item stands in the middle of the line on purpose: the output must hold the text
  // from both sides of it first, and the encoded file after that.
  const std::string Line = "Before %%to_name%% %%include_base64 " + Root + "%%temp%%%%after";
  for (const char* Name : {"b.bin", "../b.bin"}) {
    R->Temp = Name;
    rtl::TTextRec F;
    FileUnit::AssignTextUTF8(F, Root + "out.txt", true);
    rtl::Rewrite(F);
    bool FLine = true;
    // With an output file the text goes there, so the returned string is empty and the flag is
    // cleared to tell the caller that no line is left to write.
    EXPECT_EQ(HandleResponseStringExt(*R, Line, FLine, &F, false, false), "");
    // Closed before the file is read back, so that buffered text has reached the disk.
    rtl::CloseFile(F);
    EXPECT_FALSE(FLine);
    // The six bytes of "hello" and its line feed encode to the eight characters aGVsbG8K. For the
    // name with a parent folder nothing follows the text.
    EXPECT_EQ(ReadFile(Root + "out.txt"), std::string("Before Jane Doe after") +
                                              (Name == std::string("b.bin") ? "aGVsbG8K\r\n" : ""))
        << Name;
  }
  // Without an output file the item only loses its parameter.
  R->Temp = "b.bin";
  EXPECT_EQ(Expand("m1.eml", Line), "Before Jane Doe %%include_base64 after");
}

TEST_F(SystemVariables, ValuesInQueriesMatchTheStoredRowExactly) {
  // The values of the hostile message and of the record, put into a query by
  // the template, on SQLite and (when the test server runs) MariaDB.
  R->Temp = "it's a \\' test -- /* no */ # x";
  // Each connection is paired with the encoding for its kind of SQL. They differ because MariaDB
  // by default reads a backslash in a literal as an escape, while SQLite takes it as an ordinary
  // character.
  std::vector<std::pair<std::string, TValueEncoding>> Targets = {
      {Root + "q.db;;;;;3", veSQLQuote},
  };
  bool SkipOnly = false;
  // An empty answer means that the server is running. Otherwise the flag tells a permitted skip
  // from a real failure, and the SQLite part runs in both cases.
  const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
  if (Why.empty()) {
    using testsupport::Env;
    Targets.emplace_back(Env("ZANDREL_TEST_MYSQL_DB") + ";" + Env("ZANDREL_TEST_MYSQL_USER") + ";" +
                             Env("ZANDREL_TEST_MYSQL_PASSWORD") + ";" + Env("ZANDREL_TEST_MYSQL_HOST") + ":" +
                             Env("ZANDREL_TEST_MYSQL_PORT") + ";;2",
                         veSQL);
  } else if (!SkipOnly) {
    ADD_FAILURE() << Why;
  }
  R->FileName.Assign(Data("vars/hostile.eml"));
  // Expanded without any encoding: these are the plain values that must come back from the table.
  const std::string Subject = HandleResponseString(*R, "%%subject%%", false, false);
  const std::string Name = HandleResponseString(*R, "%%from_name%%", false, false);
  for (const auto& [Conn, Encoding] : Targets) {
    auto Q = DBInterface::TDBQueryCache::GetQueryWithoutCache("", Conn);
    ASSERT_NE(Q, nullptr) << Conn;
    auto Exec = [&](const std::string& SQL) {
      Q->SetSQL(SQL);
      Q->ExecSQL(false, false);
    };
    // Removes a table left by an earlier run. If there is none, the statement fails and that is
    // ignored.
    try {
      Exec("DROP TABLE vars_t");
    } catch (...) {
    }
    Exec("CREATE TABLE vars_t (id int, subj varchar(250), name varchar(250), note varchar(250))");
    // The rows are stored through the database layer's own quoting, not through the template
    // encoding under test, so a mistake in that encoding cannot hide by being made on both sides.
    auto Literal = [&](const std::string& V) { return "'" + DBTypes::FormatDBString(V, Q->Connection->DBDetails) + "'"; };
    Exec("INSERT INTO vars_t VALUES (1, " + Literal(Subject) + ", " + Literal(Name) + ", " + Literal(R->Temp) + ")");
    // The second row guards the condition: a value that broke out of its literal and made the
    // condition true for everything would return two rows.
    Exec("INSERT INTO vars_t VALUES (2, 'other', 'other', 'other')");
    // The template puts the name in double quotes and the others in single quotes, so the encoding
    // has to hold inside both kinds.
    const std::string SQL = HandleResponseStringEncoded(
        *R, "SELECT id, subj, name, note FROM vars_t WHERE subj = '%%subject%%' AND name = \"%%from_name%%\" AND note = '%%temp%%'",
        false, Encoding);
    if (Encoding == veSQLQuote) {
      // Standard SQL quotes names with double quotes: the SQLite form uses
      // string literals only.
      Q->SetSQL(HandleResponseStringEncoded(
          *R, "SELECT id, subj, name, note FROM vars_t WHERE subj = '%%subject%%' AND name = '%%from_name%%' AND note = '%%temp%%'",
          false, Encoding));
    } else {
      Q->SetSQL(SQL);
    }
    Q->Open();
    std::vector<std::vector<std::string>> Rows;
    for (; !Q->Eof(); Q->Next())
      Rows.push_back({Q->Fields()[0]->AsString(), Q->Fields()[1]->AsString(), Q->Fields()[2]->AsString(),
                      Q->Fields()[3]->AsString()});
    // The result set is closed before the table is dropped, since SQLite refuses to drop a table
    // that a statement is still reading.
    Q->Close();
    // Exactly one row, with each value unchanged, proves both that the condition matched and that
    // nothing in the values was read as SQL.
    EXPECT_EQ(Rows, (std::vector<std::vector<std::string>>{{"1", Subject, Name, R->Temp}})) << Conn;
    Exec("DROP TABLE vars_t");
    // Pairs with GetQueryWithoutCache at the top of the loop.
    DBInterface::TDBQueryCache::CloseQueryWithoutCache(Q);
  }
}

// ---- The message file rewritten ---------------------------------------------

TEST_F(SystemVariables, MessageFileExpandedInPlace) {
  const std::string Msg = Root + "msg.eml";
  // The body takes its values from the headers of the same file. The line that holds only a set
  // item must vanish together with its line end, and the Subject header in the file stays "Hi".
  WriteFile(Msg, "Subject: Hi\r\nTo: jane@example.com\r\n\r\nFor %%to%% about %%subject%%\r\n$$setsubject x$$\r\nend\r\n");
  R->FileName.Assign(Msg);
  EXPECT_TRUE(ProceedResponseStringFile(*R, ""));
  EXPECT_EQ(ReadFile(Msg), "Subject: Hi\r\nTo: jane@example.com\r\n\r\nFor jane@example.com about Hi\r\nend\r\n");
  EXPECT_EQ(R->FileName.Str(), Msg);

  WriteFile(Msg, "Subject: Two\r\n\r\n%%subject%%\r\n");
  // The second parameter names the place where the message is kept as it was before the expansion;
  // an empty one, as above, keeps no copy.
  EXPECT_TRUE(ProceedResponseStringFile(*R, Root + "orig.eml"));
  EXPECT_EQ(ReadFile(Root + "orig.eml"), "Subject: Two\r\n\r\n%%subject%%\r\n");
  EXPECT_EQ(ReadFile(Msg), "Subject: Two\r\n\r\nTwo\r\n");

  // The original cannot be kept: nothing changes and the answer is false.
  WriteFile(Msg, "Subject: Three\r\n\r\n%%subject%%\r\n");
  EXPECT_FALSE(ProceedResponseStringFile(*R, Root + "no/such/folder/orig.eml"));
  EXPECT_EQ(ReadFile(Msg), "Subject: Three\r\n\r\n%%subject%%\r\n");
  // The message cannot be replaced (its folder is read-only).
  fs::create_directories(Root + "ro");
  const std::string Locked = Root + "ro/msg.eml";
  // Written while the folder still accepts new files. Mode 0555 then bars creating, renaming or
  // removing names in it, although the message file itself could still be written.
  WriteFile(Locked, "Subject: Four\r\n\r\n%%subject%%\r\n");
  ::chmod((Root + "ro").c_str(), 0555);
  R->FileName.Assign(Locked);
  // The result is stored and checked only after the folder is writable again, so that a failing
  // check cannot leave a folder behind that the clean-up is unable to empty.
  const bool Replaced = ProceedResponseStringFile(*R, "");
  ::chmod((Root + "ro").c_str(), 0755);
  // Root is not bound by the folder's mode, so the replacement may succeed there, and only other
  // users can expect a refusal.
  if (::geteuid() != 0) {
    EXPECT_FALSE(Replaced);
  }
  // After a refusal the old message must be complete, neither cut short nor partly expanded.
  if (!Replaced) {
    EXPECT_EQ(ReadFile(Locked), "Subject: Four\r\n\r\n%%subject%%\r\n");
  }
  // No message file.
  R->FileName.Assign(Root + "missing.eml");
  EXPECT_FALSE(ProceedResponseStringFile(*R, ""));
  // A failed call must not leave an empty message behind.
  EXPECT_FALSE(fs::exists(Root + "missing.eml"));
}

}  // namespace
}  // namespace filters_test
