// The user access recorder: write cache, writer thread, file store and
// database store.
#include "accounts/AccountUnitUserAccess.h"
#include "accounts/PendingServices.h"
#include "accounts/tests/AccountTestFixture.h"
#include "db/DBUnit.h"
#include "platform/rtl/DateUtils.h"

namespace accounts_test {
namespace {

using namespace AccountUnit;

double FakeNow = 0;
double TestNow() { return FakeNow; }
constexpr double Minute = 1.0 / 1440;

/// Records the directory cache's file notices.
class TNoticeCache : public DirectoryCacheUnit::TDirectoryCache {
 public:
  bool AddFile(std::string_view Destname, int64_t SizeAdd, bool Replace) override {
    Added.push_back({std::string(Destname), SizeAdd, Replace});
    return true;
  }
  struct TAdded {
    std::string File;
    int64_t Size;
    bool Replace;
  };
  std::vector<TAdded> Added;
};

class UserAccessTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    TUserAccess::HaltInstance();
    FakeNow = 46000.25;
    UserAccessNow = TestNow;
    PreviousCache = DirectoryCacheUnit::SetGlobalDirectoryCache(&Notices);
    Joe = Account("joe", 7);
    Ann = Account("ann", 8);
  }
  void TearDown() override {
    TUserAccess::HaltInstance();
    UserAccessNow = rtl::Now;
    DirectoryCacheUnit::SetGlobalDirectoryCache(PreviousCache);
    DBUnit::DBUserAccessStoreCache = nullptr;
    DBUnit::DBUserAccessGetUserInfo = nullptr;
    AccountTest::TearDown();
  }
  /// An account of example.com with its mailbox folder made.
  TUserSetting Account(const std::string& Alias, uint8_t Id) {
    TUserSetting U = MakeUser(Alias, "pw");
    U.MailBoxPath.Assign("example.com/" + Alias + "/");
    U.TrueDomainIndex = 1;
    U.U_ID_4 = Id;
    fs::create_directories(Root + "mail/example.com/" + Alias);
    return U;
  }
  std::string FileOf(const std::string& Alias) { return Root + "mail/example.com/" + Alias + "/useraccess.dat"; }
  static TUserAccessFileData Read(const std::string& File) {
    TUserAccessFileData D;
    std::memset(static_cast<void*>(&D), 0, sizeof D);
    const std::string Bytes = ReadAll(File);
    EXPECT_EQ(Bytes.size(), sizeof D) << File;
    std::memcpy(&D, Bytes.data(), std::min(Bytes.size(), sizeof D));
    return D;
  }
  /// Waits (bounded) until the recorder has finished more than Passes passes.
  static bool WaitForPass(TUserAccess& UA, int64_t Passes) {
    for (int i = 0; i < 4000 && UA.StorePasses() <= Passes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return UA.StorePasses() > Passes;
  }
  TNoticeCache Notices;
  DirectoryCacheUnit::TDirectoryCache* PreviousCache = nullptr;
  TUserSetting Joe{}, Ann{};
};

TEST_F(UserAccessTest, EventsOfOneAccountGiveOneRecordReadBackAfterTheStore) {
  TUserAccess& UA = TUserAccess::GetInstance();
  UA.UpdateLastLogin(Joe, "192.0.2.1");
  FakeNow += 0.2 / 86400;
  UA.UpdateLastLogin(Joe, "192.0.2.2");
  FakeNow += 0.2 / 86400;
  UA.UpdateLastLogin(Joe, "");  // no address: the last one stays
  const double LoginAt = FakeNow;
  UA.UpdateLastSent(Joe);
  FakeNow += Minute;
  UA.UpdateLastReceived(Joe);
  UA.UpdateLastIMAPPOPLogin(Joe, "198.51.100.9");
  EXPECT_FALSE(fs::exists(FileOf("joe")));  // nothing is written before a pass

  // Readers see the cache before the store.
  TUserAccessInfo Info;
  ASSERT_TRUE(UA.GetUserInfo(Joe, Info));
  EXPECT_DOUBLE_EQ(Info.LastLogin, LoginAt);
  EXPECT_EQ(Info.LastIP.Str(), "192.0.2.2");

  TUserAccess::Finalize();  // Stop: one last pass
  const TUserAccessFileData D = Read(FileOf("joe"));
  EXPECT_DOUBLE_EQ(D.LastLogin, LoginAt);
  EXPECT_DOUBLE_EQ(D.LastSent, LoginAt);
  EXPECT_DOUBLE_EQ(D.LastReceived, FakeNow);
  EXPECT_EQ(D.LastIP.Str(), "192.0.2.2");
  EXPECT_DOUBLE_EQ(D.LastPOPIMAPLogin, FakeNow);
  EXPECT_EQ(D.LastPOPIMAPIP.Str(), "198.51.100.9");
  ASSERT_EQ(Notices.Added.size(), 1u);  // one write of the account's file
  EXPECT_EQ(Notices.Added[0].File, FileOf("joe"));
  EXPECT_EQ(Notices.Added[0].Size, 160);
  EXPECT_FALSE(Notices.Added[0].Replace);
  EXPECT_FALSE(fs::exists(FileOf("ann")));

  // A new recorder reads the stored values; new events go over them and a
  // rewrite keeps what the cache period did not set.
  TUserAccess& Next = TUserAccess::GetInstance();
  TUserAccessInfo Stored;
  ASSERT_TRUE(Next.GetUserInfo(Joe, Stored));
  EXPECT_DOUBLE_EQ(Stored.LastLogin, LoginAt);
  EXPECT_EQ(Stored.LastIP.Str(), "192.0.2.2");
  FakeNow += Minute;
  Next.UpdateLastSent(Joe);
  ASSERT_TRUE(Next.GetUserInfo(Joe, Stored));
  EXPECT_DOUBLE_EQ(Stored.LastSent, FakeNow);
  EXPECT_DOUBLE_EQ(Stored.LastLogin, LoginAt);
  TUserAccess::Finalize();
  const TUserAccessFileData D2 = Read(FileOf("joe"));
  EXPECT_DOUBLE_EQ(D2.LastSent, FakeNow);
  EXPECT_DOUBLE_EQ(D2.LastLogin, LoginAt);
  EXPECT_EQ(D2.LastPOPIMAPIP.Str(), "198.51.100.9");
  ASSERT_EQ(Notices.Added.size(), 2u);
  EXPECT_EQ(Notices.Added[1].Size, 0);
  EXPECT_TRUE(Notices.Added[1].Replace);

  // Nothing recorded and nothing stored: unknown.
  TUserAccessInfo None;
  EXPECT_FALSE(TUserAccess::GetInstance().GetUserInfo(Ann, None));
}

TEST_F(UserAccessTest, RecentPOPIMAPLoginFromCacheAndFromStore) {
  TUserAccess& UA = TUserAccess::GetInstance();
  UA.UpdateLastIMAPPOPLogin(Joe, "192.0.2.50");
  const double At = FakeNow;
  struct TCase {
    double After;
    const char* IP;
    bool Recent;
  } Cases[] = {
      {9 * Minute, "192.0.2.50", true},
      {11 * Minute, "192.0.2.50", false},
      {9 * Minute, "192.0.2.51", false},
      {0, "192.0.2.5", false},
  };
  for (int Pass = 0; Pass < 2; ++Pass) {
    TUserAccess& R = TUserAccess::GetInstance();
    for (const TCase& C : Cases) {
      FakeNow = At + C.After;
      EXPECT_EQ(R.WasIMAPPOPLogin(Joe, 10 * Minute, C.IP), C.Recent) << "pass " << Pass << " " << C.After;
    }
    TUserAccess::Finalize();  // the second round reads the file
  }
  EXPECT_FALSE(TUserAccess::GetInstance().WasIMAPPOPLogin(Ann, 10 * Minute, ""));
  // Long addresses are cut to the record's 63 characters.
  const std::string Long(80, '7');
  TUserAccess::GetInstance().UpdateLastLogin(Ann, Long);
  TUserAccess::Finalize();
  EXPECT_EQ(Read(FileOf("ann")).LastIP.Str(), Long.substr(0, 63));
}

TEST_F(UserAccessTest, ShortFilesUnwritableFoldersAndAccountsWithoutMailbox) {
  // A short file: missing bytes read as zero, written back at full size,
  // the directory cache told the difference.
  TUserAccessFileData Old;
  std::memset(static_cast<void*>(&Old), 0, sizeof Old);
  Old.LastSent = 45000.5;
  Old.LastIP.Assign("203.0.113.1");
  std::ofstream(FileOf("joe"), std::ios::binary).write(reinterpret_cast<const char*>(&Old), 30);
  TUserAccessInfo Info;
  TUserAccess& UA = TUserAccess::GetInstance();
  ASSERT_TRUE(UA.GetUserInfo(Joe, Info));
  EXPECT_DOUBLE_EQ(Info.LastSent, 45000.5);
  EXPECT_DOUBLE_EQ(Info.LastLogin, 0);
  EXPECT_EQ(Info.LastIP.Str(), std::string("203.0") + std::string(6, '\0'));  // cut off with the file

  UA.UpdateLastLogin(Joe, "");
  fs::remove_all(Root + "mail/example.com/ann");  // Ann's file cannot be made
  UA.UpdateLastLogin(Ann, "192.0.2.8");
  TUserSetting NoBox = Account("nobox", 9);
  NoBox.MailBoxPath.Clear();
  UA.UpdateLastLogin(NoBox, "192.0.2.9");
  TUserAccess::Finalize();

  const TUserAccessFileData D = Read(FileOf("joe"));
  EXPECT_DOUBLE_EQ(D.LastSent, 45000.5);
  EXPECT_DOUBLE_EQ(D.LastLogin, FakeNow);
  ASSERT_EQ(Notices.Added.size(), 1u);
  EXPECT_EQ(Notices.Added[0].Size, 130);
  EXPECT_TRUE(Notices.Added[0].Replace);
  bool Reported = false;
  for (const auto& L : LogLines(Root, ""))
    Reported = Reported || L.find("UserAccess - error storing data to " + FileOf("ann")) != std::string::npos;
  EXPECT_TRUE(Reported);
  for (auto& E : fs::recursive_directory_iterator(Root + "mail"))
    EXPECT_TRUE(E.path().filename() != "useraccess.dat" || E.path() == FileOf("joe")) << E.path();
}

TEST_F(UserAccessTest, FlushStopAndHalt) {
  TUserAccess& UA = TUserAccess::GetInstance();
  UA.UpdateLastSent(Joe);
  const int64_t Before = UA.StorePasses();
  UA.Flush();
  ASSERT_TRUE(WaitForPass(UA, Before));
  EXPECT_DOUBLE_EQ(Read(FileOf("joe")).LastSent, FakeNow);
  // The thread goes on after a flush.
  FakeNow += Minute;
  UA.UpdateLastSent(Joe);
  const int64_t Again = UA.StorePasses();
  TUserAccess::FlushIfInitialized();
  ASSERT_TRUE(WaitForPass(UA, Again));
  EXPECT_DOUBLE_EQ(Read(FileOf("joe")).LastSent, FakeNow);

  // Halt: pending data is not stored.
  FakeNow += Minute;
  TUserAccess::GetInstance().UpdateLastSent(Joe);
  TUserAccess::HaltInstance();
  EXPECT_FALSE(TUserAccess::Exists());
  EXPECT_LT(Read(FileOf("joe")).LastSent, FakeNow);
  TUserAccess::FlushIfInitialized();  // nothing there: nothing happens
  EXPECT_FALSE(TUserAccess::Exists());
}

// ---- Database store ----------------------------------------------------------------------

struct TStoredLine {
  std::string Email;
  int32_t UID;
  double LastLogin, LastSent;
  std::string LastIP;
};
std::vector<TStoredLine> StoredLines;

void TestStoreCache(ObjectCollection::THashObjectCollection* Hash, DBUnit::TCacheLineCallback Complete,
                    DBUnit::TCacheLineCallback Delete) {
  for (rtl::TObject* O = Hash->FindFirst(); O; O = Hash->FindNext()) {
    auto& Line = *static_cast<TCacheLine*>(O);
    Complete(Line);  // gaps filled from an old file
    StoredLines.push_back({Line.FEmail, Line.FU_ID, Line.FLastLogin, Line.FLastSent, Line.FLastIP});
    Delete(Line);  // migrated: the old file goes
  }
}

bool TestGetUserInfo(int32_t ID, TUserAccessInfo& Info) {
  for (const auto& L : StoredLines)
    if (L.UID == ID) {
      Info.LastLogin = L.LastLogin;
      Info.LastSent = L.LastSent;
      Info.LastIP.Assign(L.LastIP);
      return true;
    }
  return false;
}

TEST_F(UserAccessTest, DatabaseStoreTakesTheCacheAndMigratesOldFiles) {
  StoredLines.clear();
  Save("example.com", Joe);  // the callbacks find the account by address
  TUserAccessFileData Old;
  std::memset(static_cast<void*>(&Old), 0, sizeof Old);
  Old.LastSent = 45000.5;
  std::ofstream(FileOf("joe"), std::ios::binary).write(reinterpret_cast<const char*>(&Old), sizeof Old);

  MailServer.Config.EventLog.DBSetting = StructureUnit::dbDB;
  // Without the library's store entry the pass fails and says so.
  TUserAccess::GetInstance().UpdateLastLogin(Joe, "192.0.2.3");
  TUserAccess::Finalize();
  bool Reported = false;
  for (const auto& L : LogLines(Root, ""))
    Reported = Reported || L.find("TUserAccess.TDBStorage.StoreCache: DBUserAccessStoreCache=NIL!") != std::string::npos;
  EXPECT_TRUE(Reported);
  TUserAccessInfo Info;
  EXPECT_FALSE(TUserAccess::GetInstance().GetUserInfo(Ann, Info));  // no read entry either

  DBUnit::DBUserAccessStoreCache = TestStoreCache;
  DBUnit::DBUserAccessGetUserInfo = TestGetUserInfo;
  TUserAccess::GetInstance().UpdateLastLogin(Joe, "192.0.2.3");
  // The recorder keeps its database store; the callbacks find the account
  // in its file (the storage library here has no accounts).
  MailServer.Config.EventLog.DBSetting = StructureUnit::dbStandard;
  TUserAccess::Finalize();
  ASSERT_EQ(StoredLines.size(), 1u);
  EXPECT_EQ(StoredLines[0].Email, "joe@example.com");
  EXPECT_EQ(StoredLines[0].UID, 7);
  EXPECT_DOUBLE_EQ(StoredLines[0].LastLogin, FakeNow);
  EXPECT_DOUBLE_EQ(StoredLines[0].LastSent, 45000.5);
  EXPECT_FALSE(fs::exists(FileOf("joe")));
  MailServer.Config.EventLog.DBSetting = StructureUnit::dbDB;
  ASSERT_TRUE(TUserAccess::GetInstance().GetUserInfo(Joe, Info));
  EXPECT_EQ(Info.LastIP.Str(), "192.0.2.3");

  // Switching the store hands the pending cache to the old store first.
  TUserAccess::Finalize();
  MailServer.Config.EventLog.DBSetting = StructureUnit::dbDB;
  TUserAccess::GetInstance().UpdateLastLogin(Joe, "192.0.2.4");
  MailServer.Config.EventLog.DBSetting = StructureUnit::dbStandard;
  TUserAccess::RecreateStorage();
  ASSERT_EQ(StoredLines.size(), 2u);
  EXPECT_EQ(StoredLines[1].LastIP, "192.0.2.4");
  TUserAccess::GetInstance().UpdateLastLogin(Joe, "192.0.2.5");
  TUserAccess::Finalize();
  EXPECT_EQ(Read(FileOf("joe")).LastIP.Str(), "192.0.2.5");
  EXPECT_TRUE(TDBStorage::SaveUserAccessData(Ann, Old));
  ASSERT_EQ(StoredLines.size(), 3u);
  EXPECT_DOUBLE_EQ(StoredLines[2].LastSent, 45000.5);
}

}  // namespace
}  // namespace accounts_test
