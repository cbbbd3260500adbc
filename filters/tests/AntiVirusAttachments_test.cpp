// Attachment extraction and removal on real messages: messages built by
// Python's email package the way mail clients shape them (nested
// multiparts, an inline image, RFC 2231 and RFC 2047 names, a forwarded
// message, quoted-printable, uuencoded blocks) and an Outlook-shaped one.
// What the extraction writes is compared with the payloads Python's email
// decodes from the same message; what the removal writes is read back by
// Python's email.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "filters/AntiVirusUnit.h"
#include "testsupport/Files.h"
#include "testsupport/PythonReadings.h"

namespace filters_test {
namespace {

namespace fs = std::filesystem;
using namespace AntiVirusUnit;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// Runs attachment extraction and removal on message files and compares the results with an
// independent reading by Python. Two scripts do the Python side: one generates the messages once
// for the whole suite, the other prints a message's leaf parts as text that is parsed back into a
// reading. Extraction tests compare written files with those payloads. Removal tests first list a
// message's attachments, mark entries in that list, let the removal rewrite the message file in
// place and then read the file again. Tests that rewrite a message use a file in their own folder,
// because the generated ones are shared.
std::string DataFile(const std::string& Name) { return std::string(TEST_DATA_DIR) + "/attachments/" + Name; }

// The command goes through the shell, so callers put quotes around their paths. A non-zero exit
// status fails the test, but the output collected so far is still returned.
std::string RunCommand(const std::string& Command) {
  std::string Out;
  if (FILE* P = ::popen(Command.c_str(), "r")) {
    char Buf[4096];
    // Appending by the count read keeps zero bytes. Reading up to the end before closing the pipe
    // also keeps the command from being cut off while it still writes.
    for (std::size_t N; (N = std::fread(Buf, 1, sizeof Buf, P)) > 0;) Out.append(Buf, N);
    EXPECT_EQ(::pclose(P), 0) << Command;
  }
  return Out;
}

/// One leaf part as Python's email reads it.
struct TLeaf {
  std::string Type, Name, Payload;
};

struct TReading {
  std::vector<TLeaf> Leaves;
  // Stays -1 when the script prints no count, so a check for 0 defects also fails if the script
  // gave no usable output.
  int Defects = -1;
};

// Parses one record per line with tab-separated fields: "leaf", type, name and payload, or
// "defects" and a number. The payload travels as hex, so tabs, line breaks and zero bytes in it
// cannot disturb the splitting.
TReading PythonReading(const std::string& Message) {
  TReading R;
  const std::string Out = RunCommand("python3 '" + DataFile("readparts.py") + "' '" + Message + "'");
  for (std::size_t Pos = 0; Pos < Out.size();) {
    std::size_t LF = Out.find('\n', Pos);
    // A last line without a line feed is taken up to the end of the output; the position then
    // moves past the end and the loop stops.
    if (LF == std::string::npos) LF = Out.size();
    std::vector<std::string> F;
    const std::string Line = Out.substr(Pos, LF - Pos);
    // Empty fields are kept, so a leaf without a name still has four fields. For the last field
    // the huge length passed to substr is cut at the end of the line: "defects", tab, "0" gives
    // exactly two fields.
    for (std::size_t P = 0;;) {
      const std::size_t Tab = Line.find('\t', P);
      F.push_back(Line.substr(P, Tab - P));
      if (Tab == std::string::npos) break;
      P = Tab + 1;
    }
    if (F.size() == 4 && F[0] == "leaf") R.Leaves.push_back({F[1], F[2], testsupport::FromHex(F[3])});
    if (F.size() == 2 && F[0] == "defects") R.Defects = std::stoi(F[1]);
    Pos = LF + 1;
  }
  return R;
}

/// A new folder in the system's temporary folder, with a trailing "/".
std::string MakeTempFolder(const std::string& Prefix) {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
  // and its changed value is the folder's real name. An empty result means that no folder was
  // made.
  std::string Pattern = (fs::temp_directory_path() / (Prefix + "XXXXXX")).string();
  if (!::mkdtemp(Pattern.data())) return {};
  return Pattern + "/";
}

// Uses two folders with different lifetimes: Messages is made once and shared by the tests of the
// suite, while Root is new for each test. A test that changes a generated message must work on a
// Copy, or later tests would read the changed file.
class AttachmentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Messages = MakeTempFolder("attachment-messages-");
    RunCommand("python3 '" + DataFile("mkmessages.py") + "' '" + Messages + "'");
  }
  static void TearDownTestSuite() {
    // The error_code form of remove_all does not throw for a file system error, so cleaning up
    // cannot turn into a test failure.
    std::error_code EC;
    fs::remove_all(Messages, EC);
  }
  void SetUp() override {
    Root = MakeTempFolder("attachments-");
    // Only the path is set here. The extraction creates the folder when it has something to write,
    // which lets a test check that a names-only run leaves no folder behind.
    Out = Root + "out/";
  }
  void TearDown() override {
    std::error_code EC;
    fs::remove_all(Root, EC);
  }

  /// A copy of a message in this test's folder.
  std::string Copy(const std::string& From, const std::string& Name) {
    const std::string To = Root + Name;
    WriteFileBytes(To, ReadFileBytes(From));
    return To;
  }
  std::string Write(const std::string& Name, const std::string& Text) {
    WriteFileBytes(Root + Name, Text);
    return Root + Name;
  }

