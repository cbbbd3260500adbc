// The fast logger: lines kept in time order, the wire message between
// services, the control service's two-second passes into the daily files
// (day change, rotation, deleting a day), many threads at once, the shipping
// thread's retries and its close-down, a child process shipping to a control
// process, and the log writer's hand-over.

#include "core/FastLoggingUnit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/PipeTransportUnit.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "testsupport/Files.h"
#include "testsupport/TextLines.h"

namespace fs = std::filesystem;
using namespace FastLoggingUnit;
using CommandUnit::TLogType;
using StructureUnit::MailServer;
using StructureUnit::TMailServer;

namespace {

using ServicesFuncUnit::stControl;
using ServicesFuncUnit::stSMTP;

// Times are doubles counted in days: the whole part is the day and the fraction the time of day.
// Adding Second multiples therefore moves within the day, and std::floor gives its midnight.
double At(int Y, int Mo, int D, int H, int Mi, int S, int Ms = 0) {
  return rtl::EncodeDate(Y, Mo, D) + rtl::EncodeTime(H, Mi, S, Ms);
}
constexpr double Second = 1.0 / 86400;

// Atomic because a logger's own thread may read the clock while a test sets it. It is global
// because SetLogClock is given a plain function, which can't capture anything.
std::atomic<double> gNow{0};
double FakeNow() { return gNow.load(); }

std::string ReadFile(const std::string& Name) { return testsupport::ReadFileBytes(Name); }

/// The little-endian double at At in S.
double DoubleAt(const std::string& S, size_t At) {
  uint64_t Bits = 0;
  // Goes from the highest byte down, so the byte at At ends in the lowest bits whatever the host's
  // byte order. Without the cast to uint8_t a char of 0x80 or above could sign-extend and
  // overwrite the bytes already gathered. S must hold at least At + 8 bytes.
  for (int I = 7; I >= 0; --I) Bits = (Bits << 8) | static_cast<uint8_t>(S[At + I]);
  return std::bit_cast<double>(Bits);
}

std::vector<std::string> Lines(const std::string& Text) { return testsupport::CRLFLines(Text); }

/// Waits (bounded) until Done() holds.
template <class F>
bool WaitUntil(F Done) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the deadline, so one that already holds returns without
  // sleeping. A false result means about 20 seconds went by, which is why callers assert on it.
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// A server root with logs under "logs\", run as the control service unless
/// a test says otherwise; the configuration record is restored afterwards.
class FastLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandUnit::InitCommandUnit();
    // The copy has to be taken before the memset below, since TearDown writes it back for the
    // tests that follow in this process.
    Saved = std::make_unique<TMailServer>(MailServer);
    SavedInstall = CommandUnit::InstallPath;
    // A writable array, because mkdtemp replaces the X characters in place.
    char Tmpl[] = "/tmp/fastlog_test_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    CommandUnit::InstallPath = Root;
    // Each test starts from zeroed settings. LogRotation 0, for one, gives a single file per day
    // such as s20240131.log, while the tests that set it get indexed names such as
    // s20240131-00.log.
    std::memset(static_cast<void*>(&MailServer), 0, sizeof MailServer);
    MailServer.LogPath = "logs\\";
    ServicesFuncUnit::CurrentServiceType = stControl;
    // The writing thread's own passes see a day long gone, so that lines
    // stay in memory until a test's pass or the close-down writes them.
    gNow = At(2000, 1, 1, 12, 0, 0);
    CommandUnit::SetLogClock(&FakeNow);
  }
  void TearDown() override {
    CommandUnit::SetLogClock(nullptr);
    ServicesFuncUnit::CurrentServiceType = ServicesFuncUnit::stNone;
    // The loggers that tests create are locals of the test bodies, so they are gone by now and
    // can't see the settings change back under them.
    MailServer = *Saved;
    CommandUnit::InstallPath = SavedInstall;
    fs::remove_all(Root);
  }
  std::string Logs() const { return Root + "logs/"; }

  std::unique_ptr<TMailServer> Saved;
  std::string SavedInstall;
  std::string Root;
};

