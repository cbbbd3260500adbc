// The log writer (line format, log kinds and their settings, daily files,
// collecting, rotation, syslog over UDP, debug output, database log, many
// threads at once), the named locks and the thread sessions.

#include "core/CommandUnit.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "db/DBUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/ThreadOS.h"
#include "testsupport/Files.h"
#include "testsupport/TextLines.h"
#include "testsupport/UdpTestPeer.h"

namespace fs = std::filesystem;
using namespace CommandUnit;
using StructureUnit::MailServer;
using namespace StructureUnit;

namespace {

// The time in days that FakeNow reports. A test adds 1 to reach the next day at the same time of
// day.
double gNow = 0;
double FakeNow() { return gNow; }

/// 2024-01-31 10:07:05.123, a Wednesday.
double TestTime() { return rtl::EncodeDate(2024, 1, 31) + rtl::EncodeTime(10, 7, 5, 123); }

std::string ReadFile(const std::string& Name) { return testsupport::ReadFileBytes(Name); }

std::vector<std::string> Lines(const std::string& Text) { return testsupport::CRLFLines(Text); }

/// A server root in a fresh temporary folder with logs under "logs\", a
/// fixed clock and the configuration record restored afterwards.
class CommandUnitLogTest : public ::testing::Test {
 protected:
  // Everything a test may change is saved before it is overwritten, so InitCommandUnit and the two
  // copies have to come before the new InstallPath and the cleared record.
  void SetUp() override {
    InitCommandUnit();
    Saved = std::make_unique<TMailServer>(MailServer);
    SavedInstall = InstallPath;
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char Tmpl[] = "/tmp/log_test_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    InstallPath = Root;
    // Settings start as zero bytes, so a test only names what it turns on. The assignments below
    // have to follow, or this would wipe them.
    std::memset(static_cast<void*>(&MailServer), 0, sizeof MailServer);
    // Written with a backslash, while Logs() looks under "logs/". The tests therefore also depend
    // on the log writer turning the separator round.
    MailServer.LogPath = "logs\\";
    MailServer.Config.EventLog.SMTP = ltDebug;
    gNow = TestTime();
    SetLogClock(&FakeNow);
    DoneCommandUnit();  // empties the collected lines
  }
  void TearDown() override {
    // Runs while the temporary folder and the fake clock are still in place, so lines still
    // collected cannot end up under the restored InstallPath.
    DoneCommandUnit();
    SetLogClock(nullptr);
    MailServer = *Saved;
    InstallPath = SavedInstall;
    // Not part of MailServer, so restoring the record does not reset it. Tests that set a service
    // id rely on this line.
    FLocalServiceID.clear();
    fs::remove_all(Root);
  }
  std::string Logs() const { return Root + "logs/"; }

  // Held by pointer so that the copy is made in SetUp, after InitCommandUnit, and not when the
  // fixture is constructed.
  std::unique_ptr<TMailServer> Saved;
  std::string SavedInstall;
  std::string Root;
};

}  // namespace

// ---- Line format ------------------------------------------------------------------

struct TLineCase {
  const char* Name;
  TServiceLogTimeFormat Format;
  // Shown in hexadecimal: four digits below 65536, eight from there on.
  uint32_t ThreadID;
  // Padded with spaces to 16 columns. An empty name becomes SYSTEM, and one that is too long is
  // kept whole with a single space after it.
  const char* Who;
  const char* Value;
  // With 0 only the first line of Value is written, unless Setting is ltExtended. LogFlagWholeText
  // keeps the other lines.
  int32_t Flags;
  // Limit on the text alone, not on the name, id and time before it; 0 leaves the text uncut.
  int32_t MaxLogSize;
  // Setting is what the configuration holds for the SMTP kind, FType is the level passed with the
  // line.
  TLoggingType Setting;
  TLoggingType FType;
  // Without the closing CR LF, which the check appends.
  const char* Expected;
};

