// LDIF text of a directory's search result split into lines and DNs, as the
// contact mirror reads it when it copies and deletes folder subtrees.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "groupware/GWLDAPUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view LDIF(reinterpret_cast<const char*>(Data), Size);
  for (int Mode = 0; Mode < 8; ++Mode)
    GWLDAPUnit::CreateDNArray(LDIF, Mode & 1, Mode & 2, Mode & 4);
  GWLDAPUnit::IsDNprefix(LDIF);
  GWLDAPUnit::CNcom(LDIF);
  return 0;
}
