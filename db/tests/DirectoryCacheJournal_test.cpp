// The account-change journal table of the directory cache: rows written in
// one transaction, read between two stamps, and pruned on a ten-hour clock
// per domain, on an SQLite file and on the throwaway MariaDB server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "core/AccountNotificationUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "db/DBInterface.h"
#include "db/DirectoryCacheUnit.h"
#include "platform/rtl/FileSystem.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace DirectoryCacheUnit;
using AccountNotificationUnit::TAccountChangeInfo;
using AccountNotificationUnit::TAccountChangeType;
using DBInterface::TDBQuery;
using DBInterface::TDBQueryCache;
using StructureUnit::MailServer;
using TList = TDirectoryCache::TAccountChangeList;
using namespace AccountNotificationUnit;

constexpr uint32_t Hour = 3600u * 1000u;
constexpr uint32_t Day = 86400;
// An even Unix time (file stamps hold even seconds) in 2024.
constexpr uint32_t T0 = 1718000000;

int32_t Stamp(uint32_t Unix) { return rtl::DateTimeToFileDate(SystemUnit::UnixTimeToDateTime(Unix)); }

TList Changes(std::vector<std::tuple<TAccountChangeType, std::string, uint32_t>> Rows) {
  TList L;
  for (auto& [Kind, Alias, Unix] : Rows) {
    auto I = std::make_unique<TAccountChangeInfo>();
    I->ChangeType = Kind;
    I->Alias = Alias;
    I->TimeStamp = Stamp(Unix);
    L.push_back(std::move(I));
  }
  return L;
}

// "<kind> <alias> <unix time>" per row.
std::vector<std::string> Texts(const std::unique_ptr<TList>& L) {
  std::vector<std::string> R;
  if (!L) return {"<none>"};
  for (auto& I : *L)
    R.push_back(std::to_string(I->ChangeType) + " " + I->Alias + " " +
                std::to_string(SystemUnit::FileDateToUnixTimeSafe(I->TimeStamp)));
  return R;
}

class AccountJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandUnit::InitCommandUnit();  // the named locks and sessions, as the start-up makes them
    Root = (fs::temp_directory_path() / ("zandrel-acjournal-" + std::to_string(::getpid()))).string() + "/";
    fs::create_directories(Root);
    SavedInstall = CommandUnit::InstallPath;
    SavedConn = MailServer.DirectoryCacheConnectionString.Str();
    CommandUnit::InstallPath = Root;
    UseDatabase(Root + "dircache.db;;;;;3");
  }
  void TearDown() override {
    Cache.reset();
    MailServer.DirectoryCacheConnectionString.Assign(SavedConn);
    CommandUnit::InstallPath = SavedInstall;
    std::error_code EC;
    fs::remove_all(Root, EC);
  }
  void UseDatabase(const std::string& C) {
    Conn = C;
    MailServer.DirectoryCacheConnectionString.Assign(Conn);
    Cache = std::make_unique<TDirectoryCache>();
    Cache->TickSource = [this] { return Tick; };
  }
  std::unique_ptr<TList> Read(const std::string& Domain, uint32_t Old, uint32_t New) {
    std::unique_ptr<TList> L;
    EXPECT_TRUE(Cache->GetAccountCacheJournal(Domain, Old ? Stamp(Old) : 0, Stamp(New), L));
    return L;
  }
  size_t RowCount() {
    std::unique_ptr<TDBQuery> Q = TDBQueryCache::GetQueryWithoutCache("", Conn);
    const int64_t N =
        TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS n FROM AccountCacheJournals", Q.get(), "n", true, false);
    TDBQueryCache::CloseQueryWithoutCache(Q);
    return static_cast<size_t>(N);
  }
  bool Exec(const std::string& SQL) {
    std::unique_ptr<TDBQuery> Q = TDBQueryCache::GetQueryWithoutCache("", Conn);
    std::string Err;
    const bool Ok = Q && TDBQueryCache::GeneralProcessQuery(SQL, Q.get(), Err);
    TDBQueryCache::CloseQueryWithoutCache(Q);
    return Ok;
  }

  // Writes, reads between two stamps, then prunes on the clock.
  void WriteReadAndPrune() {
    EXPECT_TRUE(Cache->InsertIntoAccountCacheJournal("dom.com", nullptr));
    TList Empty;
    EXPECT_TRUE(Cache->InsertIntoAccountCacheJournal("dom.com", &Empty));
    EXPECT_EQ(RowCount(), 0u);

    TList L = Changes({{accAdded, "joe", T0 - 10 * Day},
                       {accPropertyChanged, "joe", T0},
                       {accAliasChanged, "ann", T0 + 2},
                       {accDomainConfigChanged, "", T0 + 4},
                       {AccDeleted, "bob", T0 + 10 * Day}});
    ASSERT_TRUE(Cache->InsertIntoAccountCacheJournal("dom.com", &L));
    TList Other = Changes({{accAdded, "eve", T0 - 10 * Day}});
    ASSERT_TRUE(Cache->InsertIntoAccountCacheJournal("other.org", &Other));
    EXPECT_EQ(L.size(), 5u);  // the list stays the caller's

    // After the old stamp, up to and with the new one.
    EXPECT_EQ(Texts(Read("dom.com", T0, T0 + 4)),
              (std::vector<std::string>{"1 ann " + std::to_string(T0 + 2), "5  " + std::to_string(T0 + 4)}));
    EXPECT_EQ(Texts(Read("dom.com", T0 - 2, T0)), std::vector<std::string>{"0 joe " + std::to_string(T0)});
    EXPECT_TRUE(Read("dom.com", T0 + 2, T0 + 2)->empty());
    EXPECT_TRUE(Read("nowhere.net", 0, T0 + 20 * Day)->empty());
    EXPECT_EQ(Read("other.org", 0, T0)->size(), 1u);

    // The first read of dom.com started its clock; nine hours later nothing
    // goes, ten hours and a second later the rows three days outside the
    // window do, of that domain only.
    Tick += 9 * Hour;
    Read("dom.com", T0, T0 + 4);
    EXPECT_EQ(RowCount(), 6u);
    Tick += Hour + 1000;
    Read("dom.com", 0, T0 + 4);  // no old stamp: never prunes
    EXPECT_EQ(RowCount(), 6u);
    Tick += 11 * Hour;
    Read("dom.com", T0, T0 + 4);
    EXPECT_EQ(RowCount(), 4u);
    EXPECT_EQ(Texts(Read("dom.com", 0, T0 + 20 * Day)).size(), 3u);
    EXPECT_EQ(Read("other.org", 0, T0)->size(), 1u);  // another domain's stamps move on their own
  }

  std::string Root, Conn, SavedInstall, SavedConn;
  std::unique_ptr<TDirectoryCache> Cache;
  uint32_t Tick = 5000;
};

