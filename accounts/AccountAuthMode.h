#pragma once
// Account authentication modes: the password check of accounts whose
// password is not kept (or not kept in the standard form) in the account
// store: the Windows logon, a directory bind, the external synchronisation
// libraries, and the legacy stored forms.

#include <string_view>

#include "core/StructureUnit.h"

namespace AccountUnit {

/// True when the account's authentication mode accepts the clear-text
/// password FPass. DomainStr is the account's domain (the directory bind
/// name is built from it). An empty password is always refused; the
/// standard, "any" and migration modes accept nothing here.
bool CheckAuthMode(const StructureUnit::TUserSetting& User, std::string_view FPass, std::string_view DomainStr);

}  // namespace AccountUnit
