// Minimal forms of other modules' services used by the account routines;
// see AccountPending.h. Each body is replaced when its module is written.
#include "accounts/AccountPending.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/MD5.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace {

std::string LowerTrim(std::string_view S) { return rtl::LowerCase(rtl::Trim(std::string(S))); }

}  // namespace

namespace CommandUnit {

TSearchQueryUser SearchQueryUser = nullptr;


}  // namespace CommandUnit

namespace SMTPUnit {
int32_t WarnMailboxSpaceCount = 0;
std::string WarnMailboxSpaceLastTo;

bool IsPostmaster(const StructureUnit::TDomainConfig& DomainConfig, std::string_view Alias, bool) {
  const std::string A = LowerTrim(Alias);
  if (A.empty()) return false;
  if (A == "postmaster") return true;
  const std::string PM = LowerTrim(StructureUnit::GetMainAlias(DomainConfig.Administrator.PostMaster.View()));
  return !PM.empty() && PM == A;
}
bool SaveWelcome(std::string_view, std::string_view, StructureUnit::TUserSetting&) { return false; }
bool MailboxConvertFolderMessages(std::string_view, bool, bool, bool) { return false; }
double GetDateTimeStampFromFile(std::string_view FileName) {
  const std::string S = rtl::Trim(SystemUnit::LoadFileToString(FileName));
  if (S.empty()) return 0;
  try {
    return std::stod(S);
  } catch (...) {
    return 0;
  }
}
void SetDateTimeStampToFile(std::string_view FileName, bool Reset) {
  if (Reset) {
    FileUnit::DeleteFileUTF8(FileName, false);
    return;
  }
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.10f", rtl::Now());
  SystemUnit::SaveStringToFile(Buf, FileName);
}
void WarnMailboxSpace(void*, std::string_view To, std::string_view) {
  ++WarnMailboxSpaceCount;
  WarnMailboxSpaceLastTo = To;
}
}  // namespace SMTPUnit

namespace SpamChallengeResponse {
void ChallengeResponseUpdate(std::string_view, std::string_view, bool) {}
}  // namespace SpamChallengeResponse

namespace IMAPShared {
bool CleverDirectoryExists(std::string_view Path) { return FileUnit::DirectoryExists(Path, false); }
}  // namespace IMAPShared

namespace RSSUnit {
void UserDomainAction(std::string_view, std::string_view, int32_t) {}
}  // namespace RSSUnit

namespace UserGroupsUnit {
bool IsGroupListMember(std::string_view, std::string_view) { return false; }
std::string GetUserGroups(std::string_view, bool, bool) { return {}; }
bool AddGroupMember(std::string_view, std::string_view, bool, std::string_view, std::string_view) { return false; }
bool IsGroupName(std::string_view Member) {
  const std::string M = rtl::Trim(std::string(Member));
  return M.size() >= 2 && M.front() == '[' && M.back() == ']';
}
std::string GetGroupName(std::string_view Group) {
  std::string G = rtl::Trim(std::string(Group));
  if (IsGroupName(G)) G = G.substr(1, G.size() - 2);
  return G;
}
}  // namespace UserGroupsUnit

namespace LDAPSyncUnit {
bool ADChangeUserPassword(std::string_view, std::string_view, std::string_view) { return false; }
bool ADFindDomain(std::string_view) { return false; }
void LDAPSyncAccount(const StructureUnit::TUserSetting&, const StructureUnit::TUserSetting&, std::string_view,
                     int32_t) {}
void LDAPOnLogEvent(std::string_view Text) {
  CommandUnit::DoLog(CommandUnit::ltADsync, "SYSTEM", Text, StructureUnit::ltExtended);
}
}  // namespace LDAPSyncUnit

namespace LDAPUnit {
bool ldap_initlibrary(TLDAPOnLog) { return false; }
}  // namespace LDAPUnit

namespace GeneralSyncUnit {
bool TSynchronizationLibraries_Authenticate(std::string_view, std::string_view) { return false; }
}  // namespace GeneralSyncUnit

namespace OTPUnit {
bool ValidateOTPPassword(std::string_view, std::string_view, std::string_view, std::string_view) { return false; }
}  // namespace OTPUnit

namespace AccountUnit {

TAccountListCache* AccountCache = nullptr;
TSimpleAccountCache* SimpleAccountCache = nullptr;

bool UpdateGroupGroupware(std::string_view, const StructureUnit::TUserSetting&, bool, bool, bool) { return true; }

TUserAccess& TUserAccess::GetInstance() {
  static TUserAccess Instance;
  return Instance;
}
void TUserAccess::UpdateLastSent(const StructureUnit::TUserSetting&) { ++Events; }
void TUserAccess::UpdateLastReceived(const StructureUnit::TUserSetting&) { ++Events; }
void TUserAccess::UpdateLastLogin(const StructureUnit::TUserSetting&, std::string_view) { ++Events; }
void TUserAccess::UpdateLastIMAPPOPLogin(const StructureUnit::TUserSetting&, std::string_view) { ++Events; }

}  // namespace AccountUnit
