#pragma once
// AccountUnit, groupware counterparts: group and resource accounts have a
// shared group in the groupware whose owner is the account, with the group
// itself (or the resource) as a member and, for a resource, a calendar
// folder named after it. The counterpart is kept up to date by a short
// conversation of groupware function calls sent to the groupware service
// over its pipe (`PipeUnit::PipeCalendarData`), logged in as the groupware
// super-user; the store is never touched from here. A group also gets (or
// loses) its shared IMAP folder.

#include <string_view>

#include "core/StructureUnit.h"

namespace AccountUnit {

/// Creates or refreshes (or with Delete removes) the groupware counterpart
/// of the group or resource account User of domain DomainStr. Disable: the
/// account was a groupware group and is no longer one (its group is kept
/// with "GrpGlobal" 0 and its IMAP folder removed). New: the account was
/// just created (a resource's reminder addresses are set from its next
/// save on). Accounts of other kinds, and groups without the groupware
/// flag that are not being disabled, return true at once. True unless the
/// group could not be opened or created in the groupware; an unreachable
/// groupware service changes nothing there and still gives true.
bool UpdateGroupGroupware(std::string_view DomainStr, const StructureUnit::TUserSetting& User, bool Delete,
                          bool Disable, bool New);

}  // namespace AccountUnit