  static std::unique_ptr<TAttachmentList> Extract(const std::string& File, const std::string& Folder,
                                                  int AllParts = 0, bool NoHTML = false, bool OverWrite = false,
                                                  bool NoContent = false) {
    // The extraction allocates the list itself. The pointer stays null when there is nothing to
    // list, so callers test it before using an entry.
    std::unique_ptr<TAttachmentList> L;
    ExtractAttachments(File, Folder, L, AllParts, NoHTML, OverWrite, NoContent, true);
    return L;
  }

  static std::vector<std::string> Names(const TAttachmentList* L) {
    std::vector<std::string> R;
    // A null list gives an empty vector, so a failed extraction shows up as a readable mismatch of
    // names instead of a crash.
    for (int I = 0; L && I < L->Count(); ++I) R.push_back(L->Attachment(I)->AttachmentName);
    return R;
  }

  static inline std::string Messages;
  std::string Root, Out;
};

// ---- Extraction ---------------------------------------------------------------

TEST_F(AttachmentTest, ClientMessageGivesWhatPythonDecodes) {
  const std::string Msg = Messages + "client.eml";
  const auto L = Extract(Msg, Out);
  ASSERT_TRUE(L);
  // Named parts in file order, depth first; the unnamed HTML body gets a
  // generated name, the forwarded message's own attachment is found inside it.
  EXPECT_EQ(Names(L.get()), (std::vector<std::string>{"", "logo.png", "Grüße Bericht.pdf", "notes.txt", "inner.bin"}));
  const TReading P = PythonReading(Msg);
  ASSERT_EQ(P.Defects, 0);
  std::map<std::string, std::string> Python;
  // Unnamed leaves are keyed by their type, so two unnamed leaves of one type share an entry and
  // the last one wins. That does not matter here: the only unnamed entry looked up is the HTML
  // body, and the message has a single one.
  for (const TLeaf& Leaf : P.Leaves) Python[Leaf.Name.empty() ? Leaf.Type : Leaf.Name] = Leaf.Payload;
  for (int I = 0; I < L->Count(); ++I) {
    const TAttachmentObject& A = *L->Attachment(I);
    SCOPED_TRACE(A.AttachmentFile);
    // rfind with position 0 can match only at the start, so this is a prefix test: the file must
    // lie under the output folder.
    EXPECT_EQ(A.AttachmentFile.rfind(Out, 0), 0u);
    EXPECT_TRUE(A.Delete);
    EXPECT_EQ(A.MailFile.Str(), Msg);
    EXPECT_EQ(A.Size, static_cast<int64_t>(fs::file_size(A.AttachmentFile)));
    std::string Expected = Python[A.AttachmentName.empty() ? A.ContentType : A.AttachmentName];
    std::string Got = ReadFileBytes(A.AttachmentFile);
    if (A.ContentType.starts_with("text/")) {
      // Text is written with the store's line ends.
      std::string Lf;
      // Python's payload for these parts has bare line feeds while the written file has CRLF, so
      // carriage returns are dropped before comparing. Other types are compared byte for byte.
      for (char C : Got)
        if (C != '\r') Lf += C;
      Got = Lf;
    }
    EXPECT_EQ(Got, Expected);
  }
  const TAttachmentObject& Html = *L->Attachment(0);
  EXPECT_EQ(Html.ContentType, "text/html");
  EXPECT_TRUE(Html.NonBoundary);
  EXPECT_TRUE(Html.AttachmentFile.ends_with(".html"));
  EXPECT_EQ(L->Attachment(1)->ContentID, "<logo@remote.test>");
  EXPECT_EQ(L->Attachment(1)->ContentType, "image/png");
  EXPECT_FALSE(L->Attachment(1)->NonBoundary);
  EXPECT_EQ(L->Attachment(2)->ContentType, "application/pdf");

  // Without HTML bodies, and names only.
  EXPECT_EQ(Names(Extract(Msg, Root + "none/", 0, true, false, true).get()),
            (std::vector<std::string>{"logo.png", "Grüße Bericht.pdf", "notes.txt", "inner.bin"}));
  // A names-only run writes no content, so the target folder must not appear either.
  EXPECT_FALSE(fs::exists(Root + "none/"));
  // Names are joined with ", ". The leading separator comes from the unnamed HTML body, whose
  // empty name is the first item.
  EXPECT_EQ(GetAttachmentNames(Msg), ", logo.png, Grüße Bericht.pdf, notes.txt, inner.bin");
}

TEST_F(AttachmentTest, OutlookNamesAreDecodedWithTheFirstCharsetAndFiltered) {
  const auto L = Extract(DataFile("outlook.eml"), Out);
  ASSERT_TRUE(L);
  EXPECT_EQ(Names(L.get()), (std::vector<std::string>{"BüroPlan.xls", "winmail.dat"}));
  EXPECT_EQ(L->Attachment(1)->ContentType, "application/ms-tnef");
  const TReading P = PythonReading(DataFile("outlook.eml"));
  // Python counts the unnamed text body as leaf 0, but the extraction does not list it. Entry 0
  // therefore matches leaf 1, and entry 1 matches leaf 2.
  ASSERT_EQ(P.Leaves.size(), 3u);
  EXPECT_EQ(ReadFileBytes(L->Attachment(0)->AttachmentFile), P.Leaves[1].Payload);
  EXPECT_EQ(ReadFileBytes(L->Attachment(1)->AttachmentFile), P.Leaves[2].Payload);
}

