#pragma once
// AccountPending: minimal forms of the services of other modules that the
// account routines (lookup, enumeration, mailbox paths, login checks,
// authentication, saving) call and that have no code of their own yet.
//
// Each declaration carries the real module namespace, name and signature;
// its body is the least that keeps the account routines' contracts (most
// answer "nothing there": no cache, no group, no directory, no groupware).
// When the owning module is written, its declaration replaces the one here
// and the body here is deleted. Nothing in this file is a feature of its
// own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"
#include "platform/rtl/Classes.h"

namespace ObjectCollection {
class TObjectCollection;
}

// ---- Stored records (server core) ---------------------------------------------------

namespace StructureUnit {

/// Kind of an access event handed to the user-access recorder.
enum TAccessType : uint8_t { atLastSent, atLastReceived, atLastLogin, atLastPOPIMAPLogin };

}  // namespace StructureUnit

// ---- Server core: addresses, folders, checks ----------------------------------------

namespace CommandUnit {

/// Filter hook of account enumerations with a query: false skips a record.
using TSearchQueryUser = bool (*)(std::string_view Query, StructureUnit::TUserInfo& FInfo);
extern TSearchQueryUser SearchQueryUser;

}  // namespace CommandUnit

// ---- SMTP delivery engine -------------------------------------------------------------

namespace SMTPUnit {


}  // namespace SMTPUnit

// The postmaster test and the quota warning live in the delivery engine.
#include "smtp/SMTPUnitPostmaster.h"
// The time-stamp files of the delivery engine.
#include "smtp/SMTPUnitTimeStamp.h"

// ---- Mailbox folder services ----------------------------------------------------------

// The folder existence test and the shared folders of groups live in the
// mailbox folder services.
#include "messaging/IMAPSharedFolders.h"
#include "messaging/IMAPSharedMailbox.h"

// Modified UTF-7 folder names and the feed subscriptions live in messaging/.
#include "messaging/IMAPUnit.h"
#include "messaging/RSSUnit.h"

// ---- User groups ---------------------------------------------------------------------

// The user groups live in their own module.
#include "accounts/UserGroupsUnit.h"

// ---- LDAP synchronisation ------------------------------------------------------------

// The directory account synchronisation lives in its own module.
#include "accounts/LDAPSyncUnit.h"

// ---- Account routines of other parts of this module ----------------------------------

// The groupware counterparts of group and resource accounts.
#include "accounts/AccountUnitGroupware.h"

namespace AccountUnit {


}  // namespace AccountUnit