/// The add message of the given (kind, time, text) entries, built by hand.
std::string AddMessage(const std::vector<std::tuple<uint8_t, double, std::string>>& Entries) {
  // Byte 0 is the command, 3 for adding lines. Each entry then takes 13 header bytes (8 for the
  // time, 1 for the kind, 4 for the text length) followed by the text, so one "ok\r\n" line makes
  // 1 + 13 + 4 = 18 bytes.
  std::string M(1, '\x03');
  for (const auto& [LT, Date, Text] : Entries) {
    const uint64_t Bits = std::bit_cast<uint64_t>(Date);
    // Shifting writes the lowest byte first on any host, and the cast keeps just the low 8 bits of
    // each shift. DoubleAt is the reverse of this.
    for (int I = 0; I < 8; ++I) M += static_cast<char>(Bits >> (8 * I));
    M += static_cast<char>(LT);
    const uint32_t N = static_cast<uint32_t>(Text.size());
    for (int I = 0; I < 4; ++I) M += static_cast<char>(N >> (8 * I));
    M += Text;
  }
  return M;
}

}  // namespace

// ---- Order of the lines -------------------------------------------------------------

TEST(FastLoggerCache, KeepsTimeOrderAndArrivalOrderOfEqualTimes) {
  struct TCase {
    const char* Name;
    std::vector<std::pair<int, const char*>> In;  // (seconds, text)
    const char* Expected;
  };
  // In the equal-times case x, y, z and w all carry second 5 and arrive in that order around a (1)
  // and m (3). The result must be a, m, then x, y, z, w, so an equal time is placed behind those
  // already there.
  const TCase Cases[] = {
      {"03 01 02", {{3, "c"}, {1, "a"}, {2, "b"}}, "abc"},
      {"in order", {{1, "a"}, {2, "b"}, {3, "c"}}, "abc"},
      {"equal times keep arrival", {{5, "x"}, {5, "y"}, {1, "a"}, {5, "z"}, {3, "m"}, {5, "w"}}, "amxyzw"},
      {"before the first", {{9, "z"}, {8, "y"}, {7, "x"}}, "xyz"},
      {"middle by search", {{0, "a"}, {100, "f"}, {50, "d"}, {25, "b"}, {75, "e"}, {30, "c"}, {50, "D"}},
       "abcdDef"},
  };
  for (const TCase& C : Cases) {
    TFastLoggerCache Cache;
    for (const auto& [Sec, Text] : C.In) Cache.EnlistLine(Text, 45000 + Sec * Second);
    // The bound of 1e9 days lies far beyond the times used, so one cut takes every line and must
    // leave the cache empty.
    EXPECT_EQ(Cache.CutString(1e9), C.Expected) << C.Name;
    EXPECT_TRUE(Cache.IsEmpty()) << C.Name;
  }
}

TEST(FastLoggerCache, CutStringTakesOnlyOlderLines) {
  TFastLoggerCache Cache;
  for (int I = 9; I >= 0; --I) Cache.EnlistLine(std::to_string(I), 45000 + I * Second);
  EXPECT_EQ(Cache.CutString(45000 + 4 * Second), "0123");  // 4 itself is not older
  EXPECT_EQ(Cache.Size(), 6);
  EXPECT_EQ(Cache.Length(), 6);
  std::string Rest;
  for (TFastLoggerCacheItem* It = Cache.FindFirst(); It; It = Cache.FindNext()) Rest += It->Line;
  EXPECT_EQ(Rest, "456789");
}

// ---- Wire message ------------------------------------------------------------------

