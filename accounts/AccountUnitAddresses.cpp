/*
 * Builds address strings from account records or plain addresses, and takes alias lists apart. The
 * primary forms join an account's main alias to the master domain of its cluster, while the true
 * forms keep the domain that holds the account. UpdateEmailExtension carries a mailbox extension
 * from the recipient into a primary address and relies on GetAliasExtension to find it. No state
 * is kept here; the separator is read from MailServer at each call.
 */
#include "accounts/AccountUnitAddresses.h"

#include <cstring>
#include <memory>

#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/PendingServices.h"
#include "groupware/CalendarCore.h"
#include "platform/rtl/SysUtils.h"

namespace AccountUnit {

using StructureUnit::MailServer;

namespace {

std::string Cut(std::string S) {
  if (S.size() > AddressShortMax) S.resize(AddressShortMax);
  return S;
}

std::string AccountDomain(const TUserSetting& FUser) {
  // TrueDomainIndex counts from 1 and the domain list from 0, so index 1 reads entry 0.
  const int32_t Index = FUser.TrueDomainIndex;
  return DomainUnit::MailServerDomain(Index - 1);
}

}  // namespace

bool IsPhoneAlias(std::string_view Alias) {
  for (char C : Alias)
    if (!((C >= '0' && C <= '9') || C == '*' || C == '+' || C == '#' || C == '-')) return false;
  return true;
}

std::string GetPrimaryEmail(const TUserSetting& FUser, std::string_view Recipient) {
  std::string Result = StructureUnit::GetMainAlias(FUser.Alias.View()) + "@" +
                       DomainUnit::GetMasterDomainFromCluster(AccountDomain(FUser));
  if (!Recipient.empty()) UpdateEmailExtension(Result, Recipient);
  return Result;
}

std::string GetPrimaryEmail(std::string_view Email, std::string_view Recipient) {
  auto User = std::make_unique<TUserSetting>();
  std::memset(static_cast<void*>(User.get()), 0, sizeof(TUserSetting));
  std::string TrueDomain;
  // The lookup fills TrueDomain, so the domain comes from there and not from the record's index.
  if (GetLocalAccount(Email, *User, true, &TrueDomain, false)) {
    std::string Result = StructureUnit::GetMainAlias(User->Alias.View()) + "@" +
                         DomainUnit::GetMasterDomainFromCluster(TrueDomain);
    if (!Recipient.empty()) UpdateEmailExtension(Result, Recipient);
    return Result;
  }
  return MimeUnit::ValidateEmail(Email);
}

std::string GetTrueEmail(const TUserSetting& FUser) {
  return Cut(StructureUnit::GetMainAlias(FUser.Alias.View()) + "@" + AccountDomain(FUser));
}

std::string GetTrueEmail(std::string_view Email) {
  const size_t At = Email.find('@');
  if (At == std::string_view::npos) return std::string(Email);
  const std::string Alias(Email.substr(0, At));
  // Only the domain is lowercased before the cluster lookup; the alias keeps its case.
  const std::string Domain = rtl::LowerCase(Email.substr(At + 1));
  return Alias + "@" + DomainUnit::GetTrueDomainFromCluster(Domain, Email);
}

void UpdateEmailExtension(std::string& Email, std::string_view Recipient) {
  const char Separator = MailServer.MailboxSeparator;
  if (Separator == 0 || Recipient.find(Separator) == std::string_view::npos) return;
  std::string Alias = MimeUnit::ExtractAlias(Recipient);
  std::string Extension;
  if (!GetAliasExtension(Alias, &Extension, false)) return;
  const size_t At = Email.find('@');
  const std::string Insert = std::string(1, Separator) + Extension;
  if (At == std::string::npos)
    Email += Insert;
  else
    Email.insert(At, Insert);
}

bool GetAliasExtension(std::string& Alias, std::string* sExtension, bool NoAlias) {
  if (Alias.find('"') != std::string::npos) Alias = Alias.size() >= 2 ? Alias.substr(1, Alias.size() - 2) : "";
  const char Separator = MailServer.MailboxSeparator;
  const size_t Pos = Separator == 0 ? std::string::npos : Alias.find(Separator);
  if (Pos == std::string::npos) return false;
  // Has to run before Alias is shortened below, because Pos refers to the full text.
  if (sExtension) *sExtension = Cut(rtl::Trim(std::string_view(Alias).substr(Pos + 1)));
  if (!NoAlias) Alias = rtl::Trim(std::string_view(Alias).substr(0, Pos));
  return true;
}

bool GetAliasComponents(std::string_view Alias, std::string& EmailAlias, std::string& PhoneAlias) {
  EmailAlias.clear();
  PhoneAlias.clear();
  bool First = true;
  size_t Start = 0;
  // "100;200;;bob;+42" gives EmailAlias "100;bob" and PhoneAlias "200;+42": "100" looks like a
  // telephone alias but is the first item. The last item sets Start to size + 1, which ends the
  // loop; an empty list makes one pass and adds nothing.
  while (Start <= Alias.size()) {
    size_t End = Alias.find(';', Start);
    if (End == std::string_view::npos) End = Alias.size();
    const std::string_view Item = Alias.substr(Start, End - Start);
    Start = End + 1;
    // Skipped before First is cleared, so a leading ";" does not use up the first item's place in
    // EmailAlias.
    if (Item.empty()) continue;
    std::string& Target = (First || !IsPhoneAlias(Item)) ? EmailAlias : PhoneAlias;
    First = false;
    if (!Target.empty()) Target += ';';
    Target += Item;
  }
  EmailAlias = Cut(EmailAlias);
  PhoneAlias = Cut(PhoneAlias);
  return true;
}

bool GetUserName(const TUserSetting& User, std::string& fsn, std::string& fgiven) {
  std::string First, Last, Middle, Title;
  const bool Result = CalendarCore::ParseFullName(StructureUnit::GetMainAlias(User.Name.View()),
                                                  StructureUnit::GetMainAlias(User.Alias.View()), First, Last,
                                                  Middle, Title);
  fgiven = Cut(First);
  fsn = Cut(Last);
  return Result;
}

}  // namespace AccountUnit
