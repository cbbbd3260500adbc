// Line-structure checks and repair of message files: the rule bits of the
// check as a table, the repair of bare line ends, Ctrl-Z and lone dot
// lines at and beside the block edge, real client files against their
// repair made by a second implementation (Python, made once), and a
// target that cannot be written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/CommandUnitConfig.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "smtp/SMTPUnitRFC822.h"
#include "smtp/SMTPUnitRecord.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using namespace SMTPUnit;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

const std::string kData = std::string(TEST_DATA_DIR) + "/rfc822/";

// Each test gets its own folder, and TMPDIR points into it, so the copies made by the repair can
// be watched and go away with the folder.
class RFC822Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // literal.
    char Tmpl[] = "/tmp/smtp_rfc822_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    const char* Old = std::getenv("TMPDIR");
    // Kept apart from OldTmp so that a variable that was unset is removed again and not set to an
    // empty text. The old value is copied because changing the environment can invalidate the
    // pointer from getenv.
    HadTmp = Old != nullptr;
    if (HadTmp) OldTmp = Old;
    SetTemp(Root + "temp");
  }
  void TearDown() override {
    if (HadTmp)
      ::setenv("TMPDIR", OldTmp.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    fs::remove_all(Root);
  }
  void SetTemp(const std::string& Dir) {
    fs::create_directories(Dir);
    ::setenv("TMPDIR", Dir.c_str(), 1);
  }
  // With the default name each call overwrites the previous message file.
  std::string Write(const std::string& Data, const std::string& Name = "msg.eml") {
    WriteFileBytes(Root + Name, Data);
    return Root + Name;
  }
  /// The repair of Data, or "<failed>".
  std::string Repair(const std::string& Data) {
    // On success FixRFC822 points FileName at a new file and deletes the old one. The new file is
    // read and removed here, so repeated repairs leave nothing behind. "<failed>" differs from
    // every text the tests expect.
    auto C = NewSMTPConnection();
    const std::string Name = Write(Data);
    C->FileName.Assign(Name);
    if (!FixRFC822(*C)) return "<failed>";
    EXPECT_NE(C->FileName.Str(), Name);
    EXPECT_FALSE(fs::exists(Name)) << "the old file is deleted";
    std::string Out = ReadFileBytes(C->FileName.Str());
    fs::remove(C->FileName.Str());
    return Out;
  }
  std::string Root, OldTmp;
  bool HadTmp = false;
};

/// Filler that puts the next byte at offset At.
std::string PadTo(std::size_t Size, std::size_t At) {
  // Size is the number of bytes already in front of the filler. A filler line has 37 bytes and is
  // added only while more than 40 are missing, so at least 4 remain for the last line and its
  // subtraction cannot wrap. A caller must leave at least 2 bytes between Size and At, for the
  // closing CR LF.
  std::string S;
  while (Size + S.size() + 40 < At) S += "filler line of a plain text body ok\r\n";
  S += std::string(At - Size - S.size() - 2, 'x') + "\r\n";
  return S;
}

