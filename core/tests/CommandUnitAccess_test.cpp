/*
 * Checks CommandUnit's access decisions, and a few neighbouring units, against a throwaway server
 * root. The AccessTest fixture zeroes the global MailServer record and points the configuration
 * path into a temporary directory. A test then sets the fields or writes the .dat files it needs
 * and calls the function, often once per row of a table of cases. Because settings, domain list
 * and paths are process-wide, TearDown has to put them back before the next test. The
 * login-recording test also starts this program again as two child processes, which write to the
 * parent's directory.
 */
#include "core/CommandUnit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/DomainUnit.h"
#include "core/PipeTransportUnit.h"
#include "core/PipeUnit.h"
#include "core/ServiceBinding.h"
#include "core/SessionUnit.h"
#include "core/SocketsUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CorePending.h"
#include "core/DNSQueryUnit.h"
#include "db/DBUnit.h"
#include "platform/rtl/DateUtils.h"
#include "testsupport/SelfChildProcesses.h"

namespace {

namespace fs = std::filesystem;
using CommandUnit::TDateTime;
using StructureUnit::MailServer;
using StructureUnit::TItemSchedule;
using StructureUnit::TMailServer;
using StructureUnit::TSchedule;
namespace SF = ServicesFuncUnit;

// A file that cannot be opened gives an empty string, the same as an empty file, so callers
// compare exact contents or sizes.
std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}
// Makes the parent folders first, so a path such as primary.com/domain.cfg needs no preparation.
// Opening truncates, so an earlier file is replaced whole, and the stream is closed on return,
// before the code under test reads the file.
void WriteAll(const std::string& Path, const std::string& Bytes) {
  fs::create_directories(fs::path(Path).parent_path());
  std::ofstream Out(Path, std::ios::binary);
  Out << Bytes;
}

/// A server root with its configuration folder in a temporary directory;
/// the global record and the domain list are restored afterwards.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record is copied before it is zeroed; TearDown writes this copy back.
    Saved = std::make_unique<TMailServer>(MailServer);
    // With all bytes zero, switches are off and lists are empty, so a test turns on only what it
    // is about. The cast to void* tells the compiler that the raw overwrite is intended.
    std::memset(static_cast<void*>(&MailServer), 0, sizeof(TMailServer));
    char Tmpl[] = "/tmp/commandunitaccess_XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so Tmpl has to be a writable array and not
    // a pointer to a literal.
    Root = mkdtemp(Tmpl);
    // Paths are built by plain concatenation, as in Root + "config/", and rely on this closing
    // slash.
    Root += "/";
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root + "config/";
    fs::create_directories(CommandUnit::ConfigPath);
    MailServer.MailPath.Assign("mail\\");
    // Minutes for which a recorded login permits relaying. The POP before SMTP test places records
    // 44 and 46 minutes old on either side of this limit.
    MailServer.Config.Delivery.POPBeforeSMTPValue = 45;
    MailServer.Config.EventLog.DBSetting = StructureUnit::dbStandard;
    CommandUnit::ProcessCriticalSections(true);
    DomainUnit::InitDomainUnit();
    // Host names are answered from the hosts file only: no server is asked.
    auto* P = new DNSQueryUnit::TDNSQueryProperties();
    P->ServerCount = 0;
    P->CacheObject = new DNSQueryUnit::TDNSQueryCacheObject();
    P->UseCache = true;
    DNSQueryUnit::GlobalDNSProperties = P;
  }
  // The domain tables are loaded again after the list is dropped, so they do not keep this test's
  // domains. The directory is removed last, when the global paths no longer point into it.
  void TearDown() override {
    DNSQueryUnit::DoneDNSQueryUnit();
    DomainUnit::DoneDomainUnit();
    DomainUnit::DomainList.reset();
    DomainUnit::LoadDomainTables();
    std::memcpy(static_cast<void*>(&MailServer), Saved.get(), sizeof(TMailServer));
    CommandUnit::ConfigPath.clear();
    CommandUnit::InstallPath.clear();
    fs::remove_all(Root);
  }
  std::string Cfg(const std::string& Name) const { return CommandUnit::ConfigPath + Name; }
  // Replaces the whole list; names do not add up over calls. The first name serves as the primary
  // domain, which the recipient tests depend on. The tables are loaded after the list is filled,
  // since they are built from it.
  void SetDomains(std::initializer_list<const char*> Names) {
    DomainUnit::DomainList = std::make_unique<DomainUnit::TDomainList>();
    for (const char* N : Names) DomainUnit::DomainList->push_back(DomainUnit::MakeDomainEntry(N));
    DomainUnit::LoadDomainTables();
  }

  std::unique_ptr<TMailServer> Saved;
  std::string Root;
};

// Thursday 17 December 2026 at h:m:s.
TDateTime At(int H, int M, int S = 0) { return rtl::EncodeDate(2026, 12, 17) + rtl::EncodeTime(H, M, S, 0); }

// An interval item active on all seven week days. From and To are fractions of a day, as
// EncodeTime gives them. A From later than To makes a window across midnight, such as 22:00 to
// 06:00.
TItemSchedule EveryItem(int Seconds, double From, double To) {
  TItemSchedule I{};
  for (auto& D : I.WeekDays) D = 1;
  I.ScheduleType = StructureUnit::stEvery;
  I.Every = Seconds;
  I.Between[0] = From;
  I.Between[1] = To;
  return I;
}

