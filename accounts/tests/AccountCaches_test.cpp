// The account caches: the simple per-domain cache of recently used records
// and the account list cache with its generations, journal patches and
// rebuilds, and the account lookup, walk and login through them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "accounts/AccountCacheSources.h"
#include "accounts/AccountListCache.h"
#include "accounts/SimpleAccountCache.h"
#include "accounts/tests/AccountTestFixture.h"
#include "db/DBUnit.h"

namespace accounts_test {
namespace {

using namespace AccountUnit;
using AccountNotificationUnit::TAccountChangeInfo;
using AccountNotificationUnit::TAccountChangeType;
using namespace AccountNotificationUnit;

/// Domain stamps and a journal kept in memory: every change moves the
/// domain's stamp by two and records a row.
class TMemoryJournal : public TAccountChangeSource {
 public:
  struct TRow {
    TAccountChangeType Type;
    std::string Alias;
    int32_t Stamp;
  };
  std::map<std::string, int32_t> Stamps;
  std::vector<std::pair<std::string, TRow>> Rows;
  bool Readable = true;

  int32_t GetDomainLastModified(std::string_view Domain) override {
    auto It = Stamps.find(std::string(Domain));
    return It == Stamps.end() ? 0 : It->second;
  }
  void Change(const std::string& Domain, const std::string& Alias, TAccountChangeType Type) {
    Stamps[Domain] += 2;
    Rows.push_back({Domain, {Type, Alias, Stamps[Domain]}});
  }
  void Touch(const std::string& Domain) { Stamps[Domain] += 2; }
  bool GetDomainChanges(std::string_view Domain, int32_t Old, int32_t New,
                        std::unique_ptr<AccountNotificationUnit::TAccountChangeList>& List, bool& ConfigChanged,
                        bool& DangerousChanges) override {
    if (!Readable) return false;
    ConfigChanged = DangerousChanges = false;
    List = std::make_unique<AccountNotificationUnit::TAccountChangeList>();
    std::map<std::string, TAccountChangeInfo*> ByAlias;
    for (auto& [D, R] : Rows) {
      if (D != Domain || R.Stamp <= Old || R.Stamp > New) continue;
      if (R.Type == accDomainConfigChanged) {
        ConfigChanged = true;
        continue;
      }
      if (R.Type == accPrimaryAliasChanged) DangerousChanges = true;
      TAccountChangeInfo*& Info = ByAlias[rtl::LowerCase(R.Alias)];
      if (!Info) {
        List->push_back(std::make_unique<TAccountChangeInfo>());
        Info = List->back().get();
      }
      if (R.Type >= Info->ChangeType) {
        Info->ChangeType = R.Type;
        Info->Alias = R.Alias;
        Info->TimeStamp = R.Stamp;
      }
    }
    return true;
  }
};

/// A stand-in for the storage library's account entries over a vector.
struct TMemoryStore {
  static inline std::vector<TUserSetting> Users;
  static inline int InitCalls = 0;
  static void Install() {
    Users.clear();
    InitCalls = 0;
    DBUnit::DBInitialized = true;
    DBUnit::DBInitUsers = [](std::string_view, StructureUnit::TUserInfo& FInfo, int32_t, int32_t) {
      ++InitCalls;
      FInfo.Count = static_cast<int32_t>(Users.size());
      FInfo.Ptr = nullptr;
      return true;
    };
    DBUnit::DBNextUser = [](StructureUnit::TUserInfo& FInfo) {
      const auto Pos = reinterpret_cast<intptr_t>(FInfo.Ptr);
      if (Pos >= static_cast<intptr_t>(Users.size())) return true;
      FInfo.User = Users[static_cast<size_t>(Pos)];
      FInfo.Index = 100 + static_cast<int32_t>(Pos);
      FInfo.Ptr = reinterpret_cast<void*>(Pos + 1);
      return false;
    };
    DBUnit::DBDoneUsers = [](StructureUnit::TUserInfo&) {};
    DBUnit::DBGetLocalUserEx = [](std::string_view Address, TUserSetting& User, int32_t& Index) {
      const std::string Alias(Address.substr(0, Address.find('@')));
      for (size_t i = 0; i < Users.size(); ++i)
        if (CommandUnit::CompareColumnItems(Alias, Users[i].Alias.View(), true, false)) {
          User = Users[i];
          Index = 100 + static_cast<int32_t>(i);
          return true;
        }
      return false;
    };
    DBUnit::DBGetDomain = [](std::string_view, TDomainConfig& Data) {
      std::memset(static_cast<void*>(&Data), 0, sizeof Data);
      return true;
    };
  }
  static void Remove() {
    DBUnit::DBInitUsers = nullptr;
    DBUnit::DBNextUser = nullptr;
    DBUnit::DBDoneUsers = nullptr;
    DBUnit::DBGetLocalUserEx = nullptr;
    DBUnit::DBGetDomain = nullptr;
    DBUnit::DBInitialized = false;
  }
  static TUserSetting* Find(const std::string& Alias) {
    for (auto& U : Users)
      if (CommandUnit::CompareColumnItems(Alias, U.Alias.View(), true, false)) return &U;
    return nullptr;
  }
};

double FakeNow = 45000.0;
double FakeClock() { return FakeNow; }
constexpr double Second = 1.0 / 86400;

class AccountCacheTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    CommandUnit::ProcessCriticalSections(true);
    SetAccountChangeSource(&Journal);
    FakeNow = 45000.0;
    AccountCacheClock = &FakeClock;
    MailServer.MaxAccountCache = 100;
  }
  void TearDown() override {
    FreeAccountListCache();
    FreeSimpleAccountCache();
    TMemoryStore::Remove();
    SetAccountChangeSource(nullptr);
    AccountCacheClock = nullptr;
    AccountTest::TearDown();
  }
  void WriteGroups(const std::string& Text) {
    fs::create_directories(CommandUnit::ConfigPath);
    std::ofstream(CommandUnit::ConfigPath + "groups.dat", std::ios::binary | std::ios::trunc) << Text;
  }
  /// Appends records to the domain's account file (scrambled, as stored).
  void Append(const std::string& Domain, std::vector<TUserSetting> Users) {
    fs::create_directories(CommandUnit::ConfigPath + Domain);
    std::ofstream Out(AccountFile(Domain), std::ios::binary | std::ios::app);
    for (auto& U : Users) {
      StructureUnit::CryptData(&U, sizeof U, 0);
      Out.write(reinterpret_cast<const char*>(&U), sizeof U);
    }
  }
  static std::vector<std::string> Walk(std::string_view Domain, std::string_view Query = {}, int32_t Position = 0,
                                       int32_t MaxCount = 0) {
    std::vector<std::string> R;
    StructureUnit::TUserInfo Info;
    EXPECT_TRUE(InitAccounts(Domain, Info, Query, Position, false, MaxCount));
    while (!NextAccount(Info)) R.emplace_back(StructureUnit::GetMainAlias(Info.User.Alias.View()));
    DoneAccounts(Info);
    return R;
  }
  TMemoryJournal Journal;
};

