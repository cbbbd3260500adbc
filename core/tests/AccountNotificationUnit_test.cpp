// The account-change journal: domain stamps on domain.cfg, rows written
// through the directory cache (its own SQLite file here), and the merge of
// the rows a reader gets.

#include "core/AccountNotificationUnit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/SmallFilesCacheUnit.h"
#include "core/StructureUnit.h"
#include "db/DBInterface.h"
#include "db/DirectoryCacheUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace AccountNotificationUnit;
using DirectoryCacheUnit::TDirectoryCache;
using StructureUnit::MailServer;

// Date-times are counted in days, so one second is a fraction of a day.
constexpr double Second = 1.0 / 86400.0;

// A local date-time in 2024, on an even second.
double Base() { return rtl::EncodeDate(2024, 6, 10) + (10 * 3600 + 20 * 60 + 30) * Second; }
int32_t Stamp(double When) { return rtl::DateTimeToFileDate(When); }

// Gives each test a domain "dom.com" whose domain.cfg is stamped `Base()`, and a journal of its
// own. The tests can then state every expected stamp as an offset from that start.
class AccountJournalStamps : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandUnit::InitCommandUnit();  // the named locks and sessions, as the start-up makes them
    // The process number keeps test programs that run at the same time out of each other's
    // folders.
    Root = (fs::temp_directory_path() / ("zandrel-acnotify-" + std::to_string(::getpid()))).string() + "/";
    fs::create_directories(Root + "config/dom.com");
    // These settings are global to the process; they are saved before the first is changed so that
    // `TearDown` can put them back for later tests.
    SavedConfig = CommandUnit::ConfigPath;
    SavedInstall = CommandUnit::InstallPath;
    SavedConn = MailServer.DirectoryCacheConnectionString.Str();
    SavedDisable = MailServer.DisableAcountChangeJournal;
    CommandUnit::ConfigPath = Root + "config/";
    CommandUnit::InstallPath = Root;
    MailServer.DirectoryCacheConnectionString.Assign(Root + "dircache.db;;;;;3");
    MailServer.DisableAcountChangeJournal = false;
    Previous = DirectoryCacheUnit::SetGlobalDirectoryCache(&Cache);
    Cfg = Root + "config/dom.com/domain.cfg";
    // The file has to exist beforehand, because touching a stamp does not create it; its content
    // plays no part in the stamps.
    std::ofstream(Cfg) << "record";
    ASSERT_TRUE(FileUnit::SetFileTime(Cfg, Stamp(Base()), true));
  }
  void TearDown() override {
    // Cleared here as well, so that a test which points it at a local cache leaves no dangling
    // pointer for the next one.
    SmallFilesCache = nullptr;
    DirectoryCacheUnit::SetGlobalDirectoryCache(Previous);
    MailServer.DirectoryCacheConnectionString.Assign(SavedConn);
    MailServer.DisableAcountChangeJournal = SavedDisable;
    CommandUnit::ConfigPath = SavedConfig;
    CommandUnit::InstallPath = SavedInstall;
    std::error_code EC;
    // The overload with an error code does not throw when the folder cannot be removed.
    fs::remove_all(Root, EC);
  }
  // "<kind> <alias> +<seconds after Base>" per journal row of the domain.
  std::vector<std::string> Rows(const std::string& Domain) {
    std::unique_ptr<TDirectoryCache::TAccountChangeList> L;
    // The range starts at 0 and ends an hour after `Base()`, wide enough for every row these tests
    // write.
    if (!Cache.GetAccountCacheJournal(Domain, 0, Stamp(Base() + 3600 * Second), L)) return {"<failed>"};
    std::vector<std::string> R;
    for (auto& I : *L) {
      double When = 0;
      rtl::FileDateToDateTime(I->TimeStamp, When);
      // The 0.5 added below rounds the offset to the nearest second, as the cast alone would turn
      // 3.9999 into 3. A row without an alias shows two blanks in a row, as in "5  +12".
      R.push_back(std::to_string(I->ChangeType) + " " + I->Alias + " +" +
                  std::to_string(static_cast<int>((When - Base()) / Second + 0.5)));
    }
    return R;
  }

  std::string Root, Cfg, SavedConfig, SavedInstall, SavedConn;
  bool SavedDisable = false;
  TDirectoryCache Cache;
  TDirectoryCache* Previous = nullptr;
};

