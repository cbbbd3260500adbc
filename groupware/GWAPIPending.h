#pragma once
// GWAPIPending: minimal forms of the services that the groupware sessions,
// group access and folder operations call and that have no code of their
// own yet: the directory mirror of public contact folders and the groupware
// background queue.
//
// Each declaration carries the real module namespace, name and signature;
// its body is the least that keeps the callers' contracts. When the owning
// module is written, its declaration replaces the one here and the body here
// is deleted.

#include <cstdint>
#include <string>
#include <string_view>

namespace GWHelperUnit {
class TGWSessionObject;
}

// The directory mirror of public contact folders lives in its own module.
#include "groupware/GWLDAPUnit.h"

// The groupware background queue.
#include "groupware/GWQueue.h"

// Files folders mapped to directories.
#include "groupware/GWFilesSync.h"
