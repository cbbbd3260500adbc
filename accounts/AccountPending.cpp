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

void ExtractAliasDomain(std::string_view UserAddr, std::string& Alias, std::string& DomainStr, bool BlankDomain) {
  const std::string Addr = MimeUnit::ValidateEmail(UserAddr, true);
  const size_t At = Addr.find('@');
  if (At == std::string::npos) {
    Alias = Addr;
    DomainStr = BlankDomain ? std::string() : DomainUnit::MailServerDomain(0);
  } else {
    Alias = Addr.substr(0, At);
    DomainStr = rtl::LowerCase(Addr.substr(At + 1));
  }
}

bool CompareColumnItems(std::string_view A, std::string_view B, bool, bool Substrings) {
  if (A.empty() || B.empty()) return false;
  // Items are compared in place (ASCII case folded), so that scanning a
  // large account file does not allocate per record.
  // Calls Visit for each trimmed, non-empty item until it returns true.
  auto Items = [](std::string_view S, auto&& Visit) {
    size_t Start = 0;
    while (Start <= S.size()) {
      size_t End = S.find(';', Start);
      if (End == std::string_view::npos) End = S.size();
      std::string_view Item = S.substr(Start, End - Start);
      while (!Item.empty() && static_cast<unsigned char>(Item.front()) <= 32) Item.remove_prefix(1);
      while (!Item.empty() && static_cast<unsigned char>(Item.back()) <= 32) Item.remove_suffix(1);
      if (!Item.empty() && Visit(Item)) return;
      Start = End + 1;
    }
  };
  auto Fold = [](char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; };
  auto Equal = [&](std::string_view X, std::string_view Y) {
    if (X.size() != Y.size()) return false;
    for (size_t i = 0; i < X.size(); ++i)
      if (Fold(X[i]) != Fold(Y[i])) return false;
    return true;
  };
  auto Contains = [&](std::string_view X, std::string_view Y) {
    if (Y.size() > X.size()) return false;
    for (size_t i = 0; i + Y.size() <= X.size(); ++i)
      if (Equal(X.substr(i, Y.size()), Y)) return true;
    return false;
  };
  bool Found = false;
  Items(A, [&](std::string_view a) {
    Items(B, [&](std::string_view b) {
      if (Equal(a, b) || (Substrings && Contains(a, b))) Found = true;
      return Found;
    });
    return Found;
  });
  return Found;
}

bool CheckIPRestriction(std::string_view, std::string_view) { return true; }

void RememberAccountRename(std::string_view OldAlias, std::string_view NewAlias, std::string_view DomainStr) {
  const std::string Line = StringUnit::IntToStr(static_cast<int32_t>(rtl::Now())) + "@" + std::string(OldAlias) +
                           "@" + std::string(NewAlias) + "\r\n";
  const std::string FileName = ConfigPath + std::string(DomainStr) + "/renamed.dat";
  if (SystemUnit::SaveStringToFile(Line, FileName, false, true)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SystemUnit::SaveStringToFile(Line, FileName, false, true);
}

void ProcessPOPBeforeSMTP(std::string_view, bool) {}

}  // namespace CommandUnit

namespace AccountNotificationUnit {
TAccountNotification globalAccountNotification;
void TAccountNotification::AccountChanged(std::string_view Domain, std::string_view Alias,
                                          TAccountChangeType ChangeType) {
  LastDomain = Domain;
  LastAlias = Alias;
  LastChangeType = ChangeType;
}
}  // namespace AccountNotificationUnit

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
}  // namespace LDAPSyncUnit

namespace OTPUnit {
bool ValidateOTPPassword(std::string_view, std::string_view, std::string_view, std::string_view) { return false; }
}  // namespace OTPUnit

namespace AccountUnit {

TAccountListCache* AccountCache = nullptr;
TSimpleAccountCache* SimpleAccountCache = nullptr;

bool CheckAuthMode(const StructureUnit::TUserSetting& User, std::string_view FPass, std::string_view) {
  if (FPass.empty()) return false;
  switch (User.AuthMode) {
    case StructureUnit::amStandardCaseInsensitive:
      return rtl::LowerCase(std::string(FPass)) == rtl::LowerCase(User.Password.Str());
    case StructureUnit::amStandardWideStringMD5: {
      // MD5 of the UTF-16 (little-endian) text of password and value.
      const std::u16string W = rtl::AnsiToWide(std::string(FPass) + User.AuthModeValue.Str());
      std::string Bytes;
      for (char16_t C : W) {
        Bytes += static_cast<char>(C & 0xFF);
        Bytes += static_cast<char>(C >> 8);
      }
      return MD5Unit::StrMD5(Bytes, true) == rtl::LowerCase(User.Password.Str());
    }
    default:
      return false;
  }
}

bool CheckLoginPolicy(const StructureUnit::TUserSetting&, bool, bool&, std::string_view, int32_t, bool) {
  return false;
}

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