// ---- Schedules ----------------------------------------------------------------------

TEST_F(AccessTest, ScheduleItemsAreDueAsTheirKindSays) {
  // The interval is 3600 seconds. At 23:30 a last run at 22:29 is 61 minutes old, so the item is
  // due; one at 23:00 is 30 minutes old, so it is not.
  const TItemSchedule Night = EveryItem(3600, rtl::EncodeTime(22, 0, 0, 0), rtl::EncodeTime(6, 0, 0, 0));
  TItemSchedule Once{};
  for (auto& D : Once.WeekDays) D = 1;
  Once.ScheduleType = StructureUnit::stOnce;
  Once.OnceAt = rtl::EncodeTime(8, 15, 0, 0);
  TItemSchedule NotThursday = Night;
  // Index 4 is Thursday, the day At() gives, so the week days count from Sunday at 0.
  NotThursday.WeekDays[4] = 0;
  TItemSchedule WholeDay = EveryItem(60, 0, 0);
  // The flag overrides the window: Between is 0 to 0 here, yet the item is due at 12:00 once its
  // 60 seconds have passed.
  WholeDay.WholeDay = 1;
  TItemSchedule Monthly17 = Once, Monthly18 = Once;
  Monthly17.ScheduleType = Monthly18.ScheduleType = StructureUnit::stMonthlyOnce;
  // Monthly items use the WeekDays bytes as a bit mask of month days. The ones copied from Once
  // must be cleared, because a 1 in a byte would itself mark a day, for example day 16 in byte 2.
  std::memset(Monthly17.WeekDays, 0, 7);
  std::memset(Monthly18.WeekDays, 0, 7);
  // Day 17 lies in byte 17 / 8 = 2 at bit 17 % 8 = 1, which is 0x02. Day 18 is the next bit, 0x04.
  Monthly17.WeekDays[2] = 0x02;  // bit 17
  Monthly18.WeekDays[2] = 0x04;  // bit 18
  TItemSchedule Disabled = WholeDay;
  Disabled.ScheduleType = StructureUnit::stDisabled;

  // Item is a reference to one of the locals above, which outlive the table. A LastRun of 0 means
  // that the item has not run yet.
  struct Case {
    const char* Name;
    const TItemSchedule& Item;
    TDateTime Now, LastRun;
    bool Due;
  } Cases[] = {
      {"night window, an hour after the last run, before midnight", Night, At(23, 30), At(22, 29), true},
      {"night window, after midnight", Night, At(5, 0), At(3, 59), true},
      {"night window, less than an hour", Night, At(23, 30), At(23, 0), false},
      {"outside the night window", Night, At(12, 0), At(1, 0) - 1, false},
      {"window end itself is inside", Night, At(6, 0), At(4, 0), true},
      {"week day not set", NotThursday, At(23, 30), At(20, 0), false},
      {"whole day, interval passed", WholeDay, At(12, 0), At(11, 59), true},
      {"once, during its minute", Once, At(8, 15, 20), 0, true},
      {"once, run already in this minute", Once, At(8, 15, 40), At(8, 15, 20), false},
      {"once, yesterday's run does not count", Once, At(8, 15, 40), At(8, 15, 20) - 1, true},
      {"once, the next minute", Once, At(8, 16), 0, false},
      {"monthly once on the 17th", Monthly17, At(8, 15), 0, true},
      {"monthly once, day not in the mask", Monthly18, At(8, 15), 0, false},
      {"disabled", Disabled, At(12, 0), 0, false},
  };
  for (const Case& C : Cases) {
    // CheckScheduleItem takes the last run by reference and may change it, as the interval check
    // below shows, so it gets a copy of the table's value.
    TDateTime Last = C.LastRun;
    EXPECT_EQ(CommandUnit::CheckScheduleItem(Last, C.Item, C.Now), C.Due) << C.Name;
  }

  // A first check of an interval item only starts the interval.
  TDateTime Last = 0;
  EXPECT_FALSE(CommandUnit::CheckScheduleItem(Last, Night, At(23, 30)));
  EXPECT_EQ(Last, At(23, 30));
  // 1.0 / 24 of a day is the full hour. The check falls at 00:30 on the next day, still inside the
  // window that crosses midnight.
  EXPECT_TRUE(CommandUnit::CheckScheduleItem(Last, Night, At(23, 30) + 1.0 / 24));

  // A schedule is due when one of its first Count items is.
  TSchedule S{};
  S.Item[0] = Disabled;
  S.Item[1] = Once;
  // Cleared because the interval check above left a time in it.
  Last = 0;
  EXPECT_FALSE(CommandUnit::CheckSchedule(Last, S, At(8, 15)));  // Count 0
  S.Count = 1;
  EXPECT_FALSE(CommandUnit::CheckSchedule(Last, S, At(8, 15)));
  S.Count = 2;
  // The next check, at the same minute, is expected to be due again. So a due answer does not move
  // Last for this item; a Last within 8:15 would make it false, as in the table above.
  EXPECT_TRUE(CommandUnit::CheckSchedule(Last, S, At(8, 15)));
  S.Count = 200;  // no more than seven items exist
  EXPECT_TRUE(CommandUnit::CheckSchedule(Last, S, At(8, 15)));
}

// ---- Firewall and relay list ---------------------------------------------------------