// ---- Simple account cache ----------------------------------------------------------------

TEST_F(AccountCacheTest, SimpleCacheFullPartWaitsForStaleEntries) {
  MailServer.MaxAccountCache = 10;
  TSimpleAccountCache Cache;
  for (int i = 0; i < 10; ++i) Cache.AddAccount("example.com", MakeUser("u" + std::to_string(i)));
  TUserSetting U;
  FakeNow += 30 * Second;
  Cache.AddAccount("example.com", MakeUser("late"));
  EXPECT_FALSE(Cache.GetAccountByAlias("late", "example.com", U));  // all ten used within the minute
  EXPECT_EQ(Cache.GetDomainCache("example.com", false)->Count(), 10);

  FakeNow += 60 * Second;
  ASSERT_TRUE(Cache.GetAccountByAlias("u0", "example.com", U));  // u0 used again: not stale
  FakeNow += 30 * Second;  // two minutes after the start: the others are stale
  Cache.AddAccount("example.com", MakeUser("late"));
  EXPECT_TRUE(Cache.GetAccountByAlias("late", "example.com", U));
  EXPECT_TRUE(Cache.GetAccountByAlias("u0", "example.com", U));
  EXPECT_EQ(Cache.GetDomainCache("example.com", false)->Count(), 9);  // 10 / 10 + 1 = 2 removed
  int Left = 0;
  for (int i = 1; i < 10; ++i) Left += Cache.GetAccountByAlias("u" + std::to_string(i), "example.com", U);
  EXPECT_EQ(Left, 7);

  // The cleanup ran just now: another new record waits for the next minute.
  Cache.AddAccount("example.com", MakeUser("later"));
  Cache.AddAccount("example.com", MakeUser("latest"));
  EXPECT_EQ(Cache.GetDomainCache("example.com", false)->Count(), 10);
  EXPECT_FALSE(Cache.GetAccountByAlias("latest", "example.com", U));
}

