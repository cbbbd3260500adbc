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

/// Raised by a handler of a delivery road that has no code yet and whose
/// caller has no result to answer with: the message then stays where it
/// is (a failed delivery), it is never reported as delivered.
class EDeliveryRoadMissing : public rtl::ExceptionClass<EDeliveryRoadMissing> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EDeliveryRoadMissing";
};
}  // namespace SMTPUnit




// The automatic replies have their own module now; callers that took them
// from here still find them.
#include "smtp/SMTPUnitResponder.h"

// pending: handlers of the other account kinds
namespace SMTPUnit {
/// Each delivers the message to an account of its kind. Minimal forms: the
/// kind has no road yet; false (not delivered), so the message stays.
/// The list server answers true once built, and its caller ignores the
/// result; the minimal form therefore raises `EDeliveryRoadMissing`.
bool HandleListServer(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                      std::string_view Recipient);
}  // namespace SMTPUnit
// end pending: handlers of the other account kinds


// Mailing lists have their own modules now.
#include "smtp/MailingListUnit.h"
#include "smtp/SMTPUnitMailingList.h"
