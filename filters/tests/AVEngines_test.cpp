// The antivirus dispatcher and its four engine bindings against real
// scanners: the Kaspersky and Avast stand-in libraries over libclamav, the
// Symantec scan client over ICAP to c-icap's virus_scan service with clamd,
// and the AVG line dialogue with the loopback daemon over clamd. Each on
// the EICAR test file, a clean file and a file of clamav-testfiles.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <regex>
#include <thread>

#include "filters/AVPluginUnit.h"
#include "filters/AVPluginUnitEngines.h"
#include "filters/SystemVariableUnit.h"
#include "filters/tests/AVTestEnv.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWHelperUnit.h"
#include "smtp/SMTPUnitRecord.h"

namespace filters_test {
namespace {

using namespace AVPluginUnit;

struct TScan {
  bool Found = false;
  std::string Name;
  int32_t Flags = -1;
  int32_t Status = 77;  // untouched marker
  uint32_t Pool = 12345;
};
TScan Scan(const std::string& File, int32_t Timeout = 0) {
  TScan S;
  S.Found = AVScanFile(File, S.Name, S.Flags, Timeout, &S.Status, &S.Pool);
  return S;
}

TEST_F(AVEngineTest, NoEngineEnabledIsNoEngineStatus) {
  const TScan S = Scan(Env.EicarFile);
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Status, AVStatusNoEngine);
  EXPECT_FALSE(AVInitialized());
  TAVDBInfo Info{};
  EXPECT_FALSE(AVGetDBInfo(Info, false));
  Engines(false, false, false, true);
  EXPECT_EQ(Scan("").Status, AVStatusNoEngine);  // an empty name is never scanned
}

TEST_F(AVEngineTest, KasperskyScansAndReportsDatabase) {
  Engines(false, false, false, true);
  TScan S = Scan(Env.EicarFile);
  EXPECT_TRUE(S.Found);
  EXPECT_EQ(S.Name, EicarName);
  EXPECT_EQ(S.Flags, AVFlagInfected);
  EXPECT_EQ(S.Status, 1);
  S = Scan(Env.CleanFile);
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Flags, 0);
  EXPECT_EQ(S.Status, 0);
  EXPECT_TRUE(Scan(Env.ClamFile).Found);

  const std::string CacheFile = Env.Root + "kaspersky/bin/bases/avdbinfo.dat";
  std::filesystem::create_directories(Env.Root + "kaspersky/bin/bases");
  TAVDBInfo Info{};
  ASSERT_TRUE(AVGetDBInfo(Info, false));
  EXPECT_EQ(Info.Version.Str(), "8.1.2.3");
  EXPECT_EQ(Info.Size, 2u);
  EXPECT_EQ(Info.Date.Length(), 10u);
  ASSERT_TRUE(std::filesystem::exists(CacheFile));
  EXPECT_EQ(std::filesystem::file_size(CacheFile), 100u);
  // With Cache the engine is not asked: a changed cache file is the answer.
  TAVDBInfo Cached = Info;
  Cached.Version.Assign("from-cache");
  testsupport::WriteFileBytes(CacheFile, std::string(reinterpret_cast<const char*>(&Cached), sizeof(Cached)));
  ASSERT_TRUE(AVGetDBInfo(Info, true));
  EXPECT_EQ(Info.Version.Str(), "from-cache");
  // Without it the file is written again from the engine.
  ASSERT_TRUE(AVGetDBInfo(Info, false));
  EXPECT_EQ(Info.Version.Str(), "8.1.2.3");
}

