#pragma once
// A temporary server root for the account tests: configuration folder,
// mail root and logs under a fresh folder, a domain list, and the
// configuration record restored afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/AccountPending.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"

namespace accounts_test {

namespace fs = std::filesystem;
using StructureUnit::MailServer;
using StructureUnit::TDomainConfig;
using StructureUnit::TUserSetting;

inline TUserSetting MakeUser(std::string_view Aliases, std::string_view Password = "secret",
                             StructureUnit::TAliasAttribute Kind = StructureUnit::aaUser) {
  TUserSetting U;
  std::memset(static_cast<void*>(&U), 0, sizeof U);
  U.Attribute = Kind;
  U.Alias.Assign(Aliases);
  U.Name.Assign("Test User");
  if (Kind == StructureUnit::aaUser) {
    U.MailBox.Assign(StructureUnit::GetMainAlias(Aliases));
    U.Password.Assign(Password);
    U.AccountType = StructureUnit::atIMAPPOP3;
  }
  return U;
}

inline std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

/// All lines of every log file under Folder (relative to the logs folder).
inline std::vector<std::string> LogLines(const std::string& Root, const std::string& Folder) {
  std::vector<std::string> R;
  std::error_code EC;
  for (auto& E : fs::directory_iterator(Root + "logs/" + Folder, EC)) {
    std::istringstream In(ReadAll(E.path().string()));
    std::string L;
    while (std::getline(In, L)) {
      if (!L.empty() && L.back() == '\r') L.pop_back();
      if (!L.empty()) R.push_back(L);
    }
  }
  return R;
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandUnit::InitCommandUnit();
    Saved = std::make_unique<StructureUnit::TMailServer>(MailServer);
    SavedConfig = CommandUnit::ConfigPath;
    SavedInstall = CommandUnit::InstallPath;
    char Tmpl[] = "/tmp/accounts_test_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root + "config/";
    std::memset(static_cast<void*>(&MailServer), 0, sizeof MailServer);
    MailServer.MailPath.Assign("mail\\");
    MailServer.LogPath.Assign("logs\\");
    MailServer.MaintenanceLogging = StructureUnit::ltDebug;
    MailServer.AuthLogging = StructureUnit::ltDebug;
    MailServer.Config.EventLog.DBSetting = StructureUnit::dbStandard;
    MailServer.MailboxSeparator = '+';
    SetDomains({"example.com", "other.org"});
  }
  void TearDown() override {
    MailServer = *Saved;
    CommandUnit::ConfigPath = SavedConfig;
    CommandUnit::InstallPath = SavedInstall;
    DomainUnit::DomainList.reset();
    DomainUnit::LoadDomainTables();
    CommandUnit::SearchQueryUser = nullptr;
    fs::remove_all(Root);
  }

  void SetDomains(const std::vector<std::string>& Names) {
    auto L = std::make_unique<DomainUnit::TDomainList>();
    for (auto& N : Names) L->push_back(DomainUnit::MakeDomainEntry(N));
    DomainUnit::DomainList = std::move(L);
    DomainUnit::LoadDomainTables();
  }

  /// Writes a scrambled domain.cfg for Domain.
  void WriteDomain(const std::string& Domain, const TDomainConfig& Cfg) {
    fs::create_directories(CommandUnit::ConfigPath + Domain);
    TDomainConfig C = Cfg;
    StructureUnit::CryptData(&C, sizeof C, 0);
    std::ofstream(CommandUnit::ConfigPath + Domain + "/domain.cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(&C), sizeof C);
  }
  static TDomainConfig Domain(StructureUnit::TDomainType Type = StructureUnit::dtStandard) {
    TDomainConfig C;
    std::memset(static_cast<void*>(&C), 0, sizeof C);
    C.DomainType = Type;
    return C;
  }

  int32_t Save(const std::string& Domain, TUserSetting U) {
    int32_t Index = -1;
    EXPECT_TRUE(AccountUnit::SaveAccount(Domain, U, Index, "test"));
    return Index;
  }

  std::string AccountFile(const std::string& Domain) { return CommandUnit::ConfigPath + Domain + "/users.cfg"; }

  std::unique_ptr<StructureUnit::TMailServer> Saved;
  std::string SavedConfig, SavedInstall, Root;
};

}  // namespace accounts_test
