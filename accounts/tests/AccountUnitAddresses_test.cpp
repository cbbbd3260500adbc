#include "accounts/AccountUnitAddresses.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "accounts/DomainUnit.h"
#include "groupware/CalendarCore.h"

namespace {

using StructureUnit::MailServer;
using StructureUnit::TMailServer;
using StructureUnit::TUserSetting;

/// A cluster master.com (members member.com) and a plain domain; the
/// mailbox separator "+". Everything is restored afterwards.
class AddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Saved = std::make_unique<TMailServer>(MailServer);
    MailServer.MailboxSeparator = '+';
    DomainUnit::DomainList = std::make_unique<DomainUnit::TDomainList>();
    for (const char* Name : {"master.com", "member.com", "plain.com"})
      DomainUnit::DomainList->push_back(DomainUnit::MakeDomainEntry(Name));
    DomainUnit::LoadDomainTables();
    DomainUnit::DomainClusters = {{0, 1}};
    DomainUnit::DomainClusterRelation = {0, 0, -1};
  }
  void TearDown() override {
    DomainUnit::DoneDomainUnit();
    DomainUnit::DomainList.reset();
    std::memcpy(static_cast<void*>(&MailServer), Saved.get(), sizeof(TMailServer));
  }
  static TUserSetting Account(const char* Alias, int32_t DomainIndex, const char* Name = "") {
    TUserSetting U;
    std::memset(static_cast<void*>(&U), 0, sizeof(U));
    U.Alias.Assign(Alias);
    U.Name.Assign(Name);
    U.TrueDomainIndex = DomainIndex + 1;
    return U;
  }
  std::unique_ptr<TMailServer> Saved;
};

TEST_F(AddressTest, PrimaryAddressFoldsClusterTrueAddressDoesNot) {
  const TUserSetting Joe = Account("joe;j.doe", 1);
  EXPECT_EQ(AccountUnit::GetPrimaryEmail(Joe), "joe@master.com");
  EXPECT_EQ(AccountUnit::GetTrueEmail(Joe), "joe@member.com");
  EXPECT_EQ(AccountUnit::GetPrimaryEmail(Account("ann", 2)), "ann@plain.com");

  // A recipient's mailbox extension is kept.
  EXPECT_EQ(AccountUnit::GetPrimaryEmail(Joe, "joe+work@member.com"), "joe+work@master.com");
  EXPECT_EQ(AccountUnit::GetPrimaryEmail(Joe, "\"Joe\" <joe+ Work @member.com>"), "joe+Work@master.com");
  EXPECT_EQ(AccountUnit::GetPrimaryEmail(Joe, "joe@member.com"), "joe@master.com");

  std::string Email = "joe";
  AccountUnit::UpdateEmailExtension(Email, "joe+box@x.com");
  EXPECT_EQ(Email, "joe+box");
  EXPECT_EQ(AccountUnit::GetTrueEmail(std::string_view("no-domain")), "no-domain");
  EXPECT_EQ(AccountUnit::GetTrueEmail(std::string_view("joe@Plain.com")), "joe@plain.com");
}

TEST_F(AddressTest, AliasExtensionAndComponents) {
  struct Case {
    std::string In;
    bool NoAlias;
    bool Result;
    std::string Alias, Extension;
  } Cases[] = {
      {"joe+work", false, true, "joe", "work"},
      {"\"joe + work\"", false, true, "joe", "work"},
      {"joe+work", true, true, "joe+work", "work"},
      {"joe+a+b", false, true, "joe", "a+b"},
      {"joe", false, false, "joe", "-"},
      {"\"joe\"", false, false, "joe", "-"},
  };
  for (const Case& C : Cases) {
    std::string Alias = C.In, Ext = "-";
    EXPECT_EQ(AccountUnit::GetAliasExtension(Alias, &Ext, C.NoAlias), C.Result) << C.In;
    EXPECT_EQ(Alias, C.Alias) << C.In;
    EXPECT_EQ(Ext, C.Extension) << C.In;
  }

  std::string EmailAlias, PhoneAlias;
  EXPECT_TRUE(AccountUnit::GetAliasComponents("123;joe;+420123", EmailAlias, PhoneAlias));
  EXPECT_EQ(EmailAlias, "123;joe");
  EXPECT_EQ(PhoneAlias, "+420123");
  EXPECT_TRUE(AccountUnit::GetAliasComponents(";joe;;*55#;j.doe;", EmailAlias, PhoneAlias));
  EXPECT_EQ(EmailAlias, "joe;j.doe");
  EXPECT_EQ(PhoneAlias, "*55#");
  EXPECT_TRUE(AccountUnit::IsPhoneAlias(""));
  EXPECT_FALSE(AccountUnit::IsPhoneAlias("12a"));
}

TEST_F(AddressTest, GivenNameAndSurname) {
  std::string Surname = "x", Given = "x";
  AccountUnit::GetUserName(Account("jsmith", 0, "John Smith;Sales"), Surname, Given);
  EXPECT_EQ(Given, "John");
  EXPECT_EQ(Surname, "Smith");
  // An empty name gives whatever the name parser makes of it with the alias.
  std::string First, Last, Middle, Title;
  const bool Parsed = CalendarCore::ParseFullName("", "jsmith", First, Last, Middle, Title);
  EXPECT_EQ(AccountUnit::GetUserName(Account("jsmith", 0, ""), Surname, Given), Parsed);
  EXPECT_EQ(Given, First);
  EXPECT_EQ(Surname, Last);
}

}  // namespace
