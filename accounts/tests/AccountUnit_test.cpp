// Account file, lookup, enumeration, mailbox paths and saving.
#include <unistd.h>
#include <cmath>
#include <sys/wait.h>

#include "Components/Lib/FileUnit.h"
#include "accounts/tests/AccountTestFixture.h"
#include "core/AccountNotificationUnit.h"
#include "db/DirectoryCacheUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/SMTPUnitRecord.h"
#include "Components/Lib/MimeUnit.h"
#include "testsupport/DiskDirectoryCache.h"

namespace accounts_test {
namespace {

using namespace AccountUnit;
using StructureUnit::aaGroup;
using StructureUnit::aaMailingList;
using StructureUnit::aaUser;

// The account-change journal of a test's server root: a directory cache of
// its own on an SQLite file in that root, in place of the process-wide one.
class TJournalReader {
 public:
  explicit TJournalReader(const std::string& Root) {
    MailServer.DirectoryCacheConnectionString.Assign(Root + "dircache.db;;;;;3");
    Previous = DirectoryCacheUnit::SetGlobalDirectoryCache(&Cache);
  }
  ~TJournalReader() { DirectoryCacheUnit::SetGlobalDirectoryCache(Previous); }
  TJournalReader(const TJournalReader&) = delete;
  TJournalReader& operator=(const TJournalReader&) = delete;
  /// The latest row of Domain as "<kind> <alias>"; "" when there is none.
  std::string Last(const std::string& Domain) {
    using AccountNotificationUnit::TAccountNotification;
    std::unique_ptr<DirectoryCacheUnit::TDirectoryCache::TAccountChangeList> L;
    if (!Cache.GetAccountCacheJournal(Domain, 0, TAccountNotification::GetDomainLastModified(Domain), L) || L->empty())
      return "";
    return std::to_string(L->back()->ChangeType) + " " + L->back()->Alias;
  }

 private:
  DirectoryCacheUnit::TDirectoryCache Cache;
  DirectoryCacheUnit::TDirectoryCache* Previous = nullptr;
};

std::string Change(AccountNotificationUnit::TAccountChangeType Kind, const std::string& Alias) {
  return std::to_string(Kind) + " " + Alias;
}

// ---- Saving and finding again -----------------------------------------------------

TEST_F(AccountTest, SavedAccountsAreFoundByAddressAliasAndCaseAndEnumeratedInStoreOrder) {
  TJournalReader Journal(Root);
  WriteDomain("example.com", Domain());
  EXPECT_EQ(Save("example.com", MakeUser("joe;joseph;j.smith")), 0);
  EXPECT_EQ(Save("example.com", MakeUser("sales", "", aaGroup)), 1);
  EXPECT_EQ(Save("example.com", MakeUser("news;announce", "", aaMailingList)), 2);
  EXPECT_EQ(Save("other.org", MakeUser("ann")), 0);

  struct TCase {
    const char* Address;
    const char* MainAlias;
    const char* TrueDomain;
  } Cases[] = {
      {"joe@example.com", "joe", "example.com"},       {"JOSEPH@Example.COM", "joe", "example.com"},
      {"j.smith@example.com", "joe", "example.com"},   {"joe+work@example.com", "joe", "example.com"},
      {"Sales@example.com", "sales", "example.com"},   {"announce@example.com", "news", "example.com"},
      {"ann@other.org", "ann", "other.org"},           {"joe", "joe", "example.com"},  // primary domain
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Address);
    TUserSetting U;
    std::string TrueDomain;
    ASSERT_TRUE(GetLocalAccount(C.Address, U, true, &TrueDomain, false));
    EXPECT_EQ(StructureUnit::GetMainAlias(U.Alias.View()), C.MainAlias);
    EXPECT_EQ(TrueDomain, C.TrueDomain);
    EXPECT_EQ(int32_t{U.TrueDomainIndex}, DomainUnit::MailServerGetDomainIndex(C.TrueDomain, false) + 1);
  }
  for (const char* Missing : {"nobody@example.com", "joe@other.org", "joe@unknown.net", "@example.com", ""}) {
    SCOPED_TRACE(Missing);
    EXPECT_FALSE(AccountExists(Missing));
  }
  TUserSetting G;
  EXPECT_TRUE(GetLocalAccountType("sales@example.com", G, aaGroup));
  EXPECT_FALSE(GetLocalAccountType("sales@example.com", G, aaUser));
  EXPECT_EQ(GetAccountIndex("example.com", "ANNOUNCE"), 2);
  EXPECT_EQ(GetAccountIndex("example.com", "nobody"), -1);

