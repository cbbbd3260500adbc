// The tarpit list and the abuse counters: expiry and reasons under a clock
// of the test's own, counters per time slot, the limits per type, the
// shared "tarpit.dat" (read back by Python's struct, merged by two
// processes saving at once, damaged records skipped), and counters from
// several threads at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "smtp/SMTPUnitTarpit.h"
#include "testsupport/Files.h"
#include "testsupport/SelfChildProcesses.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using namespace TarpitUnit;
using StructureUnit::MailServer;

// The clock counts days, with the time of day as the fraction, so 1.0 / 1440 is a minute and 1.0 /
// 86400 a second. Tests move time by adding to this variable, and the code under test sees it
// through ReadFakeNow.
double FakeNow = 46000.5;  // UTC, 2025-12-09 12:00
double ReadFakeNow() { return FakeNow; }
// Puts the clock where the local time is Local.
void SetLocalNow(double Local) { FakeNow = Local - (rtl::Now() - FakeNow); }

struct TempDir {
  TempDir() {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // literal.
    char Tmpl[] = "/tmp/smtp_tarpit_XXXXXX";
    // The slash at the end lets callers append a file name directly.
    Path = std::string(::mkdtemp(Tmpl)) + "/";
  }
  ~TempDir() { fs::remove_all(Path); }
  std::string Path;
};

// The settings and the clock of one test, put back afterwards.
class TarpitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole settings record is kept as raw bytes and written back in TearDown, so a test may
    // change any of its fields without undoing it.
    std::memcpy(&Saved, &MailServer, sizeof MailServer);
    FakeNow = 46000.5;
    // Has to come before SetLocalNow, which takes the zone offset from rtl::Now() minus FakeNow.
    // On a machine one hour ahead of UTC, Now() gives 46000.541667, the offset is 0.041667, and
    // FakeNow becomes 46000.458333, so that local time is noon in any zone.
    OldClock = rtl::SetClockSource(ReadFakeNow);
    SetLocalNow(46000.5);
    // In minutes. It is both the default length of a tarpit entry and the length of a counter
    // slot.
    MailServer.Config.Ports.TarpittingPeriod = 10;
    MailServer.DoNotTarpitIP = 0;
  }
  void TearDown() override {
    rtl::SetClockSource(OldClock);
    std::memcpy(&MailServer, &Saved, sizeof MailServer);
  }
  TempDir Dir;
  std::string File() const { return Dir.Path + "tarpit.dat"; }

 private:
  StructureUnit::TMailServer Saved;
  rtl::TClockSource OldClock = nullptr;
};

// "address<TAB>reason<TAB>expire" per record, as Python's struct reads the
// file.
std::string ReadWithPython(const std::string& Path) {
  // Each record has 64 bytes: the address length in byte 0, the address in 1 to 54, the reason in
  // 55, and the expiry in 56 to 63 as a little-endian double. A reader outside the program notices
  // a layout change that saving and loading would share and so hide.
  const std::string Cmd =
      "python3 -c \"import struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "assert len(d)%64==0\n"
      "for i in range(0,len(d),64):\n"
      "  n=d[i]; ip=d[i+1:i+1+n].decode('latin-1'); r=d[i+55:i+56].decode('latin-1'); e=struct.unpack('<d',d[i+56:i+64])[0]\n"
      "  print('%s\\t%s\\t%.6f'%(ip,r,e))\" '" +
      Path + "'";
  std::string Out;
  if (FILE* P = ::popen(Cmd.c_str(), "r")) {
    char Buf[4096];
    for (std::size_t N; (N = std::fread(Buf, 1, sizeof Buf, P)) > 0;) Out.append(Buf, N);
    // A failed assert in the script gives a non-zero exit status. The text then replaces the
    // output, so the caller's comparison fails with a readable cause.
    if (::pclose(P) != 0) Out = "python failed";
  }
  return Out;
}

// ---- The tarpit list ------------------------------------------------------------------