TEST_F(FastLoggerTest, AddMessageIsReadAndWrittenByteForByte) {
  TFastLogger L;
  std::string Out;
  // An export with nothing to send is an empty string, not a lone command byte.
  L.ExportToString(Out);
  EXPECT_EQ(Out, "") << "nothing collected";
  const double T = At(2024, 1, 31, 10, 0, 0);
  // Kinds in ordinal order, times in order within a kind: what an export
  // of these lines must give back exactly.
  const std::string M = AddMessage({{CommandUnit::ltSMTP, T, "s1\r\n"},
                                    {CommandUnit::ltSMTP, T + Second, std::string("s2 \x00\xFF", 5) + "\r\n"},
                                    {CommandUnit::ltControl, T, ""},
                                    {CommandUnit::ltSOCKS, T - Second, "k\r\n"}});
  // One command byte, four headers of 13 and texts of 4, 7, 0 and 3 bytes make 67. The second text
  // holds a zero byte and 0xFF, so its length must come from the size field and not from a
  // terminator.
  ASSERT_EQ(M.size(), 1 + 4 * 13 + 4 + 7 + 0 + 3u);
  // In the first entry the time fills bytes 1 to 8, the kind is byte 9 and the length is bytes 10
  // to 13.
  EXPECT_EQ(static_cast<uint8_t>(M[9]), CommandUnit::ltSMTP);
  EXPECT_EQ(M.substr(10, 4), std::string("\x04\x00\x00\x00", 4));
  EXPECT_TRUE(L.AddString(M));
  L.ExportToString(Out);
  // The SOCKS line is a second older than the others and still comes last: an export goes by kind
  // first and by time only within a kind.
  EXPECT_EQ(Out, M);
  L.ExportToString(Out);
  EXPECT_EQ(Out, "") << "the export emptied the caches";
}

TEST_F(FastLoggerTest, MalformedMessagesKeepWhatWasWholeAndRefuseTheRest) {
  const double T = At(2024, 1, 31, 10, 0, 0);
  const std::string Good = AddMessage({{CommandUnit::ltSMTP, T, "ok\r\n"}});
  std::string SizePastEnd = AddMessage({{CommandUnit::ltSMTP, T, "ok\r\n"}, {CommandUnit::ltSMTP, T, "cut"}});
  // The last entry still announces 3 bytes of text, but only "cu" is left.
  SizePastEnd.resize(SizePastEnd.size() - 1);
  std::string Negative = AddMessage({{CommandUnit::ltSMTP, T, "ok\r\n"}, {CommandUnit::ltSMTP, T, ""}});
  // An entry with empty text ends in its four length bytes, so this overwrites exactly the length,
  // which then reads as -1 when taken as signed.
  std::memcpy(Negative.data() + Negative.size() - 4, "\xFF\xFF\xFF\xFF", 4);
  struct TCase {
    const char* Name;
    std::string Data;
    bool Result;
    std::string Kept;  // the add message an export gives afterwards
  };
  // An unknown kind in an add is skipped and the message still succeeds, because the length shows
  // where the next entry starts. A delete for an unknown kind (0x30 is 48 again) is refused
  // although it has its full ten bytes. A lone add command is a valid batch of no lines.
  const TCase Cases[] = {
      {"empty", "", false, ""},
      {"unknown command", "\x07" + Good.substr(1), false, ""},
      {"header only", "\x03", true, ""},
      {"size past the end", SizePastEnd, false, Good},
      {"negative size", Negative, false, Good},
      {"unknown kind skipped", AddMessage({{48, T, "x\r\n"}, {CommandUnit::ltSMTP, T, "ok\r\n"}}), true, Good},
      {"tail shorter than a header", Good + "abc", false, Good},
      {"delete too short", std::string("\x04\x00\x01\x02", 4), false, ""},
      {"delete of an unknown kind", std::string("\x04\x30", 2) + std::string(8, '\0'), false, ""},
  };
  for (const TCase& C : Cases) {
    TFastLogger L;
    // A false result does not mean that nothing was taken: entries that were whole before the bad
    // one stay in the caches, as Kept shows.
    EXPECT_EQ(L.AddString(C.Data), C.Result) << C.Name;
    std::string Out;
    L.ExportToString(Out);
    EXPECT_EQ(Out, C.Kept) << C.Name;
  }
}

TEST_F(FastLoggerTest, TimeStampThatIsNoDateTakesTheTimeOfArrival) {
  TFastLogger L;
  // Being finite is not enough for a time to count as a date: 1e7 days is some 27,000 years.
  for (double Bad : {std::nan(""), HUGE_VAL, -1e300, 1e7}) {
    ASSERT_TRUE(L.AddString(AddMessage({{CommandUnit::ltSMTP, Bad, "x\r\n"}})));
    std::string Out;
    L.ExportToString(Out);
    ASSERT_EQ(Out.size(), 1 + 13 + 3u);
    // The time starts at byte 1, behind the command. The clock stands still, so the stamp must
    // match it exactly.
    EXPECT_EQ(DoubleAt(Out, 1), gNow.load());
  }
}

