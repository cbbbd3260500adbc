// Time-stamp files: the moment as whole seconds since 1970 in local time,
// written beside and moved into place, read back under the file lock; what
// cannot be read is no stamp.
#include <filesystem>

#include "platform/rtl/DateUtils.h"
#include "smtp/SMTPUnitTimeStamp.h"
#include "smtp/tests/SMTPTestSupport.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using namespace SMTPUnit;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

rtl::TDateTime Before1970() { return rtl::EncodeDate(1969, 12, 31) + rtl::EncodeTime(12, 0, 0, 0); }

class TimeStampFile : public ::testing::Test {
 protected:
  TServerSettings Settings;  // clock at 2026-07-01 10:30 UTC, zone CET (12:30 local)
  TTempFolder Dir;
  std::string Stamp = Dir.Path + "ts_flags.dat";
};

TEST_F(TimeStampFile, WrittenAsLocalSecondsAndReadBackAsTheSameMoment) {
  SetDateTimeStampToFile(Stamp, false);
  const rtl::TDateTime Local = rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(12, 30, 0, 0);
  // 2026-07-01 12:30 as if it were UTC: no zone conversion either way.
  EXPECT_EQ(ReadFileBytes(Stamp), "1782909000");
  EXPECT_DOUBLE_EQ(GetDateTimeStampFromFile(Stamp), Local);
  EXPECT_FALSE(fs::exists(Stamp + ".tmpmvx"));

  SetDateTimeStampToFile(Stamp, true);
  EXPECT_EQ(ReadFileBytes(Stamp), "0");
  EXPECT_EQ(GetDateTimeStampFromFile(Stamp), 0) << "a reset stamp is no stamp, not 1970-01-01";

  rtl::SetClockSource(&Before1970);
  SetDateTimeStampToFile(Stamp, false);
  EXPECT_EQ(ReadFileBytes(Stamp), "-39600") << "11 hours before 1970 (13:00 local, CET)";
  EXPECT_DOUBLE_EQ(GetDateTimeStampFromFile(Stamp), rtl::EncodeDate(1969, 12, 31) + rtl::EncodeTime(13, 0, 0, 0));
}

TEST_F(TimeStampFile, TextsReadAsTheirMomentOrAsNoStamp) {
  const struct {
    const char* Text;
    rtl::TDateTime Expected;
  } Cases[] = {
      {"86400", rtl::EncodeDate(1970, 1, 2)},
      {"86401\r\n", rtl::EncodeDate(1970, 1, 2) + rtl::EncodeTime(0, 0, 1, 0)},
      {" -86400 ", rtl::EncodeDate(1969, 12, 31)},
      {"+3600", rtl::EncodeDate(1970, 1, 1) + rtl::EncodeTime(1, 0, 0, 0)},
      {"0", 0},
      {"", 0},
      {"-", 0},
      {"12ab", 0},
      {"46205.4375000000", 0},  // a date-time value, not a count of seconds
      {"$FF", 0},
      {"99999999999999999999", 0},
      {"253402300801", 0},  // past the year 9999
  };
  for (const auto& C : Cases) {
    WriteFileBytes(Stamp, C.Text);
    EXPECT_DOUBLE_EQ(GetDateTimeStampFromFile(Stamp), C.Expected) << "\"" << C.Text << "\"";
  }
  WriteFileBytes(Stamp, std::string("86400\0garbage", 13));
  EXPECT_EQ(GetDateTimeStampFromFile(Stamp), 0) << "a NUL inside is no number";
}

TEST_F(TimeStampFile, MissingOrUnreadableFilesReadAsZeroAndAFailedWriteKeepsTheOldStamp) {
  EXPECT_EQ(GetDateTimeStampFromFile(Dir.Path + "missing.dat"), 0);
  fs::create_directories(Dir.Path + "folder.dat");
  EXPECT_EQ(GetDateTimeStampFromFile(Dir.Path + "folder.dat"), 0) << "a folder in the file's place";
  EXPECT_EQ(GetDateTimeStampFromFile(""), 0);

  WriteFileBytes(Stamp, "86400");
  fs::create_directories(Stamp + ".tmpmvx");  // the new stamp cannot be written
  SetDateTimeStampToFile(Stamp, false);
  EXPECT_EQ(ReadFileBytes(Stamp), "86400");
  SetDateTimeStampToFile(Stamp, true);
  EXPECT_EQ(ReadFileBytes(Stamp), "86400");
}

}  // namespace
}  // namespace smtp_test
