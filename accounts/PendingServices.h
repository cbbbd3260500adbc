#pragma once
// PendingServices: minimal forms of services of other modules that the
// domain and address routines call and that have no code of their own yet.
//
// Each declaration carries the real module namespace, name and signature;
// its body here is the least that keeps the callers' contracts. When the
// owning module is written, its declaration replaces the one here and the
// body here is deleted. Nothing in this file is a feature of its own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"
#include "db/DirectoryCacheUnit.h"

#include "core/SmallFilesCacheUnit.h"  // the small-files cache the domain routines read through

// ---- Server core: paths, IP switch ------------------------------------------

namespace CommandUnit {


/// The once-computed virtual-domain-IP switch: whether it has been
/// computed, and its value.
extern bool FAlreadyDomainIPBind;
extern bool FDomainIPBind;

}  // namespace CommandUnit

