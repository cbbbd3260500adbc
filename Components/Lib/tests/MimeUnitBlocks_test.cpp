// The MIME block tree: loading and saving message files unchanged, the
// structure read from them, the editing routines, and the limits on
// hostile input.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnitBlocks.h"
#include "platform/rtl/SysUtils.h"

using namespace MimeUnit;
namespace fs = std::filesystem;

namespace {

const std::string kData = std::string(TEST_DATA_DIR) + "/mime/";

// Reads in binary so that line breaks compare byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// Gives a test its own directory, named after the process so that test programs running side by
// side do not meet, and removes it with its content afterwards.
class MimeBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir_ = fs::path(::testing::TempDir()) / ("mimeblocks_" + std::to_string(getpid()));
    fs::create_directories(Dir_);
  }
  void TearDown() override { fs::remove_all(Dir_); }
  std::string Path(const std::string& Name) const { return (Dir_ / Name).string(); }
  std::string Write(const std::string& Name, const std::string& Text) const {
    // The unnamed stream is closed at the end of this statement, so the text is written out before
    // the path is handed to a caller.
    std::ofstream(Path(Name), std::ios::binary) << Text;
    return Path(Name);
  }
  // Loads Source, saves it to a new file and returns what was written.
  std::string RoundTrip(const std::string& Source) const {
    TMail M;
    EXPECT_TRUE(M.LoadEmail(Source));
    // The name is fixed, so a second call overwrites the first output, and Source must be a
    // different file: saving onto the loaded one throws.
    const std::string Out = Path("out.eml");
    M.SaveEmail(Out);
    return ReadAll(Out);
  }
  fs::path Dir_;
};

// One line per entity of the tree, as the expected structure file holds
// them: depth and media type (lower case, "text/plain" when absent), and
// for a single part the size and CRC-32 of its body bytes as read.
void DescribeTree(const TMimeBlock& B, int Depth, std::vector<std::string>& Out) {
  std::string Type = rtl::LowerCase(rtl::Trim(B.GetContentType()));
  if (Type.empty()) Type = "text/plain";
  std::string Line = std::to_string(Depth) + " " + Type;
  std::string Body;
  bool Leaf = true;
  // Item 0 is the block's header; preamble, parts and epilogue start at 1.
  for (int i = 1; i < B.Count(); ++i) {
    if (auto* Child = dynamic_cast<const TMimeBlock*>(B.Items(i))) {
      // The line of a multipart is written once, when its first child turns up, so a parent stands
      // before its children and carries no size.
      if (Leaf) Out.push_back(Line);
      Leaf = false;
      DescribeTree(*Child, Depth + 1, Out);
    } else if (auto* D = dynamic_cast<const TMimeFileData*>(B.Items(i))) {
      if (D->Role == mirPart) Body += D->ReadData();
    }
  }
  if (Leaf) {
    char Crc[16];
    std::snprintf(Crc, sizeof Crc, "%08x", CRC32Unit::CRC32(Body));
    Out.push_back(Line + " " + std::to_string(Body.size()) + " " + Crc);
  }
}

TMimeItemRole RoleOfItem(const TMimeBlock& B, int i) {
  if (auto* D = dynamic_cast<const TMimeData*>(B.Items(i))) return D->Role;
  if (auto* C = dynamic_cast<const TMimeBlock*>(B.Items(i))) return C->Role;
  return mirPart;
}

TEST_F(MimeBlocksTest, LoadAndSaveKeepsEveryFixtureByteForByte) {
  int Seen = 0;
  for (const auto& E : fs::directory_iterator(kData)) {
    if (E.path().extension() != ".eml") continue;
    SCOPED_TRACE(E.path().filename().string());
    const std::string Source = ReadAll(E.path().string());
    EXPECT_EQ(RoundTrip(E.path().string()), Source);
    ++Seen;
  }
  // Guards against a wrong or empty data folder, where the loop would compare nothing and pass.
  EXPECT_GE(Seen, 9);
}

