#include "smtp/SMTPPending.h"

#include <cstring>

#include "accounts/DomainUnit.h"
#include "core/StructureUnit.h"

// pending: Vosper address-verification client
namespace VosperUnit {
bool GetLocalGroupRemoteGAL(std::string_view Email, std::string& GAL) {
  GAL.clear();
  const size_t At = Email.rfind('@');
  if (At == std::string_view::npos) return true;
  StructureUnit::TDomainConfig D;
  std::memset(static_cast<void*>(&D), 0, sizeof D);
  if (!DomainUnit::GetDomain(Email.substr(At + 1), D)) return true;
  if (D.DomainType != StructureUnit::dtDistributed || D.Administrator.VerifyType != StructureUnit::dvtVosper)
    return true;
  return false;
}
}  // namespace VosperUnit
// end pending: Vosper address-verification client