// ---- Writing in the control service ----------------------------------------------------

TEST_F(FastLoggerTest, LinesOlderThanTwoSecondsAreWrittenInTimeOrder) {
  TFastLogger L;
  const double T = At(2024, 1, 31, 10, 0, 0);
  L.AddLine(CommandUnit::ltSMTP, "03\r\n", T + 3 * Second);
  L.AddLine(CommandUnit::ltSMTP, "01\r\n", T + 1 * Second);
  L.AddLine(CommandUnit::ltSMTP, "02\r\n", T + 2 * Second);
  // WritePass takes the day by reference and moves it on at a day change, so the same variable has
  // to be handed to each pass in turn.
  double LastDay = std::floor(T);
  const std::string File = Logs() + "s20240131.log";
  L.WritePass(T + 3.5 * Second, LastDay);  // writes what is older than 10:00:01.5
  EXPECT_EQ(ReadFile(File), "01\r\n");
  // The limit is now 10:00:03.5, so 02 and 03 go out together, behind the 01 written by the first
  // pass.
  L.WritePass(T + 5.5 * Second, LastDay);
  EXPECT_EQ(ReadFile(File), "01\r\n02\r\n03\r\n");
  EXPECT_EQ(LastDay, std::floor(T));
}

TEST_F(FastLoggerTest, LinesGoToTheFileOfTheirOwnDayAcrossMidnight) {
  TFastLogger L;
  const double LateLine = At(2024, 1, 31, 23, 59, 59);
  const double Midnight = At(2024, 2, 1, 0, 0, 0);
  L.AddLine(CommandUnit::ltSMTP, "late\r\n", LateLine);
  L.AddLine(CommandUnit::ltSMTP, "new day\r\n", Midnight + 0.5 * Second);
  // This line is written by the first pass, into the file of the 29th: the line's own date picks
  // the file, not the day of the pass.
  L.AddLine(CommandUnit::ltSMTP, "two days late\r\n", At(2024, 1, 29, 8, 0, 0));
  double LastDay = std::floor(LateLine);
  L.WritePass(Midnight + 0.5 * Second, LastDay);  // 23:59:59 is not older than 23:59:58.5
  EXPECT_EQ(ReadFile(Logs() + "s20240131.log"), "");
  EXPECT_EQ(ReadFile(Logs() + "s20240129.log"), "two days late\r\n");
  // By age alone the line of 00:00:00.5 would be due too, as the limit is 00:00:01. The pass that
  // meets the day change writes only the old day's lines and moves LastDay on.
  L.WritePass(Midnight + 3 * Second, LastDay);  // the day change
  EXPECT_EQ(LastDay, Midnight);
  EXPECT_EQ(ReadFile(Logs() + "s20240131.log"), "late\r\n");
  EXPECT_FALSE(fs::exists(Logs() + "s20240201.log")) << "the new day's lines wait for the next pass";
  L.WritePass(Midnight + 5 * Second, LastDay);
  EXPECT_EQ(ReadFile(Logs() + "s20240201.log"), "new day\r\n");
}

TEST_F(FastLoggerTest, RotationClosesAFullFileAndGoesOnWithTheNextIndex) {
  MailServer.LogRotation = 100;
  TFastLogger L;
  const double Day = At(2024, 1, 31, 0, 0, 0);
  const std::string Big(150 * 1024, 'x');
  EXPECT_TRUE(L.WriteLog(CommandUnit::ltSMTP, Big, Day));
  // Day + 0.5 is noon of the same day, so the new index comes from the size of the first file and
  // not from a change of date. The first write went whole into index 00 even though it is above
  // the limit.
  EXPECT_TRUE(L.WriteLog(CommandUnit::ltSMTP, "next\r\n", Day + 0.5));
  EXPECT_EQ(fs::file_size(Logs() + "s20240131-00.log"), Big.size());
  EXPECT_EQ(ReadFile(Logs() + "s20240131-01.log"), "next\r\n");
}