TEST_F(MimeBlocksTest, HostileShapesRoundTrip) {
  // Three hundred levels, none of them closed. Splitting stops at kMaxMultipartDepth, and what
  // lies deeper must still be written back unchanged.
  const std::string Deep = [] {
    std::string S = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
    for (int i = 1; i <= 300; ++i)
      S += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n";
    return S + "leaf\r\n";
  }();
  // The fields pass the limit by at least 5000 bytes, so the one after them and the body lie
  // beyond what is parsed.
  const std::string BigHeader = [] {
    std::string S = "Subject: first\r\n";
    while (S.size() < kMaxMimeHeaderBytes + 5000) S += "X-Filler: " + std::string(200, 'f') + "\r\n";
    return S + "X-After-Limit: kept as read\r\n\r\nbody\r\n";
  }();
  // A CR as the last byte of the first 128 KiB buffer load, its LF and the
  // delimiter line in the next one.
  const std::string Straddle = [] {
    std::string S = "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n\r\n";
    // The text before the filling is 52 bytes. With a buffer of 131072 bytes, 131072 - 1 - 52 =
    // 131019 letters bring S to 131071 bytes, and the CR appended next takes index 131071, the
    // last one of the first load.
    S += std::string(FileUnit::TFileObj::DefaultBufferSize - 1 - S.size(), 'x');
    return S + "\r\n--q--\r\n";
  }();
  const struct {
    const char* Name;
    std::string Text;
  } Cases[] = {
      {"nested without limit", Deep},
      {"line break across buffer loads", Straddle},
      {"header beyond the parsed limit", BigHeader},
      {"mixed line breaks", "A: 1\r\nB: 2\n\tfolded\rC: 3\r\n\n\r\nbody\r"},
      {"only a header, no break at the end", "Subject: x\r\nTo: y"},
      {"empty file", ""},
      {"continuation line first", " leading: blank\r\nSubject: s\r\n\r\nb"},
      {"boundary with trailing blank is body text",
       "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n\r\na\r\n--q \r\nb\r\n--q--\r\n"},
      {"delimiter at the end without a break", "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n\r\na\r\n--q"},
      {"part header ends at the next delimiter",
       "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\nContent-Type: multipart/mixed; boundary=z\r\n--q\r\n"
       "\r\nz\r\n--z\r\n\r\nin z\r\n--q--\r\n"},
      {"multipart without boundary", "Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\na\r\n--x--\r\n"},
      {"single part with a boundary parameter",
       "Content-Type: text/plain; boundary=q\r\n\r\nline\r\n--q\r\nmore text\r\n--q--\r\nend\r\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(RoundTrip(Write("in.eml", C.Text)), C.Text);
  }
  TMail M;
  M.LoadEmail(Write("straddle.eml", Straddle));
  ASSERT_EQ(M.Count(), 2);
  auto* Part = dynamic_cast<TMimeBlock*>(M.Items(1));
  ASSERT_NE(Part, nullptr);
  auto* Body = dynamic_cast<TMimeFileData*>(Part->Items(1));
  ASSERT_NE(Body, nullptr);
  EXPECT_EQ(Body->ReadData(), std::string(Body->DataSize(), 'x'));
  // The body ends where the CR stands: the break before a delimiter belongs to the delimiter, also
  // when a buffer edge splits it.
  EXPECT_EQ(Body->DataStart() + Body->DataSize(), FileUnit::TFileObj::DefaultBufferSize - 1);
}

TEST_F(MimeBlocksTest, TreeOfNestedMessage) {
  TMail M;
  M.LoadEmail(kData + "nested_crlf.eml");
  ASSERT_EQ(M.Count(), 5);  // header, preamble, two parts, epilogue
  auto* Preamble = dynamic_cast<TMimeFileData*>(M.Items(1));
  ASSERT_NE(Preamble, nullptr);
  EXPECT_EQ(Preamble->Role, mirPreamble);
  // No line break at its end, since that one belongs to the delimiter following; the epilogue has
  // no delimiter after it and keeps its own.
  EXPECT_EQ(Preamble->ReadData(), "preamble");
  auto* Epilogue = dynamic_cast<TMimeFileData*>(M.Items(4));
  ASSERT_NE(Epilogue, nullptr);
  EXPECT_EQ(Epilogue->Role, mirEpilogue);
  EXPECT_EQ(Epilogue->ReadData(), "epilogue\r\n");
  // Sizes of the raw part bodies as Python's email package gives them.
  std::vector<std::string> Tree;
  DescribeTree(M, 0, Tree);
  ASSERT_EQ(Tree.size(), 5u);
  EXPECT_EQ(Tree[0], "0 multipart/mixed");
  EXPECT_EQ(Tree[1], "1 multipart/alternative");
  // The cut falls right behind the size, so the checksum is not compared here.
  EXPECT_EQ(Tree[2].substr(0, 15), "2 text/plain 69");
  EXPECT_EQ(Tree[3].substr(0, 14), "2 text/html 24");
  EXPECT_EQ(Tree[4].substr(0, 22), "1 application/pdf 274 ");
  auto* Alt = dynamic_cast<TMimeBlock*>(M.Items(2));
  ASSERT_NE(Alt, nullptr);
  EXPECT_EQ(Alt->GetBoundary(), "inner");
  EXPECT_EQ(M.GetBoundary(), "outer");
  EXPECT_EQ(M.Header().MailTo(), "");
  EXPECT_EQ(M.Header().MetaFirst("Content-Type: "), "multipart/mixed");
}

TEST_F(MimeBlocksTest, LineFeedOnlyMessageIsSplitIntoParts) {
  TMail M;
  M.LoadEmail(kData + "mixed_lf.eml");
  std::vector<std::string> Tree;
  DescribeTree(M, 0, Tree);
  // As Python's email package splits it (the part without an empty line
  // after its header has an empty body).
  const std::vector<std::string> Types = {"0 multipart/mixed", "1 multipart/alternative", "2 text/plain 22",
                                          "2 text/html 20", "1 application/octet-stream 23", "1 text/plain 0",
                                          "1 text/plain 19"};
  // Stops on a difference, because the loop below indexes Tree by the positions of Types.
  ASSERT_EQ(Tree.size(), Types.size());
  for (std::size_t i = 0; i < Types.size(); ++i)
    EXPECT_EQ(Tree[i].substr(0, Types[i].size()), Types[i]) << i;
  EXPECT_EQ(M.GetHeader().GetS("Subject: "), "LF only, no preamble");
  // A folded value keeps its line break and blank as read, here the file's lone LF.
  EXPECT_EQ(M.GetContentTypeFull(), "multipart/mixed;\n boundary=\"lf-outer\"");
}

TEST_F(MimeBlocksTest, SignedMessageKeepsFieldsWithoutValue) {
  const std::string File = kData + "signed_crlf.eml";
  TMail M;
  M.LoadEmail(File);
  const TMailHeader& H = M.GetHeader();
  EXPECT_TRUE(H.IsMember("X-Empty: "));
  EXPECT_EQ(H.GetS("X-Empty: "), "");
  EXPECT_EQ(H.GetS(""), "X-Bare:");  // a line without ": " keeps the whole line
  // Reads one field straight from the file without a TMail; encoded words come back undecoded.
  EXPECT_EQ(TMail::GetFileHeaderParameter(File, "Subject: "), "=?iso-8859-1?Q?sign=E9?=");
  EXPECT_EQ(TMail::GetFileHeaderParameter(File, "To: "), "=?utf-8?B?SsO2cmc=?= <joerg@example.com>");
  const std::string Out = Path("signed_out.eml");
  M.SaveEmail(Out);
  EXPECT_EQ(ReadAll(Out), ReadAll(File));
  // A field set to an empty value is left out when written.
  M.GetHeader().SetS("X-Empty: ", "");
  // The first save wrote the empty field as read. Setting it, even to the same empty value, is
  // what removes it.
  M.SaveEmail(Out);
  EXPECT_EQ(ReadAll(Out).find("X-Empty"), std::string::npos);
}

// A loaded body is a range in the source file, read again while saving. Opening that file for
// writing would destroy the text still to be copied, so the save has to throw before it touches
// the target.
TEST_F(MimeBlocksTest, SaveOntoItsOwnSourceIsRefused) {
  const std::string Source = Write("self.eml", ReadAll(kData + "nested_crlf.eml"));
  const std::string Before = ReadAll(Source);
  TMail M;
  M.LoadEmail(Source);
  // The second spelling has an extra "." step, so comparing the two paths as plain strings would
  // miss it.
  for (const std::string& Target : {Source, (Dir_ / "." / "self.eml").string()}) {
    SCOPED_TRACE(Target);
    EXPECT_THROW(M.SaveEmail(Target), rtl::Exception);
    EXPECT_EQ(ReadAll(Source), Before);
  }
  fs::create_symlink(Source, Path("link.eml"));
  // A hard link has no target path to resolve; only the identity of the file shows that it is the
  // same one.
  fs::create_hard_link(Source, Path("hard.eml"));
  for (const char* Other : {"link.eml", "hard.eml"}) {
    SCOPED_TRACE(Other);
    EXPECT_THROW(M.SaveEmail(Path(Other)), rtl::Exception);
    EXPECT_EQ(ReadAll(Source), Before);
  }
  M.SaveEmail(Path("copy.eml"));
  EXPECT_EQ(ReadAll(Path("copy.eml")), Before);
}

TEST_F(MimeBlocksTest, HeaderOnlyLoadKeepsTheBodyWhenSaved) {
  const std::string File = kData + "nested_crlf.eml";
  // Only the header is asked for, yet the save still has to write the body behind it.
  auto M = TMail::CreateLoadHeader(File);
  EXPECT_EQ(M->GetHeader().GetS("Subject: "), "nested");
  M->GetHeader().SetS("Subject: ", "changed");
  const std::string Out = Path("header_only.eml");
  M->SaveEmail(Out);
  std::string Expected = ReadAll(File);
  // 15 is the length of "Subject: nested"; apart from this piece the output must equal the source.
  Expected.replace(Expected.find("Subject: nested"), 15, "Subject: changed");
  EXPECT_EQ(ReadAll(Out), Expected);
  // Loading again into the same object starts afresh.
  TMail Again;
  Again.LoadEmail(kData + "signed_crlf.eml");
  Again.LoadEmail(File);
  Again.SaveEmail(Out);
  EXPECT_EQ(ReadAll(Out), ReadAll(File));
}

TEST_F(MimeBlocksTest, MissingFileRaises) {
  TMail M;
  // A missing file raises, while an empty one loads and saves as an empty message, so the two can
  // be told apart.
  EXPECT_THROW(M.LoadEmail(Path("missing.eml")), rtl::EInOutError);
  EXPECT_THROW(TMail::GetFileHeaderParameter(Path("missing.eml"), "To: "), rtl::EInOutError);
}

TEST_F(MimeBlocksTest, DeepNestingStopsAtTheDepthLimit) {
  std::string S = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int i = 1; i <= 100; ++i)
    S += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n";
  TMail M;
  M.LoadEmail(Write("deep.eml", S));
  int Depth = 0;
  const TMimeBlock* B = &M;
  // Goes down through the last item of each level, where the single nested part stands, until that
  // item is no block.
  while (B->Count() > 1 && dynamic_cast<const TMimeBlock*>(B->Items(B->Count() - 1))) {
    B = dynamic_cast<const TMimeBlock*>(B->Items(B->Count() - 1));
    ++Depth;
  }
  EXPECT_EQ(Depth, kMaxMultipartDepth);
  // The block at the limit holds the rest as one range.
  ASSERT_EQ(B->Count(), 2);
  auto* Rest = dynamic_cast<const TMimeFileData*>(B->Items(1));
  ASSERT_NE(Rest, nullptr);
  // M is depth 0 with boundary b0 and its child depth 1 with b1, so the block at depth n looks for
  // bn and its unsplit text starts with "--bn". Five characters hold "--b" and two digits, so this
  // check needs a limit of two digits.
  EXPECT_EQ(Rest->ReadData().substr(0, 5), "--b" + std::to_string(kMaxMultipartDepth));
}