TEST_F(AccessTest, FirewallListsAllowAndDeny) {
  struct Case {
    SF::TServiceType Service;
    bool Grant;
    const char* List;
    const char* IP;
    bool Allowed;
  } Cases[] = {
      {SF::stSMTP, false, "", "10.0.0.5", true},               // empty deny list: everybody
      {SF::stSMTP, true, "", "10.0.0.5", false},               // empty allow list: nobody
      {SF::stPOP3, true, "10.0.0.*", "10.0.0.5", true},
      {SF::stPOP3, true, "10.0.0.*", "10.0.1.5", false},
      {SF::stControl, false, "192.168.1.0/24", "192.168.1.77", false},
      {SF::stControl, false, "192.168.1.0/24", "192.168.2.77", true},
      {SF::stIM, true, "1.1.1.1;10.0-9.*.*", "10.5.0.0", true},
      {SF::stCalendar, true, "1.1.1.1; 2.2.2.2", "2.2.2.2", true},
      {SF::stIMAP, true, "10.0.0.1;;10.0.0.2", "10.0.0.2", false},  // an empty item ends the list
      {SF::stFTP, false, "localhost", "127.0.0.1", false},         // a host name is resolved
      // A host name that does not resolve: a deny list fails closed, an
      // allow list admits nobody by it.
      {SF::stSMTP, false, "unresolvable.invalid", "10.0.0.5", false},
      {SF::stSMTP, false, "10.9.9.9;unresolvable.invalid", "10.0.0.5", false},
      {SF::stPOP3, true, "unresolvable.invalid", "10.0.0.5", false},
      {SF::stPOP3, true, "unresolvable.invalid;10.0.0.5", "10.0.0.5", true},
      {SF::stSIP, true, "[group]", "10.0.0.1", false},             // no group file: no member
  };
  for (const Case& C : Cases) {
    // Every service's list is emptied for each case, so a list left by an earlier row cannot
    // influence the answer.
    std::memset(static_cast<void*>(&MailServer.Config.Firewall), 0, sizeof MailServer.Config.Firewall);
    std::memset(static_cast<void*>(&MailServer.FirewallIM), 0, sizeof MailServer.FirewallIM);
    std::memset(static_cast<void*>(&MailServer.FirewallGW), 0, sizeof MailServer.FirewallGW);
    MailServer.IMAPGrant = MailServer.FTPGrant = MailServer.SIPGrant = 0;
    MailServer.IMAPList.Assign("");
    MailServer.FTPList.Assign("");
    MailServer.SIPList.Assign("");
    auto Set = [&](StructureUnit::TFirewallList& F) {
      F.Grant = C.Grant;
      F.List.Assign(C.List);
    };
    // IMAP, FTP and SIP keep their switch and list as separate fields of MailServer instead of in
    // a TFirewallList, so Set cannot fill them.
    switch (C.Service) {
      case SF::stSMTP: Set(MailServer.Config.Firewall.SMTP); break;
      case SF::stPOP3: Set(MailServer.Config.Firewall.POP3); break;
      case SF::stControl: Set(MailServer.Config.Firewall.Control); break;
      case SF::stIM: Set(MailServer.FirewallIM); break;
      case SF::stCalendar: Set(MailServer.FirewallGW); break;
      case SF::stIMAP: MailServer.IMAPGrant = C.Grant; MailServer.IMAPList.Assign(C.List); break;
      case SF::stFTP: MailServer.FTPGrant = C.Grant; MailServer.FTPList.Assign(C.List); break;
      case SF::stSIP: MailServer.SIPGrant = C.Grant; MailServer.SIPList.Assign(C.List); break;
      default: break;
    }
    EXPECT_EQ(CommandUnit::CheckFirewall(C.IP, C.Service, ""), C.Allowed)
        << "service " << int(C.Service) << " grant " << C.Grant << " list '" << C.List << "' ip " << C.IP;
  }
  // Without a service the caller's list is an allow list; services without
  // a list of their own allow everybody.
  EXPECT_TRUE(CommandUnit::CheckFirewall("10.0.0.1", SF::stNone, "10.0.0.0/8"));
  EXPECT_FALSE(CommandUnit::CheckFirewall("11.0.0.1", SF::stNone, "10.0.0.0/8"));
  EXPECT_FALSE(CommandUnit::CheckFirewall("11.0.0.1", SF::stNone, ""));
  EXPECT_TRUE(CommandUnit::CheckFirewall("11.0.0.1", SF::stSMS, "11.0.0.1"));
}

TEST_F(AccessTest, RelayListFromTheCallerAndFromRelayDat) {
  EXPECT_FALSE(CommandUnit::FindIP("10.1.2.3", "", true));  // no relay.dat
  WriteAll(Cfg("relay.dat"),
           "# trusted networks\r\n10.1.*.*\r\n\r\n192.168.5.5 # office\r\n/* 172.16.0.1 */\r\n9.9.9.1;9.9.9.2\n");
  struct Case {
    const char* IP;
    const char* List;
    bool Relay, WithFile;
  } Cases[] = {
      {"10.1.2.3", "", false, true},       {"192.168.5.5", "", false, true},
      {"9.9.9.2", "", false, true},        {"172.16.0.1", "", false, false},
      {"10.2.0.1", "10.2.0.1", true, true}, {"10.3.0.1", "10.2.0.1", false, false},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(CommandUnit::FindIP(C.IP, C.List, false), C.Relay) << C.IP;
    EXPECT_EQ(CommandUnit::FindIP(C.IP, C.List, true), C.WithFile) << C.IP << " with relay.dat";
  }
}