TEST_F(FastLoggerTest, DeletingADayClosesTheOpenFileFirst) {
  TFastLogger L;
  const double Day = At(2024, 1, 31, 9, 0, 0);
  const std::string File = Logs() + "s20240131.log";
  ASSERT_TRUE(L.WriteLog(CommandUnit::ltSMTP, "old\r\n", Day));
  EXPECT_TRUE(L.DeleteLog(CommandUnit::ltSMTP, Day));
  EXPECT_FALSE(fs::exists(File));
  // A write into a still-open deleted file would vanish with it.
  ASSERT_TRUE(L.WriteLog(CommandUnit::ltSMTP, "new\r\n", Day));
  EXPECT_EQ(ReadFile(File), "new\r\n");
  EXPECT_FALSE(L.DeleteLog(CommandUnit::ltSOCKS, Day)) << "nothing to delete";

  // This logger has not written a POP3 line yet, so the new limit holds from that kind's first
  // file on. Each text of 2058 bytes fills a file, which puts the second into index 01, and one
  // delete must remove both.
  MailServer.LogRotation = 1;
  const std::string Two(2 * 1024 + 10, 'y');
  ASSERT_TRUE(L.WriteLog(CommandUnit::ltPOP3, Two, Day));
  ASSERT_TRUE(L.WriteLog(CommandUnit::ltPOP3, Two, Day));
  ASSERT_TRUE(fs::exists(Logs() + "p20240131-01.log"));
  EXPECT_TRUE(L.DeleteLog(CommandUnit::ltPOP3, Day));
  EXPECT_FALSE(fs::exists(Logs() + "p20240131-00.log"));
  EXPECT_FALSE(fs::exists(Logs() + "p20240131-01.log"));
}

TEST_F(FastLoggerTest, DeleteOutsideTheControlServiceIsSentAsTheTenByteMessage) {
  const double Day = At(2024, 1, 31, 0, 0, 0);
  {
    TFastLogger Control;
    ASSERT_TRUE(Control.WriteLog(CommandUnit::ltAV, "a\r\n", Day));
  }
  ASSERT_TRUE(fs::exists(Logs() + "antivirus/20240131.log"));
  ServicesFuncUnit::CurrentServiceType = stSMTP;
  TFastLogger L;
  std::string Sent;
  L.SetSender([&](const std::string& Data) {
    Sent = Data;
    return false;
  });
  EXPECT_FALSE(L.DeleteLog(CommandUnit::ltAV, Day)) << "the control service did not answer";
  ASSERT_EQ(Sent.size(), 10u);
  EXPECT_EQ(Sent.substr(0, 2), std::string("\x04\x04", 2));
  // A delete carries the kind in byte 1 and the time from byte 2, the other way round from an add
  // entry. Command, kind and time make 1 + 1 + 8 = 10 bytes.
  EXPECT_EQ(DoubleAt(Sent, 2), Day);
  ServicesFuncUnit::CurrentServiceType = stControl;
  TFastLogger Control;
  // The captured bytes are fed to a logger in the control role, which shows that both sides agree
  // on the message.
  EXPECT_TRUE(Control.AddString(Sent));
  EXPECT_FALSE(fs::exists(Logs() + "antivirus/20240131.log"));
}

TEST_F(FastLoggerTest, ManyThreadsLoggingAtOnceAreAllWrittenInOrderAtClose) {
  constexpr int Threads = 8;
  constexpr int PerThread = 1000;
  const double T = At(2024, 1, 31, 10, 0, 0);
  const double Ms = Second / 1000;
  {
    TFastLogger L;
    std::vector<std::thread> Pool;
    for (int K = 0; K < Threads; ++K)
      Pool.emplace_back([&, K] {
        // Each thread's lines in reverse, so that most lines are sorted in.
        for (int I = PerThread - 1; I >= 0; --I) {
          // Each number from 0 to 7999 comes up exactly once: thread 3 at I = 2 gives 2 * 8 + 3 =
          // 19. N is also the line's offset in milliseconds, so time order in the file is number
          // order.
          const int N = I * Threads + K;
          L.AddLine(CommandUnit::ltIMAP, std::to_string(N) + "\r\n", T + N * Ms);
        }
      });
    for (std::thread& Th : Pool) Th.join();
    EXPECT_TRUE(L.ProcessingThreadStarted());
    // The clock stands in the year 2000, so the thread's own passes find nothing old enough, and
    // the close-down is what writes these lines.
    L.Terminate(true);
    EXPECT_FALSE(L.AddLine(CommandUnit::ltIMAP, "after\r\n", T)) << "no lines after close-down";
  }
  const std::vector<std::string> Got = Lines(ReadFile(Logs() + "m20240131.log"));
  ASSERT_EQ(Got.size(), static_cast<size_t>(Threads * PerThread));
  for (int N = 0; N < Threads * PerThread; ++N) ASSERT_EQ(Got[N], std::to_string(N)) << N;
}