TEST(MimeBlocks, BoundaryLines) {
  TMimeBlock B;
  // Blanks and tabs may follow the delimiter or its closing "--", but not stand between the
  // boundary and that "--". Case counts, and longer text with the same start does not match.
  const struct {
    const char* Line;
    bool Is, End;
  } Cases[] = {
      {"--abc", true, false}, {"--abc--", true, true}, {"--abcXY", false, false}, {"--abc ", true, false},
      {"--abc--  \t", true, true}, {"--abc\t", true, false}, {"--abc --", false, false},
      {"--abc-", false, false}, {"-abc", false, false}, {"--abd", false, false}, {"--ABC", false, false},
      {"abc", false, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Line);
    EXPECT_EQ(B.IsBoundary(C.Line, "abc"), C.Is);
    // B is reused, so the flag must be reset by each call: "--abcXY" comes straight after the
    // closing "--abc--" and expects false.
    EXPECT_EQ(B.IsBoundaryEnd, C.End);
  }
  // An empty boundary matches nothing; otherwise a line of two dashes would split a message that
  // names no boundary.
  EXPECT_FALSE(B.IsBoundary("--", ""));
  // A boundary that itself ends in "--": its delimiter line is no closing one.
  EXPECT_TRUE(B.IsBoundary("--x--", "x--"));
  EXPECT_FALSE(B.IsBoundaryEnd);
}