TEST_F(AVEngineTest, KasperskyResultCodes) {
  Engines(false, false, false, true);
  ASSERT_TRUE(AVInit(false));
  ASSERT_TRUE(Scanner_Initialize());
  Env.Switch("kaspersky/bin/", "10");  // password protected
  TScan S = Scan(Env.CleanFile);
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Status, 10);
  EXPECT_EQ(S.Flags, AVFlagPassword);
  Env.Switch("kaspersky/bin/", "fail");  // the engine call itself fails
  S = Scan(Env.EicarFile);
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Status, AVStatusNoEngine);

  // Result code 4 restarts the scanner, at most once per 15 minutes.
  void* Lib = dlopen((Env.Root + "kaspersky/bin/kavi32.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(Lib, nullptr);
  auto Count = reinterpret_cast<int (*)()>(dlsym(Lib, "StandIn_InitCount"));
  dlclose(Lib);
  ASSERT_NE(Count, nullptr);
  const int Before = Count();
  Env.Switch("kaspersky/bin/", "4");
  Scan(Env.CleanFile);
  Scan(Env.CleanFile);
  EXPECT_EQ(Count(), Before + 1);
}

TEST_F(AVEngineTest, KasperskyScannerStartsInTheBackground) {
  Engines(false, false, false, true);
  ASSERT_TRUE(Kaspersky_Init(""));
  void* Lib = dlopen((Env.Root + "kaspersky/bin/kavi32.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(Lib, nullptr);
  auto Count = reinterpret_cast<int (*)()>(dlsym(Lib, "StandIn_InitCount"));
  const int Before = Count();
  Kaspersky_Done();
  ASSERT_TRUE(AVInit(true));
  for (int I = 0; I < 500 && Count() == Before; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Count(), Before + 1);
  EXPECT_TRUE(Scan(Env.EicarFile).Found);
  EXPECT_EQ(Count(), Before + 1);  // already started: the scan does not start it again
  dlclose(Lib);
}

TEST_F(AVEngineTest, KasperskyNotInstalled) {
  Engines(false, false, false, true);
  EXPECT_FALSE(Kaspersky_Init(Env.Root + "no-such-folder/"));
  EXPECT_FALSE(Kaspersky_Init(Env.Root + "files/"));  // folder without the library
  EXPECT_FALSE(Kaspersky_Loaded());
}

TEST_F(AVEngineTest, AvastScansAndReportsDatabase) {
  Engines(true, false, false, false);
  TScan S = Scan(Env.EicarFile);
  EXPECT_TRUE(S.Found);
  EXPECT_EQ(S.Name, EicarName.substr(0, 30));  // the engine's name field holds 30 characters
  EXPECT_EQ(S.Flags, AVFlagInfected);
  EXPECT_EQ(S.Status, 77);  // Avast writes no status
  S = Scan(Env.CleanFile);
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Status, 77);
  TAVDBInfo Info{};
  ASSERT_TRUE(AVGetDBInfo(Info, false));
  EXPECT_EQ(Info.Version.Str(), "1234-AB");
  EXPECT_EQ(Info.Size, 2u);
  EXPECT_EQ(Info.Date.Length(), 10u);
  EXPECT_EQ(Info.Date.Str()[4], '-');  // day.month.year turned into the short date

  // A password-protected item: flag 2; infected only with AVPassword.
  Env.Switch("avast/", "password");
  S = Scan(Env.CleanFile);
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Flags, AVFlagPassword);
  StructureUnit::MailServer.AVPassword = 1;
  S = Scan(Env.CleanFile);
  EXPECT_TRUE(S.Found);
  EXPECT_EQ(S.Name, "Password Protected");
  // An engine that cannot open a work handle did not scan.
  Env.Switch("avast/", "fail");
  S = Scan(Env.EicarFile);
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Status, AVStatusNoEngine);
}

TEST_F(AVEngineTest, AvastFindsEncryptedZip) {
  Engines(true, false, false, false);
  const std::string Zip = Env.Root + "files/locked.zip";
  std::filesystem::remove(Zip);
  ASSERT_EQ(testsupport::RunTool({"zip", "-q", "-j", "-P", "secret", Zip, Env.CleanFile}), 0);
  const TScan S = Scan(Zip);
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Flags, AVFlagPassword);
}

TEST_F(AVEngineTest, SymantecOverIcap) {
  Env.StartPeers();
  if (!Env.IcapUp) GTEST_SKIP() << "c-icap did not start";
  Engines(false, true, false, false);
  EXPECT_EQ(SymantecConfig(), "server:127.0.0.1:1344");
  TScan S = Scan(Env.EicarFile);
  EXPECT_EQ(SymantecConfig(), "server:127.0.0.1:" + std::to_string(Env.IcapPort));
  EXPECT_TRUE(S.Found);
  EXPECT_EQ(S.Name.rfind("Eicar-Test-Signature", 0), 0u) << S.Name;
  EXPECT_EQ(S.Flags, AVFlagInfected);
  S = Scan(Env.CleanFile);
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Status, 77);
  TAVDBInfo Info{};
  EXPECT_FALSE(AVGetDBInfo(Info, false));  // no database query
}

TEST_F(AVEngineTest, SymantecServerGoneIsNotScanned) {
  testsupport::WriteFileBytes(Env.Root + "symcsapi/symcsapi.dat", "server:127.0.0.1:" +
                                                                     std::to_string(FreeLoopbackPort()));
  Engines(false, true, false, false);
  const TScan S = Scan(Env.EicarFile);
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Status, AVStatusNoEngine);
  testsupport::WriteFileBytes(Env.Root + "symcsapi/symcsapi.dat",
                              "server:127.0.0.1:" + std::to_string(Env.IcapPort) + "\n");
}