TEST_F(AccountJournalStamps, EveryChangeMovesTheStampTwoSeconds) {
  EXPECT_EQ(TAccountNotification::GetDomainLastModified("dom.com"), Stamp(Base()));
  TAccountNotification::AccountChanged("dom.com", "joe", accAdded);
  TAccountNotification::AccountChanged("dom.com", "joe", accPropertyChanged);  // the same second
  // Two changes at two seconds each give +4. The other spelling of the domain has to find the same
  // stamp.
  EXPECT_EQ(TAccountNotification::GetDomainLastModified("DOM.com"), Stamp(Base() + 4 * Second));
  EXPECT_EQ(FileUnit::FileAgeUTF8(Cfg, true), Stamp(Base() + 4 * Second));
  // The given stamp, +10, is later than the file's +4, so the step of two seconds starts from it
  // and ends at +12.
  TAccountNotification::DomainChanged("dom.com", Stamp(Base() + 10 * Second));
  EXPECT_EQ(TAccountNotification::GetDomainLastModified("dom.com"), Stamp(Base() + 12 * Second));
  EXPECT_EQ(Rows("dom.com"), (std::vector<std::string>{"3 joe +2", "0 joe +4", "5  +12"}));

  // With the journal switched off only the stamp moves.
  MailServer.DisableAcountChangeJournal = true;
  // The stamp still goes from +12 to +14, while the journal keeps its three rows.
  TAccountNotification::AccountChanged("dom.com", "ann", AccDeleted);
  EXPECT_EQ(TAccountNotification::GetDomainLastModified("dom.com"), Stamp(Base() + 14 * Second));
  EXPECT_EQ(Rows("dom.com").size(), 3u);
}

TEST_F(AccountJournalStamps, TouchFileCases) {
  // A value that no call would produce by chance, so the check below shows that a failed call
  // leaves it untouched.
  int32_t New = 77;
  // A missing file is not made: no stamp, and no row for its domain.
  EXPECT_FALSE(TAccountNotification::TouchFile(Root + "config/none.cfg", New, 0));
  EXPECT_EQ(New, 77);
  // The folder exists but holds no domain.cfg, so there is nothing to stamp and the result is -1.
  fs::create_directories(Root + "config/empty.org");
  TAccountNotification::AccountChanged("empty.org", "joe", accAdded);
  EXPECT_TRUE(Rows("empty.org").empty());
  EXPECT_EQ(TAccountNotification::GetDomainLastModified("empty.org"), -1);

  // A stamp that is no valid date gives the present time.
  ASSERT_TRUE(TAccountNotification::TouchFile(Cfg, New, 1));
  double When = 0;
  ASSERT_TRUE(rtl::FileDateToDateTime(New, When));
  // The difference is in days, so this only asks for a stamp less than one day from now.
  EXPECT_LT(std::abs(When - rtl::Now()), 1.0);
  EXPECT_EQ(FileUnit::FileAgeUTF8(Cfg, true), New);

  // Names that cannot be one folder of the configuration folder.
  for (const char* Bad : {"", ".", "..", "../config", "a/b", "a\\b"}) {
    SCOPED_TRACE(Bad);
    EXPECT_FALSE(TAccountNotification::SetDomainLastModified(Bad, New, 0));
    EXPECT_EQ(TAccountNotification::GetDomainLastModified(Bad), -1);
  }
  // The explicit length 9 keeps the zero byte and the "x" in the name; without it the string would
  // end at "dom.com", a valid domain.
  EXPECT_FALSE(TAccountNotification::SetDomainLastModified(std::string("dom.com\0x", 9), New, 0));
}

