/*
 * Gives a test its own mail server: the global settings are pointed at a fresh folder under /tmp,
 * the domains are registered, and the accounts are saved through the real account code. SetUp
 * copies the global server record and both paths aside before it overwrites them, and TearDown
 * puts them back before it deletes the folder, because this state is shared by the whole process.
 * Tests then look accounts up by address, and write list and access files straight to the disk
 * with the two file helpers.
 */
#pragma once
// A server root in a temporary folder with two domains, a few accounts
// (users, a group with a nested group) and their mailbox folders, for the
// tests of the mailbox folder services.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "messaging/IMAPShared.h"

namespace messaging_test {

namespace fs = std::filesystem;
using StructureUnit::MailServer;
using StructureUnit::TUserSetting;

// A file that cannot be opened gives "", so a comparison with "" does not tell an absent file from
// an empty one.
inline std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}
// Replaces what the file held. Binary mode keeps "\r\n" as written, and the temporary stream
// closes at the end of its statement, so the text is on file when the caller goes on.
inline void WriteAll(const std::string& Path, std::string_view Text) {
  fs::create_directories(fs::path(Path).parent_path());
  std::ofstream(Path, std::ios::binary) << Text;
}

class IMAPSharedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandUnit::InitCommandUnit();
    // This copy has to be taken before the memset below wipes the record.
    Saved = std::make_unique<StructureUnit::TMailServer>(MailServer);
    SavedConfig = CommandUnit::ConfigPath;
    SavedInstall = CommandUnit::InstallPath;
    char Tmpl[] = "/tmp/imapshared_test_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root + "config/";
    fs::create_directories(CommandUnit::ConfigPath);
    // Settings that are not assigned afterwards stay 0, so a test switches on just what it needs.
    std::memset(static_cast<void*>(&MailServer), 0, sizeof MailServer);
    MailServer.MailPath.Assign("mail\\");
    MailServer.LogPath.Assign("logs\\");
    MailServer.Config.EventLog.DBSetting = StructureUnit::dbStandard;
    MailServer.MailboxSeparator = '+';
    MailServer.GroupwareState = 1;  // no groupware conversation while saving
    auto L = std::make_unique<DomainUnit::TDomainList>();
    for (const char* N : {"example.com", "other.org"}) L->push_back(DomainUnit::MakeDomainEntry(N));
    DomainUnit::DomainList = std::move(L);
    DomainUnit::LoadDomainTables();
    IMAPShared::IMAPSharedFolders.clear();
    IMAPShared::SharedAccountPrefix = "~";
    IMAPShared::ArchiveIMAPNameUTF7 = "Archive";
    IMAPUnit::SpamIMAPFolderUTF7 = "Spam";

    SaveUser("example.com", "owner");
    SaveUser("example.com", "viewer");
    SaveUser("example.com", "deep");
    SaveUser("other.org", "guest");
    // "deep" belongs to "team" only by way of the bracketed group "inner"; the rights tests use
    // this to check nested membership.
    SaveGroup("example.com", "team", "team.txt", "viewer@example.com\r\n[inner@example.com]\r\n");
    SaveGroup("example.com", "inner", "inner.txt", "deep@example.com\r\n");
    // Back to 0 for the tests themselves: with 1, folders of other users are not reached.
    MailServer.GroupwareState = 0;
  }
  void TearDown() override {
    IMAPShared::IMAPSharedFolders.clear();
    MailServer = *Saved;
    CommandUnit::ConfigPath = SavedConfig;
    CommandUnit::InstallPath = SavedInstall;
    DomainUnit::DomainList.reset();
    DomainUnit::LoadDomainTables();
    fs::remove_all(Root);
  }

  static TUserSetting Blank(StructureUnit::TAliasAttribute Kind) {
    TUserSetting U;
    std::memset(static_cast<void*>(&U), 0, sizeof U);
    U.Attribute = Kind;
    return U;
  }
  void SaveUser(const std::string& Domain, const std::string& Alias) {
    TUserSetting U = Blank(StructureUnit::aaUser);
    U.Alias.Assign(Alias);
    U.MailBox.Assign(Alias);
    U.Password.Assign("secret");
    U.AccountType = StructureUnit::atIMAPPOP3;
    int32_t Index = -1;
    ASSERT_TRUE(AccountUnit::SaveAccount(Domain, U, Index, "test"));
  }
  void SaveGroup(const std::string& Domain, const std::string& Alias, const std::string& File,
                 const std::string& Members) {
    TUserSetting G = Blank(StructureUnit::aaGroup);
    G.Alias.Assign(Alias);
    G.MailingListFile.Assign(File);
    // The member list is written first, so it is already there when the account that refers to it
    // is saved.
    WriteAll(CommandUnit::ConfigPath + File, Members);
    int32_t Index = -1;
    ASSERT_TRUE(AccountUnit::SaveAccount(Domain, G, Index, "test"));
  }
  /// The account record of Email (a failure when there is none).
  static TUserSetting Account(const std::string& Email) {
    // EXPECT is used because ASSERT cannot return from a function with a result; after a failure
    // the caller carries on with the record as it stands.
    TUserSetting U = Blank(StructureUnit::aaUser);
    EXPECT_TRUE(AccountUnit::GetLocalAccount(Email, U, true)) << Email;
    return U;
  }
  /// The mailbox folder of Email, ending in "/".
  static std::string Mailbox(const std::string& Email) { return AccountUnit::GetEmailMailboxPath(Email, false); }

  std::unique_ptr<StructureUnit::TMailServer> Saved;
  std::string SavedConfig, SavedInstall, Root;
};

}  // namespace messaging_test
