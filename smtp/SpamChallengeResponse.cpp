/*
 * Turns a recipient address into its domain and account, then decides from their settings whether
 * a challenge applies and which mailbox owns it. Both decisions take the domain first, with domain
 * 0 standing in for a missing one, and then let FindAccount keep the caller's record or load one
 * into a scratch record. When no account turns up, the owner comes from the domain's own rules.
 * Address changes go separately to the storage library, under its lock.
 */
#include "smtp/SpamChallengeResponse.h"

#include <cstring>

#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "db/DBUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitForward.h"

namespace SpamChallengeResponse {

using StructureUnit::MailServer;
using StructureUnit::TDomainConfig;
using StructureUnit::TUserSetting;

namespace {

constexpr int OptOutBit = 0x80;

TUserSetting BlankUser() {
  TUserSetting U;
  std::memset(static_cast<void*>(&U), 0, sizeof U);
  return U;
}

std::string DomainOf(std::string_view Address) {
  std::string D = MimeUnit::ExtractDomain(Address);
  if (D.empty()) D = DomainUnit::MailServerDomain(0);
  return D;
}

/// The account of Address when given or, with DoSearch, looked up.
bool FindAccount(std::string_view Address, TUserSetting*& FUser, TUserSetting& Scratch, bool DoSearch) {
  // A record given by the caller is used as it is, without comparing it with Address.
  if (FUser) return true;
  Scratch = BlankUser();
  // FUser now points at the zeroed scratch record even if the lookup fails, so callers must test
  // the result, not the pointer, and Scratch must outlive FUser.
  FUser = &Scratch;
  return DoSearch && AccountUnit::GetLocalAccount(MimeUnit::ValidateEmail(Address, true), Scratch, true);
}

/// Main alias of the account Item (an alias of Domain or a full address)
/// + "@" + Domain; empty when there is no such account.
std::string AccountInDomain(std::string_view Item, std::string_view Domain) {
  std::string Address = rtl::Trim(Item);
  if (Address.empty()) return {};
  // With Domain "d1", "info" is looked up as "info@d1". A full address "bob@d2" is looked up
  // unchanged, but its main alias is still joined to "d1" in the result.
  if (Address.find('@') == std::string::npos) Address += "@" + std::string(Domain);
  TUserSetting U = BlankUser();
  if (!AccountUnit::GetLocalAccount(MimeUnit::ValidateEmail(Address, true), U, true)) return {};
  const std::string Alias = StructureUnit::GetMainAlias(U.Alias.View());
  if (Alias.empty()) return {};
  return Alias + "@" + std::string(Domain);
}

// Without a semicolon, find gives npos and the whole list is returned; a list that starts with one
// gives an empty item.
std::string FirstItem(std::string_view List) { return std::string(List.substr(0, List.find(';'))); }

}  // namespace

bool CheckChallengeUserMode(std::string& UserAddr, TUserSetting* FUser, bool DoSearch) {
  const std::string Domain = DomainOf(UserAddr);
  TUserSetting Scratch;
  // Without FUser and DoSearch this is false even for an existing account, and the rule for
  // non-users then applies.
  const bool Found = FindAccount(UserAddr, FUser, Scratch, DoSearch);
  TDomainConfig D;
  bool DomainMode;
  if (DomainUnit::GetDomain(Domain, D))
    DomainMode = D.Administrator.CR;
  else
    DomainMode = MailServer.AntiSpam.SpamOutgoingRules == StructureUnit::osrStandard;
  bool UserMode;
  if (!Found)
    UserMode = !MailServer.AntiSpam.SpamBypassNonUsers;
  else if (FUser->Attribute == StructureUnit::aaUser)
    UserMode = (FUser->Properties.ServicesAccess & OptOutBit) == 0;
  else
    UserMode = !MailServer.Mailinglist_Quarantine_Disable && (FUser->ServicesAccess & OptOutBit) == 0;
  bool Result = DomainMode && UserMode;
  // Group membership can only switch the mode on, and it is looked up only when the settings said
  // no.
  if (!Result && !rtl::Trim(MailServer.CRAccessGroup.View()).empty())
    Result = UserGroupsUnit::IsGroupListMember(UserAddr, MailServer.CRAccessGroup.View());
  return Result;
}

std::string GetDefaultDomainChallengeRecipient(std::string& Domain, std::string& Recipient) {
  TDomainConfig D;
  if (!DomainUnit::GetDomain(Domain, D)) return {};
  if (D.DomainType == StructureUnit::dtBackup || D.DomainType == StructureUnit::dtDistributed)
    return MimeUnit::ValidateEmail(Recipient, true);
  // This choice is final: a forward target without an account gives an empty result and does not
  // fall through to the administrator.
  if (D.Administrator.UnknownUsersForward == StructureUnit::uutForward &&
      !rtl::Trim(D.Administrator.UnknownUsersForwardTo.View()).empty())
    return AccountInDomain(FirstItem(D.Administrator.UnknownUsersForwardTo.View()), Domain);
  return AccountInDomain(D.Administrator.AdminEmail.View(), Domain);
}

std::string GetChallengeRecipient(std::string& UserAddr, TUserSetting* FUser, bool DoSearch) {
  std::string Address = UserAddr, Host;
  // The call works on a copy, which is restored on failure; UserAddr itself stays as it was.
  if (!SMTPUnit::CheckSourceRelay(Address, Host)) Address = UserAddr;
  std::string Domain = DomainOf(Address);
  TUserSetting Scratch;
  if (!FindAccount(Address, FUser, Scratch, DoSearch)) return GetDefaultDomainChallengeRecipient(Domain, Address);
  std::string Result = AccountUnit::GetPrimaryEmail(*FUser);
  if (FUser->Attribute == StructureUnit::aaUser && FUser->AccountDisabled == StructureUnit::usDisabledReceive) {
    TDomainConfig D;
    if (DomainUnit::GetDomain(Domain, D) && D.Administrator.UnknownUsersForward == StructureUnit::uutForward) {
      const std::string Target = AccountInDomain(FirstItem(D.Administrator.UnknownUsersForwardTo.View()), Domain);
      // The primary address remains the owner when the forward target is blank or has no account.
      if (!Target.empty()) Result = Target;
    }
  }
  return Result;
}

bool ChallengeResponseUpdate(std::string_view Email, std::string_view Value, bool Delete) {
  if (!MailServer.SpamEngine) return false;
  try {
    if (!CommandUnit::DBInit(false)) return false;
    CommandUnit::TDBLockGuard Lock;
    // The entry point is a pointer that may be null, so it is tested after initialisation and
    // while the lock is held.
    if (!DBUnit::DBChallengeUpdateUser) return false;
    return DBUnit::DBChallengeUpdateUser(MailServer.AntiSpam.SpamChallengeConnection.View(), Email, Value, Delete);
  } catch (...) {
    return false;
  }
}

}  // namespace SpamChallengeResponse