TEST_F(TarpitTest, EntriesExpireAfterTheirPeriodAndKeepTheirReason) {
  TTarpitClass T(File());
  EXPECT_FALSE(T.AddTarpit("", 'S', 5));
  ASSERT_TRUE(T.AddTarpit("192.0.2.7", 'S', 5));
  ASSERT_TRUE(T.AddTarpit("192.0.2.8", 'D', 0));  // 0: the configured 10 minutes
  char Reason = 0;
  EXPECT_TRUE(T.IsTarpit("192.0.2.7", Reason));
  EXPECT_EQ(Reason, 'S');
  // The entry lasts five minutes, and this stops at 4:59. The two seconds added below lead to
  // 5:01, when it has ended while the ten-minute entry still stands.
  FakeNow += 5.0 / 1440 - 1.0 / 86400;  // a second before its end
  EXPECT_TRUE(T.IsTarpit("192.0.2.7", Reason));
  FakeNow += 2.0 / 86400;
  EXPECT_FALSE(T.IsTarpit("192.0.2.7", Reason));
  EXPECT_TRUE(T.IsTarpit("192.0.2.8", Reason));
  EXPECT_EQ(Reason, 'D');
  EXPECT_FALSE(T.IsTarpit("192.0.2.9", Reason));

  // With this switch an address is refused instead of listed.
  MailServer.DoNotTarpitIP = 1;
  EXPECT_FALSE(T.AddTarpit("192.0.2.10", 'S', 5));
  EXPECT_FALSE(T.IsTarpit("192.0.2.10", Reason));
}

TEST_F(TarpitTest, SavedFileIsReadByPythonStructAndLoadsBack) {
  // Longer than the 54 characters a record can hold, so it is saved and later found under its
  // first 54.
  const std::string Long(70, 'a');
  {
    TTarpitClass T(File());
    T.AddTarpit("192.0.2.7", 'S', 30);
    T.AddTarpit("2001:db8::1", 'R', 60);
    T.AddTarpit(Long, 'L', 60);
    T.AddTarpit("192.0.2.99", 'X', 1);
    // X was added for one minute and is two minutes old when the list is saved, so it must reach
    // neither the file nor the count.
    FakeNow += 2.0 / 1440;  // the last one is past
    ASSERT_TRUE(T.SaveTarpit());
    EXPECT_EQ(T.TarpittedCount(), 3);  // the expired entry left memory
  }
  std::istringstream Py(ReadWithPython(File()));
  // A set, because the order of records in the file is not part of what is tested.
  std::set<std::string> Lines;
  for (std::string L; std::getline(Py, L);) Lines.insert(L);
  char E30[32], E60[32];
  // Counted from the time of adding, not from that of saving two minutes later: 46000.5 + 30 /
  // 1440 = 46000.520833, and 46000.541667 for 60 minutes.
  std::snprintf(E30, sizeof E30, "%.6f", 46000.5 + 30.0 / 1440);  // local times
  std::snprintf(E60, sizeof E60, "%.6f", 46000.5 + 60.0 / 1440);
  const std::set<std::string> Expected = {"192.0.2.7\tS\t" + std::string(E30), "2001:db8::1\tR\t" + std::string(E60),
                                          std::string(54, 'a') + "\tL\t" + E60};
  EXPECT_EQ(Lines, Expected);

  TTarpitClass Back(File());
  ASSERT_TRUE(Back.LoadTarpit(File(), true, true));
  char Reason = 0;
  EXPECT_TRUE(Back.IsTarpit("2001:db8::1", Reason));
  EXPECT_EQ(Reason, 'R');
  EXPECT_TRUE(Back.IsTarpit(std::string(54, 'a'), Reason));
  EXPECT_FALSE(Back.IsTarpit("192.0.2.99", Reason));
}

