#pragma once
// FiltersPending: minimal forms of the content-filtering, antispam and
// antivirus services that other subsystems call and that have no code of
// their own yet. Each declaration carries the real module namespace, name
// and signature; its body is the least that keeps the callers' contracts.
// When the owning module is written, its declaration replaces the one here
// and the body is deleted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/ShortString.h"
// The system variables have their own module now; callers that took them
// from here still find them.
#include "filters/AntiSpamUnit.h"
#include "filters/SystemVariableUnit.h"
#include "filters/ContentFilterUnitRules.h"
#include "filters/ContentFilterUnitRecord.h"
#include "filters/FiltersUnit.h"

namespace rtl {
struct TTextRec;
}
namespace SocketsUnit {
class TCustomWinSocket;
}
namespace SMTPUnit {
struct TSMTPConnection;
}

// The rule-set run and its actions have their own module now.
#include "filters/ContentFilterUnitRun.h"

// The antivirus dispatcher and checks have their own modules now.
#include "filters/AVPluginUnit.h"
#include "filters/AntiVirusUnitChecks.h"