TEST_F(CommandUnitLogTest, LineFormat) {
  // In kept multi-line text each further line gets a leading space and the final line break goes:
  // "a\r\nb\nc\r\n" becomes "a\r\n b\n c", the bare LF staying bare. The size limit cuts first and
  // then drops a break left at the end: 6 characters of "hello\r\nx" are "hello\r", 7 are
  // "hello\r\n", and both end up as "hello".
  const TLineCase Cases[] = {
      {"first line only", sltfTime, 0x1A2B, "SMTP", "hello\r\nworld", 0, 0, ltDebug, ltDebug,
       "SMTP            [1A2B] 10:07:05 hello"},
      {"eight digits", sltfTime, 65536, "SMTP", "x", 0, 0, ltDebug, ltDebug, "SMTP            [00010000] 10:07:05 x"},
      {"empty who", sltfTime, 1, "", "x", 0, 0, ltDebug, ltSummary, "SYSTEM          [0001] 10:07:05 x"},
      {"long who kept", sltfTime, 1, "ABCDEFGHIJKLMNOPQ", "x", 0, 0, ltDebug, ltDebug,
       "ABCDEFGHIJKLMNOPQ [0001] 10:07:05 x"},
      {"whole text indented", sltfTime, 1, "W", "a\r\nb\nc\r\n", LogFlagWholeText, 0, ltDebug, ltDebug,
       "W               [0001] 10:07:05 a\r\n b\n c"},
      {"extended keeps all lines", sltfTime, 1, "W", "a\r\nb", 0, 0, ltExtended, ltExtended,
       "W               [0001] 10:07:05 a\r\n b"},
      {"scientific", sltfScientific, 1, "W", "x", 0, 0, ltDebug, ltDebug, "W               [0001] 2024-01-31 10:07:05 x"},
      {"detailed", sltfTimeDetailed, 1, "W", "x", 0, 0, ltDebug, ltDebug, "W               [0001] 10:07:05:123 x"},
      {"max size", sltfTime, 1, "W", "hello world", 0, 5, ltDebug, ltDebug, "W               [0001] 10:07:05 hello"},
      {"max size drops CR", sltfTime, 1, "W", "hello\r\nx", LogFlagWholeText, 6, ltDebug, ltDebug,
       "W               [0001] 10:07:05 hello"},
      {"max size drops LF and CR", sltfTime, 1, "W", "hello\r\nx", LogFlagWholeText, 7, ltDebug, ltDebug,
       "W               [0001] 10:07:05 hello"},
      {"empty text", sltfTime, 1, "W", "", 0, 0, ltDebug, ltDebug, "W               [0001] 10:07:05 "},
  };
  for (const TLineCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The check compares the whole file, so the line of the previous case has to go. DoLog creates
    // the folder again.
    fs::remove_all(Logs());
    MailServer.ServiceLogTimeFormat = C.Format;
    MailServer.MaxLogSize = C.MaxLogSize;
    MailServer.Config.EventLog.SMTP = C.Setting;
    DoLog(C.ThreadID, ltSMTP, C.Who, C.Value, C.FType, C.Flags);
    EXPECT_EQ(ReadFile(Logs() + "s20240131.log"), std::string(C.Expected) + "\r\n");
  }
}

TEST_F(CommandUnitLogTest, RFC822TimeStamp) {
  MailServer.ServiceLogTimeFormat = sltfRFC822;
  DoLog(1, ltSMTP, "W", "x", ltDebug, 0);
  const std::string Line = ReadFile(Logs() + "s20240131.log");
  // 16 columns of name, 7 for "[0001] ", 26 for the date and time with its space, 5 for the zone,
  // then " x" and CR LF: 16 + 7 + 26 + 5 + 4 = 58.
  ASSERT_EQ(Line.size(), 58u);
  EXPECT_EQ(Line.substr(0, 49), "W               [0001] Wed, 31 Jan 2024 10:07:05 ");
  // The zone offset depends on the machine running the test, so only its sign is checked.
  EXPECT_TRUE(Line[49] == '+' || Line[49] == '-');
  EXPECT_EQ(Line.substr(54), " x\r\n");
}

// ---- Settings and log kinds ---------------------------------------------------------

TEST_F(CommandUnitLogTest, LevelCheck) {
  // Extended follows the setting alone: with ltExtended it is true even for a line of type ltNo,
  // which is still not wanted. The setting ltDebug lets summary lines through, but ltSummary does
  // not let debug lines through.
  struct {
    TLoggingType Setting, FType;
    bool Wanted, Extended;
  } const Cases[] = {
      {ltNo, ltDebug, false, false},          {ltNo, ltSummary, false, false},
      {ltDebug, ltDebug, true, false},        {ltDebug, ltSummary, true, false},
      {ltDebug, ltDebugSummary, true, false}, {ltDebug, ltExtended, false, false},
      {ltDebug, ltNo, false, false},          {ltSummary, ltSummary, true, false},
      {ltSummary, ltDebug, false, false},     {ltDebugSummary, ltDebug, true, false},
      {ltDebugSummary, ltExtended, false, false}, {ltExtended, ltExtended, true, true},
      {ltExtended, ltDebug, true, true},      {ltExtended, ltNo, false, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::Message() << int(C.Setting) << "/" << int(C.FType));
    MailServer.Config.EventLog.SMTP = C.Setting;
    std::string Name;
    // Starts as the opposite of the expected value, so a call that leaves it untouched fails the
    // next check but one.
    bool Ext = !C.Extended;
    EXPECT_EQ(GetLogTypePath(ltSMTP, Name, C.FType, false, false, &Ext), C.Wanted);
    EXPECT_EQ(Ext, C.Extended);
    // The path is filled in even when the line is not wanted.
    EXPECT_EQ(Name, Logs() + "s");
  }
}