TEST_F(TarpitTest, SaveMergesTheFileAndDeletesItWhenNothingIsLeft) {
  // Two lists on one file stand for two processes that each hold their own memory.
  TTarpitClass A(File()), B(File());
  A.AddTarpit("192.0.2.1", 'A', 10);
  B.AddTarpit("192.0.2.1", 'B', 20);
  B.AddTarpit("192.0.2.2", 'B', 20);
  // B goes first, so its values are in the file when A saves. A then takes in .2, which it did not
  // know, and its own entry for .1 gives way to B's.
  ASSERT_TRUE(B.SaveTarpit());
  ASSERT_TRUE(A.SaveTarpit());  // the file's values win for 192.0.2.1
  char Reason = 0;
  EXPECT_TRUE(A.IsTarpit("192.0.2.2", Reason));
  EXPECT_TRUE(A.IsTarpit("192.0.2.1", Reason));
  EXPECT_EQ(Reason, 'B');
  EXPECT_EQ(fs::file_size(File()), 2u * 64);

  // A whole day, far past the 20 minutes of the longest entry.
  FakeNow += 1;  // everything expired
  // Saving an empty list counts as success and removes the file instead of leaving one without
  // records.
  ASSERT_TRUE(A.SaveTarpit());
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(A.TarpittedCount(), 0);
}

TEST_F(TarpitTest, DamagedRecordsAreSkipped) {
  // The length is passed apart from the text so that a record can claim one that does not fit. The
  // copy is limited to the size of the field.
  auto Record = [](uint8_t Len, std::string_view IP, char Reason, double Expire) {
    TTarpitRecord R{};
    R.IP.Len = Len;
    std::memcpy(R.IP.Data, IP.data(), std::min<std::size_t>(IP.size(), sizeof R.IP.Data));
    R.Reason = Reason;
    R.Expire = Expire;
    return std::string(reinterpret_cast<const char*>(&R), sizeof R);
  };
  // Expiry is stored in local time, so this starts from rtl::Now() and not from FakeNow.
  const double Later = rtl::Now() + 1;
  // Only the first and the last of the six records are good. The others have a length of 200, a
  // length of 0, and an expiry that is not a number or is infinite.
  std::string Image = Record(9, "192.0.2.5", 'S', Later) + Record(200, "192.0.2.6", 'S', Later) +
                      Record(0, "", 'S', Later) + Record(9, "192.0.2.7", 'S', std::nan("")) +
                      Record(9, "192.0.2.8", 'S', HUGE_VAL) + Record(9, "192.0.2.9", 'Q', Later);
  Image += std::string(30, 'x');  // a short last record
  testsupport::WriteFileBytes(File(), Image);
  TTarpitClass T(File());
  ASSERT_TRUE(T.LoadTarpit(File(), true, true));
  // The good record at the end was found, so a damaged one is stepped over and does not end the
  // reading.
  EXPECT_EQ(T.TarpittedCount(), 2);
  char Reason = 0;
  EXPECT_TRUE(T.IsTarpit("192.0.2.5", Reason));
  EXPECT_TRUE(T.IsTarpit("192.0.2.9", Reason));
  EXPECT_EQ(Reason, 'Q');
}

TEST_F(TarpitTest, SaveThatCannotWriteKeepsTheOldFile) {
  TTarpitClass T(File());
  T.AddTarpit("192.0.2.1", 'A', 10);
  ASSERT_TRUE(T.SaveTarpit());
  const std::string Before = testsupport::ReadFileBytes(File());
  // The temporary name is taken by a folder: the new file cannot be made.
  fs::create_directory(File() + ".tmp");
  T.AddTarpit("192.0.2.2", 'A', 10);
  // The failed save keeps the new entry in memory. Once the folder is gone, the same list writes
  // both addresses, 128 bytes.
  EXPECT_FALSE(T.SaveTarpit());
  EXPECT_EQ(testsupport::ReadFileBytes(File()), Before);
  fs::remove(File() + ".tmp");
  EXPECT_TRUE(T.SaveTarpit());
  EXPECT_EQ(fs::file_size(File()), 2u * 64);
}

