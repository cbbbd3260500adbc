// zandrel-mkroot: makes (or extends) a server root for our API library
// (api.so) to serve, for the tests and the demo.
//
//   zandrel-mkroot ROOT [--superuser NAME PASSWORD] [--domain NAME]...
//                       [--user ADDRESS PASSWORD]... [--list ADDRESS]...
//                       [--groupware CONNECTION]
//
// Writes ROOT/config/settings.cfg (the configuration record with the
// groupware super-user and, with --groupware, the groupware store's
// connection string; by default the built-in SQLite store
// calendar/groupware.db), ROOT/config/domains.cfg and the domains' account
// files, and creates the mail, logs and temp folders. A root that exists
// already is loaded first and extended: new domains are appended, new
// accounts added. --user makes a user account with its mailbox folder,
// --list a mailing-list account (a kind that is not a user). The domain of
// an account must be given with --domain (or be in the root already).
// Exit code 0 on success; 1 with a message on standard error otherwise.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"

namespace {

namespace fs = std::filesystem;
using StructureUnit::MailServer;

struct TAccountArg {
  std::string Address, Password;
  StructureUnit::TAliasAttribute Kind;
};

int Fail(const std::string& Message) {
  std::fprintf(stderr, "zandrel-mkroot: %s\n", Message.c_str());
  return 1;
}

int Usage() {
  return Fail(
      "usage: zandrel-mkroot ROOT [--superuser NAME PASSWORD] [--domain NAME]... [--user ADDRESS PASSWORD]... "
      "[--list ADDRESS]... [--groupware CONNECTION]");
}

std::string Lower(std::string S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  return S;
}

bool AddAccount(const TAccountArg& A, std::string& Error) {
  const size_t At = A.Address.find('@');
  if (At == std::string::npos || At == 0 || At + 1 == A.Address.size()) {
    Error = "not an address: " + A.Address;
    return false;
  }
  const std::string Local = A.Address.substr(0, At), Domain = Lower(A.Address.substr(At + 1));
  if (!DomainUnit::IsLocalDomain(Domain, true)) {
    Error = "the domain of " + A.Address + " is not a domain of the root";
    return false;
  }
  if (AccountUnit::AccountExists(A.Address)) {
    Error = "the account exists already: " + A.Address;
    return false;
  }
  auto U = std::make_unique<StructureUnit::TUserSetting>();
  std::memset(static_cast<void*>(U.get()), 0, sizeof *U);
  U->Attribute = A.Kind;
  U->Alias.Assign(Local);
  U->Name.Assign(Local);
  if (A.Kind == StructureUnit::aaUser) {
    U->MailBox.Assign(Local);
    U->Password.Assign(A.Password);
    U->AccountType = StructureUnit::atIMAPPOP3;
    U->MailBoxPath.Assign(AccountUnit::GetAccountMailboxPath(A.Address, true));
    std::error_code EC;
    fs::create_directories(AccountUnit::GetUserMailboxPath(U->MailBoxPath.View()), EC);
  }
  int32_t Index = -1;
  if (!AccountUnit::SaveAccount(Domain, *U, Index, "zandrel-mkroot")) {
    Error = "cannot save the account " + A.Address;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return Usage();
  std::string Root = fs::absolute(argv[1]).lexically_normal().string();
  if (Root.back() != '/') Root += '/';
  std::string SuperUser, SuperPass, Groupware;
  bool HaveSuper = false, HaveGroupware = false;
  std::vector<std::string> Domains;
  std::vector<TAccountArg> Accounts;
  for (int I = 2; I < argc; ++I) {
    const std::string Opt = argv[I];
    auto Need = [&](int N) { return I + N < argc; };
    if (Opt == "--superuser" && Need(2)) {
      SuperUser = argv[++I];
      SuperPass = argv[++I];
      HaveSuper = true;
    } else if (Opt == "--domain" && Need(1)) {
      Domains.push_back(Lower(argv[++I]));
    } else if (Opt == "--user" && Need(2)) {
      TAccountArg A{argv[I + 1], argv[I + 2], StructureUnit::aaUser};
      I += 2;
      Accounts.push_back(A);
    } else if (Opt == "--list" && Need(1)) {
      Accounts.push_back({argv[++I], "", StructureUnit::aaMailingList});
    } else if (Opt == "--groupware" && Need(1)) {
      Groupware = argv[++I];
      HaveGroupware = true;
    } else {
      return Usage();
    }
  }
  if (HaveSuper && (SuperUser.size() > 127 || SuperPass.size() > 127)) return Fail("super-user name or password longer than 127 bytes");
  if (HaveGroupware && Groupware.size() > 255) return Fail("groupware connection longer than 255 bytes");

  SystemUnit::InitSystemUnit();
  ErrorLogUnit::InitErrorLogUnit();
  CommandUnit::InitCommandUnit();
  DomainUnit::InitDomainUnit();
  CommandUnit::InstallPath = Root;
  CommandUnit::ConfigPath = Root + "config/";
  std::error_code EC;
  for (const char* Sub : {"config", "mail", "logs", "temp", "calendar"}) fs::create_directories(Root + Sub, EC);

  if (fs::exists(CommandUnit::ConfigPath + std::string(CommandUnit::SettingsFileName))) {
    if (!CommandUnit::LoadConfig()) return Fail("cannot read the settings of " + Root);
  } else {
    StructureUnit::FillBuiltInValues(MailServer);
    DomainUnit::DomainList = std::make_unique<DomainUnit::TDomainList>();
    CommandUnit::ConfigLoaded = true;
  }
  if (!DomainUnit::DomainList) DomainUnit::DomainList = std::make_unique<DomainUnit::TDomainList>();
  DomainUnit::LoadDomainTables();
  for (const std::string& D : Domains) {
    if (D.empty() || D.size() > DomainUnit::DomainNameMaxLength || !DomainUnit::CheckDomain(D))
      return Fail("not a domain name: " + D);
    if (!DomainUnit::IsLocalDomain(D, true)) DomainUnit::DomainList->push_back(DomainUnit::MakeDomainEntry(D));
  }
  DomainUnit::LoadDomainTables();
  if (HaveSuper) {
    MailServer.GWSuperuser.Assign(SuperUser);
    MailServer.GWSuperpass.Assign(SuperPass);
  }
  if (HaveGroupware) MailServer.CalendarConnectionString.Assign(Groupware);
  if (!CommandUnit::SaveConfig(false, false, "zandrel-mkroot")) return Fail("cannot write the settings of " + Root);
  for (const TAccountArg& A : Accounts) {
    std::string Error;
    if (!AddAccount(A, Error)) return Fail(Error);
  }
  return 0;
}
