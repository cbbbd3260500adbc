// Forward target acceptance: local accounts followed through their
// forwarding, loops ended by the visited set, unknown users by the
// domain's rule.

#include "accounts/AccountUnitForward.h"

#include "AccountTestFixture.h"

namespace accounts_test {
namespace {

using AccountUnit::EmailCanAcceptMessages;

class ForwardCheckTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    Forwarder("ping", "PONG@example.com");  // ping and pong forward to each other
    Forwarder("pong", "ping@example.com");
    Forwarder("out", "someone@remote.net");
    Forwarder("keepnone", "   ");  // keeps no mail, forwards nowhere: accepts
    TUserSetting Remote = MakeUser("stand");
    Remote.Properties.RemoteAddress = 1;
    Remote.RemoteAddress.Assign("plain@example.com");
    Save("example.com", Remote);
    for (auto [Alias, State] : {std::pair{"plain", StructureUnit::usNone}, {"pickup", StructureUnit::usDisabledPickup},
                                {"noreceive", StructureUnit::usDisabledReceive}, {"tarpit", StructureUnit::usTarpit}}) {
      TUserSetting U = MakeUser(Alias);
      U.AccountDisabled = State;
      Save("example.com", U);
    }
    Forwarder("tonoreceive", "noreceive@example.com");
  }
  void Forwarder(const char* Alias, const char* Target) {
    TUserSetting U = MakeUser(Alias);
    U.NULL_ = 1;
    U.ForwardTo.Assign(Target);
    Save("example.com", U);
  }
  void UnknownUsers(const std::string& DomainName, StructureUnit::TUnknownUsersType Rule, const char* Target = "") {
    TDomainConfig C = Domain();
    C.Administrator.UnknownUsersForward = Rule;
    C.Administrator.UnknownUsersForwardTo.Assign(Target);
    C.Administrator.AdminEmail.Assign("plain@example.com");
    C.Administrator.PostMaster.Assign("postmaster");
    WriteDomain(DomainName, C);
  }
};

TEST_F(ForwardCheckTest, AccountsAndTheirForwarding) {
  UnknownUsers("example.com", StructureUnit::uutReject);
  struct Case {
    const char* Email;
    bool Accepts;
  } Cases[] = {
      {"plain@example.com", true},       {"pickup@example.com", true},    {"noreceive@example.com", false},
      {"tarpit@example.com", false},     {"ping@example.com", false},     {"out@example.com", true},
      {"keepnone@example.com", true},    {"stand@example.com", true},     {"tonoreceive@example.com", false},
      {"anyone@elsewhere.net", true},    {"unknown@example.com", false},  {"postmaster@example.com", true},
  };
  for (const Case& C : Cases) EXPECT_EQ(EmailCanAcceptMessages(C.Email), C.Accepts) << C.Email;
}

TEST_F(ForwardCheckTest, UnknownUsersByTheDomainRule) {
  UnknownUsers("example.com", StructureUnit::uutForward, "catchall@remote.net");
  EXPECT_TRUE(EmailCanAcceptMessages("unknown@example.com"));
  UnknownUsers("example.com", StructureUnit::uutForward, "noreceive@example.com");
  EXPECT_FALSE(EmailCanAcceptMessages("unknown@example.com"));
  // Unknown users forwarded to an unknown user of the same domain: a loop.
  UnknownUsers("example.com", StructureUnit::uutForward, "Other@Example.com");
  EXPECT_FALSE(EmailCanAcceptMessages("other@example.com"));
  UnknownUsers("example.com", StructureUnit::uutForward, "");
  EXPECT_FALSE(EmailCanAcceptMessages("unknown@example.com"));
  UnknownUsers("example.com", StructureUnit::uutDelete);
  EXPECT_TRUE(EmailCanAcceptMessages("unknown@example.com"));
}

TEST_F(ForwardCheckTest, LoopGuardIgnoresCase) {
  std::unique_ptr<ObjectCollection::THashObjectCollection> Mine;
  ObjectCollection::THashObjectCollection* Set = nullptr;
  EXPECT_TRUE(AccountUnit::CheckAntiLoop(Mine, Set, "A@Example.com"));
  ASSERT_EQ(Set, Mine.get());
  EXPECT_FALSE(AccountUnit::CheckAntiLoop(Mine, Set, "a@example.COM"));
  EXPECT_TRUE(AccountUnit::CheckAntiLoop(Mine, Set, "b@example.com"));
}

}  // namespace
}  // namespace accounts_test