TEST_F(AttachmentTest, ARawUTF8NameAfterAnASCIITextKeepsItsLetters) {
  // Webmail and phone clients write the name in raw UTF-8; the text part
  // before it names us-ascii, which holds none of its accented letters, or
  // Latin-1, in which the name's bytes would read as other letters. A raw
  // name that is not UTF-8 is still read in the text's charset.
  const struct {
    const char* Charset;
    std::string Raw, Want;
  } Cases[] = {
      {"us-ascii", "R\xc3\xa9sum\xc3\xa9 M\xc3\xbcller.pdf", "R\xc3\xa9sum\xc3\xa9 M\xc3\xbcller.pdf"},
      {"iso-8859-1", "R\xc3\xa9sum\xc3\xa9 M\xc3\xbcller.pdf", "R\xc3\xa9sum\xc3\xa9 M\xc3\xbcller.pdf"},
      {"iso-8859-1", "R\xe9sum\xe9 M\xfcller.pdf", "R\xc3\xa9sum\xc3\xa9 M\xc3\xbcller.pdf"},
  };
  // In the last case the byte E9 is followed by "s", which is not valid UTF-8, so the name is read
  // as Latin-1. There E9 is "é", which becomes the two bytes C3 A9 in the expected name.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Charset + (": " + C.Raw));
    const std::string Msg = Write("rawname.eml",
                                  "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                                  "boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=" +
                                      std::string(C.Charset) + "\r\n\r\nSee attached.\r\n--b\r\n"
                                      "Content-Type: application/pdf; name=\"" + C.Raw + "\"\r\n"
                                      "Content-Disposition: attachment; filename=\"" + C.Raw + "\"\r\n"
                                      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n");
    const auto L = Extract(Msg, Out);
    EXPECT_EQ(Names(L.get()), (std::vector<std::string>{C.Want}));
    EXPECT_EQ(ReadFileBytes(Out + C.Want), "%PDF-1.4\n");
  }
}

TEST_F(AttachmentTest, AllPartsAndWholeMessage) {
  const std::string Plain = Write("plain.eml", "From: a@remote.test\r\nSubject: hi\r\n\r\nJust text.\r\n");
  // With AllParts at 0, a message that holds nothing but unnamed plain text gives no list at all
  // rather than an empty one.
  EXPECT_FALSE(Extract(Plain, Out, 0));
  // Without a content type the parts are guessed, and unnamed ones are not
  // taken: the message itself is the one entry.
  const auto One = Extract(Plain, Out, 1);
  ASSERT_TRUE(One);
  ASSERT_EQ(One->Count(), 1);
  // With one, the unnamed body comes first, whole with its last line break.
  const std::string Typed = Write("typed.eml", "From: a@remote.test\r\nContent-Type: text/plain\r\n\r\nJust text.\r\n");
  const auto Body = Extract(Typed, Out, 1);
  ASSERT_TRUE(Body);
  // The two entries are the unnamed body and the message file itself.
  ASSERT_EQ(Body->Count(), 2);
  EXPECT_TRUE(Body->Attachment(0)->AttachmentFile.ends_with(".tmp"));
  EXPECT_TRUE(Body->Attachment(0)->NonBoundary);
  EXPECT_EQ(ReadFileBytes(Body->Attachment(0)->AttachmentFile), "Just text.\r\n");
  EXPECT_FALSE(Extract(Typed, Out, 0));
  const TAttachmentObject& Whole = *One->Attachment(0);
  EXPECT_EQ(Whole.AttachmentName, "plain.eml");
  EXPECT_EQ(Whole.AttachmentFile, Plain);
  // This entry points at the message file itself and not at an extracted copy, so it must not be
  // flagged for deletion. Extracted files do carry the flag.
  EXPECT_FALSE(Whole.Delete);
  EXPECT_TRUE(Whole.NonBoundary);
  EXPECT_EQ(Whole.Size, static_cast<int64_t>(fs::file_size(Plain)));
  const auto Two = Extract(Plain, Out, 2);
  ASSERT_TRUE(Two);
  EXPECT_EQ(Names(Two.get()), std::vector<std::string>{"plain.eml"});
  // A message that cannot be opened leaves the list as it was.
  std::unique_ptr<TAttachmentList> L;
  ExtractAttachments(Root + "missing.eml", Out, L, 1);
  EXPECT_FALSE(L);
  EXPECT_EQ(GetAttachmentNames(Plain), "");
}