TEST_F(CommandUnitLogTest, PrefixesAndServiceId) {
  FLocalServiceID = "_svc";
  // The service id follows the prefix directly, so a kind with its own sub-folder gets it at the
  // start of the file name: "antivirus/" gives "antivirus/_svc". The ltPHPFPM path stays without
  // it.
  struct {
    TLogType Kind;
    const char* Path;
  } const Cases[] = {
      {ltSMTP, "s_svc"},          {ltAV, "antivirus/_svc"},  {ltError, "e_svc"},
      {ltLogAnalyzer, "loganalyzer/la_svc"}, {ltVoipServices, "voip/root/_svc"},
      {ltPHPFPM, "php-fpm/"},    {ltNone, "_svc"},          {ltSOCKS, "socks/_svc"},
  };
  for (const auto& C : Cases) {
    std::string Name;
    // The result is ignored because several of these kinds are switched off here and only the path
    // matters. The last argument may be null when the caller has no use for the extended flag.
    GetLogTypePath(C.Kind, Name, ltDebug, false, false, nullptr);
    EXPECT_EQ(Name, Logs() + C.Path);
  }
  std::string Name;
  // Disabled with DoReturnIfDisabled: the bare prefix.
  EXPECT_FALSE(GetLogTypePath(ltIMArchive, Name, ltDebug, true, false, nullptr));
  EXPECT_EQ(Name, "im/");
  // The other flag also gives the bare prefix, with neither the log folder nor the service id.
  EXPECT_TRUE(GetLogTypePath(ltAV, Name, ltDebug, false, true, nullptr) == false);
  EXPECT_EQ(Name, "antivirus/");
  EXPECT_EQ(LogTypePrefix(static_cast<TLogType>(48)), "");
  EXPECT_FALSE(GetLogTypePath(static_cast<TLogType>(200), Name, ltDebug, false, false, nullptr));
}

TEST_F(CommandUnitLogTest, AlwaysNeverAndOnOffKinds) {
  // All settings off: errors are still written, the two never-kinds not.
  MailServer.Config.EventLog.SMTP = ltNo;
  DoLog(1, ltSMTP, "W", "smtp", ltDebug, 0);
  // Written even though its own type is ltNo, which would stop an SMTP line.
  DoLog(1, ltError, "W", "err", ltNo, 0);
  DoLog(1, ltIMArchive, "W", "arch", ltDebug, 0);
  DoLog(1, ltIMPresence, "W", "pres", ltDebug, 0);
  DoLog(1, ltMailQueue, "W", "queue", ltDebug, 0);
  DoLog(1, ltPerformance, "W", "perf", ltDebug, 0);
  EXPECT_FALSE(fs::exists(Logs() + "s20240131.log"));
  EXPECT_NE(ReadFile(Logs() + "e20240131.log").find("err"), std::string::npos);
  // A refused line must not leave an empty sub-folder behind either.
  EXPECT_FALSE(fs::exists(Logs() + "im"));
  EXPECT_FALSE(fs::exists(Logs() + "im-presence"));
  EXPECT_FALSE(fs::exists(Logs() + "queue"));
  EXPECT_FALSE(fs::exists(Logs() + "performance"));
  MailServer.MailQueueLogging = 1;
  MailServer.PerformanceLogging = 1;
  // For this kind the switch decides and not the level: the line is written although its type is
  // ltNo.
  DoLog(1, ltMailQueue, "W", "queue", ltNo, 0);
  DoLog(1, ltPerformance, "W", "perf", ltDebug, 0);
  EXPECT_TRUE(fs::exists(Logs() + "queue/20240131.log"));  // sub-folder created
  EXPECT_TRUE(fs::exists(Logs() + "performance/20240131.log"));
}

TEST_F(CommandUnitLogTest, NoFileLoggingAndUnwritableFolder) {
  MailServer.NoLogsAppendFiles = 1;
  DoLog(1, ltError, "W", "x", ltDebug, 0);
  // With file logging off, not even the log folder is created.
  EXPECT_FALSE(fs::exists(Logs()));
  MailServer.NoLogsAppendFiles = 0;
  // The log folder is a file: the line is dropped, nothing raises.
  std::ofstream(Root + "blocked") << "x";
  MailServer.LogPath = "blocked\\";
  DoLog(1, ltError, "W", "x", ltDebug, 0);
  // The arguments do not fit the format: %d gets a string and %s gets nothing. An exception
  // leaving DoLog would fail the test.
  DoLog(ltError, "W", "%d %s", {"not a number"}, ltDebug);
  EXPECT_EQ(ReadFile(Root + "blocked"), "x");
}

TEST_F(CommandUnitLogTest, FormattedAndExceptionForms) {
  DoLog(ltError, "W", "%s=%d", {"n", 5}, ltDebug);
  // An exception passed in place of a text is logged as "Exception: " and its message.
  DoLog(ltError, "W", rtl::EConvertError("bad"), ltDebug);
  const auto L = Lines(ReadFile(Logs() + "e20240131.log"));
  ASSERT_EQ(L.size(), 2u);
  EXPECT_NE(L[0].find("] 10:07:05 n=5"), std::string::npos);
  EXPECT_NE(L[1].find("] 10:07:05 Exception: bad"), std::string::npos);
  // The calling thread's id.
  EXPECT_NE(L[0].find("[" + rtl::IntToHex(rtl::OSCurrentThreadId(), rtl::OSCurrentThreadId() < 65536 ? 4 : 8) + "]"),
            std::string::npos);
}

// ---- Collecting and rotation ---------------------------------------------------------