  // Enumeration in store order, with the full mailbox path of each.
  const std::string Mail = Root + "mail/";
  const std::vector<std::pair<std::string, std::string>> Expected = {
      {"joe", Mail + "example.com/joe/"}, {"sales", Mail + "example.com/sales/"}, {"news", Mail + "example.com/news/"}};
  TUserInfo Info;
  ASSERT_TRUE(InitAccounts("example.com", Info));
  size_t n = 0;
  while (!NextAccount(Info)) {
    ASSERT_LT(n, Expected.size());
    EXPECT_EQ(StructureUnit::GetMainAlias(Info.User.Alias.View()), Expected[n].first);
    EXPECT_EQ(GetAccountFullPath(Info.User, Expected[n].first + "@example.com"), Expected[n].second);
    EXPECT_EQ(int32_t{Info.User.TrueDomainIndex}, 1);
    ++n;
  }
  DoneAccounts(Info);
  EXPECT_EQ(n, Expected.size());
  EXPECT_FALSE(Info.Open);
  EXPECT_EQ(GetEmailMailboxPath("joseph@example.com", false), Mail + "example.com/joe/");
  EXPECT_EQ(GetEmailMailboxPath("joseph@example.com", true), "example.com/joe/");
  EXPECT_EQ(GetEmailMailboxPath("sales@example.com", true), "");
  EXPECT_EQ(GetEmailMailboxPath("nobody@example.com", false), "");

