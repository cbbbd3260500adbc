/*
 * Gives instant messaging tests a mail server with the domain local.test and the accounts alice
 * and bob. SetUp starts the base host, copies the global settings, then installs the domain list
 * and saves the accounts into it. TearDown undoes this in reverse, so the base host goes last.
 */
#pragma once
// The IM test host with a local domain and accounts on it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/tests/AccountTestFixture.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "messaging/tests/IMTestFixture.h"

class IMAccountsTest : public IMTest {
 protected:
  void SetUp() override {
    IMTest::SetUp();
    CommandUnit::InitCommandUnit();
    // Copied before the first change below, so TearDown can put back the whole structure,
    // including what a test itself switches on.
    Saved = std::make_unique<StructureUnit::TMailServer>(StructureUnit::MailServer);
    StructureUnit::MailServer.LogPath.Assign("logs\\");
    auto L = std::make_unique<DomainUnit::TDomainList>();
    L->push_back(DomainUnit::MakeDomainEntry("local.test"));
    DomainUnit::DomainList = std::move(L);
    // Called after each change of DomainList, so the tables follow the list.
    DomainUnit::LoadDomainTables();
    for (const char* A : {"alice", "bob"}) {
      int32_t Index = -1;
      StructureUnit::TUserSetting U = accounts_test::MakeUser(A);
      ASSERT_TRUE(AccountUnit::SaveAccount("local.test", U, Index, "test"));
    }
  }
  void TearDown() override {
    StructureUnit::MailServer = *Saved;
    DomainUnit::DomainList.reset();
    DomainUnit::LoadDomainTables();
    IMTest::TearDown();
  }
  /// The stored mailbox path of a local account.
  static std::string MailboxOf(const std::string& Email) {
    StructureUnit::TUserSetting U{};
    EXPECT_TRUE(AccountUnit::GetLocalAccount(Email, U, true)) << Email;
    return U.MailBoxPath.Str();
  }
  std::string LogFile(const std::string& Rel) { return Root.string() + "/logs/" + Rel; }

  std::unique_ptr<StructureUnit::TMailServer> Saved;
};
