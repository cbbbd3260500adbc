// Header fields of message files and header texts, and the rewriting of a
// message's header block. Expected values of the fixtures in data/mime were
// taken from Python's email package (message_from_bytes, get_all,
// get_param, get_filename, decode_rfc2231) with folds unfolded to one blank.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"

using namespace MimeUnit;
namespace fs = std::filesystem;

namespace {

// TEST_DATA_DIR has to be a string literal set by the build. The trailing slash lets fixture names
// be appended directly.
const std::string kData = std::string(TEST_DATA_DIR) + "/mime/";

// Binary mode keeps CR LF and LF apart, which many expected values depend on. A file that cannot
// be opened reads as "", so a missing file and an empty one look the same here.
std::string ReadAll(const std::string& Name) {
  std::ifstream F(Name, std::ios::binary);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

// Replaces a file that already exists. The stream closes when the function returns, so the text is
// on disk before the code under test opens the file.
void WriteAll(const std::string& Name, const std::string& Text) {
  std::ofstream F(Name, std::ios::binary);
  F << Text;
}

// Gives each test a scratch directory and a log hook that collects messages instead of reporting
// them. The process id in the directory name keeps test processes that run side by side apart;
// within one process the name repeats, so TearDown has to remove the directory.
class MimeHeaders : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir_ = fs::temp_directory_path() / ("mimeheaders_" + std::to_string(getpid()));
    fs::create_directories(Dir_);
    // The list is static and outlives a single test, so messages of the test before would
    // otherwise be counted here.
    Logged().clear();
    // The lambda captures nothing and so cannot reach the fixture object; this is why Logged() is
    // static.
    ErrorLogUnit::LoggingProc = [](const char* Msg) {
      Logged().push_back(Msg);
      return true;
    };
  }
  void TearDown() override {
    // The hook is global state. Without the reset, later tests outside this fixture would still
    // write into the list.
    ErrorLogUnit::LoggingProc = nullptr;
    fs::remove_all(Dir_);
  }
  std::string Path(const std::string& Name) const { return (Dir_ / Name).string(); }
  static std::vector<std::string>& Logged() {
    static std::vector<std::string> L;
    return L;
  }

  fs::path Dir_;
};

// The header block of a fixture (up to and with its empty line).
std::string HeaderOf(const std::string& Text) {
  // CR LF is tried first, and the text must contain an empty line in one of the two styles. For
  // "A: 1\r\n\r\nbody" the match is at 4, and 4 + 4 gives the 8 characters up to and with the
  // empty line.
  std::size_t End = Text.find("\r\n\r\n");
  if (End != std::string::npos) return Text.substr(0, End + 4);
  return Text.substr(0, Text.find("\n\n") + 2);
}

TEST_F(MimeHeaders, LooksUpFieldsInFilesAndTexts) {
  struct {
    const char* Item;
    TFileHeaderString Type;
    std::string Expected;
  } Cases[] = {
      {"Subject:", fhsNormal, "=?iso-8859-1?Q?Gr=FC=DFe?= from the folded line"},
      {"subject: ", fhsCount, "1"},  // the "Subject:" line of the body is not a field
      {"To:", fhsNormal, "one@example.com"},
      {"To:", fhsLast, "two@example.com, three@example.com"},
      {"To:", fhsCount, "2"},
      {"To:", fhsAllValue, "one@example.comtwo@example.com, three@example.com"},
      {"Topic:", fhsNormal, "not-a-recipient"},
      {"Received:", fhsNormal, "from relay.example.com by mx.example.com; Tue, 05 Mar 2013 14:02:03 +0100"},
      {"Content-Type:", fhsNormal, "text/plain; charset=\"utf-8\"; format=flowed"},
      {"X-Missing:", fhsNormal, ""},
      {"X-Missing:", fhsCount, "0"},
  };
  // Both fixtures share one table, so a lookup must not depend on the line ends of the file.
  for (const char* Fixture : {"folded_crlf.eml", "folded_lf.eml"}) {
    const std::string File = kData + Fixture;
    const std::string Header = HeaderOf(ReadAll(File));
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(Fixture) + " " + C.Item + " " + std::to_string(C.Type));
      // Starts as true so that a lookup which leaves the flag untouched fails the X-Missing cases.
      bool Found = true;
      EXPECT_EQ(GetFileHeaderExtStringFull(File, C.Item, Found, C.Type), C.Expected);
      // A missing field shows as "" for a value and as "0" for a count; Found must be false for
      // both.
      EXPECT_EQ(Found, C.Expected != "" && C.Expected != "0");
      // With an empty file name the lookup works on the header text in the last argument and must
      // give the same result as on the file.
      EXPECT_EQ(GetFileHeaderExtString("", C.Item, C.Type, "", Header), C.Expected);
    }
    EXPECT_EQ(GetFileHeaderExtString(File, "To:", fhsNormal, "Topic:"), "two@example.com, three@example.com");
    EXPECT_EQ(GetFileMIMEHeader(File, "Date: "), "Tue, 05 Mar 2013 14:02:03 +0100");
    EXPECT_EQ(GetStringMIMEHeader(Header, "X-Custom:"), "a");
    // The encoded words decode as Python's decode_header and make_header do.
    EXPECT_EQ(DecodeMIMELine(GetFileMIMEHeader(File, "Subject:")), "Gr\xC3\xBC\xC3\x9F" "e from the folded line");
    EXPECT_EQ(DecodeMIMELine(GetStringMIMEHeader(Header, "From:")), "J\xC3\xB6rg <joerg@example.com>");
  }
  // fhsAll keeps the source's line breaks and names, 0xFF after each field.
  EXPECT_EQ(GetFileHeaderExtString(kData + "folded_crlf.eml", "to:", fhsAll),
            "To: one@example.com\r\n\xFFTo: two@example.com,\r\n three@example.com\r\n\xFF");
  EXPECT_EQ(GetFileHeaderExtString(kData + "nothing-here.eml", "To:", fhsCount), "0");
  // With neither a file name nor a header text even a count comes back as "", unlike the "0" for a
  // file that does not exist.
  EXPECT_EQ(GetFileHeaderExtString("", "To:", fhsCount, "", ""), "");
}

