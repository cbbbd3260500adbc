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

// pending: delivery status notices
namespace SMTPUnit {
/// Writes FName + ".dat": the number of recipients and the recipient list,
/// one line each; a file that cannot be created is skipped.
void SetTransIDRecipients(TSMTPConnection& SMTPConnection, std::string_view FName);
}  // namespace SMTPUnit
// end pending: delivery status notices

// pending: archiving of delivered and sent mail
namespace SMTPUnit {
enum TAutoArchiveType : uint8_t { aatInbox, aatSent, aatDeleted };
/// Writes the archive copy of FileName for OwnerEmail. Minimal form:
/// nothing is archived yet; false (no copy written).
bool HandleAutoArchive(TSMTPConnection* SMTPConnectionPtr, std::string& FileName, TAutoArchiveType Type_,
                       StructureUnit::TUserSetting* Account, std::string_view OwnerEmail, TDateTime FNow);
}  // namespace SMTPUnit
// end pending: archiving of delivered and sent mail

// pending: delivery status notices (sending)
namespace SMTPUnit {
enum TDSNType : uint8_t { dsntDelivered = 0, dsntRelayed = 1, dsntSMSRetry = 2, dsntFatal = 3 };
/// Sends a delivery status notice about Recipients. Minimal form: none is
/// sent yet.
void DSNSend(TSMTPConnection& SMTPConnection, TDSNType DSNType, std::string_view Recipients, std::string_view Host);
}  // namespace SMTPUnit
// end pending: delivery status notices (sending)

// pending: postmaster aliases and no-reply senders
namespace SMTPUnit {
/// "no-reply=" + N + "=" + alias + "@" + domain: the envelope sender of the
/// messages re-sent on a user's behalf; domain: the sender's when it is
/// local, else the local domain of LocalDomainIndex (0: the primary one).
std::string FormateNoReplySender(std::string_view Sender, int32_t LocalDomainIndex);
}  // namespace SMTPUnit
// end pending: postmaster aliases and no-reply senders

// pending: auto-responder
namespace SMTPUnit {
enum TReplyType : uint8_t { rtRespond = 0 };
/// Sends the account's automatic reply. Minimal form: none is sent yet.
void ProcessMailResponse(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, TReplyType ReplyType,
                         std::string_view Recipient);
}  // namespace SMTPUnit
// end pending: auto-responder

// pending: handlers of the other account kinds
namespace SMTPUnit {
/// Each delivers the message to an account of its kind. Minimal forms: the
/// kind has no road yet; false (not delivered), so the message stays.
bool HandleETRN(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient);
bool HandleExecutable(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient);
bool HandleNotification(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                        std::string_view Recipient);
bool HandleStaticRoute(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                       std::string_view Recipient);
bool HandleCatalog(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient);
bool HandleResource(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient);
}  // namespace SMTPUnit
// end pending: handlers of the other account kinds

// pending: no-reply senders
namespace SMTPUnit {
/// Sender (cut to 255) is a no-reply address: its local part is
/// "no-reply=" (case counts), a decimal N, "=" and an alias, where N is the
/// length of that alias + 1 + the length of the domain.
bool IsNoReplySender(std::string_view Sender);
}  // namespace SMTPUnit
// end pending: no-reply senders

// Mailing lists have their own modules now.
#include "smtp/MailingListUnit.h"
#include "smtp/SMTPUnitMailingList.h"
