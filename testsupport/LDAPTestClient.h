#pragma once
// Test support: what the LDAP tests do on a connection to the test slapd,
// through the system's own LDAP routines (either driver).

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "accounts/LDAPUnit.h"
#include "core/SocketsUnit.h"

namespace testsupport {

/// libldap keeps process-wide state (its options, the TLS context) that it
/// never frees. The server's driver lives for the whole process; the tests
/// free it between cases, so one reference to the library is held for the
/// life of the test program and that state stays where it belongs.
inline void KeepLDAPLoaded() {
  static void* const Held = ::dlopen("libldap-2.5.so.0", RTLD_NOW);
  (void)Held;
}

/// A connection to a configured server text, as the callers make it.
inline LDAPUnit::TLDAPHandle LDAPConnect(const std::string& ServerText) {
  uint16_t Port = 0;
  bool SSL = false;
  const std::string HostText = LDAPUnit::ldap_protocol(ServerText, Port, SSL);
  std::string Addr, Host;
  uint16_t P = 0;
  SocketsUnit::GetAddressPortInfo(HostText, Port, Addr, Host, P);
  return LDAPUnit::ldap_doinit(Addr.empty() ? Host : Addr, P, SSL);
}

/// The LDIF of a subtree search (empty when it failed); Code gets the result.
inline std::string LDAPSearch(LDAPUnit::TLDAPHandle ld, const std::string& Base, const std::string& Filter,
                              int32_t* Code = nullptr) {
  LDAPUnit::TLDAPMessage Res = nullptr;
  const int32_t R = LDAPUnit::ldap_dosearch(ld, Base, Filter, Res);
  if (Code) *Code = R;
  std::string LDIF = R == 0 ? LDAPUnit::ldap_msg2ldif(ld, Res, 0, nullptr) : "";
  if (Res) LDAPUnit::ldap_msgfree(Res);
  return LDIF;
}

/// The number of entries ("dn:" lines) of an LDIF text.
inline size_t LDIFEntries(const std::string& LDIF) {
  size_t N = 0;
  for (size_t P = 0; (P = LDIF.find("dn:", P)) != std::string::npos; ++P)
    if (P == 0 || LDIF[P - 1] == '\n') ++N;
  return N;
}

}  // namespace testsupport
