// GWAPIUnit: sessions - login, acting for an account, logout, owners,
// transactions and the last error of a session.

#include "groupware/GWAPIUnit.h"

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "groupware/GWHelperUnit.h"
#include "platform/rtl/SysUtils.h"

namespace GWAPIUnit {

using GWHelperUnit::TGWSessionObject;

namespace {

/// Longest method name and challenge text of the login options.
constexpr size_t kMaxLoginOptionField = 255;

std::string SessionKey(std::string_view ID) { return rtl::Trim(std::string(ID.substr(0, ID.find('-')))); }

}  // namespace

std::string LoginUser(std::string_view EmailAddress, std::string_view Password, std::string_view IP,
                      std::string_view Options, const void* P) {
  const size_t Bar = Options.find('|');
  const std::string_view MethodName = Options.substr(0, Bar).substr(0, kMaxLoginOptionField);
  const std::string_view Hash =
      Bar == std::string_view::npos ? std::string_view() : Options.substr(Bar + 1).substr(0, kMaxLoginOptionField);
  const AccountUnit::TAuthenticationType Method =
      MethodName.empty() ? AccountUnit::gmPASS : AccountUnit::GetStringAuthMethod(MethodName);
  return GWHelperUnit::DoLoginUser(EmailAddress, Password, IP, Method, Hash, P != nullptr);
}

bool SubstituteUser(std::string_view SessionID, std::string_view Email) {
  TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(SessionID, false);
  if (!S) return false;
  S->LastError = 2;
  if (!S->Super) return false;
  S->LastError = 5;
  const std::string Address = rtl::LowerCase(rtl::Trim(std::string(Email)));
  if (Address.empty()) return false;
  StructureUnit::TUserSetting User{};
  const bool HasAccount = AccountUnit::GetLocalAccount(Address, User, true);
  GWHelperUnit::TOwnerParams Params;
  std::string OwnerID = GWHelperUnit::GetOwnerID(Address, Params, true);
  if (!HasAccount && OwnerID.empty()) return false;
  S->LastError = 4;
  S->Super = false;
  if (!HasAccount) User = StructureUnit::TUserSetting{};
  if (OwnerID.empty()) {
    // A failed primary group still leaves the owner row, which is enough to
    // act for the account; the group is made again when groups are opened.
    std::string NewID;
    GWHelperUnit::AccountOwnerIDCreate(Address, S, NewID, 0);
    OwnerID = GWHelperUnit::GetOwnerID(Address, Params, false);
    if (OwnerID.empty()) return false;
  }
  GWHelperUnit::SetSessionInfo(*S, OwnerID, Address, User, Params);
  // SetSessionInfo clears the error; the step below is still the database's.
  S->LastError = 4;
  // A record without an account is never checked: the check would make its
  // mailbox folder and record a login for nobody.
  S->MeetingAllowed =
      HasAccount && AccountUnit::CheckAccount(S->User, AccountUnit::catMeeting,
                                              DomainUnit::MailServerDomain(S->User.TrueDomainIndex - 1), "");
  return true;
}

bool LogoutUser(std::string_view SessionID) {
  TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(SessionID, true);
  if (!S) return false;
  const std::string Key = SessionKey(SessionID);
  std::string Email;
  {
    // The lookup above and this removal are separate holds of the table;
    // only the caller that really removes the entry goes on.
    CommandUnit::TThreadLockGuard Guard(CommandUnit::tlStandard, "GWAPIUnit_1175");
    if (!GWHelperUnit::SessionObjects || GWHelperUnit::SessionObjects->Get(Key) != S) return false;
    Email = S->Email;
    GWHelperUnit::SessionObjects->Delete(Key);
  }
  CommandUnit::DoLog(CommandUnit::ltCalendar, "SYSTEM", "Session %s finished (%s)",
                     {std::string(SessionID), Email}, StructureUnit::ltSummary);
  S->GroupSessions.clear();
  delete S;
  return true;
}

std::string CreateUser(std::string_view SessionID, std::string_view EmailAddress, int32_t Flags) {
  TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(SessionID, false);
  if (!S) return {};
  S->LastError = 2;
  if (!S->Super) return {};
  // Stray spaces would make an owner row that no lookup of the address
  // (which trims) ever finds again.
  const std::string Address = rtl::Trim(std::string(EmailAddress));
  std::string OwnerID = GWHelperUnit::GetOwnerID(Address, true);
  if (!OwnerID.empty()) return OwnerID;
  S->LastError = 4;
  if (Address.empty()) return {};
  if (!GWHelperUnit::AccountOwnerIDCreate(Address, S, OwnerID, Flags)) return {};
  return OwnerID;
}

bool Lock(std::string_view SessionID) {
  TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(SessionID, false);
  return S && GWHelperUnit::TransactionLock(*S);
}

bool Unlock(std::string_view SessionID) {
  TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(SessionID, false);
  return S && GWHelperUnit::TransactionUnlock(*S, false);
}

std::string GetLastError(std::string_view SessionID) {
  TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(SessionID, true);
  if (!S) return {};
  std::string Result = rtl::IntToStr(S->LastError);
  if (!S->LastErrorReason.empty())
    Result += ":" + S->LastErrorReason;
  else if (S->LastError == 4)
    Result += ":" + CalendarDB::DBGetErrorString();
  return Result;
}

}  // namespace GWAPIUnit