TEST_F(RFC822Test, CheckReportsEachSelectedRule) {
  const std::string Head = "Subject: t\r\n\r\n";
  const std::string EdgeDot = [&] {
    // The padding ends two bytes before the edge, so the next CR LF fills the first block and the
    // dot is the first byte of the second.
    std::string S = Head + PadTo(Head.size(), RFC822BlockSize - 2);
    return S + "\r\n.\r\nmore\r\n";  // the dot line straddles the first block edge
  }();
  ASSERT_EQ(EdgeDot.substr(RFC822BlockSize - 2, 5), "\r\n.\r\n");
  // CR is the last byte of the first block and LF the first of the second. A check that forgets
  // the CR between blocks would report this valid line end.
  const std::string CRAtEdge = Head + PadTo(Head.size(), RFC822BlockSize - 1) + "\r\nnext\r\n";
  ASSERT_EQ(CRAtEdge[RFC822BlockSize - 1], '\r');
  // The unpaired case has two CR and two LF, so comparing their counts would miss it; they must be
  // checked as pairs. A dot line at the very end is the message terminator and breaks no rule.
  struct TCase {
    const char* Name;
    std::string Data;
    int Broken;  // the rules the file breaks
  } Cases[] = {
      {"clean", Head + "body\r\n", 0},
      {"clean with final terminator", Head + "body\r\n.\r\n", 0},
      {"bare LF", Head + "one\ntwo\r\n", rfcLineEnds},
      {"bare CR", Head + "one\rtwo\r\n", rfcLineEnds},
      {"CR and LF in equal number but unpaired", Head + "one\rtwo\nthree\r\n", rfcLineEnds},
      {"trailing CR", Head + "body\r", rfcLineEnds},
      {"CR LF split by the block edge", CRAtEdge, 0},
      {"lone dot inside", Head + "a\r\n.\r\nb\r\n", rfcBareDot},
      {"lone dot across the block edge", EdgeDot, rfcBareDot},
      {"Ctrl-Z", Head + "a\x1a\r\n", rfcCtrlZ},
      {"NUL", Head + std::string("a\0b\r\n", 5), rfcZero},
      {"everything", Head + std::string("\0\x1a\r\n.\r\nx\ny\r\n", 12), rfcLineEnds | rfcBareDot | rfcCtrlZ | rfcZero},
  };
  for (const TCase& C : Cases) {
    const std::string File = Write(C.Data);
    // Each rule is asked for alone: the answer must follow the selected bit even if the file
    // breaks other rules.
    for (int Bit : {rfcLineEnds, rfcBareDot, rfcCtrlZ, rfcZero})
      EXPECT_EQ(RFC822Filter(File, Bit), (C.Broken & Bit) != 0) << C.Name << " bit " << Bit;
    // 15 selects all four rules together, and 0 selects none, so nothing is reported then.
    EXPECT_EQ(RFC822Filter(File, 15), C.Broken != 0) << C.Name;
    EXPECT_FALSE(RFC822Filter(File, 0)) << C.Name;
  }
  EXPECT_FALSE(RFC822Filter(Root + "missing.eml", 15)) << "an unreadable file counts as clean";
}

TEST_F(RFC822Test, RepairMendsLineEndsCtrlZAndLoneDots) {
  const std::string Head = "Subject: t\r\n\r\n";
  // A CR without its LF is dropped, not turned into a line end: "on\re" gives "one", and a CR at
  // the end of the file goes without an LF being added. Ctrl-Z becomes a blank and a lone dot is
  // doubled, except as the last line. NUL stays, although the check can report it, so a repaired
  // file may still break that rule.
  struct TCase {
    const char* Name;
    std::string In, Out;
  } Cases[] = {
      {"LF only", "Subject: t\n\none\ntwo\n", "Subject: t\r\n\r\none\r\ntwo\r\n"},
      {"lone CR inside a line", Head + "on\re\r\n", Head + "one\r\n"},
      {"CR CR LF", Head + "one\r\r\n", Head + "one\r\n"},
      {"trailing CR", Head + "one\r\ntwo\r", Head + "one\r\ntwo"},
      {"Ctrl-Z", Head + "one\x1a\r\n", Head + "one \r\n"},
      {"NUL kept", Head + std::string("a\0b\r\n", 5), Head + std::string("a\0b\r\n", 5)},
      {"lone dot in the body", Head + "a\r\n.\r\nb\r\n", Head + "a\r\n..\r\nb\r\n"},
      {"two lone dots", Head + "a\r\n.\r\n.\r\nb\r\n", Head + "a\r\n..\r\n..\r\nb\r\n"},
      {"lone dot in LF text", "Subject: t\n\na\n.\nb\n", "Subject: t\r\n\r\na\r\n..\r\nb\r\n"},
      {"final terminator kept", Head + "a\r\n.\r\n", Head + "a\r\n.\r\n"},
      {"dot line before the terminator", Head + "a\r\n.\r\n.\r\n", Head + "a\r\n..\r\n.\r\n"},
      {"empty file", "", ""},
  };
  for (const TCase& C : Cases) EXPECT_EQ(Repair(C.In), C.Out) << C.Name;
}