TEST_F(AccountJournalStamps, StampsThroughTheSmallFilesCache) {
  SmallFilesCacheUnit::TSmallFilesCache Files;
  SmallFilesCache = &Files;
  EXPECT_EQ(TAccountNotification::GetDomainLastModified("dom.com"), Stamp(Base()));
  TAccountNotification::AccountChanged("dom.com", "joe", accAliasChanged);
  EXPECT_EQ(TAccountNotification::GetDomainLastModified("dom.com"), Stamp(Base() + 2 * Second));
  // Reads the date from the disk itself, to show that the new stamp is not just held in the cache.
  EXPECT_EQ(FileUnit::FileAgeUTF8(Cfg, true), Stamp(Base() + 2 * Second));  // written through
  int32_t New = 0;
  EXPECT_FALSE(TAccountNotification::TouchFile(Root + "config/none.cfg", New, 0));
  EXPECT_FALSE(fs::exists(Root + "config/none.cfg"));
  // `Files` is destroyed when the test body ends, before `TearDown` runs, so the global pointer
  // has to be cleared here.
  SmallFilesCache = nullptr;
}

// The journal rows of dom.com as a reader merges them.
class AccountJournalMerge : public AccountJournalStamps {
 protected:
  // Writes rows straight into the journal, two seconds apart, without touching domain.cfg. N runs
  // on between calls, so a second call continues after the rows of the first.
  void Write(std::vector<std::pair<TAccountChangeType, std::string>> Changes) {
    int32_t T = Stamp(Base());
    for (auto& [Kind, Alias] : Changes) {
      T = Stamp(Base() + (++N) * 2 * Second);
      ASSERT_TRUE(TAccountNotification::InsertOneIntoJournal("dom.com", Alias, Kind, T));
    }
  }
  std::vector<std::string> Merged(bool& Config, bool& Dangerous) {
    std::unique_ptr<TAccountChangeList> L;
    // A failed read becomes a list entry, so that the comparison in the test fails visibly.
    if (!TAccountNotification::GetDomainChanges("dom.com", Stamp(Base()), Stamp(Base() + 1000 * Second), L, Config,
                                                Dangerous))
      return {"<failed>"};
    std::vector<std::string> R;
    for (auto& I : *L) R.push_back(std::to_string(I->ChangeType) + " " + I->Alias);
    return R;
  }
  int N = 0;
};

TEST_F(AccountJournalMerge, ChangesOfOneAccountCollapse) {
  // Both flags start opposite to the expected result, which proves that the call writes them.
  bool Config = true, Dangerous = false;
  Write({{accPropertyChanged, "joe"}, {accAdded, "joe"}, {accPrimaryAliasChanged, "joe"}});
  // The rows lie at +2, +4 and +6. The addition in the middle wins over the earlier and the later
  // change, so the merge does not simply keep the last kind.
  EXPECT_EQ(Merged(Config, Dangerous), std::vector<std::string>{"3 joe"});
  EXPECT_TRUE(Dangerous);
  EXPECT_FALSE(Config);
}

TEST_F(AccountJournalMerge, ConfigChangeAloneAndCaseOfAliases) {
  bool Config = false, Dangerous = true;
  Write({{accDomainConfigChanged, ""}});
  // A change of the domain's configuration is reported through the flag alone and makes no list
  // entry.
  EXPECT_TRUE(Merged(Config, Dangerous).empty());
  EXPECT_TRUE(Config);
  EXPECT_FALSE(Dangerous);

  // Aliases merge without regard to case; of equal kinds the latest stays;
  // the list runs from the latest change back.
  Write({{accAliasChanged, "Ann"}, {accPropertyChanged, "bob"}, {accAliasChanged, "ann"}, {AccDeleted, "eve"}});
  // The second call wrote at +4, +6, +8 and +10. "Ann" at +4 gives way to "ann" at +8, which
  // therefore comes before bob at +6.
  EXPECT_EQ(Merged(Config, Dangerous), (std::vector<std::string>{"4 eve", "1 ann", "0 bob"}));
  // Still set because the range begins at `Base()` and so takes in the configuration row at +2.
  EXPECT_TRUE(Config);
}