TEST_F(CommandUnitLogTest, CollectingAndANewDay) {
  // Far above what the test writes, so size never causes a write here and only the new day and the
  // flush do.
  MailServer.Config.EventLog.More.LoggingCache = 100000;
  DoLog(7, ltSMTP, "W", "one", ltDebug, 0);
  DoLog(7, ltSMTP, "W", "two", ltDebug, 0);
  EXPECT_FALSE(fs::exists(Logs() + "s20240131.log"));  // still collected
  gNow += 1;  // next day
  // The change of date writes the two older lines to the file of their own day. This line itself
  // is only collected, which is why the file for the new day does not exist yet.
  DoLog(7, ltSMTP, "W", "three", ltDebug, 0);
  const auto Day1 = Lines(ReadFile(Logs() + "s20240131.log"));
  ASSERT_EQ(Day1.size(), 2u);
  EXPECT_NE(Day1[1].find("two"), std::string::npos);
  EXPECT_FALSE(fs::exists(Logs() + "s20240201.log"));
  // A flush writes what is collected and adds no line of its own, so the new file holds just
  // "three".
  DoLog(7, ltSMTP, "", "", ltDebug, LogFlagFlush);
  const auto Day2 = Lines(ReadFile(Logs() + "s20240201.log"));
  ASSERT_EQ(Day2.size(), 1u);
  EXPECT_NE(Day2[0].find("three"), std::string::npos);
  // A line with thread id 0 is written at once.
  DoLog(0, ltSMTP, "W", "four", ltDebug, 0);
  EXPECT_EQ(Lines(ReadFile(Logs() + "s20240201.log")).size(), 2u);
}

TEST_F(CommandUnitLogTest, CollectingWritesOnceTheCacheIsFull) {
  MailServer.Config.EventLog.More.LoggingCache = 100;
  // Each line is 38 bytes with its CR LF: two are not over 100, three are.
  for (int I = 0; I < 2; ++I) DoLog(7, ltSMTP, "W", "line", ltDebug, 0);
  EXPECT_FALSE(fs::exists(Logs() + "s20240131.log"));
  DoLog(7, ltSMTP, "W", "line", ltDebug, 0);
  EXPECT_EQ(Lines(ReadFile(Logs() + "s20240131.log")).size(), 3u);
}

// The index has at least two digits and grows when needed, as 123 shows. A dot in a folder name
// does not count: "/a.b/noext" has no extension, so the index goes at the end.
TEST(LogRotationNameTest, InsertsTheIndexBeforeTheLastDot) {
  EXPECT_EQ(GetLogRotationName("s20240131.log", 3), "s20240131-03.log");
  EXPECT_EQ(GetLogRotationName("/a.b/s20240131.log", 123), "/a.b/s20240131-123.log");
  EXPECT_EQ(GetLogRotationName("/a.b/noext", 0), "/a.b/noext-00");
}

TEST_F(CommandUnitLogTest, RotationMovesOnWhenTheFileIsFull) {
  MailServer.LogRotation = 100;
  // A file stream does not create folders, so the folder has to exist before the full file is
  // placed in it.
  fs::create_directories(Logs());
  std::ofstream(Logs() + "s20240131-00.log") << std::string(150 * 1024, 'x');
  DoLog(1, ltSMTP, "W", "next", ltDebug, 0);
  EXPECT_NE(ReadFile(Logs() + "s20240131-01.log").find("next"), std::string::npos);
  // The full file keeps its exact size, so the line went to the next index only and was not split
  // or written twice.
  EXPECT_EQ(fs::file_size(Logs() + "s20240131-00.log"), 150u * 1024);
  DoLog(1, ltSMTP, "W", "again", ltDebug, 0);
  // The file with index 01 still has room, so the second line joins the first there.
  EXPECT_EQ(Lines(ReadFile(Logs() + "s20240131-01.log")).size(), 2u);
  gNow += 1;
  DoLog(1, ltSMTP, "W", "new day", ltDebug, 0);
  EXPECT_TRUE(fs::exists(Logs() + "s20240201-00.log"));  // index starts again at 00
  EXPECT_FALSE(fs::exists(Logs() + "s20240201-01.log"));
}

// ---- Many threads ---------------------------------------------------------------------

TEST_F(CommandUnitLogTest, ManyThreadsLoseAndInterleaveNothing) {
  constexpr int Threads = 8, PerThread = 400;
  // 0 writes each line directly and 2048 goes through collecting, so both ways are tried under
  // load.
  for (int32_t Cache : {0, 2048}) {
    SCOPED_TRACE(Cache);
    fs::remove_all(Logs());
    MailServer.Config.EventLog.More.LoggingCache = Cache;
    std::vector<std::thread> T;
    for (int I = 0; I < Threads; ++I)
      T.emplace_back([I] {
        for (int N = 0; N < PerThread; ++N) {
          // The start makes each text unique, and the 40 closing letters belong to one thread:
          // thread 2 ends in c. Two lines written into each other would give a tail that does not
          // match the start.
          const std::string Text = "T" + std::to_string(I) + "-" + std::to_string(N) + std::string(40, 'a' + I);
          // The id is made up from the thread's index, so the id column can be checked against the
          // text.
          DoLog(100 + I, ltSMTP, "Worker", Text, ltDebug, 0);
          DoLog(100 + I, ltError, "Worker", Text, ltDebug, 0);
        }
      });
    for (auto& Th : T) Th.join();
    // One flush, given under another thread id and for the SMTP kind, has to bring out what the
    // workers left collected, including the error lines. Without it the counts below would fall
    // short with the cache on.
    DoLog(1, ltSMTP, "", "", ltDebug, LogFlagFlush);
    for (const char* File : {"s20240131.log", "e20240131.log"}) {
      SCOPED_TRACE(File);
      const auto L = Lines(ReadFile(Logs() + File));
      ASSERT_EQ(L.size(), size_t(Threads * PerThread));
      std::set<std::string> Seen;
      for (const std::string& Line : L) {
        ASSERT_EQ(Line.substr(0, 17), "Worker          [");
        // "] 10:07:05 " is 11 characters long, and the text begins after it.
        const std::string Text = Line.substr(Line.find("] 10:07:05 ") + 11);
        // Reads a single digit, so Threads must not go above 10.
        const int I = Text[1] - '0';
        EXPECT_EQ(Line.substr(17, 4), rtl::IntToHex(100 + I, 4));
        EXPECT_EQ(Text.substr(Text.size() - 40), std::string(40, 'a' + I));
        Seen.insert(Text);
      }
      // As many different texts as lines: nothing was written twice, and with the count above
      // nothing was lost.
      EXPECT_EQ(Seen.size(), size_t(Threads * PerThread));
    }
  }
}