TEST_F(AVEngineTest, AVGDaemon) {
  Env.StartPeers();
  if (!Env.AVG) GTEST_SKIP() << "clamd did not start";
  Engines(false, false, true, false);
  TScan S = Scan(Env.EicarFile);
  EXPECT_TRUE(S.Found);
  EXPECT_EQ(S.Name, EicarName);
  S = Scan(Env.CleanFile);
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Status, 77);
  AVGParm = "mode=fast";
  EXPECT_TRUE(Scan(Env.ClamFile).Found);
  AVGParm.clear();
  TAVDBInfo Info{};
  ASSERT_TRUE(AVGetDBInfo(Info, false));
  EXPECT_EQ(Info.Version.Str(), "270.14.3/2497");
  EXPECT_EQ(Info.Date.Str(), "2009-11-13");

  // A silent daemon and a name that cannot go into a SCAN line: not
  // infected, but not scanned either.
  AVGReadTimeout = 300;
  const uint32_t Before = AVNotScannedCount();
  S = Scan(Env.File("silent.txt", Eicar));
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Status, AVStatusNoEngine);
  S = Scan(Env.File("quote\".txt", Eicar));
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Status, AVStatusNoEngine);
  EXPECT_EQ(AVNotScannedCount(), Before + 2);
}

TEST(AVGReply, ReaderAndFields) {
  TAVGReplyReader R;
  EXPECT_FALSE(R.Feed("220-first\r\n220-sec"));
  EXPECT_FALSE(R.Feed("ond\r\n220 rea"));
  EXPECT_TRUE(R.Feed("dy\r\n"));
  EXPECT_EQ(R.Code, 220);
  EXPECT_EQ(R.Text, "220 ready\r\n");
  EXPECT_EQ(R.Whole, "220-first\r\n220-second\r\n220 ready\r\n");
  TAVGReplyReader Bad;
  EXPECT_TRUE(Bad.Feed("xyz\n"));
  EXPECT_EQ(Bad.Code, -1);
  EXPECT_EQ(AVGVirusName("403 File infected: Eicar-Test\r\n"), "Eicar-Test");
  EXPECT_EQ(AVGVirusName("403 a: Name :third"), "Name");
  EXPECT_EQ(AVGVirusName("403 no colon here"), "Unknown Virus");
  EXPECT_EQ(AVGVirusName("403 empty:   "), "Unknown Virus");
  TAVDBInfo Info{};
  AVGParseDBInfo("220-a\n220-b\n220-AVG\tdb x y  7.5/1 2011-02-30\n220 ok\n", Info);
  EXPECT_EQ(Info.Version.Str(), "");  // the empty field after the double blank stops the search
  Info = TAVDBInfo{};
  AVGParseDBInfo("220-a\n220-b\n220-AVG\tdb x 7.5/1 2011-02-30\n220 ok\n", Info);
  EXPECT_EQ(Info.Version.Str(), "7.5/1");
  EXPECT_EQ(Info.Date.Str(), "2011-02-30");  // not a date: kept as text
}

TEST_F(AVEngineTest, OrderStopsAtFirstFinding) {
  Engines(true, false, false, true);
  TScan S = Scan(Env.EicarFile);
  EXPECT_TRUE(S.Found);
  EXPECT_EQ(S.Status, 77);  // Kaspersky, the only one writing a status, was not asked
  S = Scan(Env.CleanFile);
  EXPECT_EQ(S.Status, 0);   // it was for a clean file
  // Database information: the last bound engine (Kaspersky) wins.
  TAVDBInfo Info{};
  ASSERT_TRUE(AVGetDBInfo(Info, false));
  EXPECT_EQ(Info.Version.Str(), "8.1.2.3");
}

