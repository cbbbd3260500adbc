#pragma once
// GWDeferredActions: actions that one session's change leaves on the
// account's other open sessions (subscriptions, folder resets, holiday
// choices, tags). They wait on the session and run, in the order they were
// queued, on the thread of its next lookup (`GetGWSessionObject`).

#include <string_view>
#include <vector>

#include "groupware/GWHelperUnit.h"

namespace GWHelperUnit {

/// Appends (Kind, Param) to the session's deferred actions; nothing while
/// its `IgnoreDeferredActions` is set (super-user sessions). Callers hold the
/// standard named lock, under which the lookup takes the actions.
void AddDeferredAction(TGWSessionObject& Session, TDeferredActionType Kind, std::string_view Param);

/// Runs Actions (taken from the session by its lookup) in order on Session:
/// subscribe opens the session's groups again ("*", flags 3), unsubscribe
/// closes the subscribed group sessions of the group in the action's
/// parameter, holidays releases the held holiday set, tags drops the cached
/// tags of the group. A logout action logs the session out, sets Session to
/// nullptr and drops the actions after it. Nothing when Session is nullptr.
/// Errors of one action are swallowed. Always true.
bool ProcessDeferredActions(TGWSessionObject*& Session, const std::vector<TDeferredAction>& Actions);

}  // namespace GWHelperUnit