TEST_F(AccountJournalMerge, UnreadableJournal) {
  MailServer.DirectoryCacheConnectionString.Assign("");
  // Starts with a list in place, so the null check below shows that a failed read also drops the
  // caller's old list.
  std::unique_ptr<TAccountChangeList> L = std::make_unique<TAccountChangeList>();
  bool Config = true, Dangerous = true;
  EXPECT_FALSE(TAccountNotification::GetDomainChanges("dom.com", 0, Stamp(Base()), L, Config, Dangerous));
  EXPECT_EQ(L, nullptr);
  EXPECT_FALSE(TAccountNotification::InsertOneIntoJournal("dom.com", "joe", accAdded, Stamp(Base())));
}

// The same journal in a MariaDB database.
class AccountJournalMergeMySQL : public AccountJournalMerge {
 protected:
  void SetUp() override {
    // Has to run first: it saves the connection string that `TearDown` restores, and sets the one
    // replaced below.
    AccountJournalMerge::SetUp();
    bool SkipOnly = false;
    const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
    // A reason with SkipOnly set skips the test; a reason without it fails at the next check.
    if (!Why.empty() && SkipOnly) GTEST_SKIP() << Why;
    ASSERT_EQ(Why, "");
    MailServer.DirectoryCacheConnectionString.Assign(testsupport::MariaDBTestServer::ConnectionString());
    ASSERT_TRUE(Cache.DBCacheInit());
    DBInterface::TDBQuery* Q = Cache.QueryCache->GetQuery(MailServer.DirectoryCacheConnectionString.Str());
    ASSERT_NE(Q, nullptr);
    // The database lies outside the test folder, so rows of earlier runs would survive and be
    // counted here.
    EXPECT_TRUE(Cache.ProcessQueryWithTemplate("DELETE FROM AccountCacheJournals", {}, *Q, true, false));
    Cache.QueryCache->CloseQuery(Q);
  }
};

TEST_F(AccountJournalMergeMySQL, SavesStampedMergedAndRead) {
  TAccountNotification::AccountChanged("dom.com", "joe", accPropertyChanged);
  TAccountNotification::AccountChanged("dom.com", "Joe", accAdded);
  TAccountNotification::AccountChanged("dom.com", "ann", accPrimaryAliasChanged);
  // With 0 given, the step starts from the file's own stamp: +6 after three account changes, so
  // +8.
  TAccountNotification::DomainChanged("dom.com", 0);
  const int32_t Now = TAccountNotification::GetDomainLastModified("dom.com");
  EXPECT_EQ(Now, Stamp(Base() + 8 * Second));
  std::unique_ptr<TAccountChangeList> L;
  bool Config = false, Dangerous = false;
  ASSERT_TRUE(TAccountNotification::GetDomainChanges("dom.com", Stamp(Base()), Now, L, Config, Dangerous));
  // Four rows give two entries: joe and Joe merge into one, and the domain row only sets the
  // configuration flag.
  ASSERT_EQ(L->size(), 2u);
  EXPECT_EQ((*L)[0]->Alias, "ann");
  EXPECT_EQ((*L)[1]->ChangeType, accAdded);
  EXPECT_EQ((*L)[1]->TimeStamp, Stamp(Base() + 4 * Second));
  EXPECT_TRUE(Config);
  EXPECT_TRUE(Dangerous);
  // Read from the stamp of the second save: only what came after it.
  ASSERT_TRUE(TAccountNotification::GetDomainChanges("dom.com", Stamp(Base() + 4 * Second), Now, L, Config, Dangerous));
  // The start of the range is exclusive: Joe's row at +4 is left out and ann's at +6 remains. A
  // reader can therefore pass its last stamp again without getting old rows twice.
  EXPECT_EQ(L->size(), 1u);
}

TEST(AccountNotificationInstance, MadeAtStartUpFreedAtCloseDown) {
  EXPECT_EQ(globalAccountNotification, nullptr);
  InitAccountNotificationUnit();
  TAccountNotification* First = globalAccountNotification;
  EXPECT_NE(First, nullptr);
  // A second initialisation has to keep the existing object, so pointers taken earlier stay valid.
  InitAccountNotificationUnit();
  EXPECT_EQ(globalAccountNotification, First);
  DoneAccountNotificationUnit();
  EXPECT_EQ(globalAccountNotification, nullptr);
}

}  // namespace