TEST(MimeBlocks, BoundaryParameter) {
  // A quoted value runs to the next quote, so ";" and blanks may stand in it, and an unclosed one
  // to the end. An unquoted value stops at ";" or a line break. The name has to match whole, in
  // any case: xboundary is passed over.
  const struct {
    const char* ContentType;
    const char* Boundary;
  } Cases[] = {
      {"multipart/mixed; boundary=\"a b;c\"; x=y", "a b;c"},
      {"multipart/mixed; boundary=ab;c=d", "ab"},
      {"multipart/mixed;\r\n\tboundary=xyz\r\n", "xyz"},
      {"multipart/mixed; Boundary=xyz", "xyz"},
      {"MULTIPART/MIXED; BOUNDARY=\"0-1=:2\"", "0-1=:2"},
      {"multipart/mixed; xboundary=q; boundary=r", "r"},
      {"multipart/mixed; boundary = \"s\"", "s"},
      {"multipart/mixed; boundary=\"open", "open"},
      {"text/plain", ""},
  };
  for (const auto& C : Cases) {
    TMimeBlock B;
    B.SetContentTypeFull(C.ContentType);
    EXPECT_EQ(B.GetBoundary(), C.Boundary) << C.ContentType;
  }
}

TEST(MimeBlocks, NewBoundaries) {
  TMimeBlock B;
  for (int i = 0; i < 20; ++i) {
    const std::string N = B.NewBoundary();
    // The parameter text "; boundary=" is 11 characters and the boundary 12, together 23. Stopping
    // here keeps substr(11) below within the string.
    ASSERT_EQ(N.size(), 23u);
    EXPECT_EQ(N.substr(0, 11), "; boundary=");
    for (char C : N.substr(11)) EXPECT_TRUE((C >= '0' && C <= '9') || (C >= 'a' && C <= 'z')) << N;
  }
  EXPECT_EQ(B.GenerateBoundary().size(), 12u);
}