// Run as a child process of the test below: adds its own addresses and saves
// after every few, while the other child does the same on the same file.
TEST(TarpitChild, AddsAndSaves) {
  const char* FileEnv = std::getenv("TARPIT_CHILD_FILE");
  const char* Prefix = std::getenv("TARPIT_CHILD_PREFIX");
  // In an ordinary run of all tests the variables are not set and there is nothing to do here.
  if (!FileEnv || !Prefix) {
    GTEST_SKIP() << "started by TarpitTest.TwoProcessesSavingAtOnceKeepTheUnion";
  }
  const std::string FileName = FileEnv;
  TTarpitClass T(FileName);
  // Holds this child until the parent gives the signal, so that both start saving together and not
  // one after the other.
  testsupport::ChildReadyWaitForGo(fs::path(FileName).parent_path().string() + "/");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(T.AddTarpit(std::string(Prefix) + std::to_string(i), 'T', 600));
    // Saves after the 5th, 10th and so on up to the 100th address, 20 times in the loop, to make
    // the two children meet at the file often.
    if (i % 5 == 4) { ASSERT_TRUE(T.SaveTarpit()); }
  }
  ASSERT_TRUE(T.SaveTarpit());
}

TEST_F(TarpitTest, TwoProcessesSavingAtOnceKeepTheUnion) {
  std::vector<pid_t> Children;
  for (const char* Prefix : {"10.1.0.", "10.2.0."}) {
    auto C = testsupport::StartSelfChildren(1, "TarpitChild.AddsAndSaves",
                                            {{"TARPIT_CHILD_FILE", File()}, {"TARPIT_CHILD_PREFIX", Prefix}});
    Children.insert(Children.end(), C.begin(), C.end());
  }
  ASSERT_EQ(Children.size(), 2u);
  // Waits for both children to report before letting them go.
  testsupport::GoWhenChildrenReady(Dir.Path, 2);
  ASSERT_TRUE(testsupport::WaitSelfChildren(Children));
  // Read with Python and not through a list here: the children run on the real clock, while this
  // process has a false one, which would judge their expiry times wrongly.
  std::istringstream Py(ReadWithPython(File()));
  std::set<std::string> Addresses;
  for (std::string L; std::getline(Py, L);) Addresses.insert(L.substr(0, L.find('\t')));
  std::set<std::string> Expected;
  for (int i = 0; i < 100; ++i) {
    Expected.insert("10.1.0." + std::to_string(i));
    Expected.insert("10.2.0." + std::to_string(i));
  }
  // 200 addresses. If one child wrote the file from its own memory alone, addresses of the other
  // would be missing.
  EXPECT_EQ(Addresses, Expected);
}

// ---- Counters --------------------------------------------------------------------------

TEST_F(TarpitTest, CountersRestartInEachTimeSlot) {
  // Period 10 minutes; the local clock starts at a period boundary.
  TTarpitClass T(File());
  // The steps build on each other in one list. Recipients count 1, 2, 3 within the first ten
  // minutes and restart at minute 10. The last step gives 2, because minutes 10 and 11.5 share a
  // slot. The other types in between do not disturb that count.
  struct TStep {
    double AtMinutes;  // after the start
    TTarpitType Type;
    int32_t Expected;
  } Steps[] = {
      {0, ttRecipient, 1}, {0.5, ttRecipient, 2}, {9.9, ttRecipient, 3},  // one period slot
      {10, ttRecipient, 1},                                               // the next one
      {10, ttMinute, 1},   {10.9, ttMinute, 2},   {11, ttMinute, 1},     // minute slots
      {11, ttRelaying, 1}, {11.5, ttRelaying, 2}, {11.5, ttRecipient, 2},
  };
  for (const auto& S : Steps) {
    SetLocalNow(46000.5 + S.AtMinutes / 1440);
    // A value no counter can have, so a call that leaves it untouched is noticed.
    int32_t Value = -7;
    ASSERT_TRUE(T.AddTarpitList("192.0.2.1", S.Type, Value));
    EXPECT_EQ(Value, S.Expected) << "at minute " << S.AtMinutes << " type " << int(S.Type);
  }
  // Takes the count from 2 back to 1, so the next event gives 2 again.
  EXPECT_TRUE(T.DecreaseTarpitList("192.0.2.1", ttRecipient));
  int32_t Value = 0;
  T.AddTarpitList("192.0.2.1", ttRecipient, Value);
  EXPECT_EQ(Value, 2);
  // ttMinute is taken back only when blocking by connections per minute is on.
  EXPECT_FALSE(T.DecreaseTarpitList("192.0.2.1", ttMinute));
  MailServer.BlockIPTarpitting = 1;
  MailServer.BlockIPValue = 5;
  EXPECT_TRUE(T.DecreaseTarpitList("192.0.2.1", ttMinute));

  MailServer.Config.Ports.TarpittingPeriod = 0;  // counting off
  Value = 42;
  // With counting off the call says so and leaves the caller's value alone.
  EXPECT_FALSE(T.AddTarpitList("192.0.2.1", ttRecipient, Value));
  EXPECT_EQ(Value, 42);
}

