#pragma once
// SMTPPending: minimal forms of the delivery engine's services that other
// subsystems call and that have no code of their own yet. Each declaration
// carries the real module namespace, name and signature; its body is the
// least that keeps the callers' contracts. When the owning module is
// written, its declaration replaces the one here and the body is deleted.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
// The delivery driver has its own module now; callers that took it from
// here still find it.
#include "smtp/SMTPUnitDelivery.h"
// So have the delivery status notices and the postmaster and no-reply
// tests.
#include "smtp/SMTPUnitDSN.h"
#include "smtp/SMTPUnitPostmaster.h"

namespace SMTPUnit {
struct TSMTPConnection;
using TDateTime = double;

}  // namespace SMTPUnit

// The automatic replies have their own module now; callers that took them
// from here still find them.
#include "smtp/SMTPUnitResponder.h"

// Mailing lists have their own modules now.
#include "smtp/MailingListUnit.h"
#include "smtp/SMTPUnitMailingList.h"