TEST_F(AttachmentTest, UuencodedBlocksWithAndWithoutEnd) {
  const std::string Msg = Messages + "uuencoded.eml";
  const auto L = Extract(Msg, Out);
  ASSERT_TRUE(L);
  ASSERT_EQ(L->Count(), 2);
  // The two uuencoded blocks hold the same bytes as the PDF and the logo of the client message, so
  // Python's reading of that message provides the expected contents.
  const TReading Many = PythonReading(Messages + "client.eml");
  std::string Pdf, Png;
  for (const TLeaf& Leaf : Many.Leaves) {
    if (Leaf.Name == "Grüße Bericht.pdf") Pdf = Leaf.Payload;
    if (Leaf.Name == "logo.png") Png = Leaf.Payload;
  }
  EXPECT_EQ(L->Attachment(0)->AttachmentFile, Out + "first.bin");
  EXPECT_EQ(ReadFileBytes(Out + "first.bin"), Pdf);
  EXPECT_EQ(ReadFileBytes(Out + "second.png"), Png) << "a block without \"end\" runs to the end of the file";
  EXPECT_TRUE(L->Attachment(0)->NonBoundary);
  // The file on disk takes its name from the "begin" line, but the entry's own name stays empty.
  // Two empty names joined with ", " give the lone separator expected below.
  EXPECT_EQ(L->Attachment(0)->AttachmentName, "");
  EXPECT_EQ(GetAttachmentNames(Msg), ", ");
}

TEST_F(AttachmentTest, HostileNamesStayInsideTheFolder) {
  const std::string Msg = Write("hostile.eml",
                                "From: x@remote.test\r\nMIME-Version: 1.0\r\n"
                                "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                                "--b1\r\nContent-Type: application/octet-stream; name=\"../../escaped.txt\"\r\n\r\none\r\n"
                                "--b1\r\nContent-Type: application/octet-stream; name=\"..\"\r\n\r\ntwo\r\n"
                                "--b1\r\nContent-Type: application/octet-stream; name=\"/etc/passwd\"\r\n\r\nthree\r\n"
                                "--b1\r\nContent-Type: text/plain\r\n\r\nbegin 644 ../../uu-escaped\r\n"
                                "#86)C\r\n`\r\nend\r\nbegin 644 ..\r\n#86)C\r\nend\r\n"
                                "--b1--\r\n");
  const auto L = Extract(Msg, Out);
  ASSERT_TRUE(L);
  // Three named parts and the two uuencoded blocks inside the text part make five entries.
  ASSERT_EQ(L->Count(), 5);
  for (int I = 0; I < L->Count(); ++I) {
    const fs::path P = L->Attachment(I)->AttachmentFile;
    // parent_path drops the trailing slash, so it is added again before comparing. Equality with
    // the output folder also rules out subfolders.
    EXPECT_EQ(P.parent_path().string() + "/", Out) << P;
    EXPECT_TRUE(fs::is_regular_file(P)) << P;
  }
  // Slashes are removed and dots stay, so "../../escaped.txt" becomes "....escaped.txt". A name of
  // only ".." ends up empty, yet its part is still written under some file name. The last two are
  // uuencoded blocks, which have no entry name.
  EXPECT_EQ(Names(L.get()), (std::vector<std::string>{"....escaped.txt", "", "etcpasswd", "", ""}));
  // "#" is 35 - 32 = 3 bytes. The characters "86)C" stand for 24, 22, 9 and 35, whose 24 bits form
  // the bytes 61, 62 and 63 in hex: "abc".
  EXPECT_EQ(ReadFileBytes(Out + "....uu-escaped"), "abc");
  EXPECT_FALSE(fs::exists(Root + "escaped.txt"));
  // weakly_canonical resolves the ".." steps even if the file does not exist. The path checked
  // lies beside this test's root folder, two levels above the output folder.
  EXPECT_FALSE(fs::exists(fs::weakly_canonical(Out + "../../uu-escaped")));
  std::size_t Files = 0;
  // The recursive walk counts folders as well as files, which is why the output folder is part of
  // the expected number. A file written anywhere else below the root would raise the count.
  for ([[maybe_unused]] const auto& E : fs::recursive_directory_iterator(Root)) ++Files;
  EXPECT_EQ(Files, 2u + 5u) << "the message, the folder and the five files";
}

TEST_F(AttachmentTest, SameNamesDotsLongLinesAndTheLimit) {
  const std::string Long(1000, 'L');
  const std::string Msg = Write("same.eml",
                                "From: x@remote.test\r\nMIME-Version: 1.0\r\n"
                                "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                                "--b1\r\nContent-Type: text/plain; name=\"a.txt\"\r\n\r\n..\r\n.x\r\n" + Long + "\r\n"
                                "--b1\r\nContent-Type: text/plain; name=\"a.txt\"\r\n\r\nsecond\r\n--b1--\r\n");
  auto L = Extract(Msg, Out);
  ASSERT_TRUE(L);
  ASSERT_EQ(L->Count(), 2);
  // One leading dot is taken off a line, so ".." becomes "." and ".x" becomes "x". The
  // 1000-character line must come out unbroken, and the line break before the next delimiter
  // belongs to that delimiter and not to the content.
  EXPECT_EQ(ReadFileBytes(Out + "a.txt"), ".\r\nx\r\n" + Long);
  const std::string Second = L->Attachment(1)->AttachmentFile;
  EXPECT_NE(Second, Out + "a.txt");
  // The second file keeps its own name as the ending and gets something put before it, so the
  // first file is not overwritten.
  EXPECT_TRUE(Second.ends_with(".a.txt")) << Second;
  EXPECT_EQ(ReadFileBytes(Second), "second");
  // With OverWrite the second writes over the first.
  L = Extract(Msg, Root + "ow/", 0, false, true);
  EXPECT_EQ(L->Attachment(1)->AttachmentFile, Root + "ow/a.txt");
  EXPECT_EQ(ReadFileBytes(Root + "ow/a.txt"), "second");

  // 210 attachments: the first 201 are listed.
  L = Extract(Messages + "many.eml", Out, 0, false, false, true);
  ASSERT_TRUE(L);
  EXPECT_EQ(L->Count(), MaxAttachments);
  // The names count from 0, so the last of the 201 listed entries has index 200. Names only are
  // requested, which avoids writing the contents.
  EXPECT_EQ(L->Attachment(200)->AttachmentName, "f200.dat");
}