TEST_F(AccessTest, LocalDomainItemsMatchThroughTheDomainShield) {
  SetDomains({"example.com"});
  WriteAll(Cfg("domainshield.dat"), "example.com=10.4.4.*\r\n");
  EXPECT_FALSE(CommandUnit::FindIP("10.4.4.4", "joe@example.com", false));  // shield switched off
  MailServer.DomainIPShield = 1;
  EXPECT_TRUE(CommandUnit::FindIP("10.4.4.4", "joe@example.com", false));
  EXPECT_TRUE(CommandUnit::FindIP("10.4.4.5", "example.com", false));
  EXPECT_FALSE(CommandUnit::FindIP("10.5.5.5", "example.com", false));
}

// ---- Domain shield and login restriction ------------------------------------------------

TEST_F(AccessTest, DomainShieldListsTheAddressesOfADomain) {
  // A domain without a line, or a missing file, means no address is accepted. CheckIPRestriction
  // below answers the other way round when it finds no rule.
  EXPECT_FALSE(CommandUnit::CheckDomainShield("example.com", "10.0.0.1"));  // no file
  WriteAll(Cfg("domainshield.dat"),
           "Example.COM=10.0.0.1;;10.9.*.*\r\nother.org=1.2.3.4\r\nexample.com=5.5.5.5\r\n");
  struct Case {
    const char* Domain;
    const char* IP;
    bool Allowed;
  } Cases[] = {
      {"example.com", "10.0.0.1", true},  {"EXAMPLE.com", "10.9.3.3", true},  // empty items are skipped
      {"example.com", "1.2.3.4", false},  {"example.com", "5.5.5.5", false},  // the first line decides
      {"other.org", "1.2.3.4", true},     {"third.net", "1.2.3.4", false},
  };
  for (const Case& C : Cases) EXPECT_EQ(CommandUnit::CheckDomainShield(C.Domain, C.IP), C.Allowed) << C.Domain << " " << C.IP;
}

TEST_F(AccessTest, IPRestrictionByUserPattern) {
  EXPECT_TRUE(CommandUnit::CheckIPRestriction("10.0.0.1", "admin@example.com"));  // no file
  WriteAll(Cfg("iplogin.dat"), "ADMIN*=10.0.0.0/8\r\n*@example.com=192.168.1.*;172.16.0.1\r\nadmin@x.org=1.1.1.1\r\n");
  struct Case {
    const char* IP;
    const char* User;
    bool Allowed;
  } Cases[] = {
      {"10.2.3.4", "Admin@x.org", true},        // the first matching line decides
      {"1.1.1.1", "admin@x.org", false},
      {"192.168.1.9", "joe@example.com", true}, {"172.16.0.1", "joe@Example.com", true},
      {"172.16.0.2", "joe@example.com", false}, {"8.8.8.8", "joe@other.net", true},  // no line: allowed
      {"127.0.0.1", "joe@example.com", true},   {"", "joe@example.com", true},
  };
  for (const Case& C : Cases) EXPECT_EQ(CommandUnit::CheckIPRestriction(C.IP, C.User), C.Allowed) << C.IP << " " << C.User;

  // Rules that exist but cannot be read let nobody in.
  fs::remove(Cfg("iplogin.dat"));
  // A directory under the file's name exists but cannot be read as a file. Unlike removed
  // permissions, this also works when the tests run as root.
  fs::create_directory(Cfg("iplogin.dat"));
  EXPECT_FALSE(CommandUnit::CheckIPRestriction("8.8.8.8", "joe@other.net"));
  // The loopback address still gets in when the rules are unreadable, so a local login remains
  // possible.
  EXPECT_TRUE(CommandUnit::CheckIPRestriction("127.0.0.1", "joe@other.net"));
}

// ---- POP before SMTP -------------------------------------------------------------------

std::string Record(const std::string& IP, TDateTime Time) {
  // Builds the bytes of one slot of popsmtp.dat, which the size checks below take as 64 bytes.
  // Zeroing first gives the unused bytes a fixed value. Time counts days, so one minute is 1.0 /
  // 1440.
  CommandUnit::TPOPSMTPRecord R;
  std::memset(&R, 0, sizeof R);
  R.IP.Assign(IP);
  R.Time = Time;
  return std::string(reinterpret_cast<const char*>(&R), sizeof R);
}

// Two processes recording logins at the same time: no record is lost.
constexpr const char* kPOPChildVariable = "ZANDREL_TEST_POPSMTP_ROOT";
constexpr int kPOPChildLogins = 600;

/// Run as a child of the test below (skipped otherwise): records
/// kPOPChildLogins addresses of its own once the parent says go.
TEST_F(AccessTest, ChildProcessRecordsLogins) {
  const char* ParentRoot = std::getenv(kPOPChildVariable);
  if (!ParentRoot) GTEST_SKIP() << "run by TwoProcessesLoseNoLogin";
  // SetUp gave this process a root of its own. Switching both paths to the parent's root makes the
  // two children write to the same popsmtp.dat, while TearDown still removes only the child's own
  // directory.
  CommandUnit::InstallPath = ParentRoot;
  CommandUnit::ConfigPath = std::string(ParentRoot) + "config/";
  testsupport::ChildReadyWaitForGo(ParentRoot);
  // The parent knows each child's process id and rebuilds the same prefix from it to look the
  // addresses up. Process 1234 gives 1234 % 250 = 234 and so "10.234.".
  const std::string Prefix = "10." + std::to_string(::getpid() % 250) + ".";
  // Dividing by 250 keeps both last parts below 256 and each address distinct: I = 599 gives 599 /
  // 250 = 2 and 599 % 250 = 99, so it ends in 2.99.
  for (int I = 0; I < kPOPChildLogins; ++I)
    EXPECT_TRUE(CommandUnit::ProcessPOPBeforeSMTP(Prefix + std::to_string(I / 250) + "." + std::to_string(I % 250),
                                                  true));
}

