/*
 * Queues actions on a session and later runs a list of them in one loop, with a try block around
 * each action so that a failing one does not stop those after it.
 */
#include "groupware/GWDeferredActions.h"

#include <string>

#include "groupware/GWAPIUnit.h"

namespace GWHelperUnit {

void AddDeferredAction(TGWSessionObject& Session, TDeferredActionType Kind, std::string_view Param) {
  if (Session.IgnoreDeferredActions) return;
  Session.DeferredActions.push_back({Kind, AnsiString(Param)});
}

bool ProcessDeferredActions(TGWSessionObject*& Session, const std::vector<TDeferredAction>& Actions) {
  for (const TDeferredAction& A : Actions) {
    if (!Session) break;
    try {
      switch (A.Kind) {
        case datSubscribe: GWAPIUnit::OpenGroup(Session->SessionID, "*", "", 3); break;
        case datUnsubscribe: CloseSubscribedGroups(*Session, A.Param); break;
        case datLogout: {
          // The session is freed by the logout: the caller's reference goes.
          const std::string ID = Session->SessionID;
          // Cleared before the call: if LogoutUser throws, the catch below swallows it and the
          // loop ends at the null test.
          Session = nullptr;
          GWAPIUnit::LogoutUser(ID);
          return true;
        }
        case datHolidays:
          // Does nothing while no ReleaseSessionHolidays is set.
          if (ReleaseSessionHolidays) ReleaseSessionHolidays(*Session);
          break;
        case datTags:
          TTags::Init(*Session);
          TTags::ReleaseTags(*Session, A.Param);
          break;
      }
    } catch (...) {
    }
  }
  return true;
}

}  // namespace GWHelperUnit