TEST_F(AttachmentTest, BoundaryGuessedWhenTheHeaderHasNone) {
  // A message whose header lost its Content-Type: the parts are found by
  // their "--" lines followed by a "Content-" line.
  const std::string Msg = Write("guess.eml",
                                "From: x@remote.test\r\nSubject: lost header\r\n\r\nPreamble text.\r\n"
                                "--not a boundary\r\n"
                                "--xyz\r\nContent-Type: text/plain\r\n\r\nunnamed\r\n"
                                "--xyz\r\nContent-Type: application/pdf; name=\"found.pdf\"\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--xyz--\r\n");
  // "--not a boundary" must be passed over because the line after it does not start with
  // "Content-". Otherwise the real "--xyz" parts would not be found. The message file itself comes
  // last in the list.
  const auto L = Extract(Msg, Out, 1);
  ASSERT_TRUE(L);
  EXPECT_EQ(Names(L.get()), (std::vector<std::string>{"found.pdf", "guess.eml"}));
  EXPECT_EQ(ReadFileBytes(Out + "found.pdf"), "%PDF");
}

// ---- Removal --------------------------------------------------------------------

/// A list of the message's attachments with the named ones marked.
std::unique_ptr<TAttachmentList> Marked(const std::string& Msg, const std::map<std::string, std::string>& Remove,
                                        TAttachmentActionType Action = vtRemove) {
  // Lists names only, without a folder, because the removal works on the message file and needs no
  // extracted contents. The map goes from attachment name to the text stored in Data, which the
  // notice later shows as the virus name. Every entry with a matching name is marked, and the
  // others keep their default action.
  std::unique_ptr<TAttachmentList> L;
  ExtractAttachments(Msg, {}, L, 0, false, false, true);
  for (int I = 0; L && I < L->Count(); ++I)
    if (auto It = Remove.find(L->Attachment(I)->AttachmentName); It != Remove.end()) {
      L->Attachment(I)->ActionType = Action;
      L->Attachment(I)->Data = It->second;
    }
  return L;
}

std::vector<std::string> LeafNames(const TReading& R) {
  std::vector<std::string> V;
  // The separator is written even for an unnamed leaf, so "text/plain|" means a plain text part
  // without a name.
  for (const TLeaf& L : R.Leaves) V.push_back(L.Type + "|" + L.Name);
  return V;
}