TEST_F(AccessTest, TwoProcessesLoseNoLogin) {
  // The suite name is read at run time, so the child's filter stays right if the fixture is
  // renamed. Setting the variable is what stops the child test from skipping itself.
  const std::string Suite = ::testing::UnitTest::GetInstance()->current_test_suite()->name();
  const std::vector<pid_t> Children =
      testsupport::StartSelfChildren(2, Suite + ".ChildProcessRecordsLogins", {{kPOPChildVariable, Root}});
  ASSERT_EQ(Children.size(), 2u);
  testsupport::GoWhenChildrenReady(Root, 2);
  EXPECT_TRUE(testsupport::WaitSelfChildren(Children));
  for (pid_t Pid : Children) {
    const std::string Prefix = "10." + std::to_string(Pid % 250) + ".";
    int Missing = 0;
    for (int I = 0; I < kPOPChildLogins; ++I)
      if (!CommandUnit::ProcessPOPBeforeSMTP(Prefix + std::to_string(I / 250) + "." + std::to_string(I % 250), false))
        ++Missing;
    EXPECT_EQ(Missing, 0) << Prefix;
  }
  // One slot for each login: 2 * 600 * 64 = 76800 bytes. A smaller file would mean overwritten
  // slots, a larger one addresses stored twice.
  EXPECT_EQ(ReadAll(Cfg("popsmtp.dat")).size(), 2u * kPOPChildLogins * 64u);
}

TEST_F(AccessTest, POPBeforeSMTPRecordsExpireAndSlotsAreReused) {
  const std::string File = Cfg("popsmtp.dat");
  EXPECT_FALSE(CommandUnit::ProcessPOPBeforeSMTP("10.0.0.1", false));  // no file
  const TDateTime Now = rtl::Now();
  WriteAll(File, Record("10.0.0.1", Now - 44.0 / 1440) + Record("10.0.0.2", Now - 46.0 / 1440) +
                     Record("10.0.0.3", Now - 1.0 / 1440));
  struct Case {
    const char* IP;
    bool Relay;
  } Cases[] = {{"10.0.0.1", true}, {"10.0.0.2", false}, {"10.0.0.3", true}, {"10.0.0.4", false}};
  for (const Case& C : Cases) EXPECT_EQ(CommandUnit::ProcessPOPBeforeSMTP(C.IP, false), C.Relay) << C.IP;

  // A login takes the first expired slot; a known address keeps its own.
  ASSERT_TRUE(CommandUnit::ProcessPOPBeforeSMTP("10.0.0.4", true));
  std::string Bytes = ReadAll(File);
  // Still three slots: the new address went into the second one, whose record of 46 minutes had
  // expired.
  ASSERT_EQ(Bytes.size(), 3u * 64u);
  // Slot 1 starts at byte 64 with a length byte, 8, followed by the 8 characters of the address.
  // The literal is split because "\x0810" would be read as one longer hex escape.
  EXPECT_EQ(Bytes.substr(64, 9), "\x08" "10.0.0.4");
  EXPECT_TRUE(CommandUnit::ProcessPOPBeforeSMTP("10.0.0.4", false));
  ASSERT_TRUE(CommandUnit::ProcessPOPBeforeSMTP("10.0.0.3", true));
  ASSERT_TRUE(CommandUnit::ProcessPOPBeforeSMTP("10.0.0.5", true));
  Bytes = ReadAll(File);
  ASSERT_EQ(Bytes.size(), 4u * 64u);
  EXPECT_EQ(Bytes.substr(192, 9), "\x08" "10.0.0.5");

  // A new file is made on the first login.
  fs::remove(File);
  ASSERT_TRUE(CommandUnit::ProcessPOPBeforeSMTP("10.0.0.9", true));
  EXPECT_EQ(ReadAll(File).size(), 64u);
  EXPECT_TRUE(CommandUnit::ProcessPOPBeforeSMTP("10.0.0.9", false));

  // A file that cannot be opened for writing is reported, not replaced.
  fs::remove(File);
  // A directory in the file's place makes opening for writing fail, even for root.
  fs::create_directory(File);
  EXPECT_FALSE(CommandUnit::ProcessPOPBeforeSMTP("10.0.0.9", true));
  EXPECT_FALSE(CommandUnit::ProcessPOPBeforeSMTP("10.0.0.9", false));
  EXPECT_TRUE(fs::is_directory(File));
}

// ---- Recipients -----------------------------------------------------------------------

