// Service names by kind, the running check through the service manager and
// the start types kept in line with the configuration.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/ServiceManager.h"

namespace fs = std::filesystem;
using namespace ServicesFuncUnit;

namespace {

// Each row is checked through the long name, the short name and the short name with the kind's own
// service. Kinds hosted by another service differ only in the last: stIMAP gives "ZandrelPOP3",
// "POP3" and then "IMAP". A long name does not imply a short one, as stTunnels shows, and a value
// outside the table, such as 200, gives empty strings instead of failing.
TEST(ServiceNamesTest, NamesByKind) {
  const struct {
    TServiceType Kind;
    const char* Long;
    const char* Short;
    const char* Own;  // short name with FService
  } Cases[] = {
      {stSMTP, "ZandrelSMTP", "SMTP", "SMTP"},
      {stPOP3, "ZandrelPOP3", "POP3", "POP3"},
      {stIMAP, "ZandrelPOP3", "POP3", "IMAP"},
      {stControl, "ZandrelControl", "Control", "Control"},
      {stSocks, "ZandrelControl", "Control", "SOCKS"},
      {stLDAP, "ZandrelControl", "Control", "LDAP"},
      {stFTP, "ZandrelControl", "Control", "FTP"},
      {stVosper, "ZandrelControl", "Control", "Vosper"},
      {stTunnels, "ZandrelControl", "", ""},
      {stIM, "ZandrelIM", "IM", "IM"},
      {stSIP, "ZandrelIM", "IM", "SIP"},
      {stSIPCall, "ZandrelIM", "IM", "SIPCall"},
      {stCalendar, "ZandrelCalendar", "GW", "GW"},
      {stMeeting, "ZandrelCalendar", "IM", "IM"},
      {stAntiSpam, "", "SMTP", "SMTP"},
      {stZandrelD, "ZandrelZandrelD", "ZandrelD", "ZandrelD"},
      {stDummy, "", "", ""},
      {stAll, "", "", ""},
      {stVoicemail, "", "", ""},
      {static_cast<TServiceType>(200), "", "", ""},
  };
  // The kind is streamed as a number, so a failure names its row.
  for (const auto& C : Cases) {
    EXPECT_EQ(GetServiceName(C.Kind), C.Long) << int(C.Kind);
    EXPECT_EQ(GetServiceName(C.Kind, true, false), C.Short) << int(C.Kind);
    EXPECT_EQ(GetServiceName(C.Kind, true, true), C.Own) << int(C.Kind);
  }
  EXPECT_EQ(GetServiceName(stNone), "");
  EXPECT_EQ(GetServiceName(stNone, true), "test_core");
}

// Steps through the two settings that decide the name: 0/0 gives no host, 1/0 gives "kavehost",
// and 1/1 gives none again because the scanner then runs in-process. The short name does not need
// the host and is "SMTP" even in that last state.
TEST(ServiceNamesTest, AntivirusHostOnlyOutOfProcess) {
  auto& M = StructureUnit::MailServer;
  // MailServer is shared by the whole test program. make_pair copies the two values here, and the
  // std::tie assignment at the end writes them back.
  const auto Saved = std::make_pair(M.KasperskyAV, M.KasperskyInprocMode);
  M.KasperskyAV = 0;
  M.KasperskyInprocMode = 0;
  EXPECT_EQ(GetServiceName(stAntivirus), "");
  M.KasperskyAV = 1;
  EXPECT_EQ(GetServiceName(stAntivirus), "kavehost");
  M.KasperskyInprocMode = 1;
  EXPECT_EQ(GetServiceName(stAntivirus), "");
  EXPECT_EQ(GetServiceName(stAntivirus, true), "SMTP");
  std::tie(M.KasperskyAV, M.KasperskyInprocMode) = Saved;
}

// Both calls must fail quietly for a kind that has a service name and for stDummy, whose name is
// empty.
TEST(ServiceNamesTest, NoWindowsToTalkTo) {
  EXPECT_EQ(GetServiceHandle(stSMTP), 0u);
  EXPECT_EQ(SendServiceMessage(stSMTP, 1280, 16, 0), 0);
  EXPECT_EQ(SendServiceMessage(stDummy, 1280, 16, 0), 0);
  EXPECT_FALSE(PostServiceMessage(stControl, 1290, 0, 0));
}

// Gives each test a service database in a fresh folder, so that real services are never touched.
// The startup setting in the global MailServer is saved and put back around each test.
class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char Template[] = "/tmp/svcfunc-test-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    // The slash matters because file names are appended to FFolder directly.
    FFolder = std::string(Template) + "/";
    rtl::SetServiceDatabasePath(FFolder);
    FManager = rtl::OpenSCManager(rtl::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(FManager, nullptr);
    FSaved = StructureUnit::MailServer.SS_SMTP;
  }
  void TearDown() override {
    StructureUnit::MailServer.SS_SMTP = FSaved;
    // Run after the setting is restored and while the test database is still selected, so the
    // unit's record of the last applied start types matches the restored setting for the next
    // test.
    UpdateServiceStartup();
    rtl::CloseServiceHandle(FManager);
    rtl::SetServiceDatabasePath("");
    // With an error code, remove_all reports a failure here instead of throwing out of TearDown.
    std::error_code EC;
    fs::remove_all(FFolder, EC);
  }
  // The name also serves as the display name. The caller owns the returned handle and must close
  // it.
  rtl::SC_HANDLE Install(std::string_view Name) {
    return rtl::CreateService(FManager, Name, Name, rtl::SERVICE_ALL_ACCESS, rtl::SERVICE_WIN32_OWN_PROCESS,
                              rtl::SERVICE_AUTO_START, 1, "/bin/true", "", nullptr, u"", "", "");
  }
  uint32_t StartType(rtl::SC_HANDLE S) {
    rtl::TServiceConfig C;
    EXPECT_TRUE(rtl::QueryServiceConfig(S, C));
    return C.StartType;
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next query reads it.
  void Put(const std::string& File, const std::string& Text) { std::ofstream(FFolder + File) << Text; }

  std::string FFolder;
  rtl::SC_HANDLE FManager = nullptr;
  StructureUnit::TServiceStartup FSaved{};
};

// A stop-pending service whose process still lives counts as running only
// with the extended check.
TEST_F(ServiceControlTest, RunningCheckAsksTheManager) {
  EXPECT_FALSE(IsNTService("ZandrelIM"));
  EXPECT_FALSE(IsServiceRunning(stIM, rtl::SERVICE_RUNNING));
  rtl::SC_HANDLE S = Install("ZandrelIM");
  ASSERT_NE(S, nullptr);
  EXPECT_TRUE(IsNTService("ZandrelIM"));
  // stSIP maps to "ZandrelIM", so this asks about the service just installed. With no status
  // written yet, it counts as stopped.
  EXPECT_FALSE(IsServiceRunning(stSIP, rtl::SERVICE_RUNNING));
  EXPECT_TRUE(IsServiceRunning(stSIP, rtl::SERVICE_STOPPED));

  // The test's own process id stands for a live service process. The state numbers in the status
  // lines below are the manager's: 4 is running, 3 is stop pending.
  Put("zandrelim.pid", std::to_string(getpid()) + "\n");
  Put("zandrelim.status", "state=4 checkpoint=0 accepted=7 win32=0 specific=0 waithint=5000 type=16\n");
  EXPECT_TRUE(IsServiceRunning(stIM, rtl::SERVICE_RUNNING));
  // A name passed in replaces the one derived from the kind; stDummy alone would give none.
  EXPECT_TRUE(IsServiceRunning(stDummy, rtl::SERVICE_RUNNING, "ZandrelIM"));
  Put("zandrelim.status", "state=3 checkpoint=2 accepted=7 win32=0 specific=0 waithint=5000 type=16\n");
  EXPECT_FALSE(IsServiceRunning(stIM, rtl::SERVICE_RUNNING));
  EXPECT_TRUE(IsServiceRunning(stIM, rtl::SERVICE_RUNNING, "", true));
  EXPECT_TRUE(IsServiceRunning(stIM, rtl::SERVICE_STOP_PENDING));
  // Its process gone without a last report: stopped.
  Put("zandrelim.pid", "999999999\n");
  // The status file still says state=3, but the id is above the largest one Linux hands out
  // (4194304). The missing process outweighs the recorded state, even for the extended check.
  EXPECT_FALSE(IsServiceRunning(stIM, rtl::SERVICE_RUNNING, "", true));
  EXPECT_TRUE(IsServiceRunning(stIM, rtl::SERVICE_STOPPED));
  rtl::CloseServiceHandle(S);
}

TEST_F(ServiceControlTest, StartTypesFollowTheConfiguration) {
  rtl::SC_HANDLE S = Install("ZandrelSMTP");
  ASSERT_NE(S, nullptr);
  auto& M = StructureUnit::MailServer;
  M.SS_SMTP = StructureUnit::ssAutomatic;
  UpdateServiceStartup();
  ASSERT_TRUE(rtl::ChangeServiceConfig(S, rtl::SERVICE_NO_CHANGE, rtl::SERVICE_DEMAND_START, rtl::SERVICE_NO_CHANGE,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  // The start type was changed behind the unit's back, but the setting still equals the last
  // applied one. The check compares settings, not the manager's records, so the manual start type
  // stays.
  CheckServiceStartup();  // nothing differs from what was brought in line last
  EXPECT_EQ(StartType(S), rtl::SERVICE_DEMAND_START);

  // The last row holds a mode outside the named ones, which ends up as automatic start.
  const struct {
    uint8_t Mode;
    uint32_t StartType;
  } Cases[] = {{StructureUnit::ssDisabled, rtl::SERVICE_DISABLED},
               {StructureUnit::ssManual, rtl::SERVICE_DEMAND_START},
               {StructureUnit::ssAutomatic, rtl::SERVICE_AUTO_START},
               {7, rtl::SERVICE_AUTO_START}};
  uint8_t Last = StructureUnit::ssAutomatic;
  for (const auto& C : Cases) {
    // Writes a start type directly before each row, so a row that expects a different one can pass
    // only if CheckServiceStartup wrote it. The subtraction gives the value one below
    // SERVICE_DEMAND_START when the previous mode was 3.
    ASSERT_TRUE(rtl::ChangeServiceConfig(S, rtl::SERVICE_NO_CHANGE, rtl::SERVICE_DEMAND_START - (Last == 3),
                                         rtl::SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr));
    M.SS_SMTP = static_cast<StructureUnit::TServiceStartup>(C.Mode);
    CheckServiceStartup();
    EXPECT_EQ(StartType(S), C.StartType) << int(C.Mode);
    // The unit's own copy must follow the setting, or the next check would compare against an
    // outdated value.
    EXPECT_EQ(SS_SMTP, M.SS_SMTP);
    Last = C.Mode;
  }
  rtl::TServiceConfig C;
  ASSERT_TRUE(rtl::QueryServiceConfig(S, C));
  EXPECT_EQ(C.ServiceType, rtl::SERVICE_WIN32_OWN_PROCESS);  // nothing else changed
  EXPECT_EQ(C.BinaryPathName, "/bin/true");
  // A service the manager does not know is left alone.
  ChangeService(stPOP3, StructureUnit::ssDisabled);
  // Changing an unknown service must not create it either.
  EXPECT_FALSE(IsNTService("ZandrelPOP3"));
  rtl::CloseServiceHandle(S);
}

}  // namespace