TEST_F(AttachmentTest, RemovalWithNoticeReplacementRenameAndSilentDrop) {
  const TReading Original = PythonReading(Messages + "client.eml");
  struct TCase {
    const char* What;
    bool Silent;
    // A non-empty mask renames the part instead of removing it. Only the first "*" stands for the
    // old name: "*.blocked*" turns "a.pdf" into "a.pdf.blocked*", with the second star kept as it
    // is.
    const char* Mask;
    bool Replace;
    std::vector<std::string> Leaves;
  } Cases[] = {
      {"notice", false, "", false,
       {"text/plain|", "text/html|", "image/png|logo.png", "text/plain|", "text/plain|notes.txt", "text/plain|",
        "application/octet-stream|inner.bin"}},
      {"replacement", false, "", true,
       {"text/plain|", "text/html|", "image/png|logo.png", "application/octet-stream|Grüße Bericht.pdf",
        "text/plain|notes.txt", "text/plain|", "application/octet-stream|inner.bin"}},
      {"silent", true, "", false,
       {"text/plain|", "text/html|", "image/png|logo.png", "text/plain|notes.txt", "text/plain|",
        "application/octet-stream|inner.bin"}},
      {"renamed", true, "*.blocked*", false,
       {"text/plain|", "text/html|", "image/png|logo.png", "application/pdf|Grüße Bericht.pdf.blocked*",
        "text/plain|notes.txt", "text/plain|", "application/octet-stream|inner.bin"}},
      {"renamed encoded", true, "*.blocked", false,
       {"text/plain|", "text/html|", "image/png|logo.png", "application/pdf|Grüße Bericht.pdf.blocked",
        "text/plain|notes.txt", "text/plain|", "application/octet-stream|inner.bin"}},
  };
  // The length is given because the text holds a zero byte: 8 + 1 + 5 + 1 = 15. Without it the
  // string would end after "replaced", and the test would not show that binary content survives
  // the replacement.
  const std::string Replacement = Write("replacement.txt", std::string("replaced\0bytes\xff", 15));
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    // One rename case with the name as it stands in the header, one with
    // the RFC 2231 form Python wrote.
    std::string Msg = Copy(Messages + "client.eml", std::string(Case.What) + ".eml");
    if (std::string(Case.What) == "renamed") {
      std::string Text = ReadFileBytes(Msg);
      const std::size_t At = Text.find("filename*=utf-8''Gr%C3%BC%C3%9Fe%20Bericht.pdf");
      ASSERT_NE(At, std::string::npos);
      // 46 is the length of the whole encoded parameter searched for above. The edit is written to
      // disk before the reference copy is read, so that copy already contains the plain name.
      Text.replace(At, 46, "filename=\"Grüße Bericht.pdf\"");
      WriteFileBytes(Msg, Text);
    }
    const std::string Before = ReadFileBytes(Msg);
    auto L = Marked(Msg, {{"Grüße Bericht.pdf", "Eicar-Test-Signature"}, {"inner.bin", ""}});
    ASSERT_TRUE(L);
    // inner.bin was marked together with the PDF and is now set back to no action. It must stay in
    // the message although its entry was touched.
    for (int I = 0; I < L->Count(); ++I)
      if (L->Attachment(I)->AttachmentName == "inner.bin") L->Attachment(I)->ActionType = vtNone;
    // The replacement is set on every entry, but only the one marked for removal may be replaced;
    // the expected leaves show the others under their old types and names.
    for (int I = 0; I < L->Count(); ++I) {
      L->Attachment(I)->Replace = Case.Replace;
      L->Attachment(I)->ReplaceFile.Assign(Replacement);
    }
    // Starts with a value so that the test sees it overwritten. After a change it names the file
    // that holds the message as it was before.
    std::string Old = "stale";
    ASSERT_TRUE(RemoveAttachments(L.get(), Case.Silent, false, Case.Mask, &Old, false));
    EXPECT_EQ(Old, Msg + ".tmp");
    EXPECT_EQ(ReadFileBytes(Old), Before) << "the unchanged message is kept";
    const TReading R = PythonReading(Msg);
    EXPECT_EQ(R.Defects, 0);
    EXPECT_EQ(LeafNames(R), Case.Leaves);
    const std::string Text = ReadFileBytes(Msg);
    EXPECT_NE(Text.find("Subject: quarterly report"), std::string::npos);
    if (!Case.Silent && !Case.Replace) {
      // Fatal on purpose: the payload checked next is read by index, which would be out of range
      // if leaves were missing.
      ASSERT_EQ(R.Leaves.size(), 7u);
      EXPECT_EQ(R.Leaves[3].Payload,
                "Warning: antivirus system report\n"
                "There was a file infected with a virus in this message.\n"
                "The file Grüße Bericht.pdf was removed by the antivirus system.\n\n"
                "The virus found was: Eicar-Test-Signature\n");
    }
    if (Case.Replace) { EXPECT_EQ(R.Leaves[3].Payload, ReadFileBytes(Replacement)); }
    // Tests whether the mask is non-empty, which picks the two rename cases. Index 3 is the PDF's
    // place among the leaves.
    if (Case.Mask[0]) {
      EXPECT_EQ(R.Leaves[3].Payload, Original.Leaves[3].Payload) << "a renamed part keeps its content";
    }
    // The parts that stay are unchanged.
    EXPECT_EQ(R.Leaves[2].Payload, Original.Leaves[2].Payload);
    EXPECT_EQ(R.Leaves.back().Payload, Original.Leaves.back().Payload);
  }
}

TEST_F(AttachmentTest, RemovalThatRejectsOrFindsNothingChangesNothing) {
  const std::string Msg = Copy(Messages + "client.eml", "m.eml");
  const std::string Before = ReadFileBytes(Msg);
  EXPECT_FALSE(RemoveAttachments(nullptr, false, false, "", nullptr, false));
  auto L = Marked(Msg, {{"notes.txt", ""}});
  // Entry 1 is the logo. Its copy is added with the reject action, and that single entry must stop
  // the whole removal even though notes.txt is still marked.
  auto* Reject = new TAttachmentObject(*L->Attachment(1));
  Reject->ActionType = vtReject;
  L->Add(Reject);
  std::string Old = "stale";
  EXPECT_FALSE(RemoveAttachments(L.get(), false, false, "", &Old, false));
  // The name of the old file is cleared when nothing was changed, so a caller does not mistake the
  // earlier value for a backup.
  EXPECT_EQ(Old, "");
  EXPECT_EQ(ReadFileBytes(Msg), Before);
  // Nothing marked for removal.
  L = Marked(Msg, {});
  // The third argument, which extends a removal to all attachments, has no effect as long as no
  // entry is marked.
  EXPECT_FALSE(RemoveAttachments(L.get(), false, true, "", nullptr, false));
  // A content id that does not match: true, but the message stays as it was.
  L = Marked(Msg, {{"logo.png", ""}});
  L->Attachment(1)->ContentID = "<other@remote.test>";
  // True alone does not mean that the file was rewritten. The empty old file name is what tells a
  // caller that the message is unchanged.
  EXPECT_TRUE(RemoveAttachments(L.get(), true, false, "", &Old, true));
  EXPECT_EQ(Old, "");
  EXPECT_EQ(ReadFileBytes(Msg), Before);
  // A message file that is gone: false.
  L = Marked(Msg, {{"logo.png", ""}});
  fs::remove(Msg);
  EXPECT_FALSE(RemoveAttachments(L.get(), true, false, "", nullptr, false));
}