TEST(MimeBlocks, EmptyBlockHasNoHeader) {
  TMimeBlock B;
  B.Clear();
  // Clear takes away the header too, and asking for it then raises an assertion error rather than
  // returning a reference to nothing.
  EXPECT_THROW(B.GetHeader(), MiscUnit::EAssertionFailed);
}

class MimeBlocksEditTest : public MimeBlocksTest {
 protected:
  void SetUp() override {
    MimeBlocksTest::SetUp();
    Text_ = Write("footer.txt", "-- \r\nFooter text\r\n");
    Html_ = Write("footer.html", "<p>Footer</p>\r\n");
  }
  std::string Text_, Html_;
};

// The structure Python's email package reads from the output of a wrap into
// "multipart/mixed" and a footer, for three fixtures (made once from this
// code's output; see the file's first line).
TEST_F(MimeBlocksEditTest, WrapAndFooterParseAsPythonReadsThem) {
  std::ifstream In(kData + "blocks_footer_structure.txt");
  ASSERT_TRUE(In) << "expected structure file missing";
  std::map<std::string, std::vector<std::string>> Expected;
  std::string Line, Current;
  while (std::getline(In, Line)) {
    if (Line.empty() || Line[0] == '#') continue;
    // "= name" opens the section of a fixture; the lines after it are its tree in the form
    // DescribeTree writes.
    if (Line[0] == '=') {
      Current = Line.substr(2);
      // Creates the entry even if no lines follow, so the count of names below stays right.
      Expected[Current];
      continue;
    }
    Expected[Current].push_back(Line);
  }
  ASSERT_EQ(Expected.size(), 3u);
  // When set, names an existing folder that receives a copy of each output under its fixture's
  // name.
  const char* const KeepDir = std::getenv("MIMEBLOCKS_KEEP_OUTPUT");
  for (const auto& [Name, Lines] : Expected) {
    SCOPED_TRACE(Name);
    TMail M;
    M.LoadEmail(kData + Name);
    // The wrap comes first: it makes the old body a part, beside which the footer can then be
    // placed.
    M.SwitchToMultipartMixed();
    M.InsertFooter(Text_, Html_);
    const std::string Out = Path("wrapped_" + Name);
    M.SaveEmail(Out);
    if (KeepDir) fs::copy_file(Out, fs::path(KeepDir) / Name, fs::copy_options::overwrite_existing);
    TMail Back;
    // A fresh object reads the saved file, so the tree comes from the written bytes and not from
    // the edited blocks in memory.
    Back.LoadEmail(Out);
    std::vector<std::string> Tree;
    DescribeTree(Back, 0, Tree);
    EXPECT_EQ(Tree, Lines);
  }
}

