#pragma once
// GWPending: minimal forms of the services of other modules that the
// groupware engine calls and that have no code of their own yet (today the
// splitting of a message into its parts), and the includes of the modules
// that once stood here as minimal forms.
//
// Each declaration carries the real module namespace, name and signature;
// its body is the least that keeps the callers' contracts. When the owning
// module is written, its declaration replaces the one here and the body here
// is deleted. Nothing in this file is a feature of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/GWHelperUnit.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWVersitUnit.h"  // GWTovCard, called by the own-card lookup

namespace VersitUnit {
class TvCard;
}

// ---- Folder store ----------------------------------------------------------------------

// The folder store, its rights and its filters live in their own module.
#include "groupware/GWFolders.h"

// Files folders mapped to directories.
#include "groupware/GWFilesSync.h"

// Deferred actions of sessions and the groupware background queue.
#include "groupware/GWDeferredActions.h"
#include "groupware/GWQueue.h"


// ---- Notifications -------------------------------------------------------------------------

// Change notices to the configured peers.
#include "core/NotificationMessagesUnit.h"

// ---- Server core, meetings, user groups ---------------------------------------------------

// Online meetings.
#include "groupware/MeetingAPI.h"

// User groups (membership of group references in rights rows).
#include "accounts/UserGroupsUnit.h"




