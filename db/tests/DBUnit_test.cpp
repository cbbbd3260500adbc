// The storage library binding: where the library is looked for, which entry
// points are taken, how it is unbound; and our own storage library answering
// the account, domain and log calls from its SQLite file.

#include "db/DBUnit.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/tests/AccountTestFixture.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "db/DBMainUnit.h"
#include "testsupport/SelfChildProcesses.h"

namespace fs = std::filesystem;
using accounts_test::MakeUser;
using StructureUnit::MailServer;
using StructureUnit::TDomainConfig;
using StructureUnit::TUserInfo;
using StructureUnit::TUserSetting;

namespace {

// The first group of tests copies storage libraries into a temporary folder tree, binds them with
// InitDBUnit and checks which file was loaded, which entry points were taken and what unbinding
// calls. The second group puts the real storage library into the account fixture's server root,
// works through the account, domain and log units, and reads the resulting SQLite file directly.
// The binding is process-wide, so each fixture undoes it in TearDown. ReadText returns a whole
// file, or empty text if it cannot be opened.
std::string ReadText(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// Creates the folders on the way and overwrites an older copy, so successive cases can put
// different libraries at the same path.
void Place(const std::string& Library, const std::string& Target) {
  fs::create_directories(fs::path(Target).parent_path());
  fs::copy_file(Library, Target, fs::copy_options::overwrite_existing);
}

/// The file the bound library was loaded from.
std::string BoundFile() {
  Dl_info Info{};
  // The loader maps the address of a bound function back to its file. DBDoneConnection serves as
  // the probe, so the answer is empty while nothing is bound.
  if (!DBUnit::DBDoneConnection || !dladdr(reinterpret_cast<void*>(DBUnit::DBDoneConnection), &Info)) return {};
  return Info.dli_fname ? Info.dli_fname : "";
}

/// A base folder holding the server root "root/" (InstallPath) and, beside
/// it, the sibling folder "db/"; the binding undone afterwards.
class DBBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandUnit::InitCommandUnit();
    // The copy must be taken before the record is zeroed below; TearDown writes it back for the
    // tests that follow in the same process.
    Saved = std::make_unique<StructureUnit::TMailServer>(MailServer);
    SavedInstall = CommandUnit::InstallPath;
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char Tmpl[] = "/tmp/dbunit_test_XXXXXX";
    Base = std::string(::mkdtemp(Tmpl)) + "/";
    Root = Base + "root/";
    fs::create_directories(Root);
    // The trailing slash matters: library names are appended directly, giving Root followed by
    // db.so.
    CommandUnit::InstallPath = Root;
    std::memset(static_cast<void*>(&MailServer), 0, sizeof MailServer);
    MailServer.LogPath.Assign("logs\\");
  }
  void TearDown() override {
    // Unbinding comes first, while the server record, the installation path and the files are
    // still those the library was bound with.
    DBUnit::DoneDBUnit();
    CommandUnit::ErrorLogging = false;
    MailServer = *Saved;
    CommandUnit::InstallPath = SavedInstall;
    fs::remove_all(Base);
  }
  /// Lines of the error log files written so far.
  std::string ErrorLog() const {
    std::string All;
    std::error_code EC;
    // The error code form gives an empty walk instead of an exception when no log folder was made.
    // Only files whose names begin with e are collected, in whatever order the folder lists them.
    for (auto& E : fs::directory_iterator(Root + "logs/", EC))
      if (E.path().filename().string().rfind("e", 0) == 0) All += ReadText(E.path().string());
    return All;
  }

  std::unique_ptr<StructureUnit::TMailServer> Saved;
  std::string SavedInstall, Base, Root;
};

}  // namespace