TEST_F(TarpitTest, StaleCountersAreSweptWhenANewAddressComes) {
  TTarpitClass T(File());
  int32_t V;
  T.AddTarpitList("192.0.2.1", ttRecipient, V);
  T.AddTarpitList("192.0.2.2", ttRecipient, V);
  EXPECT_EQ(T.CounterCount(), 2);
  FakeNow += 11.0 / 1440;  // more than 10 minutes, and a later period slot
  // This also moves .2 into the current slot, which is why it survives the sweep that .3 sets off.
  T.AddTarpitList("192.0.2.2", ttRecipient, V);  // a known key: no sweep
  EXPECT_EQ(T.CounterCount(), 2);
  T.AddTarpitList("192.0.2.3", ttRecipient, V);
  EXPECT_EQ(T.CounterCount(), 2);  // .1 went, .2 is current, .3 is new
}

TEST_F(TarpitTest, LimitsPerType) {
  InitTarpitUnit();
  MailServer.Config.Delivery.Tarpitting = 1;
  MailServer.POPIMAPTarpit = 1;
  // With 0 each caller keeps its own count in the variable it passes. The end of the test sets 1
  // for counts shared through the list.
  MailServer.Config.Delivery.TarpittingSessions = 0;
  // The types differ in where they trip. With a count of 3, recipients and RSET trip on the 4th
  // event, relaying and logins already on the 3rd. A count of 0 means never for the first two and
  // at once for the others.
  struct TCase {
    TTarpitType Type;
    int32_t Count;          // the configured count
    int TripsAt;            // the event that trips first; 0 never (in 10)
  } Cases[] = {
      {ttRecipient, 3, 4}, {ttRecipient, 0, 0}, {ttRelaying, 3, 3}, {ttRelaying, 0, 1},
      {ttRSET, 3, 4},      {ttRSET, 0, 0},      {ttLogin, 3, 3},    {ttLogin, 0, 1},
      {ttMinute, 2, 3},    {ttAccount, 1, 0},
  };
  int Address = 0;
  for (const auto& C : Cases) {
    // Every limit gets the same count, so the loop needs no choice by type.
    MailServer.Config.AutoStart.RecipientTarpittingCount = static_cast<uint8_t>(C.Count);
    MailServer.RecipientTarpitting = 0;
    MailServer.RelayTarpit = MailServer.TarpitRSET = MailServer.TarpitLogin = MailServer.BlockIPTarpitting = 1;
    MailServer.RelayTarpittingCount = MailServer.TarpitRSETCount = MailServer.TarpitLoginCount = C.Count;
    MailServer.BlockIPValue = static_cast<uint16_t>(C.Count);
    // A new address for each case keeps one case from affecting the next.
    const std::string IP = "198.51.100." + std::to_string(++Address);
    int32_t Count = 0;
    int Tripped = 0;
    // Stops at the first trip. Tripped stays 0 when ten events pass without one.
    for (int Event = 1; Event <= 10 && !Tripped; ++Event)
      if (GeneralProcessTarpit(C.Type, Count, IP, true)) Tripped = Event;
    EXPECT_EQ(Tripped, C.TripsAt) << "type " << int(C.Type) << " count " << C.Count;
  }
  // Switched off: recipient tarpitting value 1, and SMTP tarpitting off.
  int32_t Count = 100;
  MailServer.Config.AutoStart.RecipientTarpittingCount = 1;
  MailServer.RecipientTarpitting = 1;
  EXPECT_FALSE(GeneralProcessTarpit(ttRecipient, Count, "198.51.100.200", true));
  MailServer.Config.Delivery.Tarpitting = 0;
  Count = 100;
  MailServer.RecipientTarpitting = 0;
  EXPECT_FALSE(GeneralProcessTarpit(ttRecipient, Count, "198.51.100.200", true));
  EXPECT_EQ(Count, 100);  // nothing counted
  // The last argument selects the protocol: true asks the SMTP switch, false the one for POP3 and
  // IMAP, which has been on since the start of the test.
  EXPECT_TRUE(GeneralProcessTarpit(ttRecipient, Count, "198.51.100.200", false));  // POP3/IMAP still on
  // Shared counting with counting off leaves the caller's count as it was.
  MailServer.Config.Delivery.TarpittingSessions = 1;
  MailServer.Config.Ports.TarpittingPeriod = 0;
  Count = 1;
  EXPECT_FALSE(GeneralProcessTarpit(ttRecipient, Count, "198.51.100.201", false));
  EXPECT_EQ(Count, 1);
  DoneTarpitUnit();
}

