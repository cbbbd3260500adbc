// SMS senders: the users list and its passwords, accounts with their
// settings files, gateways allowed, monthly limits and the statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnitConfig.h"
#include "messaging/tests/SMSGatewayFixture.h"
#include "platform/rtl/DateUtils.h"

namespace sms_test {
namespace {

class SMSUsersTest : public SMSTest {
 protected:
  std::string UsersFile() const { return CommandUnit::ConfigPath + "smsusers.dat"; }
  void WriteUsers(const std::string& Text) {
    testsupport::WriteFileBytes(UsersFile(), Text);
    // a rewrite within the same clock tick must still be seen
    fs::last_write_time(UsersFile(), fs::file_time_type::clock::now() + std::chrono::seconds(++Tick));
  }
  /// A settings item: user, password, gateways, max, sent, expire, inactive.
  static std::string Item(const std::string& User, const std::string& Pass, const std::string& IDs = "",
                          int Max = 0, int Sent = 0, int64_t Expire = 0, bool Inactive = false) {
    return MimeUnit::URLEncode(User) + ":" + MimeUnit::URLEncode(Pass) + ":" + MimeUnit::URLEncode(IDs) +
           ":desc:" + std::to_string(Max) + ":" + std::to_string(Sent) + ":0:0:" + std::to_string(Expire) + ":" +
           (Inactive ? "1" : "0") + ":";
  }
  bool Check(const std::string& User, const std::string& Pass, std::string ID = {}, bool Authenticated = false,
             std::string* IDOut = nullptr) {
    std::unique_ptr<TSMSUserInfo> U;
    const bool R = SMSCheckAuthentication(User, Pass, ID, U, Authenticated);
    if (IDOut) *IDOut = ID;
    EXPECT_EQ(R, U != nullptr);
    return R;
  }
  int Tick = 0;
};

TEST_F(SMSUsersTest, ListEntriesWithHashedAndPlainPasswords) {
  const std::string Hash = SMSHashPassword("s3cret");
  ASSERT_EQ(Hash.rfind("$y$", 0), 0u) << Hash;
  EXPECT_NE(Hash, SMSHashPassword("s3cret"));  // salted
  EXPECT_TRUE(SMSPasswordMatches(Hash, "s3cret"));
  EXPECT_FALSE(SMSPasswordMatches(Hash, "s3cre"));
  EXPECT_FALSE(SMSPasswordMatches(Hash, std::string("s3cret\0x", 8)));

  WriteUsers(Item("hashed", Hash) + "\n\n  " + Item("plain", "pw") + "  \r\n" + Item("off", "pw", "", 0, 0, 0, true));
  EXPECT_TRUE(Check("hashed", "s3cret"));
  EXPECT_FALSE(Check("hashed", Hash));  // the stored hash is no password
  EXPECT_TRUE(Check("plain", "pw"));
  EXPECT_FALSE(Check("plain", "pW"));
  EXPECT_FALSE(Check("PLAIN", "pw"));  // names compared exactly
  EXPECT_FALSE(Check("off", "pw"));    // inactive
  const auto L = SMSGetUsersList();
  ASSERT_EQ(L->size(), 3u);
  EXPECT_EQ((*L)[1]->FIndex, 1);
  EXPECT_EQ((*L)[0]->GetAuthItem(), Item("hashed", Hash));
}

TEST_F(SMSUsersTest, GatewaysLimitsAndExpiry) {
  const int64_t Today = static_cast<int64_t>(rtl::Date());
  WriteUsers(Item("ab", "pw", "gw1;gw2") + "\n" + Item("full", "pw", "", 10, 10) + "\n" +
             Item("nolimit", "pw", "", 0, 5000) + "\n" + Item("today", "pw", "", 0, 0, Today) + "\n" +
             Item("yesterday", "pw", "", 0, 0, Today - 1) + "\n" + Item("unknown", "pw", "nosuch;gw2") + "\n" +
             Item("allunknown", "pw", "nosuch"));
  std::string ID;
  EXPECT_TRUE(Check("ab", "pw", "", false, &ID));
  EXPECT_EQ(ID, "gw1");
  EXPECT_TRUE(Check("ab", "pw", "GW2"));  // this check ignores case; the gateway lookup does not
  EXPECT_FALSE(Check("ab", "pw", "off"));
  EXPECT_FALSE(Check("full", "pw"));
  EXPECT_TRUE(Check("nolimit", "pw"));
  EXPECT_TRUE(Check("today", "pw"));
  EXPECT_FALSE(Check("yesterday", "pw"));
  // Unknown gateways are dropped; a list of unknown ones only is kept, so
  // that it does not become "any gateway".
  EXPECT_TRUE(Check("unknown", "pw", "", false, &ID));
  EXPECT_EQ(ID, "gw2");
  EXPECT_FALSE(Check("allunknown", "pw", "gw1"));
}

TEST_F(SMSUsersTest, GroupEntriesAcceptMembersWithTheirAccountPassword) {
  AddAccount("anna", "annapw");
  AddAccount("bert", "bertpw");
  auto Team = accounts_test::MakeUser("team", "", StructureUnit::aaGroup);
  Team.MailingListFile.Assign("team.txt");
  Save("example.com", Team);
  testsupport::WriteFileBytes(CommandUnit::ConfigPath + "team.txt", "anna@example.com\n");
  WriteUsers(Item("[team@example.com]", "", "gw2"));
  std::string ID;
  EXPECT_TRUE(Check("anna@example.com", "annapw", "", false, &ID));
  EXPECT_EQ(ID, "gw2");  // the group entry's settings hold
  EXPECT_FALSE(Check("anna@example.com", "wrong"));
  // bert is no member: he passes as a plain account, with its own settings
  EXPECT_TRUE(Check("bert@example.com", "bertpw", "", false, &ID));
  EXPECT_EQ(ID, "");
}

TEST_F(SMSUsersTest, AccountsUseTheirDomainsSettingsAndStartCountingAtZero) {
  AddAccount("carl", "carlpw");
  // Domain level: gateway gw1 only, at most 3 a month, old counters.
  testsupport::WriteFileBytes(CommandUnit::ConfigPath + "example.com/sms.dat", Item("", "", "gw1", 3, 2));
  std::unique_ptr<TSMSUserInfo> U;
  std::string ID;
  ASSERT_TRUE(SMSCheckAuthentication("carl@example.com", "carlpw", ID, U, false));
  EXPECT_EQ(ID, "gw1");
  EXPECT_EQ(U->FUser, "carl@example.com");
  EXPECT_EQ(U->FSettingsFile, CommandUnit::ConfigPath + "example.com/sms.dat");
  EXPECT_EQ(U->FSent, 0);  // the mailbox level had no counters
  bool Inherited = false;
  U->GetAccessModeSettingsFile(true, Inherited);
  EXPECT_TRUE(Inherited);
  ID = "gw2";
  EXPECT_FALSE(SMSCheckAuthentication("carl@example.com", "carlpw", ID, U, false));
  // Wrong password, and an account without the SMS service.
  ID.clear();
  EXPECT_FALSE(SMSCheckAuthentication("carl@example.com", "nope", ID, U, false));
  auto Dora = accounts_test::MakeUser("dora", "dorapw");
  Dora.OtherAccess |= 16;
  Save("example.com", Dora);
  EXPECT_FALSE(SMSCheckAuthentication("dora@example.com", "dorapw", ID, U, false));
  // Authenticated by the caller: no password, still held to the settings.
  EXPECT_TRUE(SMSCheckAuthentication("carl@example.com", "", ID, U, true));

  // Three sends reach the limit of 3.
  ASSERT_TRUE(SMSCheckAuthentication("carl@example.com", "carlpw", ID, U, false));
  SMSAuthSent(*U, 3);
  ID.clear();
  EXPECT_FALSE(SMSCheckAuthentication("carl@example.com", "carlpw", ID, U, false));
  // Counted per account, per domain and server-wide.
  const std::string Month = rtl::FormatDateTime("yyyy.mm", rtl::Now());
  const std::string Mailbox = TSMSUserInfo::GetMailBoxPath("carl@example.com");
  for (const std::string& F : {Mailbox + "smsstat.dat", CommandUnit::ConfigPath + "example.com/smsstat.dat",
                               CommandUnit::ConfigPath + "smsstat.dat"}) {
    const std::string S = SystemUnit::LoadFileToString(F, false, true);
    EXPECT_EQ(S.substr(0, 4), "3;0;") << F << ": " << S;
    EXPECT_TRUE(S.ends_with(";" + Month)) << F << ": " << S;
  }
}

TEST_F(SMSUsersTest, MonthlyRollOverOfTheStatistics) {
  AddAccount("erik", "erikpw");
  const double March = rtl::EncodeDate(2026, 3, 20) + 0.5;
  smtp_test::TTestClock Clock(March);
  const std::string Mailbox = TSMSUserInfo::GetMailBoxPath("erik@example.com");
  ASSERT_FALSE(Mailbox.empty());
  struct Case {
    double When;
    const char* Before;
    const char* After;  // sent;previous after one send
  } Cases[] = {
      {rtl::EncodeDate(2026, 4, 1) + 0.5, "7;1;0;2026.03", "1;7"},  // next month: previous = this month's count
      {rtl::EncodeDate(2026, 6, 2) + 0.5, "7;1;0;2026.04", "1;0"},  // a gap of a month: previous = 0
      {rtl::EncodeDate(2026, 6, 9) + 0.5, "4;9;0;2026.06", "5;9"},  // same month: counting on
  };
  for (const Case& C : Cases) {
    smtp_test::TTestClock::Set(C.When - rtl::LocalUTCOffsetMinutes(C.When) / 1440.0);
    testsupport::WriteFileBytes(Mailbox + "smsstat.dat", C.Before);
    std::unique_ptr<TSMSUserInfo> U;
    std::string ID;
    ASSERT_TRUE(SMSCheckAuthentication("erik@example.com", "erikpw", ID, U, false));
    SMSAuthSent(*U, 1);
    const std::string S = SystemUnit::LoadFileToString(Mailbox + "smsstat.dat", false, true);
    EXPECT_EQ(S.substr(0, std::string(C.After).size() + 1), std::string(C.After) + ";") << C.Before << " -> " << S;
  }
}

TEST_F(SMSUsersTest, SentCountsOfListEntriesAndSavingTheList) {
  WriteUsers(Item("fred", "pw", "", 5, 1) + "\n" + Item("gina", "pw"));
  std::unique_ptr<TSMSUserInfo> U;
  std::string ID;
  ASSERT_TRUE(SMSCheckAuthentication("fred", "pw", ID, U, false));
  SMSAuthSent(*U, 2);
  EXPECT_TRUE(SMSUsersListSave);
  EXPECT_EQ((*SMSGetUsersList())[0]->FSent, 3);
  // The entry moved to another line meanwhile: no other entry takes its values.
  std::unique_ptr<TSMSUserInfo> G;
  ASSERT_TRUE(SMSCheckAuthentication("gina", "pw", ID, G, false));
  G->FIndex = 0;
  SMSAuthSent(*G, 1);
  EXPECT_EQ((*SMSGetUsersList())[0]->FUser, "fred");
  // The next wake-up of the gateways writes the list.
  SMSNotifyGateways();
  EXPECT_FALSE(SMSUsersListSave);
  EXPECT_NE(SystemUnit::LoadFileToString(UsersFile(), false, true).find("fred:pw::desc:5:3:"), std::string::npos);
  ASSERT_TRUE(SMSSaveUsersList({}));
  EXPECT_FALSE(SMSUsersListSave);
  const std::string S = SystemUnit::LoadFileToString(UsersFile(), false, true);
  EXPECT_EQ(S.find(":5:3:"), S.find(':', S.find(':', S.find(':', S.find(':') + 1) + 1) + 1)) << S;
  // Not read again while unchanged; an empty list deletes the file.
  EXPECT_FALSE(SMSLoadUsersList({}));
  WriteUsers("");
  EXPECT_TRUE(SMSLoadUsersList({}));
  EXPECT_TRUE(SMSGetUsersList()->empty());
  EXPECT_TRUE(SMSSaveUsersList({}));
  EXPECT_FALSE(fs::exists(UsersFile()));
}

TEST_F(SMSUsersTest, ChecksDuringReloadsAndSendsNeverTouchAFreedEntry) {
  WriteUsers(Item("hans", "pw") + "\n" + Item("ida", "pw"));
  std::atomic<bool> Stop{false};
  std::atomic<int> Passed{0};
  std::thread Checker([&] {
    while (!Stop) {
      std::unique_ptr<TSMSUserInfo> U;
      std::string ID;
      if (SMSCheckAuthentication("ida", "pw", ID, U, false)) {
        ++Passed;
        SMSAuthSent(*U, 1);
      }
    }
  });
  for (int I = 0; I < 200; ++I) {
    WriteUsers(Item("hans", "pw") + "\n" + Item("ida", "pw") + (I % 2 ? "\n" + Item("jan", "pw") : ""));
    SMSLoadUsersList({});
  }
  Stop = true;
  Checker.join();
  EXPECT_GT(Passed.load(), 0);
}

}  // namespace
}  // namespace sms_test
