#include "accounts/AccountAuthMode.h"

#include <openssl/crypto.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/GeneralSyncUnit.h"
#include "accounts/LDAPSyncUnit.h"
#include "accounts/LDAPUnit.h"
#include "core/CommandUnit.h"
#include "core/SocketsUnit.h"
#include "core/MD5.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

namespace AccountUnit {

namespace {

using namespace StructureUnit;

/// Compares two secrets in time that does not depend on where they differ.
bool SameSecret(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  return A.empty() || CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}


/// The mode's values: the "|"-separated parts of the setting, or of the
/// content of the file it names when it is a full path. No value at all,
/// and a file that cannot be read, give one empty value. A server text
/// ("ldap://host:port", "host:389") counts as a full path by its ":" but
/// names a file only when there is one: a setting that begins with a path
/// delimiter, or a file that exists.
std::vector<std::string> ModeValues(std::string_view Setting) {
  std::string Text(Setting);
  if (!Text.empty() && SystemUnit::IsFullPath(Text) &&
      (Text[0] == '/' || Text[0] == '\\' || FileUnit::FileExistsUTF8(Text, true))) {
    std::ifstream In(Text, std::ios::binary);
    std::ostringstream Content;
    if (In) Content << In.rdbuf();
    Text = In ? Content.str() : std::string();
  }
  if (Text.empty()) return {std::string()};
  return StringUnit::SplitEvery(Text, '|');
}

/// The two ";"-separated fields of a value (the second empty when absent).
void ValueFields(std::string_view Value, std::string& First, std::string& Second) {
  const size_t P = Value.find(';');
  First = std::string(Value.substr(0, P));
  Second = P == std::string_view::npos ? std::string() : std::string(Value.substr(P + 1));
}

bool CheckWideStringMD5(const TUserSetting& User, std::string_view FPass, std::string_view Value) {
  const std::u16string W = rtl::AnsiToWide(std::string(FPass) + std::string(Value));
  std::string Bytes;
  Bytes.reserve(W.size() * 2);
  for (char16_t C : W) {
    Bytes += static_cast<char>(C & 0xFF);
    Bytes += static_cast<char>(C >> 8);
  }
  const std::string Digest = rtl::LowerCase(MD5Unit::GetMD5(Bytes.data(), static_cast<int32_t>(Bytes.size()), true));
  OPENSSL_cleanse(Bytes.data(), Bytes.size());
  return SameSecret(Digest, rtl::LowerCase(User.Password.Str()));
}

/// The directory bind of one value: "server;bind name", either part
/// optional (localhost, port 389; the main alias, "@" and the domain). An
/// empty password is never sent: a directory takes a name with no
/// password as an unauthenticated (anonymous) bind and answers success.
/// Nor is one holding a NUL byte, which the client library would cut there.
bool CheckDirectoryBind(const TUserSetting& User, std::string_view FPass, std::string_view DomainStr,
                        std::string_view Value) {
  using namespace LDAPUnit;
  if (!IsUsablePassword(FPass)) return false;
  if (!ldap_initlibrary(LDAPSyncUnit::LDAPOnLogEvent)) return false;
  const auto Start = std::chrono::steady_clock::now();
  std::string Server = "localhost";
  uint16_t Port = 389;
  bool SSL = false;
  std::string BindName = StructureUnit::GetMainAlias(User.Alias.View()) + "@" + std::string(DomainStr);
  std::string First, Second;
  ValueFields(Value, First, Second);
  if (!First.empty()) {
    const std::string HostText = ldap_protocol(First, Port, SSL);
    std::string Addr, Host;
    SocketsUnit::GetAddressPortInfo(HostText, Port, Addr, Host, Port);
    Server = Addr.empty() ? Host : Addr;
  }
  if (!Second.empty()) BindName = Second;
  TLDAPHandle ld = ldap_doinit(Server, Port, SSL);
  if (!ld) return false;
  if (MailServer.LDAPUseNTLMAuth && MailServer.LDAPUseWindowsDLL)
    return LDAPSyncUnit::NTLMBind(ld, BindName, FPass, DomainStr, true);
  const int32_t R = ldap_bind_s(ld, BindName, FPass, LDAP_AUTH_SIMPLE);
  std::string Line = "AD auth on remote server performed (user=" + BindName + ") result=" + (R == 0 ? "1" : "0");
  if (R != 0) {
    TLDAPDriver* D = Driver();
    Line += "[" + std::to_string(R) + ", " + (D ? D->ldap_err2string(R) : std::string()) + "]";
  }
  CommandUnit::DoLog(CommandUnit::ltADsync, "SYSTEM", Line, StructureUnit::ltDebug);
  ldap_unbind_s(ld);
  if (MailServer.PerformanceLogging > 0) {
    const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
    ErrorLogUnit::PerformanceLogging(Ms.count(), "LDAP Authentication of " + BindName, true);
  }
  return R == 0;
}

bool CheckOneValue(const TUserSetting& User, std::string_view FPass, std::string_view DomainStr,
                   std::string_view Value) {
  switch (User.AuthMode) {
    case amNT: {
      std::string NTDomain, Name;
      ValueFields(Value, NTDomain, Name);
      if (Name.empty()) Name = User.MailBox.Str();
      return SystemUnit::IsLogonUser(Name, NTDomain, FPass);
    }
    case amStandardWideStringMD5:
      return CheckWideStringMD5(User, FPass, Value);
    case amStandardCaseInsensitive:
      return SameSecret(rtl::LowerCase(FPass), rtl::LowerCase(User.Password.Str()));
    case amDLL:
      return GeneralSyncUnit::TSynchronizationLibraries_Authenticate(User.AuthModeValue.Str(), FPass);
    case amAD:
    case amADTemporary:
      return CheckDirectoryBind(User, FPass, DomainStr, Value);
    default:
      return false;
  }
}

}  // namespace

bool IsUsablePassword(std::string_view Password) {
  return !Password.empty() && Password.find('\0') == std::string_view::npos;
}

bool CheckAuthMode(const TUserSetting& User, std::string_view FPass, std::string_view DomainStr) {
  if (!IsUsablePassword(FPass)) return false;
  bool Result = false;
  try {
    for (const std::string& Value : ModeValues(User.AuthModeValue.View())) {
      Result = CheckOneValue(User, FPass, DomainStr, Value);
      if (Result) break;
    }
  } catch (const std::exception&) {
    // A failed check is a refusal; a value that already succeeded stands.
  }
  return Result;
}

}  // namespace AccountUnit