// ---- Syslog, debug output, database log -------------------------------------------------

namespace {

/// A UDP socket on loopback; Port 0 picks a free port.
struct TUdpReceiver {
  // Stays -1 when the port cannot be bound. Tests check it before use or skip on it. The
  // destructor closes it otherwise.
  int Fd = -1;
  uint16_t Port = 0;
  explicit TUdpReceiver(uint16_t Want = 0) {
    Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Want);
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
      ::close(Fd);
      Fd = -1;
      return;
    }
    socklen_t Len = sizeof A;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len);
    // Read back from the socket, because with Want 0 the system picks the port during bind.
    Port = ntohs(A.sin_port);
  }
  ~TUdpReceiver() {
    if (Fd >= 0) ::close(Fd);
  }
  /// The next datagram; empty when none comes within a few seconds.
  std::string Receive() {
    // The wait has a limit, so a datagram that was never sent fails the test instead of hanging
    // it.
    pollfd P{Fd, POLLIN, 0};
    if (::poll(&P, 1, 5000) != 1) return {};
    char Buf[9000];
    const ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
    return N > 0 ? std::string(Buf, size_t(N)) : std::string();
  }
  bool Pending() {
    pollfd P{Fd, POLLIN, 0};
    // Allows 100 ms, so that a datagram sent just before still has time to show up.
    return ::poll(&P, 1, 100) == 1;
  }
};

std::string ExeName() {
  const std::string Exe = SystemUnit::GetParamStr(0);
  // Without a slash the search gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  return Exe.substr(Exe.find_last_of('/') + 1);
}

}  // namespace

TEST_F(CommandUnitLogTest, SysLogDatagramsToEachReceiver) {
  TUdpReceiver A, B;
  ASSERT_GE(A.Fd, 0);
  ASSERT_GE(B.Fd, 0);
  MailServer.SysLog = 1;
  // The first entry has no usable port. It has to be passed over without stopping the ones behind
  // it, and the space after the semicolon must not matter.
  MailServer.SysLogServer = "bad:port; 127.0.0.1:" + std::to_string(A.Port) + ";127.0.0.1:" + std::to_string(B.Port);
  DoLog(0x1A2B, ltSMTP, "SMTP", "hello\r\nworld", ltDebug, 0);
  // The number in front is the syslog priority, facility * 8 + severity: 23 * 8 + 6 = 190, local7
  // and informational. The tag is the program name and the kind's prefix, with the slash of a
  // sub-folder shown as a dot. Only the first line of the text is sent.
  const std::string Expected = "<190>Jan 31 10:07:05 " + ExeName() + ".s[1A2B]: SMTP hello";
  EXPECT_EQ(A.Receive(), Expected);
  EXPECT_EQ(B.Receive(), Expected);
  // The tag of a sub-folder kind; a flush sends nothing.
  MailServer.Config.EventLog.AVLogging = ltDebug;
  DoLog(1, ltAV, "", "scan", ltDebug, 0);
  EXPECT_EQ(A.Receive(), "<190>Jan 31 10:07:05 " + ExeName() + ".antivirus.[0001]: SYSTEM scan");
  DoLog(1, ltSMTP, "", "", ltDebug, LogFlagFlush);
  MailServer.SysLog = 0;
  DoLog(1, ltSMTP, "W", "off", ltDebug, 0);
  // One check covers both the flush and the line logged after the switch went off.
  EXPECT_FALSE(A.Pending());
}

TEST_F(CommandUnitLogTest, SysLogToAnIPv6Receiver) {
  testsupport::TPeer Six(true);
  if (!Six.Ok()) GTEST_SKIP() << "this machine has no ::1";
  TUdpReceiver Four;
  MailServer.SysLog = 1;
  // The brackets keep the colons of the address apart from the one before the port.
  MailServer.SysLogServer = "[::1]:" + std::to_string(Six.Port()) + ";127.0.0.1:" + std::to_string(Four.Port);
  DoLog(1, ltError, "W", "both", ltDebug, 0);
  // A missing datagram turns into an empty text, so the search fails as a normal test failure.
  EXPECT_NE(Six.Receive().value_or("").find("]: W both"), std::string::npos);
  EXPECT_NE(Four.Receive().find("]: W both"), std::string::npos);
}