TEST_F(AccessTest, CheckRecipientAnswersWithTheReplyText) {
  const std::string Syntax = "501 5.5.4 Syntax error in parameters scanning";
  // From tells a sender from a recipient. The empty path "<>" is accepted as a sender, and a
  // sender in brackets needs a domain, while a bare "postmaster" passes as a recipient.
  struct Case {
    const char* Value;
    bool From;
    bool Ok;
    std::string Reply;
  } Cases[] = {
      {"", false, false, Syntax},
      {"<<joe@example.com>", false, false, "501 5.5.2 <<joe@example.com>... Unbalanced \"<\""},
      {"joe@example.com>", false, false, "501 5.5.2 joe@example.com>... Unbalanced \">\""},
      {"<joe@[10.0.0.1>", false, false, "501 5.5.2 <joe@[10.0.0.1>... Unbalanced \"[\""},
      {"<joe@10.0.0.1]>", false, false, "501 5.5.2 <joe@10.0.0.1]>... Unbalanced \"]\""},
      {"<joe>", true, false, "501 5.5.2 <joe>... Domain name required"},
      {"<>", true, true, ""},
      {"<joe@>", false, false, Syntax},
      {"<joe@bad_domain.com>", false, false, Syntax},
      {"<joe@exa..mple.com>", false, false, Syntax},
      {"<@relay.example:joe@example.com>", false, true, ""},
      {"<joe@[10.0.0.1]>", false, true, ""},
      {"<joe@example.com>", true, true, ""},
      {"postmaster", false, true, ""},
  };
  for (const Case& C : Cases) {
    // CheckRecipient may rewrite the address it is given, as the next test shows, so each case
    // passes a copy.
    std::string R = C.Value, Reply;
    EXPECT_EQ(CommandUnit::CheckRecipient(R, Reply, C.From), C.Ok) << C.Value;
    EXPECT_EQ(Reply, C.Reply) << C.Value;
  }
}

TEST_F(AccessTest, InvalidRecipientsGoToThePrimaryDomainsForward) {
  SetDomains({"primary.com"});
  auto D = std::make_unique<StructureUnit::TDomainConfig>();
  std::memset(static_cast<void*>(D.get()), 0, sizeof *D);
  D->Administrator.UnknownUsersForward = StructureUnit::uutForward;
  D->Administrator.UnknownUsersForwardTo.Assign("catchall;other");
  std::string Bytes(reinterpret_cast<const char*>(D.get()), sizeof *D);
  // domain.cfg is stored in encrypted form. CryptData changes the buffer in place, so the size
  // written is still that of the record.
  StructureUnit::CryptData(Bytes.data(), static_cast<int32_t>(Bytes.size()), 0);
  WriteAll(Cfg("primary.com/domain.cfg"), Bytes);

  std::string R = "<joe@>", Reply;
  EXPECT_FALSE(CommandUnit::CheckRecipient(R, Reply, false));  // setting off
  EXPECT_EQ(R, "<joe@>");
  MailServer.Config.System.AcceptInvalidRecipients = 1;
  EXPECT_TRUE(CommandUnit::CheckRecipient(R, Reply, false));
  // Only the first name of "catchall;other" is used, and having no domain of its own it gets the
  // primary one.
  EXPECT_EQ(R, "catchall@primary.com");
  EXPECT_EQ(Reply, "");
}

TEST_F(AccessTest, LocalAddressesAndRecipients) {
  EXPECT_TRUE(CommandUnit::IsLocalIp("localhost"));
  EXPECT_TRUE(CommandUnit::IsLocalIp("127.0.0.1", true));
  EXPECT_FALSE(CommandUnit::IsLocalIp("203.0.113.7"));
  EXPECT_FALSE(CommandUnit::IsLocalIp("127.0.0"));

  SetDomains({"primary.com", "second.org"});
  EXPECT_TRUE(CommandUnit::IsLocalRecipient("joe@Second.org"));
  EXPECT_TRUE(CommandUnit::IsLocalRecipient("joe"));  // the primary domain
  EXPECT_FALSE(CommandUnit::IsLocalRecipient("joe@elsewhere.net"));
  EXPECT_TRUE(CommandUnit::IsLocalRecipients("a@elsewhere.net;b@primary.com", 2, true));
  EXPECT_FALSE(CommandUnit::IsLocalRecipients("a@elsewhere.net;b@primary.com", 2, false));
  EXPECT_TRUE(CommandUnit::IsLocalRecipients("b@primary.com;a@elsewhere.net", 1, false));
  EXPECT_TRUE(CommandUnit::IsLocalRecipients("b@primary.com;a@elsewhere.net", 0, false));

  std::string Alias, Domain;
  // The alias keeps its letter case while the domain comes out in lower case. Without a domain the
  // primary one is filled in, unless the last argument is true, which leaves it empty.
  CommandUnit::ExtractAliasDomain("Joe <Joe@Second.ORG>", Alias, Domain);
  EXPECT_EQ(Alias + "|" + Domain, "Joe|second.org");
  CommandUnit::ExtractAliasDomain("joe", Alias, Domain);
  EXPECT_EQ(Domain, "primary.com");
  CommandUnit::ExtractAliasDomain("joe", Alias, Domain, true);
  EXPECT_EQ(Domain, "");
}

// ---- Black holes, renames, URLs ------------------------------------------------------

