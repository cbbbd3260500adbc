// Challenge-response: whether the mode applies to accounts, aliases,
// addresses without an account and domains; who owns the challenge state
// of an address; and an account rename moving its entries in our storage
// library (db.so on SQLite), read back through SQLite of the test.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "accounts/tests/AccountTestFixture.h"
#include "db/DBUnit.h"
#include "smtp/SpamChallengeResponse.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using namespace SpamChallengeResponse;
using accounts_test::MakeUser;
using StructureUnit::MailServer;

// Lays out four domains that differ in what decides the mode and the owner: example.com has the
// mode on and an administrator address, other.org has it off and forwards unknown users, and
// backup.net and dist.net get no accounts. The tests ask through Mode and Owner, change single
// fields of the global MailServer or a domain file, and ask again. ChallengeStorageTest builds on
// the same accounts and adds a database.
class ChallengeTest : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    SetDomains({"example.com", "other.org", "backup.net", "dist.net"});
    auto Std = Domain();
    Std.Administrator.CR = true;
    Std.Administrator.AdminEmail.Assign("admin@example.com");
    WriteDomain("example.com", Std);
    auto Fwd = Domain();
    Fwd.Administrator.CR = false;
    Fwd.Administrator.UnknownUsersForward = StructureUnit::uutForward;
    Fwd.Administrator.UnknownUsersForwardTo.Assign("catch;second");
    // boss exists as an account, yet no case expects it as owner: a forward target that can be
    // found comes before the administrator.
    Fwd.Administrator.AdminEmail.Assign("boss");
    WriteDomain("other.org", Fwd);
    WriteDomain("backup.net", Domain(StructureUnit::dtBackup));
    WriteDomain("dist.net", Domain(StructureUnit::dtDistributed));
    // Lookups work on tables read from the domain files, so a test that rewrites a domain repeats
    // this call, as the owner test does.
    DomainUnit::LoadDomainTables();

    Save("example.com", MakeUser("ann;anna.berg"));
    Save("example.com", MakeUser("admin"));
    auto OptOut = MakeUser("optout");
    // This value is what sets optout apart from ann: the mode test expects false for it although
    // its domain has the mode on.
    OptOut.Properties.ServicesAccess = 0x80;
    Save("example.com", OptOut);
    Save("example.com", MakeUser("team", "", StructureUnit::aaMailingList));
    Save("other.org", MakeUser("catch"));
    Save("other.org", MakeUser("boss"));
    auto Gone = MakeUser("gone");
    // The account exists but may not receive, so ownership passes to the domain's forward target,
    // and returns to the account when that target cannot be found.
    Gone.AccountDisabled = StructureUnit::usDisabledReceive;
    Save("other.org", Gone);
  }
  // The address comes by value, so whatever the call does to the string stays in this copy. With a
  // null record and true the account is searched for.
  bool Mode(std::string Addr) { return CheckChallengeUserMode(Addr, nullptr, true); }
  std::string Owner(std::string Addr) { return GetChallengeRecipient(Addr, nullptr, true); }
};

TEST_F(ChallengeTest, ModeOfAccountsAliasesAndDomains) {
  struct TCase {
    const char* Addr;
    bool On;
  } Cases[] = {
      {"ann@example.com", true},        {"anna.berg@example.com", true}, {"ANN@Example.COM", true},
      {"optout@example.com", false},    {"nobody@example.com", true},    {"team@example.com", true},
      {"catch@other.org", false},       {"x@remote.test", true},
  };
  for (const TCase& C : Cases) EXPECT_EQ(Mode(C.Addr), C.On) << C.Addr;

  // The switches below are set one after another and stay set, so each expectation also holds with
  // the earlier ones in force. ann stays on here, which shows that this switch touches only
  // addresses without an account.
  MailServer.AntiSpam.SpamBypassNonUsers = true;
  EXPECT_FALSE(Mode("nobody@example.com"));
  EXPECT_TRUE(Mode("ann@example.com"));
  MailServer.Mailinglist_Quarantine_Disable = true;
  EXPECT_FALSE(Mode("team@example.com"));
  MailServer.AntiSpam.SpamOutgoingRules = StructureUnit::osrIgnore;
  EXPECT_FALSE(Mode("x@remote.test")) << "an unknown domain follows the outgoing rules";

  // Listed in the access group: always on.
  MailServer.CRAccessGroup.Assign("optout@example.com;catch@other.org");
  // The list overrides both the account's own setting (optout) and the domain's (catch). It goes
  // by address without regard to case: boss shares the domain of catch but is not listed and stays
  // off.
  EXPECT_TRUE(Mode("optout@example.com"));
  EXPECT_TRUE(Mode("Catch@Other.org"));
  EXPECT_FALSE(Mode("boss@other.org"));

  // A given account record counts as found, without a search.
  auto U = MakeUser("someone");
  // U is never saved, so the record passed by pointer is the only place where this user exists.
  U.Properties.ServicesAccess = 0x80;
  std::string A = "someone@example.com";
  MailServer.CRAccessGroup.Assign("");
  EXPECT_FALSE(CheckChallengeUserMode(A, &U, false));
}