TEST_F(MimeBlocksEditTest, WrapKeepsTheOldBodyAsFirstPart) {
  const std::string Source = ReadAll(kData + "folded_crlf.eml");
  TMail M;
  M.LoadEmail(kData + "folded_crlf.eml");
  const std::string OldType = M.GetContentTypeFull();
  M.SwitchToMultipartMixed();
  EXPECT_EQ(M.GetContentType(), "multipart/mixed");
  ASSERT_EQ(M.Count(), 2);
  auto* Child = dynamic_cast<TMimeBlock*>(M.Items(1));
  ASSERT_NE(Child, nullptr);
  EXPECT_EQ(Child->GetContentTypeFull(), OldType);
  EXPECT_EQ(Child->GetHeader().GetS("Content-Disposition: "), "attachment;\r\n filename*0=\"a\"; filename*1=\"b.txt\"");
  // The wrapped message: the body bytes unchanged after the child's header.
  const std::string Out = Path("wrapped.eml");
  M.SaveEmail(Out);
  const std::string Written = ReadAll(Out);
  const std::string Body = Source.substr(Source.find("\r\n\r\n") + 4);
  const std::string Boundary = M.GetBoundary();
  // The CR LF after the body is the closing delimiter's own, so whatever break the body ends with
  // is kept.
  EXPECT_NE(Written.find("\r\n\r\n" + Body + "\r\n--" + Boundary + "--\r\n"), std::string::npos);
  EXPECT_EQ(Written.find("Content-Transfer-Encoding"), std::string::npos);  // none in the source, none set
  // Already "multipart/mixed": no second wrap.
  M.SwitchToMultipartMixed();
  EXPECT_EQ(M.Count(), 2);
  EXPECT_EQ(M.GetBoundary(), Boundary);
}

TEST_F(MimeBlocksEditTest, WrapComparesTheTypeExactly) {
  TMail M;
  M.LoadEmail(Write("cap.eml", "Content-Type: Multipart/Mixed; boundary=q\r\n\r\n--q\r\n\r\na\r\n--q--\r\n"));
  // The old type differs only in letter case and is still wrapped: the whole old multipart becomes
  // the one child.
  M.SwitchToMultipartMixed();
  EXPECT_EQ(M.GetContentType(), "multipart/mixed");
  auto* Child = dynamic_cast<TMimeBlock*>(M.Items(1));
  ASSERT_NE(Child, nullptr);
  EXPECT_EQ(Child->GetContentType(), "Multipart/Mixed");
  EXPECT_EQ(Child->Count(), 2);
}

TEST_F(MimeBlocksEditTest, WrapFindsAContentTypeInAnotherCase) {
  TMail M;
  M.LoadEmail(Write("lower.eml", "Subject: s\r\nContent-type: text/html\r\n\r\n<p>x</p>\r\n"));
  EXPECT_EQ(M.GetContentTypeFull(), "text/html");
  M.SwitchToMultipartMixed();
  const std::string Out = Path("lower_out.eml");
  M.SaveEmail(Out);
  const std::string Written = ReadAll(Out);
  const std::string Boundary = M.GetBoundary();
  // The new type takes the place of the old field. Of the three line breaks before the first
  // delimiter, one ends the field, one is the empty line, and one belongs to the delimiter,
  // written although there is no preamble.
  EXPECT_EQ(Written, "Subject: s\r\nContent-Type: multipart/mixed; boundary=" + Boundary + "\r\n\r\n\r\n--" + Boundary +
                         "\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n\r\n--" + Boundary + "--\r\n");
}