// Each case places fewer copies than the one before, so the next place in the order has to answer.
// In the first case all three hold a library and only the one in the installation folder may be
// loaded.
TEST_F(DBBindingTest, SearchOrderStopsAtTheFirstNameThatLoads) {
  struct {
    const char* Name;
    std::vector<std::string> Placed;  // relative to the base folder
    std::string Expected;
  } const Cases[] = {
      {"installation folder", {"root/db.so", "root/lib/db.so", "db/db.so"}, "root/db.so"},
      {"lib folder second", {"root/lib/db.so", "db/db.so"}, "root/lib/db.so"},
      {"sibling db folder fourth", {"db/db.so"}, "db/db.so"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    for (const auto& P : C.Placed) Place(ZANDREL_FAKEDB_FULL, Base + P);
    ASSERT_TRUE(DBUnit::InitDBUnit());
    EXPECT_TRUE(DBUnit::DBInitialized);
    EXPECT_NE(DBUnit::LB, nullptr);
    // Both paths are normalised, because the loader may report the sibling folder by a route
    // through the root, with .. in it.
    EXPECT_EQ(fs::weakly_canonical(BoundFile()), fs::weakly_canonical(Base + C.Expected));
    // Without this the next case would keep the present binding and load nothing. The copies are
    // removed next, so that each case sees only its own.
    DBUnit::DoneDBUnit();
    for (const auto& P : C.Placed) fs::remove(Base + P);
  }
}

// The file is deleted between the two calls, so a second load from it could not succeed. Success
// with an unchanged handle shows that the existing binding was kept; a library already loaded
// survives the removal of its file.
TEST_F(DBBindingTest, SecondBindingLoadsNothingAgain) {
  Place(ZANDREL_FAKEDB_FULL, Root + "db.so");
  ASSERT_TRUE(DBUnit::InitDBUnit());
  void* Handle = DBUnit::LB;
  fs::remove(Root + "db.so");
  EXPECT_TRUE(DBUnit::InitDBUnit());
  EXPECT_EQ(DBUnit::LB, Handle);
}

TEST_F(DBBindingTest, EntryPointsAreTakenByNameAndMissingOnesStayNull) {
  // The count and the entries at 0, 3 and 69 pin the table at both ends, so a name added, dropped
  // or moved across them is noticed.
  ASSERT_EQ(std::size(DBUnit::DBEntryPointNames), 70u);
  EXPECT_EQ(DBUnit::DBEntryPointNames[0], "DBGetErrorString");
  EXPECT_EQ(DBUnit::DBEntryPointNames[3], "DBTerminate");
  EXPECT_EQ(DBUnit::DBEntryPointNames[69], "DBProcessQuery");
  Place(ZANDREL_FAKEDB_NOTERM, Root + "db.so");
  // A library that lacks some entry points still binds. The missing ones are left null, so callers
  // must test such a pointer before calling through it.
  ASSERT_TRUE(DBUnit::InitDBUnit());
  EXPECT_NE(DBUnit::DBGetErrorString, nullptr);
  EXPECT_NE(DBUnit::DBDoneConnection, nullptr);
  EXPECT_NE(DBUnit::DBProcessQuery, nullptr);
  EXPECT_EQ(DBUnit::DBTerminate, nullptr);
  EXPECT_EQ(DBUnit::DBGetDomain, nullptr);
  EXPECT_EQ(DBUnit::DBDoLog, nullptr);
}

TEST_F(DBBindingTest, NoLibraryLogsTheFirstNameAndStaysUnbound) {
  // Switched on before the attempt, as the failure is reported only through the error log;
  // TearDown switches it off again.
  CommandUnit::ErrorLogging = true;
  EXPECT_FALSE(DBUnit::InitDBUnit());
  EXPECT_FALSE(DBUnit::DBInitialized);
  EXPECT_EQ(DBUnit::LB, nullptr);
  const std::string Log = ErrorLog();
  EXPECT_NE(Log.find("function LoadLibrary('" + Root + "db.so')"), std::string::npos) << Log;
  // The next call tries again.
  Place(ZANDREL_FAKEDB_FULL, Root + "lib/db.so");
  EXPECT_TRUE(DBUnit::InitDBUnit());
}

TEST_F(DBBindingTest, NeverLooksInTheCurrentFolder) {
  // A relative installation folder would name files of the current folder.
  const fs::path Before = fs::current_path();
  Place(ZANDREL_FAKEDB_FULL, Base + "db.so");
  Place(ZANDREL_FAKEDB_FULL, Base + "lib/db.so");
  // From here a relative db.so or lib/db.so would name the copies just placed, so any lookup
  // through the current folder would succeed and be noticed.
  fs::current_path(Base);
  CommandUnit::InstallPath = "";
  const bool EmptyRoot = DBUnit::InitDBUnit();
  CommandUnit::InstallPath = "root/";
  // With this copy root/db.so exists as seen from the current folder, so only the refusal of a
  // relative root can make the second attempt fail.
  Place(ZANDREL_FAKEDB_FULL, Base + "root/db.so");
  const bool RelativeRoot = DBUnit::InitDBUnit();
  // The current folder is put back before the checks, which is why the results were kept in
  // variables; TearDown deletes Base.
  fs::current_path(Before);
  EXPECT_FALSE(EmptyRoot);
  EXPECT_FALSE(RelativeRoot);
  EXPECT_FALSE(DBUnit::DBInitialized);
}

// The library search path as the dynamic linker reads it at start-up, so
// it is set for a child process started for it.
constexpr const char* kExpectedLibraryVariable = "ZANDREL_TEST_DB_SO_EXPECTED";

/// Run as a child of the test below (skipped otherwise): binds without a
/// server root and reports where the library came from ("" for none).
TEST_F(DBBindingTest, ChildBindsByTheSystemSearch) {
  // Unset and empty differ here: unset means an ordinary run, which is skipped, while empty means
  // a child that must find no library.
  const char* Expected = std::getenv(kExpectedLibraryVariable);
  if (!Expected) GTEST_SKIP() << "run by LibrarySearchPathNeverNamesTheCurrentFolder";
  // With no installation folder, just the system search can still find the library.
  CommandUnit::InstallPath = "";
  const bool Bound = DBUnit::InitDBUnit();
  EXPECT_EQ(Bound ? BoundFile() : std::string(), Expected) << std::getenv("LD_LIBRARY_PATH");
}

TEST_F(DBBindingTest, LibrarySearchPathNeverNamesTheCurrentFolder) {
  // These copies lie where relative entries would lead from Base: an empty entry or . to db.so,
  // and lib to lib/db.so. Only the copy in abs may ever be bound.
  Place(ZANDREL_FAKEDB_FULL, Base + "db.so");
  Place(ZANDREL_FAKEDB_FULL, Base + "lib/db.so");
  Place(ZANDREL_FAKEDB_FULL, Base + "abs/db.so");
  // The child is picked by its full test name. Taking the suite part from the running test keeps
  // it right if the fixture is renamed, but the test part must be changed by hand.
  const std::string Test =
      std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + ".ChildBindsByTheSystemSearch";
  struct TCase {
    std::string SearchPath, Expected;
  } Cases[] = {
      // Empty, "." and relative entries name the current folder: skipped;
      // the absolute entries are still searched.
      {".::" + Base + "abs", Base + "abs/db.so"},
      {":" + Base + "abs", Base + "abs/db.so"},
      {"lib:" + Base + "abs", Base + "abs/db.so"},
      {Base + "abs:", Base + "abs/db.so"},
      {".", ""},
      {"", ""},
      {"lib", ""},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE("LD_LIBRARY_PATH=" + C.SearchPath);
    // Each case needs a process of its own, because changing the variable in this one would come
    // too late for the linker. The expected path travels in a second variable, and the child does
    // the comparing.
    const auto Children = testsupport::StartSelfChildren(
        1, Test, {{"LD_LIBRARY_PATH", C.SearchPath}, {kExpectedLibraryVariable, C.Expected}}, Base);
    ASSERT_EQ(Children.size(), 1u);
    EXPECT_TRUE(testsupport::WaitSelfChildren(Children));
  }
}

// The test library writes a line for each call it gets, with the state of the bound flag at that
// moment. The 0 in the expected text means that the flag is already cleared when the library is
// told to finish. Where DBTerminate is missing, only the first line appears.
TEST_F(DBBindingTest, UnbindingCallsDoneThenTheOptionalTerminate) {
  struct {
    const char* Library;
    const char* Expected;
  } const Cases[] = {
      {ZANDREL_FAKEDB_FULL, "DBDoneConnection bound=0\nDBTerminate bound=0\n"},
      {ZANDREL_FAKEDB_NOTERM, "DBDoneConnection bound=0\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Library);
    Place(C.Library, Root + "db.so");
    ASSERT_TRUE(DBUnit::InitDBUnit());
    const std::string Calls = Base + "calls.txt";
    fs::remove(Calls);
    // FakeSetLog is not among the bound entry points, so it is looked up through the handle. It
    // gets the address of the flag, not its value, so that the library can read it at the time of
    // each later call.
    auto SetLog = reinterpret_cast<void (*)(const char*, const bool*)>(dlsym(DBUnit::LB, "FakeSetLog"));
    ASSERT_NE(SetLog, nullptr);
    SetLog(Calls.c_str(), &DBUnit::DBInitialized);
    DBUnit::DoneDBUnit();
    EXPECT_EQ(ReadText(Calls), C.Expected);
    EXPECT_FALSE(DBUnit::DBInitialized);
    EXPECT_EQ(DBUnit::LB, nullptr);
    // The pointers are cleared along with the handle, since they would otherwise lead into a
    // library that is gone.
    EXPECT_EQ(DBUnit::DBDoneConnection, nullptr);
    DBUnit::DoneDBUnit();  // unbound: nothing happens
    EXPECT_EQ(ReadText(Calls), C.Expected);
  }
}

// One position across the three arrays describes one index: its name, its table and its columns.
// An entry inserted in just one of them would shift it against the others, which the checks at 1,
// 9 and 6 are meant to catch.
TEST(DBMainUnitTest, IndexTablesRunParallel) {
  EXPECT_EQ(DBMainUnit::IndexName[1], "umailboxtype");
  EXPECT_EQ(DBMainUnit::IndexTable[1], "Users");
  EXPECT_EQ(DBMainUnit::IndexFields[1], "U_Mailbox, U_Type");
  EXPECT_EQ(DBMainUnit::IndexName[9], "uauid");
  EXPECT_EQ(DBMainUnit::IndexFields[9], "UA_U_ID");
  EXPECT_EQ(DBMainUnit::CRIndexName[6], "iipAuthorizedCreationDate");
  EXPECT_EQ(DBMainUnit::CRIndexTable[6], "IPs");
  EXPECT_EQ(DBMainUnit::CRIndexFields[6], "ipAuthorized, ipCreationDate");
}

// ---- Our storage library on a real SQLite file ------------------------------------------

namespace {

/// The account fixture's server root in the database storage mode, with
/// our storage library in the installation folder.
class StorageLibraryTest : public accounts_test::AccountTest {
 protected:
  // The base fixture goes first because it supplies the Root into which the library is copied. The
  // dbDB setting then sends account and domain calls to the library instead of the file store.
  void SetUp() override {
    AccountTest::SetUp();
    Place(ZANDREL_DB_SO, Root + "db.so");
    MailServer.Config.EventLog.DBSetting = StructureUnit::dbDB;
  }
  void TearDown() override {
    // The library is let go before the base fixture takes down the server state it was working on.
    DBUnit::DoneDBUnit();
    AccountTest::TearDown();
  }
  /// Rows of Query on the storage file, columns joined by "|". Reads the
  /// file through a SQLite library of its own, so that the process-wide
  /// binding keeps the state the other tests expect.
  std::vector<std::string> Rows(const std::string& Query) {
    std::vector<std::string> R;
    // RTLD_LOCAL keeps the symbols of this copy out of the lookups of libraries loaded later.
    void* Lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!Lib) {
      // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
      // and an empty result returned.
      ADD_FAILURE() << "libsqlite3.so.0 not found";
      return R;
    }
    using TOpen = int (*)(const char*, void**);
    using TPrepare = int (*)(void*, const char*, int, void**, const char**);
    using TStmt = int (*)(void*);
    using TText = const unsigned char* (*)(void*, int);
    // The functions are called through hand-written signatures with plain pointers as handles.
    // These must match the C interface exactly, as the casts hide any mismatch from the compiler.
    auto Open = reinterpret_cast<TOpen>(dlsym(Lib, "sqlite3_open"));
    auto Prepare = reinterpret_cast<TPrepare>(dlsym(Lib, "sqlite3_prepare_v2"));
    auto Step = reinterpret_cast<TStmt>(dlsym(Lib, "sqlite3_step"));
    auto Count = reinterpret_cast<TStmt>(dlsym(Lib, "sqlite3_column_count"));
    auto Text = reinterpret_cast<TText>(dlsym(Lib, "sqlite3_column_text"));
    auto Finalize = reinterpret_cast<TStmt>(dlsym(Lib, "sqlite3_finalize"));
    auto Close = reinterpret_cast<TStmt>(dlsym(Lib, "sqlite3_close"));
    void* Db = nullptr;
    void* St = nullptr;
    EXPECT_EQ(Open((Root + "storage.db").c_str(), &Db), 0);
    EXPECT_EQ(Prepare(Db, Query.c_str(), -1, &St, nullptr), 0);
    // Step answers 100 for as long as there is a row to read; any other answer, an error included,
    // ends the walk. St stays null if the query could not be prepared.
    while (St && Step(St) == 100) {
      std::string Line;
      for (int i = 0; i < Count(St); ++i) {
        const unsigned char* T = Text(St, i);
        // A null column is shown as empty text, so the two look alike in the result. The bar goes
        // before every column but the first.
        Line += std::string(i ? "|" : "") + (T ? reinterpret_cast<const char*>(T) : "");
      }
      R.push_back(Line);
    }
    // The statement must be finalised before the close, because SQLite does not close a connection
    // that still has one open.
    if (St) Finalize(St);
    Close(Db);
    dlclose(Lib);
    return R;
  }
};

}  // namespace

TEST_F(StorageLibraryTest, DomainRecordsComeFromTheStorageFile) {
  ASSERT_TRUE(CommandUnit::DBInit(false));
  TDomainConfig Cfg = Domain();
  Cfg.DiskQuota = 77;
  ASSERT_NE(DBUnit::DBSetDomain, nullptr);
  // Stored as Example.COM, the name is kept in small letters, and lookups and touches match it in
  // any letter case.
  ASSERT_TRUE(DBUnit::DBSetDomain("Example.COM", Cfg));
  TDomainConfig D;
  ASSERT_TRUE(DomainUnit::GetDomain("example.com", D, nullptr, false));
  EXPECT_EQ(uint32_t{D.DiskQuota}, 77u);
  EXPECT_TRUE(DBUnit::DBTouchDomain("EXAMPLE.com"));
  EXPECT_FALSE(DBUnit::DBTouchDomain("nowhere.org"));
  EXPECT_EQ(Rows("SELECT D_Domain, D_Touched > 0 FROM Domains"), std::vector<std::string>{"example.com|1"});
  // The record is stored as text with two characters for each byte, hence twice the size of the
  // structure. A change to the structure changes this length too.
  EXPECT_EQ(Rows("SELECT length(D_Config) FROM Domains"),
            std::vector<std::string>{std::to_string(2 * sizeof(TDomainConfig))});
  // Kept across an unbinding: the next binding reads the same file.
  DBUnit::DoneDBUnit();
  ASSERT_TRUE(CommandUnit::DBInit(false));
  EXPECT_TRUE(DomainUnit::GetDomain("example.com", D, nullptr, false));
  EXPECT_EQ(uint32_t{D.DiskQuota}, 77u);
}

TEST_F(StorageLibraryTest, AccountsAreSavedFoundAndWalked) {
  const int32_t Bob = Save("example.com", MakeUser("bob;robert", "pw1"));
  const int32_t Quote = Save("example.com", MakeUser("o'brien", "it's"));
  const int32_t List = Save("example.com", MakeUser("team", "", StructureUnit::aaMailingList));
  Save("other.org", MakeUser("bob", "pw2"));
  // Positions count from 0 within each domain, in the order of saving; users and mailing lists
  // share the one sequence.
  EXPECT_EQ(Bob, 0);
  EXPECT_EQ(Quote, 1);
  EXPECT_EQ(List, 2);
  EXPECT_FALSE(fs::exists(AccountFile("example.com")));  // nothing in the file store

  TUserSetting U;
  // Found through the second name in bob;robert, in another letter case. The whole alias list
  // comes back, not just the name asked for.
  ASSERT_TRUE(AccountUnit::GetLocalAccount("Robert@example.com", U, false));
  EXPECT_EQ(U.Alias.Str(), "bob;robert");
  EXPECT_EQ(U.Password.Str(), "pw1");
  ASSERT_TRUE(AccountUnit::GetLocalAccount("o'brien@example.com", U, false));
  EXPECT_EQ(U.Password.Str(), "it's");
  ASSERT_TRUE(AccountUnit::GetLocalAccount("bob@other.org", U, false));
  EXPECT_EQ(U.Password.Str(), "pw2");
  EXPECT_FALSE(AccountUnit::GetLocalAccount("nobody@example.com", U, false));

  // The result is the number of accounts in the domain, and the record at the given position goes
  // into U. The call for other.org asks for position 5 where there is one account, and still
  // answers 1.
  EXPECT_EQ(AccountUnit::GetAccount("example.com", U, 1), 3);
  EXPECT_EQ(U.Alias.Str(), "o'brien");
  EXPECT_EQ(AccountUnit::GetAccountReal("other.org", U, 5), 1);
  EXPECT_EQ(AccountUnit::GetAccountIndex("example.com", "TEAM"), 2);
  // The text is compared as a name, quotes and all, so it matches no account and gives -1.
  EXPECT_EQ(AccountUnit::GetAccountIndex("example.com", "x' OR '1'='1"), -1);

  // A change at a position replaces that account.
  TUserSetting Changed = MakeUser("bob;robert", "newpw");
  // The index is passed by reference. A valid position means replace, and it must come back
  // unchanged.
  int32_t Index = Bob;
  ASSERT_TRUE(AccountUnit::SaveAccount("example.com", Changed, Index, "test"));
  EXPECT_EQ(Index, 0);
  ASSERT_TRUE(AccountUnit::GetLocalAccount("bob@example.com", U, false));
  EXPECT_EQ(U.Password.Str(), "newpw");
  // Three rows with the old positions show that the change replaced a row and added none. The
  // mailbox column holds the first alias alone, bob out of bob;robert.
  EXPECT_EQ(Rows("SELECT U_Position, U_Mailbox, U_Type FROM Users WHERE U_Domain = 'example.com' ORDER BY 1"),
            (std::vector<std::string>{"0|bob|0", "1|o'brien|0", "2|team|" + std::to_string(int{StructureUnit::aaMailingList})}));
  // The password is not kept in the clear: the unscrambled record holds
  // it enciphered.
  const auto Stored = Rows("SELECT U_Record FROM Users WHERE U_Mailbox = 'bob' AND U_Domain = 'example.com'");
  ASSERT_EQ(Stored.size(), 1u);
  ASSERT_EQ(Stored[0].size(), 2 * sizeof(TUserSetting));
  TUserSetting Raw;
  // Two hexadecimal digits make one byte: for i = 3 the characters at 6 and 7 are read, and ff
  // gives 255. The size check above keeps the loop inside the text.
  for (size_t i = 0; i < sizeof Raw; ++i)
    reinterpret_cast<unsigned char*>(&Raw)[i] =
        static_cast<unsigned char>(std::stoi(Stored[0].substr(2 * i, 2), nullptr, 16));
  // This undoes the scrambling of the record as a whole. The password inside has its own cipher,
  // so it still begins with its marker afterwards.
  StructureUnit::CryptData(&Raw, sizeof Raw, 0);
  EXPECT_EQ(Raw.Alias.Str(), "bob;robert");
  EXPECT_EQ(Raw.Password.Str().rfind("~#1", 0), 0u) << Raw.Password.Str();

  // The user accounts of a domain, from the second on.
  struct {
    const char* Query;
    int32_t Position;
    std::vector<std::string> Expected;
  } const Walks[] = {
      {"U_Type = 0", 0, {"bob;robert", "o'brien"}},
      {"", 1, {"o'brien", "team"}},
      {"U_Name LIKE '%'", 0, {}},  // a filter the library does not know: nothing to walk
  };
  for (const auto& W : Walks) {
    SCOPED_TRACE(W.Query);
    TUserInfo Info;
    std::vector<std::string> Seen;
    // The walk is finished with DoneAccounts only if InitAccounts succeeded. NextAccount answers
    // true at the end, hence the negated loop. With an empty filter and position 1, bob is passed
    // over and o'brien and team remain.
    if (AccountUnit::InitAccounts("example.com", Info, W.Query, W.Position, false, 0, true)) {
      while (!AccountUnit::NextAccount(Info, false)) Seen.push_back(Info.User.Alias.Str());
      AccountUnit::DoneAccounts(Info);
    }
    EXPECT_EQ(Seen, W.Expected);
  }
}

TEST_F(StorageLibraryTest, LogLinesGoToTheStorageFile) {
  // Database logging needs this switch, a connection name and a level for the SMTP log that lets a
  // debug line through.
  MailServer.Config.EventLog.ODBCLogging = 1;
  MailServer.Config.EventLog.ODBCLoggingConnection.Assign("storage");
  MailServer.Config.EventLog.SMTP = StructureUnit::ltDebug;
  CommandUnit::FLocalServiceID = "svc";
  // The thread number 0x2A is stored as the four digits 002A. The text is cut at the first line
  // end, while the quote in it is kept as written.
  CommandUnit::DoLog(0x2A, CommandUnit::ltSMTP, "SMTP", "it's sent\r\nsecond line", StructureUnit::ltDebug, 0);
  CommandUnit::FLocalServiceID.clear();
  EXPECT_TRUE(DBUnit::DBInitialized);  // bound by the first line
  EXPECT_EQ(Rows("SELECT L_Kind, L_Service, L_Who, L_Thread, L_Text FROM Logs"),
            std::vector<std::string>{std::to_string(int{CommandUnit::ltSMTP}) + "|svc|SMTP|002A|it's sent"});
}

TEST_F(StorageLibraryTest, UnconfiguredLibraryAnswersNotAvailable) {
  // Bound without `DBInit`: no folder was handed over.
  ASSERT_TRUE(DBUnit::InitDBUnit());
  TUserSetting U;
  // The entry points exist but decline to answer. A count of -1 means not available, unlike 0 for
  // a domain without accounts, and asking must not create the storage file.
  EXPECT_FALSE(DBUnit::DBGetLocalUser("bob@example.com", U));
  EXPECT_EQ(DBUnit::DBGetUsers("example.com", U, 0), -1);
  EXPECT_FALSE(fs::exists(Root + "storage.db"));
}

TEST_F(StorageLibraryTest, SavingTheConfigurationReloadsTheLibrarysConfiguration) {
  ASSERT_TRUE(DBUnit::InitDBUnit());
  TUserSetting U;
  EXPECT_EQ(DBUnit::DBGetUsers("example.com", U, 0), -1);  // no folder yet
  const bool SavedLoaded = CommandUnit::ConfigLoaded;
  // Set by hand so that the configuration counts as loaded when it is saved; the former value is
  // put back right after the call.
  CommandUnit::ConfigLoaded = true;
  MailServer.Name.Assign("mail.example.com");
  EXPECT_TRUE(CommandUnit::SaveConfig(true, false, "admin"));
  CommandUnit::ConfigLoaded = SavedLoaded;
  // The same call that gave -1 now gives 0: saving made the library read its configuration again,
  // so it knows its folder and has made the storage file there.
  EXPECT_EQ(DBUnit::DBGetUsers("example.com", U, 0), 0);
  EXPECT_TRUE(fs::exists(Root + "storage.db"));
}