TEST_F(AccountCacheTest, SimpleCacheKeysAliasesAndReplacement) {
  WriteGroups("[team]\nann\nbert\n\n");
  TSimpleAccountCache Cache;
  TUserSetting U;
  // Domains never added are not made by a lookup.
  EXPECT_FALSE(Cache.GetAccountByAlias("x", "nowhere.test", U));
  EXPECT_EQ(Cache.GetDomainCache("nowhere.test", false), nullptr);

  // A group reference in the alias text: every member finds the record.
  Cache.AddAccount("example.com", MakeUser("Boss;[team]"));
  for (const char* A : {"boss", "ann", "bert"}) EXPECT_TRUE(Cache.GetAccountByAlias(A, "example.com", U)) << A;
  EXPECT_TRUE(Cache.GetAccountByUserName("boss", "example.com", U));

  // The same user name again replaces the record and drops aliases it lost,
  // even after the group file changed.
  WriteGroups("[team]\ncarl\n\n");
  TUserSetting New = MakeUser("boss;chief");
  New.MailBox.Assign("Boss");
  Cache.AddAccount("example.com", New);
  EXPECT_TRUE(Cache.GetAccountByAlias("chief", "example.com", U));
  for (const char* A : {"ann", "bert", "carl"}) EXPECT_FALSE(Cache.GetAccountByAlias(A, "example.com", U)) << A;
  EXPECT_EQ(Cache.GetDomainCache("example.com", false)->Count(), 1);

  // An empty mailbox name keys by ";" and the alias text: no clash with a
  // user whose name is that text.
  TUserSetting List = MakeUser("Staff", "", StructureUnit::aaMailingList);
  Cache.AddAccount("example.com", List);
  TUserSetting Named = MakeUser("other");
  Named.MailBox.Assign("staff");
  Cache.AddAccount("example.com", Named);
  EXPECT_TRUE(Cache.GetAccountByUserName(";staff", "example.com", U));
  EXPECT_EQ(U.Attribute, StructureUnit::aaMailingList);
  EXPECT_TRUE(Cache.GetAccountByUserName("staff", "example.com", U));
  EXPECT_EQ(std::string(U.Alias.View()), "other");
  EXPECT_EQ(Cache.GetDomainCache("example.com", false)->Count(), 3);

  // A moved domain stamp empties the part at the next access.
  Journal.Touch("example.com");
  EXPECT_FALSE(Cache.GetAccountByAlias("chief", "example.com", U));
  EXPECT_FALSE(Cache.GetAccountByUserName("staff", "example.com", U));
  Cache.AddAccount("example.com", MakeUser("boss"));
  EXPECT_TRUE(Cache.GetAccountByAlias("boss", "example.com", U));
}