TEST_F(CommandUnitLogTest, SysLogDefaultPort) {
  // Ports below 1024 often need extra rights. The bind then fails, and the test is skipped.
  TUdpReceiver Default(514);
  if (Default.Fd < 0) GTEST_SKIP() << "port 514 is not available here";
  TUdpReceiver Other;
  MailServer.SysLog = 1;
  // The first entry names no port and has to go to 514, the standard syslog port, while the second
  // keeps its own.
  MailServer.SysLogServer = "127.0.0.1;127.0.0.1:" + std::to_string(Other.Port);
  DoLog(1, ltError, "W", "x", ltDebug, 0);
  EXPECT_NE(Default.Receive().find("]: W x"), std::string::npos);
  EXPECT_NE(Other.Receive().find("]: W x"), std::string::npos);
}

TEST_F(CommandUnitLogTest, DebugOutputGoesToStandardError) {
  // A different switch from MailServer.SysLog: this one copies the line to standard error, ended
  // by a bare LF and not CR LF.
  MailServer.Config.EventLog.SysLog = 1;
  testing::internal::CaptureStderr();
  DoLog(0x42, ltError, "Dbg", "to stderr", ltDebug, 0);
  const std::string Err = testing::internal::GetCapturedStderr();
  EXPECT_NE(Err.find("Dbg             [0042] 10:07:05 to stderr\n"), std::string::npos);
}

namespace {
struct TDBCall {
  // Own copies, because the callback gets views that need not outlive the call.
  std::string Connection, ServiceID, Who, ThreadID, Time, Text;
  // Depth is how many were inside the database session at the moment of the call. It shows that
  // DoLog entered the session before calling.
  int Kind = -1, FType = -1, Depth = 0;
};
std::vector<TDBCall> gDBCalls;
bool CaptureDBLog(std::string_view Connection, TLogType LogType, int32_t FType, std::string_view ServiceID,
                  std::string_view Who, std::string_view ThreadID, std::string_view Time, std::string_view Text) {
  gDBCalls.push_back({std::string(Connection), std::string(ServiceID), std::string(Who), std::string(ThreadID),
                      std::string(Time), std::string(Text), LogType, FType,
                      DBThreadSession.Semaphore->InsideCounter()});
  // Thrown on purpose: DoLog has to swallow it, leave the session and still write the file line.
  throw std::runtime_error("dropped by DoLog");
}
}  // namespace

TEST_F(CommandUnitLogTest, DatabaseLogUnderTheDatabaseSession) {
  gDBCalls.clear();
  DBUnit::DBInitialized = true;  // stands for a bound storage library
  DBUnit::DBDoLog = &CaptureDBLog;
  MailServer.Config.EventLog.ODBCLogging = 1;
  MailServer.Config.EventLog.ODBCLoggingConnection = "mysql;host=db";
  FLocalServiceID = "svc";
  DoLog(0x1A2B, ltSMTP, "SMTP", "hello\r\nworld", ltSummary, 0);
  DoLog(1, ltSMTP, "", "", ltDebug, LogFlagFlush);  // skipped
  // Undone before the checks, since a failing ASSERT returns at once and would leave the capture
  // routine bound for later tests.
  DBUnit::DBDoLog = nullptr;
  DBUnit::DBInitialized = false;
  ASSERT_EQ(gDBCalls.size(), 1u);
  const TDBCall& C = gDBCalls[0];
  EXPECT_EQ(C.Connection, "mysql;host=db");
  EXPECT_EQ(C.Kind, ltSMTP);
  EXPECT_EQ(C.FType, ltSummary);
  EXPECT_EQ(C.ServiceID, "svc");
  EXPECT_EQ(C.Who, "SMTP");
  EXPECT_EQ(C.ThreadID, "1A2B");
  // The database gets the full date and time as a separate value, and only the first line of the
  // text.
  EXPECT_EQ(C.Time, "2024-01-31 10:07:05");
  EXPECT_EQ(C.Text, "hello");
  EXPECT_EQ(C.Depth, 1);
  EXPECT_EQ(DBThreadSession.Semaphore->InsideCounter(), 0);  // left again after the exception
  EXPECT_TRUE(fs::exists(Logs() + "ssvc20240131.log"));     // the file line still written
}

// ---- Error, maintenance and sender routines --------------------------------------------------

TEST_F(CommandUnitLogTest, SystemFunctionErrorAndLogException) {
  SystemFunctionError("CreateFile", "a.txt", false, 2);
  EXPECT_FALSE(fs::exists(Logs() + "e20240131.log"));  // ErrorLogging off
  ErrorLogging = true;
  SystemFunctionError("CreateFile", "a.txt", false, 2);
  // The third argument decides on the quotes: false gives ('a.txt'), true gives (port 25).
  SystemFunctionError("Bind", "port 25", true, -1);
  // A separate global that TearDown does not restore. LogException below writes its line with this
  // switched off.
  ErrorLogging = false;
  // The last argument takes the name column, padded to 16 like any other name.
  LogException("While sending", std::runtime_error("boom"), "10.0.0.1");
  const auto L = Lines(ReadFile(Logs() + "e20240131.log"));
  ASSERT_EQ(L.size(), 3u);
  EXPECT_EQ(L[0].substr(0, 23), "SYSTEM          [0000] ");
  EXPECT_NE(L[0].find(" function CreateFile('a.txt') error 2 : No such file or directory"), std::string::npos);
  EXPECT_NE(L[1].find(" function Bind(port 25) error -1 : "), std::string::npos);
  EXPECT_NE(L[2].find("10.0.0.1        ["), std::string::npos);
  EXPECT_NE(L[2].find("10:07:05 While sending boom"), std::string::npos);
}