TEST_F(AVEngineTest, TimeBudgetAndConcurrentScans) {
  Engines(true, false, false, true);
  ASSERT_TRUE(AVInit(false));
  // All four places taken: a scan with a budget of 200 ms gives up.
  std::atomic<bool> Release{false};
  std::atomic<int> Holding{0};
  std::vector<std::thread> Holders;
  for (int I = 0; I < 4; ++I)
    Holders.emplace_back([&] {
      int32_t Counter = 0;
      CommandUnit::ProcessThreadSession(CommandUnit::AVThreadSession, true, Counter, "hold", 0);
      ++Holding;
      while (!Release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      CommandUnit::ProcessThreadSession(CommandUnit::AVThreadSession, false, Counter, {}, 0);
    });
  while (Holding < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  TScan S = Scan(Env.EicarFile, 200);
  EXPECT_FALSE(S.Found);
  EXPECT_EQ(S.Status, AVStatusTimeout);
  EXPECT_EQ(S.Pool, 200u);
  Release = true;
  for (auto& T : Holders) T.join();

  // Sixteen scans at once through four places, each within its budget.
  std::atomic<int> Found{0}, Clean{0}, Other{0};
  std::vector<std::thread> Scanners;
  for (int I = 0; I < 16; ++I)
    Scanners.emplace_back([&, I] {
      const TScan R = Scan(I % 2 ? Env.CleanFile : Env.EicarFile, 20000);
      if (R.Found && R.Name.rfind("Eicar-Test-Signature", 0) == 0) ++Found;
      else if (!R.Found && R.Status == 0) ++Clean;
      else ++Other;
      EXPECT_LE(R.Pool, 20000u);
    });
  for (auto& T : Scanners) T.join();
  EXPECT_EQ(Found, 8);
  EXPECT_EQ(Clean, 8);
  EXPECT_EQ(Other, 0);

  // Engines that cannot scan, under the same load: every scan says so.
  Env.Switch("kaspersky/bin/", "fail");
  Env.Switch("avast/", "fail");
  std::atomic<int> NoEngine{0};
  Scanners.clear();
  for (int I = 0; I < 16; ++I)
    Scanners.emplace_back([&] {
      const TScan R = Scan(Env.EicarFile, 20000);
      if (!R.Found && R.Status == AVStatusNoEngine) ++NoEngine;
    });
  for (auto& T : Scanners) T.join();
  EXPECT_EQ(NoEngine, 16);
}

TEST_F(AVEngineTest, UnreadableFileIsNotScanned) {
  for (const bool Avast : {true, false}) {
    AVDone();
    Engines(Avast, false, false, !Avast);
    const TScan S = Scan(Env.Root + "files/no-such-file");
    EXPECT_FALSE(S.Found);
    EXPECT_EQ(S.Status, AVStatusNoEngine) << (Avast ? "Avast" : "Kaspersky");
  }
}

TEST_F(AVEngineTest, StartedOnceFromManyThreads) {
  Engines(false, false, true, false);
  std::atomic<int> Ok{0};
  std::vector<std::thread> T;
  for (int I = 0; I < 8; ++I) T.emplace_back([&] { Ok += AVInit(false) ? 1 : 0; });
  for (auto& X : T) X.join();
  EXPECT_EQ(Ok, 8);
  EXPECT_TRUE(AVInitialized());
  EXPECT_TRUE(AVDone());
  EXPECT_FALSE(AVInitialized());
}

TEST_F(AVEngineTest, FailedStartWaitsBeforeTryingAgain) {
  Engines(false, true, false, false);
  const std::string Lib = Env.Root + "symcsapi/symcsapi.so";
  const std::string Aside = Env.Root + "symcsapi/aside.so";
  // A library an earlier test of this process loaded stays resident, and
  // a load by its path is then served without the file (ctest runs each
  // test in a process of its own).
  if (void* H = dlopen(Lib.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(H);
    GTEST_SKIP() << "the scan library is resident in this process already";
  }
  std::filesystem::rename(Lib, Aside);
  EXPECT_FALSE(AVInit(false));
  std::filesystem::rename(Aside, Lib);
  EXPECT_FALSE(AVInit(false));  // within the retry delay: not tried again
  Kaspersky_ResetTimers();
  EXPECT_TRUE(AVInit(false));
}

TEST_F(AVEngineTest, VirusDatabaseDateAndGroupwareAttachmentsReachTheEngines) {
  Engines(false, false, false, true);
  auto R = SMTPUnit::NewSMTPConnection();
  const std::string Line = SystemVariableUnit::HandleResponseString(*R, "db %%virusdbdate%%.", false, false);
  EXPECT_TRUE(std::regex_match(Line, std::regex(R"(db \d{4}-\d{2}-\d{2}\.)"))) << Line;

  using StructureUnit::MailServer;
  MailServer.VirusPlugIn = 1;
  MailServer.AVGWEnabled = 1;
  GWHelperUnit::TGWSessionObject O;
  O.AV = true;
  std::string Data = Eicar;
  EXPECT_FALSE(GWAttachments::CheckAttachmentAntivirus(&O, Data, false));
  EXPECT_EQ(O.LastError, 9);
  Data = "a harmless attachment";
  O.LastError = 0;
  EXPECT_TRUE(GWAttachments::CheckAttachmentAntivirus(&O, Data, false));
  EXPECT_EQ(O.LastError, 0);
  MailServer.VirusPlugIn = 0;
  MailServer.AVGWEnabled = 0;
}

}  // namespace
}  // namespace filters_test
