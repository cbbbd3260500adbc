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

namespace AntiVirusUnit {
/// Scans a file; true when a virus was found. Minimal form: no scanner is
/// bound yet, so nothing is ever found (false).
bool CheckFileForVirus(std::string_view FileName, std::string_view AttachName, int64_t Size, std::string& VirusName,
                       int32_t& Flags, std::string& Reason, bool FExtensions, bool FExternal, int32_t Timeout,
                       bool FExtensionsInArchives);
}  // namespace AntiVirusUnit

// ---- Access tickets, item locks -------------------------------------------------------

// Access tickets are part of the groupware function layer; item locks live in
// their own module.
#include "groupware/GWAPIUnit.h"
#include "groupware/GWLocks.h"

// ---- Instant messaging ---------------------------------------------------------------

// The account's IM folder (`IMUnit::GetJIDPath`) lives with the IM code.
#include "messaging/IMUnitState.h"
