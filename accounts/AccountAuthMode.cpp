#include "accounts/AccountAuthMode.h"

#include <openssl/crypto.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/GeneralSyncUnit.h"
#include "accounts/LDAPSyncUnit.h"
#include "accounts/LDAPUnit.h"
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

std::vector<std::string> SplitAt(std::string_view S, char Delim) {
  std::vector<std::string> R;
  size_t Start = 0;
  for (;;) {
    const size_t P = S.find(Delim, Start);
    R.emplace_back(S.substr(Start, P == std::string_view::npos ? std::string_view::npos : P - Start));
    if (P == std::string_view::npos) break;
    Start = P + 1;
  }
  return R;
}

/// The mode's values: the "|"-separated parts of the setting, or of the
/// content of the file it names when it is a full path. No value at all,
/// and a file that cannot be read, give one empty value.
std::vector<std::string> ModeValues(std::string_view Setting) {
  std::string Text(Setting);
  if (!Text.empty() && SystemUnit::IsFullPath(Text)) {
    std::ifstream In(Text, std::ios::binary);
    std::ostringstream Content;
    if (In) Content << In.rdbuf();
    Text = In ? Content.str() : std::string();
  }
  if (Text.empty()) return {std::string()};
  return SplitAt(Text, '|');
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

/// The directory bind of one value. The directory driver is not part of
/// these programs yet: when no LDAP library can be loaded the value is
/// refused, as the bind itself would be.
bool CheckDirectoryBind(const TUserSetting&, std::string_view, std::string_view, std::string_view) {
  if (!LDAPUnit::ldap_initlibrary(LDAPSyncUnit::LDAPOnLogEvent)) return false;
  return false;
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

bool CheckAuthMode(const TUserSetting& User, std::string_view FPass, std::string_view DomainStr) {
  if (FPass.empty()) return false;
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