// ---- Shipping outside the control service -----------------------------------------------

TEST_F(FastLoggerTest, RefusedBatchIsOfferedAgainUntilTaken) {
  ServicesFuncUnit::CurrentServiceType = stSMTP;
  TFastLogger L;
  std::mutex Lock;
  std::vector<std::string> Offered;
  L.SetSender([&](const std::string& Data) {
    std::lock_guard<std::mutex> G(Lock);
    Offered.push_back(Data);
    // The batch is stored before the count is compared, so offers one and two are refused and the
    // third is taken.
    return Offered.size() > 2;  // the control service refuses twice
  });
  const double T = At(2024, 1, 31, 10, 0, 0);
  L.AddLine(CommandUnit::ltSMTP, "one\r\n", T);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> G(Lock);
    return Offered.size() >= 3;
  }));
  // Lock and Offered are declared after L and so are destroyed before it. Shipping has to end
  // here, while the sender can still use them.
  L.Terminate(true);
  std::lock_guard<std::mutex> G(Lock);
  EXPECT_EQ(Offered[0], AddMessage({{CommandUnit::ltSMTP, T, "one\r\n"}}));
  EXPECT_EQ(Offered[1], Offered[0]);
  EXPECT_EQ(Offered[2], Offered[0]);
  EXPECT_EQ(Offered.size(), 3u) << "a taken batch is not sent again";
  EXPECT_FALSE(fs::exists(Logs())) << "a service that ships writes no log file";
}

TEST_F(FastLoggerTest, LinesBeyondTheHeldLimitAreDroppedCountedAndNoted) {
  ServicesFuncUnit::CurrentServiceType = stSMTP;
  const int64_t SavedLimit = FastLoggingMaxHeldBytes;
  FastLoggingMaxHeldBytes = 100;
  std::atomic<bool> Up{false};
  std::mutex Lock;
  std::string Taken;
  const double T = At(2024, 1, 31, 10, 0, 0);
  {
    TFastLogger L;
    L.SetSender([&](const std::string& Data) {
      if (!Up) return false;  // the control service is down
      std::lock_guard<std::mutex> G(Lock);
      Taken += Data;
      return true;
    });
    int Accepted = 0;
    // Every line is 11 bytes, as the numbers 1000 to 1999 all have four digits. A limit of 100
    // bytes holds nine of them, or ten if the last may cross it, so the caches and one batch on
    // offer account for at most 20.
    for (int I = 0; I < 1000; ++I) Accepted += L.AddLine(CommandUnit::ltSMTP, "line " + std::to_string(1000 + I) + "\r\n", T);
    // At most the limit in the caches plus the one batch on offer.
    EXPECT_LE(Accepted, 20);
    EXPECT_EQ(L.DroppedLines(), 1000 - Accepted);
    Up = true;
    // Room appears only once a batch has been taken, so early tries may fail, and each failed try
    // is a dropped line too. That is why the count is read again afterwards instead of using 1000
    // - Accepted.
    ASSERT_TRUE(WaitUntil([&] { return L.AddLine(CommandUnit::ltSMTP, "after\r\n", T); }));
    const int64_t Dropped = L.DroppedLines();
    L.Terminate(true);
    std::lock_guard<std::mutex> G(Lock);
    // Each note counts the lines dropped since the one before (a line taken
    // in between ends a run of drops): together they count every one.
    const std::string Tail = " log lines dropped: the control service did not take them in time";
    int64_t Noted = 0;
    for (size_t At = Taken.find(Tail); At != std::string::npos; At = Taken.find(Tail, At + 1)) {
      // Walks back over the digits in front of the fixed text. With "982" at positions 47 to 49
      // and At at 50, the last non-digit is at 46, so From is 47 and three characters are read.
      const size_t From = Taken.find_last_not_of("0123456789", At - 1) + 1;
      Noted += std::stoll(Taken.substr(From, At - From));
    }
    EXPECT_EQ(Noted, Dropped) << Taken;
    EXPECT_NE(Taken.find("after\r\n"), std::string::npos);
  }
  FastLoggingMaxHeldBytes = SavedLimit;
}