TEST_F(MimeHeaders, LookupInHeaderTexts) {
  const std::string Folded = "Subject: a\r\n b\r\n\r\n";
  EXPECT_EQ(GetStringMIMEHeader(Folded, "Subject: "), "a b");
  EXPECT_EQ(GetFileHeaderExtString("", "Subject:", fhsAll, "", Folded), "Subject: a\r\n b\r\n\xFF");
  // The last line, without CR LF, still counts.
  EXPECT_EQ(GetFileHeaderExtString("", "To:", fhsCount, "", "To: a\r\nX: y\r\nTo: b"), "2");
  EXPECT_EQ(GetFileHeaderExtString("", "To:", fhsLast, "", "To: a\r\nX: y\r\nTo: b"), "b");
  // The colon is part of the name: "To:" misses "Topic:", "To" hits it.
  EXPECT_EQ(GetStringMIMEHeader("Topic: t\r\nTo: a\r\n", "To:"), "a");
  // The value begins right after the matched characters, so taking "To" off "Topic: t" leaves
  // "pic: t".
  EXPECT_EQ(GetStringMIMEHeader("Topic: t\r\nTo: a\r\n", "To"), "pic: t");
  // The empty line ends the header, also before any field matched.
  EXPECT_EQ(GetStringMIMEHeader("\r\nTo: a\r\n", "To:"), "");
}

TEST_F(MimeHeaders, LookupStopsAtTheLineLimit) {
  std::string Header;
  // Writes exactly kMaxHeaderLines fields, so the To: line appended below is the first one past
  // the limit. The count therefore stops at the limit and To: is not found.
  for (int i = 0; i < kMaxHeaderLines; ++i) Header += "X-Filler: " + std::to_string(i) + "\r\n";
  EXPECT_EQ(GetFileHeaderExtString("", "X-Filler:", fhsCount, "", Header + "To: late\r\n"),
            std::to_string(kMaxHeaderLines));
  EXPECT_EQ(GetStringMIMEHeader(Header + "To: late\r\n", "To:"), "");
  const std::string File = Path("long.eml");
  // The second line alone uses up kMaxHeaderBytes, so Cc: begins beyond the byte limit while To:
  // lies before it.
  WriteAll(File, "To: first\r\n" + std::string(kMaxHeaderBytes, 'x') + "\r\nCc: late\r\n\r\n");
  EXPECT_EQ(GetFileMIMEHeader(File, "To:"), "first");
  EXPECT_EQ(GetFileMIMEHeader(File, "Cc:"), "");
}

