// Date conversions (date-time, DOS, Unix; local and UTC) against vectors
// made with Python's datetime and zoneinfo, under several time zones, around
// their daylight-saving changes (see data/tz_vectors.txt for the format).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/DateUtils.h"

namespace fs = std::filesystem;
using namespace SystemUnit;

namespace {

struct TWall {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0;
  bool operator==(const TWall&) const = default;
};

std::ostream& operator<<(std::ostream& Os, const TWall& W) {
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02dT%02d:%02d:%02d", W.Year, W.Month, W.Day, W.Hour,
                W.Min, W.Sec);
  return Os << Buf;
}

TWall ParseWall(const std::string& S) {
  TWall W;
  EXPECT_EQ(std::sscanf(S.c_str(), "%d-%d-%dT%d:%d:%d", &W.Year, &W.Month, &W.Day, &W.Hour, &W.Min,
                        &W.Sec),
            6)
      << S;
  return W;
}

TWall Decode(TDateTime D) {
  TWall W;
  int MSec = 0;
  rtl::DecodeDate(D, W.Year, W.Month, W.Day);
  rtl::DecodeTime(D, W.Hour, W.Min, W.Sec, MSec);
  EXPECT_EQ(MSec, 0) << D;
  return W;
}

TDateTime Encode(const TWall& W) {
  return rtl::EncodeDate(W.Year, W.Month, W.Day) + rtl::EncodeTime(W.Hour, W.Min, W.Sec, 0);
}

// One line of the fixture: an instant ("at") or a skipped wall time ("wall").
struct TVector {
  bool Instant = true;
  uint32_t Unix = 0;
  TWall Local, Utc;
  std::string Dos;   // hex, or "-"
  std::string Kind;  // unique, fold, gap
  uint32_t C0 = 0, C1 = 0;
  std::string Text;
};

std::vector<TVector> LoadZone(const std::string& Zone) {
  std::ifstream In(std::string(TEST_DATA_DIR) + "/tz_vectors.txt");
  EXPECT_TRUE(In.good()) << "tz_vectors.txt missing";
  std::vector<TVector> Out;
  std::string Line;
  bool Inside = false;
  while (std::getline(In, Line)) {
    if (Line.empty() || Line[0] == '#') continue;
    std::istringstream Ls(Line);
    std::string Tag;
    Ls >> Tag;
    if (Tag == "zone") {
      std::string Name;
      Ls >> Name;
      Inside = Name == Zone;
      continue;
    }
    if (!Inside) continue;
    TVector V;
    V.Text = Line;
    std::string Local, Utc;
    int Offset = 0;
    if (Tag == "at") {
      Ls >> V.Unix >> Local >> Utc >> Offset >> V.Dos >> V.Kind >> V.C0 >> V.C1;
      V.Utc = ParseWall(Utc);
    } else {
      V.Instant = false;
      Ls >> Local >> V.Dos >> V.Kind >> V.C0 >> V.C1;
    }
    EXPECT_FALSE(Ls.fail()) << Line;
    V.Local = ParseWall(Local);
    Out.push_back(V);
  }
  return Out;
}

// Sets TZ for one test and restores it after.
class TimeZoneVectors : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* Old = std::getenv("TZ");
    HadTZ = Old != nullptr;
    if (Old) OldTZ = Old;
    char Tmpl[] = "/tmp/tzvec_XXXXXX";
    ASSERT_NE(mkdtemp(Tmpl), nullptr);
    Dir = std::string(Tmpl) + "/";
  }
  void TearDown() override {
    if (HadTZ)
      setenv("TZ", OldTZ.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    std::error_code Ec;
    fs::remove_all(Dir, Ec);
  }
  bool HadTZ = false;
  std::string OldTZ;
  std::string Dir;
};

// Where a local wall time is ambiguous (a repeated hour) or skipped, either
// reading is acceptable; otherwise it must give exactly the instant.
bool Acceptable(const TVector& V, uint32_t Got) { return Got == V.C0 || Got == V.C1; }

TEST_P(TimeZoneVectors, ConversionsMatchPython) {
  const std::string Zone = GetParam();
  const char* ZoneDir = std::getenv("TZDIR");
  const std::string ZoneFile =
      std::string(ZoneDir && *ZoneDir ? ZoneDir : "/usr/share/zoneinfo") + "/" + Zone;
  if (!fs::exists(ZoneFile))
    GTEST_SKIP() << "time-zone data " << ZoneFile << " is not installed (package tzdata)";
  const std::vector<TVector> Vectors = LoadZone(Zone);
  ASSERT_GT(Vectors.size(), 10u) << "no vectors for " << Zone;
  setenv("TZ", (":" + Zone).c_str(), 1);
  tzset();

  const std::string File = Dir + "f";
  std::ofstream(File) << "x";
  int Instants = 0, Gaps = 0;
  for (const TVector& V : Vectors) {
    SCOPED_TRACE(V.Text);
    const TDateTime Local = Encode(V.Local);
    // Local wall time to Unix time, through the date-time and the DOS value.
    EXPECT_TRUE(Acceptable(V, DateTimeToUnixTime(Local))) << DateTimeToUnixTime(Local);
    if (V.Dos != "-") {
      const int32_t Dos = static_cast<int32_t>(std::stoul(V.Dos, nullptr, 16));
      EXPECT_EQ(Decode(FileDateToDateTimeSafe(Dos)), V.Local);
      EXPECT_TRUE(Acceptable(V, FileDateToUnixTime(Dos))) << FileDateToUnixTime(Dos);
      // A real file: its stored time is the instant, read back as the DOS value.
      ASSERT_TRUE(FileUnit::SetFileTime(File, Dos, false));
      struct stat St;
      ASSERT_EQ(::stat(File.c_str(), &St), 0);
      EXPECT_TRUE(Acceptable(V, static_cast<uint32_t>(St.st_mtime))) << St.st_mtime;
      if (V.Kind != "gap") {
        EXPECT_EQ(FileUnit::FileAgeUTF8(File, false), Dos);
      }
    }
    if (!V.Instant) {
      ++Gaps;
      continue;
    }
    ++Instants;
    // Unix time to local and UTC wall times.
    EXPECT_EQ(Decode(UnixTimeToDateTime(V.Unix)), V.Local);
    EXPECT_EQ(Decode(UnixTimeToDateTimeSafe(V.Unix)), V.Local);
    EXPECT_EQ(Decode(rtl::UnixToDateTime(V.Unix)), V.Utc);
    // A file stamped with the instant shows its local DOS time.
    if (V.Dos != "-") {
      const struct timespec Times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(V.Unix), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, File.c_str(), Times, 0), 0);
      EXPECT_EQ(FileUnit::FileAgeUTF8(File, false), static_cast<int32_t>(std::stoul(V.Dos, nullptr, 16)));
    }
  }
  EXPECT_GT(Instants, 0);
  if (Zone != "UTC") {
    EXPECT_GT(Gaps, 0) << "a zone with daylight saving has skipped hours";
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeZoneVectors,
                         ::testing::Values("UTC", "Europe/Prague", "America/New_York",
                                           "Australia/Lord_Howe"),
                         [](const ::testing::TestParamInfo<const char*>& Info) {
                           std::string Name = Info.param;
                           for (char& C : Name)
                             if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
                           return Name;
                         });

}  // namespace