TEST_F(AccountJournal, WrittenReadAndPrunedOnSQLite) { WriteReadAndPrune(); }

TEST_F(AccountJournal, AFailedRowRollsTheListBack) {
  ASSERT_TRUE(Cache->DBCacheInit());
  ASSERT_TRUE(Exec("CREATE TRIGGER refuse BEFORE INSERT ON AccountCacheJournals WHEN NEW.alias='bad' BEGIN "
                   "SELECT RAISE(ABORT, 'refused'); END"));
  TList L = Changes({{accAdded, "good", T0}, {accAdded, "bad", T0 + 2}, {accAdded, "late", T0 + 4}});
  EXPECT_FALSE(Cache->InsertIntoAccountCacheJournal("dom.com", &L));
  EXPECT_EQ(RowCount(), 0u);
}

TEST_F(AccountJournal, NoDatabaseNoJournal) {
  UseDatabase("");
  TList L = Changes({{accAdded, "joe", T0}});
  EXPECT_FALSE(Cache->InsertIntoAccountCacheJournal("dom.com", &L));
  std::unique_ptr<TList> Out = std::make_unique<TList>();
  EXPECT_FALSE(Cache->GetAccountCacheJournal("dom.com", 0, Stamp(T0), Out));
  EXPECT_EQ(Out, nullptr);

  // A read whose select fails leaves no list either.
  UseDatabase(Root + "dircache.db;;;;;3");
  ASSERT_TRUE(Cache->DBCacheInit());
  ASSERT_TRUE(Exec("DROP TABLE AccountCacheJournals"));
  EXPECT_FALSE(Cache->GetAccountCacheJournal("dom.com", 0, Stamp(T0), Out));
  EXPECT_EQ(Out, nullptr);
}

class AccountJournalMySQL : public AccountJournal {
 protected:
  void SetUp() override {
    AccountJournal::SetUp();
    bool SkipOnly = false;
    const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
    if (!Why.empty() && SkipOnly) GTEST_SKIP() << Why;
    ASSERT_EQ(Why, "");
    UseDatabase(testsupport::MariaDBTestServer::ConnectionString());
    ASSERT_TRUE(Cache->DBCacheInit());
    ASSERT_TRUE(Exec("DELETE FROM AccountCacheJournals"));
  }
  void TearDown() override {
    if (Cache) Exec("DELETE FROM AccountCacheJournals");
    AccountJournal::TearDown();
  }
};

TEST_F(AccountJournalMySQL, WrittenReadAndPrunedOnMariaDB) { WriteReadAndPrune(); }

}  // namespace