// ---- Account list cache --------------------------------------------------------------------

TEST_F(AccountCacheTest, ListCacheLimitAndAliasIndexes) {
  WriteGroups("[sales]\nsally\nsales-*\n\n");
  Append("example.com", {MakeUser("joe;[sales]"), MakeUser("star*;ann"), MakeUser("bob")});
  struct { int32_t Max; bool Cached; } Limits[] = {{3, true}, {2, false}};
  for (const auto& L : Limits) {
    MailServer.MaxAccountCache = L.Max;
    TAccountListCache Cache;
    TUserSetting U;
    bool IsCache = true;
    EXPECT_EQ(Cache.GetAccount("bob", "example.com", U, IsCache), L.Cached) << L.Max;
    EXPECT_EQ(IsCache, L.Cached);
    if (!L.Cached) continue;
    struct { const char* Alias; const char* Main; } Cases[] = {
        {"joe", "joe"}, {"sally", "joe"}, {"sales-east", "joe"},  // plain, group member, wild member
        {"star*", "star*"}, {"ann", "star*"},                     // a starred alias matches only itself
        {"starlet", nullptr}, {"sales", nullptr}, {"nobody", nullptr}};
    for (const auto& C : Cases) {
      const bool Found = Cache.GetAccount(C.Alias, "example.com", U, IsCache);
      EXPECT_EQ(Found, C.Main != nullptr) << C.Alias;
      if (Found && C.Main) {
        EXPECT_EQ(StructureUnit::GetMainAlias(U.Alias.View()), C.Main) << C.Alias;
      }
    }
  }
  // A domain that grows past the limit is no longer cached; the store answers.
  MailServer.MaxAccountCache = 3;
  CreateAccountListCache();
  TUserSetting U;
  bool IsCache = false;
  ASSERT_TRUE(AccountCache->GetAccount("bob", "example.com", U, IsCache));
  Append("example.com", {MakeUser("dora")});
  Journal.Touch("example.com");
  EXPECT_FALSE(AccountCache->GetAccount("bob", "example.com", U, IsCache));
  EXPECT_FALSE(IsCache);
  EXPECT_TRUE(GetLocalAccount("dora@example.com", U, false));
  EXPECT_EQ(Walk("example.com").size(), 4u);
}