TEST_F(TarpitTest, BypassListAndLocalClientsAreNotTarpitted) {
  const std::string SavedConfig = CommandUnit::ConfigPath;
  CommandUnit::ConfigPath = Dir.Path;
  testsupport::WriteFileBytes(Dir.Path + "tarpitbypass.dat", "# trusted relays\n192.0.2.5\n198.51.100.*\n");
  // The answer is true when the client may be tarpitted and false when it is let through, so a
  // listed address gives false.
  EXPECT_FALSE(GeneralCheckTarpitBypass("192.0.2.5", false));
  EXPECT_FALSE(GeneralCheckTarpitBypass("198.51.100.77", false));
  EXPECT_TRUE(GeneralCheckTarpitBypass("192.0.2.6", false));
  // Not on the list, but a local client is let through all the same.
  EXPECT_FALSE(GeneralCheckTarpitBypass("192.0.2.6", true));  // a local client
  std::filesystem::remove(Dir.Path + "tarpitbypass.dat");
  // The deleted file takes effect with the next call, so the earlier entries do not linger in
  // memory.
  EXPECT_TRUE(GeneralCheckTarpitBypass("192.0.2.5", false));
  CommandUnit::ConfigPath = SavedConfig;
}

TEST_F(TarpitTest, CountersFromSeveralThreadsAddUp) {
  TTarpitClass T(File());
  // The clock stands still during the run, so all events fall into one slot and the sums below are
  // exact.
  constexpr int Threads = 8, Events = 2000;
  std::vector<std::thread> Workers;
  for (int t = 0; t < Threads; ++t)
    Workers.emplace_back([&T, t] {
      int32_t V;
      for (int i = 0; i < Events; ++i) {
        T.AddTarpitList("192.0.2.1", ttRSET, V);
        // Each thread has 50 addresses of its own, so new keys are added while the others count.
        T.AddTarpitList("10.0." + std::to_string(t) + "." + std::to_string(i % 50), ttLogin, V);
        // Takes back every second event. It follows this thread's own add, so the shared counter
        // cannot drop below zero.
        if (i % 2) T.DecreaseTarpitList("192.0.2.1", ttRSET);
        if (i % 100 == 0) T.AddTarpit("10.9.9." + std::to_string(t), 'C', 10);
      }
    });
  for (auto& W : Workers) W.join();
  int32_t V = 0;
  T.AddTarpitList("192.0.2.1", ttRSET, V);
  // Each thread leaves 2000 - 1000 = 1000 events, together 8000, and the call above adds one:
  // 8001.
  EXPECT_EQ(V, Threads * Events / 2 + 1);
  // The shared address and 8 * 50 others make 401 counters. Each thread also lists one tarpit
  // address 20 times, which leaves 8 entries.
  EXPECT_EQ(T.CounterCount(), 1 + Threads * 50);
  EXPECT_EQ(T.TarpittedCount(), Threads);
}

}  // namespace
}  // namespace smtp_test