TEST_F(MimeHeaders, ReadsTheFieldsOfAnEntity) {
  const std::string File = kData + "part_rfc2231.eml";
  rtl::TTextRec T;
  FileUnit::AssignTextUTF8(T, File, false);
  ASSERT_EQ(FileUnit::OpenTextUTF8(T, rtl::fmInput, false), 0);
  // FName starts with a value so that the test notices if the call appends to it or leaves it
  // alone.
  AnsiString FType, FCharset, FBoundary, FName = "stale", FEncoding;
  TMIMEHeaderParams Params;
  const std::string Raw = GetMIMEHeaders(T, FType, FCharset, FBoundary, FName, FEncoding, &Params);
  std::string Body;
  // The header reader must consume the empty line and nothing more: the next line read from the
  // same open file is the first body line.
  rtl::Readln(T, Body);
  rtl::CloseFile(T);
  EXPECT_EQ(Raw, HeaderOf(ReadAll(File)));
  EXPECT_EQ(Body, "ZGF0YQ==");
  EXPECT_EQ(FType, "application/octet-stream");
  EXPECT_EQ(FEncoding, "base64");
  EXPECT_EQ(FCharset, "");
  // name*= (RFC 2231) comes back as an encoded word; the later
  // Content-Disposition does not replace a name already found.
  EXPECT_EQ(FName, "=?utf-8?Q?=C3=A9t=C3=A9.txt?=");
  EXPECT_EQ(DecodeMIMELine(FName), "\xC3\xA9t\xC3\xA9.txt");
  // ContentType keeps the field name in front and is unfolded, while ContentDisposition and
  // ContentID hold the value alone.
  EXPECT_EQ(Params.ContentType, "Content-Type: application/octet-stream; name*=utf-8''%C3%A9t%C3%A9.txt");
  EXPECT_EQ(Params.ContentDisposition, "attachment; filename=\"ignored.txt\"");
  EXPECT_EQ(Params.ContentID, "<id1@example.com>");
}

TEST_F(MimeHeaders, ReadsTheHeaderOfAnEmbeddedMessage) {
  const std::string File = kData + "embedded_lf.eml";
  EXPECT_EQ(GetFileMIMEHeaders(File, false), "Content-Type: message/rfc822\r\n\r\n");
  rtl::TTextRec T;
  FileUnit::AssignTextUTF8(T, File, false);
  ASSERT_EQ(FileUnit::OpenTextUTF8(T, rtl::fmInput, false), 0);
  AnsiString FType, FCharset, FBoundary, FName, FEncoding;
  // The last argument makes the reader go on into the embedded message: the result holds only the
  // inner header, whereas GetFileMIMEHeaders above stopped at the outer one. The lines come back
  // with CR LF although the file uses LF.
  const std::string Raw = GetMIMEHeaders(T, FType, FCharset, FBoundary, FName, FEncoding, nullptr, {}, true);
  rtl::CloseFile(T);
  EXPECT_EQ(Raw, "Subject: inner\r\nContent-Type: text/plain; charset=us-ascii; name=\"a \\\"q\\\" b.txt\"\r\n\r\n");
  EXPECT_EQ(FType, "text/plain");
  EXPECT_EQ(FCharset, "us-ascii");
  // Python gives 'a "q" b.txt'; this module hands the value on escaped.
  EXPECT_EQ(FName, "a \\\\\\\"q\\\\\\\" b.txt");
  EXPECT_EQ(GetFileMIMEHeaders(Path("absent.eml")), "");
}

TEST_F(MimeHeaders, SkipLineCountsAsTheFirstField) {
  const std::string File = Path("rest.eml");
  // The file begins with a continuation line. It makes sense only together with the line handed
  // over in the call, as when a caller has already read the first header line itself.
  WriteAll(File, " boundary=\"b1\"\nContent-Transfer-Encoding: 7BIT \n\nbody\n");
  rtl::TTextRec T;
  FileUnit::AssignTextUTF8(T, File, false);
  ASSERT_EQ(FileUnit::OpenTextUTF8(T, rtl::fmInput, false), 0);
  AnsiString FType, FCharset, FBoundary, FName, FEncoding;
  const std::string Raw =
      GetMIMEHeaders(T, FType, FCharset, FBoundary, FName, FEncoding, nullptr, "Content-Type: Multipart/Mixed;");
  rtl::CloseFile(T);
  // The raw text keeps case and trailing blanks, while the type and the encoding come back trimmed
  // and in lower case: "7BIT " becomes "7bit". The boundary is found only if the handed-over line
  // and the continuation are joined into one field.
  EXPECT_EQ(Raw, "Content-Type: Multipart/Mixed;\r\n boundary=\"b1\"\r\nContent-Transfer-Encoding: 7BIT \r\n\r\n");
  EXPECT_EQ(FType, "multipart/mixed");
  EXPECT_EQ(FBoundary, "b1");
  EXPECT_EQ(FEncoding, "7bit");
}