TEST_F(AttachmentTest, RemovalOfEverythingAndOfUuencodedBlocks) {
  const std::string Msg = Copy(Messages + "client.eml", "all.eml");
  auto L = Marked(Msg, {{"logo.png", ""}});
  // Only the logo is marked, but with the third argument true the other attachments go as well,
  // including the one inside the forwarded message. The three unnamed text bodies remain.
  ASSERT_TRUE(RemoveAttachments(L.get(), true, true, "", nullptr, false));
  EXPECT_EQ(LeafNames(PythonReading(Msg)),
            (std::vector<std::string>{"text/plain|", "text/html|", "text/plain|"}));

  const std::string UU = Copy(Messages + "uuencoded.eml", "uu.eml");
  // The entry is built by hand because extraction leaves the name of a uuencoded block empty,
  // while the removal finds the block by the name on its "begin" line.
  L = std::make_unique<TAttachmentList>();
  auto* A = new TAttachmentObject;
  A->AttachmentName = "first.bin";
  A->MailFile.Assign(UU);
  A->ActionType = vtRemove;
  L->Add(A);
  ASSERT_TRUE(RemoveAttachments(L.get(), true, false, "", nullptr, false));
  // Extracting again shows that exactly one block is left and that it can still be decoded after
  // its neighbour was cut out.
  const auto Left = Extract(UU, Out);
  ASSERT_TRUE(Left);
  EXPECT_EQ(Left->Count(), 1);
  EXPECT_TRUE(fs::exists(Out + "second.png"));
  EXPECT_FALSE(fs::exists(Out + "first.bin"));
  EXPECT_NE(ReadFileBytes(UU).find("Two files follow."), std::string::npos);

  // Renamed instead.
  const std::string UU2 = Copy(Messages + "uuencoded.eml", "uu2.eml");
  // The entry is used again after being added, so the list must stay alive up to here. It is still
  // marked for removal; the mask alone turns that into a rename.
  A->MailFile.Assign(UU2);
  ASSERT_TRUE(RemoveAttachments(L.get(), true, false, "*.txt", nullptr, false));
  EXPECT_NE(ReadFileBytes(UU2).find("begin 644 first.bin.txt\r\n"), std::string::npos);
}

TEST_F(AttachmentTest, ARenamedPartKeepsItsFieldsWhateverItsName) {
  // Names that are also words of the part's own fields: only the name
  // parameters change, so the encoding and the type stay and Python reads
  // the same bytes under the new name.
  for (const std::string Name : {"an", "base64", "attachment", "octet-stream"}) {
    // The name is quoted in the type field and bare in the disposition field, so both ways of
    // writing a parameter are renamed. With "base64", for example, the transfer encoding has the
    // same text as its value and must not be altered.
    const std::string Msg = Write("named.eml",
                                  "From: x@remote.test\r\nTo: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                                  "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                                  "Content-Type: text/plain\r\n\r\nbody\r\n--b\r\n"
                                  "Content-Type: application/octet-stream; name=\"" + Name + "\"\r\n"
                                  "Content-Transfer-Encoding: base64\r\n"
                                  "Content-Disposition: attachment; filename=" + Name + "\r\n\r\n"
                                  "AAECAw==\r\n--b--\r\n");
    auto L = Marked(Msg, {{Name, ""}});
    ASSERT_TRUE(RemoveAttachments(L.get(), true, false, "*.blocked", nullptr, false)) << Name;
    const TReading R = PythonReading(Msg);
    EXPECT_EQ(R.Defects, 0) << Name;
    ASSERT_EQ(R.Leaves.size(), 2u) << Name;
    EXPECT_EQ(R.Leaves[1].Type, "application/octet-stream") << Name;
    EXPECT_EQ(R.Leaves[1].Name, Name + ".blocked");
    // The length is explicit because the expected content starts with a zero byte and would
    // otherwise be an empty string.
    EXPECT_EQ(R.Leaves[1].Payload, std::string("\x00\x01\x02\x03", 4)) << Name;
    const std::string Text = ReadFileBytes(Msg);
    EXPECT_NE(Text.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos) << Text;
    EXPECT_NE(Text.find("Content-Disposition: attachment; filename=" + Name + ".blocked\r\n"), std::string::npos)
        << Text;
  }
  // A uuencoded file named as its mode: the mode stays.
  const std::string UU = Write("uu644.eml", "Subject: s\r\n\r\nbegin 644 644\r\n#86)C\r\n`\r\nend\r\n");
  TAttachmentList L;
  auto* A = new TAttachmentObject;
  A->AttachmentName = "644";
  A->MailFile.Assign(UU);
  A->ActionType = vtRemove;
  L.Add(A);
  ASSERT_TRUE(RemoveAttachments(&L, true, false, "*.txt", nullptr, false));
  // Mode and name are both "644", so replacing the first match on the line would change the mode.
  // Only the second one may become "644.txt".
  EXPECT_NE(ReadFileBytes(UU).find("begin 644 644.txt\r\n"), std::string::npos) << ReadFileBytes(UU);
}