TEST_F(MimeBlocksEditTest, FieldsWithoutABlankAfterTheColonAreTheContentFields) {
  // Scripts write "Content-type:application/pdf". The wrap moves those
  // fields into the part, so the message is not left with two content types
  // (the first of which readers take, losing the PDF).
  const std::string Source = Write("script.eml",
                                   "Subject: invoice\r\nMIME-Version: 1.0\r\n"
                                   "Content-type:application/pdf; name=\"invoice.pdf\"\r\n"
                                   "Content-Transfer-Encoding:base64\r\n\r\nJVBERi0xLjQK\r\n");
  TMail M;
  M.LoadEmail(Source);
  // The getters find these fields although the blank after the colon is missing, and return the
  // value from right behind the colon.
  EXPECT_EQ(M.GetContentTypeFull(), "application/pdf; name=\"invoice.pdf\"");
  EXPECT_EQ(M.GetContentTransferEncoding(), "base64");
  M.SwitchToMultipartMixed();
  const std::string Out = Path("script_out.eml");
  M.SaveEmail(Out);
  const std::string Boundary = M.GetBoundary();
  EXPECT_EQ(ReadAll(Out), "Subject: invoice\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=" + Boundary +
                              "\r\nContent-Transfer-Encoding:base64\r\n\r\n\r\n--" + Boundary +
                              "\r\nContent-Type: application/pdf; name=\"invoice.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
                              "\r\nJVBERi0xLjQK\r\n\r\n--" + Boundary + "--\r\n");
  // A multipart written so is read as one, and saved as it was.
  const std::string Multi = Write("script_multi.eml",
                                  "Content-Type:multipart/mixed;boundary=\"b\"\r\n\r\n--b\r\n"
                                  "Content-Type:text/plain\r\n\r\nhello\r\n--b--\r\n");
  TMail N;
  N.LoadEmail(Multi);
  EXPECT_EQ(N.GetContentType(), "multipart/mixed");
  EXPECT_EQ(N.Count(), 2);
  EXPECT_EQ(RoundTrip(Multi), ReadAll(Multi));
}

TEST_F(MimeBlocksEditTest, HeaderAndFooterGoAroundTheParts) {
  TMail M;
  M.LoadEmail(kData + "nested_crlf.eml");
  M.SwitchToMultipartMixed();  // already mixed: nothing changes
  M.InsertHeader(Text_, "");
  M.InsertFooter("", Html_);
  // Five items before and two added: the header part goes to 2, behind the preamble, and the
  // footer to 5, ahead of the epilogue.
  ASSERT_EQ(M.Count(), 7);
  EXPECT_EQ(M.Items(1)->Key(), "");
  EXPECT_EQ(RoleOfItem(M, 1), mirPreamble);
  auto* Head = dynamic_cast<TMimeBlock*>(M.Items(2));
  auto* Foot = dynamic_cast<TMimeBlock*>(M.Items(5));
  ASSERT_NE(Head, nullptr);
  ASSERT_NE(Foot, nullptr);
  EXPECT_EQ(Head->GetContentType(), "multipart/alternative");
  EXPECT_EQ(Head->GetContentTransferEncoding(), "quoted-printable");
  // Its header and one text part: the variant with an empty path is left out, but the alternative
  // around it is still made.
  ASSERT_EQ(Head->Count(), 2);
  EXPECT_EQ(dynamic_cast<TMimeBlock*>(Head->Items(1))->GetContentType(), "text/plain");
  ASSERT_EQ(Foot->Count(), 2);
  EXPECT_EQ(dynamic_cast<TMimeBlock*>(Foot->Items(1))->GetContentType(), "text/html");
  EXPECT_EQ(RoleOfItem(M, 6), mirEpilogue);
  // The saved message keeps its preamble and epilogue where they were.
  const std::string Out = Path("framed.eml");
  M.SaveEmail(Out);
  const std::string Written = ReadAll(Out);
  EXPECT_EQ(Written.find("\r\n\r\npreamble\r\n--outer\r\nContent-Type: multipart/alternative; boundary="),
            Written.find("\r\n\r\npreamble"));
  // 23 is the length of the expected ending: 2 + 9 + 2 + 8 + 2.
  EXPECT_EQ(Written.substr(Written.size() - 23), "\r\n--outer--\r\nepilogue\r\n");
  EXPECT_NE(Written.find("\r\n\r\n<p>Footer</p>\r\n\r\n--"), std::string::npos);
}