TEST_F(MimeHeaders, OverlongLineEndsTheEntityHeader) {
  const std::string File = Path("long.eml");
  // The X: line is far longer than the reader accepts, and a regular field follows it, so the test
  // can tell where reading stopped.
  WriteAll(File, "Content-Type: text/plain\nX: " + std::string(200000, 'a') + "\nB: c\n\nbody\n");
  rtl::TTextRec T;
  FileUnit::AssignTextUTF8(T, File, false);
  ASSERT_EQ(FileUnit::OpenTextUTF8(T, rtl::fmInput, false), 0);
  AnsiString FType, FCharset, FBoundary, FName, FEncoding;
  const std::string Raw = GetMIMEHeaders(T, FType, FCharset, FBoundary, FName, FEncoding);
  std::string Next;
  rtl::Readln(T, Next);
  rtl::CloseFile(T);
  // A loose bound: it matters that the 200000 characters are not all kept, not where exactly they
  // are cut.
  EXPECT_LE(Raw.size(), 2 * kMaxHeaderBytes);
  // 26 is the length of "Content-Type: text/plain" (24) plus CR LF.
  EXPECT_EQ(Raw.substr(0, 26), "Content-Type: text/plain\r\n");
  EXPECT_EQ(FType, "text/plain");
  EXPECT_EQ(Next, "B: c");  // the long line was read past as a whole
}