TEST_F(AttachmentTest, ARenamedPartLosesItsOldNameInBothFields) {
  // The type's name is an encoded word and the disposition's filename is
  // plain: a reader that takes the type's name must not find the old one.
  const std::string Msg = Write("twoforms.eml",
                                "From: x@remote.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n"
                                "\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\n"
                                "Content-Type: application/x-msdownload; name=\"=?UTF-8?B?cmVwb3J0LmV4ZQ==?=\"\r\n"
                                "Content-Disposition: attachment; filename=\"report.exe\"\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\nTVqQAAMAAAAEAAAA\r\n--b--\r\n");
  // The entry is marked under its decoded name, although the type field holds that name only as an
  // encoded word.
  auto L = Marked(Msg, {{"report.exe", ""}});
  ASSERT_TRUE(RemoveAttachments(L.get(), true, false, "*.blocked", nullptr, false));
  const std::string Text = ReadFileBytes(Msg);
  // The encoded form must be gone from the file. If only the disposition's filename were changed,
  // a reader that prefers the type's name would still see the old one.
  EXPECT_EQ(Text.find("cmVwb3J0LmV4ZQ=="), std::string::npos) << Text;
  EXPECT_NE(Text.find("name=\"report.exe.blocked\""), std::string::npos) << Text;
  EXPECT_NE(Text.find("filename=\"report.exe.blocked\""), std::string::npos) << Text;
  const TReading R = PythonReading(Msg);
  EXPECT_EQ(R.Defects, 0);
  EXPECT_EQ(LeafNames(R), (std::vector<std::string>{"text/plain|", "application/x-msdownload|report.exe.blocked"}));
  ASSERT_EQ(R.Leaves.size(), 2u);
  // 16 base64 characters without padding give 12 bytes. Several of them are zero, so the length
  // has to be passed.
  EXPECT_EQ(R.Leaves[1].Payload, std::string("MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00", 12));
}

TEST_F(AttachmentTest, RemovedSinglePartMessageKeepsItsHeader) {
  const std::string Msg = Write("single.eml",
                                "From: x@remote.test\r\nTo: a@example.com\r\nSubject: one file\r\nMIME-Version: 1.0\r\n"
                                "Content-Type: application/pdf; name=\"only.pdf\"\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n");
  // A virus name with a line break cannot end the notice's part.
  auto L = Marked(Msg, {{"only.pdf", "X\r\n--b\r\nContent-Type: text/html"}});
  // The message has no parts, so the type and encoding to be changed stand in the message header
  // itself, next to fields such as the subject that must survive.
  ASSERT_TRUE(RemoveAttachments(L.get(), false, false, "", nullptr, false));
  const TReading R = PythonReading(Msg);
  ASSERT_EQ(R.Leaves.size(), 1u);
  EXPECT_EQ(R.Leaves[0].Type, "text/plain");
  EXPECT_NE(R.Leaves[0].Payload.find("The file only.pdf was removed"), std::string::npos);
  // Carriage return and line feed each become one space, which explains the two spaces on either
  // side of "--b". The text stays on one line and cannot start a delimiter or a header field.
  EXPECT_NE(R.Leaves[0].Payload.find("The virus found was: X  --b  Content-Type: text/html\n"), std::string::npos);
  EXPECT_EQ(R.Defects, 0);
  EXPECT_NE(ReadFileBytes(Msg).find("Subject: one file\r\n"), std::string::npos);
}

TEST_F(AttachmentTest, APartWithoutItsClosingLineEndsAtTheEnclosingDelimiter) {
  // The alternative part lacks its closing line. Mail readers end it at
  // the outer delimiter and show the PDF after it: the walks find it there
  // too, so it is listed, checked and removed.
  const std::string Msg = Write("unclosed.eml",
                                "From: Anna <anna@example.com>\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
                                "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
                                "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
                                "--inner\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n\r\nHello Bob.\r\n\r\n"
                                "--inner\r\nContent-Type: text/html; charset=\"utf-8\"\r\n\r\n<p>Hello Bob.</p>\r\n\r\n"
                                "--outer\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
                                "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n\r\n"
                                "--outer\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n\r\nkept\r\n--outer--\r\n");
  auto L = Extract(Msg, Out);
  ASSERT_TRUE(L);
  // The empty name is the HTML body of the unclosed inner part. The two entries after it show that
  // the walk returned to the outer level at the "--outer" line.
  EXPECT_EQ(Names(L.get()), (std::vector<std::string>{"", "report.pdf", "notes.txt"}));
  EXPECT_EQ(ReadFileBytes(Out + "report.pdf"), "%PDF-1.4\n");

  L = Marked(Msg, {{"report.pdf", "Eicar-Test-Signature"}});
  ASSERT_TRUE(RemoveAttachments(L.get(), false, false, "", nullptr, false));
  const TReading R = PythonReading(Msg);
  // The notice takes the PDF's place as an unnamed text part, so the HTML body before it and
  // notes.txt after it keep their order.
  EXPECT_EQ(LeafNames(R), (std::vector<std::string>{"text/plain|", "text/html|", "text/plain|", "text/plain|notes.txt"}));
  ASSERT_EQ(R.Leaves.size(), 4u);
  EXPECT_NE(R.Leaves[2].Payload.find("The file report.pdf was removed"), std::string::npos);
  // Two line breaks stand before the delimiter. The last belongs to the delimiter, so one stays in
  // the content; "kept" has just one line break after it and therefore ends without any.
  EXPECT_EQ(R.Leaves[1].Payload, "<p>Hello Bob.</p>\n");
  EXPECT_EQ(R.Leaves[3].Payload, "kept");
}

}  // namespace
}  // namespace filters_test