TEST_F(FastLoggerTest, LinesTheControlServiceNeverTakesAreWrittenAtCloseDown) {
  ServicesFuncUnit::CurrentServiceType = stSMTP;
  std::atomic<int> Tries{0};
  const double T = At(2024, 1, 31, 10, 0, 0);
  {
    TFastLogger L;
    L.SetSender([&](const std::string&) {
      ++Tries;
      return false;
    });
    // The wait below makes sure that b has already been offered and refused when the earlier line
    // a arrives. Close-down must then put the refused batch back in time order with the newer
    // lines.
    L.AddLine(CommandUnit::ltSMTP, "b\r\n", T + Second);
    ASSERT_TRUE(WaitUntil([&] { return Tries.load() >= 2; }));
    L.AddLine(CommandUnit::ltSMTP, "a\r\n", T);
    L.AddLine(CommandUnit::ltPOP3, "p\r\n", T);
    L.Terminate(true);
  }
  EXPECT_EQ(ReadFile(Logs() + "s20240131.log"), "a\r\nb\r\n");
  EXPECT_EQ(ReadFile(Logs() + "p20240131.log"), "p\r\n");
}

TEST_F(FastLoggerTest, WithoutAControlServiceTheDefaultSenderFailsAndNothingIsLost) {
  ServicesFuncUnit::CurrentServiceType = stSMTP;
  const double T = At(2024, 1, 31, 10, 0, 0);
  {
    TFastLogger L;
    // No SetSender here, so the logger uses its own sender, and this test serves no control pipe
    // for it to reach.
    L.AddLine(CommandUnit::ltSMTP, "kept\r\n", T);
    L.Terminate(true);
  }
  EXPECT_EQ(ReadFile(Logs() + "s20240131.log"), "kept\r\n");
}

// ---- A child process shipping to a control process ------------------------------------