TEST_F(CommandUnitLogTest, MaintenanceLog) {
  MaintenanceLog("admin", "", "user@x", true, ltDebug);
  EXPECT_FALSE(fs::exists(Logs() + "maintenance"));
  MailServer.MaintenanceLogging = ltDebug;
  // An empty second argument lets the flag choose the verb: true gives "created", false "updated".
  // A verb passed in, such as "deleted", is used as it is. The empty first argument appears as
  // "System" in the text.
  MaintenanceLog("", "", "user@x", true, ltDebug);
  MaintenanceLog("admin", "", "", false, ltDebug);
  MaintenanceLog("admin", "deleted", "box", false, ltSummary);
  MaintenanceErrorLog("disk full");
  const auto L = Lines(ReadFile(Logs() + "maintenance/20240131.log"));
  ASSERT_EQ(L.size(), 4u);
  EXPECT_EQ(L[0].substr(0, 17), "SYSTEM          [");
  EXPECT_EQ(L[0].substr(L[0].find(']')), "] 10:07:05 System created user@x");
  EXPECT_NE(L[1].find("10:07:05 admin updated"), std::string::npos);
  EXPECT_EQ(L[1].back(), 'd');  // trimmed
  EXPECT_NE(L[2].find("admin deleted box"), std::string::npos);
  EXPECT_NE(L[3].find("10:07:05 disk full"), std::string::npos);
}

TEST_F(CommandUnitLogTest, DaemonFromHeader) {
  MailServer.Config.System.DaemonName = "Mail Daemon";
  MailServer.Config.System.DaemonAlias = "postmaster";
  EXPECT_EQ(GetDaemonFromHeader("example.com"), "Mail Daemon <postmaster@example.com>");
  // A name outside ASCII has to become a MIME encoded word, and rfind from position 0 checks that
  // the header starts with one.
  MailServer.Config.System.DaemonName = "M\xC3\xBCller";
  EXPECT_EQ(GetDaemonFromHeader("example.com").rfind("=?utf-8?", 0), 0u);
}

// ---- Named locks -----------------------------------------------------------------------------

TEST(ThreadLockTest, ReentrantAndExclusive) {
  InitCommandUnit();
  ThreadLock(tlQueue, "Test_1");
  // Taken twice by the same thread; a lock that cannot be re-entered would hang here. Each call
  // needs its own ThreadUnlock.
  ThreadLock(tlQueue, "Test_2");
  std::atomic<bool> Got{false};
  std::thread T([&] {
    ThreadLock(tlQueue, "Test_3");
    Got = true;
    ThreadUnlock(tlQueue);
  });
  ThreadUnlock(tlQueue);
  // Gives the other thread time to get in, should one unlock have wrongly released both holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(Got);  // still held once
  {
    // Classes are independent.
    auto F = std::async(std::launch::async, [] {
      TThreadLockGuard G(tlFile, "Test_4");
      return true;
    });
    EXPECT_TRUE(F.get());
  }
  ThreadUnlock(tlQueue);
  // Joined before Got is read and goes out of scope, as the thread writes to it by reference.
  T.join();
  EXPECT_TRUE(Got);
  // A class outside the enumeration does nothing.
  ThreadLock(static_cast<TThreadLockType>(18), "Test_5");
  ThreadUnlock(static_cast<TThreadLockType>(18));
}

namespace {
// Guards gPerfLines, because the capture routine can be called from the holder and the waiter at
// the same time.
std::mutex gPerfLock;
std::vector<std::string> gPerfLines;
bool CapturePerf(const char* Line) {
  std::lock_guard<std::mutex> G(gPerfLock);
  gPerfLines.push_back(Line);
  return true;
}
}  // namespace

TEST(ThreadLockTest, PerformanceLinesForWaitsAndHolds) {
  InitCommandUnit();
  // This test does not use the fixture, so it saves and restores the settings itself.
  const int32_t SavedPerf = MailServer.PerformanceLogging, SavedLevel = MailServer.PerformanceLoggingLevel;
  MailServer.PerformanceLogging = 1;
  MailServer.PerformanceLoggingLevel = 5;
  // Zero, so that waits and holds of a few milliseconds are reported too.
  ErrorLogUnit::PerformanceThreshold = 0;
  ErrorLogUnit::PerformanceLoggingProc = &CapturePerf;
  gPerfLines.clear();
  for (TThreadLockType Class : {tlCache, tlLog}) {
    ThreadLock(Class, "Holder_1");
    std::thread T([Class] {
      ThreadLock(Class, "Waiter_2");
      ThreadUnlock(Class);
    });
    // Keeps the lock long enough for the other thread to run into it, which gives both a wait and
    // a hold to report.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ThreadUnlock(Class);
    T.join();
  }
  ErrorLogUnit::PerformanceLoggingProc = nullptr;
  MailServer.PerformanceLogging = SavedPerf;
  MailServer.PerformanceLoggingLevel = SavedLevel;
  std::string All;
  for (const auto& L : gPerfLines) All += L + "\n";
  EXPECT_NE(All.find("waiting for ThreadLock(4) Waiter_2, waited for 0 instances"), std::string::npos) << All;
  EXPECT_NE(All.find("ThreadLock(4) Holder_1"), std::string::npos) << All;
  EXPECT_EQ(All.find("ThreadLock(9)"), std::string::npos) << All;  // never for tlLog
}