TEST(MimeHeaderParameters, FindsParameters) {
  struct {
    const char* Item;
    const char* Value;
    // With true, "charset" must match a whole parameter name and skips xcharset, giving "good".
    // With false it also matches the end of a longer name, giving "bad" from the same text.
    bool DirectMatch;
    // Backslashes and quotes come back escaped once more, so the two characters \" in a value turn
    // into the four \\\". A quoted value may contain the separator, and one whose closing quote is
    // missing runs to the end. In encoded words a blank is written as "_", which is how %20
    // appears in the joined filename.
    std::string Expected;
  } Cases[] = {
      {"charset", "Content-Type: text/plain; charset=\"utf-8\"", false, "utf-8"},
      {"charset", "Content-Type: text/plain; CHARSET=iso-8859-1 ; x=y", false, "iso-8859-1"},
      {"charset", "text/plain; xcharset=bad; charset=good", true, "good"},
      {"charset", "text/plain; xcharset=bad; charset=good", false, "bad"},
      {"charset", "text/plain; charset =spaced", false, "spaced"},
      {"charset", "text/plain", false, ""},
      {"boundary", "multipart/mixed; boundary=\"a;b\"", false, "a;b"},
      {"boundary", "multipart/mixed; boundary=\"open", false, "open"},
      {"name", "a; name=\"x \\\"y\\\" z\"", false, "x \\\\\\\"y\\\\\\\" z"},
      {"name", "a; name=back\\slash", false, "back\\\\slash"},
      {"name", "application/pdf; name*=utf-8''%C3%A9.txt", false, "=?utf-8?Q?=C3=A9.txt?="},
      {"filename", "attachment; filename*0=\"a\"; filename*1=\"b.txt\"", false, "ab.txt"},
      {"filename", "attachment;\r\n filename*0=\"a\"; filename*1=\"b.txt\"", false, "ab.txt"},
      // Encoded continuations (RFC 2231 section 4.1): one value in the
      // charset of the first piece, a plain piece among them as it stands.
      {"filename",
       "attachment; filename*0*=utf-8''%C3%9Cberblick%20L;\r\n filename*1*=%C3%A4nder.xlsx",
       false, "=?utf-8?Q?=C3=9Cberblick_L=C3=A4nder.xlsx?="},
      {"filename", "attachment; filename*0*=utf-8'de'%C3%A9t%C3%A9; filename*1=\" 2024.txt\"", false,
       "=?utf-8?Q?=C3=A9t=C3=A9_2024.txt?="},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(GetHeaderItemItem(C.Item, C.Value, ';', C.DirectMatch, true, '"'), C.Expected) << C.Item << " in "
                                                                                               << C.Value;
  // The continued filename of the fixture, as Python's get_filename reads it.
  const std::string Disposition =
      GetFileHeaderExtString(kData + "folded_lf.eml", "Content-Disposition:", fhsNormal);
  EXPECT_EQ(GetHeaderItemItem("filename", Disposition), "ab.txt");
}

TEST_F(MimeHeaders, ReadsTheRawHeaderBlock) {
  for (const char* Fixture : {"folded_crlf.eml", "folded_lf.eml", "part_rfc2231.eml"}) {
    AnsiString Header;
    ASSERT_TRUE(GetFileHeader(kData + Fixture, Header));
    // Here the source's own line ends are kept, so the LF fixture compares equal byte for byte;
    // GetMIMEHeaders writes CR LF instead.
    EXPECT_EQ(Header, HeaderOf(ReadAll(kData + Fixture))) << Fixture;
  }
  struct {
    // A line with a single dot ends the header just as an empty line does and is itself part of
    // the result. Without any end line the whole text is header.
    std::string Text, Expected;
  } Cases[] = {
      {"\nA: 1\n\nbody", "\n"},  // an empty header: what follows is body
      {"\r\nA: 1\r\n\r\nbody", "\r\n"},
      {"A: 1\r\n.\r\nrest", "A: 1\r\n.\r\n"},
      {"A: 1\n.\nrest", "A: 1\n.\n"},
      {"A: 1\r\nB: 2\r\n", "A: 1\r\nB: 2\r\n"},
      {"", ""},
  };
  for (const auto& C : Cases) {
    WriteAll(Path("raw.eml"), C.Text);
    // The old content must be replaced even by an empty file, for which the call still returns
    // true.
    AnsiString Header = "stale";
    ASSERT_TRUE(GetFileHeader(Path("raw.eml"), Header));
    EXPECT_EQ(Header, C.Expected) << C.Text;
  }
  std::string Lines;
  // The <= writes one line more than the limit allows. Each line "X: 1\n" has 5 characters, so the
  // expected header is the first 5 * kMaxHeaderLines of them.
  for (int i = 0; i <= kMaxHeaderLines; ++i) Lines += "X: 1\n";
  WriteAll(Path("raw.eml"), Lines + "\nbody");
  AnsiString Header;
  ASSERT_TRUE(GetFileHeader(Path("raw.eml"), Header));
  EXPECT_EQ(Header, Lines.substr(0, 5 * kMaxHeaderLines));
  // A single line without a line end, 100 bytes over the limit, is cut at exactly kMaxHeaderBytes.
  WriteAll(Path("raw.eml"), std::string(kMaxHeaderBytes + 100, 'x'));
  ASSERT_TRUE(GetFileHeader(Path("raw.eml"), Header));
  EXPECT_EQ(Header.size(), kMaxHeaderBytes);
  // Header still holds the long line from the call before, so this also checks that a failed read
  // clears it.
  EXPECT_FALSE(GetFileHeader(Path("absent.eml"), Header));
  EXPECT_EQ(Header, "");
}

TEST_F(MimeHeaders, AddsFieldsIntoANewFile) {
  const std::string Source = Path("msg.tmp");
  const std::string Original = ReadAll(kData + "folded_crlf.eml");
  WriteAll(Source, Original);
  const std::string Header = HeaderOf(Original), Body = Original.substr(Header.size());

  // An empty new name selects a default derived from the source, here msg.tmp.tmp. The blanks and
  // the line break around the value are trimmed, and the last argument true puts the field on top.
  EXPECT_EQ(AddMIMEHeader(Source, "X-First: ", " one \r\n", "", true), Source + ".tmp");
  EXPECT_EQ(ReadAll(Source + ".tmp"), "X-First: one\r\n" + Original);
  const std::string Out = Path("out.eml");
  EXPECT_EQ(AddMIMEHeader(Source, "X-Last: ", "two", Out, false), Out);
  // Cutting the last 2 characters removes the CR LF of the empty line. The new field goes there,
  // and the empty line follows it again.
  EXPECT_EQ(ReadAll(Out), Header.substr(0, Header.size() - 2) + "X-Last: two\r\n\r\n" + Body);
  EXPECT_EQ(GetFileHeaderExtString(Out, "Subject:"), "=?iso-8859-1?Q?Gr=FC=DFe?= from the folded line");
  EXPECT_EQ(ReadAll(Source), Original);

  // A value with line breaks is folded: it cannot start a field of its own
  // nor end the header early.
  EXPECT_EQ(AddMIMEHeader(Source, "X-Note: ", "v\r\nBcc: evil@example.com\n\r\n\tkept\rX: y", Out, false), Out);
  const std::string Folded = ReadAll(Out);
  // CR LF, a lone LF and a lone CR all count as breaks and become CR LF. The empty line in the
  // value is dropped, "Bcc:" and "X:" get a leading blank, and the line that starts with a tab
  // stays as it is.
  EXPECT_NE(Folded.find("X-Note: v\r\n Bcc: evil@example.com\r\n\tkept\r\n X: y\r\n\r\nbody line"),
            std::string::npos);
  EXPECT_EQ(GetFileHeaderExtString(Out, "Bcc:", fhsCount), "0");
  // Unfolding turns each break with its leading blank or tab into one blank.
  EXPECT_EQ(GetFileMIMEHeader(Out, "X-Note:"), "v Bcc: evil@example.com kept X: y");
  EXPECT_TRUE(Logged().empty());
}

TEST_F(MimeHeaders, RewriteNeverEmptiesItsSource) {
  // Without an extension the default new name is the source itself.
  const std::string Source = Path("noext");
  WriteAll(Source, "A: 1\r\n\r\nbody\r\n");
  EXPECT_EQ(AddMIMEHeader(Source, "B: ", "2"), "");
  EXPECT_EQ(ChangeMIMEHeader(Source, "A: ", "3"), "");
  EXPECT_EQ(RemoveMIMEHeader(Source, "A:"), "");
  EXPECT_EQ(ReadAll(Source), "A: 1\r\n\r\nbody\r\n");
  // The same file under another spelling of its path; comparing the two strings would not reveal
  // it.
  EXPECT_FALSE(ChangeFileHeader(Source, Path("./noext"), 0, "X: y\r\n"));
  fs::create_symlink(Source, Path("link.eml"));
  // A hard link has no target to resolve, so only the identity of the file shows that both names
  // mean the same one. Opening either name for writing would empty the source.
  fs::create_hard_link(Source, Path("hard.eml"));
  EXPECT_FALSE(ChangeFileHeader(Source, Path("link.eml"), 0, "X: y\r\n"));
  EXPECT_FALSE(ChangeFileHeader(Path("hard.eml"), Source, 0, "X: y\r\n"));
  EXPECT_EQ(ReadAll(Source), "A: 1\r\n\r\nbody\r\n");
  // One message each from the add, the change and the removal above. The direct ChangeFileHeader
  // calls report their refusal only through the return value.
  ASSERT_EQ(Logged().size(), 3u);
  EXPECT_EQ(Logged()[0], "Mime Class: Could not add file header (" + Source + "->" + Source + ")");
  EXPECT_EQ(Logged()[1], "Mime Class: Could not change file header (" + Source + "->" + Source + ")");
  // An unreadable source leaves only the header in the new file.
  EXPECT_FALSE(ChangeFileHeader(Path("absent.eml"), Path("new.eml"), 0, "X: y\r\n"));
  EXPECT_EQ(ReadAll(Path("new.eml")), "X: y\r\n");
  // A target in a directory that does not exist cannot be created, so the call fails.
  EXPECT_FALSE(ChangeFileHeader(Source, Path("no/such/dir.eml"), 0, "X: y\r\n"));
}

TEST_F(MimeHeaders, ChangesAndRemovesFields) {
  const std::string Source = Path("msg.eml");
  const std::string Out = Path("out.eml");
  // The body repeats a field name, so a rewrite that runs past the empty line would show up in the
  // expected texts.
  WriteAll(Source, "Subject: old\r\n folded\r\nX-A: 1\r\nx-b: 2\r\nTo: t\r\nX-C: 3\r\n\r\nX-A: body\r\n");
  struct {
    // In a plain change the name is written as given here, so "to: " turns "To: t" into "to: u".
    // In a pattern change each field keeps its own name: "X-?:" yields "X-A:v" and "x-b:v", with
    // the blank before the value trimmed.
    const char* Item;
    const char* Value;
    // Create adds a field that is absent at the end of the header; without it the file is copied
    // unchanged. Match reads Item as a pattern without regard to case, so "X-*" also takes x-b.
    bool Create, Remove, Match;
    std::string Expected;
  } Cases[] = {
      {"Subject: ", "new", false, false, false,
       "Subject: new\r\nX-A: 1\r\nx-b: 2\r\nTo: t\r\nX-C: 3\r\n\r\nX-A: body\r\n"},
      {"to: ", "u", false, false, false, "Subject: old\r\n folded\r\nX-A: 1\r\nx-b: 2\r\nto: u\r\nX-C: 3\r\n\r\nX-A: body\r\n"},
      {"Cc: ", "c", false, false, false, "Subject: old\r\n folded\r\nX-A: 1\r\nx-b: 2\r\nTo: t\r\nX-C: 3\r\n\r\nX-A: body\r\n"},
      {"Cc: ", "c", true, false, false,
       "Subject: old\r\n folded\r\nX-A: 1\r\nx-b: 2\r\nTo: t\r\nX-C: 3\r\nCc: c\r\n\r\nX-A: body\r\n"},
      {"Subject:", "", false, true, false, "X-A: 1\r\nx-b: 2\r\nTo: t\r\nX-C: 3\r\n\r\nX-A: body\r\n"},
      {"X-*", "", false, true, true, "Subject: old\r\n folded\r\nTo: t\r\n\r\nX-A: body\r\n"},
      {"X-?:", " v", false, false, true,
       "Subject: old\r\n folded\r\nX-A:v\r\nx-b:v\r\nTo: t\r\nX-C:v\r\n\r\nX-A: body\r\n"},
      {"Subject: ", "one\r\nInjected: yes", false, false, false,
       "Subject: one\r\n Injected: yes\r\nX-A: 1\r\nx-b: 2\r\nTo: t\r\nX-C: 3\r\n\r\nX-A: body\r\n"},
  };
  for (const auto& C : Cases) {
    // The new name is returned even when no field matched, so success does not mean that something
    // changed.
    EXPECT_EQ(ChangeMIMEHeader(Source, C.Item, C.Value, C.Create, Out, C.Remove, C.Match), Out) << C.Item;
    EXPECT_EQ(ReadAll(Out), C.Expected) << C.Item;
  }
  EXPECT_EQ(RemoveMIMEHeader(Source, "X-*", Out, true), Out);
  EXPECT_EQ(ReadAll(Out), "Subject: old\r\n folded\r\nTo: t\r\n\r\nX-A: body\r\n");
  EXPECT_EQ(ReadAll(Source), "Subject: old\r\n folded\r\nX-A: 1\r\nx-b: 2\r\nTo: t\r\nX-C: 3\r\n\r\nX-A: body\r\n");
}

TEST_F(MimeHeaders, TheFieldFoundIsTheFieldChanged) {
  const std::string Source = Path("msg.eml");
  const std::string Out = Path("out.eml");
  struct {
    std::string Text;
    const char* Item;
    bool Remove, Match;
    std::string Expected;
  } Cases[] = {
      // The last line of a header without a line end.
      {"X-Spam-Flag: YES", "X-Spam-Flag:", true, false, ""},
      {"To: a\r\nX-Spam-Flag: YES", "X-Spam-Flag: ", false, false, "To: a\r\nX-Spam-Flag: NO\r\n"},
      {"To: a\r\nX-Spam-Flag: YES", "X-*", true, true, "To: a\r\n"},
      // A lower-case decoy goes, and so does the field itself.
      {"x-spam-flag: decoy\r\nX-Spam-Flag: YES\r\n\r\nbody\r\n", "X-*", true, true, "\r\nbody\r\n"},
      {"x-spam-flag: decoy\r\nX-Spam-Flag: YES\r\nTo: a\r\n\r\nb\r\n", "X-Spam-*", true, true, "To: a\r\n\r\nb\r\n"},
      // Blanks or a tab before the colon.
      {"X-Spam-Flag : YES\r\nTo: a\r\n\r\nb\r\n", "X-*", true, true, "To: a\r\n\r\nb\r\n"},
      {"X-Spam-Flag\t: YES\r\nTo: a\r\n\r\nb\r\n", "X-Spam-Flag:", true, false, "To: a\r\n\r\nb\r\n"},
      {"To: a\r\nX-Spam-Flag : YES\r\n\r\nb\r\n", "X-Spam-Flag: ", false, false, "To: a\r\nX-Spam-Flag: NO\r\n\r\nb\r\n"},
      // Continuation lines go with their field.
      {"X-A: 1\r\n 2\r\n\t3\r\nTo: a\r\n\r\nb\r\n", "x-a:", true, false, "To: a\r\n\r\nb\r\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text + " / " + C.Item);
    WriteAll(Source, C.Text);
    // "NO" is passed in each case but must have no effect where Remove is set.
    EXPECT_EQ(ChangeMIMEHeader(Source, C.Item, "NO", false, Out, C.Remove, C.Match), Out);
    EXPECT_EQ(ReadAll(Out), C.Expected);
  }
  // Every field removed: the header stays a header, and the body's first
  // paragraph, though it looks like fields, stays body.
  WriteAll(Source, "X-Spam-Flag: YES\r\n\r\nX-Spam-Flag: NO\r\n\r\ntext\r\n");
  ASSERT_EQ(RemoveMIMEHeader(Source, "X-*", Out, true), Out);
  // The header is now only its empty line. Without that line the body's X-Spam-Flag: would become
  // a header field, and the second removal below would delete it.
  EXPECT_EQ(ReadAll(Out), "\r\nX-Spam-Flag: NO\r\n\r\ntext\r\n");
  const std::string Again = Path("again.eml");
  ASSERT_EQ(RemoveMIMEHeader(Out, "X-*", Again, true), Again);
  EXPECT_EQ(ReadAll(Again), "\r\nX-Spam-Flag: NO\r\n\r\ntext\r\n");
  ASSERT_EQ(AddMIMEHeader(Out, "To: ", "a", Again), Again);
  // The new field goes ahead of the empty line, which keeps separating header and body.
  EXPECT_EQ(ReadAll(Again), "To: a\r\n\r\nX-Spam-Flag: NO\r\n\r\ntext\r\n");
  // A header of one line without its line end: the new field gets a line.
  WriteAll(Source, "To: a");
  ASSERT_EQ(AddMIMEHeader(Source, "X-Added: ", "yes", Out), Out);
  EXPECT_EQ(ReadAll(Out), "To: a\r\nX-Added: yes\r\n");
  // Nor does it land inside the last field's continuation lines.
  WriteAll(Source, "To: a\n b");
  ASSERT_EQ(ChangeMIMEHeader(Source, "X-Spam-Flag: ", "NO", true, Out), Out);
  // The LF inside the old field stays, while the missing line end and the new field are written
  // with CR LF.
  EXPECT_EQ(ReadAll(Out), "To: a\n b\r\nX-Spam-Flag: NO\r\n");
  WriteAll(Source, "To: a\r\n b\r\n\tc\r\n");
  ASSERT_EQ(AddMIMEHeader(Source, "X-Added: ", "yes", Out), Out);
  // Here the header ends with a complete line, and the same kind of call puts the new field on top
  // instead of after To:.
  EXPECT_EQ(ReadAll(Out), "X-Added: yes\r\nTo: a\r\n b\r\n\tc\r\n");
  EXPECT_EQ(GetFileHeaderExtString(Out, "To:"), "a b c");
  // A field that begins just before the header's byte limit is changed
  // whole, its rest beyond the limit included.
  const std::string Filler = "X-Pad: " + std::string(kMaxHeaderBytes - 7 - 2 - 20, 'p') + "\r\n";
  // Filler is 7 + (kMaxHeaderBytes - 29) + 2 bytes long, so this field starts 20 bytes before the
  // limit. "X-Spam-Flag: YES " takes 17 of them, and all but 3 of the y characters and the whole
  // continuation line lie beyond.
  const std::string Long = "X-Spam-Flag: YES " + std::string(200, 'y') + "\r\n " + std::string(100, 'z') + "\r\n";
  WriteAll(Source, Filler + Long + "To: a\r\n\r\nbody\r\n");
  ASSERT_EQ(ChangeMIMEHeader(Source, "X-Spam-Flag: ", "NO", false, Out), Out);
  EXPECT_EQ(ReadAll(Out), Filler + "X-Spam-Flag: NO\r\nTo: a\r\n\r\nbody\r\n");
  ASSERT_EQ(RemoveMIMEHeader(Source, "X-Spam-*", Out, true), Out);
  EXPECT_EQ(ReadAll(Out), Filler + "To: a\r\n\r\nbody\r\n");
  // Its line break falling just on the limit.
  const std::string Exact = "X-Pad: " + std::string(kMaxHeaderBytes - 7 - 2, 'p') + "\r\n";
  // Exact is 7 + (kMaxHeaderBytes - 9) + 2 = kMaxHeaderBytes long, so " more" starts right behind
  // the limit. It must still be seen as a continuation of X-Pad, or it would be left behind as the
  // first line of the new file.
  WriteAll(Source, Exact + " more\r\nTo: a\r\n\r\nbody\r\n");
  ASSERT_EQ(RemoveMIMEHeader(Source, "X-Pad:", Out), Out);
  EXPECT_EQ(ReadAll(Out), "To: a\r\n\r\nbody\r\n");
}

}  // namespace