namespace {

/// The child: a service that is not the control service, logging from
/// several threads; its batches go to the control service's pipe through
/// the logger's own sender (pipe command 4130).
[[noreturn]] void ShippingChild(double T, int Threads, int PerThread) {
  // After the fork this changes only the child's copy; the parent stays the control service.
  ServicesFuncUnit::CurrentServiceType = stSMTP;
  std::atomic<int> Rc{0};
  {
    TFastLogger L;
    std::vector<std::thread> Pool;
    for (int K = 0; K < Threads; ++K)
      Pool.emplace_back([&, K] {
        for (int I = 0; I < PerThread; ++I) {
          const int N = I * Threads + K;
          if (!L.AddLine(CommandUnit::ltSMTP, "line " + std::to_string(N) + "\r\n", T + N * Second / 1000)) Rc = 2;
          if (I % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    for (std::thread& Th : Pool) Th.join();
    // The process leaves through _exit, which runs no destructors and no test teardown, so the
    // child can't delete the parent's log directory. Everything still held must have been shipped
    // by this point.
    L.Terminate(true);
  }
  ::_exit(Rc.load());
}

}  // namespace

TEST_F(FastLoggerTest, ChildProcessShipsLinesToTheControlProcessThatWritesThemInOrder) {
  constexpr int Threads = 4;
  constexpr int PerThread = 500;
  const double T = At(2024, 1, 31, 10, 0, 0);
  // The control service's pipe, served here; it is up before the child starts.
  PipeTransportUnit::TPipeServer Pipe(ServicesFuncUnit::GetServiceName(stControl), 4);
  ASSERT_TRUE(Pipe.Success);
  // The fork comes before the parent creates its logger, because a child gets only the thread that
  // called fork and would inherit a logger without its worker.
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) ShippingChild(T, Threads, PerThread);
  int Frames = 0;
  bool ResentSame = false;
  bool Foreign = false;
  {
    TFastLogger Control;
    std::string Refused;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int Status = 0;
    bool Ended = false;
    // Serves connections until the child has ended and no client is left;
    // a child that stops talking fails the test at the deadline, never hangs it.
    while (std::chrono::steady_clock::now() < Deadline) {
      auto P = Pipe.Accept(50, 2000);
      if (!P) {
        // Looked at only when no client is waiting, so connections already queued are served
        // first. waitpid returns 0 while the child runs and can collect its status just once, so
        // Ended records that it has.
        if (Ended || ::waitpid(Child, &Status, WNOHANG) == Child) {
          Ended = true;
          break;
        }
        continue;
      }
      PipeUnit::TServicePipeRequest R;
      while (PipeUnit::ReadServicePipeRequest(*P, R, nullptr)) {
        if (R.CommandID != 4130) {
          Foreign = true;
          break;
        }
        ++Frames;
        std::string Answer;
        // The first frame is answered "0" and never reaches Control, so its lines get into the
        // file only if the child sends them again.
        if (Frames == 1) {  // the control service is busy once
          Refused = R.Payload;
          Answer = "0";
        } else {
          if (Frames == 2) ResentSame = R.Payload == Refused;
          Answer = Control.AddString(R.Payload) ? "1" : "0";
        }
        if (!PipeUnit::AnswerServicePipeCommand(*P, Answer, nullptr)) break;
      }
    }
    // Kills and collects the child before the assertion below can leave the test, so that no
    // process stays behind.
    if (!Ended) {
      ::kill(Child, SIGKILL);
      ::waitpid(Child, &Status, 0);
    }
    ASSERT_TRUE(Ended) << "the child ends within the deadline";
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 0);
    // This logger's clock also stands in the year 2000, so the lines collected from the pipe are
    // written here, sorted by time across all batches.
    Control.Terminate(true);
  }
  EXPECT_FALSE(Foreign) << "only log commands on the control pipe";
  EXPECT_GE(Frames, 2);
  EXPECT_TRUE(ResentSame) << "the refused batch comes again";
  const std::vector<std::string> Got = Lines(ReadFile(Logs() + "s20240131.log"));
  ASSERT_EQ(Got.size(), static_cast<size_t>(Threads * PerThread));
  for (int N = 0; N < Threads * PerThread; ++N) ASSERT_EQ(Got[N], "line " + std::to_string(N)) << N;
}

// ---- The log writer's hand-over ---------------------------------------------------------

TEST_F(FastLoggerTest, LogWriterHandsLinesToTheProcessWideLogger) {
  MailServer.FastFileLogging = true;
  MailServer.Config.EventLog.SMTP = StructureUnit::ltDebug;
  MailServer.ServiceLogTimeFormat = StructureUnit::sltfTime;
  // The fixed clock supplies the 10:07:05 in the expected text and keeps both lines from ever
  // becoming two seconds old. Their equal stamps also mean that "first" stays ahead only through
  // the arrival order.
  gNow = At(2024, 1, 31, 10, 7, 5);
  CommandUnit::DoLog(0x1A2B, CommandUnit::ltSMTP, "SMTP", "first", StructureUnit::ltDebug, 0);
  CommandUnit::DoLog(0x1A2B, CommandUnit::ltSMTP, "SMTP", "second", StructureUnit::ltDebug, 0);
  const std::string File = Logs() + "s20240131.log";
  EXPECT_FALSE(fs::exists(File)) << "held in memory for two seconds";
  DoneFastLoggingUnit();  // close-down writes what is held
  EXPECT_EQ(ReadFile(File),
            "SMTP            [1A2B] 10:07:05 first\r\n"
            "SMTP            [1A2B] 10:07:05 second\r\n");
  // The process-wide logger is closed, so this line must show up in the file with no further pass
  // or close-down.
  CommandUnit::DoLog(0x1A2B, CommandUnit::ltSMTP, "SMTP", "after", StructureUnit::ltDebug, 0);
  EXPECT_EQ(Lines(ReadFile(File)).back(), "SMTP            [1A2B] 10:07:05 after") << "written directly now";
}
