// Login policy: failed-login counting, blocking and expiry.
#include "accounts/LoginPolicy.h"
#include "accounts/tests/AccountTestFixture.h"
#include "core/ServicesFuncUnit.h"
#include "platform/rtl/DateUtils.h"
#include "testsupport/SelfChildProcesses.h"

#include <cstdlib>

namespace accounts_test {
namespace {

using namespace AccountUnit;

double FakeNow = 0;
std::vector<uint32_t> Sleeps;
double TestNow() { return FakeNow; }
void TestSleep(uint32_t Ms) { Sleeps.push_back(Ms); }

class LoginPolicyTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    FakeNow = 46000.5;
    Sleeps.clear();
    SavedNow = LoginPolicyNow;
    SavedSleep = LoginPolicySleep;
    LoginPolicyNow = TestNow;
    LoginPolicySleep = TestSleep;
    MailServer.LoginPolicy = true;
    MailServer.LoginPolicyAttempts = 3;
    MailServer.LoginPolicyMinutes = 10;
    MailServer.LoginPolicyBlock = true;
    MailServer.AuthLogging = StructureUnit::ltSummary;
    User = MakeUser("joe", "Secret1");
    User.MailBoxPath.Assign("example.com/joe/");
    User.TrueDomainIndex = 1;
    File = GetUserMailboxPath(User.MailBoxPath.View()) + "login.dat";
  }
  void TearDown() override {
    LoginPolicyNow = SavedNow;
    LoginPolicySleep = SavedSleep;
    AccountTest::TearDown();
  }
  /// One call; returns the blocked answer, Failure updated in place.
  bool Policy(bool& Failure, bool Unblock = false) {
    return CheckLoginPolicy(User, false, Failure, "192.0.2.9", ServicesFuncUnit::stSMTP, Unblock);
  }
  bool Fail() {
    bool F = true;
    return Policy(F);
  }
  TLoginStruct Record() {
    TLoginStruct R{};
    const std::string Bytes = ReadAll(File);
    EXPECT_EQ(Bytes.size(), sizeof R);
    std::memcpy(&R, Bytes.data(), std::min(Bytes.size(), sizeof R));
    return R;
  }
  size_t PolicyLines() {
    size_t N = 0;
    for (const auto& L : LogLines(Root, "auth"))
      if (L.find("Login policy [") != std::string::npos) ++N;
    return N;
  }
  TUserSetting User;
  std::string File;
  TLoginPolicyNow SavedNow = nullptr;
  TLoginPolicySleep SavedSleep = nullptr;
};

TEST_F(LoginPolicyTest, LimitBlocksAndTheCountStopsThere) {
  EXPECT_FALSE(Fail());
  EXPECT_FALSE(Fail());
  EXPECT_EQ(Record().Attempts, 2);
  FakeNow += 1.0 / 1440;  // a minute later
  EXPECT_TRUE(Fail());
  const TLoginStruct AtLimit = Record();
  EXPECT_EQ(AtLimit.Attempts, 3);
  EXPECT_DOUBLE_EQ(AtLimit.TimeStamp, FakeNow);
  FakeNow += 5.0 / 1440;
  bool F = true;
  EXPECT_TRUE(Policy(F));
  EXPECT_TRUE(F);
  const TLoginStruct After = Record();
  EXPECT_EQ(After.Attempts, 3);
  EXPECT_DOUBLE_EQ(After.TimeStamp, AtLimit.TimeStamp);  // the window is not extended
  // Ten minutes after the failure that reached the limit the count is gone.
  FakeNow = AtLimit.TimeStamp + 10.5 / 1440;
  F = false;
  EXPECT_FALSE(Policy(F));
  EXPECT_FALSE(F);
  EXPECT_FALSE(fs::exists(File));  // a right password clears the file
}

TEST_F(LoginPolicyTest, ExpiredCountStartsAgainFromOne) {
  for (int i = 0; i < 3; ++i) Fail();
  FakeNow += 11.0 / 1440;
  EXPECT_FALSE(Fail());
  EXPECT_EQ(Record().Attempts, 1);
}

TEST_F(LoginPolicyTest, RightPasswordOnABlockedAccount) {
  for (int i = 0; i < 3; ++i) Fail();
  // With blocking on, the right password is refused once; the unblock call
  // clears the count and the next right password passes.
  bool F = false;
  EXPECT_TRUE(Policy(F));
  EXPECT_TRUE(F);
  EXPECT_TRUE(fs::exists(File));
  bool Again = false;
  Policy(Again, true);
  EXPECT_FALSE(fs::exists(File));
  F = false;
  EXPECT_FALSE(Policy(F));
  EXPECT_FALSE(F);
  // With blocking off the login passes, and the final call delays it.
  MailServer.LoginPolicyBlock = false;
  for (int i = 0; i < 3; ++i) Fail();
  F = false;
  EXPECT_TRUE(Policy(F));
  EXPECT_FALSE(F);
  EXPECT_FALSE(CheckLoginPolicy(User, true, F, "", -1, false));
  EXPECT_EQ(Sleeps, std::vector<uint32_t>{LoginPolicyFinalizeDelayMs});
  MailServer.LoginPolicyBlock = true;
  EXPECT_FALSE(CheckLoginPolicy(User, true, F, "", -1, false));
  EXPECT_EQ(Sleeps.size(), 1u);
}

