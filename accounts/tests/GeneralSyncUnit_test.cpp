// External account-synchronisation libraries: a real library of the tests
// installed in the server root's externalsync/ folder, loaded, called and
// unloaded.
#include <dlfcn.h>

#include "accounts/AccountAuthMode.h"
#include "accounts/GeneralSyncUnit.h"
#include "accounts/tests/AccountTestFixture.h"

namespace accounts_test {
namespace {

using namespace GeneralSyncUnit;

using TTestSyncState = void (*)(int* Inits, int* Auths, int* Frees, const char** InstallFolder);

class SyncLibraryTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    MailServer.ADSyncLog = StructureUnit::ltExtended;
    DoneGeneralSyncUnit();
    InitGeneralSyncUnit();
    fs::create_directories(Root + "externalsync");
  }
  void TearDown() override {
    DoneGeneralSyncUnit();
    AccountTest::TearDown();
  }
  /// Installs a built library under the name Name + "32.so".
  std::string Install(const char* Built, const std::string& Name) {
    const std::string To = Root + "externalsync/" + Name + "32.so";
    fs::copy_file(Built, To, fs::copy_options::overwrite_existing);
    return To;
  }
  /// Counters of the loaded library at File (which must be loaded).
  struct TState {
    int Inits = -1, Auths = -1, Frees = -1;
    std::string Folder;
  };
  static TState State(const std::string& File) {
    TState S;
    void* H = ::dlopen(File.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!H) return S;
    const char* Folder = nullptr;
    reinterpret_cast<TTestSyncState>(::dlsym(H, "TestSyncState"))(&S.Inits, &S.Auths, &S.Frees, &Folder);
    S.Folder = Folder ? Folder : "";
    ::dlclose(H);
    return S;
  }
  static bool IsLoaded(const std::string& File) {
    void* H = ::dlopen(File.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (H) ::dlclose(H);
    return H != nullptr;
  }
  std::vector<std::string> SyncLog() { return LogLines(Root, "adsync"); }
  bool LogHas(std::string_view Text) {
    for (const auto& L : SyncLog())
      if (L.find(Text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(SyncLibraryTest, LoadedCalledAndUnloaded) {
  const std::string File = Install(ZANDREL_SYNCLIB_FULL, "testsync");
  EXPECT_FALSE(IsLoaded(File));
  struct TCase {
    const char* ModeValue;
    const char* Pass;
    bool Ok;
  } Cases[] = {
      {"testsync;Secret9", "Secret9", true},
      {"testsync;Secret9", "secret9", false},
      {"testsync;Secret9", "", false},
      {"TestSync;a;b", "a;b", true},     // the value is everything after the first ";"
      {"testsync", "no value", true},    // no ";": the library gets an empty value
      {"testsync;", "no value", true},
      {"TESTSYNC;x", "x", true},         // names differing in case share one library
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(TSynchronizationLibraries_Authenticate(C.ModeValue, C.Pass), C.Ok) << C.ModeValue << " " << C.Pass;
  ASSERT_TRUE(IsLoaded(File));
  const TState S = State(File);
  EXPECT_EQ(S.Inits, 1);
  EXPECT_EQ(S.Auths, 7);
  EXPECT_EQ(S.Folder, Root);
  EXPECT_EQ(gSynchronizationLibraries->Count(), 1);

  // The library's own lines reach the directory-synchronisation log, and
  // no line holds a password.
  EXPECT_TRUE(LogHas("test synchronisation library ready"));
  EXPECT_TRUE(LogHas("Authenticated testsync;Secret9"));
  EXPECT_TRUE(LogHas("Could not authenticate testsync;Secret9"));
  for (const auto& L : SyncLog()) EXPECT_EQ(L.find("secret9"), std::string::npos) << L;

  // The other entries.
  TSynchronizationLibrary* Lib = gSynchronizationLibraries->InitLibrary("testsync");
  ASSERT_NE(Lib, nullptr);
  EXPECT_TRUE(Lib->EditConfiguration("sync.cfg"));
  EXPECT_FALSE(Lib->EditConfiguration(""));
  bool Full = false;
  std::string List = "old";
  EXPECT_TRUE(Lib->GetAccountList("sync.cfg", 10, 2, Full, List));
  EXPECT_EQ(List, "user10@example.com\r\nuser11@example.com");
  EXPECT_TRUE(Full);
  EXPECT_EQ(State(File).Frees, 1);  // the library's text went back to it
  EXPECT_FALSE(Lib->GetAccountList("fail", 0, 2, Full, List));
  EXPECT_EQ(List, "");
  EXPECT_TRUE(LogHas("Could not get accounts list from external synchronization library"));

  DoneGeneralSyncUnit();
  EXPECT_FALSE(IsLoaded(File));
}

TEST_F(SyncLibraryTest, MissingIncompleteAndUnsafeLibrariesAreRefused) {
  EXPECT_FALSE(TSynchronizationLibraries_Authenticate("absent;x", "x"));
  EXPECT_TRUE(LogHas("Could not authenticate absent;x"));
  EXPECT_TRUE(LogHas("Could not load external synchronization library"));

  // Without EditConfiguration the library is unloaded again and not kept.
  const std::string File = Install(ZANDREL_SYNCLIB_NOEDIT, "partial");
  EXPECT_FALSE(TSynchronizationLibraries_Authenticate("partial;x", "x"));
  EXPECT_FALSE(IsLoaded(File));
  EXPECT_EQ(gSynchronizationLibraries->Count(), 0);
  // Tried again at the next call: a complete library installed meanwhile
  // is taken.
  Install(ZANDREL_SYNCLIB_FULL, "partial");
  EXPECT_TRUE(TSynchronizationLibraries_Authenticate("partial;x", "x"));
  EXPECT_EQ(gSynchronizationLibraries->Count(), 1);

  // A library name never leaves the libraries' folder.
  fs::create_directories(Root + "elsewhere");
  fs::copy_file(ZANDREL_SYNCLIB_FULL, Root + "elsewhere/evil32.so");
  for (const char* Value : {"../elsewhere/evil;x", "..;x", "/tmp/evil;x", "sub\\evil;x", ";x"})
    EXPECT_FALSE(TSynchronizationLibraries_Authenticate(Value, "x")) << Value;
  EXPECT_FALSE(IsLoaded(Root + "elsewhere/evil32.so"));

  // An object that never loaded answers false everywhere.
  TSynchronizationLibrary None;
  bool Full = true;
  std::string List = "x";
  EXPECT_FALSE(None.Authenticate("v", "p"));
  EXPECT_FALSE(None.EditConfiguration("c"));
  EXPECT_FALSE(None.GetAccountList("c", 0, 1, Full, List));
  EXPECT_EQ(List, "");
  EXPECT_TRUE(LogHas("Could not get accounts list - dll not initialized"));
  EXPECT_EQ(TSynchronizationLibraries_GetDllName("lib"), "lib32.dll");
}

TEST_F(SyncLibraryTest, AccountsOfTheLibraryModeLogInThroughIt) {
  Install(ZANDREL_SYNCLIB_FULL, "testsync");
  TUserSetting Joe = MakeUser("joe", "");
  Joe.AuthMode = StructureUnit::amDLL;
  Joe.AuthModeValue.Assign("testsync;Outside1");
  Save("example.com", Joe);
  auto Login = [](std::string_view Pass) {
    TUserSetting U{};
    std::string D;
    return AccountUnit::AuthenticateUser(AccountUnit::gmPASS, "joe@example.com", Pass, {}, U, D, {}, true);
  };
  EXPECT_TRUE(Login("Outside1"));
  EXPECT_FALSE(Login("outside1"));
  EXPECT_FALSE(Login(""));
  EXPECT_TRUE(AccountUnit::CheckAuthMode(Joe, "Outside1", "example.com"));
}

}  // namespace
}  // namespace accounts_test
