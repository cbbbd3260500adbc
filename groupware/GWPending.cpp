// Minimal forms of neighbouring services (see GWPending.h).

#include "groupware/GWPending.h"

#include "accounts/LDAPUnit.h"
#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "db/DBTypes.h"
#include "Components/Lib/SystemUnit.h"
#include "db/CalendarDB.h"
#include "groupware/GWAPIGroups_private.h"
#include "groupware/GWVersitUnit.h"
#include "groupware/GWHelperUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"


namespace GWHelperUnit {
void AddDeferredAction(TGWSessionObject& Session, TDeferredActionType Kind, std::string_view Param) {
  if (Session.IgnoreDeferredActions) return;
  Session.DeferredActions.push_back({Kind, std::string(Param)});
}
}  // namespace GWHelperUnit


namespace GWHelperUnit {

void ProcessDeferredActions(TGWSessionObject& Session, const std::vector<TDeferredAction>& Actions) {
  // Holiday selections changed: the session drops its holiday set and loads
  // it again on its next interval list.
  for (const TDeferredAction& A : Actions)
    if (A.Kind == datHolidays && ReleaseSessionHolidays) ReleaseSessionHolidays(Session);
}

}  // namespace GWHelperUnit

namespace AntiVirusUnit {
bool ExtractAttachments(std::string_view, std::string_view, std::vector<TMessagePart>& Attachments) {
  Attachments.clear();
  return false;
}
}  // namespace AntiVirusUnit