  // The plain password comes back; the journal saw the additions.
  TUserSetting J;
  ASSERT_TRUE(GetLocalAccount("joe@example.com", J, false));
  EXPECT_EQ(J.Password.Str(), "secret");
  EXPECT_EQ(Journal.Last("example.com"), Change(AccountNotificationUnit::accAdded, "news"));
}

// A child process (the same test program) reads the account file written
// by its parent with nothing but what is on disk.
TEST_F(AccountTest, ManyAccountsAreReadBackAfterAProcessRestart) {
  constexpr int N = 500;
  {
    // The first half is stored with enciphered passwords.
    MailServer.PasswordEncryption = 1;
    for (int i = 0; i < N; ++i) {
      TUserSetting U = MakeUser("user" + std::to_string(i) + ";alt" + std::to_string(i), "pw" + std::to_string(i));
      if (i == N / 2) MailServer.PasswordEncryption = 0;
      int32_t Index = -1;
      ASSERT_TRUE(SaveAccount("other.org", U, Index, "test"));
      ASSERT_EQ(Index, i);
    }
  }
  EXPECT_EQ(fs::file_size(AccountFile("other.org")), static_cast<uintmax_t>(N) * UserSettingSize);
  const std::string Exe = fs::read_symlink("/proc/self/exe").string();
  const pid_t Pid = ::fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    ::setenv("ACCOUNTS_RESTART_ROOT", Root.c_str(), 1);
    ::execl(Exe.c_str(), Exe.c_str(), "--gtest_filter=AccountRestartChild.*", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
}

TEST(AccountRestartChild, FindsEveryAccountOfTheParent) {
  const char* RootEnv = std::getenv("ACCOUNTS_RESTART_ROOT");
  if (!RootEnv) GTEST_SKIP() << "runs only as the child of ManyAccountsAreReadBackAfterAProcessRestart";
  const std::string Root = RootEnv;
  CommandUnit::InitCommandUnit();
  CommandUnit::InstallPath = Root;
  CommandUnit::ConfigPath = Root + "config/";
  std::memset(static_cast<void*>(&MailServer), 0, sizeof MailServer);
  MailServer.MailPath.Assign("mail\\");
  MailServer.Config.EventLog.DBSetting = StructureUnit::dbStandard;
  auto L = std::make_unique<DomainUnit::TDomainList>();
  L->push_back(DomainUnit::MakeDomainEntry("example.com"));
  L->push_back(DomainUnit::MakeDomainEntry("other.org"));
  DomainUnit::DomainList = std::move(L);
  DomainUnit::LoadDomainTables();
  for (int i : {0, 1, 249, 250, 251, 499}) {
    SCOPED_TRACE(i);
    TUserSetting U;
    ASSERT_TRUE(GetLocalAccount("ALT" + std::to_string(i) + "@other.org", U, true));
    EXPECT_EQ(U.Password.Str(), "pw" + std::to_string(i));
    TUserSetting P;
    EXPECT_EQ(GetAccount("other.org", P, i), 500);
    EXPECT_EQ(P.Alias.Str(), U.Alias.Str());
    EXPECT_EQ(P.Password.Str(), U.Password.Str());
  }
  TUserInfo Info;
  ASSERT_TRUE(InitAccounts("other.org", Info));
  int n = 0;
  while (!NextAccount(Info)) {
    EXPECT_EQ(Info.User.Alias.Str(), "user" + std::to_string(n) + ";alt" + std::to_string(n));
    EXPECT_EQ(Info.User.Password.Str(), "pw" + std::to_string(n));
    ++n;
  }
  DoneAccounts(Info);
  EXPECT_EQ(n, 500);
}

// ---- Account file ---------------------------------------------------------------------

TEST_F(AccountTest, FileEdgesCountOnlyWholeRecords) {
  TUserSetting U = MakeUser("keep");
  // No file, then an empty file: no accounts.
  EXPECT_EQ(GetAccount("example.com", U, 0), 0);
  fs::create_directories(CommandUnit::ConfigPath + "example.com");
  std::ofstream(AccountFile("example.com")).close();
  EXPECT_EQ(GetAccount("example.com", U, 0), 0);
  EXPECT_EQ(U.Alias.Str(), "keep");
  EXPECT_FALSE(AccountExists("keep@example.com"));
  // Two records and a torn third.
  Save("example.com", MakeUser("a1"));
  Save("example.com", MakeUser("a2"));
  std::ofstream(AccountFile("example.com"), std::ios::app | std::ios::binary) << std::string(100, 'x');
  EXPECT_EQ(GetAccount("example.com", U, 1), 2);
  EXPECT_EQ(U.Alias.Str(), "a2");
  TUserInfo Info;
  ASSERT_TRUE(InitAccounts("example.com", Info));
  int n = 0;
  while (!NextAccount(Info)) ++n;
  DoneAccounts(Info);
  EXPECT_EQ(n, 2);
  // The next new record is written at the whole-record count, over the
  // torn bytes.
  EXPECT_EQ(Save("example.com", MakeUser("a3")), 2);
  EXPECT_TRUE(AccountExists("a3@example.com"));
}

TEST_F(AccountTest, EnciphersWhenAskedAndAlwaysReturnsThePlainPassword) {
  MailServer.PasswordEncryption = 1;
  TUserSetting U = MakeUser("enc", "Top$ecret-Passw0rd");
  int32_t Index = -1;
  ASSERT_TRUE(SaveAccount("example.com", U, Index, "test"));
  EXPECT_EQ(U.Password.Str(), "Top$ecret-Passw0rd");  // the caller's copy stays plain
  // On disk: scrambled record whose password is "~#1" + Base64.
  std::string Raw = ReadAll(AccountFile("example.com"));
  ASSERT_EQ(Raw.size(), static_cast<size_t>(UserSettingSize));
  StructureUnit::CryptData(Raw.data(), UserSettingSize, 0);
  TUserSetting Stored;
  std::memcpy(static_cast<void*>(&Stored), Raw.data(), sizeof Stored);
  EXPECT_EQ(Stored.Password.Str().substr(0, 3), "~#1");
  EXPECT_EQ(Raw.find("Top$ecret"), std::string::npos);
  TUserSetting R;
  ASSERT_TRUE(GetLocalAccount("enc@example.com", R, false));
  EXPECT_EQ(R.Password.Str(), "Top$ecret-Passw0rd");

  // Each password is enciphered by itself: the same text twice gives the
  // same stored form; different key texts differ.
  rtl::TShortString<127> A = rtl::MakeShortString<127>("same"), B = A;
  CryptPass(A, true);
  CryptPass(B, true);
  EXPECT_EQ(A.Str(), B.Str());
  const std::string Key = GetAccountPasswordKey();
  SetAccountPasswordKey("another key");
  rtl::TShortString<127> C = rtl::MakeShortString<127>("same");
  CryptPass(C, true);
  EXPECT_NE(C.Str(), A.Str());
  SetAccountPasswordKey(Key);
  CryptPass(A, false);
  EXPECT_EQ(A.Str(), "same");
  // Forms that are left alone.
  for (const char* Keep : {"~#", "plain", ""}) {
    rtl::TShortString<127> P = rtl::MakeShortString<127>(Keep);
    CryptPass(P, false);
    EXPECT_EQ(P.Str(), Keep);
  }
  MailServer.PasswordEncryption = 0;
  rtl::TShortString<127> Off = rtl::MakeShortString<127>("plain");
  CryptPass(Off, true);
  EXPECT_EQ(Off.Str(), "plain");
}

// ---- Lookup rules ---------------------------------------------------------------------

TEST_F(AccountTest, PostmasterForwardAliasDomainAndOtherDomains) {
  SetDomains({"example.com", "other.org", "alias.net", "loop1.net", "loop2.net"});
  TDomainConfig D = Domain();
  D.Administrator.AdminEmail.Assign("boss@example.com");
  D.Administrator.PostMaster.Assign("postmaster;abuse");
  D.Administrator.UnknownUsersForward = StructureUnit::uutForward;
  D.Administrator.UnknownUsersForwardTo.Assign("catchall@example.com;x@y");
  WriteDomain("example.com", D);
  TDomainConfig O = Domain();
  O.Administrator.AdminEmail.Assign("boss@example.com;other@example.com");
  O.Administrator.PostMaster.Assign("postmaster");
  WriteDomain("other.org", O);
  TDomainConfig A = Domain(StructureUnit::dtAlias);
  A.DomainTo_old.Assign("example.com");
  WriteDomain("alias.net", A);
  TDomainConfig L1 = Domain(StructureUnit::dtAlias), L2 = Domain(StructureUnit::dtAlias);
  L1.DomainTo_old.Assign("loop2.net");
  L2.DomainTo_old.Assign("loop1.net");
  WriteDomain("loop1.net", L1);
  WriteDomain("loop2.net", L2);
  Save("example.com", MakeUser("boss"));
  Save("example.com", MakeUser("catchall"));
  Save("other.org", MakeUser("ann"));

  TUserSetting U;
  std::string TD;
  ASSERT_TRUE(GetLocalAccount("postmaster@example.com", U, true, &TD));
  EXPECT_EQ(U.Alias.Str(), "boss");
  EXPECT_FALSE(GetLocalAccount("postmaster@other.org", U, true));  // two admin addresses
  EXPECT_FALSE(GetLocalAccount("stranger@example.com", U, true, nullptr, false));
  ASSERT_TRUE(GetLocalAccount("stranger@example.com", U, false, nullptr, true));
  EXPECT_EQ(U.Alias.Str(), "catchall");
  ASSERT_TRUE(GetLocalAccount("boss@alias.net", U, true, &TD));
  EXPECT_EQ(TD, "example.com");
  EXPECT_FALSE(GetLocalAccount("boss@alias.net", U, false));
  EXPECT_FALSE(GetLocalAccount("boss@loop1.net", U, true));  // ends, no endless recursion

  // Searching all domains finds an alias wherever it is.
  EXPECT_FALSE(GetLocalAccount("ann@example.com", U, false));
  MailServer.Config.Exchange.SearchForAliasInDomains = 1;
  ASSERT_TRUE(GetLocalAccount("ann@example.com", U, false, &TD));
  EXPECT_EQ(TD, "other.org");
  EXPECT_EQ(int32_t{U.TrueDomainIndex}, 2);
}

// ---- Enumeration ------------------------------------------------------------------------

TEST_F(AccountTest, EnumerationLimitsSkipsAndFilters) {
  TUserInfo Info;
  // A domain without users.cfg: usable, finished at once.
  ASSERT_TRUE(InitAccounts("example.com", Info));
  EXPECT_TRUE(NextAccount(Info));
  DoneAccounts(Info);
  DoneAccounts(Info);
  EXPECT_FALSE(Info.Open);

  for (int i = 0; i < 5; ++i) Save("example.com", MakeUser("u" + std::to_string(i)));
  auto Walk = [&](int32_t Skip, int32_t Max, std::string_view Query = {}) {
    std::vector<std::string> Seen;
    EXPECT_TRUE(InitAccounts("example.com", Info, Query, Skip, false, Max));
    while (!NextAccount(Info)) Seen.push_back(Info.User.Alias.Str());
    EXPECT_TRUE(NextAccount(Info));  // stays finished
    return Seen;
  };
  EXPECT_EQ(Walk(0, 2), (std::vector<std::string>{"u0", "u1"}));
  DoneAccounts(Info);
  EXPECT_EQ(Walk(3, 0), (std::vector<std::string>{"u3", "u4"}));
  DoneAccounts(Info);
  EXPECT_EQ(Walk(2, 2), (std::vector<std::string>{"u2", "u3"}));
  DoneAccounts(Info);
  EXPECT_TRUE(Walk(10, 0).empty());
  DoneAccounts(Info);

  CommandUnit::SearchQueryUser = [](std::string_view Query, StructureUnit::TUserInfo& I) {
    return Query == "odd" && (I.Index % 2) == 1;
  };
  EXPECT_EQ(Walk(0, 0, "odd"), (std::vector<std::string>{"u1", "u3"}));
  EXPECT_EQ(DeliveredCount(Info), 2);
  DoneAccounts(Info);
  EXPECT_TRUE(Walk(0, 0, "none").empty());
  EXPECT_EQ(Info.Index, 4);
  DoneAccounts(Info);
  EXPECT_FALSE(Info.Open);

  // A file that exists but cannot be opened.
  fs::permissions(AccountFile("example.com"), fs::perms::none);
  if (::access(AccountFile("example.com").c_str(), R_OK) != 0) {
    EXPECT_FALSE(InitAccounts("example.com", Info));
  }
  fs::permissions(AccountFile("example.com"), fs::perms::owner_all);
}

// ---- Mailbox paths, limits and quotas -----------------------------------------------------

TEST_F(AccountTest, MailboxPaths) {
  const std::string Mail = Root + "mail/";
  struct TCase {
    const char* Path;
    bool IMAP;
    const char* Box;
    std::string Expected;
  } Cases[] = {
      {"example.com\\joe\\", false, "", Mail + "example.com/joe/"},
      {"example.com/joe", false, "", Mail + "example.com/joe/"},
      {"example.com\\joe\\", true, "", Mail + "example.com/joe/inbox/"},
      {"example.com\\joe\\", true, "work;x", Mail + "example.com/joe/work/"},
      {"/srv/boxes/joe/", true, "", "/srv/boxes/joe/inbox/"},
  };
  for (const auto& C : Cases) EXPECT_EQ(GetUserMailboxPath(C.Path, C.IMAP, C.Box), C.Expected) << C.Path;
  EXPECT_EQ(GetAccountMailboxPath("Joe@Example.COM", false), "example.com/Joe");
  EXPECT_EQ(GetAccountMailboxPath("joe", true), "example.com/joe/");
  EXPECT_EQ(GetAccountMailboxPath("con@other.org", false), "other.org/con@");
}

TEST_F(AccountTest, DailyCountersAndMailboxLimit) {
  testsupport::TDiskDirectoryCache DiskCache;  // the mailbox files are written without notices
  TUserSetting U = MakeUser("joe");
  U.MailBoxPath.Assign("example.com/joe/");
  const std::string Box = Root + "mail/example.com/joe/";
  // Yesterday's counters are reset before today's first count.
  fs::create_directories(Box);
  TUserLimit Old{rtl::Date() - 1, 50, 500};
  std::ofstream(Box + "limits.dat", std::ios::binary).write(reinterpret_cast<char*>(&Old), sizeof Old);
  UpdateUserLimits(U, "example.com", 3, 1000);
  TUserLimit L{};
  ASSERT_TRUE(GetPathLimit(Box, L, rtl::Date()));
  EXPECT_EQ(L.Number, 3);
  EXPECT_EQ(L.KB, 2);
  UpdateUserLimits(U, "example.com", 1, 2048);
  GetPathLimit(Box, L, rtl::Date());
  EXPECT_EQ(L.Number, 4);
  EXPECT_EQ(L.KB, 4);
  EXPECT_FALSE(fs::exists(Root + "mail/example.com/limits.dat"));
  MailServer.DomainLimits = 1;
  UpdateUserLimits(U, "example.com", 1, 10);
  EXPECT_TRUE(GetPathLimit(Root + "mail/example.com/", L, rtl::Date()));
  EXPECT_EQ(L.Number, 1);

  // A limit of 1,000 KB with 999 KB used.
  fs::remove(Box + "limits.dat");
  std::ofstream(Box + "msg.eml", std::ios::binary) << std::string(999 * 1024, 'm');
  U.Properties.MaxBox = 1;
  U.Properties.MaxBoxSize = 1000;
  EXPECT_FALSE(AvailMailBoxSize(U, 2048, "joe@example.com", "example.com", true));
  EXPECT_TRUE(AvailMailBoxSize(U, 1024, "joe@example.com", "example.com", true));
  U.Properties.MaxBox = 0;
  EXPECT_TRUE(AvailMailBoxSize(U, 1 << 30, "joe@example.com", "example.com", true));  // no limit applies

  // Usage warning at 90 %: a warning mail from the null sender, once, until
  // usage falls below and rises again.
  std::vector<std::string> Warnings;  // "sender recipients|subject" of each
  SMTPUnit::SetFinishAllHook([&](SMTPUnit::TSMTPConnection& C, bool, bool, std::string_view, bool, bool, bool) {
    Warnings.push_back(C.From.Str() + " " + C.Recipient + "|" +
                       MimeUnit::GetFileHeaderExtString(C.FileName.View(), "Subject: "));
    return true;
  });
  static rtl::TDateTime ClockUTC = rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(10, 0, 0, 0);
  const rtl::TClockSource OldClock = rtl::SetClockSource([] { return ClockUTC; });
  U.Properties.MaxBox = 1;
  U.AlternateEmail.Assign("joe@home.net");
  MailServer.WarnMailboxSize = 90;
  const std::string Warning = "<> <joe@example.com>;<joe@home.net>;|Warning: mailbox close to quota";
  EXPECT_TRUE(AvailMailBoxSize(U, 0, "joe@example.com", "example.com", false));
  EXPECT_EQ(Warnings, std::vector<std::string>{Warning});
  EXPECT_TRUE(AvailMailBoxSize(U, 0, "joe@example.com", "example.com", false));
  EXPECT_EQ(Warnings.size(), 1u);
  U.Properties.MaxBoxSize = 2000;  // usage now 49 %: the stamp is withdrawn
  EXPECT_TRUE(AvailMailBoxSize(U, 0, "joe@example.com", "example.com", false));
  EXPECT_EQ(SMTPUnit::GetDateTimeStampFromFile(Box + "ts_flags.dat"), 0);
  U.Properties.MaxBoxSize = 1000;
  EXPECT_TRUE(AvailMailBoxSize(U, 0, "joe@example.com", "example.com", false));
  EXPECT_EQ(Warnings.size(), 2u);
  // Repeated every 24 hours while usage stays high: once per period.
  MailServer.UserQuotaWrnMsgRepeat = 24;
  for (const auto& [Hours, Count] : {std::pair{0.0, 2u}, {23.0, 2u}, {24.5, 3u}, {30.0, 3u}, {49.0, 4u}}) {
    ClockUTC = rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(10, 0, 0, 0) + Hours / 24.0;
    EXPECT_TRUE(AvailMailBoxSize(U, 0, "joe@example.com", "example.com", false));
    EXPECT_EQ(Warnings.size(), Count) << Hours << " hours after the first warning";
  }
  EXPECT_EQ(Warnings.back(), Warning);
  rtl::SetClockSource(OldClock);
  SMTPUnit::SetFinishAllHook(nullptr);
  MailServer.UserQuotaWrnMsgRepeat = 0;

  // Inbox count limit.
  U.InboxCountLimit = 1;
  EXPECT_TRUE(AvailInboxCount(U));
  fs::create_directories(Box + "inbox");
  std::ofstream(Box + "inbox/1.imap") << "a";
  EXPECT_TRUE(AvailInboxCount(U));
  std::ofstream(Box + "inbox/2.imap") << "b";
  EXPECT_FALSE(AvailInboxCount(U));
}

// ---- Saving ---------------------------------------------------------------------------------

TEST_F(AccountTest, RenamingTheMainAliasMovesTheMailboxAndJournalsTheRename) {
  TJournalReader Journal(Root);
  WriteDomain("example.com", Domain());
  int32_t Index = Save("example.com", MakeUser("joe;jo"));
  TUserSetting U;
  ASSERT_EQ(GetAccount("example.com", U, Index), 1);
  EXPECT_EQ(U.MailBoxPath.Str(), "example.com/joe/");
  fs::create_directories(Root + "mail/example.com/joe");
  std::ofstream(Root + "mail/example.com/joe/1.eml") << "x";

  // A secondary alias only: journalled as such, nothing moves.
  U.Alias.Assign("joe;joey");
  ASSERT_TRUE(SaveAccount("example.com", U, Index, "admin"));
  EXPECT_EQ(Journal.Last("example.com"), Change(AccountNotificationUnit::accAliasChanged, "joe"));
  EXPECT_FALSE(fs::exists(CommandUnit::ConfigPath + "example.com/renamed.dat"));

  U.Alias.Assign("joseph;joey");
  ASSERT_TRUE(SaveAccount("example.com", U, Index, "admin"));
  EXPECT_EQ(Index, 0);
  EXPECT_EQ(Journal.Last("example.com"), Change(AccountNotificationUnit::accPrimaryAliasChanged, "joe"));
  EXPECT_EQ(U.MailBoxPath.Str(), "example.com/joseph/");
  EXPECT_TRUE(fs::exists(Root + "mail/example.com/joseph/1.eml"));
  EXPECT_FALSE(fs::exists(Root + "mail/example.com/joe"));
  const std::string Renamed = ReadAll(CommandUnit::ConfigPath + "example.com/renamed.dat");
  EXPECT_NE(Renamed.find("@joe@joseph\r\n"), std::string::npos);
  TUserSetting R;
  EXPECT_TRUE(GetLocalAccount("joseph@example.com", R, false));
  EXPECT_FALSE(AccountExists("joe@example.com"));
  EXPECT_EQ(fs::file_size(AccountFile("example.com")), static_cast<uintmax_t>(UserSettingSize));

  // An index equal to, or beyond, the record count appends.
  TUserSetting N = MakeUser("new");
  int32_t At = 1;
  ASSERT_TRUE(SaveAccount("example.com", N, At, "admin"));
  EXPECT_EQ(At, 1);
  At = 7;
  TUserSetting M = MakeUser("newer");
  ASSERT_TRUE(SaveAccount("example.com", M, At, "admin"));
  EXPECT_EQ(At, 2);
  EXPECT_EQ(fs::file_size(AccountFile("example.com")), static_cast<uintmax_t>(3 * UserSettingSize));

  // An empty alias list is refused with one maintenance line.
  TUserSetting Empty = MakeUser("");
  int32_t E = -1;
  EXPECT_FALSE(SaveAccount("example.com", Empty, E, "admin"));
  bool Logged = false;
  for (auto& L : LogLines(Root, "maintenance"))
    Logged |= L.find("Error saving account: User alias is empty") != std::string::npos;
  EXPECT_TRUE(Logged);
}

TEST_F(AccountTest, PasswordExpiry) {
  TUserSetting U = MakeUser("joe");
  U.MailBoxPath.Assign("example.com/joe/");
  EXPECT_FALSE(ProcessPasswordExpiration(U, true));  // switched off
  MailServer.PassExpire = 1;
  MailServer.PassExpireDays = 30;
  ASSERT_TRUE(ProcessPasswordExpiration(U, false));
  const std::string Marker = Root + "mail/example.com/joe/passchg.dat";
  ASSERT_TRUE(fs::exists(Marker));
  int32_t Left = 0;
  EXPECT_FALSE(ProcessPasswordExpiration(U, true, &Left));
  EXPECT_EQ(Left, 30);
  FileUnit::SetFileTime(Marker, rtl::DateTimeToFileDate(std::floor(rtl::Date()) - 31 + 0.5), true);
  EXPECT_TRUE(ProcessPasswordExpiration(U, true, &Left));
  EXPECT_EQ(Left, -1);
  MailServer.PassExpireDays = 0;
  EXPECT_FALSE(ProcessPasswordExpiration(U, true));
  ProcessPasswordExpiration(U, false, nullptr, true);
  EXPECT_TRUE(ProcessPasswordExpiration(U, true));
}

}  // namespace
}  // namespace accounts_test
