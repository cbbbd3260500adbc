#pragma once
// FiltersPending: minimal forms of the content-filtering, antispam and
// antivirus services that other subsystems call and that have no code of
// their own yet. Each declaration carries the real module namespace, name
// and signature; its body is the least that keeps the callers' contracts.
// When the owning module is written, its declaration replaces the one here
// and the body is deleted.

#include <string>

#include "core/StructureUnit.h"

// pending: antispam account settings
namespace AntiSpamUnit {
/// Whether antispam processing applies to the address (its account's and
/// domain's antispam settings; the account is searched when DoSearch).
/// Minimal form: no antispam engine is present, so false.
bool CheckASUserMode(std::string& UserAddr, StructureUnit::TUserSetting* FUser, bool DoSearch);
}  // namespace AntiSpamUnit
// end pending: antispam account settings
