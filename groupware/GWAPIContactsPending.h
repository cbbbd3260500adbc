#pragma once
// GWAPIContactsPending: minimal forms of the services of other modules that
// the contact operations, the tag operations and the attachment store call
// and that have no code of their own yet.
//
// Each declaration carries the real module namespace, name and signature;
// its body is the least that keeps the callers' contracts. When the owning
// module is written, its declaration replaces the one here and the body
// here is deleted. Nothing in this file is a feature of its own.

#include <cstdint>
#include <string>
#include <string_view>

namespace GWHelperUnit {
class TGWSessionObject;
}
namespace VersitUnit {
class TvCard;
}
namespace VersitTypes {
struct TvTimeZone;
}

// ---- Antivirus -------------------------------------------------------------------------

// The virus and blocked-file checks have their own module now.
#include "filters/AntiVirusUnitChecks.h"

// ---- Access tickets, item locks -------------------------------------------------------

// Access tickets are part of the groupware function layer; item locks live in
// their own module.
#include "groupware/GWAPIUnit.h"
#include "groupware/GWLocks.h"

// ---- Instant messaging ---------------------------------------------------------------

// The account's IM folder (`IMUnit::GetJIDPath`) lives with the IM code.
#include "messaging/IMUnitState.h"