TEST_F(AccountCacheTest, ListCacheRebuildsOnStampAndWalksKeepTheirGeneration) {
  CreateAccountListCache();
  Append("example.com", {MakeUser("a1"), MakeUser("a2"), MakeUser("a3")});
  StructureUnit::TUserInfo Old;
  ASSERT_TRUE(InitAccounts("example.com", Old));
  ASSERT_TRUE(Old.IsCache);
  ASSERT_FALSE(NextAccount(Old));
  EXPECT_EQ(std::string(Old.User.Alias.View()), "a1");

  // Without a stamp change the file is not read again.
  Append("example.com", {MakeUser("a4")});
  TUserSetting U;
  bool IsCache = false;
  EXPECT_FALSE(AccountCache->GetAccount("a4", "example.com", U, IsCache));
  EXPECT_TRUE(IsCache);
  // A moved stamp rebuilds (twice: the walk's generation outlives both).
  Journal.Touch("example.com");
  EXPECT_TRUE(AccountCache->GetAccount("a4", "example.com", U, IsCache));
  Append("example.com", {MakeUser("a5")});
  Journal.Touch("example.com");
  EXPECT_TRUE(AccountCache->GetAccount("a5", "example.com", U, IsCache));
  EXPECT_EQ(Walk("example.com"), (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5"}));

  std::vector<std::string> Rest;
  while (!NextAccount(Old)) Rest.emplace_back(Old.User.Alias.View());
  EXPECT_EQ(Rest, (std::vector<std::string>{"a2", "a3"}));
  DoneAccounts(Old);
  EXPECT_FALSE(Old.Open);
  DoneAccounts(Old);  // harmless twice

  // Position, limit and the query hook on the cached walk.
  EXPECT_EQ(Walk("example.com", {}, 1, 2), (std::vector<std::string>{"a2", "a3"}));
  EXPECT_TRUE(Walk("example.com", {}, 10).empty());
  CommandUnit::SearchQueryUser = [](std::string_view Q, StructureUnit::TUserInfo& I) {
    return std::string(I.User.Alias.View()) != Q;
  };
  EXPECT_EQ(Walk("example.com", "a2"), (std::vector<std::string>{"a1", "a3", "a4", "a5"}));
}

TEST_F(AccountCacheTest, ListCachePatchesFromTheJournal) {
  MailServer.Config.EventLog.DBSetting = StructureUnit::dbDB;
  TMemoryStore::Install();
  WriteGroups("[crew]\nbob\nsales-*\n\n");
  for (int i = 0; i < 12; ++i) TMemoryStore::Users.push_back(MakeUser("u" + std::to_string(i)));
  TMemoryStore::Users[3] = MakeUser("u3;[crew]");
  TAccountListCache Cache;
  TUserSetting U;
  bool IsCache = false;
  ASSERT_TRUE(Cache.GetAccount("u0", "db.test", U, IsCache));
  ASSERT_EQ(TMemoryStore::InitCalls, 1);
  ASSERT_TRUE(Cache.GetAccount("sales-x", "db.test", U, IsCache));

  // Four changes (12 / 3) are applied in place.
  TMemoryStore::Find("u1")->Name.Assign("Renamed");
  Journal.Change("db.test", "u1", accPropertyChanged);
  *TMemoryStore::Find("u2") = MakeUser("u2;second");
  Journal.Change("db.test", "u2", accAliasChanged);
  // The group goes, a plain alias that the group also held comes: it stays.
  *TMemoryStore::Find("u3") = MakeUser("u3;bob");
  Journal.Change("db.test", "u3", accAliasChanged);
  TMemoryStore::Users.push_back(MakeUser("new;fresh"));
  Journal.Change("db.test", "new", accAdded);
  ASSERT_TRUE(Cache.GetAccount("u1", "db.test", U, IsCache));
  EXPECT_EQ(TMemoryStore::InitCalls, 1);
  EXPECT_EQ(std::string(U.Name.View()), "Renamed");
  EXPECT_TRUE(Cache.GetAccount("second", "db.test", U, IsCache));
  EXPECT_TRUE(Cache.GetAccount("bob", "db.test", U, IsCache));
  EXPECT_FALSE(Cache.GetAccount("sales-x", "db.test", U, IsCache));
  ASSERT_TRUE(Cache.GetAccount("fresh", "db.test", U, IsCache));
  std::vector<TUserSetting> Named;
  Cache.GetDomainObject("db.test", true)->GetUserNameList("NEW", Named);
  ASSERT_EQ(Named.size(), 1u);
  EXPECT_EQ(Cache.GetDomainObject("db.test", true)->AccountCount(), 13);

  // A deleted account leaves every index, even entries of a group file
  // that changed after it was indexed.
  TMemoryStore::Users.push_back(MakeUser("grouped;[crew]"));
  Journal.Change("db.test", "grouped", accAdded);
  ASSERT_TRUE(Cache.GetAccount("sales-y", "db.test", U, IsCache));
  WriteGroups("[crew]\nsomeone\n\n");
  Journal.Change("db.test", "grouped", AccDeleted);
  EXPECT_FALSE(Cache.GetAccount("sales-y", "db.test", U, IsCache));
  EXPECT_FALSE(Cache.GetAccount("grouped", "db.test", U, IsCache));
  EXPECT_EQ(TMemoryStore::InitCalls, 1);

  // Five changes of a domain of 13 (more than 13 / 3 = 4) rebuild.
  for (int i = 4; i < 9; ++i) Journal.Change("db.test", "u" + std::to_string(i), accPropertyChanged);
  ASSERT_TRUE(Cache.GetAccount("u0", "db.test", U, IsCache));
  EXPECT_EQ(TMemoryStore::InitCalls, 2);
  // A primary alias change always rebuilds, as does an unreadable journal.
  Journal.Change("db.test", "u5", accPrimaryAliasChanged);
  ASSERT_TRUE(Cache.GetAccount("u0", "db.test", U, IsCache));
  EXPECT_EQ(TMemoryStore::InitCalls, 3);
  Journal.Readable = false;
  Journal.Change("db.test", "u6", accPropertyChanged);
  ASSERT_TRUE(Cache.GetAccount("u0", "db.test", U, IsCache));
  EXPECT_EQ(TMemoryStore::InitCalls, 4);

  // A store that can not be walked keeps the old list and tries again.
  Journal.Touch("db.test");
  auto SavedInit = DBUnit::DBInitUsers;
  DBUnit::DBInitUsers = [](std::string_view, StructureUnit::TUserInfo&, int32_t, int32_t) { return false; };
  EXPECT_TRUE(Cache.GetAccount("u0", "db.test", U, IsCache));
  EXPECT_FALSE(Cache.GetDomainObject("db.test", true)->CacheIsActual());
  DBUnit::DBInitUsers = SavedInit;
  EXPECT_TRUE(Cache.GetAccount("u0", "db.test", U, IsCache));
  EXPECT_TRUE(Cache.GetDomainObject("db.test", true)->CacheIsActual());
  EXPECT_EQ(TMemoryStore::InitCalls, 5);
}

TEST_F(AccountCacheTest, DifferenceAliasesTable) {
  struct { const char* Old; const char* New; std::vector<std::string> Del, Add; } Cases[] = {
      {"a;b;c", "b;c;d", {"a"}, {"d"}},
      {"", "x;y", {}, {"x", "y"}},
      {"x;y", "", {"x", "y"}, {}},
      {"A;b", "a;b", {"A"}, {"a"}},  // exact comparison
      {" a", "a", {" a"}, {"a"}},
  };
  for (const auto& C : Cases) {
    std::vector<std::string> Del, Add;
    DifferenceAliases(C.Old, C.New, Del, Add);
    EXPECT_EQ(Del, C.Del) << C.Old << " -> " << C.New;
    EXPECT_EQ(Add, C.Add) << C.Old << " -> " << C.New;
  }
}

TEST_F(AccountCacheTest, ListCacheReport) {
  Append("example.com", {MakeUser("joe;Joseph"), MakeUser("ann")});
  TAccountListCache Cache;
  TAccountListDomain* D = Cache.GetDomainObject("example.com", false);
  TAccountListHandle* H = D->Acquire();
  EXPECT_EQ(H->GetTextReport(),
            "Account List:\r\njoe@example.com\r\nann@example.com\r\n\r\n"
            "Alias Hash:\r\nann->ann@example.com\r\njoe->joe@example.com\r\njoseph->joe@example.com\r\n\r\n"
            "Username Hash:\r\nann->ann@example.com\r\njoe->joe@example.com\r\n");
  D->Release(H);
  EXPECT_EQ(H, nullptr);
}

// Lookups copy records out while other threads rebuild the generations
// under them; a freed generation is never read (checked by the sanitizer
// builds).
TEST_F(AccountCacheTest, ListCacheLookupsDuringRebuilds) {
  std::vector<TUserSetting> Users;
  for (int i = 0; i < 20; ++i) Users.push_back(MakeUser("w" + std::to_string(i)));
  Append("example.com", Users);
  TAccountListCache Cache;
  TUserSetting U;
  bool IsCache = false;
  ASSERT_TRUE(Cache.GetAccount("w0", "example.com", U, IsCache));
  std::atomic<int> StampValue{0};
  struct TMovingStamp : TAccountChangeSource {
    std::atomic<int>* V;
    int32_t GetDomainLastModified(std::string_view) override { return V->load(); }
  } Moving;
  Moving.V = &StampValue;
  SetAccountChangeSource(&Moving);
  std::atomic<bool> Stop{false};
  std::atomic<int> Misses{0};
  std::thread Reader([&] {
    TUserSetting R;
    bool C = false;
    while (!Stop) {
      StructureUnit::TUserInfo Info;
      if (Cache.First("example.com", Info, 0)) {
        int N = 0;
        while (!Cache.Next(Info)) ++N;
        if (N != 20) ++Misses;
        Cache.Done(Info);
      }
      if (!Cache.GetAccount("w19", "example.com", R, C)) ++Misses;
    }
  });
  for (int i = 1; i <= 200; ++i) {
    StampValue = i * 2;
    Cache.GetAccount("w1", "example.com", U, IsCache);
  }
  Stop = true;
  Reader.join();
  SetAccountChangeSource(&Journal);
  EXPECT_EQ(Misses, 0);
}

// ---- Lookup, walk and login through the caches ----------------------------------------------

TEST_F(AccountCacheTest, LookupUsesTheCachesBeforeTheStore) {
  Save("example.com", MakeUser("joe;joseph", "pw1"));
  Save("other.org", MakeUser("ann", "pw2"));
  CreateSimpleAccountCache();
  TUserSetting U;
  // The simple cache takes what the store gave and answers next time,
  // until the domain stamp moves.
  ASSERT_TRUE(GetLocalAccount("Joseph@Example.com", U, false));
  fs::remove(AccountFile("example.com"));
  ASSERT_TRUE(GetLocalAccount("joe@example.com", U, false));
  EXPECT_EQ(std::string(U.Password.View()), "pw1");
  EXPECT_EQ(int32_t{U.TrueDomainIndex}, 1);
  Journal.Touch("example.com");
  EXPECT_FALSE(GetLocalAccount("joe@example.com", U, false));

  // A domain the list cache holds is answered by it alone.
  CreateAccountListCache();
  ASSERT_TRUE(GetLocalAccount("ann@other.org", U, false));
  EXPECT_EQ(int32_t{U.TrueDomainIndex}, 2);
  Append("other.org", {MakeUser("late")});
  EXPECT_FALSE(GetLocalAccount("late@other.org", U, false));
  MailServer.DisableAccountCache = 1;
  EXPECT_TRUE(GetLocalAccount("late@other.org", U, false));
  MailServer.DisableAccountCache = 0;

  // The domain record comes from the list cache too.
  TDomainConfig Cfg = Domain();
  Cfg.DiskQuota = 7;
  WriteDomain("other.org", Cfg);
  Journal.Touch("other.org");
  TDomainConfig Read;
  ASSERT_TRUE(DomainUnit::GetDomain("other.org", Read));
  EXPECT_EQ(uint32_t{Read.DiskQuota}, 7u);
}

TEST_F(AccountCacheTest, NameLoginThroughTheCaches) {
  Save("example.com", MakeUser("joe", "pw1"));
  Save("other.org", MakeUser("ann", "pw2"));
  CreateAccountListCache();
  TUserSetting U;
  std::string D;
  ASSERT_TRUE(AuthenticateUser(gmPASS, "ann", "pw2", {}, U, D, {}, true));
  EXPECT_EQ(D, "other.org");
  // The list cache holds both domains: the files are not read again.
  fs::remove(AccountFile("other.org"));
  EXPECT_TRUE(AuthenticateUser(gmPASS, "ann", "pw2", {}, U, D, {}, true));
  EXPECT_FALSE(AuthenticateUser(gmPASS, "ann", "wrong", {}, U, D, {}, true));
}

}  // namespace
}  // namespace accounts_test
