/*
 * Provides the storage for the two process-wide flags of the virtual-domain-IP switch, both
 * initially false.
 */
#include "accounts/PendingServices.h"

#include <atomic>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitConfig.h"
#include "platform/rtl/SysUtils.h"

namespace CommandUnit {

bool FAlreadyDomainIPBind = false;
bool FDomainIPBind = false;


}  // namespace CommandUnit
