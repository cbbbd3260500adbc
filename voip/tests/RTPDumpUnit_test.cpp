// rtpdump captures of relay slots, read back by a reader of our own in
// Python (the rtpplay file layout), in file and in memory mode.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "testsupport/PythonPeer.h"
#include "voip/RTPDumpUnit.h"
#include "voip/RTPUnit.h"
#include "voip/SIPRTPProxy.h"

namespace voip_test {
namespace {

namespace fs = std::filesystem;
using RTPDumpUnit::TPacketLogger;
using StructureUnit::MailServer;

// The path is built from __FILE__, so the script is looked for beside this source file and not in
// the working directory.
std::string Reader() { return (fs::path(__FILE__).parent_path() / "data" / "rtpdump_read.py").string(); }

// A folder that cannot be opened gives an empty list, because EC stops the loop before its first
// step. Folders are not listed, so the empty tmp folder made by SetUp does not count as a capture.
std::vector<fs::path> FilesUnder(const fs::path& Dir) {
  std::vector<fs::path> R;
  std::error_code EC;
  for (auto It = fs::recursive_directory_iterator(Dir, EC); !EC && It != fs::recursive_directory_iterator(); ++It)
    if (It->is_regular_file()) R.push_back(It->path());
  return R;
}

// Gives a test a private folder, with tmp for captures in progress and caps for finished ones, and
// a Slot filled with one stream's data. TMPDIR and the MailServer dump settings belong to the
// whole process, so SetUp saves them and TearDown puts them back.
class RTPDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() /
          ("rtpdump-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run with the same process id would add old captures to what
    // FilesUnder counts.
    fs::remove_all(Dir);
    fs::create_directories(Dir / "tmp");
    const char* Old = std::getenv("TMPDIR");
    if (Old) SavedTmp = Old;
    // An unset TMPDIR and an empty one are different states, so SavedTmp alone could not tell
    // TearDown whether to set or unset it.
    HadTmp = Old != nullptr;
    ::setenv("TMPDIR", (Dir / "tmp").c_str(), 1);
    SavedFlags = MailServer.SIPRTPDumpFlags;
    SavedPath = MailServer.SIPRTPDumpPath;
    MailServer.SIPRTPDumpFlags = 0;
    // The part in double quotes is a date mask: the finished capture is expected under caps in a
    // folder named by the day, without the quotes.
    MailServer.SIPRTPDumpPath = (Dir / "caps").string() + "/\"yyyymmdd\"/";
    Slot.SourceIP = "192.0.2.1";
    Slot.SourcePort = 10000;
    Slot.TimeStamp = rtl::Now();
    // The stream started 2500 ms ago by this clock. CheckCapture therefore expects the first
    // packet at offset 2500 or later, counted from Slot.Ticks and not from RD_Init.
    Slot.Ticks = SystemUnit::GetTick() - 2500;
    Slot.CallID = "a84b4c76e66710@pc33.atlanta.example.com";
    Slot.Media_No = 1;
    Slot.ClientID = "<sip:alice@atlanta.example.com:5060>";
  }
  void TearDown() override {
    if (HadTmp)
      ::setenv("TMPDIR", SavedTmp.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    MailServer.SIPRTPDumpFlags = SavedFlags;
    MailServer.SIPRTPDumpPath = SavedPath;
    std::error_code EC;
    fs::remove_all(Dir, EC);
  }
  // The header takes 12 bytes here and 0xD5 fills the rest, so Size 12 gives a bare header and a
  // smaller Size would cut it.
  static std::string Packet(size_t Size, uint16_t Seq) {
    RTPUnit::TRTPHeader H;
    H.Version = 2;
    H.Sequence = Seq;
    H.SSRC = 77;
    std::string P = RTPUnit::RTPHeader_Out(H);
    P.resize(Size, char(0xD5));
    return P;
  }
  // Expects the capture to hold Packet(172, 1) and then Packet(12, 2), so a caller must have
  // written just these two, in this order.
  void CheckCapture(const fs::path& File) {
    const auto Lines = testsupport::PythonOutputLines(Reader(), {File.string()});
    ASSERT_EQ(Lines.size(), 5u);
    EXPECT_EQ(Lines[0], "#!rtpplay1.0 192.0.2.1/10000");
    EXPECT_EQ(Lines[1].rfind("hdr ", 0), 0u);
    EXPECT_NE(Lines[1].find(" 0 192.0.2.1 10000 0"), std::string::npos) << Lines[1];
    const long Sec = std::stol(Lines[1].substr(4));
    const long Now = long(std::time(nullptr));
    EXPECT_LE(std::labs(Now - Sec), 5) << "the start is UTC seconds";
    std::string Hex;
    // The byte must be unsigned: a negative char would be widened to int and print as ffffffd5
    // instead of d5.
    for (unsigned char C : Packet(172, 1)) {
      char B[3];
      std::snprintf(B, sizeof B, "%02x", C);
      Hex += B;
    }
    // A record's length includes its own 8 byte header: 172 + 8 = 180, and 12 + 8 = 20 for the
    // second packet. The text matched here is 12 characters long, which is why the offset is read
    // from position 12.
    ASSERT_EQ(Lines[2].rfind("pkt 180 172 ", 0), 0u) << Lines[2];
    const long Offset = std::stol(Lines[2].substr(12));
    EXPECT_GE(Offset, 2500);
    EXPECT_LT(Offset, 2500 + 60000);
    EXPECT_EQ(Lines[2].substr(Lines[2].rfind(' ') + 1), Hex);
    EXPECT_EQ(Lines[3].rfind("pkt 20 12 ", 0), 0u) << Lines[3];
    EXPECT_EQ(Lines[4], "end 2");
  }
  fs::path Dir;
  std::string SavedTmp;
  bool HadTmp = false;
  int32_t SavedFlags = 0;
  rtl::TShortString<255> SavedPath;
  SIPRTPProxy::TRTPData Slot;
};

TEST_F(RTPDumpTest, CaptureIsWrittenInTempAndMovedIntoADayFolder) {
  TPacketLogger In(true);
  EXPECT_FALSE(In.IsInitialized());
  ASSERT_TRUE(In.RD_Init(Slot));
  EXPECT_TRUE(In.IsInitialized());
  const std::string P1 = Packet(172, 1), P2 = Packet(12, 2);
  EXPECT_TRUE(In.RD_Write(Slot, P1.data(), int32_t(P1.size())));
  EXPECT_TRUE(In.RD_Write(Slot, P2.data(), int32_t(P2.size())));
  EXPECT_FALSE(In.RD_Write(Slot, P2.data(), 0));
  // With the 8 byte record header this makes 65536, one more than the two byte length field can
  // hold. The "end 2" line in CheckCapture shows that neither refused packet left a record.
  const std::string Huge(65528, 'x');
  EXPECT_FALSE(In.RD_Write(Slot, Huge.data(), int32_t(Huge.size())));
  const fs::path Temp = In.RTPDumpFileName;
  EXPECT_EQ(Temp.parent_path(), Dir / "tmp");
  EXPECT_TRUE(fs::exists(Temp));
  EXPECT_TRUE(In.RD_Done(Slot));
  EXPECT_FALSE(In.IsInitialized());
  EXPECT_FALSE(fs::exists(Temp));
  const fs::path Final = Dir / "caps" / rtl::FormatDateTime("yyyymmdd", rtl::Now()) / Temp.filename();
  ASSERT_TRUE(fs::exists(Final)) << Final;
  CheckCapture(Final);
  // The first 16 bytes after the text line end with the port and the pad.
  const std::string Bytes = [&] {
    // 64 bytes reach far enough: the text line takes 29, the file header 16 and the two lengths
    // checked below 4, which makes 49.
    std::string S;
    std::FILE* F = std::fopen(Final.c_str(), "rb");
    char B[64];
    S.assign(B, std::fread(B, 1, sizeof B, F));
    std::fclose(F);
    return S;
  }();
  const size_t Nl = Bytes.find('\n');
  // Port 10000 is 0x2710, high byte first. The length 4 is passed because a literal with zero
  // bytes would otherwise end at the first of them.
  EXPECT_EQ(Bytes.substr(Nl + 13, 4), std::string("\x27\x10\x00\x00", 4));
  EXPECT_EQ(Bytes.substr(Nl + 17, 4), std::string("\x00\xB4\x00\xAC", 4));
}

TEST_F(RTPDumpTest, InMemoryCaptureAppearsOnlyWhenDone) {
  // The flag has to be set before the logger is built, since InMemory is expected to be true
  // before RD_Init.
  MailServer.SIPRTPDumpFlags = RTPDumpUnit::cDumpInMemory;
  TPacketLogger Out(false);
  EXPECT_TRUE(Out.InMemory);
  ASSERT_TRUE(Out.RD_Init(Slot));
  const std::string P1 = Packet(172, 1), P2 = Packet(12, 2);
  Out.RD_Write(Slot, P1.data(), int32_t(P1.size()));
  Out.RD_Write(Slot, P2.data(), int32_t(P2.size()));
  EXPECT_TRUE(FilesUnder(Dir).empty());
  Out.RD_Done(Slot);
  const auto Files = FilesUnder(Dir);
  ASSERT_EQ(Files.size(), 1u);
  EXPECT_EQ(Files[0].filename(), fs::path(Out.RTPDumpFileName).filename());
  CheckCapture(Files[0]);
}

TEST_F(RTPDumpTest, FileNames) {
  TPacketLogger In(true), Out(false);
  const std::string I = In.GetRTPDumpFileName(Slot), O = Out.GetRTPDumpFileName(Slot);
  const std::string Name = fs::path(I).filename().string();
  // yyyymmddhhnn-<crc>-<media>-<address>.dat
  ASSERT_GT(Name.size(), 13u);
  // The twelve digits of yyyymmddhhnn fill positions 0 to 11.
  EXPECT_EQ(Name[12], '-');
  EXPECT_NE(Name.find("-01-alice@atlanta.example.com.dat"), std::string::npos) << Name;
  if (I.substr(0, I.size() - 4) + "-o.dat" != O) {
    // The minute may have turned between the two names.
    EXPECT_EQ(I.substr(I.find('-')), O.substr(O.find('-'), O.size() - O.find('-') - 6) + ".dat");
  }
  EXPECT_EQ(O.substr(O.size() - 6), "-o.dat");
  EXPECT_EQ(TPacketLogger::FormatAddr("<sip:bob@biloxi.example.com>"), "bob@biloxi.example.com");
  EXPECT_EQ(TPacketLogger::FormatAddr("sips:bob smith@x"), "bob%20smith@x");
  // An address never leaves the capture folder.
  const std::string Evil = TPacketLogger::FormatAddr("<sip:../../etc/passwd@x>");
  EXPECT_EQ(Evil.find('/'), std::string::npos) << Evil;
}

TEST_F(RTPDumpTest, ACaptureThatCannotBeCreatedIsNotStarted) {
  // A folder stands where the capture file would go.
  TPacketLogger In(true);
  bool Started = true;
  // The file name contains the minute, so a folder made for one minute does not block the next. A
  // new name is taken for each try.
  for (int Try = 0; Try < 3 && Started; ++Try) {
    const std::string Name = In.GetRTPDumpFileName(Slot);
    fs::create_directories(Name);
    Started = In.RD_Init(Slot);
    if (Started) In.RD_Done(Slot);  // the minute turned in between
  }
  EXPECT_FALSE(Started);
  EXPECT_FALSE(In.IsInitialized());
  const std::string P = Packet(20, 1);
  EXPECT_FALSE(In.RD_Write(Slot, P.data(), int32_t(P.size())));
  // Finishing a capture that never started still returns true, although writing to it fails.
  EXPECT_TRUE(In.RD_Done(Slot));
}

}  // namespace
}  // namespace voip_test