TEST_F(ChallengeTest, OwnerOfAccountsAliasesAndDomains) {
  // An alias leads to the account's main address, and a source route with its brackets is stripped
  // before the search. Backup and distributed domains answer with the address itself, its letter
  // case kept, and a foreign domain has no owner.
  struct TCase {
    const char* Addr;
    const char* Owner;
  } Cases[] = {
      {"ann@example.com", "ann@example.com"},
      {"anna.berg@example.com", "ann@example.com"},
      {"<@relay.example.net:anna.berg@example.com>", "ann@example.com"},
      {"nobody@example.com", "admin@example.com"},
      {"nobody@other.org", "catch@other.org"},
      {"gone@other.org", "catch@other.org"},
      {"catch@other.org", "catch@other.org"},
      {"someone@backup.net", "someone@backup.net"},
      {"Someone@Dist.net", "Someone@Dist.net"},
      {"x@remote.test", ""},
  };
  for (const TCase& C : Cases) EXPECT_EQ(Owner(C.Addr), C.Owner) << C.Addr;

  // Forward target and administrator that do not exist: no owner.
  auto Fwd = Domain();
  Fwd.Administrator.UnknownUsersForward = StructureUnit::uutForward;
  Fwd.Administrator.UnknownUsersForwardTo.Assign("missing");
  // Replaces the domain file written in SetUp, so catch is no longer the target although its
  // account still exists.
  WriteDomain("other.org", Fwd);
  DomainUnit::LoadDomainTables();
  EXPECT_EQ(Owner("nobody@other.org"), "");
  EXPECT_EQ(Owner("gone@other.org"), "gone@other.org") << "the account keeps its own state";
}