TEST_F(AccessTest, BlackHoleFoldersCoverTheirSubFolders) {
  const std::string Mail = Root + "mail/";
  // Quotes, surrounding spaces, blank lines and letter case in the file must not affect the match.
  WriteAll(Cfg("blackhole.dat"), "\"" + Mail + "Example.com/Trash\"\r\n  " + Mail + "x.org/spam/  \r\n\r\n");
  CommandUnit::TBlackHoleCache Cache;
  EXPECT_FALSE(Cache.Contains(Mail + "example.com/trash/", false));  // nothing loaded
  EXPECT_FALSE(Cache.LoadFromFile(Cfg("missing.dat")));
  ASSERT_TRUE(Cache.LoadFromFile(Cfg("blackhole.dat")));
  // The second argument asks for the listed folder itself. With false, folders below it count too,
  // at any depth, but a parent such as example.com/ does not.
  EXPECT_TRUE(Cache.Contains(Mail + "EXAMPLE.com/trash/", true));
  EXPECT_TRUE(Cache.Contains(Mail + "example.com/trash/old/deeper/", false));
  EXPECT_FALSE(Cache.Contains(Mail + "example.com/trash/old/", true));
  EXPECT_FALSE(Cache.Contains(Mail + "example.com/", false));
  EXPECT_TRUE(Cache.Contains(Mail + "x.org/spam/", false));
  EXPECT_FALSE(Cache.Contains("/elsewhere/example.com/trash/sub/", false));

  // This folder is not in blackhole.dat; the ~upload part of its path is enough to make it count.
  EXPECT_TRUE(CommandUnit::IsBlackHoleFolder(Mail + "a.com/joe/~WebMail/~upload/1", false));
  EXPECT_FALSE(CommandUnit::IsBlackHoleFolder(Mail + "a.com/joe/inbox", false));
}

TEST_F(AccessTest, AccountRenamesAreJournalledPerDomain) {
  CommandUnit::RememberAccountRename("old", "new", "example.com");
  CommandUnit::RememberAccountRename("new", "newer", "example.com");
  // The whole part of a date value is its day number, which begins each journal line.
  const std::string Day = std::to_string(static_cast<int>(rtl::Now()));
  EXPECT_EQ(ReadAll(Cfg("example.com/renamed.dat")), Day + "@old@new\r\n" + Day + "@new@newer\r\n");
  // A domain name that is not a folder name writes nothing.
  CommandUnit::RememberAccountRename("a", "b", "../escape");
  CommandUnit::RememberAccountRename("a", "b", "");
  // Root + "escape" is where config/../escape would end up, so the check shows that nothing was
  // written outside the configuration folder.
  EXPECT_FALSE(fs::exists(Root + "escape"));
  EXPECT_FALSE(fs::exists(Cfg("renamed.dat")));
}

TEST_F(AccessTest, WebURLs) {
  MailServer.Name.Assign("mail.example.com");
  MailServer.Config.Ports.Control = 32000;
  MailServer.Config.Ports.ControlSSL = 443;
  // The scheme's default port is left out of the URL: 443 for https, and 80 for http in the
  // web.example.com case. Other ports are written.
  EXPECT_EQ(CommandUnit::GenerateURL("/webmail/", true), "https://mail.example.com/webmail/");
  MailServer.Config.Ports.ControlSSL = 8443;
  EXPECT_EQ(CommandUnit::GenerateURL("/webmail/", true), "https://mail.example.com:8443/webmail/");
  EXPECT_EQ(CommandUnit::GenerateURL("/", false, "web.example.com:80", "joe:pw"), "http://joe:pw@web.example.com/");
  EXPECT_EQ(CommandUnit::GenerateURL("/", false), "http://mail.example.com:32000/");
  EXPECT_EQ(CommandUnit::ValidateURL("", "/x", false, true), "http://mail.example.com:32000/x");
  // A URL that is given wins over the generated one. The "/x" is not used, and only a closing
  // slash is added.
  EXPECT_EQ(CommandUnit::ValidateURL("http://a/b", "/x", false, true), "http://a/b/");
  // The second argument keeps the path and closes it with a slash; the third drops the scheme.
  EXPECT_EQ(CommandUnit::GetWebURL("https://a.com:81/webmail/x", false, false), "https://a.com:81");
  EXPECT_EQ(CommandUnit::GetWebURL("https://a.com:81/webmail/x", false, true), "a.com:81");
  EXPECT_EQ(CommandUnit::GetWebURL("https://a.com/w", true, false), "https://a.com/w/");
  EXPECT_EQ(CommandUnit::GetWebURL("", true, false), "");
}

