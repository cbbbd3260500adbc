// Fuzzes the LDIF reader of the LDAP client and the DN helpers: whatever
// the text, reading ends within its limits (a text is refused only for a
// value to be read from a URL), every modification has a name
// other than "dn" and at least one value in both its forms; a value written
// with `ldap_ldifline` reads back as exactly that value and adds no
// attribute; a value escaped into a DN component comes back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accounts/LDAPUnit.h"
#include "fuzz/FuzzUnfolded.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 8192;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  LDAPUnit::TLDAPAttribs A;
  std::string Log;
  std::string Error;
  if (!LDAPUnit::ParseLDIFAttribs(Text, LDAPUnit::LDAP_MOD_ADD, A, Log, &Error)) {
    // Only a value to be read from a URL is refused (none may be read here),
    // its ":<" perhaps split by a fold.
    if (FuzzUnfolded(Text).find(":<") == std::string::npos || Error.find("LDIF line ") != 0) std::abort();
    return 0;
  }
  for (const LDAPUnit::TLDAPAttrib& M : A) {
    if (M.mod_type.empty() || M.mod_type == "dn") std::abort();
    if (M.mod_strvals.empty() || M.mod_strvals.size() != M.mod_strvalsW.size()) std::abort();
  }

  const std::string Line = LDAPUnit::ldap_ldifline("description", Text) + "mail: x\r\n";
  LDAPUnit::TLDAPAttribs B;
  if (!LDAPUnit::ParseLDIFAttribs(Line, LDAPUnit::LDAP_MOD_ADD, B, Log)) std::abort();
  if (B.size() != 2 || B[0].mod_strvals.size() != 1 || B[0].mod_strvals[0] != Text) std::abort();

  const std::string Escaped = LDAPUnit::ldap_escapednitem(Text);
  if (LDAPUnit::ldap_unescapednitem(Escaped) != Text) std::abort();
  if (LDAPUnit::ldap_getdnitem("cn=" + Escaped + "+mail=a,dc=com", "cn") != Text) std::abort();
  LDAPUnit::ldap_getdnitem(Text, "cn");
  return 0;
}