TEST_F(RFC822Test, RepairMendsLoneDotsAtEveryBlockEdgeAndInTheLastBlock) {
  const std::string Head = "Subject: t\r\n\r\n";
  // The dot line starting at each offset around the first and second
  // block edges, and one in the last (short) block of the file.
  for (std::size_t At : {RFC822BlockSize - 5, RFC822BlockSize - 4, RFC822BlockSize - 3, RFC822BlockSize - 2,
                         RFC822BlockSize - 1, RFC822BlockSize, 2 * RFC822BlockSize - 3, 2 * RFC822BlockSize + 1}) {
    // The dot falls exactly on offset At. For RFC822BlockSize - 1 it is the last byte of a block
    // with its CR LF in the next; for RFC822BlockSize its preceding CR LF ends one block and it
    // opens the next.
    const std::string Before = Head + PadTo(Head.size(), At);
    ASSERT_EQ(Before.size(), At);
    const std::string In = Before.substr(0, Before.size() - 2) + "\r\n.\r\nafter\r\n";
    const std::string Out = Before.substr(0, Before.size() - 2) + "\r\n..\r\nafter\r\n";
    EXPECT_EQ(Repair(In), Out) << "dot line at " << At;
    // The repaired form must pass the check as well, so check and repair agree about dots at the
    // edges.
    EXPECT_FALSE(RFC822Filter(Write(Out), rfcBareDot | rfcLineEnds)) << At;
  }
  // A long body whose last block holds a lone dot and the terminator.
  std::string Long = Head + PadTo(Head.size(), 3 * RFC822BlockSize + 100);
  // Both dot lines lie in the short fourth block. The first is doubled because text follows it;
  // the last is the terminator and stays.
  EXPECT_EQ(Repair(Long + ".\r\nend\r\n.\r\n"), Long + "..\r\nend\r\n.\r\n");
}

TEST_F(RFC822Test, OverlongLinesAndBytesAboveASCIIPassThrough) {
  std::string Line(5000, 'y');
  Line[1000] = '\xe9';
  // Splits the line into parts of 3,000 and 1,999 characters, both longer than the 998 that mail
  // allows. Neither is folded.
  Line[3000] = '\n';
  const std::string In = "Subject: t\r\n\r\n" + Line + "\r\n";
  std::string Out = In;
  // The head has 14 bytes, so the LF is at 14 + 3000. That one byte becoming CR LF is the only
  // difference expected.
  Out.replace(14 + 3000, 1, "\r\n");
  EXPECT_EQ(Repair(In), Out);
}

TEST_F(RFC822Test, RealClientFilesMatchTheirSecondRepair) {
  for (const char* Name : {"thunderbird_lf", "gateway_broken"}) {
    const std::string In = ReadFileBytes(kData + Name + ".eml");
    ASSERT_FALSE(In.empty()) << Name;
    // Makes sure the stored input really needs mending; otherwise a repair that changes nothing
    // could pass.
    EXPECT_TRUE(RFC822Filter(Write(In), rfcLineEnds | rfcBareDot)) << Name;
    const std::string Expected = ReadFileBytes(kData + Name + ".fixed");
    EXPECT_EQ(Repair(In), Expected) << Name;
    EXPECT_FALSE(RFC822Filter(Write(Expected), 15)) << Name;
  }
}

TEST_F(RFC822Test, UnwritableTargetLeavesTheMessageUntouched) {
  const std::string In = "Subject: t\n\nbody\n";
  const std::string Name = Write(In);
  // The service's temporary folder lies below a plain file.
  WriteFileBytes(Root + "blocker", "a file where the temporary folder should be");
  // These settings are program-wide. They are put back before the results are compared, and the
  // EXPECT between does not leave the function, so the restore is always reached.
  const auto SavedService = ServicesFuncUnit::CurrentServiceType;
  const std::string SavedInstall = CommandUnit::InstallPath;
  const auto SavedTemp = StructureUnit::MailServer.TempPath;
  ServicesFuncUnit::CurrentServiceType = ServicesFuncUnit::stSMTP;
  CommandUnit::InstallPath = Root;
  // InstallPath and TempPath together give a path below "blocker", which is a plain file, so no
  // file can be created there.
  StructureUnit::MailServer.TempPath.Assign("blocker/");
  auto C = NewSMTPConnection();
  C->FileName.Assign(Name);
  EXPECT_FALSE(FixRFC822(*C));
  ServicesFuncUnit::CurrentServiceType = SavedService;
  CommandUnit::InstallPath = SavedInstall;
  StructureUnit::MailServer.TempPath = SavedTemp;
  // After a failure FileName still names the original and its bytes are unchanged, so the caller
  // can go on with the message as it was.
  EXPECT_EQ(C->FileName.Str(), Name);
  EXPECT_EQ(ReadFileBytes(Name), In);

  // The other failure: the temporary folder is usable again, but there is no source to read.
  // FileName must stay as it was here too.
  C->FileName.Assign(Root + "missing.eml");
  SetTemp(Root + "temp");
  EXPECT_FALSE(FixRFC822(*C));
  EXPECT_EQ(C->FileName.Str(), Root + "missing.eml");
  EXPECT_TRUE(fs::is_empty(Root + "temp")) << "no copy is left behind";
}

}  // namespace
}  // namespace smtp_test