/// Our storage library bound from the server root, and its SQLite file
/// read and written through a SQLite library of the test's own.
class ChallengeStorageTest : public ChallengeTest {
 protected:
  void SetUp() override {
    ChallengeTest::SetUp();
    // The copy has to be in the root before DBInit, which binds the library from there.
    fs::copy_file(ZANDREL_DB_SO, Root + "db.so", fs::copy_options::overwrite_existing);
    MailServer.SpamEngine = true;
    MailServer.AntiSpam.SpamChallengeConnection.Assign("challenge.db");
    // RTLD_LOCAL keeps these symbols out of the global scope, so they are reached only through
    // dlsym on this handle.
    Lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Lib, nullptr);
    ASSERT_TRUE(CommandUnit::DBInit(true));
    // The library makes its tables on first use.
    ASSERT_TRUE(ChallengeResponseUpdate("nobody@example.com", "", true));
    // Runs after the update above because the table does not exist earlier. Two rows belong to ann
    // and one to admin, so a rename can be seen to move the first two and leave the third.
    Exec("INSERT INTO Challenges (C_Owner, C_Sender, C_State, C_Time) VALUES "
         "('ann@example.com', 'friend@remote.test', 1, 0), ('ann@example.com', 'spam@bulk.test', 0, 0), "
         "('admin@example.com', 'x@remote.test', 1, 0)");
  }
  void TearDown() override {
    // The unit is shut down before the base class takes the server root away. TearDown also runs
    // after a failed assertion in SetUp, hence the null check on Lib.
    DBUnit::DoneDBUnit();
    if (Lib) dlclose(Lib);
    ChallengeTest::TearDown();
  }
  // The tests find the rows in this file, not under the name assigned to the connection setting in
  // SetUp.
  std::string DbFile() const { return CommandUnit::InstallPath + "storage.db"; }
  void Exec(const std::string& SQL) {
    using TOpen = int (*)(const char*, void**);
    using TExec = int (*)(void*, const char*, void*, void*, char**);
    using TClose = int (*)(void*);
    void* Db = nullptr;
    ASSERT_EQ(reinterpret_cast<TOpen>(dlsym(Lib, "sqlite3_open"))(DbFile().c_str(), &Db), 0);
    // A failed statement is only an EXPECT, so the close below is still reached. A failed open
    // above leaves the function at once.
    EXPECT_EQ(reinterpret_cast<TExec>(dlsym(Lib, "sqlite3_exec"))(Db, SQL.c_str(), nullptr, nullptr, nullptr), 0);
    reinterpret_cast<TClose>(dlsym(Lib, "sqlite3_close"))(Db);
  }
  /// "owner|sender" rows in order.
  std::vector<std::string> Entries() {
    using TOpen = int (*)(const char*, void**);
    using TPrepare = int (*)(void*, const char*, int, void**, const char**);
    using TStmt = int (*)(void*);
    using TText = const unsigned char* (*)(void*, int);
    std::vector<std::string> R;
    void* Db = nullptr;
    void* St = nullptr;
    // A failed open gives an empty list, which the comparison in the test then reports.
    if (reinterpret_cast<TOpen>(dlsym(Lib, "sqlite3_open"))(DbFile().c_str(), &Db) != 0) return R;
    reinterpret_cast<TPrepare>(dlsym(Lib, "sqlite3_prepare_v2"))(
        Db, "SELECT C_Owner, C_Sender FROM Challenges ORDER BY C_ID", -1, &St, nullptr);
    auto Step = reinterpret_cast<TStmt>(dlsym(Lib, "sqlite3_step"));
    auto Text = reinterpret_cast<TText>(dlsym(Lib, "sqlite3_column_text"));
    // St stays null if the statement cannot be prepared, for example without the table, and the
    // loop is skipped. sqlite3_step answers 100 while a row is ready. Its text pointers end with
    // the next step, so both are copied into a string right away.
    while (St && Step(St) == 100)
      R.push_back(std::string(reinterpret_cast<const char*>(Text(St, 0))) + "|" +
                  reinterpret_cast<const char*>(Text(St, 1)));
    // The statement goes first, since sqlite3_close refuses a connection that still has one open.
    // Finalizing a null statement does nothing.
    reinterpret_cast<TStmt>(dlsym(Lib, "sqlite3_finalize"))(St);
    reinterpret_cast<TStmt>(dlsym(Lib, "sqlite3_close"))(Db);
    return R;
  }
  void* Lib = nullptr;
};

TEST_F(ChallengeStorageTest, AccountRenameMovesItsEntries) {
  StructureUnit::TUserSetting U;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("ann@example.com", U, true));
  // Puts annie first and drops ann, while anna.berg stays an alias. The change of the first name
  // is what makes this save a rename.
  U.Alias.Assign("annie;anna.berg");
  // Looked up under the old name, which is still the stored one. A negative index means that the
  // account was not found.
  int32_t Index = AccountUnit::GetAccountIndex("example.com", "ann");
  ASSERT_GE(Index, 0);
  ASSERT_TRUE(AccountUnit::SaveAccount("example.com", U, Index, "test"));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"annie@example.com|friend@remote.test",
                                                  "annie@example.com|spam@bulk.test",
                                                  "admin@example.com|x@remote.test"}));
  // An update with true and no new name removes the owner's entries, here found in spite of the
  // different case. Of three rows the one of admin goes and two remain.
  EXPECT_TRUE(ChallengeResponseUpdate("Admin@Example.com", "", true));
  EXPECT_EQ(Entries().size(), 2u);

  MailServer.SpamEngine = false;
  // Would rename the entries back to ann, but is refused while the engine is off.
  EXPECT_FALSE(ChallengeResponseUpdate("annie@example.com", "ann@example.com", false)) << "engine off";
  EXPECT_EQ(Entries().size(), 2u);
}

}  // namespace
}  // namespace smtp_test