TEST_F(AccessTest, SMSRequestsGoToTheControlService) {
  EXPECT_FALSE(CommandUnit::SendSMSHTTPMessage("+100", "", "a@b.c", "", "", ""));  // empty body
  // The test plays the control service by opening a pipe under its service name. It has to exist
  // before the first message is sent.
  PipeTransportUnit::TPipeServer Control(ServicesFuncUnit::GetServiceName(SF::stControl), 2);
  ASSERT_TRUE(Control.Success);
  std::vector<std::string> Seen;
  // Requests are answered on a second thread because the sending calls run on this one. A failed
  // accept or read is not counted, so the loop goes on until two requests have been answered.
  std::thread Service([&] {
    for (int Served = 0; Served < 2;) {
      auto P = Control.Accept(20, 5000);
      PipeUnit::TServicePipeRequest R;
      if (!P || !PipeUnit::ReadServicePipeRequest(*P, R, nullptr)) continue;
      std::array<std::string, PipeUnit::PipeParameterFields> F;
      if (PipeUnit::DecodePipeParameters(R.Payload, F)) Seen.push_back(F[0] + "|" + F[1]);
      PipeUnit::AnswerServicePipeCommand(*P, "1", nullptr);
      ++Served;
    }
  });
  EXPECT_TRUE(CommandUnit::SendSMSHTTPMessage("+100", "Hello\r\nthere  you", "Joe <joe@example.com>", "", "", ""));
  // The number carries extra items after "?". maxmsgs is taken over, but authenticated and user
  // must come from the arguments and not from this text.
  EXPECT_TRUE(CommandUnit::SendSMSHTTPMessage("+200?maxmsgs=3?authenticated=1?user=x", "Hi", "joe@example.com",
                                              "joe@example.com", "m 1", "Joe"));
  // Seen is filled by the thread without a lock, so it may be read only after the join.
  Service.join();
  ASSERT_EQ(Seen.size(), 2u);
  // The line break and the double space each become one space before encoding, and the sender is
  // reduced to the bare address. The plus sign must be written as %2B, since a plain + would
  // decode as a space.
  EXPECT_EQ(Seen[0], "SMSHTTP|data=Hello%20there%20you&number=%2B100&sender=joe%40example.com&maxmsgs=1&");
  EXPECT_EQ(Seen[1].substr(0, 8), "SMSHTTP|");
  const std::string Second = Seen[1].substr(8);
  // The first full match and the last occurrence of the name share a position only if the item
  // appears once. A second one taken from the number would move one of them.
  EXPECT_EQ(Second.find("authenticated=1&"), Second.rfind("authenticated="));  // only ours
  EXPECT_NE(Second.find("name=Joe&msgid=m%201&authenticated=1&"), std::string::npos) << Second;
  EXPECT_NE(Second.find("maxmsgs=3"), std::string::npos) << Second;
  EXPECT_NE(Second.find("user=joe%40example.com"), std::string::npos) << Second;
  EXPECT_EQ(Second.find("user=x"), std::string::npos) << Second;
}

// The two lambdas below capture nothing, so what they receive is recorded in these variables.
std::string GivenConnection, GivenFolder;
int Configured = 0;

TEST_F(AccessTest, DBInitConfiguresTheStorageLibraryWhenItBinds) {
  EXPECT_FALSE(CommandUnit::DBInit(false));  // no library here
  MailServer.Config.Firewall.ODBC.ConnectionString.Assign("sqlite:users.db");
  DBUnit::DBSetConnection = [](std::string_view C) { GivenConnection = C, ++Configured; };
  DBUnit::DBLoadConfig = [](std::string_view F) { GivenFolder = F, ++Configured; };
  DBUnit::DBInitialized = true;
  EXPECT_TRUE(CommandUnit::DBInit(false));  // bound already: nothing handed again
  EXPECT_EQ(Configured, 0);
  // Passing true hands the settings over again although the library is already bound: one call for
  // the connection and one for the folder make 2.
  EXPECT_TRUE(CommandUnit::DBInit(true));
  EXPECT_EQ(Configured, 2);
  EXPECT_EQ(GivenConnection, "sqlite:users.db");
  EXPECT_EQ(GivenFolder, Root);
  // These hooks are not part of MailServer, so TearDown does not reset them and later tests would
  // still find a bound library.
  DBUnit::DBInitialized = false;
  DBUnit::DBSetConnection = nullptr;
  DBUnit::DBLoadConfig = nullptr;
}

TEST_F(AccessTest, ClientSocketsBindToTheOutgoingAddress) {
  struct Case {
    const char* Outgoing;
    const char* BindIP;
    const char* Address;
  } Cases[] = {
      {"192.0.2.9", "10.0.0.1", "192.0.2.9"},
      {"", " 10.0.0.1 ;10.0.0.2", "10.0.0.1"},
      {"", "127.0.0.1;10.0.0.2", "own"},
      {"", "", "own"},
  };
  for (const Case& C : Cases) {
    ServiceBinding::FOutgoingBind = C.Outgoing;
    MailServer.Config.System.BindIP.Assign(C.BindIP);
    SocketsUnit::TCustomWinSocket Socket;
    Socket.SetAddress("own");
    ServiceBinding::SetClientSocketAddress(Socket);
    EXPECT_EQ(Socket.Address(), C.Address) << C.Outgoing << "|" << C.BindIP;
  }
  // Lives outside MailServer, so the fixture does not restore it.
  ServiceBinding::FOutgoingBind.clear();
}

TEST(SessionHistory, FreedAtCloseDown) {
  SessionUnit::SessionHistory[3] = std::make_unique<SessionUnit::TSessionList>();
  SessionUnit::SessionHistory[3]->push_back(std::make_unique<SessionUnit::TSessionRecord>());
  SessionUnit::FreeSessionHistory();
  // Slot 3 held a list with one record and the others were empty. All must be null afterwards, so
  // that nothing can reach a freed list.
  for (const auto& L : SessionUnit::SessionHistory) EXPECT_EQ(L, nullptr);
}

TEST(CompareColumnItems, ItemsSubstringsAndPatternGroups) {
  // Items are compared whole and without regard to letter case. The last argument also accepts a
  // part of an item, so "sep" is found in "joseph" only when it is true.
  EXPECT_TRUE(CommandUnit::CompareColumnItems("Joe;Jim", "jim", false, false));
  EXPECT_FALSE(CommandUnit::CompareColumnItems("joe", "", false, false));
  EXPECT_TRUE(CommandUnit::CompareColumnItems("joseph", "sep", false, true));
  EXPECT_FALSE(CommandUnit::CompareColumnItems("joseph", "sep", false, false));
  EXPECT_FALSE(CommandUnit::CompareColumnItems("joe", "[group]", true, false));  // no group file
}

}  // namespace