// ---- Thread sessions -------------------------------------------------------------------------

TEST(ThreadSessionTest, DBLockNestsAndEntersOnce) {
  InitCommandUnit();
  auto& S = *DBThreadSession.Semaphore;
  // The session is global and other tests use it too, so only the increase is compared.
  const int32_t Processed = S.ProcessedCounter();
  EXPECT_TRUE(DBLock(true));
  EXPECT_TRUE(DBLock(true));
  EXPECT_TRUE(DBLock(true));
  EXPECT_EQ(S.InsideCounter(), 1);
  // Another thread has its own depth.
  std::async(std::launch::async, [&] {
    DBLock(true);
    // This thread and the outer one count as two, although the outer one has called DBLock three
    // times.
    EXPECT_EQ(S.InsideCounter(), 2);
    DBLock(false);
  }).get();
  DBLock(false);
  DBLock(false);
  EXPECT_EQ(S.InsideCounter(), 1);
  DBLock(false);
  EXPECT_EQ(S.InsideCounter(), 0);
  // Two entries, one for each thread. The nested calls changed only the depth of their own thread.
  EXPECT_EQ(S.ProcessedCounter(), Processed + 2);
  EXPECT_EQ(DBThreadSession.CS != nullptr, true);
}

TEST(ThreadSessionTest, TimeoutWhenFullLeavesTheCounterAtZero) {
  // A session of its own, so that the limit of 1 does not touch the global ones.
  TThreadSession TS;
  TS.Semaphore = std::make_unique<SystemSyncObjects::TPoolSemaphore>();
  TS.OwnedCS = std::make_unique<rtl::TCriticalSection>();
  TS.CS = TS.OwnedCS.get();
  TS.Semaphore->SetLimit(1);
  // The nesting depth belongs to the caller, and each thread passes its own. It is what tells a
  // nested call from a new entry.
  int32_t Holder = 0;
  ASSERT_TRUE(ProcessThreadSession(TS, true, Holder, "first job", 0));
  EXPECT_EQ(TS.Info, "first job");
  std::async(std::launch::async, [&] {
    int32_t Mine = 0;
    // The only place is taken, so the call gives up. Mine stays 0, which means there is nothing to
    // leave, and Info still names the job that is inside.
    EXPECT_FALSE(ProcessThreadSession(TS, true, Mine, "second", 50));
    EXPECT_EQ(Mine, 0);
  }).get();
  EXPECT_EQ(TS.Info, "first job");
  ASSERT_TRUE(ProcessThreadSession(TS, true, Holder, "", 0));  // nested: no wait
  EXPECT_EQ(Holder, 2);
  ProcessThreadSession(TS, false, Holder, "", 0);
  ProcessThreadSession(TS, false, Holder, "", 0);
  EXPECT_EQ(TS.Semaphore->Counter(), 1);
  ProcessThreadSession(TS, false, Holder, "", 0);  // not inside: nothing
  // An extra leave must not raise the counter. A value of 2 would let two threads into a session
  // limited to one.
  EXPECT_EQ(TS.Semaphore->Counter(), 1);
}

TEST(ThreadSessionTest, Names) {
  InitCommandUnit();
  EXPECT_EQ(GetThreadSessionName(AVThreadSession), "AVThreadSession");
  EXPECT_EQ(GetThreadSessionName(ASThreadSession), "ASThreadSession");
  EXPECT_EQ(GetThreadSessionName(FilterThreadSession), "FilterThreadSession");
  EXPECT_EQ(GetThreadSessionName(WebThreadSession), "WebThreadSession");
  EXPECT_EQ(GetThreadSessionName(DBThreadSession), "DBThreadSession");
  // Three objects with the same contents: they are told apart by address, through the places they
  // are registered in.
  TThreadSession Isapi, Module, Other;
  ISAPIThreadPoolObject = &Isapi;
  // The third value is the pointer compared with the session. The name is given only once that
  // session is marked as initialized, while the ISAPI object above needs no such mark.
  ModulesThreadPool[3] = {"Webmail", 2, &Module};
  EXPECT_EQ(GetThreadSessionName(Isapi), "ISAPISession");
  EXPECT_EQ(GetThreadSessionName(Module), "");  // not initialized
  Module.Initialized = 1;
  EXPECT_EQ(GetThreadSessionName(Module), "Webmail");
  EXPECT_EQ(GetThreadSessionName(Other), "");
  // Both registrations point to local objects and have to be removed before these go out of scope.
  ISAPIThreadPoolObject = nullptr;
  ModulesThreadPool[3] = {};
}