// The texts of a footer part are quoted-printable as the part says: an
// "=" of a link, a line's last blank and letters beyond US-ASCII come out
// of a reader as they were written (with the part's charset).
TEST_F(MimeBlocksEditTest, FooterTextsAreEncodedAsTheirPartSays) {
  // The literal is split before "e" because a hex escape takes in all hex digits that follow, and
  // e is one. The line of 100 letters is longer than the 76 characters quoted-printable allows, so
  // it needs a soft break that decoding removes.
  const std::string Text = "-- \r\nSee https://example.com/?a=1&b=2 \xe2\x80\x94 Gr\xc3\xbc\xc3\x9f" "e\r\n" +
                           std::string(100, 'x') + "\r\n";
  const std::string File = Write("footer8.txt", Text);
  TMail M;
  M.LoadEmail(kData + "nested_crlf.eml");
  M.SwitchToMultipartMixed();
  M.InsertFooter(File, "");
  const std::string Out = Path("footer8.eml");
  M.SaveEmail(Out);
  const std::string Written = ReadAll(Out);
  EXPECT_NE(Written.find("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable"),
            std::string::npos)
      << Written;
  // The blank at the line end becomes =20, as a trailing blank may be lost in transport, and "="
  // itself has to be =3D.
  EXPECT_NE(Written.find("--=20\r\nSee https://example.com/=3Fa=3D1&b=3D2 =E2=80=94 Gr=C3=BC=C3=9Fe\r\n"),
            std::string::npos)
      << Written;
  TMail Back;
  Back.LoadEmail(Out);
  TMimeBlock* Footer = nullptr;  // the last part (the epilogue follows it)
  for (int I = 1; I < Back.Count(); ++I)
    if (auto* B = dynamic_cast<TMimeBlock*>(Back.Items(I))) Footer = B;
  ASSERT_NE(Footer, nullptr);
  TMimeBlock* Part = nullptr;
  for (int I = 1; I < Footer->Count() && !Part; ++I) Part = dynamic_cast<TMimeBlock*>(Footer->Items(I));
  ASSERT_NE(Part, nullptr);
  std::string Body;
  for (int I = 1; I < Part->Count(); ++I)
    if (auto* D = dynamic_cast<TMimeFileData*>(Part->Items(I)); D && D->Role == mirPart) Body += D->ReadData();
  EXPECT_EQ(DecodeQuoted(Body).substr(0, Text.size()), Text);
}

TEST_F(MimeBlocksEditTest, FilesOfLessThanTwoBytesAddNothing) {
  const std::string One = Write("one.txt", "x");
  TMail M;
  M.LoadEmail(kData + "nested_crlf.eml");
  const int Before = M.Count();
  M.InsertFooter(One, "");
  // A missing file counts the same as one that is too short; with neither text usable no part is
  // added.
  M.InsertHeader(Path("missing.txt"), One);
  EXPECT_EQ(M.Count(), Before);
  TMimeBlock Alt;
  Alt.CreateMimeTextHtmlFile(One, Html_);
  EXPECT_EQ(Alt.Count(), 2);  // header and the HTML part
  TMimeBlock Single("text/plain", "", Text_);
  EXPECT_EQ(Single.GetContentTransferEncoding(), "");
  auto* Data = dynamic_cast<TMimeData*>(Single.Items(1));
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(Data->Key(), Text_);
  // Without a transfer encoding the text is stored as read, its trailing blank included.
  EXPECT_EQ(Data->Value(), "-- \r\nFooter text\r\n");
}

}  // namespace
