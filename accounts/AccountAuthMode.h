#pragma once
// Account authentication modes: the password check of accounts whose
// password is not kept (or not kept in the standard form) in the account
// store: the Windows logon, a directory bind, the external synchronisation
// libraries, and the legacy stored forms.

#include <string_view>

#include "core/StructureUnit.h"

namespace AccountUnit {

/// True when Password can be checked as a clear-text password: it is not
/// empty and holds no NUL byte (which a directory, a logon or a
/// synchronisation library would take as its end).
bool IsUsablePassword(std::string_view Password);

/// True when the account's authentication mode accepts the clear-text
/// password FPass with its whole length. DomainStr is the account's domain
/// (the directory bind name is built from it). An empty password, and one
/// holding a NUL byte, is always refused without asking anybody; the
/// standard, "any" and migration modes accept nothing here.
bool CheckAuthMode(const StructureUnit::TUserSetting& User, std::string_view FPass, std::string_view DomainStr);

}  // namespace AccountUnit
