#include "accounts/LDAPSyncUnit.h"

#include "core/CommandUnit.h"
#include "core/StructureUnit.h"

namespace LDAPSyncUnit {

void LDAPOnLogEvent(std::string_view Text) {
  CommandUnit::DoLog(CommandUnit::ltADsync, "SYSTEM", Text, StructureUnit::ltExtended);
}

}  // namespace LDAPSyncUnit