TEST_F(LoginPolicyTest, WhichIncreasesAreLogged) {
  MailServer.LoginPolicyAttempts = 5;
  for (int i = 0; i < 3; ++i) Fail();
  EXPECT_EQ(PolicyLines(), 1u);  // the first two are not logged
  const auto Lines = LogLines(Root, "auth");
  ASSERT_FALSE(Lines.empty());
  EXPECT_NE(Lines.back().find("192.0.2.9"), std::string::npos);
  EXPECT_NE(Lines.back().find("Login policy [ZandrelSMTP] - increased failed login count to 3, user=joe@example.com"),
            std::string::npos)
      << Lines.back();
  fs::remove(File);
  MailServer.LoginPolicyAttempts = 3;
  Fail();
  Fail();
  EXPECT_EQ(PolicyLines(), 3u);
  bool F = false;
  Policy(F);
  EXPECT_EQ(PolicyLines(), 4u);
  EXPECT_NE(LogLines(Root, "auth").back().find("cleared failed login count, user=joe@example.com"), std::string::npos);
}

TEST_F(LoginPolicyTest, ShortAndForeignRecordsAreKept) {
  // 16 bytes: count and time stamp; the rest reads as zero.
  fs::create_directories(fs::path(File).parent_path());
  TLoginStruct R{};
  R.Attempts = 1;
  R.TimeStamp = FakeNow;
  std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char*>(&R), 16);
  EXPECT_FALSE(Fail());
  EXPECT_EQ(Record().Attempts, 2);
  EXPECT_EQ(Record().Authorized, 0);
  // The flag and the padding of a full record are carried over.
  R = Record();
  R.Authorized = 1;
  R.Pad1[0] = 0x5A;
  R.Pad2[6] = 0xA5;
  std::ofstream(File, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(&R), sizeof R);
  EXPECT_TRUE(Fail());
  const TLoginStruct Now = Record();
  EXPECT_EQ(Now.Attempts, 3);
  EXPECT_EQ(Now.Authorized, 1);
  EXPECT_EQ(Now.Pad1[0], 0x5A);
  EXPECT_EQ(Now.Pad2[6], 0xA5);
}

TEST_F(LoginPolicyTest, SwitchedOffOrWithoutAMailbox) {
  MailServer.LoginPolicyAttempts = 0;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Fail());
  EXPECT_FALSE(fs::exists(File));
  MailServer.LoginPolicyAttempts = 3;
  User.MailBoxPath.Clear();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Fail());
}

// Two processes counting failed logins of one account at the same time:
// each failure is counted, and the account is blocked at the limit.
constexpr const char* kChildRootVariable = "ZANDREL_TEST_LOGIN_POLICY_ROOT";
constexpr int kChildFailures = 150;

/// Run as a child of the test below (skipped otherwise): counts
/// kChildFailures failures in the parent's server root once the parent
/// says go.
TEST_F(LoginPolicyTest, ChildProcessCountsFailures) {
  const char* ParentRoot = std::getenv(kChildRootVariable);
  if (!ParentRoot) GTEST_SKIP() << "run by TwoProcessesCountEveryFailure";
  CommandUnit::InstallPath = ParentRoot;
  CommandUnit::ConfigPath = std::string(ParentRoot) + "config/";
  MailServer.LoginPolicyAttempts = 2 * kChildFailures;
  testsupport::ChildReadyWaitForGo(ParentRoot);
  for (int I = 0; I < kChildFailures; ++I) Fail();
}

TEST_F(LoginPolicyTest, TwoProcessesCountEveryFailure) {
  MailServer.LoginPolicyAttempts = 2 * kChildFailures;
  const std::string Suite = ::testing::UnitTest::GetInstance()->current_test_suite()->name();
  const std::vector<pid_t> Children =
      testsupport::StartSelfChildren(2, Suite + ".ChildProcessCountsFailures", {{kChildRootVariable, Root}});
  ASSERT_EQ(Children.size(), 2u);
  testsupport::GoWhenChildrenReady(Root, 2);
  EXPECT_TRUE(testsupport::WaitSelfChildren(Children));
  EXPECT_EQ(Record().Attempts, 2 * kChildFailures);
  bool Failure = false;
  EXPECT_TRUE(Policy(Failure));  // blocked at the limit
}

TEST_F(LoginPolicyTest, AuthenticationBlocksAfterFailedLogins) {
  TUserSetting Joe = MakeUser("joe", "Secret1");
  Save("example.com", Joe);
  TUserSetting Stored;
  ASSERT_TRUE(GetLocalAccount("joe@example.com", Stored, false));
  User = Stored;
  File = GetUserMailboxPath(User.MailBoxPath.View()) + "login.dat";
  auto Auth = [](std::string_view Pass, bool* Blocked) {
    TUserSetting Found{};
    std::string D;
    return AuthenticateUser(gmPASS, "joe@example.com", Pass, {}, Found, D, {}, true, true, true, Blocked, -1,
                            "192.0.2.7");
  };
  bool Blocked = false;
  EXPECT_FALSE(Auth("wrong1", &Blocked));
  EXPECT_FALSE(Auth("wrong2", &Blocked));
  EXPECT_FALSE(Blocked);
  EXPECT_FALSE(Auth("wrong3", &Blocked));
  EXPECT_TRUE(Blocked);
  EXPECT_FALSE(Auth("Secret1", nullptr));  // blocked: refused once, count cleared
  EXPECT_FALSE(fs::exists(File));
  EXPECT_TRUE(Auth("Secret1", nullptr));
}

}  // namespace
}  // namespace accounts_test
